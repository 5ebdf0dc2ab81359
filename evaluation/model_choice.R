# How well does BIC choose corvane's model, and how well do the chosen fits
# recover known groups? On every labelled set of sets.R (real longitudinal
# and time-course data, and three simulations) this fits
#   - the package at its defaults, only the times given, g chosen by BIC;
#   - a grid of configurations, each over g = 1..gmax with BIC choosing g:
#     the shared cluster effect on, with v = I (one deviation per design
#     point) or v = x (a deviation in the span of the mean), or off, a
#     random level (u = 1)
#     or a random level and slope (u = [1, t]), and, where the installed
#     package has the argument, error variances varying or equal;
#   - the model families around the default (shared effect off, error
#     variances varying): the mean on the default basis or free (x = I, one
#     coefficient per design point), one error variance or one per design
#     point (w = I), and no profile effect, a random level or a random level
#     and slope, crossed; free means, per-time variances and no profile
#     effect is the diagonal Gaussian mixture;
#   - the choice of (model, g) by BIC within a proposed candidate set, once
#     by the package itself (`models =`) and once computed from the grid;
#   - k-means at the true G, Mclust (G by BIC and at the true G) and flexmix
#     with diagonal Gaussian components (G by BIC and at the true G).
# The labels only score the clusterings (adjusted Rand index, ARI); nothing
# is chosen by them.
#
# Usage (from the repository root, the package installed into R_LIBS):
#   R_LIBS=/abs/lib Rscript evaluation/model_choice.R [--cores 4]
#     [--out evaluation/model_choice.md] [--sets a,b] [--from-rds file.rds]
#     [--commit HASH]

Sys.setenv(OPENBLAS_NUM_THREADS = "1")
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "evaluation"
})
source(file.path(here, "sets.R"))
opt <- script_option
cores <- as.integer(opt("cores", 4L))
out <- opt("out", file.path("evaluation", "model_choice.md"))
rds <- sub("[.]md$", ".rds", out)
from_rds <- opt("from-rds", NULL)
only <- opt("sets", NULL)
gmax_all <- 8L
# Above this many profiles a set is cut to a random subset of this size.
nmax <- 2000L


suppressPackageStartupMessages({
  library(corvane)
  library(mclust)
})
has_flexmix <- requireNamespace("flexmix", quietly = TRUE)
has_variance <- "variance" %in% names(formals(corvane::corvane))
started <- Sys.time()
# The commit of the repository the script runs from, and whether the
# package's sources differ from it: the package is expected to be installed
# from the same checkout. --commit names it when the run is not made from a
# git checkout (or labels a saved run that did not record it).
source_commit <- function() {
  git <- function(...) tryCatch(suppressWarnings(system2("git", c("-C", here, ...),
                                                         stdout = TRUE, stderr = FALSE)),
                                error = function(e) character(0))
  h <- git("rev-parse", "--short", "HEAD")
  if (length(h) != 1L) return(NA_character_)
  dirty <- git("status", "--porcelain", "--", "../rpackage", "../src", "../include")
  if (length(dirty)) paste(h, "with local changes to the package's sources") else h
}

# ---------------------------------------------------------------------------
# Sets: every method sees the same rows. corvane fits every profile with an
# observed value (na_action = "model"); a profile without one is removed up
# front for all methods.

prepare <- function(s) {
  nobs <- rowSums(!is.na(s$y))
  keep <- nobs >= 1L
  s$n_source <- nrow(s$y)
  s$n_few <- sum(!keep)
  s$y <- s$y[keep, , drop = FALSE]
  s$truth <- droplevels(s$truth[keep])
  s$n_cut <- 0L
  if (nrow(s$y) > nmax) {
    set.seed(1)
    i <- sort(sample.int(nrow(s$y), nmax))
    s$n_cut <- nrow(s$y) - nmax
    s$y <- s$y[i, , drop = FALSE]
    s$truth <- droplevels(s$truth[i])
  }
  dimnames(s$y) <- NULL
  s$G <- nlevels(s$truth)
  # Few profiles carry few clusters: g stops at about n / 5.
  s$gmax <- as.integer(max(s$G, min(gmax_all, floor(nrow(s$y) / 5))))
  s$missing <- mean(is.na(s$y))
  s
}

# ---------------------------------------------------------------------------
# Configurations. `variance = "equal"` runs only where corvane() has that
# argument; "varying" is the package default and is not passed.

grid <- expand.grid(variance = c("varying", "equal"), ranef = c("level", "level+slope"),
                    shared = c("v=I", "v=x", "off"), stringsAsFactors = FALSE)[, 3:1]
grid$name <- sprintf("%s/%s/%s", grid$shared, grid$ranef, grid$variance)
grid$mean <- "basis"
grid$errors <- "single"
if (!has_variance) grid <- grid[grid$variance == "varying", ]
# The families, crossed: mean basis or free, one error variance or one per
# design point, no profile effect, level or level + slope; shared effect
# off, varying variances. The two on the basis with one error variance and
# a profile effect are off/level/varying and off/level+slope/varying above;
# the others are named mean/errors/profile effect.
fam <- expand.grid(ranef = c("none", "level", "level+slope"),
                   errors = c("single", "per-time"), mean = c("basis", "free"),
                   stringsAsFactors = FALSE)
