# The whole multi-start fit on 20000 simulated profiles x 24 times (six
# clusters): wall time, total EM iterations over all starts, chosen g,
# log-likelihood and partition (saved to out/bench/<label>.rds for ARIs
# between runs). One process per side, so that the package of another
# commit can be timed with the same script.
# Usage: OPENBLAS_NUM_THREADS=1 R_LIBS=<lib> Rscript bench_whole.R label g nstart [method] [short1 short2]
#   e.g. ... new_em 2:9 10 | new_sq 2:9 10 squarem | new_short 2:9 10 em 50 5 | old_g6 6 10
suppressPackageStartupMessages(library(corvane))
a <- commandArgs(trailingOnly = TRUE)
label <- a[1]; gs <- eval(parse(text = a[2])); nst <- as.integer(a[3])
meth <- if (length(a) >= 4) a[4] else NA
short <- if (length(a) >= 6) as.integer(a[5:6]) else NULL
ns <- asNamespace("corvane")
# Iterations of every start, counted at the outermost of the wrapped calls
# (one fit function may call the other).
cnt <- new.env(); cnt$it <- 0L; cnt$calls <- 0L; cnt$depth <- 0L
wrap <- function(name) {
  if (!exists(name, envir = ns, inherits = FALSE)) return()
  f0 <- get(name, envir = ns)
  f1 <- function(...) {
    cnt$depth <- cnt$depth + 1L
    on.exit(cnt$depth <- cnt$depth - 1L)
    r <- f0(...)
    if (cnt$depth == 1L) {
      if (isTRUE(r$ok)) cnt$it <- cnt$it + r$iterations
      cnt$calls <- cnt$calls + 1L
    }
    r
  }
  utils::assignInNamespace(name, f1, "corvane")
}
wrap("fit_once"); wrap("fit_engine")
dir.create(Sys.getenv("BENCH_OUT", "out/bench"), recursive = TRUE, showWarnings = FALSE)
sim <- simulate_profiles(n = 20000, g = 6, m = 24, seed = 41)
args <- list(sim$y, g = gs, times = sim$times, nstart = nst, seed = 1, verbose = FALSE)
# The run settings go through corvane_control() where the package has it,
# as arguments of corvane() in older versions.
run <- list(method = if (!is.na(meth)) meth, short = short)
run <- run[!vapply(run, is.null, logical(1))]
if (exists("corvane_control", envir = ns)) {
  args$control <- do.call(ns$corvane_control, run)
} else {
  args <- c(args, run)
}
t0 <- proc.time()[[3]]
fit <- suppressWarnings(do.call(corvane, args))
el <- proc.time()[[3]] - t0
cat(sprintf("RESULT %s: %.1f s, total iterations %d (%d fits), chosen g %d, loglik %.6f, ARI truth %.4f\n",
            label, el, cnt$it, cnt$calls, fit$g, fit$loglik, adjusted_rand(fit$classification, sim$cluster)))
print(fit$criteria)
saveRDS(list(label = label, time = el, it = cnt$it, g = fit$g, loglik = fit$loglik,
             cl = fit$classification, criteria = fit$criteria,
             models = lapply(fit$models, function(m) if (!is.null(m)) list(loglik = m$loglik, cl = m$classification, iterations = m$iterations))),
        file.path(Sys.getenv("BENCH_OUT", "out/bench"), paste0(label, ".rds")))
