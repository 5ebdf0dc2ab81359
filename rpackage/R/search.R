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
      r <- fit_engine(y, des, gg, c2, st, ctl$method)
      if (isTRUE(r$ok)) {
        r$iterations <- r0$iterations + r$iterations
        r$lk <- c(r0$lk, r$lk)
      }
      r$seed <- r0$seed
      r$start <- r0$start
      res[[i]] <- r
    }
  }
  res
}

# Fits one candidate over the range of g: the part of a corvane object that
# depends on the model. Starts come from fit_range with the given seed.
fit_model <- function(y, des, g, ncov, shared, nstart, itmax, tol, seed,
                      cores, verbose, run = list(method = "em")) {
  # The fit runs on y / s and its results come back in y's units (R/scale.R).
  s <- check_scale(data_scale(y, des$x))
  if (!is.null(run$start)) run$start <- scale_start(run$start, s)
  ctl <- c(list(ncov = ncov, cflag = as.integer(shared), itmax = itmax,
                tol = as.double(tol), acc_tol = as.double(tol)), run)
  sel <- fit_range(y / s, des, g, ctl, nstart = nstart, seed = seed,
                   cores = cores, verbose = verbose)
  sel <- unscale_selection(sel, s, length(y))
  list(x = des$x, u = des$u, v = des$v, w = des$w, xterms = des$xterms,
       ncov = ncov, ncov_name = ncov_label(ncov), shared = shared, scale = s,
       criteria = sel$table, models = sel$models, failures = sel$failures)
}

# Fits every candidate with the same starts. With a seed, fit_range sets it
# for each model; without one, the session's random state is put back before
# each model, so every model draws the same start seeds (those a call with
# that model alone would draw) and the stream is left as after one model.
fit_candidates <- function(cands, y, g, nstart, itmax, tol, seed, cores,
                           verbose, run = list(method = "em")) {
  state <- NULL
  if (is.null(seed) && length(cands) > 1L) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      set.seed(NULL)
    state <- get(".Random.seed", envir = globalenv())
  }
  fits <- lapply(cands, function(cm) {
    if (!is.null(state)) assign(".Random.seed", state, envir = globalenv())
    fit_model(y, cm$des, g, cm$ncov, cm$shared, nstart, itmax, tol, seed,
              cores, verbose, run)
  })
  names(fits) <- vapply(cands, `[[`, character(1), "name")
  for (i in seq_along(fits)) fits[[i]]$name <- cands[[i]]$name
  fits
}

# Fits every g from nstart starts each and tabulates the best fit per g.
# The seed of every (g, start) pair is drawn before any fit runs; each start
# then sets its own seed, so the results do not depend on how the starts are
# spread over processes. The session's random stream is restored afterwards
# (and left untouched when `seed` is given).
fit_range <- function(y, des, g, ctl, nstart, seed, cores, verbose) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.null(seed)) {
    old <- if (had_seed) get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(old), add = TRUE)
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
  }
  jobs <- list()
  for (gg in g) {
    ns <- if (gg == 1L) 1L else nstart
    seeds <- sample.int(.Machine$integer.max, ns)
    for (s in seq_len(ns))
      jobs[[length(jobs) + 1L]] <- list(g = gg, s = s, nstart = ns,
                                        seed = seeds[s])
  }
  if (is.null(seed)) {
    after <- get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(after), add = TRUE)
  }
  floor_var <- 1e-4 * mean(apply(y, 2L, stats::var) + 0, na.rm = TRUE)
  if (!is.finite(floor_var) || !(floor_var > 0)) floor_var <- 1e-8
  res <- if (is.null(ctl$short)) run_jobs(jobs, y, des, ctl, floor_var, cores, verbose)
         else run_short(jobs, y, des, ctl, floor_var, cores, verbose)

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
  list(table = tab, models = models, failures = notes)
}
