\name{eps}
\alias{eps}
\title{Probability Clamp of the .C Interface}
\description{
  The routines of the \code{.C} interface (declared in the installed header
  \file{include/brevanto.h}; see \link{brevanto-package}) clamp every
  logistic or normal probability \eqn{P}{P} they use to
  \eqn{\min(1 - \epsilon, \max(\epsilon, P))}{min(1 - eps, max(eps, P))},
  so that logarithms and divisions by \eqn{P(1 - P)}{P(1 - P)} stay finite when
  \eqn{P}{P} rounds to 0 or 1.  \code{eps()} returns the bound;
  \code{eps(value)} stores a new bound, used by every later call of those
  routines.

  The bound reaches the \code{.C} interface only.  \code{\link{fepanel}}
  and the methods of its fits clamp no probability: they compute
  \eqn{P}{P} and \eqn{1 - P}{1 - P} each from its own tail (on the log scale where
  it would underflow), so a fit does not change with \code{eps()}.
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
