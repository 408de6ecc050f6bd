## The hard designs of the bias-correction study: N units, T modelled
## periods after an initial one (dynamic), unit effects normal, skewed or
## two-point and correlated with the covariate, many units with a constant
## response; "unbal" drops the last period of a third of the units.
design_panel <- function(N, model, T, gamma, dist, unbal = FALSE, dynamic = TRUE) {
  s <- if (model == "logit") pi / sqrt(3) else 1
  F <- if (model == "logit") plogis else pnorm
  P <- T + dynamic
  x <- matrix(rnorm(N * P, sd = s), N)
  xb <- rowMeans(x) / s
  ## scaled to the link: the logit's effects are pi / sqrt(3) times the probit's
  a <- s * switch(dist,
    normal = -0.6 + 0.6 * xb + rnorm(N, sd = 1.2),
    skewed = -1.3 + 0.6 * xb + (exp(rnorm(N, sd = 0.8)) - exp(0.32)) * 1.5,
    twopoint = ifelse(runif(N) < plogis(1.5 * xb), 1.2, -1.5))
  y <- matrix(0, N, P)
  for (t in seq_len(P)) {
    lag <- if (dynamic && t > 1) y[, t - 1] else 0
    y[, t] <- as.double(runif(N) < F(a + x[, t] + gamma * lag))
  }
  d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - dynamic, N),
                  x = c(t(x)), y = c(t(y)))
  if (unbal) {
    short <- rep(runif(N) < 1 / 3, each = P)
    d <- d[!(short & d$time == max(d$time)), ]
  }
  d$ylag <- ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  attr(d, "alpha") <- a      # the true unit effects, for studies of the effects
  d
}

## the share of units whose modelled responses vary
varying_share <- function(d) {
  m <- d[d$time > 0, ]
  mean(tapply(m$y, m$id, function(v) length(unique(v)) > 1))
}
