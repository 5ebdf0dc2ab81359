// The engine with its structured passes against the same engine kept dense
// (whose passes the step tests hold to the per-profile forms): the forms
// each design gets, and every parameter, log-likelihood, posterior and label
// of several iterations and the closing phase, over a table of designs.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "corvane.h"
#include "driver/engine.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

// Each table row becomes a small synthetic data set, and two engines over that one problem fit it
// side by side, one of them with lowrank switched off before prepare. Both take six steps and then
// the closing phase, and results are compared after each call. Each engine updates its own copy of
// the starting parameters, so a difference in one iteration carries into the next. The problem
// holds raw pointers into the drawn data, which must therefore outlive both engines.
struct Case {
  const char* name;
  int n, m, g, p, qb, qc, ne, ncov;
  // 0: v = I; 1: random columns; 2: scaled unit columns (v v^T diagonal)
  int vshape;
  int sigkind, bkind;  // the forms the engine must choose (-1 dense)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Data {
  Dense y, x, u, v, w;
};

// Profiles around g sinusoidal means with random effects on u and noise.
Data draw(const Case& c) {
  // The seed is fixed, so a row draws the same data on every run. The order of draws matters too:
  // a random v consumes numbers before y does.
  std::mt19937_64 rng(17u);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d;
  const int n = c.n, m = c.m;
  d.x = Dense(m, c.p);
  for (int j = 1; j <= m; ++j)
    for (int l = 1; l <= c.p; ++l)
      d.x(j, l) = l == 1 ? 1.0 : std::cos(0.7 * l * j + 0.3 * l);
  d.u = Dense(m, c.qb);
  // The columns of x are reused in turn: p = 2 and qb = 3 give x1, x2, x1. The 0.5 added below to
  // one entry of the last column keeps it from repeating the first.
  for (int l = 1; l <= c.qb; ++l)
    for (int j = 1; j <= m; ++j) d.u(j, l) = d.x(j, 1 + (l - 1) % c.p);
  if (c.qb > 1) d.u(1, c.qb) += 0.5;
  d.v = c.vshape == 0 ? identity(m) : Dense(m, c.qc);
  if (c.vshape == 1) d.v = randmat(m, c.qc, rng, 0.5);
  // Each column has its single nonzero in its own row, so qc = 3 gives v v^T the diagonal 1.21,
  // 1.44, 1.69, 0, ... This needs qc <= m.
  if (c.vshape == 2)
    for (int j = 1; j <= c.qc; ++j) d.v(j, j) = 1.0 + 0.1 * j;
  d.w = Dense(m, c.ne);
  for (int j = 1; j <= m; ++j) d.w(j, 1 + (j - 1) % c.ne) = 1.0;
  d.y = Dense(n, m);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % c.g;
    std::vector<double> b(c.qb);
    for (double& e : b) e = 0.6 * z(rng);
    for (int j = 1; j <= m; ++j) {
      double s = 2.0 * k * std::sin(0.5 * j + k);
      for (int l = 1; l <= c.qb; ++l) s += d.u(j, l) * b[l - 1];
      // j % ne is constant within an error group, so the noise level is too: for ne = 2, 0.7 at
      // odd j and 0.5 at even j.
      d.y(i, j) = s + (0.5 + 0.2 * (j % c.ne)) * z(rng);
    }
  }
  return d;
}

struct Params {
  std::vector<double> pro, beta, sigma, dmat, theta;
  Theta view() {
    return {pro.data(), beta.data(), sigma.data(), dmat.data(), theta.data()};
  }
};

Params start(const Case& c) {
  Params p;
  p.pro.assign(c.g, 1.0 / c.g);
  p.beta.assign(std::size_t(c.p) * c.g, 0.0);
  // The coefficients must differ between components, since all other start values are equal:
  // beta(1) is 0.1 for k = 1 and 0.4 for k = 2.
  for (int k = 1; k <= c.g; ++k)
    for (int l = 1; l <= c.p; ++l)
      p.beta[std::size_t(l - 1 + (k - 1) * c.p)] = 0.3 * k - 0.2 * l;
  p.sigma.assign(std::size_t(c.ne) * c.g, 1.0);
  p.dmat.assign(std::size_t(c.qb) * c.qb * c.g, 0.0);
  for (int k = 0; k < c.g; ++k)
    for (int r = 0; r < c.qb; ++r)
      p.dmat[std::size_t(k * c.qb * c.qb + r * c.qb + r)] = 0.2;
  p.theta.assign(c.g, 0.2);
  return p;
}

