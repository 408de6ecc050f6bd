## Average partial effects of an ordered fit on the probability of each
## category.
##
## With a_m = kappa_m - eta (kappa_0 = -Inf, kappa_1 = 0, kappa_J = +Inf),
## P_c = F(a_c) - F(a_(c-1)) and
##     g_c = d P_c / d eta = f(a_(c-1)) - f(a_c),
## a continuous covariate x_j has the effect beta_j g_c, a 0/1 covariate (a
## level of a factor, its other levels switched off) P_c(eta at 1) -
## P_c(eta at 0); each is averaged over the observations of the units used.
## The effects on the J categories sum to zero.
##
## The delta method runs through psi = (beta, kappa_2 .. kappa_(J-1)) and
## through every alpha_i(psi), as for the binary models:
##   d APE / d psi = mean of d effect / d eta (x + d alpha_i / d psi)
##                   + the direct terms of beta_j and of the cutpoints,
## and the estimation noise of alpha_i given psi adds (sum_t d effect_t /
## d alpha_i)^2 / I_i, I_i the unit's observed alpha-information: with the
## variance of the coefficients from the inverse Hessian, the sum is the
## delta method of a fit with unit dummies through all its parameters.

## The per-observation terms at eta (N) and the cutpoints kappa_1 = 0 ..
## kappa_(J-1): the category probabilities P (N x J), g = dP/deta and
## h = dg/deta (N x J), and at each cutpoint f and f' (N x (J - 1)).
ordered_terms <- function(eta, kap, model) {
    Z <- outer(-eta, kap, "+")
    if (model == "ologit") {
        f <- stats::dlogis(Z)
        fp <- f * (1 - 2 * stats::plogis(Z))
    } else {
        f <- stats::dnorm(Z)
        fp <- -Z * f
    }
    f[!is.finite(Z)] <- fp[!is.finite(Z)] <- 0
    o <- matrix(0, length(eta), 1L)
    list(P = ordered_probabilities(eta, kap[-1L], model),
         g = cbind(o, f) - cbind(f, o), h = cbind(fp, o) - cbind(o, fp),
         f = f, fp = fp)
}

## The observed information of each unit's observations about its effect,
## from the terms tm at the fit's own rows.
ordered_alpha_info <- function(fit, tm) {
    y <- fit$panel$y
    obs <- cbind(seq_along(y), y)
    r <- tm$g[obs] / tm$P[obs]
    rowsum(panel_weights(fit) * (r * r - tm$h[obs] / tm$P[obs]),
           rep.int(seq_along(fit$panel$T), fit$panel$T), reorder = FALSE)[, 1L]
}

## d P_c / d kappa_m (dP) or d g_c / d kappa_m (dg) for the free cutpoints
## m = 2 .. J - 1, from the terms tm: an N x (J - 2) matrix.
cut_slopes <- function(tm, c, J, what = c("P", "g")) {
    out <- matrix(0, nrow(tm$f), J - 2L)
    v <- if (what == "P") tm$f else tm$fp
    ## P_c = F(a_c) - F(a_(c-1)); g_c = f(a_(c-1)) - f(a_c)
    sgn <- if (what == "P") c(1, -1) else c(-1, 1)
    for (s in 1:2) {
        m <- c(c, c - 1L)[s]
        if (m >= 2L && m <= J - 1L)
            out[, m - 1L] <- sgn[s] * v[, m]
    }
    out
}

