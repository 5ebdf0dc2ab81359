# The EM fits of one start: plain EM (the compiled routine) and EM
# accelerated by SQUAREM around the engine's one-iteration map, both
# returning the same shape of result.

# One call of the compiled routine from given starting values. Returns the
# outputs by name, or the failure with its status and words.
fit_once <- function(y, des, g, ctl, start) {
  n <- nrow(y); m <- ncol(y)
  p <- ncol(des$x); qb <- ncol(des$u); qc <- ncol(des$v); ne <- ncol(des$w)
  r <- .C(C_corvane_,
          y = y, n = as.integer(n), m = as.integer(m), p = as.integer(p),
          qb = as.integer(qb), qc = as.integer(qc), ne = as.integer(ne),
          g = as.integer(g), x = des$x, u = des$u, v = des$v, w = des$w,
          ncov = as.integer(ctl$ncov), cflag = as.integer(ctl$cflag),
          itmax = as.integer(ctl$itmax), tol = as.double(ctl$tol),
          pro = as.double(start$pro), beta = as.double(start$beta),
          sigma = as.double(start$sigma), dmat = double(qb * qb * g),
          theta = double(g), cluster = integer(n), loglik = double(1),
          bic = double(1), aic = double(1), lk = double(ctl$itmax),
          tau = double(n * g), info = integer(1))
  if (r$info <= -100L) stop(status_message(r$info), call. = FALSE)
  if (r$info != 0L) return(list(ok = FALSE, info = r$info,
                                reason = status_message(r$info)))
  if (!(r$loglik < .Machine$double.xmax))
    return(list(ok = FALSE, info = -3L, reason = status_message(-3L)))
  it <- max(c(0L, which(r$lk != 0)))
  converged <- it < ctl$itmax ||
    (it > 10L && abs(r$lk[it] - r$lk[it - 10L]) <= abs(ctl$tol * r$lk[it]))
  fit_result(des, g, ctl, r$pro, r$beta, r$sigma, r$dmat, r$theta,
             matrix(r$tau, n, g), r$cluster, r$loglik, r$bic, r$aic,
             converged, r$lk[seq_len(it)])
}

# A successful fit by name, shaped alike for the compiled routine and the
# engine; a component that became empty (non-finite estimates) is a failure.
fit_result <- function(des, g, ctl, pro, beta, sigma, dmat, theta, z,
                       cluster, loglik, bic, aic, converged, lk) {
  p <- ncol(des$x); qb <- ncol(des$u); qc <- ncol(des$v); ne <- ncol(des$w)
  if (any(!is.finite(c(pro, beta, sigma, dmat, theta, z, bic))))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "a component became empty (non-finite estimates)"))
  list(ok = TRUE, info = 0L, g = g, pro = pro,
       beta = matrix(beta, p, g, dimnames = list(colnames(des$x), NULL)),
       sigma = matrix(sigma, ne, g, dimnames = list(colnames(des$w), NULL)),
       D = array(dmat, c(qb, qb, g)), theta = theta, z = z,
       classification = cluster, loglik = loglik, bic = bic, aic = aic,
       df = npar(ctl$ncov, ctl$cflag, g, p, qb, qc, ne),
       iterations = length(lk), converged = converged, lk = lk)
}

# Number of estimated parameters behind the routine's BIC and AIC.
npar <- function(ncov, cflag, g, p, qb, qc, ne) {
  dd <- switch(as.character(ncov), "1" = qb * (qb + 1) / 2, "2" = qb,
               "3" = g * qb * (qb + 1) / 2, "4" = g * qb, "5" = g, 0)
  dc <- if (cflag > 0L) g * qc else 0
  as.integer(dd + dc + g * (p + ne + 1) - 1)
}

