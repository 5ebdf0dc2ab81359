// The engine with an observed-cell mask (corvane_engine_observe): an
// all-ones mask changes nothing, bit for bit; with cells missing, y is never
// read there, the E-step's log-likelihood and posteriors are the mixture of
// the observed blocks N(y_iO; (x beta_k)_O, Sigma_k,OO), the closing phase
// conditions on the predicted shared effects with B_k,OO, every iteration
// raises the observed-data log-likelihood, and masks the engine cannot fit
// are refused.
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

// A mask with each cell missing with probability rate, drawn from seed;
// cells are kept at random until each profile has at least keep of them.
std::vector<int> randmask(int n, int m, double rate, unsigned seed, int keep) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::uniform_int_distribution<int> col(0, m - 1);
  std::vector<int> obs(std::size_t(n) * m, 1);
  for (int i = 0; i < n; ++i) {
    int seen = 0;
    for (int j = 0; j < m; ++j) {
      if (unif(rng) < rate) obs[i + std::size_t(j) * n] = 0;
      seen += obs[i + std::size_t(j) * n];
    }
    while (seen < keep) {
      int& c = obs[i + std::size_t(col(rng)) * n];
      if (c == 0) c = 1, ++seen;
    }
  }
  return obs;
}

// y with NaN at every missing cell: the engine must not read them.
std::vector<double> holes(const Block& b, const std::vector<int>& obs) {
  std::vector<double> y = b.y;
  for (std::size_t a = 0; a < y.size(); ++a)
    if (obs[a] == 0) y[a] = std::numeric_limits<double>::quiet_NaN();
  return y;
}

// The engine of a block with a mask given before the first iteration.
struct Masked : EngineRun {
  int observed = 0;
  Masked(const Block& block, const std::vector<int>& obs) : EngineRun(block) {
    observed = corvane_engine_observe(e, obs.data());
  }
};

// (a) An all-ones mask: iterations, a run in two pieces, its history and the
// closing phase are those of the engine without a mask, bit for bit, on
// every problem of the engine table.
class AllObserved : public ::testing::TestWithParam<Case> {};

TEST_P(AllObserved, IterateRunAndCloseAreTheUnmaskedEngines) {
  const Block b = caseblock(GetParam(), 40, 1e-9);
  const std::vector<int> ones(std::size_t(b.n) * b.m, 1);
  EngineRun plain(b);
  Masked masked(b, ones);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(masked.status, 0);
  ASSERT_EQ(masked.observed, 0);
  int ia = 0, da = 0, ib = 0, db = 0;
  const std::vector<double> la = plain.iterate(3, ia, da), lb = masked.iterate(3, ib, db);
  EXPECT_EQ(ia, ib);
  EXPECT_EQ(da, db);
  EXPECT_TRUE(same(la, lb));
  EXPECT_TRUE(same(plain.par, masked.par));
  int ita = 0, sta = 0, itb = 0, stb = 0;
  const int ra1 = plain.run(1, 7, ita, sta), rb1 = masked.run(1, 7, itb, stb);
  const int ra2 = plain.run(0, 100, ita, sta), rb2 = masked.run(0, 100, itb, stb);
  EXPECT_EQ(ra1, rb1);
  EXPECT_EQ(ra2, rb2);
  EXPECT_EQ(ita, itb);
  EXPECT_EQ(sta, stb);
  EXPECT_TRUE(same(plain.par, masked.par));
  EXPECT_TRUE(same(plain.history(ita), masked.history(itb)));
  const double ll = ita > 0 ? plain.history(ita).back() : 0.0;
  EXPECT_TRUE(same(plain.close(ll), masked.close(ll)));
}

INSTANTIATE_TEST_SUITE_P(Gaps, AllObserved, ::testing::ValuesIn(kEngineCases),
                         [](const auto& c) { return c.param.name; });

