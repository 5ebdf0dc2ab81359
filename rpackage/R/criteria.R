# Criteria of the fits and the choices made with them: ICL, the test for a
# degenerate fit, the best g of a table, the best (model, g) of the table of
# all candidates. A fit flagged degenerate is never chosen.

# The likelihood of a mixture of these models is unbounded: a component
# whose covariance B_k = u D_k u' + A_k turns singular (an error variance
# going to 0 on profiles its mean fits exactly) sends the log-likelihood to
# +Inf, and the criteria with it. Such a fit is flagged degenerate when the
# smallest eigenvalue of some B_k is below `tol` (corvane_control()'s
# `degenerate`, 1e-6 by default) times the data's variance (the mean column
# variance of y): a unit-free ratio. Fits of real data sit far above it
# (nlme's Orthodont, BodyWeight and simulated profiles: 2e-4 and up), the
# collapsing ones far below (about 1e-30 and less), so the choice of 1e-6
# within that gap does not matter.

# The smallest eigenvalue over k of B_k = u D_k u' + diag(w sigma_k), over
# vy. As D_k is positive semidefinite, it is at least the smallest error
# variance of B_k, so only a B_k with an error variance below the threshold
# tol needs its eigenvalues.
variance_ratio <- function(fit, des, vy, tol = control_default("degenerate")) {
  a <- des$w %*% fit$sigma
  out <- Inf
  for (k in seq_len(ncol(a))) {
    low <- min(a[, k]) / vy
    if (!(low >= tol)) {
      b <- des$u %*% fit$D[, , k] %*% t(des$u)
      diag(b) <- diag(b) + a[, k]
      low <- min(eigen(b, symmetric = TRUE, only.values = TRUE)$values) / vy
    }
    if (!(low >= out)) out <- low
  }
  out
}

collapsed_ratio <- function(ratio, tol = control_default("degenerate")) !(ratio >= tol)

# variance_ratio of a fit against the data's variance vy, or Inf when vy is
# not a positive number: without a scale no collapse can be judged.
fit_ratio <- function(fit, des, vy, tol = control_default("degenerate"))
  if (!is.null(vy) && is.finite(vy) && vy > 0) variance_ratio(fit, des, vy, tol) else Inf

# For each candidate model, its row of the model table at the g that the
# criterion picks within the model (models whose every start failed are left
# out, and so are degenerate fits).
best_by_model <- function(tab, criterion) {
  rows <- unlist(lapply(split(seq_len(nrow(tab)), tab$model), function(r) {
    val <- eligible(tab, criterion)[r]
    if (all(is.na(val))) integer(0) else r[which.min(val)]
  }))
  out <- tab[rows, c("model", "g", "loglik", "df", "BIC", "AIC", "ICL",
                     "converged"), drop = FALSE]
  rownames(out) <- NULL
  out
}

# One table of the criteria of every (model, g), candidates in order, with
# each model's error variances ("varying" or "equal") in the last column.
model_table <- function(fits) {
  nm <- names(fits)
  tab <- do.call(rbind, lapply(seq_along(fits), function(i) {
    cr <- fits[[i]]$criteria
    cbind(data.frame(model = rep(nm[i], nrow(cr))), cr,
          data.frame(variance = rep(fits[[i]]$variance %||% "varying", nrow(cr))))
  }))
  tab$model <- factor(tab$model, levels = nm)
  rownames(tab) <- NULL
  tab
}

# The criterion of each row of a table, NA for a degenerate fit, so that no
# choice falls on one.
eligible <- function(tab, criterion) {
  val <- tab[[criterion]]
  if (!is.null(tab$degenerate)) val[tab$degenerate %in% TRUE] <- NA_real_
  val
}

# The (model, g) with the smallest criterion among the fits that are not
# degenerate (the first in candidate order, then in g, on ties); NULL when
# there is none.
choose_model <- function(tab, criterion) {
  val <- eligible(tab, criterion)
  if (all(is.na(val))) return(NULL)
  i <- which.min(val)
  list(model = as.character(tab$model[i]), g = tab$g[i])
}

# ICL = BIC - 2 sum_i log z(i, k_i): the BIC penalised by the entropy of the
# hard classification, smaller is better.
icl <- function(bic, z, cl) {
  bic - 2 * sum(log(z[cbind(seq_len(nrow(z)), cl)]))
}

# The g with the smallest criterion among the fits of one model that are not
# degenerate; NA when there is none.
choose_g <- function(tab, criterion) {
  val <- eligible(tab, criterion)
  if (all(is.na(val))) return(NA_integer_)
  tab$g[which.min(val)]
}
