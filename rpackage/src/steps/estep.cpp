#include <algorithm>
#include <cmath>

#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blocks.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

constexpr double kLog2Pi = 1.837877066409345;

// exp(d) underflows to 0 below about -745; below -708 the term cannot change
// a sum that already holds exp(0) = 1, so it is set to 0 without exp().
constexpr double kExpCut = -708.0;

// What phase 1 needs for one block of profiles: the factors U_k, the
// constants c_k = (m/2) log 2pi + sum_j log|U_k(j,j)|, and scratch for the
// residuals (rows by m) and their squared lengths.
struct Phase1 {
  CMat mu;
  CStack ufac;
  CVec ck;
  double* zs;  // room for the residuals of the largest block
  double* qs;  // and for their squared lengths
  const Lowrank* lr;  // structured forms, or null
  double* ss;  // room for the largest block's rows by r products
  double* zr;  // one residual, m
};

// q(i0 + c) = sum_j z_j^2 dinv(j,k) - sum_b (sum_j z_j qe_k(j,b))^2 with
// z_j = y(i0 + c, j) - mu(j,k), for the W rows from i0 at once: the
// residuals are formed on the fly and the W (R + 1) sums stay in registers
// (plain local arrays, which the compiler keeps in registers when fully
// unrolled).
template <int R, int W>
void diffchunk(const CMat& yb, const CMat& mu, const CMat& dv,
               const CMat& qek, int k, int i0, const Vec& q) {
  double a[W], s[R][W];
  #pragma GCC unroll 16
  for (int c = 0; c < W; ++c) {
    a[c] = 0.0;
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) s[b][c] = 0.0;
  }
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k), dj = dv(j, k);
    double z[W];
    #pragma GCC unroll 16
    for (int c = 0; c < W; ++c) {
      z[c] = yb(i0 + c, j) - mj;
      a[c] += z[c] * z[c] * dj;
    }
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = qek(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < W; ++c) s[b][c] += z[c] * f;
    }
  }
  #pragma GCC unroll 16
  for (int c = 0; c < W; ++c) {
    double t = a[c];
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) t -= s[b][c] * s[b][c];
    q(i0 + c) = t;
  }
}

// diffchunk for the kRegs lanes<P>() rows from i0, lanes<P>() rows per
// register.
template <class P, int R>
CORVANE_INLINE void diffvec(const CMat& yb, const CMat& mu, const CMat& dv,
                            const CMat& qek, int k, int i0, const Vec& q) {
  constexpr int L = lanes<P>();
  const P zero = {};
  P a[kRegs], s[R][kRegs];
  #pragma GCC unroll 16
  for (int c = 0; c < kRegs; ++c) {
    a[c] = zero;
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) s[b][c] = zero;
  }
  for (int j = 1; j <= yb.cols; ++j) {
    const double mj = mu(j, k), dj = dv(j, k);
    const double* yj = &yb(i0, j);
    P z[kRegs];
    #pragma GCC unroll 16
    for (int c = 0; c < kRegs; ++c) {
      loadvec(z[c], yj + L * c);
      z[c] = z[c] - mj;
      a[c] += z[c] * z[c] * dj;
    }
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) {
      const double f = qek(j, b + 1);
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) s[b][c] += z[c] * f;
    }
  }
  #pragma GCC unroll 16
  for (int c = 0; c < kRegs; ++c) {
    P t = a[c];
    #pragma GCC unroll 16
    for (int b = 0; b < R; ++b) t -= s[b][c] * s[b][c];
    #pragma GCC unroll 16
    for (int l = 0; l < L; ++l) q(i0 + L * c + l) = t[l];
  }
}

template <class P, int R>
CORVANE_INLINE void diffrowsv(const CMat& yb, const CMat& mu, const CMat& dv,
                              const CMat& qek, int k, const Vec& q) {
  constexpr int W = kRegs * lanes<P>();
  int i0 = 1;
  for (; i0 + W - 1 <= yb.rows; i0 += W)
    diffvec<P, R>(yb, mu, dv, qek, k, i0, q);
  for (; i0 <= yb.rows; ++i0) diffchunk<R, 1>(yb, mu, dv, qek, k, i0, q);
}

