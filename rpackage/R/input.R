# Conversion of the data shapes corvane() accepts into the n by m matrix of
# profiles and the m design points, with the incomplete profiles removed or
# refused.
#
# Shapes:
#   - a numeric matrix or a wide data frame (rows profiles, columns points);
#   - long format: `value ~ time | id` with `data`, or `data` with the column
#     names `id`, `value` and `times` (the time column);
#   - an ExpressionSet or a SummarizedExperiment: features as profiles,
#     samples as design points, `times` numeric or naming a sample column.
corvane_input <- function(y, times, data, id, value, assay, drop_incomplete) {
  if (inherits(y, "formula"))
    return(long_from_formula(y, data, times, drop_incomplete))
  if (is.null(y) && !is.null(data))
    return(long_from_columns(data, id, value, times, drop_incomplete))
  if (!is.null(data) || !is.null(id) || !is.null(value))
    stop("'data', 'id' and 'value' describe data in long format: give either ",
         "corvane(value ~ time | id, data = df) or ",
         "corvane(data = df, id = \"id\", times = \"time\", value = \"value\"), ",
         "not together with a matrix y", call. = FALSE)
  if (inherits(y, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE))
      stop("an ExpressionSet needs the Biobase package", call. = FALSE)
    mat <- Biobase::exprs(y)
    samples <- as.data.frame(Biobase::pData(y))
    return(from_assay(mat, samples, times, "pData", drop_incomplete))
  }
  if (inherits(y, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
      stop("a SummarizedExperiment needs the SummarizedExperiment package",
           call. = FALSE)
    an <- SummarizedExperiment::assayNames(y)
    if (length(assay) != 1L || is.na(assay) ||
        !(is.character(assay) && assay %in% an) &&
        !(is.numeric(assay) && assay >= 1 && assay <= length(SummarizedExperiment::assays(y))))
      stop(sprintf("'assay' must name one assay of the SummarizedExperiment or give its index (it has %d: %s)",
                   length(SummarizedExperiment::assays(y)),
                   if (length(an)) paste0('"', an, '"', collapse = ", ") else "unnamed"),
           call. = FALSE)
    mat <- as.matrix(SummarizedExperiment::assay(y, assay, withDimnames = TRUE))
    samples <- as.data.frame(SummarizedExperiment::colData(y))
    return(from_assay(mat, samples, times, "colData", drop_incomplete))
  }
  if (is.data.frame(y)) refuse_long(y)
  dat <- check_y(y, drop_incomplete)
  list(y = dat$y, times = check_times(times, ncol(dat$y)), dropped = dat$dropped)
}

# The design points as m finite numbers (default 1, ..., m).
check_times <- function(times, m) {
  if (is.null(times)) return(as.double(seq_len(m)))
  if (is.character(times) || is.factor(times))
    stop(sprintf("'times' must be numeric (it is %s); a single string names a time column only for data in long format, an ExpressionSet or a SummarizedExperiment; convert numbers stored as text with as.numeric()",
                 if (is.factor(times)) "a factor" else "character"), call. = FALSE)
  if (!is.numeric(times) || length(times) != m || any(!is.finite(times)))
    stop(sprintf("'times' must hold %d finite numbers, one per column of y (it has %d)",
                 m, length(times)), call. = FALSE)
  as.double(times)
}

# `value ~ time | id`: each side may be an expression in the columns of
# `data` (or in the formula's environment).
long_from_formula <- function(f, data, times, drop_incomplete) {
  bad <- "a formula for data in long format must read value ~ time | id"
  if (length(f) != 3L) stop(bad, call. = FALSE)
  rhs <- f[[3L]]
  if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|")))
    stop(bad, call. = FALSE)
  if (!is.null(times))
    stop("with a formula the design points come from its time variable; leave 'times' out",
         call. = FALSE)
  if (!is.null(data) && !is.data.frame(data))
    data <- tryCatch(as.data.frame(data), error = function(e)
      stop("'data' must be a data frame", call. = FALSE))
  env <- environment(f) %||% parent.frame()
  get_var <- function(e) {
    r <- tryCatch(eval(e, data, env), error = function(err)
      stop(sprintf("cannot evaluate '%s' of the formula: %s", deparse1(e),
                   conditionMessage(err)), call. = FALSE))
    if (is.null(r)) stop(sprintf("'%s' of the formula is not a variable of 'data'",
                                 deparse1(e)), call. = FALSE)
    r
  }
  long_to_profiles(get_var(rhs[[3L]]), get_var(rhs[[2L]]), get_var(f[[2L]]),
                   names = c(deparse1(rhs[[3L]]), deparse1(rhs[[2L]]),
                             deparse1(f[[2L]])),
                   drop_incomplete = drop_incomplete)
}

