// Matrix products on views: plain sums in a fixed order, or BLAS dgemm.
#pragma once

#include <algorithm>
#include <cassert>

#include "kernels/blas.hpp"
#include "kernels/view.hpp"

namespace corvane {

namespace detail {

inline int rowsof(const CMat& a) { return a.rows; }
inline int colsof(const CMat& a) { return a.cols; }
inline int rowsof(const CTrans& a) { return a.rows(); }
inline int colsof(const CTrans& a) { return a.cols(); }

// An operand as dgemm takes it: storage, leading dimension and option.
struct GemmOperand {
  const double* p;
  int ld;
  char op;
};
inline GemmOperand operand(const CMat& a) { return {a.p, a.ld, 'N'}; }
inline GemmOperand operand(const CTrans& a) { return {a.a.p, a.a.ld, 'T'}; }

}  // namespace detail

// out(r, j) = sum_{l=1..len} a(r, l) b(l, j) for every entry of out, each sum
// from 0 in ascending l. a and b are views: Mat, CMat, or a transposed view
// trans(x), which reads x in place.
template <class A, class B>
void matprod(const Mat& out, int len, const A& a, const B& b) {
  for (int j = 1; j <= out.cols; ++j)
    for (int r = 1; r <= out.rows; ++r) {
      double s = 0.0;
      for (int l = 1; l <= len; ++l) s += a(r, l) * b(l, j);
      out(r, j) = s;
    }
}

// out = alpha a b + beta out by dgemm; a and b are CMat or CTrans views (a Mat
// converts). beta 0 overwrites out whatever it held. Empty products touch no
// BLAS routine: out is scaled by beta (set to 0 when beta is 0).
template <class A, class B>
void gemm(const Mat& out, const A& a, const B& b, double alpha = 1.0,
          double beta = 0.0) {
  const int len = detail::colsof(a);
  assert(detail::rowsof(a) == out.rows && detail::colsof(b) == out.cols &&
         detail::rowsof(b) == len);
  if (out.rows == 0 || out.cols == 0) return;
  if (len == 0) {
    for (int j = 1; j <= out.cols; ++j)
      for (int i = 1; i <= out.rows; ++i)
        out(i, j) = beta == 0.0 ? 0.0 : beta * out(i, j);
    return;
  }
  const detail::GemmOperand x = detail::operand(a), y = detail::operand(b);
  blas::gemm(x.op, y.op, out.rows, out.cols, len, alpha, x.p, x.ld, y.p,
             y.ld, beta, out.p, out.ld);
}

// y = alpha a^T x + beta y by dgemv; a is rows by cols, x has a.rows entries
// and y a.cols. beta 0 overwrites y.
inline void gemvt(const CMat& a, const CVec& x, const Vec& y, double alpha,
                  double beta) {
  assert(x.len == a.rows && y.len == a.cols);
  if (a.cols == 0) return;
  if (a.rows == 0) {
    for (int j = 1; j <= a.cols; ++j) y(j) = beta == 0.0 ? 0.0 : beta * y(j);
    return;
  }
  blas::gemv('T', a.rows, a.cols, alpha, a.p, a.ld, x.p, 1, beta, y.p, 1);
}

}  // namespace corvane
