// Model steps of one EM iteration: covariance assembly, E-step, the three
// M-step accumulations and the structure constraints on D_k.
//
// Notation: A_k diagonal error covariance, B_k = u D_k u^T + A_k,
// C_k = theta_k v v^T, Sigma_k = B_k + C_k; nk_k = sum_i tau(i,k);
// rsum(j,k) = sum_i tau(i,k) (y(i,j) - mu(j,k)). Stacks hold one matrix per
// component; every m by m matrix is stored in full.
#pragma once

#include <cfloat>

namespace corvane {

// Scratch of the steps: every routine below that needs some has an
// overload taking it from an Arena (kernels/scratch.hpp), which the engine
// reserves once; the overloads without one take it from the heap.
class Arena;

// Log-likelihood reported by every early exit of the E-step.
constexpr double kLoglikFail = DBL_MAX;

// The profile passes of estep, mstepd and mstepeb take the rows of y a block
// at a time, each block one matrix for level-3 BLAS; a block of m columns
// holds about kBlockElems reals, so that it and its products stay in cache.
constexpr int kBlockElems = 16384;

// Rows per block for m measurements (at least 16; the last block of a pass
// may be shorter).
int blockrows(int m);

// A covariance S_k = diag(delta_k) + L M_k L^T (L m by r, M_k r by r
// positive semidefinite) applied to a profile costs O(m r) instead of
// O(m^2). With M_k = F_k F_k^T and K_k = I + F_k^T L^T diag(dinv_k) L F_k =
// R_k^T R_k (Cholesky), Woodbury's identity gives
//   S_k^-1 = diag(dinv_k) - pe_k (L F_k)^T,  pe_k = diag(dinv_k) L F_k K_k^-1,
// and z^T S_k^-1 z = z^T diag(dinv_k) z - |qe_k^T z|^2 with
// qe_k = diag(dinv_k) L F_k R_k^-1. mode(k) says which form the profile
// passes use for component k: kFormDense (the m by m matrices: the form
// does not apply to this component's parameters), kFormDiff (the
// difference above) or kFormSum (|e|^2 weighted by dinv_k plus |a|^2,
// a = pe_k^T z, e = z - L F_k a, for components where the difference could
// cancel). Arrays: dinv m by g, lf = L F_k, pe and qe m by r by g, mode g.
struct Lowrank {
  int r, g;
  double *dinv, *lf, *pe, *qe;
  int* mode;
};

constexpr int kFormDense = 0, kFormDiff = 1, kFormSum = 2;

// tr(K_k) above which the quadratic forms take the sum form.
constexpr double kDiffBound = 1024.0;

// Which covariance lowform describes: B_k (delta_k = diag A_k, L = u,
// M_k = D_k); Sigma_k when v v^T is diagonal (delta_k = diag A_k +
// theta_k diag(v v^T), L = u, M_k = D_k); Sigma_k in general (delta_k =
// diag A_k, L = [u v], M_k = diag(D_k, theta_k I)).
constexpr int kLowB = 0, kLowVdiag = 1, kLowV = 2;

// delta (m by g), lmat (m by r) and mmat (r by r by g) of the covariances of
// kind (r = qb + qc for kLowV, else qb).
void lowform(int m, int g, int qb, int qc, int kind, const double* u,
             const double* v, const double* vvt, const double* amat,
             const double* dmat, const double* theta, double* delta,
             double* lmat, double* mmat);

// Reals of scratch that lowrank needs for rank r.
int lowrankscratch(int r);

// The arrays of lr from delta, lmat and mmat, component by component; see
// psdroot for reduce.
void lowrank(int m, int g, const double* delta, const double* lmat,
             const double* mmat, double* scr, const Lowrank& lr,
             bool reduce = false);

// F = Q Lambda^1/2 in place of q (r by r, leading dimension r), from the
// eigenvectors q and eigenvalues lam of a symmetric M = Q Lambda Q^T, so
// that M = F F^T; false when an eigenvalue is negative or NaN. With reduce,
// an eigenvalue not below -kRankTol r eps max_b |lam_b| (the rounding of an
// eigenvalue 0, as of a D at its boundary) counts as 0: its column of F is
// 0, and L F is the rank-reduced factor of L M L^T.
bool psdroot(int r, double* q, const double* lam, bool reduce);
constexpr double kRankTol = 64.0;

// amat_k, bmat_k, cmat_k, smat_k for every k and binv_k = B_k^-1; info is the
// status of the inversions (the stacks other than binv are complete then).
void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info);

// buildcov with its m by m by g scratch in stack (u D_k u^T).
void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info, double* stack);

// buildcov with the rest of its scratch taken from ar (stack null: the
// m by m by g scratch too).
void buildcov(int m, int g, int qb, int ne, const double* u, const double* w,
              const double* vvt, const double* sigma, const double* dmat,
              const double* theta, double* bmat, double* binv, double* cmat,
              double* smat, double* amat, int& info, double* stack,
              Arena& ar);

