# Warm starts and continuation: a fit from given parameters (all of pro,
# beta, sigma, D, theta; D and theta default to the fixed 0.2 I and 0.2) run
# by the engine, so nothing is reset as in a fresh corvane_ call.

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

#' Continue a fit
#'
#' Runs more EM iterations from the parameters of the chosen fit of a
#' [corvane()] object (all of them, including \eqn{D_k}{D_k} and
#' \eqn{\theta_k}{theta_k}), on the same data and designs, and returns the
#' object with that fit replaced. Use it when a fit stopped at `itmax`, or to
#' tighten `tol`.
#'
#' @param object a `"corvane"` fit.
#' @param itmax maximum number of further iterations.
#' @param tol tolerance (as in [corvane()]).
#' @param method `"squarem"` or `"em"`; default the fit's own.
#' @param ... unused.
#' @return The updated `"corvane"` object; `iterations` and `lk` count the
#'   earlier iterations too.
#' @examples
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 2, seed = 1,
#'                method = "em", itmax = 15)
#' fit2 <- update(fit, itmax = 500)
#' c(fit$loglik, fit2$loglik)
#' @importFrom stats update
#' @export
update.corvane <- function(object, itmax = object$itmax, tol = object$tol,
                           method = object$method %||% "em", ...) {
  itmax <- check_count(itmax, "itmax")
  method <- match.arg(method, c("squarem", "em"))
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    stop("'tol' must be one finite number >= 0", call. = FALSE)
  des <- list(x = object$x, u = object$u, v = object$v, w = object$w)
  g <- object$g
  ctl <- list(ncov = object$ncov, cflag = as.integer(object$shared),
              itmax = itmax, tol = as.double(tol), acc_tol = as.double(tol),
              method = method)
  # As in corvane(), the engine runs on y / s and the fit comes back in y's
  # units.
  s <- object$scale %||% 1
  st <- scale_start(check_start(object, des), s)
  r <- fit_engine(object$y / s, des, g, ctl, st, method)
  if (!isTRUE(r$ok))
    stop("the continued fit failed: ", r$reason, call. = FALSE)
  r <- unscale_fit(r, s, length(object$y))
  r$iterations <- object$iterations + r$iterations
  r$lk <- c(object$lk, r$lk)
  r$seed <- object$start_seed
  r$icl <- icl(r$bic, r$z, r$classification)
  r$chat <- shared_effects(object$y, des, r)
  object$models[[as.character(g)]] <- r
  a <- match(g, object$criteria$g)
  object$criteria[a, c("loglik", "BIC", "AIC", "ICL")] <-
    c(r$loglik, r$bic, r$aic, r$icl)
  object$criteria$iterations[a] <- r$iterations
  object$criteria$converged[a] <- r$converged
  object$itmax <- itmax
  object$tol <- tol
  object$method <- method
  object <- set_model(object, g)
  warn_fit(object)
  object
}
