// The blocked profile passes of estep, mstepd and mstepeb (and the BLAS
// products of bgain, vtgv and mstepc) against the straightforward
// per-profile forms of tests/reference on the same inputs: block sizes of
// one profile, odd sizes, sizes that do not divide n, one block larger than
// n and the default; one and several components; several error groups with
// fractional weights; theta = 0; a large common offset of data and means.
// The early exits of the E-step leave the same partial outputs, bit for bit,
// on fixtures where both forms compute every log-density exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "reference/reference.hpp"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -1234.5;

// Largest |a - b| against the largest |b|: agreement relative to the scale of
// the whole array.
double normrel(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0, s = 0.0;
  for (std::size_t e = 0; e < a.size() && e < b.size(); ++e) {
    d = std::fmax(d, std::fabs(a[e] - b[e]));
    s = std::fmax(s, std::fabs(b[e]));
    if (std::isnan(a[e]) != std::isnan(b[e])) return INFINITY;
  }
  return s > 0.0 ? d / s : d;
}

// Largest |a - b| / bound over the entries: agreement against an entrywise
// bound on the magnitude of the terms (the same formula evaluated on
// absolute values), for results that cancel.
double boundrel(const std::vector<double>& a, const std::vector<double>& b,
                const std::vector<double>& bound) {
  double r = 0.0;
  for (std::size_t e = 0; e < b.size(); ++e)
    r = std::fmax(r, std::fabs(a[e] - b[e]) / bound[e]);
  return r;
}

std::vector<double> absval(std::vector<double> a) {
  for (double& e : a) e = std::fabs(e);
  return a;
}

struct Case {
  const char* name;
  int n, m, g, p, qb, qc, ne;
  int nb;           // rows per block; 0: the routines' default
  bool theta0;      // theta_k = 0, so C_k = 0 and ginv_k = binv_k
  bool fractional;  // rows of w split over several groups, one row zero
  double offset;    // common offset added to data and means
  unsigned seed;
  bool oddweights = false;  // after the E-step: a zero and a negative weight
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One iteration's inputs, consistent as in a fit: random parameters, the
// covariances from buildcov, the posteriors and sums from the reference
// E-step, the pooled inverses from poolinv.
struct Inputs {
  int n, m, g, p, qb, qc, ne;
  Dense y, mu, x, u, v, w;
  std::vector<double> pro, sigma, dmat, theta, wsum, xproj;
  std::vector<double> amat, bmat, binv, cmat, smat, ginv;
  std::vector<double> tau, nk, rsum;
  std::vector<double> estau;  // tau as the E-step left it
  double loglik = 0.0;
};

Inputs inputs(const Case& c) {
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.3, 1.5);
  Inputs in;
  in.n = c.n, in.m = c.m, in.g = c.g, in.p = c.p, in.qb = c.qb, in.qc = c.qc,
  in.ne = c.ne;
  const int n = c.n, m = c.m, g = c.g;
  in.x = randmat(m, c.p, rng);
  in.u = randmat(m, c.qb, rng, 0.7);
  in.v = randmat(m, c.qc, rng, 0.5);
  in.w = Dense(m, c.ne);
  for (int j = 1; j <= m; ++j) {
    if (!c.fractional) {
      in.w(j, 1 + (j - 1) % c.ne) = 1.0;
    } else if (j == 2 && m > 2) {
      // measurement 2 belongs to no group
    } else {
      const double a = 0.25 + 0.5 * ((j % 3) / 2.0);
      in.w(j, 1 + (j - 1) % c.ne) = a;
      in.w(j, 1 + j % c.ne) += 1.0 - a;
    }
  }
  in.wsum.assign(c.ne, 0.0);
  for (int l = 1; l <= c.ne; ++l)
    for (int j = 1; j <= m; ++j) in.wsum[l - 1] += in.w(j, l);
  in.pro.assign(g, 0.0);
  double ps = 0.0;
  for (double& e : in.pro) ps += (e = unif(rng));
  for (double& e : in.pro) e /= ps;
  in.sigma.assign(std::size_t(c.ne) * g, 0.0);
  for (double& e : in.sigma) e = unif(rng);
  std::vector<Dense> ds;
  for (int k = 1; k <= g; ++k) ds.push_back(randspd(c.qb, rng, 0.5));
  for (Dense& d : ds)
    for (double& e : d.a) e *= 0.3;
  in.dmat = pack(ds);
  in.theta.assign(g, 0.0);
  if (!c.theta0)
    for (double& e : in.theta) e = 0.5 * unif(rng);

