# The package's iteration is EM (ECM under several error groups) for the
# observed-data log-likelihood it reports: plain EM never lowers it, its
# converged point is a maximum that a general-purpose optimiser on an
# independently written log-likelihood cannot improve, and a fit moves with
# one cell removed by no more than that cell's contribution. The shared
# effect's iteration is the one exception, and its fit is the best point of
# its history.
set.seed(11)

# Profiles of g clusters at m points, quadratic cluster means with a random
# level and slope; with
# ne = 2 the second half of the points has error sd `ratio` times the
# first's; a fraction `miss` of the cells is removed, and with `one` the
# first `one` profiles keep a single observed cell.
mono_data <- function(n, g, m, ne, ratio, miss, one, seed) {
  set.seed(seed)
  times <- seq(0, 1, length.out = m)
  cl <- rep_len(seq_len(g), n)
  # Cluster means in the span of the mean design, so that the model holds.
  means <- cbind(1, times, times^2) %*%
    sapply(seq_len(g), function(k) c(3 * (k - 1), 4 * (-1)^k, 3 * (-1)^(k + 1)))
  sd <- ifelse(seq_len(m) > m / 2 & ne == 2L, 0.3 * ratio, 0.3)
  y <- t(means[, cl]) + stats::rnorm(n, sd = 1) +
    outer(stats::rnorm(n, sd = 1.5), times) +
    matrix(stats::rnorm(n * m), n, m) %*% diag(sd)
  if (miss > 0) y[sample(n * m, round(miss * n * m))] <- NA
  for (i in seq_len(one)) {
    keep <- sample(m, 1L)
    y[i, -keep] <- NA
    y[i, keep] <- means[keep, cl[i]]
  }
  # A row left without any observed cell gets one back.
  for (i in which(rowSums(!is.na(y)) == 0L)) y[i, 1L] <- means[1L, cl[i]]
  w <- if (ne == 2L) rep(1:2, each = m / 2) else NULL
  des <- corvane:::build_designs(times, cbind(1, times, times^2),
                                 cbind(1, times), NULL, w)
  list(y = y, des = des, cl = cl, times = times)
}

# Plain EM by the engine from a start on the partition cl (the package's
# exact M-steps unless ctl says otherwise); the run's history and its last
# output parameters.
mono_run <- function(d, g, ctl) {
  st <- corvane:::start_from_partition(d$y, d$des, d$cl %% g + 1L, g, 1e-6)
  eng <- corvane:::engine_new(d$y, d$des, g, ctl,
                              if (anyNA(d$y)) !is.na(d$y))
  on.exit(corvane:::engine_free(eng))
  par <- corvane:::full_start(st, g, ncol(d$des$u))
  if (ctl$ncov <= 0L) par$dmat[] <- 0
  if (ctl$cflag == 0L) par$theta[] <- 0
  if (isTRUE(ctl$equal == 1L)) par$sigma <- corvane:::pool_sigma(par$sigma, par$pro, g)
  corvane:::em_run(eng, par, ctl$itmax, ctl$tol, rule = 1L)
}

# The largest fall of a history relative to its size.
worst_fall <- function(lk) {
  if (length(lk) < 2L) return(0)
  max(0, -diff(lk) / abs(lk[-1L]))
}

mono_cases <- data.frame(
  name = c("none g1", "none-neg g2 ne2", "common g2", "common g3 ne2 10%",
           "common-diag g4 40%", "common g2 ne2 equal one-cell", "unrestr g2 ne2 40%",
           "diag g3 ne2", "scalar g2 10% one-cell", "common-diag g3 ne2 equal",
           "unrestr g4", "scalar g1 ne2 40%",
           "shared common g2", "shared none g3 10%"),
  ncov = c(0L, -1L, 1L, 1L, 2L, 1L, 3L, 4L, 5L, 2L, 3L, 5L, 1L, 0L),
  g = c(1L, 2L, 2L, 3L, 4L, 2L, 2L, 3L, 2L, 3L, 4L, 1L, 2L, 3L),
  ne = c(1L, 2L, 1L, 2L, 1L, 2L, 2L, 2L, 1L, 2L, 1L, 2L, 1L, 1L),
  miss = c(0, 0, 0, 0.1, 0.4, 0, 0.4, 0, 0.1, 0, 0, 0.4, 0, 0.1),
  one = c(0L, 0L, 0L, 0L, 0L, 2L, 0L, 0L, 2L, 0L, 0L, 0L, 0L, 0L),
  equal = c(0L, 0L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 0L),
  cflag = c(0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 1L, 1L),
  stringsAsFactors = FALSE)

