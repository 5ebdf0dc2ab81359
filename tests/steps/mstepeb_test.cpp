// mstepeb with wtrace: predicted errors E_k(i,.) = binv_k A_k r_ik
// - H_k A_k rsum_k (H_k = binv_k C_k ginv_k), the grouped sums sigsum and the
// coefficient steps bstep(.,k) = xproj ginv_k A_k rsum_k. The weight A_k
// stands at the summation index, between the inverse and the residual.
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "steps/steps.hpp"
#include "testutil.hpp"

namespace {

using namespace corvane::test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// wtrace: s = sum_l w(l,j) q_k(l,l). The off-diagonal entries of q are NaN,
// so reading any of them would show; w has a fractional row split over both
// groups and a zero row (measurement 3), which enters neither.
struct WtraceCase {
  const char* name;
  int m, k, j;
  double s;
};

void PrintTo(const WtraceCase& c, std::ostream* os) { *os << c.name; }

class Wtrace : public testing::TestWithParam<WtraceCase> {};

TEST_P(Wtrace, WeightsDiagonal) {
  const WtraceCase& c = GetParam();
  const int ne = 2, g = 2, m = 3;
  // q_1 = diag(2, 4, 8), q_2 = diag(-1, 16, 32); w rows (1/2, 1/2), (1, 0),
  // (0, 0).
  std::vector<double> q(std::size_t(m) * m * g, kNaN);
  const double diag[2][3] = {{2, 4, 8}, {-1, 16, 32}};
  for (int k = 1; k <= g; ++k) {
    for (int l = 1; l <= m; ++l) {
      q[(k - 1) * m * m + (l - 1) * (m + 1)] = diag[k - 1][l - 1];
    }
  }
  const double w[] = {0.5, 1.0, 0.0, 0.5, 0.0, 0.0};
  double s = kNaN;
  corvane::wtrace(c.m, ne, g, q.data(), w, c.k, c.j, s);
  EXPECT_EQ(s, c.s);
}

// With m = 0 nothing is read and s = 0.
const WtraceCase kWtraceCases[] = {
    {"FirstComponentFirstGroup", 3, 1, 1, 1 + 4},
    {"FirstComponentSecondGroup", 3, 1, 2, 1},
    {"SecondComponentFirstGroup", 3, 2, 1, -0.5 + 16},
    {"SecondComponentSecondGroup", 3, 2, 2, -0.5},
    {"NoMeasurements", 0, 2, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Hand, Wtrace, testing::ValuesIn(kWtraceCases),
                         corvane::test::ByName());

// ---------------------------------------------------------------------------
// Random problems, m = 4, p = 2, qb = 2, qc = 2, g = 2, n <= 6, consistent as
// in an EM iteration: A_k = diag(w sigma_k), B_k = u D_k u^T + A_k,
// C_k = theta_k v v^T, binv_k = B_k^-1, ginv_k = (B_k + nk_k C_k)^-1
// inverted independently, xproj = (x^T x)^-1 x^T.
enum class Groups { kTwoBlocks, kOne, kFractional };

struct Scenario {
  const char* name;
  int n;
  Groups groups;
  double theta[2];
  Weights weights;
  unsigned seed;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

struct Problem {
  int n = 0, m = 4, p = 2, ne = 0, g = 2;
  Dense y, mu, tau, rsum, xproj, w, sigma;
  std::vector<double> nk, wsum;
  std::vector<Dense> A, C, binv, ginv;
};

Problem build(const Scenario& s) {
  std::mt19937_64 rng(s.seed);
  Problem p;
  p.n = s.n;
  const int m = p.m, g = p.g, n = p.n, qb = 2, qc = 2;
  switch (s.groups) {
    case Groups::kTwoBlocks:  // measurements 1, 2 in group 1; 3, 4 in group 2
      p.ne = 2;
      p.w = Dense(m, 2);
      p.w(1, 1) = p.w(2, 1) = p.w(3, 2) = p.w(4, 2) = 1.0;
      break;
    case Groups::kOne:
      p.ne = 1;
      p.w = Dense(m, 1, 1.0);
      break;
    case Groups::kFractional:  // rows (1/2,1/2), (1,0), (0,1), (0,0)
      p.ne = 2;
      p.w = Dense(m, 2);
      p.w(1, 1) = p.w(1, 2) = 0.5;
      p.w(2, 1) = p.w(3, 2) = 1.0;
      break;
  }
  p.wsum.assign(p.ne, 0.0);
  for (int j = 1; j <= p.ne; ++j) {
    for (int l = 1; l <= m; ++l) {
      p.wsum[j - 1] += p.w(l, j);
    }
  }
  p.sigma = Dense(p.ne, g);
  const double sig[2][2] = {{0.5, 2.0}, {1.5, 0.25}};  // [k][group]
  for (int k = 1; k <= g; ++k) {
    for (int j = 1; j <= p.ne; ++j) {
      p.sigma(j, k) = sig[k - 1][j - 1];
    }
  }

  const Dense u = randmat(m, qb, rng), v = randmat(m, qc, rng),
              x = randmat(m, p.p, rng);
  p.xproj = matmul(inverse(matmul(transpose(x), x)), transpose(x));
  p.mu = randmat(m, g, rng);
  p.y = randmat(n, m, rng, 2.0);
  p.tau = tautable(n, s.weights, rng);
  wsums(p.y, p.mu, p.tau, p.nk, p.rsum);
  for (int k = 1; k <= g; ++k) {
    Dense a(m, m);
    for (int l = 1; l <= m; ++l) {
      for (int j = 1; j <= p.ne; ++j) {
        a(l, l) += p.w(l, j) * p.sigma(j, k);
      }
    }
    const Dense b = add(matmul(matmul(u, randspd(qb, rng, 0.5)), transpose(u)), a);
    Dense c = matmul(v, transpose(v));
    for (double& e : c.a) {
      e *= s.theta[k - 1];
    }
    p.A.push_back(a);
    p.C.push_back(c);
    p.binv.push_back(inverse(b));
    p.ginv.push_back(inverse(add(b, c, p.nk[k - 1])));
  }
  return p;
}

struct Result {
  std::vector<double> sigsum, bstep;
};

// amat goes in with NaN off the diagonal: only its diagonal may be read.
Result run_mstepeb(const Problem& p) {
  std::vector<Dense> amat = p.A;
  for (Dense& a : amat) {
    for (int r = 1; r <= p.m; ++r) {
      for (int c = 1; c <= p.m; ++c) {
        if (r != c) {
          a(r, c) = kNaN;
        }
      }
    }
  }
  const std::vector<double> am = pack(amat), c = pack(p.C), bi = pack(p.binv),
                            gi = pack(p.ginv);
  Result out{std::vector<double>(std::size_t(p.ne) * p.g, kNaN),
             std::vector<double>(std::size_t(p.p) * p.g, kNaN)};
  corvane::mstepeb(p.y.data(), p.mu.data(), p.sigma.data(), p.n, p.m, p.p, p.ne,
                   p.g, p.tau.data(), p.nk.data(), p.rsum.data(),
                   p.xproj.data(), p.w.data(), p.wsum.data(), c.data(),
                   am.data(), bi.data(), gi.data(), out.sigsum.data(),
                   out.bstep.data());
  return out;
}

Dense col(const Dense& x, int j) {
  Dense c(x.rows, 1);
  for (int i = 1; i <= x.rows; ++i) {
    c(i, 1) = x(i, j);
  }
  return c;
}

double trw(const Dense& q, const Dense& w, int j) {
  double s = 0.0;
  for (int l = 1; l <= q.rows; ++l) {
    s += w(l, j) * q(l, l);
  }
  return s;
}

// Reference sums for one component, with the weight either where it belongs
// (binv A r, ginv A rsum) or on the other side (A binv r, A ginv rsum); the
// second serves only to show that the check can tell the two apart.
struct Reference {
  std::vector<double> sigsum, scale;
  Dense bstep, ebar;  // ebar = sum_i tau(i,k) E_k(i,.)
};

Reference reference(const Problem& p, int k, bool weight_inside) {
  const Dense& a = p.A[k - 1];
  const Dense h = matmul(matmul(p.binv[k - 1], p.C[k - 1]), p.ginv[k - 1]);
  const Dense rs = col(p.rsum, k);
  const auto weighted = [&](const Dense& mat, const Dense& vec) {
    return weight_inside ? matmul(mat, matmul(a, vec)) : matmul(a, matmul(mat, vec));
  };
  const Dense hrs = weighted(h, rs);
  Reference ref{std::vector<double>(p.ne, 0.0), std::vector<double>(p.ne, 0.0),
                matmul(p.xproj, weighted(p.ginv[k - 1], rs)), Dense(p.m, 1)};
  for (int i = 1; i <= p.n; ++i) {
    Dense r(p.m, 1);
    for (int l = 1; l <= p.m; ++l) {
      r(l, 1) = p.y(i, l) - p.mu(l, k);
    }
    const Dense e = add(weighted(p.binv[k - 1], r), hrs, -1.0);
    for (int l = 1; l <= p.m; ++l) {
      ref.ebar(l, 1) += p.tau(i, k) * e(l, 1);
    }
    for (int j = 1; j <= p.ne; ++j) {
      for (int l = 1; l <= p.m; ++l) {
        ref.sigsum[j - 1] += p.w(l, j) * p.tau(i, k) * e(l, 1) * e(l, 1);
        ref.scale[j - 1] += std::fabs(p.w(l, j)) * p.tau(i, k) * e(l, 1) * e(l, 1);
      }
    }
  }
  const double nk = p.nk[k - 1];
  for (int j = 1; j <= p.ne; ++j) {
    const double s = p.sigma(j, k), sb = trw(p.binv[k - 1], p.w, j),
                 sg = trw(p.ginv[k - 1], p.w, j);
    ref.sigsum[j - 1] += nk * p.wsum[j - 1] * s - (nk - 1.0) * s * s * sb - s * s * sg;
    ref.scale[j - 1] += nk * p.wsum[j - 1] * s + std::fabs(nk - 1.0) * s * s * std::fabs(sb) +
                        s * s * std::fabs(sg);
  }
  return ref;
}

class MstepebRandom : public testing::TestWithParam<Scenario> {};

TEST_P(MstepebRandom, MatchesMatrixFormulas) {
  const Scenario& s = GetParam();
  const Problem p = build(s);
  const Result got = run_mstepeb(p);
  for (int k = 1; k <= p.g; ++k) {
    const Reference ref = reference(p, k, true);
    const Reference alt = reference(p, k, false);
    bool equal_weights = true;
    for (int l = 2; l <= p.m; ++l) {
      equal_weights = equal_weights && p.A[k - 1](l, l) == p.A[k - 1](1, 1);
    }
    double gap = 0.0;
    for (int j = 1; j <= p.ne; ++j) {
      const double tol = 256 * kEps * ref.scale[j - 1];
      EXPECT_NEAR(got.sigsum[(k - 1) * p.ne + j - 1], ref.sigsum[j - 1], tol)
          << "sigsum(" << j << "," << k << ")";
      gap = std::fmax(gap, std::fabs(ref.sigsum[j - 1] - alt.sigsum[j - 1]) / tol);
    }
    const double btol = 256 * kEps * maxabs(p.xproj) * maxabs(p.ginv[k - 1]) *
                        maxabs(p.A[k - 1]) * maxabs(col(p.rsum, k)) * p.m * p.m;
    for (int a = 1; a <= p.p; ++a) {
      EXPECT_NEAR(got.bstep[(k - 1) * p.p + a - 1], ref.bstep(a, 1), btol)
          << "bstep(" << a << "," << k << ")";
      gap = std::fmax(gap, std::fabs(ref.bstep(a, 1) - alt.bstep(a, 1)) / btol);
    }
    // With unequal diagonal weights the other position is far outside the
    // tolerance, so the checks above pin the position of A_k.
    if (!equal_weights && p.nk[k - 1] > 0.0) {
      EXPECT_GT(gap, 1e6) << "component " << k;
    }

    // binv_k - ginv_k = nk_k H_k makes bstep(.,k) the projection of the
    // tau-weighted sum of the predicted errors.
    const Dense proj = matmul(p.xproj, ref.ebar);
    const double itol = 1024 * kEps * maxabs(p.xproj) * maxabs(ref.ebar) * p.m *
                        (1.0 + p.nk[k - 1] * maxabs(p.C[k - 1]) * maxabs(p.binv[k - 1]));
    for (int a = 1; a <= p.p; ++a) {
      EXPECT_NEAR(got.bstep[(k - 1) * p.p + a - 1], proj(a, 1), itol)
          << "bstep(" << a << "," << k << ") against xproj sum_i tau E";
    }

    // nk_k = 0 with finite data: every square has weight 0, rsum_k = 0 and
    // ginv_k = binv_k bit for bit, so the trace terms cancel exactly.
    if (p.nk[k - 1] == 0.0) {
      for (int j = 1; j <= p.ne; ++j) {
        EXPECT_EQ(got.sigsum[(k - 1) * p.ne + j - 1], 0.0);
      }
      for (int a = 1; a <= p.p; ++a) {
        EXPECT_EQ(got.bstep[(k - 1) * p.p + a - 1], 0.0);
      }
    }
  }
}

const Scenario kScenarios[] = {
    {"TwoGroupsUnequalVariances", 6, Groups::kTwoBlocks, {0.7, 1.3}, Weights::kMixed, 51},
    {"OneGroup", 5, Groups::kOne, {0.7, 1.3}, Weights::kMixed, 52},
    {"FractionalAndZeroRowsOfW", 6, Groups::kFractional, {0.9, 0.4}, Weights::kMixed, 53},
    {"ThetaZeroSecond", 5, Groups::kTwoBlocks, {0.8, 0.0}, Weights::kMixed, 54},
    {"EmptySecond", 5, Groups::kTwoBlocks, {0.6, 1.1}, Weights::kEmptySecond, 55},
    {"NkOneFirst", 6, Groups::kTwoBlocks, {1.2, 0.5}, Weights::kNkOneFirst, 56},
};

INSTANTIATE_TEST_SUITE_P(Small, MstepebRandom, testing::ValuesIn(kScenarios),
                         corvane::test::ByName());

// A profile with tau = 0 in every component, far from the others, changes
// neither nk nor rsum; its squares enter with weight 0, so sigsum and bstep
// are the same bit for bit as without it.
TEST(MstepebUnweighted, ProfileWithZeroWeightAddsNothing) {
  const Problem p = build(kScenarios[0]);
  Problem q = p;
  q.n = p.n + 1;
  q.y = Dense(q.n, p.m);
  q.tau = Dense(q.n, p.g);
  for (int i = 1; i <= p.n; ++i) {
    for (int j = 1; j <= p.m; ++j) {
      q.y(i, j) = p.y(i, j);
    }
    for (int k = 1; k <= p.g; ++k) {
      q.tau(i, k) = p.tau(i, k);
    }
  }
  for (int j = 1; j <= p.m; ++j) {
    q.y(q.n, j) = -1e3 * j;
  }
  const Result a = run_mstepeb(p), b = run_mstepeb(q);
  for (std::size_t e = 0; e < a.sigsum.size(); ++e) {
    EXPECT_TRUE(samebits(a.sigsum[e], b.sigsum[e])) << "sigsum entry " << e;
  }
  for (std::size_t e = 0; e < a.bstep.size(); ++e) {
    EXPECT_TRUE(samebits(a.bstep[e], b.bstep[e])) << "bstep entry " << e;
  }
}

}  // namespace
