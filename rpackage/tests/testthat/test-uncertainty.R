set.seed(27)

# The straightforward GLS covariance of beta_k for a hard classification:
# the profiles of cluster k stacked, on their observed cells, with the
# covariance V = blockdiag(B_k,OO) + theta_k (v_O stacked)(v_O stacked)' of
# all of them together (the shared effect is common to the cluster), and
# (X' V^-1 X)^-1.
stacked_gls <- function(fit, k) {
  par <- fit$parameters
  rows <- which(fit$classification == k)
  b <- fit$u %*% par$D[, , k] %*% t(fit$u) + diag(drop(fit$w %*% par$sigma[, k]), ncol(fit$y))
  obs <- lapply(rows, function(i) which(!is.na(fit$y[i, ])))
  xs <- do.call(rbind, lapply(obs, function(o) fit$x[o, , drop = FALSE]))
  vs <- do.call(rbind, lapply(obs, function(o) fit$v[o, , drop = FALSE]))
  big <- matrix(0, nrow(xs), nrow(xs))
  at <- 0L
  for (o in obs) {
    j <- at + seq_along(o)
    big[j, j] <- b[o, o]
    at <- at + length(o)
  }
  if (isTRUE(fit$shared)) big <- big + par$theta[k] * tcrossprod(vs)
  solve(crossprod(xs, solve(big, xs)))
}

# A fit whose posteriors are set to its classification, so that the
# weighted information is that of the stacked profiles.
hard <- function(fit) {
  fit$z[] <- 0
  fit$z[cbind(seq_len(nrow(fit$z)), fit$classification)] <- 1
  fit
}

with_gaps <- function(y, share, seed) {
  set.seed(seed)
  y[matrix(runif(length(y)) < share, nrow(y))] <- NA
  y
}

test_that("vcov is the GLS covariance of the stacked profiles, with gaps and the shared effect", {
  sim <- simulate_profiles(n = 40, g = 2, m = 8, sd_c = 0.3, seed = 3)
  cases <- list(
    list(what = "complete, no shared effect", y = sim$y, shared = FALSE),
    list(what = "gaps, no shared effect", y = with_gaps(sim$y, 0.2, 1), shared = FALSE),
    list(what = "gaps and the shared effect", y = with_gaps(sim$y, 0.2, 2), shared = TRUE))
  for (cs in cases) {
    fit <- suppressMessages(suppressWarnings(
      corvane(cs$y, g = 2, times = sim$times, shared = cs$shared,
              v = if (cs$shared) diag(8), ncov = "unrestricted", nstart = 3, seed = 1)))
    if (cs$shared) expect_true(all(fit$parameters$theta > 0), info = cs$what)
    fh <- hard(fit)
    v <- vcov(fh)
    p <- ncol(fit$x)
    for (k in 1:2) {
      at <- (k - 1) * p + seq_len(p)
      expect_equal(unname(v[at, at]), unname(stacked_gls(fh, k)), tolerance = 1e-10,
                   info = paste(cs$what, k))
      expect_equal(v[at, at], vcov(fh, cluster = k), tolerance = 1e-12, info = cs$what)
    }
    # The clusters' estimates are uncorrelated given the posteriors.
    expect_true(all(v[1:p, p + 1:p] == 0), info = cs$what)
    expect_identical(rownames(v)[c(1, p + 1)],
                     paste0("cluster ", 1:2, ":", rownames(fit$parameters$beta)[1]))
  }
})

test_that("a shared effect widens the covariance: it does not average out over the profiles", {
  sim <- simulate_profiles(n = 40, g = 2, m = 8, sd_c = 0.3, seed = 3)
  fit <- suppressWarnings(corvane(sim$y, g = 2, times = sim$times, shared = TRUE,
                                  v = diag(8), nstart = 3, seed = 1))
  expect_true(all(fit$parameters$theta > 0))
  off <- fit
  off$shared <- FALSE
  expect_true(all(diag(vcov(fit)) > diag(vcov(off))))
})

