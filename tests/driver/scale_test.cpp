// The engine reading y in a scale s (corvane_engine_scale) against the same
// engine built on y (1 / s) formed whole: parameters, log-likelihoods,
// posteriors, labels and the closing phase's outputs identical bit for bit
// over several iterations, on complete data (dense and structured routes,
// with and without the shared effect, corvane_'s and the exact M-steps,
// blocks that do not divide n) and with missing cells; and the calls the
// setter refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "corvane.h"
#include "driver/enginec.h"
#include "testutil.hpp"

namespace corvane::test {
namespace {

struct Case {
  const char* name;
  int n, m, g, qb, cflag, exact, routes;
  double s;     // the scale
  double rate;  // probability that a cell is missing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int kP = 2;

struct Data {
  Dense y, x, u, v, w;
  std::vector<int> obs;
};

Data draw(const Case& c) {
  std::mt19937_64 rng(31u);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Data d;
  d.x = Dense(c.m, kP);
  d.u = Dense(c.m, c.qb);
  for (int j = 1; j <= c.m; ++j) {
    d.x(j, 1) = 1.0;
    d.x(j, 2) = double(j) / c.m;
    for (int l = 1; l <= c.qb; ++l) d.u(j, l) = std::pow(double(j) / c.m, l - 1);
  }
  d.v = d.x;
  d.w = Dense(c.m, 1, 1.0);
  d.y = Dense(c.n, c.m);
  for (int i = 1; i <= c.n; ++i) {
    const int k = 1 + (i - 1) % c.g;
    const double b = 0.6 * z(rng);
    for (int j = 1; j <= c.m; ++j)
      d.y(i, j) = c.s * (1.5 * k * std::cos(0.4 * j + k) + b + 0.4 * z(rng));
  }
  d.obs.assign(std::size_t(c.n) * c.m, 1);
  for (int i = 0; i < c.n; ++i)
    for (int j = kP; j < c.m; ++j)
      if (unif(rng) < c.rate) d.obs[i + std::size_t(j) * c.n] = 0;
  return d;
}

struct Fit {
  std::vector<double> pro, beta, sigma, dmat, theta, lk, tau, chat, beta0,
      sigma0, dmat0, theta0;
  std::vector<int> cluster;
  double bic = 0.0, aic = 0.0;
  int done = 0, df = 0, status = 0;
};

// Five iterations from one start (in the units of y (1 / s)) and the closing
// phase, on an engine built on yy with the scale ys (1: none set).
Fit fit(const Case& c, const Data& d, const Dense& yy, double ys) {
  corvane_engine* e = nullptr;
  Fit r;
  EXPECT_EQ(corvane_engine_new(yy.data(), c.n, c.m, kP, c.qb, kP, 1, c.g,
                               d.x.data(), d.u.data(), d.v.data(), d.w.data(),
                               1, c.cflag, &e),
            CORVANE_OK);
  if (e == nullptr) return r;
  EXPECT_EQ(corvane_engine_exact(e, c.exact), CORVANE_OK);
  EXPECT_EQ(corvane_engine_routes(e, c.routes), CORVANE_OK);
  if (ys != 1.0) {
    EXPECT_EQ(corvane_engine_scale(e, ys), CORVANE_OK);
  }
  if (c.rate > 0.0) {
    EXPECT_EQ(corvane_engine_observe(e, d.obs.data()), CORVANE_OK);
  }
  r.pro.assign(c.g, 1.0 / c.g);
  r.beta.assign(std::size_t(kP) * c.g, 0.0);
  for (int k = 0; k < c.g; ++k) r.beta[std::size_t(k) * kP] = 0.5 * k - 0.7;
  r.sigma.assign(c.g, 0.4);
  r.dmat.assign(std::size_t(c.qb) * c.qb * c.g, 0.0);
  for (int k = 0; k < c.g; ++k)
    for (int l = 0; l < c.qb; ++l)
      r.dmat[std::size_t(k) * c.qb * c.qb + std::size_t(l) * (c.qb + 1)] = 0.2;
  r.theta.assign(c.g, c.cflag != 0 ? 0.2 : 0.0);
  r.lk.assign(5, 0.0);
  r.status = corvane_engine_iterate(e, 5, r.pro.data(), r.beta.data(),
                                    r.sigma.data(), r.dmat.data(),
                                    r.theta.data(), r.lk.data(), &r.done);
  r.tau.assign(std::size_t(c.n) * c.g, 0.0);
  r.cluster.assign(c.n, 0);
  r.chat.assign(std::size_t(kP) * c.g, 0.0);
  r.beta0 = r.beta;
  r.sigma0 = r.sigma;
  r.dmat0 = r.dmat;
  r.theta0 = r.theta;
  if (r.status == CORVANE_OK) {
    EXPECT_EQ(corvane_engine_close(e, r.pro.data(), r.lk[4], r.tau.data(),
                                   r.cluster.data(), r.chat.data(), &r.bic,
                                   &r.aic, r.beta0.data(), r.sigma0.data(),
                                   r.dmat0.data(), r.theta0.data(), &r.df),
              CORVANE_OK);
  }
  corvane_engine_free(e);
  return r;
}

class Scale : public ::testing::TestWithParam<Case> {};

TEST_P(Scale, SameBitsAsTheRescaledCopy) {
  const Case& c = GetParam();
  const Data d = draw(c);
  Dense ys = d.y;
  const double r = 1.0 / c.s;
  for (double& a : ys.a) a *= r;
  const Fit got = fit(c, d, d.y, c.s), want = fit(c, d, ys, 1.0);
  ASSERT_EQ(want.status, CORVANE_OK);
  ASSERT_EQ(want.done, 5);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.done, want.done);
  EXPECT_EQ(got.lk, want.lk);
  EXPECT_EQ(got.pro, want.pro);
  EXPECT_EQ(got.beta, want.beta);
  EXPECT_EQ(got.sigma, want.sigma);
  EXPECT_EQ(got.dmat, want.dmat);
  EXPECT_EQ(got.theta, want.theta);
  EXPECT_EQ(got.tau, want.tau);
  EXPECT_EQ(got.cluster, want.cluster);
  EXPECT_EQ(got.chat, want.chat);
  EXPECT_EQ(got.bic, want.bic);
  EXPECT_EQ(got.beta0, want.beta0);
  // The scale matters: on y itself the fit is another one.
  const Fit raw = fit(c, d, d.y, 1.0);
  EXPECT_NE(raw.lk, want.lk);
}

// At m = 40 the passes take blocks of 409 rows: n = 700 is one full block
// and one shorter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scale,
    ::testing::Values(
        Case{"DenseTwoComponents", 60, 6, 2, 3, 0, 0, 0, 3.7, 0.0},
        Case{"StructuredExactSteps", 700, 40, 3, 2, 0, 1, 1, 0.013, 0.0},
        Case{"SharedEffect", 200, 8, 2, 2, 1, 1, 1, 250.0, 0.0},
        Case{"CorvaneSteps", 90, 12, 3, 1, 0, 0, 0, 1e-3, 0.0},
        Case{"MissingCells", 150, 10, 2, 2, 0, 1, 1, 17.0, 0.2}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(ScaleSetter, RefusedOutsideItsPlace) {
  const Case c{"Refusals", 30, 6, 2, 2, 0, 1, 1, 2.0, 0.2};
  const Data d = draw(c);
  const auto make = [&]() {
    corvane_engine* e = nullptr;
    EXPECT_EQ(corvane_engine_new(d.y.data(), c.n, c.m, kP, c.qb, kP, 1, c.g,
                                 d.x.data(), d.u.data(), d.v.data(),
                                 d.w.data(), 1, 0, &e),
              CORVANE_OK);
    return e;
  };
  EXPECT_EQ(corvane_engine_scale(nullptr, 2.0), CORVANE_ENGINE_BAD_CALL);
  corvane_engine* e = make();
  ASSERT_NE(e, nullptr);
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
    EXPECT_EQ(corvane_engine_scale(e, bad), CORVANE_ENGINE_BAD_CALL) << bad;
  EXPECT_EQ(corvane_engine_scale(e, 2.0), CORVANE_OK);
  // After the mask: the patterns already hold their copy of y.
  EXPECT_EQ(corvane_engine_observe(e, d.obs.data()), CORVANE_OK);
  EXPECT_EQ(corvane_engine_scale(e, 3.0), CORVANE_ENGINE_BAD_CALL);
  corvane_engine_free(e);
  // After an iteration.
  e = make();
  ASSERT_NE(e, nullptr);
  std::vector<double> pro(c.g, 0.5), beta(std::size_t(kP) * c.g, 0.0),
      sigma(c.g, 1.0), dmat(std::size_t(c.qb) * c.qb * c.g, 0.0),
      theta(c.g, 0.0), lk(1);
  for (int k = 0; k < c.g; ++k) dmat[std::size_t(k) * 4] = dmat[std::size_t(k) * 4 + 3] = 0.2;
  beta[0] = -1.0;
  int done = 0;
  ASSERT_EQ(corvane_engine_iterate(e, 1, pro.data(), beta.data(), sigma.data(),
                                   dmat.data(), theta.data(), lk.data(), &done),
            CORVANE_OK);
  EXPECT_EQ(corvane_engine_scale(e, 2.0), CORVANE_ENGINE_BAD_CALL);
  corvane_engine_free(e);
}

}  // namespace
}  // namespace corvane::test
