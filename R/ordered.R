## Ordered responses with unit effects: the static ordered logit and probit,
##     P(y_it <= j) = F(kappa_j - alpha_i - x_it'beta),   j = 1 .. J - 1,
## with cutpoints common to the units.  The unit effects absorb the location
## of the cutpoints, so kappa_1 = 0; the others are searched as log
## increments, theta = (beta, tau_2 .. tau_(J-1)), kappa_j = kappa_(j-1) +
## exp(tau_j), and reported as (beta, kappa_2 .. kappa_(J-1)), the
## distances of the cutpoints from the first.
##
## ML and the modified profile likelihood come from the native core
## (src/core/ordered.cpp) through ordered_problem(), which has the shape of
## fit_problem(), so fit_estimate() fits both.  buc_fit() is the conditional
## estimator: every cutoff's dichotomisation stacked ("blow-up"), the
## conditional logit on the stack, standard errors clustered by unit.

ordered_models <- c("ologit", "oprobit")

## ---- the native evaluator ----------------------------------------------

## The PL or MPL log-likelihood of an ordered panel at theta = (beta, tau)
## with its exact gradient and Hessian, per-unit scores, the effects alpha_i(theta)
## and their derivatives (all in theta).  cp$y holds the categories 1 .. J,
## J = cp$ncat (else the largest response).  The MPL needs the ML estimate
## (theta_hat, alpha_hat) and takes no weights.
core_ordered_eval <- function(cp, theta, model = c("ologit", "oprobit"),
                              criterion = c("PL", "MPL"), deriv = 1L,
                              scores = FALSE, dalpha = FALSE,
                              theta_hat = NULL, alpha_hat = NULL,
                              nthreads = 1L, tol = 1e-10, maxit = 100L) {
    err <- function(arg, fmt, ...)
        input_error(arg, fmt, ..., .fn = "core_ordered_eval")
    if (!inherits(cp, "core_panel"))
        err("cp", "'cp' must come from core_panel()")
    model <- check_choice(model, ordered_models, "model")
    criterion <- check_choice(criterion, core_criteria, "criterion")
    J <- if (is.null(cp$ncat)) max(cp$y) else cp$ncat
    ## J = 2 is the binary model (kappa_1 = 0 alone), which the fits never
    ## ask for but which ties the criteria to the binary core
    if (!is.numeric(J) || length(J) != 1L || J < 2 ||
        any(cp$y != round(cp$y)) || any(cp$y < 1 | cp$y > J))
        err("cp", "an ordered model needs responses coded 1 .. J with J >= 2")
    q <- ncol(cp$X) + J - 2L
    if (!is.numeric(theta) || length(theta) != q || any(!is.finite(theta)))
        err("theta", "'theta' must hold %d finite values: one per column of 'X', then the %d log cutpoint increments",
            q, J - 2L)
    s <- core_settings(deriv, scores, dalpha, nthreads, tol, maxit, err)
    if (criterion == "MPL") {
        if (!is.null(cp$weights))
            err("weights", "the modified profile likelihood takes no observation weights; use criterion = \"PL\"")
        if (!is.numeric(theta_hat) || length(theta_hat) != q)
            err("theta_hat", "'theta_hat' must hold the %d estimated parameters", q)
        if (!is.numeric(alpha_hat) || length(alpha_hat) != length(cp$T) ||
            any(!is.finite(alpha_hat)))
            err("alpha_hat", "'alpha_hat' must hold one finite estimated effect per unit (%d)",
                length(cp$T))
        theta_hat <- as.double(theta_hat)
        alpha_hat <- as.double(alpha_hat)
    } else theta_hat <- alpha_hat <- NULL
    opts <- c(match(model, ordered_models) - 1L,
              match(criterion, core_criteria) - 1L, s$deriv, scores, dalpha,
              s$nthreads, s$maxit, as.integer(J))
    r <- .Call(C_core_ordered_eval, cp, as.double(theta), as.integer(opts),
               as.double(tol), theta_hat, alpha_hat)
    if (s$deriv < 1L) r$gradient <- NULL
    if (s$deriv < 2L) r$hessian <- NULL
    if (!scores) r$scores <- NULL
    if (!dalpha) r$dalpha <- NULL
    r
}

