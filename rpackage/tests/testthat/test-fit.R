set.seed(404)

test_that("one component without shared effect is the maximum-likelihood mixed model", {
  skip_if_not_installed("lme4")
  # Profiles with a random level and a random slope around a quadratic mean.
  times <- 0:7
  b <- matrix(stats::rnorm(80), 40, 2) %*% chol(matrix(c(0.5, 0.05, 0.05, 0.02), 2))
  y <- outer(rep(1, 40), 1 + 0.4 * times - 0.05 * times^2) + b[, 1] +
    outer(b[, 2], times) + matrix(stats::rnorm(320, sd = 0.6), 40, 8)
  sim <- list(y = y)
  x <- poly_basis(times, 2)
  cases <- list(
    list(name = "random level", u = matrix(1, 8, 1), re = "(1 | id)"),
    list(name = "random level and slope", u = cbind(1, times),
         re = "(1 + t | id)")
  )
  long <- data.frame(y = as.vector(t(sim$y)), id = factor(rep(1:40, each = 8)),
                     t = rep(times, 40))
  xl <- unclass(x)[rep(1:8, 40), ]
  for (cs in cases) {
    fit <- corvane(sim$y, g = 1, times = times, x = x, u = cs$u, ncov = "common",
                   shared = FALSE,
                   control = corvane_control(itmax = 20000, tol = 1e-13))
    ref <- lme4::lmer(stats::as.formula(paste("y ~ 0 + xl +", cs$re)), data = long,
                      REML = FALSE,
                      control = lme4::lmerControl(optimizer = "bobyqa",
                                                  optCtrl = list(rhobeg = 0.2, rhoend = 1e-10)))
    expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-7,
                 info = cs$name)
    expect_equal(unname(fit$parameters$beta[, 1]), unname(lme4::fixef(ref)),
                 tolerance = 1e-5, info = cs$name)
    vc <- lme4::VarCorr(ref)
    expect_equal(as.vector(fit$parameters$D[, , 1]),
                 as.vector(vc$id), tolerance = 1e-4,
                 info = cs$name)
    expect_equal(fit$parameters$sigma[1, 1], sigma(ref)^2, tolerance = 1e-5,
                 info = cs$name)
  }
})

test_that("equivalent ways of giving the data and designs give the same fit", {
  y <- sim3$y
  times <- sim3$times
  args <- list(g = 3, times = times, seed = 5, nstart = 3)
  ref <- do.call(corvane, c(list(y = y, x = fourier_basis(times, 12, 2),
                                 w = cbind(rep(1:0, 6), rep(0:1, 6))), args))
  same <- list(
    data_frame = list(y = as.data.frame(y), x = fourier_basis(times, 12, 2),
                      w = cbind(rep(1:0, 6), rep(0:1, 6))),
    formula = list(y = y, x = ~ 0 + fourier_basis(times, period = 12, harmonics = 2),
                   w = cbind(rep(1:0, 6), rep(0:1, 6))),
    plain_matrix = list(y = y, x = unclass(fourier_basis(times, 12, 2))[, ],
                        w = cbind(rep(1:0, 6), rep(0:1, 6))),
    labels = list(y = y, x = fourier_basis(times, 12, 2),
                  w = rep(c("odd", "even"), 6))
  )
  for (nm in names(same)) {
    f <- do.call(corvane, c(same[[nm]], args))
    expect_equal(f$z, ref$z, tolerance = 1e-12, info = nm, ignore_attr = TRUE)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-12, info = nm)
  }
})

test_that("the default fixed-effects design is the documented basis of the distinct times", {
  # The default fit must equal the fit with the design written out: a cubic
  # polynomial up to 5 distinct times, else a cubic B-spline basis with
  # max(4, min(8, k %/% 2)) columns for k distinct times (repeated times
  # are refused, see test-errors.R).
  bs_x <- function(df) stats::as.formula(sprintf(
    "~ 0 + splines::bs(times, df = %d, intercept = TRUE)", df))
  cases <- list(
    list(times = 0:4, x = ~ poly(times, 3), p = 4L),
    list(times = 0:5, x = bs_x(4), p = 4L),
    list(times = 0:11, x = bs_x(6), p = 6L),
    list(times = 0:29, x = bs_x(8), p = 8L)
  )
  for (cs in cases) {
    info <- sprintf("times %s", paste(range(cs$times), collapse = ".."))
    sim <- simulate_profiles(n = 30, g = 2, m = length(cs$times), seed = 3)
    args <- list(y = sim$y, g = 2, times = cs$times, nstart = 2, seed = 1,
                 control = corvane_control(itmax = 5000, tol = 1e-10))
    def <- do.call(corvane, args)
    given <- do.call(corvane, c(args, list(x = cs$x)))
    expect_identical(nrow(def$parameters$beta), cs$p, info = info)
    expect_identical(def$df, given$df, info = info)
    expect_equal(def$loglik, given$loglik, tolerance = 1e-10, info = info)
    expect_equal(def$z, given$z, tolerance = 1e-8, info = info)
  }
})

