// The observed block (B_k)_OO of one pattern O and component k as an
// operator: its factor, solves, log-determinant and the diagonal of its
// inverse, by one of several routes that give the same quantities.
#pragma once

#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane {

// The route by which the M-step's passes take (B_k)_OO^-1 of one (pattern,
// component):
//   Whole the pattern is the problem's sole one and observes every point
//         (complete data): the complete-data level-3 passes take every
//         component over the rows of y in place (patternroute).
//   Rows  the component takes all profiles at once from their sums over
//         the observed points (its B_k and S_k have safe structured forms
//         and the route's form was built), so no pattern is taken alone;
//   Wood  B_k has a structured form with a safe difference, so every
//         pattern's block is inverted by Woodbury's identity in r-space,
//         cheaper than a fill (a pattern whose r-space factor is not
//         finite falls back to Own);
//   Fill  the pattern misses at most half of the points (near) and B_k^-1
//         was formed in full, so the block's inverse is filled from it;
//   Own   otherwise: the block's own factor.
// rows implies wood wherever the passes set them; the order above decides
// when both are given (Whole is patternroute's alone).
enum class BlockRoute : char { Rows, Wood, Fill, Own, Whole };
BlockRoute blockroute(bool rows, bool wood, bool full, bool near);

// The route of a (pattern, component) among the npat patterns of a
// problem with m points, the pattern observing o of them, in one place:
// Whole when npat = 1 and o = m, else blockroute(rows, wood, full, near).
// The level-3 passes (buildcov, estep, poolinv, mstepd, mstepc, mstepeb
// and the structured forms) need the sole pattern for two reasons:
//   - the shared effect. They take c_k's posterior in closed form through
//     G_k^-1 = (B_k + nk_k C_k)^-1 (poolinv), which is theta_k
//     (I + theta_k M_k)^-1 only when M_k = nk_k v^T B_k^-1 v and h_k =
//     v^T B_k^-1 rsum_k, that is when one pattern holds every row; beside
//     other patterns M_k and h_k are sums over all of them, and so are the
//     predicted effects' corrections that mstepd and mstepeb fold into G_k;
//   - the row layout. They read the profiles as consecutive rows of y
//     (n by m, the caller's array, not copied), while a pattern of a mask
//     holds scattered rows, its observed values packed one profile a
//     column (Gaps::ypack).
// A problem with a mask holds at least two patterns or misses a point in
// its one (observe keeps an all-ones mask off the patterns), so its
// patterns all take the observed-cell routes.
BlockRoute patternroute(int npat, int o, int m, bool rows, bool wood,
                        bool full, bool near);

// blockroute from the per-component flags gapstep sets (gp.rowk, gp.woodk,
// gp.fullq) and the pattern's near flag, k = 1..g.
BlockRoute blockroute(const Gaps& gp, const Pattern& pa, int k);

// (B_k)_OO of one pattern, by one route. factor() returns 0 or the status
// of the factorisation that failed (j > 0, -1, -2, or -3 for a factor that
// is not finite); the other members read the last successful factor.
struct BlockInverse {
  virtual ~BlockInverse() = default;
  virtual int factor(const Pattern& pa, int k) = 0;
  // out = (B_k)_OO^-1 rhs, both o by q, q at most the width given at
  // construction.
  virtual void solve(const CMat& rhs, const Mat& out) const = 0;
  virtual double logdet() const = 0;
  // ((B_k)_OO^-1)_cc, c = 1..o.
  virtual double diag(int c) const = 0;
};

// What OwnInverse::factor forms: the inverse (Inverse), all that the
// M-step's passes read; the inverse and the log-determinant
// (InverseLogdet); or, for the E-step's densities, the upper factor
// U^T U = (B_k)_OO and the log-determinant only (Factor), with the E-step's
// condition test on the factor's diagonal.
enum class OwnMode : char { Inverse, InverseLogdet, Factor };

