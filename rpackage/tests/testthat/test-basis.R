set.seed(505)

test_that("each basis reproduces the functions in its span at new points", {
  t <- seq(0, 20, by = 2)
  new <- c(0.5, 3.3, 9.9, 17.2)
  cases <- list(
    poly = list(b = poly_basis(t, 3), f = function(s) 1 - 0.5 * s + 0.02 * s^3),
    bspline = list(b = bspline_basis(t, df = 6),
                   f = function(s) 2 + 0.3 * s - 0.01 * s^2 + 0.001 * s^3),
    fourier = list(b = fourier_basis(t, period = 14, harmonics = 2),
                   f = function(s) 1 + sin(2 * pi * s / 14) - 0.5 * cos(4 * pi * s / 14))
  )
  for (nm in names(cases)) {
    b <- cases[[nm]]$b
    f <- cases[[nm]]$f
    coef <- qr.solve(b, f(t))
    expect_equal(drop(unclass(predict(b, new)) %*% coef), f(new),
                 tolerance = 1e-8, info = nm)
    expect_equal(unclass(predict(b, t)), unclass(b), info = nm,
                 ignore_attr = TRUE)
  }
})

test_that("bases in a formula keep their parameters on new points", {
  t <- seq(0, 20, by = 2)
  tt <- stats::terms(stats::model.frame(~ poly_basis(times, 2, intercept = FALSE) +
                                          bspline_basis(times, df = 5, intercept = FALSE),
                                        data.frame(times = t)))
  new <- data.frame(times = c(1, 7, 15))
  mm <- stats::model.matrix(stats::delete.response(tt), new)
  direct <- cbind(1, unclass(predict(poly_basis(t, 2, intercept = FALSE), new$times)),
                  unclass(predict(bspline_basis(t, df = 5, intercept = FALSE), new$times)))
  expect_equal(unname(mm), unname(direct), ignore_attr = TRUE)
})

test_that("basis arguments are checked", {
  cases <- list(
    list(quote(poly_basis(1:3, degree = 3)), "'degree' (3) must be less than the number of distinct times (3)"),
    list(quote(poly_basis(1:5, degree = -1)), "'degree' must be one whole number >= 0"),
    list(quote(poly_basis(1:5, degree = 1.5)), "'degree' must be one whole number >= 0"),
    list(quote(poly_basis(1:5, degree = NA)), "'degree' must be one whole number >= 0"),
    list(quote(fourier_basis(1:10)), "'period' must be one positive number"),
    list(quote(fourier_basis(1:10, period = -2)), "'period' must be one positive number"),
    list(quote(fourier_basis(1:10, period = 5, harmonics = 0)), "'harmonics' must be one whole number >= 1"),
    list(quote(fourier_basis(1:10, period = 5, harmonics = NA)), "'harmonics' must be one whole number >= 1"),
    list(quote(fourier_basis(1:10, period = 5, harmonics = 1:2)), "'harmonics' must be one whole number >= 1"),
    list(quote(poly_basis(c(1, NA, 3, Inf))), "2 of its 4 values are missing or non-finite"),
    list(quote(bspline_basis(letters)), "(it is character of length 26)"),
    list(quote(fourier_basis(numeric(0), period = 3)), "(it is numeric of length 0)")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
