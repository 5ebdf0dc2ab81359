#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/blas.hpp"
#include "kernels/lanelog.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/gapsub.hpp"
#include "steps/lanes.hpp"

namespace corvane {

namespace {

using namespace rowk;

// Profiles per chunk of pass 2, whose coefficients (coef2 reals each) stay
// in the first cache level while the sweep runs down the points.
constexpr int kRowsChunk = 128;

// Reals per profile of pass 2's coefficients: tau, be, qf, fx.
constexpr int coef2(int qb, int qc) {
  return 1 + qb + qb * (qb + 1) / 2 + qb * qc;
}

// The sums of one lane group kept between the E-step and the M-step's
// passes, entry q of the lane of profile i at sums[q n + i - 1]: t = (u,
// v)^T A_O^-1 (y_O - mu_k,O), then C and h for pass 1. (The Gram matrix G
// is formed again from the class sums, which all components share.)
template <class P>
CORVANE_INLINE void keep(const RowsIn& in, double* sums, int i0, int nq,
                         const P* v) {
  for (int q = 0; q < nq; ++q)
    std::memcpy(sums + std::ptrdiff_t(q) * in.n + (i0 - 1), &v[q], sizeof v[q]);
}
template <class P>
CORVANE_INLINE void fetch(const RowsIn& in, const double* sums, int i0, int nq,
                          P* v) {
  for (int q = 0; q < nq; ++q)
    loadvec(v[q], sums + std::ptrdiff_t(q) * in.n + (i0 - 1));
}

// s := log s per lane, by logvec when every lane is a positive normal
// finite number (always, for the determinants below, bar an underflow),
// else by the library's log() lane by lane.
CORVANE_INLINE void loglanes(double& s) { s = std::log(s); }
template <class P>
CORVANE_INLINE void loglanes(P& s) {
  decltype(P{} > 0.0) ok = (s >= DBL_MIN) & (s <= DBL_MAX);
  if (allset(ok))
    logvec(s);
  else
    lanelog(s);
}

// From G and t over (u, v) to gm and t over (p, w), p = u F (r = qb
// columns) and w = (u, v) (withu) or v: G_pp = F^T G_uu F, G_pw = F^T G_uw,
// G_ww, t_p = F^T t_u, t_w.
template <class P, int QB, int QC, bool WITHU>
CORVANE_INLINE void tomap(const double* fk, const P* gu, const P* tu, P* gm,
                          P* t) {
  constexpr int r = QB, qb = QB, s = QB + QC, off = WITHU ? 0 : QB,
                nw = s - off;
  const CMat fm{fk, qb, r, qb};
  P fg[kRowsMax * kRowsMax];  // F^T G_u,(u, v), r by s
  for (int b = 0; b < s; ++b)
    for (int a = 0; a < r; ++a) {
      P u = P{};
      for (int c = 0; c < qb; ++c) u += fm(c + 1, a + 1) * gu[pks(c, b)];
      fg[a + b * r] = u;
    }
  for (int b = 0; b < r; ++b)
    for (int a = 0; a <= b; ++a) {
      P u = P{};
      for (int c = 0; c < qb; ++c) u += fg[a + c * r] * fm(c + 1, b + 1);
      gm[pk(a, b)] = u;
    }
  // Unrolled, so that the copies stay register moves rather than calls to
  // a block copy.
  #pragma GCC unroll 8
  for (int b = 0; b < nw; ++b) {
    #pragma GCC unroll 8
    for (int a = 0; a < r; ++a) gm[pk(a, r + b)] = fg[a + (off + b) * r];
    #pragma GCC unroll 8
    for (int a = 0; a <= b; ++a) gm[pk(r + a, r + b)] = gu[pk(off + a, off + b)];
  }
  for (int a = 0; a < r; ++a) {
    P u = P{};
    for (int c = 0; c < qb; ++c) u += fm(c + 1, a + 1) * tu[c];
    t[a] = u;
  }
  for (int a = 0; a < nw; ++a) t[r + a] = tu[off + a];
}

// E-step: S_OO = B_OO + theta v_O v_O^T. With C = v_O^T B_OO^-1 v_O and
// h = v_O^T B_OO^-1 z (from B's factors, gapcap on (p, v)),
//   z^T S_OO^-1 z = z^T B_OO^-1 z - theta h^T (I + theta C)^-1 h,
//   log det S_OO = log det B_OO + log det (I + theta C),
// z^T B_OO^-1 z = zz - t_p^T K_O^-1 t_p and log det B_OO = sum_O log a_j
// + log det K_O. The sums G, t are kept for pass 2, and C (qc by qc, both
// triangles as formed) and h for pass 1, which needs nothing else.
// Component k's weights on the classes of points, dinv_kc and log a_kc,
// and the class sums hs of gaprowsh.
// Each class's entries in hs are the nph = s (s + 1) / 2 of H_c packed over
// the columns of sh and its count; the kernels read the leading S (S + 1) / 2
// of them, those of the first S columns.
struct Classes {
  int nc, nph;
  const double *dinv, *ldel, *hs;
};

// G = sum_c dinv_kc H_c (packed), |O| and sum_O log a_j from the class
// sums of the lanes from row i0.
template <class P, int S>
CORVANE_INLINE void gram(const RowsIn& in, const Classes& cl, int i0, P* gm,
                         P& cnt, P& ld) {
  constexpr int np = S * (S + 1) / 2;
  const std::ptrdiff_t n = in.n;
  for (int a = 0; a < np; ++a) gm[a] = P{};
  cnt = ld = P{};
  for (int c = 0; c < cl.nc; ++c) {
    const double* hc = cl.hs + std::ptrdiff_t(c) * (cl.nph + 1) * n + (i0 - 1);
    const double dc = cl.dinv[c];
    for (int a = 0; a < np; ++a) {
      P h;
      loadvec(h, hc + std::ptrdiff_t(a) * n);
      gm[a] += dc * h;
    }
    P nco;
    loadvec(nco, hc + std::ptrdiff_t(cl.nph) * n);
    cnt += nco;
    ld += cl.ldel[c] * nco;
  }
}

// G, |O| and sum_O log a_j (gram), then t = sum_O dinv_j e_j z_j and zz =
// sum_O dinv_j z_j^2, z = y - cen, down the points.
template <class P, int S>
CORVANE_INLINE void sweepe(const RowsIn& in, const Classes& cl, int i0, P* gm,
                           P* t, P& zz, P& cnt, P& ld) {
  constexpr int s = S;
  gram<P, S>(in, cl, i0, gm, cnt, ld);
  for (int a = 0; a < s; ++a) t[a] = P{};
  zz = P{};
  const double *yp = in.y + (i0 - 1), *mp = in.mask + (i0 - 1), *cn = in.cen,
               *dn = in.dinv, *ep = in.e;
  const std::ptrdiff_t n = in.n, m = in.m;
  for (int j = 0; j < m; ++j, yp += n, mp += n) {
    P y, mk;
    loadvec(y, yp);
    loadvec(mk, mp);
    const P z = y - mk * cn[j], dz = z * dn[j];
    #pragma GCC unroll 16
    for (int a = 0; a < s; ++a) t[a] += dz * ep[j + std::ptrdiff_t(a) * m];
    zz += dz * z;
  }
}

// The factors of the lanes whose profiles are complete (every point
// observed). Their Gram matrices are sums of the same terms in the same
// order (gaprowsh), so equal to the bit, and so are the factors formed from
// them: the first group of lanes whose profiles are all complete forms them
// and the later ones take them from here (have set), to the bit as they
// would form them. In the E-step: K_O's factor rf, X = K_O^-1 G_pv and cw
// of lanecap, the factor rq of I + theta C and the logarithm ldet of
// det K_O^-1 det (I + theta C)^-1; in pass 2: lanecap's ki (in rf), x and
// cw.
template <class P>
struct Whole {
  bool have = false;
  P rf[kRowsMax * kRowsMax], x[kRowsMax * kRowsMax], cw[kRowsMax * kRowsMax],
      rq[kRowsMax * kRowsMax], ldet;
  Whole() {
    for (int a = 0; a < kRowsMax * kRowsMax; ++a)
      rf[a] = x[a] = cw[a] = rq[a] = P{};
    ldet = P{};
  }
};

// Whether every lane's profile observes all m points, from its count of
// observed points (an integer, exact).
template <class P>
CORVANE_INLINE bool whole(const P& cnt, int m) {
  decltype(P{} > 0.0) all = cnt == double(m);
  return allset(all);
}

template <class P, int QB, int QC>
CORVANE_INLINE bool groupe(const RowsIn& in, const Classes& cl,
                           const double* fk, double theta, int i0,
                           double* sums, double* out, Whole<P>* wh) {
  constexpr int r = QB, qc = QC, s = QB + QC, nps = s * (s + 1) / 2;
  P gs[kMaxP + kRowsMax], gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax],
      x[kRowsMax * kRowsMax], cw[kRowsMax * kRowsMax], zz, cnt, ld;
  sweepe<P, s>(in, cl, i0, gs, gs + nps, zz, cnt, ld);
  keep(in, sums, i0, s, gs + nps);
  tomap<P, QB, QC, false>(fk, gs, gs + nps, gm, t);
  const bool cached = wh != nullptr && wh->have && whole(cnt, in.m),
             tocache = wh != nullptr && !wh->have && whole(cnt, in.m);
  if (cached) {
    for (int a = 0; a < r * r; ++a) rf[a] = wh->rf[a];
    for (int a = 0; a < r * qc; ++a) x[a] = wh->x[a];
    for (int a = 0; a < qc * qc; ++a) cw[a] = wh->cw[a];
  } else if (!lanecap<P, QB, QC>(gm, rf, nullptr, x, cw, false)) {
    return false;
  }
  // t^T K_O^-1 t = sum_a y_a^2 / d_a with U^T y = t; det holds the
  // product of the 1/d_a of both factors.
  P xs[kRowsMax], q = zz, det = P{} + 1.0;
  for (int a = 0; a < r; ++a) {
    P u = t[a];
    for (int c = 0; c < a; ++c) u -= rf[c + a * r] * xs[c];
    xs[a] = u;
    q -= (u * u) * rf[a + a * r];
    det *= rf[a + a * r];
  }
  P h[kRowsMax], gq[kMaxP], rq[QC * QC + 1] = {};
  for (int l = 0; l < qc; ++l) {
    P u = t[r + l];
    for (int a = 0; a < r; ++a) u -= x[a + l * r] * t[a];
    h[l] = u;
  }
  if constexpr (QC > 0) {
    keep(in, sums + std::ptrdiff_t(s) * in.n, i0, qc * qc, cw);
    keep(in, sums + std::ptrdiff_t(s + qc * qc) * in.n, i0, qc, h);
  }
  if (theta == 0.0 || qc == 0) {
    // S_OO = B_OO: the terms of the shared effect vanish (I + 0 C = I), and
    // of C only the finiteness that its factor would test is asked.
    decltype(P{} > 0.0) fin = P{} == P{};
    for (int a = 0; a < qc * qc; ++a) andfin(fin, cw[a]);
    if (!allset(fin)) return false;
  } else {
    if (cached) {
      for (int a = 0; a < qc * qc; ++a) rq[a] = wh->rq[a];
    } else {
      for (int b = 0; b < qc; ++b)
        for (int a = 0; a <= b; ++a) gq[pk(a, b)] = cw[a + b * qc] * theta;
      if (!lanecap<P, QC, 0>(gq, rq, nullptr, nullptr, nullptr, false))
        return false;
    }
    for (int a = 0; a < qc; ++a) {
      P u = h[a];
      for (int c = 0; c < a; ++c) u -= rq[c + a * qc] * h[c];
      h[a] = u;
      q -= theta * ((u * u) * rq[a + a * qc]);
      det *= rq[a + a * qc];
    }
  }
  // One logarithm per profile: det = 1 / (det K_O det (I + theta C)).
  if (cached)
    det = wh->ldet;
  else
    loglanes(det);
  const P f = -(q * 0.5 + cnt * (kLog2Pi * 0.5) + (ld - det) * 0.5);
  if (!finite(f)) return false;
  std::memcpy(out + (i0 - 1), &f, sizeof f);
  if (tocache) {
    for (int a = 0; a < r * r; ++a) wh->rf[a] = rf[a];
    for (int a = 0; a < r * qc; ++a) wh->x[a] = x[a];
    for (int a = 0; a < qc * qc; ++a) wh->cw[a] = cw[a];
    if (theta != 0.0)
      for (int a = 0; a < qc * qc; ++a) wh->rq[a] = rq[a];
    wh->ldet = det;
    wh->have = true;
  }
  return true;
}

// Pass 1 from the kept C = v_O^T B_OO^-1 v_O and h = v_O^T B_OO^-1 (y_O -
// mu_k,O): mk += tau C and hk += tau h.
template <class P, int QB, int QC>
CORVANE_INLINE void group1(const RowsIn& in, const double* sums,
                           const double* tauk, int i0, P* macc, P* hacc) {
  constexpr int qc = QC, s = QB + QC;
  P cw[kRowsMax * kRowsMax], h[kRowsMax], tv;
  fetch(in, sums + std::ptrdiff_t(s) * in.n, i0, qc * qc, cw);
  fetch(in, sums + std::ptrdiff_t(s + qc * qc) * in.n, i0, qc, h);
  loadvec(tv, tauk + (i0 - 1));
  for (int b = 0; b < qc; ++b) {
    hacc[b] += tv * h[b];
    for (int a = 0; a < qc; ++a) macc[a + b * qc] += tv * cw[a + b * qc];
  }
}

// What pass 2 reads besides RowsIn: av_k, D_k, V_k, F_k (D_k = F_k F_k^T,
// so that P = L F_k = u F_k), chat_k and pp(., pk(a, b)) = (2 - [a = b])
// u_ja u_jb (m by qb (qb+1)/2).
struct Rows2 {
  const double *ak, *dk, *vk, *fk, *chat, *pp;
};

// Pass 2 from the kept sums, at s_i = y_iO - mu_k,O - v_O chat_k, whose
// projections are t - G_(u,v),v chat_k. Per lane the b-moments tau (bh bh^T
// - D C_uu D + K V_k K^T), K = D C_uv (dacc; tau D is added by the caller),
// and what the sweep down the points needs (coef2): tau, be = F a (so that
// p_j^T a = u_j^T be), qf = F K_O^-1 F^T (so that p_j^T K_O^-1 p_j =
// u_j^T qf u_j) and fx = F X_v, stored at cf[q kRowsChunk + at]. Without
// the shared effect (SH false: V_k = 0 and chat_k = 0) the terms in V_k and
// chat_k are 0 and are not formed, nor is fx.
template <class P, int R, int QB, int QC, bool SH>
CORVANE_INLINE bool group2(const RowsIn& in, const Classes& cl,
                           const Rows2& w2, const double* sums,
                           const double* tauk, int i0, int at, P* dacc,
                           double* cf, Whole<P>* wh) {
  constexpr int r = R, qb = QB, qc = QC, nw = QB + QC, nps = nw * (nw + 1) / 2;
  P gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax], ki[kRowsMax * kRowsMax],
      x[kRowsMax * kRowsMax], cw[kRowsMax * kRowsMax], cnt;
  {
    P gs[kMaxP + kRowsMax], ld;
    gram<P, nw>(in, cl, i0, gs, cnt, ld);
    fetch(in, sums, i0, nw, gs + nps);
    P* tu = gs + nps;
    if (SH)
      for (int a = 0; a < nw; ++a)
        for (int l = 0; l < qc; ++l) tu[a] -= gs[pks(a, qb + l)] * w2.chat[l];
    tomap<P, QB, QC, true>(w2.fk, gs, tu, gm, t);
  }
  if (wh != nullptr && wh->have && whole(cnt, in.m)) {
    for (int a = 0; a < r * r; ++a) ki[a] = wh->rf[a];
    for (int a = 0; a < r * nw; ++a) x[a] = wh->x[a];
    for (int a = 0; a < nw * nw; ++a) cw[a] = wh->cw[a];
  } else {
    if (!lanecap<P, R, QB + QC>(gm, rf, ki, x, cw, true)) return false;
    if (wh != nullptr && whole(cnt, in.m)) {
      for (int a = 0; a < r * r; ++a) wh->rf[a] = ki[a];
      for (int a = 0; a < r * nw; ++a) wh->x[a] = x[a];
      for (int a = 0; a < nw * nw; ++a) wh->cw[a] = cw[a];
      wh->have = true;
    }
  }
  P tv;
  loadvec(tv, tauk + (i0 - 1));
  const CMat dm{w2.dk, qb, qb, qb}, vk{w2.vk, qc, qc, qc};
  P al[kRowsMax], bv[kRowsMax], bh[kRowsMax], ut[kRowsMax * kRowsMax],
      kk[kRowsMax * kRowsMax];
  for (int a = 0; a < r; ++a) {
    P u = P{};
    for (int b = 0; b < r; ++b) u += ki[a + b * r] * t[b];
    al[a] = u;
  }
  for (int b = 0; b < qb; ++b) {
    P u = t[r + b];
    for (int a = 0; a < r; ++a) u -= x[a + b * r] * t[a];
    bv[b] = u;
  }
  // u-space: be = F a, qf = F K_O^-1 F^T (upper), fx = F X_v.
  const CMat fm{w2.fk, qb, r, qb};
  P be[kRowsMax], qf[kMaxP], fx[kRowsMax * kRowsMax];
  for (int c = 0; c < qb; ++c) {
    P u = P{};
    for (int a = 0; a < r; ++a) u += fm(c + 1, a + 1) * al[a];
    be[c] = u;
  }
  {
    P fk[kRowsMax * kRowsMax];  // F K_O^-1, qb by r
    for (int b = 0; b < r; ++b)
      for (int c = 0; c < qb; ++c) {
        P u = P{};
        for (int a = 0; a < r; ++a) u += fm(c + 1, a + 1) * ki[a + b * r];
        fk[c + b * qb] = u;
      }
    for (int b = 0; b < qb; ++b)
      for (int a = 0; a <= b; ++a) {
        P u = P{};
        for (int c = 0; c < r; ++c) u += fk[a + c * qb] * fm(b + 1, c + 1);
        qf[pk(a, b)] = u;
      }
    if (SH)
      for (int l = 0; l < qc; ++l)
        for (int c = 0; c < qb; ++c) {
          P u = P{};
          for (int a = 0; a < r; ++a)
            u += fm(c + 1, a + 1) * x[a + (qb + l) * r];
          fx[c + l * qb] = u;
        }
  }
  for (int a = 0; a < qb; ++a) {
    P u = P{};
    for (int b = 0; b < qb; ++b) u += dm(a + 1, b + 1) * bv[b];
    bh[a] = u;
  }
  // ut = C_uu D, kk = D C_uv.
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a < qb; ++a) {
      P u = P{};
      for (int c = 0; c < qb; ++c) u += cw[a + c * nw] * dm(c + 1, b + 1);
      ut[a + b * qb] = u;
    }
  if (SH)
    for (int b = 0; b < qc; ++b)
      for (int a = 0; a < qb; ++a) {
        P u = P{};
        for (int c = 0; c < qb; ++c)
          u += dm(a + 1, c + 1) * cw[c + (qb + b) * nw];
        kk[a + b * qb] = u;
      }
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a < qb; ++a) {
      P u = bh[a] * bh[b];
      for (int c = 0; c < qb; ++c) u -= dm(a + 1, c + 1) * ut[c + b * qb];
      if (SH)
        for (int c = 0; c < qc; ++c)
          for (int l = 0; l < qc; ++l)
            u += kk[a + c * qb] * vk(c + 1, l + 1) * kk[b + l * qb];
      dacc[a + b * qb] += tv * u;
    }
  // With the shared effect, wt^T V_k wt = v_j^T V_k v_j + (v_j u_j^T) . lw
  // + u_j^T (fx V_k fx^T) u_j, wt = v_j - fx^T u_j, lw = -2 fx V_k (qb by
  // qc): the last term joins qf and the sweep reads lw for fx.
  P lw[kRowsMax * kRowsMax];
  if (SH) {
    P fv[kRowsMax * kRowsMax];  // fx V_k, qb by qc
    for (int l = 0; l < qc; ++l)
      for (int c = 0; c < qb; ++c) {
        P u = P{};
        for (int a = 0; a < qc; ++a) u += fx[c + a * qb] * vk(a + 1, l + 1);
        fv[c + l * qb] = u;
        lw[c + l * qb] = -2.0 * u;
      }
    for (int b = 0; b < qb; ++b)
      for (int a = 0; a <= b; ++a) {
        P u = qf[pk(a, b)];
        for (int l = 0; l < qc; ++l) u += fv[a + l * qb] * fx[b + l * qb];
        qf[pk(a, b)] = u;
      }
  }
  double* co = cf + at;
  std::memcpy(co, &tv, sizeof tv);
  co += kRowsChunk;
  for (int c = 0; c < qb; ++c, co += kRowsChunk) std::memcpy(co, &be[c], sizeof tv);
  for (int a = 0; a < qb * (qb + 1) / 2; ++a, co += kRowsChunk)
    std::memcpy(co, &qf[a], sizeof tv);
  if (SH)
    for (int a = 0; a < qb * qc; ++a, co += kRowsChunk)
      std::memcpy(co, &lw[a], sizeof tv);
  return true;
}

