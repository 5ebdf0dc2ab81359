# Starting values: partitions (k-means, random), the parameters a partition
# gives, moment-based D and theta, warm starts from given parameters, and one
# start run from its own seed.

# A start list checked against the designs: pro (g), beta (p by g), sigma
# (ne by g), optionally D (qb by qb by g) and theta (g).
check_start <- function(start, des) {
  if (inherits(start, "corvane")) start <- start$parameters
  if (!is.list(start) || is.null(start$pro) || is.null(start$beta) ||
      is.null(start$sigma))
    stop("'start' must be a corvane fit or a list with pro, beta and sigma",
         call. = FALSE)
  g <- length(start$pro)
  p <- ncol(des$x); qb <- ncol(des$u); ne <- ncol(des$w)
  want <- list(pro = g, beta = p * g, sigma = ne * g, D = qb * qb * g,
               theta = g)
  for (nm in names(want)) {
    v <- start[[nm]]
    if (is.null(v)) next
    if (!is.numeric(v) || length(v) != want[[nm]] || any(!is.finite(v)))
      stop(sprintf("'start$%s' must hold %d finite numbers for g = %d", nm,
                   want[[nm]], g), call. = FALSE)
  }
  if (g < 1L || any(start$pro < 0) || !(sum(start$pro) > 0))
    stop("'start$pro' must be proportions >= 0 with a positive sum",
         call. = FALSE)
  if (any(start$sigma <= 0))
    stop("'start$sigma' must be positive", call. = FALSE)
  out <- list(pro = as.double(start$pro), beta = as.double(start$beta),
              sigma = as.double(start$sigma))
  if (!is.null(start$D)) out$D <- array(as.double(start$D), c(qb, qb, g))
  if (!is.null(start$theta)) out$theta <- as.double(start$theta)
  out
}

# The job of a warm start: the given parameters instead of a partition.
warm_start <- function(job, y, des, ctl) {
  r <- fit_engine(y, des, job$g, ctl, ctl$start, ctl$method)
  r$seed <- job$seed
  r$start <- job$s
  r
}

# D_k and theta_k from the moments of class k's residuals r_i = y_i - x beta_k
# (beta_k, sigma_k from start_from_partition):
#   chat_k = (v^T v)^-1 v^T rbar_k, the class mean residual on v, and
#   theta_k = max(|chat_k|^2 / qc - sbar_k tr((v^T v)^-1) / (qc n_k), floor);
#   bhat_i = (u^T u)^-1 u^T (r_i - rbar_k), the profile's own deviation on u,
#   D_k = cov(bhat_i) - sbar_k (u^T u)^-1, its eigenvalues floored,
# with the error variances re-estimated from the part of each deviation
# r_i - rbar_k that u does not span (its squared entries per error group,
# scaled by m / (m - qb) for the qb directions removed; when m > qb) and
# sbar_k the mean of them over the measurements; the eigenvalues of D_k are
# floored at floor_var (the start's variance floor) and theta_k at
# 0.05 sbar_k, since theta_k near 0 is nearly a fixed point of EM. The
# subtracted error terms remove the sampling noise of the residual moments.
# The first EM update imposes the structure code.
#
# Used for g = 1 under the accelerated method, where the partition is the
# whole sample: on sleepstudy it cuts the iterations from 96 to 15
# (unrestricted D) and from 50 to 11 (diagonal D) at the same optimum. For
# g > 1 it is not used: from a random balanced partition, whose classes mix
# the clusters, the moments give a large D_k from which a start can fall into
# a poorer local maximum (measured on simulated profiles).
moment_start <- function(y, des, cl, g, st, floor_var) {
  u <- des$u; v <- des$v
  qb <- ncol(u); qc <- ncol(v)
  uu <- solve(crossprod(u)); vv <- solve(crossprod(v))
  dmat <- array(0, c(qb, qb, g))
  theta <- numeric(g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE]
    nk <- nrow(yk)
    r <- yk - rep(drop(des$x %*% st$beta[, k]), each = nk)
    rbar <- colMeans(r)
    dev <- r - rep(rbar, each = nk)
    # Error variances from what u leaves of each profile's deviation.
    if (ncol(y) > qb) {
      e <- dev - dev %*% u %*% uu %*% t(u)
      sw <- colSums(e^2) %*% des$w / (nk * colSums(des$w)) * ncol(y) / (ncol(y) - qb)
      st$sigma[, k] <- pmax(drop(sw), floor_var)
    }
    sbar <- mean(drop(des$w %*% st$sigma[, k]))
    ch <- vv %*% crossprod(v, rbar)
    theta[k] <- max(sum(ch^2) / qc - sbar * sum(diag(vv)) / (qc * nk), 0.05 * sbar)
    b <- dev %*% u %*% uu
    s <- if (nk > 1L) crossprod(b) / (nk - 1L) else matrix(0, qb, qb)
    e <- eigen(s - sbar * uu, symmetric = TRUE)
    dmat[, , k] <- e$vectors %*% diag(pmax(e$values, floor_var), qb) %*% t(e$vectors)
  }
  st$D <- dmat
  st$theta <- theta
  st
}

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
  with_seed(job$seed, seeded_start(job, y, des, ctl, floor_var), fixed = TRUE)
}

# The body of run_start once the start's seed is set.
seeded_start <- function(job, y, des, ctl, floor_var) {
  part <- start_partition(y, job$g, job$s, job$nstart)
  if (is.null(part$cluster))
    return(list(ok = FALSE, info = NA_integer_, reason = part$reason,
                seed = job$seed, start = job$s))
  st <- start_from_partition(y, des, part$cluster, job$g, floor_var)
  if (job$g == 1L && identical(ctl$method, "squarem"))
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
