#include <vector>

#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "reference/reference.hpp"

namespace corvane::ref {

void wtrace(int m, int ne, int g, const double* q, const double* w, int k,
            int j, double& s) {
  const CStack qs{q, m, m, g};
  const CMat wm{w, m, ne, m};
  s = 0.0;
  for (int l = 1; l <= m; ++l) s += wm(l, j) * qs[k](l, l);
}

// Predicted errors E_k(i,.) = binv_k A_k r_ik - H_k A_k rsum_k with
// H_k = binv_k C_k ginv_k, r_ik = y_i - mu_k; the diagonal weight A_k stands
// at the summation index. Their tau-weighted squares, grouped by w, plus the
// trace term nk_k wsum_j sigma_jk - (nk_k - 1) sigma_jk^2 trw_j(binv_k)
// - sigma_jk^2 trw_j(ginv_k) give sigsum; xproj ginv_k A_k rsum_k, the
// projection of the tau-weighted sum of predicted errors, gives bstep.
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep) {
  const CMat ym{y, n, m, n}, mum{mu, m, g, m}, sg{sigma, ne, g, ne},
      t{tau, n, g, n}, rs{rsum, m, g, m}, xp{xproj, p, m, p}, wm{w, m, ne, m};
  const CStack c{cmat, m, m, g}, am{amat, m, m, g}, bi{binv, m, m, g},
      gi{ginv, m, m, g};
  const Mat ss{sigsum, ne, g, ne}, bs{bstep, p, g, p};
  std::vector<double> pbuf = scratch(m, m, g), hbuf = scratch(m, m, g),
                      rbuf = scratch(p, m, g);
  const Stack pk{pbuf.data(), m, m, g}, hk{hbuf.data(), m, m, g},
      rk{rbuf.data(), p, m, g};

  for (int k = 1; k <= g; ++k) {
    matprod(pk[k], m, bi[k], c[k]);
    matprod(hk[k], m, pk[k], gi[k]);
    matprod(rk[k], m, xp, gi[k]);
  }

  for (int k = 1; k <= g; ++k) {
    for (int j = 1; j <= ne; ++j) ss(j, k) = 0.0;
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= m; ++a) {
        double e = 0.0;
        for (int l = 1; l <= m; ++l)
          e += ((ym(i, l) - mum(l, k)) * bi[k](a, l) - rs(l, k) * hk[k](a, l)) *
               am[k](l, l);
        for (int j = 1; j <= ne; ++j) ss(j, k) += wm(a, j) * t(i, k) * (e * e);
      }
    const double nkk = nk[k - 1];
    for (int j = 1; j <= ne; ++j) {
      double sb = 0.0, sgv = 0.0;
      wtrace(m, ne, g, binv, w, k, j, sb);
      wtrace(m, ne, g, ginv, w, k, j, sgv);
      const double s2 = sg(j, k) * sg(j, k);
      ss(j, k) = ss(j, k) + nkk * wsum[j - 1] * sg(j, k) -
                 (nkk - 1.0) * s2 * sb - s2 * sgv;
    }
  }

  for (int k = 1; k <= g; ++k)
    for (int a = 1; a <= p; ++a) {
      double s = 0.0;
      for (int l = 1; l <= m; ++l) s += rk[k](a, l) * am[k](l, l) * rs(l, k);
      bs(a, k) = s;
    }
}

}  // namespace corvane::ref