// The sweep of pass 2 down point j for the profiles c1 .. c2 of a chunk,
// from their coefficients cf: with s = y_j - cen_j - u_j^T be, zt = dinv_j
// s on an observed point (B_OO^-1 s_i scattered), bd = (B_OO^-1)_jj =
// dinv_j - dinv_j^2 u_j^T qf u_j and dw = (B_OO^-1 v_O V_k v_O^T
// B_OO^-1)_jj = dinv_j^2 wt^T V_k wt, wt = v_j - fx^T u_j,
//   tau zt = dinv_j tau s,
//   tau (dw - bd + zt^2) = dinv_j^2 tau (wt^T V_k wt + u_j^T qf u_j + s^2)
//                          - dinv_j tau
// on an observed point and 0 on a missing one. So only the sums over the
// profiles of tau, tau s and tau (...) are formed here, each in a register,
// and dinv_j is applied once per point: zsum = sum tau s, esum = sum tau
// (...) less the term v_j^T V_k v_j common to all profiles, which the
// caller adds times tsum = sum tau over the profiles observing j. With the
// shared effect the coefficients hold qf + fx V_k fx^T for qf and lw =
// -2 fx V_k for fx (group2), so that wt^T V_k wt + u_j^T qf u_j less
// v_j^T V_k v_j is u_j^T qf u_j + (v_j u_j^T) . lw there. The ng groups of
// lanes<P>() profiles swept start at c1 + off[0], c1 + off[1], ..., their
// coefficients at cf, cf + lanes<P>(), ...; without the shared effect (SH
// false) the term in V_k is 0 and is not formed.
template <class P, int QB, int QC, bool SH>
CORVANE_INLINE void sweep2(const RowsIn& in, const Rows2& w2, int j, int c1,
                           const int* off, int ng, const double* cf, P& zsum,
                           P& esum, P& tsum) {
  constexpr int qb = QB, qc = QC, L = lanes<P>(), nqf = QB * (QB + 1) / 2;
  const std::ptrdiff_t m = in.m;
  double uj[kRowsMax], ppj[kMaxP], vu[kRowsMax * kRowsMax];
  for (int c = 0; c < qb; ++c) uj[c] = in.e[j + c * m];
  for (int a = 0; a < nqf; ++a) ppj[a] = w2.pp[j + a * m];
  for (int l = 0; l < qc; ++l)
    for (int c = 0; c < qb; ++c)
      vu[c + l * qb] = in.e[j + (qb + l) * m] * uj[c];
  const double cn = in.cen[j];
  const double *yp = in.y + std::ptrdiff_t(j) * in.n + (c1 - 1),
               *mp = in.mask + std::ptrdiff_t(j) * in.n + (c1 - 1);
  for (int gr = 0; gr < ng; ++gr) {
    const double* co = cf + gr * L;
    const int o = off[gr];
    P y, mk, tv;
    loadvec(y, yp + o);
    loadvec(mk, mp + o);
    loadvec(tv, co);
    co += kRowsChunk;
    P s = y - mk * cn;
    for (int c = 0; c < qb; ++c, co += kRowsChunk) {
      P b;
      loadvec(b, co);
      s -= b * uj[c];
    }
    P q = s * s;
    for (int a = 0; a < nqf; ++a, co += kRowsChunk) {
      P f;
      loadvec(f, co);
      q += f * ppj[a];
    }
    if (SH)
      for (int a = 0; a < qb * qc; ++a, co += kRowsChunk) {
        P f;
        loadvec(f, co);
        q += f * vu[a];
      }
    const P tm = tv * mk;
    tsum += tm;
    zsum += tm * s;
    esum += tm * q;
  }
}

