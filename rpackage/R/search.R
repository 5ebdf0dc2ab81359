# The search over (g, start): the seeds of every start, the short-run
# schedule, and the fit of each candidate model over the range of g.

# Short-run selection over the jobs of fit_range: every start runs
# short[1] plain EM iterations (the compiled routine, itmax = short[1]); per
# g the short[2] starts with the largest log-likelihood are continued from
# their parameters by the engine, under ctl$method, with the remaining
# iteration budget. The others keep their short-run results (they cannot be
# chosen: a continued start's log-likelihood is at least its short-run one).
run_short <- function(jobs, y, des, ctl, floor_var, cores, verbose) {
  short <- as.integer(ctl$short)
  c1 <- ctl
  c1$itmax <- min(short[1], ctl$itmax)
  c1$method <- "em"
  c1$short <- NULL
  res <- run_jobs(jobs, y, des, c1, floor_var, cores, verbose)
  secs <- attr(res, "seconds")
  jg <- vapply(jobs, `[[`, integer(1), "g")
  for (gg in unique(jg)) {
    idx <- which(jg == gg)
    ok <- idx[vapply(res[idx], function(r) isTRUE(r$ok), logical(1))]
    if (!length(ok)) next
    ll <- vapply(res[ok], `[[`, numeric(1), "loglik")
    top <- ok[order(-ll)][seq_len(min(short[2], length(ok)))]
    for (i in top) {
      r0 <- res[[i]]
      c2 <- ctl
      c2$itmax <- max(1L, ctl$itmax - r0$iterations)
      st <- list(pro = r0$pro, beta = r0$beta, sigma = r0$sigma, D = r0$D,
                 theta = r0$theta)
      t1 <- Sys.time()
      r <- fit_engine(y, des, gg, c2, st, ctl$method)
      secs[i] <- secs[i] + as.numeric(difftime(Sys.time(), t1, units = "secs"))
      if (isTRUE(r$ok)) {
        r$iterations <- r0$iterations + r$iterations
        r$lk <- c(r0$lk, r$lk)
      }
      r$seed <- r0$seed
      r$start <- r0$start
      res[[i]] <- r
    }
  }
  attr(res, "seconds") <- secs
  res
}

# Fits one candidate over the range of g: the part of a corvane object that
# depends on the model. Starts come from fit_range with the given seed. With
# verbose, one line per g says how its starts went (`label` names the model
# when there are several).
fit_model <- function(y, des, g, ncov, shared, nstart, itmax, tol, seed,
                      cores, verbose, run = list(method = "em"), label = NULL) {
  # The fit runs on y / s and its results come back in y's units (R/scale.R).
  s <- check_scale(data_scale(y, des$x))
  if (!is.null(run$start)) run$start <- scale_start(run$start, s)
  ctl <- c(list(ncov = ncov, cflag = as.integer(shared), itmax = itmax,
                tol = as.double(tol), acc_tol = as.double(tol)), run)
  sel <- fit_range(y / s, des, g, ctl, nstart = nstart, seed = seed,
                   cores = cores, verbose = verbose)
  sel <- unscale_selection(sel, s, length(y))
  if (isTRUE(verbose)) report_range(sel, label)
  list(x = des$x, u = des$u, v = des$v, w = des$w, xterms = des$xterms,
       ncov = ncov, ncov_name = ncov_label(ncov), shared = shared, scale = s,
       criteria = sel$table, models = sel$models, failures = sel$failures)
}

# One line per g of a fit_range() result: its starts, failures, the best
# log-likelihood (in y's units) and the time its starts took together.
report_range <- function(sel, label = NULL) {
  tab <- sel$table
  for (a in seq_len(nrow(tab))) {
    failed <- if (tab$failed[a] > 0L) sprintf(" (%d failed)", tab$failed[a]) else ""
    best <- if (is.na(tab$loglik[a])) "no fit"
            else sprintf("best loglik %.1f", tab$loglik[a])
    cat(sprintf("%sg = %d: %d start%s%s, %s, %.1f s\n",
                if (is.null(label)) "" else sprintf("model '%s', ", label),
                tab$g[a], tab$starts[a], if (tab$starts[a] == 1L) "" else "s",
                failed, best, sel$seconds[a]))
  }
}

