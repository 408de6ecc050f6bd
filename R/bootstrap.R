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
## the lag coefficient whose bias grows with it.  The iteration
## theta_{k+1} = theta_k + (theta_hat - m(theta_k)) removes that part.
##
## What the simulated panels hold fixed:
##  - the covariates and the initial responses (of each unit, and of each
##    spell): the likelihood conditions on them, so does the simulation;
##  - the units the fit used, with the effects alpha_i(theta) that profile
##    the observed data at theta (re-solved at every theta, so that the
##    simulated units keep the fit of the data as theta moves).  Units that
##    the fit dropped for a constant response have infinite effects at every
##    theta: simulated from them they would be constant again and dropped,
##    so they are left out.  Units that become constant in a simulated panel
##    are dropped, as fepanel() drops them;
##  - common random numbers: replication r draws its uniforms from its own
##    seed at every iteration, so m(theta) moves with theta alone, not with
##    fresh noise, and the iteration can converge.  With binary responses
##    m(theta) is a step function at a very fine scale (a response flips as
##    its probability passes its uniform): the iteration stops when the
##    equation holds to `tol` standard errors, not exactly.
##
## The variance.  theta* = theta_hat - bias estimate, so Var(theta*) =
## Var(theta_hat) (1 + 1/R) where the bias varies slowly with theta (m'
## near the identity; the general case is below), the 1/R from the R
## replications the estimate of the bias averages.  vcov = "bootstrap"
## (the default) takes Var(theta_hat) from the spread of the replications
## at the solution, which measures the sampling variance of the estimator
## in panels like the data, including what the information misses (with
## two periods the ML information gives about half the ML variance);
## "model" from the fit's information.