## ---- the response and the panel --------------------------------------

## An ordered response as the categories 1 .. J and their labels: an
## (ordered) factor in the order of its levels, or whole numbers in
## increasing order.  NA stays NA.
ordered_response <- function(y) {
    if (is.factor(y))
        return(list(codes = as.double(as.integer(y)), levels = levels(y)))
    if (!is.numeric(y) || is.matrix(y) || is.logical(y))
        input_error("formula", "the response of an ordered model must be an ordered factor or whole numbers")
    if (any(is.infinite(y)) || any(y != round(y), na.rm = TRUE))
        input_error("formula", "the response of an ordered model must be an ordered factor or whole numbers (%s not)",
                    format(y[which(is.infinite(y) | y != round(y))[1L]]))
    lev <- sort(unique(y[!is.na(y)]))
    list(codes = as.double(match(y, lev)), levels = as.character(lev))
}

## The stacked panel of an ordered model from the frame (panel_rows(),
## which codes the response 1 .. J and drops the units of one category).
ordered_rows <- function(fr, yname, na_rule = "omit", contrasts = NULL,
                         model = "ologit")
    panel_rows(fr, model, FALSE, yname, na_rule, contrasts)

## Every category must occur in the modelled rows: a cutpoint next to an
## empty category is not identified.
check_categories <- function(y, levels, flat) {
    J <- length(levels)
    if (J < 3L)
        input_error("formula", "an ordered model needs a response with 3 or more categories (here %d); for two, use model = \"logit\" or \"probit\"",
                    J)
    n <- tabulate(y, J)
    if (any(n == 0L))
        input_error("formula", "level %s of the response does not occur in the modelled data%s; merge it with a neighbouring level",
                    quoted(levels[n == 0L][1L]),
                    if (flat) " (the units whose responses do not vary left out)" else "")
    invisible()
}

## The smallest and largest response of each unit (units 1 .. n).
unit_range <- function(y, unit, n)
    list(lo = -group_max(-y, unit, n), hi = group_max(y, unit, n))

## ---- the fit ----------------------------------------------------------

## Names of the reported cutpoints kappa_2 .. kappa_(J-1): "2|3" is the
## cutpoint between the second and third levels.
cut_names <- function(levels) {
    J <- length(levels)
    paste(levels[2:(J - 1L)], levels[3:J], sep = "|")
}

## The maps between theta = (beta, tau) and the coefficients (beta, kappa_2
## .. kappa_(J-1)), with the Jacobian of the second in the first.
ordered_maps <- function(cnames, levels) {
    p <- length(cnames)
    J <- length(levels)
    nm <- c(cnames, cut_names(levels))
    kap <- function(theta) cumsum(exp(theta[p + seq_len(J - 2L)]))
    list(to_coef = function(theta)
             stats::setNames(c(theta[seq_len(p)], kap(theta)), nm),
         from_coef = function(coef) {
             k <- coef[p + seq_len(J - 2L)]
             if (length(coef) != p + J - 2L || any(diff(c(0, k)) <= 0))
                 input_error("start", "'start' must hold %d values (%s), the cutpoints increasing from above 0",
                             p + J - 2L, paste(nm, collapse = ", "))
             c(as.double(coef[seq_len(p)]), log(diff(c(0, k))))
         },
         jacobian = function(theta) {
             e <- exp(theta[p + seq_len(J - 2L)])
             D <- matrix(0, J - 2L, J - 2L)
             D[lower.tri(D, diag = TRUE)] <- 1
             D <- D * rep(e, each = J - 2L)
             M <- diag(1, p + J - 2L)
             M[p + seq_len(J - 2L), p + seq_len(J - 2L)] <- D
             M
         })
}

