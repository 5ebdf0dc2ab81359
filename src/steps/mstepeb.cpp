#include <algorithm>
#include <cstddef>

#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

// out = a x, each entry a sum from 0 in ascending column order.
void matvec(const CMat& a, const CVec& x, const Vec& out) {
  for (int r = 1; r <= a.rows; ++r) out(r) = 0.0;
  for (int l = 1; l <= a.cols; ++l) {
    const double xl = x(l);
    for (int r = 1; r <= a.rows; ++r) out(r) += a(r, l) * xl;
  }
}

// ea(j,k) += sum_c tau(i0 + c, k) (z_j - sum_b t_b pe_k(j,b) - h(j,k))^2
// with z_j = y(i0 + c, j) - mu(j,k) and t_b = sum_j z_j lf_k(j,b), for the
// W rows from i0 at once: two passes over the measurements, the residuals
// formed on the fly, the W R sums t in registers.
template <int R, int W>
void errchunk(const CMat& yb, const CMat& mu, const CMat& lfk,
              const CMat& pek, const CMat& hv, const CMat& tb, int k, int i0,
              const Mat& ea) {
  double t[R][W];
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) t[b][c] = 0.0;
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k);
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = lfk(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < W; ++c) t[b][c] += (yb(i0 + c, j) - mj) * f;
    }
  }
  double tw[W];
  #pragma GCC unroll 16
  for (int c = 0; c < W; ++c) tw[c] = tb(i0 + c, k);
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k), h = hv(j, k);
    double e[W];
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) e[c] = yb(i0 + c, j) - mj;
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = pek(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < W; ++c) e[c] -= t[b][c] * f;
    }
    double acc = ea(j, k);
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) {
      const double d = e[c] - h;
      acc += tw[c] * (d * d);
    }
    ea(j, k) = acc;
  }
}

// errchunk for the kRegs lanes<P>() rows from i0, lanes<P>() rows per
// register; the sums over the rows stay per lane in eacc (m by lanes<P>()),
// which errrowsv adds into ea once per block.
template <class P, int R>
CORVANE_INLINE void errvec(const CMat& yb, const CMat& mu, const CMat& lfk,
                           const CMat& pek, const CMat& hv, const CMat& tb,
                           int k, int i0, double* eacc) {
  constexpr int L = lanes<P>();
  const P zero = {};
  P t[R][kRegs];
  #pragma GCC unroll 16
  for (int b = 0; b < R; ++b)
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) t[b][c] = zero;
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
      const double f = lfk(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) t[b][c] += z[c] * f;
    }
  }
  P tw[kRegs];
  #pragma GCC unroll 16
  for (int c = 0; c < kRegs; ++c) loadvec(tw[c], &tb(i0 + L * c, k));
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k), h = hv(j, k);
    const double* yj = &yb(i0, j);
    P e[kRegs];
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) {
      loadvec(e[c], yj + L * c);
      e[c] = e[c] - mj;
    }
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = pek(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) e[c] -= t[b][c] * f;
    }
    P acc = zero;
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) {
      const P d = e[c] - h;
      acc += tw[c] * (d * d);
    }
    double* ej = eacc + std::ptrdiff_t(j - 1) * L;
    P prev;
    loadvec(prev, ej);
    prev += acc;
    std::memcpy(ej, &prev, sizeof prev);
  }
}

template <class P, int R>
CORVANE_INLINE void errrowsv(const CMat& yb, const CMat& mu, const CMat& lfk,
                             const CMat& pek, const CMat& hv, const CMat& tb,
                             int k, const Mat& ea, double* eacc) {
  constexpr int L = lanes<P>(), W = kRegs * L;
  const int m = yb.cols;
  for (int e = 0; e < m * L; ++e) eacc[e] = 0.0;
  int i0 = 1;
  for (; i0 + W - 1 <= yb.rows; i0 += W)
    errvec<P, R>(yb, mu, lfk, pek, hv, tb, k, i0, eacc);
  for (int j = 1; j <= m; ++j) {
    double sum = 0.0;
    for (int l = 0; l < L; ++l) sum += eacc[std::ptrdiff_t(j - 1) * L + l];
    ea(j, k) = ea(j, k) + sum;
  }
  for (; i0 <= yb.rows; ++i0)
    errchunk<R, 1>(yb, mu, lfk, pek, hv, tb, k, i0, ea);
}

