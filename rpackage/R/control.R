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
#' @param tol tolerance of the stopping rule, in log-likelihood units: one
#'   finite number `>= 0`. A fit has converged when the log-likelihood it
#'   would still gain, estimated from the last three plain EM iterations as
#'   the limit of a geometric series of increments (Aitken's
#'   extrapolation: with `d` the last increment and `a` the ratio of the
#'   last two, `|d| / (1 - a)`), is at most `tol` at two consecutive
#'   iterations. A gain of the log-likelihood does not depend on the units
#'   of `y` (rescaling `y` shifts every log-likelihood alike) nor on the
#'   number of profiles, and it is what the criteria compare. Increments
#'   that do not shrink (as near a saddle) never meet the rule; increments
#'   at the rounding level of the log-likelihood always do, so `0` runs to
#'   `itmax` unless the log-likelihood stops changing. The same rule ends
#'   both methods; under `"squarem"` the extrapolation runs until one plain
#'   step changes the parameters little, and plain steps then check the
#'   rule (the acceleration resumes when it is not met).
#' @param method `"squarem"` (default): EM accelerated by SQUAREM
#'   extrapolation, with variance blocks that head for 0 tried at 0 (see the
#'   package README for measurements); `"em"`: plain EM, which moves slowly
#'   where a variance is near its boundary or two components share a
#'   cluster and may then stop at `itmax`. Both stop by the rule of `tol`.
#' @param burst iterations of the first round of the search: one whole
#'   number `>= 0`, or `NULL` (default) for 10 with 500 profiles or more and
#'   0 below (where running every start to the end costs little, and the
#'   few profiles give the drop rule little to go on: on nlme's BodyWeight,
#'   16 rats, it dropped the winners at g = 4 and 5). For each g every start that has rivals first runs
#'   `burst` plain EM iterations; a start whose estimated limit (its
#'   log-likelihood plus twice its estimated remaining gain, see `tol`)
#'   stays below the best log-likelihood of its g so far is dropped, and
#'   the others run rounds twice as long, under `method`, until each has
#'   converged. `0` runs every start to the end (none is dropped).
#' @param random number of random balanced partitions added to the starts
#'   of each g > 1: one whole number `>= 0`, or `NULL` (default) for
#'   `nstart` below 50 profiles and none from 50 up; see **Starting
#'   values** in [corvane()].
#' @param neighbours `TRUE` (default) or `FALSE`: whether a fit over
#'   several g also starts each g from the best fits of g - 1 (one class
#'   split in two) and g + 1 (two classes merged); see **The search** in
#'   [corvane()].
#' @param short `NULL` (default), or `c(iterations, keep)`, two whole
#'   numbers `>= 1`: the first round runs `iterations` plain EM iterations
#'   (instead of `burst`) and for each g at most the `keep` starts with the
#'   largest log-likelihood go on, besides the drop rule of `burst`.
#' @return A list of class `"corvane_control"` with elements `itmax`
#'   (integer), `tol`, `method`, `burst` (integer or `NULL`), `random`
#'   (integer or `NULL`), `neighbours` (logical) and `short` (integer pair or
#'   `NULL`).
#' @seealso [corvane()], [resume()].
#' @examples
#' ctl <- corvane_control(itmax = 200, method = "squarem")
#' ctl$itmax
#' sim <- simulate_profiles(n = 40, g = 2, seed = 4)
#' fit <- corvane(sim$y, g = 2, times = sim$times, nstart = 4, seed = 1,
#'                control = corvane_control(short = c(20, 2)))
#' fit$iterations
#' @export
corvane_control <- function(itmax = 1000L, tol = 5e-3,
                            method = c("squarem", "em"), short = NULL,
                            burst = NULL, random = NULL, neighbours = TRUE) {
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
  method <- tryCatch(match.arg(method, c("squarem", "em")),
                     error = function(e)
                       stop("'method' must be \"em\" or \"squarem\"", call. = FALSE))
  if (!is.null(short) && (!is.numeric(short) || length(short) != 2L ||
                          any(!is.finite(short)) || any(short < 1) ||
                          any(short != round(short)) || any(short > 1e7)))
    stop("'short' must be NULL or two whole numbers >= 1: iterations and starts kept",
         call. = FALSE)
  for (a in c("burst", "random")) {
    v <- get(a)
    if (is.null(v)) next
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 ||
        v != round(v) || v > 1e7)
      stop(sprintf("'%s' must be one whole number >= 0", a), call. = FALSE)
  }
  if (!is.logical(neighbours) || length(neighbours) != 1L || is.na(neighbours))
    stop("'neighbours' must be TRUE or FALSE", call. = FALSE)
  structure(list(itmax = as.integer(itmax), tol = as.double(tol),
                 method = method,
                 short = if (!is.null(short)) as.integer(short),
                 burst = if (!is.null(burst)) as.integer(burst),
                 random = if (!is.null(random)) as.integer(random),
                 neighbours = neighbours),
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
  auto <- function(v) if (is.null(v)) "auto" else as.character(v)
  cat(sprintf("corvane control: itmax = %d, tol = %s, method = \"%s\", burst = %s, random = %s%s%s\n",
              x$itmax, format(x$tol), x$method, auto(x$burst), auto(x$random),
              if (isFALSE(x$neighbours)) ", neighbours = FALSE" else "",
              if (is.null(x$short)) ""
              else sprintf(", short = c(%d, %d)", x$short[1], x$short[2])))
  invisible(x)
}
