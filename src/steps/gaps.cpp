#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

constexpr double kLog2Pi = 1.837877066409345;

// Below -708 a shifted log-weight cannot change a sum that holds exp(0) = 1.
constexpr double kExpCut = -708.0;

}  // namespace

// Profiles are ordered by their mask row (then by index), so equal rows are
// adjacent and each pattern's profiles stay in ascending order.
void gapindex(Gaps& gp, int g) {
  const std::size_t np1 = std::size_t(gp.npat) + 1;
  gp.koff.assign(np1, 0);
  gp.foff.assign(np1, 0);
  gp.coff.assign(np1, 0);
  gp.nearat.assign(np1 - 1, 0);
  gp.fpat.clear();
  gp.frow.clear();
  gp.fpat.reserve(gp.rows.size());
  gp.frow.reserve(gp.rows.size());
  gp.nnear = gp.ntmax = gp.nbmax = gp.zmax = 0;
  for (int t = 1; t <= gp.npat; ++t) {
    const std::size_t t0 = std::size_t(t - 1), t1 = std::size_t(t);
    const int o = gp.cstart[t1] - gp.cstart[t0],
              nt = gp.rstart[t1] - gp.rstart[t0],
              nm = gp.mstart[t1] - gp.mstart[t0],
              nb = std::min(blockrows(o), nt);
    gp.ntmax = std::max(gp.ntmax, nt);
    gp.nbmax = std::max(gp.nbmax, nb);
    gp.zmax = std::max(gp.zmax, nb * o);
    const std::size_t oo = gp.near[t0] != 0 ? 0 : std::size_t(o);
    gp.koff[t1] = gp.koff[t0] + oo * oo * std::size_t(g);
    gp.foff[t1] = gp.foff[t0];
    gp.coff[t1] = gp.coff[t0];
    if (gp.near[t0] == 0) continue;
    gp.foff[t1] += std::size_t(nm) * std::size_t(o);
    gp.coff[t1] += std::size_t(nt);
    gp.nearat[t0] = gp.nnear++;
    for (int r = gp.rstart[t0]; r < gp.rstart[t1]; ++r) {
      gp.fpat.push_back(t);
      gp.frow.push_back(gp.rows[std::size_t(r)]);
    }
  }  gp.woodk.resize(std::size_t(g));
  gp.rowk.resize(std::size_t(g));
  gp.fullq.resize(std::size_t(g));
  gp.rform.resize(std::size_t(g));
}

int gapsetup(const double* y, const int* obs, int n, int m, int qc, int g,
             Gaps& gp) {
  const MatT<const int> ob{obs, n, m, n};
  bool complete = true;
  for (int i = 1; i <= n; ++i) {
    int seen = 0;
    for (int j = 1; j <= m; ++j) {
      const int o = ob(i, j);
      if (o != 0 && o != 1) return CORVANE_ENGINE_BAD_CALL;
      seen += o;
    }
    if (seen == 0) return CORVANE_ENGINE_BAD_CALL;
    if (seen < m) complete = false;
  }

  std::vector<int> ord(static_cast<std::size_t>(n));
  std::iota(ord.begin(), ord.end(), 1);
  const auto less = [&](int a, int b) {
    for (int j = 1; j <= m; ++j)
      if (ob(a, j) != ob(b, j)) return ob(a, j) < ob(b, j);
    return a < b;
  };
  std::sort(ord.begin(), ord.end(), less);
  const auto same = [&](int a, int b) {
    for (int j = 1; j <= m; ++j)
      if (ob(a, j) != ob(b, j)) return false;
    return true;
  };

  gp = Gaps{};
  gp.cstart.push_back(0);
  gp.rstart.push_back(0);
  gp.mstart.push_back(0);
  gp.ystart.push_back(0);
  const CMat ym{y, n, m, n};
  for (std::size_t a = 0; a < ord.size();) {
    std::size_t b = a + 1;
    while (b < ord.size() && same(ord[a], ord[b])) ++b;
    const int lead = ord[a];
    int o = 0;
    for (int j = 1; j <= m; ++j)
      if (ob(lead, j) == 1) {
        gp.cols.push_back(j);
        ++o;
      } else {
        gp.miss.push_back(j);
      }
    gp.mstart.push_back(int(gp.miss.size()));
    gp.near.push_back(2 * (m - o) <= m ? 1 : 0);
    const int nt = int(b - a);
    const std::size_t y0 = gp.ypack.size();
    gp.ypack.resize(y0 + std::size_t(nt) * std::size_t(o));
    const Mat yp{gp.ypack.data() + y0, o, nt, o};
    const int c0 = gp.cstart.back();
    for (int r = 1; r <= nt; ++r) {
      const int i = ord[a + std::size_t(r - 1)];
      gp.rows.push_back(i);
      for (int c = 1; c <= o; ++c)
        yp(c, r) = ym(i, gp.cols[std::size_t(c0 + c - 1)]);
    }
    gp.cstart.push_back(c0 + o);
    gp.rstart.push_back(gp.rstart.back() + nt);
    gp.ystart.push_back(gp.ypack.size());
    ++gp.npat;
    a = b;
  }
  gp.yfill = scratch(n, m);
  gp.mask = scratch(n, m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= n; ++i) {
      const std::size_t at = std::size_t(i - 1) + std::size_t(j - 1) * n;
      if (ob(i, j) == 0) continue;
      gp.mask[at] = 1.0;
      gp.yfill[at] = ym(i, j);
    }
  gp.mu = scratch(m, g);
  gp.bmat = scratch(m, m, g);
  gp.chat = scratch(qc, g);
  gp.vzero = scratch(m);
  gapindex(gp, g);
  return complete ? 1 : 0;
}

