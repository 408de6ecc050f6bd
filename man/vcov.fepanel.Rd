\name{vcov.fepanel}
\alias{vcov.fepanel}
\alias{estfun.fepanel}
\alias{bread.fepanel}
\title{Variances of fepanel Coefficients}
\description{
  The inverse Hessian, the sandwich over units and the sandwich over
  clusters of units, and the methods the \pkg{sandwich} package reads.
}
\usage{
\method{vcov}{fepanel}(object, type = c("hessian", "sandwich", "cluster"),
     cluster = NULL, data = NULL, ...)
\method{estfun}{fepanel}(x, ...)
\method{bread}{fepanel}(x, ...)
}
\arguments{
  \item{object, x}{a fit from \code{\link{fepanel}}.}
  \item{type}{\code{"hessian"}: the inverse of minus the Hessian of the
    maximised criterion (the log-likelihood, or the modified profile
    log-likelihood); \code{"sandwich"}: the sandwich over units;
    \code{"cluster"}: the sandwich over the clusters given by
    \code{cluster}.  Giving \code{cluster} alone selects
    \code{"cluster"}.}
  \item{cluster}{a one-sided formula of variables in the data, such as
    \code{~ region}, or a vector with one value per row of the data.
    Each unit must lie in one cluster: a grouping that splits a unit is
    refused.  The fit holds its unit and time variables; a formula naming
    any other variable is read in \code{data}, or else in the fit's data
    where they can still be found.}
  \item{data}{a data frame holding the variables of a \code{cluster}
    formula, with the rows (and row names) of the fit's data.}
  \item{\dots}{ignored.}
}
\details{
  With \eqn{H}{H} the Hessian of the criterion at the estimate and
  \eqn{s_g}{s_g} the sum of the per-unit contributions to its gradient over
  the units of cluster \eqn{g}{g}, the sandwich is
  \deqn{H^{-1} \Bigl(\sum_g s_g s_g'\Bigr) H^{-1} \frac{G}{G-1}}{H^-1 (sum_g s_g s_g') H^-1 G/(G-1)}
  over the \eqn{G}{G} clusters, the units themselves for
  \code{"sandwich"}: a fixed-effects model makes the units the natural
  clusters.  This is \code{sandwich::vcovCL(type = "HC0")} with its
  default adjustment \eqn{G/(G-1)}{G/(G-1)}.  For a truncated regression the
  variance is carried from \eqn{\log\sigma}{log(sigma)} to \eqn{\sigma}{sigma}.

  \code{estfun} has one row per row of the data (less the rows of the
  fit's \code{na.action}): each unit's score on its first modelled row
  and zero on the others, so that its sums over any grouping that nests
  the units are the cluster scores; units dropped without information
  contribute zero.  \code{bread} is the inverse of minus the Hessian
  times the number of those rows.  \code{sandwich::vcovCL(fit, cluster =
  ~ id)} therefore equals \code{vcov(fit, "sandwich")} except for its
  factor \eqn{G/(G-1)}{G/(G-1)}, where \eqn{G}{G} counts the units of the data,
  those dropped for a constant response included.  \code{summary},
  \code{confint}, \code{\link{apes}} and \code{tidy} take the same
  \code{vcov} (type) and \code{cluster} arguments.
}
\value{A matrix; \code{estfun} one row per row of the data.}
\seealso{\code{\link{fepanel}}, \code{\link{summary.fepanel}}}
\examples{
set.seed(2)
d <- expand.grid(time = 1:4, id = 1:60)
d$x <- rnorm(nrow(d))
d$region <- (d$id - 1) \%/\% 6
d$y <- rbinom(nrow(d), 1, plogis(rnorm(60)[d$id] + d$x))
fit <- fepanel(y ~ x | id, data = d)
vcov(fit)
vcov(fit, "sandwich")
vcov(fit, cluster = ~ region)
}
\keyword{models}
