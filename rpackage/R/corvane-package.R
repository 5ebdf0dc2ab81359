#' corvane: clustering correlated profiles with mixtures of linear mixed models
#'
#' The main function is [corvane()]; see also [select_g()],
#' [predict.corvane()], [plot.corvane()], the basis helpers [bases] and
#' [simulate_profiles()].
#'
#' @docType package
#' @name corvane-package
#' @aliases corvane-package
#' @useDynLib corvane, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef fitted logLik nobs predict
#' @importFrom graphics plot
#' @keywords internal
NULL
