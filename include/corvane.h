/*
 * corvane: EM fit of a g-component mixture of linear mixed models to the
 * n rows (profiles) of an n by m data matrix.
 *
 * Under component k, profile i is
 *
 *     y_i = x beta_k + u b_i + v c_k + e_i,
 *
 * with b_i ~ N(0, D_k) private to the profile, c_k ~ N(0, theta_k I) shared by
 * all profiles of the component, and e_i ~ N(0, A_k), A_k diagonal with
 * A_k(j,j) = sum_l w(j,l) sigma(l,k).
 *
 * Calling convention: every argument by address (scalars too), arrays
 * column-major and indexed from 1 in the documentation, a matrix with r rows
 * has leading dimension r, a stack of g matrices r by s is one array of r*s*g
 * values with matrix k starting at element (k-1)*r*s + 1. This is the
 * convention of R's .C interface.
 *
 * Arguments (position, name, shape, role):
 *   1 y      n by m          in      data, row i is profile i
 *   2 n      scalar          in      number of profiles             (>= 1)
 *   3 m      scalar          in      measurements per profile       (>= 1)
 *   4 p      scalar          in      fixed-effect columns           (>= 1)
 *   5 qb     scalar          in      dimension of b                 (>= 1)
 *   6 qc     scalar          in      dimension of c                 (>= 1)
 *   7 ne     scalar          in      error-variance groups          (>= 1)
 *   8 g      scalar          in      mixture components             (>= 1)
 *   9 x      m by p          in      fixed-effects design
 *  10 u      m by qb         in      design of b
 *  11 v      m by qc         in      design of c
 *  12 w      m by ne         in      group weights; no column may sum to 0
 *  13 ncov   scalar          in      structure of D_k: 1 common unrestricted,
 *                                    2 common diagonal, 3 unrestricted,
 *                                    4 diagonal, 5 multiple of I;
 *                                    0 or negative: b dropped after the first
 *                                    update; 6 or more: as 3, not counted
 *  14 cflag  scalar          in      0: c dropped after the first update;
 *                                    nonzero: theta_k estimated; only a
 *                                    positive value counts c in bic and aic
 *  15 itmax  scalar          in      maximum number of iterations   (>= 1)
 *  16 tol    scalar          in      relative tolerance; the fit stops after
 *                                    iteration t > 10 when
 *                                    |lk(t) - lk(t-10)| <= |tol * lk(t)|
 *  17 pro    g               in/out  mixing proportions; each start value
 *                                    must be >= 0 (zeros of either sign
 *                                    allowed, NaN refused)
 *  18 beta   p by g          in/out  coefficients, column k is beta_k
 *  19 sigma  ne by g         in/out  error variances
 *  20 dmat   qb by qb by g   out     D_k (starts at 0.2 I whatever it holds)
 *  21 theta  g               out     theta_k (starts at 0.2)
 *  22 cluster n              out     label 1..g of each profile
 *  23 loglik scalar          out     log-likelihood of the last iteration
 *  24 bic    scalar          out     -2 loglik + d log(n)
 *  25 aic    scalar          out     -2 loglik + 2 d
 *  26 lk     itmax           out     log-likelihood of each iteration, 0 after
 *                                    the last one run
 *  27 tau    n by g          out     posterior probabilities
 *  28 info   scalar          out     status, below
 *
 * Status codes in info:
 *        0   success.
 *    j > 0   a Cholesky factorisation failed: its leading minor of order j is
 *            not positive definite (x^T x, some B_k = u D_k u^T + A_k, some
 *            Sigma_k = B_k + theta_k v v^T, or some B_k + nk_k theta_k v v^T).
 *       -1   a Cholesky factor failed the conditioning test with its largest
 *            absolute diagonal entry dmax <= 1:
 *            dmax >= dmin * 1.34078079299426e154.
 *       -2   as -1 with dmax >= 1: dmin <= dmax * 1.49166814624e-154.
 *       -3   the E-step found a profile with no usable density under any
 *            component (all proportions zero, non-finite data, every
 *            log-weight -Inf); loglik holds 1.7976931348623157e308.
 *       -4   work storage could not be allocated.
 * -(100+i)   argument i of the block is invalid; nothing else was written:
 *            -102 n, -103 m, -104 p, -105 qb, -106 qc, -107 ne, -108 g
 *            (each must be >= 1), -112 a column of w sums to zero,
 *            -115 itmax < 1, -117 a starting proportion is negative or NaN.
 *
 * On a nonzero info the outputs are left as they stood at the stop; only
 * codes 0 and, in the closing phase, -3 come with bic and aic written.
 *
 * Two further codes are returned only by the engine's C-callable surface
 * (src/driver/enginec.h), never in the info of corvane_:
 *       -5   the closing phase was asked for with no successful iteration
 *            before it (or a second time after one iteration).
 *       -6   the engine was called wrongly: a null engine or output pointer,
 *            a negative iteration count, a run continued that was never
 *            begun or with another itmax, or a parameter count beyond the
 *            range of int.
 */
#ifndef CORVANE_H
#define CORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The status codes of info by name, and the two codes of the engine's C
   surface (-5, -6), which corvane_ never returns. A positive info j (a
   leading minor of order j not positive definite) has no name. */
enum corvane_status {
  CORVANE_OK = 0,
  CORVANE_COND_SMALL = -1,   /* conditioning test, branch dmax <= 1 */
  CORVANE_COND_LARGE = -2,   /* conditioning test, branch dmax >= 1 */
  CORVANE_NO_DENSITY = -3,   /* a profile has no usable density */
  CORVANE_NO_MEMORY = -4,    /* work storage could not be allocated */
  CORVANE_ENGINE_NOT_READY = -5, /* engine only: closing with no iteration */
  CORVANE_ENGINE_BAD_CALL = -6,  /* engine only: a call the engine refuses */
  CORVANE_BAD_ARG = -100,    /* base: argument i gives -(100 + i) */
  CORVANE_BAD_N = -102,
  CORVANE_BAD_M = -103,
  CORVANE_BAD_P = -104,
  CORVANE_BAD_QB = -105,
  CORVANE_BAD_QC = -106,
  CORVANE_BAD_NE = -107,
  CORVANE_BAD_G = -108,
  CORVANE_BAD_W = -112,
  CORVANE_BAD_ITMAX = -115,
  CORVANE_BAD_PRO = -117
};

void corvane_(const double* y, const int* n, const int* m, const int* p,
              const int* qb, const int* qc, const int* ne, const int* g,
              const double* x, const double* u, const double* v,
              const double* w, const int* ncov, const int* cflag,
              const int* itmax, const double* tol, double* pro, double* beta,
              double* sigma, double* dmat, double* theta, int* cluster,
              double* loglik, double* bic, double* aic, double* lk,
              double* tau, int* info);

#ifdef __cplusplus
}
#endif

#endif
