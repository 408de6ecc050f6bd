\name{fepanel_control}
\alias{fepanel_control}
\title{Settings of fepanel}
\description{
  Checks the numerical settings of \code{\link{fepanel}} once and returns
  them.  Names other than those below are refused.
}
\usage{
fepanel_control(reltol = 1e-10, maxit = 200L, alpha_tol = 1e-10,
                alpha_maxit = 100L, trace = 0L, ...)
}
\arguments{
  \item{reltol}{relative tolerance of the BFGS search over the
    coefficients (see \code{\link{optim}}).}
  \item{maxit}{iteration limit of each BFGS search, a whole number up to
    \code{.Machine$integer.max}, as is \code{alpha_maxit}.}
  \item{alpha_tol}{tolerance of each unit's Newton solve for its effect in
    the profile likelihood; the exactness of the ML gradient rests on
    it.  (The modified criteria of binary models solve to their own fixed
    tolerance.)}
  \item{alpha_maxit}{iteration limit of each unit's Newton solve.}
  \item{trace}{passed to \code{\link{optim}}: positive values (or
    \code{TRUE}) print the progress of the searches.}
  \item{\dots}{anything else is an error that names the unknown entries.}
}
\value{
  A list of class \code{"fepanel_control"}.
}
\examples{
ctrl <- fepanel_control(maxit = 500)
ctrl$maxit
try(fepanel_control(tolerance = 1e-8))   # unknown entry
}
\keyword{models}
