#include <algorithm>
#include <cstddef>

#include "corvane.h"
#include "kernels/blas.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gappass.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

void passreset(GapPass& c, int k) {
  const int m = c.md.m, qb = c.md.qb, qc = c.md.qc;
  for (int a = 1; a <= qc; ++a) {
    c.hk(a, k) = 0.0;
    for (int b = 1; b <= qc; ++b) c.mk[k](a, b) = 0.0;
  }
  for (int j = 1; j <= m; ++j) c.ev(j, k) = c.zs(j, k) = 0.0;
  for (int b = 1; b <= qb; ++b)
    for (int a = 1; a <= qb; ++a) c.ds[k](a, b) = 0.0;
}

// A pattern that is filled but for a component whose B_k cannot be
// inverted has no slot (its store is sized for the patterns that are never
// filled) and forms its inverse in both passes.
int owninverse(GapPass& c, int pt, const Pattern& pa, int k, bool form) {
  const std::size_t oo = std::size_t(pa.o) * std::size_t(pa.o);
  const std::size_t at =
      c.gp.koff[std::size_t(pt - 1)] + std::size_t(k - 1) * oo;
  const bool slot = c.keepk && !pa.near;
  if (form || !slot) {
    const int st = c.own.factor(pa, k);
    if (st == 0 && slot) c.own.keep(c.kept + at);
    return st;
  }
  c.own.load(pa, c.kept + at);
  return 0;
}

PassFill passfill(const GapPass& c, int pt, const Pattern& pa) {
  const int m = c.md.m, qb = c.md.qb, qc = c.md.qc;
  const std::size_t u0 = std::size_t(pt - 1),
                    at = std::size_t(c.gp.nearat[u0]);
  double* fp = c.keepf ? c.fstore + c.gp.foff[u0] : c.fmbuf;
  double* wp = c.keepf ? c.wstore + std::size_t(m) * std::size_t(qb + qc) * at
                       : c.wubuf;
  double* cp = c.wcstore + std::size_t(m) * at;
  return PassFill{Mat{fp, pa.nm, pa.o, std::max(pa.nm, 1)}, Mat{wp, m, qb, m},
                  Mat{wp + std::size_t(m) * qb, m, qc, m}, Vec{cp, m}};
}

int makefill(GapPass& c, const Pattern& pa, int k, const PassFill& f) {
  const int st = c.fill.factor(pa, k, f.fm.p);
  if (st != 0) return st;
  c.fill.solvefull(c.qu[k], c.um, f.uf);
  c.fill.solvefull(c.qv[k], c.vm, f.wf);
  return 0;
}

