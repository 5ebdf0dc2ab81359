#' Cluster profiles with a mixture of linear mixed models
#'
#' Fits, by EM, mixtures of `g` linear mixed models to the rows of `y` for each
#' number of components in `g`, from several starts each, and keeps the fit
#' that the chosen criterion prefers.
#'
#' Under component k, profile i (row i of `y`, its `m` values at the design
#' points `times`) is
#' \deqn{y_i = x \beta_k + u b_i + v c_k + e_i,}{y_i = x beta_k + u b_i + v c_k + e_i,}
#' where \eqn{b_i \sim N(0, D_k)}{b_i ~ N(0, D_k)} is private to the profile,
#' \eqn{c_k \sim N(0, \theta_k I)}{c_k ~ N(0, theta_k I)} is shared by all
#' profiles of the component (it makes profiles of one cluster correlated with
#' each other), and \eqn{e_i \sim N(0, A_k)}{e_i ~ N(0, A_k)} with \eqn{A_k}
#' diagonal, \eqn{A_k(j,j) = \sum_l w(j,l) \sigma(l,k)}{A_k(j,j) = sum_l w(j,l) sigma(l,k)}.
#' The log-likelihood is that of the marginal mixture, with component
#' covariance \eqn{u D_k u^T + \theta_k v v^T + A_k}{u D_k u' + theta_k v v' + A_k}.
#' After the last iteration the posteriors are recomputed given the predicted
#' shared effects \eqn{\hat c_k}{chat_k}, that is with mean
#' \eqn{x\beta_k + v\hat c_k}{x beta_k + v chat_k} and covariance
#' \eqn{u D_k u^T + A_k}{u D_k u' + A_k}; the classification takes the largest
#' of these posteriors.
#'
#' **Covariance of b** (`ncov`): `"common"` (1) one unrestricted \eqn{D} for
#' all components; `"common-diagonal"` (2) one diagonal \eqn{D};
#' `"unrestricted"` (3) one unrestricted \eqn{D_k} per component;
#' `"diagonal"` (4) one diagonal \eqn{D_k} per component; `"scalar"` (5)
#' \eqn{D_k = d_k I}; `"none"` (0) no profile effect (it enters only the first
#' iteration, from its fixed starting value).
#'
#' **Starting values.** For each g, `nstart` starts (one when g = 1): about
#' half from k-means partitions of the profiles (each with its own seed), the
#' rest from random balanced partitions. A partition gives the proportions,
#' the least-squares coefficients of each class's profiles on `x`, and the
#' residual variance of each class in each error group. \eqn{D_k} and
#' \eqn{\theta_k} always start at 0.2 I and 0.2. The start with the largest
#' log-likelihood is kept. A start whose fit fails (a covariance that is not
#' positive definite, numerically singular, or a profile with no usable
#' density) is counted and reported in one warning; only when every start of
#' every g fails is it an error. The per-start seeds are drawn up front from
#' `seed`, so a fit is the same with or without `cores > 1`.
#'
#' **Criteria.** `BIC = -2 logLik + d log(n)`, `AIC = -2 logLik + 2 d`, and
#' `ICL = BIC - 2 sum_i log tau(i, k_i)` with \eqn{k_i} the class of profile i:
#' smaller is better for all three, as with [stats::BIC()]. Here n is the
#' number of profiles and `d = d_D + d_c + g (p + ne + 1) - 1`, with `d_D` the
#' free entries of the covariance(s) of b under `ncov` (0 for `"none"`) and
#' `d_c = g qc` when the shared effect is included.
#'
#' @param y numeric matrix or data frame of profiles: one row per profile, one
#'   column per design point.
#' @param g number(s) of clusters to try; one value or a range.
#' @param times design points, one per column of `y`; default `1, ..., m`.
#' @param x fixed-effects design, an `m` by `p` matrix or a one-sided formula
#'   in `times` (e.g. `~ poly(times, 2)` or
#'   `~ 0 + fourier_basis(times, period = 63)`). Default: a cubic polynomial
#'   for up to 5 distinct times, else a cubic B-spline basis with
#'   `min(8, m %/% 2)` columns (see [bases]).
#' @param u design of the profile effect b, `m` by `qb` matrix or formula;
#'   default a column of ones (a random level per profile).
#' @param v design of the shared cluster effect c, `m` by `qc` matrix or
#'   formula; default the identity of order `m` (a random deviation of the
#'   cluster mean at each design point).
#' @param w `m` by `ne` matrix of error-group weights (a vector is taken as
#'   group labels, one per design point); default one group.
#' @param ncov structure of the covariance of b: a name above or its code
#'   0 to 5.
#' @param shared whether the shared cluster effect c is in the model.
#' @param criterion criterion that chooses g: `"BIC"`, `"AIC"` or `"ICL"`.
#' @param nstart number of starts per g.
#' @param itmax maximum number of EM iterations per start.
#' @param tol relative tolerance: a fit stops when the log-likelihood changed
#'   by at most `tol * |logLik|` over the last 10 iterations.
#' @param seed seed for the starts; `NULL` draws them from the session's
#'   random number stream. With a seed the session's stream is left as it was.
#' @param cores number of processes for the starts (via \pkg{parallel}).
#' @param drop_incomplete if `TRUE`, profiles with missing or non-finite
#'   values are dropped with a message; if `FALSE` (default) they are an error.
#' @param verbose show a progress bar over starts and values of g.
#' @return An object of class `"corvane"`: a list with the chosen fit
#'   (`g`, `parameters` with `pro`, `beta` (`p` by `g`), `sigma` (`ne` by
#'   `g`), `D` (`qb` by `qb` by `g`), `theta`, `chat` (`qc` by `g`); `z` the
#'   posterior probabilities, `classification`, `uncertainty`
#'   (`1 - max_k z`); `loglik`, `df`, `bic`, `aic`, `icl`; `iterations`,
#'   `converged`, `lk` the log-likelihood of each iteration), the table of
#'   criteria over g (`criteria`), the best fit of every g (`models`, see
#'   [select_g()]), the data and designs used, and `dropped`, the rows of `y`
#'   removed as incomplete.
#' @seealso [select_g()], [predict.corvane()], [plot.corvane()], [bases].
#' @examples
#' sim <- simulate_profiles(n = 60, seed = 1)
#' fit <- corvane(sim$y, g = 1:4, times = sim$times, nstart = 4, seed = 2)
#' fit
#' fit$criteria
#' adjusted_rand(fit$classification, sim$cluster)
#' @export
corvane <- function(y, g = 1:5, times = NULL, x = NULL, u = NULL, v = NULL,
                    w = NULL, ncov = "common", shared = TRUE,
                    criterion = c("BIC", "AIC", "ICL"), nstart = 10L,
                    itmax = 1000L, tol = 1e-6, seed = NULL, cores = 1L,
                    drop_incomplete = FALSE, verbose = interactive()) {
  call <- match.call()
  criterion <- match.arg(criterion)
  dat <- check_y(y, drop_incomplete)
  y <- dat$y
  n <- nrow(y)
  m <- ncol(y)
  times <- if (is.null(times)) seq_len(m) else times
  if (!is.numeric(times) || length(times) != m || any(!is.finite(times)))
    stop(sprintf("'times' must hold %d finite numbers, one per column of y (it has %d)",
                 m, length(times)), call. = FALSE)
  times <- as.double(times)
  des <- build_designs(times, x, u, v, w)
  g <- check_g(g, n)
  ncov <- ncov_code(ncov)
  if (!is.logical(shared) || length(shared) != 1L || is.na(shared))
    stop("'shared' must be TRUE or FALSE", call. = FALSE)
  nstart <- check_count(nstart, "nstart")
  itmax <- check_count(itmax, "itmax")
  cores <- check_count(cores, "cores")
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    stop("'tol' must be one finite number >= 0", call. = FALSE)

  ctl <- list(ncov = ncov, cflag = as.integer(shared), itmax = itmax,
              tol = as.double(tol))
  sel <- fit_range(y, des, g, ctl, nstart = nstart, seed = seed,
                   cores = cores, verbose = verbose)

  obj <- list(call = call, y = y, times = times, x = des$x, u = des$u,
              v = des$v, w = des$w, xterms = des$xterms, ncov = ncov,
              ncov_name = names(ncov_codes)[ncov_codes == ncov],
              shared = shared, criterion = criterion, nstart = nstart,
              itmax = itmax, tol = tol, seed = seed, dropped = dat$dropped,
              criteria = sel$table, models = sel$models, failures = sel$failures)
  class(obj) <- "corvane"
  best <- choose_g(sel$table, criterion)
  if (is.na(best))
    stop(paste(c("every start failed:", sel$failures), collapse = "\n  "),
         call. = FALSE)
  if (length(sel$failures))
    warning(paste(c("some starts failed and were skipped:", sel$failures),
                  collapse = "\n  "), call. = FALSE)
  if (length(g) > 1L) {
    if (best == max(g))
      warning(sprintf("%s chose g = %d, the largest value tried; try a wider range of g",
                      criterion, best), call. = FALSE)
    else if (best == min(g) && best > 1L)
      warning(sprintf("%s chose g = %d, the smallest value tried; try a wider range of g",
                      criterion, best), call. = FALSE)
  }
  obj <- set_model(obj, best)
  warn_fit(obj)
  obj
}

