#' Estimate the period of cyclic profiles
#'
#' Finds the length of one cycle shared by all profiles (rows of `y`) by
#' profile likelihood: every profile gets its own Fourier series with a common
#' period, and the period is the one under which these series fit best.
#'
#' For a period \eqn{P} let \eqn{F_P}{F_P} be the `m` by `2H + 1` Fourier
#' basis of [fourier_basis()] at `times` (`H = harmonics`). Each profile is
#' fitted by least squares on its own coefficients,
#' \eqn{y_i = F_P a_i + e_i}{y_i = F_P a_i + e_i}, so that its phase and
#' amplitude are free and only the period is shared; with independent
#' errors \eqn{N(0, \sigma^2)}{N(0, sigma^2)} the maximised log-likelihood is
#' \deqn{\ell(P) = -\frac{nm}{2}\left(\log\frac{2\pi\,RSS(P)}{nm} + 1\right),}{l(P) = -(n m / 2) (log(2 pi RSS(P) / (n m)) + 1),}
#' where \eqn{RSS(P)}{RSS(P)} is the residual sum of squares pooled over the
#' profiles. With one harmonic and equally spaced times this is the pooled
#' periodogram. \eqn{\ell}{l} is evaluated on a grid of `ngrid` periods
#' equally spaced in frequency between `range[1]` and `range[2]`, and the
#' best grid point is refined by [stats::optimize()] between its two
#' neighbours. The grid is what `plot()` shows; it should be fine enough to
#' resolve the peak (the default is).
#'
#' The default range runs from the shortest period whose highest harmonic is
#' still resolved by the median spacing \eqn{\delta}{delta} of the times,
#' \eqn{2H\delta}{2 H delta}, to twice the span of the times, so that a
#' profile holding a single cycle is still covered; much longer periods
#' cannot be told from a slow trend. Profiles should be on comparable
#' scales (e.g. centred and scaled rows), since the residuals are pooled with
#' one variance.
#'
#' **Why one harmonic by default.** The basis of period \eqn{2P}{2P} with
#' \eqn{H \ge 2}{H >= 2} harmonics contains the fundamental of period
#' \eqn{P}{P}, plus a half-frequency term that absorbs slow drifts; on real
#' time courses with damping or trend its fit is then better and the profile
#' likelihood peaks at a multiple of the period. With `harmonics = 1` the
#' bases of \eqn{P}{P} and its multiples are not nested and the peak sits at
#' the fundamental period. Use the estimate with as many harmonics as wanted
#' in the mean, e.g. `fourier_basis(times, period = est, harmonics = 2)`.
#'
#' **Uncertainty.** `interval` is the likelihood-ratio interval
#' \eqn{\{P : 2(\ell(\hat P) - \ell(P)) \le \chi^2_{1}(level)\}}{{P : 2 (l(Phat) - l(P)) <= qchisq(level, 1)}},
#' read off the grid (the connected stretch around the estimate, linearly
#' interpolated). It assumes independent errors; measurements of one profile
#' are usually correlated, which makes it too narrow. With `nboot > 0` the
#' profiles are also resampled with replacement `nboot` times and the period
#' re-estimated on the grid each time; `boot_interval` holds the percentile
#' interval of these estimates, which stays valid when the errors within a
#' profile are correlated, since profiles are the independent units.
#'
#' @param y numeric matrix or data frame of profiles, one row per profile, one
#'   column per design point, or a numeric vector holding a single profile. A
#'   data frame may keep the profile names in one character or factor column,
#'   first or last (as for [corvane()]). Rows with missing values are dropped
#'   with a message. Profiles that are all constant are an error: a constant
#'   fits every period.
#' @param times design points, one per column of `y`: numbers, or a `Date`
#'   (taken as days since the earliest date, with a message) or `difftime`
#'   (taken in its units). Date-times (`POSIXct`) are refused: convert them
#'   in the unit wanted, e.g.
#'   `as.numeric(difftime(t, min(t), units = "hours"))`.
#' @param harmonics number of harmonics of the Fourier series fitted to each
#'   profile.
#' @param range smallest and largest period searched, in the units of `times`.
#' @param ngrid number of grid periods.
#' @param level confidence level of the intervals.
#' @param nboot number of bootstrap resamples of the profiles (0 for none).
#' @param seed seed of the resampling; `NULL` uses the session's random
#'   stream. With a seed the session's stream is left as it was.
#' @return An object of class `"corvane_period"`: a list with `period` (the
#'   estimate), `loglik` (\eqn{\ell(\hat P)}{l(Phat)}), `interval` (the
#'   likelihood-ratio interval), `boot_interval` (the bootstrap percentile
#'   interval, or `NULL`), `boot` (the bootstrap estimates), `profile` (a data
#'   frame of `period`, `rss` and `loglik` over the grid), `level`,
#'   `harmonics`, `range`, `n` and `m`. `as.numeric()` gives the estimate,
#'   and the object can be passed as `period` to [fourier_basis()].
#' @seealso [fourier_basis()], [corvane()].
#' @examples
#' # Profiles with a 50-minute cycle and random phases, sampled every 6 min.
#' set.seed(1)
#' times <- seq(0, 120, by = 6)
#' phase <- runif(40, 0, 2 * pi)
#' y <- t(sapply(phase, function(a) sin(2 * pi * times / 50 + a))) +
#'   matrix(rnorm(40 * length(times), sd = 0.5), 40)
#' est <- estimate_period(y, times, nboot = 100, seed = 2)
#' est
#' plot(est)
#' x <- fourier_basis(times, period = est)
#' @export
estimate_period <- function(y, times, harmonics = 1, range = NULL,
                            ngrid = 500L, level = 0.95, nboot = 0L,
                            seed = NULL) {
  y <- period_y(y)
  n <- nrow(y)
  m <- ncol(y)
  if (missing(times) || is.null(times))
    stop(sprintf("'times' is missing: give the %d design points, one per column of y", m),
         call. = FALSE)
  times <- check_times(times, m)
  if (!is.numeric(harmonics) || length(harmonics) != 1L ||
      !is.finite(harmonics) || harmonics < 1 || harmonics != round(harmonics))
    stop("'harmonics' must be one whole number >= 1", call. = FALSE)
  nu <- length(unique(times))
  if (2 * harmonics + 2 > nu)
    stop(sprintf("%d distinct times cannot resolve %d harmonic(s): a Fourier series with 2 * harmonics + 1 = %d terms needs at least %d distinct times",
                 nu, as.integer(harmonics), 2L * harmonics + 1L,
                 2L * harmonics + 2L), call. = FALSE)
  if (is.null(range)) {
    st <- sort(unique(times))
    range <- c(2 * harmonics * stats::median(diff(st)),
               2 * diff(base::range(st)))
  }
  if (!is.numeric(range) || length(range) != 2L || any(!is.finite(range)) ||
      !(range[1] > 0) || !(range[2] > range[1]))
    stop("'range' must be two finite periods 0 < range[1] < range[2]",
         call. = FALSE)
  ngrid <- check_count(ngrid, "ngrid")
  if (ngrid < 3L) stop("'ngrid' must be at least 3", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be one number strictly between 0 and 1", call. = FALSE)
  if (!is.numeric(nboot) || length(nboot) != 1L || !is.finite(nboot) ||
      nboot < 0 || nboot != round(nboot))
    stop("'nboot' must be one whole number >= 0", call. = FALSE)
  if (nboot > 0 && n < 2L)
    stop("the bootstrap resamples the profiles and needs at least 2; y has 1 (use nboot = 0)",
         call. = FALSE)

  # Grid equally spaced in frequency, so that the resolution of the
  # periodogram (about 1 / span in frequency) is the same everywhere.
  grid <- rev(1 / seq(1 / range[2], 1 / range[1], length.out = ngrid))
  rssi <- vapply(grid, function(P) profile_rss(y, times, P, harmonics),
                 numeric(n))
  rssi <- matrix(rssi, n, ngrid)
  rss <- colSums(rssi)
  ll <- period_loglik(rss, n * m)
  j <- which.max(ll)
  lo <- grid[max(1L, j - 1L)]
  hi <- grid[min(ngrid, j + 1L)]
  opt <- stats::optimize(function(P) sum(profile_rss(y, times, P, harmonics)),
                         c(lo, hi), tol = 1e-8 * grid[j])
  est <- if (opt$objective < rss[j]) opt$minimum else grid[j]
  llmax <- period_loglik(min(opt$objective, rss[j]), n * m)
  cut <- llmax - stats::qchisq(level, 1) / 2
  interval <- lr_interval(grid, ll, est, cut)

  boot <- NULL
  boot_interval <- NULL
  if (nboot > 0) {
    boot <- with_seed(seed, {
      vapply(seq_len(nboot), function(b) {
        s <- colSums(rssi[sample.int(n, n, replace = TRUE), , drop = FALSE])
        grid[which.min(s)]
      }, numeric(1))
    })
    a <- (1 - level) / 2
    boot_interval <- unname(stats::quantile(boot, c(a, 1 - a), type = 6))
  }
  structure(list(period = est, loglik = llmax, interval = interval,
                 boot_interval = boot_interval, boot = boot,
                 profile = data.frame(period = grid, rss = rss, loglik = ll),
                 level = level, harmonics = as.integer(harmonics),
                 range = as.double(range), n = n, m = m),
            class = "corvane_period")
}

# Residual sum of squares of each profile (row of y) after its own least
# squares fit on the Fourier basis of period P: ||y_i||^2 - ||Q^T y_i||^2
# with Q an orthonormal basis of the columns, computed from the residuals
# themselves to avoid the cancellation of that difference.
profile_rss <- function(y, times, P, harmonics) {
  f <- unclass(fourier_basis(times, period = P, harmonics = harmonics))
  r <- qr.resid(qr(f), t(y))
  colSums(r^2)
}

period_loglik <- function(rss, N) -0.5 * N * (log(2 * pi * rss / N) + 1)

# The connected stretch of the grid around `est` where the profile stays
# above `cut`, each end linearly interpolated between the grid points that
# straddle the cut (or the end of the grid when it never drops below).
lr_interval <- function(grid, ll, est, cut) {
  j <- which.min(abs(grid - est))
  above <- ll >= cut
  above[j] <- TRUE
  lo <- j
  while (lo > 1L && above[lo - 1L]) lo <- lo - 1L
  hi <- j
  while (hi < length(grid) && above[hi + 1L]) hi <- hi + 1L
  cross <- function(a, b) {
    grid[a] + (cut - ll[a]) * (grid[b] - grid[a]) / (ll[b] - ll[a])
  }
  left <- if (lo > 1L) cross(lo - 1L, lo) else grid[1L]
  right <- if (hi < length(grid)) cross(hi, hi + 1L) else grid[length(grid)]
  c(min(left, est), max(right, est))
}

#' Methods for period estimates
#'
#' `print` shows the estimate of [estimate_period()] with its intervals;
#' `plot` draws the profile log-likelihood over the grid of periods with the
#' estimate, the cut-off of the likelihood-ratio interval and the interval;
#' `as.numeric` (`as.double`) returns the estimated period.
#'
#' @param x a `"corvane_period"` object.
#' @param digits significant digits printed.
#' @param xlab,ylab,main axis labels and title.
#' @param ... passed on to [graphics::plot()] (`plot`), unused otherwise.
#' @return `print` and `plot` return `x` invisibly; `as.double` one number.
#' @examples
#' set.seed(3)
#' times <- 0:23
#' y <- t(sapply(runif(30, 0, 2 * pi), function(a) cos(2 * pi * times / 9 + a))) +
#'   matrix(rnorm(30 * 24, sd = 0.3), 30)
#' est <- estimate_period(y, times)
#' print(est)
#' as.numeric(est)
#' plot(est)
#' @name corvane_period-methods
NULL

#' @rdname corvane_period-methods
#' @export
print.corvane_period <- function(x, digits = 4, ...) {
  cat(sprintf("Period of %d profiles at %d design points: %s\n", x$n, x$m,
              format(signif(x$period, digits))))
  cat(sprintf("  profile likelihood of per-profile Fourier fits (%d harmonic%s), searched over [%s, %s]\n",
              x$harmonics, if (x$harmonics == 1L) "" else "s",
              format(signif(x$range[1], digits)), format(signif(x$range[2], digits))))
  pct <- format(100 * x$level)
  cat(sprintf("  %s%% likelihood-ratio interval: [%s, %s]\n", pct,
              format(signif(x$interval[1], digits)),
              format(signif(x$interval[2], digits))))
  if (!is.null(x$boot_interval))
    cat(sprintf("  %s%% bootstrap interval (%d resamples of the profiles): [%s, %s]\n",
                pct, length(x$boot), format(signif(x$boot_interval[1], digits)),
                format(signif(x$boot_interval[2], digits))))
  at_edge <- x$period <= x$profile$period[2L] ||
    x$period >= x$profile$period[nrow(x$profile) - 1L]
  if (at_edge)
    cat("  the estimate is at the edge of the range searched; widen 'range'\n")
  invisible(x)
}

#' @rdname corvane_period-methods
#' @export
plot.corvane_period <- function(x, xlab = "period",
                                ylab = "profile log-likelihood",
                                main = "Period of the profiles", ...) {
  pr <- x$profile
  graphics::plot(pr$period, pr$loglik, type = "l", xlab = xlab, ylab = ylab,
                 main = main, ...)
  cut <- x$loglik - stats::qchisq(x$level, 1) / 2
  graphics::abline(h = cut, lty = 3, col = "grey40")
  graphics::abline(v = x$period, col = "firebrick")
  graphics::abline(v = x$interval, lty = 2, col = "firebrick")
  if (!is.null(x$boot_interval))
    graphics::abline(v = x$boot_interval, lty = 2, col = "steelblue")
  invisible(x)
}

#' @rdname corvane_period-methods
#' @export
as.double.corvane_period <- function(x, ...) x$period