# Fits every candidate with the same starts. With a seed, fit_range sets it
# for each model; without one, the session's random state is put back before
# each model, so every model draws the same start seeds (those a call with
# that model alone would draw) and the stream is left as after one model.
fit_candidates <- function(cands, y, g, nstart, itmax, tol, seed, cores,
                           verbose, run = list(method = "em")) {
  state <- if (is.null(seed) && length(cands) > 1L) current_seed()
  label <- length(cands) > 1L
  fits <- lapply(cands, function(cm) {
    if (!is.null(state)) restore_seed(state)
    fit_model(y, cm$des, g, cm$ncov, cm$shared, nstart, itmax, tol, seed,
              cores, verbose, run, label = if (label) cm$name)
  })
  names(fits) <- vapply(cands, `[[`, character(1), "name")
  for (i in seq_along(fits)) fits[[i]]$name <- cands[[i]]$name
  fits
}

# The (g, start) jobs over the range of g, each with its own seed drawn from
# the random state in force: one start for g = 1, nstart for the others.
start_jobs <- function(g, nstart) {
  jobs <- list()
  for (gg in g) {
    ns <- if (gg == 1L) 1L else nstart
    seeds <- sample.int(.Machine$integer.max, ns)
    for (s in seq_len(ns))
      jobs[[length(jobs) + 1L]] <- list(g = gg, s = s, nstart = ns,
                                        seed = seeds[s])
  }
  jobs
}

# Fits every g from nstart starts each and tabulates the best fit per g.
# The seed of every (g, start) pair is drawn before any fit runs; each start
# then sets its own, so the results do not depend on how the starts are
# spread over processes. The session's random stream is left as after the
# draw of the seeds (untouched when `seed` is given).
fit_range <- function(y, des, g, ctl, nstart, seed, cores, verbose) {
  jobs <- with_seed(seed, start_jobs(g, nstart), fixed = TRUE)
  floor_var <- 1e-4 * mean(apply(y, 2L, stats::var) + 0, na.rm = TRUE)
  if (!is.finite(floor_var) || !(floor_var > 0)) floor_var <- 1e-8
  res <- keep_seed(
    if (is.null(ctl$short)) run_jobs(jobs, y, des, ctl, floor_var, cores, verbose)
    else run_short(jobs, y, des, ctl, floor_var, cores, verbose))
  secs <- attr(res, "seconds")

  jg <- vapply(jobs, `[[`, integer(1), "g")
  tab <- data.frame(g = g, loglik = NA_real_, df = NA_integer_, BIC = NA_real_,
                    AIC = NA_real_, ICL = NA_real_, iterations = NA_integer_,
                    converged = NA, starts = NA_integer_, failed = NA_integer_)
  models <- vector("list", length(g))
  names(models) <- as.character(g)
  notes <- character(0)
  for (a in seq_along(g)) {
    rs <- res[jg == g[a]]
    ok <- vapply(rs, `[[`, logical(1), "ok")
    tab$starts[a] <- length(rs)
    tab$failed[a] <- sum(!ok)
    if (any(!ok)) {
      why <- table(vapply(rs[!ok], `[[`, character(1), "reason"))
      notes <- c(notes, sprintf("g = %d: %d of %d starts failed (%s)", g[a],
                                sum(!ok), length(rs),
                                paste(sprintf("%d: %s", as.integer(why), names(why)),
                                      collapse = "; ")))
    }
    if (!any(ok)) next
    ll <- vapply(rs[ok], `[[`, numeric(1), "loglik")
    best <- rs[ok][[which.max(ll)]]
    best$icl <- icl(best$bic, best$z, best$classification)
    models[[a]] <- best
    tab[a, c("loglik", "BIC", "AIC", "ICL")] <-
      c(best$loglik, best$bic, best$aic, best$icl)
    tab$df[a] <- best$df
    tab$iterations[a] <- best$iterations
    tab$converged[a] <- best$converged
  }
  list(table = tab, models = models, failures = notes,
       seconds = vapply(g, function(gg) sum(secs[jg == gg]), numeric(1)))
}
