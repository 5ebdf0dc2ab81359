# Variance components that the fit shrank to their boundary.
#
# Each random effect is measured by the variance it adds, on average, to one
# measurement of a profile, relative to the mean error variance of the same
# component, ebar_k = mean_j A_k(j,j):
#   profile effect b:  mean_j (u D_k u^T)(j,j) / ebar_k = trace(D_k u^T u) / (m ebar_k),
#   shared effect c:   mean_j (theta_k v v^T)(j,j) / ebar_k = theta_k mean_j (v v^T)(j,j) / ebar_k.
# A ratio below `tol` means the component is at, or next to, its boundary at
# zero: the smaller model without it has nearly the same likelihood and fewer
# parameters. EM approaches a zero variance slowly (the step shrinks with the
# variance), so at the usual tolerance a component whose maximum-likelihood
# value is 0 typically stops at 1e-3 to 1e-2 of the error variance; the
# default `tol` is set to catch those, while a real effect of a few percent
# of the error variance is left alone. Effects absent from the model (ncov "none", which keeps
# D only for the first iteration; shared = FALSE) get NA.
boundary_check <- function(object, tol = 1e-2) {
  par <- object$parameters
  g <- object$g
  m <- nrow(object$u)
  ebar <- colMeans(object$w %*% par$sigma)
  profile <- rep(NA_real_, g)
  if (object$ncov != 0L) {
    uu <- crossprod(object$u)
    profile <- vapply(seq_len(g), function(k)
      sum(par$D[, , k] * uu) / m, numeric(1)) / ebar
  }
  shared <- rep(NA_real_, g)
  if (isTRUE(object$shared))
    shared <- par$theta * mean(rowSums(object$v^2)) / ebar
  ratios <- data.frame(error_variance = ebar, profile = profile,
                       shared = shared,
                       row.names = paste("cluster", seq_len(g)))
  small_b <- !is.na(profile) & profile < tol
  small_c <- !is.na(shared) & shared < tol
  notes <- character(0)
  which_k <- function(s) if (all(s)) "every cluster" else
    sprintf("cluster%s %s", if (sum(s) > 1L) "s" else "",
            paste(which(s), collapse = ", "))
  if (any(small_b))
    notes <- c(notes, sprintf(
      "the profile effect b is at its boundary: it adds less than %g of the error variance in %s (trace(D_k u'u)/m); %s",
      tol, which_k(small_b),
      if (all(small_b)) "the smaller model ncov = \"none\" fits as well with fewer parameters"
      else "a structure with one D for all clusters (ncov = \"common\") or ncov = \"none\" may do"))
  if (any(small_c))
    notes <- c(notes, sprintf(
      "the shared cluster effect c is at its boundary: it adds less than %g of the error variance in %s (theta_k mean(diag(v v'))); %s",
      tol, which_k(small_c),
      if (all(small_c)) "the smaller model shared = FALSE fits as well with fewer parameters"
      else "shared = FALSE drops it from every cluster; compare the criteria"))
  list(tol = tol, ratios = ratios, profile_small = small_b,
       shared_small = small_c, notes = notes)
}

print_boundary <- function(b, digits = 4) {
  if (is.null(b) || !length(b$notes)) return(invisible(b))
  cat("\nVariance components at their boundary:\n")
  for (note in b$notes)
    cat(strwrap(note, width = getOption("width"), indent = 2L, exdent = 4L), sep = "\n")
  cat(strwrap("variance added per measurement, relative to the error variance:",
              width = getOption("width"), indent = 2L, exdent = 4L), sep = "\n")
  r <- b$ratios
  r$error_variance <- NULL
  # A column only for an effect the model has.
  r <- r[, vapply(r, function(col) !all(is.na(col)), logical(1)), drop = FALSE]
  print(signif(r, digits))
  invisible(b)
}
