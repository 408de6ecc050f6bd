## The session's default number of threads: fepanel_threads(n) sets it (in
## options(brevanto.nthreads)), fepanel_threads() reads it.  Without a
## setting it is default_threads(); an nthreads given to a fit wins.
fepanel_threads <- function(n = NULL) {
    current <- function() {
        n <- getOption("brevanto.nthreads")
        if (is.null(n)) default_threads() else as.integer(n)
    }
    if (is.null(n))
        return(current())
    if (!(is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 &&
          n == round(n) && n <= .Machine$integer.max))
        input_error("n", "'n' must be one whole number from 1 to %d",
                    .Machine$integer.max, .fn = "fepanel_threads")
    old <- current()
    options(brevanto.nthreads = as.integer(n))
    invisible(old)
}
