// poolinv: ginv_k = (B_k + nk_k C_k)^-1 for every component, with the status
// of the first failing inversion.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

struct ScalarCase {
  const char* name;
  double bmat, cmat, nk, ginv;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class PoolinvScalar : public ::testing::TestWithParam<ScalarCase> {};

// One dimension, B = d + s = 4 and C = t: ginv = 1/(d + s + N t), chosen so
// that the factor (4 or 2) and the inverse are exact.
TEST_P(PoolinvScalar, OneDimensionalExact) {
  const ScalarCase& c = GetParam();
  double ginv = std::numeric_limits<double>::quiet_NaN();
  int info = -999;
  poolinv(1, 1, &c.bmat, &c.cmat, &c.nk, &ginv, info);
  EXPECT_EQ(info, CORVANE_OK);
  EXPECT_EQ(ginv, c.ginv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolinvScalar,
    ::testing::Values(
        // 4 + 1.5 * 8 = 16: the count multiplies C, not B.
        ScalarCase{"PooledCount", 4.0, 8.0, 1.5, 1.0 / 16.0},
        // nk = 0 and theta = 0 both leave B alone: ginv = binv = 1/4.
        ScalarCase{"ZeroCount", 4.0, 8.0, 0.0, 0.25},
        ScalarCase{"ZeroTheta", 4.0, 0.0, 3.0, 0.25}),
    corvane::test::ByName());

struct RandomCase {
  const char* name;
  int m;
  std::vector<double> nk, theta;
  unsigned seed;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class PoolinvRandom : public ::testing::TestWithParam<RandomCase> {};

// Random SPD B_k and C_k = theta_k v v^T. ginv_k is compared with a
// Gauss-Jordan inverse of B_k + nk_k C_k; where nk_k or theta_k is 0 the
// pooled matrix is B_k itself, so ginv_k must equal, bit for bit, the inverse
// of B_k that invpdall gives (binv_k in the driver).
TEST_P(PoolinvRandom, MatchesInverseOfPooledMatrix) {
  const RandomCase& c = GetParam();
  const int m = c.m, g = int(c.nk.size());
  std::mt19937_64 rng(c.seed);
  const Dense v = randmat(m, 2, rng);
  const Dense vvt = matmul(v, transpose(v));
  std::vector<double> bmat, cmat;
  for (int k = 1; k <= g; ++k) {
    const Dense b = randspd(m, rng, 1.0);
    bmat.insert(bmat.end(), b.a.begin(), b.a.end());
    for (double e : vvt.a) {
      cmat.push_back(c.theta[k - 1] * e);
    }
  }
  std::vector<double> binv(bmat.size()), dets(g);
  int info = -999;
  invpdall(m, g, bmat.data(), binv.data(), dets.data(), info);
  ASSERT_EQ(info, CORVANE_OK);

  std::vector<double> ginv(bmat.size(),
                           std::numeric_limits<double>::quiet_NaN());
  info = -999;
  poolinv(m, g, bmat.data(), cmat.data(), c.nk.data(), ginv.data(), info);
  EXPECT_EQ(info, CORVANE_OK);
  for (int k = 1; k <= g; ++k) {
    const Dense gk = add(slice(bmat, m, m, k), slice(cmat, m, m, k),
                         c.nk[k - 1]);
    const Dense ref = inverse(gk);
    const Dense got = slice(ginv, m, m, k), bi = slice(binv, m, m, k);
    const double tol = 64.0 * m * kEps * maxabs(gk) * maxabs(ref) * maxabs(ref);
    const bool plain = c.nk[k - 1] == 0.0 || c.theta[k - 1] == 0.0;
    for (int i = 1; i <= m; ++i) {
      for (int j = 1; j <= m; ++j) {
        SCOPED_TRACE("k=" + std::to_string(k) + " (" + std::to_string(i) +
                     "," + std::to_string(j) + ")");
        EXPECT_NEAR(got(i, j), ref(i, j), tol);
        EXPECT_EQ(got(i, j), got(j, i));
        if (plain) {
          EXPECT_EQ(got(i, j), bi(i, j));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolinvRandom,
    ::testing::Values(
        RandomCase{"FractionalCounts", 4, {2.5, 0.75, 3.125}, {0.5, 1.25, 0.3},
                   21u},
        RandomCase{"ZeroCountGivesBinv", 3, {0.0, 4.5}, {0.7, 0.2}, 22u},
        RandomCase{"ZeroThetaGivesBinv", 3, {3.0, 1.5}, {0.4, 0.0}, 23u}),
    corvane::test::ByName());

// Three components, B_k + nk_k C_k:
//   k = 1: [[4,2],[2,1]] + 0.5 [[0,0],[0,2]] = [[4,2],[2,2]], inverse
//          [[1/2,-1/2],[-1/2,1]] exactly; B_1 alone is singular, so a routine
//          that forgot the pooled term would already fail here;
//   k = 2: nk = 0 leaves the singular [[4,2],[2,1]]: minor 2 has pivot
//          1 - 1 = 0 exactly, info = 2;
//   k = 3: [[4,2],[2,2]], PD, so going on past k = 2 would overwrite ginv_3.
TEST(Poolinv, StopsAtFailingComponent) {
  const std::vector<double> bmat = {4, 2, 2, 1, 4, 2, 2, 1, 4, 2, 2, 2};
  const std::vector<double> cmat = {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 7};
  const std::vector<double> nk = {0.5, 0.0, 0.0};
  const double sentinel = -1234.5;
  std::vector<double> ginv(12, sentinel);
  int info = -999;
  poolinv(2, 3, bmat.data(), cmat.data(), nk.data(), ginv.data(), info);
  EXPECT_EQ(info, 2);
  EXPECT_EQ(ginv[0], 0.5);
  EXPECT_EQ(ginv[1], -0.5);
  EXPECT_EQ(ginv[2], -0.5);
  EXPECT_EQ(ginv[3], 1.0);
  for (std::size_t e = 4; e < ginv.size(); ++e) {
    EXPECT_EQ(ginv[e], sentinel) << "ginv element " << e;
  }
}

}  // namespace
}  // namespace corvane::test
