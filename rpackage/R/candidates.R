# Candidate models: corvane() fits every candidate over the same range of g
# and keeps the (model, g) pair that the criterion prefers. A candidate is one
# choice of the designs x, u, v, w, the structure of D (ncov), whether the
# shared effect is in the model (shared) and whether the error variances
# vary by component or are pooled over them (variance).

model_settings <- c("x", "u", "v", "w", "ncov", "shared", "variance")

# The error-variance models: "varying" gives each component its own
# sigma(j,k), "equal" one sigma(j) per error group shared by all.
variance_values <- c("varying", "equal")

# A design argument given as a list of designs (and not as one design: a
# matrix, a vector, a data frame, a formula or a basis).
is_design_list <- function(d) {
  is.list(d) && !is.data.frame(d) && !inherits(d, "formula")
}

# Several error-group designs by name, c("single", "per-time"): a
# character vector of more than one entry, every one a name of w_names. It
# crosses like several values of `variance`, one candidate per name.
is_w_names <- function(w)
  is.character(w) && length(w) > 1L && !anyNA(w) && all(w %in% w_names)

# The values of one design argument as a named list of candidates; NULL
# stands for the default design.
design_choices <- function(d, what) {
  if (identical(what, "w") && is_w_names(d)) {
    if (anyDuplicated(d))
      stop(sprintf("'w' names the error groups \"%s\" more than once", d[duplicated(d)][1L]),
           call. = FALSE)
    return(stats::setNames(as.list(d), d))
  }
  if (!is_design_list(d)) return(list(d))
  if (length(d) == 0L)
    stop(sprintf("'%s' is an empty list; give one design or a list of candidate designs",
                 what), call. = FALSE)
  nm <- names(d)
  if (is.null(nm)) nm <- rep("", length(d))
  nm[nm == ""] <- paste0(what, seq_along(d))[nm == ""]
  if (anyDuplicated(nm))
    stop(sprintf("the candidate designs in '%s' have duplicated names: %s", what,
                 paste(unique(nm[duplicated(nm)]), collapse = ", ")), call. = FALSE)
  for (i in seq_along(d))
    if (is_design_list(d[[i]]))
      stop(sprintf("candidate '%s' of '%s' is a list; each candidate must be one design (a matrix, a basis or a formula)",
                   nm[i], what), call. = FALSE)
  # d[i] keeps NULL entries, which stand for the default design.
  stats::setNames(lapply(seq_along(d), function(i) d[[i]]), nm)
}

# Structure codes of one or more ncov values, refusing repeats.
ncov_choices <- function(ncov) {
  if (is.list(ncov) || length(ncov) < 1L)
    stop("'ncov' must be a structure name or code, or a vector of them", call. = FALSE)
  codes <- vapply(seq_along(ncov), function(i) ncov_code(ncov[[i]]), integer(1))
  if (anyDuplicated(codes))
    stop(sprintf("'ncov' names the structure \"%s\" more than once",
                 names(ncov_codes)[ncov_codes == codes[duplicated(codes)][1L]]),
         call. = FALSE)
  codes
}

shared_choices <- function(shared) {
  if (!is.logical(shared) || length(shared) < 1L || anyNA(shared))
    stop("'shared' must be TRUE or FALSE, or both as c(TRUE, FALSE)", call. = FALSE)
  if (anyDuplicated(shared))
    stop("'shared' holds the same value twice; use TRUE, FALSE or c(TRUE, FALSE)",
         call. = FALSE)
  shared
}

# One or more error-variance models, refusing repeats and unknown names.
variance_choices <- function(variance) {
  if (!is.character(variance) || length(variance) < 1L || anyNA(variance))
    stop("'variance' must be \"varying\" or \"equal\", or both as c(\"varying\", \"equal\")",
         call. = FALSE)
  bad <- setdiff(variance, variance_values)
  if (length(bad))
    stop(sprintf("'variance' must be \"varying\" or \"equal\", not %s",
                 paste0("\"", bad, "\"", collapse = ", ")), call. = FALSE)
  if (anyDuplicated(variance))
    stop("'variance' holds the same value twice; use \"varying\", \"equal\" or both",
         call. = FALSE)
  variance
}

# Engine switch of an error-variance model: 1 pools them.
variance_flag <- function(variance) as.integer(identical(variance, "equal"))

ncov_label <- function(code) names(ncov_codes)[ncov_codes == code]

shared_label <- function(shared) if (shared) "shared" else "no shared"

# The error-variance part of a candidate's name: present for "equal", and
# for "varying" only when both are candidates, so that the names of fits
# without pooled variances stay as they are.
variance_label <- function(variance, both) {
  if (both || identical(variance, "equal")) paste(variance, "variances")
}

# Words for print() and summary().
variance_words <- function(variance)
  if (identical(variance, "equal")) "equal error variances" else "varying error variances"

