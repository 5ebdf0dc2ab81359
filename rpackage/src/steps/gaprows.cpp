#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/gapsub.hpp"
#include "steps/lanes.hpp"

namespace corvane {

namespace {

using namespace rowk;

// Densities, columns of e (P) of the structured S_k: log f = -(zz -
// t^T K_O^-1 t) / 2 - o log(2 pi) / 2 - (ld + log det K_O) / 2.
template <class P, int R>
CORVANE_INLINE bool groupd(const RowsIn& in, const double* ldel, int i0,
                           double* out) {
  constexpr int r = R;
  P gm[kMaxP], t[kRowsMax], rf[kRowsMax * kRowsMax], zz, cnt, ld;
  sweep<P, R>(in, i0, gm, t, true, ldel, zz, cnt, ld);
  if (!lanecap<P, R, 0>(gm, rf, nullptr, nullptr, nullptr, false)) return false;
  // t^T K_O^-1 t = sum_a y_a^2 / d_a with U^T y = t (K_O = U^T diag(d) U).
  P xs[kRowsMax], q = zz, lk = P{} + 1.0;
  for (int a = 0; a < r; ++a) {
    P u = t[a];
    for (int c = 0; c < a; ++c) u -= rf[c + a * r] * xs[c];
    xs[a] = u;
    q -= (u * u) * rf[a + a * r];
    lk *= rf[a + a * r];
  }
  // One logarithm per profile: lk = log (1 / det K_O).
  lanelog(lk);
  const P f = -(q * 0.5 + cnt * (kLog2Pi * 0.5) + (ld - lk) * 0.5);
  if (!finite(f)) return false;
  std::memcpy(out + (i0 - 1), &f, sizeof f);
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

// Each pass for eight lanes with AVX-512, else four with AVX2 and FMA, when
// the processor has them, else two.
#if CORVANE_AVX2
template <int R>
CORVANE_TARGET_AVX2 bool rowsdavx(const RowsIn& in, const double* ldel,
                                  double* out) {
  return rowsd<Quad, R>(in, ldel, out);
}
#endif

#if CORVANE_AVX512
template <int R>
CORVANE_TARGET_AVX512 bool rowsdoct(const RowsIn& in, const double* ldel,
                                    double* out) {
  return rowsd<Oct, R>(in, ldel, out);
}
#endif

template <int R>
bool rund(const RowsIn& in, const double* ldel, double* out) {
#if CORVANE_AVX512
  if (haveavx512()) return rowsdoct<R>(in, ldel, out);
#endif
#if CORVANE_AVX2
  if (haveavx2()) return rowsdavx<R>(in, ldel, out);
#endif
  return rowsd<Pair, R>(in, ldel, out);
}

}  // namespace

bool gaprowsd(const Problem& md, const Gaps& gp, const Lowrank& lr, int k,
              const double* cen, double* out, Arena& ar) {
  const int m = md.m;
  if (lr.r < 1 || lr.r > 5) return false;
  const Frame frame(ar);
  const int s = tablecols(lr, true, 0, nullptr);
  double *e = ar.take(m, s), *pair = ar.take(m, s * (s + 1) / 2),
         *ldel = ar.take(m);
  table(lr, true, m, k, 0, nullptr, nullptr, e, pair);
  const double* dn = lr.dinv + std::size_t(k - 1) * m;
  for (int j = 0; j < m; ++j) ldel[std::size_t(j)] = -std::log(dn[j]);
  const RowsIn in{md.n, m, lr.r, s, md.qb, md.qc, gp.yfill.data(),
                  gp.mask.data(), cen, dn, e, pair};
  switch (lr.r) {
    case 1: return rund<1>(in, ldel, out);
    case 2: return rund<2>(in, ldel, out);
    case 3: return rund<3>(in, ldel, out);
    case 4: return rund<4>(in, ldel, out);
    default: return rund<5>(in, ldel, out);
  }
}

}  // namespace corvane
