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
    res <- yk - rep(drop(des$x %*% beta[, k]), each = nk)
    sigma[, k] <- pmax(colSums(res^2) %*% w / (nk * ws), floor_var)
  }
  list(pro = pro, beta = beta, sigma = sigma)
}

# The partition of start s: k-means of the profiles for the first half of
# the starts, a random balanced partition (every class non-empty) for the
# rest. Returns list(cluster =) or, when there is none, list(reason =): a
# k-means run that cannot form g non-empty classes is told apart from one
# that stopped with any other error (memory, an interrupt turned error, ...),
# whose own message is kept.
start_partition <- function(y, g, s, nstart, kmeans = stats::kmeans) {
  n <- nrow(y)
  if (g == 1L) return(list(cluster = rep(1L, n)))
  if (s <= ceiling(nstart / 2)) return(kmeans_partition(y, g, kmeans))
  list(cluster = sample(rep_len(seq_len(g), n)))
}

# The errors by which stats::kmeans says it cannot form the classes, in the
# session's language.
kmeans_no_partition <- function() {
  gettext(c("more cluster centers than distinct data points.",
            "number of cluster centres must lie between 1 and nrow(x)",
            "empty cluster: try a better set of initial centers"),
          domain = "R-stats")
}

kmeans_partition <- function(y, g, kmeans = stats::kmeans) {
  none <- list(reason = "k-means could not form g non-empty classes")
  if (nrow(unique(y)) < g) return(none)
  km <- tryCatch(suppressWarnings(kmeans(y, centers = g, iter.max = 30L)),
                 error = function(e) e)
  if (inherits(km, "error")) {
    msg <- trimws(conditionMessage(km))
    if (msg %in% trimws(kmeans_no_partition())) return(none)
    return(list(reason = paste("k-means stopped with an error:", msg)))
  }
  if (length(unique(km$cluster)) < g) return(none)
  list(cluster = km$cluster)
}

# One start: partition, starting values, fit. It sets its own seed (with the
# generator named, so that a session's RNGkind() does not leak in) and puts
# back the random state it found, so the result is the same in any process
# and running it leaves no trace on the caller's stream.
run_start <- function(job, y, des, ctl, floor_var) {
  if (!is.null(ctl$start)) return(warm_start(job, y, des, ctl))
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(old), add = TRUE)
  set.seed(job$seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  part <- start_partition(y, job$g, job$s, job$nstart)
  if (is.null(part$cluster))
    return(list(ok = FALSE, info = NA_integer_, reason = part$reason,
                seed = job$seed, start = job$s))
  st <- start_from_partition(y, des, part$cluster, job$g, floor_var)
  if (isTRUE(ctl$moments) || (job$g == 1L && identical(ctl$method, "squarem")))
    st <- moment_start(y, des, part$cluster, job$g, st, floor_var)
  if (any(!is.finite(unlist(st))))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "the starting values were not finite",
                seed = job$seed, start = job$s))
  r <- if (identical(ctl$method, "squarem")) fit_engine(y, des, job$g, ctl, st)
       else fit_once(y, des, job$g, ctl, st)
  r$seed <- job$seed
  r$start <- job$s
  r
}
