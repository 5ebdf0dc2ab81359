set.seed(303)

# With the shared effect at every design point, so that the conditional and
# the marginal forms differ.
fit3 <- corvane(sim3$y, g = 3, times = sim3$times, shared = TRUE, v = diag(12),
                seed = 7, nstart = 4)

test_that("predict on the training profiles agrees with the fitted clustering", {
  for (type in c("conditional", "marginal")) {
    pr <- predict(fit3, type = type)
    expect_identical(unname(pr$classification), unname(fit3$classification),
                     info = type)
    expect_equal(unname(rowSums(pr$z)), rep(1, nrow(sim3$y)), tolerance = 1e-12)
  }
})

test_that("conditional prediction reproduces the posteriors of the fit's last E-step", {
  # Weakly separated clusters with a strong shared effect, so that the
  # posteriors depend visibly on the predicted shared effects: ignoring them
  # (or using the marginal density) moves some posteriors by more than 1e-3.
  sim <- simulate_profiles(n = 90, g = 3, amplitude = 0.6, sd_c = 0.3, seed = 13)
  fit <- corvane(sim$y, g = 3, times = sim$times, u = ~ 1, shared = TRUE, v = diag(12),
                 seed = 1, nstart = 5,
                 control = corvane_control(itmax = 5000, tol = 1e-10))
  expect_true(fit$converged)
  expect_lt(max(abs(predict(fit)$z - fit$z)), 1e-4)
  expect_gt(max(abs(predict(fit, type = "marginal")$z - fit$z)), 1e-3)
})

test_that("the marginal density of predict reproduces the fit's log-likelihood", {
  # The routine's log-likelihood belongs to the parameters before its last
  # update; at convergence the two agree to the tolerance of the fit.
  for (nc in c("common", "diagonal", "none")) {
    f <- corvane(sim3$y, g = 3, times = sim3$times, ncov = nc, u = ~ 1, seed = 7,
                 nstart = 3, control = corvane_control(itmax = 3000, tol = 1e-10))
    expect_true(f$converged)
    expect_equal(predict(f, type = "marginal")$loglik, f$loglik,
                 tolerance = 1e-7, info = nc)
  }
})

test_that("new profiles from the same clusters are classified correctly", {
  pr <- predict(fit3, sim3_new$y)
  expect_gt(adjusted_rand(pr$classification, sim3_new$cluster), 0.95)
  expect_equal(dim(pr$z), c(60L, 3L))
  expect_identical(names(pr$classification), rownames(sim3_new$y))
})

test_that("logLik, BIC and AIC count the parameters the routine counts", {
  # The routine computes bic and aic itself; logLik's df is counted in R.
  x <- poly_basis(sim3$times, 2)
  u <- poly_basis(sim3$times, 1)
  w <- rep(c("early", "late"), each = 6)
  for (nc in c(0:5)) for (sh in c(TRUE, FALSE)) {
    # Short fits: the counts do not depend on convergence.
    f <- suppressWarnings(corvane(sim3$y, g = 3, times = sim3$times, x = x,
                                  u = u, w = w, ncov = nc, shared = sh,
                                  seed = 1, nstart = 2,
                                  control = corvane_control(itmax = 30)))
    info <- sprintf("ncov %d, shared %s", nc, sh)
    ll <- logLik(f)
    expect_equal(as.numeric(ll), f$loglik, info = info)
    expect_equal(BIC(f), f$bic, tolerance = 1e-12, info = info)
    expect_equal(AIC(f), f$aic, tolerance = 1e-12, info = info)
  }
})

