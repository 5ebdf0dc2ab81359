#include <vector>

#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"

namespace corvane {

// x^T x is inverted once per fit; the projector is then one product, so no
// solve with x^T x is repeated in the iterations.
void projx(const double* x, double* xproj, int m, int p, int& info) {
  std::vector<double> xtx = scratch(p, p), xinv = scratch(p, p);
  blas::gemm('T', 'N', p, p, m, 1.0, x, m, x, m, 0.0, xtx.data(), p);
  double det = 0.0;
  invpd(p, xtx.data(), xinv.data(), det, info);
  if (info != 0) return;
  blas::gemm('N', 'T', p, m, p, 1.0, xinv.data(), p, x, m, 0.0, xproj, p);
}

}  // namespace corvane
