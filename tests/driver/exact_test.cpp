// The engine's exact M-steps (Problem::exact = 1) against the plain-loop
// form of one EM step: under the common D code the pooled D is
// sum_k dsum_k / n, with two error groups the errors are predicted as
// A_k B_k^-1 r_i and beta_k is the generalised least squares under the new
// A_k; the structured and dense routes of the error pass agree; and where
// the exact steps have nothing to change (one error group, a code per
// component) they are corvane_'s steps bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "corvane.h"
#include "driver/engine.hpp"
#include "driver/enginec.h"
#include "testutil.hpp"

namespace corvane::test {
namespace {

// A problem of n profiles at m points: x = (1, t), u = (1, t), v = 1, w two
// groups (the first and second half of the points) or one.
struct Fixture {
  int n = 30, m = 8, p = 2, qb = 2, qc = 1, ne = 2, g = 2;
  std::vector<double> y, x, u, v, w;
  std::vector<double> pro, beta, sigma, dmat, theta;
  Fixture(int ne_, std::uint64_t seed) : ne(ne_) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    x.resize(std::size_t(m) * 2);
    w.assign(std::size_t(m) * std::size_t(ne), 0.0);
    for (int j = 0; j < m; ++j) {
      const double t = double(j) / double(m - 1);
      x[std::size_t(j)] = 1.0;
      x[std::size_t(m + j)] = t;
      const int grp = ne == 2 && 2 * j >= m ? 1 : 0;
      w[std::size_t(grp * m + j)] = 1.0;
    }
    u = x;
    v.assign(std::size_t(m), 1.0);
    y.resize(std::size_t(n) * std::size_t(m));
    for (int i = 0; i < n; ++i) {
      const double lev = (i % 2 == 0 ? 2.0 : -1.0) + z(rng),
                   slope = (i % 2 == 0 ? -1.0 : 3.0) + z(rng);
      for (int j = 0; j < m; ++j) {
        const double sd = ne == 2 && 2 * j >= m ? 2.0 : 0.3;
        y[std::size_t(i + j * n)] =
            lev + slope * x[std::size_t(m + j)] + sd * z(rng);
      }
    }
    pro = {0.4, 0.6};
    beta = {1.5, -0.5, -0.5, 2.5};
    sigma.assign(std::size_t(ne) * std::size_t(g), 0.0);
    for (int k = 0; k < g; ++k)
      for (int l = 0; l < ne; ++l)
        sigma[std::size_t(k * ne + l)] = 0.5 + 1.5 * l + 0.25 * k;
    dmat = {0.8, 0.1, 0.1, 0.6, 0.8, 0.1, 0.1, 0.6};
    theta = {0.0, 0.0};
  }
  Problem problem(int ncov, int cflag, int exact) const {
    Problem pb{y.data(), n, m, p, qb, qc, ne, g, x.data(), u.data(),
               v.data(), w.data(), ncov, cflag};
    pb.exact = exact;
    return pb;
  }
};

struct Params {
  std::vector<double> pro, beta, sigma, dmat, theta;
  double ll = 0.0;
};

// steps iterations of the engine from the fixture's start.
Params iterate(const Fixture& f, const Problem& pb, int steps,
               bool lowrank = true) {
  Params q{f.pro, f.beta, f.sigma, f.dmat, f.theta, 0.0};
  Engine e(pb);
  e.lowrank = lowrank;
  EXPECT_EQ(prepare(e), 0);
  std::vector<double> tau(std::size_t(pb.n) * std::size_t(pb.g));
  const Theta par{q.pro.data(), q.beta.data(), q.sigma.data(), q.dmat.data(),
                  q.theta.data()};
  for (int t = 0; t < steps; ++t) EXPECT_EQ(step(e, par, q.ll, tau.data()), 0);
  return q;
}

// One exact EM step of the model without the shared effect, in plain loops.
Params reference(const Fixture& f, int ncov) {
  const int n = f.n, m = f.m, p = f.p, qb = f.qb, ne = f.ne, g = f.g;
  Dense xm(m, p), um(m, qb), wm(m, ne);
  xm.a = f.x;
  um.a = f.u;
  wm.a = f.w;
  std::vector<Dense> bi(static_cast<std::size_t>(g)), am(bi);
  Dense logf(n, g), tau(n, g);
  for (int k = 1; k <= g; ++k) {
    Dense d = slice(f.dmat, qb, qb, k), a(m, m);
    for (int j = 1; j <= m; ++j)
      for (int l = 1; l <= ne; ++l)
        a(j, j) += wm(j, l) * f.sigma[std::size_t((k - 1) * ne + l - 1)];
    const Dense b = add(matmul(matmul(um, d), transpose(um)), a);
    bi[std::size_t(k - 1)] = inverse(b);
    am[std::size_t(k - 1)] = a;
    const double ld = logdet(b);
    for (int i = 1; i <= n; ++i) {
      double q = 0.0;
      for (int j = 1; j <= m; ++j)
        for (int l = 1; l <= m; ++l) {
          double rj = f.y[std::size_t(i - 1 + (j - 1) * n)],
                 rl = f.y[std::size_t(i - 1 + (l - 1) * n)];
          for (int c = 1; c <= p; ++c) {
            rj -= xm(j, c) * f.beta[std::size_t((k - 1) * p + c - 1)];
            rl -= xm(l, c) * f.beta[std::size_t((k - 1) * p + c - 1)];
          }
          q += rj * bi[std::size_t(k - 1)](j, l) * rl;
        }
      logf(i, k) = std::log(f.pro[std::size_t(k - 1)]) - 0.5 * ld - 0.5 * q -
                   0.5 * m * std::log(2.0 * M_PI);
    }
  }
  Params out{f.pro, f.beta, f.sigma, f.dmat, f.theta, 0.0};
  Dense dtot(qb, qb);
  std::vector<double> nk(std::size_t(g), 0.0);
  for (int i = 1; i <= n; ++i) {
    double mx = logf(i, 1);
    for (int k = 2; k <= g; ++k) mx = std::fmax(mx, logf(i, k));
    double s = 0.0;
    for (int k = 1; k <= g; ++k) s += std::exp(logf(i, k) - mx);
    out.ll += mx + std::log(s);
    for (int k = 1; k <= g; ++k) {
      tau(i, k) = std::exp(logf(i, k) - mx) / s;
      nk[std::size_t(k - 1)] += tau(i, k);
    }
  }
  for (int k = 1; k <= g; ++k) {
    const Dense& b = bi[std::size_t(k - 1)];
    const Dense& a = am[std::size_t(k - 1)];
    const Dense d = slice(f.dmat, qb, qb, k);
    const Dense pm = matmul(matmul(d, transpose(um)), b);  // D u' B^-1
    Dense dsum = add(d, matmul(pm, matmul(um, d)), -1.0);
    for (double& e : dsum.a) e *= nk[std::size_t(k - 1)];
    std::vector<double> ev(std::size_t(m), 0.0), eb(std::size_t(m), 0.0);
    for (int j = 1; j <= m; ++j)
      ev[std::size_t(j - 1)] = nk[std::size_t(k - 1)] *
                               (a(j, j) - a(j, j) * a(j, j) * b(j, j));
    for (int i = 1; i <= n; ++i) {
      Dense r(m, 1);
      for (int j = 1; j <= m; ++j) {
        r(j, 1) = f.y[std::size_t(i - 1 + (j - 1) * n)];
        for (int c = 1; c <= p; ++c)
          r(j, 1) -= xm(j, c) * f.beta[std::size_t((k - 1) * p + c - 1)];
      }
      const Dense bh = matmul(pm, r), e = matmul(matmul(a, b), r);
      for (int s1 = 1; s1 <= qb; ++s1)
        for (int s2 = 1; s2 <= qb; ++s2)
          dsum(s1, s2) += tau(i, k) * bh(s1, 1) * bh(s2, 1);
      for (int j = 1; j <= m; ++j) {
        ev[std::size_t(j - 1)] += tau(i, k) * e(j, 1) * e(j, 1);
        eb[std::size_t(j - 1)] += tau(i, k) * e(j, 1);
      }
    }
    dtot = add(dtot, dsum);
    for (int s1 = 1; s1 <= qb; ++s1)
      for (int s2 = 1; s2 <= qb; ++s2)
        out.dmat[std::size_t((k - 1) * qb * qb + (s2 - 1) * qb + s1 - 1)] =
            dsum(s1, s2) / nk[std::size_t(k - 1)];
    Dense anew(m, m);
    for (int l = 1; l <= ne; ++l) {
      double num = 0.0, ws = 0.0;
      for (int j = 1; j <= m; ++j) {
        num += wm(j, l) * ev[std::size_t(j - 1)];
        ws += wm(j, l);
      }
      out.sigma[std::size_t((k - 1) * ne + l - 1)] =
          num / (nk[std::size_t(k - 1)] * ws);
    }
    for (int j = 1; j <= m; ++j)
      for (int l = 1; l <= ne; ++l)
        anew(j, j) += wm(j, l) * out.sigma[std::size_t((k - 1) * ne + l - 1)];
    const Dense ai = inverse(anew), xa = matmul(transpose(xm), ai);
    Dense ebv(m, 1);
    for (int j = 1; j <= m; ++j) ebv(j, 1) = eb[std::size_t(j - 1)];
    const Dense step = matmul(inverse(matmul(xa, xm)), matmul(xa, ebv));
    for (int c = 1; c <= p; ++c)
      out.beta[std::size_t((k - 1) * p + c - 1)] +=
          step(c, 1) / nk[std::size_t(k - 1)];
    out.pro[std::size_t(k - 1)] = nk[std::size_t(k - 1)] / n;
  }
  if (ncov == 1)
    for (int k = 1; k <= g; ++k)
      for (std::size_t e = 0; e < dtot.a.size(); ++e)
        out.dmat[std::size_t(k - 1) * dtot.a.size() + e] = dtot.a[e] / n;
  return out;
}

TEST(ExactSteps, OneStepIsTheEmStepInPlainLoops) {
  const Fixture f(2, 7);
  for (const int ncov : {1, 3}) {
    const Params got = iterate(f, f.problem(ncov, 0, 1), 1),
                 ref = reference(f, ncov);
    EXPECT_NEAR(got.ll, ref.ll, 1e-10 * std::fabs(ref.ll)) << ncov;
    EXPECT_LT(relgap(got.pro, ref.pro), 1e-11) << ncov;
    EXPECT_LT(relgap(got.dmat, ref.dmat), 1e-10) << ncov;
    EXPECT_LT(relgap(got.sigma, ref.sigma), 1e-10) << ncov;
    EXPECT_LT(relgap(got.beta, ref.beta), 1e-10) << ncov;
    // corvane_'s step is not this one: the blend, the projector and the
    // error weight at the summation index each move it.
    const Params old = iterate(f, f.problem(ncov, 0, 0), 1);
    EXPECT_GT(relgap(old.beta, ref.beta), 1e-6) << ncov;
  }
}

// The error pass through the structured form of B_k (swapped factors for
// A_k on the left) and through the dense m by m product, with the shared
// effect on so that h_k enters too.
TEST(ExactSteps, StructuredAndDenseRoutesAgree) {
  const Fixture f(2, 8);
  for (const int ncov : {1, 2, 4}) {
    const Problem pb = f.problem(ncov, 1, 1);
    Fixture g0 = f;
    g0.theta = {0.3, 0.2};
    const Params a = iterate(g0, pb, 4, true), b = iterate(g0, pb, 4, false);
    EXPECT_LT(relgap(a.beta, b.beta), 1e-11) << ncov;
    EXPECT_LT(relgap(a.sigma, b.sigma), 1e-11) << ncov;
    EXPECT_LT(relgap(a.dmat, b.dmat), 1e-11) << ncov;
    EXPECT_LT(relgap(a.theta, b.theta), 1e-11) << ncov;
  }
}

// With one error group and a code per component the exact steps change
// nothing: every bit is corvane_'s.
TEST(ExactSteps, NothingToChangeIsBitForBit) {
  const Fixture f(1, 9);
  for (const int ncov : {0, 3, 4, 5}) {
    for (const int cflag : {0, 1}) {
      const Params a = iterate(f, f.problem(ncov, cflag, 1), 5),
                   b = iterate(f, f.problem(ncov, cflag, 0), 5);
      EXPECT_EQ(a.beta, b.beta) << ncov << cflag;
      EXPECT_EQ(a.sigma, b.sigma) << ncov << cflag;
      EXPECT_EQ(a.dmat, b.dmat) << ncov << cflag;
      EXPECT_EQ(a.theta, b.theta) << ncov << cflag;
      EXPECT_EQ(a.ll, b.ll) << ncov << cflag;
    }
  }
}

// dpool: the common D is sum_k dsum_k / n, its diagonal under code 2, in
// every component; hand-checkable sums.
TEST(ExactSteps, PooledDIsTheSumOverN) {
  const std::vector<double> dsum = {2.0, 1.0, 1.0, 2.0, 4.0, 0.0, 0.0, 2.0};
  std::vector<double> d(8, -1.0);
  dpool(d.data(), dsum.data(), 4, 2, 2, 1);
  EXPECT_EQ(d, (std::vector<double>{1.5, 0.25, 0.25, 1.0, 1.5, 0.25, 0.25, 1.0}));
  dpool(d.data(), dsum.data(), 4, 2, 2, 2);
  EXPECT_EQ(d, (std::vector<double>{1.5, 0.0, 0.0, 1.0, 1.5, 0.0, 0.0, 1.0}));
}

// The switch through the C surface: taken once, before any iteration, flag
// 0 or 1. A run under it keeps its best iteration, whose input parameters
// repeat that iteration's log-likelihood, and a run whose log-likelihood
// fell stops with code 3 at the iteration after the fall.
TEST(ExactSteps, SwitchAndBestPointThroughTheCSurface) {
  Fixture f(1, 10);
  f.theta = {0.2, 0.2};
  // No profile effect and the shared effect on: the cluster-shared update,
  // which lowers this log-likelihood.
  corvane_engine* e = nullptr;
  ASSERT_EQ(corvane_engine_new(f.y.data(), f.n, f.m, f.p, f.qb, f.qc, f.ne,
                               f.g, f.x.data(), f.u.data(), f.v.data(),
                               f.w.data(), 0, 1, &e),
            0);
  EXPECT_EQ(corvane_engine_exact(e, 2), CORVANE_ENGINE_BAD_CALL);
  EXPECT_EQ(corvane_engine_exact(nullptr, 1), CORVANE_ENGINE_BAD_CALL);
  ASSERT_EQ(corvane_engine_exact(e, 1), 0);
  EXPECT_EQ(corvane_engine_exact(e, 0), CORVANE_ENGINE_BAD_CALL);
  Params q{f.pro, f.beta, f.sigma, f.dmat, f.theta, 0.0};
  for (double& d : q.dmat) d = 0.0;
  std::vector<double> bpro(2), bbeta(4), bsig(2), bd(8), bth(2);
  int t = -1;
  EXPECT_EQ(corvane_engine_best(e, bpro.data(), bbeta.data(), bsig.data(),
                                bd.data(), bth.data(), &t),
            CORVANE_ENGINE_BAD_CALL);
  int it = 0, stop = 0;
  ASSERT_EQ(corvane_engine_run(e, 1, 200, 1e-12, 1, 200, q.pro.data(),
                               q.beta.data(), q.sigma.data(), q.dmat.data(),
                               q.theta.data(), &it, &stop),
            0);
  std::vector<double> lk(static_cast<std::size_t>(it));
  ASSERT_EQ(corvane_engine_history(e, lk.data()), 0);
  ASSERT_GE(it, 2);
  EXPECT_EQ(stop, 3);
  EXPECT_LT(lk[std::size_t(it - 1)], lk[std::size_t(it - 2)]);
  for (int s = 1; s + 1 < it; ++s)
    EXPECT_GE(lk[std::size_t(s)], lk[std::size_t(s - 1)]) << "step " << s;
  ASSERT_EQ(corvane_engine_best(e, bpro.data(), bbeta.data(), bsig.data(),
                                bd.data(), bth.data(), &t),
            0);
  std::size_t arg = 0;
  for (std::size_t s = 1; s < lk.size(); ++s)
    if (lk[s] > lk[arg]) arg = s;
  EXPECT_EQ(t, int(arg) + 1);
  std::vector<double> one(1);
  int done = 0;
  ASSERT_EQ(corvane_engine_iterate(e, 1, bpro.data(), bbeta.data(),
                                   bsig.data(), bd.data(), bth.data(),
                                   one.data(), &done),
            0);
  EXPECT_EQ(one[0], lk[arg]);
  EXPECT_EQ(corvane_engine_exact(e, 1), CORVANE_ENGINE_BAD_CALL);
  corvane_engine_free(e);
}

}  // namespace
}  // namespace corvane::test
