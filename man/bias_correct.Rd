\name{bias_correct}
\alias{bias_correct}
\title{Bias Correction of a Fixed-Effects Fit by Parametric Bootstrap or Split-Panel Jackknife}
\description{
  Corrects the estimate of a \code{\link{fepanel}} fit for its remaining
  small-\eqn{T}{T} bias by simulating panels from the fitted model and
  refitting them with the same estimator.  The default iterated correction
  finds the coefficients \eqn{\theta^*}{theta*} at which the mean of the refitted
  estimates equals the estimate of the data; \code{type = "one-step"}
  subtracts the bias measured at the estimate once;
  \code{type = "jackknife"} is the split-panel jackknife, which refits
  the two halves of the panel in time instead.
}
\usage{
bias_correct(fit, R = 50L, type = c("iterated", "one-step", "jackknife"),
             maxit = 20L, tol = 0.02, vcov = c("bootstrap", "model"),
             units = c("all", "used"), seed = NULL, cl = NULL,
             cores = 1L, progress = interactive(), cluster = NULL)

}
\arguments{
  \item{fit}{a fit of \code{\link{fepanel}} by \code{method = "MPL"} or
    \code{"ML"}.}
  \item{R}{the number of simulated panels at each iteration, at least 2.}
  \item{type}{\code{"iterated"} solves \eqn{m(\theta) = \hat\theta}{m(theta) = theta_hat}, where
    \eqn{m(\theta)}{m(theta)} is the mean of the refits of panels simulated at
    \eqn{\theta}{theta}; \code{"one-step"} returns
    \eqn{2\hat\theta - m(\hat\theta)}{2 theta_hat - m(theta_hat)};
    \code{"jackknife"} returns \eqn{2\hat\theta - (\hat\theta_1 +
    \hat\theta_2)/2}{2 theta_hat - (theta_1 + theta_2) / 2}, with
    \eqn{\hat\theta_1}{theta_1} and \eqn{\hat\theta_2}{theta_2} the
    estimates from the first and the second half of every unit's periods
    (see Details); it needs four or more periods, and \code{R},
    \code{maxit}, \code{tol}, \code{vcov}, \code{units}, \code{seed},
    \code{cl}, \code{cores} and \code{progress} do not apply to it.}
  \item{maxit}{the iteration limit of the iterated correction.}
  \item{tol}{the iteration stops when every coefficient's
    \eqn{|m(\theta) - \hat\theta|}{|m(theta) - theta_hat|} is at most \code{tol} times the standard
    deviation of its refits.}
  \item{vcov}{the variance \eqn{V}{V} of the uncorrected estimator that the
    corrected one's is built from (see Details): \code{"bootstrap"} the
    covariance of the refits at the solution, \code{"model"} the fit's
    variance (the inverse Hessian of its criterion, which in very short
    panels can miss much of the estimator's variance).}
  \item{units}{the units of the simulated panels: \code{"all"} (the
    default) every unit of the data, those the fit dropped for a constant
    response included; \code{"used"} the units the fit used only (see
    Details).}
  \item{seed}{a whole number that fixes the simulated panels.  When
    \code{NULL} one is drawn from the session's random-number stream,
    which is then left where that single draw took it; a given seed leaves
    the stream untouched.}
  \item{cl}{a cluster from \code{\link[parallel]{makeCluster}}: the
    refits of each iteration are spread over it with
    \code{\link[parallel]{parLapply}}.  The result does not depend on it.
    The workers need brevanto installed.}
  \item{cluster}{the former name of \code{cl}, taken with a warning of
    class \code{"brevanto_deprecated"}.}
  \item{cores}{the number of processes the refits of each iteration are
    spread over with \code{\link[parallel]{mclapply}} (forked processes,
    not on Windows), each refit with one thread; with \code{cores = 1}
    the refits run one after the other, each with the fit's threads.  The
    result does not depend on it.}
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
  construction of earlier versions, and the fallback when the data of the
  dropped units can no longer be read), many of them become constant and
  drop out: where many units of the data are constant the correction then
  falls short on the lag coefficient of a dynamic model and its standard
  errors are too large.  A unit whose simulated responses are constant is
  dropped from that refit.  Replication \eqn{r}{r} draws its uniforms from
  its own seed at every iteration (common random numbers), so that
  \eqn{m(\theta)}{m(theta)} changes with \eqn{\theta}{theta} alone and
  the iteration converges.  Each refit starts from the maximum-likelihood
  estimate of the same replication at the previous iteration, moved by the
  change of \eqn{\theta}{theta}.

  The one-step correction leaves the change of the bias between the
  estimate and the truth, which is large for the lag coefficient of a
  dynamic model, whose bias grows with it; the iterated correction
  removes it.

  The variance of the corrected estimate is, by the delta method,
  \eqn{A V A' (1 + 1/R)}{A V A' (1 + 1/R)}, with \eqn{A = G^{-1}}{A = G^-1}
  for the iterated and \eqn{A = 2I - G}{A = 2I - G} for the one-step
  correction, where \eqn{G = \partial m / \partial\theta}{G = dm/dtheta}
  is estimated from one more round of refits (of the first 50
  replications): replication \eqn{r}{r} is refitted at
  \eqn{\theta + D_r}{theta + D_r}, a step of one standard deviation of the
  refits in every coordinate with random signs, with the same random
  numbers (and the unit effects at \eqn{\theta}{theta} moved linearly
  with the step), and \eqn{G}{G} is the least-squares solution of the
  changes of the refits on the steps; and \eqn{1 + 1/R}{1 + 1/R} accounts for the
  Monte Carlo error of a mean of \eqn{R}{R} refits.  \eqn{G}{G} differs
  from the identity where the bias of one coefficient moves with another,
  as the covariate's does with the lag coefficient's.  The sandwich and
  clustered variances of \code{\link[=vcov.fepanel]{vcov}} are mapped the
  same way, and \code{confint(method = "profile")} gives the modified
  likelihood-ratio interval of the uncorrected fit moved by the
  correction.

  \strong{When the correction fails.}  A correction that does not
  converge in \code{maxit} iterations, whose iterates run away (a
  coefficient moving more than three times its first bias estimate plus
  four standard errors from the estimate, the spread of the refits growing
  more than four-fold, or a coefficient changing sign against every
  uncorrected estimate, ML and MPL, by more than its bias explains), or
  for which half the refits fail, is not applied: \code{bias_correct}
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
  costs four refits at most, but needs long enough halves: the dynamic
  MPL of a half with two periods often has no maximum, and the
  correction is then refused as above.

  \strong{Ordered fits.}  The panels of an ordered logit or probit fit
  are simulated from the fitted category probabilities at the effects of
  the units the fit used, which are the only units simulated (with
  \code{units = "all"} too: the fit has no estimate of the effects of the
  units it dropped for a constant response); a simulated unit whose responses do not vary is dropped,
  and a replication in which a category does not occur fails.  The
  coefficients are corrected with the log increments of the cutpoints as
  the fit searches them.

  \strong{Cost.}  A correction runs \code{R} refits per iteration (four
  to six iterations are typical at \eqn{T = 4}{T = 4}) and one more
  round of up to 50 for the derivative: with the default \code{R = 50},
  250 to 400 refits, each started next to its solution.  In the
  package's benchmark (\file{bench/results/boot-cost.md}; dynamic models,
  \eqn{T = 4}{T = 4}, five coefficients) a correction takes 100-220
  times the MPL fit in one process and 30-40 times with \code{cores = 8}
  at 500 units; at 10,000 units, where each refit already runs on the
  fit's threads, processes gain little.  The jackknife takes 2-11 times
  the fit.
}
\value{
  A \code{"fepanel"} fit with the corrected coefficients, variance, unit
  effects and log-likelihood, on which every method works, and the entry
  \code{correction}: a list with \code{method}, \code{estimator} (the
  fit's method), \code{R}, \code{units} (the units simulated),
  \code{iterations}, \code{converged}, \code{tol},
  \code{discrepancy} (the last \eqn{\max |m(\theta) - \hat\theta|}{max |m(theta) - theta_hat|} in
  standard deviations of the refits), \code{vcov}, \code{seed},
  \code{bias} (estimate minus corrected estimate), \code{failed} and
  \code{warned} (refits of the last iteration that failed, or warned),
  \code{replicates} (an \eqn{R \times k}{R x k} matrix of the refitted estimates at
  the last iteration, on the scale of \code{fit$theta}; \code{NA} rows for
  failed refits), \code{replicates_at} (where they were simulated),
  \code{vcov_bootstrap} (their covariance), \code{jacobian} (\eqn{G}{G}), \code{jacobian_reps} (the replications it
  is taken over),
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
