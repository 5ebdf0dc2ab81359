/* k-means by Hartigan and Wong's transfer algorithm (Applied Statistics
   algorithm AS 136, as stats::kmeans runs it by default) over the rows of
   a matrix a (m by n, column-major) rescaled by a scale s, read in place:
   the rows are a(i, .) (1 / s), each value times the reciprocal of s (the
   values the engine reads for its scale s), so a caller that fits the
   rescaled data needs no copy of them. The arithmetic is that of stats::kmeans step by step (the same
   distances in the same order, the same comparisons and updates), so from
   the same centres it gives the same partition; with s = 1 the rows are
   a's own values. The work is O(m) integers and reals beside the centres.

   In the optimal-transfer stage each point may move to the cluster that
   most lowers the within-cluster sum of squares,
     n_L2 / (n_L2 + 1) |a_i - c_L2|^2  <  n_L1 / (n_L1 - 1) |a_i - c_L1|^2,
   over the clusters updated in the last m steps (the live set); in the
   quick-transfer stage only between each point's two closest clusters.
   The stages alternate until m steps pass without a transfer, or the
   iteration limit is reached. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* AS 136 keeps BIG as a single-precision constant widened to double. */
static const double kBig = (double) 1.0e30f;

typedef struct {
  const double *a;
  int m, n, k;
  double r; /* 1 / s */
  int scaled;
  double *c;      /* centres, k by n */
  int *ic1, *ic2; /* closest and second-closest cluster, 1-based */
  int *nc;        /* cluster sizes */
  double *an1, *an2, *d;
  int *ncp, *itran, *live;
  /* fast = 1: every value of the rows and centres is finite and at most
     1e100 in size, so no distance overflows or is NaN; the distances of a
     step are then summed side by side (dists), each in full. */
  int fast;
  double *dl; /* a distance per cluster (k) */
  int *cand;  /* clusters of a step (k) */
} Kmns;

static inline double zval(const Kmns *w, int i, int j) {
  const double v = w->a[(size_t) i + (size_t) j * (size_t) w->m];
  return w->scaled ? v * w->r : v;
}

#define C(l, j) w->c[(size_t) (l) + (size_t) (j) * (size_t) w->k]

/* Moves point i (0-based) from cluster l1 to l2 (0-based), updating the
   centres, sizes and the factors an1 = n / (n - 1), an2 = n / (n + 1). */
static void transfer(Kmns *w, int i, int l1, int l2) {
  const double al1 = w->nc[l1], alw = al1 - 1.0, al2 = w->nc[l2],
               alt = al2 + 1.0;
  for (int j = 0; j < w->n; ++j) {
    const double aij = zval(w, i, j);
    C(l1, j) = (C(l1, j) * al1 - aij) / alw;
    C(l2, j) = (C(l2, j) * al2 + aij) / alt;
  }
  w->nc[l1]--;
  w->nc[l2]++;
  w->an2[l1] = alw / al1;
  w->an1[l1] = kBig;
  if (alw > 1.0) w->an1[l1] = alw / (alw - 1.0);
  w->an1[l2] = alt / al2;
  w->an2[l2] = alt / (alt + 1.0);
  w->ic1[i] = l2 + 1;
  w->ic2[i] = l1 + 1;
}

static double dist2(const Kmns *w, int i, int l) {
  double da = 0.0;
  for (int j = 0; j < w->n; ++j) {
    const double db = zval(w, i, j) - C(l, j);
    da += db * db;
  }
  return da;
}

/* Whether the squared distance of point i to cluster l is below bound,
   summed over j in order and stopped as soon as the partial sum reaches
   the bound (AS 136's test); *d is the whole sum when it is below. */
static int below(const Kmns *w, int i, int l, double bound, double *d) {
  double da = 0.0;
  for (int j = 0; j < w->n; ++j) {
    const double db = zval(w, i, j) - C(l, j);
    da += db * db;
    if (da >= bound) return 0;
  }
  *d = da;
  return 1;
}

/* The squared distances of point i to the clusters cand[0..nc-1], into
   dl[cand[t]], each summed over j in order exactly as dist2 sums it; the
   clusters in the inner loop, so that their sums, each a chain of
   dependent additions, run side by side. Used where AS 136 stops a sum
   once it reaches a bound: with no NaN (w->fast), the partial sums never
   fall as terms are added, so a sum reaches the bound part-way exactly
   when it does in full, and the decisions on the whole sums are those on
   the stopped ones. */
