// Placeholder: not built yet.

#include "../internal.h"

// Both entry points stop with an R error before reading an argument, so psi_hat, alpha_hat and
// value stay as passed in.
BV_EXPORT void dyn_logit_MPL(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, double *seqs, int *nseq, double *psi_hat, double *alpha_hat, double *value)
{
    Rf_error("dyn_logit_MPL: not built yet");
}

BV_EXPORT void dyn_probit_MPL(double *psi, int *p, double *X, int *N, double *y, double *y0, int *T, int *n, int *Tmax, double *seqs, int *nseq, double *psi_hat, double *alpha_hat, double *value)
{
    // Rf_error jumps out and never returns.
    Rf_error("dyn_probit_MPL: not built yet");
}

