# Glue to the compiled library: the .Call entry points of the EM engine (a
# prepared problem behind an external pointer freed by its finalizer, EM
# iterations from any full parameter set, the closing phase, the limit rule's
# estimate of the remaining gain), the BLAS thread
# control, and the words for the library's status codes. Interrupts are
# checked between calls (check_interrupt).

# Words for the routine's status codes.
status_message <- function(info) {
  if (info > 0L)
    return("a covariance matrix (or x'x) was not positive definite")
  switch(as.character(info),
         "-1" = , "-2" = "a covariance matrix was numerically singular (Cholesky factor failed the conditioning test)",
         "-3" = "a profile had no usable density under any component",
         "-4" = "work storage could not be allocated",
         "-5" = "the engine's closing phase was called before any iteration",
         "-6" = "the engine refused the call",
         "-102" = "invalid argument: no profiles",
         "-103" = "invalid argument: no design points",
         "-104" = "invalid argument: x has no columns",
         "-105" = "invalid argument: u has no columns",
         "-106" = "invalid argument: v has no columns",
         "-107" = "invalid argument: w has no columns",
         "-108" = "invalid argument: g < 1",
         "-112" = "invalid argument: a column of w sums to zero",
         "-115" = "invalid argument: itmax < 1",
         "-117" = "invalid argument: a starting proportion is negative or NaN",
         sprintf("the routine failed with status %d", info))
}

# Parameters in the engine's layout: pro (g), beta (p by g), sigma (ne by g),
# dmat (qb by qb by g), theta (g), all double.
engine_par <- function(pro, beta, sigma, dmat, theta) {
  list(pro = as.double(pro), beta = as.double(beta), sigma = as.double(sigma),
       dmat = as.double(dmat), theta = as.double(theta))
}

# A prepared problem for g components: y (n by m, double), the design des
# (x, u, v, w) and the switches ctl$ncov, ctl$cflag and ctl$equal (1: the
# error variances pooled over the components; 0 or absent: one set per
# component) and ctl$routes (1 or absent: the passes choose their routes
# from the parameters as well as the designs, as every fit of the package
# does; 0: corvane_'s routes, which the tests compare with it bit for bit;
# the two differ by rounding). obs = NULL fits
# complete data (y without NA); otherwise obs is an n by m logical or 0/1
# matrix of the observed cells, every row with at least one, or TRUE for
# !is.na(y), which the engine reads off y without an n by m matrix in R;
# y's values at the missing cells are never read (NA there is fine): the engine then
# fits the observed cells, under missing at random. ctl$exact = 1 (or
# absent: every fit of the package) takes the engine's exact M-steps: each
# iteration then maximises the expected complete-data log-likelihood block
# by block, an EM (ECM) step for the reported log-likelihood of every model
# without the shared effect; ctl$exact = 0 keeps the compiled routine
# corvane_'s steps (its blend of the common D in component order, its
# projector for beta under several error groups). ctl$yscale (s > 0, or
# absent: 1) makes the engine fit y / s without a copy of y: it reads each
# block of rows times 1 / s, the same values, bit for bit, as y * (1 / s)
# formed whole, so the fit is that of engine_new(y * (1 / s), ...). Every
# R-side pass over the rescaled data (the starts, k-means, the column
# variances) takes the same values.
engine_new <- function(y, des, g, ctl, obs = NULL) {
  if (!is.null(obs) && !isTRUE(obs))
    obs <- matrix(as.integer(obs), nrow(obs), ncol(obs))
  .Call(C_corvane_engine_new_call, y, des$x, des$u, des$v, des$w,
        as.integer(ctl$ncov), as.integer(ctl$cflag), as.integer(g), obs,
        as.integer(ctl$equal %||% 0L), as.integer(ctl$exact %||% 1L),
        as.integer(ctl$routes %||% 1L), as.double(ctl$yscale %||% 1))
}

# Up to k iterations from par: list(pro, beta, sigma, dmat, theta, lk, done,
# status); on a failure (status != 0) the parameters are those of the last
# completed iteration.
engine_iterate <- function(eng, par, k = 1L) {
  .Call(C_corvane_engine_iterate_call, eng,
        list(par$pro, par$beta, par$sigma, par$dmat, par$theta), as.integer(k))
}

