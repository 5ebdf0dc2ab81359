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
  int nm;
  const int* miss;
  bool near;
  int mis(int a) const {
    assert(1 <= a && a <= nm);
    return miss[a - 1];
  }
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
  const std::size_t t0 = std::size_t(t - 1), t1 = std::size_t(t);
  const int c0 = gp.cstart[t0], r0 = gp.rstart[t0];
  const int o = gp.cstart[t1] - c0, nt = gp.rstart[t1] - r0;
  const int m0 = gp.mstart[t0];
  return {o, nt, gp.cols.data() + c0, gp.rows.data() + r0,
          CMat{gp.ypack.data() + gp.ystart[t0], nt, o, nt},
          gp.mstart[t1] - m0, gp.miss.data() + m0, gp.near[t0] != 0};
}

// The filling of pattern pa's missing residuals under a covariance R with
// inverse rinv (m by m): E_R(r_M | r_O) = fmat r_O, fmat = -(rinv_MM)^-1
// rinv_MO (nm by o), and ld = log det rinv_MM, so that
// log det R_OO = log det R + ld. work holds 2 m^2 reals. Returns 0 or the
// status of the factor of rinv_MM.
int imputer(const CMat& rinv, const Pattern& pa, const Mat& fmat, double& ld,
            double* work);

// The filled residuals of profile r of pa about the centre cen (m), into
// out (m): y(r, .) - cen at the observed points and fmat times those at the
// missing ones.
void fillrow(const Pattern& pa, int r, const CVec& cen, const CMat& fmat,
             double* out);

// out = R_OO^-1 a_O scattered to the observed rows (0 at the missing ones),
// from qa = rinv a: out = qa + rinv(., M) (fmat a_O - a_M). a and out are
// m by q; work holds nm q reals.
void solvefill(const CMat& rinv, const Pattern& pa, const CMat& fmat,
               const CMat& qa, const CMat& a, const Mat& out, double* work);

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
