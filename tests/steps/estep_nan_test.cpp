// estep with NaN in the log-weights. Every comparison of the routine is an
// IEEE one, false with a NaN on either side, and the direction each is
// written in fixes what a NaN does:
//   - pro(k) == 0 is false for a NaN proportion: it counts as nonzero and
//     its log-weight log(NaN) + log f = NaN takes part;
//   - the running maximum is replaced unless lmax >= lw holds, so a NaN
//     log-weight replaces it, and the next log-weight replaces a NaN maximum;
//   - d >= -708 is false for a NaN difference d = lw - lmax: tau = +0, no exp.
// Fixtures of one measurement with Sigma_k = 1, so that
// log f_k(y_i) = -(y_i - mu_k)^2 / 2 - log(2 pi) / 2 by hand.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include "corvane.h"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fixture {
  std::vector<double> pro, mu, y;  // g proportions, g means, n profiles
  int n() const { return int(y.size()); }
  int g() const { return int(pro.size()); }
  // log f_k(y_i) and the log-weight log pro(k) + log f_k(y_i), long double.
  long double logf(int i, int k) const {
    const long double r = (long double)y[i - 1] - mu[k - 1];
    return -0.5L * r * r - 0.5L * std::log(2.0L * std::acos(-1.0L));
  }
  long double lw(int i, int k) const {
    return std::log((long double)pro[k - 1]) + logf(i, k);
  }
};

// What estep must leave: tau (n by g), loglik, nk, rsum (1 by g). NaN
// entries must come back NaN, zeros as +0 bit for bit.
struct Want {
  std::vector<double> tau;
  double loglik = 0.0;
  std::vector<double> nk, rsum;
};

struct NanCase {
  const char* name;
  Fixture f;
  std::function<Want(const Fixture&)> want;
};

void PrintTo(const NanCase& c, std::ostream* os) { *os << c.name; }

// Tolerance of a nonzero value against its long double reference, relative
// to the value: the log-weights carry rounding of the order of their own
// size (scale), which moves a posterior, and what is formed from it, by as
// much relative to itself. Relative, so that a tiny nonzero posterior must
// not come back as 0.
double tolOf(double want, double scale) {
  return 64.0 * kEps * scale * std::fabs(want);
}

void expectValue(double got, double want, double scale, const char* what, int at) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << "[" << at << "] = " << got << ", want NaN";
  } else if (want == 0.0) {
    EXPECT_TRUE(samebits(got, 0.0)) << what << "[" << at << "] = " << got << ", want +0";
  } else {
    EXPECT_NEAR(got, want, tolOf(want, scale)) << what << "[" << at << "]";
  }
}

class EstepNaN : public ::testing::TestWithParam<NanCase> {};

TEST_P(EstepNaN, FollowsTheComparisonDirections) {
  const Fixture& f = GetParam().f;
  const int n = f.n(), g = f.g();
  const std::vector<double> smat(g, 1.0);
  std::vector<double> tau(std::size_t(n) * g, -5.0), nk(g, -5.0), rsum(g, -5.0);
  double loglik = -5.0;
  int info = -999;
  estep(f.y.data(), f.pro.data(), f.mu.data(), smat.data(), n, 1, g,
        tau.data(), loglik, nk.data(), rsum.data(), info);
  const Want w = GetParam().want(f);
  EXPECT_EQ(info, CORVANE_OK);
  // The largest log-weight in magnitude sets the rounding scale.
  double scale = 1.0;
  for (int i = 1; i <= n; ++i) {
    for (int k = 1; k <= g; ++k) {
      const double l = double(f.logf(i, k));
      if (std::isfinite(l)) {
        scale = std::fmax(scale, std::fabs(l));
      }
    }
  }
  if (w.loglik == kLoglikFail) {
    EXPECT_TRUE(samebits(loglik, kLoglikFail)) << "loglik = " << loglik;
  } else {
    expectValue(loglik, w.loglik, scale, "loglik", 0);
  }
  for (std::size_t e = 0; e < tau.size(); ++e) {
    expectValue(tau[e], w.tau[e], scale, "tau", int(e));
  }
  for (int k = 0; k < g; ++k) {
    expectValue(nk[k], w.nk[k], scale, "nk", k);
    expectValue(rsum[k], w.rsum[k], scale, "rsum", k);
  }
}

