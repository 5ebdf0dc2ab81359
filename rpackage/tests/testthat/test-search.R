# The model search: candidate partitions, the estimated remaining gain of a
# history, the rule that drops starts, and the schedule against running
# every start to the end.

test_that("the remaining gain is Aitken's geometric tail, with its edge cases", {
  geo <- function(a, d = 5, t = 8) -100 + cumsum(d * a^(0:(t - 1)))
  eps <- .Machine$double.eps
  cases <- list(
    list(name = "geometric, a = 0.9", lk = geo(0.9), gap = 5 * 0.9^7 / 0.1),
    list(name = "geometric, a = 0.5", lk = geo(0.5), gap = 5 * 0.5^7 / 0.5),
    list(name = "alternating increments", lk = c(0, 2, 1), gap = 1),
    list(name = "growing increments", lk = c(0, 1, 3), gap = Inf),
    list(name = "equal increments", lk = c(0, 1, 2), gap = Inf),
    list(name = "a flat start", lk = c(5, 5, 6), gap = Inf),
    list(name = "too short", lk = c(0, 1), gap = Inf),
    list(name = "at the rounding level", lk = c(-1e4, -1e4 + 1, -1e4 + 1 + 1e4 * eps),
         gap = 0))
  for (cs in cases)
    expect_equal(corvane:::limit_gap(cs$lk), cs$gap, info = cs$name)
  # On a geometric history the gap plus the value before the last step is
  # the limit.
  lk <- geo(0.8, t = 12)
  expect_equal(lk[11] + corvane:::limit_gap(lk), -100 + 5 / 0.2)
})

# Units of one g as the schedule holds them after a round: a history, done
# or not.
unit_lk <- function(lk, done = FALSE)
  list(g = 3L, s = 1L, done = done,
       fit = list(ok = TRUE, lk = lk, loglik = lk[length(lk)],
                  iterations = length(lk)))

test_that("a start behind the best survives while its estimated limit can still win", {
  geo <- function(start, d, a, t = 20) start + cumsum(d * a^(0:(t - 1)))
  fast <- unit_lk(geo(-1100, 50, 0.3), done = TRUE)      # converged near -1028.6
  slow <- unit_lk(geo(-1400, 12, 0.985))                 # at -1172, 514 to go
  stuck <- unit_lk(geo(-1300, 30, 0.5))                  # at -1240, 0.0001 to go
  out <- corvane:::drop_rule(list(fast, slow, stuck))
  expect_false(isTRUE(out[[2]]$dropped))
  expect_true(out[[3]]$dropped)
  expect_true(out[[3]]$done)
  # A dropped start keeps its history for the record, nothing of its fit.
  expect_identical(out[[3]]$fit$lk, stuck$fit$lk)
  expect_null(out[[3]]$fit$z)
  # The best start itself is never dropped, even when it is still running.
  lead <- unit_lk(geo(-1000, 1, 0.1))
  out <- corvane:::drop_rule(list(lead, stuck))
  expect_false(isTRUE(out[[1]]$dropped))
  expect_true(out[[2]]$dropped)
  # A start closer than the margin per profile stays whatever its estimate:
  # EM may still leave a plateau.
  close <- unit_lk(geo(-1100, 10, 0.5))                  # at -1080, 52 behind
  expect_true(corvane:::drop_rule(list(fast, close), n = 1)[[2]]$dropped)
  expect_false(isTRUE(corvane:::drop_rule(list(fast, close), n = 1000)[[2]]$dropped))
  # keep = c(iterations, k) keeps at most k per g, the largest first.
  out <- corvane:::drop_rule(list(unit_lk(geo(-1400, 12, 0.985)),
                                  unit_lk(geo(-1300, 12, 0.985)),
                                  unit_lk(geo(-1200, 12, 0.985))), keep = c(20L, 1L))
  expect_identical(vapply(out, function(u) isTRUE(u$dropped), logical(1)),
                   c(TRUE, TRUE, FALSE))
})

