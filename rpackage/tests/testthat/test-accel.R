set.seed(808)

# The fits here have a random level alone (u = ~ 1): the simulated profiles
# have no slope variance, and a slope variance crawling to its boundary of 0
# would leave the runs compared here short of a common limit.

# Plain EM run to a tight tolerance and the accelerated fit from the same
# starts reach the same fixed point: the same log-likelihood (1e-6 relative)
# and the same partition, over the covariance structures, with and
# without the shared effect and with two error groups.
test_that("accelerated EM reaches plain EM's fixed point", {
  sim <- simulate_profiles(n = 60, g = 3, m = 8, seed = 21)
  cases <- expand.grid(ncov = c("none", "common", "common-diagonal", "unrestricted",
                                "diagonal", "scalar"),
                       shared = c(TRUE, FALSE), ne = 1:2, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    w <- if (cs$ne == 1L) NULL else rep(1:2, length.out = 8)
    fit <- function(method, tol)
      fit_quietly(corvane(sim$y, g = 3, times = sim$times, w = w, ncov = cs$ncov, u = ~ 1,
                          shared = cs$shared, v = if (cs$shared) diag(8),
                          nstart = 2, seed = 3,
                          control = corvane_control(itmax = 20000, tol = tol,
                                                    method = method, burst = 0)))
    em <- fit("em", 1e-9)
    sq <- fit("squarem", 1e-9)
    what <- paste(cs$ncov, if (cs$shared) "shared" else "no shared", "ne", cs$ne)
    expect_true(sq$converged, info = what)
    expect_equal(sq$loglik, em$loglik, tolerance = 1e-6, info = what)
    # The same partition; its labels may be permuted when two starts reach
    # the optimum up to rounding and the other one wins.
    expect_equal(adjusted_rand(sq$classification, em$classification), 1, info = what)
  }
})

# The compiled routine called directly, the reference the engine's fits are
# held to: its outputs by name.
ref_corvane <- function(y, des, g, ctl, start) {
  n <- nrow(y)
  qb <- ncol(des$u)
  .C(corvane:::C_corvane_,
     y = y, n = as.integer(n), m = ncol(y), p = ncol(des$x), qb = qb,
     qc = ncol(des$v), ne = ncol(des$w), g = as.integer(g), x = des$x,
     u = des$u, v = des$v, w = des$w, ncov = as.integer(ctl$ncov),
     cflag = as.integer(ctl$cflag), itmax = as.integer(ctl$itmax),
     tol = as.double(ctl$tol), pro = as.double(start$pro),
     beta = as.double(start$beta), sigma = as.double(start$sigma),
     dmat = double(qb * qb * g), theta = double(g), cluster = integer(n),
     loglik = double(1), bic = double(1), aic = double(1),
     lk = double(ctl$itmax), tau = double(n * g), info = integer(1))
}

# Run settings for the fits held to the compiled routine: its stopping rule
# (rule 0) unless another is given.
ref_settings <- function(ncov, cflag, itmax, tol, rule = 0L, ...)
  corvane:::run_settings(corvane_control(itmax = itmax, tol = tol), ncov, cflag,
                         rule = rule, ...)

