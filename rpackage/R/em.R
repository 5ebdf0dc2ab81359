# The EM fits of one start, both through the compiled engine and both
# returning the same shape of result: plain EM under the compiled routine's
# own stopping rule, and EM accelerated by SQUAREM around the engine's
# one-iteration map. Either ends with the engine's closing phase, which gives
# the posteriors, the predicted shared effects, the criteria and the
# parameter count, so that none of them is recomputed in R.

# One start by plain EM, as the compiled routine corvane_ fits it: D_k and
# theta_k start at its fixed values whatever the start holds (with ctl
# from run_settings(rule = 0, exact = 0, routes = 0), bit for bit its
# fit). Returns the fit by name, or the failure with its status and words.
fit_once <- function(y, des, g, ctl, start) {
  if (!isTRUE(all(start$pro >= 0))) stop(status_message(-117L), call. = FALSE)
  fit_engine(y, des, g, ctl, start[c("pro", "beta", "sigma")], "em")
}

# One start by the engine from its full parameters (D and theta from the
# start when it has them): accelerated for method "squarem", plain EM for
# "em"; ctl is a model's run_settings(). The same return shape as fit_once.
fit_engine <- function(y, des, g, ctl, start, method = "squarem") {
  check_settings(ctl)
  # Missing cells (NA) enter the engine as its observed-cell mask, under
  # which it fits the likelihood of the observed values.
  eng <- engine_new(y, des, g, ctl, if (anyNA(y)) !is.na(y))
  on.exit(engine_free(eng), add = TRUE)
  par <- full_start(start, g, ncol(des$u))
  # The equal-variance model starts from one set of error variances, the
  # proportion-weighted mean of the start's.
  if (ctl$equal == 1L) par$sigma <- pool_sigma(par$sigma, par$pro, g)
  # Under the exact M-steps the first iteration starts in the model: D = 0
  # without the profile effect, theta = 0 without the shared one (corvane_
  # starts both at 0.2 and drops them from the first update on), so that
  # every point of the history is one of the model's.
  if (exact_steps(ctl)) {
    if (ctl$ncov <= 0L) par$dmat[] <- 0
    if (ctl$cflag == 0L) par$theta[] <- 0
  }
  if (identical(method, "em")) return(em_fit(eng, des, g, ctl, par))
  accel_fit(eng, y, des, g, ctl, par)
}

# Plain EM from par to the engine's stopping rule (ctl$rule: 1 the limit
# rule, every fit of the package; 0 the compiled routine's), then the closing
# phase. The engine's verdict is the convergence flag: 1 means the rule was
# met before itmax, 3 (exact M-steps only) that the log-likelihood fell,
# after which the fit is the best point of the history, counted as
# converged: the shared effect's iteration, the only one that falls beyond
# rounding, has passed the best point it reaches.
#
# Under the exact M-steps the fit is the best point of the history: when
# the log-likelihood fell below a value it had reached (the shared effect's
# iteration is not an ascent method; other models fall by rounding at
# most), the iteration with the largest log-likelihood is run again from
# its input parameters and the fit closes there. Its history lk is kept
# whole, so loglik is max(lk).
em_fit <- function(eng, des, g, ctl, par) {
  r <- em_run(eng, par, ctl$itmax, ctl$tol, rule = ctl$rule)
  if (r$status != 0L) return(fit_failure(r$status))
  t <- length(r$lk)
  if (exact_steps(ctl) && t > 0L && isTRUE(max(r$lk) > r$lk[t])) {
    b <- engine_best(eng)
    rb <- engine_iterate(eng, step_par(b), 1L)
    if (rb$status != 0L) return(fit_failure(rb$status))
    return(close_fit(eng, des, g, rb, r$lk, r$stop %in% c(1L, 3L), "em",
                     rb$lk))
  }
  close_fit(eng, des, g, r, r$lk, r$stop %in% c(1L, 3L), "em")
}

# Whether the engine of ctl takes the exact M-steps: every fit of the
# package; ctl$exact = 0 only reproduces corvane_.
exact_steps <- function(ctl) ctl$exact != 0L

# The engine's plain-EM run under the stopping rule of code `rule` (see
# engine_run) in pieces. A run in pieces is the run in one call, iteration
# for iteration; between pieces a pending interrupt is raised
# (check_interrupt), so an interrupt stops a long run within about one
# piece. The pieces are sized by time (piece_size), about
# `seconds` each whatever an iteration costs, from one iteration on; a
# whole number `piece` fixes their length instead.
em_run <- function(eng, par, itmax, tol, piece = NULL, rule,
                   seconds = tuning$piece_seconds) {
  k <- piece %||% 1L
  t0 <- proc.time()[[3L]]
  r <- engine_run(eng, par, TRUE, itmax, tol, k, rule)
  while (r$status == 0L && r$stop == 0L) {
    check_interrupt()
    if (is.null(piece)) {
      t1 <- proc.time()[[3L]]
      k <- piece_size(t1 - t0, k, seconds)
      t0 <- t1
    }
    r <- engine_run(eng, r, FALSE, itmax, tol, k, rule)
  }
  r
}

