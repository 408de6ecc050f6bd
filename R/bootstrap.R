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
##  - the failures: an iteration that does not converge or runs away
##    returns the uncorrected fit with a warning (boot_runaway());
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

bias_correct <- function(fit, R = 50L, type = c("iterated", "one-step", "jackknife"),
                         maxit = 20L, tol = 0.02,
                         vcov = c("bootstrap", "model"),
                         units = c("all", "used"), seed = NULL,
                         cl = NULL, cores = 1L,
                         progress = interactive(), cluster = NULL) {
    .fn <- "bias_correct"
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
    type <- check_choice(type, c("iterated", "one-step", "jackknife"), "type")
    vcov <- check_choice(vcov, c("bootstrap", "model"), "vcov")
    units <- check_choice(units, c("all", "used"), "units")
    if (!(is.numeric(tol) && length(tol) == 1L && is.finite(tol) && tol > 0))
        input_error("tol", "'tol' must be one number > 0", .fn = .fn)
    progress <- check_flag(progress, "progress")
    if (!is.null(cluster) && !inherits(cluster, "cluster"))
        input_error("cl", "'cl' must be a cluster made by parallel::makeCluster()",
                    .fn = .fn)
    if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L &&
                            is.finite(seed) && seed == round(seed)))
        input_error("seed", "'seed' must be NULL or one whole number", .fn = .fn)
    if (type == "jackknife")
        return(jackknife_correct(fit))

    ## one draw from the user's stream (none when a seed is given); the
    ## stream is put back where that draw left it
    if (is.null(seed))
        seed <- sample.int(.Machine$integer.max, 1L)
    restore_seed <- keep_seed()
    on.exit(restore_seed(), add = TRUE)
    set.seed(seed)
    seeds <- sample.int(.Machine$integer.max, R)
    signs <- matrix(sample(c(-1, 1), R * length(fit$theta), replace = TRUE), R)

    setup <- boot_setup(fit, units, parallel = cores > 1L || !is.null(cluster))
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    theta_hat <- fit$theta
    k <- length(theta_hat)
    iters <- if (type == "one-step") 1L else maxit
    nd <- boot_derivative_reps(R)

    bar <- NULL
    done <- 0L
    if (progress) {
        bar <- utils::txtProgressBar(min = 0, max = iters * R + nd, style = 3,
                                     file = stderr())
        on.exit(close(bar), add = TRUE)
    }
    ## The refits of replications `which` at theta, each started from
    ## `start` (one row per replication: the ML estimate of its last refit
    ## moved by the change of theta, so that the searches start next to
    ## their solutions).  Returns the estimates and the ML estimates (NA
    ## rows where a refit failed) and how many refits warned.
    replicate_at <- function(theta, which, start, thetas = NULL, alphas = NULL) {
        jobs <- lapply(seq_along(which), function(i)
            list(seed = seeds[which[i]], start = start[i, ]))
        if (is.null(thetas)) {
            alpha <- boot_effects(setup, prob, theta)
        } else {
            ## each replication at its own theta, with its own effects
            for (i in seq_along(which)) {
                jobs[[i]]$theta <- thetas[i, ]
                jobs[[i]]$alpha <- alphas[, i]
            }
            alpha <- NULL
        }
        res <- if (!is.null(cluster))
                   parallel::parLapply(cluster, jobs, boot_refit_job,
                                       setup = setup, theta = theta, alpha = alpha)
               else if (cores > 1L)
                   parallel::mclapply(jobs, boot_refit_job, setup = setup,
                                      theta = theta, alpha = alpha,
                                      mc.cores = cores)
               else lapply(jobs, boot_refit_job, setup = setup, theta = theta,
                           alpha = alpha)
        done <<- done + length(which)
        if (!is.null(bar))
            utils::setTxtProgressBar(bar, done)
        est <- ml <- matrix(NA_real_, length(which), k)
        warned <- 0L
        for (i in seq_along(which)) {
            r <- res[[i]]
            if (!is.list(r))          # a worker that failed outright
                next
            warned <- warned + r$warned
            if (!is.null(r$theta)) {
                est[i, ] <- r$theta
                ml[i, ] <- r$theta_ml
            }
        }
        list(est = est, ml = ml, warned = warned)
    }

    theta <- theta_hat
    start <- matrix(theta_hat, R, k, byrow = TRUE)
    prev <- theta
    history <- matrix(NA_real_, 0L, 2L * k)
    converged <- FALSE
    failed <- 0L
    warned <- 0L
    discrepancy <- NA_real_
    trouble <- NULL
    sd0 <- NULL
    bias1 <- NULL
    burn <- 5L
    for (iter in seq_len(iters)) {
        rep_k <- replicate_at(theta, seq_len(R), start)
        est <- rep_k$est
        ok <- stats::complete.cases(est)
        failed <- R - sum(ok)
        warned <- rep_k$warned
        if (sum(ok) < max(2L, R %/% 2L)) {
            trouble <- sprintf("%d of the %d refits at iteration %d failed",
                               failed, R, iter)
            break
        }
        m <- colMeans(est[ok, , drop = FALSE])
        sd <- apply(est[ok, , drop = FALSE], 2L, stats::sd)
        gap <- theta_hat - m
        if (iter == 1L) {
            sd0 <- sd
            bias1 <- -gap
        }
        history <- rbind(history, c(theta, m))
        ## the discrepancy in standard errors of the estimator
        discrepancy <- max(abs(gap) / pmax(sd, .Machine$double.eps))
        last <- list(theta = theta, est = est, ml = rep_k$ml, ok = ok, m = m)
        trouble <- boot_runaway(fit, prob, theta, sd, sd0, bias1)
        if (!is.null(trouble))
            break
        ## full steps first; then steps of 1/2, 1/3, ...: a mean of refits
        ## of binary responses is a step function of theta, on which full
        ## steps can cycle between neighbouring steps, and shrinking steps
        ## settle (stochastic approximation)
        rate <- if (iter <= burn) 1 else 1 / (iter - burn + 1)
        if (type == "iterated" &&
            (discrepancy <= tol ||
             (iter > burn && max(abs(rate * gap) / pmax(sd, .Machine$double.eps)) <= tol))) {
            converged <- TRUE
            break
        }
        if (type == "one-step")
            break
        theta <- theta + rate * gap
        if (!all(is.finite(theta))) {
            trouble <- sprintf("the corrected estimate is not finite at iteration %d", iter)
            break
        }
        ## warm starts: each replication from its last ML estimate, moved
        ## with theta; a failed one from theta
        shift <- theta - last$theta
        start <- last$ml + matrix(shift, R, k, byrow = TRUE)
        bad <- !stats::complete.cases(start)
        if (any(bad))
            start[bad, ] <- matrix(theta, sum(bad), k, byrow = TRUE)
    }
    if (type == "one-step" && is.null(trouble)) {
        theta <- 2 * theta_hat - last$m
        trouble <- boot_runaway(fit, prob, theta, sd0, sd0, bias1)
    }
    if (is.null(trouble) && type == "iterated" && !converged)
        trouble <- sprintf("the iterated bootstrap did not converge in %d iterations (the mean of the refits is %.3g standard errors from the estimate, 'tol' is %g); raise 'maxit' or 'R', or use type = \"one-step\"",
                           maxit, discrepancy, tol)
    if (!is.null(trouble)) {
        boot_failure(trouble)
        return(fit)
    }
    if (failed > 0L)
        boot_warning("%s of %d at the last iteration failed and %s left out",
                    count_of(failed, "refit"), R,
                    if (failed == 1L) "is" else "are")

    ## The variance of the corrected estimator, on the theta scale, by the
    ## delta method: theta* solves m(theta*) = theta_hat, so Var(theta*) =
    ## G^-1 Var(theta_hat) G^-T with G = dm/dtheta; the one-step estimate
    ## 2 theta_hat - m(theta_hat) has (2I - G) Var(theta_hat) (2I - G)'.
    ## G is not the identity where the bias of one coefficient moves with
    ## another (the covariate's with the lag coefficient), nor on the
    ## diagonal where a coefficient's bias grows with it.  One round of
    ## refits gives all of G: replication r is refitted at theta + D_r, D_r
    ## a step of one standard deviation of the refits in every coordinate
    ## with random signs, with the same random numbers as at theta; its
    ## change is G D_r up to the curvature of m (whose signed parts cancel
    ## over the signs) and the flips of single responses, and G' is the
    ## least-squares solution of the changes on the steps.  Each refit
    ## starts from its own estimate at theta moved by the step.  (p rounds
    ## of coordinate differences cost p times as much for the same
    ## precision.)
    est_ok <- last$est[last$ok, , drop = FALSE]
    V_boot <- stats::cov(est_ok)
    sd_last <- sqrt(diag(V_boot))
    G <- diag(1, k)
    sub <- which(last$ok)[seq_len(min(nd, sum(last$ok)))]
    h <- ifelse(is.finite(sd_last) & sd_last > 0, sd_last, 0)
    if (length(sub) >= k + 2L && any(h > 0)) {
        D <- signs[sub, , drop = FALSE] * matrix(h, length(sub), k, byrow = TRUE)
        moved <- which(h > 0)
        ## the effects at theta + D_r, linear in D_r (they are smooth in
        ## theta): k solves instead of one per replication
        a0 <- boot_effects(setup, prob, last$theta)
        Ja <- matrix(0, length(a0), k)
        for (j in moved) {
            th <- last$theta
            th[j] <- th[j] + h[j]
            Ja[, j] <- (boot_effects(setup, prob, th) - a0) / h[j]
        }
        rj <- replicate_at(NULL, sub, last$ml[sub, , drop = FALSE] + D,
                           thetas = matrix(last$theta, length(sub), k, byrow = TRUE) + D,
                           alphas = a0 + Ja %*% t(D))$est
        ok_d <- stats::complete.cases(rj)
        if (sum(ok_d) >= length(moved) + 2L) {
            dm <- rj[ok_d, , drop = FALSE] - last$est[sub[ok_d], , drop = FALSE]
            Gt <- qr.solve(D[ok_d, moved, drop = FALSE], dm)
            G[, moved] <- t(Gt)
        }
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
        method = type, estimator = fit$method, R = R, units = setup$units,
        iterations = nrow(history), converged = if (type == "iterated") converged,
        tol = tol, discrepancy = discrepancy, vcov = vcov, seed = seed,
        bias = fit$theta - theta, failed = failed, warned = warned,
        replicates = last$est, replicates_at = last$theta,
        vcov_bootstrap = V_boot, jacobian = G, jacobian_reps = length(sub),
        A_coef = A_coef, history = history,
        original = fit[c("coefficients", "theta", "vcov", "vcov_theta",
                         "alpha", "loglik", "criterion")]))
}