bias_correct <- function(fit, R = 50L, type = c("iterated", "one-step"),
                         maxit = 20L, tol = 0.02,
                         vcov = c("bootstrap", "model"), seed = NULL,
                         cluster = NULL, progress = interactive()) {
    .fn <- "bias_correct"
    if (!inherits(fit, "fepanel"))
        input_error("fit", "'fit' must be a fit of fepanel()", .fn = .fn)
    if (!is.null(fit$correction))
        input_error("fit", "'fit' is already bias-corrected", .fn = .fn)
    if (!(fit$method %in% c("MPL", "ML")))
        input_error("fit", "the correction refits the estimator by simulation and is available for method = \"MPL\" or \"ML\" fits, not \"%s\"",
                    fit$method, .fn = .fn)
    if (is.null(fit$panel))
        input_error("fit", "the correction simulates from the panel, which this fit does not hold in this process (a fit on a cluster keeps it on the workers); fit in one process, and give bias_correct() the cluster to spread the refits over",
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
    type <- check_choice(type, c("iterated", "one-step"), "type")
    vcov <- check_choice(vcov, c("bootstrap", "model"), "vcov")
    if (!(is.numeric(tol) && length(tol) == 1L && is.finite(tol) && tol > 0))
        input_error("tol", "'tol' must be one number > 0", .fn = .fn)
    progress <- check_flag(progress, "progress")
    if (!is.null(cluster) && !inherits(cluster, "cluster"))
        input_error("cluster", "'cluster' must be a cluster made by parallel::makeCluster()",
                    .fn = .fn)
    if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L &&
                            is.finite(seed) && seed == round(seed)))
        input_error("seed", "'seed' must be NULL or one whole number", .fn = .fn)

    ## one draw from the user's stream (none when a seed is given); the
    ## stream is put back where that draw left it
    if (is.null(seed))
        seed <- sample.int(.Machine$integer.max, 1L)
    restore_seed <- keep_seed()
    on.exit(restore_seed(), add = TRUE)
    set.seed(seed)
    seeds <- sample.int(.Machine$integer.max, R)

    setup <- boot_setup(fit)
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    theta_hat <- fit$theta
    k <- length(theta_hat)
    iters <- if (type == "one-step") 1L else maxit

    bar <- NULL
    if (progress) {
        ## the iterations, then k evaluations for the derivative
        bar <- utils::txtProgressBar(min = 0, max = (iters + k) * R, style = 3,
                                     file = stderr())
        on.exit(close(bar), add = TRUE)
    }
    ## the replications at theta: an R x k matrix of estimates (NA where a
    ## refit failed) and the number of refits that warned
    replicate_at <- function(theta, iter) {
        alpha <- profile_alpha(prob, theta)
        one <- function(r) {
            out <- boot_refit(setup, theta, alpha, seeds[r])
            if (!is.null(bar))
                utils::setTxtProgressBar(bar, (iter - 1L) * R + r)
            out
        }
        res <- if (is.null(cluster)) lapply(seq_len(R), one)
               else {
                   out <- parallel::parLapply(cluster, seeds, boot_refit_seed,
                                              setup = setup, theta = theta,
                                              alpha = alpha)
                   if (!is.null(bar))
                       utils::setTxtProgressBar(bar, iter * R)
                   out
               }
        est <- matrix(NA_real_, R, k)
        for (r in seq_len(R))
            if (!is.null(res[[r]]$theta))
                est[r, ] <- res[[r]]$theta
        list(est = est, warned = sum(vapply(res, function(x) x$warned, 0L)))
    }

    theta <- theta_hat
    history <- matrix(NA_real_, 0L, 2L * k)
    converged <- FALSE
    failed <- 0L
    warned <- 0L
    discrepancy <- NA_real_
    burn <- 5L
    for (iter in seq_len(iters)) {
        rep_k <- replicate_at(theta, iter)
        est <- rep_k$est
        ok <- stats::complete.cases(est)
        if (sum(ok) < 2L)
            boot_error("fewer than two of the %d refits at iteration %d succeeded",
                      R, iter)
        m <- colMeans(est[ok, , drop = FALSE])
        sd <- apply(est[ok, , drop = FALSE], 2L, stats::sd)
        gap <- theta_hat - m
        history <- rbind(history, c(theta, m))
        ## the discrepancy in standard errors of the estimator
        discrepancy <- max(abs(gap) / pmax(sd, .Machine$double.eps))
        failed <- R - sum(ok)
        warned <- rep_k$warned
        last <- list(theta = theta, est = est, ok = ok, m = m)
        ## full steps first; then steps of 1/2, 1/3, ...: a mean of refits
        ## of binary responses is a step function of theta, on which full
        ## steps can cycle between neighbouring steps, and shrinking steps
        ## settle (stochastic approximation)
        rate <- if (iter <= burn) 1 else 1 / (iter - burn + 1)
        theta <- theta + rate * gap
        if (type == "iterated" &&
            (discrepancy <= tol ||
             (iter > burn && max(abs(rate * gap) / pmax(sd, .Machine$double.eps)) <= tol))) {
            converged <- TRUE
            break
        }
        if (!all(is.finite(theta)))
            boot_error("the corrected estimate is not finite at iteration %d", iter)
    }
    if (type == "iterated" && !converged)
        boot_warning("the iterated bootstrap did not converge in %d iterations (the mean of the refits is %.3g standard errors from the estimate, 'tol' is %g); raise 'maxit' or 'R', or use type = \"one-step\"",
                    maxit, discrepancy, tol)
    if (failed > 0L)
        boot_warning("%s of %d at the last iteration failed and %s left out",
                    count_of(failed, "refit"), R,
                    if (failed == 1L) "is" else "are")

    ## The variance of the corrected estimator, on the theta scale, by the
    ## delta method: theta* solves m(theta*) = theta_hat, so Var(theta*) =
    ## G^-1 Var(theta_hat) G^-T with G = dm/dtheta; the one-step estimate
    ## 2 theta_hat - m(theta_hat) has (2I - G) Var(theta_hat) (2I - G)'.
    ## G is not the identity where the bias of one coefficient moves with
    ## another (the covariate's with the lag coefficient).  Forward
    ## differences of m with the same random numbers, steps of one standard
    ## deviation of the refits: far larger than the steps of m, small
    ## against the curvature of the bias.
    est_ok <- last$est[last$ok, , drop = FALSE]
    V_boot <- stats::cov(est_ok)
    sd_last <- sqrt(diag(V_boot))
    G <- diag(1, k)
    for (j in seq_len(k)) {
        h <- sd_last[j]
        if (!is.finite(h) || h <= 0)
            next
        th <- last$theta
        th[j] <- th[j] + h
        rj <- replicate_at(th, iters + j)$est
        both <- last$ok & stats::complete.cases(rj)
        if (sum(both) >= 2L)
            G[, j] <- colMeans(rj[both, , drop = FALSE] -
                               last$est[both, , drop = FALSE]) / h
    }
    A <- if (type == "one-step") 2 * diag(1, k) - G
         else tryCatch(solve(G), error = function(e) diag(NA_real_, k))
    V0 <- if (vcov == "bootstrap") V_boot else fit$vcov_theta
    V <- A %*% V0 %*% t(A) * (1 + 1 / R)
    ## the same map on the scale of the coefficients, for the variances
    ## that other methods compute from the uncorrected fit
    J0 <- prob$jacobian(fit$theta)
    A_coef <- prob$jacobian(theta) %*% A %*% solve(J0)
    colnames(history) <- c(paste0("theta:", names(fit$coefficients)[seq_len(k)]),
                           paste0("mean:", names(fit$coefficients)[seq_len(k)]))
    corrected_fit(fit, theta, V, list(
        method = type, estimator = fit$method, R = R,
        iterations = nrow(history), converged = if (type == "iterated") converged,
        tol = tol, discrepancy = discrepancy, vcov = vcov, seed = seed,
        bias = fit$theta - theta, failed = failed, warned = warned,
        replicates = last$est, replicates_at = last$theta,
        vcov_bootstrap = V_boot, jacobian = G, A_coef = A_coef,
        history = history,
        original = fit[c("coefficients", "theta", "vcov", "vcov_theta",
                         "alpha", "loglik")]))
}

