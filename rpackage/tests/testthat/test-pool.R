# pool_map() runs items one after another under a sequential plan and as one
# future per chunk of items under several workers. The dealing into chunks is
# fixed by the weights and the worker count; the results come back in item
# order, the same bit for bit wherever they ran.

test_that("items are dealt heaviest first to the chunk with the least weight so far", {
  cases <- list(
    list(name = "equal weights deal round robin", w = rep(1, 5), k = 2,
         chunks = list(c(1L, 3L, 5L), c(2L, 4L))),
    list(name = "weights as g of two starts each", w = c(2, 2, 3, 3, 4, 4), k = 3,
         chunks = list(c(5L, 1L), c(6L, 2L), c(3L, 4L))),
    list(name = "one heavy item gets a chunk of its own", w = c(1, 1, 1, 5), k = 2,
         chunks = list(4L, 1:3)),
    list(name = "more workers than items", w = c(1, 2), k = 4,
         chunks = list(2L, 1L)),
    list(name = "one worker runs all, heaviest first", w = c(1, 3, 2), k = 1,
         chunks = list(c(2L, 3L, 1L))),
    list(name = "no items", w = numeric(0), k = 3, chunks = list())
  )
  for (cs in cases)
    expect_identical(corvane:::pool_chunks(cs$w, cs$k), cs$chunks, info = cs$name)
})

# An item's result depends on the item alone: it draws from its own seed and
# multiplies matrices (the BLAS runs in whichever process runs the item). The
# process id is kept apart to see which items ran together.
pool_item <- function(item, shared) {
  set.seed(item$seed)
  a <- matrix(stats::rnorm(shared$m * shared$m), shared$m)
  list(id = item$id, value = sum(crossprod(a) %*% shared$b),
       draw = stats::runif(1), pid = Sys.getpid())
}
pool_items <- lapply(1:7, function(i) list(id = i, seed = 100L + i))
pool_shared <- list(m = 30L, b = seq_len(30) / 7)
strip_pid <- function(res) lapply(res, function(r) r[c("id", "value", "draw")])

test_that("every back end and worker count gives the sequential results, in item order", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  ref <- corvane:::pool_map(pool_items, pool_item, pool_shared)
  expect_identical(vapply(ref, `[[`, integer(1), "id"), 1:7)
  expect_identical(unique(vapply(ref, `[[`, integer(1), "pid")), Sys.getpid())
  secs <- attr(ref, "seconds")
  expect_length(secs, 7L)
  expect_true(all(is.finite(secs) & secs >= 0))
  plans <- list(
    multicore_2 = function() future::plan(future::multicore, workers = 2),
    multicore_4 = function() future::plan(future::multicore, workers = 4),
    multisession_3 = function() future::plan(future::multisession, workers = 3),
    cluster_2 = function() future::plan(future::cluster,
                                        workers = rep("localhost", 2)))
  for (nm in names(plans)) {
    if (startsWith(nm, "multicore") && !parallelly::supportsMulticore()) next
    plans[[nm]]()
    w <- seq_along(pool_items) %% 3
    res <- corvane:::pool_map(pool_items, pool_item, pool_shared, weight = w)
    expect_identical(strip_pid(res), strip_pid(ref), info = nm)
    expect_length(attr(res, "seconds"), 7L)
    # The items of one chunk ran in one worker, each chunk in its own; under
    # forks this process runs the first chunk (the heaviest item's) itself.
    chunks <- corvane:::pool_chunks(w, future::nbrOfWorkers())
    pid <- vapply(res, `[[`, integer(1), "pid")
    expect_true(all(vapply(chunks, function(ch) length(unique(pid[ch])) == 1L,
                           logical(1))), info = nm)
    expect_length(unique(pid[vapply(chunks, `[`, integer(1), 1L)]), length(chunks))
    here <- pid == Sys.getpid()
    if (startsWith(nm, "multicore")) expect_identical(which(here), sort(chunks[[1]]), info = nm)
    else expect_false(any(here), info = nm)
  }
  # cores = k puts a plan in force for the call alone.
  future::plan(future::sequential)
  res <- corvane:::pool_map(pool_items, pool_item, pool_shared, cores = 3)
  expect_identical(strip_pid(res), strip_pid(ref))
  pid <- vapply(res, `[[`, integer(1), "pid")
  expect_length(unique(pid), 3L)
  expect_identical(Sys.getpid() %in% pid, parallelly::supportsMulticore())
  expect_equal(future::nbrOfWorkers(), 1)
})