# The iterations of the next piece of a plain-EM run: as many as take
# `seconds` at the pace of the last piece (k iterations in `elapsed`
# seconds), at least one and at most four times the last, so that a piece
# too short for the clock to time does not make the next one long.
piece_size <- function(elapsed, k, seconds) {
  n <- if (elapsed > 0) floor(seconds * k / elapsed) else Inf
  as.integer(max(1, min(n, 4 * k)))
}

# The closing phase after the last successful iteration, whose output
# parameters are est (engine layout) and whose log-likelihood (at its input
# parameters) is loglik, by default the last entry of the history lk; the
# fit or the failure.
close_fit <- function(eng, des, g, est, lk, converged, method,
                      loglik = lk[length(lk)]) {
  cl <- engine_close(eng, est$pro, loglik)
  if (cl$status != 0L) return(fit_failure(cl$status))
  fit_result(des, g, est, cl, loglik, lk, converged, method)
}

# A successful fit by name. The estimates (pro, beta, sigma, D, theta) are
# those after the last iteration. The closing E-step conditions on the shared
# effects chat_k predicted in that iteration, with mean x beta_k + v chat_k
# and covariance B_k = u D_k u' + A_k taken at that iteration's input
# parameters and the updated proportions: these inputs are kept as
# estep = list(beta, sigma, D, theta), with chat (qc by g), so that the
# posteriors z can be evaluated again (predict()). loglik is the
# log-likelihood at those input parameters, with the proportions before the
# update. A component that became empty (non-finite estimates) is a failure.
fit_result <- function(des, g, est, cl, loglik, lk, converged, method) {
  p <- ncol(des$x); qb <- ncol(des$u); qc <- ncol(des$v); ne <- ncol(des$w)
  if (any(!is.finite(c(est$pro, est$beta, est$sigma, est$dmat, est$theta, cl$tau,
                       cl$bic))))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "a component became empty (non-finite estimates)"))
  bnames <- list(colnames(des$x), NULL)
  snames <- list(colnames(des$w), NULL)
  list(ok = TRUE, info = 0L, g = g, pro = est$pro,
       beta = matrix(est$beta, p, g, dimnames = bnames),
       sigma = matrix(est$sigma, ne, g, dimnames = snames),
       D = array(est$dmat, c(qb, qb, g)), theta = est$theta,
       chat = matrix(cl$chat, qc, g),
       estep = list(beta = matrix(cl$beta, p, g, dimnames = bnames),
                    sigma = matrix(cl$sigma, ne, g, dimnames = snames),
                    D = array(cl$dmat, c(qb, qb, g)), theta = cl$theta),
       z = cl$tau, classification = cl$cluster, loglik = loglik,
       bic = cl$bic, aic = cl$aic, df = cl$df, iterations = length(lk),
       converged = converged, lk = lk, method = method)
}

fit_failure <- function(status) {
  list(ok = FALSE, info = status, reason = status_message(status))
}

# Accelerated EM: SQUAREM extrapolation around the engine's one-iteration
# map, in a parameterisation where every extrapolated point is a valid
# parameter set, with a stopping rule that does not depend on the units of
# the data or on its size.
#
# Coordinates (in this order):
#   proportions   log(pro_k / pro_g), k < g        (any point is on the simplex)
#   coefficients  beta / s                         (s = data scale, below)
#   error variances log sigma; under pooled error variances (ctl$equal = 1)
#                 one set, log sigma(., 1), copied to every component, so
#                 every extrapolated point keeps them equal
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
# in thousands of iterations. Every 30 iterations blocks below `boundary` s^2
# (corvane_control(), 1e-3 by default) are
# tried at 0 and kept there when that raises the log-likelihood (0 is a
# fixed point of their EM update, and they drop out of the coordinates);
# at convergence raising them to 1e-6 s^2 is tried, and when that is
# better they are released for good and the fit goes on. An unrestricted D
# with a direction below `boundary` s^2 (and one above) is held the same way in
# the span of its larger eigenvectors, its coordinates those of the smaller
# matrix V' D V, and released the same way.

