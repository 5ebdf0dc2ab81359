// EM iterations allocate nothing: every global operator new of this
// executable is counted while a region is open, and the engine's steps and
// closing phase are run inside one over a table of designs that reach the
// dense and the structured passes, after a self-check that the count sees
// the allocations of a vector and of the steps' heap-backed overloads. The
// arena behind the engine's scratch is checked on its own beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <vector>

#include "driver/engine.hpp"
#include "driver/enginec.h"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "steps/gaps.hpp"
#include "steps/steps.hpp"
#include "testutil.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted(std::size_t n) {
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* countedaligned(std::size_t n, std::align_val_t al) {
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) {
  return countedaligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al) {
  return countedaligned(n, al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace corvane::test {
namespace {

// Allocations made while an object of this type is alive.
class Counted {
 public:
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
  long stop() {
    counting = false;
    return allocations.load();
  }
};

// The count is live: a vector made inside the region, and the steps'
// overloads without an arena, which take their scratch from the heap, are
// seen; the same steps with an arena reserved for them are not.
TEST(Counting, SeesAllocationsInTheRegion) {
  {
    Counted c;
    std::vector<double> v(10, 1.0);
    EXPECT_GE(c.stop(), 1);
    EXPECT_EQ(v[9], 1.0);
  }
  const int r = 4;
  std::vector<double> a(r * r, 0.0), ainv(r * r, 0.0);
  for (int j = 0; j < r; ++j) a[std::size_t(j * (r + 1))] = 2.0 + j;
  double det = 0.0;
  int info = 0;
  {
    Counted c;
    invpd(r, a.data(), ainv.data(), det, info);
    EXPECT_GE(c.stop(), 1);
  }
  ASSERT_EQ(info, 0);
  EXPECT_DOUBLE_EQ(det, 2.0 * 3.0 * 4.0 * 5.0);
  Arena ar(Arena::room(std::size_t(r * r)));
  std::vector<double> again(r * r, -1.0);
  {
    Counted c;
    invpd(r, a.data(), again.data(), det, info, ar);
    EXPECT_EQ(c.stop(), 0);
  }
  EXPECT_EQ(again, ainv);
}

// The arena's arrays: zero-filled even where an earlier frame wrote, on
// 64-byte boundaries, not overlapping, given back by their frame; a request
// beyond the reservation is served from the heap and still zero-filled.
TEST(Arena, FramesZeroFillAndOverflow) {
  Arena ar(64);
  EXPECT_EQ(ar.capacity(), 64u);
  double* first = nullptr;
  {
    const Frame fr(ar);
    first = ar.take(3, 2);
    double* second = ar.take(5);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 64, 0u);
    EXPECT_GE(second, first + 6);
    for (int i = 0; i < 6; ++i) first[i] = 7.0;
    for (int i = 0; i < 5; ++i) second[i] = 7.0;
  }
  {
    const Frame fr(ar);
    double* again = ar.take(6);
    EXPECT_EQ(again, first);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(again[i], 0.0);
    Counted c;
    double* big = ar.take(100);
    EXPECT_GE(c.stop(), 1);
    EXPECT_TRUE(big < first || big >= first + 64);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(big[i], 0.0);
  }
  Counted c;
  ar.take(64);
  EXPECT_EQ(c.stop(), 0);
}

struct Case {
  const char* name;
  int n, m, g, p, qb, qc, ne;
  bool videntity, lowrank;
  int sigkind, bkind;  // the forms prepare() must choose (-1 dense)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Data {
  Dense y, x, u, v, w;
};

// Profiles around g sinusoidal means with random effects on u and noise.
Data draw(const Case& c) {
  std::mt19937_64 rng(29u);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d;
  const int m = c.m;
  d.x = Dense(m, c.p);
  for (int j = 1; j <= m; ++j)
    for (int l = 1; l <= c.p; ++l)
      d.x(j, l) = l == 1 ? 1.0 : std::cos(0.7 * l * j + 0.3 * l);
  d.u = Dense(m, c.qb);
  for (int l = 1; l <= c.qb; ++l)
    for (int j = 1; j <= m; ++j) d.u(j, l) = std::cos(0.4 * (l - 1) * j);
  d.v = c.videntity ? identity(m) : randmat(m, c.qc, rng, 0.5);
  d.w = Dense(m, c.ne);
  for (int j = 1; j <= m; ++j) d.w(j, 1 + (j - 1) % c.ne) = 1.0;
  d.y = Dense(c.n, m);
  for (int i = 1; i <= c.n; ++i) {
    const int k = 1 + (i - 1) % c.g;
    std::vector<double> b(std::size_t(c.qb));
    for (double& e : b) e = 0.6 * z(rng);
    for (int j = 1; j <= m; ++j) {
      double s = 2.0 * k * std::sin(0.5 * j + k);
      for (int l = 1; l <= c.qb; ++l) s += d.u(j, l) * b[std::size_t(l - 1)];
      d.y(i, j) = s + (0.5 + 0.2 * (j % c.ne)) * z(rng);
    }
  }
  return d;
}

// Start parameters and the outputs of the iterations and of the closing
// phase, all sized before any count begins.
struct Fit {
  std::vector<double> pro, beta, sigma, dmat, theta, tau, lk, chat, beta0,
      sigma0, dmat0, theta0;
  std::vector<int> cluster;
  Fit(const Case& c, int qc)
      : pro(std::size_t(c.g), 1.0 / c.g),
        beta(std::size_t(c.p) * c.g),
        sigma(std::size_t(c.ne) * c.g, 1.0),
        dmat(std::size_t(c.qb) * c.qb * c.g, 0.0),
        theta(std::size_t(c.g), 0.2),
        tau(std::size_t(c.n) * c.g),
        lk(5),
        chat(std::size_t(qc) * c.g),
        beta0(beta.size()),
        sigma0(sigma.size()),
        dmat0(dmat.size()),
        theta0(theta.size()),
        cluster(std::size_t(c.n)) {
    for (std::size_t e = 0; e < beta.size(); ++e)
      beta[e] = 0.3 * double(e % 3) - 0.1;
    for (int k = 0; k < c.g; ++k)
      for (int r = 0; r < c.qb; ++r)
        dmat[std::size_t(k * c.qb * c.qb + r * (c.qb + 1))] = 0.2;
  }
  Theta view() {
    return {pro.data(), beta.data(), sigma.data(), dmat.data(), theta.data()};
  }
};

class NoAlloc : public ::testing::TestWithParam<Case> {};

void iterations(const Case& c, int exact);

// Five iterations and the closing phase, all inside the counted region, each
// iteration succeeding so that every step runs in full: corvane_'s steps
// (code 3), and the exact ones under the common D (code 1; with ne = 2 the
// errors' left form and the generalised least squares too).
TEST_P(NoAlloc, IterationsAndClosing) {
  for (const int exact : {0, 1}) iterations(GetParam(), exact);
}

void iterations(const Case& c, int exact) {
  const Data d = draw(c);
  const int qc = c.videntity ? c.m : c.qc;
  Problem pb{d.y.data(), c.n, c.m, c.p, c.qb, qc, c.ne, c.g,
             d.x.data(), d.u.data(), d.v.data(), d.w.data(),
             exact != 0 ? 1 : 3, 1};
  pb.exact = exact;
  ASSERT_EQ(checkproblem(pb), 0);
  Engine e(pb);
  e.lowrank = c.lowrank;
  ASSERT_EQ(prepare(e), 0);
  EXPECT_EQ(e.wk.lsig.kind, c.sigkind);
  EXPECT_EQ(e.wk.lb.kind, c.bkind);
  // An all-ones mask keeps the data the sole pattern "all observed", on the
  // level-3 route over y in place, with no patterns held.
  const std::vector<int> ones(std::size_t(c.n) * c.m, 1);
  EXPECT_EQ(observe(e, ones.data()), 1);
  EXPECT_FALSE(e.gaps);
  EXPECT_EQ(steproute(e), BlockRoute::Whole);
  Fit w(c, qc);
  std::vector<double>& pro = w.pro;
  std::vector<double>& tau = w.tau;
  std::vector<int>& cluster = w.cluster;
  const Theta par = w.view();
  int status[6] = {};
  double loglik = 0.0;
  long seen = 0;
  {
    Counted cnt;
    for (int it = 0; it < 5; ++it) status[it] = step(e, par, loglik, tau.data());
    status[5] = closing(e, pro.data(), tau.data(), cluster.data());
    seen = cnt.stop();
  }
  for (int it = 0; it < 6; ++it)
    EXPECT_EQ(status[it], 0) << "call " << it + 1 << ", exact " << exact;
  EXPECT_TRUE(std::isfinite(loglik));
  EXPECT_EQ(seen, 0) << "exact " << exact;
}

// The same through the C-callable surface that hosts drive one piece at a
// time: the iterations of corvane_engine_iterate and corvane_engine_close
// (which always take the structured forms the design allows).
TEST_P(NoAlloc, HostIterationsAndClose) {
  const Case& c = GetParam();
  const Data d = draw(c);
  const int qc = c.videntity ? c.m : c.qc;
  corvane_engine* e = nullptr;
  ASSERT_EQ(corvane_engine_new(d.y.data(), c.n, c.m, c.p, c.qb, qc, c.ne, c.g,
                               d.x.data(), d.u.data(), d.v.data(), d.w.data(),
                               3, 1, &e),
            0);
  Fit w(c, qc);
  int done = 0, info = -1, closed = -1, df = 0;
  double bic = 0.0, aic = 0.0;
  long seen = 0;
  {
    Counted cnt;
    info = corvane_engine_iterate(e, 5, w.pro.data(), w.beta.data(),
                                  w.sigma.data(), w.dmat.data(),
                                  w.theta.data(), w.lk.data(), &done);
    closed = corvane_engine_close(
        e, w.pro.data(), w.lk[4], w.tau.data(), w.cluster.data(),
        w.chat.data(), &bic, &aic, w.beta0.data(), w.sigma0.data(),
        w.dmat0.data(), w.theta0.data(), &df);
    seen = cnt.stop();
  }
  corvane_engine_free(e);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(std::isfinite(bic));
  EXPECT_EQ(seen, 0);
}

// The accelerated fit through the C-callable surface: after the call that
// begins it (which sizes the cycle's state and the history), the pieces
// that continue it to its end, its boundary trials and the closing phase
// allocate nothing. Pieces of one iteration and a tolerance of 0 (past the
// first boundary trial), so that every unit of the cycle runs inside the
// counted region.
TEST_P(NoAlloc, AcceleratedFitPieces) {
  const Case& c = GetParam();
  const Data d = draw(c);
  const int qc = c.videntity ? c.m : c.qc;
  corvane_engine* e = nullptr;
  ASSERT_EQ(corvane_engine_new(d.y.data(), c.n, c.m, c.p, c.qb, qc, c.ne, c.g,
                               d.x.data(), d.u.data(), d.v.data(), d.w.data(),
                               3, 1, &e),
            0);
  ASSERT_EQ(corvane_engine_exact(e, 1), 0);
  Fit w(c, qc);
  const corvane_accel_settings set = {400, 1, 50, 30, 30, 2, 4, 4, 1e-6, 0.0,
                                      1.0, 1e-5 * c.n, 1e-3, 1e-6, 1e3};
  int it = 0, stop = 0, info = -1, closed = -1, df = 0, pieces = 0;
  double bic = 0.0, aic = 0.0;
  ASSERT_EQ(corvane_engine_accel(e, &set, 1, w.pro.data(), w.beta.data(),
                                 w.sigma.data(), w.dmat.data(), w.theta.data(),
                                 &it, &stop),
            0);
  long seen = 0;
  {
    Counted cnt;
    while (stop == 0 && pieces < 1000) {
      info = corvane_engine_accel(e, nullptr, 1, w.pro.data(), w.beta.data(),
                                  w.sigma.data(), w.dmat.data(),
                                  w.theta.data(), &it, &stop);
      ++pieces;
    }
    closed = corvane_engine_close(
        e, w.pro.data(), 0.0, w.tau.data(), w.cluster.data(), w.chat.data(),
        &bic, &aic, w.beta0.data(), w.sigma0.data(), w.dmat0.data(),
        w.theta0.data(), &df);
    seen = cnt.stop();
  }
  corvane_engine_free(e);
  EXPECT_EQ(info, 0);
  EXPECT_NE(stop, 0);
  EXPECT_GT(it, 30);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(seen, 0);
}

// The routes of the observed-cell steps that a run reached, read from its
// last iteration: all profiles at once, Woodbury per pattern, the fill
// from the full inverse, a pattern's own factor.
struct Routes {
  bool byrow = false, wood = false, fill = false, own = false;
};

// Five iterations and the closing phase on the observed cells, counted: a
// mask of about one cell in five missing, in several patterns (some with
// few missing points, whose blocks may be filled from the full inverse,
// every seventh profile with most of its points missing, and every sixth
// complete, the pattern "all observed" among the others), under
// corvane_'s steps and under the exact steps with the routes that follow
// the parameters. observe() reserves the arena and the forms.
Routes masked(const Case& c, int exact, long& seen) {
  const Data d = draw(c);
  const int qc = c.videntity ? c.m : c.qc;
  std::vector<int> obs(std::size_t(c.n) * c.m, 1);
  for (int i = 0; i < c.n; ++i)
    for (int j = 0; j < c.m && i % 6 != 5; ++j) {
      const bool most = i % 7 == 3 && j % 3 != 0;
      if (most || (i + 3 * j) % 5 == 1)
        obs[std::size_t(i) + std::size_t(j) * c.n] = 0;
    }
  Problem pb{d.y.data(), c.n, c.m, c.p, c.qb, qc, c.ne, c.g,
             d.x.data(), d.u.data(), d.v.data(), d.w.data(),
             exact != 0 ? 1 : 3, 1};
  pb.exact = exact;
  Engine e(pb);
  e.routes = exact != 0;
  EXPECT_EQ(prepare(e), 0);
  EXPECT_EQ(observe(e, obs.data()), 0);
  Routes rt;
  if (!e.gaps) return rt;
  const Gaps& gp = *e.gaps;
  int full = 0;
  for (int t = 1; t <= gp.npat; ++t)
    full += gp.cstart[std::size_t(t)] - gp.cstart[std::size_t(t - 1)] == c.m;
  EXPECT_EQ(full, 1);
  EXPECT_GE(gp.npat, 3);
  EXPECT_NE(steproute(e), BlockRoute::Whole)
      << "the pattern all observed among others takes the observed-cell routes";
  Fit w(c, qc);
  const Theta par = w.view();
  int status[6] = {};
  double loglik = 0.0;
  {
    Counted cnt;
    for (int it = 0; it < 5; ++it)
      status[it] = step(e, par, loglik, w.tau.data());
    status[5] = closing(e, w.pro.data(), w.tau.data(), w.cluster.data());
    seen = cnt.stop();
  }
  for (int it = 0; it < 6; ++it)
    EXPECT_EQ(status[it], 0) << "call " << it + 1 << ", exact " << exact;
  EXPECT_TRUE(std::isfinite(loglik));
  bool near = false, far = false;
  for (const char t : gp.near) (t != 0 ? near : far) = true;
  for (int k = 0; k < c.g; ++k) {
    const std::size_t u = std::size_t(k);
    rt.byrow = rt.byrow || gp.rowk[u] != 0;
    rt.wood = rt.wood || (gp.rowk[u] == 0 && gp.woodk[u] != 0);
    rt.fill = rt.fill || (gp.woodk[u] == 0 && gp.fullq[u] != 0 && near);
    rt.own = rt.own || (gp.woodk[u] == 0 && (far || gp.fullq[u] == 0));
  }
  return rt;
}

TEST_P(NoAlloc, MaskedIterationsAndClosing) {
  for (const int exact : {0, 1}) {
    long seen = -1;
    masked(GetParam(), exact, seen);
    EXPECT_EQ(seen, 0) << "exact " << exact;
  }
}

const Case kCases[] = {
        Case{"VIdentityQb1G1", 30, 9, 1, 2, 1, 0, 1, true, true, kLowVdiag,
             kLowB},
        Case{"VIdentityQb2G3Ne2", 60, 9, 3, 2, 2, 0, 2, true, true, kLowVdiag,
             kLowB},
        Case{"GeneralVQb1G3", 45, 9, 3, 2, 1, 1, 1, false, true, kLowV, kLowB},
        Case{"GeneralVQb2G1Ne2", 30, 9, 1, 2, 2, 1, 2, false, true, kLowV,
             kLowB},
        Case{"GeneralVTooWideForSigma", 40, 9, 3, 2, 2, 2, 2, false, true, -1,
             kLowB},
        Case{"SmallMDense", 36, 5, 3, 2, 2, 1, 2, false, true, -1, -1},
        Case{"DenseByChoice", 36, 9, 3, 2, 2, 1, 2, true, false, kLowVdiag,
             kLowB},
        Case{"RankBeyondThinPasses", 40, 30, 2, 2, 9, 1, 1, false, true,
             kLowV, kLowB},
        Case{"SeveralBlocks", 170, 200, 2, 2, 2, 1, 1, false, true, kLowV,
             kLowB}};

INSTANTIATE_TEST_SUITE_P(Cases, NoAlloc, ::testing::ValuesIn(kCases),
                         ByName());

// The table takes the observed-cell steps down every route.
TEST(MaskedRoutes, TableReachesEveryRoute) {
  Routes all;
  for (const Case& c : kCases)
    for (const int exact : {0, 1}) {
      long seen = -1;
      const Routes rt = masked(c, exact, seen);
      all.byrow = all.byrow || rt.byrow;
      all.wood = all.wood || rt.wood;
      all.fill = all.fill || rt.fill;
      all.own = all.own || rt.own;
    }
  EXPECT_TRUE(all.byrow);
  EXPECT_TRUE(all.wood);
  EXPECT_TRUE(all.fill);
  EXPECT_TRUE(all.own);
}


}  // namespace
}  // namespace corvane::test
