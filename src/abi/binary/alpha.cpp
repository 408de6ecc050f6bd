// dyn_logit_alpha, dyn_probit_alpha: per-unit estimates alpha_i(psi) for a
// binary panel, each unit solved from its own alpha_start[i].
//
// All p columns of X are used as they stand: a dynamic model's lagged
// response arrives here as an ordinary column of X.

#include "link.h"

template <class Link>
static void binary_alpha(const char *fn, const double *alpha_start,
                         const double *psi, const double *X, int p,
                         const double *y, int N, const int *T, int n, int Tmax,
                         double tol, int maxit, double *alpha_out)
{
    check_panel(fn, n, T, Tmax, N, p, 0);
    check_maxit(fn, maxit);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(Tmax * p, sizeof(double));
    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        cut_slice(X, y, N, o, T[i], p, Xi, yi);
        alpha_out[i] =
            Link::newton(alpha_start[i], psi, p, Xi, T[i], yi, tol, maxit);
    }
}

BV_EXPORT void dyn_logit_alpha(double *alpha_start, double *psi, double *X,
                               int *p, double *y, int *N, int *T, int *n,
                               int *Tmax, double *tol, int *maxit,
                               double *alpha_out)
{
    binary_alpha<logit_link>("dyn_logit_alpha", alpha_start, psi, X, *p, y, *N,
                             T, *n, *Tmax, *tol, *maxit, alpha_out);
}

BV_EXPORT void dyn_probit_alpha(double *alpha_start, double *psi, double *X,
                                int *p, double *y, int *N, int *T, int *n,
                                int *Tmax, double *tol, int *maxit,
                                double *alpha_out)
{
    binary_alpha<probit_link>("dyn_probit_alpha", alpha_start, psi, X, *p, y,
                              *N, T, *n, *Tmax, *tol, *maxit, alpha_out);
}
