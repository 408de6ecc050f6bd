## Demonstration: a small simulated logit panel; the per-unit effects
## alpha_i(psi) at the true psi beside the effects that generated the data.
library(brevanto)
set.seed(42)
n <- 8; T <- 10
alpha <- rnorm(n)
x <- rnorm(n * T)
psi <- 1
y <- as.double(runif(n * T) < plogis(rep(alpha, each = T) + psi * x))
a <- brevanto:::dyn_logit_alpha(rep(0, n), psi, matrix(x), y, rep(T, n))
print(data.frame(unit = 1:n, true_alpha = round(alpha, 3),
                 alpha_hat = round(a, 3), successes = tapply(y, rep(1:n, each = T), sum)),
      row.names = FALSE)
