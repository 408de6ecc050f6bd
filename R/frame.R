## Data preparation for fepanel(): argument checks, the model frame, the
## stacked panel the native routines read, and the units left out.
##
## Every failure is a classed condition ("brevanto_input_error") that names
## the offending argument in its message and in its `arg` field.

input_error <- function(arg, fmt, ..., .fn = "fepanel") {
    msg <- sprintf(paste0(.fn, ": ", fmt), ...)
    stop(structure(class = c("brevanto_input_error", "brevanto_error",
                             "error", "condition"),
                   list(message = msg, call = NULL, arg = arg)))
}

fit_message <- function(fmt, ...)
    message(structure(class = c("brevanto_message", "message", "condition"),
                      list(message = paste0(sprintf(fmt, ...), "\n"),
                           call = NULL)))

fit_warning <- function(fmt, ...)
    warning(structure(class = c("brevanto_warning", "warning", "condition"),
                      list(message = sprintf(paste0("fepanel: ", fmt), ...),
                           call = NULL)))

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

## One of a fixed set of strings; the first is the default.
check_choice <- function(x, choices, arg) {
    if (identical(x, choices))
        return(choices[1L])
    if (!is.character(x) || length(x) != 1L || !(x %in% choices))
        input_error(arg, "'%s' must be one of %s", arg, quoted(choices))
    x
}

check_flag <- function(x, arg) {
    if (!is.logical(x) || length(x) != 1L || is.na(x))
        input_error(arg, "'%s' must be TRUE or FALSE", arg)
    x
}

## "1 value", "2 values"
count_of <- function(n, one, many = paste0(one, "s"))
    sprintf("%d %s", n, if (n == 1) one else many)

## An error of the fit itself rather than of one argument.
fit_error <- function(fmt, ...)
    stop(structure(class = c("brevanto_error", "error", "condition"),
                   list(message = sprintf(paste0("fepanel: ", fmt), ...),
                        call = NULL)))

is_call_to <- function(e, ops) is.call(e) && is.name(e[[1L]]) &&
    as.character(e[[1L]]) %in% ops

## update() writes the new right-hand side in parentheses: y ~ (x | id).
unparen <- function(e) {
    while (is_call_to(e, "("))
        e <- e[[2L]]
    e
}

## y ~ x1 + x2 | id  ->  the covariate formula y ~ x1 + x2 and the unit
## expression id.
split_formula <- function(formula) {
    shape <- "'formula' must have the form y ~ x1 + x2 | id, the unit identifier after '|'"
    if (!inherits(formula, "formula") || length(formula) != 3L)
        input_error("formula", shape)
    rhs <- unparen(formula[[3L]])
    if (!is_call_to(rhs, "|")) {
        ## update(fit, . ~ . + x2) gives y ~ (x1 | id) + x2
        if ("|" %in% all.names(rhs))
            input_error("formula", "%s; update(fit, . ~ . + x2) cannot give that form: write the covariates out, as in update(fit, . ~ x1 + x2 | id)",
                        shape)
        input_error("formula", shape)
    }
    if (is_call_to(rhs[[2L]], "|"))
        input_error("formula", "'formula' must have exactly one '|'")
    ## id + time or id:time would be computed as a number, not combined
    id <- unparen(rhs[[3L]])
    if (is_call_to(id, c("+", "-", "*", "/", ":", "^", "%in%", "|")))
        input_error("formula", "'formula' must have one unit identifier after '|'; to combine variables into units use interaction(a, b)")
    covariates <- formula
    covariates[[3L]] <- rhs[[2L]]
    list(covariates = covariates, id = id)
}

## `time` as a column name or a one-sided formula, returned as an expression.
time_expr <- function(time) {
    if (is.null(time))
        return(NULL)
    if (is.character(time) && length(time) == 1L && !is.na(time) &&
        nzchar(time))
        return(as.name(time))
    if (inherits(time, "formula") && length(time) == 2L)
        return(time[[2L]])
    input_error("time", "'time' must be a column name of 'data' or a one-sided formula such as ~ year")
}