## The evaluator of an ordered panel in this process, as fit_problem()
## gives it for the other models: pd from ordered_rows() (responses 1 .. J,
## pd$levels), model "ologit" or "oprobit".
ordered_problem <- function(pd, model, control) {
    model <- check_choice(model, ordered_models, "model")
    spec <- model_spec(model, FALSE, "MPL", "markov", 1000L, FALSE, FALSE,
                       FALSE)
    spec$ncat <- length(pd$levels)
    make_evaluator(local_backend(pd, spec), spec, control,
                   list(colnames = colnames(pd$X), ids = pd$ids,
                        nobs = sum(pd$T), shards = 1L, levels = pd$levels,
                        stats = list(shard_stats(NULL, pd, FALSE))))
}

## ---- blow-up and cluster ----------------------------------------------

## Every cutoff k = 1 .. J - 1 dichotomises the response, d = 1[y > k],
## P(d = 1) = F(alpha_i - kappa_k + x'beta): each is a binary logit with the
## coefficients beta.  The unit-cutoff pairs whose d varies are stacked and
## the conditional logit fitted on the stack; each pair's likelihood is
## free of its effect, so the stacked log-likelihood is a sum of valid
## conditional likelihoods, which are correlated within a unit: the
## variance is the sandwich H^-1 (sum_i S_i S_i') H^-1, S_i the sum of the
## scores of unit i's pairs (no small-sample factor).  The shard's stacked
## design, from its panel (responses 1 .. J).
buc_setup <- function(st, shard) {
    n <- length(shard$T)
    r <- unit_range(shard$y, rep.int(seq_len(n), shard$T), n)
    ## pair (i, k) varies when lo_i <= k < hi_i; units stay together, the
    ## cutoffs of a unit after one another
    k_n <- r$hi - r$lo
    pair_unit <- rep.int(seq_len(n), k_n)
    pair_cut <- sequence(k_n, from = r$lo)
    first <- cumsum(c(1L, shard$T))[seq_len(n)]
    rows <- sequence(shard$T[pair_unit], from = first[pair_unit])
    Tst <- shard$T[pair_unit]
    ## the covariates within units: the conditional likelihood is unchanged
    ## and the exponents stay small
    W <- within_units(shard$X, shard$T,
                      if (is.null(shard$Xbar)) unit_means(shard$X, shard$T) else shard$Xbar)
    st$A <- W[rows, , drop = FALSE]
    st$y <- as.double(shard$y[rows] > rep.int(pair_cut, Tst))
    st$T <- as.integer(Tst)
    st$pair_unit <- pair_unit
    invisible()
}

## ---- category probabilities -------------------------------------------

## P(y = c | eta), c = 1 .. J, for the linear predictors eta (alpha_i +
## offset + x'beta) and the cutpoints kappa_1 = 0, kappa_2 .. kappa_(J-1)
## (`cuts`, the reported ones): a length(eta) x J matrix.  Each category is
## the difference of the tail that is smaller, so no probability is a
## cancelled difference of numbers near 1.
ordered_probabilities <- function(eta, cuts, model, levels = NULL) {
    model <- check_choice(model, ordered_models, "model")
    F <- if (model == "ologit") stats::plogis else stats::pnorm
    k <- c(0, cuts)
    J <- length(k) + 1L
    P <- matrix(0, length(eta), J, dimnames = list(NULL, levels))
    lower <- function(z) F(z)
    upper <- function(z) F(z, lower.tail = FALSE)
    for (c in seq_len(J)) {
        a <- if (c < J) k[c] - eta else Inf
        b <- if (c > 1L) k[c - 1L] - eta else -Inf
        up <- a + b > 0
        P[, c] <- ifelse(up, upper(b) - upper(a), lower(a) - lower(b))
    }
    P
}

## ---- predictions and residuals ----------------------------------------

## The types of prediction an ordered fit has beside "link": the
## probability of every category ("prob", also "response"), the most
## probable category ("class") and the cumulative probabilities P(y <= j),
## j = 1 .. J - 1 ("cum").
ordered_types <- c("prob", "class", "cum")

## The reported cutpoints kappa_2 .. kappa_(J-1) of a fit, its last
## coefficients.
ordered_cuts <- function(object) {
    k <- length(object$coefficients)
    J <- length(response_levels(object))
    object$coefficients[k - J + 2L + seq_len(J - 2L)]
}

## The levels of an ordered fit's response: its panel's, or where the
## panel stayed on the workers of a cluster those its specification keeps.
response_levels <- function(object)
    if (!is.null(object$panel)) object$panel$levels else object$spec$levels

