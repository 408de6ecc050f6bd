## The criterion evaluations measured by items 1-3: every native entry point
## at one realistic size (by default 1,000 units, T = 8, p = 3), each
## evaluated at one trial point near the truth.
##
## eval_panels() draws the panels (seeded, so the counting child draws the
## same ones); eval_cases() returns one case per entry point with
##   wrapper()  the call through the package's internal R wrapper,
##   native()   the bare .C call on arguments coerced once beforehand,
##   solver     what the per-unit Newton search sees (model, design, start,
##              tol, maxit, sigma), for the replica that counts trial points,
##   post       distribution-function calls per observation after the search
##              in the literal reading, by counter (see bench/calls.R).

eval_panels <- function(n = settings$eval_units, T = settings$eval_T) {
  psi <- c(1, -0.5, 0.25)
  dyn <- c(1, -0.5)                      # covariates; the lag's is rho
  rho <- 0.5
  mk <- function(seed, ...) { set.seed(seed); sim_panel(n, T, ...) }
  list(
    logit   = mk(11, model = "logit", psi = psi),
    probit  = mk(12, model = "probit", psi = psi),
    dlogit  = mk(13, model = "logit", psi = dyn, rho = rho),
    dprobit = mk(14, model = "probit", psi = dyn, rho = rho),
    treg    = mk(15, model = "truncreg", psi = psi, sigma = 1),
    trial   = 0.9                        # criteria are evaluated at 0.9 truth
  )
}

