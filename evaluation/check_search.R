# Does the package's search over (g, start) reach the best optimum? For every
# data set of the reference table (search_reference.R), runs corvane() over
# the set's range of g with the installed package's defaults and compares,
# for every g, the best log-likelihood it found with the reference: reached
# when it is at most 1e-6 (relative) below it. It also compares the g that
# BIC chooses from the search's fits with the g BIC chooses from the
# reference optima. Writes a markdown table (and the raw comparison next to
# it, .rds) and exits with status 1 when any g of any set is missed, so it
# can gate a change of the search.
#
# Usage (from the repository root, the package installed into a library on
# R_LIBS):
#   Rscript evaluation/check_search.R [--ref evaluation/reference/search_optima.csv]
#     [--out evaluation/search_check.md] [--cores 4] [--sets a,b|regex]
#     [--seeds 1,2] [--method em|squarem] [--nstart K] [--polish]
#     [--gate reach|basin] [--runs FILE] [--search-only] [--from-runs FILE]
# --seeds replaces each set's own seed (the one the package README uses for
# the real sets, 1 otherwise); --method and --nstart are passed to corvane()
# only when given, so the package's own defaults are what is checked.
# --polish continues, for every g that is missed, the search's best fit at
# that g (SQUAREM, tol 1e-9, up to 5000 iterations) and reports where it
# ends: at the reference, the search had found its basin and stopped short
# of convergence; below it, the search ended at another optimum.
# The searches are saved (--runs, default next to --out with .runs.rds), so
# --from-runs FILE compares saved searches with a newer reference without
# running them again, and --search-only runs and saves them before any
# reference exists (then --sets picks the sets from search_sets.R).
# --gate basin (implies --polish) fails only on the second kind: a g counts
# as missed when its polished fit is still below the reference. The default,
# --gate reach, fails on every g whose search fit is below it.

here <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
}
source(file.path(here(), "search_sets.R"))
ref_file <- opt("ref", file.path("evaluation", "reference", "search_optima.csv"))
out <- opt("out", file.path("evaluation", "search_check.md"))
cores <- as.integer(opt("cores", 4L))
only <- opt("sets", NULL)
seeds <- opt("seeds", NULL)
if (!is.null(seeds)) seeds <- as.integer(strsplit(seeds, ",")[[1]])
method <- opt("method", NULL)
nstart <- opt("nstart", NULL)
gate <- match.arg(opt("gate", "reach"), c("reach", "basin"))
polish <- flag("polish") || gate == "basin"
runs_file <- opt("runs", sub("[.]md$", ".runs.rds", out))
from_runs <- opt("from-runs", NULL)
search_only <- flag("search-only")
rel_tol <- 1e-6
`%||%` <- function(a, b) if (is.null(a)) b else a

Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
suppressPackageStartupMessages(library(corvane))

ref <- if (search_only) NULL else {
  r <- utils::read.csv(ref_file, stringsAsFactors = FALSE)
  r$loglik <- as.numeric(r$loglik)
  r$BIC <- as.numeric(r$BIC)
  r
}
sets <- search_sets()
no_data <- setdiff(unique(ref$set), names(sets))
if (!search_only) sets <- sets[intersect(names(sets), unique(ref$set))]
sets <- pick_sets(sets, only)

# The search as a user runs it: the set's range of g, its designs, one seed;
# the method and the number of starts only when asked for.
search_args <- function(s, seed) {
  a <- list(g = s$g, times = s$times, x = s$x, seed = seed, verbose = FALSE)
  if (!is.null(s$long)) {
    a$y <- s$long$formula; a$data <- s$long$data; a$times <- NULL
  } else a$y <- s$y
  if (!is.null(method)) a$control <- corvane_control(method = method)
  if (!is.null(nstart)) a$nstart <- as.integer(nstart)
  a
}