# Accelerated EM: SQUAREM extrapolation around the engine's one-iteration
# map, in a parameterisation where every extrapolated point is a valid
# parameter set, with a stopping rule that does not depend on the units of
# the data or on its size.
#
# Coordinates (in this order):
#   proportions   log(pro_k / pro_g), k < g        (any point is on the simplex)
#   coefficients  beta / s                         (s = data scale, below)
#   error variances log sigma
#   D             by structure: ncov 1 one matrix, 3 (and 6+) one per
#                 component, as its lower Cholesky factor L (D = L L^T) with
#                 log diagonal and off-diagonal entries / s; ncov 2 one, 4 one
#                 per component: log diagonal; 5: log d_k of D_k = d_k I;
#                 ncov <= 0: none (D = 0 after the first update)
#   theta         log theta_k; none when the shared effect is off (theta = 0
#                 after the first update)
# s^2 is the mean over columns of the variance of y, so beta / s and L / s
# carry no units; log scales turn variances into relative changes.
#
# Stopping rule. From an accepted point theta0 the plain EM step gives
# theta1 = M(theta0). The fit has converged when both
#   delta = max over parameters |theta1 - theta0| / max(|theta0|, scale) <= tol
#   |l(theta1) - l(theta0)| / n                                      <= tol^2
# with scale 1 for proportions, s for coefficients and s^2 for variances and
# the entries of D and theta. delta is a relative change for parameters of
# the size of the data or larger and a change relative to the data's scale
# for smaller ones, so a variance that shrinks to 0 (its logarithm falling
# without end) still meets it; the log-likelihood change per profile is
# invariant to units and does not grow with n. Near the optimum the
# log-likelihood is quadratic, so tol^2 matches a parameter change tol. Both
# bounds are floored at the rounding level of one EM step (1000 eps relative
# in the parameters, 1000 eps |l| / n in the log-likelihood).
#
# Boundary. A variance block whose maximum is at 0 (D_k, or theta_k, for
# instance the profile-level D of standardised profiles) is reached by EM
# only sublinearly: it falls about as 1/t, the log-likelihood gains a
# fraction of its remaining gap per iteration, and the rule above is not met
# in thousands of iterations. Every 30 iterations blocks below 1e-3 s^2 are
# tried at 0 and kept there when that raises the log-likelihood (0 is a
# fixed point of their EM update, and they drop out of the coordinates);
# at convergence raising them to 1e-6 s^2 is tried, and when that is
# better they are released for good and the fit goes on.

accel_coords <- function(g, p, qb, ne, ncov, cflag, s, scale = "log",
                         zero = list(d = logical(0), theta = logical(0))) {
  # Variance v <-> coordinate: log v, or sqrt(v) / s (any sign maps back to
  # v >= 0; a variance heading for 0 then converges linearly in it, which
  # extrapolation handles, where its logarithm runs off without bound).
  if (scale == "log") {
    vf <- function(v) log(v)
    vb <- function(z) exp(z)
    df <- function(v) log(v)
    db <- function(z) exp(z)
  } else {
    vf <- function(v) sqrt(v) / s
    vb <- function(z) (z * s)^2
    df <- function(v) v / s
    db <- function(z) z * s
  }
  dkind <- if (ncov <= 0L) "none" else switch(as.character(ncov), "1" = "chol1",
    "2" = "diag1", "4" = "diag", "5" = "scalar", "chol")
  low <- lower.tri(diag(qb))
  chol_vec <- function(d) {
    l <- t(chol(d))
    c(df(diag(l)), l[low] / s)
  }
  chol_mat <- function(z) {
    l <- diag(db(z[seq_len(qb)]), qb)
    l[low] <- z[-seq_len(qb)] * s
    tcrossprod(l)
  }
  # Blocks held at 0 (a variance on the boundary, see boundary_zero): D of
  # block k (one block for the common codes) and theta_k; they have no
  # coordinates.
  nd <- switch(dkind, none = 0L, chol1 = , diag1 = 1L, g)
  zd <- if (length(zero$d)) zero$d else rep(FALSE, nd)
  zt <- if (length(zero$theta)) zero$theta else rep(FALSE, if (cflag != 0L) g else 0L)
  z0 <- matrix(0, qb, qb)
  nch <- qb * (qb + 1L) / 2L
  ii <- seq_len(qb) * (qb + 1L) - qb
  to_vec <- function(par) {
    d <- array(par$dmat, c(qb, qb, g))
    dk <- function(k) matrix(d[, , k], qb, qb)
    live <- which(!zd)
    dz <- switch(dkind, none = NULL,
                 chol1 = if (length(live)) chol_vec(dk(1L)),
                 diag1 = if (length(live)) vf(dk(1L)[ii]),
                 chol = unlist(lapply(live, function(k) chol_vec(dk(k)))),
                 diag = vf(unlist(lapply(live, function(k) dk(k)[ii]))),
                 scalar = vf(d[1L, 1L, live]))
    c(if (g > 1L) log(par$pro[-g] / par$pro[g]), par$beta / s, vf(par$sigma),
      dz, if (cflag != 0L) vf(par$theta[!zt]))
  }
  from_vec <- function(z) {
    at <- 0L
    take <- function(k) {
      v <- z[at + seq_len(k)]
      at <<- at + k
      v
    }
    lr <- c(if (g > 1L) take(g - 1L), 0)
    e <- exp(lr - max(lr))
    pro <- e / sum(e)
    beta <- take(p * g) * s
    sigma <- vb(take(ne * g))
    dmat <- switch(dkind,
      none = array(0, c(qb, qb, g)),
      chol1 = array(rep(if (zd[1L]) z0 else chol_mat(take(nch)), g), c(qb, qb, g)),
      diag1 = array(rep(if (zd[1L]) z0 else diag(vb(take(qb)), qb), g), c(qb, qb, g)),
      chol = array(vapply(seq_len(g), function(k) if (zd[k]) z0 else chol_mat(take(nch)),
                          z0), c(qb, qb, g)),
      diag = array(vapply(seq_len(g), function(k) if (zd[k]) z0 else diag(vb(take(qb)), qb),
                          z0), c(qb, qb, g)),
      scalar = {
        dd <- numeric(g)
        dd[!zd] <- vb(take(sum(!zd)))
        array(vapply(dd, function(d) diag(d, qb), z0), c(qb, qb, g))
      })
    theta <- rep(0, g)
    if (cflag != 0L) theta[!zt] <- vb(take(sum(!zt)))
    engine_par(pro, beta, sigma, dmat, theta)
  }
  list(to_vec = function(par) tryCatch(suppressWarnings(to_vec(par)),
                                       error = function(e) NA_real_),
       from_vec = from_vec)
}

