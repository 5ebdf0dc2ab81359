# The fit runs on y / s for one positive factor s computed from y, and its
# results are mapped back to the units of y. The routine starts every D_k at
# 0.2 I and every theta_k at 0.2 in absolute terms and stops on a change of
# the log-likelihood relative to its size, so without this step the same data
# in other units would start from a different place relative to the data and
# stop at a different point. With s equivariant, s(c y) = c s(y), the
# rescaled data, and so the whole fit, are the same for y and c y up to
# rounding. The rescaled data are never formed: the engine, k-means and the
# starts read y and take each value times 1 / s as they go (ctl$yscale).
#
# Under y -> y / s the model's parameters map as beta -> beta / s,
# chat -> chat / s, sigma, D and theta -> / s^2, the posteriors are unchanged,
# and the log-likelihood of the n m values gains n m log s; the criteria, all
# -2 logLik + penalty, lose 2 n m log s.

# s: the root mean square of the residuals of each profile's least-squares
# fit on x, pooled over profiles with m - p degrees of freedom each (the
# scale of the within-profile variation the model's variances describe).
# When x fits every profile exactly, the standard deviation of all values;
# when every value is the same, their absolute size; for y identically zero,
# 1. The values are divided by max |y| first, so no square overflows or
# underflows whatever the units.
#
# With missing cells (NA) each profile is fitted on its observed cells and
# the residuals are pooled with |O_i| - p degrees of freedom each
# (observed_fits); the fallbacks take the observed values.
#
# For complete data both sums come from one compiled pass over y
# (scale_sums), a profile at a time, so that no copy of y is made.
data_scale <- function(y, x) {
  if (anyNA(y)) return(data_scale_obs(y, x))
  top <- variation_stats(y)$big
  if (!(top > 0)) return(1)
  n <- nrow(y); m <- ncol(y); p <- ncol(x)
  q <- if (m > p) qr.Q(qr(x)) else matrix(0, m, 0L)
  sums <- scale_sums(y, top, q)
  s <- 0
  if (m > p) s <- sqrt(sums$rss / (n * (m - p)))
  if (!(s > 1e-12)) s <- sqrt(sums$dev / (n * m))
  if (!(s > 1e-12)) s <- 1
  top * s
}

data_scale_obs <- function(y, x) {
  top <- max(abs(y), na.rm = TRUE)
  if (!(top > 0)) return(1)
  yt <- y / top
  f <- observed_fits(yt, x)
  ok <- f$df > 0L
  s <- if (any(ok)) sqrt(sum(f$rss[ok]) / sum(f$df[ok])) else 0
  if (!(s > 1e-12)) {
    dev <- yt - mean(yt, na.rm = TRUE)
    s <- sqrt(mean(dev^2, na.rm = TRUE))
  }
  if (!(s > 1e-12)) s <- 1
  top * s
}

# Stops when s cannot carry the fit's variances in double precision: every
# variance is s^2 times its value on the rescaled data, so s^2 must be a
# finite normal number with room on both sides for the spread of the
# variances around it.
check_scale <- function(s) {
  if (!is.finite(s^2) || s^2 > 1e304 || s^2 < 1e-304)
    stop(sprintf(paste0(
      "y is on too extreme a scale to fit: its typical variation is %.3g, so the ",
      "variances of the model (about %.3g) overflow or underflow double precision; ",
      "rescale y (for example multiply it by %.0g) and refit"),
      s, s^2, 10^-round(log10(s))), call. = FALSE)
  invisible(s)
}

# The number of observed values of y (its length when complete), without
# the n by m masks of sum(!is.na(y)).
observed_values <- function(y) if (anyNA(y)) length(y) - sum(is.na(y)) else length(y)

# The fitted parameters of one g, from the rescaled data's units to y's.
unscale_fit <- function(f, s, nm) {
  if (is.null(f) || s == 1) return(f)
  s2 <- s^2
  f$beta <- f$beta * s
  f$sigma <- f$sigma * s2
  f$D <- f$D * s2
  f$theta <- f$theta * s2
  if (!is.null(f$chat)) f$chat <- f$chat * s
  if (!is.null(f$estep)) f$estep <- scale_estep(f$estep, 1 / s)
  shift <- nm * log(s)
  f$loglik <- f$loglik - shift
  f$lk <- f$lk - shift
  for (nm2 in c("bic", "aic", "icl")) f[[nm2]] <- f[[nm2]] + 2 * shift
  f
}

# The result of fit_range() in y's units.
unscale_selection <- function(sel, s, nm) {
  sel$models <- lapply(sel$models, unscale_fit, s = s, nm = nm)
  shift <- nm * log(s)
  sel$table$loglik <- sel$table$loglik - shift
  for (cn in c("BIC", "AIC", "ICL")) sel$table[[cn]] <- sel$table[[cn]] + 2 * shift
  sel
}

# The parameters of a fit in the units of the rescaled data, for evaluating
# densities without squaring y's units (see mix_posterior()).
scaled_parameters <- function(par, s) {
  par[c("beta", "sigma", "D", "theta")] <-
    scale_estep(par[c("beta", "sigma", "D", "theta")], s)
  par$chat <- par$chat / s
  if (!is.null(par$estep)) par$estep <- scale_estep(par$estep, s)
  par
}

# The closing E-step's parameters (beta, sigma, D, theta) divided by s (beta)
# and s^2 (the variances).
scale_estep <- function(e, s) {
  s2 <- s^2
  e$beta <- e$beta / s
  e$sigma <- e$sigma / s2
  e$D <- e$D / s2
  e$theta <- e$theta / s2
  e
}

# A warm start (pro, beta, sigma and optionally D, theta) in the units of
# the rescaled data.
scale_start <- function(st, s) {
  s2 <- s^2
  st$beta <- st$beta / s
  st$sigma <- st$sigma / s2
  if (!is.null(st$D)) st$D <- st$D / s2
  if (!is.null(st$theta)) st$theta <- st$theta / s2
  st
}
