#include "driver/engine.hpp"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/gaps.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

// Label of each profile: the first component with the largest posterior; the
// strict comparison keeps the lowest k among ties and never picks a NaN.
void classify(const Problem& pb, const double* tau, int* cluster) {
  const CMat t{tau, pb.n, pb.g, pb.n};
  const VecT<int> cl{cluster, pb.n};
  for (int i = 1; i <= pb.n; ++i) {
    int c = 1;
    for (int k = 1; k <= pb.g; ++k)
      if (t(i, k) > t(i, c)) c = k;
    cl(i) = c;
  }
}

// The forms worth taking, from the designs alone: a thin product by m by r
// factors costs about 2 m r per profile against m^2 (E-step) and 2 m^2
// (predicted errors), so a form is taken when 3 r <= m. Sigma_k has rank qb
// above its diagonal when v v^T is diagonal (v = I among others), else
// qb + qc.
void lowkinds(const Problem& pb, Work& wk) {
  const int m = pb.m;
  const CMat vv{wk.vvt.data(), m, m, m};
  bool vdiag = true;
  for (int b = 1; b <= m && vdiag; ++b)
    for (int a = 1; a <= m; ++a)
      if (a != b && vv(a, b) != 0.0) {
        vdiag = false;
        break;
      }
  const int rv = pb.qb + pb.qc;
  if (3 * pb.qb <= m)
    wk.lb.size(m, pb.g, kLowB, pb.qb);
  else
    wk.lb.size(m, pb.g, -1, 0);
  if (vdiag && 3 * pb.qb <= m)
    wk.lsig.size(m, pb.g, kLowVdiag, pb.qb);
  else if (!vdiag && 3 * rv <= m)
    wk.lsig.size(m, pb.g, kLowV, rv);
  else
    wk.lsig.size(m, pb.g, -1, 0);
}

}  // namespace

void LowWork::size(int m, int g, int kind_, int r_) {
  kind = kind_;
  r = kind_ < 0 ? 0 : r_;
  delta = scratch(m, g);
  lmat = scratch(m, r);
  mmat = scratch(r, r, g);
  dinv = scratch(m, g);
  lf = scratch(m, r, g);
  pe = scratch(m, r, g);
  qe = scratch(m, r, g);
  scr = scratch(lowrankscratch(r));
  mode.assign(std::size_t(g), kFormDense);
}

Lowrank LowWork::form() {
  return {r, int(mode.size()), dinv.data(), lf.data(), pe.data(), qe.data(),
          mode.data()};
}

Work::Work(const Problem& pb)
    : wsum(scratch(pb.ne)),
      vvt(scratch(pb.m, pb.m)),
      xproj(scratch(pb.p, pb.m)),
      mu(scratch(pb.m, pb.g)),
      nk(scratch(pb.g)),
      rsum(scratch(pb.m, pb.g)),
      amat(scratch(pb.m, pb.m, pb.g)),
      bmat(scratch(pb.m, pb.m, pb.g)),
      binv(scratch(pb.m, pb.m, pb.g)),
      cmat(scratch(pb.m, pb.m, pb.g)),
      smat(scratch(pb.m, pb.m, pb.g)),
      ginv(scratch(pb.m, pb.m, pb.g)),
      dsum(scratch(pb.qb, pb.qb, pb.g)),
      thsum(scratch(pb.g)),
      chat(scratch(pb.qc, pb.g)),
      sigsum(scratch(pb.ne, pb.g)),
      bstep(scratch(pb.p, pb.g)),
      left(std::size_t(pb.g), 0),
      stack(scratch(pb.m, pb.m, pb.g)),
      arena(stepscratch(pb)) {}

