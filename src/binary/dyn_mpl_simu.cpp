// Placeholder: not built yet.

#include "../internal.h"

// Each routine raises an R error as its sole step: nsim is not read, no simulation runs and value
// is not written.
BV_EXPORT void dyn_logit_MPL_simu(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, int *nsim, double *psi_hat, double *alpha_hat, double *value)
{
    Rf_error("dyn_logit_MPL_simu: not built yet");
}

BV_EXPORT void dyn_probit_MPL_simu(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, int *nsim, double *psi_hat, double *alpha_hat, double *value)
{
    // The text is a printf-style format; a literal percent sign needs doubling.
    Rf_error("dyn_probit_MPL_simu: not built yet");
}

