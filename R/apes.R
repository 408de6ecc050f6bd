## Average partial effects of the binary models.
##
## A continuous covariate x_j: the average over observations of
## dP/dx_j = psi_j f(eta_it).  A 0/1 covariate, a level of a factor (the
## factor's other levels switched off) and the lagged response of a dynamic
## model: the average of P(eta with the term on) - P(eta with it off).
## Each eta_it = alpha_i(psi) + x_it psi carries the unit's effect as the
## profile root at psi, so the delta method runs through psi and through
## every alpha_i(psi):
##   d APE / d psi = mean over it of d Delta_it / d eta (x_it + d alpha_i / d psi)
##                   + the direct term of psi_j,
## and the variance is J V J' for the variance V of the coefficients, plus
## the part from the estimation noise of each alpha_i given psi, and with a
## finite population the part from the sampling of the units themselves.

## The columns of X that are switched as a group: the dummies of each
## factor, every other 0/1 column alone, the lagged response alone.
## Whether every value is 0 or 1; a continuous column mostly shows at its
## first row, without a pass over all of them.
binary_column <- function(x)
    !length(x) || (x[1L] %in% c(0, 1) && all(x %in% c(0, 1)))

ape_kinds <- function(fit) {
    X <- fit$panel$X
    k <- ncol(X)
    kind <- rep("continuous", k)
    group <- as.list(seq_len(k))
    tt <- fit$terms
    ## which term each column comes from
    assign <- fit$panel$assign
    labels <- attr(tt, "term.labels")
    classes <- attr(tt, "dataClasses")
    for (j in seq_len(k)) {
        if (fit$dynamic && j == k) {
            kind[j] <- "lag"
            next
        }
        lab <- labels[assign[j]]
        if (!is.na(lab) && lab %in% names(classes) &&
            classes[[lab]] %in% c("factor", "ordered", "logical")) {
            kind[j] <- "level"
            group[[j]] <- which(!is.na(assign) & assign == assign[j])
            ## a level's effect switches its column on and the others off,
            ## which is the change from the base level only when the
            ## columns are 0/1 dummies, at most one on per row
            G <- X[, group[[j]], drop = FALSE]
            if (j == min(group[[j]]) && (any(G != 0 & G != 1) || any(rowSums(G) > 1))) {
                cm <- fit$contrasts[[lab]]
                input_error("fit", "the effects of the levels of '%s' need it coded by 0/1 dummies against a base level, not by %s; refit with contrasts = list(%s = \"contr.treatment\"), which leaves the other coefficients as they are",
                            lab, if (is.character(cm)) sprintf("\"%s\"", cm) else "its contrast matrix",
                            lab, .fn = "apes")
            }
        } else if (binary_column(X[, j])) {
            kind[j] <- "binary"
        }
    }
    list(kind = kind, group = group)
}

## The columns of X and the kind of each partial effect, as codes for the
## core: 0 continuous, 1 discrete change (group: the id shared by the
## columns switched together, -1 alone), 2 the lag.
ape_codes <- function(kinds) {
    k <- length(kinds$kind)
    code <- match(kinds$kind, c("continuous", "binary", "lag")) - 1L
    code[kinds$kind == "level"] <- 1L
    group <- rep(-1L, k)
    for (j in which(kinds$kind == "level"))
        group[j] <- min(kinds$group[[j]])
    list(kind = as.integer(code), group = as.integer(group))
}

## The panel as the core reads it: the fit's own when it holds one.
fit_core_panel <- function(fit) {
    if (inherits(fit$core, "core_panel"))
        return(fit$core)
    pd <- fit$panel
    core_panel(pd$X, pd$y, pd$T, pd$offset, pd$restart, pd$weights)
}

## The number of observations of the units a fit dropped for a constant
## response or too few rows: all that sample = "all" needs from outside the
## units the fit models, since those units' effects are at +-Inf and add 0.
dropped_obs <- function(fit) {
    d <- fit$dropped
    d[["obs_flat"]] + d[["obs_short"]]
}

