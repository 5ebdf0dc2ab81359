// The structured route's pieces against the straightforward dense forms on
// each profile's observed block: the downdated Gram matrix against the sum
// over the observed points; the r-space factors (gapcap) against B_OO
// inverted in full; and the passes over all profiles (the densities from
// S's own form, gaprowsd, and from B's, gaprowse; gaprows1 and gaprows2
// from the sums gaprowse keeps) against log N(y_O; mu_O, S_OO) and the
// moments of the M-step formed with dense inverses. The masks cover a complete profile,
// one observed point (u_O of rank 1 < qb), two, few and many missing, in
// groups of profiles that fill the vector lanes and leave a tail.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernels/kernels.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "testutil.hpp"

namespace corvane::test {
namespace {

constexpr int kM = 9, kQb = 2, kP = 1;
constexpr double kLog2Pi = 1.837877066409345;

// Rows of the mask, 1 observed.
const int kRows[][kM] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 1},  // complete
    {0, 0, 0, 0, 1, 0, 0, 0, 0},  // one observed point: u_O has rank 1
    {1, 0, 0, 0, 0, 0, 0, 0, 1},  // two observed
    {1, 1, 0, 1, 1, 1, 1, 1, 1},  // one missing: the Gram matrix downdated
    {0, 1, 1, 0, 0, 1, 0, 0, 0},  // more missing than observed: summed directly
    {1, 1, 1, 0, 1, 0, 1, 1, 1},  // two missing
    {0, 1, 1, 1, 1, 1, 1, 1, 0},  // two missing at the ends
};
constexpr int kNrow = sizeof kRows / sizeof kRows[0];

struct RowsCase {
  std::string name;
  int n;         // profiles; row i of the mask is kRows[(i + shift) % kNrow]
  int shift;
  double scale;  // D and theta over the error variance
  unsigned seed;
  bool shared;   // theta > 0 (else theta = 0, and the passes' chat, V_k = 0)
  bool zeros;    // tau = 0 on profiles 4..7, 12..15, ...: whole lane groups
  double vval;   // v = vval 1 (0: the model without the shared effect)
  bool whole;    // profiles 0..3, 8..11, ... and 5 complete, 5 and 8 with
                 // the values of 0
  int qc = 1;    // columns of v: vval 1, then vval (t - 0.5)^2 - 0.1
};
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

// The problem: x = 1, u = (1, t), v = 1 (or two columns), one error group,
// g = 1, the error variances a_j unequal through w (two groups), D and
// theta scaled.
struct RowsData {
  int n, qc;
  std::vector<double> y, x, u, v, w, av, dmat, theta, sigma, mu, tau;
  std::vector<int> obs;
};

