# Every coercion and check of what corvane() is given: the data shapes it
# accepts turned into the n by m matrix of profiles and the m design points,
# the designs, g and the structure codes.

# Readable names of the structure codes of D_k; codes 6 and above, which the
# routine treats as 3 without counting parameters, are not offered.
ncov_codes <- c(none = 0L, common = 1L, "common-diagonal" = 2L,
                unrestricted = 3L, diagonal = 4L, scalar = 5L)

ncov_code <- function(ncov) {
  if (length(ncov) != 1L || is.na(ncov))
    stop("'ncov' must be one structure name or code", call. = FALSE)
  if (is.character(ncov)) {
    i <- pmatch(ncov, names(ncov_codes))
    if (is.na(i))
      stop(sprintf("unknown 'ncov' \"%s\"; use one of %s or a code 0 to 5", ncov,
                   paste0('"', names(ncov_codes), '"', collapse = ", ")),
           call. = FALSE)
    return(ncov_codes[[i]])
  }
  if (!is.numeric(ncov) || !(ncov %in% ncov_codes))
    stop("'ncov' code must be one of 0 (none), 1 (common), 2 (common-diagonal), ",
         "3 (unrestricted), 4 (diagonal), 5 (scalar)", call. = FALSE)
  as.integer(ncov)
}

check_g <- function(g, n) {
  if (!is.numeric(g) || length(g) < 1L || any(!is.finite(g)) ||
      any(g != round(g)) || any(g < 1))
    stop("'g' must hold whole numbers >= 1", call. = FALSE)
  g <- sort(unique(as.integer(g)))
  if (any(g > n))
    stop(sprintf("g = %s exceeds the number of profiles (%d)",
                 paste(g[g > n], collapse = ", "), n), call. = FALSE)
  g
}

row_labels <- function(y, rows) {
  lab <- as.character(rows)
  rn <- rownames(y)
  if (!is.null(rn)) lab <- sprintf("%d (%s)", rows, rn[rows])
  if (length(lab) > 10L) lab <- c(lab[1:10], sprintf("... %d more", length(lab) - 10L))
  paste(lab, collapse = ", ")
}

# y as a double matrix, one row per profile: a data frame through
# frame_matrix() (a column of names becomes the row names), a vector as one
# profile; text and other types are refused.
profile_matrix <- function(y, name = "y") {
  if (is.data.frame(y)) y <- frame_matrix(y, name)
  refuse_text_matrix(y, name)
  if (is.numeric(y) && is.null(dim(y))) y <- matrix(y, nrow = 1L)
  if (!is.matrix(y) || !is.numeric(y))
    stop("y must be a numeric matrix or data frame (rows: profiles, columns: design points)",
         call. = FALSE)
  if (nrow(y) < 1L || ncol(y) < 1L)
    stop("y has no profiles or no columns", call. = FALSE)
  # A double matrix is kept as it is: storage.mode<- would copy it.
  if (!is.double(y)) storage.mode(y) <- "double"
  y
}

# y as a double matrix. Cells with NA, NaN or Inf are missing. na_action
# "model" keeps them, as NA, for the fit to integrate out; "fail" makes rows
# with a missing cell an error naming them, "drop" drops those rows;
# `dropped` keeps their numbers. `long`: y was reshaped from long format,
# where a missing value is also a time the profile was not measured at.
# `advice`: how the caller's user gets rid of incomplete rows; `name`: what
# the user called the data.
check_y <- function(y, na_action = "fail", long = FALSE,
                    advice = "remove them, or use na_action = \"model\" or \"drop\"",
                    name = "y") {
  y <- profile_matrix(y, name)
  ok <- rows_finite(y)
  dropped <- integer(0)
  if (!all(ok) && identical(na_action, "model")) {
    y[!is.finite(y)] <- NA_real_
    return(list(y = y, dropped = dropped))
  }
  if (!all(ok)) {
    bad <- which(!ok)
    what <- if (long) "profiles lacking a value at some time or with non-finite values"
            else "profiles with missing or non-finite values"
    if (!identical(na_action, "drop")) {
      # In long format the row numbers mean nothing to the user: each
      # profile is named by its id, with the number of times it has.
      if (long)
        stop(sprintf("%d of %d profiles lack a value at some of the %d times or have non-finite values: %s; remove them, or use na_action = \"model\" or \"drop\"",
                     length(bad), nrow(y), ncol(y),
                     few(sprintf("%s (values at %d of %d times)", rownames(y)[bad],
                                 rowSums(is.finite(y[bad, , drop = FALSE])), ncol(y)))),
             call. = FALSE)
      stop(sprintf("%s has missing or non-finite values in %d of %d rows: %s; %s",
                   name, length(bad), nrow(y), row_labels(y, bad), advice), call. = FALSE)
    }
    if (length(bad) == nrow(y))
      stop(if (long) "every profile lacks a value at some time or has non-finite values"
           else "every row of y has missing or non-finite values", call. = FALSE)
    message(sprintf("dropped %d of %d %s", length(bad), nrow(y), what))
    dropped <- unname(bad)
    y <- y[ok, , drop = FALSE]
  }
  list(y = y, dropped = dropped)
}

