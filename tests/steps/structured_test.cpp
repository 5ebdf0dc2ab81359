// The structured passes (lowform, lowrank, and estep and mstepeb through a
// Lowrank) against the straightforward per-profile forms of tests/reference
// on the same inputs: one and several components, qb = 1..3, the shared
// effect with v = I and with a general v of one or two columns, several error
// groups with fractional weights, zero and negative weights, block sizes that
// do not divide n, and variance ratios D/A from 1e-4 to 1e4 (the largest
// take the sum form of the quadratic forms, where the difference would
// cancel). Then the components the forms cannot describe (D_k indefinite, an
// error variance 0) and profiles with Inf or NaN, which must behave as on the
// dense path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "kernels/kernels.hpp"
#include "reference/reference.hpp"
#include "steps/blocks.hpp"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRel = 1e-10;

// Largest |a - b| against the largest |b|; a NaN in one but not the other is
// infinitely far.
double normrel(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0, s = 0.0;
  for (std::size_t e = 0; e < a.size() && e < b.size(); ++e) {
    if (std::isnan(a[e]) != std::isnan(b[e])) return INFINITY;
    d = std::fmax(d, std::fabs(a[e] - b[e]));
    s = std::fmax(s, std::fabs(b[e]));
  }
  return s > 0.0 ? d / s : d;
}