#if CORVANE_AVX2
template <int R>
CORVANE_TARGET_AVX2 void diffrowsavx(const CMat& yb, const CMat& mu,
                                     const CMat& dv, const CMat& qek, int k,
                                     const Vec& q) {
  diffrowsv<Quad, R>(yb, mu, dv, qek, k, q);
}
#endif

template <int R>
void diffrows(const CMat& yb, const CMat& mu, const CMat& dv, const CMat& qek,
              int k, const Vec& q) {
#if CORVANE_AVX2
  if (haveavx2()) {
    diffrowsavx<R>(yb, mu, dv, qek, k, q);
    return;
  }
#endif
  diffrowsv<Pair, R>(yb, mu, dv, qek, k, q);
}

// q(i) = z_i^T S_k^-1 z_i for the rows of the block yb through the
// structured form of component k (see Lowrank): the residuals and their
// dinv-weighted squares in one pass, then the thin products by qe_k
// (difference form) or by pe_k and L F_k (sum form). A row whose form is not
// finite (overflow, Inf or NaN in y) is taken again through U_k, so such
// rows follow the dense path's arithmetic.
void lowquad(const CMat& yb, int k, const Phase1& ph, const Mat& z,
             const Vec& q) {
  const int rb = yb.rows, m = yb.cols, r = ph.lr->r, g = ph.lr->g;
  const CMat dv{ph.lr->dinv, m, g, m};
  const CStack lf{ph.lr->lf, m, r, g}, pe{ph.lr->pe, m, r, g},
      qe{ph.lr->qe, m, r, g};
  const Mat s{ph.ss, rb, r, rb};
  // The difference form in registers up to rank kMaxThin; beyond it, and
  // for the sum form, by products of whole blocks.
  const bool diff = ph.lr->mode[k - 1] == kFormDiff;
  const bool thin = diff && withrank(r, [&](auto rc) {
                      diffrows<decltype(rc)::value>(yb, ph.mu, dv, qe[k], k,
                                                    q);
                    });
  if (thin) {
    // q is complete.
  } else if (diff) {
    residblock(yb, ph.mu, k, z);
    for (int i = 1; i <= rb; ++i) q(i) = 0.0;
    for (int j = 1; j <= m; ++j) {
      const double dj = dv(j, k);
      for (int i = 1; i <= rb; ++i) q(i) += z(i, j) * z(i, j) * dj;
    }
    gemm(s, z, qe[k]);
    for (int b = 1; b <= r; ++b)
      for (int i = 1; i <= rb; ++i) q(i) -= s(i, b) * s(i, b);
  } else {
    residblock(yb, ph.mu, k, z);
    for (int i = 1; i <= rb; ++i) q(i) = 0.0;
    gemm(s, z, pe[k]);
    gemm(z, s, trans(lf[k]), -1.0, 1.0);
    for (int j = 1; j <= m; ++j) {
      const double dj = dv(j, k);
      for (int i = 1; i <= rb; ++i) q(i) += z(i, j) * z(i, j) * dj;
    }
    for (int b = 1; b <= r; ++b)
      for (int i = 1; i <= rb; ++i) q(i) += s(i, b) * s(i, b);
  }
  for (int i = 1; i <= rb; ++i) {
    if (std::isfinite(q(i))) continue;
    const Vec zr{ph.zr, m};
    for (int j = 1; j <= m; ++j) zr(j) = yb(i, j) - ph.mu(j, k);
    blas::trsv('U', 'T', 'N', m, ph.ufac[k].p, m, zr.p, 1);
    double t = 0.0;
    for (int j = 1; j <= m; ++j) t += zr(j) * zr(j);
    q(i) = t;
  }
}

