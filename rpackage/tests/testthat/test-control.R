set.seed(707)

test_that("corvane_control() keeps its settings with their types", {
  ctl <- corvane_control(itmax = 250, tol = 0, method = "em", short = c(10, 3),
                         burst = 5, random = 2)
  expect_s3_class(ctl, "corvane_control")
  expect_identical(unclass(ctl), list(itmax = 250L, tol = 0, method = "em",
                                      short = c(10L, 3L), burst = 5L, random = 2L,
                                      neighbours = TRUE, subset = 4000L, restarts = 20L,
                                      boundary = 1e-3, degenerate = 1e-6, reach = 10))
  def <- corvane_control()
  expect_identical(def$itmax, 1000L)
  expect_identical(def$tol, 5e-3)
  expect_identical(def$method, "squarem")
  expect_null(def$burst)
  expect_output(print(def), "burst = auto")
  expect_null(def$random)
  expect_output(print(def), "random = auto$")
  expect_output(print(corvane_control(neighbours = FALSE)), "random = auto, neighbours = FALSE$")
  expect_null(def$short)
  expect_true("short" %in% names(def))
  expect_identical(corvane_control(itmax = 1e7)$itmax, 10000000L)
  expect_output(print(ctl), '^corvane control: itmax = 250, tol = 0, method = "em", burst = 5, random = 2, short = c\\(10, 3\\)$')
  # The settings of the starts and tolerances are printed when they are not
  # the defaults.
  expect_output(print(corvane_control(subset = 500, degenerate = 1e-8)),
                "random = auto, subset = 500, degenerate = 1e-08$")
  expect_output(print(corvane_control(reach = Inf)), "random = auto, reach = Inf$")
  # A control saved by an earlier version, without them, gets their defaults.
  old <- structure(unclass(ctl)[1:7], class = "corvane_control")
  expect_identical(corvane:::as_control(old), ctl)
})

# The settings of the starts and the degenerate-fit tolerance travel from
# corvane_control() to the search and to resume(). On sim3 (three clear
# clusters) every k-means restart at g = 3 on all 90 profiles finds the same
# partition, and at g = 2 three; the g = 2 fit's covariance is at 0.07 of
# the data's variance, g = 1's at 0.78.
test_that("the start settings and the degenerate tolerance reach the search and resume", {
  args <- list(y = sim3$y, times = sim3$times, nstart = 6, seed = 1)
  fit <- function(g, ...) suppressWarnings(do.call(corvane, c(args, list(g = g,
                                               control = corvane_control(...)))))
  two <- fit(2)
  # One restart per space: one k-means start each, and Ward's, fewer than
  # the distinct partitions of 20 restarts.
  one <- fit(2, restarts = 1)$criteria$starts
  expect_lte(one, 3L)
  expect_lt(one, two$criteria$starts)
  # The restarts on 30 of the 90 profiles, refined on all, reach partitions
  # that all 90 do not.
  expect_identical(fit(3)$criteria$starts, 1L)
  expect_gt(fit(3, subset = 30)$criteria$starts, 1L)
  # A tolerance above the g = 2 fits' ratio flags g = 2 degenerate, and g = 1
  # is chosen, with the warning naming g = 2.
  expect_warning(d <- do.call(corvane, c(args, list(g = 1:2,
                                        control = corvane_control(degenerate = 0.3)))),
                 "g = 2: a component's covariance collapsed to 7.3e-02")
  expect_identical(d$criteria$degenerate, c(FALSE, TRUE))
  expect_identical(d$g, 1L)
  expect_identical(two$g, 2L)
  expect_warning(r <- resume(two, control = corvane_control(degenerate = 0.3)),
                 "the continued fit with g = 2 is degenerate")
  expect_true(is_degenerate(r))
  expect_false(is_degenerate(resume(two, control = corvane_control(degenerate = 0.01))))
})