accel_coords <- function(g, p, qb, ne, ncov, cflag, s,
                         zero = list(d = logical(0), theta = logical(0)),
                         equal = 0L, proj = list()) {
  ns <- if (equal == 1L) ne else ne * g
  dkind <- if (ncov <= 0L) "none" else switch(as.character(ncov), "1" = "chol1",
    "2" = "diag1", "4" = "diag", "5" = "scalar", "chol")
  # A D that is not positive definite (an engine output on the boundary) has
  # no Cholesky coordinates: NA, which makes the point unusable.
  chol_vec <- function(d) {
    q <- nrow(d)
    r <- tryCatch(chol(d), error = function(e) NULL)
    if (is.null(r)) return(rep(NA_real_, q * (q + 1L) / 2L))
    l <- t(r)
    c(log(diag(l)), l[lower.tri(l)] / s)
  }
  chol_mat <- function(z, q = qb) {
    l <- diag(exp(z[seq_len(q)]), q)
    l[lower.tri(l)] <- z[-seq_len(q)] * s
    tcrossprod(l)
  }
  # A D block held in the span of the columns of V (orthonormal, qb by r,
  # see boundary_trial) has the coordinates of the r by r matrix V' D V:
  # D = V C V' keeps the directions outside that span at 0.
  pv <- function(k) if (length(proj) >= k) proj[[k]] else NULL
  block_vec <- function(d, k) {
    v <- pv(k)
    if (is.null(v)) chol_vec(d) else chol_vec(crossprod(v, d %*% v))
  }
  block_len <- function(k) {
    q <- if (is.null(pv(k))) qb else ncol(pv(k))
    q * (q + 1L) / 2L
  }
  block_mat <- function(k, take) {
    v <- pv(k)
    if (is.null(v)) chol_mat(take(block_len(k)))
    else v %*% chol_mat(take(block_len(k)), ncol(v)) %*% t(v)
  }
  # Blocks held at 0 (a variance on the boundary, see boundary_trial): D of
  # block k (one block for the common codes) and theta_k; they have no
  # coordinates.
  nd <- switch(dkind, none = 0L, chol1 = , diag1 = 1L, g)
  zd <- if (length(zero$d)) zero$d else rep(FALSE, nd)
  zt <- if (length(zero$theta)) zero$theta else rep(FALSE, if (cflag != 0L) g else 0L)
  z0 <- matrix(0, qb, qb)
  ii <- seq_len(qb) * (qb + 1L) - qb
  # The log of a variance that is 0 or negative is -Inf or NaN, without a
  # warning: such a point is rejected by its non-finite coordinates.
  lg <- function(v) suppressWarnings(log(v))
  to_vec <- function(par) {
    d <- array(par$dmat, c(qb, qb, g))
    dk <- function(k) matrix(d[, , k], qb, qb)
    live <- which(!zd)
    dz <- switch(dkind, none = NULL,
                 chol1 = if (length(live)) block_vec(dk(1L), 1L),
                 diag1 = if (length(live)) lg(dk(1L)[ii]),
                 chol = unlist(lapply(live, function(k) block_vec(dk(k), k))),
                 # With every block held at 0 there is no coordinate left:
                 # numeric(0), not the NULL of an empty unlist().
                 diag = lg(as.double(unlist(lapply(live, function(k) dk(k)[ii])))),
                 scalar = lg(d[1L, 1L, live]))
    c(if (g > 1L) lg(par$pro[-g] / par$pro[g]), par$beta / s, lg(par$sigma[seq_len(ns)]),
      dz, if (cflag != 0L) lg(par$theta[!zt]))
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
    sigma <- rep(exp(take(ns)), length.out = ne * g)
    dmat <- switch(dkind,
      none = array(0, c(qb, qb, g)),
      chol1 = array(rep(if (zd[1L]) z0 else block_mat(1L, take), g), c(qb, qb, g)),
      diag1 = array(rep(if (zd[1L]) z0 else diag(exp(take(qb)), qb), g), c(qb, qb, g)),
      chol = array(vapply(seq_len(g), function(k) if (zd[k]) z0 else block_mat(k, take),
                          z0), c(qb, qb, g)),
      diag = array(vapply(seq_len(g), function(k) if (zd[k]) z0 else diag(exp(take(qb)), qb),
                          z0), c(qb, qb, g)),
      scalar = {
        dd <- numeric(g)
        dd[!zd] <- exp(take(sum(!zd)))
        array(vapply(dd, function(d) diag(d, qb), z0), c(qb, qb, g))
      })
    theta <- rep(0, g)
    if (cflag != 0L) theta[!zt] <- exp(take(sum(!zt)))
    engine_par(pro, beta, sigma, dmat, theta)
  }
  list(to_vec = to_vec, from_vec = from_vec)
}

