\name{brevanto-package}
\alias{brevanto-package}
\alias{brevanto}
\docType{package}
\title{Modified Profile Likelihood for Fixed-Effects Panel Models}
\description{
  Fixed-effects estimation of static and first-order dynamic binary panel
  models (logit and probit), of static ordered logit and probit models and
  of a normal regression truncated from below at zero, for short panels.  With one effect per unit, maximum likelihood
  is inconsistent when the number of periods is fixed (the
  incidental-parameter problem of Neyman and Scott 1948).  Each unit's
  effect is profiled out by a safeguarded scalar solve, and the modified
  profile likelihood (Barndorff-Nielsen 1983; Severini 1998) adds to each
  unit's profile log-likelihood the adjustment
  \eqn{\frac12 \log j_i - \log I_i}{1/2 log j_i - log I_i}, which removes the
  leading term of that bias.
}
\section{Fitting}{
  \describe{
    \item{\code{\link{fepanel}}}{the fit: \code{method = "MPL"} (default) or
      \code{"ML"}; for the logit also the conditional estimators
      \code{"CML"} (static; Andersen 1970, Chamberlain 1980) and
      \code{"PCML"} (dynamic, pseudo-conditional; Bartolucci and Nigro
      2012); \code{model = "ologit"} or \code{"oprobit"} for ordered
      responses, and for the ordered logit \code{"BUC"}, the conditional
      logit of every cutoff's dichotomised response.  The interface of \code{\link{glm}}: \code{subset},
      \code{weights}, \code{na.action}, \code{offset}, \code{contrasts},
      \code{update()}; dynamic units with gaps fitted as spells.}
    \item{\code{\link{fepanel_control}}}{tolerances, iteration limits and
      threads.}
    \item{\code{\link{fepanel_threads}}}{the number of threads for every
      fit of a session.}
    \item{\code{\link{bias_correct}}}{a parametric-bootstrap bias correction
      of an MPL or ML fit, or the split-panel jackknife, for the state dependence of dynamic models in very
      short panels.}
    \item{\code{\link{worker_data}}}{data frames held by the workers of a
      \pkg{parallel} cluster, for \code{fepanel(cl = )}.}
  }
}
\section{What a fit gives}{
  \describe{
    \item{\code{\link[=fepanel-methods]{summary}}, \code{coef},
      \code{confint}, \code{logLik}, \code{anova}, \code{plot}}{estimates,
      Wald and profile (modified) likelihood-ratio intervals, tests of
      nested fits, the relative profile and modified profile likelihood.}
    \item{\code{\link{vcov.fepanel}}}{the Hessian, sandwich (units as
      clusters) or clustered variance; \pkg{sandwich}'s \code{estfun} and
      \code{bread} methods.}
    \item{\code{\link{apes}}}{average partial effects with delta-method
      standard errors through the unit effects; for an ordered fit, on the
      probability of each category (\code{\link[=apes-ordered]{apes}}).}
    \item{\code{\link{predict.fepanel}}, \code{fitted}, \code{residuals},
      \code{\link{fixef}}}{predictions with \code{newdata}, the unit
      effects.}
    \item{\code{tidy}, \code{glance}, \code{augment}}{methods for
      \pkg{broom} and \pkg{modelsummary}; \pkg{marginaleffects} works on
      fits too.}
  }
}
\section{Native code}{
  The criteria are evaluated by a compiled core with exact gradients
  (through each unit's effect by implicit differentiation), per-unit
  scores and threads whose results do not depend on their number.  The
  routines of the \code{.C} interface (\code{logit_PL},
  \code{stat_logit_MPL}, \code{dyn_logit_MPL_markov}, \code{trunc_reg_MPL}
  and the others listed in the README) are kept for other code; their
  public header is installed as \file{include/brevanto.h}, and other
  packages' compiled code may call \code{panel_lag1} through
  \code{R_GetCCallable("brevanto", "panel_lag1")}.  \code{\link{eps}}
  reads and sets the probability clamp of those routines; no fit uses
  it.
}
\references{
  Andersen, E. B. (1970). Asymptotic properties of conditional
  maximum-likelihood estimators. \emph{Journal of the Royal Statistical
  Society B} \bold{32}, 283--301.

  Barndorff-Nielsen, O. E. (1983). On a formula for the distribution of the
  maximum likelihood estimator. \emph{Biometrika} \bold{70}, 343--365.

  Bartolucci, F. and Nigro, V. (2012). Pseudo conditional maximum
  likelihood estimation of the dynamic logit model for binary panel data.
  \emph{Journal of Econometrics} \bold{170}, 102--116.

  Chamberlain, G. (1980). Analysis of covariance with qualitative data.
  \emph{Review of Economic Studies} \bold{47}, 225--238.

  \enc{Fernández}{Fernandez}-Val, I. (2009). Fixed effects estimation of structural
  parameters and marginal effects in panel probit models. \emph{Journal of
  Econometrics} \bold{150}, 71--85.

  Hahn, J. and Newey, W. (2004). Jackknife and analytical bias reduction
  for nonlinear panel models. \emph{Econometrica} \bold{72}, 1295--1319.

  Heckman, J. J. (1981). The incidental parameters problem and the problem
  of initial conditions in estimating a discrete time--discrete data
  stochastic process. In C. F. Manski and D. McFadden (eds.),
  \emph{Structural Analysis of Discrete Data with Econometric
  Applications}, 179--195. MIT Press.

  Neyman, J. and Scott, E. L. (1948). Consistent estimates based on
  partially consistent observations. \emph{Econometrica} \bold{16}, 1--32.

  Severini, T. A. (1998). An approximation to the modified profile
  likelihood function. \emph{Biometrika} \bold{85}, 403--411.
}
\seealso{
  \code{vignette("brevanto")}: a first hour on a real panel.
}
\keyword{package}
