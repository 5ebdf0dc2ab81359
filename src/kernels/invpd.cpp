#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"

namespace corvane {

// a = U^T U; a^-1 = U^-1 U^-T, with U^-1 from a triangular solve against the
// identity and the product by a symmetric rank-r update: no general inverse
// and no second factorisation.
void invpd(int r, const double* a, double* ainv, double& det, int& info) {
  Arena ar;
  invpd(r, a, ainv, det, info, ar);
}

void invpd(int r, const double* a, double* ainv, double& det, int& info,
           Arena& ar) {
  const Frame fr(ar);
  det = 1.0;
  info = 0;
  const CMat am{a, r, r, r};
  const Mat inv{ainv, r, r, r};
  for (int l = 1; l <= r; ++l)
    for (int j = 1; j <= l; ++j) inv(j, l) = am(j, l);
  double* sbuf = ar.take(r, r);
  const Mat s{sbuf, r, r, r};
  for (int j = 1; j <= r; ++j) s(j, j) = 1.0;

  blas::potrfu(r, ainv, r, info);
  if (info != 0) return;

  double dmin = 0.0, dmax = 0.0;
  diagrange(r, ainv, r + 1, dmin, dmax);
  info = condtest(dmin, dmax);
  if (info != 0) return;

  // det(a) = (prod_j U(j,j))^2.
  double d = det;
  for (int j = 1; j <= r; ++j) d *= inv(j, j);
  det = d * d;

  blas::trsm('L', 'U', 'N', 'N', r, r, 1.0, ainv, r, sbuf, r);
  blas::syrk('U', 'N', r, r, 1.0, sbuf, r, 0.0, ainv, r);
  for (int j = 2; j <= r; ++j)
    for (int i = 1; i < j; ++i) inv(j, i) = inv(i, j);
}

}  // namespace corvane