RowsData problem(const RowsCase& c) {
  RowsData pb;
  pb.n = c.n;
  pb.qc = c.qc;
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> un(0.2, 1.0);
  pb.x.assign(kM, 1.0);
  pb.u.resize(std::size_t(2) * kM);
  for (int j = 0; j < kM; ++j) {
    pb.u[std::size_t(j)] = 1.0;
    pb.u[std::size_t(kM + j)] = double(j) / kM - 0.4;
  }
  pb.v.assign(std::size_t(kM) * c.qc, c.vval);
  for (int j = 0; j < kM && c.qc > 1; ++j) {
    const double t = double(j) / kM - 0.5;
    pb.v[std::size_t(kM + j)] = c.vval * (t * t - 0.1);
  }
  pb.w.assign(std::size_t(2) * kM, 0.0);
  for (int j = 0; j < kM; ++j) pb.w[std::size_t(j % 2 ? kM + j : j)] = 1.0;
  pb.sigma = {0.5, 0.8};
  pb.av.resize(kM);
  for (int j = 0; j < kM; ++j) pb.av[std::size_t(j)] = pb.sigma[std::size_t(j % 2)];
  pb.dmat = {0.6 * c.scale, 0.1 * c.scale, 0.1 * c.scale, 0.3 * c.scale};
  pb.theta = {c.shared ? 0.4 * c.scale : 0.0};
  pb.mu.resize(kM);
  for (int j = 0; j < kM; ++j) pb.mu[std::size_t(j)] = 0.3 * j - 1.0;
  pb.y.resize(std::size_t(c.n) * kM);
  pb.obs.resize(pb.y.size());
  pb.tau.resize(std::size_t(c.n));
  for (int i = 0; i < c.n; ++i) {
    pb.tau[std::size_t(i)] = un(rng);
    if (c.zeros && (i / 4) % 2 == 1) pb.tau[std::size_t(i)] = 0.0;
    for (int j = 0; j < kM; ++j) {
      const std::size_t at = std::size_t(i) + std::size_t(j) * c.n;
      pb.y[at] = pb.mu[std::size_t(j)] + 2.0 * z(rng);
      pb.obs[at] = kRows[(i + c.shift) % kNrow][j];
      if (c.whole && ((i / 4) % 2 == 0 || i == 5)) pb.obs[at] = 1;
      if (c.whole && (i == 5 || i == 8)) pb.y[at] = pb.y[std::size_t(j) * c.n];
    }
  }
  return pb;
}

Problem modelof(const RowsData& pb) {
  return {pb.y.data(), pb.n, kM, kP, kQb, pb.qc, 2, 1, pb.x.data(), pb.u.data(),
          pb.v.data(), pb.w.data(), 3, 1};
}

// B = diag(a) + u D u^T, and S = B + theta v v^T when shared.
std::vector<double> dense(const RowsData& pb, bool shared) {
  std::vector<double> c(std::size_t(kM) * kM);
  for (int b = 0; b < kM; ++b)
    for (int a = 0; a < kM; ++a) {
      double s = a == b ? pb.av[std::size_t(a)] : 0.0;
      for (int e = 0; e < kQb; ++e)
        for (int f = 0; f < kQb; ++f)
          s += pb.u[std::size_t(a + e * kM)] * pb.dmat[std::size_t(e + f * kQb)] *
               pb.u[std::size_t(b + f * kM)];
      for (int l = 0; shared && l < pb.qc; ++l)
        s += pb.theta[0] * pb.v[std::size_t(a + l * kM)] *
             pb.v[std::size_t(b + l * kM)];
      c[std::size_t(a + b * kM)] = s;
    }
  return c;
}

// The observed points of profile i (0-based), and the inverse and log
// determinant of c's block on them.
std::vector<int> observed(const RowsData& pb, int i) {
  std::vector<int> o;
  for (int j = 0; j < kM; ++j)
    if (pb.obs[std::size_t(i) + std::size_t(j) * pb.n] == 1) o.push_back(j);
  return o;
}
std::vector<double> blockinv(const std::vector<double>& c,
                             const std::vector<int>& o, double& logdet) {
  const int no = int(o.size());
  std::vector<double> bo(std::size_t(no) * no), bi(bo.size());
  for (int b = 0; b < no; ++b)
    for (int a = 0; a < no; ++a)
      bo[std::size_t(a + b * no)] = c[std::size_t(o[a] + o[b] * kM)];
  double det = 0.0;
  int info = 0;
  invpd(no, bo.data(), bi.data(), det, info);
  EXPECT_EQ(info, 0);
  logdet = std::log(det);
  return bi;
}

class GapRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(GapRows, GramAndFactorsMatchTheObservedBlock) {
  const RowsCase& c = GetParam();
  const RowsData pb = problem(c);
  const Problem md = modelof(pb);
  Gaps gp;
  ASSERT_EQ(gapsetup(pb.y.data(), pb.obs.data(), pb.n, kM, 1, 1, gp), 0);
  GapForm fb;
  gapform(md, false, pb.av.data(), pb.dmat.data(), pb.theta.data(), fb);
  ASSERT_EQ(fb.kind, kLowB);
  ASSERT_EQ(fb.mode[0], kFormDiff);
  const Lowrank lb = fb.form();
  const int r = lb.r, nw = kQb + 1, s = r + nw;
  std::vector<double> e(std::size_t(kM) * s), gf(std::size_t(s) * s),
      gram(gf.size()), kfac(std::size_t(r) * r), kinv(kfac.size()),
      x(std::size_t(r) * nw), cw(std::size_t(nw) * nw);
  gramrows(lb, kM, 1, kQb, 1, pb.u.data(), pb.v.data(), e.data(), gf.data());
  const std::vector<double> bfull = dense(pb, false);
  for (int t = 1; t <= gp.npat; ++t) {
    const Pattern pa = pattern(gp, t);
    SCOPED_TRACE("pattern " + std::to_string(t) + ", o = " + std::to_string(pa.o));
    // The direct sum over O.
    std::vector<double> ref(gf.size());
    for (int b = 0; b < s; ++b)
      for (int a = 0; a < s; ++a) {
        double v = 0.0;
        for (int q = 0; q < pa.o; ++q) {
          const int j = pa.cols[q] - 1;
          v += e[std::size_t(j + a * kM)] * lb.dinv[j] * e[std::size_t(j + b * kM)];
        }
        ref[std::size_t(a + b * s)] = v;
      }
    gapgram(kM, s, e.data(), lb.dinv, pa, gf.data(), gram.data());
    double big = 0.0;
    for (double v : gf) big = std::fmax(big, std::fabs(v));
    for (std::size_t a = 0; a < ref.size(); ++a)
      EXPECT_NEAR(gram[a], ref[a], 64 * 2.2e-16 * big) << "entry " << a;
    ASSERT_TRUE(gapcap(r, nw, gram.data(), kfac.data(), kinv.data(), x.data(),
                       cw.data()));
    // cw = (u, v)_O^T B_OO^-1 (u, v)_O with B_OO inverted in full.
    std::vector<int> o(pa.cols, pa.cols + pa.o);
    for (int& j : o) --j;
    double ld = 0.0;
    const std::vector<double> bi = blockinv(bfull, o, ld);
    const int no = pa.o;
    std::vector<double> dref(cw.size());
    for (int b = 0; b < nw; ++b)
      for (int a = 0; a < nw; ++a) {
        double v = 0.0;
        for (int q = 0; q < no; ++q)
          for (int l = 0; l < no; ++l)
            v += e[std::size_t(o[l] + (r + a) * kM)] * bi[std::size_t(l + q * no)] *
                 e[std::size_t(o[q] + (r + b) * kM)];
        dref[std::size_t(a + b * nw)] = v;
      }
    EXPECT_LT(relgap(cw, dref), 1e-12);
    // kinv K = I, with K = I + G_pp.
    for (int b = 0; b < r; ++b)
      for (int a = 0; a < r; ++a) {
        double v = 0.0;
        for (int l = 0; l < r; ++l)
          v += kinv[std::size_t(a + l * r)] *
               ((l == b ? 1.0 : 0.0) + gram[std::size_t(l + b * s)]);
        EXPECT_NEAR(v, a == b ? 1.0 : 0.0, 1e-13);
      }
  }
}