// Each pass over the profiles i1 .. i2: full groups of lanes, then the
// rest one profile at a time.
template <class P, int QB, int QC>
CORVANE_INLINE bool rowse(const RowsIn& in, const Classes& cl, int i1, int i2,
                          const double* fk, double theta, double* sums,
                          double* out) {
  constexpr int L = lanes<P>();
  Whole<P> wh;
  int i0 = i1;
  for (; i0 + L - 1 <= i2; i0 += L)
    if (!groupe<P, QB, QC>(in, cl, fk, theta, i0, sums, out, &wh))
      return false;
  for (; i0 <= i2; ++i0)
    if (!groupe<double, QB, QC>(in, cl, fk, theta, i0, sums, out, nullptr))
      return false;
  return true;
}

template <class P, int QB, int QC>
CORVANE_INLINE void rows1(const RowsIn& in, const double* sums,
                          const double* tauk, double* mk, double* hk) {
  constexpr int L = lanes<P>(), qc = QC;
  P macc[kRowsMax * kRowsMax] = {}, hacc[kRowsMax] = {};
  double mac1[kRowsMax * kRowsMax] = {}, hac1[kRowsMax] = {};
  int i0 = 1;
  for (; i0 + L - 1 <= in.n; i0 += L)
    group1<P, QB, QC>(in, sums, tauk, i0, macc, hacc);
  for (; i0 <= in.n; ++i0)
    group1<double, QB, QC>(in, sums, tauk, i0, mac1, hac1);
  for (int a = 0; a < qc * qc; ++a) mk[a] += hsum(macc[a]) + mac1[a];
  for (int a = 0; a < qc; ++a) hk[a] += hsum(hacc[a]) + hac1[a];
}