// tau(i,k) in a column-major n by g table.
double& at(std::vector<double>& t, int n, int i, int k) {
  return t[(i - 1) + std::size_t(k - 1) * n];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstepNaN,
    ::testing::Values(
        // pro = (NaN, 1/2): lmax = NaN after k = 1, then lw(2) replaces it;
        // d(1) = NaN - lw(2) is NaN, so tau = (+0, 1) and
        // loglik = lw(2) + log 1. Were a NaN maximum kept, no term would
        // survive and the tiny-sum exit would fire.
        NanCase{"NaNProportionFirst",
                {{kNaN, 0.5}, {0.0, 1.0}, {0.5}},
                [](const Fixture& f) {
                  Want w;
                  w.tau = {0.0, 1.0};
                  w.loglik = double(f.lw(1, 2));
                  w.nk = {0.0, 1.0};
                  w.rsum = {0.0, 0.5 - 1.0};
                  return w;
                }},
        // pro = (1/2, NaN): the NaN proportion counts as nonzero, its NaN
        // log-weight replaces lmax = lw(1) and stays the maximum, so both
        // differences are NaN, both terms +0 and s = 0: the tiny-sum exit at
        // profile 1 with info 0 and loglik the largest double. Row 2 keeps
        // its log-densities, nk and rsum are the (empty) sums before row 1.
        // Were the NaN proportion skipped like a zero, row 1 would be (1, 0)
        // with no exit.
        NanCase{"NaNProportionLast",
                {{0.5, kNaN}, {0.0, 1.0}, {0.5, -0.25}},
                [](const Fixture& f) {
                  Want w;
                  w.tau.assign(4, 0.0);
                  at(w.tau, 2, 2, 1) = double(f.logf(2, 1));
                  at(w.tau, 2, 2, 2) = double(f.logf(2, 2));
                  w.loglik = kLoglikFail;
                  w.nk = {0.0, 0.0};
                  w.rsum = {0.0, 0.0};
                  return w;
                }},
        // pro = (1/2, NaN, 1/2), y = 0, mu = (0, 0, 37.65): lmax runs
        // lw(1), NaN, lw(3), ending at lw(3) = lw(1) - 708.76. So
        // d(1) = 708.76 (exp(d) ~ 6e307, still finite), d(2) = NaN gives +0,
        // d(3) = 0, s = exp(708.76) + 1, and tau(3) = 1/s ~ 1.5e-308 is
        // nonzero, where a maximum kept at lw(1) would have cut component 3
        // (708.76 below the top) to exactly 0.
        NanCase{"NaNMaximumReplacedByNext",
                {{0.5, kNaN, 0.5}, {0.0, 0.0, 37.65}, {0.0}},
                [](const Fixture& f) {
                  const long double d1 = f.lw(1, 1) - f.lw(1, 3),
                                    s = std::exp(d1) + 1.0L;
                  Want w;
                  w.tau = {double(std::exp(d1) / s), 0.0, double(1.0L / s)};
                  w.loglik = double(f.lw(1, 3) + std::log(s));
                  w.nk = w.tau;
                  w.rsum = {0.0, 0.0, double(-(long double)f.mu[2] / s)};
                  return w;
                }},
        // mu(1) = NaN: the NaN log-density of component 1 gives way to lw(2)
        // as above, so tau = (+0, 1); rsum(1,1) = +0 (y - NaN) is NaN, as
        // the sum is written.
        NanCase{"NaNLogDensity",
                {{0.5, 0.5}, {kNaN, 1.0}, {0.5}},
                [](const Fixture& f) {
                  Want w;
                  w.tau = {0.0, 1.0};
                  w.loglik = double(f.lw(1, 2));
                  w.nk = {0.0, 1.0};
                  w.rsum = {kNaN, 0.5 - 1.0};
                  return w;
                }},
        // y(2) = NaN: every log-weight of profile 2 is NaN, each replacing
        // the last, every difference NaN: row 2 is (+0, +0) and the tiny-sum
        // exit fires there, with row 1 final and nk, rsum its sums.
        NanCase{"NaNProfile",
                {{0.25, 0.75}, {0.0, 1.0}, {0.5, kNaN}},
                [](const Fixture& f) {
                  const long double l1 = f.lw(1, 1), l2 = f.lw(1, 2);
                  const long double top = std::fmax(l1, l2),
                                    s = std::exp(l1 - top) + std::exp(l2 - top);
                  const double t1 = double(std::exp(l1 - top) / s),
                               t2 = double(std::exp(l2 - top) / s);
                  Want w;
                  w.tau = {t1, 0.0, t2, 0.0};
                  w.loglik = kLoglikFail;
                  w.nk = {t1, t2};
                  w.rsum = {t1 * 0.5, t2 * (0.5 - 1.0)};
                  return w;
                }}),
    corvane::test::ByName());

}  // namespace
}  // namespace corvane::test
