#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/blas.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

namespace {

constexpr double kLog2Pi = 1.837877066409345;

// A lane is one profile: the kernels below run down the measurements of a
// few profiles at once (the lanes of P, or one profile with P = double), the
// observed ones selected by the mask, so that the sums over the points
// vectorise across profiles whatever each one's pattern.
CORVANE_INLINE bool posfinite(double s) { return s > 0.0 && s <= DBL_MAX; }
template <class P>
CORVANE_INLINE bool posfinite(P s) {
  for (int l = 0; l < lanes<P>(); ++l)
    if (!(s[l] > 0.0 && s[l] <= DBL_MAX)) return false;
  return true;
}
CORVANE_INLINE bool finite(double s) { return std::isfinite(s); }
template <class P>
CORVANE_INLINE bool finite(P s) {
  for (int l = 0; l < lanes<P>(); ++l)
    if (!std::isfinite(s[l])) return false;
  return true;
}
CORVANE_INLINE void lanesqrt(double& s) { s = std::sqrt(s); }
template <class P>
CORVANE_INLINE void lanesqrt(P& s) {
  for (int l = 0; l < lanes<P>(); ++l) s[l] = std::sqrt(s[l]);
}
CORVANE_INLINE void lanelog(double& s) { s = std::log(s); }
template <class P>
CORVANE_INLINE void lanelog(P& s) {
  for (int l = 0; l < lanes<P>(); ++l) s[l] = std::log(s[l]);
}
CORVANE_INLINE double hsum(double s) { return s; }
template <class P>
CORVANE_INLINE double hsum(P s) {
  double t = 0.0;
  for (int l = 0; l < lanes<P>(); ++l) t += s[l];
  return t;
}
template <class P>
CORVANE_INLINE void addvec(double* p, P v) {
  P o;
  std::memcpy(&o, p, sizeof o);
  o += v;
  std::memcpy(p, &o, sizeof o);
}

// Packed upper triangle, 0-based: entry (a, b), a <= b.
CORVANE_INLINE int pk(int a, int b) { return a + b * (b + 1) / 2; }
CORVANE_INLINE int pks(int a, int b) { return a <= b ? pk(a, b) : pk(b, a); }

// What the kernels read for component k. e (m by s) holds the rows e_j whose
// dinv-weighted products over the observed points make the Gram matrix;
// pair(., pk(a, b)) = dinv_j e_ja e_jb (m by s (s+1)/2).
struct RowsIn {
  int n, m, r, s, qb, qc;
  const double *y, *mask, *cen, *dinv, *e, *pair;
};

// Over the observed points of the lanes from row i0: z = y - cen, the
// packed Gram matrix gm = sum dinv_j e_j e_j^T, t = sum dinv_j e_j z_j and,
// when wanted (dens), zz = sum dinv_j z_j^2, the number of points and
// ld = sum of ldel_j.
template <class P, int S>
CORVANE_INLINE void sweep(const RowsIn& in, int i0, P* gm, P* t, bool dens,
                          const double* ldel, P& zz, P& cnt, P& ld) {
  constexpr int s = S, np = S * (S + 1) / 2;
  for (int a = 0; a < np; ++a) gm[a] = P{};
  for (int a = 0; a < s; ++a) t[a] = P{};
  zz = cnt = ld = P{};
  for (int j = 0; j < in.m; ++j) {
    const std::ptrdiff_t at = std::ptrdiff_t(i0 - 1) + std::ptrdiff_t(j) * in.n;
    P y, mk;
    loadvec(y, in.y + at);
    loadvec(mk, in.mask + at);
    const P z = y - mk * in.cen[j], dz = z * in.dinv[j];
    const double* pj = in.pair + j;
    #pragma GCC unroll 40
    for (int a = 0; a < np; ++a) gm[a] += mk * pj[std::ptrdiff_t(a) * in.m];
    #pragma GCC unroll 16
    for (int a = 0; a < s; ++a) t[a] += dz * in.e[j + std::ptrdiff_t(a) * in.m];
    if (dens) {
      zz += dz * z;
      cnt += mk;
      ld += mk * ldel[j];
    }
  }
}

// gapcap lane by lane on the packed gm: rf = R (K = I + G_pp = R^T R),
// ki = K^-1, x = K^-1 G_pw (r by nw), cw = G_ww - G_pw^T x (nw by nw).
template <class P, int R, int NW>
CORVANE_INLINE bool lanecap(const P* gm, P* rf, P* ki, P* x, P* cw,
                            bool inverse) {
  constexpr int r = R, nw = NW;
  for (int b = 0; b < r; ++b)
    for (int a = 0; a <= b; ++a)
      rf[a + b * r] = gm[pk(a, b)] + (a == b ? 1.0 : 0.0);
  for (int j = 0; j < r; ++j) {
    for (int i = 0; i < j; ++i) {
      P u = rf[i + j * r];
      for (int l = 0; l < i; ++l) u -= rf[l + i * r] * rf[l + j * r];
      rf[i + j * r] = u / rf[i + i * r];
    }
    P u = rf[j + j * r];
    for (int l = 0; l < j; ++l) u -= rf[l + j * r] * rf[l + j * r];
    if (!posfinite(u)) return false;
    lanesqrt(u);
    rf[j + j * r] = u;
  }
  // out = R^-1 R^-T h, column by column.
  const auto solve = [&](P* out, int l, bool eye) {
    for (int a = 0; a < r; ++a) {
      P u = eye ? P{} + (a == l ? 1.0 : 0.0) : gm[pk(a, r + l)];
      for (int c = 0; c < a; ++c) u -= rf[c + a * r] * out[c];
      out[a] = u / rf[a + a * r];
    }
    for (int a = r - 1; a >= 0; --a) {
      P u = out[a];
      for (int c = a + 1; c < r; ++c) u -= rf[a + c * r] * out[c];
      out[a] = u / rf[a + a * r];
    }
  };
  for (int l = 0; l < nw; ++l) solve(x + l * r, l, false);
  if (inverse)
    for (int l = 0; l < r; ++l) solve(ki + l * r, l, true);
  for (int b = 0; b < nw; ++b)
    for (int a = 0; a < nw; ++a) {
      P u = gm[pks(r + a, r + b)];
      for (int c = 0; c < r; ++c) u -= gm[pk(c, r + a)] * x[c + b * r];
      cw[a + b * nw] = u;
    }
  for (int a = 0; a < r * nw; ++a)
    if (!finite(x[a])) return false;
  return true;
}

constexpr int kMaxP = kRowsMax * (kRowsMax + 1) / 2;

// Pass 1, columns of e (P, v): mk += tau v_O^T B_OO^-1 v_O and
// hk += tau (t_v - X_v^T t_p) = tau v_O^T B_OO^-1 r_iO.
template <class P, int R, int QC>
CORVANE_INLINE bool group1(const RowsIn& in, const double* tauk, int i0,
                           P* macc, P* hacc) {
  constexpr int r = R, qc = QC;
  P gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax], x[kRowsMax * kRowsMax],
      cw[kRowsMax * kRowsMax], zz, cnt, ld;
  sweep<P, R + QC>(in, i0, gm, t, false, nullptr, zz, cnt, ld);
  if (!lanecap<P, R, QC>(gm, rf, nullptr, x, cw, false)) return false;
  P tv;
  loadvec(tv, tauk + (i0 - 1));
  for (int b = 0; b < qc; ++b) {
    P h = t[r + b];
    for (int a = 0; a < r; ++a) h -= x[a + b * r] * t[a];
    hacc[b] += tv * h;
    for (int a = 0; a < qc; ++a) macc[a + b * qc] += tv * cw[a + b * qc];
  }
  return true;
}

