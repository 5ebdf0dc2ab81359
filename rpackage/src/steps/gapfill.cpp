#include <cmath>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/view.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

// With P = R^-1, R_OO^-1 = P_OO - P_OM P_MM^-1 P_MO and
// -P_MM^-1 P_MO = R_MO R_OO^-1, the regression of r_M on r_O; det R_OO =
// det R det P_MM. P_MM = U^T U is factorised once and P_MO solved against it.
int imputer(const CMat& rinv, const Pattern& pa, const Mat& fmat, double& ld,
            double* work) {
  const int nm = pa.nm, o = pa.o;
  ld = 0.0;
  if (nm == 0) return CORVANE_OK;
  const Mat pmm{work, nm, nm, nm};
  for (int b = 1; b <= nm; ++b)
    for (int a = 1; a <= nm; ++a) pmm(a, b) = rinv(pa.mis(a), pa.mis(b));
  int info = 0;
  blas::potrfu(nm, pmm.p, nm, info);
  if (info == 0) {
    double dmin = 0.0, dmax = 0.0;
    diagrange(nm, pmm.p, nm + 1, dmin, dmax);
    info = condtest(dmin, dmax);
  }
  if (info != 0) return info;
  for (int a = 1; a <= nm; ++a) ld += 2.0 * std::log(std::fabs(pmm(a, a)));
  for (int c = 1; c <= o; ++c)
    for (int a = 1; a <= nm; ++a) fmat(a, c) = -rinv(pa.mis(a), pa.col(c));
  blas::trsm('L', 'U', 'T', 'N', nm, o, 1.0, pmm.p, nm, fmat.p, fmat.ld);
  blas::trsm('L', 'U', 'N', 'N', nm, o, 1.0, pmm.p, nm, fmat.p, fmat.ld);
  return CORVANE_OK;
}

// Raw pointers in this inner loop: it runs once per profile and component.
void fillrow(const Pattern& pa, int r, const CVec& cen, const CMat& fmat,
             double* out) {
  const int o = pa.o, nm = pa.nm, fl = fmat.ld;
  const double* yr = pa.y.col(r);
  const double* cn = cen.p;
  for (int c = 0; c < o; ++c) {
    const int j = pa.cols[c] - 1;
    out[j] = yr[c] - cn[j];
  }
  for (int a = 0; a < nm; ++a) {
    const double* fa = fmat.p + a;
    double s = 0.0;
    for (int c = 0; c < o; ++c)
      s += fa[std::ptrdiff_t(c) * fl] * out[pa.cols[c] - 1];
    out[pa.miss[a] - 1] = s;
  }
}

void solvefill(const CMat& rinv, const Pattern& pa, const CMat& fmat,
               const CMat& qa, const CMat& a, const Mat& out, double* work) {
  const int m = rinv.rows, q = a.cols, nm = pa.nm;
  const Mat dm{work, nm, q, nm};
  for (int l = 1; l <= q; ++l)
    for (int b = 1; b <= nm; ++b) {
      double s = 0.0;
      for (int c = 1; c <= pa.o; ++c) s += fmat(b, c) * a(pa.col(c), l);
      dm(b, l) = s - a(pa.mis(b), l);
    }
  for (int l = 1; l <= q; ++l) {
    for (int j = 1; j <= m; ++j) out(j, l) = qa(j, l);
    for (int b = 1; b <= nm; ++b) {
      const double f = dm(b, l);
      const double* rc = rinv.col(pa.mis(b));
      for (int j = 1; j <= m; ++j) out(j, l) += rc[j - 1] * f;
    }
    for (int b = 1; b <= nm; ++b) out(pa.mis(b), l) = 0.0;
  }
}

}  // namespace corvane