## The default estimator of a logit or probit fit: the posterior effects,
## over either sample, weighted or not.  The effect of a continuous x is
## beta times the average m of f(eta); bench/results/apes-decompose.md splits
## the error of each estimator into the coefficient's and m's: the
## posterior effects' m was within -2.6 and +2.0% in 24 cells (the
## penalised effects' -22..+1%), so their remaining error is mostly the
## fit's coefficients' own bias, which bias_correct() removes; in the harder
## design of bench/results/apes-review4.md m errs by up to +12% at T = 3.
default_effects <- function(fit, sample) {
    if (!(fit$model %in% c("logit", "probit")))
        return("corrected")
    "posterior"
}

apes <- function(fit, vcov = NULL, cluster = NULL,
                 sample = c("estimation", "all"), n_pop = NULL,
                 unit_noise = TRUE,
                 effects = c("posterior", "penalised", "corrected", "profile"),
                 lag = c("fit", "corrected"),
                 response = c("conditional", "latent", "probability"),
                 progress = interactive(), data = NULL,
                 information = c("observed", "expected"), ...) {
    .fn <- "apes"
    effects_given <- !missing(effects)
    check_dots(list(...), apes, .fn)
    if (!inherits(fit, "fepanel"))
        input_error("fit", "'fit' must be a fit from fepanel()", .fn = .fn)
    check_unit_effects(fit, "apes")
    lag <- check_choice(lag, c("fit", "corrected"), "lag", .fn = .fn)
    if (lag == "corrected" && !fit$dynamic)
        input_error("lag", "lag = \"corrected\" takes the lag's effect of a dynamic fit from bias_correct(); this fit has no lagged response",
                    .fn = .fn)
    if (!missing(response) && fit$model != "truncreg")
        input_error("response", "'response' chooses the mean of a truncated regression's effects; those of a %s fit are on %s",
                    fit$model, if (fit$model %in% ordered_models)
                                   "the probability of each category" else "P(y = 1)",
                    .fn = .fn)
    if (fit$model %in% ordered_models)        # R/apes-ordered.R
        return(apes_ordered(fit, vcov, cluster, sample, n_pop, unit_noise,
                            if (effects_given) effects else "profile", data,
                            information, match.call()))
    held_data(fit, "apes")
    sample <- check_choice(sample, c("estimation", "all"), "sample", .fn = .fn)
    if (identical(effects, c("posterior", "penalised", "corrected", "profile")))
        effects <- default_effects(fit, sample)
    effects <- check_choice(effects, c("posterior", "penalised", "corrected", "profile"),
                            "effects", .fn = .fn)
    response <- check_choice(response, c("conditional", "latent", "probability"),
                             "response", .fn = .fn)
    for (arg in c("progress", "unit_noise")) {
        v <- get(arg)
        if (!is.logical(v) || length(v) != 1L || is.na(v))
            input_error(arg, "'%s' must be TRUE or FALSE", arg, .fn = .fn)
    }
    if (effects == "penalised" && !is.null(fit$panel$weights))
        input_error("effects", "effects = \"penalised\" is not available for a weighted fit, whose unit effects have no bias-reducing adjustment here; use effects = \"corrected\"",
                    .fn = .fn)
    lag_source <- if (!fit$dynamic) "none"
                  else if (!is.null(fit$correction)) "bootstrap-corrected fit"
                  else if (lag == "corrected") "bias_correct()"
                  else "fit"
    if (lag == "corrected" && lag_source == "bias_correct()") {
        ## only the lag's effect from the corrected coefficients: the other
        ## effects stay at the fit's, which the correction would move down
        ## (bench/results/apes-review.md)
        bc <- bias_correct(fit, progress = progress)
        args <- list(vcov = vcov, cluster = cluster, sample = sample, n_pop = n_pop,
                     unit_noise = unit_noise,
                     progress = FALSE, data = data, information = information)
        ## each part by its own default unless effects is given: the lag's
        ## effect at the corrected coefficients by the posterior effects
        ## (bench/results/apes-penalised.md)
        a <- do.call(apes, c(list(fit), args,
                             list(effects = if (effects_given) effects
                                            else default_effects(fit, sample))))
        b <- do.call(apes, c(list(bc), args,
                             list(effects = if (effects_given) effects
                                            else default_effects(bc, sample))))
        V2 <- fit_vcov(bc, vcov, cluster, .fn = "apes", data = data,
                       information = information)
        out <- apes_lag_corrected(a, b, V2, match.call())
        out$default <- !effects_given
        return(out)
    }
    N_all <- fit$nobs + dropped_obs(fit)
    if (fit$model == "truncreg") {
        ## the plug-in of the profile roots is the only estimator here
        if (effects_given && effects != "profile")
            input_error("effects", "effects = \"%s\" is for a logit or probit fit; a truncated regression has effects = \"profile\" only",
                        effects, .fn = .fn)
        ## a unit dropped for too few observations has a finite effect that
        ## is not estimated, so its partial effects are not 0
        if (sample == "all" && N_all > fit$nobs)
            input_error("sample", "sample = \"all\" is not available for a truncated regression that dropped units (%d observations): their effects are finite but not estimated",
                        N_all - fit$nobs, .fn = .fn)
    }
    if (!is.null(n_pop)) {
        if (!is.numeric(n_pop) || length(n_pop) != 1L || !is.finite(n_pop) ||
            n_pop < N_all)
            input_error("n_pop", "'n_pop' must be one number at least the number of observations of the data (%d)",
                        N_all, .fn = .fn)
    }
    vtype <- if (is.matrix(vcov)) "user" else "hessian"
    V <- fit_vcov(fit, vcov, cluster, .fn = "apes", data = data,
                  information = information)
    if (vtype != "user")
        vtype <- if (is.null(attr(V, "type"))) "hessian" else attr(V, "type")
    if (!all(is.finite(V)))
        fit_warning("the fit's coefficients have no standard errors (see its warnings), so the effects have none either",
                    .fn = .fn)
    clusters <- attr(V, "clusters")
    vcov_R <- attr(V, "R")
    through <- isTRUE(attr(V, "through"))
    if (fit$model == "truncreg") {
        out <- apes_treg(fit, V, sample, n_pop, N_all, unit_noise, response,
                         vtype, clusters, match.call())
        out$through <- through
        out$vcov_R <- vcov_R
        return(out)
    }
    kinds <- ape_kinds(fit)
    if (effects %in% c("penalised", "posterior")) {
        out <- if (effects == "penalised")
                   apes_penalised(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                                  vtype, clusters, match.call())
               else apes_posterior(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                                   vtype, clusters, match.call(),
                                   ## a bar where the call takes seconds
                                   progress && length(fit$panel$y) > 2e4)
        out$lag_source <- lag_source
        out$corrected <- !is.null(fit$correction)
        out$vcov_R <- vcov_R
        out$through <- through
        out$default <- !effects_given
        return(out)
    }
    pd <- fit$panel
    k <- ncol(pd$X)
    theta <- fit$theta[seq_len(k)]
    ## the profile roots alpha_i(theta) and d alpha_i / d theta, from the core
    ev <- fit_eval(fit, fit$theta, deriv = 1L, dalpha = TRUE, criterion = "PL")
    codes <- ape_codes(kinds)
    r <- .Call(C_core_apes, fit_core_panel(fit), as.double(theta),
               as.double(ev$alpha), ev$dalpha[, seq_len(k), drop = FALSE],
               codes$kind, codes$group,
               as.integer(c(match(fit$model, c("logit", "probit")) - 1L,
                            fit$dynamic, effects == "corrected",
                            panel_threads(fit$control$nthreads, fit$core))))
    ## prior weights count as replicated observations, the dropped units'
    ## too
    Nw <- sum(panel_weights(fit))
    N <- Nw + if (sample != "all") 0
              else if (is.null(pd$weights)) N_all - fit$nobs
              else if (N_all == fit$nobs) 0
              else if (!is.null(pd$flat$weights)) sum(pd$flat$weights)
              else input_error("sample", "sample = \"all\" of a weighted fit needs the weights of the units it dropped, which this fit does not hold",
                               .fn = .fn)
    est <- r$sum / N
    J <- r$jacobian / N
    Vp <- t(J) %*% V[seq_len(k), seq_len(k), drop = FALSE] %*% J
    ## the noise of alpha_i given psi: variance 1 / I_i
    ok <- r$info > 0
    Va <- if (unit_noise) crossprod(r$noise[ok, , drop = FALSE] / sqrt(r$info[ok])) / N^2
          else 0 * diag(k)
    ## the units are a sample of n_pop observations' units: the effects of
    ## the units themselves vary
    U <- if (!is.null(n_pop))
             (r$contributions - outer(rowsum(panel_weights(fit),
                                             rep.int(seq_along(pd$T), pd$T),
                                             reorder = FALSE)[, 1L], est)) / N
    new_apes(fit, est, Vp, Va, U, kinds, sample, N, N_all, n_pop, vtype,
             clusters, unit_noise, effects, J, match.call(),
             list(vcov_R = vcov_R, through = through,
                  weighted = !is.null(pd$weights), lag_source = lag_source,
                  corrected = !is.null(fit$correction), default = !effects_given))
}