struct Case {
  const char* name;
  int n, m, g, qb, qc, ne;
  int nb;         // rows per block
  bool vident;    // v = I (qc = m), so v v^T is diagonal
  double dscale;  // scale of D_k against the error variances (about 0.3 to 1.5)
  int form;       // the form every component of Sigma must take
  bool oddweights = false;  // a zero and a negative weight after the E-step
  bool fractional = false;  // rows of w split over two groups
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One iteration's inputs as in a fit, with the structured forms of Sigma_k
// and of B_k. The profiles carry random effects drawn from D_k, so that with
// a large D/A most of each residual lies in the span of u.
struct Inputs {
  int n, m, g, p, qb, qc, ne, rs;
  Dense y, mu, x, u, v, w, vvt;
  std::vector<double> pro, sigma, dmat, theta, wsum, xproj;
  std::vector<double> amat, bmat, binv, cmat, smat, ginv;
  std::vector<double> tau, nk, rsum, estau;
  double loglik = 0.0;
  // Arrays of the two forms: s for Sigma_k, b for B_k.
  std::vector<double> sdelta, slmat, smmat, sdinv, slf, spe, sqe;
  std::vector<double> bdelta, blmat, bmmat, bdinv, blf, bpe, bqe, scr;
  std::vector<int> smode, bmode;
  Lowrank sform() {
    return {rs, g, sdinv.data(), slf.data(), spe.data(), sqe.data(),
            smode.data()};
  }
  Lowrank bform() {
    return {qb, g, bdinv.data(), blf.data(), bpe.data(), bqe.data(),
            bmode.data()};
  }
};

// The forms of kind sk (Sigma_k) and kLowB (B_k) at the inputs' parameters.
void buildforms(Inputs& in, int sk) {
  const int m = in.m, g = in.g, rs = in.rs, qb = in.qb;
  auto sized = [](std::vector<double>& a, std::size_t s) { a.assign(s, kNaN); };
  sized(in.sdelta, std::size_t(m) * g);
  sized(in.slmat, std::size_t(m) * rs);
  sized(in.smmat, std::size_t(rs) * rs * g);
  sized(in.sdinv, std::size_t(m) * g);
  for (auto* a : {&in.slf, &in.spe, &in.sqe}) sized(*a, std::size_t(m) * rs * g);
  sized(in.bdelta, std::size_t(m) * g);
  sized(in.blmat, std::size_t(m) * qb);
  sized(in.bmmat, std::size_t(qb) * qb * g);
  sized(in.bdinv, std::size_t(m) * g);
  for (auto* a : {&in.blf, &in.bpe, &in.bqe}) sized(*a, std::size_t(m) * qb * g);
  in.scr.assign(std::size_t(lowrankscratch(std::max(rs, qb))), kNaN);
  in.smode.assign(g, -1);
  in.bmode.assign(g, -1);
  lowform(m, g, qb, in.qc, sk, in.u.data(), in.v.data(), in.vvt.data(),
          in.amat.data(), in.dmat.data(), in.theta.data(), in.sdelta.data(),
          in.slmat.data(), in.smmat.data());
  lowrank(m, g, in.sdelta.data(), in.slmat.data(), in.smmat.data(),
          in.scr.data(), in.sform());
  lowform(m, g, qb, in.qc, kLowB, in.u.data(), in.v.data(), in.vvt.data(),
          in.amat.data(), in.dmat.data(), in.theta.data(), in.bdelta.data(),
          in.blmat.data(), in.bmmat.data());
  lowrank(m, g, in.bdelta.data(), in.blmat.data(), in.bmmat.data(),
          in.scr.data(), in.bform());
}

// The covariances from buildcov, posteriors and sums from the reference
// E-step, pooled inverses from poolinv, then the forms.
void finish(Inputs& in, bool oddweights) {
  const int n = in.n, m = in.m, g = in.g;
  const std::size_t mm = std::size_t(m) * m * g;
  for (auto* s : {&in.amat, &in.bmat, &in.binv, &in.cmat, &in.smat, &in.ginv})
    s->assign(mm, kNaN);
  in.vvt = matmul(in.v, transpose(in.v));
  int info = -9;
  buildcov(m, g, in.qb, in.ne, in.u.data(), in.w.data(), in.vvt.data(),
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
  if (oddweights) {
    in.tau[0] = 0.0;
    in.tau[1 + std::size_t(g - 1) * n] = -0.3;
  }
  poolinv(m, g, in.bmat.data(), in.cmat.data(), in.nk.data(), in.ginv.data(),
          info);
  EXPECT_EQ(info, 0);
  in.xproj.assign(std::size_t(in.p) * m, kNaN);
  projx(in.x.data(), in.xproj.data(), m, in.p, info);
  EXPECT_EQ(info, 0);
}

Inputs inputs(const Case& c, unsigned seed = 5u) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.3, 1.5);
  Inputs in;
  const int n = c.n, m = c.m, g = c.g, qc = c.vident ? c.m : c.qc;
  in.n = n, in.m = m, in.g = g, in.p = 2, in.qb = c.qb, in.qc = qc,
  in.ne = c.ne;
  in.rs = c.vident ? c.qb : c.qb + qc;
  in.x = randmat(m, in.p, rng);
  in.u = randmat(m, c.qb, rng, 0.7);
  in.v = c.vident ? identity(m) : randmat(m, qc, rng, 0.5);
  in.w = Dense(m, c.ne);
  for (int j = 1; j <= m; ++j) {
    const double a = c.fractional ? 0.25 + 0.5 * ((j % 3) / 2.0) : 1.0;
    in.w(j, 1 + (j - 1) % c.ne) = a;
    in.w(j, 1 + j % c.ne) += 1.0 - a;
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
    for (double& e : d.a) e *= 0.3 * c.dscale;
  in.dmat = pack(ds);
  in.theta.assign(g, 0.0);
  for (double& e : in.theta) e = 0.5 * unif(rng);
  in.mu = randmat(m, g, rng, 1.5);
  in.y = Dense(n, m);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % g;
    // b_i ~ N(0, D_k) by the factor L L^T = D_k of the reference arithmetic.
    const Dense& d = ds[std::size_t(k - 1)];
    std::vector<double> e(c.qb), b(c.qb, 0.0);
    for (double& t : e) t = z(rng);
    Dense l(c.qb, c.qb);
    for (int a = 1; a <= c.qb; ++a)
      for (int bb = 1; bb <= a; ++bb) {
        double s = d(a, bb);
        for (int t = 1; t < bb; ++t) s -= l(a, t) * l(bb, t);
        l(a, bb) = a == bb ? std::sqrt(s) : s / l(bb, bb);
      }
    for (int a = 1; a <= c.qb; ++a)
      for (int t = 1; t <= a; ++t) b[a - 1] += l(a, t) * e[t - 1];
    for (int j = 1; j <= m; ++j) {
      double s = in.mu(j, k) + 0.9 * z(rng);
      for (int a = 1; a <= c.qb; ++a) s += in.u(j, a) * b[a - 1];
      in.y(i, j) = s;
    }
  }
  finish(in, c.oddweights);
  buildforms(in, c.vident ? kLowVdiag : kLowV);
  return in;
}

