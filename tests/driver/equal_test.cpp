// Error variances pooled over the components (corvane_engine_equal): one
// iteration's pooled sigma(j) is the nk-weighted mean sum_k nk_k
// sigma_var(j,k) / n of the varying engine's update from the same
// parameters, the other parameters are the varying ones (complete data) or
// beta_k is the generalised least squares under the pooled A (missing
// cells); one component gives the varying engine's results bit for bit;
// every pooled iteration raises the log-likelihood; the closing phase counts
// ne error variances in place of g ne; misplaced calls are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/engineblock.hpp"

namespace corvane::test {
namespace {

// A problem, with noise on top of make()'s profiles so that no variance sits
// at a boundary, and a share of missing cells (0: complete data, no mask).
struct EqCase {
  std::string name;
  int n, m, p, qb, qc, ne, g, ncov, cflag;
  double rate;
  unsigned seed;
};
void PrintTo(const EqCase& c, std::ostream* os) { *os << c.name; }

Block eqblock(const EqCase& c) {
  Block b = make(c.n, c.m, c.p, c.qb, c.qc, c.ne, c.g);
  b.ncov = c.ncov;
  b.cflag = c.cflag;
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 0.5);
  for (double& y : b.y) y += z(rng);
  return b;
}

// Each cell missing with probability rate, at least p cells kept per profile;
// y holds NaN at the missing cells, which the engine must not read.
std::vector<int> eqmask(Block& b, double rate, unsigned seed) {
  std::vector<int> obs(std::size_t(b.n) * b.m, 1);
  if (rate <= 0.0) return obs;
  std::mt19937_64 rng(seed + 77);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (int i = 0; i < b.n; ++i) {
    int seen = 0;
    for (int j = 0; j < b.m; ++j) {
      if (unif(rng) < rate) obs[i + std::size_t(j) * b.n] = 0;
      seen += obs[i + std::size_t(j) * b.n];
    }
    for (int j = 0; seen < b.p; ++j)
      if (obs[i + std::size_t(j) * b.n] == 0) obs[i + std::size_t(j) * b.n] = 1, ++seen;
  }
  for (std::size_t a = 0; a < obs.size(); ++a)
    if (obs[a] == 0) b.y[a] = std::numeric_limits<double>::quiet_NaN();
  return obs;
}

// The engine of a block, pooled or varying, with the mask when rate > 0.
struct Pooled : EngineRun {
  int set = 0, observed = 0;
  Pooled(const Block& block, int flag, const std::vector<int>* obs) : EngineRun(block) {
    set = corvane_engine_equal(e, flag);
    if (obs != nullptr) observed = corvane_engine_observe(e, obs->data());
  }
};

// Starting sigma differing between components, so that the pooled update
// must actually mix them.
Params spread(Params q, const Block& b) {
  for (int k = 0; k < b.g; ++k)
    for (int l = 0; l < b.ne; ++l) q.sigma[l + std::size_t(k) * b.ne] *= 1.0 + 0.3 * k + 0.1 * l;
  if (b.cflag == 0) q.theta.assign(std::size_t(b.g), 0.0);
  return q;
}

// nk_k = sum_i tau_ik from the E-step posteriors of the engine's last
// iteration.
std::vector<double> nkof(const EngineRun& r) {
  std::vector<double> tau(std::size_t(r.b.n) * r.b.g);
  EXPECT_EQ(corvane_engine_posteriors(r.e, tau.data()), 0);
  std::vector<double> nk(std::size_t(r.b.g), 0.0);
  for (int k = 0; k < r.b.g; ++k)
    for (int i = 0; i < r.b.n; ++i) nk[std::size_t(k)] += tau[i + std::size_t(k) * r.b.n];
  return nk;
}

// sigma_pooled(j) = sum_k nk_k sigma_var(j,k) / n, n = sum_k nk_k.
std::vector<double> pooledof(const std::vector<double>& sigvar, const std::vector<double>& nk,
                             int ne) {
  std::vector<double> s(std::size_t(ne), 0.0);
  double n = 0.0;
  for (double v : nk) n += v;
  for (std::size_t k = 0; k < nk.size(); ++k)
    for (int j = 0; j < ne; ++j) s[std::size_t(j)] += nk[k] * sigvar[j + k * ne] / n;
  return s;
}

// beta_k + (x^T A^-1 x)^-1 x^T A^-1 sum_i tau_ik E(e_i | y_iO) / nk_k
// without a shared effect: E(e_i | y_iO) = A_O Sigma_k,OO^-1 (y_iO -
// (x beta_k)_O) on the observed cells and 0 at the missing ones, A the
// pooled error variances (sigma, ne) and A_O, Sigma_k those of the input q.
std::vector<double> glsbeta(const Block& b, const std::vector<int>& obs, const Params& q,
                            const std::vector<double>& tau, const std::vector<double>& nk,
                            const std::vector<double>& sigma) {
  std::vector<double> out(q.beta);
  std::vector<double> anew(std::size_t(b.m), 0.0);
  for (int j = 0; j < b.m; ++j)
    for (int l = 0; l < b.ne; ++l) anew[std::size_t(j)] += b.w[j + std::size_t(l) * b.m] * sigma[std::size_t(l)];
  for (int k = 1; k <= b.g; ++k) {
    const Dense s = sigmak(b, q, k);
    std::vector<double> r(std::size_t(b.m), 0.0);
    for (int i = 0; i < b.n; ++i) {
      std::vector<int> o;
      for (int j = 0; j < b.m; ++j)
        if (obs[i + std::size_t(j) * b.n]) o.push_back(j);
      const int no = int(o.size());
      Dense so(no, no);
      std::vector<double> z(o.size());
      for (int a = 0; a < no; ++a) {
        for (int c = 0; c < no; ++c) so(a + 1, c + 1) = s(o[a] + 1, o[c] + 1);
        double mu = 0.0;
        for (int l = 0; l < b.p; ++l)
          mu += b.x[o[a] + std::size_t(l) * b.m] * q.beta[l + std::size_t(k - 1) * b.p];
        z[std::size_t(a)] = b.y[i + std::size_t(o[a]) * b.n] - mu;
      }
      const Dense si = inverse(so);
      const double t = tau[i + std::size_t(k - 1) * b.n];
      for (int a = 0; a < no; ++a) {
        double sz = 0.0;
        for (int c = 0; c < no; ++c) sz += si(a + 1, c + 1) * z[std::size_t(c)];
        double aold = 0.0;
        for (int l = 0; l < b.ne; ++l)
          aold += b.w[o[a] + std::size_t(l) * b.m] * q.sigma[l + std::size_t(k - 1) * b.ne];
        r[std::size_t(o[a])] += t * aold * sz;
      }
    }
    Dense xa(b.p, b.p), xi;
    std::vector<double> rh(std::size_t(b.p), 0.0);
    for (int a = 0; a < b.p; ++a) {
      for (int c = 0; c < b.p; ++c)
        for (int j = 0; j < b.m; ++j)
          xa(a + 1, c + 1) += b.x[j + std::size_t(a) * b.m] * b.x[j + std::size_t(c) * b.m] /
                              anew[std::size_t(j)];
      for (int j = 0; j < b.m; ++j)
        rh[std::size_t(a)] += b.x[j + std::size_t(a) * b.m] * r[std::size_t(j)] / anew[std::size_t(j)];
    }
    xi = inverse(xa);
    for (int a = 0; a < b.p; ++a) {
      double d = 0.0;
      for (int c = 0; c < b.p; ++c) d += xi(a + 1, c + 1) * rh[std::size_t(c)];
      out[a + std::size_t(k - 1) * b.p] += d / nk[std::size_t(k - 1)];
    }
  }
  return out;
}

double relerr(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(b), 1e-300); }