  in.mu = randmat(m, g, rng, 1.5);
  for (double& e : in.mu.a) e += c.offset;
  in.y = Dense(n, m);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % g;
    for (int j = 1; j <= m; ++j) in.y(i, j) = in.mu(j, k) + 1.2 * z(rng);
  }

  const std::size_t mm = std::size_t(m) * m * g;
  for (auto* s : {&in.amat, &in.bmat, &in.binv, &in.cmat, &in.smat, &in.ginv})
    s->assign(mm, kNaN);
  Dense vvt = matmul(in.v, transpose(in.v));
  int info = -9;
  buildcov(m, g, c.qb, c.ne, in.u.data(), in.w.data(), vvt.data(),
           in.sigma.data(), in.dmat.data(), in.theta.data(), in.bmat.data(),
           in.binv.data(), in.cmat.data(), in.smat.data(), in.amat.data(),
           info);
  EXPECT_EQ(info, 0);
  in.tau.assign(std::size_t(n) * g, kNaN);
  in.nk.assign(g, kNaN);
  in.rsum.assign(std::size_t(m) * g, kNaN);
  ref::estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), n, m,
             g, in.tau.data(), in.loglik, in.nk.data(), in.rsum.data(), info);
  EXPECT_EQ(info, 0);
  in.estau = in.tau;
  if (c.oddweights) {
    // The accumulations take tau as it comes: a profile without weight and
    // one with a negative weight (nk and rsum are left as the E-step gave).
    in.tau[0] = 0.0;
    in.tau[1 + std::size_t(g - 1) * n] = -0.3;
  }
  poolinv(m, g, in.bmat.data(), in.cmat.data(), in.nk.data(), in.ginv.data(),
          info);
  EXPECT_EQ(info, 0);
  in.xproj.assign(std::size_t(c.p) * m, kNaN);
  projx(in.x.data(), in.xproj.data(), m, c.p, info);
  EXPECT_EQ(info, 0);
  return in;
}

constexpr double kRel = 1e-12;

class Blocked : public ::testing::TestWithParam<Case> {};

TEST_P(Blocked, EstepAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  const Inputs in = inputs(c);
  std::vector<double> tau(in.tau.size(), kNaN), nk(in.g, kNaN),
      rsum(in.rsum.size(), kNaN);
  double loglik = kNaN;
  int info = -9;
  if (c.nb == 0)
    estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n,
          in.m, in.g, tau.data(), loglik, nk.data(), rsum.data(), info);
  else
    estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n,
          in.m, in.g, tau.data(), loglik, nk.data(), rsum.data(), info, c.nb);
  EXPECT_EQ(info, 0);
  EXPECT_LE(normrel(tau, in.estau), kRel);
  EXPECT_LE(normrel(nk, in.nk), kRel);
  EXPECT_LE(normrel(rsum, in.rsum), kRel * std::fmax(1.0, c.offset));
  EXPECT_NEAR(loglik, in.loglik, kRel * std::fabs(in.loglik));
}