test_that("a start on a better start's posteriors is dropped, by the same rule at any n", {
  # Three components: half the profiles, 49 % and a small one of 1 %.
  hard <- function(cl, g = 3L) {
    z <- matrix(0.01, length(cl), g)
    z[cbind(seq_along(cl), cl)] <- 0.98
    z
  }
  with_z <- function(u, z) {
    u$fit$z <- z
    u$fit$classification <- max.col(z, "first")
    u
  }
  geo <- function(start, d, a, t = 20) start + cumsum(d * a^(0:(t - 1)))
  for (n in c(2000L, 20000L)) {
    cl <- rep(1:3, c(n / 2, 0.49 * n, 0.01 * n))
    za <- hard(cl)
    # The same fit, labels permuted, with 0.3 of the posterior moved from
    # component 1 to 2 on one profile in a thousand: 0.06 % of component
    # 1's mass, a tie at every n (one entry differs by 0.3).
    zn <- za
    moved <- seq(1L, n / 2, by = 1000L)
    zn[moved, 1:2] <- zn[moved, 1:2] + c(-0.3, 0.3)
    zn <- zn[, c(3, 1, 2)]
    # The small component placed elsewhere: half of its profiles swapped
    # with as many of component 1. Only 1 % of the profiles differ, but
    # half of that component's mass: a slow start that may still win.
    small <- which(cl == 3L)[seq_len(0.005 * n)]
    cs <- cl
    cs[small] <- 1L
    cs[seq_len(0.005 * n)] <- 3L
    best <- with_z(unit_lk(geo(-1100, 50, 0.3), done = TRUE), za)
    slow <- with_z(unit_lk(geo(-1400, 12, 0.985)), hard(cs))
    near <- with_z(unit_lk(geo(-1350, 12, 0.985)), zn)
    # Both are far behind and could still catch up by their estimated gain,
    # so only the posteriors decide.
    out <- corvane:::drop_rule(list(best, slow, near), n = n, margin = 0, tie = TRUE)
    expect_identical(vapply(out, function(u) isTRUE(u$dropped), logical(1)),
                     c(FALSE, FALSE, TRUE), info = n)
    expect_true(corvane:::same_posteriors(best$fit, near$fit), info = n)
    expect_false(corvane:::same_posteriors(best$fit, slow$fit), info = n)
    expect_false(corvane:::same_posteriors(near$fit, slow$fit), info = n)
    # The test column by column is the one on the whole matrices: b's
    # columns put in a's order, then the masses each column differs by.
    whole <- function(a, b, tol = 1e-3) {
      g <- ncol(a$z)
      tab <- table(factor(a$classification, seq_len(g)), factor(b$classification, seq_len(g)))
      perm <- max.col(t(tab), "first")
      if (anyDuplicated(perm)) return(FALSE)
      zb <- matrix(0, nrow(b$z), g)
      zb[, perm] <- b$z
      all(colSums(abs(a$z - zb)) <= tol * pmax(colSums(a$z), colSums(zb)))
    }
    for (tol in c(1e-4, 6e-4, 1e-3, 0.5))
      for (pair in list(list(best, near), list(near, best), list(best, slow), list(near, slow)))
        expect_identical(corvane:::same_posteriors(pair[[1L]]$fit, pair[[2L]]$fit, tol),
                         whole(pair[[1L]]$fit, pair[[2L]]$fit, tol), info = paste(n, tol))
    # Without ties the rule keeps both.
    out <- corvane:::drop_rule(list(best, slow, near), n = n, margin = 0)
    expect_false(any(vapply(out, function(u) isTRUE(u$dropped), logical(1))), info = n)
  }
})