## lag = "corrected": the effects a at the fit's coefficients with the
## lag's from b, at the bootstrap-corrected ones.  The covariance of the
## lag's effect with the others runs through the corrected fit's variance
## V2 of the coefficients, the two estimates moving together.
apes_lag_corrected <- function(a, b, V2, call) {
    j <- which(a$kind == "lag")
    o <- setdiff(seq_along(a$estimate), j)
    k <- length(a$estimate)
    q <- nrow(a$jacobian)
    J <- a$jacobian
    J[, j] <- b$jacobian[, j]
    cross <- t(a$jacobian[, o, drop = FALSE]) %*% V2[seq_len(q), seq_len(q), drop = FALSE] %*%
        b$jacobian[, j, drop = FALSE]
    swap <- function(A, B, C = NULL) {
        if (!is.matrix(A) || !is.matrix(B))
            return(A)
        A[j, j] <- B[j, j]
        A[o, j] <- A[j, o] <- if (is.null(C)) 0 else C
        A
    }
    out <- a
    out$estimate[j] <- b$estimate[j]
    out$parts <- list(coefficients = swap(a$parts$coefficients, b$parts$coefficients, cross),
                      alpha = swap(a$parts$alpha, b$parts$alpha),
                      population = swap(a$parts$population, b$parts$population))
    Vt <- out$parts$coefficients + out$parts$alpha + out$parts$population
    dimnames(Vt) <- dimnames(a$vcov)
    out$vcov <- Vt
    out$jacobian <- J
    out$lag_source <- "lag from bias_correct()"
    out$lag_effects <- b$effects
    out$vcov_lag <- list(type = b$vcov_type, clusters = b$clusters, R = b$vcov_R,
                         through = b$through)
    out$call <- call
    out
}

