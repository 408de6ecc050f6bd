## The fitting core: a panel checked once, then evaluated natively at many
## parameter values.
##
## core_panel() checks and stores the stacked panel; core_eval() returns the
## profile (PL) or modified profile (MPL) log-likelihood at theta with its
## exact gradient, optionally the exact Hessian, per-unit scores, the unit
## effects alpha_i(theta) and their derivatives; core_sims() draws the
## response sequences of the simulated dynamic adjustment once per fit.
##
## warm: the effects of one evaluation start the solves of the next.  With
## warm = TRUE core_eval() returns, as $warm, list(theta, alpha, dalpha);
## given that list back, every unit's solve starts from its effect moved by
## dalpha %*% (theta - warm$theta).  The roots, and so every result, are the
## same to rounding as from a cold start; $passes counts the evaluations of
## the units' scores (about 6 a unit from a cold start, 1 to 2 warm).
## The state lives with the caller, so results depend on the sequence of
## calls only, never on the thread count.
##
## core_panel(checked = TRUE): a fit's prepared panel, whose response and
## unit sizes panel_rows() made and whose within design is finite (its
## within sums were checked), so that none of them is scanned again.
##
## core_panel(rows = TRUE), for the binary links' evaluations only: the
## design is held by rows, as `Xrows` = t(X), in place of X, so that each
## unit's rows lie together in memory (each pass reads them unit by unit).
## Without it the binary evaluators copy each unit's rows as they reach it.
## A fit gives its design already by rows (core_binary_rows(), p x N) as
## Xrows, with X = NULL.
core_panel <- function(X, y, T, offset = NULL, restart = NULL,
                       weights = NULL, checked = FALSE, rows = FALSE,
                       Xrows = NULL) {
    err <- function(arg, fmt, ...) input_error(arg, fmt, ..., .fn = "core_panel")
    if (!is.null(Xrows)) {
        if (!is.matrix(Xrows) || !is.double(Xrows) || !is.null(X))
            err("Xrows", "'Xrows' must be a double matrix, with X = NULL")
        rows <- TRUE
        X <- Xrows
        N <- ncol(X)
    } else {
        if (!is.matrix(X) || !is.numeric(X))
            err("X", "'X' must be a numeric matrix")
        if (!is.double(X))
            storage.mode(X) <- "double"
        N <- nrow(X)
    }
    if (!checked && !.Call(C_core_prep_finite, X))
        err("X", "'X' must be finite")
    if (!is.numeric(y) || length(y) != N)
        err("y", "'y' must be numeric with one value per row of 'X' (%d), not %d",
            N, length(y))
    y <- as.double(y)
    if (!checked && !.Call(C_core_prep_finite, y))
        err("y", "'y' must be finite")
    if (!checked && (!is.numeric(T) || anyNA(T) || any(T < 1) || any(T != round(T))))
        err("T", "'T' must hold positive whole unit sizes")
    T <- as.integer(T)
    if (sum(as.double(T)) != N)
        err("T", "'T' sums to %.0f rows; 'X' has %d", sum(as.double(T)), N)
    per_row <- function(v, arg, ok, what) {
        if (is.null(v))
            return(NULL)
        if (!is.numeric(v) && !is.logical(v) || length(v) != N)
            err(arg, "'%s' must be NULL or hold one value per row (%d), not %d",
                arg, N, length(v))
        if (!all(ok(v)))
            err(arg, "'%s' must be %s", arg, what)
        v
    }
    offset <- per_row(offset, "offset",
                      function(v) .Call(C_core_prep_finite, as.double(v)), "finite")
    if (!is.null(offset))
        offset <- as.double(offset)
    ## (a prepared panel's weights are positive and its spells start on
    ## every unit's first row: made so by panel_rows())
    if (!checked)
        weights <- per_row(weights, "weights", function(v) is.finite(v) & v > 0,
                           "finite and positive")
    if (!is.null(weights))
        weights <- as.double(weights)
    ## (the rows number at most .Machine$integer.max: no integer sum overflows)
    start <- if (length(T)) c(0L, cumsum(T)[-length(T)]) else integer()
    if (!checked)
        restart <- per_row(restart, "restart", function(v) !is.na(v) & v %in% c(0, 1),
                           "0 or 1 (TRUE or FALSE) on every row")
    if (!is.null(restart)) {
        restart <- as.integer(restart)
        if ((if (is.null(Xrows)) ncol(X) else nrow(X)) < 1L)
            err("restart", "a dynamic panel needs the lagged response as the last column of 'X'")
        if (!checked && any(restart[start + 1L] != 1L))
            err("restart", "'restart' must be 1 on the first row of every unit")
    }
    structure(list(X = if (!rows) X,
                   Xrows = if (!is.null(Xrows)) Xrows else if (rows) t(X), y = y, T = T,
                   start = start, offset = offset, restart = restart,
                   weights = weights, binary = .Call(C_core_prep_binary, y, FALSE)),
              class = "core_panel")
}

