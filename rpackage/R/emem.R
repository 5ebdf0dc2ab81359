# Starting values of D_k and theta_k from a partition, and short-run
# multi-start (every start runs a few plain EM iterations; only the best few
# of each g are run to convergence).

# D_k and theta_k from the moments of class k's residuals r_i = y_i - x beta_k
# (beta_k, sigma_k from start_from_partition):
#   chat_k = (v^T v)^-1 v^T rbar_k, the class mean residual on v, and
#   theta_k = max(|chat_k|^2 / qc - sbar_k tr((v^T v)^-1) / (qc n_k), floor);
#   bhat_i = (u^T u)^-1 u^T (r_i - rbar_k), the profile's own deviation on u,
#   D_k = cov(bhat_i) - sbar_k (u^T u)^-1, its eigenvalues floored,
# with the error variances re-estimated from the part of each deviation
# r_i - rbar_k that u does not span (its squared entries per error group,
# scaled by m / (m - qb) for the qb directions removed; when m > qb) and
# sbar_k the mean of them over the measurements; the eigenvalues of D_k are
# floored at floor_var (the start's variance floor) and theta_k at
# 0.05 sbar_k, since theta_k near 0 is nearly a fixed point of EM. The
# subtracted error terms remove the sampling noise of the residual moments.
# The first EM update imposes the structure code.
#
# Used for g = 1 under the accelerated method, where the partition is the
# whole sample: on sleepstudy it cuts the iterations from 96 to 15
# (unrestricted D) and from 50 to 11 (diagonal D) at the same optimum. For
# g > 1 it is not used: from a random balanced partition, whose classes mix
# the clusters, the moments give a large D_k from which a start can fall into
# a poorer local maximum (measured on simulated profiles).
moment_start <- function(y, des, cl, g, st, floor_var) {
  u <- des$u; v <- des$v
  qb <- ncol(u); qc <- ncol(v)
  uu <- solve(crossprod(u)); vv <- solve(crossprod(v))
  dmat <- array(0, c(qb, qb, g))
  theta <- numeric(g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE]
    nk <- nrow(yk)
    r <- yk - rep(drop(des$x %*% st$beta[, k]), each = nk)
    rbar <- colMeans(r)
    dev <- r - rep(rbar, each = nk)
    # Error variances from what u leaves of each profile's deviation.
    if (ncol(y) > qb) {
      e <- dev - dev %*% u %*% uu %*% t(u)
      sw <- colSums(e^2) %*% des$w / (nk * colSums(des$w)) * ncol(y) / (ncol(y) - qb)
      st$sigma[, k] <- pmax(drop(sw), floor_var)
    }
    sbar <- mean(drop(des$w %*% st$sigma[, k]))
    ch <- vv %*% crossprod(v, rbar)
    theta[k] <- max(sum(ch^2) / qc - sbar * sum(diag(vv)) / (qc * nk), 0.05 * sbar)
    b <- dev %*% u %*% uu
    s <- if (nk > 1L) crossprod(b) / (nk - 1L) else matrix(0, qb, qb)
    e <- eigen(s - sbar * uu, symmetric = TRUE)
    dmat[, , k] <- e$vectors %*% diag(pmax(e$values, floor_var), qb) %*% t(e$vectors)
  }
  st$D <- dmat
  st$theta <- theta
  st
}

# Short-run selection over the jobs of fit_range: every start runs
# short[1] plain EM iterations (the compiled routine, itmax = short[1]); per
# g the short[2] starts with the largest log-likelihood are continued from
# their parameters by the engine, under ctl$method, with the remaining
# iteration budget. The others keep their short-run results (they cannot be
# chosen: a continued start's log-likelihood is at least its short-run one).
run_short <- function(jobs, y, des, ctl, floor_var, cores, verbose) {
  short <- as.integer(ctl$short)
  c1 <- ctl
  c1$itmax <- min(short[1], ctl$itmax)
  c1$method <- "em"
  c1$short <- NULL
  res <- run_jobs(jobs, y, des, c1, floor_var, cores, verbose)
  jg <- vapply(jobs, `[[`, integer(1), "g")
  for (gg in unique(jg)) {
    idx <- which(jg == gg)
    ok <- idx[vapply(res[idx], function(r) isTRUE(r$ok), logical(1))]
    if (!length(ok)) next
    ll <- vapply(res[ok], `[[`, numeric(1), "loglik")
    top <- ok[order(-ll)][seq_len(min(short[2], length(ok)))]
    for (i in top) {
      r0 <- res[[i]]
      c2 <- ctl
      c2$itmax <- max(1L, ctl$itmax - r0$iterations)
      st <- list(pro = r0$pro, beta = r0$beta, sigma = r0$sigma, D = r0$D,
                 theta = r0$theta)
      r <- fit_engine(y, des, gg, c2, st, ctl$method)
      if (isTRUE(r$ok)) {
        r$iterations <- r0$iterations + r$iterations
        r$lk <- c(r0$lk, r$lk)
      }
      r$seed <- r0$seed
      r$start <- r0$start
      res[[i]] <- r
    }
  }
  res
}
