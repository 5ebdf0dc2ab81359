set.seed(505)

# Fits of sim3 over g = 1:5 at a table of scales a, each checked against the
# fit in the original units: y -> a y must leave the classes, the posteriors
# and the chosen g as they were, multiply beta and chat by a and sigma, D and
# theta by a^2, and shift the log-likelihood (and every value in its history)
# by -n m log a and the criteria by +2 n m log a.
scale_cases <- c(1e-150, 1e-6, 1e-3, 0.37, 100, 1e4, 1e8, 1e150)
# A random level alone: sim3 has no slope variance, and a slope's variance
# crawling to 0 would leave the fits short of their limit by more than the
# tolerances here.
ref_scale <- fit_quietly(corvane(sim3$y, g = 1:5, times = sim3$times, u = ~ 1,
                                 nstart = 6, seed = 1))

test_that("the fit is equivariant under a change of units of y", {
  ref <- ref_scale
  nm <- length(sim3$y)
  expect_equal(ref$g, 3L)
  for (a in scale_cases) {
    info <- sprintf("scale %g", a)
    f <- fit_quietly(corvane(sim3$y * a, g = 1:5, times = sim3$times, u = ~ 1,
                             nstart = 6, seed = 1))
    shift <- nm * log(a)
    expect_equal(f$g, ref$g, info = info)
    expect_identical(f$classification, ref$classification, info = info)
    expect_lt(max(abs(f$z - ref$z)), 1e-6)
    expect_equal(f$loglik, ref$loglik - shift, tolerance = 1e-9, info = info)
    expect_equal(f$lk, ref$lk - shift, tolerance = 1e-9, info = info)
    expect_equal(f$criteria$loglik, ref$criteria$loglik - shift, tolerance = 1e-9,
                 info = info)
    for (cn in c("BIC", "AIC", "ICL"))
      expect_equal(f$criteria[[cn]], ref$criteria[[cn]] + 2 * shift,
                   tolerance = 1e-9, info = paste(info, cn))
    expect_equal(c(f$bic, f$aic, f$icl), c(ref$bic, ref$aic, ref$icl) + 2 * shift,
                 tolerance = 1e-9, info = info)
    expect_equal(f$iterations, ref$iterations, info = info)
    fp <- f$parameters
    rp <- ref$parameters
    expect_equal(fp$pro, rp$pro, tolerance = 1e-6, info = info)
    expect_equal(fp$beta / a, rp$beta, tolerance = 1e-6, info = info)
    expect_equal(fp$chat / a, rp$chat, tolerance = 1e-6, info = info)
    for (nm2 in c("sigma", "D", "theta"))
      expect_equal(fp[[nm2]] / a^2, rp[[nm2]], tolerance = 1e-6,
                   info = paste(info, nm2))
    # Every other g kept for select_g() is in the same units.
    for (gg in c("2", "4"))
      expect_equal(f$models[[gg]]$sigma / a^2, ref$models[[gg]]$sigma,
                   tolerance = 1e-6, info = paste(info, "g =", gg))
    # What the object holds for methods is in the user's units.
    expect_identical(f$y, sim3$y * a)
    expect_equal(f$scale / a, ref$scale, tolerance = 1e-12, info = info)
    expect_equal(fitted(f) / a, fitted(ref), tolerance = 1e-6, info = info)
    for (type in c("conditional", "marginal")) {
      pr <- predict(f, sim3_new$y * a, type = type)
      pr0 <- predict(ref, sim3_new$y, type = type)
      expect_identical(pr$classification, pr0$classification, info = info)
      expect_lt(max(abs(pr$z - pr0$z)), 1e-6)
      expect_equal(pr$loglik, pr0$loglik - length(sim3_new$y) * log(a),
                   tolerance = 1e-9, info = paste(info, type))
    }
  }
})

