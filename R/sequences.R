## All 2^T binary response sequences of length T, stacked block after
## block: block j (j = 0, .., 2^T - 1) is the binary expansion of j, most
## significant digit first, so the blocks run in lexicographic order from
## all zeros to all ones.  This is the candidate layout of the exact
## dynamic likelihoods, with nseq = 2^T.
binary_sequences <- function(T) {
    if (!is.numeric(T) || length(T) != 1L || !is.finite(T) || T < 0 ||
        T != round(T))
        stop("'T' must be one non-negative whole number", call. = FALSE)
    ## 2^20 sequences of 20 doubles take 168 MB; each period more doubles it
    if (T > 20)
        stop(gettextf("2^%d sequences of length %d are too many: they would take %s; at most T = 20 (168 MB)",
                      T, T, format_bytes(2^T * T * 8)), call. = FALSE)
    T <- as.integer(T)
    j <- seq_len(2^T) - 1
    ## digit t of sequence j (t = 0 first) is bit T - 1 - t of j; the
    ## matrix has one sequence per column, which is the stacked layout
    w <- 2^rev(seq_len(T) - 1)
    digits <- outer(w, j, function(w, j) (j %/% w) %% 2)
    as.double(digits)
}

format_bytes <- function(b) {
    units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
    k <- min(length(units) - 1L, max(0L, floor(log(b, 1000))))
    sprintf("%.3g %s", b / 1000^k, units[k + 1L])
}
