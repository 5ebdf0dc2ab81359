set.seed(505)

# The check is internal; summary() is its public face.
boundary_check <- corvane:::boundary_check

# A hand-made two-cluster fit at m = 4 design points with two error groups
# (points 1-2 and 3-4): the mean error variances are
#   cluster 1: (0.4 + 0.4 + 0.6 + 0.6) / 4 = 0.5,  cluster 2: (1 + 1 + 3 + 3) / 4 = 2,
# the profile effect (u = 1, D_k = 0.004) adds 0.004 per measurement, ratios
# 0.008 and 0.002, and the shared effect (v = 2 I, mean diag(v v') = 4) adds
# 4 theta_k = 2 and 0.04, ratios 4 and 0.02.
fixture <- function(ncov = 1L, shared = TRUE, theta = c(0.5, 0.01),
                    D = c(0.004, 0.004)) {
  list(g = 2L, ncov = ncov, shared = shared,
       u = matrix(1, 4, 1), v = 2 * diag(4),
       w = cbind(c(1, 1, 0, 0), c(0, 0, 1, 1)),
       parameters = list(sigma = cbind(c(0.4, 0.6), c(1, 3)),
                         D = array(D, c(1, 1, 2)), theta = theta))
}

test_that("the ratios are the variance each effect adds per measurement over the error variance", {
  b <- boundary_check(fixture())
  expect_equal(b$ratios$error_variance, c(0.5, 2))
  expect_equal(b$ratios$profile, c(0.008, 0.002))
  expect_equal(b$ratios$shared, c(4, 0.02))
  # A two-column u: trace(D u'u) / m with u'u = [[4, 2], [2, 2]] and
  # D = [[0.1, 0.05], [0.05, 0.2]] is (0.4 + 0.1 + 0.1 + 0.4) / 4 = 0.25.
  f <- fixture()
  f$u <- cbind(1, c(0, 0, 1, 1))
  f$parameters$D <- array(c(0.1, 0.05, 0.05, 0.2), c(2, 2, 2))
  expect_equal(boundary_check(f)$ratios$profile, c(0.25 / 0.5, 0.25 / 2))
})

test_that("components below the tolerance are named with the smaller model", {
  cases <- list(
    b_everywhere = list(obj = fixture(), tol = 1e-2, b = c(TRUE, TRUE),
                        c = c(FALSE, FALSE), say = "ncov = \"none\""),
    c_in_one = list(obj = fixture(), tol = 0.03, b = c(TRUE, TRUE),
                    c = c(FALSE, TRUE), say = "cluster 2 \\(theta"),
    c_everywhere = list(obj = fixture(theta = c(1e-4, 1e-3)), tol = 1e-2,
                        b = c(TRUE, TRUE), c = c(TRUE, TRUE),
                        say = "shared = FALSE fits as well"),
    b_in_one = list(obj = fixture(ncov = 3L, D = c(0.5, 0.004)), tol = 1e-2,
                    b = c(FALSE, TRUE), c = c(FALSE, FALSE),
                    say = "cluster 2 \\(trace"),
    nothing_small = list(obj = fixture(D = c(1, 1)), tol = 1e-3,
                         b = c(FALSE, FALSE), c = c(FALSE, FALSE), say = NULL),
    absent_effects = list(obj = fixture(ncov = 0L, shared = FALSE), tol = 1e-2,
                          b = c(FALSE, FALSE), c = c(FALSE, FALSE), say = NULL)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    b <- boundary_check(cs$obj, tol = cs$tol)
    expect_identical(b$profile_small, cs$b, info = nm)
    expect_identical(b$shared_small, cs$c, info = nm)
    expect_identical(length(b$notes), sum(any(cs$b), any(cs$c)), info = nm)
    if (!is.null(cs$say))
      expect_true(any(grepl(cs$say, b$notes)), info = nm)
  }
  absent <- boundary_check(fixture(ncov = 0L, shared = FALSE))$ratios
  expect_true(all(is.na(absent$profile)) && all(is.na(absent$shared)))
})

test_that("summary of a fit says which effect the data do not support", {
  cases <- list(
    no_shared = list(sim = list(sd_c = 0), flag = "shared cluster effect c",
                     smaller = "shared = FALSE", at = c(FALSE, TRUE)),
    no_profile = list(sim = list(sd_b = 0), flag = "profile effect b",
                      smaller = "ncov = \"none\"", at = c(TRUE, FALSE)),
    both_present = list(sim = list(), flag = NULL, smaller = NULL, at = c(FALSE, FALSE))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    sim <- do.call(simulate_profiles, c(list(n = 90, g = 3, seed = 5), cs$sim))
    fit <- corvane(sim$y, g = 3, times = sim$times, u = ~ 1, shared = TRUE, v = diag(12),
                   nstart = 3, seed = 1)
    s <- summary(fit)
    out <- capture.output(print(s))
    # The accessor reads the same flags, one row per cluster.
    ab <- at_boundary(fit)
    expect_identical(dimnames(ab), list(paste("cluster", 1:3), c("profile", "shared")))
    expect_identical(unname(ab), matrix(rep(cs$at, each = 3), 3), info = nm)
    if (is.null(cs$flag)) {
      expect_length(s$boundary$notes, 0L)
      expect_false(any(grepl("at their boundary", out)), info = nm)
    } else {
      expect_true(any(grepl("at their boundary", out)), info = nm)
      # The notes are wrapped to the console's width: read them as one text.
      flat <- gsub("\\s+", " ", paste(out, collapse = " "))
      expect_true(grepl(cs$flag, flat, fixed = TRUE), info = nm)
      expect_true(grepl(cs$smaller, flat, fixed = TRUE), info = nm)
    }
  }
})