test_that("a growth study in grams and in kilograms reaches the maximum-likelihood fit", {
  skip_if_not_installed("nlme")
  skip_if_not_installed("lme4")
  # Rat body weights (in grams, 16 rats at 11 times): one component without
  # the shared effect is the mixed model with a random level per rat, so at
  # the default tolerance the fit must reach lme4's maximum in any unit.
  bw <- nlme::BodyWeight
  y <- unclass(with(bw, tapply(weight, list(Rat, Time), mean)))
  times <- as.numeric(colnames(y))
  x <- poly_basis(times, 2)
  long <- data.frame(id = factor(rep(seq_len(nrow(y)), each = ncol(y))))
  xl <- unclass(x)[rep(seq_len(ncol(y)), nrow(y)), ]
  for (unit in c(grams = 1, kilograms = 1e-3, micrograms = 1e6)) {
    long$y <- as.vector(t(y)) * unit
    ref <- lme4::lmer(y ~ 0 + xl + (1 | id), data = long, REML = FALSE)
    f <- corvane(y * unit, g = 1, times = times, x = x, u = ~ 1, shared = FALSE)
    expect_true(f$converged)
    expect_equal(f$loglik, as.numeric(logLik(ref)), tolerance = 1e-6,
                 info = format(unit))
    expect_equal(f$parameters$D[1, 1, 1], as.numeric(lme4::VarCorr(ref)$id),
                 tolerance = 1e-3, info = format(unit))
  }
})

test_that("the scale factor follows the units of y and its fallbacks", {
  x <- unclass(poly_basis(sim3$times, 2))
  s0 <- corvane:::data_scale(sim3$y, x)
  # The pooled residual root mean square of each profile's fit on x.
  res <- sim3$y - t(x %*% solve(crossprod(x), crossprod(x, t(sim3$y))))
  expect_equal(s0, sqrt(sum(res^2) / (nrow(res) * (ncol(res) - ncol(x)))),
               tolerance = 1e-12)
  for (a in c(1e-200, 1e-3, 3, 1e200))
    expect_equal(corvane:::data_scale(sim3$y * a, x), a * s0, tolerance = 1e-12,
                 info = format(a))
  # x fits every profile exactly (m = p): the standard deviation of all values.
  y3 <- sim3$y[, 1:3]
  expect_equal(corvane:::data_scale(y3, cbind(1, 1:3, (1:3)^2)),
               sqrt(mean((y3 - mean(y3))^2)), tolerance = 1e-12)
  # Every value the same: its size; all zero: 1.
  expect_equal(corvane:::data_scale(matrix(-2.5, 4, 6), cbind(rep(1, 6))), 2.5)
  expect_equal(corvane:::data_scale(matrix(0, 4, 6), cbind(rep(1, 6))), 1)
})

test_that("data too extreme in scale for double precision are refused, saying so", {
  for (a in c(1e-160, 1e160, 1e-300, 1e300))
    expect_error(corvane(sim3$y * a, g = 2, times = sim3$times, nstart = 2, seed = 1),
                 "y is on too extreme a scale to fit: its typical variation is .*rescale y",
                 info = format(a))
})

test_that("data read in place in their scale give the fit of the rescaled copy, bit for bit", {
  # Above tuning$copy_values the search never forms y / s: the engine,
  # k-means, the starts and the column variances read y and rescale each
  # value as they go. Forcing that path on small data must change nothing,
  # on complete data and with missing cells, for both methods and a resumed
  # fit.
  ns <- asNamespace("corvane")
  real <- ns$tuning
  on.exit(utils::assignInNamespace("tuning", real, ns = "corvane"), add = TRUE)
  ygap <- sim3$y * 37
  ygap[cbind(1:20, rep(2:11, 2))] <- NA
  cases <- list(complete = list(y = sim3$y * 37, method = "squarem"),
                plain_em = list(y = sim3$y * 0.02, method = "em"),
                gaps = list(y = ygap, method = "squarem"))
  run <- function(cs)
    suppressWarnings(corvane(cs$y, g = 2:4, times = sim3$times, nstart = 3, seed = 5,
                             verbose = FALSE, control = corvane_control(method = cs$method,
                                                                        itmax = 60)))
  for (nm in names(cases)) {
    utils::assignInNamespace("tuning", real, ns = "corvane")
    ref <- run(cases[[nm]])
    utils::assignInNamespace("tuning", modifyList(real, list(copy_values = 0)), ns = "corvane")
    got <- run(cases[[nm]])
    for (f in c("loglik", "lk", "z", "classification", "parameters", "criteria", "scale"))
      expect_identical(got[[f]], ref[[f]], info = paste(nm, f))
    # Five more iterations stop at the limit, which is warned about.
    expect_identical(suppressWarnings(resume(got, itmax = 5))$lk,
                     suppressWarnings(resume(ref, itmax = 5))$lk, info = nm)
  }
})