static void dists(Kmns *w, int i, const int *cand, int nc, double *dl) {
  const int k = w->k;
  for (int t = 0; t < nc; ++t) dl[cand[t]] = 0.0;
  for (int j = 0; j < w->n; ++j) {
    const double x = zval(w, i, j);
    const double *cj = w->c + (size_t) j * (size_t) k;
    for (int t = 0; t < nc; ++t) {
      const double e = x - cj[cand[t]];
      dl[cand[t]] += e * e;
    }
  }
}

/* Point i (1-based) of cluster l1 with its best rival l2 at r2: it stays
   and l2 becomes its second cluster, or (r2 below its own d) it moves to
   l2, both clusters go live at this step and the stage's count starts
   again. */
static void move_or_keep(Kmns *w, int i, int l1, int l2, double r2,
                         int *indx) {
  const int m = w->m;
  if (r2 >= w->d[i - 1]) {
    w->ic2[i - 1] = l2 + 1;
    return;
  }
  *indx = 0;
  w->live[l1] = m + i;
  w->live[l2] = m + i;
  w->ncp[l1] = i;
  w->ncp[l2] = i;
  transfer(w, i - 1, l1, l2);
}

/* The optimal-transfer stage. live(l) and ncp(l) hold step numbers
   (1-based points, plus m for the steps of the previous stage). */
static void optra(Kmns *w, int *indx) {
  const int m = w->m, k = w->k;
  for (int l = 0; l < k; ++l)
    if (w->itran[l] == 1) w->live[l] = m + 1;
  for (int i = 1; i <= m; ++i) {
    (*indx)++;
    const int l1 = w->ic1[i - 1] - 1;
    if (w->nc[l1] != 1 && w->fast) {
      /* The same step from all its distances at once: those to l1 (when
         it was updated), to ic2 and to the candidates. */
      int l2 = w->ic2[i - 1] - 1;
      const int ll = l2;
      int nc = 0;
      if (w->ncp[l1] != 0) w->cand[nc++] = l1;
      w->cand[nc++] = ll;
      for (int l = 0; l < k; ++l)
        if (!((i >= w->live[l1] && i >= w->live[l]) || l == l1 || l == ll))
          w->cand[nc++] = l;
      dists(w, i - 1, w->cand, nc, w->dl);
      if (w->ncp[l1] != 0) w->d[i - 1] = w->dl[l1] * w->an1[l1];
      double r2 = w->dl[ll] * w->an2[ll];
      for (int l = 0; l < k; ++l) {
        if ((i >= w->live[l1] && i >= w->live[l]) || l == l1 || l == ll)
          continue;
        const double rr = r2 / w->an2[l];
        if (w->dl[l] >= rr) continue;
        r2 = w->dl[l] * w->an2[l];
        l2 = l;
      }
      move_or_keep(w, i, l1, l2, r2, indx);
    } else if (w->nc[l1] != 1) {
      /* Cluster l1 updated in this stage: recompute d(i). */
      if (w->ncp[l1] != 0) w->d[i - 1] = dist2(w, i - 1, l1) * w->an1[l1];
      int l2 = w->ic2[i - 1] - 1;
      const int ll = l2;
      double r2 = dist2(w, i - 1, l2) * w->an2[l2];
      for (int l = 0; l < k; ++l) {
        /* Outside the live set of l1, only live clusters are candidates. */
        if ((i >= w->live[l1] && i >= w->live[l]) || l == l1 || l == ll)
          continue;
        double dc = 0.0;
        if (!below(w, i - 1, l, r2 / w->an2[l], &dc)) continue;
        r2 = dc * w->an2[l];
        l2 = l;
      }
      move_or_keep(w, i, l1, l2, r2, indx);
    }
    if (*indx == m) return;
  }
  for (int l = 0; l < k; ++l) {
    w->itran[l] = 0;
    w->live[l] -= m;
  }
}

