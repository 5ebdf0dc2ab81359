# Ctrl-C during a long fit: a child R process runs a fit that would take
# minutes, gets SIGINT, and must stop promptly (within 10 s on a loaded
# machine) with an interrupt condition and go on evaluating. The engine is
# driven from R in pieces of about 0.1 s under either method, so R sees the
# interrupt between calls, never inside the compiled code.

# Starts Rscript on `script` in the background, with this session's
# libraries and one BLAS thread, its output to `log`; the pid the child
# writes to `pidf` once it runs (NA when it has not within `wait` seconds).
launch_child <- function(script, pidf, log, wait) {
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system(sprintf("R_LIBS='%s' OPENBLAS_NUM_THREADS=1 '%s' '%s' > '%s' 2>&1", libs,
                 rscript, script, log), wait = FALSE)
  for (i in seq_len(10 * wait))
    if (file.exists(pidf) && length(readLines(pidf)) == 1L) break else Sys.sleep(0.1)
  if (!file.exists(pidf)) return(NA_integer_)
  as.integer(readLines(pidf))
}

# Waits up to `wait` seconds for the file `mark` to hold n lines; the
# seconds it waited.
await_lines <- function(mark, n, wait) {
  t0 <- Sys.time()
  for (i in seq_len(20 * wait))
    if (file.exists(mark) && length(readLines(mark)) == n) break else Sys.sleep(0.05)
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}

# Starts the fit in a child process, interrupts it after 1.5 s and returns
# what the child wrote (its verdict and a sum evaluated after it), the
# seconds it took to answer, and its log.
interrupt_fit <- function(method) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pidf <- file.path(dir, "pid")
  mark <- file.path(dir, "marker")
  script <- file.path(dir, "child.R")
  # A fit whose slope variance goes to 0, with tol = 0: plain EM creeps
  # toward that boundary for good, and the accelerated fit, which steps onto
  # it, is repeated, so the child is still fitting when it is interrupted.
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    "sim <- simulate_profiles(n = 80, g = 3, m = 10, seed = 5)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", pidf),
    "res <- tryCatch({",
    "  for (i in 1:10000)",
    "  corvane(sim$y, g = 3, times = sim$times, u = ~ poly(times, 1, raw = TRUE),",
    "          ncov = 'unrestricted', nstart = 1, seed = 3,",
    sprintf("          control = corvane_control(itmax = 1e6, tol = 0, method = '%s'))", method),
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    sprintf("writeLines(c(res, as.character(sum(1:10))), '%s')", mark)), script)
  log <- file.path(dir, "log")
  pid <- launch_child(script, pidf, log, 30)
  if (is.na(pid)) return(list(started = FALSE, log = readLines(log)))
  Sys.sleep(1.5)
  early <- file.exists(mark)
  tools::pskill(pid, tools::SIGINT)
  waited <- await_lines(mark, 2L, 20)
  out <- if (file.exists(mark)) readLines(mark) else {
    tools::pskill(pid, tools::SIGKILL)
    character(0)
  }
  list(started = TRUE, early = early, out = out, waited = waited,
       log = paste(readLines(log), collapse = "\n"))
}

test_that("an interrupt stops a long fit promptly and leaves the session usable", {
  skip_on_os("windows")
  for (method in c("squarem", "em")) {
    r <- interrupt_fit(method)
    expect_true(r$started, info = method)
    expect_false(r$early, info = method)  # still fitting when interrupted
    expect_identical(r$out, c("interrupted", "55"), info = paste(method, r$log))
    expect_lt(r$waited, 10)
  }
})

# Ctrl-C while the starts run on workers: a child runs a fit that would take
# minutes on two workers (R sessions under plan(multisession), or forked with
# cores = 2), is interrupted once its starts run, and then, in the same
# session and under the plan it had, runs a short fit and a plain future.
# Both must return at once, and the workers that ran the long starts must
# have stopped (killed: gone or a zombie) rather than compute on to the end.

# The state letter and parent of a process, from /proc (NULL when gone).
proc_stat <- function(pid) {
  f <- sprintf("/proc/%s/stat", pid)
  line <- tryCatch(readLines(f, warn = FALSE), error = function(e) character(0),
                   warning = function(w) character(0))
  if (!length(line)) return(NULL)
  fields <- strsplit(sub(".*\\) ", "", line[1]), " ")[[1]]
  list(state = fields[1], ppid = as.integer(fields[2]))
}

# The running children of a process: the workers it forked.
running_children <- function(pid) {
  all <- as.integer(list.files("/proc", pattern = "^[0-9]+$"))
  kids <- Filter(function(p) {
    st <- proc_stat(p)
    !is.null(st) && st$ppid == pid && st$state %in% c("R", "S", "D")
  }, all)
  as.integer(kids)
}

