#include "corvane.h"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/problem.hpp"
#include "steps/steps.hpp"

namespace corvane {

// sigma(j,k) = sigsum(j,k) / (nk_k wsum_j), or, with equal = 1, the one
// sigma(j) shared by the components that maximises
//   sum_k [ -nk_k wsum_j log sigma(j) / 2 - sigsum(j,k) / (2 sigma(j)) ],
// sigma(j) = sum_k sigsum(j,k) / (n wsum_j), n = sum_k nk_k; that is
// sum_k nk_k sigma_var(j,k) / n, the proportion-weighted mean of the
// varying updates, written in every column.
void newsigma(const Problem& pb, const double* nkp, const double* sigsum,
              const double* wsum, double* sigma) {
  const CMat ss{sigsum, pb.ne, pb.g, pb.ne};
  const CVec nk{nkp, pb.g}, ws{wsum, pb.ne};
  const Mat sg{sigma, pb.ne, pb.g, pb.ne};
  for (int k = 1; k <= pb.g; ++k)
    for (int j = 1; j <= pb.ne; ++j) sg(j, k) = ss(j, k) / (nk(k) * ws(j));
  if (pb.equal == 0) return;
  double n = 0.0;
  for (int k = 1; k <= pb.g; ++k) n += nk(k);
  for (int j = 1; j <= pb.ne; ++j) {
    double s = 0.0;
    for (int k = 1; k <= pb.g; ++k) s += ss(j, k);
    const double pooled = s / (n * ws(j));
    for (int k = 1; k <= pb.g; ++k) sg(j, k) = pooled;
  }
}

bool scalardiag(int m, const double* a) {
  for (int j = 1; j < m; ++j)
    if (!(a[j] == a[0])) return false;
  return true;
}

namespace {

// The new beta_k into bn (p by g) where the generalised least-squares step
// applies (gls(k) set), from the new sigma sn (ne by g). The expected
// complete-data log-likelihood in beta_k,
//   -1/2 sum_i tau_ik E[(y_i - x beta_k - u b_i - v c_k)^T A_k^-1 (.)],
// under the new A_k is maximised by beta_k + (x^T A_k^-1 x)^-1 x^T A_k^-1
// ebar_k / nk_k, ebar_k = sum_i tau_ik E(e_i | y) = diag(aold_k) esum_k at
// the input parameters (ECM: sigma first, then beta under its A_k). Where
// the projector step is given and the step is not exact, or the new A_k is
// a multiple of I, the projector's beta_k + bstep_k / nk_k is kept (gls(k)
// = 0): it is the same maximiser there. Returns 0 or the status of the
// factorisation of x^T A_k^-1 x.
int glsbeta(const Problem& pb, const Sums& sm, const double* beta,
            const CMat& sn, const Mat& bn, const Vec& gls, Arena& ar) {
  const int m = pb.m, p = pb.p, ne = pb.ne, g = pb.g;
  const Frame fr(ar);
  const CMat wm{pb.w, m, ne, m}, bt{beta, p, g, p};
  const CMat av{sm.aold, m, g, m}, es{sm.esum, m, g, m};
  const CVec nk{sm.nk, g};
  const Vec an{ar.take(m), m}, eb{ar.take(m), m};
  for (int k = 1; k <= g; ++k) {
    gls(k) = 0.0;
    if (sm.bstep != nullptr && pb.exact == 0) continue;
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= ne; ++l) s += sn(l, k) * wm(j, l);
      an(j) = s;
    }
    if (sm.bstep != nullptr && scalardiag(m, an.p)) continue;
    gls(k) = 1.0;
    for (int j = 1; j <= m; ++j) eb(j) = av(j, k) * es(j, k);
    const int info =
        glsstep(m, p, pb.x, an.p, eb.p, nk(k), &bt(1, k), &bn(1, k), ar);
    if (info != 0) return info;
  }
  return 0;
}

}  // namespace

// New parameters of each component in turn. dconstr runs inside the loop,
// once after each component's division, so under the pooled codes 1 and 2
// the common D is a blend in component order:
//   P_k = (nk_k F_k + sum_{l != k} nk_l P_{k-1}) / n,  F_k = dsum_k / nk_k.
// Under exact = 1 the pooled codes take instead the maximiser over one
// common D, formed after the loop from every component's sums (dpool).
// Nothing is written before the least-squares steps have succeeded.
int update(const Problem& pb, const Sums& sm, double* pro, double* beta,
           double* sigma, double* dmat, double* theta, Arena& ar) {
  const Frame fr(ar);
  const int p = pb.p, ne = pb.ne, g = pb.g;
  const Mat sn{ar.take(ne, g), ne, g, ne}, bn{ar.take(p, g), p, g, p};
  const Vec gls{ar.take(g), g};
  newsigma(pb, sm.nk, sm.sigsum, sm.wsum, sn.p);
  const int info = glsbeta(pb, sm, beta, sn, bn, gls, ar);
  if (info != 0) return info;
  const bool pool = pb.exact != 0 && (pb.ncov == 1 || pb.ncov == 2);
  const Stack d{dmat, pb.qb, pb.qb, g};
  const CStack ds{sm.dsum, pb.qb, pb.qb, g};
  const Mat bt{beta, p, g, p}, sg{sigma, ne, g, ne};
  const CMat bs{sm.bstep, p, g, p};
  const CVec nk{sm.nk, g}, ts{sm.thsum, g};
  const Vec pr{pro, g}, th{theta, g};
  for (int k = 1; k <= g; ++k) {
    const double nkk = nk(k);
    pr(k) = nkk / double(pb.n);
    for (int s = 1; s <= pb.qb; ++s)
      for (int r = 1; r <= pb.qb; ++r)
        d[k](r, s) = pb.ncov > 0 ? ds[k](r, s) / nkk : 0.0;
    if (pb.ncov > 0 && !pool) dconstr(dmat, sm.nk, pb.n, pb.qb, g, pb.ncov);
    th(k) = pb.cflag != 0 ? ts(k) / pb.qc : 0.0;
    const bool gk = gls(k) != 0.0;
    for (int l = 1; l <= p; ++l)
      bt(l, k) = gk ? bn(l, k) : bt(l, k) + bs(l, k) / nkk;
  }
  if (pool) dpool(dmat, sm.dsum, pb.n, pb.qb, g, pb.ncov);
  for (int k = 1; k <= g; ++k)
    for (int j = 1; j <= ne; ++j) sg(j, k) = sn(j, k);
  return 0;
}

}  // namespace corvane
