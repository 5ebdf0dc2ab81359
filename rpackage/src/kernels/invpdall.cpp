#include <algorithm>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"

namespace corvane {

// Matrix k is inverted from a copy of its upper triangle into a result
// scratch, and copied into ainv only once it has succeeded, so a failure at
// matrix k leaves matrices k..g of ainv and dets(k..g) as they were.
void invpdall(int r, int g, const double* a, double* ainv, double* dets,
              int& info) {
  info = 0;
  std::vector<double> abuf = scratch(r, r), ibuf = scratch(r, r);
  const CStack as{a, r, r, g};
  const Stack is{ainv, r, r, g};
  const Mat ak{abuf.data(), r, r, r};
  const Vec dv{dets, g};
  for (int k = 1; k <= g; ++k) {
    const CMat src = as[k];
    for (int l = 1; l <= r; ++l)
      for (int j = 1; j <= l; ++j) ak(j, l) = src(j, l);
    double det = 0.0;
    invpd(r, abuf.data(), ibuf.data(), det, info);
    if (info != 0) return;
    dv(k) = det;
    std::copy(ibuf.begin(), ibuf.end(), is[k].p);
  }
}

}  // namespace corvane
