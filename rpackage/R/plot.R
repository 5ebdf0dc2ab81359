#' Plot a corvane fit
#'
#' `"profiles"`: one panel per cluster with its profiles in faint lines and
#' the fitted mean curve \eqn{x\beta_k}{x beta_k} (a smooth curve when `x` came
#' from a basis helper or a formula, else through the design points); when the
#' shared effect is in the model, points mark the cluster mean with its
#' predicted shared effect, \eqn{x\beta_k + v\hat c_k}{x beta_k + v chat_k}.
#' With more than `max_profiles` profiles, the panels draw a random subsample
#' of `max_profiles` of them (the same subsample on every call, drawn without
#' touching the random number stream of the session) and the legend says how
#' many are shown; the mean curves and the cluster sizes in the panel titles
#' always use every profile. With `bands = TRUE` (the default) each mean
#' curve carries its pointwise `level` confidence band, \eqn{x(t)\beta_k \pm
#' z\,\mathrm{se}}{x(t) beta_k +- z se}, from the covariance of
#' \eqn{\beta_k}{beta_k} given the variance parameters (see
#' [vcov.corvane()]; computed in R from the fitted parameters, as cheap as
#' one pass over the patterns of observed cells); with many profiles per
#' cluster the band is often narrower than the line.
#' `"criteria"`: BIC, AIC and ICL against g, with the chosen g marked; for a
#' fit over several candidate models, the fit's criterion against g with one
#' line per model and the chosen (model, g) marked. Degenerate fits (see
#' **Degenerate fits** in [corvane()]) are left out of the lines and marked
#' with a cross on the g axis; when the chosen g is the largest tried, a note
#' under the title says that the criterion may still be falling because the
#' profiles form a continuum, and points to [select_g()] (see
#' **Over-splitting** in [corvane()]).
#' `"uncertainty"`: the classification uncertainty `1 - max_k z` of every
#' profile, grouped by cluster and sorted. `"loglik"`: the log-likelihood over
#' the EM iterations of the chosen fit.
#'
#' When `what` names several plots, they go either on one page, as panels of
#' one grid (the cluster panels of `"profiles"` first), or on one page each.
#' One page is the default on a non-interactive device (a file device such as
#' [grDevices::png()] or [grDevices::pdf()], or a report), where a page
#' replacing the previous one would lose it; on an interactive device each
#' plot gets its own page and, with `ask = TRUE` (the default there), the
#' device waits before showing the next.
#'
#' @param x a `"corvane"` fit.
#' @param what one or more of `"profiles"`, `"criteria"`, `"uncertainty"`,
#'   `"loglik"`.
#' @param ask whether to wait before each new page; by default when more than
#'   one page goes to an interactive device. Ignored when the plots share one
#'   page.
#' @param onepage whether several plots share one page; by default when the
#'   device is not interactive.
#' @param max_profiles the largest number of profiles the profile panels draw;
#'   beyond it they draw a random subsample of this size.
#' @param xlab,ylab axis labels of the profile panels.
#' @param col colours of the clusters.
#' @param bands whether the profile panels draw the pointwise confidence band
#'   of each mean curve.
#' @param level the confidence level of the bands.
#' @param ... further graphical parameters passed to the profile panels.
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_profiles(n = 60, seed = 6)
#' fit <- corvane(sim$y, g = 1:4, times = sim$times, nstart = 3, seed = 1)
#' plot(fit, what = "profiles")
#' plot(fit, what = "criteria")
#' plot(fit, what = "uncertainty")
#' # All three on one page, as on any file device.
#' plot(fit, onepage = TRUE)
#' @export
plot.corvane <- function(x, what = c("profiles", "criteria", "uncertainty"),
                         ask = NULL, onepage = NULL, max_profiles = 2000,
                         xlab = "time", ylab = "response", col = NULL,
                         bands = TRUE, level = 0.95, ...) {
  what <- unique(match.arg(what, c("profiles", "criteria", "uncertainty", "loglik"),
                           several.ok = TRUE))
  max_profiles <- check_count(max_profiles, "max_profiles")
  bands <- check_flag(bands, "bands")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  band <- if (bands) level
  several <- length(what) > 1L
  if (is.null(onepage)) onepage <- several && !grDevices::dev.interactive(orNone = TRUE)
  onepage <- several && isTRUE(onepage)
  if (is.null(ask)) ask <- several && grDevices::dev.interactive(orNone = TRUE)
  if (ask && !onepage) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  if (is.null(col)) col <- cluster_colours(x$g)
  shown <- profile_subsample(nrow(x$y), max_profiles)
  prof <- "profiles" %in% what
  if (onepage) {
    # One grid for every panel; the page title and the legend of the profile
    # panels go in the outer margins once all panels are drawn.
    npanel <- sum(ifelse(what == "profiles", x$g, 1L))
    op <- graphics::par(mfrow = grDevices::n2mfrow(npanel),
                        oma = c(if (prof) 2.5 else 0, 0, 2, 0))
    on.exit(graphics::par(op), add = TRUE)
  }
  for (w in what)
    switch(w,
           profiles = plot_profiles(x, xlab, ylab, col, shown, page = !onepage,
                                    band = band, ...),
           criteria = plot_criteria(x),
           uncertainty = plot_uncertainty(x, col),
           loglik = plot_loglik(x))
  if (onepage) {
    graphics::mtext(page_title(x), outer = TRUE, cex = 1.1, font = 2, line = 0.5)
    if (prof) profile_legend(x, shown, band)
  }
  invisible(x)
}

