// The classes of equal error weight (rowshare) and the class sums of the
// observed points (gaprowsh) against the straightforward forms: classes
// checked point against point, each H_c against the sum over the profile's
// observed points of that class, and sum_c dinv_kc H_c against the Gram
// matrix sum_O dinv_kj e_j e_j^T of every component in use. Profiles in a
// block that starts past the first, filling the vector lanes and leaving a
// tail.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"

namespace corvane::test {
namespace {

constexpr int kM = 8, kQb = 2, kQc = 1, kS = kQb + kQc, kNp = kS * (kS + 1) / 2;

// dinv_kj of one component over the points j = 0 .. kM - 1.
using Weights = std::vector<double>;
Weights flat(double a) { return Weights(kM, a); }
Weights alternate(double a, double b) {
  Weights d(kM);
  for (int j = 0; j < kM; ++j) d[std::size_t(j)] = j % 2 ? b : a;
  return d;
}
Weights halves(double a, double b) {
  Weights d(kM);
  for (int j = 0; j < kM; ++j) d[std::size_t(j)] = j < kM / 2 ? a : b;
  return d;
}
Weights ramp() {
  Weights d(kM);
  for (int j = 0; j < kM; ++j) d[std::size_t(j)] = 1.0 + 0.25 * j;
  return d;
}

struct ShareCase {
  std::string name;
  std::vector<Weights> dinv;  // per component
  std::vector<char> use;
  int nc;                     // classes expected
  int i1, i2;                 // the block, 1-based
  unsigned seed;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class GapShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(GapShare, ClassSumsMatchObservedPoints) {
  const ShareCase& c = GetParam();
  const int n = c.i2 + 1, g = int(c.dinv.size());
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::bernoulli_distribution seen(0.7);
  std::vector<double> u(std::size_t(kM) * kQb), v(std::size_t(kM) * kQc);
  for (double& a : u) a = z(rng);
  for (double& a : v) a = z(rng);
  Gaps gp;
  gp.mask.resize(std::size_t(n) * kM);
  for (double& a : gp.mask) a = seen(rng) ? 1.0 : 0.0;
  const Problem md{nullptr, n, kM, 1, kQb, kQc, 1, g, nullptr, u.data(),
                    v.data(), nullptr, 0, 0};
  std::vector<RowForm> rf(static_cast<std::size_t>(g));
  for (int k = 0; k < g; ++k) rf[std::size_t(k)].dinv = c.dinv[std::size_t(k)].data();

  RowShare sh;
  rowshare(md, g, rf.data(), c.use.data(), sh);
  ASSERT_EQ(sh.nc, c.nc);
  ASSERT_EQ(gapsharesize(sh), c.nc * (kNp + 1));
  // Every point in exactly one class; two points share a class exactly when
  // their weights agree in every component in use.
  std::vector<int> cls(kM, -1);
  for (int q = 0; q < sh.nc; ++q)
    for (int l = sh.start[std::size_t(q)]; l < sh.start[std::size_t(q) + 1]; ++l) {
      const int j = sh.perm[std::size_t(l)];
      ASSERT_EQ(cls[std::size_t(j)], -1);
      cls[std::size_t(j)] = q;
    }
  for (int j = 0; j < kM; ++j)
    for (int jj = 0; jj < kM; ++jj) {
      bool same = true;
      for (int k = 0; k < g; ++k)
        if (c.use[std::size_t(k)] != 0)
          same = same && c.dinv[std::size_t(k)][std::size_t(j)] ==
                             c.dinv[std::size_t(k)][std::size_t(jj)];
      EXPECT_EQ(cls[std::size_t(j)] == cls[std::size_t(jj)], same) << j << " " << jj;
    }

  std::vector<double> hs(std::size_t(n) * gapsharesize(sh), NAN);
  gaprowsh(md, gp, sh, c.i1, c.i2, hs.data());
  const auto e = [&](int j, int a) {
    return a < kQb ? u[std::size_t(j + a * kM)] : v[std::size_t(j + (a - kQb) * kM)];
  };
  const auto hget = [&](int q, int a, int i) {
    return hs[std::size_t((q * (kNp + 1) + a) * n + (i - 1))];
  };
  for (int i = c.i1; i <= c.i2; ++i) {
    const auto obs = [&](int j) {
      return gp.mask[std::size_t(i - 1) + std::size_t(j) * n] == 1.0;
    };
    for (int q = 0; q < sh.nc; ++q) {
      int cnt = 0;
      for (int j = 0; j < kM; ++j) cnt += obs(j) && cls[std::size_t(j)] == q;
      EXPECT_EQ(hget(q, kNp, i), double(cnt));
    }
    for (int b = 0; b < kS; ++b)
      for (int a = 0; a <= b; ++a) {
        const int ab = a + b * (b + 1) / 2;
        for (int q = 0; q < sh.nc; ++q) {
          double ref = 0.0, scale = 0.0;
          for (int j = 0; j < kM; ++j)
            if (obs(j) && cls[std::size_t(j)] == q) {
              ref += e(j, a) * e(j, b);
              scale += std::fabs(e(j, a) * e(j, b));
            }
          EXPECT_NEAR(hget(q, ab, i), ref, 4 * 2.2e-16 * scale);
        }
        for (int k = 0; k < g; ++k) {
          if (c.use[std::size_t(k)] == 0) continue;
          const Weights& d = c.dinv[std::size_t(k)];
          double gram = 0.0, scale = 0.0, viacls = 0.0;
          for (int j = 0; j < kM; ++j)
            if (obs(j)) {
              gram += d[std::size_t(j)] * e(j, a) * e(j, b);
              scale += std::fabs(d[std::size_t(j)] * e(j, a) * e(j, b));
            }
          for (int q = 0; q < sh.nc; ++q)
            viacls += d[std::size_t(sh.perm[std::size_t(sh.start[std::size_t(q)])])] *
                      hget(q, ab, i);
          EXPECT_NEAR(viacls, gram, 8 * 2.2e-16 * scale) << "component " << k;
        }
      }
  }
}

// Blocks of six profiles (a group of four lanes and a tail of two, or three
// groups of two) from i1 = 3, and of one profile alone.
const ShareCase kShareCases[] = {
    {"OneWeight", {flat(2.0)}, {1}, 1, 3, 8, 1},
    {"AlternatingWeights", {alternate(2.0, 0.5)}, {1}, 2, 3, 8, 2},
    {"EveryPointItsOwn", {ramp()}, {1}, kM, 3, 8, 3},
    {"ClassesOfTwoComponentsIntersect",
     {halves(1.0, 3.0), alternate(2.0, 0.5)}, {1, 1}, 4, 3, 8, 4},
    {"ComponentNotInUseIgnored", {alternate(2.0, 0.5), ramp()}, {1, 0}, 2, 3, 8, 5},
    {"OneProfileTail", {halves(1.0, 3.0)}, {1}, 2, 2, 2, 6},
};

INSTANTIATE_TEST_SUITE_P(Gaps, GapShare, ::testing::ValuesIn(kShareCases),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace corvane::test