class EqualStep : public ::testing::TestWithParam<EqCase> {};

// One iteration from the same (spread) parameters, pooled against varying:
// the pooled sigma(j) in every column is sum_k nk_k sigma_var(j,k) / n, the
// log-likelihood and posteriors at the input are the same bits; on complete
// data pro, beta, D and theta are the varying ones bit for bit, and with
// missing cells pro, D and theta are, while beta is the least squares
// under the pooled A (checked directly when there is no shared effect).
TEST_P(EqualStep, OneIterationIsThePooledMStep) {
  const EqCase& c = GetParam();
  Block b = eqblock(c);
  const std::vector<int> obs = eqmask(b, c.rate, c.seed);
  const std::vector<int>* mk = c.rate > 0.0 ? &obs : nullptr;
  Pooled pv(b, 0, mk), pe(b, 1, mk);
  ASSERT_EQ(pv.status, 0);
  ASSERT_EQ(pe.set, 0);
  ASSERT_EQ(pe.observed, 0);
  pv.par = pe.par = spread(pv.par, b);
  const Params start = pv.par;
  int iv = 0, dv = 0, ie = 0, de = 0;
  const std::vector<double> lv = pv.iterate(1, iv, dv), le = pe.iterate(1, ie, de);
  ASSERT_EQ(iv, 0);
  ASSERT_EQ(ie, 0);
  EXPECT_TRUE(same(lv, le));
  const std::vector<double> nk = nkof(pv);
  EXPECT_TRUE(same(nk, nkof(pe)));
  const std::vector<double> want = pooledof(pv.par.sigma, nk, b.ne);
  for (int k = 0; k < b.g; ++k)
    for (int j = 0; j < b.ne; ++j) {
      const double got = pe.par.sigma[j + std::size_t(k) * b.ne];
      EXPECT_LE(relerr(got, want[std::size_t(j)]), 1e-12) << "j " << j + 1 << " k " << k + 1;
      EXPECT_TRUE(same(got, pe.par.sigma[std::size_t(j)])) << "columns equal";
    }
  // The pooled value must not coincide with a component's own update.
  if (b.g > 1) {
    EXPECT_NE(pe.par.sigma[0], pv.par.sigma[0]);
  }
  EXPECT_TRUE(same(pv.par.pro, pe.par.pro));
  EXPECT_TRUE(same(pv.par.dmat, pe.par.dmat));
  EXPECT_TRUE(same(pv.par.theta, pe.par.theta));
  if (mk == nullptr) {
    EXPECT_TRUE(same(pv.par.beta, pe.par.beta));
    return;
  }
  // A scalar A (one error group): the least squares do not depend on its
  // value, so the pooled beta is the varying one; with ne > 1 it is not.
  for (std::size_t a = 0; a < pv.par.beta.size(); ++a) {
    if (b.ne == 1) {
      EXPECT_NEAR(pe.par.beta[a], pv.par.beta[a], 1e-10 * (1.0 + std::fabs(pv.par.beta[a])));
    }
  }
  if (b.ne > 1) {
    EXPECT_FALSE(same(pe.par.beta, pv.par.beta));
  }
  if (b.cflag == 0) {
    std::vector<double> tau(std::size_t(b.n) * b.g);
    ASSERT_EQ(corvane_engine_posteriors(pe.e, tau.data()), 0);
    const Block full = eqblock(c);
    const std::vector<double> gls = glsbeta(full, obs, start, tau, nk, want);
    for (std::size_t a = 0; a < gls.size(); ++a)
      EXPECT_NEAR(pe.par.beta[a], gls[a], 1e-10 * (1.0 + std::fabs(gls[a]))) << a;
  }
}

