# Peak resident memory of the whole call corvane(y, g = 5, times) on
# simulate_profiles(200000, 5, 24, seed = 3), and where it comes from. Run
# by bench_memory.sh, which draws y once into a file (so that the measured
# process holds y and nothing of its draw) and wraps the process in
# /usr/bin/time -v. It prints figures and asserts nothing.
# Usage: Rscript bench_memory.R make FILE     draw y into FILE (.rds)
#        Rscript bench_memory.R peak FILE     the call, with the high-water
#                                             mark before and after it
#        Rscript bench_memory.R stages FILE   the same call with the peak
#                                             above each stage's entry
# Figures are MB of 2^20 bytes; "x y" divides by object.size(y).
a <- commandArgs(trailingOnly = TRUE)
mode <- a[1]
file <- a[2]
suppressPackageStartupMessages(library(corvane))

if (mode == "make") {
  sim <- simulate_profiles(n = 200000, g = 5, m = 24, seed = 3)
  saveRDS(sim$y, file, compress = FALSE)
  quit(save = "no")
}

status <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE))) / 1024
}
# Linux resets the high-water mark to the current resident size on "5".
reset_hwm <- function() cat("5", file = "/proc/self/clear_refs")

y <- readRDS(file)
# R's heap in use (MB, cons cells and vectors) after a full collection; the
# collection here also restarts gc()'s count of the largest heap in use.
heap <- function(g = gc(reset = TRUE)) g[, 2L]
heap0 <- heap()
ysize <- as.numeric(object.size(y)) / 2^20
rss0 <- status("VmRSS")
before <- max(status("VmHWM"), rss0)
call <- function() suppressWarnings(corvane(y, g = 5, times = 0:23, seed = 1, verbose = FALSE))

if (mode == "peak") {
  t0 <- proc.time()[[3]]
  f <- call()
  el <- proc.time()[[3]] - t0
  after <- status("VmHWM")
  g1 <- gc()
  # What the fit holds: the heap it keeps in use. object.size() counts a
  # vector once per reference, and the fit refers to its posteriors from
  # several places.
  fsize <- heap(g1) - heap0
  vmax <- g1[, 6L] - heap0
  cat(sprintf("y %.1f MB (%d x %d); resident before the call %.1f MB (high-water %.1f MB, %.2f x y)\n",
              ysize, nrow(y), ncol(y), rss0, before, before / ysize))
  cat(sprintf("high-water after the call %.1f MB = %.2f x y (the call added %.1f MB = %.2f x y); %.1f s\n",
              after, after / ysize, after - rss0, (after - rss0) / ysize, el))
  cat(sprintf("after the call R's heap holds %.1f MB of vectors and %.1f MB of cons cells more than before (the fit beside the y it shares with the caller, and the code the call loaded; object.size(fit) %.1f MB counts y and each reference); in the call it peaked %.1f MB of vectors and %.1f MB of cons cells above its size before; g = %d, loglik %.6f\n",
              fsize[2L], fsize[1L], as.numeric(object.size(f)) / 2^20, vmax[2L], vmax[1L],
              f$g, f$loglik))
  quit(save = "no")
}

# stages: each wrapped function records the largest resident size reached
# while it ran, less the resident size at its entry (its own transients and
# what it leaves behind). A full collection at each entry frees the garbage
# of earlier stages, so that the size at entry is what is live. Every entry
# and exit folds the high-water mark into the peaks of the frames open at
# that moment and resets it, so nested stages are measured each. The
# collections make these peaks a breakdown, not the call's peak (mode peak).
ns <- asNamespace("corvane")
rec <- new.env()
rec$open <- list()
rec$out <- list()
fold <- function() {
  h <- status("VmHWM")
  for (i in seq_along(rec$open)) rec$open[[i]]$peak <- max(rec$open[[i]]$peak, h)
  reset_hwm()
}
wrap <- function(name) {
  if (!exists(name, envir = ns, inherits = FALSE)) return()
  f0 <- get(name, envir = ns)
  f1 <- function(...) {
    fold()
    invisible(gc())
    reset_hwm()
    r0 <- status("VmRSS")
    rec$open[[length(rec$open) + 1L]] <- list(name = name, rss = r0, peak = r0)
    on.exit({
      fold()
      fr <- rec$open[[length(rec$open)]]
      rec$open[[length(rec$open)]] <- NULL
      o <- rec$out[[name]] %||% c(calls = 0, excess = 0, left = 0)
      rec$out[[name]] <- c(calls = o[["calls"]] + 1,
                           excess = max(o[["excess"]], fr$peak - fr$rss),
                           left = max(o[["left"]], status("VmRSS") - fr$rss))
    })
    f0(...)
  }
  utils::assignInNamespace(name, f1, "corvane")
}
`%||%` <- function(a, b) if (is.null(a)) b else a
stages <- c("corvane_input", "drop_sparse", "check_variation", "fit_candidates",
            "fit_model", "data_scale", "fit_range", "mean_column_variance",
            "partition_spaces", "search_units", "kmeans_restarts",
            "candidate_partitions", "ward_partition", "run_rounds", "advance_unit",
            "start_from_partition", "fit_engine", "engine_new", "close_fit",
            "neighbour_passes", "tabulate_range", "unscale_selection",
            "use_candidate", "set_model")
for (s in stages) wrap(s)
reset_hwm()
f <- call()
fold()
after <- status("VmHWM")
cat(sprintf("y %.1f MB; resident before the call %.1f MB\n", ysize, rss0))
cat(sprintf("%-22s %6s %12s %12s\n", "stage", "calls", "peak above", "left behind"))
for (s in stages) {
  o <- rec$out[[s]]
  if (is.null(o)) next
  cat(sprintf("%-22s %6d %9.1f MB %9.1f MB\n", s, as.integer(o[["calls"]]), o[["excess"]], o[["left"]]))
}
cat(sprintf("resident after the call %.1f MB; object.size(fit) %.1f MB (counting y and every reference to a vector the fit shares)\n",
            status("VmRSS"), as.numeric(object.size(f)) / 2^20))
