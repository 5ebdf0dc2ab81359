#include "corvane.h"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/gapsub.hpp"
#include "steps/steps.hpp"

namespace corvane {

// a(j,k) = sum_l sigma(l,k) w(j,l), B_k = u D_k u^T + diag(a_k),
// S_k = B_k + theta_k v v^T.
void gapcovs(const Problem& md, const double* sigma, const double* dmat,
             const double* theta, double* av, double* bmat, double* smat,
             Arena& ar) {
  const Frame frame(ar);
  const int m = md.m, g = md.g;
  const CMat wm{md.w, m, md.ne, m}, sg{sigma, md.ne, g, md.ne},
      um{md.u, m, md.qb, m}, vm{md.v, m, md.qc, m};
  const CStack d{dmat, md.qb, md.qb, g};
  const Mat a{av, m, g, m};
  const Stack bm{bmat, m, m, g}, sm{smat, m, m, g};
  double *udbuf = ar.take(m, md.qb), *vvbuf = ar.take(m, m);
  const Mat ud{udbuf, m, md.qb, m}, vv{vvbuf, m, m, m};
  gemm(vv, vm, trans(vm));
  for (int k = 1; k <= g; ++k) {
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= md.ne; ++l) s += sg(l, k) * wm(j, l);
      a(j, k) = s;
    }
    gemm(ud, um, d[k]);
    gemm(bm[k], ud, trans(um));
    for (int j = 1; j <= m; ++j) bm[k](j, j) = bm[k](j, j) + a(j, k);
    for (int b = 1; b <= m; ++b)
      for (int c = 1; c <= m; ++c)
        sm[k](c, b) = bm[k](c, b) + theta[k - 1] * vv(c, b);
  }
}

// With H = I + theta M: V = theta H^-1 and chat = V h, thsum = |chat|^2 +
// tr V.
int gapshared(int qc, double theta, const double* mk, const double* hk,
              double* vc, double* chat, double& thsum, Arena& ar) {
  const Frame frame(ar);
  double *hmbuf = ar.take(qc, qc), *hibuf = ar.take(qc, qc);
  const Mat hm{hmbuf, qc, qc, qc}, hi{hibuf, qc, qc, qc},
      v{vc, qc, qc, qc};
  const CMat mm{mk, qc, qc, qc};
  const CVec h{hk, qc};
  const Vec ch{chat, qc};
  for (int b = 1; b <= qc; ++b)
    for (int a = 1; a <= qc; ++a)
      hm(a, b) = (a == b ? 1.0 : 0.0) + theta * mm(a, b);
  double det = 0.0;
  int info = 0;
  invpd(qc, hm.p, hi.p, det, info, ar);
  if (info != 0) return info;
  double ss = 0.0, tr = 0.0;
  for (int a = 1; a <= qc; ++a) {
    double s = 0.0;
    for (int b = 1; b <= qc; ++b) {
      v(a, b) = theta * hi(a, b);
      s += v(a, b) * h(b);
    }
    ch(a) = s;
    ss += s * s;
    tr += v(a, a);
  }
  thsum = ss + tr;
  return CORVANE_OK;
}

// The observed-cell sums as update() reads them: sigsum(l,k) = sum_j
// w(j,l) ev(j,k) into ssp (ne by g) and wsum into wsp (ne), and beta_k
// always by the generalised least-squares step on sum_i tau_ik E(e_i | y) =
// diag(a_k) zs_k (no projector's step).
Sums gapsumsof(const Problem& md, const double* nkp, const double* evp,
               const double* zsp, const double* avp, const double* dsum,
               const double* thsum, double* ssp, double* wsp) {
  const int m = md.m, ne = md.ne, g = md.g;
  const CMat ev{evp, m, g, m}, wm{md.w, m, ne, m};
  const Mat ss{ssp, ne, g, ne};
  const Vec ws{wsp, ne};
  for (int l = 1; l <= ne; ++l) {
    double s = 0.0;
    for (int j = 1; j <= m; ++j) s += wm(j, l);
    ws(l) = s;
  }
  for (int k = 1; k <= g; ++k)
    for (int l = 1; l <= ne; ++l) {
      double s = 0.0;
      for (int j = 1; j <= m; ++j) s += wm(j, l) * ev(j, k);
      ss(l, k) = s;
    }
  return Sums{nkp, dsum, thsum, ss.p, ws.p, avp, zsp, nullptr};
}

}  // namespace corvane
