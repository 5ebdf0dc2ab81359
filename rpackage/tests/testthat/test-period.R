set.seed(404)

# n profiles sharing one period, each with its own phase and amplitude, a
# random level and (optionally) a second harmonic, plus independent noise.
cyclic_profiles <- function(n, times, period, sd, second = 0) {
  a <- stats::runif(n, 0, 2 * pi)
  amp <- stats::runif(n, 0.7, 1.3)
  w <- 2 * pi * times / period
  t(vapply(seq_len(n), function(i)
    stats::rnorm(1, sd = 0.5) + amp[i] * (sin(w + a[i]) + second * cos(2 * w + 2 * a[i])),
    numeric(length(times)))) +
    matrix(stats::rnorm(n * length(times), sd = sd), n)
}

# Pooled residual sum of squares of per-profile Fourier fits, one lm per
# profile: the straightforward form of the profile likelihood.
rss_by_lm <- function(y, times, P, harmonics) {
  f <- unclass(fourier_basis(times, period = P, harmonics = harmonics))
  sum(apply(y, 1L, function(r) sum(stats::lm.fit(f, r)$residuals^2)))
}

test_that("the period is recovered within a few percent", {
  uneven <- sort(c(0, stats::runif(22, 0, 100), 100))
  cases <- list(
    short_clean   = list(times = 0:40, period = 9, sd = 0.2, second = 0),
    short_noisy   = list(times = 0:40, period = 9, sd = 1.0, second = 0),
    cho_like      = list(times = seq(0, 160, 10), period = 85, sd = 0.4, second = 0.3),
    alpha_like    = list(times = seq(0, 119, 7), period = 63, sd = 0.8, second = 0),
    uneven_clean  = list(times = uneven, period = 37, sd = 0.3, second = 0.4),
    uneven_noisy  = list(times = uneven, period = 37, sd = 1.0, second = 0),
    one_cycle     = list(times = 0:11, period = 12, sd = 0.3, second = 0)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    y <- cyclic_profiles(60, cs$times, cs$period, cs$sd, cs$second)
    est <- estimate_period(y, cs$times)
    expect_lt(abs(est$period / cs$period - 1), 0.03, label = nm)
    expect_true(est$interval[1] <= est$period && est$period <= est$interval[2],
                info = nm)
  }
})

test_that("the profile is the per-profile least-squares likelihood and is maximal at the estimate", {
  times <- seq(0, 119, 7)
  y <- cyclic_profiles(30, times, 60, 0.5, 0.5)
  for (h in 1:2) {
    est <- estimate_period(y, times, harmonics = h, range = c(30, 100), ngrid = 200)
    pr <- est$profile
    N <- length(y)
    # Check the grid against one lm per profile at a few periods.
    for (j in c(1L, 57L, 200L))
      expect_equal(pr$rss[j], rss_by_lm(y, times, pr$period[j], h),
                   tolerance = 1e-10, info = sprintf("h %d, grid point %d", h, j))
    expect_equal(pr$loglik, -0.5 * N * (log(2 * pi * pr$rss / N) + 1))
    expect_equal(est$loglik,
                 -0.5 * N * (log(2 * pi * rss_by_lm(y, times, est$period, h) / N) + 1),
                 tolerance = 1e-10)
    # The refined maximum is at least as high as every grid point, and a
    # small step either side of it lowers the likelihood.
    expect_gte(est$loglik, max(pr$loglik))
    for (d in c(-1, 1) * 1e-3 * est$period)
      expect_lt(rss_by_lm(y, times, est$period, h) - 1e-9,
                rss_by_lm(y, times, est$period + d, h))
    j <- which.max(pr$loglik)
    expect_true(pr$period[max(1L, j - 1L)] <= est$period &&
                  est$period <= pr$period[min(nrow(pr), j + 1L)])
  }
})

test_that("the likelihood-ratio interval has the chi-square drop at its ends and covers the period", {
  times <- seq(0, 100, 4)
  y <- cyclic_profiles(25, times, 30, 1.2)
  est <- estimate_period(y, times, ngrid = 2000)
  cut <- est$loglik - stats::qchisq(0.95, 1) / 2
  at <- stats::approx(est$profile$period, est$profile$loglik, est$interval)$y
  expect_equal(at, c(cut, cut), tolerance = 1e-6)
  wider <- estimate_period(y, times, ngrid = 2000, level = 0.99)
  expect_lt(wider$interval[1], est$interval[1])
  expect_gt(wider$interval[2], est$interval[2])
  # With independent errors the interval is valid: over repeated draws it
  # covers the true period about 95% of the time.
  covered <- vapply(1:40, function(r) {
    e <- estimate_period(cyclic_profiles(25, times, 30, 1.2), times, ngrid = 400)
    e$interval[1] <= 30 && 30 <= e$interval[2]
  }, logical(1))
  expect_gte(mean(covered), 0.8)
})

test_that("the bootstrap interval is reproducible and leaves the session's stream alone", {
  times <- seq(0, 60, 3)
  y <- cyclic_profiles(40, times, 20, 0.6)
  set.seed(9)
  before <- .Random.seed
  a <- estimate_period(y, times, nboot = 50, seed = 3)
  expect_identical(.Random.seed, before)
  b <- estimate_period(y, times, nboot = 50, seed = 3)
  expect_identical(a$boot, b$boot)
  expect_length(a$boot, 50L)
  expect_true(all(a$boot %in% a$profile$period))
  expect_true(a$boot_interval[1] <= a$boot_interval[2])
  expect_lt(abs(stats::median(a$boot) / 20 - 1), 0.03)
  expect_null(estimate_period(y, times)$boot_interval)
})