TEST_P(GapRows, PassesMatchDenseBlocks) {
  const RowsCase& c = GetParam();
  const RowsData pb = problem(c);
  const Problem md = modelof(pb);
  Gaps gp;
  ASSERT_EQ(gapsetup(pb.y.data(), pb.obs.data(), pb.n, kM, pb.qc, 1, gp), 0);
  const std::vector<double> bfull = dense(pb, false), sfull = dense(pb, true);
  const int n = pb.n;

  // Densities under S = B + theta v v^T, from S's own form where it has
  // the difference form (always with one column of v; with two, whose
  // first is u's, S's form is dense and only B's route below is taken).
  GapForm fs, fb;
  gapform(md, true, pb.av.data(), pb.dmat.data(), pb.theta.data(), fs);
  gapform(md, false, pb.av.data(), pb.dmat.data(), pb.theta.data(), fb);
  if (c.qc == 1) {
    ASSERT_EQ(fs.mode[0], kFormDiff);
  }
  ASSERT_EQ(fb.mode[0], kFormDiff);
  const Lowrank ls = fs.form(), lb = fb.form();
  std::vector<double> dens = std::vector<double>(std::size_t(n)),
                      dref = dens;
  Arena ar;
  const bool sform = fs.mode[0] == kFormDiff;
  if (sform) {
    ASSERT_TRUE(gaprowsd(md, gp, ls, 1, pb.mu.data(), dens.data(), ar));
  }

  // Dense references for the three passes. chat and V_k are arbitrary here
  // (0 without the shared effect, as its posterior then is).
  // With two columns of v, V_k is a full 2 by 2 matrix.
  const int qc = c.qc;
  const double on = c.shared ? 1.0 : 0.0;
  const std::vector<double> chat = {0.35 * on, -0.2 * on},
                            vk = {0.07 * on, 0.02 * on, 0.02 * on, 0.05 * on};
  const auto Vk = [&](int a, int b) { return vk[std::size_t(a + b * qc)]; };
  std::vector<double> mof(kM);
  for (int j = 0; j < kM; ++j) {
    mof[std::size_t(j)] = pb.mu[std::size_t(j)];
    for (int l = 0; l < qc; ++l)
      mof[std::size_t(j)] += pb.v[std::size_t(j + l * kM)] * chat[std::size_t(l)];
  }
  std::vector<double> mref(std::size_t(qc) * qc), href = std::vector<double>(std::size_t(qc));
  std::vector<double> dsref(std::size_t(kQb) * kQb), evref(kM), zsref(kM);
  const auto D = [&](int a, int b) { return pb.dmat[std::size_t(a + b * kQb)]; };
  const auto U = [&](int j, int a) { return pb.u[std::size_t(j + a * kM)]; };
  for (int i = 0; i < n; ++i) {
    const std::vector<int> o = observed(pb, i);
    const int no = int(o.size());
    const double ti = pb.tau[std::size_t(i)];
    const auto yv = [&](int q) { return pb.y[std::size_t(i) + std::size_t(o[q]) * n]; };
    double lds = 0.0, ldb = 0.0;
    const std::vector<double> si = blockinv(sfull, o, lds),
                              bi = blockinv(bfull, o, ldb);
    const auto Bi = [&](int a, int b) { return bi[std::size_t(a + b * no)]; };
    double q = 0.0;
    for (int a = 0; a < no; ++a)
      for (int b = 0; b < no; ++b)
        q += (yv(a) - pb.mu[std::size_t(o[a])]) * si[std::size_t(a + b * no)] *
             (yv(b) - pb.mu[std::size_t(o[b])]);
    dref[std::size_t(i)] = -0.5 * (no * kLog2Pi + lds + q);
    // Pass 1.
    const auto V = [&](int a, int l) { return pb.v[std::size_t(o[a] + l * kM)]; };
    for (int a = 0; a < no; ++a)
      for (int b = 0; b < no; ++b)
        for (int l = 0; l < qc; ++l) {
          for (int h = 0; h < qc; ++h)
            mref[std::size_t(l + h * qc)] += ti * V(a, l) * Bi(a, b) * V(b, h);
          href[std::size_t(l)] +=
              ti * V(a, l) * Bi(a, b) * (yv(b) - pb.mu[std::size_t(o[b])]);
        }
    // Pass 2: g1 = B^-1 u_O, w = B^-1 v_O, zt = B^-1 s.
    std::vector<double> g1 = std::vector<double>(std::size_t(no) * kQb),
                        w = std::vector<double>(std::size_t(no) * qc),
                        zt = std::vector<double>(std::size_t(no));
    for (int a = 0; a < no; ++a) {
      for (int b = 0; b < no; ++b) {
        for (int l = 0; l < kQb; ++l) g1[std::size_t(a + l * no)] += Bi(a, b) * U(o[b], l);
        for (int l = 0; l < qc; ++l) w[std::size_t(a + l * no)] += Bi(a, b) * V(b, l);
        zt[std::size_t(a)] += Bi(a, b) * (yv(b) - mof[std::size_t(o[b])]);
      }
    }
    // cuu = u_O^T g1, cuv = u_O^T w, ub = u_O^T zt.
    double cuu[kQb][kQb] = {}, cuv[kQb][2] = {}, ub[kQb] = {};
    for (int a = 0; a < no; ++a)
      for (int l = 0; l < kQb; ++l) {
        for (int h = 0; h < kQb; ++h) cuu[l][h] += U(o[a], l) * g1[std::size_t(a + h * no)];
        for (int h = 0; h < qc; ++h) cuv[l][h] += U(o[a], l) * w[std::size_t(a + h * no)];
        ub[l] += U(o[a], l) * zt[std::size_t(a)];
      }
    double kk[kQb][2] = {}, bh[kQb] = {};
    for (int l = 0; l < kQb; ++l)
      for (int h = 0; h < kQb; ++h) {
        for (int e = 0; e < qc; ++e) kk[l][e] += D(l, h) * cuv[h][e];
        bh[l] += D(l, h) * ub[h];
      }
    for (int b = 0; b < kQb; ++b)
      for (int a = 0; a < kQb; ++a) {
        double dcd = 0.0, kvk = 0.0;
        for (int l = 0; l < kQb; ++l)
          for (int h = 0; h < kQb; ++h) dcd += D(a, l) * cuu[l][h] * D(h, b);
        for (int l = 0; l < qc; ++l)
          for (int h = 0; h < qc; ++h) kvk += kk[a][l] * Vk(l, h) * kk[b][h];
        dsref[std::size_t(a + b * kQb)] +=
            ti * (D(a, b) - dcd + kvk + bh[a] * bh[b]);
      }
    for (int j = 0; j < kM; ++j) evref[std::size_t(j)] += ti * pb.av[std::size_t(j)];
    for (int a = 0; a < no; ++a) {
      const int j = o[std::size_t(a)];
      const double aj = pb.av[std::size_t(j)], e = aj * zt[std::size_t(a)];
      double wvw = 0.0;
      for (int l = 0; l < qc; ++l)
        for (int h = 0; h < qc; ++h)
          wvw += w[std::size_t(a + l * no)] * Vk(l, h) * w[std::size_t(a + h * no)];
      evref[std::size_t(j)] += ti * (-aj * aj * Bi(a, a) + aj * aj * wvw + e * e);
      zsref[std::size_t(j)] += ti * zt[std::size_t(a)];
    }
  }
  if (sform) {
    EXPECT_LT(relgap(dens, dref), 1e-12);
  }

  // The E-step from B's form and the shared effect, keeping the sums the
  // passes read; it and pass 2 in two blocks of profiles, split at h.
  RowForm rf;
  ASSERT_TRUE(rowform(md, lb, 1, pb.dmat.data(), rf));
  const int h = n / 2;
  std::vector<double> sums(std::size_t(gapsumsize(kQb, qc)) * n),
      dens2 = std::vector<double>(std::size_t(n));
  RowShare sh;
  const char use = 1;
  rowshare(md, 1, &rf, &use, sh);
  std::vector<double> hs(std::size_t(n) * gapsharesize(sh));
  for (const auto& [i1, i2] : {std::pair<int, int>{1, h}, {h + 1, n}}) {
    gaprowsh(md, gp, sh, i1, i2, hs.data());
    ASSERT_TRUE(gaprowse(md, gp, rf, sh, hs.data(), i1, i2, pb.mu.data(),
                         pb.theta[0], sums.data(), dens2.data()));
  }
  EXPECT_LT(relgap(dens2, dref), 1e-12);
  // A complete profile's density is the same to the bit whether its group
  // forms the factors of the complete profiles (0), takes them from an
  // earlier group (8) or is a group of mixed patterns (5).
  if (c.whole) {
    EXPECT_EQ(dens2[8], dens2[0]);
    EXPECT_EQ(dens2[5], dens2[0]);
  }

  std::vector<double> mk(mref.size()), hk(href.size());
  ASSERT_TRUE(gaprows1(md, gp, rf, sums.data(), pb.tau.data(), mk.data(), hk.data()));
  EXPECT_LT(relgap(mk, mref), 1e-12);
  double hscale = 0.0;
  for (std::size_t a = 0; a < hk.size(); ++a) {
    hscale = std::fmax(hscale, std::fmax(std::fabs(href[a]), std::fabs(mref[a * (qc + 1)])));
    EXPECT_NEAR(hk[a], href[a], 1e-12 * hscale);
  }

  std::vector<double> ds(dsref.size()), ev(kM), zs(kM);
  for (const auto& [i1, i2] : {std::pair<int, int>{1, h}, {h + 1, n}})
    ASSERT_TRUE(gaprows2(md, gp, rf, sh, hs.data(), i1, i2, sums.data(),
                         pb.tau.data(), chat.data(), mof.data(), pb.av.data(),
                         pb.dmat.data(), vk.data(), ds.data(), ev.data(), zs.data()));
  EXPECT_LT(relgap(ds, dsref), 1e-11);
  EXPECT_LT(relgap(ev, evref), 1e-12);
  EXPECT_LT(relgap(zs, zsref), 1e-11);
}

