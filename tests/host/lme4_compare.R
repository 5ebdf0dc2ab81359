# One-component fits of lme4's sleepstudy data through the R host, compared
# with lme4's maximum-likelihood fits of the same models.
#
# Usage (from any directory):
#     Rscript tests/host/lme4_compare.R path/to/libcorvane.so
# Needs only R (Debian's r-base-core): lme4's estimates and the data are read
# from tests/fixtures/, where make_lme4_sleepstudy.R, which made them, says
# how to regenerate them. The reference is stored rather than refitted live:
# lme4's estimates depend on its optimizer and that optimizer's defaults,
# which change between lme4 releases; lme4 1.1.31's defaults leave D11 here
# 7e-5 relative from the maximum, most of the 1e-4 allowed, whereas the fixture was made once at tight tolerances and checked
# against a second optimizer, so a failure here points at the library and
# not at the installed lme4. Prints one line per check and a final line
# "N passed, N failed"; the exit status is nonzero when any check fails.
#
# The library is loaded with dyn.load and called through .C with every
# argument named and converted by as.double / as.integer, as the R package
# does. Profiles are the 18 subjects, measurements the days 0..9. Model:
# g = 1, x = u = [1, day], one error group (w = 1), cflag = 0 (the shared
# effect, v = 1, is dropped after the first update), so that the fit is the
# linear mixed model y_i ~ N(x beta, u D u' + sigma I) that lme4 fits with
#     ncov 3: Reaction ~ Days + (Days | Subject),  REML = FALSE
#     ncov 4: Reaction ~ Days + (Days || Subject), REML = FALSE.
#
# Convergence: D starts at 0.2 I, far below lme4's D11 of about 570, and EM
# raises a small variance only by a small factor per iteration, so the fit
# crawls for hundreds of iterations (about 1200 under ncov 3, 600 under
# ncov 4) before it closes in on the maximum. Early under ncov 4 the
# log-likelihood moves only about 3e-7 relative over ten iterations: a
# tolerance of 1e-6 stops there, after 25 iterations, 1.3 % short of the
# maximum. A tolerance of 1e-12 lies far below that and above the rounding
# level of the log-likelihood (about 1e-15 relative), so the stopping rule
# fires only at the maximum; itmax is a bound a converging fit does not
# reach.

