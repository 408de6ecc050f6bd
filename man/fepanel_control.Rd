\name{fepanel_control}
\alias{fepanel_control}
\title{Settings of fepanel}
\description{
  Checks the numerical settings of \code{\link{fepanel}} once and returns
  them.  Names other than those below are refused.  The settings are
  stored in the fit (\code{fit$control}), so that every later evaluation
  of its criteria (standard errors, partial effects, profiles) uses them.
}
\usage{
fepanel_control(tol = 1e-10, maxit = 100L, alpha_tol = 1e-10,
                alpha_maxit = 100L, nthreads = NULL, trace = 0L, ...)
}
\arguments{
  \item{tol}{the search over the coefficients stops when the Newton
    decrement \eqn{g^\top (-H)^{-1} g}{g' (-H)^-1 g} (twice the gain in
    the criterion that a Newton step predicts) falls below \code{tol}.
    The decrement is measured on the log-likelihood scale and does not
    change when a covariate or the response is rescaled, so neither does
    the estimate.}
  \item{maxit}{iteration limit of each Newton search, a whole number up
    to \code{.Machine$integer.max}, as is \code{alpha_maxit}.}
  \item{alpha_tol}{tolerance of each unit's solve for its effect; the
    solve is bracketed, so it finds the root for effects of any size.}
  \item{alpha_maxit}{iteration limit of each unit's solve.}
  \item{nthreads}{threads over units in the native criteria.  The
    default is half the cores, and at most 2 where R CMD check limits
    the cores (\env{_R_CHECK_LIMIT_CORES_}).  Results are the same, to
    the last bit, for every number of threads: the units are summed in
    fixed blocks, in block order.}
  \item{trace}{positive values (or \code{TRUE}) print one line per Newton
    iteration: the criterion and the decrement.}
  \item{\dots}{anything else is an error that names the unknown entries.}
}
\value{
  A list of class \code{"fepanel_control"}.
}
\examples{
ctrl <- fepanel_control(maxit = 500, nthreads = 1)
ctrl$maxit
try(fepanel_control(tolerance = 1e-8))   # unknown entry
}
\keyword{models}
