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

fit_warning <- function(fmt, ..., .fn = "fepanel")
    warning(structure(class = c("brevanto_warning", "warning", "condition"),
                      list(message = sprintf(paste0(.fn, ": ", fmt), ...),
                           call = NULL)))

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

## One of a fixed set of strings; the first is the default.
check_choice <- function(x, choices, arg, .fn = "fepanel") {
    if (identical(x, choices))
        return(choices[1L])
    if (!is.character(x) || length(x) != 1L || !(x %in% choices))
        input_error(arg, "'%s' must be one of %s", arg, quoted(choices),
                    .fn = .fn)
    x
}

check_flag <- function(x, arg, .fn = "fepanel") {
    if (!is.logical(x) || length(x) != 1L || is.na(x))
        input_error(arg, "'%s' must be TRUE or FALSE", arg, .fn = .fn)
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

## The '|' terms of a right-hand side built with +, - and ( ): update()
## writes y ~ x1 + x2 | id as y ~ (x1 + x2 | id) and adds or removes terms
## around it.
bar_terms <- function(e) {
    if (is_call_to(e, "|"))
        return(list(e))
    if (is_call_to(e, c("+", "-", "(")))
        return(unlist(lapply(as.list(e)[-1L], bar_terms), recursive = FALSE))
    list()
}

## The right-hand side with its '|' term replaced by the covariates before
## the bar: (x1 + x2 | id) - x2 is (x1 + x2) - x2.
drop_bar <- function(e) {
    if (is_call_to(e, "|"))
        return(e[[2L]])
    if (is_call_to(e, c("+", "-", "(")))
        for (k in seq_along(e)[-1L])
            e[[k]] <- drop_bar(e[[k]])
    e
}

## A call to lag(), stats::lag() or dplyr::lag() anywhere in e.
calls_lag <- function(e) {
    if (!is.call(e))
        return(FALSE)
    f <- e[[1L]]
    if ((is.name(f) && identical(as.character(f), "lag")) ||
        (is_call_to(f, c("::", ":::")) && identical(as.character(f[[3L]]), "lag")))
        return(TRUE)
    any(vapply(as.list(e)[-1L], calls_lag, FALSE))
}

## y ~ x1 + x2 | id  ->  the covariate formula y ~ x1 + x2 and the unit
## expression id; the forms update() makes, y ~ (x1 | id) + x2 and
## y ~ (x1 + x2 | id) - x2, are read the same way.
split_formula <- function(formula) {
    shape <- "'formula' must have the form y ~ x1 + x2 | id, the unit identifier after '|'"
    if (!inherits(formula, "formula") || length(formula) != 3L)
        input_error("formula", shape)
    rhs <- formula[[3L]]
    bars <- bar_terms(rhs)
    if (length(bars) == 0L)
        input_error("formula", shape)
    if (length(bars) > 1L || length(bar_terms(bars[[1L]][[2L]])))
        input_error("formula", "'formula' must have exactly one '|'")
    id <- unparen(bars[[1L]][[3L]])
    ## y ~ x | 1 would make one unit of the whole panel
    if (!is.name(id) && !is.call(id))
        input_error("formula", "'formula' must name the unit identifier after '|', as in y ~ x1 + x2 | id, not %s; a model without unit effects is a glm()",
                    deparse1(id))
    ## id + time or id:time would be computed as a number, not combined
    if (is_call_to(id, c("+", "-", "*", "/", ":", "^", "%in%", "|")))
        input_error("formula", "'formula' must have one unit identifier after '|'; to combine variables into units use interaction(a, b)")
    covariates <- formula
    covariates[[3L]] <- drop_bar(rhs)
    ## stats::lag() leaves a vector as it is and dplyr::lag() shifts it
    ## across the units: neither is the lagged response within units
    if (calls_lag(covariates[[3L]]))
        input_error("formula", "'formula' calls lag(): for the lagged response write dynamic = TRUE with 'time', which lags within units by period; for a lagged covariate add a column lagged within units to 'data'")
    list(covariates = covariates, id = id)
}

## y ~ x1 + x2 | id updated by `new`, as update() does with the covariate
## part; a '|' in `new` gives the unit identifier (`.` keeps the old one).
update_panel_formula <- function(old, new) {
    parts <- split_formula(stats::as.formula(old))
    new <- stats::as.formula(new)
    id <- parts$id
    rhs <- new[[length(new)]]
    bars <- bar_terms(rhs)
    if (length(bars) == 1L) {
        if (!identical(unparen(bars[[1L]][[3L]]), as.name(".")))
            id <- bars[[1L]][[3L]]
        new[[length(new)]] <- drop_bar(rhs)
    }
    f <- stats::update(parts$covariates, new)
    f[[3L]] <- call("|", f[[3L]], id)
    f
}

## update() of a fit: the covariates by update(), the unit identifier kept;
## a bias-corrected fit is corrected again (update_corrected()).
update.fepanel <- function(object, formula., ..., evaluate = TRUE) {
    call <- object$call
    extras <- match.call(expand.dots = FALSE)$...
    if (!missing(formula.))
        call$formula <- update_panel_formula(stats::formula(object), formula.)
    for (a in names(extras))
        call[[a]] <- extras[[a]]
    if (!is.null(object$correction))
        return(update_corrected(object, call, evaluate, parent.frame()))
    if (evaluate) eval(call, parent.frame()) else call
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

## na.action as glm takes it, a function or its name.  The panel drops
## rows itself (a missing row of a dynamic unit breaks it into spells), so
## only the rule of what to report is taken: "omit", "exclude" or "fail".
check_na_action <- function(na.action) {
    if (is.null(na.action))
        return("omit")
    known <- list(omit = stats::na.omit, exclude = stats::na.exclude,
                  fail = stats::na.fail)
    if (is.character(na.action) && length(na.action) == 1L &&
        na.action %in% paste0("na.", names(known)))
        return(sub("na.", "", na.action, fixed = TRUE))
    if (is.function(na.action))
        for (k in names(known))
            if (identical(na.action, known[[k]]))
                return(k)
    input_error("na.action", "'na.action' must be na.omit, na.exclude or na.fail (a function or its name): a row with missing values cannot be modelled")
}

## The model frame of the covariates, with the unit and time variables
## carried along as the extra columns "(.id)" and "(.time)", and subset,
## weights and offset as glm() takes them.  Rows with missing values stay
## (na.pass); panel_rows() decides which are needed.  `call` is the user's
## call, cut down and re-aimed at model.frame as glm() does, and evaluated
## in the user's frame `env`.
fepanel_frame <- function(call, env, parts, time, data) {
    ## a column named as a string is a one-element vector to model.frame
    for (a in c("subset", "weights", "offset"))
        if (is.character(call[[a]]))
            input_error(a, "'%s' must be an expression in the data's columns, not a string: write %s = %s",
                        a, a, call[[a]])
    extras <- lapply(c("subset", "weights", "offset"),
                     function(a) if (!is.null(call[[a]])) all.vars(call[[a]]))
    vars <- c(all.vars(parts$covariates), all.vars(parts$id),
              if (!is.null(time)) all.vars(time), unlist(extras))
    ## ..1, ..2: arguments a wrapper passed on through its '...', which
    ## model.frame finds where glm() finds them
    vars <- vars[!grepl("^\\.\\.[0-9]+$", vars)]
    ## model.frame looks in data, then in the formula's environment (a
    ## global k in poly(x, k)); a function found there is no variable
    fenv <- environment(parts$covariates)
    ## (a variable bound to NULL is there: a wrapper's weights = NULL)
    absent <- Filter(function(v)
        !exists(v, envir = fenv, inherits = TRUE) ||
            is.function(get(v, envir = fenv, inherits = TRUE)),
        setdiff(vars, c(names(data), ".")))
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
    mf <- call[c(1L, match(c("formula", "data", "subset", "weights", "offset"),
                           names(call), 0L))]
    mf$formula <- covariates
    ## the data frame itself: the call may name it where it is no longer
    ## found (a wrapper's ..1)
    mf$data <- data
    mf$.id <- parts$id
    if (!is.null(time))
        mf$.time <- time
    mf$na.action <- quote(stats::na.pass)
    mf$drop.unused.levels <- TRUE
    mf[[1L]] <- quote(stats::model.frame)
    ## a weights, offset, unit or time vector of another length than the
    ## data's columns, named by its argument
    mf <- tryCatch(eval(mf, env), error = function(e) {
        m <- conditionMessage(e)
        if (!grepl("variable lengths differ", m, fixed = TRUE))
            stop(e)
        what <- regmatches(m, regexpr("'\\([^)]*\\)'", m))
        arg <- if (!length(what)) "formula"
               else switch(what, "'(weights)'" = "weights", "'(offset)'" = "offset",
                           "'(.time)'" = "time", "formula")
        input_error(arg, "%s must have one value per row of 'data' (%s)",
                    if (arg == "formula") "every variable of the model" else quoted(arg), m)
    })
    ## the levels of a factor response that no row has, which the frame
    ## drops: an ordered model says so (its categories are the others)
    y_unused <- if (is.factor(mf[[1L]])) {
        y0 <- tryCatch(eval(covariates[[2L]], data, fenv), error = function(e) NULL)
        if (is.factor(y0)) setdiff(levels(y0), levels(mf[[1L]]))
    }
    tt <- attr(mf, "terms")
    ## The intercept is absorbed by the unit effects.  It stays in the terms
    ## so that a factor is coded by contrasts, not by a full set of dummies
    ## that would sum to the absorbed constant; its column is dropped.
    attr(tt, "intercept") <- 1L
    w <- stats::model.weights(mf)
    if (!is.null(w) && (!is.numeric(w) || is.matrix(w) ||
                        any(w < 0 | !is.finite(w) & !is.na(w), na.rm = TRUE)))
        input_error("weights", "'weights' must be a numeric vector of finite values >= 0")
    off <- stats::model.offset(mf)
    if (!is.null(off)) {
        if (!is.numeric(off) || NCOL(off) != 1L)
            input_error("offset", "the offset must be a numeric vector")
        off <- as.double(off)
        if (any(is.infinite(off)))
            input_error("offset", "the offset has infinite values")
    }
    list(frame = mf, terms = tt, y = mf[[1L]], id = mf[["(.id)"]],
         time = mf[["(.time)"]], weights = if (!is.null(w)) as.double(w),
         offset = off, offset_expr = call$offset, y_unused = y_unused,
         time_label = if (!is.null(time)) deparse1(time),
         id_label = deparse1(parts$id))
}

## Whether each frame row is complete in the columns that model.matrix
## reads: all but the response, the unit and time columns and the weights
## (the offset columns count: a missing offset is a missing value of the
## row), and in its weight; NULL when every row is, which anyNA() finds
## without a vector per row.
frame_complete <- function(fr) {
    mf <- fr$frame
    drop <- c(names(mf)[1L], "(.id)", "(.time)", "(weights)")
    cols <- setdiff(names(mf), drop)
    if (!any(vapply(mf[cols], anyNA, NA, recursive = TRUE)) &&
        (is.null(fr$weights) || !anyNA(fr$weights)))
        return(NULL)
    ok <- if (length(cols)) stats::complete.cases(mf[cols])
          else rep(TRUE, nrow(mf))
    if (!is.null(fr$weights))
        ok <- ok & !is.na(fr$weights)
    ok
}

## The rows `rows` of a model frame, each column subset as `[.data.frame`
## does it, without its row names (which the designs drop) and without the
## columns `leave`: the frame itself when the rows are all of its rows in
## order.
frame_rows <- function(mf, rows, leave = NULL) {
    n <- nrow(mf)
    if (length(rows) == n && (n == 0L || !is.unsorted(rows, strictly = TRUE)))
        return(mf)
    if (length(leave))
        mf <- mf[setdiff(names(mf), leave)]
    cols <- lapply(mf, function(v)
        if (length(dim(v)) == 2L) v[rows, , drop = FALSE] else v[rows])
    attributes(cols) <- list(names = names(mf), class = "data.frame",
                             row.names = .set_row_names(length(rows)))
    cols
}

## The design of the frame rows `rows`: the factors coded over the levels
## that occur there, so that a level seen only in rows that are not
## modelled (a dynamic unit's initial period, a dropped unit) is no column.
## The intercept's column is left out and the lag column (a dynamic model)
## added in one native copy, which also gives the unit means of the
## columns (T rows per unit) and the flags of those with infinite values.
design_matrix <- function(fr, rows, contrasts, T, lag = NULL,
                          lag_name = NULL, nthreads = 1L) {
    plain <- if (is.null(contrasts)) plain_columns(fr)
    if (!is.null(plain)) {
        d <- .Call(C_core_prep_cols, plain, rows, lag, as.integer(T),
                   c(names(plain), lag_name), as.integer(nthreads))
        return(list(X = d$X, means = d$means, infinite = d$infinite,
                    contrasts = NULL,
                    xlevels = stats::.getXlevels(fr$terms, fr$frame),
                    assign = seq_along(plain)))
    }
    ## the columns that no term reads stay behind
    mf <- frame_rows(fr$frame, rows, c("(.id)", "(.time)", "(weights)", "(offset)"))
    for (j in seq_along(mf))
        if (is.factor(mf[[j]]))
            mf[[j]] <- droplevels(mf[[j]])
    tt <- fr$terms
    attr(mf, "terms") <- tt
    M <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
    keep <- which(colnames(M) != "(Intercept)")
    d <- .Call(C_core_prep_x, M, keep, lag, as.integer(T),
               c(colnames(M)[keep], lag_name))
    list(X = d$X, means = d$means, infinite = d$infinite,
         contrasts = attr(M, "contrasts"),
         xlevels = stats::.getXlevels(tt, mf), assign = attr(M, "assign")[keep])
}

## The frame columns of a design whose every term is one plain numeric
## variable (a double or integer vector without dimensions or a class other
## than "AsIs"), named
## by their terms as model.matrix names them, in the order of the terms;
## NULL for any other design (factors, logical or matrix columns,
## interactions), which model.matrix codes.  model.matrix would copy such
## columns unchanged, so the design is read from the frame directly.
plain_columns <- function(fr) {
    tt <- fr$terms
    fac <- attr(tt, "factors")
    if (!length(fac) || any(attr(tt, "order") != 1L))
        return(NULL)
    mf <- fr$frame
    cols <- vector("list", ncol(fac))
    for (k in seq_len(ncol(fac))) {
        j <- which(fac[, k] != 0)
        if (length(j) != 1L)
            return(NULL)
        v <- mf[[j]]
        ## I(x^2) is a plain column of class "AsIs", coded as it is
        if ((is.object(v) && !identical(oldClass(v), "AsIs")) ||
            !is.null(dim(v)) || !(is.double(v) || is.integer(v)))
            return(NULL)
        cols[[k]] <- v
    }
    names(cols) <- colnames(fac)
    cols
}

check_response <- function(y, model) {
    if (is.logical(y))
        y <- as.double(y)
    ## as glm takes a factor: the first level 0, the other 1
    if (is.factor(y) && model != "truncreg") {
        if (nlevels(y) != 2L)
            input_error("formula", "a factor response of a binary model must have two levels (it has %d): the first is 0, the second 1",
                        nlevels(y))
        y <- as.double(as.integer(y) - 1L)
    }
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
        bad <- if (!.Call(C_core_prep_binary, y, TRUE)) which(y != 0 & y != 1)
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
    if (is.integer(time))       # whole and finite: not scanned
        return(invisible())
    if (any(time != round(time), na.rm = TRUE))
        input_error("time", "'time' must hold whole numbers for a dynamic model: it counts the periods")
    if (any(is.infinite(time)))
        input_error("time", "'time' has infinite values")
}

## An infinite id would make one unit of all the rows that carry it.
check_id <- function(id, label) {
    ## (an integer is never infinite: not scanned)
    if (is.numeric(id) && !is.integer(id) && any(is.infinite(id)))
        input_error("formula", "the unit identifier '%s' has infinite values (%s); ids must be finite, or NA for a missing one",
                    label, count_of(sum(is.infinite(id)), "row"))
}

## Unit labels that give back the user's values: as.character() keeps 15
## significant digits, so ids such as 1e17 + 16 are written out in full.
id_labels <- function(x) {
    if (!is.double(x) || is.object(x))
        return(as.character(x))
    lab <- as.character(x)
    ## whole numbers in full rather than as 1e+17
    bad <- which(as.double(lab) != x | (grepl("e", lab, fixed = TRUE) &
                                        x == round(x) & abs(x) < 1e21))
    if (length(bad)) {
        v <- x[bad]
        lab[bad] <- ifelse(v == round(v) & abs(v) < 1e21,
                           formatC(v, format = "f", digits = 0L),
                           sprintf("%.17g", v))
    }
    lab
}

## The units dropped without information, in words: those whose responses
## do not vary, those with fewer than two modelled observations, and among
## these the units whose weights are all 0.
dropped_units <- function(dropped) {
    zero <- if (is.na(dropped["units_weightless"])) 0 else
        dropped[["units_weightless"]]
    short <- dropped[["units_short"]] - zero
    what <- c(if (dropped[["units_flat"]] > 0)
                  sprintf("%s (%s) whose responses do not vary",
                          count_of(dropped[["units_flat"]], "unit"),
                          count_of(dropped[["obs_flat"]], "observation")),
              if (short > 0)
                  sprintf("%s with fewer than two modelled observations",
                          count_of(short, "unit")),
              if (zero > 0)
                  sprintf("%s whose weights are all 0", count_of(zero, "unit")))
    paste(what, collapse = " and ")
}

## From the frame to the stacked panel: order the rows by unit and time,
## find the rows the model reads, and drop the units that carry no
## information.
##
## A static unit's modelled rows are its complete rows.  A dynamic unit is
## made of spells: a row is modelled when it is complete and the previous
## period's response is observed, which is its lag; the first modelled row
## of a spell (restart = 1) has for its lag a response that is itself not
## modelled, the spell's initial condition.  A gap in time or a row with
## missing values thus ends one spell, and the next observed response
## starts another; all spells of a unit share its effect.  Rows of weight
## 0 are read (as lags) but not modelled.  R orders the rows (a radix
## sort); one native pass (core_prep_rows) does the rest over them.
##
## Returns X (modelled rows; the lag column last when dynamic), y, restart
## and y0 (the lag of each unit's first modelled row) when dynamic, offset
## and weights (per modelled row; each NULL when not given), T
## (modelled rows per unit), Xbar (the unit means of X), ids (unit
## labels), nobs, counts of what was dropped, rows (the frame rows
## modelled, in panel order), the na.action of the rows dropped for
## missing values, and for
## predictions the terms, contrasts, xlevels and offset_expr (the offset
## argument as written; offset() terms are in the terms).
panel_rows <- function(fr, model, dynamic, yname, na_rule = "omit",
                       contrasts = NULL, keep_flat = FALSE, nthreads = 1L) {
    ordered <- model %in% ordered_models
    if (ordered) {
        ## the categories 1 .. J in the order of the levels
        r <- ordered_response(fr$y)
        y <- r$codes
        levels <- r$levels
        ## (on a worker the shards' categories are agreed later)
        if (!isTRUE(fr$shard))
            report_unused_levels(fr$y_unused, levels)     # R/ordered.R
    } else y <- check_response(fr$y, model)
    id <- fr$id
    time <- fr$time
    timed <- !is.null(time)
    check_id(id, fr$id_label)
    if (dynamic)
        check_period(time, fr$time_label)
    w <- fr$weights
    ## equal keys mark one unit (a factor by its codes); the rows that have
    ## a unit and a time, ordered by both: a unit's rows are then adjacent
    ## and a duplicated (unit, time) pair is two adjacent equal rows
    key <- if (is.object(id)) xtfrm(id) else id
    tkey <- if (is.object(time)) xtfrm(time) else time
    rows <- NULL
    in_order <- FALSE
    if (anyNA(key) || (timed && anyNA(time))) {
        has_key <- !is.na(key)
        if (timed)
            has_key <- has_key & !is.na(time)
        rows <- which(has_key)
        rm(has_key)
    }
    if (!is.null(rows))
        rows <- rows[if (timed) order(key[rows], tkey[rows], method = "radix")
                     else order(key[rows], method = "radix")]
    else if ((is.integer(key) || is.double(key)) &&
             (!timed || is.integer(tkey) || is.double(tkey)) &&
             .Call(C_core_prep_sorted, key, tkey)) {
        ## in order already, what the sort gives: the row pass reads the
        ## frame's rows as they are (and 1 .. n is held compactly)
        rows <- seq_along(key)
        in_order <- TRUE
    }
    else rows <- if (timed) order(key, tkey, method = "radix")
                 else order(key, method = "radix")
    ## one pass over the ordered rows (rows with missing values count for
    ## duplicates too: a duplicate is an error in the data either way)
    complete <- frame_complete(fr)
    pr <- .Call(C_core_prep_rows, if (!in_order) rows, key, tkey, as.double(y),
                complete, w,
                c(as.integer(dynamic), as.integer(model != "truncreg"),
                  as.integer(keep_flat)))
    if (!is.null(pr$dup))
        input_error("time", "unit '%s' has more than one row for time %s: (unit, time) pairs must be unique",
                    id_labels(id[rows[pr$dup]]), format(time[rows[pr$dup]]))
    na_rows <- pr$na_rows
    n_missing <- length(na_rows)
    if (na_rule == "fail" && n_missing)
        input_error("na.action", "na.action = na.fail and %s missing values that the model reads",
                    paste(count_of(n_missing, "row"),
                          if (n_missing == 1L) "has" else "have"))
    na_action <- NULL
    if (length(na_rows))
        na_action <- structure(na_rows, class = na_rule,
                               names = attr(fr$frame, "row.names")[na_rows])
    if (!length(rows))
        input_error("data", "no rows to model (the data, or the rows 'subset' keeps, are empty)")
    if (n_missing == length(rows)) {
        ## name what is missing everywhere, rather than report no units
        gone <- names(fr$frame)[vapply(fr$frame, function(v) all(is.na(v)), NA)]
        input_error("data", "every row has a missing value that the model reads%s",
                    if (length(gone)) sprintf(" (%s: missing in every row)", quoted(gone))
                    else "")
    }
    if (n_missing)
        fit_message("fepanel: %s with missing values dropped",
                    count_of(n_missing, "row"))
    labels <- id_labels(id[rows[pr$first]])
    rm(rows, key, tkey, complete)
    ## what became of each unit, from the row pass: 0 used, 1 dropped for
    ## fewer than two modelled rows, 2 to 4 a response that does not vary
    ## (of ones, of zeros, another value); the counts of the units dropped
    ## and of their rows (a unit none of whose rows is complete was dropped
    ## row by row, for its missing values: not counted among the short
    ## ones; units_weightless counts those short units with complete rows
    ## whose weights are all 0)
    counts <- as.integer(pr$counts)
    dropped <- c(units_flat = counts[1L], obs_flat = counts[2L],
                 units_short = counts[3L], obs_short = counts[4L],
                 rows_na = n_missing, units_weightless = counts[5L])
    if (counts[6L] > 0L)
        fit_message("fepanel: dropped %s", dropped_units(dropped))
    ## every unit of the frame, with what became of it; and the modelled
    ## rows of the units dropped (for a constant response, or with one
    ## modelled row), which the partial effects over all units read
    status <- (if (ordered) c("used", "short", "constant", "constant", "constant")
               else c("used", "short", "ones", "zeros", "short"))[pr$status + 1L]
    units <- data.frame(label = labels, status = status,
                        stringsAsFactors = FALSE)
    rm(status)
    flat_rows <- list(rows = pr$rows_gone, y = pr$y_gone, T = pr$T_gone,
                      ids = labels[pr$gone], restart = pr$restart_gone,
                      lag = pr$lag_gone,
                      weights = if (!is.null(w)) w[pr$rows_gone])
    rows <- pr$rows
    y <- pr$y
    lag <- pr$lag
    restart <- pr$restart
    T <- pr$T
    ids <- labels[pr$kept]
    if (length(T) < 2L)
        input_error("data", "fewer than two usable units (%d left after dropping %s without information)%s",
                    length(T), count_of(counts[6L], "unit"),
                    if (dynamic && counts[1L] == 0L) "; a dynamic model's lag is the response at time - 1, so times that advance in steps other than 1 (years of a biennial survey) leave no modelled period: give 'time' as consecutive period numbers" else "")
    des <- design_matrix(fr, rows, contrasts, T, lag,
                         if (dynamic) paste0("lag(", yname, ")"),
                         panel_threads(nthreads, list(y = rows)))
    X <- des$X
    Xbar <- des$means
    inf <- des$infinite
    if (any(inf))
        input_error("data", "covariate %s has infinite values",
                    quoted(colnames(X)[inf][1L]))
    y0 <- pr$y0
    if (dynamic && counts[7L] > 0L) {
        multi <- counts[7L]
        fit_message("fepanel: %s more than one spell (a gap in time or a row with missing values): each spell starts from its first observed response, and the spells of a unit share its effect",
                    paste(count_of(multi, "unit"),
                          if (multi == 1L) "has" else "have"))
    }
    ## no offset is NULL, not a vector of zeros: the core adds 0 either way
    offset <- if (!is.null(fr$offset)) fr$offset[rows]
    flat_rows$offset <- if (!is.null(fr$offset)) fr$offset[flat_rows$rows]
    if (ordered && !isTRUE(fr$shard))   # a worker's shard: checked over all
        check_categories(y, levels, counts[1L] > 0L)
    list(X = X, y = y, y0 = y0, restart = if (dynamic) restart, T = T,
         units = units, flat = flat_rows, assign = des$assign,
         levels = if (ordered) levels,
         offset = offset, weights = if (!is.null(w)) w[rows],
         Xbar = Xbar, ids = ids, nobs = sum(T), dropped = dropped,
         rows = rows,
         na_action = na_action, terms = fr$terms, contrasts = des$contrasts,
         xlevels = des$xlevels, offset_expr = fr$offset_expr)
}

## The unit means of the columns of X, its rows stacked by unit, T rows per
## unit (without row names, which every row subset would copy).
unit_means <- function(X, T) {
    if (!is.double(X))
        storage.mode(X) <- "double"
    m <- .Call(C_core_prep_design, X, as.integer(T), NULL, NULL, NULL, 1L)$means
    dimnames(m) <- list(NULL, colnames(X))
    m
}

## X with the unit means of its columns taken out.
within_units <- function(X, T, means = unit_means(X, T)) {
    if (!is.double(X))
        storage.mode(X) <- "double"
    if (!is.double(means))
        storage.mode(means) <- "double"
    .Call(C_core_prep_within, X, as.integer(T), means, seq_len(ncol(X)))
}

## The largest x of each group g (1..n); -Inf for a group without rows.
group_max <- function(x, g, n) {
    o <- order(g, x, method = "radix")
    go <- g[o]
    k <- length(go)
    last <- if (k) c(go[-1L] != go[-k], TRUE) else logical()
    out <- rep(-Inf, n)
    out[go[last]] <- x[o][last]
    out
}

## The unit solves of one fit (status per unit: 0 converged, 1 iteration
## limit, 2 no finite root), reported in one warning that names up to 5
## units of each kind.
report_unit_status <- function(status, ids) {
    status <- as.integer(status)
    bad <- which(status != 0L)
    if (!length(bad))
        return(invisible(FALSE))
    name_some <- function(u) {
        shown <- ids[u][seq_len(min(5L, length(u)))]
        paste0(quoted(shown), if (length(u) > 5L) sprintf(" and %d more", length(u) - 5L) else "")
    }
    what <- c(if (any(status == 1L))
                  sprintf("%s reached the iteration limit (%s); raise 'alpha_maxit' in fepanel_control()",
                          count_of(sum(status == 1L), "unit"),
                          name_some(which(status == 1L))),
              if (any(status == 2L))
                  sprintf("%s had no finite root (%s)",
                          count_of(sum(status == 2L), "unit"),
                          name_some(which(status == 2L))),
              if (any(!(status %in% 0:2)))
                  sprintf("%s failed (%s)",
                          count_of(sum(!(status %in% 0:2)), "unit"),
                          name_some(which(!(status %in% 0:2)))))
    fit_warning("the solve for the unit effect did not converge: %s",
                paste(what, collapse = "; "))
    invisible(TRUE)
}

## Units whose simulated information was not positive at some evaluation,
## so that their log term could not be taken.
report_simulated_information <- function(count, nsim = NULL) {
    count <- sum(count)
    if (count <= 0)
        return(invisible(FALSE))
    fit_warning("the simulated adjustment had a non-positive information for %s; the criterion is rough there: raise 'nsim'%s",
                count_of(count, "unit"),
                if (!is.null(nsim)) sprintf(" (now %d), or use adjust = \"markov\", which is exact", nsim)
                else ", or use adjust = \"markov\", which is exact")
    invisible(TRUE)
}