# Readable names of the structure codes of D_k; codes 6 and above, which the
# routine treats as 3 without counting parameters, are not offered.
ncov_codes <- c(none = 0L, common = 1L, "common-diagonal" = 2L,
                unrestricted = 3L, diagonal = 4L, scalar = 5L)

ncov_code <- function(ncov) {
  if (length(ncov) != 1L || is.na(ncov))
    stop("'ncov' must be one structure name or code", call. = FALSE)
  if (is.character(ncov)) {
    i <- pmatch(ncov, names(ncov_codes))
    if (is.na(i))
      stop(sprintf("unknown 'ncov' \"%s\"; use one of %s or a code 0 to 5", ncov,
                   paste0('"', names(ncov_codes), '"', collapse = ", ")),
           call. = FALSE)
    return(ncov_codes[[i]])
  }
  if (!is.numeric(ncov) || !(ncov %in% ncov_codes))
    stop("'ncov' code must be one of 0 (none), 1 (common), 2 (common-diagonal), ",
         "3 (unrestricted), 4 (diagonal), 5 (scalar)", call. = FALSE)
  as.integer(ncov)
}

check_count <- function(k, what) {
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 ||
      k != round(k))
    stop(sprintf("'%s' must be one whole number >= 1", what), call. = FALSE)
  as.integer(k)
}

