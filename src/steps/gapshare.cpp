/*
 * Forms, for a range of profiles, the mask-weighted Gram sums of the rows (u, v)(j, .) over groups
 * of points whose dinv agrees in every component in use, so that one set of sums serves all those
 * components. rowshare sorts the points into classes and tabulates the row products in class
 * order; it must fill the RowShare before the other two entry points read it. gaprowsh then turns
 * the row length into a template argument, runsh picks the widest vector type the machine offers,
 * and groupsh does the summing. The result is a column-major array with n rows and gapsharesize
 * columns, of which a call writes rows i1 to i2 only.
 */
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/scratch.hpp"
#include "steps/blocks.hpp"
#include "steps/gapsub.hpp"
#include "steps/lanes.hpp"

namespace corvane {

namespace {

using namespace rowk;

// For the lanes from row i0 and each class c, the mask-weighted sums over
// the class's points of e_j e_j^T (packed) and of 1, stored at
// hs[(c (np + 1) + a) n + i0 - 1]. Within a class the sums stay in
// registers: the points are walked in class order.
template <class P, int S>
CORVANE_INLINE void groupsh(const RowShare& sh, const double* mask, int n,
                            int i0, double* hs) {
  constexpr int np = S * (S + 1) / 2;
  const int m = int(sh.perm.size());
  const double *mp = mask + (i0 - 1), *pr = sh.pair.data();
  const int *pm = sh.perm.data(), *st = sh.start.data();
  for (int c = 0; c < sh.nc; ++c) {
    // One accumulator per packed product, and a last one, acc[np], for the plain sum of the mask.
    P acc[np + 1];
    for (int a = 0; a <= np; ++a) acc[a] = P{};
    for (int l = st[c]; l < st[c + 1]; ++l) {
      P mk;
      loadvec(mk, mp + std::ptrdiff_t(pm[l]) * n);
      // pair is already in class order, so it is indexed by l, while the mask keeps the original
      // point order and needs pm[l].
      const double* pl = pr + l;
      #pragma GCC unroll 16
      for (int a = 0; a < np; ++a) acc[a] += mk * pl[std::ptrdiff_t(a) * m];
      acc[np] += mk;
    }
    // With S = 2, np = 3 and a class takes four columns, so class 1 starts at column 4 (from 0).
    double* out = hs + std::ptrdiff_t(c) * (np + 1) * n + (i0 - 1);
    for (int a = 0; a <= np; ++a)
      std::memcpy(out + std::ptrdiff_t(a) * n, &acc[a], sizeof acc[a]);
  }
}

template <class P, int S>
CORVANE_INLINE void rowsh(const RowShare& sh, const double* mask, int n,
                          int i1, int i2, double* hs) {
  constexpr int L = lanes<P>();
  int i0 = i1;
  // A full vector is taken only while it ends by i2, so no load or store passes the range: with L
  // = 4, rows 1 to 10 go as 1-4, 5-8, then 9 and 10 singly.
  for (; i0 + L - 1 <= i2; i0 += L) groupsh<P, S>(sh, mask, n, i0, hs);
  for (; i0 <= i2; ++i0) groupsh<double, S>(sh, mask, n, i0, hs);
}

#if CORVANE_AVX2
template <int S>
CORVANE_TARGET_AVX2 void rowshavx(const RowShare& sh, const double* mask,
                                  int n, int i1, int i2, double* hs) {
  rowsh<Quad, S>(sh, mask, n, i1, i2, hs);
}
#endif

#if CORVANE_AVX512
template <int S>
CORVANE_TARGET_AVX512 void rowshoct(const RowShare& sh, const double* mask,
                                    int n, int i1, int i2, double* hs) {
  rowsh<Oct, S>(sh, mask, n, i1, i2, hs);
}
#endif

template <int S>
void runsh(const RowShare& sh, const double* mask, int n, int i1, int i2,
           double* hs) {
#if CORVANE_AVX512
  if (haveavx512()) return rowshoct<S>(sh, mask, n, i1, i2, hs);
#endif
#if CORVANE_AVX2
  if (haveavx2()) return rowshavx<S>(sh, mask, n, i1, i2, hs);
#endif
  rowsh<Pair, S>(sh, mask, n, i1, i2, hs);
}

}  // namespace

void rowshare(const Problem& md, int g, const RowForm* rform,
              const char* use, RowShare& sh) {
  const int m = md.m, qb = md.qb, qc = md.qc, s = qb + qc;
  sh.s = s;
  // Classes in order of their first point; a point joins the first class
  // whose leading point has the same dinv_kj in every component in use.
  std::vector<int>&lead = sh.lead, &cls = sh.cls;
  lead.clear();
  cls.assign(std::size_t(m), 0);
  for (int j = 0; j < m; ++j) {
    int c = 0;
    for (; c < int(lead.size()); ++c) {
      bool same = true;
      for (int k = 0; k < g && same; ++k)
        if (use[k] != 0)
          same = rform[k].dinv[j] == rform[k].dinv[lead[std::size_t(c)]];
      if (same) break;
    }
    // No leader matched, so c is already the index the new class gets. With no component in use
    // all points fall into class 0.
    if (c == int(lead.size())) lead.push_back(j);
    cls[std::size_t(j)] = c;
  }
  sh.nc = int(lead.size());
  sh.start.assign(std::size_t(sh.nc) + 1, 0);
  // Counts go one slot late so that the running sum turns them into class starts: classes 0, 1, 0
  // give 0, 2, 1, then start = 0, 2, 3 and perm = 0, 2, 1.
  for (int j = 0; j < m; ++j) ++sh.start[std::size_t(cls[std::size_t(j)]) + 1];
  for (int c = 0; c < sh.nc; ++c)
    sh.start[std::size_t(c) + 1] += sh.start[std::size_t(c)];
  sh.perm.assign(std::size_t(m), 0);
  std::vector<int>& at = sh.at;
  // The write cursors are a copy, since start itself must survive as the class bounds.
  at.assign(sh.start.begin(), sh.start.end() - 1);
  for (int j = 0; j < m; ++j)
    sh.perm[std::size_t(at[std::size_t(cls[std::size_t(j)])]++)] = j;
  // e = (u, v), the rows of the Gram matrices, in class order.
  const int np = s * (s + 1) / 2;
  const auto e = [&](int j, int a) {
    return a < qb ? md.u[std::size_t(j) + std::size_t(a) * m]
                  : md.v[std::size_t(j) + std::size_t(a - qb) * m];
  };
  sh.pair.assign(scratchsize(m, np), 0.0);
  for (int b = 0; b < s; ++b)
    for (int a = 0; a <= b; ++a)
      for (int l = 0; l < m; ++l) {
        const int j = sh.perm[std::size_t(l)];
        sh.pair[std::size_t(l) + std::size_t(pk(a, b)) * m] = e(j, a) * e(j, b);
      }
}

int gapsharesize(const RowShare& sh) {
  return sh.nc * (sh.s * (sh.s + 1) / 2 + 1);
}

void gaprowsh(const Problem& md, const Gaps& gp, const RowShare& sh, int i1,
              int i2, double* hs) {
  const double* mask = gp.mask.data();
  switch (sh.s) {
    case 2: return runsh<2>(sh, mask, md.n, i1, i2, hs);
    case 3: return runsh<3>(sh, mask, md.n, i1, i2, hs);
    case 4: return runsh<4>(sh, mask, md.n, i1, i2, hs);
    default: return runsh<5>(sh, mask, md.n, i1, i2, hs);
  }
}

}  // namespace corvane