fam$shared <- "off"
fam$variance <- "varying"
fam$name <- ifelse(fam$mean == "basis" & fam$errors == "single" & fam$ranef != "none",
                   sprintf("off/%s/varying", fam$ranef),
                   sprintf("%s/%s/%s", fam$mean, fam$errors, fam$ranef))
family_names <- fam$name
grid <- rbind(grid, fam[!(fam$name %in% grid$name), names(grid)])
rownames(grid) <- NULL
# The proposed candidate set: no shared effect, level or level + slope,
# varying or equal variances (the latter where available), on the basis
# with one error variance.
cand_names <- grid$name[grid$shared == "off" & grid$mean == "basis" &
                          grid$errors == "single" & grid$ranef != "none"]

# A random level (u = 1) or a random level and slope (the constant and
# linear columns of poly_basis).
profile_design <- function(s, cf)
  if (identical(cf$ranef, "level+slope")) poly_basis(s$times, degree = 1) else
    matrix(1, length(s$times), 1L)

corvane_args <- function(s, cf) {
  a <- list(s$y, g = seq_len(s$gmax), times = s$times, seed = 1, cores = 1L,
            verbose = FALSE)
  # The shared effect's design is given explicitly, so the configuration
  # means the same whatever the package's default v.
  m <- length(s$times)
  if (cf$shared == "off") a$shared <- FALSE else {
    a$shared <- TRUE
    a$v <- if (cf$shared == "v=I") diag(m) else
      matrix(as.numeric(corvane:::default_x(s$times)), m)
  }
  # The profile effect's design too, whatever the package's default u;
  # none is ncov = "none".
  a$u <- profile_design(s, cf)
  if (cf$ranef == "none") a$ncov <- "none"
  if (cf$mean == "free") a$x <- diag(m)
  if (cf$errors == "per-time") a$w <- diag(m)
  if (cf$variance == "equal") a$variance <- "equal"
  a
}

# The summary of one fitted candidate: its criteria over g and the
# classification of its best fit at every g.
fit_record <- function(crit, models) {
  list(criteria = crit,
       classes = lapply(models, function(f) if (is.null(f)) NULL else f$classification))
}

