set.seed(707)

# Every warning of one evaluation, muffled, with the value.
collect_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

test_that("the iteration-limit warning names every g whose best start hit itmax", {
  # On sim3 the best start of g = 4 needs more than 60 iterations, those of
  # g = 1, 2 and 3 fewer: with itmax = 60 the chosen g = 3 converged, yet the
  # criteria compared it with an unfinished fit. At itmax = 10 none is
  # done.
  args <- list(y = sim3$y, g = 1:4, times = sim3$times, u = ~ 1, shared = TRUE, v = diag(12),
               nstart = 3, seed = 1)
  full <- fit_quietly(do.call(corvane, args))
  expect_true(all(full$criteria$converged))
  cases <- list(
    list(itmax = 60L, hit = 4L),
    list(itmax = 10L, hit = 1:4),
    list(itmax = 1000L, hit = integer(0))
  )
  for (cs in cases) {
    r <- collect_warnings(do.call(corvane, c(args, list(control = corvane_control(itmax = cs$itmax)))))
    info <- sprintf("itmax = %d", cs$itmax)
    expect_identical(r$value$criteria$g[!r$value$criteria$converged], cs$hit,
                     info = info)
    lim <- grep("iteration limit", r$warnings, value = TRUE)
    if (length(cs$hit)) {
      expect_identical(lim, sprintf(
        "the best start of g = %s stopped at the iteration limit (itmax = %d) without meeting the tolerance (g = %d was chosen); resume(fit) continues %s for up to %d more iterations (resume(fit, itmax = k) for k)%s",
        paste(cs$hit, collapse = ", "), cs$itmax, r$value$g,
        if (all(cs$hit == r$value$g)) "it" else "the fit in use", 4L * cs$itmax,
        if (all(cs$hit == r$value$g)) "" else ", resume(select_g(fit, g)) the fit of another g"), info = info)
    } else {
      expect_length(lim, 0L)
    }
  }
  # select_g() warns about the fit it hands back.
  f60 <- fit_quietly(suppressWarnings(do.call(corvane, c(args, list(control = corvane_control(itmax = 60L))))))
  expect_warning(select_g(f60, 4), "the fit with g = 4 stopped at the iteration limit \\(itmax = 60\\)")
  expect_no_warning(select_g(f60, 3))
})

test_that("a k-means error is told apart from a failed partition and reported with its message", {
  y <- sim3$y
  oom <- function(...) stop("cannot allocate vector of size 7.5 Gb")
  cases <- list(
    list(name = "fewer distinct profiles than g", y = y[rep(1:3, 4), ], g = 4L,
         kmeans = stats::kmeans,
         reason = "k-means could not form g non-empty classes"),
    list(name = "g equal to the number of profiles", y = y[1:4, ], g = 4L,
         kmeans = stats::kmeans,
         reason = "k-means could not form g non-empty classes"),
    list(name = "k-means reports an empty cluster", y = y, g = 3L,
         kmeans = function(...) stop("empty cluster: try a better set of initial centers",
                                     call. = FALSE),
         reason = "k-means could not form g non-empty classes"),
    list(name = "a partition with an empty class", y = y, g = 3L,
         kmeans = function(...) list(cluster = rep(1:2, length.out = nrow(y))),
         reason = "k-means could not form g non-empty classes"),
    list(name = "allocation failure", y = y, g = 3L, kmeans = oom,
         reason = "k-means stopped with an error: cannot allocate vector of size 7.5 Gb")
  )
  for (cs in cases) {
    r <- corvane:::with_seed(1, corvane:::kmeans_restarts(cs$y, cs$g, 3L, 2L,
                                                         kmeans = cs$kmeans))
    expect_identical(r, list(parts = list(), reason = cs$reason), info = cs$name)
  }
  ok <- corvane:::with_seed(1, corvane:::kmeans_restarts(y, 3L, 3L, 2L))
  expect_setequal(ok$parts[[1]], 1:3)
  # Both k-means spaces pass the reason on; Ward's partition and random
  # partitions do not use k-means and are still made.
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  sp <- corvane:::partition_spaces(y, des)
  cp <- corvane:::with_seed(1, corvane:::candidate_partitions(sp, 3L, 4L,
                                                             random = 2L, kmeans = oom))
  expect_identical(cp$reasons, rep(cases[[5]]$reason, 2))
  expect_identical(cp$kinds, c("Ward of the curves", "random", "random"))
  for (cl in cp$parts) expect_setequal(cl, 1:3)
})

