// Dense kernels: range of a strided vector, positive-definite inverse with
// determinant and conditioning test, and the least-squares projector.
#pragma once

#include "corvane.h"
#include "kernels/scratch.hpp"

namespace corvane {

// Bounds of the conditioning test on the diagonal of a Cholesky factor:
// slightly above sqrt(largest double) and slightly below sqrt(smallest
// normal double), so a factor whose diagonal spans about 154 decimal orders
// is rejected.
constexpr double kCondHigh = 1.34078079299426e154;
constexpr double kCondLow = 1.49166814624e-154;

// Status of the conditioning test for the smallest and largest absolute
// diagonal entries of a factor: 0 accepted, -1 or -2 the rejecting branch.
// Products, no quotient; with a NaN every comparison is false and the factor
// is accepted. With dmax exactly 1 both branches can apply; the first wins.
inline int condtest(double dmin, double dmax) {
  if (dmax <= 1.0 && dmax >= dmin * kCondHigh) return CORVANE_COND_SMALL;
  if (dmax >= 1.0 && dmin <= dmax * kCondLow) return CORVANE_COND_LARGE;
  return CORVANE_OK;
}

// vmin, vmax = smallest and largest |vec(1 + (t-1) inc)|, t = 1..len; only
// vec(1) is read when len <= 1. A NaN element replaces both running values.
void diagrange(int len, const double* vec, int inc, double& vmin,
               double& vmax);

// ainv = a^-1 (both triangles) and det = det(a) from a = U^T U, reading the
// upper triangle of a only. info: 0, j > 0 (minor j not PD), -1 or -2
// (conditioning); on failure det = 1 and ainv holds no result.
void invpd(int r, const double* a, double* ainv, double& det, int& info);

// invpd with its r by r scratch taken from ar.
void invpd(int r, const double* a, double* ainv, double& det, int& info,
           Arena& ar);

// invpd for each of g matrices of order r; stops at the first failure,
// leaving later matrices of ainv and entries of dets as on entry.
void invpdall(int r, int g, const double* a, double* ainv, double* dets,
              int& info);

// invpdall with its scratch (3 r by r arrays) taken from ar.
void invpdall(int r, int g, const double* a, double* ainv, double* dets,
              int& info, Arena& ar);

// xproj = (x^T x)^-1 x^T (p by m); untouched when info is nonzero.
void projx(const double* x, double* xproj, int m, int p, int& info);

}  // namespace corvane