TEST_P(Blocked, MstepdAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  const Inputs in = inputs(c);
  const std::size_t qq = std::size_t(in.qb) * in.qb * in.g;
  std::vector<double> want(qq, kNaN), got(qq, kNaN);
  ref::mstepd(in.y.data(), in.u.data(), in.cmat.data(), in.binv.data(),
              in.ginv.data(), in.mu.data(), in.dmat.data(), in.tau.data(),
              in.nk.data(), in.rsum.data(), in.qb, in.n, in.m, in.g,
              want.data());
  if (c.nb == 0)
    mstepd(in.y.data(), in.u.data(), in.cmat.data(), in.binv.data(),
           in.ginv.data(), in.mu.data(), in.dmat.data(), in.tau.data(),
           in.nk.data(), in.rsum.data(), in.qb, in.n, in.m, in.g, got.data());
  else
    mstepd(in.y.data(), in.u.data(), in.cmat.data(), in.binv.data(),
           in.ginv.data(), in.mu.data(), in.dmat.data(), in.tau.data(),
           in.nk.data(), in.rsum.data(), in.qb, in.n, in.m, in.g, got.data(),
           c.nb);
  EXPECT_LE(normrel(got, want), kRel);

  // The gains themselves, BLAS products against plain sums, each entry
  // within kRel of the same products of absolute values.
  const std::size_t qm = std::size_t(in.qb) * in.m * in.g;
  std::vector<double> p1(qm), p2(qm), pc1(qm), pc2(qm), q1(qq), q2(qq),
      qc1(qq), qc2(qq), pa(qm), pca(qm), qa(qq), qca(qq);
  ref::bgain(in.u.data(), in.cmat.data(), in.binv.data(), in.ginv.data(),
             in.dmat.data(), in.m, in.qb, in.g, p1.data(), pc1.data(),
             q1.data(), qc1.data());
  bgain(in.u.data(), in.cmat.data(), in.binv.data(), in.ginv.data(),
        in.dmat.data(), in.m, in.qb, in.g, p2.data(), pc2.data(), q2.data(),
        qc2.data());
  ref::bgain(absval(in.u.a).data(), absval(in.cmat).data(),
             absval(in.binv).data(), absval(in.ginv).data(),
             absval(in.dmat).data(), in.m, in.qb, in.g, pa.data(), pca.data(),
             qa.data(), qca.data());
  EXPECT_LE(boundrel(p2, p1, pa), kRel);
  EXPECT_LE(boundrel(pc2, pc1, pca), kRel);
  EXPECT_LE(boundrel(q2, q1, qa), kRel);
  EXPECT_LE(boundrel(qc2, qc1, qca), kRel);
}

TEST_P(Blocked, MstepebAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  const Inputs in = inputs(c);
  std::vector<double> ss1(std::size_t(in.ne) * in.g, kNaN), ss2 = ss1,
      bs1(std::size_t(in.p) * in.g, kNaN), bs2 = bs1;
  ref::mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
               in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
               in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
               in.amat.data(), in.binv.data(), in.ginv.data(), ss1.data(),
               bs1.data());
  if (c.nb == 0)
    mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
            in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
            in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
            in.amat.data(), in.binv.data(), in.ginv.data(), ss2.data(),
            bs2.data());
  else
    mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
            in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
            in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
            in.amat.data(), in.binv.data(), in.ginv.data(), ss2.data(),
            bs2.data(), c.nb);
  EXPECT_LE(normrel(ss2, ss1), kRel);
  EXPECT_LE(normrel(bs2, bs1), kRel);
}