// tau(i,k) = log f_k(y_i) = -(|(y_i - mu_k)^T U_k^-1|^2 / 2 + c_k) for the
// rows of the block yb and components 1..kk. The residual block
// Z = Y_b - 1 mu_k^T is solved as one matrix, Z := Z U_k^-1, so row i of Z is
// (U_k^-T (y_i - mu_k))^T; its squared length is the Mahalanobis form.
void logdens(const CMat& yb, const Mat& tb, int kk, const Phase1& ph) {
  const int rb = yb.rows, m = yb.cols;
  if (rb == 0) return;
  const Mat z{ph.zs, rb, m, rb};
  const Vec q{ph.qs, rb};
  for (int k = 1; k <= kk; ++k) {
    if (ph.lr != nullptr && ph.lr->mode[k - 1] != kFormDense) {
      lowquad(yb, k, ph, z, q);
      for (int i = 1; i <= rb; ++i) tb(i, k) = -(q(i) * 0.5 + ph.ck(k));
      continue;
    }
    residblock(yb, ph.mu, k, z);
    if (m > 0)
      blas::trsm('R', 'U', 'N', 'N', rb, m, 1.0, ph.ufac[k].p, m, z.p, z.ld);
    for (int i = 1; i <= rb; ++i) q(i) = 0.0;
    for (int j = 1; j <= m; ++j)
      for (int i = 1; i <= rb; ++i) q(i) += z(i, j) * z(i, j);
    for (int i = 1; i <= rb; ++i) tb(i, k) = -(q(i) * 0.5 + ph.ck(k));
  }
}

// rsum(j,k) += tau(i,k) (y(i,j) - mu(j,k)) over the rows of the block in
// ascending i, for columns j0..j0+W-1: the additions of a row-by-row
// accumulation in the same order, W independent sums at a time.
template <int W>
void rsumcols(const CMat& yb, const CMat& tb, const CMat& mu, const Mat& rs,
              int k, int j0) {
  double abuf[W], mbuf[W];
  const Vec acc{abuf, W}, mk{mbuf, W};
  for (int c = 1; c <= W; ++c) {
    acc(c) = rs(j0 + c - 1, k);
    mk(c) = mu(j0 + c - 1, k);
  }
  for (int i = 1; i <= yb.rows; ++i) {
    const double t = tb(i, k);
    for (int c = 1; c <= W; ++c) acc(c) += t * (yb(i, j0 + c - 1) - mk(c));
  }
  for (int c = 1; c <= W; ++c) rs(j0 + c - 1, k) = acc(c);
}

void addrsum(const CMat& yb, const CMat& tb, const CMat& mu, const Mat& rs) {
  for (int k = 1; k <= tb.cols; ++k) {
    int j = 1;
    for (; j + 7 <= yb.cols; j += 8) rsumcols<8>(yb, tb, mu, rs, k, j);
    for (; j <= yb.cols; ++j) rsumcols<1>(yb, tb, mu, rs, k, j);
  }
}

// rsum(j,k) += sum_i tau(i,k) (y(i,j) - mu(j,k)) over the rows of the
// block, lanes<P>() rows per register: the structured path's accumulation,
// in partial sums over the rows (a different order of the same additions
// from addrsum's).
template <class P>
CORVANE_INLINE void rsumvec(const CMat& yb, const CMat& tb, const CMat& mu,
                            const Mat& rs) {
  constexpr int L = lanes<P>(), W = kRegs * L;
  const P zero = {};
  for (int k = 1; k <= tb.cols; ++k)
    for (int j = 1; j <= yb.cols; ++j) {
      const double mj = mu(j, k);
      P acc[kRegs];
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c) acc[c] = zero;
      int i = 1;
      for (; i + W - 1 <= yb.rows; i += W)
        #pragma GCC unroll 16
        for (int c = 0; c < kRegs; ++c) {
          P yv, tv;
          loadvec(yv, &yb(i + L * c, j));
          loadvec(tv, &tb(i + L * c, k));
          acc[c] += tv * (yv - mj);
        }
      double s = 0.0;
      #pragma GCC unroll 16
      for (int c = 0; c < kRegs; ++c)
        #pragma GCC unroll 16
        for (int l = 0; l < L; ++l) s += acc[c][l];
      for (; i <= yb.rows; ++i) s += tb(i, k) * (yb(i, j) - mj);
      rs(j, k) = rs(j, k) + s;
    }
}