# delta of the stopping rule between parameter sets a (before) and b (after).
par_change <- function(a, b, s) {
  rel <- function(x, y, sc) if (length(x)) max(abs(y - x) / pmax(abs(x), sc)) else 0
  max(abs(b$pro - a$pro), rel(a$beta, b$beta, s), rel(a$sigma, b$sigma, s^2),
      rel(a$dmat, b$dmat, s^2), rel(a$theta, b$theta, s^2))
}

# Data scale s: root mean column variance of y (1 when that is not
# positive); `v` that variance when it is known already.
accel_scale <- function(y, v = mean_column_variance(y)) {
  if (is.finite(v) && v > 0) sqrt(v) else 1
}

# The mean over the columns of y / s of their variances, NA with one row;
# in one compiled pass (column_variances), so that no copy of y is made.
# With missing cells (NA) each column's variance is over its observed
# cells, and a column with fewer than two has none and is left out of the
# mean.
mean_column_variance <- function(y, s = 1) {
  if (nrow(y) < 2L) return(NA_real_)
  v <- column_variances(y, s)
  if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
}


# One start fitted by SQUAREM-accelerated EM on engine eng from par, full
# starting parameters (engine layout). The first iteration is plain EM from
# the start (it also moves D and theta onto their structure); SQUAREM then
# runs on the coordinates above in stretches (accel_stretch), every map
# evaluation being one engine iteration, with the boundary trial every 30
# iterations; what the acceleration leaves undone is finished by plain EM
# (accel_tail). The fit ends with one plain iteration from the converged
# point and the closing phase, as corvane_ ends with its last iteration.
# Returns what fit_once returns.
#
# The fit is never below a point its history visited: when the closing
# iteration's log-likelihood is below the largest of the history (a plain
# step that lowered it, as the shared effect's iteration can, or the
# tolerance of the stopping rule), the iteration from the best point is run
# again and the fit closes there.
accel_fit <- function(eng, y, des, g, ctl, par) {
  st <- accel_state(eng, y, des, g, ctl)
  r <- engine_iterate(eng, par, 1L)
  st$lk <- r$lk
  if (r$status != 0L) return(fit_failure(r$status))
  accel_best(st, par, r)
  cur <- step_par(r)
  accel_held(st, cur)
  repeat {
    cur <- accel_run(st, cur)
    cur <- accel_tail(st, cur)
    if (!is.null(cur$status)) return(fit_failure(cur$status))
    if (st$done || !isTRUE(st$retry) || length(st$lk) >= st$itmax - tuning$limit_steps) break
  }
  r <- engine_iterate(eng, cur, 1L)
  if (r$status != 0L) return(fit_failure(r$status))
  st$lk <- c(st$lk, r$lk)
  if (exact_steps(ctl) && isTRUE(st$best_lk > r$lk)) {
    r <- engine_iterate(eng, st$best, 1L)
    if (r$status != 0L) return(fit_failure(r$status))
    st$lk <- c(st$lk, r$lk)
  }
  close_fit(eng, des, g, step_par(r), st$lk, isTRUE(st$done), "squarem")
}

# Keeps in st the input parameters of the engine iteration r from par when
# its log-likelihood is the largest so far.
accel_best <- function(st, par, r) {
  if (identical(r$done, 1L) && isTRUE(r$lk > st$best_lk)) {
    st$best <- par
    st$best_lk <- r$lk
  }
}

# SQUAREM in stretches from cur until its test holds (with the boundary
# release tried then) or a plain step cannot be made. The last four of
# itmax iterations are left to plain steps, so that a run cut short by
# itmax ends on a plain EM history whose remaining gain can be estimated.
accel_run <- function(st, cur) {
  st$done <- FALSE
  while (!st$done && length(st$lk) < st$itmax - tuning$limit_steps) {
    before <- max(st$lk)
    out <- accel_stretch(st, cur)
    cur <- out$par
    if (out$kind == "restart") next
    if (out$kind == "stop") break
    if (!st$done) {
      # A whole stretch that raised the log-likelihood by less than tol is
      # not converging (it can circle a variance near its boundary): plain
      # EM finishes the fit.
      if (identical(st$rule, 1L) && max(st$lk) - before < st$lltol) {
        st$retries <- tuning$tail_retries
        break
      }
      next
    }
    nxt <- boundary_release(st, cur)
    if (is.null(nxt)) nxt <- direction_release(st, cur)
    if (is.null(nxt)) {
      cur <- out$par
      break
    }
    cur <- nxt
  }
  cur
}

