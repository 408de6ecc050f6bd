\name{predict.fepanel}
\alias{predict.fepanel}
\alias{fitted.fepanel}
\alias{residuals.fepanel}
\alias{fixef}
\alias{fixef.fepanel}
\alias{model.frame.fepanel}
\alias{model.matrix.fepanel}
\alias{terms.fepanel}
\alias{formula.fepanel}
\alias{df.residual.fepanel}
\alias{deviance.fepanel}
\title{Predictions, Residuals and Unit Effects of fepanel Fits}
\description{
  Linear predictors and responses for the fit's observations or new
  data, residuals of four types, the estimated unit effects, and the
  model's frame, matrix, terms and formula.
}
\usage{
\method{predict}{fepanel}(object, newdata, type = c("link", "response"),
        effects = c("profile", "penalised"), se.fit = FALSE, vcov = NULL,
        cluster = NULL, information = c("observed", "expected"),
        unit_noise = TRUE, data = NULL, ...)
\method{fitted}{fepanel}(object, ...)
\method{residuals}{fepanel}(object, type = c("response", "pearson", "working",
      "deviance"), ...)
fixef(object, ...)
\method{fixef}{fepanel}(object, ...)
\method{model.frame}{fepanel}(formula, ...)
\method{model.matrix}{fepanel}(object, ...)
\method{terms}{fepanel}(x, ...)
\method{formula}{fepanel}(x, ...)
\method{df.residual}{fepanel}(object, ...)
\method{deviance}{fepanel}(object, ...)
}
\arguments{
  \item{object, formula, x}{a fit from \code{\link{fepanel}}.}
  \item{newdata}{a data frame with the covariates and the unit
    identifier; by default the fit's observations.  For a dynamic model
    the lagged response is a column named as its coefficient (such as
    \code{`lag(y)`}) when there is one, and is otherwise formed from the
    response and the time variable: the response of the unit's row one
    period earlier in \code{newdata}, or else in the rows the fit holds
    (so that the rows of the period after the last predict it); \code{NA},
    with a message, where neither has that period.}
  \item{effects}{the unit effects of \code{predict} with \code{newdata}:
    \code{"profile"}, the fit's own (\code{fit$alpha}; a unit dropped for
    a constant response has none, and its prediction is \code{NA}), or
    \code{"penalised"}, the roots of the bias-reducing adjusted score that
    \code{\link{apes}} uses by default, finite for every unit of the
    fit's data, those with a constant response included (logit and
    probit models).}
  \item{type}{for \code{predict}, the linear predictor
    \eqn{\alpha_i + x'\psi}{alpha_i + x'psi} or the response: the probability of a 1, or
    \eqn{E(y \mid y > 0)}{E(y | y > 0)} of a truncated regression.  For
    \code{residuals}, as in \code{\link{glm}}: \eqn{y - \mu}{y - mu}, scaled by
    the standard deviation, on the scale of the linear predictor, or the
    signed root of the observation's deviance (binary and ordered
    models).  The default is \code{"response"}, where \code{glm}'s is
    \code{"deviance"}, which a truncated regression does not have: write
    \code{residuals(fit, "deviance")} for \code{glm}'s numbers.}
  \item{se.fit}{whether \code{predict} returns standard errors, as
    \code{\link{predict.glm}} does: a list of \code{fit},
    \code{se.fit} and \code{residual.scale} (1 for the binary models,
    \eqn{\sigma}{sigma} for a truncated regression).  For the fit's
    observations and for rows of \code{newdata} of units in the fit,
    with \code{effects = "profile"}.}
  \item{vcov, cluster, information, data}{the variance of the coefficients
    that \code{se.fit} uses, as in \code{\link{vcov.fepanel}};
    \code{data} holds a clustering variable the fit does not hold.}
  \item{unit_noise}{whether \code{se.fit} adds the noise of each unit
    effect given the coefficients (see Details).}
  \item{\dots}{refused by name, with the nearest valid argument.}
}
\details{
  Values per observation cover the modelled observations of the units
  used (\code{nobs(fit)} of them), in the order of the rows of the data
  and named by them.  When the fit's \code{na.action} is of class
  \code{"exclude"}, \code{\link{naresid}} pads them back to the rows of
  the data, with \code{NA} where a row was not modelled.

  \code{predict} with \code{newdata} takes each row's unit effect from the
  fit by the unit identifier.  Rows of units the fit has no effect for
  (units not in the fit, or dropped from it) are \code{NA}, announced by
  one message; so are rows with a level of a factor that the fit has
  no coefficient for.  For an MPL fit the unit effects are the profile roots at
  the MPL estimate.

  \code{se.fit = TRUE} applies the delta method to
  \eqn{\eta_{it} = \alpha_i(\theta) + x_{it}'\psi}{eta_it = alpha_i(theta) + x_it' psi},
  whose gradient in \eqn{\theta}{theta} is
  \eqn{x_{it} + \partial\alpha_i/\partial\theta}{x_it + d alpha_i / d theta}:
  the variance is \eqn{g'Vg}{g' V g} for the variance \eqn{V}{V} of the
  coefficients chosen by \code{vcov}, plus with \code{unit_noise} the
  variance of \eqn{\alpha_i}{alpha_i} given \eqn{\theta}{theta}, the
  inverse of the information of the unit's observations about its
  effect.  With the default variance this is what \code{predict.glm}
  gives for a maximum likelihood glm with unit dummies (with
  \code{information = "expected"} for the probit).  On the response scale
  the gradient is carried through
  \eqn{d\mu/d\eta}{d mu / d eta}, and for the truncated mean also through
  its own derivative in \eqn{\sigma}{sigma}.

  For an ordered fit (\code{model = "ologit"} or \code{"oprobit"}),
  \code{predict} also takes \code{type = "prob"} (the same as
  \code{"response"}): a matrix of the probabilities of the categories,
  one column per level; \code{"class"}: the most probable category, an
  ordered factor with the levels of the response; and \code{"cum"}: a
  matrix of the cumulative probabilities \eqn{P(y \le j)}{P(y <= j)}, \eqn{j =
  1, \dots, J - 1}{j = 1 .. J - 1}.  \code{fitted} gives the matrix of
  probabilities.  With \code{se.fit = TRUE} the fit and its standard
  errors come as vectors (\code{"link"}) or matrices (\code{"prob"},
  \code{"cum"}), by the delta method through the coefficients, the
  cutpoints and \eqn{\alpha_i}{alpha_i}, plus with \code{unit_noise} the
  noise of \eqn{\alpha_i}{alpha_i} given them: with the default variance
  those of \code{ordinal::clm()} with unit dummies; a predicted category
  (\code{"class"}) has none.  Its residuals compare the score \eqn{s}{s} of the observed
  category (the value of a numeric response, the position of the level of
  a factor) with its mean under the fitted probabilities:
  \code{"response"} is \eqn{s - E(s)}{s - E(s)}, \code{"pearson"}
  \eqn{(s - E(s)) / sd(s)}{(s - E(s)) / sd(s)}, \code{"deviance"} the sign
  of \eqn{s - E(s)}{s - E(s)} times \eqn{\sqrt{-2 \log P(y)}}{sqrt(-2 log P(y))},
  whose squares add up to the deviance; prior weights scale the last two.
  An ordered model has no working residuals (one linear predictor per
  response, and \eqn{J - 1}{J - 1} cutpoints): \code{"working"} is
  refused.

  \code{fixef} is a generic of this package (and a method for
  \code{fixest::fixef} when that package is loaded).  It returns one
  value per unit of the data: the estimated effect of a unit used;
  \code{Inf} or \code{-Inf} for a unit of a binary model whose responses
  are all 1 or all 0, whose likelihood is maximised by an infinite
  effect; \code{NA} for a unit with fewer than two modelled
  observations (or whose weights are all 0), and for a unit of an
  ordered fit whose responses all take one category.

  \code{model.frame} gives the variables of the modelled observations
  (a dynamic model's lagged response among them), \code{"(weights)"}
  and \code{"(offset)"} where the fit has them, and the unit and time as
  columns \code{"(id)"} and \code{"(time)"}.  Once the data are gone
  its variables are the columns of the design the fit holds (a factor
  as its indicator columns), and the unit and time keep their values
  and classes (a numeric or factor unit identifier comes back as one);
  \code{model.matrix} the covariates, the lagged response of a dynamic
  model last.  \code{df.residual} counts the observations less the
  coefficients and the unit effects.  \code{deviance} is \eqn{-2}{-2} times
  the log-likelihood at the estimate for the binary models (for an ML
  fit \eqn{-2}{-2} \code{logLik}); a truncated regression and a BUC
  fit have none (\code{NULL}).
}
\value{
  Named numeric vectors (for \code{predict} with \code{se.fit = TRUE} a
  list of two such vectors and a number); \code{model.frame} a data frame and
  \code{model.matrix} a matrix.
}
\seealso{\code{\link{fepanel}}, \code{\link{apes}}}
\examples{
set.seed(2)
d <- expand.grid(time = 1:4, id = 1:50)
d$x <- rnorm(nrow(d))
d$y <- rbinom(nrow(d), 1, plogis(rnorm(50)[d$id] + d$x))
fit <- fepanel(y ~ x | id, data = d, method = "ML")
head(fitted(fit))
head(residuals(fit, type = "deviance"))
predict(fit, newdata = data.frame(id = c(1, 2, 99), x = 0), type = "response")
table(is.finite(fixef(fit)))
p <- predict(fit, newdata = data.frame(id = 1:3, x = 0), se.fit = TRUE)
p$se.fit
}
\keyword{models}
