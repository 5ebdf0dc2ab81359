// gapstep on complete profiles against the engine's complete-data
// iteration. With one error group the two are the same EM (the shared
// effect's posterior, the moments of b and e and the update), computed in
// other orders, so they agree to rounding over several iterations, the
// closing phase included. With several groups corvane_'s steps differ in
// the errors' predictions and beta's step (docs/missing.md), and the exact
// steps make them the same iteration again, pooled error variances
// included. And with cells missing, the two ways of taking a pattern give
// the same iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "driver/engineblock.hpp"
#include "steps/gaps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

struct StepCase {
  std::string name;
  int n, m, p, qb, qc, ne, g, ncov, cflag;
  bool vid;  // v = I_m (qc = m)
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

Block stepblock(const StepCase& c) {
  Block b = make(c.n, c.m, c.p, c.qb, c.vid ? c.m : c.qc, c.ne, c.g);
  b.ncov = c.ncov;
  b.cflag = c.cflag;
  if (c.vid) b.v = identity(c.m).a;
  return b;
}

Problem modelof(const Block& b, int exact = 0, int equal = 0) {
  Problem md{b.y.data(), b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g, b.x.data(), b.u.data(),
             b.v.data(), b.w.data(), b.ncov, b.cflag};
  md.exact = exact;
  md.equal = equal;
  return md;
}

// Six iterations and the closing phase of the engine on complete data and of
// gapstep on the one pattern "all observed", under the given steps, agree
// to rounding.
void completeagrees(const Block& b, int exact, int equal) {
  const std::vector<int> ones(std::size_t(b.n) * b.m, 1);
  Gaps gp;
  ASSERT_EQ(gapsetup(b.y.data(), ones.data(), b.n, b.m, b.qc, b.g, gp), 1);
  ASSERT_EQ(gp.npat, 1);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(corvane_engine_exact(r.e, exact), 0);
  ASSERT_EQ(corvane_engine_equal(r.e, equal), 0);
  Params q = r.par;
  std::vector<double> tau(std::size_t(b.n) * b.g);
  const int k = 6;
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(k, info, done);
  ASSERT_EQ(info, 0);
  const Problem md = modelof(b, exact, equal);
  std::vector<double> lg;
  for (int t = 1; t <= k; ++t) {
    double ll = 0.0;
    ASSERT_EQ(gapstep(md, gp, q.pro.data(), q.beta.data(), q.sigma.data(),
                      q.dmat.data(), q.theta.data(), tau.data(), ll),
              0);
    lg.push_back(ll);
  }
  const double tol = 1e-10;
  EXPECT_LT(relgap(lg, lk), tol);
  EXPECT_LT(relgap(q.pro, r.par.pro), tol);
  EXPECT_LT(relgap(q.dmat, r.par.dmat), tol);
  EXPECT_LT(relgap(q.theta, r.par.theta), tol);
  EXPECT_LT(relgap(q.beta, r.par.beta), tol);
  EXPECT_LT(relgap(q.sigma, r.par.sigma), tol);
  const Closed c = r.close(lk.back());
  ASSERT_EQ(c.status, 0);
  EXPECT_LT(relgap(gp.chat, c.chat), tol);
  std::vector<double> tc(tau.size());
  ASSERT_EQ(gapclose(md, gp, r.par.pro.data(), tc.data()), 0);
  for (std::size_t a = 0; a < tc.size(); ++a) EXPECT_NEAR(tc[a], c.tau[a], 1e-9);
}

class CompletePattern : public ::testing::TestWithParam<StepCase> {};

TEST_P(CompletePattern, IsTheCompleteDataIterationWithOneErrorGroup) {
  completeagrees(stepblock(GetParam()), 0, 0);
}

// Two error groups (the halves of the points) under the exact steps, with
// the variances per component and pooled over them.
TEST_P(CompletePattern, IsTheExactIterationWithTwoErrorGroups) {
  StepCase c = GetParam();
  c.ne = 2;
  for (const int equal : {0, 1}) {
    SCOPED_TRACE(equal != 0 ? "pooled variances" : "variances per component");
    completeagrees(stepblock(c), 1, equal);
  }
}

// Each case: the shared effect on and off, one or two profile effects, the
// structure codes of D, v of powers of t or the identity, one to three
// components.
const StepCase kStepCases[] = {
    {"G1Qb2Shared", 12, 6, 2, 2, 1, 1, 1, 3, 1, false},
    {"G2Qb1NoShared", 14, 6, 2, 1, 1, 1, 2, 3, 0, false},
    {"G2Qb2PooledShared", 14, 6, 2, 2, 2, 1, 2, 1, 1, false},
    {"G2Qb2PooledDiagonalShared", 14, 6, 2, 2, 1, 1, 2, 2, 1, false},
    {"G3Qb2DiagonalIdentity", 18, 5, 2, 2, 5, 1, 3, 4, 1, true},
    {"G2ScalarIdentity", 14, 5, 3, 2, 5, 1, 2, 5, 1, true},
    {"G2NoProfileEffect", 14, 5, 2, 1, 1, 1, 2, 0, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Gaps, CompletePattern, ::testing::ValuesIn(kStepCases),
                         [](const auto& c) { return c.param.name; });

// The two ways of taking a pattern agree: its own factor of the observed
// block, or the complete-data blocks with the missing residuals filled in
// under the full covariance. Every pattern is taken the first way in one
// run and, as far as the fill applies, the second way in the other; and
// either way gives the same with nothing kept between the M-step's passes.
class BothRoutes : public ::testing::TestWithParam<StepCase> {};

TEST_P(BothRoutes, OwnFactorAndFilledBlocksAgree) {
  Block b = stepblock(GetParam());
  std::vector<int> obs(std::size_t(b.n) * b.m, 1);
  for (int i = 0; i < b.n; ++i)
    for (int j = 0; j < b.m; ++j)
      if ((i + 2 * j) % 4 == 1) obs[i + std::size_t(j) * b.n] = 0;
  Gaps filled;
  ASSERT_EQ(gapsetup(b.y.data(), obs.data(), b.n, b.m, b.qc, b.g, filled), 0);
  // The same two ways with nothing kept between the M-step's passes.
  Gaps own = filled, filledbare = filled, ownbare;
  int nfill = 0;
  for (char& c : own.near) nfill += c, c = 0;
  ASSERT_GT(nfill, 1);
  ownbare = own;
  filledbare.keepmax = ownbare.keepmax = 0;
  Gaps* const ways[] = {&own, &filledbare, &ownbare};
  const Params start = startparams(b);
  std::vector<double> ta(std::size_t(b.n) * b.g), tb = ta;
  for (Gaps* other : ways) {
    Params qa = start, qb = start;
    for (int t = 1; t <= 5; ++t) {
      double la = 0.0, lb = 0.0;
      ASSERT_EQ(gapstep(modelof(b), filled, qa.pro.data(), qa.beta.data(), qa.sigma.data(),
                        qa.dmat.data(), qa.theta.data(), ta.data(), la),
                0);
      ASSERT_EQ(gapstep(modelof(b), *other, qb.pro.data(), qb.beta.data(), qb.sigma.data(),
                        qb.dmat.data(), qb.theta.data(), tb.data(), lb),
                0);
      EXPECT_NEAR(la, lb, 1e-10 * std::fabs(lb)) << "iteration " << t;
    }
    const double tol = 1e-9;
    EXPECT_LT(relgap(qa.pro, qb.pro), tol);
    EXPECT_LT(relgap(qa.beta, qb.beta), tol);
    EXPECT_LT(relgap(qa.sigma, qb.sigma), tol);
    EXPECT_LT(relgap(qa.dmat, qb.dmat), tol);
    EXPECT_LT(relgap(qa.theta, qb.theta), tol);
    EXPECT_LT(relgap(filled.chat, other->chat), tol);
    std::vector<double> ca(ta.size()), cb(ta.size());
    ASSERT_EQ(gapclose(modelof(b), filled, qa.pro.data(), ca.data()), 0);
    ASSERT_EQ(gapclose(modelof(b), *other, qa.pro.data(), cb.data()), 0);
    for (std::size_t a = 0; a < ca.size(); ++a) EXPECT_NEAR(ca[a], cb[a], 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Gaps, BothRoutes, ::testing::ValuesIn(kStepCases),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace corvane::test
