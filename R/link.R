## The links of the binary models in one place: per linear predictor eta,
## the probability P, the density f and its derivatives f', f'', the score
## weight v = f / (P (1 - P)) (the score term is (y - P) v), the
## information w = f v and q = f f' / (P (1 - P)); with the responses y,
## the score u = d l / d eta and the observed information h = -d2 l / d eta2.
## The probit's are taken from Mills ratios on the log scale, so nothing
## cancels or underflows in the tails.
link_terms <- function(model, eta, y = NULL, deriv2 = FALSE) {
    if (model == "logit") {
        P <- stats::plogis(eta)
        f <- P * stats::plogis(eta, lower.tail = FALSE)
        f1 <- f * (1 - 2 * P)
        out <- list(P = P, f = f, f1 = f1, f2 = if (deriv2) f * (1 - 6 * f),
                    v = 1, w = f, q = f1)
        if (!is.null(y)) {
            out$u <- y - P
            out$h <- f
        }
        return(out)
    }
    f <- stats::dnorm(eta)
    ## phi / Phi and phi / (1 - Phi), the Mills ratios of the two outcomes
    r1 <- exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE))
    r0 <- exp(stats::dnorm(eta, log = TRUE) -
              stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    w <- f * (r1 + r0)
    out <- list(P = stats::pnorm(eta), f = f, f1 = -eta * f,
                f2 = if (deriv2) (eta * eta - 1) * f, v = r1 + r0, w = w,
                q = -eta * w)
    if (!is.null(y)) {
        out$u <- ifelse(y == 1, r1, -r0)
        out$h <- ifelse(y == 1, r1 * (eta + r1), r0 * (r0 - eta))
    }
    out
}

## log P(y = 1) (or log P(y = 0)) without cancellation in the tails.
link_logp <- function(model, eta, one) {
    if (model == "logit")
        stats::plogis(eta, lower.tail = one, log.p = TRUE)
    else stats::pnorm(eta, lower.tail = one, log.p = TRUE)
}

## The distribution function of a binary model's link.
link_cdf <- function(model) if (model == "logit") stats::plogis else stats::pnorm

## phi(z) / Phi(z), the Mills ratio of the normal truncated at zero (z =
## eta / sigma), from the log scale.
treg_lambda <- function(z)
    exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
