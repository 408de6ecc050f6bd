## bias_correct(): parametric-bootstrap bias correction of a fit.
##
## The estimator theta_hat (MPL or ML) has, in short panels, a bias b(theta)
## that the modified likelihood reduces but does not remove, chiefly on the
## lag coefficient.  Let m(theta) be the mean of the estimator over panels
## simulated from the model at theta.  The corrected estimate solves
##
##     m(theta) = theta_hat,
##
## the iterated bootstrap (an indirect-inference estimator with the fitted
## estimator as its own auxiliary statistic).  One step from theta_hat,
## theta_hat - (m(theta_hat) - theta_hat), is the classical bootstrap
## correction; it evaluates the bias where the estimate is, and is left
## with the change of the bias between theta_hat and the truth, large for
## the lag coefficient whose bias grows with it.  The iteration, Newton's
## method on m(theta) = theta_hat with the derivative G of m, removes that
## part in two or three steps.
##
## m(theta) is the fit of the R simulated panels stacked into one panel of
## R copies of every unit (stacked_fit(), which also gives G and the
## estimator's variance in panels like the data): one search over R N
## units in the core's threads instead of R searches with their overhead.
##
## What the simulated panels hold fixed:
##  - the covariates and the initial responses (of each unit, and of each
##    spell): the likelihood conditions on them, so does the simulation;
##  - every unit of the data.  The units the fit used carry the effects
##    alpha_i(theta) that profile the observed data at theta (re-solved at
##    every theta, so that the simulated units keep the fit of the data as
##    theta moves).  The units it dropped for a constant response have
##    infinite profile effects; they carry the roots of the bias-reduced
##    score instead, finite and on the side of the constant response,
##    shifted so that the simulated panels are expected to hold as many
##    constant units of each kind as the data (boot_effects()).  Without
##    them a simulated panel has fewer units with a varying response than
##    the data, the estimator's bias and spread in it are those of a
##    smaller panel, and where many units are constant the correction
##    falls short and its variance is too large; unshifted, it has too
##    many (bench/results/boot-design.md).  Units that are constant in a
##    simulated panel are dropped, as fepanel() drops them;
##    With effects = "posterior" (the default) every unit's effect is
##    drawn instead, for each copy, from the unit's posterior under the
##    effects' distribution estimated from the data (posterior_draws()),
##    made again at the corrected estimate until it stays: the profile
##    effects spread too little and the shifted ones of the dropped units
##    too much, which over-corrects a probit's lag where many units are
##    constant (bench/results/boot-review3.md);
##  - the failures: an iteration that does not converge or runs away
##    returns the uncorrected fit with a warning (boot_runaway());
##  - common random numbers: the uniforms are drawn once, so m(theta)
##    moves with theta alone, not with fresh noise, and the iteration can
##    converge.  With binary responses m(theta) is a step function at a
##    fine scale (a response flips as its probability passes its uniform):
##    the iteration stops when the equation, or the next Newton step,
##    holds to `tol` standard errors.
##
## The variance: by the delta method through G^-1, with the variance of
## theta_hat - m(theta) over panels like the data (vcov = "bootstrap", over
## the R N simulated units: the estimator's sandwich, which includes what
## the information misses, less the share of m that moves with the data
## through the profiled effects; net_variance()) or the fit's information
## ("model"), and V / R for the Monte Carlo error of m.