// Largest absolute difference over the largest |b|, so entries near zero are judged on the scale
// of the whole vector. A NaN on one side only gives infinity; on both sides fmax skips it. An
// all-zero b, as a dropped D would give, leaves the absolute difference.
double rel(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0, s = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) {
    if (std::isnan(a[e]) != std::isnan(b[e])) return INFINITY;
    d = std::fmax(d, std::fabs(a[e] - b[e]));
    s = std::fmax(s, std::fabs(b[e]));
  }
  return s > 0.0 ? d / s : d;
}

class StructuredEngine : public ::testing::TestWithParam<Case> {};

TEST_P(StructuredEngine, IterationsAndClosingAsDense) {
  const Case& c = GetParam();
  const Data d = draw(c);
  const int qc = c.vshape == 0 ? c.m : c.qc;
  const Problem pb{d.y.data(), c.n, c.m, c.p, c.qb, qc, c.ne, c.g,
                   d.x.data(), d.u.data(), d.v.data(), d.w.data(), c.ncov, 1};
  ASSERT_EQ(checkproblem(pb), 0);
  Engine low(pb), dense(pb);
  dense.lowrank = false;
  ASSERT_EQ(prepare(low), 0);
  ASSERT_EQ(prepare(dense), 0);
  // Without these checks, a fall back to dense would go unnoticed, as the comparisons below would
  // then set dense against dense.
  EXPECT_EQ(low.wk.lsig.kind, c.sigkind);
  EXPECT_EQ(low.wk.lb.kind, c.bkind);
  Params pl = start(c), pd = start(c);
  std::vector<double> tl(std::size_t(c.n) * c.g), td = tl;
  constexpr double kRel = 1e-10;
  for (int it = 1; it <= 6; ++it) {
    double lll = 0.0, lld = 0.0;
    ASSERT_EQ(step(low, pl.view(), lll, tl.data()), 0) << "iteration " << it;
    ASSERT_EQ(step(dense, pd.view(), lld, td.data()), 0) << "iteration " << it;
    EXPECT_NEAR(lll, lld, kRel * std::fabs(lld)) << "iteration " << it;
    EXPECT_LE(rel(tl, td), kRel) << "iteration " << it;
    EXPECT_LE(rel(pl.pro, pd.pro), kRel) << "iteration " << it;
    EXPECT_LE(rel(pl.beta, pd.beta), kRel) << "iteration " << it;
    EXPECT_LE(rel(pl.sigma, pd.sigma), kRel) << "iteration " << it;
    EXPECT_LE(rel(pl.dmat, pd.dmat), kRel) << "iteration " << it;
    EXPECT_LE(rel(pl.theta, pd.theta), kRel) << "iteration " << it;
  }
  std::vector<int> cl(std::size_t(c.n)), cd = cl;
  ASSERT_EQ(closing(low, pl.pro.data(), tl.data(), cl.data()), 0);
  ASSERT_EQ(closing(dense, pd.pro.data(), td.data(), cd.data()), 0);
  EXPECT_LE(rel(tl, td), kRel);
  EXPECT_EQ(cl, cd);
}

// The rows sit on both sides of the choice of form: qb = 3 is low-rank at m = 10 but dense at m =
// 8, where the sigma form is dense too although v = I.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredEngine,
    ::testing::Values(
        Case{"OneComponentVIdentity", 40, 12, 1, 3, 1, 0, 1, 3, 0, kLowVdiag,
             kLowB},
        Case{"ThreeComponentsQb2Groups", 90, 12, 3, 3, 2, 0, 2, 3, 0,
             kLowVdiag, kLowB},
        Case{"Qb3DiagonalD", 60, 10, 2, 2, 3, 0, 1, 4, 0, kLowVdiag, kLowB},
        Case{"NoRandomEffectD", 50, 9, 2, 2, 2, 0, 1, 0, 0, kLowVdiag, kLowB},
        Case{"GeneralVOneColumn", 70, 12, 3, 3, 2, 1, 1, 3, 1, kLowV, kLowB},
        Case{"GeneralVTooWideStaysDense", 45, 9, 2, 2, 2, 2, 1, 3, 1, -1,
             kLowB},
        Case{"UnitVColumns", 55, 12, 2, 3, 2, 3, 3, 1, 2, kLowVdiag,
             kLowB},
        Case{"WideUStaysDense", 40, 8, 2, 2, 3, 0, 1, 3, 0, -1, -1}),
    ByName());

}  // namespace
}  // namespace corvane::test
