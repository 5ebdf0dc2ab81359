#include <cmath>

#include "kernels/kernels.hpp"

namespace corvane {

// Written as "replace unless the running value already bounds e", so that a
// NaN element replaces the running value and a NaN running value is replaced
// by the next element.
void diagrange(int len, const double* vec, int inc, double& vmin,
               double& vmax) {
  vmin = std::fabs(vec[0]);
  vmax = vmin;
  if (inc == 1) {
    for (int t = 1; t < len; ++t) {
      const double e = std::fabs(vec[t]);
      if (!(e >= vmin)) vmin = e;
      if (!(vmax >= e)) vmax = e;
    }
    return;
  }
  for (int t = 1; t < len; ++t) {
    const double e = std::fabs(vec[std::ptrdiff_t(t) * inc]);
    if (!(e >= vmin)) vmin = e;
    if (!(vmax >= e)) vmax = e;
  }
}

}  // namespace corvane