# Plain EM under a stopping rule, at most kmax iterations of it from par:
# rule 0 is the compiled routine's (after iteration t > 10 it stops once
# |lk(t) - lk(t-10)| <= |tol lk(t)|), rule 1 the limit rule (after iteration
# t >= 4 it stops once two consecutive estimates of the gain still to come,
# by Aitken's extrapolation of the increments, are <= tol, in
# log-likelihood units); either stops at itmax otherwise. fresh = TRUE
# begins a run, FALSE continues it (with the same itmax and rule) from the
# parameters the previous call returned. list(pro, beta, sigma, dmat,
# theta, it, stop, status, lk): the parameters after the last completed
# iteration, the iterations of the run so far, stop 0 (go on), 1 (tolerance
# met), 2 (itmax reached) or 3 (the log-likelihood fell by more than
# rounding; exact M-steps only), and lk the run's log-likelihoods, each at its
# iteration's input parameters (once the run has ended, by its rule or a
# failed iteration; empty before).
engine_run <- function(eng, par, fresh, itmax, tol, kmax, rule = 0L) {
  .Call(C_corvane_engine_run_call, eng,
        list(par$pro, par$beta, par$sigma, par$dmat, par$theta),
        as.integer(fresh), as.integer(itmax), as.double(tol), as.integer(rule),
        as.integer(kmax))
}

# The engine's accelerated fit (SQUAREM around its iteration, see em.R) in
# pieces: fresh = TRUE begins it from par under the settings set
# (accel_settings()), FALSE goes on; each call makes at least kmax
# iterations unless the fit ends. list(pro, beta, sigma, dmat, theta, it,
# stop, status, lk): it the iterations so far, stop 0 (go on), 1 (ended,
# converged) or 2 (ended otherwise); once it has ended, the parameters after
# its last iteration (the closing phase closes on that iteration), status
# (0, or that of the iteration that failed) and lk its history, each
# log-likelihood at its iteration's input parameters.
engine_accel <- function(eng, par, fresh, set, kmax) {
  .Call(C_corvane_engine_accel_call, eng,
        list(par$pro, par$beta, par$sigma, par$dmat, par$theta),
        as.integer(fresh), as.double(set), as.integer(kmax))
}

# Closing phase after the last successful iteration (pro: its updated
# proportions, loglik: its log-likelihood): list(tau, cluster, chat, bic,
# aic, df, beta, sigma, dmat, theta, status). The posteriors tau condition
# on the shared effects chat predicted in that iteration, with mean
# x beta_k + v chat_k and covariance B_k = u D_k u' + A_k of its input
# parameters, which come back as beta, sigma, dmat and theta; df is the
# number of free parameters behind bic and aic.
engine_close <- function(eng, pro, loglik) {
  .Call(C_corvane_engine_close_call, eng, as.double(pro), as.double(loglik))
}

# The remaining gain of the log-likelihood after the last value of a history
# lk of plain EM (each at its iteration's input parameters), as the engine's
# limit rule estimates it from the last three values: with d the last
# increment and a = d / d_prev the ratio of the last two, |d| / (1 - a) for
# 0 <= a < 1 (Aitken's limit of a geometric tail, less the value before the
# last step), |d| when the increments alternate in sign, 0 when d is at the
# rounding level of lk, and Inf when the increments do not shrink or the
# history is too short to tell.
limit_gap <- function(lk) {
  t <- length(lk)
  if (t < 3L) return(Inf)
  .Call(C_corvane_engine_limitgap_call, as.double(lk[(t - 2L):t]))
}

# The input parameters of the iteration of the engine's current plain-EM
# run (engine_run) with the largest log-likelihood, the first of equal ones:
# list(pro, beta, sigma, dmat, theta, t), t its index in the run's history.
# One engine_iterate from them repeats that iteration.
engine_best <- function(eng) .Call(C_corvane_engine_best_call, eng)

engine_free <- function(eng) invisible(.Call(C_corvane_engine_free_call, eng))

