// The natural logarithm of every lane of a vector of doubles (the vector
// extension of GCC and Clang), for the passes that take one logarithm per
// profile: the library's log() takes one call per value.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace corvane {

// x := log(x) lane by lane for x a positive normal finite double (the
// caller checks the range), within about one unit in the last place: x =
// 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)) by the exponent field, and
// with s = f / (2 + f), log(1 + f) = 2 atanh(s) = f - f^2/2 + s (f^2/2 + R),
// R = 2 s^2/3 + 2 s^4/5 + ... by the minimax polynomial of degree 14 in s of
// the classic C libraries (error below 2^-58.45 on the range), and k log 2
// with log 2 in two parts so that k log 2 is exact. The integer lanes are
// signed (decltype of a comparison), which is safe here: every bit pattern
// handled has its sign bit clear.
template <class P>
__attribute__((always_inline)) inline void logvec(P& x) {
  using B = decltype(P{} < 0.0);
  const double ln2hi = 6.93147180369123816490e-01,
               ln2lo = 1.90821492927058770002e-10,
               lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
               lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
               lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
               lg7 = 1.479819860511658591e-01, two52 = 4503599627370496.0;
  B bits;
  std::memcpy(&bits, &x, sizeof bits);
  // hx: the high word, shifted so that its exponent field carries k + 1023
  // once the mantissa is taken in [sqrt(2)/2, sqrt(2)).
  B hx = (bits >> 32) + (0x3ff00000 - 0x3fe6a09e);
  B kb = (hx >> 20) | 0x4330000000000000LL;
  P dk;
  std::memcpy(&dk, &kb, sizeof dk);
  dk = (dk - two52) - 1023.0;
  hx = (hx & 0x000fffff) + 0x3fe6a09e;
  bits = (hx << 32) | (bits & 0xffffffffLL);
  P m;
  std::memcpy(&m, &bits, sizeof m);
  const P f = m - 1.0;
  const P s = f / (f + 2.0), z = s * s, w = z * z;
  const P t1 = w * (lg2 + w * (lg4 + w * lg6)),
          t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
  const P hfsq = 0.5 * f * f;
  x = dk * ln2hi - ((hfsq - (s * (hfsq + (t1 + t2)) + dk * ln2lo)) - f);
}

}  // namespace corvane
