#' Bases in the design points
#'
#' Design matrices in `times` for the fixed effects (argument `x` of
#' [corvane()]) or for the random effects (`u`, `v`): orthogonal polynomials,
#' B-splines, and Fourier terms with a given period. Each returns a matrix of
#' class `"corvane_basis"` that remembers its parameters, so that
#' `predict(basis, newtimes)` evaluates the same basis at other points (the
#' plots use this to draw smooth mean curves) and the helpers can be used in a
#' model formula such as `x = ~ 0 + fourier_basis(times, period = 60)`.
#'
#' `poly_basis` uses the orthogonal polynomials of [stats::poly()], which keep
#' `x^T x` well conditioned. `bspline_basis` uses [splines::bs()]; with
#' `intercept = TRUE` its columns sum to one at every point, so the constant is
#' in their span and no separate intercept column is added. `fourier_basis`
#' has the columns `1`, `cos(2 pi h t / period)`, `sin(2 pi h t / period)` for
#' `h = 1, ..., harmonics`: the natural mean for a periodic process such as
#' the cell cycle, where `period` is the length of one cycle in the units of
#' `times`.
#'
#' @param times numeric vector of design points.
#' @param degree polynomial degree (`poly_basis`, at most
#'   `length(unique(times)) - 1`) or spline degree (`bspline_basis`).
#' @param df number of B-spline columns (including the intercept when
#'   `intercept = TRUE`); ignored when `knots` is given.
#' @param knots interior knots of the B-spline; by default placed at quantiles
#'   of `times` from `df`.
#' @param boundary boundary knots of the B-spline.
#' @param period length of one cycle, in the units of `times`, or an estimate
#'   from [estimate_period()].
#' @param harmonics number of harmonics (pairs of cosine and sine columns).
#' @param intercept whether the basis includes the constant.
#' @param coefs orthogonal-polynomial coefficients from an earlier call; used
#'   by `predict()` to evaluate the same polynomials at new points.
#' @return A numeric matrix with `length(times)` rows, one column per basis
#'   function, of class `c("corvane_basis", "matrix")`, with the parameters
#'   needed to re-evaluate it in attribute `"basis"`.
#' @examples
#' t <- seq(0, 119, by = 7)
#' round(fourier_basis(t, period = 63, harmonics = 1)[1:4, ], 3)
#' dim(bspline_basis(t, df = 6))
#' p <- poly_basis(t, degree = 2)
#' predict(p, c(0, 50, 100))
#' @name bases
NULL

new_basis <- function(mat, kind, args) {
  structure(mat, class = c("corvane_basis", "matrix"),
            basis = list(kind = kind, args = args))
}

check_times_arg <- function(times) {
  if (!is.numeric(times) || length(times) < 1L)
    stop(sprintf("'times' must be a non-empty numeric vector of finite values (it is %s of length %d)",
                 class(times)[1L], length(times)), call. = FALSE)
  if (any(!is.finite(times)))
    stop(sprintf("'times' must be a non-empty numeric vector of finite values; %d of its %d values are missing or non-finite",
                 sum(!is.finite(times)), length(times)), call. = FALSE)
  as.double(times)
}

# One whole number >= lowest, for the degree and harmonics of a basis.
check_order <- function(a, what, lowest) {
  if (!is.numeric(a) || length(a) != 1L || !is.finite(a) || a < lowest || a != round(a))
    stop(sprintf("'%s' must be one whole number >= %d", what, lowest), call. = FALSE)
  as.integer(a)
}

#' @rdname bases
#' @export
poly_basis <- function(times, degree = 3, intercept = TRUE, coefs = NULL) {
  times <- check_times_arg(times)
  degree <- check_order(degree, "degree", 0L)
  if (degree == 0) {
    mat <- matrix(1, length(times), 1L, dimnames = list(NULL, "(Intercept)"))
    if (!intercept) mat <- mat[, 0L, drop = FALSE]
    return(new_basis(mat, "poly", list(degree = 0, intercept = intercept,
                                       coefs = NULL)))
  }
  if (is.null(coefs)) {
    nu <- length(unique(times))
    if (degree >= nu)
      stop(sprintf("'degree' (%d) must be less than the number of distinct times (%d)",
                   as.integer(degree), nu), call. = FALSE)
    pm <- stats::poly(times, degree = degree)
  } else {
    pm <- stats::poly(times, degree = degree, coefs = coefs)
  }
  coefs <- attr(pm, "coefs")
  mat <- unclass(pm)[, seq_len(degree), drop = FALSE]
  attributes(mat) <- list(dim = dim(mat))
  colnames(mat) <- paste0("poly", seq_len(degree))
  if (intercept) mat <- cbind(`(Intercept)` = 1, mat)
  new_basis(mat, "poly", list(degree = degree, intercept = intercept,
                              coefs = coefs))
}