boot_warning <- function(fmt, ...)
    warning(structure(class = c("brevanto_warning", "warning", "condition"),
                      list(message = sprintf(paste0("bias_correct: ", fmt), ...),
                           call = NULL)))

boot_error <- function(fmt, ...)
    stop(structure(class = c("brevanto_error", "error", "condition"),
                   list(message = sprintf(paste0("bias_correct: ", fmt), ...),
                        call = NULL)))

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
    fit$loglik <- at$value + (if (is.null(prob$ll_constant)) 0 else prob$ll_constant)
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

## The variances of a corrected fit.  The default is the one bias_correct()
## chose; the sandwich and clustered variances of the uncorrected estimator
## go through the correction's derivative, A V A' (1 + 1/R).
corrected_vcov <- function(fit, type, cluster, .fn) {
    if ((is.null(type) && is.null(cluster)) || identical(type, "hessian"))
        return(fit$vcov)
    cr <- fit$correction
    V0 <- fit_vcov(uncorrected_fit(fit), type, cluster, .fn)
    V <- cr$A_coef %*% V0 %*% t(cr$A_coef) * (1 + 1 / cr$R)
    dimnames(V) <- dimnames(V0)
    structure(V, type = attr(V0, "type"), clusters = attr(V0, "clusters"))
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
    how <- if (cr$method == "one-step") "one step"
           else sprintf("iterated, %s%s", count_of(cr$iterations, "iteration"),
                        if (isTRUE(cr$converged)) "" else ", not converged")
    sprintf("Bias-corrected by parametric bootstrap (%s; %d replications; %s variance\n  through the derivative of the correction)",
            how, cr$R, if (cr$vcov == "model") "the fit's" else "the refits'")
}

## What a refit needs, without the fit's native handles (which do not
## travel to other processes): the panel and the settings.
boot_setup <- function(fit)
    list(panel = fit$panel, model = fit$model, dynamic = fit$dynamic,
         adjust = fit$adjust, nsim = fit$nsim, seed = fit$seed,
         control = fit$control, method = fit$method)

## The profile effects and log-likelihood at theta, on either native core.
profile_value <- function(prob, theta) {
    if (!is.null(prob$pl))
        return(prob$pl(theta))
    prob$run(theta, "PL", 1L)
}
profile_alpha <- function(prob, theta) profile_value(prob, theta)$alpha

boot_refit_seed <- function(seed, setup, theta, alpha)
    boot_refit(setup, theta, alpha, seed)

