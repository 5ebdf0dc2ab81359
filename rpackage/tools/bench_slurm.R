# Figures for the search on a Slurm cluster: corvane(y, g = 2:9, times,
# seed = 1) on simulate_profiles(n, 6, 24, seed = 3), sequential and under
# plan(batchtools_slurm) with the shipped template, with the futures (jobs)
# the call made and whether the two fits are identical. Prints figures and
# asserts nothing.
# Usage (from the repository root, a cluster started with tools/slurm.sh
# and the package installed into out/benchlib):
#   export SLURM_CONF=$PWD/out/slurm/slurm.conf
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/out/benchlib Rscript rpackage/tools/bench_slurm.R n [workers]
suppressPackageStartupMessages({
  library(corvane)
  library(future.batchtools)
})
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[1])
workers <- if (length(a) >= 2) as.integer(a[2]) else 6L
sim <- simulate_profiles(n, 6, 24, seed = 3)
fit <- function() suppressWarnings(corvane(sim$y, g = 2:9, times = sim$times, seed = 1))
secs <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
plan(sequential)
ts <- secs(ref <- fit())
plan(batchtools_slurm, template = system.file("batchtools", "slurm.tmpl", package = "corvane"),
     workers = workers, resources = list(ncpus = 1), scheduler.latency = 0.2, fs.latency = 5)
jobs <- 0L
suppressMessages(trace(future::future, quote(jobs <<- jobs + 1L), print = FALSE))
tc <- suppressWarnings(secs(f <- fit()))
same <- identical(f$models, ref$models) && identical(f$criteria, ref$criteria)
cat(sprintf(paste0("n = %d: sequential %.1f s, Slurm (workers = %d) %.1f s, ratio %.2f, ",
                   "%d jobs, identical %s\n"), n, ts, workers, tc, tc / ts, jobs, same))