# A data frame of profiles as a numeric matrix. Tables read from files often
# keep the profile names (genes, subjects) in a column: one character or
# factor column, first or last, holding unique names becomes the row names,
# with a message. Any other non-numeric column is an error saying what would
# be accepted.
frame_matrix <- function(y, name = "y") {
  num <- vapply(y, is.numeric, logical(1))
  if (all(num)) return(as.matrix(y))
  nm <- names(y)
  bad <- which(!num)
  label <- vapply(y, function(col) is.character(col) || is.factor(col), logical(1))
  one <- length(bad) == 1L && label[bad]
  if (one && bad %in% c(1L, ncol(y)) && ncol(y) >= 2L) {
    lab <- as.character(y[[bad]])
    if (anyNA(lab))
      stop(sprintf("column '%s' of %s would give the profile names but has %d missing value(s), in row(s) %s; every profile needs a name",
                   nm[bad], name, sum(is.na(lab)), few(which(is.na(lab)))), call. = FALSE)
    dup <- unique(lab[duplicated(lab)])
    if (length(dup))
      stop(sprintf("column '%s' of %s would give the profile names but %d name(s) appear more than once: %s; profile names must be unique (make.unique() makes them so)",
                   nm[bad], name, length(dup), few(dup)), call. = FALSE)
    message(sprintf("using column '%s' as profile names", nm[bad]))
    out <- as.matrix(y[-bad])
    rownames(out) <- lab
    return(out)
  }
  hint <- if (one)
    sprintf("a column of profile names is taken only as the first or the last column: move '%s' there",
            nm[bad])
  else if (length(bad) == 1L)
    sprintf("'%s' is neither numeric nor a column of profile names (character or factor): convert it to numbers or remove it",
            nm[bad])
  else
    sprintf("besides the numeric columns (one per design point) %s may hold one character or factor column of profile names, first or last; remove the other non-numeric columns",
            name)
  stop(sprintf("%s has non-numeric column(s): %s; %s", name,
               paste(nm[bad], collapse = ", "), hint), call. = FALSE)
}

# A character matrix usually comes from as.matrix() of a data frame with a
# text column (the profile names), which turns every number into text.
refuse_text_matrix <- function(y, name = "y") {
  if (is.matrix(y) && (is.character(y) || is.factor(y)))
    stop(sprintf("%s is a character matrix; as.matrix() of a data frame with a text column (such as profile names) makes one: pass the data frame itself, whose one column of names, first or last, becomes the row names, or convert the numbers with as.numeric()",
                 name), call. = FALSE)
  invisible()
}

# At most ten items for a message, and how many more there are.
few <- function(a) {
  out <- paste(utils::head(a, 10L), collapse = ", ")
  if (length(a) > 10L) out <- sprintf("%s, ... %d more", out, length(a) - 10L)
  out
}

# One design matrix from a matrix, a basis, or a one-sided formula evaluated
# with `times`; returns the matrix and, for a formula, its terms (with the
# frozen basis parameters) so the design can be evaluated on a finer grid.
design_matrix <- function(d, times, what) {
  m <- length(times)
  tt <- NULL
  if (inherits(d, "formula")) {
    # An error of the user's formula (a basis too rich for the design
    # points, a name it does not know) is reported as one about that
    # argument, with the formula and its own message.
    mf <- tryCatch(stats::model.frame(d, data.frame(times = times)), error = function(e)
      stop(sprintf("'%s' = %s cannot be evaluated at the %d design points: %s",
                   what, deparse1(d), m, conditionMessage(e)), call. = FALSE))
    tt <- stats::terms(mf)
    d <- stats::model.matrix(tt, mf)
    attr(d, "assign") <- NULL
  }
  if (is.numeric(d) && is.null(dim(d))) d <- matrix(d, ncol = 1L)
  if (is.data.frame(d)) d <- as.matrix(d)
  if (!is.matrix(d) || !is.numeric(d))
    stop(sprintf("'%s' must be a numeric matrix or a one-sided formula in times", what),
         call. = FALSE)
  if (nrow(d) != m)
    stop(sprintf("'%s' has %d rows but y has %d columns (design points); '%s' must have one row per design point",
                 what, nrow(d), m, what), call. = FALSE)
  if (ncol(d) < 1L) stop(sprintf("'%s' has no columns", what), call. = FALSE)
  if (any(!is.finite(d)))
    stop(sprintf("'%s' has missing or non-finite values", what), call. = FALSE)
  storage.mode(d) <- "double"
  list(mat = d, terms = tt)
}

