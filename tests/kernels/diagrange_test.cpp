#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"

namespace corvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RangeCase {
  std::string name;
  std::vector<double> vec;  // the len elements walked, in order
  int len;
  double vmin, vmax;        // NaN where the result must be NaN
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// Expected values follow the two running comparisons "replace unless
// e >= vmin" and "replace unless vmax >= e", traced by hand.
const RangeCase kCases[] = {
    {"LenOne", {-3.0}, 1, 3.0, 3.0},
    {"LenZeroReadsFirst", {-3.0}, 0, 3.0, 3.0},
    {"MixedSigns", {-3.0, 2.0, -5.0}, 3, 2.0, 5.0},
    {"Ties", {2.0, -2.0, 2.0}, 3, 2.0, 2.0},
    {"NegativeZero", {4.0, -0.0, 1.0}, 3, 0.0, 4.0},
    {"Infinity", {2.0, -kInf, 1.0}, 3, 1.0, kInf},
    // The NaN replaces both running values, so the 1 before it is forgotten;
    // the 4 after it replaces both NaNs, and the 2 then lowers vmin.
    {"NaNInMiddle", {1.0, kNaN, 4.0, 2.0}, 4, 2.0, 4.0},
    {"NaNLast", {1.0, 5.0, kNaN}, 3, kNaN, kNaN},
    // A NaN first element is the running value and the next replaces it.
    {"NaNFirst", {kNaN, 3.0, 7.0}, 3, 3.0, 7.0},
    {"NaNOnly", {kNaN}, 1, kNaN, kNaN},
};

class Diagrange : public ::testing::TestWithParam<RangeCase> {};

void expectSame(double got, double want, const char* what, int inc) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " = " << got << ", inc " << inc;
  } else {
    EXPECT_EQ(got, want) << what << ", inc " << inc;
  }
}

// The same elements walked contiguously and with strides 2, 3 and 7 give the
// same results. The gaps hold alternately 0 and 1e300, which would lower vmin
// or raise vmax if read; the buffer ends at the last element walked (at
// vec(1) when len <= 1), so reading past it shows under the sanitizers.
TEST_P(Diagrange, BoundsOverStrides) {
  const RangeCase& c = GetParam();
  for (int inc : {1, 2, 3, 7}) {
    const int n = static_cast<int>(c.vec.size());
    std::vector<double> buf(std::size_t(n - 1) * inc + 1);
    for (std::size_t o = 0; o < buf.size(); ++o) {
      buf[o] = (o / inc) % 2 == 0 ? 0.0 : 1e300;
    }
    for (int t = 0; t < n; ++t) {
      buf[std::size_t(t) * inc] = c.vec[t];
    }
    double vmin = -1.0, vmax = -1.0;
    diagrange(c.len, buf.data(), inc, vmin, vmax);
    expectSame(vmin, c.vmin, "vmin", inc);
    expectSame(vmax, c.vmax, "vmax", inc);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Diagrange, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace corvane
