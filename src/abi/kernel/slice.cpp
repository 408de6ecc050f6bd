// Unit slices and the lag of a series.

#include "../abi.h"
#include "brevanto.h"

void cut_slice(const double *X, const double *y, int N, int o, int T, int k,
               double *Xi, double *yi)
{
    for (int t = 0; t < T; ++t) {
        yi[t] = y[o + t];
        for (int j = 0; j < k; ++j)
            Xi[t + (std::ptrdiff_t)j * T] = X[o + t + (std::ptrdiff_t)j * N];
    }
}

// lagged = (initial, series[0], ..., series[length - 2]).  The copy runs
// forward, so series and lagged must not overlap.
BV_EXPORT void panel_lag1(const double *series, double initial, int length,
                          double *lagged)
{
    if (length <= 0)
        return;
    lagged[0] = initial;
    for (int t = 1; t < length; ++t)
        lagged[t] = series[t - 1];
}

// Dynamic design of a unit: columns 0 .. p - 2 of Z are the covariate
// columns of the slice Xi, column p - 1 the lag column.  dyn_covariates
// fills the former once per unit; dyn_lag writes the lag column for the
// response sequence h (observed, candidate or simulated) with initial
// response y0, formed in `lag` and copied into Z.
void dyn_covariates(const double *Xi, int T, int p, double *Z)
{
    for (std::ptrdiff_t m = 0; m < (std::ptrdiff_t)T * (p - 1); ++m)
        Z[m] = Xi[m];
}

void dyn_lag(const double *h, double y0, int T, int p, double *lag, double *Z)
{
    panel_lag1(h, y0, T, lag);
    double *col = Z + (std::ptrdiff_t)T * (p - 1);
    for (int t = 0; t < T; ++t)
        col[t] = lag[t];
}
