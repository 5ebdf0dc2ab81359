// estep: log-densities, posteriors, mixture log-likelihood, nk and rsum,
// checked against explicit inverses and log-determinants in long double, and
// the three early exits with what each leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "corvane.h"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr double kFail = 1.7976931348623157e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Problem {
  int n = 0, m = 0, g = 0;
  Dense y;                 // n by m, profile i is row i
  std::vector<double> pro;
  Dense mu;                // m by g
  std::vector<Dense> sig;  // Sigma_k, symmetric

  // The stack handed to estep: upper triangles of Sigma_k, NaN in every
  // strict lower triangle, which the routine must never read.
  std::vector<double> smat() const {
    std::vector<double> s;
    for (const Dense& sk : sig) {
      Dense t = sk;
      for (int j = 1; j <= m; ++j) {
        for (int i = j + 1; i <= m; ++i) {
          t(i, j) = kNaN;
        }
      }
      s.insert(s.end(), t.a.begin(), t.a.end());
    }
    return s;
  }
};

struct Result {
  std::vector<double> tau, nk, rsum;
  double loglik;
  int info = -999;
};

// Outputs prefilled with `fill`, so that entries left alone can be told
// from entries written.
Result run(const Problem& p, double fill) {
  Result r;
  r.tau.assign(std::size_t(p.n) * p.g, fill);
  r.nk.assign(p.g, fill);
  r.rsum.assign(std::size_t(p.m) * p.g, fill);
  r.loglik = fill;
  const std::vector<double> s = p.smat();
  estep(p.y.data(), p.pro.data(), p.mu.data(), s.data(), p.n, p.m, p.g,
        r.tau.data(), r.loglik, r.nk.data(), r.rsum.data(), r.info);
  return r;
}

double tauAt(const Result& r, const Problem& p, int i, int k) {
  return r.tau[(i - 1) + std::size_t(k - 1) * p.n];
}

// The reference: log f_k(y_i) = -(m log 2pi + log det Sigma_k + q) / 2 with
// q = r^T Sigma_k^-1 r from a Gauss-Jordan inverse, then the posteriors and
// log-likelihood by a long double log-sum-exp. nk, rsum and loglik are summed
// over profiles 1..upto.
struct Reference {
  Dense logf, tau, rsum;
  std::vector<double> nk;
  double loglik = 0.0;
  double logfTol = 0.0;  // bound on the error of any computed log-density
};

Reference reference(const Problem& p, int upto) {
  Reference ref;
  ref.logf = Dense(p.n, p.g);
  ref.tau = Dense(p.n, p.g);
  ref.rsum = Dense(p.m, p.g);
  ref.nk.assign(p.g, 0.0);
  const long double log2pi = std::log(2.0L * std::acos(-1.0L));
  for (int k = 1; k <= p.g; ++k) {
    const Dense& s = p.sig[k - 1];
    const Dense si = inverse(s);
    const long double ld = logdet(s);
    const double cond = p.m * maxabs(s) * maxabs(si);
    for (int i = 1; i <= p.n; ++i) {
      long double q = 0.0L;
      for (int a = 1; a <= p.m; ++a) {
        for (int b = 1; b <= p.m; ++b) {
          q += ((long double)p.y(i, a) - p.mu(a, k)) * si(a, b) *
               ((long double)p.y(i, b) - p.mu(b, k));
        }
      }
      const long double lf = -0.5L * (p.m * log2pi + ld + q);
      ref.logf(i, k) = double(lf);
      // A profile whose q overflows has log-density -inf in double; it is
      // compared exactly elsewhere and must not widen the bound.
      if (std::isfinite(ref.logf(i, k))) {
        ref.logfTol =
            std::fmax(ref.logfTol, 32.0 * p.m * kEps * cond * (1.0 + std::fabs(ref.logf(i, k))));
      }
    }
  }
  long double ll = 0.0L;
  for (int i = 1; i <= p.n; ++i) {
    long double lmax = -std::numeric_limits<long double>::infinity();
    for (int k = 1; k <= p.g; ++k) {
      if (p.pro[k - 1] != 0.0) {
        lmax = std::fmax(lmax, std::log((long double)p.pro[k - 1]) + (long double)ref.logf(i, k));
      }
    }
    long double s = 0.0L;
    for (int k = 1; k <= p.g; ++k) {
      if (p.pro[k - 1] != 0.0) {
        s += std::exp(std::log((long double)p.pro[k - 1]) + ref.logf(i, k) - lmax);
      }
    }
    for (int k = 1; k <= p.g; ++k) {
      ref.tau(i, k) =
          p.pro[k - 1] != 0.0
              ? double(std::exp(std::log((long double)p.pro[k - 1]) + ref.logf(i, k) - lmax) / s)
              : 0.0;
    }
    if (i > upto) {
      continue;
    }
    ll += lmax + std::log(s);
    for (int k = 1; k <= p.g; ++k) {
      ref.nk[k - 1] += ref.tau(i, k);
      for (int j = 1; j <= p.m; ++j) {
        ref.rsum(j, k) = static_cast<double>(
            ref.rsum(j, k) +
            ref.tau(i, k) * ((long double)p.y(i, j) - p.mu(j, k)));
      }
    }
  }
  ref.loglik = double(ll);
  return ref;
}