# Plain EM through the engine (in pieces sized by time) with corvane_'s
# M-steps (exact = 0) is the compiled routine's fit bit for bit, over
# covariance structures, with and without
# the shared effect, two error groups, runs with tol = 0 (to itmax = 7, and
# to 120 across several pieces) and runs that meet the tolerance (the rule's
# verdict is the convergence flag), and from the start values of a warm
# start through fit_engine. The engine takes corvane_'s routes there
# (routes = 0); the package's routes (the default) give the same fit to
# rounding.
test_that("plain EM through the engine equals the compiled routine bit for bit", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, rep(1:2, 6))
  st <- corvane:::start_from_partition(y, des, rep_len(1:3, nrow(y)), 3L, 1e-6)
  cases <- expand.grid(ncov = c(0L, 1L, 3L, 4L, 5L), cflag = 0:1,
                       run = c("itmax 7", "itmax 120", "tol"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ctl <- ref_settings(cs$ncov, cs$cflag,
                        itmax = switch(cs$run, "itmax 7" = 7L, "itmax 120" = 120L, 5000L),
                        tol = if (cs$run == "tol") 1e-6 else 0, exact = 0L, routes = 0L)
    what <- paste(cs$ncov, cs$cflag, cs$run)
    ref <- ref_corvane(y, des, 3L, ctl, st)
    expect_identical(ref$info, 0L, info = what)
    f <- corvane:::fit_once(y, des, 3L, ctl, st)
    it <- max(which(ref$lk != 0))
    expect_identical(f$lk, ref$lk[seq_len(it)], info = what)
    expect_identical(f$iterations, it, info = what)
    expect_identical(f$pro, ref$pro, info = what)
    expect_identical(as.vector(f$beta), ref$beta, info = what)
    expect_identical(as.vector(f$sigma), ref$sigma, info = what)
    expect_identical(as.vector(f$D), ref$dmat, info = what)
    expect_identical(f$theta, ref$theta, info = what)
    expect_identical(f$z, matrix(ref$tau, nrow(y)), info = what)
    expect_identical(f$classification, ref$cluster, info = what)
    expect_identical(c(f$loglik, f$bic, f$aic), c(ref$loglik, ref$bic, ref$aic), info = what)
    # Stopped before itmax means the rule was met (with tol = 0, by a
    # log-likelihood that no longer changes at all).
    expect_identical(f$converged, it < ctl$itmax, info = what)
    if (cs$run == "tol") expect_true(f$converged, info = what)
    # The parameter count is the one behind the routine's BIC.
    expect_equal(f$df, (ref$bic + 2 * ref$loglik) / log(nrow(y)), tolerance = 1e-9,
                 info = what)
    # Through fit_engine, from the routine's own start values of D and theta.
    full <- c(st, list(D = array(rep(diag(corvane:::start02, 1), 3), c(1, 1, 3)),
                       theta = rep(corvane:::start02, 3)))
    e <- corvane:::fit_engine(y, des, 3L, ctl, full, "em")
    expect_identical(e[c("lk", "pro", "beta", "z", "bic", "converged")],
                     f[c("lk", "pro", "beta", "z", "bic", "converged")], info = what)
    if (cs$run == "itmax 7") {
      p <- corvane:::fit_once(y, des, 3L, modifyList(ctl, list(routes = 1L)), st)
      expect_equal(p[c("lk", "pro", "beta", "sigma", "D", "theta", "z")],
                   f[c("lk", "pro", "beta", "sigma", "D", "theta", "z")],
                   tolerance = 1e-10, info = what)
    }
  }
})

# Plain EM under the limit rule (rule 1): the run in pieces of 7 is the run
# in one piece, em_fit passes ctl$rule through, a converged run is within
# 0.01 of the log-likelihood the same start reaches under a much smaller
# tol, and the glue refuses another rule code and a change of rule in a
# continued run.
test_that("plain EM under the limit rule runs in pieces and stops near the limit", {
  sim <- simulate_profiles(n = 40, g = 2, m = 6, seed = 5)
  des <- corvane:::build_designs(sim$times, NULL, ~ 1, diag(6), NULL)
  st <- corvane:::start_from_partition(sim$y, des, rep_len(1:2, 40), 2L, 1e-6)
  ctl <- ref_settings(1L, 1L, itmax = 5000L, tol = 1e-3, rule = 1L)
  eng <- corvane:::engine_new(sim$y, des, 2L, ctl)
  on.exit(corvane:::engine_free(eng))
  par <- corvane:::full_start(st, 2L, ncol(des$u))
  one <- corvane:::em_run(eng, par, ctl$itmax, ctl$tol, piece = ctl$itmax, rule = 1L)
  expect_identical(one$stop, 1L)
  expect_gte(one$it, 4L)
  expect_identical(corvane:::em_run(eng, par, ctl$itmax, ctl$tol, piece = 7L, rule = 1L), one)
  f <- corvane:::fit_engine(sim$y, des, 2L, ctl, st, "em")
  expect_identical(f$lk, one$lk)
  expect_true(f$converged)
  # Pieces sized by time: one iteration each (no time to spare), or growing
  # fourfold (time to spare), give the run in one piece.
  expect_identical(corvane:::em_run(eng, par, ctl$itmax, ctl$tol, rule = 1L, seconds = 0), one)
  expect_identical(corvane:::em_run(eng, par, ctl$itmax, ctl$tol, rule = 1L, seconds = Inf), one)
  far <- corvane:::em_run(eng, par, 100000L, 1e-9, rule = 1L)
  expect_identical(far$stop, 1L)
  expect_gt(far$it, one$it)
  expect_lt(abs(far$lk[far$it] - one$lk[one$it]), 0.01)

  expect_error(corvane:::engine_run(eng, par, TRUE, 50L, 1e-3, 5L, rule = 2L),
               "'rule' must be one integer, 0 or 1")
  r <- corvane:::engine_run(eng, par, TRUE, 50L, 1e-3, 5L, rule = 1L)
  expect_error(corvane:::engine_run(eng, r, FALSE, 50L, 1e-3, 5L, rule = 0L),
               "no engine run with itmax = 50 and rule = 0")
})

