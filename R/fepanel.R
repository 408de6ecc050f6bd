## fepanel(): fixed-effects panel models fitted by maximum likelihood, the
## modified profile likelihood or the conditional likelihoods.
##
## One pipeline for every fit:
##   model_spec()      the estimator, decided once from the arguments, with
##                     every refusal that needs no data (R/spec.R);
##   the panel         prepared once (R/frame.R), in this process or on the
##                     workers of a cluster (R/cluster.R);
##   an evaluator      of the criteria over the panel's shards, the same
##                     interface in one process and on a cluster
##                     (R/evaluator.R);
##   the fitter        of the estimator, fit_profiled() or fit_conditional(),
##                     and new_fepanel(), the one constructor (R/fit.R).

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
    ## a count carried over from another control object keeps its origin
    explicit <- !is.null(nthreads) && !isFALSE(attr(nthreads, "explicit"))
    if (!explicit)
        nthreads <- session_threads()
    nthreads <- count(nthreads, "nthreads")
    ## a count given here is used as given, never capped by the panel's size
    attr(nthreads, "explicit") <- explicit
    structure(list(tol = number(tol, "tol"),
                   maxit = count(maxit, "maxit"),
                   alpha_tol = number(alpha_tol, "alpha_tol"),
                   alpha_maxit = count(alpha_maxit, "alpha_maxit"),
                   nthreads = nthreads,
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


## The arguments of fepanel(), for the message that refuses another.
fepanel_args <- c("formula", "data", "model", "dynamic", "time", "method",
                  "adjust", "nsim", "start", "control", "subset", "weights",
                  "na.action", "offset", "contrasts", "cluster", "cl")

## An unknown argument, refused with the nearest valid name.
unknown_argument <- function(nm, valid, .fn) {
    near <- valid[which.min(utils::adist(nm, valid, ignore.case = TRUE))]
    input_error(nm, "unknown argument '%s'; did you mean '%s'?", nm, near,
                .fn = .fn)
}

## The entries of `...`: control entries, refused by name when they are not.
split_dots <- function(dots, .fn = "fepanel") {
    nm <- names(dots)
    if (length(dots) && (is.null(nm) || any(!nzchar(nm))))
        input_error("...", "every argument after the first two must be named")
    ctl <- setdiff(names(formals(fepanel_control)), "...")
    ## a fixest habit: the variance is chosen after the fit, or its
    ## clustered default set by 'cluster'
    if ("vcov" %in% nm && .fn == "fepanel")
        input_error("vcov", "fepanel() takes no 'vcov': a clustered default variance is set by cluster = ~ id (or ~ id + year); any variance is chosen later, as in summary(fit, vcov = \"sandwich\")",
                    .fn = .fn)
    ## a glm habit: the link is a model, not a family
    if ("family" %in% nm && .fn == "fepanel")
        input_error("family", "fepanel() takes no 'family': the model is chosen by model = \"logit\" (the default), \"probit\", \"truncreg\", \"ologit\" or \"oprobit\"",
                    .fn = .fn)
    for (a in setdiff(nm, ctl))
        unknown_argument(a, c(fepanel_args, ctl), .fn)
    dots
}

## The call as it was written, `..1`, `..2` (arguments passed on through
## the `...` of a wrapper) replaced by the expressions they stand for,
## so that print() and update() show them.
written_call <- function(call, env) {
    dots <- tryCatch(eval(quote(substitute(list(...))), env),
                     error = function(e) NULL)
    if (is.null(dots))
        return(call)
    for (k in seq_along(call)[-1L]) {
        a <- call[[k]]
        if (is.name(a) && grepl("^\\.\\.[0-9]+$", as.character(a))) {
            j <- as.integer(sub("..", "", as.character(a), fixed = TRUE))
            if (j + 1L <= length(dots))
                call[k] <- list(dots[[j + 1L]])
        }
    }
    call
}

fepanel <- function(formula, data,
                    model = c("logit", "probit", "truncreg", "ologit", "oprobit"),
                    dynamic = FALSE, time = NULL,
                    method = c("MPL", "ML", "CML", "PCML", "BUC"),
                    adjust = c("markov", "exact", "simulate"), nsim = 1000L,
                    start = NULL, control = fepanel_control(), subset,
                    weights, na.action, offset, contrasts = NULL,
                    cluster = NULL, cl = NULL, ...) {
    call <- match.call()
    env <- parent.frame()
    ## ---- the arguments, before any work
    model <- check_choice(model, c("logit", "probit", "truncreg", ordered_models),
                          "model")
    method <- check_choice(method, c("MPL", "ML", "CML", "PCML", "BUC"), "method")
    adjust <- check_choice(adjust, c("markov", "exact", "simulate"), "adjust")
    dynamic <- check_flag(dynamic, "dynamic")
    nsim <- check_nsim(nsim)
    na_rule <- check_na_action(if (!missing(na.action)) na.action)
    if (!is.null(contrasts) && !is.list(contrasts))
        input_error("contrasts", "'contrasts' must be a list, as in list(f = \"contr.sum\")")
    for (v in names(contrasts)) {
        ctr <- contrasts[[v]]
        if (!(is.matrix(ctr) || is.function(ctr) ||
              (is.character(ctr) && length(ctr) == 1L &&
               exists(ctr, envir = env, mode = "function"))))
            input_error("contrasts", "the contrasts of %s must be a contrast function, its name or a matrix; %s is none",
                        quoted(v), if (is.character(ctr)) quoted(ctr[1L]) else "this")
    }
    control <- merge_control(control, split_dots(list(...)))
    if (inherits(cluster, "cluster")) {
        ## the compute cluster's own name is 'cl', as in parallel and boot
        warning(structure(class = c("brevanto_deprecated", "brevanto_warning",
                                    "warning", "condition"),
                          list(message = "fepanel: a compute cluster goes in 'cl' (as in parallel and boot); 'cluster' names the clustering of the standard errors, as in cluster = ~ id",
                               call = NULL)))
        cl <- cluster
        cluster <- NULL
    }
    if (!is.null(cluster) && !inherits(cluster, "formula"))
        input_error("cluster", "'cluster' must be a one-sided formula naming the clustering of the standard errors, such as ~ id or ~ firm + year; a compute cluster goes in 'cl'")
    if (!is.null(cl) && !inherits(cl, "cluster"))
        input_error("cl", "'cl' must be a cluster of the parallel package, as made by parallel::makeCluster()")
    if (missing(formula))
        input_error("formula", "'formula' is missing")
    parts <- split_formula(formula)
    if (missing(data) || !(is.data.frame(data) || is_worker_data(data)))
        input_error("data", "'data' must be a data frame")
    if (is_worker_data(data) && is.null(cl))
        input_error("cl", "data = worker_data(\"%s\") names a data frame on the workers of a cluster: give the cluster as 'cl'",
                    data$name)
    ## the rows of a worker_data() fit stay on the workers: its default
    ## clustering can be by its units only
    if (is_worker_data(data) && !is.null(cluster) &&
        !identical(cluster[[length(cluster)]], parts$id))
        input_error("cluster", "a fit on worker_data() can be clustered by its unit variable only (cluster = ~ %s): its other variables stay on the workers",
                    deparse1(parts$id))
    texpr <- time_expr(time)
    if (!is.null(start) && (!is.numeric(start) || anyNA(start) ||
                            !all(is.finite(start))))
        input_error("start", "'start' must be a vector of finite numbers")
    ## weights that evaluate to NULL (a wrapper's weights = NULL passed on)
    ## are none, as in glm(); an expression not found here reads the data
    ## on the workers
    weighted <- !is.null(call$weights) && !is.null(tryCatch(
        eval(call$weights, if (is.data.frame(data)) data, env),
        error = function(e) TRUE))
    spec <- model_spec(model, dynamic, method, adjust, nsim, !is.null(texpr),
                       weighted, !is.null(cl))

    ## ---- one seed for the simulated adjustment, taken from the user's
    ## stream; the stream is put back to where that one draw left it
    if (identical(spec$core_adjust, "simulate")) {
        spec$seed <- sample.int(.Machine$integer.max, 1L)
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }

    ## ---- the panel, prepared once, and its evaluator
    cc <- NULL
    if (!is.null(cl)) {
        cc <- cluster_open(cl)
        on.exit(cluster_close(cc), add = TRUE)
        cluster_start(cc)
    }
    ## arguments a wrapper passed on through its '...' (..1, ..2) as the
    ## expressions they stand for, read in data as glm() reads them
    call <- written_call(call, env)
    panel <- if (is_worker_data(data))
                 worker_panel(cc, data$name, call, parts, texpr, spec, na_rule,
                              contrasts)
             else local_panel(call, env, parts, texpr, data, spec, na_rule,
                              contrasts, control$nthreads)
    check_panel(spec, panel$stats, panel$T, panel$colnames, start,
                panel$offset_used)
    ## the levels of the response, which the fit keeps where its panel
    ## stays on the workers
    if (spec$ordered) {
        spec$ncat <- length(panel$levels)
        spec$levels <- panel$levels
    }
    if (!is.null(cc) && !is.null(panel$shards))
        panel$shards <- split_panel(panel$shards[[1L]], cc)
    backend <- if (is.null(cc)) local_backend(panel$shards[[1L]], spec)
               else cluster_backend(cc, panel$shards, spec)
    panel$shards <- NULL
    ev <- make_evaluator(backend, spec, control,
                         list(colnames = panel$colnames, ids = panel$ids,
                              nobs = panel$nobs, stats = panel$stats,
                              levels = panel$levels,
                              seed = spec$seed,
                              shards = if (is.null(cc)) 1L else length(cc$nodes)))

    ## ---- the fitter of the estimator
    est <- if (spec$conditional)
               fit_conditional(ev, method, control, start, panel$colnames,
                               panel$first_names)
           else {
               theta0 <- if (is.null(start)) ev$start() else ev$from_coef(start)
               fit_profiled(ev, theta0, method, control, !is.null(start))
           }
    if (!spec$conditional) {
        report_unit_status(est$status, panel$ids)
        ## a fit whose panel stays on the workers keeps the per-unit results
        ## at the estimate, the only place its criteria are known
        if (is.null(panel$held))
            est$at <- at_estimate(ev, est, spec)
    }
    if (!is.null(cc))
        panel$cluster_info <- list(workers = length(cc$cl), nodes = cc$nodes,
                                   hosts = unlist(cc$host[cc$nodes]),
                                   units = cc$units, obs = cc$obs,
                                   time = cc$time,
                                   data = if (is_worker_data(data)) data$name)
    panel$time_expr <- texpr
    fit <- new_fepanel(est, spec, panel, call, formula,
                       control)
    if (spec$ordered && !spec$conditional)
        report_ordered_extremes(fit)
    if (spec$binary && !spec$conditional)
        report_binary_extremes(fit)
    if (!is.null(cluster))
        fit$vcov_default <- default_clustering(fit, cluster)
    fit
}

## Responses fitted with probability 1 to working precision at the ML
## estimate (an MPL fit's adjustment is computed there): the sign that a
## combination of the covariates separates the response within units, which
## the check of each covariate alone before the fit does not see, and that
## the coefficients are only where the search stopped.  The fit holds its
## rows; a fit on the workers is not checked.
report_binary_extremes <- function(fit) {
    pd <- fit$panel
    if (is.null(pd) || is.null(fit$theta_ml) || is.null(fit$alpha_ml))
        return(invisible(0L))
    eta <- panel_eta(fit, fit$theta_ml, fit$alpha_ml)
    ## the probability of the response not observed, where it can be that
    ## small (both links put more than 1e-7 beyond 5)
    far <- which(abs(eta) > 5 & panel_weights(fit) > 0)
    other <- link_cdf(fit$model)((1 - 2 * pd$y[far]) * eta[far])
    k <- sum(other < 10 * .Machine$double.eps)
    ## a unit with covariates in the hundreds is fitted so at a finite
    ## estimate too; where the coefficients ran off, the profile likelihood
    ## is as high or higher at twice them
    if (k) {
        pl <- function(theta) fit_eval(fit, theta, deriv = 0L, criterion = "PL")$value
        at <- pl(fit$theta_ml)
        if (!(pl(2 * fit$theta_ml) >= at - 1e-8 * max(1, abs(at))))
            k <- 0L
    }
    if (k)
        fit_warning("at the maximum likelihood estimate%s the observed response has a fitted probability of 1 to working precision in %s: the covariates together may separate the response within units, so the coefficients that run off have no finite estimate%s",
                    if (fit$method == "MPL") ", where the adjustment of the modified profile likelihood is computed," else "",
                    count_of(k, "observation"),
                    if (fit$method == "MPL") ", and the MPL estimate is no estimate either" else "")
    invisible(k)
}
