## fepanel(): fixed-effects panel models fitted by maximum likelihood or by
## the modified profile likelihood.
##
## The data are prepared once (R/frame.R), handed to the native core, and
## the search over theta (R/search.R) maximises the profile log-likelihood
## (ML) and then, from the ML estimate, the modified criterion (MPL).

fepanel_control <- function(tol = 1e-10, maxit = 100L, alpha_tol = 1e-10,
                            alpha_maxit = 100L, nthreads = NULL, trace = 0L,
                            ...) {
    entries <- c("tol", "maxit", "alpha_tol", "alpha_maxit", "nthreads",
                 "trace")
    extra <- list(...)
    if (length(extra)) {
        nm <- names(extra)
        if (is.null(nm))
            nm <- rep("", length(extra))
        nm[!nzchar(nm)] <- "<unnamed>"
        input_error("control", "unknown control entr%s %s; the entries are %s",
                    if (length(nm) > 1L) "ies" else "y", quoted(nm),
                    quoted(entries), .fn = "fepanel_control")
    }
    number <- function(x, arg) {
        if (!(is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0))
            input_error("control", "'%s' must be one number > 0", arg,
                        .fn = "fepanel_control")
        x
    }
    ## the counts reach the native solvers as int
    count <- function(x, arg, lo = 1L) {
        if (!(is.numeric(x) && length(x) == 1L && is.finite(x) && x >= lo &&
              x == round(x) && x <= .Machine$integer.max))
            input_error("control", "'%s' must be one whole number from %d to %d",
                        arg, lo, .Machine$integer.max, .fn = "fepanel_control")
        as.integer(x)
    }
    if (is.logical(trace) && length(trace) == 1L && !is.na(trace))
        trace <- as.integer(trace)
    if (is.null(nthreads))
        nthreads <- default_threads()
    structure(list(tol = number(tol, "tol"),
                   maxit = count(maxit, "maxit"),
                   alpha_tol = number(alpha_tol, "alpha_tol"),
                   alpha_maxit = count(alpha_maxit, "alpha_maxit"),
                   nthreads = count(nthreads, "nthreads"),
                   trace = count(trace, "trace", 0L)),
              class = "fepanel_control")
}

## `control` as a list (or the result of fepanel_control()), entries in
## `...` overriding it; every name goes through fepanel_control().
merge_control <- function(control, dots) {
    if (!is.list(control))
        input_error("control", "'control' must be a list, as made by fepanel_control()")
    control <- unclass(control)
    ## an unnamed entry would be matched by position, or not at all
    named <- function(l) {
        nm <- names(l)
        !length(l) || (!is.null(nm) && !anyNA(nm) && all(nzchar(nm)))
    }
    if (!named(control))
        input_error("control", "every entry of 'control' must be named, as in list(maxit = 500)")
    if (!named(dots))
        input_error("control", "the control entries in '...' must be named, as in maxit = 500")
    do.call(fepanel_control,
            c(control[setdiff(names(control), names(dots))], dots))
}

## The state of the random-number stream, put back by the function returned:
## the simulated criteria reseed the generator on every evaluation.  A
## session that has not drawn yet has no .Random.seed, and putting that
## state back means removing the one the evaluations made.
keep_seed <- function() {
    env <- globalenv()
    saved <- get0(".Random.seed", envir = env, inherits = FALSE)
    function() {
        if (!is.null(saved))
            assign(".Random.seed", saved, envir = env)
        else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env)
    }
}

## The exact adjustment enumerates 2^T response sequences per unit.
check_exact_T <- function(T, .fn = "fepanel") {
    if (max(T) > 16L)
        input_error("adjust", "adjust = \"exact\" sums over 2^T response sequences per unit and is limited to 16 modelled periods (here up to %d); use adjust = \"markov\" (exact, linear in T) or adjust = \"simulate\"",
                    max(T), .fn = .fn)
}

## The fewest simulated sequences per unit for adjust = "simulate": each
## evaluation redraws the same uniforms, so the criterion is a step
## function of the coefficients whose steps shrink as nsim grows; below
## about 100 sequences they are large enough for the search to stop on one.
nsim_floor <- 100L

check_nsim <- function(nsim) {
    ok <- is.numeric(nsim) && length(nsim) == 1L && is.finite(nsim) &&
        nsim >= 1 && nsim == round(nsim) && nsim <= .Machine$integer.max
    if (!ok)
        input_error("nsim", "'nsim' must be one whole number >= 1")
    as.integer(nsim)
}

## `start` against the coefficients of the model: the covariates, then
## sigma for the truncated regression.
check_start <- function(start, cnames, binary) {
    if (is.null(start))
        return(invisible())
    npar <- length(cnames) + !binary
    if (length(start) != npar)
        input_error("start", "'start' has %s; the model has %s (%s)",
                    count_of(length(start), "value"),
                    count_of(npar, "coefficient"),
                    paste(c(cnames, if (!binary) "sigma"), collapse = ", "))
    if (!binary && start[npar] <= 0)
        input_error("start", "the last value of 'start', sigma, must be > 0")
    invisible()
}

