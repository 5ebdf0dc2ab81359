// The coordinates of the accelerated fit and its variance blocks: the map
// between parameters and coordinates, the blocks tried at 0 or in a span,
// and their release (accel.hpp states the mathematics).
#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/accel.hpp"
#include "kernels/blas.hpp"
#include "kernels/view.hpp"

namespace corvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest of a(1..len), NaN when one of them is.
double nanmax(const double* a, int len) {
  double m = -HUGE_VAL;
  for (int i = 0; i < len; ++i) {
    if (std::isnan(a[i])) return kNaN;
    m = std::max(m, a[i]);
  }
  return m;
}

bool any(const std::vector<char>& a) {
  return std::find(a.begin(), a.end(), char(1)) != a.end();
}

bool finite(const double* a, std::ptrdiff_t len) {
  for (std::ptrdiff_t i = 0; i < len; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// The small products below are formed as R's matrix products form them
// (BLAS for finite operands: gemv when one side is a vector, gemm
// otherwise; sums in extended precision when an operand is not finite), so
// that the coordinates of a block round as those of R's matrix algebra do.

// z = x y, x nrx by ncx, y ncx by ncy.
void matprod(const double* x, int nrx, int ncx, const double* y, int ncy,
             double* z) {
  if (!finite(x, std::ptrdiff_t(nrx) * ncx) ||
      !finite(y, std::ptrdiff_t(ncx) * ncy)) {
    const CMat a{x, nrx, ncx, nrx}, b{y, ncx, ncy, ncx};
    const Mat c{z, nrx, ncy, nrx};
    for (int j = 1; j <= ncy; ++j)
      for (int i = 1; i <= nrx; ++i) {
        long double t = 0.0L;
        for (int l = 1; l <= ncx; ++l) t += (long double)a(i, l) * b(l, j);
        c(i, j) = double(t);
      }
    return;
  }
  if (ncy == 1)
    blas::gemv('N', nrx, ncx, 1.0, x, nrx, y, 1, 0.0, z, 1);
  else if (nrx == 1)
    blas::gemv('T', ncx, ncy, 1.0, y, ncx, x, 1, 0.0, z, 1);
  else
    blas::gemm('N', 'N', nrx, ncy, ncx, 1.0, x, nrx, y, ncx, 0.0, z, nrx);
}

// z = x' y, x nr by ncx, y nr by ncy.
void crossprod(const double* x, int nr, int ncx, const double* y, int ncy,
               double* z) {
  if (!finite(x, std::ptrdiff_t(nr) * ncx) ||
      !finite(y, std::ptrdiff_t(nr) * ncy)) {
    const CMat a{x, nr, ncx, nr}, b{y, nr, ncy, nr};
    const Mat c{z, ncx, ncy, ncx};
    for (int j = 1; j <= ncy; ++j)
      for (int i = 1; i <= ncx; ++i) {
        long double t = 0.0L;
        for (int l = 1; l <= nr; ++l) t += (long double)a(l, i) * b(l, j);
        c(i, j) = double(t);
      }
    return;
  }
  if (ncy == 1)
    blas::gemv('T', nr, ncx, 1.0, x, nr, y, 1, 0.0, z, 1);
  else if (ncx == 1)
    blas::gemv('T', nr, ncy, 1.0, y, nr, x, 1, 0.0, z, 1);
  else
    blas::gemm('T', 'N', ncx, ncy, nr, 1.0, x, nr, y, nr, 0.0, z, ncx);
}

// z = x x' (nr by nr), x nr by nc: the upper triangle, copied to the lower.
void tcross(const double* x, int nr, int nc, double* z) {
  const Mat c{z, nr, nr, nr};
  if (!finite(x, std::ptrdiff_t(nr) * nc)) {
    const CMat a{x, nr, nc, nr};
    for (int j = 1; j <= nr; ++j)
      for (int i = 1; i <= j; ++i) {
        long double t = 0.0L;
        for (int l = 1; l <= nc; ++l) t += (long double)a(i, l) * a(j, l);
        c(i, j) = double(t);
      }
  } else {
    blas::syrk('U', 'N', nr, nc, 1.0, x, nr, 0.0, z, nr);
  }
  for (int j = 1; j <= nr; ++j)
    for (int i = j + 1; i <= nr; ++i) c(i, j) = c(j, i);
}

// t = x' (nc by nr), x nr by nc.
void transpose(const double* x, int nr, int nc, double* t) {
  const CMat a{x, nr, nc, nr};
  const Mat b{t, nc, nr, nc};
  for (int j = 1; j <= nr; ++j)
    for (int i = 1; i <= nc; ++i) b(i, j) = a(j, i);
}

}  // namespace

// The coordinates of the symmetric q by q block d (read from its upper
// triangle, as its Cholesky factorisation reads it), or of V' d V for a
// block held in the span of V (qb by r): log diag(L), then the entries of L
// below the diagonal by columns, / s. NaN throughout when the block is not
// positive definite. Returns q (q + 1) / 2.
int Accel::blockvec(const double* d, int k, double* z) {
  const int r = projr_[std::size_t(k)], q = r > 0 ? r : qb_;
  const Mat m{mb_.data(), q, q, q};
  if (r == 0) {
    std::copy(d, d + std::size_t(qb_) * qb_, mb_.begin());
  } else {
    const double* v = projv_.data() + std::size_t(k) * qb_ * qb_;
    matprod(d, qb_, qb_, v, r, ma_.data());
    crossprod(v, qb_, r, ma_.data(), r, m.p);
  }
  const int len = q * (q + 1) / 2;
  int info = 0;
  blas::potrfu(q, m.p, q, info);
  if (info != 0) {
    std::fill(z, z + len, kNaN);
    return len;
  }
  int at = 0;
  for (int j = 1; j <= q; ++j) z[at++] = std::log(m(j, j));
  for (int j = 1; j <= q; ++j)
    for (int i = j + 1; i <= q; ++i) z[at++] = m(j, i) / st_.scale;
  return len;
}

// The block of coordinates z: L L' from the factor of blockvec, or
// V (L L') V' in the span of V.
void Accel::blockmat(const double* z, int k, double* d) {
  const int r = projr_[std::size_t(k)], q = r > 0 ? r : qb_;
  const Mat l{ma_.data(), q, q, q}, c{mb_.data(), q, q, q};
  std::fill(ma_.begin(), ma_.begin() + std::ptrdiff_t(q) * q, 0.0);
  int at = 0;
  for (int j = 1; j <= q; ++j) l(j, j) = std::exp(z[at++]);
  for (int j = 1; j <= q; ++j)
    for (int i = j + 1; i <= q; ++i) l(i, j) = z[at++] * st_.scale;
  tcross(l.p, q, q, c.p);
  const Mat dd{d, qb_, qb_, qb_};
  if (r == 0) {
    for (int j = 1; j <= q; ++j)
      for (int i = 1; i <= q; ++i) dd(i, j) = c(i, j);
    return;
  }
  const double* v = projv_.data() + std::size_t(k) * qb_ * qb_;
  matprod(v, qb_, r, c.p, r, mc_.data());
  transpose(v, qb_, r, mt_.data());
  matprod(mc_.data(), qb_, r, mt_.data(), qb_, d);
}

int Accel::tovec(const double* par, double* z) {
  const int g = g_, qq = qb_ * qb_;
  const double *pro = par, *beta = par + ob_, *sigma = par + os_,
               *dmat = par + od_, *theta = par + ot_;
  int at = 0;
  for (int k = 0; k + 1 < g; ++k) z[at++] = std::log(pro[k] / pro[g - 1]);
  for (int i = 0; i < p_ * g; ++i) z[at++] = beta[i] / st_.scale;
  for (int i = 0; i < ns_; ++i) z[at++] = std::log(sigma[i]);
  for (int k = 0; k < nd_; ++k) {
    if (zerod_[std::size_t(k)]) continue;
    const double* d = dmat + std::ptrdiff_t(k) * qq;
    switch (dkind_) {
      case 1:
      case 3: at += blockvec(d, k, z + at); break;
      case 2:
      case 4:
        for (int j = 0; j < qb_; ++j) z[at++] = std::log(d[j * (qb_ + 1)]);
        break;
      default: z[at++] = std::log(d[0]);
    }
  }
  if (e_.pb.cflag != 0)
    for (int k = 0; k < g; ++k)
      if (!zerot_[std::size_t(k)]) z[at++] = std::log(theta[k]);
  return at;
}

void Accel::fromvec(const double* z, double* par) {
  const int g = g_, qq = qb_ * qb_;
  double *pro = par, *beta = par + ob_, *sigma = par + os_, *dmat = par + od_,
         *theta = par + ot_;
  int at = 0;
  // The proportions: a softmax of (z_1, ..., z_{g-1}, 0), its sum
  // accumulated in extended precision.
  for (int k = 0; k + 1 < g; ++k) pro[k] = z[at++];
  pro[g - 1] = 0.0;
  const double mx = nanmax(pro, g);
  long double sum = 0.0L;
  for (int k = 0; k < g; ++k) {
    pro[k] = std::exp(pro[k] - mx);
    sum += pro[k];
  }
  const double tot = double(sum);
  for (int k = 0; k < g; ++k) pro[k] /= tot;
  for (int i = 0; i < p_ * g; ++i) beta[i] = z[at++] * st_.scale;
  for (int i = 0; i < ne_ * g; ++i) sigma[i] = std::exp(z[at + i % ns_]);
  at += ns_;
  std::fill(dmat, dmat + std::ptrdiff_t(qq) * g, 0.0);
  for (int k = 0; k < nd_; ++k) {
    if (zerod_[std::size_t(k)]) continue;
    double* d = dmat + std::ptrdiff_t(k) * qq;
    switch (dkind_) {
      case 1:
      case 3: {
        blockmat(z + at, k, d);
        const int r = projr_[std::size_t(k)], q = r > 0 ? r : qb_;
        at += q * (q + 1) / 2;
        break;
      }
      case 2:
      case 4:
        for (int j = 0; j < qb_; ++j) d[j * (qb_ + 1)] = std::exp(z[at++]);
        break;
      default: {
        const double dk = std::exp(z[at++]);
        for (int j = 0; j < qb_; ++j) d[j * (qb_ + 1)] = dk;
      }
    }
  }
  // One D for the common codes, in every component.
  if (nd_ == 1)
    for (int k = 1; k < g; ++k)
      std::copy(dmat, dmat + qq, dmat + std::ptrdiff_t(k) * qq);
  std::fill(theta, theta + g, 0.0);
  if (e_.pb.cflag != 0)
    for (int k = 0; k < g; ++k)
      if (!zerot_[std::size_t(k)]) theta[k] = std::exp(z[at++]);
}

// The largest diagonal entry of D_k.
double Accel::dblock(const double* par, int k) const {
  const CMat d{par + od_ + std::ptrdiff_t(k) * qb_ * qb_, qb_, qb_, qb_};
  double m = -HUGE_VAL;
  for (int j = 1; j <= qb_; ++j) {
    if (std::isnan(d(j, j))) return kNaN;
    m = std::max(m, d(j, j));
  }
  return m;
}

// The eigenvectors of D_k whose eigenvalues are above b, by decreasing
// eigenvalue, into v (qb by r), when there are some but fewer than the
// block's present rank (qb, or the columns of the span it is held in).
bool Accel::smalldirs(const double* par, int k, double b, double* v, int& r) {
  if (qb_ < 2) return false;
  const double* d = par + od_ + std::ptrdiff_t(k) * qb_ * qb_;
  const int qq = qb_ * qb_;
  for (int i = 0; i < qq; ++i)
    if (!std::isfinite(d[i])) return false;
  std::copy(d, d + qq, ma_.begin());
  int info = 0;
  blas::syevrl(qb_, ma_.data(), qb_, ev_.data(), ez_.data(), qb_,
               isuppz_.data(), work_.data(), int(work_.size()), iwork_.data(),
               int(iwork_.size()), info);
  if (info != 0) return false;
  int keep = 0;
  for (int j = 0; j < qb_; ++j) keep += ev_[std::size_t(j)] > b;
  const int rank = projr_[std::size_t(k)] > 0 ? projr_[std::size_t(k)] : qb_;
  if (keep == 0 || keep >= rank) return false;
  // The eigenvalues come upwards: the kept ones are the last.
  for (int c = 0; c < keep; ++c)
    std::copy(ez_.begin() + std::ptrdiff_t(qb_ - 1 - c) * qb_,
              ez_.begin() + std::ptrdiff_t(qb_ - c) * qb_,
              v + std::ptrdiff_t(c) * qb_);
  r = keep;
  return true;
}

// par with the D blocks zd (every component's D for the common codes) and
// the theta_k of zt set to value I and value.
void Accel::setblocks(double* par, const char* zd, const char* zt,
                      double value) const {
  const int qq = qb_ * qb_;
  for (int k = 0; k < nd_; ++k) {
    if (!zd[k]) continue;
    for (int kk = nd_ == 1 ? 0 : k; kk < (nd_ == 1 ? g_ : k + 1); ++kk) {
      double* d = par + od_ + std::ptrdiff_t(kk) * qq;
      std::fill(d, d + qq, 0.0);
      for (int j = 0; j < qb_; ++j) d[j * (qb_ + 1)] = value;
    }
  }
  if (e_.pb.cflag != 0)
    for (int k = 0; k < g_; ++k)
      if (zt[k]) par[ot_ + k] = value;
}

// par with each D block k of rank rk[k] > 0 replaced by V (V' D V) V',
// symmetrised, V the qb by rk[k] matrix at vs + k qb qb.
void Accel::projectblocks(double* par, const int* rk, const double* vs) {
  const int qq = qb_ * qb_;
  for (int k = 0; k < nd_; ++k) {
    const int r = rk[k];
    if (r == 0) continue;
    const double* v = vs + std::ptrdiff_t(k) * qq;
    transpose(v, qb_, r, mt_.data());
    for (int kk = nd_ == 1 ? 0 : k; kk < (nd_ == 1 ? g_ : k + 1); ++kk) {
      double* dk = par + od_ + std::ptrdiff_t(kk) * qq;
      matprod(dk, qb_, qb_, v, r, ma_.data());
      crossprod(v, qb_, r, ma_.data(), r, mb_.data());
      matprod(v, qb_, r, mb_.data(), r, mc_.data());
      matprod(mc_.data(), qb_, r, mt_.data(), qb_, mw_.data());
      const Mat d{dk, qb_, qb_, qb_};
      const CMat w{mw_.data(), qb_, qb_, qb_};
      for (int j = 1; j <= qb_; ++j)
        for (int i = 1; i <= qb_; ++i) d(i, j) = (w(i, j) + w(j, i)) / 2.0;
    }
  }
}

// The boundary trial from the plain step's output par: the blocks below
// boundary s^2 that were never released are set to 0, and D blocks with
// directions below it are held in the span of the others; kept when one
// iteration from there has a larger log-likelihood than one from par. True,
// with the point after that iteration in nxt, when blocks moved.
bool Accel::trial(const double* par, double* nxt) {
  const double b = st_.boundary * (st_.scale * st_.scale);
  const int qq = qb_ * qb_;
  bool some = false;
  for (int k = 0; k < nd_; ++k) {
    const std::size_t kk = std::size_t(k);
    cd_[kk] = dblock(par, k) <= b && !zerod_[kk] && !freedd_[kk];
    pr_[kk] = 0;
    if (chol_ && !cd_[kk] && !zerod_[kk] && !pfreed_[kk])
      smalldirs(par, k, b, pv_.data() + std::ptrdiff_t(k) * qq, pr_[kk]);
    some = some || cd_[kk] || pr_[kk] > 0;
  }
  for (std::size_t k = 0; k < ct_.size(); ++k) {
    ct_[k] = par[ot_ + std::ptrdiff_t(k)] <= b && !zerot_[k] && !freedt_[k];
    some = some || ct_[k];
  }
  if (!some || len_ >= st_.itmax - st_.limit_steps) return false;
  double l0 = 0.0, l1 = 0.0;
  bool lim = false;
  if (step(par, out_.data(), l0, lim, true, true) != 0) return false;
  std::copy(par, par + npar_, out2_.begin());
  setblocks(out2_.data(), cd_.data(), ct_.data(), 0.0);
  projectblocks(out2_.data(), pr_.data(), pv_.data());
  if (step(out2_.data(), nxt, l1, lim, true, true) != 0 || !(l1 > l0))
    return false;
  for (int k = 0; k < nd_; ++k) {
    const std::size_t kk = std::size_t(k);
    if (cd_[kk]) {
      zerod_[kk] = 1;
      projr_[kk] = 0;
    }
    if (pr_[kk] > 0) {
      projr_[kk] = pr_[kk];
      std::copy(pv_.begin() + std::ptrdiff_t(k) * qq,
                pv_.begin() + std::ptrdiff_t(k + 1) * qq,
                projv_.begin() + std::ptrdiff_t(k) * qq);
    }
  }
  for (std::size_t k = 0; k < ct_.size(); ++k)
    if (ct_[k]) zerot_[k] = 1;
  recoord();
  return true;
}

// At convergence with blocks held at 0: when raising them to release s^2
// gives a larger log-likelihood after one iteration, they are released for
// good and the fit goes on from that iteration's output (nxt).
bool Accel::release(const double* cur, double* nxt) {
  if (!(any(zerod_) || any(zerot_)) ||
      len_ >= st_.itmax - st_.limit_steps)
    return false;
  double l0 = 0.0, l1 = 0.0;
  bool lim = false;
  const int s0 = step(cur, out_.data(), l0, lim, true, true);
  std::copy(cur, cur + npar_, out2_.begin());
  setblocks(out2_.data(), zerod_.data(), zerot_.data(),
            st_.release * (st_.scale * st_.scale));
  const int s1 = step(out2_.data(), nxt, l1, lim, true, true);
  if (!(s0 == 0 && s1 == 0 && l1 > l0)) return false;
  for (std::size_t k = 0; k < zerod_.size(); ++k) {
    freedd_[k] = freedd_[k] || zerod_[k];
    zerod_[k] = 0;
  }
  for (std::size_t k = 0; k < zerot_.size(); ++k) {
    freedt_[k] = freedt_[k] || zerot_[k];
    zerot_[k] = 0;
  }
  done_ = false;
  recoord();
  return true;
}

// At convergence with D blocks held in a span: when adding release s^2
// along the directions left out gives a larger log-likelihood after one
// iteration, they are released for good, as in release().
bool Accel::dirrelease(const double* cur, double* nxt) {
  bool some = false;
  for (int r : projr_) some = some || r > 0;
  if (!some || len_ >= st_.itmax - st_.limit_steps) return false;
  const int qq = qb_ * qb_;
  const double add = st_.release * (st_.scale * st_.scale);
  std::copy(cur, cur + npar_, out2_.begin());
  for (int k = 0; k < nd_; ++k) {
    const int r = projr_[std::size_t(k)];
    if (r == 0) continue;
    tcross(projv_.data() + std::ptrdiff_t(k) * qq, qb_, r, mw_.data());
    const CMat vv{mw_.data(), qb_, qb_, qb_};
    for (int kk = nd_ == 1 ? 0 : k; kk < (nd_ == 1 ? g_ : k + 1); ++kk) {
      const Mat d{out2_.data() + od_ + std::ptrdiff_t(kk) * qq, qb_, qb_, qb_};
      for (int j = 1; j <= qb_; ++j)
        for (int i = 1; i <= qb_; ++i)
          d(i, j) = d(i, j) + add * ((i == j ? 1.0 : 0.0) - vv(i, j));
    }
  }
  double l0 = 0.0, l1 = 0.0;
  bool lim = false;
  const int s0 = step(cur, out_.data(), l0, lim, true, true);
  // The raised point is kept apart from the first step's output.
  const int s1 = step(out2_.data(), nxt, l1, lim, true, true);
  if (!(s0 == 0 && s1 == 0 && l1 > l0)) return false;
  for (std::size_t k = 0; k < projr_.size(); ++k)
    if (projr_[k] > 0) {
      pfreed_[k] = 1;
      projr_[k] = 0;
    }
  done_ = false;
  recoord();
  return true;
}

// Blocks exactly 0 at the start (a fit continued from one that held them
// there; 0 is a fixed point of their EM update) are held at 0 from the
// start, and a D block of lower rank than qb in the span of its nonzero
// directions.
void Accel::held(const double* par) {
  const int qq = qb_ * qb_;
  bool some = false;
  for (int k = 0; k < nd_; ++k) {
    const std::size_t kk = std::size_t(k);
    cd_[kk] = dblock(par, k) == 0.0;
    pr_[kk] = 0;
    if (chol_ && !cd_[kk]) {
      const double* d = par + od_ + std::ptrdiff_t(k) * qq;
      double m = 0.0;
      bool nan = false;
      for (int i = 0; i < qq; ++i) {
        nan = nan || std::isnan(d[i]);
        m = std::max(m, std::fabs(d[i]));
      }
      if (!nan)
        smalldirs(par, k, 1e-12 * m, pv_.data() + std::ptrdiff_t(k) * qq,
                  pr_[kk]);
    }
    some = some || cd_[kk] || pr_[kk] > 0;
  }
  for (std::size_t k = 0; k < ct_.size(); ++k) {
    ct_[k] = par[ot_ + std::ptrdiff_t(k)] == 0.0;
    some = some || ct_[k];
  }
  if (!some) return;
  for (int k = 0; k < nd_; ++k) {
    const std::size_t kk = std::size_t(k);
    zerod_[kk] = cd_[kk];
    if (pr_[kk] > 0) {
      projr_[kk] = pr_[kk];
      std::copy(pv_.begin() + std::ptrdiff_t(k) * qq,
                pv_.begin() + std::ptrdiff_t(k + 1) * qq,
                projv_.begin() + std::ptrdiff_t(k) * qq);
    }
  }
  for (std::size_t k = 0; k < ct_.size(); ++k) zerot_[k] = ct_[k];
  recoord();
}

}  // namespace corvane