# The candidate set: the full crossing of the values of ncov, shared,
# variance and the design lists, or the list `models` of per-model settings
# (the settings a model leaves out are taken from the other arguments, which
# must then be single). Each candidate holds its name and its raw settings.
candidate_models <- function(x, u, v, w, ncov, shared, models,
                             variance = "varying") {
  base <- list(x = x, u = u, v = v, w = w, ncov = ncov, shared = shared,
               variance = variance)
  if (!is.null(models)) return(listed_models(models, base))
  dl <- list(x = design_choices(x, "x"), u = design_choices(u, "u"),
             v = design_choices(v, "v"), w = design_choices(w, "w"))
  codes <- ncov_choices(ncov)
  sh <- shared_choices(shared)
  va <- variance_choices(variance)
  grid <- expand.grid(x = seq_along(dl$x), u = seq_along(dl$u),
                      v = seq_along(dl$v), w = seq_along(dl$w),
                      ncov = seq_along(codes), shared = seq_along(sh),
                      variance = seq_along(va), KEEP.OUT.ATTRS = FALSE)
  # The first setting varies slowest, so candidates come in the order
  # x, u, v, w, ncov, shared, variance, each in the order given.
  grid <- grid[do.call(order, grid), , drop = FALSE]
  out <- vector("list", nrow(grid))
  for (r in seq_len(nrow(grid))) {
    k <- grid[r, ]
    des_lab <- unlist(lapply(c("x", "u", "v", "w"), function(a)
      if (length(dl[[a]]) > 1L) names(dl[[a]])[k[[a]]]))
    out[[r]] <- list(name = paste(c(des_lab, ncov_label(codes[k$ncov]),
                                    shared_label(sh[k$shared]),
                                    variance_label(va[k$variance], length(va) > 1L)),
                                  collapse = ", "),
                     x = dl$x[[k$x]], u = dl$u[[k$u]], v = dl$v[[k$v]],
                     w = dl$w[[k$w]], ncov = codes[k$ncov], shared = sh[k$shared],
                     variance = va[k$variance])
  }
  out
}

listed_models <- function(models, base) {
  if (!is.list(models) || is.data.frame(models) || length(models) == 0L)
    stop("'models' must be a non-empty list of models, each a list of settings among ",
         paste(model_settings, collapse = ", "), call. = FALSE)
  multi <- c(x = is_design_list(base$x), u = is_design_list(base$u),
             v = is_design_list(base$v), w = is_design_list(base$w) || is_w_names(base$w),
             ncov = length(base$ncov) != 1L, shared = length(base$shared) != 1L,
             variance = length(base$variance) != 1L)
  if (any(multi))
    stop(sprintf("give the candidates either through 'models' or as several values of %s, not both",
                 paste0("'", names(multi)[multi], "'", collapse = ", ")), call. = FALSE)
  nm <- names(models)
  if (is.null(nm)) nm <- rep("", length(models))
  nm[nm == ""] <- paste("model", seq_along(models))[nm == ""]
  if (anyDuplicated(nm))
    stop(sprintf("'models' has duplicated names: %s",
                 paste(unique(nm[duplicated(nm)]), collapse = ", ")), call. = FALSE)
  lapply(seq_along(models), function(i) {
    mi <- models[[i]]
    if (!is.list(mi) || is.data.frame(mi) || (length(mi) && is.null(names(mi))) ||
        any(names(mi) == ""))
      stop(sprintf("model '%s' must be a list of named settings (among %s)", nm[i],
                   paste(model_settings, collapse = ", ")), call. = FALSE)
    bad <- setdiff(names(mi), model_settings)
    if (length(bad))
      stop(sprintf("model '%s' has unknown setting(s) %s; a model sets some of %s",
                   nm[i], paste0("'", bad, "'", collapse = ", "),
                   paste(model_settings, collapse = ", ")), call. = FALSE)
    if (anyDuplicated(names(mi)))
      stop(sprintf("model '%s' gives a setting twice", nm[i]), call. = FALSE)
    s <- base
    for (a in names(mi)) s[a] <- list(mi[[a]])
    in_model(nm[i], {
      for (a in c("x", "u", "v", "w"))
        if (is_design_list(s[[a]]))
          stop(sprintf("'%s' must be one design (a matrix, a basis or a formula), not a list",
                       a), call. = FALSE)
      if (is_w_names(s$w))
        stop(sprintf("'w' must name one error-group design (\"%s\" or \"%s\") in a model; give each as its own model",
                     w_names[1L], w_names[2L]), call. = FALSE)
      s$ncov <- ncov_code(s$ncov)
      if (!is.logical(s$shared) || length(s$shared) != 1L || is.na(s$shared))
        stop("'shared' must be TRUE or FALSE", call. = FALSE)
      if (length(s$variance) != 1L)
        stop("'variance' must be \"varying\" or \"equal\"", call. = FALSE)
      variance_choices(s$variance)
    })
    c(list(name = nm[i]), s[model_settings])
  })
}

# Evaluates expr; an error in it is reported as one of candidate `name`.
in_model <- function(name, expr, prefix = TRUE) {
  if (!prefix) return(expr)
  tryCatch(expr, error = function(e)
    stop(sprintf("model '%s': %s", name, conditionMessage(e)), call. = FALSE))
}
