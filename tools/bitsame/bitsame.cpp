// Driver of tools/bitsame/run.sh: runs corvane_ over a set of argument
// blocks and writes, for each call, every output of the call (pro, beta,
// sigma, dmat, theta, cluster, loglik, bic, aic, lk, tau, info) as the hex
// of its bytes, one line per call, so that two builds of the library can be
// compared byte for byte.
//
//   bitsame FILE...    each FILE is decoded as the fuzz target decodes it
//                      (fuzz/corvane_fuzz.cpp, included below, with its
//                      checks), and the call it makes is written out;
//   bitsame --fixed CSV  the sleepstudy fixture (tests/fixtures/sleepstudy.csv)
//                      under a table of designs and codes, and simulated
//                      problems large enough for the blocked and structured
//                      passes (m up to 24, n up to 1500).
// Output goes to stdout.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"

namespace {

void hexout(const void* p, std::size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t e = 0; e < bytes; ++e) std::printf("%02x", b[e]);
  std::printf(" ");
}

std::size_t dimof(const int* d) { return *d > 0 ? std::size_t(*d) : 0; }

}  // namespace

// corvane_ and the dump of every output it wrote.
extern "C" void bitsame_call(const double* y, const int* n, const int* m,
                             const int* p, const int* qb, const int* qc,
                             const int* ne, const int* g, const double* x,
                             const double* u, const double* v, const double* w,
                             const int* ncov, const int* cflag,
                             const int* itmax, const double* tol, double* pro,
                             double* beta, double* sigma, double* dmat,
                             double* theta, int* cluster, double* loglik,
                             double* bic, double* aic, double* lk, double* tau,
                             int* info) {
  corvane_(y, n, m, p, qb, qc, ne, g, x, u, v, w, ncov, cflag, itmax, tol, pro,
           beta, sigma, dmat, theta, cluster, loglik, bic, aic, lk, tau, info);
  const std::size_t N = dimof(n), P = dimof(p), QB = dimof(qb), NE = dimof(ne),
                    G = dimof(g), IT = dimof(itmax);
  const std::size_t d = sizeof(double);
  hexout(info, sizeof(int));
  hexout(pro, G * d);
  hexout(beta, P * G * d);
  hexout(sigma, NE * G * d);
  hexout(dmat, QB * QB * G * d);
  hexout(theta, G * d);
  hexout(cluster, N * sizeof(int));
  hexout(loglik, d);
  hexout(bic, d);
  hexout(aic, d);
  hexout(lk, IT * d);
  hexout(tau, N * G * d);
  std::printf("\n");
}

// The fuzz target with its call of corvane_ routed through bitsame_call.
#define corvane_ bitsame_call
#include "../../fuzz/corvane_fuzz.cpp"
#undef corvane_

