/* .Call entry points of the EM engine: a prepared problem behind an external
   pointer, up to K EM iterations from given parameters, plain EM under the
   stopping rule and the SQUAREM-accelerated fit, both in pieces (so that R
   can check interrupts between them), the closing phase, and the limit rule's estimate of the remaining gain. This file and init.c are the only code that includes R
   headers. Every engine function returns a status and has returned before
   anything here can raise an R error, so no longjmp crosses a C++ frame.
   Statuses that describe the fit (a matrix not positive definite or
   numerically singular, a profile with no usable density, a closing phase
   with no iteration before it) are returned to R in the result; statuses
   that describe a misuse (bad arguments, a call the engine refuses, no
   memory) become R errors. */
#include <R.h>
#include <Rinternals.h>

#include "corvane.h"
#include "driver/enginec.h"

static SEXP engine_tag(void) { return Rf_install("corvane_engine"); }

static void engine_finalize(SEXP ptr) {
  corvane_engine *e = (corvane_engine *) R_ExternalPtrAddr(ptr);
  if (e != NULL) {
    corvane_engine_free(e);
    R_ClearExternalPtr(ptr);
  }
}

/* The engine behind ptr and its dimensions n m p qb qc ne g. */
static corvane_engine *engine_of(SEXP ptr, const int **dims) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != engine_tag())
    Rf_error("not a corvane engine");
  corvane_engine *e = (corvane_engine *) R_ExternalPtrAddr(ptr);
  if (e == NULL) Rf_error("the corvane engine was released");
  SEXP prot = R_ExternalPtrProtected(ptr);
  *dims = INTEGER(VECTOR_ELT(prot, 0));
  return e;
}

static void need_real(SEXP a, R_xlen_t len, const char *what) {
  if (TYPEOF(a) != REALSXP || XLENGTH(a) != len)
    Rf_error("'%s' must be a double vector of length %lld", what,
             (long long) len);
}

static int dim_rows(SEXP a) {
  SEXP d = Rf_getAttrib(a, R_DimSymbol);
  return (TYPEOF(d) == INTSXP && LENGTH(d) == 2) ? INTEGER(d)[0] : -1;
}
static int dim_cols(SEXP a) {
  SEXP d = Rf_getAttrib(a, R_DimSymbol);
  return (TYPEOF(d) == INTSXP && LENGTH(d) == 2) ? INTEGER(d)[1] : -1;
}

/* y (n by m), x (m by p), u (m by qb), v (m by qc), w (m by ne): double
   matrices; ncov, cflag, g: integers. The matrices are kept (and marked
   immutable) in the pointer's protected slot for the engine's lifetime.
   obs is NULL (complete data: y has no NA) or an integer n by m matrix,
   1 at an observed cell and 0 at a missing one, whose value in y is never
   read (NA is fine there); the engine then fits the observed cells
   (corvane_engine_observe). A mask with a profile without any observed
   cell, or an entry other than 0 and 1, is an R error. equal = 1 pools the
   error variances over the components (corvane_engine_equal), 0 lets them
   vary. exact = 1 takes the exact M-steps (corvane_engine_exact), 0
   corvane_'s. routes = 1 takes the routes that follow the parameters
   (corvane_engine_routes; every fit of the package), 0 those of corvane_
   (the tests that hold the engine to corvane_ bit for bit). scale > 0: the
   engine fits y / scale, read in place (corvane_engine_scale; 1 fits y). */