// Problems with missing cells. vid: v = I_m (qc = m) instead of powers of t.
struct GapCase {
  std::string name;
  int n, m, p, qb, qc, ne, g, ncov, cflag;
  bool vid;
  double rate;
  unsigned seed;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

// A block with some noise on top of make()'s deterministic profiles, so
// that no variance sits at a boundary, and its mask.
Block gapblock(const GapCase& c) {
  Block b = make(c.n, c.m, c.p, c.qb, c.vid ? c.m : c.qc, c.ne, c.g);
  b.ncov = c.ncov;
  b.cflag = c.cflag;
  if (c.vid) b.v = identity(c.m).a;
  std::mt19937_64 rng(c.seed + 1000);
  std::normal_distribution<double> z(0.0, 0.5);
  for (double& y : b.y) y += z(rng);
  return b;
}

// The observed-data mixture at q: the log-likelihood and posteriors with each
// profile's density the dense Gaussian of y_iO under mean (x beta_k)_O + v_O
// shift_k and covariance the O block of Sigma_k (or of B_k when the shared
// effect is conditioned on, nosh).
struct Mix {
  double loglik = 0, scale = 1;
  Dense post;
};
Mix refgaps(const Block& b, const std::vector<int>& obs, const Params& q, bool nosh,
            const std::vector<double>& shift) {
  Mix r;
  r.post = Dense(b.n, b.g);
  const long double log2pi = std::log(2.0L * 3.14159265358979323846264338327950288L);
  Dense logf(b.n, b.g);
  for (int k = 1; k <= b.g; ++k) {
    Params qq = q;
    if (nosh) qq.theta[k - 1] = 0.0;
    const Dense s = sigmak(b, qq, k);
    for (int i = 1; i <= b.n; ++i) {
      std::vector<int> o;
      for (int j = 1; j <= b.m; ++j)
        if (obs[(i - 1) + std::size_t(j - 1) * b.n]) o.push_back(j);
      const int no = int(o.size());
      Dense so(no, no);
      std::vector<long double> z(o.size());
      for (int a = 1; a <= no; ++a) {
        const int j = o[a - 1];
        for (int c = 1; c <= no; ++c) so(a, c) = s(j, o[c - 1]);
        long double mu = 0.0L;
        for (int l = 1; l <= b.p; ++l)
          mu += (long double)b.x[(j - 1) + std::size_t(l - 1) * b.m] *
                q.beta[(l - 1) + std::size_t(k - 1) * b.p];
        for (int l = 1; l <= b.qc && !shift.empty(); ++l)
          mu += (long double)b.v[(j - 1) + std::size_t(l - 1) * b.m] *
                shift[(l - 1) + std::size_t(k - 1) * b.qc];
        z[a - 1] = (long double)b.y[(i - 1) + std::size_t(j - 1) * b.n] - mu;
      }
      const Dense si = inverse(so);
      long double qf = 0.0L;
      for (int a = 1; a <= no; ++a)
        for (int c = 1; c <= no; ++c) qf += z[a - 1] * (long double)si(a, c) * z[c - 1];
      const double ld = logdet(so);
      logf(i, k) = double(-0.5L * (qf + no * log2pi + ld));
      r.scale = std::fmax(r.scale, b.m * (b.m + std::fabs(double(qf)) + std::fabs(ld)));
    }
  }
  long double ll = 0.0L;
  for (int i = 1; i <= b.n; ++i) {
    long double lmax = -INFINITY, s = 0.0L;
    for (int k = 1; k <= b.g; ++k)
      lmax = std::fmax(lmax, std::log((long double)q.pro[k - 1]) + logf(i, k));
    for (int k = 1; k <= b.g; ++k)
      s += std::exp(std::log((long double)q.pro[k - 1]) + logf(i, k) - lmax);
    for (int k = 1; k <= b.g; ++k)
      r.post(i, k) = double(std::exp(std::log((long double)q.pro[k - 1]) + logf(i, k) - lmax) / s);
    ll += lmax + std::log(s);
  }
  r.loglik = double(ll);
  return r;
}

class GapFit : public ::testing::TestWithParam<GapCase> {};

// (c) One iteration from the start: its log-likelihood and posteriors are
// the reference mixture of the observed blocks at the start values, NaN at
// the missing cells notwithstanding; the closing phase after it gives the
// posteriors under mean (x beta_k)_O + v_O chat_k and covariance B_k,OO.
TEST_P(GapFit, EStepAndClosingAreTheObservedBlocksMixture) {
  const GapCase& gc = GetParam();
  Block b = gapblock(gc);
  const std::vector<int> obs = randmask(b.n, b.m, gc.rate, gc.seed, b.p);
  const Block full = b;
  b.y = holes(b, obs);
  Masked r(b, obs);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.observed, 0);
  const Params start = r.par;
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(1, info, done);
  ASSERT_EQ(info, 0);
  const Mix ref = refgaps(full, obs, start, false, {});
  EXPECT_NEAR(lk[0], ref.loglik, 1e-13 * ref.scale * b.n);
  std::vector<double> tau(std::size_t(b.n) * b.g);
  ASSERT_EQ(corvane_engine_posteriors(r.e, tau.data()), 0);
  for (std::size_t a = 0; a < tau.size(); ++a) EXPECT_NEAR(tau[a], ref.post.a[a], 1e-9);
  const Closed c = r.close(lk[0]);
  ASSERT_EQ(c.status, 0);
  EXPECT_TRUE(same(inputsof(c, start.pro), start));
  // The closing phase mixes with the iteration's updated proportions.
  Params closing = start;
  closing.pro = r.par.pro;
  const Mix rc = refgaps(full, obs, closing, true, c.chat);
  for (std::size_t a = 0; a < c.tau.size(); ++a) EXPECT_NEAR(c.tau[a], rc.post.a[a], 1e-9);
  for (int i = 1; i <= b.n; ++i) {
    int best = 1;
    for (int k = 2; k <= b.g; ++k)
      if (c.tau[(i - 1) + std::size_t(k - 1) * b.n] > c.tau[(i - 1) + std::size_t(best - 1) * b.n])
        best = k;
    EXPECT_EQ(c.cluster[std::size_t(i - 1)], best);
  }
  EXPECT_NEAR(c.bic, -2.0 * lk[0] + c.df * std::log(double(b.n)), 1e-9 * std::fabs(c.bic));
}

