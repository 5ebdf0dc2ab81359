#include <algorithm>
#include <cstddef>

#include "corvane.h"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gappass.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

namespace {

// Pass 2's scratch for one component, taken once for all its patterns: mof
// = mu_k + v chat_k and ud = u D_k (m by qb); the products of the
// profile-free moments (tm m by qb, ut, qm, kvk qb by qb, kk, kv qb by qc,
// wv m by qc); the rows of a pattern (uo, vo, w, g1); the blocks of
// profiles of an own inverse (z, zt zmax, bh, tbh nbmax by qb); the sweep
// over the filled profiles (fx m by nbf, fb, ft nbf by qb); and the r-space
// products (bw 2 qb, zw, rp m).
struct Pass2Scratch {
  double *mof, *ud, *tm, *ut, *qm, *kk, *kv, *kvk, *wv, *uo, *vo, *w, *g1, *z,
      *zt, *bh, *tbh, *fx, *fb, *ft, *bw, *zw, *rp;
  int nbf;
  Pass2Scratch(const Problem& md, const Gaps& gp, Arena& ar)
      : mof(ar.take(md.m)),
        ud(ar.take(md.m, md.qb)),
        tm(ar.take(md.m, md.qb)),
        ut(ar.take(md.qb, md.qb)),
        qm(ar.take(md.qb, md.qb)),
        kk(ar.take(md.qb, md.qc)),
        kv(ar.take(md.qb, md.qc)),
        kvk(ar.take(md.qb, md.qb)),
        wv(ar.take(md.m, md.qc)),
        uo(ar.take(md.m, md.qb)),
        vo(ar.take(md.m, md.qc)),
        w(ar.take(md.m, md.qc)),
        g1(ar.take(md.m, md.qb)),
        z(ar.take(gp.zmax)),
        zt(ar.take(gp.zmax)),
        bh(ar.take(gp.nbmax, md.qb)),
        tbh(ar.take(gp.nbmax, md.qb)),
        fx(nullptr),
        fb(nullptr),
        ft(nullptr),
        bw(ar.take(md.qb, 2)),
        zw(ar.take(md.m)),
        rp(ar.take(md.m)),
        nbf(std::min(blockrows(md.m), std::max(md.n, 1))) {
    fx = ar.take(md.m, nbf);
    fb = ar.take(nbf, md.qb);
    ft = ar.take(nbf, md.qb);
  }
};

// The moments of a pattern that do not depend on the profile, from
// g1 = B_OO^-1 u_O and w = B_OO^-1 v_O (rows of u and v in uo, vo):
// n_t (D - D u_O^T g1 D + K V_k K^T) into dsum_k, K = (g1 D)^T v_O, and
// wv = w V_k.
void patmoments(GapPass& c, const Pass2Scratch& s, int k, double np,
                const CMat& uo, const CMat& vo, const CMat& g1, const CMat& w,
                const Mat& tm, const Mat& wv) {
  const int qb = c.md.qb, qc = c.md.qc;
  const Mat ut{s.ut, qb, qb, qb}, qm{s.qm, qb, qb, qb}, kk{s.kk, qb, qc, qb},
      kv{s.kv, qb, qc, qb}, kvk{s.kvk, qb, qb, qb};
  const CMat d = c.d[k];
  matprod(tm, qb, g1, d);
  matprod(ut, uo.rows, trans(uo), tm);
  matprod(qm, qb, d, ut);
  matprod(kk, tm.rows, trans(tm), vo);
  matprod(kv, qc, kk, c.vc[k]);
  matprod(kvk, qc, kv, trans(kk));
  for (int b = 1; b <= qb; ++b)
    for (int a = 1; a <= qb; ++a)
      c.ds[k](a, b) += np * (d(a, b) - qm(a, b) + kvk(a, b));
  matprod(wv, qc, w, c.vc[k]);
}

// In r-space, from c.wood's factor: with C = cw, u_O^T B_OO^-1 u_O = C_uu
// and u_O^T B_OO^-1 v_O = C_uv, the pattern adds n_t (D - D C_uu D +
// K V_k K^T), K = D C_uv; on an observed point j, with p_j the row of
// P = L F_k, (B_OO^-1)_jj = dinv_j - dinv_j^2 p_j^T K_O^-1 p_j and
// (B_OO^-1 v_O)_j = dinv_j (v_j - X_v^T p_j). Per profile, with
// t = (P, u)_O^T A_O^-1 s_i and a = K_O^-1 t_p: u_O^T B_OO^-1 s_i =
// t_u - X_u^T t_p and (B_OO^-1 s_i)_j = dinv_j (s_ij - p_j^T a).
void woodpass2(GapPass& c, const Pass2Scratch& s, const Pattern& pa, int k,
               double np) {
  const int qb = c.md.qb, qc = c.md.qc, o = pa.o;
  const CMat cw = c.wood.cw(), d = c.d[k], vc = c.vc[k];
  const Mat ut{s.ut, qb, qb, qb}, qmm{s.qm, qb, qb, qb}, kk{s.kk, qb, qc, qb},
      kv{s.kv, qb, qc, qb}, kvk{s.kvk, qb, qb, qb};
  for (int b = 1; b <= qb; ++b)
    for (int a = 1; a <= qb; ++a) {
      double sq = 0.0;
      for (int l = 1; l <= qb; ++l) sq += cw(a, l) * d(l, b);
      ut(a, b) = sq;
    }
  matprod(qmm, qb, d, ut);
  for (int b = 1; b <= qc; ++b)
    for (int a = 1; a <= qb; ++a) {
      double sk = 0.0;
      for (int l = 1; l <= qb; ++l) sk += d(a, l) * cw(l, qb + b);
      kk(a, b) = sk;
    }
  matprod(kv, qc, kk, vc);
  matprod(kvk, qc, kv, trans(kk));
  for (int b = 1; b <= qb; ++b)
    for (int a = 1; a <= qb; ++a)
      c.ds[k](a, b) += np * (d(a, b) - qmm(a, b) + kvk(a, b));
  double* wj = s.w;
  for (int a = 1; a <= o; ++a) {
    const int j = pa.col(a);
    const double aj = c.av(j, k);
    c.wood.vrow(a, wj);
    double dw = 0.0;
    for (int l2 = 1; l2 <= qc; ++l2)
      for (int l1 = 1; l1 <= qc; ++l1)
        dw += wj[l1 - 1] * vc(l1, l2) * wj[l2 - 1];
    const double bd = c.wood.diag(a);
    c.ev(j, k) += np * (aj - aj * aj * bd + aj * aj * dw);
  }
  double *z = s.zw, *zt = s.rp, *bh = s.bw, *bv = s.bw + qb;
  for (int r = 1; r <= pa.nt; ++r) {
    const double tr = c.t(pa.row(r), k);
    const double* yr = pa.y.col(r);
    for (int a = 1; a <= o; ++a) z[a - 1] = yr[a - 1] - s.mof[pa.col(a) - 1];
    c.wood.usolve(z, bv, zt);
    for (int a = 1; a <= qb; ++a) {
      double sb = 0.0;
      for (int b = 1; b <= qb; ++b) sb += d(a, b) * bv[b - 1];
      bh[a - 1] = sb;
    }
    for (int b = 1; b <= qb; ++b)
      for (int a = 1; a <= qb; ++a) c.ds[k](a, b) += tr * bh[a - 1] * bh[b - 1];
    for (int a = 1; a <= o; ++a) {
      const int j = pa.col(a);
      const double e = c.av(j, k) * zt[a - 1];
      c.zs(j, k) += tr * zt[a - 1];
      c.ev(j, k) += tr * e * e;
    }
  }
}

// A filled pattern: its fill and Uf, Wf kept from pass 1 (or formed again),
// its profile-free moments, and wc = Wf chat_k for the sweep, which takes
// its profiles' B_OO^-1 s_i.
int fillpass2(GapPass& c, const Pass2Scratch& s, int pt, const Pattern& pa,
              int k, double np) {
  const int m = c.md.m, qb = c.md.qb, qc = c.md.qc;
  const PassFill f = passfill(c, pt, pa);
  if (c.keepf) {
    c.fill.load(pa, k, f.fm.p);
  } else {
    const int info = makefill(c, pa, k, f);
    if (info != 0) return info;
  }
  const Mat tm{s.tm, m, qb, m}, wv{s.wv, m, qc, m};
  patmoments(c, s, k, np, c.um, c.vm, f.uf, f.wf, tm, wv);
  for (int a = 1; a <= pa.o; ++a) {
    const int j = pa.col(a);
    const double aj = c.av(j, k);
    const double bd = c.fill.diag(a);
    double dw = 0.0;
    for (int l = 1; l <= qc; ++l) dw += wv(j, l) * f.wf(j, l);
    c.ev(j, k) += np * (aj - aj * aj * bd + aj * aj * dw);
  }
  for (int j = 1; j <= m; ++j) {
    double sw = 0.0;
    for (int l = 1; l <= qc; ++l) sw += f.wf(j, l) * c.ch(l, k);
    f.wc(j) = sw;
  }
  return 0;
}

// By the block's own inverse (kept from pass 1 or formed again): the
// profile-free moments, then nb profiles at a time z = s_i^T rows,
// zt = z B_OO^-1, b = zt u_O D = z g1 D.
int ownpass2(GapPass& c, const Pass2Scratch& s, int pt, const Pattern& pa,
             int k, double np) {
  const int qb = c.md.qb, qc = c.md.qc, o = pa.o, nt = pa.nt;
  const int nb = std::min(blockrows(o), nt);
  const Mat uo{s.uo, o, qb, o}, vo{s.vo, o, qc, o}, w{s.w, o, qc, o},
      tm{s.tm, o, qb, o}, wv{s.wv, o, qc, o}, g1{s.g1, o, qb, o};
  subrows(c.um, pa, uo);
  subrows(c.vm, pa, vo);
  const int info = owninverse(c, pt, pa, k, false);
  if (info != 0) return info;
  c.own.solve(uo, g1);
  c.own.solve(vo, w);
  patmoments(c, s, k, np, uo, vo, g1, w, tm, wv);
  for (int a = 1; a <= o; ++a) {
    const int j = pa.col(a);
    const double aj = c.av(j, k);
    double dw = 0.0;
    for (int l = 1; l <= qc; ++l) dw += wv(a, l) * w(a, l);
    c.ev(j, k) += np * (aj - aj * aj * c.own.diag(a) + aj * aj * dw);
  }
  for (int r0 = 1; r0 <= nt; r0 += nb) {
    const int rb = std::min(nb, nt - r0 + 1);
    const Mat z{s.z, rb, o, rb}, zt{s.zt, rb, o, rb}, bh{s.bh, rb, qb, rb},
        tbh{s.tbh, rb, qb, rb};
    for (int r = 1; r <= rb; ++r)
      for (int a = 1; a <= o; ++a)
        z(r, a) = pa.y(a, r0 + r - 1) - s.mof[pa.col(a) - 1];
    c.own.solvet(z, zt);
    gemm(bh, z, tm);
    for (int b = 1; b <= qb; ++b)
      for (int r = 1; r <= rb; ++r)
        tbh(r, b) = bh(r, b) * c.t(pa.row(r0 + r - 1), k);
    gemm(c.ds[k], trans(tbh), bh, 1.0, 1.0);
    for (int a = 1; a <= o; ++a) {
      const int j = pa.col(a);
      const double aj = c.av(j, k);
      double s1 = 0.0, s2 = 0.0;
      for (int r = 1; r <= rb; ++r) {
        const double tr = c.t(pa.row(r0 + r - 1), k), e = aj * zt(r, a);
        s1 += tr * zt(r, a);
        s2 += tr * e * e;
      }
      c.zs(j, k) += s1;
      c.ev(j, k) += s2;
    }
  }
  return 0;
}

// The sweep over the filled profiles of component k, nbf columns at a
// time: X = Q_k rfill - Wf chat_k per column (0 at its missing points) is
// B_OO^-1 s_i scattered, the predicted b = X^T u D_k adds tau_ik b b^T to
// dsum_k, and X and the predicted errors A_k X their tau-weighted sums to
// zs and ev.
void fillsweep(GapPass& c, const Pass2Scratch& s, int k) {
  const Gaps& gp = c.gp;
  const int m = c.md.m, qb = c.md.qb, nbf = s.nbf, ncol = c.rf.cols;
  const CMat qk = c.qk[k], ud{s.ud, m, qb, m};
  for (int c0 = 1; c0 <= ncol; c0 += nbf) {
    const int len = std::min(nbf, ncol - c0 + 1);
    const Mat fx{s.fx, m, len, m}, bh{s.fb, len, qb, nbf},
        tbh{s.ft, len, qb, nbf};
    gemm(fx, qk, CMat{c.rf.col(c0), m, len, m});
    for (int r = 1; r <= len; ++r) {
      const int pt = gp.fpat[std::size_t(c0 + r - 2)];
      const Pattern pa = pattern(gp, pt);
      const double* wc = c.wcstore + std::size_t(m) *
                                         std::size_t(gp.nearat[std::size_t(pt - 1)]);
      for (int j = 1; j <= m; ++j) fx(j, r) = fx(j, r) - wc[j - 1];
      for (int a = 1; a <= pa.nm; ++a) fx(pa.mis(a), r) = 0.0;
    }
    gemm(bh, trans(fx), ud);
    for (int b = 1; b <= qb; ++b)
      for (int r = 1; r <= len; ++r)
        tbh(r, b) = bh(r, b) * c.t(gp.frow[std::size_t(c0 + r - 2)], k);
    gemm(c.ds[k], trans(tbh), bh, 1.0, 1.0);
    for (int r = 1; r <= len; ++r) {
      const double tr = c.t(gp.frow[std::size_t(c0 + r - 2)], k);
      for (int j = 1; j <= m; ++j) {
        const double e = c.av(j, k) * fx(j, r);
        c.zs(j, k) += tr * fx(j, r);
        c.ev(j, k) += tr * e * e;
      }
    }
  }
}

}  // namespace

