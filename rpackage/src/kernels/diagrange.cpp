#include <algorithm>
#include <cmath>

#include "kernels/kernels.hpp"
#include "kernels/view.hpp"

namespace corvane {

// Written as "replace unless the running value already bounds e", so that a
// NaN element replaces the running value and a NaN running value is replaced
// by the next element.
void diagrange(int len, const double* vec, int inc, double& vmin,
               double& vmax) {
  // Element t of the vector is entry (1, t) of a one-row view with leading
  // dimension inc.
  const CMat v{vec, 1, std::max(len, 1), inc};
  vmin = std::fabs(v(1, 1));
  vmax = vmin;
  for (int t = 2; t <= len; ++t) {
    const double e = std::fabs(v(1, t));
    if (!(e >= vmin)) vmin = e;
    if (!(vmax >= e)) vmax = e;
  }
}

}  // namespace corvane