## The number of columns of a core panel's design, however it is held.
core_ncol <- function(cp) if (is.null(cp$X)) nrow(cp$Xrows) else ncol(cp$X)

core_models <- c("logit", "probit", "truncreg", "ologit", "oprobit")
core_criteria <- c("PL", "MPL")
core_adjusts <- c("none", "markov", "exact", "simulate")

## The settings every evaluator takes, checked once: deriv 0, 1 or 2,
## the flags, counts and tolerance; err raises the caller's error.
core_settings <- function(deriv, scores, dalpha, nthreads, tol, maxit, err) {
    deriv <- as.integer(deriv)
    if (length(deriv) != 1L || is.na(deriv) || deriv < 0L || deriv > 2L)
        err("deriv", "'deriv' must be 0, 1 or 2")
    scores <- check_flag(scores, "scores")
    dalpha <- check_flag(dalpha, "dalpha")
    if (scores && deriv < 1L)
        err("scores", "'scores' needs deriv >= 1")
    nthreads <- as.integer(nthreads)
    if (length(nthreads) != 1L || is.na(nthreads) || nthreads < 1L)
        err("nthreads", "'nthreads' must be a positive count")
    if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0))
        err("tol", "'tol' must be one positive number")
    maxit <- as.integer(maxit)
    if (length(maxit) != 1L || is.na(maxit) || maxit < 1L)
        err("maxit", "'maxit' must be a positive count")
    list(deriv = deriv, nthreads = nthreads, maxit = maxit)
}

## The warm state for the native call: NULL (TRUE: a cold start that
## returns the state) or the checked list(theta, alpha, dalpha).  An
## internal caller that owns an earlier state's dalpha, referenced
## nowhere else, may add it as `spare`: the new dalpha is written into it.
core_warm <- function(warm, q, n, err) {
    if (is.null(warm) || isTRUE(warm))
        return(NULL)
    if (!(is.list(warm) && is.numeric(warm$theta) && length(warm$theta) == q &&
          is.double(warm$alpha) && length(warm$alpha) == n &&
          is.double(warm$dalpha) && length(warm$dalpha) == n * q))
        err("warm", "'warm' must be TRUE or the $warm of an evaluation on this panel")
    list(theta = as.double(warm$theta), alpha = warm$alpha, dalpha = warm$dalpha,
         by_unit = isTRUE(warm$by_unit),
         spare = if (is.double(warm$spare) && length(warm$spare) == n * q)
                     warm$spare)
}

## The state an evaluation leaves for the next: a unit whose solve did not
## converge starts the next one from the data again, so that what its
## solve left is never carried along.
core_warm_state <- function(theta, r, by_unit = FALSE) {
    a <- r$alpha
    ## (statuses are 0, 1 or 2: the largest needs no vector of tests, and
    ## alpha is copied only where a unit failed)
    if (length(r$status) && max(r$status) > 0L)
        a[r$status != 0L] <- NA_real_
    list(theta = as.double(theta), alpha = a, dalpha = r$dalpha, by_unit = by_unit)
}

