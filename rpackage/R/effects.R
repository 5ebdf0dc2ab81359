#' Random effects, residuals and variance components of a corvane fit
#'
#' Predictions of the random effects and the residuals of a [corvane()] fit,
#' through generics `fixef`, `ranef` and `VarCorr` of the same form as
#' those of \pkg{nlme} (which \pkg{lme4} re-exports). The methods for a
#' corvane fit are registered on both, so they work whichever of these
#' packages is attached, and in whatever order; on any other object
#' corvane's generic calls \pkg{nlme}'s (`nlme::fixef(object, ...)`), so
#' `fixef()` of an `lme` or `merMod` fit works as before. \pkg{nlme} is
#' not loaded with corvane: it is loaded when one of its generics is
#' called on an object corvane does not fit.
#'
#' **Random effects.** Under cluster k, with \eqn{\hat c_k}{chat_k} the
#' predicted shared effect of the cluster (`object$parameters$chat`, see
#' [predict.corvane()]) and \eqn{B_k = u D_k u^T + A_k}{B_k = u D_k u' + A_k}
#' the covariance of a profile given \eqn{c_k}, the prediction of the profile
#' effect is the conditional mean
#' \deqn{\hat b_{ik} = D_k u^T B_k^{-1} (y_i - x\beta_k - v\hat c_k).}{bhat_ik = D_k u' B_k^-1 (y_i - x beta_k - v chat_k).}
#' `ranef(by = "class")` gives \eqn{\hat b_{ik}}{bhat_ik} for the class k of
#' profile i (`object$classification`); `by = "posterior"` the average
#' \eqn{\sum_k z_{ik}\hat b_{ik}}{sum_k z_ik bhat_ik} over the posterior
#' probabilities. With `ncov = "none"` the profile effects are 0. Since
#' \eqn{\hat c_k}{chat_k} is predicted at the parameters the last EM
#' iteration started from (see [predict.corvane()]), \eqn{\hat b_{ik}}{bhat_ik}
#' and the conditional residuals take \eqn{\beta_k}{beta_k}, \eqn{D_k} and
#' \eqn{A_k} there too (`object$parameters$estep`), the parameters of the
#' posteriors \eqn{z}; the marginal residuals, `fixef` and `VarCorr` use the
#' final estimates. At convergence the two sets agree to the tolerance.
#'
#' **Residuals.** `type = "conditional"` subtracts the whole predicted
#' profile, \eqn{y_i - x\beta_k - v\hat c_k - u\hat b_{ik}}{y_i - x beta_k - v
#' chat_k - u bhat_ik}, what is left for the error \eqn{e_i}; `type =
#' "marginal"` subtracts only the fixed part, \eqn{y_i - x\beta_k}{y_i - x
#' beta_k}, what the marginal model leaves to \eqn{u b_i + v c_k + e_i}. With
#' `by = "class"` k is the class of the profile; with `by = "posterior"` the
#' residuals under each k are averaged with weights \eqn{z_{ik}}{z_ik}.
#'
#' **Missing cells.** For a profile observed on a subset O of the design
#' points (a fit with `na_action = "model"`), \eqn{\hat b_{ik}}{bhat_ik} is
#' the prediction from its observed cells,
#' \eqn{D_k u_O^T B_{k,OO}^{-1}(y_i - x\beta_k - v\hat c_k)_O}{D_k u_O'
#' B_k,OO^-1 (y_i - x beta_k - v chat_k)_O}, and the residuals are `NA` at
#' the missing cells.
#'
#' **Fixed effects and variance components.** `fixef` returns
#' \eqn{\beta_k}{beta_k}, one column per cluster (as `coef`). `VarCorr`
#' returns the covariances \eqn{D_k} of the profile effect (`D`, `qb` by `qb`
#' by `g`; the same for every cluster under `"common"` and
#' `"common-diagonal"`), the variances \eqn{\theta_k}{theta_k} of the shared
#' effect (`theta`, 0 when it is excluded) and the error variances
#' \eqn{\sigma(l, k)}{sigma(l, k)} of each error group and cluster (`sigma`,
#' `ne` by `g`).
#'
#' @param object,x a `"corvane"` fit (for the `print` method, the result of
#'   `VarCorr`).
#' @param by `"class"` or `"posterior"`: the cluster each profile is taken
#'   in, see Details.
#' @param type `"conditional"` or `"marginal"` residuals, see Details.
#' @param sigma unused (an argument of the generic, which scales by it; the
#'   error variances are part of the result here).
#' @param digits significant digits printed.
#' @param ... not used: any further argument is an error.
#' @return `ranef`: a list with `b`, the `n` by `qb` matrix of predicted
#'   profile effects (one row per profile), and `c`, the `g` by `qc` matrix of
#'   predicted shared effects \eqn{\hat c_k}{chat_k} (one row per cluster;
#'   `NULL` when the model has no shared effect). `residuals`: an `n` by `m`
#'   matrix like `object$y`. `fixef`: a `p` by `g` matrix. `VarCorr`: a list
#'   of class `"VarCorr.corvane"` with `D`, `theta`, `sigma`, `ncov`,
#'   `shared` and `variance` (`"equal"`: `sigma` holds one column for all
#'   clusters, and `print` shows it once).
#' @examples
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 3, seed = 1)
#' re <- ranef(fit)
#' head(re$b)                     # predicted level of each profile
#' re$c[, 1:4]                    # predicted shared effects, first 4 times
#' fixef(fit)
#' VarCorr(fit)
#' r <- residuals(fit)            # what is left for the error
#' c(conditional = var(as.vector(r)),
#'   marginal = var(as.vector(residuals(fit, type = "marginal"))))
#' @name corvane-effects
NULL