args <- commandArgs(trailingOnly = FALSE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
fixtures <- file.path(dirname(dirname(script)), "fixtures")
lib <- commandArgs(trailingOnly = TRUE)[1]

passed <- 0L
failed <- 0L
check <- function(ok, what) {
  ok <- isTRUE(ok)
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
  cat(if (ok) "PASS " else "FAIL ", what, "\n", sep = "")
}
finish <- function() {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  quit(save = "no", status = if (failed == 0L && passed > 0L) 0L else 1L)
}
relerr <- function(a, b) max(abs(a - b) / abs(b))

dll <- tryCatch(dyn.load(lib), error = function(e) e)
check(inherits(dll, "DLLInfo"),
      sprintf("load %s%s", lib,
              if (inherits(dll, "error")) paste(":", conditionMessage(dll)) else ""))
if (!inherits(dll, "DLLInfo")) finish()

ss <- read.csv(file.path(fixtures, "sleepstudy.csv"))
ref <- read.csv(file.path(fixtures, "lme4_sleepstudy.csv"))

n <- max(ss$subject)
m <- max(ss$day) + 1L
y <- matrix(NA_real_, n, m)
y[cbind(ss$subject, ss$day + 1L)] <- ss$reaction
stopifnot(n == 18L, m == 10L, !anyNA(y))

day <- 0:(m - 1)
x <- cbind(1, day)
p <- ncol(x)
qb <- 2L
qc <- 1L
ne <- 1L
g <- 1L

# Starting values: ordinary least squares on all n m measurements and the
# residual variance with n m - p degrees of freedom.
xall <- x[rep(seq_len(m), n), ]
yall <- as.vector(t(y))
beta0 <- drop(solve(crossprod(xall), crossprod(xall, yall)))
sigma0 <- sum((yall - drop(xall %*% beta0))^2) / (n * m - p)

itmax <- 20000L
tol <- 1e-12

# log N(y_i; x beta, u D u' + sigma I) summed over the profiles.
marginal_loglik <- function(beta, dm, s2) {
  s <- x %*% dm %*% t(x) + diag(s2, m)
  r <- sweep(y, 2, drop(x %*% beta))
  ch <- chol(s)
  z <- backsolve(ch, t(r), transpose = TRUE)
  -0.5 * (n * m * log(2 * pi) + n * 2 * sum(log(diag(ch))) + sum(z^2))
}

for (ncov in c(3L, 4L)) {
  e <- setNames(ref$value[ref$ncov == ncov], ref$quantity[ref$ncov == ncov])
  dref <- matrix(c(e[["d11"]], e[["d21"]], e[["d21"]], e[["d22"]]), 2)
  tag <- sprintf("ncov %d: ", ncov)

  res <- tryCatch(.C("corvane_",
    y = as.double(y), n = as.integer(n), m = as.integer(m), p = as.integer(p),
    qb = as.integer(qb), qc = as.integer(qc), ne = as.integer(ne),
    g = as.integer(g), x = as.double(x), u = as.double(x),
    v = as.double(rep(1, m)), w = as.double(rep(1, m)),
    ncov = as.integer(ncov), cflag = as.integer(0), itmax = as.integer(itmax),
    tol = as.double(tol), pro = as.double(1), beta = as.double(beta0),
    sigma = as.double(sigma0), dmat = as.double(rep(0, qb * qb * g)),
    theta = as.double(0), cluster = as.integer(rep(0L, n)),
    loglik = as.double(0), bic = as.double(0), aic = as.double(0),
    lk = as.double(rep(0, itmax)), tau = as.double(rep(0, n * g)),
    info = as.integer(-999), PACKAGE = dll[["name"]]),
    error = function(e) e)
  check(!inherits(res, "error") && res$info == 0L,
        paste0(tag, if (inherits(res, "error")) conditionMessage(res)
                    else sprintf("info = %d", res$info)))
  if (inherits(res, "error") || res$info != 0L) next

  # The history holds lk(1..T) and zeros after; T < itmax means the
  # tolerance, not the bound, ended the fit.
  nt <- max(c(0L, which(res$lk != 0)))
  check(nt > 10L && nt < itmax && all(res$lk[seq_len(nt)] != 0) &&
          res$loglik == res$lk[nt],
        sprintf("%sstopped by the tolerance after T = %d of itmax = %d iterations, loglik = lk(T)",
                tag, nt, itmax))

  # EM never lowers the log-likelihood; allow rounding only.
  lk <- res$lk[seq_len(nt)]
  drop_max <- max(c(0, -diff(lk)))
  slack <- 32 * .Machine$double.eps * max(abs(lk))
  check(drop_max <= slack,
        sprintf("%slk non-decreasing: largest drop %.3g (allowed %.3g)", tag, drop_max, slack))

  r <- abs(res$loglik - e[["loglik"]]) / abs(e[["loglik"]])
  check(r <= 1e-6, sprintf("%sloglik %.12g vs lme4 %.12g: rel err %.3g (<= 1e-6)",
                           tag, res$loglik, e[["loglik"]], r))

  r <- relerr(res$beta, c(e[["beta1"]], e[["beta2"]]))
  check(r <= 1e-4, sprintf("%sbeta (%.10g, %.10g): max rel err %.3g (<= 1e-4)",
                           tag, res$beta[1], res$beta[2], r))

  dm <- matrix(res$dmat, qb, qb)
  if (ncov == 3L) {
    r <- relerr(dm, dref)
    ok <- r <= 1e-4
  } else {
    r <- relerr(diag(dm), diag(dref))
    ok <- r <= 1e-4 && dm[1, 2] == 0 && dm[2, 1] == 0
  }
  check(ok, sprintf("%sD = [%.10g %.10g; %.10g %.10g]: max rel err %.3g (<= 1e-4)%s",
                    tag, dm[1, 1], dm[1, 2], dm[2, 1], dm[2, 2], r,
                    if (ncov == 4L) ", off-diagonal 0" else ""))

  r <- relerr(res$sigma, e[["sigma2"]])
  check(r <= 1e-4, sprintf("%ssigma %.10g vs lme4 %.10g: rel err %.3g (<= 1e-4)",
                           tag, res$sigma, e[["sigma2"]], r))

  # The returned estimates themselves, not only lk(T), must sit at lme4's
  # maximum of the model's likelihood.
  llr <- marginal_loglik(res$beta, dm, res$sigma)
  r <- abs(llr - e[["loglik"]]) / abs(e[["loglik"]])
  check(r <= 1e-6, sprintf("%slog-likelihood at the returned estimates %.12g: rel err %.3g (<= 1e-6)",
                           tag, llr, r))

  # lme4 counts the same parameters (fixed effects, D, error variance);
  # bic takes log n with n the number of profiles.
  aref <- -2 * e[["loglik"]] + 2 * e[["df"]]
  bref <- -2 * e[["loglik"]] + e[["df"]] * log(n)
  r <- max(abs(res$aic - aref) / abs(aref), abs(res$bic - bref) / abs(bref))
  check(r <= 1e-6, sprintf("%saic %.10g, bic %.10g vs %d parameters: max rel err %.3g (<= 1e-6)",
                           tag, res$aic, res$bic, as.integer(e[["df"]]), r))

  check(res$pro == 1 && res$theta == 0 && all(res$cluster == 1L) && all(res$tau == 1),
        sprintf("%spro = 1, theta = 0, every cluster 1 and tau 1", tag))
}

finish()
