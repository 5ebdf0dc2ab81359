// buildcov (with errdiag and udut): A_k, B_k = u D_k u^T + A_k, B_k^-1,
// C_k = theta_k v v^T and Sigma_k = C_k + B_k, checked against plain long
// double formulas from testutil.hpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "corvane.h"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

// Inputs of one buildcov call; stacks are flat vectors in the routine's
// layout.
struct CovInput {
  int m = 0, g = 0, qb = 0, ne = 0;
  Dense u, w, vvt, sigma;
  std::vector<double> dmat, theta;
};

// Outputs, prefilled so that a routine which skips an entry is seen: amat
// with nonzero garbage (its off-diagonal must become 0), the rest with NaN.
struct CovOutput {
  std::vector<double> bmat, binv, cmat, smat, amat;
  int info = -999;
  explicit CovOutput(const CovInput& in) {
    const std::size_t all = std::size_t(in.m) * in.m * in.g;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bmat.assign(all, nan);
    binv.assign(all, nan);
    cmat.assign(all, nan);
    smat.assign(all, nan);
    amat.assign(all, 7.25);
  }
};

CovOutput run(const CovInput& in) {
  CovOutput out(in);
  buildcov(in.m, in.g, in.qb, in.ne, in.u.data(), in.w.data(), in.vvt.data(),
           in.sigma.data(), in.dmat.data(), in.theta.data(), out.bmat.data(),
           out.binv.data(), out.cmat.data(), out.smat.data(), out.amat.data(),
           out.info);
  return out;
}

Dense absval(const Dense& x) {
  Dense y = x;
  for (double& e : y.a) {
    e = std::fabs(e);
  }
  return y;
}

// amat, bmat, cmat and smat of component k against the formulas:
// A_k(j,j) = sum_l sigma(l,k) w(j,l) with zero off the diagonal (exactly),
// B_k = u D_k u^T + A_k, C_k = theta_k vvt and Sigma_k = C_k + B_k, the last
// two single roundings of the routine's own entries and so exact.
void expectAssembly(const CovInput& in, const CovOutput& out, int k) {
  const int m = in.m;
  const Dense a = slice(out.amat, m, m, k), b = slice(out.bmat, m, m, k);
  const Dense c = slice(out.cmat, m, m, k), s = slice(out.smat, m, m, k);
  const Dense d = slice(in.dmat, in.qb, in.qb, k);
  Dense aref(m, m);
  for (int j = 1; j <= m; ++j) {
    long double t = 0.0L;
    for (int l = 1; l <= in.ne; ++l) {
      t += (long double)in.sigma(l, k) * in.w(j, l);
    }
    aref(j, j) = double(t);
  }
  const Dense bref = add(matmul(matmul(in.u, d), transpose(in.u)), aref);
  const double bscale =
      maxabs(matmul(matmul(absval(in.u), absval(d)), transpose(absval(in.u)))) +
      maxabs(absval(aref));
  const double btol = 8.0 * (in.qb + 1) * kEps * bscale;
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= m; ++j) {
      SCOPED_TRACE("k=" + std::to_string(k) + " (" + std::to_string(i) + "," +
                   std::to_string(j) + ")");
      if (i == j) {
        EXPECT_NEAR(a(i, j), aref(i, j), 4.0 * in.ne * kEps * maxabs(aref));
      } else {
        EXPECT_EQ(a(i, j), 0.0);
      }
      EXPECT_NEAR(b(i, j), bref(i, j), btol);
      EXPECT_EQ(c(i, j), in.theta[k - 1] * in.vvt(i, j));
      EXPECT_EQ(s(i, j), c(i, j) + b(i, j));
    }
  }
}

// binv_k against an independent Gauss-Jordan inverse of the returned B_k,
// within a bound that grows with the condition number; both triangles are
// written and exactly symmetric.
void expectInverse(const CovOutput& out, int m, int k) {
  const Dense b = slice(out.bmat, m, m, k), bi = slice(out.binv, m, m, k);
  const Dense ref = inverse(b);
  const double tol = 64.0 * m * kEps * maxabs(b) * maxabs(ref) * maxabs(ref);
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= m; ++j) {
      SCOPED_TRACE("binv k=" + std::to_string(k) + " (" + std::to_string(i) +
                   "," + std::to_string(j) + ")");
      EXPECT_NEAR(bi(i, j), ref(i, j), tol);
      EXPECT_EQ(bi(i, j), bi(j, i));
    }
  }
}

struct RandomCase {
  const char* name;
  int m, g, qb, ne, qc;
  int zeroRow;    // row of w set to zero (0: none)
  int zeroTheta;  // component with theta = 0 (0: none)
  unsigned seed;
};

