# How well do corvane's defaults and a few alternative designs recover known
# groups? For every labelled data set, each configuration is fitted over
# g = 1..8 with BIC choosing g; the labels are used only to score the result
# (adjusted Rand index, ARI), never to choose anything. k-means (at the true
# number of groups) and Gaussian mixtures (mclust, G chosen by BIC and at the
# true G) are run on the same rows for comparison.
#
# Usage (from the repository root, after the package is installed, e.g. by
# `bash rpackage/tools/test.sh`):
#   R_LIBS=$PWD/rpackage/out/testlib Rscript evaluation/defaults_study.R \
#     [--cores N] [--nstart K] [--out evaluation/results.md] [--sets a,b]
#     [--from-rds evaluation/results.rds]

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
})
source(file.path(here, "sets.R"))
opt <- script_option
cores <- as.integer(opt("cores", parallel::detectCores()))
nstart <- as.integer(opt("nstart", 5L))
out <- opt("out", file.path("evaluation", "results.md"))
# The raw results are kept next to the table (not committed), so the tables
# can be rewritten from them with --from-rds without refitting.
rds <- sub("[.]md$", ".rds", out)
from_rds <- opt("from-rds", NULL)
gmax <- 8L

suppressPackageStartupMessages({
  library(corvane)
  library(mclust)
})
Sys.setenv(OPENBLAS_NUM_THREADS = "1")
started <- Sys.time()

# ---------------------------------------------------------------------------
# Data sets: y (one row per profile), times, truth, and whether the profiles
# are cyclic (then a Fourier mean with an estimated period is also tried).

# standardise_rows() and wide() (subjects measured at every time) come from
# sets.R, shared with model_choice.R.

load_sets <- function() {
  sets <- list()
  if (requireNamespace("kohonen", quietly = TRUE)) {
    e <- new.env()
    utils::data(yeast, package = "kohonen", envir = e)
    ya <- e$yeast$alpha
    ok <- rowSums(is.na(ya)) == 0L
    sets$alpha <- list(y = standardise_rows(ya[ok, ]), times = seq(0, 119, 7),
                       truth = droplevels(e$yeast$class[ok]), cyclic = TRUE,
                       note = sprintf("kohonen yeast$alpha, %d complete of %d genes, rows standardised",
                                      sum(ok), nrow(ya)))
  }
  cho_file <- "/work/shared/data/cho384_yeung_standardized.csv"
  if (file.exists(cho_file)) {
    d <- utils::read.csv(cho_file)
    sets$cho384 <- list(y = as.matrix(d[, -(1:2)]), times = seq(0, 160, 10),
                        truth = factor(d$phase), cyclic = TRUE,
                        note = "Cho CDC28 384 genes, 5 phases, rows standardised (as shipped)")
  }
  bw <- wide(nlme::BodyWeight, "weight", "Time", "Rat", "Diet")
  sets$BodyWeight <- c(bw, cyclic = FALSE,
                       note = "nlme::BodyWeight, 16 rats x 11 days, label Diet, raw grams")
  ot <- wide(nlme::Orthodont, "distance", "age", "Subject", "Sex")
  sets$Orthodont <- c(ot, cyclic = FALSE,
                      note = "nlme::Orthodont, 27 children x 4 ages, label Sex, raw mm")
  cw <- wide(datasets::ChickWeight, "weight", "Time", "Chick", "Diet")
  sets$ChickWeight <- c(cw, cyclic = FALSE,
                        note = sprintf("datasets::ChickWeight, %d chicks with all 12 times, label Diet, raw grams",
                                       nrow(cw$y)))
  s1 <- simulate_profiles(n = 200, g = 4, m = 12, seed = 101)
  sets$sim_default <- list(y = s1$y, times = s1$times, truth = factor(s1$cluster),
                           cyclic = TRUE,
                           note = "simulate_profiles(n = 200, g = 4, m = 12, seed = 101)")
  s2 <- simulate_profiles(n = 200, g = 4, m = 12, amplitude = 1, sd_b = 0.5,
                          sd_c = 0.4, sd_e = 0.8, seed = 102)
  sets$sim_hard <- list(y = s2$y, times = s2$times, truth = factor(s2$cluster),
                        cyclic = TRUE,
                        note = "simulate_profiles(n = 200, g = 4, m = 12, amplitude = 1, sd_c = 0.4, sd_e = 0.8, seed = 102)")
  sets
}