# A negative or NaN starting proportion is refused in words, where the
# compiled routine refuses a negative one with status -117.
test_that("plain EM refuses the starting proportions the compiled routine refuses", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, NULL)
  st <- corvane:::start_from_partition(y, des, rep_len(1:3, nrow(y)), 3L, 1e-6)
  ctl <- ref_settings(1L, 1L, itmax = 5L, tol = 0)
  for (pro in list(c(-0.1, 0.6, 0.5), c(NaN, 0.5, 0.5), c(NA, 0.5, 0.5))) {
    bad <- modifyList(st, list(pro = pro))
    # (.C itself refuses NA and NaN arguments before the routine sees them.)
    if (all(is.finite(pro))) expect_identical(ref_corvane(y, des, 3L, ctl, bad)$info, -117L)
    expect_error(corvane:::fit_once(y, des, 3L, ctl, bad),
                 "a starting proportion is negative or NaN")
  }
  # A zero is a valid start for both, and both report the same status for
  # where it leads (here: no usable density after the first iteration).
  off <- modifyList(st, list(pro = c(0, 0.5, 0.5)))
  ref <- ref_corvane(y, des, 3L, ctl, off)
  f <- corvane:::fit_once(y, des, 3L, ctl, off)
  expect_false(f$ok)
  expect_identical(f$info, ref$info)
  expect_identical(f$reason, corvane:::status_message(ref$info))
})

# The closing phase conditions on the input parameters of the fit's
# iteration: the output parameters of a fit that stops one iteration
# before it. Under corvane_'s steps (exact = 0) that is the last iteration;
# under the exact ones the best of the history (the shared effect's can
# fall), which is also the fit's loglik.
test_that("the fit keeps the parameters its closing E-step conditions on", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, NULL)
  st <- corvane:::start_from_partition(y, des, rep_len(1:3, nrow(y)), 3L, 1e-6)
  for (cs in list(c(1L, 0L), c(4L, 0L), c(1L, 1L), c(4L, 1L))) {
    ctl <- ref_settings(cs[1], 1L, itmax = 9L, tol = 0, exact = cs[2])
    f9 <- corvane:::fit_once(y, des, 3L, ctl, st)
    tb <- if (cs[2] == 1L) which.max(f9$lk) else length(f9$lk)
    expect_identical(f9$loglik, f9$lk[tb], info = cs)
    expect_gt(tb, 1L)
    f8 <- corvane:::fit_once(y, des, 3L, modifyList(ctl, list(itmax = tb - 1L)), st)
    expect_identical(f9$estep, f8[c("beta", "sigma", "D", "theta")], info = cs)
    expect_false(identical(f9$estep$beta, f9$beta))
    expect_identical(dim(f9$chat), c(ncol(des$v), 3L))
    expect_true(all(is.finite(f9$chat)) && any(f9$chat != 0))
  }
  # Without the shared effect the predicted effects are 0.
  f <- corvane:::fit_once(y, des, 3L, ref_settings(1L, 0L, itmax = 9L, tol = 0), st)
  expect_identical(max(abs(f$chat)), 0)
  # With one component every posterior is 1, so chat is known in closed form
  # at the closing parameters e:
  # chat = theta v' (B + n theta v v')^-1 sum_i (y_i - x beta), B = u D u' + A.
  st1 <- corvane:::start_from_partition(y, des, rep(1L, nrow(y)), 1L, 1e-6)
  for (meth in c("em", "squarem")) {
    f1 <- corvane:::fit_engine(y, des, 1L, ref_settings(1L, 1L, itmax = 6L, tol = 0,
                                                       acc_tol = 1e-7), st1, meth)
    e <- f1$estep
    b <- des$u %*% e$D[, , 1] %*% t(des$u) + diag(drop(des$w %*% e$sigma[, 1]), ncol(y))
    rsum <- colSums(sweep(y, 2L, drop(des$x %*% e$beta[, 1])))
    ref <- e$theta * crossprod(des$v, solve(b + nrow(y) * e$theta * tcrossprod(des$v), rsum))
    expect_equal(f1$chat, ref, tolerance = 1e-10, ignore_attr = TRUE, info = meth)
  }
})