// The largest sum of takes of one chain of calls, routine by routine, with
// the block scratch at its largest (a full block, the largest rank of a
// structured form, qb + qc) and the m by m by g scratch passed in as stack;
// the profile passes of rescaled data (ys != 1) take one more block, the
// rescaled rows.
std::size_t stepscratch(const Problem& pb) {
  const int m = pb.m, g = pb.g, qb = pb.qb, qc = pb.qc,
            rb = std::min(blockrows(m), std::max(pb.n, 1)), rl = qb + qc;
  const auto R = [](int a, int b = 1, int c = 1) {
    return Arena::room(scratchsize(a, b, c));
  };
  const std::size_t yb = pb.ys != 1.0 ? R(rb, m) : 0,
                    inv = 3 * R(m, m),
                    cov = R(g) + std::max(R(m, qb) + R(m, m), inv),
                    pool = R(g) + inv,
                    est = 2 * R(g) + R(rb, m) + 2 * R(rb) + R(rb, rl) + R(m) +
                          yb,
                    dsum = 2 * R(qb, m, g) + 2 * R(qb, qb, g) + R(qb, g) +
                           R(rb, m) + 2 * R(rb, qb) + 3 * R(qb, m, g) +
                           R(m, qb, g) + R(qb, m) + R(qb, qb) + yb,
                    csum = R(qc, m, g) + R(g) + R(qc, qc, g),
                    ebsum = 2 * R(m, g) + R(m, 3) + R(m, 4) + 2 * R(rb, m) +
                            R(rb, rl) + yb,
                    gls = 2 * R(m, g) + 2 * R(pb.ne, g) + R(pb.p, g) +
                          R(g) + 3 * R(pb.p, pb.p) + 2 * R(m) + R(pb.p);
  return std::max({cov, pool, est, dsum, csum, ebsum, gls});
}

int observe(Engine& e, const int* obs) {
  const Problem& pb = e.pb;
  auto gp = std::make_shared<Gaps>();
  const int st = gapsetup(pb.y, obs, pb.n, pb.m, pb.qc, pb.g, *gp);
  if (st != 0) return st;
  // The patterns hold the engine's own copies of the observed values, the
  // only ones the observed-cell steps read: rescaled data are rescaled
  // there once, to the values gapsetup takes from y (1 / ys) formed whole.
  if (pb.ys != 1.0) {
    const double r = 1.0 / pb.ys;
    for (double& a : gp->ypack) a *= r;
    for (double& a : gp->yfill) a *= r;
  }
  // The observed-cell steps take their scratch from the same arena, and
  // their forms' arrays are reserved once here.
  e.wk.arena.reserve(gapscratch(pb, *gp));
  gapreserve(pb, *gp);
  e.gaps = std::move(gp);
  return CORVANE_OK;
}

// Only Whole or not is decided at the problem's level; the observed-cell
// passes set the component flags and apply the rest of the rule pattern by
// pattern, so they are passed unset here.
BlockRoute steproute(const Engine& e) {
  const Gaps* gp = e.gaps.get();
  if (gp == nullptr) return patternroute(1, e.pb.m, e.pb.m, false, false,
                                         false, false);
  const int o = gp->cstart[1] - gp->cstart[0];
  return patternroute(gp->npat, o, e.pb.m, false, false, false, false);
}

int checkproblem(const Problem& pb) {
  const int dims[] = {pb.n, pb.m, pb.p, pb.qb, pb.qc, pb.ne, pb.g};
  for (int i = 0; i < 7; ++i)
    if (dims[i] < 1) return CORVANE_BAD_N - i;
  // The error-variance update divides by each column sum of w.
  const CMat wm{pb.w, pb.m, pb.ne, pb.m};
  for (int j = 1; j <= pb.ne; ++j) {
    double s = 0.0;
    for (int i = 1; i <= pb.m; ++i) s += wm(i, j);
    if (s == 0.0) return CORVANE_BAD_W;
  }
  return CORVANE_OK;
}

int prepare(Engine& e) {
  const Problem& pb = e.pb;
  Work& wk = e.wk;
  e.primed = false;
  const CMat wm{pb.w, pb.m, pb.ne, pb.m};
  const Vec ws{wk.wsum.data(), pb.ne};
  for (int j = 1; j <= pb.ne; ++j) {
    double s = 0.0;
    for (int i = 1; i <= pb.m; ++i) s += wm(i, j);
    ws(j) = s;
  }
  int info = 0;
  projx(pb.x, wk.xproj.data(), pb.m, pb.p, info);
  if (info != 0) return info;
  blas::gemm('N', 'T', pb.m, pb.m, pb.qc, 1.0, pb.v, pb.m, pb.v, pb.m, 0.0,
             wk.vvt.data(), pb.m);
  lowkinds(pb, wk);
  return CORVANE_OK;
}

