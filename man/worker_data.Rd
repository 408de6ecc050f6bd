\name{worker_data}
\alias{worker_data}
\alias{print.worker_data}
\title{Fits on a Cluster, with Data Held by the Workers}
\description{
  \code{fepanel(..., cl = cl)} spreads a fit over the workers of a
  cluster of the \pkg{parallel} package.  \code{worker_data("d")}, given
  as \code{data}, names a data frame \code{d} that every worker already
  holds in its global environment, so that the panel is never gathered
  in the session that fits it.
}
\usage{
worker_data(name)
}
\arguments{
  \item{name}{the name of a data frame in the global environment of
    every worker; each worker holds the rows of its own units.}
}
\details{
  Every criterion is a sum over units and each unit effect is solved from
  that unit's rows alone.  The panel is cut into shards of whole units,
  one per worker, balanced by observations (from a data frame in the
  session), or taken as the workers hold it (\code{worker_data()}).  Each
  worker loads \pkg{brevanto} (from its own library, else from the
  library of the session, which a cluster on one machine shares; the
  versions must agree), prepares its shard once and keeps it until the
  fit ends, when it is let go (also when the fit fails).  Each step of
  the search sends the coefficients to the workers and receives the
  value, gradient and Hessian of their shards: a few numbers per worker,
  whatever the size of the panel.  The shards' results are added in
  worker order, so that a fit on a cluster of the same size gives the
  same numbers every time; they agree with the fit in one session to
  rounding.  At the estimate, once, the per-unit results come back:
  the unit effects (at the estimate and at the maximum likelihood
  estimate), their derivatives in the coefficients, the scores of the
  profile and of the modified criterion and the status of each unit's
  solve, from which the variances of every type and the average partial
  effects are computed as for a fit in one session.  The workers are gone
  from the fit then.  A fit from a data frame in the session holds its
  panel as one made without \code{cl} does, and every method answers in
  the session.  A fit on \code{worker_data()} holds what came back at
  the estimate only: methods that evaluate the criteria away from it
  (\code{plot}, \code{confint(method = "profile")}) and those that read
  the data rows (clustered variances by a variable other than the unit,
  \code{apes}, predictions, residuals) refuse it with an error of class
  \code{"brevanto_input_error"}.  The status of every unit comes
  back too, so that \code{fixef} lists every unit of the data, the
  dropped ones with theirs, as a fit in one session does.

  With \code{worker_data()}, each worker builds the model frame of its
  data frame as \code{fepanel()} would (the formula, \code{subset},
  \code{weights} and \code{offset} are evaluated there, in the data frame
  and then in the worker's global environment), and the session checks
  that the workers agree: the data frames must have the same columns, no
  unit may have rows on two workers (the error names the unit), and the
  levels of every factor or character variable are agreed before the
  design is made: those of the data's factor where every worker has the
  same, else the union of the workers' levels in the order
  \code{factor()} gives them (numeric when all are numbers, else
  sorted).  The categories of an ordered response (\code{model =
  "ologit"} or \code{"oprobit"}) are agreed the same way, and every
  category must occur in the modelled rows of some worker; a worker
  need not hold all of them.  Rows with missing values and units without information are
  reported in total.  Each worker must hold at least two usable units.

  A worker that fails, or whose process ends, stops the fit with an error
  of class \code{"brevanto_worker_error"} whose message names the worker
  (its number, host and process id) and what it said; its fields
  \code{worker} and \code{host} give the same.  The other workers finish
  what they were doing and let the fit go.

  The simulated adjustment (\code{adjust = "simulate"}) draws its
  sequences from one random stream over all units in turn, which the
  shards cannot share: it is refused with a cluster (\code{"markov"} is
  exact).  The workers run the native code with
  \code{fepanel_control(nthreads =)} threads each; with several workers
  on one host, give \code{nthreads = 1}.
}
\section{Across hosts}{
  Any cluster of the \pkg{parallel} package serves: PSOCK workers
  started over ssh on named hosts, MPI workers through \pkg{snow} and
  \pkg{Rmpi}, or those of \code{parallelly::makeClusterPSOCK()}.  Install
  the same version of \pkg{brevanto} on every host, then for instance
  \preformatted{
cl <- parallel::makePSOCKcluster(c("node1", "node1", "node2", "node2"))
parallel::clusterEvalQ(cl, library(brevanto))
## each worker reads its own part, the parts split by unit
parallel::clusterApply(cl, sprintf("part-\%d.rds", seq_along(cl)),
                       function(f) { d <<- readRDS(f); NULL })
fit <- fepanel(y ~ x1 + x2 | id, data = worker_data("d"), cl = cl)
parallel::stopCluster(cl)
  }
  The session sends the coefficients and receives a few numbers per
  worker and step, so a modest network suffices; the per-unit results
  at the end are the only transfer that grows with the panel.
}
\value{
  \code{worker_data()} gives an object of class \code{"worker_data"}.
  A fit on a cluster is a \code{"fepanel"} object with an extra
  component \code{cluster}: the number of workers, the hosts, the units
  and observations of each shard, and \code{time}: for the rounds of
  evaluations of the search and for the other requests (preparing the
  shards, the per-unit results at the end), their number, their
  elapsed seconds, the slowest worker's computation in each summed
  (\code{busy}), and the rest (\code{communication}).  With \code{worker_data()} its \code{panel}
  component holds the unit sizes and labels only.
}
\seealso{
  \code{\link{fepanel}}, \code{\link[parallel]{makeCluster}}.
}
\examples{
\donttest{
cl <- parallel::makePSOCKcluster(2)
set.seed(1)
d <- data.frame(id = rep(1:200, each = 5), x = rnorm(1000))
d$y <- rbinom(1000, 1, plogis(d$x + rnorm(200)[d$id]))
fit <- fepanel(y ~ x | id, data = d, cl = cl)
coef(fit)
## the same panel held by the workers, half each
parallel::clusterApply(cl, split(d, d$id > 100),
                       function(p) { d <<- p; NULL })
coef(fepanel(y ~ x | id, data = worker_data("d"), cl = cl))
parallel::stopCluster(cl)
}
}
\keyword{models}
