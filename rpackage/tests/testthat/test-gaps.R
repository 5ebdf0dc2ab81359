# The engine on profiles with missing cells (engine_new(..., obs)), driven
# directly: one component without the shared effect is the linear mixed
# model lme4 fits by maximum likelihood on the observed cells, and a
# two-component fit sits at a maximum of the observed-data log-likelihood.

# A design of the days t for an intercept-and-slope model without the shared
# effect (cflag 0, theta 0; v is a placeholder column) and one error group.
gap_design <- function(t) {
  m <- length(t)
  list(x = cbind(1, t), u = cbind(1, t), v = matrix(1, m, 1),
       w = matrix(1, m, 1))
}

# Plain EM to the limit rule at tol (log-likelihood units) from par; the run.
gap_run <- function(y, obs, des, g, ctl, par, tol = 1e-9) {
  eng <- corvane:::engine_new(y, des, g, ctl, obs)
  on.exit(corvane:::engine_free(eng))
  r <- corvane:::em_run(eng, par, 200000L, tol, piece = 200000L, rule = 1L)
  r$close <- corvane:::engine_close(eng, r$pro, r$lk[r$it])
  r
}

# A start by least squares on the observed cells; D a tenth of the residual
# variance on the intercept and of its square root on the slope.
gap_start <- function(y, obs, des, g) {
  m <- ncol(y)
  rows <- which(obs, arr.ind = TRUE)
  xa <- des$x[rows[, 2], , drop = FALSE]
  ya <- y[obs]
  b <- qr.coef(qr(xa), ya)
  s2 <- mean((ya - xa %*% b)^2)
  corvane:::engine_par(rep(1 / g, g), rep(b, g), rep(s2, g),
                       rep(diag(c(s2 / 10, sqrt(s2) / 10)), g), rep(0, g))
}

