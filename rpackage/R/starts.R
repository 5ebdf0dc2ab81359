# Starting values: candidate partitions (k-means with many restarts in two
# spaces, random), the parameters a partition gives, moment-based D and
# theta, and the check of given starting parameters.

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
moment_start <- function(y, des, cl, g, st, floor_var, s = 1) {
  if (anyNA(y)) return(moment_start_obs(y, des, cl, g, st, floor_var, s))
  u <- des$u; v <- des$v
  qb <- ncol(u); qc <- ncol(v)
  uu <- solve(crossprod(u)); vv <- solve(crossprod(v))
  dmat <- array(0, c(qb, qb, g))
  theta <- numeric(g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE] * (1 / s)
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

# The same moments from the observed cells of profiles with missing cells
# (NA): rbar over the observed residuals of each point; per pattern O, each
# profile's deviation regressed on u_O gives b_i and the error residuals,
# whose squares count |O| / (|O| - qb) each (a pattern with |O| <= qb, or
# u_O of lower rank, gives none), and the noise of b_i is
# sbar (u_O' u_O)^-1, averaged over the profiles that give one.
moment_start_obs <- function(y, des, cl, g, st, floor_var, s = 1) {
  u <- des$u; v <- des$v; w <- des$w
  qb <- ncol(u); qc <- ncol(v)
  vv <- solve(crossprod(v))
  dmat <- array(0, c(qb, qb, g))
  theta <- numeric(g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE] * (1 / s)
    nk <- nrow(yk)
    r <- yk - rep(drop(des$x %*% st$beta[, k]), each = nk)
    rbar <- colMeans(r, na.rm = TRUE)
    rbar[is.na(rbar)] <- 0
    dev <- r - rep(rbar, each = nk)
    num <- den <- numeric(ncol(w))
    bsum <- matrix(0, qb, qb)
    noise <- matrix(0, qb, qb)
    nb <- 0L
    for (idx in pattern_rows(!is.na(yk))) {
      o <- !is.na(yk[idx[1L], ])
      no <- sum(o)
      uo <- u[o, , drop = FALSE]
      if (no <= qb || qr(uo)$rank < qb) next
      uuo <- solve(crossprod(uo))
      d <- dev[idx, o, drop = FALSE]
      b <- d %*% uo %*% uuo
      e <- d - b %*% t(uo)
      num <- num + drop(colSums(e^2) %*% w[o, , drop = FALSE]) * no / (no - qb)
      den <- den + length(idx) * colSums(w[o, , drop = FALSE])
      bsum <- bsum + crossprod(b)
      noise <- noise + length(idx) * uuo
      nb <- nb + length(idx)
    }
    ok <- den > 0
    st$sigma[ok, k] <- pmax(num[ok] / den[ok], floor_var)
    sbar <- mean(drop(w %*% st$sigma[, k]))
    ch <- vv %*% crossprod(v, rbar)
    theta[k] <- max(sum(ch^2) / qc - sbar * sum(diag(vv)) / (qc * nk), 0.05 * sbar)
    s <- if (nb > 1L) bsum / (nb - 1L) - sbar * noise / nb else matrix(0, qb, qb)
    e <- eigen(s, symmetric = TRUE)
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
# A class too small for its variances, whose residuals have fewer degrees
# of freedom (n_k m - p, or its observed cells less p) than there are
# error groups, gives them no estimate (a class of one profile under free
# means has residuals 0): its variances start at least at the data's
# column variances averaged per group, sum_j w(j,l) var_j / sum_j w(j,l)
# (small_class_floor), a start as wide as the data rather than one
# already at the boundary. All of it is of y * (1 / s) (the data the fit
# runs on), read from y.
start_from_partition <- function(y, des, cl, g, floor_var, s = 1) {
  st <- start_from_partition_raw(y, des, cl, g, floor_var, s)
  small_class_floor(y, des, cl, st, s)
}

small_class_floor <- function(y, des, cl, st, s = 1) {
  w <- des$w
  p <- ncol(des$x)
  # The observed cells per class present in cl; for complete data n_k m.
  if (anyNA(y)) {
    cells <- rowsum(as.double(rowSums(!is.na(y))), cl, reorder = TRUE)
    k_of <- as.integer(rownames(cells))
    small <- k_of[cells[, 1L] - p < ncol(w)]
  } else {
    nk <- tabulate(cl, max(cl))
    small <- which(nk > 0L & nk * as.double(ncol(y)) - p < ncol(w))
  }
  if (!length(small)) return(st)
  cv <- column_variances(y, s)
  cv[!is.finite(cv)] <- mean(cv[is.finite(cv)])
  s0 <- drop(cv %*% w) / colSums(w)
  if (!all(is.finite(s0))) return(st)
  for (k in small) st$sigma[, k] <- pmax(st$sigma[, k], s0)
  st
}

start_from_partition_raw <- function(y, des, cl, g, floor_var, s = 1) {
  if (anyNA(y)) return(start_from_partition_obs(y, des, cl, g, floor_var, s))
  xproj <- solve(crossprod(des$x), t(des$x))
  w <- des$w
  ws <- colSums(w)
  p <- ncol(des$x)
  pro <- numeric(g)
  beta <- matrix(0, p, g)
  sigma <- matrix(0, ncol(w), g)
  # Class sums and squared residuals in two compiled passes over y
  # (class_sums), which copy no class of it.
  nk <- tabulate(cl, g)
  pro <- nk / nrow(y)
  beta[] <- xproj %*% (class_sums(y, cl, g, s = s) / rep(nk, each = ncol(y)))
  r2 <- class_sums(y, cl, g, mu = des$x %*% beta, s = s)
  for (k in seq_len(g))
    sigma[, k] <- pmax(r2[, k] %*% w / (nk[k] * ws), floor_var)
  list(pro = pro, beta = beta, sigma = sigma)
}

# The same from the observed cells of profiles with missing cells (NA):
# beta_k by least squares on every observed cell of class k,
# (x' C_k x)^-1 x' S_k with C_k the diagonal of the counts of observed cells
# per design point and S_k their sums, and per error group l the mean
# squared residual over the observed cells, sum w(j,l) r_ij^2 /
# sum w(j,l). A group with no observed cell in class k starts at the floor.
start_from_partition_obs <- function(y, des, cl, g, floor_var, s = 1) {
  x <- des$x
  w <- des$w
  pro <- numeric(g)
  beta <- matrix(0, ncol(x), g)
  sigma <- matrix(0, ncol(w), g)
  for (k in seq_len(g)) {
    yk <- y[cl == k, , drop = FALSE] * (1 / s)
    nk <- nrow(yk)
    pro[k] <- nk / nrow(y)
    cnt <- colSums(!is.na(yk))
    b <- qr.coef(qr(crossprod(x, cnt * x)), crossprod(x, colSums(yk, na.rm = TRUE)))
    b[is.na(b)] <- 0
    beta[, k] <- b
    res2 <- colSums((yk - rep(drop(x %*% b), each = nk))^2, na.rm = TRUE)
    num <- drop(res2 %*% w)
    den <- drop(cnt %*% w)
    sigma[, k] <- ifelse(den > 0, pmax(num / pmax(den, 1e-300), floor_var), floor_var)
  }
  list(pro = pro, beta = beta, sigma = sigma)
}

# Candidate partitions for g components. Each comes from k-means with
# k-means++ seeding and many restarts, in two spaces: the profiles' fitted
# curves on x (coordinates Q^T y_i for an orthonormal basis Q of the columns
# of x, so that Euclidean distance there is the distance between the
# least-squares curves, and dimension p keeps the restarts cheap), and the
# profiles themselves. Per space the distinct local optima of the restarts
# are kept in order of their within-class sum of squares, at most
# ceiling(nstart / 2) from the curves and floor(nstart / 2) from the
# profiles; partitions that are the same up to the labels, or nearly so
# (adjusted Rand index at least 0.99: a few profiles moved, the same
# starting values to within their noise), are kept once. Then one more
# from Ward's agglomeration of the curves (ward_partition), when the
# spaces hold its tree and it differs from those, and `random` random
# balanced partitions (every class non-empty) after them.
# Returns list(parts, kinds, reasons): the partitions (class labels 1..g),
# where each came from, and for each space that gave none, why (each such
# space counts as one failed start). `spaces` is partition_spaces(y, des),
# the same for every g.
candidate_partitions <- function(spaces, g, nstart, random = 0L,
                                 restarts = control_default("restarts"),
                                 nsub = control_default("subset"),
                                 kmeans = kmeans_hw) {
  n <- nrow(spaces$profiles)
  if (g == 1L) return(list(parts = list(rep(1L, n)), kinds = "whole sample",
                           reasons = character(0)))
  keep <- c(curves = ceiling(nstart / 2), profiles = floor(nstart / 2))
  parts <- list()
  kinds <- character(0)
  reasons <- character(0)
  for (sp in c("curves", "profiles")) {
    if (keep[[sp]] < 1L) next
    km <- kmeans_restarts(spaces[[sp]], g, restarts, keep[[sp]], nsub = nsub,
                          kmeans = kmeans, scale = spaces$scale[[sp]] %||% 1)
    if (!is.null(km$reason)) reasons <- c(reasons, km$reason)
    for (cl in km$parts) {
      if (any(vapply(parts, near_same, logical(1), cl))) next
      parts[[length(parts) + 1L]] <- cl
      kinds <- c(kinds, paste("k-means of the", sp))
    }
  }
  if (!is.null(spaces$tree)) {
    cl <- ward_partition(spaces, g)
    if (!is.null(cl) && !any(vapply(parts, near_same, logical(1), cl))) {
      parts[[length(parts) + 1L]] <- cl
      kinds <- c(kinds, "Ward of the curves")
    }
  }
  for (r in seq_len(random)) {
    parts[[length(parts) + 1L]] <- canonical_labels(sample(rep_len(seq_len(g), n)))
    kinds <- c(kinds, "random")
  }
  list(parts = parts, kinds = kinds, reasons = reasons)
}

# The two spaces k-means runs in, of the data y / s the fit runs on: the
# coordinates (y / s) Q of the profiles' least-squares curves on an
# orthonormal basis Q of the columns of x, and the profiles, kept as y with
# the scale s (`scale`) that k-means rescales them by as it reads them, so
# that y / s is not formed.
#
# With missing cells (NA) both spaces take the profiles with their missing
# cells filled in (fill_missing): a least-squares curve on the observed
# cells alone can swing far from the data where a profile has gaps (x fits
# |O| = p cells exactly), and such a profile would be a class of its own.
partition_spaces <- function(y, des, s = 1) {
  if (anyNA(y)) {
    y <- fill_missing(y) * (1 / s)
    s <- 1
  }
  curves <- curves_of(y, qr.Q(qr(des$x)), s)
  list(curves = curves, profiles = y, scale = c(curves = 1, profiles = s),
       tree = ward_tree(curves))
}

# Ward's agglomeration of the curves of at most `nsub` profiles, evenly
# spread over the rows (so the tree is the same for every g and seed):
# list(rows, tree), or NULL with fewer than 3 rows.
ward_tree <- function(curves, nsub = tuning$ward_subset) {
  n <- nrow(curves)
  if (n < 3L) return(NULL)
  rows <- unique(round(seq(1, n, length.out = min(n, nsub))))
  list(rows = rows,
       tree = stats::hclust(stats::dist(curves[rows, , drop = FALSE]), "ward.D2"))
}

# The tree cut into g classes, every other profile put in the class with
# the nearest mean curve: a partition from a merge order, not from k-means'
# moves, so it can differ from every k-means result. NULL when the cut does
# not give g classes of at least two profiles (a class of one has no
# within-class variance to start from) with g distinct means.
ward_partition <- function(spaces, g, block = tuning$row_block) {
  tr <- spaces$tree
  if (2L * g > length(tr$rows)) return(NULL)
  cut <- stats::cutree(tr$tree, g)
  if (min(tabulate(cut, g)) < 2L) return(NULL)
  z <- spaces$curves
  cen <- rowsum(z[tr$rows, , drop = FALSE], cut) / as.vector(table(cut))
  if (nrow(unique(cen)) < g) return(NULL)
  # The nearest mean by |z_i|^2 + |c_k|^2 - 2 z_i'c_k, negated, so that its
  # largest entry per row is the nearest: one n by g matrix, filled a column
  # at a time, and the row sums taken in blocks of rows (each row's sum is
  # the same in a block as in the whole).
  n <- nrow(z)
  rz <- numeric(n)
  for (b in split(seq_len(n), ceiling(seq_len(n) / block)))
    rz[b] <- rowSums(z[b, , drop = FALSE]^2)
  rc <- rowSums(cen^2)
  d <- tcrossprod(z, cen)
  for (k in seq_len(g)) d[, k] <- 2 * d[, k] - (rz + rc[k])
  cl <- max.col(d, "first")
  cl[tr$rows] <- cut
  if (length(unique(cl)) < g) return(NULL)
  canonical_labels(cl)
}

# Two partitions that are the same but for a few profiles.
near_same <- function(a, b)
  identical(a, b) || labels_rand(a, b) >= tuning$same_partition

# adjusted_rand(a, b) for labels that are whole numbers 1..max with every
# label present (as canonical_labels gives), with the cross table counted by
# tabulate in table()'s layout (a by row, b by column) rather than by
# table(), which forms factors and codes of the n labels; the same sums in
# the same order, so the same value. Other labels go to adjusted_rand.
labels_rand <- function(a, b) {
  plain <- function(x) is.integer(x) && !anyNA(x) && length(x) && min(x) >= 1L &&
    all(tabulate(x, max(x)) > 0L)
  if (length(a) != length(b) || !plain(a) || !plain(b)) return(adjusted_rand(a, b))
  ka <- max(a)
  rand_of_table(matrix(tabulate(a + ka * (b - 1L), ka * max(b)), ka), length(a))
}

# Labels renumbered in order of first appearance, so that two partitions
# into the same classes compare identical: match(cl, unique(cl)), for
# integer labels 1..k (k at most their number) in one compiled pass that
# forms none of its hash tables.
canonical_labels <- function(cl) {
  if (is.integer(cl) && length(cl) && !anyNA(cl) && min(cl) >= 1L && max(cl) <= length(cl))
    return(.Call(C_corvane_first_labels_call, cl, max(cl)))
  match(cl, unique(cl))
}

# k-means++ seeding: the first centre a random row, each further one a row
# drawn with probability proportional to its squared distance to the
# nearest centre so far. NULL when fewer than g rows are distinct. One
# compiled pass (corvane_kmeanspp_call) draws from R's generator what
#   idx <- sample.int(n, 1L); d2 <- rowSums((z - rep(z[idx, ], each = n))^2)
#   for each further centre: NULL unless sum(d2) > 0, then
#     i <- sample.int(n, 1L, prob = d2); d2 <- pmin(d2, <the same for z[i, ]>)
# draws, the same rows and the same state of the generator after it, without
# the n by p temporaries and the R calls per centre.
kmeanspp_centers <- function(z, g) {
  if (!is.double(z)) storage.mode(z) <- "double"
  idx <- .Call(C_corvane_kmeanspp_call, z, as.integer(g))
  if (is.null(idx)) return(NULL)
  z[idx, , drop = FALSE]
}

# The distinct partitions of `restarts` k-means runs from k-means++ seeds,
# best first by within-class sum of squares, at most `keep` of them. Above
# `nsub` rows the restarts run on a random subset of nsub rows and each
# distinct result is then refined on all rows from its class means, so the
# cost of the restarts does not grow with n. The restarts (`kmeans`) and
# the refinement (`refine`) run kmeans_hw, stats::kmeans's algorithm read in
# place, which makes none of the copies of its input that stats::kmeans
# makes at every run.
# The rows are those of z * (1 / scale), the values the engine reads: the
# subset is rescaled as it is taken, and the refinement as it reads.
# list(parts) or, when no run formed g non-empty classes, list(parts =
# list(), reason); with fewer than g distinct rows no seeding succeeds
# (kmeanspp_centers), which is that case.
kmeans_restarts <- function(z, g, restarts, keep, nsub = control_default("subset"),
                            kmeans = kmeans_hw, refine = kmeans_hw, scale = 1) {
  n <- nrow(z)
  none <- "k-means could not form g non-empty classes"
  zs <- if (n > nsub) z[sort(sample.int(n, nsub)), , drop = FALSE] * (1 / scale)
        else if (scale != 1) z * (1 / scale) else z
  on_z <- function(z, centers, iter.max) refine(z, centers, iter.max, scale = scale)
  found <- list()
  wss <- numeric(0)
  err <- NULL
  for (r in seq_len(restarts)) {
    cen <- kmeanspp_centers(zs, g)
    if (is.null(cen)) next
    km <- kmeans_run(zs, cen, kmeans)
    if (!is.null(km$reason)) {
      err <- km$reason
      next
    }
    cl <- canonical_labels(km$cluster)
    if (any(vapply(found, identical, logical(1), cl))) next
    found[[length(found) + 1L]] <- cl
    wss <- c(wss, km$tot.withinss)
  }
  if (!length(found)) return(list(parts = list(), reason = err %||% none))
  found <- found[order(wss)]
  if (n > nsub) {
    refined <- list()
    for (cl in found) {
      cen <- rowsum(zs, cl) / as.vector(table(cl))
      km <- kmeans_run(z, cen, on_z)
      if (!is.null(km$reason)) next
      cl <- canonical_labels(km$cluster)
      if (!any(vapply(refined, identical, logical(1), cl)))
        refined[[length(refined) + 1L]] <- cl
      if (length(refined) >= keep) break
    }
    found <- refined
    if (!length(found)) return(list(parts = list(), reason = none))
  }
  list(parts = found[seq_len(min(keep, length(found)))])
}

# One k-means run from the given centres; the fit, or list(reason) when it
# could not form the classes or stopped with another error (whose message
# is kept).
kmeans_run <- function(z, centers, kmeans = stats::kmeans) {
  g <- nrow(centers)
  km <- tryCatch(suppressWarnings(kmeans(z, centers = centers, iter.max = tuning$kmeans_iter)),
                 error = function(e) e)
  if (inherits(km, "error")) {
    msg <- trimws(conditionMessage(km))
    if (msg %in% trimws(kmeans_no_partition()))
      return(list(reason = "k-means could not form g non-empty classes"))
    return(list(reason = paste("k-means stopped with an error:", msg)))
  }
  # Fewer than g classes (labels 1..g counted by tabulate, others by unique).
  cl <- km$cluster
  few <- if (is.integer(cl) && !anyNA(cl) && length(cl) && min(cl) >= 1L && max(cl) <= g)
    any(tabulate(cl, g) == 0L) else length(unique(cl)) < g
  if (few) return(list(reason = "k-means could not form g non-empty classes"))
  km
}

# k-means from the given centres with stats::kmeans's default algorithm
# (Hartigan and Wong's) and its arithmetic, over the rows of z read in
# place (kmeans_pass) rather than from the copy that stats::kmeans hands
# its routine: the same cluster, centers, withinss and tot.withinss as
# stats::kmeans(z * (1 / scale), centers, iter.max), and its errors for centres
# that are not distinct, more centres than rows, and a class the first
# assignment leaves empty.
kmeans_hw <- function(z, centers, iter.max = 10L, scale = 1) {
  if (!is.double(z)) storage.mode(z) <- "double"
  centers <- as.matrix(centers)
  storage.mode(centers) <- "double"
  if (.Call(C_corvane_rows_duplicated_call, centers))
    stop(gettext("initial centers are not distinct", domain = "R-stats"), call. = FALSE)
  if (nrow(z) < nrow(centers))
    stop(gettext("more cluster centers than data points", domain = "R-stats"), call. = FALSE)
  r <- kmeans_pass(z, centers, iter.max, scale)
  if (r$ifault == 1L) stop(kmeans_no_partition()[3L], call. = FALSE)
  if (r$ifault == 3L) stop(kmeans_no_partition()[2L], call. = FALSE)
  r$tot.withinss <- sum(r$withinss)
  r
}

# The errors by which stats::kmeans says it cannot form the classes, in the
# session's language.
kmeans_no_partition <- function() {
  gettext(c("more cluster centers than distinct data points.",
            "number of cluster centres must lie between 1 and nrow(x)",
            "empty cluster: try a better set of initial centers"),
          domain = "R-stats")
}


# Each profile's least-squares fit on x over its observed cells (y with NA
# at the missing ones), one QR per pattern of missing cells: fitted (n by
# m, the curve x b_i at every design point), rss (the residual sum of
# squares over the observed cells) and df (observed cells less the rank of
# x on them). Coefficients x cannot determine on a pattern are 0.
observed_fits <- function(y, x) {
  obs <- !is.na(y)
  n <- nrow(y)
  fitted <- matrix(0, n, ncol(y))
  rss <- numeric(n)
  df <- integer(n)
  for (idx in pattern_rows(obs)) {
    o <- obs[idx[1L], ]
    if (!any(o)) next
    q <- qr(x[o, , drop = FALSE])
    yo <- t(y[idx, o, drop = FALSE])
    b <- qr.coef(q, yo)
    b[is.na(b)] <- 0
    b <- matrix(b, ncol(x))
    fitted[idx, ] <- t(x %*% b)
    rss[idx] <- colSums((yo - x[o, , drop = FALSE] %*% b)^2)
    df[idx] <- sum(o) - q$rank
  }
  list(fitted = fitted, rss = rss, df = df)
}

# y with each missing cell (NA) replaced by its linear prediction from the
# profile's observed cells under one normal law for all profiles,
# mu_M + S_MO S_OO^-1 (y_O - mu_O): mu the column means and S the column
# covariances, each over the profiles observed at both points, with its
# eigenvalues raised to at least 1e-6 of the largest so that every block
# can be solved. A profile without observed cells becomes mu.
fill_missing <- function(y) {
  obs <- !is.na(y)
  mu <- colMeans(y, na.rm = TRUE)
  mu[is.na(mu)] <- mean(mu, na.rm = TRUE)
  s <- suppressWarnings(stats::cov(y, use = "pairwise.complete.obs"))
  s[is.na(s)] <- 0
  e <- eigen(s, symmetric = TRUE)
  top <- max(e$values, 0)
  lam <- pmax(e$values, if (top > 0) 1e-6 * top else 1)
  s <- e$vectors %*% (lam * t(e$vectors))
  for (idx in pattern_rows(obs)) {
    o <- obs[idx[1L], ]
    if (all(o)) next
    mm <- !o
    fill <- matrix(mu[mm], length(idx), sum(mm), byrow = TRUE)
    if (any(o)) {
      dev <- y[idx, o, drop = FALSE] - rep(mu[o], each = length(idx))
      fill <- fill + dev %*% solve(s[o, o, drop = FALSE], s[o, mm, drop = FALSE])
    }
    y[idx, mm] <- fill
  }
  y
}
