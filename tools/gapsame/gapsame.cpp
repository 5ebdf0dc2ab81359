// Driver of tools/gapsame/run.sh: runs the observed-cell iteration (gapstep
// and gapclose) over a table of simulated masked problems and writes, for
// each run, every output (the status and log-likelihood of each iteration,
// the parameters after it, and the closing phase's posteriors) as the hex of
// its bytes, one line per run, so that two builds of the library can be
// compared byte for byte.
//
// The table crosses the structure codes 1..5, the shared effect on and off,
// ne = 1 and 2 (unequal variances), pooled and varying variances, exact and
// corvane_'s M-steps, g = 1..3, and masks with 10 % and 40 % of the cells
// missing, with some profiles complete and some with one observed cell;
// each problem runs with the structured routes and the route over all
// profiles on and off and with the kept stores on and off, so that every
// route of the observed block is taken, and once from a start whose blocks
// are singular, for the failure statuses.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "steps/gaps.hpp"
#include "steps/problem.hpp"

namespace {

using corvane::Gaps;
using corvane::Problem;

void hexout(const void* p, std::size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t e = 0; e < bytes; ++e) std::printf("%02x", b[e]);
  std::printf(" ");
}

void hexvec(const std::vector<double>& a) {
  hexout(a.data(), a.size() * sizeof(double));
}

struct Sim {
  int n, m, p, qb, qc, ne, g;
  std::vector<double> y, x, u, v, w;
  std::vector<int> obs;
};

// Polynomial designs on [-1, 1], g well separated mean curves, errors whose
// standard deviation is 1 on the first error group and 3 on the second, and
// a mask with the given share of cells missing at random; profile 1 keeps
// one observed cell only, profile 2 every cell.
Sim simulate(int n, int m, int p, int qb, int qc, int ne, int g, double miss,
             unsigned seed) {
  Sim s{n, m, p, qb, qc, ne, g, {}, {}, {}, {}, {}, {}};
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  const auto tj = [m](int j) { return -1.0 + 2.0 * (j - 1) / (m - 1); };
  const auto poly = [&](int cols) {
    std::vector<double> a(std::size_t(m) * cols);
    for (int l = 1; l <= cols; ++l)
      for (int j = 1; j <= m; ++j)
        a[(j - 1) + std::size_t(l - 1) * m] = std::pow(tj(j), l - 1);
    return a;
  };
  s.x = poly(p);
  s.u = poly(qb);
  s.v = poly(qc);
  s.w.assign(std::size_t(m) * ne, 0.0);
  for (int j = 1; j <= m; ++j)
    s.w[(j - 1) + std::size_t((j - 1) * ne / m) * m] = 1.0;
  s.y.assign(std::size_t(n) * m, 0.0);
  s.obs.assign(std::size_t(n) * m, 1);
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % g;
    const double b0 = 0.7 * nd(gen), b1 = 0.4 * nd(gen);
    for (int j = 1; j <= m; ++j) {
      const double sd = (j - 1) * ne / m == 0 ? 1.0 : 3.0;
      double mu = 2.5 * (k - 1) + 0.8 * ((k % 2) ? 1.0 : -1.0) * tj(j);
      s.y[std::size_t(i - 1) + std::size_t(j - 1) * n] =
          mu + b0 + b1 * tj(j) + sd * 0.5 * nd(gen);
      if (i > 2 && ud(gen) < miss)
        s.obs[std::size_t(i - 1) + std::size_t(j - 1) * n] = 0;
    }
    if (i == 1)
      for (int j = 2; j <= m; ++j) s.obs[std::size_t(j - 1) * n] = 0;
    int seen = 0;
    for (int j = 1; j <= m; ++j) seen += s.obs[std::size_t(i - 1) + std::size_t(j - 1) * n];
    if (seen == 0) s.obs[std::size_t(i - 1)] = 1;
  }
  return s;
}