// (b) Every iteration raises the observed-data log-likelihood (each lk at the
// iteration's input parameters; rounding allowed), and the last parameters'
// reference log-likelihood continues the sequence.
TEST_P(GapFit, LogLikelihoodNeverDecreases) {
  const GapCase& gc = GetParam();
  Block b = gapblock(gc);
  const std::vector<int> obs = randmask(b.n, b.m, gc.rate, gc.seed, b.p);
  const Block full = b;
  b.y = holes(b, obs);
  Masked r(b, obs);
  ASSERT_EQ(r.observed, 0);
  if (b.cflag == 0) r.par.theta.assign(std::size_t(b.g), 0.0);
  const int k = 60;
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(k, info, done);
  ASSERT_EQ(info, 0);
  ASSERT_EQ(done, k);
  const double slack = 64 * std::numeric_limits<double>::epsilon() * std::fabs(lk.back());
  for (int t = 1; t < k; ++t)
    EXPECT_GE(lk[std::size_t(t)], lk[std::size_t(t - 1)] - slack) << "iteration " << t + 1;
  const Mix last = refgaps(full, obs, r.par, false, {});
  EXPECT_GE(last.loglik, lk.back() - slack - 1e-12 * last.scale);
  EXPECT_GT(lk.back(), lk.front());
}

