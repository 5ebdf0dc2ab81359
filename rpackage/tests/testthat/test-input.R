set.seed(505)

# 20 profiles of two clusters at times 0, 2, 4, 6, 8, 10, and the same values
# as a long table with its rows shuffled: ids first appear in the order
# `first`, and the times come unsorted.
wide <- simulate_profiles(n = 20, g = 2, m = 6, seed = 21)
wide$times <- 2 * wide$times
colnames(wide$y) <- NULL
long <- data.frame(gene = rep(rownames(wide$y), each = 6),
                   minute = rep(wide$times, 20),
                   expr = as.vector(t(wide$y)), stringsAsFactors = FALSE)
long <- long[sample(nrow(long)), ]
first <- unique(long$gene)
fit_args <- list(g = 2, nstart = 2, seed = 3)

test_that("long format is reshaped to one profile per id and one column per sorted time", {
  ref <- do.call(corvane, c(list(y = wide$y[first, ], times = wide$times), fit_args))
  fac <- long
  fac$gene <- factor(fac$gene, levels = rev(rownames(wide$y)))
  cases <- list(
    formula = list(args = list(y = expr ~ minute | gene, data = long),
                   rows = first, ref = ref),
    columns = list(args = list(data = long, id = "gene", times = "minute", value = "expr"),
                   rows = first, ref = ref),
    # A factor keeps the order of its levels.
    factor_id = list(args = list(y = expr ~ minute | gene, data = fac),
                     rows = rev(rownames(wide$y)),
                     ref = do.call(corvane, c(list(y = wide$y[20:1, ], times = wide$times),
                                              fit_args))),
    # Each side of the formula may be an expression in the columns.
    expression = list(args = list(y = I(expr / 2) ~ I(minute + 1) | gene, data = long),
                      rows = first,
                      ref = do.call(corvane, c(list(y = wide$y[first, ] / 2,
                                                    times = wide$times + 1), fit_args)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- do.call(corvane, c(cs$args, fit_args))
    expect_identical(rownames(fit$y), cs$rows, info = nm)
    expect_identical(fit$times, cs$ref$times, info = nm)
    expect_equal(unname(fit$y), unname(cs$ref$y), info = nm)
    expect_equal(unname(fit$z), unname(cs$ref$z), tolerance = 1e-12, info = nm)
    expect_equal(fit$loglik, cs$ref$loglik, tolerance = 1e-12, info = nm)
  }
  expect_identical(fit$times, wide$times + 1)
})

test_that("profiles missing a time are refused or dropped and counted", {
  gap <- long[!(long$gene == "p7" & long$minute == 4), ]
  gap$expr[gap$gene == "p12" & gap$minute == 10] <- NA
  expect_error(corvane(expr ~ minute | gene, data = gap, g = 2, na_action = "fail"),
               "2 of 20 profiles lack a value at some of the 6 times or have non-finite values: .*p7 \\(values at 5 of 6 times\\).*p12 \\(values at 5 of 6 times\\)")
  expect_message(fit <- do.call(corvane, c(list(y = expr ~ minute | gene, data = gap,
                                                drop_incomplete = TRUE), fit_args)),
                 "dropped 2 of 20 profiles lacking a value at some time")
  expect_setequal(rownames(fit$y), setdiff(rownames(wide$y), c("p7", "p12")))
  order_gap <- unique(gap$gene)
  expect_identical(order_gap[fit$dropped], intersect(order_gap, c("p7", "p12")))
  expect_identical(fit$times, wide$times)
})

test_that("malformed long tables are refused with the problem named", {
  dup <- rbind(long, long[long$gene == "p3" & long$minute %in% c(2, 8), ])
  txt <- long
  txt$minute <- as.character(txt$minute)
  cases <- list(
    list(args = list(y = expr ~ minute | gene, data = dup),
         msg = "2 \\(gene, minute\\) pair\\(s\\) appear more than once: \\(p3, 2\\), \\(p3, 8\\)"),
    list(args = list(y = expr ~ minute | gene, data = txt),
         msg = "the time variable 'minute' must be numeric \\(it is character\\)"),
    list(args = list(y = expr ~ minute, data = long), msg = "must read value ~ time \\| id"),
    list(args = list(y = expr ~ minute | gene, data = long, times = 1:6),
         msg = "leave 'times' out"),
    list(args = list(y = expr ~ minute | cell, data = long), msg = "cannot evaluate 'cell'"),
    list(args = list(data = long, id = "gene", value = "expr"),
         msg = "needs 'times', the name of its time column"),
    list(args = list(data = long, id = "gene", times = "minute", value = "level"),
         msg = "'value' = \"level\" is not a column of 'data' \\(its columns: gene, minute, expr\\)"),
    list(args = list(y = wide$y, data = long), msg = "not together with a matrix y")
  )
  for (cs in cases)
    expect_error(do.call(corvane, c(cs$args, g = 2)), cs$msg, info = cs$msg)
})

test_that("a long table passed as y is refused with the long-format call", {
  int_id <- data.frame(id = rep(1:20, each = 6), t = rep(0:5, 20),
                       y = as.vector(t(wide$y)))
  cases <- list(
    character_id = list(y = long,
                        msg = "corvane\\(expr ~ minute \\| gene, data = y, \\.\\.\\.\\)"),
    integer_id = list(y = int_id,
                      msg = "corvane\\(data = y, id = \"id\", times = \"t\", value = \"y\", \\.\\.\\.\\)")
  )
  for (nm in names(cases))
    expect_error(corvane(cases[[nm]]$y, g = 2),
                 paste0("y looks like data in long format .*", cases[[nm]]$msg), info = nm)
  # Wide data frames are not mistaken for long ones: profiles with a column
  # of unique names, and whole-number values (counts) whose pairs repeat.
  named <- data.frame(gene = rownames(wide$y), wide$y[, 1:3])
  expect_null(corvane:::refuse_long(named))
  counts <- data.frame(a = rpois(60, 1), b = rpois(60, 1), c = rpois(60, 1) + 0.5)
  expect_false(anyDuplicated(counts[1:2]) == 0L)
  expect_null(corvane:::refuse_long(counts))
  expect_null(corvane:::refuse_long(as.data.frame(wide$y[, 1:3])))
})

test_that("the long-format hint names the value, time and id columns right", {
  # The hint must hold the call that reshapes the table: following it fits.
  plain <- function(d) data.frame(d)
  bw <- plain(nlme::BodyWeight)
  expect_identical(class(bw), "data.frame")
  # Integer-coded ids and diets, rows shuffled: the id is told from the time
  # by the count of distinct values, and the diet forms no distinct pairs.
  coded <- bw
  coded$Rat <- as.integer(as.character(coded$Rat))
  coded$Diet <- as.integer(coded$Diet)
  coded <- coded[sample(nrow(coded)), ]
  named <- long
  names(named)[3] <- "log expr"
  cases <- list(
    BodyWeight = list(y = bw, f = "weight ~ Time | Rat", cols = c("Rat", "Time", "weight")),
    Orthodont = list(y = plain(nlme::Orthodont), f = "distance ~ age | Subject",
                     cols = c("Subject", "age", "distance")),
    ChickWeight = list(y = plain(datasets::ChickWeight), f = "weight ~ Time | Chick",
                       cols = c("Chick", "Time", "weight")),
    coded = list(y = coded, f = "weight ~ Time | Rat", cols = c("Rat", "Time", "weight")),
    backticks = list(y = named, f = "`log expr` ~ minute | gene",
                     cols = c("gene", "minute", "log expr"))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    err <- tryCatch(corvane(cs$y, g = 2), error = conditionMessage)
    expect_match(err, sprintf("corvane(%s, data = y, ...)", cs$f), fixed = TRUE, info = nm)
    expect_match(err, sprintf("corvane(data = y, id = \"%s\", times = \"%s\", value = \"%s\", ...)",
                              cs$cols[1], cs$cols[2], cs$cols[3]), fixed = TRUE, info = nm)
  }
  fit <- corvane(weight ~ Time | Rat, data = bw, g = 2, nstart = 2, seed = 1)
  expect_identical(fit$times, sort(unique(bw$Time)))
  expect_identical(dim(fit$y), c(16L, 11L))
})

test_that("a groupedData object is read with its own formula, said in a message", {
  bw <- nlme::BodyWeight
  ck <- datasets::ChickWeight
  cases <- list(
    BodyWeight = list(args = list(y = bw), f = weight ~ Time | Rat, data = bw, n = 16L),
    as_data = list(args = list(data = bw), f = weight ~ Time | Rat, data = bw, n = 16L),
    Orthodont = list(args = list(y = nlme::Orthodont), f = distance ~ age | Subject,
                     data = nlme::Orthodont, n = 27L),
    # Chicks that died early lack the later weighings and are dropped.
    ChickWeight = list(args = list(y = ck, drop_incomplete = TRUE), f = weight ~ Time | Chick,
                       data = ck, n = 45L)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    msgs <- character(0)
    fit <- withCallingHandlers(do.call(corvane, c(cs$args, fit_args)),
                               message = function(m) {
                                 msgs <<- c(msgs, conditionMessage(m))
                                 invokeRestart("muffleMessage")
                               })
    expect_match(msgs[1], sprintf("using the formula %s of the groupedData object",
                                  deparse1(cs$f)), fixed = TRUE, info = nm)
    ref <- suppressMessages(do.call(corvane, c(list(y = cs$f, data = data.frame(cs$data),
                                                   drop_incomplete = TRUE), fit_args)))
    expect_identical(nrow(fit$y), cs$n, info = nm)
    expect_identical(fit$y, ref$y, info = nm)
    expect_identical(fit$times, ref$times, info = nm)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12, info = nm)
  }
  expect_error(suppressMessages(corvane(ck, g = 2, na_action = "fail")),
               paste0("5 of 50 profiles lack a value at some of the 12 times or have non-finite values: ",
                      "18 \\(values at 2 of 12 times\\), 16 \\(values at 7 of 12 times\\), ",
                      "15 \\(values at 8 of 12 times\\), 8 \\(values at 11 of 12 times\\), ",
                      "44 \\(values at 10 of 12 times\\); remove them, or use na_action = \"model\" or \"drop\""))
  expect_error(corvane(bw, times = 1:11, g = 2),
               "carries its formula weight ~ Time \\| Rat, .*leave 'times' out")
  # A nested grouping keeps equal inner labels of different outer groups
  # apart; a formula without a time variable is refused.
  nest <- data.frame(site = rep(c("a", "b"), each = 12), plot = rep(rep(c("x", "y", "z"), each = 4), 2),
                     day = rep(1:4, 6), size = c(wide$y[1:6, 1:4]))
  gd <- nlme::groupedData(size ~ day | site / plot, data = nest)
  fit <- suppressMessages(corvane(gd, g = 1))
  expect_setequal(rownames(fit$y), c("a/x", "a/y", "a/z", "b/x", "b/y", "b/z"))
  expect_identical(unname(fit$y["b/y", ]), nest$size[nest$site == "b" & nest$plot == "y"])
  attr(gd, "formula") <- size ~ 1 | plot
  expect_error(corvane(gd, g = 1), "formula size ~ 1 \\| plot has no time variable")
  attr(gd, "formula") <- size ~ day
  expect_error(corvane(gd, g = 1), "formula size ~ day does not read value ~ time \\| id")
  # A formula stored without an environment (as ChickWeight's is) still
  # finds the functions of its expressions.
  logged <- bw
  attr(logged, "formula") <- stats::as.formula("log(weight) ~ Time | Rat", env = emptyenv())
  fit <- suppressMessages(corvane(logged, g = 1))
  ref <- corvane(weight ~ Time | Rat, data = data.frame(bw), g = 1)
  expect_equal(fit$y, log(ref$y))
})

test_that("a column of unique names, first or last, gives the profile names", {
  mat <- wide$y
  ids <- rownames(mat)
  rownames(mat) <- NULL
  first_col <- data.frame(gene = ids, mat)
  last_col <- data.frame(mat, gene = factor(ids, levels = rev(ids)))
  for (df in list(first_col, last_col)) {
    expect_message(fit <- do.call(corvane, c(list(y = df, times = wide$times), fit_args)),
                   "using column 'gene' as profile names")
    expect_identical(rownames(fit$y), ids)
    expect_equal(unname(fit$y), unname(wide$y))
  }
  expect_equal(suppressMessages(estimate_period(first_col, wide$times, ngrid = 20))$profile,
               estimate_period(wide$y, wide$times, ngrid = 20)$profile)
  twice <- first_col
  twice$gene[c(4, 9, 15)] <- c("p1", "p2", "p1")
  gap <- first_col
  gap$gene[7] <- NA
  middle <- data.frame(mat[, 1:3], gene = ids, mat[, 4:6])
  two <- data.frame(first_col, batch = "b1")
  flag <- data.frame(mat, ok = TRUE)
  cases <- list(
    list(y = twice, msg = "column 'gene' of y would give the profile names but 2 name\\(s\\) appear more than once: p1, p2"),
    list(y = gap, msg = "column 'gene' of y would give the profile names but has 1 missing value\\(s\\), in row\\(s\\) 7"),
    list(y = middle, msg = "non-numeric column\\(s\\): gene; .*only as the first or the last column"),
    list(y = two, msg = "non-numeric column\\(s\\): gene, batch; .*one character or factor column of profile names"),
    list(y = flag, msg = "non-numeric column\\(s\\): ok; 'ok' is neither numeric nor a column of profile names")
  )
  for (cs in cases) expect_error(corvane(cs$y, g = 2), cs$msg, info = cs$msg)
})

test_that("dates and time differences as times become numbers, with a message", {
  ref <- do.call(corvane, c(list(y = wide$y, times = wide$times), fit_args))
  day0 <- as.Date("2024-02-27")
  hours <- as.difftime(wide$times, units = "hours")
  ref_long <- do.call(corvane, c(list(y = expr ~ minute | gene, data = long), fit_args))
  cases <- list(
    dates = list(args = list(y = wide$y, times = day0 + wide$times),
                 msg = "'times': dates converted to days since 2024-02-27", ref = ref),
    difftime = list(args = list(y = wide$y, times = hours),
                    msg = "'times': time differences taken in hours", ref = ref),
    long_dates = list(args = list(y = expr ~ day | gene,
                                  data = transform(long, day = day0 + 3 + minute)),
                      msg = "the time variable 'day': dates converted to days since 2024-03-01",
                      ref = ref_long)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_message(fit <- do.call(corvane, c(cs$args, fit_args)), cs$msg, fixed = TRUE,
                   info = nm)
    expect_identical(fit$times, wide$times, info = nm)
    expect_identical(fit$y, cs$ref$y, info = nm)
    expect_equal(fit$loglik, cs$ref$loglik, tolerance = 1e-12, info = nm)
  }
})

test_that("an ExpressionSet gives its features as profiles and its samples as design points", {
  skip_if_not_installed("Biobase")
  ref <- do.call(corvane, c(list(y = wide$y, times = wide$times), fit_args))
  mat <- wide$y
  colnames(mat) <- paste0("s", 1:6)
  pd <- data.frame(minute = wide$times, batch = letters[1:6], row.names = colnames(mat))
  es <- Biobase::ExpressionSet(assayData = mat,
                               phenoData = Biobase::AnnotatedDataFrame(pd))
  for (tm in list("minute", wide$times)) {
    fit <- do.call(corvane, c(list(y = es, times = tm), fit_args))
    expect_identical(rownames(fit$y), rownames(wide$y))
    expect_identical(fit$times, wide$times)
    expect_equal(fit$z, ref$z, tolerance = 1e-12, ignore_attr = TRUE)
  }
  expect_error(corvane(es, times = "hour", g = 2),
               "'times' = \"hour\" is not a column of the sample data \\(pData\\); its columns: minute, batch")
  expect_error(corvane(es, times = "batch", g = 2),
               "sample column 'batch' given as 'times' must be numeric")
})

test_that("a SummarizedExperiment gives the chosen assay's rows as profiles", {
  skip_if_not_installed("SummarizedExperiment")
  ref <- do.call(corvane, c(list(y = wide$y, times = wide$times), fit_args))
  mat <- wide$y
  colnames(mat) <- paste0("s", 1:6)
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(raw = exp(mat), log = mat),
    colData = data.frame(time = wide$times, row.names = colnames(mat)))
  for (a in list("log", 2)) {
    fit <- do.call(corvane, c(list(y = se, times = "time", assay = a), fit_args))
    expect_identical(rownames(fit$y), rownames(wide$y), info = format(a))
    expect_identical(fit$times, wide$times, info = format(a))
    expect_equal(fit$z, ref$z, tolerance = 1e-12, ignore_attr = TRUE, info = format(a))
  }
  # The default is the first assay; the times come from the colData
  # column 'time', with a message.
  expect_message(def <- corvane(se, g = 1),
                 "times taken from the colData column 'time': 0, 2, 4, 6, 8, 10 \\(give 'times' to use others\\)")
  expect_equal(unname(def$y), unname(exp(mat)))
  expect_identical(def$times, wide$times)
  expect_error(corvane(se, assay = "counts", g = 2),
               "'assay' must name one assay .* \\(it has 2: \"raw\", \"log\"\\)")
  expect_error(corvane(se, times = "day", g = 2),
               "\"day\" is not a column of the sample data \\(colData\\)")
})

