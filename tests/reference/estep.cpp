#include <cmath>
#include <vector>

#include "kernels/blas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/product.hpp"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "reference/reference.hpp"
#include "steps/steps.hpp"

namespace corvane::ref {

namespace {

constexpr double kLog2Pi = 1.837877066409345;

// exp(d) underflows to 0 below about -745; below -708 the term cannot change
// a sum that already holds exp(0) = 1, so it is set to 0 without exp().
constexpr double kExpCut = -708.0;

}  // namespace

// Phase 1 stores log f_k(y_i) in tau, one component at a time, from the upper
// Cholesky factor U_k of Sigma_k:
//   log f_k(y_i) = -(|U_k^-T (y_i - mu_k)|^2 / 2 + (m/2) log 2pi
//                    + sum_j log|U_k(j,j)|).
// Phase 2 turns each row into posteriors, shifting the log-weights
// log pro(k) + log f_k(y_i) by their largest value so exp() cannot overflow.
void estep(const double* y, const double* pro, const double* mu,
           const double* smat, int n, int m, int g, double* tau,
           double& loglik, double* nk, double* rsum, int& info) {
  info = 0;
  const CMat ym{y, n, m, n};
  const CMat mum{mu, m, g, m};
  const CStack sig{smat, m, m, g};
  const Mat t{tau, n, g, n};
  const Mat rs{rsum, m, g, m};
  std::vector<double> ubuf = scratch(m, m), z = scratch(m);
  const Mat uk{ubuf.data(), m, m, m};

  for (int k = 1; k <= g; ++k) {
    const CMat sk = sig[k];
    for (int l = 1; l <= m; ++l)
      for (int j = 1; j <= l; ++j) uk(j, l) = sk(j, l);
    blas::potrfu(m, ubuf.data(), m, info);
    if (info != 0) {
      loglik = kLoglikFail;
      return;
    }
    double dmin = 0.0, dmax = 0.0;
    diagrange(m, ubuf.data(), m + 1, dmin, dmax);
    info = condtest(dmin, dmax);
    if (info != 0) {
      loglik = kLoglikFail;
      return;
    }
    double logdet = 0.0;
    for (int j = 1; j <= m; ++j) logdet += std::log(std::fabs(uk(j, j)));
    const double ck = m * kLog2Pi * 0.5 + logdet;
    for (int i = 1; i <= n; ++i) {
      blas::copy(m, &ym(i, 1), n, z.data(), 1);
      blas::axpy(m, -1.0, mum.col(k), 1, z.data(), 1);
      blas::trsv('U', 'T', 'N', m, ubuf.data(), m, z.data(), 1);
      const double q = blas::dot(m, z.data(), 1, z.data(), 1);
      t(i, k) = -(q * 0.5 + ck);
    }
  }

  for (int k = 0; k < g; ++k) nk[k] = 0.0;
  for (int k = 1; k <= g; ++k)
    for (int j = 1; j <= m; ++j) rs(j, k) = 0.0;
  loglik = 0.0;

  for (int i = 1; i <= n; ++i) {
    // A component with pro(k) == 0 (either sign) takes no part in the row;
    // a NaN proportion counts as nonzero and carries its NaN along.
    double lmax = -DBL_MAX;
    for (int k = 1; k <= g; ++k) {
      if (pro[k - 1] == 0.0) {
        t(i, k) = +0.0;
        continue;
      }
      const double lw = std::log(pro[k - 1]) + t(i, k);
      t(i, k) = lw;
      if (!(lmax >= lw)) lmax = lw;
    }
    double s = 0.0;
    for (int k = 1; k <= g; ++k) {
      if (pro[k - 1] == 0.0) continue;
      const double d = t(i, k) - lmax;
      if (d >= kExpCut) {
        t(i, k) = std::exp(d);
        s += t(i, k);
      } else {
        t(i, k) = 0.0;
      }
    }
    // No component has a usable density for this profile (s would be 0 or so
    // small that 1/s overflows).
    if (s < 1.0 && s * DBL_MAX <= 1.0) {
      loglik = kLoglikFail;
      return;
    }
    loglik = loglik + (lmax + std::log(s));
    blas::scal(g, 1.0 / s, &t(i, 1), n);
    for (int k = 1; k <= g; ++k) nk[k - 1] += t(i, k);
    for (int k = 1; k <= g; ++k)
      for (int j = 1; j <= m; ++j)
        rs(j, k) += t(i, k) * (ym(i, j) - mum(j, k));
  }
}

}  // namespace corvane::ref
