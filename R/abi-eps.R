## The probability clamp bound of the native code: every probability P is
## used as min(1 - eps, max(eps, P)).  eps() reads it; eps(value) stores a
## new bound for every later call and returns the old one invisibly.
eps <- function(value) {
    if (missing(value))
        return(.Call(C_brevanto_eps, NULL))
    if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
        value < 0 || value >= 0.5)
        stop("'value' must be one number in [0, 0.5)", call. = FALSE)
    invisible(.Call(C_brevanto_eps, as.double(value)))
}
