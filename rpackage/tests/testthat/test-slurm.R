# The search on a Slurm cluster through future.batchtools, with the job
# template the package ships. Runs where a cluster answers: SLURM_CONF names
# its configuration (tools/slurm.sh starts one of three nodes on this
# machine, and the CI sets CORVANE_SLURM_REQUIRED, under which a cluster
# that does not answer is a failure, not a skip). Each future is one Slurm
# job; the registries go to a folder of this session, which the nodes of a
# one-machine cluster share.

slurm_plan <- function(workers = 3) {
  future::plan(future.batchtools::batchtools_slurm,
               template = system.file("batchtools", "slurm.tmpl", package = "corvane"),
               workers = workers, resources = list(ncpus = 1, memory = 500),
               scheduler.latency = 0.2, fs.latency = 5)
}

# future warns that it does not know the two latency arguments, which it
# passes on to batchtools all the same.
on_slurm <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("unknown future arguments", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

slurm_ready <- function() {
  required <- nzchar(Sys.getenv("CORVANE_SLURM_REQUIRED"))
  why <- if (!requireNamespace("future.batchtools", quietly = TRUE) ||
             !requireNamespace("batchtools", quietly = TRUE))
    "future.batchtools is not installed"
  else if (!nzchar(Sys.getenv("SLURM_CONF")) || !nzchar(Sys.which("sinfo")))
    "no Slurm cluster configured (SLURM_CONF; tools/slurm.sh starts one)"
  else {
    st <- suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE,
                                   stderr = TRUE))
    if (!any(st %in% c("idle", "mix", "alloc"))) paste("the cluster does not answer:", st)
  }
  if (is.null(why)) return(invisible(TRUE))
  if (required) stop(why) else skip(why)
}

# The jobs the cluster still lists whose job scripts lie under `cache` (the
# registries of this test's futures).
slurm_jobs <- function(cache) {
  out <- suppressWarnings(system2("squeue", c("-h", "-o", "'%i|%o'"), stdout = TRUE,
                                  stderr = TRUE))
  out[startsWith(sub("^[^|]*[|]", "", out), normalizePath(cache, mustWork = FALSE))]
}

test_that("a fit on a Slurm cluster is the sequential fit, with $USER empty too", {
  slurm_ready()
  old <- future::plan()
  user <- Sys.getenv("USER", unset = NA)
  cache <- tempfile("future-cache")
  op <- options(future.cache.path = cache, future.delete = TRUE)
  on.exit({
    future::plan(old)
    options(op)
    if (is.na(user)) Sys.unsetenv("USER") else Sys.setenv(USER = user)
    unlink(cache, recursive = TRUE)
  }, add = TRUE)
  args <- list(y = sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 7)
  future::plan(future::sequential)
  ref <- fit_quietly(do.call(corvane, args))
  on_slurm(slurm_plan())
  # A shell that is not a login shell may have no $USER; the scheduler's
  # list of jobs is asked for that user's.
  Sys.setenv(USER = "")
  f <- on_slurm(fit_quietly(do.call(corvane, args)))
  expect_identical(f$criteria, ref$criteria)
  expect_identical(f$models, ref$models)
  expect_identical(f$z, ref$z)
  expect_identical(Sys.getenv("USER"), "")
  # With bursts (as from 500 profiles up) a job runs a whole phase of rounds
  # of its g, and the limit across g parks starts of g = 4 at a checkpoint
  # between phases: the same fit as sequential, where every round is a pass.
  rounds <- modifyList(args, list(control = corvane_control(burst = 5)))
  f <- on_slurm(fit_quietly(do.call(corvane, rounds)))
  future::plan(future::sequential)
  ref <- fit_quietly(do.call(corvane, rounds))
  expect_identical(f$criteria, ref$criteria)
  expect_identical(f$models, ref$models)
  expect_length(slurm_jobs(cache), 0L)
})

test_that("an error in one job cancels the others on the cluster", {
  slurm_ready()
  old <- future::plan()
  cache <- tempfile("future-cache")
  op <- options(future.cache.path = cache, future.delete = TRUE)
  on.exit({
    future::plan(old)
    options(op)
    unlink(cache, recursive = TRUE)
  }, add = TRUE)
  on_slurm(slurm_plan())
  # Item 2 fails as soon as its job runs; the others would run 5 minutes.
  fails <- function(item, shared) {
    if (item == 2L) stop("item 2 cannot be fitted")
    Sys.sleep(300)
    item
  }
  t0 <- Sys.time()
  expect_error(on_slurm(corvane:::pool_map(as.list(1:3), fails, list())),
               "item 2 cannot be fitted")
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 120)
  # The two sleeping jobs were cancelled: the queue empties within seconds.
  for (i in 1:60) if (length(slurm_jobs(cache))) Sys.sleep(0.5) else break
  expect_length(slurm_jobs(cache), 0L)
  # And the plan takes the next call.
  expect_identical(unlist(on_slurm(corvane:::pool_map(as.list(c(1L, 3L)),
                                                      function(i, s) i * 2L, list()))),
                   c(2L, 6L))
})
