# Criteria of the fits and the choices made with them: ICL, the best g of a
# table, the best (model, g) of the table of all candidates.

# For each candidate model, its row of the model table at the g that the
# criterion picks within the model (models whose every start failed are left
# out).
best_by_model <- function(tab, criterion) {
  rows <- unlist(lapply(split(seq_len(nrow(tab)), tab$model), function(r) {
    val <- tab[[criterion]][r]
    if (all(is.na(val))) integer(0) else r[which.min(val)]
  }))
  out <- tab[rows, c("model", "g", "loglik", "df", "BIC", "AIC", "ICL",
                     "converged"), drop = FALSE]
  rownames(out) <- NULL
  out
}

# One table of the criteria of every (model, g), candidates in order.
model_table <- function(fits) {
  nm <- names(fits)
  tab <- do.call(rbind, lapply(seq_along(fits), function(i)
    cbind(data.frame(model = rep(nm[i], nrow(fits[[i]]$criteria))),
          fits[[i]]$criteria)))
  tab$model <- factor(tab$model, levels = nm)
  rownames(tab) <- NULL
  tab
}

# The (model, g) with the smallest criterion (the first in candidate order,
# then in g, on ties); NULL when no fit succeeded.
choose_model <- function(tab, criterion) {
  val <- tab[[criterion]]
  if (all(is.na(val))) return(NULL)
  i <- which.min(val)
  list(model = as.character(tab$model[i]), g = tab$g[i])
}

# ICL = BIC - 2 sum_i log z(i, k_i): the BIC penalised by the entropy of the
# hard classification, smaller is better.
icl <- function(bic, z, cl) {
  bic - 2 * sum(log(z[cbind(seq_len(nrow(z)), cl)]))
}

choose_g <- function(tab, criterion) {
  val <- tab[[criterion]]
  if (all(is.na(val))) return(NA_integer_)
  tab$g[which.min(val)]
}