# delta of the stopping rule between parameter sets a (before) and b (after).
par_change <- function(a, b, s) {
  rel <- function(x, y, sc) if (length(x)) max(abs(y - x) / pmax(abs(x), sc)) else 0
  max(abs(b$pro - a$pro), rel(a$beta, b$beta, s), rel(a$sigma, b$sigma, s^2),
      rel(a$dmat, b$dmat, s^2), rel(a$theta, b$theta, s^2))
}

# Data scale s: root mean column variance of y (1 when that is not positive).
accel_scale <- function(y) {
  v <- if (nrow(y) > 1L) mean(apply(y, 2L, stats::var)) else NA_real_
  if (is.finite(v) && v > 0) sqrt(v) else 1
}

# One start fitted by SQUAREM-accelerated EM on engine eng. par: full
# starting parameters (engine layout). The first iteration is plain EM from
# the start (it also moves D and theta onto their structure); SQUAREM then
# runs on the coordinates above, every map evaluation being one engine
# iteration. An extrapolated point whose iteration fails, or whose
# log-likelihood falls by more than SQUAREM's objfn.inc, is replaced by the
# plain step (SQUAREM's own control); a failure of a plain step ends the
# acceleration and plain EM goes on from the last good point. The fit ends
# with one plain iteration from the converged point and the closing phase, as
# corvane_ ends with its last iteration. Returns what fit_once returns.
accel_fit <- function(eng, y, des, g, ctl, par, method = "squarem") {
  n <- nrow(y)
  p <- ncol(des$x); qb <- ncol(des$u); qc <- ncol(des$v); ne <- ncol(des$w)
  # Floors at the rounding level of one EM step: 1000 eps relative for the
  # parameters, 1000 eps |l| for the log-likelihood.
  tol <- max(ctl$acc_tol %||% 1e-7, 1e3 * .Machine$double.eps)
  ll_tol <- ctl$acc_lltol %||% tol^2
  ll_floor <- function(ll) max(ll_tol, 1e3 * .Machine$double.eps * abs(ll) / n)
  itmax <- ctl$itmax
  s <- accel_scale(y)
  co <- accel_coords(g, p, qb, ne, ctl$ncov, ctl$cflag, s, ctl$acc_scale %||% "log")
  st <- new.env(parent = emptyenv())
  st$lk <- numeric(0)
  st$cache <- list()
  st$done <- FALSE
  st$fail <- 0L
  st$last_ok <- NULL

  # One engine iteration from par, recorded.
  run1 <- function(par) {
    # The last of itmax iterations is kept for the closing one.
    if (length(st$lk) >= itmax - 1L) stop("corvane: iteration limit", call. = FALSE)
    r <- engine_iterate(eng, par, 1L)
    if (r$done == 1L) st$lk <- c(st$lk, r$lk)
    r
  }
  # The map at coordinates z, cached by z: input and output parameters, the
  # log-likelihood at the input, the output's coordinates.
  evalz <- function(z) {
    for (en in st$cache) if (identical(en$z, z)) return(en)
    pin <- co$from_vec(z)
    ok <- all(is.finite(unlist(pin)))
    r <- if (ok) run1(pin) else list(status = NA_integer_)
    en <- list(z = z, pin = pin, ok = ok && identical(r$status, 0L))
    if (en$ok) {
      en$ll <- r$lk
      en$pout <- r[c("pro", "beta", "sigma", "dmat", "theta")]
      en$zout <- co$to_vec(en$pout)
      en$ok <- all(is.finite(en$zout))
      if (all(is.finite(unlist(en$pout)))) st$last_ok <- en
    } else st$fail <- r$status
    st$cache <- c(list(en), st$cache)[seq_len(min(4L, length(st$cache) + 1L))]
    en
  }
  fixpt <- function(z) {
    en <- evalz(z)
    if (!en$ok) return(rep(NaN, length(z)))
    # Every 30 iterations, the boundary trial from this plain step; when it
    # moves blocks to 0, SQUAREM is left (and restarted by the caller).
    if (use_boundary && length(st$lk) - st$trial_at >= 30L) {
      st$trial_at <- length(st$lk)
      if (try_zero(en$pout)) stop("corvane: restart", call. = FALSE)
    }
    # z itself the image of an earlier point: the pair of a plain step.
    for (e0 in st$cache[-1L])
      if (isTRUE(e0$ok) && identical(e0$zout, z)) {
        if (par_change(e0$pin, e0$pout, s) <= tol &&
            abs(en$ll - e0$ll) / n <= ll_floor(en$ll)) {
          st$done <- TRUE
          st$final <- z
          return(z)
        }
        break
      }
    en$zout
  }
  objf <- function(z) {
    en <- evalz(z)
    if (!en$ok) NaN else -en$ll
  }

  r <- engine_iterate(eng, par, 1L)
  st$lk <- r$lk
  if (r$status != 0L) return(accel_failure(r$status))
  cur <- r[c("pro", "beta", "sigma", "dmat", "theta")]
  inc <- (ctl$acc_inc %||% 1e-5) * n
  # Variances on the boundary. EM moves a variance block whose optimum is 0
  # (D_k, or theta_k) towards 0 only sublinearly, about as 1/t, and
  # extrapolation cannot help; the log-likelihood then creeps up by a
  # fraction of its gap per iteration and no tolerance is met. So after each
  # stretch of SQUAREM, blocks below bnd s^2 are set to 0, and kept there
  # (0 is a fixed point of their EM update, and they leave the coordinates)
  # when that raises the log-likelihood. At convergence the choice is
  # checked: when raising the zeroed blocks to 1e-6 s^2 raises the
  # log-likelihood, the optimum is not on the boundary, and they are
  # released for good and the fit goes on.
  zero <- list(d = logical(0), theta = logical(0))
  nd <- if (ctl$ncov <= 0L) 0L else if (ctl$ncov %in% c(1L, 2L)) 1L else g
  zero$d <- rep(FALSE, nd)
  zero$theta <- rep(FALSE, if (ctl$cflag != 0L) g else 0L)
  freed <- list(d = zero$d, theta = zero$theta)
  bnd <- ctl$acc_boundary %||% 1e-3
  dblock <- function(par, k) {
    d <- array(par$dmat, c(qb, qb, g))
    max(diag(matrix(d[, , k], qb, qb)))
  }
  set_blocks <- function(par, zd, zt, value) {
    d <- array(par$dmat, c(qb, qb, g))
    for (k in which(zd)) {
      ks <- if (nd == 1L) seq_len(g) else k
      for (kk in ks) d[, , kk] <- diag(value, qb)
    }
    par$dmat <- as.double(d)
    par$theta[zt] <- value
    par
  }
  recoord <- function() {
    co <<- accel_coords(g, p, qb, ne, ctl$ncov, ctl$cflag, s,
                        ctl$acc_scale %||% "log", st$zero)
    st$cache <- list()
  }
  use_boundary <- method == "squarem" && bnd > 0
  # SQUAREM runs in stretches of chunk cycles, each from a fresh step
  # length: on the yeast profiles its adapted steps otherwise stall.
  chunk <- ctl$acc_chunk %||% 50L
  # Blocks of plain-step output par below the bound (never released) set to
  # 0 when that raises the log-likelihood: then the new point is kept in
  # st$restart and TRUE returned.
  try_zero <- function(par) {
    cd <- vapply(seq_len(nd), function(k) dblock(par, k), numeric(1)) <= bnd * s^2 &
      !st$zero$d & !st$freed$d
    ct <- if (length(st$zero$theta)) par$theta <= bnd * s^2 & !st$zero$theta & !st$freed$theta
          else logical(0)
    if ((!any(cd) && !any(ct)) || length(st$lk) >= itmax - 4L) return(FALSE)
    r0 <- run1(par)
    if (r0$status != 0L) return(FALSE)
    r1 <- run1(set_blocks(par, cd, ct, 0))
    if (r1$status != 0L || !(r1$lk > r0$lk)) return(FALSE)
    st$zero$d <- st$zero$d | cd
    st$zero$theta <- st$zero$theta | ct
    st$restart <- r1[c("pro", "beta", "sigma", "dmat", "theta")]
    TRUE
  }
  st$zero <- zero
  st$freed <- freed
  st$trial_at <- 0L
  while (method == "squarem" && !st$done && length(st$lk) < itmax - 2L) {
    z0 <- co$to_vec(cur)
    if (!all(is.finite(z0))) break
    st$restart <- NULL
    res <- tryCatch(
      SQUAREM::squarem(z0, fixptfn = fixpt, objfn = objf,
                       control = list(tol = 1e-300,
                                      maxiter = max(1L, min(chunk, itmax - 2L - length(st$lk))),
                                      objfn.inc = inc, trace = FALSE)),
      error = function(e) NULL)
    if (!is.null(st$restart)) {
      # Blocks set to 0: SQUAREM starts afresh without their coordinates.
      cur <- st$restart
      zero <- st$zero
      recoord()
      next
    }
    if (!is.null(res) && isTRUE(st$done)) cur <- co$from_vec(st$final)
    else if (!is.null(res) && all(is.finite(res$par))) cur <- co$from_vec(res$par)
    else {
      if (!is.null(st$last_ok)) cur <- st$last_ok$pout
      break
    }
    if (!st$done) next
    if (!(any(st$zero$d) || any(st$zero$theta)) || length(st$lk) >= itmax - 4L) break
    # Converged with blocks at 0: is 0 their maximum?
    r0 <- run1(cur)
    r1 <- run1(set_blocks(cur, st$zero$d, st$zero$theta, 1e-6 * s^2))
    if (r0$status == 0L && r1$status == 0L && r1$lk > r0$lk) {
      st$freed$d <- st$freed$d | st$zero$d
      st$freed$theta <- st$freed$theta | st$zero$theta
      st$zero$d[] <- FALSE
      st$zero$theta[] <- FALSE
      zero <- st$zero
      cur <- r1[c("pro", "beta", "sigma", "dmat", "theta")]
      st$done <- FALSE
      recoord()
    }
  }
  # Plain EM until the rule holds (the whole fit for method "em", else what
  # the acceleration left undone).
  prev <- NULL
  while (!st$done && length(st$lk) < itmax - 1L) {
    r <- run1(cur)
    if (r$status != 0L) return(accel_failure(r$status))
    nxt <- r[c("pro", "beta", "sigma", "dmat", "theta")]
    it <- length(st$lk)
    if (method == "em") {
      # corvane_'s rule: the log-likelihood changed by at most |tol lk| over
      # the last ten iterations.
      if (it > 10L && !(abs(st$lk[it] - st$lk[it - 10L]) > abs(ctl$tol * st$lk[it])))
        st$done <- TRUE
    } else if (!is.null(prev) && par_change(cur, nxt, s) <= tol &&
               abs(r$lk - prev) / n <= ll_floor(r$lk)) st$done <- TRUE
    prev <- r$lk
    cur <- nxt
  }
  r <- engine_iterate(eng, cur, 1L)
  if (r$status != 0L) return(accel_failure(r$status))
  st$lk <- c(st$lk, r$lk)
  cl <- engine_close(eng, r$pro, r$lk)
  if (cl$status != 0L) return(accel_failure(cl$status))
  if (!(r$lk < .Machine$double.xmax)) return(accel_failure(-3L))
  f <- fit_result(des, g, ctl, r$pro, r$beta, r$sigma, r$dmat, r$theta,
                  cl$tau, cl$cluster, r$lk, cl$bic, cl$aic, isTRUE(st$done),
                  st$lk)
  if (f$ok) f$method <- method
  f
}

accel_failure <- function(status) {
  list(ok = FALSE, info = status, reason = status_message(status))
}

# One start by the engine: the same return shape as fit_once.
fit_engine <- function(y, des, g, ctl, start, method = "squarem") {
  eng <- engine_new(y, des, g, ctl)
  on.exit(engine_free(eng), add = TRUE)
  qb <- ncol(des$u)
  accel_fit(eng, y, des, g, ctl, full_start(start, g, qb), method)
}
