#include <cassert>
#include <vector>

#include "kernels/view.hpp"
#include "steps/steps.hpp"

namespace corvane {

// Codes 1 and 2 pool the upper triangles with weights nk(k) / n into
// component 1 and copy it to every component; the divisor is n, not the sum
// of the nk. Component 1 can be overwritten in the same pass since each of its
// upper elements is read before it is written, and a lower element is never
// read. Codes 4 and 5 work per component.
void dconstr(double* dmat, const double* nk, int n, int qb, int g, int ncov) {
  const Stack d{dmat, qb, qb, g};
  const CVec nkv{nk, g};
  if (ncov == 1 || ncov == 2) {
    const Mat d1 = d[1];
    for (int j = 1; j <= qb; ++j)
      for (int i = 1; i <= j; ++i) {
        double s = 0.0;
        for (int k = 1; k <= g; ++k) s += d[k](i, j) * nkv(k);
        d1(i, j) = s / double(n);
        d1(j, i) = d1(i, j);
      }
    if (ncov == 2)
      for (int j = 1; j <= qb; ++j)
        for (int i = 1; i <= qb; ++i)
          if (i != j) d1(i, j) = 0.0;
    for (int k = 2; k <= g; ++k)
      for (int j = 1; j <= qb; ++j)
        for (int i = 1; i <= j; ++i) {
          d[k](i, j) = d1(i, j);
          d[k](j, i) = d1(i, j);
        }
    return;
  }
  if (ncov == 4 || ncov == 5) {
    for (int k = 1; k <= g; ++k)
      for (int s = 1; s <= qb; ++s)
        for (int r = 1; r <= qb; ++r)
          if (r != s) d[k](r, s) = 0.0;
    if (ncov == 5)
      for (int k = 1; k <= g; ++k) {
        double t = 0.0;
        for (int r = 1; r <= qb; ++r) t += d[k](r, r);
        for (int r = 1; r <= qb; ++r) d[k](r, r) = t / qb;
      }
  }
}

// The sums run over ascending k and start at 0, as in dconstr; the result is
// mirrored from the upper triangle, so it is symmetric.
void dpool(double* dmat, const double* dsum, int n, int qb, int g, int ncov) {
  assert(ncov == 1 || ncov == 2);
  const Stack d{dmat, qb, qb, g};
  const CStack ds{dsum, qb, qb, g};
  for (int j = 1; j <= qb; ++j)
    for (int i = 1; i <= j; ++i) {
      double s = 0.0;
      if (ncov == 1 || i == j)
        for (int k = 1; k <= g; ++k) s += ds[k](i, j);
      for (int k = 1; k <= g; ++k) {
        d[k](i, j) = s / double(n);
        d[k](j, i) = d[k](i, j);
      }
    }
}

}  // namespace corvane