## apes() of an ordered fit, from its arguments.
apes_ordered <- function(fit, vcov, cluster, sample, n_pop, unit_noise,
                         effects, data, information, call) {
    .fn <- "apes"
    held_data(fit, .fn)
    if (!identical(effects, c("penalised", "corrected", "profile")) &&
        !identical(effects, "profile"))
        input_error("effects", "the partial effects of an ordered fit are those of the profile unit effects: effects = \"profile\"",
                    .fn = .fn)
    if (!identical(sample, c("estimation", "all")) &&
        !identical(sample, "estimation"))
        input_error("sample", "an ordered fit averages over the units it used (sample = \"estimation\"): a unit whose responses are all in one middle category has a finite effect, which the fit does not estimate",
                    .fn = .fn)
    sample <- "estimation"
    if (!is.logical(unit_noise) || length(unit_noise) != 1L || is.na(unit_noise))
        input_error("unit_noise", "'unit_noise' must be TRUE or FALSE", .fn = .fn)
    N_all <- fit$nobs + dropped_obs(fit)
    if (!is.null(n_pop) && (!is.numeric(n_pop) || length(n_pop) != 1L ||
                            !is.finite(n_pop) || n_pop < N_all))
        input_error("n_pop", "'n_pop' must be one number at least the number of observations of the data (%d)",
                    N_all, .fn = .fn)
    V <- fit_vcov(fit, vcov, cluster, .fn = .fn, data = data,
                  information = information)
    vtype <- if (is.matrix(vcov)) "user"
             else if (is.null(attr(V, "type"))) "hessian" else attr(V, "type")
    clusters <- attr(V, "clusters")
    pd <- fit$panel
    X <- pd$X
    p <- ncol(X)
    lev <- pd$levels
    J <- length(lev)
    q <- p + J - 2L
    beta <- fit$coefficients[seq_len(p)]
    kap <- c(0, fit$coefficients[p + seq_len(J - 2L)])
    ev <- fit_eval(fit, fit$theta, deriv = 1L, dalpha = TRUE, criterion = "PL")
    ## d alpha / d psi from d alpha / d theta and d psi / d theta
    M <- ordered_maps(colnames(X), lev)$jacobian(fit$theta)
    D <- ev$dalpha %*% solve(M)
    n <- length(pd$T)
    unit <- rep.int(seq_len(n), pd$T)
    eta <- panel_eta(fit, fit$theta, ev$alpha)
    w <- panel_weights(fit)
    N <- sum(w)
    tm <- ordered_terms(eta, kap, fit$model)
    XD <- cbind(X, matrix(0, nrow(X), J - 2L)) + D[unit, , drop = FALSE]
    info <- ordered_alpha_info(fit, tm)
    kinds <- ape_kinds(fit)
    est <- double(p * J)
    Jac <- matrix(0, q, p * J)
    C <- matrix(0, n, p * J)        # d (sum of unit i's effects) / d alpha_i
    U <- matrix(0, n, p * J)        # unit i's sum of effects
    for (j in seq_len(p)) {
        cont <- kinds$kind[j] == "continuous"
        if (!cont) {
            grp <- kinds$group[[j]]
            e0 <- eta - drop(X[, grp, drop = FALSE] %*% beta[grp])
            e1 <- e0 + beta[j]
            t0 <- ordered_terms(e0, kap, fit$model)
            t1 <- ordered_terms(e1, kap, fit$model)
            X0 <- X
            X0[, grp] <- 0
            X1 <- X0
            X1[, j] <- 1
            D0 <- cbind(X0, matrix(0, nrow(X), J - 2L)) + D[unit, , drop = FALSE]
            D1 <- cbind(X1, matrix(0, nrow(X), J - 2L)) + D[unit, , drop = FALSE]
        }
        for (c in seq_len(J)) {
            col <- (j - 1L) * J + c
            if (cont) {
                e <- beta[j] * tm$g[, c]
                de <- beta[j] * tm$h[, c]
                G <- de * XD
                G[, j] <- G[, j] + tm$g[, c]
                G[, p + seq_len(J - 2L)] <- G[, p + seq_len(J - 2L)] +
                    beta[j] * cut_slopes(tm, c, J, "g")
            } else {
                e <- t1$P[, c] - t0$P[, c]
                de <- t1$g[, c] - t0$g[, c]
                G <- t1$g[, c] * D1 - t0$g[, c] * D0
                G[, p + seq_len(J - 2L)] <- G[, p + seq_len(J - 2L)] +
                    cut_slopes(t1, c, J, "P") - cut_slopes(t0, c, J, "P")
            }
            est[col] <- sum(w * e) / N
            Jac[, col] <- colSums(w * G) / N
            C[, col] <- rowsum(w * de, unit, reorder = FALSE)[, 1L] / N
            U[, col] <- rowsum(w * e, unit, reorder = FALSE)[, 1L]
        }
    }
    Vp <- t(Jac) %*% V %*% Jac
    ok <- info > 0
    Va <- if (unit_noise) crossprod(C[ok, , drop = FALSE] / sqrt(info[ok]))
          else 0 * Vp
    Vf <- 0 * Vp
    if (!is.null(n_pop)) {
        wu <- rowsum(w, unit, reorder = FALSE)[, 1L]
        Uc <- (U - outer(wu, est)) / N
        Vf <- (n_pop - N_all) / (n_pop - 1) * crossprod(Uc)
    }
    Vt <- Vp + Va + Vf
    term <- rep(colnames(X), each = J)
    category <- rep(lev, p)
    nm <- paste(term, category, sep = ":")
    names(est) <- nm
    dimnames(Vt) <- list(nm, nm)
    structure(list(estimate = est, vcov = Vt, term = term, category = category,
                   kind = stats::setNames(kinds$kind, colnames(X)),
                   levels = lev, sample = sample, nobs_averaged = N,
                   nobs = fit$nobs, nobs_all = N_all, n_pop = n_pop,
                   vcov_type = vtype, clusters = clusters,
                   vcov_R = attr(V, "R"), through = isTRUE(attr(V, "through")),
                   unit_noise = unit_noise, effects = "profile",
                   lag_source = "none", jacobian = Jac,
                   parts = list(coefficients = Vp, alpha = Va, population = Vf),
                   model = fit$model, method = fit$method, dynamic = FALSE,
                   weighted = !is.null(fit$panel$weights), call = call),
              class = c("apes_ordered", "apes"))
}