bias_correct <- function(fit, R = 10L, type = c("iterated", "one-step", "jackknife"),
                         maxit = 20L, tol = 0.5,
                         vcov = c("bootstrap", "model"),
                         units = c("all", "used"),
                         effects = c("posterior", "profile"), seed = NULL,
                         cl = NULL, cores = 1L,
                         progress = interactive(), cluster = NULL, ...) {
    .fn <- "bias_correct"
    check_dots(list(...), bias_correct, .fn)
    ## the cluster as called, for update() to find it again as fepanel()'s
    ## call does
    cl_call <- if (!missing(cl)) substitute(cl)
               else if (!missing(cluster)) substitute(cluster)
    ## the compute cluster's own name is 'cl', as in fepanel(), parallel
    ## and boot
    if (!is.null(cluster)) {
        warning(structure(class = c("brevanto_deprecated", "brevanto_warning",
                                    "warning", "condition"),
                          list(message = "bias_correct: the cluster the refits run on goes in 'cl', as in fepanel(), parallel and boot",
                               call = NULL)))
        if (is.null(cl))
            cl <- cluster
    }
    cluster <- cl
    if (!inherits(fit, "fepanel"))
        input_error("fit", "'fit' must be a fit of fepanel()", .fn = .fn)
    if (!is.null(fit$correction))
        input_error("fit", "'fit' is already bias-corrected", .fn = .fn)
    if (!(fit$method %in% c("MPL", "ML")))
        input_error("fit", "the correction refits the estimator and is available for method = \"MPL\" or \"ML\" fits, not \"%s\"",
                    fit$method, .fn = .fn)
    if (is.null(fit$panel))
        input_error("fit", "the correction refits the estimator on the panel, which this fit does not hold in this process (a fit on a cluster keeps it on the workers); fit in one process, and give bias_correct() the cluster to spread the refits over",
                    .fn = .fn)
    whole <- function(x, arg, lo) {
        if (!(is.numeric(x) && length(x) == 1L && is.finite(x) && x >= lo &&
              x == round(x) && x <= .Machine$integer.max))
            input_error(arg, "'%s' must be one whole number >= %d", arg, lo,
                        .fn = .fn)
        as.integer(x)
    }
    R <- whole(R, "R", 2L)
    maxit <- whole(maxit, "maxit", 1L)
    cores <- whole(cores, "cores", 1L)
    type <- check_choice(type, c("iterated", "one-step", "jackknife"), "type",
                         .fn = .fn)
    vcov <- check_choice(vcov, c("bootstrap", "model"), "vcov", .fn = .fn)
    units <- check_choice(units, c("all", "used"), "units", .fn = .fn)
    effects <- check_choice(effects, c("posterior", "profile"), "effects", .fn = .fn)
    if (!(is.numeric(tol) && length(tol) == 1L && is.finite(tol) && tol > 0))
        input_error("tol", "'tol' must be one number > 0", .fn = .fn)
    progress <- check_flag(progress, "progress", .fn = .fn)
    if (!is.null(cluster) && !inherits(cluster, "cluster"))
        input_error("cl", "'cl' must be a cluster made by parallel::makeCluster()",
                    .fn = .fn)
    ## (set.seed() takes integers only)
    if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L &&
                            is.finite(seed) && seed == round(seed) &&
                            abs(seed) <= .Machine$integer.max))
        input_error("seed", "'seed' must be NULL or one whole number of at most %d in size",
                    .Machine$integer.max, .fn = .fn)
    if (type == "jackknife")
        return(jackknife_correct(fit))

    ## one draw from the user's stream (none when a seed is given); the
    ## stream is put back where that draw left it
    if (is.null(seed))
        seed <- sample.int(.Machine$integer.max, 1L)
    restore_seed <- keep_seed()
    on.exit(restore_seed(), add = TRUE)

    setup <- boot_setup(fit, units, threads = cores)
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    theta_hat <- fit$theta
    k <- length(theta_hat)
    iters <- if (type == "one-step") 1L else maxit
    ## the R simulated panels as one: R copies of every unit, each copy
    ## with its own uniforms, drawn once (common random numbers)
    sp <- stack_panel(setup$sim, R)
    set.seed(seed)
    u <- stats::runif(length(sp$y))
    ## effects = "posterior": each copy's effect drawn from its unit's
    ## posterior (posterior_draws()), from uniforms drawn once; the draws
    ## are made at the estimate, and made again at each iterate that has
    ## moved more than `tol` standard errors from where they were made, at
    ## most `remakes` times, so that the corrected estimate is within `tol`
    ## of the coefficients of its draws:
    ## the effects' distribution is that of the data at the coefficients
    ## simulated from, and at the estimate (the lag too small) it is not
    ## (bench/results/boot-review3.md)
    ## (options(brevanto.boot_posterior = TRUE) as effects = "posterior",
    ## brevanto.boot_posterior_refresh the most remakes, for the benches)
    if (isTRUE(getOption("brevanto.boot_posterior")))
        effects <- "posterior"
    v_post <- NULL
    drawn_at <- theta_hat
    if (effects == "posterior" && !is.null(setup$kept)) {
        v_post <- stats::runif(length(sp$T))
        setup$posterior <- posterior_draws(setup, R, v_post)
    } else effects <- "profile"
    remakes <- if (is.null(v_post) || type == "one-step") 0L
               else as.integer(getOption("brevanto.boot_posterior_refresh", 3L))
    draws_moved <- function(theta, sd)
        remakes > 0L && max(abs(theta - drawn_at) / pmax(sd, .Machine$double.eps)) > tol
    draws_made <- 1L
    ## on a cluster, each worker evaluates a shard of the stacked panel
    cc <- NULL
    if (!is.null(cluster)) {
        cc <- cluster_open(cluster)
        on.exit(cluster_close(cc), add = TRUE)
        cluster_start(cc)
    }
    ## what the searches on the stacked panel need of the modified
    ## criterion's dependence on the ML estimate it is built on
    dhat <- if (fit$method == "MPL") hat_derivative(prob, fit) else NULL

    bar <- NULL
    if (progress) {
        bar <- utils::txtProgressBar(min = 0, max = iters, style = 3,
                                     file = stderr())
        on.exit(close(bar), add = TRUE)
    }
    theta <- theta_hat
    start <- list(ml = fit$theta_ml, est = NULL, shift = fit$theta - fit$theta_ml)
    history <- matrix(NA_real_, 0L, 2L * k)
    converged <- FALSE
    discrepancy <- NA_real_
    trouble <- NULL
    sd0 <- NULL
    bias1 <- NULL
    last <- NULL
    evaluations <- 0L
    ## the last two iterates, their gaps and their standard errors, to
    ## see a cycle
    prev <- NULL
    settled <- FALSE
    sd <- NULL
    for (iter in seq_len(iters)) {
        ## the draws made again at the iterate, where it has moved more
        ## than tol standard errors from where they were made (Newton's
        ## derivative leaves out their dependence on theta: the iteration
        ## to their fixed point is linear, at the small rate at which the
        ## draws move the fit of the simulated panels)
        if (converged || (!is.null(sd) && draws_moved(theta, sd))) {
            remakes <- remakes - 1L
            draws_made <- draws_made + 1L
            converged <- settled <- FALSE
            prev <- NULL
            drawn_at <- theta
            setup$posterior <- posterior_draws(setup, R, v_post, theta,
                                               setup$posterior$weights)
        }
        st <- tryCatch(stacked_fit(setup, sp, u, R, theta, start, cc, dhat),
                       error = function(e) e)
        if (inherits(st, "error")) {
            trouble <- sprintf("the fit of the simulated panels at iteration %d failed (%s)",
                               iter, conditionMessage(st))
            break
        }
        m <- st$theta
        sd <- sqrt(pmax(diag(st$V), 0))
        gap <- theta_hat - m
        if (iter == 1L) {
            sd0 <- sd
            bias1 <- -gap
        }
        history <- rbind(history, c(theta, m))
        discrepancy <- max(abs(gap) / pmax(sd, .Machine$double.eps))
        last <- c(st, list(at = theta))
        evaluations <- evaluations + st$evaluations
        if (!is.null(bar))
            utils::setTxtProgressBar(bar, iter)
        trouble <- boot_runaway(fit, prob, theta, sd, sd0, bias1)
        if (!is.null(trouble))
            break
        if (type == "one-step")
            break
        ## the point between two iterates (below) is kept if the equation
        ## holds there, without a Newton step from it
        if (settled) {
            if (discrepancy <= tol) {
                converged <- TRUE
                if (draws_moved(theta, sd)) next
                break
            }
            settled <- FALSE
        }
        ## a Newton step on m(theta) = theta_hat with the derivative of m:
        ## m is close to linear over the step, so two or three iterations
        ## meet the tolerance where fixed-point steps take five or more.  A
        ## step within the tolerance is taken without a fit after it: the
        ## error it leaves, from the curvature of m and the flips of single
        ## responses over the step, is a few percent of the step (in the
        ## benchmark, 0.016 standard errors after a step of 0.3).
        step <- tryCatch(solve(st$G, gap), error = function(e) NULL)
        if (is.null(step) || !all(is.finite(step)) ||
            any(abs(step) > 4 * abs(gap) + 2 * sd))
            step <- gap
        if (max(abs(step) / pmax(sd, .Machine$double.eps)) <= tol) {
            theta <- theta + step
            converged <- TRUE
            if (draws_moved(theta, sd)) next
            break
        }
        ## m is a step function (responses flip as theta moves), and
        ## Newton's method can cycle between two iterates on either side of
        ## a flip, each step turning back the last.  There the equation is
        ## solved, within the Monte Carlo error, between the two: at the
        ## point of the segment where the gaps, interpolated, are least
        ## (in standard errors), kept if the equation holds there to the
        ## tolerance.
        nxt <- theta + step
        if (!is.null(prev) &&
            max(abs(nxt - prev$theta) / pmax(sd, .Machine$double.eps)) <= tol) {
            d <- (gap - prev$gap) / sd
            t <- if (sum(d * d) > 0) -sum(prev$gap / sd * d) / sum(d * d) else 0.5
            nxt <- prev$theta + min(max(t, 0), 1) * (theta - prev$theta)
            settled <- TRUE
        }
        prev <- list(theta = theta, gap = gap)
        was <- theta
        theta <- nxt
        if (!all(is.finite(theta))) {
            trouble <- sprintf("the corrected estimate is not finite at iteration %d", iter)
            break
        }
        ## the searches start where the derivatives predict the fits
        start <- list(ml = st$theta_ml + drop(st$G_ml %*% (theta - was)),
                      est = m + drop(st$G %*% (theta - was)))
    }
    if (!is.null(bar))
        utils::setTxtProgressBar(bar, iters)
    if (type == "one-step" && is.null(trouble)) {
        theta <- 2 * theta_hat - last$theta
        trouble <- boot_runaway(fit, prob, theta, sd0, sd0, bias1)
    }
    if (is.null(trouble) && type == "iterated" && !converged)
        trouble <- sprintf("the iterated bootstrap did not converge in %d iterations (the fit of the simulated panels is %.3g standard errors from the estimate, 'tol' is %g); raise 'maxit' or 'R', or use type = \"one-step\"",
                           maxit, discrepancy, tol)
    if (!is.null(trouble)) {
        boot_failure(trouble)
        return(fit)
    }

    ## The variance of the corrected estimator by the delta method: theta*
    ## solves m(theta*) = theta_hat, so Var(theta*) = G^-1 Var(theta_hat)
    ## G^-T with G = dm/dtheta; the one-step estimate 2 theta_hat -
    ## m(theta_hat) has (2I - G) Var(theta_hat) (2I - G)'.  G is not the
    ## identity where the bias of one coefficient moves with another (the
    ## covariate's with the lag coefficient), nor on the diagonal where a
    ## coefficient's bias grows with it.  V / R is the Monte Carlo error of
    ## m, a fit of R panels like the data.
    G <- last$G
    A <- if (type == "one-step") 2 * diag(1, k) - G
         else tryCatch(solve(G), error = function(e) diag(NA_real_, k))
    ## With vcov = "bootstrap", the iterated correction's Var(theta_hat - m)
    ## (net_variance()) in place of Var(theta_hat): m moves with the data
    ## as well.  (The one-step estimate's share of m is not mapped through
    ## 2I - G, and it keeps Var(theta_hat).)
    ## (options(brevanto.boot_net = FALSE) keeps Var(theta_hat), for
    ## bench/boot-review3.R)
    V0 <- if (vcov == "bootstrap" && type == "iterated" &&
              !isFALSE(getOption("brevanto.boot_net"))) last$V_net()
          else if (vcov == "bootstrap") last$V else fit$vcov_theta
    V1 <- if (vcov == "bootstrap") last$V else fit$vcov_theta
    V <- A %*% (V0 + V1 / R) %*% t(A)
    ## no corrected fit without a variance (G singular, as where the fit's
    ## own criterion has no maximum and its search ran off)
    if (!all(is.finite(V)) || any(diag(V) <= 0)) {
        boot_failure("the corrected estimate has no finite, positive variance: the derivative of the fit of the simulated panels is singular or the variance it maps is not positive (the fit's own standard errors are not finite, or its criterion has no maximum near it)")
        return(fit)
    }
    ## the same map on the scale of the coefficients, for the variances
    ## that other methods compute from the uncorrected fit
    J0 <- prob$jacobian(fit$theta)
    A_coef <- prob$jacobian(theta) %*% A %*% solve(J0)
    nm <- names(fit$coefficients)[seq_len(k)]
    colnames(history) <- c(paste0("theta:", nm), paste0("mean:", nm))
    dimnames(G) <- list(nm, nm)
    corrected_fit(fit, theta, V, list(
        method = type, estimator = fit$method, R = R, units = setup$units,
        effects = effects, draws = if (effects == "posterior") draws_made,
        drawn_at = if (effects == "posterior") drawn_at,
        maxit = maxit, cores = cores, cl = if (!is.null(cluster)) cl_call,
        iterations = nrow(history), converged = if (type == "iterated") converged,
        tol = tol, discrepancy = discrepancy, vcov = vcov, seed = seed,
        bias = fit$theta - theta, fitted_at = last$at, fitted = last$theta,
        simulated_units = last$units, evaluations = evaluations, vcov_bootstrap = last$V, jacobian = G,

        A_coef = A_coef, history = history,
        original = fit[c("coefficients", "theta", "vcov", "vcov_theta",
                         "alpha", "loglik", "criterion")]))
}

