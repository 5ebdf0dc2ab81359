#include <algorithm>
#include <cstddef>
#include <vector>

#include "corvane.h"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gappass.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

// The structured forms of S_k (gp.fs) and B_k (gp.fb) at the iteration's
// parameters, the per-component routes that follow from them (gp.woodk,
// gp.rowk) and, for the components on the route over all profiles, their
// E-step densities into tau with the per-profile sums their passes read.
void passroutes(const Problem& md, Gaps& gp, const double* abuf,
                const double* dmat, const double* theta, const CMat& mu,
                double* tau, Arena& ar) {
  const int n = md.n, qb = md.qb, qc = md.qc, g = md.g;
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
  // per-profile sums over the observed points formed once in the E-step,
  // a block of nbr profiles at a time for all such components.
  const int nq = gapsumsize(qb, qc), nbr = kRowsBlock;
  std::vector<char>& rowk = gp.rowk;
  std::fill(rowk.begin(), rowk.end(), 0);
  std::vector<RowForm>& rform = gp.rform;
  RowShare& rsh = gp.rsh;
  if (!gp.byrow || fs.kind < 0) return;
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

// Q_k = B_k^-1 in full with Q_k u and Q_k v, for the patterns with few
// missing points; gp.fullq(k) = 0 where it cannot be formed, and every
// pattern of component k then takes its own inverse.
void fullinverses(const Problem& md, Gaps& gp, const CStack& bm,
                  const Stack& qk, const Stack& qv, const Stack& qu,
                  Arena& ar) {
  const int m = md.m;
  const CMat um{md.u, m, md.qb, m}, vm{md.v, m, md.qc, m};
  for (int k = 1; k <= md.g; ++k) {
    double det = 0.0;
    int st = 0;
    invpd(m, bm[k].p, qk[k].p, det, st, ar);
    gp.fullq[std::size_t(k - 1)] = st == 0 ? 1 : 0;
    if (st != 0) continue;
    gemm(qv[k], qk[k], vm);
    gemm(qu[k], qk[k], um);
  }
}

// The passes' context for one iteration, its stores and sums taken from ar
// in the caller's frame. The stores kept from pass 1 for pass 2 are sized
// only where some component takes the dense inverses (plain) or fills
// (anyfill) at all, and kept only within the bound gp.keepmax; beyond it
// pass 2 forms them again. (gapindex lists the offsets from the patterns
// alone.)
GapPass passcontext(const Problem& md, Gaps& gp, const Mat& mu,
                    const double* abuf, const double* tau, const double* dmat,
                    const double* theta, const Lowrank& lb, const Stack& qk,
                    const Stack& qv, const Stack& qu, OwnInverse& own,
                    FillInverse& fill, GramInverse& wood, Arena& ar) {
  const int n = md.n, m = md.m, qb = md.qb, qc = md.qc, g = md.g;
  bool plain = false, anyfill = false;
  for (int k = 1; k <= g; ++k) {
    const std::size_t u = std::size_t(k - 1);
    plain = plain || gp.woodk[u] == 0;
    anyfill = anyfill || (gp.woodk[u] == 0 && gp.fullq[u] != 0);
  }
  const std::size_t kkeep = gp.koff.back(), fkeep = gp.foff.back(),
                    wtot = std::size_t(m) * std::size_t(qb + qc) *
                           std::size_t(gp.nnear);
  const bool keepk = plain && kkeep > 0 && kkeep <= gp.keepmax,
             keepf = anyfill && fkeep + wtot <= gp.keepmax;
  const int ncol = anyfill ? int(gp.fpat.size()) : 0;
  double* kept = ar.take(keepk ? int(kkeep) : 0);
  double *rfill = ar.take(m, ncol),
         *wcstore = ar.take(m, anyfill ? gp.nnear : 0),
         *fstore = ar.take(keepf ? int(fkeep) : 0),
         *wstore = ar.take(keepf ? int(wtot) : 0);
  double *fmbuf = ar.take(m, m), *wubuf = ar.take(m, qb + qc),
         *mkbuf = ar.take(qc, qc, g), *hkbuf = ar.take(qc, g),
         *vcbuf = ar.take(qc, qc, g), *chbuf = ar.take(qc, g),
         *thbuf = ar.take(g), *dsbuf = ar.take(qb, qb, g),
         *evbuf = ar.take(m, g), *zsbuf = ar.take(m, g);
  return GapPass{md, gp, mu, CMat{abuf, m, g, m}, CMat{tau, n, g, n},
                 CMat{md.u, m, qb, m}, CMat{md.v, m, qc, m},
                 CStack{dmat, qb, qb, g}, theta, lb, qk, qv, qu, own, fill,
                 wood, fmbuf, wubuf, keepk, keepf, kept,
                 Mat{rfill, m, ncol, m}, fstore, wstore, wcstore,
                 Stack{mkbuf, qc, qc, g}, Mat{hkbuf, qc, g, qc},
                 Stack{vcbuf, qc, qc, g}, Mat{chbuf, qc, g, qc}, thbuf,
                 Stack{dsbuf, qb, qb, g}, Mat{evbuf, m, g, m},
                 Mat{zsbuf, m, g, m}};
}

}  // namespace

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
// b and e given chat_k (gappass.hpp); gapsumsof turns them into the sums
// that update() reads.
int gappasses(const Problem& md, Gaps& gp, const double* pro,
              const double* beta, const double* sigma, const double* dmat,
              const double* theta, double* tau, double& loglik, Sums& sm,
              GapState& st, Arena& ar) {
  const int n = md.n, m = md.m, p = md.p, qb = md.qb, qc = md.qc,
            g = md.g;
  loglik = kLoglikFail;
  gapindex(gp, g);
  double *mubuf = ar.take(m, g), *abuf = ar.take(m, g),
         *bbuf = ar.take(m, m, g), *sbuf = ar.take(m, m, g);
  const Mat mu{mubuf, m, g, m};
  gemm(mu, CMat{md.x, m, p, m}, CMat{beta, p, g, p});
  gapcovs(md, sigma, dmat, theta, abuf, bbuf, sbuf, ar);
  passroutes(md, gp, abuf, dmat, theta, mu, tau, ar);
  const Lowrank lsig = gp.fs.form();
  int info = gapdens(md, gp, mubuf, sbuf, tau,
                     gp.fs.kind >= 0 ? &lsig : nullptr, gp.rowk.data(), ar);
  if (info != 0) return info;
  double* nkbuf = ar.take(g);
  double ll = 0.0;
  if (!gappost(n, g, pro, tau, ll, nkbuf, ar)) return CORVANE_NO_DENSITY;

  double *qbuf = ar.take(m, m, g), *qvbuf = ar.take(m, qc, g),
         *qubuf = ar.take(m, qb, g);
  const Stack qk{qbuf, m, m, g}, qv{qvbuf, m, qc, g}, qu{qubuf, m, qb, g};
  fullinverses(md, gp, CStack{bbuf, m, m, g}, qk, qv, qu, ar);
  // Per component with the form, the rows e_j = (L F_k, u, v)(j, .) and
  // their dinv-weighted Gram matrix over all points, from which each
  // pattern's is downdated (GramInverse): a pattern costs O(nm s^2 + r^3)
  // and a profile O(o (r + qb)), s = r + qb + qc for a form of rank r.
  const Lowrank lb = gp.fb.form();
  GramInverse wood(lb, m, qb, qc, md.u, md.v, 0, ar);
  OwnInverse own(bbuf, m, g, ar, OwnMode::Inverse);
  FillInverse fill(qbuf, nullptr, m, g, 0, ar);

  GapPass c = passcontext(md, gp, mu, abuf, tau, dmat, theta, lb, qk, qv, qu,
                          own, fill, wood, ar);

  // The components on the route over all profiles first; then the others
  // one by one: pass 1 gives M_k and h_k, whence the shared effect's
  // posterior; pass 2 the moments of b and e given chat_k.
  info = rowpasses(c, ar);
  if (info != 0) return info;
  for (int k = 1; k <= g; ++k) {
    const std::size_t u = std::size_t(k - 1);
    if (gp.rowk[u] != 0) continue;
    if (gp.woodk[u] != 0) wood.component(k);
    info = gappass1(c, k, ar);
    if (info != 0) return info;
    info = gapshared(qc, theta[k - 1], c.mk[k].p, c.hk.col(k), c.vc[k].p,
                     c.ch.col(k), c.thsum[u], ar);
    if (info != 0) return info;
    info = gappass2(c, k, ar);
    if (info != 0) return info;
  }

  double *ssbuf = ar.take(md.ne, g), *wsbuf = ar.take(md.ne);
  sm = gapsumsof(md, nkbuf, c.ev.p, c.zs.p, abuf, c.ds.p, c.thsum, ssbuf,
                 wsbuf);
  st = GapState{mubuf, bbuf, c.ch.p, std::size_t(qc) * std::size_t(g)};
  loglik = ll;
  return CORVANE_OK;
}

