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

// New parameters of each component in turn. dconstr runs inside the loop,
// once after each component's division, so under the pooled codes 1 and 2
// the common D is a blend in component order:
//   P_k = (nk_k F_k + sum_{l != k} nk_l P_{k-1}) / n,  F_k = dsum_k / nk_k.
// Under exact = 1 the pooled codes take instead the maximiser over one
// common D, formed after the loop from every component's sums (dpool).
void update(const Problem& pb, const Sums& sm, double* pro, double* beta,
            double* sigma, double* dmat, double* theta) {
  const bool pool = pb.exact != 0 && (pb.ncov == 1 || pb.ncov == 2);
  const Stack d{dmat, pb.qb, pb.qb, pb.g};
  const CStack ds{sm.dsum, pb.qb, pb.qb, pb.g};
  const Mat bt{beta, pb.p, pb.g, pb.p};
  const CMat bs{sm.bstep, pb.p, pb.g, pb.p}, bg{sm.bgls, pb.p, pb.g, pb.p};
  const CVec nk{sm.nk, pb.g}, ts{sm.thsum, pb.g};
  const Vec pr{pro, pb.g}, th{theta, pb.g};
  for (int k = 1; k <= pb.g; ++k) {
    const double nkk = nk(k);
    pr(k) = nkk / double(pb.n);
    for (int s = 1; s <= pb.qb; ++s)
      for (int r = 1; r <= pb.qb; ++r)
        d[k](r, s) = pb.ncov > 0 ? ds[k](r, s) / nkk : 0.0;
    if (pb.ncov > 0 && !pool) dconstr(dmat, sm.nk, pb.n, pb.qb, pb.g, pb.ncov);
    th(k) = pb.cflag != 0 ? ts(k) / pb.qc : 0.0;
    const bool gk = sm.gls == nullptr || sm.gls[k - 1] != 0;
    for (int l = 1; l <= pb.p; ++l)
      bt(l, k) = gk ? bg(l, k) : bt(l, k) + bs(l, k) / nkk;
  }
  if (pool) dpool(dmat, sm.dsum, pb.n, pb.qb, pb.g, pb.ncov);
  newsigma(pb, sm.nk, sm.sigsum, sm.wsum, sigma);
}

}  // namespace corvane