## The replications the derivative of the correction is taken over: all of
## them up to 50 (with 20 the derivative's Monte Carlo error is some 5-10%,
## which the standard errors inherit).
boot_derivative_reps <- function(R) min(R, 50L)

## Whether the iterate theta ran away: a coefficient moved far beyond the
## first estimate of its bias (in standard errors of the estimator), the
## spread of the refits grew several-fold (the estimator near the edge of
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
        return(sprintf("the refits of '%s' spread %.1f times as widely at the iterate as at the estimate: the estimator breaks down there",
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
## chose; the sandwich and clustered variances of the uncorrected estimator
## go through the correction's derivative, A V A' (1 + 1/R).
corrected_vcov <- function(fit, type, cluster, .fn) {
    cr <- fit$correction
    if ((is.null(type) && is.null(cluster)) || identical(type, "hessian"))
        return(structure(fit$vcov, type = correction_vcov_type(cr), R = cr$R))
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
    if (identical(cr$method, "jackknife"))
        return(sprintf("Bias-corrected by the split-panel jackknife (%s)",
                       if (cr$splits == 1L) "halves in time"
                       else "halves in time, both splits of the odd panels"))
    how <- if (cr$method == "one-step") "one step"
           else sprintf("iterated, %s", count_of(cr$iterations, "iteration"))
    sprintf("Bias-corrected by parametric bootstrap (%s, %d replications)",
            how, cr$R)
}

## What a refit needs, without the fit's native handles (which do not
## travel to other processes): the panel simulated from, the settings, and
## which of the panel's units the fit used.  units = "all" simulates every
## unit with a modelled row, those the fit dropped for a constant response
## included (their effects are the bias-reduced ones, finite); "used" the
## units of the fit only, or where the data of the dropped units are not
## at hand.
boot_setup <- function(fit, units = "all", parallel = FALSE) {
    control <- fit$control
    if (parallel)
        control$nthreads <- 1L
    setup <- list(sim = fit$panel, kept = NULL, dropped = NULL,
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
    setup
}

## The unit effects of the simulated panel at theta: those of the units the
## fit used profile the data at theta (re-solved at every theta); those of
## the units it dropped start from the roots of the bias-reduced score,
## finite where the profile roots are infinite, and are then moved
## outwards (or inwards), all-zero and all-one units by one shift each, so
## that the simulated panels are expected to hold as many units with a
## constant response of each kind as the data: the bias-reduced effects
## are each unit's best guess, but their spread is not that of the effects
## behind the constant responses, and the number of units that vary is
## what the estimator's bias and spread depend on most.
boot_effects <- function(setup, prob, theta) {
    a <- profile_alpha(prob, theta)
    if (is.null(setup$kept))
        return(a)
    ep <- setup$dropped
    psi <- theta[seq_len(ncol(ep$X))]
    st <- effects_start(ep, psi)
    ad <- suppressWarnings(unit_roots(ep, psi, st, adjusted = TRUE))
    ad[!is.finite(ad)] <- st[!is.finite(ad)]
    alpha <- double(length(setup$kept))
    alpha[setup$kept] <- a
    ## (options(brevanto.boot_calibrate = FALSE) leaves the effects
    ## unshifted, for bench/boot-design.R)
    if (!isFALSE(getOption("brevanto.boot_calibrate"))) {
        kept_p <- constant_probs(setup$ep_kept, a, psi)
        o <- panel_offset(ep, psi)
        obs <- if (ep$dynamic) ep$X[, ncol(ep$X)] else 0
        logF <- link_cdf(ep$model)
        ones <- setup$dropped_ones
        for (side in c(FALSE, TRUE)) {
            who <- ones == side
            if (!any(who))
                next
            ## expected constant units of this side: the used units' and
            ## the other dropped units' chances are fixed, those of the
            ## shifted units grow with the shift
            pr <- constant_probs(ep, ad, psi)
            fixed <- sum(if (side) kept_p$p1 else kept_p$p0) +
                sum((if (side) pr$p1 else pr$p0)[!who])
            rows <- which(who[ep$unit])
            lag <- if (ep$dynamic) ifelse(ep$restart[rows], obs[rows], as.double(side)) else 0
            e <- ad[ep$unit[rows]] + o$off[rows] + o$gamma * lag
            g <- ep$unit[rows]
            gap <- function(delta) {
                lp <- if (side) logF(e + delta, log.p = TRUE)
                      else logF(e - delta, lower.tail = FALSE, log.p = TRUE)
                fixed + sum(exp(rowsum(lp, g, reorder = FALSE))) - sum(who)
            }
            lo <- -3
            hi <- 12
            if (gap(lo) >= 0) {
                delta <- lo
            } else if (gap(hi) <= 0) {
                delta <- hi
            } else {
                for (it in 1:30) {
                    mid <- (lo + hi) / 2
                    if (gap(mid) < 0) lo <- mid else hi <- mid
                }
                delta <- (lo + hi) / 2
            }
            ad[who] <- ad[who] + (if (side) delta else -delta)
        }
    }
    alpha[!setup$kept] <- ad
    alpha
}

## The probability that each unit of the effects panel ep has a constant
## response, all zero (p0) or all one (p1), at its effects alpha and psi:
## the first row of each chain reads its observed lag, the others the
## constant response itself.
constant_probs <- function(ep, alpha, psi) {
    o <- panel_offset(ep, psi)
    eta <- alpha[ep$unit] + o$off
    lag0 <- lag1 <- 0
    if (ep$dynamic) {
        obs <- ep$X[, ncol(ep$X)]
        lag0 <- ifelse(ep$restart, obs, 0)
        lag1 <- ifelse(ep$restart, obs, 1)
    }
    if (ep$model == "logit") {
        l0 <- stats::plogis(eta + o$gamma * lag0, lower.tail = FALSE, log.p = TRUE)
        l1 <- stats::plogis(eta + o$gamma * lag1, log.p = TRUE)
    } else {
        l0 <- stats::pnorm(eta + o$gamma * lag0, lower.tail = FALSE, log.p = TRUE)
        l1 <- stats::pnorm(eta + o$gamma * lag1, log.p = TRUE)
    }
    list(p0 = exp(sum_by_unit(l0, ep$unit, ep$n)),
         p1 = exp(sum_by_unit(l1, ep$unit, ep$n)))
}

## The profile effects and log-likelihood at theta, on either native core.
profile_value <- function(prob, theta) {
    if (!is.null(prob$pl))
        return(prob$pl(theta))
    prob$run(theta, "PL", 1L)
}
profile_alpha <- function(prob, theta) profile_value(prob, theta)$alpha

boot_refit_job <- function(job, setup, theta, alpha) {
    if (!is.null(job$theta)) {
        theta <- job$theta
        alpha <- job$alpha
    }
    boot_refit(setup, theta, alpha, job$seed, job$start)
}

## One replication: a panel simulated at (theta, alpha) from uniforms drawn
## with `seed`, refitted by the fit's estimator from `start` (from theta
## where the criterion is not finite there).  Returns the estimate and the
## ML estimate (NULL when the refit failed) and whether it warned.
boot_refit <- function(setup, theta, alpha, seed, start = theta) {
    set.seed(seed)
    pd <- setup$sim
    u <- stats::runif(length(pd$y))
    warned <- 0L
    est <- tryCatch(withCallingHandlers({
        sim <- simulate_panel(pd, setup$model, setup$dynamic, theta, alpha, u)
        control <- setup$control
        prob <- fit_problem(sim, setup$model, setup$dynamic, setup$adjust,
                            setup$nsim, setup$seed, control)
        r <- if (isTRUE(all(is.finite(start))) && !identical(start, theta))
                 boot_estimate(prob, start, setup$method, control)
        if (is.null(r))
            r <- boot_estimate(prob, theta, setup$method, control)
        if (is.null(r))
            fit_error("the criterion of a refit is not finite at its start")
        r
    }, warning = function(w) {
        warned <<- 1L
        invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")),
    error = function(e) NULL)
    if (!is.null(est) && !all(is.finite(c(est$theta, est$theta_ml))))
        est <- NULL
    list(theta = est$theta, theta_ml = est$theta_ml, warned = warned)
}

## The estimate of a refit: fit_estimate()'s searches (ML, then the
## modified criterion from the ML estimate), without what only a reported
## fit needs (the Hessian for the variance, the last polishing step, the
## effects at the estimate).  NULL where the criterion is not finite at
## `start`.
boot_estimate <- function(prob, start, method, control) {
    pl <- function(th, deriv) prob$run(th, "PL", deriv)
    if (!is.finite(pl(start, 0L)$value))
        return(NULL)
    ml <- newton_search(pl, start, control, what = "maximum likelihood")
    search_report(ml, "maximum likelihood")
    if (method == "ML")
        return(list(theta = ml$par, theta_ml = ml$par))
    hat <- prob$estimate(ml$par, pl(ml$par, 1L)$alpha)
    mpl <- function(th, deriv) prob$run(th, "MPL", deriv, hat)
    crit <- newton_search(mpl, ml$par, control, step_hessian = "bfgs",
                          H0 = ml$hessian, what = "modified profile likelihood")
    search_report(crit, "modified profile likelihood")
    list(theta = crit$par, theta_ml = ml$par)
}

## The panel pd with responses simulated at (theta, alpha) from the
## uniforms u (one per modelled row), the lag column rebuilt from them, and
## the units whose simulated responses are constant dropped.
simulate_panel <- function(pd, model, dynamic, theta, alpha, u) {
    if (model %in% ordered_models)            # R/ordered.R
        return(simulate_ordered(pd, model, theta, alpha, u))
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
        F <- link_cdf(model)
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
            F <- link_cdf(model)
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
    halves <- matrix(NA_real_, 0L, length(fit$theta))
    for (cut in cuts)
        for (second in c(FALSE, TRUE)) {
            r <- tryCatch(suppressMessages(jackknife_half(fit, cut, second)),
                          error = function(e) e)
            if (inherits(r, "error") || !all(is.finite(r))) {
                boot_failure(sprintf("the fit of the %s half panel failed (%s)",
                                     if (second) "second" else "first",
                                     if (inherits(r, "error")) conditionMessage(r)
                                     else "not finite"))
                return(fit)
            }
            halves <- rbind(halves, r)
        }
    theta <- 2 * fit$theta - colMeans(halves)
    V <- fit$vcov_theta
    k <- length(theta)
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
## periods: the first `cut[i]` of unit i, or the rest.  Units whose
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
    check_identified(h$X, h$T, h$Xbar)
    prob <- fit_problem(h, fit$model, fit$dynamic, fit$adjust, fit$nsim,
                        fit$seed, fit$control)
    r <- withCallingHandlers(fit_estimate(prob, fit$theta, fit$method, fit$control, FALSE),
                             warning = function(w) {
                                 fit_error("the search in a half panel did not settle (%s)",
                                           conditionMessage(w))
                             })
    r$theta
}

## ---- guidance for the dynamic logit -----------------------------------------

## What the print of a dynamic logit MPL fit says about the lag coefficient
## (from bench/results/study.md: N = 500, T = 3 to 8, 26-57% of units
## varying at T = 4).
lag_guidance <- function(T) {
    short <- stats::median(T) <= 4
    txt <- paste0("Note: the MPL's lag coefficient is biased downwards",
                  if (short) " at this T (in the study, by 0.2 to 0.5)" else "",
                  "; bias_correct() of this fit and method = \"PCML\" both remove most of it. ",
                  if (short)
                      "At T <= 4 PCML is cheaper, never refused, and the less biased where many units are constant and their effects cluster; the corrected MPL has the smaller RMSE at T = 3 and keeps the unit effects, predictions and partial effects."
                  else
                      "At T >= 6 the two are equally good (bias within 0.05); the corrected MPL keeps the unit effects, predictions and partial effects, PCML is cheaper.")
    paste(strwrap(txt, width = min(80L, getOption("width"))), collapse = "\n")
}
