# The settings of the EM runs, checked once: iteration limit, tolerance,
# algorithm, the search and its starts (corvane_control()); the tuning
# constants behind them (tuning); and the run settings of one model built
# from both (run_settings()), which every fit reads.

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
#' @param subset the k-means starts (see **Starting values** in
#'   [corvane()]): one whole number `>= 1`. With more profiles than
#'   `subset`, the k-means restarts run on a random subset of `subset`
#'   profiles and each distinct result is refined on all of them, so the
#'   cost of the restarts does not grow with n (as mclust's
#'   `mclust.options("subset")` for its hierarchical start).
#' @param restarts the k-means restarts per g and space, from k-means++
#'   seeds: one whole number `>= 1`. The distinct partitions they reach are
#'   the candidate starts.
#' @param boundary under `"squarem"`, the variance of a profile-effect block
#'   `D_k` (its largest diagonal entry, or a direction of an unrestricted
#'   one) or of a shared effect `theta_k` below which it is tried at 0, as a
#'   share of the data's mean column variance: one number in `(0, 1)`. EM
#'   approaches a variance whose maximum is 0 only as about 1/t; every 30
#'   iterations such blocks are set to 0 and kept there when that raises the
#'   log-likelihood, and released when raising them again is better at
#'   convergence.
#' @param reach how close, on the scale of the criterion that chooses g
#'   (`criterion` of [corvane()]), a g above the best one must be able to
#'   come to keep its full search: one number `>= 0`, or `Inf` for the full
#'   search at every g. After each round of the race, every g has a value
#'   of the criterion it has reached (that of its best start so far) and
#'   one it might still reach (its best start's log-likelihood plus twice
#'   the remaining gain estimated for it, see `burst`, taken over its
#'   running starts, with the penalty of its parameter count). A g above
#'   the g with the best reached value whose value within reach is worse
#'   than that best by more than `reach` runs only its leading start to
#'   convergence and gets no starts from its neighbours: no start there can
#'   change the choice. The default, 10, is a difference of BIC that counts
#'   as very strong evidence. The g at and below the best one, and every g
#'   that can still come within `reach`, keep the full search; should the
#'   finished fits put a g that was limited at or below the best g or
#'   within `reach` of it, its other starts go on from where they stopped.
#'   See **The search** in [corvane()].
#' @param degenerate the share of the data's mean column variance below
#'   which the smallest eigenvalue of a component's covariance
#'   `u D_k u' + A_k` makes a fit degenerate (see **Degenerate fits** in
#'   [corvane()]): one number in `(0, 1)`. Fits of real data sit far above
#'   the default and collapsing ones far below it.
#' @return A list of class `"corvane_control"` with elements `itmax`
#'   (integer), `tol`, `method`, `burst` (integer or `NULL`), `random`
#'   (integer or `NULL`), `neighbours` (logical), `short` (integer pair or
#'   `NULL`), `subset` and `restarts` (integers), `boundary` and
#'   `degenerate`, `reach`.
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
                            burst = NULL, random = NULL, neighbours = TRUE,
                            subset = 4000L, restarts = 20L, boundary = 1e-3,
                            degenerate = 1e-6, reach = 10) {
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
  for (a in c("subset", "restarts")) {
    v <- get(a)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 ||
        v != round(v) || v > .Machine$integer.max)
      stop(sprintf("'%s' must be one whole number >= 1", a), call. = FALSE)
  }
  for (a in c("boundary", "degenerate")) {
    v <- get(a)
    if (!is.numeric(v) || length(v) != 1L || !(v > 0 && v < 1))
      stop(sprintf("'%s' must be one number between 0 and 1", a), call. = FALSE)
  }
  if (!is.numeric(reach) || length(reach) != 1L || is.na(reach) || reach < 0)
    stop("'reach' must be one number >= 0 (Inf for the full search at every g)",
         call. = FALSE)
  structure(list(itmax = as.integer(itmax), tol = as.double(tol),
                 method = method,
                 short = if (!is.null(short)) as.integer(short),
                 burst = if (!is.null(burst)) as.integer(burst),
                 random = if (!is.null(random)) as.integer(random),
                 neighbours = neighbours,
                 subset = as.integer(subset), restarts = as.integer(restarts),
                 boundary = as.double(boundary), degenerate = as.double(degenerate),
                 reach = as.double(reach)),
            class = "corvane_control")
}

# The default of argument `a` of corvane_control(), for the functions below
# the search that take it as a default of their own.
control_default <- function(a) eval(formals(corvane_control)[[a]])

