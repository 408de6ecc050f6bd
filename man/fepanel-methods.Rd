\name{fepanel-methods}
\alias{fepanel-methods}
\alias{print.fepanel}
\alias{summary.fepanel}
\alias{print.summary.fepanel}
\alias{coef.fepanel}
\alias{confint.fepanel}
\alias{logLik.fepanel}
\alias{nobs.fepanel}
\alias{anova.fepanel}
\alias{plot.fepanel}
\title{Methods for fepanel Fits}
\description{
  Printing, summaries, coefficients, Wald and profile intervals, the
  log-likelihood, likelihood-ratio tests of nested fits, the number of
  observations and a plot of the relative profile and modified profile
  log-likelihood of one coefficient.
}
\usage{
\method{print}{fepanel}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{fepanel}(object, vcov = NULL, cluster = NULL,
        information = c("observed", "expected"), data = NULL, ...)
\method{print}{summary.fepanel}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{fepanel}(object, ...)
\method{confint}{fepanel}(object, parm, level = 0.95,
        method = c("wald", "profile"), vcov = NULL, cluster = NULL,
        information = c("observed", "expected"), data = NULL, ...)
\method{logLik}{fepanel}(object, ...)
\method{anova}{fepanel}(object, ..., test = "Chisq")
\method{nobs}{fepanel}(object, ...)
\method{plot}{fepanel}(x, which = 1L, grid = NULL, n = 31L, level = 0.95, ...)
}
\arguments{
  \item{x, object}{a fit from \code{\link{fepanel}} (or its summary).}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{whether to show significance stars
    (\code{\link{printCoefmat}}).}
  \item{vcov}{the variance of the coefficients: \code{"hessian"},
    \code{"sandwich"}, \code{"cluster"}, a clustering formula such as
    \code{~ id} or \code{~ id + year} (see \code{\link{vcov.fepanel}}),
    or a matrix (a named one is matched to the coefficients by its
    names, and refused where they are others).  By default the fit's
    clustering when it was made with \code{cluster = ~ g}, otherwise
    \code{"hessian"}.}
  \item{cluster}{the clustering for \code{vcov = "cluster"}, as a
    one-sided formula (each term one clustering variable) or a vector
    over the rows of the data.}
  \item{data}{a data frame with the rows of the fit's data (matched by
    row names), from which a clustering formula reads the variables that
    the fit does not hold (it holds its unit and time variables).}
  \item{information}{\code{"observed"} or \code{"expected"}
    information in the variance; see \code{\link{vcov.fepanel}}.}
  \item{test}{\code{"Chisq"} or \code{"LRT"}, the names
    \code{anova.glm} gives the likelihood-ratio test; both give it.}
  \item{method}{\code{"wald"} intervals from the coefficients and
    \code{vcov}, or \code{"profile"} intervals from the likelihood ratio
    of the fit's criterion.}
  \item{parm}{coefficients, by name, number or a logical vector over all
    of them; all by default.}
  \item{level}{the confidence level; for \code{plot}, the level of the
    likelihood-ratio cut drawn at \eqn{-\chi^2_1(level)/2}{-chi^2_1(level)/2}.}
  \item{which}{the coefficient to plot, by name or number.}
  \item{grid}{the values of that coefficient at which to evaluate the
    curves; by default \code{n} points covering the ML and MPL estimates
    \eqn{\pm 3}{+/- 3} standard errors.}
  \item{n}{the number of grid points.}
  \item{\dots}{graphical parameters passed to \code{\link{matplot}}
    by \code{plot} (such as \code{main}, \code{xlim}, \code{cex});
    for \code{anova}, further fits; passed to
    \code{\link{printCoefmat}} by the \code{print} method of a summary.
    \code{summary}, \code{confint}, \code{plot} and \code{anova} refuse
    any other argument by name, with the nearest valid one.}
}
\details{
  \code{summary} gives the coefficient table with standard errors,
  \eqn{z}{z} values and two-sided p-values (none for \code{sigma}), the ML
  estimates beside an MPL fit, the units and observations used and
  dropped, the type of the standard errors, and the log-likelihood at
  the estimate (with the maximised modified profile log-likelihood
  beside it for an MPL fit).

  \code{confint} gives Wald intervals from \code{coef} and the variance
  chosen by \code{vcov}, or with \code{method = "profile"} the values
  of each coefficient at which twice the fall of the fit's criterion
  (the log-likelihood for ML, the modified profile log-likelihood for
  MPL, the conditional log-likelihood for CML), the other coefficients
  maximised again, reaches the \eqn{\chi^2_1}{chi^2_1} quantile; an
  ordered fit's cutpoints are profiled on their own scale.  PCML and BUC
  fits, whose criteria are no likelihoods of their coefficients alone,
  have Wald intervals.

  \code{logLik} of an ML fit is the log-likelihood at the estimate with
  the unit effects at their profile values; its degrees of freedom count
  the coefficients and the unit effects.  For an MPL fit it is the
  maximised modified profile log-likelihood, the criterion the fit
  maximises, with the coefficients as its degrees of freedom: the unit
  effects are profiled out.  The log-likelihood of an MPL fit at its
  estimate is in \code{summary} and in \code{fit$loglik}.  For a BUC
  fit it is the stacked conditional log-likelihood of the dichotomised
  responses, which counts each response once per cutoff: no likelihood,
  so its degrees of freedom are \code{NA}, and so are \code{AIC} and
  \code{BIC} (as for a quasi-likelihood of \code{glm}).
  \code{anova(fit0, fit1, ...)} compares nested fits of one model,
  method and sample: the likelihood-ratio statistic for ML fits, and for
  MPL fits the modified likelihood-ratio statistic, twice the gain of
  the maximised modified profile log-likelihood, referred to
  \eqn{\chi^2}{chi^2} with the difference in coefficients as degrees of
  freedom.  Each MPL fit's adjustment is computed at its own maximum
  likelihood estimate, so the modified criteria of nested fits need not
  be nested: a negative statistic is possible, and \code{anova} warns of
  it; with \code{adjust = "simulate"} it warns always, the statistic
  carrying the noise of each fit's own draws.  Of fits of
  \code{\link{bias_correct}} it tests the fits before their correction:
  a corrected estimate maximises no criterion.  Since it is built on
  \code{logLik}, \code{lmtest::lrtest} gives the same statistics
  (without the warnings).  PCML and BUC fits
  have no such test (their criteria are no likelihoods whose gain is
  \eqn{\chi^2}{chi^2}); Wald tests from \code{vcov} compare them.

  \code{nobs} counts the modelled observations of the units used.

  \code{\link[=update.fepanel]{update}} changes the covariates with a
  right-hand side built on the old one, \code{update(fit, . ~ . + x3)} or
  \code{. ~ . - x2}, or written out, \code{. ~ x1 + x2}; the unit
  identifier stays unless a new one follows \code{|}, as in
  \code{. ~ . | firm}.

  \code{plot} draws the profile log-likelihood and the modified profile
  log-likelihood of the fit's model, each minus its maximum, as functions
  of one coefficient, the others maximised again at every grid point.  It
  returns the curves invisibly as a data frame.  Of an ordered fit's
  cutpoints it draws the first, whose log is a coordinate of the search;
  the later ones, sums of such terms, have profile intervals from
  \code{confint}.  For an ML fit of a
  dynamic model the modified curve uses the fit's \code{adjust}, so
  \code{adjust = "exact"} is refused there beyond 16 periods.
}
\value{
  \code{print} methods return their argument invisibly; \code{summary}
  an object of class \code{"summary.fepanel"}; \code{coef} a named
  vector; \code{vcov} a matrix; \code{confint} a matrix with one row per
  coefficient; \code{logLik} an object of class \code{"logLik"};
  \code{nobs} a number; \code{anova} a table of class \code{"anova"};
  \code{plot} a data frame with columns
  \code{value}, \code{profile} and \code{modified}.
}
\seealso{\code{\link{fepanel}}, \code{\link{vcov.fepanel}},
  \code{\link{predict.fepanel}}, \code{\link{apes}}}
\examples{
set.seed(2)
d <- expand.grid(time = 1:4, id = 1:50)
d$x <- rnorm(nrow(d))
d$y <- rbinom(nrow(d), 1, plogis(rnorm(50)[d$id] + d$x))
fit <- fepanel(y ~ x | id, data = d)
fit
confint(fit)
confint(fit, method = "profile")
summary(fit, vcov = "sandwich")
summary(fit, vcov = ~ id)
d$x2 <- rnorm(nrow(d))
fit2 <- fepanel(y ~ x + x2 | id, data = d)
anova(fit, fit2)
logLik(fit)
nobs(fit)
curves <- plot(fit, which = "x", n = 11)
head(curves)
}
\keyword{models}
