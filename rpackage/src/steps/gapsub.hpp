// One pattern of a Gaps grouping as views, and the observed blocks of the
// m by m and m by q arrays it selects.
#pragma once

#include <cassert>

#include "kernels/view.hpp"
#include "steps/gaps.hpp"

namespace corvane {

// Pattern t: o observed design points cols(1..o), nt profiles rows(1..nt)
// and their observed values y (nt by o).
struct Pattern {
  int o, nt;
  const int* cols;
  const int* rows;
  CMat y;
  int col(int c) const {
    assert(1 <= c && c <= o);
    return cols[c - 1];
  }
  int row(int r) const {
    assert(1 <= r && r <= nt);
    return rows[r - 1];
  }
};

inline Pattern pattern(const Gaps& gp, int t) {
  assert(1 <= t && t <= gp.npat);
  const int c0 = gp.cstart[std::size_t(t - 1)], r0 = gp.rstart[std::size_t(t - 1)];
  const int o = gp.cstart[std::size_t(t)] - c0, nt = gp.rstart[std::size_t(t)] - r0;
  return {o, nt, gp.cols.data() + c0, gp.rows.data() + r0,
          CMat{gp.ypack.data() + gp.ystart[std::size_t(t - 1)], nt, o, nt}};
}

// out = full(O, O), o by o.
inline void subsym(const CMat& full, const Pattern& pa, const Mat& out) {
  for (int b = 1; b <= pa.o; ++b)
    for (int a = 1; a <= pa.o; ++a) out(a, b) = full(pa.col(a), pa.col(b));
}

// out = full(O, .), o by full.cols.
inline void subrows(const CMat& full, const Pattern& pa, const Mat& out) {
  for (int b = 1; b <= full.cols; ++b)
    for (int a = 1; a <= pa.o; ++a) out(a, b) = full(pa.col(a), b);
}

}  // namespace corvane
