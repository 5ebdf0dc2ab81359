set.seed(606)

# The starts run under the future plan in force. Every back end must give
# the same fit, bit for bit, as running them one after another here: the
# seeds are fixed up front and each start sets its own. The workers of the
# multisession and cluster plans are new R sessions that load the installed
# package (the test scripts install it into a library named by R_LIBS, which
# the workers inherit).
backend_args <- list(y = sim3$y, g = 1:4, times = sim3$times, nstart = 5,
                     seed = 99)
backend_ref <- fit_quietly(do.call(corvane, backend_args))

expect_same_fit <- function(f, ref, info) {
  expect_identical(f$criteria, ref$criteria, info = info)
  expect_identical(f$models, ref$models, info = info)
  expect_identical(f$z, ref$z, info = info)
  expect_identical(f$parameters, ref$parameters, info = info)
  expect_identical(f$start_seed, ref$start_seed, info = info)
}

test_that("sequential, multisession, localhost cluster and cores = 2 give identical fits", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  plans <- list(
    sequential = function() future::plan(future::sequential),
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster,
                                      workers = rep("localhost", 2))
  )
  for (nm in names(plans)) {
    plans[[nm]]()
    f <- fit_quietly(do.call(corvane, backend_args))
    expect_same_fit(f, backend_ref, nm)
  }
  # cores = k sets a local plan for the call and puts back the one in force.
  future::plan(future::sequential)
  before <- future::plan()
  f <- fit_quietly(do.call(corvane, c(backend_args, cores = 2)))
  expect_same_fit(f, backend_ref, "cores = 2")
  expect_identical(class(future::plan()), class(before))
  expect_equal(future::nbrOfWorkers(), 1)
  # cores = 1 runs sequentially even under a parallel plan, and restores it.
  future::plan(future::multisession, workers = 2)
  f <- fit_quietly(do.call(corvane, c(backend_args, cores = 1)))
  expect_same_fit(f, backend_ref, "cores = 1")
  expect_equal(future::nbrOfWorkers(), 2)
  # A fit of one g runs its rounds through the pool, one item per start,
  # as a fit over several g does: the same fit on every back end.
  one_g <- modifyList(backend_args, list(g = 3))
  f <- fit_quietly(do.call(corvane, one_g))
  future::plan(future::sequential)
  expect_same_fit(f, fit_quietly(do.call(corvane, one_g)), "one g")
  # With bursts (as from 500 profiles up) every round is one pass of the
  # pool over the running starts of every g, and g = 4 falls out of reach of
  # the best criterion value at a checkpoint between rounds: the same fit
  # there too.
  rounds <- modifyList(backend_args, list(control = corvane_control(burst = 5)))
  ref <- fit_quietly(do.call(corvane, rounds))
  future::plan(future::multisession, workers = 2)
  expect_same_fit(fit_quietly(do.call(corvane, rounds)), ref, "bursts, multisession")
  # The workers held y and the designs between the passes, and hold
  # nothing of the call once it is over (two futures made before either is
  # collected run on the two workers).
  held <- lapply(1:2, function(i) future::future(length(ls(corvane:::pool_store))))
  expect_identical(vapply(held, future::value, integer(1)), c(0L, 0L))
  future::plan(future::cluster, workers = rep("localhost", 2))
  expect_same_fit(fit_quietly(do.call(corvane, rounds)), ref, "bursts, cluster")
  future::plan(future::sequential)
  expect_same_fit(fit_quietly(do.call(corvane, c(rounds, cores = 2))), ref,
                  "bursts, cores = 2")
})

test_that("the fit does not depend on the session's random number generator", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG", "Box-Muller", "Rejection")
  set.seed(3)
  before <- .Random.seed
  f <- fit_quietly(do.call(corvane, backend_args))
  expect_same_fit(f, backend_ref, "L'Ecuyer-CMRG session")
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("L'Ecuyer-CMRG", "Box-Muller", "Rejection"))
})

test_that("progress is reported once per start and round of each pass, on every back end", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  args <- list(y = sim3$y, g = 2:4, times = sim3$times, nstart = 4, seed = 1,
               verbose = FALSE)
  pat <- paste0("^g = ([234]), start ([0-9]+), (first pass|neighbour pass [0-9]|resumed pass), ",
                "round ([0-9]+): [0-9.]+ s \\([0-9.]+ s since the search began\\)$")
  seen <- list()
  for (nm in c("sequential", "multisession")) {
    if (nm == "sequential") future::plan(future::sequential)
    else future::plan(future::multisession, workers = 2)
    msgs <- progress_messages(f <- fit_quietly(do.call(corvane, args)))
    expect_true(all(grepl(pat, msgs)), info = paste(nm, msgs, collapse = "\n"))
    # The first round of the first pass runs every start of every g once;
    # every start runs in the first round of one pass, and no start twice
    # in one round of one pass.
    key <- sub(pat, "\\1-\\2-\\3-\\4", msgs)
    expect_false(anyDuplicated(key) > 0L, info = nm)
    first <- msgs[sub(pat, "\\3-\\4", msgs) == "first pass-1"]
    expect_identical(sort(unique(sub(pat, "\\1", first))), c("2", "3", "4"), info = nm)
    expect_identical(sum(sub(pat, "\\4", msgs) == "1"), sum(f$criteria$starts), info = nm)
    seen[[nm]] <- sort(key)
  }
  # The same races wherever they run.
  expect_identical(seen$multisession, seen$sequential)
})

