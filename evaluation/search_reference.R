# A brute-force reference for the search over (g, start): for every data set
# of search_sets.R and every g of its range, many starts of every kind, each
# run long (SQUAREM, tol 1e-9, up to 5000 iterations), and the best
# log-likelihood found. check_search.R compares the package's own search
# against the table this writes.
#
# Kinds of start (each is one corvane() call from a warm start computed from
# a partition, exactly as the package turns a partition into a start: the
# proportions, each class's least-squares coefficients on x, its residual
# variance per error group floored at 1e-4 times the mean column variance;
# D and theta at the package's fixed start):
#   kmeans      k-means of the profiles, one random start, iter.max = 30
#               (the package's own k-means starts)
#   random      a random balanced partition (the package's other starts)
#   kmeans50    k-means of the profiles with nstart = 50, iter.max = 100
#   coef50      k-means (nstart = 50) of each profile's least-squares
#               coefficients on x
#   package     g = 1 only: corvane(y, g = 1, nstart = 1), whose start
#               under SQUAREM comes from the moments of the residuals
#
# Usage (from the repository root, the package installed into a library on
# R_LIBS):
#   Rscript evaluation/search_reference.R [--cores 10]
#     [--out evaluation/reference/search_optima.csv] [--sets a,b|regex]
#     [--nsmall 200] [--nlarge 40] [--batch 10] [--parts DIR]
#     [--tiers 1,2] [--assemble] [--measure]
# --sets keeps the sets whose name is listed or matches the regular
# expression; --nsmall / --nlarge are the kmeans + random starts per g for
# sets with n <= 2000 / larger (half each, plus 2 kmeans50 and 2 coef50),
# run in the tiers described at make_jobs(); --batch starts per job for the
# small sets (a fifth of it for the large ones);
# every (set, g, batch of starts) job saves its starts under --parts
# (default: a parts/ folder next to --out), so a run stopped part-way keeps
# what it did, a rerun skips the jobs already saved (--tiers runs only the
# jobs of the tiers listed), and --assemble writes
# the table from the saved jobs alone. --measure times one start of every
# (set, g) kind of size and stops.

here <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
}
source(file.path(here(), "search_sets.R"))
cores <- as.integer(opt("cores", 10L))
out <- opt("out", file.path("evaluation", "reference", "search_optima.csv"))
parts <- opt("parts", file.path(dirname(out), "parts"))
nsmall <- as.integer(opt("nsmall", 200L))
nlarge <- as.integer(opt("nlarge", 40L))
batch <- as.integer(opt("batch", 10L))
only <- opt("sets", NULL)
tiers <- opt("tiers", NULL)
if (!is.null(tiers)) tiers <- as.integer(strsplit(tiers, ",")[[1]])
rel_tol <- 1e-6

Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
suppressPackageStartupMessages(library(corvane))

sets <- search_sets()
sets <- pick_sets(sets, only)
ctl <- corvane_control(method = "squarem", tol = 1e-9, itmax = 5000L)

# The fixed-effects design corvane() uses for a set (its default when x is
# NULL): read off a one-iteration fit.
design_x <- function(s) {
  f <- suppressWarnings(corvane(s$ywide, g = 1L, times = s$times, x = s$x,
                                nstart = 1L, seed = 1L, verbose = FALSE,
                                control = corvane_control(itmax = 1L)))
  f$x
}

# The warm start a partition gives (see the header).
partition_start <- function(y, x, cl, g) {
  xproj <- solve(crossprod(x), t(x))
  floor_var <- 1e-4 * mean(apply(y, 2L, stats::var))
  pro <- numeric(g); beta <- matrix(0, ncol(x), g); sigma <- matrix(0, 1L, g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE]
    pro[k] <- nrow(yk) / nrow(y)
    beta[, k] <- xproj %*% colMeans(yk)
    res <- yk - rep(drop(x %*% beta[, k]), each = nrow(yk))
    sigma[1L, k] <- max(mean(res^2), floor_var)
  }
  list(pro = pro, beta = beta, sigma = sigma)
}

partition <- function(kind, y, x, g) {
  if (g == 1L) return(rep(1L, nrow(y)))
  switch(kind,
    kmeans = suppressWarnings(stats::kmeans(y, g, iter.max = 30L))$cluster,
    random = sample(rep_len(seq_len(g), nrow(y))),
    kmeans50 = suppressWarnings(stats::kmeans(y, g, nstart = 50L,
                                              iter.max = 100L))$cluster,
    coef50 = {
      co <- y %*% t(solve(crossprod(x), t(x)))
      suppressWarnings(stats::kmeans(co, g, nstart = 50L, iter.max = 100L))$cluster
    })
}