// The block's own factor: (B_k)_OO taken from the stack bmat (m by m by g),
// factorised and (except in Factor mode) inverted in O(o^3), the scratch
// from ar. factor() returns the status of the Cholesky factor (j > 0), of
// the inversion (j > 0, -1, -2), of the condition test (-1, -2, Factor
// mode), or -3 for a log-determinant that is not finite (InverseLogdet).
class OwnInverse final : public BlockInverse {
 public:
  OwnInverse(const double* bmat, int m, int g, Arena& ar, OwnMode mode);
  OwnInverse(const double* bmat, int m, int g, Arena& ar,
             bool withlogdet = true)
      : OwnInverse(bmat, m, g, ar,
                   withlogdet ? OwnMode::InverseLogdet : OwnMode::Inverse) {}
  int factor(const Pattern& pa, int k) override;
  void solve(const CMat& rhs, const Mat& out) const override;
  double logdet() const override { return ld_; }
  double diag(int c) const override {
    return mode_ == OwnMode::Factor ? factordiag(c) : bi_(c, c);
  }
  // out = rhs (B_k)_OO^-1, rhs rows by o: the rows of a block of profiles.
  void solvet(const CMat& rhs, const Mat& out) const;
  // The kept variant: the inverse of the last factor written to at (o^2),
  // and taken back from such a store for pattern pa in place of a factor.
  void keep(double* at) const;
  void load(const Pattern& pa, const double* at);
  // Factor mode. factorall(k) factors the whole of B_k, the pattern with
  // every point observed (o = m). whitenrows: z = z U^-1 (z rows by o, one
  // profile a row); whitencols: z = U^-T z (z o by cols, one profile a
  // column); either way a profile's squared norm is its Mahalanobis form
  // r_O^T (B_k)_OO^-1 r_O.
  int factorall(int k);
  void whitenrows(const Mat& z) const;
  void whitencols(const Mat& z) const;

 private:
  int cholesky(int o);
  double factordiag(int c) const;
  CStack bm_;
  Arena* ar_;
  OwnMode mode_;
  double *bo_, *bi_p_, *t_;
  Mat bi_{nullptr, 0, 0, 1};
  int o_ = 0;
  double ld_ = 0.0;
};

// The fill from the full inverse Q_k = B_k^-1 (qinv, m by m by g, with
// log det B_k in lds(k)): (B_k)_OO^-1 = Q_OO - Q_OM (Q_MM)^-1 Q_MO and
// log det (B_k)_OO = log det B_k + log det Q_MM, in O(nm^2 o + nm^3).
// lds may be null, and logdet() is then not set.
class FillInverse final : public BlockInverse {
 public:
  FillInverse(const double* qinv, const double* lds, int m, int g, int q,
              Arena& ar);
  int factor(const Pattern& pa, int k) override;
  void solve(const CMat& rhs, const Mat& out) const override;
  double logdet() const override { return ld_; }
  double diag(int c) const override;
  // The kept variant: factor() with the fill F = -(Q_MM)^-1 Q_MO (nm by o)
  // written to fmat, and load() taking back a fill so written for pattern
  // pa and component k in place of a factor.
  int factor(const Pattern& pa, int k, double* fmat);
  void load(const Pattern& pa, int k, double* fmat);
  CMat fmat() const;
  // The solve on the m rows, for right-hand sides a (m by q, read at the
  // observed rows) whose qa = Q_k a is at hand: out = (B_k)_OO^-1 a_O
  // scattered to the observed rows, 0 at the missing ones.
  void solvefull(const CMat& qa, const CMat& a, const Mat& out) const;

 private:
  CStack qk_;
  const double* lds_;
  int m_;
  double *fm_, *fp_, *work_, *a_, *qa_, *sc_;
  Pattern pa_{};
  int k_ = 0;
  double ld_ = 0.0;
};