# `data` with the column names id, value and times (the time column).
long_from_columns <- function(data, id, value, times, drop_incomplete) {
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  one_name <- function(a, what) {
    if (is.null(a))
      stop(sprintf("data in long format needs '%s', the name of its %s column: corvane(data = df, id = \"id\", times = \"time\", value = \"value\")",
                   what, c(id = "profile identifier", times = "time",
                           value = "measurement")[[what]]), call. = FALSE)
    if (!is.character(a) || length(a) != 1L || is.na(a))
      stop(sprintf("'%s' must be one column name of 'data'", what), call. = FALSE)
    if (!(a %in% names(data)))
      stop(sprintf("'%s' = \"%s\" is not a column of 'data' (its columns: %s)", what, a,
                   paste(names(data), collapse = ", ")), call. = FALSE)
    a
  }
  id <- one_name(id, "id")
  tn <- one_name(times, "times")
  value <- one_name(value, "value")
  long_to_profiles(data[[id]], data[[tn]], data[[value]],
                   names = c(id, tn, value), drop_incomplete = drop_incomplete)
}

# One row per id and one column per distinct time (sorted): the values of a
# long table placed into the n by m matrix. Ids keep the order of a factor's
# levels, otherwise their order of first appearance; they become the row
# names. A profile lacking some time is incomplete (see check_y).
long_to_profiles <- function(idv, tv, vv, names, drop_incomplete) {
  nr <- length(vv)
  if (length(idv) != nr || length(tv) != nr)
    stop(sprintf("the id, time and value variables (%s) must have the same length (%d, %d, %d)",
                 paste(names, collapse = ", "), length(idv), length(tv), nr),
         call. = FALSE)
  if (nr == 0L) stop("the data in long format have no rows", call. = FALSE)
  if (!is.numeric(tv))
    stop(sprintf("the time variable '%s' must be numeric (it is %s); convert it, e.g. with as.numeric(as.character(.))",
                 names[2L], class(tv)[1L]), call. = FALSE)
  if (!is.numeric(vv))
    stop(sprintf("the value variable '%s' must be numeric (it is %s)",
                 names[3L], class(vv)[1L]), call. = FALSE)
  if (any(!is.finite(tv)))
    stop(sprintf("the time variable '%s' has %d missing or non-finite value(s)",
                 names[2L], sum(!is.finite(tv))), call. = FALSE)
  if (anyNA(idv))
    stop(sprintf("the id variable '%s' has %d missing value(s)", names[1L],
                 sum(is.na(idv))), call. = FALSE)
  ids <- if (is.factor(idv)) levels(droplevels(idv)) else unique(as.character(idv))
  idc <- as.character(idv)
  times <- sort(unique(as.double(tv)))
  ri <- match(idc, ids)
  ci <- match(as.double(tv), times)
  dup <- duplicated(cbind(ri, ci))
  if (any(dup)) {
    pairs <- unique(cbind(ri, ci)[dup, , drop = FALSE])
    pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
    lab <- sprintf("(%s, %s)", ids[pairs[, 1L]], format(times[pairs[, 2L]]))
    more <- if (length(lab) > 10L) sprintf(", ... %d more", length(lab) - 10L) else ""
    stop(sprintf("%d (%s, %s) pair(s) appear more than once: %s%s; each profile may have one value per time (average or label replicates first)",
                 nrow(pairs), names[1L], names[2L],
                 paste(utils::head(trimws(lab), 10L), collapse = ", "), more),
         call. = FALSE)
  }
  y <- matrix(NA_real_, length(ids), length(times),
              dimnames = list(ids, format(times, trim = TRUE)))
  y[cbind(ri, ci)] <- as.double(vv)
  dat <- check_y(y, drop_incomplete, long = TRUE)
  list(y = dat$y, times = times, dropped = dat$dropped)
}

# Features of an assay as profiles, samples as design points; `times`
# numeric, or the name of a column of the sample data.
from_assay <- function(mat, samples, times, where, drop_incomplete) {
  mat <- as.matrix(mat)
  if (is.character(times) && length(times) == 1L && !is.na(times)) {
    if (!(times %in% names(samples)))
      stop(sprintf("'times' = \"%s\" is not a column of the sample data (%s); its columns: %s",
                   times, where,
                   if (ncol(samples)) paste(names(samples), collapse = ", ") else "none"),
           call. = FALSE)
    tv <- samples[[times]]
    if (!is.numeric(tv))
      stop(sprintf("the sample column '%s' given as 'times' must be numeric (it is %s)",
                   times, class(tv)[1L]), call. = FALSE)
    if (any(!is.finite(tv)))
      stop(sprintf("the sample column '%s' given as 'times' has missing or non-finite values",
                   times), call. = FALSE)
    times <- tv
  }
  dat <- check_y(mat, drop_incomplete)
  list(y = dat$y, times = check_times(times, ncol(dat$y)), dropped = dat$dropped)
}

