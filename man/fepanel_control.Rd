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
  \item{nthreads}{threads over units in the native criteria.  By
    default (\code{NULL}) the session's count,
    \code{\link{fepanel_threads}()}: set for every fit of a session by
    \code{fepanel_threads(4)} or \code{options(brevanto.nthreads = 4)},
    and otherwise half the physical cores, at most 2 where R CMD check
    limits the cores (\env{_R_CHECK_LIMIT_CORES_}) or
    \env{OMP_THREAD_LIMIT} is set.  A count given here always wins over
    the session's and is used as given, whatever the size of the panel.
    Results are the same, to the last bit, for every number of threads:
    the units are summed in fixed blocks, in block order.}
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
\seealso{\code{\link{fepanel_threads}}, the threads of a session.}
\keyword{models}