# One (set, seed): the search, and from it per g the log-likelihood, df and
# parameters (the start of a polish).
run_search <- function(s, seed) {
  t0 <- proc.time()[["elapsed"]]
  warn <- character(0)
  fit <- withCallingHandlers(do.call(corvane, search_args(s, seed)),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  secs <- proc.time()[["elapsed"]] - t0
  cr <- fit$criteria
  pars <- lapply(cr$g[is.finite(cr$loglik)], function(g)
    suppressWarnings(select_g(fit, g))$parameters)
  names(pars) <- cr$g[is.finite(cr$loglik)]
  list(set = s$name, seed = seed, criteria = cr[c("g", "loglik", "df")],
       parameters = pars, seconds = secs,
       warnings = unique(gsub("\\s*\n\\s*", " ", warn)),
       method = method, nstart = nstart)
}

# A saved search against the reference: per g the shortfall, whether it is
# reached, and (--polish) where the missed fits end when continued.
compare <- function(run) {
  s <- sets[[run$set]]
  n <- nrow(s$ywide)
  cr <- run$criteria
  r <- ref[ref$set == s$name, ]
  gs <- sort(intersect(cr$g, r$g))
  rows <- lapply(gs, function(g) {
    ll <- cr$loglik[cr$g == g]; df <- cr$df[cr$g == g]
    rr <- r[r$g == g, ]
    short <- rr$loglik - ll
    rel <- short / abs(rr$loglik)
    reached <- is.finite(ll) && rel <= rel_tol
    polished <- NA_real_
    if (polish && !reached && is.finite(ll)) {
      f <- suppressWarnings(corvane(
        s$ywide, times = s$times, x = s$x, verbose = FALSE,
        start = run$parameters[[as.character(g)]],
        control = corvane_control(method = "squarem", tol = 1e-9, itmax = 5000L)))
      polished <- (rr$loglik - f$loglik) / abs(rr$loglik)
    }
    data.frame(set = s$name, seed = run$seed, g = g, loglik = ll,
               ref_loglik = rr$loglik, shortfall = short, relative = rel,
               reached = reached, df = df, ref_df = rr$df, polished = polished,
               BIC = -2 * ll + df * log(n), ref_BIC = rr$BIC,
               missed = !reached && (gate == "reach" || !(polished <= rel_tol)))
  })
  tab <- do.call(rbind, rows)
  ok <- is.finite(tab$BIC)
  c(run, list(table = tab,
              g_search = if (any(ok)) tab$g[ok][which.min(tab$BIC[ok])] else NA_integer_,
              g_ref = tab$g[which.min(tab$ref_BIC)], no_ref = setdiff(s$g, r$g)))
}

guarded <- function(f, set, seed) tryCatch(f(), error = function(e)
  list(set = set, seed = seed, error = conditionMessage(e)))

t0 <- proc.time()[["elapsed"]]
if (is.null(from_runs)) {
  jobs <- list()
  for (s in sets) for (sd in seeds %||% s$seed)
    jobs[[length(jobs) + 1L]] <- list(s = s, seed = sd)
  jobs <- jobs[order(-vapply(jobs, function(j) length(j$s$ywide) * max(j$s$g), 0))]
  runs <- parallel::mclapply(jobs, function(j)
    guarded(function() run_search(j$s, j$seed), j$s$name, j$seed),
    mc.cores = cores, mc.preschedule = FALSE)
  saveRDS(runs, runs_file)
  cat(sprintf("saved %d searches to %s\n", length(runs), runs_file))
} else {
  runs <- readRDS(from_runs)
  runs <- runs[vapply(runs, `[[`, "", "set") %in% names(sets)]
  # The report names the settings the saved searches were run with.
  method <- runs[[1]]$method
  nstart <- runs[[1]]$nstart
}
if (search_only) quit(save = "no")
res <- parallel::mclapply(runs, function(run)
  if (!is.null(run$error)) run else guarded(function() compare(run), run$set, run$seed),
  mc.cores = cores, mc.preschedule = FALSE)
res <- res[order(match(vapply(res, `[[`, "", "set"), names(sets)),
                 vapply(res, function(r) as.integer(r$seed), 1L))]
search_secs <- sum(vapply(res, function(r) r$seconds %||% 0, 0))

# ---------------------------------------------------------------------------
# The report.

fmt_g <- function(tab) {
  miss <- tab[!tab$reached, ]
  if (!nrow(miss)) return("none")
  paste(sprintf("%d (%.3g%s)", miss$g, miss$shortfall,
                ifelse(is.na(miss$polished), "",
                       ifelse(miss$polished <= rel_tol, ", polished: reached",
                              sprintf(", polished: %.2g rel. below", miss$polished)))),
        collapse = ", ")
}
failed <- 0L
lines <- c("# The search against the brute-force reference", "",
           sprintf("Package corvane %s; `corvane(y, g = <range>, times, x, seed = <seed>%s%s)`; reference `%s`; %s; the searches took %.1f min summed over the sets (seconds: each search in one process, on a shared machine).",
                   utils::packageVersion("corvane"),
                   if (!is.null(method)) sprintf(", control = corvane_control(method = \"%s\")", method) else "",
                   if (!is.null(nstart)) sprintf(", nstart = %s", nstart) else "",
                   ref_file, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   search_secs / 60), "",
           sprintf("A g is reached when the search's best log-likelihood is at most %g (relative) below the reference's best; the misses are listed with the shortfall in log-likelihood units%s. BIC g: the g chosen by BIC from the search's fits and from the reference optima.",
                   rel_tol, if (polish) " and where the missed fit ends when continued under SQUAREM (tol 1e-9)" else ""),
           "",
           "| set | seed | g reached | missed g (shortfall) | BIC g search / reference | seconds |",
           "| --- | --- | --- | --- | --- | --- |")
notes <- character(0)
for (r in res) {
  if (!is.null(r$error)) {
    failed <- failed + 1L
    lines <- c(lines, sprintf("| %s | %d | error | %s | | |", r$set, r$seed, r$error))
    next
  }
  tab <- r$table
  failed <- failed + sum(tab$missed)
  lines <- c(lines, sprintf("| %s | %d | %d of %d | %s | %s / %s%s | %.1f |",
                            r$set, r$seed, sum(tab$reached), nrow(tab), fmt_g(tab),
                            r$g_search, r$g_ref,
                            if (identical(as.integer(r$g_search), as.integer(r$g_ref))) "" else " (differ)",
                            r$seconds))
  above <- tab[tab$relative < -rel_tol, ]
  if (nrow(above))
    notes <- c(notes, sprintf("- %s, seed %d: above the reference at g = %s (the reference is not the best there)",
                              r$set, r$seed, paste(above$g, collapse = ", ")))
  dfd <- tab[tab$reached & tab$df != tab$ref_df, ]
  if (nrow(dfd))
    notes <- c(notes, sprintf("- %s, seed %d: df differs from the reference at g = %s",
                              r$set, r$seed, paste(dfd$g, collapse = ", ")))
  if (length(r$no_ref))
    notes <- c(notes, sprintf("- %s: no reference for g = %s (not checked)", r$set,
                              paste(r$no_ref, collapse = ", ")))
  if (length(r$warnings))
    notes <- c(notes, sprintf("- %s, seed %d: %s", r$set, r$seed,
                              paste(r$warnings, collapse = "; ")))
}
if (length(no_data))
  notes <- c(notes, sprintf("- not checked, data not found here: %s",
                            paste(no_data, collapse = ", ")))
lines <- c(lines, "", sprintf("%d missed (set, seed, g) of %d checked (gate: %s).", failed,
                              sum(vapply(res, function(r) NROW(r$table) + !is.null(r$error), 0)),
                              if (gate == "reach") sprintf("reached within %g", rel_tol)
                              else "reached, or reached once polished"))
if (length(notes)) lines <- c(lines, "", "Notes:", "", notes)
writeLines(lines, out)
saveRDS(res, sub("[.]md$", ".rds", out))
cat(sprintf("wrote %s: %d missed\n", out, failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