# The engine through .Call with exact = 0 runs corvane_'s iterations: k of them from the
# start values are the bits of the .C fit with itmax = k, split in two calls
# or not, and the closing phase gives its posteriors and criteria.
test_that("engine iterations through .Call equal the .C fit bit for bit", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, rep(1:2, 6))
  cl <- rep_len(1:3, nrow(y))
  st <- corvane:::start_from_partition(y, des, cl, 3L, 1e-6)
  for (ncov in c(1L, 4L)) {
    ctl <- list(ncov = ncov, cflag = 1L, itmax = 7L, tol = 0, exact = 0L)
    ref <- ref_corvane(y, des, 3L, ctl, st)
    eng <- corvane:::engine_new(y, des, 3L, ctl)
    par <- corvane:::full_start(st, 3L, 1L)
    a <- corvane:::engine_iterate(eng, par, 3L)
    b <- corvane:::engine_iterate(eng, a, 4L)
    expect_identical(c(a$lk, b$lk), ref$lk)
    expect_identical(b$pro, ref$pro)
    expect_identical(b$beta, ref$beta)
    expect_identical(b$sigma, ref$sigma)
    expect_identical(b$dmat, ref$dmat)
    expect_identical(b$theta, ref$theta)
    cls <- corvane:::engine_close(eng, b$pro, b$lk[4])
    expect_identical(cls$status, 0L)
    expect_identical(cls$tau, matrix(ref$tau, nrow(y)))
    expect_identical(cls$cluster, ref$cluster)
    expect_identical(cls$bic, ref$bic)
    # The closing phase used the last iteration's state up.
    expect_identical(corvane:::engine_close(eng, b$pro, b$lk[4])$status, -5L)
    corvane:::engine_free(eng)
    expect_error(corvane:::engine_iterate(eng, par, 1L), "released")
  }
})

# The reference cycle evaluates the map under SQUAREM's try(); a fault in
# the map (here the coordinate map, replaced by one that fails once, at its
# fourth call, the objective at the first extrapolated point's image, which
# SQUAREM calls under try()) must still stop the fit with its own error
# rather than pass for a failed step, or the comparison with the compiled
# cycle below could hold by two fits that both gave up.
test_that("an error in the reference cycle's map propagates", {
  skip_if_not_installed("SQUAREM")
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, NULL)
  st <- corvane:::start_from_partition(y, des, rep_len(1:3, nrow(y)), 3L, 1e-6)
  ctl <- ref_settings(1L, 1L, itmax = 500L, tol = 1e-8, acc_tol = 1e-8)
  ok <- with_reference_cycle(corvane:::fit_engine(y, des, 3L, ctl, st, "squarem"))
  expect_true(ok$ok)
  real <- sqref$accel_coords
  broken <- function(...) {
    co <- real(...)
    calls <- 0L
    from_vec <- co$from_vec
    co$from_vec <- function(z) {
      calls <<- calls + 1L
      if (calls == 4L) stop("broken coordinate map")
      from_vec(z)
    }
    co
  }
  assign("accel_coords", broken, envir = sqref)
  on.exit(assign("accel_coords", real, envir = sqref), add = TRUE)
  expect_error(with_reference_cycle(corvane:::fit_engine(y, des, 3L, ctl, st, "squarem")),
               "broken coordinate map")
})

