#' Methods for corvane fits
#'
#' Print, summarise and extract from a [corvane()] fit, in the manner of
#' `lm`, `lme4` and `mclust` objects.
#'
#' `coef` returns the fixed-effect coefficients, one column per cluster.
#' `logLik` returns the log-likelihood of the marginal mixture (the last EM
#' iteration) with `df` the number of parameters counted by the criteria, so
#' [stats::BIC()] and [stats::AIC()] reproduce `object$bic` and `object$aic`.
#' `fitted` returns the cluster mean curves \eqn{x\beta_k + v\hat c_k}{x beta_k
#' + v chat_k} at `times` (`type = "clusters"`, `m` by `g`), or for each
#' profile the mean curve of its cluster (`type = "profiles"`, `n` by `m`),
#' with \eqn{\beta_k}{beta_k} the coefficients on which the predicted shared
#' effect \eqn{\hat c_k}{chat_k} is conditioned (`parameters$estep`, see
#' [ranef.corvane()]); for `type = "profiles"` the missing cells of a fit
#' with missing values are `NA` (the cluster curves at every point are
#' `type = "clusters"`).
#' `as.data.frame` gives one row per profile with its row in the data, its
#' cluster, its uncertainty `1 - max_k z` and its posterior probabilities.
#'
#' @param x,object a `"corvane"` fit (for `print.summary.corvane`, its
#'   summary).
#' @param type what `fitted` returns, see Details.
#' @param row.names,optional unused, for compatibility with the generic.
#' @param digits significant digits printed.
#' @param ... unused.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `"summary.corvane"`; `coef` a `p` by `g` matrix; `logLik` a `"logLik"`
#'   object; `nobs` the number of profiles; `fitted` a matrix; `as.data.frame`
#'   a data frame.
#' @examples
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 3, seed = 1)
#' summary(fit)
#' coef(fit)
#' c(logLik = logLik(fit), BIC = BIC(fit), AIC = AIC(fit))
#' head(as.data.frame(fit))
#' dim(fitted(fit))
#' @name corvane-methods
NULL

#' @rdname corvane-methods
#' @export
print.corvane <- function(x, ...) {
  cat_wrap(sprintf("corvane: mixture of %d linear mixed model%s for %d profiles at %d design points",
                   x$g, if (x$g == 1L) "" else "s", nrow(x$y), ncol(x$y)),
           choice_words(x),
           sprintf("log-likelihood %.6g, df %d, BIC %.6g, AIC %.6g, ICL %.6g",
                   x$loglik, x$df, x$bic, x$aic, x$icl),
           criteria_sign,
           sprintf("%s across the clusters", variance_words(x$variance %||% "varying")),
           paste("cluster sizes:", paste(tabulate(x$classification, x$g), collapse = " ")))
  if (!is.null(x$gaps))
    cat_wrap(sprintf("missing values: %d cells in %d profiles, fitted on the observed cells%s",
                     x$gaps[["cells"]], x$gaps[["profiles"]],
                     if (x$gaps[["dropped"]]) sprintf("; %d profiles without an observed value dropped",
                                                      x$gaps[["dropped"]]) else ""))
  if (!x$converged) cat_wrap(sprintf("not converged within %d iterations", x$itmax))
  print_degenerate(x)
  invisible(x)
}

# One line naming the degenerate fits (column `degenerate` of the tables),
# which the choice passed over, and one when the fit in use is one of them.
degenerate_lines <- function(x) {
  tab <- if (length(x$candidates) > 1L) x$model_table else x$criteria
  bad <- which(tab$degenerate %in% TRUE)
  c(if (length(bad))
      sprintf("degenerate fits (a covariance collapsed), not chosen: %s",
              paste(if (is.null(tab$model)) sprintf("g = %d", tab$g[bad])
                    else sprintf("'%s' g = %d", tab$model[bad], tab$g[bad]),
                    collapse = ", ")),
    if (isTRUE(x$criteria$degenerate[match(x$g, x$criteria$g)]))
      "the fit in use is degenerate: its log-likelihood and criteria are not comparable")
}

print_degenerate <- function(x) cat_wrap(degenerate_lines(x))

