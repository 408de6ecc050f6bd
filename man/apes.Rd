\name{apes}
\alias{apes}
\alias{print.apes}
\alias{summary.apes}
\alias{print.summary.apes}
\alias{coef.apes}
\alias{vcov.apes}
\alias{confint.apes}
\alias{tidy.apes}
\alias{glance.apes}
\alias{as.data.frame.apes}
\alias{nobs.apes}
\title{Average Partial Effects of Panel Fits}
\description{
  Average partial effects of the covariates of a logit, probit or
  truncated-regression fit from \code{\link{fepanel}}, with standard
  errors by the delta method through the coefficients and through every
  unit's effect.
}
\usage{
apes(fit, vcov = NULL, cluster = NULL, sample = c("estimation", "all"),
     n_pop = NULL, unit_noise = TRUE,
     effects = c("posterior", "penalised", "corrected", "profile"),
     lag = c("fit", "corrected"),
     response = c("conditional", "latent", "probability"),
     progress = interactive(), data = NULL,
     information = c("observed", "expected"), ...)
\method{print}{apes}(x, ...)
\method{summary}{apes}(object, ...)
\method{print}{summary.apes}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{apes}(object, ...)
\method{vcov}{apes}(object, ...)
\method{confint}{apes}(object, parm, level = 0.95, ...)
\method{tidy}{apes}(x, conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{apes}(x, ...)
\method{as.data.frame}{apes}(x, row.names = NULL, optional = FALSE, ...)
\method{nobs}{apes}(object, ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{fepanel}}, by ML or MPL, static or
    dynamic.}
  \item{vcov}{the variance of the coefficients to carry through:
    \code{"hessian"}, \code{"sandwich"}, \code{"cluster"}, a clustering
    formula such as \code{~ id} or \code{~ id + year} (see
    \code{\link{vcov.fepanel}}), or a matrix.  By default the fit's
    clustering when it was made with \code{cluster = ~ g}, otherwise
    \code{"hessian"}.}
  \item{cluster}{the clusters for \code{vcov = "cluster"}.}
  \item{information}{\code{"observed"} (the default) or \code{"expected"}:
    the information the coefficients' variance is taken from, as in
    \code{\link{vcov.fepanel}}.}
  \item{data}{a data frame with the rows of the fit's data, for a
    clustering variable the fit does not hold (see
    \code{\link{vcov.fepanel}}).}
  \item{sample}{the observations averaged over: \code{"estimation"}, the
    modelled observations of the units used (the default), or
    \code{"all"}, which adds the observations of the units dropped for a
    constant response (or too few observations), with an effect of 0
    (with \code{effects = "penalised"}, at their own adjusted effects).
    Not for a truncated regression that dropped units: their effects are
    finite but not estimated.}
  \item{n_pop}{the number of observations of the population the units
    are drawn from, for a finite-population term; \code{NULL} (none) by
    default.}
  \item{effects}{the estimator.  By default, for a logit or probit fit
    (weighted or not, over either sample), \code{"posterior"}: each
    unit's effect sum averaged over the distribution of its effect given
    its responses, that distribution across the units estimated from every
    unit on a grid; computed in the core, at some 2--6 times the fit's
    time on one thread (\file{bench/results/apes-speed.md}).  At the
    fit's coefficients these effects keep those coefficients' short-panel
    bias; \code{apes(bias_correct(fit))} removes it (see Details).  The
    print says when it took the default.  \code{"penalised"}:
    effects from each unit's bias-reducing adjusted score for every unit,
    over the units used with the expected contribution of a constant
    response subtracted, the corrections applied on the log scale of the
    total so that the average keeps the coefficient's sign; about as fast
    as the fit, but it understated the effects over the units used by up
    to 23\% in \file{bench/results/apes-decompose.md} and by 5--21\% in
    \file{bench/results/apes-review3.md}.
    \code{"corrected"}:
    the profile roots with each unit's effect sum corrected for the bias
    and the variance of its root on the log scale; the more accurate over
    all units (\code{sample = "all"}), but over the units used it
    overstates the effects by up to the share of the dropped units.
    \code{"profile"}: the plug-in of the profile roots.  These three are
    computed in the native core, in a fraction of the fit's time.  A
    truncated regression has \code{"profile"} only.  See Details.}
  \item{lag}{for a dynamic fit, the coefficients the effect of the
    lagged response is computed at: \code{"fit"} (the default), the fit's
    own, whose lag coefficient keeps its short-panel bias, or
    \code{"corrected"}, those of \code{\link{bias_correct}(fit)} (a
    parametric bootstrap, seconds to minutes), with the lag's variance
    from the corrected fit and, unless \code{effects} is given, by the
    corrected fit's default estimator (the posterior effects); the other
    effects stay at the fit's coefficients either way.  A fit that is
    already corrected is used as it is, for every effect.  The print says
    which.}
  \item{response}{for a truncated regression, the mean the effects are
    on: \code{"conditional"}, \eqn{E(y \mid y > 0)}{E(y | y > 0)} (the
    default); \code{"latent"}, the latent mean (the coefficients
    themselves); \code{"probability"}, \eqn{P(y > 0)}{P(y > 0)}.
    Refused for the other models, whose effects are on the probability
    of the response (of each category of an ordered one).}
  \item{progress}{whether to show a progress bar where the call takes
    long: that of \code{\link{bias_correct}} with \code{lag =
    "corrected"}, and that of \code{effects = "posterior"} on more than
    20,000 observations.  The other effects take about the time of the
    fit and show none.}
  \item{unit_noise}{whether to add the variance that the estimation of
    each unit effect given the coefficients contributes.}
  \item{x, object}{an \code{"apes"} object (or its summary).}
  \item{digits, signif.stars}{as in \code{\link{printCoefmat}}.}
  \item{parm, level}{effects, by name, number or a logical vector, and
    the confidence level.}
  \item{conf.int, conf.level}{whether to add Wald intervals, and their
    level.}
  \item{row.names, optional}{as in \code{\link{as.data.frame}}.}
  \item{\dots}{for \code{apes()}, nothing: an unknown argument is an
    error that names the nearest valid one; ignored by the methods.}
}
\details{
  With \eqn{\eta_{it} = \alpha_i(\psi) + x_{it}'\psi}{eta_it = alpha_i(psi) + x_it' psi},
  where \eqn{\alpha_i(\psi)}{alpha_i(psi)} is unit \eqn{i}{i}'s profile root
  at the fit's estimate, the effect of a continuous covariate \eqn{j}{j} at
  an observation is \eqn{\psi_j f(\eta_{it})}{psi_j f(eta_it)}, \eqn{f}{f}
  the density of the link.  A 0/1 covariate, each level of a factor
  (against its first level, the factor's other levels switched off; the
  factor coded by treatment contrasts, so that an ordered factor, coded
  by polynomial contrasts by default, or a factor under
  \code{contrasts = list(f = "contr.sum")} is refused) and
  the lagged response of a dynamic model get the discrete change
  \eqn{F(\eta_{it}^1) - F(\eta_{it}^0)}{F(eta1_it) - F(eta0_it)}, the term
  switched on and off.  Both have the sign of their coefficient at every
  observation.

  The plug-in of the profile roots (\code{effects = "profile"}) is biased
  by terms of order \eqn{1/T}{1/T}: the roots are biased, and the average of a
  nonlinear function of them has a second bias from their variance.
  \code{effects = "corrected"} corrects each unit's sum of
  effects \eqn{G_i}{G_i} by
  \eqn{c_i = (G_i' A_i - G_i''/2 - C_i)/I_i}{c_i = (G_i' A_i - G_i''/2 - C_i) / I_i},
  \eqn{'}{'} the derivative in \eqn{\alpha_i}{alpha_i}, \eqn{I_i}{I_i} the
  expected information about \eqn{\alpha_i}{alpha_i}, \eqn{A_i/I_i}{A_i/I_i} the
  first-order bias of the root (\eqn{A_i = -(E[U_i\,\partial
  U_i/\partial\alpha] + E[\partial^2 U_i/\partial\alpha^2]/2)/I_i}{A_i =
  -(E[U dU/dalpha] + E[d2U/dalpha2]/2) / I_i}, over the unit's response
  chain in a dynamic panel) and \eqn{C_i}{C_i} the covariance of the unit's
  score with the lags the effect reads.  The correction is applied on the
  log scale, \eqn{G_i \exp(c_i/G_i)}{G_i exp(c_i / G_i)}, so that every
  unit's corrected sum, and so the average, keeps the sign of the
  coefficient.  The units dropped for a constant response have infinite
  roots and effects of 0.

  The default estimator follows these studies.  The effect of a continuous
  covariate is its coefficient times the average \eqn{m}{m} of the
  density at the index, so an estimate's relative error is the
  coefficient's times that of its \eqn{m}{m}.
  \file{bench/results/apes-decompose.md} (24 cells: static and dynamic
  logit and probit, \eqn{T = 4}{T = 4} and 8, normal, skewed and two-point
  effects correlated with the covariate, 100 replications each) reports
  both parts over the units used: the posterior effects' \eqn{m}{m} was
  within -2.6 and +2.0\% of the truth in every cell, the penalised
  effects' within -22 and +1\% (their agreement in some cells is that
  error cancelling the coefficient's).  What the posterior effects miss at
  the fit's coefficients there is the coefficients' own bias (-2.4 to +7\% at
  \eqn{T = 4}{T = 4}, up to +5\% at \eqn{T = 8}{T = 8}); at those of
  \code{\link{bias_correct}(fit)} they were within 2.4\% in 23 of 24 cells
  (+5.9\% in the dynamic probit with two-point effects at
  \eqn{T = 4}{T = 4}), with coverage of 90--98\%.  The independent design
  of \file{bench/results/apes-review4.md} (log-normal, far-out and
  covariate-driven effects, unit trends that grow with the effect,
  \eqn{T = 3}{T = 3} to 10, gaps) is harder: the fit's coefficients were
  off by up to +20\% at \eqn{T = 3}{T = 3} and 4 and the posterior
  effects' \eqn{m}{m} by up to +12\%, in the same direction, so over the
  units used the default overstated x by 2--36\% (the penalised effects,
  whose \eqn{m}{m} errs downwards, -12 to +20\%); at corrected
  coefficients the posterior effects were within -2.7 and +5.6\% for
  \eqn{T \ge 4}{T >= 4} (+11.6\% at \eqn{T = 3}{T = 3}).  Over all units
  they were closer than bife's bias-corrected average in every cell of
  that design.  In
  \file{bench/results/apes-penalised.md} (24 cells, 160 replications)
  over all units the posterior effects were within 4.5\% at
  \eqn{T = 4}{T = 4} and 2.5\% at \eqn{T = 8}{T = 8}, closer to the
  target than bife's bias-corrected average in 17 of 24 cells, where the
  corrected profile sums understated by 5--12\% at \eqn{T = 4}{T = 4};
  for the effect of the lag at corrected coefficients they were the
  closer too, so \code{lag = "corrected"} takes the lag's effect from
  them.  No estimate of any of them had the other sign than its
  coefficient.

  The corrected average over all units (\code{sample = "all"}) estimates
  the all-units average with a bias of a few per cent at \eqn{T = 8}{T = 8} and
  some 5--10\% at \eqn{T = 4}{T = 4} when many units are dropped
  (\file{bench/results/apes-study.md}).  The average over the units used
  targets the units whose response happened to vary, whose effects are
  selected; where many units are dropped it overstates their average
  effect by up to the share of the dropped units' effects;
  \code{effects = "penalised"} subtracts the expected contribution of the
  units whose response would be constant.  It is not exact either: with
  3 to 8 observations per unit and half or more of the units dropped it
  understated the average over the units used by 4--10\% in our checks,
  with calibrated standard errors (\file{bench/results/apes-review.md}),
  and by 4--16\% where the unit effects are normal
  (\file{bench/results/apes-penalised.md}).  Where the fit's own
  coefficients are biased it follows them: with two-point effects whose
  lower group is far out (68--84\% of the units dropped at
  \eqn{T = 4}{T = 4}) the fit overstated x's coefficient by up to a
  third and the default overstated the effects by 9--62\% at
  \eqn{T = 4}{T = 4} and 9--16\% at \eqn{T = 8}{T = 8}
  (\file{bench/results/apes-review2.md}), the posterior effects at the
  fit's coefficients likewise: no estimator of the effects at biased
  coefficients can undo their bias.  In the first design
  \code{apes(bias_correct(fit), effects = "posterior")} was within 2\%
  for the covariates of a dynamic fit in every cell (within 1\% for the
  continuous covariate in the independent check).  The effect of
  the lagged response inherits the bias of the estimated state
  dependence unless \code{lag = "corrected"}, which takes that effect
  from the corrected coefficients (by default with the posterior
  effects); the other covariates' effects stay at the fit's.
  \code{apes(bias_correct(fit))}
  instead puts every effect at the corrected coefficients, by default
  with the posterior effects.  The covariance between the
  lag's effect and the others goes through the corrected fit's variance.

  \code{effects = "posterior"} treats the units' mean indices
  \eqn{\mu_i = \alpha_i + \bar x_i'\psi}{mu_i = alpha_i + mean(x_i)' psi} as draws
  from a distribution over the units (one per initial response in a
  dynamic panel), estimates it on a grid of 81 points by maximum
  likelihood from all units, those with a constant response included
  (the grid's weights at the likelihood's maximum, found by sequential
  quadratic programming: EM only crawls towards it), and replaces each unit's effect sum by its mean given the
  unit's responses, under that distribution and the covariates'
  deviations from their unit means.  A unit dropped for a constant
  response adds exactly 0 to the average over the units used, as it does
  to the target, and the far-out units that a unit's own root cannot
  place are placed by how many of them there are.  Each unit's posterior
  mean of \eqn{\psi_j f}{psi_j f} or of a discrete change has the
  coefficient's sign, and so has the average.  A weighted fit's weights
  multiply each row's log-likelihood and effect, as if the row were
  repeated that many times.  So do those of the corrected effects: the
  weights are frequencies, as in the fit, whose standard errors scale
  with them.  Weights scaled down (survey weights summing to a sampling
  fraction, say) leave each unit less information than its rows and the
  corrections of its effect sum grow with that: the corrected and
  posterior effects then move with the weights' scale, where the
  profile effects and the coefficients do not (per-unit weights of mean
  0.1 took a logit's corrected effect past \eqn{|\beta|/4}{|beta|/4} in
  \file{bench/results/apes-review3.md}).  Give such weights on their
  scale of counts, or use \code{effects = "profile"}.  Its variance holds the coefficients' part,
  through the exact Jacobian of the estimate (the distribution's weights
  at the maximum differentiated by the implicit function theorem), each
  unit's posterior variance, and the noise of the estimated
  distribution, which moves every unit's posterior at once, by a
  jackknife of its weights over tenths of the units, each left out in
  turn and the weights solved again to their maximum without it (sd/se 0.82--1.22 in our
  simulations; 0.95--1.19 in \file{bench/results/apes-posterior-em.md},
  where the weights at the maximum and after the 300 EM steps of earlier
  versions gave the same bias and coverage to within their Monte Carlo
  error).  The estimator leans on the
  distribution of \eqn{\mu_i}{mu_i} being the same whatever the
  covariates' deviations from their unit means (or, in a dynamic panel,
  given the initial response).  In \file{bench/results/apes-penalised.md}
  it was the more accurate over all units (within 4\% at
  \eqn{T = 4}{T = 4}, 3\% at \eqn{T = 8}{T = 8}); over the units used it
  carries the bias of the fit's coefficients (up to +10\% at
  \eqn{T = 4}{T = 4}), and at the coefficients of
  \code{\link{bias_correct}(fit)} of a dynamic fit it was within 2\% in
  every cell.

  Each column of the model matrix gets its own effect: with an
  interaction or a transformation (\code{x * z}, \code{poly(x, 2)}) the
  effect of \code{x} holds the other columns fixed, and is not the
  derivative of the probability in \code{x}.

  The effects and their derivatives are computed in the core, over units
  in blocks on the fit's threads (the same result for any thread count).
  With \code{effects = "corrected"} the derivative of the corrected sum
  in \eqn{\psi}{psi} holds its correction factor fixed (its own
  derivative is of smaller order).  With \code{effects = "penalised"}
  every unit's adjusted effect is solved in the core and the derivative
  of the additively corrected total is exact, through the adjusted
  \eqn{\alpha_i(\psi)}{alpha_i(psi)}, the information, the lags' recursion and the
  constant-response terms (dual numbers); the log-scale factor is held
  fixed.  Over the units used the variance that each unit adds given
  \eqn{\psi}{psi} is that of its error over the response sequences: the
  square of its estimate for a unit with a constant response (whose
  target is 0), and for the others \eqn{c_i^2 (1/I_i - \sum_s P_{is}
  (\alpha_{is} - \alpha_i)^2)/P_i + (\sum_s P_{is} E_{is} / P_i)^2}{c_i^2
  (1/I_i - sum_s P_is (alpha_is - alpha_i)^2) / P_i + (sum_s P_is E_is /
  P_i)^2}, with \eqn{P_{is}}{P_is} the probability of the constant
  sequence \eqn{s}{s}, \eqn{\alpha_{is}}{alpha_is} and \eqn{E_{is}}{E_is} the adjusted
  effect and the estimate had the response been that sequence, and
  \eqn{P_i = 1 - P_{i0} - P_{i1}}{P_i = 1 - P_i0 - P_i1}.

  For a truncated regression, \eqn{\eta_{it}}{eta_it} is the latent mean;
  the effect on \eqn{E(y \mid y > 0) = \eta + \sigma\lambda(\eta/\sigma)}{E(y | y > 0) = eta + sigma lambda(eta / sigma)}
  is \eqn{\psi_j (1 - \lambda(z)(z + \lambda(z)))}{psi_j (1 - lambda(z) (z + lambda(z)))},
  \eqn{z = \eta/\sigma}{z = eta / sigma}, \eqn{\lambda}{lambda} the
  Mills ratio, and on \eqn{P(y > 0)}{P(y > 0)} it is
  \eqn{\psi_j\phi(z)/\sigma}{psi_j phi(z) / sigma}, at the profile
  roots.  A 0/1 covariate or a level of a factor has, as in the binary
  models, the change of that mean from the term off to on.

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

  \code{effects = "profile"} with \code{sample = "all"} and \code{n_pop}
  on an ML fit reproduce the estimates and the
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
  variance type, \code{effects}, \code{lag_source}, \code{jacobian}
  (the derivative of the effects in the fit's parameters, one column per
  effect), with \code{effects = "penalised"} \code{alpha}, the effects
  of all units named by unit, with \code{effects = "posterior"}
  \code{mu}, each unit's posterior mean index, \code{prior}, the
  grid and its estimated weights, and \code{steps}, the EM steps taken,
  \code{default}, whether \code{effects} was the default, and
  \code{parts}, the three terms of the
  variance (\code{coefficients}, \code{alpha}, \code{population}).
  \code{as.data.frame()} gives one row per effect (term, kind, estimate,
  standard error, z and p value); \code{glance()} one row with the
  counts of observations, the averaging set and the estimator.
  \code{nobs()} and \code{glance()} count the rows averaged over, as the
  print does; the average of a weighted fit divides by the sum of the
  weights instead (\code{nobs_averaged}).
}
\references{
  \enc{Fernández}{Fernandez}-Val, I. (2009).  Fixed effects estimation of structural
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
as.data.frame(a)
}
\keyword{models}
