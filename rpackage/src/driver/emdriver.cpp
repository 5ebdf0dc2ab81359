#include <cmath>

#include "corvane.h"
#include "driver/driver.hpp"
#include "kernels/view.hpp"

namespace corvane {

namespace {

// Leave the loop at itmax, or after iteration 10 once the log-likelihood has
// changed by no more than |tol lk(it)| over the last ten iterations. Going on
// needs a strictly larger change, so equality or a NaN stops.
bool goon(const Args& a, int it) {
  if (it == a.itmax) return false;
  if (it <= 10) return true;
  const CVec lk{a.lk, a.itmax};
  const double cur = lk(it), old = lk(it - 10);
  return std::fabs(cur - old) > std::fabs(a.tol * cur);
}

}  // namespace

// Each iteration updates the caller's pro, beta, sigma, dmat and theta in
// place and records the log-likelihood at its input parameters; a failing
// one leaves them after the previous update. The closing phase conditions on
// the last iteration's state.
void emdriver(const Args& a, Engine& e) {
  int& info = *a.info;
  const Theta par{a.pro, a.beta, a.sigma, a.dmat, a.theta};
  const Vec lk{a.lk, a.itmax};
  int it = 0;
  do {
    ++it;
    info = step(e, par, *a.loglik, a.tau);
    if (info != 0) return;
    lk(it) = *a.loglik;
  } while (goon(a, it));

  criteria(e.pb, *a.loglik, *a.bic, *a.aic);
  info = closing(e, a.pro, a.tau, a.cluster);
}

}  // namespace corvane