quiet_fit <- function(args) {
  warn <- character(0)
  fit <- tryCatch(withCallingHandlers(do.call(corvane, args),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  list(fit = fit, warn = warn)
}

run_fit <- function(job) {
  s <- sets[[job$set]]
  t0 <- proc.time()[["elapsed"]]
  if (job$kind == "defaults") {
    r <- quiet_fit(list(s$y, g = seq_len(s$gmax), times = s$times, seed = 1,
                        cores = 1L, verbose = FALSE))
  } else if (job$kind == "grid") {
    r <- quiet_fit(corvane_args(s, grid[grid$name == job$config, ]))
  } else {
    # The package's own choice among the candidates: one call, every model
    # fitted over the same g from the same starts, (model, g) by BIC.
    models <- lapply(cand_names, function(nm) {
      cf <- grid[grid$name == nm, ]
      m <- list()
      m$u <- profile_design(s, cf)
      if (cf$variance == "equal") m$variance <- "equal"
      m
    })
    names(models) <- cand_names
    r <- quiet_fit(list(s$y, g = seq_len(s$gmax), times = s$times, shared = FALSE,
                        models = models, seed = 1, cores = 1L, verbose = FALSE))
  }
  secs <- proc.time()[["elapsed"]] - t0
  base <- c(job, list(secs = secs, warnings = r$warn))
  fit <- r$fit
  if (inherits(fit, "error")) return(c(base, list(error = conditionMessage(fit))))
  rec <- if (job$kind == "candidates")
    lapply(fit$candidates, function(cm) fit_record(cm$criteria, cm$models)) else
    list(only = fit_record(fit$criteria, fit$models))
  c(base, list(g = fit$g, model = if (job$kind == "candidates") fit$model else NA,
               classification = fit$classification, bic = fit$bic, fits = rec,
               dropped = length(fit$dropped)))
}

# Baselines refuse missing cells: a missing cell is filled with its profile's
# mean over the observed cells (on the rows that corvane fits).
impute_row_mean <- function(y) {
  mu <- rowMeans(y, na.rm = TRUE)
  i <- which(is.na(y), arr.ind = TRUE)
  y[i] <- mu[i[, 1]]
  y
}

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- tryCatch(expr, error = function(e) e)
  list(value = v, secs = proc.time()[["elapsed"]] - t0)
}

run_baseline <- function(job) {
  s <- sets[[job$set]]
  y <- impute_row_mean(s$y)
  G <- s$G
  gs <- seq_len(s$gmax)
  err <- function(v) if (inherits(v, "error")) conditionMessage(v) else NULL
  out <- list(set = job$set, kind = job$kind, config = job$config)
  if (job$kind == "kmeans") {
    set.seed(1)
    r <- timed(stats::kmeans(y, centers = G, nstart = 100, iter.max = 100))
    out$at_G <- if (is.null(err(r$value))) r$value$cluster
    out$error <- err(r$value)
    out$secs <- r$secs
  } else if (job$kind == "mclust") {
    r <- timed(mclust::Mclust(y, G = gs, verbose = FALSE))
    rg <- timed(mclust::Mclust(y, G = G, verbose = FALSE))
    if (is.null(err(r$value)) && !is.null(r$value)) {
      out$g <- r$value$G
      out$classification <- r$value$classification
      out$model <- r$value$modelName
    } else out$error <- if (is.null(r$value)) "no model fitted" else err(r$value)
    if (is.null(err(rg$value)) && !is.null(rg$value)) {
      out$at_G <- rg$value$classification
      out$model_G <- rg$value$modelName
    } else out$error_G <- if (is.null(rg$value)) "no model fitted" else err(rg$value)
    out$secs <- r$secs + rg$secs
  } else if (job$kind == "flexmix") {
    if (!has_flexmix) return(c(out, list(error = "flexmix not installed", secs = 0)))
    set.seed(1)
    r <- timed(suppressWarnings(flexmix::stepFlexmix(
      y ~ 1, k = gs, nrep = 3, verbose = FALSE,
      model = flexmix::FLXMCmvnorm(diag = TRUE))))
    if (is.null(err(r$value))) {
      st <- r$value
      best <- flexmix::getModel(st, "BIC")
      out$g <- best@k
      out$classification <- flexmix::clusters(best)
      atG <- tryCatch(flexmix::getModel(st, as.character(G)), error = function(e) e)
      if (inherits(atG, "error")) out$error_G <- conditionMessage(atG) else {
        out$at_G <- flexmix::clusters(atG)
        out$k_G <- atG@k
      }
    } else out$error <- err(r$value)
    out$secs <- r$secs
  }
  out
}

# ---------------------------------------------------------------------------
# Run, or read the saved results.

if (is.null(from_rds)) {
  sets <- model_choice_sets()
  skipped <- attr(sets, "skipped")
  if (!is.null(only)) sets <- sets[intersect(names(sets), strsplit(only, ",")[[1]])]
  sets <- lapply(sets, prepare)
  jobs <- list()
  for (nm in names(sets)) {
    jobs[[length(jobs) + 1L]] <- list(set = nm, kind = "defaults", config = "defaults")
    for (cf in grid$name)
      jobs[[length(jobs) + 1L]] <- list(set = nm, kind = "grid", config = cf)
    jobs[[length(jobs) + 1L]] <- list(set = nm, kind = "candidates", config = "candidates")
    for (b in c("kmeans", "mclust", "flexmix"))
      jobs[[length(jobs) + 1L]] <- list(set = nm, kind = b, config = b)
  }
  # The costliest first (about n m, times the number of models in a call),
  # so the pool is not left waiting on one large fit at the end.
  cost <- vapply(jobs, function(j) length(sets[[j$set]]$y) *
                   (if (j$kind == "candidates") length(cand_names) else 1), numeric(1))
  jobs <- jobs[order(-cost)]
  res <- parallel::mclapply(jobs, function(j)
    if (j$kind %in% c("defaults", "grid", "candidates")) run_fit(j) else run_baseline(j),
    mc.cores = cores, mc.preschedule = FALSE)
  minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
  saveRDS(list(res = res, sets = sets, skipped = skipped, grid = grid,
               cand_names = cand_names, has_variance = has_variance,
               minutes = minutes, started = started, cores = cores,
               version = as.character(utils::packageVersion("corvane")),
               commit = opt("commit", source_commit()),
               r_version = R.version.string), rds)
} else {
  saved <- readRDS(from_rds)
  for (nm in c("res", "sets", "skipped", "grid", "cand_names", "has_variance",
               "minutes", "started", "cores"))
    assign(nm, saved[[nm]])
  if (!is.null(only)) sets <- sets[intersect(names(sets), strsplit(only, ",")[[1]])]
}
version <- if (is.null(from_rds)) as.character(utils::packageVersion("corvane")) else saved$version
commit <- if (is.null(from_rds)) opt("commit", source_commit()) else
  if (is.null(saved$commit)) opt("commit", NA_character_) else saved$commit
r_version <- if (is.null(from_rds)) R.version.string else saved$r_version
bad <- vapply(res, function(r) inherits(r, "try-error") || !is.list(r), logical(1))
if (any(bad)) stop("a job failed: ", paste(res[[which(bad)[1]]], collapse = " "))
res <- Filter(function(r) r$set %in% names(sets), res)
get_res <- function(set, config)
  Filter(function(r) r$set == set && r$config == config, res)[[1]]

# ---------------------------------------------------------------------------
# Scores of one fitted model: the fit BIC chose (non-degenerate by
# construction of the package's choice), and the fit at the true G.

ari <- function(cl, truth) if (is.null(cl)) NA_real_ else adjustedRandIndex(cl, truth)

model_scores <- function(rec, s) {
  cr <- rec$criteria
  ok <- !(cr$degenerate %in% TRUE) & !is.na(cr$BIC)
  i <- if (any(ok)) which(ok)[which.min(cr$BIC[ok])] else NA
  iG <- match(s$G, cr$g)
  list(g = if (is.na(i)) NA else cr$g[i], bic = if (is.na(i)) NA else cr$BIC[i],
       ari = if (is.na(i)) NA else ari(rec$classes[[as.character(cr$g[i])]], s$truth),
       bic_G = cr$BIC[iG], degenerate_G = isTRUE(cr$degenerate[iG]),
       ari_G = ari(rec$classes[[as.character(s$G)]], s$truth),
       any_degenerate = any(cr$degenerate %in% TRUE))
}

# The choice of (model, g) with the smallest BIC among the non-degenerate
# fits of several models, given each model's scores; at the true G, the
# model with the smallest BIC at that g.
choose_among <- function(sc, at_G = FALSE) {
  bic <- vapply(sc, function(z) if (at_G) {
    if (z$degenerate_G) NA_real_ else z$bic_G
  } else z$bic, numeric(1))
  if (all(is.na(bic))) return(NULL)
  nm <- names(sc)[which.min(bic)]
  list(model = nm, score = sc[[nm]])
}

cell <- function(a, g = NULL, flag = "") {
  if (is.null(a) || is.na(a)) return("NA")
  paste0(sprintf("%.3f", a), if (!is.null(g)) sprintf(" (%s)", g) else "", flag)
}

rows_main <- list(); rows_G <- list(); rows_time <- list(); pref <- list()
num_main <- list(); num_G <- list(); notes <- character(0); agree <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  sc <- list()
  secs <- c()
  for (cf in c("defaults", grid$name)) {
    r <- get_res(nm, cf)
    secs[cf] <- r$secs
    if (!is.null(r$error)) {
      notes <- c(notes, sprintf("%s, %s: error: %s", nm, cf, r$error))
      next
    }
    sc[[cf]] <- model_scores(r$fits$only, s)
    # The package's warnings other than "BIC chose the largest g" (shown in
    # the tables): starts that failed, fits stopped at the iteration limit.
    for (w in grep("largest value tried", r$warnings, value = TRUE, invert = TRUE))
      notes <- c(notes, sprintf("%s, %s: %s", nm, cf, gsub("\\s+", " ", w)))
    # The package's own choice of g must be the non-degenerate fit of
    # smallest BIC computed here.
    cr <- r$fits$only$criteria
    sc[[cf]]$degenerate <- isTRUE(cr$degenerate[match(r$g, cr$g)])
    if (!identical(as.integer(r$g), as.integer(sc[[cf]]$g)))
      notes <- c(notes, sprintf("%s, %s: the package chose g = %d, the smallest BIC among non-degenerate fits is at g = %s",
                                nm, cf, r$g, sc[[cf]]$g))
    if (sc[[cf]]$degenerate)
      notes <- c(notes, sprintf("%s, %s: the chosen fit (g = %d) is degenerate", nm, cf, r$g))
    if (sc[[cf]]$any_degenerate)
      notes <- c(notes, sprintf("%s, %s: degenerate fits at g = %s (never chosen)", nm, cf,
                                paste(r$fits$only$criteria$g[r$fits$only$criteria$degenerate %in% TRUE],
                                      collapse = ", ")))
  }
  gsc <- sc[intersect(grid$name, names(sc))]
  # The candidate choice computed from the grid, and the BIC-best of the
  # whole grid.
  cg <- choose_among(gsc[intersect(cand_names, names(gsc))])
  cg_G <- choose_among(gsc[intersect(cand_names, names(gsc))], at_G = TRUE)
  bg <- choose_among(gsc)
  fb <- choose_among(gsc[intersect(family_names, names(gsc))])
  # The package's own choice.
  rc <- get_res(nm, "candidates")
  secs["candidates"] <- rc$secs
  for (w in grep("largest value tried", rc$warnings, value = TRUE, invert = TRUE))
    notes <- c(notes, sprintf("%s, candidates (package): %s", nm, gsub("\\s+", " ", w)))
  if (!is.null(rc$error)) {
    notes <- c(notes, sprintf("%s, candidates (package): error: %s", nm, rc$error))
    pc <- NULL; pc_G <- NULL
  } else {
    psc <- lapply(rc$fits, model_scores, s = s)
    pc <- list(model = rc$model, g = rc$g, ari = ari(rc$classification, s$truth))
    pcr <- rc$fits[[rc$model]]$criteria
    if (isTRUE(pcr$degenerate[match(rc$g, pcr$g)]))
      notes <- c(notes, sprintf("%s, candidates (package): the chosen fit is degenerate", nm))
    pc_G <- choose_among(psc, at_G = TRUE)
  }
  agree[[nm]] <- !is.null(pc) && !is.null(cg) && identical(pc$model, cg$model) &&
    identical(as.integer(pc$g), as.integer(cg$score$g))
  b <- lapply(c("kmeans", "mclust", "flexmix"), function(k) get_res(nm, k))
  names(b) <- c("kmeans", "mclust", "flexmix")
  for (k in names(b)) {
    secs[k] <- b[[k]]$secs
    for (e in c("error", "error_G")) if (!is.null(b[[k]][[e]]))
      notes <- c(notes, sprintf("%s, %s%s: %s", nm, k, if (e == "error_G") " at G" else "",
                                b[[k]][[e]]))
  }
  km <- ari(b$kmeans$at_G, s$truth)
  mc <- ari(b$mclust$classification, s$truth); mcG <- ari(b$mclust$at_G, s$truth)
  fx <- ari(b$flexmix$classification, s$truth); fxG <- ari(b$flexmix$at_G, s$truth)

  main <- c(defaults = sc$defaults$ari, `cand (package)` = if (is.null(pc)) NA else pc$ari,
            `cand (grid)` = if (is.null(cg)) NA else cg$score$ari,
            `grid BIC-best` = if (is.null(bg)) NA else bg$score$ari,
            `family BIC-best` = if (is.null(fb)) NA else fb$score$ari,
            vapply(grid$name, function(cf) if (is.null(sc[[cf]])) NA_real_ else sc[[cf]]$ari,
                   numeric(1)),
            `k-means@G` = km, `Mclust BIC` = mc, `Mclust@G` = mcG, `flexmix BIC` = fx)
  num_main[[nm]] <- main
  rows_main[[nm]] <- c(set = nm, G = s$G,
    defaults = cell(sc$defaults$ari, sc$defaults$g, if (isTRUE(sc$defaults$degenerate)) " e" else ""),
    `cand (package)` = if (is.null(pc)) "fails" else
      cell(pc$ari, sprintf("%s, %d", pc$model, pc$g)),
    `cand (grid)` = if (is.null(cg)) "NA" else cell(cg$score$ari, sprintf("%s, %d", cg$model, cg$score$g)),
    `grid BIC-best` = if (is.null(bg)) "NA" else cell(bg$score$ari, sprintf("%s, %d", bg$model, bg$score$g)),
    `family BIC-best` = if (is.null(fb)) "NA" else cell(fb$score$ari, sprintf("%s, %d", fb$model, fb$score$g)),
    vapply(grid$name, function(cf) if (is.null(sc[[cf]])) "fails" else
      cell(sc[[cf]]$ari, sc[[cf]]$g, if (sc[[cf]]$degenerate) " e" else ""), character(1)),
    `k-means@G` = cell(km),
    `Mclust BIC` = if (is.na(mc)) "fails" else cell(mc, sprintf("%d, %s", b$mclust$g, b$mclust$model)),
    `Mclust@G` = if (is.na(mcG)) "fails" else cell(mcG),
    `flexmix BIC` = if (is.na(fx)) "fails" else cell(fx, b$flexmix$g))

  atG <- c(defaults = sc$defaults$ari_G, `cand (package)` = if (is.null(pc_G)) NA else pc_G$score$ari_G,
           `cand (grid)` = if (is.null(cg_G)) NA else cg_G$score$ari_G,
           vapply(grid$name, function(cf) if (is.null(sc[[cf]])) NA_real_ else sc[[cf]]$ari_G,
                  numeric(1)),
           `k-means@G` = km, `Mclust@G` = mcG, `flexmix@G` = fxG)
  num_G[[nm]] <- atG
  rows_G[[nm]] <- c(set = nm, G = s$G,
    defaults = cell(sc$defaults$ari_G, flag = if (isTRUE(sc$defaults$degenerate_G)) " e" else ""),
    `cand (package)` = if (is.null(pc_G)) "NA" else cell(pc_G$score$ari_G, pc_G$model),
    `cand (grid)` = if (is.null(cg_G)) "NA" else cell(cg_G$score$ari_G, cg_G$model),
    vapply(grid$name, function(cf) if (is.null(sc[[cf]])) "fails" else
      cell(sc[[cf]]$ari_G, flag = if (sc[[cf]]$degenerate_G) " e" else ""), character(1)),
    `k-means@G` = cell(km), `Mclust@G` = if (is.na(mcG)) "fails" else cell(mcG),
    `flexmix@G` = if (is.na(fxG)) "fails" else
      cell(fxG, flag = if (!is.null(b$flexmix$k_G) && b$flexmix$k_G != s$G)
        sprintf(" (k = %d)", b$flexmix$k_G) else ""))
  rows_time[[nm]] <- c(set = nm, n = nrow(s$y), m = ncol(s$y),
                       sprintf("%.1f", secs[c("defaults", grid$name, "candidates",
                                              "kmeans", "mclust", "flexmix")]))
  names(rows_time[[nm]]) <- c("set", "n", "m", "defaults", grid$name, "candidates (package)",
                              "k-means", "Mclust", "flexmix")
  # BIC of the best fit of every configuration (smaller is better).
  bics <- vapply(grid$name, function(cf) if (is.null(sc[[cf]])) NA_real_ else sc[[cf]]$bic,
                 numeric(1))
  pref[[nm]] <- list(bic = bics, g = vapply(grid$name, function(cf)
    if (is.null(sc[[cf]])) NA_real_ else as.double(sc[[cf]]$g), numeric(1)),
    ari = vapply(grid$name, function(cf) if (is.null(sc[[cf]])) NA_real_ else sc[[cf]]$ari,
                 numeric(1)))
}

