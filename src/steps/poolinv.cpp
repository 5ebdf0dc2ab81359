#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

// ginv_k = (B_k + nk_k C_k)^-1: the covariance of the nk_k-weighted residual
// sum of component k, through which its shared effect is predicted.
void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info) {
  poolinv(m, g, bmat, cmat, nk, ginv, info, nullptr);
}

void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info, double* stack) {
  std::vector<double> own = scratch(stack != nullptr ? 0 : m, m, g),
                      dets = scratch(g);
  double* gmat = stack != nullptr ? stack : own.data();
  const CStack bm{bmat, m, m, g}, cm{cmat, m, m, g};
  const Stack gm{gmat, m, m, g};
  const CVec nkv{nk, g};
  for (int k = 1; k <= g; ++k)
    for (int b = 1; b <= m; ++b)
      for (int a = 1; a <= m; ++a)
        gm[k](a, b) = bm[k](a, b) + nkv(k) * cm[k](a, b);
  invpdall(m, g, gmat, ginv, dets.data(), info);
}

}  // namespace corvane
