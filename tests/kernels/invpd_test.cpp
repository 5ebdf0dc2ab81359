#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
using test::kEps;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double p2(int e) { return std::ldexp(1.0, e); }

// Symmetric matrix of order r from its entries listed row by row.
Dense sym(int r, const std::vector<double>& rows) {
  Dense d(r, r);
  for (int i = 1; i <= r; ++i) {
    for (int j = 1; j <= r; ++j) {
      d(i, j) = rows[std::size_t(i - 1) * r + (j - 1)];
    }
  }
  return d;
}

Dense diag(const std::vector<double>& v) {
  const int r = static_cast<int>(v.size());
  Dense d(r, r);
  for (int i = 1; i <= r; ++i) {
    d(i, i) = v[i - 1];
  }
  return d;
}

// The strict lower triangle overwritten with fill: invpd must not read it.
Dense withLower(Dense a, double fill) {
  for (int j = 1; j <= a.cols; ++j) {
    for (int i = j + 1; i <= a.rows; ++i) {
      a(i, j) = fill;
    }
  }
  return a;
}

// Below the diagonal: 0.0 stands for the symmetric completion itself; then
// NaN and a huge finite value, which would spoil the result if read.
const double kLowerFills[] = {0.0, kNaN, -1e300};
bool isCompletion(double fill) { return fill == 0.0; }

bool sameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

struct Exact {
  std::string name;
  Dense a, inv;
  double det;
};
void PrintTo(const Exact& c, std::ostream* os) { *os << c.name; }

// Fixtures whose factor, inverse and determinant are exact in binary
// arithmetic, so the results must match to the bit.
const Exact kExact[] = {
    // U = (2).
    {"OrderOne", sym(1, {4}), sym(1, {0.25}), 4.0},
    {"IdentityThree", diag({1, 1, 1}), diag({1, 1, 1}), 1.0},
    // U = [[2,1],[0,1]], U^-1 = [[1/2,-1/2],[0,1]].
    {"TwoByTwo", sym(2, {4, 2, 2, 2}), sym(2, {0.5, -0.5, -0.5, 1}), 4.0},
    // U = unit upper triangle of ones, U^-1 = [[1,-1,0],[0,1,-1],[0,0,1]].
    {"UnitUpperThree", sym(3, {1, 1, 1, 1, 2, 2, 1, 2, 3}),
     sym(3, {2, -1, 0, -1, 2, -1, 0, -1, 1}), 1.0},
    // U = diag(2^50, 2^-200): dmax >= 1 but dmin > dmax * 1.49166814624e-154.
    {"WideSpanAboveOneAccepted", diag({p2(100), p2(-400)}),
     diag({p2(-100), p2(400)}), p2(-300)},
    // U = diag(2^-20, 2^-500): dmax < 1 and a span of 2^480, short of
    // 1.34078079299426e154 (just above 2^512); det is subnormal but exact.
    {"WideSpanBelowOneAccepted", diag({p2(-40), p2(-1000)}),
     diag({p2(40), p2(1000)}), p2(-1040)},
    // U = diag(1, 2^-511): dmax exactly 1 and dmin = 2^-511, just above
    // 1.49166814624e-154, so neither branch rejects.
    {"DmaxOneSmallestAccepted", diag({1, p2(-1022)}), diag({1, p2(1022)}),
     p2(-1022)},
};

class Invpd : public ::testing::TestWithParam<Exact> {};

