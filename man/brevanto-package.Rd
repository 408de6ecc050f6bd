\name{brevanto-package}
\alias{brevanto-package}
\alias{brevanto}
\docType{package}
\title{Modified Profile Likelihood for Fixed-Effects Panel Models}
\description{
  Fixed-effects estimation of static and first-order dynamic binary panel
  models (logit and probit) and of a normal regression truncated from below
  at zero.  For a given structural parameter each unit's effect is profiled
  out by a scalar Newton solve; the modified profile likelihood adds to each
  unit's profile log-likelihood the adjustment
  \eqn{\frac12 \log j_i - \log I_i}{1/2 log j_i - log I_i}, which removes most
  of the bias of maximum likelihood in short panels.
}
\details{
  The numerical core is compiled C++ called through \code{.C}; its public
  header is installed as \file{include/brevanto.h}.  Other packages' compiled
  code may call \code{panel_lag1} through
  \code{R_GetCCallable("brevanto", "panel_lag1")}.  \code{\link{eps}} reads and
  sets the probability clamp used by every routine.
}
\keyword{package}