# Rows of the profiles that the profile panels draw: all of them, or a
# sorted random subsample of `max` rows from a fixed seed, so the same call
# draws the same picture and the session's random numbers are left as they
# were.
profile_subsample <- function(n, max) {
  if (n <= max) return(seq_len(n))
  sort(with_seed(20240607L, sample.int(n, max)))
}

cluster_colours <- function(g) {
  if (g <= 1L) return("#1B5E9E")
  grDevices::hcl.colors(g, "Dark 3")
}

# The fixed-effects design on a fine grid of times, when it can be evaluated
# there (a basis helper or a formula); NULL otherwise.
x_on_grid <- function(obj, grid) {
  xt <- obj$xterms
  if (is.null(xt)) return(NULL)
  out <- tryCatch({
    if (inherits(xt, "corvane_basis")) unclass(stats::predict(xt, grid))
    else stats::model.matrix(stats::delete.response(xt),
                             data.frame(times = grid))
  }, error = function(e) NULL)
  if (is.null(out) || ncol(out) != ncol(obj$x)) return(NULL)
  out
}

# The cluster panels, one per cluster, drawing the profiles in rows `shown`.
# With `page`, they fill a page of their own with its title and legend;
# otherwise they take the next g cells of the caller's grid. `band`, a
# confidence level or NULL, adds the pointwise band of each mean curve.
plot_profiles <- function(x, xlab, ylab, col, shown, page = TRUE, band = NULL, ...) {
  g <- x$g
  times <- x$times
  par <- x$parameters
  ord <- order(times)
  grid <- seq(min(times), max(times), length.out = 200L)
  xg <- x_on_grid(x, grid)
  if (is.null(xg)) {
    grid <- times[ord]
    xg <- x$x[ord, , drop = FALSE]
  }
  curves <- xg %*% par$beta
  half <- if (!is.null(band))
    stats::qnorm(1 - (1 - band) / 2) * suppressWarnings(curve_se(x, xg))
  withc <- cluster_means(x)
  show_c <- shows_shared(x)
  ylim <- range(x$y[shown, , drop = FALSE], curves, na.rm = TRUE)
  sizes <- tabulate(x$classification, g)
  op <- if (page)
    graphics::par(mfrow = grDevices::n2mfrow(g), mar = c(4, 4, 2.5, 1),
                  oma = c(if (show_c) 2.5 else 1.5, 0, 2, 0), mgp = c(2.3, 0.7, 0))
  else graphics::par(mar = c(4, 4, 2.5, 1), mgp = c(2.3, 0.7, 0))
  on.exit(graphics::par(op), add = TRUE)
  for (k in seq_len(g)) {
    graphics::plot(range(times), ylim, type = "n", xlab = xlab, ylab = ylab,
                   main = sprintf("Cluster %d  (n = %d, %.0f%%)", k, sizes[k],
                                  100 * par$pro[k]), ...)
    graphics::grid(col = "grey88", lty = 1)
    members <- shown[x$classification[shown] == k]
    if (length(members)) {
      alpha <- min(0.5, max(0.06, 12 / length(members)))
      colk <- grDevices::adjustcolor(col[k], alpha.f = alpha)
      ym <- x$y[members, ord, drop = FALSE]
      if (!anyNA(ym))
        graphics::matlines(times[ord], t(ym), lty = 1, lwd = 0.8, col = colk)
      else
        # A profile with missing cells: its line joins its observed points.
        for (i in seq_len(nrow(ym))) {
          o <- !is.na(ym[i, ])
          graphics::lines(times[ord][o], ym[i, o], lwd = 0.8, col = colk)
        }
    }
    if (!is.null(half) && all(is.finite(half[, k])))
      graphics::polygon(c(grid, rev(grid)),
                        c(curves[, k] - half[, k], rev(curves[, k] + half[, k])),
                        col = grDevices::adjustcolor("black", alpha.f = 0.3),
                        border = NA)
    graphics::lines(grid, curves[, k], lwd = 3, col = "black")
    graphics::lines(grid, curves[, k], lwd = 1.5, col = col[k])
    if (show_c)
      graphics::points(times, withc[, k], pch = 21, bg = "white", col = "black",
                       cex = 0.9)
  }
  if (!page) return(invisible())
  graphics::mtext(page_title(x, "Profiles by cluster"), outer = TRUE, cex = 1.1,
                  font = 2, line = 0.5)
  profile_legend(x, shown, band)
}

