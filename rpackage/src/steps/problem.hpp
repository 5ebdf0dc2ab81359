// The problem of a fit as every step reads it: data, designs and switches.
#pragma once

namespace corvane {

// Data, designs and switches of a fit. The arrays belong to the caller and
// must outlive every engine built on them. equal = 1 pools the error
// variances over the components: one sigma(j) per error group, kept in every
// column of sigma (ne by g), so that A_k = A for all k. exact = 1 makes every
// M-step a maximisation of the expected complete-data log-likelihood: under
// the pooled codes 1 and 2 the common D is sum_k dsum_k / n (dpool) instead
// of dconstr's blend in component order, and where A_k is not a multiple of
// I the errors are predicted as A_k Sigma_k^-1 (y_i - mu_k) and beta_k is
// the generalised least-squares step under the updated A_k. exact = 0 keeps
// corvane_'s steps. The observed-cell steps read y only through the
// patterns (gapsetup), never through y. ys > 0 is the scale the fit reads
// y in: every step sees y (1 / ys), the values times the reciprocal of ys,
// each row block rescaled as it is read (the values of y (1 / ys) formed
// whole, bit for bit), so that a host fitting rescaled data needs no copy
// of them; 1 (corvane_) reads y itself.
struct Problem {
  const double* y;
  int n, m, p, qb, qc, ne, g;
  const double *x, *u, *v, *w;
  int ncov, cflag;
  int equal = 0;
  int exact = 0;
  double ys = 1.0;
};

}  // namespace corvane
