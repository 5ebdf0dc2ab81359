# Variance components that the fit shrank to their boundary.
#
# Each random effect is measured by the variance it adds, on average, to one
# measurement of a profile, relative to the mean error variance of the same
# component, ebar_k = mean_j A_k(j,j):
#   profile effect b:  mean_j (u D_k u^T)(j,j) / ebar_k = trace(D_k u^T u) / (m ebar_k),
#   shared effect c:   mean_j (theta_k v v^T)(j,j) / ebar_k = theta_k mean_j (v v^T)(j,j) / ebar_k.
# A ratio below `tol` means the component is at, or next to, its boundary at
# zero: the smaller model without it has nearly the same likelihood and fewer
# parameters. EM approaches a zero variance slowly (the step shrinks with the
# variance), so at the usual tolerance a component whose maximum-likelihood
# value is 0 typically stops at 1e-3 to 1e-2 of the error variance; the
# default `tol` is set to catch those, while a real effect of a few percent
# of the error variance is left alone. Effects absent from the model (ncov "none", which keeps
# D only for the first iteration; shared = FALSE) get NA.
boundary_check <- function(object, tol = 1e-2) {
  par <- object$parameters
  g <- object$g
  m <- nrow(object$u)
  ebar <- colMeans(object$w %*% par$sigma)
  profile <- rep(NA_real_, g)
  if (object$ncov != 0L) {
    uu <- crossprod(object$u)
    profile <- vapply(seq_len(g), function(k)
      sum(par$D[, , k] * uu) / m, numeric(1)) / ebar
  }
  shared <- rep(NA_real_, g)
  if (isTRUE(object$shared))
    shared <- par$theta * mean(rowSums(object$v^2)) / ebar
  ratios <- data.frame(error_variance = ebar, profile = profile,
                       shared = shared,
                       row.names = paste("cluster", seq_len(g)))
  small_b <- !is.na(profile) & profile < tol
  small_c <- !is.na(shared) & shared < tol
  notes <- character(0)
  which_k <- function(s) if (all(s)) "every cluster" else
    sprintf("cluster%s %s", if (sum(s) > 1L) "s" else "",
            paste(which(s), collapse = ", "))
  if (any(small_b))
    notes <- c(notes, sprintf(
      "the profile effect b is at its boundary: it adds less than %g of the error variance in %s (trace(D_k u'u)/m); %s",
      tol, which_k(small_b),
      if (all(small_b)) "the smaller model ncov = \"none\" fits as well with fewer parameters"
      else "a structure with one D for all clusters (ncov = \"common\") or ncov = \"none\" may do"))
  if (any(small_c))
    notes <- c(notes, sprintf(
      "the shared cluster effect c is at its boundary: it adds less than %g of the error variance in %s (theta_k mean(diag(v v'))); %s",
      tol, which_k(small_c),
      if (all(small_c)) "the smaller model shared = FALSE fits as well with fewer parameters"
      else "shared = FALSE drops it from every cluster; compare the criteria"))
  list(tol = tol, ratios = ratios, profile_small = small_b,
       shared_small = small_c, notes = notes)
}

print_boundary <- function(b, digits = 4) {
  if (is.null(b) || !length(b$notes)) return(invisible(b))
  cat("\nVariance components at their boundary:\n")
  for (note in b$notes)
    cat(strwrap(note, width = getOption("width"), indent = 2L, exdent = 4L), sep = "\n")
  cat(strwrap("variance added per measurement, relative to the error variance:",
              width = getOption("width"), indent = 2L, exdent = 4L), sep = "\n")
  r <- b$ratios
  r$error_variance <- NULL
  # A column only for an effect the model has.
  r <- r[, vapply(r, function(col) !all(is.na(col)), logical(1)), drop = FALSE]
  print(signif(r, digits))
  invisible(b)
}

#' Degenerate fits and variance components at their boundary
#'
#' Flags of a [corvane()] fit, as \pkg{lme4}'s `isSingular()`, read from what
#' the fit already holds.
#'
#' `is_degenerate` says whether the fit in use is degenerate: a component's
#' covariance \eqn{B_k = u D_k u^T + A_k}{B_k = u D_k u' + A_k} collapsed (its
#' smallest eigenvalue below `1e-6` of the data's variance, an error variance
#' gone to 0), so that its log-likelihood and criteria are those of a
#' likelihood without bound (see **Degenerate fits** in [corvane()]). The
#' search never chooses such a fit, but [select_g()] or [resume()] can return
#' one; the column `degenerate` of `object$criteria` holds the flag of every g.
#'
#' `at_boundary` says which variance components are at, or next to, their
#' boundary at 0: the profile effect b when it adds less than `tol` of the
#' error variance to a measurement (\eqn{\mathrm{tr}(D_k u^T u)/m}{trace(D_k
#' u'u)/m} over the mean error variance of cluster k), and the shared effect
#' c likewise (\eqn{\theta_k}{theta_k} times the mean of
#' \eqn{\mathrm{diag}(v v^T)}{diag(v v')}). These are the components that
#' `summary()` reports under "Variance components at their boundary". An
#' effect the model leaves out is `FALSE`. `any(at_boundary(fit))` is the
#' analogue of `isSingular()`.
#'
#' @param x a `"corvane"` fit.
#' @param tol the share of the error variance below which a component counts
#'   as at its boundary.
#' @return `is_degenerate`: `TRUE` or `FALSE`. `at_boundary`: a logical g by 2
#'   matrix, one row per cluster, columns `profile` (b) and `shared` (c).
#' @examples
#' sim <- simulate_profiles(n = 60, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 3, seed = 1)
#' is_degenerate(fit)
#' at_boundary(fit)               # the simulated profiles have no random slope
#' any(at_boundary(fit))
#' @export
is_degenerate <- function(x) {
  if (!inherits(x, "corvane")) stop("'x' must be a corvane fit", call. = FALSE)
  isTRUE(x$criteria$degenerate[match(x$g, x$criteria$g)])
}

#' @rdname is_degenerate
#' @export
at_boundary <- function(x, tol = 1e-2) {
  if (!inherits(x, "corvane")) stop("'x' must be a corvane fit", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0))
    stop("'tol' must be one positive number", call. = FALSE)
  b <- boundary_check(x, tol)
  out <- cbind(profile = b$profile_small, shared = b$shared_small)
  rownames(out) <- paste("cluster", seq_len(x$g))
  out
}
