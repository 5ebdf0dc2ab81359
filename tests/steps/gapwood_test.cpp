// The observed blocks taken from the structured forms of S_k and B_k
// (Woodbury's identity on the observed rows), over all profiles at once and
// pattern by pattern, against the dense routes, the pattern's own factor
// and the filled complete-data blocks: the same
// iteration to rounding, whether the quadratic forms take the difference or
// the sum, with one pattern per profile, v general or the identity and the
// profile effects from nearly absent to dominant.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/engineblock.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

struct WoodCase {
  std::string name;
  int n, m, qb, g;
  bool vid;      // v = I_m (qc = m), else one column of ones
  double rate;   // probability that a cell is missing
  double ratio;  // D_k and theta_k over the error variance
  unsigned seed;
};
void PrintTo(const WoodCase& c, std::ostream* os) { *os << c.name; }

// Each cell missing with probability rate, at least p + qb + 1 observed per
// profile; with n = 30 and m = 12 nearly every profile is its own pattern.
std::vector<int> maskof(const WoodCase& c, int keep) {
  std::mt19937_64 rng(c.seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::uniform_int_distribution<int> col(0, c.m - 1);
  std::vector<int> obs(std::size_t(c.n) * c.m, 1);
  for (int i = 0; i < c.n; ++i) {
    int seen = 0;
    for (int j = 0; j < c.m; ++j) {
      if (unif(rng) < c.rate) obs[i + std::size_t(j) * c.n] = 0;
      seen += obs[i + std::size_t(j) * c.n];
    }
    while (seen < keep) {
      int& o = obs[i + std::size_t(col(rng)) * c.n];
      if (o == 0) o = 1, ++seen;
    }
  }
  return obs;
}

Problem modelof(const Block& b) {
  return {b.y.data(), b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g, b.x.data(), b.u.data(),
          b.v.data(), b.w.data(), b.ncov, b.cflag};
}

class WoodRoute : public ::testing::TestWithParam<WoodCase> {};

TEST_P(WoodRoute, AgreesWithOwnFactorAndFilledRoutes) {
  const WoodCase& c = GetParam();
  const int qc = c.vid ? c.m : 1;
  Block b = make(c.n, c.m, 2, c.qb, qc, 1, c.g);
  b.ncov = 3;
  b.cflag = 1;
  if (c.vid) b.v = identity(c.m).a;
  std::mt19937_64 rng(c.seed + 77);
  std::normal_distribution<double> z(0.0, 0.3);
  for (double& y : b.y) y += z(rng);
  const std::vector<int> obs = maskof(c, b.p + b.qb + 1);
  Gaps wood;
  ASSERT_EQ(gapsetup(b.y.data(), obs.data(), b.n, b.m, b.qc, b.g, wood), 0);
  ASSERT_GT(wood.npat, b.n / 2);
  Gaps filled = wood, own = wood, bypat = wood;
  filled.structured = own.structured = false;
  bypat.byrow = false;
  for (char& e : own.near) e = 0;

  Params start = startparams(b);
  for (double& d : start.dmat) d *= c.ratio / 0.2 * 0.4;
  for (double& t : start.theta) t = c.ratio * 0.4;

  // The route under test must be the one taken: B_k has a form with the
  // difference safe below the bound, and S_k a form at all.
  {
    const Problem md = modelof(b);
    std::vector<double> av(std::size_t(b.m) * b.g, 0.4);
    GapForm fb, fs;
    gapform(md, false, av.data(), start.dmat.data(), start.theta.data(), fb);
    gapform(md, true, av.data(), start.dmat.data(), start.theta.data(), fs);
    ASSERT_GE(fb.kind, 0);
    ASSERT_GE(fs.kind, 0);
    const Lowrank lbf = fb.form();
    std::vector<double> tk(std::size_t(b.n), 1.0), cen(std::size_t(b.m));
    for (int k = 1; k <= b.g; ++k) {
      EXPECT_NE(fs.mode[std::size_t(k - 1)], kFormDense);
      if (c.ratio <= 1.0) {
        EXPECT_EQ(fb.mode[std::size_t(k - 1)], kFormDiff);
      }
      // With one shared column the passes take all profiles at once.
      if (!c.vid && fb.mode[std::size_t(k - 1)] == kFormDiff &&
          fs.mode[std::size_t(k - 1)] == kFormDiff) {
        std::vector<double> sums(std::size_t(gapsumsize(b.qb, b.qc)) * b.n);
        RowForm rf;
        ASSERT_TRUE(rowform(md, lbf, k,
                            start.dmat.data() + std::size_t(k - 1) * b.qb * b.qb,
                            rf));
        RowShare sh;
        const char use = 1;
        rowshare(md, 1, &rf, &use, sh);
        std::vector<double> hs(std::size_t(b.n) * gapsharesize(sh));
        gaprowsh(md, wood, sh, 1, b.n, hs.data());
        EXPECT_TRUE(gaprowse(md, wood, rf, sh, hs.data(), 1, b.n, cen.data(),
                             start.theta[std::size_t(k - 1)], sums.data(),
                             tk.data()));
      }
    }
  }

  // Three iterations from start on each route: log-likelihoods, posteriors,
  // final parameters and shared effects, one vector each.
  const auto run = [&](Gaps& gp) {
    std::vector<std::vector<double>> out(8);
    Params q = start;
    std::vector<double> tau(std::size_t(b.n) * b.g);
    for (int t = 1; t <= 3; ++t) {
      double ll = 0.0;
      EXPECT_EQ(gapstep(modelof(b), gp, q.pro.data(), q.beta.data(),
                        q.sigma.data(), q.dmat.data(), q.theta.data(),
                        tau.data(), ll),
                0);
      out[0].push_back(ll);
      out[1].insert(out[1].end(), tau.begin(), tau.end());
    }
    out[2] = q.pro, out[3] = q.beta, out[4] = q.sigma, out[5] = q.dmat;
    out[6] = q.theta, out[7] = gp.chat;
    return out;
  };
  const auto rw = run(wood), rf = run(filled), ro = run(own),
             rp = run(bypat);
  // 1e-10, or a few times the distance of the two dense routes where they
  // part by more; at D/A = 1e4, where theta's update amplifies the rounding
  // of every route (the dense ones part by 1e-10 under the reference BLAS,
  // 1e-8 under OpenBLAS), 1e-9.
  const double base = c.ratio <= 1e2 ? 1e-10 : 1e-9;
  const char* what[] = {"loglik", "tau", "pro", "beta",
                        "sigma", "dmat", "theta", "chat"};
  for (int e = 0; e < 8; ++e) {
    const double tol = std::fmax(base, 4.0 * relgap(rf[e], ro[e]));
    EXPECT_LT(relgap(rw[e], rf[e]), tol) << what[e];
    EXPECT_LT(relgap(rw[e], ro[e]), tol) << what[e];
    EXPECT_LT(relgap(rp[e], rf[e]), tol) << what[e];
    EXPECT_LT(relgap(rw[e], rp[e]), tol) << what[e];
  }
  if (c.ratio <= 1e2) {
    for (int e = 0; e < 8; ++e) EXPECT_LT(relgap(rf[e], ro[e]), 1e-10) << what[e];
  }
}

// v general (one column) or the identity, qb 1 to 3, g 1 to 3, 10 % and
// 30 % missing, D/A and theta/A from 1e-4 to 1e4 (the largest past the
// bound of the difference form, so that the sum form and the dense M-step
// take over there).
const WoodCase kWoodCases[] = {
    {"Qb1G1Rate10", 30, 12, 1, 1, false, 0.1, 1.0, 1},
    {"Qb2G2Rate10", 30, 12, 2, 2, false, 0.1, 1.0, 2},
    {"Qb3G3Rate30", 30, 12, 3, 3, false, 0.3, 1.0, 3},
    {"Qb2G2Rate30Small", 30, 12, 2, 2, false, 0.3, 1e-4, 4},
    {"Qb2G3Rate10Large", 30, 12, 2, 3, false, 0.1, 1e2, 5},
    {"Qb3G2Rate30Huge", 30, 12, 3, 2, false, 0.3, 1e4, 6},
    {"IdentityQb1G2Rate10", 30, 12, 1, 2, true, 0.1, 1.0, 7},
    {"IdentityQb2G3Rate30", 30, 12, 2, 3, true, 0.3, 1e-4, 8},
    {"IdentityQb3G1Rate10Huge", 30, 12, 3, 1, true, 0.1, 1e4, 9},
};

INSTANTIATE_TEST_SUITE_P(Gaps, WoodRoute, ::testing::ValuesIn(kWoodCases),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace corvane::test