// What pass 2 reads besides RowsIn: av_k, D_k, V_k, F_k (D_k = F_k F_k^T,
// so that P = L F_k = u F_k) and pp(., pk(a, b)) = (2 - [a = b]) u_ja u_jb
// (m by qb (qb+1)/2).
struct Rows2 {
  const double *ak, *dk, *vk, *fk, *pp;
};

// Pass 2, columns of e (u, v) and cen = mu_k + v chat_k. The sums run over
// u and v only; since P = u F_k, G_pp = F^T G_uu F, G_pu = F^T G_uu,
// G_pv = F^T G_uv and t_p = F^T t_u, and on the way back p_j^T a =
// u_j^T (F a), p_j^T K_O^-1 p_j = u_j^T (F K_O^-1 F^T) u_j. Per lane the
// b-moments tau (bh bh^T - D C_uu D + K V_k K^T), K = D C_uv (dacc; tau D is
// added by the caller), and per point zs += tau zt, ev += tau (a_j^2 (dw -
// bd) on an observed point + (a_j zt_j)^2), zt = B_OO^-1 s_i scattered,
// bd = (B_OO^-1)_jj, dw = (B_OO^-1 v_O V_k v_O^T B_OO^-1)_jj (the term
// tau a_j, every point's, is the caller's too).
template <class P, int R, int QB, int QC>
CORVANE_INLINE bool group2(const RowsIn& in, const Rows2& w2,
                           const double* tauk, int i0, P* dacc, double* zsacc,
                           double* evacc) {
  constexpr int r = R, qb = QB, qc = QC, nw = QB + QC;
  const int m = in.m;
  constexpr int L = lanes<P>();
  P gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax], ki[kRowsMax * kRowsMax],
      x[kRowsMax * kRowsMax], cw[kRowsMax * kRowsMax], zz, cnt, ld;
  {
    P gu[kMaxP], tu[kRowsMax];
    sweep<P, QB + QC>(in, i0, gu, tu, false, nullptr, zz, cnt, ld);
    const CMat fm{w2.fk, qb, r, qb};
    // gm over (p, u, v) from gu over (u, v).
    P fg[kRowsMax * kRowsMax];  // F^T G_uw, r by nw
    for (int b = 0; b < nw; ++b)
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
    for (int b = 0; b < nw; ++b) {
      for (int a = 0; a < r; ++a) gm[pk(a, r + b)] = fg[a + b * r];
      for (int a = 0; a <= b; ++a) gm[pk(r + a, r + b)] = gu[pk(a, b)];
    }
    for (int a = 0; a < r; ++a) {
      P u = P{};
      for (int c = 0; c < qb; ++c) u += fm(c + 1, a + 1) * tu[c];
      t[a] = u;
    }
    for (int a = 0; a < qb; ++a) t[r + a] = tu[a];
  }
  if (!lanecap<P, R, QB + QC>(gm, rf, ki, x, cw, true)) return false;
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
    for (int l = 0; l < qc; ++l)
      for (int c = 0; c < qb; ++c) {
        P u = P{};
        for (int a = 0; a < r; ++a) u += fm(c + 1, a + 1) * x[a + (qb + l) * r];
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
  for (int b = 0; b < qc; ++b)
    for (int a = 0; a < qb; ++a) {
      P u = P{};
      for (int c = 0; c < qb; ++c) u += dm(a + 1, c + 1) * cw[c + (qb + b) * nw];
      kk[a + b * qb] = u;
    }
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a < qb; ++a) {
      P u = bh[a] * bh[b];
      for (int c = 0; c < qb; ++c) u -= dm(a + 1, c + 1) * ut[c + b * qb];
      for (int c = 0; c < qc; ++c)
        for (int l = 0; l < qc; ++l)
          u += kk[a + c * qb] * vk(c + 1, l + 1) * kk[b + l * qb];
      dacc[a + b * qb] += tv * u;
    }
  for (int j = 0; j < m; ++j) {
    const std::ptrdiff_t at = std::ptrdiff_t(i0 - 1) + std::ptrdiff_t(j) * in.n;
    P y, mk;
    loadvec(y, in.y + at);
    loadvec(mk, in.mask + at);
    const double dj = in.dinv[j], aj = w2.ak[j];
    P s = y - mk * in.cen[j], pkp = P{};
    for (int c = 0; c < qb; ++c) s -= be[c] * in.e[j + std::ptrdiff_t(c) * m];
    for (int b = 0; b < qb; ++b)
      for (int a = 0; a <= b; ++a)
        pkp += qf[pk(a, b)] * w2.pp[j + std::ptrdiff_t(pk(a, b)) * m];
    P wv[kRowsMax];
    for (int l = 0; l < qc; ++l) {
      P u = P{} + in.e[j + std::ptrdiff_t(qb + l) * m];
      for (int c = 0; c < qb; ++c)
        u -= fx[c + l * qb] * in.e[j + std::ptrdiff_t(c) * m];
      wv[l] = u * dj;
    }
    P dw = P{};
    for (int b = 0; b < qc; ++b)
      for (int a = 0; a < qc; ++a) dw += wv[a] * vk(a + 1, b + 1) * wv[b];
    const P zt = s * (mk * dj), bd = dj - (dj * dj) * pkp, e = zt * aj;
    addvec(zsacc + std::ptrdiff_t(j) * L, tv * zt);
    addvec(evacc + std::ptrdiff_t(j) * L,
           tv * (mk * ((aj * aj) * (dw - bd)) + e * e));
  }
  return true;
}

