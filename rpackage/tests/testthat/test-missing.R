# corvane() on profiles with missing cells (na_action = "model"): the cells
# are integrated out of the likelihood, the search starts from the observed
# cells, and the methods read the observed cells only.

# sim3 (helper-data.R) with a tenth of its cells removed at random.
sim3_gaps <- local({
  y <- sim3$y
  set.seed(41)
  y[matrix(stats::runif(length(y)) < 0.1, nrow(y))] <- NA
  y
})

test_that("a tenth of the cells missing: the clusters and parameters of the complete data", {
  full <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 4, seed = 1, verbose = FALSE)
  for (method in c("squarem", "em")) {
    fit <- corvane(sim3_gaps, g = 3, times = sim3$times, nstart = 4, seed = 1,
                   verbose = FALSE, control = corvane_control(method = method))
    expect_identical(fit$y, sim3_gaps, info = method)
    # The fit keeps no mask of the observed cells beside y.
    expect_null(fit$obs, info = method)
    expect_identical(fit$gaps, c(profiles = sum(rowSums(is.na(sim3_gaps)) > 0L),
                                 cells = sum(is.na(sim3_gaps)), dropped = 0L), info = method)
    expect_gt(corvane:::adjusted_rand(fit$classification, full$classification), 0.95)
    expect_gt(corvane:::adjusted_rand(fit$classification, sim3$cluster), 0.95)
    # Clusters matched to the complete fit's: mean curves and error variances
    # within sampling error of the complete-data estimates.
    lab <- match_labels(fit$classification, full$classification)
    perm <- vapply(1:3, function(k) lab[fit$classification == k][1L], integer(1))
    curve_fit <- fitted(fit)[, order(perm)]
    curve_full <- fitted(full)
    expect_lt(max(abs(curve_fit - curve_full)), 0.3 * sqrt(max(full$parameters$sigma)) + 0.2,
              label = method)
    expect_equal(fit$parameters$sigma[, order(perm)], drop(full$parameters$sigma),
                 tolerance = 0.3, info = method)
    # The log-likelihood is that of the observed values: fewer values, higher.
    expect_gt(fit$loglik, full$loglik)
    expect_equal(fit$bic, -2 * fit$loglik + fit$df * log(nrow(sim3$y)))
    # predict() on the fitted rows, per pattern of observed cells, gives the
    # fit's own posteriors; on a subset of rows, those rows'.
    expect_equal(predict(fit)$z, fit$z, tolerance = 1e-6, info = method)
    rows <- c(2, 5, 17, 40, 88)
    pr <- predict(fit, sim3_gaps[rows, ])
    expect_equal(pr$z, fit$z[rows, ], tolerance = 1e-6, info = method)
    expect_identical(unname(pr$classification), unname(fit$classification[rows]))
  }
})

test_that("without missing cells every na_action gives the same fit, bit for bit", {
  ref <- corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 2,
                 verbose = FALSE, na_action = "fail")
  expect_null(ref$obs)
  expect_null(ref$gaps)
  cases <- list(default = list(), model = list(na_action = "model"),
                drop = list(na_action = "drop"), old_drop = list(drop_incomplete = TRUE),
                old_fail = list(drop_incomplete = FALSE))
  for (nm in names(cases)) {
    fit <- do.call(corvane, c(list(sim3$y, g = 2:4, times = sim3$times, nstart = 3,
                                   seed = 2, verbose = FALSE), cases[[nm]]))
    for (a in c("z", "classification", "parameters", "loglik", "bic", "criteria",
                "iterations", "lk", "dropped"))
      expect_identical(fit[[a]], ref[[a]], info = paste(nm, a))
    expect_null(fit$gaps)
  }
})

