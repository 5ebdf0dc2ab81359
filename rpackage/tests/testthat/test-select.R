set.seed(101)

test_that("known clusters are recovered and g is chosen by BIC", {
  cases <- list(
    list(g = 2, n = 60, m = 10, seed = 21),
    list(g = 3, n = 90, m = 12, seed = 22),
    list(g = 4, n = 100, m = 16, seed = 23)
  )
  for (cs in cases) {
    sim <- simulate_profiles(n = cs$n, g = cs$g, m = cs$m, seed = cs$seed)
    fit <- fit_quietly(corvane(sim$y, g = 1:(cs$g + 2), times = sim$times, seed = 1,
                   nstart = 6))
    info <- sprintf("true g = %d", cs$g)
    expect_equal(fit$g, cs$g, info = info)
    expect_gt(adjusted_rand(fit$classification, sim$cluster), 0.95)
    tab <- fit$criteria
    expect_equal(tab$g, 1:(cs$g + 2), info = info)
    expect_equal(tab$g[which.min(tab$BIC)], cs$g, info = info)
    expect_true(all(tab$BIC[tab$g != cs$g] > tab$BIC[tab$g == cs$g]),
                info = info)
  }
})

test_that("the criterion argument picks g from its own column", {
  fit <- fit_quietly(corvane(sim3$y, g = 1:6, times = sim3$times,
                                  criterion = "AIC", seed = 4, nstart = 4))
  expect_equal(fit$criterion, "AIC")
  expect_equal(fit$g, fit$criteria$g[which.min(fit$criteria$AIC)])
  expect_equal(fit$aic, min(fit$criteria$AIC, na.rm = TRUE))
})

test_that("a choice at the edge of the range of g is warned about", {
  expect_warning(fit <- fit_quietly(corvane(sim3$y, g = 1:2, times = sim3$times,
                                seed = 1, nstart = 3)),
                 "g = 2, the largest value tried")
  expect_equal(fit$g, 2L)
  expect_warning(fit_quietly(corvane(sim3$y, g = 3:4, times = sim3$times, seed = 1,
                         nstart = 3)),
                 "g = 3, the smallest value tried")
})

test_that("select_g gives the kept fit of another g", {
  fit <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times,
                                  seed = 3, nstart = 4))
  f2 <- select_g(fit, 2)
  expect_equal(f2$g, 2L)
  expect_equal(ncol(f2$z), 2L)
  expect_equal(f2$bic, fit$criteria$BIC[fit$criteria$g == 2])
  expect_equal(f2$criteria, fit$criteria)
  expect_error(select_g(fit, 7), "g = 7 was not tried")
  # Several g, even all tried, are refused for what they are.
  expect_error(select_g(fit, c(2, 3)),
               "select_g\\(\\) takes one g \\(it returns the object of one fit\\), not 2 values; for several, call it for each: lapply\\(c\\(2, 3\\)")
  expect_error(select_g(fit, integer(0)), "takes one g .*not 0 values")
  expect_error(select_g(fit, "2"), "'g' must be one number of clusters, one of 2, 3, 4")
})

test_that("same seed, same result, with and without parallel starts", {
  skip_on_os("windows")
  args <- list(y = sim3$y, g = 1:4, times = sim3$times, nstart = 5, seed = 99)
  a <- fit_quietly(do.call(corvane, args))
  b <- fit_quietly(do.call(corvane, c(args, cores = 2)))
  c <- fit_quietly(do.call(corvane, args))
  for (other in list(b, c)) {
    expect_identical(other$criteria, a$criteria)
    expect_identical(other$z, a$z)
    expect_identical(other$parameters, a$parameters)
    expect_identical(other$lk, a$lk)
  }
})

test_that("a given seed leaves the session's random stream alone", {
  set.seed(5)
  before <- .Random.seed
  fit <- corvane(sim3$y, g = 3, times = sim3$times, seed = 1, nstart = 3)
  expect_identical(.Random.seed, before)
  # Without a seed the starts come from the session's stream.
  set.seed(8)
  a <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3)
  set.seed(8)
  b <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3)
  expect_identical(a$start_seed, b$start_seed)
  expect_identical(a$z, b$z)
})

test_that("every start is counted, one start for g = 1", {
  # The k-means partitions are distinct and at most nstart per g, Ward's
  # adds at most one; random partitions come on top of them, from the same
  # seeds. The starts from the neighbouring g come after all of these.
  ctl <- function(...) corvane_control(neighbours = FALSE, ...)
  fit <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times,
                             seed = 6, nstart = 7, control = ctl()))
  st <- fit$criteria$starts
  expect_identical(st[1], 1L)
  expect_true(all(st[-1] >= 1L & st[-1] <= 8L))
  expect_equal(fit$criteria$failed, c(0L, 0L, 0L, 0L))
  more <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, seed = 6,
                              nstart = 7, control = ctl(random = 3)))
  expect_identical(more$criteria$starts, st + c(0L, 3L, 3L, 3L))
  both <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, seed = 6,
                              nstart = 7))
  expect_true(all(both$criteria$starts >= st))
})

test_that("failed starts are counted per g, as the failure notes say", {
  # With g equal to the number of profiles k-means cannot form the classes:
  # each space it runs in (the curves, and the profiles once nstart >= 2)
  # counts one failed start, and the random partitions (all singletons)
  # fit; g = 1 has its one start.
  y <- simulate_profiles(n = 12, g = 2, m = 6, seed = 3)$y[1:4, ]
  cases <- data.frame(nstart = c(1L, 2L, 5L), random = c(1L, 1L, 3L),
                      failed = c(1L, 2L, 2L))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- sprintf("nstart = %d", cs$nstart)
    fit <- suppressWarnings(corvane(y, g = c(1, 4), times = 0:5, nstart = cs$nstart, seed = 1,
                                    control = corvane_control(itmax = 50,
                                                              random = cs$random)))
    starts <- cs$failed + cs$random
    expect_identical(fit$criteria$starts, c(1L, starts), info = info)
    expect_identical(fit$criteria$failed, c(0L, cs$failed), info = info)
    expect_identical(fit$failures, sprintf(
      "g = 4: %d of %d starts failed (%d: k-means could not form g non-empty classes)",
      cs$failed, starts, cs$failed), info = info)
  }
  expect_error(corvane(y, g = 4, times = 0:5, nstart = 3, seed = 1,
                       control = corvane_control(random = 0)),
               "every start failed:\n  g = 4: 2 of 2 starts failed")
})
