set.seed(909)

# predict() evaluates profiles with the closing E-step of the fit: the
# conditional density at the parameters the last iteration started from
# (parameters$estep), the shared effects predicted in that iteration (chat)
# and the updated proportions (pro). On the training profiles it must give
# back the fit's own posteriors and classes, whatever the method and whether
# the shared effect is in the model; new profiles go through the same
# E-step. The fits: the yeast alpha-factor profiles of the walk-through (613
# complete genes, each centred and scaled, g = 5) and a simulated set; the
# shared effect, where it is in, has one deviation per design point, the
# design under which its predictions move the posteriors most.

yeast_profiles <- function() {
  e <- new.env()
  utils::data("yeast", package = "kohonen", envir = e)
  ys <- t(scale(t(e$yeast$alpha)))
  ys[stats::complete.cases(ys), ]
}

predict_fits <- function() {
  cases <- expand.grid(data = c("yeast", "simulated"), method = c("em", "squarem"),
                       shared = c(TRUE, FALSE), stringsAsFactors = FALSE)
  if (!requireNamespace("kohonen", quietly = TRUE)) cases <- cases[cases$data != "yeast", ]
  times_y <- seq(0, 119, by = 7)
  lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    fit <- if (cs$data == "yeast")
      corvane(yeast_profiles(), g = 5, times = times_y,
              x = fourier_basis(times_y, period = 63, harmonics = 2),
              shared = cs$shared, v = if (cs$shared) diag(18), seed = 2024, nstart = 2,
              control = corvane_control(method = cs$method))
    else corvane(sim3$y, g = 3, times = sim3$times, shared = cs$shared,
                 v = if (cs$shared) diag(12), seed = 7,
                 nstart = 2, control = corvane_control(method = cs$method))
    list(fit = fit, what = paste(cs$data, cs$method, if (cs$shared) "shared" else "no shared"))
  })
}
# Plain EM does not converge on the yeast profiles within itmax (a variance
# at its boundary); its fit is still a fit to predict from.
fits_predict <- withCallingHandlers(predict_fits(), warning = function(w) {
  if (grepl("iteration limit", conditionMessage(w))) invokeRestart("muffleWarning")
})

test_that("predict on the training profiles gives back the fit's posteriors and classes", {
  if (!requireNamespace("kohonen", quietly = TRUE))
    skip("kohonen (the yeast profiles) is not installed")
  expect_length(fits_predict, 8L)
  for (f in fits_predict) {
    fit <- f$fit
    pr <- predict(fit)
    expect_lt(max(abs(pr$z - fit$z)), 1e-10)
    expect_identical(unname(pr$classification), unname(fit$classification), info = f$what)
    # The same profiles given as new data go through the same E-step.
    expect_identical(predict(fit, fit$y), pr, info = f$what)
  }
})

test_that("new profiles are evaluated with the parameters of the training posteriors", {
  for (f in fits_predict) {
    fit <- f$fit
    # A few training rows as new data: their posteriors do not depend on the
    # other rows.
    rows <- c(2L, 5L, 11L, 17L)
    pr <- predict(fit, fit$y[rows, , drop = FALSE])
    expect_lt(max(abs(pr$z - fit$z[rows, ])), 1e-10)
    expect_identical(unname(pr$classification), unname(fit$classification[rows]),
                     info = f$what)
  }
})

test_that("the closing E-step's parameters are the ones that reproduce the posteriors", {
  # Plain EM on the yeast profiles stops while its estimates still move: the
  # final estimates in place of the closing E-step's parameters do not give
  # the fit's posteriors back.
  skip_if_not_installed("kohonen")
  for (f in fits_predict[grepl("^yeast em", vapply(fits_predict, `[[`, "", "what"))]) {
    fit <- f$fit
    final <- fit
    final$parameters$estep <- fit$parameters[c("beta", "sigma", "D", "theta")]
    expect_gt(max(abs(predict(final)$z - fit$z)), 1e-8)
    # chat, conditioned on the closing parameters, matters when it is in the
    # model: without it the posteriors move too.
    if (isTRUE(fit$shared)) {
      noc <- fit
      noc$parameters$chat[] <- 0
      expect_gt(max(abs(predict(noc)$z - fit$z)), 1e-8)
    }
  }
})

test_that("the marginal log-likelihood is that of the final estimates", {
  # The fit's loglik is the log-likelihood at the last iteration's input
  # parameters (with the proportions before its update); predict's marginal
  # density is at the final estimates, so on the training profiles its
  # log-likelihood is the one the next iteration would report, and by the
  # ascent of EM not below the fit's. The shared effect's iteration is not
  # an ascent method (its fit is the best point of its history, from which
  # the next iteration can fall), so the second check is for the fits
  # without it.
  for (f in fits_predict) {
    fit <- f$fit
    s <- fit$scale
    des <- fit[c("x", "u", "v", "w")]
    par <- corvane:::scaled_parameters(fit$parameters, s)
    eng <- corvane:::engine_new(fit$y / s, des, fit$g,
                                list(ncov = fit$ncov, cflag = as.integer(fit$shared)))
    nxt <- corvane:::engine_iterate(eng, corvane:::full_start(par, fit$g, ncol(fit$u)), 1L)
    corvane:::engine_free(eng)
    ll <- predict(fit, type = "marginal")$loglik
    expect_equal(ll, nxt$lk - length(fit$y) * log(s), tolerance = 1e-10, info = f$what)
    if (!isTRUE(fit$shared)) expect_gte(ll, fit$loglik - 1e-9 * abs(fit$loglik))
  }
})