test_that("long format with missing rows is the wide matrix with NA: all 50 chicks kept", {
  cw <- as.data.frame(datasets::ChickWeight)
  days <- sort(unique(cw$Time))
  ids <- levels(droplevels(cw$Chick))
  wide <- matrix(NA_real_, length(ids), length(days),
                 dimnames = list(ids, format(days, trim = TRUE)))
  wide[cbind(match(as.character(cw$Chick), ids), match(cw$Time, days))] <- cw$weight
  args <- list(g = 2, x = cbind(1, days), nstart = 3, seed = 1, verbose = FALSE)
  long <- do.call(corvane, c(list(weight ~ Time | Chick, data = cw), args))
  mat <- do.call(corvane, c(list(wide, times = days), args))
  expect_identical(dim(long$y), c(50L, 12L))
  expect_identical(long$y, mat$y)
  expect_identical(long$gaps, c(profiles = 5L, cells = 22L, dropped = 0L))
  expect_length(long$dropped, 0L)
  for (a in c("z", "parameters", "loglik", "bic"))
    expect_identical(long[[a]], mat[[a]], info = a)
  # The summary and print say what was missing.
  expect_output(print(summary(long)), "missing values: 22 of 600 cells, in 5 profiles")
  expect_output(print(long), "missing values: 22 cells in 5 profiles")
  # Fitted profiles and residuals are NA exactly at the missing cells.
  gone <- is.na(wide)
  expect_identical(is.na(fitted(long, type = "profiles")), gone)
  for (type in c("conditional", "marginal"))
    expect_identical(is.na(residuals(long, type = type)), gone, info = type)
  expect_false(anyNA(ranef(long)$b))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_error(plot(long))
})