# One fit of set s at g from a start of the given kind and seed. A start
# whose partition or fit fails is kept with loglik NA and its message.
fit_start <- function(s, x, g, kind, seed) {
  t0 <- proc.time()[["elapsed"]]
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  r <- tryCatch({
    f <- suppressWarnings(if (kind == "package")
      corvane(s$ywide, g = 1L, times = s$times, x = s$x, nstart = 1L,
              seed = seed, verbose = FALSE, control = ctl)
    else {
      cl <- partition(kind, s$ywide, x, g)
      if (length(unique(cl)) < g) stop("fewer than g classes")
      corvane(s$ywide, times = s$times, x = s$x, verbose = FALSE,
              start = partition_start(s$ywide, x, cl, g), control = ctl)
    })
    list(loglik = f$loglik, df = f$df, iterations = f$iterations,
         converged = f$converged, error = NA_character_)
  }, error = function(e)
    list(loglik = NA_real_, df = NA_integer_, iterations = NA_integer_,
         converged = NA, error = conditionMessage(e)))
  data.frame(set = s$name, g = g, kind = kind, seed = seed, r,
             seconds = proc.time()[["elapsed"]] - t0, stringsAsFactors = FALSE)
}

# The jobs: (set, g, batch) with the kinds and seeds of their starts. Seeds
# are fixed by (g, kind, index), so a rerun redoes the same starts. The jobs
# run in tiers, so that a run stopped at any time has the most useful part:
# (1) the sets with n <= 2000: one kmeans50, one coef50 and the first 10
# kmeans and 10 random starts per g; (2) the larger sets: one of each kind;
# (3) the small sets' second kmeans50 and coef50 and kmeans and random
# starts up to 20 each; (4) the larger sets' second kmeans50 and coef50 and
# up to 4 kmeans and random starts; (5), (6) the remaining starts of each.
# Within a tier the jobs go round by round (the first batch of every
# (set, g), then the second, ...), so a stopped tier has added starts to
# every (set, g) alike, and within a round the largest go first, so the pool
# is not left waiting on them at the end.
make_jobs <- function() {
  kinds <- c("kmeans", "random", "kmeans50", "coef50", "package")
  jobs <- list()
  for (s in sets) {
    n <- nrow(s$ywide)
    small <- n <= 2000L
    ns <- if (small) nsmall else nlarge
    bsize <- if (small) batch else max(1L, batch %/% 5L)
    cut <- if (small) c(10L, 20L) else c(1L, 4L)
    for (g in s$g) {
      starts <- if (g == 1L) data.frame(kind = c("kmeans", "package"), i = 1L)
      else rbind(data.frame(kind = c("kmeans50", "kmeans50", "coef50", "coef50"),
                            i = c(1L, 2L, 1L, 2L)),
                 data.frame(kind = "kmeans", i = seq_len(ceiling(ns / 2))),
                 data.frame(kind = "random", i = seq_len(floor(ns / 2))))
      starts$seed <- 1000003L * g + 10007L * match(starts$kind, kinds) + starts$i
      rank <- ifelse(starts$kind %in% c("kmeans50", "coef50", "package"),
                     ifelse(starts$i == 1L, 1L, 2L),
                     1L + (starts$i > cut[1]) + (starts$i > cut[2]))
      starts$tier <- 2L * rank - small
      starts <- starts[order(starts$tier, match(starts$kind, kinds), starts$i), ]
      b <- paste(starts$tier, ceiling(ave(seq_along(starts$tier), starts$tier,
                                          FUN = seq_along) / bsize))
      for (k in unique(b)) {
        st <- starts[b == k, ]
        jobs[[length(jobs) + 1L]] <- list(
          set = s$name, g = g, starts = st, tier = st$tier[1],
          round = as.integer(sub(".* ", "", k)),
          size = length(s$ywide) * g * nrow(st),
          file = file.path(parts, sprintf("%s_g%d_t%d_%s.rds", s$name, g, st$tier[1],
                                          paste(range(match(st$kind, kinds) * 1000L + st$i),
                                                collapse = "-"))))
      }
    }
  }
  tier <- vapply(jobs, `[[`, integer(1), "tier")
  size <- vapply(jobs, `[[`, numeric(1), "size")
  round <- vapply(jobs, `[[`, integer(1), "round")
  jobs[order(tier, round, -size)]
}

