// Placeholder: not built yet.

#include "../internal.h"

// Both entry points end every call in an R error, leaving value unwritten.
BV_EXPORT void trunc_reg_PL(double *alpha_start, double *sigma, double *psi, double *X, int *p, double *y, int *N, int *T, int *n, int *Tmax, double *tol, int *maxit, double *value)
{
    Rf_error("trunc_reg_PL: not built yet");
}

BV_EXPORT void trunc_reg_MPL(double *alpha_start, double *sigma, double *psi, double *X, int *p, double *y, int *N, int *T, int *n, int *Tmax, double *tol, int *maxit, double *value)
{
    // Rf_error jumps back to R and does not return.
    Rf_error("trunc_reg_MPL: not built yet");
}

