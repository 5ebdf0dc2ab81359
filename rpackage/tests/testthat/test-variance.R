# Error variances pooled over the components (variance = "equal") against
# one set per component ("varying"): the pooled fit keeps one column of
# sigma for every cluster under both methods, complete and with missing
# cells; its iteration is the posterior-size-weighted mean of the varying
# one; it counts (g - 1) ne fewer parameters; the criterion compares the two
# as candidates; one cluster gives the same fit; resume() and update() keep
# or change the setting; bad values are refused in words.
set.seed(404)

sim <- simulate_profiles(n = 60, g = 2, seed = 4)
w_two <- cbind(early = rep(c(1, 0), c(6, 6)), late = rep(c(0, 1), c(6, 6)))
y_gap <- sim$y
y_gap[matrix(stats::runif(length(y_gap)) < 0.1, nrow(y_gap))] <- NA

var_fit <- function(variance, y = sim$y, w = NULL, method = "squarem", g = 2,
                    shared = FALSE, ...) {
  fit_quietly(corvane(y, g = g, times = sim$times, w = w, shared = shared,
                      variance = variance, nstart = 2, seed = 1, verbose = FALSE,
                      control = corvane_control(method = method), ...))
}

# Evaluates a fit, letting through every warning but that of a run stopped
# at the iteration limit.
at_limit <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("stopped at the iteration limit", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

# Every column of a sigma matrix the same bits as the first.
same_columns <- function(s) identical(s, s[, rep(1L, ncol(s)), drop = FALSE])

cases <- expand.grid(method = c("em", "squarem"), gaps = c(FALSE, TRUE),
                     ne = 1:2, stringsAsFactors = FALSE)

test_that("equal error variances are one column of sigma, with (g - 1) ne fewer parameters", {
  for (a in seq_len(nrow(cases))) {
    cs <- cases[a, ]
    info <- sprintf("%s, %s, ne = %d", cs$method,
                    if (cs$gaps) "missing cells" else "complete", cs$ne)
    y <- if (cs$gaps) y_gap else sim$y
    w <- if (cs$ne == 2L) w_two
    fe <- var_fit("equal", y, w, cs$method)
    fv <- var_fit("varying", y, w, cs$method)
    expect_identical(c(fe$variance, fv$variance), c("equal", "varying"), info = info)
    expect_true(same_columns(fe$parameters$sigma), info = info)
    expect_true(same_columns(fe$parameters$estep$sigma), info = info)
    expect_false(same_columns(fv$parameters$sigma), info = info)
    expect_identical(fe$df, fv$df - (2L - 1L) * cs$ne, info = info)
    n <- nrow(y)
    expect_equal(fe$bic, -2 * fe$loglik + fe$df * log(n), tolerance = 1e-12, info = info)
    expect_equal(fe$aic, -2 * fe$loglik + 2 * fe$df, tolerance = 1e-12, info = info)
    expect_identical(fe$criteria$df[fe$criteria$g == 2L], fe$df, info = info)
    # Plain EM raises the log-likelihood at every iteration where the
    # iteration is an exact EM step: on the observed cells, or with one
    # error group (SQUAREM's history also holds its extrapolated points).
    if (cs$method == "em" && (cs$gaps || cs$ne == 1L))
      expect_true(all(diff(fe$lk) >= -1e-9 * abs(fe$lk[-1])), info = info)
    # The same clusters as the varying fit on these well-separated data.
    expect_identical(adjusted_rand(fe$classification, fv$classification), 1, info = info)
  }
})

test_that("one engine iteration pools the varying update with weights nk / n", {
  for (gaps in c(FALSE, TRUE)) {
    y <- if (gaps) y_gap else sim$y
    fe <- var_fit("equal", y, w_two, "em")
    des <- list(x = fe$x, u = fe$u, v = fe$v, w = fe$w)
    p <- fe$parameters
    par <- corvane:::engine_par(p$pro, p$beta, p$sigma, p$D, p$theta)
    obs <- if (gaps) !is.na(y)
    one <- function(equal) {
      eng <- corvane:::engine_new(y, des, 2L, list(ncov = fe$ncov, cflag = 0L,
                                                   equal = equal), obs)
      on.exit(corvane:::engine_free(eng))
      corvane:::engine_iterate(eng, par, 1L)
    }
    rv <- one(0L)
    re <- one(1L)
    expect_identical(c(rv$status, re$status), c(0L, 0L))
    expect_identical(rv$lk, re$lk)
    # pro after the iteration is nk / n.
    want <- drop(matrix(rv$sigma, 2) %*% rv$pro)
    expect_equal(re$sigma, rep(want, 2), tolerance = 1e-12, info = paste("gaps", gaps))
    expect_identical(re$pro, rv$pro)
    expect_identical(re$dmat, rv$dmat)
    # beta_k is the generalised least-squares step under the new A (two
    # error groups of different variance), with or without missing cells:
    # the pooled A moves it differently.
    expect_false(identical(re$beta, rv$beta))
  }
})

test_that("starts and SQUAREM's coordinates hold one set of pooled error variances", {
  # A start's error variances pooled with its proportions as weights.
  expect_equal(corvane:::pool_sigma(c(1, 2, 3, 4), c(0.25, 0.75), 2L),
               rep(c(0.25 * 1 + 0.75 * 3, 0.25 * 2 + 0.75 * 4), 2), tolerance = 1e-15)
  expect_identical(corvane:::pool_sigma(c(0.3, 0.7), 1, 1L), c(0.3, 0.7))
  co_v <- sqref$accel_coords(3L, 2L, 1L, 2L, 1L, 1L, 1)
  co_e <- sqref$accel_coords(3L, 2L, 1L, 2L, 1L, 1L, 1, equal = 1L)
  par <- corvane:::engine_par(c(0.2, 0.3, 0.5), 1:6, rep(c(0.5, 2), 3),
                              array(diag(0.3, 1), c(1, 1, 3)), c(0.1, 0.2, 0.3))
  zv <- co_v$to_vec(par)
  ze <- co_e$to_vec(par)
  expect_identical(length(zv) - length(ze), (3L - 1L) * 2L)
  # Any point of the pooled coordinates, moved at random, maps back to
  # equal columns; the round trip returns the parameters.
  back <- co_e$from_vec(ze + stats::rnorm(length(ze), sd = 0.1))
  expect_true(same_columns(matrix(back$sigma, 2)))
  expect_equal(co_e$from_vec(ze)$sigma, par$sigma, tolerance = 1e-14)
})

test_that("with one cluster equal and varying error variances give the same fit", {
  for (a in seq_len(nrow(cases))) {
    cs <- cases[a, ]
    y <- if (cs$gaps) y_gap else sim$y
    w <- if (cs$ne == 2L) w_two
    # One case runs to itmax under either setting; the comparison holds
    # there all the same.
    fe <- at_limit(var_fit("equal", y, w, cs$method, g = 1))
    fv <- at_limit(var_fit("varying", y, w, cs$method, g = 1))
    info <- paste(cs$method, cs$gaps, cs$ne)
    expect_identical(fe$parameters, fv$parameters, info = info)
    expect_identical(fe$lk, fv$lk, info = info)
    expect_identical(c(fe$loglik, fe$bic, fe$df), c(fv$loglik, fv$bic, fv$df), info = info)
    expect_identical(fe$z, fv$z, info = info)
  }
})

test_that("the criterion chooses between equal and varying error variances", {
  fit <- fit_quietly(corvane(sim$y, g = 1:3, times = sim$times, w = w_two,
                             shared = FALSE, variance = c("varying", "equal"),
                             nstart = 2, seed = 1, verbose = FALSE))
  nm <- c("common, no shared, varying variances", "common, no shared, equal variances")
  expect_identical(levels(fit$model_table$model), nm)
  expect_identical(names(fit$candidates), nm)
  tab <- fit$model_table
  expect_identical(unique(tab$variance[tab$model == nm[2]]), "equal")
  expect_identical(unique(tab$variance[tab$model == nm[1]]), "varying")
  dv <- tab$df[tab$model == nm[1]]
  de <- tab$df[tab$model == nm[2]]
  expect_identical(dv - de, (1:3 - 1L) * 2L)
  expect_equal(tab$BIC, -2 * tab$loglik + tab$df * log(nrow(sim$y)), tolerance = 1e-12)
  i <- which.min(tab$BIC)
  expect_identical(c(fit$model, fit$g), c(as.character(tab$model[i]), tab$g[i]))
  expect_identical(fit$variance, as.character(tab$variance[i]))
  expect_identical(fit$candidates[[nm[2]]]$variance, "equal")
  # The same fits as one model at a time, and as a list of models.
  alone <- fit_quietly(corvane(sim$y, g = 1:3, times = sim$times, w = w_two,
                               shared = FALSE, variance = "equal", nstart = 2,
                               seed = 1, verbose = FALSE))
  expect_identical(alone$model, "common, no shared, equal variances")
  expect_identical(alone$criteria$BIC, tab$BIC[tab$model == nm[2]])
  listed <- fit_quietly(corvane(sim$y, g = 1:3, times = sim$times, w = w_two,
                                shared = FALSE, nstart = 2, seed = 1, verbose = FALSE,
                                models = list(v = list(), e = list(variance = "equal"))))
  expect_identical(listed$model_table$BIC, tab$BIC)
  expect_identical(listed$model_table$variance, tab$variance)
  # select_model() takes the other candidate with its setting.
  other <- select_model(fit, if (fit$variance == "equal") nm[1] else nm[2])
  expect_false(identical(other$variance, fit$variance))
  expect_identical(same_columns(other$parameters$sigma), other$variance == "equal")
})

test_that("print and summary say which error variances the fit has", {
  fe <- var_fit("equal")
  fv <- var_fit("varying")
  expect_output(print(fe), "equal error variances across the clusters")
  expect_output(print(fv), "varying error variances across the clusters")
  expect_output(print(summary(fe)), "ne = 1 error group \\(equal error variances\\)")
  expect_output(print(summary(fv)), "\\(varying error variances\\)")
  expect_identical(c(VarCorr(fe)$variance, VarCorr(fv)$variance), c("equal", "varying"))
  expect_output(print(VarCorr(fe)), "Error variances sigma (equal: one set for all clusters)",
                fixed = TRUE)
  out <- capture.output(print(VarCorr(fe)))
  expect_false(any(grepl("cluster 2", out[grep("Error variances", out):length(out)])))
})

test_that("resume() keeps the pooled error variances and update() can change them", {
  fe <- var_fit("equal", w = w_two)
  expect_warning(short <- corvane(y_gap, g = 2, times = sim$times, w = w_two,
                                  shared = FALSE, variance = "equal", nstart = 2,
                                  seed = 1, verbose = FALSE,
                                  control = corvane_control(itmax = 8, method = "em")),
                 "iteration limit")
  for (method in c("em", "squarem")) {
    more <- suppressWarnings(resume(short, itmax = 200, method = method))
    expect_identical(more$variance, "equal")
    expect_true(same_columns(more$parameters$sigma), info = method)
    expect_identical(more$df, short$df)
    expect_gte(more$loglik, short$loglik - 1e-8 * abs(short$loglik))
  }
  expect_error(resume(short, variance = "varying"), "'variance' would change")
  fv <- update(short, variance = "varying", control = corvane_control(method = "em"))
  expect_identical(fv$variance, "varying")
  expect_identical(fv$df, short$df + 2L * (2L - 1L))
  # Predicted posteriors of the data under the fit's own parameters.
  expect_equal(predict(fe)$z, fe$z, tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("bad error-variance settings are refused in words", {
  bad <- list(list(variance = "pooled", msg = "not \"pooled\""),
              list(variance = 1, msg = "must be \"varying\" or \"equal\""),
              list(variance = NA_character_, msg = "must be \"varying\" or \"equal\""),
              list(variance = character(0), msg = "must be \"varying\" or \"equal\""),
              list(variance = c("equal", "equal"), msg = "the same value twice"))
  for (b in bad)
    expect_error(corvane(sim$y, g = 2, times = sim$times, variance = b$variance,
                         verbose = FALSE), b$msg, fixed = TRUE, info = deparse(b$variance))
  expect_error(corvane(sim$y, g = 2, times = sim$times, verbose = FALSE,
                       models = list(a = list(variance = "pooled"))),
               "model 'a': 'variance' must be \"varying\" or \"equal\"", fixed = TRUE)
  expect_error(corvane(sim$y, g = 2, times = sim$times, verbose = FALSE,
                       models = list(a = list(variance = c("equal", "varying")))),
               "model 'a': 'variance' must be \"varying\" or \"equal\"", fixed = TRUE)
  expect_error(corvane(sim$y, g = 2, times = sim$times, verbose = FALSE,
                       variance = c("varying", "equal"), models = list(a = list())),
               "not both", fixed = TRUE)
})
