// mstepc with vtgv: chat(.,k) = theta_k v^T ginv_k rsum_k and
// thsum_k = ||chat(.,k)||^2 + qc theta_k - theta_k^2 nk_k tr(v^T ginv_k v).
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

// vtgv on a general (not symmetric) ginv_k, so that v^T ginv^T would differ
// from F_k = v^T ginv_k; t_k = tr(v^T ginv_k v).
TEST(VtgvGeneral, FormsProductAndTrace) {
  std::mt19937_64 rng(7);
  const int m = 4, qc = 2, g = 2;
  const Dense v = randmat(m, qc, rng);
  std::vector<Dense> gi;
  for (int k = 1; k <= g; ++k) {
    gi.push_back(randmat(m, m, rng));
  }
  const std::vector<double> gs = pack(gi);
  std::vector<double> f(std::size_t(qc) * m * g, kNaN), t(g, kNaN);
  corvane::vtgv(v.data(), gs.data(), m, qc, g, f.data(), t.data());
  for (int k = 1; k <= g; ++k) {
    const Dense wf = matmul(transpose(v), gi[k - 1]);
    const Dense z = matmul(wf, v);
    const double tol = 16 * kEps * m * m * maxabs(v) * maxabs(v) * maxabs(gi[k - 1]);
    const Dense got = slice(f, qc, m, k);
    for (std::size_t e = 0; e < wf.a.size(); ++e) {
      EXPECT_NEAR(got.a[e], wf.a[e], tol) << "F_" << k << " entry " << e;
    }
    EXPECT_NEAR(t[k - 1], z(1, 1) + z(2, 2), qc * tol) << "t_" << k;
  }
}

