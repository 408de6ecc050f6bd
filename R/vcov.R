## The rows of the data behind a fit, the per-unit scores of its criterion,
## and the variances built from them: the inverse Hessian, the sandwich
## over units and the sandwich over coarser clusters.

## ---- the rows of the data ------------------------------------------------

## The panel a fit holds, for the methods that read its rows; a fit whose
## rows stayed on the workers of a cluster has none.
held_data <- function(fit, what) {
    ## the rows themselves are known for every estimator, and the scores
    ## of single observations of a BUC fit (buc_obs_scores())
    if (fit$method %in% conditional_methods &&
        !(what %in% c("model.matrix.fepanel", "model.frame.fepanel")) &&
        !(fit$method == "BUC" && what %in% c("estfun.fepanel", "bread.fepanel")))
        check_unit_effects(fit, what)
    if (is.null(fit$panel))
        input_error("object", "%s needs the rows of the panel, which stayed on the workers of the cluster (the fit was made from worker_data()); refit with the data in this session",
                    what, .fn = what)
    fit$panel
}

## The frame rows (after 'subset') behind the modelled observations, in
## panel order, their names, and the number of frame rows.
fit_rows <- function(fit, what = "this method") {
    pd <- held_data(fit, what)
    fn <- held_row_names(pd)
    list(rows = pd$rows, names = fn[pd$rows], n_frame = length(fn),
         frame_names = fn)
}

## The model frame of the fit rebuilt from its data, where the call's data
## are still to be had and still match the fit; NULL otherwise.
replay_frame <- function(fit) {
    env <- fit_env(fit)
    data <- tryCatch(eval(fit$call$data, env), error = function(e) NULL)
    if (!is.data.frame(data) || is.null(fit$panel))
        return(NULL)
    fr <- tryCatch({
        parts <- split_formula(fit$formula)
        fepanel_frame(fit$call, env, parts, fit$panel$time_expr, data)
    }, error = function(e) NULL)
    if (is.null(fr) || !identical(as.character(attr(fr$frame, "row.names")),
                                  held_row_names(fit$panel)))
        return(NULL)
    list(frame = fr$frame, data = data, fr = fr)
}

## Where the call of a fit is evaluated again: the frame fepanel() was
## called from (the formula's environment may be another, when the fit
## was made inside a function).
fit_env <- function(fit) {
    env <- environment(fit$formula)
    if (is.null(env)) globalenv() else env
}

## ---- per-observation terms, per-unit scores and d alpha / d theta --------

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
    if (!is.null(fit$jacobian))
        return(fit$jacobian)
    k <- length(fit$theta)
    d <- rep(1, k)
    if (fit$model == "truncreg")
        d[k] <- exp(fit$theta[k])
    diag(d, k)
}

vcov_types <- c("hessian", "sandwich", "cluster")