# The engine's accelerated fit against the reference cycle in R (the
# SQUAREM package's squarem around engine iterations, helper-squarem.R),
# whole corvane() calls on the accelerated cases of this file and of the
# boundary tests: the same history (both cycles form their step lengths and
# small block products by the same BLAS calls, so in fact the same bits),
# log-likelihood, convergence flag and partition. The cases cover every
# covariance structure with and without the shared effect and with two
# error groups, blocks set to 0 by the boundary trial (sd_b = 0), a D held
# in the span of one direction (no slope variance) and one that keeps both,
# pooled error variances, missing cells, the limit rule (rule 1) and the
# compiled routine's (rule 0, plain steps under the parameter test), and a
# run cut short by itmax.
test_that("the compiled accelerated cycle runs the reference cycle's fit", {
  skip_if_not_installed("SQUAREM")
  set.seed(808)
  sim <- simulate_profiles(n = 60, g = 3, m = 8, seed = 21)
  flat <- simulate_profiles(n = 60, g = 2, m = 8, sd_b = 0, seed = 1)
  lev <- simulate_profiles(n = 60, g = 2, m = 8, seed = 1)
  tt <- (lev$times - mean(lev$times)) / stats::sd(lev$times)
  noslope <- lev$y + outer(stats::rnorm(60, sd = 0), tt)
  slope <- lev$y + outer(stats::rnorm(60, sd = 0.4), tt)
  gaps <- sim$y
  gaps[sample(length(gaps), 60)] <- NA
  ctl <- function(...) corvane_control(itmax = 5000, tol = 1e-7, burst = 0, ...)
  base <- list(g = 3, times = sim$times, u = ~ 1, nstart = 2, seed = 3, verbose = FALSE)
  cases <- list()
  for (ncov in c("none", "common", "common-diagonal", "unrestricted", "diagonal", "scalar"))
    for (shared in c(TRUE, FALSE))
      cases[[paste(ncov, shared)]] <- c(base, list(y = sim$y, ncov = ncov, shared = shared,
                                                   w = rep(1:2, length.out = 8),
                                                   control = ctl()))
  cases <- c(cases, list(
    "D at 0" = list(y = flat$y, g = 2, times = flat$times, u = ~ 1, nstart = 2, seed = 3,
                    control = ctl()),
    "D in a span" = list(y = noslope, g = 2, times = lev$times, nstart = 2, seed = 3,
                         control = ctl()),
    "D with a slope" = list(y = slope, g = 2, times = lev$times, nstart = 2, seed = 3,
                            control = ctl()),
    "pooled error variances" = c(base, list(y = sim$y, variance = "equal", control = ctl())),
    "missing cells" = c(base, list(y = gaps, control = ctl())),
    "cut by itmax" = c(base, list(y = sim$y, ncov = "unrestricted",
                                  control = corvane_control(itmax = 12, burst = 0)))))
  for (nm in names(cases)) {
    args <- cases[[nm]]
    fit <- function() suppressWarnings(do.call(corvane, args))
    cf <- fit()
    rf <- with_reference_cycle(fit())
    expect_identical(cf$method, "squarem")
    expect_equal(cf$lk, rf$lk, tolerance = 1e-12, info = nm)
    expect_equal(cf$loglik, rf$loglik, tolerance = 1e-12, info = nm)
    expect_identical(cf$converged, rf$converged, info = nm)
    expect_identical(cf$classification, rf$classification, info = nm)
    expect_equal(cf$parameters, rf$parameters, tolerance = 1e-10, info = nm)
    expect_equal(cf$criteria$loglik, rf$criteria$loglik, tolerance = 1e-12, info = nm)
  }
  # The case cut short by itmax is: no convergence, and its history runs to
  # the limit (with the closing iteration from the best point after it).
  expect_false(cf$converged)
  expect_gte(length(cf$lk), 12L)
  # The compiled routine's rule after the acceleration (rule 0), and a
  # single fit whose closing iteration runs from the best point of a history
  # that fell (the shared effect's iteration), through fit_engine.
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, rep(1:2, 6))
  st <- corvane:::start_from_partition(y, des, rep_len(1:3, nrow(y)), 3L, 1e-6)
  for (ncov in c(1L, 3L, 4L)) {
    c0 <- ref_settings(ncov, 1L, itmax = 2000L, tol = 1e-8, acc_tol = 1e-7)
    a <- corvane:::fit_engine(y, des, 3L, c0, st, "squarem")
    b <- with_reference_cycle(corvane:::fit_engine(y, des, 3L, c0, st, "squarem"))
    expect_true(a$ok && a$converged, info = ncov)
    expect_equal(a[c("lk", "loglik", "pro", "beta", "sigma", "D", "theta", "z", "bic")],
                 b[c("lk", "loglik", "pro", "beta", "sigma", "D", "theta", "z", "bic")],
                 tolerance = 1e-12, info = ncov)
    expect_identical(a$classification, b$classification)
  }
})

# A fit in pieces is the fit in one call: pieces of one iteration at a time
# (no time to spare) and pieces growing fourfold (time to spare) give the
# same fit; the glue refuses to continue a fit that was never begun, a
# piece of no iterations and settings out of range.
test_that("the accelerated fit runs in pieces and the glue refuses misuse", {
  sim <- simulate_profiles(n = 60, g = 2, m = 8, sd_b = 0, seed = 2)
  des <- corvane:::build_designs(sim$times, NULL, ~ 1, diag(8), NULL)
  st <- corvane:::start_from_partition(sim$y, des, rep_len(1:2, 60), 2L, 1e-6)
  ctl <- ref_settings(1L, 1L, itmax = 5000L, tol = 1e-7, rule = 1L)
  run <- function(seconds) {
    eng <- corvane:::engine_new(sim$y, des, 2L, ctl)
    on.exit(corvane:::engine_free(eng))
    par <- corvane:::full_start(st, 2L, 1L)
    corvane:::accel_fit(eng, sim$y, des, 2L, ctl, par, seconds = seconds)
  }
  one <- run(Inf)
  expect_true(one$ok && one$converged)
  # D went to 0 on the way (the boundary trial) and the fit took more than
  # a handful of pieces of one iteration.
  expect_identical(max(abs(one$D)), 0)
  expect_gt(length(one$lk), 20L)
  expect_identical(run(0), one)

  eng <- corvane:::engine_new(sim$y, des, 2L, ctl)
  on.exit(corvane:::engine_free(eng))
  par <- corvane:::full_start(st, 2L, 1L)
  set <- corvane:::accel_settings(60L, ctl, 1)
  expect_error(corvane:::engine_accel(eng, par, FALSE, set, 5L),
               "no accelerated fit to continue")
  expect_error(corvane:::engine_accel(eng, par, TRUE, set, 0L), "whole number >= 1")
  expect_error(corvane:::engine_accel(eng, par, TRUE, replace(set, 11L, 0), 5L),
               "status -6")
  expect_error(corvane:::engine_accel(eng, par, TRUE, set[-1], 5L), "length 15")
  r <- corvane:::engine_accel(eng, par, TRUE, set, 3L)
  expect_identical(r$stop, 0L)
  expect_gte(r$it, 3L)
  expect_length(r$lk, 0L)
  # A plain-EM run can no longer be continued from the engine.
  expect_error(corvane:::engine_run(eng, par, FALSE, 50L, 1e-3, 5L, rule = 1L),
               "no engine run")
})

