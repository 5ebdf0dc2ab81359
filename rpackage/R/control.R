# The settings of the EM runs, checked once: iteration limit, tolerance,
# algorithm and short-run multi-start.

#' Settings of the EM runs
#'
#' Collects the settings that decide how each start of [corvane()] (and
#' [resume()]) is run, and checks them once, with a message saying what is
#' wrong.
#'
#' @param itmax maximum number of EM iterations per start: one whole number
#'   from 1 to `1e7`. The log-likelihood of every iteration is kept, so a
#'   larger limit would reserve memory for a run that has already failed to
#'   converge.
#' @param tol relative tolerance, one finite number `>= 0`. Under
#'   `method = "em"` a fit stops when the log-likelihood of the rescaled data
#'   (see **Units** in [corvane()]) changed by at most `tol * |logLik|` over
#'   the last 10 iterations; under `"squarem"` see `method`. `0` runs to
#'   `itmax` unless the log-likelihood stops changing at all.
#' @param method `"em"` (default): plain EM, stopping on the ten-iteration
#'   change of the log-likelihood described under `tol`; `"squarem"`: EM
#'   accelerated by SQUAREM extrapolation, stopping when one plain EM step
#'   changes every parameter by at most `tol` (relative to its size, or to
#'   the data's scale for parameters smaller than that) and the
#'   log-likelihood by at most `tol^2` per profile (see the package README
#'   for measurements).
#' @param short `NULL` (default), or a short-run multi-start
#'   `c(iterations, keep)`, two whole numbers `>= 1`: every start first runs
#'   `iterations` plain EM iterations, and for each g only the `keep` starts
#'   with the largest log-likelihood are then run to convergence (under
#'   `method`, from where they stopped, within the `itmax` iterations of the
#'   whole run).
#' @return A list of class `"corvane_control"` with elements `itmax`
#'   (integer), `tol`, `method` and `short` (integer pair or `NULL`).
#' @seealso [corvane()], [resume()].
#' @examples
#' ctl <- corvane_control(itmax = 200, method = "squarem")
#' ctl$itmax
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 4, seed = 1,
#'                control = corvane_control(short = c(20, 2)))
#' fit$iterations
#' @export
corvane_control <- function(itmax = 1000L, tol = 1e-6,
                            method = c("em", "squarem"), short = NULL) {
  if (!is.numeric(itmax) || length(itmax) != 1L || is.na(itmax))
    stop("'itmax' must be one whole number >= 1", call. = FALSE)
  if (!is.finite(itmax) || itmax > 1e7)
    stop(sprintf(paste0("'itmax' = %s is too large: at most 1e7 iterations ",
                        "(the log-likelihood of every iteration is kept, and a ",
                        "run that has not converged by then will not)"),
                 format(itmax)), call. = FALSE)
  if (itmax < 1 || itmax != round(itmax))
    stop("'itmax' must be one whole number >= 1", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    stop("'tol' must be one finite number >= 0", call. = FALSE)
  if (!is.character(method) || !length(method) || anyNA(method))
    stop("'method' must be \"em\" or \"squarem\"", call. = FALSE)
  method <- tryCatch(match.arg(method, c("em", "squarem")),
                     error = function(e)
                       stop("'method' must be \"em\" or \"squarem\"", call. = FALSE))
  if (!is.null(short) && (!is.numeric(short) || length(short) != 2L ||
                          any(!is.finite(short)) || any(short < 1) ||
                          any(short != round(short)) || any(short > 1e7)))
    stop("'short' must be NULL or two whole numbers >= 1: iterations and starts kept",
         call. = FALSE)
  structure(list(itmax = as.integer(itmax), tol = as.double(tol),
                 method = method,
                 short = if (!is.null(short)) as.integer(short)),
            class = "corvane_control")
}

# A control as corvane_control() would return it: a corvane_control, or a
# plain list of its arguments (checked the same way).
as_control <- function(control) {
  if (inherits(control, "corvane_control")) return(control)
  if (!is.list(control))
    stop("'control' must be made by corvane_control()", call. = FALSE)
  known <- names(formals(corvane_control))
  nm <- names(control)
  if (length(control) && (is.null(nm) || any(!nzchar(nm)) || any(!(nm %in% known))))
    stop(sprintf("'control' holds %s; corvane_control() takes %s",
                 paste(sprintf("'%s'", setdiff(nm %||% "", known)), collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  do.call(corvane_control, control)
}

#' @rdname corvane_control
#' @param x a `"corvane_control"` list, printed on one line.
#' @param ... unused.
#' @export
print.corvane_control <- function(x, ...) {
  no_dots(..., fun = "print")
  cat(sprintf("corvane control: itmax = %d, tol = %s, method = \"%s\"%s\n",
              x$itmax, format(x$tol), x$method,
              if (is.null(x$short)) ""
              else sprintf(", short = c(%d, %d)", x$short[1], x$short[2])))
  invisible(x)
}