## The clustering of the modelled observations (in panel order): one
## vector of groups per clustering variable.  `cluster` is a one-sided
## formula, each of whose terms is one clustering variable (~ id + year
## clusters two ways; ~ interaction(firm, year) one way), a vector, or a
## list or data frame of vectors.  The formula's variables are read from
## `data` where it is given, else from what the fit holds (its unit and
## time variables), else from the fit's data where they can still be
## found.  A vector has one value per row of the data (after 'subset') or
## per modelled observation, in the order of the data.
cluster_groups <- function(fit, cluster, .fn, data = NULL) {
    pd <- held_data(fit, .fn)
    rr <- fit_rows(fit, .fn)
    unit <- rep.int(seq_along(pd$T), pd$T)
    if (inherits(cluster, "formula")) {
        if (length(cluster) != 2L)
            input_error("cluster", "a clustering must be a one-sided formula such as ~ region or ~ id + year",
                        .fn = .fn)
        vars <- all.vars(cluster)
        env <- environment(cluster)
        terms <- as.list(attr(stats::terms(cluster), "variables"))[-1L]
        if (!length(terms))
            input_error("cluster", "the clustering formula names no variable", .fn = .fn)
        ev <- function(src, rows) {
            gs <- lapply(terms, function(e) {
                g <- tryCatch(eval(e, src, env), error = function(err)
                    input_error("cluster", "the clustering cannot be evaluated: %s",
                                conditionMessage(err), .fn = .fn))
                if (!is.atomic(g) || NROW(g) != NROW(src[[1L]]))
                    input_error("cluster", "the clustering must give one value per row",
                                .fn = .fn)
                g[rows]
            })
            stats::setNames(gs, vapply(terms, deparse1, ""))
        }
        own <- list()
        if (!is.null(pd$id_name)) own[[pd$id_name]] <- pd$ids[unit]
        if (!is.null(pd$time_name) && !is.null(pd$time)) own[[pd$time_name]] <- pd$time
        if (!is.null(data)) {
            if (!is.data.frame(data))
                input_error("data", "'data' must be a data frame", .fn = .fn)
            at <- match(rr$names, rownames(data))
            if (anyNA(at))
                input_error("data", "'data' must hold the rows of the fit's data, with their row names",
                            .fn = .fn)
            gs <- ev(data, at)
        } else if (all(vars %in% names(own))) {
            gs <- ev(as.data.frame(own[vars], stringsAsFactors = FALSE),
                     seq_len(pd$nobs))
        } else {
            rp <- replay_frame(fit)
            if (is.null(rp))
                input_error("cluster", "the fit's data are gone or changed, and it holds %s only, not %s; give the clustering as a vector, or the data as 'data ='",
                            if (length(own)) paste("its", if (length(own) > 1L) "unit and time variables" else "unit variable", quoted(names(own)))
                            else "no variable by name",
                            quoted(setdiff(vars, names(own))), .fn = .fn)
            gs <- ev(rp$data, match(rr$names, rownames(rp$data)))
        }
    } else {
        vecs <- if (is.list(cluster)) cluster else list(cluster)
        if (!length(vecs) || !all(vapply(vecs, function(v) is.atomic(v) && !is.null(v), NA)))
            input_error("cluster", "a clustering must be a one-sided formula, a vector, or a list of vectors",
                        .fn = .fn)
        ## a variable named as a string, as in cluster = "id"
        if (is.character(cluster) && length(cluster) == 1L && rr$n_frame > 1L)
            input_error("cluster", "a clustering variable is named by a one-sided formula, as in cluster = ~ %s; a vector gives one value per row",
                        cluster, .fn = .fn)
        gs <- lapply(vecs, function(v) {
            if (length(v) == rr$n_frame) v[rr$rows]
            else if (length(v) == pd$nobs) v[order(order(rr$rows))]
            else input_error("cluster", "a clustering vector must have one value per row of the data (%d rows) or per modelled observation (%d)",
                             rr$n_frame, pd$nobs, .fn = .fn)
        })
        names(gs) <- if (is.null(names(vecs))) rep("", length(gs)) else names(vecs)
    }
    if (any(vapply(gs, anyNA, NA)))
        input_error("cluster", "the clustering is missing for some modelled observations",
                    .fn = .fn)
    gs
}

## Whether `cluster` is the formula of the fit's unit variable, ~ id.
by_units <- function(fit, cluster)
    inherits(cluster, "formula") && length(cluster) == 2L &&
        identical(cluster[[2L]], split_formula(fit$formula)$id)

## The default clustering of a fit made with cluster = ~ g, resolved at
## the fit from what it holds or from its data.
default_clustering <- function(fit, cluster) {
    ## a conditional fit has the variance its estimator gives, or none
    if (fit$method %in% conditional_methods) {
        fit_vcov(fit, "cluster", cluster, "fepanel")
        return(list(formula = cluster, groups = NULL))
    }
    list(formula = cluster,
         groups = if (!(is.null(fit$panel) && by_units(fit, cluster)))
                      cluster_groups(fit, cluster, "fepanel"))
}

