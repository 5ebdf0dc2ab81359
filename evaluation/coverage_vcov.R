# Coverage of the Wald intervals of the cluster means: simulates profiles
# from the model with two clusters whose mean curves lie in the span of the
# fixed-effects design, fits each set with g = 2, and counts how often the
# 95 % intervals of confint() (coefficients and pointwise curves at the
# design points) hold the true values. Also compares the mean reported
# standard error with the spread of the estimates over the replicates.
# Prints figures and asserts nothing.
#
# Usage (from the repository root, the package installed in a private library):
#   R_LIBS=$PWD/rpackage/out/lib Rscript evaluation/coverage_vcov.R \
#     [--reps 200] [--cores 4] [--out evaluation/coverage_vcov.md] [--commit HASH]

suppressPackageStartupMessages(library(corvane))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}
reps <- as.integer(opt("reps", 200))
cores <- as.integer(opt("cores", 4))
out <- opt("out", "")
Sys.setenv(OPENBLAS_NUM_THREADS = "1")
# The commit of the checkout the script runs from (the package is expected
# to be installed from it), or --commit.
commit <- opt("commit", local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dir <- if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
  h <- tryCatch(suppressWarnings(system2("git", c("-C", dir, "rev-parse", "--short", "HEAD"),
                                         stdout = TRUE, stderr = FALSE)),
                error = function(e) character(0))
  if (length(h) == 1L) h else "not recorded"
}))

# Settings: profiles, the share of cells removed at random, the random level
# and the shared effect (v = I, one deviation per design point and cluster).
settings <- list(
  list(name = "n = 100, complete", n = 100, miss = 0, sd_c = 0, shared = FALSE),
  list(name = "n = 100, 15 % cells missing", n = 100, miss = 0.15, sd_c = 0, shared = FALSE),
  list(name = "n = 30, complete", n = 30, miss = 0, sd_c = 0, shared = FALSE),
  list(name = "n = 100, shared effect (v = I, sd 0.2)", n = 100, miss = 0, sd_c = 0.2,
       shared = TRUE)
)
m <- 12
times <- seq(0, m - 1)
x <- fourier_basis(times, period = m, harmonics = 1)

one_rep <- function(s, r) {
  sim <- simulate_profiles(n = s$n, g = 2, m = m, sd_b = 0.5, sd_c = s$sd_c,
                           sd_e = 0.4, seed = 1000 * r + 7)
  y <- sim$y
  if (s$miss > 0) {
    set.seed(r)
    y[matrix(stats::runif(length(y)) < s$miss, nrow(y))] <- NA
  }
  # The true means are amplitude * sin(...), exactly in the span of x.
  truth <- qr.solve(unclass(x), sim$means)
  fit <- suppressWarnings(suppressMessages(
    corvane(y, g = 2, times = times, x = x, nstart = 3, seed = r,
            shared = s$shared, v = if (s$shared) diag(m))))
  # Each fitted cluster against the true cluster most of its profiles come from.
  map <- apply(table(fit$classification, sim$cluster), 1L, which.max)
  if (length(unique(map)) < 2L) return(NULL)
  ci <- confint(fit)
  est <- as.vector(fit$parameters$beta)
  tb <- as.vector(truth[, map])
  cu <- confint(fit, "curves")
  tc <- as.vector(sim$means[, map])
  list(beta_in = ci[, 1] <= tb & tb <= ci[, 2], err = est - tb,
       se = sqrt(diag(vcov(fit))), curve_in = cu$lower <= tc & tc <= cu$upper,
       ari = adjusted_rand(fit$classification, sim$cluster),
       converged = fit$converged)
}

rows <- list()
t0 <- Sys.time()
for (s in settings) {
  res <- parallel::mclapply(seq_len(reps), function(r) one_rep(s, r),
                            mc.cores = cores)
  ok <- !vapply(res, is.null, logical(1))
  res <- res[ok]
  bin <- do.call(rbind, lapply(res, `[[`, "beta_in"))
  err <- do.call(rbind, lapply(res, `[[`, "err"))
  se <- do.call(rbind, lapply(res, `[[`, "se"))
  cin <- do.call(rbind, lapply(res, `[[`, "curve_in"))
  k <- length(res)
  rows[[s$name]] <- data.frame(
    setting = s$name, fits = k,
    converged = sum(vapply(res, `[[`, logical(1), "converged")),
    mean_ari = round(mean(vapply(res, `[[`, numeric(1), "ari")), 3),
    beta_coverage = round(mean(bin), 3),
    beta_coverage_range = sprintf("%.3f to %.3f", min(colMeans(bin)), max(colMeans(bin))),
    curve_coverage = round(mean(cin), 3),
    se_ratio = sprintf("%.2f to %.2f", min(colMeans(se) / apply(err, 2, sd)),
                       max(colMeans(se) / apply(err, 2, sd))))
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
simerr <- sqrt(0.95 * 0.05 / reps)

lines <- c(
  "# Coverage of the 95 % intervals of the cluster means",
  "",
  sprintf("`Rscript evaluation/coverage_vcov.R --reps %d`: %d simulated sets per setting, two clusters",
          reps, reps),
  sprintf("(`simulate_profiles(g = 2, m = %d)`, random level sd 0.5, error sd 0.4), fitted with", m),
  "g = 2, `x = fourier_basis(times, period = 12, harmonics = 1)` (the true means lie in its span)",
  "and the default profile effect (level and slope, `ncov = \"common\"`).",
  sprintf("corvane %s (commit %s); run time %.1f minutes on %d cores.",
          utils::packageVersion("corvane"), commit, mins, cores),
  "",
  "- `beta_coverage`: share of the 6 coefficients (3 per cluster) whose interval holds the truth,",
  sprintf("  over all fits (one coefficient's share has simulation error %.3f; the range is over the 6);",
          simerr),
  "- `curve_coverage`: the same for the pointwise intervals of the mean curves at the 12 design points;",
  "- `se_ratio`: mean reported standard error over the standard deviation of the estimates, by coefficient.",
  "",
  "| setting | fits | converged | mean ARI | beta coverage | range | curve coverage | se / sd |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %.3f | %.3f | %s | %.3f | %s |", tab$setting, tab$fits, tab$converged,
          tab$mean_ari, tab$beta_coverage, tab$beta_coverage_range, tab$curve_coverage,
          tab$se_ratio))
cat(lines, sep = "\n")
if (nzchar(out)) writeLines(lines, out)
