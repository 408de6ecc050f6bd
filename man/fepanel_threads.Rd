\name{fepanel_threads}
\alias{fepanel_threads}
\title{Threads of the Fits of a Session}
\description{
  Sets or returns the number of threads that the native criteria of
  \code{\link{fepanel}} fits use over units, for every fit of the session
  that does not give its own \code{nthreads}.
}
\usage{
fepanel_threads(n = NULL)
}
\arguments{
  \item{n}{one whole number, at least 1: the session's number of
    threads; \code{NULL} (the default) returns the current one and
    changes nothing.}
}
\details{
  A fit takes its number of threads from the first of:
  \enumerate{
    \item \code{nthreads} given to \code{\link{fepanel_control}} (or
      directly to \code{fepanel(..., nthreads = )}).  An explicit count
      always wins and is used as given; it is never reduced for the size
      of the panel.
    \item The session's count, set by \code{fepanel_threads(n)}, which
      stores it as \code{options(brevanto.nthreads = n)}; that option can
      also be set in a startup file, and
      \code{options(brevanto.nthreads = NULL)} goes back to the default.
    \item The default: half the physical cores
      (\code{parallel::detectCores(logical = FALSE)}), at least one, and
      at most 2 where R CMD check limits the cores
      (\env{_R_CHECK_LIMIT_CORES_} set) or \env{OMP_THREAD_LIMIT} is set
      (then also at most that limit).
  }
  The number of threads changes the speed only: the units are summed in
  fixed blocks, in block order, so every estimate, standard error and
  log-likelihood is the same to the last bit for every count.  The
  setting belongs to the R session: the workers of a fit on a cluster
  run with the count the session chose for the fit, so with several
  workers on one host give \code{nthreads = 1} (see
  \code{\link{worker_data}}).
}
\value{
  \code{fepanel_threads()}: the current count, an integer.
  \code{fepanel_threads(n)}: the count in force before the call,
  invisibly, so that it can be restored.
}
\seealso{\code{\link{fepanel_control}}}
\examples{
old <- fepanel_threads(1)   # one thread for the fits that follow
fepanel_threads()
fepanel_threads(old)        # back to the count before
}
\keyword{models}
