# Two runs of check_search.R side by side: the searches of two package
# versions on the same sets, compared with each other rather than with the
# reference. For every set: the g BIC chooses in each, the seconds of each
# search, and per g the difference of the best log-likelihoods (new - old),
# with the largest shortfall at and at or below the chosen g. Writes a
# markdown table; exits with status 1 when a choice differs or a g at or
# below the chosen one falls short by more than --tol log-likelihood units
# (the shortfalls below it are in the table, as stopping points of the same
# optimum differ by up to the stopping rule's tolerance).
#
# Usage (from the repository root):
#   Rscript evaluation/compare_searches.R OLD.rds NEW.rds [--out FILE]
#     [--labels old,new] [--tol 1e-3]
# where OLD.rds and NEW.rds are the comparison files check_search.R writes
# next to its table (--out X.md writes X.rds).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else args[i + 1L]
}
files <- args[!startsWith(args, "--") & !(seq_along(args) - 1L) %in% match(
  c("--out", "--labels", "--tol"), args)]
if (length(files) != 2L) stop("give two comparison files of check_search.R")
labels <- strsplit(opt("labels", "old,new"), ",")[[1]]
tol <- as.numeric(opt("tol", "1e-3"))
out <- opt("out", NULL)

old <- readRDS(files[1]); new <- readRDS(files[2])
key <- function(r) paste(r$set, r$seed)
names(old) <- vapply(old, key, ""); names(new) <- vapply(new, key, "")
common <- intersect(names(old), names(new))
rows <- character(0); bad <- FALSE
so <- sn <- 0
for (k in common) {
  a <- old[[k]]; b <- new[[k]]
  ga <- a$g_search; gb <- b$g_search
  d <- b$criteria$loglik - a$criteria$loglik[match(b$criteria$g, a$criteria$g)]
  below <- b$criteria$g <= ga
  worst <- min(c(0, d[below]), na.rm = TRUE)
  bad <- bad || !identical(ga, gb) || worst < -tol
  so <- so + a$seconds; sn <- sn + b$seconds
  rows <- c(rows, sprintf("| %s | %s | %d / %d | %.1f / %.1f | %.3g | %s |", a$set, a$seed, ga,
                          gb, a$seconds, b$seconds, worst,
                          paste(sprintf("%d: %.3g", b$criteria$g, d), collapse = ", ")))
}
txt <- c(sprintf("# The search of %s against that of %s", labels[2], labels[1]), "",
         sprintf("%d sets; seconds summed %.1f (%s) and %.1f (%s).", length(common), so,
                 labels[1], sn, labels[2]), "",
         sprintf("| set | seed | BIC g %s / %s | seconds %s / %s | largest shortfall at or below the chosen g | loglik %s - %s per g |",
                 labels[1], labels[2], labels[1], labels[2], labels[2], labels[1]),
         "| --- | --- | --- | --- | --- | --- |", rows)
if (is.null(out)) writeLines(txt) else { writeLines(txt, out); cat("wrote", out, "\n") }
if (bad) quit(status = 1L)
