# Iterations and time to convergence, plain EM against SQUAREM-accelerated
# EM, one start at a time, alternating the two methods; one-component fits
# against lme4::lmer(REML = FALSE); g = 6 against mclust's VVI model.
# Prints figures, asserts nothing. The whole multi-start fit, old package
# against new, is tools/bench_whole.R (one process per side).
# Usage: OPENBLAS_NUM_THREADS=1 Rscript bench_accel.R [part ...]
#   parts: sleep, lme4, sim6, yeast, mclust, yeastfull (default all)
#   BENCH_N (sim6, default 20000), BENCH_STARTS (sim6, default 3),
#   BENCH_ITMAX (tight plain EM, default 5000)
suppressPackageStartupMessages(library(corvane))
ns <- asNamespace("corvane")
parts <- commandArgs(trailingOnly = TRUE)
if (!length(parts)) parts <- c("sleep", "lme4", "sim6", "yeast", "mclust", "yeastfull")
tm <- function(expr) { t0 <- proc.time()[[3]]; v <- expr; list(v = v, t = proc.time()[[3]] - t0) }
itmax_tight <- as.integer(Sys.getenv("BENCH_ITMAX", "5000"))

# One start of each method from the same partition: plain EM at the default
# tol 1e-6 (its ten-iteration rule), plain EM at tol 1e-10 (the reference
# fixed point) and SQUAREM at the default tol 1e-6 (its parameter rule).
per_start <- function(y, des, g, ctl, jobs) {
  floor_var <- 1e-4 * mean(apply(y, 2L, stats::var))
  rows <- lapply(jobs, function(job) {
    a <- tm(ns$run_start(job, y, des, modifyList(ctl, list(method = "squarem", acc_tol = 1e-6)), floor_var))
    e <- tm(ns$run_start(job, y, des, modifyList(ctl, list(method = "em", tol = 1e-6)), floor_var))
    r <- tm(ns$run_start(job, y, des, modifyList(ctl, list(method = "em", tol = 1e-10, itmax = itmax_tight)), floor_var))
    if (!isTRUE(e$v$ok) || !isTRUE(a$v$ok) || !isTRUE(r$v$ok)) return(NULL)
    data.frame(start = job$s, em_it = e$v$iterations, em_s = e$t,
               ref_it = r$v$iterations, ref_s = r$t,
               sq_it = a$v$iterations, sq_s = a$t,
               em_dll = (e$v$loglik - r$v$loglik) / abs(r$v$loglik),
               sq_dll = (a$v$loglik - r$v$loglik) / abs(r$v$loglik),
               sq_ari = adjusted_rand(a$v$classification, r$v$classification))
  })
  do.call(rbind, rows)
}
jobs_for <- function(g, nstart, seed) {
  set.seed(seed)
  seeds <- sample.int(.Machine$integer.max, nstart)
  lapply(seq_len(nstart), function(s) list(g = g, s = s, nstart = nstart, seed = seeds[s]))
}
summ <- function(tab, label) {
  cat(sprintf("\n%s\n", label))
  print(tab, digits = 4, row.names = FALSE)
  cat(sprintf("median iterations: em(1e-6) %.0f, em(1e-10) %.0f, squarem(1e-6) %.0f; ratios %.1f and %.1f; total time em(1e-6) %.1fs, em(1e-10) %.1fs, squarem %.1fs (ratios %.1f, %.1f); max |dll| rel of squarem to em(1e-10) %.1e (em(1e-6) %.1e); min ARI %.3f\n",
              stats::median(tab$em_it), stats::median(tab$ref_it), stats::median(tab$sq_it),
              stats::median(tab$em_it) / stats::median(tab$sq_it),
              stats::median(tab$ref_it) / stats::median(tab$sq_it),
              sum(tab$em_s), sum(tab$ref_s), sum(tab$sq_s),
              sum(tab$em_s) / sum(tab$sq_s), sum(tab$ref_s) / sum(tab$sq_s),
              max(abs(tab$sq_dll)), max(abs(tab$em_dll)), min(tab$sq_ari)))
}

