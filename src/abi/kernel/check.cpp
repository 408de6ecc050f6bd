// Refusal of scalar arguments that would make an entry point index outside
// the caller's arrays or its own unit buffers.  Only what keeps memory safe
// is checked; the array lengths themselves are the R wrappers' business.

#include "../abi.h"

#include <climits>

void check_panel(const char *fn, int n, const int *T, int Tmax, int N, int p,
                 int pmin)
{
    if (n < 0)
        Rf_error("%s: 'n' must be >= 0, not %d", fn, n);
    if (Tmax < 0)
        Rf_error("%s: 'Tmax' must be >= 0, not %d", fn, Tmax);
    if (p < pmin)
        Rf_error("%s: 'p' must be >= %d, not %d", fn, pmin, p);
    if ((long long)Tmax * p > INT_MAX)
        Rf_error("%s: 'Tmax' * 'p' = %d * %d exceeds the largest integer", fn,
                 Tmax, p);
    long long rows = 0;
    for (int i = 0; i < n; ++i) {
        if (T[i] < 0)
            Rf_error("%s: 'T[%d]' must be >= 0, not %d", fn, i + 1, T[i]);
        if (T[i] > Tmax)
            Rf_error("%s: 'T[%d]' = %d exceeds 'Tmax' = %d", fn, i + 1, T[i],
                     Tmax);
        rows += T[i];
    }
    if (rows > N)
        Rf_error("%s: 'T' sums to %lld rows, more than 'N' = %d", fn, rows, N);
}

void check_maxit(const char *fn, int maxit)
{
    if (maxit < 1)
        Rf_error("%s: 'maxit' must be >= 1, not %d", fn, maxit);
}