class Structured : public ::testing::TestWithParam<Case> {};

TEST_P(Structured, FormsTakenAsTheBoundSays) {
  const Case& c = GetParam();
  Inputs in = inputs(c);
  for (int k = 1; k <= in.g; ++k) {
    EXPECT_EQ(in.smode[k - 1], c.form) << "k = " << k;
    EXPECT_NE(in.bmode[k - 1], kFormDense) << "k = " << k;
  }
}

TEST_P(Structured, EstepAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  Inputs in = inputs(c);
  std::vector<double> tau(in.tau.size(), kNaN), nk(in.g, kNaN),
      rsum(in.rsum.size(), kNaN);
  double loglik = kNaN;
  int info = -9;
  const Lowrank lr = in.sform();
  estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n, in.m,
        in.g, tau.data(), loglik, nk.data(), rsum.data(), info, c.nb, &lr);
  EXPECT_EQ(info, 0);
  EXPECT_LE(normrel(tau, in.estau), kRel);
  EXPECT_LE(normrel(nk, in.nk), kRel);
  EXPECT_LE(normrel(rsum, in.rsum), kRel);
  EXPECT_NEAR(loglik, in.loglik, kRel * std::fabs(in.loglik));
}

// The closing E-step runs on B_k through the form of B_k.
TEST_P(Structured, ClosingEstepAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  Inputs in = inputs(c);
  std::vector<double> t1(in.tau.size(), kNaN), t2 = t1, nk1(in.g, kNaN),
      nk2 = nk1, rs1(in.rsum.size(), kNaN), rs2 = rs1;
  double ll1 = kNaN, ll2 = kNaN;
  int i1 = -9, i2 = -9;
  ref::estep(in.y.data(), in.pro.data(), in.mu.data(), in.bmat.data(), in.n,
             in.m, in.g, t1.data(), ll1, nk1.data(), rs1.data(), i1);
  const Lowrank lr = in.bform();
  estep(in.y.data(), in.pro.data(), in.mu.data(), in.bmat.data(), in.n, in.m,
        in.g, t2.data(), ll2, nk2.data(), rs2.data(), i2, c.nb, &lr);
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 0);
  EXPECT_LE(normrel(t2, t1), kRel);
  EXPECT_LE(normrel(nk2, nk1), kRel);
  EXPECT_LE(normrel(rs2, rs1), kRel);
  EXPECT_NEAR(ll2, ll1, kRel * std::fabs(ll1));
}

