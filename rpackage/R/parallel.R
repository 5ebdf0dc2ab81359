# Runs the work of the search through the future framework: the plan in force
# decides where it runs (sequential, multicore, multisession, cluster,
# future.batchtools, ...). pool_map() is the one parallel map of the package:
# under a sequential plan it runs the items here, with no future at all; with
# several workers it deals the items into at most one chunk per worker and
# runs one future per chunk, so what every item needs in common (`shared`) is
# sent once per chunk and the master pays the cost of creating a future once
# per worker rather than once per item. Each item sets its own seed where it
# needs one, so its result does not depend on where it runs.
#
# A call that makes many passes over the same data (the rounds of the
# search) holds its common part in the workers between passes (pool_hold):
# R sessions keep it from the first chunk that brings it to the end of the
# call, so that later passes send only their items and the small part of
# `shared` that changes; forked workers inherit it from this process.

# Maps fun(item, shared) over `items` and returns the results in the order of
# `items` (`fun` a function, or the name of one of the package's, which the
# chunks then look up where they run rather than carry: a future whose
# globals hold a function of the package's namespace takes tens of
# milliseconds longer to create), with the seconds each item took (measured where it ran) as
# attribute "seconds" of the list. `weight` (one number per item, larger =
# slower; NULL = all equal) decides how the items are dealt to the chunks.
# `message(item, seconds)`, when given, makes the text of the item's
# progress step (one step per item, through progressr). `cores = k` runs the
# call under local_plan(k) and puts the plan in force back after. An error in
# fun is signalled here. If this call is left before every chunk has come
# back (an interrupt, an error), the outstanding chunks are stopped and the
# plan is left usable (see pool_cancel()). With `held` (a handle of
# pool_hold() naming fields of `shared`), those fields are the ones the
# workers keep between the passes of the handle's call.
pool_map <- function(items, fun, shared, cores = NULL, verbose = FALSE,
                     weight = NULL, label = "corvane", message = NULL,
                     held = NULL) {
  if (!is.null(cores)) {
    old <- local_plan(cores)
    on.exit(future::plan(old), add = TRUE)
  }
  n <- length(items)
  workers <- plan_workers()
  run <- function() {
    p <- progressr::progressor(steps = n)
    if (workers > 1 && n > 0L)
      pool_futures(items, fun, shared, weight, workers, label, message, p,
                   restart = is.null(cores), held = held)
    else pool_chunk(seq_len(n), items, fun, pool_unhold(shared), pin = FALSE,
                    message, p)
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

# One future per chunk, each given exactly what it needs as its globals (so
# future does not search the expression, nor the package's namespace, for
# them) and no random-number handling. The chunks are polled until all have
# come back, which also relays their progress steps as they are made; a chunk
# that failed is signalled as soon as it is seen, the others are collected in
# chunk order, so that what they signal comes in the same order on every
# back end. `restart` is passed to pool_cancel().
#
# Every chunk comes back with the token of its call and its number: a worker
# whose connection fell out of step (an earlier call interrupted while it
# sent or received) answers with something else, or future reports an
# unexpected result. Then the workers are set up anew (pool_cancel) and the
# chunks run once more, on the new workers.
#
# With `held`, on plans whose workers are R sessions that outlive a future
# (pool_keeps) the held fields of `shared` go with the chunks of the
# handle's first pass only; a chunk whose worker does not have them (one
# that joined later, was set up anew, or got no chunk before) answers so at
# once and is sent again with them. Forks, batch jobs, other back ends and
# this process get the whole of `shared` every time (a fork inherits it; a
# job, or a future of future.callr, is a new process).
pool_futures <- function(items, fun, shared, weight, workers, label, message, p,
                         restart = TRUE, held = NULL) {
  n <- length(items)
  chunks <- pool_chunks(if (is.null(weight)) rep(1, n) else as.double(weight),
                        workers)
  note_blas_threads(workers)
  kind <- plan_kind()
  if (!is.null(held) && !pool_keeps(kind)) held <- NULL
  if (is.null(held)) shared <- pool_unhold(shared)
  user <- Sys.getenv("USER", unset = NA)
  if (kind == "batch" && !nzchar(Sys.getenv("USER"))) {
    # batchtools asks the scheduler for the jobs of $USER: with it empty it
    # sees none and takes running jobs for lost ones. For this call it is
    # the user this process runs as.
    Sys.setenv(USER = Sys.info()[["effective_user"]])
    on.exit(if (is.na(user)) Sys.unsetenv("USER") else Sys.setenv(USER = user),
            add = TRUE)
  }
  for (attempt in 1:2) {
    res <- tryCatch(pool_dispatch(items, fun, shared, chunks, label, message, p,
                                  kind, restart, held),
                    pool_out_of_step = function(e) e)
    if (!inherits(res, "pool_out_of_step")) return(res)
    if (attempt == 2L || user_cluster()) stop(conditionMessage(res), call. = FALSE)
    # pool_cancel() set the workers up anew unless the plan is the call's own.
    if (!restart) {
      # plan() substitutes its argument: the stack is named, not a call.
      stack <- future::plan("list")
      future::plan(stack)
    }
  }
}

# The futures of one pass over the chunks (see pool_futures). While any may
# be out, leaving this function (an interrupt, an error) cancels them. Under
# plans on this machine each chunk notes its worker's process id in `board`
# (a folder of this session) while it runs, so that pool_cancel() can stop
# the workers busy with this call's chunks, including one whose future was
# being created when the call was interrupted. Polling waits longer between
# rounds on batch plans, where each round asks the scheduler (pool_poll).
pool_dispatch <- function(items, fun, shared, chunks, label, message, p, kind,
                          restart, held = NULL) {
  pool_calls$n <- pool_calls$n + 1L
  token <- paste(Sys.getpid(), pool_calls$n, as.numeric(Sys.time()))
  board <- if (kind %in% c("multicore", "local")) tempfile("corvane-pool")
  if (!is.null(board)) dir.create(board)
  fs <- list()
  out <- integer(0)
  done <- FALSE
  sent <- 0L
  back <- 0L
  on.exit({
    if (!done) {
      pool_cancel(fs[out], board, kind, restart, pending = sent - back)
      # The workers were set up anew or are busy: the release at the end of
      # the call has nothing to clear (the data go with the next chunk that
      # reaches a worker without them).
      if (!is.null(held)) held$sent <- FALSE
    }
    if (!is.null(board)) unlink(board, recursive = TRUE)
  }, add = TRUE)
  # The held fields travel with a chunk when the workers may not have them.
  common <- if (!is.null(held)) shared[held$fields]
  rest <- if (!is.null(held)) pool_unhold(shared[setdiff(names(shared), held$fields)])
          else shared
  with_data <- !is.null(held) && !isTRUE(held$sent)
  # A batch job has its cores to itself; on one machine the workers share them.
  pin <- kind != "batch"
  launch <- function(j, data) {
    keep <- if (!is.null(held)) list(key = held$key, data = if (data) common)
    globals <- list(items = items[chunks[[j]]],
                    fun = fun, shared = rest, message = message, p = p,
                    pin = pin, board = board, token = token, j = j, held = keep)
    future::future(
      get("pool_chunk", envir = asNamespace("corvane"))(
        seq_along(items), items, fun, shared, pin, message, p, board, c(token, j),
        held),
      globals = globals, packages = "corvane", seed = NULL, lazy = FALSE,
      label = sprintf("%s-%d", label, j))
  }
  # Under forks this process runs the first chunk (which holds the
  # heaviest item) itself once the others are out: it would wait for them
  # idle, and it runs the chunk without the fork's cost (the copy of every
  # page of its memory that the child writes to, its collector's included).
  here <- kind == "multicore" && length(chunks) > 1L
  out <- setdiff(seq_along(chunks), if (here) 1L)
  fs <- vector("list", length(chunks))
  for (j in out) {
    sent <- sent + 1L
    fs[[j]] <- launch(j, with_data)
  }
  if (with_data) held$sent <- TRUE
  left <- out
  # Collects the chunks that have come back: an error is signalled at once,
  # a chunk whose worker lacked the held fields is sent again with them.
  collect <- function() {
    ready <- left[vapply(fs[left], future::resolved, logical(1))]
    left <<- setdiff(left, ready)
    for (j in ready) {
      r <- pool_result(fs[[j]])
      if (any(vapply(r$conditions, function(c) inherits(c$condition, "error"),
                     logical(1))))
        future::value(fs[[j]])
      if (isTRUE(r$value[[1]]$missing)) {
        fs[[j]] <<- launch(j, TRUE)
        left <<- c(left, j)
      }
    }
    back <<- length(out) - length(left)
  }
  # Between its items, this process looks for a failed fork.
  mine <- if (here) pool_chunk(seq_along(chunks[[1L]]), items[chunks[[1L]]], fun, rest,
                               pin, message, p, NULL, c(token, 1L), check = collect)
  wait <- pool_poll(kind)
  while (length(left)) {
    t1 <- Sys.time()
    collect()
    if (length(left))
      Sys.sleep(wait(as.numeric(difftime(Sys.time(), t1, units = "secs"))))
  }
  res <- lapply(seq_along(fs), function(j) {
    r <- if (j %in% out) pool_result(fs[[j]], future::value)[[1]] else mine[[1]]
    if (!identical(r$token, c(token, as.character(j))) || isTRUE(r$missing))
      pool_out_of_step(sprintf("chunk %d came back with the answer to another call", j))
    r$index <- chunks[[j]][r$index]
    r$token <- NULL
    r
  })
  done <- TRUE
  res
}

# Whether the workers of a plan of this kind (plan_kind) are R sessions that
# stay up from one future to the next and so can keep held fields: those of
# multisession and of cluster plans, on this machine or others.
pool_keeps <- function(kind) {
  kind == "local" || (kind == "other" && inherits(future::plan("next"), "cluster"))
}

# A handle on the fields `fields` of the `shared` of the passes of one call
# (pool_map's `held`): its key, unique to this call, names them in the
# workers. Release it with pool_release() at the end of the call.
pool_hold <- function(fields) {
  pool_calls$n <- pool_calls$n + 1L
  h <- new.env(parent = emptyenv())
  h$key <- paste("held", Sys.getpid(), pool_calls$n, as.numeric(Sys.time()))
  h$fields <- fields
  h$sent <- FALSE
  h
}

# `shared` without the handle itself (field `held`): the handle stays here.
pool_unhold <- function(shared) shared[names(shared) != "held"]

# Clears the held fields of `held` from the workers of the plan in force:
# one future per worker, all made before any is collected, so that each
# goes to a worker of its own (a worker stays taken until its future is
# collected). Nothing to do when no chunk took the fields along, nor under
# `cores` (its plan ended with each pass). A worker lost meanwhile has
# nothing left to clear.
pool_release <- function(held, cores = NULL) {
  if (is.null(held) || !isTRUE(held$sent) || !is.null(cores)) return(invisible())
  held$sent <- FALSE
  if (!pool_keeps(plan_kind())) return(invisible())
  key <- held$key
  fs <- lapply(seq_len(future::nbrOfWorkers()), function(i) {
    tryCatch(future::future(get("pool_forget", envir = asNamespace("corvane"))(key),
                            globals = list(key = key), packages = "corvane",
                            seed = NULL, lazy = FALSE, label = "corvane-release"),
             FutureError = function(e) NULL)
  })
  for (f in fs) if (!is.null(f)) tryCatch(future::value(f), FutureError = function(e) NULL)
  invisible()
}

# What a worker holds for the calls of pool_hold(): at most one call's
# fields, under its key.
pool_store <- new.env()

# The held fields of `key` in this worker, or NULL.
pool_recall <- function(key) get0(key, envir = pool_store, inherits = FALSE)

# Keeps `data` under `key`, in place of anything held before.
pool_keep <- function(key, data) {
  rm(list = ls(pool_store, all.names = TRUE), envir = pool_store)
  assign(key, data, envir = pool_store)
}

# Drops the fields of `key` (run in a worker by pool_release).
pool_forget <- function(key) {
  if (exists(key, envir = pool_store, inherits = FALSE)) rm(list = key, envir = pool_store)
  invisible(TRUE)
}

# `fun` with its own variables only, in an environment whose parent is
# base's, for a progress message sent to the workers with each chunk: a
# closure whose environment leads to the package's namespace costs the
# creation of every future tens of milliseconds. `fun` may call base
# functions only.
detached <- function(fun) {
  environment(fun) <- list2env(as.list(environment(fun), all.names = TRUE),
                               parent = baseenv())
  fun
}

# The count of pool passes in this session, for the tokens of the chunks
# (the random stream is the user's and is not touched).
pool_calls <- new.env()
pool_calls$n <- 0L

# future's result (or value) of a chunk, with an unexpected answer from its
# worker signalled as a connection out of step.
pool_result <- function(f, get = future::result) {
  tryCatch(get(f), UnexpectedFutureResultError = function(e)
    pool_out_of_step(conditionMessage(e)))
}

pool_out_of_step <- function(why) {
  stop(structure(class = c("pool_out_of_step", "error", "condition"),
                 list(message = paste("corvane: a worker's connection was out of step:",
                                      why), call = NULL)))
}

# The pause between two rounds of polling, as a function of the seconds the
# last round took. Forks and R sessions answer in microseconds, and asking
# them (resolved()) already waits a little for each chunk still out: 5 ms. A batch scheduler is asked once per future per round
# (batchtools runs squeue), and its jobs take seconds to start: from 0.2 s
# the pause grows by a quarter each round up to 1 s, and is never shorter
# than three times the round, so that asking takes at most a quarter of the
# time. (A longer pause would delay every pass: the search waits for the
# last chunk of each pass before it makes the next.)
pool_poll <- function(kind) {
  if (kind != "batch") return(function(took) 0.005)
  pause <- 0.2
  function(took) {
    out <- max(pause, 3 * took)
    pause <<- min(1, pause * 1.25)
    out
  }
}

# How the plan in force runs its futures: "sequential", "multicore" (forked
# workers), "local" (R sessions on this machine: multisession, or a cluster
# of localhost nodes the package made), "batch" (jobs of a scheduler through
# future.batchtools) or "other" (remote sessions, a cluster the user made,
# other back ends).
plan_kind <- function() {
  if (no_plan()) return("sequential")
  ev <- future::plan("next")
  if (inherits(ev, "batchtools")) return("batch")
  if (inherits(ev, "sequential") || inherits(ev, "uniprocess")) return("sequential")
  if (inherits(ev, "multicore")) return("multicore")
  if (inherits(ev, "multisession")) return("local")
  if (inherits(ev, "cluster") && !user_cluster()) {
    w <- formals(ev)$workers
    w <- tryCatch(eval(w), error = function(e) NULL)
    if (is.numeric(w) || (is.character(w) &&
                          all(w %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))))
      return("local")
  }
  "other"
}

# Runs the items items[index] one after another, here or in a worker. With
# `pin` the BLAS runs on one thread for the chunk (its count restored after),
# so that the workers do not oversubscribe the cores. With `board` (a folder
# of the calling session on this machine) the chunk notes its process id
# there while it runs. With `held` (its key, and the held fields or NULL)
# the chunk's `shared` is completed by the held fields, those it brings
# (kept in this worker for the later passes) or those kept before; without
# them it runs nothing and answers `missing`. `check`, when given, is
# called after each item. Returns the indices, the values and the seconds
# of each item, and `token` as given.
pool_chunk <- function(index, items, fun, shared, pin, message, p, board = NULL,
                       token = NULL, held = NULL, check = NULL) {
  if (!is.null(held)) {
    data <- held$data
    if (is.null(data)) data <- pool_recall(held$key)
    else pool_keep(held$key, data)
    if (is.null(data)) return(list(list(index = index, missing = TRUE, token = token)))
    shared <- c(data, shared)
  }
  if (is.character(fun)) fun <- get(fun, envir = asNamespace("corvane"), mode = "function")
  if (!is.null(board)) {
    mark <- file.path(board, Sys.getpid())
    if (isTRUE(tryCatch(file.create(mark), warning = function(w) FALSE,
                        error = function(e) FALSE)))
      on.exit(unlink(mark), add = TRUE)
  }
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
    if (!is.null(check)) check()
  }
  list(list(index = index, values = values, seconds = secs, token = token))
}

