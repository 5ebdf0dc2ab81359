#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

// ginv_k = (B_k + nk_k C_k)^-1: the covariance of the nk_k-weighted residual
// sum of component k, through which its shared effect is predicted.
void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info) {
  std::vector<double> gmat = scratch(m, m, g), dets = scratch(g);
  const std::size_t mm = std::size_t(m) * m;
  for (int k = 0; k < g; ++k)
    for (std::size_t e = 0; e < mm; ++e)
      gmat[k * mm + e] = bmat[k * mm + e] + nk[k] * cmat[k * mm + e];
  invpdall(m, g, gmat.data(), ginv, dets.data(), info);
}

}  // namespace corvane