## The fit's estimator on the R simulated panels at theta, stacked into one
## panel of R copies of every unit (each copy simulated from its own
## uniforms), with the derivative of that fit in theta and the
## estimator's variance in panels like the data.
##
## Why one fit of the stacked panel: the estimator's bias is of order 1/T
## and the same in a panel of R N units as in one of N (the units' effects
## are solved unit by unit), so the fit of the stacked panel estimates
## m(theta), the mean of the estimator over panels simulated at theta, to
## O(1/(N R)) with the Monte Carlo error of a mean of R fits; it costs
## one search over R N units, in the core's threads, instead of R searches
## with their overhead.  The search starts next to its solution (the last
## iteration's, moved with theta) and stops at a tolerance far below the
## Monte Carlo error.
##
## The derivative G = dm/dtheta.  The fit theta_R solves sum_i s_i(theta_R) =
## 0, s_i the units' scores of the estimator; the simulated responses move
## with theta only through their distribution (they are binary, or drawn
## by inversion), so differentiating the expectation of the score
## equation in the parameters of the simulation gives
##     G = -H^-1 sum_i E[s_i(theta_R) dl_i/dtheta'],
## dl_i/dtheta the derivative of the log-likelihood of the simulated unit
## at (theta, alpha_i(theta)), its effect moving with theta as the
## simulation's effects do.  Over R N units the sum is precise (an outer
## product of scores, like the information's).  For MPL the modified
## criterion is built on the ML estimate of the same panel, which moves
## with theta too: G = -H_M^-1 (sum_i s^M_i dl_i' + C G_ML), C the
## derivative of the modified score in the ML estimate (from the data's fit,
## scaled to the stacked panel) and G_ML the ML fit's derivative as above.
##
## The variance.  The same linearisation gives each unit's influence on
## theta_R, -H_M^-1 (s^M_i - C H_P^-1 s^P_i); the sum of their outer
## products over the stacked panel, times R, is the estimator's variance in
## a panel like the data (a sandwich over R N units, which includes what
## the information misses).
stacked_fit <- function(setup, sp, u, R, theta, start, cc, dhat) {
    alpha <- boot_effects(setup, theta)
    sim <- simulate_panel(sp, setup$model, setup$dynamic, theta,
                          if (length(alpha$alpha) == length(sp$T)) alpha$alpha
                          else rep(alpha$alpha, R), u, setup$control$nthreads)
    control <- setup$control
    prob <- stacked_problem(sim, setup, cc)
    ## the searches' stopping rule is on the Newton decrement, which grows
    ## with the panel: a decrement of R / 2 at the last evaluation is an
    ## error of at most some 0.7 standard errors of the estimator in a
    ## panel like the data, which the last Newton step (taken without
    ## another evaluation) squares: a decrement of 3 (R = 10) is followed by
    ## one of 1e-4, an error of 0.003 standard errors
    tol <- 0.5 * R
    search <- function(criterion, start, fallback) {
        f <- function(th) prob$run(th, criterion, 2L, scores = TRUE)
        r <- if (all(is.finite(start))) stacked_search(f, start, tol)
        if (is.null(r))
            r <- stacked_search(f, fallback, tol)
        if (is.null(r) || !r$converged)
            fit_error("the %s search did not converge",
                      if (criterion == "PL") "maximum likelihood"
                      else "modified profile likelihood")
        r
    }
    ml <- search("PL", start$ml, theta)
    dl <- simulated_scores(setup, sp, sim, theta, alpha)
    HP <- ml$at$hessian
    GP <- -solve(HP, dl(ml$at$scores))
    if (setup$method == "ML") {
        infl <- -ml$at$scores %*% solve(HP)
        return(list(theta = ml$par, theta_ml = ml$par, G = GP, G_ml = GP,
                    V = R * crossprod(infl),
                    V_net = function() net_variance(prob, theta, dl, infl, ml$at$scores,
                                                    NULL, HP, HP, NULL, R),
                    units = length(sim$T),
                    evaluations = ml$evaluations))
    }
    ## the effects at the ML estimate, which the modified criterion is
    ## built on, solved from those of the search's last evaluation next to
    ## it (the estimate reads them; solved from the data, they cost a
    ## search's evaluation)
    prob$run(ml$par, "PL", 0L, units = FALSE)
    prob$estimate(ml$par)
    crit <- search("MPL", if (is.null(start$est)) ml$par + c(start$shift, 0)[seq_along(ml$par)] else start$est,
                   ml$par)
    HM <- crit$at$hessian
    ## the modified score's derivative in the ML estimate, from the data's
    ## fit, in proportion to the units
    C <- dhat$C * length(sim$T) / dhat$units
    G <- -solve(HM, dl(crit$at$scores) + C %*% GP)
    ## (the Hessians are symmetric: S H^-1 is the transpose of H^-1 S')
    infl <- -(crit$at$scores - ml$at$scores %*% (solve(HP) %*% t(C))) %*% solve(HM)
    list(theta = crit$par, theta_ml = ml$par, G = G, G_ml = GP,
         V = R * crossprod(infl),
         V_net = function() net_variance(prob, theta, dl, infl, crit$at$scores,
                                         ml$at$scores, HM, HP, C, R),
         units = length(sim$T), evaluations = ml$evaluations + crit$evaluations)
}

## The evaluator of a simulated panel: in this process, or cut into shards
## of whole units on the workers of the cluster cc.
stacked_problem <- function(sim, setup, cc = NULL) {
    if (is.null(cc))
        return(fit_problem(sim, setup$model, setup$dynamic, setup$adjust,
                           setup$nsim, setup$seed, setup$control))
    spec <- model_spec(setup$model, setup$dynamic, "MPL",
                       if (is.na(setup$adjust)) "markov" else setup$adjust,
                       setup$nsim, setup$dynamic, FALSE, FALSE)
    spec$seed <- setup$seed
    ## a fresh state on every worker: nothing of the last panel's (its
    ## effects' warm starts) carries over
    cluster_run(cc, "worker_hello", list(cc$id), nodes = seq_along(cc$cl))
    shards <- split_panel(sim, cc)
    make_evaluator(cluster_backend(cc, shards, spec), spec, setup$control,
                   list(colnames = colnames(sim$X), ids = sim$ids,
                        nobs = sum(sim$T), seed = setup$seed,
                        shards = length(cc$nodes)))
}

## Newton's method on the exact Hessian, every evaluation with the units'
## scores, stopping at the first point whose decrement is within tol (the
## point, its evaluation and whether it got there); steps that lose are
## halved (Armijo, as in newton_search()).  The last Newton step is taken
## without a further evaluation (its error is of the order of its square).
## NULL where the criterion is not finite at the start.
stacked_search <- function(evaluate, start, tol, maxit = 50L) {
    r <- evaluate(start)
    n <- 1L
    if (!is.finite(r$value))
        return(NULL)
    theta <- start
    for (it in 0:maxit) {
        d <- newton_direction(r$gradient, r$hessian)
        lam2 <- sum(r$gradient * d)
        if (is.finite(lam2) && lam2 <= tol)
            return(list(par = theta + d, at = r, evaluations = n, converged = TRUE))
        if (it == maxit)
            break
        t <- 1
        accepted <- FALSE
        for (h in 0:30) {
            cand <- theta + t * d
            rc <- evaluate(cand)
            n <- n + 1L
            if (is.finite(rc$value) && rc$value >= r$value + 1e-4 * t * lam2) {
                accepted <- TRUE
                break
            }
            t <- t / 2
        }
        if (!accepted)
            break
        theta <- cand
        r <- rc
    }
    list(par = theta, at = r, evaluations = n, converged = FALSE)
}

## The derivative of the modified score at the fit's estimate in the ML
## estimate it is built on (by differences: p re-estimates), and the
## number of units it sums over.
hat_derivative <- function(prob, fit) {
    k <- length(fit$theta)
    prob$estimate(fit$theta_ml)
    g0 <- prob$run(fit$theta, "MPL", 1L)$gradient
    C <- matrix(0, k, k)
    for (j in seq_len(k)) {
        h <- 1e-4 * max(1, abs(fit$theta_ml[j]))
        th <- fit$theta_ml
        th[j] <- th[j] + h
        prob$estimate(th)
        C[, j] <- (prob$run(fit$theta, "MPL", 1L)$gradient - g0) / h
    }
    prob$estimate(fit$theta_ml)
    list(C = C, units = fit$n_units)
}

## The stacked panel: R copies of every unit of pd, copy after copy.
stack_panel <- function(pd, R) {
    n <- length(pd$T)
    rows <- rep.int(seq_along(pd$y), R)
    units <- rep.int(seq_len(n), R)
    out <- list(X = pd$X[rows, , drop = FALSE], y = pd$y[rows],
                T = pd$T[units], ids = seq_len(n * R),
                Xbar = pd$Xbar[units, , drop = FALSE])
    for (f in c("offset", "restart", "weights"))
        if (!is.null(pd[[f]]))
            out[[f]] <- pd[[f]][rows]
    if (!is.null(pd$y0))
        out$y0 <- pd$y0[units]
    out$levels <- pd$levels
    out$nobs <- sum(out$T)
    out
}

## The derivative in theta of the log-likelihood of each simulated unit
## that the fit of the stacked panel kept, dl_i/dtheta, at the parameters
## it was simulated from: the rows' derivatives in the linear predictor
## (and in the model's other parameters) from response_scores(), times the
## predictor's derivative, x_it plus d alpha_i / d theta.  Returned as the
## function S -> sum_i S_i dl_i' of the units' scores S (one row per kept
## unit), which needs no dl_i: sum over rows of S_i(t) w_it x_it' plus
## sum_i S_i (sum_t w_it) (d alpha_i / d theta)'.
simulated_scores <- function(setup, sp, sim, theta, alpha) {
    full <- sim$simulated
    keep <- sim$kept_units
    n0 <- if (!is.null(alpha$jacobian)) nrow(alpha$jacobian) else length(alpha$alpha)
    base <- (which(keep) - 1L) %% n0 + 1L          # each kept unit's unit of the data
    ## sum_t S_i w_it x_it' = S_i (sum_t w_it x_it)': the rows' terms summed
    ## within units once, for every S (by the simulation of a binary
    ## response, in the core)
    if (!is.null(full$wx)) {
        Wu <- full$wx[keep, , drop = FALSE]
        wsum <- full$wsum[keep]
    } else {
        rows <- keep[rep.int(seq_along(sp$T), sp$T)]
        ## the kept unit of each kept row, 1, 2, ...
        kunit <- rep.int(seq_len(sum(keep)), sp$T[keep])
        ## the kept rows of the simulated design are the simulated panel's
        X <- sim$X
        p <- ncol(X)
        a <- if (length(alpha$alpha) == n0) alpha$alpha[base] else alpha$alpha[keep]
        eta <- a[kunit] + drop(X %*% theta[seq_len(p)]) +
            (if (is.null(sp$offset)) 0 else sp$offset[rows])
        rs <- response_scores(setup$model, full$y[rows], eta, theta, p)
        Wu <- unit_totals(cbind(rs$eta * X, rs$extra), sp$T[keep])
        wsum <- unit_totals(rs$eta, sp$T[keep])
    }
    Ja <- alpha$jacobian[base, , drop = FALSE] * wsum
    structure(function(S) crossprod(S, Wu) + crossprod(S, Ja),
              wsum = wsum, base = base, n0 = n0)
}

## The sums within units of the rows of v (a vector or a matrix), the
## units' rows adjacent, T_i of them.
## (by differences of running sums, which R accumulates in long double)
unit_totals <- function(v, T) {
    ends <- cumsum(T)
    one <- function(x) {
        cs <- cumsum(x)[ends]
        cs - c(0, cs[-length(cs)])
    }
    if (!is.matrix(v))
        return(one(v))
    out <- matrix(0, length(T), ncol(v))
    for (j in seq_len(ncol(v)))
        out[, j] <- one(v[, j])
    out
}