# The tuning constants of the search and of the acceleration, in one place;
# those a user may want to change are arguments of corvane_control(). Each
# is explained where it is used.
tuning <- list(
  # Plain EM's stopping rule (engine_run): 1 the limit rule, by Aitken's
  # extrapolation of the increments; SQUAREM's parameter test (acc_tol) is
  # only the signal to check that rule.
  rule = 1L, acc_tol = 1e-6,
  # The starts: k-means iterations per run, the adjusted Rand index at
  # which two partitions count as the same, the profiles of Ward's tree,
  # the rows per block of the pass that puts the others in its classes,
  # the random partitions' cut-off in profiles, the starts' variance floor
  # (a share of the mean column variance, and its floor).
  kmeans_iter = 50L, same_partition = 0.99, ward_subset = 1000L, row_block = 10000L,
  random_below = 50L, floor_share = 1e-4, floor_min = 1e-8,
  # The race: the first burst and the profiles from which it is used, the
  # rounds of plain EM (bursts) before the chosen method takes over, the
  # drop margins per profile after rounds 1, 2, ..., the factor of the
  # estimated remaining gain (in the drop rule and in the bound of the
  # criterion a g can still reach), the round from which ties are dropped
  # and their posterior tolerance (a share of each component's posterior
  # mass), the shortest round run under SQUAREM.
  burst = 10L, burst_from = 500L, plain_rounds = 2L, margins = c(0.1, 0.05, 0.02, 0.01, 0),
  gap_factor = 2, tie_round = 3L, tie_tol = 1e-3, squarem_min = 10L,
  # The rounds after which the limit above the best g is decided, in every
  # call of the rounds (run_rounds).
  limit_rounds = c(2L, 3L),
  # Ties between finished starts, relative to the log-likelihood.
  best_tie = 1e-10,
  # The neighbour starts: passes, starts per neighbour, restarts of a split
  # and the smallest class split.
  neighbour_passes = 3L, neighbour_each = 3L, split_restarts = 5L, split_min = 4L,
  # SQUAREM: the fall of the log-likelihood per profile it accepts, map
  # evaluations per stretch, the boundary trial's period, the value a
  # held block is released at (a share of s^2), the plain steps of the
  # tail before the acceleration resumes and how often it does, the plain
  # steps the limit rule needs (also those left to plain EM before itmax),
  # the map evaluations cached, and the rounding floor of the parameter
  # test (in eps).
  squarem_inc = 1e-5, squarem_chunk = 50L, trial_every = 30L, release = 1e-6,
  tail_steps = 30L, tail_retries = 2L, limit_steps = 4L, cache = 4L,
  round_eps = 1e3,
  # Plain EM runs in pieces of about this many seconds (interrupts are
  # checked between them).
  piece_seconds = 0.1,
  # Data of at most this many values are rescaled once into a copy (8
  # bytes a value); larger data are read in place by every pass, which
  # rescales each block as it reads it (the same values: the fit does not
  # depend on the choice) and costs the profile passes a copy of each block.
  copy_values = 2^22
)

# The run settings of one model, built from the user's control and the
# model in this one place: the engine's switches (ncov, cflag, equal,
# exact, routes), the iteration limit, the tolerances and the stopping
# rule of every start, and the search's settings. `start` is a warm start
# (a fit's parameters), or NULL; `criterion` the one that chooses g, which
# the search's limit on long runs above the best g reads. The arguments after it are for the tests
# that reproduce the compiled routine corvane_ (rule 0, its steps and
# routes).
run_settings <- function(control, ncov, cflag, equal = 0L, start = NULL,
                         criterion = "BIC", rule = tuning$rule, exact = 1L,
                         routes = 1L, acc_tol = tuning$acc_tol) {
  control <- as_control(control)
  structure(list(ncov = as.integer(ncov), cflag = as.integer(cflag),
                 equal = as.integer(equal), exact = as.integer(exact),
                 routes = as.integer(routes), itmax = control$itmax,
                 tol = control$tol, method = control$method,
                 acc_tol = as.double(acc_tol), rule = as.integer(rule),
                 start = start, short = control$short, burst = control$burst,
                 random = control$random, neighbours = control$neighbours,
                 subset = control$subset, restarts = control$restarts,
                 boundary = control$boundary, degenerate = control$degenerate,
                 reach = control$reach, criterion = criterion),
            class = "corvane_run")
}

# Refuses anything but run_settings() output where the fits need it.
check_settings <- function(ctl) {
  if (!inherits(ctl, "corvane_run"))
    stop("internal: the run settings must come from run_settings()", call. = FALSE)
  invisible(ctl)
}

# A control as corvane_control() would return it: a corvane_control, or a
# plain list of its arguments (checked the same way).
as_control <- function(control) {
  if (inherits(control, "corvane_control")) {
    # One made by an earlier version may lack the later settings: their
    # defaults.
    if (all(names(formals(corvane_control)) %in% names(control))) return(control)
    control <- unclass(control)
  }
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
  # The settings of the starts and tolerances only when they differ from
  # their defaults.
  other <- vapply(c("subset", "restarts", "boundary", "degenerate", "reach"), function(a)
    if (is.null(x[[a]]) || identical(x[[a]], control_default(a))) ""
    else sprintf(", %s = %s", a, format(x[[a]])), character(1))
  cat(sprintf("corvane control: itmax = %d, tol = %s, method = \"%s\", burst = %s, random = %s%s%s%s\n",
              x$itmax, format(x$tol), x$method, auto(x$burst), auto(x$random),
              if (isFALSE(x$neighbours)) ", neighbours = FALSE" else "",
              if (is.null(x$short)) ""
              else sprintf(", short = c(%d, %d)", x$short[1], x$short[2]),
              paste(other, collapse = "")))
  invisible(x)
}