## The predictions of type `type` at the linear predictors eta (alpha_i +
## offset + x'beta), named by `names`.
ordered_predict <- function(object, eta, type, names) {
    lev <- response_levels(object)
    J <- length(lev)
    cuts <- ordered_cuts(object)
    if (type == "cum") {
        F <- if (object$model == "ologit") stats::plogis else stats::pnorm
        C <- F(outer(-eta, c(0, cuts), "+"))
        dimnames(C) <- list(names, paste("<=", lev[-J]))
        return(C)
    }
    P <- ordered_probabilities(eta, cuts, object$model, lev)
    rownames(P) <- names
    if (type != "class")
        return(P)
    best <- max.col(P, ties.method = "first")
    best[!stats::complete.cases(P)] <- NA
    stats::setNames(factor(lev[best], levels = lev, ordered = TRUE), names)
}

## The score of each category: the values of a numeric response, the
## positions 1 .. J of the levels of a factor.
ordered_scores <- function(object) {
    lev <- response_levels(object)
    v <- suppressWarnings(as.numeric(lev))
    cls <- attr(object$terms, "dataClasses")[[1L]]
    if (identical(cls, "numeric") && !anyNA(v)) v else seq_along(lev)
}

## Residuals of an ordered fit, with s the score of the observed category
## and E s, Var s its mean and variance under the fitted probabilities:
## "response" s - E s, "pearson" (s - E s) / sd(s), "deviance" the sign of
## s - E s times sqrt(-2 log P(observed category)); prior weights scale the
## last two, as in glm.  A "working" residual needs one linear predictor
## per response, which an ordered model does not have.
ordered_residuals <- function(object, type) {
    if (type == "working")
        input_error("type", "an ordered fit has no working residuals; use type = \"response\" (the score of the observed category minus its expected score), \"pearson\" or \"deviance\"",
                    .fn = "residuals.fepanel")
    eta <- fit_obs(object, "residuals.fepanel")$eta
    P <- ordered_probabilities(eta, ordered_cuts(object), object$model)
    s <- ordered_scores(object)
    y <- object$panel$y
    mu <- drop(P %*% s)
    r <- s[y] - mu
    sw <- sqrt(panel_weights(object))
    r <- switch(type,
                response = r,
                pearson = sw * r / sqrt(drop(P %*% s^2) - mu^2),
                deviance = sign(r) * sw * sqrt(-2 * log(P[cbind(seq_along(y), y)])))
    in_data_order(object, r)
}

## The expected score of each modelled observation, in the order of the
## data (augment()'s .fitted of type "response").
ordered_expected <- function(object) {
    P <- stats::fitted(object)
    stats::setNames(drop(P %*% ordered_scores(object)), rownames(P))
}

## ---- simulated responses (bias_correct()) -----------------------------

## Whether each unit 1 .. n takes two categories at least.
ordered_varies <- function(y, unit, n) {
    r <- unit_range(y, unit, n)
    r$lo < r$hi
}

## Responses of the ordered panel pd simulated at theta = (beta, tau) and
## the effects alpha from the uniforms u (one per row): y = 1 + the number
## of cutpoints kappa_m with F(kappa_m - eta) < u, and which units are
## `constant` (dropped, as fepanel() drops them).  A category that no
## simulated unit with varying responses takes leaves its cutpoint
## unidentified, and the replication fails.
simulate_ordered <- function(pd, model, theta, alpha, u) {
    X <- pd$X
    n <- length(pd$T)
    p <- ncol(X)
    J <- length(pd$levels)
    unit <- rep.int(seq_len(n), pd$T)
    eta <- alpha[unit] + drop(X %*% theta[seq_len(p)]) +
        (if (is.null(pd$offset)) 0 else pd$offset)
    kap <- c(0, cumsum(exp(theta[p + seq_len(J - 2L)])))
    F <- if (model == "ologit") stats::plogis else stats::pnorm
    y <- 1 + rowSums(u > F(outer(-eta, kap, "+")))
    varies <- ordered_varies(y, unit, n)
    if (any(tabulate(y[varies[unit]], J) == 0L))
        fit_error("a category that no simulated unit with varying responses takes")
    list(y = as.double(y), X = X, constant = !varies)
}

