/*
 * Gives each pattern's observed block of a covariance its inverse, log-determinant and quadratic
 * forms without inverting that block directly. The dense route starts from the full inverse:
 * imputer builds the regression of missing on observed points, which fillrow and solvefill then
 * apply. The structured route starts with gapform, which picks a low-rank form if the designs
 * allow one; woodfactor then reduces a pattern to an r by r Cholesky factor, and woodquad
 * evaluates residuals against it. woodfull's matrix over all points lets woodfactor subtract the
 * missing points instead of summing the observed ones.
 */
#include <cfloat>
#include <cmath>
#include <vector>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

// With P = R^-1, R_OO^-1 = P_OO - P_OM P_MM^-1 P_MO and
// -P_MM^-1 P_MO = R_MO R_OO^-1, the regression of r_M on r_O; det R_OO =
// det R det P_MM. P_MM = U^T U is factorised once and P_MO solved against it.
int imputer(const CMat& rinv, const Pattern& pa, const Mat& fmat, double& ld,
            double* work) {
  const int nm = pa.nm, o = pa.o;
  ld = 0.0;
  // With nothing missing, ld = 0 is the right log det of an empty block, and fmat has no rows to
  // write.
  if (nm == 0) return CORVANE_OK;
  const Mat pmm{work, nm, nm, nm};
  for (int b = 1; b <= nm; ++b)
    for (int a = 1; a <= nm; ++a) pmm(a, b) = rinv(pa.mis(a), pa.mis(b));
  int info = 0;
  blas::potrfu(nm, pmm.p, nm, info);
  if (info == 0) {
    double dmin = 0.0, dmax = 0.0;
    // A factorisation that succeeds can still be too ill-conditioned to use, so the range of the
    // factor's diagonal (stride nm + 1) is tested before anything is solved. On either failure ld
    // stays 0 and fmat is untouched.
    diagrange(nm, pmm.p, nm + 1, dmin, dmax);
    info = condtest(dmin, dmax);
  }
  if (info != 0) return info;
  for (int a = 1; a <= nm; ++a) ld += 2.0 * std::log(std::fabs(pmm(a, a)));
  for (int c = 1; c <= o; ++c)
    for (int a = 1; a <= nm; ++a) fmat(a, c) = -rinv(pa.mis(a), pa.col(c));
  // P_MM^-1 = U^-1 U^-T, so the solve with U^T must come before the one with U. Both overwrite
  // fmat in place.
  blas::trsm('L', 'U', 'T', 'N', nm, o, 1.0, pmm.p, nm, fmat.p, fmat.ld);
  blas::trsm('L', 'U', 'N', 'N', nm, o, 1.0, pmm.p, nm, fmat.p, fmat.ld);
  return CORVANE_OK;
}

// Raw pointers in this inner loop: it runs once per profile and component.
void fillrow(const Pattern& pa, int r, const CVec& cen, const CMat& fmat,
             double* out) {
  const int o = pa.o, nm = pa.nm, fl = fmat.ld;
  const double* yr = pa.y.col(r);
  const double* cn = cen.p;
  for (int c = 0; c < o; ++c) {
    const int j = pa.cols[c] - 1;
    out[j] = yr[c] - cn[j];
  }
  // Runs after the observed residuals are in place, because each conditional mean reads them back
  // from out at the observed positions.
  for (int a = 0; a < nm; ++a) {
    const double* fa = fmat.p + a;
    double s = 0.0;
    for (int c = 0; c < o; ++c)
      s += fa[std::ptrdiff_t(c) * fl] * out[pa.cols[c] - 1];
    out[pa.miss[a] - 1] = s;
  }
}

