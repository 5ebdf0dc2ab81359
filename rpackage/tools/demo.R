# The main job of the corvane R package: clusters the yeast cell-cycle
# expression profiles of Spellman et al. (alpha-factor synchronisation, 18
# time points every 7 minutes; shipped by the kohonen package as
# data(yeast)), chooses the number of clusters by BIC, reports the agreement
# with the known cell-cycle phases and writes the plots; then does the same
# for a seeded simulated set with known clusters (the offline default, used
# alone when kohonen is not installed).
#
# Usage: Rscript demo.R [--out DIR] [--cores N] [--data yeast|simulated|both]

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), args)
  if (is.na(i) || i == length(args)) default else args[i + 1L]
}
out <- opt("out", file.path(getwd(), "demo-output"))
cores <- as.integer(opt("cores", min(8L, parallel::detectCores())))
which_data <- opt("data", "both")
if (is.na(cores) || cores < 1L) cores <- 1L
dir.create(out, recursive = TRUE, showWarnings = FALSE)

suppressPackageStartupMessages(library(corvane))

png_file <- function(name, width = 1500, height = 1000) {
  path <- file.path(out, name)
  grDevices::png(path, width = width, height = height, res = 130)
  path
}
written <- character(0)
save_plot <- function(name, expr, width = 1500, height = 1000) {
  path <- png_file(name, width, height)
  on.exit(grDevices::dev.off())
  force(expr)
  written <<- c(written, path)
}

section <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n",
                               strrep("=", 72), "\n", sep = "")

# Composition of each cluster by a known class: one stacked bar per cluster.
plot_composition <- function(cluster, known, main, legend_title) {
  tab <- table(known, cluster = cluster)
  cols <- grDevices::hcl.colors(nrow(tab), "Set 2")
  op <- graphics::par(mar = c(4.5, 4.5, 3.5, 9), xpd = NA)
  on.exit(graphics::par(op))
  bp <- graphics::barplot(tab, col = cols, border = "white",
                          names.arg = paste("cluster", colnames(tab)),
                          ylab = "number of profiles", main = main,
                          ylim = c(0, 1.12 * max(colSums(tab))),
                          cex.names = 0.9)
  graphics::text(bp, colSums(tab), labels = colSums(tab), pos = 3, cex = 0.8)
  graphics::legend(graphics::par("usr")[2] * 1.01, max(colSums(tab)),
                   legend = rev(rownames(tab)), fill = rev(cols),
                   title = legend_title, bty = "n")
}

# Log-likelihood of each EM iteration of the chosen fit: the first five, every
# 25th and the last.
show_history <- function(fit) {
  lk <- fit$lk
  at <- sort(unique(c(seq_len(min(5L, length(lk))),
                      25L * seq_len(length(lk) %/% 25L), length(lk))))
  cat(sprintf("\nLog-likelihood history of the chosen fit (%d iterations):\n", length(lk)))
  print(stats::setNames(round(lk[at], 3), paste0("it", at)))
}

run_yeast <- function() {
  section("Spellman yeast cell cycle, alpha-factor synchronisation")
  data(yeast, package = "kohonen", envir = environment())
  y <- yeast$alpha
  phase <- yeast$class
  times <- seq(0, 119, by = 7)
  cat(sprintf("%d genes x %d time points (0 to 119 min every 7 min); known phases:\n",
              nrow(y), ncol(y)))
  print(table(phase))
  # Each gene's profile is centred and scaled, as is usual for cell-cycle
  # clustering, so that clusters are formed by the timing of expression
  # rather than by its amplitude. The mean of each cluster is a Fourier
  # series with two harmonics at the period of the cycle, estimated from the
  # profiles themselves (about 62 min after alpha-factor release); each gene
  # has a random level and slope (the defaults: one covariance for all
  # clusters, no effect shared by a cluster's genes).
  ys <- t(scale(t(y)))
  per <- suppressMessages(estimate_period(ys, times))
  print(per)
  save_plot("yeast-period.png", plot(per), 1200, 800)
  x <- fourier_basis(times, period = per, harmonics = 2)
  # Genes with gaps are fitted on their observed values (na_action =
  # "model", the default); only genes without any value are dropped.
  fit <- corvane(ys, g = 2:9, times = times, x = x, seed = 2024, cores = cores)
  kept <- setdiff(seq_len(nrow(y)), fit$dropped)
  cat(sprintf("%d genes clustered.\n", length(kept)))
  print(summary(fit))
  ari <- adjusted_rand(fit$classification, phase[kept])
  cat(sprintf("\nAdjusted Rand index between the %d clusters and the 5 known phases: %.3f\n",
              fit$g, ari))
  cat("\nClusters (rows) against known phases (columns):\n")
  print(table(cluster = fit$classification, phase = phase[kept]))
  show_history(fit)
  cat("\nCluster of the first 12 genes:\n")
  first <- head(as.data.frame(fit)[, c("profile", "cluster", "uncertainty")], 12)
  first$uncertainty <- signif(first$uncertainty, 3)
  print(first, row.names = FALSE)

  lab <- "minutes after alpha-factor release"
  save_plot("yeast-profiles.png",
            plot(fit, what = "profiles", xlab = lab,
                 ylab = "standardised log ratio"), 1600, 1100)
  save_plot("yeast-criteria.png", plot(fit, what = "criteria"), 1200, 850)
  save_plot("yeast-uncertainty.png", plot(fit, what = "uncertainty"), 1300, 800)
  save_plot("yeast-phases.png",
            plot_composition(fit$classification, phase[kept],
                             sprintf("Known cell-cycle phase within each cluster (ARI %.2f)", ari),
                             "phase"), 1300, 850)
  invisible(fit)
}

run_simulated <- function() {
  section("Simulated profiles with four known clusters (seeded)")
  sim <- simulate_profiles(n = 160, g = 4, m = 12, seed = 7)
  cat(sprintf("%d profiles x %d time points, true cluster sizes %s\n",
              nrow(sim$y), ncol(sim$y), paste(table(sim$cluster), collapse = ", ")))
  fit <- corvane(sim$y, g = 1:7, times = sim$times, seed = 1, cores = cores)
  print(summary(fit))
  show_history(fit)
  ari <- adjusted_rand(fit$classification, sim$cluster)
  cat(sprintf("\nAdjusted Rand index between the %d clusters and the truth: %.3f\n",
              fit$g, ari))
  new <- simulate_profiles(n = 80, g = 4, m = 12, seed = 8)
  pr <- predict(fit, new$y)
  cat(sprintf("predict() on 80 new profiles of the same clusters: adjusted Rand index %.3f\n",
              adjusted_rand(pr$classification, new$cluster)))
  save_plot("sim-profiles.png", plot(fit, what = "profiles"), 1500, 1100)
  save_plot("sim-criteria.png", plot(fit, what = "criteria"), 1200, 850)
  save_plot("sim-uncertainty.png", plot(fit, what = "uncertainty"), 1300, 800)
  invisible(fit)
}

have_kohonen <- requireNamespace("kohonen", quietly = TRUE)
if (which_data %in% c("yeast", "both")) {
  if (have_kohonen) run_yeast()
  else cat("kohonen is not installed: skipping the yeast data, using the simulated set\n")
}
if (which_data %in% c("simulated", "both") || !have_kohonen) run_simulated()

section("Images written")
cat(paste(written, collapse = "\n"), "\n")
