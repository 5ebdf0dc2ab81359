#' corvane: clustering correlated profiles with mixtures of linear mixed models
#'
#' The main function is [corvane()]; see also [select_g()],
#' [predict.corvane()], [plot.corvane()], the basis helpers [bases] and
#' [simulate_profiles()].
#'
#' @useDynLib corvane, .registration = TRUE, .fixes = "C_"
#' @keywords internal
"_PACKAGE"
