# Fits every g from nstart starts each and tabulates the best fit per g.
# The seed of every (g, start) pair is drawn before any fit runs; each start
# then sets its own seed, so the results do not depend on how the starts are
# spread over processes. The session's random stream is restored afterwards
# (and left untouched when `seed` is given).
fit_range <- function(y, des, g, ctl, nstart, seed, cores, verbose) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.null(seed)) {
    old <- if (had_seed) get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(old), add = TRUE)
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
  }
  jobs <- list()
  for (gg in g) {
    ns <- if (gg == 1L) 1L else nstart
    seeds <- sample.int(.Machine$integer.max, ns)
    for (s in seq_len(ns))
      jobs[[length(jobs) + 1L]] <- list(g = gg, s = s, nstart = ns,
                                        seed = seeds[s])
  }
  if (is.null(seed)) {
    after <- get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(after), add = TRUE)
  }
  floor_var <- 1e-4 * mean(apply(y, 2L, stats::var) + 0, na.rm = TRUE)
  if (!is.finite(floor_var) || !(floor_var > 0)) floor_var <- 1e-8
  res <- if (is.null(ctl$short)) run_jobs(jobs, y, des, ctl, floor_var, cores, verbose)
         else run_short(jobs, y, des, ctl, floor_var, cores, verbose)

  jg <- vapply(jobs, `[[`, integer(1), "g")
  tab <- data.frame(g = g, loglik = NA_real_, df = NA_integer_, BIC = NA_real_,
                    AIC = NA_real_, ICL = NA_real_, iterations = NA_integer_,
                    converged = NA, starts = NA_integer_, failed = NA_integer_)
  models <- vector("list", length(g))
  names(models) <- as.character(g)
  notes <- character(0)
  for (a in seq_along(g)) {
    rs <- res[jg == g[a]]
    ok <- vapply(rs, `[[`, logical(1), "ok")
    tab$starts[a] <- length(rs)
    tab$failed[a] <- sum(!ok)
    if (any(!ok)) {
      why <- table(vapply(rs[!ok], `[[`, character(1), "reason"))
      notes <- c(notes, sprintf("g = %d: %d of %d starts failed (%s)", g[a],
                                sum(!ok), length(rs),
                                paste(sprintf("%d: %s", as.integer(why), names(why)),
                                      collapse = "; ")))
    }
    if (!any(ok)) next
    ll <- vapply(rs[ok], `[[`, numeric(1), "loglik")
    best <- rs[ok][[which.max(ll)]]
    best$icl <- icl(best$bic, best$z, best$classification)
    best$chat <- shared_effects(y, des, best)
    models[[a]] <- best
    tab[a, c("loglik", "BIC", "AIC", "ICL")] <-
      c(best$loglik, best$bic, best$aic, best$icl)
    tab$df[a] <- best$df
    tab$iterations[a] <- best$iterations
    tab$converged[a] <- best$converged
  }
  list(table = tab, models = models, failures = notes)
}

restore_seed <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}

# ICL = BIC - 2 sum_i log z(i, k_i): the BIC penalised by the entropy of the
# hard classification, smaller is better.
icl <- function(bic, z, cl) {
  bic - 2 * sum(log(z[cbind(seq_len(nrow(z)), cl)]))
}

# Predicted shared effects at the final estimates and posteriors:
# chat_k = theta_k v^T (B_k + n_k theta_k v v^T)^-1 sum_i z_ik (y_i - x beta_k),
# with B_k = u D_k u^T + A_k and n_k = sum_i z_ik.
shared_effects <- function(y, des, fit) {
  g <- fit$g
  qc <- ncol(des$v)
  chat <- matrix(0, qc, g)
  vvt <- tcrossprod(des$v)
  for (k in seq_len(g)) {
    th <- fit$theta[k]
    if (th == 0) next
    bk <- bcov(des, fit, k)
    nk <- sum(fit$z[, k])
    rsum <- colSums(fit$z[, k] * (y - rep(drop(des$x %*% fit$beta[, k]), each = nrow(y))))
    chat[, k] <- th * crossprod(des$v, solve(bk + nk * th * vvt, rsum))
  }
  chat
}

# B_k = u D_k u^T + A_k, the covariance of a profile given c_k.
bcov <- function(des, fit, k) {
  des$u %*% fit$D[, , k] %*% t(des$u) + diag(drop(des$w %*% fit$sigma[, k]),
                                              nrow(des$w))
}

choose_g <- function(tab, criterion) {
  val <- tab[[criterion]]
  if (all(is.na(val))) return(NA_integer_)
  tab$g[which.min(val)]
}

# Copies the best fit for g into the top level of the object.
set_model <- function(obj, g) {
  f <- obj$models[[as.character(g)]]
  obj$g <- g
  obj$parameters <- list(pro = f$pro, beta = f$beta, sigma = f$sigma,
                         D = f$D, theta = f$theta, chat = f$chat)
  obj$z <- f$z
  colnames(obj$z) <- seq_len(g)
  rownames(obj$z) <- rownames(obj$y)
  obj$classification <- f$classification
  names(obj$classification) <- rownames(obj$y)
  obj$uncertainty <- 1 - f$z[cbind(seq_len(nrow(f$z)), max.col(f$z, "first"))]
  for (nm in c("loglik", "df", "bic", "aic", "icl", "iterations",
               "converged", "lk", "seed"))
    obj[[paste0(if (nm == "seed") "start_" else "", nm)]] <- f[[nm]]
  obj
}

#' Pick the fit for another number of clusters
#'
#' A [corvane()] fit over a range of g keeps the best fit of every g tried.
#' `select_g` returns the object with the fit for `g` in place of the one the
#' criterion chose, so that every method (`summary`, `plot`, `predict`, ...)
#' applies to it; the criteria table is unchanged.
#'
#' @param object a `"corvane"` fit.
#' @param g one of the values of g in `object$criteria$g` whose fit succeeded.
#' @return The `"corvane"` object for that g.
#' @examples
#' sim <- simulate_profiles(n = 45, seed = 3)
#' fit <- corvane(sim$y, g = 2:4, times = sim$times, nstart = 3, seed = 1)
#' fit4 <- select_g(fit, 4)
#' fit4$g
#' table(fit4$classification)
#' @export
select_g <- function(object, g) {
  if (!inherits(object, "corvane")) stop("'object' must be a corvane fit",
                                         call. = FALSE)
  if (length(g) != 1L || !(g %in% object$criteria$g))
    stop(sprintf("g = %s was not tried; the fit holds g = %s", paste(g, collapse = ", "),
                 paste(object$criteria$g, collapse = ", ")), call. = FALSE)
  if (is.null(object$models[[as.character(g)]]))
    stop(sprintf("every start failed for g = %d", g), call. = FALSE)
  object <- set_model(object, as.integer(g))
  warn_fit(object)
  object
}
