/* Registers the library's entry routine for .C, and for .Call the engine's
   entry points and the interrupt check (engine.c) and the BLAS thread
   control (blasthreads.c);
   nothing else is visible. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "corvane.h"

SEXP corvane_engine_new_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP, SEXP);
SEXP corvane_engine_iterate_call(SEXP, SEXP, SEXP);
SEXP corvane_engine_run_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP corvane_engine_close_call(SEXP, SEXP, SEXP);
SEXP corvane_engine_free_call(SEXP);
SEXP corvane_engine_limitgap_call(SEXP);
SEXP corvane_check_interrupt_call(void);
SEXP corvane_engine_best_call(SEXP);
SEXP corvane_engine_accel_call(SEXP, SEXP, SEXP, SEXP, SEXP);

/* The 28 arguments of corvane_, in order: y n m p qb qc ne g x u v w ncov
   cflag itmax tol pro beta sigma dmat theta cluster loglik bic aic lk tau
   info. */
static R_NativePrimitiveArgType corvane_types[28] = {
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};

SEXP corvane_blas_threads(SEXP n);

static const R_CMethodDef c_methods[] = {
    {"corvane_", (DL_FUNC) &corvane_, 28, corvane_types},
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"corvane_engine_new_call", (DL_FUNC) &corvane_engine_new_call, 12},
    {"corvane_engine_iterate_call", (DL_FUNC) &corvane_engine_iterate_call, 3},
    {"corvane_engine_run_call", (DL_FUNC) &corvane_engine_run_call, 7},
    {"corvane_engine_close_call", (DL_FUNC) &corvane_engine_close_call, 3},
    {"corvane_engine_free_call", (DL_FUNC) &corvane_engine_free_call, 1},
    {"corvane_engine_limitgap_call", (DL_FUNC) &corvane_engine_limitgap_call, 1},
    {"corvane_check_interrupt_call", (DL_FUNC) &corvane_check_interrupt_call, 0},
    {"corvane_engine_best_call", (DL_FUNC) &corvane_engine_best_call, 1},
    {"corvane_engine_accel_call", (DL_FUNC) &corvane_engine_accel_call, 5},
    {"blas_threads", (DL_FUNC) &corvane_blas_threads, 1},
    {NULL, NULL, 0}};

void R_init_corvane(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
