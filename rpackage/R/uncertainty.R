#' Uncertainty of the cluster means of a corvane fit
#'
#' Standard errors and confidence intervals of the fixed effects
#' \eqn{\beta_k}{beta_k} and of the cluster mean curves
#' \eqn{x(t)\beta_k}{x(t) beta_k}, and the error standard deviations, in the
#' manner of \pkg{lme4}'s `vcov()`, `confint()` and `sigma()`.
#'
#' **Covariance of the fixed effects.** `vcov` is the covariance of the
#' generalised least-squares estimate of each \eqn{\beta_k}{beta_k} given
#' the variance parameters (\eqn{D_k}, \eqn{\theta_k}{theta_k}, the error
#' variances) and the posterior probabilities \eqn{z_{ik}}{z_ik}, taken as
#' the weights with which profile i belongs to cluster k: the inverse of the
#' information
#' \deqn{J_k = \sum_i z_{ik} x_O^T B_{k,OO}^{-1} x_O - H_k^T \theta_k (I + \theta_k M_k)^{-1} H_k,}{J_k = sum_i z_ik x_O' B_k,OO^-1 x_O - H_k' theta_k (I + theta_k M_k)^-1 H_k,}
#' with \eqn{B_k = u D_k u^T + A_k}{B_k = u D_k u' + A_k}, O the design
#' points profile i was observed at (all of them for a complete profile),
#' \eqn{H_k = \sum_i z_{ik} v_O^T B_{k,OO}^{-1} x_O}{H_k = sum_i z_ik v_O'
#' B_k,OO^-1 x_O} and \eqn{M_k = \sum_i z_{ik} v_O^T B_{k,OO}^{-1} v_O}{M_k =
#' sum_i z_ik v_O' B_k,OO^-1 v_O}. The second term is the shared effect
#' \eqn{c_k}, which every profile of the cluster carries, so that it does
#' not average out over the profiles (it is 0 without the shared effect).
#' With a hard classification this is exactly the GLS covariance
#' \eqn{(X^T V^{-1} X)^{-1}}{(X' V^-1 X)^-1} of the cluster's profiles
#' stacked, which is what `vcov()` of an \pkg{lme4} fit (`REML = FALSE`)
#' gives at g = 1. It leaves out the uncertainty of the variance parameters
#' and of the classification, as lme4's does the former: for clusters that
#' overlap little it is the whole of it in large samples. The fit does not
#' hold this matrix; it is computed here, in R, from the fitted parameters
#' (`object$parameters`) and the posteriors `object$z`, per pattern of
#' observed cells (complete profiles are one pattern; a pattern costs one
#' Cholesky factor of its block per cluster it has weight in, some 20
#' microseconds, and patterns weighing less than `1e-13` of a cluster's
#' size are left out of it). The estimates of different clusters are uncorrelated
#' under it, so the full matrix is block diagonal.
#'
#' **Intervals.** `confint` gives Wald intervals \eqn{\hat\beta \pm
#' z_{1-\alpha/2}\,\mathrm{se}}{beta +- qnorm(1 - alpha/2) se} of the
#' coefficients, or, with `parm = "curves"`, pointwise intervals of the mean
#' curves \eqn{x(t)\beta_k}{x(t) beta_k} with standard error
#' \eqn{\sqrt{x(t) V_k x(t)^T}}{sqrt(x(t) V_k x(t)')}, at the design points or
#' at `times` (new times need `x` from a basis helper or a formula). The
#' profile plot draws the latter as bands (see [plot.corvane()]).
#'
#' **Error standard deviations.** `sigma` returns the square roots of the
#' fitted error variances \eqn{\sigma(l, k)}{sigma(l, k)} (`VarCorr(object)$sigma`
#' holds the variances).
#'
#' @param object a `"corvane"` fit.
#' @param cluster for `vcov`, the clusters whose blocks are returned; by
#'   default all of them.
#' @param parm for `confint`, which coefficients: names or numbers of the
#'   rows of the result (by default all), or `"curves"` for the mean curves.
#' @param level the confidence level.
#' @param times for `parm = "curves"`, the times at which the curves are
#'   evaluated; by default the design points of the fit.
#' @param ... not used: any further argument is an error.
#' @return `vcov`: a symmetric matrix of the \eqn{p g}{p g} coefficients (or
#'   of those of `cluster`), ordered as `as.vector(coef(object))`, with names
#'   `"cluster k:name"`; `NA` for a cluster whose information is singular
#'   (an empty component) or for a degenerate fit, with a warning.
#'   `confint`: a matrix with the columns of the lower and upper limits (as
#'   [stats::confint()]), one row per coefficient; for `parm = "curves"`, a
#'   data frame with columns `cluster`, `time`, `fit`, `se`, `lower` and
#'   `upper`. `sigma`: with one error group, a vector of the g error
#'   standard deviations; with several, an `ne` by g matrix.
#' @seealso [is_degenerate()] and [at_boundary()] for the flags of a fit
#'   whose covariance collapsed or whose variance components are at their
#'   boundary.
#' @examples
#' sim <- simulate_profiles(n = 60, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 3, seed = 1)
#' sqrt(diag(vcov(fit)))          # standard errors, in the order of coef(fit)
#' confint(fit)
#' head(confint(fit, "curves"))   # pointwise 95 % intervals of the mean curves
#' sigma(fit)
#' @name corvane-uncertainty
NULL

