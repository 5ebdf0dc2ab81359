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
  Arena ar;
  poolinv(m, g, bmat, cmat, nk, ginv, info, stack, ar);
}

void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info, double* stack,
             Arena& ar) {
  const Frame fr(ar);
  double* gmat = stack != nullptr ? stack : ar.take(m, m, g);
  double* dets = ar.take(g);
  const CStack bm{bmat, m, m, g}, cm{cmat, m, m, g};
  const Stack gm{gmat, m, m, g};
  const CVec nkv{nk, g};
  for (int k = 1; k <= g; ++k)
    for (int b = 1; b <= m; ++b)
      for (int a = 1; a <= m; ++a)
        gm[k](a, b) = bm[k](a, b) + nkv(k) * cm[k](a, b);
  invpdall(m, g, gmat, ginv, dets, info, ar);
}

}  // namespace corvane
