// Blocks of profiles for the level-3 passes of estep, mstepd and mstepeb.
#pragma once

#include <algorithm>

#include "kernels/view.hpp"

namespace corvane {

// z = Y_b - 1 mu_k^T: the residuals of the rows of the block yb under
// component k, as one rows-by-m matrix.
inline void residblock(const CMat& yb, const CMat& mu, int k, const Mat& z) {
  for (int j = 1; j <= yb.cols; ++j) {
    const double mjk = mu(j, k);
    for (int i = 1; i <= yb.rows; ++i) z(i, j) = yb(i, j) - mjk;
  }
}

// Rows in the block that starts at row i0 of n, blocks of nb rows.
inline int blocklen(int i0, int n, int nb) { return std::min(nb, n - i0 + 1); }

}  // namespace corvane
