// corvane_engine_run against corvane_: a run in one piece under corvane_'s
// rule is corvane_'s fit (parameters, log-likelihood history, iteration
// count, and after the closing phase its posteriors, labels and criteria)
// whether the tolerance or itmax ends it; under the limit rule it is
// corvane_'s fit cut at the first iteration where that rule holds; the same
// run in pieces of 1, 3 and 7 iterations is the run in one piece under
// either rule; stop tells which rule ended it; the closing phase returns
// the last iteration's input parameters and the parameter count; and calls
// the engine cannot serve are refused without touching the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/engine.hpp"
#include "driver/engineblock.hpp"

namespace corvane::test {
namespace {

// How the run ends, under the rule of code `code`: under corvane_'s rule
// tol = 1e-2 stops every case of the table between iterations 16 and 59,
// under the limit rule tol = 1e-2 between iterations 17 and 124; tol = 0
// runs each to itmax.
struct Rule {
  std::string name;
  int itmax;
  double tol;
  int stop;
  int code;
};
void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

const Rule kRules[] = {{"TolMet", 80, 1e-2, 1, 0}, {"ItmaxReached", 25, 0.0, 2, 0}};
const Rule kLimitRules[] = {{"LimitMet", 1000, 1e-2, 1, 1}, {"LimitItmaxReached", 25, 0.0, 2, 1}};

std::vector<double> head(const std::vector<double>& lk, int t) {
  return std::vector<double>(lk.begin(), lk.begin() + t);
}

// The closing outputs of a run are those of corvane_'s fit o, bit for bit.
template <class Out>
void expect_closing_of(const Closed& cl, const Out& o) {
  EXPECT_TRUE(same(cl.tau, o.tau));
  EXPECT_TRUE(same(cl.cluster, o.cluster));
  EXPECT_TRUE(same(cl.bic, o.bic));
  EXPECT_TRUE(same(cl.aic, o.aic));
}

class EngineRunMap : public ::testing::TestWithParam<std::tuple<Case, Rule>> {};

// The run in one piece gives every output of corvane_ on the same block, and
// the closing phase conditions on the parameters of corvane_ with one
// iteration fewer.
TEST_P(EngineRunMap, OnePieceIsCorvane) {
  const auto& [c, rule] = GetParam();
  const Block b = caseblock(c, rule.itmax, rule.tol);
  const Out o = run(b);
  ASSERT_EQ(o.info, 0);
  const int t = itersof(o);
  if (rule.stop == 1) {
    ASSERT_LT(t, b.itmax) << "the tolerance must end corvane_'s fit before itmax";
  } else {
    ASSERT_EQ(t, b.itmax);
  }
  const Out prev = run(caseblock(c, t - 1, rule.tol));
  ASSERT_EQ(prev.info, 0);
  ASSERT_EQ(itersof(prev), t - 1);

  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int it = kIntSentinel, stop = kIntSentinel;
  ASSERT_EQ(r.run(1, b.itmax, it, stop), 0);
  EXPECT_EQ(it, t);
  EXPECT_EQ(stop, rule.stop);
  EXPECT_TRUE(same(r.par, outparams(o)));
  const std::vector<double> lk = r.history(it);
  EXPECT_TRUE(same(lk, head(o.lk, t)));
  const Closed cl = r.close(lk.back());
  ASSERT_EQ(cl.status, 0);
  expect_closing_of(cl, o);
  EXPECT_TRUE(same(inputsof(cl, prev.pro), outparams(prev)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRunMap,
                         ::testing::Combine(::testing::ValuesIn(kEngineCases),
                                            ::testing::ValuesIn(kRules)),
                         [](const auto& i) {
                           return std::get<0>(i.param).name + std::get<1>(i.param).name;
                         });

class EngineRunLimit : public ::testing::TestWithParam<std::tuple<Case, Rule>> {};

// The limit rule changes only where the run ends: the run in one piece is
// corvane_'s fit with itmax = t (under tol = 0, which runs to itmax), t the
// first iteration after which the rule says stop, and every output of the
// closing phase is corvane_'s.
TEST_P(EngineRunLimit, OnePieceIsCorvaneCut) {
  const auto& [c, rule] = GetParam();
  const Block b = caseblock(c, rule.itmax, rule.tol);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  r.rule = rule.code;
  int it = kIntSentinel, stop = kIntSentinel;
  ASSERT_EQ(r.run(1, b.itmax, it, stop), 0);
  ASSERT_EQ(stop, rule.stop);
  const std::vector<double> lk = r.history(it);
  std::vector<double> room(lk);
  room.resize(std::size_t(b.itmax));
  for (int t = 0; t < it; ++t)
    ASSERT_EQ(limitrule(room.data(), t, b.itmax, b.tol), 0) << "the rule held at " << t;
  EXPECT_EQ(limitrule(room.data(), it, b.itmax, b.tol), stop);

  const Out o = run(caseblock(c, it, 0.0));
  ASSERT_EQ(o.info, 0);
  ASSERT_EQ(itersof(o), it);
  EXPECT_TRUE(same(r.par, outparams(o)));
  EXPECT_TRUE(same(lk, o.lk));
  const Closed cl = r.close(lk.back());
  ASSERT_EQ(cl.status, 0);
  expect_closing_of(cl, o);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRunLimit,
                         ::testing::Combine(::testing::ValuesIn(kEngineCases),
                                            ::testing::ValuesIn(kLimitRules)),
                         [](const auto& i) {
                           return std::get<0>(i.param).name + std::get<1>(i.param).name;
                         });

class EngineRunPieces : public ::testing::TestWithParam<std::tuple<Case, Rule, int>> {};

// Pieces of k iterations: each piece but the last does k and says go on, the
// last ends where the run in one piece ends, with its verdict, and from then
// on a further piece does nothing. Parameters, history and every output of
// the closing phase equal those of the run in one piece.
TEST_P(EngineRunPieces, EqualOnePiece) {
  const auto& [c, rule, k] = GetParam();
  const Block b = caseblock(c, rule.itmax, rule.tol);
  EngineRun whole(b);
  ASSERT_EQ(whole.status, 0);
  whole.rule = rule.code;
  int t = 0, tstop = 0;
  ASSERT_EQ(whole.run(1, b.itmax, t, tstop), 0);
  ASSERT_EQ(tstop, rule.stop);

  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  r.rule = rule.code;
  int it = 0, stop = 0, pieces = 0;
  do {
    const int before = it;
    ASSERT_EQ(r.run(pieces == 0 ? 1 : 0, k, it, stop), 0) << "piece " << pieces + 1;
    ++pieces;
    ASSERT_EQ(it, std::min(before + k, t)) << "piece " << pieces;
    ASSERT_EQ(stop, it == t ? tstop : 0) << "piece " << pieces;
  } while (stop == 0);
  EXPECT_EQ(pieces, (t + k - 1) / k);
  EXPECT_TRUE(same(r.par, whole.par));
  const std::vector<double> lk = r.history(it);
  EXPECT_TRUE(same(lk, whole.history(t)));

  const Params ended = r.par;
  ASSERT_EQ(r.run(0, 5, it, stop), 0);
  EXPECT_EQ(it, t);
  EXPECT_EQ(stop, tstop);
  EXPECT_TRUE(same(r.par, ended));

  const Closed cl = r.close(lk.back()), cw = whole.close(lk.back());
  ASSERT_EQ(cw.status, 0);
  EXPECT_TRUE(same(cl, cw));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRunPieces,
                         ::testing::Combine(::testing::ValuesIn(kEngineCases),
                                            ::testing::Values(kRules[0], kRules[1],
                                                              kLimitRules[0],
                                                              kLimitRules[1]),
                                            ::testing::Values(1, 3, 7)),
                         [](const auto& i) {
                           return std::get<0>(i.param).name + std::get<1>(i.param).name + "By" +
                                  std::to_string(std::get<2>(i.param));
                         });

// The tolerance met at iteration itmax itself is reported as met (stop = 1):
// the fit that stops at T under tol, rerun with itmax = T.
TEST(EngineRunStop, ToleranceMetAtItmaxIsMet) {
  const Rule& rule = kRules[0];
  const Block b0 = caseblock(kEngineCases[0], rule.itmax, rule.tol);
  const int t = itersof(run(b0));
  ASSERT_LT(t, b0.itmax);
  const Block b = caseblock(kEngineCases[0], t, rule.tol);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int it = 0, stop = 0;
  ASSERT_EQ(r.run(1, t, it, stop), 0);
  EXPECT_EQ(it, t);
  EXPECT_EQ(stop, 1);
}

// fresh = 1 begins a new run whatever came before: a run begun, stopped
// after 4 iterations and begun again from the start values is the run of a
// new engine.
TEST(EngineRunStop, FreshBeginsAgain) {
  const Rule& rule = kRules[0];
  const Block b = caseblock(kEngineCases[2], rule.itmax, rule.tol);
  EngineRun whole(b), r(b);
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(r.status, 0);
  int t = 0, tstop = 0, it = 0, stop = 0;
  ASSERT_EQ(whole.run(1, b.itmax, t, tstop), 0);
  ASSERT_EQ(r.run(1, 4, it, stop), 0);
  ASSERT_EQ(it, 4);
  r.par = startparams(b);
  ASSERT_EQ(r.run(1, b.itmax, it, stop), 0);
  EXPECT_EQ(it, t);
  EXPECT_EQ(stop, tstop);
  EXPECT_TRUE(same(r.par, whole.par));
  EXPECT_TRUE(same(r.history(it), whole.history(t)));
}

// No iteration: a run begun with kmax = 0 has an empty history, says go on,
// leaves the parameters and has nothing to close on.
TEST(EngineRunStop, ZeroIterations) {
  Block b = make(6, 4, 2, 1, 1, 1, 2);
  b.itmax = 20;
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int it = kIntSentinel, stop = kIntSentinel;
  ASSERT_EQ(r.run(1, 0, it, stop), 0);
  EXPECT_EQ(it, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_TRUE(same(r.par, startparams(b)));
  EXPECT_EQ(corvane_engine_history(r.e, nullptr), 0);
  EXPECT_EQ(r.close(0.0).status, CORVANE_ENGINE_NOT_READY);
}

// A failure in iteration 2 (the block of the driver test where the update
// sets an error variance to 0): corvane_'s status, one iteration in the
// history, stop = 0, the parameters after it, nothing to close on.
TEST(EngineRunStop, FailureInSecondIteration) {
  const Block b = secondfail();
  const Out o = run(b);
  ASSERT_EQ(o.info, 1);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  int it = kIntSentinel, stop = kIntSentinel;
  EXPECT_EQ(r.run(1, b.itmax, it, stop), o.info);
  EXPECT_EQ(it, 1);
  EXPECT_EQ(stop, 0);
  EXPECT_TRUE(same(r.par, outparams(o)));
  EXPECT_TRUE(same(r.history(1), head(o.lk, 1)));
  EXPECT_EQ(r.close(o.lk[0]).status, CORVANE_ENGINE_NOT_READY);
}

// Refused calls: the status, nothing written, and the run as it was (one of
// three iterations continues after the refusal under the rule it began
// with; none stays unbegun).
struct Refusal {
  std::string name;
  int begun;  // iterations of a run begun before the refused call
  int (*call)(EngineRun&, int&, int&);
  int status;
  int rule = 0;  // the rule of the run begun
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class EngineRunRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(EngineRunRefuses, LeavesRunAsItWas) {
  const Refusal& c = GetParam();
  Block b = make(6, 4, 2, 1, 1, 1, 2);
  b.itmax = 20;
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  r.rule = c.rule;
  int it = 0, stop = 0;
  if (c.begun > 0) {
    ASSERT_EQ(r.run(1, c.begun, it, stop), 0);
  }
  const Params par = r.par;
  it = stop = kIntSentinel;
  EXPECT_EQ(c.call(r, it, stop), c.status);
  EXPECT_EQ(it, kIntSentinel);
  EXPECT_EQ(stop, kIntSentinel);
  EXPECT_TRUE(same(r.par, par));
  if (c.begun > 0) {
    ASSERT_EQ(r.run(0, 2, it, stop), 0);
    EXPECT_EQ(it, c.begun + 2);
  } else {
    EXPECT_EQ(r.run(0, 2, it, stop), CORVANE_ENGINE_BAD_CALL);
  }
}

int withitmax(EngineRun& r, int fresh, int itmax, int rule, int& it, int& stop) {
  Params& q = r.par;
  return corvane_engine_run(r.e, fresh, itmax, r.b.tol, rule, 2, q.pro.data(), q.beta.data(),
                            q.sigma.data(), q.dmat.data(), q.theta.data(), &it, &stop);
}
int withrule(EngineRun& r, int fresh, int rule, int& it, int& stop) {
  return withitmax(r, fresh, r.b.itmax, rule, it, stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRunRefuses,
    ::testing::Values(
        Refusal{"ContinueUnbegun", 0, [](EngineRun& r, int& it, int& st) { return r.run(0, 2, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"ContinueOtherItmax", 3,
                [](EngineRun& r, int& it, int& st) {
                  return withitmax(r, 0, r.b.itmax + 1, r.rule, it, st);
                },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"BeginItmaxZero", 3,
                [](EngineRun& r, int& it, int& st) { return withitmax(r, 1, 0, r.rule, it, st); },
                CORVANE_BAD_ITMAX},
        Refusal{"ContinueItmaxNegative", 3,
                [](EngineRun& r, int& it, int& st) { return withitmax(r, 0, -4, r.rule, it, st); },
                CORVANE_BAD_ITMAX},
        Refusal{"KmaxNegative", 3, [](EngineRun& r, int& it, int& st) { return r.run(0, -1, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"BeginRuleTwo", 3,
                [](EngineRun& r, int& it, int& st) { return withrule(r, 1, 2, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"BeginRuleNegative", 0,
                [](EngineRun& r, int& it, int& st) { return withrule(r, 1, -1, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"ContinueRuleTwo", 3,
                [](EngineRun& r, int& it, int& st) { return withrule(r, 0, 2, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"ContinueLimitRuleOfRelativeRun", 3,
                [](EngineRun& r, int& it, int& st) { return withrule(r, 0, 1, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"ContinueRelativeRuleOfLimitRun", 3,
                [](EngineRun& r, int& it, int& st) { return withrule(r, 0, 0, it, st); },
                CORVANE_ENGINE_BAD_CALL, 1},
        Refusal{"FreshTwo", 3, [](EngineRun& r, int& it, int& st) { return r.run(2, 2, it, st); },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"NullStop", 3,
                [](EngineRun& r, int& it, int&) {
                  Params& q = r.par;
                  return corvane_engine_run(r.e, 1, r.b.itmax, r.b.tol, 0, 2, q.pro.data(),
                                            q.beta.data(), q.sigma.data(), q.dmat.data(),
                                            q.theta.data(), &it, nullptr);
                },
                CORVANE_ENGINE_BAD_CALL},
        Refusal{"NullHandle", 3,
                [](EngineRun& r, int& it, int& st) {
                  Params& q = r.par;
                  return corvane_engine_run(nullptr, 1, r.b.itmax, r.b.tol, 0, 2, q.pro.data(),
                                            q.beta.data(), q.sigma.data(), q.dmat.data(),
                                            q.theta.data(), &it, &st);
                },
                CORVANE_ENGINE_BAD_CALL}),
    ByName());

TEST(EngineRunRefuses, HistoryOfNoEngine) {
  double z = kSentinel;
  EXPECT_EQ(corvane_engine_history(nullptr, &z), CORVANE_ENGINE_BAD_CALL);
  EXPECT_TRUE(same(z, kSentinel));
}

// --- The parameter count of the closing phase, counted by hand for g = 2,
// p = 2, qb = 4, qc = 2, ne = 2: g (p + ne + 1) - 1 = 9, d_D by structure
// code, d_c = g qc = 4 for a positive cflag only. It comes back before any
// iteration too, when the closing phase itself is refused.

class EngineRunCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(EngineRunCount, DfIsParameterCount) {
  const auto [nc, cf] = GetParam();
  Block b = make(6, 6, 2, 4, 2, 2, 2);
  b.itmax = 2;
  b.ncov = nc.first;
  b.cflag = cf.first;
  const int d = nc.second + cf.second + 9;
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  const Closed early = r.close(0.0);
  EXPECT_EQ(early.status, CORVANE_ENGINE_NOT_READY);
  EXPECT_EQ(early.df, d);
  EXPECT_TRUE(same(early.beta0[0], kSentinel)) << "no iteration's inputs to return";
  int it = 0, stop = 0;
  ASSERT_EQ(r.run(1, b.itmax, it, stop), 0);
  ASSERT_EQ(it, 2);
  const double ll = r.history(it).back();
  const Closed cl = r.close(ll);
  ASSERT_EQ(cl.status, 0);
  EXPECT_EQ(cl.df, d);
  const double scale = std::fabs(ll) + d * std::log(6.0);
  EXPECT_NEAR(cl.bic, -2 * ll + d * std::log(6.0), 8 * kEps * scale);
  EXPECT_NEAR(cl.aic, -2 * ll + 2 * d, 8 * kEps * scale);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineRunCount, count_cases(), count_case_name);

}  // namespace
}  // namespace corvane::test