## The levels of a factor response that no row has, left out with a
## message: the categories are the others.
report_unused_levels <- function(unused, levels) {
    if (length(unused))
        fit_message("fepanel: %s of the response %s no observations and %s left out: the categories are %s",
                    paste(if (length(unused) > 1L) "levels" else "level",
                          quoted(unused)),
                    if (length(unused) > 1L) "have" else "has",
                    if (length(unused) > 1L) "are" else "is", quoted(levels))
}

## ---- the categories of a panel built on the workers ---------------------

## The categories of the response over the shards that workers built from
## their own data (worker_data()), from what each worker found (`a`, the
## answers of worker_frame()): the union of the categories of the workers'
## frames, in the order of the levels of the response where it is the
## same factor on every worker, else in numeric order where all are
## numbers, else sorted.  Every category must occur in the
## modelled rows of some worker.  Each worker recodes its responses to
## them; returns the levels.
ordered_shard_levels <- function(cc, a, flat) {
    r <- lapply(a, `[[`, "response")
    fac <- lapply(r, `[[`, "factor")
    u <- unique(unlist(lapply(r, `[[`, "levels")))
    lev <- if (!is.null(fac[[1L]]) && all(vapply(fac, identical, TRUE, fac[[1L]]))) {
               lev <- fac[[1L]][fac[[1L]] %in% u]
               report_unused_levels(setdiff(fac[[1L]], lev), lev)
               lev
           } else {
               num <- suppressWarnings(as.numeric(u))
               if (!anyNA(num)) u[order(num)] else sort(u)
           }
    counts <- double(length(lev))
    for (x in r) {
        at <- match(x$levels, lev)
        counts[at] <- counts[at] + x$counts
    }
    check_categories(rep.int(seq_along(lev), counts), lev, flat)
    cluster_run(cc, "worker_ordered_levels", list(cc$id, lev), nodes = cc$nodes)
    lev
}

## On a worker: its responses recoded to the agreed categories `levels`.
worker_ordered_levels <- function(id, levels) {
    st <- worker_state(id)
    st$pd$y <- as.double(match(st$pd$levels[st$pd$y], levels))
    st$pd$levels <- levels
    st$spec$ncat <- length(levels)
    NULL
}

## predict(se.fit = TRUE) of an ordered fit: the predictions of type
## `type` at eta with their standard errors by the delta method through
## psi = (beta, kappa_2 .. kappa_(J-1)) and alpha_i(psi).  eta moves along
## x + d alpha_i / d psi (x padded with zeros for the cutpoints); a
## category's probability P_c = F(a_c) - F(a_(c-1)) by g_c times that plus
## its direct terms in the cutpoints, a cumulative probability F(a_m) by
## -f(a_m) times it plus f(a_m) on kappa_m.  unit_noise adds the variance
## of alpha_i given psi, the inverse of the unit's observed (or expected)
## information, times the square of the derivative in eta.  Rows X (the covariates),
## unit (the fit's unit of each row), names for new rows; the fit's own
## rows (in_sample) come back in the order of the data.
ordered_prediction_se <- function(object, X, unit, eta, type, in_sample, names,
                                  vcov, cluster, information, unit_noise, data) {
    .fn <- "predict.fepanel"
    held_data(object, .fn)
    information <- check_information(information, object, .fn)
    V <- fit_vcov(object, vcov, cluster, .fn = .fn, information = information,
                  data = data)
    lev <- object$panel$levels
    J <- length(lev)
    p <- ncol(X)
    kap <- c(0, ordered_cuts(object))
    M <- ordered_maps(colnames(object$panel$X), lev)$jacobian(object$theta)
    D <- effects_slope(object, information, .fn) %*% solve(M)
    G0 <- cbind(X, matrix(0, nrow(X), J - 2L)) + D[unit, , drop = FALSE]
    info <- if (information == "expected") expected_inverse(object, .fn, TRUE)$Iaa
            else ordered_alpha_info(object, ordered_terms(
                     panel_eta(object, object$theta, object$alpha), kap, object$model))
    noise <- if (unit_noise) 1 / info[unit] else rep(0, length(eta))
    se_of <- function(G, de) sqrt(rowSums((G %*% V) * G) + noise * de^2)
    tm <- ordered_terms(eta, kap, object$model)
    free <- p + seq_len(J - 2L)
    if (type == "link") {
        fit <- eta
        se <- se_of(G0, 1)
    } else if (type == "cum") {
        fit <- ordered_predict(object, eta, "cum", NULL)
        se <- fit
        for (m in seq_len(J - 1L)) {
            G <- -tm$f[, m] * G0
            if (m >= 2L)
                G[, p + m - 1L] <- G[, p + m - 1L] + tm$f[, m]
            se[, m] <- se_of(G, tm$f[, m])
        }
    } else {
        fit <- ordered_predict(object, eta, "prob", NULL)
        se <- fit
        for (c in seq_len(J)) {
            G <- tm$g[, c] * G0
            G[, free] <- G[, free] + cut_slopes(tm, c, J, "P")
            se[, c] <- se_of(G, tm$g[, c])
        }
    }
    if (in_sample) {
        rr <- fit_rows(object, .fn)
        o <- order(rr$rows)
        names <- rr$names[o]
    } else o <- seq_along(eta)
    put <- function(v) {
        if (is.matrix(v)) {
            v <- v[o, , drop = FALSE]
            rownames(v) <- names
            v
        } else stats::setNames(v[o], names)
    }
    list(fit = put(fit), se.fit = put(se), residual.scale = 1)
}