// Densities, columns of e (P) of the structured S_k: log f = -(zz -
// |R^-T t|^2) / 2 - o log(2 pi) / 2 - (ld + log det K_O) / 2.
template <class P, int R>
CORVANE_INLINE bool groupd(const RowsIn& in, const double* ldel, int i0,
                           double* out) {
  constexpr int r = R;
  P gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax], zz, cnt, ld;
  sweep<P, R>(in, i0, gm, t, true, ldel, zz, cnt, ld);
  if (!lanecap<P, R, 0>(gm, rf, nullptr, nullptr, nullptr, false)) return false;
  P xs[kRowsMax], q = zz, lk = P{};
  for (int a = 0; a < r; ++a) {
    P u = t[a];
    for (int c = 0; c < a; ++c) u -= rf[c + a * r] * xs[c];
    xs[a] = u / rf[a + a * r];
    q -= xs[a] * xs[a];
    P d = rf[a + a * r];
    lanelog(d);
    lk += d;
  }
  const P f = -(q * 0.5 + cnt * (kLog2Pi * 0.5) + ld * 0.5 + lk);
  if (!finite(f)) return false;
  std::memcpy(out + (i0 - 1), &f, sizeof f);
  return true;
}

// The three passes over all profiles: full groups of lanes, then the rest
// one profile at a time.
template <class P, int R, int QC>
CORVANE_INLINE bool rows1(const RowsIn& in, const double* tauk, double* mk,
                          double* hk) {
  constexpr int L = lanes<P>(), qc = QC;
  P macc[kRowsMax * kRowsMax] = {}, hacc[kRowsMax] = {};
  double mac1[kRowsMax * kRowsMax] = {}, hac1[kRowsMax] = {};
  int i0 = 1;
  for (; i0 + L - 1 <= in.n; i0 += L)
    if (!group1<P, R, QC>(in, tauk, i0, macc, hacc)) return false;
  for (; i0 <= in.n; ++i0)
    if (!group1<double, R, QC>(in, tauk, i0, mac1, hac1)) return false;
  for (int a = 0; a < qc * qc; ++a) mk[a] += hsum(macc[a]) + mac1[a];
  for (int a = 0; a < qc; ++a) hk[a] += hsum(hacc[a]) + hac1[a];
  return true;
}