test_that("one component: the predicted profile effects from the observed cells are lme4's", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  y <- matrix(ss$Reaction, 18, byrow = TRUE)
  set.seed(31)
  gone <- matrix(stats::runif(length(y)) < 0.25, nrow(y))
  gone[, 1:2] <- FALSE
  y[gone] <- NA
  days <- 0:9
  obs <- which(!is.na(y), arr.ind = TRUE)
  d <- data.frame(r = y[!is.na(y)], t = days[obs[, 2]], id = factor(obs[, 1]))
  ref <- lme4::lmer(r ~ t + (t | id), data = d, REML = FALSE,
                    control = lme4::lmerControl(optimizer = "bobyqa",
                                                optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
  # Both methods; the accelerated one starts g = 1 from the moments of the
  # observed cells.
  for (method in c("squarem", "em")) {
    fit <- corvane(y, g = 1, times = days, x = cbind(1, days), u = cbind(1, days),
                   shared = FALSE, verbose = FALSE,
                   control = corvane_control(tol = 1e-10, itmax = 100000, method = method))
    expect_equal(fit$loglik, as.numeric(stats::logLik(ref)), tolerance = 1e-6, info = method)
    expect_equal(unname(ranef(fit)$b), unname(as.matrix(lme4::ranef(ref)$id)),
                 tolerance = 1e-3, info = method)
    # Conditional residuals: the observed value less the fixed and predicted
    # random parts, NA where nothing was observed.
    res <- residuals(fit)
    expect_equal(res[!is.na(y)], unname(stats::residuals(ref)), tolerance = 1e-3, info = method)
    expect_identical(is.na(res), gone)
  }
})

test_that("only profiles without an observed value are dropped, and counted", {
  y <- sim3_gaps
  y[4, ] <- NA
  y[9, -c(2, 7)] <- NA
  y[30, -1] <- NaN
  # Rows 9 and 30 have 2 and 1 values, fewer than the 6 columns of the
  # default B-spline x: they stay, and only row 4 goes.
  expect_message(fit <- corvane(y, g = 3, times = sim3$times, nstart = 3, seed = 1,
                                verbose = FALSE),
                 "dropped 1 of 90 profiles without an observed value")
  expect_identical(fit$dropped, 4L)
  expect_identical(fit$gaps[["dropped"]], 1L)
  expect_identical(nrow(fit$y), 89L)
  expect_identical(as.data.frame(fit)$row, setdiff(1:90, 4L))
  expect_output(print(summary(fit)), "1 profile without an observed value dropped")
  ref <- corvane(y[-4, ], g = 3, times = sim3$times, nstart = 3, seed = 1, verbose = FALSE)
  expect_identical(fit$z, ref$z)
  # The sparse profiles are classified with the others: row 30's one value
  # and row 9's two are near their cluster's mean curve.
  expect_identical(adjusted_rand(fit$classification, sim3$cluster[-4]), 1)
  expect_error(suppressMessages(corvane(y[c(4, 4), ], g = 1, times = sim3$times)),
               "no profile has an observed value")
})

test_that("free means with gaps keep every profile: the one-component fit is the column moments", {
  # With x = I, one error variance per design point and no profile effect,
  # the one-component likelihood of the observed cells factors over the
  # columns: beta_j is the mean of column j's observed values and sigma_j
  # their mean squared deviation (divisor n_j), and the log-likelihood is
  # sum_j -n_j / 2 (log(2 pi sigma_j) + 1). Every profile has a gap, so a
  # rule that needs m observed values per profile would drop all of them.
  set.seed(5)
  y <- sim3$y[1:40, ]
  m <- ncol(y)
  for (i in seq_len(nrow(y))) y[i, sample.int(m, 1 + i %% 9)] <- NA
  expect_true(all(rowSums(is.na(y)) > 0))
  fit <- corvane(y, g = 1, times = sim3$times, x = diag(m), ncov = "none", w = "per-time",
                 verbose = FALSE, control = corvane_control(tol = 1e-10))
  expect_identical(nrow(fit$y), 40L)
  expect_identical(fit$gaps[["dropped"]], 0L)
  nj <- colSums(!is.na(y))
  mu <- colMeans(y, na.rm = TRUE)
  s2 <- colSums((y - rep(mu, each = nrow(y)))^2, na.rm = TRUE) / nj
  expect_equal(unname(drop(fit$parameters$beta)), unname(mu), tolerance = 1e-8)
  expect_equal(unname(drop(fit$parameters$sigma)), unname(s2), tolerance = 1e-6)
  expect_equal(fit$loglik, sum(-nj / 2 * (log(2 * pi * s2) + 1)), tolerance = 1e-9)
  # Two components on the same profiles: each of the 40 is fitted.
  fit2 <- corvane(y, g = 2, times = sim3$times, x = diag(m), ncov = "none", w = "per-time",
                  nstart = 3, seed = 1, verbose = FALSE)
  expect_identical(length(fit2$classification), 40L)
  expect_identical(fit2$gaps[["dropped"]], 0L)
})

test_that("predict() evaluates incomplete new profiles by their observed cells", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 4, seed = 1, verbose = FALSE)
  new <- sim3_new$y[1:12, ]
  cut <- new
  cut[, 8:12] <- NA
  pr <- predict(fit, cut)
  # The same as a fit whose design points are the observed ones: the
  # profiles' first 7 cells under the marginals of the first 7 points.
  sub <- fit
  keep <- 1:7
  sub$y <- fit$y[, keep]
  for (d in c("x", "u", "v", "w")) sub[[d]] <- fit[[d]][keep, , drop = FALSE]
  ref <- predict(sub, new[, keep])
  expect_equal(pr$z, ref$z, tolerance = 1e-10)
  expect_equal(pr$loglik, ref$loglik, tolerance = 1e-10)
  # Profiles without any observed value get no answer: NA class and
  # posteriors, counted in a message; the others and the log-likelihood are
  # those of the profiles that have values.
  cut[c(3, 9), ] <- NA
  for (type in c("conditional", "marginal")) {
    expect_message(pe <- predict(fit, cut, type = type),
                   "^2 of 12 profiles have no observed value: their class and posteriors are NA")
    ref <- predict(fit, cut[-c(3, 9), ], type = type)
    expect_identical(unname(is.na(pe$classification)), 1:12 %in% c(3, 9), info = type)
    expect_true(all(is.na(pe$z[c(3, 9), ])), info = type)
    expect_equal(pe$z[-c(3, 9), ], ref$z, tolerance = 1e-14, info = type)
    expect_identical(pe$classification[-c(3, 9)], ref$classification, info = type)
    expect_equal(pe$loglik, ref$loglik, tolerance = 1e-12, info = type)
  }
  expect_message(predict(fit, cut[3, , drop = FALSE]), "^1 of 1 profile has no observed value: its class")
  expect_no_message(predict(fit, cut[-c(3, 9), ]))
})

