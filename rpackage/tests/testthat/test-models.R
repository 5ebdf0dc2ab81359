set.seed(303)

# Three clusters with straight-line means a_k + b_k t and independent errors:
# the mean lies in the span of a first-degree polynomial.
linear_profiles <- function(n, seed) {
  set.seed(seed)
  times <- 0:9
  cl <- sample(rep_len(1:3, n))
  a <- c(-2, 0, 2)
  b <- c(0.4, -0.3, 0)
  y <- t(vapply(cl, function(k) a[k] + b[k] * times, numeric(10))) +
    matrix(rnorm(n * 10, sd = 0.4), n, 10)
  list(y = y, times = times, cluster = cl)
}

# Evaluates a fit, letting through every warning except counted start
# failures and a choice at the edge of the range of g (models that cannot
# describe the profile effect choose extra clusters).
fit_edge <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("^some starts failed|the largest value tried", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

# The fields of a fit that describe the model and its estimates.
fit_fields <- c("x", "u", "v", "w", "ncov", "shared", "criteria", "models",
                "g", "parameters", "z", "classification", "loglik", "df",
                "bic", "aic", "icl", "iterations", "converged", "lk",
                "start_seed")

test_that("the criterion picks the structure the data were generated with", {
  no_c <- simulate_profiles(n = 90, g = 3, sd_c = 0, seed = 31)
  no_b <- simulate_profiles(n = 90, g = 3, sd_b = 0, sd_c = 0, seed = 32)
  lin <- linear_profiles(90, seed = 33)
  two_x <- list(line = ~ poly(times, 1), spline = NULL)
  cases <- list(
    list(what = "no shared effect, shared first", data = no_c,
         args = list(shared = c(TRUE, FALSE)), want = "common, no shared"),
    list(what = "no shared effect, shared last", data = no_c,
         args = list(shared = c(FALSE, TRUE)), want = "common, no shared"),
    list(what = "no profile effect", data = no_b,
         args = list(ncov = c("common", "none"), shared = FALSE),
         want = "none, no shared"),
    list(what = "a profile effect", data = no_c,
         args = list(ncov = c("none", "common"), shared = FALSE),
         want = "common, no shared"),
    list(what = "sine means", data = no_c,
         args = list(x = two_x, shared = FALSE), want = "spline, common, no shared"),
    list(what = "straight-line means", data = lin,
         args = list(x = two_x, shared = FALSE), want = "line, common, no shared"),
    list(what = "straight-line means by AIC", data = lin,
         args = list(x = two_x, shared = FALSE, criterion = "AIC"),
         want = "line, common, no shared")
  )
  for (cs in cases) {
    fit <- fit_quietly(do.call(corvane, c(list(y = cs$data$y, g = 2:4,
                                                times = cs$data$times,
                                                nstart = 3, seed = 1), cs$args)))
    crit <- fit$criterion
    tab <- fit$model_table
    expect_identical(fit$model, cs$want, info = cs$what)
    # AIC's penalty is light: with three clusters it may take g = 4 (a
    # split cluster) when that fit is at its maximum.
    if (crit == "AIC") expect_true(fit$g %in% 3:4, info = cs$what)
    else expect_identical(fit$g, 3L, info = cs$what)
    if (fit$g == 3L) expect_gt(adjusted_rand(fit$classification, cs$data$cluster), 0.95)
    # The chosen pair is the smallest value of the criterion in the table,
    # and the other model's best is worse.
    i <- which.min(tab[[crit]])
    expect_identical(as.character(tab$model[i]), cs$want, info = cs$what)
    expect_identical(fit[[tolower(crit)]], tab[[crit]][i], info = cs$what)
    other <- tab[tab$model != cs$want, crit]
    expect_true(all(other > tab[[crit]][i]), info = cs$what)
  }
})

test_that("every (model, g) in the table is the fit of that model alone with the same seed", {
  args <- list(y = sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 7)
  fit <- fit_edge(do.call(corvane, c(args, list(ncov = c("none", "common"),
                                                   shared = c(TRUE, FALSE)))))
  nm <- c("none, shared", "none, no shared", "common, shared",
          "common, no shared")
  tab <- fit$model_table
  expect_identical(levels(tab$model), nm)
  expect_identical(names(fit$candidates), nm)
  expect_identical(names(tab)[1:9], c("model", "g", "loglik", "df", "BIC",
                                      "AIC", "ICL", "iterations", "converged"))
  expect_identical(as.character(tab$model), rep(nm, each = 3))
  settings <- list(list("none", TRUE), list("none", FALSE), list("common", TRUE),
                   list("common", FALSE))
  for (k in seq_along(nm)) {
    alone <- fit_edge(do.call(corvane, c(args, list(ncov = settings[[k]][[1]],
                                                       shared = settings[[k]][[2]]))))
    rows <- tab[tab$model == nm[k], setdiff(names(tab), c("model", "variance"))]
    rownames(rows) <- NULL
    expect_identical(rows, alone$criteria, info = nm[k])
    expect_identical(tab$variance[tab$model == nm[k]], rep("varying", 3), info = nm[k])
    cand <- fit$candidates[[nm[k]]]
    expect_identical(cand$models, alone$models, info = nm[k])
    expect_identical(cand$ncov_name, settings[[k]][[1]], info = nm[k])
    expect_identical(cand$shared, settings[[k]][[2]], info = nm[k])
    # select_model gives the single-model object at every g.
    for (gg in 2:4) {
      sel <- suppressWarnings(select_model(fit, nm[k], gg))
      ref <- suppressWarnings(select_g(alone, gg))
      expect_identical(sel[fit_fields], ref[fit_fields], info = paste(nm[k], gg))
      expect_identical(sel$model, nm[k])
    }
  }
  # The wide view holds the same values, g by model.
  wide <- model_criteria(fit, "ICL")
  expect_identical(dimnames(wide), list(g = c("2", "3", "4"), model = nm))
  expect_identical(wide[cbind(match(tab$g, 2:4), match(tab$model, nm))], tab$ICL)
})

test_that("the chosen fit is the object of its model alone, and select_g stays in it", {
  args <- list(y = sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 8)
  fit <- fit_quietly(do.call(corvane, c(args, list(shared = c(TRUE, FALSE)))))
  expect_identical(fit$model, "common, no shared")
  alone <- fit_quietly(do.call(corvane, c(args, list(shared = FALSE))))
  expect_identical(fit[fit_fields], alone[fit_fields])
  expect_identical(levels(alone$model_table$model), "common, no shared")
  expect_identical(names(alone$candidates), "common, no shared")
  f4 <- suppressWarnings(select_g(fit, 4))
  expect_identical(f4[fit_fields], suppressWarnings(select_g(alone, 4))[fit_fields])
  expect_identical(f4$model, "common, no shared")
  expect_identical(f4$model_table, fit$model_table)
  # By number, and with g left to the criterion within the model.
  f1 <- select_model(fit, 1)
  ref <- fit_quietly(do.call(corvane, c(args, list(shared = TRUE))))
  expect_identical(f1$model, "common, shared")
  expect_identical(f1[fit_fields], ref[fit_fields])
  back <- select_model(f1, "common, no shared")
  expect_identical(back[fit_fields], fit[fit_fields])
})

test_that("without a seed every model draws the starts a single-model call would", {
  args <- list(y = sim3$y, g = 2:3, times = sim3$times, nstart = 3)
  set.seed(21)
  fit <- fit_edge(do.call(corvane, c(args, list(shared = c(TRUE, FALSE)))))
  after_multi <- .Random.seed
  for (sh in c(TRUE, FALSE)) {
    set.seed(21)
    alone <- fit_edge(do.call(corvane, c(args, list(shared = sh))))
    expect_identical(.Random.seed, after_multi)
    cand <- fit$candidates[[if (sh) "common, shared" else "common, no shared"]]
    expect_identical(cand$criteria, alone$criteria, info = sh)
    expect_identical(lapply(cand$models, `[[`, "seed"),
                     lapply(alone$models, `[[`, "seed"))
  }
})

test_that("a list of models gives a set that is not a crossing", {
  args <- list(y = sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 9,
               shared = FALSE)
  fit <- fit_edge(do.call(corvane, c(args, list(models = list(
    full = list(),
    lean = list(ncov = "none"),
    list(x = ~ poly(times, 2), shared = TRUE))))))
  nm <- c("full", "lean", "model 3")
  expect_identical(levels(fit$model_table$model), nm)
  expect_identical(vapply(fit$candidates, `[[`, "", "ncov_name"),
                   c(full = "common", lean = "none", "model 3" = "common"))
  expect_identical(vapply(fit$candidates, `[[`, NA, "shared"),
                   c(full = FALSE, lean = FALSE, "model 3" = TRUE))
  expect_identical(ncol(fit$candidates[["model 3"]]$x), 3L)
  alone <- list(full = list(), lean = list(ncov = "none"),
                "model 3" = list(x = ~ poly(times, 2), shared = TRUE))
  for (k in nm) {
    ref <- fit_edge(do.call(corvane, utils::modifyList(args, alone[[k]])))
    expect_identical(fit$candidates[[k]]$criteria, ref$criteria, info = k)
    expect_identical(fit$candidates[[k]]$x, ref$x, info = k)
  }
})

test_that("bad candidate sets are refused with the problem named", {
  y0 <- simulate_profiles(n = 12, g = 2, m = 6, seed = 3)$y
  cases <- list(
    list(args = list(ncov = c("common", "common")),
         msg = "'ncov' names the structure \"common\" more than once"),
    list(args = list(ncov = c(1, 3, 1)),
         msg = "'ncov' names the structure \"common\" more than once"),
    list(args = list(ncov = c("none", "banded")), msg = "unknown 'ncov' \"banded\""),
    list(args = list(ncov = list("none", "common")),
         msg = "'ncov' must be a structure name or code, or a vector of them"),
    list(args = list(shared = c(TRUE, TRUE)),
         msg = "'shared' holds the same value twice"),
    list(args = list(shared = c(TRUE, NA)),
         msg = "'shared' must be TRUE or FALSE, or both as c\\(TRUE, FALSE\\)"),
    list(args = list(x = list()), msg = "'x' is an empty list"),
    list(args = list(u = list(a = ~ 1, a = ~ poly(times, 1))),
         msg = "the candidate designs in 'u' have duplicated names: a"),
    list(args = list(x = list(ok = NULL, bad = matrix(1, 5, 2))),
         msg = "model 'bad, common, no shared': 'x' has 5 rows but y has 6 columns"),
    list(args = list(v = list(diag(6), list(diag(6)))),
         msg = "candidate 'v2' of 'v' is a list"),
    list(args = list(models = "none"),
         msg = "'models' must be a non-empty list of models"),
    list(args = list(models = list()),
         msg = "'models' must be a non-empty list of models"),
    list(args = list(models = list(a = list(ncov = "none", nocov = 1))),
         msg = "model 'a' has unknown setting\\(s\\) 'nocov'"),
    list(args = list(models = list(a = list("none"))),
         msg = "model 'a' must be a list of named settings"),
    list(args = list(models = list(a = list(), a = list(shared = FALSE))),
         msg = "'models' has duplicated names: a"),
    list(args = list(models = list(a = list(ncov = c("none", "common")))),
         msg = "model 'a': 'ncov' must be one structure name or code"),
    list(args = list(models = list(a = list(shared = NA))),
         msg = "model 'a': 'shared' must be TRUE or FALSE"),
    list(args = list(models = list(a = list(x = list(~ 1)))),
         msg = "model 'a': 'x' must be one design"),
    list(args = list(models = list(a = list(w = 1:4))),
         msg = "model 'a': 'w' as group labels must have one label per design point"),
    list(args = list(models = list(a = list()), shared = c(TRUE, FALSE)),
         msg = "either through 'models' or as several values of 'shared', not both")
  )
  for (cs in cases) {
    expect_error(do.call(corvane, c(list(y = y0, g = 1:2, times = 0:5, nstart = 2, seed = 1),
                                    cs$args)),
                 cs$msg, info = cs$msg)
  }
  fit <- fit_edge(corvane(sim3$y, g = 2:3, times = sim3$times, nstart = 2,
                             seed = 1, shared = c(TRUE, FALSE)))
  sel_cases <- list(
    list(model = "none", msg = "no model \"none\"; the fit holds \"common, shared\", \"common, no shared\""),
    list(model = 3, msg = "model number 3 is out of range; the fit holds 2 models"),
    list(model = c(1, 2), msg = "'model' must be one model name or number")
  )
  for (cs in sel_cases)
    expect_error(select_model(fit, cs$model), cs$msg, info = cs$msg)
  expect_error(select_model(fit, 1, g = 5), "g = 5 was not tried")
})

test_that("print, summary and the criteria plot show every model", {
  fit <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 3,
                             seed = 2, ncov = c("common", "none"),
                             shared = FALSE))
  nm <- c("common, no shared", "none, no shared")
  out <- capture.output(print(fit))
  expect_match(out[2], "^model 'common, no shared', g = 3 chosen by BIC among 2 models and g = 2:4$")
  other <- capture.output(print(select_model(fit, "none, no shared", 4)))
  expect_match(gsub("\\s+", " ", paste(other, collapse = " ")), "model 'none, no shared', g = 4 selected; BIC prefers model 'common, no shared', g = 3")
  s <- summary(fit)
  expect_identical(s$by_model, model_criteria(fit, "BIC"))
  expect_identical(as.character(s$best_by_model$model), nm)
  expect_identical(s$best_by_model$BIC,
                   vapply(nm, function(k) min(fit$model_table$BIC[fit$model_table$model == k]),
                          numeric(1), USE.NAMES = FALSE))
  so <- capture.output(print(s))
  expect_true(any(grepl("^BIC by g and model \\(smaller is better\\):$", so)))
  expect_true(any(grepl("^Criteria by g of model 'common, no shared'", so)))
  # The plot draws the legend with every model name and names the choice.
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  plot(fit, what = "criteria")
  rec <- grDevices::recordPlot()
  grDevices::dev.off()
  drawn <- unlist(lapply(rec[[1]], function(e) Filter(is.character, unlist(e[[2]]))))
  for (k in nm) expect_true(k %in% drawn, info = k)
  expect_true("Model choice: BIC picks 'common, no shared' with g = 3" %in% drawn)
  # A single-model fit keeps its own plot of the three criteria.
  one <- fit_quietly(corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 3,
                             seed = 2, shared = FALSE))
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  plot(one, what = "criteria")
  rec <- grDevices::recordPlot()
  grDevices::dev.off()
  drawn <- unlist(lapply(rec[[1]], function(e) Filter(is.character, unlist(e[[2]]))))
  expect_true(all(c("BIC", "AIC", "ICL") %in% drawn))
  expect_false(any(nm %in% drawn))
})