namespace {

// A filled pattern adds n_t v^T Wf to M_k and its profiles' filled
// residuals rfill_i (columns of rf) to xs = sum_i tau_ik rfill_i, whence
// h_k gains (Q_k v)^T xs after the patterns.
int fillpass1(GapPass& c, int pt, const Pattern& pa, int k, double np,
              const Vec& xs) {
  const int m = c.md.m, qc = c.md.qc;
  const PassFill f = passfill(c, pt, pa);
  const int info = makefill(c, pa, k, f);
  if (info != 0) return info;
  for (int b = 1; b <= qc; ++b)
    for (int a = 1; a <= qc; ++a) {
      double sv = 0.0;
      for (int j = 1; j <= m; ++j) sv += c.vm(j, a) * f.wf(j, b);
      c.mk[k](a, b) += np * sv;
    }
  const CVec cen{c.mu.col(k), m};
  const int c0 = int(c.gp.coff[std::size_t(pt - 1)]);
  for (int r = 1; r <= pa.nt; ++r) {
    double* col = c.rf.col(c0 + r);
    fillrow(pa, r, cen, f.fm, col);
    const double tr = c.t(pa.row(r), k);
    for (int j = 1; j <= m; ++j) xs(j) += tr * col[j - 1];
  }
  return 0;
}

// In r-space, from c.wood's factor of the pattern: with rp = sum_i tau_ik
// r_iO and t = (P, v)_O^T A_O^-1 rp, M_k += n_t v_O^T B_OO^-1 v_O and h_k
// += v_O^T B_OO^-1 rp = t_v - X_v^T t_p. rpbuf and sh hold m reals.
void woodpass1(GapPass& c, const Pattern& pa, int k, double np, double* rpbuf,
               double* sh) {
  const int m = c.md.m, qb = c.md.qb, qc = c.md.qc, o = pa.o;
  const CMat cw = c.wood.cw();
  const Vec rp{rpbuf, o};
  const double* dn = c.lb.dinv + std::size_t(k - 1) * m;
  for (int a = 1; a <= o; ++a) rp(a) = -np * c.mu(pa.col(a), k);
  for (int r = 1; r <= pa.nt; ++r) {
    const double tr = c.t(pa.row(r), k);
    const double* yr = pa.y.col(r);
    for (int a = 1; a <= o; ++a) rp(a) += tr * yr[a - 1];
  }
  for (int a = 1; a <= o; ++a) rp(a) = rp(a) * dn[pa.col(a) - 1];
  c.wood.vsolve(rp.p, sh);
  for (int b = 1; b <= qc; ++b) {
    c.hk(b, k) += sh[b - 1];
    for (int a = 1; a <= qc; ++a) c.mk[k](a, b) += np * cw(qb + a, qb + b);
  }
}

// By the block's own inverse, formed (and kept) here: with w = B_OO^-1 v_O,
// M_k += n_t v_O^T w and h_k += w^T rp, rp = sum_i tau_ik r_iO. vobuf and
// wbuf hold m qc reals, rpbuf m and tpbuf n_t.
int ownpass1(GapPass& c, int pt, const Pattern& pa, int k, double np,
             double* vobuf, double* wbuf, double* rpbuf, double* tpbuf) {
  const int qc = c.md.qc, o = pa.o, nt = pa.nt;
  const Mat vo{vobuf, o, qc, o}, w{wbuf, o, qc, o};
  const Vec rp{rpbuf, o};
  const Vec tp{tpbuf, nt};
  subrows(c.vm, pa, vo);
  const int info = owninverse(c, pt, pa, k, true);
  if (info != 0) return info;
  for (int r = 1; r <= nt; ++r) tp(r) = c.t(pa.row(r), k);
  blas::gemv('N', o, nt, 1.0, pa.y.p, pa.y.ld, tp.p, 1, 0.0, rp.p, 1);
  for (int a = 1; a <= o; ++a) rp(a) = rp(a) - np * c.mu(pa.col(a), k);
  c.own.solve(vo, w);
  gemm(c.mk[k], trans(vo), w, np, 1.0);
  gemvt(w, rp, Vec{c.hk.col(k), qc}, 1.0, 1.0);
  return 0;
}

}  // namespace

// Each pattern by its route; a pattern on the Woodbury route whose r-space
// factor is not finite takes its own inverse.
int gappass1(GapPass& c, int k, Arena& ar) {
  const Frame frame(ar);
  const Gaps& gp = c.gp;
  const int m = c.md.m, qc = c.md.qc;
  double *vobuf = ar.take(m, qc), *wbuf = ar.take(m, qc), *rpbuf = ar.take(m),
         *tpbuf = ar.take(gp.ntmax), *xsbuf = ar.take(m), *shbuf = ar.take(m);
  const Vec xs{xsbuf, m};
  for (int pt = 1; pt <= gp.npat; ++pt) {
    const Pattern pa = pattern(gp, pt);
    double np = 0.0;
    for (int r = 1; r <= pa.nt; ++r) np += c.t(pa.row(r), k);
    const BlockRoute route = blockroute(gp, pa, k);
    int info = 0;
    if (route == BlockRoute::Fill) {
      info = fillpass1(c, pt, pa, k, np, xs);
    } else if (route == BlockRoute::Wood &&
               c.wood.factor(pa, k) == CORVANE_OK) {
      woodpass1(c, pa, k, np, rpbuf, shbuf);
    } else {
      info = ownpass1(c, pt, pa, k, np, vobuf, wbuf, rpbuf, tpbuf);
    }
    if (info != 0) return info;
  }
  const std::size_t u = std::size_t(k - 1);
  if (gp.fullq[u] != 0 && gp.woodk[u] == 0)
    gemvt(c.qv[k], xs, Vec{c.hk.col(k), qc}, 1.0, 1.0);
  return CORVANE_OK;
}

}  // namespace corvane
