#include <algorithm>
#include <cstddef>
#include <vector>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane {

// The sweep over the filled profiles of component k, nbf columns at a
// time: X = Q_k rfill - Wf chat_k per column (0 at its missing points) is
// B_OO^-1 s_i scattered, the predicted b = X^T u D_k (ud = u D_k) adds
// tau_ik b b^T to dsum (ds), and X and the predicted errors A_k X their
// tau-weighted sums to zs and ev (m each). rf holds the ncol filled
// residuals (fpat, frow: their patterns and profiles), wcstore the m-vectors
// Wf chat_k of the filled patterns (nearat); fx, fb and ft are m by nbf,
// nbf by qb and nbf by qb scratch.
static void fillsweep(const Gaps& gp, int k, int ncol, int nbf, const CMat& qk,
                      const CMat& rf, const double* wcstore, const CMat& ud,
                      const CMat& t, const double* avk, const Mat& ds,
                      double* zsk, double* evk, double* fxbuf, double* fbbuf,
                      double* ftbuf) {
  const int m = qk.rows, qb = ud.cols;
  const std::vector<int>&fpat = gp.fpat, &frow = gp.frow;
  for (int c0 = 1; c0 <= ncol; c0 += nbf) {
    const int len = std::min(nbf, ncol - c0 + 1);
    const Mat fx{fxbuf, m, len, m}, bh{fbbuf, len, qb, nbf},
        tbh{ftbuf, len, qb, nbf};
    gemm(fx, qk, CMat{rf.col(c0), m, len, m});
    for (int r = 1; r <= len; ++r) {
      const int pt = fpat[std::size_t(c0 + r - 2)];
      const Pattern pa = pattern(gp, pt);
      const double* wc =
          wcstore + std::size_t(m) * std::size_t(gp.nearat[std::size_t(pt - 1)]);
      for (int j = 1; j <= m; ++j) fx(j, r) = fx(j, r) - wc[j - 1];
      for (int a = 1; a <= pa.nm; ++a) fx(pa.mis(a), r) = 0.0;
    }
    gemm(bh, trans(fx), ud);
    for (int b = 1; b <= qb; ++b)
      for (int r = 1; r <= len; ++r)
        tbh(r, b) = bh(r, b) * t(frow[std::size_t(c0 + r - 2)], k);
    gemm(ds, trans(tbh), bh, 1.0, 1.0);
    for (int r = 1; r <= len; ++r) {
      const double tr = t(frow[std::size_t(c0 + r - 2)], k);
      for (int j = 1; j <= m; ++j) {
        const double e = avk[j - 1] * fx(j, r);
        zsk[j - 1] += tr * fx(j, r);
        evk[j - 1] += tr * e * e;
      }
    }
  }
}