// Gives R_OO^-1 a_O, scattered to m rows, from qa = R^-1 a. Replacing a_M by its regression on a_O
// makes R^-1 a vanish on M and equal R_OO^-1 a_O on O, so qa needs only a correction by the
// columns of R^-1 at M. With R^-1 = [2 1; 1 2], point 2 missing and a = (1, 0): qa = (2, 1), fmat
// = -0.5, dm = -0.5, and out = (1.5, 0).
void solvefill(const CMat& rinv, const Pattern& pa, const CMat& fmat,
               const CMat& qa, const CMat& a, const Mat& out, double* work) {
  const int m = rinv.rows, q = a.cols, nm = pa.nm;
  const Mat dm{work, nm, q, nm};
  for (int l = 1; l <= q; ++l)
    for (int b = 1; b <= nm; ++b) {
      double s = 0.0;
      for (int c = 1; c <= pa.o; ++c) s += fmat(b, c) * a(pa.col(c), l);
      dm(b, l) = s - a(pa.mis(b), l);
    }
  for (int l = 1; l <= q; ++l) {
    for (int j = 1; j <= m; ++j) out(j, l) = qa(j, l);
    for (int b = 1; b <= nm; ++b) {
      const double f = dm(b, l);
      const double* rc = rinv.col(pa.mis(b));
      for (int j = 1; j <= m; ++j) out(j, l) += rc[j - 1] * f;
    }
    // These rows are zero in exact arithmetic; setting them removes the rounding residue.
    for (int b = 1; b <= nm; ++b) out(pa.mis(b), l) = 0.0;
  }
}

}  // namespace corvane

