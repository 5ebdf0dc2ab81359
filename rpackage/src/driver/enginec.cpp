#include "driver/enginec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "corvane.h"
#include "driver/accel.hpp"
#include "driver/engine.hpp"
#include "steps/gaps.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"

// The handle: the engine, the posterior storage its iterations write, the
// input parameters of the last iteration, and the history of the current
// run (lk(1..it) of a run begun with room for itmax under the stopping rule
// of code rule; itmax = 0 before the first run). fixed is set by the first
// iteration or mask, after which no mask is taken; started by the first
// iteration, pooled by the choice of the error variances and exactset by
// that of the M-steps: after the first iteration neither choice is taken,
// and each only once.
struct corvane_engine {
  corvane::Engine e;
  std::vector<double> tau;
  corvane::Inputs inputs;
  corvane::Best best;
  std::vector<double> lk;
  // The accelerated fit under way (corvane_engine_accel), whose history is
  // lk.
  std::unique_ptr<corvane::Accel> accel;
  int itmax = 0, it = 0, rule = 0;
  bool fixed = false, started = false, pooled = false, exactset = false;
  explicit corvane_engine(const corvane::Problem& pb)
      : e(pb), tau(corvane::scratch(pb.n, pb.g)), inputs(pb), best(pb) {}
};

// Nothing unwinds into the host: a failed allocation, the only exception
// that can arise, becomes CORVANE_NO_MEMORY.
extern "C" int corvane_engine_new(const double* y, int n, int m, int p,
                                  int qb, int qc, int ne, int g,
                                  const double* x, const double* u,
                                  const double* v, const double* w, int ncov,
                                  int cflag, corvane_engine** out) {
  if (out == nullptr) return CORVANE_ENGINE_BAD_CALL;
  *out = nullptr;
  const corvane::Problem pb{y, n, m, p, qb, qc, ne, g, x, u, v, w, ncov, cflag};
  // Runs before the handle is built because the dimensions size every work array.
  const int bad = corvane::checkproblem(pb);
  if (bad != 0) return bad;
  try {
    // Until release(), the unique_ptr frees the engine when prepare() fails or throws.
    auto h = std::make_unique<corvane_engine>(pb);
    const int info = corvane::prepare(h->e);
    if (info != 0) return info;
    *out = h.release();
    return CORVANE_OK;
  } catch (...) {
    return CORVANE_NO_MEMORY;
  }
}

extern "C" void corvane_engine_free(corvane_engine* e) { delete e; }

// A mask with every cell observed leaves the engine on the complete-data
// path, so its results are those of an engine without a mask.
extern "C" int corvane_engine_observe(corvane_engine* e, const int* obs) {
  if (e == nullptr || obs == nullptr || e->fixed)
    return CORVANE_ENGINE_BAD_CALL;
  try {
    const int st = corvane::observe(e->e, obs);
    if (st < 0) return st;
    e->fixed = true;
    return CORVANE_OK;
  } catch (...) {
    return CORVANE_NO_MEMORY;
  }
}

// The switch lives in the problem, so the steps and the parameter count of
// the closing phase read the same value.
extern "C" int corvane_engine_equal(corvane_engine* e, int flag) {
  if (e == nullptr || (flag != 0 && flag != 1) || e->started || e->pooled)
    return CORVANE_ENGINE_BAD_CALL;
  e->pooled = true;
  e->e.pb.equal = flag;
  return CORVANE_OK;
}

extern "C" int corvane_engine_exact(corvane_engine* e, int flag) {
  if (e == nullptr || (flag != 0 && flag != 1) || e->started || e->exactset)
    return CORVANE_ENGINE_BAD_CALL;
  e->exactset = true;
  e->e.pb.exact = flag;
  return CORVANE_OK;
}

extern "C" int corvane_engine_routes(corvane_engine* e, int flag) {
  if (e == nullptr || (flag != 0 && flag != 1) || e->started)
    return CORVANE_ENGINE_BAD_CALL;
  e->e.routes = flag != 0;
  return CORVANE_OK;
}

// The scaled profile passes take one more block of scratch from the arena,
// reserved here so that no iteration allocates it.
extern "C" int corvane_engine_scale(corvane_engine* e, double s) {
  if (e == nullptr || !(s > 0.0) || !std::isfinite(s) || e->started ||
      e->fixed)
    return CORVANE_ENGINE_BAD_CALL;
  try {
    corvane::Problem pb = e->e.pb;
    pb.ys = s;
    e->e.wk.arena.reserve(corvane::stepscratch(pb));
    e->e.pb.ys = s;
    return CORVANE_OK;
  } catch (...) {
    return CORVANE_NO_MEMORY;
  }
}

