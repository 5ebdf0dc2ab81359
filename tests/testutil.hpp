// Independent reference arithmetic for the unit tests: plain loops in long
// double, no BLAS or LAPACK, so that a fault in a routine under test cannot
// hide behind the same fault in its check.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvane::test {

// The largest absolute difference of a and b relative to the largest
// absolute entry of b: the gap of a computed array from its reference.
inline double relgap(const std::vector<double>& a, const std::vector<double>& b) {
  double big = 0.0, d = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) {
    big = std::fmax(big, std::fabs(b[e]));
    d = std::fmax(d, std::fabs(a[e] - b[e]));
  }
  return d / std::fmax(big, 1e-300);
}

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Column-major dense matrix owning its storage; 1-based access like the
// formulas of the routines.
struct Dense {
  int rows = 0, cols = 0;
  std::vector<double> a;
  Dense() = default;
  Dense(int r, int c, double fill = 0.0)
      : rows(r), cols(c), a(std::size_t(r) * c, fill) {}
  double& operator()(int i, int j) { return a[(i - 1) + std::size_t(j - 1) * rows]; }
  double operator()(int i, int j) const {
    return a[(i - 1) + std::size_t(j - 1) * rows];
  }
  double* data() { return a.data(); }
  const double* data() const { return a.data(); }
};

inline Dense identity(int r) {
  Dense d(r, r);
  for (int i = 1; i <= r; ++i) {
    d(i, i) = 1.0;
  }
  return d;
}

inline Dense transpose(const Dense& x) {
  Dense t(x.cols, x.rows);
  for (int i = 1; i <= x.rows; ++i) {
    for (int j = 1; j <= x.cols; ++j) {
      t(j, i) = x(i, j);
    }
  }
  return t;
}

inline Dense matmul(const Dense& x, const Dense& y) {
  Dense z(x.rows, y.cols);
  for (int i = 1; i <= x.rows; ++i) {
    for (int j = 1; j <= y.cols; ++j) {
      long double s = 0.0L;
      for (int l = 1; l <= x.cols; ++l) {
        s += (long double)x(i, l) * y(l, j);
      }
      z(i, j) = double(s);
    }
  }
  return z;
}

inline Dense add(const Dense& x, const Dense& y, double cy = 1.0) {
  Dense z = x;
  for (std::size_t e = 0; e < z.a.size(); ++e) {
    z.a[e] += cy * y.a[e];
  }
  return z;
}

// Inverse by Gauss-Jordan elimination with partial pivoting in long double.
inline Dense inverse(const Dense& x) {
  const int r = x.rows;
  std::vector<long double> w(std::size_t(r) * 2 * r);
  auto at = [&](int i, int j) -> long double& { return w[std::size_t(i) * 2 * r + j]; };
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < r; ++j) {
      at(i, j) = x(i + 1, j + 1);
    }
    at(i, r + i) = 1.0L;
  }
  for (int c = 0; c < r; ++c) {
    int piv = c;
    for (int i = c + 1; i < r; ++i) {
      if (std::fabs((double)at(i, c)) > std::fabs((double)at(piv, c))) {
        piv = i;
      }
    }
    for (int j = 0; j < 2 * r; ++j) {
      std::swap(at(c, j), at(piv, j));
    }
    const long double d = at(c, c);
    for (int j = 0; j < 2 * r; ++j) {
      at(c, j) /= d;
    }
    for (int i = 0; i < r; ++i) {
      if (i != c) {
        const long double f = at(i, c);
        for (int j = 0; j < 2 * r; ++j) {
          at(i, j) -= f * at(c, j);
        }
      }
    }
  }
  Dense inv(r, r);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < r; ++j) {
      inv(i + 1, j + 1) = double(at(i, r + j));
    }
  }
  return inv;
}

// log det of a symmetric positive-definite matrix by a long double Cholesky.
inline double logdet(const Dense& x) {
  const int r = x.rows;
  std::vector<long double> l(std::size_t(r) * r, 0.0L);
  long double ld = 0.0L;
  for (int j = 0; j < r; ++j) {
    long double s = x(j + 1, j + 1);
    for (int k = 0; k < j; ++k) {
      s -= l[j * r + k] * l[j * r + k];
    }
    const long double d = std::sqrt(s);
    l[j * r + j] = d;
    ld += 2.0L * std::log(d);
    for (int i = j + 1; i < r; ++i) {
      long double t = x(i + 1, j + 1);
      for (int k = 0; k < j; ++k) {
        t -= l[i * r + k] * l[j * r + k];
      }
      l[i * r + j] = t / d;
    }
  }
  return double(ld);
}