## The variance of theta_hat - m(theta) over the data, for the delta method
## of the corrected estimator.  m is not a fixed function: the simulated
## units carry effects profiled from the data, so m moves with the data,
## and with theta_hat (the units whose responses make the estimate large
## make it large in the panels simulated from their effects too).  Each
## simulated copy c of unit i is a unit of a panel like the data; had it
## been the data, theta_hat would have moved by R infl_ic (infl its
## influence on the stacked fit, of R N units) and m by M_i (a_ic - abar_i),
## a_ic the copy's own profile effect at theta, abar_i their mean over the
## copies and M_i = dm/dalpha_i, from the same score-likelihood identity as
## G (the derivative of the log-likelihood of copy c in its effect is
## sum_t w_ict).  The variance is the mean over the copies of the sum over
## units of (R infl_ic - M_i (a_ic - abar_i))^2; with M = 0 it is the
## sandwich V.  Copies with a constant response carry no profile effect and
## keep their influence alone.
net_variance <- function(prob, theta, dl, infl, SM, SP, HM, HP, C, R) {
    wsum <- attr(dl, "wsum")
    base <- attr(dl, "base")
    a <- prob$units(theta, "PL", scores = FALSE, dalpha = FALSE)$alpha
    ok <- is.finite(a)
    n0 <- attr(dl, "n0")
    cnt <- tabulate(base[ok], nbins = n0)
    abar <- rowsum(a[ok], base[ok], reorder = TRUE)
    mean_a <- double(n0)
    mean_a[sort(unique(base[ok]))] <- abar / cnt[cnt > 0]
    da <- ifelse(ok & cnt[base] > 1L, a - mean_a[base], 0)
    ## M_i as rows: -(sum_c S^M_ic w_ic + C u_i)' HM^-1, u_i the ML fit's
    ## derivative in alpha_i (zero for an ML fit: then SM is its score)
    Vr <- rowsum(SM * wsum, base, reorder = TRUE)
    if (!is.null(SP)) {
        Ur <- -rowsum(SP * wsum, base, reorder = TRUE) %*% solve(HP)
        Vr <- Vr + Ur %*% t(C)
    }
    M <- matrix(0, n0, ncol(SM))
    M[sort(unique(base)), ] <- -Vr %*% solve(HM)
    psi <- R * infl - M[base, , drop = FALSE] * da
    crossprod(psi) / R
}

## The derivative of each row's log-likelihood in its linear predictor eta
## (and in the model's other parameters: the truncated regression's log
## sigma), at the simulated responses y: one function per family of
## responses, beside simulate_responses().
response_scores <- function(model, y, eta, theta, p)
    switch(model,
           logit = , probit = binary_scores(model, y, eta),
           truncreg = truncreg_scores(y, eta, theta[p + 1L]),
           ologit = , oprobit = ordered_response_scores(model, y, eta, theta, p),
           fit_error("no simulation of responses for model \"%s\"", model))

binary_scores <- function(model, y, eta) {
    if (model == "logit")
        return(list(eta = y - stats::plogis(eta)))
    ## (y - Phi) phi / (Phi (1 - Phi)) = q phi / Phi(q eta), q = 2 y - 1,
    ## from the log scale
    q <- 2 * y - 1
    list(eta = q * exp(stats::dnorm(eta, log = TRUE) -
                       stats::pnorm(q * eta, log.p = TRUE)))
}

## An ordered response in category c of J: P_c = F(k_c - eta) -
## F(k_(c-1) - eta), k_0 = -Inf, k_1 = 0, k_J = Inf, the cutpoints
## k_m = sum_(j < m) exp(t_j) from theta's coordinates t after the slopes.
ordered_response_scores <- function(model, y, eta, theta, p) {
    J <- length(theta) - p + 2L
    t <- theta[p + seq_len(J - 2L)]
    kap <- c(0, cumsum(exp(t)))
    tm <- ordered_terms(eta, kap, model)
    obs <- cbind(seq_along(eta), y)
    P <- tm$P[obs]
    ## d P_c / d k_m: f(k_c - eta) at m = c, -f(k_(c-1) - eta) at m = c - 1
    dk <- matrix(0, length(eta), J - 2L)
    up <- y >= 2 & y <= J - 1
    dk[cbind(which(up), y[up] - 1L)] <- tm$f[cbind(which(up), y[up])]
    lo <- y >= 3
    dk[cbind(which(lo), y[lo] - 2L)] <- -tm$f[cbind(which(lo), y[lo] - 1L)]
    ## d k_m / d t_j = exp(t_j) for j < m
    M <- outer(seq_len(J - 2L) + 1L, seq_len(J - 2L), function(m, j) (j < m) * exp(t[j]))
    list(eta = tm$g[obs] / P, extra = (dk / P) %*% M)
}

truncreg_scores <- function(y, eta, log_sigma) {
    sigma <- exp(log_sigma)
    r <- (y - eta) / sigma
    lam <- treg_lambda(eta / sigma)
    list(eta = r / sigma - lam / sigma,
         extra = cbind(r * r - 1 + lam * eta / sigma))
}

## Whether the iterate theta ran away: a coefficient moved far beyond the
## first estimate of its bias (in standard errors of the estimator), the
## estimator's spread in the simulated panels grew several-fold (near the edge of
## its existence), or a coefficient changed sign against every
## uncorrected estimate by more than its bias explains.  NULL or why.
boot_runaway <- function(fit, prob, theta, sd, sd0, bias1) {
    nm <- names(fit$coefficients)[seq_along(theta)]
    move <- abs(theta - fit$theta)
    far <- move > 3 * abs(bias1) + 4 * sd0
    if (any(far)) {
        j <- which(far)[1L]
        return(sprintf("the iterate of '%s' ran away: it moved %.3g from the estimate, %.1f of its standard errors, where the bias at the estimate is %.3g",
                       nm[j], theta[j] - fit$theta[j], move[j] / sd0[j], bias1[j]))
    }
    wide <- sd > 4 * sd0
    if (any(wide)) {
        j <- which(wide)[1L]
        return(sprintf("the standard error of '%s' in the simulated panels is %.1f times as large at the iterate as at the estimate: the estimator breaks down there",
                       nm[j], sd[j] / sd0[j]))
    }
    was <- cbind(fit$theta, fit$theta_ml)
    flip <- apply(sign(was), 1L, function(s) length(unique(s)) == 1L) &
        sign(theta) != sign(fit$theta) & sign(fit$theta) != 0 &
        move > 2 * abs(bias1) + 2 * sd0
    if (any(flip)) {
        j <- which(flip)[1L]
        return(sprintf("the iterate of '%s' (%.3g) has the opposite sign of every uncorrected estimate (%s), beyond what the bias at the estimate (%.3g) explains",
                       nm[j], theta[j], paste(sprintf("%.3g", unique(was[j, ])), collapse = ", "),
                       bias1[j]))
    }
    NULL
}

boot_warning <- function(fmt, ..., class = NULL)
    warning(structure(class = c(class, "brevanto_warning", "warning", "condition"),
                      list(message = sprintf(paste0("bias_correct: ", fmt), ...),
                           call = NULL)))

## A correction that failed: the fit is returned as it was, and the warning
## says so and why.
boot_failure <- function(why)
    boot_warning("the correction is not applied and the uncorrected fit is returned: %s",
                 why, class = "brevanto_correction_failed")

## A fit with the corrected theta: coefficients, variance, unit effects and
## log-likelihood at the new estimate, so that every method of a fit reads
## the corrected one.  The uncorrected estimate is kept beside it.
corrected_fit <- function(fit, theta, V, correction) {
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    J <- prob$jacobian(theta)
    vc <- J %*% V %*% t(J)
    coef <- prob$to_coef(theta)
    dimnames(vc) <- list(names(coef), names(coef))
    at <- profile_value(prob, theta)
    correction$coefficients <- fit$coefficients
    fit$coefficients <- coef
    fit$theta <- theta
    fit$vcov <- vc
    fit$vcov_theta <- V
    fit$alpha <- stats::setNames(at$alpha, names(fit$alpha))
    fit$loglik <- at$value
    ## logLik() of an MPL fit reports the modified criterion: at the
    ## corrected estimate too
    fit$criterion <- if (fit$method == "MPL")
                         fit_eval(fit, theta, deriv = 0L, criterion = "MPL")$value
                     else at$value
    fit$correction <- correction
    fit
}

## The fit before the correction.
uncorrected_fit <- function(fit) {
    cr <- fit$correction
    for (f in names(cr$original))
        fit[[f]] <- cr$original[[f]]
    fit$correction <- NULL
    fit
}

## The name of the default variance of a corrected fit, as vcov_label()
## reads it.
correction_vcov_type <- function(cr) {
    if (identical(cr$method, "jackknife"))
        return("jackknife")
    if (identical(cr$vcov, "model")) "bootstrap-model" else "bootstrap"
}

## The variances of a corrected fit.  The default is the one bias_correct()
## chose, or the fit's own clustering; the inverse Hessian, sandwich and
## clustered variances of the uncorrected estimator go through the
## correction's derivative, A V A' (1 + 1/R) (the inverse Hessian so is
## the default of vcov = "model", and is named as that one).
corrected_vcov <- function(fit, type, cluster, .fn) {
    cr <- fit$correction
    ## a fit made with cluster = ~ g keeps that clustering as its default:
    ## the simulated panels' units are independent, and their variance
    ## knows nothing of it
    if (is.null(type) && is.null(cluster) && is.null(fit$vcov_default))
        return(structure(fit$vcov, type = correction_vcov_type(cr), R = cr$R))
    V0 <- fit_vcov(uncorrected_fit(fit), type, cluster, .fn)
    V <- cr$A_coef %*% V0 %*% t(cr$A_coef) * (1 + 1 / cr$R)
    dimnames(V) <- dimnames(V0)
    vt <- attr(V0, "type")
    if (identical(type, "hessian"))
        vt <- correction_vcov_type(list(method = cr$method, vcov = "model"))
    ## the names of the other variances say that they are mapped
    structure(V, type = vt, clusters = attr(V0, "clusters"),
              through = !identical(cr$method, "jackknife") &&
                  !(vt %in% c("bootstrap", "bootstrap-model")))
}