core_eval <- function(cp, theta, model = c("logit", "probit", "truncreg", "ologit", "oprobit"),
                      criterion = c("PL", "MPL"),
                      adjust = c("none", "markov", "exact", "simulate"),
                      deriv = 1L, scores = FALSE, dalpha = FALSE,
                      theta_hat = NULL, alpha_hat = NULL, sims = NULL,
                      nthreads = 1L, tol = 1e-10, maxit = 100L, warm = NULL,
                      hessian = c("exact", "difference")) {
    err <- function(arg, fmt, ...) input_error(arg, fmt, ..., .fn = "core_eval")
    if (!inherits(cp, "core_panel"))
        err("cp", "'cp' must come from core_panel()")
    model <- check_choice(model, core_models, "model")
    criterion <- check_choice(criterion, core_criteria, "criterion")
    adjust <- check_choice(adjust, core_adjusts, "adjust")
    hessian <- check_choice(hessian, c("exact", "difference"), "hessian")
    if (model == "truncreg")
        return(core_treg_eval(cp, theta, criterion, deriv, scores, dalpha,
                              nthreads, tol, maxit, warm, hessian))
    if (model %in% c("ologit", "oprobit"))
        return(core_ordered_eval(cp, theta, model, criterion, deriv, scores,
                                 dalpha, theta_hat, alpha_hat, nthreads, tol,
                                 maxit))
    p <- core_ncol(cp)
    if (!is.numeric(theta) || length(theta) != p || any(!is.finite(theta)))
        err("theta", "'theta' must hold %d finite values, one per column of 'X'", p)
    if (!isTRUE(cp$binary))
        err("cp", "a %s model needs responses 0 or 1", model)
    s <- core_settings(deriv, scores, dalpha, nthreads, tol, maxit, err)
    deriv <- s$deriv
    nthreads <- s$nthreads
    maxit <- s$maxit
    if (criterion == "PL")
        adjust <- "none"
    if (criterion == "MPL") {
        if (!is.null(cp$weights))
            err("weights", "the modified profile likelihood takes no observation weights; use criterion = \"PL\"")
        if (adjust != "none" && is.null(cp$restart))
            err("adjust", "adjust = \"%s\" is for dynamic panels: 'cp' needs 'restart'", adjust)
        if (adjust == "exact" && max(cp$T) > 16L)
            err("adjust", "adjust = \"exact\" enumerates 2^T sequences; a unit has T = %d > 16", max(cp$T))
        if (adjust != "none" || model == "probit") {
            if (!is.numeric(theta_hat) || length(theta_hat) != p)
                err("theta_hat", "'theta_hat' must hold the %d estimated coefficients", p)
            if (!is.numeric(alpha_hat) || length(alpha_hat) != length(cp$T))
                err("alpha_hat", "'alpha_hat' must hold one estimated effect per unit (%d)",
                    length(cp$T))
            theta_hat <- as.double(theta_hat)
            alpha_hat <- as.double(alpha_hat)
        }
        if (adjust == "simulate" && !inherits(sims, "core_sims"))
            err("sims", "adjust = \"simulate\" needs 'sims' from core_sims()")
        ## weights of another adjustment are not these: computed here instead
        if ((adjust == "none" && model != "probit") ||
            (adjust != "simulate" && !identical(sims$adjust, adjust)))
            sims <- NULL
        if (!is.null(sims) &&
            (!inherits(sims, "core_sims") || sims$model != model ||
             !identical(sims$adjust, adjust) ||
             length(sims$table) != (if (adjust == "none") 2 else 4) * length(cp$y)))
            err("sims", "'sims' were made for another panel, model or adjustment")
    }
    keep <- !is.null(warm)
    warm <- core_warm(warm, p, length(cp$T), err)
    opts <- c(match(model, core_models) - 1L,
              match(criterion, core_criteria) - 1L,
              match(adjust, core_adjusts) - 1L,
              deriv, scores, if (dalpha) 1L else if (keep) 2L else 0L,
              nthreads, maxit,
              hessian == "difference")
    r <- .Call(C_core_binary_eval, cp, as.double(theta), as.integer(opts),
               as.double(tol), theta_hat, alpha_hat, sims, warm)
    ## d alpha / d theta is n x p where the caller asked for it; else it is
    ## the warm state's alone, kept by unit (p x n) for the next starts
    if (keep)
        r$warm <- core_warm_state(theta, r, by_unit = !dalpha)
    if (deriv < 1L) r$gradient <- NULL
    if (deriv < 2L) r$hessian <- NULL
    if (!scores) r$scores <- NULL
    if (!dalpha) r$dalpha <- NULL
    r
}

