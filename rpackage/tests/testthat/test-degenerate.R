# Fits whose covariance collapsed: the smallest-variance measure, the
# flag, the warning, and that the choice of g and of the model passes
# over them.

# The smallest eigenvalue of u D_k u' + diag(w sigma_k) over k, over the
# data's variance, computed here from the fit as returned (in y's units).
collapse_ratio <- function(fit, f) {
  vy <- mean(apply(fit$y, 2L, stats::var))
  min(vapply(seq_len(ncol(f$sigma)), function(k) {
    b <- fit$u %*% f$D[, , k] %*% t(fit$u) + diag(drop(fit$w %*% f$sigma[, k]), ncol(fit$y))
    min(eigen(b, symmetric = TRUE, only.values = TRUE)$values)
  }, numeric(1))) / vy
}

test_that("the collapse measure is the smallest eigenvalue of a component's covariance", {
  one <- matrix(1, 3, 1)
  w1 <- matrix(1, 3, 1)
  # Eigenvalues of d 11' + s I (m = 3): s twice and s + 3 d; of D + s I:
  # those of D plus s.
  cases <- list(
    list(what = "error variance collapsed under a level effect",
         des = list(u = one, w = w1), sigma = matrix(1e-12, 1, 1),
         D = array(2, c(1, 1, 1)), want = 1e-12),
    list(what = "error variance collapsed, effect spans every point",
         des = list(u = diag(3), w = w1), sigma = matrix(1e-12, 1, 1),
         D = array(diag(c(2, 3, 4)), c(3, 3, 1)), want = 2 + 1e-12),
    list(what = "no collapse: the smallest error variance",
         des = list(u = one, w = w1), sigma = matrix(c(0.5, 0.3), 1, 2),
         D = array(1, c(1, 1, 2)), want = 0.3),
    list(what = "second component collapsed",
         des = list(u = one, w = w1), sigma = matrix(c(0.5, 1e-20), 1, 2),
         D = array(1, c(1, 1, 2)), want = 1e-20),
    list(what = "one error group of two collapsed",
         des = list(u = one, w = cbind(c(1, 1, 0), c(0, 0, 1))),
         sigma = matrix(c(1, 1e-15), 2, 1), D = array(0, c(1, 1, 1)), want = 1e-15)
  )
  for (cs in cases) {
    r <- corvane:::variance_ratio(list(sigma = cs$sigma, D = cs$D), cs$des, vy = 1)
    expect_equal(r, cs$want, tolerance = 1e-6, info = cs$what)
    expect_identical(corvane:::collapsed_ratio(r), cs$want < 1e-6, info = cs$what)
    # The ratio is relative to the data's variance.
    expect_equal(corvane:::variance_ratio(list(sigma = cs$sigma, D = cs$D), cs$des, vy = 4),
                 cs$want / 4, tolerance = 1e-6, info = cs$what)
  }
})

test_that("on Orthodont the collapsing starts give way and no degenerate fit is chosen", {
  for (nc in c("none", "unrestricted")) {
    warned <- character(0)
    fit <- withCallingHandlers(
      corvane(distance ~ age | Subject, data = nlme::Orthodont, g = 1:6, ncov = nc,
              u = ~ 1, seed = 1, verbose = FALSE),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    hit <- grep("degenerate", warned, value = TRUE)
    # Under "unrestricted" the one-profile classes start at the column
    # variances and now fail or reach sound fits: none is degenerate there.
    expect_length(hit, if (nc == "none") 1L else 0L)
    if (nc == "none") {
      expect_match(hit, "the best start's fit was degenerate", info = nc)
      # The warning names the g whose best start was displaced.
      swapped <- Filter(function(f) !is.null(f$replaced), fit$models)
      expect_identical(sub("^g = ([0-9, ]+):.*", "\\1", hit),
                       paste(names(swapped), collapse = ", "), info = nc)
    }
    tab <- fit$criteria
    expect_false(any(tab$degenerate), info = nc)
    for (gg in names(fit$models)) {
      f <- fit$models[[gg]]
      expect_gt(collapse_ratio(fit, f), 1e-6)
      expect_equal(f$variance_ratio, collapse_ratio(fit, f), tolerance = 1e-8, info = gg)
      # A collapsed component made the log-likelihood positive; the real
      # fits of these 108 distances are far below 0.
      expect_lt(f$loglik, 0)
    }
    # The start that displaced a degenerate one is named with the collapse
    # of the fit it displaced.
    swapped <- Filter(function(f) !is.null(f$replaced), fit$models)
    if (nc == "none") expect_gt(length(swapped), 0L) else expect_length(swapped, 0L)
    expect_true(all(vapply(swapped, `[[`, numeric(1), "replaced") < 1e-6), info = nc)
  }
})

# Thirty noisy profiles and six identical ones far from them: with the shared
# effect at every design point, a component holding the six alone fits them
# exactly (x beta_k + v c_k reaches any curve), so every start of g >= 2
# (which separates them) collapses.
collapse_data <- local({
  sim <- simulate_profiles(n = 30, g = 1, m = 8, seed = 5)
  y <- rbind(sim$y, matrix(sim$y[1, ] + 6, 6, ncol(sim$y), byrow = TRUE))
  rownames(y) <- paste0("p", seq_len(nrow(y)))
  list(y = y, times = sim$times)
})

catch_warnings <- function(expr) {
  warned <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warned)
}