TEST_P(Structured, MstepebAgreesWithPerProfileForm) {
  const Case& c = GetParam();
  Inputs in = inputs(c);
  std::vector<double> ss1(std::size_t(in.ne) * in.g, kNaN), ss2 = ss1,
      bs1(std::size_t(in.p) * in.g, kNaN), bs2 = bs1;
  ref::mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
               in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
               in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
               in.amat.data(), in.binv.data(), in.ginv.data(), ss1.data(),
               bs1.data());
  const Lowrank lr = in.bform();
  mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
          in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
          in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
          in.amat.data(), in.binv.data(), in.ginv.data(), ss2.data(),
          bs2.data(), c.nb, &lr);
  EXPECT_LE(normrel(ss2, ss1), kRel);
  EXPECT_LE(normrel(bs2, bs1), kRel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Structured,
    ::testing::Values(
        Case{"OneComponentVIdentity", 13, 12, 1, 1, 0, 1, 5, true, 1.0, kFormDiff},
        Case{"ThreeComponentsQb2", 41, 12, 3, 2, 0, 1, 16, true, 1.0, kFormDiff},
        Case{"Qb3TwoGroups", 37, 12, 2, 3, 0, 2, 7, true, 1.0, kFormDiff, false,
             true},
        Case{"GeneralVOneColumn", 29, 12, 3, 2, 1, 1, 9, false, 1.0, kFormDiff},
        Case{"GeneralVTwoColumnsQb3", 23, 15, 2, 3, 2, 3, 4, false, 1.0,
             kFormDiff, false, true},
        Case{"SmallRatio", 30, 10, 2, 2, 0, 1, 7, true, 1e-4, kFormDiff},
        Case{"LargeRatioSumForm", 30, 10, 2, 2, 0, 1, 7, true, 1e4, kFormSum},
        Case{"LargeRatioGeneralV", 25, 12, 3, 1, 1, 2, 6, false, 1e4, kFormSum},
        Case{"ZeroAndNegativeWeights", 17, 9, 2, 2, 0, 1, 5, true, 1.0,
             kFormDiff, true},
        Case{"OneProfilePerBlock", 9, 9, 3, 2, 1, 1, 1, false, 3.0, kFormDiff},
        Case{"RowsNotMultipleOfChunk", 7, 8, 2, 2, 0, 1, 6, true, 1.0,
             kFormDiff}),
    ByName());

// At a large D/A the difference form of the quadratic forms cancels: with
// Sigma = delta I + u D u^T, u orthonormal (two columns of a 16 by 16
// Hadamard matrix over 4, exact in binary) and D = diag(d, d/2), a profile
// z has z^T Sigma^-1 z = sum_b (h_b^T z)^2 / (delta + D_bb) over the columns
// h_b of u plus |z - u u^T z|^2 / delta, computed here in long double. The
// sum of the forms over the profiles is the difference of the
// log-likelihoods of the data and of profiles equal to the mean (the
// constants cancel). The sum form keeps it near rounding at d/delta = 1e8,
// where the difference form loses several digits.
struct Hadamard {
  static constexpr int m = 16;
  Dense h{m, m};
  Hadamard() {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j)
        h(i + 1, j + 1) = (__builtin_popcount(unsigned(i & j)) % 2 ? -0.25 : 0.25);
  }
};

double sumforms(int form, double& exact) {
  const Hadamard hd;
  const int m = Hadamard::m, n = 24, qb = 2;
  const double delta = 0.75, d = 1e8 * delta;
  Dense u(m, qb), vi = identity(m), w(m, 1, 1.0);
  for (int j = 1; j <= m; ++j) u(j, 1) = hd.h(j, 2), u(j, 2) = hd.h(j, 5);
  const std::vector<double> sigma{0.5}, theta{0.25}, dmat{d, 0.0, 0.0, d / 2},
      pro{1.0};
  Dense mu(m, 1);
  std::mt19937_64 rng(21u);
  std::normal_distribution<double> z(0.0, 1.0);
  for (double& e : mu.a) e = z(rng);
  Dense y(n, m), y0(n, m);
  long double q = 0.0L;
  for (int i = 1; i <= n; ++i) {
    const double c1 = std::sqrt(d) * z(rng), c2 = std::sqrt(d / 2) * z(rng);
    for (int j = 1; j <= m; ++j) {
      y(i, j) = mu(j, 1) + c1 * u(j, 1) + c2 * u(j, 2) +
                std::sqrt(delta) * 0.3 * z(rng);
      y0(i, j) = mu(j, 1);
    }
    for (int b = 1; b <= m; ++b) {
      long double t = 0.0L;
      for (int j = 1; j <= m; ++j)
        t += (long double)hd.h(j, b) * ((long double)y(i, j) - mu(j, 1));
      const long double dv = b == 2 ? delta + d : b == 5 ? delta + d / 2 : delta;
      q += t * t / dv;
    }
  }
  exact = double(q / 2);
  const std::size_t mm = std::size_t(m) * m;
  std::vector<double> amat(mm), bmat(mm), binv(mm), cmat(mm), smat(mm);
  int info = -9;
  buildcov(m, 1, qb, 1, u.data(), w.data(), vi.data(), sigma.data(),
           dmat.data(), theta.data(), bmat.data(), binv.data(), cmat.data(),
           smat.data(), amat.data(), info);
  EXPECT_EQ(info, 0);
  std::vector<double> delt(m), lmat(std::size_t(m) * qb), mmat(qb * qb),
      dinv(m), lf(lmat.size()), pe(lmat.size()), qe(lmat.size()),
      scr(std::size_t(lowrankscratch(qb)));
  int mode = -1;
  const Lowrank lr{qb, 1, dinv.data(), lf.data(), pe.data(), qe.data(), &mode};
  lowform(m, 1, qb, m, kLowVdiag, u.data(), vi.data(), vi.data(), amat.data(),
          dmat.data(), theta.data(), delt.data(), lmat.data(), mmat.data());
  lowrank(m, 1, delt.data(), lmat.data(), mmat.data(), scr.data(), lr);
  EXPECT_EQ(mode, kFormSum);
  mode = form;
  std::vector<double> tau(n), nk(1), rs(m);
  double ll = 0.0, ll0 = 0.0;
  estep(y.data(), pro.data(), mu.data(), smat.data(), n, m, 1, tau.data(), ll,
        nk.data(), rs.data(), info, 8, &lr);
  estep(y0.data(), pro.data(), mu.data(), smat.data(), n, m, 1, tau.data(),
        ll0, nk.data(), rs.data(), info, 8, &lr);
  return ll0 - ll;
}

