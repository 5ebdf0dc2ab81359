set.seed(202)

small <- simulate_profiles(n = 12, g = 2, m = 6, seed = 3)
y0 <- small$y
with_na <- y0
with_na[3, 2] <- NA
with_na[7, 5] <- Inf

test_that("bad inputs are refused before the compiled call, with the problem named", {
  df_bad <- as.data.frame(y0)
  df_bad$label <- "a"
  df_bad$batch <- factor("b")
  stamps <- as.POSIXct("2024-05-01 08:00", tz = "UTC") + 3600 * (0:5)
  cases <- list(
    list(args = list(y = with_na, na_action = "fail"),
         msg = "missing or non-finite values in 2 of 12 rows: 3 \\(p3\\), 7 \\(p7\\); remove them, or use na_action = \"model\" or \"drop\""),
    list(args = list(y = with_na, drop_incomplete = FALSE),
         msg = "missing or non-finite values in 2 of 12 rows: 3 \\(p3\\), 7 \\(p7\\)"),
    list(args = list(y = with_na, drop_incomplete = TRUE, na_action = "fail"),
         msg = "drop_incomplete = TRUE asks for na_action = \"drop\" but na_action = \"fail\" was given"),
    list(args = list(y = with_na, na_action = "omit"),
         msg = "'arg' should be one of"),
    list(args = list(y = df_bad), msg = "non-numeric column\\(s\\): label, batch"),
    list(args = list(y = letters), msg = "numeric matrix or data frame"),
    list(args = list(y = y0, times = 1:5), msg = "'times' must hold 6 finite numbers, one per column of y \\(it has 5\\)"),
    list(args = list(y = y0, times = 1:7), msg = "'times' must hold 6 finite numbers, one per column of y \\(it has 7\\)"),
    list(args = list(y = y0, times = c(1, NA, 3:5, NA)),
         msg = "'times' has 2 missing value\\(s\\) \\(at position 2, 6\\); every design point needs a finite time"),
    list(args = list(y = y0, times = c(1:5, Inf)),
         msg = "'times' has 1 missing or non-finite value\\(s\\) \\(at position 6\\)"),
    list(args = list(y = y0, times = stamps),
         msg = "'times' holds date-times \\(POSIXct\\); .*as.numeric\\(difftime\\(t, min\\(t\\), units = \"hours\"\\)\\)"),
    list(args = list(y = y0, times = as.Date(c("2024-01-01", NA, "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"))),
         msg = "'times' has 1 missing value\\(s\\) \\(at position 2\\)"),
    list(args = list(y = y0, times = data.frame(hour = 1:6)),
         msg = "'times' is a data frame \\(columns: hour\\); give the time column itself, e.g. df\\[\\[\"hour\"\\]\\]"),
    list(args = list(y = as.matrix(data.frame(gene = rownames(y0), y0))),
         msg = "y is a character matrix; as.matrix\\(\\) of a data frame with a text column"),
    list(args = list(y = y0[, 1, drop = FALSE]),
         msg = "the profiles have a single design point \\(time 1\\): one value per profile cannot hold a profile model.* at least 2 columns"),
    list(args = list(y = y0[, 1]),
         msg = "y is a plain vector of 12 number\\(s\\): .*at least 2 columns"),
    list(args = list(y = v ~ t | id, data = data.frame(id = 1:5, t = 3, v = 1:5)),
         msg = "single design point \\(time 3\\)"),
    list(args = list(y = y0, x = matrix(1, 5, 2)), msg = "'x' has 5 rows but y has 6 columns"),
    list(args = list(y = y0, u = matrix(1, 7, 1)), msg = "'u' has 7 rows but y has 6 columns"),
    list(args = list(y = y0, v = diag(4)), msg = "'v' has 4 rows but y has 6 columns"),
    list(args = list(y = y0, w = matrix(1, 3, 1)), msg = "'w' has 3 rows but y has 6 columns"),
    list(args = list(y = y0, w = 1:4), msg = "one label per design point \\(6\\), not 4"),
    list(args = list(y = y0, x = cbind(1, 1:6, 2 * (1:6))), msg = "x has rank 2 but 3 columns"),
    list(args = list(y = y0, x = cbind(1, c(1, NaN, 3:6))), msg = "'x' has missing or non-finite values"),
    list(args = list(y = y0, w = cbind(1, c(1, -1, 0, 0, 0, 0))),
         msg = "column\\(s\\) 2 of w sum to zero"),
    list(args = list(y = y0, g = 13), msg = "g = 13 exceeds the number of profiles \\(12\\)"),
    list(args = list(y = y0, g = 1.5), msg = "'g' must hold whole numbers >= 1"),
    list(args = list(y = y0, g = 0:2), msg = "'g' must hold whole numbers >= 1"),
    list(args = list(y = y0, ncov = "banded"), msg = "unknown 'ncov' \"banded\""),
    list(args = list(y = y0, ncov = 7), msg = "'ncov' code must be one of 0 \\(none\\)"),
    list(args = list(y = y0, shared = NA), msg = "'shared' must be TRUE or FALSE"),
    list(args = list(y = y0, nstart = 0), msg = "'nstart' must be one whole number >= 1"),
    list(args = list(y = y0, control = list(itmax = 2.5)), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(y = y0, control = list(tol = -1)), msg = "'tol' must be one finite number >= 0"),
    list(args = list(y = y0, times = as.character(1:6)),
         msg = "'times' must be numeric \\(it is character\\)"),
    list(args = list(y = y0, times = factor(1:6)),
         msg = "'times' must be numeric \\(it is a factor\\)"),
    list(args = list(y = y0, w = cbind(c(1, 1, 1, 0, 0, 0), c(0, 0, -1, 1, 1, 1))),
         msg = "'w' has 1 negative weight\\(s\\) \\(first at design point 3, group 2\\)"),
    list(args = list(y = y0, w = cbind(rep(1, 6), c(0, Inf, 0, 1, 1, 1))),
         msg = "'w' has missing or non-finite values"),
    list(args = list(y = y0[1, , drop = FALSE], g = 1),
         msg = "corvane needs at least 2 profiles; y has 1$"),
    list(args = list(y = with_na[c(1, 3), ], g = 1, drop_incomplete = TRUE),
         msg = "y has 1 \\(1 left after dropping incomplete profiles\\)"),
    list(args = list(y = matrix(2.5, 12, 6)),
         msg = "every value of y is the same \\(2.5\\): there is no variation to fit"),
    list(args = list(y = matrix(1:12, 12, 6)),
         msg = "every profile of y is constant over its design points"),
    list(args = list(y = matrix(rep(1:6, each = 12), 12, 6)),
         msg = "all profiles of y are identical"),
    # The same with missing cells: the checks read the observed values.
    list(args = list(y = local({a <- matrix(2.5, 12, 6); a[1, 1] <- NA; a})),
         msg = "every value of y is the same \\(2.5\\)"),
    list(args = list(y = local({a <- matrix(1:12, 12, 6); a[2, 1:3] <- NA; a})),
         msg = "every profile of y is constant over its design points"),
    list(args = list(y = local({a <- matrix(rep(1:6, each = 12), 12, 6)
                                 a[cbind(1:12, rep(1:6, 2))] <- NA; a})),
         msg = "all profiles of y are identical"),
    list(args = list(y = y0, id = "gene"), msg = "not together with a matrix y"),
    # Designs that would leave parameters unidentified: repeated or equal
    # times, designs wider than the design points or of lower rank.
    list(args = list(y = y0, times = c(0, 0, 1, 2, 2, 3)),
         msg = "'times' repeats 2 value\\(s\\) \\(0 at columns 1, 2, 2 at columns 4, 5\\): each column of y is one design point and needs its own time; give the right times, or, for replicates .* average those columns"),
    list(args = list(y = y0, times = rep(5, 6)),
         msg = "all 6 times are equal \\(5\\): .*give them as 'times'"),
    list(args = list(y = y0, u = matrix(stats::rnorm(42), 6, 7)),
         msg = "'u' has 7 columns for 6 design points: the covariance D_k of the profile effect would not be identified; give 'u' at most 6 columns"),
    list(args = list(y = y0, x = matrix(stats::rnorm(42), 6, 7)),
         msg = "'x' has 7 columns for 6 design points: the cluster mean curves"),
    list(args = list(y = y0, u = cbind(1, 1:6, 3 - 2 * (1:6))),
         msg = "u has rank 2 but 3 columns: column\\(s\\) 3 are combinations of the others, so the covariance D_k .* remove them"),
    list(args = list(y = y0, v = cbind(a = rep(1, 6), b = 2), shared = TRUE),
         msg = "v has rank 1 but 2 columns: column\\(s\\) 2 \\(b\\)"),
    list(args = list(y = y0, w = cbind(1, rep(2, 6))),
         msg = "w has rank 1 but 2 columns: .*the error variances of its groups"),
    list(args = list(y = y0, x = ~ poly(times, 6)),
         msg = "'x' = ~poly\\(times, 6\\) cannot be evaluated at the 6 design points: 'degree' must be less than number of unique points")
  )
  for (cs in cases) {
    expect_error(suppressMessages(
      do.call(corvane, utils::modifyList(list(nstart = 2, seed = 1), cs$args))),
                 cs$msg, info = cs$msg)
  }
})