// Random designs with fractional w (rows spreading over several groups),
// dimensions that differ from each other so a mixed-up leading dimension or
// transpose shows, and the optional zero row of w and zero theta.
CovInput randomInput(const RandomCase& c) {
  std::mt19937_64 rng(c.seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  CovInput in;
  in.m = c.m;
  in.g = c.g;
  in.qb = c.qb;
  in.ne = c.ne;
  in.u = randmat(c.m, c.qb, rng);
  in.w = Dense(c.m, c.ne);
  for (double& e : in.w.a) {
    e = unif(rng);
  }
  if (c.zeroRow > 0) {
    for (int l = 1; l <= c.ne; ++l) {
      in.w(c.zeroRow, l) = 0.0;
    }
  }
  const Dense v = randmat(c.m, c.qc, rng);
  in.vvt = matmul(v, transpose(v));
  in.sigma = Dense(c.ne, c.g);
  for (double& e : in.sigma.a) {
    e = 0.5 + 1.5 * unif(rng);
  }
  for (int k = 1; k <= c.g; ++k) {
    const Dense d = randspd(c.qb, rng, 0.5);
    in.dmat.insert(in.dmat.end(), d.a.begin(), d.a.end());
    in.theta.push_back(k == c.zeroTheta ? 0.0 : 0.1 + unif(rng));
  }
  return in;
}

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class BuildcovRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(BuildcovRandom, MatchesIndependentFormulas) {
  const RandomCase& c = GetParam();
  const CovInput in = randomInput(c);
  const CovOutput out = run(in);
  EXPECT_EQ(out.info, CORVANE_OK);
  for (int k = 1; k <= c.g; ++k) {
    expectAssembly(in, out, k);
    expectInverse(out, c.m, k);
    // A measurement outside every error group has no error variance.
    if (c.zeroRow > 0) {
      EXPECT_EQ(slice(out.amat, c.m, c.m, k)(c.zeroRow, c.zeroRow), 0.0);
    }
    // theta_k = 0 leaves no shared part: C_k = 0 and Sigma_k = B_k exactly.
    if (k == c.zeroTheta) {
      const Dense cm = slice(out.cmat, c.m, c.m, k);
      const Dense s = slice(out.smat, c.m, c.m, k);
      const Dense b = slice(out.bmat, c.m, c.m, k);
      for (std::size_t e = 0; e < cm.a.size(); ++e) {
        EXPECT_EQ(cm.a[e], 0.0);
        EXPECT_EQ(s.a[e], b.a[e]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildcovRandom,
    ::testing::Values(
        RandomCase{"FractionalWeightsZeroRow", 4, 2, 2, 3, 2, 2, 0, 11u},
        RandomCase{"MoreEffectsThanMeasurements", 3, 3, 4, 1, 1, 0, 0, 12u},
        RandomCase{"ZeroThetaInSecond", 5, 3, 2, 2, 3, 4, 2, 13u}),
    corvane::test::ByName());

// m = qb = ne = g = 1, u = w = vvt = 1, sigma = s = 1, dmat = d = 3,
// theta = t = 8: A = s, B = d + s = 4, C = t, Sigma = t + d + s = 12 and
// B^-1 = 1/4, all exact (the Cholesky factor of 4 is 2).
TEST(Buildcov, OneDimensionalExact) {
  CovInput in;
  in.m = in.g = in.qb = in.ne = 1;
  in.u = Dense(1, 1, 1.0);
  in.w = Dense(1, 1, 1.0);
  in.vvt = Dense(1, 1, 1.0);
  in.sigma = Dense(1, 1, 1.0);
  in.dmat = {3.0};
  in.theta = {8.0};
  const CovOutput out = run(in);
  EXPECT_EQ(out.info, CORVANE_OK);
  EXPECT_EQ(out.amat[0], 1.0);
  EXPECT_EQ(out.bmat[0], 4.0);
  EXPECT_EQ(out.cmat[0], 8.0);
  EXPECT_EQ(out.smat[0], 12.0);
  EXPECT_EQ(out.binv[0], 0.25);
}

// Three components, u = (1,1)^T, w = I, v = (1,1)^T:
//   B_1 = 2 u u^T + diag(2, 0) = [[4,2],[2,2]], inverse [[1/2,-1/2],[-1/2,1]]
//         exactly (U = [[2,1],[0,1]]);
//   B_2 = u u^T + diag(1, -1) = [[2,1],[1,0]], leading minor 2 not PD;
//   B_3 = u u^T + diag(3, 1) = [[4,1],[1,2]], PD, so a routine that went on
//         past the failure would overwrite binv_3.
// The inversion stops at B_2 with its status, binv_2 and binv_3 keep their
// contents, and the other four stacks are complete for every component.
TEST(Buildcov, FailingSecondComponentStopsInversionOnly) {
  CovInput in;
  in.m = 2;
  in.g = 3;
  in.qb = 1;
  in.ne = 2;
  in.u = Dense(2, 1, 1.0);
  in.w = identity(2);
  in.vvt = Dense(2, 2, 1.0);
  in.sigma = Dense(2, 3);
  in.sigma.a = {2.0, 0.0, 1.0, -1.0, 3.0, 1.0};
  in.dmat = {2.0, 1.0, 1.0};
  in.theta = {0.5, 0.25, 2.0};
  CovOutput out(in);
  const double sentinel = -1234.5;
  out.binv.assign(out.binv.size(), sentinel);
  buildcov(in.m, in.g, in.qb, in.ne, in.u.data(), in.w.data(), in.vvt.data(),
           in.sigma.data(), in.dmat.data(), in.theta.data(), out.bmat.data(),
           out.binv.data(), out.cmat.data(), out.smat.data(), out.amat.data(),
           out.info);
  EXPECT_EQ(out.info, 2);
  for (int k = 1; k <= 3; ++k) {
    expectAssembly(in, out, k);
  }
  const Dense b1 = slice(out.binv, 2, 2, 1);
  EXPECT_EQ(b1(1, 1), 0.5);
  EXPECT_EQ(b1(2, 1), -0.5);
  EXPECT_EQ(b1(1, 2), -0.5);
  EXPECT_EQ(b1(2, 2), 1.0);
  for (std::size_t e = 4; e < out.binv.size(); ++e) {
    EXPECT_EQ(out.binv[e], sentinel) << "binv element " << e;
  }
}

}  // namespace
}  // namespace corvane::test
