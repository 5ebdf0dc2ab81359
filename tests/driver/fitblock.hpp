// The argument block of corvane_ as owned vectors, sentinel-filled outputs,
// a bitwise record of which outputs a call changed, and an independent
// long-double evaluation of the mixture density for the driver tests.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane.h"
#include "testutil.hpp"

namespace corvane::test {

// D_k and theta_k start at the single-precision 0.2 widened to double.
constexpr double kStart02 = double(0.2f);
constexpr double kSentinel = -987.125;
constexpr int kIntSentinel = -77;

struct Block {
  int n = 0, m = 0, p = 0, qb = 0, qc = 0, ne = 0, g = 0;
  std::vector<double> y, x, u, v, w;
  int ncov = 3, cflag = 1, itmax = 5;
  double tol = 1e-8;
  std::vector<double> pro, beta, sigma;
  double& yv(int i, int j) { return y[(i - 1) + std::size_t(j - 1) * n]; }
};

struct Out {
  std::vector<double> pro, beta, sigma, dmat, theta;
  std::vector<int> cluster;
  double loglik = 0, bic = 0, aic = 0;
  std::vector<double> lk, tau;
  int info = 0;
  double t(int i, int k) const { return tau[(i - 1) + std::size_t(k - 1) * cluster.size()]; }
};

// Outputs sized from the block, results filled with sentinels, pro, beta and
// sigma holding the block's starting values.
inline Out fresh(const Block& b, double s = kSentinel) {
  Out o;
  o.pro = b.pro;
  o.beta = b.beta;
  o.sigma = b.sigma;
  o.dmat.assign(std::size_t(b.qb) * b.qb * b.g, s);
  o.theta.assign(b.g, s);
  o.cluster.assign(b.n, kIntSentinel);
  o.loglik = o.bic = o.aic = s;
  o.lk.assign(b.itmax, s);
  o.tau.assign(std::size_t(b.n) * b.g, s);
  o.info = kIntSentinel;
  return o;
}

inline void call(const Block& b, Out& o) {
  corvane_(b.y.data(), &b.n, &b.m, &b.p, &b.qb, &b.qc, &b.ne, &b.g,
           b.x.data(), b.u.data(), b.v.data(), b.w.data(), &b.ncov, &b.cflag,
           &b.itmax, &b.tol, o.pro.data(), o.beta.data(), o.sigma.data(),
           o.dmat.data(), o.theta.data(), o.cluster.data(), &o.loglik, &o.bic,
           &o.aic, o.lk.data(), o.tau.data(), &o.info);
}

inline Out run(const Block& b) {
  Out o = fresh(b);
  call(b, o);
  return o;
}

// Bitwise equality; an empty vector may hold no storage, and memcmp must not
// see its null pointer even for a length of 0.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp must not see the null data() of an empty vector.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
inline bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Names of the outputs whose bits differ between a and b.
inline std::set<std::string> changed(const Out& a, const Out& b) {
  std::set<std::string> c;
  if (!same(a.pro, b.pro)) {
    c.insert("pro");
  }
  if (!same(a.beta, b.beta)) {
    c.insert("beta");
  }
  if (!same(a.sigma, b.sigma)) {
    c.insert("sigma");
  }
  if (!same(a.dmat, b.dmat)) {
    c.insert("dmat");
  }
  if (!same(a.theta, b.theta)) {
    c.insert("theta");
  }
  if (!same(a.cluster, b.cluster)) {
    c.insert("cluster");
  }
  if (!same(a.loglik, b.loglik)) {
    c.insert("loglik");
  }
  if (!same(a.bic, b.bic)) {
    c.insert("bic");
  }
  if (!same(a.aic, b.aic)) {
    c.insert("aic");
  }
  if (!same(a.lk, b.lk)) {
    c.insert("lk");
  }
  if (!same(a.tau, b.tau)) {
    c.insert("tau");
  }
  if (a.info != b.info) {
    c.insert("info");
  }
  return c;
}

// Every output of a and b bit for bit equal.
inline bool identical(const Out& a, const Out& b) { return changed(a, b).empty(); }

// A block of n profiles from g well-spread components: x, u and v hold
// powers 0, 1, ... of t in [-1, 1]; measurement j is in error group
// 1 + (j-1) ne / m; profile i comes from component 1 + (i-1) mod g, with a
// profile offset and a deterministic wiggle standing in for noise.
inline Block make(int n, int m, int p, int qb, int qc, int ne, int g) {
  Block b;
  b.n = n, b.m = m, b.p = p, b.qb = qb, b.qc = qc, b.ne = ne, b.g = g;
  auto tj = [m](int j) { return m == 1 ? 0.0 : -1.0 + 2.0 * (j - 1) / (m - 1); };
  auto poly = [&](int cols) {
    std::vector<double> a(std::size_t(m) * cols);
    for (int l = 1; l <= cols; ++l) {
      for (int j = 1; j <= m; ++j) {
        a[(j - 1) + std::size_t(l - 1) * m] = std::pow(tj(j), l - 1);
      }
    }
    return a;
  };
  b.x = poly(p);
  b.u = poly(qb);
  b.v = poly(qc);
  b.w.assign(std::size_t(m) * ne, 0.0);
  for (int j = 1; j <= m; ++j) {
    b.w[(j - 1) + std::size_t((j - 1) * ne / m) * m] = 1.0;
  }
  std::vector<double> truth(std::size_t(p) * g);
  for (int k = 1; k <= g; ++k) {
    for (int l = 1; l <= p; ++l) {
      truth[(l - 1) + std::size_t(k - 1) * p] =
          l == 1 ? 3.0 * (k - 1) : 0.6 * ((k % 2) ? 1.0 : -1.0) / l;
    }
  }
  b.y.assign(std::size_t(n) * m, 0.0);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % g;
    for (int j = 1; j <= m; ++j) {
      double s = 0.4 * std::sin(3.1 * i) + 0.3 * std::sin(1.7 * i + 2.3 * j * j);
      for (int l = 1; l <= p; ++l) {
        s += b.x[(j - 1) + std::size_t(l - 1) * m] * truth[(l - 1) + std::size_t(k - 1) * p];
      }
      b.yv(i, j) = s;
    }
  }
  b.pro.assign(g, 1.0 / g);
  b.beta = truth;
  for (std::size_t e = 0; e < b.beta.size(); ++e) {
    b.beta[e] += 0.15 * std::cos(1.0 + static_cast<double>(e));
  }
  b.sigma.assign(std::size_t(ne) * g, 0.4);
  return b;
}