/* The quick-transfer stage; returns 1 when it took maxqtr steps. */
static int qtran(Kmns *w, int *indx, int maxqtr) {
  const int m = w->m;
  int icoun = 0, istep = 0;
  for (;;) {
    for (int i = 1; i <= m; ++i) {
      icoun++;
      istep++;
      if (istep >= maxqtr) return 1;
      const int l1 = w->ic1[i - 1] - 1, l2 = w->ic2[i - 1] - 1;
      if (w->nc[l1] != 1) {
        if (istep <= w->ncp[l1])
          w->d[i - 1] = dist2(w, i - 1, l1) * w->an1[l1];
        if (istep < w->ncp[l1] || istep < w->ncp[l2]) {
          double dd = 0.0;
          if (below(w, i - 1, l2, w->d[i - 1] / w->an2[l2], &dd)) {
            icoun = 0;
            *indx = 0;
            w->itran[l1] = 1;
            w->itran[l2] = 1;
            w->ncp[l1] = istep + m;
            w->ncp[l2] = istep + m;
            transfer(w, i - 1, l1, l2);
          }
        }
      }
      if (icoun == m) return 0;
    }
  }
}

/* ifault: 0, 1 an empty cluster after the first assignment, 2 the
   iteration limit reached, 3 k outside 2..m-1, 4 the quick-transfer step
   limit reached. wss per cluster; iter the iterations taken. */
static int kmns(Kmns *w, int iter, double *wss, int *iters) {
  const int m = w->m, n = w->n, k = w->k;
  *iters = 0;
  if (k <= 1 || k >= m) return 3;
  for (int l = 0; l < k; ++l) w->cand[l] = l;
  for (int i = 0; i < m; ++i) {
    double dt[2];
    w->ic1[i] = 1;
    w->ic2[i] = 2;
    if (w->fast) {
      dists(w, i, w->cand, k, w->dl);
      dt[0] = w->dl[0];
      dt[1] = w->dl[1];
    } else {
      for (int il = 0; il < 2; ++il) dt[il] = dist2(w, i, il);
    }
    if (dt[0] > dt[1]) {
      w->ic1[i] = 2;
      w->ic2[i] = 1;
      const double temp = dt[0];
      dt[0] = dt[1];
      dt[1] = temp;
    }
    for (int l = 2; l < k; ++l) {
      double db = 0.0;
      int far = 0;
      if (w->fast) {
        db = w->dl[l];
        far = db >= dt[1];
      } else for (int j = 0; j < n; ++j) {
        const double dc = zval(w, i, j) - C(l, j);
        db += dc * dc;
        if (db >= dt[1]) {
          far = 1;
          break;
        }
      }
      if (far) continue;
      if (db < dt[0]) {
        dt[1] = dt[0];
        w->ic2[i] = w->ic1[i];
        dt[0] = db;
        w->ic1[i] = l + 1;
      } else {
        dt[1] = db;
        w->ic2[i] = l + 1;
      }
    }
  }
  for (int l = 0; l < k; ++l) {
    w->nc[l] = 0;
    for (int j = 0; j < n; ++j) C(l, j) = 0.0;
  }
  for (int i = 0; i < m; ++i) {
    const int l = w->ic1[i] - 1;
    w->nc[l]++;
    for (int j = 0; j < n; ++j) C(l, j) += zval(w, i, j);
  }
  for (int l = 0; l < k; ++l) {
    if (w->nc[l] == 0) return 1;
    const double aa = w->nc[l];
    for (int j = 0; j < n; ++j) C(l, j) /= aa;
    w->an2[l] = aa / (aa + 1.0);
    w->an1[l] = kBig;
    if (aa > 1.0) w->an1[l] = aa / (aa - 1.0);
    w->itran[l] = 1;
    w->ncp[l] = -1;
  }
  int indx = 0, ifault = 2, ij;
  const int maxqtr = 50 * m > 0 ? 50 * m : m;
  for (ij = 1; ij <= iter; ++ij) {
    optra(w, &indx);
    if (indx == m) {
      ifault = 0;
      break;
    }
    if (qtran(w, &indx, maxqtr)) {
      ifault = 4;
      break;
    }
    if (k == 2) {
      ifault = 0;
      break;
    }
    for (int l = 0; l < k; ++l) w->ncp[l] = 0;
  }
  *iters = ij;
  /* Final centres and within-cluster sums of squares from the partition. */
  for (int l = 0; l < k; ++l) {
    wss[l] = 0.0;
    for (int j = 0; j < n; ++j) C(l, j) = 0.0;
  }
  for (int i = 0; i < m; ++i) {
    const int ii = w->ic1[i] - 1;
    for (int j = 0; j < n; ++j) C(ii, j) += zval(w, i, j);
  }
  for (int j = 0; j < n; ++j) {
    for (int l = 0; l < k; ++l) C(l, j) /= (double) w->nc[l];
    for (int i = 0; i < m; ++i) {
      const int ii = w->ic1[i] - 1;
      const double da = zval(w, i, j) - C(ii, j);
      wss[ii] += da * da;
    }
  }
  return ifault;
}