// amat_k = diag(sum_l sigma(l,k) w(j,l)), off-diagonal entries 0.
void errdiag(int m, int ne, int g, const double* w, const double* sigma,
             double* amat);

// udu_k = u D_k u^T.
void udut(int m, int qb, int g, const double* u, const double* dmat,
          double* udu);
void udut(int m, int qb, int g, const double* u, const double* dmat,
          double* udu, Arena& ar);

// ginv_k = (B_k + nk_k C_k)^-1.
void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info);

// poolinv with its m by m by g scratch in stack (B_k + nk_k C_k).
void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info, double* stack);

// poolinv with the rest of its scratch taken from ar (stack null: the
// m by m by g scratch too).
void poolinv(int m, int g, const double* bmat, const double* cmat,
             const double* nk, double* ginv, int& info, double* stack,
             Arena& ar);

// A block's posteriors from its log-densities tb (rb by g, leading
// dimension ld) as estep's structured path forms them, the exponentials a
// column at a time: log-weights logpr(k) + tb(i, k) (logpr = log pro),
// their row maxima (lmax, rb reals of scratch), the shifted exponentials,
// then per row the guard, loglik += lmax + log s, the scaling by 1/s and
// nk += the row. Returns the first row where no component has a usable
// density (that row as the guard found it, later rows holding
// exponentials), or 0.
int postblock(int rb, int g, double* tb, int ld, const double* pro,
              const double* logpr, double& loglik, double* nk, double* lmax);
// postblock's values with tb untouched from the guard's row on, bar that
// row (as postblock leaves it): the later rows keep their log-densities.
// ex (rb by g) and sv (rb) are scratch.
int postblockto(int rb, int g, double* tb, int ld, const double* pro,
                const double* logpr, double& loglik, double* nk, double* lmax,
                double* ex, double* sv);

// Posterior probabilities, mixture log-likelihood, nk and rsum under the
// normal laws N(mu_k, smat_k). Early exits set loglik = kLoglikFail; only the
// factorisation and conditioning exits set info.
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info);

// estep with the profiles taken nb at a time (nb < 1 counts as 1); the
// outputs, partial outputs of the exits included, do not depend on nb.
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb);

// estep with the quadratic forms of the components that lr gives a
// structured form taken through it (lr may be null: all dense). smat is
// still factorised for the conditioning test and the log-determinants;
// the factors go to stack (m by m by g scratch; null: allocated here).
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb,
           const Lowrank* lr, double* stack = nullptr);

// estep with the rest of its scratch taken from ar (stack null: the
// factors too), on the profiles y (1 / ys) (Problem::ys; 1: y itself).
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb,
           const Lowrank* lr, double* stack, Arena& ar, double ys = 1.0);

// dsum_k = sum_i tau(i,k) bhat_ik bhat_ik^T + nk_k D_k - (nk_k - 1) qmat_k
//          - qcmat_k, bhat_ik = D_k u^T binv_k (y_i - mu_k - C_k ginv_k rsum_k).
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum);

// mstepd with the profiles taken nb at a time (nb < 1 counts as 1).
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum,
            int nb);

// mstepd with its scratch, the gains of bgain included, taken from ar, on
// the profiles y (1 / ys) (1: y itself).
void mstepd(const double* y, const double* u, const double* cmat,
            const double* binv, const double* ginv, const double* mu,
            const double* dmat, const double* tau, const double* nk,
            const double* rsum, int qb, int n, int m, int g, double* dsum,
            int nb, Arena& ar, double ys = 1.0);

// pmat_k = D_k u^T binv_k, pcmat_k = D_k u^T binv_k C_k ginv_k,
// qmat_k = (u D_k)^T binv_k (u D_k), qcmat_k = (u D_k)^T ginv_k (u D_k).
void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat);
void bgain(const double* u, const double* cmat, const double* binv,
           const double* ginv, const double* dmat, int m, int qb, int g,
           double* pmat, double* pcmat, double* qmat, double* qcmat,
           Arena& ar);

// out_k = fac_k^T mid_k fac_k, fac_k m by qb, mid_k m by m.
void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out);
void atba(int m, int qb, int g, const double* fac, const double* mid,
          double* out, Arena& ar);

// Imposes structure code ncov on every D_k (1, 2 pooled; 4, 5 diagonal;
// other codes leave dmat unchanged).
void dconstr(double* dmat, const double* nk, int n, int qb, int g, int ncov);

// The maximiser over one D common to all components of
// sum_k sum_i tau_ik E log N(b_i; 0, D): D = sum_k dsum_k / n, under code 2
// its diagonal, written to every component. Reads the upper triangles of
// dsum; only for the pooled codes 1 and 2.
void dpool(double* dmat, const double* dsum, int n, int qb, int g, int ncov);

