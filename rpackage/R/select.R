# Picking other fits from a corvane object: another g, another candidate
# model, and the criteria of every (model, g).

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
#'   every start of a (model, g) failed. Degenerate fits keep their values
#'   here (they are flagged in `object$model_table$degenerate`).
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
#'   within `model` among its fits that are not degenerate (see
#'   **Degenerate fits** in [corvane()]).
#' @return The `"corvane"` object for that model and g.
#' @examples
#' sim <- simulate_profiles(n = 60, g = 3, seed = 1)
#' fit <- corvane(sim$y, g = 2:4, times = sim$times, ncov = c("common", "none"),
#'                nstart = 3, seed = 1)
#' levels(fit$model_table$model)
#' f <- select_model(fit, "none, no shared", g = 3)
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
    if (is.na(g))
      stop(if (any(fit$criteria$degenerate %in% TRUE))
             sprintf("every fit of model \"%s\" is degenerate or failed; give g to take a degenerate one",
                     model)
           else sprintf("every start of model \"%s\" failed", model), call. = FALSE)
  }
  object <- use_candidate(object, fit)
  select_g(object, g)
}

#' Pick the fit for another number of clusters
#'
#' A [corvane()] fit over a range of g keeps the best fit of every g tried.
#' `select_g` returns the object with the fit for `g` in place of the one the
#' criterion chose, so that every method (`summary`, `plot`, `predict`, ...)
#' applies to it; the criteria table is unchanged. `print`, `summary` and
#' the plot titles then say that g was selected and which g the criterion
#' prefers (e.g. "g = 5 selected; BIC prefers g = 9"). A degenerate fit (column
#' `degenerate` of the criteria table; see **Degenerate fits** in
#' [corvane()]) is returned with a warning.
#'
#' @param object a `"corvane"` fit.
#' @param g one value of g, among `object$criteria$g`, whose fit succeeded
#'   (a vector of several is refused: call `select_g` once for each).
#' @return The `"corvane"` object for that g.
#' @examples
#' sim <- simulate_profiles(n = 45, seed = 3)
#' fit <- corvane(sim$y, g = 2:4, times = sim$times, nstart = 3, seed = 1)
#' fit4 <- select_g(fit, 4)
#' fit4$g
#' table(fit4$classification)
#' @export
select_g <- function(object, g) {
  if (!inherits(object, "corvane")) stop("'object' must be a corvane fit",
                                         call. = FALSE)
  if (length(g) != 1L)
    stop(sprintf(paste0("select_g() takes one g (it returns the object of one fit), not %d values; ",
                        "for several, call it for each: lapply(c(%s), function(k) select_g(fit, k))"),
                 length(g), paste(g, collapse = ", ")), call. = FALSE)
  if (!is.numeric(g) || is.na(g))
    stop(sprintf("'g' must be one number of clusters, one of %s",
                 paste(object$criteria$g, collapse = ", ")), call. = FALSE)
  if (!(g %in% object$criteria$g))
    stop(sprintf("g = %s was not tried; the fit holds g = %s", format(g),
                 paste(object$criteria$g, collapse = ", ")), call. = FALSE)
  if (is.null(object$models[[as.character(g)]]))
    stop(sprintf("every start failed for g = %d", g), call. = FALSE)
  object <- set_model(object, as.integer(g))
  if (isTRUE(object$criteria$degenerate[match(g, object$criteria$g)]))
    warning(sprintf("the fit with g = %d is degenerate: a component's covariance collapsed to %.1e of the data's variance, and its log-likelihood and criteria are those of a likelihood without bound",
                    g, object$models[[as.character(g)]]$variance_ratio), call. = FALSE)
  warn_fit(object)
  object
}