shows_shared <- function(x) x$shared && any(x$parameters$theta > 0)

page_title <- function(x, what = "corvane fit") {
  sprintf("%s: %s (%d profiles)", what, choice_words(x, among = FALSE), nrow(x$y))
}

# The criteria plot's title: the criterion's pick, or the g selected in its
# place and the criterion's own.
choice_title <- function(x) {
  if (!fit_choice(x)$chosen) return(paste("Model choice:", choice_words(x, among = FALSE)))
  if (length(x$candidates) > 1L)
    sprintf("Model choice: %s picks '%s' with g = %d", x$criterion, x$model, x$g)
  else sprintf("Model choice: %s picks g = %d", x$criterion, x$g)
}

# The legend of the profile panels, across the bottom of the page, in
# words; it says how many profiles are drawn when the panels show a
# subsample, and the level of the bands when they are drawn.
profile_legend <- function(x, shown, band = NULL) {
  # The text of the panels' grid is scaled down with the number of panels;
  # the legend keeps that size on the whole-page overlay.
  cex <- 0.95 * graphics::par("cex")
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                mfrow = c(1, 1), new = TRUE)
  graphics::par(cex = 1)
  graphics::plot.new()
  leg <- legend_entries(x, shown, band)
  graphics::legend("bottom", legend = leg$text, col = leg$col, lty = leg$lty,
                   lwd = leg$lwd, pch = leg$pch, pt.bg = "white", pt.cex = 1.2,
                   fill = leg$fill, border = NA, horiz = TRUE, bty = "n",
                   cex = cex, inset = 0.005, x.intersp = 0.6,
                   text.width = graphics::strwidth(leg$text, cex = cex) * 1.15,
                   seg.len = 2.5)
}

