/* Registers the library's entry routine for .C; nothing else is visible. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "corvane.h"

/* The 28 arguments of corvane_, in order: y n m p qb qc ne g x u v w ncov
   cflag itmax tol pro beta sigma dmat theta cluster loglik bic aic lk tau
   info. */
static R_NativePrimitiveArgType corvane_types[28] = {
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};

static const R_CMethodDef c_methods[] = {
    {"corvane_", (DL_FUNC) &corvane_, 28, corvane_types},
    {NULL, NULL, 0, NULL}};

void R_init_corvane(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