template <class P, int R, int QB, int QC>
CORVANE_INLINE bool rows2(const RowsIn& in, const Rows2& w2,
                          const double* tauk, double* ds, double* ev,
                          double* zs, double* scr) {
  constexpr int L = lanes<P>(), qb = QB;
  const int m = in.m;
  P dacc[kRowsMax * kRowsMax] = {};
  double dac1[kRowsMax * kRowsMax] = {};
  double *zsv = scr, *evv = scr + std::ptrdiff_t(m) * L,
         *zs1 = scr + 2 * std::ptrdiff_t(m) * L, *ev1 = zs1 + m;
  for (std::ptrdiff_t a = 0; a < 2 * std::ptrdiff_t(m) * (L + 1); ++a)
    scr[a] = 0.0;
  int i0 = 1;
  for (; i0 + L - 1 <= in.n; i0 += L)
    if (!group2<P, R, QB, QC>(in, w2, tauk, i0, dacc, zsv, evv)) return false;
  for (; i0 <= in.n; ++i0)
    if (!group2<double, R, QB, QC>(in, w2, tauk, i0, dac1, zs1, ev1))
      return false;
  double tsum = 0.0;
  for (int i = 0; i < in.n; ++i) tsum += tauk[i];
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a < qb; ++a)
      ds[a + b * qb] += tsum * w2.dk[a + b * qb] + hsum(dacc[a + b * qb]) +
                        dac1[a + b * qb];
  for (int j = 0; j < m; ++j) {
    double sz = zs1[j], se = ev1[j];
    for (int l = 0; l < L; ++l) {
      sz += zsv[std::ptrdiff_t(j) * L + l];
      se += evv[std::ptrdiff_t(j) * L + l];
    }
    zs[j] += sz;
    ev[j] += tsum * w2.ak[j] + se;
  }
  return true;
}

template <class P, int R>
CORVANE_INLINE bool rowsd(const RowsIn& in, const double* ldel, double* out) {
  constexpr int L = lanes<P>();
  int i0 = 1;
  for (; i0 + L - 1 <= in.n; i0 += L)
    if (!groupd<P, R>(in, ldel, i0, out)) return false;
  for (; i0 <= in.n; ++i0)
    if (!groupd<double, R>(in, ldel, i0, out)) return false;
  return true;
}