test_that("a fit stopped at itmax is told why EM was slow and how to continue", {
  skip_if_not_installed("nlme")
  # nlme's Oxboys: the boys' ages differ, so the 16 design points are 44 %
  # empty, and the boys differ in height far more than their noise; EM is
  # slow at every g > 1.
  r <- collect_warnings(suppressMessages(corvane(
    nlme::Oxboys, g = 2:3, seed = 1, nstart = 1,
    control = corvane_control(random = 0, neighbours = FALSE))))
  slow <- grep("^EM ", r$warnings, value = TRUE)
  expect_length(slow, 1L)
  # Both g stop at the limit. The message names those whose last increments
  # shrink steadily enough to give a pace: g = 3, and g = 2 or not as the
  # last digits of the start fall (EM creeps along a ridge here for 1000
  # iterations).
  expect_identical(r$value$criteria$converged, c(FALSE, FALSE))
  expect_match(slow, "at g = (2, )?3 ")
  expect_match(slow, "44% of the cells are missing \\(profiles that do not share their times: the design points are all 16 times\\)")
  expect_match(slow, "the profile effects vary [0-9]+ times as much as the errors")
  expect_match(slow, "continue the chosen fit with resume\\(fit, itmax = [0-9]+\\), or refit with control = corvane_control\\(itmax = [0-9]+\\)$")
  # The advice given is enough: resume() with it converges.
  give <- as.integer(sub(".*resume\\(fit, itmax = ([0-9]+)\\).*", "\\1", slow))
  expect_gt(give, r$value$itmax)
  expect_true(suppressWarnings(resume(r$value, itmax = give))$converged)
  # A geometric tail gives the pace and the iterations it needs: with
  # increments 0.01 a^t, a = 0.999, the gain left is 0.01 a / (1 - a) after
  # the last, and the limit rule needs log(tol / gap) / log(a) more.
  lk <- cumsum(0.01 * 0.999^(0:99))
  obj <- list(criteria = data.frame(g = 2L, converged = FALSE), g = 2L, itmax = 100L,
              tol = 5e-3, models = list("2" = list(lk = lk, D = array(1, c(1, 1, 1)),
                                                   sigma = matrix(1), pro = 1)),
              y = matrix(0, 2, 2), u = matrix(1, 2, 1), w = matrix(1, 2, 1))
  gap <- 0.01 * 0.999^99 * 0.999 / 0.001
  need <- ceiling(log(5e-3 / gap) / log(0.999))
  expect_warning(corvane:::warn_slow(obj),
                 sprintf("at g = 2 each iteration gains only 0.1%% of what is left to gain\\. At that pace it needs at least %d more iterations", need))
  # A fit that converged has nothing to say.
  obj$criteria$converged <- TRUE
  expect_silent(corvane:::warn_slow(obj))
})

test_that("a cluster with fewer profiles than its own parameters is named", {
  # Two clusters of 20 and one far-off profile: at g = 3 it is a cluster of
  # its own, with one profile for its 4 mean coefficients and its error
  # variance.
  sim <- simulate_profiles(n = 40, g = 2, m = 8, seed = 5)
  y <- rbind(sim$y, sim$y[1, ] + 30)
  r <- collect_warnings(corvane(y, g = 2:3, times = sim$times, nstart = 3, seed = 1))
  k <- which(tabulate(r$value$classification, 3L) == 1L)
  expect_identical(r$value$g, 3L)
  expect_length(k, 1L)
  expect_true(any(r$warnings == sprintf(
    "cluster(s) %d of the fit with g = 3 hold 1 profile(s), fewer than the 5 parameters each cluster has of its own (mean coefficients 4, error variances 1): their estimates rest on those profiles alone; consider a smaller g (select_g(fit, 2)) or a model with fewer parameters per cluster",
    k)), info = paste(r$warnings, collapse = "\n"))
  # The count follows the model: a per-cluster D (unrestricted, level and
  # slope) adds 3, pooled error variances take 1 away.
  obj <- r$value
  expect_identical(corvane:::own_parameters(obj), c(mean = 4L, error = 1L, D = 0L, theta = 0L))
  obj$ncov <- 3L
  obj$variance <- "equal"
  obj$shared <- TRUE
  expect_identical(corvane:::own_parameters(obj), c(mean = 4L, error = 0L, D = 3L, theta = 1L))
  # Clusters of 20 are not named.
  two <- collect_warnings(corvane(sim$y, g = 2, times = sim$times, nstart = 3, seed = 1))
  expect_false(any(grepl("parameters each cluster has", two$warnings)))
})