const GapCase kGapCases[] = {
    {"G1Qb1Qc1Ne1Rate10", 40, 8, 2, 1, 1, 1, 1, 3, 0, false, 0.1, 1},
    {"G1Qb2Ne2Rate30", 40, 8, 2, 2, 1, 2, 1, 3, 0, false, 0.3, 2},
    {"G2Qb2SharedRate10", 60, 8, 2, 2, 1, 1, 2, 3, 1, false, 0.1, 3},
    {"G2Qb1SharedIdentityRate30", 60, 6, 2, 1, 6, 1, 2, 4, 1, true, 0.3, 4},
    {"G3Qb2Ne2SharedRate30", 90, 8, 2, 2, 1, 2, 3, 1, 1, false, 0.3, 5},
    {"G3Qb2DiagonalNoSharedRate10", 90, 8, 2, 2, 1, 1, 3, 4, 0, false, 0.1, 6},
    {"G2Qb2IdentityNe2Rate10", 60, 6, 2, 2, 6, 2, 2, 3, 1, true, 0.1, 7},
    {"G2ScalarDRate30", 60, 8, 2, 2, 1, 1, 2, 5, 0, false, 0.3, 8},
    {"G2ManyPatterns", 200, 12, 2, 2, 1, 2, 2, 3, 1, false, 0.3, 9},
};

INSTANTIATE_TEST_SUITE_P(Gaps, GapFit, ::testing::ValuesIn(kGapCases),
                         [](const auto& c) { return c.param.name; });

// Masks the engine refuses, with the engine still usable on complete data
// afterwards; the call must come before any iteration and only once.
TEST(GapsRefuse, BadMasksAndLateCalls) {
  const Block b = caseblock(kEngineCases[1], 5);
  const std::size_t nm = std::size_t(b.n) * b.m;
  std::vector<int> emptyrow(nm, 1), two(nm, 1), fine(nm, 1), negative(nm, 1);
  for (int j = 0; j < b.m; ++j) emptyrow[3 + std::size_t(j) * b.n] = 0;
  two[7] = 2;
  negative[5] = -1;
  fine[2] = 0;
  for (const auto* mk : {&emptyrow, &two, &negative}) {
    EngineRun r(b);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(corvane_engine_observe(r.e, mk->data()), CORVANE_ENGINE_BAD_CALL);
    EXPECT_EQ(corvane_engine_observe(r.e, nullptr), CORVANE_ENGINE_BAD_CALL);
    EXPECT_EQ(corvane_engine_observe(r.e, fine.data()), 0) << "a refused mask changes nothing";
    EXPECT_EQ(corvane_engine_observe(r.e, fine.data()), CORVANE_ENGINE_BAD_CALL);
  }
  EXPECT_EQ(corvane_engine_observe(nullptr, fine.data()), CORVANE_ENGINE_BAD_CALL);
  EngineRun late(b);
  int info = 0, done = 0;
  late.iterate(1, info, done);
  ASSERT_EQ(info, 0);
  EXPECT_EQ(corvane_engine_observe(late.e, fine.data()), CORVANE_ENGINE_BAD_CALL);
}

// One observed cell per profile (fewer than the host would keep): the engine
// runs or reports a status, but does not crash and leaves finite or
// reported results.
TEST(GapsRefuse, SparsestMaskRunsOrReports) {
  Block b = caseblock(kEngineCases[2], 5);
  std::vector<int> obs(std::size_t(b.n) * b.m, 0);
  for (int i = 0; i < b.n; ++i) obs[i + std::size_t(i % b.m) * b.n] = 1;
  b.y = holes(b, obs);
  Masked r(b, obs);
  ASSERT_EQ(r.observed, 0);
  int info = 0, done = 0;
  const std::vector<double> lk = r.iterate(5, info, done);
  EXPECT_TRUE(info == 0 || done < 5) << info;
  for (int t = 0; t < done; ++t) EXPECT_TRUE(std::isfinite(lk[std::size_t(t)]));
}

}  // namespace
}  // namespace corvane::test
