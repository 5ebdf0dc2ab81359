// Non-owning, 1-based views of caller-owned column-major arrays.
#pragma once

#include <cassert>
#include <cstddef>
#include <type_traits>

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
  // Rows i..i+len-1, all columns, as a view of the same storage.
  MatT rowblock(int i, int len) const {
    assert(1 <= i && len >= 0 && i - 1 + len <= rows);
    return {p + (i - 1), len, cols, ld};
  }
  // The same view with const elements.
  template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
  operator MatT<const U>() const {
    return {p, rows, cols, ld};
  }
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
  // The same view with const elements.
  template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
  operator StackT<const U>() const {
    return {p, r, s, g};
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
  // The same view with const elements.
  template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
  operator VecT<const U>() const {
    return {p, len};
  }
};

using Mat = MatT<double>;
using CMat = MatT<const double>;
using Stack = StackT<double>;
using CStack = StackT<const double>;
using Vec = VecT<double>;
using CVec = VecT<const double>;

// Transpose of a matrix view, read in place: t(r, l) = a(l, r). Names the
// transposed operand of a product instead of an index-swapping accessor.
template <class T>
struct TransT {
  MatT<T> a;
  int rows() const { return a.cols; }
  int cols() const { return a.rows; }
  T& operator()(int i, int j) const { return a(j, i); }
};

using CTrans = TransT<const double>;

// The transpose of a (a Mat converts), read only.
inline CTrans trans(const CMat& a) { return {a}; }

}  // namespace corvane
