// Fortran BLAS and LAPACK as the host provides them: every argument by
// address, one hidden length per character argument (gfortran >= 8, flang).
// This is the only file that names a Fortran symbol.
#pragma once

#include <cstddef>

using fclen = std::size_t;
static_assert(sizeof(int) == 4, "LP64 BLAS: 32-bit indices");

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, fclen, fclen) noexcept;
void dgemv_(const char* trans, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y,
            const int* incy, fclen) noexcept;
void dtrsm_(const char* side, const char* uplo, const char* transa,
            const char* diag, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, double* b, const int* ldb, fclen,
            fclen, fclen, fclen) noexcept;
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda,
            const double* beta, double* c, const int* ldc, fclen,
            fclen) noexcept;
void dtrsv_(const char* uplo, const char* trans, const char* diag,
            const int* n, const double* a, const int* lda, double* x,
            const int* incx, fclen, fclen, fclen) noexcept;
void dcopy_(const int* n, const double* x, const int* incx, double* y,
            const int* incy) noexcept;
void daxpy_(const int* n, const double* alpha, const double* x,
            const int* incx, double* y, const int* incy) noexcept;
double ddot_(const int* n, const double* x, const int* incx, const double* y,
             const int* incy) noexcept;
void dscal_(const int* n, const double* alpha, double* x,
            const int* incx) noexcept;
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda,
             int* info, fclen) noexcept;
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a,
            const int* lda, double* w, double* work, const int* lwork,
            int* info, fclen, fclen) noexcept;
void dsyevr_(const char* jobz, const char* range, const char* uplo,
             const int* n, double* a, const int* lda, const double* vl,
             const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z,
             const int* ldz, int* isuppz, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, fclen, fclen,
             fclen) noexcept;
}

namespace corvane::blas {

// c = alpha op(a) op(b) + beta c; op(a) is m by k, op(b) k by n.
inline void gemm(char transa, char transb, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb,
                 double beta, double* c, int ldc) {
  dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c,
         &ldc, 1, 1);
}

// y = alpha op(a) x + beta y; a is m by n.
inline void gemv(char trans, int m, int n, double alpha, const double* a,
                 int lda, const double* x, int incx, double beta, double* y,
                 int incy) {
  dgemv_(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy, 1);
}

// b = alpha op(a)^-1 b (side 'L', or b op(a)^-1 with side 'R') with a triangular.
inline void trsm(char side, char uplo, char transa, char diag, int m, int n,
                 double alpha, const double* a, int lda, double* b, int ldb) {
  dtrsm_(&side, &uplo, &transa, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1,
         1, 1);
}

// c = alpha a a^T + beta c (trans 'N'), the triangle uplo of c only.
inline void syrk(char uplo, char trans, int n, int k, double alpha,
                 const double* a, int lda, double beta, double* c, int ldc) {
  dsyrk_(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}

// x = op(a)^-1 x with a triangular.
inline void trsv(char uplo, char trans, char diag, int n, const double* a,
                 int lda, double* x, int incx) {
  dtrsv_(&uplo, &trans, &diag, &n, a, &lda, x, &incx, 1, 1, 1);
}

inline void copy(int n, const double* x, int incx, double* y, int incy) {
  dcopy_(&n, x, &incx, y, &incy);
}

inline void axpy(int n, double alpha, const double* x, int incx, double* y,
                 int incy) {
  daxpy_(&n, &alpha, x, &incx, y, &incy);
}

inline double dot(int n, const double* x, int incx, const double* y,
                  int incy) {
  return ddot_(&n, x, &incx, y, &incy);
}

inline void scal(int n, double alpha, double* x, int incx) {
  dscal_(&n, &alpha, x, &incx);
}

// a = U^T U, U upper, in the upper triangle of a; info = j > 0: minor j not PD.
inline void potrfu(int n, double* a, int lda, int& info) {
  const char u = 'U';
  dpotrf_(&u, &n, a, &lda, &info, 1);
}

// Eigenvalues of the symmetric a (upper triangle read) into w, ascending,
// and their orthonormal eigenvectors into the columns of a; work holds
// lwork >= 3n - 1 reals; info = j > 0: no convergence.
inline void syevu(int n, double* a, int lda, double* w, double* work,
                  int lwork, int& info) {
  const char v = 'V', u = 'U';
  dsyev_(&v, &u, &n, a, &lda, w, work, &lwork, &info, 1, 1);
}

// All eigenvalues of the symmetric a (lower triangle read; a is
// overwritten) into w, ascending, and their orthonormal eigenvectors into
// the columns of z, by the relatively robust representations (the routine
// R's eigen() takes for a symmetric matrix); isuppz holds 2n ints, work
// lwork >= 26n reals, iwork liwork >= 10n ints; info = j > 0: an internal
// error.
inline void syevrl(int n, double* a, int lda, double* w, double* z, int ldz,
                   int* isuppz, double* work, int lwork, int* iwork,
                   int liwork, int& info) {
  const char v = 'V', all = 'A', l = 'L';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int m = 0;
  dsyevr_(&v, &all, &l, &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z,
          &ldz, isuppz, work, &lwork, iwork, &liwork, &info, 1, 1, 1);
}

}  // namespace corvane::blas
