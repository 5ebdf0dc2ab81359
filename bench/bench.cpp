// Timing and memory figures of corvane_ on profiles drawn from the model.
//
//   corvane_bench [--max-n N] [--skip-linear] [--skip-mem]
//
// For each problem size (n, m, g, p, qb, qc, ne) of the table below:
//   - ms per EM iteration of corvane_ (tol = 0, a fixed number of
//     iterations, about 10^6 / n between 3 and 100; start-up and the closing
//     E-step are included and spread over the iterations);
//   - the floor: the time of 2 g dgemm products (n x m)(m x m), measured in the
//     same run, alternating with the fit, and the ratio fit / floor;
//   - for the first sizes, one iteration's steps (buildcov, estep, poolinv,
//     mstepd, mstepc, mstepeb) with the straightforward per-profile forms of
//     estep, mstepd, mstepc and mstepeb against the library's, on identical
//     inputs, alternating, and the speed-up;
//   - the peak resident memory of a fresh child process that draws y and fits
//     (VmHWM), against the size of y.
// Then, for the same sizes and one with a general v (v v^T not diagonal),
// the structured passes against the dense ones: ms per engine iteration of
// each, alternating in one run, their ratio, the speed-up of the structured
// iteration over the per-profile forms of one iteration's steps, and the
// structured floor (one (n x m)(m x g r) dgemm, r the rank of the forms,
// plus three passes over y) with the ratio to it; the last column is the
// relative difference of the two paths' log-likelihoods.
// Then the cost per profile of an iteration for n = 2000 .. 10^6 at m = 24,
// g = 6, which shows whether the cost is linear in n.
// Times are the best of alternating repetitions; run single-threaded
// (OPENBLAS_NUM_THREADS=1).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corvane.h"
#include "driver/engine.hpp"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/view.hpp"
#include "reference/reference.hpp"
#include "steps/steps.hpp"