SEXP corvane_engine_new_call(SEXP y, SEXP x, SEXP u, SEXP v, SEXP w,
                             SEXP ncov, SEXP cflag, SEXP g, SEXP obs,
                             SEXP equal, SEXP exact, SEXP routes,
                             SEXP scale) {
  SEXP mats[5] = {y, x, u, v, w};
  const char *names[5] = {"y", "x", "u", "v", "w"};
  for (int i = 0; i < 5; ++i)
    if (TYPEOF(mats[i]) != REALSXP || dim_rows(mats[i]) < 0)
      Rf_error("'%s' must be a double matrix", names[i]);
  const int n = dim_rows(y), m = dim_cols(y);
  for (int i = 1; i < 5; ++i)
    if (dim_rows(mats[i]) != m)
      Rf_error("'%s' must have %d rows, one per column of y", names[i], m);
  /* TRUE: the mask of y's own missing cells, made here. */
  const int own = TYPEOF(obs) == LGLSXP && XLENGTH(obs) == 1 &&
                  LOGICAL(obs)[0] == TRUE;
  if (obs != R_NilValue && !own &&
      (TYPEOF(obs) != INTSXP || dim_rows(obs) != n || dim_cols(obs) != m))
    Rf_error("'obs' must be NULL, TRUE or an integer matrix of the dimensions of y");
  const int gg = Rf_asInteger(g), nc = Rf_asInteger(ncov),
            cf = Rf_asInteger(cflag), eq = Rf_asInteger(equal),
            ex = Rf_asInteger(exact), rt = Rf_asInteger(routes);
  if (gg == NA_INTEGER || nc == NA_INTEGER || cf == NA_INTEGER)
    Rf_error("'g', 'ncov' and 'cflag' must be integers");
  if (eq != 0 && eq != 1) Rf_error("'equal' must be 0 or 1");
  if (ex != 0 && ex != 1) Rf_error("'exact' must be 0 or 1");
  if (rt != 0 && rt != 1) Rf_error("'routes' must be 0 or 1");
  const double ys = Rf_asReal(scale);
  if (!R_FINITE(ys) || !(ys > 0.0)) Rf_error("'scale' must be a positive number");
  SEXP dims = PROTECT(Rf_allocVector(INTSXP, 7));
  int *dd = INTEGER(dims);
  dd[0] = n; dd[1] = m; dd[2] = dim_cols(x); dd[3] = dim_cols(u);
  dd[4] = dim_cols(v); dd[5] = dim_cols(w); dd[6] = gg;
  SEXP prot = PROTECT(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(prot, 0, dims);
  for (int i = 0; i < 5; ++i) {
    MARK_NOT_MUTABLE(mats[i]);
    SET_VECTOR_ELT(prot, i + 1, mats[i]);
  }
  corvane_engine *e = NULL;
  const int st = corvane_engine_new(REAL(y), dd[0], dd[1], dd[2], dd[3], dd[4],
                                    dd[5], dd[6], REAL(x), REAL(u), REAL(v),
                                    REAL(w), nc, cf, &e);
  if (st != 0) {
    UNPROTECT(2);
    if (st > 0 || st == CORVANE_COND_SMALL || st == CORVANE_COND_LARGE)
      Rf_error("x'x cannot be inverted (status %d)", st);
    Rf_error("the engine could not be built (status %d)", st);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(e, engine_tag(), prot));
  R_RegisterCFinalizerEx(ptr, engine_finalize, TRUE);
  const int se = corvane_engine_equal(e, eq);
  if (se != 0) {
    UNPROTECT(3);
    Rf_error("the engine refused the error-variance setting (status %d)", se);
  }
  const int sx = corvane_engine_exact(e, ex);
  if (sx != 0) {
    UNPROTECT(3);
    Rf_error("the engine refused the M-step setting (status %d)", sx);
  }
  const int sr = corvane_engine_routes(e, rt);
  if (sr != 0) {
    UNPROTECT(3);
    Rf_error("the engine refused the choice of routes (status %d)", sr);
  }
  if (ys != 1.0) {
    const int sy = corvane_engine_scale(e, ys);
    if (sy != 0) {
      UNPROTECT(3);
      Rf_error("the engine refused the scale (status %d)", sy);
    }
  }
  if (obs != R_NilValue) {
    /* y's own mask, 1 at an observed cell and 0 at NA (as !is.na(y)), in
       scratch that lasts this call only: the engine keeps its own copy of
       the patterns, and R forms no n by m matrix for it. */
    const int *mask = NULL;
    if (own) {
      const double *yy = REAL(y);
      const R_xlen_t len = (R_xlen_t) n * m;
      int *buf = (int *) R_alloc(len > 0 ? len : 1, sizeof(int));
      for (R_xlen_t a = 0; a < len; ++a) buf[a] = !ISNAN(yy[a]);
      mask = buf;
    } else {
      mask = INTEGER(obs);
    }
    const int so = corvane_engine_observe(e, mask);
    if (so != 0) {
      UNPROTECT(3);
      if (so == CORVANE_ENGINE_BAD_CALL)
        Rf_error("'obs' must hold only 0 and 1, with at least one observed "
                 "cell in every row");
      Rf_error("the mask could not be taken (status %d)", so);
    }
  }
  UNPROTECT(3);
  return ptr;
}

static SEXP copy_real(SEXP a, R_xlen_t len, const char *what) {
  need_real(a, len, what);
  return Rf_duplicate(a);
}

/* A status that describes a misuse rather than the fit. */
static int is_misuse(int st) {
  return st == CORVANE_NO_MEMORY || st == CORVANE_ENGINE_BAD_CALL ||
         st <= CORVANE_BAD_ARG;
}

static void set_names(SEXP out, const char **names, int len) {
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, len));
  for (int i = 0; i < len; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(1);
}

