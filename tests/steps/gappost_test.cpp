// The gap path's posteriors (gappost, a block of rows at a time with the
// exponentials a column at a time) against the rule written row by row:
// log-weights log pro(k) + log f_k, shifted by the row's largest, exp, the
// guard on the row sum, loglik += lmax + log s, tau = exp / s, nk the column
// sums. Rows within one block and across blocks, a component with pro 0, a
// component far below the others (tau exactly 0), and a row with no usable
// density inside a later block (then the rows after it keep their
// log-densities).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane::test {
namespace {

struct PostCase {
  std::string name;
  int n;
  std::vector<double> pro;
  int far;     // 1-based component whose log-density is 800 below, or 0
  int badrow;  // 1-based row with every log-density -inf, or 0
  unsigned seed;
};
void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }

// The rule row by row; returns the row where the guard fires, or 0.
int reference(int n, int g, const std::vector<double>& pro,
              std::vector<double>& t, double& loglik, std::vector<double>& nk) {
  loglik = 0.0;
  nk.assign(std::size_t(g), 0.0);
  for (int i = 0; i < n; ++i) {
    double lmax = -DBL_MAX;
    for (int k = 0; k < g; ++k) {
      double& x = t[std::size_t(i + k * n)];
      if (pro[std::size_t(k)] == 0.0) {
        x = 0.0;
        continue;
      }
      x += std::log(pro[std::size_t(k)]);
      lmax = std::fmax(lmax, x);
    }
    double s = 0.0;
    for (int k = 0; k < g; ++k) {
      if (pro[std::size_t(k)] == 0.0) continue;
      double& x = t[std::size_t(i + k * n)];
      x = x - lmax >= -708.0 ? std::exp(x - lmax) : 0.0;
      s += x;
    }
    if (s < 1.0 && s * DBL_MAX <= 1.0) return i + 1;
    loglik += lmax + std::log(s);
    for (int k = 0; k < g; ++k) {
      t[std::size_t(i + k * n)] /= s;
      nk[std::size_t(k)] += t[std::size_t(i + k * n)];
    }
  }
  return 0;
}

class GapPost : public ::testing::TestWithParam<PostCase> {};

TEST_P(GapPost, MatchesTheRuleRowByRow) {
  const PostCase& c = GetParam();
  const int n = c.n, g = int(c.pro.size());
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 3.0);
  std::vector<double> dens(std::size_t(n) * g);
  for (double& x : dens) x = -20.0 + z(rng);
  if (c.far > 0)
    for (int i = 0; i < n; ++i) dens[std::size_t(i + (c.far - 1) * n)] -= 800.0;
  if (c.badrow > 0)
    for (int k = 0; k < g; ++k)
      dens[std::size_t(c.badrow - 1 + k * n)] = -INFINITY;

  std::vector<double> tref = dens, nkref, tau = dens, nk(std::size_t(g), NAN);
  double llref = 0.0, ll = 0.0;
  const int bad = reference(n, g, c.pro, tref, llref, nkref);
  ASSERT_EQ(bad, c.badrow);
  const bool ok = gappost(n, g, c.pro.data(), tau.data(), ll, nk.data());
  EXPECT_EQ(ok, c.badrow == 0);
  if (!ok) {
    EXPECT_EQ(ll, kLoglikFail);
    // Rows before the bad one are posteriors; rows after it (within its
    // block and beyond) are the log-densities as given.
    for (int k = 0; k < g; ++k) {
      for (int i = 0; i < bad - 1; ++i)
        EXPECT_NEAR(tau[std::size_t(i + k * n)], tref[std::size_t(i + k * n)],
                    1e-14);
      for (int i = bad; i < n; ++i)
        EXPECT_EQ(tau[std::size_t(i + k * n)], dens[std::size_t(i + k * n)]);
    }
    return;
  }
  EXPECT_NEAR(ll, llref, 1e-13 * std::fabs(llref));
  for (int k = 0; k < g; ++k) {
    EXPECT_NEAR(nk[std::size_t(k)], nkref[std::size_t(k)], 1e-13 * n);
    for (int i = 0; i < n; ++i) {
      const double r = tref[std::size_t(i + k * n)];
      EXPECT_NEAR(tau[std::size_t(i + k * n)], r, 1e-14) << i << " " << k;
      if (r == 0.0) {
        EXPECT_EQ(tau[std::size_t(i + k * n)], 0.0);
      }
    }
  }
}

