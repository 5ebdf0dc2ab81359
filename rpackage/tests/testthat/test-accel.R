set.seed(808)

# Plain EM run to a tight tolerance and the accelerated fit from the same
# starts reach the same fixed point: the same log-likelihood (1e-6 relative)
# and the same partition, over the covariance structures, with and
# without the shared effect and with two error groups.
test_that("accelerated EM reaches plain EM's fixed point", {
  sim <- simulate_profiles(n = 60, g = 3, m = 8, seed = 21)
  cases <- expand.grid(ncov = c("none", "common", "common-diagonal", "unrestricted",
                                "diagonal", "scalar"),
                       shared = c(TRUE, FALSE), ne = 1:2, stringsAsFactors = FALSE)
  ratio <- numeric(0)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    w <- if (cs$ne == 1L) NULL else rep(1:2, length.out = 8)
    fit <- function(method, tol)
      fit_quietly(corvane(sim$y, g = 3, times = sim$times, w = w, ncov = cs$ncov,
                          shared = cs$shared, nstart = 2, seed = 3,
                          control = corvane_control(itmax = 20000, tol = tol,
                                                    method = method)))
    em <- fit("em", 1e-12)
    sq <- fit("squarem", 1e-7)
    what <- paste(cs$ncov, if (cs$shared) "shared" else "no shared", "ne", cs$ne)
    expect_true(sq$converged, info = what)
    expect_equal(sq$loglik, em$loglik, tolerance = 1e-6, info = what)
    # The same partition; its labels may be permuted when two starts reach
    # the optimum up to rounding and the other one wins.
    expect_equal(adjusted_rand(sq$classification, em$classification), 1, info = what)
    ratio <- c(ratio, em$iterations / sq$iterations)
  }
  # Acceleration pays over the table as a whole.
  expect_gt(stats::median(ratio), 1.5)
})

# The engine through .Call runs corvane_'s iterations: k of them from the
# start values are the bits of the .C fit with itmax = k, split in two calls
# or not, and the closing phase gives its posteriors and criteria.
test_that("engine iterations through .Call equal the .C fit bit for bit", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, rep(1:2, 6))
  cl <- rep_len(1:3, nrow(y))
  st <- corvane:::start_from_partition(y, des, cl, 3L, 1e-6)
  for (ncov in c(1L, 4L)) {
    ctl <- list(ncov = ncov, cflag = 1L, itmax = 7L, tol = 0)
    ref <- corvane:::fit_once(y, des, 3L, ctl, st)
    eng <- corvane:::engine_new(y, des, 3L, ctl)
    par <- corvane:::full_start(st, 3L, 1L)
    a <- corvane:::engine_iterate(eng, par, 3L)
    b <- corvane:::engine_iterate(eng, a, 4L)
    expect_identical(c(a$lk, b$lk), ref$lk)
    expect_identical(b$pro, ref$pro)
    expect_identical(b$beta, as.vector(ref$beta))
    expect_identical(b$sigma, as.vector(ref$sigma))
    expect_identical(b$dmat, as.vector(ref$D))
    expect_identical(b$theta, ref$theta)
    cls <- corvane:::engine_close(eng, b$pro, b$lk[4])
    expect_identical(cls$status, 0L)
    expect_identical(cls$tau, ref$z)
    expect_identical(cls$cluster, ref$classification)
    expect_identical(cls$bic, ref$bic)
    # The closing phase used the last iteration's state up.
    expect_identical(corvane:::engine_close(eng, b$pro, b$lk[4])$status, -5L)
    corvane:::engine_free(eng)
    expect_error(corvane:::engine_iterate(eng, par, 1L), "released")
  }
})

test_that("the engine reports misuse as errors and fit failures as statuses", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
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
  short <- suppressWarnings(corvane(sim$y, g = 2, times = sim$times, nstart = 2,
                                    seed = 1, control = corvane_control(itmax = 6)))
  expect_false(short$converged)
  # Six .C iterations, then the engine continues: the same as one long run.
  long <- corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 1,
                  control = corvane_control(itmax = 400, tol = 1e-9))
  cont <- resume(short, itmax = 400, tol = 1e-9)
  expect_true(cont$converged)
  expect_identical(cont$lk[1:6], short$lk)
  expect_equal(cont$loglik, long$loglik, tolerance = 1e-8)
  expect_equal(cont$parameters$beta, long$parameters$beta, tolerance = 1e-6)
  # The first continued iterations are those of the long run.
  expect_equal(cont$lk[7:12], long$lk[7:12], tolerance = 1e-12)
  # A warm start from a converged fit stays at its optimum.
  acc <- corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 1,
                 control = corvane_control(method = "squarem"))
  warm <- corvane(sim$y, times = sim$times, start = acc,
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
  full <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 6, seed = 9))
  # 30 iterations are enough here for the start that leads to each g's best
  # optimum to be among the two kept; after 15 it is not yet at g = 4.
  shortrun <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 6,
                                  seed = 9, control = corvane_control(short = c(30, 2))))
  expect_equal(shortrun$criteria$loglik, full$criteria$loglik, tolerance = 1e-6)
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
      suppressWarnings(corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 3,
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
      up <- suppressWarnings(corvane(sim$y, times = sim$times,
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