#if CORVANE_AVX2
CORVANE_TARGET_AVX2 void rsumavx(const CMat& yb, const CMat& tb,
                                 const CMat& mu, const Mat& rs) {
  rsumvec<Quad>(yb, tb, mu, rs);
}
#endif

// addrsum, or rsumvec for the structured path (fast).
void rsumrows(const CMat& yb, const CMat& tb, const CMat& mu, const Mat& rs,
              bool fast) {
  if (!fast) {
    addrsum(yb, tb, mu, rs);
    return;
  }
#if CORVANE_AVX2
  if (haveavx2()) {
    rsumavx(yb, tb, mu, rs);
    return;
  }
#endif
  rsumvec<Pair>(yb, tb, mu, rs);
}

// Row i of the block: log-weights logpr(k) + log f_k(y_i) (logpr(k) =
// log pro(k), formed once per call), shifted exponentials, the tiny-sum
// guard, the log-likelihood term, the scaling by 1/s and nk. Returns false,
// with the row as the guard found it, when the guard fires.
bool posterior(const Mat& tb, int i, const CVec& pr, const CVec& logpr,
               double& loglik, const Vec& nkv) {
  const int g = tb.cols;
  // A component with pro(k) == 0 (either sign) takes no part in the row;
  // a NaN proportion counts as nonzero and carries its NaN along.
  double lmax = -DBL_MAX;
  for (int k = 1; k <= g; ++k) {
    if (pr(k) == 0.0) {
      tb(i, k) = +0.0;
      continue;
    }
    const double lw = logpr(k) + tb(i, k);
    tb(i, k) = lw;
    if (!(lmax >= lw)) lmax = lw;
  }
  double s = 0.0;
  for (int k = 1; k <= g; ++k) {
    if (pr(k) == 0.0) continue;
    const double d = tb(i, k) - lmax;
    if (d >= kExpCut) {
      tb(i, k) = std::exp(d);
      s += tb(i, k);
    } else {
      tb(i, k) = 0.0;
    }
  }
  // No component has a usable density for this profile (s would be 0 or so
  // small that 1/s overflows).
  if (s < 1.0 && s * DBL_MAX <= 1.0) return false;
  loglik = loglik + (lmax + std::log(s));
  blas::scal(g, 1.0 / s, &tb(i, 1), tb.ld);
  for (int k = 1; k <= g; ++k) nkv(k) += tb(i, k);
  return true;
}

// tb(i,k) := exp(tb(i,k) - lmax(i)) where that is at least kExpCut, else 0,
// for the components with pro(k) != 0, lanes<P>() rows at a time by expvec.
template <class P>
CORVANE_INLINE void expcols(const Mat& tb, const CVec& pr, const CVec& lmax) {
  constexpr int L = lanes<P>();
  using B = typename BitsOf<P>::type;
  for (int k = 1; k <= tb.cols; ++k) {
    if (pr(k) == 0.0) continue;
    int i0 = 1;
    // Whole registers: the lanes below kExpCut (or NaN) are masked to 0
    // before and after expvec.
    for (; i0 + L - 1 <= tb.rows; i0 += L) {
      P a, m;
      loadvec(a, &tb(i0, k));
      loadvec(m, &lmax(i0));
      const P d = a - m;
      const B keep = (B)(d >= kExpCut);
      B bits;
      std::memcpy(&bits, &d, sizeof bits);
      bits &= keep;
      P x;
      std::memcpy(&x, &bits, sizeof x);
      expvec(x);
      std::memcpy(&bits, &x, sizeof bits);
      bits &= keep;
      std::memcpy(&tb(i0, k), &bits, sizeof bits);
    }
    for (int i = i0; i <= tb.rows; i += L) {
      const int nl = std::min(L, tb.rows - i + 1);
      double dv[L];
      bool keep[L];
      #pragma GCC unroll 16
      for (int l = 0; l < L; ++l) {
        const double d = l < nl ? tb(i + l, k) - lmax(i + l) : 0.0;
        keep[l] = d >= kExpCut;
        dv[l] = keep[l] ? d : 0.0;
      }
      P x;
      loadvec(x, dv);
      expvec(x);
      #pragma GCC unroll 16
      for (int l = 0; l < nl; ++l) tb(i + l, k) = keep[l] ? x[l] : 0.0;
    }
  }
}

