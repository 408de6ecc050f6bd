## The R implementation of the penalised partial effects that the core
## replaced, kept as the reference of the tests: central differences for
## every derivative, the unit effects by a vectorised bracketed Newton
## search.  Its functions see the package's internals, whose panel of every
## unit and unit roots (effects_panel_fit(), unit_roots(), unit_quantities())
## it shares with the bootstrap.
apes_reference <- local({
## ---- the unit effects ---------------------------------------------------------

## d alpha_i / d psi (one row per unit) by the implicit function theorem on
## the (adjusted) score: minus dG / d psi over dG / d alpha, both by central
## differences at the root.
unit_root_derivative <- function(ep, alpha, psi, adjusted = TRUE, h = 1e-6) {
    G <- function(a, ps) unit_quantities(ep, a, ps, adjusted)$G
    ok <- is.finite(alpha)
    a <- ifelse(ok, alpha, 0)
    dGa <- (G(a + h, psi) - G(a - h, psi)) / (2 * h)
    d <- vapply(seq_along(psi), function(j) {
        e <- h * max(1, abs(psi[j]))
        up <- psi; up[j] <- up[j] + e
        dn <- psi; dn[j] <- dn[j] - e
        -(G(a, up) - G(a, dn)) / (2 * e) / dGa
    }, double(ep$n))
    d <- matrix(d, ep$n, length(psi))
    d[!ok, ] <- 0
    d
}

## ---- the partial effects ---------------------------------------------------

## One effect per column j of X: kind "continuous" (psi_j f(eta)), or a
## discrete change ("binary", "level", "lag") that switches the columns of
## group (the dummies of a factor, or the column alone) from 0 to column j
## on.  Returns per row h, h' and h'' in alpha, and the change of h' with
## the observed lag (for the covariance with the score).  `lag` replaces
## the observed lags.
effect_rows <- function(ep, alpha, psi, j, kind, group = j, lag = NULL) {
    model <- ep$model
    F <- link_cdf(model)
    o <- panel_offset(ep, psi)
    p <- ncol(ep$X)
    a <- alpha[ep$unit]
    if (is.null(lag))
        lag <- if (ep$dynamic) ep$X[, p] else 0
    if (kind == "continuous") {
        e0 <- a + o$off
        l <- link_terms(model, e0 + o$gamma * lag, deriv2 = TRUE)
        dl <- if (ep$dynamic)
                  psi[j] * (link_terms(model, e0 + o$gamma)$f1 -
                            link_terms(model, e0)$f1)
              else 0
        return(list(h = psi[j] * l$f, h1 = psi[j] * l$f1, h2 = psi[j] * l$f2,
                    dlag = dl))
    }
    if (kind == "lag") {
        e0 <- a + o$off
        l0 <- link_terms(model, e0, deriv2 = TRUE)
        l1 <- link_terms(model, e0 + o$gamma, deriv2 = TRUE)
        return(list(h = F(e0 + o$gamma) - F(e0), h1 = l1$f - l0$f,
                    h2 = l1$f1 - l0$f1, dlag = 0))
    }
    ## the covariates' eta with the group off, then with column j on
    Xg <- ep$X[, group, drop = FALSE]
    base <- a + o$off - drop(Xg %*% psi[group])
    at <- function(lagv) {
        e0 <- base + o$gamma * lagv
        l0 <- link_terms(model, e0, deriv2 = TRUE)
        l1 <- link_terms(model, e0 + psi[j], deriv2 = TRUE)
        list(h = F(e0 + psi[j]) - F(e0), h1 = l1$f - l0$f, h2 = l1$f1 - l0$f1)
    }
    r <- at(lag)
    r$dlag <- if (ep$dynamic) at(1)$h1 - at(0)$h1 else 0
    r
}

## Per unit, the effect summed over the unit's observations at alpha and
## psi: corrected for the variance of the root (corrected = TRUE) or the
## plain plug-in.  Units with an infinite effect contribute 0.  With
## flat = TRUE the expected contribution the unit would make with a
## constant response is taken off (see flat_terms()), also corrected.
## Returns H, its derivative H1 in alpha at first order, and (flat) the
## variance of the unit's selection term.
effect_sums <- function(ep, alpha, psi, j, kind, group, corrected, uq = NULL,
                        flat = FALSE) {
    ok <- is.finite(alpha)
    a <- ifelse(ok, alpha, 0)
    r <- effect_rows(ep, a, psi, j, kind, group)
    H <- sum_by_unit(r$h, ep$unit, ep$n)
    H1 <- sum_by_unit(r$h1, ep$unit, ep$n)
    if (corrected) {
        if (is.null(uq))
            uq <- unit_quantities(ep, a, psi, TRUE)
        H <- H - (0.5 * sum_by_unit(r$h2, ep$unit, ep$n) +
                  sum_by_unit(r$dlag * uq$Dprev, ep$unit, ep$n)) / uq$I
    }
    vsel <- 0
    if (flat) {
        h <- 1e-3
        ft <- flat_terms(ep, a, psi, j, kind, group)
        m_up <- flat_terms(ep, a + h, psi, j, kind, group)$m
        m_dn <- flat_terms(ep, a - h, psi, j, kind, group)$m
        m1 <- (m_up - m_dn) / (2 * h)
        m2 <- (m_up - 2 * ft$m + m_dn) / (h * h)
        H <- H - ft$m + 0.5 * m2 / uq$I
        H1 <- H1 - m1
        ## Var(1{constant} G_i) and its covariance with the root's noise
        vsel <- ft$P0 * ft$G0^2 + ft$P1 * ft$G1^2 - ft$m^2 -
            2 * H1 * (ft$P0 * ft$U0 * ft$G0 + ft$P1 * ft$U1 * ft$G1) / uq$I
    }
    list(H = ifelse(ok, H, 0), H1 = ifelse(ok, H1, 0), vsel = vsel)
}

## The probabilities P0, P1 of the unit's all-0 and all-1 response
## sequences, the effect summed over the unit at the lags of each (G0,
## G1), the score on each (U0, U1), and m = P0 G0 + P1 G1: the expected
## contribution to the APE of the units whose response does not vary.
flat_terms <- function(ep, alpha, psi, j, kind, group) {
    Fl <- link_cdf(ep$model)
    o <- panel_offset(ep, psi)
    a <- alpha[ep$unit]
    out <- list()
    for (s in 0:1) {
        lag <- if (ep$dynamic) ifelse(ep$restart, ep$X[, ncol(ep$X)], s) else 0
        eta <- a + o$off + o$gamma * lag
        P <- exp(sum_by_unit(Fl(eta, lower.tail = s == 1, log.p = TRUE),
                             ep$unit, ep$n))
        G <- sum_by_unit(effect_rows(ep, alpha, psi, j, kind, group,
                                     lag = if (ep$dynamic) lag)$h,
                         ep$unit, ep$n)
        U <- sum_by_unit(link_terms(ep$model, eta, rep(s, length(eta)))$u,
                         ep$unit, ep$n)
        out[paste0(c("P", "G", "U"), s)] <- list(P, G, U)
    }
    out$m <- out$P0 * out$G0 + out$P1 * out$G1
    out
}

## The average partial effects of the columns `which` of X with their
## delta-method variance.  effects: "penalised" (the adjusted roots and the
## corrected sums) or "profile" (the profile roots, plain plug-in).
## units: "kept" averages over the units the fit used, "all" over every
## unit of ep.  V is the variance of psi; kinds and groups as in
## effect_rows().  alpha0 starts the unit solves.
ape_effects <- function(ep, psi, V, kinds, groups, effects = "penalised",
                        units = "kept", alpha0 = NULL, which = seq_along(kinds),
                        corrected = effects == "penalised", progress = FALSE) {
    adjusted <- effects == "penalised"
    if (is.null(alpha0))
        alpha0 <- effects_start(ep, psi)
    alpha <- unit_roots(ep, psi, alpha0, adjusted)
    if (!adjusted)
        alpha[!ep$kept] <- ifelse(mean_response(ep)[!ep$kept] > 0.5, Inf, -Inf)
    dalpha <- unit_root_derivative(ep, alpha, psi, adjusted)
    ok <- is.finite(alpha)
    a <- ifelse(ok, alpha, 0)
    uq <- unit_quantities(ep, a, psi, adjusted)
    ## the kept units' average from the corrected sums of every unit less
    ## their expected contribution with a constant response
    flat <- corrected && units == "kept"
    sel <- if (units == "all" || flat) rep(TRUE, ep$n) else ep$kept
    N <- sum(ep$T[if (units == "all") sel else ep$kept])
    k <- length(which)
    est <- double(k)
    J <- matrix(0, length(psi), k)
    Va <- double(k)
    contrib <- matrix(0, ep$n, k)
    bar <- NULL
    if (progress) {
        ## one step per effect, each a pass of central differences
        bar <- utils::txtProgressBar(min = 0, max = k, style = 3, file = stderr())
        on.exit(close(bar), add = TRUE)
    }
    for (m in seq_len(k)) {
        if (!is.null(bar))
            utils::setTxtProgressBar(bar, m - 1L)
        j <- which[m]
        sums <- function(al, ps, q = NULL)
            effect_sums(ep, al, ps, j, kinds[j], groups[[j]], corrected, q,
                        flat)$H
        s <- effect_sums(ep, alpha, psi, j, kinds[j], groups[[j]], corrected, uq,
                         flat)
        H <- s$H
        contrib[, m] <- H
        est[m] <- sum(H[sel]) / N
        ## d/d psi at fixed alpha, and d/d alpha, by central differences
        hh <- 1e-4
        dHa <- (sums(alpha + hh, psi) - sums(alpha - hh, psi)) / (2 * hh)
        for (l in seq_along(psi)) {
            e <- hh * max(1, abs(psi[l]))
            up <- psi; up[l] <- up[l] + e
            dn <- psi; dn[l] <- dn[l] - e
            dHp <- (sums(alpha, up) - sums(alpha, dn)) / (2 * e)
            J[l, m] <- sum((dHp + dHa * dalpha[, l])[sel & ok]) / N
        }
        ## the noise of each effect given psi
        Va[m] <- sum((s$H1^2 / uq$I + s$vsel)[sel & ok]) / N^2
    }
    Vp <- t(J) %*% V %*% J
    vc <- Vp + diag(Va, k)
    list(estimate = est, vcov = vc, J = J, parts = list(coefficients = Vp,
         alpha = diag(Va, k)), alpha = alpha, dalpha = dalpha,
         info = uq$I, contributions = contrib, nobs_averaged = N)
}

mean_response <- function(ep) sum_by_unit(ep$y, ep$unit, ep$n) / ep$T

## apes() with effects = "penalised": the estimate and its variance parts
## from ape_effects() over the panel of every unit.
apes_penalised <- function(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                           vtype, clusters, call, progress = FALSE) {
    ep <- effects_panel_fit(fit)
    r <- ape_effects(ep, fit$theta[seq_len(ncol(ep$X))], V, kinds$kind,
                     kinds$group, "penalised",
                     if (sample == "all") "all" else "kept",
                     progress = progress)
    k <- length(kinds$kind)
    est <- r$estimate
    N <- r$nobs_averaged
    ## the corrections on the log scale of the total: the plug-in total K0
    ## (over the kept units, the sum over every unit of the effect less its
    ## expected contribution with a constant response, in a static panel
    ## sum_i P_i(varying) G_i) has the coefficient's sign; the corrected
    ## total K is reported as K0 exp((K - K0) / K0), which keeps it.  Where
    ## a dynamic panel's K0 has the other sign, the kept units' plug-in
    ## takes its place.
    psi <- fit$theta[seq_len(ncol(ep$X))]
    scale <- rep(1, k)
    for (j in seq_len(k)) {
        H0 <- effect_sums(ep, r$alpha, psi, j, kinds$kind[j], kinds$group[[j]],
                          FALSE)$H
        K0 <- sum(H0)
        if (sample == "estimation")
            K0 <- K0 - sum(flat_terms(ep, r$alpha, psi, j, kinds$kind[j],
                                      kinds$group[[j]])$m)
        if (sign(K0) != sign(psi[j]))
            K0 <- sum(H0[ep$kept])
        if (K0 == 0) {
            scale[j] <- 0
            est[j] <- 0
            next
        }
        scale[j] <- exp(est[j] * N / K0 - 1)
        est[j] <- K0 * scale[j] / N
    }
    D <- diag(scale, k)
    Vp <- D %*% r$parts$coefficients %*% D
    Va <- if (unit_noise) D %*% r$parts$alpha %*% D else 0 * diag(k)
    Vf <- 0
    if (!is.null(n_pop)) {
        ## the units are a sample of a population of n_pop observations
        w <- if (sample == "all") ep$T else ep$T * ep$kept
        U <- (r$contributions %*% D - outer(w, est)) / N
        Vf <- (n_pop - N_all) / (n_pop - 1) * crossprod(U)
    }
    Vt <- Vp + Va + Vf
    nm <- colnames(fit$panel$X)
    names(est) <- nm
    dimnames(Vt) <- list(nm, nm)
    structure(list(estimate = est, vcov = Vt,
                   kind = stats::setNames(kinds$kind, nm), sample = sample,
                   nobs_averaged = N, nobs = fit$nobs, nobs_all = N_all,
                   n_pop = n_pop, vcov_type = vtype, clusters = clusters,
                   unit_noise = unit_noise, effects = "penalised",
                   alpha = stats::setNames(r$alpha, ep$ids),
                   parts = list(coefficients = Vp, alpha = Va, population = Vf),
                   model = fit$model, method = fit$method,
                   dynamic = fit$dynamic, call = call),
              class = "apes")
}

environment()
}, envir = new.env(parent = asNamespace("brevanto")))