## Profile intervals of a corrected fit: those of the uncorrected criterion,
## moved by the correction.  The modified likelihood-ratio interval is
## centred on the uncorrected estimate and inherits its bias; the bias is
## nearly constant over an interval's width, so the shift removes it.
corrected_profile_interval <- function(fit, parm, level) {
    ci <- profile_interval(uncorrected_fit(fit), parm, level)
    now <- fit$coefficients[parm]
    was <- fit$correction$original$coefficients[parm]
    if (fit$model == "truncreg" && "sigma" %in% parm)
        ci["sigma", ] <- ci["sigma", ] * now[["sigma"]] / was[["sigma"]]
    lin <- parm[parm != "sigma" | fit$model != "truncreg"]
    ci[lin, ] <- ci[lin, , drop = FALSE] + (now[lin] - was[lin])
    ci
}

## The line that print and summary show for a corrected fit (NULL for
## others).
correction_label <- function(x) {
    cr <- x$correction
    if (is.null(cr))
        return(NULL)
    if (identical(cr$method, "jackknife"))
        return(sprintf("Bias-corrected by the split-panel jackknife (%s)",
                       if (cr$splits == 1L) "halves in time"
                       else "halves in time, both splits of the odd panels"))
    how <- if (cr$method == "one-step") "one step"
           else sprintf("iterated, %s", count_of(cr$iterations, "iteration"))
    sprintf("Bias-corrected by parametric bootstrap (%s, %d replications, %s)",
            how, cr$R, if (identical(cr$effects, "posterior"))
                           "effects drawn from their posteriors"
                       else "profile effects")
}

## What the simulation needs: the panel simulated from, the settings, the
## fit's evaluator of the data (for the effects at each theta), and which
## of the panel's units the fit used.  units = "all" simulates every unit
## with a modelled row, those the fit dropped for a constant response
## included (their effects are the bias-reduced ones, finite); "used" the
## units of the fit only, or where the data of the dropped units are not
## at hand.  `threads` > 1 sets the threads of the fits of the simulated
## panels; by default they run on the fit's threads, at most
## boot_threads: an evaluation of the stacked panel runs in a parallel
## region per 2,048 units, each waiting for the last of its threads, and
## on a busy machine, where threads wait to be scheduled, more threads
## than that lose more at these waits than they gain (in the benchmark at
## a load of 25 on 15 cores, 7 threads took twice as long as 4).
boot_threads <- 4L
boot_setup <- function(fit, units = "all", threads = 1L) {
    control <- fit$control
    if (threads > 1L)
        control$nthreads <- structure(as.integer(threads), explicit = TRUE)
    else if (!isTRUE(attr(control$nthreads, "explicit")))
        control$nthreads <- structure(min(as.integer(control$nthreads),
                                          boot_threads), explicit = FALSE)
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    setup <- list(sim = fit$panel, kept = NULL, dropped = NULL, prob = prob,
                  theta_hat = fit$theta,
                  units = "used", model = fit$model, dynamic = fit$dynamic,
                  adjust = fit$adjust, nsim = fit$nsim, seed = fit$seed,
                  control = control, method = fit$method)
    flat <- fit$dropped[["units_flat"]]
    if (units == "used" || fit$model %in% c("truncreg", ordered_models) ||
        !is.null(fit$panel$weights) ||
        is.null(flat) || flat == 0)
        return(setup)
    ep <- tryCatch(suppressMessages(effects_panel_fit(fit)), error = function(e) e)
    if (inherits(ep, "error")) {
        boot_warning("the panels are simulated from the units the fit used only: the units it dropped cannot be read again (%s)",
                     conditionMessage(ep))
        return(setup)
    }
    unit <- rep.int(seq_len(ep$n), ep$T)
    off <- if (length(ep$offset) == length(ep$y)) ep$offset else rep(0, length(ep$y))
    pd <- list(X = ep$X, y = ep$y, T = ep$T, offset = off,
               restart = if (ep$dynamic) as.integer(ep$restart),
               ids = ep$ids, nobs = sum(ep$T))
    pd$Xbar <- unit_means(pd$X, pd$T)
    colnames(pd$X) <- colnames(fit$panel$X)
    rows <- !ep$kept[unit]
    dropped <- effects_panel(fit$model, fit$dynamic, ep$X[rows, , drop = FALSE],
                             ep$y[rows], ep$T[!ep$kept], offset = off[rows],
                             restart = if (ep$dynamic) as.integer(ep$restart[rows]))
    setup$sim <- pd
    setup$kept <- ep$kept
    setup$dropped <- dropped
    setup$units <- "all"
    ## the used units' panel, for their chance of a constant response, and
    ## the side of each dropped unit's constant response
    keep_rows <- ep$kept[unit]
    setup$ep_kept <- effects_panel(fit$model, fit$dynamic, ep$X[keep_rows, , drop = FALSE],
                                   ep$y[keep_rows], ep$T[ep$kept], offset = off[keep_rows],
                                   restart = if (ep$dynamic) as.integer(ep$restart[keep_rows]))
    setup$dropped_ones <- sum_by_unit(dropped$y, dropped$unit, dropped$n) > 0
    setup$dropped$core <- boot_core_rows(dropped)
    setup$ep_kept$core <- boot_core_rows(setup$ep_kept)
    ## the dropped units' bias-reduced effects at the estimate, and the
    ## mean of each one's rows as its constant response makes them (the lag
    ## of an all-one unit is one), along which its effect moves with theta
    ## so that its mean predictor stays where it was
    ## (solved by the core, in its threads: the same roots as unit_roots()
    ## to its tolerance, in a few milliseconds where R takes a quarter of
    ## a second at 10,000 units)
    psi <- fit$theta[seq_len(ncol(dropped$X))]
    pr <- list(X = dropped$X, y = dropped$y, T = dropped$T,
               offset = if (length(dropped$offset) == length(dropped$y)) dropped$offset,
               restart = if (dropped$dynamic) as.integer(dropped$restart))
    rt <- if (length(psi))
              penalised_core(fit, pr, psi, list(kind = rep("continuous", length(psi))),
                             FALSE)
          else list(alpha = suppressWarnings(unit_roots(dropped, psi,
                        effects_start(dropped, psi), adjusted = TRUE, tol = 1e-6)),
                    status = 0L)
    ad <- rt$alpha
    bad <- rt$status != 0L | !is.finite(ad)
    if (any(bad))
        ad[bad] <- effects_start(dropped, psi)[bad]
    setup$ad0 <- ad
    Xd <- dropped$X
    if (dropped$dynamic) {
        p <- ncol(Xd)
        side <- as.double(setup$dropped_ones[dropped$unit])
        Xd[!dropped$restart, p] <- side[!dropped$restart]
    }
    setup$dbar <- rowsum(Xd, dropped$unit, reorder = FALSE) / dropped$T
    setup$polarisation <- polarisation(setup$ep_kept, NULL) + polarisation(dropped, NULL)
    setup
}

## The unit effects of the simulated panel at theta, and their derivative
## in theta (by differences).  Those of the units the fit used profile the
## data at theta (re-solved at every theta); those of the units it dropped
## start from the roots of the bias-reduced score at the estimate, finite
## where the profile roots are infinite, move with theta so that each
## unit's mean predictor stays, and are then moved outwards (or inwards),
## all-zero and all-one units by one shift each, so that the simulated
## panels are expected to hold as many units with a constant response of
## each kind as the data: the bias-reduced effects are each unit's best
## guess, but their spread is not that of the effects behind the constant
## responses, and the number of units that vary is what the estimator's
## bias and spread depend on most.
boot_effects <- function(setup, theta, jacobian = TRUE) {
    if (!is.null(setup$posterior))
        return(posterior_effects(setup, theta))
    at <- setup$prob$units(theta, "PL", scores = FALSE, dalpha = jacobian)
    a <- at$alpha
    Ja <- at$dalpha
    k <- length(theta)
    if (is.null(setup$kept))
        return(list(alpha = a, jacobian = Ja))
    p <- ncol(setup$dropped$X)
    psi <- theta[seq_len(p)]
    calibrate <- !isFALSE(getOption("brevanto.boot_calibrate"))
    ## (not the default: options(brevanto.boot_spread = TRUE), for
    ## bench/boot-design.R; see spread_effects())
    if (calibrate && isTRUE(getOption("brevanto.boot_spread"))) {
        sp <- spread_effects(setup, a, if (jacobian) Ja, theta)
        a <- sp$alpha
        Ja <- sp$jacobian
    }
    dr <- dropped_effects(setup, a, Ja, psi, k, jacobian, calibrate)
    alpha <- double(length(setup$kept))
    alpha[setup$kept] <- a
    alpha[!setup$kept] <- dr$alpha
    J <- NULL
    if (jacobian) {
        J <- matrix(0, length(alpha), k)
        J[setup$kept, ] <- Ja
        J[!setup$kept, ] <- dr$jacobian
    }
    list(alpha = alpha, jacobian = J)
}

