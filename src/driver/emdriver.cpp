#include <cmath>
#include <cstdlib>

#include "driver/driver.hpp"
#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

namespace {

// Status when some profile has no usable density under any component. The
// E-step reports it only through its log-likelihood, kLoglikFail; a real
// log-likelihood cannot take that value, since each profile contributes at
// most log pro(k) + log f_k, bounded by a few thousand times m in magnitude.
constexpr int kNoDensity = -3;

// mu_k = x beta_k.
void means(const Args& a, Work& wk) {
  const CMat xm{a.x, a.m, a.p, a.m}, bt{a.beta, a.p, a.g, a.p};
  const Mat mu{wk.mu.data(), a.m, a.g, a.m};
  for (int k = 1; k <= a.g; ++k)
    for (int i = 1; i <= a.m; ++i) {
      double s = 0.0;
      for (int l = 1; l <= a.p; ++l) s += bt(l, k) * xm(i, l);
      mu(i, k) = s;
    }
}

// New parameters of each component in turn. dconstr runs inside the loop,
// once after each component's division, so under the pooled codes 1 and 2
// the common D is a blend in component order:
//   P_k = (nk_k F_k + sum_{l != k} nk_l P_{k-1}) / n,  F_k = dsum_k / nk_k.
void update(const Args& a, Work& wk) {
  const Stack d{a.dmat, a.qb, a.qb, a.g};
  const CStack ds{wk.dsum.data(), a.qb, a.qb, a.g};
  const Mat sg{a.sigma, a.ne, a.g, a.ne}, bt{a.beta, a.p, a.g, a.p};
  const CMat ss{wk.sigsum.data(), a.ne, a.g, a.ne},
      bs{wk.bstep.data(), a.p, a.g, a.p};
  for (int k = 1; k <= a.g; ++k) {
    const double nkk = wk.nk[k - 1];
    a.pro[k - 1] = nkk / double(a.n);
    for (int s = 1; s <= a.qb; ++s)
      for (int r = 1; r <= a.qb; ++r)
        d[k](r, s) = a.ncov > 0 ? ds[k](r, s) / nkk : 0.0;
    if (a.ncov > 0) dconstr(a.dmat, wk.nk.data(), a.n, a.qb, a.g, a.ncov);
    a.theta[k - 1] = a.cflag != 0 ? wk.thsum[k - 1] / a.qc : 0.0;
    for (int j = 1; j <= a.ne; ++j)
      sg(j, k) = ss(j, k) / (nkk * wk.wsum[j - 1]);
    for (int l = 1; l <= a.p; ++l) bt(l, k) = bt(l, k) + bs(l, k) / nkk;
  }
}

// Leave the loop at itmax, or after iteration 10 once the log-likelihood has
// changed by no more than |tol lk(it)| over the last ten iterations. Going on
// needs a strictly larger change, so equality or a NaN stops.
bool goon(const Args& a, int it) {
  if (it == a.itmax) return false;
  if (it <= 10) return true;
  const double cur = a.lk[it - 1], old = a.lk[it - 11];
  return std::fabs(cur - old) > std::fabs(a.tol * cur);
}

// Label of each profile: the first component with the largest posterior; the
// strict comparison keeps the lowest k among ties and never picks a NaN.
void classify(const Args& a) {
  const CMat t{a.tau, a.n, a.g, a.n};
  for (int i = 1; i <= a.n; ++i) {
    int c = 1;
    for (int k = 1; k <= a.g; ++k)
      if (t(i, k) > t(i, c)) c = k;
    a.cluster[i - 1] = c;
  }
}

}  // namespace

long long nparams(int ncov, int cflag, int g, int p, int qb, int qc, int ne) {
  const long long G = g, Q = qb;
  long long dd = 0;
  switch (ncov) {
    case 1: dd = Q * (Q + 1) / 2; break;
    case 2: dd = Q; break;
    case 3: dd = G * Q * (Q + 1) / 2; break;
    case 4: dd = G * Q; break;
    case 5: dd = G; break;
    default: dd = 0;
  }
  const long long dc = cflag > 0 ? G * qc : 0;
  return dd + dc + G * (p + ne + 1LL) - 1;
}

// Every accumulation of an iteration sees the parameters in force when the
// iteration began; they change only in update(), after all three.
void emdriver(const Args& a, Work& wk) {
  int& info = *a.info;
  int it = 0;
  do {
    ++it;
    means(a, wk);
    buildcov(a.m, a.g, a.qb, a.ne, a.u, a.w, wk.vvt.data(), a.sigma, a.dmat,
             a.theta, wk.bmat.data(), wk.binv.data(), wk.cmat.data(),
             wk.smat.data(), wk.amat.data(), info);
    if (info != 0) return;
    estep(a.y, a.pro, wk.mu.data(), wk.smat.data(), a.n, a.m, a.g, a.tau,
          *a.loglik, wk.nk.data(), wk.rsum.data(), info);
    if (info != 0) return;
    if (*a.loglik == kLoglikFail) {
      info = kNoDensity;
      return;
    }
    poolinv(a.m, a.g, wk.bmat.data(), wk.cmat.data(), wk.nk.data(),
            wk.ginv.data(), info);
    if (info != 0) return;
    mstepd(a.y, a.u, wk.cmat.data(), wk.binv.data(), wk.ginv.data(),
           wk.mu.data(), a.dmat, a.tau, wk.nk.data(), wk.rsum.data(), a.qb,
           a.n, a.m, a.g, wk.dsum.data());
    mstepc(a.v, wk.ginv.data(), a.theta, wk.nk.data(), wk.rsum.data(), a.m,
           a.qc, a.g, wk.chat.data(), wk.thsum.data());
    mstepeb(a.y, wk.mu.data(), a.sigma, a.n, a.m, a.p, a.ne, a.g, a.tau,
            wk.nk.data(), wk.rsum.data(), wk.xproj.data(), a.w,
            wk.wsum.data(), wk.cmat.data(), wk.amat.data(), wk.binv.data(),
            wk.ginv.data(), wk.sigsum.data(), wk.bstep.data());
    a.lk[it - 1] = *a.loglik;
    update(a, wk);
  } while (goon(a, it));

  const double d = double(nparams(a.ncov, a.cflag, a.g, a.p, a.qb, a.qc, a.ne));
  *a.bic = -2.0 * *a.loglik + d * std::log(double(a.n));
  *a.aic = -2.0 * *a.loglik + 2.0 * d;

  // Closing E-step: condition on the predicted shared effects, mean
  // x beta_k + v chat_k (beta before the last update) and covariance B_k of
  // the last iteration; its log-likelihood is not kept.
  const CMat vm{a.v, a.m, a.qc, a.m}, ch{wk.chat.data(), a.qc, a.g, a.qc};
  const Mat mu{wk.mu.data(), a.m, a.g, a.m};
  for (int k = 1; k <= a.g; ++k)
    for (int i = 1; i <= a.m; ++i) {
      double s = 0.0;
      for (int l = 1; l <= a.qc; ++l) s += ch(l, k) * vm(i, l);
      mu(i, k) = mu(i, k) + s;
    }
  double llclose = 0.0;
  estep(a.y, a.pro, wk.mu.data(), wk.bmat.data(), a.n, a.m, a.g, a.tau,
        llclose, wk.nk.data(), wk.rsum.data(), info);
  if (info != 0) return;
  if (llclose == kLoglikFail) {
    info = kNoDensity;
    return;
  }
  classify(a);
}

}  // namespace corvane