# The state of one accelerated fit, shared by the functions below: the
# engine, the scale s and the coordinates, the history lk, the last map
# evaluations, the blocks held at 0 (zero) or released for good (freed),
# and the verdict.
accel_state <- function(eng, y, des, g, ctl) {
  st <- new.env(parent = emptyenv())
  st$eng <- eng
  st$n <- nrow(y)
  st$g <- g
  st$dims <- c(p = ncol(des$x), qb = ncol(des$u), ne = ncol(des$w))
  st$ncov <- ctl$ncov
  st$cflag <- ctl$cflag
  st$equal <- ctl$equal
  st$itmax <- ctl$itmax
  # Floors at the rounding level of one EM step: 1000 eps relative for the
  # parameters (the log-likelihood floor is in accel_converged).
  st$tol <- max(ctl$acc_tol, tuning$round_eps * .Machine$double.eps)
  # The limit rule and its tolerance in log-likelihood units (accel_tail).
  st$rule <- ctl$rule
  st$lltol <- ctl$tol
  st$retries <- 0L
  # The data scale of y: computed once for all starts by fit_range, here
  # for a single fit (resume()).
  st$s <- ctl$data_sd %||% accel_scale(y)
  # SQUAREM rejects an extrapolation that lowers the log-likelihood by more
  # than 1e-5 per profile, and runs in stretches of at most 50 map
  # evaluations, each from a fresh step length: on the yeast profiles its
  # adapted steps otherwise stall.
  st$inc <- tuning$squarem_inc * st$n
  st$chunk <- tuning$squarem_chunk
  # Variance blocks below `boundary` s^2 (1e-3 by default) are tried at 0.
  st$bnd <- ctl$boundary
  st$nd <- if (ctl$ncov <= 0L) 0L else if (ctl$ncov %in% c(1L, 2L)) 1L else g
  st$zero <- list(d = rep(FALSE, st$nd),
                  theta = rep(FALSE, if (ctl$cflag != 0L) g else 0L))
  st$freed <- st$zero
  # D blocks held in a subspace (a direction of D at its boundary, see
  # boundary_trial), and those released from it for good; only for the
  # Cholesky coordinates of an unrestricted D.
  st$chol <- ctl$ncov == 1L || ctl$ncov == 3L || ctl$ncov >= 6L
  st$proj <- vector("list", st$nd)
  st$pfreed <- rep(FALSE, st$nd)
  st$trial_at <- 0L
  st$lk <- numeric(0)
  st$done <- FALSE
  st$last_ok <- NULL
  # The input parameters of the iteration with the largest log-likelihood.
  st$best <- NULL
  st$best_lk <- -Inf
  accel_recoord(st)
  st
}

# Blocks that are exactly 0 at the start (a fit continued from one that held
# them there; 0 is a fixed point of their EM update) are held at 0 from the
# start: they have no log coordinates.
accel_held <- function(st, par) {
  zd <- vapply(seq_len(st$nd), function(k) dblock(st, par, k), numeric(1)) == 0
  zt <- if (length(st$zero$theta)) par$theta == 0 else logical(0)
  # Likewise a D block of lower rank than qb (held in a span by the fit it
  # continues): it is held in the span of its nonzero directions.
  pd <- lapply(seq_len(st$nd), function(k) {
    if (!st$chol || zd[k]) return(NULL)
    d <- array(par$dmat, c(st$dims[["qb"]], st$dims[["qb"]], st$g))[, , k]
    small_directions(st, par, k, 1e-12 * max(abs(d)))
  })
  cp <- !vapply(pd, is.null, logical(1))
  if (!any(zd) && !any(zt) && !any(cp)) return(invisible())
  st$zero$d <- zd
  st$zero$theta <- zt
  for (k in which(cp)) st$proj[[k]] <- pd[[k]]
  accel_recoord(st)
}

# Coordinates without the blocks now held at 0; the cache of map
# evaluations belongs to the old ones.
accel_recoord <- function(st) {
  d <- st$dims
  st$co <- accel_coords(st$g, d[["p"]], d[["qb"]], d[["ne"]], st$ncov, st$cflag,
                        st$s, st$zero, st$equal, st$proj)
  st$cache <- list()
}

# The parameters of an engine result.
step_par <- function(r) r[c("pro", "beta", "sigma", "dmat", "theta")]

# A condition of class cls that leaves SQUAREM::squarem, whose try() catches
# errors only: a restart, a stall, or an error of the map carried past it.
accel_signal <- function(cls, ...) {
  stop(structure(class = c(cls, "condition"),
                 list(message = paste("corvane:", cls), call = NULL, ...)))
}