## The effects of the dropped units at psi, given those of the used units
## (a, with their derivative Ja in theta): the bias-reduced roots moved
## along the units' mean rows, and shifted, one shift for each side, so
## that the expected number of constant units of each side is the data's.
## (options(brevanto.boot_calibrate = FALSE) leaves them unshifted, for
## bench/boot-design.R)
dropped_effects <- function(setup, a, Ja, psi, k, jacobian = TRUE, calibrate = TRUE) {
    ep <- setup$dropped
    p <- ncol(ep$X)
    ad <- setup$ad0 - drop(setup$dbar %*% (psi - setup$theta_hat[seq_len(p)]))
    Jd <- NULL
    if (jacobian) {
        Jd <- matrix(0, length(ad), k)
        Jd[, seq_len(p)] <- -setup$dbar
    }
    if (!calibrate)
        return(list(alpha = ad, jacobian = Jd))
    ones <- setup$dropped_ones
    for (side in c(FALSE, TRUE)) {
        who <- ones == side
        if (!any(who))
            next
        ## expected constant units of this side: the used units' and
        ## the other dropped units' chances are fixed, those of the
        ## shifted units grow with the shift
        kp <- constant_side(setup$ep_kept, a, if (jacobian) Ja, psi, side)
        dp <- constant_side(ep, ad, Jd, psi, side)
        fixed <- sum(kp$P) + sum(dp$P[!who])
        sgn <- if (side) 1 else -1
        gap <- function(delta) {
            at <- ad
            at[who] <- ad[who] + sgn * delta
            cl <- constant_logp(ep, at, psi, side)
            P <- exp(cl$logp[who])
            structure(fixed + sum(P) - sum(who), slope = sgn * sum(P * cl$dlogp[who]))
        }
        delta <- solve_newton(gap, -3, 12)
        ad[who] <- ad[who] + sgn * delta
        if (jacobian) {
            ## the shift's derivative in theta, from gap(delta, theta) = 0
            d2 <- constant_side(ep, ad, Jd, psi, side)
            dgap <- colSums(kp$dP) + colSums(d2$dP)
            slope <- sum(d2$dPda[who]) * sgn
            if (is.finite(slope) && slope > 0 && delta > -3 && delta < 12)
                Jd[who, ] <- Jd[who, , drop = FALSE] -
                    sgn * matrix(dgap / slope, sum(who), k, byrow = TRUE)
        }
    }
    list(alpha = ad, jacobian = Jd)
}

## Effects drawn from their distribution (effects = "posterior", the
## default).  The units' mean indexes mu_i = alpha_i + xbar_i psi (xbar_i
## the means of the unit's covariates, the lag left out) have a
## distribution across the units, estimated on a grid at its likelihood's
## maximum from every unit at th (the estimate, then the corrected
## estimate as bias_correct() makes the draws again); each simulated
## copy c of unit i takes mu_ic drawn from unit i's posterior given its
## responses (its uniform spread over the grid's cell), so that the
## simulated panels' effects spread as the estimated distribution does,
## not as the profile roots (shrunk between two points) or the bias-reduced
## roots of the constant units do.  The draws are made once (common random
## numbers); at theta the effects are mu_ic - xbar_i psi, moving with psi
## so that each mean index stays.
posterior_draws <- function(setup, R, v, th = setup$theta_hat, W0 = NULL) {
    pd <- setup$sim
    model <- setup$model
    p <- ncol(pd$X)
    cols <- if (setup$dynamic) seq_len(p - 1L) else seq_len(p)
    n <- length(pd$T)
    unit <- rep.int(seq_len(n), pd$T)
    xbar <- unit_means(pd$X[, cols, drop = FALSE], pd$T)
    e <- drop(pd$X[, cols, drop = FALSE] %*% th[cols]) -
        drop(xbar %*% th[cols])[unit] +
        (if (setup$dynamic) th[p] * pd$X[, p] else 0) +
        (if (!is.null(pd$offset)) pd$offset else 0)
    grid <- posterior_grid(model)
    K <- length(grid)
    ## the units' likelihoods on the grid, and the weights that maximise
    ## their likelihood (as apes()'s posterior effects), in the core
    nt <- as.integer(panel_threads(setup$control$nthreads, list(y = e)))
    L <- .Call(C_core_boot_grid, as.double(e), as.double(pd$y), as.integer(pd$T),
               as.double(grid), c(as.integer(model == "probit"), nt))$L
    ## one distribution for all units: one for each initial response of a
    ## dynamic model (options(brevanto.boot_posterior_initial = TRUE), for
    ## bench/boot-review3.R) splits the units, and each half's distribution,
    ## on few points, moved the probit's covariates by 0.01-0.02 more
    ## (bench/results/boot-review3.md)
    g <- as.integer(if (setup$dynamic && isTRUE(getOption("brevanto.boot_posterior_initial")))
                        1L + (pd$X[cumsum(c(1L, pd$T[-n])), p] > 0)
                    else rep(1L, n))
    ## (for bench/boot-review3.R: one distribution for each stratum of the
    ## units' mean covariate index, options(brevanto.boot_posterior_strata
    ## = S), and of their number of periods, brevanto.boot_posterior_by_T)
    S <- as.integer(getOption("brevanto.boot_posterior_strata", 1L))
    if (S > 1L && length(cols)) {
        xb <- drop(xbar %*% th[cols])
        br <- unique(stats::quantile(xb, seq(0, 1, length.out = S + 1L), names = FALSE))
        s <- if (length(br) > 2L) findInterval(xb, br, rightmost.closed = TRUE, all.inside = TRUE)
             else rep(1L, n)
        g <- as.integer(interaction(g, s, drop = TRUE))
    }
    if (isTRUE(getOption("brevanto.boot_posterior_by_T")) && length(unique(pd$T)) > 1L)
        g <- as.integer(interaction(g, pd$T, drop = TRUE))
    ## (a remake at another theta starts from the last weights)
    if (is.null(W0) || !identical(dim(W0), c(max(g), K)))
        W0 <- matrix(1 / K, max(g), K)
    st <- .Call(C_core_grid_em, L, g, W0, nt)
    ## (for bench/boot-review3.R: the mean index's distribution shifted
    ## along the unit's covariate means, mu_i = b' xbar_i + e_i with e_i on
    ## the grid, b by EM (the posterior means of e_i regressed on xbar_i),
    ## options(brevanto.boot_posterior_shift = steps))
    off <- double(n)
    rounds <- as.integer(getOption("brevanto.boot_posterior_shift", 0L))
    if (rounds > 0L && length(cols)) {
        Z <- cbind(1, xbar, if (length(unique(pd$T)) > 1L) pd$T)
        b <- double(ncol(Z))
        for (r in seq_len(rounds)) {
            pm <- drop(st$P %*% grid)
            db <- stats::lm.fit(Z, pm)$coefficients
            db[!is.finite(db)] <- 0
            b <- b + c(0, db[-1L])
            off <- drop(Z %*% b)
            L <- .Call(C_core_boot_grid, as.double(e + off[unit]), as.double(pd$y),
                       as.integer(pd$T), as.double(grid),
                       c(as.integer(model == "probit"), nt))$L
            st <- .Call(C_core_grid_em, L, g, st$W, nt)
        }
    }
    if (!st$converged)
        fit_warning("the effects' distribution on the grid did not converge in %d steps",
                    st$steps)
    W <- st$W
    P <- st$P
    it <- st$steps
    ## copy c of unit i is stacked unit (c - 1) n + i, its mean index the
    ## inverse of the unit's posterior (spread over the grid's cells) at
    ## its uniform, in the core
    i <- rep.int(seq_len(n), R)
    mu <- .Call(C_core_boot_draws, P, as.double(v), as.double(grid))
    list(mu = off[i] + mu, xbar = xbar, cols = cols, unit = i, steps = it,
         weights = W)
}

posterior_effects <- function(setup, theta) {
    pr <- setup$posterior
    cols <- pr$cols
    a <- pr$mu - drop(pr$xbar %*% theta[cols])[pr$unit]
    J <- matrix(0, nrow(pr$xbar), length(theta))
    J[, cols] <- -pr$xbar
    ## (for bench/boot-review3.R: the used units at their profile effects,
    ## the dropped units' drawn, options(brevanto.boot_posterior_used =
    ## "root"))
    if (identical(getOption("brevanto.boot_posterior_used"), "root")) {
        at <- setup$prob$units(theta, "PL", scores = FALSE, dalpha = TRUE)
        kept <- setup$kept
        a[kept[pr$unit]] <- at$alpha[cumsum(kept)[pr$unit[kept[pr$unit]]]]
        J[kept, ] <- at$dalpha
    }
    list(alpha = a, jacobian = J)
}

## The spread of the used units' effects.  The profile effects of the
## units the fit used are each unit's estimate, and their spread is not
## that of the effects behind the data: where the effects cluster (two
## points), the panels simulated from them hold too many units whose
## responses are balanced and too few that are nearly constant, and the
## estimator's bias in them, above all the lag coefficient's, is not its
## bias in the data.  The effects are scaled about their mean by the
## factor lambda at which the simulated panels are expected to be as
## polarised as the data, sum_i E (c_i - T_i / 2)^2 = sum_i (c_i - T_i /
## 2)^2 over every unit, c_i the unit's number of ones (the dropped units'
## shifts solved again at each lambda, so that the constant units stay as
## many as the data's).  lambda moves with theta: its derivative, by the
## implicit function theorem on differences, enters the effects'.
##
## Not the default.  In the design study (bench/results/boot-design.md) it
## removes the probit's two-point lag and covariate biases, but the logit's
## two-point lag turns from -0.04..-0.08 to +0.02..+0.08, the skewed
## logit's from 0..+0.03 to +0.04..+0.05, the lag's intervals cover less
## (0.905-0.965), a correction costs some 2.5 times as much, and lambda
## reaches its bound (2) in some samples, where G is near singular.
spread_effects <- function(setup, a, Ja, theta) {
    k <- length(theta)
    p <- ncol(setup$dropped$X)
    target <- setup$polarisation
    gap_at <- function(lam, a, psi) {
        ma <- mean(a)
        al <- ma + lam * (a - ma)
        ad <- dropped_effects(setup, al, NULL, psi, k, jacobian = FALSE)$alpha
        polarisation(setup$ep_kept, al, psi) + polarisation(setup$dropped, ad, psi) - target
    }
    psi <- theta[seq_len(p)]
    f <- function(lam) gap_at(lam, a, psi)
    lam <- solve_increasing(f, 0.5, 2, near = 1)
    ma <- mean(a)
    out <- list(alpha = ma + lam * (a - ma), jacobian = NULL, lambda = lam)
    if (!is.null(Ja)) {
        cm <- colMeans(Ja)
        J <- lam * sweep(Ja, 2L, cm) + matrix(cm, nrow(Ja), k, byrow = TRUE)
        if (lam > 0.5 && lam < 2) {
            ## d lambda / d theta = -(d gap / d theta) / (d gap / d lambda)
            h <- 1e-4
            f0 <- f(lam)
            dl <- (f(lam + h) - f0) / h
            if (is.finite(dl) && dl > 0) {
                dlam <- vapply(seq_len(k), function(j) {
                    th <- theta
                    th[j] <- th[j] + h
                    (gap_at(lam, a + Ja[, j] * h, th[seq_len(p)]) - f0) / h
                }, 0) / -dl
                J <- J + outer(a - ma, dlam)
            }
        }
        out$jacobian <- J
    }
    out
}