test_that("nobs, BIC and the data frame count only the profiles kept", {
  # Five incomplete profiles dropped: BIC's penalty uses log(85), not log(90),
  # and the rows of the data frame skip the dropped ones.
  y <- sim3$y
  gone <- c(2L, 17L, 40L, 41L, 88L)
  y[cbind(gone, c(1L, 5L, 12L, 3L, 7L))] <- NA
  f <- suppressMessages(corvane(y, g = 3, times = sim3$times, seed = 7,
                                nstart = 2, drop_incomplete = TRUE))
  expect_identical(nobs(f), 85L)
  expect_equal(BIC(f), -2 * f$loglik + f$df * log(85), tolerance = 1e-12)
  expect_equal(BIC(f), f$bic, tolerance = 1e-12)
  d <- as.data.frame(f)
  expect_identical(d$row, setdiff(1:90, gone))
  expect_identical(d$profile, rownames(sim3$y)[-gone])
})

test_that("cluster estimates match the simulated truth", {
  lab <- match_labels(fit3$classification, sim3$cluster)
  expect_identical(lab, as.integer(sim3$cluster))
  means <- fitted(fit3, type = "clusters")
  expect_equal(dim(means), c(12L, 3L))
  for (k in 1:3) {
    truth <- sim3$means[, sim3$cluster[match(k, fit3$classification)]]
    expect_lt(max(abs(means[, k] - truth - mean(means[, k] - truth))), 0.6)
  }
  expect_equal(fit3$parameters$sigma[1, ], rep(0.4^2, 3), tolerance = 0.25)
  expect_equal(dim(coef(fit3)), c(ncol(fit3$x), 3L))
})

test_that("without random effects the fitted curves are least squares fits of the cluster means", {
  # With no random effect, one error variance and classes that are certain,
  # each beta_k is the least squares fit of the cluster's mean profile, so the
  # fitted curve at the times is that profile projected on the columns of x.
  x <- cbind(1, sim3$times, sim3$times^2)
  f <- corvane(sim3$y, g = 3, times = sim3$times, x = x, ncov = "none",
               shared = FALSE, seed = 7, nstart = 3,
               control = corvane_control(tol = 1e-10))
  expect_lt(max(f$uncertainty), 1e-6)
  hat <- x %*% solve(crossprod(x), t(x))
  cl <- f$classification
  ref <- vapply(1:3, function(k) drop(hat %*% colMeans(sim3$y[cl == k, ])),
                numeric(12))
  expect_equal(fitted(f, type = "clusters"), ref, tolerance = 1e-6,
               ignore_attr = TRUE)
  prof <- fitted(f, type = "profiles")
  expect_equal(prof, t(ref[, cl]), tolerance = 1e-6, ignore_attr = TRUE)
  expect_identical(dimnames(prof), dimnames(sim3$y))
  # The fixed effects alone are not the cluster means when the shared effect
  # is in the model: fitted adds v chat_k.
  mc <- fitted(fit3, type = "clusters")
  expect_gt(max(abs(mc - fit3$x %*% coef(fit3))), 1e-3)
})

test_that("uncertainty is near 0 for separated clusters and not for overlapping ones", {
  expect_lt(max(fit3$uncertainty), 1e-6)
  sim <- simulate_profiles(n = 90, g = 3, amplitude = 0.2, sd_c = 0.3, seed = 31)
  f <- corvane(sim$y, g = 3, times = sim$times, seed = 1, nstart = 3)
  u <- f$uncertainty
  expect_gt(mean(u > 0.05), 0.1)
  expect_true(all(u >= 0 & u <= 1 - 1 / 3 + 1e-12))
  # Misclassified profiles are, on average, the less certain ones.
  wrong <- match_labels(f$classification, sim$cluster) != sim$cluster
  expect_gt(mean(u[wrong]), mean(u[!wrong]))
})