// Many pooled iterations: the log-likelihood never decreases (rounding
// allowed), the columns of sigma stay equal, and the run gains. On complete
// data only with one error group: there the predicted errors and beta's
// ordinary least squares are the exact M-step only when A is a multiple of
// I, varying or pooled alike; the missing-cell iteration is exact for any ne.
class EqualRun : public ::testing::TestWithParam<EqCase> {};

TEST_P(EqualRun, LogLikelihoodNeverDecreases) {
  const EqCase& c = GetParam();
  Block b = eqblock(c);
  const std::vector<int> obs = eqmask(b, c.rate, c.seed);
  Pooled pe(b, 1, c.rate > 0.0 ? &obs : nullptr);
  ASSERT_EQ(pe.status, 0);
  if (b.cflag == 0) pe.par.theta.assign(std::size_t(b.g), 0.0);
  const int k = 60;
  int info = 0, done = 0;
  const std::vector<double> lk = pe.iterate(k, info, done);
  ASSERT_EQ(info, 0);
  ASSERT_EQ(done, k);
  const double slack = 64 * std::numeric_limits<double>::epsilon() * std::fabs(lk.back());
  for (int t = 1; t < k; ++t)
    EXPECT_GE(lk[std::size_t(t)], lk[std::size_t(t - 1)] - slack) << "iteration " << t + 1;
  EXPECT_GT(lk.back(), lk.front());
  for (int kk = 1; kk < b.g; ++kk)
    for (int j = 0; j < b.ne; ++j)
      EXPECT_TRUE(same(pe.par.sigma[j + std::size_t(kk) * b.ne], pe.par.sigma[std::size_t(j)]));
}

