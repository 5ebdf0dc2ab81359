// Non-owning, 1-based views of caller-owned column-major arrays.
#pragma once

#include <cassert>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace corvane {

// Matrix rows by cols with leading dimension ld; T is double or const double.
template <class T>
struct MatT {
  T* p;
  int rows, cols, ld;
  T& operator()(int i, int j) const {
    assert(1 <= i && i <= rows && 1 <= j && j <= cols);
    return p[(i - 1) + std::ptrdiff_t(j - 1) * ld];
  }
  // Column j as a pointer, for BLAS calls.
  T* col(int j) const { return p + std::ptrdiff_t(j - 1) * ld; }
};

// g matrices r by s in one array; matrix k starts at (k-1) r s.
template <class T>
struct StackT {
  T* p;
  int r, s, g;
  MatT<T> operator[](int k) const {
    assert(1 <= k && k <= g);
    return {p + std::ptrdiff_t(k - 1) * r * s, r, s, r};
  }
};

// Vector of length len, 1-based.
template <class T>
struct VecT {
  T* p;
  int len;
  T& operator()(int i) const {
    assert(1 <= i && i <= len);
    return p[i - 1];
  }
};

using Mat = MatT<double>;
using CMat = MatT<const double>;
using Stack = StackT<double>;
using CStack = StackT<const double>;
using Vec = VecT<double>;
using CVec = VecT<const double>;

// out(r, j) = sum_{l=1..len} a(r, l) b(l, j) for every entry of out, each sum
// from 0 in ascending l. a and b are accessors, so a transposed operand is
// read in place: a = [&](int r, int l) { return u(l, r); } gives u^T.
template <class A, class B>
void matprod(const Mat& out, int len, A a, B b) {
  for (int j = 1; j <= out.cols; ++j)
    for (int r = 1; r <= out.rows; ++r) {
      double s = 0.0;
      for (int l = 1; l <= len; ++l) s += a(r, l) * b(l, j);
      out(r, j) = s;
    }
}

// Scratch of a x b x c zeros, sized in std::size_t; a size that does not fit
// throws std::length_error, as an allocation that fails throws bad_alloc.
inline std::vector<double> scratch(int a, int b = 1, int c = 1) {
  std::size_t ab = 0, abc = 0;
  if (a < 0 || b < 0 || c < 0 ||
      __builtin_mul_overflow(std::size_t(a), std::size_t(b), &ab) ||
      __builtin_mul_overflow(ab, std::size_t(c), &abc))
    throw std::length_error("corvane: scratch size");
  return std::vector<double>(abc);
}

}  // namespace corvane
