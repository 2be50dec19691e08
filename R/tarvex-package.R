# The package page, as a plain block rather than "_PACKAGE": the package
# shares its name with tarvex(), whose page must own the alias `tarvex`.

#' tarvex: regression with asynchronously measured covariates
#'
#' Estimators for event-time and longitudinal data whose covariates are
#' measured at irregular visits that do not coincide with the event or
#' response times. A kernel \eqn{K_h} ties each visit to the times at which
#' its covariate value is needed.
#'
#' Model functions:
#' * [kee_cox()], [kee_additive()]: kernel-weighted Cox and additive-hazards
#'   estimating equations;
#' * [tarvex()], [cv_bandwidth()]: the sieve likelihood of the hazard link
#'   family \eqn{g_r} (Cox at r = 0, additive at r = 1) with a
#'   cross-validated bandwidth;
#' * [async_glm()]: asynchronous longitudinal regression (identity, log and
#'   logit links), with time-varying coefficients.
#'
#' Every fit is a `tarvex_fit` with the usual methods: `print`, `summary`,
#' `coef`, `vcov`, `confint`, `nobs`, `plot`, `tidy` and `glance`.
#' Numerical settings are gathered in [tarvex_control()].
#'
#' @keywords internal
#' @name tarvex-package
#' @docType package
#' @useDynLib tarvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom nloptr nloptr
#' @importFrom stats coef confint nobs vcov predict residuals fitted weights deviance
#' @importFrom stats logLik anova model.frame model.matrix
NULL