test_that("each item makes one progress step with the caller's message", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  say <- function(item, seconds) sprintf("item %d: %.3f s", item$id, seconds)
  for (nm in c("sequential", "multisession", "multicore")) {
    if (nm == "multicore" && !parallelly::supportsMulticore()) next
    switch(nm, sequential = future::plan(future::sequential),
           multisession = future::plan(future::multisession, workers = 2),
           multicore = future::plan(future::multicore, workers = 2))
    msgs <- progress_messages(corvane:::pool_map(pool_items, pool_item, pool_shared,
                                             message = say))
    expect_length(msgs, 7L)
    expect_true(all(grepl("^item [1-7]: [0-9]+\\.[0-9]{3} s$", msgs)), info = nm)
    expect_setequal(as.integer(sub("^item ([1-7]):.*", "\\1", msgs)), 1:7)
  }
})

test_that("an error in an item is an error of the call, and the plan stays usable", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # An item fails at once while the others sleep (under several workers;
  # one after another, the items before it run first and do not wait). With
  # two workers, items 1 and 3 make the first chunk, 2 and 4 the second; under
  # forks this process runs the first chunk and looks for a failed fork
  # after each of its items. `within`: the seconds by which the call must
  # have stopped, short of the 16 that waiting for the other chunk takes.
  fails <- function(item, shared) {
    if (item$id == shared$fail) stop(sprintf("item %d cannot be fitted", item$id))
    Sys.sleep(shared$pause)
    item$id
  }
  cases <- list(
    list(fail = 2L, within = c(multisession = 6, multicore = 14)),
    list(fail = 1L, within = c(multisession = 6, multicore = 6)))
  for (nm in c("sequential", "multisession", "multicore")) {
    if (nm == "multicore" && !parallelly::supportsMulticore()) next
    for (cs in cases) {
      switch(nm, sequential = future::plan(future::sequential),
             multisession = future::plan(future::multisession, workers = 2),
             multicore = future::plan(future::multicore, workers = 2))
      info <- paste(nm, "item", cs$fail)
      pause <- if (nm == "sequential") 0 else 8
      t0 <- Sys.time()
      expect_error(corvane:::pool_map(pool_items[1:4], fails,
                                      list(pause = pause, fail = cs$fail)),
                   sprintf("item %d cannot be fitted", cs$fail), info = info)
      # The other chunk was stopped rather than waited for.
      if (nm != "sequential")
        expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), cs$within[[nm]],
                  label = info)
      expect_identical(future::value(future::future(1)), 1, info = info)
      expect_equal(future::nbrOfWorkers(), if (nm == "sequential") 1 else 2)
      res <- corvane:::pool_map(pool_items[c(1, 3)], fails, list(pause = 0, fail = 0L))
      expect_identical(unlist(res), c(1L, 3L), info = info)
    }
  }
})

test_that("a chunk answered out of step sets the workers up anew and runs again", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  pids <- function() {
    w <- lapply(1:2, function(i) future::future(Sys.getpid()))
    sort(vapply(w, future::value, numeric(1)))
  }
  before <- pids()
  # The first chunk's answer comes back as from a worker whose connection
  # fell out of step would: with what was meant for another call (another
  # token). The chunks run the package's own code in the workers, so the
  # answer is altered here, as this session reads it.
  flag <- tempfile("stale")
  ns <- asNamespace("corvane")
  orig <- ns$pool_result
  stale <- function(f, get = future::result) {
    r <- orig(f, get)
    if (identical(get, future::value) && !file.exists(flag)) {
      file.create(flag)
      r[[1]]$token <- "another call"
    }
    r
  }
  unlockBinding("pool_result", ns)
  assign("pool_result", stale, envir = ns)
  on.exit({
    assign("pool_result", orig, envir = ns)
    lockBinding("pool_result", ns)
    unlink(flag)
  }, add = TRUE)
  res <- corvane:::pool_map(pool_items, pool_item, pool_shared)
  assign("pool_result", orig, envir = ns)
  expect_true(file.exists(flag))
  # The plan in force has two new workers, which gave the answer.
  after <- pids()
  expect_length(intersect(before, after), 0L)
  expect_true(all(vapply(res, `[[`, integer(1), "pid") %in% after))
  future::plan(future::sequential)
  ref <- strip_pid(corvane:::pool_map(pool_items, pool_item, pool_shared))
  expect_identical(strip_pid(res), ref)
  # Under the call's own plan (cores = k) the plan is set up anew in place
  # and the chunks run once more.
  unlink(flag)
  assign("pool_result", stale, envir = ns)
  res <- corvane:::pool_map(pool_items, pool_item, pool_shared, cores = 2)
  assign("pool_result", orig, envir = ns)
  expect_true(file.exists(flag))
  expect_identical(strip_pid(res), ref)
})

