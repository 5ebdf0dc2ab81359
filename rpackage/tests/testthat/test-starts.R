# Starting values from a partition: the error variances of a class too small
# to estimate them, and the words for a g whose every start failed in a model
# whose likelihood has no maximum.

set.seed(404)

test_that("a class too small for its variances starts at the data's column variances", {
  y <- sim3$y
  m <- ncol(y)
  cl <- c(rep(1L, 44), 3L, rep(2L, 45))
  cv <- apply(y, 2, stats::var)
  # The residual mean of class k per error group, as start_from_partition
  # computes it with no floor.
  own <- function(des, k) {
    yk <- y[cl == k, , drop = FALSE]
    b <- qr.coef(qr(des$x), colMeans(yk))
    r <- yk - rep(drop(des$x %*% b), each = nrow(yk))
    drop(colSums(r^2) %*% des$w) / (nrow(yk) * colSums(des$w))
  }
  free <- list(x = diag(m), u = matrix(1, m, 1), v = diag(m), w = diag(m))
  basis <- list(x = corvane:::default_x(sim3$times), u = matrix(1, m, 1),
                v = diag(m), w = matrix(1, m, 1))
  cases <- list(
    # Free means fit the single profile of class 3 exactly: no residual
    # degree of freedom for its 12 variances.
    free_means_per_time = list(des = free, small = TRUE,
                               floor = cv),
    # The same with one error group: 0 residual degrees of freedom.
    free_means_one_group = list(des = modifyList(free, list(w = matrix(1, m, 1))),
                                small = TRUE, floor = mean(cv)),
    # A B-spline mean leaves 12 - 6 residual degrees of freedom for one
    # variance: the class estimates its own.
    basis_one_group = list(des = basis, small = FALSE))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    st <- corvane:::start_from_partition(y, cs$des, cl, 3L, 1e-6)
    expect_equal(st$sigma[, 1], own(cs$des, 1), tolerance = 1e-12, info = nm)
    expect_equal(st$sigma[, 2], own(cs$des, 2), tolerance = 1e-12, info = nm)
    if (cs$small) expect_equal(st$sigma[, 3], unname(cs$floor), tolerance = 1e-12, info = nm)
    else expect_equal(st$sigma[, 3], own(cs$des, 3), tolerance = 1e-12, info = nm)
  }
  # With missing cells the degrees of freedom are the class's observed
  # cells less p: class 3's profile with a gap still has none under free means.
  yg <- y
  yg[45, 2] <- NA
  yg[1, 5] <- NA
  st <- corvane:::start_from_partition(yg, free, cl, 3L, 1e-6)
  expect_equal(st$sigma[, 3], unname(apply(yg, 2, stats::var, na.rm = TRUE)),
               tolerance = 1e-12)
})

test_that("a g whose every start fails in a model without a likelihood maximum says why", {
  m <- 5L
  des <- function(x, u = matrix(1, m, 1)) list(x = x, u = u)
  line <- cbind(1, seq_len(m))
  cases <- list(
    list(d = des(diag(m)), ctl = list(ncov = 0L, equal = 0L), unbounded = TRUE),
    list(d = des(diag(m)), ctl = list(ncov = 0L, equal = 1L), unbounded = FALSE),
    list(d = des(line), ctl = list(ncov = 0L, equal = 0L), unbounded = FALSE),
    # x and u together span every profile: a component fits one exactly
    # through its mean and the profile's own effect.
    list(d = des(line, outer(seq_len(m), 2:4, `^`)),
         ctl = list(ncov = 1L, equal = 0L), unbounded = TRUE),
    list(d = des(line, outer(seq_len(m), 2:3, `^`)),
         ctl = list(ncov = 1L, equal = 0L), unbounded = FALSE),
    list(d = des(line, outer(seq_len(m), 2:4, `^`)),
         ctl = list(ncov = 0L, equal = 0L), unbounded = FALSE))
  for (i in seq_along(cases))
    expect_identical(corvane:::unbounded_model(cases[[i]]$d, cases[[i]]$ctl),
                     cases[[i]]$unbounded, info = i)
  # nlme's BodyWeight, 16 rats at 11 days, under free means with one error
  # variance per day and no profile effect: at g = 5 some component always
  # takes one rat.
  bw <- nlme::BodyWeight
  y <- matrix(bw$weight, ncol = 11, byrow = TRUE)
  expect_warning(fit <- corvane(y, g = 1:5, times = sort(unique(bw$Time)), x = diag(11),
                                w = "per-time", ncov = "none", seed = 1, verbose = FALSE),
                 "at g = 5 no start survived: .* grows without bound")
  expect_true(is.na(fit$criteria$loglik[5]))
  expect_false(is.na(fit$criteria$loglik[2]))
})