test_that("corvane_control() refuses bad settings with the reason", {
  cases <- list(
    list(args = list(itmax = 0), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(itmax = 2.5), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(itmax = NA), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(itmax = "10"), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(itmax = 1:2), msg = "'itmax' must be one whole number >= 1"),
    list(args = list(itmax = Inf), msg = "'itmax' = Inf is too large: at most 1e7 iterations"),
    list(args = list(itmax = 2e7), msg = "'itmax' = 2e\\+07 is too large: at most 1e7 iterations \\(the log-likelihood of every iteration is kept"),
    list(args = list(tol = -1), msg = "'tol' must be one finite number >= 0"),
    list(args = list(tol = NaN), msg = "'tol' must be one finite number >= 0"),
    list(args = list(tol = c(1e-6, 1e-8)), msg = "'tol' must be one finite number >= 0"),
    list(args = list(method = "newton"), msg = "'method' must be \"em\" or \"squarem\""),
    list(args = list(method = NA_character_), msg = "'method' must be \"em\" or \"squarem\""),
    list(args = list(method = 1), msg = "'method' must be \"em\" or \"squarem\""),
    list(args = list(neighbours = NA), msg = "'neighbours' must be TRUE or FALSE"),
    list(args = list(neighbours = "yes"), msg = "'neighbours' must be TRUE or FALSE"),
    list(args = list(short = 5), msg = "'short' must be NULL or two whole numbers >= 1: iterations and starts kept"),
    list(args = list(short = c(5, 0)), msg = "'short' must be NULL or two whole numbers >= 1"),
    list(args = list(short = c(5.5, 2)), msg = "'short' must be NULL or two whole numbers >= 1"),
    list(args = list(short = c(5, NA)), msg = "'short' must be NULL or two whole numbers >= 1"),
    list(args = list(burst = -1), msg = "'burst' must be one whole number >= 0"),
    list(args = list(burst = 2.5), msg = "'burst' must be one whole number >= 0"),
    list(args = list(random = NA), msg = "'random' must be one whole number >= 0"),
    list(args = list(random = c(1, 2)), msg = "'random' must be one whole number >= 0"),
    list(args = list(subset = 0), msg = "'subset' must be one whole number >= 1"),
    list(args = list(subset = 100.5), msg = "'subset' must be one whole number >= 1"),
    list(args = list(restarts = NA), msg = "'restarts' must be one whole number >= 1"),
    list(args = list(restarts = c(5, 6)), msg = "'restarts' must be one whole number >= 1"),
    list(args = list(boundary = 0), msg = "'boundary' must be one number between 0 and 1"),
    list(args = list(boundary = NA), msg = "'boundary' must be one number between 0 and 1"),
    list(args = list(degenerate = 1), msg = "'degenerate' must be one number between 0 and 1"),
    list(args = list(degenerate = "1e-6"), msg = "'degenerate' must be one number between 0 and 1")
  )
  for (cs in cases) {
    info <- deparse(cs$args)
    expect_error(do.call(corvane_control, cs$args), cs$msg, info = info)
    # corvane() checks a control given as a plain list the same way.
    expect_error(corvane(sim3$y, g = 2, control = cs$args), cs$msg, info = info)
  }
  expect_error(corvane(sim3$y, g = 2, control = list(iters = 5)),
               "'control' holds 'iters'; corvane_control\\(\\) takes itmax, tol, method, short, burst, random")
  expect_error(corvane(sim3$y, g = 2, control = 5), "'control' must be made by corvane_control\\(\\)")
})

test_that("the control reaches the fit and is kept in it", {
  args <- list(y = sim3$y, g = 3, times = sim3$times, nstart = 2, seed = 1)
  f <- suppressWarnings(do.call(corvane, c(args, list(control = corvane_control(itmax = 7)))))
  expect_identical(f$iterations, 7L)
  expect_length(f$lk, 7L)
  expect_identical(f$itmax, 7L)
  expect_identical(f$control, corvane_control(itmax = 7))
  sq <- do.call(corvane, c(args, list(control = list(method = "squarem", tol = 1e-8))))
  expect_identical(sq$method, "squarem")
  expect_identical(sq$tol, 1e-8)
  expect_identical(sq$control$method, "squarem")
})