## One replication: a panel simulated at (theta, alpha) from uniforms drawn
## with `seed`, refitted by the fit's estimator from theta.  Returns the
## estimate (NULL when the refit failed) and whether it warned.
boot_refit <- function(setup, theta, alpha, seed) {
    set.seed(seed)
    pd <- setup$panel
    u <- stats::runif(length(pd$y))
    warned <- 0L
    est <- tryCatch(withCallingHandlers({
        sim <- simulate_panel(pd, setup$model, setup$dynamic, theta, alpha, u)
        control <- setup$control
        prob <- fit_problem(sim, setup$model, setup$dynamic, setup$adjust,
                            setup$nsim, setup$seed, control)
        fit_estimate(prob, theta, setup$method, control, FALSE)$theta
    }, warning = function(w) {
        warned <<- 1L
        invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")),
    error = function(e) NULL)
    if (!is.null(est) && !all(is.finite(est)))
        est <- NULL
    list(theta = est, warned = warned)
}

## The panel pd with responses simulated at (theta, alpha) from the
## uniforms u (one per modelled row), the lag column rebuilt from them, and
## the units whose simulated responses are constant dropped.
simulate_panel <- function(pd, model, dynamic, theta, alpha, u) {
    X <- pd$X
    T <- pd$T
    n <- length(T)
    N <- length(pd$y)
    p <- ncol(X)
    unit <- rep.int(seq_len(n), T)
    off <- if (is.null(pd$offset)) 0 else pd$offset
    truncreg <- model == "truncreg"
    psi <- theta[seq_len(p)]
    if (dynamic) {
        lag <- X[, p]
        ## the rows whose lag is an initial response, kept as observed
        first <- if (!is.null(pd$restart)) pd$restart == 1L
                 else c(TRUE, unit[-1L] != unit[-N])
        eta0 <- alpha[unit] + drop(X[, -p, drop = FALSE] %*% psi[-p]) + off
        F <- if (model == "logit") stats::plogis else stats::pnorm
        y <- double(N)
        pos <- sequence(T)
        for (t in seq_len(max(T))) {
            r <- which(pos == t)
            if (t > 1L) {
                prev <- r[!first[r]]
                lag[prev] <- y[prev - 1L]
            }
            y[r] <- as.double(u[r] < F(eta0[r] + psi[p] * lag[r]))
        }
        X[, p] <- lag
    } else {
        eta <- alpha[unit] + drop(X %*% psi) + off
        if (truncreg) {
            ## normal truncated from below at zero, by inversion in the
            ## upper tail: P(Y > y) = Phi(-(y - eta) / sigma) / Phi(eta / sigma)
            sigma <- exp(theta[p + 1L])
            z <- eta / sigma
            lp <- stats::pnorm(z, log.p = TRUE) + log1p(-u)
            y <- eta - sigma * stats::qnorm(lp, log.p = TRUE)
            y <- pmax(y, .Machine$double.xmin)
        } else {
            F <- if (model == "logit") stats::plogis else stats::pnorm
            y <- as.double(u < F(eta))
        }
    }
    keep_units <- rep(TRUE, n)
    if (!truncreg) {
        s <- tabulate(unit[y == 1], nbins = n)
        keep_units <- s > 0L & s < T
    }
    pd$y <- y
    pd$X <- X
    if (all(keep_units))
        return(pd)
    keep <- keep_units[unit]
    for (f in intersect(c("X", "y", "offset", "weights", "restart", "rows",
                          "row_names"), names(pd)))
        if (!is.null(pd[[f]]))
            pd[[f]] <- if (is.matrix(pd[[f]])) pd[[f]][keep, , drop = FALSE]
                       else pd[[f]][keep]
    for (f in intersect(c("y0", "T", "ids"), names(pd)))
        if (!is.null(pd[[f]]))
            pd[[f]] <- pd[[f]][keep_units]
    if (length(pd$T) < 2L)
        fit_error("fewer than two simulated units with varying responses")
    pd$Xbar <- unit_means(pd$X, pd$T)
    pd$nobs <- sum(pd$T)
    pd
}