# One stretch of SQUAREM from cur. Returns list(kind, par): "ran" with the
# point reached (SQUAREM's, or the converged one), "restart" with the point
# after moving blocks to 0 (the coordinates have changed), or "stop" with
# the last good plain step when a plain step could not be made (a failed
# iteration, or the iteration limit).
accel_stretch <- function(st, cur) {
  z0 <- st$co$to_vec(cur)
  if (!all(is.finite(z0))) return(list(kind = "stop", par = cur))
  maxit <- max(1L, min(st$chunk, st$itmax - tuning$limit_steps - length(st$lk)))
  st$phase <- 0L
  res <- tryCatch(
    SQUAREM::squarem(z0, fixptfn = function(z) accel_fixpt(st, z),
                     objfn = function(z) accel_objf(st, z),
                     control = list(tol = 1e-300, maxiter = maxit,
                                    objfn.inc = st$inc, trace = FALSE)),
    corvane_restart = function(cond) cond,
    corvane_stall = function(cond) cond,
    corvane_map_error = function(cond) stop(cond$error))
  if (inherits(res, "corvane_restart")) {
    accel_recoord(st)
    return(list(kind = "restart", par = res$par))
  }
  good <- if (is.null(st$last_ok)) cur else st$last_ok$pout
  if (inherits(res, "corvane_stall")) return(list(kind = "stop", par = good))
  if (st$done) return(list(kind = "ran", par = st$co$from_vec(st$final)))
  if (all(is.finite(res$par))) return(list(kind = "ran", par = st$co$from_vec(res$par)))
  list(kind = "stop", par = good)
}

# One engine iteration from par, recorded in the history; none (status NA)
# at the limit, as the last of itmax iterations is kept for the closing one.
accel_step <- function(st, par) {
  if (length(st$lk) >= st$itmax - 1L) return(list(status = NA_integer_, limit = TRUE))
  check_interrupt()
  r <- engine_iterate(st$eng, par, 1L)
  if (r$done == 1L) st$lk <- c(st$lk, r$lk)
  accel_best(st, par, r)
  r
}

# The map at coordinates z, cached by z: input and output parameters, the
# log-likelihood at the input, the output's coordinates, and whether all of
# them are usable. An error here is a fault, not a failed step: it is
# carried past SQUAREM's try() and raised again by accel_stretch.
accel_eval <- function(st, z) {
  for (en in st$cache) if (identical(en$z, z)) return(en)
  withCallingHandlers({
    pin <- st$co$from_vec(z)
    ok <- all(is.finite(unlist(pin)))
    r <- if (ok) accel_step(st, pin) else list(status = NA_integer_)
    en <- list(z = z, pin = pin, ok = ok && identical(r$status, 0L))
    if (isTRUE(r$limit)) return(en)
    if (en$ok) {
      en$ll <- r$lk
      en$pout <- step_par(r)
      en$zout <- st$co$to_vec(en$pout)
      en$ok <- all(is.finite(en$zout))
      if (all(is.finite(unlist(en$pout)))) st$last_ok <- en
    }
  }, error = function(e) accel_signal("corvane_map_error", error = e))
  st$cache <- c(list(en), st$cache)[seq_len(min(tuning$cache, length(st$cache) + 1L))]
  en
}

# SQUAREM's objective: minus the log-likelihood at z. SQUAREM calls it once
# per cycle, after the map calls of the cycle, which accel_fixpt counts.
accel_objf <- function(st, z) {
  st$phase <- 0L
  en <- accel_eval(st, z)
  if (!en$ok) NaN else -en$ll
}

# SQUAREM's map: the plain EM step at z. A cycle of SQUAREM calls it at the
# current point, at its image (the two plain steps) and at the extrapolated
# point; a failure at the extrapolated point is SQUAREM's to handle (it
# takes the second plain step instead, given NaN), a failure of a plain step
# ends the stretch. Every 30 iterations the boundary trial runs from the
# plain step's output, and when it moves blocks to 0 SQUAREM is left to be
# restarted on the new coordinates. When z is itself the image of a cached
# point and that pair meets the stopping rule, the fit has converged and z
# is returned as its own image, which ends SQUAREM.
accel_fixpt <- function(st, z) {
  st$phase <- st$phase + 1L
  en <- accel_eval(st, z)
  if (!en$ok) {
    if (st$phase <= 2L) accel_signal("corvane_stall")
    return(rep(NaN, length(z)))
  }
  if (length(st$lk) - st$trial_at >= tuning$trial_every) {
    st$trial_at <- length(st$lk)
    nxt <- boundary_trial(st, en$pout)
    if (!is.null(nxt)) accel_signal("corvane_restart", par = nxt)
  }
  for (e0 in st$cache[-1L])
    if (isTRUE(e0$ok) && identical(e0$zout, z)) {
      if (accel_converged(st, e0$pin, e0$pout, e0$ll, en$ll)) {
        st$done <- TRUE
        st$final <- z
        return(z)
      }
      break
    }
  en$zout
}