test_that("the profile and error-group designs reach the variance estimates", {
  # Two error groups with very different noise: the estimates follow them.
  sim <- simulate_profiles(n = 80, g = 2, m = 12, sd_e = 0.2, seed = 41)
  y <- sim$y
  late <- 7:12
  y[, late] <- y[, late] + matrix(stats::rnorm(80 * 6, sd = 1), 80, 6)
  f <- corvane(y, g = 2, times = sim$times, w = rep(c("early", "late"), each = 6),
               seed = 1, nstart = 4)
  expect_equal(rownames(f$parameters$sigma), c("early", "late"))
  expect_equal(f$parameters$sigma["early", ], rep(0.04, 2), tolerance = 0.4)
  expect_equal(f$parameters$sigma["late", ], rep(1.04, 2), tolerance = 0.25)
  expect_gt(adjusted_rand(f$classification, sim$cluster), 0.9)
})

test_that("update() refits the stored call with the changed arguments", {
  sim <- simulate_profiles(n = 45, g = 3, seed = 8)
  fit <- fit_quietly(corvane(sim$y, g = 2:4, times = sim$times, nstart = 2,
                             seed = 4))
  expect_identical(getCall(fit)[[1]], quote(corvane))
  cl <- update(fit, g = 3, ncov = "none", evaluate = FALSE)
  expect_true(is.call(cl))
  expect_identical(cl$g, 3)
  expect_identical(cl$ncov, "none")
  expect_identical(cl$seed, 4)
  # An argument set to NULL leaves the call, so it takes its default.
  expect_false("seed" %in% names(update(fit, seed = NULL, evaluate = FALSE)))
  re <- update(fit, g = 3, ncov = "none")
  expect_s3_class(re, "corvane")
  expect_identical(re$g, 3L)
  expect_identical(re$ncov_name, "none")
  direct <- corvane(sim$y, g = 3, times = sim$times, nstart = 2, seed = 4,
                    ncov = "none")
  expect_identical(re$z, direct$z)
  expect_identical(re$criteria, direct$criteria)
  # Refitting the refit's own call gives the same fit again.
  expect_identical(update(re)$parameters, re$parameters)
  expect_error(update(fit, 3), "named arguments")
  expect_error(update(fit, g = 2, evaluate = NA), "'evaluate' must be TRUE or FALSE")
})

test_that("resume() continues the chosen fit and refuses to change the model", {
  sim <- simulate_profiles(n = 40, g = 2, m = 8, seed = 7)
  stopped <- suppressWarnings(corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2,
                                      seed = 1, control = corvane_control(itmax = 6)))
  expect_false(stopped$converged)
  more <- suppressWarnings(resume(stopped, control = corvane_control(itmax = 5)))
  expect_identical(more$iterations, 11L)
  expect_identical(length(more$lk), 11L)
  expect_identical(more$lk[1:6], stopped$lk)
  expect_identical(more$control$itmax, 5L)
  expect_identical(more$itmax, 5L)
  expect_identical(more$criteria$iterations, 11L)
  # The dots shorthand is the same as the control.
  same <- suppressWarnings(resume(stopped, itmax = 5))
  expect_identical(same$lk, more$lk)
  done <- resume(stopped, itmax = 2000, tol = 1e-9)
  expect_true(done$converged)
  expect_gt(done$iterations, stopped$iterations)
  expect_identical(done$lk[1:6], stopped$lk)
  expect_identical(done$tol, 1e-9)
  # Only the settings of the run may change.
  refused <- list(g = 3, ncov = "none", shared = FALSE, x = ~ times,
                  u = ~ times, v = diag(8), w = rep(1:2, 4), times = 1:8,
                  y = sim$y, data = data.frame())
  for (nm in names(refused)) {
    expect_error(do.call(resume, c(list(stopped), refused[nm])),
                 sprintf("which '%s' would change; refit with update\\(object, %s = \\)",
                         nm, nm), info = nm)
  }
  expect_error(resume(stopped, itmax = 0), "'itmax' must be one whole number >= 1")
  # The limit's warning says how to go on; resume() alone then gives a fit
  # that stopped at its limit four times that limit, and says so.
  expect_warning(corvane(sim$y, g = 2, times = sim$times, u = ~ 1, nstart = 2, seed = 1,
                         control = corvane_control(itmax = 6)),
                 "itmax = 6\\) without meeting the tolerance; resume\\(fit\\) continues it for up to 24 more iterations \\(resume\\(fit, itmax = k\\) for k\\)$")
  expect_message(longer <- suppressWarnings(resume(stopped)),
                 "^the fit stopped at its limit of 6 iterations; resume\\(\\) runs up to 24 more \\(give itmax = to choose\\)")
  expect_identical(longer$itmax, 24L)
  expect_identical(longer$lk[1:6], stopped$lk)
  expect_gt(longer$iterations, more$iterations)
  # A limit given, or a converged fit, keeps its limit without a word.
  expect_no_message(suppressWarnings(resume(stopped, itmax = 5)))
  expect_no_message(suppressWarnings(resume(stopped, tol = 1e-3, itmax = 6)))
  expect_no_message(again <- resume(done))
  expect_identical(again$itmax, done$itmax)
  expect_error(resume(stopped, colour = "red"), "resume\\(\\) does not take 'colour'")
})
