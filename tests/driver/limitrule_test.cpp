// The limit rule of the plain-EM run against a reference written here from
// its definition, over synthetic log-likelihood histories: the verdict after
// every prefix of the history, the iteration of the first stop (counted by
// hand for each history), and for histories with a known limit how far the
// last log-likelihood is from it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "driver/engine.hpp"
#include "driver/enginec.h"
#include "fitblock.hpp"

namespace corvane::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// gap(t), t >= 3, of the 1-based history lk(1..), from the definition.
double refgap(const std::vector<double>& lk, int t) {
  const double l0 = lk[std::size_t(t) - 3], l1 = lk[std::size_t(t) - 2],
               l2 = lk[std::size_t(t) - 1];
  const double d = l2 - l1, dprev = l1 - l0;
  if (!std::isfinite(d)) return kInf;
  if (std::fabs(d) <= 1000.0 * DBL_EPSILON * std::fabs(l2)) return 0.0;
  if (dprev == 0.0) return kInf;
  const double a = d / dprev;
  if (a < 0.0) return std::fabs(d);
  if (a < 1.0) return std::fabs(d) / (1.0 - a);
  return kInf;
}

// The first stop of a run over the whole history: (iteration, code).
struct Stop {
  int t, code;
};
Stop refstop(const std::vector<double>& lk, double tol) {
  const int itmax = int(lk.size());
  std::vector<double> gap(lk.size() + 1, kInf);
  for (int t = 3; t <= itmax; ++t) gap[std::size_t(t)] = refgap(lk, t);
  for (int t = 4; t <= itmax; ++t)
    if (gap[std::size_t(t)] <= tol && gap[std::size_t(t) - 1] <= tol) return {t, 1};
  return {itmax, 2};
}

// History lk(1..n) from lk(1) and the increments d(2..n).
std::vector<double> cumulate(double first, int n, double (*d)(int)) {
  std::vector<double> lk{first};
  for (int t = 2; t <= n; ++t) lk.push_back(lk.back() + d(t));
  return lk;
}

struct History {
  std::string name;
  std::vector<double> lk;  // lk(1..itmax)
  double tol;
  Stop expected;       // counted by hand from the definition
  double limit;        // the history's limit, NaN when it has none
  double within;       // limit - lk(stop) <= within tol
};
void PrintTo(const History& h, std::ostream* os) { *os << h.name; }

// lk(t) = -100 - 64 2^-t, exact in double: d(t) = 2^(6-t), a = 1/2 and
// gap(t) = 2^(7-t) = limit - lk(t-1), first <= 1e-3 at t = 17.
std::vector<double> halving(int n) {
  std::vector<double> lk;
  for (int t = 1; t <= n; ++t) lk.push_back(-100.0 - std::ldexp(64.0, -t));
  return lk;
}

// lk(t) = -100 - 0.75^t: gap(t) = 0.75^(t-1), first <= 1e-3 at t = 26
// (0.75^24 = 1.0034e-3, 0.75^25 = 7.5e-4).
std::vector<double> threequarters(int n) {
  std::vector<double> lk;
  for (int t = 1; t <= n; ++t) lk.push_back(-100.0 - std::pow(0.75, t));
  return lk;
}

// d(t) = 1 / t^2: a = ((t-1)/t)^2 -> 1 and gap(t) = 1 / (2t - 1), about half
// the remaining gain sum_{s > t} 1/s^2 ~ 1/t. gap <= 1e-3 first at t = 501.
std::vector<double> sublinear(int n) {
  return cumulate(-10.0, n, [](int t) { return 1.0 / (double(t) * t); });
}
constexpr double kSublinearLimit = -10.0 + 0.64493406684822643647;  // pi^2/6 - 1

// d(t) = 0.01 t: a > 1, the increments grow.
std::vector<double> growing(int n) {
  return cumulate(-10.0, n, [](int t) { return 0.01 * t; });
}

// d(t) = 8 (-1/2)^t: a = -1/2, gap(t) = |d(t)| = 2^(3-t), first <= 1/64
// at t = 9.
std::vector<double> alternating(int n) {
  return cumulate(-5.0, n, [](int t) { return std::ldexp(t % 2 ? -8.0 : 8.0, -t); });
}

// Increments 10, 5, 2.5, a dip of -0.1, then 0.05: gap(4) = 2.5 / (1 - 1/2)
// = 5, gap(5) = 0.1 and gap(6) = 0.05 are oscillations.
const std::vector<double> kDip = {0.0, 10.0, 15.0, 17.5, 17.4, 17.45, 17.5, 20.0};