# The stopping rule between parameter sets a (before) and b (after), with
# log-likelihoods ll_a and ll_b at them. The log-likelihood bound tol^2 is
# floored at 1000 eps |ll_b| / n.
accel_converged <- function(st, a, b, ll_a, ll_b) {
  floor_ll <- max(st$tol^2, tuning$round_eps * .Machine$double.eps * abs(ll_b) / st$n)
  par_change(a, b, st$s) <= st$tol && abs(ll_b - ll_a) / st$n <= floor_ll
}

# The largest diagonal entry of D_k.
dblock <- function(st, par, k) {
  qb <- st$dims[["qb"]]
  d <- array(par$dmat, c(qb, qb, st$g))
  max(diag(matrix(d[, , k], qb, qb)))
}

# The components whose D is block k: all of them under the common codes,
# which hold one D, else component k.
block_components <- function(st, k) if (st$nd == 1L) seq_len(st$g) else k

# par with the D blocks zd (every component's D for the common codes) and
# the theta_k of zt set to value times I and value.
set_blocks <- function(st, par, zd, zt, value) {
  qb <- st$dims[["qb"]]
  d <- array(par$dmat, c(qb, qb, st$g))
  for (k in which(zd)) {
    for (kk in block_components(st, k)) d[, , kk] <- diag(value, qb)
  }
  par$dmat <- as.double(d)
  par$theta[zt] <- value
  par
}

# The boundary trial from the plain step's output par: the blocks below
# `boundary` s^2 (never released) are set to 0, and kept there when one iteration
# from that point has a larger log-likelihood than one from par. Returns the
# point after that iteration, or NULL when nothing moved.
#
# A D block whose largest variance is above the bound but which has
# directions below it (a random level and slope where the profiles have no
# level variance left, say) crawls the same way along those directions. Its
# trial holds it in the span V of its larger eigenvectors, D = V (V' D V) V':
# EM keeps the range of D (the predicted effects lie in it), so the block
# stays there, and its coordinates are those of V' D V.
boundary_trial <- function(st, par) {
  b <- st$bnd * st$s^2
  cd <- vapply(seq_len(st$nd), function(k) dblock(st, par, k), numeric(1)) <= b &
    !st$zero$d & !st$freed$d
  ct <- if (length(st$zero$theta)) par$theta <= b & !st$zero$theta & !st$freed$theta
        else logical(0)
  pd <- lapply(seq_len(st$nd), function(k)
    if (!st$chol || cd[k] || st$zero$d[k] || st$pfreed[k]) NULL
    else small_directions(st, par, k, b))
  cp <- !vapply(pd, is.null, logical(1))
  if ((!any(cd) && !any(ct) && !any(cp)) || length(st$lk) >= st$itmax - tuning$limit_steps)
    return(NULL)
  r0 <- accel_step(st, par)
  if (r0$status != 0L) return(NULL)
  trial <- project_blocks(st, set_blocks(st, par, cd, ct, 0), pd)
  r1 <- accel_step(st, trial)
  if (r1$status != 0L || !(r1$lk > r0$lk)) return(NULL)
  st$zero$d <- st$zero$d | cd
  st$zero$theta <- st$zero$theta | ct
  for (k in which(cd)) st$proj[k] <- list(NULL)
  for (k in which(cp)) st$proj[[k]] <- pd[[k]]
  step_par(r1)
}

# The eigenvectors of D block k whose eigenvalues are above b, when there
# are some but fewer than the block's present rank (qb, or the columns of
# the span it is held in); else NULL.
small_directions <- function(st, par, k, b) {
  qb <- st$dims[["qb"]]
  if (qb < 2L) return(NULL)
  d <- matrix(array(par$dmat, c(qb, qb, st$g))[, , k], qb, qb)
  if (!all(is.finite(d))) return(NULL)
  e <- eigen(d, symmetric = TRUE)
  keep <- e$values > b
  rank <- if (is.null(st$proj[[k]])) qb else ncol(st$proj[[k]])
  if (!any(keep) || sum(keep) >= rank) return(NULL)
  e$vectors[, keep, drop = FALSE]
}

# par with each D block k of pd (a span V, or NULL to leave it) replaced by
# V (V' D V) V' (every component's D for the common codes).
project_blocks <- function(st, par, pd) {
  if (!length(pd) || all(vapply(pd, is.null, logical(1)))) return(par)
  qb <- st$dims[["qb"]]
  d <- array(par$dmat, c(qb, qb, st$g))
  for (k in which(!vapply(pd, is.null, logical(1)))) {
    v <- pd[[k]]
    for (kk in block_components(st, k)) {
      dk <- matrix(d[, , kk], qb, qb)
      dk <- v %*% crossprod(v, dk %*% v) %*% t(v)
      d[, , kk] <- (dk + t(dk)) / 2
    }
  }
  par$dmat <- as.double(d)
  par
}

