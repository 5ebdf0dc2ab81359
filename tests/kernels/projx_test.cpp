#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
using test::kEps;

constexpr double kSentinel = -777.0;

double p2(int e) { return std::ldexp(1.0, e); }

// Matrix rows by cols from its entries listed row by row.
Dense rowwise(int rows, int cols, const std::vector<double>& v) {
  Dense d(rows, cols);
  for (int i = 1; i <= rows; ++i) {
    for (int j = 1; j <= cols; ++j) {
      d(i, j) = v[std::size_t(i - 1) * cols + (j - 1)];
    }
  }
  return d;
}

struct Hand {
  std::string name;
  Dense x, xproj;  // x is m by p, xproj p by m
  double c;        // tolerance c * eps * max|xproj|; 0 where every step is exact
};
void PrintTo(const Hand& c, std::ostream* os) { *os << c.name; }

const Hand kHand[] = {
    // x^T x = (4), inverse (1/4).
    {"ScalarTwo", rowwise(1, 1, {2}), rowwise(1, 1, {0.5}), 0},
    // A column of m ones gives the mean: the row (1/m, ..., 1/m).
    {"OnesColumnFour", rowwise(4, 1, {1, 1, 1, 1}),
     rowwise(1, 4, {0.25, 0.25, 0.25, 0.25}), 0},
    {"OnesColumnThree", rowwise(3, 1, {1, 1, 1}),
     rowwise(1, 3, {1.0 / 3, 1.0 / 3, 1.0 / 3}), 4},
    {"IdentityThree", rowwise(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}),
     rowwise(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), 0},
    // x^T x = 4 I, so xproj = x^T / 4.
    {"OrthogonalColumns", rowwise(4, 2, {1, 1, 1, -1, 1, 1, 1, -1}),
     rowwise(2, 4, {0.25, 0.25, 0.25, 0.25, 0.25, -0.25, 0.25, -0.25}), 0},
    // Intercept and slope at t = 0, 1, 2: x^T x = [[3,3],[3,5]], inverse
    // [[5,-3],[-3,3]] / 6.
    {"StraightLine", rowwise(3, 2, {1, 0, 1, 1, 1, 2}),
     rowwise(2, 3, {5.0 / 6, 1.0 / 3, -1.0 / 6, -0.5, 0.0, 0.5}), 64},
};

class Projx : public ::testing::TestWithParam<Hand> {};

// xproj written in full (no NaN sentinel left) and equal to (x^T x)^-1 x^T.
TEST_P(Projx, HandDesigns) {
  const Hand& c = GetParam();
  const int m = c.x.rows, p = c.x.cols;
  Dense xproj(p, m, std::numeric_limits<double>::quiet_NaN());
  int info = 99;
  projx(c.x.data(), xproj.data(), m, p, info);
  ASSERT_EQ(info, CORVANE_OK);
  const double tol = c.c * kEps * test::maxabs(c.xproj);
  for (int j = 1; j <= m; ++j) {
    for (int i = 1; i <= p; ++i) {
      EXPECT_NEAR(xproj(i, j), c.xproj(i, j), tol) << "(" << i << "," << j << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Projx, ::testing::ValuesIn(kHand),
                         [](const auto& p) { return p.param.name; });

struct Random {
  std::string name;
  int m, p;
  std::uint64_t seed;
};
void PrintTo(const Random& c, std::ostream* os) { *os << c.name; }

const Random kRandom[] = {
    {"TallSixByThree", 6, 3, 41},
    {"SixByOne", 6, 1, 42},
    {"SquareFive", 5, 5, 43},
};

class ProjxRandom : public ::testing::TestWithParam<Random> {};

// Against (x^T x)^-1 x^T formed by long-double products and Gauss-Jordan,
// within c * eps * m * condition(x^T x) * scale.
TEST_P(ProjxRandom, MatchesReference) {
  const Random& c = GetParam();
  std::mt19937_64 rng(c.seed);
  const Dense x = test::randmat(c.m, c.p, rng);
  Dense xproj(c.p, c.m);
  int info = 99;
  projx(x.data(), xproj.data(), c.m, c.p, info);
  ASSERT_EQ(info, CORVANE_OK);

  const Dense xt = test::transpose(x);
  const Dense xtx = test::matmul(xt, x);
  const Dense inv = test::inverse(xtx);
  const Dense ref = test::matmul(inv, xt);
  const double cond = c.p * test::maxabs(xtx) * test::maxabs(inv);
  const double tol = 8.0 * c.m * kEps * cond * test::maxabs(ref);
  EXPECT_LE(test::maxabs(test::add(xproj, ref, -1.0)), tol) << "cond " << cond;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjxRandom, ::testing::ValuesIn(kRandom),
                         [](const auto& p) { return p.param.name; });

struct Fail {
  std::string name;
  Dense x;
  int info;
};
void PrintTo(const Fail& c, std::ostream* os) { *os << c.name; }

// Random m by 3 design, columns independent, with column j set to zero: the
// leading minor of order j of x^T x is exactly zero.
Dense zeroColumn(int j) {
  std::mt19937_64 rng(50 + j);
  Dense x = test::randmat(4, 3, rng);
  for (int i = 1; i <= 4; ++i) {
    x(i, j) = 0.0;
  }
  return x;
}

const Fail kFail[] = {
    {"ZeroFirstColumn", zeroColumn(1), 1},
    {"ZeroSecondColumn", zeroColumn(2), 2},
    {"ZeroThirdColumn", zeroColumn(3), 3},
    // x^T x = diag(2^1000, 2^-24), U = diag(2^500, 2^-12): second branch.
    {"ColumnScalesAboveOne", rowwise(3, 2, {p2(500), 0, 0, p2(-12), 0, 0}), CORVANE_COND_LARGE},
    // x^T x = diag(2^-40, 2^-1074), U = diag(2^-20, 2^-537): first branch.
    {"ColumnScalesBelowOne", rowwise(2, 2, {p2(-20), 0, 0, p2(-537)}), CORVANE_COND_SMALL},
};

class ProjxFail : public ::testing::TestWithParam<Fail> {};

// The status of the inversion of x^T x comes back unchanged and xproj keeps
// every sentinel.
TEST_P(ProjxFail, StatusAndUntouched) {
  const Fail& c = GetParam();
  const int m = c.x.rows, p = c.x.cols;
  Dense xproj(p, m, kSentinel);
  int info = 99;
  projx(c.x.data(), xproj.data(), m, p, info);
  EXPECT_EQ(info, c.info);
  for (double e : xproj.a) {
    EXPECT_EQ(e, kSentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjxFail, ::testing::ValuesIn(kFail),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace corvane
