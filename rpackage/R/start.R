# Starting values from a partition: proportions n_k / n, the least-squares
# coefficients of class k's profiles on x (the same as those of the class
# mean profile, since all profiles share x), and per error group l the mean
# squared residual sum_{i in k} sum_j w(j,l) r_ij^2 / (n_k sum_j w(j,l)).
# The floor keeps a class that x fits exactly from starting at variance 0.
start_from_partition <- function(y, des, cl, g, floor_var) {
  xproj <- solve(crossprod(des$x), t(des$x))
  w <- des$w
  ws <- colSums(w)
  p <- ncol(des$x)
  pro <- numeric(g)
  beta <- matrix(0, p, g)
  sigma <- matrix(0, ncol(w), g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE]
    nk <- nrow(yk)
    pro[k] <- nk / nrow(y)
    beta[, k] <- xproj %*% colMeans(yk)
    res <- sweep(yk, 2L, drop(des$x %*% beta[, k]))
    sigma[, k] <- pmax(colSums(res^2) %*% w / (nk * ws), floor_var)
  }
  list(pro = pro, beta = beta, sigma = sigma)
}

# The partition of start s: k-means of the profiles for the first half of
# the starts, a random balanced partition (every class non-empty) for the
# rest; NULL when k-means cannot form g non-empty classes.
start_partition <- function(y, g, s, nstart, seed) {
  set.seed(seed)
  n <- nrow(y)
  if (g == 1L) return(rep(1L, n))
  if (s <= ceiling(nstart / 2)) {
    km <- tryCatch(suppressWarnings(stats::kmeans(y, centers = g,
                                                  iter.max = 30L)),
                   error = function(e) NULL)
    if (is.null(km) || length(unique(km$cluster)) < g) return(NULL)
    return(km$cluster)
  }
  sample(rep_len(seq_len(g), n))
}

# One start: partition, starting values, fit. Depends only on its seed, so
# the result is the same in any process.
run_start <- function(job, y, des, ctl, floor_var) {
  cl <- start_partition(y, job$g, job$s, job$nstart, job$seed)
  if (is.null(cl))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "k-means could not form g non-empty classes"))
  st <- start_from_partition(y, des, cl, job$g, floor_var)
  if (any(!is.finite(unlist(st))))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "the starting values were not finite (data too large in scale)"))
  r <- fit_once(y, des, job$g, ctl, st)
  r$seed <- job$seed
  r$start <- job$s
  r
}