const History kHistories[] = {
    {"HalvingStopsAt18", halving(40), 1e-3, {18, 1}, -100.0, 1.0},
    {"MetAtItmaxIsMet", halving(18), 1e-3, {18, 1}, -100.0, 1.0},
    {"ThreeQuartersStopsAt27", threequarters(60), 1e-3, {27, 1}, -100.0, 1.0},
    {"SublinearNotBefore502", sublinear(800), 1e-3, {502, 1}, kSublinearLimit, 2.0},
    {"SublinearToItmax", sublinear(400), 1e-3, {400, 2}, kSublinearLimit, kNaN},
    {"GrowingIncrementsNeverStop", growing(30), 1e9, {30, 2}, kNaN, kNaN},
    {"AlternatingStopsAt10", alternating(30), 1.0 / 64, {10, 1}, kNaN, kNaN},
    {"DipEndsOnOscillation", kDip, 0.2, {6, 1}, kNaN, kNaN},
    {"RepeatsStopAtFirstAllowed", std::vector<double>(10, -50.0), 0.0, {4, 1}, -50.0, 0.0},
    // The rounding floor at -50 is 1000 eps 50 = 1.11e-11.
    {"RoundingJitterIsRepeat",
     {-50.0, -50.0 + 5e-12, -50.0, -50.0 + 5e-12, -50.0, -50.0 + 5e-12}, 0.0, {4, 1}, kNaN, kNaN},
    {"JitterAboveRoundingGoesOn",
     {-50.0, -50.0 + 2e-11, -50.0, -50.0 + 2e-11, -50.0, -50.0 + 2e-11}, 0.0, {6, 2}, kNaN, kNaN},
    // d(3) = 0 then d(4) = -1/4: no shrinking increments, gap(4) infinite.
    {"DropAfterFlatStep", {-5.0, -5.0, -5.0, -5.25, -5.25, -5.25}, 1e9, {6, 1}, kNaN, kNaN},
    {"ThreeIterationsNeverStop", std::vector<double>(3, -50.0), 1.0, {3, 2}, kNaN, kNaN},
    {"NegativeTolNeverMet", std::vector<double>(8, -50.0), -1.0, {8, 2}, kNaN, kNaN},
    {"NaNGoesOn", {-9.0, -8.0, -7.5, kNaN, -7.2, -7.1}, 1e9, {6, 2}, kNaN, kNaN},
    {"InfiniteGoesOn", {-9.0, -8.0, -7.5, -kInf, -kInf, -kInf}, 1e9, {6, 2}, kNaN, kNaN},
};

class LimitRule : public ::testing::TestWithParam<History> {};

// The verdict after each prefix: go on before the first stop, its code
// there; the reference's first stop is the one counted by hand.
TEST_P(LimitRule, MatchesReference) {
  const History& h = GetParam();
  const int itmax = int(h.lk.size());
  const Stop ref = refstop(h.lk, h.tol);
  ASSERT_EQ(ref.t, h.expected.t);
  ASSERT_EQ(ref.code, h.expected.code);
  EXPECT_EQ(limitrule(h.lk.data(), 0, itmax, h.tol), 0) << "before the first iteration";
  for (int t = 1; t <= ref.t; ++t)
    ASSERT_EQ(limitrule(h.lk.data(), t, itmax, h.tol), t < ref.t ? 0 : ref.code) << "t = " << t;
  for (int t = 3; t <= itmax; ++t) {
    const double want = refgap(h.lk, t), got = limitgap(h.lk.data(), t);
    EXPECT_TRUE(same(got, want) || (std::isnan(got) && std::isnan(want))) << "gap(" << t << ")";
    // The C surface, given the last three values as hosts pass them.
    const double host = corvane_engine_limitgap(h.lk.data() + t - 3, 3);
    EXPECT_TRUE(same(host, want) || (std::isnan(host) && std::isnan(want))) << "host gap(" << t << ")";
  }
  EXPECT_EQ(corvane_engine_limitgap(h.lk.data(), 2), HUGE_VAL);
  EXPECT_EQ(corvane_engine_limitgap(nullptr, 3), HUGE_VAL);
  if (!std::isnan(h.within)) {
    const double left = h.limit - h.lk[std::size_t(ref.t) - 1];
    EXPECT_GE(left, -1000.0 * kEps * std::fabs(h.limit));
    EXPECT_LE(left, h.within * h.tol + 1000.0 * kEps * std::fabs(h.limit));
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, LimitRule, ::testing::ValuesIn(kHistories), ByName());

}  // namespace
}  // namespace corvane::test
