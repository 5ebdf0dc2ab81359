# Figures for the model search: the whole corvane() call against the peer a
# user would run instead, alternating the two sides in one process, one
# BLAS thread. Prints figures and asserts nothing.
# Usage (from the repository root, the package installed into out/benchlib):
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/out/benchlib Rscript rpackage/tools/bench_search.R PART [reps]
# PART: yeast (the README example on the 613 complete genes, one core,
# against Mclust), walk (the walk-through call itself: all 800 genes, gaps in
# the likelihood, one core, against Mclust on the complete genes), parallel,
# walkparallel and parallel20000 (the complete-gene call, the walk-through
# call and the range20000 call sequential, under plan(multisession,
# workers = 4) and with cores = 8), g6 (20000 x 24, g = 6, against Mclust
# VVI), range2000 and range20000 (g = 2:9 against Mclust(y)), big (50000 x
# 24, g = 5, against Mclust VVI), memory (peak resident memory of the whole
# call at 200000 x 24, g = 5, in a child process).
suppressPackageStartupMessages({
  library(corvane)
  library(mclust)
})
a <- commandArgs(trailingOnly = TRUE)
part <- a[1]
reps <- if (length(a) >= 2) as.integer(a[2]) else 2L

secs <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# The walk-through's genes: the 613 complete ones, or all 800 (gaps = TRUE).
yeast_case <- function(gaps = FALSE) {
  data(yeast, package = "kohonen", envir = environment())
  times <- seq(0, 119, by = 7)
  ys <- t(scale(t(yeast$alpha)))
  if (!gaps) ys <- ys[stats::complete.cases(ys), ]
  list(y = ys, times = times, x = fourier_basis(times, period = 63, harmonics = 2))
}
yeast_fit <- function(d, ...)
  quiet(corvane(d$y, g = 2:9, times = d$times, x = d$x, seed = 2024,
                verbose = FALSE, ...))

# Alternating sides A and B, reps times each; the median time of each and
# their ratio.
alternate <- function(a, b, labels) {
  ta <- tb <- numeric(0)
  for (r in seq_len(reps)) {
    ta <- c(ta, secs(ra <- a()))
    tb <- c(tb, secs(rb <- b()))
  }
  cat(sprintf("%s: %s s; %s: %s s; ratio of medians %.2f\n", labels[1],
              paste(sprintf("%.2f", ta), collapse = " "), labels[2],
              paste(sprintf("%.2f", tb), collapse = " "), stats::median(ta) / stats::median(tb)))
  invisible(list(a = ra, b = rb))
}

describe <- function(f, truth = NULL)
  cat(sprintf("  corvane: g = %d, loglik %.2f, converged %s, starts per g %s%s\n", f$g,
              f$loglik, paste(f$criteria$converged, collapse = ","),
              paste(f$criteria$starts, collapse = ","),
              if (is.null(truth)) "" else sprintf(", ARI %.3f", adjusted_rand(f$classification, truth))))

describe_mclust <- function(m, truth = NULL)
  cat(sprintf("  Mclust: G = %d, model %s%s\n", m$G, m$modelName,
              if (is.null(truth)) "" else sprintf(", ARI %.3f", adjusted_rand(m$classification, truth))))