/* .Call entry: z (double matrix, m by n), centers (double matrix, k by n),
   iter.max, and the scale s > 0 of the rows (z times 1 / s). Returns
   list(cluster, centers, withinss, iter, ifault). */
SEXP corvane_kmeans_call(SEXP z, SEXP centers, SEXP itmax, SEXP scale) {
  SEXP dz = Rf_getAttrib(z, R_DimSymbol), dc = Rf_getAttrib(centers, R_DimSymbol);
  if (TYPEOF(z) != REALSXP || TYPEOF(dz) != INTSXP || LENGTH(dz) != 2)
    Rf_error("'z' must be a double matrix");
  if (TYPEOF(centers) != REALSXP || TYPEOF(dc) != INTSXP || LENGTH(dc) != 2 ||
      INTEGER(dc)[1] != INTEGER(dz)[1])
    Rf_error("'centers' must be a double matrix with the columns of 'z'");
  const int iter = Rf_asInteger(itmax);
  const double s = Rf_asReal(scale);
  if (iter == NA_INTEGER || iter < 1) Rf_error("'iter.max' must be positive");
  if (!(s > 0.0) || !R_FINITE(s)) Rf_error("'scale' must be positive");
  const int m = INTEGER(dz)[0], n = INTEGER(dz)[1], k = INTEGER(dc)[0];
  const char *names[] = {"cluster", "centers", "withinss", "iter", "ifault", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP cl = PROTECT(Rf_allocVector(INTSXP, m));
  SEXP cen = PROTECT(Rf_allocMatrix(REALSXP, k, n));
  SEXP wss = PROTECT(Rf_allocVector(REALSXP, k));
  double *cp = REAL(cen);
  const double *c0 = REAL(centers);
  for (R_xlen_t a = 0; a < (R_xlen_t) k * n; ++a) cp[a] = c0[a];
  Kmns w;
  w.a = REAL(z);
  w.m = m;
  w.n = n;
  w.k = k;
  w.r = 1.0 / s;
  w.scaled = s != 1.0;
  w.c = cp;
  w.ic1 = INTEGER(cl);
  w.ic2 = (int *) R_alloc(m > 0 ? m : 1, sizeof(int));
  w.d = (double *) R_alloc(m > 0 ? m : 1, sizeof(double));
  w.nc = (int *) R_alloc(k > 0 ? k : 1, sizeof(int));
  w.ncp = (int *) R_alloc(k > 0 ? k : 1, sizeof(int));
  w.itran = (int *) R_alloc(k > 0 ? k : 1, sizeof(int));
  w.live = (int *) R_alloc(k > 0 ? k : 1, sizeof(int));
  w.an1 = (double *) R_alloc(k > 0 ? k : 1, sizeof(double));
  w.an2 = (double *) R_alloc(k > 0 ? k : 1, sizeof(double));
  w.dl = (double *) R_alloc(k > 0 ? k : 1, sizeof(double));
  w.cand = (int *) R_alloc(k > 0 ? k : 1, sizeof(int));
  /* Whether every rescaled value and every centre is at most 1e100 in size
     (NaN is not); see fast. */
  w.fast = 1;
  const double *za = REAL(z);
  for (R_xlen_t a = 0; a < (R_xlen_t) m * n && w.fast; ++a)
    if (!(fabs(za[a]) * w.r <= 1e100)) w.fast = 0;
  for (R_xlen_t a = 0; a < (R_xlen_t) k * n && w.fast; ++a)
    if (!(fabs(c0[a]) <= 1e100)) w.fast = 0;
  for (int i = 0; i < m; ++i) w.ic1[i] = 0;
  for (int l = 0; l < k; ++l) REAL(wss)[l] = 0.0;
  int iters = 0;
  const int ifault = kmns(&w, iter, REAL(wss), &iters);
  SET_VECTOR_ELT(out, 0, cl);
  SET_VECTOR_ELT(out, 1, cen);
  SET_VECTOR_ELT(out, 2, wss);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(iters));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(ifault));
  UNPROTECT(4);
  return out;
}

/* For k-means++ seeding: the squared distance of every row r of a (m by n,
   column-major) to its row i (0-based), sum_j (a_rj - a_ij)^2, into d, each
   square formed in double and the sum over j taken in long double in column
   order, as rowSums((a - rep(a[i + 1, ], each = m))^2) takes it, so the
   values are the same bit for bit, without that expression's two m by n
   temporaries. acc: m long doubles of scratch. */
