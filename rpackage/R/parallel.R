# Runs the work of the search through the future framework: the plan in force
# decides where it runs (sequential, multicore, multisession, cluster,
# future.batchtools, ...). pool_map() is the one parallel map of the package:
# under a sequential plan it runs the items here, with no future at all; with
# several workers it deals the items into at most one chunk per worker and
# runs one future per chunk, so what every item needs in common (`shared`) is
# sent once per chunk and the master pays the cost of creating a future once
# per worker rather than once per item. Each item sets its own seed where it
# needs one, so its result does not depend on where it runs.

# Maps fun(item, shared) over `items` and returns the results in the order of
# `items`, with the seconds each item took (measured where it ran) as
# attribute "seconds" of the list. `weight` (one number per item, larger =
# slower; NULL = all equal) decides how the items are dealt to the chunks.
# `message(item, seconds)`, when given, makes the text of the item's
# progress step (one step per item, through progressr). `cores = k` runs the
# call under local_plan(k) and puts the plan in force back after. An error in
# fun is signalled here. If this call is left before every chunk has come
# back (an interrupt, an error), the outstanding chunks are stopped and the
# plan is left usable (see pool_cancel()).
pool_map <- function(items, fun, shared, cores = NULL, verbose = FALSE,
                     weight = NULL, label = "corvane", message = NULL) {
  if (!is.null(cores)) {
    old <- local_plan(cores)
    on.exit(future::plan(old), add = TRUE)
  }
  n <- length(items)
  workers <- future::nbrOfWorkers()
  run <- function() {
    p <- progressr::progressor(steps = n)
    if (workers > 1 && n > 0L)
      pool_futures(items, fun, shared, weight, workers, label, message, p,
                   restart = is.null(cores))
    else pool_chunk(seq_len(n), items, fun, shared, pin = FALSE, message, p)
  }
  res <- if (isTRUE(verbose)) progressr::with_progress(run(), enable = TRUE)
         else run()
  out <- vector("list", n)
  secs <- numeric(n)
  for (r in res) {
    out[r$index] <- r$values
    secs[r$index] <- r$seconds
  }
  attr(out, "seconds") <- secs
  out
}

# Deals items of the given weights into at most k chunks: heaviest first
# (ties in item order), each to the chunk with the least total weight so far
# (ties to the first such chunk). Returns the chunks as vectors of item
# indices, each in the order its items run; the dealing depends on the
# weights and k alone.
pool_chunks <- function(weight, k) {
  n <- length(weight)
  k <- min(as.integer(k), n)
  if (k < 1L) return(list())
  chunks <- vector("list", k)
  load <- numeric(k)
  for (i in order(-weight, seq_len(n))) {
    j <- which.min(load)
    chunks[[j]] <- c(chunks[[j]], i)
    load[j] <- load[j] + weight[i]
  }
  chunks
}

# Runs the items items[index] one after another, here or in a worker. With
# `pin` the BLAS runs on one thread for the chunk (its count restored after),
# so that the workers do not oversubscribe the cores. Returns the indices,
# the values and the seconds of each item.
pool_chunk <- function(index, items, fun, shared, pin, message, p) {
  if (pin) {
    before <- blas_threads(1L)
    if (before > 0L) on.exit(blas_threads(before), add = TRUE)
  }
  values <- vector("list", length(index))
  secs <- numeric(length(index))
  for (a in seq_along(index)) {
    t1 <- Sys.time()
    values[a] <- list(fun(items[[index[a]]], shared))
    secs[a] <- as.numeric(difftime(Sys.time(), t1, units = "secs"))
    p(if (is.null(message)) "" else message(items[[index[a]]], secs[a]))
  }
  list(list(index = index, values = values, seconds = secs))
}

# One future per chunk, each given exactly what it needs as its globals (so
# future does not search the expression, nor the package's namespace, for
# them) and no random-number handling. The chunks are polled until all have
# come back, which also relays their progress steps as they are made; a chunk
# that failed is signalled as soon as it is seen, the others are collected in
# chunk order, so that what they signal comes in the same order on every
# back end. `restart` is passed to pool_cancel().
pool_futures <- function(items, fun, shared, weight, workers, label, message, p,
                         restart = TRUE) {
  n <- length(items)
  chunks <- pool_chunks(if (is.null(weight)) rep(1, n) else as.double(weight),
                        workers)
  note_blas_threads(workers)
  fs <- list()
  done <- FALSE
  on.exit(if (!done) pool_cancel(fs, restart), add = TRUE)
  for (j in seq_along(chunks)) {
    globals <- list(pool_chunk = pool_chunk, items = items[chunks[[j]]],
                    fun = fun, shared = shared, message = message, p = p)
    fs[[j]] <- future::future(
      pool_chunk(seq_along(items), items, fun, shared, pin = TRUE, message, p),
      globals = globals, packages = "corvane", seed = NULL, lazy = FALSE,
      label = sprintf("%s-%d", label, j))
  }
  left <- seq_along(fs)
  while (length(left)) {
    ready <- left[vapply(fs[left], future::resolved, logical(1))]
    for (j in ready) {
      r <- future::result(fs[[j]])
      if (any(vapply(r$conditions, function(c) inherits(c$condition, "error"),
                     logical(1))))
        future::value(fs[[j]])
    }
    left <- setdiff(left, ready)
    if (length(left)) Sys.sleep(0.02)
  }
  res <- lapply(seq_along(fs), function(j) {
    r <- future::value(fs[[j]])[[1]]
    r$index <- chunks[[j]][r$index]
    r
  })
  done <- TRUE
  res
}

# Stops the chunks of `fs` that have not come back, quickly, and leaves the
# plan usable. A busy worker cannot be told to stop (future offers no way to
# cancel a running future here), and a worker interrupted in the middle of
# sending a message leaves its connection unreadable, so every later future
# on that plan would wait for ever. So the busy forked workers are killed and
# collected (their futures then fail, and parallel warns that they delivered
# nothing: both expected, both dropped). A plan of R sessions with a chunk
# outstanding is replaced: the sessions this machine runs for it are killed
# and the same strategy is set up anew, unless `restart` is FALSE (the caller
# puts another plan in force anyway). The workers of a cluster the user made
# (plan(cluster, workers = cl)) are neither killed nor replaced: they are the
# user's to stop.
pool_cancel <- function(fs, restart = TRUE) {
  cluster <- NULL
  for (f in fs) {
    if (!is.null(f$result)) next
    if (inherits(f, "MulticoreFuture")) {
      tools::pskill(f$job$pid, tools::SIGKILL)
      withCallingHandlers(
        tryCatch(future::result(f), FutureError = function(e) NULL),
        warning = function(w) invokeRestart("muffleWarning"))
    } else if (inherits(f, "ClusterFuture")) {
      cluster <- f$workers
    }
  }
  if (is.null(cluster) || user_cluster()) return(invisible())
  for (node in cluster) {
    pid <- node$session_info$process$pid
    if (isTRUE(attr(node$host, "localhost")) && is.numeric(pid))
      tools::pskill(pid, tools::SIGKILL)
  }
  if (restart) {
    stack <- future::plan("list")
    future::plan(stack)
  }
  invisible()
}

# TRUE when the plan in force runs on a cluster object given by the user.
user_cluster <- function() {
  inherits(formals(future::plan("next"))$workers, "cluster")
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