void gapkeep(Gaps& gp, const GapState& st) {
  std::copy(st.mu, st.mu + gp.mu.size(), gp.mu.begin());
  std::copy(st.bmat, st.bmat + gp.bmat.size(), gp.bmat.begin());
  std::copy(st.chat, st.chat + st.nchat, gp.chat.begin());
}

// pro, D_k, theta_k and sigma_k are maximised first, beta_k then by
// generalised least squares under the new A_k (update), so that the
// iteration is a conditional maximisation of the expected complete-data
// log-likelihood.
int gapstep(const Problem& md, Gaps& gp, double* pro, double* beta,
            double* sigma, double* dmat, double* theta, double* tau,
            double& loglik, Arena& ar) {
  const Frame frame(ar);
  Sums sm{};
  GapState st{};
  int info = gappasses(md, gp, pro, beta, sigma, dmat, theta, tau, loglik,
                       sm, st, ar);
  if (info != 0) return info;
  info = update(md, sm, pro, beta, sigma, dmat, theta, ar);
  if (info != 0) {
    loglik = kLoglikFail;
    return info;
  }
  gapkeep(gp, st);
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
  // Means, covariances and the posteriors' sums; the full inverses; the
  // r-space factors; the kept stores and the fills; pass 1; the shared
  // effect; pass 2, as if all were held at once: the passes take theirs in
  // frames of their own (gappass1, gappass2, rowpasses), whose largest fits
  // within the pass terms less what the driver holds.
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
  // and an inverse's, gapsumsof's sums with update's and its p by p
  // inverses, gapdens and gappost.
  const Z p = Z(md.p), ne = Z(md.ne),
          callee = std::max({R(m, m), R(m, m) + R(m, m, g), R(m, qb) + R(m, m), 3 * R(qc, qc),
                             R(ne) + 2 * R(ne, g) + R(p, g) + R(g) +
                                 3 * R(p, p) + R(p) + 2 * R(m),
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
