// The routes that follow the parameters (Engine::routes, set by the R
// package) against the same engine kept dense: with the shared effect off
// (theta_k = 0) the E-step takes B_k's structured form whatever v is, and a
// D_k with an eigenvalue 0 up to rounding keeps a rank-reduced structured
// form; the engine without the switch (corvane_'s routes) takes the dense
// passes there, which each case checks first. With missing cells and every
// theta_k = 0 the engine takes the model with one shared column of zeros;
// the reference there is the observed-cell steps on their dense routes with
// the model as given (v of qc columns). Parameters, log-likelihoods,
// posteriors and labels of several iterations and of the closing phase, on
// complete data and with missing cells, over a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "driver/engine.hpp"
#include "kernels/blas.hpp"
#include "steps/gaps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

struct Case {
  const char* name;
  int n, m, g, qc, cflag;
  bool boundary;  // D_1 = d d^T of rank 1 (qb = 2) at the start
  double rate;    // probability that a cell is missing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int kP = 3, kQb = 2;

struct Data {
  Dense y, x, u, v, w;
  std::vector<int> obs;
};

Data draw(const Case& c) {
  std::mt19937_64 rng(29u);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Data d;
  const int n = c.n, m = c.m;
  d.x = Dense(m, kP);
  for (int j = 1; j <= m; ++j)
    for (int l = 1; l <= kP; ++l)
      d.x(j, l) = l == 1 ? 1.0 : std::cos(0.6 * l * j + 0.2 * l);
  d.u = Dense(m, kQb);
  for (int j = 1; j <= m; ++j) {
    d.u(j, 1) = 1.0;
    d.u(j, 2) = double(j) / m;
  }
  d.v = randmat(m, c.qc, rng, 0.5);
  d.w = Dense(m, 1, 1.0);
  d.y = Dense(n, m);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % c.g;
    const double b1 = 0.7 * z(rng), b2 = 0.4 * z(rng);
    for (int j = 1; j <= m; ++j)
      d.y(i, j) = 2.0 * k * std::sin(0.5 * j + k) + b1 + b2 * d.u(j, 2) +
                  0.5 * z(rng);
  }
  d.obs.assign(std::size_t(n) * m, 1);
  for (int i = 0; i < n; ++i)
    for (int j = kP + kQb; j < m; ++j)
      if (unif(rng) < c.rate) d.obs[i + std::size_t(j) * n] = 0;
  return d;
}

struct Params {
  std::vector<double> pro, beta, sigma, dmat, theta;
  Theta view() {
    return {pro.data(), beta.data(), sigma.data(), dmat.data(), theta.data()};
  }
};

// D = 0.6 s s^T, s = (cos a, sin a), at the first angle a = 0.05 t whose
// smaller eigenvalue LAPACK finds a rounding below 0 (the case that sent a
// component to the dense passes); false when none of t = 1..40 does.
bool boundaryd(double* d) {
  for (int t = 1; t <= 40; ++t) {
    const double a = 0.05 * t, s1 = std::cos(a), s2 = std::sin(a);
    d[0] = 0.6 * s1 * s1;
    d[1] = d[2] = 0.6 * s1 * s2;
    d[3] = 0.6 * s2 * s2;
    double q[4] = {d[0], d[1], d[2], d[3]}, lam[2], work[6];
    int info = 0;
    blas::syevu(2, q, 2, lam, work, 6, info);
    if (info == 0 && lam[0] < 0.0) return true;
  }
  return false;
}

// D_1 from boundaryd when the case asks for it, the other D_k 0.3 I.
Params start(const Case& c) {
  Params p;
  p.pro.assign(c.g, 1.0 / c.g);
  p.beta.assign(std::size_t(kP) * c.g, 0.0);
  for (int k = 1; k <= c.g; ++k)
    for (int l = 1; l <= kP; ++l)
      p.beta[std::size_t(l - 1 + (k - 1) * kP)] = 0.3 * k - 0.2 * l;
  p.sigma.assign(std::size_t(c.g), 0.5);
  p.dmat.assign(std::size_t(kQb) * kQb * c.g, 0.0);
  for (int k = 0; k < c.g; ++k)
    for (int r = 0; r < kQb; ++r) p.dmat[std::size_t(k * kQb * kQb + r * 3)] = 0.3;
  if (c.boundary) {
    EXPECT_TRUE(boundaryd(p.dmat.data()));
  }
  p.theta.assign(c.g, c.cflag != 0 ? 0.2 : 0.0);
  return p;
}

double rel(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0, s = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) {
    if (std::isnan(a[e]) != std::isnan(b[e])) return INFINITY;
    d = std::fmax(d, std::fabs(a[e] - b[e]));
    s = std::fmax(s, std::fabs(b[e]));
  }
  return s > 0.0 ? d / s : d;
}

