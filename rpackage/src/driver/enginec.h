/*
 * C-callable surface of the EM engine, for hosts that drive the iterations
 * themselves (the R package's .Call glue). None of these functions is
 * exported from the shared library; hosts compile the sources in. Every
 * function returns a status, one of the codes of corvane.h (among them
 * CORVANE_ENGINE_NOT_READY and CORVANE_ENGINE_BAD_CALL, which only these
 * functions return), and lets no exception out.
 *
 * An engine holds a prepared problem: pointers to the data and designs
 * (which must outlive it), the switches, the work arrays, the projector and
 * v v^T, and its own n by g posterior storage. It also keeps the history of
 * the current run of corvane_engine_run (the log-likelihood of each of its
 * iterations) and the input parameters of the last iteration of either
 * corvane_engine_run or corvane_engine_iterate. Parameters are passed in the
 * layout of corvane_: pro (g), beta (p by g), sigma (ne by g), dmat
 * (qb by qb by g), theta (g).
 */
#ifndef CORVANE_ENGINEC_H
#define CORVANE_ENGINEC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvane_engine corvane_engine;

/* Checks the dimensions (-102 .. -108) and the column sums of w (-112),
   allocates (-4) and prepares the problem (projector status: j > 0, -1,
   -2). On success *out holds a new engine, to be released with
   corvane_engine_free; otherwise *out is NULL. */
int corvane_engine_new(const double* y, int n, int m, int p, int qb, int qc,
                       int ne, int g, const double* x, const double* u,
                       const double* v, const double* w, int ncov, int cflag,
                       corvane_engine** out);

void corvane_engine_free(corvane_engine* e);

/* Profiles with missing cells: obs (n by m, column-major like y) marks each
   cell 1 observed or 0 missing; y is never read at a missing cell (it may
   hold NaN there). Called at most once, after corvane_engine_new and before
   any corvane_engine_iterate or corvane_engine_run. From then on every
   iteration and the closing phase work on the observed cells under missing
   at random: the log-likelihood is sum_i log sum_k pro(k)
   N(y_iO; (x beta_k)_O, Sigma_k,OO) with O the observed points of profile i,
   and the M-step takes the conditional expectations given y_iO. A mask with
   every cell observed leaves the engine as it was (complete data, the same
   results). Refused with CORVANE_ENGINE_BAD_CALL and nothing changed: a
   null pointer, an entry other than 0 and 1, a profile without any
   observed cell, a second call, or a call after an iteration. -4: no
   memory. */
int corvane_engine_observe(corvane_engine* e, const int* obs);

/* Error variances pooled over the components (flag = 1) or varying by
   component (flag = 0, the state of a new engine). Pooled, the M-step gives
   one sigma(j) per error group, sigma(j) = sum_k sigsum(j,k) / (n wsum_j),
   with sigsum(j,k) the posterior-weighted expected squared errors of group
   j in component k (those of the varying update sigma(j,k) = sigsum(j,k) /
   (nk_k wsum_j)), wsum_j the j-th column sum of w and n = sum_k nk_k: the
   mean sum_k nk_k sigma_var(j,k) / n of the varying updates. It is written
   in every column of sigma (ne by g). With missing cells the sums are of
   the expected squared errors given the observed cells, and beta_k's
   generalised least squares take the pooled A. The parameter count behind
   bic and aic then has ne error variances in place of g ne. Starting
   parameters should have equal columns of sigma; the first iteration makes
   them so in any case. Called after corvane_engine_new and before any
   corvane_engine_iterate or corvane_engine_run, at most once, before or
   after corvane_engine_observe. Refused with
   CORVANE_ENGINE_BAD_CALL and nothing changed: a null engine, a flag other
   than 0 and 1, a second call, or a call after an iteration. */
int corvane_engine_equal(corvane_engine* e, int flag);

/* Exact M-steps (flag = 1) or corvane_'s (flag = 0, the state of a new
   engine). With flag = 1 every step maximises the expected complete-data
   log-likelihood over each block of parameters in turn, so that each
   iteration is an EM (ECM) step for the observed-data log-likelihood of
   every model without the shared effect: under the pooled structure codes
   ncov = 1 and 2 the common D is sum_k dsum_k / n (its diagonal for code
   2), formed from every component's sums, where corvane_ blends the
   components' updates in component order; and wherever A_k is not a
   multiple of I, the errors are predicted as A_k Sigma_k^-1 (y_i - mu_k)
   (their conditional means) and beta_k is the generalised least-squares
   step under the updated A_k, taken after sigma (ECM), as on the
   observed-cell path. With ne = 1, or equal error variances, and a code
   other than 1 and 2 the steps are corvane_'s bit for bit. Called after
   corvane_engine_new and before any corvane_engine_iterate or
   corvane_engine_run, at most once. Refused with CORVANE_ENGINE_BAD_CALL
   and nothing changed: a null engine, a flag other than 0 and 1, a second
   call, or a call after an iteration. */
