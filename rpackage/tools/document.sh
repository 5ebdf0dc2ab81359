#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ from the roxygen comments in R/ (needs
# r-cran-roxygen2). The generated files are committed, so building and
# installing do not need roxygen2.
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
cd "$pkg"
Rscript -e 'roxygen2::roxygenise(".", roclets = c("rd", "namespace"))'