kind <- vapply(sets, `[[`, character(1), "kind")
real <- names(sets)[kind == "real"]
sims <- names(sets)[kind != "real"]
mean_row <- function(num, rows, who, label) {
  m <- colMeans(do.call(rbind, num[who]), na.rm = TRUE)
  n_ok <- colSums(!is.na(do.call(rbind, num[who])))
  r <- rows[[who[1]]]
  r[] <- ""
  r["set"] <- label
  r["G"] <- ""
  r[names(m)] <- ifelse(n_ok == length(who), sprintf("**%.3f**", m),
                        sprintf("**%.3f** (%d sets)", m, n_ok))
  r
}
table_of <- function(rows, num) {
  out <- list()
  if (length(real)) out <- c(rows[real], list(mean_row(num, rows, real,
                                                       sprintf("mean, %d real sets", length(real)))))
  if (length(sims)) out <- c(out, rows[sims])
  df <- as.data.frame(do.call(rbind, out), stringsAsFactors = FALSE, check.names = FALSE)
  md_table(df)
}

# ---------------------------------------------------------------------------
# The markdown.

set_rows <- lapply(names(sets), function(nm) {
  s <- sets[[nm]]
  c(set = nm, kind = s$kind, source = s$source, label = s$label, n = nrow(s$y),
    `rows left out` = if (s$n_few + s$n_cut == 0) "" else
      paste(c(if (s$n_few) sprintf("%d without an observed cell", s$n_few),
              if (s$n_cut) sprintf("%d above %d", s$n_cut, nmax)), collapse = "; "),
    m = ncol(s$y), G = s$G, sizes = paste(table(s$truth), collapse = ", "),
    `% missing` = sprintf("%.1f", 100 * s$missing), scale = s$scale,
    `g tried` = sprintf("1..%d", s$gmax))
})
set_tab <- as.data.frame(do.call(rbind, set_rows), stringsAsFactors = FALSE,
                         check.names = FALSE)

