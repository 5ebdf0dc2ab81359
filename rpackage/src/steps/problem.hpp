// The problem of a fit as every step reads it: data, designs and switches.
#pragma once

namespace corvane {

// Data, designs and switches of a fit. The arrays belong to the caller and
// must outlive every engine built on them. equal = 1 pools the error
// variances over the components: one sigma(j) per error group, kept in every
// column of sigma (ne by g), so that A_k = A for all k. The observed-cell
// steps read y only through the patterns (gapsetup), never through y.
struct Problem {
  const double* y;
  int n, m, p, qb, qc, ne, g;
  const double *x, *u, *v, *w;
  int ncov, cflag;
  int equal = 0;
};

}  // namespace corvane
