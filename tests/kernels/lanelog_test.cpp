// logvec against the library's log() two and four lanes at a time: over the
// whole normal range, around 1 (where log x is small and the reduction
// must keep its relative precision), at the powers of 2 and at sqrt(2)
// and sqrt(2)/2 where the reduction switches; within 1 unit in the last place.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/lanelog.hpp"
#include "steps/blocks.hpp"

namespace corvane::test {
namespace {

std::vector<double> points() {
  std::vector<double> xs{1.0, DBL_MIN, DBL_MAX, 0.5, 2.0, 3.0, 10.0, 1e-300,
                         1e300, std::sqrt(2.0), std::sqrt(0.5),
                         std::nextafter(std::sqrt(2.0), 0.0),
                         std::nextafter(std::sqrt(0.5), 1.0),
                         std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0)};
  std::mt19937_64 rng(5u);
  std::uniform_real_distribution<double> expo(-1022.0, 1023.9), near(-1e-3, 1e-3);
  for (int t = 0; t < 20000; ++t) xs.push_back(std::exp2(expo(rng)));
  for (int t = 0; t < 4000; ++t) xs.push_back(1.0 + near(rng));
  for (int e = -1021; e <= 1023; e += 7) {
    xs.push_back(std::ldexp(1.0, e));
    xs.push_back(std::ldexp(std::sqrt(2.0), e - 1));
  }
  while (xs.size() % 4 != 0) xs.push_back(7.0);
  return xs;
}

template <class P>
void check(const std::vector<double>& xs) {
  constexpr int L = int(sizeof(P) / sizeof(double));
  for (std::size_t e = 0; e < xs.size(); e += L) {
    P x;
    for (int l = 0; l < L; ++l) x[l] = xs[e + std::size_t(l)];
    logvec(x);
    for (int l = 0; l < L; ++l) {
      const double want = std::log(xs[e + std::size_t(l)]);
      const double ulp = std::fabs(std::nextafter(want, HUGE_VAL) - want);
      if (want == 0.0)
        EXPECT_EQ(x[l], 0.0);
      else
        EXPECT_LE(std::fabs(x[l] - want), ulp) << "x = " << xs[e + std::size_t(l)];
    }
  }
}

TEST(LaneLog, WithinOneUlpOfLog) {
  const std::vector<double> xs = points();
  check<Pair>(xs);
#if CORVANE_AVX2
  check<Quad>(xs);
#endif
}

}  // namespace
}  // namespace corvane::test