lines <- c("# corvane: model choice by BIC on labelled sets", "",
  sprintf("Run %s, corvane %s (commit %s), %s; %d jobs (one per set and configuration or baseline, each single-threaded) on %d cores, %.1f min wall.",
          format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), version,
          if (is.na(commit)) "not recorded" else commit, r_version,
          length(res), cores, minutes), "",
  "Made by `evaluation/model_choice.R` (see `evaluation/README.md`). The labels only score the clusterings, by the adjusted Rand index (ARI, `mclust::adjustedRandIndex`); every choice (of g, of the model) is made by BIC, among the fits not flagged degenerate.", "")
if (!has_variance)
  lines <- c(lines, "**Equal error variances not run:** the installed `corvane()` has no `variance` argument, so the `*/equal` configurations (and their place in the candidate set) are skipped.", "")
if (length(skipped))
  lines <- c(lines, "Sets skipped: ", paste0("- ", names(skipped), ": ", skipped), "")

lines <- c(lines, "## Data sets", "",
  "Rows are profiles, columns design points. Every profile with an observed cell is kept, for every method and every configuration (corvane fits each on its observed cells, whatever the mean design); a profile without one is left out. The growth and response curves are fitted on their raw scale, the yeast expression sets with each row centred and scaled (over its observed cells). Missing cells are fitted by corvane on the observed cells (`na_action = \"model\"`, the default); for k-means, Mclust and flexmix, which refuse them, a missing cell is filled with its row's mean over the observed cells. g runs over 1..8, or to about n / 5 on small sets (never below the true G).", "",
  md_table(set_tab), "")