namespace corvane {

void gapform(const Problem& md, bool shared, const double* av,
             const double* dmat, const double* theta, GapForm& f, Arena& ar) {
  const int m = md.m, g = md.g, qb = md.qb, qc = md.qc;
  const Frame frame(ar);
  double *vvbuf = ar.take(m, m), *abuf = ar.take(m, m, g);
  const Mat vv{vvbuf, m, m, m};
  const CMat vm{md.v, m, qc, m}, a{av, m, g, m};
  bool vdiag = true;
  for (int b = 1; b <= m; ++b)
    for (int c = 1; c <= m; ++c) {
      double s = 0.0;
      for (int l = 1; l <= qc; ++l) s += vm(c, l) * vm(b, l);
      vv(c, b) = s;
      // The test is exact: a rounding residue off the diagonal counts as non-diagonal and leads to
      // the larger rank qb + qc.
      if (c != b && s != 0.0) vdiag = false;
    }
  // A diagonal v v^T adds no columns to the low-rank part, so the rank stays qb; otherwise v's
  // columns join it. With m = 12, qb = 2 and qc = 3, a shared form has r = 2 if v v^T is diagonal,
  // but none if it is not, since 3 * 5 > 12.
  int kind = -1, r = 0;
  if (!shared && 3 * qb <= m) {
    kind = kLowB;
    r = qb;
  } else if (shared && vdiag && 3 * qb <= m) {
    kind = kLowVdiag;
    r = qb;
  } else if (shared && !vdiag && 3 * (qb + qc) <= m) {
    kind = kLowV;
    r = qb + qc;
  }
  f.kind = kind;
  f.r = r;
  // Set before the early return, since form() takes its component count from mode's size. The
  // other arrays may then still hold an earlier call's values, so kind must be checked first.
  f.mode.assign(std::size_t(g), kFormDense);
  if (kind < 0) return;
  const Stack am{abuf, m, m, g};
  for (int k = 1; k <= g; ++k)
    for (int j = 1; j <= m; ++j) am[k](j, j) = a(j, k);
  f.delta.assign(scratchsize(m, g), 0.0);
  f.lmat.assign(scratchsize(m, r), 0.0);
  f.mmat.assign(scratchsize(r, r, g), 0.0);
  f.dinv.assign(scratchsize(m, g), 0.0);
  f.lf.assign(scratchsize(m, r, g), 0.0);
  f.pe.assign(scratchsize(m, r, g), 0.0);
  f.qe.assign(scratchsize(m, r, g), 0.0);
  f.scr.assign(std::size_t(lowrankscratch(r)), 0.0);
  lowform(m, g, qb, qc, kind, md.u, md.v, vvbuf, abuf, dmat,
          theta, f.delta.data(), f.lmat.data(), f.mmat.data());
  // form() hands out raw pointers into f's vectors, so it is called only after all of them have
  // their final size.
  lowrank(m, g, f.delta.data(), f.lmat.data(), f.mmat.data(), f.scr.data(),
          f.form(), true);
}

// Forms K = I + lf^T diag(dinv) lf over all m points and its trace. Only the upper triangle of
// kfull is written, which is all woodfactor reads.
void woodfull(const Lowrank& lr, int m, int k, double* kfull, double& tr) {
  const int r = lr.r;
  const CMat dn{lr.dinv, m, lr.g, m};
  const CStack lf{lr.lf, m, r, lr.g};
  const CMat lk = lf[k];
  tr = 0.0;
  for (int b = 1; b <= r; ++b)
    for (int a = 1; a <= b; ++a) {
      double s = a == b ? 1.0 : 0.0;
      for (int j = 1; j <= m; ++j) s += lk(j, a) * dn(j, k) * lk(j, b);
      kfull[(a - 1) + std::ptrdiff_t(b - 1) * r] = s;
      if (a == b) tr += s;
    }
}

bool woodfactor(const Lowrank& lr, int m, const Pattern& pa, int k,
                const double* ldel, const double* kfull, double* lo,
                double* dv, double* kfac, double& ld, double& tr) {
  const int o = pa.o, r = lr.r;
  const CMat dn{lr.dinv, m, lr.g, m};
  const CStack lf{lr.lf, m, r, lr.g};
  const CMat lk = lf[k];
  ld = 0.0;
  for (int c = 0; c < o; ++c) {
    const int j = pa.cols[c];
    dv[c] = dn(j, k);
    if (ldel != nullptr) ld += ldel[j - 1];
    for (int l = 0; l < r; ++l) lo[c + std::ptrdiff_t(l) * o] = lk(j, l + 1);
  }
  // Downdating costs nm terms per entry against o for the direct sum: with nm = 2 and o = 10, two
  // instead of ten.
  if (kfull != nullptr && 2 * pa.nm < o) {
    // K_O = K - sum over the missing points j of dinv_j lf_j lf_j^T, in
    // O(nm r^2).
    for (int b = 0; b < r; ++b)
      for (int a = 0; a <= b; ++a) {
        double s = kfull[a + std::ptrdiff_t(b) * r];
        for (int e = 0; e < pa.nm; ++e) {
          const int j = pa.miss[e];
          s -= lk(j, a + 1) * dn(j, k) * lk(j, b + 1);
        }
        kfac[a + std::ptrdiff_t(b) * r] = s;
      }
  } else {
    for (int b = 0; b < r; ++b) {
      const double* lb = lo + std::ptrdiff_t(b) * o;
      for (int a = 0; a <= b; ++a) {
        const double* la = lo + std::ptrdiff_t(a) * o;
        double s = a == b ? 1.0 : 0.0;
        for (int c = 0; c < o; ++c) s += la[c] * dv[c] * lb[c];
        kfac[a + std::ptrdiff_t(b) * r] = s;
      }
    }
  }
  tr = 0.0;
  // The trace must be taken here, because smallchol overwrites kfac with the factor.
  for (int a = 0; a < r; ++a) tr += kfac[a + std::ptrdiff_t(a) * r];
  if (!smallchol(r, kfac)) return false;
  if (ldel == nullptr) return true;
  // By the determinant lemma the log det of the observed block is the sum of log delta_j plus log
  // det K_O. A null ldel skips both parts and leaves ld at 0.
  for (int a = 0; a < r; ++a)
    ld += 2.0 * std::log(kfac[a + std::ptrdiff_t(a) * r]);
  return std::isfinite(ld);
}

// Computes z^T B_OO^-1 z from woodfactor's lo, dv and kfac. The short form subtracts two squares
// and can lose digits when they nearly cancel; sum = true adds only non-negative terms when dv is
// positive, at the cost of a back substitution and 2 r reals of work instead of r. With o = r = 1
// and lo = dv = 1, z = 2 gives 4 - 2 = 2 one way and 1 + 1 = 2 the other.
double woodquad(int o, int r, const double* lo, const double* dv,
                const double* kfac, bool sum, const double* z, double* work) {
  double* x = work;
  double zz = 0.0;
  for (int c = 0; c < o; ++c) zz += dv[c] * z[c] * z[c];
  // x = R^-T lo^T diag(dv) z.
  for (int a = 0; a < r; ++a) {
    const double* la = lo + std::ptrdiff_t(a) * o;
    const double* ra = kfac + std::ptrdiff_t(a) * r;
    double s = 0.0;
    for (int c = 0; c < o; ++c) s += la[c] * dv[c] * z[c];
    for (int l = 0; l < a; ++l) s -= ra[l] * x[l];
    x[a] = s / ra[a];
  }
  if (!sum) {
    double xx = 0.0;
    for (int a = 0; a < r; ++a) xx += x[a] * x[a];
    return zz - xx;
  }
  // a = R^-1 x; q = sum_c dv_c (z_c - (lo a)_c)^2 + |a|^2.
  double* av = work + r;
  for (int a = r - 1; a >= 0; --a) {
    double s = x[a];
    for (int l = a + 1; l < r; ++l) s -= kfac[a + std::ptrdiff_t(l) * r] * av[l];
    av[a] = s / kfac[a + std::ptrdiff_t(a) * r];
  }
  double q = 0.0;
  for (int c = 0; c < o; ++c) {
    double e = z[c];
    for (int l = 0; l < r; ++l) e -= lo[c + std::ptrdiff_t(l) * o] * av[l];
    q += dv[c] * e * e;
  }
  for (int a = 0; a < r; ++a) q += av[a] * av[a];
  return q;
}

void gapform(const Problem& md, bool shared, const double* av,
             const double* dmat, const double* theta, GapForm& f) {
  // Room for exactly the two arrays the overload below takes, v v^T and the g diagonal matrices.
  Arena ar(Arena::room(scratchsize(md.m, md.m)) +
           Arena::room(scratchsize(md.m, md.m, md.g)));
  gapform(md, shared, av, dmat, theta, f, ar);
}

void gapreserve(const Problem& md, Gaps& gp) {
  // qb + qc is the largest rank gapform can choose, so its later assigns fit the reserved capacity
  // whichever kind is picked.
  const int m = md.m, g = md.g, r = md.qb + md.qc;
  for (GapForm* f : {&gp.fs, &gp.fb}) {
    f->delta.reserve(scratchsize(m, g));
    f->lmat.reserve(scratchsize(m, r));
    f->mmat.reserve(scratchsize(r, r, g));
    f->dinv.reserve(scratchsize(m, g));
    f->lf.reserve(scratchsize(m, r, g));
    f->pe.reserve(scratchsize(m, r, g));
    f->qe.reserve(scratchsize(m, r, g));
    f->scr.reserve(std::size_t(lowrankscratch(r)));
    f->mode.reserve(std::size_t(g));
  }
  // Resized rather than reserved, because the components' forms are indexed directly and each
  // needs its own arrays reserved.
  gp.rform.resize(std::size_t(g));
  for (RowForm& f : gp.rform) rowreserve(md, f);
  const int s = md.qb + md.qc;
  const std::size_t mm = std::size_t(m);
  gp.rsh.perm.reserve(mm);
  gp.rsh.start.reserve(mm + 1);
  gp.rsh.lead.reserve(mm);
  gp.rsh.cls.reserve(mm);
  gp.rsh.at.reserve(mm);
  gp.rsh.pair.reserve(scratchsize(m, s * (s + 1) / 2));
  // The per-profile sums of the route over all profiles, and their class
  // sums: B_k's weights dinv_kj = 1 / a_kj follow from row j of w, so
  // there are at most as many classes as distinct rows of w.
  const CMat wm{md.w, m, md.ne, m};
  int nc = 0;
  for (int j = 1; j <= m; ++j) {
    bool seen = false;
    // Row j counts only if no earlier row equals it exactly in every column, so rows A, B, A give
    // nc = 2.
    for (int i = 1; i < j && !seen; ++i) {
      bool same = true;
      for (int l = 1; l <= md.ne && same; ++l) same = wm(i, l) == wm(j, l);
      seen = same;
    }
    nc += seen ? 0 : 1;
  }
  gp.sums.reserve(scratchsize(gapsumsize(md.qb, md.qc), md.n, g));
  gp.share.reserve(scratchsize(nc, s * (s + 1) / 2 + 1, md.n));
}

}  // namespace corvane