// A block whose covariance assembly fails in iteration 2. Measurement 1 is
// isolated (x, u, v zero there, its own error group) and y(.,1) = 0, so its
// predicted errors are 0 and the trace term nk - (nk - 1) - 1 vanishes
// exactly (sigma = 1, binv and ginv exactly 1 there): the first update sets
// sigma(1,k) = 0, and B_1(1,1) = 0 is the minor of order 1 in iteration 2.
inline Block secondfail() {
  Block b;
  b.n = 4, b.m = 2, b.p = 1, b.qb = 1, b.qc = 1, b.ne = 2, b.g = 2;
  b.y = {0, 0, 0, 0, -1.5, -0.5, 0.7, 1.6};
  b.x = {0, 1};
  b.u = {0, 1};
  b.v = {0, 1};
  b.w = {1, 0, 0, 1};
  b.pro = {0.5, 0.5};
  b.beta = {-1.0, 1.0};
  b.sigma = {1, 1, 1, 1};
  b.itmax = 5;
  return b;
}

// Every D_k = 0.2 I (single-precision 0.2).
inline std::vector<double> startd(const Block& b) {
  std::vector<double> d(std::size_t(b.qb) * b.qb * b.g, 0.0);
  for (int k = 0; k < b.g; ++k) {
    for (int r = 0; r < b.qb; ++r) {
      d[std::size_t(k) * b.qb * b.qb + r * (b.qb + 1)] = kStart02;
    }
  }
  return d;
}

// Parameters at which the reference evaluates the mixture.
struct Params {
  std::vector<double> pro, beta, sigma, dmat, theta;
};

inline Params startparams(const Block& b) {
  return {b.pro, b.beta, b.sigma, startd(b), std::vector<double>(b.g, kStart02)};
}

inline Params outparams(const Out& o) { return {o.pro, o.beta, o.sigma, o.dmat, o.theta}; }

// Sigma_k = u D_k u^T + theta_k v v^T + A_k, A_k(j,j) = sum_l w(j,l) sigma(l,k).
inline Dense sigmak(const Block& b, const Params& q, int k) {
  Dense u(b.m, b.qb), v(b.m, b.qc);
  u.a = b.u;
  v.a = b.v;
  const Dense d = slice(q.dmat, b.qb, b.qb, k);
  Dense s = add(matmul(matmul(u, d), transpose(u)), matmul(v, transpose(v)), q.theta[k - 1]);
  for (int j = 1; j <= b.m; ++j) {
    long double a = 0.0L;
    for (int l = 1; l <= b.ne; ++l) {
      a += (long double)b.w[(j - 1) + std::size_t(l - 1) * b.m] *
           q.sigma[(l - 1) + std::size_t(k - 1) * b.ne];
    }
    s(j, j) += double(a);
  }
  return s;
}

