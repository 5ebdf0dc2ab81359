#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "testutil.hpp"

namespace corvane {
namespace {

using test::Dense;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInvSentinel = -777.0;
constexpr double kDetSentinel = -555.0;
constexpr int kOrder = 2;

bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Matrix of order 2 from its entries listed row by row.
Dense sym2(double a11, double a12, double a22) {
  Dense d(kOrder, kOrder);
  d(1, 1) = a11;
  d(1, 2) = a12;
  d(2, 1) = a12;
  d(2, 2) = a22;
  return d;
}

// Stack of the given matrices, NaN in every strict lower triangle: invpdall
// reads upper triangles only.
std::vector<double> stackOf(const std::vector<Dense>& mats) {
  std::vector<double> s;
  for (Dense m : mats) {
    m(2, 1) = kNaN;
    s.insert(s.end(), m.a.begin(), m.a.end());
  }
  return s;
}

// invpd alone on one matrix: what invpdall must store for it.
struct Single {
  std::vector<double> inv = std::vector<double>(kOrder * kOrder);
  double det = 0.0;
  int info = 99;
};
Single single(const Dense& m) {
  Single s;
  invpd(kOrder, m.data(), s.inv.data(), s.det, s.info);
  return s;
}

Dense randomSpd(unsigned seed) {
  std::mt19937_64 rng(seed);
  return test::randspd(kOrder, rng);
}

// Every matrix inverted as invpd inverts it alone, bit for bit, with its
// determinant in dets(k); the exact fixture [[4,2],[2,2]] anchors the first.
TEST(InvpdallAll, EachMatrixAsInvpd) {
  const std::vector<Dense> mats = {sym2(4, 2, 2), randomSpd(21), randomSpd(22)};
  const std::vector<double> a = stackOf(mats);
  std::vector<double> ainv(a.size(), kNaN), dets(mats.size(), kNaN);
  int info = 99;
  invpdall(kOrder, int(mats.size()), a.data(), ainv.data(), dets.data(), info);
  ASSERT_EQ(info, CORVANE_OK);
  for (std::size_t k = 0; k < mats.size(); ++k) {
    const Single s = single(mats[k]);
    ASSERT_EQ(s.info, CORVANE_OK);
    EXPECT_TRUE(sameBits(dets[k], s.det)) << "matrix " << k + 1;
    for (int e = 0; e < kOrder * kOrder; ++e) {
      EXPECT_TRUE(sameBits(ainv[k * kOrder * kOrder + e], s.inv[e]))
          << "matrix " << k + 1 << " element " << e;
    }
  }
  EXPECT_EQ(dets[0], 4.0);
  const std::vector<double> inv1 = {0.5, -0.5, -0.5, 1.0};
  for (int e = 0; e < kOrder * kOrder; ++e) {
    EXPECT_EQ(ainv[e], inv1[e]);
  }
}

struct Stop {
  std::string name;
  int fail;   // position of the failing matrix among three
  Dense bad;
  int info;
};
void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }

const Stop kStops[] = {
    {"FirstNotPd", 1, sym2(0, 1, 1), 1},
    // 1 - 2^2 < 0 at the second pivot.
    {"SecondMinorTwo", 2, sym2(1, 2, 1), 2},
    // U = diag(1e10, 1e-145).
    {"SecondConditioning", 2, sym2(1e20, 0, 1e-290), CORVANE_COND_LARGE},
    // U = diag(1, 1e-155).
    {"LastConditioning", 3, sym2(1, 0, 1e-310), CORVANE_COND_SMALL},
};

class InvpdallStop : public ::testing::TestWithParam<Stop> {};

// The status is that of the failing matrix k; matrices before it are stored,
// and matrices k..g of ainv and dets(k..g) keep their sentinels although the
// matrices after k are positive definite.
TEST_P(InvpdallStop, StopsAtFailingMatrix) {
  const Stop& c = GetParam();
  const int g = 3;
  std::vector<Dense> mats;
  for (int k = 1; k <= g; ++k) {
    mats.push_back(k == c.fail ? c.bad : randomSpd(30 + k));
  }
  const std::vector<double> a = stackOf(mats);
  std::vector<double> ainv(a.size(), kInvSentinel), dets(g, kDetSentinel);
  int info = 99;
  invpdall(kOrder, g, a.data(), ainv.data(), dets.data(), info);
  EXPECT_EQ(info, c.info);
  for (int k = 1; k <= g; ++k) {
    const std::size_t off = std::size_t(k - 1) * kOrder * kOrder;
    if (k < c.fail) {
      const Single s = single(mats[k - 1]);
      EXPECT_TRUE(sameBits(dets[k - 1], s.det)) << "matrix " << k;
      for (int e = 0; e < kOrder * kOrder; ++e) {
        EXPECT_TRUE(sameBits(ainv[off + e], s.inv[e])) << "matrix " << k;
      }
    } else {
      EXPECT_EQ(dets[k - 1], kDetSentinel) << "matrix " << k;
      for (int e = 0; e < kOrder * kOrder; ++e) {
        EXPECT_EQ(ainv[off + e], kInvSentinel) << "matrix " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvpdallStop, ::testing::ValuesIn(kStops),
                         [](const auto& p) { return p.param.name; });

// With g = 0 the status is cleared and neither ainv nor dets is written.
TEST(InvpdallEmpty, NothingWritten) {
  const std::vector<double> a(kOrder * kOrder, kNaN);
  std::vector<double> ainv(kOrder * kOrder, kInvSentinel), dets(1, kDetSentinel);
  int info = 99;
  invpdall(kOrder, 0, a.data(), ainv.data(), dets.data(), info);
  EXPECT_EQ(info, CORVANE_OK);
  for (double e : ainv) {
    EXPECT_EQ(e, kInvSentinel);
  }
  EXPECT_EQ(dets[0], kDetSentinel);
}

}  // namespace
}  // namespace corvane