// n = 7 fills one group of four lanes (or three of two) and leaves a tail;
// n = 1 is the tail alone; n = 16 repeats the rows in every lane position.
// D and theta from small to large against the errors, within the bound of
// the difference form; without the shared effect the passes leave out its
// terms, lane groups whose posteriors are all 0 are skipped by pass 2, and
// with v = 0 (the iteration's model when every theta_k = 0) the kernels
// carry no v columns; groups of complete profiles share one set of factors;
// with two columns of v the shared effect's terms carry a full V_k.
const RowsCase kRowsCases[] = {
    {"SevenProfiles", 7, 0, 1.0, 1, true, false, 1.0, false},
    {"OneObservedAlone", 1, 1, 1.0, 2, true, false, 1.0, false},
    {"ShiftedSixteen", 16, 3, 1.0, 3, true, false, 1.0, false},
    {"SmallEffects", 11, 5, 1e-3, 4, true, false, 1.0, false},
    {"LargeEffects", 9, 2, 30.0, 5, true, false, 1.0, false},
    {"NoSharedEffect", 16, 1, 1.0, 6, false, false, 0.7, false},
    {"ZeroPosteriors", 19, 2, 1.0, 7, true, true, 1.0, false},
    {"NoSharedZeroPosteriors", 13, 4, 30.0, 8, false, true, 1.0, false},
    {"ZeroV", 15, 6, 1.0, 9, false, false, 0.0, false},
    {"ZeroVZeroPosteriors", 18, 0, 30.0, 10, false, true, 0.0, false},
    {"CompleteGroups", 33, 2, 1.0, 11, true, false, 1.0, true},
    {"CompleteGroupsZeroV", 33, 4, 1.0, 12, false, false, 0.0, true},
    {"TwoColumnsOfV", 13, 3, 1.0, 13, true, false, 1.0, false, 2},
    {"TwoColumnsZeroPosteriors", 19, 1, 1.0, 14, true, true, 1.0, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Gaps, GapRows, ::testing::ValuesIn(kRowsCases),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace corvane::test
