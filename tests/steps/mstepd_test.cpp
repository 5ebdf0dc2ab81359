// mstepd with bgain and atba: dsum_k = sum_i tau(i,k) bhat_ik bhat_ik^T
// + nk_k D_k - (nk_k - 1) qmat_k - qcmat_k, checked against hand values in
// the scalar case and against the matrix formulas, evaluated in long double
// by tests/testutil.hpp, on small random problems.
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
// m = qb = g = 1, u = 1: binv = 1/(d+s), cmat = t, ginv = 1/(d+s+N t).
// pmat = d/(d+s), pcmat = d t/((d+s)(d+s+N t)), qmat = d^2/(d+s),
// qcmat = d^2/(d+s+N t), bhat_i = pmat r_i - pcmat rsum and
// dsum = sum_i tau_i bhat_i^2 + N d - (N-1) qmat - qcmat. Every value below
// is dyadic and every intermediate product exact, so equality is exact.
struct ScalarCase {
  const char* name;
  double d, s, t;
  double tau[2], y[2], mu;
  double pmat, pcmat, qmat, qcmat, dsum;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class MstepdScalar : public testing::TestWithParam<ScalarCase> {};

TEST_P(MstepdScalar, MatchesClosedForms) {
  const ScalarCase& c = GetParam();
  const double nk = c.tau[0] + c.tau[1];
  const double rsum = c.tau[0] * (c.y[0] - c.mu) + c.tau[1] * (c.y[1] - c.mu);
  const double u = 1.0, binv = 1.0 / (c.d + c.s), ginv = 1.0 / (c.d + c.s + nk * c.t);
  const double y[2] = {c.y[0], c.y[1]};
  double pm = kNaN, pc = kNaN, qm = kNaN, qc = kNaN, dsum = kNaN;
  corvane::bgain(&u, &c.t, &binv, &ginv, &c.d, 1, 1, 1, &pm, &pc, &qm, &qc);
  EXPECT_EQ(pm, c.pmat);
  EXPECT_EQ(pc, c.pcmat);
  EXPECT_EQ(qm, c.qmat);
  EXPECT_EQ(qc, c.qcmat);
  corvane::mstepd(y, &u, &c.t, &binv, &ginv, &c.mu, &c.d, c.tau, &nk, &rsum, 1,
                  2, 1, 1, &dsum);
  EXPECT_EQ(dsum, c.dsum);
}

const ScalarCase kScalarCases[] = {
    // N = 2, rsum = 4: bhat = (3/2 - 1/2, 1/2 - 1/2) = (1, 0);
    // dsum = 1 + 2 - 1/2 - 1/4.
    {"TwoUnitWeights", 1, 1, 1, {1, 1}, {3, 1}, 0,
     0.5, 0.125, 0.5, 0.25, 2.25},
    // t = 0: ginv = binv, pcmat = 0, qcmat = qmat, bhat = pmat r = (3/2, 1/2);
    // dsum = 9/4 + 1/4 + N (d - qmat) = 5/2 + 1.
    {"ThetaZero", 1, 1, 0, {1, 1}, {3, 1}, 0,
     0.5, 0.0, 0.5, 0.5, 3.5},
    // N = 1 drops qmat; the profile with tau = 0 (r = 8, bhat = 3) adds
    // nothing: counted with weight 1 it would add 9. bhat_1 = 2 - 1 = 1;
    // dsum = 1 + d - qcmat = 1 + 2 - 1/2.
    {"NkOneWithUnweightedProfile", 2, 2, 4, {1, 0}, {5, 9}, 1,
     0.5, 0.25, 1.0, 0.5, 2.5},
    // N = 0, rsum = 0, ginv = binv: qcmat = qmat and dsum = qmat - qcmat = 0.
    {"EmptyComponent", 1, 1, 1, {0, 0}, {3, 1}, 0,
     0.5, 0.25, 0.5, 0.5, 0.0},
    // N = 3/2, rsum = 5: bhat = (1 - 5/4, 2 - 5/4) = (-1/4, 3/4);
    // dsum = 1/32 + 9/16 + 3/2 - 1/4 - 1/8.
    {"FractionalWeights", 1, 1, 4, {0.5, 1}, {2, 4}, 0,
     0.5, 0.25, 0.5, 0.125, 1.71875},
};

INSTANTIATE_TEST_SUITE_P(Hand, MstepdScalar, testing::ValuesIn(kScalarCases),
                         corvane::test::ByName());

// ---------------------------------------------------------------------------
// Random problems with n <= 6, m = 4, qb = 2, qc = 2, ne = 2, g = 2 and inputs
// that agree with each other as in an EM iteration: A_k from two error
// groups of unequal variance, B_k = u D_k u^T + A_k, C_k = theta_k v v^T,
// binv_k = B_k^-1 and ginv_k = (B_k + nk_k C_k)^-1 inverted independently.

struct Scenario {
  const char* name;
  int n;
  double theta[2];
  Weights weights;
  unsigned seed;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

struct Problem {
  int n = 0, m = 4, qb = 2, qc = 2, g = 2;
  Dense y, u, v, mu, tau, rsum;
  std::vector<double> nk, theta;
  std::vector<Dense> D, C, binv, ginv;
};

Problem build(const Scenario& s) {
  std::mt19937_64 rng(s.seed);
  Problem p;
  p.n = s.n;
  const int m = p.m, g = p.g, n = p.n;
  p.u = randmat(m, p.qb, rng);
  p.v = randmat(m, p.qc, rng);
  p.mu = randmat(m, g, rng);
  p.y = randmat(n, m, rng, 2.0);
  p.tau = tautable(n, s.weights, rng);
  wsums(p.y, p.mu, p.tau, p.nk, p.rsum);
  const double sigma[2][2] = {{0.5, 2.0}, {1.5, 0.25}};  // [k][group]
  p.theta.assign(s.theta, s.theta + 2);
  for (int k = 1; k <= g; ++k) {
    const Dense dk = randspd(p.qb, rng, 0.5);
    Dense b = matmul(matmul(p.u, dk), transpose(p.u));
    for (int j = 1; j <= m; ++j) {
      b(j, j) += sigma[k - 1][j <= 2 ? 0 : 1];
    }
    Dense ck = matmul(p.v, transpose(p.v));
    for (double& e : ck.a) {
      e *= p.theta[k - 1];
    }
    p.D.push_back(dk);
    p.C.push_back(ck);
    p.binv.push_back(inverse(b));
    p.ginv.push_back(inverse(add(b, ck, p.nk[k - 1])));
  }
  return p;
}

std::vector<double> run_mstepd(const Problem& p) {
  const std::vector<double> c = pack(p.C), bi = pack(p.binv), gi = pack(p.ginv),
                            d = pack(p.D);
  std::vector<double> dsum(std::size_t(p.qb) * p.qb * p.g, kNaN);
  corvane::mstepd(p.y.data(), p.u.data(), c.data(), bi.data(), gi.data(),
                  p.mu.data(), d.data(), p.tau.data(), p.nk.data(),
                  p.rsum.data(), p.qb, p.n, p.m, p.g, dsum.data());
  return dsum;
}

Dense col(const Dense& x, int j) {
  Dense c(x.rows, 1);
  for (int i = 1; i <= x.rows; ++i) {
    c(i, 1) = x(i, j);
  }
  return c;
}

class MstepdRandom : public testing::TestWithParam<Scenario> {};

// The reference forms bhat_ik = D_k u^T binv_k (y_i - mu_k - v chat_k) with
// chat_k = theta_k v^T ginv_k rsum_k (= C_k ginv_k rsum_k through v), and
// qmat_k, qcmat_k as congruences of binv_k, ginv_k by u D_k.
TEST_P(MstepdRandom, MatchesMatrixFormulas) {
  const Problem p = build(GetParam());
  const std::vector<double> dsum = run_mstepd(p);
  for (int k = 1; k <= p.g; ++k) {
    const Dense& dk = p.D[k - 1];
    const double nk = p.nk[k - 1];
    const Dense ud = matmul(p.u, dk);
    const Dense gain = matmul(transpose(ud), p.binv[k - 1]);  // D u^T binv
    Dense chat = matmul(matmul(transpose(p.v), p.ginv[k - 1]), col(p.rsum, k));
    for (double& e : chat.a) {
      e *= p.theta[k - 1];
    }
    const Dense vc = matmul(p.v, chat);
    const Dense qm = matmul(gain, ud);
    const Dense qc = matmul(matmul(transpose(ud), p.ginv[k - 1]), ud);
    Dense ref(p.qb, p.qb);
    double scale = 0.0;
    for (int i = 1; i <= p.n; ++i) {
      Dense r(p.m, 1);
      for (int j = 1; j <= p.m; ++j) {
        r(j, 1) = p.y(i, j) - p.mu(j, k) - vc(j, 1);
      }
      const Dense bh = matmul(gain, r);
      for (int s = 1; s <= p.qb; ++s) {
        for (int t = 1; t <= p.qb; ++t) {
          ref(s, t) += p.tau(i, k) * bh(s, 1) * bh(t, 1);
        }
      }
      scale += p.tau(i, k) * maxabs(bh) * maxabs(bh);
    }
    ref = add(add(add(ref, dk, nk), qm, -(nk - 1.0)), qc, -1.0);
    scale += nk * maxabs(dk) + std::fabs(nk - 1.0) * maxabs(qm) + maxabs(qc);
    const Dense got = slice(dsum, p.qb, p.qb, k);
    for (int s = 1; s <= p.qb; ++s) {
      for (int t = 1; t <= p.qb; ++t) {
        EXPECT_NEAR(got(s, t), ref(s, t), 64 * kEps * scale)
            << "dsum_" << k << "(" << s << "," << t << ")";
      }
    }
    // nk_k = 0 with finite data: every outer product has weight 0, ginv_k is
    // binv_k bit for bit, and what is left, qmat_k - qcmat_k, is exactly 0.
    if (nk == 0.0) {
      for (double e : got.a) {
        EXPECT_EQ(e, 0.0) << "empty component " << k;
      }
    }
  }
}

const Scenario kScenarios[] = {
    {"Mixed", 6, {0.7, 1.3}, Weights::kMixed, 11},
    {"ThetaZeroSecond", 5, {0.7, 0.0}, Weights::kMixed, 12},
    {"EmptySecond", 5, {0.4, 0.9}, Weights::kEmptySecond, 13},
    {"NkOneFirst", 6, {1.1, 0.6}, Weights::kNkOneFirst, 14},
};

INSTANTIATE_TEST_SUITE_P(Small, MstepdRandom, testing::ValuesIn(kScenarios),
                         corvane::test::ByName());

// A profile with tau = 0 in every component, with data far from the others,
// changes neither nk nor rsum; its outer product enters with weight 0, so
// dsum is the same bit for bit as without it.
TEST(MstepdUnweighted, ProfileWithZeroWeightAddsNothing) {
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
    q.y(q.n, j) = 1e3 * j;
  }
  const std::vector<double> a = run_mstepd(p), b = run_mstepd(q);
  for (std::size_t e = 0; e < a.size(); ++e) {
    EXPECT_TRUE(samebits(a[e], b[e])) << "entry " << e << ": " << a[e] << " vs " << b[e];
  }
}

// ---------------------------------------------------------------------------
// bgain and atba on general matrices: D_k, binv_k, cmat_k and ginv_k are
// not symmetric here, so a transposed operand anywhere changes the result.
TEST(BgainGeneral, MatchesMatrixFormulas) {
  std::mt19937_64 rng(21);
  const int m = 4, qb = 2, g = 2;
  const Dense u = randmat(m, qb, rng);
  std::vector<Dense> c, bi, gi, d;
  for (int k = 1; k <= g; ++k) {
    c.push_back(randmat(m, m, rng));
    bi.push_back(randmat(m, m, rng));
    gi.push_back(randmat(m, m, rng));
    d.push_back(randmat(qb, qb, rng));
  }
  const std::vector<double> cs = pack(c), bs = pack(bi), gs = pack(gi), ds = pack(d);
  std::vector<double> pm(std::size_t(qb) * m * g, kNaN), pc = pm,
      qm(std::size_t(qb) * qb * g, kNaN), qc = qm;
  corvane::bgain(u.data(), cs.data(), bs.data(), gs.data(), ds.data(), m, qb, g,
                 pm.data(), pc.data(), qm.data(), qc.data());
  for (int k = 1; k <= g; ++k) {
    const Dense ut = transpose(u), ud = matmul(u, d[k - 1]);
    const Dense rp = matmul(d[k - 1], matmul(ut, bi[k - 1]));
    const Dense rpc = matmul(rp, matmul(c[k - 1], gi[k - 1]));
    const Dense rq = matmul(transpose(ud), matmul(bi[k - 1], ud));
    const Dense rqc = matmul(transpose(ud), matmul(gi[k - 1], ud));
    const struct {
      const char* what;
      Dense got, want;
    } checks[] = {{"pmat", slice(pm, qb, m, k), rp},
                  {"pcmat", slice(pc, qb, m, k), rpc},
                  {"qmat", slice(qm, qb, qb, k), rq},
                  {"qcmat", slice(qc, qb, qb, k), rqc}};
    for (const auto& ch : checks) {
      // Operands are O(1); a product of up to five factors of order m
      // accumulates at most a few hundred roundings relative to m^4.
      const double tol = 64 * kEps * m * m * m * m * maxabs(ch.want);
      for (std::size_t e = 0; e < ch.want.a.size(); ++e) {
        EXPECT_NEAR(ch.got.a[e], ch.want.a[e], tol) << ch.what << "_" << k << " entry " << e;
      }
    }
  }
}

// With ginv_k the inverse of B_k + nk_k C_k and binv_k that of B_k,
// binv_k - ginv_k = nk_k binv_k C_k ginv_k, so for symmetric D_k
// qmat_k - qcmat_k = nk_k pcmat_k u D_k; theta_2 = 0 makes C_2 = 0, ginv_2 =
// binv_2 bit for bit, pcmat_2 exactly 0 and qcmat_2 equal to qmat_2.
TEST(BgainConsistent, CovarianceAddedByPredictingSharedEffect) {
  const Problem p = build({"Identity", 6, {1.3, 0.0}, Weights::kMixed, 31});
  const int m = p.m, qb = p.qb, g = p.g;
  const std::vector<double> c = pack(p.C), bi = pack(p.binv), gi = pack(p.ginv),
                            d = pack(p.D);
  std::vector<double> pm(std::size_t(qb) * m * g, kNaN), pc = pm,
      qm(std::size_t(qb) * qb * g, kNaN), qc = qm;
  corvane::bgain(p.u.data(), c.data(), bi.data(), gi.data(), d.data(), m, qb, g,
                 pm.data(), pc.data(), qm.data(), qc.data());
  const Dense diff = add(slice(qm, qb, qb, 1), slice(qc, qb, qb, 1), -1.0);
  Dense want = matmul(matmul(slice(pc, qb, m, 1), p.u), p.D[0]);
  for (double& e : want.a) {
    e *= p.nk[0];
  }
  // The difference of two O(|qmat|) matrices: its rounding is relative to
  // qmat, and the inverses themselves carry a relative error of cond(B) eps.
  const double tol = 256 * kEps * maxabs(slice(qm, qb, qb, 1));
  for (int s = 1; s <= qb; ++s) {
    for (int t = 1; t <= qb; ++t) {
      EXPECT_NEAR(diff(s, t), want(s, t), tol) << "(" << s << "," << t << ")";
    }
  }
  EXPECT_GT(maxabs(want), 1e6 * tol) << "the identity must be checked on a nonzero term";
  for (double e : slice(pc, qb, m, 2).a) {
    EXPECT_EQ(e, 0.0);
  }
  const Dense q2 = slice(qm, qb, qb, 2), qc2 = slice(qc, qb, qb, 2);
  for (std::size_t e = 0; e < q2.a.size(); ++e) {
    EXPECT_TRUE(samebits(q2.a[e], qc2.a[e]));
  }
}

// atba: out_k = fac_k^T mid_k fac_k with mid_k not symmetric, so that
// fac^T mid^T fac would differ; one shape with qb = m, one tall, one qb = 1.
struct AtbaShape {
  const char* name;
  int m, qb, g;
};

void PrintTo(const AtbaShape& c, std::ostream* os) { *os << c.name; }

class Atba : public testing::TestWithParam<AtbaShape> {};

TEST_P(Atba, IsCongruence) {
  const AtbaShape& s = GetParam();
  std::mt19937_64 rng(41 + s.m * 7 + s.qb);
  std::vector<Dense> f, md;
  for (int k = 1; k <= s.g; ++k) {
    f.push_back(randmat(s.m, s.qb, rng));
    md.push_back(randmat(s.m, s.m, rng));
  }
  const std::vector<double> fs = pack(f), ms = pack(md);
  std::vector<double> out(std::size_t(s.qb) * s.qb * s.g, kNaN);
  corvane::atba(s.m, s.qb, s.g, fs.data(), ms.data(), out.data());
  for (int k = 1; k <= s.g; ++k) {
    const Dense want = matmul(transpose(f[k - 1]), matmul(md[k - 1], f[k - 1]));
    const Dense got = slice(out, s.qb, s.qb, k);
    const double tol = 16 * kEps * s.m * s.m * maxabs(f[k - 1]) * maxabs(f[k - 1]) *
                       maxabs(md[k - 1]);
    for (std::size_t e = 0; e < want.a.size(); ++e) {
      EXPECT_NEAR(got.a[e], want.a[e], tol) << "component " << k << " entry " << e;
    }
  }
}

const AtbaShape kAtbaShapes[] = {
    {"Square", 3, 3, 2}, {"Tall", 5, 2, 3}, {"SingleColumn", 4, 1, 2}};

INSTANTIATE_TEST_SUITE_P(Shapes, Atba, testing::ValuesIn(kAtbaShapes),
                         corvane::test::ByName());

// Hand case from U = [[2,1],[0,1]] and the inverse of U^T U,
// mid = [[1/2,-1/2],[-1/2,1]]: mid U = [[1,0],[-1,1/2]] and
// U^T mid U = [[2,0],[0,1/2]], exact at every step.
TEST(AtbaHand, ExactSmallCongruence) {
  const double fac[] = {2.0, 0.0, 1.0, 1.0};
  const double mid[] = {0.5, -0.5, -0.5, 1.0};
  double out[4] = {kNaN, kNaN, kNaN, kNaN};
  corvane::atba(2, 2, 1, fac, mid, out);
  EXPECT_EQ(out[0], 2.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_EQ(out[3], 0.5);
}

}  // namespace
