// The cycle of the accelerated fit (accel.hpp): SQUAREM stretches over the
// map evaluations, the boundary trial, the release of held blocks at
// convergence, the tail of plain steps under the stopping rule, and the
// closing iterations, as a machine of stages that a host resumes piece by
// piece.
#include "driver/accel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/scratch.hpp"

namespace corvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// SQUAREM's own test on the length of a step: only a step of exactly 0
// (a fixed point, or the converged point returned as its own image) ends a
// stretch by it.
constexpr double kStepTol = 1e-300;

bool allfinite(const double* a, int len) {
  for (int i = 0; i < len; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// Equal element by element, NaN equal to NaN.
bool same(const double* a, const double* b, int len) {
  for (int i = 0; i < len; ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// |a|^2 as a symmetric rank-k product a' a, the BLAS routine that forms it
// for finite vectors (so the step length does not depend on the order of a
// hand-written sum), in extended precision otherwise.
double sqnorm(const double* a, int len) {
  if (!allfinite(a, len)) {
    long double s = 0.0L;
    for (int i = 0; i < len; ++i) s += (long double)a[i] * a[i];
    return double(s);
  }
  double s = 0.0;
  blas::syrk('U', 'T', 1, len, 1.0, a, len, 0.0, &s, 1);
  return s;
}

// max |b - a| / max(|a|, sc) over len entries; NaN when one is.
double relchange(const double* a, const double* b, int len, double sc) {
  double m = 0.0;
  for (int i = 0; i < len; ++i) {
    const double r = std::fabs(b[i] - a[i]) / std::max(std::fabs(a[i]), sc);
    if (std::isnan(r)) return kNaN;
    m = std::max(m, r);
  }
  return m;
}

// The limit rule's gap after t values of h, +infinity below three.
double gap(const double* h, int t) { return t < 3 ? HUGE_VAL : limitgap(h, t); }

}  // namespace

int checksettings(const AccelSettings& s) {
  const bool ok = s.itmax >= 1 && (s.rule == kRuleRelative || s.rule == kRuleLimit) &&
                  s.chunk >= 1 && s.trial_every >= 1 && s.tail_steps >= 1 &&
                  s.tail_retries >= 0 && s.limit_steps >= 1 && s.cache >= 1 &&
                  s.tol >= 0.0 && std::isfinite(s.scale) && s.scale > 0.0 &&
                  !std::isnan(s.inc) && s.boundary >= 0.0 && s.release >= 0.0 &&
                  s.round_eps >= 0.0 && !std::isnan(s.lltol);
  return ok ? 0 : -1;
}

Accel::Accel(Engine& e, const AccelSettings& st, double* lk, Inputs& inputs,
             double* tau)
    : e_(e), st_(st), lk_(lk), inputs_(inputs), tau_(tau) {
  const Problem& pb = e.pb;
  g_ = pb.g;
  p_ = pb.p;
  qb_ = pb.qb;
  ne_ = pb.ne;
  ns_ = pb.equal == 1 ? ne_ : ne_ * g_;
  dkind_ = pb.ncov <= 0  ? 0
           : pb.ncov == 1 ? 1
           : pb.ncov == 2 ? 2
           : pb.ncov == 4 ? 4
           : pb.ncov == 5 ? 5
                          : 3;
  nd_ = dkind_ == 0 ? 0 : (dkind_ == 1 || dkind_ == 2) ? 1 : g_;
  chol_ = dkind_ == 1 || dkind_ == 3;
  ob_ = g_;
  os_ = ob_ + p_ * g_;
  od_ = os_ + ne_ * g_;
  ot_ = od_ + qb_ * qb_ * g_;
  npar_ = ot_ + g_;
  nzmax_ = g_ + p_ * g_ + ns_ + g_ * qb_ * (qb_ + 1) / 2 + g_;
  const std::size_t nd = std::size_t(nd_), ng = std::size_t(g_);
  zerod_.assign(nd, 0);
  freedd_.assign(nd, 0);
  pfreed_.assign(nd, 0);
  cd_.assign(nd, 0);
  const std::size_t nt = pb.cflag != 0 ? ng : 0;
  zerot_.assign(nt, 0);
  freedt_.assign(nt, 0);
  ct_.assign(nt, 0);
  projr_.assign(nd, 0);
  pr_.assign(nd, 0);
  projv_ = scratch(qb_ * qb_, std::max(nd_, 1));
  pv_ = scratch(qb_ * qb_, nd_ + 1);
  slots_.resize(std::size_t(st.cache) + 1);
  for (Slot& s : slots_) {
    s.z = scratch(nzmax_);
    s.zout = scratch(nzmax_);
    s.pin = scratch(npar_);
    s.pout = scratch(npar_);
  }
  order_.reserve(slots_.size());
  for (std::vector<double>* v : {&cur_, &scur_, &best_, &lastok_, &out_,
                                 &out2_, &nxt_})
    *v = scratch(npar_);
  for (std::vector<double>* v : {&zp_, &z1_, &z2_, &q1_, &q2_, &zn_, &zn2_,
                                 &final_})
    *v = scratch(nzmax_);
  ma_ = scratch(qb_, qb_);
  mb_ = scratch(qb_, qb_);
  mc_ = scratch(qb_, qb_);
  mt_ = scratch(qb_, qb_);
  mw_ = scratch(qb_, qb_);
  ev_ = scratch(qb_);
  ez_ = scratch(qb_, qb_);
  // The eigen problem's work arrays at the sizes the routine asks for.
  isuppz_.assign(2 * std::size_t(qb_), 0);
  double lw = 0.0;
  int liw = 0, info = 0;
  blas::syevrl(qb_, ma_.data(), qb_, ev_.data(), ez_.data(), qb_,
               isuppz_.data(), &lw, -1, &liw, -1, info);
  work_ = scratch(std::max(int(lw), 26 * qb_));
  iwork_.assign(std::size_t(std::max(liw, 10 * qb_)), 0);
  bestlk_ = -HUGE_VAL;
}

Theta Accel::view(double* par) const {
  return {par, par + ob_, par + os_, par + od_, par + ot_};
}

// One engine iteration from in into out (in is copied there first), its
// log-likelihood kept in the history; none (limit) when guard is set and
// the history holds itmax - 1 values, as the last of itmax is the closing
// one's. keepbest keeps the input of the best iteration.
int Accel::step(const double* in, double* out, double& ll, bool& limit,
                bool guard, bool keepbest) {
  limit = false;
  if (guard && len_ >= st_.itmax - 1) {
    limit = true;
    return 0;
  }
  std::copy(in, in + npar_, out);
  const Theta th = view(out);
  inputs_.record(th);
  const int info = corvane::step(e_, th, ll, tau_);
  if (info != 0) return info;
  lk_[len_++] = ll;
  if (keepbest && ll > bestlk_) {
    std::copy(in, in + npar_, best_.begin());
    bestlk_ = ll;
  }
  return 0;
}

// The map at coordinates z, remembered by z: input and output parameters,
// the log-likelihood at the input, the output's coordinates, and whether
// all are usable. An evaluation at the iteration limit is not remembered.
Accel::Slot& Accel::eval(const double* z) {
  for (int i : order_) {
    Slot& s = slots_[std::size_t(i)];
    if (s.nz == nz_ && same(s.z.data(), z, nz_)) return s;
  }
  int sp = 0;
  while (std::find(order_.begin(), order_.end(), sp) != order_.end()) ++sp;
  Slot& s = slots_[std::size_t(sp)];
  std::copy(z, z + nz_, s.z.begin());
  s.nz = nz_;
  fromvec(z, s.pin.data());
  const bool fin = allfinite(s.pin.data(), npar_);
  bool limit = false;
  int status = 1;
  double ll = 0.0;
  if (fin) status = step(s.pin.data(), s.pout.data(), ll, limit, true, true);
  s.ok = fin && !limit && status == 0;
  if (limit) return s;
  if (s.ok) {
    s.ll = ll;
    tovec(s.pout.data(), s.zout.data());
    s.ok = allfinite(s.zout.data(), nz_);
    if (allfinite(s.pout.data(), npar_)) {
      std::copy(s.pout.begin(), s.pout.end(), lastok_.begin());
      hasok_ = true;
    }
  }
  order_.insert(order_.begin(), sp);
  if (int(order_.size()) > st_.cache) order_.pop_back();
  return s;
}

// SQUAREM's objective: minus the log-likelihood at z.
double Accel::objf(const double* z) {
  phase_ = 0;
  const Slot& s = eval(z);
  return s.ok ? -s.ll : kNaN;
}

// SQUAREM's map: the plain EM step at z, into out. A failure of one of the
// cycle's two plain steps stalls the stretch; at the extrapolated point it
// is SQUAREM's to handle (NaN). Every trial_every iterations the boundary
// trial runs from the plain step's output and restarts the stretch on new
// coordinates when it moved blocks. When z is the image of a remembered
// point and that pair meets the stopping rule, the fit has converged and z
// is its own image.
Accel::Signal Accel::fixpt(const double* z, double* out) {
  ++phase_;
  const Slot& s = eval(z);
  if (!s.ok) {
    if (phase_ <= 2) return kStall;
    std::fill(out, out + nz_, kNaN);
    return kGo;
  }
  if (len_ - trialat_ >= st_.trial_every) {
    trialat_ = len_;
    if (trial(s.pout.data(), nxt_.data())) return kRestart;
  }
  for (std::size_t i = 1; i < order_.size(); ++i) {
    const Slot& e0 = slots_[std::size_t(order_[i])];
    if (!(e0.ok && same(e0.zout.data(), z, nz_))) continue;
    if (test(e0.pin.data(), e0.pout.data(), e0.ll, s.ll)) {
      done_ = true;
      std::copy(z, z + nz_, final_.begin());
      std::copy(z, z + nz_, out);
      return kGo;
    }
    break;
  }
  std::copy(s.zout.begin(), s.zout.begin() + nz_, out);
  return kGo;
}

bool Accel::test(const double* a, const double* b, double lla,
                 double llb) const {
  const double n = double(e_.pb.n), s = st_.scale, s2 = s * s;
  double d = 0.0;
  for (int k = 0; k < g_; ++k) {
    const double x = std::fabs(b[k] - a[k]);
    if (std::isnan(x)) return false;
    d = std::max(d, x);
  }
  const double parts[4] = {relchange(a + ob_, b + ob_, p_ * g_, s),
                           relchange(a + os_, b + os_, ne_ * g_, s2),
                           relchange(a + od_, b + od_, qb_ * qb_ * g_, s2),
                           relchange(a + ot_, b + ot_, g_, s2)};
  for (double x : parts) {
    if (std::isnan(x)) return false;
    d = std::max(d, x);
  }
  const double fl = std::max(st_.tol * st_.tol,
                             st_.round_eps * DBL_EPSILON * std::fabs(llb) / n);
  return d <= st_.tol && std::fabs(llb - lla) / n <= fl;
}

double Accel::maxlk() const {
  double m = -HUGE_VAL;
  for (int i = 0; i < len_; ++i) m = std::max(m, lk_[i]);
  return m;
}

void Accel::start(const double* par) {
  double ll = 0.0;
  bool lim = false;
  const int info = step(par, cur_.data(), ll, lim, false, true);
  if (info != 0) {
    status_ = info;
    stage_ = kEnded;
    return;
  }
  held(cur_.data());
  done_ = false;
  stage_ = kRunTop;
}

// A stretch of SQUAREM from cur: its coordinates, its budget of map
// evaluations, the objective at its start.
void Accel::beginstretch() {
  nz_ = tovec(cur_.data(), zp_.data());
  std::copy(cur_.begin(), cur_.end(), scur_.begin());
  if (!allfinite(zp_.data(), nz_)) {
    afterstretch(1);
    return;
  }
  maxit_ = std::max(1, std::min(st_.chunk, st_.itmax - st_.limit_steps - len_));
  phase_ = 0;
  feval_ = 0;
  stepmax_ = 1.0;
  lold_ = objf(zp_.data());
  stage_ = kCycle;
}

// One cycle of SQUAREM (first-order, the step length of its third scheme,
// sqrt(|r|^2 / |v|^2), between 1 and a maximum that grows fourfold when
// reached and shrinks when the extrapolation is refused): two plain steps,
// the extrapolated point and its image, kept when minus its log-likelihood
// is at most inc above the last, else the second plain step.
void Accel::cycle() {
  if (feval_ >= maxit_) {
    endstretch(0);
    return;
  }
  const int nz = nz_;
  Signal sg = fixpt(zp_.data(), z1_.data());
  if (sg != kGo) {
    endstretch(sg == kStall ? 1 : 2);
    return;
  }
  ++feval_;
  for (int i = 0; i < nz; ++i) q1_[std::size_t(i)] = z1_[std::size_t(i)] - zp_[std::size_t(i)];
  const double sr2 = sqnorm(q1_.data(), nz);
  if (std::sqrt(sr2) < kStepTol) {
    std::copy(z1_.begin(), z1_.begin() + nz, zp_.begin());
    endstretch(0);
    return;
  }
  sg = fixpt(z1_.data(), z2_.data());
  if (sg != kGo) {
    endstretch(sg == kStall ? 1 : 2);
    return;
  }
  ++feval_;
  for (int i = 0; i < nz; ++i) q2_[std::size_t(i)] = z2_[std::size_t(i)] - z1_[std::size_t(i)];
  if (std::sqrt(sqnorm(q2_.data(), nz)) < kStepTol) {
    std::copy(z2_.begin(), z2_.begin() + nz, zp_.begin());
    endstretch(0);
    return;
  }
  // v = q2 - q1 into q2.
  for (int i = 0; i < nz; ++i) q2_[std::size_t(i)] -= q1_[std::size_t(i)];
  const double sv2 = sqnorm(q2_.data(), nz);
  double alpha = std::sqrt(sr2 / sv2);
  alpha = std::max(1.0, std::min(stepmax_, alpha));
  const double a2 = alpha * alpha, ta = 2.0 * alpha;
  for (int i = 0; i < nz; ++i) {
    const std::size_t j = std::size_t(i);
    zn_[j] = zp_[j] + ta * q1_[j] + a2 * q2_[j];
  }
  if (std::fabs(alpha - 1.0) > 0.01) {
    sg = fixpt(zn_.data(), zn2_.data());
    if (sg != kGo) {
      endstretch(sg == kStall ? 1 : 2);
      return;
    }
    ++feval_;
    std::swap(zn_, zn2_);
  }
  bool nan = false;
  for (int i = 0; i < nz; ++i) nan = nan || std::isnan(zn_[std::size_t(i)]);
  double lnew = 0.0;
  bool refuse = nan;
  if (!nan) {
    lnew = objf(zn_.data());
    refuse = std::isnan(lnew) || lnew > lold_ + st_.inc;
  }
  if (refuse) {
    std::copy(z2_.begin(), z2_.begin() + nz, zn_.begin());
    lnew = objf(z2_.data());
    if (alpha == stepmax_) stepmax_ = std::max(1.0, stepmax_ / 4.0);
    alpha = 1.0;
  }
  if (alpha == stepmax_) stepmax_ = 4.0 * stepmax_;
  std::swap(zp_, zn_);
  if (!std::isnan(lnew)) lold_ = lnew;
}

// The end of a stretch: kind 0 when SQUAREM ended (the converged point, or
// the one it reached), 1 when it stalled (the last usable map output), 2
// when the boundary trial moved blocks (the point after its iteration).
void Accel::endstretch(int kind) {
  const double* good = hasok_ ? lastok_.data() : scur_.data();
  if (kind == 2) {
    std::copy(nxt_.begin(), nxt_.end(), cur_.begin());
  } else if (kind == 1) {
    std::copy(good, good + npar_, cur_.begin());
  } else if (done_) {
    fromvec(final_.data(), cur_.data());
  } else if (allfinite(zp_.data(), nz_)) {
    fromvec(zp_.data(), cur_.data());
  } else {
    std::copy(good, good + npar_, cur_.begin());
    kind = 1;
  }
  afterstretch(kind);
}

// After a stretch (kind as in endstretch): SQUAREM again after a restart;
// plain EM after a stall; after a stretch that did not converge, SQUAREM
// again unless (limit rule) it raised the log-likelihood by less than the
// tolerance, as when it circles a variance near its boundary; after
// convergence, the release of the blocks held, and SQUAREM again when one
// is released.
void Accel::afterstretch(int kind) {
  if (kind == 2) {
    stage_ = kRunTop;
    return;
  }
  if (kind == 1) {
    stage_ = kTailTop;
    return;
  }
  if (!done_) {
    if (st_.rule == kRuleLimit && maxlk() - before_ < st_.lltol) {
      retries_ = st_.tail_retries;
      stage_ = kTailTop;
    } else {
      stage_ = kRunTop;
    }
    return;
  }
  if (release(cur_.data(), nxt_.data()) || dirrelease(cur_.data(), nxt_.data())) {
    std::copy(nxt_.begin(), nxt_.end(), cur_.begin());
    stage_ = kRunTop;
    return;
  }
  stage_ = kTailTop;
}

void Accel::tailtop() {
  retry_ = false;
  if (st_.rule == kRuleLimit) {
    done_ = false;
    tailstart_ = len_;
  } else {
    hasprev_ = false;
  }
  stage_ = kTail;
}

// One plain step of the tail. Under the limit rule the fit has converged
// when, over at least limit_steps steps, the estimated remaining gain is at
// most the tolerance at the last two; after tail_steps steps that still
// climb the acceleration resumes (at most tail_retries times). Under rule 0
// the tail ends when the parameter test holds between two steps.
void Accel::tail() {
  if (len_ >= st_.itmax - 1 || (st_.rule != kRuleLimit && done_)) {
    outer();
    return;
  }
  double ll = 0.0;
  bool lim = false;
  const int info = step(cur_.data(), out_.data(), ll, lim, true, true);
  if (info != 0) {
    status_ = info;
    stage_ = kEnded;
    return;
  }
  if (st_.rule == kRuleLimit) {
    std::swap(cur_, out_);
    const double* h = lk_ + tailstart_;
    const int k = len_ - tailstart_;
    if (k >= st_.limit_steps && gap(h, k) <= st_.lltol &&
        gap(h, k - 1) <= st_.lltol) {
      done_ = true;
      outer();
    } else if (k >= st_.tail_steps && h[k - 1] > h[0] &&
               retries_ < st_.tail_retries) {
      retry_ = true;
      ++retries_;
      outer();
    }
    return;
  }
  if (hasprev_ && test(cur_.data(), out_.data(), prev_, ll)) done_ = true;
  prev_ = ll;
  hasprev_ = true;
  std::swap(cur_, out_);
}

// After the tail: the acceleration again when the tail asked for it and
// there is room, else the closing iterations.
void Accel::outer() {
  if (done_ || !retry_ || len_ >= st_.itmax - st_.limit_steps) {
    stage_ = kFinal;
    return;
  }
  done_ = false;
  stage_ = kRunTop;
}

// One plain iteration from the point reached, whose output is the fit, as
// corvane_ ends with its last iteration; under the exact M-steps, when its
// log-likelihood is below the best of the history, the iteration from the
// best point instead, so that the fit is never below a point it visited.
void Accel::closing() {
  double ll = 0.0;
  bool lim = false;
  int info = step(cur_.data(), out_.data(), ll, lim, false, false);
  if (info == 0 && e_.pb.exact != 0 && bestlk_ > ll)
    info = step(best_.data(), out_.data(), ll, lim, false, false);
  status_ = info;
  stage_ = kEnded;
}

int Accel::resume(int kmax) {
  const long long target = len_ + (long long)std::max(kmax, 1);
  while (stage_ != kEnded && len_ < target) {
    switch (stage_) {
      case kRunTop:
        if (!done_ && len_ < st_.itmax - st_.limit_steps) {
          before_ = maxlk();
          beginstretch();
        } else {
          stage_ = kTailTop;
        }
        break;
      case kCycle: cycle(); break;
      case kTailTop: tailtop(); break;
      case kTail: tail(); break;
      case kFinal: closing(); break;
      default: stage_ = kEnded;
    }
  }
  return stage_ == kEnded ? 1 : 0;
}

}  // namespace corvane