test_that("a call under no plan leaves future unloaded, and a plan named by option or variable is read", {
  rscript <- file.path(R.home("bin"), "Rscript")
  fit_and_report <- paste(
    "library(corvane)",
    "sim <- simulate_profiles(n = 30, g = 2, seed = 4)",
    "f <- corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 1, verbose = FALSE)",
    "cat(isNamespaceLoaded('future'), f$g)", sep = "; ")
  # Each case: what is set before the call, and whether future is loaded after it.
  cases <- list(
    none = list(pre = "", env = character(0), loaded = "FALSE"),
    option = list(pre = "options(future.plan = 'sequential'); ", env = character(0),
                  loaded = "TRUE"),
    variable = list(pre = "", env = "R_FUTURE_PLAN=sequential", loaded = "TRUE"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    out <- system2(rscript, c("-e", shQuote(paste0(cs$pre, fit_and_report))),
                   stdout = TRUE, env = cs$env)
    expect_identical(out[length(out)], paste(cs$loaded, 2), info = nm)
  }
})

test_that("held fields stay in the workers between passes, are sent again where missing, and go at the end", {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  ref <- strip_pid(corvane:::pool_map(pool_items, pool_item, pool_shared))
  # Each item also says whether its worker keeps the held fields, as given.
  kept <- function(item, shared)
    c(pool_item(item, shared),
      list(kept = identical(corvane:::pool_recall(shared$key), shared[c("m", "b")])))
  held <- corvane:::pool_hold(c("m", "b"))
  shared <- c(pool_shared, list(key = held$key, held = held))
  strip <- function(res) lapply(res, function(r) r[c("id", "value", "draw")])
  workers <- function() {
    fs <- lapply(1:2, function(i) future::future(length(ls(corvane:::pool_store))))
    vapply(fs, future::value, integer(1))
  }
  for (nm in c("multisession", "cluster")) {
    if (nm == "multisession") future::plan(future::multisession, workers = 2)
    else future::plan(future::cluster, workers = rep("localhost", 2))
    # The first pass takes the fields along and the workers keep them.
    res <- corvane:::pool_map(pool_items, kept, shared, held = held)
    expect_identical(strip(res), ref, info = nm)
    expect_true(all(vapply(res, `[[`, logical(1), "kept")), info = nm)
    expect_true(held$sent, info = nm)
    # Later passes send the items alone and find the fields there.
    res <- corvane:::pool_map(rev(pool_items), kept, shared, held = held)
    expect_identical(strip(res), rev(ref), info = nm)
    # New workers (as after a restart) lack them: each chunk gets them again.
    stack <- future::plan("list")
    future::plan(stack)
    expect_identical(workers(), c(0L, 0L), info = nm)
    res <- corvane:::pool_map(pool_items, kept, shared, held = held)
    expect_identical(strip(res), ref, info = nm)
    expect_true(all(vapply(res, `[[`, logical(1), "kept")), info = nm)
    # The release at the end of the call clears every worker.
    corvane:::pool_release(held)
    expect_identical(workers(), c(0L, 0L), info = nm)
    expect_false(held$sent, info = nm)
  }
  # A sequential plan and forks get the fields with the items.
  for (nm in c("sequential", "multicore")) {
    if (nm == "multicore" && !parallelly::supportsMulticore()) next
    if (nm == "sequential") future::plan(future::sequential)
    else future::plan(future::multicore, workers = 2)
    res <- corvane:::pool_map(pool_items, pool_item, shared, held = held)
    expect_identical(strip(res), ref, info = nm)
    expect_false(held$sent, info = nm)
  }
})