interrupt_pool <- function(plan) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pidf <- file.path(dir, "pid")
  workf <- file.path(dir, "workers")
  mark <- file.path(dir, "marker")
  script <- file.path(dir, "child.R")
  setup <- switch(plan,
    # Two futures at once take both workers: their process ids.
    multisession = c(
      "future::plan(future::multisession, workers = 2)",
      "cores <- NULL",
      "w <- lapply(1:2, function(i) future::future(Sys.getpid()))",
      sprintf("writeLines(as.character(sapply(w, future::value)), '%s')", workf)),
    forked = "cores <- 2L")
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    setup,
    "sim <- simulate_profiles(n = 80, g = 3, m = 10, seed = 5)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", pidf),
    "res <- tryCatch({",
    "  corvane(sim$y, g = 3, times = sim$times, u = ~ poly(times, 1, raw = TRUE),",
    "          ncov = 'unrestricted', nstart = 4, seed = 3, cores = cores,",
    # Plain EM to rounding, with random partitions among the starts, keeps
    # both workers busy for far longer than the wait below: under SQUAREM
    # one worker's single start could converge before it.
    "          control = corvane_control(itmax = 1e6, tol = 0, method = 'em', random = 6))",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "t0 <- Sys.time()",
    "small <- corvane(sim$y[1:30, ], g = 2, times = sim$times, nstart = 2,",
    "                 seed = 1, cores = cores)",
    "one <- future::value(future::future(1))",
    "waited <- as.numeric(difftime(Sys.time(), t0, units = 'secs'))",
    sprintf("writeLines(c(res, one, future::nbrOfWorkers(), waited), '%s')", mark)),
    script)
  log <- file.path(dir, "log")
  pid <- launch_child(script, pidf, log, 60)
  if (is.na(pid)) return(list(started = FALSE, log = readLines(log)))
  Sys.sleep(2.5)
  workers <- if (plan == "multisession") as.integer(readLines(workf))
             else running_children(pid)
  tools::pskill(pid, tools::SIGINT)
  waited <- await_lines(mark, 4L, 30)
  states <- vapply(workers, function(p) {
    st <- proc_stat(p)
    if (is.null(st)) "gone" else st$state
  }, "")
  out <- if (file.exists(mark)) readLines(mark) else {
    tools::pskill(pid, tools::SIGKILL)
    tools::pskill(workers, tools::SIGKILL)
    character(0)
  }
  list(started = TRUE, out = out, waited = waited, workers = states,
       log = paste(readLines(log), collapse = "\n"))
}

test_that("an interrupt under parallel workers stops them and leaves the plan usable", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc to read the workers from")
  for (plan in c("multisession", "forked")) {
    if (plan == "forked" && !parallelly::supportsMulticore()) next
    r <- interrupt_pool(plan)
    if (!r$started) skip(paste("the child could not start its workers:", r$log))
    info <- paste(plan, r$log)
    # Under forks the calling process runs one of the two chunks itself.
    expect_length(r$workers, if (plan == "forked") 1L else 2L)
    expect_identical(r$out[1:3],
                     c("interrupted", "1", if (plan == "forked") "1" else "2"),
                     info = info)
    # The short fit and the future took seconds, not the workers' remaining time.
    expect_lt(as.numeric(r$out[4]), 10)
    expect_lt(r$waited, 15)
    expect_true(all(r$workers %in% c("gone", "Z")),
                info = paste(info, paste(r$workers, collapse = " ")))
  }
})

# An interrupt that arrives while a piece of plain EM runs is raised as soon
# as the piece returns: R's evaluator alone looks for it only every thousand
# or so evaluations, which a loop of pieces with little R code between them
# reaches only after many pieces (seconds on a large fit). The child makes
# the interrupt itself, inside the third piece (a wrapper of the engine call
# signals its own process), and counts the pieces that ran: no other piece
# may start. Counting pieces rather than seconds keeps the test independent
# of the machine's load.
test_that("an interrupt during a piece of plain EM stops the run before the next piece", {
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    "sim <- simulate_profiles(n = 80, g = 3, m = 10, seed = 5)",
    "des <- corvane:::build_designs(sim$times, NULL, ~ poly(times, 1, raw = TRUE), NULL, NULL)",
    "st <- corvane:::start_from_partition(sim$y, des, sim$cluster, 3L, 1e-6)",
    "ctl <- list(ncov = 3L, cflag = 0L)",
    "eng <- corvane:::engine_new(sim$y, des, 3L, ctl)",
    "par <- corvane:::full_start(st, 3L, 2L)",
    "ns <- asNamespace('corvane')",
    "orig <- ns$engine_run",
    "pieces <- 0L",
    "unlockBinding('engine_run', ns)",
    "assign('engine_run', function(...) {",
    "  pieces <<- pieces + 1L",
    "  r <- orig(...)",
    "  if (pieces == 3L) tools::pskill(Sys.getpid(), tools::SIGINT)",
    "  r",
    "}, envir = ns)",
    # One iteration per piece (seconds = 0), tol = 0 and a slope variance
    # creeping to its boundary: the run would go on
    # for a million pieces.
    "res <- tryCatch({corvane:::em_run(eng, par, 1000000L, 0, rule = 1L, seconds = 0); 'finished'},",
    "                interrupt = function(e) 'interrupted')",
    sprintf("writeLines(c(res, pieces), '%s')", out)), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- system2(rscript, script, stdout = TRUE, stderr = TRUE,
                 env = c(sprintf("R_LIBS='%s'", libs), "OPENBLAS_NUM_THREADS=1"))
  expect_identical(readLines(out), c("interrupted", "3"), info = paste(log, collapse = "\n"))
})

