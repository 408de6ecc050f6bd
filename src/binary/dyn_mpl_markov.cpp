// Placeholder: not built yet.

#include "../internal.h"

// Calling either routine ends in an R error carrying its own name; no pointer is dereferenced, so
// null or mismatched arguments change nothing here.
BV_EXPORT void dyn_logit_MPL_markov(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, double *psi_hat, double *alpha_hat, double *value)
{
    Rf_error("dyn_logit_MPL_markov: not built yet");
}

BV_EXPORT void dyn_probit_MPL_markov(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, double *psi_hat, double *alpha_hat, double *value)
{
    Rf_error("dyn_probit_MPL_markov: not built yet");
}