#' @rdname corvane-uncertainty
#' @importFrom stats vcov
#' @export
vcov.corvane <- function(object, cluster = NULL, ...) {
  no_dots(..., fun = "vcov")
  g <- object$g
  cluster <- if (is.null(cluster)) seq_len(g) else check_clusters(cluster, g)
  blocks <- beta_covariances(object)[cluster]
  p <- ncol(object$x)
  nm <- coef_names(object, cluster)
  out <- matrix(0, p * length(cluster), p * length(cluster), dimnames = list(nm, nm))
  for (j in seq_along(cluster)) {
    at <- (j - 1L) * p + seq_len(p)
    out[at, at] <- blocks[[j]]
  }
  out
}

#' @rdname corvane-uncertainty
#' @importFrom stats confint
#' @export
confint.corvane <- function(object, parm, level = 0.95, times = NULL, ...) {
  no_dots(..., fun = "confint")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  q <- stats::qnorm(1 - (1 - level) / 2)
  if (!missing(parm) && identical(parm, "curves"))
    return(curve_intervals(object, times, q))
  if (!is.null(times))
    stop("'times' is for parm = \"curves\"", call. = FALSE)
  est <- as.vector(object$parameters$beta)
  se <- sqrt(diag(vcov.corvane(object)))
  nm <- coef_names(object, seq_len(object$g))
  a <- (1 - level) / 2
  out <- cbind(est - q * se, est + q * se)
  dimnames(out) <- list(nm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                         scientific = FALSE, digits = 3), "%"))
  if (missing(parm)) return(out)
  if (is.character(parm) && !all(parm %in% nm))
    stop(sprintf("'parm' names no coefficient: %s (the names are those of vcov(), such as '%s')",
                 paste(setdiff(parm, nm), collapse = ", "), nm[1L]), call. = FALSE)
  if (is.numeric(parm) && !all(parm %in% seq_along(nm)))
    stop(sprintf("'parm' must be numbers from 1 to %d, names of coefficients or \"curves\"",
                 length(nm)), call. = FALSE)
  out[parm, , drop = FALSE]
}

#' @rdname corvane-uncertainty
#' @importFrom stats sigma
#' @export
sigma.corvane <- function(object, ...) {
  no_dots(..., fun = "sigma")
  s <- sqrt(object$parameters$sigma)
  cl <- paste("cluster", seq_len(object$g))
  if (nrow(s) == 1L) return(stats::setNames(as.vector(s), cl))
  dimnames(s) <- list(colnames(object$w) %||% paste0("group ", seq_len(nrow(s))), cl)
  s
}

# Names of the coefficients of the clusters `cluster`, in the order of
# as.vector(beta): "cluster k:name".
coef_names <- function(object, cluster) {
  rn <- rownames(object$parameters$beta) %||% colnames(object$x) %||%
    paste0("x", seq_len(ncol(object$x)))
  as.vector(outer(rn, cluster, function(r, k) sprintf("cluster %d:%s", k, r)))
}

check_clusters <- function(cluster, g) {
  if (!is.numeric(cluster) || !length(cluster) || anyNA(cluster) ||
      any(cluster != round(cluster)) || any(cluster < 1 | cluster > g))
    stop(sprintf("'cluster' must hold cluster numbers from 1 to %d", g), call. = FALSE)
  as.integer(cluster)
}

