// The engine's accelerated fit (corvane_engine_accel) on the engine table:
// a fit in pieces of 1 and 3 iterations is the fit in one call bit for bit;
// when it converges it ends at plain EM's fixed point under a much tighter
// tolerance, in fewer iterations; the closing phase closes on its last iteration; the
// coordinates give back the parameters of every structure of D; and calls
// it cannot serve are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/accel.hpp"
#include "driver/engine.hpp"
#include "driver/engineblock.hpp"

namespace corvane::test {
namespace {

corvane_accel_settings settings(const Block& b, double lltol) {
  return {2000, 1, 50, 30, 30, 2, 4, 4, 1e-7, lltol, 1.0, 1e-5 * b.n, 1e-3, 1e-6, 1e3};
}

// An accelerated fit of the block from corvane_'s start values in pieces
// of kmax iterations (the exact M-steps and the package's routes): the
// parameters after its last iteration, its history and its verdict.
struct AccelFit {
  Params par;
  std::vector<double> lk;
  int it = 0, stop = 0, status = 0, pieces = 0;
};

AccelFit accelfit(const Block& b, int kmax, double lltol) {
  EngineRun r(b);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(corvane_engine_exact(r.e, 1), 0);
  EXPECT_EQ(corvane_engine_routes(r.e, 1), 0);
  const corvane_accel_settings set = settings(b, lltol);
  AccelFit f;
  f.par = r.par;
  const corvane_accel_settings* s = &set;
  while (f.stop == 0 && f.status == 0) {
    f.status = corvane_engine_accel(r.e, s, kmax, f.par.pro.data(), f.par.beta.data(),
                                    f.par.sigma.data(), f.par.dmat.data(),
                                    f.par.theta.data(), &f.it, &f.stop);
    s = nullptr;
    ++f.pieces;
  }
  f.lk = r.history(f.it);
  // The closing phase closes on the fit's last iteration.
  r.par = f.par;
  const Closed c = r.close(f.lk.back());
  EXPECT_EQ(c.status, 0);
  return f;
}

class Accelerated : public ::testing::TestWithParam<Case> {};

TEST_P(Accelerated, PiecesAreTheWholeFitAndReachPlainEMsFixedPoint) {
  const Block b = caseblock(GetParam(), 2000);
  const AccelFit one = accelfit(b, 1 << 30, 1e-6);
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.pieces, 1);
  EXPECT_NE(one.stop, 0);
  for (const int k : {1, 3}) {
    const AccelFit f = accelfit(b, k, 1e-6);
    EXPECT_EQ(f.status, 0);
    EXPECT_GT(f.pieces, 1);
    EXPECT_TRUE(same(f.lk, one.lk)) << "pieces of " << k;
    EXPECT_TRUE(same(f.par, one.par)) << "pieces of " << k;
    EXPECT_EQ(f.stop, one.stop);
  }
  // A fit that converged is at the fixed point plain EM reaches from the
  // same start under the limit rule with a tolerance a thousand times
  // smaller, in fewer iterations. (On G2DiagonalThreeGroups, ten profiles
  // with three variances each, the acceleration runs to its itmax.)
  if (one.stop != 1) return;
  EngineRun er(b);
  ASSERT_EQ(corvane_engine_exact(er.e, 1), 0);
  ASSERT_EQ(corvane_engine_routes(er.e, 1), 0);
  const int itmax = 200000;
  int it = 0, stop = 0;
  ASSERT_EQ(corvane_engine_run(er.e, 1, itmax, 1e-9, 1, itmax, er.par.pro.data(),
                               er.par.beta.data(), er.par.sigma.data(), er.par.dmat.data(),
                               er.par.theta.data(), &it, &stop),
            0);
  const std::vector<double> lem = er.history(it);
  const double top = *std::max_element(lem.begin(), lem.end());
  const double best = *std::max_element(one.lk.begin(), one.lk.end());
  // At least as high (plain EM on these small blocks can still be crawling
  // after its 200000 iterations) and near it.
  EXPECT_GE(best, top - 1e-6 * std::fabs(top));
  EXPECT_NEAR(best, top, 1e-4 * std::fabs(top));
  EXPECT_LT(one.it, it);
}

INSTANTIATE_TEST_SUITE_P(Cases, Accelerated, ::testing::ValuesIn(kEngineCases),
                         [](const auto& p) { return p.param.name; });

// Parameters that every structure code can hold (D_k positive definite,
// diagonal, scalar or common as the code asks), through the coordinates and
// back, with the coordinate count the structure has.
TEST(AccelCoordinates, GiveBackTheParametersOfEveryStructure) {
  struct Code {
    int ncov, cflag, nd;  // nd: coordinates of D
  };
  const int g = 3, qb = 2;
  const Code codes[] = {{1, 1, 3}, {2, 1, 2}, {3, 1, 9}, {4, 0, 6}, {5, 1, 3}, {0, 1, 0}};
  for (const Code& cd : codes) {
    Block b = make(12, 6, 2, qb, 1, 2, g);
    const Problem pb{b.y.data(), b.n, b.m, b.p, b.qb, b.qc, b.ne, b.g,
                     b.x.data(), b.u.data(), b.v.data(), b.w.data(), cd.ncov, cd.cflag};
    Engine e(pb);
    ASSERT_EQ(prepare(e), 0);
    Inputs in(pb);
    std::vector<double> lk(100), tau(std::size_t(b.n) * g);
    AccelSettings st;
    st.itmax = 98;
    st.scale = 1.7;
    Accel a(e, st, lk.data(), in, tau.data());
    std::vector<double> par(std::size_t(a.npar())), back(par.size()), z(par.size() + 8);
    const double pro[] = {0.2, 0.5, 0.3};
    std::size_t at = 0;
    for (double x : pro) par[at++] = x;
    for (int i = 0; i < b.p * g; ++i) par[at++] = 0.3 * i - 1.1;
    for (int i = 0; i < b.ne * g; ++i) par[at++] = 0.4 + 0.1 * i;
    for (int k = 0; k < g; ++k) {
      const int kk = (cd.ncov == 1 || cd.ncov == 2) ? 0 : k;
      const double d11 = 0.5 + 0.2 * kk, d22 = cd.ncov == 5 ? d11 : 0.3 + 0.1 * kk,
                   d12 = (cd.ncov == 1 || cd.ncov == 3) ? 0.1 - 0.05 * kk : 0.0;
      const double dk[] = {d11, d12, d12, d22};
      for (double x : dk) par[at++] = cd.ncov == 0 ? 0.0 : x;
    }
    for (int k = 0; k < g; ++k) par[at++] = cd.cflag != 0 ? 0.05 * (k + 1) : 0.0;
    ASSERT_EQ(at, par.size());
    const int nz = a.tovec(par.data(), z.data());
    EXPECT_EQ(nz, (g - 1) + b.p * g + b.ne * g + cd.nd + (cd.cflag != 0 ? g : 0))
        << "ncov " << cd.ncov;
    a.fromvec(z.data(), back.data());
    for (std::size_t i = 0; i < par.size(); ++i)
      EXPECT_NEAR(back[i], par[i], 1e-13) << "ncov " << cd.ncov << " entry " << i;
  }
}

TEST(AccelRefusals, MisuseIsRefusedWithNothingBegun) {
  const Block b = caseblock(kEngineCases[1], 100);
  EngineRun r(b);
  ASSERT_EQ(r.status, 0);
  corvane_accel_settings set = settings(b, 1e-6);
  int it = -1, stop = -1;
  auto call = [&](const corvane_accel_settings* s, int kmax) {
    return corvane_engine_accel(r.e, s, kmax, r.par.pro.data(), r.par.beta.data(),
                                r.par.sigma.data(), r.par.dmat.data(), r.par.theta.data(),
                                &it, &stop);
  };
  EXPECT_EQ(call(nullptr, 5), CORVANE_ENGINE_BAD_CALL);
  EXPECT_EQ(call(&set, 0), CORVANE_ENGINE_BAD_CALL);
  corvane_accel_settings bad = set;
  bad.scale = 0.0;
  EXPECT_EQ(call(&bad, 5), CORVANE_ENGINE_BAD_CALL);
  bad = set;
  bad.rule = 2;
  EXPECT_EQ(call(&bad, 5), CORVANE_ENGINE_BAD_CALL);
  bad = set;
  bad.cache = 0;
  EXPECT_EQ(call(&bad, 5), CORVANE_ENGINE_BAD_CALL);
  EXPECT_EQ(it, -1);
  EXPECT_EQ(stop, -1);
  EXPECT_EQ(corvane_engine_accel(nullptr, &set, 5, r.par.pro.data(), r.par.beta.data(),
                                 r.par.sigma.data(), r.par.dmat.data(), r.par.theta.data(),
                                 &it, &stop),
            CORVANE_ENGINE_BAD_CALL);
  // Begun, it goes on; a plain-EM run can then not be continued.
  EXPECT_EQ(call(&set, 2), 0);
  EXPECT_EQ(stop, 0);
  EXPECT_GE(it, 2);
  int rit = 0, rstop = 0;
  EXPECT_EQ(corvane_engine_run(r.e, 0, 100, 1e-6, 1, 5, r.par.pro.data(), r.par.beta.data(),
                               r.par.sigma.data(), r.par.dmat.data(), r.par.theta.data(), &rit,
                               &rstop),
            CORVANE_ENGINE_BAD_CALL);
}

}  // namespace
}  // namespace corvane::test
