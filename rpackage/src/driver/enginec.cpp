/*
 * Wraps the C++ engine in an opaque handle, so that C code can create it, iterate it, close the
 * fit and read the posteriors through status codes. The handle carries state between calls:
 * iterations fill the work arrays and the stored posteriors, and closing uses up what the last
 * successful iteration left. Parameters stay with the caller, who passes the same arrays to each
 * iterate call and the updated proportions to the closing one.
 */
#include "driver/enginec.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "corvane.h"
#include "driver/engine.hpp"
#include "kernels/view.hpp"
#include "kernels/scratch.hpp"

// The handle: the engine and the posterior storage its iterations write.
struct corvane_engine {
  corvane::Engine e;
  std::vector<double> tau;
  explicit corvane_engine(const corvane::Problem& pb)
      : e(pb), tau(corvane::scratch(pb.n, pb.g)) {}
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

extern "C" int corvane_engine_iterate(corvane_engine* e, int kmax,
                                      double* pro, double* beta,
                                      double* sigma, double* dmat,
                                      double* theta, double* lk, int* done) {
  if (e == nullptr || done == nullptr || kmax < 0 ||
      (kmax > 0 && lk == nullptr))
    return CORVANE_ENGINE_BAD_CALL;
  *done = 0;
  // A failing step leaves its parameters as they were, so the caller's set
  // is updated in place.
  const corvane::Theta par{pro, beta, sigma, dmat, theta};
  // Indexed from 1; with kmax = 0 lk may be null, as the loop then never touches it.
  const corvane::Vec lkv{lk, kmax};
  try {
    for (int t = 1; t <= kmax; ++t) {
      double ll = 0.0;
      const int info = corvane::step(e->e, par, ll, e->tau.data());
      if (info != 0) return info;
      // Reached only on success: if the third of five iterations fails, lk[0] and lk[1] are set,
      // lk[2] is untouched and *done is 2.
      lkv(t) = ll;
      *done = t;
    }
    return CORVANE_OK;
  } catch (...) {
    e->e.primed = false;
    return CORVANE_NO_MEMORY;
  }
}

extern "C" int corvane_engine_close(corvane_engine* e, const double* pro,
                                    double loglik, double* tau, int* cluster,
                                    double* chat, double* bic, double* aic) {
  if (e == nullptr || pro == nullptr || tau == nullptr || cluster == nullptr ||
      chat == nullptr || bic == nullptr || aic == nullptr)
    return CORVANE_ENGINE_BAD_CALL;
  const corvane::Problem& pb = e->e.pb;
  try {
    // Tested before closing(), which clears primed; without a usable step chat stays unwritten.
    if (e->e.primed)
      std::copy(e->e.wk.chat.begin(), e->e.wk.chat.end(), chat);
    const int info = corvane::closing(e->e, pro, tau, cluster);
    if (info != 0) return info;
    // Uses the caller's loglik, since closing() discards that of its own E-step.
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