test_that("plain EM never lowers the log-likelihood, the shared effect excepted", {
  for (i in seq_len(nrow(mono_cases))) {
    cs <- mono_cases[i, ]
    d <- mono_data(48, cs$g, 8, cs$ne, 6, cs$miss, cs$one, seed = 100 + i)
    ctl <- list(ncov = cs$ncov, cflag = cs$cflag, itmax = 300L, tol = 1e-9,
                equal = cs$equal)
    r <- mono_run(d, cs$g, ctl)
    expect_identical(r$status, 0L, info = cs$name)
    if (cs$cflag == 0L) {
      expect_lt(worst_fall(r$lk), 1e-10, label = cs$name)
      expect_false(identical(r$stop, 3L), info = cs$name)
    }
  }
  # corvane_'s steps (exact = 0, the blend of the common D in component
  # order) fall on this set, where the exact steps climb to a higher value.
  sim <- simulate_profiles(n = 60, g = 2, seed = 8)
  d <- list(y = sim$y, cl = rep_len(2:1, 60),
            des = corvane:::build_designs(sim$times, NULL, NULL, NULL, NULL))
  ctl <- list(ncov = 1L, cflag = 0L, itmax = 3000L, tol = 1e-9)
  old <- mono_run(d, 2L, c(ctl, exact = 0L))
  new <- mono_run(d, 2L, ctl)
  expect_gt(worst_fall(old$lk), 1e-7)
  expect_lt(worst_fall(new$lk), 1e-10)
  expect_gt(new$lk[length(new$lk)], max(old$lk) + 0.05)
  # The exceptions, named: with the shared effect the history can fall, and
  # the package's fit is then the best point of it.
  for (nm in c("shared common g2", "shared none g3 10%")) {
    cs <- mono_cases[mono_cases$name == nm, ]
    d <- mono_data(48, cs$g, 8, cs$ne, 6, cs$miss, cs$one,
                   seed = 100 + which(mono_cases$name == nm))
    f <- corvane(d$y, g = cs$g, times = d$times, x = d$des$x, u = d$des$u,
                 ncov = if (cs$ncov == 0L) "none" else "common", shared = TRUE,
                 nstart = 2, seed = 1,
                 control = corvane_control(method = "em", itmax = 300))
    expect_identical(f$loglik, max(f$lk), info = nm)
  }
})

# Observed-data log-likelihood written out: sum_i log sum_k pro_k
# N(y_iO; (x beta_k)_O, (u D_k u' + A_k)_OO), no shared effect.
obs_loglik <- function(y, des, pro, beta, sigma, dmat) {
  g <- length(pro)
  ll <- 0
  for (i in seq_len(nrow(y))) {
    o <- which(!is.na(y[i, ]))
    dens <- vapply(seq_len(g), function(k) {
      s <- des$u[o, , drop = FALSE] %*% dmat[, , k] %*% t(des$u[o, , drop = FALSE]) +
        diag(drop(des$w[o, , drop = FALSE] %*% sigma[, k]), length(o))
      r <- y[i, o] - drop(des$x[o, , drop = FALSE] %*% beta[, k])
      ch <- chol(s)
      z <- backsolve(ch, r, transpose = TRUE)
      log(pro[k]) - sum(log(diag(ch))) - 0.5 * sum(z^2) - 0.5 * length(o) * log(2 * pi)
    }, numeric(1))
    mx <- max(dens)
    ll <- ll + mx + log(sum(exp(dens - mx)))
  }
  ll
}