# At convergence with blocks held at 0: is 0 their maximum? When raising them
# to 1e-6 s^2 gives a larger log-likelihood after one iteration, they are
# released for good and the fit goes on from that iteration's output, which
# is returned; NULL when there is nothing to check or 0 stands.
boundary_release <- function(st, cur) {
  if (!(any(st$zero$d) || any(st$zero$theta)) ||
      length(st$lk) >= st$itmax - tuning$limit_steps)
    return(NULL)
  r0 <- accel_step(st, cur)
  r1 <- accel_step(st, set_blocks(st, cur, st$zero$d, st$zero$theta,
                                  tuning$release * st$s^2))
  if (!(r0$status == 0L && r1$status == 0L && r1$lk > r0$lk)) return(NULL)
  st$freed$d <- st$freed$d | st$zero$d
  st$freed$theta <- st$freed$theta | st$zero$theta
  st$zero$d[] <- FALSE
  st$zero$theta[] <- FALSE
  st$done <- FALSE
  accel_recoord(st)
  step_par(r1)
}

# At convergence with D blocks held in a span: is the boundary their
# maximum? When adding 1e-6 s^2 along the directions left out gives a larger
# log-likelihood after one iteration, they are released for good, as in
# boundary_release.
direction_release <- function(st, cur) {
  held <- !vapply(st$proj, is.null, logical(1))
  if (!any(held) || length(st$lk) >= st$itmax - tuning$limit_steps) return(NULL)
  qb <- st$dims[["qb"]]
  d <- array(cur$dmat, c(qb, qb, st$g))
  for (k in which(held)) {
    v <- st$proj[[k]]
    out <- diag(qb) - tcrossprod(v)
    for (kk in block_components(st, k))
      d[, , kk] <- d[, , kk] + tuning$release * st$s^2 * out
  }
  up <- cur
  up$dmat <- as.double(d)
  r0 <- accel_step(st, cur)
  r1 <- accel_step(st, up)
  if (!(r0$status == 0L && r1$status == 0L && r1$lk > r0$lk)) return(NULL)
  st$pfreed <- st$pfreed | held
  st$proj[held] <- list(NULL)
  st$done <- FALSE
  accel_recoord(st)
  step_par(r1)
}

# Plain EM from cur after the acceleration. Under the limit rule (rule 1)
# the fit has converged when, over at least four plain steps, the estimated
# remaining gain of the log-likelihood (limit_gap) is at most tol at the
# last two of them, the rule plain EM stops by; when it is not met within 30
# steps and the steps are still climbing, the acceleration is run again
# (retry). Otherwise plain EM runs until
# SQUAREM's own test holds between two steps, for what the acceleration
# left undone (nothing when it converged). Returns the point reached, or
# list(status) when an iteration fails.
accel_tail <- function(st, cur) {
  st$retry <- FALSE
  if (identical(st$rule, 1L)) {
    st$done <- FALSE
    h <- numeric(0)
    while (length(st$lk) < st$itmax - 1L) {
      r <- accel_step(st, cur)
      if (r$status != 0L) return(list(status = r$status))
      cur <- step_par(r)
      h <- c(h, r$lk)
      k <- length(h)
      if (k >= tuning$limit_steps && limit_gap(h) <= st$lltol &&
          limit_gap(h[-k]) <= st$lltol) {
        st$done <- TRUE
        break
      }
      # Still climbing after 30 steps: the acceleration has more to do. When
      # plain steps lower the log-likelihood the accelerated point lies
      # beyond the fixed point of the EM map (whose updates of theta and c
      # do not always raise the log-likelihood); plain EM then goes on to
      # the fixed point.
      # After two such returns the extrapolation is not helping (it may cycle
      # near a variance at its boundary): plain EM finishes the fit.
      if (k >= tuning$tail_steps && h[k] > h[1L] && st$retries < tuning$tail_retries) {
        st$retry <- TRUE
        st$retries <- st$retries + 1L
        break
      }
    }
    return(cur)
  }
  prev <- NULL
  while (!st$done && length(st$lk) < st$itmax - 1L) {
    r <- accel_step(st, cur)
    if (r$status != 0L) return(list(status = r$status))
    nxt <- step_par(r)
    if (!is.null(prev) && accel_converged(st, cur, nxt, prev, r$lk)) st$done <- TRUE
    prev <- r$lk
    cur <- nxt
  }
  cur
}