test_that("every candidate is fitted to the same profiles, whatever the others", {
  # Every profile has gaps, some with fewer observed values than the
  # default mean (6 columns) or free means (12) have columns: adding the
  # free-means candidate must not change the data of the default one.
  set.seed(9)
  y <- sim3$y[1:45, ]
  m <- ncol(y)
  for (i in seq_len(nrow(y))) y[i, sample.int(m, 2 + i %% 8)] <- NA
  args <- list(y = y, g = 2:3, times = sim3$times, nstart = 2, seed = 3, verbose = FALSE)
  both <- fit_edge(do.call(corvane, c(args, list(models = list(
    default = list(), diagonal = list(x = diag(m), ncov = "none", w = "per-time"))))))
  alone <- fit_edge(do.call(corvane, args))
  diag_alone <- fit_edge(do.call(corvane, c(args, list(x = diag(m), ncov = "none",
                                                       w = "per-time"))))
  expect_identical(nrow(both$y), 45L)
  expect_identical(both$gaps[["dropped"]], 0L)
  for (k in list(list("default", alone), list("diagonal", diag_alone))) {
    rows <- both$model_table[both$model_table$model == k[[1]],
                             setdiff(names(both$model_table), c("model", "variance"))]
    rownames(rows) <- NULL
    expect_identical(rows, k[[2]]$criteria, info = k[[1]])
    expect_identical(both$candidates[[k[[1]]]]$models, k[[2]]$models, info = k[[1]])
  }
})

