// Placeholder: not built yet.

#include "../internal.h"

// Both functions leave through an R error on entry, so alpha_out, value and gradient are never
// written and tol and maxit go unchecked.
BV_EXPORT void logit_PL(double *alpha_start, double *psi, double *X, int *p, double *y, int *N, int *T, int *n, int *Tmax, double *tol, int *maxit, double *alpha_out, double *value, double *gradient)
{
    Rf_error("logit_PL: not built yet");
}

BV_EXPORT void probit_PL(double *alpha_start, double *psi, double *X, int *p, double *y, int *N, int *T, int *n, int *Tmax, double *tol, int *maxit, double *alpha_out, double *value, double *gradient)
{
    Rf_error("probit_PL: not built yet");
}

