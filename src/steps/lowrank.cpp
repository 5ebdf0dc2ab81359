#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kernels/blas.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

bool finitepos(double a) { return a > 0.0 && a <= DBL_MAX; }

bool allfinite(const CMat& a) {
  for (int j = 1; j <= a.cols; ++j)
    for (int i = 1; i <= a.rows; ++i)
      if (!std::isfinite(a(i, j))) return false;
  return true;
}

// The factors of component k, or false when its form cannot be used: some
// delta_jk not a positive finite number, M_k not positive semidefinite (a
// negative or NaN eigenvalue), or a factor that is not finite. With
// M_k = Q Lambda Q^T, F_k = Q Lambda^1/2 and H_k = diag(dinv_k) L F_k,
//   K_k = I + F_k^T L^T diag(dinv_k) L F_k = R_k^T R_k,
//   qe_k = H_k R_k^-1,  pe_k = qe_k R_k^-T = H_k K_k^-1.
bool factork(int m, int r, const CMat& dl, const CMat& lm, const CMat& mk,
             const Lowrank& lr, int k, double* scr, double& trk, bool reduce) {
  const Mat dv{lr.dinv, m, lr.g, m};
  for (int j = 1; j <= m; ++j) {
    if (!finitepos(dl(j, k))) return false;
    dv(j, k) = 1.0 / dl(j, k);
  }
  const Mat q{scr, r, r, r}, kk{scr + std::ptrdiff_t(r) * r, r, r, r};
  const Vec lam{scr + std::ptrdiff_t(2) * r * r, r};
  double* work = scr + std::ptrdiff_t(2) * r * r + r;
  for (int b = 1; b <= r; ++b)
    for (int a = 1; a <= r; ++a) q(a, b) = mk(a, b);
  if (!allfinite(CMat{q.p, r, r, r})) return false;
  int info = 0;
  blas::syevu(r, q.p, r, lam.p, work, 3 * r, info);
  if (info != 0 || !psdroot(r, q.p, lam.p, reduce)) return false;
  const Stack lf{lr.lf, m, r, lr.g}, pe{lr.pe, m, r, lr.g},
      qe{lr.qe, m, r, lr.g};
  const Mat lfk = lf[k], pek = pe[k], qek = qe[k];
  blas::gemm('N', 'N', m, r, r, 1.0, lm.p, lm.ld, q.p, r, 0.0, lfk.p, m);
  for (int b = 1; b <= r; ++b)
    for (int j = 1; j <= m; ++j) qek(j, b) = lfk(j, b) * dv(j, k);
  blas::gemm('T', 'N', r, r, m, 1.0, lfk.p, m, qek.p, m, 0.0, kk.p, r);
  trk = 0.0;
  for (int a = 1; a <= r; ++a) {
    kk(a, a) = kk(a, a) + 1.0;
    trk += kk(a, a);
  }
  blas::potrfu(r, kk.p, r, info);
  if (info != 0) return false;
  blas::trsm('R', 'U', 'N', 'N', m, r, 1.0, kk.p, r, qek.p, m);
  for (int b = 1; b <= r; ++b)
    for (int j = 1; j <= m; ++j) pek(j, b) = qek(j, b);
  blas::trsm('R', 'U', 'T', 'N', m, r, 1.0, kk.p, r, pek.p, m);
  return allfinite(lfk) && allfinite(pek) && allfinite(qek);
}

}  // namespace

int lowrankscratch(int r) { return 2 * r * r + 4 * r; }

bool psdroot(int r, double* q, const double* lam, bool reduce) {
  const Mat qm{q, r, r, r};
  const CVec lv{lam, r};
  double big = 0.0;
  for (int b = 1; b <= r; ++b) big = std::max(big, std::fabs(lv(b)));
  const double floor = reduce ? -kRankTol * r * DBL_EPSILON * big : 0.0;
  for (int b = 1; b <= r; ++b) {
    if (!(lv(b) >= floor)) return false;
    const double s = reduce && !(lv(b) > 0.0) ? 0.0 : std::sqrt(lv(b));
    for (int a = 1; a <= r; ++a) qm(a, b) = qm(a, b) * s;
  }
  return true;
}

void lowform(int m, int g, int qb, int qc, int kind, const double* u,
             const double* v, const double* vvt, const double* amat,
             const double* dmat, const double* theta, double* delta,
             double* lmat, double* mmat) {
  const int r = kind == kLowV ? qb + qc : qb;
  const CMat um{u, m, qb, m}, vm{v, m, qc, m}, vv{vvt, m, m, m};
  const CStack am{amat, m, m, g}, d{dmat, qb, qb, g};
  const CVec th{theta, g};
  const Mat dl{delta, m, g, m}, lm{lmat, m, r, m};
  const Stack mm{mmat, r, r, g};
  for (int l = 1; l <= qb; ++l)
    for (int j = 1; j <= m; ++j) lm(j, l) = um(j, l);
  if (kind == kLowV)
    for (int l = 1; l <= qc; ++l)
      for (int j = 1; j <= m; ++j) lm(j, qb + l) = vm(j, l);
  for (int k = 1; k <= g; ++k) {
    for (int j = 1; j <= m; ++j)
      dl(j, k) = kind == kLowVdiag ? am[k](j, j) + th(k) * vv(j, j)
                                   : am[k](j, j);
    const Mat mk = mm[k];
    for (int b = 1; b <= r; ++b)
      for (int a = 1; a <= r; ++a)
        mk(a, b) = a <= qb && b <= qb ? d[k](a, b)
                                      : (a == b ? th(k) : 0.0);
  }
}

// The quadratic forms of the E-step subtract |qe_k^T z|^2 from
// z^T diag(dinv_k) z; the first is at most lambda_max(K_k) <= tr(K_k) times
// their difference, so the relative rounding of the difference is bounded
// by about (m + r) eps tr(K_k). Above kDiffBound the sum of two
// nonnegative terms is used instead.
void lowrank(int m, int g, const double* delta, const double* lmat,
             const double* mmat, double* scr, const Lowrank& lr,
             bool reduce) {
  const int r = lr.r;
  const CMat dl{delta, m, g, m}, lm{lmat, m, r, m};
  const CStack mm{mmat, r, r, g};
  const VecT<int> mode{lr.mode, g};
  for (int k = 1; k <= g; ++k) {
    double trk = 0.0;
    if (!factork(m, r, dl, lm, mm[k], lr, k, scr, trk, reduce))
      mode(k) = kFormDense;
    else
      mode(k) = trk <= kDiffBound ? kFormDiff : kFormSum;
  }
}

}  // namespace corvane