build_designs <- function(times, x, u, v, w) {
  m <- length(times)
  if (is.null(x)) x <- default_x(times)
  if (is.null(u)) u <- default_u(times)
  if (is.null(w)) w <- matrix(1, m, 1L)
  if (is_w_name(w)) w <- w_by_name(w, times)
  if (is.atomic(w) && is.null(dim(w))) {
    if (length(w) != m)
      stop(sprintf("'w' as group labels must have one label per design point (%d), not %d",
                   m, length(w)), call. = FALSE)
    if (anyNA(w)) stop("'w' has missing group labels", call. = FALSE)
    f <- factor(w)
    w <- outer(as.integer(f), seq_along(levels(f)), "==") * 1
    colnames(w) <- levels(f)
  }
  xd <- design_matrix(x, times, "x")
  ud <- design_matrix(u, times, "u")
  # The shared effect's default design is the mean's: c_k moves cluster k's
  # mean curve within the span of x, as a random effect shared by its
  # profiles. A design of full rank (v = I) would make theta_k v v' a
  # multiple of the identity, which the error variances already cover.
  vd <- if (is.null(v)) list(mat = xd$mat, terms = NULL) else design_matrix(v, times, "v")
  wd <- design_matrix(w, times, "w")
  xm <- xd$mat
  if (is.null(colnames(xm))) colnames(xm) <- paste0("x", seq_len(ncol(xm)))
  full_rank(xm, "x", "the cluster mean curves beta_k")
  full_rank(ud$mat, "u", "the covariance D_k of the profile effect")
  full_rank(vd$mat, "v", "the shared effect c_k")
  full_rank(wd$mat, "w", "the error variances of its groups")
  ws <- colSums(wd$mat)
  if (any(ws == 0))
    stop(sprintf("column(s) %s of w sum to zero; every error-variance group needs a nonzero total weight",
                 paste(which(ws == 0), collapse = ", ")), call. = FALSE)
  if (any(wd$mat < 0)) {
    neg <- which(wd$mat < 0, arr.ind = TRUE)
    stop(sprintf("'w' has %d negative weight(s) (first at design point %d, group %d); error-group weights must be >= 0",
                 nrow(neg), neg[1L, 1L], neg[1L, 2L]), call. = FALSE)
  }
  xterms <- if (!is.null(xd$terms)) xd$terms else if (inherits(x, "corvane_basis")) x else NULL
  list(x = xm, u = ud$mat, v = vd$mat, w = wd$mat, xterms = xterms)
}

# A design (m by k) must have full column rank: k at most the m design
# points (distinct times, see distinct_times) and no column a combination of
# the others, else `what` it carries is not identified. Refused with the
# rank, the columns that depend on earlier ones and what to do.
full_rank <- function(d, name, what) {
  m <- nrow(d)
  k <- ncol(d)
  if (k > m)
    stop(sprintf("'%s' has %d columns for %d design points: %s would not be identified; give '%s' at most %d columns (a basis of lower degree or fewer terms)",
                 name, k, m, what, name, m), call. = FALSE)
  q <- qr(d)
  if (q$rank < k) {
    dep <- sort(q$pivot[-seq_len(q$rank)])
    lab <- if (!is.null(colnames(d))) sprintf("%d (%s)", dep, colnames(d)[dep]) else dep
    stop(sprintf("%s has rank %d but %d columns: column(s) %s are combinations of the others, so %s would not be identified; remove them or give a basis with linearly independent columns",
                 name, q$rank, k, few(lab), what), call. = FALSE)
  }
  invisible()
}

# The error-group designs w given by name: "single", one error variance
# for every design point (the default), and "per-time", one per design
# point (w = I_m, a column per time, named by it).
w_names <- c("single", "per-time")

# A w that names one of them: a single string among w_names.
is_w_name <- function(w) is.character(w) && length(w) == 1L && !is.na(w) && w %in% w_names