## One block of effects per covariate, a row per category.
print.summary.apes_ordered <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       signif.stars = getOption("show.signif.stars"),
                                       ...) {
    o <- x$object
    cat("\nAverage partial effects on the probability of each category, ",
        o$model, "\n  ",
        if (o$method == "ML") "maximum likelihood" else "modified profile likelihood",
        " fit: ", apes_sample_label(o), "\n", sep = "")
    tab <- x$coefficients
    for (v in unique(o$term)) {
        at <- o$term == v
        kind <- o$kind[[v]]
        cat("\n", v, if (kind == "continuous") "" else " (discrete change, P at 1 minus P at 0)",
            ":\n", sep = "")
        b <- tab[at, , drop = FALSE]
        rownames(b) <- paste0("P(y = ", o$category[at], ")")
        stats::printCoefmat(b, digits = digits, signif.stars = signif.stars, ...)
    }
    cat(sprintf("\nThe effects on the %d categories sum to zero.\nStandard errors: delta method through the coefficients, the cutpoints and the\n  unit effects alpha_i(psi)%s;\n  the coefficients': %s%s\n",
                length(o$levels),
                if (o$unit_noise) ", plus the estimation noise of each\n  alpha_i given psi"
                else "",
                variance_label(o$vcov_type, o$clusters, o$vcov_R, o$through),
                if (!is.null(o$n_pop))
                    sprintf(";\n  finite-population term for %s observations",
                            format(o$n_pop))
                else ""))
    invisible(x)
}

summary.apes_ordered <- function(object, ...)
    structure(list(coefficients = apes_table(object), object = object),
              class = c("summary.apes_ordered", "summary.apes"))

print.apes_ordered <- function(x, ...) {
    print(summary(x), ...)
    invisible(x)
}

