// Kernels of the passes over all profiles at once (gaprows.cpp,
// gapsums.cpp): a lane is one profile, and the kernels run down the
// measurements of a few profiles at once (the lanes of P, or one profile
// with P = double), the observed ones selected by the mask, so that the sums
// over the points vectorise across profiles whatever each one's pattern.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/gapsub.hpp"

namespace corvane::rowk {

constexpr double kLog2Pi = 1.837877066409345;

// On x86-64 the passes over all profiles also exist for eight doubles per
// register (AVX-512), taken when the processor has it: a profile's small
// factors are a chain of dependent steps (a Cholesky factor, its pivots'
// reciprocals, the solves), so that twice the lanes per chain take about
// the time of one.
#if CORVANE_AVX2
#define CORVANE_AVX512 1
typedef double Oct __attribute__((vector_size(64)));
#define CORVANE_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")))
inline bool haveavx512() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && haveavx2();
}
#else
#define CORVANE_AVX512 0
#endif

// Lane masks, decltype(P{} > 0.0) (bool for P = double): andpos(ok, s)
// keeps the lanes where s is a positive finite number, andfin(ok, s) those
// where s is finite (s - s is 0 exactly then, NaN otherwise); allset(ok)
// when every lane holds.
CORVANE_INLINE void andpos(bool& ok, double s) {
  ok = ok && s > 0.0 && s <= DBL_MAX;
}
template <class M, class P>
CORVANE_INLINE void andpos(M& ok, const P& s) {
  ok &= (s > 0.0) & (s <= DBL_MAX);
}
CORVANE_INLINE void andfin(bool& ok, double s) { ok = ok && s - s == 0.0; }
template <class M, class P>
CORVANE_INLINE void andfin(M& ok, const P& s) {
  ok &= (s - s) == 0.0;
}
CORVANE_INLINE bool allset(bool m) { return m; }
template <class M>
CORVANE_INLINE bool allset(const M& m) {
  bool all = true;
  for (std::size_t l = 0; l < sizeof m / sizeof m[0]; ++l) all = all && m[l] != 0;
  return all;
}
template <class P>
CORVANE_INLINE bool finite(const P& s) {
  decltype(P{} > 0.0) ok = P{} == P{};
  andfin(ok, s);
  return allset(ok);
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
  const double *yp = in.y + (i0 - 1), *mp = in.mask + (i0 - 1), *cn = in.cen,
               *dn = in.dinv, *ep = in.e, *pr = in.pair;
  const std::ptrdiff_t n = in.n, m = in.m;
  for (int j = 0; j < m; ++j) {
    P y, mk;
    loadvec(y, yp + std::ptrdiff_t(j) * n);
    loadvec(mk, mp + std::ptrdiff_t(j) * n);
    const P z = y - mk * cn[j], dz = z * dn[j];
    const double* pj = pr + j;
    #pragma GCC unroll 40
    for (int a = 0; a < np; ++a) gm[a] += mk * pj[std::ptrdiff_t(a) * m];
    #pragma GCC unroll 16
    for (int a = 0; a < s; ++a) t[a] += dz * ep[j + std::ptrdiff_t(a) * m];
    if (dens) {
      zz += dz * z;
      cnt += mk;
      ld += mk * ldel[j];
    }
  }
}

// gapcap lane by lane on the packed gm, with no square root and one
// division per pivot: K = I + G_pp = U^T diag(d) U, U unit upper; rf holds
// U above its diagonal and 1/d on it. ki = K^-1, x = K^-1 G_pw (r by nw),
// cw = G_ww - G_pw^T x (nw by nw).
template <class P, int R, int NW>
CORVANE_INLINE bool lanecap(const P* gm, P* rf, P* ki, P* x, P* cw,
                            bool inverse) {
  constexpr int r = R, nw = NW;
  for (int b = 0; b < r; ++b)
    for (int a = 0; a <= b; ++a)
      rf[a + b * r] = gm[pk(a, b)] + (a == b ? 1.0 : 0.0);
  decltype(P{} > 0.0) ok = P{} == P{};
  for (int j = 0; j < r; ++j) {
    // w_i = d_i U_ij = K_ij - sum_{l<i} U_li w_l, d_j = K_jj - sum U_ij w_i.
    P w[kRowsMax];
    for (int i = 0; i < j; ++i) {
      P u = rf[i + j * r];
      for (int l = 0; l < i; ++l) u -= rf[l + i * r] * w[l];
      w[i] = u;
    }
    P dj = rf[j + j * r];
    for (int i = 0; i < j; ++i) {
      const P uij = w[i] * rf[i + i * r];
      rf[i + j * r] = uij;
      dj -= uij * w[i];
    }
    andpos(ok, dj);
    rf[j + j * r] = 1.0 / dj;
  }
  if (!allset(ok)) return false;
  // out = U^-1 diag(1/d) U^-T h, column by column.
  const auto solve = [&](P* out, int l, bool eye) {
    for (int a = 0; a < r; ++a) {
      P u = eye ? P{} + (a == l ? 1.0 : 0.0) : gm[pk(a, r + l)];
      for (int c = 0; c < a; ++c) u -= rf[c + a * r] * out[c];
      out[a] = u;
    }
    for (int a = r - 1; a >= 0; --a) {
      P u = out[a] * rf[a + a * r];
      for (int c = a + 1; c < r; ++c) u -= rf[a + c * r] * out[c];
      out[a] = u;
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
  decltype(P{} > 0.0) fin = P{} == P{};
  for (int a = 0; a < r * nw; ++a) andfin(fin, x[a]);
  return allset(fin);
}

constexpr int kMaxP = kRowsMax * (kRowsMax + 1) / 2;

// Whether the passes have an instance for these sizes: B_k's form has
// rank r = qb.
inline bool rowsize(int r, int qb, int qc) {
  return r == qb && qb >= 1 && qb <= 3 && qc >= 1 && qc <= 2;
}

// e (m by s) = the columns of lf_k (when lead) and then those of each of
// the nx matrices xs (m by cx each), and the pair table pair(j, pk(a, b)) =
// dinv_kj e_ja e_jb.
struct Table {
  std::vector<double> e, pair;
};
// The columns of the table: r (lead) plus those of the xs.
inline int tablecols(const Lowrank& lr, bool lead, int nx, const int* cx) {
  int s = lead ? lr.r : 0;
  for (int l = 0; l < nx; ++l) s += cx[l];
  return s;
}
// The table into e (m by s) and pair (m by s (s + 1) / 2).
inline void table(const Lowrank& lr, bool lead, int m, int k, int nx,
                  const double* const* xs, const int* cx, double* e,
                  double* pair) {
  const int r = lead ? lr.r : 0, s = tablecols(lr, lead, nx, cx);
  const CStack lf{lr.lf, m, lr.r, lr.g};
  const CMat lk = lf[k];
  const Mat em{e, m, s, m};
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
        pair[std::size_t(j - 1) + std::size_t(pk(a, b)) * m] =
            dn[j - 1] * em(j, a + 1) * em(j, b + 1);
}
// The same into tb, its arrays assigned in place.
inline void table(const Lowrank& lr, bool lead, int m, int k, int nx,
                  const double* const* xs, const int* cx, Table& tb, int& s) {
  s = tablecols(lr, lead, nx, cx);
  tb.e.assign(scratchsize(m, s), 0.0);
  tb.pair.assign(scratchsize(m, s * (s + 1) / 2), 0.0);
  table(lr, lead, m, k, nx, xs, cx, tb.e.data(), tb.pair.data());
}

}  // namespace corvane::rowk
