#include <algorithm>
#include <vector>

#include "kernels/blas.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "reference/reference.hpp"

namespace corvane::ref {

void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out) {
  std::vector<double> fm = scratch(qb, m), fmf = scratch(qb, qb);
  const CStack f{fac, m, qb, g};
  const CStack md{mid, m, m, g};
  const Stack o{out, qb, qb, g};
  for (int k = 1; k <= g; ++k) {
    blas::gemm('T', 'N', qb, m, m, 1.0, f[k].p, m, md[k].p, m, 0.0, fm.data(),
               qb);
    blas::gemm('N', 'N', qb, qb, m, 1.0, fm.data(), qb, f[k].p, m, 0.0,
               fmf.data(), qb);
    std::copy(fmf.begin(), fmf.end(), o[k].p);
  }
}

// The gains that do not depend on the profile, formed once per call:
//   T1_k = u^T binv_k, T2_k = T1_k C_k, T3_k = T2_k ginv_k, T4_k = u D_k,
//   pmat_k = D_k T1_k, pcmat_k = D_k T3_k, qmat_k = T4_k^T binv_k T4_k,
//   qcmat_k = T4_k^T ginv_k T4_k.
void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat) {
  const CMat um{u, m, qb, m};
  const CStack c{cmat, m, m, g}, bi{binv, m, m, g}, gi{ginv, m, m, g};
  const CStack d{dmat, qb, qb, g};
  std::vector<double> b1 = scratch(qb, m, g), b2 = scratch(qb, m, g),
                      b3 = scratch(qb, m, g), b4 = scratch(m, qb, g);
  const Stack t1{b1.data(), qb, m, g}, t2{b2.data(), qb, m, g},
      t3{b3.data(), qb, m, g}, t4{b4.data(), m, qb, g};
  const Stack pm{pmat, qb, m, g}, pc{pcmat, qb, m, g};

  for (int k = 1; k <= g; ++k) {
    const CMat bk = bi[k], ck = c[k], gk = gi[k], dk = d[k];
    const Mat t1k = t1[k], t2k = t2[k], t3k = t3[k];
    matprod(t1k, m, trans(um), bk);
    matprod(t2k, m, t1k, ck);
    matprod(t3k, m, t2k, gk);
    matprod(pm[k], qb, dk, t1k);
    matprod(pc[k], qb, dk, t3k);
    matprod(t4[k], qb, um, dk);
  }
  atba(m, qb, g, b4.data(), binv, qmat);
  atba(m, qb, g, b4.data(), ginv, qcmat);
}

// dsum_k is the tau-weighted sum of E(b_i b_i^T | all profiles, component k):
// the outer products of the predictions bhat_ik plus, per unit weight, the
// conditional covariance D_k - qmat_k given the own profile and c_k, and once
// per component qmat_k - qcmat_k, the covariance added by predicting c_k.
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum) {
  std::vector<double> pbuf = scratch(qb, m, g), pcbuf = scratch(qb, m, g),
                      qbuf = scratch(qb, qb, g), qcbuf = scratch(qb, qb, g),
                      bhat = scratch(qb);
  bgain(u, cmat, binv, ginv, dmat, m, qb, g, pbuf.data(), pcbuf.data(),
        qbuf.data(), qcbuf.data());
  const CMat ym{y, n, m, n}, mum{mu, m, g, m}, t{tau, n, g, n},
      rs{rsum, m, g, m};
  const CStack d{dmat, qb, qb, g};
  const Stack pm{pbuf.data(), qb, m, g}, pc{pcbuf.data(), qb, m, g},
      qm{qbuf.data(), qb, qb, g}, qc{qcbuf.data(), qb, qb, g},
      ds{dsum, qb, qb, g};
  const Vec bh{bhat.data(), qb};

  for (int k = 1; k <= g; ++k) {
    const Mat dk = ds[k];
    for (int tt = 1; tt <= qb; ++tt)
      for (int s = 1; s <= qb; ++s) dk(s, tt) = 0.0;
    for (int i = 1; i <= n; ++i) {
      for (int r = 1; r <= qb; ++r) {
        double s = 0.0;
        for (int j = 1; j <= m; ++j) {
          const double term =
              (ym(i, j) - mum(j, k)) * pm[k](r, j) - rs(j, k) * pc[k](r, j);
          s += term;
        }
        bh(r) = s;
      }
      for (int s = 1; s <= qb; ++s)
        for (int tt = 1; tt <= qb; ++tt)
          dk(s, tt) += (bh(s) * t(i, k)) * bh(tt);
    }
    const double nkk = nk[k - 1];
    for (int s = 1; s <= qb; ++s)
      for (int tt = 1; tt <= qb; ++tt)
        dk(s, tt) = nkk * d[k](s, tt) + dk(s, tt) - (nkk - 1.0) * qm[k](s, tt) -
                    qc[k](s, tt);
  }
}

}  // namespace corvane::ref
