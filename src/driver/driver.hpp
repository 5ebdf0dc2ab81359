// The fit behind corvane_: argument block, work arrays, start-up and the EM
// driver.
#pragma once

#include <vector>

namespace corvane {

// The argument block with its scalars read once.
struct Args {
  const double* y;
  int n, m, p, qb, qc, ne, g;
  const double *x, *u, *v, *w;
  int ncov, cflag, itmax;
  double tol;
  double *pro, *beta, *sigma, *dmat, *theta;
  int* cluster;
  double *loglik, *bic, *aic, *lk, *tau;
  int* info;
};

// Work arrays of one call, sized from the dimensions; nothing outlives it.
struct Work {
  std::vector<double> wsum, vvt, xproj, mu, nk, rsum;
  std::vector<double> amat, bmat, binv, cmat, smat, ginv;
  std::vector<double> dsum, thsum, chat, sigsum, bstep;
  explicit Work(const Args& a);
};

// 0, or -(100 + i) for the first argument i of the block that violates its
// precondition. Reads the block, writes nothing.
int checkargs(const Args& a);

// info = 0, D_k = 0.2 I, theta_k = 0.2, wsum, xproj, vvt, lk = 0; returns
// with info nonzero when x^T x cannot be inverted.
void startup(const Args& a, Work& wk);

// EM iterations, criteria, closing E-step and classification.
void emdriver(const Args& a, Work& wk);

// Number of free parameters behind bic and aic.
long long nparams(int ncov, int cflag, int g, int p, int qb, int qc, int ne);

}  // namespace corvane
