# Runs the starts through the future framework: the plan in force decides
# where they run (sequential, multisession, multicore, cluster,
# future.batchtools, ...). All (g, start) pairs form one pool with one future
# each, so the back end balances them over its workers; the pool is ordered
# largest g first (the slowest starts) and the results are put back in the
# order of `jobs`. Each start sets its own seed and restores the random
# state it found, so its result does not depend on where it runs. `start`
# is the function that runs one start (run_start; replaceable for tests).
# The results carry the time of each start, in seconds, as attribute
# "seconds" of the list (not of the fits, which stay the same on every run).
run_jobs <- function(jobs, y, des, ctl, floor_var, cores, verbose,
                     start = run_start) {
  if (!is.null(cores)) {
    old <- local_plan(cores)
    on.exit(future::plan(old), add = TRUE)
  }
  workers <- future::nbrOfWorkers()
  pin <- workers > 1
  if (pin) note_blas_threads(workers)
  order <- order(-vapply(jobs, `[[`, integer(1), "g"), seq_along(jobs))
  run <- function() {
    p <- progressr::progressor(steps = length(jobs))
    one <- start_runner(y, des, ctl, floor_var, pin, p, t0 = Sys.time(),
                        start = start)
    future.apply::future_lapply(jobs[order], one, future.seed = NULL,
                                future.chunk.size = 1L,
                                future.label = "corvane-start-%d")
  }
  res <- if (isTRUE(verbose)) progressr::with_progress(run(), enable = TRUE) else run()
  out <- vector("list", length(jobs))
  out[order] <- lapply(res, `[[`, "result")
  attr(out, "seconds") <- numeric(length(jobs))
  attr(out, "seconds")[order] <- vapply(res, `[[`, numeric(1), "seconds")
  out
}

# The function one future runs for one start. Built here so that it carries
# only what a start needs to a worker; `pin` sets the worker's BLAS to one
# thread for the start (restoring the count after), `p` reports the start's
# g and times through progressr, as the message of a step of the bar (the
# lines a verbose fit prints are per g, see report_range()). It returns the
# start's result with its time.
start_runner <- function(y, des, ctl, floor_var, pin, p, t0, start = run_start) {
  force(y); force(des); force(ctl); force(floor_var); force(pin); force(p)
  force(t0); force(start)
  function(job) {
    t1 <- Sys.time()
    if (pin) {
      before <- blas_threads(1L)
      if (before > 0L) on.exit(blas_threads(before), add = TRUE)
    }
    r <- start(job, y, des, ctl, floor_var)
    t2 <- Sys.time()
    secs <- as.numeric(difftime(t2, t1, units = "secs"))
    p(sprintf("g = %d, start %d of %d: %.2f s (%.1f s since the fit began)",
              job$g, job$s, job$nstart, secs,
              as.numeric(difftime(t2, t0, units = "secs"))))
    list(result = r, seconds = secs)
  }
}

# `cores = k` is shorthand for a plan on this machine for the duration of the
# call: sequential for 1, else forked workers where R can fork (not on
# Windows, nor in RStudio), separate R sessions otherwise. New sessions get
# one BLAS thread from the start. Returns the plan it replaced.
local_plan <- function(cores) {
  if (cores <= 1L) return(future::plan(future::sequential))
  if (parallelly::supportsMulticore())
    return(future::plan(future::multicore, workers = cores))
  one <- c(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1",
           MKL_NUM_THREADS = "1")
  future::plan(future::multisession, workers = cores,
               rscript_envs = one)
}

# With several workers, each start pins its worker's BLAS to one thread where
# the BLAS lets it (OpenBLAS, MKL). Where this process's BLAS is threaded but
# offers no such control, the workers would oversubscribe the cores: say so,
# once per session.
note_blas_threads <- function(workers) {
  if (blas_threads() >= 0L || isTRUE(getOption("corvane.blas_note_shown")))
    return(invisible())
  lib <- tryCatch(paste(extSoftVersion()[["BLAS"]], La_library()),
                  error = function(e) "")
  if (!grepl("openblas|mkl|blis|atlas|accelerate|veclib", lib, ignore.case = TRUE))
    return(invisible())
  options(corvane.blas_note_shown = TRUE)
  message(sprintf(paste0(
    "corvane: the starts run on %s workers, but the thread count of this BLAS ",
    "(%s) cannot be set from R; set OMP_NUM_THREADS=1 (or the BLAS's own ",
    "variable) in the workers' environment so they do not oversubscribe the cores"),
    format(workers), lib))
}

# (interim) fun(item, shared) for every item, through future.apply with one
# chunk per worker; the results in item order with attr "seconds".
pool_map <- function(items, fun, shared, cores = NULL, verbose = FALSE,
                     weight = NULL, label = "corvane") {
  if (!is.null(cores)) {
    old <- local_plan(cores)
    on.exit(future::plan(old), add = TRUE)
  }
  one <- function(item) {
    t1 <- Sys.time()
    r <- fun(item, shared)
    list(result = r, seconds = as.numeric(difftime(Sys.time(), t1, units = "secs")))
  }
  res <- if (future::nbrOfWorkers() <= 1) lapply(items, one)
         else future.apply::future_lapply(items, one, future.seed = NULL)
  out <- lapply(res, `[[`, "result")
  attr(out, "seconds") <- vapply(res, `[[`, numeric(1), "seconds")
  out
}
