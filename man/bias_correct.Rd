\name{bias_correct}
\alias{bias_correct}
\title{Bias Correction of a Fixed-Effects Fit by Parametric Bootstrap or Split-Panel Jackknife}
\description{
  Corrects the estimate of a \code{\link{fepanel}} fit for its remaining
  small-\eqn{T}{T} bias by simulating panels from the fitted model and
  refitting them with the same estimator.  The default iterated correction
  finds the coefficients \eqn{\theta^*}{theta*} at which the estimator,
  applied to panels simulated there, gives on average the estimate of the
  data; \code{type = "one-step"} subtracts the bias measured at the
  estimate once;
  \code{type = "jackknife"} is the split-panel jackknife, which refits
  the two halves of the panel in time instead.
}
\usage{
bias_correct(fit, R = 10L, type = c("iterated", "one-step", "jackknife"),
             maxit = 20L, tol = 0.5, vcov = c("bootstrap", "model"),
             units = c("all", "used"),
             effects = c("posterior", "profile"), seed = NULL, cl = NULL,
             cores = 1L, progress = interactive(), cluster = NULL, ...)

}
\arguments{
  \item{fit}{a fit of \code{\link{fepanel}} by \code{method = "MPL"} or
    \code{"ML"}.}
  \item{R}{the number of simulated panels, at least 2.  They are fitted
    together, as one panel of \code{R} copies of every unit, at each
    iteration; the cost grows in proportion, and the Monte Carlo error of
    the correction adds \eqn{1/R}{1/R} to the variance (10\% with the
    default, 2\% with \code{R = 50}).}
  \item{type}{\code{"iterated"} solves \eqn{m(\theta) = \hat\theta}{m(theta) = theta_hat}, where
    \eqn{m(\theta)}{m(theta)} is the estimate from the \code{R} panels
    simulated at \eqn{\theta}{theta}; \code{"one-step"} returns
    \eqn{2\hat\theta - m(\hat\theta)}{2 theta_hat - m(theta_hat)};
    \code{"jackknife"} returns \eqn{2\hat\theta - (\hat\theta_1 +
    \hat\theta_2)/2}{2 theta_hat - (theta_1 + theta_2) / 2}, with
    \eqn{\hat\theta_1}{theta_1} and \eqn{\hat\theta_2}{theta_2} the
    estimates from the first and the second half of every unit's periods
    (see Details); it needs four or more periods, and \code{R},
    \code{maxit}, \code{tol}, \code{vcov}, \code{units}, \code{effects}, \code{seed},
    \code{cl}, \code{cores} and \code{progress} do not apply to it.}
  \item{maxit}{the iteration limit of the iterated correction.}
  \item{tol}{the iteration stops when its Newton step moves no
    coefficient by more than \code{tol} times its standard error; that
    step is taken, without a fit after it (the error it leaves is a few
    percent of the step).  Where the Newton steps turn back to the
    iterate before (a 2-cycle about a jump of \eqn{m}{m}, see Details),
    the point between the two where the equation is best met is fitted,
    and kept if \eqn{m(\theta)}{m(theta)} there is within \code{tol}
    standard errors of the estimate.  The Monte Carlo error of \eqn{m}{m}
    is about \eqn{1/\sqrt{R}}{1 / sqrt(R)} standard errors.}
  \item{vcov}{the variance \eqn{V}{V} of the uncorrected estimator that the
    corrected one's is built from (see Details): \code{"bootstrap"} the
    estimator's variance in the simulated panels at the solution (a
    sandwich over their units), \code{"model"} the fit's
    variance (the inverse Hessian of its criterion, which in very short
    panels can miss much of the estimator's variance).  A fit made with
    \code{cluster = ~ g} keeps that clustering as its default variance
    instead, through the correction (the simulated units are
    independent).}
  \item{units}{the units of the simulated panels: \code{"all"} (the
    default) every unit of the data, those the fit dropped for a constant
    response included; \code{"used"} the units the fit used only (see
    Details).}
  \item{effects}{the unit effects of the simulated panels, where the
    units the fit dropped for a constant response are simulated too
    (\code{units = "all"} on an unweighted binary fit; otherwise
    \code{"profile"} always): \code{"posterior"} (the default) draws
    each simulated copy's effect from its unit's posterior under the
    effects' distribution estimated from the data, \code{"profile"} gives
    the units the fit used their profile effects and the dropped ones
    their shifted bias-reduced effects (the construction of earlier
    versions; see Details).  \code{correction$effects} says which.}
  \item{seed}{a whole number that fixes the simulated panels (an integer,
    as \code{\link{set.seed}} takes).  When
    \code{NULL} one is drawn from the session's random-number stream,
    which is then left where that single draw took it; a given seed leaves
    the stream untouched.}
  \item{cl}{a cluster from \code{\link[parallel]{makeCluster}}: the
    simulated panels of each iteration are cut into shards of whole units,
    one per worker, and each worker evaluates its shard, as
    \code{fepanel(cl = )} does.  The result is the same up to the rounding
    of sums.  The workers need brevanto installed.}
  \item{cluster}{the former name of \code{cl}, taken with a warning of
    class \code{"brevanto_deprecated"}.}
  \item{\dots}{refused by name, with the nearest valid argument.}
  \item{cores}{the number of threads the fits of the simulated panels
    run on; with \code{cores = 1} the fit's own setting (see
    \code{\link{fepanel_threads}}), at most four threads unless the fit
    was given its threads in \code{\link{fepanel_control}}: a fit of
    the \code{R} copies of the data waits for all of its threads many
    times, and on a busy machine more threads than that lose more in the
    waits than they gain.  The result does not depend on it.}
  \item{progress}{whether to show a progress bar on the standard error
    stream.}
}
\details{
  Each simulated panel keeps the covariates and the initial response of
  every unit (and of every spell).  With \code{units = "all"} it holds
  every unit of the data: the units the fit used carry the profile
  effects of the data at the coefficients simulated from, solved again at
  every iteration; the units it dropped for a constant response, whose
  profile effects are infinite, carry the roots of the bias-reduced score
  of \code{\link{apes}} (\code{effects = "penalised"}), finite and on
  the side of their constant response.  The simulated panels then have
  about as many units with a varying response as the data, and the
  estimator's bias and spread in them are its bias and spread in the
  data.  Simulated from the units used only (\code{units = "used"}, the
  construction of earlier versions, and what \code{units = "all"} does for
  a weighted fit and when the data
  of the dropped units can no longer be read: \code{correction$units}
  says which), many of them become constant and
  drop out: where many units of the data are constant the correction then
  falls short on the lag coefficient of a dynamic model and its standard
  errors are too large.  A unit whose simulated responses are constant is
  dropped from that fit.  The effects of the dropped units move with the
  coefficients so that each unit's mean linear predictor stays where it
  was, and are then shifted outwards (or inwards), all-zero and all-one
  units by one shift each, so that the simulated panels are expected to
  hold as many units with a constant response of each kind as the data.

  \strong{The effects drawn from their posteriors} (\code{effects =
  "posterior"}, the default).  The profile effects of the units the fit
  used are each unit's estimate, and they spread less than the effects
  behind the data (a unit's estimate from four periods is pulled to the
  middle); the dropped units' shifted effects spread more.  Instead, the
  units' mean indexes \eqn{\mu_i = \alpha_i + \bar x_i'\beta}{mu_i =
  alpha_i + xbar_i' beta} (\eqn{\bar x_i}{xbar_i} the means of the
  unit's covariates, the lag left out) are given a distribution on a
  grid, estimated by maximum likelihood from every unit of the data (one
  distribution for all units, whatever their initial response), and each simulated copy
  of a unit takes its \eqn{\mu}{mu} drawn from the unit's posterior
  under that distribution, given its responses (uniformly within the
  grid's cell), its effect at \eqn{\theta}{theta} then
  \eqn{\mu - \bar x_i'\beta}{mu - xbar_i' beta}.  The draws are made
  from random numbers drawn once, first at the estimate; the
  distribution estimated there is that of the estimate's coefficients,
  whose lag coefficient is too small, so the draws are made again (from
  the same random numbers) at each iterate that has moved more than
  \code{tol} standard errors from the coefficients they were made at, at
  most three times more, and the corrected estimate is within \code{tol}
  of them (\code{correction$draws} counts the draws,
  \code{correction$drawn_at} is where the last were made).  In the package's two design studies
  (\file{bench/results/boot-design.md}, \file{bench/results/boot-review3.md})
  this removes the over-correction of the probit's lag coefficient that
  the profile effects leave where many units are constant (+0.05 to
  +0.08 at \eqn{T = 3}{T = 3} and 4, now -0.04 to +0.04) and the logit's
  under-correction where the effects take two values (-0.07, now -0.03 to
  -0.06), at \eqn{T = 4}{T = 4} to 8; at \eqn{T = 3}{T = 3} the lag still
  misses by up to 0.09 where the effects take two values, and leaves the covariates about as the profile effects do
  (within 0.03 in the same cells but three, where they are 0.030-0.033);
  draws made at the estimate only moved a probit's covariates by 0.02 to
  0.06.  The profile effects remain for comparison.

  \strong{The fit of the simulated panels.}  The \code{R} simulated panels
  of an iteration are fitted together, as one panel of \code{R} copies of
  every unit, each copy with its own random numbers: the estimator's bias
  is of order \eqn{1/T}{1/T} and the same in that panel as in one like
  the data, so its estimate is \eqn{m(\theta)}{m(theta)} up to terms of
  order \eqn{1/(NR)}{1/(N R)}, with the Monte Carlo error of a mean of
  \code{R} fits, for the cost of one search over \eqn{R N}{R N} units.
  The random numbers are drawn once (common random numbers), so that
  \eqn{m(\theta)}{m(theta)} changes with \eqn{\theta}{theta} alone; with
  binary responses it is a step function at a fine scale, which is why
  \code{tol} is in standard errors.  Where \eqn{G}{G} is well below the
  identity (a coefficient whose estimator's mean moves at half its rate,
  as a covariate's in a static probit at \eqn{T = 3}{T = 3}), a jump of
  \eqn{m}{m} makes Newton's method cycle between two iterates each more
  than \code{tol} standard errors from the other although the equation
  holds at both to less; the point of the segment between them where the
  interpolated equation is best met is then fitted and kept if the
  equation holds there.  The iteration takes Newton steps,
  \eqn{\theta + G^{-1}(\hat\theta - m(\theta))}{theta + G^-1 (theta_hat -
  m(theta))} with \eqn{G = \partial m / \partial\theta}{G = dm/dtheta},
  and each search starts where \eqn{G}{G} predicts its solution: two or
  three iterations are typical.

  \eqn{G}{G} comes from the same fit, without further fits: the simulated
  responses move with \eqn{\theta}{theta} only through their
  distribution, so differentiating the expected score equation of the
  estimator gives \eqn{G = -H^{-1} \sum_i s_i \, \partial l_i /
  \partial\theta'}{G = -H^-1 sum_i s_i dl_i/dtheta'}, with \eqn{s_i}{s_i}
  the units' scores and \eqn{H}{H} the Hessian of the estimator's
  criterion at the fit, and \eqn{l_i}{l_i} the log-likelihood of the
  simulated unit at the parameters it was simulated from (its effect
  moving with \eqn{\theta}{theta} as the simulation's do); for MPL, whose
  criterion is built on the ML estimate of the same panel, a term for
  that dependence is added.  Over \eqn{R N}{R N} units the sum is precise.

  The one-step correction leaves the change of the bias between the
  estimate and the truth, which is large for the lag coefficient of a
  dynamic model, whose bias grows with it; the iterated correction
  removes it.

  The variance of the corrected estimate is, by the delta method,
  \eqn{A (V_0 + V/R) A'}{A (V0 + V/R) A'}, with \eqn{A = G^{-1}}{A = G^-1}
  for the iterated and \eqn{A = 2I - G}{A = 2I - G} for the one-step
  correction, \eqn{V}{V} the variance of the uncorrected estimator as
  \code{vcov} chooses and \eqn{V/R}{V/R} the Monte Carlo error of
  \eqn{m}{m}.  The default \eqn{V}{V} is the estimator's variance in
  panels like the data, from the same fit: the units' influences on it
  (their scores through the Hessians, with the modified criterion's
  dependence on the ML estimate), summed over the \eqn{R N}{R N}
  simulated units and times \eqn{R}{R}; it includes what the information
  misses.  \eqn{V_0}{V0} is then the variance of \eqn{\hat\theta -
  m(\theta)}{theta_hat - m(theta)}: \eqn{m}{m} is not a fixed function
  of \eqn{\theta}{theta}, since the simulated units carry effects
  profiled from the data, so it moves with the data, and with the
  estimate.  Each simulated copy of a unit is treated as that unit of
  another panel like the data: its influence on the estimate, less the
  change of \eqn{m}{m} that its own profile effect would bring
  (\eqn{\partial m / \partial\alpha_i}{dm/dalpha_i} from the same
  identity as \eqn{G}{G}, times the copy's effect less the mean of the
  copies'), summed over units and averaged over copies.  With
  \code{vcov = "model"}, \eqn{V_0 = V}{V0 = V}, the fit's inverse
  Hessian.  \eqn{G}{G} differs from the
  identity where the bias of one coefficient moves with another, as the
  covariate's does with the lag coefficient's, and on the diagonal where
  a coefficient's bias grows with it.  The inverse Hessian (\code{type = "hessian"}, the default
  variance of \code{vcov = "model"}), sandwich and
  clustered variances of \code{\link[=vcov.fepanel]{vcov}} are mapped the
  same way, and \code{confint(method = "profile")} gives the modified
  likelihood-ratio interval of the uncorrected fit moved by the
  correction.

  \strong{What it costs in precision.}  The correction removes the MPL's
  remaining bias at the price of variance.  In the package's independent
  study (\file{bench/results/boot-review.md}: unbalanced dynamic panels
  of three to six periods, two thirds of the units with a constant
  response) it removed most of the lag's bias (from -0.19 to -0.33 down to
  -0.07 to +0.03), but the covariates' root mean squared error grew to 1.5
  to 1.8 times the MPL's (2.1 in a static probit at \eqn{T = 3}{T = 3}),
  whose own bias on them was small: where the lag is not the object of
  interest, the uncorrected MPL is the better estimate of the covariates'
  coefficients.  Its intervals for the covariates are on the safe side
  where the effects cluster: in the design study
  (\file{bench/results/boot-design.md}) they cover 94-98.5\%, with the
  standard error larger than the spread of the estimates by up to 10\%.

  \strong{When the correction fails.}  A correction that does not
  converge in \code{maxit} iterations, whose iterates run away (a
  coefficient moving more than three times its first bias estimate plus
  four standard errors from the estimate, the estimator's standard error
  in the simulated panels growing more than four-fold, or a coefficient
  changing sign against every uncorrected estimate, ML and MPL, by more
  than its bias explains), whose fit of the simulated panels fails, or
  whose corrected variance is not finite (the derivative \eqn{G}{G}
  singular, as where the fit's own criterion has no maximum), is not
  applied: \code{bias_correct}
  returns the fit unchanged, with a warning of class
  \code{"brevanto_correction_failed"} that says why, so that no method
  reads the last iterate as an estimate.  Catch it with
  \code{withCallingHandlers} or \code{tryCatch} to act on it; test
  \code{is.null(result$correction)} to see whether a fit was corrected.

  \strong{The split-panel jackknife} (Dhaene and Jochmans, 2015) refits
  the estimator on the first and on the second half of every unit's
  periods, a unit with an odd number of periods both ways (its middle
  period in the first half, then in the second, the two half-panel means
  averaged).  A dynamic model's second half starts from the response
  observed before it, as a spell does.  Its variance is the fit's.  It
  costs four refits at most, but needs long enough halves: a half panel
  that \code{fepanel} would refuse is refused here too, and the
  correction with it, as above.  A dynamic logit or probit half of two
  periods is separated by the lag in every unit (its estimate does not
  exist), so a dynamic binary panel needs seven or more periods (six after
  the initial one).  A half
  whose standard error of a coefficient is more than ten times the fit's
  (its search ran off along a direction that nearly separates the
  response, where a half has some 1.5 to 3 times the fit's) refuses the
  correction too.  Where it runs it is the cruder correction: in a study
  of dynamic logit and probit panels with six periods
  (\file{bench/results/boot-review2.md}) it left the lag 0.05 to 0.17
  from its target and its intervals covered 55-83\%, where the iterated
  bootstrap left at most 0.03 and covered 91-97\%.

  \strong{Ordered fits.}  The panels of an ordered logit or probit fit
  are simulated from the fitted category probabilities at the effects of
  the units the fit used, which are the only units simulated (with
  \code{units = "all"} too: the fit has no estimate of the effects of the
  units it dropped for a constant response); a simulated unit whose responses do not vary is dropped,
  and a replication in which a category does not occur fails.  The
  coefficients are corrected with the log increments of the cutpoints as
  the fit searches them.

  \strong{Cost.}  Each iteration fits the \code{R} simulated panels
  once, as one panel, by Newton steps from next to the solution (about
  five evaluations of the criteria at the first iteration, three at the
  next, one more for the variance); two iterations are typical, and the cost grows with \code{R}.
  In the package's benchmark (\file{bench/results/boot-cost.md}; dynamic
  models, \eqn{T = 4}{T = 4}, five coefficients, \code{R = 10}, a
  machine of 15 cores at loads of 4 to 28) a correction from the profile
  effects took 3-10 times the MPL fit at 500 units and 9-14 times at
  10,000 units (5 and 9-10 times with one thread); the default, with the
  effects drawn, 4-5 times at 500 units and 12-23 times at 10,000 (7-8
  with one thread), some 1.0-1.2 times the profile effects' (each draw
  costs about 0.07 seconds at 10,000 units); over half of it is the
  evaluations of the stacked panel's criteria.  More threads than four (\code{cores})
  gained little on the quiet machine and made it two to four times
  slower on the busy one.  The jackknife
  takes 1-3 times the fit.
}

\value{
  A \code{"fepanel"} fit with the corrected coefficients, variance, unit
  effects and log-likelihood, on which every method works, and the entry
  \code{correction}: a list with \code{method}, \code{estimator} (the
  fit's method), \code{R}, \code{units} (the units simulated),
  \code{effects} (their effects' construction), \code{draws} (how often
  the effects were drawn) and \code{drawn_at} (the coefficients of the
  last draws; both \code{NULL} with profile effects),
  \code{iterations}, \code{converged}, \code{tol}, \code{maxit},
  \code{cores} and \code{cl} (the cluster as called, an expression, or
  \code{NULL}: \code{update()} of the corrected fit reruns the correction
  with these, and evaluates \code{cl} where it is called),
  \code{discrepancy} (the last \eqn{\max |m(\theta) - \hat\theta|}{max |m(theta) - theta_hat|} in
  standard errors), \code{vcov}, \code{seed},
  \code{bias} (estimate minus corrected estimate), \code{fitted} (the
  last \eqn{m(\theta)}{m(theta)}, on the scale of \code{fit$theta}) and
  \code{fitted_at} (its \eqn{\theta}{theta}), \code{simulated_units}
  (the units with a varying response in the last fit of the simulated
  panels), \code{evaluations} (of the criteria on the simulated panels,
  over all iterations), \code{vcov_bootstrap} (the estimator's variance
  in the simulated panels), \code{jacobian} (\eqn{G}{G}),
  \code{A_coef} (\eqn{A}{A} on the scale of the coefficients),
  \code{original} (the uncorrected fit's coefficients, variance, effects
  and log-likelihood), \code{history} (each
  iteration's \eqn{\theta}{theta} and \eqn{m(\theta)}{m(theta)}) and \code{coefficients} (the
  uncorrected ones).  A jackknife's \code{correction} has \code{method},
  \code{estimator}, \code{splits} (1, or 2 where a unit has an odd number
  of periods), \code{halves} (the half-panel estimates, one row each),
  \code{bias}, \code{original} and \code{coefficients}.  A correction
  that failed returns \code{fit} itself (see Details).
}
\references{
  Dhaene, G. and Jochmans, K. (2015). Split-panel jackknife estimation of
  fixed-effect models. \emph{Review of Economic Studies}, 82(3), 991--1030.
}
\seealso{\code{\link{fepanel}}, \code{\link{apes}}}
\examples{
set.seed(1)
d <- expand.grid(time = 0:4, id = 1:200)
d$x <- rnorm(nrow(d))
a <- ave(d$x, d$id)
d$y <- 0
for (r in seq_len(nrow(d))) {
  lag <- if (d$time[r] > 0) d$y[r - 1] else 0
  d$y[r] <- rbinom(1, 1, plogis(a[r] + d$x[r] + 0.5 * lag))
}
fit <- fepanel(y ~ x | id, data = d, dynamic = TRUE, time = "time")
bc <- bias_correct(fit, R = 10, progress = FALSE)
bc
bc$correction$iterations
}
\keyword{models}