test_that("as.data.frame, print and summary describe the chosen fit", {
  d <- as.data.frame(fit3)
  expect_equal(names(d), c("row", "profile", "cluster", "uncertainty", "z1", "z2", "z3"))
  expect_equal(nrow(d), 90L)
  expect_identical(as.integer(d$cluster), unname(fit3$classification))
  expect_equal(d$uncertainty, 1 - pmax(d$z1, d$z2, d$z3))
  out <- capture.output(r <- expect_invisible(print(fit3)))
  expect_identical(r, fit3)
  expect_match(out[1], "mixture of 3 linear mixed models for 90 profiles at 12 design points")
  s <- summary(fit3)
  expect_s3_class(s, "summary.corvane")
  expect_equal(s$clusters$size, as.vector(table(fit3$classification)))
  so <- capture.output(expect_invisible(print(s)))
  expect_true(any(grepl("Criteria by g \\(smaller is better\\)", so)))
  expect_true(any(grepl("EM: [0-9]+ iterations, converged", so)))
})

recorded <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  grDevices::recordPlot()[[1]]
}
routine <- function(e) e[[2]][[1]]$name
# The strings drawn by text, mtext and title calls of a display list.
drawn_text <- function(dl) {
  args <- lapply(dl, function(e) as.list(e[[2]])[-1])
  unlist(lapply(args, function(a) Filter(is.character, a)))
}
# The strings a plot drew (titles, notes, legends).
plot_strings <- function(expr) drawn_text(recorded(expr))

test_that("print, summary and the plot titles say how g was chosen", {
  fit <- fit_quietly(corvane(sim3$y, g = 1:5, times = sim3$times, seed = 1, nstart = 3))
  expect_identical(fit$g, 3L)
  f1 <- select_g(fit, 1)
  cases <- list(
    list(obj = fit, says = "g = 3 chosen by BIC among g = 1:5",
         title = "Model choice: BIC picks g = 3"),
    list(obj = f1, says = "g = 1 selected; BIC prefers g = 3 among g = 1:5",
         title = "Model choice: g = 1 selected; BIC prefers g = 3"),
    # Selecting the criterion's own g again is its choice.
    list(obj = select_g(f1, 3), says = "g = 3 chosen by BIC among g = 1:5",
         title = "Model choice: BIC picks g = 3"))
  for (cs in cases) {
    expect_identical(capture.output(print(cs$obj))[2], cs$says, info = cs$says)
    expect_true(cs$says %in% capture.output(print(summary(cs$obj))), info = cs$says)
    expect_true(cs$title %in% plot_strings(plot(cs$obj, what = "criteria")), info = cs$says)
    page <- plot_strings(plot(cs$obj, what = "profiles"))
    expect_true(sprintf("Profiles by cluster: %s (90 profiles)", sub(" among.*", "", cs$says))
                %in% page, info = cs$says)
  }
  # With several models, the model is named with g.
  fm <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 2, seed = 2,
                            ncov = c("common", "none")))
  sel <- select_model(fm, "none, no shared", 2)
  says <- "model 'none, no shared', g = 2 selected; BIC prefers model 'common, no shared', g = 3 among 2 models and g = 2:4"
  expect_identical(gsub("\\s+", " ", paste(capture.output(print(sel))[2:3], collapse = " ")), says)
  expect_true("Model choice: model 'none, no shared', g = 2 selected; BIC prefers model 'common, no shared', g = 3"
              %in% plot_strings(plot(sel, what = "criteria")))
})

