set.seed(303)

fit3 <- corvane(sim3$y, g = 3, times = sim3$times, seed = 7, nstart = 4)

test_that("predict on the training profiles agrees with the fitted clustering", {
  for (type in c("conditional", "marginal")) {
    pr <- predict(fit3, type = type)
    expect_identical(unname(pr$classification), unname(fit3$classification),
                     info = type)
    expect_equal(unname(rowSums(pr$z)), rep(1, nrow(sim3$y)), tolerance = 1e-12)
  }
})

test_that("conditional prediction reproduces the posteriors of the fit's last E-step", {
  # Weakly separated clusters with a strong shared effect, so that the
  # posteriors depend visibly on the predicted shared effects: ignoring them
  # (or using the marginal density) moves some posteriors by more than 1e-3.
  sim <- simulate_profiles(n = 90, g = 3, amplitude = 0.6, sd_c = 0.3, seed = 13)
  fit <- corvane(sim$y, g = 3, times = sim$times, seed = 1, nstart = 5,
                 control = corvane_control(itmax = 5000, tol = 1e-10))
  expect_true(fit$converged)
  expect_lt(max(abs(predict(fit)$z - fit$z)), 1e-4)
  expect_gt(max(abs(predict(fit, type = "marginal")$z - fit$z)), 1e-3)
})

test_that("the marginal density of predict reproduces the fit's log-likelihood", {
  # The routine's log-likelihood belongs to the parameters before its last
  # update; at convergence the two agree to the tolerance of the fit.
  for (nc in c("common", "diagonal", "none")) {
    f <- corvane(sim3$y, g = 3, times = sim3$times, ncov = nc, seed = 7,
                 nstart = 3, control = corvane_control(itmax = 3000, tol = 1e-10))
    expect_true(f$converged)
    expect_equal(predict(f, type = "marginal")$loglik, f$loglik,
                 tolerance = 1e-7, info = nc)
  }
})

test_that("new profiles from the same clusters are classified correctly", {
  pr <- predict(fit3, sim3_new$y)
  expect_gt(adjusted_rand(pr$classification, sim3_new$cluster), 0.95)
  expect_equal(dim(pr$z), c(60L, 3L))
  expect_identical(names(pr$classification), rownames(sim3_new$y))
})

test_that("logLik, BIC and AIC count the parameters the routine counts", {
  # The routine computes bic and aic itself; logLik's df is counted in R.
  x <- poly_basis(sim3$times, 2)
  u <- poly_basis(sim3$times, 1)
  w <- rep(c("early", "late"), each = 6)
  for (nc in c(0:5)) for (sh in c(TRUE, FALSE)) {
    # Short fits: the counts do not depend on convergence.
    f <- suppressWarnings(corvane(sim3$y, g = 3, times = sim3$times, x = x,
                                  u = u, w = w, ncov = nc, shared = sh,
                                  seed = 1, nstart = 2,
                                  control = corvane_control(itmax = 30)))
    info <- sprintf("ncov %d, shared %s", nc, sh)
    ll <- logLik(f)
    expect_equal(as.numeric(ll), f$loglik, info = info)
    expect_equal(BIC(f), f$bic, tolerance = 1e-12, info = info)
    expect_equal(AIC(f), f$aic, tolerance = 1e-12, info = info)
    expect_equal(nobs(f), 90L)
  }
})

test_that("cluster estimates match the simulated truth", {
  lab <- match_labels(fit3$classification, sim3$cluster)
  expect_identical(lab, as.integer(sim3$cluster))
  means <- fitted(fit3, type = "clusters")
  expect_equal(dim(means), c(12L, 3L))
  for (k in 1:3) {
    truth <- sim3$means[, sim3$cluster[match(k, fit3$classification)]]
    expect_lt(max(abs(means[, k] - truth - mean(means[, k] - truth))), 0.6)
  }
  expect_equal(fit3$parameters$sigma[1, ], rep(0.4^2, 3), tolerance = 0.25)
  prof <- fitted(fit3, type = "profiles")
  expect_equal(dim(prof), dim(sim3$y))
  expect_equal(unname(prof[5, ]), unname(means[, fit3$classification[5]]))
  expect_equal(dim(coef(fit3)), c(ncol(fit3$x), 3L))
})

test_that("as.data.frame, print and summary describe the chosen fit", {
  d <- as.data.frame(fit3)
  expect_equal(names(d), c("row", "profile", "cluster", "uncertainty", "z1", "z2", "z3"))
  expect_equal(nrow(d), 90L)
  expect_identical(as.integer(d$cluster), unname(fit3$classification))
  expect_equal(d$uncertainty, 1 - pmax(d$z1, d$z2, d$z3))
  out <- capture.output(r <- print(fit3))
  expect_identical(r, fit3)
  expect_match(out[1], "mixture of 3 linear mixed models for 90 profiles at 12 design points")
  s <- summary(fit3)
  expect_s3_class(s, "summary.corvane")
  expect_equal(s$clusters$size, as.vector(table(fit3$classification)))
  so <- capture.output(print(s))
  expect_true(any(grepl("Criteria by g \\(smaller is better\\)", so)))
  expect_true(any(grepl("EM: [0-9]+ iterations, converged", so)))
})

test_that("every plot renders to a file", {
  fitr <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, seed = 1,
                              nstart = 3))
  fitm <- corvane(sim3$y, g = 2, x = cbind(1, sim3$times), shared = FALSE,
                  seed = 1, nstart = 2)
  for (what in c("profiles", "criteria", "uncertainty", "loglik")) {
    for (f in list(fitr, fitm)) {
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = 900, height = 700)
      expect_no_error(plot(f, what = what))
      grDevices::dev.off()
      expect_gt(file.size(file), 5000)
      unlink(file)
    }
  }
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_no_error(plot(fitr))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
})