// Hand cases, exact in binary.
struct HandCase {
  const char* name;
  int m, qc, g;
  std::vector<double> v, ginv, theta, nk, rsum;
  std::vector<double> chat, thsum;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class MstepcHand : public testing::TestWithParam<HandCase> {};

TEST_P(MstepcHand, MatchesHandValues) {
  const HandCase& c = GetParam();
  std::vector<double> chat(std::size_t(c.qc) * c.g, kNaN), thsum(c.g, kNaN);
  corvane::mstepc(c.v.data(), c.ginv.data(), c.theta.data(), c.nk.data(),
                  c.rsum.data(), c.m, c.qc, c.g, chat.data(), thsum.data());
  ASSERT_EQ(chat.size(), c.chat.size());
  for (std::size_t e = 0; e < chat.size(); ++e) {
    EXPECT_EQ(chat[e], c.chat[e]) << "chat entry " << e;
  }
  for (int k = 0; k < c.g; ++k) {
    EXPECT_EQ(thsum[k], c.thsum[k]) << "thsum_" << k + 1;
  }
}

const HandCase kHandCases[] = {
    // m = qc = 1, B = 4, v = 2, theta = 1/2, nk = 2: ginv = 1/(4 + 2 * 2) = 1/8,
    // F = 1/4, t = 1/2, chat = 1/2 * 1/4 * 8 = 1,
    // thsum = 1 + 1/2 - 1/4 * 2 * 1/2 = 5/4. As a check by the posterior of c:
    // precision 1/theta + nk v^2 / B = 4, mean (1/4) v rsum / B = 1, 1 + 1/4.
    {"Scalar", 1, 1, 1, {2}, {0.125}, {0.5}, {2}, {8}, {1}, {1.25}},
    // v = I, ginv_1 = diag(1/2, 1/4), theta_1 = 1, nk_1 = 1, rsum_1 = (2, 4):
    // chat_1 = (1, 1), t_1 = 3/4, thsum_1 = 2 + 2 - 3/4. Component 2 has
    // theta_2 = 0 with finite data: chat_2 = 0 and thsum_2 = 0.
    {"ThetaZeroBesideGeneric", 2, 2, 2, {1, 0, 0, 1},
     {0.5, 0, 0, 0.25, 3, 1, 1, 3}, {1, 0}, {1, 2}, {2, 4, 5, -7},
     {1, 1, 0, 0}, {3.25, 0}},
    // nk_2 = 0, rsum_2 = 0: chat_2 = 0 and thsum_2 = qc theta_2 = 2 * 3/4.
    {"EmptyComponent", 2, 2, 2, {1, 0, 0, 1},
     {0.5, 0, 0, 0.25, 0.5, 0.25, 0.25, 0.5}, {1, 0.75}, {1, 0}, {2, 4, 0, 0},
     {1, 1, 0, 0}, {3.25, 1.5}},
    // qc = 0: chat has no entries and every thsum_k is 0.
    {"NoSharedEffect", 2, 0, 2, {}, {0.5, 0, 0, 0.25, 1, 0, 0, 1}, {0.5, 2},
     {1, 3}, {2, 4, 1, 1}, {}, {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Hand, MstepcHand, testing::ValuesIn(kHandCases),
                         corvane::test::ByName());

// Random problems, m = 4, qc = 2, g = 2, n <= 6, with ginv_k the inverse of
// B_k + nk_k theta_k v v^T for a random positive-definite B_k.
struct Scenario {
  const char* name;
  int n;
  double theta[2];
  bool empty_second;
  unsigned seed;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class MstepcRandom : public testing::TestWithParam<Scenario> {};

// Besides the direct formulas, chat_k and thsum_k are checked as what they
// stand for: by the Woodbury identity the posterior of c_k given the
// tau-weighted profiles has covariance V = (I / theta_k + nk_k v^T B_k^-1 v)^-1
// and mean V v^T B_k^-1 rsum_k, and thsum_k = ||mean||^2 + tr V.
TEST_P(MstepcRandom, MatchesFormulasAndPosteriorMoments) {
  const Scenario& s = GetParam();
  std::mt19937_64 rng(s.seed);
  const int m = 4, qc = 2, g = 2, n = s.n;
  const Dense v = randmat(m, qc, rng), y = randmat(n, m, rng, 2.0),
              mu = randmat(m, g, rng);
  const Dense tau =
      tautable(n, s.empty_second ? Weights::kEmptySecond : Weights::kMixed, rng);
  std::vector<double> nk, theta(s.theta, s.theta + g);
  Dense rsum;
  wsums(y, mu, tau, nk, rsum);
  std::vector<Dense> b, gi;
  for (int k = 1; k <= g; ++k) {
    b.push_back(randspd(m, rng));
    Dense c = matmul(v, transpose(v));
    for (double& e : c.a) {
      e *= theta[k - 1];
    }
    gi.push_back(inverse(add(b.back(), c, nk[k - 1])));
  }
  const std::vector<double> gs = pack(gi);
  std::vector<double> chat(std::size_t(qc) * g, kNaN), thsum(g, kNaN);
  corvane::mstepc(v.data(), gs.data(), theta.data(), nk.data(), rsum.data(), m,
                  qc, g, chat.data(), thsum.data());

  for (int k = 1; k <= g; ++k) {
    const double th = theta[k - 1];
    Dense r(m, 1);
    for (int j = 1; j <= m; ++j) {
      r(j, 1) = rsum(j, k);
    }
    const Dense vg = matmul(transpose(v), gi[k - 1]);
    const Dense mean = matmul(vg, r);
    const Dense z = matmul(vg, v);
    double ss = 0.0;
    for (int b2 = 1; b2 <= qc; ++b2) {
      ss += th * mean(b2, 1) * th * mean(b2, 1);
    }
    const double want_th = ss + qc * th - th * th * nk[k - 1] * (z(1, 1) + z(2, 2));
    const double scale_c = th * maxabs(vg) * maxabs(r) * m;
    const double scale_t = ss + qc * th + th * th * nk[k - 1] * maxabs(z) * qc;
    for (int b2 = 1; b2 <= qc; ++b2) {
      EXPECT_NEAR(chat[(k - 1) * qc + b2 - 1], th * mean(b2, 1), 16 * kEps * scale_c)
          << "chat(" << b2 << "," << k << ")";
    }
    EXPECT_NEAR(thsum[k - 1], want_th, 32 * kEps * scale_t) << "thsum_" << k;

    if (th == 0.0) {
      // cmat_k = 0: every term of chat carries the factor 0 exactly.
      for (int b2 = 1; b2 <= qc; ++b2) {
        EXPECT_EQ(chat[(k - 1) * qc + b2 - 1], 0.0);
      }
      EXPECT_EQ(thsum[k - 1], 0.0);
      continue;
    }
    if (nk[k - 1] == 0.0) {
      // rsum_k = 0 exactly; only qc theta_k is left.
      for (int b2 = 1; b2 <= qc; ++b2) {
        EXPECT_EQ(chat[(k - 1) * qc + b2 - 1], 0.0);
      }
      EXPECT_EQ(thsum[k - 1], qc * th);
    }
    const Dense binv = inverse(b[k - 1]);
    const Dense vb = matmul(transpose(v), binv);
    Dense prec = matmul(vb, v);
    for (double& e : prec.a) {
      e *= nk[k - 1];
    }
    prec = add(prec, identity(qc), 1.0 / th);
    const Dense cov = inverse(prec);
    const Dense post = matmul(cov, matmul(vb, r));
    const double post_th =
        post(1, 1) * post(1, 1) + post(2, 1) * post(2, 1) + cov(1, 1) + cov(2, 2);
    // Two routes through different inverses: agreement to the conditioning
    // of B_k + nk_k C_k, a few hundred eps here.
    for (int b2 = 1; b2 <= qc; ++b2) {
      EXPECT_NEAR(chat[(k - 1) * qc + b2 - 1], post(b2, 1), 1024 * kEps * scale_c)
          << "posterior mean (" << b2 << "," << k << ")";
    }
    EXPECT_NEAR(thsum[k - 1], post_th, 1024 * kEps * scale_t) << "posterior thsum_" << k;
  }
}

const Scenario kScenarios[] = {
    {"Mixed", 6, {0.7, 1.6}, false, 3},
    {"ThetaZeroSecond", 5, {0.9, 0.0}, false, 4},
    {"EmptySecond", 4, {0.5, 0.75}, true, 5},
};

INSTANTIATE_TEST_SUITE_P(Small, MstepcRandom, testing::ValuesIn(kScenarios),
                         corvane::test::ByName());

}  // namespace
