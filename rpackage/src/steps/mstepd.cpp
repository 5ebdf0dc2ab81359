#include <algorithm>
#include <cstddef>

#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/steps.hpp"

namespace corvane {

void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out) {
  Arena ar;
  atba(m, qb, g, fac, mid, out, ar);
}

void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out, Arena& ar) {
  const Frame fr(ar);
  double *fm = ar.take(qb, m), *fmf = ar.take(qb, qb);
  const CStack f{fac, m, qb, g};
  const CStack md{mid, m, m, g};
  const Stack o{out, qb, qb, g};
  const Mat fmk{fm, qb, m, qb}, fmfk{fmf, qb, qb, qb};
  for (int k = 1; k <= g; ++k) {
    gemm(fmk, trans(f[k]), md[k]);
    gemm(fmfk, fmk, f[k]);
    std::copy(fmf, fmf + std::ptrdiff_t(qb) * qb, o[k].p);
  }
}

// The gains that do not depend on the profile, formed once per call:
//   T1_k = u^T binv_k, T2_k = T1_k C_k, T3_k = T2_k ginv_k, T4_k = u D_k,
//   pmat_k = D_k T1_k, pcmat_k = D_k T3_k, qmat_k = T4_k^T binv_k T4_k,
//   qcmat_k = T4_k^T ginv_k T4_k.
void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat) {
  Arena ar;
  bgain(u, cmat, binv, ginv, dmat, m, qb, g, pmat, pcmat, qmat, qcmat, ar);
}

void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat,
           Arena& ar) {
  const Frame fr(ar);
  const CMat um{u, m, qb, m};
  const CStack c{cmat, m, m, g}, bi{binv, m, m, g}, gi{ginv, m, m, g};
  const CStack d{dmat, qb, qb, g};
  double *b1 = ar.take(qb, m, g), *b2 = ar.take(qb, m, g),
         *b3 = ar.take(qb, m, g), *b4 = ar.take(m, qb, g);
  const Stack t1{b1, qb, m, g}, t2{b2, qb, m, g}, t3{b3, qb, m, g},
      t4{b4, m, qb, g};
  const Stack pm{pmat, qb, m, g}, pc{pcmat, qb, m, g};

  for (int k = 1; k <= g; ++k) {
    gemm(t1[k], trans(um), bi[k]);
    gemm(t2[k], t1[k], c[k]);
    gemm(t3[k], t2[k], gi[k]);
    gemm(pm[k], d[k], t1[k]);
    gemm(pc[k], d[k], t3[k]);
    gemm(t4[k], um, d[k]);
  }
  atba(m, qb, g, b4, binv, qmat, ar);
  atba(m, qb, g, b4, ginv, qcmat, ar);
}

namespace {

// dk(s,t) += sum_c tau(i0 + c, k) bh_s bh_t for s <= t, with
// bh_s = sum_j (y(i0 + c, j) - mu(j,k)) pmat_k(s,j) - cs(s,k), for the W
// rows from i0 at once, the W R predictions in registers.
template <int R, int W>
void predchunk(const CMat& yb, const CMat& mu, const CMat& pmk,
               const CMat& cs, const CMat& tb, int k, int i0, const Mat& dk) {
  double bh[R][W];
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) bh[b][c] = 0.0;
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k);
    double z[W];
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) z[c] = yb(i0 + c, j) - mj;
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = pmk(b + 1, j);
      #pragma GCC unroll 16
      for (int c = 0; c < W; ++c) bh[b][c] += z[c] * f;
    }
  }
  double tw[W];
  #pragma GCC unroll 16
  for (int c = 0; c < W; ++c) tw[c] = tb(i0 + c, k);
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) bh[b][c] -= cs(b + 1, k);
  #pragma GCC unroll 16
  for (int t = 0; t < R; ++t)
    #pragma GCC unroll 16
    for (int s = 0; s <= t; ++s) {
      double acc = dk(s + 1, t + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < W; ++c) acc += (bh[s][c] * tw[c]) * bh[t][c];
      dk(s + 1, t + 1) = acc;
    }
}

