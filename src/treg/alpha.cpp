// Placeholder: not built yet.

#include "../internal.h"

// Ends every call in an R error, before reading an argument or writing alpha_out.
BV_EXPORT void alpha_null_treg(double *alpha_start, double *sigma, double *psi, double *X, int *p, double *y, int *N, int *T, int *n, int *Tmax, double *tol, int *maxit, double *alpha_out)
{
    Rf_error("alpha_null_treg: not built yet");
}

