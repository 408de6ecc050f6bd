\name{bias_correct}
\alias{bias_correct}
\title{Bias Correction of a Fixed-Effects Fit by Parametric Bootstrap}
\description{
  Corrects the estimate of a \code{\link{fepanel}} fit for its remaining
  small-\eqn{T}{T} bias by simulating panels from the fitted model and
  refitting them with the same estimator.  The default iterated correction
  finds the coefficients \eqn{\theta^*}{theta*} at which the mean of the refitted
  estimates equals the estimate of the data; \code{type = "one-step"}
  subtracts the bias measured at the estimate once.
}
\usage{
bias_correct(fit, R = 50L, type = c("iterated", "one-step"), maxit = 20L,
             tol = 0.02, vcov = c("bootstrap", "model"), seed = NULL,
             cluster = NULL, progress = interactive())
}
\arguments{
  \item{fit}{a fit of \code{\link{fepanel}} by \code{method = "MPL"} or
    \code{"ML"}.}
  \item{R}{the number of simulated panels at each iteration, at least 2.}
  \item{type}{\code{"iterated"} solves \eqn{m(\theta) = \hat\theta}{m(theta) = theta-hat}, where
    \eqn{m(\theta)}{m(theta)} is the mean of the refits of panels simulated at
    \eqn{\theta}{theta}; \code{"one-step"} returns
    \eqn{2\hat\theta - m(\hat\theta)}{2 theta-hat - m(theta-hat)}.}
  \item{maxit}{the iteration limit of the iterated correction.}
  \item{tol}{the iteration stops when every coefficient's
    \eqn{|m(\theta) - \hat\theta|}{|m(theta) - theta-hat|} is at most \code{tol} times the standard
    deviation of its refits.}
  \item{vcov}{the variance \eqn{V}{V} of the uncorrected estimator that the
    corrected one's is built from (see Details): \code{"bootstrap"} the
    covariance of the refits at the solution, \code{"model"} the fit's
    variance (the inverse Hessian of its criterion, which in very short
    panels can miss much of the estimator's variance).}
  \item{seed}{a whole number that fixes the simulated panels.  When
    \code{NULL} one is drawn from the session's random-number stream,
    which is then left where that single draw took it; a given seed leaves
    the stream untouched.}
  \item{cluster}{a cluster from \code{\link[parallel]{makeCluster}}: the
    refits of each iteration are spread over it with
    \code{\link[parallel]{parLapply}}.  The result does not depend on it.
    The workers need brevanto installed.}
  \item{progress}{whether to show a progress bar on the standard error
    stream.}
}
\details{
  Each simulated panel keeps the covariates, the initial response of
  every unit (and of every spell) and the units that the fit used; the
  units' effects are the profile effects of the data at the coefficients
  simulated from, solved again at every iteration.  Units that the fit
  dropped for a constant response have infinite effects and would be
  constant again, so they are not simulated; a unit whose simulated
  responses are constant is dropped from that refit.  Replication \eqn{r}{r}
  draws its uniforms from its own seed at every iteration (common random
  numbers), so that \eqn{m(\theta)}{m(theta)} changes with \eqn{\theta}{theta} alone and the
  iteration converges.  The refits use the fit's control settings and
  threads.

  The one-step correction leaves the change of the bias between the
  estimate and the truth, which is large for the lag coefficient of a
  dynamic model, whose bias grows with it; the iterated correction
  removes it.

  The variance of the corrected estimate is, by the delta method,
  \eqn{A V A' (1 + 1/R)}{A V A' (1 + 1/R)}, with \eqn{A = G^{-1}}{A = G^-1} for the iterated and
  \eqn{A = 2I - G}{A = 2I - G} for the one-step correction, where \eqn{G =
  \partial m / \partial\theta}{G = dm/dtheta} is estimated by forward differences of
  \eqn{m}{m} (steps of one standard deviation of the refits, the same random
  numbers), and \eqn{1 + 1/R}{1 + 1/R} accounts for the Monte Carlo error of a mean
  of \eqn{R}{R} refits.  \eqn{G}{G} differs from the identity where the bias of
  one coefficient moves with another, as the covariate's does with the lag
  coefficient's.  The sandwich and clustered variances of
  \code{\link[=vcov.fepanel]{vcov}} are mapped the same way, and
  \code{confint(method = "profile")} gives the modified likelihood-ratio
  interval of the uncorrected fit moved by the correction.
}
\value{
  A \code{"fepanel"} fit with the corrected coefficients, variance, unit
  effects and log-likelihood, on which every method works, and the entry
  \code{correction}: a list with \code{method}, \code{estimator} (the
  fit's method), \code{R}, \code{iterations}, \code{converged}, \code{tol},
  \code{discrepancy} (the last \eqn{\max |m(\theta) - \hat\theta|}{max |m(theta) - theta-hat|} in
  standard deviations of the refits), \code{vcov}, \code{seed},
  \code{bias} (estimate minus corrected estimate), \code{failed} and
  \code{warned} (refits of the last iteration that failed, or warned),
  \code{replicates} (an \eqn{R \times k}{R x k} matrix of the refitted estimates at
  the last iteration, on the scale of \code{fit$theta}; \code{NA} rows for
  failed refits), \code{replicates_at} (where they were simulated),
  \code{vcov_bootstrap} (their covariance), \code{jacobian} (\eqn{G}{G}),
  \code{A_coef} (\eqn{A}{A} on the scale of the coefficients),
  \code{original} (the uncorrected fit's coefficients, variance, effects
  and log-likelihood), \code{history} (each
  iteration's \eqn{\theta}{theta} and \eqn{m(\theta)}{m(theta)}) and \code{coefficients} (the
  uncorrected ones).
}
\seealso{\code{\link{fepanel}}}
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