TEST_P(Blocked, MstepcAgreesWithPlainSums) {
  const Case& c = GetParam();
  const Inputs in = inputs(c);
  std::vector<double> ch1(std::size_t(in.qc) * in.g, kNaN), ch2 = ch1,
      th1(in.g, kNaN), th2 = th1;
  ref::mstepc(in.v.data(), in.ginv.data(), in.theta.data(), in.nk.data(),
              in.rsum.data(), in.m, in.qc, in.g, ch1.data(), th1.data());
  mstepc(in.v.data(), in.ginv.data(), in.theta.data(), in.nk.data(),
         in.rsum.data(), in.m, in.qc, in.g, ch2.data(), th2.data());
  // Bounds from absolute values: chat of |v|, |ginv|, |rsum|, and for thsum
  // ||chat||^2 + qc theta + theta^2 nk tr(|v|^T |ginv| |v|), whose last two
  // terms cancel in thsum itself.
  std::vector<double> cha(ch1.size()), tha(in.g), fa(std::size_t(in.qc) * in.m * in.g),
      ta(in.g);
  ref::mstepc(absval(in.v.a).data(), absval(in.ginv).data(), in.theta.data(),
              in.nk.data(), absval(in.rsum).data(), in.m, in.qc, in.g,
              cha.data(), tha.data());
  ref::vtgv(absval(in.v.a).data(), absval(in.ginv).data(), in.m, in.qc, in.g,
            fa.data(), ta.data());
  for (int k = 1; k <= in.g; ++k) {
    const double th = in.theta[k - 1];
    double s = in.qc * th + th * th * in.nk[k - 1] * ta[k - 1];
    for (int b = 1; b <= in.qc; ++b) {
      const double cb = cha[(b - 1) + std::size_t(k - 1) * in.qc];
      s += cb * cb;
    }
    tha[k - 1] = s;
  }
  EXPECT_LE(boundrel(ch2, ch1, cha), kRel);
  EXPECT_LE(boundrel(th2, th1, tha), kRel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Blocked,
    ::testing::Values(
        Case{"SmallBlocksOfTwo", 5, 3, 2, 2, 1, 1, 1, 2, false, false, 0.0, 61u},
        Case{"BlocksOfOneProfile", 7, 4, 3, 2, 2, 2, 2, 1, false, false, 0.0, 62u},
        Case{"OddBlockNotDividingN", 37, 5, 3, 2, 2, 1, 1, 7, false, false, 0.0, 63u},
        Case{"BlockLargerThanN", 9, 4, 2, 2, 2, 2, 1, 1000, false, false, 0.0, 64u},
        Case{"OneComponent", 23, 4, 1, 2, 2, 1, 1, 5, false, false, 0.0, 65u},
        Case{"SeveralGroupsFractionalWeights", 29, 6, 3, 3, 2, 2, 3, 4, false, true, 0.0, 66u},
        Case{"ThetaZero", 19, 4, 2, 2, 2, 2, 2, 3, true, false, 0.0, 67u},
        Case{"LargeCommonOffset", 41, 4, 2, 2, 1, 1, 1, 6, false, false, 1e4, 68u},
        Case{"DefaultBlocksSeveral", 1500, 24, 3, 4, 2, 1, 1, 0, false, false, 0.0, 69u},
        Case{"DefaultBlocksWideProfiles", 700, 48, 2, 4, 2, 48, 3, 0, false, true, 0.0, 70u},
        Case{"ZeroAndNegativeWeights", 17, 4, 3, 2, 2, 1, 2, 5, false, true, 0.0, 71u, true}),
    corvane::test::ByName());

// ---------------------------------------------------------------------------
// Early exits. Fixtures on which both forms compute every log-density
// exactly: Sigma_k = diag(1, 4, 16) (factor diag(1, 2, 4), whose solves
// divide or multiply by powers of two), data and means on a grid of
// eighths, so every residual, solve and sum of squares is exact in any order.
// The posteriors, nk, rsum and loglik of the two forms then come from the
// same log-densities through the same per-row arithmetic and must agree bit
// for bit, whatever the block size.

struct Out {
  std::vector<double> tau, nk, rsum;
  double loglik = kSentinel;
  int info = -99;
};

struct ExactProblem {
  int n, m = 3, g;
  std::vector<double> y, pro, mu, smat;
};

ExactProblem exactproblem(int n, int g, int far, double farval,
                          unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> grid(-40, 40);
  ExactProblem p;
  p.n = n;
  p.g = g;
  p.y.resize(std::size_t(n) * p.m);
  for (double& e : p.y) e = grid(rng) / 8.0;
  if (far > 0)
    for (int j = 1; j <= p.m; ++j) p.y[(far - 1) + std::size_t(j - 1) * n] = farval;
  p.mu.resize(std::size_t(p.m) * g);
  for (double& e : p.mu) e = grid(rng) / 16.0;
  p.pro.assign(g, 1.0 / g);
  for (int k = 1; k <= g; ++k) {
    Dense s(3, 3, kNaN);  // strict lower triangle must not be read
    s(1, 1) = 1.0, s(1, 2) = 0.0, s(1, 3) = 0.0;
    s(2, 2) = 4.0, s(2, 3) = 0.0, s(3, 3) = 16.0;
    p.smat.insert(p.smat.end(), s.a.begin(), s.a.end());
  }
  return p;
}

Out runexact(const ExactProblem& p, int nb) {
  Out o;
  o.tau.assign(std::size_t(p.n) * p.g, kSentinel);
  o.nk.assign(p.g, kSentinel);
  o.rsum.assign(std::size_t(p.m) * p.g, kSentinel);
  if (nb == 0)
    ref::estep(p.y.data(), p.pro.data(), p.mu.data(), p.smat.data(), p.n, p.m,
               p.g, o.tau.data(), o.loglik, o.nk.data(), o.rsum.data(), o.info);
  else
    estep(p.y.data(), p.pro.data(), p.mu.data(), p.smat.data(), p.n, p.m, p.g,
          o.tau.data(), o.loglik, o.nk.data(), o.rsum.data(), o.info, nb);
  return o;
}

void expectsamebits(const Out& a, const Out& b, const std::string& what) {
  EXPECT_EQ(a.info, b.info) << what;
  EXPECT_TRUE(samebits(a.loglik, b.loglik)) << what << " loglik " << a.loglik
                                            << " vs " << b.loglik;
  for (std::size_t e = 0; e < b.tau.size(); ++e)
    EXPECT_TRUE(samebits(a.tau[e], b.tau[e]))
        << what << " tau entry " << e << ": " << a.tau[e] << " vs " << b.tau[e];
  for (std::size_t e = 0; e < b.nk.size(); ++e)
    EXPECT_TRUE(samebits(a.nk[e], b.nk[e])) << what << " nk " << e;
  for (std::size_t e = 0; e < b.rsum.size(); ++e)
    EXPECT_TRUE(samebits(a.rsum[e], b.rsum[e])) << what << " rsum " << e;
}

struct ExitCase {
  const char* name;
  int n, g;
  int far;        // profile placed far away (0: none), where the guard fires
  double farval;  // its value in every measurement
  int badk;     // component whose Sigma fails (0: none)
  double bad[3];  // its diagonal when it fails
  int info;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class BlockedExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(BlockedExit, SamePartialOutputsAsPerProfileForm) {
  const ExitCase& c = GetParam();
  ExactProblem p = exactproblem(c.n, c.g, c.far, c.farval, 80u + unsigned(c.n));
  if (c.badk > 0) {
    double* s = p.smat.data() + std::size_t(c.badk - 1) * 9;
    s[0] = c.bad[0], s[4] = c.bad[1], s[8] = c.bad[2];
  }
  const Out want = runexact(p, 0);
  ASSERT_EQ(want.info, c.info);
  ASSERT_EQ(want.loglik, kLoglikFail);
  for (int nb : {1, 2, 3, 4, 5, 6, 7, 11, 1000})
    expectsamebits(runexact(p, nb), want, "nb=" + std::to_string(nb));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedExit,
    ::testing::Values(
        // Guard at profile 6: mid-block for nb = 4 (second row of block 2),
        // first row of a block for nb = 5, last row for nb = 2, 3 and 6.
        ExitCase{"TinySumAtProfileSix", 13, 2, 6, 1e200, 0, {0, 0, 0}, 0},
        ExitCase{"TinySumAtFirstProfile", 9, 3, 1, 1e200, 0, {0, 0, 0}, 0},
        ExitCase{"TinySumAtLastProfile", 11, 2, 11, 1e200, 0, {0, 0, 0}, 0},
        // An infinite profile: its residuals are infinite, so adding its
        // (zero) posteriors into rsum would leave NaN there.
        ExitCase{"TinySumAtInfiniteProfile", 13, 2, 6, INFINITY, 0, {0, 0, 0}, 0},
        // Minor 2 of Sigma_2 not positive definite: column 1 holds
        // log-densities, columns 2..3 and nk, rsum keep the sentinel.
        ExitCase{"FactorisationAtSecondComponent", 10, 3, 0, 0, 2, {1, -4, 16}, 2},
        ExitCase{"FactorisationAtFirstComponent", 10, 3, 0, 0, 1, {0, 4, 16}, 1},
        // U_3 = diag(1e10, 1, 1e-145): dmax >= 1 and dmin <= dmax * 1.49e-154.
        ExitCase{"ConditioningAtThirdComponent", 10, 3, 0, 0, 3, {1e20, 1, 1e-290}, -2}),
    corvane::test::ByName());

// The exact fixture without an exit, as a check that it is exact: every
// block size gives the reference's bits.
TEST(BlockedExact, FullPassSameBitsAsPerProfileForm) {
  const ExactProblem p = exactproblem(17, 3, 0, 0.0, 90u);
  const Out want = runexact(p, 0);
  ASSERT_EQ(want.info, 0);
  for (int nb : {1, 4, 16, 17, 100})
    expectsamebits(runexact(p, nb), want, "nb=" + std::to_string(nb));
}

}  // namespace
}  // namespace corvane::test