test_that("the engine reports misuse as errors and fit failures as statuses", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, ~ 1, NULL, NULL)
  ctl <- list(ncov = 1L, cflag = 1L)
  bad <- des
  bad$x[, 2] <- 0
  expect_error(corvane:::engine_new(y, bad, 2L, ctl), "cannot be inverted")
  expect_error(corvane:::engine_new(y[, -1], des, 2L, ctl), "rows")
  expect_error(corvane:::engine_new(y, des, 0L, ctl), "status -108")
  eng <- corvane:::engine_new(y, des, 2L, ctl)
  st <- corvane:::start_from_partition(y, des, rep_len(1:2, 90), 2L, 1e-6)
  par <- corvane:::full_start(st, 2L, 1L)
  expect_error(corvane:::engine_iterate(eng, par[-1], 1L), "pro")
  expect_error(corvane:::engine_iterate(eng, replace(par, "beta", list(1)), 1L), "beta")
  # A negative variance makes B_k indefinite: a status, parameters as given.
  neg <- replace(par, "sigma", list(-par$sigma))
  r <- corvane:::engine_iterate(eng, neg, 3L)
  expect_true(r$status > 0L)
  expect_identical(r$done, 0L)
  expect_identical(r$sigma, neg$sigma)
  expect_identical(corvane:::engine_close(eng, par$pro, 0)$status, -5L)
})

test_that("a warm start and a continued fit carry on from the parameters", {
  sim <- simulate_profiles(n = 60, g = 2, m = 8, seed = 7)
  short <- suppressWarnings(corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2,
                                    seed = 1, control = corvane_control(itmax = 6,
                                                                        method = "em")))
  expect_false(short$converged)
  # Six plain iterations, then the engine continues: the same as one long run.
  long <- corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2, seed = 1,
                  control = corvane_control(itmax = 400, tol = 1e-9, method = "em"))
  cont <- resume(short, itmax = 400, tol = 1e-9)
  expect_true(cont$converged)
  expect_identical(cont$lk[1:6], short$lk)
  expect_equal(cont$loglik, long$loglik, tolerance = 1e-8)
  expect_equal(cont$parameters$beta, long$parameters$beta, tolerance = 1e-6)
  # The first continued iterations are those of the long run.
  expect_equal(cont$lk[7:12], long$lk[7:12], tolerance = 1e-12)
  # A warm start from a converged fit stays at its optimum.
  acc <- corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2, seed = 1,
                 control = corvane_control(method = "squarem"))
  warm <- corvane(sim$y, times = sim$times, u = ~ 1, start = acc,
                  control = corvane_control(method = "squarem"))
  expect_equal(warm$loglik, acc$loglik, tolerance = 1e-9)
  expect_lt(warm$iterations, acc$iterations)
  expect_identical(unname(warm$classification), unname(acc$classification))
  expect_error(corvane(sim$y, times = sim$times, start = list(pro = 1)), "pro, beta and sigma")
  expect_error(corvane(sim$y, times = sim$times,
                       start = list(pro = c(0.5, 0.5), beta = 1, sigma = c(1, 1))),
               "start\\$beta")
})