// Pass 2 over the profiles i1 .. i2, a chunk of kRowsChunk at a time: the
// coefficients of the chunk's profiles, then the sweep point by point. A
// group of lanes whose posteriors tau_ik are all 0 adds 0 to every sum and
// is left out of both; the coefficients of the groups kept are stored side
// by side, those of the chunk's tail of single profiles after them.
template <class P, int QB, int QC, bool SH>
CORVANE_INLINE bool rows2(const RowsIn& in, const Classes& cl, int i1, int i2,
                          const Rows2& w2, const double* sums,
                          const double* tauk, double* ds, double* ev,
                          double* zs, double* cf) {
  constexpr int L = lanes<P>(), qb = QB, qc = QC;
  const int m = in.m;
  P dacc[kRowsMax * kRowsMax] = {};
  double dac1[kRowsMax * kRowsMax] = {};
  int off[kRowsChunk] = {}, offt[L] = {};
  Whole<P> wh;
  for (int c1 = i1; c1 <= i2; c1 += kRowsChunk) {
    const int c2 = c1 + kRowsChunk - 1 < i2 ? c1 + kRowsChunk - 1 : i2;
    int i0 = c1, ng = 0;
    for (; i0 + L - 1 <= c2; i0 += L) {
      P tv;
      loadvec(tv, tauk + (i0 - 1));
      decltype(P{} > 0.0) zero = tv == 0.0;
      if (allset(zero)) continue;
      if (!group2<P, QB, QB, QC, SH>(in, cl, w2, sums, tauk, i0, ng * L, dacc,
                                     cf, &wh))
        return false;
      off[ng++] = i0 - c1;
    }
    const int at = ng * L, nt = c2 - i0 + 1;
    for (int l = 0; l < nt; ++l, ++i0) {
      if (!group2<double, QB, QB, QC, SH>(in, cl, w2, sums, tauk, i0, at + l,
                                          dac1, cf, nullptr))
        return false;
      offt[l] = i0 - c1;
    }
    for (int j = 0; j < m; ++j) {
      P zv = P{}, ev4 = P{}, tv4 = P{};
      double z1 = 0.0, e1 = 0.0, tt1 = 0.0;
      sweep2<P, QB, QC, SH>(in, w2, j, c1, off, ng, cf, zv, ev4, tv4);
      sweep2<double, QB, QC, SH>(in, w2, j, c1, offt, nt, cf + at, z1, e1,
                                 tt1);
      double vvj = 0.0;
      if (SH)
        for (int b = 0; b < qc; ++b) {
          double u = 0.0;
          for (int a = 0; a < qc; ++a)
            u += in.e[j + (qb + a) * m] * w2.vk[a + b * qc];
          vvj += u * in.e[j + (qb + b) * m];
        }
      const double dj = in.dinv[j], aj = w2.ak[j],
                   zsj = hsum(zv) + z1, tsj = hsum(tv4) + tt1,
                   esj = hsum(ev4) + e1 + vvj * tsj;
      zs[j] += dj * zsj;
      ev[j] += aj * aj * ((dj * dj) * esj - dj * tsj);
    }
  }
  double tsum = 0.0;
  for (int i = i1 - 1; i < i2; ++i) tsum += tauk[i];
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a < qb; ++a)
      ds[a + b * qb] += tsum * w2.dk[a + b * qb] + hsum(dacc[a + b * qb]) +
                        dac1[a + b * qb];
  for (int j = 0; j < m; ++j) ev[j] += tsum * w2.ak[j];
  return true;
}