sets <- load_sets()
only <- opt("sets", NULL)
if (!is.null(only)) sets <- sets[intersect(names(sets), strsplit(only, ",")[[1]])]
for (nm in names(sets)) {
  s <- sets[[nm]]
  sets[[nm]]$G <- nlevels(s$truth)
  if (s$cyclic)
    sets[[nm]]$period <- estimate_period(s$y, s$times, nboot = 200, seed = 1)
}

# ---------------------------------------------------------------------------
# Configurations: mean (package default, or Fourier with 2 harmonics at the
# estimated period for cyclic sets) x shared effect (v = I the default, v = a
# column of ones, none) x profile effect (a random level with ncov "common"
# or "none", and a random level and slope, u = [1, t], with one unrestricted
# D for all clusters).

configs <- expand.grid(mean = c("default", "fourier"),
                       shared = c("v=I", "v=1", "none"),
                       ncov = c("common", "none", "common, u=1+t"),
                       stringsAsFactors = FALSE)

jobs <- list()
for (nm in names(sets)) for (i in seq_len(nrow(configs))) {
  cf <- configs[i, ]
  if (cf$mean == "fourier" && !sets[[nm]]$cyclic) next
  jobs[[length(jobs) + 1L]] <- list(set = nm, mean = cf$mean,
                                    shared = cf$shared, ncov = cf$ncov)
}
# The large sets first, so the pool is not left waiting on them at the end.
size <- vapply(jobs, function(j) length(sets[[j$set]]$y), numeric(1))
jobs <- jobs[order(-size)]

ari_at <- function(fit, g, truth) {
  f <- fit$models[[as.character(g)]]
  if (is.null(f)) NA_real_ else adjusted_rand(f$classification, truth)
}