test_that("one component starts D and theta from residual moments and reaches EM's optimum", {
  times <- 0:7
  b <- matrix(stats::rnorm(120), 60, 2) %*% chol(matrix(c(0.5, 0.05, 0.05, 0.04), 2))
  y <- outer(rep(1, 60), 1 + 0.4 * times) + b[, 1] + outer(b[, 2], times) +
    matrix(stats::rnorm(480, sd = 0.5), 60, 8)
  u <- cbind(1, times)
  em <- corvane(y, g = 1, times = times, x = u, u = u, ncov = "unrestricted",
                shared = FALSE, control = corvane_control(itmax = 20000, tol = 1e-13))
  sq <- corvane(y, g = 1, times = times, x = u, u = u, ncov = "unrestricted",
                shared = FALSE, control = corvane_control(tol = 1e-8, method = "squarem"))
  expect_equal(sq$loglik, em$loglik, tolerance = 1e-9)
  expect_equal(sq$parameters$D, em$parameters$D, tolerance = 1e-4)
  # The moment start is already close to the estimate: D and the error
  # variance within a factor 2, theta at its floor share of the error
  # variance or above.
  des <- list(x = u, u = u, v = diag(8), w = matrix(1, 8, 1))
  st <- corvane:::start_from_partition(y, des, rep(1L, 60), 1L, 1e-8)
  ms <- corvane:::moment_start(y, des, rep(1L, 60), 1L, st, 1e-8)
  ratio <- diag(ms$D[, , 1]) / diag(em$parameters$D[, , 1])
  expect_true(all(ratio > 0.5 & ratio < 2))
  expect_equal(ms$sigma[1, 1], em$parameters$sigma[1, 1], tolerance = 0.5)
  expect_gte(ms$theta, 0.05 * ms$sigma[1, 1] * (1 - 1e-12))
})

test_that("short-run multi-start continues the best starts to the full run's optimum", {
  full <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, u = ~ 1, nstart = 6, seed = 9))
  # 30 iterations are enough here for the start that leads to each g's best
  # optimum to be among the two kept; after 15 it is not yet at g = 4.
  shortrun <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, u = ~ 1, nstart = 6,
                                  seed = 9, control = corvane_control(short = c(30, 2))))
  # Within 1e-5: with the shared effect the EM map does not always raise the
  # log-likelihood, and the run that began with plain steps can end at a
  # point 0.01 higher than the accelerated one (g = 2).
  expect_equal(shortrun$criteria$loglik, full$criteria$loglik, tolerance = 1e-5)
  expect_equal(adjusted_rand(shortrun$classification, full$classification), 1)
  expect_equal(shortrun$g, full$g)
  expect_error(corvane(sim3$y, g = 3, control = list(short = 5)), "'short' must be")
})

# Profiles without a random level (sd_b = 0): the likelihood is largest with
# D = 0, which plain EM approaches only sublinearly; the accelerated fit
# sets D to 0, converges, and is at least as high as plain EM after
# thousands of iterations. With a small but positive level (sd_b = 0.03,
# seed 3, D about 0.006) and a clear one, it keeps D > 0 at plain EM's
# fixed point.
test_that("a variance on the boundary is set to 0 only when 0 is its maximum", {
  cases <- data.frame(sd_b = c(0, 0, 0.03, 0.5), seed = c(1, 2, 3, 3),
                      boundary = c(TRUE, TRUE, FALSE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    sim <- simulate_profiles(n = 60, g = 2, m = 8, sd_b = cs$sd_b, seed = cs$seed)
    # Plain EM stops at its limit on the boundary cases (the warning is the
    # point of the comparison).
    fit <- function(method, tol, itmax)
      suppressWarnings(corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2, seed = 3,
                          control = corvane_control(itmax = itmax, tol = tol,
                                                    method = method)))
    em <- fit("em", 1e-13, 5000)
    sq <- fit("squarem", 1e-7, 5000)
    what <- sprintf("sd_b %g seed %d", cs$sd_b, cs$seed)
    expect_true(sq$converged, info = what)
    expect_lt(sq$iterations, 500)
    expect_equal(adjusted_rand(sq$classification, em$classification), 1, info = what)
    if (cs$boundary) {
      expect_identical(max(abs(sq$parameters$D)), 0, info = what)
      expect_gt(max(abs(em$parameters$D)), 0)
      expect_gt(sq$loglik, em$loglik)
      # 0 is the maximum along D: a small positive D from the fit's other
      # parameters lowers the log-likelihood.
      up <- suppressWarnings(corvane(sim$y, times = sim$times, u = ~ 1,
                                control = corvane_control(itmax = 2, method = "squarem"),
                                start = modifyList(sq$parameters,
                                                   list(D = sq$parameters$D + 1e-4))))
      expect_lt(up$lk[1], sq$loglik)
    } else {
      expect_gt(min(sq$parameters$D), 1e-3)
      expect_equal(sq$loglik, em$loglik, tolerance = 1e-8, info = what)
    }
  }
})