## Each modelled observation's contribution to the gradient of the fit's
## criterion at its estimate, on the scale of theta (panel order), with
## each unit effect profiled: (x_it + d alpha_i / d theta) d l_it / d eta,
## and for the truncated regression the direct term d l_it / d log sigma.
## Their sums within units are the unit scores of the likelihood.  The
## modified criterion's adjustment is a per-unit term with no share in a
## single observation; it is spread evenly over the unit's observations,
## so that the sums within units stay the unit scores of the criterion.
obs_scores <- function(fit, .fn, information = "observed") {
    pd <- held_data(fit, .fn)
    unit <- rep.int(seq_along(pd$T), pd$T)
    k <- length(fit$theta)
    D <- effects_slope(fit, information, .fn)[unit, , drop = FALSE]
    eta <- panel_eta(fit, fit$theta, fit$alpha)
    w <- panel_weights(fit)
    y <- pd$y
    if (fit$model %in% ordered_models) {      # R/apes-ordered.R
        S <- ordered_obs_scores(fit, eta, D)
    } else if (fit$model == "truncreg") {
        sigma <- exp(fit$theta[k])
        z <- eta / sigma
        lam <- exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
        r <- (y - eta) / sigma
        u <- w * (r - lam) / sigma
        S <- (cbind(pd$X, 0) + D) * u
        S[, k] <- S[, k] + w * (r * r - 1 + lam * z)
    } else {
        u <- link_terms(fit$model, eta, y)$u
        S <- (pd$X + D) * (w * u)
    }
    if (fit$method == "MPL") {
        R <- unit_scores(fit) - rowsum(S, unit, reorder = FALSE)
        S <- S + R[unit, , drop = FALSE] / pd$T[unit]
    }
    S
}

## d alpha_i / d theta (n units x k): of the profile roots, or with
## information = "expected" its analogue in the expected information,
## - I_(alpha_i theta) / I_(alpha_i alpha_i), the projection that the
## partitioned inverse of the expected information makes.  The scores of
## the observations of a unit sum to the same unit score with either.
effects_slope <- function(fit, information, .fn) {
    if (information == "observed")
        return(fit_dalpha(fit))
    e <- expected_inverse(fit, .fn, parts = TRUE)
    -e$C / e$Iaa
}

## The expected information of the likelihood about theta, each unit
## effect profiled out, at the fit's estimate: the per-observation
## information about (eta, log sigma) with the unit effects' rows and
## columns partialled out.  Its inverse, on the scale of theta; with
## `parts` the blocks I_(alpha_i theta) (C) and I_(alpha_i alpha_i) (Iaa).
expected_inverse <- function(fit, .fn, parts = FALSE) {
    if (fit$model %in% ordered_models)        # R/apes-ordered.R
        return(ordered_expected_inverse(fit, .fn, parts))
    pd <- held_data(fit, .fn)
    unit <- rep.int(seq_along(pd$T), pd$T)
    k <- length(fit$theta)
    eta <- panel_eta(fit, fit$theta, fit$alpha)
    w <- panel_weights(fit)
    e <- expected_terms(fit, eta)
    if (fit$model == "truncreg") {
        De <- cbind(pd$X, 0)
        Dt <- matrix(0, nrow(De), k)
        Dt[, k] <- 1
        I <- crossprod(De, (w * e$a) * De) + crossprod(De, (w * e$b) * Dt) +
             crossprod(Dt, (w * e$b) * De) + crossprod(Dt, (w * e$c) * Dt)
        C <- rowsum((w * e$a) * De + (w * e$b) * Dt, unit, reorder = FALSE)
    } else {
        I <- crossprod(pd$X, (w * e$a) * pd$X)
        C <- rowsum((w * e$a) * pd$X, unit, reorder = FALSE)
    }
    Iaa <- drop(rowsum(w * e$a, unit, reorder = FALSE))
    if (parts)
        return(list(C = C, Iaa = Iaa))
    I <- I - crossprod(C / sqrt(Iaa))
    V <- inverse_information(-I)
    if (is.null(V))
        fit_error("the expected information is not positive definite at the estimate")
    V
}

## Per observation, the expected information about eta (a) and, for the
## truncated regression with z = eta / sigma and lambda the Mills ratio
## phi(z) / Phi(z), about (eta, log sigma): a = (1 - lambda (z + lambda)) /
## sigma^2, b = (lambda - z lambda') / sigma, c = 2 - z lambda + z^2 lambda',
## lambda' = - lambda (z + lambda).  For the binary links a = f^2 / (P (1 - P)).
expected_terms <- function(fit, eta) {
    if (fit$model == "truncreg") {
        sigma <- exp(fit$theta[length(fit$theta)])
        z <- eta / sigma
        lam <- exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
        lp <- -lam * (z + lam)
        return(list(a = (1 + lp) / sigma^2, b = (lam - z * lp) / sigma,
                    c = 2 - z * lam + z * z * lp))
    }
    if (fit$model == "logit") {
        P <- stats::plogis(eta)
        return(list(a = P * (1 - P)))
    }
    list(a = exp(2 * stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE) -
                 stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE)))
}

