\name{vcov.fepanel}
\alias{vcov.fepanel}
\alias{estfun.fepanel}
\alias{bread.fepanel}
\alias{vcovHC.fepanel}
\title{Variances of fepanel Coefficients}
\description{
  The inverse Hessian (or expected information), the sandwich over
  units, and clustered sandwiches over one or more clustering variables,
  and the methods the \pkg{sandwich} package reads.
}
\usage{
\method{vcov}{fepanel}(object, type = c("hessian", "sandwich", "cluster"),
     cluster = NULL, information = c("observed", "expected"), vcov = NULL,
     data = NULL, ...)
\method{estfun}{fepanel}(x, ...)
\method{bread}{fepanel}(x, ...)
\method{vcovHC}{fepanel}(x, type = c("HC3", "const", "HC", "HC0", "HC1",
     "HC2", "HC4", "HC4m", "HC5"), ...)
}
\arguments{
  \item{object, x}{a fit from \code{\link{fepanel}}.}
  \item{type}{\code{"hessian"}: the inverse of minus the Hessian of the
    maximised criterion (the log-likelihood, or the modified profile
    log-likelihood); \code{"sandwich"}: the sandwich over units;
    \code{"cluster"}: the sandwich over the clustering given by
    \code{cluster}.  A clustering may be given here in place of the
    type, as in \code{vcov(fit, ~ id)} or \code{vcov(fit, ~ id + year)};
    giving \code{cluster} alone selects \code{"cluster"}.  By default the
    fit's own clustering when it was made with \code{cluster = ~ g},
    otherwise \code{"hessian"}.  For \code{vcovHC}, as in
    \pkg{sandwich}: \code{"HC0"} or \code{"HC1"} (see Details).}
  \item{cluster}{a one-sided formula of variables in the data, each term
    one clustering variable: \code{~ region} clusters one way,
    \code{~ id + year} two ways, \code{~ interaction(firm, year)} one way
    by the pairs; or a vector with one value per row of the data (or per
    modelled observation), or a list of such vectors for several ways.
    The clusters need not hold whole units.}
  \item{data}{a data frame with the rows of the fit's data (matched by
    row names), from which a clustering formula reads the variables that
    the fit does not hold (it holds its unit and time variables).}
  \item{information}{\code{"observed"} (the default) or
    \code{"expected"}: the bread of every variance is the inverse of the
    observed information (minus the Hessian of the criterion) or of the
    expected information of the likelihood.  See Details.}
  \item{vcov}{the same as \code{type}, under the name other fitting
    functions use (\code{vcov(fit, vcov = ~ id)}).}
  \item{\dots}{refused by name, with the nearest valid argument.}
}
\details{
  \strong{Sandwiches.}  With \eqn{B}{B} the inverse of minus the Hessian
  of the criterion at the estimate and \eqn{s_g}{s_g} the sum of the
  scores over the observations of cluster \eqn{g}{g}, the one-way
  clustered sandwich is
  \deqn{B \Bigl(\sum_g s_g s_g'\Bigr) B \frac{G}{G-1}}{B (sum_g s_g s_g') B G/(G-1)}
  over the \eqn{G}{G} clusters, the units themselves for
  \code{"sandwich"}: a fixed-effects model makes the units the natural
  clusters.  With several clustering variables (Cameron, Gelbach and
  Miller 2011) the variance is the sum over the non-empty subsets
  \eqn{r}{r} of the variables of
  \eqn{(-1)^{|r|+1}}{(-1)^(|r|+1)} times the one-way sandwich over the
  intersections of the variables of \eqn{r}{r}, each with its own factor
  \eqn{G_r/(G_r-1)}{G_r/(G_r - 1)}.  This is
  \code{sandwich::vcovCL(type = "HC0", multi0 = FALSE)} with its default
  cluster adjustment, on the coefficients' block of a glm with unit
  dummies for a maximum likelihood fit.  A multiway variance need not be
  positive definite: it is returned as it is, with a warning of class
  \code{"brevanto_warning"} naming the coefficients whose variance is
  negative, whose standard errors \code{summary}, \code{confint} and
  \code{tidy} then give as \code{NA}.

  \strong{Scores.}  The score of observation \eqn{t}{t} of unit
  \eqn{i}{i}, its unit effect profiled out, is
  \eqn{(x_{it} + \partial\alpha_i/\partial\theta)\, \partial l_{it}/\partial\eta}{(x_it + d alpha_i / d theta) d l_it / d eta},
  and for the truncated regression the term
  \eqn{\partial l_{it}/\partial \log\sigma}{d l_it / d log(sigma)} is
  added to the score of \eqn{\log\sigma}{log(sigma)}; for the ordered
  models the terms \eqn{\partial l_{it}/\partial\kappa}{d l_it / d kappa}
  of the cutpoints are added to theirs.  The scores of a
  unit sum to its score of the profile log-likelihood, so a clustering
  that holds whole units sums unit scores.  The modified profile
  likelihood adds to each unit's score an adjustment that belongs to
  the unit as a whole, of order \eqn{1/T}{1/T} of it; where a cluster
  splits a unit, that adjustment is spread evenly over the unit's
  observations, so that clusterings that hold whole units are exact and
  the others carry the adjustment in proportion to the unit's
  observations in each cluster.  For a truncated regression the variance
  is carried from \eqn{\log\sigma}{log(sigma)} to \eqn{\sigma}{sigma}.

  \strong{Information.}  \code{information = "expected"} replaces the
  observed information by the expected information of the likelihood at
  the estimate, the unit effects partialled out of it; the projection of
  the scores on the unit effects then uses the expected information too,
  as a glm with unit dummies does.  For the logit the two coincide under
  maximum likelihood.  For the probit the expected information weighs an
  observation by \eqn{\phi(\eta)^2/(\Phi(\eta)(1-\Phi(\eta)))}{dnorm(eta)^2 / (pnorm(eta) (1 - pnorm(eta)))};
  this is what \pkg{bife}, \pkg{alpaca}, \code{fixest::feglm} and
  \code{glm} (Fisher scoring) report, and \code{"observed"}, the Hessian
  of the criterion, what this package reports by default.  Both are
  consistent; they differ by about 1\% on the probit of bife's
  \code{psid}.  For a truncated regression the information about
  \eqn{\eta}{eta} is the same either way, and that about
  \eqn{\log\sigma}{log(sigma)} is its expectation under the truncated
  normal; at the maximum likelihood estimate the two informations
  coincide there too (they differ by multiples of the score equations).
  For an ordered logit or probit the expected information sums
  \eqn{u_c u_c'/P_c}{u_c u_c' / P_c} over the categories, \eqn{u_c}{u_c}
  the derivative of the probability of category \eqn{c}{c} in the unit
  effect, the coefficients and the cutpoints, and the score of an
  observation in the coefficients and cutpoints is that of
  \eqn{\log P_{y}}{log P_y}, its unit effect profiled out as above.
  For a modified profile likelihood fit the expected information is the
  likelihood's, at the fit's estimate.  Conditional
  fits (\code{"CML"}, \code{"PCML"}) have the observed information only,
  and their model-based variance only.  A \code{"BUC"} fit has one
  variance, the sandwich of its stacked scores clustered by unit, which
  \code{vcov(fit)}, \code{type = "sandwich"} and \code{vcov(fit, ~ id)}
  give alike.
  The choice belongs to the variance, not to the fit: the estimate does
  not depend on it, so one fit reports either, beside the other variance
  choices.

  \code{fixest::feglm} multiplies its variances by small-sample factors
  of its own (\code{fixest::ssc}); with \code{ssc(adj = FALSE,
  cluster.adj = TRUE, cluster.df = "conventional")} its figures are
  those of \code{information = "expected"} here.

  \code{estfun} has one row per row of the data (less the rows of the
  fit's \code{na.action}): the score of each modelled observation as
  above, zero on the rows of units dropped without information.  For a
  \code{"BUC"} fit it is the observation's share of the conditional
  scores of its unit's dichotomised responses, summed over the cutoffs:
  \eqn{(x_{it} - \bar x_i)(d_{itk} - P(d_{itk} = 1 \mid \sum_s
  d_{isk}))}{(x_it - xbar_i) (d_itk - P(d_itk = 1 | sum_s d_isk))}, whose
  sums within units are the unit scores of its variance; its
  \code{bread} is the inverse information of the stacked criterion, so
  that \code{sandwich::vcovCL(fit, cluster = ~ id)} gives its variance
  times \eqn{G/(G-1)}{G/(G-1)}.  Only clusterings that hold whole units are
  valid for it (a unit's dichotomised responses are dependent): sandwich
  computes others, such as \code{vcovCL(fit, cluster = ~ year)}, from
  these scores, but they are no variance of the BUC estimator, and
  \code{vcov} and \code{vcovHC} refuse them.  CML and PCML fits have their model-based
  variance only, and \code{estfun} and \code{bread} refuse them; they
  refuse a fit of \code{\link{bias_correct}} too, whose sandwich and
  clustered variances carry the derivative of the correction
  (\code{vcov(fit, ~ id)}; in modelsummary \code{vcov = list(vcov(fit,
  ~ id))}).
  \code{bread} is the inverse of minus the Hessian times the number of
  those rows.  \code{sandwich::vcovCL(fit, cluster = ~ id + year)}
  therefore equals \code{vcov(fit, ~ id + year)} except for its factors
  \eqn{G/(G-1)}{G/(G-1)}, where \eqn{G}{G} counts the clusters of the
  data, those of units dropped for a constant response included.
  \pkg{sandwich} finds the variables of a clustering formula by
  evaluating the fit's call again, as it does for a \code{glm}, and the
  fit's formula with it, whose unit after \code{|} it reads as part of
  one variable: \code{sandwich::vcovCL(fit, cluster = ~ id)} fails for a
  character or factor unit, and once the data are gone.
  \code{vcov(fit, ~ id)}, which reads the unit and time variables the
  fit holds, answers, and \code{modelsummary(fit, vcov = ~ g)} (through
  \pkg{insight}) is \code{vcov(fit, ~ g)}.
  \code{sandwich::vcovHC(fit, type)} gives \code{"HC0"} and
  \code{"HC1"} as for a \code{glm} with unit dummies (\code{"HC1"}
  scaled by \eqn{n/(n-k)}{n/(n-k)}, \eqn{k}{k} counting the
  coefficients and the unit effects); its other types need the
  leverages of the dummies and are refused, and so is a BUC fit.
  \code{summary}, \code{confint}, \code{predict(se.fit = TRUE)},
  \code{\link{apes}} and \code{tidy} take the same \code{vcov} and
  \code{cluster} arguments, and all but \code{apes} take
  \code{information}.
}
\value{A matrix; \code{estfun} one row per row of the data.}
\references{
  Cameron, A. C., Gelbach, J. B. and Miller, D. L. (2011).  Robust
  inference with multiway clustering.  \emph{Journal of Business and
  Economic Statistics} \bold{29}, 238--249.
}
\seealso{\code{\link{fepanel}}, \code{\link{summary.fepanel}}}
\examples{
set.seed(2)
d <- expand.grid(time = 1:4, id = 1:60)
d$x <- rnorm(nrow(d))
d$region <- (d$id - 1) \%/\% 6
d$y <- rbinom(nrow(d), 1, plogis(rnorm(60)[d$id] + d$x))
fit <- fepanel(y ~ x | id, data = d, time = ~ time)
vcov(fit)
vcov(fit, "sandwich")
vcov(fit, ~ region)
vcov(fit, ~ id + time)
fp <- fepanel(y ~ x | id, data = d, model = "probit", method = "ML")
vcov(fp, information = "expected")
}
\keyword{models}