eval_cases <- function(P = eval_panels()) {
  ns <- asNamespace("brevanto")
  tol <- 1e-6; maxit <- 100L; nsim <- as.integer(settings$eval_nsim)
  f <- P$trial
  cases <- list()
  add <- function(name, panel, wrapper, routine, args, solver, post)
    cases[[name]] <<- list(name = name, N = length(panel$y),
                           n = length(panel$T), wrapper = wrapper,
                           native = local({
                             r <- get(paste0("C_", routine), ns)
                             a <- args
                             function() do.call(.C, c(list(r), a, NAOK = TRUE))
                           }),
                           solver = solver, post = post)
  I <- function(x) as.integer(x)
  D <- function(x) { storage.mode(x) <- "double"; x }

  ## static binary: alpha, profile likelihood, static MPL.  Every block is
  ## a local() so that each case's closures keep their own data.
  for (link in c("logit", "probit")) local({
    s <- P[[link]]
    psi <- f * s$psi; X <- D(s$X); y <- D(s$y)
    n <- length(s$T); N <- length(y); p <- ncol(X)
    a0 <- numeric(n)
    base <- list(a0, psi, X, I(p), y, I(N), I(s$T), I(n), I(max(s$T)), tol,
                 maxit)
    sv <- list(model = link, Z = X, y = y, unit = s$unit, start = a0,
               psi = psi, tol = tol, maxit = maxit)
    add(sprintf("dyn_%s_alpha", link), s,
        local({ fn <- get(sprintf("dyn_%s_alpha", link), ns)
                function() fn(a0, psi, X, y, s$T, tol, maxit) }),
        sprintf("dyn_%s_alpha", link), c(base, list(numeric(n))), sv,
        post = numeric(0))
    add(sprintf("%s_PL", link), s,
        local({ fn <- get(sprintf("%s_PL", link), ns)
                function() fn(a0, psi, X, y, s$T, tol, maxit) }),
        sprintf("%s_PL", link),
        c(base, list(numeric(n), 0, numeric(p))), sv,
        ## literal: a log-likelihood pass and a gradient (score-term) pass
        post = if (link == "logit") c(plogis = 2) else c(pnorm = 2, dnorm = 1))
  })
  local({
    s <- P$logit
    add("stat_logit_MPL", s,
        local({ psi <- f * s$psi
                function() ns$stat_logit_MPL(psi, s$X, s$y, s$T) }),
        "stat_logit_MPL",
        list(f * s$psi, 3L, D(s$X), I(length(s$y)), D(s$y), I(s$T),
             I(length(s$T)), I(max(s$T)), 0),
        list(model = "logit", Z = s$X, y = s$y, unit = s$unit,
             start = numeric(length(s$T)), psi = f * s$psi, tol = tol,
             maxit = maxit),
        ## literal: logit_loglik and logit_info at the root
        post = c(plogis = 2))
  })
  local({
    s <- P$probit
    add("stat_probit_MPL", s,
        local({ psi <- f * s$psi
                function() ns$stat_probit_MPL(psi, s$X, s$y, s$T, s$psi, s$alpha) }),
        "stat_probit_MPL",
        list(f * s$psi, 3L, D(s$X), I(length(s$y)), D(s$y), I(s$T),
             I(length(s$T)), I(max(s$T)), s$psi, s$alpha, 0),
        list(model = "probit", Z = s$X, y = s$y, unit = s$unit,
             start = numeric(length(s$T)), psi = f * s$psi, tol = tol,
             maxit = maxit),
        ## literal: loglik (Phi), observed info (Phi, phi), K (Phi, 2 phi)
        post = c(pnorm = 3, dnorm = 3))
  })

  ## dynamic binary: exact, recursive and simulated adjustments
  for (link in c("logit", "probit")) local({
    s <- P[[paste0("d", link)]]
    psi <- f * c(s$psi, s$rho); psi_hat <- c(s$psi, s$rho)
    X <- D(s$X); y <- D(s$y); y0 <- D(s$y0)
    n <- length(s$T); N <- length(y); Tm <- max(s$T)
    seqs <- ns$binary_sequences(Tm); nseq <- as.integer(2^Tm)
    sv <- list(model = link, Z = dyn_design(s), y = y, unit = s$unit,
               start = numeric(n), psi = psi, tol = tol, maxit = maxit)
    head <- list(psi, 3L, X, I(N), y, y0, I(s$T), I(n), I(Tm))
    tail <- list(psi_hat, s$alpha, 0)
    add(sprintf("dyn_%s_MPL", link), s,
        local({ fn <- get(sprintf("dyn_%s_MPL", link), ns)
                function() fn(psi, X, y, y0, s$T, seqs, nseq, psi_hat, s$alpha) }),
        sprintf("dyn_%s_MPL", link), c(head, list(seqs, nseq), tail), sv,
        ## literal: loglik, info, then per candidate a weight pass and a
        ## two-point score pass
        post = if (link == "logit") c(plogis = 2 + 3 * nseq)
               else c(pnorm = 2 + 3 * nseq, dnorm = 1 + 2 * nseq))
    add(sprintf("dyn_%s_MPL_markov", link), s,
        local({ fn <- get(sprintf("dyn_%s_MPL_markov", link), ns)
                function() fn(psi, X, y, y0, s$T, psi_hat, s$alpha) }),
        sprintf("dyn_%s_MPL_markov", link), c(head, tail), sv,
        post = NULL)                    # the recursion has no literal reading
    add(sprintf("dyn_%s_MPL_simu", link), s,
        local({ fn <- get(sprintf("dyn_%s_MPL_simu", link), ns)
                function() fn(psi, X, y, y0, s$T, nsim, psi_hat, s$alpha) }),
        sprintf("dyn_%s_MPL_simu", link), c(head, list(nsim), tail), sv,
        ## literal: loglik, info, then two-point terms per simulated period
        post = if (link == "logit") c(plogis = 2 + 2 * nsim, rbinom = nsim)
               else c(pnorm = 2 + 2 * nsim, dnorm = 1 + 2 * nsim,
                      rbinom = nsim))
  })

  ## truncated regression
  local({
    s <- P$treg
    psi <- f * s$psi; X <- D(s$X); y <- D(s$y)
    n <- length(s$T); N <- length(y); a0 <- numeric(n); sigma <- s$sigma
    targs <- list(a0, sigma, psi, X, 3L, y, I(N), I(s$T), I(n), I(max(s$T)),
                  tol, maxit)
    sv <- list(model = "treg", Z = X, y = y, unit = s$unit, start = a0,
               psi = psi, tol = tol, maxit = maxit, sigma = sigma)
    add("alpha_null_treg", s,
        function() ns$alpha_null_treg(a0, sigma, psi, X, y, s$T, tol, maxit),
        "alpha_null_treg", c(targs, list(numeric(n))), sv, post = numeric(0))
    add("trunc_reg_PL", s,
        function() ns$trunc_reg_PL(a0, sigma, psi, X, y, s$T, tol, maxit),
        "trunc_reg_PL", c(targs, list(0)), sv,
        post = c(pnorm_log = 1))           # treg_loglik at the root
    add("trunc_reg_MPL", s,
        function() ns$trunc_reg_MPL(a0, sigma, psi, X, y, s$T, tol, maxit),
        "trunc_reg_MPL", c(targs, list(0)), sv,
        post = c(pnorm_log = 1, dnorm_log = 1))   # one pass for L_i and K_i
  })
  cases
}