w_by_name <- function(w, times) {
  m <- length(times)
  if (identical(w, "single")) return(matrix(1, m, 1L))
  out <- diag(m)
  colnames(out) <- format(times, trim = TRUE)
  out
}

# Conversion of the data shapes corvane() accepts into the n by m matrix of
# profiles and the m design points, with the missing cells kept as NA
# (na_action "model"), or the incomplete profiles removed ("drop") or
# refused ("fail").
#
# Shapes:
#   - a numeric matrix or a wide data frame (rows profiles, columns points);
#   - long format: `value ~ time | id` with `data`, or `data` with the column
#     names `id`, `value` and `times` (the time column);
#   - an ExpressionSet or a SummarizedExperiment: features as profiles,
#     samples as design points, `times` numeric or naming a sample column;
#   - a groupedData object (nlme), read with its own formula
#     `value ~ time | id`.
# A plain vector and profiles with a single design point are refused: one
# value per profile cannot hold a profile model.
corvane_input <- function(y, times, data, id, value, assay, na_action) {
  if (is.numeric(y) && is.null(dim(y)))
    stop(sprintf("y is a plain vector of %d number(s): as one profile it has nothing to be clustered with, and as one value per profile it is a single design point, which cannot hold a profile model; give a matrix with one row per profile and one column per design point (at least 2 columns), e.g. matrix(y, ncol = m, byrow = TRUE) for profiles of m values laid end to end",
                 length(y)), call. = FALSE)
  dat <- input_profiles(y, times, data, id, value, assay, na_action)
  if (ncol(dat$y) < 2L)
    stop(sprintf("the profiles have a single design point (time %s): one value per profile cannot hold a profile model (a mean curve over the design points, random effects and an error variance); corvane needs at least 2 design points, i.e. y with one row per profile and at least 2 columns",
                 format(dat$times)), call. = FALSE)
  dat
}

input_profiles <- function(y, times, data, id, value, assay, na_action) {
  if (inherits(y, "groupedData") && is.null(data) && is.null(id) && is.null(value)) {
    if (!is.null(times))
      stop(sprintf("a groupedData object carries its formula %s, whose time variable gives the design points; leave 'times' out, or give another formula with data = y",
                   deparse1(grouped_formula(y))), call. = FALSE)
    return(from_grouped(y, na_action))
  }
  if (is.null(y) && inherits(data, "groupedData") && is.null(id) && is.null(value) &&
      is.null(times))
    return(from_grouped(data, na_action))
  if (inherits(y, "formula"))
    return(long_from_formula(y, data, times, na_action))
  if (is.null(y) && !is.null(data))
    return(long_from_columns(data, id, value, times, na_action))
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
    return(from_assay(mat, samples, times, "pData", na_action))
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
    return(from_assay(mat, samples, times, "colData", na_action))
  }
  if (is.data.frame(y)) refuse_long(y)
  dat <- check_y(y, na_action)
  if (is.null(times)) times <- found_times(colnames(dat$y), ncol(dat$y), "y")
  list(y = dat$y, times = check_times(times, ncol(dat$y)), dropped = dat$dropped)
}

# Times not given: taken from the column names (`of` names their owner in
# the message) when those are numbers or carry them (names_times), else
# 1, ..., m; either way a message says which, of class
# "corvane_times_message" so that it can be muffled alone.
found_times <- function(nm, m, of) {
  tt <- names_times(nm)
  if (!is.null(tt)) {
    times_message(sprintf("times taken from the column names of %s: %s (give 'times' to use others)",
                          of, few(format(tt, trim = TRUE))))
    return(tt)
  }
  times_message(sprintf("no 'times' given%s: the design points are 1, ..., %d (give 'times' to set them)",
                        if (is.null(nm)) "" else sprintf(" and none in the column names of %s", of),
                        m))
  as.double(seq_len(m))
}

times_message <- function(text) {
  cond <- structure(class = c("corvane_times_message", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL))
  message(cond)
}