# The generics are corvane's own rather than nlme's re-exported, so that
# loading corvane does not load nlme (with lattice and grid, about 9 MB of
# the process): a fit needs none of it. Objects of other classes go on to
# nlme's generic (the default methods), which loads nlme at that point;
# the corvane methods are also registered on nlme's generics whenever nlme
# is loaded (NAMESPACE), for sessions where its generics mask these.

#' @rdname corvane-effects
#' @export
fixef <- function(object, ...) UseMethod("fixef")

#' @rdname corvane-effects
#' @export
ranef <- function(object, ...) UseMethod("ranef")

#' @rdname corvane-effects
#' @export
VarCorr <- function(x, sigma = 1, ...) UseMethod("VarCorr")

#' @export
fixef.default <- function(object, ...) nlme::fixef(object, ...)

#' @export
ranef.default <- function(object, ...) nlme::ranef(object, ...)

# sigma is passed on only when given: nlme's methods have defaults of their
# own (VarCorr.lme's is the fit's residual standard deviation).
#' @export
VarCorr.default <- function(x, sigma = 1, ...) {
  if (missing(sigma)) nlme::VarCorr(x, ...) else nlme::VarCorr(x, sigma = sigma, ...)
}

# The profile effects predicted under each cluster: a list over k of n by qb
# matrices whose row i is bhat_ik^T = (y_i - x beta_k - v chat_k)^T B_k^-1 u D_k.
# For a profile with missing cells the same on its observed cells O,
# E(b_i | y_iO) = D_k u_O^T B_k,OO^-1 (y_i - x beta_k - v chat_k)_O; a
# profile without observed cells gets 0.
profile_effects <- function(object) {
  if (anyNA(object$y)) return(profile_effects_obs(object))
  at <- estep_parameters(object)
  des <- object[c("x", "u", "v", "w")]
  qb <- ncol(des$u)
  mc <- cluster_means(object)
  lapply(seq_len(object$g), function(k) {
    dk <- matrix(at$D[, , k], qb, qb)
    r <- sweep(object$y, 2L, mc[, k])
    b <- r %*% solve(bcov(des, at, k), des$u %*% dk)
    dimnames(b) <- list(rownames(object$y),
                        colnames(des$u) %||% paste0("b", seq_len(qb)))
    b
  })
}

profile_effects_obs <- function(object) {
  at <- estep_parameters(object)
  des <- object[c("x", "u", "v", "w")]
  qb <- ncol(des$u)
  mc <- cluster_means(object)
  pats <- pattern_rows(!is.na(object$y))
  lapply(seq_len(object$g), function(k) {
    dk <- matrix(at$D[, , k], qb, qb)
    bk <- bcov(des, at, k)
    r <- sweep(object$y, 2L, mc[, k])
    b <- matrix(0, nrow(r), qb)
    for (idx in pats) {
      o <- !is.na(r[idx[1L], ])
      if (!any(o)) next
      b[idx, ] <- r[idx, o, drop = FALSE] %*%
        solve(bk[o, o, drop = FALSE], des$u[o, , drop = FALSE] %*% dk)
    }
    dimnames(b) <- list(rownames(object$y),
                        colnames(des$u) %||% paste0("b", seq_len(qb)))
    b
  })
}

# Combines per-cluster n-row matrices: the row of each profile's class, or
# the posterior-weighted sum over clusters.
combine_by <- function(object, per_k, by) {
  if (by == "class") {
    out <- per_k[[1L]]
    for (k in seq_len(object$g)[-1L]) {
      sel <- object$classification == k
      out[sel, ] <- per_k[[k]][sel, ]
    }
    return(out)
  }
  out <- object$z[, 1L] * per_k[[1L]]
  for (k in seq_len(object$g)[-1L]) out <- out + object$z[, k] * per_k[[k]]
  out
}

