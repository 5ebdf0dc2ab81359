# The corvane object: the chosen fit of a g copied to its top level, the
# candidate model in use, and the warnings about the fit in use.

# One warning naming every g whose best start stopped at the iteration limit
# (a g other than the chosen one matters too: its criterion value, which the
# choice compared, is that of an unfinished fit).
warn_unconverged <- function(obj) {
  tab <- obj$criteria
  hit <- tab$g[!is.na(tab$converged) & !tab$converged]
  if (!length(hit)) return(invisible())
  warning(sprintf("the best start of g = %s stopped at the iteration limit (itmax = %d) without meeting the tolerance%s; %s",
                  paste(hit, collapse = ", "), obj$itmax,
                  if (length(tab$g) > 1L) sprintf(" (g = %d was chosen)", obj$g) else "",
                  resume_hint(obj, others = any(hit != obj$g))),
          call. = FALSE)
}

# The further iterations resume() gives by default to a fit that stopped at
# its limit: four times that limit.
resume_limit <- function(itmax) as.integer(min(4 * itmax, 1e7))

# How to continue a fit that stopped at its limit, for the warnings.
resume_hint <- function(obj, others = FALSE) {
  sprintf("resume(fit) continues %s for up to %d more iterations (resume(fit, itmax = k) for k)%s",
          if (others) "the fit in use" else "it", resume_limit(obj$itmax),
          if (others) ", resume(select_g(fit, g)) the fit of another g" else "")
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

# Why the g that stopped at the iteration limit did so, and what to do: the
# pace of EM at the end of each such fit, from the last plain iterations of
# its history (the ratio a of the last two increments, the remaining gain by
# the stopping rule's estimate), and the iterations that at that pace would
# bring the remaining gain down to tol, log(tol / gap) / log(a) (plain EM;
# the accelerated method needs fewer). The slow pace of EM has two usual
# causes, said when they hold: much of the data missing (profiles that do
# not share their times), and profile effects far larger than the noise
# (each iteration then moves the cluster means by a small part of the way).
warn_slow <- function(obj) {
  tab <- obj$criteria
  hit <- tab$g[!is.na(tab$converged) & !tab$converged]
  if (!length(hit)) return(invisible())
  pace <- vapply(hit, function(g) {
    lk <- obj$models[[as.character(g)]]$lk
    t <- length(lk)
    if (t < 3L) return(c(NA_real_, NA_real_))
    # The mean ratio of the last three increments, which are plain EM
    # under either method (the accelerated one ends on four plain steps).
    h <- min(3L, t - 1L)
    d <- diff(lk[(t - h):t])
    a <- if (d[1L] > 0 && d[h] > 0) (d[h] / d[1L])^(1 / (h - 1L)) else NA_real_
    gap <- if (is.finite(a) && a < 1) d[h] * a / (1 - a) else NA_real_
    more <- if (is.finite(a) && a > 0 && a < 1 && is.finite(gap) && gap > obj$tol)
      ceiling(log(obj$tol / gap) / log(a)) else NA_real_
    c(a, more)
  }, numeric(2))
  slow <- !is.na(pace[2L, ])
  why <- character(0)
  miss <- if (!is.null(obj$gaps)) obj$gaps[["cells"]] / length(obj$y) else 0
  if (miss >= 0.2)
    why <- c(why, sprintf("%.0f%% of the cells are missing (profiles that do not share their times: the design points are all %d times)",
                          100 * miss, ncol(obj$y)))
  f <- obj$models[[as.character(hit[slow | !any(slow)][1L])]]
  ratio <- max(vapply(seq_len(length(f$pro)), function(k) {
    ud <- diag(obj$u %*% matrix(f$D[, , k], ncol(obj$u)) %*% t(obj$u))
    mean(ud) / mean(obj$w %*% f$sigma[, k])
  }, numeric(1)))
  if (is.finite(ratio) && ratio >= 50)
    why <- c(why, sprintf("the profile effects vary %.0f times as much as the errors", ratio))
  # EM near a boundary or on a flat ridge slows further as it goes on: the
  # advice allows four times the iterations the present pace needs (a run
  # that converges sooner stops there).
  # Without an estimate of the pace (increments that do not shrink
  # steadily), four times the limit.
  more <- if (any(slow)) max(pace[2L, slow]) else NA_real_
  give <- signif_up(4 * (if (is.na(more)) obj$itmax else more))
  because <- if (length(why)) paste0(", as it does when ", paste(why, collapse = " and ")) else ""
  # Slow: each iteration gains less than 1 % of what is left.
  crawl <- any(slow) && any(1 - pace[1L, slow] < 0.01)
  head <- if (crawl)
    sprintf(paste0("EM converges slowly here: at g = %s each iteration gains only %s of what is ",
                   "left to gain%s. At that pace it needs at least %d more iterations to meet ",
                   "the tolerance, and more if it slows further"),
            paste(hit[slow], collapse = ", "),
            paste(sprintf("%.2g%%", 100 * (1 - pace[1L, slow])), collapse = ", "),
            because, as.integer(more))
  else if (any(slow))
    sprintf("EM at g = %s needs at least %d more iterations to meet the tolerance",
            paste(hit[slow], collapse = ", "), as.integer(more))
  else sprintf("EM had not settled at g = %s when it stopped%s", paste(hit, collapse = ", "),
               because)
  warning(sprintf("%s: continue the chosen fit with resume(fit, itmax = %d), or refit with control = corvane_control(itmax = %d)",
                  head, as.integer(give), as.integer(signif_up(obj$itmax + give))), call. = FALSE)
}

# x rounded up to two significant digits.
signif_up <- function(x) {
  e <- 10^max(0, floor(log10(x)) - 1)
  ceiling(x / e) * e
}

# The parameters each cluster has of its own: its mean coefficients (p),
# its error variances (unless they are pooled), its D_k under the
# per-cluster structures and its theta_k with the shared effect.
own_parameters <- function(obj) {
  q <- ncol(obj$u)
  c(mean = ncol(obj$x),
    error = if (identical(obj$variance, "equal")) 0L else ncol(obj$w),
    D = switch(as.character(obj$ncov), "3" = (q * (q + 1L)) %/% 2L, "4" = q, "5" = 1L, 0L),
    theta = as.integer(isTRUE(obj$shared)))
}

# One warning naming the clusters of the fit in use that hold fewer
# profiles than the parameters they have of their own: their estimates
# rest on those few profiles (a cluster of one is fitted to that profile).
warn_small_clusters <- function(obj) {
  need <- own_parameters(obj)
  sizes <- tabulate(obj$classification, obj$g)
  small <- which(sizes > 0L & sizes < sum(need))
  if (!length(small)) return(invisible())
  parts <- need[need > 0L]
  fewer <- obj$criteria$g[obj$criteria$g < obj$g & !is.na(obj$criteria$loglik)]
  hint <- if (length(fewer)) sprintf("a smaller g (select_g(fit, %d))", max(fewer))
          else "a smaller g"
  warning(sprintf("cluster(s) %s of the fit with g = %d hold %s profile(s), fewer than the %d parameters each cluster has of its own (%s): their estimates rest on those profiles alone; consider %s or a model with fewer parameters per cluster",
                  paste(small, collapse = ", "), obj$g, paste(sizes[small], collapse = ", "),
                  sum(need), paste(sprintf("%s %d", c(mean = "mean coefficients",
                                                      error = "error variances",
                                                      D = "D_k entries",
                                                      theta = "theta_k")[names(parts)],
                                           parts), collapse = ", "), hint),
          call. = FALSE)
}

# Warnings about the fit in use: the iteration limit (unless the caller has
# already reported it) and (nearly) empty components.
warn_fit <- function(obj, converged = TRUE) {
  if (converged && !obj$converged)
    warning(sprintf("the fit with g = %d stopped at the iteration limit (itmax = %d) without meeting the tolerance; %s",
                    obj$g, obj$itmax, resume_hint(obj)), call. = FALSE)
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

# Copies the best fit for g into the top level of the object. The
# posteriors and the classes are held once: the top level refers to those
# of the fit in `models`, which carry the profiles' names (corvane() names
# every fit's; a fit that resume() replaced is named here, in `models` and,
# when it is the same fit, among the candidate's models).
set_model <- function(obj, g) {
  key <- as.character(g)
  f <- obj$models[[key]]
  shared <- !is.null(obj$model) &&
    identical(obj$candidates[[obj$model]]$models[[key]], f)
  f <- named_posteriors(f, rownames(obj$y))
  obj$models[[key]] <- f
  if (shared) obj$candidates[[obj$model]]$models[[key]] <- f
  obj$g <- g
  obj$parameters <- list(pro = f$pro, beta = f$beta, sigma = f$sigma,
                         D = f$D, theta = f$theta, chat = f$chat,
                         estep = f$estep)
  obj$z <- f$z
  obj$classification <- f$classification
  obj$uncertainty <- posterior_uncertainty(f$z)
  for (nm in c("loglik", "df", "bic", "aic", "icl", "iterations",
               "converged", "lk", "seed"))
    obj[[paste0(if (nm == "seed") "start_" else "", nm)]] <- f[[nm]]
  obj$start_kind <- f$start_kind
  obj
}

# 1 - max_k z_ik per row of the posteriors z, NA for a row with NA: the
# values of 1 - z[cbind(seq_len(n), max.col(z, "first"))] in one compiled
# pass, without its index matrix and the n-vectors between.
posterior_uncertainty <- function(z) {
  if (!is.double(z)) storage.mode(z) <- "double"
  .Call(C_corvane_uncertainty_call, z)
}

# A fit's posteriors z with the profiles' names on the rows and 1..g on
# the columns, and its classes with the profiles' names; left as they are
# when they already carry them, so that the fit is not copied again.
named_posteriors <- function(f, rows) {
  dn <- list(rows, as.character(seq_len(ncol(f$z))))
  if (!identical(dimnames(f$z), dn)) dimnames(f$z) <- dn
  if (!identical(names(f$classification), rows)) names(f$classification) <- rows
  f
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

# One warning naming the degenerate fits (see collapsed_ratio), which the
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

# How the fit in use came to be: the criterion's own choice among every
# (model, g) that is not degenerate, against the model and g in use, which
# select_g() or select_model() may have put in its place. `best` is NULL when
# the criterion has nothing left to choose from (every fit degenerate).
fit_choice <- function(x) {
  multi <- length(x$candidates) > 1L
  best <- if (multi) choose_model(x$model_table, x$criterion) else {
    bg <- choose_g(x$criteria, x$criterion)
    if (!is.na(bg)) list(model = x$model, g = bg)
  }
  chosen <- !is.null(best) && best$g == x$g &&
    (!multi || identical(best$model, x$model))
  list(multi = multi, best = best, chosen = chosen,
       tried = sort(unique((if (multi) x$model_table else x$criteria)$g)),
       nmodels = length(x$candidates))
}

# The choice in words, e.g. "g = 3 chosen by BIC among g = 1:5" or
# "g = 5 selected; BIC prefers g = 9 among g = 2:9"; with `among = FALSE`
# without the range tried (for plot titles).
choice_words <- function(x, among = TRUE) {
  ch <- fit_choice(x)
  what <- function(model, g)
    if (ch$multi) sprintf("model '%s', g = %d", model, g) else sprintf("g = %d", g)
  range <- if (!among) "" else if (ch$multi)
    sprintf(" among %d models and g = %s", ch$nmodels, format_range(ch$tried))
  else sprintf(" among g = %s", format_range(ch$tried))
  if (ch$chosen)
    sprintf("%s chosen by %s%s", what(x$model, x$g), x$criterion, range)
  else if (is.null(ch$best))
    sprintf("%s selected; every fit is degenerate, so %s chooses none%s",
            what(x$model, x$g), x$criterion, range)
  else
    sprintf("%s selected; %s prefers %s%s", what(x$model, x$g), x$criterion,
            what(ch$best$model, ch$best$g), range)
}

# The sign of the criteria, said where their values are shown.
criteria_sign <- "smaller is better: -2 loglik + penalty, the negative of mclust's BIC and ICL"

# g for a message: "2:4" for a run of whole numbers, else "2, 5, 7".
format_range <- function(g) {
  if (length(g) > 2L && all(diff(g) == 1L)) paste0(min(g), ":", max(g))
  else paste(g, collapse = ", ")
}
