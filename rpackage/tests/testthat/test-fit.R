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
                   shared = FALSE, itmax = 20000, tol = 1e-13)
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

test_that("the default fixed-effects design follows the number of design points", {
  cases <- data.frame(m = c(3, 5, 6, 12, 30), p = c(3, 4, 4, 6, 8))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]
    sim <- simulate_profiles(n = 20, g = 2, m = m, seed = i)
    # With m = 3 the cubic mean fits every profile exactly, so the error
    # variance creeps towards 0 and the fit may stop at itmax with a warning;
    # only the design is checked here.
    f <- suppressWarnings(corvane(sim$y, g = 1, times = sim$times))
    expect_equal(ncol(f$x), cases$p[i], info = paste("m =", m))
    expect_equal(qr(f$x)$rank, cases$p[i])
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
