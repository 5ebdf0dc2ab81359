/* Passes over the profiles y (n by m, double, column-major; NA or NaN a
   missing cell) that the checks of the input and the data scale take,
   each reading y in place and allocating nothing of its size, so that
   checking or scaling the data costs no copy of it. */
#include <R.h>
#include <Rinternals.h>
#include <math.h>
#include <stddef.h>

static void need_matrix(SEXP y, int *n, int *m) {
  SEXP d = Rf_getAttrib(y, R_DimSymbol);
  if (TYPEOF(y) != REALSXP || TYPEOF(d) != INTSXP || LENGTH(d) != 2)
    Rf_error("'y' must be a double matrix");
  *n = INTEGER(d)[0];
  *m = INTEGER(d)[1];
}

/* The columns of q, a double matrix with one row per column of y (m). */
static int basis_columns(SEXP q, int m) {
  SEXP dq = Rf_getAttrib(q, R_DimSymbol);
  if (TYPEOF(q) != REALSXP || TYPEOF(dq) != INTSXP || LENGTH(dq) != 2 ||
      INTEGER(dq)[0] != m)
    Rf_error("'q' must be a double matrix with one row per column of y");
  return INTEGER(dq)[1];
}

#define Y(i, j) yp[(size_t) (i) + (size_t) (j) * (size_t) n]

/* Per row, whether every value is finite (no NA, NaN or Inf). */
SEXP corvane_rows_finite_call(SEXP y) {
  int n, m;
  need_matrix(y, &n, &m);
  const double *yp = REAL(y);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  int *ok = LOGICAL(out);
  for (int i = 0; i < n; ++i) ok[i] = 1;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i)
      if (!R_FINITE(Y(i, j))) ok[i] = 0;
  UNPROTECT(1);
  return out;
}

/* What the variation checks need, over the observed values: big = max |y|,
   lo and hi (their range), first (the first in column order), rows_vary
   (some profile's range exceeds eps = 1e-12 big) and same (every profile
   equals the first to within eps: with missing cells, every column's
   observed values lie within eps of each other). With no observed value,
   big, lo, hi and first are NA. */
SEXP corvane_variation_call(SEXP y) {
  int n, m;
  need_matrix(y, &n, &m);
  const double *yp = REAL(y);
  double big = 0.0, lo = R_PosInf, hi = R_NegInf, first = NA_REAL;
  int any = 0, gaps = 0;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i) {
      const double v = Y(i, j);
      if (ISNAN(v)) {
        gaps = 1;
        continue;
      }
      if (!any) first = v;
      any = 1;
      if (fabs(v) > big) big = fabs(v);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  const double eps = 1e-12 * big;
  int rows_vary = 0, same = 1;
  if (any) {
    for (int i = 0; i < n && !rows_vary; ++i) {
      double rl = R_PosInf, rh = R_NegInf;
      for (int j = 0; j < m; ++j) {
        const double v = Y(i, j);
        if (ISNAN(v)) continue;
        if (v < rl) rl = v;
        if (v > rh) rh = v;
      }
      if (rh >= rl && rh - rl > eps) rows_vary = 1;
    }
    if (gaps) {
      for (int j = 0; j < m && same; ++j) {
        double cl = R_PosInf, ch = R_NegInf;
        for (int i = 0; i < n; ++i) {
          const double v = Y(i, j);
          if (ISNAN(v)) continue;
          if (v < cl) cl = v;
          if (v > ch) ch = v;
        }
        if (ch >= cl && !(ch - cl <= eps)) same = 0;
      }
    } else {
      for (int j = 0; j < m && same; ++j) {
        const double y1 = Y(0, j);
        for (int i = 1; i < n; ++i)
          if (!(fabs(Y(i, j) - y1) <= eps)) {
            same = 0;
            break;
          }
      }
    }
  }
  const char *names[] = {"big", "lo", "hi", "first", "rows_vary", "same", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(any ? big : NA_REAL));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(any ? lo : NA_REAL));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(any ? hi : NA_REAL));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(first));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(rows_vary));
  SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(same));
  UNPROTECT(1);
  return out;
}

/* Sums for the data scale of complete profiles, with yt = y / top and q
   (m by p) an orthonormal basis of the columns of x: rss, the sum over
   the profiles of |yt_i - q q^T yt_i|^2 (the squared residuals of each
   profile's least-squares fit on x), and dev, the sum of (yt_ij - mean)^2
   about the mean of all values. The residual of a profile is formed a
   row at a time. */
SEXP corvane_scale_sums_call(SEXP y, SEXP top, SEXP q) {
  int n, m;
  need_matrix(y, &n, &m);
  const int p = basis_columns(q, m);
  const double t = Rf_asReal(top);
  const double *yp = REAL(y), *qp = REAL(q);
  double *row = (double *) R_alloc(m > 0 ? m : 1, sizeof(double));
  double *cf = (double *) R_alloc(p > 0 ? p : 1, sizeof(double));
  double rss = 0.0, sum = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      row[j] = Y(i, j) / t;
      sum += row[j];
    }
    for (int b = 0; b < p; ++b) {
      double c = 0.0;
      for (int j = 0; j < m; ++j) c += row[j] * qp[(size_t) j + (size_t) b * m];
      cf[b] = c;
    }
    for (int j = 0; j < m; ++j) {
      double f = 0.0;
      for (int b = 0; b < p; ++b) f += qp[(size_t) j + (size_t) b * m] * cf[b];
      const double r = row[j] - f;
      rss += r * r;
    }
  }
  const double mean = sum / ((double) n * m);
  double dev = 0.0;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i) {
      const double d = Y(i, j) / t - mean;
      dev += d * d;
    }
  const char *names[] = {"rss", "dev", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(rss));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(dev));
  UNPROTECT(1);
  return out;
}