namespace {

// The filled residuals of the near patterns' profiles, gathered len at a
// time (fz, m by nbf, whatever their pattern) with each one's profile
// (frow, exact in a double) and constant o log(2 pi) / 2 + log det S_OO / 2
// (fc), and solved as one block under the factor of the full S_k.
struct Gathered {
  Mat fz;
  double *fc, *fq, *frow;
  int len;
};

// Log-densities of the gathered rows under component k: with S_k = U^T U
// and rfill the filled residuals, r_O^T S_OO^-1 r_O = |U^-T rfill|^2.
void flush(const OwnInverse& full, Gathered& gr, const Mat& t, int k) {
  if (gr.len == 0) return;
  const int m = gr.fz.rows;
  full.whitencols(Mat{gr.fz.p, m, gr.len, gr.fz.ld});
  for (int r = 1; r <= gr.len; ++r) {
    double q = 0.0;
    for (int j = 1; j <= m; ++j) q += gr.fz(j, r) * gr.fz(j, r);
    gr.fq[std::size_t(r - 1)] = q;
  }
  for (int r = 1; r <= gr.len; ++r)
    t(int(gr.frow[std::size_t(r - 1)]), k) =
        -(gr.fq[std::size_t(r - 1)] * 0.5 + gr.fc[std::size_t(r - 1)]);
  gr.len = 0;
}

// A pattern on the Woodbury route, from wood's factor of S_k,OO: each
// profile's quadratic form in O(o r); mo holds o reals, z m + 2 r.
void wooddens(const WoodInverse& wood, const Pattern& pa, const CMat& mn,
              int k, double* mo, double* z, const Mat& t) {
  const int o = pa.o, m = mn.rows;
  const double ck = o * kLog2Pi * 0.5 + wood.logdet() * 0.5;
  for (int a = 1; a <= o; ++a) mo[a - 1] = mn(pa.col(a), k);
  for (int r = 1; r <= pa.nt; ++r) {
    const double* yr = pa.y.col(r);
    for (int a = 0; a < o; ++a) z[a] = yr[a] - mo[a];
    t(pa.row(r), k) = -(wood.quad(z, z + m) * 0.5 + ck);
  }
}

// A near pattern: log det S_OO = log det S + log det (S^-1)_MM from the
// fill (FillInverse on the full inverse), and its profiles' filled
// residuals gathered for flush.
int filldens(FillInverse& fill, const OwnInverse& full, const Pattern& pa,
             const CVec& cen, int k, Gathered& gr, const Mat& t) {
  const int st = fill.factor(pa, 1);
  if (st != 0) return st;
  const double ck = pa.o * kLog2Pi * 0.5 + fill.logdet() * 0.5;
  const CMat fm = fill.fmat();
  for (int r = 1; r <= pa.nt; ++r) {
    fillrow(pa, r, cen, fm, gr.fz.col(gr.len + 1));
    gr.frow[std::size_t(gr.len)] = double(pa.row(r));
    gr.fc[std::size_t(gr.len)] = ck;
    if (++gr.len == gr.fz.cols) flush(full, gr, t, k);
  }
  return 0;
}

// Any other pattern: its own factor of S_OO (with the condition test), its
// profiles solved in blocks of nb rows; zbuf holds zmax reals, qbuf nbmax
// and mo o.
int owndens(OwnInverse& own, const Pattern& pa, const CMat& mn, int k,
            double* mo, double* zbuf, double* qbuf, const Mat& t) {
  const int o = pa.o, nt = pa.nt, nb = std::min(blockrows(o), nt);
  const int info = own.factor(pa, k);
  if (info != 0) return info;
  const double ck = o * kLog2Pi * 0.5 + own.logdet() * 0.5;
  for (int a = 1; a <= o; ++a) mo[a - 1] = mn(pa.col(a), k);
  for (int r0 = 1; r0 <= nt; r0 += nb) {
    const int rb = std::min(nb, nt - r0 + 1);
    const Mat z{zbuf, rb, o, rb};
    for (int r = 1; r <= rb; ++r)
      for (int a = 1; a <= o; ++a) z(r, a) = pa.y(a, r0 + r - 1) - mo[a - 1];
    own.whitenrows(z);
    const Vec q{qbuf, rb};
    for (int r = 1; r <= rb; ++r) q(r) = 0.0;
    for (int a = 1; a <= o; ++a)
      for (int r = 1; r <= rb; ++r) q(r) += z(r, a) * z(r, a);
    for (int r = 1; r <= rb; ++r)
      t(pa.row(r0 + r - 1), k) = -(q(r) * 0.5 + ck);
  }
  return 0;
}

}  // namespace