// predchunk for the kRegs lanes<P>() rows from i0, lanes<P>() rows per
// register.
template <class P, int R>
CORVANE_INLINE void predvec(const CMat& yb, const CMat& mu, const CMat& pmk,
                            const CMat& cs, const CMat& tb, int k, int i0,
                            const Mat& dk) {
  constexpr int L = lanes<P>();
  const P zero = {};
  P bh[R][kRegs];
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) bh[b][c] = zero;
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k);
    const double* yj = &yb(i0, j);
    P z[kRegs];
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) {
      loadvec(z[c], yj + L * c);
      z[c] = z[c] - mj;
    }
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = pmk(b + 1, j);
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) bh[b][c] += z[c] * f;
    }
  }
  P tw[kRegs];
  #pragma GCC unroll 16
  for (int c = 0; c < kRegs; ++c) loadvec(tw[c], &tb(i0 + L * c, k));
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) bh[b][c] -= cs(b + 1, k);
  #pragma GCC unroll 16
  for (int t = 0; t < R; ++t)
    #pragma GCC unroll 16
    for (int s = 0; s <= t; ++s) {
      P acc = zero;
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) acc += (bh[s][c] * tw[c]) * bh[t][c];
      double sum = 0.0;
      #pragma GCC unroll 16
      for (int l = 0; l < L; ++l) sum += acc[l];
      dk(s + 1, t + 1) = dk(s + 1, t + 1) + sum;
    }
}

template <class P, int R>
CORVANE_INLINE void predrowsv(const CMat& yb, const CMat& mu, const CMat& pmk,
                              const CMat& cs, const CMat& tb, int k,
                              const Mat& dk) {
  constexpr int W = kRegs * lanes<P>();
  int i0 = 1;
  for (; i0 + W - 1 <= yb.rows; i0 += W)
    predvec<P, R>(yb, mu, pmk, cs, tb, k, i0, dk);
  for (; i0 <= yb.rows; ++i0) predchunk<R, 1>(yb, mu, pmk, cs, tb, k, i0, dk);
}

#if CORVANE_AVX2
template <int R>
CORVANE_TARGET_AVX2 void predrowsavx(const CMat& yb, const CMat& mu,
                                     const CMat& pmk, const CMat& cs,
                                     const CMat& tb, int k, const Mat& dk) {
  predrowsv<Quad, R>(yb, mu, pmk, cs, tb, k, dk);
}
#endif

template <int R>
void predrows(const CMat& yb, const CMat& mu, const CMat& pmk, const CMat& cs,
              const CMat& tb, int k, const Mat& dk) {
#if CORVANE_AVX2
  if (haveavx2()) {
    predrowsavx<R>(yb, mu, pmk, cs, tb, k, dk);
    return;
  }
#endif
  predrowsv<Pair, R>(yb, mu, pmk, cs, tb, k, dk);
}

}  // namespace

void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum) {
  mstepd(y, u, cmat, binv, ginv, mu, dmat, tau, nk, rsum, qb, n, m, g, dsum,
         blockrows(m));
}

// dsum_k is the tau-weighted sum of E(b_i b_i^T | all profiles, component k):
// the outer products of the predictions bhat_ik plus, per unit weight, the
// conditional covariance D_k - qmat_k given the own profile and c_k, and once
// per component qmat_k - qcmat_k, the covariance added by predicting c_k.
// For a block of profiles with residuals R_b (rows by m) the predictions are
// one product, Bhat_b = R_b pmat_k^T - 1 (pcmat_k rsum_k)^T, and their
// weighted outer products another, (diag(tau_b,k) Bhat_b)^T Bhat_b.
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum,
            int nb) {
  Arena ar;
  mstepd(y, u, cmat, binv, ginv, mu, dmat, tau, nk, rsum, qb, n, m, g, dsum,
         nb, ar);
}