namespace {

using corvane::CMat;
using corvane::Mat;

struct Size {
  int n, m, g, p, qb, qc, ne;
  bool vgen = false;  // v general (dense, v v^T not diagonal) even at qc = m
};

// A problem drawn from the model with its true parameters, and the designs.
struct Problem {
  Size s;
  std::vector<double> y, x, u, v, w, pro, beta, sigma, dmat, theta;
};

double now() {
  using clk = std::chrono::steady_clock;
  return std::chrono::duration<double>(clk::now().time_since_epoch()).count();
}

// Best of the repetitions: on a shared machine the other load only adds.
double best(const std::vector<double>& t) {
  return *std::min_element(t.begin(), t.end());
}

// Designs on m equally spaced points t in [0, 1): x = (1, cos 2 pi t,
// sin 2 pi t, cos 4 pi t, ...), u its first qb columns, v the identity when
// qc = m and otherwise qc columns of x (with vgen, the identity plus a dense
// perturbation, so that v v^T is not diagonal); measurement j in error group
// 1 + (j-1) mod ne. Truth: beta_k random, D = diag(0.5, 0.25, ...),
// theta = 0.3, sigma(l,k) = 0.4 + 0.2 l; profile i in component
// 1 + (i-1) mod g. y is drawn row by row, with no other n-sized storage.
Problem draw(const Size& s, unsigned seed) {
  Problem pb;
  pb.s = s;
  const int n = s.n, m = s.m, g = s.g, p = s.p, qb = s.qb, qc = s.qc,
            ne = s.ne;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  pb.x.assign(std::size_t(m) * p, 0.0);
  const Mat x{pb.x.data(), m, p, m};
  const double pi = std::acos(-1.0);
  for (int j = 1; j <= m; ++j) {
    const double t = double(j - 1) / m;
    for (int l = 1; l <= p; ++l) {
      const int f = l / 2;
      x(j, l) = l == 1 ? 1.0 : (l % 2 == 0 ? std::cos(2 * pi * f * t)
                                           : std::sin(2 * pi * f * t));
    }
  }
  pb.u.assign(std::size_t(m) * qb, 0.0);
  const Mat u{pb.u.data(), m, qb, m};
  for (int l = 1; l <= qb; ++l)
    for (int j = 1; j <= m; ++j) u(j, l) = x(j, std::min(l, p));
  pb.v.assign(std::size_t(m) * qc, 0.0);
  const Mat v{pb.v.data(), m, qc, m};
  for (int l = 1; l <= qc; ++l)
    for (int j = 1; j <= m; ++j)
      v(j, l) = s.vgen ? (j == l ? 1.0 : 0.0) +
                             0.3 * std::cos(0.37 * j * l + 0.1 * l) / std::sqrt(m)
                : qc == m ? (j == l ? 1.0 : 0.0)
                          : x(j, std::min(l, p));
  pb.w.assign(std::size_t(m) * ne, 0.0);
  const Mat w{pb.w.data(), m, ne, m};
  for (int j = 1; j <= m; ++j) w(j, 1 + (j - 1) % ne) = 1.0;

  pb.pro.assign(g, 1.0 / g);
  pb.beta.assign(std::size_t(p) * g, 0.0);
  const Mat beta{pb.beta.data(), p, g, p};
  for (int k = 1; k <= g; ++k)
    for (int l = 1; l <= p; ++l) beta(l, k) = 2.0 * z(rng);
  pb.sigma.assign(std::size_t(ne) * g, 0.0);
  const Mat sigma{pb.sigma.data(), ne, g, ne};
  for (int k = 1; k <= g; ++k)
    for (int l = 1; l <= ne; ++l) sigma(l, k) = 0.4 + 0.2 * l;
  pb.dmat.assign(std::size_t(qb) * qb * g, 0.0);
  const corvane::Stack d{pb.dmat.data(), qb, qb, g};
  for (int k = 1; k <= g; ++k)
    for (int r = 1; r <= qb; ++r) d[k](r, r) = 0.5 / r;
  pb.theta.assign(g, 0.3);

  // Component means with their shared effects, x beta_k + v c_k.
  std::vector<double> mbuf(std::size_t(m) * g, 0.0), e(m), b(qb);
  const Mat mk{mbuf.data(), m, g, m};
  for (int k = 1; k <= g; ++k) {
    std::vector<double> c(qc);
    for (double& cl : c) cl = std::sqrt(pb.theta[k - 1]) * z(rng);
    for (int j = 1; j <= m; ++j) {
      double s1 = 0.0;
      for (int l = 1; l <= p; ++l) s1 += x(j, l) * beta(l, k);
      for (int l = 1; l <= qc; ++l) s1 += v(j, l) * c[l - 1];
      mk(j, k) = s1;
    }
  }
  pb.y.assign(std::size_t(n) * m, 0.0);
  const Mat y{pb.y.data(), n, m, n};
  for (int i = 1; i <= n; ++i) {
    const int k = 1 + (i - 1) % g;
    for (int r = 1; r <= qb; ++r) b[r - 1] = std::sqrt(d[k](r, r)) * z(rng);
    for (int j = 1; j <= m; ++j) {
      double s1 = mk(j, k);
      for (int r = 1; r <= qb; ++r) s1 += u(j, r) * b[r - 1];
      double a = 0.0;
      for (int l = 1; l <= ne; ++l) a += w(j, l) * sigma(l, k);
      y(i, j) = s1 + std::sqrt(a) * z(rng);
    }
  }
  return pb;
}

// One fit of itmax iterations from perturbed true values; returns seconds.
struct FitOut {
  std::vector<double> pro, beta, sigma, dmat, theta, lk, tau;
  std::vector<int> cluster;
  double loglik = 0, bic = 0, aic = 0;
  int info = 0;
};

double fit(const Problem& pb, int itmax, FitOut& o) {
  const Size& s = pb.s;
  o.pro = pb.pro;
  o.beta = pb.beta;
  for (std::size_t e = 0; e < o.beta.size(); ++e)
    o.beta[e] += 0.1 * std::cos(double(e));
  o.sigma.assign(pb.sigma.size(), 1.0);
  o.dmat.assign(pb.dmat.size(), 0.0);
  o.theta.assign(s.g, 0.0);
  o.lk.assign(itmax, 0.0);
  o.tau.assign(std::size_t(s.n) * s.g, 0.0);
  o.cluster.assign(s.n, 0);
  const int ncov = 3, cflag = 1;
  const double tol = 0.0;
  const double t0 = now();
  corvane_(pb.y.data(), &s.n, &s.m, &s.p, &s.qb, &s.qc, &s.ne, &s.g,
           pb.x.data(), pb.u.data(), pb.v.data(), pb.w.data(), &ncov, &cflag,
           &itmax, &tol, o.pro.data(), o.beta.data(), o.sigma.data(),
           o.dmat.data(), o.theta.data(), o.cluster.data(), &o.loglik, &o.bic,
           &o.aic, o.lk.data(), o.tau.data(), &o.info);
  return now() - t0;
}

// The floor: 2 g products (n x m)(m x m) by dgemm.
double floortime(const Problem& pb, std::vector<double>& out,
                 const std::vector<double>& sq) {
  const Size& s = pb.s;
  const double t0 = now();
  for (int r = 0; r < 2 * s.g; ++r)
    corvane::blas::gemm('N', 'N', s.n, s.m, s.m, 1.0, pb.y.data(), s.n,
                        sq.data(), s.m, 0.0, out.data(), s.n);
  return now() - t0;
}

// its iterations of the engine by step() from the same perturbed true values
// as fit(), with the structured passes (low) or every pass dense; returns
// seconds per iteration. The engine is prepared outside the timing.
double engineits(const Problem& pb, int its, bool low, double& loglik) {
  const Size& s = pb.s;
  const corvane::Problem cp{pb.y.data(), s.n,         s.m,         s.p,
                            s.qb,        s.qc,        s.ne,        s.g,
                            pb.x.data(), pb.u.data(), pb.v.data(), pb.w.data(),
                            3,           1};
  corvane::Engine e(cp);
  e.lowrank = low;
  if (corvane::prepare(e) != 0) return -1;
  std::vector<double> pro = pb.pro, beta = pb.beta, sigma(pb.sigma.size(), 1.0),
                      dmat(pb.dmat.size(), 0.0), theta(s.g, 0.0),
                      tau(std::size_t(s.n) * s.g);
  for (std::size_t e2 = 0; e2 < beta.size(); ++e2)
    beta[e2] += 0.1 * std::cos(double(e2));
  const corvane::Theta par{pro.data(), beta.data(), sigma.data(), dmat.data(),
                           theta.data()};
  const double t0 = now();
  for (int t = 0; t < its; ++t)
    if (corvane::step(e, par, loglik, tau.data()) != 0) return -1;
  return (now() - t0) / its;
}

// The structured floor: the thin products an iteration cannot avoid, one
// (n x m)(m x g r) dgemm with r = qb (+ qc when v v^T is not diagonal), plus
// three passes over y (the E-step and the two M-step accumulations each
// read it once).
double lowfloor(const Problem& pb, std::vector<double>& out,
                const std::vector<double>& thin) {
  const Size& s = pb.s;
  const int r = int(thin.size()) / (s.m * s.g);
  const double t0 = now();
  corvane::blas::gemm('N', 'N', s.n, s.g * r, s.m, 1.0, pb.y.data(), s.n,
                      thin.data(), s.m, 0.0, out.data(), s.n);
  double acc = 0.0;
  for (int pass = 0; pass < 3; ++pass)
    for (std::size_t e = 0; e < pb.y.size(); ++e) acc += pb.y[e];
  out[0] += acc * 1e-300;
  return now() - t0;
}

// Inputs and outputs of one iteration's steps.
struct Steps {
  std::vector<double> vvt, xproj, mu, nk, rsum, amat, bmat, binv, cmat, smat,
      ginv, dsum, thsum, chat, sigsum, bstep, wsum, tau;
  double loglik = 0;
};

Steps prepare(const Problem& pb) {
  const Size& s = pb.s;
  const std::size_t mm = std::size_t(s.m) * s.m;
  Steps st;
  st.vvt.assign(mm, 0.0);
  corvane::blas::gemm('N', 'T', s.m, s.m, s.qc, 1.0, pb.v.data(), s.m,
                      pb.v.data(), s.m, 0.0, st.vvt.data(), s.m);
  st.xproj.assign(std::size_t(s.p) * s.m, 0.0);
  int info = 0;
  corvane::projx(pb.x.data(), st.xproj.data(), s.m, s.p, info);
  st.mu.assign(std::size_t(s.m) * s.g, 0.0);
  corvane::blas::gemm('N', 'N', s.m, s.g, s.p, 1.0, pb.x.data(), s.m,
                      pb.beta.data(), s.p, 0.0, st.mu.data(), s.m);
  st.nk.assign(s.g, 0.0);
  st.rsum.assign(std::size_t(s.m) * s.g, 0.0);
  for (auto* a : {&st.amat, &st.bmat, &st.binv, &st.cmat, &st.smat, &st.ginv})
    a->assign(mm * s.g, 0.0);
  st.dsum.assign(std::size_t(s.qb) * s.qb * s.g, 0.0);
  st.thsum.assign(s.g, 0.0);
  st.chat.assign(std::size_t(s.qc) * s.g, 0.0);
  st.sigsum.assign(std::size_t(s.ne) * s.g, 0.0);
  st.bstep.assign(std::size_t(s.p) * s.g, 0.0);
  st.wsum.assign(s.ne, 0.0);
  const CMat w{pb.w.data(), s.m, s.ne, s.m};
  for (int l = 1; l <= s.ne; ++l)
    for (int j = 1; j <= s.m; ++j) st.wsum[l - 1] += w(j, l);
  st.tau.assign(std::size_t(s.n) * s.g, 0.0);
  return st;
}

// One iteration's steps at the true parameters, with the per-profile
// reference forms (ref) or the library's; returns seconds.
double steps(const Problem& pb, Steps& st, bool ref) {
  const Size& s = pb.s;
  int info = 0;
  const double t0 = now();
  corvane::buildcov(s.m, s.g, s.qb, s.ne, pb.u.data(), pb.w.data(),
                    st.vvt.data(), pb.sigma.data(), pb.dmat.data(),
                    pb.theta.data(), st.bmat.data(), st.binv.data(),
                    st.cmat.data(), st.smat.data(), st.amat.data(), info);
  (ref ? corvane::ref::estep : static_cast<void (*)(
             const double*, const double*, const double*, const double*, int,
             int, int, double*, double&, double*, double*, int&)>(
                                   corvane::estep))(
      pb.y.data(), pb.pro.data(), st.mu.data(), st.smat.data(), s.n, s.m, s.g,
      st.tau.data(), st.loglik, st.nk.data(), st.rsum.data(), info);
  corvane::poolinv(s.m, s.g, st.bmat.data(), st.cmat.data(), st.nk.data(),
                   st.ginv.data(), info);
  if (ref) {
    corvane::ref::mstepd(pb.y.data(), pb.u.data(), st.cmat.data(),
                         st.binv.data(), st.ginv.data(), st.mu.data(),
                         pb.dmat.data(), st.tau.data(), st.nk.data(),
                         st.rsum.data(), s.qb, s.n, s.m, s.g, st.dsum.data());
    corvane::ref::mstepc(pb.v.data(), st.ginv.data(), pb.theta.data(),
                         st.nk.data(), st.rsum.data(), s.m, s.qc, s.g,
                         st.chat.data(), st.thsum.data());
    corvane::ref::mstepeb(
        pb.y.data(), st.mu.data(), pb.sigma.data(), s.n, s.m, s.p, s.ne, s.g,
        st.tau.data(), st.nk.data(), st.rsum.data(), st.xproj.data(),
        pb.w.data(), st.wsum.data(), st.cmat.data(), st.amat.data(),
        st.binv.data(), st.ginv.data(), st.sigsum.data(), st.bstep.data());
  } else {
    corvane::mstepd(pb.y.data(), pb.u.data(), st.cmat.data(), st.binv.data(),
                    st.ginv.data(), st.mu.data(), pb.dmat.data(),
                    st.tau.data(), st.nk.data(), st.rsum.data(), s.qb, s.n,
                    s.m, s.g, st.dsum.data());
    corvane::mstepc(pb.v.data(), st.ginv.data(), pb.theta.data(),
                    st.nk.data(), st.rsum.data(), s.m, s.qc, s.g,
                    st.chat.data(), st.thsum.data());
    corvane::mstepeb(pb.y.data(), st.mu.data(), pb.sigma.data(), s.n, s.m,
                     s.p, s.ne, s.g, st.tau.data(), st.nk.data(),
                     st.rsum.data(), st.xproj.data(), pb.w.data(),
                     st.wsum.data(), st.cmat.data(), st.amat.data(),
                     st.binv.data(), st.ginv.data(), st.sigsum.data(),
                     st.bstep.data());
  }
  return now() - t0;
}

// Largest relative difference between the outputs of the two forms.
double maxreldiff(const std::vector<double>& a, const std::vector<double>& b) {
  double scale = 0.0, d = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) {
    scale = std::max(scale, std::fabs(a[e]));
    d = std::max(d, std::fabs(a[e] - b[e]));
  }
  return scale > 0.0 ? d / scale : d;
}

