// The engine's C-callable surface on the blocks of fitblock.hpp: an engine
// with its parameters at corvane_'s start values, its iterations, runs and
// closing phase with sentinel-filled outputs, and the table of problems the
// engine tests share.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/enginec.h"
#include "driver/fitblock.hpp"

namespace corvane::test {

// Outputs of corvane_engine_close, sentinel-filled before the call.
struct Closed {
  std::vector<double> tau, chat, beta0, sigma0, dmat0, theta0;
  std::vector<int> cluster;
  double bic = kSentinel, aic = kSentinel;
  int df = kIntSentinel, status = kIntSentinel;
};

// The engine of a block and its parameters at corvane_'s start values; its
// runs use the stopping rule of code rule (0: corvane_'s).
struct EngineRun {
  const Block& b;
  corvane_engine* e = nullptr;
  Params par;
  int status = 0;
  int rule = 0;
  explicit EngineRun(const Block& block) : b(block), par(startparams(block)) {
    status = corvane_engine_new(b.y.data(), b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g, b.x.data(),
                                b.u.data(), b.v.data(), b.w.data(), b.ncov, b.cflag, &e);
  }
  ~EngineRun() { corvane_engine_free(e); }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  // k iterations; returns their log-likelihoods.
  std::vector<double> iterate(int k, int& info, int& done) {
    std::vector<double> lk(std::size_t(k), kSentinel);
    info = corvane_engine_iterate(e, k, par.pro.data(), par.beta.data(), par.sigma.data(),
                                  par.dmat.data(), par.theta.data(), lk.data(), &done);
    return lk;
  }
  // One piece of a run under the block's itmax and tol and the rule.
  int run(int fresh, int kmax, int& it, int& stop) {
    return corvane_engine_run(e, fresh, b.itmax, b.tol, rule, kmax, par.pro.data(),
                              par.beta.data(), par.sigma.data(), par.dmat.data(),
                              par.theta.data(), &it, &stop);
  }
  // The run's history, it values.
  std::vector<double> history(int it) const {
    std::vector<double> lk(std::size_t(it), kSentinel);
    EXPECT_EQ(corvane_engine_history(e, lk.data()), 0);
    return lk;
  }
  Closed close(double loglik) {
    Closed c;
    c.tau.assign(std::size_t(b.n) * b.g, kSentinel);
    c.chat.assign(std::size_t(b.qc) * b.g, kSentinel);
    c.beta0.assign(std::size_t(b.p) * b.g, kSentinel);
    c.sigma0.assign(std::size_t(b.ne) * b.g, kSentinel);
    c.dmat0.assign(std::size_t(b.qb) * b.qb * b.g, kSentinel);
    c.theta0.assign(std::size_t(b.g), kSentinel);
    c.cluster.assign(std::size_t(b.n), kIntSentinel);
    c.status = corvane_engine_close(e, par.pro.data(), loglik, c.tau.data(), c.cluster.data(),
                                    c.chat.data(), &c.bic, &c.aic, c.beta0.data(),
                                    c.sigma0.data(), c.dmat0.data(), c.theta0.data(), &c.df);
    return c;
  }
};

// The closing phase's copy of the last iteration's input parameters.
inline Params inputsof(const Closed& c, const std::vector<double>& pro) {
  return {pro, c.beta0, c.sigma0, c.dmat0, c.theta0};
}

inline bool same(const Params& a, const Params& b) {
  return same(a.pro, b.pro) && same(a.beta, b.beta) && same(a.sigma, b.sigma) &&
         same(a.dmat, b.dmat) && same(a.theta, b.theta);
}

inline bool same(const Closed& a, const Closed& b) {
  return same(a.tau, b.tau) && same(a.chat, b.chat) && same(a.beta0, b.beta0) &&
         same(a.sigma0, b.sigma0) && same(a.dmat0, b.dmat0) && same(a.theta0, b.theta0) &&
         same(a.cluster, b.cluster) && same(a.bic, b.bic) && same(a.aic, b.aic) &&
         a.df == b.df && a.status == b.status;
}

struct Case {
  std::string name;
  int n, m, p, qb, qc, ne, g, ncov, cflag;
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every structure code of D_k, with and without the shared effect, one to
// three components and error groups.
inline const Case kEngineCases[] = {
    {"G1CommonShared", 8, 5, 2, 2, 1, 1, 1, 1, 1},
    {"G2CommonDiagonalNoShared", 10, 6, 2, 2, 2, 2, 2, 2, 0},
    {"G3UnrestrictedTwoGroups", 12, 6, 3, 2, 2, 2, 3, 3, 1},
    {"G2DiagonalThreeGroups", 10, 6, 2, 3, 1, 3, 2, 4, 1},
    {"G2ScalarShared", 10, 5, 2, 2, 1, 1, 2, 5, 1},
    {"G2NoProfileEffect", 10, 5, 2, 1, 1, 1, 2, 0, 1},
    {"G2NoEffectsNegativeSwitch", 10, 5, 2, 1, 2, 2, 2, -1, -1}};

inline Block caseblock(const Case& c, int itmax, double tol = 0.0) {
  Block b = make(c.n, c.m, c.p, c.qb, c.qc, c.ne, c.g);
  b.ncov = c.ncov;
  b.cflag = c.cflag;
  b.itmax = itmax;
  b.tol = tol;
  return b;
}

// Iterations corvane_ ran: lk is 0 after the last one.
inline int itersof(const Out& o) {
  int it = 0;
  while (it < int(o.lk.size()) && o.lk[std::size_t(it)] != 0.0) ++it;
  return it;
}

}  // namespace corvane::test