void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum,
            int nb, Arena& ar, double ys) {
  const Frame fr(ar);
  nb = std::max(nb, 1);
  // Block scratch only for the products of whole blocks (qb > kMaxThin).
  const int rbmax = qb <= kMaxThin ? 0 : std::min(nb, std::max(n, 1));
  double *pbuf = ar.take(qb, m, g), *pcbuf = ar.take(qb, m, g),
         *qbuf = ar.take(qb, qb, g), *qcbuf = ar.take(qb, qb, g),
         *cbuf = ar.take(qb, g), *zbuf = ar.take(rbmax, m),
         *bbuf = ar.take(rbmax, qb), *tbbuf = ar.take(rbmax, qb),
         *ybuf = ar.take(ys != 1.0 ? std::min(nb, std::max(n, 1)) : 0, m);
  bgain(u, cmat, binv, ginv, dmat, m, qb, g, pbuf, pcbuf, qbuf, qcbuf, ar);
  const CMat ym{y, n, m, n}, mum{mu, m, g, m}, t{tau, n, g, n},
      rs{rsum, m, g, m};
  const CStack d{dmat, qb, qb, g};
  const CStack pm{pbuf, qb, m, g}, pc{pcbuf, qb, m, g},
      qm{qbuf, qb, qb, g}, qc{qcbuf, qb, qb, g};
  const Stack ds{dsum, qb, qb, g};
  const Mat cs{cbuf, qb, g, qb};
  const CVec nkv{nk, g};

  // cs(.,k) = pcmat_k rsum_k, the part of every prediction of component k
  // that comes from predicting c_k.
  for (int k = 1; k <= g; ++k) {
    for (int r = 1; r <= qb; ++r) {
      double s = 0.0;
      for (int j = 1; j <= m; ++j) s += rs(j, k) * pc[k](r, j);
      cs(r, k) = s;
    }
    const Mat dk = ds[k];
    for (int tt = 1; tt <= qb; ++tt)
      for (int s = 1; s <= qb; ++s) dk(s, tt) = 0.0;
  }

  // With qb <= kMaxThin the predictions of a few rows at a time stay in
  // registers and only the upper triangle of dsum_k is accumulated, then
  // mirrored; otherwise by products of whole blocks.
  const bool thin = qb <= kMaxThin;
  for (int i0 = 1; i0 <= n; i0 += nb) {
    const int rb = blocklen(i0, n, nb);
    const CMat yb = yrows(ym, i0, rb, ys, ybuf), tb = t.rowblock(i0, rb);
    const Mat z{zbuf, rb, m, rb}, bh{bbuf, rb, qb, rb},
        tbh{tbbuf, rb, qb, rb};
    for (int k = 1; k <= g; ++k) {
      if (thin && withrank(qb, [&](auto rc) {
            predrows<decltype(rc)::value>(yb, mum, pm[k], cs, tb, k, ds[k]);
          }))
        continue;
      residblock(yb, mum, k, z);
      gemm(bh, z, trans(pm[k]));
      for (int r = 1; r <= qb; ++r) {
        const double cr = cs(r, k);
        for (int i = 1; i <= rb; ++i) {
          bh(i, r) = bh(i, r) - cr;
          tbh(i, r) = bh(i, r) * tb(i, k);
        }
      }
      gemm(ds[k], trans(tbh), bh, 1.0, 1.0);
    }
  }

  if (thin)
    for (int k = 1; k <= g; ++k)
      for (int tt = 1; tt <= qb; ++tt)
        for (int s = tt + 1; s <= qb; ++s) ds[k](s, tt) = ds[k](tt, s);

  for (int k = 1; k <= g; ++k) {
    const Mat dk = ds[k];
    const double nkk = nkv(k);
    for (int s = 1; s <= qb; ++s)
      for (int tt = 1; tt <= qb; ++tt)
        dk(s, tt) = nkk * d[k](s, tt) + dk(s, tt) - (nkk - 1.0) * qm[k](s, tt) -
                    qc[k](s, tt);
  }
}

}  // namespace corvane
