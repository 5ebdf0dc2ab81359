// The fit behind corvane_: argument block, start-up and the EM driver, run
// on the engine of engine.hpp.
#pragma once

#include "driver/engine.hpp"

#include "kernels/scratch.hpp"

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

// The problem part of the block: data, dimensions, designs and switches.
inline Problem problem(const Args& a) {
  return {a.y, a.n, a.m, a.p, a.qb, a.qc, a.ne, a.g, a.x, a.u, a.v, a.w,
          a.ncov, a.cflag};
}

// 0, or -(100 + i) for the first argument i of the block that violates its
// precondition. Reads the block, writes nothing.
int checkargs(const Args& a);

// info = 0, D_k = 0.2 I, theta_k = 0.2, the engine's wsum, xproj and vvt,
// lk = 0; returns with info nonzero when x^T x cannot be inverted.
void startup(const Args& a, Engine& e);

// EM iterations by run() to the stopping rule, criteria, closing E-step and
// classification.
void emdriver(const Args& a, Engine& e);

}  // namespace corvane
