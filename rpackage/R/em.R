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
  # which it fits the likelihood of the observed values; the engine reads
  # the mask off y itself (obs = TRUE), so no n by m mask is formed here.
  eng <- engine_new(y, des, g, ctl, if (anyNA(y)) TRUE)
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
  # The posteriors (n by g) are tested through their extremes, which are
  # finite exactly when every entry is, so that the test makes no copy.
  if (any(!is.finite(c(est$pro, est$beta, est$sigma, est$dmat, est$theta, cl$bic))) ||
      !is.finite(min(cl$tau)) || !is.finite(max(cl$tau)))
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
# map, run by the engine (its accelerated fit), in a parameterisation where
# every extrapolated point is a valid parameter set, with a stopping rule
# that does not depend on the units of the data or on its size.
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
# theta1 = M(theta0). The extrapolation has converged when both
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
# in the parameters, 1000 eps |l| / n in the log-likelihood). Plain EM then
# checks the limit rule (ctl$rule = 1, every fit of the package; 0: the same
# test between consecutive plain steps); when it is not met within 30 steps
# and the steps still climb, the acceleration resumes (at most twice).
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
#
# The constants are those of the tuning table (SQUAREM's fall per profile,
# map evaluations per stretch, the trial's period, the release value, the
# tail, the cache, the rounding floor); accel_settings() hands them to the
# engine.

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


# The settings of the engine's accelerated fit for a fit of n profiles
# under run settings ctl and data scale s, in the order the engine reads
# them. The parameter test's tolerance is floored at the rounding level of
# one EM step, 1000 eps relative.
accel_settings <- function(n, ctl, s) {
  as.double(c(itmax = ctl$itmax, rule = ctl$rule, chunk = tuning$squarem_chunk,
              trial_every = tuning$trial_every, tail_steps = tuning$tail_steps,
              tail_retries = tuning$tail_retries, limit_steps = tuning$limit_steps,
              cache = tuning$cache,
              tol = max(ctl$acc_tol, tuning$round_eps * .Machine$double.eps),
              lltol = ctl$tol, scale = s, inc = tuning$squarem_inc * n,
              boundary = ctl$boundary, release = tuning$release,
              round_eps = tuning$round_eps))
}

# One start fitted by SQUAREM-accelerated EM on engine eng from par, full
# starting parameters (engine layout), by the engine's accelerated fit in
# pieces of about `seconds` each (as em_run sizes plain EM's, from the
# iterations the last piece made; a pending interrupt is raised between
# pieces). The first iteration is plain EM from the start (it also moves D
# and theta onto their structure); SQUAREM then runs on the coordinates
# above in stretches of map evaluations, each one engine iteration, with
# the boundary trial every 30 iterations; what the acceleration leaves
# undone is finished by plain EM. The fit ends with one plain iteration from
# the converged point and the closing phase, as corvane_ ends with its last
# iteration. Returns what fit_once returns.
#
# The fit is never below a point its history visited: when the closing
# iteration's log-likelihood is below the largest of the history (a plain
# step that lowered it, as the shared effect's iteration can, or the
# tolerance of the stopping rule), the iteration from the best point is run
# again and the fit closes there.
accel_fit <- function(eng, y, des, g, ctl, par, seconds = tuning$piece_seconds) {
  set <- accel_settings(nrow(y), ctl, ctl$data_sd %||% accel_scale(y))
  k <- 1L
  t0 <- proc.time()[[3L]]
  r <- engine_accel(eng, par, TRUE, set, k)
  it <- r$it
  while (r$stop == 0L) {
    check_interrupt()
    t1 <- proc.time()[[3L]]
    k <- piece_size(t1 - t0, max(1L, r$it - it), seconds)
    t0 <- t1
    it <- r$it
    r <- engine_accel(eng, r, FALSE, set, k)
  }
  if (r$status != 0L) return(fit_failure(r$status))
  close_fit(eng, des, g, step_par(r), r$lk, r$stop == 1L, "squarem")
}

# The parameters of an engine result.
step_par <- function(r) r[c("pro", "beta", "sigma", "dmat", "theta")]