## Observed categories fitted with probability 1 to working precision at
## the estimate: the sign that the covariates separate the categories
## within units (within each unit the categories rise with a covariate, say)
## and that the estimates are only where the search stopped.  An MPL fit's
## adjustment is computed at its ML estimate, so the same sign there makes
## its estimate no more than where the adjustment's terms, taken at
## coefficients that ran off, put it.  The fit holds its rows; a fit on
## the workers is not checked.
report_ordered_extremes <- function(fit) {
    if (is.null(fit$panel))
        return(invisible(0L))
    lev <- fit$panel$levels
    extremes <- function(theta, alpha, coefficients) {
        eta <- panel_eta(fit, theta, alpha)
        P <- ordered_probabilities(eta, ordered_cuts(list(coefficients = coefficients,
                                                          panel = fit$panel)),
                                   fit$model, lev)
        sum(P[cbind(seq_along(eta), fit$panel$y)] > 1 - 10 * .Machine$double.eps)
    }
    ## a unit with covariates in the hundreds is fitted so at a finite
    ## estimate too; where the coefficients and the cutpoints ran off, the
    ## profile likelihood is as high or higher at twice them
    ran_off <- function(coefficients) {
        to_theta <- ordered_maps(colnames(fit$panel$X), lev)$from_coef
        pl <- function(cf) fit_eval(fit, to_theta(cf), deriv = 0L, criterion = "PL")$value
        at <- pl(coefficients)
        isTRUE(pl(2 * coefficients) >= at - 1e-8 * max(1, abs(at)))
    }
    k <- extremes(fit$theta, fit$alpha, fit$coefficients)
    if (k && !ran_off(fit$coefficients))
        k <- 0L
    if (k)
        fit_warning("the observed category has a fitted probability of 1 to working precision in %s: the covariates may separate the categories within units, and the coefficients that run off have no finite estimate",
                    count_of(k, "observation"))
    else if (fit$method == "MPL" && !is.null(fit$theta_ml) && !is.null(fit$alpha_ml)) {
        k <- extremes(fit$theta_ml, fit$alpha_ml, fit$coefficients_ml)
        if (k && !ran_off(fit$coefficients_ml))
            k <- 0L
        if (k)
            fit_warning("at the maximum likelihood estimate, where the adjustment of the modified profile likelihood is computed, the observed category has a fitted probability of 1 to working precision in %s: the covariates may separate the categories within units, so that estimate does not exist and the MPL estimate is no estimate either",
                        count_of(k, "observation"))
    }
    invisible(k)
}
