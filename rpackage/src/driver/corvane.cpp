#include "corvane.h"

#include "driver/driver.hpp"
#include "kernels/view.hpp"

namespace corvane {

namespace {

// The starting value 0.2 of D_k and theta_k is the single-precision constant
// widened to double.
constexpr double kStart = double(0.2f);

}  // namespace

int checkargs(const Args& a) {
  const int bad = checkproblem(problem(a));
  if (bad != 0) return bad;
  if (a.itmax < 1) return CORVANE_BAD_ITMAX;
  // A negative or NaN starting proportion would run to a NaN fit reported
  // as a success; zeros of either sign switch a component off and are valid.
  const CVec pr{a.pro, a.g};
  for (int k = 1; k <= a.g; ++k)
    if (!(pr(k) >= 0.0)) return CORVANE_BAD_PRO;
  return CORVANE_OK;
}

void startup(const Args& a, Engine& e) {
  *a.info = CORVANE_OK;
  const Stack d{a.dmat, a.qb, a.qb, a.g};
  const Vec th{a.theta, a.g};
  for (int k = 1; k <= a.g; ++k) {
    for (int s = 1; s <= a.qb; ++s)
      for (int r = 1; r <= a.qb; ++r) d[k](r, s) = 0.0;
    for (int r = 1; r <= a.qb; ++r) d[k](r, r) = kStart;
    th(k) = kStart;
  }
  *a.info = prepare(e);
  if (*a.info != 0) return;
  const Vec lk{a.lk, a.itmax};
  for (int t = 1; t <= a.itmax; ++t) lk(t) = 0.0;
}

}  // namespace corvane

// The one exported symbol. Nothing may unwind into the host: the only
// exception that can arise is a failed allocation of work storage, reported
// as -4 with the outputs as they stood.
extern "C" __attribute__((visibility("default"))) void corvane_(
    const double* y, const int* n, const int* m, const int* p, const int* qb,
    const int* qc, const int* ne, const int* g, const double* x,
    const double* u, const double* v, const double* w, const int* ncov,
    const int* cflag, const int* itmax, const double* tol, double* pro,
    double* beta, double* sigma, double* dmat, double* theta, int* cluster,
    double* loglik, double* bic, double* aic, double* lk, double* tau,
    int* info) {
  try {
    const corvane::Args a{y,    *n,    *m,     *p,     *qb,   *qc,    *ne,
                          *g,   x,     u,      v,      w,     *ncov,  *cflag,
                          *itmax, *tol, pro,   beta,   sigma, dmat,   theta,
                          cluster, loglik, bic, aic,   lk,    tau,    info};
    const int bad = corvane::checkargs(a);
    if (bad != 0) {
      *info = bad;
      return;
    }
    corvane::Engine e(corvane::problem(a));
    corvane::startup(a, e);
    if (*info != 0) return;
    corvane::emdriver(a, e);
  } catch (...) {
    *info = CORVANE_NO_MEMORY;
  }
}