## The truncated regression: the effect of x_j on the latent mean (psi_j),
## on E(y | y > 0) = eta + sigma lambda(z), z = eta / sigma, lambda the
## Mills ratio phi / Phi (psi_j (1 - lambda (z + lambda))), or on P(y > 0)
## = Phi(z) (psi_j phi(z) / sigma); for a 0/1 covariate or a level of a
## factor the change of that mean from the term off to on, as in the
## binary models.  Averaged over the observations, with the delta method
## through theta = (psi, log sigma) and alpha_i(theta).
apes_treg <- function(fit, V, sample, n_pop, N_all, unit_noise, response,
                      vtype, clusters, call) {
    pd <- fit$panel
    X <- pd$X
    k <- ncol(X)
    q <- length(fit$theta)
    psi <- fit$theta[seq_len(k)]
    sigma <- exp(fit$theta[q])
    kinds <- ape_kinds(fit)
    ev <- fit_eval(fit, fit$theta, deriv = 1L, dalpha = TRUE, criterion = "PL")
    unit <- rep.int(seq_along(pd$T), pd$T)
    eta <- panel_eta(fit, fit$theta, ev$alpha)
    w <- panel_weights(fit)
    N <- sum(w) + if (sample == "all") N_all - fit$nobs else 0
    ## the mean at eta, its derivative in eta and in log sigma at fixed eta
    mean_at <- function(eta) {
        z <- eta / sigma
        lam <- treg_lambda(z)
        switch(response,
               latent = list(m = eta, m1 = 1 + 0 * z, ms = 0 * z),
               conditional = list(m = eta + sigma * lam, m1 = 1 - lam * (z + lam),
                                  ms = sigma * lam * (1 + z * (z + lam))),
               probability = list(m = stats::pnorm(z), m1 = stats::dnorm(z) / sigma,
                                  ms = -z * stats::dnorm(z)))
    }
    z <- eta / sigma
    lam <- treg_lambda(z)
    g <- 1 - lam * (z + lam)                  # d E(y | y > 0) / d eta
    dg <- lam * ((z + lam) * (z + 2 * lam) - 1)
    phi <- stats::dnorm(z)
    ## d z / d theta: (x + d alpha / d psi) / sigma, and d alpha / d log sigma
    ## / sigma - z for log sigma
    Z <- cbind(X, 0) + ev$dalpha[unit, , drop = FALSE]
    Dz <- Z / sigma
    Dz[, q] <- Dz[, q] - z
    ## per observation: the effect's factor m (effect = psi_j m), and dm/dz;
    ## the direct dependence on log sigma beyond z
    fac <- switch(response, latent = rep(1, length(z)), conditional = g,
                  probability = phi / sigma)
    dfac <- switch(response, latent = 0 * z, conditional = dg,
                   probability = -z * phi / sigma)
    dsig <- if (response == "probability") -fac else 0 * z
    ## per observation and effect: the effect (E), its derivative in alpha_i
    ## (A) and the derivative of the average in theta (J)
    E <- outer(fac, psi)
    A <- outer(dfac / sigma, psi)
    J <- matrix(0, q, k)
    for (j in seq_len(k)) {
        if (kinds$kind[j] == "continuous") {
            J[, j] <- psi[j] * colSums(Dz * (w * dfac))
            J[q, j] <- J[q, j] + psi[j] * sum(w * dsig)
            J[j, j] <- J[j, j] + sum(w * fac)
            next
        }
        G <- kinds$group[[j]]
        off <- eta - drop(X[, G, drop = FALSE] %*% psi[G])
        m0 <- mean_at(off)
        m1 <- mean_at(off + psi[j])
        E[, j] <- m1$m - m0$m
        A[, j] <- m1$m1 - m0$m1
        Don <- Doff <- Z
        Don[, G] <- Doff[, G] <- ev$dalpha[unit, G, drop = FALSE]
        Don[, j] <- Don[, j] + 1
        Dq <- ev$dalpha[unit, q]
        J[-q, j] <- colSums(w * (m1$m1 * Don[, -q, drop = FALSE] -
                                 m0$m1 * Doff[, -q, drop = FALSE]))
        J[q, j] <- sum(w * ((m1$m1 - m0$m1) * Dq + m1$ms - m0$ms))
    }
    est <- colSums(w * E) / N
    J <- J / N
    ## the coefficients' variance is on the scale of (psi, sigma)
    Jt <- diag(c(rep(1, k), 1 / sigma), q) %*% J
    Vp <- t(Jt) %*% V %*% Jt
    ## the noise of alpha_i given theta: the alpha-information of a unit is
    ## sum_t g_t / sigma^2
    Va <- 0 * diag(k)
    if (unit_noise && response != "latent") {
        I <- rowsum(w * g, unit, reorder = FALSE)[, 1L] / sigma^2
        Ca <- rowsum(w * A, unit, reorder = FALSE)
        Va <- crossprod(Ca / sqrt(I)) / N^2
    }
    Vf <- 0
    if (!is.null(n_pop)) {
        cu <- rowsum(w * E, unit, reorder = FALSE)
        wu <- rowsum(w, unit, reorder = FALSE)[, 1L]
        U <- (cu - outer(wu, est)) / N
        Vf <- (n_pop - N_all) / (n_pop - 1) * crossprod(U)
    }
    Vt <- Vp + Va + Vf
    nm <- colnames(X)
    names(est) <- nm
    dimnames(Vt) <- list(nm, nm)
    structure(list(estimate = est, vcov = Vt,
                   kind = stats::setNames(kinds$kind, nm),
                   sample = sample, nobs_averaged = N, nobs = fit$nobs,
                   nobs_all = N_all, n_pop = n_pop, vcov_type = vtype,
                   clusters = clusters, unit_noise = unit_noise,
                   effects = "profile", response = response,
                   lag_source = "none", jacobian = J,
                   parts = list(coefficients = Vp, alpha = Va, population = Vf),
                   model = fit$model, method = fit$method,
                   dynamic = fit$dynamic, call = call),
              class = "apes")
}

