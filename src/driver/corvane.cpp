#include "corvane.h"

#include <cstddef>
#include <vector>

#include "driver/driver.hpp"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/view.hpp"

namespace corvane {

namespace {

// The starting value 0.2 of D_k and theta_k is the single-precision constant
// widened to double.
constexpr double kStart = double(0.2f);

// Status for storage that could not be had.
constexpr int kNoMemory = -4;

}  // namespace

int checkargs(const Args& a) {
  const int dims[] = {a.n, a.m, a.p, a.qb, a.qc, a.ne, a.g};
  for (int i = 0; i < 7; ++i)
    if (dims[i] < 1) return -(102 + i);
  // The error-variance update divides by each column sum of w.
  const CMat wm{a.w, a.m, a.ne, a.m};
  for (int j = 1; j <= a.ne; ++j) {
    double s = 0.0;
    for (int i = 1; i <= a.m; ++i) s += wm(i, j);
    if (s == 0.0) return -112;
  }
  if (a.itmax < 1) return -115;
  return 0;
}

Work::Work(const Args& a)
    : wsum(scratch(a.ne)),
      vvt(scratch(a.m, a.m)),
      xproj(scratch(a.p, a.m)),
      mu(scratch(a.m, a.g)),
      nk(scratch(a.g)),
      rsum(scratch(a.m, a.g)),
      amat(scratch(a.m, a.m, a.g)),
      bmat(scratch(a.m, a.m, a.g)),
      binv(scratch(a.m, a.m, a.g)),
      cmat(scratch(a.m, a.m, a.g)),
      smat(scratch(a.m, a.m, a.g)),
      ginv(scratch(a.m, a.m, a.g)),
      dsum(scratch(a.qb, a.qb, a.g)),
      thsum(scratch(a.g)),
      chat(scratch(a.qc, a.g)),
      sigsum(scratch(a.ne, a.g)),
      bstep(scratch(a.p, a.g)) {}

void startup(const Args& a, Work& wk) {
  *a.info = 0;
  const Stack d{a.dmat, a.qb, a.qb, a.g};
  for (int k = 1; k <= a.g; ++k) {
    for (int s = 1; s <= a.qb; ++s)
      for (int r = 1; r <= a.qb; ++r) d[k](r, s) = 0.0;
    for (int r = 1; r <= a.qb; ++r) d[k](r, r) = kStart;
    a.theta[k - 1] = kStart;
  }
  const CMat wm{a.w, a.m, a.ne, a.m};
  for (int j = 1; j <= a.ne; ++j) {
    double s = 0.0;
    for (int i = 1; i <= a.m; ++i) s += wm(i, j);
    wk.wsum[j - 1] = s;
  }
  projx(a.x, wk.xproj.data(), a.m, a.p, *a.info);
  if (*a.info != 0) return;
  blas::gemm('N', 'T', a.m, a.m, a.qc, 1.0, a.v, a.m, a.v, a.m, 0.0,
             wk.vvt.data(), a.m);
  for (int t = 0; t < a.itmax; ++t) a.lk[t] = 0.0;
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
    corvane::Work wk(a);
    corvane::startup(a, wk);
    if (*info != 0) return;
    corvane::emdriver(a, wk);
  } catch (...) {
    *info = corvane::kNoMemory;
  }
}