// Component by component, each pattern by its route (blockroute): with a
// structured form S_k = diag(delta_k) + (L F_k)(L F_k)^T, S_k,OO has the
// form on the observed rows, and Woodbury's identity gives its quadratic
// form and log determinant in O(o r^2 + r^3) per pattern (a pattern whose
// factor is not finite takes the routes below); a pattern with few missing
// points (near) has the complete-data form, under the factor of the full
// S_k with the missing residuals filled in by their regression on the
// observed ones; every other pattern (and every pattern when S_k cannot be
// factorised) has its own factor of S_OO.
int gapdens(const Problem& md, const Gaps& gp, const double* means,
            const double* covs, double* tau, const Lowrank* lr,
            const char* skip, Arena& ar) {
  const Frame frame(ar);
  const int m = md.m, g = md.g;
  const CMat mn{means, m, g, m};
  const Mat t{tau, md.n, g, md.n};
  const int nbf = std::min(blockrows(m), std::max(md.n, 1));
  OwnInverse own(covs, m, g, ar, OwnMode::Factor),
      full(covs, m, g, ar, OwnMode::Factor);
  double* pibuf = ar.take(m, m);
  double lds = 0.0;
  FillInverse fill(pibuf, &lds, m, 1, 0, ar);
  const int rl = lr != nullptr ? lr->r : 0;
  WoodInverse wood(lr != nullptr ? *lr : Lowrank{0, g, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr},
                   m, 0, ar);
  double *zbuf = ar.take(gp.zmax), *qbuf = ar.take(gp.nbmax),
         *mobuf = ar.take(m), *zwbuf = ar.take(m + 2 * rl);
  Gathered gr{Mat{ar.take(m, nbf), m, nbf, m}, ar.take(nbf), ar.take(nbf),
              ar.take(nbf), 0};
  for (int k = 1; k <= g; ++k) {
    if (skip != nullptr && skip[k - 1] != 0) continue;
    if (lr != nullptr && gp.byrow && lr->mode[k - 1] == kFormDiff &&
        gaprowsd(md, gp, *lr, k, mn.col(k), t.col(k), ar))
      continue;
    int st = full.factorall(k);
    if (st == 0) {
      double det = 0.0;
      invpd(m, covs + std::size_t(k - 1) * m * m, pibuf, det, st, ar);
    }
    const bool fullk = st == 0;
    lds = fullk ? full.logdet() : 0.0;
    const bool woodk = lr != nullptr && lr->mode[k - 1] != kFormDense;
    if (woodk) wood.component(k);
    const CVec cen{mn.col(k), m};
    for (int pt = 1; pt <= gp.npat; ++pt) {
      const Pattern pa = pattern(gp, pt);
      BlockRoute route = blockroute(false, woodk, fullk, pa.near);
      if (route == BlockRoute::Wood) {
        if (wood.factor(pa, k) == CORVANE_OK) {
          wooddens(wood, pa, mn, k, mobuf, zwbuf, t);
          continue;
        }
        route = blockroute(false, false, fullk, pa.near);
      }
      const int info = route == BlockRoute::Fill
                           ? filldens(fill, full, pa, cen, k, gr, t)
                           : owndens(own, pa, mn, k, mobuf, zbuf, qbuf, t);
      if (info != 0) return info;
    }
    flush(full, gr, t, k);
  }
  return CORVANE_OK;
}