// Each pass for eight lanes with AVX-512, else four with AVX2 and FMA, when
// the processor has them, else two.
#if CORVANE_AVX2
template <int QB, int QC>
CORVANE_TARGET_AVX2 bool rowseavx(const RowsIn& in, const Classes& cl,
                                  int i1, int i2, const double* fk,
                                  double theta, double* sums, double* out) {
  return rowse<Quad, QB, QC>(in, cl, i1, i2, fk, theta, sums, out);
}
template <int QB, int QC>
CORVANE_TARGET_AVX2 void rows1avx(const RowsIn& in, const double* sums,
                                  const double* tauk, double* mk, double* hk) {
  rows1<Quad, QB, QC>(in, sums, tauk, mk, hk);
}
template <int QB, int QC, bool SH>
CORVANE_TARGET_AVX2 bool rows2avx(const RowsIn& in, const Classes& cl,
                                  int i1, int i2, const Rows2& w2,
                                  const double* sums, const double* tauk,
                                  double* ds, double* ev, double* zs,
                                  double* scr) {
  return rows2<Quad, QB, QC, SH>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                 scr);
}
#endif

#if CORVANE_AVX512
template <int QB, int QC>
CORVANE_TARGET_AVX512 bool rowseoct(const RowsIn& in, const Classes& cl,
                                    int i1, int i2, const double* fk,
                                    double theta, double* sums, double* out) {
  return rowse<Oct, QB, QC>(in, cl, i1, i2, fk, theta, sums, out);
}
template <int QB, int QC>
CORVANE_TARGET_AVX512 void rows1oct(const RowsIn& in, const double* sums,
                                    const double* tauk, double* mk,
                                    double* hk) {
  rows1<Oct, QB, QC>(in, sums, tauk, mk, hk);
}
template <int QB, int QC, bool SH>
CORVANE_TARGET_AVX512 bool rows2oct(const RowsIn& in, const Classes& cl,
                                    int i1, int i2, const Rows2& w2,
                                    const double* sums, const double* tauk,
                                    double* ds, double* ev, double* zs,
                                    double* scr) {
  return rows2<Oct, QB, QC, SH>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                scr);
}
#endif