struct Problem;

// The sums of one iteration behind its new parameters, whichever pass
// formed them: nk (g); dsum (qb by qb by g) and thsum (g), the expected
// second moments of b_i and of c_k; sigsum(j,k) (ne by g), the expected
// squared errors of group j, with wsum (ne) the column sums of w; aold and
// esum (m by g), diag A_k of the input parameters and the vector with
// diag(aold_k) esum_k = sum_i tau_ik E(e_i | y) at them; bstep (p by g),
// the projector's step x^+ (sum_i tau_ik E(e_i | y)) of the complete-data
// steps, or null. aold and esum are read only where the generalised
// least-squares step is taken (see update).
struct Sums {
  const double *nk, *dsum, *thsum, *sigsum, *wsum, *aold, *esum, *bstep;
};

// Whether the diagonal a (m) is a multiple of I: all its entries equal. A
// NaN entry makes it not one.
bool scalardiag(int m, const double* a);

// The updated error variances into sigma (ne by g) from nk, sigsum and
// wsum as Sums holds them (pooled over the components when pb.equal = 1).
void newsigma(const Problem& pb, const double* nk, const double* sigsum,
              const double* wsum, double* sigma);

// The new parameters from the sums of one iteration, in place of its input
// ones: pro_k = nk_k / n, D_k = dsum_k / nk_k under the structure code
// (dconstr after each component, or dpool after all under exact = 1 with a
// pooled code), theta_k = thsum_k / qc (0 without the shared effect),
// sigma by newsigma, and beta_k by the generalised least-squares step under
// the new A_k (glsstep) unless bstep is given and either exact = 0 or the
// new A_k is a multiple of I, where beta_k + bstep_k / nk_k is taken.
// Returns 0, or the status of a factorisation of x^T A_k^-1 x with nothing
// written.
int update(const Problem& pb, const Sums& sm, double* pro, double* beta,
           double* sigma, double* dmat, double* theta, Arena& ar);

// The generalised least-squares step of the coefficients under A = diag(a)
// (m): out = beta + (x^T A^-1 x)^-1 x^T A^-1 e / nk (p), with e (m) the
// posterior-weighted sum of the errors' conditional means at beta. Returns
// 0 or the status of the factorisation of x^T A^-1 x.
int glsstep(int m, int p, const double* x, const double* a, const double* e,
            double nk, const double* beta, double* out, Arena& ar);

// chat(.,k) = theta_k v^T ginv_k rsum_k and
// thsum_k = ||chat(.,k)||^2 + qc theta_k - theta_k^2 nk_k tr(v^T ginv_k v).
void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum);
void mstepc(const double* v, const double* ginv, const double* theta,
            const double* nk, const double* rsum, int m, int qc, int g,
            double* chat, double* thsum, Arena& ar);

// f_k = v^T ginv_k (qc by m) and t_k = tr(v^T ginv_k v).
void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t);
void vtgv(const double* v, const double* ginv, int m, int qc, int g,
          double* f, double* t, Arena& ar);

// sigsum(j,k): tau-weighted squared predicted errors of group j plus the
// trace term of their conditional covariance; bstep(.,k) = xproj ginv_k A_k
// rsum_k.
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep);

// mstepeb with the profiles taken nb at a time (nb < 1 counts as 1).
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb);

// mstepeb with binv_k A_k r applied through the form lr of B_k
// (kind kLowB) where its mode is not kFormDense (lr may be null); the
// products binv_k A_k of the dense components go to stack (m by m by g
// scratch; null: allocated here).
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb, const Lowrank* lr,
             double* stack = nullptr);

// mstepeb with the rest of its scratch taken from ar (stack null: the
// products binv_k A_k too). Components k with left[k-1] != 0 (left may be
// null) take the conditional means of the errors, A_k on the left:
// E_k(i,.) = A_k (binv_k r_ik - H_k rsum_k) and bstep(.,k) = xproj A_k
// ginv_k rsum_k. The two forms agree when A_k is a multiple of I. The
// profiles are y (1 / ys) (1: y itself).
void mstepeb(const double* y, const double* mu, const double* sigma, int n,
             int m, int p, int ne, int g, const double* tau, const double* nk,
             const double* rsum, const double* xproj, const double* w,
             const double* wsum, const double* cmat, const double* amat,
             const double* binv, const double* ginv, double* sigsum,
             double* bstep, int nb, const Lowrank* lr, double* stack,
             Arena& ar, const char* left = nullptr, double ys = 1.0);

// s = sum_l w(l,j) q_k(l,l).
void wtrace(int m, int ne, int g, const double* q, const double* w, int k,
            int j, double& s);

}  // namespace corvane