TEST(StructuredSumForm, KeepsPrecisionWhereTheDifferenceCancels) {
  double exact = 0.0;
  const double sum = sumforms(kFormSum, exact);
  const double diff = sumforms(kFormDiff, exact);
  EXPECT_NEAR(sum, exact, 1e-12 * exact);
  EXPECT_GT(std::fabs(diff - exact), 100.0 * std::fabs(sum - exact));
}

// expvec against the library's exp() over its whole range, the ends, the
// multiples of log 2 where the reduction switches and values near 0, two
// lanes at a time: within 4 units in the last place.
TEST(StructuredExp, WithinFourUlpOfExp) {
  std::vector<double> xs{0.0, -0.0, -1e-300, -1e-17, -0.5 * std::log(2.0),
                         -std::log(2.0), -708.0, -708.39, -1.0, -37.5};
  std::mt19937_64 rng(2u);
  std::uniform_real_distribution<double> unif(-708.4, 0.0);
  for (int t = 0; t < 4000; ++t) xs.push_back(unif(rng));
  for (int k = 1; k <= 1021; k += 17) xs.push_back(-k * std::log(2.0));
  if (xs.size() % 2 != 0) xs.push_back(-3.0);
  for (std::size_t e = 0; e < xs.size(); e += 2) {
    Pair x = {xs[e], xs[e + 1]};
    expvec(x);
    for (int l = 0; l < 2; ++l) {
      const double want = std::exp(xs[e + std::size_t(l)]);
      EXPECT_NEAR(x[l], want, 4.0 * kEps * want) << "x = " << xs[e + std::size_t(l)];
    }
  }
}