check_g <- function(g, n) {
  if (!is.numeric(g) || length(g) < 1L || any(!is.finite(g)) ||
      any(g != round(g)) || any(g < 1))
    stop("'g' must hold whole numbers >= 1", call. = FALSE)
  g <- sort(unique(as.integer(g)))
  if (any(g > n))
    stop(sprintf("g = %s exceeds the number of profiles (%d)",
                 paste(g[g > n], collapse = ", "), n), call. = FALSE)
  g
}

row_labels <- function(y, rows) {
  lab <- as.character(rows)
  rn <- rownames(y)
  if (!is.null(rn)) lab <- sprintf("%d (%s)", rows, rn[rows])
  if (length(lab) > 10L) lab <- c(lab[1:10], sprintf("... %d more", length(lab) - 10L))
  paste(lab, collapse = ", ")
}

# y as a double matrix with complete rows. Rows with NA, NaN or Inf are an
# error naming them, or dropped when asked; `dropped` keeps their numbers.
check_y <- function(y, drop_incomplete = FALSE) {
  if (is.data.frame(y)) {
    bad <- !vapply(y, is.numeric, logical(1))
    if (any(bad))
      stop(sprintf("y has non-numeric column(s): %s",
                   paste(names(y)[bad], collapse = ", ")), call. = FALSE)
    y <- as.matrix(y)
  }
  if (is.numeric(y) && is.null(dim(y))) y <- matrix(y, nrow = 1L)
  if (!is.matrix(y) || !is.numeric(y))
    stop("y must be a numeric matrix or data frame (rows: profiles, columns: design points)",
         call. = FALSE)
  if (nrow(y) < 1L || ncol(y) < 1L)
    stop("y has no profiles or no columns", call. = FALSE)
  storage.mode(y) <- "double"
  ok <- rowSums(!is.finite(y)) == 0L
  dropped <- integer(0)
  if (!all(ok)) {
    bad <- which(!ok)
    if (!isTRUE(drop_incomplete))
      stop(sprintf("y has missing or non-finite values in %d of %d rows: %s; remove them or use drop_incomplete = TRUE",
                   length(bad), nrow(y), row_labels(y, bad)), call. = FALSE)
    if (length(bad) == nrow(y))
      stop("every row of y has missing or non-finite values", call. = FALSE)
    message(sprintf("dropped %d of %d profiles with missing or non-finite values",
                    length(bad), nrow(y)))
    dropped <- unname(bad)
    y <- y[ok, , drop = FALSE]
  }
  list(y = y, dropped = dropped)
}

