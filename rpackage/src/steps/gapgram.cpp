#include <cfloat>
#include <cmath>

#include "steps/gapsub.hpp"

namespace corvane {

// The rows e_j = (lf_k(j, .), u(j, .), v(j, .)) of one component, side by
// side, and their dinv-weighted Gram matrix over all m points; both are
// formed once per component and iteration and serve every pattern.
void gramrows(const Lowrank& lr, int m, int k, int qb, int qc, const double* u,
              const double* v, double* e, double* gfull) {
  const int r = lr.r, s = r + qb + qc;
  const CMat dn{lr.dinv, m, lr.g, m};
  const CStack lf{lr.lf, m, r, lr.g};
  const CMat lk = lf[k], um{u, m, qb, m}, vm{v, m, qc, m};
  const Mat em{e, m, s, m};
  for (int j = 1; j <= m; ++j) {
    for (int a = 1; a <= r; ++a) em(j, a) = lk(j, a);
    for (int a = 1; a <= qb; ++a) em(j, r + a) = um(j, a);
    for (int a = 1; a <= qc; ++a) em(j, r + qb + a) = vm(j, a);
  }
  const Mat gf{gfull, s, s, s};
  for (int b = 1; b <= s; ++b)
    for (int a = 1; a <= b; ++a) {
      double t = 0.0;
      for (int j = 1; j <= m; ++j) t += em(j, a) * dn(j, k) * em(j, b);
      gf(a, b) = t;
      gf(b, a) = t;
    }
}

// Raw pointers in the sums: this runs once per pattern and component.
void gapgram(int m, int s, const double* e, const double* dinv,
             const Pattern& pa, const double* gfull, double* gram) {
  if (gfull != nullptr && 2 * pa.nm < pa.o) {
    // sum over O = sum over all points - sum over M.
    for (int b = 0; b < s; ++b) {
      const double* eb = e + std::ptrdiff_t(b) * m;
      for (int a = 0; a <= b; ++a) {
        const double* ea = e + std::ptrdiff_t(a) * m;
        double t = gfull[a + std::ptrdiff_t(b) * s];
        for (int c = 0; c < pa.nm; ++c) {
          const int j = pa.miss[c] - 1;
          t -= ea[j] * dinv[j] * eb[j];
        }
        gram[a + std::ptrdiff_t(b) * s] = t;
        gram[b + std::ptrdiff_t(a) * s] = t;
      }
    }
    return;
  }
  for (int b = 0; b < s; ++b) {
    const double* eb = e + std::ptrdiff_t(b) * m;
    for (int a = 0; a <= b; ++a) {
      const double* ea = e + std::ptrdiff_t(a) * m;
      double t = 0.0;
      for (int c = 0; c < pa.o; ++c) {
        const int j = pa.cols[c] - 1;
        t += ea[j] * dinv[j] * eb[j];
      }
      gram[a + std::ptrdiff_t(b) * s] = t;
      gram[b + std::ptrdiff_t(a) * s] = t;
    }
  }
}

// With K = I + G_pp = R^T R and H = G_p,w (w the u and v columns),
// X = K^-1 H by two triangular solves, K^-1 = R^-1 R^-T, and by Woodbury's
// identity on B_OO = diag(delta_O) + P_O P_O^T,
// W_O^T B_OO^-1 W_O = G_ww - H^T K^-1 H.
bool gapcap(int r, int nw, const double* gram, double* kfac, double* kinv,
            double* x, double* cw) {
  const int s = r + nw;
  const CMat gm{gram, s, s, s};
  const Mat rf{kfac, r, r, r}, ki{kinv, r, r, r}, xm{x, r, nw, r},
      cm{cw, nw, nw, nw};
  for (int b = 1; b <= r; ++b)
    for (int a = 1; a <= b; ++a) rf(a, b) = gm(a, b) + (a == b ? 1.0 : 0.0);
  if (!smallchol(r, kfac)) return false;
  // X = R^-1 R^-T H, column by column; K^-1 the same with H = I.
  const auto solve = [&](const auto& h, const Mat& out, int nc) {
    for (int l = 1; l <= nc; ++l) {
      for (int a = 1; a <= r; ++a) {
        double t = h(a, l);
        for (int c = 1; c < a; ++c) t -= rf(c, a) * out(c, l);
        out(a, l) = t / rf(a, a);
      }
      for (int a = r; a >= 1; --a) {
        double t = out(a, l);
        for (int c = a + 1; c <= r; ++c) t -= rf(a, c) * out(c, l);
        out(a, l) = t / rf(a, a);
      }
    }
  };
  const CMat hm{gram + std::ptrdiff_t(r) * s, r, nw, s};
  solve(hm, xm, nw);
  const auto eye = [](int a, int l) { return a == l ? 1.0 : 0.0; };
  solve(eye, ki, r);
  for (int b = 1; b <= nw; ++b)
    for (int a = 1; a <= nw; ++a) {
      double t = gm(r + a, r + b);
      for (int c = 1; c <= r; ++c) t -= hm(c, a) * xm(c, b);
      cm(a, b) = t;
    }
  for (int a = 1; a <= r * nw; ++a)
    if (!std::isfinite(x[a - 1])) return false;
  return true;
}

}  // namespace corvane
