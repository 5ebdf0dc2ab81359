# What the random slope absorbs on nlme's Dialyzer (20 subjects, the
# ultrafiltration rate at 7 pressures, two blood-flow groups QB that differ
# by the slope of the curve): the defaults (a random level and slope) and a
# random level only, each with the search of model_choice.R (seed 1, g =
# 1..4, g by BIC) and at g = 2 with many starts (the best optimum at g = 2
# that the search can reach). For each fit: log-likelihood, BIC, the
# adjusted Rand index against QB, the correlation of level and slope under
# D and the mean predicted slope effect per group. Prints figures, asserts
# nothing; quoted in the vignette's section "Choosing the model".
#
# Usage (from the repository root, the package installed into R_LIBS):
#   R_LIBS=/abs/lib Rscript evaluation/dialyzer_slope.R [--nstart 200]

Sys.setenv(OPENBLAS_NUM_THREADS = "1")
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
})
source(file.path(here, "sets.R"))
nstart_many <- as.integer(script_option("nstart", 200L))
suppressPackageStartupMessages(library(corvane))

dz <- as.data.frame(nlme::Dialyzer)
dz$p <- ave(dz$pressure, dz$index)
s <- wide(dz, "rate", "p", "Subject", "QB")
m <- length(s$times)
designs <- list(`level + slope (defaults)` = NULL, `level only` = matrix(1, m, 1L))

describe <- function(f, label) {
  cr <- f$criteria[f$criteria$g == f$g, ]
  d <- VarCorr(f)$D[, , 1]
  corr <- if (length(d) > 1) d[1, 2] / sqrt(d[1, 1] * d[2, 2]) else NA_real_
  b <- ranef(f)$b
  slope <- if (ncol(b) > 1) tapply(b[, 2], s$truth, mean) else NULL
  cat(sprintf("%-42s g = %d  loglik %.2f  BIC %.2f  ARI %.3f%s%s\n", label, f$g, cr$loglik,
              cr$BIC, adjusted_rand(f$classification, s$truth),
              if (is.na(corr)) "" else sprintf("  corr(level, slope) %.2f", corr),
              if (is.null(slope)) "" else sprintf("  mean slope effect by QB: %s",
                paste(sprintf("%s %+.2f", names(slope), slope), collapse = ", "))))
}

cat(sprintf("corvane %s; Dialyzer: %d subjects x %d pressures; QB sizes %s\n\n",
            utils::packageVersion("corvane"), nrow(s$y), m,
            paste(table(s$truth), collapse = ", ")))
for (nm in names(designs)) {
  u <- designs[[nm]]
  search <- suppressWarnings(corvane(s$y, g = 1:4, times = s$times, u = u, seed = 1,
                                     cores = 1L, verbose = FALSE))
  cat(nm, ": the search over g = 1..4 (seed 1)\n", sep = "")
  print(search$criteria[, c("g", "loglik", "BIC", "starts")], row.names = FALSE)
  describe(search, "  chosen by BIC")
  at2 <- suppressWarnings(corvane(s$y, g = 2L, times = s$times, u = u, seed = 1,
                                  cores = 1L, verbose = FALSE))
  describe(at2, "  g = 2, the search's starts")
  many <- suppressWarnings(corvane(s$y, g = 2L, times = s$times, u = u, seed = 2,
                                   nstart = nstart_many, cores = 1L, verbose = FALSE))
  describe(many, sprintf("  g = 2, %d starts (seed 2)", nstart_many))
  cat("\n")
}