// Each pass for four lanes with AVX2 and FMA when the processor has them,
// else two.
#if CORVANE_AVX2
template <int R, int QC>
CORVANE_TARGET_AVX2 bool rows1avx(const RowsIn& in, const double* tauk,
                                  double* mk, double* hk) {
  return rows1<Quad, R, QC>(in, tauk, mk, hk);
}
template <int R, int QB, int QC>
CORVANE_TARGET_AVX2 bool rows2avx(const RowsIn& in, const Rows2& w2,
                                  const double* tauk, double* ds, double* ev,
                                  double* zs, double* scr) {
  return rows2<Quad, R, QB, QC>(in, w2, tauk, ds, ev, zs, scr);
}
template <int R>
CORVANE_TARGET_AVX2 bool rowsdavx(const RowsIn& in, const double* ldel,
                                  double* out) {
  return rowsd<Quad, R>(in, ldel, out);
}
#endif

template <int R, int QC>
bool run1(const RowsIn& in, const double* tauk, double* mk, double* hk) {
#if CORVANE_AVX2
  if (haveavx2()) return rows1avx<R, QC>(in, tauk, mk, hk);
#endif
  return rows1<Pair, R, QC>(in, tauk, mk, hk);
}
template <int R, int QB, int QC>
bool run2(const RowsIn& in, const Rows2& w2, const double* tauk, double* ds,
          double* ev, double* zs, double* scr) {
#if CORVANE_AVX2
  if (haveavx2()) return rows2avx<R, QB, QC>(in, w2, tauk, ds, ev, zs, scr);
#endif
  return rows2<Pair, R, QB, QC>(in, w2, tauk, ds, ev, zs, scr);
}
template <int R>
bool rund(const RowsIn& in, const double* ldel, double* out) {
#if CORVANE_AVX2
  if (haveavx2()) return rowsdavx<R>(in, ldel, out);
#endif
  return rowsd<Pair, R>(in, ldel, out);
}

// e (m by s) = the columns of lf_k (when lead) and then those of each of
// the nx matrices xs (m by cx each), and the pair table dinv_j e_ja e_jb.
// Whether the passes have an instance for these sizes: B_k's form has
// rank r = qb.
bool rowsize(int r, int qb, int qc) {
  return r == qb && qb >= 1 && qb <= 3 && qc >= 1 && qc <= 2;
}

struct Table {
  std::vector<double> e, pair;
};
void table(const Lowrank& lr, bool lead, int m, int k, int nx,
           const double* const* xs, const int* cx, Table& tb, int& s) {
  const int r = lead ? lr.r : 0;
  s = r;
  for (int l = 0; l < nx; ++l) s += cx[l];
  tb.e = scratch(m, s);
  tb.pair = scratch(m, s * (s + 1) / 2);
  const CStack lf{lr.lf, m, r, lr.g};
  const CMat lk = lf[k];
  const Mat em{tb.e.data(), m, s, m};
  for (int a = 1; a <= r; ++a)
    for (int j = 1; j <= m; ++j) em(j, a) = lk(j, a);
  int c0 = r;
  for (int l = 0; l < nx; ++l) {
    const CMat xm{xs[l], m, cx[l], m};
    for (int a = 1; a <= cx[l]; ++a)
      for (int j = 1; j <= m; ++j) em(j, c0 + a) = xm(j, a);
    c0 += cx[l];
  }
  const double* dn = lr.dinv + std::size_t(k - 1) * m;
  for (int b = 0; b < s; ++b)
    for (int a = 0; a <= b; ++a)
      for (int j = 1; j <= m; ++j)
        tb.pair[std::size_t(j - 1) + std::size_t(pk(a, b)) * m] =
            dn[j - 1] * em(j, a + 1) * em(j, b + 1);
}

}  // namespace

bool gaprows1(const GapModel& md, const Gaps& gp, const Lowrank& lb, int k,
              const double* tauk, const double* cen, double* mk, double* hk) {
  const int m = md.m;
  if (!rowsize(lb.r, md.qb, md.qc)) return false;
  Table tb;
  int s = 0;
  const double* xs[] = {md.v};
  const int cx[] = {md.qc};
  table(lb, true, m, k, 1, xs, cx, tb, s);
  const RowsIn in{md.n, m, lb.r, s, md.qb, md.qc, gp.yfill.data(),
                  gp.mask.data(), cen, lb.dinv + std::size_t(k - 1) * m,
                  tb.e.data(), tb.pair.data()};
  switch (md.qb * 10 + md.qc) {
    case 11: return run1<1, 1>(in, tauk, mk, hk);
    case 12: return run1<1, 2>(in, tauk, mk, hk);
    case 21: return run1<2, 1>(in, tauk, mk, hk);
    case 22: return run1<2, 2>(in, tauk, mk, hk);
    case 31: return run1<3, 1>(in, tauk, mk, hk);
    default: return run1<3, 2>(in, tauk, mk, hk);
  }
}

