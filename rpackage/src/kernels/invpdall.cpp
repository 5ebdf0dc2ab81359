#include <algorithm>
#include <cstddef>

#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"

namespace corvane {

// Matrix k is inverted from a copy of its upper triangle into a result
// scratch, and copied into ainv only once it has succeeded, so a failure at
// matrix k leaves matrices k..g of ainv and dets(k..g) as they were.
void invpdall(int r, int g, const double* a, double* ainv, double* dets,
              int& info) {
  Arena ar;
  invpdall(r, g, a, ainv, dets, info, ar);
}

void invpdall(int r, int g, const double* a, double* ainv, double* dets,
              int& info, Arena& ar) {
  const Frame fr(ar);
  info = 0;
  double *abuf = ar.take(r, r), *ibuf = ar.take(r, r);
  const CStack as{a, r, r, g};
  const Stack is{ainv, r, r, g};
  const Mat ak{abuf, r, r, r};
  const Vec dv{dets, g};
  for (int k = 1; k <= g; ++k) {
    const CMat src = as[k];
    for (int l = 1; l <= r; ++l)
      for (int j = 1; j <= l; ++j) ak(j, l) = src(j, l);
    double det = 0.0;
    invpd(r, abuf, ibuf, det, info, ar);
    if (info != 0) return;
    dv(k) = det;
    std::copy(ibuf, ibuf + std::ptrdiff_t(r) * r, is[k].p);
  }
}

}  // namespace corvane
