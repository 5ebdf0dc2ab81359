// The passes of the observed-cell M-step (gapstep), written against the
// observed-block operators of blockinv.hpp: pass 1 accumulates, pattern by
// pattern, what the shared effect's posterior needs, pass 2 the moments of
// b and e given it; the components on the route over all profiles take
// both passes from their per-profile sums instead.
#pragma once

#include <cstddef>

#include "kernels/scratch.hpp"
#include "kernels/view.hpp"
#include "steps/blockinv.hpp"
#include "steps/gaps.hpp"
#include "steps/gapsub.hpp"
#include "steps/problem.hpp"
#include "steps/steps.hpp"

namespace corvane {

// What every pass reads and what the passes accumulate, for one iteration.
// Read: the problem and its patterns (with the per-component routes of
// gp.rowk, gp.woodk, gp.fullq), the means mu_k and error variances a_k (m
// by g), tau (n by g), u and v, D_k, the form lb of B_k, the full inverses
// Q_k = B_k^-1 with Q_k u and Q_k v (where gp.fullq), the three operators,
// and fmbuf (m by m) and wubuf (m by (qb + qc)), the scratch of a fill that
// is not kept.
// Kept from pass 1 for pass 2: with keepk the inverses of the patterns that
// are never filled (kept, at koff(pattern) + (k-1) o^2); the filled
// residuals of the filled patterns, one column each in pattern order (rf,
// ncol columns; fpat and frow give the pattern and profile of each); with
// keepf each filled pattern's fill and its Uf = B_OO^-1 u_O, Wf = B_OO^-1
// v_O scattered (m by qb, m by qc), at foff(pattern) in fstore and at
// m (qb + qc) nearat(pattern) in wstore; and wcstore, the m-vectors
// Wf chat_k of the filled patterns (at m nearat(pattern)), for the sweep.
// Accumulated: M_k and h_k (pass 1), the shared effect's posterior V_k and
// chat_k with thsum_k = |chat_k|^2 + tr V_k, and pass 2's dsum_k, ev and zs.
struct GapPass {
  const Problem& md;
  Gaps& gp;
  CMat mu, av, t, um, vm;
  CStack d;
  const double* theta;
  Lowrank lb;
  CStack qk, qv, qu;
  OwnInverse& own;
  FillInverse& fill;
  GramInverse& wood;
  double *fmbuf, *wubuf;
  bool keepk, keepf;
  double* kept;
  Mat rf;
  double *fstore, *wstore, *wcstore;
  Stack mk;
  Mat hk;
  Stack vc;
  Mat ch;
  double* thsum;
  Stack ds;
  Mat ev, zs;
};

// Zeroes component k's sums (M_k, h_k, dsum_k and its columns of ev, zs),
// for a component that leaves the route over all profiles.
void passreset(GapPass& c, int k);

// The components on the route over all profiles (gp.rowk): pass 1 and the
// shared effect's posterior one by one, then pass 2 a block of profiles at
// a time for all of them. One whose sums fail leaves the route (its rowk
// cleared, its sums zeroed) and is taken pattern by pattern. Returns 0 or
// the status of the posterior's inversion.
int rowpasses(GapPass& c, Arena& ar);

// B_k,OO^-1 of pattern pt by the block's own factor into c.own: formed
// (and kept, where the store has its slot) when form is true or it has no
// slot, else taken from the store. Returns the status of the factor.
int owninverse(GapPass& c, int pt, const Pattern& pa, int k, bool form);

// The fill of a filled pattern pt and its Uf, Wf (m by qb, m by qc), in the
// stores when keepf, else in fmbuf and wubuf, and wc = Wf chat_k (m), kept
// in wcstore for the sweep of pass 2.
struct PassFill {
  Mat fm, uf, wf;
  Vec wc;
};
PassFill passfill(const GapPass& c, int pt, const Pattern& pa);

// Forms the fill f of pattern pa for component k into c.fill and its Uf,
// Wf; returns the status of the factor.
int makefill(GapPass& c, const Pattern& pa, int k, const PassFill& f);

// Pass 1 of component k over its patterns (not on the route over all
// profiles): M_k = sum_i tau_ik v_O^T B_OO^-1 v_O and h_k = sum_i tau_ik
// v_O^T B_OO^-1 r_iO. Returns 0 or the status of a factor.
int gappass1(GapPass& c, int k, Arena& ar);

// Pass 2 of component k over its patterns, given chat_k and V_k: dsum_k =
// sum_i tau_ik E(b_i b_i^T), ev(j,k) = sum_i tau_ik E(e_ij^2) and zs(.,k) =
// sum_i tau_ik B_OO^-1 s_i scattered. Returns 0 or the status of a factor.
int gappass2(GapPass& c, int k, Arena& ar);

}  // namespace corvane