extern "C" int corvane_engine_iterate(corvane_engine* e, int kmax,
                                      double* pro, double* beta,
                                      double* sigma, double* dmat,
                                      double* theta, double* lk, int* done) {
  if (e == nullptr || done == nullptr || kmax < 0 ||
      (kmax > 0 && lk == nullptr))
    return CORVANE_ENGINE_BAD_CALL;
  *done = 0;
  e->fixed = true;
  e->started = true;
  // A failing step leaves its parameters as they were, so the caller's set
  // is updated in place.
  const corvane::Theta par{pro, beta, sigma, dmat, theta};
  const corvane::Vec lkv{lk, kmax};
  try {
    for (int t = 1; t <= kmax; ++t) {
      double ll = 0.0;
      e->inputs.record(par);
      const int info = corvane::step(e->e, par, ll, e->tau.data());
      if (info != 0) return info;
      lkv(t) = ll;
      *done = t;
    }
    return CORVANE_OK;
  } catch (...) {
    e->e.primed = false;
    return CORVANE_NO_MEMORY;
  }
}

extern "C" int corvane_engine_run(corvane_engine* e, int fresh, int itmax,
                                  double tol, int rule, int kmax, double* pro,
                                  double* beta, double* sigma, double* dmat,
                                  double* theta, int* it, int* stop) {
  if (e == nullptr || it == nullptr || stop == nullptr || pro == nullptr ||
      beta == nullptr || sigma == nullptr || dmat == nullptr ||
      theta == nullptr || (fresh != 0 && fresh != 1) ||
      (rule != corvane::kRuleRelative && rule != corvane::kRuleLimit))
    return CORVANE_ENGINE_BAD_CALL;
  if (itmax < 1) return CORVANE_BAD_ITMAX;
  // A continued run keeps the itmax and the rule it began with.
  if (kmax < 0 ||
      (fresh == 0 && (e->itmax == 0 || itmax != e->itmax || rule != e->rule)))
    return CORVANE_ENGINE_BAD_CALL;
  e->fixed = true;
  e->started = true;
  try {
    if (fresh == 1) {
      // No run is begun until the history's storage is in place.
      e->itmax = 0;
      e->it = 0;
      e->best.it = 0;
      e->lk = corvane::scratch(itmax);
      e->itmax = itmax;
      e->rule = rule;
    }
    const corvane::Theta par{pro, beta, sigma, dmat, theta};
    double ll = 0.0;
    const int info =
        corvane::run(e->e, par, e->itmax, tol, e->rule, kmax, e->lk.data(),
                     e->it, *stop, ll, e->tau.data(), &e->inputs, &e->best);
    *it = e->it;
    return info;
  } catch (...) {
    e->e.primed = false;
    *it = e->it;
    *stop = 0;
    return CORVANE_NO_MEMORY;
  }
}

extern "C" int corvane_engine_best(const corvane_engine* e, double* pro,
                                   double* beta, double* sigma, double* dmat,
                                   double* theta, int* t) {
  if (e == nullptr || pro == nullptr || beta == nullptr || sigma == nullptr ||
      dmat == nullptr || theta == nullptr || t == nullptr || e->best.it == 0)
    return CORVANE_ENGINE_BAD_CALL;
  const corvane::Inputs& in = e->best.in;
  std::copy(e->best.pro.begin(), e->best.pro.end(), pro);
  std::copy(in.beta.begin(), in.beta.end(), beta);
  std::copy(in.sigma.begin(), in.sigma.end(), sigma);
  std::copy(in.dmat.begin(), in.dmat.end(), dmat);
  std::copy(in.theta.begin(), in.theta.end(), theta);
  *t = e->best.it;
  return CORVANE_OK;
}

extern "C" double corvane_engine_limitgap(const double* lk, int t) {
  if (lk == nullptr || t < 3) return HUGE_VAL;
  return corvane::limitgap(lk, t);
}

extern "C" int corvane_engine_history(const corvane_engine* e, double* lk) {
  if (e == nullptr || (lk == nullptr && e->it > 0))
    return CORVANE_ENGINE_BAD_CALL;
  std::copy(e->lk.begin(), e->lk.begin() + e->it, lk);
  return CORVANE_OK;
}

