\name{apes}
\alias{apes}
\alias{print.apes}
\alias{summary.apes}
\alias{print.summary.apes}
\alias{coef.apes}
\alias{vcov.apes}
\alias{confint.apes}
\alias{tidy.apes}
\title{Average Partial Effects of Binary Panel Fits}
\description{
  Average partial effects of the covariates of a logit or probit fit from
  \code{\link{fepanel}}, with standard errors by the delta method through
  the coefficients and through every unit's effect.
}
\usage{
apes(fit, vcov = NULL, cluster = NULL, sample = c("estimation", "all"),
     n_pop = NULL, unit_noise = TRUE, effects = c("penalised", "profile"),
     ...)
\method{print}{apes}(x, ...)
\method{summary}{apes}(object, ...)
\method{print}{summary.apes}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{apes}(object, ...)
\method{vcov}{apes}(object, ...)
\method{confint}{apes}(object, parm, level = 0.95, ...)
\method{tidy}{apes}(x, conf.int = FALSE, conf.level = 0.95, ...)
}
\arguments{
  \item{fit}{a logit or probit fit from \code{\link{fepanel}}, by ML or
    MPL, static or dynamic.}
  \item{vcov}{the variance of the coefficients to carry through:
    \code{"hessian"}, \code{"sandwich"}, \code{"cluster"}, a clustering
    formula such as \code{~ id} or \code{~ id + year} (see
    \code{\link{vcov.fepanel}}), or a matrix.  By default the fit's
    clustering when it was made with \code{cluster = ~ g}, otherwise
    \code{"hessian"}.}
  \item{cluster}{the clusters for \code{vcov = "cluster"}.}
  \item{sample}{the observations averaged over: \code{"estimation"}, the
    modelled observations of the units used (the default), or
    \code{"all"}, which adds the observations of the units dropped for a
    constant response (or too few observations): with
    \code{effects = "penalised"} at their own estimated effects, with
    \code{effects = "profile"} with an effect of 0.}
  \item{n_pop}{the number of observations of the population the units
    are drawn from, for a finite-population term; \code{NULL} (none) by
    default.}
  \item{effects}{the unit effects and the estimator: \code{"penalised"}
    (the default), effects from each unit's bias-reducing adjusted score
    and effect sums corrected for their variance, for every unit; or
    \code{"profile"}, the plug-in of the profile roots.  See Details.}
  \item{unit_noise}{whether to add the variance that the estimation of
    each unit effect given the coefficients contributes.}
  \item{x, object}{an \code{"apes"} object (or its summary).}
  \item{digits, signif.stars}{as in \code{\link{printCoefmat}}.}
  \item{parm, level}{effects, by name, number or a logical vector, and
    the confidence level.}
  \item{conf.int, conf.level}{whether to add Wald intervals, and their
    level.}
  \item{\dots}{ignored.}
}
\details{
  With \eqn{\eta_{it} = \alpha_i(\psi) + x_{it}'\psi}{eta_it = alpha_i(psi) + x_it'psi}, where
  \eqn{\alpha_i(\psi)}{alpha_i(psi)} is unit \eqn{i}{i}'s profile root, the effect of a
  continuous covariate \eqn{j}{j} is the average of
  \eqn{\psi_j f(\eta_{it})}{psi_j f(eta_it)}, \eqn{f}{f} the density of the link.  A 0/1
  covariate, each level of a factor (against its first level, the
  factor's other levels switched off) and the lagged response of a
  dynamic model get the average discrete change
  \eqn{F(\eta_{it}^1) - F(\eta_{it}^0)}{F(eta1_it) - F(eta0_it)}, the term switched on and off.
  With \code{effects = "profile"} the unit effects are the profile roots
  at the estimate (for an MPL fit, at the MPL estimate).

  The plug-in of the profile roots is biased by terms of order \eqn{1/T}{1/T}:
  the roots are biased, the average of a nonlinear function of them has a
  second bias from their variance, and units with a constant response
  have infinite roots.  \code{effects = "penalised"} (the default) removes
  these terms.  Each unit's effect solves the adjusted score
  \eqn{U_i(\alpha) + A_i(\alpha) = 0}{U_i(alpha) + A_i(alpha) = 0},
  \eqn{A_i = -(E[U_i\,\partial U_i/\partial\alpha] +
  E[\partial^2 U_i/\partial\alpha^2]/2)/I_i}{A_i = -(E[U_i dU_i/dalpha] + E[d^2 U_i/dalpha^2]/2)/I_i}, \eqn{I_i}{I_i} the expected
  information about \eqn{\alpha_i}{alpha_i} at the coefficients; the root has
  bias \eqn{o(1/T)}{o(1/T)} and is finite for a constant response.  For a static
  logit panel \eqn{A_i}{A_i} is the derivative of \eqn{\frac12\log I_i}{log(I_i)/2};
  for a dynamic panel the expectations are over the unit's response
  chain from its observed initial response, by a forward recursion.
  Each unit's sum of effects is then corrected by
  \eqn{-\sum_t \Delta''_{it}/(2 I_i)}{-sum_t Delta''_it/(2 I_i)} for the variance of its effect
  and, in a dynamic panel, by the covariance of the unit's score with
  the lags the effect reads.  Over all units (\code{sample = "all"}) the
  units with a constant response count with their own effects.  Over the
  units used (the default), the expected contribution of a unit were its
  response constant, \eqn{P_i(\mathrm{all\ 0})\Delta_i^0 +
  P_i(\mathrm{all\ 1})\Delta_i^1}{P_i(all 0) Delta0_i + P_i(all 1) Delta1_i}, corrected in the same way, is taken
  from every unit's corrected sum, so that the average targets the units
  whose response varies.  \eqn{d\alpha_i/d\psi}{dalpha_i/dpsi} is the implicit
  derivative of the adjusted score; the variance adds the selection
  term of each unit.  In simulations (\file{bench/apes-study.R}) the
  bias is within 1\% from \eqn{T = 8}{T = 8} on for both averages, and at
  \eqn{T = 4}{T = 4} over all units; over the units used at \eqn{T = 4}{T = 4} the
  second-order terms left leave a bias of a few per cent.  The effect of
  the lagged response inherits the bias of the estimated state
  dependence.  The estimated effects of all units are returned in
  \code{alpha}.  Weighted fits take \code{effects = "profile"}.

  The variance is \eqn{J V J' + \sum_i c_i c_i' / I_i}{J V J' + sum_i c_i c_i' / I_i}: \eqn{J}{J} the
  derivative of the effects in \eqn{\psi}{psi}, which runs through every
  \eqn{\alpha_i(\psi)}{alpha_i(psi)} (\eqn{d\alpha_i/d\psi}{dalpha_i/dpsi} by the implicit function
  theorem), \eqn{V}{V} the variance of the coefficients chosen by
  \code{vcov}, \eqn{c_i}{c_i} the derivative of the effects in
  \eqn{\alpha_i}{alpha_i} and \eqn{I_i}{I_i} the information about \eqn{\alpha_i}{alpha_i}.  The
  second term, dropped with \code{unit_noise = FALSE}, is the variance
  that each unit effect's own estimation error adds;
  \code{marginaleffects::avg_slopes()} computes the first term only.
  Computed with the inverse Hessian, the sum is the delta method over
  all coefficients of a \code{glm} with unit dummies.  With \code{n_pop}
  the term \eqn{(n_{pop} - N)/(n_{pop} - 1) \sum_i
  (\sum_t (\Delta_{it} - \bar\Delta) / N)^2}{(n_pop - N)/(n_pop - 1) sum_i (sum_t (Delta_it - mean(Delta)) / N)^2}, \eqn{N}{N} the number of
  observations of the data, is added for the variation of the effects
  across the units sampled.

  \code{sample = "all"} and \code{n_pop} reproduce the estimates and the
  finite-population term of \code{bife::get_APEs()}, which averages over
  all observations, those of the dropped units counted with effect 0.
  Its standard errors take the outer product of the observations'
  scores with the expected information in place of \eqn{V}{V}, and differ
  from these by that choice.
}
\value{
  An object of class \code{"apes"}: \code{estimate}, \code{vcov},
  \code{kind} (\code{"continuous"}, \code{"binary"}, \code{"level"} or
  \code{"lag"} per covariate), \code{sample}, \code{nobs_averaged}, the
  variance type, \code{effects}, with \code{effects = "penalised"}
  \code{alpha}, the effects of all units named by unit, and
  \code{parts}, the three terms of the variance
  (\code{coefficients}, \code{alpha}, \code{population}).
}
\references{
  Fernández-Val, I. (2009).  Fixed effects estimation of structural
  parameters and marginal effects in panel probit models.  \emph{Journal
  of Econometrics} \bold{150}, 71--85.

  Hahn, J. and Newey, W. (2004).  Jackknife and analytical bias reduction
  for nonlinear panel models.  \emph{Econometrica} \bold{72},
  1295--1319.
}
\seealso{\code{\link{fepanel}}, \code{\link{vcov.fepanel}}}
\examples{
set.seed(2)
d <- expand.grid(time = 1:5, id = 1:80)
d$x <- rnorm(nrow(d))
d$z <- rbinom(nrow(d), 1, 0.5)
d$y <- rbinom(nrow(d), 1, plogis(rnorm(80)[d$id] + d$x - 0.5 * d$z))
fit <- fepanel(y ~ x + z | id, data = d)
a <- apes(fit)
a
confint(a)
apes(fit, vcov = "sandwich", sample = "all")
}
\keyword{models}