# One design matrix from a matrix, a basis, or a one-sided formula evaluated
# with `times`; returns the matrix and, for a formula, its terms (with the
# frozen basis parameters) so the design can be evaluated on a finer grid.
design_matrix <- function(d, times, what) {
  m <- length(times)
  tt <- NULL
  if (inherits(d, "formula")) {
    mf <- stats::model.frame(d, data.frame(times = times))
    tt <- stats::terms(mf)
    d <- stats::model.matrix(tt, mf)
    attr(d, "assign") <- NULL
  }
  if (is.numeric(d) && is.null(dim(d))) d <- matrix(d, ncol = 1L)
  if (is.data.frame(d)) d <- as.matrix(d)
  if (!is.matrix(d) || !is.numeric(d))
    stop(sprintf("'%s' must be a numeric matrix or a one-sided formula in times", what),
         call. = FALSE)
  if (nrow(d) != m)
    stop(sprintf("'%s' has %d rows but y has %d columns (design points); '%s' must have one row per design point",
                 what, nrow(d), m, what), call. = FALSE)
  if (ncol(d) < 1L) stop(sprintf("'%s' has no columns", what), call. = FALSE)
  if (any(!is.finite(d)))
    stop(sprintf("'%s' has missing or non-finite values", what), call. = FALSE)
  storage.mode(d) <- "double"
  list(mat = d, terms = tt)
}

build_designs <- function(times, x, u, v, w) {
  m <- length(times)
  if (is.null(x)) x <- default_x(times)
  if (is.null(u)) u <- matrix(1, m, 1L, dimnames = list(NULL, "(Intercept)"))
  if (is.null(v)) v <- diag(m)
  if (is.null(w)) w <- matrix(1, m, 1L)
  if (is.atomic(w) && is.null(dim(w))) {
    if (length(w) != m)
      stop(sprintf("'w' as group labels must have one label per design point (%d), not %d",
                   m, length(w)), call. = FALSE)
    if (anyNA(w)) stop("'w' has missing group labels", call. = FALSE)
    f <- factor(w)
    w <- outer(as.integer(f), seq_along(levels(f)), "==") * 1
    colnames(w) <- levels(f)
  }
  xd <- design_matrix(x, times, "x")
  ud <- design_matrix(u, times, "u")
  vd <- design_matrix(v, times, "v")
  wd <- design_matrix(w, times, "w")
  xm <- xd$mat
  if (is.null(colnames(xm))) colnames(xm) <- paste0("x", seq_len(ncol(xm)))
  r <- qr(xm)$rank
  if (r < ncol(xm))
    stop(sprintf("x has rank %d but %d columns; its columns must be linearly independent (and p <= m)",
                 r, ncol(xm)), call. = FALSE)
  ws <- colSums(wd$mat)
  if (any(ws == 0))
    stop(sprintf("column(s) %s of w sum to zero; every error-variance group needs a nonzero total weight",
                 paste(which(ws == 0), collapse = ", ")), call. = FALSE)
  xterms <- if (!is.null(xd$terms)) xd$terms else if (inherits(x, "corvane_basis")) x else NULL
  list(x = xm, u = ud$mat, v = vd$mat, w = wd$mat, xterms = xterms)
}

# Words for the routine's status codes.
status_message <- function(info) {
  if (info > 0L)
    return("a covariance matrix (or x'x) was not positive definite")
  switch(as.character(info),
         "-1" = , "-2" = "a covariance matrix was numerically singular (Cholesky factor failed the conditioning test)",
         "-3" = "a profile had no usable density under any component",
         "-4" = "work storage could not be allocated",
         "-102" = "invalid argument: no profiles",
         "-103" = "invalid argument: no design points",
         "-104" = "invalid argument: x has no columns",
         "-105" = "invalid argument: u has no columns",
         "-106" = "invalid argument: v has no columns",
         "-107" = "invalid argument: w has no columns",
         "-108" = "invalid argument: g < 1",
         "-112" = "invalid argument: a column of w sums to zero",
         "-115" = "invalid argument: itmax < 1",
         sprintf("the routine failed with status %d", info))
}