/* A list of len elements whose first five are copies of par = list(pro,
   beta, sigma, dmat, theta), checked against the problem's dimensions d;
   the engine updates the copies in place. Returned unprotected. */
static SEXP copy_par(SEXP par, const int *d, int len) {
  if (TYPEOF(par) != VECSXP || LENGTH(par) != 5)
    Rf_error("the parameters must be a list (pro, beta, sigma, dmat, theta)");
  const int p = d[2], qb = d[3], ne = d[5], g = d[6];
  const R_xlen_t lens[5] = {g, (R_xlen_t) p * g, (R_xlen_t) ne * g,
                            (R_xlen_t) qb * qb * g, g};
  const char *names[5] = {"pro", "beta", "sigma", "dmat", "theta"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, len));
  for (int i = 0; i < 5; ++i)
    SET_VECTOR_ELT(out, i, copy_real(VECTOR_ELT(par, i), lens[i], names[i]));
  UNPROTECT(1);
  return out;
}

/* Up to K iterations from par = list(pro, beta, sigma, dmat, theta); the
   result holds the parameters after the last completed iteration, lk (the
   log-likelihood of each completed one at its input parameters), done and
   status. */
SEXP corvane_engine_iterate_call(SEXP ptr, SEXP par, SEXP k) {
  const int *d = NULL;
  corvane_engine *e = engine_of(ptr, &d);
  const int kmax = Rf_asInteger(k);
  if (kmax == NA_INTEGER || kmax < 0)
    Rf_error("the number of iterations must be a whole number >= 0");
  SEXP out = PROTECT(copy_par(par, d, 8));
  SEXP lk = PROTECT(Rf_allocVector(REALSXP, kmax));
  int done = 0;
  const int st = corvane_engine_iterate(
      e, kmax, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
      REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
      REAL(VECTOR_ELT(out, 4)), kmax > 0 ? REAL(lk) : NULL, &done);
  if (is_misuse(st)) {
    UNPROTECT(2);
    Rf_error("the engine iteration failed (status %d)", st);
  }
  SET_VECTOR_ELT(out, 5, Rf_lengthgets(lk, done));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(done));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(st));
  const char *onames[8] = {"pro", "beta", "sigma", "dmat", "theta", "lk",
                           "done", "status"};
  set_names(out, onames, 8);
  UNPROTECT(2);
  return out;
}

/* Completes the result out of a run in pieces (list(pro, beta, sigma, dmat,
   theta, it, stop, status, lk), the parameters already in place): it, stop,
   status and, once the run has ended, its log-likelihood history read from
   the engine (an empty lk before). */
static void run_result(corvane_engine *e, SEXP out, int ended, int it,
                       int stop, int st) {
  SEXP lk = PROTECT(Rf_allocVector(REALSXP, ended ? it : 0));
  const int sh = ended ? corvane_engine_history(e, it > 0 ? REAL(lk) : NULL)
                       : 0;
  if (sh != 0) {
    UNPROTECT(1);
    Rf_error("the engine's history could not be read (status %d)", sh);
  }
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(it));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(stop));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(st));
  SET_VECTOR_ELT(out, 8, lk);
  const char *onames[9] = {"pro", "beta", "sigma", "dmat", "theta", "it",
                           "stop", "status", "lk"};
  set_names(out, onames, 9);
  UNPROTECT(1);
}

/* Plain EM under the stopping rule of code rule (0: corvane_'s relative
   change over ten iterations, 1: the estimated limit of the log-likelihood,
   tol in its units; enginec.h states both), at most kmax iterations of a
   run begun with fresh = 1 (a new history with room for itmax) or
   continued with fresh = 0 (the same itmax and rule), from par = list(pro,
   beta, sigma, dmat, theta), which is copied. The result holds the parameters after the last
   completed iteration, it (iterations of the run so far), stop (0 go on,
   1 tolerance met, 2 itmax reached, 3 the log-likelihood fell), status and
   lk (the run's history, the
   log-likelihood of each of its it iterations at their input parameters,
   once the run has ended; empty while it goes on). */