test_that("error groups by name: \"per-time\" is w = I and crosses like variance", {
  sim <- simulate_profiles(n = 40, g = 2, m = 8, seed = 6)
  # Per-time variances on these profiles converge slowly; the fits compared
  # here stop at the same iteration either way.
  fit_edge <- function(expr) withCallingHandlers(expr, warning = function(w) {
    if (grepl("^some starts failed|the largest value tried|iteration limit",
              conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
  args <- list(y = sim$y, g = 1:2, times = sim$times, nstart = 2, seed = 2, verbose = FALSE)
  by_name <- fit_edge(do.call(corvane, c(args, list(w = "per-time"))))
  by_matrix <- fit_edge(do.call(corvane, c(args, list(w = diag(8)))))
  expect_identical(by_name$criteria, by_matrix$criteria)
  expect_identical(by_name$z, by_matrix$z)
  expect_identical(unname(by_name$w), diag(8))
  expect_identical(colnames(by_name$w), format(sim$times, trim = TRUE))
  expect_identical(dim(by_name$parameters$sigma), c(8L, by_name$g))
  one <- fit_edge(do.call(corvane, c(args, list(w = "single"))))
  expect_identical(one$criteria, fit_edge(do.call(corvane, args))$criteria)
  # Crossed with variance: four candidates, each the fit of its settings alone.
  crossed <- fit_edge(do.call(corvane, c(args, list(w = c("single", "per-time"),
                                                    variance = c("varying", "equal")))))
  nm <- c("single, common, no shared, varying variances",
          "single, common, no shared, equal variances",
          "per-time, common, no shared, varying variances",
          "per-time, common, no shared, equal variances")
  expect_identical(levels(crossed$model_table$model), nm)
  ref <- fit_edge(do.call(corvane, c(args, list(w = "per-time", variance = "equal"))))
  rows <- crossed$model_table[crossed$model_table$model == nm[4],
                              setdiff(names(crossed$model_table), c("model", "variance"))]
  rownames(rows) <- NULL
  expect_identical(rows, ref$criteria)
  # In a list of models, one name per model.
  listed <- fit_edge(do.call(corvane, c(args, list(models = list(
    a = list(), b = list(w = "per-time"))))))
  expect_identical(listed$candidates$b$models, by_name$models)
  cases <- list(
    list(args = list(w = c("per-time", "per-time")),
         msg = "'w' names the error groups \"per-time\" more than once"),
    list(args = list(models = list(a = list(w = c("single", "per-time")))),
         msg = "model 'a': 'w' must name one error-group design"),
    list(args = list(w = c("single", "per-time"), models = list(a = list())),
         msg = "either through 'models' or as several values of 'w', not both"),
    list(args = list(w = "per_time"),
         msg = "'w' as group labels must have one label per design point"))
  for (cs in cases)
    expect_error(do.call(corvane, c(list(y = sim$y, g = 1, nstart = 1), cs$args)),
                 cs$msg, info = cs$msg)
})
