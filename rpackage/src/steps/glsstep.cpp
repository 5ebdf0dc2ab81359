#include "corvane.h"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

// With A = diag(a), the expected complete-data log-likelihood in beta,
//   -1/2 sum_i tau_i E[(y_i - x beta - u b_i - v c)^T A^-1 (.)],
// is maximised at beta + (x^T A^-1 x)^-1 x^T A^-1 e / nk, e the tau-weighted
// sum of the errors' conditional means at the input beta.
int glsstep(int m, int p, const double* x, const double* a, const double* e,
            double nk, const double* beta, double* out, Arena& ar) {
  const Frame frame(ar);
  const CMat xm{x, m, p, m};
  const CVec av{a, m}, ev{e, m}, bt{beta, p};
  const Mat xa{ar.take(p, p), p, p, p}, xi{ar.take(p, p), p, p, p};
  const Vec rh{ar.take(p), p}, bo{out, p};
  for (int b = 1; b <= p; ++b) {
    for (int c = 1; c <= p; ++c) {
      double s = 0.0;
      for (int j = 1; j <= m; ++j) s += xm(j, c) * xm(j, b) / av(j);
      xa(c, b) = s;
    }
    double s = 0.0;
    for (int j = 1; j <= m; ++j) s += xm(j, b) * ev(j) / av(j);
    rh(b) = s;
  }
  double det = 0.0;
  int info = 0;
  invpd(p, xa.p, xi.p, det, info, ar);
  if (info != 0) return info;
  for (int c = 1; c <= p; ++c) {
    double s = 0.0;
    for (int b = 1; b <= p; ++b) s += xi(c, b) * rh(b);
    bo(c) = bt(c) + s / nk;
  }
  return CORVANE_OK;
}

}  // namespace corvane
