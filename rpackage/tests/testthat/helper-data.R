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
