// The route of the sole pattern "all observed" (complete data): the
// complete-data level-3 passes over the rows of y in place, ending in the
// sums that update() reads, and the closing phase's posteriors on it.
#include <algorithm>
#include <cstddef>

#include "corvane.h"
#include "driver/engine.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

// mu_k = x beta_k.
void means(const Problem& pb, const double* beta, Work& wk) {
  const CMat xm{pb.x, pb.m, pb.p, pb.m}, bt{beta, pb.p, pb.g, pb.p};
  const Mat mu{wk.mu.data(), pb.m, pb.g, pb.m};
  for (int k = 1; k <= pb.g; ++k)
    for (int i = 1; i <= pb.m; ++i) {
      double s = 0.0;
      for (int l = 1; l <= pb.p; ++l) s += bt(l, k) * xm(i, l);
      mu(i, k) = s;
    }
}

// Under exact = 1: left(k) for the components whose A_k (amat, the step's
// input parameters) is not a multiple of I, so that mstepeb predicts their
// errors as A_k Sigma_k^-1 (y_i - mu_k), the conditional means.
void errforms(const Problem& pb, Work& wk) {
  const CStack am{wk.amat.data(), pb.m, pb.m, pb.g};
  const Frame fr(wk.arena);
  const Vec a{wk.arena.take(pb.m), pb.m};
  for (int k = 1; k <= pb.g; ++k) {
    for (int j = 1; j <= pb.m; ++j) a(j) = am[k](j, j);
    wk.left[std::size_t(k - 1)] = !scalardiag(pb.m, a.p);
  }
}

// The complete-data sums as update() reads them, in the caller's frame:
// beta_k by the projector's step bstep, and under exact = 1, where the new
// A_k is not a multiple of I, by the generalised least-squares step with
// sum_i tau_ik E(e_i | y) = A_k ginv_k rsum_k (the A_k of the input
// parameters), esum_k = ginv_k rsum_k.
Sums wholesums(const Problem& pb, Work& wk) {
  const int m = pb.m, g = pb.g;
  const bool exact = pb.exact != 0;
  const Mat av{wk.arena.take(m, exact ? g : 0), m, g, m},
      es{wk.arena.take(m, exact ? g : 0), m, g, m};
  if (exact) {
    const CMat rs{wk.rsum.data(), m, g, m};
    const CStack am{wk.amat.data(), m, m, g}, gi{wk.ginv.data(), m, m, g};
    for (int k = 1; k <= g; ++k)
      for (int j = 1; j <= m; ++j) {
        double s = 0.0;
        for (int l = 1; l <= m; ++l) s += gi[k](j, l) * rs(l, k);
        es(j, k) = s;
        av(j, k) = am[k](j, j);
      }
  }
  return Sums{wk.nk.data(),     wk.dsum.data(), wk.thsum.data(),
              wk.sigsum.data(), wk.wsum.data(), av.p,
              es.p,             wk.bstep.data()};
}

// The structured form of kind lw.kind at the parameters in force.
void lowbuild(const Problem& pb, const Theta& par, Work& wk, LowWork& lw,
              bool reduce) {
  lowform(pb.m, pb.g, pb.qb, pb.qc, lw.kind, pb.u, pb.v, wk.vvt.data(),
          wk.amat.data(), par.dmat, par.theta, lw.delta.data(),
          lw.lmat.data(), lw.mmat.data());
  lowrank(pb.m, pb.g, lw.delta.data(), lw.lmat.data(), lw.mmat.data(),
          lw.scr.data(), lw.form(), reduce);
}

}  // namespace

bool allzero(const double* a, int len) {
  for (int k = 0; k < len; ++k)
    if (a[k] != 0.0) return false;
  return true;
}

