# Candidate models: corvane() fits every candidate over the same range of g
# and keeps the (model, g) pair that the criterion prefers. A candidate is one
# choice of the designs x, u, v, w, the structure of D (ncov) and whether the
# shared effect is in the model (shared).

model_settings <- c("x", "u", "v", "w", "ncov", "shared")

# A design argument given as a list of designs (and not as one design: a
# matrix, a vector, a data frame, a formula or a basis).
is_design_list <- function(d) {
  is.list(d) && !is.data.frame(d) && !inherits(d, "formula")
}

# The values of one design argument as a named list of candidates; NULL
# stands for the default design.
design_choices <- function(d, what) {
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

ncov_label <- function(code) names(ncov_codes)[ncov_codes == code]
shared_label <- function(shared) if (shared) "shared" else "no shared"

# The candidate set: the full crossing of the values of ncov, shared and the
# design lists, or the list `models` of per-model settings (the settings a
# model leaves out are taken from the other arguments, which must then be
# single). Each candidate holds its name and its raw settings.
candidate_models <- function(x, u, v, w, ncov, shared, models) {
  base <- list(x = x, u = u, v = v, w = w, ncov = ncov, shared = shared)
  if (!is.null(models)) return(listed_models(models, base))
  dl <- list(x = design_choices(x, "x"), u = design_choices(u, "u"),
             v = design_choices(v, "v"), w = design_choices(w, "w"))
  codes <- ncov_choices(ncov)
  sh <- shared_choices(shared)
  grid <- expand.grid(x = seq_along(dl$x), u = seq_along(dl$u),
                      v = seq_along(dl$v), w = seq_along(dl$w),
                      ncov = seq_along(codes), shared = seq_along(sh),
                      KEEP.OUT.ATTRS = FALSE)
  # The first setting varies slowest, so candidates come in the order
  # x, u, v, w, ncov, shared, each in the order given.
  grid <- grid[do.call(order, grid), , drop = FALSE]
  out <- vector("list", nrow(grid))
  for (r in seq_len(nrow(grid))) {
    k <- grid[r, ]
    des_lab <- unlist(lapply(c("x", "u", "v", "w"), function(a)
      if (length(dl[[a]]) > 1L) names(dl[[a]])[k[[a]]]))
    out[[r]] <- list(name = paste(c(des_lab, ncov_label(codes[k$ncov]),
                                    shared_label(sh[k$shared])), collapse = ", "),
                     x = dl$x[[k$x]], u = dl$u[[k$u]], v = dl$v[[k$v]],
                     w = dl$w[[k$w]], ncov = codes[k$ncov], shared = sh[k$shared])
  }
  out
}

listed_models <- function(models, base) {
  if (!is.list(models) || is.data.frame(models) || length(models) == 0L)
    stop("'models' must be a non-empty list of models, each a list of settings among ",
         paste(model_settings, collapse = ", "), call. = FALSE)
  multi <- c(x = is_design_list(base$x), u = is_design_list(base$u),
             v = is_design_list(base$v), w = is_design_list(base$w),
             ncov = length(base$ncov) != 1L, shared = length(base$shared) != 1L)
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
      s$ncov <- ncov_code(s$ncov)
      if (!is.logical(s$shared) || length(s$shared) != 1L || is.na(s$shared))
        stop("'shared' must be TRUE or FALSE", call. = FALSE)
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

# Fits one candidate over the range of g: the part of a corvane object that
# depends on the model. Starts come from fit_range with the given seed.
fit_model <- function(y, des, g, ncov, shared, nstart, itmax, tol, seed,
                      cores, verbose, run = list(method = "em")) {
  # The fit runs on y / s and its results come back in y's units (R/scale.R).
  s <- check_scale(data_scale(y, des$x))
  if (!is.null(run$start)) run$start <- scale_start(run$start, s)
  ctl <- c(list(ncov = ncov, cflag = as.integer(shared), itmax = itmax,
                tol = as.double(tol), acc_tol = as.double(tol)), run)
  sel <- fit_range(y / s, des, g, ctl, nstart = nstart, seed = seed,
                   cores = cores, verbose = verbose)
  sel <- unscale_selection(sel, s, length(y))
  list(x = des$x, u = des$u, v = des$v, w = des$w, xterms = des$xterms,
       ncov = ncov, ncov_name = ncov_label(ncov), shared = shared, scale = s,
       criteria = sel$table, models = sel$models, failures = sel$failures)
}

# Fits every candidate with the same starts. With a seed, fit_range sets it
# for each model; without one, the session's random state is put back before
# each model, so every model draws the same start seeds (those a call with
# that model alone would draw) and the stream is left as after one model.
fit_candidates <- function(cands, y, g, nstart, itmax, tol, seed, cores,
                           verbose, run = list(method = "em")) {
  state <- NULL
  if (is.null(seed) && length(cands) > 1L) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      set.seed(NULL)
    state <- get(".Random.seed", envir = globalenv())
  }
  fits <- lapply(cands, function(cm) {
    if (!is.null(state)) assign(".Random.seed", state, envir = globalenv())
    fit_model(y, cm$des, g, cm$ncov, cm$shared, nstart, itmax, tol, seed,
              cores, verbose, run)
  })
  names(fits) <- vapply(cands, `[[`, character(1), "name")
  for (i in seq_along(fits)) fits[[i]]$name <- cands[[i]]$name
  fits
}

# One table of the criteria of every (model, g), candidates in order.
model_table <- function(fits) {
  nm <- names(fits)
  tab <- do.call(rbind, lapply(seq_along(fits), function(i)
    cbind(data.frame(model = rep(nm[i], nrow(fits[[i]]$criteria))),
          fits[[i]]$criteria)))
  tab$model <- factor(tab$model, levels = nm)
  rownames(tab) <- NULL
  tab
}

# The (model, g) with the smallest criterion (the first in candidate order,
# then in g, on ties); NULL when no fit succeeded.
choose_model <- function(tab, criterion) {
  val <- tab[[criterion]]
  if (all(is.na(val))) return(NULL)
  i <- which.min(val)
  list(model = as.character(tab$model[i]), g = tab$g[i])
}

# Puts the fits of candidate `fit` in the model part of corvane object obj.
use_candidate <- function(obj, fit) {
  for (a in c("x", "u", "v", "w", "xterms", "ncov", "ncov_name", "shared",
              "scale", "criteria", "models", "failures"))
    obj[a] <- list(fit[[a]])
  obj$model <- fit$name
  obj
}

#' Criteria of every candidate model by number of clusters
#'
#' For a [corvane()] fit over several candidate models, the values of one
#' criterion as a matrix with one row per g and one column per model, in the
#' manner of the `BIC` table of \pkg{mclust} (but here smaller is better). The
#' long table with every column is `object$model_table`.
#'
#' @param object a `"corvane"` fit.
#' @param criterion `"BIC"`, `"AIC"` or `"ICL"`; default the criterion of
#'   the fit.
#' @return A numeric matrix, rows named by g, columns by model; `NA` where
#'   every start of a (model, g) failed.
#' @examples
#' sim <- simulate_profiles(n = 60, g = 3, seed = 1)
#' fit <- corvane(sim$y, g = 2:4, times = sim$times, shared = c(TRUE, FALSE),
#'                nstart = 3, seed = 1)
#' model_criteria(fit)
#' @export
model_criteria <- function(object, criterion = object$criterion) {
  if (!inherits(object, "corvane")) stop("'object' must be a corvane fit",
                                         call. = FALSE)
  criterion <- match.arg(criterion, c("BIC", "AIC", "ICL"))
  tab <- object$model_table
  if (is.null(tab)) {
    tab <- cbind(data.frame(model = factor(object$model %||% "model")),
                 object$criteria)
  }
  gs <- sort(unique(tab$g))
  ms <- levels(tab$model)
  out <- matrix(NA_real_, length(gs), length(ms),
                dimnames = list(g = as.character(gs), model = ms))
  out[cbind(match(tab$g, gs), match(as.character(tab$model), ms))] <- tab[[criterion]]
  out
}

#' Pick the fit of another candidate model
#'
#' A [corvane()] fit over several candidate models keeps the fits of every
#' model for every g tried. `select_model` returns the object for the fit of
#' `model` with `g` clusters in place of the one the criterion chose: an
#' ordinary `"corvane"` object, the same as fitting that model alone with the
#' same seed and range of g and then calling [select_g()], with the table of
#' all models (`model_table`) and the candidates kept. [select_g()] then
#' picks another g within that model.
#'
#' @param object a `"corvane"` fit.
#' @param model the name of a candidate (one of `levels(object$model_table$model)`)
#'   or its number in that order.
#' @param g the number of clusters; default the g the fit's criterion picks
#'   within `model`.
#' @return The `"corvane"` object for that model and g.
#' @examples
#' sim <- simulate_profiles(n = 60, g = 3, seed = 1)
#' fit <- corvane(sim$y, g = 2:4, times = sim$times, ncov = c("common", "none"),
#'                nstart = 3, seed = 1)
#' levels(fit$model_table$model)
#' f <- select_model(fit, "none, shared", g = 3)
#' c(f$model, f$g, f$bic)
#' @export
select_model <- function(object, model = object$model, g = NULL) {
  if (!inherits(object, "corvane")) stop("'object' must be a corvane fit",
                                         call. = FALSE)
  cands <- object$candidates
  if (is.null(cands))
    stop("this fit holds one model only (it was made before candidate models were kept)",
         call. = FALSE)
  nm <- names(cands)
  if (length(model) != 1L || is.na(model))
    stop("'model' must be one model name or number", call. = FALSE)
  if (is.numeric(model)) {
    if (model != round(model) || model < 1 || model > length(nm))
      stop(sprintf("model number %s is out of range; the fit holds %d model%s",
                   format(model), length(nm), if (length(nm) == 1L) "" else "s"),
           call. = FALSE)
    model <- nm[model]
  } else if (!(model %in% nm)) {
    stop(sprintf("no model \"%s\"; the fit holds %s", model,
                 paste0('"', nm, '"', collapse = ", ")), call. = FALSE)
  }
  fit <- cands[[model]]
  if (is.null(g)) {
    g <- choose_g(fit$criteria, object$criterion)
    if (is.na(g)) stop(sprintf("every start of model \"%s\" failed", model),
                       call. = FALSE)
  }
  object <- use_candidate(object, fit)
  select_g(object, g)
}
