#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ from the roxygen comments in R/ (needs
# r-cran-roxygen2). The generated files are committed, so building and
# installing do not need roxygen2. The R code is sourced, not compiled, to
# read the comments (no pkgbuild needed).
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
cd "$pkg"
Rscript -e 'roxygen2::roxygenise(".", roclets = c("rd", "namespace"), load_code = "source")'