#' @rdname corvane-effects
#' @export
#' @rawNamespace S3method(nlme::ranef, corvane)
ranef.corvane <- function(object, by = c("class", "posterior"), ...) {
  no_dots(..., fun = "ranef")
  by <- match.arg(by)
  b <- combine_by(object, profile_effects(object), by)
  cc <- NULL
  if (isTRUE(object$shared)) {
    cc <- t(object$parameters$chat)
    dimnames(cc) <- list(paste("cluster", seq_len(object$g)),
                         colnames(object$v) %||% paste0("c", seq_len(ncol(cc))))
  }
  list(b = b, c = cc)
}

#' @rdname corvane-effects
#' @importFrom stats residuals
#' @export
residuals.corvane <- function(object, type = c("conditional", "marginal"),
                              by = c("class", "posterior"), ...) {
  no_dots(..., fun = "residuals")
  type <- match.arg(type)
  by <- match.arg(by)
  par <- object$parameters
  mean_k <- if (type == "marginal") object$x %*% par$beta else cluster_means(object)
  bk <- if (type == "conditional") profile_effects(object)
  per_k <- lapply(seq_len(object$g), function(k) {
    r <- sweep(object$y, 2L, mean_k[, k])
    if (type == "conditional") r <- r - tcrossprod(bk[[k]], object$u)
    r
  })
  out <- combine_by(object, per_k, by)
  dimnames(out) <- dimnames(object$y)
  out
}

#' @rdname corvane-effects
#' @export
#' @rawNamespace S3method(nlme::fixef, corvane)
fixef.corvane <- function(object, ...) {
  no_dots(..., fun = "fixef")
  coef.corvane(object)
}

#' @rdname corvane-effects
#' @export
#' @rawNamespace S3method(nlme::VarCorr, corvane)
VarCorr.corvane <- function(x, sigma = 1, ...) {
  no_dots(..., fun = "VarCorr")
  par <- x$parameters
  g <- x$g
  qb <- ncol(x$u)
  cl <- paste("cluster", seq_len(g))
  bn <- colnames(x$u) %||% paste0("b", seq_len(qb))
  d <- array(par$D, c(qb, qb, g), dimnames = list(bn, bn, cl))
  th <- stats::setNames(par$theta, cl)
  s <- par$sigma
  dimnames(s) <- list(colnames(x$w) %||% paste0("group ", seq_len(nrow(s))), cl)
  structure(list(D = d, theta = th, sigma = s, ncov = x$ncov_name,
                 shared = x$shared, variance = x$variance %||% "varying"),
            class = "VarCorr.corvane")
}

#' @rdname corvane-effects
#' @export
print.VarCorr.corvane <- function(x, digits = 4, ...) {
  g <- dim(x$D)[3L]
  if (x$ncov == "none") {
    cat("Profile effect b: none\n")
  } else {
    common <- x$ncov %in% c("common", "common-diagonal")
    cat(sprintf("Profile effect b, covariance D (\"%s\"):\n", x$ncov))
    for (k in if (common) 1L else seq_len(g)) {
      cat(if (common) "  all clusters\n" else sprintf("  cluster %d\n", k))
      dk <- x$D[, , k, drop = FALSE][, , 1L]
      sd <- sqrt(pmax(diag(matrix(dk, nrow(x$D))), 0))
      tab <- cbind(Variance = diag(matrix(dk, nrow(x$D))), Std.Dev. = sd)
      if (nrow(x$D) > 1L) {
        cr <- suppressWarnings(stats::cov2cor(dk))
        cr[upper.tri(cr, diag = TRUE)] <- NA
        cr <- cr[, -ncol(cr), drop = FALSE]
        colnames(cr) <- c("Corr", rep("", ncol(cr) - 1L))
        tab <- cbind(tab, cr)
      }
      rownames(tab) <- dimnames(x$D)[[1L]]
      print(signif(tab, digits), na.print = "")
    }
  }
  # The shared effect only when the model has one.
  if (isTRUE(x$shared)) {
    cat("Shared effect c, variance theta:\n")
    print(signif(x$theta, digits))
  }
  if (identical(x$variance, "equal")) {
    cat("Error variances sigma (equal: one set for all clusters):\n")
    print(signif(x$sigma[, 1L, drop = FALSE], digits))
  } else {
    cat("Error variances sigma:\n")
    print(signif(x$sigma, digits))
  }
  invisible(x)
}
