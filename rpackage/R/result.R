# The corvane object: the chosen fit of a g copied to its top level, the
# candidate model in use, and the warnings about the fit in use.

# One warning naming every g whose best start stopped at the iteration limit
# (a g other than the chosen one matters too: its criterion value, which the
# choice compared, is that of an unfinished fit).
warn_unconverged <- function(obj) {
  tab <- obj$criteria
  hit <- tab$g[!is.na(tab$converged) & !tab$converged]
  if (!length(hit)) return(invisible())
  warning(sprintf("the best start of g = %s stopped at the iteration limit (itmax = %d) without meeting the tolerance%s",
                  paste(hit, collapse = ", "), obj$itmax,
                  if (length(tab$g) > 1L) sprintf(" (g = %d was chosen)", obj$g) else ""),
          call. = FALSE)
}

# One warning naming every g other than the chosen one whose best fit puts
# the profiles into fewer classes than it has components (the chosen fit
# has its own warning, warn_fit): EM emptied a component or made two the
# same, as it does on data that hold fewer clusters, and the criterion of
# that g is that of a fit with fewer.
warn_empty_classes <- function(obj) {
  used <- vapply(obj$models, function(f)
    if (is.null(f$classification)) NA_integer_
    else length(unique(f$classification)), integer(1))
  gs <- as.integer(names(obj$models))
  hit <- which(!is.na(used) & used < gs & gs != obj$g)
  if (!length(hit)) return(invisible())
  warning(sprintf("the best fit of %s puts the profiles into fewer classes than it has components (%s): the data show no more clusters than that, and those criteria are of fits with empty or equal components",
                  paste(sprintf("g = %d", gs[hit]), collapse = ", "),
                  paste(sprintf("%d class%s", used[hit], ifelse(used[hit] == 1L, "", "es")),
                        collapse = ", ")), call. = FALSE)
}

# Warnings about the fit in use: the iteration limit (unless the caller has
# already reported it) and (nearly) empty components.
warn_fit <- function(obj, converged = TRUE) {
  if (converged && !obj$converged)
    warning(sprintf("the fit with g = %d stopped at the iteration limit (itmax = %d) without meeting the tolerance",
                    obj$g, obj$itmax), call. = FALSE)
  nk <- colSums(obj$z)
  sizes <- tabulate(obj$classification, obj$g)
  small <- which(nk < 0.5 | sizes == 0L)
  if (length(small))
    warning(sprintf("component(s) %s of the fit with g = %d are (nearly) empty (posterior sizes %s)",
                    paste(small, collapse = ", "), obj$g,
                    paste(format(nk[small], digits = 2), collapse = ", ")),
            call. = FALSE)
}

# Puts the fits of candidate `fit` in the model part of corvane object obj.
use_candidate <- function(obj, fit) {
  for (a in c("x", "u", "v", "w", "xterms", "ncov", "ncov_name", "shared",
              "variance", "scale", "criteria", "models", "failures"))
    obj[a] <- list(fit[[a]])
  obj$model <- fit$name
  obj
}

# Copies the best fit for g into the top level of the object.
set_model <- function(obj, g) {
  f <- obj$models[[as.character(g)]]
  obj$g <- g
  obj$parameters <- list(pro = f$pro, beta = f$beta, sigma = f$sigma,
                         D = f$D, theta = f$theta, chat = f$chat,
                         estep = f$estep)
  obj$z <- f$z
  colnames(obj$z) <- seq_len(g)
  rownames(obj$z) <- rownames(obj$y)
  obj$classification <- f$classification
  names(obj$classification) <- rownames(obj$y)
  obj$uncertainty <- 1 - f$z[cbind(seq_len(nrow(f$z)), max.col(f$z, "first"))]
  for (nm in c("loglik", "df", "bic", "aic", "icl", "iterations",
               "converged", "lk", "seed"))
    obj[[paste0(if (nm == "seed") "start_" else "", nm)]] <- f[[nm]]
  obj$start_kind <- f$start_kind
  obj
}

# The parameters the conditional quantities are taken at: those of the
# closing E-step (its input parameters, on which chat is conditioned), so
# that b, chat and the posteriors z all belong to one parameter set.
estep_parameters <- function(object) {
  par <- object$parameters
  par$estep %||% par
}

# Mean of the profiles given c_k, x beta_k + v chat_k, for each cluster: m by g.
cluster_means <- function(object) {
  at <- estep_parameters(object)
  object$x %*% at$beta + object$v %*% object$parameters$chat
}

# One warning naming the degenerate fits (see degenerate_tol), which the
# choice passed over, and the g whose best start was degenerate and gave
# way to its best start that is not; an error when no fit is left to
# choose from. tab is the model table of the candidate fits `fits`.
warn_degenerate <- function(tab, fits) {
  named <- length(fits) > 1L
  lines <- character(0)
  for (f in fits) {
    crit <- f$criteria
    where <- if (named) sprintf(" (model '%s')", f$name) else ""
    ratio <- function(gs, what)
      min(vapply(f$models[as.character(gs)], function(m) m[[what]], numeric(1)))
    bad <- crit$g[crit$degenerate %in% TRUE]
    if (length(bad))
      lines <- c(lines, sprintf("g = %s%s: a component's covariance collapsed to %.1e of the data's variance (its smallest eigenvalue; an error variance went to 0); the fit is degenerate and was not chosen",
                                paste(bad, collapse = ", "), where, ratio(bad, "variance_ratio")))
    swap <- crit$g[vapply(f$models, function(m) !is.null(m$replaced), logical(1))]
    if (length(swap))
      lines <- c(lines, sprintf("g = %s%s: the best start's fit was degenerate (its covariance collapsed to %.1e of the data's variance); the best start that is not is used",
                                paste(swap, collapse = ", "), where, ratio(swap, "replaced")))
  }
  if (!length(lines)) return(invisible())
  if (all(is.na(tab$BIC) | tab$degenerate %in% TRUE))
    stop(paste(c("every fit is degenerate, so none can be chosen:", lines),
               collapse = "\n  "), call. = FALSE)
  warning(paste(lines, collapse = "\n  "), call. = FALSE)
}
