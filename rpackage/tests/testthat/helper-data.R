# Well-separated simulated sets shared by the test files: three phase-shifted
# sine clusters of 30 profiles each, and a second draw of the same model for
# prediction.
sim3 <- simulate_profiles(n = 90, g = 3, seed = 11)
sim3_new <- simulate_profiles(n = 60, g = 3, seed = 12)

# Labels of `a` renamed to the labels of `b` they overlap most, so cluster
# parameters can be compared with the truth.
match_labels <- function(a, b) {
  tab <- table(a, b)
  map <- apply(tab, 1L, which.max)
  as.integer(colnames(tab)[map[as.character(a)]])
}

# Evaluates a fit, letting through every warning except the counted start
# failures that over-fitted values of g produce.
fit_quietly <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("^some starts failed", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

# The progress updates of one fit, caught as progressr's conditions
# (progressr signals them outside an interactive session only when enabled).
progress_messages <- function(expr) {
  op <- options(progressr.enable = TRUE)
  on.exit(options(op), add = TRUE)
  msgs <- character(0)
  withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "update") && length(p$message) && nzchar(p$message))
      msgs <<- c(msgs, p$message)
  })
  msgs
}