test_that("at g = 1 vcov agrees with lme4's to 1e-6, on complete and on gapped profiles", {
  skip_if_not_installed("lme4")
  cw <- as.data.frame(datasets::ChickWeight)
  cw$Chick <- factor(as.character(cw$Chick))
  cases <- list(
    list(what = "sleepstudy", data = lme4::sleepstudy, long = Reaction ~ Days | Subject,
         mixed = Reaction ~ Days + (Days | Subject)),
    # Chicks that died early lack the later weighings: gaps.
    list(what = "ChickWeight", data = cw, long = weight ~ Time | Chick,
         mixed = weight ~ Time + (Time | Chick)))
  ctl <- lme4::lmerControl(optimizer = "bobyqa", check.conv.grad = "ignore",
                           optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
  for (cs in cases) {
    m <- lme4::lmer(cs$mixed, data = cs$data, REML = FALSE, control = ctl)
    fit <- suppressMessages(corvane(cs$long, data = cs$data, g = 1, x = ~ times,
                                    u = ~ times, ncov = "unrestricted", seed = 1,
                                    control = corvane_control(tol = 1e-10, itmax = 5000)))
    expect_equal(fit$loglik, as.numeric(logLik(m)), tolerance = 1e-9, info = cs$what)
    ref <- unname(as.matrix(stats::vcov(m)))
    expect_equal(unname(vcov(fit)), ref, tolerance = 1e-6, info = cs$what)
    # At lme4's own parameters the two formulas agree to rounding.
    at <- fit
    at$parameters$beta[] <- lme4::fixef(m)
    at$parameters$D[, , 1] <- as.matrix(lme4::VarCorr(m)[[1]])
    at$parameters$sigma[] <- stats::sigma(m)^2
    expect_equal(unname(vcov(at)), ref, tolerance = 1e-10, info = cs$what)
    expect_equal(unname(sigma(at)), stats::sigma(m), tolerance = 1e-12)
    wald <- stats::confint(m, method = "Wald", parm = "beta_")
    expect_equal(unname(confint(at)), unname(wald), tolerance = 1e-10, info = cs$what)
  }
})

test_that("confint gives Wald intervals of the coefficients and of the mean curves", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3, seed = 1)
  est <- as.vector(coef(fit))
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit, level = 0.9)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_equal(unname(ci[, 2] - ci[, 1]), 2 * qnorm(0.95) * unname(se), tolerance = 1e-12)
  expect_equal(unname(rowMeans(ci)), est, tolerance = 1e-12)
  expect_identical(confint(fit, parm = c(2, 4)), confint(fit)[c(2, 4), ])
  nm <- rownames(ci)[3]
  expect_identical(rownames(confint(fit, parm = nm)), nm)
  expect_error(confint(fit, parm = "nothing"), "names no coefficient")
  expect_error(confint(fit, level = 95), "between 0 and 1")

  cu <- confint(fit, "curves")
  expect_identical(names(cu), c("cluster", "time", "fit", "se", "lower", "upper"))
  expect_identical(nrow(cu), 3L * ncol(sim3$y))
  k2 <- cu[cu$cluster == 2, ]
  vk <- vcov(fit, cluster = 2)
  expect_equal(k2$fit, drop(fit$x %*% coef(fit)[, 2]), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(k2$se, sqrt(diag(unclass(fit$x) %*% vk %*% t(fit$x))), tolerance = 1e-10)
  expect_equal(k2$upper - k2$fit, qnorm(0.975) * k2$se, tolerance = 1e-12)
  # Between the design points through the basis x came from; at a design
  # point the same as there.
  fine <- confint(fit, "curves", times = c(0, 0.5, 1))
  expect_equal(fine$se[fine$cluster == 2][c(1, 3)], k2$se[1:2], tolerance = 1e-10)
  # A matrix x is known only at the design points.
  fm <- corvane(sim3$y, g = 3, times = sim3$times, x = unclass(fit$x)[, ], nstart = 3, seed = 1)
  expect_equal(confint(fm, "curves")$se, cu$se, tolerance = 1e-6)
  expect_error(confint(fm, "curves", times = 0.5), "known only at the design points")
})

test_that("sigma gives the error standard deviations, per error group when there are several", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3, seed = 1)
  expect_equal(sigma(fit), sqrt(drop(fit$parameters$sigma)), ignore_attr = TRUE)
  expect_identical(names(sigma(fit)), paste("cluster", 1:3))
  # The simulated error sd is 0.4.
  expect_true(all(abs(sigma(fit) - 0.4) < 0.05))
  w <- cbind(early = rep(1:0, c(6, 6)), late = rep(0:1, c(6, 6)))
  f2 <- corvane(sim3$y, g = 3, times = sim3$times, w = w, nstart = 3, seed = 1)
  s2 <- sigma(f2)
  expect_identical(dim(s2), c(2L, 3L))
  expect_identical(rownames(s2), c("early", "late"))
  expect_equal(unname(s2^2), unname(VarCorr(f2)$sigma), tolerance = 1e-12)
})

test_that("an empty cluster's coefficients have NA covariance, with a warning", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3, seed = 1)
  fit$z[, 3] <- 0
  expect_warning(v <- vcov(fit), "cluster 3 are not determined")
  p <- ncol(fit$x)
  expect_true(all(is.na(v[2 * p + 1:p, 2 * p + 1:p])))
  expect_false(anyNA(v[1:p, 1:p]))
})
