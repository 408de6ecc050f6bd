\name{fepanel}
\alias{fepanel}
\alias{update.fepanel}
\title{Fixed-Effects Panel Models by Maximum or Modified Profile Likelihood}
\description{
  Fits a static or first-order dynamic binary panel model (logit or
  probit), a static ordered logit or probit, or a normal regression
  truncated from below at zero, with one fixed effect per unit, by
  maximum likelihood (ML) or by the modified profile likelihood (MPL);
  for the logit models also by conditional likelihoods, which have no
  unit effects (CML, PCML, BUC).  The unit effects are profiled out; the
  MPL adjusts the profile likelihood so that most of the bias that ML
  suffers when the number of periods is small disappears.
}
\usage{
fepanel(formula, data,
        model = c("logit", "probit", "truncreg", "ologit", "oprobit"),
        dynamic = FALSE, time = NULL,
        method = c("MPL", "ML", "CML", "PCML", "BUC"),
        adjust = c("markov", "exact", "simulate"), nsim = 1000L,
        start = NULL, control = fepanel_control(), subset, weights,
        na.action, offset, contrasts = NULL, cluster = NULL, cl = NULL,
        ...)

\method{update}{fepanel}(object, formula., ..., evaluate = TRUE)
}
\arguments{
  \item{formula}{a formula \code{y ~ x1 + x2 | id}: the response, the
    covariates (expanded by \code{\link{model.matrix}}, so factors and
    interactions work; \code{offset()} terms are summed with
    \code{offset}) and, after the bar, one unit identifier; units
    defined by several variables are written \code{interaction(a, b)}
    (\code{a + b} or \code{a:b} there are refused, and so are a
    constant such as \code{| 1} and \code{| NULL}).  There is no
    intercept: it is absorbed by the unit effects.  The unit identifier
    may be numeric (finite), character or a factor; its values name the
    unit effects exactly as given.  \code{lag()} in the covariates is
    refused: \code{stats::lag} does not shift a vector and
    \code{dplyr::lag} shifts it across units; the lagged response is
    \code{dynamic = TRUE}.  \code{update(fit, . ~ . - x2)} and
    \code{update(fit, . ~ . + x3)} change the covariates and keep the
    unit identifier.}
  \item{data}{a data frame holding the variables of \code{formula} and
    \code{time}.  As in \code{\link{lm}}, a variable that is not in
    \code{data} is looked up in the environment of \code{formula} (such
    as \code{k} in \code{poly(x, k)}).}
  \item{model}{\code{"logit"} or \code{"probit"} for a 0/1 response
    (a logical, or a factor of two levels as \code{glm} takes it: the
    first level 0, the second 1),
    \code{"truncreg"} for a response \eqn{> 0}{> 0} from a normal regression
    truncated at zero; \code{"ologit"} or \code{"oprobit"} for an ordered
    response (an ordered factor, a factor in the order of its levels, or
    whole numbers) with three or more categories, static, where
    \eqn{P(y_{it} \le j) = F(\kappa_j - \alpha_i - x_{it}'\beta)}{P(y_it <= j) = F(kappa_j - alpha_i - x_it' beta)}
    with cutpoints common to the units and \eqn{\kappa_1 = 0}{kappa_1 = 0}
    (the unit effects take the location); the cutpoints
    \eqn{\kappa_2, \dots}{kappa_2, ...} are reported as coefficients named
    after the levels they separate, and \code{fitted()} gives the
    probability of each category.  Units whose responses take one
    category only are dropped.}
  \item{dynamic}{if \code{TRUE}, the response of the previous period is
    added as the last regressor, named \code{lag(y)} after the response
    (logit and probit models).}
  \item{time}{the column of \code{data} that orders each unit's periods,
    as a name (\code{"year"}) or a one-sided formula (\code{~ year}).
    Required when \code{dynamic = TRUE}, where it must be a numeric
    period index in whole numbers (convert a date first, e.g.
    \code{~ as.integer(format(date, "\%Y"))}).  Optional in a static
    model, where it orders each unit's rows, makes duplicated
    (unit, time) pairs an error, and drops the rows whose time is
    missing; the estimates do not depend on it otherwise.}
  \item{method}{\code{"MPL"} (the default) or \code{"ML"}; for the
    logit also the conditional estimators, which have no unit effects:
    \code{"CML"} (static logit, conditional maximum likelihood) and
    \code{"PCML"} (dynamic logit, pseudo-conditional maximum
    likelihood); for the ordered logit \code{"BUC"}, the conditional logit
    of every cutoff's dichotomised response, stacked, with standard errors
    clustered by unit (blow-up and cluster; Baetschmann, Staub and
    Winkelmann 2015).  See \sQuote{Conditional estimators}.}
  \item{adjust}{how the MPL of a dynamic binary model takes the expected
    product of scores in its adjustment: \code{"markov"} exactly, by a
    recursion over the response chain (linear in the number of periods);
    \code{"exact"} exactly, by summing over all \eqn{2^{T_i}}{2^T_i} response
    sequences of each unit (at most 16 periods); \code{"simulate"} by
    \code{nsim} simulated sequences per unit.  Ignored by the other
    models.}
  \item{nsim}{the number of simulated sequences per unit for
    \code{adjust = "simulate"}, at least 100 for an MPL fit.  Every
    evaluation redraws the same uniforms, so the simulated criterion is
    a step function of the coefficients whose steps shrink as
    \code{nsim} grows.  In a dynamic logit panel of 200 units and 6
    periods, the estimate of the lag coefficient moved across seeds by
    0.02 (an eighth of its standard error) at \code{nsim = 10}, by 0.003
    at 100, and the search stopped at its start at 5; the exact
    \code{"markov"} adjustment has none of this.}
  \item{start}{starting values of the coefficients (the covariates in
    order, then \code{sigma} for \code{"truncreg"}); zeros by default for
    binary models, within least squares for \code{"truncreg"}.  Give
    them when the profile log-likelihood is not finite at the default
    ones.}
  \item{control}{a list of settings made by \code{\link{fepanel_control}}.}
  \item{subset}{an optional expression in the variables of \code{data}
    selecting the rows to use, as in \code{\link{glm}}; rows left out
    are absent periods, so in a dynamic model they end spells.}
  \item{weights}{optional observation weights (finite, \eqn{\ge 0}{>= 0}),
    evaluated in \code{data}: the log-likelihood is the weighted sum of
    the observations' terms.  For \code{method = "ML"} only: the
    adjustment of the modified profile likelihood is built from each
    unit's information and products of its scores under the model and is
    not defined for weighted observations.  A row of weight 0 is not
    modelled, but in a dynamic model its response is the next row's
    lag.}
  \item{na.action}{what to do with rows with missing values:
    \code{na.omit} (the default) or \code{na.exclude} drop them (with
    \code{na.exclude} the methods that return a value per row pad them
    with \code{NA}); \code{na.fail} refuses the data when a missing value
    changes the model.  A function or its name.}
  \item{offset}{an optional vector, evaluated in \code{data}, added to
    the linear predictor with coefficient 1 (summed with any
    \code{offset()} terms of \code{formula}).  For ML and MPL fits; the
    conditional estimators (\code{"CML"}, \code{"PCML"}, \code{"BUC"})
    refuse it.}
  \item{contrasts}{an optional list of contrasts for factors, as in
    \code{\link{glm}}, e.g. \code{list(f = "contr.sum")}.}
  \item{cluster}{an optional one-sided formula, such as \code{~ id},
    \code{~ firm} or \code{~ id + year} (two-way), that makes the
    clustered variance by those groups the fit's default (for
    \code{summary}, \code{vcov}, \code{confint}, \code{tidy},
    \code{predict(se.fit = TRUE)}, \code{apes}), as at estimation in
    \pkg{fixest}; see \code{\link{vcov.fepanel}}.  A compute cluster
    given here (the spelling of earlier versions) is taken as \code{cl},
    with a warning of class \code{"brevanto_deprecated"}.}
  \item{cl}{a cluster of the \pkg{parallel} package (from
    \code{\link[parallel]{makeCluster}}, any type it supports) whose
    workers share the fit: each holds a shard of whole units for the life
    of the fit, and the same estimates come back as without it, for every
    \code{method}.  With \code{data = \link{worker_data}("d")} the panel
    is built on the workers from data frames they already hold.  See
    \code{\link{worker_data}}.}
  \item{\dots}{entries of \code{control} given directly, such as
    \code{maxit = 500}; any other name is refused with an error of class
    \code{"brevanto_input_error"} naming the nearest argument; for \code{update}, arguments of \code{fepanel}
    to change, such as \code{data} or \code{subset}.}
  \item{object}{a fit of \code{fepanel}.}
  \item{formula.}{changes to the formula, as in
    \code{\link{update.formula}}: \code{. ~ . - x2} and
    \code{. ~ . + x3} change the covariates, the unit identifier stays
    unless a new one follows \code{|}.}
  \item{evaluate}{if \code{FALSE}, the updated call is returned
    unevaluated.  The update of a fit of \code{\link{bias_correct}} is
    corrected again, with the correction's type, \code{R}, \code{tol},
    \code{vcov}, \code{units}, \code{seed}, \code{maxit}, \code{cores}
    and \code{cl} (the cluster as it was called, found again where
    \code{update} is called; so that an update that changes nothing
    gives the same fit back); arguments that only \code{bias_correct}
    takes, such as \code{R = 200} or \code{cores = 4}, change the
    correction.  Its call is then the \code{bias_correct()} of the
    updated \code{fepanel()} call.}
}
\details{
  \strong{Criteria.}  For a trial value of the coefficients
  \eqn{\psi}{psi}, each unit's effect \eqn{\alpha_i(\psi)}{alpha_i(psi)} is the root of its
  score, found by a safeguarded Newton iteration.  ML maximises the
  profile log-likelihood \eqn{\sum_i l_i(\psi, \alpha_i(\psi))}{sum_i l_i(psi, alpha_i(psi))} by
  Newton's method with a line search, on its exact Hessian; its gradient
  is exact (by the envelope theorem, the sum over observations of the design row times the observation's score
  at \eqn{\alpha_i(\psi)}{alpha_i(psi)}).  The truncated regression is fitted over
  \eqn{\psi}{psi} and \eqn{\log\sigma}{log(sigma)}.  MPL starts from the ML fit and
  maximises the modified profile log-likelihood, which adds to each unit
  \eqn{\frac12 \log j_i - \log I_i}{log(j_i)/2 - log(I_i)}, \eqn{j_i}{j_i} the unit's
  alpha-information at \eqn{\alpha_i(\psi)}{alpha_i(psi)} and \eqn{I_i}{I_i} the expected
  product of its scores at \eqn{\psi}{psi} and at the ML estimate (for the
  static logit and the truncated regression this term is constant or
  absent).  Its search steps with the Hessian of the profile
  log-likelihood, updated by BFGS along the steps, and ends with one
  Newton step on the modified criterion's own exact Hessian, which also
  gives the variance.  Both searches
  stop on the Newton decrement (\code{tol} in
  \code{\link{fepanel_control}}).

  \strong{Dynamic models.}  Rows are ordered by unit and \code{time}; the
  first period of each unit supplies the initial response \eqn{y_{i0}}{y_i0},
  on which the model conditions, and is not itself modelled.  A row is
  modelled when its values are complete and the response of the unit's
  previous period is observed: that response is its lag.  A gap in time,
  or a row with a missing value, thus breaks a unit into spells: the
  first observed response after the break is a new initial condition
  (also when only its covariates are missing), the rows after it are
  modelled, and all spells of a unit share its effect.  A message counts
  the units with more than one spell.  Time effects such as
  \code{factor(year)} are coded over the modelled periods, so that the
  initial period, which no modelled row has, is no level.  With \code{adjust = "simulate"} one
  seed is drawn from the random-number stream for the fit, every
  evaluation of the criterion restarts the generator from it (so the
  optimiser sees a deterministic function), and afterwards the stream is
  left where that single draw put it: fits are reproducible under
  \code{\link{set.seed}}.

  \strong{Conditional estimators.}  In the static logit a unit's total
  \eqn{s_i = \sum_t y_{it}}{s_i = sum_t y_it} is sufficient for its
  effect, and \code{method = "CML"} maximises the likelihood of the
  responses given the totals, which is free of the effects and consistent
  for any number of periods (also at \eqn{T_i = 2}{T_i = 2}, where the modified
  profile likelihood of a static model stays biased).  Its normaliser is
  a sum over the sequences with total \eqn{s_i}{s_i}; it is computed, with
  the exact gradient and Hessian, by a recursion over the periods in
  \eqn{O(T_i \min(s_i, T_i - s_i))}{O(T_i min(s_i, T_i - s_i))} steps per unit, and the maximum is
  found by Newton's method with a line search.  The variance is the
  inverse of minus the Hessian.

  \code{method = "PCML"} (dynamic logit) approximates the model, in its
  dependence on the lag coefficient \eqn{\gamma}{gamma}, by a quadratic
  exponential model whose totals are again sufficient for the effects
  (Bartolucci and Nigro, 2010, 2012).  A first step fits the static logit
  to all periods of each unit, the initial one included: the
  coefficients by CML, each unit's effect by maximum likelihood given
  them, and so the fitted probabilities \eqn{\bar q_{it}}{q_it}.  The
  second step maximises the conditional likelihood of
  \deqn{p(y_i) \propto \exp\Big(\sum_t y_{it} x_{it}'\beta +
    \gamma \sum_t y_{i,t-1} y_{it} -
    \gamma \sum_t \bar q_{i,t+1} y_{it}\Big)}{p(y_i) ~ exp(sum_t y_it
    x_it' beta + gamma sum_t y_i,t-1 y_it - gamma sum_t q_i,t+1 y_it)}
  given the totals.  Its variance is the two-step sandwich, which
  carries the variability of the first step through
  \eqn{\bar q_{it}}{q_it}.  A unit whose lag chain restarts (several
  spells) is refused.

  Both report in \code{loglik} the maximised conditional log-likelihood
  and in \code{n_units} the units with \eqn{0 < s_i < T_i}{0 < s_i < T_i} (the others
  do not contribute).  They estimate no unit effects, so what needs
  them is not defined for such fits: the unit effects themselves
  (\code{fixef}), predicted probabilities, partial effects, and
  \code{plot}; these refuse a conditional fit with an error of class
  \code{"brevanto_input_error"}.  \code{start} gives the starting
  values of the (second-step) Newton search.  Both conditional criteria
  are sums over units and run on a cluster (\code{cl}) as in one
  process.  The number of threads is that of every fit (see
  \code{\link{fepanel_threads}}); the result does not depend on it.

  \strong{Which estimator of the lag coefficient (dynamic logit).}  The
  MPL's lag coefficient keeps a downward bias in short panels (in the
  package's simulation study, \file{bench/results/study.md}, with 500
  units of which 26-57\% have a varying response: -0.2 to -0.5 at
  \eqn{T = 3}{T = 3} and 4, -0.2 to -0.3 at \eqn{T = 6}{T = 6}).  Two
  estimators remove most of it: \code{\link{bias_correct}} of the MPL fit
  and \code{method = "PCML"}.  At \eqn{T \le 4}{T <= 4} PCML is the
  better choice where the lag coefficient is small, many units have a
  constant response and their effects cluster (\file{study.md},
  two-point effects: lag bias -0.05 to -0.06 against -0.06 to -0.10;
  \file{boot-review.md}, two thirds of units constant, lag 0.5: -0.04 to
  -0.05 against -0.06 to -0.07 for the corrected MPL), and it costs less;
  at a lag of 1 the two are equally unbiased (within 0.05) and the
  corrected MPL has the smaller RMSE (0.33 against 0.37-0.39 in
  \file{boot-review.md}, 0.48 against 0.52-0.54 at \eqn{T = 3}{T = 3} in
  \file{study.md}), and it keeps what a fit with unit effects gives
  (predictions, partial effects).  From \eqn{T = 6}{T = 6} both leave
  little (the corrected MPL within 0.07 of the lag coefficient in
  \file{boot-design.md}, within 0.05 but for two-point effects).  For the dynamic probit only the correction removes the bias.
  The print of a dynamic logit MPL fit says so in a note.

  \strong{Data.}  Rows with missing values in the variables a row needs
  are dropped with a message (a dynamic unit's first row needs only the
  response); infinite covariates are an error.  Units whose modelled responses do not vary (all 0 or all
  1) have no finite effect and carry no information on \eqn{\psi}{psi} in
  these models; they are dropped with a message that counts them, as are
  units with fewer than two modelled observations.  A covariate (or the
  lag) that separates the response within every unit, the response
  being 0 up to some value of it and 1 beyond (or the reverse), leaves
  the likelihood without a maximum; it is refused, named, before the
  fit.  Covariates that separate the response only together (\code{y} 1
  where \code{x1 + x2 > 0}), and covariates that separate the categories
  of an ordered response, are found after the fit: where the responses
  are fitted with probability 1 at the ML estimate and the likelihood is
  no lower at twice the coefficients, the fit warns that they have no
  finite estimate (an MPL fit too, whose adjustment is computed there).
}
\value{
  An object of class \code{"fepanel"}, a list with, among others,
  \item{coefficients}{the estimates (and \code{sigma} for
    \code{"truncreg"}).}
  \item{coefficients_ml}{the ML estimates, when \code{method = "MPL"}.}
  \item{vcov}{their variance: the inverse of minus the Hessian of the
    maximised criterion (for \code{sigma}, by the delta method from
    \eqn{\log\sigma}{log(sigma)}).}
  \item{criterion}{the maximised criterion: the profile log-likelihood
    for ML, the modified profile log-likelihood for MPL.}
  \item{criterion_ml}{the maximised profile log-likelihood (equal to
    \code{criterion} for ML).}
  \item{loglik}{the log-likelihood at the estimate, the unit effects at
    their profile values.}
  \item{alpha}{the unit effects at the estimate, named by unit.}
  \item{nobs, n_units}{the modelled observations and the units used.}
  \item{dropped}{the counts of what was left out: \code{units_flat} and
    \code{obs_flat}, the units whose responses do not vary and their
    observations; \code{units_short} and \code{obs_short}, the units
    with fewer than two modelled observations and theirs, among them the
    \code{units_weightless} units whose weights are all 0;
    \code{rows_na}, the rows dropped for missing values.}
  \item{na.action}{the rows dropped for missing values (class
    \code{"omit"} or \code{"exclude"}, as \code{\link{na.omit}} and
    \code{\link{na.exclude}} make it), or \code{NULL}.}
  \item{convergence}{the optimiser's reports; a warning is given when it
    did not converge.  A search that reaches its iteration limit while
    its estimates keep moving one way is reported as a criterion without
    a maximum at finite values, naming the coefficient that runs off:
    there, raising \code{maxit} does not help (this happens to the
    modified criterion of a truncated regression with few periods and
    heavy truncation).}
  \item{call, terms}{the call and the terms of the covariates.}
  \item{panel}{the modelled rows of the units used (one copy of the
    design), where they stand among the rows of the data, the unit and
    time of each, every unit with what became of it, and the modelled
    rows of the dropped units: what the methods read, so that a fit
    answers them without its data, after \code{rm()} or
    \code{readRDS()} in another session.  \code{NULL} for a fit made
    from \code{\link{worker_data}}, whose rows stay on the workers: its
    methods answer from what came back at the estimate (coefficients,
    variances, \code{fixef}), and refuse by name what needs the rows.}
  \item{converged, iterations, message}{whether the searches converged,
    their iterations, and a short report, the same for every method.}
  See \code{\link{fepanel-methods}} for what can be done with it.
}
\references{
  Andersen, E. B. (1970).  Asymptotic properties of conditional
  maximum-likelihood estimators.  \emph{Journal of the Royal Statistical
  Society B} \bold{32}, 283--301.

  Barndorff-Nielsen, O. E. (1983).  On a formula for the distribution of
  the maximum likelihood estimator.  \emph{Biometrika} \bold{70},
  343--365.

  Chamberlain, G. (1980).  Analysis of covariance with qualitative data.
  \emph{Review of Economic Studies} \bold{47}, 225--238.

  Heckman, J. J. (1981).  The incidental parameters problem and the
  problem of initial conditions in estimating a discrete time--discrete
  data stochastic process.  In C. F. Manski and D. McFadden (eds.),
  \emph{Structural Analysis of Discrete Data with Econometric
  Applications}, 179--195.  MIT Press.

  Neyman, J. and Scott, E. L. (1948).  Consistent estimates based on
  partially consistent observations.  \emph{Econometrica} \bold{16},
  1--32.

  Severini, T. A. (1998).  An approximation to the modified profile
  likelihood function.  \emph{Biometrika} \bold{85}, 403--411.

  Bartolucci, F. and Nigro, V. (2010).  A dynamic model for binary panel
  data with unobserved heterogeneity admitting a root-n consistent
  conditional estimator.  \emph{Econometrica} \bold{78}, 719--733.

  Bartolucci, F. and Nigro, V. (2012).  Pseudo conditional maximum
  likelihood estimation of the dynamic logit model for binary panel data.
  \emph{Journal of Econometrics} \bold{170}, 102--116.
}
\seealso{
  \code{\link{fepanel_control}}, \code{\link{fepanel-methods}},
  \code{\link{apes}}, \code{\link{bias_correct}},
  \code{vignette("brevanto")}.
}
\examples{
## a small dynamic logit panel: 60 units, an initial and 5 later periods
set.seed(1)
d <- expand.grid(time = 0:5, id = 1:60)
d$x <- rnorm(nrow(d))
a <- rnorm(60)
d$y <- 0
for (r in seq_len(nrow(d))) {
  lag <- if (d$time[r] > 0) d$y[r - 1] else 0
  d$y[r] <- rbinom(1, 1, plogis(a[d$id[r]] + d$x[r] + 0.5 * lag))
}
fit <- fepanel(y ~ x | id, data = d, dynamic = TRUE, time = "time")
summary(fit)

## the same panel by the pseudo-conditional estimator
p <- fepanel(y ~ x | id, data = d, dynamic = TRUE, time = "time",
             method = "PCML")
coef(p)

## a static probit by maximum likelihood
s <- fepanel(y ~ x | id, data = d, model = "probit", method = "ML")
coef(s)

## gaps and missing rows: each spell starts from its first response
g <- d[-c(3, 40, 41), ]
g$x[10] <- NA
coef(fepanel(y ~ x | id, data = g, dynamic = TRUE, time = "time"))

## time effects, on the periods that are modelled (1 to 5)
coef(fepanel(y ~ x + factor(time) | id, data = d, dynamic = TRUE,
             time = "time", method = "ML"))

## subset, update
s2 <- update(s, subset = time >= 2)
nobs(s2)
d$z <- rnorm(nrow(d))
s3 <- update(s, . ~ . + z)
coef(s3)
coef(update(s3, . ~ . - z))

## weights and an offset (maximum likelihood)
d$w <- rep(c(1, 2), length.out = nrow(d))
coef(fepanel(y ~ x | id, data = d, weights = w, method = "ML"))
coef(fepanel(y ~ x | id, data = d, offset = 0.5 * z, method = "ML"))

## missing values: recorded for padding, or refused
d$x[5] <- NA
e <- fepanel(y ~ x | id, data = d, na.action = na.exclude, method = "ML")
e$na.action
try(fepanel(y ~ x | id, data = d, na.action = na.fail))

## contrasts of a factor
d$f <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
coef(fepanel(y ~ x + f | id, data = d, contrasts = list(f = "contr.sum"),
             method = "ML"))
}
\keyword{models}
\keyword{regression}