#if CORVANE_AVX2
CORVANE_TARGET_AVX2 void expcolsavx(const Mat& tb, const CVec& pr,
                                    const CVec& lmax) {
  expcols<Quad>(tb, pr, lmax);
}
#endif

// expcols by the widest registers the processor has.
void expall(const Mat& tb, const CVec& pr, const CVec& lmax) {
#if CORVANE_AVX2
  if (haveavx2()) {
    expcolsavx(tb, pr, lmax);
    return;
  }
#endif
  expcols<Pair>(tb, pr, lmax);
}

// The structured path's posteriors of a block, as posterior() forms them
// row by row but with the exponentials taken a column at a time (expvec):
// log-weights and their row maxima, the exponentials, then per row the sum,
// the guard, the log-likelihood term, the scaling by 1/s and nk. Returns the
// first row where the guard fires, as the guard found it (rows after it
// then hold exponentials, which the caller restores), or 0.
int posteriors(const Mat& tb, const CVec& pr, const CVec& logpr,
               double& loglik, const Vec& nkv, const Vec& lmax) {
  const int rb = tb.rows, g = tb.cols;
  for (int i = 1; i <= rb; ++i) lmax(i) = -DBL_MAX;
  for (int k = 1; k <= g; ++k) {
    if (pr(k) == 0.0) {
      for (int i = 1; i <= rb; ++i) tb(i, k) = +0.0;
      continue;
    }
    for (int i = 1; i <= rb; ++i) {
      const double lw = logpr(k) + tb(i, k);
      tb(i, k) = lw;
      if (!(lmax(i) >= lw)) lmax(i) = lw;
    }
  }
  expall(tb, pr, CVec{lmax.p, rb});
  for (int i = 1; i <= rb; ++i) {
    double s = 0.0;
    for (int k = 1; k <= g; ++k)
      if (pr(k) != 0.0) s += tb(i, k);
    if (s < 1.0 && s * DBL_MAX <= 1.0) return i;
    loglik = loglik + (lmax(i) + std::log(s));
    const double a = 1.0 / s;
    for (int k = 1; k <= g; ++k) tb(i, k) = a * tb(i, k);
    for (int k = 1; k <= g; ++k) nkv(k) += tb(i, k);
  }
  return 0;
}

// posteriors() with the log-weights and exponentials formed in ex (rb by
// g) instead of in tb, and tb's rows written only once final, so that a
// row where the guard fires and the rows after it keep their log-densities
// without a copy of the block: the same operations on the same values in
// the same order per row (the row sums s(i) over k ascending, loglik over i
// ascending, and nk(k) over i ascending), so the same bits, the sums and
// scalings a column at a time. On the guard at row ir, row ir of tb gets
// its exponentials (as posteriors() leaves it), the later rows are left as
// they were, and ir is returned; else 0. sv holds rb reals.
int posteriorsto(const Mat& tb, const CVec& pr, const CVec& logpr,
                 double& loglik, const Vec& nkv, const Vec& lmax,
                 const Mat& ex, const Vec& sv) {
  const int rb = tb.rows, g = tb.cols;
  for (int i = 1; i <= rb; ++i) lmax(i) = -DBL_MAX;
  for (int k = 1; k <= g; ++k) {
    if (pr(k) == 0.0) {
      for (int i = 1; i <= rb; ++i) ex(i, k) = +0.0;
      continue;
    }
    for (int i = 1; i <= rb; ++i) {
      const double lw = logpr(k) + tb(i, k);
      ex(i, k) = lw;
      if (!(lmax(i) >= lw)) lmax(i) = lw;
    }
  }
  expall(ex, pr, CVec{lmax.p, rb});
  for (int i = 1; i <= rb; ++i) sv(i) = 0.0;
  for (int k = 1; k <= g; ++k)
    if (pr(k) != 0.0)
      for (int i = 1; i <= rb; ++i) sv(i) += ex(i, k);
  // sv(i) := 1 / s(i) for the rows before the guard's.
  int ir = 0;
  for (int i = 1; i <= rb; ++i) {
    const double s = sv(i);
    if (s < 1.0 && s * DBL_MAX <= 1.0) {
      ir = i;
      break;
    }
    loglik = loglik + (lmax(i) + std::log(s));
    sv(i) = 1.0 / s;
  }
  const int done = ir == 0 ? rb : ir - 1;
  for (int k = 1; k <= g; ++k) {
    double nk = nkv(k);
    for (int i = 1; i <= done; ++i) {
      tb(i, k) = sv(i) * ex(i, k);
      nk += tb(i, k);
    }
    nkv(k) = nk;
  }
  if (ir != 0)
    for (int k = 1; k <= g; ++k) tb(ir, k) = ex(ir, k);
  return ir;
}