// The iteration's M-step is that of the complete-data EM with the complete
// data (y_i, b_i, c_k) taken given the observed cells y_iO only:
//   c_k | data ~ N(chat_k, V_k), V_k = theta_k (I + theta_k M_k)^-1,
//     M_k = sum_i tau_ik v_O^T B_OO^-1 v_O, chat_k = V_k h_k,
//     h_k = sum_i tau_ik v_O^T B_OO^-1 r_iO, r_iO = y_iO - mu_k,O;
//   b_i | data has mean D u_O^T B_OO^-1 s_i, s_i = r_iO - v_O chat_k, and
//     covariance D - D u_O^T B_OO^-1 u_O D + K V_k K^T,
//     K = D u_O^T B_OO^-1 v_O;
//   e_iO | data has mean A_O B_OO^-1 s_i and diagonal covariance
//     A_O - A_O^2 diag(B_OO^-1) + A_O^2 diag(W V_k W^T), W = B_OO^-1 v_O;
//   e_ij, j missing, keeps its law N(0, a_j).
// Pass 1 accumulates M_k and h_k pattern by pattern, pass 2 the moments of
// b and e given chat_k. pro, D_k, theta_k and sigma_k are maximised first,
// beta_k then by generalised least squares under the new A_k, so that the
// iteration is a conditional maximisation of the expected complete-data
// log-likelihood.
int gapstep(const Problem& md, Gaps& gp, double* pro, double* beta,
            double* sigma, double* dmat, double* theta, double* tau,
            double& loglik, Arena& ar) {
  const int n = md.n, m = md.m, p = md.p, qb = md.qb, qc = md.qc,
            g = md.g;
  loglik = kLoglikFail;
  gapindex(gp, g);
  const Frame frame(ar);
  double *mubuf = ar.take(m, g), *abuf = ar.take(m, g),
         *bbuf = ar.take(m, m, g), *sbuf = ar.take(m, m, g);
  const Mat mu{mubuf, m, g, m}, av{abuf, m, g, m};
  const CStack bm{bbuf, m, m, g};
  gemm(mu, CMat{md.x, m, p, m}, CMat{beta, p, g, p});
  gapcovs(md, sigma, dmat, theta, abuf, bbuf, sbuf, ar);

  // With every theta_k = 0, S_k = B_k, and S_k's form is B_k's whatever v
  // is.
  bool shared = false;
  for (int k = 0; k < g; ++k) shared = shared || theta[k] != 0.0;
  GapForm &fs = gp.fs, &fb = gp.fb;
  fs.kind = fb.kind = -1;
  fs.r = fb.r = 0;
  if (gp.structured) gapform(md, shared, abuf, dmat, theta, fs, ar);
  const Lowrank lsig = fs.form();
  // A component whose B_k has a structured form with a safe difference
  // (kFormDiff: tr K_k within kDiffBound, and so tr K_k,O for every
  // pattern, K_k,O being K_k less a positive semidefinite term) forms each
  // B_k,OO^-1 by Woodbury's identity in O(o^2 qb), cheaper than a fill, so
  // none of its patterns is filled.
  if (gp.structured) gapform(md, false, abuf, dmat, theta, fb, ar);
  const Lowrank lb = fb.form();
  std::vector<char>& woodk = gp.woodk;
  for (int k = 1; k <= g; ++k)
    woodk[std::size_t(k - 1)] =
        fb.kind >= 0 && lb.mode[k - 1] == kFormDiff ? 1 : 0;
  // Where S_k's form is safe too, the component's densities and both
  // passes take all profiles at once (gaprowse, gaprows1, gaprows2), from
  // per-profile sums over the observed points formed once in the E-step.
  // The E-step and pass 2 take a block of nbr profiles at a time for all
  // such components, so that the block's cells are read from cache by
  // every component after the first.
  const int nq = gapsumsize(qb, qc), nbr = kRowsBlock;
  std::vector<char>& rowk = gp.rowk;
  std::fill(rowk.begin(), rowk.end(), 0);
  std::vector<RowForm>& rform = gp.rform;
  RowShare& rsh = gp.rsh;
  if (gp.byrow && fs.kind >= 0) {
    const std::size_t need = std::size_t(nq) * std::size_t(n) * std::size_t(g);
    if (gp.sums.size() < need) gp.sums.resize(need);
    for (int k = 1; k <= g; ++k)
      rowk[std::size_t(k - 1)] =
          woodk[std::size_t(k - 1)] != 0 && lsig.mode[k - 1] == kFormDiff &&
                  rowform(md, lb, k, dmat + std::size_t(k - 1) * qb * qb,
                          rform[std::size_t(k - 1)])
              ? 1
              : 0;
    // The mask-weighted Gram sums by class of equal error weights, once per
    // block for all such components.
    rowshare(md, g, rform.data(), rowk.data(), rsh);
    const std::size_t nsh = std::size_t(gapsharesize(rsh)) * std::size_t(n);
    if (gp.share.size() < nsh) gp.share.resize(nsh);
    const bool anyk = std::find(rowk.begin(), rowk.end(), 1) != rowk.end();
    for (int i1 = 1; anyk && i1 <= n; i1 += nbr) {
      const int i2 = std::min(n, i1 + nbr - 1);
      gaprowsh(md, gp, rsh, i1, i2, gp.share.data());
      for (int k = 1; k <= g; ++k) {
        const std::size_t u = std::size_t(k - 1);
        if (rowk[u] != 0 &&
            !gaprowse(md, gp, rform[u], rsh, gp.share.data(), i1, i2,
                      mu.col(k), theta[k - 1], gp.sums.data() + u * nq * n,
                      tau + u * n))
          rowk[u] = 0;
      }
    }
  }
  int info = gapdens(md, gp, mubuf, sbuf, tau,
                     fs.kind >= 0 ? &lsig : nullptr, rowk.data(), ar);
  if (info != 0) return info;
  double *nkbuf = ar.take(g);
  double ll = 0.0;
  if (!gappost(n, g, pro, tau, ll, nkbuf, ar)) return CORVANE_NO_DENSITY;
  const CMat t{tau, n, g, n};
  const CMat um{md.u, m, qb, m}, vm{md.v, m, qc, m};
  const CStack d{dmat, qb, qb, g};

  // Q_k = B_k^-1 in full, for the patterns with few missing points; when it
  // cannot be formed, every pattern of component k takes its own inverse.
  double *qbuf = ar.take(m, m, g), *qvbuf = ar.take(m, qc, g),
         *qubuf = ar.take(m, qb, g);
  std::vector<char>& fullq = gp.fullq;
  const Stack qk{qbuf, m, m, g}, qv{qvbuf, m, qc, g},
      qu{qubuf, m, qb, g};
  for (int k = 1; k <= g; ++k) {
    double det = 0.0;
    int st = 0;
    invpd(m, bm[k].p, qk[k].p, det, st, ar);
    fullq[std::size_t(k - 1)] = st == 0 ? 1 : 0;
    if (st != 0) continue;
    gemm(qv[k], qk[k], vm);
    gemm(qu[k], qk[k], um);
  }
  // Per component with the form, the rows e_j = (L F_k, u, v)(j, .) and
  // their dinv-weighted Gram matrix over all points, from which each
  // pattern's is downdated; per pattern, the factors of B_k,OO in r-space
  // (gapcap): K_O's factor and inverse, X = K_O^-1 P_O^T A_O^-1 (u_O, v_O)
  // and cw = (u_O, v_O)^T B_OO^-1 (u_O, v_O). No o by o or o by r array is
  // formed: a pattern costs O(nm s^2 + r^3) and a profile O(o (r + qb)),
  // s = r + qb + qc for a form of rank r.
  GramInverse wood(lb, m, qb, qc, md.u, md.v, 0, ar);
  double *bwbuf = ar.take(qb, 2), *zwbuf = ar.take(m);
  const CMat cw = wood.cw();
  const auto kfullof = [&](int k) {
    if (woodk[std::size_t(k - 1)] != 0) wood.component(k);
  };
  // The r-space factors of B_k,OO of pattern pa, or false when component k
  // has no form or they are not finite.
  const auto woodpat = [&](const Pattern& pa, int k) {
    if (blockroute(gp, pa, k) != BlockRoute::Wood) return false;
    return wood.factor(pa, k) == CORVANE_OK;
  };
  const auto filled = [&](const Pattern& pa, int k) {
    return blockroute(gp, pa, k) == BlockRoute::Fill;
  };

  // The inverses B_k,OO^-1 of the patterns that are never filled, kept from
  // pass 1 for pass 2 within the bound, at offsets koff(pattern) +
  // (k-1) o^2. (A pattern that is filled but for a component whose B_k
  // cannot be inverted forms its inverse in both passes.)
  const std::vector<std::size_t>& koff = gp.koff;
  // Whether some component takes the dense inverses (plain) or fills
  // (anyfill) at all: the stores below are sized only for those.
  bool plain = false, anyfill = false;
  for (int k = 1; k <= g; ++k) {
    const std::size_t u = std::size_t(k - 1);
    plain = plain || woodk[u] == 0;
    anyfill = anyfill || (woodk[u] == 0 && fullq[u] != 0);
  }
  const bool keepk = plain && koff.back() > 0 && koff.back() <= gp.keepmax;
  double* kept = ar.take(keepk ? int(koff.back()) : 0);

  // Filled patterns: their profiles' filled residuals, one column each in
  // pattern order (fpat, frow: the pattern and profile of each column),
  // and, when they fit within the bound, each pattern's fill fmat and its
  // Uf, Wf, kept from pass 1 for pass 2 at offsets foff and woff.
  // (gapsetup lists them, with the offsets, from the patterns alone; Uf, Wf
  // of the filled pattern numbered c in nearat sit at m (qb + qc) c.)
  const std::vector<int>&fpat = gp.fpat, &nearat = gp.nearat;
  const int nnear = gp.nnear;
  const std::vector<std::size_t>&foff = gp.foff, &coff = gp.coff;
  const std::size_t wtot =
      std::size_t(m) * std::size_t(qb + qc) * std::size_t(nnear);
  const int ncol = anyfill ? int(fpat.size()) : 0;
  const bool keepf = anyfill && foff.back() + wtot <= gp.keepmax;
  double *rfill = ar.take(m, ncol), *wcstore = ar.take(m, anyfill ? nnear : 0),
         *fstore = ar.take(keepf ? int(foff.back()) : 0),
         *wstore = ar.take(keepf ? int(wtot) : 0);

  const int nbf = std::min(blockrows(m), std::max(n, 1));
  double *bobuf = ar.take(m, m);
  OwnInverse own(bbuf, m, g, ar, false);
  double *uobuf = ar.take(m, qb), *vobuf = ar.take(m, qc),
         *wbuf = ar.take(m, qc), *rpbuf = ar.take(m),
         *tpbuf = ar.take(gp.ntmax), *mkbuf = ar.take(qc, qc, g),
         *hkbuf = ar.take(qc, g), *fmbuf = ar.take(m, m),
         *xsbuf = ar.take(m), *wubuf = ar.take(m, qb + qc);
  FillInverse fill(qbuf, nullptr, m, g, 0, ar);
  const Stack mk{mkbuf, qc, qc, g};
  const Mat hk{hkbuf, qc, g, qc};
  const Vec xs{xsbuf, m};

  // B_k,OO^-1 of pattern pt by its own factor, formed (and kept) or taken
  // from kept; the status of the factor.
  const auto inverse = [&](int pt, const Pattern& pa, int k, bool form) {
    const std::size_t oo = std::size_t(pa.o) * std::size_t(pa.o);
    const std::size_t at = koff[std::size_t(pt - 1)] + std::size_t(k - 1) * oo;
    const bool slot = keepk && !pa.near;
    if (form || !slot) {
      const int st = own.factor(pa, k);
      if (st == 0 && slot) own.keep(kept + at);
      return st;
    }
    own.load(pa, kept + at);
    return 0;
  };
  // The fill of a filled pattern and its Uf = B_OO^-1 u_O, Wf = B_OO^-1 v_O
  // scattered (m by qb, m by qc), in the store or in scratch, and
  // wc = Wf chat_k (m), always kept for the sweep of pass 2.
  struct Fill {
    Mat fm, uf, wf;
    Vec wc;
  };
  const auto fillof = [&](int pt, const Pattern& pa) {
    const std::size_t u0 = std::size_t(pt - 1);
    double* fp = keepf ? fstore + foff[u0] : fmbuf;
    double* wp = keepf ? wstore + std::size_t(m) * std::size_t(qb + qc) *
                                       std::size_t(nearat[u0])
                            : wubuf;
    double* cp = wcstore + std::size_t(m) * std::size_t(nearat[u0]);
    return Fill{Mat{fp, pa.nm, pa.o, std::max(pa.nm, 1)}, Mat{wp, m, qb, m},
                Mat{wp + std::size_t(m) * qb, m, qc, m},
                Vec{cp, m}};
  };
  const auto makefill = [&](const Pattern& pa, int k, const Fill& f) {
    const int st = fill.factor(pa, k, f.fm.p);
    if (st != 0) return st;
    fill.solvefull(qu[k], um, f.uf);
    fill.solvefull(qv[k], vm, f.wf);
    return 0;
  };

  double *vcbuf = ar.take(qc, qc, g), *chbuf = ar.take(qc, g),
         *thbuf = ar.take(g);
  const Mat ch{chbuf, qc, g, qc};
  const Stack vc{vcbuf, qc, qc, g};

  double *dsbuf = ar.take(qb, qb, g), *evbuf = ar.take(m, g),
         *zsbuf = ar.take(m, g), *tbuf = ar.take(m, qb),
         *utbuf = ar.take(qb, qb), *qmbuf = ar.take(qb, qb),
         *kbuf = ar.take(qb, qc), *kvbuf = ar.take(qb, qc),
         *kvkbuf = ar.take(qb, qb), *wvbuf = ar.take(m, qc),
         *mobuf = ar.take(m), *udbuf = ar.take(m, qb),
         *fxbuf = ar.take(m, nbf), *fbbuf = ar.take(nbf, qb),
         *ftbuf = ar.take(nbf, qb), *zbuf = ar.take(gp.zmax),
         *ztbuf = ar.take(gp.zmax), *bhbuf = ar.take(gp.nbmax, qb),
         *tbhbuf = ar.take(gp.nbmax, qb);
  const Stack ds{dsbuf, qb, qb, g};
  const Mat ev{evbuf, m, g, m}, zs{zsbuf, m, g, m},
      ut{utbuf, qb, qb, qb}, qm{qmbuf, qb, qb, qb},
      kk{kbuf, qb, qc, qb}, kv{kvbuf, qb, qc, qb},
      kvk{kvkbuf, qb, qb, qb}, ud{udbuf, m, qb, m},
      rf{rfill, m, ncol, m};
  const Vec mof{mobuf, m};
  // The moments of a pattern that do not depend on the profile, from
  // g1 = B_OO^-1 u_O and w = B_OO^-1 v_O (rows of u and v in uo, vo):
  // n_t (D - D u_O^T g1 D + K V_k K^T) into dsum_k, K = (g1 D)^T v_O, and
  // wv = w V_k.
  const auto patmoments = [&](int k, double np, const CMat& uo, const CMat& vo,
                              const CMat& g1, const CMat& w, const Mat& tm,
                              const Mat& wv) {
    matprod(tm, qb, g1, d[k]);
    matprod(ut, uo.rows, trans(uo), tm);
    matprod(qm, qb, d[k], ut);
    matprod(kk, tm.rows, trans(tm), vo);
    matprod(kv, qc, kk, vc[k]);
    matprod(kvk, qc, kv, trans(kk));
    for (int b = 1; b <= qb; ++b)
      for (int a = 1; a <= qb; ++a)
        ds[k](a, b) += np * (d[k](a, b) - qm(a, b) + kvk(a, b));
    matprod(wv, qc, w, vc[k]);
  };

  // The components on the route over all profiles: pass 1 and the shared
  // effect's posterior one by one, then pass 2 a block of profiles at a
  // time for all of them. One that fails is reset and taken pattern by
  // pattern below.
  double *mofbuf = ar.take(m, g);
  const Mat mofk{mofbuf, m, g, m};
  const auto resetk = [&](int k) {
    for (int a = 1; a <= qc; ++a) {
      hk(a, k) = 0.0;
      for (int b = 1; b <= qc; ++b) mk[k](a, b) = 0.0;
    }
    for (int j = 1; j <= m; ++j) ev(j, k) = zs(j, k) = 0.0;
    for (int b = 1; b <= qb; ++b)
      for (int a = 1; a <= qb; ++a) ds[k](a, b) = 0.0;
  };
  for (int k = 1; k <= g; ++k) {
    const std::size_t u = std::size_t(k - 1);
    if (rowk[u] == 0) continue;
    if (!gaprows1(md, gp, rform[u], gp.sums.data() + u * nq * n, t.col(k),
                  mk[k].p, hk.col(k))) {
      rowk[u] = 0;
      resetk(k);
      continue;
    }
    info = gapshared(qc, theta[k - 1], mk[k].p, hk.col(k), vc[k].p, ch.col(k),
                     thbuf[u], ar);
    if (info != 0) return info;
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= qc; ++l) s += vm(j, l) * ch(l, k);
      mofk(j, k) = mu(j, k) + s;
    }
  }
  for (int i1 = 1; i1 <= n; i1 += nbr) {
    const int i2 = std::min(n, i1 + nbr - 1);
    for (int k = 1; k <= g; ++k) {
      const std::size_t u = std::size_t(k - 1);
      if (rowk[u] == 0) continue;
      if (!gaprows2(md, gp, rform[u], rsh, gp.share.data(), i1, i2,
                    gp.sums.data() + u * nq * n,
                    t.col(k), ch.col(k), mofk.col(k), av.col(k), d[k].p,
                    vc[k].p, ds[k].p, ev.col(k), zs.col(k))) {
        rowk[u] = 0;
        resetk(k);
      }
    }
  }

  // Component by component: pass 1 gives M_k and h_k, whence the shared
  // effect's posterior; pass 2 the moments of b and e given chat_k.
  for (int k = 1; k <= g; ++k) {
    if (rowk[std::size_t(k - 1)] != 0) continue;
    const bool fk = fullq[std::size_t(k - 1)] != 0;
    const CVec cen{mu.col(k), m};
    kfullof(k);

    // Pass 1. A filled pattern adds n_t v^T Wf to M_k and its filled
    // residuals rfill_i to xs = sum_i tau_ik rfill_i, whence h_k gains
    // (Q_k v)^T xs.
    for (int j = 1; j <= m; ++j) xs(j) = 0.0;
    for (int pt = 1; pt <= gp.npat; ++pt) {
      const Pattern pa = pattern(gp, pt);
      const int o = pa.o, nt = pa.nt;
      double np = 0.0;
      for (int r = 1; r <= nt; ++r) np += t(pa.row(r), k);
      if (filled(pa, k)) {
        const Fill f = fillof(pt, pa);
        info = makefill(pa, k, f);
        if (info != 0) return info;
        for (int b = 1; b <= qc; ++b)
          for (int a = 1; a <= qc; ++a) {
            double sv = 0.0;
            for (int j = 1; j <= m; ++j) sv += vm(j, a) * f.wf(j, b);
            mk[k](a, b) += np * sv;
          }
        const int c0 = int(coff[std::size_t(pt - 1)]);
        for (int r = 1; r <= nt; ++r) {
          double* col = rf.col(c0 + r);
          fillrow(pa, r, cen, f.fm, col);
          const double tr = t(pa.row(r), k);
          for (int j = 1; j <= m; ++j) xs(j) += tr * col[j - 1];
        }
        continue;
      }
      if (woodpat(pa, k)) {
        // With rp = sum_i tau_ik r_iO and t = (P, v)_O^T A_O^-1 rp:
        // M_k += n_t v_O^T B_OO^-1 v_O and h_k += v_O^T B_OO^-1 rp =
        // t_v - X_v^T t_p.
        const Vec rp{rpbuf, o};
        const double* dn = lb.dinv + std::size_t(k - 1) * m;
        for (int c = 1; c <= o; ++c) rp(c) = -np * mu(pa.col(c), k);
        for (int r = 1; r <= nt; ++r) {
          const double tr = t(pa.row(r), k);
          const double* yr = pa.y.col(r);
          for (int c = 1; c <= o; ++c) rp(c) += tr * yr[c - 1];
        }
        for (int c = 1; c <= o; ++c) rp(c) = rp(c) * dn[pa.col(c) - 1];
        double* sh = zwbuf;
        wood.vsolve(rp.p, sh);
        for (int b = 1; b <= qc; ++b) {
          hk(b, k) += sh[b - 1];
          for (int a = 1; a <= qc; ++a) mk[k](a, b) += np * cw(qb + a, qb + b);
        }
        continue;
      }
      const Mat vo{vobuf, o, qc, o}, w{wbuf, o, qc, o};
      const Vec rp{rpbuf, o};
      const Vec tp{tpbuf, nt};
      subrows(vm, pa, vo);
      info = inverse(pt, pa, k, true);
      if (info != 0) return info;
      for (int r = 1; r <= nt; ++r) tp(r) = t(pa.row(r), k);
      blas::gemv('N', o, nt, 1.0, pa.y.p, pa.y.ld, tp.p, 1, 0.0, rp.p, 1);
      for (int c = 1; c <= o; ++c) rp(c) = rp(c) - np * mu(pa.col(c), k);
      own.solve(vo, w);
      gemm(mk[k], trans(vo), w, np, 1.0);
      gemvt(w, rp, Vec{hk.col(k), qc}, 1.0, 1.0);
    }
    const bool sweep = fk && woodk[std::size_t(k - 1)] == 0;
    if (sweep) gemvt(qv[k], xs, Vec{hk.col(k), qc}, 1.0, 1.0);

    // The shared effect's posterior.
    info = gapshared(qc, theta[k - 1], mk[k].p, hk.col(k), vc[k].p, ch.col(k),
                     thbuf[std::size_t(k - 1)], ar);
    if (info != 0) return info;

    // Pass 2: dsum_k = sum_i tau_ik E(b_i b_i^T), ev(j,k) = sum_i tau_ik
    // E(e_ij^2) and zs(.,k) = sum_i tau_ik B_OO^-1 s_i scattered to the
    // observed points. The moments that do not depend on the profile are
    // added once per pattern with weight n_t. For a filled pattern
    // B_OO^-1 s_i = Q_k rfill_i - Wf chat_k (0 at the missing points), taken
    // after the patterns for all filled profiles at once, nb columns at a
    // time.
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= qc; ++l) s += vm(j, l) * ch(l, k);
      mof(j) = mu(j, k) + s;
    }
    gemm(ud, um, d[k]);
    for (int pt = 1; pt <= gp.npat; ++pt) {
      const Pattern pa = pattern(gp, pt);
      const int o = pa.o, nt = pa.nt;
      double np = 0.0;
      for (int r = 1; r <= nt; ++r) np += t(pa.row(r), k);
      for (int a = 1; a <= pa.nm; ++a)
        ev(pa.mis(a), k) += np * av(pa.mis(a), k);
      if (woodpat(pa, k)) {
        // As below, in r-space: with C = cw, u_O^T B_OO^-1 u_O = C_uu and
        // u_O^T B_OO^-1 v_O = C_uv, the pattern adds n_t (D - D C_uu D +
        // K V_k K^T), K = D C_uv; on an observed point j, with p_j the row
        // of P = L F_k, (B_OO^-1)_jj = dinv_j - dinv_j^2 p_j^T K_O^-1 p_j
        // and (B_OO^-1 v_O)_j = dinv_j (v_j - X_v^T p_j). Per profile, with
        // t = (P, u)_O^T A_O^-1 s_i and a = K_O^-1 t_p: u_O^T B_OO^-1 s_i =
        // t_u - X_u^T t_p and (B_OO^-1 s_i)_j = dinv_j (s_ij - p_j^T a).
        const Mat qmm{qmbuf, qb, qb, qb};
        for (int b = 1; b <= qb; ++b)
          for (int a = 1; a <= qb; ++a) {
            double sq = 0.0;
            for (int c = 1; c <= qb; ++c) sq += cw(a, c) * d[k](c, b);
            ut(a, b) = sq;
          }
        matprod(qmm, qb, d[k], ut);
        for (int b = 1; b <= qc; ++b)
          for (int a = 1; a <= qb; ++a) {
            double sk = 0.0;
            for (int c = 1; c <= qb; ++c) sk += d[k](a, c) * cw(c, qb + b);
            kk(a, b) = sk;
          }
        matprod(kv, qc, kk, vc[k]);
        matprod(kvk, qc, kv, trans(kk));
        for (int b = 1; b <= qb; ++b)
          for (int a = 1; a <= qb; ++a)
            ds[k](a, b) += np * (d[k](a, b) - qmm(a, b) + kvk(a, b));
        double* wj = wbuf;
        for (int c = 1; c <= o; ++c) {
          const int j = pa.col(c);
          const double aj = av(j, k);
          wood.vrow(c, wj);
          double dw = 0.0;
          for (int b = 1; b <= qc; ++b)
            for (int a = 1; a <= qc; ++a)
              dw += wj[a - 1] * vc[k](a, b) * wj[b - 1];
          const double bd = wood.diag(c);
          ev(j, k) += np * (aj - aj * aj * bd + aj * aj * dw);
        }
        double *z = zwbuf, *zt = rpbuf, *bh = bwbuf, *bv = bwbuf + qb;
        for (int r = 1; r <= nt; ++r) {
          const double tr = t(pa.row(r), k);
          const double* yr = pa.y.col(r);
          for (int c = 1; c <= o; ++c) {
            const int j = pa.col(c);
            z[c - 1] = yr[c - 1] - mof(j);
          }
          wood.usolve(z, bv, zt);
          for (int a = 1; a <= qb; ++a) {
            double sb = 0.0;
            for (int b = 1; b <= qb; ++b) sb += d[k](a, b) * bv[b - 1];
            bh[a - 1] = sb;
          }
          for (int b = 1; b <= qb; ++b)
            for (int a = 1; a <= qb; ++a)
              ds[k](a, b) += tr * bh[a - 1] * bh[b - 1];
          for (int c = 1; c <= o; ++c) {
            const int j = pa.col(c);
            const double e = av(j, k) * zt[c - 1];
            zs(j, k) += tr * zt[c - 1];
            ev(j, k) += tr * e * e;
          }
        }
        continue;
      }
      if (filled(pa, k)) {
        const Fill f = fillof(pt, pa);
        if (keepf) {
          fill.load(pa, k, f.fm.p);
        } else {
          info = makefill(pa, k, f);
          if (info != 0) return info;
        }
        const Mat tm{tbuf, m, qb, m}, wv{wvbuf, m, qc, m};
        patmoments(k, np, um, vm, f.uf, f.wf, tm, wv);
        for (int c = 1; c <= o; ++c) {
          const int j = pa.col(c);
          const double aj = av(j, k);
          const double bd = fill.diag(c);
          double dw = 0.0;
          for (int l = 1; l <= qc; ++l) dw += wv(j, l) * f.wf(j, l);
          ev(j, k) += np * (aj - aj * aj * bd + aj * aj * dw);
        }
        for (int j = 1; j <= m; ++j) {
          double sw = 0.0;
          for (int l = 1; l <= qc; ++l) sw += f.wf(j, l) * ch(l, k);
          f.wc(j) = sw;
        }
        continue;
      }
      const int nb = std::min(blockrows(o), nt);
      const Mat uo{uobuf, o, qb, o}, vo{vobuf, o, qc, o}, w{wbuf, o, qc, o},
          tm{tbuf, o, qb, o}, wv{wvbuf, o, qc, o},
          g1{bobuf, o, qb, o};
      subrows(um, pa, uo);
      subrows(vm, pa, vo);
      info = inverse(pt, pa, k, false);
      if (info != 0) return info;
      own.solve(uo, g1);
      own.solve(vo, w);
      patmoments(k, np, uo, vo, g1, w, tm, wv);
      for (int c = 1; c <= o; ++c) {
        const int j = pa.col(c);
        const double aj = av(j, k);
        double dw = 0.0;
        for (int l = 1; l <= qc; ++l) dw += wv(c, l) * w(c, l);
        ev(j, k) += np * (aj - aj * aj * own.diag(c) + aj * aj * dw);
      }
      for (int r0 = 1; r0 <= nt; r0 += nb) {
        const int rb = std::min(nb, nt - r0 + 1);
        const Mat z{zbuf, rb, o, rb}, zt{ztbuf, rb, o, rb},
            bh{bhbuf, rb, qb, rb}, tbh{tbhbuf, rb, qb, rb};
        for (int r = 1; r <= rb; ++r)
          for (int c = 1; c <= o; ++c)
            z(r, c) = pa.y(c, r0 + r - 1) - mof(pa.col(c));
        own.solvet(z, zt);
        gemm(bh, z, tm);
        for (int b = 1; b <= qb; ++b)
          for (int r = 1; r <= rb; ++r)
            tbh(r, b) = bh(r, b) * t(pa.row(r0 + r - 1), k);
        gemm(ds[k], trans(tbh), bh, 1.0, 1.0);
        for (int c = 1; c <= o; ++c) {
          const int j = pa.col(c);
          const double aj = av(j, k);
          double s1 = 0.0, s2 = 0.0;
          for (int r = 1; r <= rb; ++r) {
            const double tr = t(pa.row(r0 + r - 1), k), e = aj * zt(r, c);
            s1 += tr * zt(r, c);
            s2 += tr * e * e;
          }
          zs(j, k) += s1;
          ev(j, k) += s2;
        }
      }
    }
    if (!sweep) continue;
    fillsweep(gp, k, ncol, nbf, qk[k], rf, wcstore, ud, t, av.col(k), ds[k],
              zs.col(k), ev.col(k), fxbuf, fbbuf, ftbuf);
  }

  info = gapupdate(md, nkbuf, evbuf, zsbuf, abuf, dsbuf, thbuf, pro, beta,
                   sigma, dmat, theta, ar);
  if (info != 0) return info;
  std::copy(mubuf, mubuf + gp.mu.size(), gp.mu.begin());
  std::copy(bbuf, bbuf + gp.bmat.size(), gp.bmat.begin());
  std::copy(chbuf, chbuf + std::size_t(qc) * std::size_t(g), gp.chat.begin());
  loglik = ll;
  return CORVANE_OK;
}