test_that("a g whose every start collapsed is flagged, named once and not chosen", {
  res <- catch_warnings(corvane(collapse_data$y, g = 1:3, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                                ncov = "none", nstart = 3, seed = 1, verbose = FALSE))
  fit <- res$value
  tab <- fit$criteria
  expect_identical(tab$degenerate, c(FALSE, TRUE, TRUE))
  # The degenerate fits have the smaller BIC, and still g = 1 is chosen,
  # with no warning that the smallest g was taken.
  expect_true(all(tab$BIC[2:3] < tab$BIC[1]))
  expect_identical(fit$g, 1L)
  hit <- grep("degenerate", res$warnings, value = TRUE)
  expect_length(hit, 1L)
  expect_match(hit, "^g = 2, 3: a component's covariance collapsed to [0-9.]+e-[0-9]+ of the data's variance")
  expect_match(hit, "the fit is degenerate and was not chosen")
  expect_false(any(grepl("largest value tried", res$warnings)))
  for (gg in 2:3) expect_lt(collapse_ratio(fit, fit$models[[as.character(gg)]]), 1e-6)

  # Asked for explicitly, the degenerate fit is returned with a warning.
  expect_warning(f2 <- select_g(fit, 2), "g = 2 is degenerate")
  expect_identical(f2$g, 2L)
  expect_no_warning(select_g(fit, 1))
  expect_true(is_degenerate(f2))
  expect_false(is_degenerate(fit))
  # Its coefficients have no covariance.
  expect_warning(v <- vcov(f2), "the fit is degenerate")
  expect_true(all(is.na(diag(v))))

  out <- capture.output(print(fit))
  expect_true(any(grepl("degenerate fits .*not chosen: g = 2, g = 3", out)))
  expect_false(any(grepl("the fit in use is degenerate", out)))
  expect_true(any(grepl("the fit in use is degenerate", capture.output(print(f2)))))
  # The summary names them under its criteria table, and says so of a
  # degenerate fit in use.
  sm <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^degenerate fits .*not chosen: g = 2, g = 3", sm)))
  expect_true(any(grepl("the fit in use is degenerate", capture.output(print(summary(f2))))))
})

test_that("with several models a degenerate (model, g) is passed over", {
  res <- catch_warnings(corvane(collapse_data$y, g = 1:3, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                                ncov = c("none", "diagonal"), nstart = 3, seed = 1,
                                verbose = FALSE))
  fit <- res$value
  tab <- fit$model_table
  expect_identical(tab$degenerate[tab$g == 1L], c(FALSE, FALSE))
  expect_true(all(tab$degenerate[tab$g > 1L]))
  # The smallest BIC of the table is degenerate; the choice is the best of
  # the rest.
  expect_true(tab$degenerate[which.min(tab$BIC)])
  ok <- which(!tab$degenerate)
  best <- ok[which.min(tab$BIC[ok])]
  expect_identical(fit$model, as.character(tab$model[best]))
  expect_identical(fit$g, tab$g[best])
  hit <- grep("degenerate", res$warnings, value = TRUE)
  expect_length(hit, 1L)
  expect_match(hit, "g = 2, 3 \\(model 'none, shared'\\)")
  expect_match(hit, "g = 2, 3 \\(model 'diagonal, shared'\\)")
  # select_model's default g passes over them too; summary's best g of
  # each model as well.
  expect_identical(select_model(fit, "none, shared")$g, 1L)
  expect_identical(summary(fit)$best_by_model$g, c(1L, 1L))
  # A model left with degenerate fits only has no default g to offer.
  cand <- fit$candidates[["none, shared"]]$criteria
  fit$candidates[["none, shared"]]$criteria$degenerate[cand$g == 1L] <- TRUE
  expect_error(select_model(fit, "none, shared"), "is degenerate or failed; give g")
  expect_warning(f3 <- select_model(fit, "none, shared", g = 3), "g = 3 is degenerate")
  expect_identical(c(f3$model, as.character(f3$g)), c("none, shared", "3"))
})

