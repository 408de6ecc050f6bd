## Cost of one evaluation of the truncated-regression core against the .C
## routine trunc_reg_MPL, side by side in one run: 1,000 units, T = 8,
## p = 3.  Run: R_LIBS=.lib Rscript bench/core-treg.R  (after make install).
## Writes bench/results/core-treg.md.  The .C routine gives the value only;
## the core is timed for the value, the value with the exact gradient, and
## the value with gradient and Hessian (MPL: 2 (p + 1) gradient passes more).

suppressPackageStartupMessages(library(brevanto))
ns <- asNamespace("brevanto")
set.seed(1)
n <- 1000L; T <- 8L; p <- 3L; N <- n * T
X <- matrix(rnorm(N * p), N)
psi <- c(1, -0.5, 0.25); sigma <- 1
alpha <- rep(rnorm(n, 0.5, 0.5), each = T)
eta <- alpha + drop(X %*% psi)
y <- qnorm(runif(N, pnorm(0, eta, sigma), 1), eta, sigma)
Tv <- rep(T, n)
cp <- ns$core_panel(X, y, Tv)
th <- c(psi, log(sigma))

per_eval <- function(f, min_time = 0.5) {
  f()
  k <- 1L
  repeat {
    t <- system.time(for (i in seq_len(k)) f())[["elapsed"]]
    if (t >= min_time) return(t / k)
    k <- k * 2L
  }
}
## the .C routine starts every unit at 0; the core starts from the data
cases <- list(
  ".C trunc_reg_MPL (value)" = function()
    ns$trunc_reg_MPL(rep(0, n), sigma, psi, X, y, Tv, tol = 1e-10),
  ".C trunc_reg_MPL (value, alpha_start = truth)" = function()
    ns$trunc_reg_MPL(alpha[seq(1, N, T)], sigma, psi, X, y, Tv, tol = 1e-10),
  "core MPL, deriv = 0" = function() ns$core_treg_eval(cp, th, "MPL", deriv = 0L),
  "core MPL, deriv = 1" = function() ns$core_treg_eval(cp, th, "MPL", deriv = 1L),
  "core MPL, deriv = 2" = function() ns$core_treg_eval(cp, th, "MPL", deriv = 2L),
  "core MPL, deriv = 1, 2 threads" = function()
    ns$core_treg_eval(cp, th, "MPL", deriv = 1L, nthreads = 2L),
  "core PL, deriv = 2 (exact Hessian)" = function()
    ns$core_treg_eval(cp, th, "PL", deriv = 2L))
times <- vapply(cases, per_eval, 0)
ref <- times[[1]]
out <- c("# Truncated-regression core: cost per evaluation",
         "", sprintf("%d units, T = %d, p = %d; %s", n, T, p, format(Sys.time())), "",
         "| evaluation | ms | ratio to .C value |", "|---|---:|---:|",
         sprintf("| %s | %.3f | %.2f |", names(times), 1e3 * times, times / ref))
dir.create(file.path("bench", "results"), showWarnings = FALSE)
writeLines(out, file.path("bench", "results", "core-treg.md"))
writeLines(out)