# The times that column names nm give, or NULL: every name a number
# ("0", "7.5"), or every name the same text around a number ("t0", "X15",
# "cdc15_10", "10min"), the numbers distinct. The text common to all names
# is cut back so that it does not take digits from the numbers.
names_times <- function(nm) {
  if (is.null(nm) || length(nm) < 2L || anyNA(nm) || any(!nzchar(nm))) return(NULL)
  num <- function(a) suppressWarnings(as.numeric(a))
  ok <- function(t) all(is.finite(t)) && !anyDuplicated(t)
  t0 <- num(nm)
  if (ok(t0)) return(t0)
  common <- function(a) {
    ch <- strsplit(a, "")
    k <- 0L
    while (k < min(lengths(ch)) &&
           length(unique(vapply(ch, `[`, "", k + 1L))) == 1L) k <- k + 1L
    if (k) paste(ch[[1L]][seq_len(k)], collapse = "") else ""
  }
  pre <- sub("[-+]?[0-9.]*$", "", common(nm))
  rev_str <- function(a) vapply(strsplit(a, ""), function(ch) paste(rev(ch), collapse = ""), "")
  rest <- substring(nm, nchar(pre) + 1L)
  suf <- rev_str(sub("[-+]?[0-9.]*$", "", common(rev_str(rest))))
  mid <- substring(rest, 1L, nchar(rest) - nchar(suf))
  t1 <- num(mid)
  if (ok(t1)) t1 else NULL
}

# The design points as m finite numbers (default 1, ..., m).
check_times <- function(times, m) {
  if (is.null(times)) return(as.double(seq_len(m)))
  if (is.character(times) || is.factor(times))
    stop(sprintf("'times' must be numeric (it is %s); a single string names a time column only for data in long format, an ExpressionSet or a SummarizedExperiment; convert numbers stored as text with as.numeric()",
                 if (is.factor(times)) "a factor" else "character"), call. = FALSE)
  if (is.data.frame(times)) {
    col <- if (ncol(times)) names(times)[1L] else "time"
    stop(sprintf("'times' is a data frame (columns: %s); give the time column itself, e.g. df[[\"%s\"]]",
                 paste(names(times), collapse = ", "), col), call. = FALSE)
  }
  times <- time_values(times, "'times'")
  if (length(times) != m)
    stop(sprintf("'times' must hold %d finite numbers, one per column of y (it has %d)",
                 m, length(times)), call. = FALSE)
  distinct_times(times)
  times
}

# Each column of y is one design point, so its time is its own: equal times
# would give two columns the same rows of every design built from the
# times, and all-equal times a profile without a course. Refused with the
# columns named and what to do.
distinct_times <- function(times) {
  m <- length(times)
  if (m >= 2L && all(times == times[1L]))
    stop(sprintf("all %d times are equal (%s): the columns of y need the distinct times at which they were measured; give them as 'times' (leave 'times' out for 1, ..., %d)",
                 m, format(times[1L]), m), call. = FALSE)
  dup <- duplicated(times)
  if (any(dup)) {
    vals <- unique(times[dup])
    where <- vapply(vals, function(t) sprintf("%s at columns %s", format(t),
                                              paste(which(times == t), collapse = ", ")),
                    character(1))
    stop(sprintf("'times' repeats %d value(s) (%s): each column of y is one design point and needs its own time; give the right times, or, for replicates measured at the same time, average those columns (or give them distinct times)",
                 length(vals), few(where)), call. = FALSE)
  }
  invisible()
}

# Design points given as dates or clock times, turned into numbers or
# refused in words; `what` names them in messages ("'times'", "the time
# variable 'day'"). A Date becomes the number of days since the earliest
# date, the natural unit of a date, so that the first design point is day 0;
# a difftime becomes a number in its own units. A date-time (POSIXct,
# POSIXlt) has no natural unit: seconds since 1970 would put the design
# points near 1.7e9, so it is refused with the conversion to write.
# Missing and non-finite values are an error naming their positions.
time_values <- function(tv, what) {
  if (inherits(tv, "POSIXt"))
    stop(sprintf("%s holds date-times (%s); choose their unit and origin, e.g. as.numeric(difftime(t, min(t), units = \"hours\")) for hours since the first",
                 what, class(tv)[1L]), call. = FALSE)
  if (inherits(tv, "Date")) {
    if (all(is.na(tv)))
      stop(sprintf("%s holds only missing dates", what), call. = FALSE)
    origin <- min(tv, na.rm = TRUE)
    message(sprintf("%s: dates converted to days since %s", what, format(origin)))
    tv <- as.numeric(tv - origin, units = "days")
  } else if (inherits(tv, "difftime")) {
    message(sprintf("%s: time differences taken in %s", what, units(tv)))
    tv <- as.numeric(tv)
  }
  if (!is.numeric(tv))
    stop(sprintf("%s must be numeric (it is %s)", what, class(tv)[1L]), call. = FALSE)
  bad <- !is.finite(tv)
  if (any(bad)) {
    at <- which(bad)
    stop(sprintf("%s has %d %s value(s) (at position %s); every design point needs a finite time",
                 what, length(at), if (all(is.na(tv[at]))) "missing" else "missing or non-finite",
                 few(at)), call. = FALSE)
  }
  as.double(tv)
}