# A data frame passed as `y` that looks like a table in long format (few
# columns: an identifier, a time and a value) would be fitted as thousands of
# profiles at two or three design points. It is refused with the call that
# reshapes it. The signs: at most five columns, more than twice as many rows,
# a numeric column and a time column whose values repeat, and an identifier
# column whose values repeat: a character, factor or logical column, or a
# whole-number column that with the time column forms distinct pairs, each
# taking fewer distinct values than half the rows (as (id, time) do in long
# format and the columns of a table of counts seldom do).
refuse_long <- function(y) {
  if (ncol(y) < 2L || ncol(y) > 5L || nrow(y) <= 2L * ncol(y)) return(invisible())
  num <- vapply(y, is.numeric, logical(1))
  labels <- vapply(y, function(col) is.character(col) || is.factor(col) ||
                     is.logical(col), logical(1))
  whole <- vapply(y, function(col) is.numeric(col) && all(is.finite(col)) &&
                    all(col == round(col)) && anyDuplicated(col) > 0L, logical(1))
  repeats <- vapply(y, anyDuplicated, integer(1)) > 0L
  id <- NA_integer_
  tcol <- NA_integer_
  if (any(labels & repeats) && any(num & repeats)) {
    id <- which(labels & repeats)[1L]
    tcol <- which(num & repeats)[1L]
  } else if (!any(labels) && sum(num) >= 3L) {
    for (a in which(whole)) {
      for (b in setdiff(which(num & repeats), a)) {
        if (!anyDuplicated(y[c(a, b)]) && length(unique(y[[a]])) < nrow(y) / 2 &&
            length(unique(y[[b]])) < nrow(y) / 2) {
          id <- a
          tcol <- b
          break
        }
      }
      if (!is.na(id)) break
    }
  }
  if (is.na(id)) return(invisible())
  rest <- setdiff(which(num), c(id, tcol))
  if (!length(rest)) return(invisible())
  nm <- names(y)
  val <- rest[1L]
  stop(sprintf(paste0(
    "y looks like data in long format (one row per measurement: %d rows with columns %s); ",
    "corvane needs one row per profile and one column per design point. Give it as\n",
    "  corvane(%s ~ %s | %s, data = y, ...)  or\n",
    "  corvane(data = y, id = \"%s\", times = \"%s\", value = \"%s\", ...)\n",
    "or pass the reshaped matrix"),
    nrow(y), paste(nm, collapse = ", "),
    nm[val], nm[tcol], nm[id], nm[id], nm[tcol], nm[val]), call. = FALSE)
}

# Data corvane() can fit: at least two profiles, values that vary within
# profiles (else the error variances have nothing to estimate) and profiles
# that are not all the same (else there is nothing to cluster). Constant
# means a range below 1e-12 times the largest absolute value.
check_variation <- function(y, dropped) {
  n <- nrow(y)
  left <- if (length(dropped)) sprintf(" (%d left after dropping incomplete profiles)", n) else ""
  if (n < 2L)
    stop(sprintf("corvane needs at least 2 profiles; y has %d%s", n, left),
         call. = FALSE)
  big <- max(abs(y))
  eps <- 1e-12 * big
  if (diff(range(y)) <= eps)
    stop(sprintf("every value of y is the same (%g): there is no variation to fit",
                 y[1L]), call. = FALSE)
  # Row ranges by a pass over the columns (apply over 20000 rows costs more
  # than a whole one-component fit), after a look at the first rows, which
  # usually settles both questions.
  row_range <- function(a) {
    hi <- lo <- a[, 1L]
    for (j in seq_len(ncol(a))[-1L]) {
      hi <- pmax(hi, a[, j])
      lo <- pmin(lo, a[, j])
    }
    hi - lo
  }
  head_rows <- y[seq_len(min(n, 50L)), , drop = FALSE]
  if (all(row_range(head_rows) <= eps) && all(row_range(y) <= eps))
    stop("every profile of y is constant over its design points: the error variance cannot be estimated",
         call. = FALSE)
  if (all(abs(head_rows - rep(y[1L, ], each = nrow(head_rows))) <= eps) &&
      all(abs(y - rep(y[1L, ], each = n)) <= eps))
    stop("all profiles of y are identical: there is no variation between profiles to cluster",
         call. = FALSE)
  invisible()
}
