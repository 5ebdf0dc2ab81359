// Profiles with missing cells: the observed-cell mask grouped into patterns
// (distinct rows of the mask), and the EM iteration and closing phase on the
// observed cells. Under missing at random a profile with observed design
// points O contributes N(y_iO; mu_k,O, Sigma_k,OO) to the likelihood, and
// every step works on the O by O blocks of one pattern at a time, so a
// profile costs in |O|, not in m.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/scratch.hpp"
#include "steps/problem.hpp"
#include "steps/steps.hpp"

namespace corvane {

// The structured form (steps.hpp, Lowrank) of the covariances B_k
// (shared false) or S_k = B_k + theta_k v v^T (shared true) at av (m by g),
// dmat and theta, with the arrays it points into; kind < 0 (every mode
// kFormDense) when the designs have none, under the rules of the
// complete-data path (3 r <= m).
struct GapForm {
  int kind = -1, r = 0;
  std::vector<double> delta, lmat, mmat, dinv, lf, pe, qe, scr;
  std::vector<int> mode;
  Lowrank form() {
    return {r, int(mode.size()), dinv.data(), lf.data(), pe.data(),
            qe.data(), mode.data()};
  }
};

// What the passes over all profiles read of component k besides the data
// (gapsub.hpp, rowform). Its arrays are assigned in place, so that a form
// reserved once (gapreserve) allocates nothing; cw holds the weights of the
// classes of the last pass (gaprowse, gaprows2), work the scratch of D_k's
// eigen-decomposition.
struct RowForm {
  int s = 0;
  const double* dinv = nullptr;
  std::vector<double> e, pair, fk, ldel, pp, scr, cw, work;
};

// The points in classes on which each component in use (rform[k - 1] with
// use[k - 1] != 0) has one error weight: j and j' share a class when
// dinv_kj = dinv_kj' for every such k. Then profile i's Gram matrix over
// e = (u, v) is G_k = sum_c dinv_kc H_c, H_c the sum over its observed
// points of class c of e_j e_j^T, and |O|, sum_O log a_j come from the
// classes' counts, so the sweep that forms H runs once per profile for all
// components. perm lists the points (0-based) class by class, class c at
// perm[start[c] .. start[c + 1] - 1]; pair(l, pk(a, b)) = e_ja e_jb at j =
// perm[l] (m by s (s + 1) / 2). lead, cls and at are rowshare's scratch,
// kept so that a RowShare reserved once (gapreserve) allocates nothing.
struct RowShare {
  int s = 0, nc = 0;
  std::vector<int> perm, start, lead, cls, at;
  std::vector<double> pair;
};

// Pattern t (1..npat) observes the o_t = cstart[t] - cstart[t-1] design
// points cols[cstart[t-1] .. cstart[t]-1] (1-based, ascending) and holds the
// profiles rows[rstart[t-1] .. rstart[t]-1] (1-based, ascending); ypack from
// ystart[t-1] holds their observed values, an o_t by n_t column-major
// matrix (one column per profile). The pattern of the complete profiles is one pattern among the
// others. Its missing points are miss[mstart[t-1] .. mstart[t]-1]; near[t-1]
// is 1 when they are at most half of the m points, and the pattern's
// profiles then go through the complete-data blocks, with their missing
// residuals filled in by the conditional means given the observed ones.
// mu (m by g), bmat (B_k, m by m by g) and chat (qc by g) keep the state of
// the last successful step, on which the closing phase conditions.
struct Gaps {
  int npat = 0;
  std::vector<int> cstart, cols, rstart, rows, mstart, miss;
  std::vector<char> near;
  std::vector<std::size_t> ystart;
  std::vector<double> ypack;
  std::vector<double> mu, bmat, chat;
  // At most this many reals (64 MB) of inverses and fills are kept from the
  // first pass of the M-step for the second; beyond it they are formed
  // again, which costs time only.
  std::size_t keepmax = std::size_t(1) << 23;
  // Take the observed blocks of S_k and B_k from their structured forms
  // (steps.hpp, Lowrank) where the designs and parameters give one; false
  // keeps every pattern on the dense routes.
  bool structured = true;
  // yfill (n by m) holds y with 0 at the missing cells and mask (n by m) the
  // mask as reals; with byrow, the components on the structured route take
  // all profiles at once through them (gaprows1, gaprows2, gaprowsd)
  // instead of pattern by pattern.
  std::vector<double> yfill, mask;
  bool byrow = true;
  // The per-profile sums the E-step of those components keeps for the
  // M-step's passes (gapsumsize(qb, qc) by n per component), held here so
  // that an iteration does not allocate them again.
  std::vector<double> sums;
  // Their class sums of the observed points (gaprowsh), shared by all
  // components: gapsharesize by n.
  std::vector<double> share;
  // m zeros: the design of a shared effect of one column that is absent
  // (every theta_k = 0), for the model the steps then take.
  std::vector<double> vzero;
  // What gapstep reads of the patterns alone (gapindex), listed in storage
  // that gapsetup sizes, so that an iteration allocates none of it. koff(t) = sum over the patterns before t
  // that are not near of g o^2: where pattern t's inverses B_k,OO^-1 are
  // kept. The near patterns are numbered 0 .. nnear - 1 in nearat (its
  // other entries 0); foff(t) = sum over the near patterns before t of
  // nm o (where its fill is kept) and coff(t) of n_t (its first column among
  // the filled residuals); fpat and frow give the pattern and the profile of
  // each of those columns. ntmax is the largest n_t, nbmax and zmax the
  // largest nb and nb o, nb = min(blockrows(o), n_t), of a block of pass 2.
  std::vector<std::size_t> koff, foff, coff;
  std::vector<int> nearat, fpat, frow;
  int nnear = 0, ntmax = 0, nbmax = 0, zmax = 0;
  // Per component, set by every gapstep: whether B_k has a safe Woodbury
  // form (woodk), the route over all profiles (rowk), B_k^-1 in full
  // (fullq), and the route's form (rform).
  std::vector<char> woodk, rowk, fullq;
  std::vector<RowForm> rform;
  // The structured forms of S_k and B_k of the last gapstep, and the
  // classes of its route over all profiles.
  GapForm fs, fb;
  RowShare rsh;
};

// Reserves the arrays that gapstep assigns in place (gp's forms, the
// route's forms and classes, the per-profile sums) at their largest for
// problems like md, so that no iteration allocates them.
void gapreserve(const Problem& md, Gaps& gp);

// Groups the profiles of y (n by m) by their row of obs (n by m, 1 observed,
// 0 missing) and packs the observed values; y at a missing cell is not
// read. Returns 0 with gp filled, 1 when every cell is observed (gp filled
// too, with one pattern), or CORVANE_ENGINE_BAD_CALL for an entry other
// than 0 and 1 or a profile without any observed cell (gp unchanged).
int gapsetup(const double* y, const int* obs, int n, int m, int qc, int g,
             Gaps& gp);

// The lists of gp that follow from its patterns and their near flags
// (koff .. zmax), for g components; gapsetup and every gapstep call it, so
// that a flag changed in between is seen. Allocates nothing once gapsetup
// has run on gp.
void gapindex(Gaps& gp, int g);

// One EM iteration on the observed cells from pro, beta, sigma, dmat, theta
// (the layout of corvane_), updated in place: posteriors into tau (n by g),
// the observed-data log-likelihood at the input parameters into loglik.
// Returns 0, or the status of the first factorisation that failed (j > 0,
// -1, -2) or -3 when a profile has no usable density; the parameters are
// then unchanged and loglik = kLoglikFail.
int gapstep(const Problem& md, Gaps& gp, double* pro, double* beta,
            double* sigma, double* dmat, double* theta, double* tau,
            double& loglik);

// Closing phase after a successful gapstep: posteriors tau (n by g) under
// N(mu_k,O + v_O chat_k, B_k,OO) with the state that step kept and the
// proportions pro. Returns 0, a factorisation status or -3.
int gapclose(const Problem& md, const Gaps& gp, const double* pro,
             double* tau);

// gapclose with its scratch from ar (gapscratch covers it).
int gapclose(const Problem& md, const Gaps& gp, const double* pro,
             double* tau, Arena& ar);

struct Lowrank;

// The state of one iteration that the closing phase conditions on, in the
// arena of gappasses' caller: mu (m by g), bmat (m by m by g) and chat
// (nchat reals, qc by g) at the iteration's input parameters.
struct GapState {
  const double *mu, *bmat, *chat;
  std::size_t nchat;
};

// The observed-cell passes of one iteration (gapstep's E-step and M-step
// sums, without the update), their scratch and the arrays sm and st point
// into taken from ar in the caller's frame, which must hold until update()
// has read sm. Returns as gapstep does; on success loglik is the
// observed-data log-likelihood at the input parameters.
int gappasses(const Problem& md, Gaps& gp, const double* pro,
              const double* beta, const double* sigma, const double* dmat,
              const double* theta, double* tau, double& loglik, Sums& sm,
              GapState& st, Arena& ar);

// The sums of the observed-cell passes as update() reads them (Sums), from
// nk (g), ev(j,k) = sum_i tau_ik E(e_ij^2), zs(.,k) = sum_i tau_ik
// B_OO^-1 s_i scattered (m by g), the error variances a (m by g) of the
// iteration's input, dsum (qb by qb by g) and thsum (g); ss (ne by g) and
// ws (ne) receive sigsum and wsum. beta_k is then always the generalised
// least-squares step under the new A_k.
Sums gapsumsof(const Problem& md, const double* nk, const double* ev,
               const double* zs, const double* av, const double* dsum,
               const double* thsum, double* ss, double* ws);

// Keeps the state st of a successful iteration in gp for the closing phase.
void gapkeep(Gaps& gp, const GapState& st);

// The doubles that gapstep or gapclose takes from its arena at most, for
// problems md with md.qc at most the qc of gapsetup; an arena reserved with
// at least this many serves every iteration and the closing phase without
// the heap.
std::size_t gapscratch(const Problem& md, const Gaps& gp);

// gapstep with its scratch from ar (one Frame); the form above takes an
// arena of its own.
int gapstep(const Problem& md, Gaps& gp, double* pro, double* beta,
            double* sigma, double* dmat, double* theta, double* tau,
            double& loglik, Arena& ar);

// log f_k(y_iO) into tau(i,k) for every profile and component, under
// N(means_k,O, covs_k,OO) (means m by g, covs m by m by g). When lr is
// given, the components it describes (mode not kFormDense) take their
// densities from the structured form of covs_k restricted to each
// pattern. Components k with skip[k-1] != 0 (skip may be null) are left
// as they are in tau. Returns 0 or the status of the first factorisation
// or conditioning test that failed.
int gapdens(const Problem& md, const Gaps& gp, const double* means,
            const double* covs, double* tau, const Lowrank* lr,
            const char* skip, Arena& ar);

// The doubles gapdens takes from its arena for a form of rank at most r
// (0 without one).
std::size_t gapdensscratch(const Problem& md, const Gaps& gp, int r);

// Turns the log-densities in tau into posteriors under pro, row by row in
// ascending i; loglik = sum_i log sum_k pro(k) f_k(y_iO), nk = column sums
// of tau. Returns false (loglik = kLoglikFail) when a profile has no usable
// density.
bool gappost(int n, int g, const double* pro, double* tau, double& loglik,
             double* nk);

// gappost with its scratch (gappostscratch(g) doubles) from ar.
bool gappost(int n, int g, const double* pro, double* tau, double& loglik,
             double* nk, Arena& ar);
std::size_t gappostscratch(int g);

}  // namespace corvane