test_that("the compiled k-means gives stats::kmeans's partition, centres and sums", {
  # Well separated, overlapping and tied data (rounded values), from centres
  # drawn among the rows, as the refinement of the restarts takes them.
  draw <- function(n, p, k, sep, digits = NULL) {
    z <- matrix(stats::rnorm(n * p), n, p) +
      matrix(rep(stats::rnorm(k * p, sd = sep), length.out = n * p), n, p)
    if (!is.null(digits)) z <- round(z, digits)
    z
  }
  cases <- list(
    separated = list(z = draw(300, 4, 3, 4), k = 3L),
    overlapping = list(z = draw(500, 24, 5, 0.5), k = 5L),
    ties = list(z = draw(200, 2, 4, 1, digits = 0), k = 4L),
    one_column = list(z = draw(120, 1, 2, 2), k = 2L),
    many_classes = list(z = draw(400, 3, 7, 1), k = 7L),
    # Values beyond 1e100, where each distance is summed with AS 136's stop
    # at the bound rather than in full.
    huge = list(z = draw(300, 4, 3, 1) * 1e120, k = 3L)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    repeat {
      cen <- cs$z[sample.int(nrow(cs$z), cs$k), , drop = FALSE]
      if (!anyDuplicated(cen)) break
    }
    ref <- suppressWarnings(stats::kmeans(cs$z, cen, iter.max = 50L))
    got <- corvane:::kmeans_hw(cs$z, cen, iter.max = 50L)
    expect_identical(got$cluster, unname(ref$cluster), info = nm)
    expect_identical(got$centers, unname(ref$centers), info = nm)
    expect_identical(got$withinss, ref$withinss, info = nm)
    expect_identical(got$tot.withinss, ref$tot.withinss, info = nm)
  }
  # A limit of one iteration stops both at the same point.
  z <- cases$overlapping$z
  cen <- z[1:5, ]
  expect_identical(corvane:::kmeans_hw(z, cen, iter.max = 1L)$cluster,
                   unname(suppressWarnings(stats::kmeans(z, cen, iter.max = 1L))$cluster))
})

test_that("the compiled k-means refuses what stats::kmeans refuses, with its words", {
  z <- cbind(c(0, 0.1, 0.2, 10, 10.1), c(0, 0, 0, 0, 0))
  errs <- list(
    not_distinct = list(cen = z[c(1, 1), ]),
    # The far centre takes no row in the first assignment.
    empty = list(cen = rbind(c(0, 0), c(5, 0), c(100, 0))),
    too_many = list(cen = cbind(1:5, 0))
  )
  for (nm in names(errs)) {
    ref <- tryCatch(stats::kmeans(z, errs[[nm]]$cen), error = conditionMessage)
    got <- tryCatch(corvane:::kmeans_hw(z, errs[[nm]]$cen), error = conditionMessage)
    expect_type(ref, "character")
    expect_identical(got, ref, info = nm)
  }
})

test_that("k-means++ seeding draws the rows the per-row distance formula draws", {
  # The seeding takes its distances in compiled code; the reference takes
  # each row's squared distance to the new centre in R.
  direct <- function(z, g) {
    n <- nrow(z)
    idx <- sample.int(n, 1L)
    d2 <- rowSums((z - rep(z[idx, ], each = n))^2)
    for (k in seq_len(g - 1L)) {
      if (!(sum(d2) > 0)) return(NULL)
      i <- sample.int(n, 1L, prob = d2)
      idx <- c(idx, i)
      d2 <- pmin(d2, rowSums((z - rep(z[i, ], each = n))^2))
    }
    z[idx, , drop = FALSE]
  }
  set.seed(4)
  cases <- list(
    one_column = list(z = matrix(rnorm(60), 60, 1), g = 3L),
    wide = list(z = matrix(rnorm(300 * 24, sd = 50), 300, 24), g = 7L),
    # More than 10 000 rows, where rowSums accumulates on the heap.
    long = list(z = matrix(rnorm(12000 * 3, sd = 1e-3), 12000, 3), g = 5L),
    # Whole numbers on a small grid: many rows at the same distance, so that
    # draws land among tied probabilities, where the row drawn depends on
    # sample.int's order among equal values.
    tied = list(z = matrix(round(rnorm(400 * 2)), 400, 2), g = 6L),
    # Two distinct rows: no third centre.
    too_few = list(z = matrix(rep(c(0, 1), each = 10), 20, 2), g = 3L)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (seed in c(9, 1:12)) {
      ref <- corvane:::with_seed(seed, list(direct(cs$z, cs$g), stats::runif(1)))
      got <- corvane:::with_seed(seed, list(corvane:::kmeanspp_centers(cs$z, cs$g),
                                            stats::runif(1)))
      # The same rows, and the generator left in the same state.
      expect_identical(got, ref, info = sprintf("%s, seed %d", nm, seed))
    }
  }
  expect_null(corvane:::with_seed(9, corvane:::kmeanspp_centers(cases$too_few$z, 3L)))
})