#if CORVANE_AVX2
template <int R>
CORVANE_TARGET_AVX2 void errrowsavx(const CMat& yb, const CMat& mu,
                                    const CMat& lfk, const CMat& pek,
                                    const CMat& hv, const CMat& tb, int k,
                                    const Mat& ea, double* eacc) {
  errrowsv<Quad, R>(yb, mu, lfk, pek, hv, tb, k, ea, eacc);
}
#endif

template <int R>
void errrows(const CMat& yb, const CMat& mu, const CMat& lfk, const CMat& pek,
             const CMat& hv, const CMat& tb, int k, const Mat& ea,
             double* eacc) {
#if CORVANE_AVX2
  if (haveavx2()) {
    errrowsavx<R>(yb, mu, lfk, pek, hv, tb, k, ea, eacc);
    return;
  }
#endif
  errrowsv<Pair, R>(yb, mu, lfk, pek, hv, tb, k, ea, eacc);
}

}  // namespace

void wtrace(int m, int ne, int g, const double* q, const double* w, int k,
            int j, double& s) {
  const CStack qs{q, m, m, g};
  const CMat wm{w, m, ne, m};
  s = 0.0;
  for (int l = 1; l <= m; ++l) s += wm(l, j) * qs[k](l, l);
}

void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep) {
  mstepeb(y, mu, sigma, n, m, p, ne, g, tau, nk, rsum, xproj, w, wsum, cmat,
          amat, binv, ginv, sigsum, bstep, blockrows(m));
}

// Predicted errors E_k(i,.) = binv_k A_k r_ik - H_k A_k rsum_k with
// H_k = binv_k C_k ginv_k, r_ik = y_i - mu_k; the diagonal weight A_k stands
// at the summation index. For a block of profiles with residuals R_b (rows
// by m) they are one product, E_b = R_b M_k^T - 1 h_k^T with M_k = binv_k A_k
// and h_k = H_k A_k rsum_k. Their tau-weighted squares, summed per
// measurement and grouped by w, plus the trace term
// nk_k wsum_j sigma_jk - (nk_k - 1) sigma_jk^2 trw_j(binv_k)
// - sigma_jk^2 trw_j(ginv_k) give sigsum; xproj ginv_k A_k rsum_k, the
// projection of the tau-weighted sum of predicted errors, gives bstep.
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb) {
  mstepeb(y, mu, sigma, n, m, p, ne, g, tau, nk, rsum, xproj, w, wsum, cmat,
          amat, binv, ginv, sigsum, bstep, nb, nullptr);
}

// Through the form of B_k, binv_k A_k r = r - pe_k (L F_k)^T r with L = u:
// two thin products per block, E_b = R_b - (R_b lf_k) pe_k^T, instead of the
// m by m product by M_k.
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb, const Lowrank* lr, double* stack) {
  Arena ar;
  mstepeb(y, mu, sigma, n, m, p, ne, g, tau, nk, rsum, xproj, w, wsum, cmat,
          amat, binv, ginv, sigsum, bstep, nb, lr, stack, ar);
}