if ("sleep" %in% parts) {
  data(sleepstudy, package = "lme4")
  y <- matrix(sleepstudy$Reaction, 18, 10, byrow = TRUE)
  days <- 0:9
  for (ncov in c("unrestricted", "diagonal")) {
    f <- if (ncov == "unrestricted") Reaction ~ Days + (Days | Subject) else Reaction ~ Days + (Days || Subject)
    ref <- lme4::lmer(f, sleepstudy, REML = FALSE,
                      control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
    llref <- as.numeric(logLik(ref))
    fit <- function(method, tol) suppressWarnings(corvane(y, g = 1, times = days, x = cbind(1, days),
      u = cbind(1, days), ncov = ncov, shared = FALSE, seed = 1, verbose = FALSE,
      control = corvane_control(itmax = 5000, tol = tol, method = method)))
    for (rep in 1:3) {
      a <- tm(fit("squarem", 1e-6))
      e <- tm(fit("em", 1e-6))
      r <- tm(fit("em", 1e-12))
    }
    cat(sprintf("sleepstudy g=1 ncov %s: em(1e-6) %d it %.3fs (rel ll - lme4 %.1e) | em(1e-12) %d it %.3fs (%.1e) | squarem(1e-6) %d it %.3fs (%.1e) | iteration ratios %.1f, %.1f\n",
                ncov, e$v$iterations, e$t, (e$v$loglik - llref) / abs(llref),
                r$v$iterations, r$t, (r$v$loglik - llref) / abs(llref),
                a$v$iterations, a$t, (a$v$loglik - llref) / abs(llref),
                e$v$iterations / a$v$iterations, r$v$iterations / a$v$iterations))
  }
}

# Profiles with a random intercept and slope at times 0..m-1:
# y_ij = 1 + 0.5 t_j + b0_i + b1_i t_j + e_ij.
sim_slope <- function(n, m, d, se, seed) {
  set.seed(seed)
  tt <- seq(0, m - 1)
  b <- cbind(stats::rnorm(n, sd = sqrt(d[1])), stats::rnorm(n, sd = sqrt(d[2])))
  y <- outer(rep(1, n), 1 + 0.5 * tt) + b[, 1] + outer(b[, 2], tt) +
    matrix(stats::rnorm(n * m, sd = se), n, m)
  list(y = y, times = tt)
}

if ("lme4" %in% parts) {
  m <- 24L
  variants <- list(separated = list(d = c(1, 0.04), se = 0.5),
                   small_slope = list(d = c(1, 0.0025), se = 0.5))
  for (n in c(2000L, 20000L)) for (vn in names(variants)) {
    vv <- variants[[vn]]
    sim <- sim_slope(n, m, vv$d, vv$se, seed = 31)
    tt <- sim$times
    long <- data.frame(y = as.vector(t(sim$y)), t = rep(tt, n),
                       id = factor(rep(seq_len(n), each = m)))
    cv <- function(method, tol = 1e-6) suppressWarnings(corvane(sim$y, g = 1, times = tt,
      x = cbind(1, tt), u = cbind(1, tt), ncov = "unrestricted", shared = FALSE,
      seed = 1, verbose = FALSE,
      control = corvane_control(itmax = 5000, tol = tol, method = method)))
    lm4 <- function() lme4::lmer(y ~ t + (t | id), long, REML = FALSE)
    l <- a <- e <- list()
    for (rep in 1:2) {
      l[[rep]] <- tm(lm4())
      a[[rep]] <- tm(cv("squarem"))
      e[[rep]] <- tm(cv("em"))
    }
    llref <- as.numeric(logLik(l[[1]]$v))
    tl <- min(l[[1]]$t, l[[2]]$t); ta <- min(a[[1]]$t, a[[2]]$t); te <- min(e[[1]]$t, e[[2]]$t)
    cat(sprintf("g=1 %s n=%d m=%d, u=[1 t]: lme4 %.2fs (%.2f) | squarem %d it %.3fs (%.3f) rel dll %.1e | em(1e-6) %d it %.3fs rel dll %.1e | lme4/squarem %.0fx, em/squarem %.1fx\n",
                vn, n, m, tl, max(l[[1]]$t, l[[2]]$t), a[[1]]$v$iterations, ta, max(a[[1]]$t, a[[2]]$t),
                (a[[1]]$v$loglik - llref) / abs(llref), e[[1]]$v$iterations, te,
                (e[[1]]$v$loglik - llref) / abs(llref), tl / ta, te / ta))
  }
}

if ("sim6" %in% parts) {
  n <- as.integer(Sys.getenv("BENCH_N", "20000"))
  nst <- as.integer(Sys.getenv("BENCH_STARTS", "3"))
  sim <- simulate_profiles(n = n, g = 6, m = 24, seed = 41)
  des <- ns$build_designs(sim$times, NULL, NULL, NULL, NULL)
  ctl <- list(ncov = 1L, cflag = 1L, itmax = 1000L)
  summ(per_start(sim$y, des, 6L, ctl, jobs_for(6L, nst, 77)),
       sprintf("simulated n = %d, m = 24, g = 6 (defaults), %d starts", n, nst))
}

yeast_data <- function() {
  data(yeast, package = "kohonen", envir = environment())
  y <- yeast$alpha
  y <- y[rowSums(!is.finite(y)) == 0, ]
  list(ys = t(scale(t(y))), times = seq(0, 119, by = 7))
}

if ("yeast" %in% parts) {
  yd <- yeast_data()
  des <- ns$build_designs(yd$times, fourier_basis(yd$times, period = 63, harmonics = 2), NULL, NULL, NULL)
  ctl <- list(ncov = 1L, cflag = 1L, itmax = 1000L)
  summ(per_start(yd$ys, des, 5L, ctl, jobs_for(5L, 10L, 2029)),
       sprintf("yeast alpha (%d genes x %d), g = 5, 10 starts", nrow(yd$ys), ncol(yd$ys)))
}

if ("mclust" %in% parts) {
  suppressPackageStartupMessages(library(mclust))
  sim <- simulate_profiles(n = 20000, g = 6, m = 24, seed = 41)
  res <- list()
  for (rep in 1:2) {
    mc <- tm(mclust::Mclust(sim$y, G = 6, modelNames = "VVI", verbose = FALSE))
    for (meth in c("em", "squarem")) {
      cv <- tm(suppressWarnings(corvane(sim$y, g = 6, times = sim$times, nstart = 10, seed = 1,
                                        control = corvane_control(method = meth),
                                        verbose = FALSE)))
      res[[paste(meth, rep)]] <- cv
    }
    res[[paste("mclust", rep)]] <- mc
  }
  for (nm in names(res)) {
    v <- res[[nm]]$v
    cl <- if (inherits(v, "Mclust")) v$classification else v$classification
    cat(sprintf("g = 6, 20000 x 24: %-10s %.1fs, ARI to truth %.4f\n", nm, res[[nm]]$t,
                adjusted_rand(cl, sim$cluster)))
  }
}

if ("yeastfull" %in% parts) {
  data(yeast, package = "kohonen", envir = environment())
  times <- seq(0, 119, by = 7)
  ys <- t(scale(t(yeast$alpha)))
  x <- fourier_basis(times, period = 63, harmonics = 2)
  for (rep in 1:2) for (meth in c("em", "squarem")) {
    r <- tm(suppressWarnings(suppressMessages(corvane(ys, g = 2:9, times = times, x = x,
              na_action = "drop", seed = 2024, verbose = FALSE,
              control = corvane_control(method = meth)))))
    cat(sprintf("README yeast example, one core, method %s: %.1fs, chosen g %d, loglik %.4f\n",
                meth, r$t, r$v$g, r$v$loglik))
  }
}