#' @rdname corvane-methods
#' @export
summary.corvane <- function(object, ...) {
  g <- object$g
  par <- object$parameters
  sizes <- tabulate(object$classification, g)
  clusters <- data.frame(size = sizes, proportion = par$pro,
                         posterior_size = colSums(object$z),
                         mean_uncertainty = vapply(seq_len(g), function(k)
                           if (sizes[k] > 0L) mean(object$uncertainty[object$classification == k])
                           else NA_real_, numeric(1)),
                         row.names = paste("cluster", seq_len(g)))
  # theta only for a model with the shared effect.
  if (isTRUE(object$shared)) clusters$theta <- par$theta
  sig <- t(par$sigma)
  colnames(sig) <- if (ncol(sig) == 1L) "sigma" else paste0("sigma[", colnames(object$w) %||% seq_len(ncol(sig)), "]")
  clusters <- cbind(clusters, sig)
  beta <- par$beta
  colnames(beta) <- paste("cluster", seq_len(g))
  if (is.null(rownames(beta))) rownames(beta) <- colnames(object$x) %||% paste0("x", seq_len(nrow(beta)))
  D <- par$D
  bn <- colnames(object$u) %||% paste0("u", seq_len(ncol(object$u)))
  dimnames(D) <- list(bn, bn, paste("cluster", seq_len(g)))
  out <- structure(list(call = object$call, g = g, n = nrow(object$y), m = ncol(object$y),
                 dims = c(p = ncol(object$x), qb = ncol(object$u),
                          qc = ncol(object$v), ne = ncol(object$w)),
                 ncov = object$ncov_name, shared = object$shared,
                 variance = object$variance %||% "varying",
                 clusters = clusters, beta = beta, D = D,
                 loglik = object$loglik, df = object$df,
                 crit = c(BIC = object$bic, AIC = object$aic, ICL = object$icl),
                 criterion = object$criterion, criteria = object$criteria,
                 choice = choice_words(object),
                 degenerate = degenerate_lines(object),
                 iterations = object$iterations, converged = object$converged,
                 itmax = object$itmax, tol = object$tol,
                 failed = sum(object$criteria$failed),
                 starts = sum(object$criteria$starts),
                 dropped = length(object$dropped),
                 model = object$model,
                 by_model = if (length(object$candidates) > 1L)
                   model_criteria(object, object$criterion),
                 best_by_model = if (length(object$candidates) > 1L)
                   best_by_model(object$model_table, object$criterion),
                 boundary = boundary_check(object)),
            class = "summary.corvane")
  # With missing cells, what was missing (see corvane()).
  out$gaps <- object$gaps
  out
}

# A criteria table as printed: values to `digits` significant digits and the
# run columns under short names, so that at 80 columns it is one block.
criteria_display <- function(tab, digits) {
  for (cn in intersect(c("loglik", "BIC", "AIC", "ICL"), names(tab)))
    tab[[cn]] <- signif(tab[[cn]], digits)
  short <- c(iterations = "iters", converged = "conv", degenerate = "degen")
  hit <- names(tab) %in% names(short)
  names(tab)[hit] <- short[names(tab)[hit]]
  tab
}