# Raises a pending interrupt now: R's evaluator looks for one only every
# thousand or so evaluations, which a loop of long engine calls with little
# R code between them reaches only after seconds. Called between engine
# calls.
check_interrupt <- function() invisible(.Call(C_corvane_check_interrupt_call))

# D_k = 0.2 I and theta_k = 0.2 (the single-precision 0.2 widened to double),
# the values the compiled routine starts from.
start02 <- 0.20000000298023224

# Error variances pooled over the components: each row j of sigma (ne by g)
# replaced by sum_k pro_k sigma(j,k), the weights of the pooled M-step
# (nk_k / n), so that a start of the equal-variance model has one set.
pool_sigma <- function(sigma, pro, g) {
  s <- matrix(sigma, ncol = g)
  w <- pro / sum(pro)
  as.double(rep(drop(s %*% w), g))
}

# The full parameter set of a start: pro, beta, sigma from the start, D and
# theta from it when present, else corvane_'s fixed values.
full_start <- function(start, g, qb) {
  dmat <- if (!is.null(start$D)) start$D else
    array(rep(diag(start02, qb), g), c(qb, qb, g))
  theta <- if (!is.null(start$theta)) start$theta else rep(start02, g)
  engine_par(start$pro, start$beta, start$sigma, dmat, theta)
}

# The number of BLAS threads before setting it to n (n <= 0 only reads it);
# -1 when the BLAS in this process has no known run-time control.
blas_threads <- function(n = 0L) .Call(C_blas_threads, as.integer(n))

# Runs the BLAS of this process on one thread until the calling function
# returns, and then restores the caller's count. A threaded BLAS splits its
# sums by the thread count, so the rounding of every product, and with it the
# fit, would depend on that count; on one thread in every process (workers
# pin theirs in pool_chunk) a fit is the same on every back end and under any
# setting of the user's.
pin_blas <- function(envir = parent.frame()) {
  before <- blas_threads(1L)
  if (before > 1L)
    do.call(on.exit, list(call("blas_threads", before), add = TRUE),
            envir = envir)
  invisible(before)
}

# k-means from centres (k by the columns of z, distinct) by Hartigan and
# Wong's transfer algorithm, stats::kmeans's default, over the rows of
# z * (1 / scale) read in place: list(cluster, centers, withinss, iter, ifault)
# with ifault as that of stats::kmeans's routine (0; 1 a cluster empty
# after the first assignment; 2 iter.max reached; 3 k outside 2..nrow - 1;
# 4 the quick-transfer step limit reached).
kmeans_pass <- function(z, centers, iter.max, scale = 1)
  .Call(C_corvane_kmeans_call, z, centers, as.integer(iter.max), as.double(scale))

# Per row of a double matrix, whether every value is finite.
rows_finite <- function(y) .Call(C_corvane_rows_finite_call, y)

# One pass over the observed values of y for check_variation(): list(big,
# lo, hi, first, rows_vary, same).
variation_stats <- function(y) .Call(C_corvane_variation_call, y)

# For data_scale() of complete y: list(rss, dev), the residual sum of
# squares of the profiles' least-squares fits on the columns of q and the
# sum of squared deviations from the mean, both of y / top.
scale_sums <- function(y, top, q) .Call(C_corvane_scale_sums_call, y, as.double(top), q)

# The variance of each column of y * (1 / s) over its observed cells (NA with
# fewer than two).
column_variances <- function(y, s = 1) .Call(C_corvane_column_variances_call, y, as.double(s))

# Column sums per class of complete y * (1 / s) (cl: classes 1..g), m by g;
# with mu (m by g), the column sums of (y_ij / s - mu(j, k))^2 over class k.
class_sums <- function(y, cl, g, mu = NULL, s = 1)
  .Call(C_corvane_class_sums_call, y, as.integer(cl), as.integer(g),
        if (!is.null(mu)) as.double(mu), as.double(s))

# The profiles' coordinates (y * (1 / s)) q (n by ncol(q)), the same values
# for y with its scale s as for the rescaled y with s = 1.
curves_of <- function(y, q, s = 1) .Call(C_corvane_curves_call, y, q, as.double(s))