test_that("a verbose fit prints one line per g (per model and g), whatever the back end", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  y <- simulate_profiles(n = 12, g = 2, m = 6, seed = 3)$y[1:4, ]
  cases <- list(
    list(plan = "sequential", args = list(y = sim3$y, g = 2:4, times = sim3$times,
                                          nstart = 3),
         lines = c("^g = 2: [0-9]+ starts?, best loglik -[0-9]+\\.[0-9], [0-9]+\\.[0-9] s$",
                   "^g = 3: [0-9]+ starts?, best loglik -[0-9]+\\.[0-9], [0-9]+\\.[0-9] s$",
                   "^g = 4: [0-9]+ starts?, best loglik -[0-9]+\\.[0-9], [0-9]+\\.[0-9] s$")),
    list(plan = "multisession", args = list(y = sim3$y, g = c(1, 3), times = sim3$times,
                                            nstart = 2),
         lines = c("^g = 1: 1 start, best loglik", "^g = 3: [12] starts?, best loglik")),
    # Failed starts are counted on the line of their g.
    list(plan = "sequential", args = list(y = y, g = 4, times = 0:5, nstart = 4,
                                          control = corvane_control(random = 2)),
         lines = "^g = 4: 4 starts \\(2 failed\\), best loglik"),
    list(plan = "sequential", args = list(y = sim3$y, g = 2:3, times = sim3$times,
                                          nstart = 2, ncov = c("common", "none")),
         lines = c("^model 'common, no shared', g = 2: [0-9]+ starts?",
                   "^model 'common, no shared', g = 3: [0-9]+ starts?",
                   "^model 'none, no shared', g = 2: [0-9]+ starts?",
                   "^model 'none, no shared', g = 3: [0-9]+ starts?"))
  )
  for (cs in cases) {
    if (cs$plan == "sequential") future::plan(future::sequential)
    else future::plan(future::multisession, workers = 2)
    args <- c(cs$args, list(seed = 1, verbose = TRUE))
    out <- capture.output(f <- suppressWarnings(do.call(corvane, args)), type = "output")
    info <- paste(c(cs$plan, out), collapse = "\n")
    expect_length(out, length(cs$lines))
    expect_true(all(vapply(seq_along(cs$lines), function(i) grepl(cs$lines[i], out[i]),
                           logical(1))), info = info)
    # The printed log-likelihoods are those of the fits.
    ll <- as.numeric(sub(".*best loglik (-?[0-9.]+),.*", "\\1", out))
    tab <- f$model_table
    expect_true(all(abs(ll - tab$loglik) <= 0.05 + 1e-9), info = info)
    # Without verbose nothing is printed.
    args$verbose <- FALSE
    expect_length(capture.output(invisible(suppressWarnings(do.call(corvane, args)))), 0L)
  }
})

test_that("starts on several workers run their BLAS on one thread, restored after", {
  skip_if(corvane:::blas_threads() < 0L, "this BLAS has no run-time thread control")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # Workers started with up to three BLAS threads (OpenBLAS caps the count
  # at the cores it sees, so the count they begin with is read first); each
  # start reports the count it ran with, in its worker.
  env <- Sys.getenv("OPENBLAS_NUM_THREADS", unset = NA)
  Sys.setenv(OPENBLAS_NUM_THREADS = "3")
  future::plan(future::multisession, workers = 2)
  if (is.na(env)) Sys.unsetenv("OPENBLAS_NUM_THREADS")
  else Sys.setenv(OPENBLAS_NUM_THREADS = env)
  # Two futures made before either is collected run on the two workers.
  each_worker <- function() {
    fs <- lapply(1:2, function(i) future::future(corvane:::blas_threads()))
    vapply(fs, future::value, integer(1))
  }
  before <- each_worker()
  skip_if(any(before < 2L), "the workers' BLAS runs one thread already")
  report <- function(item, shared) corvane:::blas_threads()
  during <- corvane:::pool_map(as.list(1:4), report, list(y = sim3$y))
  expect_identical(unlist(during), rep(1L, 4))
  expect_identical(each_worker(), before)
  # A sequential plan leaves this session's BLAS alone.
  future::plan(future::sequential)
  here <- corvane:::blas_threads()
  seq_run <- corvane:::pool_map(list(1), report, list(y = sim3$y))
  expect_identical(seq_run[[1]], here)
})

test_that("a fit is the same whatever the BLAS thread count, which comes back after", {
  skip_if(corvane:::blas_threads() < 0L, "this BLAS has no run-time thread control")
  before <- corvane:::blas_threads()
  on.exit(corvane:::blas_threads(max(before, 1L)), add = TRUE)
  # Blocks of 2000 profiles are large enough for a threaded BLAS to split
  # its products, and so to change their rounding.
  big <- simulate_profiles(n = 2000, g = 4, m = 24, seed = 3)
  fit_at <- function(threads) {
    corvane:::blas_threads(threads)
    f <- fit_quietly(corvane(big$y, g = 4, times = big$times, nstart = 2, seed = 5))
    list(fit = f, after = corvane:::blas_threads())
  }
  four <- fit_at(4L)
  skip_if(four$after != 4L, "this BLAS does not take 4 threads here")
  one <- fit_at(1L)
  expect_identical(four$after, 4L)
  expect_identical(one$after, 1L)
  expect_same_fit(four$fit, one$fit, "4 threads against 1")
})