bool gaprows2(const GapModel& md, const Gaps& gp, const Lowrank& lb, int k,
              const double* tauk, const double* mof, const double* ak,
              const double* dk, const double* vk, double* ds, double* ev,
              double* zs) {
  const int m = md.m, r = lb.r;
  if (!rowsize(r, md.qb, md.qc)) return false;
  Table tb;
  int s = 0;
  const double* xs[] = {md.u, md.v};
  const int cx[] = {md.qb, md.qc};
  table(lb, false, m, k, 2, xs, cx, tb, s);
  const int qb = md.qb;
  std::vector<double> pp = scratch(m, qb * (qb + 1) / 2);
  for (int b = 0; b < qb; ++b)
    for (int a = 0; a <= b; ++a)
      for (int j = 0; j < m; ++j)
        pp[std::size_t(j) + std::size_t(pk(a, b)) * m] =
            (a == b ? 1.0 : 2.0) * tb.e[std::size_t(j) + std::size_t(a) * m] *
            tb.e[std::size_t(j) + std::size_t(b) * m];
  // F_k = Q Lambda^1/2 from D_k = Q Lambda Q^T, as the form was made.
  std::vector<double> fk(dk, dk + std::size_t(qb) * qb), lam = scratch(qb),
      work = scratch(3 * qb);
  int info = 0;
  blas::syevu(qb, fk.data(), qb, lam.data(), work.data(), 3 * qb, info);
  if (info != 0) return false;
  for (int b = 0; b < qb; ++b) {
    if (!(lam[std::size_t(b)] >= 0.0)) return false;
    const double sq = std::sqrt(lam[std::size_t(b)]);
    for (int a = 0; a < qb; ++a) fk[std::size_t(a) + std::size_t(b) * qb] *= sq;
  }
  const RowsIn in{md.n, m, r, s, md.qb, md.qc, gp.yfill.data(),
                  gp.mask.data(), mof, lb.dinv + std::size_t(k - 1) * m,
                  tb.e.data(), tb.pair.data()};
  const Rows2 w2{ak, dk, vk, fk.data(), pp.data()};
  std::vector<double> scr = scratch(2 * m, 5);
  double* sc = scr.data();
  switch (md.qb * 10 + md.qc) {
    case 11: return run2<1, 1, 1>(in, w2, tauk, ds, ev, zs, sc);
    case 12: return run2<1, 1, 2>(in, w2, tauk, ds, ev, zs, sc);
    case 21: return run2<2, 2, 1>(in, w2, tauk, ds, ev, zs, sc);
    case 22: return run2<2, 2, 2>(in, w2, tauk, ds, ev, zs, sc);
    case 31: return run2<3, 3, 1>(in, w2, tauk, ds, ev, zs, sc);
    default: return run2<3, 3, 2>(in, w2, tauk, ds, ev, zs, sc);
  }
}

bool gaprowsd(const GapModel& md, const Gaps& gp, const Lowrank& lr, int k,
              const double* cen, double* out) {
  const int m = md.m;
  if (lr.r < 1 || lr.r > 5) return false;
  Table tb;
  int s = 0;
  table(lr, true, m, k, 0, nullptr, nullptr, tb, s);
  const double* dn = lr.dinv + std::size_t(k - 1) * m;
  std::vector<double> ldel = scratch(m);
  for (int j = 0; j < m; ++j) ldel[std::size_t(j)] = -std::log(dn[j]);
  const RowsIn in{md.n, m, lr.r, s, md.qb, md.qc, gp.yfill.data(),
                  gp.mask.data(), cen, dn, tb.e.data(), tb.pair.data()};
  switch (lr.r) {
    case 1: return rund<1>(in, ldel.data(), out);
    case 2: return rund<2>(in, ldel.data(), out);
    case 3: return rund<3>(in, ldel.data(), out);
    case 4: return rund<4>(in, ldel.data(), out);
    default: return rund<5>(in, ldel.data(), out);
  }
}

}  // namespace corvane
