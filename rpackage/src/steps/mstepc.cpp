/*
 * Computes each component's posterior mean of the shared effect and its expected squared length
 * from the weighted residual sums. mstepc first calls vtgv, which leaves the products v^T ginv_k
 * and the traces of v^T ginv_k v in arena buffers, then builds the mean and the trace of the
 * covariance from them.
 */
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t) {
  Arena ar;
  vtgv(v, ginv, m, qc, g, f, t, ar);
}

void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t, Arena& ar) {
  const Frame fr(ar);
  const CMat vm{v, m, qc, m};
  const CStack gi{ginv, m, m, g};
  const Stack fs{f, qc, m, g};
  const Vec tr{t, g};
  const Stack z{ar.take(qc, qc, g), qc, qc, g};
  for (int k = 1; k <= g; ++k) {
    gemm(fs[k], trans(vm), gi[k]);
    gemm(z[k], fs[k], vm);
  }
  for (int k = 1; k <= g; ++k) {
    double s = 0.0;
    for (int dd = 1; dd <= qc; ++dd) s += z[k](dd, dd);
    tr(k) = s;
  }
}

// c_k given the profiles weighted by tau(.,k) is normal with mean
// theta_k v^T ginv_k rsum_k and covariance theta_k I - theta_k^2 nk_k
// v^T ginv_k v; thsum_k is E(c_k^T c_k) under that law.
void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum) {
  Arena ar;
  mstepc(v, ginv, theta, nk, rsum, m, qc, g, chat, thsum, ar);
}

void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum, Arena& ar) {
  const Frame fr(ar);
  // Both buffers are taken before the call, so they outlast the frame vtgv opens on the same
  // arena.
  double *fbuf = ar.take(qc, m, g), *trbuf = ar.take(g);
  vtgv(v, ginv, m, qc, g, fbuf, trbuf, ar);
  const CStack f{fbuf, qc, m, g};
  const CMat rs{rsum, m, g, m};
  const Mat ch{chat, qc, g, qc};
  const CVec th{theta, g}, nkv{nk, g}, tr{trbuf, g};
  const Vec ts{thsum, g};
  for (int k = 1; k <= g; ++k) {
    const double thk = th(k);
    double ss = 0.0;
    for (int b = 1; b <= qc; ++b) {
      double s = 0.0;
      for (int l = 1; l <= m; ++l) s += thk * f[k](b, l) * rs(l, k);
      ch(b, k) = s;
      ss += s * s;
    }
    // qc * thk is the trace of theta_k I, so no covariance matrix is formed. With qc = 1, theta =
    // 2, nk = 3, trace 0.1 and mean 1, this is 1 + 2 - 4 * 3 * 0.1 = 1.8.
    ts(k) = ss + qc * thk - thk * thk * nkv(k) * tr(k);
  }
}

}  // namespace corvane