test_that("a g above the best that cannot come within reach keeps only its leading start", {
  geo <- function(start, d, a, t = 30) start + cumsum(d * a^(0:(t - 1)))
  # BIC = -2 loglik + 100 g and AIC = -2 loglik + 10 g.
  unit <- function(g, lk, done = FALSE) {
    u <- unit_lk(lk, done)
    u$g <- as.integer(g)
    u$fit$bic <- -2 * u$fit$loglik + 100 * g
    u$fit$aic <- -2 * u$fit$loglik + 10 * g
    u
  }
  units <- list(
    # g = 2, running, below the best g and far behind it (BIC 2200): its
    # search stays whole.
    unit(2, geo(-1200, 100, 0.5)), unit(2, geo(-1210, 100, 0.5)),
    # g = 3, finished, BIC 2100: the best.
    unit(3, geo(-1100, 100, 0.5), done = TRUE),
    # g = 4: at BIC 2150 now, but its leader (at -875.2, 11.3 to go by its
    # estimate) might reach 2105.1 with twice that gain: a close choice.
    unit(4, geo(-1105, 24, 0.9)), unit(4, geo(-1120, 24, 0.9)),
    # g = 5: converging at BIC 2300 and 2320, far above the best.
    unit(5, geo(-1100, 100, 0.5)), unit(5, geo(-1110, 100, 0.5)))
  dropped <- function(us) which(vapply(us, function(u) isTRUE(u$dropped), logical(1)))
  cases <- list(
    list(name = "reach 10", reach = 10, crit = "BIC", far = 5L, dropped = 7L),
    list(name = "reach 0: the close g too", reach = 0, crit = "BIC", far = 4:5,
         dropped = c(5L, 7L)),
    list(name = "reach 100", reach = 100, crit = "BIC", far = 5L, dropped = 7L),
    # Under AIC g = 4 leads (1790.4 reached) and g = 5 (1850) is within 100.
    list(name = "AIC, reach 100", reach = 100, crit = "AIC", far = integer(0),
         dropped = integer(0)),
    list(name = "full search", reach = Inf, crit = "BIC", far = integer(0),
         dropped = integer(0)))
  for (cs in cases) {
    shared <- list(ctl = list(reach = cs$reach, criterion = cs$crit))
    expect_identical(corvane:::beyond_reach(units, shared), cs$far, info = cs$name)
    out <- corvane:::limit_above_best(units, shared)
    expect_identical(dropped(out), cs$dropped, info = cs$name)
  }
  # The starts set aside are parked with their history, and come back once
  # the bounds put their g within reach, not before.
  out <- corvane:::limit_above_best(units, list(ctl = list(reach = 10, criterion = "BIC")))
  expect_true(out[[7]]$parked)
  expect_identical(out[[7]]$fit$lk, units[[7]]$fit$lk)
  expect_identical(corvane:::parked_back(out, list(ctl = list(reach = 10, criterion = "BIC"))),
                   integer(0))
  expect_identical(corvane:::parked_back(out, list(ctl = list(reach = 1000, criterion = "BIC"))),
                   7L)
  # A running start whose gain cannot be estimated yet keeps its g in reach.
  young <- c(units, list(unit(5, c(-1500, -1400))))
  shared <- list(ctl = list(reach = 10, criterion = "BIC"))
  expect_identical(corvane:::beyond_reach(young, shared), integer(0))
  # Once every start has finished, the bounds are the fits themselves: the
  # neighbour passes skip the g they leave out of reach.
  done <- lapply(units, function(u) { u$done <- TRUE; u })
  expect_identical(corvane:::beyond_reach(done, shared), 4:5)
})

test_that("the limit above the best g leaves the fits at and below it, and close g, as they were", {
  # sim3 with bursts: BIC chooses g = 3, and g = 4 is 28.5 above it.
  fit <- function(reach)
    fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, nstart = 5, seed = 99,
                        control = corvane_control(burst = 5, reach = reach)))
  full <- fit(Inf)
  lim <- fit(10)
  expect_identical(full$g, 3L)
  expect_identical(lim$g, 3L)
  expect_identical(lim$criteria[1:3, ], full$criteria[1:3, ])
  expect_identical(lim$models[[3]]$z, full$models[[3]]$z)
  # At g = 4 only the leading start ran on, and no neighbour start came.
  expect_lt(lim$criteria$starts[4], full$criteria$starts[4])
  expect_gt(lim$criteria$BIC[4], lim$criteria$BIC[3] + 10)
  # Within reach (a close choice) the full search runs.
  expect_identical(fit(100)$criteria, full$criteria)
})