## The information of each unit's own observations about its effect at
## the estimate, observed or expected (for the noise of alpha_i given theta).
unit_information <- function(fit, information) {
    pd <- fit$panel
    unit <- rep.int(seq_along(pd$T), pd$T)
    eta <- panel_eta(fit, fit$theta, fit$alpha)
    a <- if (fit$model == "truncreg" || information == "expected")
             expected_terms(fit, eta)$a
         else link_terms(fit$model, eta, pd$y)$h
    drop(rowsum(panel_weights(fit) * a, unit, reorder = FALSE))
}

information_types <- c("observed", "expected")

check_information <- function(information, fit, .fn) {
    if (is.null(information) || identical(information, information_types))
        return("observed")
    if (!is.character(information) || length(information) != 1L ||
        !(information %in% information_types))
        input_error("information", "'information' must be one of %s",
                    quoted(information_types), .fn = .fn)
    if (information == "expected" && fit$method %in% conditional_methods)
        input_error("information", "a conditional fit has its observed information only",
                    .fn = .fn)
    information
}

## The variance of the coefficients of a fit.  `type`: a matrix, a type
## name, or a clustering (a one-sided formula, a vector or a list of
## vectors; `cluster` gives it too).  "hessian": the inverse B of minus the
## Hessian of the maximised criterion (with information = "expected" the
## inverse of the expected information); "sandwich": B (sum_i s_i s_i') B
## G / (G - 1) over the G units; a clustering: the multiway sandwich of
## Cameron, Gelbach and Miller (2011), the sum over the non-empty subsets r
## of the clustering variables of (-1)^(|r| + 1) G_r / (G_r - 1)
## B (sum_g s_g s_g') B, the scores summed within the G_r groups of the
## intersection of the variables of r: unit scores where the groups hold
## whole units, observation scores where they split units.
fit_vcov <- function(fit, type = "hessian", cluster = NULL, .fn = "vcov",
                     information = NULL, data = NULL) {
    if (is.matrix(type)) {
        k <- length(fit$coefficients)
        if (!is.numeric(type) || !identical(dim(type), c(k, k)))
            input_error("vcov", "a matrix given as 'vcov' must be %d x %d", k, k,
                        .fn = .fn)
        ## a named matrix (as vcov() of this or another fit gives it) is
        ## taken by its names, which must be the coefficients'
        cn <- names(fit$coefficients)
        nm <- dimnames(type)
        if (!is.null(nm) && !is.null(nm[[1L]])) {
            if (!setequal(nm[[1L]], cn) || !identical(nm[[1L]], nm[[2L]]))
                input_error("vcov", "the matrix given as 'vcov' is named for %s, not for the coefficients %s",
                            quoted(nm[[1L]]), quoted(cn), .fn = .fn)
            type <- type[cn, cn, drop = FALSE]
        }
        dimnames(type) <- list(cn, cn)
        return(type)
    }
    ## a clustering given in the place of the type, as in vcov(fit, ~ id)
    if (!is.null(type) && !is.character(type)) {
        if (!is.null(cluster))
            input_error("cluster", "give the clustering once: as 'vcov' (e.g. vcov = ~ id) or as 'cluster'",
                        .fn = .fn)
        cluster <- type
        type <- "cluster"
    }
    information <- check_information(information, fit, .fn)
    if (!is.null(fit$correction)) {
        if (information != "observed")
            input_error("information", "a corrected fit has the variance of its correction; information = \"expected\" is for the uncorrected fit",
                        .fn = .fn)
        return(corrected_vcov(fit, type, cluster, .fn))
    }
    asked <- type
    default <- fit$vcov_default
    if (is.null(type) && is.null(cluster) && !is.null(default)) {
        type <- "cluster"
        cluster <- default$formula
    }
    if (is.null(type))
        type <- if (is.null(cluster)) "hessian" else "cluster"
    vname <- if (.fn == "vcov.fepanel") "type" else "vcov"
    if (!is.character(type) || length(type) != 1L || !(type %in% vcov_types))
        input_error(vname, "'%s' must be one of %s, a clustering formula such as ~ id or ~ id + year, or a matrix",
                    vname, quoted(vcov_types), .fn = .fn)
    if (type == "cluster" && is.null(cluster))
        input_error("cluster", "type = \"cluster\" needs 'cluster', e.g. cluster = ~ %s to cluster by unit",
                    deparse1(split_formula(fit$formula)$id), .fn = .fn)
    if (type != "cluster" && !is.null(cluster))
        input_error("cluster", "'cluster' is used with type = \"cluster\" only",
                    .fn = .fn)
    if (!is.null(data) && !inherits(cluster, "formula"))
        input_error("data", "'data' is read for a clustering formula only", .fn = .fn)
    if (fit$method == "BUC") {
        ## a unit's dichotomised responses are dependent: the one variance
        ## is the sandwich of the stacked scores clustered by unit
        if (!(is.null(asked) || identical(asked, "sandwich") ||
              (type == "cluster" && by_units(fit, cluster))))
            input_error("vcov", "a BUC fit has one variance, the sandwich of its stacked scores clustered by unit (type = \"sandwich\", or cluster = ~ %s)",
                        deparse1(split_formula(fit$formula)$id), .fn = .fn)
    } else if (fit$method %in% conditional_methods) {
        if (type != "hessian")
            input_error("vcov", "a conditional fit has the model-based variance only (type = \"hessian\")",
                        .fn = .fn)
    }
    if (fit$method %in% conditional_methods) {
        return(switch(fit$method,
                      PCML = structure(fit$vcov, type = "two-step"),
                      BUC = structure(fit$vcov, type = "stacked", clusters = fit$n_units),
                      fit$vcov))
    }
    B <- if (information == "expected") expected_inverse(fit, .fn) else fit$vcov_theta
    J <- coef_jacobian(fit)
    to_coef <- function(V, ...) {
        V <- J %*% V %*% t(J)
        dimnames(V) <- list(names(fit$coefficients), names(fit$coefficients))
        structure(V, ...)
    }
    if (type == "hessian")
        return(if (information == "observed") fit$vcov
               else to_coef(B, type = "expected"))
    S <- unit_scores(fit)
    if (type == "sandwich") {
        G <- nrow(S)
        if (G < 2L)
            input_error("cluster", "the sandwich needs at least two clusters", .fn = .fn)
        return(to_coef(B %*% crossprod(S) %*% B * (G / (G - 1)), type = type,
                       clusters = G, information = information))
    }
    ## a fit whose rows stayed on the workers is clustered by its units
    ## from the unit scores that came back
    if (is.null(fit$panel) && by_units(fit, cluster)) {
        G <- nrow(S)
        return(to_coef(B %*% crossprod(S) %*% B * (G / (G - 1)), type = "cluster",
                       clusters = G, information = information))
    }
    gs <- if (!is.null(default) && identical(cluster, default$formula))
              default$groups
          else cluster_groups(fit, cluster, .fn, data)
    pd <- fit$panel
    unit <- rep.int(seq_along(pd$T), pd$T)
    first <- !duplicated(unit)
    So <- NULL
    subsets <- unlist(lapply(seq_along(gs), function(m)
        utils::combn(seq_along(gs), m, simplify = FALSE)), recursive = FALSE)
    M <- 0
    nested <- logical(length(gs))
    sizes <- integer(length(gs))
    for (r in subsets) {
        g <- if (length(r) == 1L) gs[[r]]
             else do.call(paste, c(unname(gs[r]), sep = "\r"))
        g <- match(g, unique(g))
        G <- max(g)
        if (G < 2L)
            input_error("cluster", "the clustered sandwich needs at least two clusters in every clustering variable and their intersections",
                        .fn = .fn)
        whole <- all(g == g[first][unit])
        if (whole) {
            Sg <- rowsum(S, g[first])
        } else {
            if (is.null(So))
                So <- obs_scores(fit, .fn, information)
            Sg <- rowsum(So, g)
        }
        if (length(r) == 1L) {
            nested[r] <- whole
            sizes[r] <- G
        }
        M <- M + (-1)^(length(r) + 1L) * (G / (G - 1)) * crossprod(Sg)
    }
    names(sizes) <- names(gs)
    attr(sizes, "nested") <- nested
    V <- to_coef(B %*% M %*% B, type = "cluster", clusters = sizes,
                 information = information)
    ## the alternating sum of several clusterings need not be positive
    ## semidefinite, least of all with few clusters; it is reported as it
    ## is (as sandwich::vcovCL with fix = FALSE), its negative variances
    ## named
    neg <- which(diag(V) < 0)
    if (length(neg))
        fit_warning("the %d-way clustered variance is not positive semidefinite (its clusterings have few groups): the variance of %s is negative, and %s no standard error",
                    length(gs), quoted(rownames(V)[neg]),
                    if (length(neg) == 1L) "it has" else "they have")
    V
}