# Which grid configuration the package's defaults coincide with: the one
# whose criteria over g are those of the defaults on every set.
same_as_defaults <- Filter(function(cf) all(vapply(names(sets), function(nm) {
  a <- get_res(nm, "defaults"); b <- get_res(nm, cf)
  is.null(a$error) && is.null(b$error) &&
    isTRUE(all.equal(a$fits$only$criteria$BIC, b$fits$only$criteria$BIC))
}, logical(1))), grid$name)
defaults_label <- if (length(same_as_defaults))
  sprintf("`corvane(y, g, times)`, the same fits as `%s`", same_as_defaults[1]) else
  "`corvane(y, g, times)`"
cfg_legend <- sprintf("Configurations `shared/profile effect/error variances`: shared `v=I` = a shared cluster effect with v = I (one deviation of the cluster mean per design point), `v=x` = one with v = the default mean design x (a deviation of the cluster's curve in the span of its mean), `off` = `shared = FALSE`; profile effect `level` = a random level (u = 1), `level+slope` = a random level and slope, `u = poly_basis(times, 1)`, with one unrestricted 2 x 2 covariance (the default `ncov = \"common\"`); error variances `varying` = one per cluster (the default), `equal` = `variance = \"equal\"`. The families around the default, all with the shared effect off and varying error variances, are named `mean/errors/profile effect`: mean `basis` = the default x, `free` = `x = diag(m)` (one coefficient per design point); errors `single` = one error variance, `per-time` = one per design point (`w = diag(m)`); profile effect `none` = `ncov = \"none\"`, `level`, `level+slope` as above (on the basis with one error variance these are `off/level/varying` and `off/level+slope/varying`); `free/per-time/none` is the diagonal Gaussian mixture. `family BIC-best` = the (model, g) of smallest BIC over these families. `defaults` = `corvane(y, g = 1:gmax, times = times)` with the installed package's defaults: %s. The candidate set is {%s}: `cand (package)` is the package's own choice of (model, g) by BIC, one call with `shared = FALSE, models = list(...)`; `cand (grid)` the same choice computed from the separate grid fits (they agree when the calls fit the same starts); `grid BIC-best` the (model, g) of smallest BIC over the whole grid.",
  if (length(same_as_defaults)) sprintf("on every set the same fits as `%s`", same_as_defaults[1]) else
    "on some set different from every grid configuration",
  paste(cand_names, collapse = ", "))
lines <- c(lines, "## ARI at the BIC choice", "", cfg_legend, "",
  "Each cell: ARI (chosen g), or (chosen model, g); ` e` would mark a chosen fit that is degenerate (none should be: the package never chooses one). Mclust: BIC over G = 1..gmax and its default covariance models, cell (G, model). flexmix: `stepFlexmix` with `FLXMCmvnorm(diag = TRUE)`, 3 repetitions per k, k by BIC. k-means at the true G with 100 starts. Means over the real sets only; the simulations follow.", "",
  table_of(rows_main, num_main), "",
  sprintf("The package's choice among the candidates and the choice computed from the grid agree on %d of %d sets%s.",
          sum(unlist(agree)), length(agree),
          if (all(unlist(agree))) "" else paste0(" (differ: ", paste(names(agree)[!unlist(agree)], collapse = ", "), ")")),
  "")