class Routes : public ::testing::TestWithParam<Case> {};

TEST_P(Routes, IterationsAndClosingAsDense) {
  const Case& c = GetParam();
  const Data d = draw(c);
  const Problem pb{d.y.data(), c.n, c.m, kP, kQb, c.qc, 1, c.g,
                   d.x.data(), d.u.data(), d.v.data(), d.w.data(), 3, c.cflag};
  ASSERT_EQ(checkproblem(pb), 0);
  Engine fit(pb), old(pb), dense(pb);
  fit.routes = true;
  dense.lowrank = false;
  for (Engine* e : {&fit, &old, &dense}) {
    ASSERT_EQ(prepare(*e), 0);
    if (c.rate > 0.0) {
      auto gp = std::make_shared<Gaps>();
      ASSERT_EQ(gapsetup(pb.y, d.obs.data(), pb.n, pb.m, pb.qc, pb.g, *gp), 0);
      if (e == &dense) gp->structured = false;
      e->gaps = gp;
    }
  }
  Params pf = start(c), po = start(c), pd = start(c);
  std::vector<double> tf(std::size_t(c.n) * c.g), to = tf, td = tf;
  const int iters = c.boundary ? 1 : 5;
  constexpr double kRel = 1e-10;
  for (int it = 1; it <= iters; ++it) {
    double llf = 0.0, llo = 0.0, lld = 0.0;
    const bool thetazero = c.cflag == 0 && it > 1;
    ASSERT_EQ(step(fit, pf.view(), llf, tf.data()), 0) << "iteration " << it;
    ASSERT_EQ(step(old, po.view(), llo, to.data()), 0) << "iteration " << it;
    if (c.rate > 0.0) {
      ASSERT_EQ(gapstep(pb, *dense.gaps, pd.pro.data(), pd.beta.data(),
                        pd.sigma.data(), pd.dmat.data(), pd.theta.data(),
                        td.data(), lld),
                0)
          << "iteration " << it;
    } else {
      ASSERT_EQ(step(dense, pd.view(), lld, td.data()), 0) << "iteration " << it;
    }
    if (c.rate == 0.0) {
      // The routes: corvane_'s engine leaves the structured E-step (v too
      // wide for S_k's form) or B_1's form (D_1 at its boundary); with the
      // switch both are kept.
      if (c.cflag == 0 && (thetazero || c.boundary)) {
        EXPECT_EQ(old.wk.sigform, -1);
        EXPECT_EQ(fit.wk.sigform, kLowB);
      }
      if (c.boundary) {
        EXPECT_EQ(old.wk.lb.mode[0], kFormDense);
        EXPECT_NE(fit.wk.lb.mode[0], kFormDense);
      }
    }
    EXPECT_NEAR(llf, lld, kRel * std::fabs(lld)) << "iteration " << it;
    EXPECT_LE(rel(tf, td), kRel) << "iteration " << it;
    EXPECT_LE(rel(pf.pro, pd.pro), kRel) << "iteration " << it;
    EXPECT_LE(rel(pf.beta, pd.beta), kRel) << "iteration " << it;
    EXPECT_LE(rel(pf.sigma, pd.sigma), kRel) << "iteration " << it;
    EXPECT_LE(rel(pf.dmat, pd.dmat), kRel) << "iteration " << it;
    EXPECT_LE(rel(pf.theta, pd.theta), kRel) << "iteration " << it;
  }
  std::vector<int> cf(std::size_t(c.n)), cd = cf;
  ASSERT_EQ(closing(fit, pf.pro.data(), tf.data(), cf.data()), 0);
  if (c.rate > 0.0) {
    ASSERT_EQ(gapclose(pb, *dense.gaps, pd.pro.data(), td.data()), 0);
    EXPECT_LE(rel(fit.gaps->chat, dense.gaps->chat), kRel);
  } else {
    ASSERT_EQ(closing(dense, pd.pro.data(), td.data(), cd.data()), 0);
    EXPECT_EQ(cf, cd);
  }
  EXPECT_LE(rel(tf, td), kRel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(Case{"SharedOffWideV", 90, 12, 3, 5, 0, false, 0.0},
                      Case{"SharedOffWideVBoundaryD", 90, 12, 3, 5, 0, true, 0.0},
                      Case{"SharedOnBoundaryD", 80, 12, 2, 1, 1, true, 0.0},
                      Case{"SharedOffWideVMasked", 90, 12, 3, 5, 0, false, 0.2},
                      Case{"SharedOnBoundaryDMasked", 80, 12, 2, 1, 1, true, 0.2}),
    ByName());

}  // namespace
}  // namespace corvane::test
