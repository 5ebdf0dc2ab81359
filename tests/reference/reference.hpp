// The straightforward per-profile forms of the E-step and the M-step
// accumulations: one profile at a time, products as plain sums in ascending
// order. The blocked routines of the library are checked against these, and
// the benchmark times them side by side. Arguments as in steps/steps.hpp.
#pragma once

namespace corvane::ref {

// Phase 1 one profile at a time: dcopy, daxpy, dtrsv and ddot per profile and
// component; phase 2 as in the library.
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info);

// bhat_ik formed one profile at a time by a strided sum over measurements.
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum);

void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat);

void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out);

void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum);

void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t);

// E_k(i,a) formed one entry at a time by a strided sum over measurements.
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep);

void wtrace(int m, int ne, int g, const double* q, const double* w, int k,
            int j, double& s);

}  // namespace corvane::ref
