// The driver's rules seen through corvane_: iteration count and the
// ten-back stopping rule, bic and aic from the parameter count, the
// switches ncov <= 0 and cflag = 0, the start values of D_k and theta_k, the
// sequential blend of the pooled codes, and the tie-break of the labels.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/fitblock.hpp"

namespace corvane::test {
namespace {

// 6 profiles, 4 measurements, x = u = [1 t], v = 1, two error groups, two
// components.
Block rulesblock(int itmax) {
  Block b = make(6, 4, 2, 2, 1, 2, 2);
  b.itmax = itmax;
  return b;
}

double lltol(const Block& b, const Ref& r) { return 64 * kEps * b.n * r.scale; }

// --- itmax <= 10: exactly itmax iterations, whatever the tolerance.

class RulesShortRun : public ::testing::TestWithParam<int> {};

TEST_P(RulesShortRun, RunsItmaxIterations) {
  const int itmax = GetParam();
  Block ref = rulesblock(10);
  ref.tol = 1e300;
  const Out h = run(ref);
  ASSERT_EQ(h.info, CORVANE_OK);
  Block b = rulesblock(itmax);
  b.tol = 1e300;  // would stop at the first test, were one made before 11
  const Out o = run(b);
  ASSERT_EQ(o.info, CORVANE_OK);
  // The history is the first itmax entries of a longer fit's, every one
  // written, and loglik is that of iteration itmax (lk(1) for itmax = 1).
  for (int t = 1; t <= itmax; ++t) {
    EXPECT_TRUE(same(o.lk[t - 1], h.lk[t - 1])) << "lk(" << t << ")";
    EXPECT_NE(o.lk[t - 1], 0.0);
  }
  EXPECT_TRUE(same(o.loglik, o.lk[itmax - 1]));
}

INSTANTIATE_TEST_SUITE_P(Itmax, RulesShortRun, ::testing::Values(1, 2, 7, 10));

// --- The stopping rule looks ten iterations back: after iteration t > 10
// the fit stops when |lk(t) - lk(t-10)| <= |tol lk(t)|; lk is 0 after the
// last iteration run; the sign of tol plays no part.

// T predicted from a history h of the same fit run without stopping.
int predictstop(const std::vector<double>& h, double tol, int itmax) {
  for (int t = 1; t <= itmax; ++t) {
    if (t == itmax || t <= 10) {
      continue;
    }
    if (!(std::fabs(h[t - 1] - h[t - 11]) > std::fabs(tol * h[t - 1]))) {
      return t;
    }
  }
  return itmax;
}

TEST(RulesStopping, ComparesTenBackAndIgnoresTolSign) {
  const int itmax = 40;
  Block hb = rulesblock(itmax);
  hb.tol = 0.0;
  const Out h = run(hb);
  ASSERT_EQ(h.info, CORVANE_OK);
  ASSERT_EQ(predictstop(h.lk, 0.0, itmax), itmax) << "the history must run to itmax";
  // A tolerance between the one-back and the ten-back change at t = 11: a
  // rule comparing lk(11) with lk(10) would stop there, the ten-back rule
  // goes on.
  const double d1 = std::fabs(h.lk[10] - h.lk[9]), d10 = std::fabs(h.lk[10] - h.lk[0]);
  ASSERT_LT(100 * d1, d10);
  const double between = std::sqrt(d1 * d10) / std::fabs(h.lk[10]);
  ASSERT_GT(predictstop(h.lk, between, itmax), 11);

  struct Case {
    double tol;
    int stop;
  };
  const Case cases[] = {{between, predictstop(h.lk, between, itmax)},
                        {1e300, 11},  // the first test is made at iteration 11
                        {NAN, 11},    // a NaN comparison stops
                        {INFINITY, 11},
                        {1e-3 * between, predictstop(h.lk, 1e-3 * between, itmax)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tol = " << c.tol);
    Block b = rulesblock(itmax);
    b.tol = c.tol;
    const Out o = run(b);
    ASSERT_EQ(o.info, CORVANE_OK);
    for (int t = 1; t <= itmax; ++t) {
      if (t <= c.stop) {
        EXPECT_TRUE(same(o.lk[t - 1], h.lk[t - 1])) << "lk(" << t << ")";
      } else {
        EXPECT_TRUE(same(o.lk[t - 1], 0.0)) << "lk(" << t << ") after the stop";
      }
    }
    EXPECT_TRUE(same(o.loglik, h.lk[c.stop - 1]));
    b.tol = -c.tol;
    EXPECT_TRUE(identical(run(b), o)) << "tol and -tol must give the same fit";
  }
}

// --- bic = -2 loglik + d log n, aic = -2 loglik + 2 d, with d counted by
// hand for g = 2, p = 2, qb = 4, qc = 2, ne = 2: g (p + ne + 1) - 1 = 9,
// d_D by structure code, d_c = g qc = 4 for a positive cflag only.

class RulesCriteria : public ::testing::TestWithParam<CountCase> {};

TEST_P(RulesCriteria, FromParameterCount) {
  const auto [nc, cf] = GetParam();
  Block b = make(6, 6, 2, 4, 2, 2, 2);
  b.itmax = 2;
  b.ncov = nc.first;
  b.cflag = cf.first;
  const Out o = run(b);
  ASSERT_EQ(o.info, CORVANE_OK);
  const double d = nc.second + cf.second + 9;
  const double scale = std::fabs(o.loglik) + d * std::log(6.0);
  EXPECT_NEAR(o.bic, -2 * o.loglik + d * std::log(6.0), 8 * kEps * scale);
  EXPECT_NEAR(o.aic, -2 * o.loglik + 2 * d, 8 * kEps * scale);
}

INSTANTIATE_TEST_SUITE_P(Table, RulesCriteria, count_cases(), count_case_name);

// n = 1: log n = 0, so bic = -2 loglik exactly; d = 3 + 1 + 4 for g = 1,
// qb = 2, qc = 1, p = 2, ne = 2, ncov = 3, cflag = 1.
TEST(RulesCriteria, OneProfile) {
  Block b = make(1, 4, 2, 2, 1, 2, 1);
  b.itmax = 3;
  const Out o = run(b);
  ASSERT_EQ(o.info, CORVANE_OK);
  EXPECT_EQ(o.bic, -2 * o.loglik);
  EXPECT_NEAR(o.aic, -2 * o.loglik + 16, 8 * kEps * (std::fabs(o.loglik) + 16));
}

// --- ncov <= 0 drops b and cflag = 0 drops c from the first update on: the
// first iteration sees D_k = 0.2 I and theta_k = 0.2, the second the zeros.

using Switch = std::pair<int, int>;  // ncov, cflag

class RulesSwitchOff : public ::testing::TestWithParam<Switch> {};

TEST_P(RulesSwitchOff, ZeroFromFirstUpdate) {
  const auto [ncov, cflag] = GetParam();
  Block b = rulesblock(1);
  b.ncov = ncov, b.cflag = cflag;
  const Out one = run(b);
  b.itmax = 2;
  const Out two = run(b);
  ASSERT_EQ(one.info, CORVANE_OK);
  ASSERT_EQ(two.info, CORVANE_OK);
  for (const Out* o : {&one, &two}) {
    bool dzero = true, tzero = true;
    for (double e : o->dmat) {
      dzero = dzero && same(e, 0.0);
    }
    for (double e : o->theta) {
      tzero = tzero && same(e, 0.0);
    }
    EXPECT_EQ(dzero, ncov <= 0);
    EXPECT_EQ(tzero, cflag == 0);
  }
  const Ref r1 = refmix(b, startparams(b));
  EXPECT_NEAR(two.lk[0], r1.loglik, lltol(b, r1));
  const Ref r2 = refmix(b, outparams(one));
  EXPECT_NEAR(two.lk[1], r2.loglik, lltol(b, r2));
  // The start values are not the zeros: iteration 1 would differ.
  Params zeroed = startparams(b);
  if (ncov <= 0) {
    zeroed.dmat.assign(zeroed.dmat.size(), 0.0);
  }
  if (cflag == 0) {
    zeroed.theta.assign(zeroed.theta.size(), 0.0);
  }
  EXPECT_GT(std::fabs(refmix(b, zeroed).loglik - r1.loglik), 1000 * lltol(b, r1));
}

INSTANTIATE_TEST_SUITE_P(Table, RulesSwitchOff,
                         ::testing::Values(Switch{0, 1}, Switch{-2, 1}, Switch{3, 0}, Switch{0, 0}),
                         [](const auto& i) {
                           return "Ncov" + std::string(i.param.first < 0 ? "Minus" : "") +
                                  std::to_string(std::abs(i.param.first)) + "Cflag" +
                                  std::to_string(i.param.second);
                         });

// --- dmat and theta are outputs only: NaN or any other incoming contents
// leave every result unchanged, and iteration 1 runs at the single-precision
// 0.2, distinguishable from the double 0.2 in the log-likelihood.
TEST(RulesStartValues, IncomingDmatThetaIgnored) {
  const Block b = rulesblock(3);
  // A successful fit writes every result, so all outputs must agree bit for
  // bit although every one of them started as NaN in one call and 5 in the
  // other.
  Out an = fresh(b, NAN), cn = fresh(b, 5.0);
  call(b, an);
  call(b, cn);
  ASSERT_EQ(an.info, CORVANE_OK);
  EXPECT_TRUE(identical(an, cn));
  const Ref r = refmix(b, startparams(b));
  EXPECT_NEAR(an.lk[0], r.loglik, lltol(b, r));
  Params dbl = startparams(b);
  for (double& e : dbl.dmat) {
    if (e != 0.0) {
      e = 0.2;
    }
  }
  dbl.theta.assign(b.g, 0.2);
  EXPECT_GT(std::fabs(refmix(b, dbl).loglik - r.loglik), 100 * lltol(b, r));
}

// --- Pooled codes 1 and 2: dconstr after each component's division blends
// in component order, P_k = (nk_k F_k + sum_{l != k} nk_l P_{k-1}) / n with
// P_0 = 0.2 I, ending with D_1 = D_2 = P_2 (code 2: diagonal at each step).
// F_k = dsum_k / nk_k is the code-3 estimate of the same first iteration.

class RulesPooledBlend : public ::testing::TestWithParam<int> {};

TEST_P(RulesPooledBlend, SequentialNotWeightedMean) {
  const int ncov = GetParam();
  Block b = rulesblock(1);
  b.ncov = 3;
  const Out f = run(b);
  b.ncov = ncov;
  const Out o = run(b);
  ASSERT_EQ(f.info, CORVANE_OK);
  ASSERT_EQ(o.info, CORVANE_OK);
  ASSERT_TRUE(same(o.pro, f.pro));
  const Dense f1 = slice(f.dmat, 2, 2, 1), f2 = slice(f.dmat, 2, 2, 2);
  const Dense d1 = slice(o.dmat, 2, 2, 1), d2 = slice(o.dmat, 2, 2, 2);
  EXPECT_TRUE(same(d1.a, d2.a)) << "every component holds the pooled matrix";
  const double n = b.n, nk1 = n * f.pro[0], nk2 = n * f.pro[1];
  auto shape = [ncov](Dense d) {
    if (ncov == 2) {
      d(1, 2) = d(2, 1) = 0.0;
    }
    return d;
  };
  Dense p0(2, 2);
  p0(1, 1) = p0(2, 2) = kStart02;
  Dense p1(2, 2), p2(2, 2), mean(2, 2);
  for (std::size_t e = 0; e < 4; ++e) {
    p1.a[e] = (nk1 * f1.a[e] + nk2 * p0.a[e]) / n;
  }
  p1 = shape(p1);
  for (std::size_t e = 0; e < 4; ++e) {
    p2.a[e] = (nk2 * f2.a[e] + nk1 * p1.a[e]) / n;
  }
  p2 = shape(p2);
  for (std::size_t e = 0; e < 4; ++e) {
    mean.a[e] = (nk1 * f1.a[e] + nk2 * f2.a[e]) / n;
  }
  mean = shape(mean);
  const double tol = 32 * kEps * std::fmax(maxabs(f1), std::fmax(maxabs(f2), 1.0));
  double apart = 0.0;
  for (int s = 1; s <= 2; ++s) {
    for (int r = 1; r <= 2; ++r) {
      EXPECT_NEAR(d1(r, s), p2(r, s), tol) << "D(" << r << "," << s << ")";
      apart = std::fmax(apart, std::fabs(p2(r, s) - mean(r, s)));
    }
  }
  if (ncov == 2) {
    EXPECT_TRUE(same(d1(1, 2), 0.0) && same(d1(2, 1), 0.0));
  }
  // P_2 - mean = (nk1 nk2 / n^2) (P_0 - F_1): far from rounding here.
  EXPECT_GT(apart, 1000 * tol);
}

INSTANTIATE_TEST_SUITE_P(Codes, RulesPooledBlend, ::testing::Values(1, 2));

// --- Classification: the first component with the largest posterior.

struct Tie {
  const char* name;
  int g;
  std::vector<double> pro;
  bool vzero;
  int label;
};

void PrintTo(const Tie& t, std::ostream* os) { *os << t.name; }

class RulesTieBreak : public ::testing::TestWithParam<Tie> {};

TEST_P(RulesTieBreak, LowestOfTiedComponents) {
  const Tie& c = GetParam();
  Block b = rulesblock(2);
  b.g = c.g;
  b.pro = c.pro;
  // Every component starts from the same coefficients and variances.
  const std::vector<double> b1(b.beta.begin(), b.beta.begin() + b.p);
  b.beta.clear();
  for (int k = 0; k < b.g; ++k) {
    b.beta.insert(b.beta.end(), b1.begin(), b1.end());
  }
  b.sigma.assign(std::size_t(b.ne) * b.g, 0.4);
  // v = 0 keeps B_k + nk theta v v^T free of nk, so components that differ
  // only in pro keep equal parameters.
  if (c.vzero) {
    b.v.assign(b.v.size(), 0.0);
  }
  const Out o = run(b);
  ASSERT_EQ(o.info, CORVANE_OK);
  for (int i = 1; i <= b.n; ++i) {
    ASSERT_TRUE(same(o.t(i, c.label), o.t(i, b.g))) << "the tie must be exact, profile " << i;
    for (int k = 1; k < c.label; ++k) {
      ASSERT_LT(o.t(i, k), o.t(i, c.label));
    }
    EXPECT_EQ(o.cluster[i - 1], c.label) << "profile " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RulesTieBreak,
    ::testing::Values(Tie{"TwoIdentical", 2, {0.5, 0.5}, false, 1},
                      Tie{"LastTwoIdentical", 3, {0.04, 0.48, 0.48}, true, 2}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace corvane::test