run_job <- function(job) {
  s <- sets[[job$set]]
  x <- design_x(s)
  res <- do.call(rbind, lapply(seq_len(nrow(job$starts)), function(a)
    fit_start(s, x, job$g, job$starts$kind[a], job$starts$seed[a])))
  tmp <- paste0(job$file, ".tmp")
  saveRDS(res, tmp)
  file.rename(tmp, job$file)
  invisible(NULL)
}

# Per (set, g): the best log-likelihood, its df, BIC, how many starts came
# within rel_tol (relative) of it, in all and per kind, and the seconds.
assemble <- function() {
  fs <- list.files(parts, pattern = "[.]rds$", full.names = TRUE)
  if (!length(fs)) stop("no saved jobs under ", parts, call. = FALSE)
  all <- do.call(rbind, lapply(fs, readRDS))
  all <- all[all$set %in% names(sets), , drop = FALSE]
  # A start saved by two runs with other batch sizes counts once.
  all <- all[!duplicated(all[c("set", "g", "kind", "seed")]), , drop = FALSE]
  rows <- list()
  for (nm in intersect(names(sets), unique(all$set))) {
    s <- sets[[nm]]
    for (g in sort(unique(all$g[all$set == nm]))) {
      r <- all[all$set == nm & all$g == g, ]
      ok <- !is.na(r$loglik)
      if (!any(ok)) next
      best <- which.max(ifelse(ok, r$loglik, -Inf))
      ll <- r$loglik[best]
      hit <- ok & (ll - r$loglik) <= rel_tol * abs(ll)
      kinds <- unique(r$kind)
      n <- nrow(s$ywide)
      rows[[length(rows) + 1L]] <- data.frame(
        set = nm, n = n, m = ncol(s$ywide), g = g,
        loglik = sprintf("%.12g", ll), df = r$df[best],
        BIC = sprintf("%.12g", -2 * ll + r$df[best] * log(n)),
        reached = sum(hit), starts = nrow(r), failed = sum(!ok),
        best_kind = r$kind[best],
        reached_by_kind = paste(sprintf("%s %d/%d", kinds,
          vapply(kinds, function(k) sum(hit[r$kind == k]), integer(1)),
          vapply(kinds, function(k) sum(r$kind == k), integer(1))), collapse = "; "),
        converged = sprintf("%d/%d", sum(r$converged, na.rm = TRUE), sum(ok)),
        seconds = round(sum(r$seconds), 1), stringsAsFactors = FALSE)
    }
  }
  tab <- do.call(rbind, rows)
  dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(tab, out, row.names = FALSE, quote = TRUE)
  missing <- setdiff(names(sets), tab$set)
  cat(sprintf("wrote %s: %d rows, %d sets%s\n", out, nrow(tab),
              length(unique(tab$set)),
              if (length(missing)) paste0("; no saved jobs for ",
                                          paste(missing, collapse = ", ")) else ""))
  invisible(tab)
}

dir.create(parts, showWarnings = FALSE, recursive = TRUE)
if (flag("measure")) {
  for (s in sets) {
    x <- design_x(s)
    for (g in unique(c(min(max(s$g), 6L), max(s$g)))) {
      r <- rbind(fit_start(s, x, g, "kmeans", 1L), fit_start(s, x, g, "random", 2L))
      cat(sprintf("%-26s g = %d: %s s (kmeans, random), %s iterations\n", s$name, g,
                  paste(round(r$seconds, 1), collapse = ", "),
                  paste(r$iterations, collapse = ", ")))
    }
  }
  quit(save = "no")
}
if (!flag("assemble")) {
  jobs <- make_jobs()
  todo <- jobs[!file.exists(vapply(jobs, `[[`, "", "file"))]
  if (!is.null(tiers)) todo <- todo[vapply(todo, `[[`, 1L, "tier") %in% tiers]
  cat(sprintf("%d jobs, %d to run (by tier: %s), on %d cores\n", length(jobs),
              length(todo), paste(table(vapply(todo, `[[`, 1L, "tier")), collapse = ", "),
              cores))
  t0 <- proc.time()[["elapsed"]]
  done <- parallel::mclapply(todo, function(j) {
    r <- tryCatch(run_job(j), error = function(e) conditionMessage(e))
    if (is.character(r)) message(j$file, ": ", r)
    r
  }, mc.cores = cores, mc.preschedule = FALSE)
  cat(sprintf("ran %d jobs in %.1f min\n", length(todo),
              (proc.time()[["elapsed"]] - t0) / 60))
}
assemble()