// Components the form cannot describe keep the dense path, component by
// component: D_1 indefinite (Sigma_1 and B_1 still positive definite);
// D_3 = 0, positive semidefinite, keeps its form.
TEST(StructuredFallback, ComponentsWithoutTheFormStayDense) {
  Case c{"", 21, 12, 3, 2, 1, 2, 5, false, 1.0, kFormDiff};
  Inputs in = inputs(c, 3u);
  const double d1[] = {0.05, 0.02, 0.02, -0.002};
  for (int e = 0; e < 4; ++e) {
    in.dmat[std::size_t(e)] = d1[e];
    in.dmat[std::size_t(8 + e)] = 0.0;
  }
  finish(in, false);
  buildforms(in, kLowV);
  EXPECT_EQ(in.smode[0], kFormDense);
  EXPECT_EQ(in.smode[1], kFormDiff);
  EXPECT_EQ(in.smode[2], kFormDiff);
  EXPECT_EQ(in.bmode[0], kFormDense);
  EXPECT_EQ(in.bmode[2], kFormDiff);
  std::vector<double> tau(in.tau.size(), kNaN), nk(in.g), rs(in.rsum.size());
  double ll = kNaN;
  int info = -9;
  const Lowrank lr = in.sform();
  estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n, in.m,
        in.g, tau.data(), ll, nk.data(), rs.data(), info, 4, &lr);
  EXPECT_EQ(info, 0);
  EXPECT_LE(normrel(tau, in.estau), kRel);
  EXPECT_NEAR(ll, in.loglik, kRel * std::fabs(in.loglik));
  std::vector<double> ss1(std::size_t(in.ne) * in.g, kNaN), ss2 = ss1,
      bs1(std::size_t(in.p) * in.g, kNaN), bs2 = bs1;
  ref::mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
               in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
               in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
               in.amat.data(), in.binv.data(), in.ginv.data(), ss1.data(),
               bs1.data());
  const Lowrank lb = in.bform();
  mstepeb(in.y.data(), in.mu.data(), in.sigma.data(), in.n, in.m, in.p,
          in.ne, in.g, in.tau.data(), in.nk.data(), in.rsum.data(),
          in.xproj.data(), in.w.data(), in.wsum.data(), in.cmat.data(),
          in.amat.data(), in.binv.data(), in.ginv.data(), ss2.data(),
          bs2.data(), 4, &lb);
  EXPECT_LE(normrel(ss2, ss1), kRel);
  EXPECT_LE(normrel(bs2, bs1), kRel);
}

// Profiles with Inf or NaN: every output, partial outputs of the exit
// included, as the dense path leaves them.
struct BadCase {
  const char* name;
  int row, col;
  double value;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class StructuredNonFinite : public ::testing::TestWithParam<BadCase> {};

TEST_P(StructuredNonFinite, AsTheDensePath) {
  const BadCase& bc = GetParam();
  Case c{"", 19, 12, 2, 2, 0, 1, 6, true, 1.0, kFormDiff};
  Inputs in = inputs(c, 4u);
  in.y(bc.row, bc.col) = bc.value;
  const std::size_t ng = in.tau.size();
  std::vector<double> t1(ng, kNaN), t2 = t1, nk1(in.g, kNaN), nk2 = nk1,
      rs1(in.rsum.size(), kNaN), rs2 = rs1;
  double ll1 = kNaN, ll2 = kNaN;
  int i1 = -9, i2 = -9;
  estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n, in.m,
        in.g, t1.data(), ll1, nk1.data(), rs1.data(), i1, 6);
  const Lowrank lr = in.sform();
  estep(in.y.data(), in.pro.data(), in.mu.data(), in.smat.data(), in.n, in.m,
        in.g, t2.data(), ll2, nk2.data(), rs2.data(), i2, 6, &lr);
  EXPECT_EQ(i2, i1);
  EXPECT_EQ(std::isnan(ll2), std::isnan(ll1));
  if (!std::isnan(ll1)) {
    EXPECT_NEAR(ll2, ll1, kRel * std::fabs(ll1));
  }
  for (std::size_t e = 0; e < ng; ++e) {
    EXPECT_EQ(std::isnan(t2[e]), std::isnan(t1[e])) << "entry " << e;
    EXPECT_EQ(std::isinf(t2[e]), std::isinf(t1[e])) << "entry " << e;
    if (std::isfinite(t1[e])) {
      EXPECT_NEAR(t2[e], t1[e], kRel * std::fmax(1.0, std::fabs(t1[e])))
          << "entry " << e;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredNonFinite,
    ::testing::Values(BadCase{"NaNFirstColumn", 3, 1, kNaN},
                      BadCase{"NaNLastRow", 19, 7, kNaN},
                      BadCase{"InfLastColumn", 8, 12,
                              std::numeric_limits<double>::infinity()},
                      BadCase{"MinusInfMiddle", 11, 5,
                              -std::numeric_limits<double>::infinity()},
                      BadCase{"HugeValue", 5, 3, 1e200}),
    ByName());

}  // namespace
}  // namespace corvane::test