as.data.frame.apes_ordered <- function(x, row.names = NULL, optional = FALSE, ...) {
    out <- as.data.frame.apes(x)
    out$term <- x$term
    out$kind <- unname(x$kind[x$term])
    data.frame(out[1L], category = x$category, out[-1L], row.names = row.names,
               stringsAsFactors = FALSE)
}

tidy.apes_ordered <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
    out <- tidy.apes(x, conf.int = conf.int, conf.level = conf.level)
    out$term <- x$term
    data.frame(out[1L], category = x$category, out[-1L], stringsAsFactors = FALSE)
}

## Each observation's contribution to the gradient of the log-likelihood in
## theta = (beta, tau), its unit effect profiled: with l = log P_y,
## d l / d psi + d l / d alpha (d alpha_i / d theta), d l / d psi mapped to
## theta by d psi / d theta; D the rows' d alpha_i / d theta.  (For
## obs_scores(), which clusters by groups other than the units.)
ordered_obs_scores <- function(fit, eta, D) {
    pd <- fit$panel
    X <- pd$X
    p <- ncol(X)
    J <- length(pd$levels)
    tm <- ordered_terms(eta, c(0, ordered_cuts(fit)), fit$model)
    N <- length(eta)
    y <- pd$y
    obs <- cbind(seq_len(N), y)
    P <- tm$P[obs]
    ## d P_y / d kappa_m = f_m at m = y, -f_m at m = y - 1 (m = 2 .. J - 1)
    dk <- matrix(0, N, J - 2L)
    up <- y >= 2 & y <= J - 1
    dk[cbind(which(up), y[up] - 1L)] <- tm$f[cbind(which(up), y[up])]
    lo <- y - 1 >= 2
    dk[cbind(which(lo), y[lo] - 2L)] <- -tm$f[cbind(which(lo), y[lo] - 1L)]
    M <- ordered_maps(colnames(X), pd$levels)$jacobian(fit$theta)
    dl_eta <- tm$g[obs] / P
    S <- cbind(X * dl_eta, dk / P) %*% M + dl_eta * D
    panel_weights(fit) * S
}

## expected_inverse() of an ordered fit: the expected information of the
## observations about (alpha_i, theta), sum over the categories c of
## u_c u_c' / P_c with u_c the derivative of P_c (g_c for alpha_i, g_c x
## for beta, its cutpoint terms for kappa, mapped to theta), with the unit
## effects partialled out; its inverse on the scale of theta, or with
## `parts` the blocks I_(alpha_i theta) (C) and I_(alpha_i alpha_i) (Iaa).
ordered_expected_inverse <- function(fit, .fn, parts = FALSE) {
    pd <- held_data(fit, .fn)
    X <- pd$X
    J <- length(pd$levels)
    unit <- rep.int(seq_along(pd$T), pd$T)
    eta <- panel_eta(fit, fit$theta, fit$alpha)
    w <- panel_weights(fit)
    tm <- ordered_terms(eta, c(0, ordered_cuts(fit)), fit$model)
    M <- ordered_maps(colnames(X), pd$levels)$jacobian(fit$theta)
    I <- 0
    C <- 0
    Iaa <- 0
    for (c in seq_len(J)) {
        U <- cbind(tm$g[, c] * X, cut_slopes(tm, c, J, "P")) %*% M
        ## a category of probability 0 (underflow) adds nothing
        wc <- ifelse(tm$P[, c] > 0, w / tm$P[, c], 0)
        I <- I + crossprod(U, wc * U)
        C <- C + (wc * tm$g[, c]) * U
        Iaa <- Iaa + wc * tm$g[, c]^2
    }
    C <- rowsum(C, unit, reorder = FALSE)
    Iaa <- drop(rowsum(Iaa, unit, reorder = FALSE))
    if (parts)
        return(list(C = C, Iaa = Iaa))
    V <- inverse_information(-(I - crossprod(C / sqrt(Iaa))))
    if (is.null(V))
        fit_error("the expected information is not positive definite at the estimate")
    V
}