#' @rdname corvane-methods
#' @export
print.summary.corvane <- function(x, digits = 4, ...) {
  cat("Mixture of linear mixed models fitted by EM (corvane)\n\n")
  count <- function(k, what) sprintf("%d %s%s", k, what, if (k == 1L) "" else "s")
  cat_wrap(sprintf("%d profiles x %d design points%s", x$n, x$m,
                   if (is.null(x$gaps) && x$dropped)
                     sprintf(" (%d incomplete profiles dropped)", x$dropped) else ""))
  if (!is.null(x$gaps))
    cat_wrap(sprintf("missing values: %d of %d cells, in %d profiles, fitted on the observed ones",
                     x$gaps[["cells"]], x$n * x$m, x$gaps[["profiles"]]),
             if (x$gaps[["dropped"]])
               sprintf("%s without an observed value dropped", count(x$gaps[["dropped"]], "profile")))
  cat_wrap(sprintf("p = %s; qb = %s, covariance \"%s\"",
                   count(x$dims[["p"]], "fixed effect"),
                   count(x$dims[["qb"]], "profile effect"), x$ncov),
           sprintf("%sne = %s (%s)",
                   if (x$shared) sprintf("qc = %s; ", count(x$dims[["qc"]], "shared effect")) else "",
                   count(x$dims[["ne"]], "error group"), variance_words(x$variance)))
  cat("\n")
  cat_wrap(x$choice %||% sprintf("g = %d chosen by %s", x$g, x$criterion),
           sprintf("log-likelihood %.*g, df %d", digits + 3L, x$loglik, x$df))
  print(signif(x$crit, digits + 3L))
  cat_wrap(criteria_sign,
           sprintf("EM: %d iterations, %s (tol %g); %d of %d starts failed",
                   x$iterations, if (x$converged) "converged" else "NOT converged",
                   x$tol, x$failed, x$starts))
  if (!is.null(x$by_model)) {
    cat("\n")
    cat_wrap(sprintf("%s by g and model (smaller is better):", x$criterion))
    print(signif(x$by_model, digits + 3L))
    cat("\nBest g of each model:\n")
    print(criteria_display(x$best_by_model, digits + 3L), row.names = FALSE)
    cat("\n")
    cat_wrap(sprintf("Criteria by g of model '%s' (smaller is better):", x$model))
  } else {
    cat("\nCriteria by g (smaller is better):\n")
  }
  print(criteria_display(x$criteria, digits + 3L), row.names = FALSE)
  cat_wrap(x$degenerate)
  cat("\nClusters:\n")
  cl <- signif(x$clusters, digits)
  short <- c(proportion = "pro", posterior_size = "post_size",
             mean_uncertainty = "uncertainty")
  hit <- names(cl) %in% names(short)
  names(cl)[hit] <- short[names(cl)[hit]]
  print(cl)
  cat("\nFixed-effect coefficients:\n")
  print(signif(x$beta, digits))
  qb <- x$dims[["qb"]]
  if (x$ncov != "none") {
    cat("\nCovariance of the profile effect b:\n")
    common <- x$ncov %in% c("common", "common-diagonal")
    for (k in if (common) 1L else seq_len(x$g)) {
      cat(if (common) "  all clusters:" else sprintf("  cluster %d:", k),
          if (qb == 1L) sprintf("%.*g\n", digits, x$D[1, 1, k]) else "\n")
      if (qb > 1L) print(signif(x$D[, , k], digits))
    }
  }
  print_boundary(x$boundary, digits)
  invisible(x)
}

#' @rdname corvane-methods
#' @export
coef.corvane <- function(object, ...) {
  b <- object$parameters$beta
  colnames(b) <- paste("cluster", seq_len(object$g))
  b
}

#' @rdname corvane-methods
#' @export
logLik.corvane <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = nrow(object$y),
            class = "logLik")
}

#' @rdname corvane-methods
#' @export
nobs.corvane <- function(object, ...) nrow(object$y)

#' @rdname corvane-methods
#' @export
fitted.corvane <- function(object, type = c("clusters", "profiles"), ...) {
  type <- match.arg(type)
  mc <- cluster_means(object)
  dimnames(mc) <- list(format(object$times), paste("cluster", seq_len(object$g)))
  if (type == "clusters") return(mc)
  f <- t(mc[, object$classification, drop = FALSE])
  dimnames(f) <- dimnames(object$y)
  f[is.na(object$y)] <- NA
  f
}

#' @rdname corvane-methods
#' @export
as.data.frame.corvane <- function(x, row.names = NULL, optional = FALSE, ...) {
  n <- nrow(x$y)
  rows <- seq_len(n + length(x$dropped))
  if (length(x$dropped)) rows <- rows[-x$dropped]
  z <- x$z
  colnames(z) <- paste0("z", seq_len(x$g))
  out <- data.frame(row = rows,
                    profile = rownames(x$y) %||% as.character(rows),
                    cluster = factor(x$classification, levels = seq_len(x$g)),
                    uncertainty = x$uncertainty, z, row.names = NULL,
                    stringsAsFactors = FALSE)
  out
}