template <int QB, int QC>
bool rune(const RowsIn& in, const Classes& cl, int i1, int i2,
          const double* fk, double theta, double* sums, double* out) {
#if CORVANE_AVX512
  if (haveavx512())
    return rowseoct<QB, QC>(in, cl, i1, i2, fk, theta, sums, out);
#endif
#if CORVANE_AVX2
  if (haveavx2())
    return rowseavx<QB, QC>(in, cl, i1, i2, fk, theta, sums, out);
#endif
  return rowse<Pair, QB, QC>(in, cl, i1, i2, fk, theta, sums, out);
}
template <int QB, int QC>
void run1(const RowsIn& in, const double* sums, const double* tauk, double* mk,
          double* hk) {
#if CORVANE_AVX512
  if (haveavx512()) return rows1oct<QB, QC>(in, sums, tauk, mk, hk);
#endif
#if CORVANE_AVX2
  if (haveavx2()) return rows1avx<QB, QC>(in, sums, tauk, mk, hk);
#endif
  rows1<Pair, QB, QC>(in, sums, tauk, mk, hk);
}
template <int QB, int QC, bool SH>
bool run2sh(const RowsIn& in, const Classes& cl, int i1, int i2,
            const Rows2& w2, const double* sums, const double* tauk,
            double* ds, double* ev, double* zs, double* scr) {
#if CORVANE_AVX512
  if (haveavx512())
    return rows2oct<QB, QC, SH>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                scr);
