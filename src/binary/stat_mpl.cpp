// Placeholder: not built yet.

#include "../internal.h"

// Either call raises an R error immediately, leaving value untouched; the probit signature also
// takes psi_hat and alpha_hat, which the logit one lacks.
BV_EXPORT void stat_logit_MPL(double *psi, int *p, double *X, int *N, double *y, int *T, int *n, int *Tmax, double *value)
{
    Rf_error("stat_logit_MPL: not built yet");
}

BV_EXPORT void stat_probit_MPL(double *psi, int *p, double *X, int *N, double *y, int *T, int *n, int *Tmax, double *psi_hat, double *alpha_hat, double *value)
{
    Rf_error("stat_probit_MPL: not built yet");
}

