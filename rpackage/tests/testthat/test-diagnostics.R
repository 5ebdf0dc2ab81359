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
        "the best start of g = %s stopped at the iteration limit (itmax = %d) without meeting the tolerance (g = %d was chosen)",
        paste(cs$hit, collapse = ", "), cs$itmax, r$value$g), info = info)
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
