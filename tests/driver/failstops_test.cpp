// Every stop of corvane_, driven through the public entry with every output
// filled with sentinels: which outputs a stop wrote, and what they hold.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "driver/fitblock.hpp"

namespace corvane::test {
namespace {

using Names = std::set<std::string>;

// 5 profiles, 4 measurements, x = [1 t t^2], u = [1 t], v = 1, two error
// groups (measurements 1-2 and 3-4), two components.
Block failblock() {
  Block b = make(5, 4, 3, 2, 1, 2, 2);
  b.itmax = 6;
  return b;
}

double& wat(Block& b, int j, int l) { return b.w[(j - 1) + std::size_t(l - 1) * b.m]; }
double& sigat(Block& b, int l, int k) { return b.sigma[(l - 1) + std::size_t(k - 1) * b.ne]; }

bool allzero(const std::vector<double>& a) {
  for (double e : a) {
    if (!same(e, 0.0)) {
      return false;
    }
  }
  return true;
}

void expectstart(const Block& b, const Out& o) {
  EXPECT_TRUE(same(o.dmat, startd(b))) << "every D_k must be 0.2f I";
  EXPECT_TRUE(same(o.theta, std::vector<double>(b.g, kStart02)));
}

// tau against an expected table: sentinels, zeros and infinities exactly,
// reference log-densities and posteriors to c eps scale.
void expecttau(const Block& b, const Out& o, const Dense& want, double scale) {
  for (int k = 1; k <= b.g; ++k) {
    for (int i = 1; i <= b.n; ++i) {
      const double wv = want(i, k), got = o.t(i, k);
      if (wv == kSentinel || wv == 0.0 || std::isinf(wv)) {
        EXPECT_TRUE(same(got, wv)) << "tau(" << i << "," << k << ") = " << got << ", want " << wv;
      } else {
        EXPECT_NEAR(got, wv, 64 * kEps * scale) << "tau(" << i << "," << k << ")";
      }
    }
  }
}

// --- Preconditions: -(100+i) for the first invalid argument i, nothing else
// written (not even pro, beta, sigma).

struct BadArgs {
  const char* name;
  std::function<void(Block&)> spoil;
  int code;
};

void PrintTo(const BadArgs& a, std::ostream* os) { *os << a.name; }

class FailPrecondition : public ::testing::TestWithParam<BadArgs> {};

TEST_P(FailPrecondition, WritesOnlyInfo) {
  const Block base = failblock();
  Block b = base;
  GetParam().spoil(b);
  const Out before = fresh(base);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, GetParam().code);
  EXPECT_EQ(changed(before, o), Names{"info"});
}

void zerowcol1(Block& b) {
  for (int j = 1; j <= b.m; ++j) {
    wat(b, j, 1) = 0.0;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailPrecondition,
    ::testing::Values(
        BadArgs{"NZero", [](Block& b) { b.n = 0; }, CORVANE_BAD_N},
        BadArgs{"NNegative", [](Block& b) { b.n = -1; }, CORVANE_BAD_N},
        BadArgs{"MZero", [](Block& b) { b.m = 0; }, CORVANE_BAD_M},
        BadArgs{"PZero", [](Block& b) { b.p = 0; }, CORVANE_BAD_P},
        BadArgs{"QbZero", [](Block& b) { b.qb = 0; }, CORVANE_BAD_QB},
        BadArgs{"QcNegative", [](Block& b) { b.qc = -2; }, CORVANE_BAD_QC},
        BadArgs{"NeZero", [](Block& b) { b.ne = 0; }, CORVANE_BAD_NE},
        BadArgs{"GZero", [](Block& b) { b.g = 0; }, CORVANE_BAD_G},
        BadArgs{"GNegative", [](Block& b) { b.g = INT_MIN; }, CORVANE_BAD_G},
        BadArgs{"WColumnOneZero", zerowcol1, CORVANE_BAD_W},
        // 1 - 1 + 0.5 - 0.5 is exactly 0 in ascending order.
        BadArgs{"WColumnTwoCancels",
                [](Block& b) {
                  wat(b, 1, 2) = 1.0, wat(b, 2, 2) = -1.0, wat(b, 3, 2) = 0.5, wat(b, 4, 2) = -0.5;
                },
                CORVANE_BAD_W},
        BadArgs{"ItmaxZero", [](Block& b) { b.itmax = 0; }, CORVANE_BAD_ITMAX},
        BadArgs{"ItmaxNegative", [](Block& b) { b.itmax = -5; }, CORVANE_BAD_ITMAX},
        // With several violations the first in argument order is reported;
        // an invalid m or ne is reported before w would be read.
        BadArgs{"NBeforeG", [](Block& b) { b.n = 0, b.g = 0; }, CORVANE_BAD_N},
        BadArgs{"MBeforeW", [](Block& b) { b.m = 0, zerowcol1(b); }, CORVANE_BAD_M},
        BadArgs{"PBeforeItmax", [](Block& b) { b.p = 0, b.itmax = 0; }, CORVANE_BAD_P},
        BadArgs{"QcBeforeNe", [](Block& b) { b.qc = 0, b.ne = -1; }, CORVANE_BAD_QC},
        BadArgs{"NeBeforeW", [](Block& b) { b.ne = 0, zerowcol1(b); }, CORVANE_BAD_NE},
        BadArgs{"GBeforeW", [](Block& b) { b.g = 0, zerowcol1(b); }, CORVANE_BAD_G},
        BadArgs{"WBeforeItmax", [](Block& b) { zerowcol1(b), b.itmax = 0; }, CORVANE_BAD_W}),
    [](const auto& i) { return std::string(i.param.name); });

// A starting proportion below zero or NaN is argument 17, checked after
// itmax; zeros of either sign are valid starts. pro travels in the outputs,
// so the spoiled value is set there.
struct BadPro {
  const char* name;
  double value;  // pro(2)
  int itmax;
  int code;      // expected info; 1 stands for "not rejected"
};

void PrintTo(const BadPro& a, std::ostream* os) { *os << a.name; }

class StartPro : public ::testing::TestWithParam<BadPro> {};

TEST_P(StartPro, RejectsNegativeOrNaN) {
  Block b = failblock();
  b.itmax = GetParam().itmax;
  Out before = fresh(b);
  before.pro[1] = GetParam().value;
  Out o = before;
  call(b, o);
  if (GetParam().code == 1) {
    EXPECT_GT(o.info, CORVANE_BAD_ARG) << "a valid pro was rejected";
    return;
  }
  EXPECT_EQ(o.info, GetParam().code);
  EXPECT_EQ(changed(before, o), Names{"info"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartPro,
    ::testing::Values(
        BadPro{"Negative", -0.25, 5, CORVANE_BAD_PRO},
        BadPro{"TinyNegative", -4.9406564584124654e-324, 5, CORVANE_BAD_PRO},
        BadPro{"NaN", std::nan(""), 5, CORVANE_BAD_PRO},
        BadPro{"MinusInfinity", -HUGE_VAL, 5, CORVANE_BAD_PRO},
        BadPro{"ItmaxFirst", -0.25, 0, CORVANE_BAD_ITMAX},
        BadPro{"NegativeZeroValid", -0.0, 5, 1},
        BadPro{"ZeroValid", 0.0, 5, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// --- Stops before any E-step result: the projector (x^T x, start-up) and
// the covariance assembly of iteration 1.

struct EarlyStop {
  const char* name;
  std::function<void(Block&)> spoil;
  int code;
  Names written;
};

void PrintTo(const EarlyStop& a, std::ostream* os) { *os << a.name; }

class FailEarly : public ::testing::TestWithParam<EarlyStop> {};

TEST_P(FailEarly, WritesOnlyStartValues) {
  Block b = failblock();
  GetParam().spoil(b);
  const Out before = fresh(b);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, GetParam().code);
  EXPECT_EQ(changed(before, o), GetParam().written);
  expectstart(b, o);
  if (GetParam().written.count("lk")) {
    EXPECT_TRUE(allzero(o.lk));
  }
}

const Names kProjector{"info", "dmat", "theta"};
const Names kAssembly1{"info", "dmat", "theta", "lk"};

void zeroxcol(Block& b, int j) {
  for (int i = 1; i <= b.m; ++i) {
    b.x[(i - 1) + std::size_t(j - 1) * b.m] = 0.0;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailEarly,
    ::testing::Values(
        // A zero column j of x makes the minor of order j of x^T x zero.
        EarlyStop{"ProjectorColumn1", [](Block& b) { zeroxcol(b, 1); }, 1, kProjector},
        EarlyStop{"ProjectorColumn2", [](Block& b) { zeroxcol(b, 2); }, 2, kProjector},
        EarlyStop{"ProjectorColumn3", [](Block& b) { zeroxcol(b, 3); }, 3, kProjector},
        // B_1 is PD; B_2 = 0.2 u u^T - I has B_2(1,1) = 0.4 - 1 < 0.
        EarlyStop{"AssemblyComponent2Minor1",
                  [](Block& b) { sigat(b, 1, 2) = -1.0, sigat(b, 2, 2) = -1.0; }, 1, kAssembly1},
        // Only the second error group of component 2 is negative: the
        // leading 2 by 2 block of B_2 is PD, B_2(3,3) = 0.2(1 + 1/9) - 5.
        EarlyStop{"AssemblyComponent2Minor3",
                  [](Block& b) { sigat(b, 1, 2) = 1.0, sigat(b, 2, 2) = -5.0; }, 3, kAssembly1}),
    [](const auto& i) { return std::string(i.param.name); });

// --- Stops inside the E-step of iteration 1: loglik = DBL_MAX, lk zeroed,
// tau holding what the E-step had written when it stopped.

struct EstepStop {
  const char* name;
  std::function<Block()> build;
  int code;
  // Expected tau from the reference at the starting values.
  std::function<Dense(const Block&, const Ref&)> want;
};

void PrintTo(const EstepStop& a, std::ostream* os) { *os << a.name; }

class FailEstep : public ::testing::TestWithParam<EstepStop> {};

TEST_P(FailEstep, LeavesPartialTau) {
  const Block b = GetParam().build();
  const Out before = fresh(b);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, GetParam().code);
  EXPECT_EQ(changed(before, o), (Names{"info", "dmat", "theta", "lk", "loglik", "tau"}));
  expectstart(b, o);
  EXPECT_TRUE(allzero(o.lk));
  EXPECT_EQ(o.loglik, DBL_MAX);
  const Ref r = refmix(b, startparams(b));
  expecttau(b, o, GetParam().want(b, r), r.scale);
}

// Three profiles in two measurements, u = 0 (so B_k = A_k = sigma_k I),
// v = (v1, 0), component 1 ordinary (sigma 1): Sigma_1 passes, while
// Sigma_2 = diag(0.2 v1^2 + s2, s2) fails the conditioning test.
Block condblock(double v1, double s2) {
  Block b;
  b.n = 3, b.m = 2, b.p = 1, b.qb = 1, b.qc = 1, b.ne = 1, b.g = 2;
  b.y = {0.3, -0.5, 1.1, -0.2, 0.4, 0.7};
  b.x = {1, 1};
  b.u = {0, 0};
  b.v = {v1, 0};
  b.w = {1, 1};
  b.pro = {0.5, 0.5};
  b.beta = {0.1, -0.2};
  b.sigma = {1.0, s2};
  return b;
}

// Component 1 wrote its log-densities, component 2 stopped before writing.
Dense firstlogf(const Block& b, const Ref& r) {
  Dense d(b.n, b.g, kSentinel);
  for (int i = 1; i <= b.n; ++i) {
    d(i, 1) = r.logf(i, 1);
  }
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailEstep,
    ::testing::Values(
        // B_2 = 1e-310 I passes (equal diagonal); the factor of Sigma_2 has
        // diagonal (0.447, 1e-155): dmax <= 1 and dmax >= dmin 1.34e154.
        EstepStop{"ConditioningBranch1", [] { return condblock(1.0, 1e-310); }, CORVANE_COND_SMALL, firstlogf},
        // The factor of Sigma_2 has diagonal (4.47e149, 1e-5): dmax >= 1 and
        // dmin <= dmax 1.49e-154; that of Sigma_1 has (4.47e149, 1) and passes.
        EstepStop{"ConditioningBranch2", [] { return condblock(1e150, 1e-10); }, CORVANE_COND_LARGE, firstlogf},
        // Every proportion zero: row 1 has no usable component; its entries
        // are set to +0 before the exit, later rows still hold log-densities.
        EstepStop{"AllProportionsZero",
                  [] {
                    Block b = failblock();
                    b.pro = {0.0, 0.0};
                    return b;
                  },
                  CORVANE_NO_DENSITY,
                  [](const Block& b, const Ref& r) {
                    Dense d = r.logf;
                    for (int k = 1; k <= b.g; ++k) {
                      d(1, k) = 0.0;
                    }
                    return d;
                  }},
        // y(3,2) = +Inf: rows 1-2 hold posteriors, row 3 zeros (no finite
        // log-weight), rows 4-5 their log-densities.
        EstepStop{"InfiniteDatum",
                  [] {
                    Block b = failblock();
                    b.yv(3, 2) = INFINITY;
                    return b;
                  },
                  CORVANE_NO_DENSITY,
                  [](const Block& b, const Ref& r) {
                    Dense d = r.logf;
                    for (int k = 1; k <= b.g; ++k) {
                      d(1, k) = r.post(1, k), d(2, k) = r.post(2, k);
                      d(3, k) = 0.0;
                    }
                    return d;
                  }}),
    [](const auto& i) { return std::string(i.param.name); });

// --- The pooled inverse fails after a complete E-step. Sigma_k = B_k +
// theta v v^T always dominates B_k, and B_k + nk theta v v^T dominates B_k
// too, so with PD B_k this stop is reached through the conditioning test:
// B_k = 1e-10 I, v = (1e149, 0). The factor of Sigma_k has diagonal
// (sqrt(0.2) 1e149, 1e-5), within the bound 1.49e-154 by a factor 1.5; that
// of B_k + nk theta v v^T has sqrt(nk 0.2) 1e149 and fails once nk > 2.25,
// as it must for one of two components sharing six profiles.
TEST(FailStops, PooledInverseAfterCompleteEstep) {
  Block b;
  b.n = 6, b.m = 2, b.p = 1, b.qb = 1, b.qc = 1, b.ne = 1, b.g = 2;
  b.y = {1, -2, 3, 0.5, -1, 2, -0.5e-5, 0.3e-5, 0.8e-5, 1.1e-5, 1.9e-5, 2.4e-5};
  b.x = {0, 1};
  b.u = {0, 0};
  b.v = {1e149, 0};
  b.w = {1, 1};
  b.pro = {0.5, 0.5};
  b.beta = {0.0, 2e-5};
  b.sigma = {1e-10, 1e-10};
  const Out before = fresh(b);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, CORVANE_COND_LARGE);
  EXPECT_EQ(changed(before, o), (Names{"info", "dmat", "theta", "lk", "loglik", "tau"}));
  expectstart(b, o);
  EXPECT_TRUE(allzero(o.lk)) << "lk(1) is stored only after the accumulations";
  const Ref r = refmix(b, startparams(b));
  EXPECT_NEAR(o.loglik, r.loglik, 64 * kEps * b.n * r.scale);
  expecttau(b, o, r.post, r.scale);
}

// --- The covariance assembly fails in iteration 2 (secondfail()).
TEST(FailStops, AssemblyInSecondIteration) {
  const Block b = secondfail();
  const Out before = fresh(b);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, 1);
  EXPECT_EQ(changed(before, o), (Names{"info", "pro", "beta", "sigma", "dmat", "theta", "lk",
                                       "loglik", "tau"}));
  EXPECT_EQ(o.sigma[0], 0.0);
  EXPECT_EQ(o.sigma[2], 0.0);
  // loglik and tau are those of the E-step of iteration 1, at the start.
  const Ref r = refmix(b, startparams(b));
  EXPECT_NEAR(o.loglik, r.loglik, 64 * kEps * b.n * r.scale);
  expecttau(b, o, r.post, r.scale);
  EXPECT_TRUE(same(o.lk[0], o.loglik));
  EXPECT_TRUE(allzero(std::vector<double>(o.lk.begin() + 1, o.lk.end())));
  // The parameters are those after exactly one update: a one-iteration fit
  // of the same block ends with the same bits.
  Block b1 = b;
  b1.itmax = 1;
  const Out one = run(b1);
  ASSERT_EQ(one.info, CORVANE_OK);
  EXPECT_TRUE(same(o.pro, one.pro));
  EXPECT_TRUE(same(o.beta, one.beta));
  EXPECT_TRUE(same(o.sigma, one.sigma));
  EXPECT_TRUE(same(o.dmat, one.dmat));
  EXPECT_TRUE(same(o.theta, one.theta));
  EXPECT_TRUE(same(o.lk[0], one.lk[0]));
}

// --- The closing E-step finds no usable density. Two profiles y = +-1.5e154
// in one measurement with v = 1e150 and B = 1: under Sigma = B + 0.2 v^2 =
// 2e299 the quadratic form is 1.1e9, but under B it is 2.25e308, which
// overflows; rsum = 0 gives chat = 0, so the shifted mean does not help.
// Every log-weight of profile 1 is -Inf.
TEST(FailStops, ClosingEstepNoDensity) {
  Block b;
  b.n = 2, b.m = 1, b.p = 1, b.qb = 1, b.qc = 1, b.ne = 1, b.g = 1;
  b.y = {1.5e154, -1.5e154};
  b.x = {1};
  b.u = {0};
  b.v = {1e150};
  b.w = {1};
  b.pro = {1.0};
  b.beta = {0.0};
  b.sigma = {1.0};
  b.itmax = 1;
  const Out before = fresh(b);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, CORVANE_NO_DENSITY);
  // pro = nk/n = 1 and beta = 0 + 0 after the update hold their old bits.
  EXPECT_EQ(changed(before, o), (Names{"info", "sigma", "dmat", "theta", "lk", "loglik", "bic",
                                       "aic", "tau"}));
  EXPECT_EQ(o.pro[0], 1.0);
  EXPECT_EQ(o.beta[0], 0.0);
  const Ref r = refmix(b, startparams(b));
  ASSERT_TRUE(std::isfinite(r.loglik));
  EXPECT_NEAR(o.loglik, r.loglik, 64 * kEps * b.n * r.scale);
  EXPECT_TRUE(same(o.lk[0], o.loglik)) << "loglik keeps lk(T)";
  // d = g qb (qb+1)/2 + g qc + g (p + ne + 1) - 1 = 1 + 1 + 2.
  EXPECT_NEAR(o.bic, -2 * o.loglik + 4 * std::log(2.0), 8 * kEps * std::fabs(o.loglik));
  EXPECT_NEAR(o.aic, -2 * o.loglik + 8, 8 * kEps * std::fabs(o.loglik));
  // Profile 1 stopped the closing E-step after its entry was cleared;
  // profile 2 still holds its log-density under B, -Inf.
  EXPECT_TRUE(same(o.t(1, 1), 0.0));
  EXPECT_TRUE(same(o.t(2, 1), -INFINITY));
}

// --- Work storage that cannot be had. qb = INT_MAX asks for a qb^2 g work
// stack of 9.2e18 doubles, beyond what a vector may hold, so the request is
// refused before any memory is touched (safe under the sanitizers and the
// OOM killer). The argument arrays of the block are never read.
TEST(FailStops, WorkStorageTooLarge) {
  const Block base = failblock();
  Block b = base;
  b.qb = INT_MAX;
  const Out before = fresh(base);
  Out o = before;
  call(b, o);
  EXPECT_EQ(o.info, CORVANE_NO_MEMORY);
  EXPECT_EQ(changed(before, o), Names{"info"});
}

}  // namespace
}  // namespace corvane::test
