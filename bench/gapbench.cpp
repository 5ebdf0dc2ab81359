// Time per EM iteration of the engine with missing cells against complete
// data, at (n, m, g) = (20000, 24, 6), p = 4, qb = 2, qc = 1, ne = 1.
//
//   corvane_gapbench [n [row]]
//
// Rows: no mask (the complete-data path); 10 % and 30 % of the cells missing
// at random (nearly every profile its own pattern); and 10 % and 30 % with
// the profiles drawn from 1000 distinct patterns. For each masked row the
// complete-data and the masked runs alternate (complete, masked, complete,
// masked, ...), 5 repetitions of 5 iterations each from the same start, so
// that both see the same machine load; each figure is the best repetition,
// ms per iteration, and the ratio is masked over complete of that row.
// row (1..4) runs only that masked row. Run single-threaded
// (OPENBLAS_NUM_THREADS=1).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "driver/enginec.h"

namespace {

double now() {
  using clk = std::chrono::steady_clock;
  return std::chrono::duration<double>(clk::now().time_since_epoch()).count();
}

struct Data {
  int n, m, p, qb, qc, ne, g;
  std::vector<double> y, x, u, v, w, pro, beta, sigma, dmat, theta;
};

// x = (1, cos 2 pi t, sin 2 pi t, cos 4 pi t), u its first two columns,
// v = 1; g well-separated means, profile effects and noise.
Data draw(int n) {
  Data d{n, 24, 4, 2, 1, 1, 6, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  const int m = d.m, p = d.p, g = d.g;
  const double pi = std::acos(-1.0);
  d.x.resize(std::size_t(m) * p);
  for (int j = 0; j < m; ++j) {
    const double t = double(j) / m;
    d.x[j] = 1.0;
    d.x[j + m] = std::cos(2 * pi * t);
    d.x[j + 2 * m] = std::sin(2 * pi * t);
    d.x[j + 3 * m] = std::cos(4 * pi * t);
  }
  d.u.assign(d.x.begin(), d.x.begin() + 2 * m);
  d.v.assign(std::size_t(m), 1.0);
  d.w.assign(std::size_t(m), 1.0);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  d.beta.resize(std::size_t(p) * g);
  for (double& b : d.beta) b = 2.0 * z(rng);
  d.y.resize(std::size_t(n) * m);
  for (int i = 0; i < n; ++i) {
    const int k = i % g;
    const double b0 = 0.7 * z(rng), b1 = 0.5 * z(rng);
    for (int j = 0; j < m; ++j) {
      double s = b0 * d.u[j] + b1 * d.u[j + m] + 0.6 * z(rng);
      for (int l = 0; l < p; ++l) s += d.x[j + std::size_t(l) * m] * d.beta[l + std::size_t(k) * p];
      d.y[i + std::size_t(j) * n] = s;
    }
  }
  d.pro.assign(std::size_t(g), 1.0 / g);
  for (double& b : d.beta) b += 0.1;
  d.sigma.assign(std::size_t(g), 0.5);
  d.dmat.assign(std::size_t(4) * g, 0.0);
  for (int k = 0; k < g; ++k) d.dmat[4 * k] = d.dmat[4 * k + 3] = 0.2;
  d.theta.assign(std::size_t(g), 0.2);
  return d;
}

// A mask with each cell missing with probability rate; with npat > 0 the
// profiles take their rows from npat such draws. Each row keeps at least
// p cells.
std::vector<int> mask(const Data& d, double rate, int npat, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const int rows = npat > 0 ? npat : d.n;
  std::vector<int> pat(std::size_t(rows) * d.m, 1);
  for (int r = 0; r < rows; ++r) {
    int seen = d.m;
    for (int j = 0; j < d.m; ++j)
      if (unif(rng) < rate && seen > d.p) pat[r + std::size_t(j) * rows] = 0, --seen;
  }
  std::vector<int> obs(std::size_t(d.n) * d.m);
  std::uniform_int_distribution<int> pick(0, rows - 1);
  for (int i = 0; i < d.n; ++i) {
    const int r = npat > 0 ? pick(rng) : i;
    for (int j = 0; j < d.m; ++j) obs[i + std::size_t(j) * d.n] = pat[r + std::size_t(j) * rows];
  }
  return obs;
}

// ms per iteration of one repetition; obs empty for no mask.
double once(const Data& d, const std::vector<int>& obs) {
  const int iters = 5;
  corvane_engine* e = nullptr;
  if (corvane_engine_new(d.y.data(), d.n, d.m, d.p, d.qb, d.qc, d.ne, d.g, d.x.data(),
                         d.u.data(), d.v.data(), d.w.data(), 3, 1, &e) != 0)
    std::exit(1);
  if (!obs.empty() && corvane_engine_observe(e, obs.data()) != 0) std::exit(1);
  std::vector<double> pro = d.pro, beta = d.beta, sigma = d.sigma, dmat = d.dmat,
                      theta = d.theta, lk(iters);
  int done = 0;
  const double t0 = now();
  const int st = corvane_engine_iterate(e, iters, pro.data(), beta.data(), sigma.data(),
                                        dmat.data(), theta.data(), lk.data(), &done);
  const double t1 = now();
  corvane_engine_free(e);
  if (st != 0) {
    std::printf("status %d\n", st);
    std::exit(1);
  }
  return (t1 - t0) * 1e3 / iters;
}

// Best complete-data and masked times over alternating repetitions.
void pair(const Data& d, const std::vector<int>& obs, double& base, double& gap) {
  const int reps = 5;
  base = gap = HUGE_VAL;
  for (int r = 0; r < reps; ++r) {
    base = std::min(base, once(d, {}));
    gap = std::min(gap, once(d, obs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const Data d = draw(n);
  std::printf("(n, m, g) = (%d, %d, %d), p = %d, qb = %d, qc = %d, ne = %d\n", d.n, d.m, d.g,
              d.p, d.qb, d.qc, d.ne);
  std::printf("%-34s %12s %10s %8s\n", "cells", "complete ms", "masked ms", "ratio");
  struct Row {
    const char* name;
    double rate;
    int npat;
  };
  const Row rows[] = {{"10 % missing, patterns per profile", 0.1, 0},
                      {"30 % missing, patterns per profile", 0.3, 0},
                      {"10 % missing, 1000 patterns", 0.1, 1000},
                      {"30 % missing, 1000 patterns", 0.3, 1000}};
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  int at = 0;
  for (const Row& r : rows) {
    if (only > 0 && ++at != only) continue;
    double base = 0.0, t = 0.0;
    pair(d, mask(d, r.rate, r.npat, 11), base, t);
    std::printf("%-34s %12.2f %10.2f %8.2f\n", r.name, base, t, t / base);
  }
  return 0;
}