test_that("every criterion passes over the degenerate fits", {
  for (crit in c("BIC", "AIC", "ICL")) {
    fit <- suppressWarnings(corvane(collapse_data$y, g = 1:3, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                                    ncov = "none", nstart = 3, seed = 1, verbose = FALSE,
                                    criterion = crit))
    tab <- fit$criteria
    expect_true(all(tab[[crit]][tab$degenerate] < tab[[crit]][!tab$degenerate]), info = crit)
    expect_identical(fit$g, 1L, info = crit)
  }
})

test_that("when every fit is degenerate the fit stops and says so", {
  err <- tryCatch(corvane(collapse_data$y, g = 2:3, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                          ncov = "none", nstart = 3, seed = 1, verbose = FALSE),
                  error = conditionMessage)
  expect_match(err, "^every fit is degenerate, so none can be chosen")
  expect_match(err, "g = 2, 3: a component's covariance collapsed")
})

test_that("resume tests the continued fit for a collapse", {
  fit <- suppressWarnings(corvane(collapse_data$y, g = 1:2, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                                  ncov = "none", nstart = 3, seed = 1, verbose = FALSE))
  f2 <- suppressWarnings(select_g(fit, 2))
  res <- catch_warnings(resume(f2, itmax = 50))
  expect_true(any(grepl("continued fit with g = 2 is degenerate", res$warnings)))
  r2 <- res$value
  expect_true(r2$criteria$degenerate[r2$criteria$g == 2L])
  expect_lt(r2$models[["2"]]$variance_ratio, 1e-6)
  expect_equal(r2$models[["2"]]$variance_ratio, collapse_ratio(r2, r2$models[["2"]]),
               tolerance = 1e-6)
  # A sound fit stays unflagged and draws no such warning.
  r1 <- catch_warnings(resume(select_g(fit, 1), itmax = 50))
  expect_false(any(grepl("degenerate", r1$warnings)))
  expect_false(r1$value$criteria$degenerate[r1$value$criteria$g == 1L])
  expect_gt(r1$value$models[["1"]]$variance_ratio, 1e-6)
})

test_that("neighbour passes are not seeded from a degenerate fit", {
  des <- list(u = matrix(1, 3, 1), w = matrix(1, 3, 1))
  unit <- function(ll, sigma, cl) list(
    g = 2L, done = TRUE,
    fit = list(ok = TRUE, loglik = ll, sigma = matrix(sigma, 1, 2),
               D = array(1, c(1, 1, 2)), classification = cl))
  units <- list(unit(-10, 0.5, c(1L, 1L, 2L)), unit(50, 1e-12, c(1L, 2L, 2L)),
                unit(-20, 0.4, c(2L, 1L, 1L)), list(g = 3L, done = TRUE, fit = list(ok = FALSE)))
  shared <- list(des = des, vy = 1)
  # Without the test the collapsed unit, with the largest log-likelihood,
  # would be the seed; with it, the best sound one is.
  expect_identical(corvane:::best_unit_fit(units, 2L)$loglik, 50)
  expect_identical(corvane:::best_unit_fit(units, 2L, shared)$loglik, -10)
  expect_null(corvane:::best_unit_fit(units[2L], 2L, shared))
  expect_null(corvane:::best_unit_fit(units, 3L, shared))
})

test_that("the criteria plot leaves degenerate fits out and notes a g at the top of the range", {
  fit <- suppressWarnings(corvane(collapse_data$y, g = 1:3, times = collapse_data$times,
                                shared = TRUE, v = diag(8),
                                  ncov = "none", nstart = 3, seed = 1, verbose = FALSE))
  note <- corvane:::criteria_note(fit)
  expect_match(note, "degenerate fits \\(x\\) at g = 2, 3 are left out")
  expect_false(grepl("select_g", note))
  sim <- simulate_profiles(n = 60, g = 3, seed = 2)
  top <- suppressWarnings(corvane(sim$y, g = 1:2, times = sim$times, nstart = 2, seed = 1,
                                  verbose = FALSE))
  expect_identical(top$g, 2L)
  expect_match(corvane:::criteria_note(top), "BIC is lowest at the largest g tried.*select_g\\(\\)")
  # The note is about the criterion's pick, whichever g is selected.
  expect_match(corvane:::criteria_note(select_g(top, 1)), "BIC is lowest at the largest g tried")
  mid <- suppressWarnings(corvane(sim$y, g = 2:4, times = sim$times, nstart = 2, seed = 1,
                                  verbose = FALSE))
  expect_identical(mid$g, 3L)
  expect_null(corvane:::criteria_note(mid))
  expect_null(corvane:::criteria_note(select_g(mid, 4)))
  # The warning of the fit points to the same remedy.
  expect_warning(corvane(sim$y, g = 1:2, times = sim$times, nstart = 2, seed = 1,
                         verbose = FALSE), "choose the number with select_g\\(\\)")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, what = "criteria"))
  expect_silent(plot(top, what = "criteria"))
})
