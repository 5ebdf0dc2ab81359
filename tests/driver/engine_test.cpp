// The engine's C-callable surface against corvane_: one engine iteration is
// one iteration of corvane_ from the same start, k of them are corvane_ with
// itmax = k (closing phase included, its input parameters those of corvane_
// with itmax = k - 1), a run split in two equals the run in one piece, and
// failures come back as statuses with the parameters of the last completed
// iteration. corvane_engine_run has its own file, enginerun_test.cpp.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/engineblock.hpp"

namespace corvane::test {
namespace {

class EngineMap : public ::testing::TestWithParam<Case> {};

// After one engine iteration the parameters and the log-likelihood are those
// of corvane_ with itmax = 1; the closing phase then gives its posteriors,
// classification and criteria.
TEST_P(EngineMap, OneIterationIsCorvaneItmaxOne) {
  const Block b = caseblock(GetParam(), 1);
  const Out o = run(b);
  ASSERT_EQ(o.info, 0);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(1, info, done);
  ASSERT_EQ(info, 0);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(same(r.par.pro, o.pro));
  EXPECT_TRUE(same(r.par.beta, o.beta));
  EXPECT_TRUE(same(r.par.sigma, o.sigma));
  EXPECT_TRUE(same(r.par.dmat, o.dmat));
  EXPECT_TRUE(same(r.par.theta, o.theta));
  EXPECT_TRUE(same(lk, o.lk));
  const Closed c = r.close(lk[0]);
  ASSERT_EQ(c.status, 0);
  EXPECT_TRUE(same(c.tau, o.tau));
  EXPECT_TRUE(same(c.cluster, o.cluster));
  EXPECT_TRUE(same(c.bic, o.bic));
  EXPECT_TRUE(same(c.aic, o.aic));
  // The closing phase conditioned on the start values, the iteration's input.
  EXPECT_TRUE(same(inputsof(c, r.par.pro), Params{r.par.pro, b.beta, b.sigma, startd(b),
                                                  std::vector<double>(b.g, kStart02)}));
}

// k engine iterations in one call, and the same k split over two calls that
// resume from the returned state, both end with every output of corvane_
// with itmax = k; the closing phase's input parameters are corvane_'s with
// itmax = k - 1.
TEST_P(EngineMap, KIterationsAndContinuationAreCorvaneItmaxK) {
  const int k = 14, k1 = 5;
  const Block b = caseblock(GetParam(), k), bprev = caseblock(GetParam(), k - 1);
  const Out o = run(b), oprev = run(bprev);
  ASSERT_EQ(o.info, 0);
  ASSERT_EQ(oprev.info, 0);
  ASSERT_EQ(o.lk.back() != 0.0, true) << "corvane_ ran all k iterations";
  for (int split : {0, k1}) {
    SCOPED_TRACE(split == 0 ? "one call" : "two calls");
    EngineRun r(b);
    ASSERT_EQ(r.status, 0);
    int info = 0, done = 0;
    std::vector<double> lk;
    if (split > 0) {
      lk = r.iterate(split, info, done);
      ASSERT_EQ(info, 0);
      ASSERT_EQ(done, split);
    }
    const std::vector<double> rest = r.iterate(k - split, info, done);
    ASSERT_EQ(info, 0);
    ASSERT_EQ(done, k - split);
    lk.insert(lk.end(), rest.begin(), rest.end());
    EXPECT_TRUE(same(lk, o.lk));
    EXPECT_TRUE(same(r.par.pro, o.pro));
    EXPECT_TRUE(same(r.par.beta, o.beta));
    EXPECT_TRUE(same(r.par.sigma, o.sigma));
    EXPECT_TRUE(same(r.par.dmat, o.dmat));
    EXPECT_TRUE(same(r.par.theta, o.theta));
    const Closed c = r.close(lk.back());
    ASSERT_EQ(c.status, 0);
    EXPECT_TRUE(same(c.tau, o.tau));
    EXPECT_TRUE(same(c.cluster, o.cluster));
    EXPECT_TRUE(same(c.bic, o.bic));
    EXPECT_TRUE(same(c.aic, o.aic));
    EXPECT_TRUE(same(inputsof(c, oprev.pro), outparams(oprev)));
    // The closing phase used the last iteration's state; a second one has
    // none left.
    EXPECT_EQ(r.close(lk.back()).status, CORVANE_ENGINE_NOT_READY);
  }
}

// Restarting from the parameters corvane_ returned continues its run: an
// engine resumed from corvane_'s itmax = k1 output reaches corvane_'s
// itmax = k parameters (the state carried between iterations is the
// parameter set alone).
TEST_P(EngineMap, ResumesFromCorvaneOutput) {
  const int k = 12, k1 = 7;
  const Block bk = caseblock(GetParam(), k), b1 = caseblock(GetParam(), k1);
  const Out ok = run(bk), o1 = run(b1);
  ASSERT_EQ(ok.info, 0);
  ASSERT_EQ(o1.info, 0);
  EngineRun r(bk);
  ASSERT_EQ(r.status, 0);
  r.par = outparams(o1);
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(k - k1, info, done);
  ASSERT_EQ(info, 0);
  EXPECT_TRUE(same(lk, std::vector<double>(ok.lk.begin() + k1, ok.lk.end())));
  EXPECT_TRUE(same(r.par.pro, ok.pro));
  EXPECT_TRUE(same(r.par.beta, ok.beta));
  EXPECT_TRUE(same(r.par.sigma, ok.sigma));
  EXPECT_TRUE(same(r.par.dmat, ok.dmat));
  EXPECT_TRUE(same(r.par.theta, ok.theta));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMap, ::testing::ValuesIn(kEngineCases), ByName());

// A failure in iteration 2 (the block of the driver test where the update
// sets an error variance to 0, so B_1 has a zero minor of order 1): the
// status is corvane_'s, one iteration is reported done, and the parameters
// are those after it.
TEST(EngineFailure, SecondIterationLeavesFirstUpdate) {
  const Block b = secondfail();
  const Out o = run(b);
  ASSERT_EQ(o.info, 1);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(5, info, done);
  EXPECT_EQ(info, o.info);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(same(lk[0], o.lk[0]));
  EXPECT_TRUE(same(lk[1], kSentinel)) << "nothing recorded for the failed iteration";
  EXPECT_TRUE(same(r.par.pro, o.pro));
  EXPECT_TRUE(same(r.par.beta, o.beta));
  EXPECT_TRUE(same(r.par.sigma, o.sigma));
  EXPECT_TRUE(same(r.par.dmat, o.dmat));
  EXPECT_TRUE(same(r.par.theta, o.theta));
  // No successful iteration precedes the closing phase now.
  EXPECT_EQ(r.close(lk[0]).status, CORVANE_ENGINE_NOT_READY);
}

// The problem is checked and prepared once: bad dimensions and a zero column
// of w give corvane_'s argument codes, a zero column of x the projector's
// minor, and no engine.
struct BadProblem {
  std::string name;
  void (*spoil)(Block&);
  int status;
};
void PrintTo(const BadProblem& c, std::ostream* os) { *os << c.name; }

class EngineNew : public ::testing::TestWithParam<BadProblem> {};

TEST_P(EngineNew, RefusesWithStatus) {
  Block b = make(6, 4, 2, 1, 1, 2, 2);
  GetParam().spoil(b);
  corvane_engine* e = reinterpret_cast<corvane_engine*>(&b);
  const int st = corvane_engine_new(b.y.data(), b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g,
                                    b.x.data(), b.u.data(), b.v.data(), b.w.data(), b.ncov,
                                    b.cflag, &e);
  EXPECT_EQ(st, GetParam().status);
  EXPECT_EQ(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineNew,
    ::testing::Values(BadProblem{"NZero", [](Block& b) { b.n = 0; }, CORVANE_BAD_N},
                      BadProblem{"QcZero", [](Block& b) { b.qc = 0; }, CORVANE_BAD_QC},
                      BadProblem{"GNegative", [](Block& b) { b.g = -3; }, CORVANE_BAD_G},
                      BadProblem{"WColumnZero",
                                 [](Block& b) {
                                   for (int j = 0; j < b.m; ++j) b.w[std::size_t(j)] = 0.0;
                                 },
                                 CORVANE_BAD_W},
                      BadProblem{"XColumnTwoZero",
                                 [](Block& b) {
                                   for (int j = 0; j < b.m; ++j) b.x[std::size_t(b.m + j)] = 0.0;
                                 },
                                 2}),
    [](const ::testing::TestParamInfo<BadProblem>& i) { return i.param.name; });

TEST(EngineCalls, NullHandleAndNegativeCount) {
  double z = 0.0;
  int done = 7, cl = 0;
  EXPECT_EQ(corvane_engine_iterate(nullptr, 1, &z, &z, &z, &z, &z, &z, &done),
            CORVANE_ENGINE_BAD_CALL);
  const Block b = make(6, 4, 2, 1, 1, 1, 2);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(corvane_engine_iterate(r.e, -1, &z, &z, &z, &z, &z, &z, &done),
            CORVANE_ENGINE_BAD_CALL);
  EXPECT_EQ(corvane_engine_close(r.e, &z, 0.0, &z, &cl, nullptr, &z, &z, &z, &z, &z, &z, &cl),
            CORVANE_ENGINE_BAD_CALL);
  EXPECT_EQ(corvane_engine_close(r.e, &z, 0.0, &z, &cl, &z, &z, &z, &z, &z, &z, &z, nullptr),
            CORVANE_ENGINE_BAD_CALL);
  // Zero iterations do nothing and leave nothing to close on.
  int info = 0;
  r.iterate(0, info, done);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(same(r.par.pro, b.pro));
}

}  // namespace
}  // namespace corvane::test