test_that("print and summary fit the console's width and say what the model has", {
  y <- sim3$y
  y[cbind(c(4, 9, 9, 30), c(2, 5, 6, 11))] <- NA
  y[17, ] <- NA                         # no observed value: dropped
  gaps <- suppressMessages(corvane(y, g = 2:4, times = sim3$times, seed = 1, nstart = 2,
                                   verbose = FALSE))
  multi <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 2, seed = 2,
                               ncov = c("common-diagonal", "none"), shared = c(TRUE, FALSE),
                               w = rep(c("early", "late"), each = 6)))
  fits <- list(shared = fit3, gaps = gaps, multi = multi,
               multi_other = select_model(multi, 1, 2))
  old <- options(width = 80)
  on.exit(options(old), add = TRUE)
  for (width in c(80L, 60L)) {
    options(width = width)
    for (nm in names(fits)) {
      out <- c(capture.output(print(fits[[nm]])), capture.output(print(summary(fits[[nm]]))))
      expect_lte(max(nchar(out)), width, label = sprintf("%s at width %d", nm, width))
    }
  }
  options(width = 80)
  # The criteria table is one block at 80 columns, the sign of the criteria
  # said next to mclust's convention.
  for (nm in names(fits)) {
    so <- capture.output(print(summary(fits[[nm]])))
    expect_length(grep("^ *g +loglik +df +BIC +AIC +ICL +iters +conv +starts +failed +degen$", so), 1L)
    expect_true(any(grepl("smaller is better: -2 loglik \\+ penalty, the negative of mclust's BIC and ICL",
                          capture.output(print(fits[[nm]])))), info = nm)
  }
  # The help page says the same next to the field names.
  rd <- tools::Rd_db("corvane")[["corvane.Rd"]]
  help <- gsub("\\s+", " ", paste(capture.output(tools::Rd2txt(rd)), collapse = " "))
  expect_match(help, "The fields .?bic.? and .?icl.? have .?mclust.?'s names but this sign: mclust's BIC and ICL are their negatives")
  # The covariance of b has the names of u's columns.
  sg <- capture.output(print(summary(gaps)))
  expect_length(grep("^\\(Intercept\\) +[-0-9.e]+ +[-0-9.e]+$", sg), 1L)
  expect_length(grep("^poly1 +[-0-9.e]+ +[-0-9.e]+$", sg), 1L)
  expect_identical(dimnames(summary(gaps)$D)[1:2], list(c("(Intercept)", "poly1"), c("(Intercept)", "poly1")))
  # A shared effect in the model has its theta column and its design line;
  # a model without one shows neither.
  ss <- capture.output(print(summary(fit3)))
  expect_true(any(grepl("^qc = 12 shared effects; ne = 1 error group", ss)))
  expect_true(any(grepl(" theta ", ss)))
  expect_false(any(grepl("theta|qc =|shared effect", sg)))
  expect_false("theta" %in% names(summary(gaps)$clusters))
  expect_true(any(grepl("^missing values: 4 of 1068 cells, in 3 profiles", sg)))
  expect_true(any(grepl("^1 profile without an observed value dropped", sg)))
})

test_that("every plot renders to a file", {
  fitr <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, seed = 1,
                              nstart = 3))
  fitm <- corvane(sim3$y, g = 2, times = sim3$times, x = cbind(1, sim3$times), shared = FALSE,
                  seed = 1, nstart = 2)
  for (what in c("profiles", "criteria", "uncertainty", "loglik")) {
    for (f in list(fitr, fitm)) {
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = 900, height = 700)
      expect_no_error(plot(f, what = what))
      grDevices::dev.off()
      expect_gt(file.size(file), 5000)
      unlink(file)
    }
  }
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_no_error(plot(fitr))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
})

# The display list of the last page a plot draws on a device that keeps one.
pdf_pages <- function(file) {
  lines <- readLines(file, warn = FALSE)
  sum(lengths(regmatches(lines, gregexpr("/Type /Page[^s]", lines, useBytes = TRUE))))
}

