set.seed(10)

# The calls (routine name and arguments) of the display list of the last
# page a plot draws.
calls_of <- function(expr, width = 9, height = 7) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  lapply(grDevices::recordPlot()[[1]], function(e)
    list(name = e[[2]][[1]]$name, args = as.list(e[[2]])[-1]))
}
of <- function(calls, name) Filter(function(e) e$name == name, calls)
strings <- function(calls)
  unlist(lapply(calls, function(e) Filter(is.character, e$args)))

fit2 <- corvane(sim3$y, g = 2:4, times = sim3$times, nstart = 3, seed = 1)

test_that("the profile legend is in words and names the bands; each mean curve has its band", {
  calls <- calls_of(plot(fit2, "profiles"))
  txt <- strings(calls)
  expect_true(all(c("profiles of the cluster", "cluster mean",
                    "95 % pointwise band of the mean") %in% txt))
  expect_false(any(grepl("beta|x b", txt)))
  bands <- of(calls, "C_polygon")
  expect_length(bands, 3L)
  # The band of cluster 2 is its mean curve +- 1.96 se on the plotting grid.
  grid <- seq(min(sim3$times), max(sim3$times), length.out = 200L)
  ci <- confint(fit2, "curves", times = grid)
  ci <- ci[ci$cluster == 2, ]
  expect_equal(bands[[2]]$args[[2]], c(ci$lower, rev(ci$upper)), tolerance = 1e-10)
  # Another level, and none.
  txt80 <- strings(calls_of(plot(fit2, "profiles", level = 0.8)))
  expect_true("80 % pointwise band of the mean" %in% txt80)
  off <- calls_of(plot(fit2, "profiles", bands = FALSE))
  expect_length(of(off, "C_polygon"), 0L)
  expect_false(any(grepl("band", strings(off))))
  expect_error(plot(fit2, bands = NA), "'bands' must be TRUE or FALSE")
  expect_error(plot(fit2, level = 1.5), "'level' must be one number")
  # With a shared effect the points of the mean with it are named in words.
  sim <- simulate_profiles(n = 40, g = 2, m = 8, sd_c = 0.5, seed = 3)
  fsh <- corvane(sim$y, g = 2, times = sim$times, shared = TRUE, v = diag(8),
                 nstart = 3, seed = 1)
  expect_true("mean with the cluster's shared effect" %in%
                strings(calls_of(plot(fsh, "profiles"))))
})

test_that("a panel note is wrapped to its panel and sits above the values", {
  vals <- cbind(c(5, 3, 2, 1.5), c(6, 4, 3, 2.8))
  long <- paste("BIC is lowest at the largest g tried: more components may keep",
                "fitting a continuum; see select_g()\ndegenerate fits (x) at g = 4 are left out")
  for (layout in list(c(1, 1), c(3, 3), c(4, 4))) {
    grDevices::pdf(NULL, width = 9, height = 7)
    graphics::par(mfrow = layout, mar = c(4.5, 5, 3, 1))
    note <- corvane:::panel_note(long, vals)
    lines <- strsplit(note$text, "\n", fixed = TRUE)[[1]]
    w <- graphics::strwidth(lines, units = "inches", cex = note$cex)
    pin <- graphics::par("pin")
    graphics::plot(seq_len(4), vals[, 1], ylim = note$ylim)
    usr <- graphics::par("usr")
    # The lowest line of the note ends above the largest value.
    h <- graphics::strheight("Mg", cex = note$cex) * 1.25 * length(lines)
    grDevices::dev.off()
    expect_true(all(w <= 0.96 * pin[1]), info = paste(layout, collapse = "x"))
    expect_gte(length(lines), 2L)
    expect_gt(usr[4] - 0.01 * diff(usr[3:4]) - h, max(vals),
              label = paste("the note's lowest point on a grid", paste(layout, collapse = "x")))
  }
  expect_equal(corvane:::panel_note(NULL, vals)$ylim, range(vals))
})

test_that("titles and axis labels shrink to fit a crowded page", {
  grDevices::pdf(NULL, width = 9, height = 7)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(4, 4), mar = c(4.5, 4.5, 3, 1))
  graphics::plot.new()
  long <- "a title that is far too long for one of sixteen panels on the page"
  cex <- corvane:::fit_cex(long, "main")
  expect_lt(cex, graphics::par("cex.main"))
  expect_lte(graphics::strwidth(long, units = "inches", cex = cex,
                                font = graphics::par("font.main")),
             0.96 * graphics::par("fin")[1] + 1e-9)
  lab <- "a y label longer than the height of the panel"
  cy <- corvane:::fit_cex(lab, "ylab")
  expect_lte(graphics::strwidth(lab, units = "inches", cex = cy),
             0.98 * graphics::par("pin")[2] + 1e-9)
  expect_identical(corvane:::fit_cex("g", "main"), graphics::par("cex.main"))
})

test_that("the uncertainty panel labels every cluster, however small", {
  # Clusters 1 and 2 shrunk to one profile each: their labels
  # would overlap their neighbours' and axis() would drop them.
  f <- corvane(sim3$y, g = 3, times = sim3$times, nstart = 3, seed = 1)
  f$classification[f$classification == 1] <- 3L
  f$classification[1] <- 1L
  f$classification[which(f$classification == 2)[-1]] <- 3L
  for (onepage in c(FALSE, TRUE)) {
    calls <- calls_of(plot(f, if (onepage) c("profiles", "criteria", "uncertainty")
                           else "uncertainty"))
    labs <- Filter(function(e) length(e$args[[1]]) == 3L, of(calls, "C_mtext"))
    expect_length(labs, 1L)
    expect_setequal(labs[[1]]$args[[1]], as.character(1:3))
    # On two lines where they would touch.
    expect_length(unique(labs[[1]]$args[[3]]), 2L)
    expect_true("profiles, by cluster (1 to 3)" %in% strings(calls))
  }
  # With room, the labels say "cluster k" on one line.
  calls <- calls_of(plot(fit2, "uncertainty"))
  labs <- Filter(function(e) length(e$args[[1]]) == 3L, of(calls, "C_mtext"))
  expect_identical(labs[[1]]$args[[1]], paste("cluster", 1:3))
  expect_length(unique(labs[[1]]$args[[3]]), 1L)
  # Every posterior above 0.999: said inside the panel.
  expect_true("every profile is classified with a posterior above 0.999" %in% strings(calls))
})

test_that("the criteria note is drawn inside the panel and the legend in a free corner", {
  sim <- simulate_profiles(n = 60, g = 3, seed = 2)
  top <- suppressWarnings(corvane(sim$y, g = 1:2, times = sim$times, nstart = 2, seed = 1))
  for (what in list("criteria", c("profiles", "criteria", "uncertainty"))) {
    calls <- calls_of(plot(top, what))
    note <- Filter(function(e) any(grepl("^BIC is lowest", e$args[[2]])), of(calls, "C_text"))
    expect_length(note, 1L)
    # Not in the margin, where mtext would put it.
    expect_false(any(grepl("BIC is lowest", strings(of(calls, "C_mtext")))))
  }
})