// The rule of the complete-data E-step: a component with pro(k) == 0 is
// left out, the log-weights are shifted by their largest value so exp()
// cannot overflow, and a row whose sum is 0 or so small that 1/s overflows
// has no usable density.
bool gappost(int n, int g, const double* pro, double* tau, double& loglik,
             double* nk, Arena& ar) {
  const Frame frame(ar);
  const Mat t{tau, n, g, n};
  double *lpbuf = ar.take(g);
  for (int k = 0; k < g; ++k) lpbuf[std::size_t(k)] = std::log(pro[k]);
  for (int k = 0; k < g; ++k) nk[k] = 0.0;
  loglik = 0.0;
  // A block of rows at a time, the exponentials a column at a time as in
  // the complete-data E-step. When the guard fires at row ir of a block,
  // the rows after it keep their log-densities, as a pass row by row would
  // have left them.
  const int nb = kRowsBlock;
  double *lmax = ar.take(nb), *ex = ar.take(nb, g), *sv = ar.take(nb);
  for (int i0 = 1; i0 <= n; i0 += nb) {
    const int rb = std::min(nb, n - i0 + 1);
    if (postblockto(rb, g, &t(i0, 1), n, pro, lpbuf, loglik, nk, lmax, ex,
                    sv) == 0)
      continue;
    loglik = kLoglikFail;
    return false;
  }
  return true;
}

// Means mu_k + v chat_k and covariances B_k of the last step's inputs.
int gapclose(const Problem& md, const Gaps& gp, const double* pro,
             double* tau, Arena& ar) {
  const int m = md.m, g = md.g;
  const Frame frame(ar);
  double* mbuf = ar.take(m, g);
  std::copy(gp.mu.begin(), gp.mu.end(), mbuf);
  const Mat mn{mbuf, m, g, m};
  const CMat vm{md.v, m, md.qc, m}, ch{gp.chat.data(), md.qc, g, md.qc};
  for (int k = 1; k <= g; ++k)
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= md.qc; ++l) s += ch(l, k) * vm(j, l);
      mn(j, k) = mn(j, k) + s;
    }
  const int info = gapdens(md, gp, mbuf, gp.bmat.data(), tau, nullptr,
                          nullptr, ar);
  if (info != 0) return info;
  double* nk = ar.take(g);
  double ll = 0.0;
  if (!gappost(md.n, g, pro, tau, ll, nk, ar)) return CORVANE_NO_DENSITY;
  return CORVANE_OK;
}

bool gappost(int n, int g, const double* pro, double* tau, double& loglik,
             double* nk) {
  Arena ar(gappostscratch(g));
  return gappost(n, g, pro, tau, loglik, nk, ar);
}

std::size_t gappostscratch(int g) {
  return Arena::room(scratchsize(g)) +
         2 * Arena::room(scratchsize(kRowsBlock)) +
         Arena::room(scratchsize(kRowsBlock, g));
}

std::size_t gapdensscratch(const Problem& md, const Gaps& gp, int r) {
  const auto R = [](int a, int b = 1, int c = 1) {
    return Arena::room(scratchsize(a, b, c));
  };
  const int m = md.m, nbf = std::min(blockrows(m), std::max(md.n, 1));
  return 4 * R(m, m) + 2 * R(m) + R(gp.zmax) + R(gp.nbmax) + R(m) + R(m, m, 2) +
         R(m, nbf) + 2 * R(nbf) + R(m, r) + 2 * R(m) + 2 * R(r, r) +
         R(m + 2 * r) + R(nbf) + R(m, m) + R(m, r) + R(m, r * (r + 1) / 2) +
         R(m);
}

int gapclose(const Problem& md, const Gaps& gp, const double* pro,
             double* tau) {
  Arena ar(gapscratch(md, gp));
  return gapclose(md, gp, pro, tau, ar);
}

}  // namespace corvane