#' @rdname bases
#' @export
bspline_basis <- function(times, df = NULL, knots = NULL, degree = 3,
                          intercept = TRUE, boundary = range(times)) {
  times <- check_times_arg(times)
  b <- splines::bs(times, df = df, knots = knots, degree = degree,
                   intercept = intercept, Boundary.knots = boundary)
  mat <- matrix(as.double(b), nrow = length(times))
  colnames(mat) <- paste0("bs", seq_len(ncol(mat)))
  new_basis(mat, "bspline",
            list(knots = as.double(attr(b, "knots")), degree = degree,
                 intercept = intercept, boundary = attr(b, "Boundary.knots")))
}

#' @rdname bases
#' @export
fourier_basis <- function(times, period, harmonics = 2, intercept = TRUE) {
  times <- check_times_arg(times)
  if (!missing(period) && inherits(period, "corvane_period"))
    period <- as.double(period)
  if (missing(period) || !is.numeric(period) || length(period) != 1L ||
      !is.finite(period) || !(period > 0))
    stop("'period' must be one positive number", call. = FALSE)
  harmonics <- check_order(harmonics, "harmonics", 1L)
  cols <- list()
  if (intercept) cols[["(Intercept)"]] <- rep(1, length(times))
  for (h in seq_len(harmonics)) {
    a <- 2 * pi * h * times / period
    cols[[paste0("cos", h)]] <- cos(a)
    cols[[paste0("sin", h)]] <- sin(a)
  }
  mat <- do.call(cbind, cols)
  new_basis(mat, "fourier", list(period = period, harmonics = harmonics,
                                 intercept = intercept))
}

#' @describeIn bases evaluates a basis at new design points.
#' @param object a `"corvane_basis"` matrix.
#' @param newx numeric vector of new design points.
#' @param ... unused.
#' @export
predict.corvane_basis <- function(object, newx, ...) {
  b <- attr(object, "basis")
  f <- switch(b$kind, poly = poly_basis, bspline = bspline_basis,
              fourier = fourier_basis)
  do.call(f, c(list(times = newx), b$args))
}

#' @importFrom stats makepredictcall
#' @export
makepredictcall.corvane_basis <- function(var, call) {
  fn <- call[[1L]]
  fn <- if (is.call(fn)) as.character(fn[[3L]]) else as.character(fn)
  if (!fn %in% c("poly_basis", "bspline_basis", "fourier_basis"))
    return(call)
  args <- attr(var, "basis")$args
  call <- call[1:2]
  call[names(args)] <- args
  call
}

#' @export
print.corvane_basis <- function(x, ...) {
  b <- attr(x, "basis")
  cat(sprintf("%s basis: %d points, %d columns\n", b$kind, nrow(x), ncol(x)))
  print(unclass(x)[, , drop = FALSE][seq_len(min(nrow(x), 6L)), , drop = FALSE],
        ...)
  if (nrow(x) > 6L) cat("...\n")
  invisible(x)
}

# The profile effect's default design: a random level and slope per profile
# (the constant and linear columns of poly_basis), and a random level alone
# below three distinct times, where a slope would leave the error variances
# nothing of their own to fit.
default_u <- function(times) {
  if (length(unique(times)) < 3L)
    return(matrix(1, length(times), 1L, dimnames = list(NULL, "(Intercept)")))
  poly_basis(times, degree = 1)
}

# The default fixed-effects design for m design points: the saturated
# polynomial while m is small, then a cubic B-spline whose number of columns
# grows with m but stays well below it, so each cluster mean is smooth and
# x^T x is far from singular.
default_x <- function(times) {
  nu <- length(unique(times))
  if (nu <= 5L) return(poly_basis(times, degree = min(3L, nu - 1L)))
  bspline_basis(times, df = max(4L, min(8L, nu %/% 2L)))
}
