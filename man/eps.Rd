\name{eps}
\alias{eps}
\title{Probability Clamp Bound of the Native Code}
\description{
  Every logistic or normal probability \eqn{P}{P} that the native routines use
  is clamped to \eqn{\min(1 - \epsilon, \max(\epsilon, P))}{min(1 - eps, max(eps, P))},
  so that logarithms and divisions by \eqn{P(1 - P)}{P(1 - P)} stay finite when
  \eqn{P}{P} rounds to 0 or 1.  \code{eps()} returns the bound; \code{eps(value)}
  stores a new bound, used by every later call.
}
\usage{
eps(value)
}
\arguments{
  \item{value}{optional; one number in \eqn{[0, 0.5)}{[0, 0.5)}: the new bound.}
}
\value{
  Without \code{value}, the current bound (initially \code{2.22e-15}).
  With \code{value}, the previous bound, invisibly.
}
\examples{
eps()
old <- eps(1e-10)
eps()
eps(old)
}
\keyword{models}