lines <- c(lines, "## ARI at the true G", "",
  "Each configuration's best fit at g = G (` e`: that fit is degenerate). `cand` columns: the candidate with the smallest BIC at g = G. flexmix@G notes the number of components left when some emptied (k < G).", "",
  table_of(rows_G, num_G), "")

# Per set, the configurations in order of BIC: a choice a user can make
# without labels. The ARI is shown only to see what the choice gives.
pref_lines <- character(0)
wins <- setNames(integer(nrow(grid)), grid$name)
ranks <- list()
for (nm in names(sets)) {
  p <- pref[[nm]]
  o <- order(p$bic, na.last = NA)
  if (nm %in% real && length(o)) {
    wins[grid$name[o[1]]] <- wins[grid$name[o[1]]] + 1L
    ranks[[nm]] <- rank(p$bic, na.last = "keep")
  }
  pref_lines <- c(pref_lines, sprintf("- **%s** (%s): %s", nm, sets[[nm]]$kind,
    paste(sprintf("`%s` %.1f (g = %d, ARI %.3f)", grid$name[o], p$bic[o],
                  as.integer(p$g[o]), p$ari[o]), collapse = " < ")))
}
mean_rank <- if (length(ranks)) colMeans(do.call(rbind, ranks), na.rm = TRUE) else NULL
lines <- c(lines, "## Which configuration BIC prefers", "",
  "Per set, the configurations from the smallest BIC of their best fit (the fit BIC chose over g) to the largest; the first is the grid's BIC choice. ARI is shown beside, never used to choose.", "",
  pref_lines, "",
  "Over the real sets:", "",
  md_table(data.frame(configuration = grid$name, `sets where it has the smallest BIC` = wins[grid$name],
                      `mean BIC rank (1 = best)` = if (is.null(mean_rank)) NA else sprintf("%.2f", mean_rank[grid$name]),
                      `mean ARI at its BIC-chosen g` = sprintf("%.3f", colMeans(do.call(rbind, num_main[real]), na.rm = TRUE)[grid$name]),
                      check.names = FALSE)), "")

# The families by group of sets: the gene sets (rows standardised), the
# small real sets on their raw scale, all real sets and the simulations; the
# figures of the vignette's section "Choosing the model".
genes <- real[grepl("^rows standardised", vapply(sets[real], `[[`, character(1), "scale"))]
small <- setdiff(real, genes)
group_mean <- function(col, who) {
  v <- vapply(num_main[who], function(a) a[[col]], numeric(1))
  if (!length(who)) return("")
  if (any(is.na(v))) sprintf("%.3f (%d sets)", mean(v, na.rm = TRUE), sum(!is.na(v))) else
    sprintf("%.3f", mean(v))
}
fam_cols <- c(family_names, "family BIC-best")
fam_tab <- data.frame(
  mean = c(fam$mean, ""), errors = c(fam$errors, ""),
  `profile effect` = c(fam$ranef, ""),
  configuration = c(sprintf("`%s`", family_names), "BIC's choice among them"),
  check.names = FALSE, stringsAsFactors = FALSE)
for (gr in list(list(sprintf("genes (%d)", length(genes)), genes),
                list(sprintf("small sets (%d)", length(small)), small),
                list(sprintf("all real (%d)", length(real)), real),
                list(sprintf("simulations (%d)", length(sims)), sims)))
  fam_tab[[gr[[1]]]] <- vapply(fam_cols, group_mean, character(1), who = gr[[2]])
lines <- c(lines, "## The families by group of sets", "",
  sprintf("Mean ARI at the BIC choice of g of each family (shared effect off, varying error variances), over the gene sets (%s), the small real sets (%s), all real sets and the simulations; the last row is the (model, g) of smallest BIC over the %d families.",
          paste(genes, collapse = ", "), paste(small, collapse = ", "), length(family_names)), "",
  md_table(fam_tab), "")

# What the random slope does: each (mean, errors) family with a random level
# against the same with a random level and slope, per small set.
pair_rows <- list()
for (i in which(fam$ranef == "level")) {
  lv <- family_names[i]
  ls <- family_names[fam$ranef == "level+slope" & fam$mean == fam$mean[i] &
                       fam$errors == fam$errors[i]]
  a <- vapply(num_main[small], function(v) v[[lv]], numeric(1))
  b <- vapply(num_main[small], function(v) v[[ls]], numeric(1))
  d <- a - b
  big <- which(abs(d) >= 0.1)
  pair_rows[[lv]] <- c(`level` = sprintf("`%s`", lv), `level + slope` = sprintf("`%s`", ls),
    `mean ARI, level` = sprintf("%.3f", mean(a, na.rm = TRUE)),
    `mean ARI, level + slope` = sprintf("%.3f", mean(b, na.rm = TRUE)),
    `difference` = sprintf("%+.3f", mean(d, na.rm = TRUE)),
    `sets where the level is better by 0.1 or more` =
      paste(sprintf("%s (%.2f against %.2f)", small[big][d[big] > 0], a[big][d[big] > 0],
                    b[big][d[big] > 0]), collapse = ", "),
    `sets where level + slope is better by 0.1 or more` =
      paste(sprintf("%s (%.2f against %.2f)", small[big][d[big] < 0], a[big][d[big] < 0],
                    b[big][d[big] < 0]), collapse = ", "))
}
lines <- c(lines, "## A random level against a random level and slope", "",
  sprintf("On the %d small real sets, per (mean, errors) family: the mean ARI at the BIC choice of g with a random level and with a random level and slope, and the sets where they differ by 0.1 or more.", length(small)), "",
  md_table(as.data.frame(do.call(rbind, pair_rows), stringsAsFactors = FALSE, check.names = FALSE)), "")

