## The rows of the data behind a fit, the per-unit scores of its criterion,
## and the variances built from them: the inverse Hessian, the sandwich
## over units and the sandwich over coarser clusters.

## ---- the rows of the data ------------------------------------------------

## The frame of the fit's variables over the rows of the data (after
## `subset`), rebuilt as fepanel() built it, and which of its rows the fit
## modelled.
##
## Returns frame (the model frame), y, id, time; rows (frame rows of the
## modelled observations of the units used, in the order of the fit's
## panel); when asked, units (one row per unit of the frame: label and
## status "used", "zeros" or "ones" (modelled binary responses all 0 or
## all 1), or "short" (too few modelled rows)).
fit_rows <- function(fit, units = FALSE) {
    pd <- fit$panel
    env <- fit_env(fit)
    data <- eval(fit$call$data, env)
    if (!is.data.frame(data))
        fit_error("the data of the fit (%s) are no longer available as a data frame",
                  deparse1(fit$call$data))
    parts <- split_formula(fit$formula)
    texpr <- time_expr(eval(fit$call$time, env))
    fr <- fepanel_frame(fit$call, env, parts, texpr, data)
    mf <- fr$frame
    rows <- pd$rows
    if (is.null(rows) || max(rows) > nrow(mf) ||
        !identical(attr(mf, "row.names")[rows], pd$row_names))
        fit_error("the rows of the data no longer match the fit; refit the model on the current data")
    y <- as.double(fr$y)
    id <- fr$id
    out <- list(frame = mf, y = y, id = id, time = fr$time, rows = rows)
    if (!units)
        return(out)
    key <- id_labels(id)
    has <- !is.na(key) & !is.na(y)
    labels <- unique(key[has][order(if (is.object(id)) xtfrm(id)[has] else id[has],
                                    method = "radix")])
    status <- rep("used", length(labels))
    drop <- which(!(labels %in% pd$ids))
    if (length(drop)) {
        status[drop] <- "short"
        if (fit$model != "truncreg") {
            ## the units the fit dropped, by their modelled responses,
            ## found as the fit found them: complete rows, and in a
            ## dynamic panel the rows whose previous period is observed
            pk <- suppressMessages(panel_rows(fr, fit$model, fit$dynamic,
                                              deparse1(parts$covariates[[2L]]),
                                              contrasts = fit$contrasts,
                                              keep_flat = TRUE))
            s <- rowsum(pk$y, rep.int(seq_along(pk$T), pk$T), reorder = FALSE)
            at <- match(labels[drop], pk$ids)
            ok <- !is.na(at) & pk$T[at] >= 2L
            status[drop][ok & s[at] == pk$T[at]] <- "ones"
            status[drop][ok & s[at] == 0] <- "zeros"
        }
    }
    out$units <- data.frame(label = labels, status = status,
                            stringsAsFactors = FALSE)
    out
}

## Where the call of a fit is evaluated again: the frame fepanel() was
## called from, where it found 'data' and 'time' (the formula's
## environment may be another, when the fit was made inside a function).
fit_env <- function(fit) {
    env <- fit$env
    if (is.null(env))
        env <- environment(fit$formula)
    if (is.null(env)) globalenv() else env
}

## The row of the data behind each row of the frame: the frame keeps the
## data's row names (subset may leave rows out).
data_rows <- function(rr, data)
    match(attr(rr$frame, "row.names"), attr(data, "row.names"))

## ---- per-observation terms, per-unit scores and d alpha / d theta --------

## Per observation of a binary model: the probability P, the density f of
## the link and its derivative fp, and h = - d2 l / d eta2, the
## observation's information about eta (on the log scale where the tails
## would lose it).
binary_terms <- function(model, eta, y) {
    if (model == "logit") {
        P <- stats::plogis(eta)
        f <- P * (1 - P)
        return(list(P = P, f = f, fp = f * (1 - 2 * P), h = f))
    }
    P <- stats::pnorm(eta)
    f <- stats::dnorm(eta)
    ## Mills ratios of the two outcomes
    r1 <- exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE))
    r0 <- exp(stats::dnorm(eta, log = TRUE) -
              stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    list(P = P, f = f, fp = -eta * f,
         h = ifelse(y == 1, r1 * (eta + r1), r0 * (r0 - eta)))
}