# The entries of the profile legend: text, colours, line types and widths,
# symbols and fills (the band is a filled box, the rest lines or points).
legend_entries <- function(x, shown, band = NULL) {
  entry <- function(text, col = NA, lty = NA, lwd = NA, pch = NA, fill = NA)
    data.frame(text = text, col = col, lty = lty, lwd = lwd, pch = pch,
               fill = fill, stringsAsFactors = FALSE)
  n <- nrow(x$y)
  rows <- list(
    entry(if (length(shown) < n) sprintf("showing %d of %d profiles", length(shown), n)
          else "profiles of the cluster",
          col = grDevices::adjustcolor("grey40", 0.5), lty = 1, lwd = 1),
    entry("cluster mean", col = "black", lty = 1, lwd = 3),
    if (!is.null(band))
      entry(sprintf("%s pointwise band of the mean", level_words(band)),
            fill = grDevices::adjustcolor("black", alpha.f = 0.3)),
    if (shows_shared(x))
      entry("mean with the cluster's shared effect", col = "black", pch = 21))
  as.list(do.call(rbind, rows))
}

level_words <- function(level) paste0(format(100 * level, digits = 3), " %")

# The note under the criteria plot's title: the g whose fits are degenerate
# (left out of the lines, marked on the axis), and a chosen g at the top of
# the range, where the criterion may still be falling because the profiles
# form a continuum. NULL when there is nothing to say.
criteria_note <- function(x) {
  tab <- x$model_table %||% x$criteria
  lines <- character(0)
  bad <- sort(unique(tab$g[tab$degenerate %in% TRUE]))
  if (length(bad))
    lines <- c(lines, sprintf("degenerate fits (x) at g = %s are left out",
                              paste(bad, collapse = ", ")))
  gs <- tab$g
  # About the criterion's own pick, which select_g() does not change.
  best <- fit_choice(x)$best
  if (length(unique(gs)) > 1L && !is.null(best) && best$g == max(gs))
    lines <- c(lines, sprintf("%s is lowest at the largest g tried: more components may keep fitting a continuum; see select_g()",
                              x$criterion))
  if (length(lines)) paste(lines, collapse = "\n") else NULL
}

# Marks the degenerate fits of tab on the g axis of the current plot.
mark_degenerate <- function(tab) {
  bad <- unique(tab$g[tab$degenerate %in% TRUE])
  if (!length(bad)) return(invisible())
  usr <- graphics::par("usr")
  graphics::points(bad, rep(usr[3L], length(bad)), pch = 4, cex = 1.6, lwd = 2,
                   col = "#C0392B", xpd = TRUE)
}

# The character expansion at which `text` fits the width of the current
# panel (the figure region for a title, the plot region's height for a y
# label), at most 1: titles and labels shrink on a crowded page instead of
# being cut at the panel's edge.
fit_cex <- function(text, where = c("main", "ylab", "xlab")) {
  where <- match.arg(where)
  base <- switch(where, main = graphics::par("cex.main"), graphics::par("cex.lab"))
  room <- switch(where, main = 0.96 * graphics::par("fin")[1L],
                 ylab = 0.98 * graphics::par("pin")[2L],
                 xlab = 0.98 * graphics::par("pin")[1L])
  font <- if (where == "main") graphics::par("font.main") else graphics::par("font.lab")
  cex <- base
  # Font sizes are rounded by the device, so the width is not quite
  # proportional to cex: measure again after each step.
  for (i in 1:4) {
    need <- max(graphics::strwidth(text, units = "inches", cex = cex, font = font))
    if (!(need > room)) break
    cex <- cex * room / need * 0.99
  }
  cex
}