# A groupedData object reshaped by its own formula, which is said in a
# message since the user did not write it.
# nlme's methods for the object (its subsetting and as.data.frame) are
# loaded first where nlme is installed, so that the object is read the same
# way whether or not the session has loaded nlme (one read from a file need
# not have).
from_grouped <- function(obj, na_action) {
  requireNamespace("nlme", quietly = TRUE)
  f <- grouped_formula(obj)
  message(sprintf("using the formula %s of the groupedData object", deparse1(f)))
  long_from_formula(f, as.data.frame(obj), NULL, na_action)
}

# The formula `value ~ time | id` of a groupedData object (nlme). A nested
# grouping `a / b` identifies a profile by the pair, so that equal labels of
# b in different groups a stay apart. A formula kept without an environment
# (some data sets do so) is evaluated in the global one, where the functions
# of an expression such as log(weight) are found.
grouped_formula <- function(y) {
  f <- attr(y, "formula")
  bad <- function(why)
    stop(sprintf("the groupedData object's formula %s; give the formula yourself: corvane(value ~ time | id, data = y)",
                 why), call. = FALSE)
  if (!inherits(f, "formula")) bad("is missing")
  ftext <- deparse1(f)
  bad_f <- function(why) bad(paste(ftext, why))
  rhs <- if (length(f) == 3L) f[[3L]]
  if (is.null(rhs) || !is.call(rhs) || !identical(rhs[[1L]], as.name("|")))
    bad_f("does not read value ~ time | id")
  if (is.numeric(rhs[[2L]])) bad_f("has no time variable")
  grp <- rhs[[3L]]
  if (is.call(grp) && identical(grp[[1L]], as.name("/"))) {
    parts <- list()
    while (is.call(grp) && identical(grp[[1L]], as.name("/"))) {
      parts <- c(list(grp[[3L]]), parts)
      grp <- grp[[2L]]
    }
    parts <- c(list(grp), parts)
    rhs[[3L]] <- as.call(c(list(quote(interaction)), parts,
                           list(sep = "/", drop = TRUE, lex.order = TRUE)))
    f[[3L]] <- rhs
  }
  if (identical(environment(f), emptyenv()) || is.null(environment(f)))
    environment(f) <- globalenv()
  f
}

# `value ~ time | id`: each side may be an expression in the columns of
# `data` (or in the formula's environment).
long_from_formula <- function(f, data, times, na_action) {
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
                   na_action = na_action)
}

# `data` with the column names id, value and times (the time column).
long_from_columns <- function(data, id, value, times, na_action) {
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
                   names = c(id, tn, value), na_action = na_action)
}

# One row per id and one column per distinct time (sorted): the values of a
# long table placed into the n by m matrix. Ids keep the order of a factor's
# levels, otherwise their order of first appearance; they become the row
# names. A profile lacking some time has a missing cell there (see check_y).
long_to_profiles <- function(idv, tv, vv, names, na_action) {
  nr <- length(vv)
  if (length(idv) != nr || length(tv) != nr)
    stop(sprintf("the id, time and value variables (%s) must have the same length (%d, %d, %d)",
                 paste(names, collapse = ", "), length(idv), length(tv), nr),
         call. = FALSE)
  if (nr == 0L) stop("the data in long format have no rows", call. = FALSE)
  if (is.character(tv) || is.factor(tv))
    stop(sprintf("the time variable '%s' must be numeric (it is %s); convert it, e.g. with as.numeric(as.character(.))",
                 names[2L], class(tv)[1L]), call. = FALSE)
  tv <- time_values(tv, sprintf("the time variable '%s'", names[2L]))
  if (!is.numeric(vv))
    stop(sprintf("the value variable '%s' must be numeric (it is %s)",
                 names[3L], class(vv)[1L]), call. = FALSE)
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
  sparse_grid_warning(y, names[2L], na_action)
  dat <- check_y(y, na_action, long = TRUE)
  list(y = dat$y, times = times, dropped = dat$dropped)
}

# Profiles in long format that do not share their times: the design points
# are the union of all times, and each profile is observed at a few of
# them. That is fitted as it stands (every missing cell is a gap in the
# likelihood), but when the union is more than twice the median number of
# times per profile the user should know that the designs, and the default
# shared effect's if it is given per design point, are built on that union.
sparse_grid_warning <- function(y, tname, na_action) {
  if (!identical(na_action, "model") || ncol(y) < 6L) return(invisible())
  per <- stats::median(rowSums(!is.na(y)))
  if (ncol(y) <= 2 * per) return(invisible())
  warning(sprintf(paste0(
    "the profiles do not share their times: '%s' takes %d distinct values, ",
    "a median of %g per profile; the design points are all %d (each profile ",
    "is fitted at the times it has), and the designs are built on all of them"),
    tname, ncol(y), per, ncol(y)), call. = FALSE)
}

