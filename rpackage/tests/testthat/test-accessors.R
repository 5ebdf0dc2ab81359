set.seed(606)

test_that("one component without shared effect predicts the random effects lme4 predicts", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  cases <- list(
    list(ncov = "common", re = "(Days | Subject)",
         d = function(vc) vc$Subject),
    list(ncov = "diagonal", re = "(Days || Subject)",
         d = function(vc) diag(c(vc$Subject, vc$Subject.1)))
  )
  for (cs in cases) {
    # A tolerance far below the log-likelihood's slow early progress (from
    # D = 0.2 I against a level variance near 570) so the fit reaches the
    # maximum lme4 reaches.
    fit <- corvane(Reaction ~ Days | Subject, data = ss, g = 1, x = ~ times,
                   u = ~ times, ncov = cs$ncov, shared = FALSE,
                   control = corvane_control(itmax = 20000, tol = 1e-12))
    ref <- lme4::lmer(stats::as.formula(paste("Reaction ~ Days +", cs$re)),
                      data = ss, REML = FALSE,
                      control = lme4::lmerControl(optimizer = "bobyqa",
                                                  optCtrl = list(rhobeg = 0.2, rhoend = 1e-10)))
    expect_true(fit$converged, info = cs$ncov)
    re_ref <- as.matrix(lme4::ranef(ref)$Subject)
    for (by in c("class", "posterior")) {
      re <- ranef(fit, by = by)
      expect_identical(rownames(re$b), levels(ss$Subject), info = cs$ncov)
      expect_equal(re$b, re_ref, tolerance = 1e-6, ignore_attr = TRUE, info = cs$ncov)
      expect_null(re$c)
    }
    # The generic lme4 re-exports dispatches to the same method.
    expect_identical(lme4::ranef(fit), ranef(fit))
    # Rows of the long table are subject by subject, day by day.
    expect_equal(residuals(fit), matrix(residuals(ref), 18, byrow = TRUE),
                 tolerance = 1e-6, ignore_attr = TRUE, info = cs$ncov)
    expect_equal(residuals(fit, type = "marginal"),
                 matrix(ss$Reaction - drop(lme4::getME(ref, "X") %*% lme4::fixef(ref)),
                        18, byrow = TRUE),
                 tolerance = 1e-6, ignore_attr = TRUE, info = cs$ncov)
    expect_equal(drop(fixef(fit)), lme4::fixef(ref), tolerance = 1e-6,
                 ignore_attr = TRUE, info = cs$ncov)
    vc <- VarCorr(fit)
    expect_equal(vc$D[, , 1], cs$d(lme4::VarCorr(ref)), tolerance = 1e-5,
                 ignore_attr = TRUE, info = cs$ncov)
    expect_equal(vc$sigma[1, 1], sigma(ref)^2, tolerance = 1e-6, info = cs$ncov)
  }
})

# Reference in the other algebraic form (precision instead of covariance):
# bhat_ik = (u' A_k^-1 u + D_k^-1)^-1 u' A_k^-1 (y_i - x beta_k - v chat_k),
# at the parameters the closing E-step conditions on (those chat_k was
# predicted at); written with D_k = L L' as
# L (I + L' u' A_k^-1 u L)^-1 L' u' A_k^-1 r, which holds for a D_k at its
# boundary (singular) as well.
ref_b <- function(fit, k) {
  par <- fit$parameters$estep
  chat <- fit$parameters$chat
  u <- fit$u
  ainv <- diag(1 / drop(fit$w %*% par$sigma[, k]))
  r <- sweep(fit$y, 2L, drop(fit$x %*% par$beta[, k] + fit$v %*% chat[, k]))
  e <- eigen(matrix(par$D[, , k], ncol(u)), symmetric = TRUE)
  l <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), ncol(u))
  ul <- u %*% l
  mid <- diag(ncol(u)) + t(ul) %*% ainv %*% ul
  t(l %*% solve(mid, t(ul) %*% ainv %*% t(r)))
}