// Woodbury's identity on the structured form of B_k (lr, mode not
// kFormDense): B_OO = diag(delta_O) + lo lo^T, lo = (L F_k)_O (o by r), so
// that B_OO^-1 = D - D lo K_O^-1 lo^T D with D = diag(dinv_O) and K_O =
// I + lo^T D lo, in O(o r^2 + r^3).
// After component(k), factor(pa, k) takes K_O as K_k less the missing rows
// of a pattern with fewer missing than observed points, in O(nm r^2 + r^3),
// where tr K_k is within kDiffBound (woodfactor), until a factor of another
// component; otherwise K_O is formed from the observed rows.
class WoodInverse final : public BlockInverse {
 public:
  WoodInverse(const Lowrank& lr, int m, int q, Arena& ar);
  void component(int k);
  int factor(const Pattern& pa, int k) override;
  void solve(const CMat& rhs, const Mat& out) const override;
  double logdet() const override { return ld_; }
  double diag(int c) const override;
  // z^T (B_k)_OO^-1 z (z o reals, work 2 r), by woodquad: the difference
  // form, or the sum form where tr K_O exceeds kDiffBound.
  double quad(const double* z, double* work) const;

 private:
  // x = K_O^-1 x in place (r), from the factor R^T R = K_O.
  void ksolve(double* x) const;
  Lowrank lr_;
  int m_;
  double *ldel_, *lo_, *dv_, *kf_, *t_, *kk_;
  const double* kfull_ = nullptr;
  int o_ = 0, kc_ = 0;
  double ld_ = 0.0, tr_ = 0.0;
};

// Woodbury's identity in r-space, the route of the M-step's passes: with
// the rows e_j = (P, u, v)(j, .), P = L F_k (component(k) forms them and
// their dinv-weighted Gram matrix over all m points), factor() downdates the
// Gram matrix of the pattern's observed points (gapgram) and forms K_O =
// I + P_O^T diag(dinv_O) P_O, its inverse, X = K_O^-1 P_O^T diag(dinv_O)
// (u, v)_O and cw = (u, v)_O^T B_OO^-1 (u, v)_O (gapcap), so that
// B_OO^-1 = diag(dinv_O) - diag(dinv_O) P_O K_O^-1 P_O^T diag(dinv_O) is
// never formed: a pattern costs O(nm s^2 + r^3), s = r + qb + qc. factor()
// returns CORVANE_NO_DENSITY where those are not finite. The passes read
// the factors (rows, kinv, x, cw) for the products with (u, v).
class GramInverse final : public BlockInverse {
 public:
  GramInverse(const Lowrank& lr, int m, int qb, int qc, const double* u,
              const double* v, int q, Arena& ar);
  void component(int k);
  int factor(const Pattern& pa, int k) override;
  void solve(const CMat& rhs, const Mat& out) const override;
  double logdet() const override;
  double diag(int c) const override;
  CMat rows() const { return {e_, m_, r_ + nw_, m_}; }
  CMat kinv() const { return {ki_, r_, r_, r_ > 0 ? r_ : 1}; }
  CMat x() const { return {x_, r_, nw_, r_ > 0 ? r_ : 1}; }
  CMat cw() const { return {cw_, nw_, nw_, nw_}; }
  // The products of the passes, all in r-space. out = v_O^T B_OO^-1 z
  // (qc), z on O given as wz = diag(dinv_O) z: with t = (P, v)_O^T wz,
  // out = t_v - X_v^T t_p.
  void vsolve(const double* wz, double* out) const;
  // For z on O: bu = u_O^T B_OO^-1 z (qb) and out = B_OO^-1 z (o); with
  // t = (P, u)_O^T diag(dinv_O) z and a = K_O^-1 t_p, bu = t_u - X_u^T t_p
  // and out_c = dinv_j (z_c - p_j^T a), j the c-th observed point.
  void usolve(const double* z, double* bu, double* out) const;
  // Row c of B_OO^-1 v_O (qc): dinv_j (v_j - X_v^T p_j).
  void vrow(int c, double* out) const;

 private:
  Lowrank lr_;
  int m_, r_, qb_, nw_;
  const double *u_, *v_;
  double *e_, *gf_, *gr_, *kf_, *ki_, *x_, *cw_, *t_, *te_, *al_;
  Pattern pa_{};
  const double* dn_ = nullptr;
};

}  // namespace corvane