// The closing phase counts ne error variances in place of g ne, and bic and
// aic follow from that count.
TEST_P(EqualStep, ParameterCountDropsByPooledVariances) {
  const EqCase& c = GetParam();
  Block b = eqblock(c);
  const std::vector<int> obs = eqmask(b, c.rate, c.seed);
  const std::vector<int>* mk = c.rate > 0.0 ? &obs : nullptr;
  Pooled pv(b, 0, mk), pe(b, 1, mk);
  int iv = 0, dv = 0, ie = 0, de = 0;
  pv.iterate(2, iv, dv);
  const std::vector<double> le = pe.iterate(2, ie, de);
  ASSERT_EQ(iv, 0);
  ASSERT_EQ(ie, 0);
  const Closed cv = pv.close(-100.0), ce = pe.close(le[1]);
  ASSERT_EQ(cv.status, 0);
  ASSERT_EQ(ce.status, 0);
  EXPECT_EQ(ce.df, cv.df - (b.g - 1) * b.ne);
  EXPECT_NEAR(ce.bic, -2.0 * le[1] + ce.df * std::log(double(b.n)), 1e-12 * std::fabs(ce.bic));
  EXPECT_NEAR(ce.aic, -2.0 * le[1] + 2.0 * ce.df, 1e-12 * std::fabs(ce.aic));
}

const EqCase kEqCases[] = {
    {"G2CommonNoSharedNe1", 40, 6, 2, 2, 1, 1, 2, 1, 0, 0.0, 1},
    {"G2UnrestrictedSharedNe2", 40, 6, 2, 2, 1, 2, 2, 3, 1, 0.0, 2},
    {"G3DiagonalSharedNe3", 60, 6, 2, 2, 1, 3, 3, 4, 1, 0.0, 3},
    {"G3ScalarNoSharedNe2", 60, 6, 3, 1, 1, 2, 3, 5, 0, 0.0, 4},
    {"G2NoProfileEffectNe2", 40, 6, 2, 1, 1, 2, 2, 0, 1, 0.0, 5},
    {"G2GapsNoSharedNe1", 50, 8, 2, 2, 1, 1, 2, 3, 0, 0.2, 6},
    {"G2GapsNoSharedNe2", 50, 8, 2, 2, 1, 2, 2, 3, 0, 0.2, 7},
    {"G3GapsNoSharedNe3Diagonal", 60, 9, 2, 2, 1, 3, 3, 4, 0, 0.3, 8},
    {"G2GapsSharedNe2", 50, 8, 2, 2, 1, 2, 2, 3, 1, 0.2, 9},
    {"G3GapsSharedCommonNe2", 60, 8, 2, 2, 1, 2, 3, 1, 1, 0.3, 10},
};

INSTANTIATE_TEST_SUITE_P(Equal, EqualStep, ::testing::ValuesIn(kEqCases),
                         [](const auto& i) { return i.param.name; });

const EqCase kRunCases[] = {
    {"G2CommonNoSharedNe1", 40, 6, 2, 2, 1, 1, 2, 1, 0, 0.0, 1},
    {"G2CommonDiagonalSharedNe1", 40, 6, 2, 2, 1, 1, 2, 2, 1, 0.0, 11},
    {"G3UnrestrictedSharedNe1", 60, 6, 2, 2, 1, 1, 3, 3, 1, 0.0, 12},
    {"G3DiagonalNoSharedNe1", 60, 6, 2, 2, 1, 1, 3, 4, 0, 0.0, 13},
    {"G2ScalarSharedNe1", 40, 6, 2, 2, 1, 1, 2, 5, 1, 0.0, 14},
    {"G2GapsNoSharedNe1", 50, 8, 2, 2, 1, 1, 2, 3, 0, 0.2, 6},
    {"G2GapsNoSharedNe2", 50, 8, 2, 2, 1, 2, 2, 3, 0, 0.2, 7},
    {"G3GapsNoSharedNe3Diagonal", 60, 9, 2, 2, 1, 3, 3, 4, 0, 0.3, 8},
    {"G2GapsSharedNe2", 50, 8, 2, 2, 1, 2, 2, 3, 1, 0.2, 9},
    {"G3GapsSharedCommonNe2", 60, 8, 2, 2, 1, 2, 3, 1, 1, 0.3, 10},
    {"G2GapsNoRandomEffectsNe2", 50, 8, 2, 1, 1, 2, 2, 0, 0, 0.3, 15},
};