## The model frame of the covariates, with the unit and time variables
## carried along as the extra columns "(.id)" and "(.time)".  Rows with
## missing values stay (na.pass); panel_rows() decides which are needed.
## `call` is the user's call, cut down and re-aimed at model.frame as lm()
## does, and evaluated in the user's frame `env`.
fepanel_frame <- function(call, env, parts, time, data) {
    vars <- c(all.vars(parts$covariates), all.vars(parts$id),
              if (!is.null(time)) all.vars(time))
    ## model.frame looks in data, then in the formula's environment (a
    ## global k in poly(x, k)); a function found there is no variable
    fenv <- environment(parts$covariates)
    absent <- Filter(function(v) {
        o <- get0(v, envir = fenv, inherits = TRUE)
        is.null(o) || is.function(o)
    }, setdiff(vars, c(names(data), ".")))
    if (length(absent))
        input_error("data", "%s %s not found in 'data'",
                    if (length(absent) > 1L) "variables" else "variable",
                    quoted(absent))
    covariates <- parts$covariates
    if ("." %in% all.vars(covariates)) {
        ## expand '.' over the columns that are neither unit nor time
        keep <- setdiff(names(data), c(all.vars(parts$id), all.vars(time)))
        covariates <- stats::formula(stats::terms(covariates, data = data[keep]))
        environment(covariates) <- fenv
    }
    mf <- call[c(1L, match(c("formula", "data"), names(call), 0L))]
    mf$formula <- covariates
    mf$.id <- parts$id
    if (!is.null(time))
        mf$.time <- time
    mf$na.action <- quote(stats::na.pass)
    mf$drop.unused.levels <- TRUE
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, env)
    tt <- attr(mf, "terms")
    ## The intercept is absorbed by the unit effects.  It stays in the terms
    ## so that a factor is coded by contrasts, not by a full set of dummies
    ## that would sum to the absorbed constant; its column is dropped.
    attr(tt, "intercept") <- 1L
    X <- stats::model.matrix(tt, mf)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    ## row names would be copied along with every subset of rows
    dimnames(X) <- list(NULL, colnames(X))
    ## the response is the frame's first column; model.response() would
    ## name it by the row names, to be dropped again at a cost
    list(frame = mf, terms = tt, X = X, y = mf[[1L]],
         id = mf[["(.id)"]], time = mf[["(.time)"]],
         time_label = if (!is.null(time)) deparse1(time))
}

check_response <- function(y, model) {
    if (is.logical(y))
        y <- as.double(y)
    if (!is.numeric(y) || is.matrix(y))
        input_error("formula", "the response must be a numeric vector")
    y <- as.double(y)
    ## NA compares as NA, which which() leaves out
    if (model == "truncreg") {
        bad <- which(y <= 0 | y == Inf)
        if (length(bad))
            input_error("formula", "the response of a truncated regression must be finite and > 0 (%s not)",
                        paste(count_of(length(bad), "value"),
                              if (length(bad) == 1L) "is" else "are"))
    } else {
        bad <- which(y != 0 & y != 1)
        if (length(bad))
            input_error("formula", "the response of a binary model must be 0 or 1 (%s not, e.g. %s)",
                        paste(count_of(length(bad), "value"),
                              if (length(bad) == 1L) "is" else "are"),
                        format(y[bad[1L]]))
    }
    y
}

## A dynamic model counts periods: time must be a whole-number index.
check_period <- function(time, label) {
    if (!is.numeric(time)) {
        hint <- if (inherits(time, c("Date", "POSIXt")))
                    sprintf("time = ~ as.integer(format(%s, \"%%Y\")) for yearly dates", label)
                else sprintf("time = ~ as.numeric(as.character(%s))", label)
        input_error("time", "'time' must be a numeric period index for a dynamic model, not of class %s; convert it, e.g. %s",
                    quoted(class(time)[1L]), hint)
    }
    if (any(time != round(time), na.rm = TRUE))
        input_error("time", "'time' must hold whole numbers for a dynamic model: it counts the periods")
}