int corvane_engine_exact(corvane_engine* e, int flag);

/* flag = 1: the profile passes choose their routes from the parameters in
   force as well as from the designs: with every theta_k = 0 the E-step takes
   the structured form of B_k (Sigma_k = B_k) whatever v is, and a D_k with
   an eigenvalue 0 up to rounding (a D at its boundary) keeps the structured
   form, rank-reduced, instead of sending its component to the dense
   passes. The results differ from flag = 0 (the routes corvane_ takes, and
   the default) by rounding only. Called before any iteration; refused with
   CORVANE_ENGINE_BAD_CALL and nothing changed: a null engine, a flag other
   than 0 and 1, or a call after an iteration. */
int corvane_engine_routes(corvane_engine* e, int flag);

/* The scale s > 0 the engine reads y in: every iteration, the closing phase
   and the observed-cell patterns see y (1 / s), each value times the
   reciprocal of s, as if that matrix had been passed to corvane_engine_new
   (the same values, bit for bit, and so the same results), without a copy
   of y: the profile passes rescale each block of rows as they read it, and
   the patterns their own copy of the observed values once. Parameters,
   log-likelihoods and posteriors are those of the rescaled data. s = 1
   (the default) reads y itself. Called after
   corvane_engine_new and before corvane_engine_observe and any iteration;
   refused with CORVANE_ENGINE_BAD_CALL and nothing changed: a null engine,
   s not finite or not positive, or a call after a mask or an iteration.
   CORVANE_NO_MEMORY when the scratch for the scaled rows cannot be
   reserved. */
int corvane_engine_scale(corvane_engine* e, double s);

/* Up to kmax EM iterations from the parameters given, updated in place.
   lk (kmax) receives the log-likelihood of each iteration at its input
   parameters and *done the number of iterations completed. On a failure in
   iteration t the parameters are those after t-1 iterations, *done = t-1 and
   the status is that of the failing step (-3: a profile with no usable
   density). */
int corvane_engine_iterate(corvane_engine* e, int kmax, double* pro,
                           double* beta, double* sigma, double* dmat,
                           double* theta, double* lk, int* done);

/* Plain EM in pieces, under the stopping rule of code rule, with lk the
   run's history kept by the engine (lk(t) the log-likelihood at the input
   parameters of iteration t):
   rule = 0, corvane_'s rule: the run stops, after iteration t > 10, once
     |lk(t) - lk(t-10)| <= |tol lk(t)| (equality or a NaN stops);
   rule = 1, the limit rule: with d(t) = lk(t) - lk(t-1) and
     a = d(t) / d(t-1), the gain still to come after iteration t >= 3 is
     estimated as gap(t) = 0 when |d(t)| <= 1000 DBL_EPSILON |lk(t)|
     (rounding), |d(t)| when a < 0 (an oscillation), d(t) / (1 - a) when
     0 <= a < 1 (Aitken: the estimated limit minus lk(t-1)), and +infinity
     otherwise (a >= 1, d(t-1) = 0 with d(t) above rounding, a NaN or an
     infinite d(t): the increments are not shrinking); the run stops after
     iteration t >= 4 once gap(t) <= tol and gap(t-1) <= tol, two
     consecutive estimates, so that one chance triple does not end it. tol
     is in log-likelihood units, absolute: rescaling y shifts every lk by
     the same constant, so the rule does not depend on the units of y. A
     negative or NaN tol is never met.
   Under either rule the run stops at itmax when the rule is not met.
   fresh = 1 begins a run (an empty history with room for itmax); fresh = 0
   continues the current one, from the parameters given, which should be
   those the previous call returned. At most kmax iterations are done, the
   rule being applied after each one and before the first, so a run the rule
   has stopped does nothing more and a run in pieces equals it in one piece.
   Under the exact M-steps (corvane_engine_exact) a run also stops once its
   log-likelihood falls, lk(t) < lk(t-1) - 1000 DBL_EPSILON |lk(t)|: only
   the shared effect's iteration, which is not an ascent method, falls by
   more than rounding, and the host then returns the best point of the
   history (corvane_engine_best).
   The parameters are updated in place; *it receives the iterations of the
   run so far and *stop the rule's verdict: 0 go on (call again), 1 the
   tolerance is met, 2 itmax is reached without it, 3 the log-likelihood
   fell (exact M-steps only). On a failure in an
   iteration the parameters are those after the previous one, *it counts
   the iterations completed, *stop = 0, and the status is that of the
   failing step (-3: a profile with no usable density).
   Refused, with nothing written: CORVANE_BAD_ITMAX for itmax < 1;
   CORVANE_ENGINE_BAD_CALL for a null pointer, fresh other than 0 or 1,
   rule other than 0 or 1, kmax < 0, or fresh = 0 with no run begun or
   another itmax or rule than the run's.
   A failed allocation of the history (-4) leaves no run begun.
   corvane_engine_iterate neither reads nor changes the history. */