# Stops the chunks of `fs` that have not come back, quickly, and leaves the
# plan usable. future offers no way to cancel a running future, and a worker
# interrupted in the middle of a message leaves its connection unreadable,
# so every later future on that plan would wait for ever or read the wrong
# answer. So:
# - on this machine (forks, R sessions), the workers that noted a chunk of
#   this call on `board` are killed (`pending` chunks were sent and not seen
#   back). Forked workers are then collected
#   (future::resetWorkers; their futures fail, and parallel warns that they
#   delivered nothing: both expected, both dropped). A plan of R sessions is
#   set up anew, the same strategy with new workers, unless `restart` is
#   FALSE (the caller puts another plan in force anyway);
# - on a batch scheduler, the jobs not done are cancelled (batchtools::killJobs
#   on the registry of each future: future.batchtools has no cancel of its
#   own) and their futures collected;
# - remote sessions the package started are set up anew like local ones; the
#   workers of a cluster the user made (plan(cluster, workers = cl)) are
#   neither killed nor replaced: they are the user's to stop.
pool_cancel <- function(fs, board, kind, restart = TRUE, pending = 0L) {
  quiet <- function(expr)
    withCallingHandlers(tryCatch(expr, error = function(e) NULL),
                        warning = function(w) invokeRestart("muffleWarning"),
                        message = function(m) invokeRestart("muffleMessage"))
  if (!is.null(board)) {
    # A chunk just sent may not have noted its worker yet: up to 1 s for the
    # `pending` chunks (sent, not seen back) to show.
    for (i in 1:50) {
      if (length(list.files(board)) >= pending) break
      Sys.sleep(0.02)
    }
    pids <- suppressWarnings(as.integer(list.files(board)))
    pids <- pids[!is.na(pids) & pids != Sys.getpid()]
    if (length(pids)) tools::pskill(pids, tools::SIGKILL)
  }
  if (kind == "multicore") {
    for (f in fs) quiet(future::result(f))
    quiet(future::resetWorkers(future::plan("next")))
    return(invisible())
  }
  if (kind == "batch") {
    for (f in fs) {
      if (!is.null(f$result)) next
      reg <- f$config$reg
      if (inherits(reg, "Registry") && requireNamespace("batchtools", quietly = TRUE))
        quiet(batchtools::killJobs(ids = f$config$jobid, reg = reg))
      quiet(future::result(f))
    }
    return(invisible())
  }
  if (kind %in% c("local", "other") && !user_cluster() && restart) {
    stack <- future::plan("list")
    future::plan(stack)
  }
  invisible()
}

# A plan is set through the future package alone: future::plan(), or the
# option future.plan or variable R_FUTURE_PLAN that future reads as it
# loads. So while future is not loaded and neither names a plan, the plan
# is sequential, and the call need not load future (its namespace and those
# it imports take about 6 MB): TRUE then.
no_plan <- function()
  !isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
    !nzchar(Sys.getenv("R_FUTURE_PLAN"))

# The workers of the plan in force (future::nbrOfWorkers()), 1 without one.
plan_workers <- function() if (no_plan()) 1L else future::nbrOfWorkers()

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

# R sessions started as workers (multisession, a cluster of R sessions) talk
# to this session over sockets that parallelly opens with TCP_NODELAY on the
# workers' side only, as R's option `socketOptions` says there. On this
# side, without it, the last part of every future sent waits for the
# worker's delayed acknowledgement (about 40 ms on Linux), which the pool's
# passes, a few milliseconds of work each on small data, would pay at every
# chunk. So the option is set here too, when the user has not set it, for
# the connections of the plans made after the package is loaded.
.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("socketOptions"))) options(socketOptions = "no-delay")
}