test_that("every shape of input with missing cells gives the fit of the matrix with NA", {
  y <- sim3_gaps[1:45, ]
  args <- list(g = 2, nstart = 2, seed = 3, verbose = FALSE)
  ref <- do.call(corvane, c(list(y, times = sim3$times), args))
  mat <- y
  colnames(mat) <- paste0("s", seq_len(ncol(y)))
  # Long format without the rows of the missing cells.
  keep <- which(!is.na(y), arr.ind = TRUE)
  long <- data.frame(gene = rownames(y)[keep[, 1]], minute = sim3$times[keep[, 2]],
                     expr = y[keep])
  long <- long[order(match(long$gene, rownames(y)), long$minute), ]
  # ... and with them as NA values, Inf and NaN among them.
  long_na <- data.frame(gene = rep(rownames(y), each = ncol(y)),
                        minute = rep(sim3$times, nrow(y)), expr = as.vector(t(y)))
  gone <- which(is.na(long_na$expr))
  long_na$expr[gone[1:2]] <- c(Inf, NaN)
  cases <- list(
    data_frame = list(y = as.data.frame(y), times = sim3$times),
    inf = list(y = replace(y, which(is.na(y))[1:3], c(Inf, -Inf, NaN)), times = sim3$times),
    formula = list(y = expr ~ minute | gene, data = long),
    columns = list(data = long_na, id = "gene", times = "minute", value = "expr"))
  if (requireNamespace("Biobase", quietly = TRUE)) {
    pd <- data.frame(minute = sim3$times, row.names = colnames(mat))
    cases$ExpressionSet <- list(
      y = Biobase::ExpressionSet(assayData = mat, phenoData = Biobase::AnnotatedDataFrame(pd)),
      times = "minute")
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE))
    cases$SummarizedExperiment <- list(
      y = SummarizedExperiment::SummarizedExperiment(
        assays = list(log = mat),
        colData = data.frame(time = sim3$times, row.names = colnames(mat))),
      times = "time")
  for (nm in names(cases)) {
    fit <- do.call(corvane, c(cases[[nm]], args))
    expect_identical(unname(is.na(fit$y)), unname(is.na(y)), info = nm)
    expect_identical(fit$gaps, ref$gaps, info = nm)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12, info = nm)
    expect_equal(unname(fit$z), unname(ref$z), tolerance = 1e-10, info = nm)
  }
})

test_that("a fit with missing cells is continued and refitted on the same cells", {
  expect_warning(fit <- corvane(sim3_gaps, g = 3, times = sim3$times, u = ~ 1, nstart = 2, seed = 1,
                                verbose = FALSE, control = corvane_control(itmax = 12)),
                 "stopped at the iteration limit")
  expect_false(fit$converged)
  more <- resume(fit, itmax = 2000)
  expect_true(more$converged)
  expect_gt(more$loglik, fit$loglik)
  # The continued fit is where a fit run to convergence from the same start
  # ends: the log-likelihood in y's units counts the observed values only.
  full <- update(fit, control = corvane_control(itmax = 2000))
  expect_equal(more$loglik, full$loglik, tolerance = 1e-6)
  expect_identical(more$gaps, fit$gaps)
  expect_message(dropped <- update(fit, na_action = "drop", g = 2,
                                   control = corvane_control()),
                 sprintf("dropped %d of 90 profiles with missing", fit$gaps[["profiles"]]))
  expect_false(anyNA(dropped$y))
  expect_identical(nrow(dropped$y), 90L - fit$gaps[["profiles"]])
})

test_that("long data whose profiles do not share their times are fitted, with a warning", {
  set.seed(3)
  d <- do.call(rbind, lapply(1:30, function(i) {
    t <- sort(sample(0:39, 5))
    data.frame(id = i, t = t, y = (i %% 2) * t / 10 + rnorm(5, sd = 0.3))
  }))
  expect_warning(f <- corvane(y ~ t | id, data = d, g = 2, seed = 1, x = ~ times,
                              v = ~ 1),
                 "the profiles do not share their times: 't' takes [0-9]+ distinct values, a median of 5 per profile")
  expect_identical(nrow(f$y), 30L)
  expect_equal(sum(!is.na(f$y)), 150L)
  expect_equal(adjusted_rand(f$classification, rep(2:1, 15)), 1)
  # Profiles on a common grid with some times missing: no such warning.
  cw <- as.data.frame(datasets::ChickWeight)
  expect_no_warning(corvane(weight ~ Time | Chick, data = cw, g = 1, x = ~ times,
                            seed = 1))
})