# Unconstrained coordinates for optim under structure code ncov (1 common,
# 2 common diagonal, 3 unrestricted): log-ratio proportions, beta, log
# sigma, and D = L L' with L lower triangular (common or per component).
opt_coords <- function(g, p, qb, ne, ncov) {
  nl <- qb * (qb + 1L) / 2L
  nd <- switch(as.character(ncov), "1" = nl, "2" = qb, "3" = g * nl)
  lower <- function(v) {
    l <- matrix(0, qb, qb)
    l[lower.tri(l, diag = TRUE)] <- v
    tcrossprod(l)
  }
  list(
    to = function(pro, beta, sigma, dmat) {
      lvec <- function(d) {
        e <- eigen(d, symmetric = TRUE)
        l <- t(chol(e$vectors %*% diag(pmax(e$values, 1e-10), qb) %*% t(e$vectors)))
        l[lower.tri(l, diag = TRUE)]
      }
      dz <- switch(as.character(ncov), "1" = lvec(dmat[, , 1]),
                   "2" = sqrt(pmax(diag(dmat[, , 1]), 1e-10)),
                   "3" = unlist(lapply(seq_len(g), function(k) lvec(dmat[, , k]))))
      c(log(pro[-g] / pro[g]), beta, log(sigma), dz)
    },
    from = function(z) {
      at <- 0
      take <- function(k) { v <- z[at + seq_len(k)]; at <<- at + k; v }
      e <- exp(c(take(g - 1L), 0)); pro <- e / sum(e)
      beta <- matrix(take(p * g), p, g)
      sigma <- matrix(exp(take(ne * g)), ne, g)
      dz <- take(nd)
      dmat <- array(switch(as.character(ncov),
                           "1" = rep(lower(dz), g),
                           "2" = rep(diag(dz^2, qb), g),
                           "3" = unlist(lapply(seq_len(g), function(k)
                             lower(dz[(k - 1) * nl + seq_len(nl)])))),
                    c(qb, qb, g))
      list(pro = pro, beta = beta, sigma = sigma, dmat = dmat)
    })
}

test_that("an optimiser on the observed-data log-likelihood gains nothing from the fit", {
  cases <- data.frame(ncov = c(1L, 2L, 3L, 1L), g = c(2L, 3L, 2L, 2L),
                      ne = c(2L, 1L, 2L, 2L), miss = c(0, 0, 0, 0.1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- mono_data(40, cs$g, 8, cs$ne, 6, cs$miss, 0L, seed = 200 + i)
    ctl <- list(ncov = cs$ncov, cflag = 0L, itmax = 20000L, tol = 1e-9)
    r <- mono_run(d, cs$g, ctl)
    expect_identical(r$stop, 1L)
    p <- ncol(d$des$x); qb <- ncol(d$des$u); g <- cs$g
    est <- list(pro = r$pro, beta = matrix(r$beta, p, g),
                sigma = matrix(r$sigma, cs$ne, g), dmat = array(r$dmat, c(qb, qb, g)))
    at <- do.call(obs_loglik, c(list(d$y, d$des), est))
    # The engine's history ends at the same value.
    expect_equal(at, r$lk[length(r$lk)], tolerance = 1e-7)
    co <- opt_coords(g, p, qb, cs$ne, cs$ncov)
    f <- function(z) {
      e <- co$from(z)
      -obs_loglik(d$y, d$des, e$pro, e$beta, e$sigma, e$dmat)
    }
    o <- stats::optim(do.call(co$to, est), f, method = "BFGS",
                      control = list(maxit = 200, reltol = 1e-14))
    expect_lt(-o$value - at, 1e-4, label = paste("gain, case", i))
  }
})

test_that("one cell removed moves the fit by about that cell's contribution", {
  # Two error groups with standard deviations 6 : 1, g = 2.
  d <- mono_data(60, 2L, 8, 2L, 6, 0, 0L, seed = 300)
  ctl <- list(ncov = 1L, cflag = 0L, itmax = 20000L, tol = 1e-9)
  full <- mono_run(d, 2L, ctl)
  dm <- d
  dm$y[5, 7] <- NA
  part <- mono_run(dm, 2L, ctl)
  expect_identical(c(full$stop, part$stop), c(1L, 1L))
  p <- ncol(d$des$x); qb <- ncol(d$des$u)
  est <- function(r) list(pro = r$pro, beta = matrix(r$beta, p, 2L),
                          sigma = matrix(r$sigma, 2L, 2L),
                          dmat = array(r$dmat, c(qb, qb, 2L)))
  ll <- function(y, r) do.call(obs_loglik, c(list(y, d$des), est(r)))
  # At a maximum of each likelihood, the change lies between the cell's
  # contribution at the two fits.
  delta <- ll(d$y, full) - ll(dm$y, part)
  c_full <- ll(d$y, full) - ll(dm$y, full)
  c_part <- ll(d$y, part) - ll(dm$y, part)
  expect_gte(delta, c_part - 1e-6)
  expect_lte(delta, c_full + 1e-6)
  expect_lt(abs(delta), 10)
})
