// Fits two clusters of simulated growth curves through the public entry
// routine and prints the estimates, the log-likelihood history and the
// agreement of the clustering with the simulated labels.
//
// Profile i of cluster k: y_i(t) = beta_k0 + beta_k1 t + b_i0 + b_i1 t
// + c_k(t) + e_i(t), t = 0..m-1, with b_i ~ N(0, diag(1, 0.04)), the cluster
// effect c_k ~ N(0, 0.25 I) over the m time points
// and e_i(t) ~ N(0, 0.5).
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "corvane.h"

int main() {
  const int n = 80, m = 8, p = 2, qb = 2, qc = m, ne = 1, g = 2;
  const int ncov = 3, cflag = 1, itmax = 500;
  const double tol = 1e-10;
  const double btrue[g][p] = {{0.0, 1.0}, {6.0, -0.5}};
  std::mt19937_64 rng(20261222);
  std::normal_distribution<double> z(0.0, 1.0);

  std::vector<double> x(m * p), u(m * qb), v(m * qc, 0.0), w(m * ne, 1.0);
  for (int j = 0; j < m; ++j) {
    x[j] = u[j] = 1.0;
    x[m + j] = u[m + j] = j;
    v[j + j * m] = 1.0;
  }
  std::vector<double> y(n * m);
  std::vector<int> truth(n);
  double ck[g][m];
  for (int k = 0; k < g; ++k)
    for (int j = 0; j < m; ++j) ck[k][j] = 0.5 * z(rng);
  for (int i = 0; i < n; ++i) {
    const int k = i % g;
    truth[i] = k + 1;
    const double b0 = z(rng), b1 = 0.2 * z(rng);
    for (int j = 0; j < m; ++j)
      y[i + j * n] = btrue[k][0] + btrue[k][1] * j + b0 + b1 * j + ck[k][j] +
                     std::sqrt(0.5) * z(rng);
  }

  // Starting values: equal proportions, lines through the overall mean with
  // the two intercepts spread apart, unit error variance.
  std::vector<double> pro(g, 1.0 / g), beta = {1.0, 0.0, 5.0, 0.0},
                      sigma(ne * g, 1.0), dmat(qb * qb * g), theta(g),
                      lk(itmax), tau(n * g);
  std::vector<int> cluster(n);
  double loglik = 0, bic = 0, aic = 0;
  int info = 0;
  corvane_(y.data(), &n, &m, &p, &qb, &qc, &ne, &g, x.data(), u.data(),
           v.data(), w.data(), &ncov, &cflag, &itmax, &tol, pro.data(),
           beta.data(), sigma.data(), dmat.data(), theta.data(),
           cluster.data(), &loglik, &bic, &aic, lk.data(), tau.data(), &info);
  std::printf("info %d\n", info);
  if (info != 0) return 1;

  int iters = 0;
  while (iters < itmax && lk[iters] != 0.0) ++iters;
  std::printf("iterations %d, loglik %.6f, bic %.4f, aic %.4f\n", iters,
              loglik, bic, aic);
  std::printf("log-likelihood history:");
  for (int t = 0; t < iters; ++t)
    if (t < 5 || t >= iters - 3 || (t + 1) % 50 == 0)
      std::printf(" [%d] %.4f", t + 1, lk[t]);
  std::printf("\n");
  for (int k = 0; k < g; ++k) {
    std::printf("component %d: pro %.3f beta (%.3f, %.3f) sigma %.3f theta %.3f"
                " D [[%.3f, %.3f], [%.3f, %.3f]]\n",
                k + 1, pro[k], beta[k * p], beta[k * p + 1], sigma[k], theta[k],
                dmat[k * 4], dmat[k * 4 + 2], dmat[k * 4 + 1], dmat[k * 4 + 3]);
  }
  int agree = 0;
  for (int i = 0; i < n; ++i) agree += cluster[i] == truth[i];
  if (agree < n - agree) agree = n - agree;
  std::printf("clustering matches the simulated labels for %d of %d profiles\n",
              agree, n);
  std::printf("clusters:");
  for (int i = 0; i < n; ++i) std::printf(" %d", cluster[i]);
  std::printf("\n");
  return 0;
}
