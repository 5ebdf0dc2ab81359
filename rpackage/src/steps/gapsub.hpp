// One pattern of a Gaps grouping as views, and the observed blocks of the
// m by m and m by q arrays it selects.
#pragma once

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/view.hpp"
#include "steps/gaps.hpp"
#include "steps/steps.hpp"

namespace corvane {

// Pattern t: o observed design points cols(1..o), nt profiles rows(1..nt)
// and their observed values y (o by nt, one column per profile).
struct Pattern {
  int o, nt;
  const int* cols;
  const int* rows;
  CMat y;
  int nm;
  const int* miss;
  bool near;
  int mis(int a) const {
    assert(1 <= a && a <= nm);
    return miss[a - 1];
  }
  int col(int c) const {
    assert(1 <= c && c <= o);
    return cols[c - 1];
  }
  int row(int r) const {
    assert(1 <= r && r <= nt);
    return rows[r - 1];
  }
};

inline Pattern pattern(const Gaps& gp, int t) {
  assert(1 <= t && t <= gp.npat);
  const std::size_t t0 = std::size_t(t - 1), t1 = std::size_t(t);
  const int c0 = gp.cstart[t0], r0 = gp.rstart[t0];
  const int o = gp.cstart[t1] - c0, nt = gp.rstart[t1] - r0;
  const int m0 = gp.mstart[t0];
  return {o, nt, gp.cols.data() + c0, gp.rows.data() + r0,
          CMat{gp.ypack.data() + gp.ystart[t0], o, nt, o},
          gp.mstart[t1] - m0, gp.miss.data() + m0, gp.near[t0] != 0};
}

// The filling of pattern pa's missing residuals under a covariance R with
// inverse rinv (m by m): E_R(r_M | r_O) = fmat r_O, fmat = -(rinv_MM)^-1
// rinv_MO (nm by o), and ld = log det rinv_MM, so that
// log det R_OO = log det R + ld. work holds 2 m^2 reals. Returns 0 or the
// status of the factor of rinv_MM.
int imputer(const CMat& rinv, const Pattern& pa, const Mat& fmat, double& ld,
            double* work);

// The filled residuals of profile r of pa about the centre cen (m), into
// out (m): y(r, .) - cen at the observed points and fmat times those at the
// missing ones.
void fillrow(const Pattern& pa, int r, const CVec& cen, const CMat& fmat,
             double* out);

// out = R_OO^-1 a_O scattered to the observed rows (0 at the missing ones),
// from qa = rinv a: out = qa + rinv(., M) (fmat a_O - a_M). a and out are
// m by q; work holds nm q reals.
void solvefill(const CMat& rinv, const Pattern& pa, const CMat& fmat,
               const CMat& qa, const CMat& a, const Mat& out, double* work);

// out = full(O, O), o by o.
inline void subsym(const CMat& full, const Pattern& pa, const Mat& out) {
  for (int b = 1; b <= pa.o; ++b)
    for (int a = 1; a <= pa.o; ++a) out(a, b) = full(pa.col(a), pa.col(b));
}

// out = full(O, .), o by full.cols.
inline void subrows(const CMat& full, const Pattern& pa, const Mat& out) {
  for (int b = 1; b <= full.cols; ++b)
    for (int a = 1; a <= pa.o; ++a) out(a, b) = full(pa.col(a), b);
}

// The form f (GapForm, declared in gaps.hpp) of B_k or S_k. Its arrays are
// assigned in place, so that a form reserved once (gapreserve) allocates
// nothing; the first overload takes its scratch from ar, the second from
// an arena of its own.
void gapform(const Problem& md, bool shared, const double* av,
             const double* dmat, const double* theta, GapForm& f, Arena& ar);
void gapform(const Problem& md, bool shared, const double* av,
             const double* dmat, const double* theta, GapForm& f);

// The observed block of a structured covariance, S_OO = diag(delta_O) +
// (L F_k)_O (L F_k)_O^T: lo = (L F_k)_O (o by r), dv = dinv_O (o), kfac the
// upper Cholesky factor R of K_O = I + lo^T diag(dv) lo (r by r), tr =
// tr K_O and, when ldel (log delta_k, m) is given, ld = log det S_OO =
// log det diag(delta_O) + log det K_O. Costs O(o r^2 + r^3), with no o by o
// factor; given kfull (woodfull), a pattern with fewer missing than
// observed points takes K_O as K_k less its missing rows, in
// O(nm r^2 + r^3). False when a factor is not finite (mode(k) of lr must
// not be kFormDense).
bool woodfactor(const Lowrank& lr, int m, const Pattern& pa, int k,
                const double* ldel, const double* kfull, double* lo,
                double* dv, double* kfac, double& ld, double& tr);

// kfull = K_k = I + (L F_k)^T diag(dinv_k) L F_k (r by r, upper triangle)
// and tr = tr K_k. Downdating it loses about eps tr K_k on entries of a
// matrix at least I, so it is used only for tr K_k <= kDiffBound.
void woodfull(const Lowrank& lr, int m, int k, double* kfull, double& tr);

// z^T S_OO^-1 z from the factors of woodfactor: the difference
// z^T diag(dv) z - |R^-T lo^T diag(dv) z|^2, or (sum) |e|^2 weighted by dv
// plus |a|^2, a = K_O^-1 lo^T diag(dv) z, e = z - lo a, for a K_O whose
// trace lets the difference cancel. work holds 2 r reals.
double woodquad(int o, int r, const double* lo, const double* dv,
                const double* kfac, bool sum, const double* z, double* work);

// e (m by s, s = r + qb + qc) = (lf_k, u, v) side by side, the rows e_j
// of component k of the structured form of B_k, and gfull = sum_j dinv_kj
// e_j e_j^T over all m points (s by s, both triangles).
void gramrows(const Lowrank& lr, int m, int k, int qb, int qc, const double* u,
              const double* v, double* e, double* gfull);

// gram = sum over the observed points j of pa of dinv_j e_j e_j^T (s by s,
// both triangles): given gfull, a pattern with fewer missing than observed
// points takes gfull less the missing points' terms, in O(nm s^2), else the
// sum over O, in O(o s^2). Downdating loses about eps times the entries of
// gfull, so gfull is given only when those are bounded (tr K_k within
// kDiffBound).
void gapgram(int m, int s, const double* e, const double* dinv,
             const Pattern& pa, const double* gfull, double* gram);

// The observed block of B_k = diag(delta) + P P^T from gram (gapgram, with
// the r columns of P = L F_k first and then nw = qb + qc columns W = (u, v)):
// kfac the upper Cholesky factor R of K_O = I + P_O^T diag(dinv_O) P_O (r by
// r), kinv = K_O^-1 (r by r), x = K_O^-1 P_O^T diag(dinv_O) W_O (r by nw)
// and cw = W_O^T B_OO^-1 W_O (nw by nw), so that B_OO^-1 = diag(dinv_O) -
// diag(dinv_O) P_O K_O^-1 P_O^T diag(dinv_O) never needs forming. Costs
// O(r^3 + r nw^2). False when K_O is not positive definite or x not finite.
bool gapcap(int r, int nw, const double* gram, double* kfac, double* kinv,
            double* x, double* cw);

// The structured route over all profiles at once, a few profiles per
// register, each profile's observed points selected by gp.mask from
// gp.yfill (so that no pattern's index list is walked): a Gram matrix over
// O is the mask-weighted sum over all points. Used for components in
// kFormDiff with qb <= 3 and qc <= 2 (B_k's form, of rank qb) or, for
// gaprowsd, a form of rank at most 5; each returns false for other sizes, or
// (its outputs then partly written) when a profile's factor is not finite,
// and the caller takes the patterns one by one instead. kRowsMax bounds the
// columns the kernels carry.
constexpr int kRowsMax = 8;

// Profiles per block of the E-step and pass 2 over all profiles: their
// cells and sums (about (2 m + 6 gapsumsize) reals each) stay in cache.
constexpr int kRowsBlock = 512;

// Reals per profile that gaprowse keeps for the passes: the projections of
// the residual (u, v)_O^T A_k,O^-1 (y_O - mu_k,O) (qb + qc), then
// v_O^T B_OO^-1 v_O (qc by qc) and v_O^T B_OO^-1 (y_O - mu_k,O) (qc). The
// Gram matrices come from the class sums of gaprowsh, kept for all
// components at once.
int gapsumsize(int qb, int qc);

// What the passes of component k read besides the data, from B_k's form
// lb and D_k: the columns e = (u, v) (m by s, s = qb + qc), their pair
// table dinv_j e_ja e_jb, F_k (D_k = F_k F_k^T, so that L F_k = u F_k),
// log a_j, u's pair table and scratch. rowform returns false when the sizes
// have no instance or D_k is not positive semidefinite.
// (RowForm itself is declared in gaps.hpp, where Gaps keeps one per
// component.)
bool rowform(const Problem& md, const Lowrank& lb, int k, const double* dk,
             RowForm& f);

// Reserves f's arrays at their largest for problems like md.
void rowreserve(const Problem& md, RowForm& f);

// (RowShare is declared in gaps.hpp, where Gaps keeps the one of gapstep.)
void rowshare(const Problem& md, int g, const RowForm* rform,
              const char* use, RowShare& sh);

// Reals per profile of gaprowsh's sums: nc (s (s + 1) / 2 + 1).
int gapsharesize(const RowShare& sh);

// For the profiles i1 .. i2 and each class c, H_c packed and then the
// number of observed points of the class: entry q = c (s (s + 1) / 2 + 1)
// + a of profile i at hs[q n + i - 1] (hs gapsharesize(sh) by n).
void gaprowsh(const Problem& md, const Gaps& gp, const RowShare& sh, int i1,
              int i2, double* hs);

// E-step for component k over the profiles i1 .. i2: out(i) =
// log N(y_iO; cen_O, S_k,OO), S_k = B_k + theta_k v v^T, cen = mu_k, by
// Woodbury's identity on B_k,OO and again on the shared effect, from the
// class sums hs of gaprowsh over the same profiles (sh made with component k
// in use); the per-profile sums go to sums (gapsumsize(qb, qc) by n, entry
// q of profile i at q n + i - 1) for gaprows1 and gaprows2.
bool gaprowse(const Problem& md, const Gaps& gp, RowForm& f,
              const RowShare& sh, const double* hs, int i1, int i2,
              const double* cen, double theta, double* sums, double* out);

// Pass 1 of gapstep for component k over all profiles, from the sums of
// gaprowse: mk (qc by qc) += sum_i tau_ik v_O^T B_OO^-1 v_O and hk (qc) +=
// sum_i tau_ik v_O^T B_OO^-1 (y_iO - mu_k,O), tauk the column k of tau;
// both terms are read from the sums, which gaprowse formed only where every
// profile's factor was finite, so it always succeeds.
bool gaprows1(const Problem& md, const Gaps& gp, const RowForm& f,
              const double* sums, const double* tauk, double* mk, double* hk);

// Pass 2 of gapstep for component k over the profiles i1 .. i2, from the
// same sums and class sums, chat = chat_k, mof = mu_k + v chat_k, ak = a_k (m), dk = D_k,
// vk = V_k: ds (qb by qb) += sum_i tau_ik E(b_i b_i^T), ev (m) += sum_i
// tau_ik E(e_ij^2) and zs (m) += sum_i tau_ik B_OO^-1 s_i scattered.
bool gaprows2(const Problem& md, const Gaps& gp, RowForm& f,
              const RowShare& sh, const double* hs, int i1, int i2,
              const double* sums, const double* tauk, const double* chat,
              const double* mof, const double* ak, const double* dk,
              const double* vk, double* ds, double* ev, double* zs);

// out(i) = log N(y_iO; cen_O, S_k,OO) for every profile, S_k from its own
// form lr (any kind).
// Its scratch comes from ar.
bool gaprowsd(const Problem& md, const Gaps& gp, const Lowrank& lr, int k,
              const double* cen, double* out, Arena& ar);

// R^T R = a (r by r, upper triangle read), in place; false when a pivot is
// not a positive finite number. r is the rank of a structured form, a few
// at most, where a LAPACK call costs more than the arithmetic.
inline bool smallchol(int r, double* a) {
  for (int j = 0; j < r; ++j) {
    double* cj = a + std::ptrdiff_t(j) * r;
    for (int i = 0; i < j; ++i) {
      const double* ci = a + std::ptrdiff_t(i) * r;
      double s = cj[i];
      for (int l = 0; l < i; ++l) s -= ci[l] * cj[l];
      cj[i] = s / ci[i];
    }
    double s = cj[j];
    for (int l = 0; l < j; ++l) s -= cj[l] * cj[l];
    if (!(s > 0.0 && s <= DBL_MAX)) return false;
    cj[j] = std::sqrt(s);
  }
  return true;
}

// a(j,k) = sum_l sigma(l,k) w(j,l) (m by g), B_k = u D_k u^T + diag(a_k)
// and S_k = B_k + theta_k v v^T (m by m by g).
void gapcovs(const Problem& md, const double* sigma, const double* dmat,
             const double* theta, double* av, double* bmat, double* smat,
             Arena& ar);

// The shared effect's posterior given M = sum_i tau_i v_O^T B_OO^-1 v_O
// (qc by qc) and h = sum_i tau_i v_O^T B_OO^-1 r_iO (qc): its covariance
// vc = theta (I + theta M)^-1 and mean chat = vc h, and thsum =
// |chat|^2 + tr vc. Returns 0 or the status of the inversion.
int gapshared(int qc, double theta, const double* mk, const double* hk,
              double* vc, double* chat, double& thsum, Arena& ar);

}  // namespace corvane