if (part == "yeast") {
  d <- yeast_case()
  r <- alternate(function() yeast_fit(d), function() Mclust(d$y, verbose = FALSE),
                 c("corvane yeast g = 2:9", "Mclust(y)"))
  describe(r$a)
} else if (part == "walk") {
  d <- yeast_case(gaps = TRUE)
  complete <- d$y[stats::complete.cases(d$y), ]
  r <- alternate(function() yeast_fit(d), function() Mclust(complete, verbose = FALSE),
                 c("corvane walk-through (800 genes, gaps) g = 2:9", "Mclust(y) on the 613 complete genes"))
  describe(r$a)
} else if (part %in% c("parallel", "walkparallel", "parallel20000")) {
  if (part == "parallel20000") {
    sim <- simulate_profiles(n = 20000, g = 6, m = 24, seed = 3)
    fit <- function(...) quiet(corvane(sim$y, g = 2:9, times = sim$times, seed = 1,
                                       verbose = FALSE, ...))
    warm <- function() quiet(corvane(sim$y[1:60, ], g = 2:5, times = sim$times, seed = 1,
                                     verbose = FALSE))
  } else {
    d <- yeast_case(gaps = part == "walkparallel")
    fit <- function(...) yeast_fit(d, ...)
    warm <- function() quiet(corvane(d$y[1:60, ], g = 2:5, times = d$times, x = d$x,
                                     seed = 1, verbose = FALSE))
  }
  seqf <- function() { future::plan(future::sequential); fit() }
  multi <- function() {
    future::plan(future::multisession, workers = 4)
    on.exit(future::plan(future::sequential))
    # The workers are up, with the package loaded, before the clock starts.
    warm()
    secs(f <- fit())
  }
  ts <- tm <- tf <- numeric(0)
  for (r in seq_len(reps)) {
    ts <- c(ts, secs(f0 <- seqf()))
    tm <- c(tm, multi())
    tf <- c(tf, secs(f2 <- fit(cores = 8)))
  }
  cat(sprintf("%s: sequential %s s; multisession(4) %s s; cores = 8 %s s; speed-ups %.2f and %.2f\n",
              part, paste(sprintf("%.2f", ts), collapse = " "), paste(sprintf("%.2f", tm), collapse = " "),
              paste(sprintf("%.2f", tf), collapse = " "),
              stats::median(ts) / stats::median(tm), stats::median(ts) / stats::median(tf)))
  cat(sprintf("  g = %d; identical z (sequential, forked): %s\n", f0$g, identical(f0$z, f2$z)))
} else if (part == "g6") {
  sim <- simulate_profiles(n = 20000, g = 6, m = 24, seed = 3)
  r <- alternate(function() quiet(corvane(sim$y, g = 6, times = sim$times, seed = 1, verbose = FALSE)),
                 function() Mclust(sim$y, G = 6, modelNames = "VVI", verbose = FALSE),
                 c("corvane g = 6", "Mclust VVI G = 6"))
  describe(r$a, sim$cluster)
} else if (part %in% c("range2000", "range20000")) {
  n <- if (part == "range2000") 2000 else 20000
  sim <- simulate_profiles(n = n, g = 6, m = 24, seed = 3)
  r <- alternate(function() quiet(corvane(sim$y, g = 2:9, times = sim$times, seed = 1, verbose = FALSE)),
                 function() Mclust(sim$y, verbose = FALSE),
                 c(sprintf("corvane g = 2:9, n = %d", n), "Mclust(y)"))
  describe(r$a, sim$cluster)
  describe_mclust(r$b, sim$cluster)
  print(r$a$criteria[, c("g", "loglik", "BIC", "iterations", "converged", "starts")])
} else if (part == "big") {
  sim <- simulate_profiles(n = 50000, g = 5, m = 24, seed = 3)
  r <- alternate(function() quiet(corvane(sim$y, g = 5, times = sim$times, seed = 1, verbose = FALSE)),
                 function() Mclust(sim$y, G = 5, modelNames = "VVI", verbose = FALSE),
                 c("corvane 50000 x 24, g = 5", "Mclust VVI G = 5"))
  describe(r$a, sim$cluster)
  describe_mclust(r$b, sim$cluster)
} else if (part == "memory") {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    "sim <- simulate_profiles(n = 200000, g = 5, m = 24, seed = 3)",
    "y <- sim$y; rm(sim); invisible(gc())",
    "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "before <- hwm()",
    "f <- suppressWarnings(corvane(y, g = 5, times = 0:23, seed = 1, verbose = FALSE))",
    "cat(sprintf('y %.0f MB; peak resident before the call %.0f MB, after %.0f MB (%.1f x y); g = %d\\n',",
    "            object.size(y) / 2^20, before, hwm(), hwm() / (object.size(y) / 2^20), f$g))"), script)
  system2(file.path(R.home("bin"), "Rscript"), script)
} else stop("unknown part: ", part)