// The input parameters and chat are those of the last successful iteration,
// so they are written only while its state is there to close on.
extern "C" int corvane_engine_close(corvane_engine* e, const double* pro,
                                    double loglik, double* tau, int* cluster,
                                    double* chat, double* bic, double* aic,
                                    double* beta0, double* sigma0,
                                    double* dmat0, double* theta0, int* df) {
  if (e == nullptr || pro == nullptr || tau == nullptr || cluster == nullptr ||
      chat == nullptr || bic == nullptr || aic == nullptr ||
      beta0 == nullptr || sigma0 == nullptr || dmat0 == nullptr ||
      theta0 == nullptr || df == nullptr)
    return CORVANE_ENGINE_BAD_CALL;
  const corvane::Problem& pb = e->e.pb;
  const long long d = corvane::nparams(pb.ncov, pb.cflag, pb.g, pb.p, pb.qb,
                                       pb.qc, pb.ne, pb.equal);
  if (d > INT_MAX) return CORVANE_ENGINE_BAD_CALL;
  *df = int(d);
  try {
    if (e->e.primed) {
      const corvane::Inputs& in = e->inputs;
      const std::vector<double>& ch =
          e->e.gaps ? e->e.gaps->chat : e->e.wk.chat;
      std::copy(ch.begin(), ch.end(), chat);
      std::copy(in.beta.begin(), in.beta.end(), beta0);
      std::copy(in.sigma.begin(), in.sigma.end(), sigma0);
      std::copy(in.dmat.begin(), in.dmat.end(), dmat0);
      std::copy(in.theta.begin(), in.theta.end(), theta0);
    }
    const int info = corvane::closing(e->e, pro, tau, cluster);
    if (info != 0) return info;
    corvane::criteria(pb, loglik, *bic, *aic);
    return CORVANE_OK;
  } catch (...) {
    return CORVANE_NO_MEMORY;
  }
}

extern "C" int corvane_engine_posteriors(const corvane_engine* e, double* tau) {
  if (e == nullptr || tau == nullptr) return CORVANE_ENGINE_BAD_CALL;
  // Closing writes to the caller's tau, so these posteriors survive it.
  std::copy(e->tau.begin(), e->tau.end(), tau);
  return CORVANE_OK;
}

// The fit's parameters travel in one array in the engine layout (pro,
// beta, sigma, dmat, theta), allocated once per fit, as are the cycle's
// state and the history (room for itmax + 2: the closing iteration and the
// one from the best point).
extern "C" int corvane_engine_accel(corvane_engine* e,
                                    const corvane_accel_settings* set,
                                    int kmax, double* pro, double* beta,
                                    double* sigma, double* dmat, double* theta,
                                    int* it, int* stop) {
  if (e == nullptr || it == nullptr || stop == nullptr || pro == nullptr ||
      beta == nullptr || sigma == nullptr || dmat == nullptr ||
      theta == nullptr || kmax < 1 || (set == nullptr && !e->accel))
    return CORVANE_ENGINE_BAD_CALL;
  const corvane::Problem& pb = e->e.pb;
  const std::size_t g = std::size_t(pb.g), nb = std::size_t(pb.p) * g,
                    ns = std::size_t(pb.ne) * g,
                    nq = std::size_t(pb.qb) * std::size_t(pb.qb) * g;
  double* parts[5] = {pro, beta, sigma, dmat, theta};
  const std::size_t lens[5] = {g, nb, ns, nq, g};
  try {
    if (set != nullptr) {
      corvane::AccelSettings s;
      s.itmax = set->itmax;
      s.rule = set->rule;
      s.chunk = set->chunk;
      s.trial_every = set->trial_every;
      s.tail_steps = set->tail_steps;
      s.tail_retries = set->tail_retries;
      s.limit_steps = set->limit_steps;
      s.cache = set->cache;
      s.tol = set->tol;
      s.lltol = set->lltol;
      s.scale = set->scale;
      s.inc = set->inc;
      s.boundary = set->boundary;
      s.release = set->release;
      s.round_eps = set->round_eps;
      if (corvane::checksettings(s) != 0 || s.itmax > INT_MAX - 2)
        return CORVANE_ENGINE_BAD_CALL;
      e->fixed = true;
      e->started = true;
      e->accel.reset();
      e->itmax = 0;
      e->it = 0;
      e->best.it = 0;
      e->lk = corvane::scratch(std::size_t(s.itmax) + 2);
      e->accel = std::make_unique<corvane::Accel>(e->e, s, e->lk.data(),
                                                  e->inputs, e->tau.data());
      std::vector<double> par(std::size_t(e->accel->npar()));
      std::size_t at = 0;
      for (int i = 0; i < 5; ++i) {
        std::copy(parts[i], parts[i] + lens[i], par.begin() + std::ptrdiff_t(at));
        at += lens[i];
      }
      e->accel->start(par.data());
    }
    corvane::Accel& a = *e->accel;
    const int ended = a.resume(kmax);
    *it = e->it = a.length();
    *stop = ended == 0 ? 0 : a.converged() && a.status() == 0 ? 1 : 2;
    if (ended == 0) return CORVANE_OK;
    if (a.status() != 0) return a.status();
    const double* r = a.result();
    for (int i = 0; i < 5; ++i) {
      std::copy(r, r + lens[i], parts[i]);
      r += lens[i];
    }
    return CORVANE_OK;
  } catch (...) {
    e->e.primed = false;
    e->accel.reset();
    *it = e->it = 0;
    *stop = 0;
    return CORVANE_NO_MEMORY;
  }
}