// One EM iteration over the problem's observed patterns: complete data
// are the sole pattern "all observed", the rows of y in place, and a mask's
// patterns are those of e.gaps. The route of each (pattern, component) is
// patternroute's: on the sole pattern all observed the level-3 passes
// (wholepasses), else the observed-cell routes, chosen per component and
// pattern within the passes (cellpasses). Either leaves its sums (Sums) in
// this frame, and the one update makes the new parameters from them. Every
// accumulation sees the parameters in force when the iteration began; they
// change only in update(). The E-step reports a profile with no usable
// density only through its log-likelihood, kLoglikFail; a real
// log-likelihood cannot take that value, since each profile contributes at
// most log pro(k) + log f_k, bounded by a few thousand times m.
int step(Engine& e, const Theta& par, double& loglik, double* tau) {
  Work& wk = e.wk;
  e.primed = false;
  const Frame fr(wk.arena);
  const bool whole = steproute(e) == BlockRoute::Whole;
  Sums sm{};
  GapState st{};
  // With every theta_k = 0 the shared effect drops out of the observed-cell
  // iteration: chat_k = V_k h_k = 0, V_k = 0 and theta_k stays 0, whatever
  // v is. Its passes then take the model with one shared column of zeros,
  // whose structured passes do not depend on v's width, and chat (qc by g)
  // is 0.
  Problem md = e.pb;
  const bool vnone = !whole && allzero(par.theta, md.g);
  if (vnone) {
    md.qc = 1;
    md.v = e.gaps->vzero.data();
  }
  int info = whole ? wholepasses(e, par, loglik, tau, sm)
                   : gappasses(md, *e.gaps, par.pro, par.beta, par.sigma,
                               par.dmat, par.theta, tau, loglik, sm, st,
                               wk.arena);
  if (info != 0) return info;
  info = update(md, sm, par.pro, par.beta, par.sigma, par.dmat, par.theta,
                wk.arena);
  if (info != 0) {
    // The observed-cell passes report no log-likelihood for an iteration
    // that did not complete.
    if (!whole) loglik = kLoglikFail;
    return info;
  }
  if (!whole) {
    gapkeep(*e.gaps, st);
    if (vnone) std::fill(e.gaps->chat.begin(), e.gaps->chat.end(), 0.0);
  }
  e.primed = true;
  return CORVANE_OK;
}

Inputs::Inputs(const Problem& pb)
    : beta(scratch(pb.p, pb.g)),
      sigma(scratch(pb.ne, pb.g)),
      dmat(scratch(pb.qb, pb.qb, pb.g)),
      theta(scratch(pb.g)) {}

Best::Best(const Problem& pb)
    : in(pb), pro(scratch(pb.g)), next(scratch(pb.g)) {}

void Inputs::record(const Theta& par) {
  std::copy(par.beta, par.beta + beta.size(), beta.begin());
  std::copy(par.sigma, par.sigma + sigma.size(), sigma.begin());
  std::copy(par.dmat, par.dmat + dmat.size(), dmat.begin());
  std::copy(par.theta, par.theta + theta.size(), theta.begin());
}

int stoprule(const double* lk, int it, int itmax, double tol) {
  assert(0 <= it && it <= itmax);
  if (it > 10) {
    const CVec h{lk, itmax};
    const double cur = h(it), old = h(it - 10);
    if (!(std::fabs(cur - old) > std::fabs(tol * cur))) return 1;
  }
  return it >= itmax ? 2 : 0;
}

double limitgap(const double* lk, int t) {
  assert(t >= 3);
  const CVec h{lk, t};
  const double d = h(t) - h(t - 1), dprev = h(t - 1) - h(t - 2);
  // An infinite lk(t) would pass the rounding test against an infinite floor.
  if (!std::isfinite(d)) return HUGE_VAL;
  if (std::fabs(d) <= 1000.0 * DBL_EPSILON * std::fabs(h(t))) return 0.0;
  if (dprev != 0.0) {
    const double a = d / dprev;
    if (a < 0.0) return std::fabs(d);
    if (a < 1.0) return std::fabs(d) / (1.0 - a);
  }
  return HUGE_VAL;
}

