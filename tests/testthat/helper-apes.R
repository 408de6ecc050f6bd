## A static panel with a continuous x, a 0/1 z and a three-level factor g,
## and a dynamic one; the units whose responses do not vary are left out of
## the glm reference, whose effects for them would run off to infinity.
apes_panel <- function(n = 120, T = 5, link = "logit", seed = 11) {
  set.seed(seed)
  d <- expand.grid(time = 0:T, id = 1:n)
  d$x <- rnorm(nrow(d))
  d$z <- rbinom(nrow(d), 1, 0.4)
  d$g <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  F <- if (link == "logit") plogis else pnorm
  a <- rnorm(n, sd = 0.7) + 0.3 * ave(d$x, d$id)[!duplicated(d$id)]
  d$y <- 0
  for (r in seq_len(nrow(d))) {
    lag <- if (d$time[r] > 0) d$y[r - 1] else 0
    d$y[r] <- rbinom(1, 1, F(a[d$id[r]] + 0.8 * d$x[r] - 0.5 * d$z[r] +
                                0.4 * (d$g[r] == "b") + 0.6 * lag))
  }
  d
}
