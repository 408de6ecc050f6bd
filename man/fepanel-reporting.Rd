\name{fepanel-reporting}
\alias{fepanel-reporting}
\alias{tidy.fepanel}
\alias{glance.fepanel}
\alias{augment.fepanel}
\alias{get_coef.fepanel}
\alias{set_coef.fepanel}
\alias{get_vcov.fepanel}
\alias{get_predict.fepanel}
\alias{get_data.fepanel}
\alias{get_varcov.fepanel}
\alias{find_predictors.fepanel}
\alias{find_response.fepanel}
\alias{coeftest.fepanel}
\title{fepanel Fits in broom, modelsummary and marginaleffects}
\description{
  Methods for the generics of \pkg{generics} (\code{tidy},
  \code{glance}, \code{augment}, which \pkg{broom} and
  \pkg{modelsummary} use), for those \pkg{marginaleffects} and
  \pkg{insight} read, and \pkg{lmtest}'s \code{coeftest}.  They are registered when those packages are
  loaded; none of them is a dependency.
}
\usage{
\method{tidy}{fepanel}(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL,
     cluster = NULL, information = c("observed", "expected"), data = NULL,
     exponentiate = FALSE, ...)
\method{glance}{fepanel}(x, ...)
\method{augment}{fepanel}(x, data = NULL, newdata = NULL,
        type.predict = c("response", "link"),
        type.residuals = c("response", "pearson", "working", "deviance"), ...)
\method{get_coef}{fepanel}(model, ...)
\method{set_coef}{fepanel}(model, coefs, ...)
\method{get_vcov}{fepanel}(model, vcov = NULL, ...)
\method{get_predict}{fepanel}(model, newdata = NULL, type = "response", ...)
\method{get_data}{fepanel}(x, ...)
\method{get_varcov}{fepanel}(x, verbose = TRUE, vcov = NULL, vcov_args = NULL, ...)
\method{find_predictors}{fepanel}(x, effects = "all", component = "all",
        flatten = FALSE, verbose = TRUE, ...)
\method{find_response}{fepanel}(x, combine = TRUE, ...)
\method{coeftest}{fepanel}(x, vcov. = NULL, df = Inf, ...)
}
\arguments{
  \item{x, model}{a fit from \code{\link{fepanel}}.}
  \item{conf.int, conf.level}{whether to add Wald intervals, and their
    level.}
  \item{vcov, cluster, information}{the variance of the coefficients,
    as in \code{\link{vcov.fepanel}}: \code{vcov = ~ id + year} clusters
    two ways.}
  \item{data}{the data frame of the fit, whose modelled rows
    \code{augment} returns with all their columns (by default the model
    frame); for \code{tidy}, where the variables of a \code{cluster}
    formula that the fit does not hold are read.}
  \item{exponentiate}{if \code{TRUE}, the estimates and the interval
    limits of the coefficients are exponentiated (odds ratios of the
    logit models), as \pkg{broom}'s \code{tidy.glm} does; the standard
    errors and tests stay on the scale of the coefficients, and the
    cutpoints of an ordered fit are not exponentiated.  Refused for the
    truncated regression.}
  \item{newdata}{new data to predict for.}
  \item{type.predict, type.residuals, type}{as in
    \code{\link{predict.fepanel}} and \code{\link{residuals.fepanel}}.}
  \item{coefs}{new coefficients.}
  \item{vcov., df}{as in \code{lmtest::coeftest}: the variance (a
    matrix, or a function of the fit such as \code{sandwich::vcovCL}),
    and the degrees of freedom, \code{Inf} for the z tests that
    \code{summary} gives (as \pkg{lmtest} does for a \code{glm}).}
  \item{effects, component, flatten, verbose, combine}{as in
    \pkg{insight}; ignored but \code{flatten}.}
  \item{vcov_args}{for \code{get_varcov}, as in \pkg{insight}: a
    clustering formula given as \code{cluster} with \code{vcov =
    "vcovCL"} (or a formula given as \code{vcov}, as modelsummary's
    \code{vcov = ~ id} does) gives \code{vcov(fit, ~ id)}; other
    requests go on to \pkg{insight}'s default.}
  \item{\dots}{ignored; for \code{coeftest}, passed on to a variance
    function given as \code{vcov.}.}
}
\details{
  \code{tidy} gives the summary table (columns \code{term},
  \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value}).
  \code{glance} gives one row: the model and method, \code{logLik} (the
  modified criterion for an MPL fit, see \code{\link{logLik.fepanel}}),
  \code{AIC}, \code{BIC}, the deviance, the residual degrees of freedom,
  the observations, the units used and the units dropped.
  \code{augment} adds \code{.fitted} and \code{.resid} to the modelled
  observations.  For an ordered fit, \code{type.predict = "response"}
  gives as \code{.fitted} the expected score of the response under the
  fitted probabilities (the values of a numeric response, the positions
  of the levels of a factor), so that \code{.resid} (of type
  \code{"response"}) is the observed score minus \code{.fitted};
  \code{"class"} gives the most probable category and \code{"link"} the
  linear predictor.

  For \pkg{marginaleffects}, \code{set_coef} solves every unit effect
  again at the new coefficients, so that the numerical delta method of
  \code{marginaleffects::avg_slopes(fit)} runs through
  \eqn{d\alpha_i/d\psi}{dalpha_i/dpsi}; its estimates and standard errors then agree
  with \code{apes(fit, effects = "profile", unit_noise = FALSE)} (the
  fit's own unit effects, which \code{apes} of a binary fit replaces by
  the bias-reduced ones by default) to the accuracy of its numerical
  derivatives.  The data it averages over are the modelled
  observations of the units used (for a dynamic model with their lagged
  response in a column named as its coefficient), and the unit and time
  variables are not varied.  Without the data in the session, those
  observations are read back from the fit where its variables are
  columns of its design (numeric covariates as they stand, factors from
  the rows of their contrast matrix, the time variable); otherwise give
  them as \code{newdata}.  For an ordered fit \code{get_predict} gives one row per
  observation and category (the category in column \code{group}), and
  \code{set_coef} takes the cutpoints as the coefficients report them:
  \code{avg_slopes()} then agrees with \code{apes(fit, unit_noise =
  FALSE)} on every category.  Loading this package adds \code{"fepanel"} to the option
  \code{marginaleffects_model_classes}.
}
\value{Data frames; \code{set_coef} a fit.}
\seealso{\code{\link{apes}}, \code{\link{vcov.fepanel}}}
\keyword{models}