# Features of an assay as profiles, samples as design points; `times`
# numeric, or the name of a column of the sample data.
from_assay <- function(mat, samples, times, where, na_action) {
  mat <- as.matrix(mat)
  if (is.character(times) && length(times) == 1L && !is.na(times)) {
    if (!(times %in% names(samples)))
      stop(sprintf("'times' = \"%s\" is not a column of the sample data (%s); its columns: %s",
                   times, where,
                   if (ncol(samples)) paste(names(samples), collapse = ", ") else "none"),
           call. = FALSE)
    times <- time_values(samples[[times]],
                         sprintf("the sample column '%s' given as 'times'", times))
  }
  # Times not given: a sample column named "time" (in any case), else the
  # sample names (found_times).
  if (is.null(times)) {
    tc <- names(samples)[tolower(names(samples)) == "time"]
    if (length(tc) == 1L) {
      times <- time_values(samples[[tc]], sprintf("the sample column '%s'", tc))
      times_message(sprintf("times taken from the %s column '%s': %s (give 'times' to use others)",
                            where, tc, few(format(times, trim = TRUE))))
    }
  }
  dat <- check_y(mat, na_action)
  if (is.null(times))
    times <- found_times(colnames(dat$y), ncol(dat$y), sprintf("the assay (the sample names)"))
  list(y = dat$y, times = check_times(times, ncol(dat$y)), dropped = dat$dropped)
}

# A data frame passed as `y` that looks like a table in long format (few
# columns: an identifier, a time and a value) would be fitted as thousands of
# profiles at two or three design points. It is refused with the call that
# reshapes it. The signs: at most five columns, more than twice as many rows,
# an identifier column whose values repeat (a character, factor or logical
# column; or, when there is none, a whole-number column), a numeric time
# column whose values repeat, taking at most half as many distinct values as
# there are rows, and a further numeric column, the value. Among the possible
# (id, time) pairs those forming distinct pairs are preferred, as they do in
# long format and the columns of a table of counts seldom do (for
# whole-number ids they are required), then the time with the fewest
# distinct values (measured values are seldom repeated as often as times),
# then an id that changes less often from row to row than the time (long
# tables are usually sorted by profile), then column order. The value is the
# first remaining numeric column.
refuse_long <- function(y) {
  if (ncol(y) < 2L || ncol(y) > 5L || nrow(y) <= 2L * ncol(y)) return(invisible())
  nr <- nrow(y)
  num <- vapply(y, is.numeric, logical(1))
  labels <- vapply(y, function(col) is.character(col) || is.factor(col) ||
                     is.logical(col), logical(1))
  whole <- vapply(y, function(col) is.numeric(col) && all(is.finite(col)) &&
                    all(col == round(col)), logical(1))
  repeats <- vapply(y, anyDuplicated, integer(1)) > 0L
  ndist <- vapply(y, function(col) length(unique(col)), integer(1))
  changes <- vapply(y, function(col) {
    col <- as.character(col)
    sum(col[-1L] != col[-nr], na.rm = TRUE)
  }, integer(1))
  ids <- if (any(labels)) which(labels & repeats)
         else if (sum(num) >= 3L) which(whole & repeats & ndist <= nr / 2) else integer(0)
  tcols <- which(num & repeats & ndist <= nr / 2)
  pairs <- expand.grid(id = ids, time = tcols)
  pairs <- pairs[pairs$id != pairs$time, , drop = FALSE]
  if (!nrow(pairs)) return(invisible())
  pairs$distinct <- vapply(seq_len(nrow(pairs)), function(k)
    anyDuplicated(y[c(pairs$id[k], pairs$time[k])]) == 0L, logical(1))
  if (!any(labels)) pairs <- pairs[pairs$distinct, , drop = FALSE]
  if (!nrow(pairs)) return(invisible())
  pairs <- pairs[order(!pairs$distinct, ndist[pairs$time],
                       changes[pairs$id] > changes[pairs$time],
                       pairs$id, pairs$time), , drop = FALSE]
  id <- pairs$id[1L]
  tcol <- pairs$time[1L]
  rest <- setdiff(which(num), c(id, tcol))
  if (!length(rest)) return(invisible())
  nm <- names(y)
  val <- rest[1L]
  sym <- function(k) deparse1(as.name(nm[k]), backtick = TRUE)
  stop(sprintf(paste0(
    "y looks like data in long format (one row per measurement: %d rows with columns %s); ",
    "corvane needs one row per profile and one column per design point. Give it as\n",
    "  corvane(%s ~ %s | %s, data = y, ...)  or\n",
    "  corvane(data = y, id = \"%s\", times = \"%s\", value = \"%s\", ...)\n",
    "or pass the reshaped matrix"),
    nr, paste(nm, collapse = ", "),
    sym(val), sym(tcol), sym(id), nm[id], nm[tcol], nm[val]), call. = FALSE)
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
  # Missing cells (NA) take no part: the checks are on the observed values,
  # in one compiled pass over y (variation_stats) that makes no copy of it.
  # A row without observed values has range 0. Without missing cells the
  # profiles are the same when every value is within eps of the first
  # profile's; with them, when the observed values of every column are.
  st <- variation_stats(y)
  eps <- 1e-12 * st$big
  if (st$hi - st$lo <= eps)
    stop(sprintf("every value of y is the same (%g): there is no variation to fit",
                 st$first), call. = FALSE)
  if (!st$rows_vary)
    stop("every profile of y is constant over its design points: the error variance cannot be estimated",
         call. = FALSE)
  if (st$same)
    stop("all profiles of y are identical: there is no variation between profiles to cluster",
         call. = FALSE)
  invisible()
}

