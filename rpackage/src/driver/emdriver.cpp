#include <cassert>

#include "corvane.h"
#include "driver/driver.hpp"

namespace corvane {

// One run to the stopping rule: each iteration updates the caller's pro,
// beta, sigma, dmat and theta in place and records the log-likelihood at its
// input parameters; a failing one leaves them after the previous update. The
// closing phase conditions on the last iteration's state.
void emdriver(const Args& a, Engine& e) {
  int& info = *a.info;
  const Theta par{a.pro, a.beta, a.sigma, a.dmat, a.theta};
  int it = 0, stop = 0;
  info = run(e, par, a.itmax, a.tol, kRuleRelative, a.itmax, a.lk, it, stop,
             *a.loglik, a.tau);
  if (info != 0) return;
  assert(stop != 0);

  criteria(e.pb, *a.loglik, *a.bic, *a.aic);
  info = closing(e, a.pro, a.tau, a.cluster);
}

}  // namespace corvane