# A note drawn inside the plot region, at its top: the text wrapped to the
# width of the region (at the size of the axis labels, smaller when a word
# alone is too wide), and the y range of the panel raised so that no value lies under it. NULL
# text gives no note and the plain range. Measured before the panel is
# drawn, from the size of the panel about to be drawn (all panels of a grid
# have one size).
panel_note <- function(text, vals) {
  yr <- range(vals, na.rm = TRUE, finite = TRUE)
  if (is.null(text)) return(list(ylim = yr, text = NULL, frac = 0))
  pin <- graphics::par("pin")
  width <- 0.96 * pin[1L]
  words <- unlist(lapply(strsplit(text, "\n", fixed = TRUE)[[1L]], function(l)
    c(strsplit(l, " ", fixed = TRUE)[[1L]], "\n")))
  words <- words[-length(words)]
  wrap <- function(cex) {
    lines <- character(0)
    cur <- ""
    for (w in words) {
      if (w == "\n") { lines <- c(lines, cur); cur <- ""; next }
      longer <- if (nzchar(cur)) paste(cur, w) else w
      if (nzchar(cur) && graphics::strwidth(longer, units = "inches", cex = cex) > width) {
        lines <- c(lines, cur)
        cur <- w
      } else cur <- longer
    }
    c(lines, cur)
  }
  cex <- 1
  widest <- max(graphics::strwidth(words, units = "inches", cex = cex))
  if (widest > width) cex <- cex * width / widest
  # A note taking more than a third of a small panel is set smaller.
  repeat {
    lines <- wrap(cex)
    height <- (length(lines) + 0.6) * 1.25 *
      graphics::strheight("Mg", units = "inches", cex = cex)
    frac <- height / pin[2L]
    if (frac <= 0.35 || cex < 0.55) break
    cex <- cex * 0.85
  }
  frac <- min(0.6, frac)
  # The axis pads its range by 4 % on each side: the values keep the lower
  # 1 - frac of the region when the top is raised by this much.
  span <- diff(yr)
  if (!(span > 0)) span <- max(abs(yr[1L]), 1) * 0.1
  top <- yr[2L] + (frac + 0.04) * span / (1 - frac - 0.04) * 1.08
  list(ylim = c(yr[1L], top), text = paste(lines, collapse = "\n"), cex = cex,
       frac = frac)
}

draw_note <- function(note) {
  if (is.null(note$text)) return(invisible())
  usr <- graphics::par("usr")
  pad <- 0.02 * (usr[2L] - usr[1L])
  graphics::text(usr[1L] + pad, usr[4L] - 0.01 * (usr[4L] - usr[3L]), note$text,
                 adj = c(0, 1), cex = note$cex, col = "grey20")
}

# A legend in the corner of the plot region (below a note at the top) that
# covers the fewest of the plotted values, with the lines between them
# sampled.
corner_legend <- function(xs, vals, note, ...) {
  vals <- as.matrix(vals)
  usr <- graphics::par("usr")
  size <- graphics::legend("topright", ..., plot = FALSE)$rect
  top <- usr[4L] - note$frac * (usr[4L] - usr[3L])
  # The lines between the points, sampled at 20 points per step.
  px <- numeric(0); py <- numeric(0)
  o <- order(xs)
  for (j in seq_len(ncol(vals))) {
    ok <- is.finite(vals[o, j])
    if (sum(ok) > 1L) {
      a <- stats::approx(xs[o][ok], vals[o, j][ok], n = 20L * sum(ok))
      px <- c(px, a$x); py <- c(py, a$y)
    } else if (any(ok)) { px <- c(px, xs[o][ok]); py <- c(py, vals[o, j][ok]) }
  }
  dx <- 0.01 * (usr[2L] - usr[1L]); dy <- 0.01 * (usr[4L] - usr[3L])
  corners <- list(topright = c(usr[2L] - dx - size$w, top - dy),
                  topleft = c(usr[1L] + dx, top - dy),
                  bottomleft = c(usr[1L] + dx, usr[3L] + dy + size$h),
                  bottomright = c(usr[2L] - dx - size$w, usr[3L] + dy + size$h))
  hits <- vapply(corners, function(cn)
    sum(px >= cn[1L] - dx & px <= cn[1L] + size$w + dx &
          py <= cn[2L] + dy & py >= cn[2L] - size$h - dy), numeric(1))
  at <- corners[[which.min(hits)]]
  graphics::legend(at[1L], at[2L], ...)
}