#endif
#if CORVANE_AVX2
  if (haveavx2())
    return rows2avx<QB, QC, SH>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                scr);
#endif
  return rows2<Pair, QB, QC, SH>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                 scr);
}
// The shared effect's terms are formed unless V_k and chat_k are 0 (theta_k
// = 0), where they vanish.
template <int QB, int QC>
bool run2(const RowsIn& in, const Classes& cl, int i1, int i2,
          const Rows2& w2, const double* sums, const double* tauk, double* ds,
          double* ev, double* zs, double* scr) {
  bool sh = false;
  for (int a = 0; a < QC * QC; ++a) sh = sh || w2.vk[a] != 0.0;
  for (int a = 0; a < QC; ++a) sh = sh || w2.chat[a] != 0.0;
  if constexpr (QC > 0)
    if (sh)
      return run2sh<QB, QC, true>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                                  scr);
  return run2sh<QB, QC, false>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs,
                               scr);
}

// Component k's weights on the classes of sh (dinv_kc, then log a_kc, in
// cw) and the class sums hs.
Classes classes(const RowShare& sh, const RowForm& f, const double* hs,
                std::vector<double>& cw) {
  cw.assign(scratchsize(2 * sh.nc), 0.0);
  for (int c = 0; c < sh.nc; ++c) {
    const int j = sh.perm[std::size_t(sh.start[std::size_t(c)])];
    cw[std::size_t(c)] = f.dinv[j];
    cw[std::size_t(sh.nc + c)] = f.ldel[std::size_t(j)];
  }
  return {sh.nc, sh.s * (sh.s + 1) / 2, cw.data(), cw.data() + sh.nc, hs};
}

// F_k = Q Lambda^1/2 from D_k = Q Lambda Q^T, as the form was made
// (lowrank, rank-reduced at a D_k on its boundary); false when D_k is not
// positive semidefinite.
bool formf(int qb, const double* dk, std::vector<double>& fk,
           std::vector<double>& work) {
  fk.assign(dk, dk + std::size_t(qb) * qb);
  work.assign(scratchsize(4 * qb), 0.0);
  double *lam = work.data(), *ws = work.data() + qb;
  int info = 0;
  blas::syevu(qb, fk.data(), qb, lam, ws, 3 * qb, info);
  return info == 0 && psdroot(qb, fk.data(), lam, true);
}

RowsIn rowsin(const Problem& md, const Gaps& gp, const RowForm& f,
              const double* cen) {
  return {md.n, md.m, md.qb, f.s, md.qb, md.qc, gp.yfill.data(),
          gp.mask.data(), cen, f.dinv, f.e.data(), f.pair.data()};
}

// Whether v = 0 (the model the iteration takes when every theta_k = 0):
// then every term in v is 0, and the kernels run with no v columns (QC =
// 0); the sums they keep hold the projections on u alone, which the
// passes of the same instance read.
bool vnull(const Problem& md) {
  for (int a = 0; a < md.m * md.qc; ++a)
    if (md.v[a] != 0.0) return false;
  return true;
}
int sizes(const Problem& md) {
  return md.qb * 10 + (vnull(md) ? 0 : md.qc);
}

}  // namespace

