# Small helpers used throughout: NULL default, argument checks, seeds and
# the refusal of unused arguments.

check_count <- function(k, what) {
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 ||
      k != round(k))
    stop(sprintf("'%s' must be one whole number >= 1", what), call. = FALSE)
  as.integer(k)
}

# One TRUE or FALSE; NA, a vector or a number is refused by name.
check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("'%s' must be TRUE or FALSE", what), call. = FALSE)
  x
}

# Refuses arguments that a method would otherwise swallow through `...`.
no_dots <- function(..., fun) {
  if (...length() == 0L) return(invisible())
  nm <- ...names()
  if (is.null(nm)) nm <- rep("", ...length())
  lab <- ifelse(nzchar(nm), sprintf("'%s'", nm), "unnamed arguments")
  stop(sprintf("%s() does not take %s", fun, paste(unique(lab), collapse = ", ")),
       call. = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Evaluates expr from seed and puts back the session's random state (and so
# its generator) as it was. With seed NULL expr draws from the session's
# stream and leaves it advanced. `fixed = TRUE` names the generators, so that
# a session's RNGkind() does not change what expr draws.
with_seed <- function(seed, expr, fixed = FALSE) {
  if (is.null(seed)) return(expr)
  keep_seed({
    if (fixed) set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
                        sample.kind = "Rejection")
    else set.seed(seed)
    expr
  })
}

# Evaluates expr and puts back the random state found before it (none, if
# there was none).
keep_seed <- function(expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(old), add = TRUE)
  expr
}

# The session's random state, initialised if it has none yet.
current_seed <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    set.seed(NULL)
  get(".Random.seed", envir = globalenv())
}

restore_seed <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}

# Writes each string as a paragraph wrapped to the console's width
# (getOption("width")), its continuation lines indented by `indent`.
cat_wrap <- function(..., indent = 2L) {
  for (p in c(...))
    cat(strwrap(p, width = getOption("width"), exdent = indent), sep = "\n")
}