// The mixture under the normal laws N(x beta_k, Sigma_k): logf(i,k) =
// log f_k(y_i), posteriors, log-likelihood, and the scale of their rounding.
struct Ref {
  Dense logf, post;
  double loglik = 0, scale = 0;
};

inline Ref refmix(const Block& b, const Params& q) {
  Ref r;
  r.logf = Dense(b.n, b.g);
  r.post = Dense(b.n, b.g);
  const long double log2pi = std::log(2.0L * 3.14159265358979323846264338327950288L);
  double big = 1.0;
  for (int k = 1; k <= b.g; ++k) {
    const Dense s = sigmak(b, q, k), si = inverse(s);
    const double ld = logdet(s);
    for (int i = 1; i <= b.n; ++i) {
      std::vector<long double> z(b.m);
      for (int j = 1; j <= b.m; ++j) {
        long double mu = 0.0L;
        for (int l = 1; l <= b.p; ++l) {
          mu += (long double)b.x[(j - 1) + std::size_t(l - 1) * b.m] *
                q.beta[(l - 1) + std::size_t(k - 1) * b.p];
        }
        z[j - 1] = (long double)b.y[(i - 1) + std::size_t(j - 1) * b.n] - mu;
      }
      long double qf = 0.0L;
      for (int a = 1; a <= b.m; ++a) {
        for (int c = 1; c <= b.m; ++c) {
          qf += z[a - 1] * (long double)si(a, c) * z[c - 1];
        }
      }
      r.logf(i, k) = double(-0.5L * (qf + b.m * log2pi + ld));
      // A component whose Sigma_k cannot be handled adds nothing to the scale.
      if (std::isfinite(double(qf)) && std::isfinite(ld)) {
        big = std::fmax(big, std::fabs(double(qf)) + std::fabs(ld));
      }
    }
  }
  long double ll = 0.0L;
  for (int i = 1; i <= b.n; ++i) {
    long double lmax = -INFINITY;
    for (int k = 1; k <= b.g; ++k) {
      if (q.pro[k - 1] > 0) {
        lmax = std::fmax(lmax, std::log((long double)q.pro[k - 1]) + r.logf(i, k));
      }
    }
    long double s = 0.0L;
    for (int k = 1; k <= b.g; ++k) {
      if (q.pro[k - 1] > 0) {
        s += std::exp(std::log((long double)q.pro[k - 1]) + r.logf(i, k) - lmax);
      }
    }
    for (int k = 1; k <= b.g; ++k) {
      r.post(i, k) =
          q.pro[k - 1] > 0
              ? double(std::exp(std::log((long double)q.pro[k - 1]) + r.logf(i, k) - lmax) / s)
              : 0.0;
    }
    ll += lmax + std::log(s);
  }
  r.loglik = double(ll);
  r.scale = b.m * (b.m + big);
  return r;
}

// Parameter counts by hand for g = 2, p = 2, qb = 4, qc = 2, ne = 2:
// g (p + ne + 1) - 1 = 9, plus d_D by structure code (ncov 1: qb (qb + 1) / 2,
// 2: qb, 3: g qb (qb + 1) / 2, 4: g qb, 5: g, others 0) and d_c = g qc for a
// positive cflag only. A case is ((ncov, d_D), (cflag, d_c)).
using CountCase = std::tuple<std::pair<int, int>, std::pair<int, int>>;

inline auto count_cases() {
  return ::testing::Combine(::testing::Values(std::pair{1, 10}, std::pair{2, 4}, std::pair{3, 20},
                                              std::pair{4, 8}, std::pair{5, 2}, std::pair{0, 0},
                                              std::pair{-1, 0}, std::pair{6, 0}),
                            ::testing::Values(std::pair{1, 4}, std::pair{0, 0}, std::pair{-3, 0}));
}

inline std::string count_case_name(const ::testing::TestParamInfo<CountCase>& i) {
  auto num = [](int v) { return (v < 0 ? "Minus" : "") + std::to_string(std::abs(v)); };
  return "Ncov" + num(std::get<0>(i.param).first) + "Cflag" + num(std::get<1>(i.param).first);
}

}  // namespace corvane::test