void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb, const Lowrank* lr, double* stack,
             Arena& ar, const char* left, double ys) {
  const Frame fr(ar);
  nb = std::max(nb, 1);
  const int r = lr != nullptr ? lr->r : 0;
  const auto low = [lr](int k) {
    return lr != nullptr && lr->mode[k - 1] != kFormDense;
  };
  const auto lft = [left](int k) {
    return left != nullptr && left[k - 1] != 0;
  };
  const CMat ym{y, n, m, n}, mum{mu, m, g, m}, sg{sigma, ne, g, ne},
      t{tau, n, g, n}, rs{rsum, m, g, m}, xp{xproj, p, m, p}, wm{w, m, ne, m};
  const CStack c{cmat, m, m, g}, am{amat, m, m, g}, bi{binv, m, m, g},
      gi{ginv, m, m, g};
  const CVec nkv{nk, g}, ws{wsum, ne};
  const Mat ss{sigsum, ne, g, ne}, bs{bstep, p, g, p};
  // Block scratch only when some component takes the m by m product or the
  // rank is beyond the thin passes.
  bool whole = r > kMaxThin;
  for (int k = 1; k <= g; ++k) whole = whole || !low(k);
  const int rbmax = whole ? std::min(nb, std::max(n, 1)) : 0;
  double* mbuf = stack != nullptr ? stack : ar.take(m, m, g);
  double *hvbuf = ar.take(m, g), *vbuf = ar.take(m, 3),
         *eaccbuf = ar.take(m, 4), *eabuf = ar.take(m, g),
         *zbuf = ar.take(rbmax, m), *ebuf = ar.take(rbmax, m),
         *tbuf = ar.take(rbmax, r),
         *ybuf = ar.take(ys != 1.0 ? std::min(nb, std::max(n, 1)) : 0, m);
  const Mat hv{hvbuf, m, g, m}, ea{eabuf, m, g, m};
  const Stack mk{mbuf, m, m, g};
  const Vec av{vbuf, m}, gr{vbuf + m, m}, cg{vbuf + 2 * std::ptrdiff_t(m), m};
  const CStack lfs{lr != nullptr ? lr->lf : nullptr, m, r, g},
      pes{lr != nullptr ? lr->pe : nullptr, m, r, g};

  // With av = A_k rsum_k and gr = ginv_k av: h_k = binv_k (C_k gr) and
  // bstep(.,k) = xproj gr, as products by vectors; M_k for the dense
  // components. With A_k on the left, gr = ginv_k rsum_k, h_k = A_k binv_k
  // C_k gr, bstep(.,k) = xproj A_k gr and M_k = A_k binv_k.
  for (int k = 1; k <= g; ++k) {
    const bool lk = lft(k);
    for (int l = 1; l <= m; ++l) av(l) = lk ? rs(l, k) : am[k](l, l) * rs(l, k);
    matvec(gi[k], av, gr);
    matvec(c[k], gr, cg);
    const Vec hk{hv.col(k), m};
    matvec(bi[k], cg, hk);
    if (lk)
      for (int l = 1; l <= m; ++l) {
        hk(l) = am[k](l, l) * hk(l);
        gr(l) = am[k](l, l) * gr(l);
      }
    if (!low(k))
      for (int l = 1; l <= m; ++l)
        for (int a = 1; a <= m; ++a)
          mk[k](a, l) = lk ? am[k](a, a) * bi[k](a, l)
                           : bi[k](a, l) * am[k](l, l);
    matvec(xp, gr, Vec{bs.col(k), p});
  }

  // ea(a,k) = sum_i tau(i,k) E_k(i,a)^2, block by block.
  for (int i0 = 1; i0 <= n; i0 += nb) {
    const int rb = blocklen(i0, n, nb);
    const CMat yb = yrows(ym, i0, rb, ys, ybuf), tb = t.rowblock(i0, rb);
    const Mat z{zbuf, rb, m, rb}, e{ebuf, rb, m, rb};
    for (int k = 1; k <= g; ++k) {
      // binv_k A_k = I - pe_k lf_k^T, so its transpose A_k binv_k, the
      // operator of the left form, is I - lf_k pe_k^T: the factors swap.
      const CMat fin = lft(k) ? pes[k] : lfs[k],
                 fout = lft(k) ? lfs[k] : pes[k];
      if (low(k) && withrank(r, [&](auto rc) {
            errrows<decltype(rc)::value>(yb, mum, fin, fout, hv, tb, k, ea,
                                         eaccbuf);
          }))
        continue;
      residblock(yb, mum, k, z);
      const Mat& ek = low(k) ? z : e;
      if (low(k)) {
        const Mat tk{tbuf, rb, r, rb};
        gemm(tk, z, fin);
        gemm(z, tk, trans(fout), -1.0, 1.0);
      } else {
        gemm(e, z, trans(mk[k]));
      }
      for (int a = 1; a <= m; ++a) {
        const double h = hv(a, k);
        for (int i = 1; i <= rb; ++i) {
          const double d = ek(i, a) - h;
          ek(i, a) = d * d;
        }
      }
      gemvt(ek, CVec{tb.col(k), rb}, Vec{ea.col(k), m}, 1.0, 1.0);
    }
  }

  for (int k = 1; k <= g; ++k) {
    const double nkk = nkv(k);
    for (int j = 1; j <= ne; ++j) {
      double s = 0.0;
      for (int a = 1; a <= m; ++a) s += wm(a, j) * ea(a, k);
      double sb = 0.0, sgv = 0.0;
      wtrace(m, ne, g, binv, w, k, j, sb);
      wtrace(m, ne, g, ginv, w, k, j, sgv);
      const double s2 = sg(j, k) * sg(j, k);
      ss(j, k) = s + nkk * ws(j) * sg(j, k) - (nkk - 1.0) * s2 * sb - s2 * sgv;
    }
  }
}

}  // namespace corvane