// The arrays gapstep takes, at their largest over the parameters: a form
// of B_k has rank at most qb, and the kept stores are taken only within
// keepmax.
std::size_t gapscratch(const Problem& md, const Gaps& gp) {
  using Z = std::size_t;
  const Z m = Z(md.m), g = Z(md.g), qb = Z(md.qb), qc = Z(md.qc), rw = qb,
          nw = qb + qc, se = rw + nw,
          nbf = Z(std::min(blockrows(md.m), std::max(md.n, 1))),
          nn = Z(gp.nnear), wtot = m * nw * nn;
  const auto R = [](Z a, Z b = 1, Z c = 1) { return Arena::room(a * b * c); };
  const Z kk = gp.koff.back() <= gp.keepmax ? R(gp.koff.back()) : 0,
          kf = gp.foff.back() + wtot <= gp.keepmax
                   ? R(gp.foff.back()) + R(wtot)
                   : 0;
  // In the order taken: means, covariances and the posteriors' sums; the
  // full inverses; the r-space factors; the kept stores and the fills;
  // pass 1; the shared effect; pass 2.
  const Z cov = 2 * R(m, g) + 2 * R(m, m, g) + R(g),
          full = R(m, m, g) + R(m, qc, g) + R(m, qb, g),
          wood = R(m, se) + 2 * R(se, se) + 2 * R(rw, rw) + R(rw, nw) +
                 R(nw, nw) + R(0) + R(se) + R(rw) + R(qb, 2) + R(m),
          keep = kk + R(m, gp.fpat.size()) + R(m, nn) + kf,
          pass1 = 4 * R(m, m) + R(m, qb) + 2 * R(m, qc) + 2 * R(m) +
                  R(Z(gp.ntmax)) + R(qc, qc, g) + R(qc, g) +
                  R(m, qb + qc) + R(m, m) + R(m, m, 2) + 3 * R(0),
          shared = R(qc, qc, g) + R(qc, g) + R(g),
          pass2 = 3 * R(m, g) + R(qb, qb, g) + 2 * R(m, qb) + 3 * R(qb, qb) +
                  2 * R(qb, qc) + R(m, qc) + R(m) + R(m, nbf) +
                  2 * R(nbf, qb) + 2 * R(Z(gp.zmax)) + 2 * R(Z(gp.nbmax), qb);
  // Above them all, the largest of what the callees take: invpd's r by r
  // (r = m at most), gapcovs' m by qb and m by m, gapshared's two qc by qc
  // and an inverse's, gapupdate's sums and p by p inverses, gapdens and
  // gappost.
  const Z p = Z(md.p), ne = Z(md.ne),
          callee = std::max({R(m, m), R(m, m) + R(m, m, g), R(m, qb) + R(m, m), 3 * R(qc, qc),
                             R(ne) + R(ne, g) + R(p, g) + 3 * R(p, p) +
                                 R(p) + 2 * R(m),
                             gapdensscratch(md, gp, md.qb + md.qc),
                             gappostscratch(md.g)});
  // gapclose: its means, then gapdens without a form and gappost.
  const Z close = R(m, g) + R(g) +
                  std::max(gapdensscratch(md, gp, 0), gappostscratch(md.g));
  return std::max(cov + full + wood + keep + pass1 + shared + pass2 + callee,
                  close);
}

int gapstep(const Problem& md, Gaps& gp, double* pro, double* beta,
            double* sigma, double* dmat, double* theta, double* tau,
            double& loglik) {
  gapindex(gp, md.g);
  Arena ar(gapscratch(md, gp));
  return gapstep(md, gp, pro, beta, sigma, dmat, theta, tau, loglik, ar);
}

}  // namespace corvane