test_that("incomplete profiles can be dropped, with a message saying how many", {
  expect_message(fit <- corvane(with_na, g = 2, times = small$times, nstart = 3, seed = 1,
                                drop_incomplete = TRUE),
                 "dropped 2 of 12 profiles")
  expect_equal(fit$dropped, c(3L, 7L))
  ref <- corvane(y0[-c(3, 7), ], g = 2, times = small$times, nstart = 3, seed = 1)
  expect_identical(fit$z, ref$z)
  expect_equal(as.data.frame(fit)$row, setdiff(1:12, c(3, 7)))
  expect_error(corvane(matrix(NA_real_, 3, 4), g = 1, drop_incomplete = TRUE),
               "every row of y has missing")
})

test_that("failing starts are counted in words; all failing is an error in words", {
  # Error-group weights of order 1e-320 make every error variance underflow:
  # each start's covariance factorisation fails.
  expect_error(corvane(y0, times = small$times, w = matrix(1e-320, 6, 1), g = 2, nstart = 3, seed = 1),
               "every start failed:\n  g = 2: ([0-9]) of \\1 starts failed \\(\\1: a covariance matrix \\(or x'x\\) was not positive definite\\)")
  # With g equal to the number of profiles k-means cannot run, so each of
  # its two spaces counts one failed start; the two random partitions (all
  # singletons) fit.
  msgs <- character(0)
  fit <- withCallingHandlers(
    corvane(y0[1:4, ], g = 4, times = small$times, nstart = 4, seed = 1,
            control = corvane_control(itmax = 50, random = 2)),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl("some starts failed and were skipped:\n  g = 4: 2 of 4 starts failed \\(2: k-means could not form g non-empty classes\\)",
                        msgs)))
  expect_equal(fit$criteria$failed, 2L)
  expect_equal(fit$g, 4L)
})