int corvane_engine_run(corvane_engine* e, int fresh, int itmax, double tol,
                       int rule, int kmax, double* pro, double* beta,
                       double* sigma, double* dmat, double* theta, int* it,
                       int* stop);

/* The input parameters of the iteration of the current run of
   corvane_engine_run with the largest log-likelihood (the first of equal
   ones), in the layout of corvane_, and its index in *t. One iteration by
   corvane_engine_iterate from them repeats that iteration, which is how a
   host returns the best point of a history that fell. Refused with
   CORVANE_ENGINE_BAD_CALL and nothing written: a null pointer, or no
   iteration in the current run. */
int corvane_engine_best(const corvane_engine* e, double* pro, double* beta,
                        double* sigma, double* dmat, double* theta, int* t);

/* The remaining gain of the limit rule (rule 1 of corvane_engine_run) after
   the last of t >= 3 log-likelihoods lk(1..t): gap(t) as defined there.
   Hosts that schedule several runs use it to compare them; +infinity for
   t < 3. */
double corvane_engine_limitgap(const double* lk, int t);

/* The log-likelihoods of the current run's iterations, at their input
   parameters, into lk (as many as *it of the last corvane_engine_run; none
   before the first run). */
int corvane_engine_history(const corvane_engine* e, double* lk);

/* Closing phase after the last successful iteration: posteriors tau (n by g)
   given the predicted shared effects of that iteration, chat (qc by g), the
   first component with the largest posterior in cluster (n), and bic and aic
   from loglik. pro are the proportions after that iteration. The closing
   phase conditions on that iteration's input parameters, which come back in
   beta0 (p by g), sigma0 (ne by g), dmat0 (qb by qb by g) and theta0 (g),
   written with chat whenever a successful iteration precedes the call; *df
   receives the number of free parameters behind bic and aic on every status
   but CORVANE_ENGINE_BAD_CALL. A parameter count beyond INT_MAX (over two
   billion free parameters) is refused as CORVANE_ENGINE_BAD_CALL with
   nothing written. */
int corvane_engine_close(corvane_engine* e, const double* pro, double loglik,
                         double* tau, int* cluster, double* chat, double* bic,
                         double* aic, double* beta0, double* sigma0,
                         double* dmat0, double* theta0, int* df);

/* The settings of an accelerated fit (corvane_engine_accel): the
   iteration limit and the stopping rule of plain EM after the
   acceleration (rule and lltol as in corvane_engine_run), SQUAREM's map
   evaluations per stretch (chunk) and the fall of -loglik it accepts
   (inc), the period of the boundary trial (trial_every iterations), the
   plain steps before the acceleration resumes (tail_steps, at most
   tail_retries times), the plain steps the limit rule needs (limit_steps),
   the map evaluations remembered (cache), the parameter test's tolerance
   (tol) and rounding floor (round_eps, in eps), the data scale s (scale),
   and the bound below which variance blocks are tried at 0 and the value
   they are released at (boundary, release; in units of s^2). */
typedef struct corvane_accel_settings {
  int itmax, rule, chunk, trial_every, tail_steps, tail_retries, limit_steps,
      cache;
  double tol, lltol, scale, inc, boundary, release, round_eps;
} corvane_accel_settings;

/* EM accelerated by SQUAREM around the engine's iteration, in pieces: with
   set non-NULL a fit begins from pro, beta, sigma, dmat, theta (read);
   with set NULL the fit under way goes on. Each call runs whole units of
   the cycle until at least kmax >= 1 more iterations are made or the fit
   ends; the fit in pieces is the fit in one call. *it receives the
   iterations so far (their log-likelihoods, at their input parameters, are
   read with corvane_engine_history) and *stop 0 (go on), 1 (ended,
   converged) or 2 (ended, not converged or failed). When the fit has ended
   the status is 0 and the parameters receive the output of its last
   iteration, on which corvane_engine_close then closes, or the status is
   that of the iteration that failed. A fit ends any run of
   corvane_engine_run (it can no longer be continued). Refused with
   CORVANE_ENGINE_BAD_CALL: a null pointer, kmax < 1, settings out of range,
   or set NULL with no fit begun. */
int corvane_engine_accel(corvane_engine* e, const corvane_accel_settings* set,
                         int kmax, double* pro, double* beta, double* sigma,
                         double* dmat, double* theta, int* it, int* stop);

/* Posteriors of the last iteration's E-step (n by g) into tau. */
int corvane_engine_posteriors(const corvane_engine* e, double* tau);

#ifdef __cplusplus
}
#endif

#endif
