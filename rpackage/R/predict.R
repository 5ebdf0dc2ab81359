# Posteriors of profiles under a fitted mixture: the E-step of prediction.

#' Posterior probabilities and classes for new profiles
#'
#' Evaluates new profiles under a fitted [corvane()] model.
#'
#' With `type = "conditional"` (the default), the posteriors are those of the
#' fit's closing E-step: the density of a profile under component k is the
#' normal density with mean \eqn{x\beta_k + v\hat c_k}{x beta_k + v chat_k}
#' and covariance \eqn{B_k = u D_k u^T + A_k}{B_k = u D_k u' + A_k}, the model
#' conditional on the shared cluster effect, with \eqn{c_k} fixed at its
#' prediction from the training profiles,
#' \eqn{\hat c_k = \theta_k v^T (B_k + n_k\theta_k v v^T)^{-1}\sum_i z_{ik}(y_i - x\beta_k)}{chat_k = theta_k v' (B_k + n_k theta_k v v')^-1 sum_i z_ik (y_i - x beta_k)},
#' where \eqn{z_{ik}}{z_ik} are the posteriors of the E-step of the last EM
#' iteration and \eqn{n_k = \sum_i z_{ik}}{n_k = sum_i z_ik}. The predicted
#' effect \eqn{\hat c_k}{chat_k} (`object$parameters$chat`) is conditioned on
#' the parameters that iteration started from, so \eqn{\beta_k}{beta_k},
#' \eqn{D_k}, \eqn{A_k} and \eqn{\theta_k}{theta_k} are taken there too:
#' `object$parameters$estep` (`beta`, `sigma`, `D`, `theta`), with the
#' proportions \eqn{\pi_k}{pro_k} after that iteration
#' (`object$parameters$pro`). These are exactly the parameters of the fit's
#' own posteriors, so on the training profiles `predict(object)$z` is
#' `object$z` up to rounding and the classes are `object$classification`;
#' new profiles are evaluated with the same parameters, as further profiles
#' of the same fitted clusters.
#'
#' With `type = "marginal"` the density is the marginal one of the model,
#' mean \eqn{x\beta_k}{x beta_k} and covariance
#' \eqn{B_k + \theta_k v v^T}{B_k + theta_k v v'}, at the final estimates
#' (`object$parameters`: `pro`, `beta`, `sigma`, `D`, `theta`); its `loglik`
#' on the training profiles is the log-likelihood at the reported estimates,
#' which differs from `object$loglik` (the log-likelihood at the parameters
#' before the last update) by that update's gain.
#' In both, the posterior is
#' \eqn{z_{ik} \propto \pi_k f_k(y_i)}{z_ik proportional to pro_k f_k(y_i)} and
#' the class is the first k with the largest \eqn{z_{ik}}{z_ik}.
#'
#' @param object a `"corvane"` fit.
#' @param newdata numeric matrix or data frame of profiles at the same
#'   design points as the fit (one column per point); default the training
#'   profiles. Missing cells (`NA`, or any non-finite value) are integrated
#'   out: a profile's density is that of its observed cells, the normal
#'   density with the corresponding entries of the mean and block of the
#'   covariance, as in the fit. A profile without any observed value has no
#'   data to be classified by: its class and posteriors are `NA` (it adds
#'   nothing to `loglik`), and a message counts such profiles.
#' @param type `"conditional"` or `"marginal"`, see Details.
#' @param ... not used: any further argument is an error (so that a
#'   misspelt argument is not silently ignored).
#' @return A list with `classification` (integer, one per row of `newdata`;
#'   `NA` for a profile with no observed value), `z` (posterior
#'   probabilities, one column per cluster; a row of `NA` for such a profile)
#'   and `loglik` (the log-likelihood of `newdata` under the chosen density,
#'   over its observed values).
#' @examples
#' sim <- simulate_profiles(n = 60, g = 3, seed = 5)
#' fit <- corvane(sim$y[1:45, ], g = 3, times = sim$times, nstart = 3, seed = 1)
#' pr <- predict(fit, sim$y[46:60, ])
#' table(predicted = pr$classification, truth = sim$cluster[46:60])
#' @export
predict.corvane <- function(object, newdata = NULL,
                            type = c("conditional", "marginal"), ...) {
  no_dots(..., fun = "predict")
  type <- match.arg(type)
  y <- if (is.null(newdata)) object$y else
    check_y(newdata, na_action = "model", name = "newdata")$y
  if (ncol(y) != ncol(object$y))
    stop(sprintf("newdata has %d columns but the fit has %d design points",
                 ncol(y), ncol(object$y)), call. = FALSE)
  out <- mix_posterior(y, object, type)
  empty <- sum(is.na(out$classification))
  if (empty)
    message(sprintf("%d of %d profile%s %s no observed value: %s class and posteriors are NA",
                    empty, nrow(y), if (nrow(y) == 1L) "" else "s",
                    if (empty == 1L) "has" else "have",
                    if (empty == 1L) "its" else "their"))
  out
}

