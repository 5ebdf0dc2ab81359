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
  expect_error(corvane(expr ~ minute | gene, data = gap, g = 2),
               "2 of 20 profiles lack a value at some of the 6 times or have non-finite values: .*\\(p7\\).*\\(p12\\)")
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
  expect_error(corvane(named, g = 2), "non-numeric column\\(s\\): gene")
  counts <- data.frame(a = rpois(60, 1), b = rpois(60, 1), c = rpois(60, 1) + 0.5)
  expect_false(anyDuplicated(counts[1:2]) == 0L)
  expect_null(corvane:::refuse_long(counts))
  expect_null(corvane:::refuse_long(as.data.frame(wide$y[, 1:3])))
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
  # The default is the first assay.
  expect_equal(unname(corvane(se, g = 1)$y), unname(exp(mat)))
  expect_error(corvane(se, assay = "counts", g = 2),
               "'assay' must name one assay .* \\(it has 2: \"raw\", \"log\"\\)")
  expect_error(corvane(se, times = "day", g = 2),
               "\"day\" is not a column of the sample data \\(colData\\)")
})