## The R implementation of the posterior partial effects that the core
## replaced, kept as the reference of the tests: the grid's likelihoods,
## posteriors and effect sums on matrices; the grid's weights at the
## likelihood's maximum (the core's solver, whose optimality the boot
## tests check on its own), the jackknife's folds solved to their maximum
## from one Newton step towards it,
## or after a given number of EM steps from equal weights (steps); the
## Jacobian by central differences of the whole estimator, the weights
## solved again at each psi.
## posterior_reference(fit, sample, steps) is its apes() for an unweighted
## binary fit with the Hessian variance.
posterior_reference <- local({
## One evaluation at psi: per unit the posterior means of the effect sums
## (EH) and, over the set, sum_i E[H_i H_i']; the grid's weights and the
## EM steps taken (steps: NULL the maximum, else exactly that many EM
## steps); jack: the jackknife of the weights.
posterior_pass <- function(pp, psi, set, steps = NULL, jack = TRUE) {
    model <- pp$model
    p <- length(psi)
    X <- pp$X
    y <- pp$y
    unit <- pp$unit
    F <- link_cdf(model)
    kind <- pp$kinds$kind
    grid <- posterior_grid(model)
    K <- length(grid)
    E <- outer(drop(pp$Dv %*% psi) + pp$off, grid, `+`)     # rows x grid
    ll <- rowsum(link_logp(model, E, TRUE) * y + link_logp(model, E, FALSE) * (1 - y),
                 unit, reorder = FALSE)
    L <- exp(ll - apply(ll, 1L, max))
    ## EM for the weights of each group's grid
    Gm <- outer(pp$g, seq_len(max(pp$g)), `==`) + 0
    ng <- pmax(colSums(Gm), 1)
    W <- matrix(1 / K, ncol(Gm), K)
    lik <- -Inf
    it <- 0L
    solve_w <- function(L, g, W) {
        r <- .Call(C_core_grid_em, L, as.integer(g), W, 1L)
        stopifnot(r$converged)
        r$W
    }
    if (is.null(steps))
        W <- solve_w(L, pp$g, W)
    else repeat {
        M <- L * (Gm %*% W)
        if (it >= steps)
            break
        W <- crossprod(Gm, M / rowSums(M)) / ng
        it <- it + 1L
    }
    M <- L * (Gm %*% W)
    s <- rowSums(M)
    P <- M / s
    Hs <- vector("list", p)
    for (j in seq_len(p)) {
        h <- if (kind[j] == "continuous") {
                 psi[j] * (if (model == "logit") stats::dlogis(E) else stats::dnorm(E))
             } else {
                 grp <- if (kind[j] == "lag") j else pp$kinds$group[[j]]
                 A0 <- E - drop(X[, grp, drop = FALSE] %*% psi[grp])
                 F(A0 + psi[j]) - F(A0)
             }
        Hs[[j]] <- rowsum(h, unit, reorder = FALSE)
    }
    EH <- vapply(Hs, function(H) rowSums(P * H), double(nrow(P)))
    if (!is.matrix(EH))
        EH <- matrix(EH, nrow(P))
    Ps <- P * set
    HH <- matrix(0, p, p)
    for (j in seq_len(p))
        for (l in seq_len(j))
            HH[j, l] <- HH[l, j] <- sum(Ps * Hs[[j]] * Hs[[l]])
    ## the estimated distribution's own noise, which moves every unit's
    ## posterior at once: a delete-a-group jackknife of the weights (each
    ## tenth of the units left out in turn, EM from the weights in hand),
    ## every unit's posterior re-read under each and summed over the set
    Vw <- matrix(0, p, p)
    if (jack) {
        fold <- (seq_len(nrow(L)) - 1L) %% 10L + 1L
        Hset <- lapply(Hs, function(H) H * set)
        est_w <- function(Wj) {
            Mj <- L * (Gm %*% Wj)
            Pj <- Mj / rowSums(Mj)
            vapply(Hset, function(H) sum(Pj * H), 0)
        }
        J <- t(vapply(seq_len(10L), function(b) {
            keep <- fold != b
            Lb <- L[keep, , drop = FALSE]
            Gb <- Gm[keep, , drop = FALSE]
            nb <- pmax(colSums(Gb), 1)
            Wb <- W
            if (is.null(steps)) {
                ## one Newton step of the fold's maximum from the full one:
                ## C_b v = (n_f W - S_b) / n_b on W's support, dW = W v
                for (j in seq_len(nrow(W))) {
                    S <- which(W[j, ] > 0)
                    out <- keep & pp$g == j
                    inn <- !keep & pp$g == j
                    nout <- max(sum(out), 1)
                    Cb <- crossprod(P[out, S, drop = FALSE]) / nout
                    rhs <- (sum(inn) * W[j, S] - colSums(P[inn, S, drop = FALSE])) / nout
                    e <- eigen(Cb, symmetric = TRUE)
                    keep_e <- e$values > 1e-10 * max(e$values)
                    v <- e$vectors[, keep_e, drop = FALSE] %*%
                        (crossprod(e$vectors[, keep_e, drop = FALSE], rhs) / e$values[keep_e])
                    w <- numeric(ncol(W))
                    w[S] <- pmax(W[j, S] * (1 + drop(v)), 0)
                    Wb[j, ] <- w / sum(w)
                }
                ## and from there to the fold's maximum
                Wb <- solve_w(Lb, pp$g[keep], Wb)
            } else for (k in seq_len(100L)) {
                Mb <- Lb * (Gb %*% Wb)
                Wb <- crossprod(Gb, Mb / rowSums(Mb)) / nb
            }
            est_w(Wb)
        }, double(p)))
        J <- matrix(J, ncol = p)
        Jc <- sweep(J, 2L, colMeans(J))
        Vw <- 0.9 * crossprod(Jc)
    }
    list(EH = EH, HH = HH, Vw = Vw, W = W, steps = it, P = P, grid = grid)
}

apes_posterior_reference <- function(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                           vtype, clusters, call, steps) {
    pr <- penalised_rows(fit)
    dyn <- fit$dynamic
    p <- ncol(pr$X)
    psi <- fit$theta[seq_len(p)]
    n <- length(pr$T)
    unit <- rep.int(seq_len(n), pr$T)
    X <- pr$X
    ## d e / d psi: the covariates' deviations from their unit means (the
    ## lag as it is), and the offset's deviations
    Dv <- X - (rowsum(X, unit, reorder = FALSE) / pr$T)[unit, , drop = FALSE]
    if (dyn)
        Dv[, p] <- X[, p]
    off <- if (is.null(pr$offset)) 0 else
               pr$offset - (rowsum(pr$offset, unit, reorder = FALSE) / pr$T)[unit]
    first <- cumsum(c(1L, pr$T))[seq_len(n)]
    pp <- list(model = fit$model, X = X, y = pr$y, unit = unit, n = n, Dv = Dv,
               off = off, kinds = kinds,
               ## one distribution of mu per start of the chain
               g = if (dyn) as.integer(X[first, p]) + 1L else rep(1L, n))
    set <- if (sample == "estimation") pr$kept else rep(TRUE, n)
    N <- sum(pr$T[set])
    r <- posterior_pass(pp, psi, set, steps)
    est <- colSums(r$EH[set, , drop = FALSE]) / N
    J <- matrix(0, p, p)
    for (l in seq_len(p)) {
        h <- 1e-4 * max(1, abs(psi[l]))
        e <- h * (seq_len(p) == l)
        up <- posterior_pass(pp, psi + e, set, steps, FALSE)$EH
        dn <- posterior_pass(pp, psi - e, set, steps, FALSE)$EH
        J[l, ] <- colSums((up - dn)[set, , drop = FALSE]) / (2 * h * N)
    }
    Vp <- t(J) %*% V[seq_len(p), seq_len(p), drop = FALSE] %*% J
    Va <- if (unit_noise) (r$HH - crossprod(r$EH[set, , drop = FALSE]) + r$Vw) / N^2
          else 0 * diag(p)
    U <- if (!is.null(n_pop)) (r$EH * set - outer(pr$T * set, est)) / N
    new_apes(fit, est, Vp, Va, U, kinds, sample, N, N_all, n_pop, vtype,
             clusters, unit_noise, "posterior", J, call,
             list(mu = stats::setNames(drop(r$P %*% r$grid), pr$ids),
                  prior = list(grid = r$grid, weights = r$W)))
}

function(fit, sample = "estimation", steps = NULL) {
    kinds <- ape_kinds(fit)
    V <- fit_vcov(fit, NULL, NULL, .fn = "apes")
    N_all <- fit$nobs + dropped_obs(fit)
    apes_posterior_reference(fit, V, kinds, sample, NULL, N_all, TRUE,
                             "hessian", NULL, NULL, steps)
}
}, envir = new.env(parent = asNamespace("brevanto")))