int gapsumsize(int qb, int qc) {
  const int s = qb + qc;
  return s + qc * qc + qc;
}

bool rowform(const Problem& md, const Lowrank& lb, int k, const double* dk,
             RowForm& f) {
  const int m = md.m, qb = md.qb;
  if (!rowsize(lb.r, qb, md.qc) || !formf(qb, dk, f.fk, f.work)) return false;
  Table tb;
  tb.e.swap(f.e);
  tb.pair.swap(f.pair);
  const double* xs[] = {md.u, md.v};
  const int cx[] = {qb, md.qc};
  table(lb, false, m, k, 2, xs, cx, tb, f.s);
  f.e.swap(tb.e);
  f.pair.swap(tb.pair);
  f.dinv = lb.dinv + std::size_t(k - 1) * m;
  f.ldel.assign(scratchsize(m), 0.0);
  for (int j = 0; j < m; ++j) f.ldel[std::size_t(j)] = -std::log(f.dinv[j]);
  f.pp.assign(scratchsize(m, qb * (qb + 1) / 2), 0.0);
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a <= b; ++a)
      for (int j = 0; j < m; ++j)
        f.pp[std::size_t(j) + std::size_t(pk(a, b)) * m] =
            (a == b ? 1.0 : 2.0) * f.e[std::size_t(j) + std::size_t(a) * m] *
            f.e[std::size_t(j) + std::size_t(b) * m];
  f.scr.assign(scratchsize(kRowsChunk, coef2(qb, md.qc)), 0.0);
  return true;
}

void rowreserve(const Problem& md, RowForm& f) {
  const int m = md.m, qb = md.qb, s = qb + md.qc;
  f.e.reserve(scratchsize(m, s));
  f.pair.reserve(scratchsize(m, s * (s + 1) / 2));
  f.fk.reserve(scratchsize(qb, qb));
  f.ldel.reserve(scratchsize(m));
  f.pp.reserve(scratchsize(m, qb * (qb + 1) / 2));
  f.scr.reserve(scratchsize(kRowsChunk, coef2(qb, md.qc)));
  f.cw.reserve(scratchsize(2 * m));
  f.work.reserve(scratchsize(4 * qb));
}

bool gaprowse(const Problem& md, const Gaps& gp, RowForm& f,
              const RowShare& sh, const double* hs, int i1, int i2,
              const double* cen, double theta, double* sums, double* out) {
  const RowsIn in = rowsin(md, gp, f, cen);
  const Classes cl = classes(sh, f, hs, f.cw);
  const double* fk = f.fk.data();
  switch (sizes(md)) {
    case 10: return rune<1, 0>(in, cl, i1, i2, fk, theta, sums, out);
    case 20: return rune<2, 0>(in, cl, i1, i2, fk, theta, sums, out);
    case 30: return rune<3, 0>(in, cl, i1, i2, fk, theta, sums, out);
    case 11: return rune<1, 1>(in, cl, i1, i2, fk, theta, sums, out);
    case 12: return rune<1, 2>(in, cl, i1, i2, fk, theta, sums, out);
    case 21: return rune<2, 1>(in, cl, i1, i2, fk, theta, sums, out);
    case 22: return rune<2, 2>(in, cl, i1, i2, fk, theta, sums, out);
    case 31: return rune<3, 1>(in, cl, i1, i2, fk, theta, sums, out);
    default: return rune<3, 2>(in, cl, i1, i2, fk, theta, sums, out);
  }
}

bool gaprows1(const Problem& md, const Gaps& gp, const RowForm& f,
              const double* sums, const double* tauk, double* mk, double* hk) {
  const RowsIn in = rowsin(md, gp, f, nullptr);
  switch (sizes(md)) {
    case 10: case 20: case 30: break;
    case 11: run1<1, 1>(in, sums, tauk, mk, hk); break;
    case 12: run1<1, 2>(in, sums, tauk, mk, hk); break;
    case 21: run1<2, 1>(in, sums, tauk, mk, hk); break;
    case 22: run1<2, 2>(in, sums, tauk, mk, hk); break;
    case 31: run1<3, 1>(in, sums, tauk, mk, hk); break;
    default: run1<3, 2>(in, sums, tauk, mk, hk); break;
  }
  return true;
}

bool gaprows2(const Problem& md, const Gaps& gp, RowForm& f,
              const RowShare& sh, const double* hs, int i1, int i2,
              const double* sums, const double* tauk, const double* chat,
              const double* mof, const double* ak, const double* dk,
              const double* vk, double* ds, double* ev, double* zs) {
  const RowsIn in = rowsin(md, gp, f, mof);
  const Classes cl = classes(sh, f, hs, f.cw);
  const Rows2 w2{ak, dk, vk, f.fk.data(), chat, f.pp.data()};
  double* sc = f.scr.data();
  switch (sizes(md)) {
    case 10: return run2<1, 0>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 20: return run2<2, 0>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 30: return run2<3, 0>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 11: return run2<1, 1>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 12: return run2<1, 2>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 21: return run2<2, 1>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 22: return run2<2, 2>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    case 31: return run2<3, 1>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
    default: return run2<3, 2>(in, cl, i1, i2, w2, sums, tauk, ds, ev, zs, sc);
  }
}

}  // namespace corvane