test_that("the old run arguments still work, with a warning naming the replacement", {
  args <- list(y = sim3$y, g = 3, times = sim3$times, nstart = 2, seed = 1)
  cases <- list(
    list(old = list(itmax = 7), new = list(itmax = 7),
         msg = "corvane(itmax = ) is deprecated; use control = corvane_control(itmax = )"),
    list(old = list(tol = 1e-3), new = list(tol = 1e-3),
         msg = "corvane(tol = ) is deprecated; use control = corvane_control(tol = )"),
    list(old = list(method = "squarem", short = c(5, 1)),
         new = list(method = "squarem", short = c(5, 1)),
         msg = "corvane(method = , short = ) is deprecated; use control = corvane_control(method = , short = )")
  )
  for (cs in cases) {
    msgs <- character(0)
    f_old <- withCallingHandlers(do.call(corvane, c(args, cs$old)),
                                 warning = function(w) {
                                   msgs <<- c(msgs, conditionMessage(w))
                                   invokeRestart("muffleWarning")
                                 })
    f_new <- suppressWarnings(do.call(corvane, c(args, list(control = do.call(corvane_control, cs$new)))))
    expect_identical(msgs[1], cs$msg, info = cs$msg)
    expect_identical(f_old$lk, f_new$lk, info = cs$msg)
    expect_identical(f_old$control, f_new$control, info = cs$msg)
  }
  # An old argument overrides the same setting of the control.
  f <- suppressWarnings(do.call(corvane, c(args, list(itmax = 6,
                                control = corvane_control(itmax = 500, tol = 1e-3)))))
  expect_identical(f$control, corvane_control(itmax = 6, tol = 1e-3))
  expect_identical(f$iterations, 6L)
  expect_error(suppressWarnings(do.call(corvane, c(args, list(itmax = 2.5)))),
               "'itmax' must be one whole number >= 1")
})

test_that("flags must be one TRUE or FALSE", {
  cases <- list(
    list(args = list(shared = NA), msg = "'shared' must be TRUE or FALSE"),
    list(args = list(shared = "yes"), msg = "'shared' must be TRUE or FALSE"),
    list(args = list(drop_incomplete = NA), msg = "'drop_incomplete' must be TRUE or FALSE"),
    list(args = list(drop_incomplete = c(TRUE, FALSE)), msg = "'drop_incomplete' must be TRUE or FALSE"),
    list(args = list(drop_incomplete = 1), msg = "'drop_incomplete' must be TRUE or FALSE"),
    list(args = list(verbose = NA), msg = "'verbose' must be TRUE or FALSE"),
    list(args = list(verbose = "no"), msg = "'verbose' must be TRUE or FALSE"),
    list(args = list(verbose = logical(0)), msg = "'verbose' must be TRUE or FALSE")
  )
  for (cs in cases)
    expect_error(do.call(corvane, c(list(y = sim3$y, g = 2, times = sim3$times), cs$args)), cs$msg,
                 info = deparse(cs$args))
})

test_that("a warm start's g overrides a given g, with a warning only when g was given", {
  fit <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 2, seed = 1)
  cases <- list(
    list(g = NA, warn = NULL),
    list(g = 3, warn = NULL),
    list(g = 2:4, warn = "'start' has g = 3 components; g = 2:4 is ignored"),
    list(g = c(2, 5), warn = "'start' has g = 3 components; g = 2, 5 is ignored"),
    list(g = 2, warn = "'start' has g = 3 components; g = 2 is ignored")
  )
  for (cs in cases) {
    args <- list(y = sim3$y, times = sim3$times, start = fit)
    # NA stands for g left out.
    if (!anyNA(cs$g)) args$g <- cs$g
    msgs <- character(0)
    f <- withCallingHandlers(do.call(corvane, args), warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    info <- paste(deparse(args$g), collapse = "")
    expect_identical(f$g, 3L, info = info)
    expect_identical(grep("^'start' has", msgs, value = TRUE),
                     if (is.null(cs$warn)) character(0) else cs$warn, info = info)
  }
  # The list form of a start is checked the same way.
  st <- fit$parameters[c("pro", "beta", "sigma")]
  expect_warning(corvane(sim3$y, times = sim3$times, start = st, g = 4:6),
                 "'start' has g = 3 components; g = 4:6 is ignored", fixed = TRUE)
})

test_that("simulate_profiles() draws from its seed alone, or from the session's stream", {
  set.seed(3)
  before <- .Random.seed
  a <- simulate_profiles(n = 10, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(simulate_profiles(n = 10, seed = 5), a)
  set.seed(9)
  b <- simulate_profiles(n = 10, seed = NULL)
  set.seed(9)
  expect_identical(simulate_profiles(n = 10, seed = NULL), b)
  expect_false(identical(b$y, a$y))
  expect_false(identical(.Random.seed, before))
})