## The unit effects solved at theta: the profile root of every unit.
alpha_at <- function(fit, theta)
    fit_eval(fit, theta, deriv = 0L, criterion = "PL")$alpha

## The linear predictor of the modelled observations at theta and alpha,
## the offset included.
panel_eta <- function(fit, theta, alpha) {
    pd <- fit$panel
    p <- ncol(pd$X)
    eta <- rep.int(alpha, pd$T) + drop(pd$X %*% theta[seq_len(p)])
    if (!is.null(pd$offset))
        eta <- eta + pd$offset
    eta
}

## The prior weights of the modelled observations (1 when not given).
panel_weights <- function(fit) {
    w <- fit$panel$weights
    if (is.null(w)) rep(1, fit$nobs) else w
}

## d alpha_i / d theta at the fit's estimate (n units x k), from the core.
fit_dalpha <- function(fit)
    fit_eval(fit, deriv = 1L, dalpha = TRUE, criterion = "PL")$dalpha

## Each unit's contribution to the gradient of the fit's criterion at its
## estimate, on the scale of theta (n units x k).
unit_scores <- function(fit)
    fit_eval(fit, deriv = 1L, scores = TRUE)$scores

## ---- variances -------------------------------------------------------------

## theta -> the reported coefficients (sigma in place of log sigma).
coef_jacobian <- function(fit) {
    k <- length(fit$theta)
    d <- rep(1, k)
    if (fit$model == "truncreg")
        d[k] <- exp(fit$theta[k])
    diag(d, k)
}

vcov_types <- c("hessian", "sandwich", "cluster")

## The unit of each cluster: `cluster` as a one-sided formula of variables
## in the data, or a vector with one value per row of the data.  A cluster
## must hold whole units: a grouping that splits a unit's observations
## between clusters has no score to give each part.
cluster_of_units <- function(fit, cluster, .fn) {
    rr <- fit_rows(fit)
    data <- eval(fit$call$data, fit_env(fit))
    if (inherits(cluster, "formula")) {
        if (length(cluster) != 2L)
            input_error("cluster", "'cluster' must be a one-sided formula such as ~ region",
                        .fn = .fn)
        env <- environment(cluster)
        vals <- lapply(attr(stats::terms(cluster), "variables")[-1L],
                       function(e) tryCatch(eval(e, data, env), error = function(err)
                           input_error("cluster", "'cluster' cannot be evaluated in the data of the fit: %s",
                                       conditionMessage(err), .fn = .fn)))
        g <- if (length(vals) == 1L) vals[[1L]]
             else interaction(vals, drop = TRUE)
    } else {
        g <- cluster
    }
    if (is.null(g) || !is.atomic(g) || NROW(g) != nrow(data))
        input_error("cluster", "'cluster' must be a one-sided formula or a vector with one value per row of the data (%d rows)",
                    nrow(data), .fn = .fn)
    g <- g[data_rows(rr, data)[rr$rows]]
    if (anyNA(g))
        input_error("cluster", "'cluster' is missing for some modelled observations",
                    .fn = .fn)
    unit <- rep.int(seq_along(fit$panel$T), fit$panel$T)
    gu <- g[!duplicated(unit)]
    split <- which(g != gu[unit])
    if (length(split))
        input_error("cluster", "'cluster' splits unit '%s' between clusters; the clusters must nest the units (every unit in one cluster)",
                    fit$panel$ids[unit[split[1L]]], .fn = .fn)
    gu
}

