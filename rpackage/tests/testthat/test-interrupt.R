# Ctrl-C during a long fit: a child R process runs a fit that would take
# minutes, gets SIGINT, and must stop promptly (within 10 s on a loaded
# machine) with an interrupt condition and go on evaluating. The engine is
# driven from R, once per iteration under method "squarem" and in pieces of
# 50 iterations under "em", so R sees the interrupt between calls, never
# inside the compiled code.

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
  # A singular-boundary fit (the slope variance goes to 0) with tol = 0
  # never meets its stopping rule.
  writeLines(c(
    "suppressPackageStartupMessages(library(corvane))",
    "sim <- simulate_profiles(n = 80, g = 3, m = 10, seed = 5)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", pidf),
    "res <- tryCatch({",
    "  corvane(sim$y, g = 3, times = sim$times, u = ~ poly(times, 1, raw = TRUE),",
    "          ncov = 'unrestricted', nstart = 1, seed = 3,",
    sprintf("          control = corvane_control(itmax = 1e6, tol = 0, method = '%s'))", method),
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    sprintf("writeLines(c(res, as.character(sum(1:10))), '%s')", mark)), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- file.path(dir, "log")
  system(sprintf("R_LIBS='%s' OPENBLAS_NUM_THREADS=1 '%s' '%s' > '%s' 2>&1", libs,
                 rscript, script, log), wait = FALSE)
  for (i in 1:300) if (file.exists(pidf) && length(readLines(pidf)) == 1L) break else Sys.sleep(0.1)
  if (!file.exists(pidf)) return(list(started = FALSE, log = readLines(log)))
  pid <- as.integer(readLines(pidf))
  Sys.sleep(1.5)
  early <- file.exists(mark)
  tools::pskill(pid, tools::SIGINT)
  t0 <- Sys.time()
  for (i in 1:400) if (file.exists(mark) && length(readLines(mark)) == 2L) break else Sys.sleep(0.05)
  waited <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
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