plot_criteria <- function(x) {
  if (length(x$candidates) > 1L) return(plot_model_criteria(x))
  tab <- x$criteria
  crit <- c("BIC", "AIC", "ICL")
  vals <- as.matrix(tab[, crit])
  # A degenerate fit's criteria are those of an unbounded likelihood; drawn,
  # they would flatten every other point of the plot.
  vals[tab$degenerate %in% TRUE, ] <- NA_real_
  if (all(is.na(vals))) stop("no criterion values to plot", call. = FALSE)
  cols <- c("#1B5E9E", "#C0392B", "#2E8B57")
  op <- graphics::par(mar = c(4.5, 5, 3, 1))
  on.exit(graphics::par(op), add = TRUE)
  note <- panel_note(criteria_note(x), vals)
  main <- choice_title(x)
  graphics::matplot(tab$g, vals, type = "b", lty = 1, lwd = 2, pch = c(19, 17, 15),
                    col = cols, xaxt = "n", xlab = "number of clusters g",
                    ylab = "criterion (smaller is better)", ylim = note$ylim,
                    main = main, cex.main = fit_cex(main, "main"))
  draw_note(note)
  graphics::axis(1, at = tab$g)
  graphics::abline(v = x$g, lty = 3, col = "grey40")
  graphics::points(x$g, vals[tab$g == x$g, x$criterion], cex = 2.2, lwd = 2)
  mark_degenerate(tab)
  corner_legend(tab$g, vals, note, legend = crit, col = cols, lty = 1, lwd = 2,
                pch = c(19, 17, 15), bg = "white")
}

# The criterion of the fit against g, one line per candidate model, with the
# chosen (model, g) circled.
plot_model_criteria <- function(x) {
  crit <- x$criterion
  vals <- model_criteria(x, crit)
  bad <- x$model_table[x$model_table$degenerate %in% TRUE, , drop = FALSE]
  vals[cbind(match(as.character(bad$g), rownames(vals)),
             match(as.character(bad$model), colnames(vals)))] <- NA_real_
  if (all(is.na(vals))) stop("no criterion values to plot", call. = FALSE)
  gs <- as.integer(rownames(vals))
  nm <- colnames(vals)
  k <- length(nm)
  cols <- if (k <= 8L) c("#1B5E9E", "#C0392B", "#2E8B57", "#8E44AD", "#D68910",
                          "#17A589", "#7F8C8D", "#A04000")[seq_len(k)]
          else grDevices::hcl.colors(k, "Dark 3")
  pchs <- rep_len(c(19, 17, 15, 18, 1, 2, 0, 5), k)
  ltys <- rep_len(1:3, k)
  op <- graphics::par(mar = c(4.5, 5, 3, 1))
  on.exit(graphics::par(op), add = TRUE)
  note <- panel_note(criteria_note(x), vals)
  main <- choice_title(x)
  graphics::matplot(gs, vals, type = "b", lty = ltys, lwd = 2, pch = pchs,
                    col = cols, xaxt = "n", xlab = "number of clusters g",
                    ylab = sprintf("%s (smaller is better)", crit), ylim = note$ylim,
                    main = main, cex.main = fit_cex(main, "main"))
  draw_note(note)
  mark_degenerate(x$model_table)
  graphics::axis(1, at = gs)
  graphics::abline(v = x$g, lty = 3, col = "grey40")
  graphics::points(x$g, vals[as.character(x$g), x$model], cex = 2.2, lwd = 2)
  corner_legend(gs, vals, note, legend = nm, col = cols, lty = ltys, lwd = 2,
                pch = pchs, bg = "white", cex = if (k > 6L) 0.8 else 1)
}

