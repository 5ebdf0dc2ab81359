// Blocks of profiles for the level-3 passes of estep, mstepd and mstepeb.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/view.hpp"

namespace corvane {

// z = Y_b - 1 mu_k^T: the residuals of the rows of the block yb under
// component k, as one rows-by-m matrix.
inline void residblock(const CMat& yb, const CMat& mu, int k, const Mat& z) {
  for (int j = 1; j <= yb.cols; ++j) {
    const double mjk = mu(j, k);
    for (int i = 1; i <= yb.rows; ++i) z(i, j) = yb(i, j) - mjk;
  }
}

// Rows in the block that starts at row i0 of n, blocks of nb rows.
inline int blocklen(int i0, int n, int nb) { return std::min(nb, n - i0 + 1); }

// Rows i0 .. i0 + rb - 1 of the rescaled profiles y (1 / ys): with ys = 1
// the rows of y themselves; otherwise each value times the reciprocal
// 1 / ys into buf (rb by m, leading dimension rb), the same values as the
// rows of y (1 / ys) formed whole. A product rather than a quotient: the
// passes read every value once per iteration, and a division costs them
// more than the pass itself.
inline CMat yrows(const CMat& ym, int i0, int rb, double ys, double* buf) {
  if (ys == 1.0) return ym.rowblock(i0, rb);
  const double r = 1.0 / ys;
  const int next = std::min(rb, ym.rows - (i0 + rb) + 1);
  for (int j = 1; j <= ym.cols; ++j) {
    const double* __restrict src = &ym(i0, j);
    double* __restrict dst = buf + std::ptrdiff_t(j - 1) * rb;
    for (int i = 0; i < rb; ++i) dst[i] = src[i] * r;
    // The next block's rows of this column are fetched while the passes
    // work on this one, so that the copy does not wait on memory.
    for (int i = 0; i < next; i += 8) __builtin_prefetch(src + rb + i, 0, 1);
  }
  return CMat{buf, rb, ym.cols, rb};
}

// Two doubles in one register (the vector extension of GCC and Clang:
// SSE2 on x86-64, NEON on arm64). The thin passes run down the columns of a
// block of y kRegs registers of rows at a time, so that their sums over the
// measurements vectorise over rows whatever the optimisation level.
typedef double Pair __attribute__((vector_size(16)));
typedef std::uint64_t PairBits __attribute__((vector_size(16)));
constexpr int kRegs = 2;

// The unsigned integers of the width of P, for the exponent field of expvec.
template <class P>
struct BitsOf;
template <>
struct BitsOf<Pair> {
  using type = PairBits;
};

template <class P>
constexpr int lanes() {
  return int(sizeof(P) / sizeof(double));
}

// The kernels of the thin passes are inlined into their callers, so that
// one body serves both register widths below.
#define CORVANE_INLINE __attribute__((always_inline)) inline

// v = the lanes<P>() doubles from p.
template <class P>
CORVANE_INLINE void loadvec(P& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

// On x86-64 the thin passes also exist for four doubles per register with
// fused multiply-adds (AVX2 and FMA), taken when the processor has them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_AVX2 1
typedef double Quad __attribute__((vector_size(32)));
typedef std::uint64_t QuadBits __attribute__((vector_size(32)));
template <>
struct BitsOf<Quad> {
  using type = QuadBits;
};
#define CORVANE_TARGET_AVX2 __attribute__((target("avx2,fma")))
inline bool haveavx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
#define CORVANE_AVX2 0
#endif

// x := exp(x) lane by lane for x in [-708.4, 0], within a few units in the
// last place: x = k log 2 + r with |r| <= log(2)/2 (log 2 in two parts, so
// that k log 2 is exact), exp(r) by its Taylor polynomial of degree 13
// (truncation below 1e-17) and 2^k set in the exponent field; 2^k is normal
// for every k of the range. The structured path's posteriors use it: the
// library's exp() takes one call per value.
template <class P>
CORVANE_INLINE void expvec(P& x) {
  using B = typename BitsOf<P>::type;
  const double log2e = 1.4426950408889634, ln2hi = 6.93147180369123816490e-01,
               ln2lo = 1.90821492927058770002e-10, magic = 6755399441055744.0;
  const P t = x * log2e + magic;
  const P kd = t - magic;
  const P r = (x - kd * ln2hi) - kd * ln2lo;
  const double c[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                      1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                      1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                      1.0 / 24.0,         1.0 / 6.0,         0.5,
                      1.0,                1.0};
  P p = r * c[0] + c[1];
  #pragma GCC unroll 16
  for (int d = 2; d < 14; ++d) p = p * r + c[d];
  B bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = (bits - 0x4338000000000000ULL + 1023ULL) << 52;
  P scale;
  std::memcpy(&scale, &bits, sizeof scale);
  x = p * scale;
}

// Calls f(std::integral_constant<int, R>) for the rank r = R of a thin pass,
// 1 <= R <= kMaxThin, so that its r sums per row can live in registers;
// returns false (f not called) for other ranks.
constexpr int kMaxThin = 8;
template <class F>
bool withrank(int r, F&& f) {
  switch (r) {
    case 1: f(std::integral_constant<int, 1>{}); return true;
    case 2: f(std::integral_constant<int, 2>{}); return true;
    case 3: f(std::integral_constant<int, 3>{}); return true;
    case 4: f(std::integral_constant<int, 4>{}); return true;
    case 5: f(std::integral_constant<int, 5>{}); return true;
    case 6: f(std::integral_constant<int, 6>{}); return true;
    case 7: f(std::integral_constant<int, 7>{}); return true;
    case 8: f(std::integral_constant<int, 8>{}); return true;
    default: return false;
  }
}

}  // namespace corvane