test_that("times not given come from the column names, else 1..m, with a message", {
  # Column names that are numbers or carry one (the text around it the same
  # in every name), and names that give no distinct numbers.
  cases <- list(
    list(nm = c("0", "7.5", "15"), times = c(0, 7.5, 15)),
    list(nm = c("X0", "X10", "X100"), times = c(0, 10, 100)),
    list(nm = c("cdc15_10", "cdc15_30", "cdc15_100", "cdc15_110"), times = c(10, 30, 100, 110)),
    list(nm = c("10min", "20min", "40min"), times = c(10, 20, 40)),
    list(nm = c("t-5", "t0", "t5"), times = c(-5, 0, 5)),
    list(nm = c("a", "b", "c"), times = NULL),
    list(nm = c("rep1", "rep1", "rep2"), times = NULL),
    list(nm = c("A1", "B2", "C3"), times = NULL),
    list(nm = NULL, times = NULL))
  for (cs in cases)
    expect_identical(corvane:::names_times(cs$nm), cs$times,
                     info = paste(cs$nm, collapse = " "))
  # Unevenly spaced times in the names are the fit's design points.
  y <- wide$y
  colnames(y) <- sprintf("min_%d", c(0, 10, 30, 60, 120, 240))
  expect_message(fit <- do.call(corvane, c(list(y = y), fit_args)),
                 "times taken from the column names of y: 0, 10, 30, 60, 120, 240 \\(give 'times' to use others\\)",
                 class = "corvane_times_message")
  expect_identical(fit$times, c(0, 10, 30, 60, 120, 240))
  # Names without times: 1..m, said so; a given 'times' says nothing.
  colnames(y) <- letters[1:6]
  expect_message(fit <- do.call(corvane, c(list(y = y), fit_args)),
                 "no 'times' given and none in the column names of y: the design points are 1, ..., 6")
  expect_identical(fit$times, as.double(1:6))
  expect_message(suppressWarnings(do.call(corvane, c(list(y = y, times = wide$times), fit_args))), NA)
  # The message is classed, so it can be muffled alone.
  other <- character(0)
  withCallingHandlers(
    do.call(corvane, c(list(y = unname(y)), fit_args)),
    corvane_times_message = function(m) invokeRestart("muffleMessage"),
    message = function(m) other <<- c(other, conditionMessage(m)))
  expect_identical(other, character(0))
})
