// Each route of the observed-block operator against the plain dense form:
// for every pattern of a mask and every component, (B_k)_OO^-1 rhs, log det
// (B_k)_OO and the diagonal of the inverse from the route agree with those
// of the dense block inverted in long double (testutil). B_k = u D_k u^T +
// diag(a_k) with two error groups of unequal variances; the mask holds
// patterns with a few, half and most of the points missing, and one with
// a single observed point.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "corvane.h"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "steps/blockinv.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

enum Route { kOwn, kOwnFactor, kFill, kWood, kWoodDowndate, kGram };

struct RouteCase {
  const char* name;
  Route route;
  int m, qb, g;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class BlockRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(BlockRoutes, AgreeWithDenseInverseOfTheBlock) {
  const RouteCase& c = GetParam();
  const int m = c.m, qb = c.qb, g = c.g, ne = 2, qc = 1, n = 5;
  std::mt19937_64 rng(41u);
  Dense u(m, qb), v(m, qc, 1.0), w(m, ne), x(m, 1, 1.0);
  for (int l = 1; l <= qb; ++l)
    for (int j = 1; j <= m; ++j) u(j, l) = std::cos(0.5 * l * j + 0.2 * l);
  for (int j = 1; j <= m; ++j) w(j, j <= m / 2 ? 1 : 2) = 1.0;
  std::vector<double> dmat, av(std::size_t(m) * g, 0.0), theta(std::size_t(g), 0.0);
  std::vector<Dense> bk;
  for (int k = 1; k <= g; ++k) {
    const Dense d = randspd(qb, rng, 0.3 * k);
    dmat.insert(dmat.end(), d.a.begin(), d.a.end());
    Dense b = matmul(matmul(u, d), transpose(u));
    for (int j = 1; j <= m; ++j) {
      const double a = j <= m / 2 ? 0.5 * k : 9.0;
      av[std::size_t(j - 1) + std::size_t(k - 1) * m] = a;
      b(j, j) += a;
    }
    bk.push_back(b);
  }
  const std::vector<double> bmat = pack(bk);
  // Rows: nothing missing but one point; half missing; all but one missing;
  // every third point missing.
  Dense y(n, m);
  std::vector<int> obs(std::size_t(n) * m, 1);
  for (int j = 1; j <= m; ++j) {
    obs[0 + std::size_t(j - 1) * n] = j == 2 ? 0 : 1;
    obs[1 + std::size_t(j - 1) * n] = j % 2;
    obs[2 + std::size_t(j - 1) * n] = j == m ? 1 : 0;
    obs[3 + std::size_t(j - 1) * n] = j % 3 == 0 ? 0 : 1;
    for (int i = 1; i <= n; ++i) y(i, j) = std::sin(i + 0.3 * j);
  }
  Gaps gp;
  ASSERT_EQ(gapsetup(y.data(), obs.data(), n, m, qc, g, gp), 0);
  ASSERT_GE(gp.npat, 4);

  Arena ar;
  const int q = 3;
  std::vector<double> qinv(bmat.size(), 0.0), lds(std::size_t(g), 0.0);
  for (int k = 1; k <= g; ++k) {
    double det = 0.0;
    int st = 0;
    invpd(m, bk[std::size_t(k - 1)].data(),
          qinv.data() + std::size_t(k - 1) * m * m, det, st);
    ASSERT_EQ(st, 0);
    lds[std::size_t(k - 1)] = logdet(bk[std::size_t(k - 1)]);
  }
  const Problem md{y.data(), n, m, 1, qb, qc, ne, g, x.data(), u.data(),
                   v.data(), w.data(), 3, 1};
  GapForm form;
  gapform(md, false, av.data(), dmat.data(), theta.data(), form);
  std::unique_ptr<BlockInverse> op;
  switch (c.route) {
    case kOwn: op = std::make_unique<OwnInverse>(bmat.data(), m, g, ar); break;
    case kOwnFactor:
      op = std::make_unique<OwnInverse>(bmat.data(), m, g, ar, OwnMode::Factor);
      break;
    case kFill:
      op = std::make_unique<FillInverse>(qinv.data(), lds.data(), m, g, q, ar);
      break;
    case kWood:
    case kWoodDowndate:
      ASSERT_EQ(form.kind, kLowB);
      op = std::make_unique<WoodInverse>(form.form(), m, q, ar);
      break;
    case kGram:
      ASSERT_EQ(form.kind, kLowB);
      op = std::make_unique<GramInverse>(form.form(), m, qb, qc, u.data(),
                                         v.data(), q, ar);
      break;
  }
  for (int t = 1; t <= gp.npat; ++t) {
    const Pattern pa = pattern(gp, t);
    const int o = pa.o;
    Dense rhs = randmat(o, q, rng), out(o, q);
    for (int k = 1; k <= g; ++k) {
      Dense bo(o, o);
      for (int b = 1; b <= o; ++b)
        for (int a = 1; a <= o; ++a)
          bo(a, b) = bk[std::size_t(k - 1)](pa.col(a), pa.col(b));
      const Dense bi = inverse(bo), ref = matmul(bi, rhs);
      if (c.route == kGram) static_cast<GramInverse&>(*op).component(k);
      // Downdated from K_k on the odd patterns; on the even ones the
      // component set last (k = g of the pattern before) is forgotten by
      // the first factor of another.
      if (c.route == kWoodDowndate && t % 2 == 1)
        static_cast<WoodInverse&>(*op).component(k);
      ASSERT_EQ(op->factor(pa, k), 0) << "pattern " << t << ", k " << k;
      op->solve(CMat{rhs.data(), o, q, o}, Mat{out.data(), o, q, o});
      const double scale = maxabs(ref) + 1.0;
      for (int b = 1; b <= q; ++b)
        for (int a = 1; a <= o; ++a)
          EXPECT_NEAR(out(a, b), ref(a, b), 1e-11 * scale)
              << "pattern " << t << ", k " << k;
      EXPECT_NEAR(op->logdet(), logdet(bo), 1e-11 * (std::fabs(logdet(bo)) + 1.0))
          << "pattern " << t << ", k " << k;
      for (int a = 1; a <= o; ++a)
        EXPECT_NEAR(op->diag(a), bi(a, a), 1e-11 * (maxabs(bi) + 1.0))
            << "pattern " << t << ", k " << k << ", c " << a;
      // The E-step's quadratic form r_O^T B_OO^-1 r_O: by Woodbury's
      // identity, or as the squared norm of the whitened residual, a
      // profile a row and a profile a column.
      Dense z1(o, 1);
      for (int a = 1; a <= o; ++a) z1(a, 1) = rhs(a, 1);
      const double qref = matmul(matmul(transpose(z1), bi), z1)(1, 1);
      if (c.route == kWood || c.route == kWoodDowndate) {
        std::vector<double> work(2 * std::size_t(qb));
        EXPECT_NEAR(static_cast<const WoodInverse&>(*op).quad(z1.data(), work.data()),
                    qref, 1e-11 * (std::fabs(qref) + 1.0))
            << "pattern " << t << ", k " << k;
      }
      if (c.route == kOwnFactor) {
        const OwnInverse& own = static_cast<const OwnInverse&>(*op);
        Dense zr = transpose(z1), zc = z1;
        own.whitenrows(Mat{zr.data(), 1, o, 1});
        own.whitencols(Mat{zc.data(), o, 1, o});
        double qr = 0.0, qcol = 0.0;
        for (int a = 1; a <= o; ++a) {
          qr += zr(1, a) * zr(1, a);
          qcol += zc(a, 1) * zc(a, 1);
        }
        EXPECT_NEAR(qr, qref, 1e-11 * (std::fabs(qref) + 1.0)) << "pattern " << t;
        EXPECT_NEAR(qcol, qref, 1e-11 * (std::fabs(qref) + 1.0)) << "pattern " << t;
      }
      if (c.route != kGram) continue;
      // The passes' products in r-space: u_O^T B_OO^-1 z, B_OO^-1 z,
      // v_O^T B_OO^-1 z and the rows of B_OO^-1 v_O.
      const GramInverse& gi = static_cast<const GramInverse&>(*op);
      Dense uo(o, qb), vo(o, qc), z(o, 1);
      const std::size_t so = static_cast<std::size_t>(o),
                        sb = static_cast<std::size_t>(qb),
                        sc = static_cast<std::size_t>(qc);
      std::vector<double> wz(so), zt(so), bu(sb), hv(sc), wr(sc);
      const double* dn = form.dinv.data() + std::size_t(k - 1) * m;
      for (int a = 1; a <= o; ++a) {
        for (int l = 1; l <= qb; ++l) uo(a, l) = u(pa.col(a), l);
        for (int l = 1; l <= qc; ++l) vo(a, l) = v(pa.col(a), l);
        z(a, 1) = rhs(a, 1);
        wz[std::size_t(a - 1)] = dn[pa.col(a) - 1] * rhs(a, 1);
      }
      const Dense bz = matmul(bi, z), ubz = matmul(transpose(uo), bz),
                  vbz = matmul(transpose(vo), bz), bv = matmul(bi, vo);
      gi.usolve(z.data(), bu.data(), zt.data());
      gi.vsolve(wz.data(), hv.data());
      const double sz = maxabs(bz) + maxabs(ubz) + maxabs(vbz) + 1.0;
      for (int a = 1; a <= o; ++a) {
        EXPECT_NEAR(zt[std::size_t(a - 1)], bz(a, 1), 1e-11 * sz);
        gi.vrow(a, wr.data());
        for (int l = 1; l <= qc; ++l)
          EXPECT_NEAR(wr[std::size_t(l - 1)], bv(a, l),
                      1e-11 * (maxabs(bv) + 1.0));
      }
      for (int l = 1; l <= qb; ++l)
        EXPECT_NEAR(bu[std::size_t(l - 1)], ubz(l, 1), 1e-11 * sz);
      for (int l = 1; l <= qc; ++l)
        EXPECT_NEAR(hv[std::size_t(l - 1)], vbz(l, 1), 1e-11 * sz);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, BlockRoutes,
    ::testing::Values(RouteCase{"OwnFactor", kOwn, 9, 2, 2},
                      RouteCase{"OwnFactorOnlyForTheDensities", kOwnFactor, 9, 2, 2},
                      RouteCase{"FillFromFullInverse", kFill, 9, 2, 2},
                      RouteCase{"Woodbury", kWood, 9, 2, 2},
                      RouteCase{"WoodburyRankOneThreeComponents", kWood, 7, 1,
                                3},
                      RouteCase{"WoodburyDowndatedFromTheFullForm", kWoodDowndate,
                                9, 2, 2},
                      RouteCase{"WoodburyInRSpace", kGram, 9, 2, 2},
                      RouteCase{"WoodburyInRSpaceRankOneThreeComponents",
                                kGram, 7, 1, 3}),
    ByName());

// The chooser's rule over every combination of the component's flags (the
// route over all profiles, a safe Woodbury form, B_k^-1 in full) and the
// pattern's near flag, and, through Gaps, that it reads the flags of the
// component it is asked about.
TEST(BlockRouteChoice, FollowsTheRule) {
  using R = BlockRoute;
  struct Row {
    bool rows, wood, full, near;
    R want;
  };
  const Row table[] = {
      {true, true, true, true, R::Rows},    {true, true, false, false, R::Rows},
      {false, true, true, true, R::Wood},   {false, true, false, true, R::Wood},
      {false, true, true, false, R::Wood},  {false, false, true, true, R::Fill},
      {false, false, true, false, R::Own},  {false, false, false, true, R::Own},
      {false, false, false, false, R::Own},
  };
  for (const Row& c : table)
    EXPECT_EQ(blockroute(c.rows, c.wood, c.full, c.near), c.want)
        << "rows " << c.rows << " wood " << c.wood << " full " << c.full
        << " near " << c.near;

  // Component 1 Woodbury, 2 full inverse, 3 neither, 4 over all profiles.
  Gaps gp;
  gp.rowk = {0, 0, 0, 1};
  gp.woodk = {1, 0, 0, 1};
  gp.fullq = {1, 1, 0, 1};
  const int col = 1;
  for (const bool near : {true, false}) {
    const Pattern pa{1, 0, &col, nullptr, CMat{nullptr, 0, 0, 1}, 0, nullptr,
                     near};
    EXPECT_EQ(blockroute(gp, pa, 1), R::Wood);
    EXPECT_EQ(blockroute(gp, pa, 2), near ? R::Fill : R::Own);
    EXPECT_EQ(blockroute(gp, pa, 3), R::Own);
    EXPECT_EQ(blockroute(gp, pa, 4), R::Rows);
  }
}

// The route over the problem's patterns: Whole (the level-3 passes) only
// for a sole pattern that observes every point, whatever the component's
// flags; the complete pattern among others, and a sole pattern missing a
// point, take the observed-cell rule.
TEST(BlockRouteChoice, WholeOnlyForTheSolePatternAllObserved) {
  using R = BlockRoute;
  struct Row {
    int npat, o, m;
    bool rows, wood, full, near;
    R want;
  };
  const Row table[] = {
      {1, 6, 6, false, false, false, false, R::Whole},
      {1, 6, 6, true, true, true, true, R::Whole},
      {2, 6, 6, false, false, true, true, R::Fill},
      {2, 6, 6, true, true, true, true, R::Rows},
      {3, 6, 6, false, true, true, true, R::Wood},
      {1, 5, 6, false, false, true, true, R::Fill},
      {1, 5, 6, false, false, false, true, R::Own},
      {1, 2, 6, true, true, true, false, R::Rows},
  };
  for (const Row& c : table)
    EXPECT_EQ(patternroute(c.npat, c.o, c.m, c.rows, c.wood, c.full, c.near),
              c.want)
        << "npat " << c.npat << " o " << c.o << " m " << c.m << " rows "
        << c.rows << " wood " << c.wood << " full " << c.full << " near "
        << c.near;
}

// The own factor as the passes use it: without the log-determinant, rows
// solved from the right (rhs B_OO^-1), and the kept variant, whose inverse
// written by keep() after one component's factor serves load() after
// another component's has overwritten the operator.
TEST(OwnInverseKept, RowSolvesAndStoreMatchTheDenseInverse) {
  const int m = 6, g = 2, n = 3, q = 2;
  std::mt19937_64 rng(7u);
  std::vector<Dense> bk{randspd(m, rng, 1.0), randspd(m, rng, 2.0)};
  const std::vector<double> bmat = pack(bk);
  Dense y(n, m);
  std::vector<int> obs(std::size_t(n) * m, 1);
  for (int j = 1; j <= m; ++j) {
    obs[1 + std::size_t(j - 1) * n] = j % 2;
    obs[2 + std::size_t(j - 1) * n] = j <= 2 ? 1 : 0;
  }
  Gaps gp;
  ASSERT_EQ(gapsetup(y.data(), obs.data(), n, m, 1, g, gp), 0);
  Arena ar;
  OwnInverse own(bmat.data(), m, g, ar, false);
  std::vector<double> store(std::size_t(m) * m);
  for (int t = 1; t <= gp.npat; ++t) {
    const Pattern pa = pattern(gp, t);
    const int o = pa.o;
    Dense bo(o, o);
    for (int b = 1; b <= o; ++b)
      for (int a = 1; a <= o; ++a) bo(a, b) = bk[0](pa.col(a), pa.col(b));
    const Dense bi = inverse(bo), rhs = randmat(q, o, rng),
                ref = matmul(rhs, bi);
    const double scale = maxabs(ref) + 1.0;
    Dense out(q, o);
    ASSERT_EQ(own.factor(pa, 1), 0) << "pattern " << t;
    own.keep(store.data());
    ASSERT_EQ(own.factor(pa, 2), 0) << "pattern " << t;
    own.load(pa, store.data());
    own.solvet(CMat{rhs.data(), q, o, q}, Mat{out.data(), q, o, q});
    for (int b = 1; b <= o; ++b) {
      EXPECT_NEAR(own.diag(b), bi(b, b), 1e-11 * (maxabs(bi) + 1.0))
          << "pattern " << t;
      for (int a = 1; a <= q; ++a)
        EXPECT_NEAR(out(a, b), ref(a, b), 1e-11 * scale) << "pattern " << t;
    }
  }
}

// The fill as the passes use it: without log det B_k, its fill written to
// a store by one factor and taken back by load() after another component's
// factor, and the solve on the m rows from a given Q_k a, against the dense
// inverse of the block (0 at the missing rows).
TEST(FillInverseKept, FullSolveAndStoreMatchTheDenseInverse) {
  const int m = 6, g = 2, n = 3, q = 2;
  std::mt19937_64 rng(9u);
  std::vector<Dense> bk{randspd(m, rng, 1.0), randspd(m, rng, 2.0)};
  std::vector<double> qinv(std::size_t(m) * m * g);
  for (int k = 1; k <= g; ++k) {
    double det = 0.0;
    int st = 0;
    invpd(m, bk[std::size_t(k - 1)].data(),
          qinv.data() + std::size_t(k - 1) * m * m, det, st);
    ASSERT_EQ(st, 0);
  }
  Dense y(n, m);
  std::vector<int> obs(std::size_t(n) * m, 1);
  for (int j = 1; j <= m; ++j) {
    obs[1 + std::size_t(j - 1) * n] = j % 2;
    obs[2 + std::size_t(j - 1) * n] = j == 4 ? 0 : 1;
  }
  Gaps gp;
  ASSERT_EQ(gapsetup(y.data(), obs.data(), n, m, 1, g, gp), 0);
  Arena ar;
  FillInverse fill(qinv.data(), nullptr, m, g, 0, ar);
  std::vector<double> store(std::size_t(m) * m);
  for (int t = 1; t <= gp.npat; ++t) {
    const Pattern pa = pattern(gp, t);
    const int o = pa.o;
    Dense bo(o, o), ao(o, q);
    for (int b = 1; b <= o; ++b)
      for (int a = 1; a <= o; ++a) bo(a, b) = bk[0](pa.col(a), pa.col(b));
    const Dense a = randmat(m, q, rng);
    for (int b = 1; b <= q; ++b)
      for (int c = 1; c <= o; ++c) ao(c, b) = a(pa.col(c), b);
    const Dense bi = inverse(bo), ref = matmul(bi, ao);
    Dense qk(m, m);
    for (int b = 1; b <= m; ++b)
      for (int c = 1; c <= m; ++c) qk(c, b) = qinv[std::size_t(c - 1 + (b - 1) * m)];
    const Dense qa = matmul(qk, a);
    Dense out(m, q, 7.0);
    ASSERT_EQ(fill.factor(pa, 1, store.data()), 0) << "pattern " << t;
    ASSERT_EQ(fill.factor(pa, 2), 0) << "pattern " << t;
    fill.load(pa, 1, store.data());
    fill.solvefull(CMat{qa.data(), m, q, m}, CMat{a.data(), m, q, m},
                   Mat{out.data(), m, q, m});
    const double scale = maxabs(ref) + 1.0;
    for (int c = 1; c <= o; ++c) {
      EXPECT_NEAR(fill.diag(c), bi(c, c), 1e-11 * (maxabs(bi) + 1.0))
          << "pattern " << t;
      for (int b = 1; b <= q; ++b)
        EXPECT_NEAR(out(pa.col(c), b), ref(c, b), 1e-11 * scale)
            << "pattern " << t;
    }
    for (int x = 1; x <= pa.nm; ++x)
      for (int b = 1; b <= q; ++b)
        EXPECT_EQ(out(pa.mis(x), b), 0.0) << "pattern " << t;
  }
}

// The factor-only mode keeps the E-step's statuses, for a pattern's block
// and for the whole of B_k: the first minor that is not positive definite,
// and the two branches of the condition test on the factor's diagonal.
// B = diag(T, 1) with T = [[b11, b12], [b12, b22]]; the mask has the
// pattern of every point and the one missing point 3, whose block is T.
TEST(OwnInverseFactorMode, KeepsTheEStepStatuses) {
  struct Row {
    const char* name;
    double b11, b12, b22;
    int want;
  };
  // T = U^T U, U = [[2, 1], [0, 1]]: log det 2 log 2; with b22 = 1 the
  // second pivot is 1 - 1 = 0. With b22 = 1e-310, U_22 = 1e-155: below
  // 1.5e-154 U_11 for U_11 = 2 (dmax >= 1), and below U_11 / 1.3e154 for
  // U_11 = 1 (dmax <= 1).
  const Row table[] = {
      {"PositiveDefinite", 4.0, 2.0, 2.0, CORVANE_OK},
      {"MinorTwoNotPd", 4.0, 2.0, 1.0, 2},
      {"ConditionSmallBranch", 1.0, 0.0, 1e-310, CORVANE_COND_SMALL},
      {"ConditionLargeBranch", 4.0, 0.0, 1e-310, CORVANE_COND_LARGE},
  };
  const int m = 3, n = 2;
  for (const Row& c : table) {
    const std::vector<double> b = {c.b11, c.b12, 0.0, c.b12, c.b22,
                                   0.0,   0.0,   0.0, 1.0};
    Dense y(n, m);
    std::vector<int> obs(std::size_t(n) * m, 1);
    obs[1 + std::size_t(2) * n] = 0;
    Gaps gp;
    ASSERT_EQ(gapsetup(y.data(), obs.data(), n, m, 1, 1, gp), 0);
    ASSERT_EQ(gp.npat, 2);
    Arena ar;
    OwnInverse own(b.data(), m, 1, ar, OwnMode::Factor);
    for (int t = 1; t <= gp.npat; ++t) {
      EXPECT_EQ(own.factor(pattern(gp, t), 1), c.want) << c.name << ", pattern " << t;
      if (c.want == CORVANE_OK) {
        EXPECT_NEAR(own.logdet(), std::log(4.0), 4 * kEps) << c.name;
      }
    }
    EXPECT_EQ(own.factorall(1), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::test