test_that("candidate partitions are distinct, from both spaces, at most nstart", {
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  sp <- corvane:::partition_spaces(sim3$y, des)
  cp <- corvane:::with_seed(1, corvane:::candidate_partitions(sp, 3L, 6L))
  expect_lte(length(cp$parts), 6L)
  expect_gte(length(cp$parts), 1L)
  keys <- vapply(cp$parts, paste, character(1), collapse = "")
  expect_false(anyDuplicated(keys) > 0)
  for (cl in cp$parts) {
    expect_identical(cl, corvane:::canonical_labels(cl))
    expect_setequal(cl, 1:3)
    expect_length(cl, nrow(sim3$y))
  }
  expect_true(all(cp$kinds %in% c("k-means of the curves", "k-means of the profiles")))
  # Three well separated clusters: the best k-means partition is the truth.
  expect_equal(adjusted_rand(cp$parts[[1]], sim3$cluster), 1)
  # Random partitions come after them, every class present.
  cr <- corvane:::with_seed(1, corvane:::candidate_partitions(sp, 3L, 6L,
                                                               random = 2L))
  expect_identical(cr$parts[seq_along(cp$parts)], cp$parts)
  expect_identical(tail(cr$kinds, 2), c("random", "random"))
  expect_setequal(tail(cr$parts, 1)[[1]], 1:3)
  # More classes than distinct profiles: both spaces say why.
  y4 <- sim3$y[c(1:3, 1:3), ]
  none <- corvane:::candidate_partitions(corvane:::partition_spaces(y4, des), 4L, 4L)
  expect_length(none$parts, 0L)
  expect_identical(none$reasons, rep("k-means could not form g non-empty classes", 2))
})

test_that("restarts on a subset, refined on all rows, give the partition of all rows", {
  sim <- simulate_profiles(n = 600, g = 4, m = 10, seed = 2)
  z <- sim$y
  full <- corvane:::with_seed(3, corvane:::kmeans_restarts(z, 4L, 10L, 2L))
  sub <- corvane:::with_seed(3, corvane:::kmeans_restarts(z, 4L, 10L, 2L, nsub = 150L))
  expect_length(sub$parts[[1]], 600L)
  expect_equal(adjusted_rand(sub$parts[[1]], full$parts[[1]]), 1)
  expect_equal(adjusted_rand(full$parts[[1]], sim$cluster), 1)
})

test_that("the schedule reaches the optimum of running every start to the end", {
  # Each set: the best log-likelihood per g with dropping equals that with
  # every start run to convergence (burst = 0), under both methods. On sim3
  # at g = 4 the winning start is the slowest after the first burst: it is
  # 4 below the best and its increments still grow (a component splits late).
  sets <- list(
    list(name = "sim3", y = sim3$y, times = sim3$times, g = 2:4),
    list(name = "weak, 5 clusters", g = 3:6,
         sim = simulate_profiles(n = 150, g = 5, m = 12, amplitude = 1, seed = 7)))
  for (st in sets) {
    y <- if (is.null(st$sim)) st$y else st$sim$y
    times <- if (is.null(st$sim)) st$times else st$sim$times
    for (method in c("em", "squarem")) {
      info <- paste(st$name, method)
      fit <- function(burst)
        fit_quietly(corvane(y, g = st$g, times = times, u = ~ 1, nstart = 6, seed = 4,
                            control = corvane_control(method = method, burst = burst,
                                                      tol = 1e-6)))
      sched <- fit(20L)
      brute <- fit(0L)
      expect_equal(sched$criteria$loglik, brute$criteria$loglik, tolerance = 1e-7,
                   info = info)
      expect_identical(sched$g, brute$g, info = info)
    }
  }
})