// Whether phase 1 needs the block of residuals (some component dense, in
// the sum form or beyond the thin passes) and the rows by r products (the
// sum form or beyond the thin passes).
bool wholes(const Lowrank* lr, int g) {
  if (lr == nullptr) return false;
  bool any = lr->r > kMaxThin;
  for (int k = 0; k < g; ++k) any = any || lr->mode[k] == kFormSum;
  return any;
}

bool wholez(const Lowrank* lr, int g) {
  if (lr == nullptr || wholes(lr, g)) return true;
  for (int k = 0; k < g; ++k)
    if (lr->mode[k] == kFormDense) return true;
  return false;
}

}  // namespace

int postblock(int rb, int g, double* tb, int ld, const double* pro,
              const double* logpr, double& loglik, double* nk, double* lmax) {
  return posteriors(Mat{tb, rb, g, ld}, CVec{pro, g}, CVec{logpr, g}, loglik,
                    Vec{nk, g}, Vec{lmax, rb});
}

int postblockto(int rb, int g, double* tb, int ld, const double* pro,
                const double* logpr, double& loglik, double* nk, double* lmax,
                double* ex, double* sv) {
  return posteriorsto(Mat{tb, rb, g, ld}, CVec{pro, g}, CVec{logpr, g},
                      loglik, Vec{nk, g}, Vec{lmax, rb}, Mat{ex, rb, g, rb},
                      Vec{sv, rb});
}

int blockrows(int m) { return std::max(16, kBlockElems / std::max(m, 1)); }

void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info) {
  estep(y, pro, mu, smat, n, m, g, tau, loglik, nk, rsum, info, blockrows(m));
}

// Every Sigma_k is factorised first, in component order, as U_k^T U_k. The
// profiles are then taken nb at a time: phase 1 stores log f_k(y_i) in tau
// for the block, phase 2 turns its rows, in ascending order, into posteriors
// (log-weights log pro(k) + log f_k(y_i) shifted by their largest value so
// exp() cannot overflow) and adds them into nk and rsum. When an exit fires,
// the log-densities that the component-by-component order would have left
// are filled in before returning: columns 1..k-1 for the factorisation and
// conditioning exits, the rows after the exit row for the tiny-sum exit.
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb) {
  estep(y, pro, mu, smat, n, m, g, tau, loglik, nk, rsum, info, nb, nullptr);
}

void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb,
           const Lowrank* lr, double* stack) {
  Arena ar;
  estep(y, pro, mu, smat, n, m, g, tau, loglik, nk, rsum, info, nb, lr, stack,
        ar);
}