## The core's normal distribution functions at x (for their tests): a
## matrix with the columns P, Q (= 1 - P), d (the density), L1 = d / P,
## L0 = d / Q, logP, logQ.
core_normal <- function(x) {
    r <- .Call(C_core_normal, as.double(x))
    colnames(r) <- c("P", "Q", "d", "L1", "L0", "logP", "logQ")
    r
}

core_sims <- function(cp, model, theta_hat, alpha_hat, nsim, seed) {
    err <- function(arg, fmt, ...) input_error(arg, fmt, ..., .fn = "core_sims")
    if (!inherits(cp, "core_panel"))
        err("cp", "'cp' must come from core_panel()")
    model <- check_choice(model, c("logit", "probit"), "model")
    if (is.null(cp$restart))
        err("cp", "simulated sequences are for dynamic panels: 'cp' needs 'restart'")
    p <- core_ncol(cp)
    if (!is.numeric(theta_hat) || length(theta_hat) != p)
        err("theta_hat", "'theta_hat' must hold the %d estimated coefficients", p)
    if (!is.numeric(alpha_hat) || length(alpha_hat) != length(cp$T))
        err("alpha_hat", "'alpha_hat' must hold one estimated effect per unit (%d)",
            length(cp$T))
    nsim <- as.integer(nsim)
    if (length(nsim) != 1L || is.na(nsim) || nsim < 1L)
        err("nsim", "'nsim' must be a positive count")
    ## the user's stream is left as it was
    genv <- globalenv()
    had <- exists(".Random.seed", envir = genv, inherits = FALSE)
    if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
    on.exit(if (had) assign(".Random.seed", old, envir = genv)
            else if (exists(".Random.seed", envir = genv, inherits = FALSE))
                rm(".Random.seed", envir = genv))
    set.seed(seed)
    r <- .Call(C_core_binary_sims, cp, match(model, c("logit", "probit")) - 1L,
               as.double(theta_hat), as.double(alpha_hat), nsim)
    structure(c(r, list(model = model, adjust = "simulate")), class = "core_sims")
}

## The weights of an exact dynamic adjustment ("markov" or "exact") under
## the estimate, or for the static probit (adjust = "none") the predictors
## at the estimate, for core_eval(sims =): they do not change during a
## search, so a search computes them once, its units over `nthreads`
## threads (the same weights for any count).  Without them core_eval()
## computes them at every call.
core_weights <- function(cp, model, adjust, theta_hat, alpha_hat, nthreads = 1L) {
    tb <- .Call(C_core_binary_weights, cp, match(model, c("logit", "probit")) - 1L,
                match(adjust, core_adjusts) - 1L, as.double(theta_hat),
                as.double(alpha_hat), as.integer(nthreads))
    structure(list(table = tb, nsim = 0L, model = model, adjust = adjust),
              class = "core_sims")
}