test_that("the estimate works as the period of fourier_basis and in a model formula", {
  times <- seq(0, 119, 7)
  y <- cyclic_profiles(30, times, 63, 0.3)
  est <- estimate_period(y, times)
  expect_identical(as.numeric(est), est$period)
  expect_identical(unclass(fourier_basis(times, period = est)),
                   unclass(fourier_basis(times, period = est$period)))
  f <- ~ 0 + fourier_basis(times, period = est, harmonics = 2)
  mm <- stats::model.matrix(f, data.frame(times = times))
  expect_equal(unname(mm[, 3]), sin(2 * pi * times / est$period))
})

test_that("print and plot show the estimate and its intervals", {
  times <- 0:30
  y <- cyclic_profiles(20, times, 8, 0.3)
  est <- estimate_period(y, times, nboot = 20, seed = 1)
  out <- capture.output(print(est))
  expect_match(out[1], format(signif(est$period, 4)), fixed = TRUE)
  expect_true(any(grepl("likelihood-ratio interval", out)))
  expect_true(any(grepl("bootstrap interval (20 resamples", out, fixed = TRUE)))
  edge <- estimate_period(y, times, range = c(10, 20))
  expect_true(any(grepl("edge of the range", capture.output(print(edge)))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(est), est)
})

test_that("incomplete profiles are dropped with a message", {
  times <- 0:20
  y <- cyclic_profiles(20, times, 7, 0.3)
  y2 <- y
  y2[c(3, 8), 5] <- NA
  expect_message(e2 <- estimate_period(y2, times), "dropped 2 of 20")
  expect_equal(e2$n, 18L)
  expect_equal(e2$period, estimate_period(y[-c(3, 8), ], times)$period)
})

test_that("a single profile, given as a vector or one row, has its period estimated", {
  times <- 0:30
  y <- cyclic_profiles(3, times, 8, 0.2)
  one <- estimate_period(y[2, ], times)
  expect_identical(one$n, 1L)
  expect_lt(abs(one$period / 8 - 1), 0.03)
  expect_equal(one$profile, estimate_period(y[2, , drop = FALSE], times)$profile)
  # A constant profile among varying ones is fitted exactly by the constant
  # term at every period, so the estimate does not move.
  flat <- estimate_period(rbind(y, 5), times)
  expect_equal(flat$period, estimate_period(y, times)$period, tolerance = 1e-6)
  # Dates are days since the first.
  expect_message(d <- estimate_period(y, as.Date("2023-12-30") + times),
                 "dates converted to days since 2023-12-30")
  expect_equal(d$period, estimate_period(y, times)$period)
})

test_that("bad input is refused with a message naming the argument", {
  times <- 0:11
  y <- matrix(rnorm(5 * 12), 5)
  cases <- list(
    list(quote(estimate_period(letters, times)), "numeric matrix"),
    list(quote(estimate_period(data.frame(a = "x", b = "y", c = 1), 1)),
         "non-numeric column(s): a, b"),
    list(quote(estimate_period(matrix(NA_real_, 2, 12), times)),
         "y has no complete profile: each of its 2 row(s) has missing or non-finite values"),
    list(quote(estimate_period(y)), "'times' is missing: give the 12 design points"),
    list(quote(estimate_period(y, NULL)), "'times' is missing: give the 12 design points"),
    list(quote(estimate_period(y, 0:10)), "'times' must hold 12"),
    list(quote(estimate_period(y, c(0:10, NA))), "'times' has 1 missing value(s) (at position 12)"),
    list(quote(estimate_period(y, as.POSIXct("2024-01-01", tz = "UTC") + 60 * times)),
         "'times' holds date-times (POSIXct)"),
    # Constant profiles fit every period exactly: there is nothing to find.
    list(quote(estimate_period(matrix(4, 5, 12), times)),
         "every value of y is the same (4): there is no variation"),
    list(quote(estimate_period(matrix(1:5, 5, 12), times)),
         "every profile of y is constant over its design points"),
    list(quote(estimate_period(matrix(1:12, 1), times, nboot = 10)),
         "the bootstrap resamples the profiles and needs at least 2; y has 1"),
    list(quote(estimate_period(y, times, harmonics = 0)), "'harmonics' must be one whole number >= 1"),
    list(quote(estimate_period(y, times, harmonics = 1.5)), "'harmonics' must be one whole number >= 1"),
    list(quote(estimate_period(y, times, harmonics = 6)),
         "12 distinct times cannot resolve 6 harmonic(s): a Fourier series with 2 * harmonics + 1 = 13 terms needs at least 14 distinct times"),
    list(quote(estimate_period(y[, 1:3], 0:2)), "3 distinct times cannot resolve 1 harmonic(s)"),
    list(quote(estimate_period(y, times, range = c(10, 5))), "'range' must be two finite periods 0 < range[1] < range[2]"),
    list(quote(estimate_period(y, times, range = c(0, 5))), "'range' must be two finite periods"),
    list(quote(estimate_period(y, times, range = 5)), "'range' must be two finite periods"),
    list(quote(estimate_period(y, times, ngrid = 2)), "'ngrid' must be at least 3"),
    list(quote(estimate_period(y, times, level = 1)), "'level' must be one number strictly between 0 and 1"),
    list(quote(estimate_period(y, times, nboot = -1)), "'nboot' must be one whole number >= 0")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