fepanel <- function(formula, data, model = c("logit", "probit", "truncreg"),
                    dynamic = FALSE, time = NULL,
                    method = c("MPL", "ML", "CML", "PCML"),
                    adjust = c("markov", "exact", "simulate"), nsim = 1000L,
                    start = NULL, control = fepanel_control(), subset,
                    weights, na.action, offset, contrasts = NULL,
                    cluster = NULL, ...) {
    call <- match.call()
    env <- parent.frame()
    ## ---- the arguments, before any work
    model <- check_choice(model, c("logit", "probit", "truncreg"), "model")
    method <- check_choice(method, c("MPL", "ML", "CML", "PCML"), "method")
    adjust <- check_choice(adjust, c("markov", "exact", "simulate"), "adjust")
    dynamic <- check_flag(dynamic, "dynamic")
    nsim <- check_nsim(nsim)
    na_rule <- check_na_action(if (!missing(na.action)) na.action)
    if (!is.null(contrasts) && !is.list(contrasts))
        input_error("contrasts", "'contrasts' must be a list, as in list(f = \"contr.sum\")")
    control <- merge_control(control, list(...))
    if (missing(formula))
        input_error("formula", "'formula' is missing")
    parts <- split_formula(formula)
    if (missing(data) || !(is.data.frame(data) || is_worker_data(data)))
        input_error("data", "'data' must be a data frame")
    texpr <- time_expr(time)
    ## the truncated regression's modified criterion has no term for a
    ## lagged response, whose fixed-T bias it would leave in place
    if (dynamic && model == "truncreg")
        input_error("dynamic", "dynamic = TRUE is available for the logit and probit models only")
    if (dynamic && is.null(texpr))
        input_error("time", "'time' is required when dynamic = TRUE: it orders each unit's periods")
    check_conditional(method, model, dynamic)
    if (!is.null(start) && (!is.numeric(start) || anyNA(start) ||
                            !all(is.finite(start))))
        input_error("start", "'start' must be a vector of finite numbers")
    binary <- model != "truncreg"
    uses_adjust <- binary && dynamic
    if (!uses_adjust)
        adjust <- NA_character_
    if (identical(adjust, "simulate") && method == "MPL" && nsim < nsim_floor)
        input_error("nsim", "adjust = \"simulate\" needs nsim >= %d (here %d): with fewer sequences the simulated criterion is too rough to maximise, and the search stops on one of its spikes; adjust = \"markov\" is exact",
                    nsim_floor, nsim)

    ## ---- a cluster: the shards of the panel on its workers (R/cluster.R)
    if (!is.null(cluster) || is_worker_data(data))
        return(fepanel_cluster(call, env, cluster, formula, parts,
                               texpr, data, model, dynamic, method, adjust,
                               nsim, start, control, na_rule, contrasts))

    ## ---- the panel
    fr <- fepanel_frame(call, env, parts, texpr, data)
    yname <- deparse1(parts$covariates[[2L]])
    ## the modified likelihood's adjustment is a per-unit term built from
    ## the unit's information and score products: with weights that differ
    ## within a unit it has no definition
    if (!is.null(fr$weights) && method == "MPL")
        input_error("weights", "'weights' can be used with method = \"ML\" only: the adjustment of the modified profile likelihood is not defined for weighted observations")
    pd <- panel_rows(fr, model, dynamic, yname, na_rule, contrasts)
    if (ncol(pd$X) == 0L)
        input_error("formula", "the model has no covariates")
    check_identified(pd$X, pd$T, pd$Xbar)
    ## the conditional estimators: no unit effects, no search below
    if (method %in% c("CML", "PCML")) {
        if (any(pd$offset != 0))
            input_error("offset", "an offset is not available with method = \"%s\"", method)
        if (!is.null(pd$weights))
            input_error("weights", "'weights' can be used with method = \"ML\" only")
        fit <- conditional_fepanel(method, pd, fr, call, formula, yname,
                                   start, control)
        fit$env <- env
        return(fit)
    }
    if (binary)
        check_separation(pd$X, pd$y, pd$T)
    if (binary && !dynamic && method == "MPL")
        warn_two_periods(pd$T, model)
    if (method == "MPL" && identical(adjust, "exact"))
        check_exact_T(pd$T)
    cnames <- colnames(pd$X)
    check_start(start, cnames, binary)

    ## ---- one seed for the simulated adjustment, taken from the user's
    ## stream; the stream is put back to where that one draw left it
    seed <- NULL
    if (identical(adjust, "simulate")) {
        seed <- sample.int(.Machine$integer.max, 1L)
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }

    prob <- fit_problem(pd, model, dynamic, adjust, nsim, seed, control)
    theta0 <- if (is.null(start)) prob$start() else prob$from_coef(start)
    fit <- fit_estimate(prob, theta0, method, control, !is.null(start))
    report_unit_status(fit$status, pd$ids)
    structure(c(fit, list(
        nobs = pd$nobs, n_units = length(pd$T), dropped = pd$dropped,
        na.action = pd$na_action, call = call, terms = fr$terms,
        xlevels = pd$xlevels, contrasts = pd$contrasts, formula = formula, model = model, method = method, adjust = adjust,
        dynamic = dynamic, nsim = if (identical(adjust, "simulate")) nsim,
        seed = seed, control = control, panel = pd, env = env)),
        class = "fepanel")
}
