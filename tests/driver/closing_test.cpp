// The last iteration and the closing phase of a successful fit through
// corvane_, against an independent long double reconstruction. Whether the
// fit stops on itmax <= 10, iterations 1..T-1 of a T-iteration fit are those
// of a (T-1)-iteration fit of the same block, bit for bit, so the outputs of
// that shorter fit are the parameters in force when iteration T began (the
// starting values for T = 1). From them:
//   E-step of iteration T:  posteriors under N(x beta_k, Sigma_k), giving
//                           nk_k and rsum_k;
//   shared effect:          ginv_k = (B_k + nk_k theta_k v v^T)^-1,
//                           chat_k = theta_k v^T ginv_k rsum_k,
//                           thsum_k = |chat_k|^2 + qc theta_k
//                                     - theta_k^2 nk_k tr(v^T ginv_k v);
//   update:                 theta_k = thsum_k / qc for any nonzero cflag,
//                           0 for cflag = 0;
//   closing E-step:         tau(i,k) = posterior under N(x beta_k + v chat_k,
//                           B_k), B_k = u D_k u^T + A_k of iteration T (no
//                           theta_k v v^T), beta before its last update and
//                           pro after it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/fitblock.hpp"

namespace corvane::test {
namespace {

// 8 profiles, 5 measurements, x = u = v = [1 t], two error groups, two
// components whose intercepts are 0.6 apart instead of 3: the posteriors of
// the closing E-step lie well inside (0, 1).
Block weakblock(int ncov, int cflag, int itmax) {
  Block b = make(8, 5, 2, 2, 2, 2, 2);
  for (int i = 1; i <= b.n; ++i) {
    const int k = 1 + (i - 1) % b.g;
    for (int j = 1; j <= b.m; ++j) {
      b.yv(i, j) -= 2.4 * (k - 1);
    }
  }
  for (int k = 1; k <= b.g; ++k) {
    b.beta[std::size_t(k - 1) * b.p] -= 2.4 * (k - 1);
  }
  b.ncov = ncov;
  b.cflag = cflag;
  b.itmax = itmax;
  return b;
}

Dense asdense(const std::vector<double>& a, int r, int c) {
  Dense d(r, c);
  d.a = a;
  return d;
}

// Posteriors of every profile under N(mean_k, cov_k) with proportions pro,
// by a long double log-sum-exp; scale bounds the size of the log-densities
// (quadratic forms and log-determinants) that their rounding follows.
Dense posteriors(const Block& b, const std::vector<double>& pro, const Dense& mean,
                 const std::vector<Dense>& cov, double& scale) {
  Dense lf(b.n, b.g), post(b.n, b.g);
  const long double log2pi = std::log(2.0L * std::acos(-1.0L));
  double big = 1.0;
  for (int k = 1; k <= b.g; ++k) {
    const Dense ci = inverse(cov[k - 1]);
    const double ld = logdet(cov[k - 1]);
    for (int i = 1; i <= b.n; ++i) {
      long double q = 0.0L;
      for (int a = 1; a <= b.m; ++a) {
        for (int c = 1; c <= b.m; ++c) {
          q += ((long double)b.y[(i - 1) + std::size_t(a - 1) * b.n] - mean(a, k)) * ci(a, c) *
               ((long double)b.y[(i - 1) + std::size_t(c - 1) * b.n] - mean(c, k));
        }
      }
      lf(i, k) = double(-0.5L * (q + b.m * log2pi + ld));
      big = std::fmax(big, std::fabs(double(q)) + std::fabs(ld));
    }
  }
  for (int i = 1; i <= b.n; ++i) {
    long double top = -INFINITY, s = 0.0L;
    for (int k = 1; k <= b.g; ++k) {
      top = std::fmax(top, std::log((long double)pro[k - 1]) + lf(i, k));
    }
    for (int k = 1; k <= b.g; ++k) {
      s += std::exp(std::log((long double)pro[k - 1]) + lf(i, k) - top);
    }
    for (int k = 1; k <= b.g; ++k) {
      post(i, k) = double(std::exp(std::log((long double)pro[k - 1]) + lf(i, k) - top) / s);
    }
  }
  scale = b.m * (b.m + big);
  return post;
}

// Iteration T rebuilt from the parameters q in force when it began.
struct LastIteration {
  Dense xb;                      // x beta_k, m by g
  std::vector<Dense> bmat;       // B_k
  std::vector<double> nk;
  Dense rsum, chat;              // m by g, qc by g
  std::vector<double> thsum;
  double scale = 0.0;            // of the E-step's log-densities
};

LastIteration rebuild(const Block& b, const Params& q) {
  LastIteration r;
  const Dense x = asdense(b.x, b.m, b.p), v = asdense(b.v, b.m, b.qc);
  const Dense vt = transpose(v), vvt = matmul(v, vt);
  r.xb = matmul(x, asdense(q.beta, b.p, b.g));
  Params nob = q;  // theta = 0 leaves B_k of sigmak()
  nob.theta.assign(b.g, 0.0);
  std::vector<Dense> smat;
  for (int k = 1; k <= b.g; ++k) {
    smat.push_back(sigmak(b, q, k));
    r.bmat.push_back(sigmak(b, nob, k));
  }
  const Dense tau = posteriors(b, q.pro, r.xb, smat, r.scale);
  wsums(asdense(b.y, b.n, b.m), r.xb, tau, r.nk, r.rsum);
  r.chat = Dense(b.qc, b.g);
  r.thsum.assign(b.g, 0.0);
  for (int k = 1; k <= b.g; ++k) {
    const double th = q.theta[k - 1], nk = r.nk[k - 1];
    const Dense ginv = inverse(add(r.bmat[k - 1], vvt, nk * th));
    Dense rk(b.m, 1);
    for (int j = 1; j <= b.m; ++j) {
      rk(j, 1) = r.rsum(j, k);
    }
    const Dense ck = matmul(matmul(vt, ginv), rk);
    const Dense vgv = matmul(matmul(vt, ginv), v);
    long double norm = 0.0L, tr = 0.0L;
    for (int l = 1; l <= b.qc; ++l) {
      r.chat(l, k) = th * ck(l, 1);
      norm += (long double)r.chat(l, k) * r.chat(l, k);
      tr += vgv(l, l);
    }
    r.thsum[k - 1] = double(norm + (long double)b.qc * th - (long double)th * th * nk * tr);
  }
  return r;
}

struct ClosingCase {
  const char* name;
  int ncov, cflag, itmax;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class Closing : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(Closing, PosteriorsGivenPredictedSharedEffect) {
  const ClosingCase& c = GetParam();
  const Block b = weakblock(c.ncov, c.cflag, c.itmax);
  const Out o = run(b);
  ASSERT_EQ(o.info, CORVANE_OK);
  Params q = startparams(b);
  if (c.itmax > 1) {
    Block shorter = b;
    shorter.itmax = c.itmax - 1;
    const Out s = run(shorter);
    ASSERT_EQ(s.info, CORVANE_OK);
    q = outparams(s);
  }
  const LastIteration r = rebuild(b, q);
  const Dense v = asdense(b.v, b.m, b.qc);

  // The update of iteration T: pro = nk / n, and theta from the predicted
  // shared effect under any nonzero cflag, negative ones included. The
  // terms of thsum are of the size of qc theta_k in force, which sets the
  // scale of its rounding.
  const double tol = 32 * kEps * r.scale;
  for (int k = 1; k <= b.g; ++k) {
    EXPECT_NEAR(o.pro[k - 1], r.nk[k - 1] / b.n, tol) << "pro(" << k << ")";
    if (c.cflag == 0) {
      EXPECT_TRUE(same(o.theta[k - 1], 0.0)) << "theta(" << k << ") = " << o.theta[k - 1];
    } else {
      const double want = r.thsum[k - 1] / b.qc;
      EXPECT_NEAR(o.theta[k - 1], want, tol * (std::fabs(want) + q.theta[k - 1]))
          << "theta(" << k << ")";
      // thsum_k / qc is the conditional mean of |c_k|^2 / qc: positive
      // while theta_k in force is (it starts at 0.2).
      EXPECT_GT(o.theta[k - 1], 0.0) << "theta(" << k << ")";
    }
  }

  // The closing E-step.
  const Dense mean = add(r.xb, matmul(v, r.chat));
  double scale = 0.0;
  const Dense want = posteriors(b, o.pro, mean, r.bmat, scale);
  const double ttol = 32 * kEps * std::fmax(scale, r.scale);
  int inside = 0;
  for (int i = 1; i <= b.n; ++i) {
    for (int k = 1; k <= b.g; ++k) {
      EXPECT_NEAR(o.t(i, k), want(i, k), ttol) << "tau(" << i << "," << k << ")";
      if (want(i, k) > 0.02 && want(i, k) < 0.98) {
        ++inside;
      }
    }
  }
  ASSERT_GE(inside, 4) << "the posteriors must not all be 0 or 1";

  // What a closing E-step built from other parameters would give; each must
  // be told apart from the one above by far more than the tolerance.
  auto apart = [&](const Dense& other) {
    double d = 0.0;
    for (int i = 1; i <= b.n; ++i) {
      for (int k = 1; k <= b.g; ++k) {
        d = std::fmax(d, std::fabs(other(i, k) - want(i, k)));
      }
    }
    return d;
  };
  double unused = 0.0;
  const Dense newbeta = add(matmul(asdense(b.x, b.m, b.p), asdense(o.beta, b.p, b.g)),
                            matmul(v, r.chat));
  EXPECT_GT(apart(posteriors(b, o.pro, newbeta, r.bmat, unused)), 100 * ttol)
      << "the mean must use beta before its last update";
  EXPECT_GT(apart(posteriors(b, q.pro, mean, r.bmat, unused)), 100 * ttol)
      << "the proportions must be those after the last update";
  if (c.itmax > 1) {
    Params after = outparams(o);
    after.theta.assign(b.g, 0.0);
    std::vector<Dense> bnew;
    for (int k = 1; k <= b.g; ++k) {
      bnew.push_back(sigmak(b, after, k));
    }
    EXPECT_GT(apart(posteriors(b, o.pro, mean, bnew, unused)), 100 * ttol)
        << "B_k must be that of the last iteration, not of the updated parameters";
  }
  bool shared = false;
  for (int k = 1; k <= b.g; ++k) {
    shared = shared || q.theta[k - 1] != 0.0;
  }
  if (shared) {
    std::vector<Dense> smat;
    for (int k = 1; k <= b.g; ++k) {
      smat.push_back(sigmak(b, q, k));
    }
    EXPECT_GT(apart(posteriors(b, o.pro, mean, smat, unused)), 100 * ttol)
        << "the covariance must be B_k, not Sigma_k";
    EXPECT_GT(apart(posteriors(b, o.pro, r.xb, r.bmat, unused)), 100 * ttol)
        << "the mean must include v chat_k";
  } else {
    // theta = 0 in force: chat = 0 and Sigma_k = B_k.
    for (double e : r.chat.a) {
      EXPECT_EQ(e, 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Closing,
    ::testing::Values(
        ClosingCase{"Unrestricted", 3, 1, 4},
        // The parameters in force are the starting values, theta_k = 0.2.
        ClosingCase{"FirstIteration", 3, 1, 1},
        ClosingCase{"FirstIterationNegativeCflag", 3, -2, 1},
        ClosingCase{"PooledNegativeCflag", 1, -1, 3},
        ClosingCase{"DiagonalMostNegativeCflag", 4, INT_MIN, 2},
        // From the first update on theta_k = 0: chat_k = 0, B_k = Sigma_k.
        ClosingCase{"SharedEffectOff", 3, 0, 3},
        // D_k = 0 from the first update on: B_k = A_k.
        ClosingCase{"ProfileEffectOff", 0, 1, 2}),
    corvane::test::ByName());

// A negative cflag estimates theta_k exactly as a positive one does; only the
// parameter count differs, by d_c = g qc, so bic and aic of the negative
// switch are lower by g qc log n and 2 g qc.
TEST(ClosingNegativeCflag, SameFitFewerCountedParameters) {
  for (int cflag : {-1, -5, INT_MIN}) {
    SCOPED_TRACE(::testing::Message() << "cflag = " << cflag);
    const Out pos = run(weakblock(3, 1, 6));
    const Out neg = run(weakblock(3, cflag, 6));
    ASSERT_EQ(pos.info, CORVANE_OK);
    ASSERT_EQ(neg.info, CORVANE_OK);
    EXPECT_EQ(changed(pos, neg), (std::set<std::string>{"bic", "aic"}));
    for (double th : neg.theta) {
      EXPECT_GT(std::fabs(th - kStart02), 1e-6) << "theta must move from its start";
    }
    const double dc = 2 * 2, n = 8;
    const double scale = std::fabs(pos.bic) + dc * std::log(n);
    EXPECT_NEAR(neg.bic, pos.bic - dc * std::log(n), 8 * kEps * scale);
    EXPECT_NEAR(neg.aic, pos.aic - 2 * dc, 8 * kEps * scale);
  }
}

}  // namespace
}  // namespace corvane::test
