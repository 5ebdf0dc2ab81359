# Simulated data from the model and the adjusted Rand index, for examples,
# tests and evaluations.

#' Simulate clustered profiles
#'
#' Draws `n` profiles at `m` equally spaced times from a mixture of `g`
#' linear mixed models, the model that [corvane()] fits: the mean of cluster
#' k is a sine wave of amplitude `amplitude` with phase shifted by
#' `2 pi (k - 1) / g`; each profile gets a random level (sd `sd_b`), each
#' cluster a random deviation at every time shared by its profiles (sd
#' `sd_c`), and each value an independent error (sd `sd_e`). Cluster sizes are
#' as equal as possible.
#'
#' @param n number of profiles.
#' @param g number of clusters.
#' @param m number of time points, `0, 1, ..., m - 1`.
#' @param amplitude amplitude of the cluster means.
#' @param sd_b,sd_c,sd_e standard deviations of the profile level, the shared
#'   cluster effect and the error.
#' @param seed seed of the draw; the session's random stream is left as it
#'   was. `NULL` draws from the session's stream.
#' @return A list with `y` (`n` by `m` matrix, rows named `p1`, `p2`, ...),
#'   `times`, `cluster` (the true labels) and `means` (`m` by `g`, the true
#'   cluster means).
#' @examples
#' sim <- simulate_profiles(n = 30, g = 3, seed = 1)
#' dim(sim$y)
#' table(sim$cluster)
#' matplot(sim$times, t(sim$y), type = "l", lty = 1, col = sim$cluster)
#' @export
simulate_profiles <- function(n = 90, g = 3, m = 12, amplitude = 2,
                              sd_b = 0.5, sd_c = 0.2, sd_e = 0.4, seed = 1) {
  n <- check_count(n, "n"); g <- check_count(g, "g"); m <- check_count(m, "m")
  if (g > n) stop("'g' must not exceed 'n'", call. = FALSE)
  with_seed(seed, draw_profiles(n, g, m, amplitude, sd_b, sd_c, sd_e))
}

# The draw of simulate_profiles, from the random state in force.
draw_profiles <- function(n, g, m, amplitude, sd_b, sd_c, sd_e) {
  times <- seq(0, m - 1)
  means <- vapply(seq_len(g), function(k)
    amplitude * sin(2 * pi * times / m + 2 * pi * (k - 1) / g), numeric(m))
  means <- matrix(means, m, g)
  cluster <- sample(rep_len(seq_len(g), n))
  shared <- matrix(stats::rnorm(m * g, sd = sd_c), m, g)
  y <- t(means[, cluster, drop = FALSE] + shared[, cluster, drop = FALSE]) +
    stats::rnorm(n, sd = sd_b) + matrix(stats::rnorm(n * m, sd = sd_e), n, m)
  dimnames(y) <- list(paste0("p", seq_len(n)), paste0("t", times))
  list(y = y, times = times, cluster = cluster, means = means)
}

#' Adjusted Rand index
#'
#' Agreement between two partitions of the same objects, corrected for
#' chance (Hubert and Arabie, 1985): 1 for identical partitions (up to the
#' labels), about 0 for independent ones.
#'
#' @param a,b two vectors of class labels of the same length.
#' @return One number.
#' @examples
#' adjusted_rand(c(1, 1, 2, 2, 3, 3), c("a", "a", "b", "b", "c", "c"))
#' adjusted_rand(c(1, 1, 2, 2), c(1, 2, 1, 2))
#' @export
adjusted_rand <- function(a, b) {
  if (length(a) != length(b)) stop("'a' and 'b' must have the same length",
                                   call. = FALSE)
  if (anyNA(a) || anyNA(b)) stop("'a' and 'b' must not hold NA", call. = FALSE)
  rand_of_table(table(a, b), length(a))
}

# The adjusted Rand index from the contingency table of two partitions of n
# objects: the pairs together in both, against what the margins lead one to
# expect. Partitions that are both a single class (no pair to chance) agree
# fully or not at all.
rand_of_table <- function(tab, n) {
  pairs <- function(k) sum(k * (k - 1) / 2)
  sij <- pairs(tab)
  sa <- pairs(rowSums(tab))
  sb <- pairs(colSums(tab))
  tot <- pairs(n)
  expected <- sa * sb / tot
  top <- (sa + sb) / 2
  if (top == expected) return(if (sij == top) 1 else 0)
  (sij - expected) / (top - expected)
}
