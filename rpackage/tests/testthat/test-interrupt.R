# Ctrl-C during a long accelerated fit: a child R process runs a fit that
# would take minutes, gets SIGINT, and must stop within about a second with
# an interrupt condition and go on evaluating. Under method "squarem" the
# engine is called once per iteration and R sees the interrupt between calls,
# never inside the compiled code (the plain "em" method is one compiled call
# per start).
test_that("an interrupt stops a long fit promptly and leaves the session usable", {
  skip_on_os("windows")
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
    "t0 <- proc.time()[[3]]",
    "res <- tryCatch({",
    "  corvane(sim$y, g = 3, times = sim$times, u = ~ poly(times, 1, raw = TRUE),",
    "          ncov = 'unrestricted', nstart = 1, seed = 3,",
    "          control = corvane_control(itmax = 1e7, tol = 0, method = 'squarem'))",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    sprintf("writeLines(c(res, as.character(sum(1:10))), '%s')", mark)), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system(sprintf("R_LIBS='%s' '%s' '%s' > '%s' 2>&1", libs, rscript, script,
                 file.path(dir, "log")), wait = FALSE)
  for (i in 1:300) if (file.exists(pidf) && length(readLines(pidf)) == 1L) break else Sys.sleep(0.1)
  expect_true(file.exists(pidf))
  pid <- as.integer(readLines(pidf))
  Sys.sleep(1.5)
  expect_false(file.exists(mark))  # still fitting
  tools::pskill(pid, tools::SIGINT)
  t0 <- Sys.time()
  for (i in 1:100) if (file.exists(mark) && length(readLines(mark)) == 2L) break else Sys.sleep(0.05)
  waited <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  expect_true(file.exists(mark), info = paste(readLines(file.path(dir, "log")), collapse = "\n"))
  if (!file.exists(mark)) tools::pskill(pid, tools::SIGKILL)
  expect_identical(readLines(mark), c("interrupted", "55"))
  expect_lt(waited, 1.5)
})
