/* Registers the library's entry routine for .C, and for .Call the engine's
   entry points and the interrupt check (engine.c), the BLAS thread
   control (blasthreads.c), the k-means of the starts (kmeans.c) and the
   passes over y of the input checks and the data scale (scan.c);
   nothing else is visible. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "corvane.h"

SEXP corvane_engine_new_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP, SEXP, SEXP);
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
SEXP corvane_kmeans_call(SEXP, SEXP, SEXP, SEXP);
SEXP corvane_kmeanspp_call(SEXP, SEXP);
SEXP corvane_rows_duplicated_call(SEXP);
SEXP corvane_first_labels_call(SEXP, SEXP);
SEXP corvane_rows_finite_call(SEXP);
SEXP corvane_variation_call(SEXP);
SEXP corvane_scale_sums_call(SEXP, SEXP, SEXP);
SEXP corvane_column_variances_call(SEXP, SEXP);
SEXP corvane_class_sums_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP corvane_curves_call(SEXP, SEXP, SEXP);
SEXP corvane_uncertainty_call(SEXP);

static const R_CMethodDef c_methods[] = {
    {"corvane_", (DL_FUNC) &corvane_, 28, corvane_types},
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"corvane_engine_new_call", (DL_FUNC) &corvane_engine_new_call, 13},
    {"corvane_engine_iterate_call", (DL_FUNC) &corvane_engine_iterate_call, 3},
    {"corvane_engine_run_call", (DL_FUNC) &corvane_engine_run_call, 7},
    {"corvane_engine_close_call", (DL_FUNC) &corvane_engine_close_call, 3},
    {"corvane_engine_free_call", (DL_FUNC) &corvane_engine_free_call, 1},
    {"corvane_engine_limitgap_call", (DL_FUNC) &corvane_engine_limitgap_call, 1},
    {"corvane_check_interrupt_call", (DL_FUNC) &corvane_check_interrupt_call, 0},
    {"corvane_engine_best_call", (DL_FUNC) &corvane_engine_best_call, 1},
    {"corvane_engine_accel_call", (DL_FUNC) &corvane_engine_accel_call, 5},
    {"blas_threads", (DL_FUNC) &corvane_blas_threads, 1},
    {"corvane_kmeans_call", (DL_FUNC) &corvane_kmeans_call, 4},
    {"corvane_kmeanspp_call", (DL_FUNC) &corvane_kmeanspp_call, 2},
    {"corvane_rows_duplicated_call", (DL_FUNC) &corvane_rows_duplicated_call, 1},
    {"corvane_first_labels_call", (DL_FUNC) &corvane_first_labels_call, 2},
    {"corvane_rows_finite_call", (DL_FUNC) &corvane_rows_finite_call, 1},
    {"corvane_variation_call", (DL_FUNC) &corvane_variation_call, 1},
    {"corvane_scale_sums_call", (DL_FUNC) &corvane_scale_sums_call, 3},
    {"corvane_column_variances_call", (DL_FUNC) &corvane_column_variances_call, 2},
    {"corvane_class_sums_call", (DL_FUNC) &corvane_class_sums_call, 5},
    {"corvane_curves_call", (DL_FUNC) &corvane_curves_call, 3},
    {"corvane_uncertainty_call", (DL_FUNC) &corvane_uncertainty_call, 1},
    {NULL, NULL, 0}};

void R_init_corvane(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
