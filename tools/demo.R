## Demonstration: a simulated dynamic logit panel with known coefficients,
## fitted by maximum likelihood and by the modified profile likelihood.
##
##   y_it = 1{ alpha_i + 1 * x_it + 0.5 * y_i,t-1 + e_it > 0 },  e logistic,
##
## 250 units, an initial period and 6 modelled periods; the unit effects
## are correlated with the covariate.  With 6 periods the ML estimate of
## the state dependence is badly biased; the MPL removes most of it.  The
## plot of both likelihoods goes to demo.png in the directory given as the
## argument (make demo gives its build directory).
library(brevanto)

n <- 250
periods <- 0:6
truth <- c(x = 1, "lag(y)" = 0.5)

simulate_panel <- function() {
  d <- expand.grid(time = periods, id = seq_len(n))[, c("id", "time")]
  d$x <- rnorm(nrow(d))
  alpha <- rnorm(n, sd = 0.5) + tapply(d$x, d$id, mean)
  d$y <- 0
  for (r in seq_len(nrow(d))) {
    lag <- if (d$time[r] > 0) d$y[r - 1] else 0
    eta <- alpha[d$id[r]] + truth[["x"]] * d$x[r] + truth[["lag(y)"]] * lag
    d$y[r] <- as.double(runif(1) < plogis(eta))
  }
  d
}

set.seed(2024)
d <- simulate_panel()
cat("Simulated panel:", n, "units,", length(periods) - 1,
    "periods after the initial one\n\n")
t_fit <- system.time(
  fit <- fepanel(y ~ x | id, data = d, dynamic = TRUE, time = "time"))
print(summary(fit))

cat("\nEstimates beside the truth:\n")
tab <- cbind(truth = truth, ML = fit$coefficients_ml, MPL = coef(fit),
             "MPL s.e." = sqrt(diag(vcov(fit))))
print(round(tab, 3))
cat(sprintf("(ML and MPL fitted in %.2f s)\n", t_fit[["elapsed"]]))

## the same design repeated: the ML bias is systematic, the MPL's small
reps <- 40
est <- replicate(reps, {
  f <- suppressMessages(fepanel(y ~ x | id, data = simulate_panel(),
                                dynamic = TRUE, time = "time"))
  c(coef(f), f$coefficients_ml)
})
cat(sprintf("\nMeans over %d simulated panels of the same design:\n", reps))
print(round(cbind(truth = truth, ML = rowMeans(est[3:4, ]),
                  MPL = rowMeans(est[1:2, ])), 3))

## the plot goes to the build directory (make passes it; .build by hand),
## never into the source tree
out <- commandArgs(trailingOnly = TRUE)[1L]
if (is.na(out))
    out <- ".build"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
png <- file.path(normalizePath(out), "demo.png")
grDevices::png(png, width = 720, height = 480, res = 96)
curves <- plot(fit, which = "lag(y)",
               main = "Relative profile and modified profile log-likelihood")
graphics::abline(v = truth[["lag(y)"]], col = "blue", lty = 2)
graphics::mtext("true value", side = 3, at = truth[["lag(y)"]], col = "blue",
                line = 0.2, cex = 0.8)
invisible(grDevices::dev.off())
cat("\nplot of the lag coefficient written to", png, "\n")