coef.apes <- function(object, ...) object$estimate

vcov.apes <- function(object, ...) object$vcov

apes_table <- function(object) {
    est <- object$estimate
    se <- sqrt(diag(object$vcov))
    z <- est / se
    cbind(Estimate = est, `Std. Error` = se, `z value` = z,
          `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

confint.apes <- function(object, parm, level = 0.95, ...) {
    wald_interval(object$estimate, sqrt(diag(object$vcov)), parm, level,
                  .fn = "confint.apes")
}

## One line: the effects and the set they are averaged over.
apes_sample_label <- function(x) {
    eff <- switch(x$effects,
                  corrected = "profile unit effects, bias- and variance-corrected",
                  profile = "profile unit effects, plug-in",
                  penalised = "unit effects from the bias-reducing adjusted score",
                  posterior = "each unit's effect sums averaged over its effect given its responses")
    if (identical(x$model, "truncreg"))
        eff <- sprintf("on %s", switch(x$response, latent = "the latent mean",
                                       conditional = "E(y | y > 0)",
                                       probability = "P(y > 0)"))
    avg <- if (isTRUE(x$weighted)) "averaged with the fit's weights" else "averaged"
    set <- if (x$sample == "estimation")
               sprintf("%s over the %d observations of the units used", avg, x$nobs)
           else if (x$effects %in% c("penalised", "posterior") ||
                    x$nobs_all == x$nobs)
               sprintf("%s over all %d observations", avg, x$nobs_all)
           else sprintf("%s over all %d observations,\n  the %d of dropped units with partial effect 0",
                        avg, x$nobs_all, x$nobs_all - x$nobs)
    paste0(eff, ";\n  ", set)
}

summary.apes <- function(object, ...)
    structure(list(coefficients = apes_table(object), object = object),
              class = "summary.apes")

print.summary.apes <- function(x, digits = max(3L, getOption("digits") - 3L),
                               signif.stars = getOption("show.signif.stars"),
                               ...) {
    o <- x$object
    cat("\nAverage partial effects, ", o$model, " ",
        if (o$method == "ML") "maximum likelihood" else "modified profile likelihood",
        " fit:\n  ", apes_sample_label(o), "\n\n", sep = "")
    stats::printCoefmat(x$coefficients, digits = digits,
                        signif.stars = signif.stars, ...)
    kinds <- o$kind
    if (any(kinds != "continuous"))
        cat(if (identical(o$model, "truncreg")) "\nDiscrete changes (the mean at 1 minus at 0) for:"
            else "\nDiscrete changes (P at 1 minus P at 0) for:",
            paste(names(kinds)[kinds != "continuous"], collapse = ", "), "\n")
    if (o$sample == "estimation" && !identical(o$model, "truncreg") &&
        !(o$effects %in% c("penalised", "posterior")) && o$nobs_all - o$nobs > 0.2 * o$nobs_all)
        cat(sprintf("\n%.0f%% of the observations are in units dropped for a constant response: the\n  units used are selected by their responses, and their average effect is\n  overstated by up to the dropped units' share of the effects; sample = \"all\"\n  averages over every unit%s\n",
                    100 * (o$nobs_all - o$nobs) / o$nobs_all,
                    ## a weighted fit has no penalised effects
                    if (isTRUE(o$weighted)) ""
                    else ", effects = \"penalised\" subtracts their share"))
    if (isTRUE(o$dynamic) && !is.null(o$lag_source))
        cat(switch(o$lag_source,
                   fit = "The lag's effect is at the fit's coefficients, whose lag coefficient keeps its\n  short-panel bias; lag = \"corrected\" takes it from bias_correct()\n",
                   `lag from bias_correct()` = paste0("The lag's effect is at the coefficients of the bootstrap-corrected fit\n  (bias_correct()); the other effects at the fit's",
                                                      if (!identical(o$lag_effects, o$effects))
                                                          sprintf(";\n  the lag's by effects = \"%s\"", o$lag_effects),
                                                      "\n"),
                   "All effects are at the coefficients of the bootstrap-corrected fit\n"))
    cat(sprintf("\nStandard errors: delta method through the coefficients and the unit effects\n  alpha_i(psi)%s;\n  the coefficients': %s%s\n",
                if (!o$unit_noise) ""
                else if (identical(o$effects, "penalised") && o$sample == "estimation")
                    ", plus the error of each unit's effect sum given\n  psi over its responses"
                else if (identical(o$effects, "posterior"))
                    ", plus the posterior variance\n  of each unit's effect sum given psi and the noise of the estimated\n  distribution of the effects (a jackknife over tenths of the units)"
                else ", plus the estimation noise of each alpha_i given psi",
                paste0(variance_label(o$vcov_type, o$clusters, o$vcov_R, o$through),
                       if (!is.null(o$vcov_lag))
                           with(o$vcov_lag, paste0(";\n  the lag's (corrected) coefficients': ",
                                                   variance_label(type, clusters, R, through)))),
                if (!is.null(o$n_pop))
                    sprintf(";\n  finite-population term for %s observations",
                            format(o$n_pop))
                else ""))
    if (isTRUE(o$default) && o$model %in% c("logit", "probit"))
        cat(if (isTRUE(o$corrected))
                "The default estimator: the posterior effects (?apes)\n"
            else "The default estimator: the posterior effects.  At the fit's coefficients they\n  keep those coefficients' short-panel bias; apes(bias_correct(fit)) removes it\n  (?apes)\n")
    if (!identical(o$model, "truncreg"))
        cat("bife's get_APEs() on a bife() fit: apes(<fit with method = \"ML\">,\n  effects = \"profile\", sample = \"all\")\n")
    invisible(x)
}

print.apes <- function(x, ...) {
    print(summary(x), ...)
    invisible(x)
}

as.data.frame.apes <- function(x, row.names = NULL, optional = FALSE, ...) {
    se <- sqrt(diag(x$vcov))
    z <- x$estimate / se
    data.frame(term = names(x$estimate), kind = unname(x$kind),
               estimate = unname(x$estimate), std.error = unname(se),
               statistic = unname(z), p.value = unname(2 * stats::pnorm(-abs(z))),
               row.names = row.names, stringsAsFactors = FALSE)
}

## The rows averaged over, as the print counts them; a weighted fit's
## average divides by its weights instead (nobs_averaged).
nobs.apes <- function(object, ...)
    if (object$sample == "all") object$nobs_all else object$nobs

glance.apes <- function(x, ...)
    data.frame(nobs = nobs.apes(x), nobs.used = x$nobs,
               nobs.all = x$nobs_all, sample = x$sample, effects = x$effects,
               model = x$model, method = x$method, vcov.type = x$vcov_type,
               stringsAsFactors = FALSE)