test_that("several plots share one page on a file device, or take a page each", {
  fitr <- fit_quietly(corvane(sim3$y, g = 1:4, times = sim3$times, seed = 1,
                              nstart = 3))
  every <- c("profiles", "criteria", "uncertainty", "loglik")
  cases <- list(
    list(args = list(), pages = 1L),
    list(args = list(what = every), pages = 1L),
    list(args = list(onepage = FALSE), pages = 3L),
    list(args = list(what = every, onepage = FALSE), pages = 4L),
    list(args = list(what = "criteria"), pages = 1L),
    list(args = list(what = c("criteria", "loglik"), onepage = FALSE), pages = 2L)
  )
  for (cs in cases) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    do.call(plot, c(list(fitr), cs$args))
    grDevices::dev.off()
    expect_identical(pdf_pages(file), cs$pages, info = deparse(cs$args))
    unlink(file)
  }
  # A png file pattern numbers each page: the default plot makes one file.
  dir <- tempfile()
  dir.create(dir)
  grDevices::png(file.path(dir, "p%03d.png"), width = 900, height = 700)
  plot(fitr)
  grDevices::dev.off()
  expect_identical(list.files(dir), "p001.png")
  unlink(dir, recursive = TRUE)
  # The one page holds every panel: the clusters, the criteria, the
  # uncertainty, with the page title and the legend.
  txt <- drawn_text(recorded(plot(fitr)))
  expect_true(all(sprintf("Cluster %d  (n = 30, 33%%)", 1:3) %in% txt))
  expect_true(any(grepl("^Model choice: BIC picks g = 3", txt)))
  expect_true(any(grepl("^Classification uncertainty", txt)))
  expect_true("corvane fit: g = 3 chosen by BIC (90 profiles)" %in% txt)
  expect_true("profiles of the cluster" %in% txt)
})

test_that("profile panels of many profiles draw a fixed subsample and say so", {
  ord <- order(sim3$times)
  # Lines drawn through exactly the values of one of the profiles.
  profiles_drawn <- function(dl) {
    args <- lapply(dl[vapply(dl, routine, "") == "C_plotXY"],
                   function(e) as.list(e[[2]])[-1])
    ys <- lapply(args, function(a) if (identical(a[[2]], "l")) a[[1]]$y)
    key <- apply(sim3$y[, ord], 1L, paste, collapse = " ")
    hits <- match(vapply(ys, paste, "", collapse = " "), key)
    hits[!is.na(hits)]
  }
  set.seed(99)
  state <- .Random.seed
  dl <- recorded(plot(fit3, what = "profiles", max_profiles = 40))
  expect_identical(.Random.seed, state)
  txt <- drawn_text(dl)
  expect_true("showing 40 of 90 profiles" %in% txt)
  expect_false("profiles of the cluster" %in% txt)
  # The titles count every profile of a cluster, not the ones drawn.
  expect_true(all(sprintf("Cluster %d  (n = 30, 33%%)", 1:3) %in% txt))
  shown <- profiles_drawn(dl)
  expect_length(shown, 40L)
  expect_length(unique(shown), 40L)
  again <- profiles_drawn(recorded(plot(fit3, what = "profiles", max_profiles = 40)))
  expect_identical(sort(again), sort(shown))
  # Within the limit every profile is drawn.
  dl <- recorded(plot(fit3, what = "profiles"))
  expect_setequal(profiles_drawn(dl), 1:90)
  expect_true("profiles of the cluster" %in% drawn_text(dl))
  expect_error(plot(fit3, max_profiles = 0), "max_profiles")
})

test_that("the uncertainty pass gives 1 - z at max.col's column, NA on rows with NA", {
  reference <- function(z) 1 - z[cbind(seq_len(nrow(z)), max.col(z, "first"))]
  cases <- list(
    ties = rbind(c(0.5, 0.5), c(0.25, 0.75), c(1, 0), c(0, 1)),
    signed_zero = rbind(c(-0, 0, 1e-300), c(0.3, 0.3, 0.4)),
    one_column = matrix(c(1, 1, 0.999), ncol = 1),
    with_na = rbind(c(0.2, NA, 0.8), c(NaN, 0.1, 0.9), c(0.6, 0.3, 0.1)),
    integer = matrix(c(1L, 0L, 0L, 1L), 2))
  for (nm in names(cases)) {
    z <- cases[[nm]]
    expect_identical(corvane:::posterior_uncertainty(z), reference(z), info = nm)
  }
  set.seed(5)
  z <- matrix(runif(3000), ncol = 3)
  z <- z / rowSums(z)
  expect_identical(corvane:::posterior_uncertainty(z), reference(z))
  expect_error(corvane:::posterior_uncertainty(1:3), "double matrix")
})