# Posteriors and log-likelihood of the rows of y under the fitted mixture:
# the conditional density at the closing E-step's parameters (the estep set,
# chat and pro), or the marginal density at the final estimates.
mix_posterior <- function(y, object, type) {
  # Densities are evaluated on the fit's rescaled data (R/units.R), so the
  # variances are never squared units of y; the log-likelihood is shifted
  # back to y's units.
  sc <- object$scale %||% 1
  y <- y / sc
  par <- scaled_parameters(object$parameters, sc)
  g <- object$g
  des <- object[c("x", "u", "v", "w")]
  # An object from before the closing parameters were kept has only the
  # final estimates.
  at <- if (type == "marginal") par else par$estep %||% par
  lw <- matrix(0, nrow(y), g)
  pats <- if (anyNA(y)) pattern_rows(!is.na(y))
  for (k in seq_len(g)) {
    s <- bcov(des, at, k)
    mu <- drop(des$x %*% at$beta[, k])
    if (type == "marginal") s <- s + at$theta[k] * tcrossprod(des$v)
    else mu <- mu + drop(des$v %*% par$chat[, k])
    lw[, k] <- log(par$pro[k]) + ldnorm_obs(y, mu, s, pats)
  }
  top <- apply(lw, 1L, max)
  lse <- top + log(rowSums(exp(lw - top)))
  z <- exp(lw - lse)
  # A row without an observed cell has density 1 under every component: its
  # posteriors would be the proportions, an answer without data.
  empty <- rowSums(!is.na(y)) == 0L
  z[empty, ] <- NA_real_
  colnames(z) <- seq_len(g)
  rownames(z) <- rownames(y)
  cl <- rep(NA_integer_, nrow(y))
  if (any(!empty)) cl[!empty] <- max.col(z[!empty, , drop = FALSE], ties.method = "first")
  names(cl) <- rownames(y)
  list(classification = cl, z = z,
       loglik = sum(lse[!empty]) - observed_values(y) * log(sc))
}

# ldnorm for rows with missing cells (NA): row i's density is that of its
# observed cells O, N(y_iO; mu_O, s_OO), the missing ones integrated out;
# pats groups the rows by pattern (pattern_rows), NULL for complete rows.
# A row without observed cells has density 1.
ldnorm_obs <- function(y, mu, s, pats) {
  if (is.null(pats)) return(ldnorm(y, mu, s))
  out <- numeric(nrow(y))
  for (idx in pats) {
    o <- !is.na(y[idx[1L], ])
    if (!any(o)) next
    out[idx] <- ldnorm(y[idx, o, drop = FALSE], mu[o], s[o, o, drop = FALSE])
  }
  out
}

# log N(y_i; mu, s) for every row of y, through s = R^T R.
ldnorm <- function(y, mu, s) {
  r <- chol(s)
  q <- backsolve(r, t(y) - mu, transpose = TRUE)
  -0.5 * (ncol(y) * log(2 * pi) + 2 * sum(log(diag(r))) + colSums(q^2))
}

# B_k = u D_k u^T + A_k, the covariance of a profile given c_k.
bcov <- function(des, fit, k) {
  des$u %*% fit$D[, , k] %*% t(des$u) + diag(drop(des$w %*% fit$sigma[, k]),
                                              nrow(des$w))
}