static void sqdist_to_row(const double *a, int m, int n, int i, long double *acc,
                          double *d) {
  for (int r = 0; r < m; ++r) acc[r] = 0.0;
  for (int j = 0; j < n; ++j) {
    const double *col = a + (R_xlen_t) j * m;
    const double c = col[i];
    for (int r = 0; r < m; ++r) {
      const double e = col[r] - c;
      acc[r] += e * e;
    }
  }
  for (int r = 0; r < m; ++r) d[r] = (double) acc[r];
}

/* The entries of p (m >= 0 values, none negative or NaN) in increasing
   order, with their positions: key/ord receive them, by a least-significant
   digit radix sort of the bit patterns, which order as the values do for
   non-negative doubles (no comparisons, unlike revsort's heapsort). tk/to:
   m of scratch each. The order among equal values is not revsort's; the
   caller uses it only where the values differ. */
static void sort_up(const double *p, int m, uint64_t *key, int *ord, uint64_t *tk,
                    int *to) {
  for (int r = 0; r < m; ++r) {
    memcpy(key + r, p + r, sizeof(double));
    ord[r] = r;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    int cnt[257] = {0};
    for (int r = 0; r < m; ++r) cnt[((key[r] >> shift) & 0xff) + 1]++;
    if (cnt[((key[0] >> shift) & 0xff) + 1] == m) continue;
    for (int b = 0; b < 256; ++b) cnt[b + 1] += cnt[b];
    for (int r = 0; r < m; ++r) {
      const int b = (int) ((key[r] >> shift) & 0xff);
      tk[cnt[b]] = key[r];
      to[cnt[b]++] = ord[r];
    }
    memcpy(key, tk, (size_t) m * sizeof(uint64_t));
    memcpy(ord, to, (size_t) m * sizeof(int));
  }
}

/* k-means++ seeding of g centres among the rows of the double matrix z (m by
   n): the first a row drawn uniformly, each further one a row drawn with
   probability proportional to its squared distance d2 to the nearest centre
   so far. It draws from R's generator exactly as
     idx <- sample.int(m, 1L); d2 <- row distances to z[idx, ]
     for each further centre: stop unless sum(d2) > 0;
       i <- sample.int(m, 1L, prob = d2); d2 <- pmin(d2, row distances to z[i, ])
   draws: a uniform index for the first row, and for each further one a
   single uniform U against the cumulative sums of d2 / sum(d2) (the sum over
   the positive entries, in double) taken in the order R's revsort puts them
   (decreasing), the first row whose cumulative sum reaches U, or the last
   one when none does (sample.int's draw of one item without replacement).
   sum(d2) is taken in long double, as R's sum() takes it. Returns the rows
   (1-based, g of them), or NULL when sum(d2) > 0 fails before g rows are
   drawn (fewer than g distinct rows). */
