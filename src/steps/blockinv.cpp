/*
 * Solves with, and takes the diagonal and log determinant of, one component's covariance block at
 * the observed points of one gap pattern. OwnInverse factors that block itself, FillInverse
 * corrects a full m by m inverse for the missing points, and WoodInverse and GramInverse work from
 * a diagonal plus a low-rank part. The last factor (or load) fixes the block that later solves
 * refer to. Buffers come from the caller's arena and some const methods write scratch there, so
 * one object cannot serve two threads at once.
 */
#include "steps/blockinv.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "steps/gaps.hpp"

namespace corvane {

// The order of the tests is the priority: rows beats wood, and near leads to Fill only when both
// are unset and full holds as well. Own needs none of the flags.
BlockRoute blockroute(bool rows, bool wood, bool full, bool near) {
  if (rows) return BlockRoute::Rows;
  if (wood) return BlockRoute::Wood;
  if (near && full) return BlockRoute::Fill;
  return BlockRoute::Own;
}

BlockRoute patternroute(int npat, int o, int m, bool rows, bool wood,
                        bool full, bool near) {
  // Whole needs complete data: one pattern observing all m points. A full pattern among several
  // still goes by the flags.
  if (npat == 1 && o == m) return BlockRoute::Whole;
  return blockroute(rows, wood, full, near);
}

BlockRoute blockroute(const Gaps& gp, const Pattern& pa, int k) {
  // near belongs to the pattern and the other flags to the component, so one pattern may take
  // different routes for different k. k is 1-based, the flag vectors 0-based.
  const std::size_t u = std::size_t(k - 1);
  return blockroute(gp.rowk[u] != 0, gp.woodk[u] != 0, gp.fullq[u] != 0,
                    pa.near);
}

// The mode decides which buffers exist: Factor gets the vector t_ and no room for an inverse, the
// other modes the reverse. Hence the mode asserts below; factordiag, which has none, also needs
// Factor.
OwnInverse::OwnInverse(const double* bmat, int m, int g, Arena& ar,
                       OwnMode mode)
    : bm_{bmat, m, m, g},
      ar_(&ar),
      mode_(mode),
      bo_(ar.take(m, m)),
      bi_p_(ar.take(mode == OwnMode::Factor ? 0 : m, m)),
      t_(ar.take(mode == OwnMode::Factor ? m : 0)) {}

// log det from the upper factor U of (B_k)_OO, sum_j 2 log U_jj, so that it
// does not overflow where det itself would; the inverse by invpd.
int OwnInverse::factor(const Pattern& pa, int k) {
  const int o = pa.o;
  const Mat bo{bo_, o, o, o};
  o_ = o;
  subsym(bm_[k], pa, bo);
  if (mode_ == OwnMode::Factor) return cholesky(o);
  bi_ = Mat{bi_p_, o, o, o};
  double det = 0.0;
  int st = 0;
  invpd(o, bo.p, bi_.p, det, st, *ar_);
  // Inverse mode ends here without touching ld_, which then says nothing about this block.
  if (st != 0 || mode_ == OwnMode::Inverse) return st;
  subsym(bm_[k], pa, bo);
  blas::potrfu(o, bo.p, o, st);
  if (st != 0) return st;
  // With 200 pivots of 0.01 the sum is 400 log 0.01 = -1842.07, while the determinant 1e-800 would
  // underflow to 0.
  double s = 0.0;
  for (int j = 1; j <= o; ++j) s += 2.0 * std::log(bo(j, j));
  ld_ = s;
  return std::isfinite(s) ? CORVANE_OK : CORVANE_NO_DENSITY;
}

int OwnInverse::factorall(int k) {
  assert(mode_ == OwnMode::Factor);
  const int m = bm_.r;
  const Mat bo{bo_, m, m, m};
  const CMat b = bm_[k];
  o_ = m;
  // The upper triangle is enough, since potrfu and the solves with uplo 'U' read nothing below the
  // diagonal.
  for (int l = 1; l <= m; ++l)
    for (int j = 1; j <= l; ++j) bo(j, l) = b(j, l);
  return cholesky(m);
}

// U^T U of the upper triangle in bo_, then the condition test on U's
// diagonal, as the complete-data E-step tests its factors.
int OwnInverse::cholesky(int o) {
  int st = 0;
  blas::potrfu(o, bo_, o, st);
  if (st == 0) {
    double dmin = 0.0, dmax = 0.0;
    diagrange(o, bo_, o + 1, dmin, dmax);
    st = condtest(dmin, dmax);
  }
  // ld_ is set only on success; after a failure it still holds an earlier block's value.
  if (st != 0) return st;
  double s = 0.0;
  // The factor is packed with leading dimension o, not m, so a step of o + 1 follows the diagonal:
  // 0, 4, 8 for o = 3.
  for (int j = 0; j < o; ++j)
    s += 2.0 * std::log(std::fabs(bo_[std::size_t(j) * std::size_t(o + 1)]));
  ld_ = s;
  return CORVANE_OK;
}

// Replaces z by z U^-1. As B_OO^-1 = U^-1 U^-T, the squared length of a row is then its quadratic
// form: with U = 2, a 6 becomes 3, and 9 = 36 / 4.
void OwnInverse::whitenrows(const Mat& z) const {
  assert(mode_ == OwnMode::Factor && z.cols == o_);
  blas::trsm('R', 'U', 'N', 'N', z.rows, o_, 1.0, bo_, o_, z.p, z.ld);
}

// The counterpart for vectors stored as columns: z becomes U^-T z, and squared column lengths are
// the quadratic forms.
void OwnInverse::whitencols(const Mat& z) const {
  assert(mode_ == OwnMode::Factor && z.rows == o_);
  blas::trsm('L', 'U', 'T', 'N', o_, z.cols, 1.0, bo_, o_, z.p, z.ld);
}

// In Factor mode ((B_k)_OO^-1)_cc = |U^-T e_c|^2.
double OwnInverse::factordiag(int c) const {
  for (int j = 1; j <= o_; ++j) t_[j - 1] = j == c ? 1.0 : 0.0;
  blas::trsv('U', 'T', 'N', o_, bo_, o_, t_, 1);
  double s = 0.0;
  for (int j = 0; j < o_; ++j) s += t_[j] * t_[j];
  return s;
}

// In Factor mode out = U^-1 U^-T rhs.
void OwnInverse::solve(const CMat& rhs, const Mat& out) const {
  if (mode_ != OwnMode::Factor) {
    gemm(out, bi_, rhs);
    return;
  }
  // trsm works in place, so rhs is copied first; U^T must be solved before U.
  for (int b = 1; b <= rhs.cols; ++b)
    for (int a = 1; a <= o_; ++a) out(a, b) = rhs(a, b);
  blas::trsm('L', 'U', 'T', 'N', o_, rhs.cols, 1.0, bo_, o_, out.p, out.ld);
  blas::trsm('L', 'U', 'N', 'N', o_, rhs.cols, 1.0, bo_, o_, out.p, out.ld);
}

void OwnInverse::solvet(const CMat& rhs, const Mat& out) const {
  assert(mode_ != OwnMode::Factor);
  gemm(out, rhs, bi_);
}

void OwnInverse::keep(double* at) const {
  assert(mode_ != OwnMode::Factor);
  std::copy(bi_.p, bi_.p + std::size_t(bi_.rows) * std::size_t(bi_.cols), at);
}

// Brings back an inverse stored by keep, which must come from a pattern with the same o. ld_ and
// bo_ are not restored and still belong to the last factor.
void OwnInverse::load(const Pattern& pa, const double* at) {
  assert(mode_ != OwnMode::Factor);
  const int o = pa.o;
  o_ = o;
  bi_ = Mat{bi_p_, o, o, o};
  std::copy(at, at + std::size_t(o) * std::size_t(o), bi_p_);
}

FillInverse::FillInverse(const double* qinv, const double* lds, int m, int g,
                         int q, Arena& ar)
    : qk_{qinv, m, m, g},
      lds_(lds),
      m_(m),
      fm_(ar.take(m, m)),
      fp_(fm_),
      work_(ar.take(m, m, 2)),
      a_(ar.take(m, q)),
      qa_(ar.take(m, q)),
      sc_(ar.take(m, q)) {}

int FillInverse::factor(const Pattern& pa, int k) {
  return factor(pa, k, fm_);
}

int FillInverse::factor(const Pattern& pa, int k, double* fmat) {
  load(pa, k, fmat);
  const Mat fm{fp_, pa.nm, pa.o, pa.nm > 0 ? pa.nm : 1};
  double ld = 0.0;
  const int st = imputer(qk_[k], pa, fm, ld, work_);
  if (st != 0) return st;
  // The full matrix's log determinant is corrected by imputer's term. With lds_ null, ld_ stays
  // unset.
  if (lds_ != nullptr) ld_ = lds_[k - 1] + ld;
  return CORVANE_OK;
}

// Computes nothing and keeps the pointer, so fmat must already hold factor's result for this
// pattern and component, and must outlive the solves.
void FillInverse::load(const Pattern& pa, int k, double* fmat) {
  pa_ = pa;
  k_ = k;
  fp_ = fmat;
}

CMat FillInverse::fmat() const {
  // The leading dimension stays at least 1 when nothing is missing, as BLAS requires.
  return CMat{fp_, pa_.nm, pa_.o, pa_.nm > 0 ? pa_.nm : 1};
}

void FillInverse::solvefull(const CMat& qa, const CMat& a,
                            const Mat& out) const {
  solvefill(qk_[k_], pa_, fmat(), qa, a, out, work_);
}

// a = rhs scattered to the observed rows (0 at the missing ones), qa =
// Q_k a, and solvefill's R_OO^-1 a_O scattered, gathered back to O.
void FillInverse::solve(const CMat& rhs, const Mat& out) const {
  // The three work arrays hold the q columns given at construction, so rhs may have no more.
  const int m = m_, q = rhs.cols, o = pa_.o;
  const Mat a{a_, m, q, m}, qa{qa_, m, q, m}, sc{sc_, m, q, m};
  for (int b = 1; b <= q; ++b) {
    for (int j = 1; j <= m; ++j) a(j, b) = 0.0;
    for (int c = 1; c <= o; ++c) a(pa_.col(c), b) = rhs(c, b);
  }
  gemm(qa, qk_[k_], a);
  solvefill(qk_[k_], pa_, fmat(), qa, a, sc, work_);
  for (int b = 1; b <= q; ++b)
    for (int c = 1; c <= o; ++c) out(c, b) = sc(pa_.col(c), b);
}

// (R_OO^-1)_jj = Q_jj + sum over the missing points l of Q_jl fmat(l, c).
double FillInverse::diag(int c) const {
  // For Q = [2 1; 1 2] with point 2 missing, fmat = -1/2 and the result is 2 + 1 (-1/2) = 1.5, the
  // inverse of R_11 = 2/3.
  const CMat qk = qk_[k_], fm = fmat();
  const int j = pa_.col(c);
  double s = qk(j, j);
  for (int a = 1; a <= pa_.nm; ++a) s += qk(j, pa_.mis(a)) * fm(a, c);
  return s;
}

WoodInverse::WoodInverse(const Lowrank& lr, int m, int q, Arena& ar)
    : lr_(lr),
      m_(m),
      ldel_(ar.take(m)),
      lo_(ar.take(m, lr.r)),
      dv_(ar.take(m)),
      kf_(ar.take(lr.r, lr.r)),
      t_(ar.take(lr.r, q)),
      kk_(ar.take(lr.r, lr.r)) {}

void WoodInverse::component(int k) {
  double trf = 0.0;
  woodfull(lr_, m_, k, kk_, trf);
  // The full-data matrix is offered to later factors only while trf is within the bound; otherwise
  // they get a null pointer.
  kfull_ = trf <= kDiffBound ? kk_ : nullptr;
  const double* dn = lr_.dinv + std::size_t(k - 1) * m_;
  for (int j = 0; j < m_; ++j) ldel_[j] = -std::log(dn[j]);
  kc_ = k;
}

// A factor of another component than that of component() forgets it.
int WoodInverse::factor(const Pattern& pa, int k) {
  // kc_ = 0 matches no component. After component(1), factor(2), factor(1), the last call
  // therefore rebuilds ldel_ and passes no full matrix, until component runs again.
  if (k != kc_) {
    const double* dn = lr_.dinv + std::size_t(k - 1) * m_;
    for (int j = 0; j < m_; ++j) ldel_[j] = -std::log(dn[j]);
    kc_ = 0;
  }
  o_ = pa.o;
  tr_ = 0.0;
  if (!woodfactor(lr_, m_, pa, k, ldel_, k == kc_ ? kfull_ : nullptr, lo_,
                  dv_, kf_, ld_, tr_))
    return CORVANE_NO_DENSITY;
  return CORVANE_OK;
}

double WoodInverse::quad(const double* z, double* work) const {
  return woodquad(o_, lr_.r, lo_, dv_, kf_, tr_ > kDiffBound, z, work);
}

// Solves K_O x = b in place with K_O = R^T R, R in the upper triangle of kf_, so the transposed
// solve comes first.
void WoodInverse::ksolve(double* x) const {
  const int r = lr_.r;
  blas::trsv('U', 'T', 'N', r, kf_, r, x, 1);
  blas::trsv('U', 'N', 'N', r, kf_, r, x, 1);
}

// out = D rhs - D lo K_O^-1 lo^T D rhs, a column at a time.
void WoodInverse::solve(const CMat& rhs, const Mat& out) const {
  const int o = o_, r = lr_.r;
  const CMat lo{lo_, o, r, o};
  for (int b = 1; b <= rhs.cols; ++b) {
    double* t = t_ + std::size_t(b - 1) * r;
    for (int a = 1; a <= r; ++a) {
      double s = 0.0;
      for (int c = 1; c <= o; ++c) s += lo(c, a) * dv_[c - 1] * rhs(c, b);
      t[a - 1] = s;
    }
    // With dinv = 1, lo = 1, K_O = 2 and rhs = 1, t goes from 1 to 1/2 and out is 1 - 1/2 = 1/2.
    ksolve(t);
    for (int c = 1; c <= o; ++c) {
      double s = rhs(c, b);
      for (int a = 1; a <= r; ++a) s -= lo(c, a) * t[a - 1];
      out(c, b) = dv_[c - 1] * s;
    }
  }
}

// dinv_c - dinv_c^2 lo_c^T K_O^-1 lo_c, with |R^-T lo_c|^2 for the form.
double WoodInverse::diag(int c) const {
  const int o = o_, r = lr_.r;
  const CMat lo{lo_, o, r, o};
  double* t = t_;
  for (int a = 1; a <= r; ++a) t[a - 1] = lo(c, a);
  blas::trsv('U', 'T', 'N', r, kf_, r, t, 1);
  double s = 0.0;
  for (int a = 0; a < r; ++a) s += t[a] * t[a];
  const double d = dv_[c - 1];
  return d - d * d * s;
}

GramInverse::GramInverse(const Lowrank& lr, int m, int qb, int qc,
                         const double* u, const double* v, int q, Arena& ar)
    : lr_(lr),
      m_(m),
      r_(lr.r),
      qb_(qb),
      nw_(qb + qc),
      u_(u),
      v_(v),
      e_(ar.take(m, lr.r + qb + qc)),
      gf_(ar.take(lr.r + qb + qc, lr.r + qb + qc)),
      gr_(ar.take(lr.r + qb + qc, lr.r + qb + qc)),
      kf_(ar.take(lr.r, lr.r)),
      ki_(ar.take(lr.r, lr.r)),
      x_(ar.take(lr.r, qb + qc)),
      cw_(ar.take(qb + qc, qb + qc)),
      t_(ar.take(lr.r, q)),
      te_(ar.take(lr.r + qb + qc)),
      al_(ar.take(lr.r)) {}

// Fills the rows and the full-data Gram matrix that factor reduces to a pattern. factor does not
// check k, so this must run first for the same component.
void GramInverse::component(int k) {
  gramrows(lr_, m_, k, qb_, nw_ - qb_, u_, v_, e_, gf_);
}

int GramInverse::factor(const Pattern& pa, int k) {
  pa_ = pa;
  dn_ = lr_.dinv + std::size_t(k - 1) * m_;
  gapgram(m_, r_ + nw_, e_, dn_, pa, gf_, gr_);
  return gapcap(r_, nw_, gr_, kf_, ki_, x_, cw_) ? CORVANE_OK
                                                  : CORVANE_NO_DENSITY;
}

// t = P_O^T diag(dinv_O) rhs, a = K_O^-1 t, out = diag(dinv_O) (rhs - P_O a).
void GramInverse::solve(const CMat& rhs, const Mat& out) const {
  const CMat e = rows(), ki = kinv();
  const int o = pa_.o, q = rhs.cols;
  for (int b = 1; b <= q; ++b) {
    for (int a = 1; a <= r_; ++a) {
      double s = 0.0;
      for (int c = 1; c <= o; ++c) {
        const int j = pa_.col(c);
        s += e(j, a) * dn_[j - 1] * rhs(c, b);
      }
      t_[a - 1] = s;
    }
    for (int c = 1; c <= o; ++c) {
      const int j = pa_.col(c);
      double s = rhs(c, b);
      for (int a = 1; a <= r_; ++a) {
        double sa = 0.0;
        for (int l = 1; l <= r_; ++l) sa += ki(a, l) * t_[l - 1];
        s -= e(j, a) * sa;
      }
      out(c, b) = dn_[j - 1] * s;
    }
  }
}

// Gives V_O^T B_OO^-1 z, where wz is z already multiplied by dinv; usolve, in contrast, applies
// that weight itself.
void GramInverse::vsolve(const double* wz, double* out) const {
  const CMat e = rows(), xm = x();
  const int o = pa_.o, rw = r_, qb = qb_, se = r_ + nw_;
  for (int a = 1; a <= se; ++a) {
    // Columns run P, U, V, and the U part is not needed. With rw = 2 and qb = 1, column 3 is
    // skipped and b = 1 reads te_[3] and column 2 of x.
    if (a > rw && a <= rw + qb) continue;
    double sa = 0.0;
    for (int c = 1; c <= o; ++c) sa += e(pa_.col(c), a) * wz[c - 1];
    te_[a - 1] = sa;
  }
  for (int b = 1; b <= nw_ - qb; ++b) {
    double sh = te_[rw + qb + b - 1];
    for (int a = 1; a <= rw; ++a) sh -= xm(a, qb + b) * te_[a - 1];
    out[b - 1] = sh;
  }
}

// One pass over the data gives both bu = U_O^T B_OO^-1 z and out = B_OO^-1 z, sharing the products
// with P in te_.
void GramInverse::usolve(const double* z, double* bu, double* out) const {
  const CMat e = rows(), ki = kinv(), xm = x();
  const int o = pa_.o, rw = r_, qb = qb_;
  for (int a = 1; a <= rw + qb; ++a) {
    double sa = 0.0;
    for (int c = 1; c <= o; ++c) {
      const int j = pa_.col(c);
      sa += e(j, a) * dn_[j - 1] * z[c - 1];
    }
    te_[a - 1] = sa;
  }
  for (int a = 1; a <= rw; ++a) {
    double sa = 0.0;
    for (int b = 1; b <= rw; ++b) sa += ki(a, b) * te_[b - 1];
    al_[a - 1] = sa;
  }
  for (int b = 1; b <= qb; ++b) {
    double sb = te_[rw + b - 1];
    for (int a = 1; a <= rw; ++a) sb -= xm(a, b) * te_[a - 1];
    bu[b - 1] = sb;
  }
  for (int c = 1; c <= o; ++c) {
    const int j = pa_.col(c);
    double sz = z[c - 1];
    for (int a = 1; a <= rw; ++a) sz -= e(j, a) * al_[a - 1];
    out[c - 1] = dn_[j - 1] * sz;
  }
}

// Row c of B_OO^-1 V_O, as dinv_j (V_j - P_j X_V); x already contains K_O^-1, so no solve is
// needed.
void GramInverse::vrow(int c, double* out) const {
  const CMat e = rows(), xm = x();
  const int j = pa_.col(c);
  const double dj = dn_[j - 1];
  for (int l = 1; l <= nw_ - qb_; ++l) {
    double sx = v_[std::size_t(j - 1) + std::size_t(l - 1) * m_];
    for (int a = 1; a <= r_; ++a) sx -= xm(a, qb_ + l) * e(j, a);
    out[l - 1] = dj * sx;
  }
}

// log det B_OO = sum_O log delta_j + log det K_O, K_O = R^T R.
double GramInverse::logdet() const {
  double s = 0.0;
  // dn_ holds 1 / delta, hence the minus sign.
  for (int c = 1; c <= pa_.o; ++c) s -= std::log(dn_[pa_.col(c) - 1]);
  for (int a = 0; a < r_; ++a)
    s += 2.0 * std::log(kf_[std::size_t(a) * std::size_t(r_ + 1)]);
  return s;
}

// (B_OO^-1)_jj = dinv_j - dinv_j^2 p_j^T K_O^-1 p_j, p_j the row of P.
double GramInverse::diag(int c) const {
  const CMat e = rows(), ki = kinv();
  const int j = pa_.col(c);
  const double dj = dn_[j - 1];
  double pkp = 0.0;
  for (int b = 1; b <= r_; ++b) {
    double sp = 0.0;
    for (int a = 1; a <= r_; ++a) sp += ki(a, b) * e(j, a);
    pkp += sp * e(j, b);
  }
  return dj - dj * dj * pkp;
}

}  // namespace corvane