void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info, int nb,
           const Lowrank* lr, double* stack, Arena& ar, double ys) {
  const Frame fr(ar);
  info = 0;
  nb = std::max(nb, 1);
  const CMat ym{y, n, m, n};
  const CStack sig{smat, m, m, g};
  const Mat t{tau, n, g, n};
  const Mat rs{rsum, m, g, m};
  const CVec pr{pro, g};
  const Vec nkv{nk, g};
  const int rbmax = std::min(nb, std::max(n, 1));
  double* ubuf = stack != nullptr ? stack : ar.take(m, m, g);
  double *cbuf = ar.take(g), *zbuf = ar.take(wholez(lr, g) ? rbmax : 0, m),
         *qbuf = ar.take(rbmax),
         *sbuf = ar.take(wholes(lr, g) ? rbmax : 0, lr != nullptr ? lr->r : 0),
         *zrbuf = ar.take(m), *ybuf = ar.take(ys != 1.0 ? rbmax : 0, m);
  const Stack uf{ubuf, m, m, g};
  const Vec ck{cbuf, g};
  const Phase1 ph{CMat{mu, m, g, m}, uf, ck, zbuf, qbuf, lr, sbuf, zrbuf};

  for (int k = 1; k <= g; ++k) {
    const CMat sk = sig[k];
    const Mat uk = uf[k];
    for (int l = 1; l <= m; ++l)
      for (int j = 1; j <= l; ++j) uk(j, l) = sk(j, l);
    blas::potrfu(m, uk.p, m, info);
    if (info == 0) {
      double dmin = 0.0, dmax = 0.0;
      diagrange(m, uk.p, m + 1, dmin, dmax);
      info = condtest(dmin, dmax);
    }
    if (info != 0) {
      for (int i0 = 1; i0 <= n; i0 += nb) {
        const int rb = blocklen(i0, n, nb);
        logdens(yrows(ym, i0, rb, ys, ybuf), t.rowblock(i0, rb), k - 1, ph);
      }
      loglik = kLoglikFail;
      return;
    }
    double logdet = 0.0;
    for (int j = 1; j <= m; ++j) logdet += std::log(std::fabs(uk(j, j)));
    ck(k) = m * kLog2Pi * 0.5 + logdet;
  }

  for (int k = 1; k <= g; ++k) nkv(k) = 0.0;
  for (int k = 1; k <= g; ++k)
    for (int j = 1; j <= m; ++j) rs(j, k) = 0.0;
  loglik = 0.0;
  const Vec logpr{ar.take(g), g};
  for (int k = 1; k <= g; ++k) logpr(k) = std::log(pr(k));
  const Vec lmaxv{ar.take(lr != nullptr ? rbmax : 0), lr != nullptr ? rbmax : 0};

  for (int i0 = 1; i0 <= n; i0 += nb) {
    const int rb = blocklen(i0, n, nb);
    const CMat yb = yrows(ym, i0, rb, ys, ybuf);
    const Mat tb = t.rowblock(i0, rb);
    logdens(yb, tb, g, ph);
    if (lr != nullptr) {
      const int ir = posteriors(tb, pr, logpr, loglik, nkv, lmaxv);
      if (ir == 0) {
        rsumrows(yb, tb, ph.mu, rs, true);
        continue;
      }
      rsumrows(yb.rowblock(1, ir - 1), tb.rowblock(1, ir - 1), ph.mu, rs,
               true);
      if (ir < rb)
        logdens(yb.rowblock(ir + 1, rb - ir), tb.rowblock(ir + 1, rb - ir), g,
                ph);
      for (int l0 = i0 + rb; l0 <= n; l0 += nb) {
        const int lb = blocklen(l0, n, nb);
        logdens(yrows(ym, l0, lb, ys, ybuf), t.rowblock(l0, lb), g, ph);
      }
      loglik = kLoglikFail;
      return;
    }
    for (int i = 1; i <= rb; ++i) {
      if (posterior(tb, i, pr, logpr, loglik, nkv)) continue;
      rsumrows(yb.rowblock(1, i - 1), tb.rowblock(1, i - 1), ph.mu, rs,
               lr != nullptr);
      for (int l0 = i0 + rb; l0 <= n; l0 += nb) {
        const int lb = blocklen(l0, n, nb);
        logdens(yrows(ym, l0, lb, ys, ybuf), t.rowblock(l0, lb), g, ph);
      }
      loglik = kLoglikFail;
      return;
    }
    rsumrows(yb, tb, ph.mu, rs, lr != nullptr);
  }
}

}  // namespace corvane