## Standard errors from a variance, NA where its diagonal is negative.
std_errors <- function(V) {
    v <- diag(V)
    sqrt(ifelse(v >= 0, v, NA_real_))
}

## A short description of a variance type, for printed output.
vcov_label <- function(type, clusters = NULL) {
    switch(type,
           hessian = "inverse Hessian of the maximised criterion",
           expected = "inverse expected information",
           `two-step` = "two-step sandwich, the first step's variability included",
           stacked = sprintf("sandwich of the stacked scores over %d units,\n  no small-sample factor",
                             clusters),
           sandwich = sprintf("sandwich over %d units, factor G/(G-1)", clusters),
           cluster = if (length(clusters) == 1L)
               sprintf("clustered by %d groups%s, factor G/(G-1)", clusters,
                       if (isTRUE(attr(clusters, "nested"))) " of units" else "")
           else sprintf("clustered %d-way by %s, factor G/(G-1) on each term",
                        length(clusters),
                        paste(sprintf("%s (%d)", names(clusters), clusters),
                              collapse = ", ")),
           user = "supplied by the user")
}

vcov.fepanel <- function(object, type = c("hessian", "sandwich", "cluster"),
                         cluster = NULL, information = c("observed", "expected"),
                         vcov = NULL, data = NULL, ...) {
    check_dots(list(...), vcov.fepanel, "vcov.fepanel")
    if (!is.null(vcov)) {
        if (!missing(type))
            input_error("vcov", "give 'type' or 'vcov', not both", .fn = "vcov.fepanel")
        type <- vcov
    }
    if (identical(type, vcov_types))
        type <- NULL
    V <- fit_vcov(object, type, cluster, .fn = "vcov.fepanel", data = data,
                  information = information)
    attributes(V) <- attributes(V)[c("dim", "dimnames")]
    V
}