void run(const Sim& s, int ncov, bool shared, int equal, int exact,
         bool structured, bool byrow, bool keep, int bad, int iters) {
  Problem md{s.y.data(), s.n, s.m, s.p, s.qb, s.qc, s.ne, s.g,
             s.x.data(), s.u.data(), s.v.data(),
             s.w.data(), ncov, shared ? 1 : 0};
  md.equal = equal;
  md.exact = exact;
  Gaps gp;
  const int st = corvane::gapsetup(s.y.data(), s.obs.data(), s.n, s.m, s.qc,
                                   s.g, gp);
  std::printf("%d %d %d %d %d %d %d %d %d %d %d %d %d %d ", s.n, s.m, s.qb,
              s.qc, s.ne, s.g, ncov, shared, equal, exact, structured, byrow,
              keep, st);
  gp.structured = structured;
  gp.byrow = byrow;
  if (!keep) gp.keepmax = 0;
  corvane::gapreserve(md, gp);
  const int g = s.g;
  std::vector<double> pro(std::size_t(g), 1.0 / g),
      beta(std::size_t(s.p) * g), sigma(std::size_t(s.ne) * g, 0.4),
      dmat(std::size_t(s.qb) * s.qb * g, 0.0),
      theta(std::size_t(g), shared ? 0.2 : 0.0),
      tau(std::size_t(s.n) * g, 0.0);
  for (int k = 1; k <= g; ++k) {
    for (int l = 1; l <= s.p; ++l)
      beta[std::size_t(l - 1) + std::size_t(k - 1) * s.p] =
          (l == 1 ? 2.5 * (k - 1) : 0.0) + 0.15 * std::cos(1.0 + l + 7 * k);
    for (int a = 1; a <= s.qb; ++a)
      dmat[std::size_t(a - 1) * (s.qb + 1) + std::size_t(k - 1) * s.qb * s.qb] = 0.2;
  }
  // A start whose last component has no error variance (bad = 1: its
  // blocks are singular), or no D and an error variance of 1e-310 on its
  // first group (bad = 2: with ne = 2 its blocks fail the condition test),
  // so that the run shows the failure statuses.
  const std::size_t sg = std::size_t(g - 1) * s.ne;
  if (bad == 1)
    for (int l = 1; l <= s.ne; ++l) sigma[std::size_t(l - 1) + sg] = 0.0;
  if (bad == 2) {
    sigma[sg] = 1e-310;
    for (int a = 0; a < s.qb * s.qb; ++a)
      dmat[std::size_t(a) + std::size_t(g - 1) * s.qb * s.qb] = 0.0;
  }
  corvane::Arena ar(corvane::gapscratch(md, gp));
  for (int t = 1; t <= iters; ++t) {
    double ll = 0.0;
    const int info = corvane::gapstep(md, gp, pro.data(), beta.data(),
                                      sigma.data(), dmat.data(), theta.data(),
                                      tau.data(), ll, ar);
    hexout(&info, sizeof info);
    hexout(&ll, sizeof ll);
    if (info != 0) break;
    hexvec(pro), hexvec(beta), hexvec(sigma), hexvec(dmat), hexvec(theta);
    hexvec(tau);
  }
  const int ci = corvane::gapclose(md, gp, pro.data(), tau.data(), ar);
  hexout(&ci, sizeof ci);
  hexvec(tau);
  std::printf("\n");
}

}  // namespace

int main() {
  struct Shape {
    int n, m, p, qb, qc, g;
  };
  const Shape shapes[] = {{60, 6, 2, 1, 1, 2},   {120, 12, 3, 2, 1, 3},
                          {90, 10, 4, 3, 2, 2},  {80, 8, 3, 4, 2, 2},
                          {150, 24, 4, 2, 2, 3}, {50, 5, 2, 2, 1, 1},
                          {100, 16, 3, 4, 2, 2}};
  unsigned seed = 1;
  for (const Shape& sh : shapes)
    for (int ne = 1; ne <= 2; ++ne)
      for (double miss : {0.1, 0.4}) {
        const Sim s = simulate(sh.n, sh.m, sh.p, sh.qb, sh.qc, ne, sh.g, miss,
                               seed++);
        for (int ncov = 1; ncov <= 5; ++ncov)
          for (int shared = 0; shared <= 1; ++shared)
            for (int flags = 0; flags < 4; ++flags) {
              const bool structured = flags != 3, byrow = flags == 0,
                         keep = flags != 2;
              const int equal = (ncov + shared) % 2, exact = ncov % 3 == 1;
              run(s, ncov, shared != 0, equal, exact, structured, byrow, keep,
                  0, 8);
            }
        for (int bad = 1; bad <= 2; ++bad)
          for (int flags = 0; flags < 4; ++flags)
            run(s, 3, bad == 1, 0, 0, flags != 3, flags == 0, flags != 2, bad, 3);
      }
  return 0;
}