// Error bounds on posteriors and their sums: a posterior moves by at most
// twice the error of the log-weights.
double tauTol(const Reference& ref) { return 4.0 * ref.logfTol + 8.0 * kEps; }

double maxResid(const Problem& p, int upto) {
  double r = 0.0;
  for (int i = 1; i <= upto; ++i) {
    for (int k = 1; k <= p.g; ++k) {
      for (int j = 1; j <= p.m; ++j) {
        r = std::fmax(r, std::fabs(p.y(i, j) - p.mu(j, k)));
      }
    }
  }
  return r;
}

// nk and rsum against the reference sums over profiles 1..upto; with
// upto = 0 the tolerance is 0 and both must be exactly 0.
void expectSums(const Problem& p, const Result& r, const Reference& ref,
                int upto) {
  const double t = upto * tauTol(ref);
  for (int k = 1; k <= p.g; ++k) {
    EXPECT_NEAR(r.nk[k - 1], ref.nk[k - 1], t) << "nk k=" << k;
    for (int j = 1; j <= p.m; ++j) {
      EXPECT_NEAR(r.rsum[(j - 1) + std::size_t(k - 1) * p.m], ref.rsum(j, k),
                  t * maxResid(p, upto) * 2.0)
          << "rsum j=" << j << " k=" << k;
    }
  }
}

// Profile i drawn around the mean of component 1 + (i-1) mod g, with noise
// of the same size as the spread of the means so that profiles are shared
// between components; means and covariances random but fixed by the seed.
Problem randomProblem(int n, int m, const std::vector<double>& pro,
                      unsigned seed) {
  std::mt19937_64 rng(seed);
  Problem p;
  p.n = n;
  p.m = m;
  p.g = int(pro.size());
  p.pro = pro;
  p.mu = randmat(m, p.g, rng, 1.0);
  for (int k = 1; k <= p.g; ++k) {
    p.sig.push_back(randspd(m, rng, 1.0));
  }
  p.y = Dense(n, m);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= m; ++j) {
      p.y(i, j) = (p.g > 0 ? p.mu(j, 1 + (i - 1) % p.g) : 0.0) + 1.5 * z(rng);
    }
  }
  return p;
}

struct MixtureCase {
  const char* name;
  int n;
  std::vector<double> pro;
  unsigned seed;
};

void PrintTo(const MixtureCase& c, std::ostream* os) { *os << c.name; }

class EstepMixture : public ::testing::TestWithParam<MixtureCase> {};

