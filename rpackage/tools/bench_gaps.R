# Time per EM iteration of the engine on the yeast walk-through's genes
# (the README's data, x and defaults: 792 genes kept, 179 with gaps,
# g = 9, no shared effect, one common D) with the gaps in the likelihood
# against the same genes with the gaps filled (each missing cell set to its
# gene's mean of the observed cells), alternating in one process. The
# parameters are those of 30 iterations from a start by k-means (theta = 0);
# each repetition times 200 iterations from them (elapsed time, resolution
# 1 ms over the 200); the figure is the best of 7 repetitions, ms per
# iteration. routes = 1 is the package's setting, 0
# corvane_'s routes (the observed-cell path has one set of routes).
#   R_LIBS=$PWD/rpackage/out/testlib OPENBLAS_NUM_THREADS=1 Rscript rpackage/tools/bench_gaps.R
suppressMessages(library(corvane))
data(yeast, package = "kohonen")
times <- seq(0, 119, by = 7)
ys <- t(scale(t(yeast$alpha)))
x <- fourier_basis(times, period = 63, harmonics = 2)
ys <- ys[rowSums(!is.na(ys)) >= ncol(x), ]
filled <- ys
for (i in which(rowSums(is.na(ys)) > 0))
  filled[i, is.na(ys[i, ])] <- mean(ys[i, ], na.rm = TRUE)
des <- corvane:::build_designs(times, x, NULL, NULL, NULL)
g <- 9L
set.seed(1)
cl <- kmeans(filled, g, nstart = 5)$cluster
st <- corvane:::start_from_partition(filled, des, cl, g, 1e-6)
par0 <- corvane:::full_start(st, g, ncol(des$u))
par0$theta <- rep(0, g)
time_it <- function(y, obs, routes, par, k) {
  ctl <- list(ncov = 1L, cflag = 0L, routes = routes)
  eng <- corvane:::engine_new(y, des, g, ctl, obs)
  on.exit(corvane:::engine_free(eng))
  t0 <- proc.time()[["elapsed"]]
  r <- corvane:::engine_iterate(eng, par, k)
  t1 <- proc.time()[["elapsed"]]
  stopifnot(r$status == 0L)
  list(ms = (t1 - t0) * 1000 / k, par = r)
}
par <- time_it(filled, NULL, 1L, par0, 30L)$par
par <- par[c("pro", "beta", "sigma", "dmat", "theta")]
cat(sprintf("%d genes, %d with gaps, m = %d, g = %d, qb = %d, qc = %d\n", nrow(ys),
            sum(rowSums(is.na(ys)) > 0), ncol(ys), g, ncol(des$u), ncol(des$v)))
cfg <- list(list("filled, package routes", filled, NULL, 1L),
            list("gaps, package routes", ys, !is.na(ys), 1L),
            list("filled, corvane_ routes", filled, NULL, 0L),
            list("gaps, corvane_ routes", ys, !is.na(ys), 0L))
best <- rep(Inf, length(cfg))
for (r in 1:7) for (j in seq_along(cfg)) {
  c <- cfg[[j]]
  best[j] <- min(best[j], time_it(c[[2]], c[[3]], c[[4]], par, 200L)$ms)
}
for (j in seq_along(cfg))
  cat(sprintf("%-26s %8.3f ms  %5.2f of the filled run of its routes\n", cfg[[j]][[1]],
              best[j], best[j] / best[if (j <= 2) 1 else 3]))