long vmhwm_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

// Child mode: draw y, fit two iterations, print the peak resident set in kB.
int memchild(const Size& s) {
  const Problem pb = draw(s, 7u);
  FitOut o;
  fit(pb, 2, o);
  std::printf("%ld %d\n", vmhwm_kb(), o.info);
  return 0;
}

// Peak resident memory of a fresh process (fork + exec of this program)
// that draws y and fits, in MB; -1 if the child failed.
double peakmb(const Size& s) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    const std::string a[] = {std::to_string(s.n),  std::to_string(s.m),
                             std::to_string(s.g),  std::to_string(s.p),
                             std::to_string(s.qb), std::to_string(s.qc),
                             std::to_string(s.ne)};
    execl("/proc/self/exe", "corvane_bench", "--mem-child", a[0].c_str(),
          a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
          a[5].c_str(), a[6].c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  char buf[128] = {0};
  const ssize_t got = read(fd[0], buf, sizeof buf - 1);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long kb = -1;
  int info = -999;
  if (got <= 0 || std::sscanf(buf, "%ld %d", &kb, &info) != 2 || info != 0)
    return -1;
  return double(kb) / 1024.0;
}

int iterationsfor(int n) {
  return std::max(3, std::min(100, int(1e6 / std::max(n, 1))));
}