SEXP corvane_kmeanspp_call(SEXP z, SEXP gg) {
  SEXP dz = Rf_getAttrib(z, R_DimSymbol);
  if (TYPEOF(z) != REALSXP || TYPEOF(dz) != INTSXP || LENGTH(dz) != 2)
    Rf_error("'z' must be a double matrix");
  const int m = INTEGER(dz)[0], n = INTEGER(dz)[1];
  const int g = Rf_asInteger(gg);
  if (g == NA_INTEGER || g < 1) Rf_error("'g' must be a positive integer");
  if (m < 1) Rf_error("'z' has no rows");
  const double *a = REAL(z);
  double *d2 = (double *) R_alloc(m, sizeof(double));
  double *dn = (double *) R_alloc(m, sizeof(double));
  double *p = (double *) R_alloc(m, sizeof(double));
  int *perm = (int *) R_alloc(m, sizeof(int));
  int *ord = (int *) R_alloc(m, sizeof(int)), *to = (int *) R_alloc(m, sizeof(int));
  uint64_t *key = (uint64_t *) R_alloc(m, sizeof(uint64_t)),
           *tk = (uint64_t *) R_alloc(m, sizeof(uint64_t));
  long double *acc = (long double *) R_alloc(m, sizeof(long double));
  SEXP out = PROTECT(Rf_allocVector(INTSXP, g));
  int *idx = INTEGER(out);
  GetRNGstate();
  idx[0] = (int) (R_unif_index((double) m) + 1);
  sqdist_to_row(a, m, n, idx[0] - 1, acc, d2);
  for (int k = 1; k < g; ++k) {
    long double s = 0.0;
    for (int r = 0; r < m; ++r) s += d2[r];
    if (!((double) s > 0)) {
      PutRNGstate();
      UNPROTECT(1);
      return R_NilValue;
    }
    /* sample.int's check and normalisation of prob. */
    double sum = 0.0;
    int npos = 0;
    for (int r = 0; r < m; ++r) {
      if (!R_FINITE(d2[r])) {
        PutRNGstate();
        Rf_error("NA in probability vector");
      }
      if (d2[r] > 0.0) {
        npos++;
        sum += d2[r];
      }
    }
    if (npos == 0) {
      PutRNGstate();
      Rf_error("too few positive probabilities");
    }
    for (int r = 0; r < m; ++r) p[r] = d2[r] / sum;
    /* sample.int scans the probabilities in revsort's decreasing order. The
       partial sums depend on the values in that order alone, which any
       sort gives, so the position j of the draw is found on the radix
       order; only when the value drawn is tied with another does the row
       depend on revsort's order among equals, which is then taken from
       revsort itself. */
    sort_up(p, m, key, ord, tk, to);
    const double rt = unif_rand();
    double mass = 0.0;
    int j;
    for (j = 0; j < m - 1; ++j) {
      mass += p[ord[m - 1 - j]];
      if (rt <= mass) break;
    }
    const int at = m - 1 - j;
    const int tied = (at > 0 && key[at - 1] == key[at]) ||
                     (at < m - 1 && key[at + 1] == key[at]);
    if (tied) {
      for (int r = 0; r < m; ++r) perm[r] = r + 1;
      revsort(p, perm, m);
      idx[k] = perm[j];
    } else {
      idx[k] = ord[at] + 1;
    }
    sqdist_to_row(a, m, n, idx[k] - 1, acc, dn);
    for (int r = 0; r < m; ++r)
      if (!ISNAN(d2[r]) && (ISNAN(dn[r]) || dn[r] < d2[r])) d2[r] = dn[r];
  }
  PutRNGstate();
  UNPROTECT(1);
  return out;
}

/* Whether two rows of the double matrix c (k by n) are equal, entry by entry
   (== , or both NA, or both NaN that is not NA), as anyDuplicated() of a
   matrix compares its rows. */
SEXP corvane_rows_duplicated_call(SEXP c) {
  SEXP dc = Rf_getAttrib(c, R_DimSymbol);
  if (TYPEOF(c) != REALSXP || TYPEOF(dc) != INTSXP || LENGTH(dc) != 2)
    Rf_error("'c' must be a double matrix");
  const int k = INTEGER(dc)[0], n = INTEGER(dc)[1];
  const double *a = REAL(c);
  for (int i = 1; i < k; ++i)
    for (int l = 0; l < i; ++l) {
      int same = 1;
      for (int j = 0; j < n && same; ++j) {
        const double x = a[i + (R_xlen_t) j * k], y = a[l + (R_xlen_t) j * k];
        if (ISNAN(x) || ISNAN(y))
          same = ISNAN(x) && ISNAN(y) && (R_IsNA(x) == R_IsNA(y));
        else
          same = x == y;
      }
      if (same) return Rf_ScalarLogical(TRUE);
    }
  return Rf_ScalarLogical(FALSE);
}

/* Class labels renumbered in order of first appearance, for an integer
   vector whose values lie in 1..k (k its largest): match(cl, unique(cl)),
   without that expression's hash tables and copies. */
SEXP corvane_first_labels_call(SEXP cl, SEXP kmax) {
  if (TYPEOF(cl) != INTSXP) Rf_error("'cl' must be an integer vector");
  const R_xlen_t n = XLENGTH(cl);
  const int k = Rf_asInteger(kmax);
  if (k == NA_INTEGER || k < 1) Rf_error("'k' must be a positive integer");
  const int *c = INTEGER(cl);
  int *map = (int *) R_alloc((size_t) k + 1, sizeof(int));
  for (int a = 0; a <= k; ++a) map[a] = 0;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int *o = INTEGER(out);
  int next = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = c[i];
    if (v < 1 || v > k) {
      UNPROTECT(1);
      Rf_error("'cl' must lie in 1..k");
    }
    if (map[v] == 0) map[v] = ++next;
    o[i] = map[v];
  }
  UNPROTECT(1);
  return out;
}