# One call of the compiled routine from given starting values. Returns the
# outputs by name, or the failure with its status and words.
fit_once <- function(y, des, g, ctl, start) {
  n <- nrow(y); m <- ncol(y)
  p <- ncol(des$x); qb <- ncol(des$u); qc <- ncol(des$v); ne <- ncol(des$w)
  r <- .C(C_corvane_,
          y = y, n = as.integer(n), m = as.integer(m), p = as.integer(p),
          qb = as.integer(qb), qc = as.integer(qc), ne = as.integer(ne),
          g = as.integer(g), x = des$x, u = des$u, v = des$v, w = des$w,
          ncov = as.integer(ctl$ncov), cflag = as.integer(ctl$cflag),
          itmax = as.integer(ctl$itmax), tol = as.double(ctl$tol),
          pro = as.double(start$pro), beta = as.double(start$beta),
          sigma = as.double(start$sigma), dmat = double(qb * qb * g),
          theta = double(g), cluster = integer(n), loglik = double(1),
          bic = double(1), aic = double(1), lk = double(ctl$itmax),
          tau = double(n * g), info = integer(1))
  if (r$info <= -100L) stop(status_message(r$info), call. = FALSE)
  if (r$info != 0L) return(list(ok = FALSE, info = r$info,
                                reason = status_message(r$info)))
  if (!(r$loglik < .Machine$double.xmax))
    return(list(ok = FALSE, info = -3L, reason = status_message(-3L)))
  est <- c(r$pro, r$beta, r$sigma, r$dmat, r$theta, r$tau, r$bic)
  if (any(!is.finite(est)))
    return(list(ok = FALSE, info = NA_integer_,
                reason = "a component became empty (non-finite estimates)"))
  it <- max(c(0L, which(r$lk != 0)))
  converged <- it < ctl$itmax ||
    (it > 10L && abs(r$lk[it] - r$lk[it - 10L]) <= abs(ctl$tol * r$lk[it]))
  pro <- r$pro
  beta <- matrix(r$beta, p, g, dimnames = list(colnames(des$x), NULL))
  sigma <- matrix(r$sigma, ne, g, dimnames = list(colnames(des$w), NULL))
  dmat <- array(r$dmat, c(qb, qb, g))
  z <- matrix(r$tau, n, g)
  list(ok = TRUE, info = 0L, g = g, pro = pro, beta = beta, sigma = sigma,
       D = dmat, theta = r$theta, z = z, classification = r$cluster,
       loglik = r$loglik, bic = r$bic, aic = r$aic,
       df = npar(ctl$ncov, ctl$cflag, g, p, qb, qc, ne),
       iterations = it, converged = converged, lk = r$lk[seq_len(it)])
}

# Number of estimated parameters behind the routine's BIC and AIC.
npar <- function(ncov, cflag, g, p, qb, qc, ne) {
  dd <- switch(as.character(ncov), "1" = qb * (qb + 1) / 2, "2" = qb,
               "3" = g * qb * (qb + 1) / 2, "4" = g * qb, "5" = g, 0)
  dc <- if (cflag > 0L) g * qc else 0
  as.integer(dd + dc + g * (p + ne + 1) - 1)
}

warn_fit <- function(obj) {
  if (!obj$converged)
    warning(sprintf("the fit with g = %d stopped at the iteration limit (itmax = %d) without meeting the tolerance",
                    obj$g, obj$itmax), call. = FALSE)
  nk <- colSums(obj$z)
  sizes <- tabulate(obj$classification, obj$g)
  small <- which(nk < 0.5 | sizes == 0L)
  if (length(small))
    warning(sprintf("component(s) %s of the fit with g = %d are (nearly) empty (posterior sizes %s)",
                    paste(small, collapse = ", "), obj$g,
                    paste(format(nk[small], digits = 2), collapse = ", ")),
            call. = FALSE)
}