/* The variance of each column of y (1 / s), each value times the
   reciprocal of s as the engine reads it, over its observed cells (divisor
   the count less one; NA with fewer than two), by two passes: the mean,
   then the squared deviations from it. */
SEXP corvane_column_variances_call(SEXP y, SEXP scale) {
  int n, m;
  need_matrix(y, &n, &m);
  const double r = 1.0 / Rf_asReal(scale);
  const double *yp = REAL(y);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  double *v = REAL(out);
  for (int j = 0; j < m; ++j) {
    double sum = 0.0;
    int cnt = 0;
    for (int i = 0; i < n; ++i) {
      const double a = Y(i, j);
      if (ISNAN(a)) continue;
      sum += a * r;
      cnt++;
    }
    if (cnt < 2) {
      v[j] = NA_REAL;
      continue;
    }
    const double mean = sum / cnt;
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
      const double a = Y(i, j);
      if (ISNAN(a)) continue;
      const double d = a * r - mean;
      ss += d * d;
    }
    v[j] = ss / (cnt - 1);
  }
  UNPROTECT(1);
  return out;
}

/* Sums per class of complete profiles y (1 / s) (each value times the
   reciprocal of s, as the engine reads it), cl holding the classes 1..g:
   with mu NULL, the column sums of each class (m by g); with mu (m by g),
   the column sums of the squared deviations (y_ij / s - mu(j, k))^2 over
   the profiles i of class k. A pass over y, a column at a time. */
SEXP corvane_class_sums_call(SEXP y, SEXP cl, SEXP g, SEXP mu, SEXP scale) {
  int n, m;
  need_matrix(y, &n, &m);
  const int gg = Rf_asInteger(g);
  const double r = 1.0 / Rf_asReal(scale);
  if (TYPEOF(cl) != INTSXP || XLENGTH(cl) != n)
    Rf_error("'cl' must be an integer vector with one class per row of y");
  if (gg == NA_INTEGER || gg < 1) Rf_error("'g' must be a positive integer");
  if (mu != R_NilValue && (TYPEOF(mu) != REALSXP || XLENGTH(mu) != (R_xlen_t) m * gg))
    Rf_error("'mu' must be NULL or a double m by g matrix");
  const int *cp = INTEGER(cl);
  for (int i = 0; i < n; ++i)
    if (cp[i] == NA_INTEGER || cp[i] < 1 || cp[i] > gg)
      Rf_error("'cl' must hold classes 1 to g");
  const double *yp = REAL(y);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, gg));
  double *o = REAL(out);
  for (R_xlen_t a = 0; a < (R_xlen_t) m * gg; ++a) o[a] = 0.0;
  if (mu == R_NilValue) {
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < n; ++i)
        o[(size_t) j + (size_t) (cp[i] - 1) * m] += Y(i, j) * r;
  } else {
    const double *mp = REAL(mu);
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < n; ++i) {
        const size_t jk = (size_t) j + (size_t) (cp[i] - 1) * m;
        const double d = Y(i, j) * r - mp[jk];
        o[jk] += d * d;
      }
  }
  UNPROTECT(1);
  return out;
}

/* The coordinates (y (1 / s)) q of the profiles (n by p, q m by p), each
   value of y times the reciprocal of s as the engine reads it (s = 1: y
   itself), a profile at a time in the order of the columns of y: the same
   values whether y is given with its scale or already rescaled. */
SEXP corvane_curves_call(SEXP y, SEXP q, SEXP scale) {
  int n, m;
  need_matrix(y, &n, &m);
  const int p = basis_columns(q, m);
  const double s = Rf_asReal(scale), r = 1.0 / s;
  const double *yp = REAL(y), *qp = REAL(q);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  double *o = REAL(out);
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < p; ++b) {
      double c = 0.0;
      for (int j = 0; j < m; ++j) {
        const double v = s == 1.0 ? Y(i, j) : Y(i, j) * r;
        c += v * qp[(size_t) j + (size_t) b * m];
      }
      o[(size_t) i + (size_t) b * n] = c;
    }
  UNPROTECT(1);
  return out;
}

/* Per row of the posteriors z (n by g), 1 - max_k z_ik: the uncertainty of
   the class the row is given. A row holding NA or NaN gives NA, as the
   entry of z at max.col()'s column does. */
SEXP corvane_uncertainty_call(SEXP z) {
  int n, g;
  SEXP d = Rf_getAttrib(z, R_DimSymbol);
  if (TYPEOF(z) != REALSXP || TYPEOF(d) != INTSXP || LENGTH(d) != 2)
    Rf_error("'z' must be a double matrix");
  n = INTEGER(d)[0];
  g = INTEGER(d)[1];
  const double *zp = REAL(z);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *o = REAL(out);
  for (int i = 0; i < n; ++i) {
    double top = R_NegInf;
    int gap = g < 1;
    for (int k = 0; k < g; ++k) {
      const double v = zp[(size_t) i + (size_t) k * n];
      if (ISNAN(v)) {
        gap = 1;
        break;
      }
      if (v > top) top = v;
    }
    o[i] = gap ? NA_REAL : 1.0 - top;
  }
  UNPROTECT(1);
  return out;
}
