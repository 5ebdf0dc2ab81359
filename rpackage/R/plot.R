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
#' always use every profile.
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
                         xlab = "time", ylab = "response", col = NULL, ...) {
  what <- unique(match.arg(what, c("profiles", "criteria", "uncertainty", "loglik"),
                           several.ok = TRUE))
  max_profiles <- check_count(max_profiles, "max_profiles")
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
           profiles = plot_profiles(x, xlab, ylab, col, shown, page = !onepage, ...),
           criteria = plot_criteria(x),
           uncertainty = plot_uncertainty(x, col),
           loglik = plot_loglik(x))
  if (onepage) {
    graphics::mtext(page_title(x), outer = TRUE, cex = 1.1, font = 2, line = 0.5)
    if (prof) profile_legend(x, shown)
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
# otherwise they take the next g cells of the caller's grid.
plot_profiles <- function(x, xlab, ylab, col, shown, page = TRUE, ...) {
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
    graphics::lines(grid, curves[, k], lwd = 3, col = "black")
    graphics::lines(grid, curves[, k], lwd = 1.5, col = col[k])
    if (show_c)
      graphics::points(times, withc[, k], pch = 21, bg = "white", col = "black",
                       cex = 0.9)
  }
  if (!page) return(invisible())
  graphics::mtext(page_title(x, "Profiles by cluster"), outer = TRUE, cex = 1.1,
                  font = 2, line = 0.5)
  profile_legend(x, shown)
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

# The legend of the profile panels, across the bottom of the page; it says
# how many profiles are drawn when the panels show a subsample.
profile_legend <- function(x, shown) {
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  n <- nrow(x$y)
  leg <- c(if (length(shown) < n)
             sprintf("showing %d of %d profiles", length(shown), n)
           else "profiles of the cluster",
           "cluster mean  x beta")
  lcol <- c(grDevices::adjustcolor("grey40", 0.5), "black")
  lpch <- c(NA, NA); llty <- c(1, 1); llwd <- c(1, 3)
  if (shows_shared(x)) {
    leg <- c(leg, "mean with shared effect  x beta + v c")
    lcol <- c(lcol, "black"); lpch <- c(lpch, 21); llty <- c(llty, NA)
    llwd <- c(llwd, NA)
  }
  graphics::legend("bottom", legend = leg, col = lcol, lty = llty, lwd = llwd,
                   pch = lpch, pt.bg = "white", horiz = TRUE, bty = "n",
                   cex = 0.9, inset = 0.005)
}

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

plot_criteria <- function(x) {
  if (length(x$candidates) > 1L) return(plot_model_criteria(x))
  tab <- x$criteria
  crit <- c("BIC", "AIC", "ICL")
  vals <- as.matrix(tab[, crit])
  # A degenerate fit's criteria are those of an unbounded likelihood; drawn,
  # they would flatten every other point of the plot.
  vals[tab$degenerate %in% TRUE, ] <- NA_real_
  if (all(is.na(vals))) stop("no criterion values to plot", call. = FALSE)
  note <- criteria_note(x)
  cols <- c("#1B5E9E", "#C0392B", "#2E8B57")
  op <- graphics::par(mar = c(4.5, 5, 3, 1))
  on.exit(graphics::par(op), add = TRUE)
  graphics::matplot(tab$g, vals, type = "b", lty = 1, lwd = 2, pch = c(19, 17, 15),
                    col = cols, xaxt = "n", xlab = "number of clusters g",
                    ylab = "criterion (smaller is better)",
                    main = choice_title(x))
  if (!is.null(note)) graphics::mtext(note, side = 3, line = 0.2, cex = 0.75)
  graphics::axis(1, at = tab$g)
  graphics::abline(v = x$g, lty = 3, col = "grey40")
  graphics::points(x$g, vals[tab$g == x$g, x$criterion], cex = 2.2, lwd = 2)
  mark_degenerate(tab)
  graphics::legend("topright", legend = crit, col = cols, lty = 1, lwd = 2,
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
  graphics::matplot(gs, vals, type = "b", lty = ltys, lwd = 2, pch = pchs,
                    col = cols, xaxt = "n", xlab = "number of clusters g",
                    ylab = sprintf("%s (smaller is better)", crit),
                    main = choice_title(x))
  note <- criteria_note(x)
  if (!is.null(note)) graphics::mtext(note, side = 3, line = 0.2, cex = 0.75)
  mark_degenerate(x$model_table)
  graphics::axis(1, at = gs)
  graphics::abline(v = x$g, lty = 3, col = "grey40")
  graphics::points(x$g, vals[as.character(x$g), x$model], cex = 2.2, lwd = 2)
  graphics::legend("topright", legend = nm, col = cols, lty = ltys, lwd = 2,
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
  graphics::plot(seq_along(ord), unc[ord], type = "h", col = col[cl[ord]],
                 ylim = c(0, top), xaxt = "n", xlab = "profiles, by cluster",
                 ylab = "uncertainty  1 - max posterior",
                 main = sprintf("Classification uncertainty (mean %.3g, largest %.3g)",
                                mean(unc), max(unc)))
  ends <- cumsum(tabulate(cl, g))
  mids <- ends - tabulate(cl, g) / 2
  graphics::axis(1, at = mids, labels = paste("cluster", seq_len(g)), tick = FALSE,
                 cex.axis = if (g > 6) 0.7 else 0.9)
  graphics::abline(v = ends[-g] + 0.5, col = "grey70", lty = 2)
  graphics::abline(h = 0.5, col = "grey50", lty = 3)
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