## The variance of the coefficients of a fit: "hessian", the inverse of
## minus the Hessian of the maximised criterion; "sandwich",
## H^-1 (sum_i s_i s_i') H^-1 G / (G - 1) over the G units; "cluster", the
## same with the scores summed within each cluster of units.
fit_vcov <- function(fit, type = "hessian", cluster = NULL, .fn = "vcov") {
    if (is.matrix(type)) {
        k <- length(fit$coefficients)
        if (!is.numeric(type) || !identical(dim(type), c(k, k)))
            input_error("vcov", "a matrix given as 'vcov' must be %d x %d", k, k,
                        .fn = .fn)
        dimnames(type) <- list(names(fit$coefficients), names(fit$coefficients))
        return(type)
    }
    if (!is.null(fit$correction))
        return(corrected_vcov(fit, type, cluster, .fn))
    if (is.null(type))
        type <- if (is.null(cluster)) "hessian" else "cluster"
    if (!is.character(type) || length(type) != 1L || !(type %in% vcov_types))
        input_error("type", "'type' must be one of %s", quoted(vcov_types),
                    .fn = .fn)
    if (type == "cluster" && is.null(cluster))
        input_error("cluster", "type = \"cluster\" needs 'cluster', e.g. cluster = ~ region",
                    .fn = .fn)
    if (type != "cluster" && !is.null(cluster))
        input_error("cluster", "'cluster' is used with type = \"cluster\" only",
                    .fn = .fn)
    if (type == "hessian")
        return(if (identical(fit$method, "PCML")) structure(fit$vcov, type = "two-step")
               else fit$vcov)
    if (fit$method %in% c("CML", "PCML"))
        input_error("type", "a conditional fit has the model-based variance only (type = \"hessian\")",
                    .fn = .fn)
    S <- unit_scores(fit)
    if (type == "cluster") {
        g <- cluster_of_units(fit, cluster, .fn)
        S <- rowsum(S, g)
    }
    G <- nrow(S)
    if (G < 2L)
        input_error("cluster", "the sandwich needs at least two clusters", .fn = .fn)
    B <- fit$vcov_theta
    V <- B %*% crossprod(S) %*% B * (G / (G - 1))
    J <- coef_jacobian(fit)
    V <- J %*% V %*% t(J)
    dimnames(V) <- list(names(fit$coefficients), names(fit$coefficients))
    structure(V, type = type, clusters = G)
}

## A short description of a variance type, for printed output.
vcov_label <- function(type, clusters = NULL) {
    switch(type,
           hessian = "inverse Hessian of the maximised criterion",
           `two-step` = "two-step sandwich, the first step's variability included",
           sandwich = sprintf("sandwich over %d units, factor G/(G-1)", clusters),
           cluster = sprintf("clustered by %d groups of units, factor G/(G-1)",
                             clusters),
           user = "supplied by the user")
}

vcov.fepanel <- function(object, type = c("hessian", "sandwich", "cluster"),
                         cluster = NULL, ...) {
    if (identical(type, vcov_types))
        type <- NULL
    V <- fit_vcov(object, type, cluster, .fn = "vcov.fepanel")
    attr(V, "type") <- NULL
    attr(V, "clusters") <- NULL
    V
}

## ---- sandwich methods ------------------------------------------------------

## One row per row of the data (the rows with missing values left out, as
## na.action says): a unit's score on its first modelled row, zero on every
## other row, so that sums within units, or within any grouping that nests
## them, are the unit scores; the units dropped without information, and
## the first periods of dynamic units, contribute nothing.
estfun.fepanel <- function(x, ...) {
    rr <- fit_rows(x)
    ## the scores of the coefficients: d theta / d coef is diagonal
    S <- sweep(unit_scores(x), 2L, diag(coef_jacobian(x)), "/")
    ef <- matrix(0, nrow(rr$frame), ncol(S),
                 dimnames = list(rownames(rr$frame), names(x$coefficients)))
    start <- c(1L, cumsum(x$panel$T)[-length(x$panel$T)] + 1L)
    ef[rr$rows[start], ] <- S
    if (!is.null(x$na.action))
        ef <- ef[-x$na.action, , drop = FALSE]
    ef
}

## sandwich() divides the bread by the number of rows of estfun().
bread.fepanel <- function(x, ...) {
    J <- coef_jacobian(x)
    n <- nrow(fit_rows(x)$frame) - length(x$na.action)
    B <- J %*% x$vcov_theta %*% t(J)
    dimnames(B) <- list(names(x$coefficients), names(x$coefficients))
    B * n
}