namespace {

struct Fit {
  int n, m, p, qb, qc, ne, g, ncov, cflag, itmax;
  std::vector<double> y, x, u, v, w;
};

// Deterministic uniform numbers in (0, 1), and sums of 12 of them less 6.
struct Lcg {
  std::uint64_t s;
  double unif() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (double(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double norm() {
    double t = -6.0;
    for (int i = 0; i < 12; ++i) t += unif();
    return t;
  }
};

void runfit(Fit f) {
  std::vector<double> pro(f.g, 1.0 / f.g), beta(std::size_t(f.p) * f.g),
      sigma(std::size_t(f.ne) * f.g, 1.0), dmat(std::size_t(f.qb) * f.qb * f.g),
      theta(f.g), lk(f.itmax), tau(std::size_t(f.n) * f.g);
  // Starting coefficients: the first profiles' column means, spread by k.
  for (int k = 0; k < f.g; ++k) {
    int i0 = (k * f.n) / f.g;
    beta[std::size_t(k) * f.p] = f.y[i0];
    for (int l = 1; l < f.p; ++l)
      beta[std::size_t(k) * f.p + l] = 0.1 * (k + 1) * (l % 2 ? 1 : -1);
  }
  std::vector<int> cluster(f.n);
  double loglik = 0, bic = 0, aic = 0, tol = 1e-8;
  int info = 0;
  bitsame_call(f.y.data(), &f.n, &f.m, &f.p, &f.qb, &f.qc, &f.ne, &f.g,
               f.x.data(), f.u.data(), f.v.data(), f.w.data(), &f.ncov,
               &f.cflag, &f.itmax, &tol, pro.data(), beta.data(), sigma.data(),
               dmat.data(), theta.data(), cluster.data(), &loglik, &bic, &aic,
               lk.data(), tau.data(), &info);
}

// Designs on m points t_j = j - 1: x and u polynomial bases, v the first qc
// columns of x or the identity (qc = m), w groups of consecutive points.
void designs(Fit& f, bool videntity) {
  const int m = f.m;
  f.x.assign(std::size_t(m) * f.p, 0.0);
  f.u.assign(std::size_t(m) * f.qb, 0.0);
  f.v.assign(std::size_t(m) * f.qc, 0.0);
  f.w.assign(std::size_t(m) * f.ne, 0.0);
  for (int j = 0; j < m; ++j) {
    const double t = double(j) / (m > 1 ? m - 1 : 1);
    double pw = 1.0;
    for (int l = 0; l < f.p; ++l, pw *= t) f.x[j + std::size_t(l) * m] = pw;
    pw = 1.0;
    for (int l = 0; l < f.qb; ++l, pw *= t) f.u[j + std::size_t(l) * m] = pw;
    if (videntity)
      f.v[j + std::size_t(j) * m] = 1.0;
    else {
      pw = 1.0;
      for (int l = 0; l < f.qc; ++l, pw *= t) f.v[j + std::size_t(l) * m] = pw;
    }
    f.w[j + std::size_t((j * f.ne) / m) * m] = 1.0;
  }
}

void simulated(int n, int m, int g, int p, int qb, int qc, int ne, int ncov,
               int cflag, bool videntity, std::uint64_t seed) {
  Fit f{n, m, p, qb, videntity ? m : qc, ne, g, ncov, cflag, 30, {}, {}, {}, {}, {}};
  designs(f, videntity);
  Lcg r{seed};
  f.y.assign(std::size_t(n) * m, 0.0);
  for (int i = 0; i < n; ++i) {
    const int k = i % g;
    const double b0 = r.norm(), b1 = 0.5 * r.norm();
    for (int j = 0; j < m; ++j) {
      const double t = double(j) / (m - 1);
      f.y[i + std::size_t(j) * n] = 3.0 * k + (k % 2 ? 2.0 : -1.5) * t +
                                    b0 + b1 * t + (1.0 + 0.5 * (j % 3)) * 0.3 *
                                                      r.norm();
    }
  }
  runfit(f);
}

void sleepstudy(const char* csv) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  std::vector<double> reac;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string a, b, c;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::getline(ss, c, ',');
    reac.push_back(std::stod(c));
  }
  const int m = 10, n = int(reac.size()) / m;
  for (int ncov = -1; ncov <= 5; ++ncov)
    for (int cflag = 0; cflag <= 1; ++cflag)
      for (int g = 1; g <= 3; ++g)
        for (int ne = 1; ne <= 2; ++ne) {
          Fit f{n, m, 2, 2, 1, ne, g, ncov, cflag, 40, {}, {}, {}, {}, {}};
          designs(f, false);
          f.y.assign(std::size_t(n) * m, 0.0);
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j)
              f.y[i + std::size_t(j) * n] = reac[std::size_t(i) * m + j];
          runfit(f);
        }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--fixed") == 0) {
    sleepstudy(argv[2]);
    std::uint64_t seed = 1;
    // (n, m, g, p, qb, qc, ne): the benchmark's shape scaled down, the
    // yeast-like shape, v = I, several error groups, every ncov code.
    const int shapes[][7] = {{1500, 24, 6, 4, 2, 1, 1}, {800, 18, 3, 6, 2, 1, 1},
                             {600, 24, 3, 4, 3, 2, 3}, {400, 12, 4, 3, 2, 1, 2},
                             {300, 8, 2, 2, 1, 1, 1}};
    for (const auto& s : shapes)
      for (int ncov = 0; ncov <= 5; ++ncov)
        for (int cflag = 0; cflag <= 1; ++cflag)
          simulated(s[0], s[1], s[2], s[3], s[4], s[5], s[6], ncov, cflag,
                    false, seed++);
    for (int cflag = 0; cflag <= 1; ++cflag)
      simulated(500, 12, 3, 3, 2, 12, 1, 3, cflag, true, seed++);
    return 0;
  }
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(buf.data()),
                           buf.size());
  }
  return 0;
}
