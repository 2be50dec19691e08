# The example data sets, built by data-raw/make-data.R from the simulators in
# inst/sim/simulate.R.

#' A simulated survival cohort with a biomarker measured at irregular visits
#'
#' Two tables of one cohort of 500 subjects followed for up to 5 years:
#' `cohort_subjects` has one row per subject, `cohort_visits` one row per
#' biomarker measurement: a visit at entry (time 0), then visits at the times
#' of a Poisson process of rate 2 a year, up to the end of follow-up.
#'
#' Generating model: subject \eqn{i} has the fluctuating biomarker
#' \eqn{Z_i(t) = a_i + A_i \sin(2\pi t / 3 + \phi_i)} with
#' \eqn{a_i \sim N(0, 0.5^2)}, \eqn{A_i \sim U(0.5, 1.5)} and
#' \eqn{\phi_i \sim U(0, 2\pi)}, a baseline covariate `sex` ~
#' Bernoulli(0.5), and the hazard \eqn{\lambda_i(t) = 0.15 \exp(0.7 Z_i(t) -
#' 0.5\, \mathrm{sex}_i)}. Follow-up ends at the event, at a uniform
#' censoring time on \eqn{[2, 8]} or at 5 years. The biomarker is recorded
#' without measurement error, so the true coefficients are 0.7 (biomarker)
#' and -0.5 (sex). Between visits the biomarker moves on, so a value carried
#' forward from the last visit understates its effect.
#'
#' @format `cohort_subjects`: a data frame with 500 rows:
#' \describe{
#'   \item{id}{subject identifier}
#'   \item{time}{follow-up time in years}
#'   \item{status}{1 = event, 0 = censored}
#'   \item{sex}{baseline covariate, 0 or 1}
#' }
#' @examples
#' head(cohort_subjects)
#' table(cohort_subjects$status)
#' @docType data
#' @keywords datasets
#' @name cohort_subjects
NULL

#' @rdname cohort_subjects
#' @format `cohort_visits`: a data frame with one row per visit:
#' \describe{
#'   \item{id}{subject identifier}
#'   \item{time}{visit time in years}
#'   \item{biomarker}{the biomarker measured at the visit}
#' }
#' @docType data
#' @keywords datasets
#' @name cohort_visits
NULL

#' A simulated longitudinal panel with responses and covariates measured at
#' different times
#'
#' Two tables of one study of 300 subjects over 2 years: `panel_responses`
#' has one row per response measurement, `panel_visits` one row per
#' measurement of the covariate `x`; each subject has about 3 of each a year
#' at independent uniform times, so responses and covariates never coincide.
#'
#' Generating model: subject \eqn{i} has the covariate process
#' \eqn{x_i(t) = a_i + b_i t} with \eqn{a_i \sim N(0, 1)} and
#' \eqn{b_i \sim N(0, 0.5^2)}, and responses \eqn{y_i(t) = 1 + \beta_1(t)
#' x_i(t) + u_i + e(t)} with a time-varying coefficient \eqn{\beta_1(t) =
#' 0.3 + 0.4 t}, a subject effect \eqn{u_i \sim N(0, 0.5^2)} and noise
#' \eqn{e(t) \sim N(0, 0.5^2)}.
#'
#' @format `panel_responses`: a data frame with one row per response:
#' \describe{
#'   \item{id}{subject identifier}
#'   \item{time}{response time in years}
#'   \item{y}{the response}
#' }
#' @examples
#' head(panel_responses)
#' head(panel_visits)
#' @docType data
#' @keywords datasets
#' @name panel_responses
NULL

#' @rdname panel_responses
#' @format `panel_visits`: a data frame with one row per covariate measurement:
#' \describe{
#'   \item{id}{subject identifier}
#'   \item{time}{measurement time in years}
#'   \item{x}{the covariate}
#' }
#' @docType data
#' @keywords datasets
#' @name panel_visits
NULL