## Whether each element of sorted keys starts a new run of equal values.
run_start <- function(k) {
    n <- length(k)
    if (n == 0L)
        return(logical())
    c(TRUE, k[-1L] != k[-n])
}

## From the frame to the stacked panel: order the rows by unit and time,
## drop the rows with missing values that the model needs, split off y0 for
## a dynamic model, and drop the units that carry no information.
##
## Returns X (modelled rows; the lag column last when dynamic), y, y0 (per
## unit), T (modelled rows per unit), Xbar (the unit means of X), ids (unit
## labels), nobs, counts of what was dropped, and the na.action of the
## dropped rows.
panel_rows <- function(fr, model, dynamic, yname) {
    y <- check_response(fr$y, model)
    X <- fr$X
    id <- fr$id
    time <- fr$time
    timed <- !is.null(time)
    if (dynamic)
        check_period(time, fr$time_label)
    ## equal keys mark one unit (a factor by its codes); the rows that have
    ## a unit and a time, ordered by both: a unit's rows are then adjacent
    ## and a duplicated (unit, time) pair is two adjacent equal rows
    key <- if (is.object(id)) xtfrm(id) else id
    has_key <- !is.na(key)
    if (timed)
        has_key <- has_key & !is.na(time)
    rows <- which(has_key)
    rows <- rows[if (timed) order(key[rows], time[rows], method = "radix")
                 else order(key[rows], method = "radix")]
    start <- run_start(key[rows])
    if (timed) {
        ## rows with missing values count here too: a duplicate is an
        ## error in the data either way
        tm <- time[rows]
        i <- which(!start)
        dup <- i[tm[i] == tm[i - 1L]]
        if (length(dup))
            input_error("time", "unit '%s' has more than one row for time %s: (unit, time) pairs must be unique",
                        as.character(id[rows[dup[1L]]]), format(tm[dup[1L]]))
    }
    keyed <- rows
    ## a missing response makes a row unusable; a missing covariate matters
    ## only where the row is modelled (not in the first period of a dynamic
    ## unit, which supplies y0 alone)
    keep <- !is.na(y[rows])
    if (!all(keep)) {
        rows <- rows[keep]
        start <- run_start(key[rows])
    }
    keep <- stats::complete.cases(X)[rows]
    if (dynamic)
        keep <- keep | start
    if (!all(keep)) {
        rows <- rows[keep]
        start <- if (dynamic) start[keep] else run_start(key[rows])
    }
    if (dynamic) {
        tm <- time[rows]
        i <- which(!start)
        gap <- i[tm[i] - tm[i - 1L] != 1]
        if (length(gap))
            gap_error(rows[gap[1L]], rows[gap[1L] - 1L], keyed, key, id, time)
    }
    used <- logical(length(y))
    used[rows] <- TRUE
    dropped_rows <- which(!used)
    na_action <- NULL
    if (length(dropped_rows)) {
        na_action <- structure(dropped_rows, class = "omit",
                               names = attr(fr$frame, "row.names")[dropped_rows])
        fit_message("fepanel: %s with missing values dropped",
                    count_of(length(dropped_rows), "row"))
    }
    y <- y[rows]
    unit <- cumsum(start)
    ids <- as.character(id[rows[start]])
    if (dynamic) {
        ## the first period of each unit gives y0; the lag of a later row is
        ## the response of the row before it
        mod <- which(!start)
        y0 <- y[start]
        lag <- y[mod - 1L]
        y <- y[mod]
        unit <- unit[mod]
        rows <- rows[mod]
    }
    T <- tabulate(unit, nbins = length(ids))
    ## units that carry no information about psi
    short <- T < 2L
    if (model == "truncreg") {
        flat <- rep(FALSE, length(T))
    } else {
        s <- tabulate(unit[y == 1], nbins = length(ids))
        flat <- !short & (s == 0L | s == T)
    }
    drop <- short | flat
    dropped <- c(units_flat = sum(flat), obs_flat = sum(T[flat]),
                 units_short = sum(short), obs_short = sum(T[short]),
                 rows_na = length(dropped_rows))
    if (any(drop)) {
        what <- c(if (any(flat))
                      sprintf("%s (%s) whose responses do not vary",
                              count_of(sum(flat), "unit"),
                              count_of(sum(T[flat]), "observation")),
                  if (any(short))
                      sprintf("%s with fewer than two modelled observations",
                              count_of(sum(short), "unit")))
        fit_message("fepanel: dropped %s", paste(what, collapse = " and "))
        keep <- !drop[unit]
        rows <- rows[keep]
        y <- y[keep]
        T <- T[!drop]
        ids <- ids[!drop]
        if (dynamic) {
            lag <- lag[keep]
            y0 <- y0[!drop]
        }
    }
    if (length(T) < 2L)
        input_error("data", "fewer than two usable units (%d left after dropping %s without information)",
                    length(T), count_of(sum(drop), "unit"))
    X <- X[rows, , drop = FALSE]
    inf <- colSums(is.infinite(X)) > 0
    if (any(inf))
        input_error("data", "covariate %s has infinite values",
                    quoted(colnames(X)[inf][1L]))
    if (dynamic) {
        X <- cbind(X, lag)
        colnames(X)[ncol(X)] <- paste0("lag(", yname, ")")
    }
    T <- as.integer(T)
    list(X = X, y = y, y0 = if (dynamic) y0 else NULL, T = T,
         Xbar = unit_means(X, T), ids = ids, nobs = sum(T), dropped = dropped,
         na_action = na_action)
}