## ---- sandwich methods ------------------------------------------------------

## One row per row of the data (the rows with missing values left out, as
## na.action says): each modelled observation's score (obs_scores()), whose
## sums within units, or within any clustering, are the scores that
## vcov() sums; the units dropped without information, and the first
## periods of dynamic units, contribute nothing.
estfun.fepanel <- function(x, ...) {
    no_sandwich(x, "estfun.fepanel")
    rr <- fit_rows(x, "estfun.fepanel")
    ## the scores of the coefficients: s_coef' = s_theta' (d coef / d theta)^-1
    S <- if (x$method == "BUC") buc_obs_scores(x)
         else obs_scores(x, "estfun.fepanel") %*% solve(coef_jacobian(x))
    ef <- matrix(0, rr$n_frame, ncol(S),
                 dimnames = list(rr$frame_names, names(x$coefficients)))
    ef[rr$rows, ] <- S
    if (!is.null(x$na.action))
        ef <- ef[-x$na.action, , drop = FALSE]
    ef
}

## sandwich's vcovHC() for the types a glm with unit dummies gives
## without its hat values: "HC0" (sandwich()) and "HC1", scaled by
## n / (n - k) with k the coefficients and the unit effects.  The other
## types need the leverages of the unit dummies, which the profiled fit
## does not form.
vcovHC.fepanel <- function(x, type = c("HC3", "const", "HC", "HC0", "HC1", "HC2", "HC4", "HC4m", "HC5"), ...) {
    type <- if (identical(type, eval(formals()$type))) "HC3" else type
    ## a unit's dichotomised responses are dependent: no variance over
    ## single observations is one of the BUC estimator
    if (x$method == "BUC")
        input_error("x", "a BUC fit has one variance, clustered by unit: vcov(fit)",
                    .fn = "vcovHC.fepanel")
    if (!(identical(type, "HC0") || identical(type, "HC1") || identical(type, "HC")))
        input_error("type", "vcovHC() of a fit gives type = \"HC0\" or \"HC1\" (those of a glm with unit dummies that need no leverages), not %s; vcov(fit, type = \"sandwich\") and vcov(fit, ~ %s) are the unit-clustered ones",
                    quoted(as.character(type)[1L]),
                    deparse1(split_formula(x$formula)$id), .fn = "vcovHC.fepanel")
    V <- sandwich::sandwich(x, ...)
    if (identical(type, "HC1")) {
        n <- x$nobs
        V <- V * n / (n - length(x$coefficients) - x$n_units)
    }
    V
}