plot_uncertainty <- function(x, col) {
  g <- x$g
  cl <- x$classification
  unc <- x$uncertainty
  ord <- order(cl, unc)
  op <- graphics::par(mar = c(4.5, 4.5, 3, 1))
  on.exit(graphics::par(op), add = TRUE)
  # The axis stops a little above the largest uncertainty (at most the
  # largest possible value, 1 - 1/g), so small values stay visible.
  top <- min(max(0.05, (g - 1) / g), max(1e-3, 1.15 * max(unc)))
  main <- sprintf("Classification uncertainty (mean %.3g, largest %.3g)",
                  mean(unc), max(unc))
  ylab <- "1 - largest posterior"
  graphics::plot(seq_along(ord), unc[ord], type = "h", col = col[cl[ord]],
                 ylim = c(0, top), xaxt = "n", yaxt = "n", xlab = "", ylab = ylab,
                 main = main, cex.main = fit_cex(main, "main"),
                 cex.lab = fit_cex(ylab, "ylab"))
  graphics::axis(2, at = pretty(c(0, top)),
                 labels = format(pretty(c(0, top)), scientific = FALSE, drop0trailing = TRUE))
  sizes <- tabulate(cl, g)
  ends <- cumsum(sizes)
  cluster_axis(ends - sizes / 2 + 0.5, g)
  graphics::abline(v = ends[-g] + 0.5, col = "grey70", lty = 2)
  graphics::abline(h = 0.5, col = "grey50", lty = 3)
  if (max(unc) < 1e-3) {
    usr <- graphics::par("usr")
    graphics::text(mean(usr[1:2]), mean(usr[3:4]),
                   "every profile is classified with a posterior above 0.999",
                   cex = 0.85, col = "grey30")
  }
}

# Labels of the clusters under the uncertainty plot, at the middles of
# their groups: "cluster k" when every label fits its share of the axis,
# else the numbers alone, on two staggered lines where even they would
# touch; every label is drawn (axis() would drop the ones that overlap).
cluster_axis <- function(mids, g) {
  usr <- graphics::par("usr")
  cex <- if (g > 6L) 0.8 else 0.9
  fits <- function(lab) {
    w <- graphics::strwidth(lab, cex = cex) * 1.15
    g < 2L || all(diff(mids) >= (w[-1L] + w[-g]) / 2) &&
      mids[1L] - w[1L] / 2 >= usr[1L] && mids[g] + w[g] / 2 <= usr[2L]
  }
  long <- paste("cluster", seq_len(g))
  lab <- if (fits(long)) long else as.character(seq_len(g))
  stagger <- !fits(lab)
  line <- if (stagger) rep_len(c(0.3, 1.1), g) else rep(0.4, g)
  # (mtext's cex is absolute, strwidth's relative to par("cex"))
  graphics::mtext(lab, side = 1, at = mids, line = line, cex = cex * graphics::par("cex"))
  graphics::title(xlab = if (identical(lab, long)) "profiles, by cluster"
                         else sprintf("profiles, by cluster (1 to %d)", g),
                  line = if (stagger) 2.6 else 2.2)
}

plot_loglik <- function(x) {
  op <- graphics::par(mar = c(4.5, 5, 3, 1))
  on.exit(graphics::par(op), add = TRUE)
  graphics::plot(seq_along(x$lk), x$lk, type = "l", lwd = 2, col = "#1B5E9E",
                 xlab = "EM iteration", ylab = "log-likelihood",
                 main = sprintf("EM trace, g = %d (%d iterations, %s)", x$g,
                                x$iterations,
                                if (x$converged) "converged" else "not converged"))
}