run_job <- function(job) {
  s <- sets[[job$set]]
  m <- length(s$times)
  x <- if (job$mean == "fourier")
    fourier_basis(s$times, period = s$period, harmonics = 2) else NULL
  v <- if (job$shared == "v=1") matrix(1, m, 1L) else NULL
  u <- if (job$ncov == "common, u=1+t") poly_basis(s$times, degree = 1) else NULL
  ncov <- if (job$ncov == "none") "none" else "common"
  t0 <- proc.time()[["elapsed"]]
  warn <- character(0)
  fit <- tryCatch(withCallingHandlers(
    corvane(s$y, g = seq_len(min(gmax, nrow(s$y) - 1L)), times = s$times,
            x = x, u = u, v = v, ncov = ncov, shared = job$shared != "none",
            nstart = nstart, seed = 1, cores = 1L, verbose = FALSE),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  secs <- proc.time()[["elapsed"]] - t0
  if (inherits(fit, "error"))
    return(c(job, list(error = conditionMessage(fit), secs = secs)))
  icl_g <- fit$criteria$g[which.min(fit$criteria$ICL)]
  bd <- summary(fit)$boundary
  c(job, list(g_bic = fit$g, ari_bic = adjusted_rand(fit$classification, s$truth),
              g_icl = icl_g, ari_icl = ari_at(fit, icl_g, s$truth),
              ari_true = ari_at(fit, s$G, s$truth), bic = fit$bic, df = fit$df,
              boundary_b = any(bd$profile_small), boundary_c = any(bd$shared_small),
              degenerate = any(fit$parameters$sigma < 1e-6 * mean(apply(s$y, 2L, stats::var))),
              max_shared_ratio = suppressWarnings(max(bd$ratios$shared, na.rm = TRUE)),
              failed = sum(fit$criteria$failed), starts = sum(fit$criteria$starts),
              edge = any(grepl("largest value tried", warn)), secs = secs))
}

baseline <- function(nm) {
  s <- sets[[nm]]
  set.seed(1)
  km <- stats::kmeans(s$y, centers = s$G, nstart = 100, iter.max = 100)
  mc <- tryCatch(mclust::Mclust(s$y, G = seq_len(min(gmax, nrow(s$y) - 1L)),
                                verbose = FALSE), error = function(e) NULL)
  mt <- tryCatch(mclust::Mclust(s$y, G = s$G, verbose = FALSE),
                 error = function(e) NULL)
  list(set = nm, kmeans = adjusted_rand(km$cluster, s$truth),
       mclust_g = if (is.null(mc)) NA else mc$G,
       mclust_model = if (is.null(mc)) NA else mc$modelName,
       mclust = if (is.null(mc)) NA else adjusted_rand(mc$classification, s$truth),
       mclust_true = if (is.null(mt)) NA else adjusted_rand(mt$classification, s$truth),
       mclust_true_model = if (is.null(mt)) NA else mt$modelName)
}

tasks <- c(lapply(jobs, function(j) list(kind = "fit", job = j)),
           lapply(names(sets), function(nm) list(kind = "base", set = nm)))
if (is.null(from_rds)) {
  res <- parallel::mclapply(tasks, function(tk)
    if (tk$kind == "fit") run_job(tk$job) else baseline(tk$set),
    mc.cores = cores, mc.preschedule = FALSE)
  saveRDS(list(res = res, minutes = as.numeric(difftime(Sys.time(), started, units = "mins")),
               started = started), rds)
} else {
  saved <- readRDS(from_rds)
  res <- saved$res
  started <- saved$started
}
minutes <- if (is.null(from_rds)) as.numeric(difftime(Sys.time(), started, units = "mins")) else saved$minutes
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) stop("a job failed: ", res[[which(bad)[1]]])
kinds <- vapply(tasks, `[[`, character(1), "kind")
fits <- res[kinds == "fit"]
bases <- res[kinds == "base"]
names(bases) <- vapply(bases, `[[`, character(1), "set")

# ---------------------------------------------------------------------------
# Tables.

# f3() and md_table() come from sets.R.

lines <- c("# corvane: defaults and alternative designs on labelled data", "",
           sprintf("Run %s, %s, nstart = %d per g, g = 1..%d, g chosen by BIC (ICL shown too); %d jobs on %d cores, %.1f min wall.",
                   format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   R.version.string, nstart, gmax, length(tasks), cores, minutes),
           "",
           "Columns: `mean` default = the package default (cubic B-spline with min(8, m %/% 2) columns, or a cubic polynomial for m <= 5), fourier = 2 harmonics at the period from `estimate_period()`; `shared` v=I = default per-time-point shared cluster effect, v=1 = a single shared level per cluster, none = `shared = FALSE`; `ncov` = covariance of the per-profile random level (common or none), or `common, u=1+t` = a per-profile random level and slope in time with one unrestricted 2 x 2 covariance. `ARI@BIC` is at the BIC-chosen g, `ARI@G` at the true number of groups G. `bnd` flags a variance component at its boundary in the BIC-chosen fit (b = profile level, c = shared effect), and `e` an error variance that collapsed below 1e-6 of the data variance (a degenerate fit whose likelihood is unbounded). `edge`: BIC chose g = 8, the largest tried. `best BIC` marks, per data set, the configuration with the smallest BIC among all non-degenerate fits tried (a choice made without labels); `best BIC in candidates` the smallest BIC within the proposed candidate set for a choice of design by criteria: shared effect v=I or none, profile effect `common` or `common, u=1+t`, and the Fourier mean for cyclic sets (v=1 is left out: with a constant in the mean its variance always ends at 0; ncov none is left out: it is the same fit as common whenever the profile level is flagged at its boundary).",
           "")
sections <- character(0)
summary_rows <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  fr <- Filter(function(r) r$set == nm, fits)
  ok <- vapply(fr, function(r) is.null(r$error), logical(1))
  tab <- do.call(rbind, lapply(fr, function(r) {
    if (!is.null(r$error))
      return(data.frame(mean = r$mean, shared = r$shared, ncov = r$ncov,
                        g_BIC = NA, `ARI@BIC` = NA, g_ICL = NA, `ARI@ICL` = NA,
                        `ARI@G` = NA, BIC = NA, df = NA, bnd = "", edge = "",
                        failed = paste("error:", r$error), secs = round(r$secs),
                        check.names = FALSE))
    data.frame(mean = r$mean, shared = r$shared, ncov = r$ncov,
               g_BIC = r$g_bic, `ARI@BIC` = r$ari_bic, g_ICL = r$g_icl,
               `ARI@ICL` = r$ari_icl, `ARI@G` = r$ari_true, BIC = r$bic,
               df = r$df,
               bnd = paste0(if (r$boundary_b) "b" else "", if (r$boundary_c) "c" else "",
                            if (r$degenerate) "e" else ""),
               edge = if (r$edge) "yes" else "",
               failed = sprintf("%d/%d", r$failed, r$starts), secs = round(r$secs),
               check.names = FALSE)
  }))
  ord <- order(match(tab$mean, c("default", "fourier")),
               match(tab$shared, c("v=I", "v=1", "none")),
               match(tab$ncov, c("common", "none", "common, u=1+t")))
  tab <- tab[ord, ]
  # The design choice uses the criterion alone, among fits that are not
  # degenerate (an error variance collapsed to 0 makes the likelihood
  # unbounded, so its BIC says nothing).
  degen <- grepl("e", tab$bnd, fixed = TRUE)
  bic_ok <- ifelse(degen, NA, tab$BIC)
  best <- which.min(bic_ok)
  # The proposed candidate set: no v = 1 (with a constant in x the single
  # shared level is not identified apart from the fixed intercept, and its
  # variance always ends at 0) and no ncov = "none" (it is the same fit as
  # "common" whenever summary() flags the profile level at its boundary).
  cand <- tab$shared != "v=1" & tab$ncov != "none"
  best_c <- which.min(ifelse(cand, bic_ok, NA))
  tab$best <- ""
  tab$best[best_c] <- "best BIC in candidates"
  tab$best[best] <- if (best == best_c) "best BIC (also in candidates)" else "best BIC"
  dflt <- which(tab$mean == "default" & tab$shared == "v=I" & tab$ncov == "common")
  b <- bases[[nm]]
  summary_rows[[nm]] <- data.frame(
    data = nm, n = nrow(s$y), m = ncol(s$y), G = s$G,
    `defaults g` = tab$g_BIC[dflt], `defaults ARI` = f3(tab$`ARI@BIC`[dflt]),
    `defaults ARI@G` = f3(tab$`ARI@G`[dflt]),
    `best-BIC config` = sprintf("%s, %s, %s", tab$mean[best], tab$shared[best], tab$ncov[best]),
    `best-BIC g` = tab$g_BIC[best], `best-BIC ARI` = f3(tab$`ARI@BIC`[best]),
    `best-BIC ARI@G` = f3(tab$`ARI@G`[best]),
    `candidates: BIC choice` = sprintf("%s, %s, %s, g = %s", tab$mean[best_c], tab$shared[best_c],
                                       tab$ncov[best_c], tab$g_BIC[best_c]),
    `candidates: ARI` = f3(tab$`ARI@BIC`[best_c]),
    `k-means@G` = f3(b$kmeans),
    `Mclust g (model)` = sprintf("%s (%s)", b$mclust_g, b$mclust_model),
    `Mclust ARI` = f3(b$mclust), `Mclust@G` = f3(b$mclust_true),
    check.names = FALSE)
  shown <- tab
  for (cn in c("ARI@BIC", "ARI@ICL", "ARI@G")) shown[[cn]] <- f3(shown[[cn]])
  shown$BIC <- ifelse(is.na(shown$BIC), "NA", sprintf("%.1f", shown$BIC))
  sections <- c(sections, sprintf("## %s", nm), "", sprintf("%s; n = %d, m = %d, G = %d true groups (sizes %s).",
                                                      s$note, nrow(s$y), ncol(s$y), s$G,
                                                      paste(table(s$truth), collapse = ", ")), "")
  if (s$cyclic) {
    p <- s$period
    sections <- c(sections, sprintf("Estimated period %.2f (95%% likelihood-ratio interval %.2f to %.2f; bootstrap over profiles %.2f to %.2f).",
                              p$period, p$interval[1], p$interval[2],
                              p$boot_interval[1], p$boot_interval[2]), "")
  }
  sections <- c(sections, md_table(shown), "",
             sprintf("Baselines on the same rows: k-means at G = %d (nstart 100) ARI %s; Mclust (BIC over G = 1..%d, default models) chose G = %s, model %s, ARI %s; Mclust at G = %d: ARI %s (model %s).",
                     s$G, f3(b$kmeans), gmax, b$mclust_g, b$mclust_model, f3(b$mclust),
                     s$G, f3(b$mclust_true), b$mclust_true_model), "")
}
summ <- do.call(rbind, summary_rows)
lines <- c(lines, "## Summary: package defaults and the BIC-best configuration against k-means and Mclust", "",
           md_table(summ), "", sections)

writeLines(lines, out)
cat(lines, sep = "\n")
cat(sprintf("\nwritten to %s\n", out))
