/*
 * Builds the covariance matrices of g components, each m by m, and inverts one set of them. For
 * component k, amat is diagonal, bmat is u D_k u^T plus amat, cmat is theta(k) times vvt, and smat
 * is bmat plus cmat. Both errdiag and udut must run before the sums that read their output, and
 * the inversion of bmat into binv comes last. The shorter overloads supply a local Arena or a null
 * stack and forward to the full versions.
 */
#include <algorithm>
#include <cstddef>

#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

// Every entry of every amat_k is rewritten, so nothing of an earlier
// iteration survives off the diagonal.
void errdiag(int m, int ne, int g, const double* w, const double* sigma,
             double* amat) {
  const CMat wm{w, m, ne, m};
  const CMat sg{sigma, ne, g, ne};
  const Stack a{amat, m, m, g};
  for (int k = 1; k <= g; ++k) {
    const Mat ak = a[k];
    for (int j = 1; j <= m; ++j) {
      for (int b = 1; b <= m; ++b) ak(j, b) = 0.0;
      double s = 0.0;
      for (int l = 1; l <= ne; ++l) s += sg(l, k) * wm(j, l);
      // With ne = 2, row j of w = (1, 0.5) and column k of sigma = (2, 3), the entry is 2 * 1 + 3
      // * 0.5 = 3.5.
      ak(j, j) = s;
    }
  }
}

void udut(int m, int qb, int g, const double* u, const double* dmat,
          double* udu) {
  Arena ar;
  udut(m, qb, g, u, dmat, udu, ar);
}

void udut(int m, int qb, int g, const double* u, const double* dmat,
          double* udu, Arena& ar) {
  const Frame fr(ar);
  double *ud = ar.take(m, qb), *uduk = ar.take(m, m);
  const CStack d{dmat, qb, qb, g};
  const Stack out{udu, m, m, g};
  for (int k = 1; k <= g; ++k) {
    // D_k is taken as a full qb by qb matrix, so it need not be diagonal. With beta = 0 both
    // products overwrite their scratch, and nothing carries over from the previous component.
    blas::gemm('N', 'N', m, qb, qb, 1.0, u, m, d[k].p, qb, 0.0, ud, m);
    blas::gemm('N', 'T', m, m, qb, 1.0, ud, m, u, m, 0.0, uduk, m);
    // Widened before multiplying: m = 50000 gives 2.5e9 elements, more than a 32-bit int holds.
    std::copy(uduk, uduk + std::ptrdiff_t(m) * m, out[k].p);
  }
}

// Each step runs over all components before the next, so that when the
// inversion of some B_k fails, amat, bmat, cmat and smat are already complete.
void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info) {
  buildcov(m, g, qb, ne, u, w, vvt, sigma, dmat, theta, bmat, binv, cmat,
           smat, amat, info, nullptr);
}

void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info, double* stack) {
  Arena ar;
  buildcov(m, g, qb, ne, u, w, vvt, sigma, dmat, theta, bmat, binv, cmat,
           smat, amat, info, stack, ar);
}

void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info, double* stack,
              Arena& ar) {
  const Frame fr(ar);
  errdiag(m, ne, g, w, sigma, amat);
  // A non-null stack must hold m * m * g doubles and is left with the products u D_k u^T, without
  // amat; otherwise they live in the arena.
  double* udu = stack != nullptr ? stack : ar.take(m, m, g);
  double* dets = ar.take(g);
  udut(m, qb, g, u, dmat, udu, ar);
  const CStack ud{udu, m, m, g}, am{amat, m, m, g};
  const Stack bm{bmat, m, m, g}, cm{cmat, m, m, g}, sm{smat, m, m, g};
  const CMat vv{vvt, m, m, m};
  const CVec th{theta, g};
  for (int k = 1; k <= g; ++k)
    for (int b = 1; b <= m; ++b)
      for (int a = 1; a <= m; ++a) bm[k](a, b) = ud[k](a, b) + am[k](a, b);
  for (int k = 1; k <= g; ++k)
    for (int b = 1; b <= m; ++b)
      for (int a = 1; a <= m; ++a) cm[k](a, b) = th(k) * vv(a, b);
  for (int k = 1; k <= g; ++k)
    for (int b = 1; b <= m; ++b)
      for (int a = 1; a <= m; ++a) sm[k](a, b) = cm[k](a, b) + bm[k](a, b);
  // A positive info is the order of the failing minor, not the component number.
  invpdall(m, g, bmat, binv, dets, info, ar);
}

}  // namespace corvane