test_that("starts from the neighbouring g split the merged class and merge the split one", {
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  z <- corvane:::partition_spaces(sim3$y, des)$curves
  truth <- corvane:::canonical_labels(sim3$cluster)
  # Two of the three clusters merged: the best split is the truth.
  merged <- truth
  merged[merged == 2L] <- 1L
  merged <- corvane:::canonical_labels(merged)
  sp <- corvane:::with_seed(1, corvane:::neighbour_splits(z, merged, 2L))
  expect_length(sp, 2L)
  expect_equal(adjusted_rand(sp[[1]], truth), 1)
  for (cl in sp) expect_setequal(cl, 1:3)
  # One cluster cut in two halves at random: the cheapest merge is the truth,
  # and every merge has one class fewer.
  cut <- truth
  in3 <- which(truth == 3L)
  cut[in3[seq(1, length(in3), by = 2)]] <- 4L
  mg <- corvane:::neighbour_merges(z, cut, 3L)
  expect_length(mg, 3L)
  expect_identical(mg[[1]], truth)
  for (cl in mg) expect_setequal(cl, 1:3)
  # A fit whose components but one took no profile has nothing to merge.
  expect_identical(corvane:::neighbour_merges(z, rep(2L, nrow(z)), 3L), list())
  # Classes too small to split are left alone; labels with gaps are read
  # as classes.
  tiny <- c(1L, 1L, 1L, 3L, 3L, 3L, 3L, 3L)
  zt <- cbind(c(0, 0.1, 0.2, 5, 5.1, 9, 9.1, 9.2), 0)
  st <- corvane:::with_seed(1, corvane:::neighbour_splits(zt, tiny, 2L))
  expect_length(st, 1L)
  expect_identical(st[[1]], c(1L, 1L, 1L, 2L, 2L, 3L, 3L, 3L))
})

test_that("Ward's tree on a subset of the curves gives a partition of every profile", {
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  sp <- corvane:::partition_spaces(sim3$y, des)
  expect_equal(adjusted_rand(corvane:::ward_partition(sp, 3L), sim3$cluster), 1)
  # A tree of 30 of the 90 profiles: the others go to the nearest class mean.
  sp$tree <- corvane:::ward_tree(sp$curves, nsub = 30L)
  expect_length(sp$tree$rows, 30L)
  cl <- corvane:::ward_partition(sp, 3L)
  expect_length(cl, 90L)
  expect_equal(adjusted_rand(cl, sim3$cluster), 1)
  expect_null(corvane:::ward_partition(sp, 31L))
})

test_that("degenerate data give a fit and worded warnings, not an internal error", {
  # Found by random hostile inputs: profiles equal up to 1e-12 noise, whose
  # best g = 2 fit puts every profile in one class (no two classes for the
  # neighbour merges), and the diagonal D whose blocks all went to 0 (no
  # coordinates left for the acceleration).
  set.seed(3)
  near <- t(replicate(20, sin(1:8) + rnorm(8, sd = 1e-12)))
  cases <- list(
    list(name = "equal profiles", y = near, ncov = "common", warn = "fewer classes than"),
    list(name = "diagonal D at 0, two points", y = matrix(rnorm(40), 20, 2),
         ncov = "diagonal", warn = NA),
    list(name = "diagonal D at 0, binary values",
         y = matrix(sample(0:1, 48, TRUE), 4, 12), ncov = "diagonal", warn = NA))
  for (cs in cases) {
    warns <- character(0)
    fit <- withCallingHandlers(
      corvane(cs$y, g = 1:2, times = seq_len(ncol(cs$y)), ncov = cs$ncov, seed = 1,
              verbose = FALSE,
              control = corvane_control(itmax = 200)),
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_s3_class(fit, "corvane")
    expect_identical(fit$g, 1L, info = cs$name)
    expect_true(all(is.finite(fit$criteria$BIC)), info = cs$name)
    if (!is.na(cs$warn))
      expect_true(any(grepl(cs$warn, warns)), info = paste(cs$name, warns))
  }
  # The merge of a fit in one class has nothing to merge.
  expect_identical(corvane:::neighbour_merges(near, rep(1L, 20), 3L), list())
})
