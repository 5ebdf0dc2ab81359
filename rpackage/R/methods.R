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
  cat(sprintf("corvane: mixture of %d linear mixed model%s for %d profiles at %d design points\n",
              x$g, if (x$g == 1L) "" else "s", nrow(x$y), ncol(x$y)))
  tried <- x$criteria$g
  if (length(x$candidates) > 1L) {
    best <- choose_model(x$model_table, x$criterion)
    if (identical(best$model, x$model) && identical(best$g, x$g))
      cat(sprintf("model '%s' with g = %d chosen by %s (smaller is better) among %d models and g = %s\n",
                  x$model, x$g, x$criterion, length(x$candidates), format_range(tried)))
    else
      cat(sprintf("model '%s' with g = %d selected; %s (smaller is better) prefers model '%s' with g = %d among %d models and g = %s\n",
                  x$model, x$g, x$criterion, best$model, best$g,
                  length(x$candidates), format_range(tried)))
  } else
    cat(sprintf("g = %d chosen by %s (smaller is better) among g = %s\n", x$g,
                x$criterion, format_range(tried)))
  cat(sprintf("log-likelihood %.6g, df %d, BIC %.6g, AIC %.6g, ICL %.6g\n",
              x$loglik, x$df, x$bic, x$aic, x$icl))
  cat(sprintf("%s across the clusters\n", variance_words(x$variance %||% "varying")))
  cat("cluster sizes:", tabulate(x$classification, x$g), "\n")
  if (!is.null(x$gaps))
    cat(sprintf("missing values: %d cells in %d profiles, fitted on the observed cells%s\n",
                x$gaps[["cells"]], x$gaps[["profiles"]],
                if (x$gaps[["dropped"]]) sprintf("; %d profiles without an observed value dropped",
                                                 x$gaps[["dropped"]]) else ""))
  if (!x$converged) cat("not converged within", x$itmax, "iterations\n")
  print_degenerate(x)
  invisible(x)
}

# One line naming the degenerate fits (column `degenerate` of the tables),
# which the choice passed over, and one when the fit in use is one of them.
print_degenerate <- function(x) {
  tab <- if (length(x$candidates) > 1L) x$model_table else x$criteria
  bad <- which(tab$degenerate %in% TRUE)
  if (length(bad))
    cat(sprintf("degenerate fits (a covariance collapsed), not chosen: %s\n",
                paste(if (is.null(tab$model)) sprintf("g = %d", tab$g[bad])
                      else sprintf("'%s' g = %d", tab$model[bad], tab$g[bad]),
                      collapse = ", ")))
  if (isTRUE(x$criteria$degenerate[match(x$g, x$criteria$g)]))
    cat("the fit in use is degenerate: its log-likelihood and criteria are not comparable\n")
}

format_range <- function(g) {
  if (length(g) > 2L && all(diff(g) == 1L)) paste0(min(g), ":", max(g))
  else paste(g, collapse = ", ")
}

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
                         theta = par$theta, row.names = paste("cluster", seq_len(g)))
  sig <- t(par$sigma)
  colnames(sig) <- if (ncol(sig) == 1L) "sigma" else paste0("sigma[", colnames(object$w) %||% seq_len(ncol(sig)), "]")
  clusters <- cbind(clusters, sig)
  beta <- par$beta
  colnames(beta) <- paste("cluster", seq_len(g))
  out <- structure(list(call = object$call, g = g, n = nrow(object$y), m = ncol(object$y),
                 dims = c(p = ncol(object$x), qb = ncol(object$u),
                          qc = ncol(object$v), ne = ncol(object$w)),
                 ncov = object$ncov_name, shared = object$shared,
                 variance = object$variance %||% "varying",
                 clusters = clusters, beta = beta, D = par$D,
                 loglik = object$loglik, df = object$df,
                 crit = c(BIC = object$bic, AIC = object$aic, ICL = object$icl),
                 criterion = object$criterion, criteria = object$criteria,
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

#' @rdname corvane-methods
#' @export
print.summary.corvane <- function(x, digits = 4, ...) {
  cat("Mixture of linear mixed models fitted by EM (corvane)\n\n")
  if (is.null(x$gaps))
    cat(sprintf("%d profiles x %d design points%s\n", x$n, x$m,
                if (x$dropped) sprintf(" (%d incomplete profiles dropped)", x$dropped) else ""))
  else
    cat(sprintf("%d profiles x %d design points; %d profiles with missing values (%d of %d cells missing, fitted on the observed ones)%s\n",
                x$n, x$m, x$gaps[["profiles"]], x$gaps[["cells"]], x$n * x$m,
                if (x$gaps[["dropped"]]) sprintf("; %d profiles without an observed value dropped",
                                                 x$gaps[["dropped"]]) else ""))
  cat(sprintf("designs: p = %d fixed effect(s), qb = %d profile effect(s) (covariance \"%s\"),\n         qc = %d shared effect(s) (%s), ne = %d error group(s) (%s)\n",
              x$dims[["p"]], x$dims[["qb"]], x$ncov, x$dims[["qc"]],
              if (x$shared) "included" else "excluded", x$dims[["ne"]],
              variance_words(x$variance)))
  cat(sprintf("\ng = %d chosen by %s; log-likelihood %.*g, df %d\n", x$g,
              x$criterion, digits + 3L, x$loglik, x$df))
  print(signif(x$crit, digits + 3L))
  cat(sprintf("EM: %d iterations, %s (tol %g); %d of %d starts failed\n",
              x$iterations, if (x$converged) "converged" else "NOT converged",
              x$tol, x$failed, x$starts))
  if (!is.null(x$by_model)) {
    cat(sprintf("\n%s by g and model (smaller is better; chosen: model '%s', g = %d):\n",
                x$criterion, x$model, x$g))
    print(signif(x$by_model, digits + 3L))
    cat("\nBest g of each model:\n")
    bm <- x$best_by_model
    for (cn in c("loglik", "BIC", "AIC", "ICL")) bm[[cn]] <- signif(bm[[cn]], digits + 3L)
    print(bm, row.names = FALSE)
    cat(sprintf("\nCriteria by g of model '%s' (smaller is better):\n", x$model))
  } else {
    cat("\nCriteria by g (smaller is better):\n")
  }
  tab <- x$criteria
  tab$loglik <- signif(tab$loglik, digits + 3L)
  for (cn in c("BIC", "AIC", "ICL")) tab[[cn]] <- signif(tab[[cn]], digits + 3L)
  print(tab, row.names = FALSE)
  cat("\nClusters:\n")
  print(signif(x$clusters, digits))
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