// The moments that do not depend on the profile are added once per pattern
// with weight n_t, a missing point's E(e_ij^2) = a_j among them. For a
// filled pattern B_OO^-1 s_i = Q_k rfill_i - Wf chat_k (0 at the missing
// points), taken after the patterns for all filled profiles at once.
int gappass2(GapPass& c, int k, Arena& ar) {
  const Frame frame(ar);
  const Gaps& gp = c.gp;
  const int m = c.md.m, qb = c.md.qb, qc = c.md.qc;
  const Pass2Scratch s(c.md, gp, ar);
  for (int j = 1; j <= m; ++j) {
    double sv = 0.0;
    for (int l = 1; l <= qc; ++l) sv += c.vm(j, l) * c.ch(l, k);
    s.mof[j - 1] = c.mu(j, k) + sv;
  }
  gemm(Mat{s.ud, m, qb, m}, c.um, c.d[k]);
  for (int pt = 1; pt <= gp.npat; ++pt) {
    const Pattern pa = pattern(gp, pt);
    double np = 0.0;
    for (int r = 1; r <= pa.nt; ++r) np += c.t(pa.row(r), k);
    for (int a = 1; a <= pa.nm; ++a)
      c.ev(pa.mis(a), k) += np * c.av(pa.mis(a), k);
    const BlockRoute route = blockroute(gp, pa, k);
    int info = 0;
    if (route == BlockRoute::Wood && c.wood.factor(pa, k) == CORVANE_OK)
      woodpass2(c, s, pa, k, np);
    else if (route == BlockRoute::Fill)
      info = fillpass2(c, s, pt, pa, k, np);
    else
      info = ownpass2(c, s, pt, pa, k, np);
    if (info != 0) return info;
  }
  const std::size_t u = std::size_t(k - 1);
  if (gp.fullq[u] != 0 && gp.woodk[u] == 0) fillsweep(c, s, k);
  return CORVANE_OK;
}

}  // namespace corvane