# A random level and slope where the profiles have a level variance but no
# slope variance (sd_s = 0): one direction of D is at its boundary. The
# accelerated fit holds D in the span of its larger eigenvector, converges
# well within itmax, and ends at least as high as plain EM after many more
# iterations; with a real slope variance D keeps both directions.
test_that("a direction of D at its boundary is held there only when it is the maximum", {
  cases <- data.frame(sd_s = c(0, 0, 0.4), seed = c(1, 2, 3), boundary = c(TRUE, TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    sim <- simulate_profiles(n = 60, g = 2, m = 8, seed = cs$seed)
    tt <- (sim$times - mean(sim$times)) / stats::sd(sim$times)
    y <- sim$y + outer(stats::rnorm(60, sd = cs$sd_s), tt)
    fit <- function(method, tol, itmax)
      suppressWarnings(corvane(y, g = 2, times = sim$times, nstart = 2, seed = 3,
                               control = corvane_control(itmax = itmax, tol = tol,
                                                         method = method)))
    em <- fit("em", 1e-13, 5000)
    sq <- fit("squarem", 1e-7, 5000)
    what <- sprintf("sd_s %g seed %d", cs$sd_s, cs$seed)
    expect_identical(ncol(sq$u), 2L)
    expect_true(sq$converged, info = what)
    expect_lt(sq$iterations, 1000)
    expect_equal(adjusted_rand(sq$classification, em$classification), 1, info = what)
    ev <- eigen(sq$parameters$D[, , 1], symmetric = TRUE, only.values = TRUE)$values
    if (cs$boundary) {
      expect_lt(ev[2] / ev[1], 1e-8)
      expect_gt(ev[1], 1e-3)
      expect_gte(sq$loglik, em$loglik - 1e-8 * abs(em$loglik))
    } else {
      expect_gt(ev[2] / ev[1], 1e-3)
      expect_equal(sq$loglik, em$loglik, tolerance = 1e-7, info = what)
    }
  }
})

test_that("the coordinates of a D held in a span give it back, and the span is the large eigenvectors", {
  set.seed(4)
  v <- qr.Q(qr(matrix(stats::rnorm(9), 3, 3)))
  for (ncov in c(1L, 3L)) {
    g <- 2L
    st <- new.env()
    st$dims <- c(p = 1L, qb = 3L, ne = 1L)
    st$g <- g
    st$proj <- list(NULL)
    # D = V diag(2, 0.5, 1e-9) V': the smallest direction is below b = 1e-6.
    d <- v %*% diag(c(2, 0.5, 1e-9)) %*% t(v)
    par <- list(pro = c(0.4, 0.6), beta = c(1, 2), sigma = c(0.3, 0.4),
                dmat = as.double(array(d, c(3, 3, g))), theta = c(0, 0))
    span <- sqref$small_directions(st, par, 1L, 1e-6)
    expect_identical(dim(span), c(3L, 2L))
    expect_equal(abs(crossprod(span, v[, 1:2])), diag(2), tolerance = 1e-8)
    # Nothing to hold: every eigenvalue above b, or none.
    expect_null(sqref$small_directions(st, par, 1L, 1e-12))
    expect_null(sqref$small_directions(st, par, 1L, 10))
    st$nd <- if (ncov == 1L) 1L else g
    held <- sqref$project_blocks(st, par, rep(list(span), st$nd))
    dh <- array(held$dmat, c(3, 3, g))
    for (k in seq_len(g)) {
      expect_equal(dh[, , k], v[, 1:2] %*% diag(c(2, 0.5)) %*% t(v[, 1:2]), tolerance = 1e-8)
      expect_identical(dh[, , k], t(dh[, , k]))
    }
    co <- sqref$accel_coords(g, 1L, 3L, 1L, ncov, 0L, s = 2,
                                 proj = rep(list(span), st$nd))
    z <- co$to_vec(held)
    # Three coordinates (a 2 x 2 Cholesky factor) per block instead of six.
    expect_length(z, (g - 1L) + 2L + 2L + 3L * st$nd)
    expect_equal(co$from_vec(z)$dmat, held$dmat, tolerance = 1e-12)
  }
})

test_that("plain EM pieces take about the time asked for, whatever an iteration costs", {
  # (elapsed seconds of the last piece, its iterations, seconds asked for,
  # the next piece's iterations)
  cases <- list(
    list(name = "slow iterations: one at a time", el = 0.5, k = 1L, s = 0.1, next_k = 1L),
    list(name = "0.02 s each: five for 0.1 s", el = 0.2, k = 10L, s = 0.1, next_k = 5L),
    list(name = "fast iterations: at most four times the last", el = 1e-3, k = 8L,
         s = 0.1, next_k = 32L),
    list(name = "too fast to time", el = 0, k = 50L, s = 0.1, next_k = 200L),
    list(name = "no time asked for", el = 0.01, k = 7L, s = 0, next_k = 1L),
    list(name = "large pieces shrink at once", el = 30, k = 1000L, s = 0.1, next_k = 3L))
  for (cs in cases)
    expect_identical(corvane:::piece_size(cs$el, cs$k, cs$s), cs$next_k, info = cs$name)
})
