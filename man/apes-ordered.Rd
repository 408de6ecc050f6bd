\name{apes-ordered}
\alias{apes-ordered}
\alias{print.apes_ordered}
\alias{summary.apes_ordered}
\alias{print.summary.apes_ordered}
\alias{as.data.frame.apes_ordered}
\alias{tidy.apes_ordered}
\title{Average Partial Effects of Ordered Fits on the Category Probabilities}
\description{
  \code{\link{apes}()} of an ordered logit or probit fit
  (\code{model = "ologit"} or \code{"oprobit"}, by ML or MPL): the
  average over the observations of the units used of the effect of each
  covariate on the probability of each category, with standard errors by
  the delta method through the coefficients, the cutpoints and every
  unit's effect.
}
\usage{
\method{print}{apes_ordered}(x, ...)
\method{summary}{apes_ordered}(object, ...)
\method{print}{summary.apes_ordered}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{as.data.frame}{apes_ordered}(x, row.names = NULL, optional = FALSE, ...)
\method{tidy}{apes_ordered}(x, conf.int = FALSE, conf.level = 0.95, ...)
}
\arguments{
  \item{x, object}{an \code{"apes_ordered"} object (or its summary).}
  \item{digits, signif.stars}{as in \code{\link{printCoefmat}}.}
  \item{row.names, optional}{as in \code{\link{as.data.frame}}.}
  \item{conf.int, conf.level}{whether to add Wald intervals, and their
    level.}
  \item{\dots}{passed to \code{\link{printCoefmat}} by the print methods;
    ignored by the others.}
}
\details{
  With \eqn{a_m = \kappa_m - \eta}{a_m = kappa_m - eta}, \eqn{\eta_{it} =
  \alpha_i(\psi) + x_{it}'\beta}{eta_it = alpha_i(psi) + x_it' beta} at the
  unit's profile root and \eqn{P(y = c) = F(a_c) - F(a_{c-1})}{P(y = c) =
  F(a_c) - F(a_(c-1))}, a continuous covariate \eqn{j}{j} has the effect
  \eqn{\beta_j (f(a_{c-1}) - f(a_c))}{beta_j (f(a_(c-1)) - f(a_c))} on
  category \eqn{c}{c}; a 0/1 covariate and each level of a factor (against
  its first level, the factor's other levels switched off) the discrete
  change of \eqn{P(y = c)}{P(y = c)}, the term switched on and off.  The
  effects of a covariate on the \eqn{J}{J} categories sum to zero, and so
  does their variance.  The effects are those of the profile unit effects
  (\code{effects = "profile"}), averaged over the units used
  (\code{sample = "estimation"}): a unit whose responses are all in one
  middle category has a finite effect the fit does not estimate, so
  \code{sample = "all"} is refused, as are the other estimators of
  \code{effects}.

  The variance is \eqn{J V J' + \sum_i c_i c_i' / I_i}{J V J' + sum_i c_i c_i' / I_i}
  as for the binary models (see \code{\link{apes}}), with \eqn{J}{J} the
  derivative in the coefficients and the cutpoints \eqn{\kappa_2, \dots,
  \kappa_{J-1}}{kappa_2 .. kappa_(J-1)} through every
  \eqn{\alpha_i(\psi)}{alpha_i(psi)}, and \eqn{I_i}{I_i} the observed
  information about \eqn{\alpha_i}{alpha_i}: with the inverse Hessian it
  is the delta method over all parameters of \code{ordinal::clm()} with
  unit dummies.  \code{n_pop}, \code{vcov}, \code{cluster},
  \code{data} and \code{unit_noise} are as for the binary models.
}
\value{
  An object of class \code{c("apes_ordered", "apes")}: as
  \code{\link{apes}} gives, with one effect per covariate and category
  (named \code{"x1:<level>"}, the categories within each covariate),
  \code{term} and \code{category} for each effect and \code{levels}.  The
  print shows one block per covariate, a row per category;
  \code{as.data.frame()} and \code{tidy()} add the column
  \code{category}.
}
\seealso{\code{\link{apes}}, \code{\link{predict.fepanel}}}
\examples{
set.seed(3)
d <- expand.grid(time = 1:4, id = 1:60)
d$x <- rnorm(nrow(d))
d$z <- rbinom(nrow(d), 1, 0.5)
lat <- rnorm(60)[d$id] + d$x - 0.5 * d$z + rlogis(nrow(d))
d$y <- cut(lat, c(-Inf, -1, 0.5, 1.5, Inf), labels = c("low", "mid", "high", "top"),
           ordered_result = TRUE)
fit <- fepanel(y ~ x + z | id, data = d, model = "ologit")
a <- apes(fit)
a
as.data.frame(a)
}
\keyword{models}
