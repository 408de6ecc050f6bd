## The probability clamp of the published .C interface (see abi.R): every
## probability P those routines use is min(1 - eps, max(eps, P)).  eps()
## reads the bound; eps(value) stores a new one for every later .C call and
## returns the old one invisibly.  The fits never read it: the core works
## with log-scale tails and needs no clamp, so a fit does not depend on a
## global setting.
eps <- function(value) {
    if (missing(value))
        return(.Call(C_brevanto_eps, NULL))
    if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
        value < 0 || value >= 0.5)
        stop("'value' must be one number in [0, 0.5)", call. = FALSE)
    invisible(.Call(C_brevanto_eps, as.double(value)))
}