# Interrupts at random times under plan(multisession, workers = 2): a child
# session runs `trials` long fits (over several g, so that the interrupt may
# land while the partitions are made, a race or a neighbour pass runs, a
# future is being sent or a result read), each interrupted after a random
# 0.2-3 s, and after each, in the same session, a short fit and a plain
# future. Every short fit must return the fit it gives sequentially, and no
# worker that ran before an interrupt may be left running after it (gone or
# a zombie): the plan has the same two workers or two new ones. Returns per
# trial the delay, what the child wrote and the states of the workers
# it had before the trial, and the log.
interrupt_trials <- function(trials, seed) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pidf <- file.path(dir, "pid")
  script <- file.path(dir, "child.R")
  go <- function(k) file.path(dir, sprintf("go-%d", k))
  done <- function(k) file.path(dir, sprintf("done-%d", k))
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    "sim <- simulate_profiles(n = 3000, g = 4, m = 24, seed = 5)",
    "small <- function() corvane(sim$y[1:40, ], g = 2, times = sim$times, nstart = 2, seed = 1)",
    "ref <- small()",
    "future::plan(future::multisession, workers = 2)",
    "pids <- function() { w <- lapply(1:2, function(i) future::future(Sys.getpid()))",
    "                     sapply(w, future::value) }",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", pidf),
    sprintf("for (k in seq_len(%d)) {", trials),
    "  before <- pids()",
    sprintf("  writeLines(as.character(before), file.path('%s', sprintf('go-%%d', k)))", dir),
    "  res <- tryCatch({",
    "    corvane(sim$y, g = 2:5, times = sim$times, nstart = 6, seed = k,",
    "            control = corvane_control(itmax = 1e6, tol = 0, method = 'em'))",
    "    'finished'",
    "  }, interrupt = function(e) 'interrupted')",
    "  out <- tryCatch({",
    "    f <- small()",
    "    same <- identical(f$models, ref$models) && identical(f$criteria, ref$criteria)",
    "    c(if (same) 'same' else 'different', future::value(future::future(1)),",
    "      future::nbrOfWorkers(), paste(pids(), collapse = ' '))",
    "  }, error = function(e) c('error', conditionMessage(e)))",
    sprintf("  writeLines(c(res, out), file.path('%s', sprintf('done-%%d', k)))", dir),
    "}"), script)
  log <- file.path(dir, "log")
  pid <- launch_child(script, pidf, log, 60)
  if (is.na(pid)) return(list(started = FALSE, log = readLines(log)))
  set.seed(seed)
  delays <- round(stats::runif(trials, 0.2, 3), 2)
  out <- vector("list", trials)
  for (k in seq_len(trials)) {
    if (await_lines(go(k), 2L, 60) >= 60) break
    Sys.sleep(delays[k])
    tools::pskill(pid, tools::SIGINT)
    await_lines(done(k), 5L, 60)
    before <- as.integer(readLines(go(k)))
    after <- if (file.exists(done(k))) readLines(done(k)) else character(0)
    now <- if (length(after) == 5L) as.integer(strsplit(after[5], " ")[[1]]) else integer(0)
    states <- vapply(setdiff(before, now), function(p) {
      st <- proc_stat(p)
      if (is.null(st)) "gone" else st$state
    }, "")
    out[[k]] <- list(delay = delays[k], out = after, left = states)
    if (length(after) != 5L) break
  }
  if (!is.null(proc_stat(pid))) tools::pskill(pid, tools::SIGKILL)
  list(started = TRUE, trials = out, log = paste(readLines(log), collapse = "\n"))
}

test_that("interrupts at random times under multisession leave a plan that works", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc to read the workers from")
  trials <- as.integer(Sys.getenv("CORVANE_INTERRUPT_TRIALS", "4"))
  r <- interrupt_trials(trials, seed = 26)
  if (!r$started) skip(paste("the child could not start its workers:", r$log))
  for (k in seq_len(trials)) {
    t <- r$trials[[k]]
    info <- paste("trial", k, "after", t$delay, "s:", paste(t$out, collapse = " | "), r$log)
    expect_false(is.null(t), info = info)
    expect_identical(t$out[2:4], c("same", "1", "2"), info = info)
    expect_true(all(t$left %in% c("gone", "Z")),
                info = paste(info, paste(names(t$left), t$left, collapse = " ")))
  }
})
