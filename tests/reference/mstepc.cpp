#include <vector>

#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "reference/reference.hpp"

namespace corvane::ref {

void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t) {
  const CMat vm{v, m, qc, m};
  const CStack gi{ginv, m, m, g};
  const Stack fs{f, qc, m, g};
  std::vector<double> zbuf = scratch(qc, qc, g);
  const Stack z{zbuf.data(), qc, qc, g};
  for (int k = 1; k <= g; ++k) {
    matprod(fs[k], m, trans(vm), gi[k]);
    matprod(z[k], m, fs[k], vm);
  }
  for (int k = 1; k <= g; ++k) {
    double s = 0.0;
    for (int dd = 1; dd <= qc; ++dd) s += z[k](dd, dd);
    t[k - 1] = s;
  }
}

// c_k given the profiles weighted by tau(.,k) is normal with mean
// theta_k v^T ginv_k rsum_k and covariance theta_k I - theta_k^2 nk_k
// v^T ginv_k v; thsum_k is E(c_k^T c_k) under that law.
void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum) {
  std::vector<double> fbuf = scratch(qc, m, g), tr = scratch(g);
  vtgv(v, ginv, m, qc, g, fbuf.data(), tr.data());
  const CStack f{fbuf.data(), qc, m, g};
  const CMat rs{rsum, m, g, m};
  const Mat ch{chat, qc, g, qc};
  for (int k = 1; k <= g; ++k) {
    const double th = theta[k - 1];
    double ss = 0.0;
    for (int b = 1; b <= qc; ++b) {
      double s = 0.0;
      for (int l = 1; l <= m; ++l) s += th * f[k](b, l) * rs(l, k);
      ch(b, k) = s;
      ss += s * s;
    }
    thsum[k - 1] = ss + qc * th - th * th * nk[k - 1] * tr[k - 1];
  }
}

}  // namespace corvane::ref