// Inverse in both triangles and determinant exactly, whatever the strict
// lower triangle holds and whatever det and ainv held on entry.
TEST_P(Invpd, ExactInverseAndDet) {
  const Exact& c = GetParam();
  const int r = c.a.rows;
  for (double fill : kLowerFills) {
    const Dense a = isCompletion(fill) ? c.a : withLower(c.a, fill);
    Dense ainv(r, r, kNaN);
    double det = 7.0;
    int info = 99;
    invpd(r, a.data(), ainv.data(), det, info);
    ASSERT_EQ(info, CORVANE_OK) << "lower fill " << fill;
    EXPECT_EQ(det, c.det) << "lower fill " << fill;
    for (int j = 1; j <= r; ++j) {
      for (int i = 1; i <= r; ++i) {
        EXPECT_EQ(ainv(i, j), c.inv(i, j)) << "(" << i << "," << j << "), lower fill " << fill;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Invpd, ::testing::ValuesIn(kExact),
                         [](const auto& p) { return p.param.name; });

struct Reject {
  std::string name;
  Dense a;
  int info;
};
void PrintTo(const Reject& c, std::ostream* os) { *os << c.name; }

// kCondHigh = 1.34078079299426e154 rounds to 2^512 (1 + 2^-52) and kCondLow
// = 1.49166814624e-154 lies just below 2^-511; with U = diag(1, d) the two
// branches split at d = 2^-512 (rejected by the second, since 2^-512 times
// kCondHigh exceeds 1) and d = 2^-513 (first).
const Reject kReject[] = {
    {"FirstDiagZero", sym(2, {0, 1, 1, 1}), 1},
    {"FirstDiagNegative", sym(1, {-1}), 1},
    // 1 - 2^2 < 0 at the second pivot.
    {"MinorTwoNotPd", sym(2, {1, 2, 2, 1}), 2},
    // U = [[2,1,1],[0,1,0],[0,0,0]]: third pivot exactly zero.
    {"MinorThreeSingular", sym(3, {4, 2, 2, 2, 2, 1, 2, 1, 1}), 3},
    // U = diag(1e10, 1e-145): dmax >= 1, dmin <= dmax * 1.49166814624e-154.
    {"HugeSpanAboveOne", diag({1e20, 1e-290}), CORVANE_COND_LARGE},
    // U = diag(1, 1e-155), subnormal minor: 1 >= 1e-155 * 1.34078079299426e154.
    {"SubnormalDmaxOne", diag({1, 1e-310}), CORVANE_COND_SMALL},
    {"DmaxOneFirstBranch", diag({1, p2(-1026)}), CORVANE_COND_SMALL},
    {"DmaxOneSecondBranch", diag({1, p2(-1024)}), CORVANE_COND_LARGE},
    {"SmallPivotFirst", diag({p2(-1024), 1}), CORVANE_COND_LARGE},
    // U = diag(2^-20, 2^-537): dmax < 1 and dmin * kCondHigh ~ 2^-25 <= dmax.
    {"BelowOneFirstBranch", diag({p2(-40), p2(-1074)}), CORVANE_COND_SMALL},
    // U = diag(2^500, 2^-12): 2^-12 <= 2^500 * kCondLow ~ 2^-11.
    {"AboveOneSecondBranch", diag({p2(1000), p2(-24)}), CORVANE_COND_LARGE},
};

class InvpdReject : public ::testing::TestWithParam<Reject> {};

// Each status code, with det reset to 1 whatever it held on entry, and the
// same status whatever the strict lower triangle holds.
TEST_P(InvpdReject, StatusAndDetOne) {
  const Reject& c = GetParam();
  const int r = c.a.rows;
  for (double fill : kLowerFills) {
    const Dense a = isCompletion(fill) ? c.a : withLower(c.a, fill);
    Dense ainv(r, r);
    double det = 7.0;
    int info = 99;
    invpd(r, a.data(), ainv.data(), det, info);
    EXPECT_EQ(info, c.info) << "lower fill " << fill;
    EXPECT_EQ(det, 1.0) << "lower fill " << fill;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvpdReject, ::testing::ValuesIn(kReject),
                         [](const auto& p) { return p.param.name; });

// A NaN dmin or dmax makes every comparison of the test false, so it never
// rejects; the conditioning test is where invpd's -1 and -2 come from.
TEST(InvpdCondtest, NaNNeverRejects) {
  EXPECT_EQ(condtest(kNaN, 1.0), 0);
  EXPECT_EQ(condtest(p2(-600), kNaN), 0);
  EXPECT_EQ(condtest(kNaN, kNaN), 0);
  EXPECT_EQ(condtest(p2(-600), 1.0), CORVANE_COND_SMALL);
  EXPECT_EQ(condtest(p2(-600), 2.0), CORVANE_COND_LARGE);
}

struct Random {
  std::string name;
  int r;
  double shift, scale;  // G G^T + shift I, times scale
  std::uint64_t seed;   // 0: the Hilbert matrix 1/(i+j-1) instead
};
void PrintTo(const Random& c, std::ostream* os) { *os << c.name; }

const Random kRandom[] = {
    {"OrderTwo", 2, 1.0, 1.0, 11},
    {"OrderThree", 3, 1.0, 1.0, 12},
    // Condition about 1.5e7.
    {"HilbertSix", 6, 0.0, 1.0, 0},
    {"OrderSixLargeScale", 6, 0.5, 1e20, 14},
    {"OrderSixSmallScale", 6, 0.5, 1e-20, 15},
};

class InvpdRandom : public ::testing::TestWithParam<Random> {};

// Against the long-double Gauss-Jordan inverse and Cholesky log-determinant,
// within c * eps * r * condition * scale; the lower triangle is the upper one
// mirrored bit for bit; NaN below the diagonal changes no bit of the result.
TEST_P(InvpdRandom, MatchesReferenceSymmetricLowerIgnored) {
  const Random& c = GetParam();
  const int r = c.r;
  std::mt19937_64 rng(c.seed);
  Dense a = test::randspd(r, rng, c.shift);
  if (c.seed == 0) {
    for (int j = 1; j <= r; ++j) {
      for (int i = 1; i <= r; ++i) {
        a(i, j) = 1.0 / (i + j - 1);
      }
    }
  }
  for (double& e : a.a) {
    e *= c.scale;
  }

  Dense ainv(r, r, kNaN);
  double det = 0.0;
  int info = 99;
  invpd(r, a.data(), ainv.data(), det, info);
  ASSERT_EQ(info, CORVANE_OK);

  const Dense ref = test::inverse(a);
  const double scale = test::maxabs(ref);
  const double cond = r * test::maxabs(a) * scale;
  const double tol = 4.0 * r * kEps * cond * scale;
  EXPECT_LE(test::maxabs(test::add(ainv, ref, -1.0)), tol) << "cond " << cond;
  EXPECT_NEAR(std::log(det), test::logdet(a), 4.0 * r * kEps * cond);

  for (int j = 1; j <= r; ++j) {
    for (int i = j + 1; i <= r; ++i) {
      EXPECT_TRUE(sameBits(ainv(i, j), ainv(j, i))) << "(" << i << "," << j << ")";
    }
  }

  Dense ginv(r, r, kNaN);
  double gdet = 0.0;
  int ginfo = 99;
  invpd(r, withLower(a, kNaN).data(), ginv.data(), gdet, ginfo);
  ASSERT_EQ(ginfo, CORVANE_OK);
  EXPECT_TRUE(sameBits(gdet, det));
  for (std::size_t e = 0; e < ainv.a.size(); ++e) {
    EXPECT_TRUE(sameBits(ginv.a[e], ainv.a[e])) << "element " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvpdRandom, ::testing::ValuesIn(kRandom),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace corvane