SEXP corvane_engine_run_call(SEXP ptr, SEXP par, SEXP fresh, SEXP itmax,
                             SEXP tol, SEXP rule, SEXP kmax) {
  const int *d = NULL;
  corvane_engine *e = engine_of(ptr, &d);
  const int fr = Rf_asInteger(fresh), im = Rf_asInteger(itmax),
            km = Rf_asInteger(kmax);
  if (fr != 0 && fr != 1) Rf_error("'fresh' must be 0 or 1");
  if (im == NA_INTEGER || im < 1)
    Rf_error("'itmax' must be a whole number >= 1");
  if (km == NA_INTEGER || km < 0)
    Rf_error("the number of iterations must be a whole number >= 0");
  if (!Rf_isNumeric(tol) || XLENGTH(tol) != 1)
    Rf_error("'tol' must be one number");
  if (TYPEOF(rule) != INTSXP || XLENGTH(rule) != 1 ||
      (INTEGER(rule)[0] != 0 && INTEGER(rule)[0] != 1))
    Rf_error("'rule' must be one integer, 0 or 1");
  const int ru = INTEGER(rule)[0];
  const double tl = Rf_asReal(tol);
  SEXP out = PROTECT(copy_par(par, d, 9));
  int it = 0, stop = 0;
  const int st = corvane_engine_run(
      e, fr, im, tl, ru, km, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
      REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
      REAL(VECTOR_ELT(out, 4)), &it, &stop);
  if (is_misuse(st)) {
    UNPROTECT(1);
    if (st == CORVANE_ENGINE_BAD_CALL && fr == 0)
      Rf_error("no engine run with itmax = %d and rule = %d to continue "
               "(status %d)", im, ru, st);
    Rf_error("the engine run failed (status %d)", st);
  }
  /* The history is read once, when the run has ended (rule met, itmax or a
     failed iteration): a run in many pieces then copies it once, not once
     per piece. */
  run_result(e, out, stop != 0 || st != 0, it, stop, st);
  UNPROTECT(1);
  return out;
}

/* The accelerated fit in pieces (corvane_engine_accel): fresh = 1 begins
   it from par = list(pro, beta, sigma, dmat, theta) under the settings set,
   a double vector of 15 in the order of corvane_accel_settings (itmax,
   rule, chunk, trial_every, tail_steps, tail_retries, limit_steps, cache,
   tol, lltol, scale, inc, boundary, release, round_eps); fresh = 0 goes on
   (par is then only the template of the result). At least kmax iterations
   per call. The result is that of corvane_engine_run_call: the parameters
   of the last iteration once the fit has ended, it, stop (0 go on, 1 ended
   converged, 2 ended otherwise), status and lk (the history, once the fit
   has ended). */
SEXP corvane_engine_accel_call(SEXP ptr, SEXP par, SEXP fresh, SEXP set,
                               SEXP kmax) {
  const int *d = NULL;
  corvane_engine *e = engine_of(ptr, &d);
  const int fr = Rf_asInteger(fresh), km = Rf_asInteger(kmax);
  if (fr != 0 && fr != 1) Rf_error("'fresh' must be 0 or 1");
  if (km == NA_INTEGER || km < 1)
    Rf_error("the number of iterations must be a whole number >= 1");
  need_real(set, 15, "set");
  const double *v = REAL(set);
  for (int i = 0; i < 8; ++i)
    if (!(v[i] >= 0 && v[i] <= 2147483647.0 && v[i] == (int) v[i]))
      Rf_error("the counts of 'set' must be whole numbers >= 0");
  corvane_accel_settings cs = {(int) v[0], (int) v[1], (int) v[2], (int) v[3],
                               (int) v[4], (int) v[5], (int) v[6], (int) v[7],
                               v[8], v[9], v[10], v[11], v[12], v[13], v[14]};
  SEXP out = PROTECT(copy_par(par, d, 9));
  int it = 0, stop = 0;
  const int st = corvane_engine_accel(
      e, fr ? &cs : NULL, km, REAL(VECTOR_ELT(out, 0)),
      REAL(VECTOR_ELT(out, 1)), REAL(VECTOR_ELT(out, 2)),
      REAL(VECTOR_ELT(out, 3)), REAL(VECTOR_ELT(out, 4)), &it, &stop);
  if (is_misuse(st)) {
    UNPROTECT(1);
    if (st == CORVANE_ENGINE_BAD_CALL && fr == 0)
      Rf_error("no accelerated fit to continue (status %d)", st);
    Rf_error("the accelerated fit failed (status %d)", st);
  }
  run_result(e, out, stop != 0, it, stop, st);
  UNPROTECT(1);
  return out;
}

static SEXP na_real(R_xlen_t len) {
  SEXP a = Rf_allocVector(REALSXP, len);
  for (R_xlen_t i = 0; i < len; ++i) REAL(a)[i] = NA_REAL;
  return a;
}

/* Closing phase after the last successful iteration, with pro its updated
   proportions and loglik its log-likelihood: list(tau, cluster, chat, bic,
   aic, df, beta, sigma, dmat, theta, status), where df is the parameter
   count behind bic and aic and beta, sigma, dmat, theta are that
   iteration's input parameters, on which the closing phase conditions (NA
   when no successful iteration precedes it). */
