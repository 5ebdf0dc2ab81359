// Whole fits through corvane_ on profiles simulated from the model itself,
// with known beta_k, D_k, theta_k and sigma and well-separated components:
// the fit must recover the clustering up to a relabelling and the parameters
// within sampling error.
//
// Design, m = 8 points t_j in [-1, 1]: x = [1, t, t^2] (p = 3), u = [1, t]
// (qb = 2, inside span(x)), v = the orthonormal polynomials of degrees 3, 4
// and 5 on the same points (qc = 3), orthogonal to x. Were v inside span(x)
// (v = ones with an intercept in x) the shared effect would be confounded
// with beta_k; orthogonal to x it is not, and since u lies in span(x),
// x^T B_k^-1 v = 0 when A_k = sigma_k I, so the shared effect does not leak
// into the coefficients either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "corvane.h"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr int kM = 8, kP = 3, kQb = 2, kQc = 3;

// Several standard errors: one case makes some 20 to 40 comparisons, each
// off by more than 5 SE with probability below 6e-7 for a normal estimator.
constexpr double kZ = 5.0;

struct Case {
  const char* name;
  int n, g, ncov, cflag, ne;
  std::uint64_t seed;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Designs. Gram-Schmidt in long double on the monomials 1, t, ..., t^5; the
// first three span x, the last three are v.
struct Design {
  Dense x{kM, kP}, u{kM, kQb}, v{kM, kQc};
};

Design design() {
  Design d;
  std::vector<std::vector<long double>> q;
  for (int deg = 0; deg <= 5; ++deg) {
    std::vector<long double> c(kM);
    for (int j = 0; j < kM; ++j) {
      const long double t = -1.0L + 2.0L * j / (kM - 1);
      c[j] = std::pow(t, deg);
    }
    for (const auto& b : q) {
      long double s = 0.0L;
      for (int j = 0; j < kM; ++j) {
        s += b[j] * c[j];
      }
      for (int j = 0; j < kM; ++j) {
        c[j] -= s * b[j];
      }
    }
    long double s = 0.0L;
    for (int j = 0; j < kM; ++j) {
      s += c[j] * c[j];
    }
    for (int j = 0; j < kM; ++j) {
      c[j] /= std::sqrt(s);
    }
    q.push_back(c);
  }
  for (int j = 1; j <= kM; ++j) {
    const double t = -1.0 + 2.0 * (j - 1) / (kM - 1);
    d.x(j, 1) = d.u(j, 1) = 1.0;
    d.x(j, 2) = d.u(j, 2) = t;
    d.x(j, 3) = t * t;
    for (int l = 1; l <= kQc; ++l) {
      d.v(j, l) = double(q[2 + l][j - 1]);
    }
  }
  return d;
}

// Group weights: one group, or two groups with measurements 4 and 5 shared
// between them (weights 1/2, 1/2 and 1/4, 3/4).
Dense weights(int ne) {
  Dense w(kM, ne);
  if (ne == 1) {
    for (int j = 1; j <= kM; ++j) {
      w(j, 1) = 1.0;
    }
    return w;
  }
  for (int j = 1; j <= 3; ++j) {
    w(j, 1) = 1.0;
  }
  w(4, 1) = 0.5, w(4, 2) = 0.5;
  w(5, 1) = 0.25, w(5, 2) = 0.75;
  for (int j = 6; j <= kM; ++j) {
    w(j, 2) = 1.0;
  }
  return w;
}

// True parameters of up to three components, D_k shaped by the structure
// code the case fits (common under 1 and 2, diagonal under 2 and 4, a
// multiple of I under 5).
struct Truth {
  int g = 0, ne = 0;
  std::vector<int> size;            // profiles per component
  std::vector<Dense> beta, d;       // p-vector (p x 1), qb x qb
  std::vector<double> theta;        // 0 when the shared effect is off
  Dense sigma;                      // ne x g
};

Truth truth(const Case& c) {
  Truth t;
  t.g = c.g;
  t.ne = c.ne;
  const double frac2[] = {0.4, 0.6}, frac3[] = {0.25, 0.35, 0.4};
  const double bt[3][kP] = {{0.0, 2.0, 0.0}, {6.0, -2.0, 5.0}, {-6.0, -1.0, -5.0}};
  const double dfull[3][3] = {{0.5, 0.15, 0.3}, {0.3, -0.1, 0.4}, {0.6, 0.2, 0.25}};
  const double ddiag[3][2] = {{0.5, 0.3}, {0.3, 0.6}, {0.4, 0.2}};
  const double dscal[3] = {0.4, 0.25, 0.6};
  const double th[3] = {1.0, 0.6, 1.5};
  const double s1[3] = {0.1, 0.15, 0.2};
  const double s2[3][2] = {{0.05, 0.3}, {0.25, 0.1}, {0.1, 0.2}};
  int used = 0;
  t.sigma = Dense(c.ne, c.g);
  for (int k = 0; k < c.g; ++k) {
    const int nk = k + 1 < c.g ? int(std::lround(c.n * (c.g == 2 ? frac2[k] : frac3[k])))
                               : c.n - used;
    used += nk;
    t.size.push_back(nk);
    Dense b(kP, 1);
    for (int l = 0; l < kP; ++l) {
      b(l + 1, 1) = bt[k][l];
    }
    t.beta.push_back(b);
    Dense dk(kQb, kQb);
    const int kd = (c.ncov == 1 || c.ncov == 2) ? 0 : k;
    if (c.ncov == 1 || c.ncov == 3) {
      dk(1, 1) = dfull[kd][0], dk(2, 2) = dfull[kd][2];
      dk(1, 2) = dk(2, 1) = dfull[kd][1];
    } else if (c.ncov == 2 || c.ncov == 4) {
      dk(1, 1) = ddiag[kd][0], dk(2, 2) = ddiag[kd][1];
    } else {
      dk(1, 1) = dk(2, 2) = dscal[kd];
    }
    t.d.push_back(dk);
    t.theta.push_back(c.cflag != 0 ? th[k] : 0.0);
    for (int l = 1; l <= c.ne; ++l) {
      t.sigma(l, k + 1) = c.ne == 1 ? s1[k] : s2[k][l - 1];
    }
  }
  return t;
}

// A_k as an m x m diagonal matrix.
Dense errcov(const Dense& w, const Dense& sigma, int k) {
  Dense a(kM, kM);
  for (int j = 1; j <= kM; ++j) {
    double s = 0.0;
    for (int l = 1; l <= w.cols; ++l) {
      s += w(j, l) * sigma(l, k);
    }
    a(j, j) = s;
  }
  return a;
}

// B_k = u D_k u^T + A_k, the covariance of a profile given c_k.
Dense profcov(const Design& ds, const Dense& w, const Truth& t, int k) {
  return add(matmul(matmul(ds.u, t.d[k - 1]), transpose(ds.u)),
             errcov(w, t.sigma, k));
}

// Lower Cholesky factor of a small SPD matrix, to draw N(0, S).
Dense chol(const Dense& s) {
  const int r = s.rows;
  Dense l(r, r);
  for (int j = 1; j <= r; ++j) {
    double d = s(j, j);
    for (int q = 1; q < j; ++q) {
      d -= l(j, q) * l(j, q);
    }
    l(j, j) = std::sqrt(d);
    for (int i = j + 1; i <= r; ++i) {
      double e = s(i, j);
      for (int q = 1; q < j; ++q) {
        e -= l(i, q) * l(j, q);
      }
      l(i, j) = e / l(j, j);
    }
  }
  return l;
}

// Simulated data: labels in a shuffled order with the sizes of the truth,
// y_i = x beta_k + u b_i + v c_k + e_i. The drawn c_k are kept: theta_k is
// identified only through that one draw per component.
struct Sample {
  Dense y;                      // n x m
  std::vector<int> label;       // 1..g
  std::vector<Dense> c;         // qc x 1 per component
};

Sample simulate(const Case& cs, const Design& ds, const Dense& w, const Truth& t) {
  std::mt19937_64 rng(cs.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Sample s;
  s.y = Dense(cs.n, kM);
  for (int k = 1; k <= t.g; ++k) {
    for (int i = 0; i < t.size[k - 1]; ++i) {
      s.label.push_back(k);
    }
  }
  for (int i = cs.n - 1; i > 0; --i) {
    std::swap(s.label[i], s.label[rng() % std::uint64_t(i + 1)]);
  }
  for (int k = 1; k <= t.g; ++k) {
    Dense ck(kQc, 1);
    for (int l = 1; l <= kQc; ++l) {
      ck(l, 1) = std::sqrt(t.theta[k - 1]) * z(rng);
    }
    s.c.push_back(ck);
  }
  for (int i = 1; i <= cs.n; ++i) {
    const int k = s.label[i - 1];
    const Dense l = chol(t.d[k - 1]);
    Dense zb(kQb, 1);
    for (int r = 1; r <= kQb; ++r) {
      zb(r, 1) = z(rng);
    }
    const Dense mean = add(add(matmul(ds.x, t.beta[k - 1]),
                               matmul(ds.u, matmul(l, zb))),
                           matmul(ds.v, s.c[k - 1]));
    const Dense a = errcov(w, t.sigma, k);
    for (int j = 1; j <= kM; ++j) {
      s.y(i, j) = mean(j, 1) + std::sqrt(a(j, j)) * z(rng);
    }
  }
  return s;
}

// Mahalanobis distance between the means of components k and l under the
// wider of their profile covariances.
double separation(const Design& ds, const Dense& w, const Truth& t, int k, int l) {
  const Dense dm = add(matmul(ds.x, t.beta[k - 1]), matmul(ds.x, t.beta[l - 1]), -1.0);
  double best = INFINITY;
  for (int h : {k, l}) {
    const Dense q = matmul(transpose(dm), matmul(inverse(profcov(ds, w, t, h)), dm));
    best = std::fmin(best, std::sqrt(q(1, 1)));
  }
  return best;
}

// Maximum-likelihood fit of one component's profiles alone, in closed form
// for this balanced design. Span(x) contains span(u), so it is invariant
// under Sigma = u D u^T + sigma I and beta = xproj ybar whatever D and sigma
// are. With S the mean of (y_i - x beta)(y_i - x beta)^T and an orthonormal
// basis of span(u) and of its complement, the likelihood splits into
// sigma alone on the complement, sigma = tr((I - P_u) S) / (m - qb), and a
// free covariance Q^T S Q on span(u), giving
// D = (u^T u)^-1 u^T S u (u^T u)^-1 - sigma (u^T u)^-1. The columns 1 and t
// of u are orthogonal on the symmetric points, so under a diagonal D the
// same formula's diagonal is the maximum.
struct Mle {
  Dense beta{kP, 1}, d{kQb, kQb};
  double sigma = 0.0;
};

Mle mle(const Sample& s, const Design& ds, int k) {
  Mle r;
  const int n = s.y.rows;
  Dense ybar(kM, 1);
  int nk = 0;
  for (int i = 1; i <= n; ++i) {
    if (s.label[i - 1] == k) {
      ++nk;
      for (int j = 1; j <= kM; ++j) {
        ybar(j, 1) += s.y(i, j);
      }
    }
  }
  for (int j = 1; j <= kM; ++j) {
    ybar(j, 1) /= nk;
  }
  const Dense xproj = matmul(inverse(matmul(transpose(ds.x), ds.x)), transpose(ds.x));
  r.beta = matmul(xproj, ybar);
  const Dense mu = matmul(ds.x, r.beta);
  Dense sm(kM, kM);
  for (int i = 1; i <= n; ++i) {
    if (s.label[i - 1] == k) {
      for (int a = 1; a <= kM; ++a) {
        for (int b = 1; b <= kM; ++b) {
          sm(a, b) += (s.y(i, a) - mu(a, 1)) * (s.y(i, b) - mu(b, 1)) / nk;
        }
      }
    }
  }
  const Dense uu = inverse(matmul(transpose(ds.u), ds.u));
  const Dense pu = matmul(matmul(ds.u, uu), transpose(ds.u));
  const Dense res = matmul(add(identity(kM), pu, -1.0), sm);
  double tr = 0.0;
  for (int j = 1; j <= kM; ++j) {
    tr += res(j, j);
  }
  r.sigma = tr / (kM - kQb);
  r.d = add(matmul(matmul(matmul(uu, transpose(ds.u)), sm), matmul(ds.u, uu)), uu, -r.sigma);
  return r;
}

struct Fit {
  std::vector<double> pro, beta, sigma, dmat, theta, lk, tau;
  std::vector<int> cluster;
  double loglik = 0.0, bic = 0.0, aic = 0.0;
  int info = 99, itmax = 0;
};

class SimulatedFit : public ::testing::TestWithParam<Case> {};

TEST_P(SimulatedFit, RecoversClustersAndParameters) {
  const Case& cs = GetParam();
  const Design ds = design();
  const Dense w = weights(cs.ne);
  const Truth t = truth(cs);
  const Sample s = simulate(cs, ds, w, t);
  const int n = cs.n, m = kM, p = kP, qb = kQb, qc = kQc, ne = cs.ne, g = cs.g;

  // The generator really is well separated: at Mahalanobis distance 12 a
  // profile lies nearer another component's mean with probability
  // Phi(-6) ~ 1e-9, so every profile must be classified right.
  for (int k = 1; k <= g; ++k) {
    for (int l = k + 1; l <= g; ++l) {
      ASSERT_GT(separation(ds, w, t, k, l), 12.0) << k << " vs " << l;
    }
  }

  // Starting values: equal proportions, beta off the truth by 0.3 in every
  // coefficient, unit error variances.
  Fit f;
  f.itmax = 2000;
  const double tol = 1e-10;
  f.pro.assign(g, 1.0 / g);
  f.beta.assign(std::size_t(p) * g, 0.0);
  for (int k = 1; k <= g; ++k) {
    for (int l = 1; l <= p; ++l) {
      f.beta[(k - 1) * p + (l - 1)] = t.beta[k - 1](l, 1) + ((k + l) % 2 == 0 ? 0.3 : -0.3);
    }
  }
  f.sigma.assign(std::size_t(ne) * g, 1.0);
  f.dmat.assign(std::size_t(qb) * qb * g, NAN);
  f.theta.assign(g, NAN);
  f.lk.assign(f.itmax, NAN);
  f.tau.assign(std::size_t(n) * g, NAN);
  f.cluster.assign(n, -1);
  corvane_(s.y.data(), &n, &m, &p, &qb, &qc, &ne, &g, ds.x.data(), ds.u.data(),
           ds.v.data(), w.data(), &cs.ncov, &cs.cflag, &f.itmax, &tol,
           f.pro.data(), f.beta.data(), f.sigma.data(), f.dmat.data(),
           f.theta.data(), f.cluster.data(), &f.loglik, &f.bic, &f.aic,
           f.lk.data(), f.tau.data(), &f.info);
  ASSERT_EQ(f.info, CORVANE_OK);

  // History: lk(1..T) nonzero and finite, zero after T, loglik = lk(T); the
  // fit stopped on the tolerance rule, not on itmax, and not earlier.
  int T = 0;
  while (T < f.itmax && f.lk[T] != 0.0) {
    ++T;
  }
  ASSERT_GE(T, 1);
  for (int it = T; it < f.itmax; ++it) {
    ASSERT_EQ(f.lk[it], 0.0) << "lk(" << it + 1 << ")";
  }
  for (int it = 0; it < T; ++it) {
    ASSERT_TRUE(std::isfinite(f.lk[it])) << "lk(" << it + 1 << ")";
  }
  EXPECT_EQ(f.loglik, f.lk[T - 1]);
  ASSERT_LT(T, f.itmax) << "no convergence";
  ASSERT_GT(T, 10);
  for (int it = 11; it <= T; ++it) {
    const bool small = !(std::fabs(f.lk[it - 1] - f.lk[it - 11]) > std::fabs(tol * f.lk[it - 1]));
    EXPECT_EQ(small, it == T) << "stopping test at iteration " << it;
  }

  // Clustering: each estimated label must map to one true label, the map
  // must be a permutation and no profile may be misclassified.
  std::vector<int> perm(g + 1, 0);  // perm[estimated] = true
  for (int i = 0; i < n; ++i) {
    const int e = f.cluster[i];
    ASSERT_TRUE(1 <= e && e <= g) << "profile " << i + 1;
    if (perm[e] == 0) {
      perm[e] = s.label[i];
    }
    EXPECT_EQ(perm[e], s.label[i]) << "profile " << i + 1;
  }
  {
    std::vector<int> sorted(perm.begin() + 1, perm.end());
    std::sort(sorted.begin(), sorted.end());
    for (int k = 1; k <= g; ++k) {
      ASSERT_EQ(sorted[k - 1], k) << "not a permutation";
    }
  }

  // From iteration 2 on, with no shared effect, one error group and D_k
  // per component, every update is a generalised EM step: beta_k is the
  // least-squares fit whatever sigma_k, so it raises the expected
  // complete-data log-likelihood at the sigma_k it is paired with. Iteration
  // 1 is excluded: its E-step still carries theta_k = 0.2. The pooled blend
  // of codes 1 and 2 is not the M-step of a common D, and with the shared
  // effect the E-step treats the profiles as independent, so no such claim
  // is made there.
  if (ne == 1 && cs.cflag == 0 && cs.ncov >= 3) {
    for (int it = 3; it <= T; ++it) {
      EXPECT_GE(f.lk[it - 1], f.lk[it - 2] - 1e-12 * std::fabs(f.lk[it - 2]))
          << "log-likelihood fell at iteration " << it;
    }
  }

  const bool exactvar = ne == 1;  // see the w comment in the table below
  const bool pooled = cs.ncov == 1 || cs.ncov == 2;
  const Dense xproj = matmul(inverse(matmul(transpose(ds.x), ds.x)), transpose(ds.x));
  const Dense uu = inverse(matmul(transpose(ds.u), ds.u));
  const Dense pu = matmul(uu, transpose(ds.u));
  for (int e = 1; e <= g; ++e) {
    const int k = perm[e];
    const double nk = t.size[k - 1];
    SCOPED_TRACE("estimated component " + std::to_string(e) + " = true " +
                 std::to_string(k));

    // With the components this far apart tau is 0 or 1 to rounding, so pro
    // is the realised share of profiles.
    EXPECT_NEAR(f.pro[e - 1], nk / n, 1e-9);
    if (cs.cflag == 0) {
      EXPECT_EQ(f.theta[e - 1], 0.0);
    }
    if (!exactvar) {
      continue;
    }

    // Where the maximum-likelihood estimate has a closed form (no shared
    // effect, D_k per component, unrestricted or diagonal) the fit must
    // reach it, not merely lie near the truth. Near its maximum the
    // log-likelihood falls by (delta / se)^2 / 2 at delta from it; stopping
    // once it moved by at most tol |lk| ~ 2e-7 over ten iterations leaves
    // the slowest direction (beta along span(u), rate per iteration about
    // D |u|^2 / (D |u|^2 + sigma) ~ 0.97) some 1e-3 se short, so 1e-2 se.
    const bool closed = cs.cflag == 0 && (cs.ncov == 3 || cs.ncov == 4);
    const Mle ml = closed ? mle(s, ds, k) : Mle{};
    auto check = [&](double est, double truth, double mlref, double se,
                     const std::string& what) {
      EXPECT_NEAR(est, truth, kZ * se) << what << " against the truth";
      if (closed) {
        EXPECT_NEAR(est, mlref, 1e-2 * se) << what << " against the MLE";
      }
    };

    // beta_k: a least-squares fit to the component's profiles, covariance
    // xproj B_k xproj^T / nk (v is orthogonal to x).
    const Dense vb = matmul(matmul(xproj, profcov(ds, w, t, k)), transpose(xproj));
    for (int l = 1; l <= p; ++l) {
      check(f.beta[(e - 1) * p + (l - 1)], t.beta[k - 1](l, 1), ml.beta(l, 1),
            std::sqrt(vb(l, l) / nk), "beta(" + std::to_string(l) + ")");
    }

    // sigma_k: at least nk (m - p) residual degrees of freedom, so a
    // standard error of at most sigma_k sqrt(2 / (nk (m - p))).
    const double sg = t.sigma(1, k);
    check(f.sigma[e - 1], sg, ml.sigma, sg * std::sqrt(2.0 / (nk * (m - p))), "sigma");

    // D_k: bhat_i = (u^T u)^-1 u^T (y_i - x beta_k) has covariance
    // M_k = D_k + (u^T u)^-1 u^T A_k u (u^T u)^-1, and an element of the
    // sample covariance of nk of them has variance (M_rr M_ss + M_rs^2) / nk.
    // The pooled codes blend the components' estimates with weights summing
    // to 1, so the largest component standard error bounds theirs.
    const Dense dk = slice(f.dmat, qb, qb, e);
    for (int r = 1; r <= qb; ++r) {
      for (int q = 1; q <= qb; ++q) {
        const std::string what = "D(" + std::to_string(r) + "," + std::to_string(q) + ")";
        if (r != q && (cs.ncov == 2 || cs.ncov == 4 || cs.ncov == 5)) {
          EXPECT_EQ(dk(r, q), 0.0) << what;
          continue;
        }
        double se = 0.0;
        for (int h = 1; h <= g; ++h) {
          if (!pooled && h != k) {
            continue;
          }
          const Dense mk = add(t.d[h - 1], matmul(matmul(pu, errcov(w, t.sigma, h)), transpose(pu)));
          se = std::fmax(se, std::sqrt((mk(r, r) * mk(q, q) + mk(r, q) * mk(r, q)) / t.size[h - 1]));
        }
        check(dk(r, q), t.d[k - 1](r, q), ml.d(r, q), se, what);
      }
    }
    if (cs.ncov == 5) {
      EXPECT_EQ(dk(1, 1), dk(2, 2));
    }
    if (pooled) {
      for (std::size_t a = 0; a < dk.a.size(); ++a) {
        EXPECT_EQ(dk.a[a], f.dmat[a]) << "pooled D differs from component 1";
      }
    }

    // theta_k: one draw c_k per component, so theta_k is identified only as
    // |c_k|^2 / qc of that draw (about theta_k it spreads like a chi-square
    // on qc = 3 degrees of freedom). The predicted c_k is the draw plus the
    // mean profile noise in the v directions, eta ~ N(0, V / nk) with
    // V = v^T B_k v, shrunk by a factor 1 - O(lmax(V) / (nk theta_k)):
    // |chat|^2 - |c|^2 = 2 c^T eta (sd 2 sqrt(c^T V c / nk)) + |eta|^2
    // (mean tr V / nk) - the shrinkage, and the update adds the trace of the
    // predictive covariance, about tr V / nk.
    if (cs.cflag != 0) {
      const Dense& c = s.c[k - 1];
      const Dense vv = matmul(matmul(transpose(ds.v), profcov(ds, w, t, k)), ds.v);
      const double cvc = matmul(transpose(c), matmul(vv, c))(1, 1);
      const double cc = matmul(transpose(c), c)(1, 1);
      double tr = 0.0, lmax = 0.0;
      for (int l = 1; l <= qc; ++l) {
        tr += vv(l, l), lmax = std::fmax(lmax, vv(l, l));
      }
      const double bound = (kZ * 2.0 * std::sqrt(cvc / nk) + 3.0 * tr / nk +
                            2.0 * cc * lmax / (nk * t.theta[k - 1])) / qc;
      EXPECT_NEAR(f.theta[e - 1], cc / qc, bound) << "theta against the draw";

      // The fixed point of the update itself. With tau 0 or 1, A_k =
      // sigma_k I and v orthonormal and orthogonal to u, B_k v = sigma_k v,
      // so (B_k + nk theta_k v v^T)^-1 v = v / (sigma_k + nk theta_k): the
      // predicted c_k is theta_k nk v^T ybar_k / (sigma_k + nk theta_k), its
      // predictive covariance theta_k sigma_k / (sigma_k + nk theta_k) I, and
      // theta_k = E(c_k^T c_k | y) / qc holds exactly at
      // theta_k = |v^T ybar_k|^2 / qc - sigma_k / nk, the moment estimate
      // from v^T ybar_k ~ N(0, (theta_k + sigma_k / nk) I). theta_k moves
      // at the rate sigma_k / (sigma_k + nk theta_k) ~ 1e-3 per iteration,
      // so at the stop only rounding is left; 1e-9 is far above it.
      Dense ybar(kM, 1);
      for (int i = 1; i <= n; ++i) {
        if (s.label[i - 1] == k) {
          for (int j = 1; j <= kM; ++j) {
            ybar(j, 1) += s.y(i, j) / nk;
          }
        }
      }
      const Dense vy = matmul(transpose(ds.v), ybar);
      const double fixed = matmul(transpose(vy), vy)(1, 1) / qc - f.sigma[e - 1] / nk;
      EXPECT_NEAR(f.theta[e - 1], fixed, 1e-9 * (1.0 + fixed)) << "theta at its fixed point";
    }
  }
}

// ne = 2 with measurements 4 and 5 split between the groups: the predicted
// errors carry A_k at the summation index (binv_k A_k r_ik rather than
// A_k binv_k r_ik), which is exact only when A_k is a multiple of I, so
// with unequal group variances sigma and D are not checked there, nor is
// the log-likelihood monotone. Nor is beta: with A_k not a multiple of I,
// x^T B_k^-1 v is no longer 0 and the shared effect's one draw enters the
// coefficients. The clustering, pro and the history are checked.
const Case kCases[] = {
    {"Ncov1CommonNoShared", 100, 2, 1, 0, 1, 11},
    {"Ncov2CommonDiagonalShared", 100, 2, 2, 1, 1, 12},
    {"Ncov3NoShared", 100, 2, 3, 0, 1, 13},
    {"Ncov3Shared", 100, 2, 3, 1, 1, 14},
    {"Ncov4NoShared", 100, 2, 4, 0, 1, 15},
    {"Ncov4SharedThreeComponents", 120, 3, 4, 1, 1, 16},
    {"Ncov5NoShared", 100, 2, 5, 0, 1, 17},
    {"Ncov5Shared", 100, 2, 5, 1, 1, 18},
    {"Ncov1SharedThreeComponents", 120, 3, 1, 1, 1, 19},
    {"Ncov3NoSharedThreeComponents", 120, 3, 3, 0, 1, 20},
    {"TwoGroupsFractionalWeightsNoShared", 100, 2, 3, 0, 2, 21},
    {"TwoGroupsFractionalWeightsShared", 120, 3, 4, 1, 2, 22},
};

INSTANTIATE_TEST_SUITE_P(Fit, SimulatedFit, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace corvane::test