## A dynamic unit whose kept rows `at` and `before` (rows of the frame) are
## not consecutive periods: either rows between them were dropped for
## missing values, or the periods are absent from the data.
gap_error <- function(at, before, keyed, key, id, time) {
    t0 <- time[before]
    t1 <- time[at]
    inside <- keyed[key[keyed] == key[at] & time[keyed] > t0 &
                    time[keyed] < t1]
    unit <- as.character(id[at])
    if (length(inside))
        input_error("time", "unit '%s': the row for time %s has missing values; a dynamic model needs every period between a unit's first and last",
                    unit, format(time[inside[1L]]))
    input_error("time", "unit '%s' has a gap in 'time' between %s and %s; a dynamic model needs consecutive periods",
                unit, format(t0), format(t1))
}

## The unit means of the columns of X, its rows stacked by unit, T rows per
## unit (without row names, which every row subset would copy).
unit_means <- function(X, T) {
    m <- rowsum(X, rep.int(seq_along(T), T), reorder = FALSE) / T
    dimnames(m) <- list(NULL, colnames(X))
    m
}

## X with the unit means of its columns taken out.
within_units <- function(X, T, means = unit_means(X, T))
    X - means[rep.int(seq_along(T), T), , drop = FALSE]

col_max_abs <- function(X) vapply(seq_len(ncol(X)), function(j) max(abs(X[, j])), 0)

## A covariate must vary within some unit, and the covariates must not be
## linearly dependent after the unit means are taken out.
check_identified <- function(X, T, means) {
    k <- ncol(X)
    W <- within_units(X, T, means)
    scale <- pmax(1, col_max_abs(X))
    flat <- col_max_abs(W) <= 1e-10 * scale
    if (any(flat))
        input_error("formula", "covariate %s is constant within every unit, so it is not identified beside the unit effects",
                    quoted(colnames(X)[flat][1L]))
    q <- qr(sweep(W, 2L, scale, "/"), tol = 1e-9)
    if (q$rank < k)
        input_error("formula", "covariate %s is a linear combination of the others within units",
                    quoted(colnames(X)[q$pivot[k]]))
    invisible()
}