## CML and PCML fits have their model-based variance only, as vcov() says:
## sandwich's estimators are refused for that reason.  So are those of a
## bias-corrected fit: the scores at the corrected estimate do not sum to
## zero, and its variances carry the derivative of the correction, which
## sandwich's bread %*% meat %*% bread cannot.
no_sandwich <- function(x, .fn) {
    if (x$method %in% c("CML", "PCML"))
        input_error("x", "a %s fit has its model-based variance only, vcov(fit): the sandwich and clustered estimators of the sandwich package (and modelsummary's vcov =) are not available for it",
                    x$method, .fn = .fn)
    if (!is.null(x$correction))
        input_error("x", "the scores of a bias-corrected fit are not those of its estimator: its sandwich and clustered variances, through the derivative of the correction, are vcov(fit, type = \"sandwich\") and vcov(fit, ~ id) (in modelsummary, vcov = list(vcov(fit, ~ id)))",
                    .fn = .fn)
    invisible()
}

## sandwich() divides the bread by the number of rows of estfun().
bread.fepanel <- function(x, ...) {
    no_sandwich(x, "bread.fepanel")
    J <- coef_jacobian(x)
    n <- fit_rows(x, "bread.fepanel")$n_frame - length(x$na.action)
    ## a BUC fit's bread is the inverse information of its stacked criterion
    B <- if (x$method == "BUC") x$vcov_model else J %*% x$vcov_theta %*% t(J)
    dimnames(B) <- list(names(x$coefficients), names(x$coefficients))
    B * n
}

## The scores of the modelled observations of a BUC fit (in panel order):
## each observation's share of the scores of its unit's dichotomised
## pairs, summed over the cutoffs.  The conditional logit's score of a pair
## is sum_t a_t (d_t - P(d_t = 1 | the pair's total)), a_t the covariates
## within the unit, so observation t's share is a_t (d_t - P(...)), and the
## shares of a unit add up to its score.  The conditional probability of
## each position is the mean of an indicator column of that position,
## added to the stacked design with coefficient zero: its score is
## d_t - P(d_t = 1 | total).
buc_obs_scores <- function(fit) {
    pd <- fit$panel
    st <- new.env(parent = emptyenv())
    buc_setup(st, pd)
    K <- ncol(st$A)
    pair <- rep.int(seq_along(st$T), st$T)
    pos <- sequence(st$T)
    ## the panel row of each stacked row: each pair holds its unit's rows
    first <- cumsum(c(1L, pd$T))[seq_along(pd$T)]
    rows <- sequence(pd$T[st$pair_unit], from = first[st$pair_unit])
    A <- st$A
    E <- matrix(0, length(pos), max(st$T))
    E[cbind(seq_along(pos), pos)] <- 1
    st$A <- cbind(A, E)
    r <- shard_cond(st, "cml", c(fit$theta, double(ncol(E))), fit$control,
                    scores = TRUE)
    resid <- r$scores[cbind(pair, K + pos)]
    S <- matrix(0, sum(pd$T), K, dimnames = list(NULL, names(fit$coefficients)))
    S[sort(unique(rows)), ] <- rowsum(A * resid, rows)
    S
}