test_that("the partitions' agreement and Ward's nearest means are the direct formulas", {
  # The agreement counted by tabulate is adjusted_rand's, bit for bit, on
  # canonical labels; other labels go to adjusted_rand itself.
  set.seed(5)
  a <- corvane:::canonical_labels(sample(4L, 500, TRUE))
  moved <- a
  moved[1:3] <- (a[1:3] %% 4L) + 1L
  labels <- list(same = list(a, a), moved = list(a, moved),
                 finer = list(a, corvane:::canonical_labels(sample(7L, 500, TRUE))),
                 one_class = list(rep(1L, 500), a), gaps = list(a * 2L, moved),
                 doubles = list(as.numeric(a), moved))
  for (nm in names(labels)) {
    ab <- labels[[nm]]
    expect_identical(corvane:::labels_rand(ab[[1L]], ab[[2L]]),
                     adjusted_rand(ab[[1L]], ab[[2L]]), info = nm)
  }
  # Labels in order of first appearance: the compiled pass and the
  # fallback are match(cl, unique(cl)).
  cls <- list(a = sample(6L, 300, TRUE), one = 3L, gap = c(5L, 5L, 2L, 9L),
              doubles = c(2, 2, 1), na = c(2L, NA, 1L, 2L), zero = c(0L, 2L, 0L),
              large = c(1000L, 1L))
  for (nm in names(cls))
    expect_identical(corvane:::canonical_labels(cls[[nm]]), match(cls[[nm]], unique(cls[[nm]])),
                     info = nm)
  # Ward's partition: every profile in the class of the nearest mean curve,
  # by the whole n by g matrix of squared distances; in blocks of 7 rows and
  # in one block.
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, NULL)
  sp <- corvane:::partition_spaces(sim3$y, des)
  # A tree of 30 of the 90 profiles, so that 60 are placed by their means.
  sp$tree <- corvane:::ward_tree(sp$curves, nsub = 30L)
  direct <- function(spaces, g) {
    tr <- spaces$tree
    cut <- stats::cutree(tr$tree, g)
    z <- spaces$curves
    cen <- rowsum(z[tr$rows, , drop = FALSE], cut) / as.vector(table(cut))
    d2 <- outer(rowSums(z^2), rowSums(cen^2), "+") - 2 * tcrossprod(z, cen)
    cl <- max.col(-d2, "first")
    cl[tr$rows] <- cut
    corvane:::canonical_labels(cl)
  }
  for (g in 2:5) {
    expect_identical(corvane:::ward_partition(sp, g, block = 7L), direct(sp, g), info = g)
    expect_identical(corvane:::ward_partition(sp, g), direct(sp, g), info = g)
  }
})

test_that("a partition's starting values and the column variances are the per-class formulas", {
  y <- sim3$y
  des <- corvane:::build_designs(sim3$times, NULL, NULL, NULL, "per-time")
  cl <- rep_len(1:3, nrow(y))
  st <- corvane:::start_from_partition(y, des, cl, 3L, 1e-6)
  for (k in 1:3) {
    yk <- y[cl == k, , drop = FALSE]
    b <- solve(crossprod(des$x), crossprod(des$x, colMeans(yk)))
    r <- yk - rep(drop(des$x %*% b), each = nrow(yk))
    expect_equal(st$beta[, k], unname(drop(b)), tolerance = 1e-12, info = k)
    expect_equal(st$sigma[, k], unname(pmax(drop(colSums(r^2) %*% des$w) /
                                              (nrow(yk) * colSums(des$w)), 1e-6)),
                 tolerance = 1e-12, info = k)
  }
  expect_identical(st$pro, tabulate(cl, 3) / nrow(y))
  expect_equal(corvane:::mean_column_variance(y), mean(apply(y, 2, stats::var)),
               tolerance = 1e-12)
  # With missing cells each column's variance is over its observed cells; a
  # column with fewer than two is left out.
  yg <- y
  yg[1:5, 2] <- NA
  yg[-1, 4] <- NA
  v <- apply(yg, 2, function(a) if (sum(!is.na(a)) < 2L) NA else stats::var(a, na.rm = TRUE))
  expect_equal(corvane:::mean_column_variance(yg), mean(v, na.rm = TRUE), tolerance = 1e-12)
})