## sum_i E (c_i - T_i / 2)^2 over the units of the effects panel ep at
## effects alpha and coefficients psi, c_i the number of ones among unit
## i's modelled responses, by the forward recursion over its periods on
## (count, last response); a dynamic model's row that starts a chain reads
## its observed lag.  At alpha = NULL, the data's own sum.
polarisation <- function(ep, alpha, psi) {
    if (is.null(alpha)) {
        c <- sum_by_unit(ep$y, ep$unit, ep$n)
        return(sum((c - ep$T / 2)^2))
    }
    n <- ep$n
    mt <- max(ep$T)
    p <- ncol(ep$X)
    cols <- if (ep$dynamic) seq_len(p - 1L) else seq_len(p)
    eta <- alpha[ep$unit] + ep$offset +
        drop(ep$X[, cols, drop = FALSE] %*% psi[cols])
    F <- link_cdf(ep$model)
    ## P0, P1: the chance of each count so far with the last response 0, 1
    P0 <- matrix(0, n, mt + 1L)
    P1 <- P0
    P0[, 1L] <- 1
    for (t in seq_len(mt)) {
        u <- ep$by_t[[t]]$units
        r <- ep$by_t[[t]]$rows
        if (ep$dynamic) {
            st <- ep$restart[r]
            lag <- ep$X[r, p]
            q0 <- F(eta[r] + psi[p] * ifelse(st, lag, 0))
            q1 <- F(eta[r] + psi[p] * ifelse(st, lag, 1))
        } else {
            q0 <- q1 <- F(eta[r])
        }
        A0 <- P0[u, , drop = FALSE]
        A1 <- P1[u, , drop = FALSE]
        up <- A0 * q0 + A1 * q1
        P1[u, ] <- cbind(0, up[, -(mt + 1L), drop = FALSE])
        P0[u, ] <- A0 * (1 - q0) + A1 * (1 - q1)
    }
    cc <- matrix(0:mt, n, mt + 1L, byrow = TRUE)
    sum((P0 + P1) * (cc - ep$T / 2)^2)
}

## Each unit's chance of a constant response on one side (all one for
## side TRUE, all zero for FALSE) at its effect alpha and psi, its
## derivative in theta (the effects moving with theta by Jalpha) and in
## its own effect: the first row of each chain reads its observed lag, the
## others the constant response itself.
constant_side <- function(ep, alpha, Jalpha, psi, side) {
    cl <- constant_logp(ep, alpha, psi, side, !is.null(Jalpha))
    P <- exp(cl$logp)
    sdl <- cl$dlogp
    dP <- NULL
    if (!is.null(Jalpha)) {
        S <- matrix(0, ep$n, ncol(Jalpha))
        S[, seq_len(ncol(ep$X))] <- cl$S
        dP <- P * (S + sdl * Jalpha)
    }
    list(P = P, dP = dP, dPda = P * sdl)
}

## Per unit of the effects panel ep, log P of the constant response `side`
## at effects alpha and psi, its derivative in the unit's effect and (jac)
## in psi, from the core: the first row of each chain reads its observed
## lag, the others the constant response itself.
constant_logp <- function(ep, alpha, psi, side, jac = FALSE) {
    if (is.null(ep$core))
        ep$core <- boot_core_rows(ep)
    c <- ep$core
    .Call(C_core_boot_constant, c$X, c$offset, c$restart, c$T,
          as.double(psi), as.double(alpha),
          as.integer(c(ep$model == "probit", ep$dynamic, side, jac, 1L)))
}

## The rows of an effects panel as the core reads them.
boot_core_rows <- function(ep) {
    X <- ep$X
    if (!is.double(X))
        storage.mode(X) <- "double"
    list(X = X, T = as.integer(ep$T),
         offset = if (length(ep$offset) == length(ep$y) && any(ep$offset != 0))
                      as.double(ep$offset),
         restart = if (ep$dynamic) as.integer(ep$restart))
}

## The root in [lo, hi] of an increasing function f, by regula falsi with
## the Illinois rule (the bracket's ends, or hi or lo where f keeps its
## sign there); from a bracket of +-0.05 about `near` where it holds.
solve_increasing <- function(f, lo, hi, near = NULL) {
    if (!is.null(near) && near > lo && near < hi) {
        a <- max(lo, near - 0.05)
        b <- min(hi, near + 0.05)
        fa <- f(a)
        fb <- f(b)
        if (fa > 0 || fb < 0) {
            a <- lo
            b <- hi
            fa <- f(a)
            fb <- f(b)
        }
    } else {
        a <- lo
        b <- hi
        fa <- f(a)
        fb <- f(b)
    }
    if (fa >= 0)
        return(a)
    if (fb <= 0)
        return(b)
    side <- 0L
    for (it in 1:60) {
        x <- (a * fb - b * fa) / (fb - fa)
        fx <- f(x)
        if (!is.finite(fx) || abs(fx) < 1e-10 || b - a < 1e-12)
            return(x)
        if (fx < 0) {
            a <- x
            fa <- fx
            if (side == -1L) fb <- fb / 2
            side <- -1L
        } else {
            b <- x
            fb <- fx
            if (side == 1L) fa <- fa / 2
            side <- 1L
        }
    }
    (a + b) / 2
}

## The root in [lo, hi] of an increasing function f whose value carries its
## slope (attribute "slope"), or hi or lo where f keeps its sign there:
## Newton's method from 0 within a bracket, a bisection wherever a step
## would leave it (the same root as solve_increasing(), in a third of the
## evaluations).
solve_newton <- function(f, lo, hi) {
    a <- lo
    b <- hi
    fa <- fb <- NULL                    # the ends, evaluated when needed
    x <- min(max(0, lo), hi)
    for (it in 1:100) {
        fx <- f(x)
        v <- as.double(fx)
        if (!is.finite(v) || abs(v) < 1e-10 || b - a < 1e-12)
            return(x)
        if (v < 0) a <- x else b <- x
        nx <- x - v / attr(fx, "slope")
        if (!is.finite(nx) || nx <= a || nx >= b) {
            ## a step past an end that was not evaluated: the root may be
            ## beyond it
            if (v < 0 && b == hi && is.null(fb)) {
                fb <- as.double(f(hi))
                if (fb <= 0)
                    return(hi)
            }
            if (v > 0 && a == lo && is.null(fa)) {
                fa <- as.double(f(lo))
                if (fa >= 0)
                    return(lo)
            }
            nx <- 0.5 * (a + b)
        }
        x <- nx
    }
    x
}

## The profile effects and log-likelihood at theta, on either native core.
profile_value <- function(prob, theta) {
    if (!is.null(prob$pl))
        return(prob$pl(theta))
    prob$run(theta, "PL", 1L)
}
profile_alpha <- function(prob, theta) profile_value(prob, theta)$alpha

## The panel pd with responses simulated at (theta, alpha) from the
## uniforms u (one per modelled row), the lag column rebuilt from them, and
## the units whose simulated responses are constant dropped.  The panel
## as simulated, before the drop, is kept in `simulated`, and which of its
## units were kept in `kept_units`.
simulate_panel <- function(pd, model, dynamic, theta, alpha, u,
                           nthreads = 1L) {
    s <- simulate_responses(pd, model, dynamic, theta, alpha, u, nthreads)
    T <- pd$T
    n <- length(T)
    unit <- rep.int(seq_len(n), T)
    keep_units <- rep(TRUE, n)
    if (!is.null(s$constant))
        keep_units <- !s$constant
    else if (model != "truncreg") {
        ones <- tabulate(unit[s$y == 1], nbins = n)
        keep_units <- ones > 0L & ones < T
    }
    pd$simulated <- list(y = s$y, X = s$X, wsum = s$wsum, wx = s$wx)
    pd$kept_units <- keep_units
    ## a binary simulation gives the kept rows of the design and response
    ## (the core's copy, with the simulated lags)
    if (!is.null(s$kept)) {
        pd$X <- s$kept$X
        pd$y <- s$kept$y
    } else {
        pd$X <- s$X
        pd$y <- s$y
    }
    if (all(keep_units))
        return(pd)
    keep <- which(keep_units[unit])
    fields <- c("offset", "weights", "restart", "rows", "row_names",
                if (is.null(s$kept)) c("X", "y"))
    for (f in intersect(fields, names(pd)))
        if (!is.null(pd[[f]]))
            pd[[f]] <- if (is.matrix(pd[[f]])) pd[[f]][keep, , drop = FALSE]
                       else pd[[f]][keep]
    for (f in intersect(c("y0", "T", "ids"), names(pd)))
        if (!is.null(pd[[f]]))
            pd[[f]] <- pd[[f]][keep_units]
    if (length(pd$T) < 2L)
        fit_error("fewer than two simulated units with varying responses")
    ## the covariates' means are the data's (the lag column's, which the
    ## simulation changes, are not read)
    pd$Xbar <- if (!is.null(pd$Xbar)) pd$Xbar[keep_units, , drop = FALSE]
               else unit_means(pd$X, pd$T)
    pd$nobs <- sum(pd$T)
    pd
}

## The responses of the panel pd simulated at (theta, alpha) from the
## uniforms u, one per modelled row: y, and X with a dynamic model's lag
## column rebuilt from them (the rows whose lag is an initial response
## keep it as observed).  One simulator per family of responses, each with
## its derivative of the rows' log-likelihood in response_scores(); a
## family whose constant units are not those of a binary response returns
## which units are `constant` (to be dropped).
simulate_responses <- function(pd, model, dynamic, theta, alpha, u,
                               nthreads = 1L)
    switch(model,
           logit = , probit = simulate_binary(pd, model, dynamic, theta, alpha, u,
                                              nthreads),
           truncreg = simulate_truncreg(pd, theta, alpha, u),
           ologit = , oprobit = simulate_ordered(pd, model, theta, alpha, u),
           fit_error("no simulation of responses for model \"%s\"", model))