# Profiles with missing cells (na_action "model"): each enters the
# likelihood through the density of its observed values, which any
# candidate model can evaluate as soon as one value is observed (the
# marginal covariance of the observed cells is positive definite because
# every error variance is). A class mean curve needs observed cells of the
# class, not of each profile, so a profile with fewer observed values than
# x has columns still informs beta_k through the posterior weights. Only
# profiles without an observed value carry no information: they are
# dropped with a message giving their count. The rule is the same for
# every candidate model, so every candidate is fitted to the same profiles
# and adding a candidate changes no other's data.
# list(y, dropped, gaps): the kept profiles, the dropped rows, and what the
# kept ones lack (profiles with a missing cell, missing cells, dropped
# profiles), or gaps NULL for complete data.
drop_sparse <- function(y) {
  if (!anyNA(y)) return(list(y = y, dropped = integer(0), gaps = NULL))
  nobs <- rowSums(!is.na(y))
  none <- which(nobs == 0L)
  if (length(none) == nrow(y))
    stop("no profile has an observed value: there is nothing to fit", call. = FALSE)
  if (length(none)) {
    message(sprintf("dropped %d of %d profiles without an observed value",
                    length(none), nrow(y)))
    y <- y[-none, , drop = FALSE]
  }
  gaps <- c(profiles = sum(rowSums(is.na(y)) > 0L), cells = sum(is.na(y)),
            dropped = length(none))
  list(y = y, dropped = unname(none), gaps = gaps)
}

# The profiles of estimate_period(): a matrix or data frame as for corvane(),
# or a vector as a single profile (the period of one series is well
# defined); incomplete rows dropped with a message. Profiles that are all
# constant fit every period exactly, so they are refused (constant as in
# check_variation()).
period_y <- function(y) {
  y <- profile_matrix(y)
  ok <- rowSums(!is.finite(y)) == 0L
  if (!any(ok))
    stop(sprintf("y has no complete profile: each of its %d row(s) has missing or non-finite values",
                 nrow(y)), call. = FALSE)
  if (!all(ok)) {
    message(sprintf("dropped %d of %d profiles with missing or non-finite values",
                    sum(!ok), nrow(y)))
    y <- y[ok, , drop = FALSE]
  }
  eps <- 1e-12 * max(abs(y))
  if (diff(range(y)) <= eps)
    stop(sprintf("every value of y is the same (%g): there is no variation in which to find a period",
                 y[1L]), call. = FALSE)
  if (all(apply(y, 1L, function(r) diff(range(r))) <= eps))
    stop("every profile of y is constant over its design points: a constant fits every period exactly, so there is no period to find",
         call. = FALSE)
  y
}

# The rows of a mask (TRUE at the observed cells) grouped by pattern: a list
# of row-number vectors, one per distinct row of obs.
pattern_rows <- function(obs) {
  key <- do.call(paste0, lapply(seq_len(ncol(obs)), function(j) as.integer(obs[, j])))
  unname(split(seq_len(nrow(obs)), key))
}