# lme4's maximum-likelihood fit of the same model on the observed cells.
lmer_ml <- function(d) {
  lme4::lmer(yv ~ t + (t | id), data = d, REML = FALSE,
             control = lme4::lmerControl(optimizer = "bobyqa",
                                         optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
}

test_that("one component without the shared effect is lme4's ML fit on the observed cells", {
  skip_if_not_installed("lme4")
  cw <- as.data.frame(datasets::ChickWeight)
  days <- sort(unique(cw$Time))
  chick <- as.integer(factor(as.character(cw$Chick), levels = unique(as.character(cw$Chick))))
  ychick <- matrix(NA_real_, max(chick), length(days))
  ychick[cbind(chick, match(cw$Time, days))] <- cw$weight

  ss <- lme4::sleepstudy
  ysleep <- matrix(ss$Reaction, 18, byrow = TRUE)
  set.seed(31)
  gone <- matrix(stats::runif(length(ysleep)) < 0.25, nrow(ysleep))
  gone[, 1:2] <- FALSE
  ysleep[gone] <- NA

  sets <- list(chickweight = list(y = ychick, t = days),
               sleepstudy = list(y = ysleep, t = 0:9))
  for (nm in names(sets)) {
    y <- sets[[nm]]$y
    obs <- !is.na(y)
    expect_true(any(!obs) && all(rowSums(obs) >= 2), info = nm)
    des <- gap_design(sets[[nm]]$t)
    ctl <- list(ncov = 3L, cflag = 0L)
    r <- gap_run(y, obs, des, 1L, ctl, gap_start(y, obs, des, 1L))
    expect_identical(c(r$status, r$stop), c(0L, 1L), info = nm)
    expect_true(all(diff(r$lk) >= -1e-9 * abs(r$lk[-1])), info = nm)

    rows <- which(obs, arr.ind = TRUE)
    d <- data.frame(yv = y[obs], t = sets[[nm]]$t[rows[, 2]], id = factor(rows[, 1]))
    ref <- lmer_ml(d)
    ll <- as.numeric(stats::logLik(ref))
    expect_lt(abs(r$lk[r$it] - ll) / abs(ll), 1e-6, label = paste(nm, "loglik"))
    expect_equal(r$beta, unname(lme4::fixef(ref)), tolerance = 1e-4, info = nm)
    vc <- lme4::VarCorr(ref)
    expect_equal(matrix(r$dmat, 2), unname(vc$id[, ]), tolerance = 1e-4,
                 ignore_attr = TRUE, info = nm)
    expect_equal(r$sigma, attr(vc, "sc")^2, tolerance = 1e-4, info = nm)
    expect_identical(r$theta, 0)
    expect_identical(r$close$status, 0L)
    expect_equal(r$close$bic, -2 * r$lk[r$it] + 6 * log(nrow(y)), info = nm)
  }
})

# The observed-data log-likelihood of a g-component mixture with one
# random intercept, no shared effect and one error group per component:
# sum_i log sum_k pro_k N(y_iO; (x beta_k)_O, d_k 1 1' + s_k I).
gap_loglik <- function(y, obs, x, pro, beta, d, s) {
  g <- length(pro)
  tot <- 0
  for (i in seq_len(nrow(y))) {
    o <- obs[i, ]
    lf <- vapply(seq_len(g), function(k) {
      sg <- matrix(d[k], sum(o), sum(o)) + diag(s[k], sum(o))
      r <- y[i, o] - x[o, , drop = FALSE] %*% beta[, k]
      ch <- chol(sg)
      z <- backsolve(ch, r, transpose = TRUE)
      log(pro[k]) - 0.5 * (sum(o) * log(2 * pi) + 2 * sum(log(diag(ch))) + sum(z^2))
    }, 0)
    mx <- max(lf)
    tot <- tot + mx + log(sum(exp(lf - mx)))
  }
  tot
}

test_that("two components with a few missing cells stop at a maximum of the observed-data likelihood", {
  set.seed(8)
  n <- 30
  t <- 0:4
  m <- length(t)
  x <- cbind(1, t)
  cl <- rep(1:2, length.out = n)
  b <- cbind(c(0, 1), c(4, -0.5))
  y <- t(vapply(seq_len(n), function(i)
    drop(x %*% b[, cl[i]]) + stats::rnorm(1, sd = 0.8) + stats::rnorm(m, sd = 0.5), numeric(m)))
  obs <- matrix(TRUE, n, m)
  obs[cbind(c(2, 5, 9, 14, 21, 26), c(3, 5, 1, 2, 4, 5))] <- FALSE
  y[!obs] <- NA
  des <- list(x = x, u = matrix(1, m, 1), v = matrix(1, m, 1), w = matrix(1, m, 1))
  ctl <- list(ncov = 3L, cflag = 0L)
  par <- corvane:::engine_par(c(0.5, 0.5), b + 0.3, c(0.3, 0.3), c(0.5, 0.5), c(0, 0))
  r <- gap_run(y, obs, des, 2L, ctl, par, tol = 1e-11)
  expect_identical(c(r$status, r$stop), c(0L, 1L))
  # The mask the engine reads off y (obs = TRUE) is this one: the same run.
  expect_identical(gap_run(y, TRUE, des, 2L, ctl, par, tol = 1e-11), r)

  # The likelihood written here agrees with the engine's last one, which at
  # convergence is that of the returned parameters up to the rule's gap.
  expect_equal(gap_loglik(y, obs, x, r$pro, matrix(r$beta, 2), r$dmat, r$sigma),
               r$lk[r$it], tolerance = 1e-10)
  # No better point nearby: the free parameters (logit pro, beta, log d,
  # log s) from the EM solution, optimised again.
  theta0 <- c(stats::qlogis(r$pro[1]), r$beta, log(r$dmat), log(r$sigma))
  negll <- function(th) {
    pro <- c(stats::plogis(th[1]), 1 - stats::plogis(th[1]))
    -gap_loglik(y, obs, x, pro, matrix(th[2:5], 2), exp(th[6:7]), exp(th[8:9]))
  }
  at <- -negll(theta0)
  opt <- stats::optim(theta0, negll, method = "BFGS",
                      control = list(reltol = 1e-14, maxit = 500))
  expect_lt(-opt$value - at, 1e-7)
  expect_lt(max(abs(opt$par - theta0)), 1e-3)
  # The mask matters: the same start on the cells filled in moves elsewhere.
  yfill <- y
  yfill[!obs] <- 0
  rf <- gap_run(yfill, NULL, des, 2L, ctl, par, tol = 1e-11)
  expect_gt(max(abs(rf$beta - r$beta)), 1e-3)
})

test_that("masks the engine cannot fit are refused in words", {
  y <- matrix(stats::rnorm(20), 4)
  des <- gap_design(1:5)
  ctl <- list(ncov = 3L, cflag = 0L)
  obs <- matrix(TRUE, 4, 5)
  obs[2, ] <- FALSE
  expect_error(corvane:::engine_new(y, des, 1L, ctl, obs),
               "at least one observed cell in every row")
  expect_error(corvane:::engine_new(y, des, 1L, ctl, matrix(2L, 4, 5)),
               "only 0 and 1")
  expect_error(corvane:::engine_new(y, des, 1L, ctl, matrix(1L, 5, 4)),
               "dimensions of y")
  # y's own mask, with a row of NA only.
  y[2, ] <- NA
  expect_error(corvane:::engine_new(y, des, 1L, ctl, TRUE),
               "at least one observed cell in every row")
})