## The linear predictor of each row without a dynamic model's lag term.
sim_predictor <- function(pd, psi, alpha, dynamic) {
    X <- pd$X
    p <- ncol(X)
    unit <- rep.int(seq_along(pd$T), pd$T)
    cols <- if (dynamic) seq_len(p - 1L) else seq_len(p)
    alpha[unit] + drop(X[, cols, drop = FALSE] %*% psi[cols]) +
        (if (is.null(pd$offset)) 0 else pd$offset)
}

## (in the core, unit by unit in its threads: one pass over the rows that
## also gives each row's score at its simulated response, d l / d eta, and
## which units are constant)
simulate_binary <- function(pd, model, dynamic, theta, alpha, u,
                            nthreads = 1L) {
    X <- pd$X
    if (!is.double(X))
        storage.mode(X) <- "double"
    s <- .Call(C_core_boot_binary, X,
               if (!is.null(pd$offset)) as.double(pd$offset),
               if (dynamic && !is.null(pd$restart)) as.integer(pd$restart),
               as.integer(pd$T), as.double(theta), as.double(alpha),
               as.double(u),
               as.integer(c(model == "probit", dynamic,
                            panel_threads(nthreads, list(y = u)))))
    colnames(s$X_kept) <- colnames(X)
    list(y = s$y, constant = s$constant, wsum = s$wsum, wx = s$wx,
         kept = list(X = s$X_kept, y = s$y_kept))
}

## The normal truncated from below at zero, by inversion in the upper
## tail: P(Y > y) = Phi(-(y - eta) / sigma) / Phi(eta / sigma).
simulate_truncreg <- function(pd, theta, alpha, u) {
    p <- ncol(pd$X)
    eta <- sim_predictor(pd, theta[seq_len(p)], alpha, FALSE)
    sigma <- exp(theta[p + 1L])
    lp <- stats::pnorm(eta / sigma, log.p = TRUE) + log1p(-u)
    y <- eta - sigma * stats::qnorm(lp, log.p = TRUE)
    list(y = pmax(y, .Machine$double.xmin), X = pd$X)
}

## ---- the split-panel jackknife ----------------------------------------------

## The split-panel jackknife (Dhaene and Jochmans 2015): with theta_1 and
## theta_2 the estimates from the first and the second half of every
## unit's periods, 2 theta_hat - (theta_1 + theta_2) / 2 removes the
## estimator's bias of order 1/T.  A unit with an odd number of periods is
## split both ways (the middle period in the first half, then in the
## second) and the two half-panel means are averaged.  A dynamic model's
## second half starts from the response observed before it, as a spell
## does.  The variance is the fit's: the correction changes the estimator
## by terms of order 1/T.
jackknife_correct <- function(fit) {
    pd <- fit$panel
    if (max(pd$T) < 4L)
        input_error("type", "the split-panel jackknife needs four or more periods (here at most %d): half panels of fewer than two periods carry no information",
                    max(pd$T), .fn = "bias_correct")
    cuts <- unique(list(pd$T %/% 2L, (pd$T + 1L) %/% 2L))
    prob <- fit_problem(pd, fit$model, fit$dynamic, fit$adjust, fit$nsim,
                        fit$seed, fit$control)
    halves <- half_sd <- matrix(NA_real_, 0L, length(fit$theta))
    for (cut in cuts)
        for (second in c(FALSE, TRUE)) {
            r <- tryCatch(suppressMessages(jackknife_half(fit, cut, second)),
                          error = function(e) e)
            if (inherits(r, "error") || !all(is.finite(r$theta))) {
                boot_failure(sprintf("the fit of the %s half panel failed (%s)",
                                     if (second) "second" else "first",
                                     if (inherits(r, "error")) conditionMessage(r)
                                     else "not finite"))
                return(fit)
            }
            halves <- rbind(halves, r$theta)
            half_sd <- rbind(half_sd, r$sd)
        }
    theta <- 2 * fit$theta - colMeans(halves)
    V <- fit$vcov_theta
    k <- length(theta)
    ## Where a half's search ran off along a near-separating direction (a
    ## coefficient of 14 "corrected" to -443), the half's criterion is flat
    ## there: its standard errors are many times the fit's, where a half
    ## with half the periods has some 1.5-3 times (the units it drops
    ## included)
    sd <- sqrt(pmax(diag(V), 0))
    wide <- !is.finite(colSums(half_sd)) |
        apply(half_sd, 2L, max) > 10 * pmax(sd, .Machine$double.eps)
    if (any(wide)) {
        j <- which(wide)[1L]
        boot_failure(sprintf("the standard error of '%s' in a half panel is %.3g times the fit's (the half panels' estimates are %s): the estimator breaks down there",
                             names(fit$coefficients)[j], max(half_sd[, j]) / sd[j],
                             paste(sprintf("%.3g", halves[, j]), collapse = ", ")))
        return(fit)
    }
    rownames(halves) <- NULL
    colnames(halves) <- names(fit$coefficients)[seq_len(k)]
    corrected_fit(fit, theta, V, list(
        method = "jackknife", estimator = fit$method, R = Inf,
        splits = length(cuts), halves = halves, vcov = "model",
        bias = fit$theta - theta, A_coef = diag(1, k),
        original = fit[c("coefficients", "theta", "vcov", "vcov_theta",
                         "alpha", "loglik", "criterion")]))
}

## The estimate of the fit's estimator on one half of every unit's
## periods (the first `cut[i]` of unit i, or the rest) and its standard
## errors (the inverse Hessian of the half's criterion).  Units whose
## response in the half is constant carry no information and are dropped.
jackknife_half <- function(fit, cut, second) {
    pd <- fit$panel
    n <- length(pd$T)
    unit <- rep.int(seq_len(n), pd$T)
    pos <- sequence(pd$T)
    keep <- if (second) pos > cut[unit] else pos <= cut[unit]
    h <- pd
    for (f in intersect(c("X", "y", "offset", "weights", "restart", "rows",
                          "row_names"), names(pd)))
        if (!is.null(pd[[f]]))
            h[[f]] <- if (is.matrix(pd[[f]])) pd[[f]][keep, , drop = FALSE]
                      else pd[[f]][keep]
    hu <- unit[keep]
    h$T <- tabulate(hu, nbins = n)
    if (fit$dynamic) {
        ## the half's first row of each unit starts its chain from the
        ## response observed before it
        first <- c(TRUE, hu[-1L] != hu[-length(hu)])
        h$restart[first] <- 1L
    }
    units <- h$T > 0L
    if (fit$model %in% ordered_models)
        units <- units & ordered_varies(h$y, hu, n)
    else if (fit$model != "truncreg") {
        s <- tabulate(hu[h$y == 1], nbins = n)
        units <- units & s > 0L & s < h$T
    }
    rows <- units[hu]
    for (f in intersect(c("X", "y", "offset", "weights", "restart", "rows",
                          "row_names"), names(h)))
        if (!is.null(h[[f]]))
            h[[f]] <- if (is.matrix(h[[f]])) h[[f]][rows, , drop = FALSE]
                      else h[[f]][rows]
    for (f in intersect(c("y0", "ids"), names(h)))
        if (!is.null(h[[f]]))
            h[[f]] <- h[[f]][units]
    h$T <- as.integer(h$T[units])
    if (length(h$T) < 2L)
        fit_error("fewer than two units with varying responses in a half panel")
    if (fit$dynamic)
        h$y0 <- h$X[c(1L, cumsum(h$T)[-length(h$T)] + 1L), ncol(h$X)]
    h$Xbar <- unit_means(h$X, h$T)
    h$nobs <- sum(h$T)
    ## identified, and not separated, as fepanel() checks a panel: a half of
    ## two periods of a dynamic binary panel is often separated by the lag,
    ## and its search then stops anywhere along a ridge (a lag of -50)
    binary <- fit$model %in% c("logit", "probit")
    check_panel(list(binary = binary, conditional = FALSE, dynamic = fit$dynamic,
                     method = "ML", ordered = fit$model %in% ordered_models),
                list(shard_stats(NULL, h, binary)), h$T, colnames(h$X),
                start = NULL, offset_used = FALSE)
    prob <- fit_problem(h, fit$model, fit$dynamic, fit$adjust, fit$nsim,
                        fit$seed, fit$control)
    r <- withCallingHandlers(fit_estimate(prob, fit$theta, fit$method, fit$control, FALSE),
                             warning = function(w) {
                                 fit_error("the search in a half panel did not settle (%s)",
                                           conditionMessage(w))
                             })
    list(theta = r$theta, sd = sqrt(pmax(diag(r$vcov_theta), 0)))
}

## ---- guidance for the dynamic logit -----------------------------------------

## What the print of a dynamic logit MPL fit says about the lag coefficient
## (from bench/results/study.md, boot-design.md and boot-review.md: N = 500,
## T = 3 to 8, 26-57% of units varying at T = 4).
lag_guidance <- function(T) {
    short <- stats::median(T) <= 4
    txt <- paste0("Note: the MPL's lag coefficient is biased downwards",
                  if (short) " at this T (in the studies, by 0.2 to 0.5)" else "",
                  "; bias_correct() of this fit and method = \"PCML\" both remove most of it. ",
                  if (short)
                      "At T <= 4 PCML is cheaper and the less biased where the lag coefficient is small, most units are constant and their effects cluster (-0.04 to -0.05 where the corrected MPL leaves -0.06 to -0.08); at a lag of 1 the two are equally unbiased and the corrected MPL has the smaller RMSE (0.33 against 0.37-0.39). The corrected MPL keeps the unit effects, predictions and partial effects."
                  else
                      "At T >= 6 both leave little (the corrected MPL within 0.07 in the studies); the corrected MPL keeps the unit effects, predictions and partial effects, PCML is cheaper.")
    paste(strwrap(txt, width = min(80L, getOption("width"))), collapse = "\n")
}