// Means, covariance assembly, the E-step, the pooled inverses G_k^-1 and
// the three accumulations (mstepd, mstepc, mstepeb), each a level-3 pass
// over blocks of consecutive rows of y.
int wholepasses(Engine& e, const Theta& par, double& loglik, double* tau,
                Sums& sm) {
  const Problem& pb = e.pb;
  Work& wk = e.wk;
  int info = 0;
  means(pb, par.beta, wk);
  buildcov(pb.m, pb.g, pb.qb, pb.ne, pb.u, pb.w, wk.vvt.data(), par.sigma,
           par.dmat, par.theta, wk.bmat.data(), wk.binv.data(), wk.cmat.data(),
           wk.smat.data(), wk.amat.data(), info, wk.stack.data(), wk.arena);
  if (info != 0) return info;
  const bool lb = e.lowrank && wk.lb.kind >= 0;
  // With every theta_k = 0, smat_k = bmat_k and B_k's form serves the
  // E-step (the routes that follow the parameters).
  const bool sigb = e.routes && lb && allzero(par.theta, pb.g),
             lsig = e.lowrank && wk.lsig.kind >= 0 && !sigb;
  if (lsig) lowbuild(pb, par, wk, wk.lsig, e.routes);
  if (lb) lowbuild(pb, par, wk, wk.lb, e.routes);
  const Lowrank fsig = wk.lsig.form(), fb = wk.lb.form();
  estep(pb.y, par.pro, wk.mu.data(), wk.smat.data(), pb.n, pb.m, pb.g, tau,
        loglik, wk.nk.data(), wk.rsum.data(), info, blockrows(pb.m),
        sigb ? &fb : lsig ? &fsig : nullptr, wk.stack.data(), wk.arena,
        pb.ys);
  wk.sigform = sigb ? wk.lb.kind : lsig ? wk.lsig.kind : -1;
  if (info != 0) return info;
  if (loglik == kLoglikFail) return CORVANE_NO_DENSITY;
  poolinv(pb.m, pb.g, wk.bmat.data(), wk.cmat.data(), wk.nk.data(),
          wk.ginv.data(), info, wk.stack.data(), wk.arena);
  if (info != 0) return info;
  mstepd(pb.y, pb.u, wk.cmat.data(), wk.binv.data(), wk.ginv.data(),
         wk.mu.data(), par.dmat, tau, wk.nk.data(), wk.rsum.data(), pb.qb,
         pb.n, pb.m, pb.g, wk.dsum.data(), blockrows(pb.m), wk.arena, pb.ys);
  mstepc(pb.v, wk.ginv.data(), par.theta, wk.nk.data(), wk.rsum.data(), pb.m,
         pb.qc, pb.g, wk.chat.data(), wk.thsum.data(), wk.arena);
  if (pb.exact != 0) errforms(pb, wk);
  mstepeb(pb.y, wk.mu.data(), par.sigma, pb.n, pb.m, pb.p, pb.ne, pb.g, tau,
          wk.nk.data(), wk.rsum.data(), wk.xproj.data(), pb.w, wk.wsum.data(),
          wk.cmat.data(), wk.amat.data(), wk.binv.data(), wk.ginv.data(),
          wk.sigsum.data(), wk.bstep.data(), blockrows(pb.m),
          lb ? &fb : nullptr, wk.stack.data(), wk.arena, wk.left.data(),
          pb.ys);
  wk.lbon = lb;
  sm = wholesums(pb, wk);
  return CORVANE_OK;
}

// Posteriors under N(x beta_k + v chat_k, B_k) of the last step's input
// parameters; the means are shifted in place, and the log-likelihood of
// this E-step is not kept.
int wholeclose(Engine& e, const double* pro, double* tau) {
  const Problem& pb = e.pb;
  Work& wk = e.wk;
  const CMat vm{pb.v, pb.m, pb.qc, pb.m}, ch{wk.chat.data(), pb.qc, pb.g, pb.qc};
  const Mat mu{wk.mu.data(), pb.m, pb.g, pb.m};
  for (int k = 1; k <= pb.g; ++k)
    for (int i = 1; i <= pb.m; ++i) {
      double s = 0.0;
      for (int l = 1; l <= pb.qc; ++l) s += ch(l, k) * vm(i, l);
      mu(i, k) = mu(i, k) + s;
    }
  double llclose = 0.0;
  int info = 0;
  const Lowrank fb = wk.lb.form();
  estep(pb.y, pro, wk.mu.data(), wk.bmat.data(), pb.n, pb.m, pb.g, tau,
        llclose, wk.nk.data(), wk.rsum.data(), info, blockrows(pb.m),
        wk.lbon ? &fb : nullptr, wk.stack.data(), wk.arena, pb.ys);
  if (info != 0) return info;
  if (llclose == kLoglikFail) return CORVANE_NO_DENSITY;
  return CORVANE_OK;
}

}  // namespace corvane
