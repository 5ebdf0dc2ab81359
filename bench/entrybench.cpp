// ms per EM iteration of corvane_ on profiles drawn from the model, for
// bench/oldnew.sh, which links this driver with two builds of the library.
//
//   corvane_entrybench n m g p qb qc ne [iterations]
//
// Designs: x = (1, cos 2 pi t, sin 2 pi t, ...), u its first qb columns,
// v its first qc columns (v = I when qc = m), measurement j in error group
// 1 + (j - 1) mod ne; g means, level and slope effects and noise. tol = 0
// and itmax = iterations (default 10^6 / n, at least 3): start-up and the
// closing phase are spread over the iterations. Prints the time and the
// final log-likelihood (the same bits from both builds).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "corvane.h"

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: corvane_entrybench n m g p qb qc ne [iterations]\n");
    return 2;
  }
  int n = std::atoi(argv[1]), m = std::atoi(argv[2]), g = std::atoi(argv[3]),
      p = std::atoi(argv[4]), qb = std::atoi(argv[5]), qc = std::atoi(argv[6]),
      ne = std::atoi(argv[7]);
  int itmax = argc > 8 ? std::atoi(argv[8]) : std::max(3, 1000000 / n);
  const double pi = std::acos(-1.0);
  const int nb = std::max(p, qb);
  std::vector<double> basis(std::size_t(m) * nb), x(std::size_t(m) * p),
      u(std::size_t(m) * qb), v(std::size_t(m) * qc, 0.0), w(std::size_t(m) * ne, 0.0);
  for (int j = 0; j < m; ++j) {
    const double t = double(j) / m;
    for (int l = 0; l < nb; ++l)
      basis[j + std::size_t(l) * m] =
          l == 0 ? 1.0 : (l % 2 ? std::cos(pi * (l + 1) * t) : std::sin(pi * l * t));
    for (int l = 0; l < p; ++l) x[j + std::size_t(l) * m] = basis[j + std::size_t(l) * m];
    for (int l = 0; l < qb; ++l) u[j + std::size_t(l) * m] = basis[j + std::size_t(l) * m];
    for (int l = 0; l < qc; ++l)
      v[j + std::size_t(l) * m] = qc == m ? (l == j ? 1.0 : 0.0) : x[j + std::size_t(l % p) * m];
    w[j + std::size_t(j % ne) * m] = 1.0;
  }
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> beta(std::size_t(p) * g), y(std::size_t(n) * m);
  for (double& b : beta) b = 2.0 * z(rng);
  for (int i = 0; i < n; ++i) {
    const int k = i % g;
    std::vector<double> b(static_cast<std::size_t>(qb));
    for (double& e : b) e = 0.5 * z(rng);
    for (int j = 0; j < m; ++j) {
      double s = 0.6 * z(rng);
      for (int l = 0; l < qb; ++l) s += u[j + std::size_t(l) * m] * b[std::size_t(l)];
      for (int l = 0; l < p; ++l) s += x[j + std::size_t(l) * m] * beta[l + std::size_t(k) * p];
      y[i + std::size_t(j) * n] = s;
    }
  }
  for (double& b : beta) b += 0.1;
  const auto sz = [](long a) { return static_cast<std::size_t>(a); };
  std::vector<double> pro(sz(g), 1.0 / g), sigma(sz(long(ne) * g), 0.5),
      dmat(sz(long(qb) * qb * g)), theta(sz(g)), lk(sz(itmax)), tau(sz(long(n) * g));
  std::vector<int> cluster(sz(n));
  int ncov = 3, cflag = 1, info = 0;
  double tol = 0.0, loglik = 0.0, bic = 0.0, aic = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  corvane_(y.data(), &n, &m, &p, &qb, &qc, &ne, &g, x.data(), u.data(), v.data(), w.data(),
           &ncov, &cflag, &itmax, &tol, pro.data(), beta.data(), sigma.data(), dmat.data(),
           theta.data(), cluster.data(), &loglik, &bic, &aic, lk.data(), tau.data(), &info);
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.4f ms/iteration over %d, info %d, loglik %a\n", s * 1e3 / itmax, itmax,
              info, loglik);
  return info == 0 ? 0 : 1;
}
