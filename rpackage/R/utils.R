# Small helpers used throughout: NULL default, argument checks, seeds and
# the refusal of unused arguments.

check_count <- function(k, what) {
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 ||
      k != round(k))
    stop(sprintf("'%s' must be one whole number >= 1", what), call. = FALSE)
  as.integer(k)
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

with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(old), add = TRUE)
  set.seed(seed)
  expr
}

restore_seed <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}