int limitrule(const double* lk, int it, int itmax, double tol) {
  assert(0 <= it && it <= itmax);
  if (it >= 4 && limitgap(lk, it) <= tol && limitgap(lk, it - 1) <= tol)
    return 1;
  return it >= itmax ? 2 : 0;
}

int stopcode(int rule, const double* lk, int it, int itmax, double tol) {
  assert(rule == kRuleRelative || rule == kRuleLimit);
  return rule == kRuleLimit ? limitrule(lk, it, itmax, tol)
                            : stoprule(lk, it, itmax, tol);
}

int verdict(const Problem& pb, int rule, const double* lk, int it, int itmax,
            double tol) {
  if (pb.exact != 0 && it >= 2) {
    const CVec h{lk, itmax};
    if (h(it) < h(it - 1) - 1000.0 * DBL_EPSILON * std::fabs(h(it)))
      return kStopFell;
  }
  return stopcode(rule, lk, it, itmax, tol);
}

// The rule is applied before the first iteration as after each one, so the
// iterations done depend on the history alone, not on how kmax cuts it.
int run(Engine& e, const Theta& par, int itmax, double tol, int rule,
        int kmax, double* lk, int& it, int& stop, double& loglik, double* tau,
        Inputs* inputs, Best* best) {
  assert(0 <= it && it <= itmax && kmax >= 0);
  assert(best == nullptr || inputs != nullptr);
  const Vec h{lk, itmax};
  const std::size_t g = std::size_t(e.pb.g);
  stop = verdict(e.pb, rule, lk, it, itmax, tol);
  for (int t = 1; t <= kmax && stop == 0; ++t) {
    if (inputs != nullptr) inputs->record(par);
    if (best != nullptr) std::copy(par.pro, par.pro + g, best->next.begin());
    const int info = step(e, par, loglik, tau);
    if (info != 0) return info;
    ++it;
    h(it) = loglik;
    if (best != nullptr && (best->it == 0 || loglik > best->lk)) {
      best->in = *inputs;
      best->pro = best->next;
      best->lk = loglik;
      best->it = it;
    }
    stop = verdict(e.pb, rule, lk, it, itmax, tol);
  }
  return CORVANE_OK;
}

// Condition on the predicted shared effects: mean x beta_k + v chat_k and
// covariance B_k, both of the last step's input parameters, over the
// patterns by the route of the step (steproute); the log-likelihood of
// this E-step is not kept. The complete-data means are shifted in place,
// so a second closing needs a new step first.
int closing(Engine& e, const double* pro, double* tau, int* cluster) {
  if (!e.primed) return CORVANE_ENGINE_NOT_READY;
  e.primed = false;
  const int info = steproute(e) == BlockRoute::Whole
                       ? wholeclose(e, pro, tau)
                       : gapclose(e.pb, *e.gaps, pro, tau, e.wk.arena);
  if (info != 0) return info;
  classify(e.pb, tau, cluster);
  return CORVANE_OK;
}

long long nparams(int ncov, int cflag, int g, int p, int qb, int qc, int ne,
                  int equal) {
  const long long G = g, Q = qb;
  long long dd = 0;
  switch (ncov) {
    case 1: dd = Q * (Q + 1) / 2; break;
    case 2: dd = Q; break;
    case 3: dd = G * Q * (Q + 1) / 2; break;
    case 4: dd = G * Q; break;
    case 5: dd = G; break;
    default: dd = 0;
  }
  const long long dc = cflag > 0 ? G * qc : 0;
  const long long de = equal != 0 ? ne : G * ne;
  return dd + dc + de + G * (p + 1LL) - 1;
}

void criteria(const Problem& pb, double loglik, double& bic, double& aic) {
  const double d =
      double(nparams(pb.ncov, pb.cflag, pb.g, pb.p, pb.qb, pb.qc, pb.ne,
                     pb.equal));
  bic = -2.0 * loglik + d * std::log(double(pb.n));
  aic = -2.0 * loglik + 2.0 * d;
}

}  // namespace corvane