int repsfor(int n) { return n >= 500000 ? 3 : n > 50000 ? 5 : 7; }

// Iterations a fit ran: lk is zeroed at start-up and every iteration writes
// its (never exactly zero) log-likelihood, so this is the count of leading
// nonzero entries; tol = 0 stops early only on an exact repeat.
int itsdone(const FitOut& o) {
  int t = 0;
  while (t < int(o.lk.size()) && o.lk[std::size_t(t)] != 0.0) ++t;
  return std::max(t, 1);
}

double ymb(const Size& s) { return 8.0 * double(s.n) * s.m / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "--mem-child") == 0) {
    Size s{};
    int* f[] = {&s.n, &s.m, &s.g, &s.p, &s.qb, &s.qc, &s.ne};
    for (int a = 0; a < 7; ++a) *f[a] = std::atoi(argv[2 + a]);
    return memchild(s);
  }
  long maxn = 1000000;
  bool linear = true, mem = true;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--max-n") == 0 && a + 1 < argc)
      maxn = std::atol(argv[++a]);
    else if (std::strcmp(argv[a], "--skip-linear") == 0)
      linear = false;
    else if (std::strcmp(argv[a], "--skip-mem") == 0)
      mem = false;
    else {
      std::fprintf(stderr,
                   "usage: corvane_bench [--max-n N] [--skip-linear] "
                   "[--skip-mem]\n");
      return 2;
    }
  }
  const char* th = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("OPENBLAS_NUM_THREADS=%s\n", th ? th : "(unset)");

  const Size sizes[] = {{613, 18, 5, 5, 1, 18, 1},    {2000, 24, 6, 4, 2, 1, 1},
                        {20000, 24, 6, 4, 2, 1, 1},   {200000, 24, 6, 4, 2, 1, 1},
                        {20000, 48, 6, 4, 2, 1, 1},   {20000, 24, 6, 4, 2, 24, 3},
                        {20000, 24, 6, 4, 2, 24, 3, true}};
  std::printf(
      "\n%-32s %6s %10s %10s %7s %11s %11s %8s %9s %9s %6s\n", "(n,m,g,p,qb,qc,ne)",
      "iters", "ms/iter", "floor ms", "ratio", "ref ms/it", "blk ms/it",
      "speedup", "peak MB", "y MB", "peak/y");
  for (const Size& s : sizes) {
    if (s.n > maxn) continue;
    const Problem pb = draw(s, 11u);
    const int its = iterationsfor(s.n), reps = repsfor(s.n);
    std::vector<double> out(std::size_t(s.n) * s.m), sq(std::size_t(s.m) * s.m);
    for (std::size_t e = 0; e < sq.size(); ++e) sq[e] = std::sin(double(e));
    std::vector<double> tf, tl;
    FitOut o;
    int info = 0;
    for (int r = 0; r < reps; ++r) {
      const double sec = fit(pb, its, o);
      tf.push_back(sec / itsdone(o));
      info = info != 0 ? info : o.info;
      tl.push_back(floortime(pb, out, sq));
    }
    const double mf = 1e3 * best(tf), ml = 1e3 * best(tl);
    double mref = -1, mblk = -1;
    std::string agree;
    if (s.n <= 20000 && s.m <= 24) {
      Steps a = prepare(pb), b = prepare(pb);
      std::vector<double> tr, tb;
      for (int r = 0; r < reps; ++r) {
        tr.push_back(steps(pb, a, true));
        tb.push_back(steps(pb, b, false));
      }
      mref = 1e3 * best(tr);
      mblk = 1e3 * best(tb);
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "  max rel. diff ref/blocked: tau %.1e dsum %.1e sigsum "
                    "%.1e bstep %.1e",
                    maxreldiff(a.tau, b.tau), maxreldiff(a.dsum, b.dsum),
                    maxreldiff(a.sigsum, b.sigsum),
                    maxreldiff(a.bstep, b.bstep));
      agree = buf;
    }
    const double pk = mem ? peakmb(s) : -1;
    char name[64];
    std::snprintf(name, sizeof name, "(%d,%d,%d,%d,%d,%d,%d)", s.n, s.m, s.g,
                  s.p, s.qb, s.qc, s.ne);
    std::printf("%-32s %6d %10.2f %10.2f %7.2f", name, itsdone(o), mf, ml,
                mf / ml);
    if (mref > 0)
      std::printf(" %11.2f %11.2f %8.1f", mref, mblk, mref / mblk);
    else
      std::printf(" %11s %11s %8s", "-", "-", "-");
    if (pk > 0)
      std::printf(" %9.1f %9.1f %6.2f", pk, ymb(s), pk / ymb(s));
    else
      std::printf(" %9s %9.1f %6s", "-", ymb(s), "-");
    std::printf("%s%s\n", info != 0 ? "  info!=0" : "", agree.c_str());
    std::fflush(stdout);
  }

  // The structured passes against the dense ones, alternating in one run:
  // ms per engine iteration (step(), no start-up or closing) of each, the
  // ratio, the speed-up over the per-profile forms of one iteration's steps,
  // and the structured floor (lowfloor) with the ratio to it.
  std::printf(
      "\nstructured passes (engine iterations, alternating with the dense "
      "path)\n%-34s %10s %10s %8s %9s %10s %8s %9s\n",
      "(n,m,g,p,qb,qc,ne)", "dense ms", "struct ms", "s/dense", "ref/s",
      "floor ms", "s/floor", "rel.diff");
  for (const Size& s : sizes) {
    if (s.n > maxn) continue;
    const Problem pb = draw(s, 11u);
    const int its = iterationsfor(s.n), reps = repsfor(s.n);
    const bool vdiag = !s.vgen && (s.qc == s.m);
    const int r = vdiag ? s.qb : s.qb + s.qc;
    std::vector<double> thin(std::size_t(s.m) * s.g * r),
        out(std::size_t(s.n) * s.g * r);
    for (std::size_t e = 0; e < thin.size(); ++e) thin[e] = std::sin(double(e));
    std::vector<double> td, tl, tf;
    double lld = 0.0, lll = 0.0;
    for (int rr = 0; rr < reps; ++rr) {
      td.push_back(engineits(pb, its, false, lld));
      tl.push_back(engineits(pb, its, true, lll));
      tf.push_back(lowfloor(pb, out, thin));
    }
    double mref = -1;
    if (s.n <= 20000 && s.m <= 24) {
      Steps a = prepare(pb);
      std::vector<double> tr;
      for (int rr = 0; rr < std::min(reps, 3); ++rr)
        tr.push_back(steps(pb, a, true));
      mref = 1e3 * best(tr);
    }
    const double md = 1e3 * best(td), ml = 1e3 * best(tl), mfl = 1e3 * best(tf);
    char name[64];
    std::snprintf(name, sizeof name, "(%d,%d,%d,%d,%d,%d,%d)%s", s.n, s.m,
                  s.g, s.p, s.qb, s.qc, s.ne, s.vgen ? " v gen." : "");
    std::printf("%-34s %10.2f %10.2f %8.2f", name, md, ml, ml / md);
    if (mref > 0)
      std::printf(" %9.1f", mref / ml);
    else
      std::printf(" %9s", "-");
    std::printf(" %10.2f %8.2f %9.1e\n", mfl, ml / mfl,
                std::fabs(lll - lld) / std::fabs(lld));
    std::fflush(stdout);
  }

  if (linear) {
    std::printf("\nlinearity at (m,g,p,qb,qc,ne) = (24,6,4,2,1,1)\n");
    std::printf("%9s %6s %10s %14s %10s %7s %9s %9s %6s\n", "n", "iters",
                "ms/iter", "us/profile", "floor ms", "ratio", "peak MB", "y MB",
                "peak/y");
    for (const int n : {2000, 5000, 20000, 50000, 200000, 1000000}) {
      if (n > maxn) continue;
      const Size s{n, 24, 6, 4, 2, 1, 1};
      const Problem pb = draw(s, 13u);
      const int its = iterationsfor(n), reps = repsfor(n);
      std::vector<double> out(std::size_t(n) * s.m), sq(std::size_t(s.m) * s.m);
      for (std::size_t e = 0; e < sq.size(); ++e) sq[e] = std::cos(double(e));
      std::vector<double> tf, tl;
      FitOut o;
      for (int r = 0; r < reps; ++r) {
        const double sec = fit(pb, its, o);
        tf.push_back(sec / itsdone(o));
        tl.push_back(floortime(pb, out, sq));
      }
      const double mf = 1e3 * best(tf), ml = 1e3 * best(tl);
      const double pk = mem ? peakmb(s) : -1;
      std::printf("%9d %6d %10.2f %14.3f %10.2f %7.2f", n, itsdone(o), mf,
                  1e3 * mf / n, ml, mf / ml);
      if (pk > 0)
        std::printf(" %9.1f %9.1f %6.2f\n", pk, ymb(s), pk / ymb(s));
      else
        std::printf(" %9s %9.1f %6s\n", "-", ymb(s), "-");
      std::fflush(stdout);
    }
  }
  return 0;
}
