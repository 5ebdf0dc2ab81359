// Time per EM iteration of the engine on the package's default design
// against the benchmark design, with the routes that follow the parameters
// (corvane_engine_routes, as the package sets it) and without them (the
// routes of corvane_).
//
//   corvane_routebench [n [g]]     (default n = 20000, g = 9; m = 24)
//
// Benchmark design: x = (1, cos 2 pi t, sin 2 pi t, cos 4 pi t), u its
// first two columns, v = 1, the shared effect on, ncov = 3. Default design
// (the package's for m = 24): x an 8-column basis, u = (1, t) (a random
// level and slope), v = x, the shared effect off, ncov = 1 (one common D).
// The default design's parameters are those of 20 iterations from the truth
// (profiles with a random level and no slope variance) with D then put on
// its boundary, D = lambda_1 q_1 q_1^T from its eigen-decomposition, as the
// accelerated EM holds it, within a few units in the last place of it so
// that LAPACK finds its smaller eigenvalue a rounding below 0; and the same
// with D + 0.01 I. Every
// configuration keeps one engine, and one iteration from the same
// parameters is timed, configurations alternating, 15 repetitions; each
// figure is the best, ms per iteration. The masked rows take 10 % and 30 %
// of the cells missing at random, against the complete row of the same
// design. Run single-threaded (OPENBLAS_NUM_THREADS=1).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "driver/enginec.h"
#include "kernels/blas.hpp"