SEXP corvane_engine_close_call(SEXP ptr, SEXP pro, SEXP loglik) {
  const int *d = NULL;
  corvane_engine *e = engine_of(ptr, &d);
  const int n = d[0], p = d[2], qb = d[3], qc = d[4], ne = d[5], g = d[6];
  need_real(pro, g, "pro");
  if (TYPEOF(loglik) != REALSXP || XLENGTH(loglik) != 1)
    Rf_error("'loglik' must be one double");
  SEXP tau = PROTECT(Rf_allocMatrix(REALSXP, n, g));
  SEXP cl = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP chat = PROTECT(Rf_allocMatrix(REALSXP, qc, g));
  for (R_xlen_t i = 0; i < XLENGTH(chat); ++i) REAL(chat)[i] = NA_REAL;
  SEXP beta0 = PROTECT(na_real((R_xlen_t) p * g));
  SEXP sigma0 = PROTECT(na_real((R_xlen_t) ne * g));
  SEXP dmat0 = PROTECT(na_real((R_xlen_t) qb * qb * g));
  SEXP theta0 = PROTECT(na_real(g));
  double bic = NA_REAL, aic = NA_REAL;
  int df = NA_INTEGER;
  const int st = corvane_engine_close(e, REAL(pro), REAL(loglik)[0],
                                      REAL(tau), INTEGER(cl), REAL(chat),
                                      &bic, &aic, REAL(beta0), REAL(sigma0),
                                      REAL(dmat0), REAL(theta0), &df);
  if (is_misuse(st)) {
    UNPROTECT(7);
    Rf_error("the engine's closing phase failed (status %d)", st);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 11));
  SET_VECTOR_ELT(out, 0, tau);
  SET_VECTOR_ELT(out, 1, cl);
  SET_VECTOR_ELT(out, 2, chat);
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(bic));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(aic));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(df));
  SET_VECTOR_ELT(out, 6, beta0);
  SET_VECTOR_ELT(out, 7, sigma0);
  SET_VECTOR_ELT(out, 8, dmat0);
  SET_VECTOR_ELT(out, 9, theta0);
  SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(st));
  const char *onames[11] = {"tau",  "cluster", "chat",  "bic",
                            "aic",  "df",      "beta",  "sigma",
                            "dmat", "theta",   "status"};
  set_names(out, onames, 11);
  UNPROTECT(8);
  return out;
}

/* The limit rule's remaining gain after the last of three log-likelihoods
   lk (a double vector of length 3). */
/* The input parameters of the current run's iteration with the largest
   log-likelihood: list(pro, beta, sigma, dmat, theta, t), t its index. */
SEXP corvane_engine_best_call(SEXP ptr) {
  const int *d = NULL;
  corvane_engine *e = engine_of(ptr, &d);
  const int p = d[2], qb = d[3], ne = d[5], g = d[6];
  const R_xlen_t lens[5] = {g, (R_xlen_t) p * g, (R_xlen_t) ne * g,
                            (R_xlen_t) qb * qb * g, g};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  for (int i = 0; i < 5; ++i)
    SET_VECTOR_ELT(out, i, Rf_allocVector(REALSXP, lens[i]));
  int t = 0;
  const int st = corvane_engine_best(
      e, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
      REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
      REAL(VECTOR_ELT(out, 4)), &t);
  if (st != 0) {
    UNPROTECT(1);
    Rf_error("the engine has no run with an iteration (status %d)", st);
  }
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(t));
  const char *names[6] = {"pro", "beta", "sigma", "dmat", "theta", "t"};
  set_names(out, names, 6);
  UNPROTECT(1);
  return out;
}

SEXP corvane_engine_limitgap_call(SEXP lk) {
  if (TYPEOF(lk) != REALSXP || XLENGTH(lk) != 3)
    Rf_error("lk must be three doubles");
  return Rf_ScalarReal(corvane_engine_limitgap(REAL(lk), 3));
}

/* Services an interrupt that is pending. R's evaluator looks for one only
   every thousand or so evaluations, which a loop of engine calls of 0.1 s
   each takes seconds to reach; R calls this between engine calls, when no
   frame of the library is alive, so the jump to the interrupt handler
   leaves nothing behind. */
SEXP corvane_check_interrupt_call(void) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

/* Releases the engine now rather than at garbage collection. */
SEXP corvane_engine_free_call(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == engine_tag())
    engine_finalize(ptr);
  return R_NilValue;
}