INSTANTIATE_TEST_SUITE_P(Equal, EqualRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& i) { return i.param.name; });

// One component: pooling changes nothing, bit for bit, over a run, its
// history and the closing phase, complete and with missing cells.
class EqualOneComponent : public ::testing::TestWithParam<EqCase> {};

TEST_P(EqualOneComponent, PooledIsVaryingBitForBit) {
  EqCase c = GetParam();
  c.g = 1;
  Block b = eqblock(c);
  b.itmax = 30;
  b.tol = 1e-10;
  const std::vector<int> obs = eqmask(b, c.rate, c.seed);
  const std::vector<int>* mk = c.rate > 0.0 ? &obs : nullptr;
  Pooled pv(b, 0, mk), pe(b, 1, mk);
  ASSERT_EQ(pv.status, 0);
  ASSERT_EQ(pe.set, 0);
  int itv = 0, stv = 0, ite = 0, ste = 0;
  const int rv = pv.run(1, 30, itv, stv), re = pe.run(1, 30, ite, ste);
  EXPECT_EQ(rv, re);
  ASSERT_EQ(itv, ite);
  EXPECT_TRUE(same(pv.par, pe.par));
  EXPECT_TRUE(same(pv.history(itv), pe.history(ite)));
  if (rv == 0 && itv > 0) {
    const double ll = pv.history(itv).back();
    EXPECT_TRUE(same(pv.close(ll), pe.close(ll)));
  }
}

INSTANTIATE_TEST_SUITE_P(Equal, EqualOneComponent, ::testing::ValuesIn(kEqCases),
                         [](const auto& i) { return i.param.name; });

// Refused calls change nothing: a bad flag leaves the engine varying, a
// second call leaves it pooled, and no call is taken after an iteration or
// a run; a mask may come before or after the switch.
TEST(EqualRefuse, BadFlagsSecondAndLateCalls) {
  const Block b = eqblock(kEqCases[1]);
  EXPECT_EQ(corvane_engine_equal(nullptr, 1), CORVANE_ENGINE_BAD_CALL);
  Pooled ref(b, 0, nullptr), pooled(b, 1, nullptr);
  int info = 0, done = 0;
  ref.iterate(2, info, done);
  pooled.iterate(2, info, done);
  ASSERT_EQ(info, 0);
  for (int flag : {2, -1}) {
    EngineRun r(b);
    EXPECT_EQ(corvane_engine_equal(r.e, flag), CORVANE_ENGINE_BAD_CALL);
    r.iterate(2, info, done);
    EXPECT_TRUE(same(r.par, ref.par)) << "flag " << flag << " left the engine varying";
  }
  {
    EngineRun r(b);
    EXPECT_EQ(corvane_engine_equal(r.e, 1), 0);
    EXPECT_EQ(corvane_engine_equal(r.e, 0), CORVANE_ENGINE_BAD_CALL);
    r.iterate(2, info, done);
    EXPECT_TRUE(same(r.par, pooled.par)) << "a second call left the engine pooled";
  }
  EngineRun late(b);
  late.iterate(1, info, done);
  EXPECT_EQ(corvane_engine_equal(late.e, 1), CORVANE_ENGINE_BAD_CALL);
  EngineRun ran(b);
  int it = 0, stop = 0;
  ASSERT_EQ(ran.run(1, 1, it, stop), 0);
  EXPECT_EQ(corvane_engine_equal(ran.e, 1), CORVANE_ENGINE_BAD_CALL);
  // Either order with the mask gives the same pooled engine.
  Block bg = eqblock(kEqCases[6]);
  const std::vector<int> obs = eqmask(bg, kEqCases[6].rate, kEqCases[6].seed);
  Pooled after(bg, 1, &obs);
  EngineRun before(bg);
  ASSERT_EQ(corvane_engine_observe(before.e, obs.data()), 0);
  ASSERT_EQ(corvane_engine_equal(before.e, 1), 0);
  ASSERT_EQ(after.observed, 0);
  after.iterate(2, info, done);
  before.iterate(2, info, done);
  EXPECT_TRUE(same(after.par, before.par));
  EXPECT_FALSE(same(after.par, Pooled(bg, 0, &obs).par)) << "the mask engines iterated";
}

}  // namespace
}  // namespace corvane::test