TEST_P(EstepMixture, MatchesIndependentMixture) {
  const MixtureCase& c = GetParam();
  const Problem p = randomProblem(c.n, 3, c.pro, c.seed);
  const Result r = run(p, kNaN);
  const Reference ref = reference(p, p.n);
  EXPECT_EQ(r.info, CORVANE_OK);
  double llscale = 0.0;
  for (int i = 1; i <= p.n; ++i) {
    for (int k = 1; k <= p.g; ++k) {
      llscale += std::fabs(ref.logf(i, k));
    }
  }
  EXPECT_NEAR(r.loglik, ref.loglik, p.n * ref.logfTol + 8.0 * kEps * llscale);
  for (int i = 1; i <= p.n; ++i) {
    for (int k = 1; k <= p.g; ++k) {
      EXPECT_NEAR(tauAt(r, p, i, k), ref.tau(i, k), tauTol(ref)) << "tau i=" << i << " k=" << k;
    }
  }
  expectSums(p, r, ref, p.n);

  int live = 0, last = 0;
  for (int k = 1; k <= p.g; ++k) {
    if (p.pro[k - 1] != 0.0) {
      ++live, last = k;
    }
  }
  for (int k = 1; k <= p.g; ++k) {
    if (p.pro[k - 1] != 0.0) {
      continue;
    }
    // A component with proportion 0 (of either sign) has posterior +0
    // exactly and contributes nothing to nk and rsum.
    for (int i = 1; i <= p.n; ++i) {
      EXPECT_EQ(tauAt(r, p, i, k), 0.0);
      EXPECT_FALSE(std::signbit(tauAt(r, p, i, k)));
    }
    EXPECT_EQ(r.nk[k - 1], 0.0);
    for (int j = 1; j <= p.m; ++j) {
      EXPECT_EQ(r.rsum[(j - 1) + std::size_t(k - 1) * p.m], 0.0);
    }
  }
  if (live == 1) {
    // One live component: d = 0 and s = 1, so every posterior is 1 exactly
    // and nk is the count of profiles.
    for (int i = 1; i <= p.n; ++i) {
      EXPECT_EQ(tauAt(r, p, i, last), 1.0);
    }
    EXPECT_EQ(r.nk[last - 1], double(p.n));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstepMixture,
    ::testing::Values(
        MixtureCase{"TwoComponents", 6, {0.35, 0.65}, 31u},
        MixtureCase{"ThreeComponents", 5, {0.2, 0.5, 0.3}, 32u},
        MixtureCase{"ZeroProportion", 6, {0.45, 0.0, 0.55}, 33u},
        MixtureCase{"NegativeZeroProportion", 4, {-0.0, 0.6, 0.4}, 34u},
        // loglik = sum_i (log 0.8 + log f_1(y_i)): the proportion is not
        // renormalised.
        MixtureCase{"OneComponent", 5, {0.8}, 35u}),
    corvane::test::ByName());

// m = 1, Sigma_1 = Sigma_2 = 1, mu = (0, 38), equal proportions: the
// log-weights differ by (y - 38)^2/2 - y^2/2.
//   y = 0:  difference 722 > 708, so tau = (1, 0) exactly, though
//           exp(-722) ~ 2.7e-314 would still be a nonzero subnormal;
//   y = 38: the mirror image, tau = (0, 1) exactly;
//   y = 1:  difference 684 < 708, so the small posterior ~ exp(-684) is kept.
TEST(Estep, CutOffAt708) {
  Problem p;
  p.n = 3;
  p.m = 1;
  p.g = 2;
  p.pro = {0.5, 0.5};
  p.mu = Dense(1, 2);
  p.mu(1, 2) = 38.0;
  p.sig = {Dense(1, 1, 1.0), Dense(1, 1, 1.0)};
  p.y = Dense(3, 1);
  p.y.a = {0.0, 38.0, 1.0};
  const Result r = run(p, kNaN);
  const Reference ref = reference(p, p.n);
  EXPECT_EQ(r.info, CORVANE_OK);
  EXPECT_EQ(tauAt(r, p, 1, 1), 1.0);
  EXPECT_EQ(tauAt(r, p, 1, 2), 0.0);
  EXPECT_EQ(tauAt(r, p, 2, 1), 0.0);
  EXPECT_EQ(tauAt(r, p, 2, 2), 1.0);
  EXPECT_EQ(tauAt(r, p, 3, 1), 1.0);
  EXPECT_GT(tauAt(r, p, 3, 2), 0.0);
  // Relative error of exp(d) is about the absolute error of d ~ 684 eps.
  EXPECT_NEAR(tauAt(r, p, 3, 2), ref.tau(3, 2), 16.0 * 708.0 * kEps * ref.tau(3, 2));
  EXPECT_NEAR(r.loglik, ref.loglik, 16.0 * kEps * 1000.0);
}

// n = 0: no row of tau to write, but loglik, nk and rsum are still zeroed.
TEST(Estep, NoProfiles) {
  Problem p = randomProblem(0, 3, {0.5, 0.5}, 36u);
  const Result r = run(p, kNaN);
  EXPECT_EQ(r.info, CORVANE_OK);
  EXPECT_EQ(r.loglik, 0.0);
  for (double e : r.nk) {
    EXPECT_EQ(e, 0.0);
  }
  for (double e : r.rsum) {
    EXPECT_EQ(e, 0.0);
  }
}

struct ExitCase {
  const char* name;
  int n;
  int k;                     // failing component of three
  std::vector<double> sigk;  // its Sigma_k, 2 by 2 column-major
  int info;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class EstepFactorExit : public ::testing::TestWithParam<ExitCase> {};

// The other components have Sigma = [[4,2],[2,2]] (factor [[2,1],[0,1]]).
// The failing Sigma_k stops phase 1 at component k: columns 1..k-1 of tau
// hold log-densities, columns k..g and all of nk and rsum keep their
// contents, loglik is the largest finite double and info says why.
TEST_P(EstepFactorExit, StopsAtFailingComponent) {
  const ExitCase& c = GetParam();
  Problem p = randomProblem(c.n, 2, {0.3, 0.3, 0.4}, 40u);
  for (int k = 1; k <= 3; ++k) {
    p.sig[k - 1] = Dense(2, 2);
    p.sig[k - 1].a = k == c.k ? c.sigk : std::vector<double>{4, 2, 2, 2};
  }
  const double sentinel = -1234.5;
  const Result r = run(p, sentinel);
  EXPECT_EQ(r.info, c.info);
  EXPECT_EQ(r.loglik, kFail);
  if (c.k > 1) {
    Problem q = p;  // reference from the components before the failure only
    q.g = c.k - 1;
    q.sig.resize(q.g);
    q.pro.resize(q.g);
    const Reference ref = reference(q, 0);
    for (int i = 1; i <= p.n; ++i) {
      for (int k = 1; k < c.k; ++k) {
        EXPECT_NEAR(tauAt(r, p, i, k), ref.logf(i, k), ref.logfTol) << "i=" << i << " k=" << k;
      }
    }
  }
  for (int i = 1; i <= p.n; ++i) {
    for (int k = c.k; k <= 3; ++k) {
      EXPECT_EQ(tauAt(r, p, i, k), sentinel);
    }
  }
  for (double e : r.nk) {
    EXPECT_EQ(e, sentinel);
  }
  for (double e : r.rsum) {
    EXPECT_EQ(e, sentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstepFactorExit,
    ::testing::Values(
        ExitCase{"MinorOneNotPd", 3, 1, {-1, 2, 2, 2}, 1},
        // [[4,2],[2,1]]: second pivot 1 - 1 = 0 exactly.
        ExitCase{"MinorTwoNotPd", 3, 2, {4, 2, 2, 1}, 2},
        ExitCase{"LastComponentMinorTwo", 3, 3, {4, 2, 2, 0}, 2},
        // n = 0 still factorises every Sigma_k.
        ExitCase{"NoProfilesStillFactorises", 0, 2, {4, 2, 2, 1}, 2},
        // U = diag(1e10, 1e-145): dmax >= 1, dmin <= dmax * 1.49e-154.
        ExitCase{"ConditioningLarge", 3, 2, {1e20, 0, 0, 1e-290}, CORVANE_COND_LARGE},
        // Subnormal 1e-312: U = diag(0.1, ~1e-156), dmax <= 1 and
        // dmax >= dmin * 1.34e154.
        ExitCase{"ConditioningSubnormal", 3, 2, {1e-2, 0, 0, 1e-312}, CORVANE_COND_SMALL}),
    corvane::test::ByName());

struct TinyCase {
  const char* name;
  int n;
  std::vector<double> pro;
  int far;   // profile placed at 1e200 in every coordinate (0: none)
  int exit;  // profile at which the guard fires
};

void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.name; }

class EstepTinySum : public ::testing::TestWithParam<TinyCase> {};

// The guard fires when no live component has a usable log-weight: all
// proportions 0, no components, or every log-density -inf (q overflows for
// a profile at 1e200). info stays 0 and loglik is the largest finite double.
// Rows before the exit hold final posteriors, the exit row holds what the
// weighting and the cut-off left (all 0 here: +0 for a zero proportion, and
// any term kept would be at least exp(-708) > s), later rows hold
// log-densities, and nk, rsum are the sums over rows before the exit.
TEST_P(EstepTinySum, LeavesPartialTable) {
  const TinyCase& c = GetParam();
  Problem p = randomProblem(c.n, 3, c.pro, 50u);
  if (c.far > 0) {
    for (int j = 1; j <= p.m; ++j) {
      p.y(c.far, j) = 1e200;
    }
  }
  const Result r = run(p, kNaN);
  const Reference ref = reference(p, c.exit - 1);
  EXPECT_EQ(r.info, CORVANE_OK);
  EXPECT_EQ(r.loglik, kFail);
  for (int k = 1; k <= p.g; ++k) {
    for (int i = 1; i < c.exit; ++i) {
      EXPECT_NEAR(tauAt(r, p, i, k), ref.tau(i, k), tauTol(ref))
          << "posterior i=" << i << " k=" << k;
    }
    EXPECT_EQ(tauAt(r, p, c.exit, k), 0.0) << "exit row k=" << k;
    for (int i = c.exit + 1; i <= p.n; ++i) {
      EXPECT_NEAR(tauAt(r, p, i, k), ref.logf(i, k), ref.logfTol)
          << "log-density i=" << i << " k=" << k;
    }
  }
  expectSums(p, r, ref, c.exit - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstepTinySum,
    ::testing::Values(TinyCase{"AllProportionsZero", 4, {0.0, 0.0}, 0, 1},
                      TinyCase{"NoComponents", 3, {}, 0, 1},
                      TinyCase{"InfiniteDistanceAtProfileThree", 5,
                               {0.4, 0.6}, 3, 3}),
    corvane::test::ByName());

}  // namespace
}  // namespace corvane::test