test_that("random effects and residuals agree with the precision form, by class and by posterior", {
  # Three overlapping clusters with a random level and slope, two error groups.
  sim <- simulate_profiles(n = 60, g = 3, amplitude = 0.4, sd_c = 0.3, seed = 31)
  times <- sim$times
  y <- sim$y + outer(stats::rnorm(60, sd = 0.08), times)
  fit <- corvane(y, g = 3, times = times, u = cbind(1, times), ncov = "unrestricted",
                 shared = TRUE,
                 w = rep(c("a", "b"), each = 6), seed = 2, nstart = 4,
                 control = corvane_control(itmax = 3000))
  g <- fit$g
  bk <- lapply(seq_len(g), function(k) ref_b(fit, k))
  cl <- fit$classification
  z <- fit$z
  b_class <- t(vapply(seq_len(60), function(i) bk[[cl[i]]][i, ], numeric(2)))
  b_post <- Reduce(`+`, lapply(seq_len(g), function(k) z[, k] * bk[[k]]))
  re <- ranef(fit)
  expect_equal(re$b, b_class, tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(ranef(fit, by = "posterior")$b, b_post, tolerance = 1e-8, ignore_attr = TRUE)
  expect_gt(max(abs(b_class - b_post)), 1e-3)
  expect_identical(rownames(re$b), rownames(y))
  expect_equal(re$c, t(fit$parameters$chat), ignore_attr = TRUE)

  mu <- fit$x %*% fit$parameters$estep$beta + fit$v %*% fit$parameters$chat
  xb <- fit$x %*% fit$parameters$beta
  cond_k <- lapply(seq_len(g), function(k) sweep(y, 2L, mu[, k]) - bk[[k]] %*% t(fit$u))
  marg_k <- lapply(seq_len(g), function(k) sweep(y, 2L, xb[, k]))
  pick <- function(per_k) t(vapply(seq_len(60), function(i) per_k[[cl[i]]][i, ], numeric(12)))
  weigh <- function(per_k) Reduce(`+`, lapply(seq_len(g), function(k) z[, k] * per_k[[k]]))
  cases <- list(
    list(type = "conditional", by = "class", ref = pick(cond_k)),
    list(type = "conditional", by = "posterior", ref = weigh(cond_k)),
    list(type = "marginal", by = "class", ref = pick(marg_k)),
    list(type = "marginal", by = "posterior", ref = weigh(marg_k))
  )
  # The clusters overlap enough that weighing by the posteriors differs from
  # taking the class, so each case tells the two apart.
  expect_gt(max(abs(pick(cond_k) - weigh(cond_k))), 1e-3)
  expect_gt(max(abs(pick(marg_k) - weigh(marg_k))), 1e-3)
  for (cs in cases) {
    r <- residuals(fit, type = cs$type, by = cs$by)
    expect_equal(r, cs$ref, tolerance = 1e-8, ignore_attr = TRUE,
                 info = paste(cs$type, cs$by))
    expect_identical(dimnames(r), dimnames(y))
  }
})

test_that("without a profile effect or a shared effect the predictions are zero or absent", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, ncov = "none", shared = FALSE,
                 seed = 7, nstart = 3)
  re <- ranef(fit)
  expect_true(all(re$b == 0))
  expect_null(re$c)
  # With neither random effect, conditional and marginal residuals coincide
  # and equal y minus the fitted curve of the profile's cluster.
  expect_equal(residuals(fit), residuals(fit, type = "marginal"))
  expect_equal(residuals(fit), sim3$y - fitted(fit, type = "profiles"))
  vc <- VarCorr(fit)
  expect_equal(unname(vc$theta), rep(0, 3))
  out <- capture.output(print(vc))
  expect_true(any(grepl("Profile effect b: none", out)))
  # No shared effect in the model: no line about one.
  expect_false(any(grepl("theta|[Ss]hared", out)))
})

test_that("VarCorr lists D, theta and sigma by cluster and prints them", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, u = poly_basis(sim3$times, 1),
                 ncov = "diagonal", w = rep(c("early", "late"), each = 6), seed = 7,
                 nstart = 3)
  vc <- VarCorr(fit)
  par <- fit$parameters
  expect_equal(dim(vc$D), c(2L, 2L, 3L))
  expect_equal(unname(vc$D), par$D)
  expect_equal(unname(vc$theta), par$theta)
  expect_equal(unname(vc$sigma), unname(par$sigma))
  expect_identical(dimnames(vc$sigma), list(c("early", "late"), paste("cluster", 1:3)))
  expect_equal(fixef(fit), coef(fit))
  out <- capture.output(print(vc))
  expect_equal(sum(grepl("^  cluster [1-3]$", out)), 3L)
  expect_true(any(grepl("Error variances sigma", out)))
})

test_that("fixef, ranef and VarCorr reach corvane's methods and nlme's whichever generic is called", {
  skip_if_not_installed("nlme")
  fit <- corvane(sim3$y, g = 3, times = sim3$times, seed = 7, nstart = 3)
  lm1 <- nlme::lme(distance ~ age, random = ~ 1 | Subject, data = nlme::Orthodont)
  # Each case: the value through corvane's generic and through nlme's.
  cases <- list(
    fit_fixef = list(corvane::fixef(fit), nlme::fixef(fit), coef(fit)),
    fit_ranef = list(corvane::ranef(fit, by = "posterior"), nlme::ranef(fit, by = "posterior"), NULL),
    fit_varcorr = list(corvane::VarCorr(fit), nlme::VarCorr(fit), NULL),
    lme_fixef = list(corvane::fixef(lm1), nlme::fixef(lm1), NULL),
    lme_ranef = list(corvane::ranef(lm1), nlme::ranef(lm1), NULL),
    lme_varcorr = list(corvane::VarCorr(lm1), nlme::VarCorr(lm1), NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(cs[[1]], cs[[2]], info = nm)
    if (!is.null(cs[[3]])) expect_identical(cs[[1]], cs[[3]], info = nm)
  }
  expect_s3_class(cases$fit_varcorr[[1]], "VarCorr.corvane")
  expect_s3_class(cases$lme_varcorr[[1]], "VarCorr.lme")
  # Loading corvane does not load nlme: a fit needs none of it.
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("-e", shQuote("library(corvane); cat(isNamespaceLoaded('nlme'))")),
                 stdout = TRUE)
  expect_identical(out[length(out)], "FALSE")
})