// Largest absolute entry, the scale of tolerances c * eps * scale.
inline double maxabs(const Dense& x) {
  double s = 0.0;
  for (double e : x.a) {
    s = std::fmax(s, std::fabs(e));
  }
  return s;
}

// Random symmetric positive-definite matrix G G^T + shift I.
inline Dense randspd(int r, std::mt19937_64& rng, double shift = 1.0) {
  std::normal_distribution<double> z(0.0, 1.0);
  Dense gm(r, r);
  for (double& e : gm.a) {
    e = z(rng);
  }
  Dense s = matmul(gm, transpose(gm));
  for (int i = 1; i <= r; ++i) {
    s(i, i) += shift;
  }
  return s;
}

inline Dense randmat(int r, int c, std::mt19937_64& rng, double sd = 1.0) {
  std::normal_distribution<double> z(0.0, sd);
  Dense d(r, c);
  for (double& e : d.a) {
    e = z(rng);
  }
  return d;
}

// Matrix k of a stack of square matrices of order r held in one vector.
inline Dense slice(const std::vector<double>& stack, int r, int c, int k) {
  Dense d(r, c);
  const std::size_t off = std::size_t(k - 1) * r * c;
  for (std::size_t e = 0; e < d.a.size(); ++e) {
    d.a[e] = stack[off + e];
  }
  return d;
}

// Names the instances of a parameterised test after the `name` member of
// their case, so that ctest lists readable case names.
struct ByName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// Stack of matrices packed into one array, matrix k after matrix k-1.
inline std::vector<double> pack(const std::vector<Dense>& s) {
  std::vector<double> out;
  for (const Dense& d : s) {
    out.insert(out.end(), d.a.begin(), d.a.end());
  }
  return out;
}

// Equality of the bit patterns: tells -0.0 from +0.0 and a NaN from a NaN.
inline bool samebits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Posterior weights of n profiles over two components: tau(i,1) uniform on
// (0.05, 0.95) and tau(i,2) = 1 - tau(i,1); kEmptySecond puts every profile
// in component 1; kNkOneFirst gives component 1 the weights
// (1/2, 1/4, 1/8, 1/8, 0, ...), which sum to 1 exactly.
enum class Weights { kMixed, kEmptySecond, kNkOneFirst };

inline Dense tautable(int n, Weights wt, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unif(0.05, 0.95);
  const double t1[] = {0.5, 0.25, 0.125, 0.125};
  Dense tau(n, 2);
  for (int i = 1; i <= n; ++i) {
    const double t = unif(rng);
    tau(i, 1) = wt == Weights::kMixed         ? t
                : wt == Weights::kEmptySecond ? 1.0
                : i <= 4                      ? t1[i - 1]
                                              : 0.0;
    tau(i, 2) = 1.0 - tau(i, 1);
  }
  return tau;
}

// nk(k) = sum_i tau(i,k) and rsum(j,k) = sum_i tau(i,k) (y(i,j) - mu(j,k)),
// accumulated in long double.
inline void wsums(const Dense& y, const Dense& mu, const Dense& tau,
                  std::vector<double>& nk, Dense& rsum) {
  const int n = y.rows, m = y.cols, g = tau.cols;
  nk.assign(g, 0.0);
  rsum = Dense(m, g);
  for (int k = 1; k <= g; ++k) {
    long double sn = 0.0L;
    for (int i = 1; i <= n; ++i) {
      sn += tau(i, k);
    }
    nk[k - 1] = double(sn);
    for (int j = 1; j <= m; ++j) {
      long double sr = 0.0L;
      for (int i = 1; i <= n; ++i) {
        sr += (long double)tau(i, k) * (y(i, j) - mu(j, k));
      }
      rsum(j, k) = double(sr);
    }
  }
}

}  // namespace corvane::test