// n = 7 is one block with a tail of lanes; kRowsBlock + 9 crosses a block.
const PostCase kPostCases[] = {
    {"OneBlock", 7, {0.2, 0.5, 0.3}, 0, 0, 1},
    {"AcrossBlocks", kRowsBlock + 9, {0.25, 0.25, 0.5}, 0, 0, 2},
    {"ZeroProportion", 11, {0.4, 0.0, 0.6}, 0, 0, 3},
    {"FarComponentGetsZero", 9, {0.5, 0.5}, 2, 0, 4},
    {"NoDensityInFirstBlock", 7, {0.5, 0.5}, 0, 4, 5},
    {"NoDensityInLaterBlock", kRowsBlock + 9, {0.3, 0.7}, 0, kRowsBlock + 3,
     6},
};

INSTANTIATE_TEST_SUITE_P(Gaps, GapPost, ::testing::ValuesIn(kPostCases),
                         [](const auto& c) { return c.param.name; });

// postblockto (log-weights and exponentials in scratch, tb written once
// final) against postblock in place, the form it replaces in gappost: the
// same bits in every row before the guard's, in that row, in loglik and nk,
// and the rows after it as given. A block inside a larger array (ld > rb),
// so that a row or column out of place shows.
TEST_P(GapPost, BlockWithoutCopyMatchesInPlaceBitForBit) {
  const PostCase& c = GetParam();
  const int rb = std::min(c.n, kRowsBlock), g = int(c.pro.size()), ld = rb + 3;
  const int bad = c.badrow > 0 && c.badrow <= rb ? c.badrow : 0;
  std::mt19937_64 rng(c.seed + 100);
  std::normal_distribution<double> z(0.0, 3.0);
  std::vector<double> dens(std::size_t(ld) * g), lp(std::size_t{0} + g);
  for (double& x : dens) x = -20.0 + z(rng);
  if (c.far > 0)
    for (int i = 0; i < rb; ++i) dens[std::size_t(i + (c.far - 1) * ld)] -= 800.0;
  if (bad > 0)
    for (int k = 0; k < g; ++k) dens[std::size_t(bad - 1 + k * ld)] = -INFINITY;
  for (int k = 0; k < g; ++k) lp[std::size_t(k)] = std::log(c.pro[std::size_t(k)]);

  std::vector<double> tin = dens, tto = dens, nkin(std::size_t(g), 0.5),
                      nkto = nkin, lmax(std::size_t{0} + rb),
                      ex(std::size_t(rb) * g, NAN), sv(std::size_t(rb), NAN);
  double llin = 1.25, llto = 1.25;
  const int irin = postblock(rb, g, tin.data(), ld, c.pro.data(), lp.data(),
                             llin, nkin.data(), lmax.data());
  const int irto = postblockto(rb, g, tto.data(), ld, c.pro.data(), lp.data(),
                               llto, nkto.data(), lmax.data(), ex.data(),
                               sv.data());
  ASSERT_EQ(irin, bad);
  ASSERT_EQ(irto, bad);
  EXPECT_EQ(llto, llin);
  for (int k = 0; k < g; ++k) {
    EXPECT_EQ(nkto[std::size_t(k)], nkin[std::size_t(k)]) << k;
    for (int i = 0; i < ld; ++i) {
      const std::size_t at = std::size_t(i + k * ld);
      const bool after = bad > 0 && i >= bad;  // 0-based rows past the guard's
      const double want = after || i >= rb ? dens[at] : tin[at];
      EXPECT_EQ(tto[at], want) << i << " " << k;
    }
  }
}

}  // namespace
}  // namespace corvane::test
