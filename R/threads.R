## The number of threads of the native core.
##
## One resolver for every fit and method: an explicit `nthreads` in
## fepanel_control() wins and is used as given; otherwise the session's
## default, set by fepanel_threads(n) or options(brevanto.nthreads = n),
## else half the physical cores (at most 2 where R CMD check or
## OMP_THREAD_LIMIT limits them), capped by the size of the panel.  The
## results do not depend on the count.

fepanel_threads <- function(n = NULL) {
    old <- getOption("brevanto.nthreads")
    if (is.null(n))
        return(if (is.null(old)) default_threads() else as.integer(old))
    if (!(is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 &&
          n == round(n) && n <= .Machine$integer.max))
        input_error("n", "'n' must be one whole number >= 1", .fn = "fepanel_threads")
    options(brevanto.nthreads = as.integer(n))
    invisible(if (is.null(old)) default_threads() else as.integer(old))
}

## Half the physical cores, as fixest does, and at most 2 where R CMD check
## limits the cores or OMP_THREAD_LIMIT is set.
default_threads <- function() {
    n <- physical_cores()
    if (is.na(n) || n < 1L)
        n <- 1L
    n <- max(1L, n %/% 2L)
    if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) ||
        nzchar(Sys.getenv("OMP_THREAD_LIMIT")))
        n <- min(n, 2L, suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "2"))),
                 na.rm = TRUE)
    as.integer(n)
}

## The physical cores, counted once a session (detectCores() reads the
## system's description of them at every call, a fixed cost of every fit).
core_count <- new.env(parent = emptyenv())
physical_cores <- function() {
    if (is.null(core_count$n))
        core_count$n <- parallel::detectCores(logical = FALSE)
    core_count$n
}

## The session's default (fepanel_threads(), the option, or half the cores).
session_threads <- function() {
    n <- getOption("brevanto.nthreads")
    if (is.null(n))
        return(default_threads())
    if (!(is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 &&
          n == round(n)))
        input_error("nthreads", "options(brevanto.nthreads =) must be one whole number >= 1",
                    .fn = "fepanel_control")
    as.integer(n)
}

## The threads an evaluation over a panel of N rows uses.  A default
## count is capped at one thread per 5,000 observations: a thread's share
## of a small panel is less work than starting and joining it.  A count
## the user gave is used as given.
panel_threads <- function(nthreads, cp, explicit = FALSE) {
    if (isTRUE(attr(nthreads, "explicit")) || explicit)
        return(as.integer(nthreads))
    N <- if (is.list(cp) && !is.null(cp$y)) length(cp$y) else Inf
    as.integer(max(1, min(nthreads, N %/% 5000)))
}
