#include <algorithm>
#include <cstddef>

#include "corvane.h"
#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/gappass.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"

namespace corvane {

// Pass 1 reads each profile's v_O^T B_OO^-1 v_O and v_O^T B_OO^-1 r_iO from
// the sums the E-step kept (gaprowse); pass 2 takes a block of kRowsBlock
// profiles at a time for all such components, so that the block's cells and
// class sums are read from cache by every component after the first.
int rowpasses(GapPass& c, Arena& ar) {
  const Frame frame(ar);
  Gaps& gp = c.gp;
  const int n = c.md.n, m = c.md.m, qc = c.md.qc, g = c.md.g;
  const int nq = gapsumsize(c.md.qb, qc), nbr = kRowsBlock;
  std::vector<char>& rowk = gp.rowk;
  const Mat mofk{ar.take(m, g), m, g, m};
  for (int k = 1; k <= g; ++k) {
    const std::size_t u = std::size_t(k - 1);
    if (rowk[u] == 0) continue;
    if (!gaprows1(c.md, gp, gp.rform[u], gp.sums.data() + u * nq * n,
                  c.t.col(k), c.mk[k].p, c.hk.col(k))) {
      rowk[u] = 0;
      passreset(c, k);
      continue;
    }
    const int info = gapshared(qc, c.theta[k - 1], c.mk[k].p, c.hk.col(k),
                               c.vc[k].p, c.ch.col(k), c.thsum[u], ar);
    if (info != 0) return info;
    for (int j = 1; j <= m; ++j) {
      double s = 0.0;
      for (int l = 1; l <= qc; ++l) s += c.vm(j, l) * c.ch(l, k);
      mofk(j, k) = c.mu(j, k) + s;
    }
  }
  for (int i1 = 1; i1 <= n; i1 += nbr) {
    const int i2 = std::min(n, i1 + nbr - 1);
    for (int k = 1; k <= g; ++k) {
      const std::size_t u = std::size_t(k - 1);
      if (rowk[u] == 0) continue;
      if (!gaprows2(c.md, gp, gp.rform[u], gp.rsh, gp.share.data(), i1, i2,
                    gp.sums.data() + u * nq * n, c.t.col(k), c.ch.col(k),
                    mofk.col(k), c.av.col(k), c.d[k].p, c.vc[k].p, c.ds[k].p,
                    c.ev.col(k), c.zs.col(k))) {
        rowk[u] = 0;
        passreset(c, k);
      }
    }
  }
  return CORVANE_OK;
}

}  // namespace corvane