# The GLS covariance V_k = J_k^-1 of each beta_k given the variance
# parameters and the posteriors (see ?vcov.corvane): a list over k of p by p
# matrices. The profiles are grouped by their pattern of observed cells, so
# a pattern t with weight w_tk = sum of z_ik over its profiles adds
# w_tk x_O' B_OO^-1 x_O (and the v terms) once. NA blocks, with a warning,
# for a degenerate fit or a cluster whose J_k is singular.
beta_covariances <- function(object) {
  g <- object$g
  p <- ncol(object$x)
  par <- object$parameters
  na_block <- matrix(NA_real_, p, p)
  if (is_degenerate(object)) {
    warning("the fit is degenerate (a component's covariance collapsed): the covariance of its coefficients is not defined",
            call. = FALSE)
    return(rep(list(na_block), g))
  }
  des <- object[c("x", "u", "v", "w")]
  pats <- if (anyNA(object$y)) pattern_rows(!is.na(object$y)) else list(seq_len(nrow(object$y)))
  obs <- lapply(pats, function(idx) !is.na(object$y[idx[1L], ]))
  wt <- vapply(pats, function(idx) colSums(object$z[idx, , drop = FALSE]),
               numeric(g))
  wt <- matrix(wt, g)
  x <- des$x
  v <- des$v
  shared <- isTRUE(object$shared)
  bad <- integer(0)
  # A pattern whose weight in cluster k is below 1e-13 of the cluster's
  # size changes J_k by less than that share: it is passed over, so that
  # with well-separated clusters each pattern costs about one factor.
  keep <- wt >= 1e-13 * rowSums(wt)
  out <- lapply(seq_len(g), function(k) {
    bk <- bcov(des, par, k)
    jxx <- matrix(0, p, p)
    qc <- ncol(v)
    hvx <- matrix(0, qc, p)
    mvv <- matrix(0, qc, qc)
    for (t in seq_along(pats)) {
      if (!keep[k, t]) next
      o <- obs[[t]]
      if (!any(o)) next
      r <- chol(bk[o, o, drop = FALSE])
      xs <- backsolve(r, x[o, , drop = FALSE], transpose = TRUE)
      jxx <- jxx + wt[k, t] * crossprod(xs)
      if (shared) {
        vs <- backsolve(r, v[o, , drop = FALSE], transpose = TRUE)
        hvx <- hvx + wt[k, t] * crossprod(vs, xs)
        mvv <- mvv + wt[k, t] * crossprod(vs)
      }
    }
    th <- par$theta[k]
    # H' theta (I + theta M)^-1 H, written without theta^-1 (theta may be 0).
    if (shared && th > 0)
      jxx <- jxx - th * crossprod(hvx, solve(diag(qc) + th * mvv, hvx))
    jxx <- (jxx + t(jxx)) / 2
    ev <- eigen(jxx, symmetric = TRUE, only.values = TRUE)$values
    if (!(min(ev) > 1e-12 * max(abs(ev), 0))) {
      bad <<- c(bad, k)
      return(na_block)
    }
    vk <- chol2inv(chol(jxx))
    dimnames(vk) <- list(rownames(par$beta), rownames(par$beta))
    vk
  })
  if (length(bad))
    warning(sprintf("the coefficients of cluster%s %s are not determined by the profiles weighted to %s (their information is singular): their covariance is NA",
                    if (length(bad) > 1L) "s" else "", paste(bad, collapse = ", "),
                    if (length(bad) > 1L) "them" else "it"), call. = FALSE)
  out
}

# Pointwise intervals of the mean curves x(t) beta_k: a data frame of
# cluster, time, fit, se, lower, upper, at the design points or at new
# times (which need the fit's x as a basis or formula, see x_at_times).
curve_intervals <- function(object, times, q) {
  xt <- x_at_times(object, times)
  se <- curve_se(object, xt$x)
  fit <- xt$x %*% object$parameters$beta
  out <- lapply(seq_len(object$g), function(k)
    data.frame(cluster = k, time = xt$times, fit = fit[, k], se = se[, k],
               lower = fit[, k] - q * se[, k], upper = fit[, k] + q * se[, k]))
  do.call(rbind, out)
}

# Standard errors of x0 beta_k, sqrt(diag(x0 V_k x0')), for the rows of the
# design x0 (at any times): a matrix with one column per cluster.
curve_se <- function(object, x0) {
  vs <- beta_covariances(object)
  vapply(vs, function(vk) sqrt(pmax(rowSums((x0 %*% vk) * x0), 0)),
         numeric(nrow(x0)))
}

# The fixed-effects design at `times`: the fit's own x at its design points
# (times NULL), else x evaluated at the new times from the basis or formula
# it came from.
x_at_times <- function(object, times) {
  if (is.null(times)) return(list(x = unclass(object$x)[, , drop = FALSE],
                                  times = object$times))
  if (!is.numeric(times) || !length(times) || anyNA(times))
    stop("'times' must be a numeric vector without NA", call. = FALSE)
  xt <- object$xterms
  if (is.null(xt))
    stop("'x' of this fit is a matrix, known only at the design points: leave 'times' out, or fit with x from a basis helper or a formula",
         call. = FALSE)
  xm <- if (inherits(xt, "corvane_basis")) unclass(stats::predict(xt, times))
        else stats::model.matrix(stats::delete.response(xt), data.frame(times = times))
  list(x = matrix(xm, length(times)), times = times)
}