# BIC between the defaults and the diagonal mixture, per real set, beside
# what the labels say.
dflt <- "off/level+slope/varying"
diagm <- "free/per-time/none"
dd_rows <- lapply(real, function(nm) {
  p <- pref[[nm]]
  d <- p$bic[[diagm]] - p$bic[[dflt]]
  c(set = nm, group = if (nm %in% genes) "genes" else "small",
    `BIC, defaults` = sprintf("%.1f", p$bic[[dflt]]), `BIC, diagonal` = sprintf("%.1f", p$bic[[diagm]]),
    `BIC prefers` = if (is.na(d)) "NA" else if (d < 0) "diagonal" else "defaults",
    `by` = sprintf("%.1f", abs(d)),
    `ARI, defaults` = sprintf("%.3f", p$ari[[dflt]]), `ARI, diagonal` = sprintf("%.3f", p$ari[[diagm]]),
    `labels favour` = if (is.na(p$ari[[dflt]]) || is.na(p$ari[[diagm]])) "NA" else
      if (p$ari[[diagm]] > p$ari[[dflt]]) "diagonal" else
      if (p$ari[[diagm]] < p$ari[[dflt]]) "defaults" else "neither")
})
lines <- c(lines, "## The defaults against the diagonal mixture", "",
  sprintf("Per real set, the BIC of the best fit of the defaults (`%s`) and of the diagonal Gaussian mixture (`%s`), which BIC prefers and by how much, and the ARI of each at its BIC-chosen g.", dflt, diagm), "",
  md_table(as.data.frame(do.call(rbind, dd_rows), stringsAsFactors = FALSE, check.names = FALSE)), "")

lines <- c(lines, "## Seconds per job", "",
  "Elapsed seconds of each job (single-threaded, 4 jobs at a time on the shared machine). Mclust: both calls (G = 1..gmax and G = true G) together.", "",
  md_table(as.data.frame(do.call(rbind, rows_time[c(real, sims)]), stringsAsFactors = FALSE,
                         check.names = FALSE)), "",
  sprintf("Sum over all jobs: %.1f min of process time; wall time %.1f min.",
          sum(vapply(res, function(r) r$secs, numeric(1))) / 60, minutes), "")

# The short table of the package README: per set the defaults (at BIC's g
# and at the true G), the candidate choice, the baselines and the seconds of
# the default fit, with the mean over the real sets.
summary_rows <- lapply(c(real, sims), function(nm) {
  s <- sets[[nm]]
  a <- rows_main[[nm]]
  c(set = nm, n = nrow(s$y), m = ncol(s$y), G = s$G,
    `defaults: ARI (g)` = a[["defaults"]], `defaults at G` = rows_G[[nm]][["defaults"]],
    `candidates by BIC: ARI (model, g)` = a[["cand (package)"]],
    `k-means at G` = a[["k-means@G"]], `Mclust by BIC: ARI (G, model)` = a[["Mclust BIC"]],
    `Mclust at G` = a[["Mclust@G"]], `flexmix by BIC: ARI (k)` = a[["flexmix BIC"]],
    `defaults, s` = rows_time[[nm]][["defaults"]])
})
names(summary_rows) <- c(real, sims)
mean_of <- function(num, key) sprintf("**%.3f**", mean(vapply(num[real], function(v) v[[key]], numeric(1)),
                                                      na.rm = TRUE))
summary_mean <- summary_rows[[1]]
summary_mean[] <- ""
summary_mean[c("set", "defaults: ARI (g)", "defaults at G", "candidates by BIC: ARI (model, g)",
               "k-means at G", "Mclust by BIC: ARI (G, model)", "Mclust at G",
               "flexmix by BIC: ARI (k)")] <-
  c(sprintf("mean, %d real sets", length(real)), mean_of(num_main, "defaults"),
    mean_of(num_G, "defaults"), mean_of(num_main, "cand (package)"),
    mean_of(num_main, "k-means@G"), mean_of(num_main, "Mclust BIC"),
    mean_of(num_main, "Mclust@G"), mean_of(num_main, "flexmix BIC"))
summary_tab <- as.data.frame(do.call(rbind, c(summary_rows[real], list(summary_mean),
                                              summary_rows[sims])),
                             stringsAsFactors = FALSE, check.names = FALSE)
lines <- c(lines, "## Summary", "",
  sprintf("The defaults (%s) and the candidate set {%s} chosen by BIC, against the baselines; the same cells as above.",
          defaults_label, paste(cand_names, collapse = ", ")), "",
  md_table(summary_tab), "")

if (length(notes))
  lines <- c(lines, "## Notes: errors, degenerate fits and the package's warnings", "", paste0("- ", notes), "")

writeLines(lines, out)
cat(sprintf("written to %s (%d lines)\n", out, length(lines)))
