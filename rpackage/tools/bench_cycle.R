# Figures for the accelerated fit's cycle: the engine's compiled cycle
# against the same cycle in R (the tests' reference, helper-squarem.R, which
# is the package's cycle before it moved into the engine), alternating the
# two in one process, one BLAS thread. Prints figures and asserts nothing.
# Usage (from the repository root, the package installed into out/benchlib):
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/out/benchlib Rscript rpackage/tools/bench_cycle.R PART [reps]
# PART: yeast (the README walk-through call on the 613 complete genes, one
# core: time, accelerated iterations and their cost), small (one start on
# a small simulated problem, fitted many times: microseconds per iteration
# of the compiled cycle, the R cycle and plain EM in pieces).
suppressPackageStartupMessages(library(corvane))
a <- commandArgs(trailingOnly = TRUE)
part <- a[1]
reps <- if (length(a) >= 2) as.integer(a[2]) else 3L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "tests", "testthat", "helper-squarem.R"))

ns <- asNamespace("corvane")
compiled <- get("accel_fit", envir = ns)
secs <- function(expr) {
  t0 <- proc.time()[[3L]]
  force(expr)
  proc.time()[[3L]] - t0
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# Runs f with the package's accelerated fits made by cycle (compiled or the
# reference), counting their fits and iterations.
counted <- function(cycle, f) {
  n <- 0L
  it <- 0
  utils::assignInNamespace("accel_fit", function(...) {
    r <- cycle(...)
    n <<- n + 1L
    it <<- it + length(r$lk)
    r
  }, ns = ns)
  on.exit(utils::assignInNamespace("accel_fit", compiled, ns = ns))
  t <- secs(out <- f())
  list(t = t, fits = n, it = it, out = out)
}

report <- function(label, runs) {
  t <- vapply(runs, `[[`, 0, "t")
  it <- runs[[1]]$it
  cat(sprintf("%-10s %s s (median %.3f); %d accelerated fits, %d iterations\n", label,
              paste(sprintf("%.3f", t), collapse = " "), stats::median(t),
              runs[[1]]$fits, as.integer(it)))
  stats::median(t)
}

if (part == "yeast") {
  data(yeast, package = "kohonen", envir = environment())
  times <- seq(0, 119, by = 7)
  ys <- t(scale(t(yeast$alpha)))
  ys <- ys[stats::complete.cases(ys), ]
  x <- fourier_basis(times, period = 63, harmonics = 2)
  f <- function() quiet(corvane(ys, g = 2:9, times = times, x = x, seed = 2024, verbose = FALSE))
  rc <- rr <- list()
  for (r in seq_len(reps)) {
    rc[[r]] <- counted(compiled, f)
    rr[[r]] <- counted(sqref$accel_fit, f)
  }
  cat(sprintf("yeast, %d complete genes, g = 2:9, one core\n", nrow(ys)))
  tc <- report("compiled", rc)
  tr <- report("R cycle", rr)
  cat(sprintf("difference %.3f s, %.1f us per accelerated iteration of the R cycle; same BIC table: %s\n",
              tr - tc, 1e6 * (tr - tc) / rr[[1]]$it,
              isTRUE(all.equal(rc[[1]]$out$criteria, rr[[1]]$out$criteria, tolerance = 0))))
} else if (part == "small") {
  sim <- simulate_profiles(n = 60, g = 3, m = 8, seed = 21)
  des <- corvane:::build_designs(sim$times, NULL, ~ 1, NULL, NULL)
  st <- corvane:::start_from_partition(sim$y, des, rep_len(1:3, 60), 3L, 1e-6)
  ctl <- corvane:::run_settings(corvane_control(itmax = 5000, tol = 1e-9), 1L, 1L)
  k <- 200L
  iters <- function(method, c = ctl) length(corvane:::fit_engine(sim$y, des, 3L, c, st, method)$lk)
  # Plain EM runs as many iterations as the accelerated fit (tol = 0 to
  # itmax), so that the fixed cost of a fit (the engine, the closing phase)
  # weighs the same on each.
  ic <- iters("squarem")
  ctl_em <- modifyList(ctl, list(itmax = ic, tol = 0))
  one <- function(method, c = if (method == "em") ctl_em else ctl) function()
    for (i in seq_len(k)) corvane:::fit_engine(sim$y, des, 3L, c, st, method)
  tc <- tr <- te <- numeric(0)
  for (r in seq_len(reps)) {
    tc <- c(tc, counted(compiled, one("squarem"))$t)
    tr <- c(tr, counted(sqref$accel_fit, one("squarem"))$t)
    te <- c(te, secs(one("em")()))
  }
  ir <- with_reference_cycle(iters("squarem"))
  ie <- iters("em", ctl_em)
  us <- function(t, it) 1e6 * stats::median(t) / (k * it)
  cat(sprintf("small: n = 60, m = 8, g = 3, one start fitted %d times; iterations per fit: compiled %d, R cycle %d, plain EM %d\n",
              k, ic, ir, ie))
  cat(sprintf("us per iteration (median of %d): compiled %.1f, R cycle %.1f, plain EM %.1f\n",
              reps, us(tc, ic), us(tr, ir), us(te, ie)))
  cat(sprintf("seconds: compiled %s; R cycle %s; plain EM %s\n",
              paste(sprintf("%.3f", tc), collapse = " "), paste(sprintf("%.3f", tr), collapse = " "),
              paste(sprintf("%.3f", te), collapse = " ")))
}