test_that("prediction checks its new profiles and takes no unknown arguments", {
  fit <- corvane(y0, g = 2, times = small$times, nstart = 2, seed = 1)
  expect_error(predict(fit, y0[, 1:5]), "newdata has 5 columns but the fit has 6")
  cases <- list(
    list(call = quote(predict(fit, with_na, drop_incomplete = TRUE)),
         msg = "predict\\(\\) does not take 'drop_incomplete'"),
    list(call = quote(predict(fit, y0, "marginal", 3)),
         msg = "predict\\(\\) does not take unnamed arguments"),
    list(call = quote(residuals(fit, kind = "marginal")),
         msg = "residuals\\(\\) does not take 'kind'"),
    list(call = quote(ranef(fit, posterior = TRUE)),
         msg = "ranef\\(\\) does not take 'posterior'"),
    list(call = quote(fixef(fit, 1)), msg = "fixef\\(\\) does not take unnamed arguments"),
    list(call = quote(VarCorr(fit, digits = 3)), msg = "VarCorr\\(\\) does not take 'digits'")
  )
  for (cs in cases) expect_error(eval(cs$call), cs$msg, info = deparse(cs$call))
})

test_that("status codes of the routine have words", {
  cases <- list(
    list(code = -117L, msg = "^invalid argument: a starting proportion is negative or NaN$"),
    list(code = -115L, msg = "^invalid argument: itmax < 1$"),
    list(code = 3L, msg = "not positive definite"),
    list(code = -999L, msg = "^the routine failed with status -999$")
  )
  for (cs in cases) expect_match(corvane:::status_message(cs$code), cs$msg, info = cs$code)
})

test_that("a fit stopped by the iteration limit is warned about", {
  expect_warning(fit <- corvane(sim3$y, g = 3, times = sim3$times,
                                control = corvane_control(itmax = 5),
                                nstart = 2, seed = 1),
                 "stopped at the iteration limit \\(itmax = 5\\)")
  expect_false(fit$converged)
  expect_equal(fit$iterations, 5L)
  expect_length(fit$lk, 5L)
})