namespace {

double now() {
  using clk = std::chrono::steady_clock;
  return std::chrono::duration<double>(clk::now().time_since_epoch()).count();
}

struct Data {
  int n, m, p, qb, qc, ne, g, ncov, cflag;
  std::vector<double> y, x, u, v, w, pro, beta, sigma, dmat, theta;
};

Data draw(int n, int g, bool deflt) {
  const int m = 24, p = deflt ? 8 : 4, qc = deflt ? 8 : 1;
  Data d{n, m, p, 2, qc, 1, g, deflt ? 1 : 3, deflt ? 0 : 1,
         {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  const double pi = std::acos(-1.0);
  d.x.resize(std::size_t(m) * p);
  for (int j = 0; j < m; ++j) {
    const double t = double(j) / m;
    for (int l = 0; l < p; ++l)
      d.x[j + std::size_t(l) * m] =
          l == 0 ? 1.0
                 : (l % 2 ? std::cos(pi * (l + 1) * t) : std::sin(pi * l * t));
  }
  d.u.assign(std::size_t(2) * m, 1.0);
  for (int j = 0; j < m; ++j) d.u[j + m] = deflt ? double(j) / m : d.x[j + m];
  d.v = deflt ? d.x : std::vector<double>(std::size_t(m), 1.0);
  d.w.assign(std::size_t(m), 1.0);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  d.beta.resize(std::size_t(p) * g);
  for (double& b : d.beta) b = 2.0 * z(rng);
  d.y.resize(std::size_t(n) * m);
  for (int i = 0; i < n; ++i) {
    const int k = i % g;
    const double b0 = 0.7 * z(rng), b1 = deflt ? 0.0 : 0.5 * z(rng);
    for (int j = 0; j < m; ++j) {
      double s = b0 * d.u[j] + b1 * d.u[j + m] + 0.6 * z(rng);
      for (int l = 0; l < p; ++l)
        s += d.x[j + std::size_t(l) * m] * d.beta[l + std::size_t(k) * p];
      d.y[i + std::size_t(j) * n] = s;
    }
  }
  d.pro.assign(std::size_t(g), 1.0 / g);
  for (double& b : d.beta) b += 0.1;
  d.sigma.assign(std::size_t(g), 0.5);
  d.dmat.assign(std::size_t(4) * g, 0.0);
  for (int k = 0; k < g; ++k) d.dmat[4 * k] = d.dmat[4 * k + 3] = 0.2;
  d.theta.assign(std::size_t(g), deflt ? 0.0 : 0.2);
  return d;
}

std::vector<int> mask(const Data& d, double rate, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<int> obs(std::size_t(d.n) * d.m, 1);
  for (int i = 0; i < d.n; ++i) {
    int seen = d.m;
    for (int j = 0; j < d.m; ++j)
      if (unif(rng) < rate && seen > d.p + 2) obs[i + std::size_t(j) * d.n] = 0, --seen;
  }
  return obs;
}

corvane_engine* engine(const Data& d, int routes, const std::vector<int>& obs) {
  corvane_engine* e = nullptr;
  if (corvane_engine_new(d.y.data(), d.n, d.m, d.p, d.qb, d.qc, d.ne, d.g, d.x.data(),
                         d.u.data(), d.v.data(), d.w.data(), d.ncov, d.cflag, &e) != 0 ||
      corvane_engine_routes(e, routes) != 0 ||
      (!obs.empty() && corvane_engine_observe(e, obs.data()) != 0))
    std::exit(1);
  return e;
}

// Parameters after 20 iterations from d's start, D then on its boundary
// (shift = 0) or D + shift I. Returns the number of components whose D_k
// LAPACK then finds a rounding below positive semidefinite (those that
// corvane_'s routes send to the dense passes).
int fitted(Data& d, double shift) {
  corvane_engine* e = engine(d, 1, {});
  std::vector<double> lk(20);
  int done = 0;
  if (corvane_engine_iterate(e, 20, d.pro.data(), d.beta.data(), d.sigma.data(),
                             d.dmat.data(), d.theta.data(), lk.data(), &done) != 0)
    std::exit(1);
  corvane_engine_free(e);
  for (int k = 0; k < d.g; ++k) {
    double* dk = d.dmat.data() + 4 * k;
    double q[4] = {dk[0], dk[1], dk[2], dk[3]}, lam[2], work[6];
    int info = 0;
    corvane::blas::syevu(2, q, 2, lam, work, 6, info);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        dk[a + 2 * b] = lam[1] * q[a + 2] * q[b + 2] + (a == b ? shift : 0.0);
  }
  // On the boundary, D_k(2,2) is lowered by units in the last place until
  // LAPACK finds the smaller eigenvalue below 0 (at most 64 of them), the
  // rounding a D held on its boundary carries in the package's fits.
  int below = 0;
  for (int k = 0; k < d.g; ++k) {
    double* dk = d.dmat.data() + 4 * k;
    for (int t = 0; t <= 64; ++t) {
      double q[4] = {dk[0], dk[1], dk[2], dk[3]}, lam[2], work[6];
      int info = 0;
      corvane::blas::syevu(2, q, 2, lam, work, 6, info);
      if (lam[0] < 0.0) {
        ++below;
        break;
      }
      if (shift != 0.0 || t == 64) break;
      dk[3] = std::nextafter(dk[3], -HUGE_VAL);
    }
  }
  return below;
}

struct Config {
  const char* name;
  const Data* d;
  corvane_engine* e;
  double best = HUGE_VAL;
};

double once(Config& c) {
  const Data& d = *c.d;
  std::vector<double> pro = d.pro, beta = d.beta, sigma = d.sigma, dmat = d.dmat,
                      theta = d.theta, lk(1);
  int done = 0;
  const double t0 = now();
  const int st = corvane_engine_iterate(c.e, 1, pro.data(), beta.data(), sigma.data(),
                                        dmat.data(), theta.data(), lk.data(), &done);
  const double t1 = now();
  if (st != 0) {
    std::printf("%s: status %d\n", c.name, st);
    std::exit(1);
  }
  return (t1 - t0) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int g = argc > 2 ? std::atoi(argv[2]) : 9;
  Data bench = draw(n, g, false), bound = draw(n, g, true);
  const int below = fitted(bound, 0.0);
  Data shifted = draw(n, g, true);
  fitted(shifted, 0.01);
  const std::vector<int> none, b10 = mask(bench, 0.1, 11), b30 = mask(bench, 0.3, 12),
                               d10 = mask(bound, 0.1, 13), d30 = mask(bound, 0.3, 14);
  Config cs[] = {
      {"benchmark design", &bench, engine(bench, 1, none)},
      {"benchmark design, 10 % missing", &bench, engine(bench, 1, b10)},
      {"benchmark design, 30 % missing", &bench, engine(bench, 1, b30)},
      {"default, D at boundary, corvane_ routes", &bound, engine(bound, 0, none)},
      {"default, D at boundary, package routes", &bound, engine(bound, 1, none)},
      {"default, D + 0.01 I, corvane_ routes", &shifted, engine(shifted, 0, none)},
      {"default, D + 0.01 I, package routes", &shifted, engine(shifted, 1, none)},
      {"default, D at boundary, 10 % missing", &bound, engine(bound, 1, d10)},
      {"default, D at boundary, 30 % missing", &bound, engine(bound, 1, d30)}};
  for (int r = 0; r < 15; ++r)
    for (Config& c : cs) c.best = std::min(c.best, once(c));
  std::printf("n = %d, m = 24, g = %d; ms per iteration (best of 15), ratio to the "
              "benchmark design's complete iteration\n", n, g);
  std::printf("D at boundary: %d of %d D_k a rounding below semidefinite\n", below, g);
  for (const Config& c : cs)
    std::printf("%-42s %8.2f %6.2f\n", c.name, c.best, c.best / cs[0].best);
  for (Config& c : cs) corvane_engine_free(c.e);
  return 0;
}
