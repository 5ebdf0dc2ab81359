#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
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

// Component by component. Each pattern with few missing points (near) has
// the complete-data form: with S = U^T U the factor of the full covariance
// and the missing residuals filled in by their regression on the observed
// ones, rfill, the Mahalanobis form of r_O under S_OO is |U^-T rfill|^2
// and log det S_OO = log det S + log det (S^-1)_MM. Their profiles are
// gathered nb at a time, whatever their pattern, and solved as one block.
// Every other pattern (and every pattern when S cannot be factorised) has
// its own factor of S_OO and its profiles solved in blocks of the pattern.
//
// With a structured form S_k = diag(delta_k) + (L F_k)(L F_k)^T, S_k,OO has
// the form on the observed rows, and Woodbury's identity gives its
// quadratic form and log determinant in O(o r^2 + r^3) per pattern (see
// woodfactor); a pattern whose factor is not finite takes the routes above.
int gapdens(const Problem& md, const Gaps& gp, const double* means,
            const double* covs, double* tau, const Lowrank* lr,
            const char* skip, Arena& ar) {
  const Frame frame(ar);
  const int m = md.m, g = md.g;
  const CMat mn{means, m, g, m};
  const CStack cv{covs, m, m, g};
  const Mat t{tau, md.n, g, md.n};
  const int nbf = std::min(blockrows(m), std::max(md.n, 1));
  double *ubuf = ar.take(m, m), *zbuf = ar.take(gp.zmax),
         *qbuf = ar.take(gp.nbmax), *mobuf = ar.take(m),
         *fubuf = ar.take(m, m), *pibuf = ar.take(m, m),
         *fmbuf = ar.take(m, m), *wkbuf = ar.take(m, m, 2),
         *fzbuf = ar.take(m, nbf), *fcbuf = ar.take(nbf),
         *fqbuf = ar.take(nbf);
  const int rl = lr != nullptr ? lr->r : 0;
  double *lobuf = ar.take(m, rl), *dvbuf = ar.take(m), *ldbuf = ar.take(m),
         *kkbuf = ar.take(rl, rl), *kfbuf = ar.take(rl, rl),
         *zwbuf = ar.take(m + 2 * rl);
  // The profiles of the gathered rows (integers, exact in a double).
  double* frow = ar.take(nbf);
  const Mat fu{fubuf, m, m, m}, fz{fzbuf, m, nbf, m};
  int len = 0;
  double lds = 0.0;
  // Log-densities of the len gathered rows under component k.
  const auto flush = [&](int k) {
    if (len == 0) return;
    blas::trsm('L', 'U', 'T', 'N', m, len, 1.0, fu.p, m, fz.p, fz.ld);
    for (int r = 1; r <= len; ++r) {
      double q = 0.0;
      for (int j = 1; j <= m; ++j) q += fz(j, r) * fz(j, r);
      fqbuf[std::size_t(r - 1)] = q;
    }
    for (int r = 1; r <= len; ++r)
      t(int(frow[std::size_t(r - 1)]), k) =
          -(fqbuf[std::size_t(r - 1)] * 0.5 + fcbuf[std::size_t(r - 1)]);
    len = 0;
  };
  for (int k = 1; k <= g; ++k) {
    if (skip != nullptr && skip[k - 1] != 0) continue;
    if (lr != nullptr && gp.byrow && lr->mode[k - 1] == kFormDiff &&
        gaprowsd(md, gp, *lr, k, mn.col(k), t.col(k), ar))
      continue;
    bool full = false;
    {
      for (int l = 1; l <= m; ++l)
        for (int j = 1; j <= l; ++j) fu(j, l) = cv[k](j, l);
      int st = 0;
      blas::potrfu(m, fu.p, m, st);
      if (st == 0) {
        double dmin = 0.0, dmax = 0.0;
        diagrange(m, fu.p, m + 1, dmin, dmax);
        st = condtest(dmin, dmax);
      }
      if (st == 0) {
        double det = 0.0;
        invpd(m, cv[k].p, pibuf, det, st, ar);
      }
      full = st == 0;
      lds = 0.0;
      if (full)
        for (int j = 1; j <= m; ++j) lds += 2.0 * std::log(std::fabs(fu(j, j)));
    }
    const CVec cen{mn.col(k), m};
    const CMat pinv{pibuf, m, m, m};
    const bool wood = lr != nullptr && lr->mode[k - 1] != kFormDense;
    const double* kfull = nullptr;
    if (wood) {
      double trf = 0.0;
      woodfull(*lr, m, k, kkbuf, trf);
      if (trf <= kDiffBound) kfull = kkbuf;
    }
    if (wood)
      for (int j = 1; j <= m; ++j)
        ldbuf[std::size_t(j - 1)] =
            -std::log(lr->dinv[std::size_t(k - 1) * m + std::size_t(j - 1)]);
    for (int pt = 1; pt <= gp.npat; ++pt) {
      const Pattern pa = pattern(gp, pt);
      const int o = pa.o, nt = pa.nt;
      double lso = 0.0, tr = 0.0;
      if (wood && woodfactor(*lr, m, pa, k, ldbuf, kfull, lobuf,
                             dvbuf, kfbuf, lso, tr)) {
        const int r = lr->r;
        const bool sum = tr > kDiffBound;
        const double ck = o * kLog2Pi * 0.5 + lso * 0.5;
        for (int c = 1; c <= o; ++c) mobuf[std::size_t(c - 1)] = mn(pa.col(c), k);
        double* z = zwbuf;
        for (int rr = 1; rr <= nt; ++rr) {
          const double* yr = pa.y.col(rr);
          for (int c = 0; c < o; ++c) z[c] = yr[c] - mobuf[std::size_t(c)];
          const double q = woodquad(o, r, lobuf, dvbuf,
                                    kfbuf, sum, z, z + m);
          t(pa.row(rr), k) = -(q * 0.5 + ck);
        }
        continue;
      }
      if (full && pa.near) {
        const Mat fm{fmbuf, pa.nm, o, std::max(pa.nm, 1)};
        double ld = 0.0;
        const int st = imputer(pinv, pa, fm, ld, wkbuf);
        if (st != 0) return st;
        const double ck = o * kLog2Pi * 0.5 + (lds + ld) * 0.5;
        for (int r = 1; r <= nt; ++r) {
          fillrow(pa, r, cen, fm, fz.col(len + 1));
          frow[std::size_t(len)] = double(pa.row(r));
          fcbuf[std::size_t(len)] = ck;
          if (++len == nbf) flush(k);
        }
        continue;
      }
      const int nb = std::min(blockrows(o), nt);
      const Mat uk{ubuf, o, o, o};
      const Vec mo{mobuf, o};
      subsym(cv[k], pa, uk);
      int info = 0;
      blas::potrfu(o, uk.p, o, info);
      if (info == 0) {
        double dmin = 0.0, dmax = 0.0;
        diagrange(o, uk.p, o + 1, dmin, dmax);
        info = condtest(dmin, dmax);
      }
      if (info != 0) return info;
      double logdet = 0.0;
      for (int j = 1; j <= o; ++j) logdet += std::log(std::fabs(uk(j, j)));
      const double ck = o * kLog2Pi * 0.5 + logdet;
      for (int c = 1; c <= o; ++c) mo(c) = mn(pa.col(c), k);
      for (int r0 = 1; r0 <= nt; r0 += nb) {
        const int rb = std::min(nb, nt - r0 + 1);
        const Mat z{zbuf, rb, o, rb};
        for (int r = 1; r <= rb; ++r)
          for (int c = 1; c <= o; ++c) z(r, c) = pa.y(c, r0 + r - 1) - mo(c);
        blas::trsm('R', 'U', 'N', 'N', rb, o, 1.0, uk.p, o, z.p, z.ld);
        const Vec q{qbuf, rb};
        for (int r = 1; r <= rb; ++r) q(r) = 0.0;
        for (int c = 1; c <= o; ++c)
          for (int r = 1; r <= rb; ++r) q(r) += z(r, c) * z(r, c);
        for (int r = 1; r <= rb; ++r)
          t(pa.row(r0 + r - 1), k) = -(q(r) * 0.5 + ck);
      }
    }
    flush(k);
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
  // the rows after it get their log-densities back, as a pass row by row
  // would have left them.
  const int nb = kRowsBlock;
  double *lmax = ar.take(nb), *keep = ar.take(nb, g);
  for (int i0 = 1; i0 <= n; i0 += nb) {
    const int rb = std::min(nb, n - i0 + 1);
    for (int k = 1; k <= g; ++k)
      for (int i = 1; i <= rb; ++i)
        keep[std::size_t(i - 1) + std::size_t(k - 1) * nb] = t(i0 + i - 1, k);
    const int ir = postblock(rb, g, &t(i0, 1), n, pro, lpbuf, loglik,
                             nk, lmax);
    if (ir == 0) continue;
    for (int k = 1; k <= g; ++k)
      for (int i = ir + 1; i <= rb; ++i)
        t(i0 + i - 1, k) = keep[std::size_t(i - 1) + std::size_t(k - 1) * nb];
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
  return Arena::room(scratchsize(g)) + Arena::room(scratchsize(kRowsBlock)) +
         Arena::room(scratchsize(kRowsBlock, g));
}

std::size_t gapdensscratch(const Problem& md, const Gaps& gp, int r) {
  const auto R = [](int a, int b = 1, int c = 1) {
    return Arena::room(scratchsize(a, b, c));
  };
  const int m = md.m, nbf = std::min(blockrows(m), std::max(md.n, 1));
  return 4 * R(m, m) + R(gp.zmax) + R(gp.nbmax) + R(m) + R(m, m, 2) +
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
