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
            group[[j]] <- which(assign == assign[j])
        } else if (all(X[, j] %in% c(0, 1))) {
            kind[j] <- "binary"
        }
    }
    list(kind = kind, group = group)
}

apes <- function(fit, vcov = NULL, cluster = NULL,
                 sample = c("estimation", "all"), n_pop = NULL,
                 unit_noise = TRUE, effects = c("penalised", "profile"), ...) {
    if (!inherits(fit, "fepanel"))
        input_error("fit", "'fit' must be a fit from fepanel()", .fn = "apes")
    check_unit_effects(fit, "apes")
    if (fit$model %in% ordered_models)
        input_error("fit", "partial effects of an ordered fit are not available yet", .fn = "apes")
    held_data(fit, "apes")
    if (fit$model == "truncreg")
        input_error("fit", "average partial effects are available for the logit and probit models",
                    .fn = "apes")
    sample <- check_choice(sample, c("estimation", "all"), "sample")
    effects <- check_choice(effects, c("penalised", "profile"), "effects")
    if (effects == "penalised" && !is.null(fit$panel$weights))
        input_error("effects", "effects = \"penalised\" is not available for a weighted fit, whose unit effects have no bias-reducing adjustment here; use effects = \"profile\"",
                    .fn = "apes")
    if (!is.logical(unit_noise) || length(unit_noise) != 1L || is.na(unit_noise))
        input_error("unit_noise", "'unit_noise' must be TRUE or FALSE", .fn = "apes")
    d <- fit$dropped
    N_all <- fit$nobs + d[["obs_flat"]] + d[["obs_short"]]
    if (!is.null(n_pop)) {
        if (!is.numeric(n_pop) || length(n_pop) != 1L || !is.finite(n_pop) ||
            n_pop < N_all)
            input_error("n_pop", "'n_pop' must be one number at least the number of observations of the data (%d)",
                        N_all, .fn = "apes")
    }
    vtype <- if (is.matrix(vcov)) "user" else "hessian"
    V <- fit_vcov(fit, vcov, cluster, .fn = "apes")
    if (vtype != "user")
        vtype <- if (is.null(attr(V, "type"))) "hessian" else attr(V, "type")
    clusters <- attr(V, "clusters")
    pd <- fit$panel
    X <- pd$X
    k <- ncol(X)
    psi <- fit$theta
    unit <- rep.int(seq_along(pd$T), pd$T)
    o <- fit_obs(fit)
    eta <- o$eta
    dalpha <- fit_dalpha(fit)
    Z <- X + dalpha[unit, , drop = FALSE]        # d eta / d psi
    ## prior weights count as replicated observations
    w <- panel_weights(fit)
    N <- sum(w) + if (sample == "all") N_all - fit$nobs else 0
    F <- if (fit$model == "logit") stats::plogis else stats::pnorm
    dens <- if (fit$model == "logit") stats::dlogis else stats::dnorm
    dens1 <- function(e) {
        if (fit$model == "logit") {
            P <- stats::plogis(e)
            P * (1 - P) * (1 - 2 * P)
        } else -e * stats::dnorm(e)
    }
    kinds <- ape_kinds(fit)
    if (effects == "penalised")
        return(apes_penalised(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                              vtype, clusters, match.call()))
    Delta <- matrix(0, length(eta), k)   # the effect per observation
    Deta <- matrix(0, length(eta), k)    # its derivative in alpha_i
    J <- matrix(0, k, k)                 # d APE_j / d psi_l in column j
    for (j in seq_len(k)) {
        if (kinds$kind[j] == "continuous") {
            Delta[, j] <- psi[j] * o$f
            Deta[, j] <- psi[j] * o$fp
            J[, j] <- colSums(Z * (w * Deta[, j]))
            J[j, j] <- J[j, j] + sum(w * o$f)
        } else {
            g <- kinds$group[[j]]
            eta0 <- eta - drop(X[, g, drop = FALSE] %*% psi[g])
            eta1 <- eta0 + psi[j]
            f0 <- dens(eta0)
            f1 <- dens(eta1)
            Delta[, j] <- F(eta1) - F(eta0)
            Deta[, j] <- f1 - f0
            Z0 <- Z
            Z0[, g] <- dalpha[unit, g, drop = FALSE]
            J[, j] <- colSums(Z0 * (w * Deta[, j]))
            J[j, j] <- J[j, j] + sum(w * f1)
        }
    }
    est <- colSums(w * Delta) / N
    J <- J / N
    ## the noise of alpha_i given psi: variance 1 / sum_t h_it
    C <- rowsum(w * Deta, unit, reorder = FALSE) / N
    I_alpha <- drop(rowsum(w * o$h, unit, reorder = FALSE))
    Va <- if (unit_noise) crossprod(C / sqrt(I_alpha)) else 0 * diag(k)
    Vp <- t(J) %*% V %*% J
    Vf <- 0
    adj <- 0
    if (!is.null(n_pop)) {
        ## the units are a sample of n_pop observations' units: the effects
        ## of the units themselves vary
        adj <- (n_pop - N_all) / (n_pop - 1)
        U <- rowsum(w * sweep(Delta, 2L, est), unit, reorder = FALSE) / N
        Vf <- adj * crossprod(U)
    }
    Vt <- Vp + Va + Vf
    nm <- colnames(X)
    names(est) <- nm
    dimnames(Vt) <- list(nm, nm)
    structure(list(estimate = est, vcov = Vt, kind = stats::setNames(kinds$kind, nm),
                   sample = sample, nobs_averaged = N,
                   nobs = fit$nobs, nobs_all = N_all, n_pop = n_pop,
                   vcov_type = vtype, clusters = clusters,
                   unit_noise = unit_noise, effects = effects,
                   parts = list(coefficients = Vp, alpha = Va,
                                population = Vf),
                   model = fit$model, method = fit$method,
                   dynamic = fit$dynamic, call = match.call()),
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

apes_sample_label <- function(x) {
    if (identical(x$effects, "penalised"))
        return(if (x$sample == "estimation")
                   sprintf("averaged over the %d observations of the units used,\n  unit effects from the bias-reducing adjusted score",
                           x$nobs)
               else sprintf("averaged over all %d observations, the %d in units dropped for a\n  constant response included, unit effects from the bias-reducing adjusted score",
                            x$nobs_all, x$nobs_all - x$nobs))
    if (x$sample == "estimation")
        sprintf("averaged over the %d observations of the units used", x$nobs)
    else sprintf("averaged over all %d observations, the %d in units dropped for a constant response counted with effect 0",
                 x$nobs_all, x$nobs_all - x$nobs)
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
        " fit,\n  ", apes_sample_label(o), "\n\n", sep = "")
    stats::printCoefmat(x$coefficients, digits = digits,
                        signif.stars = signif.stars, ...)
    kinds <- o$kind
    if (any(kinds != "continuous"))
        cat("\nDiscrete changes (P at 1 minus P at 0) for:",
            paste(names(kinds)[kinds != "continuous"], collapse = ", "), "\n")
    cat(sprintf("\nStandard errors: delta method through the coefficients and the unit effects\n  alpha_i(psi)%s;\n  coefficient variance %s%s\n",
                if (o$unit_noise) ", plus the estimation noise of each alpha_i given psi"
                else "",
                vcov_label(o$vcov_type, o$clusters),
                if (!is.null(o$n_pop))
                    sprintf(";\n  finite-population term for %s observations",
                            format(o$n_pop))
                else ""))
    invisible(x)
}

print.apes <- function(x, ...) {
    print(summary(x), ...)
    invisible(x)
}
