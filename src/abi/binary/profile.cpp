// logit_PL, probit_PL: profile log-likelihood of a binary panel and its
// gradient in psi.
//
//   l_P(psi) = sum_i l_i(psi, alpha_i(psi)),
//
// alpha_i(psi) the root of unit i's alpha-score, solved from alpha_start[i]
// with the caller's tol and maxit.  Because the alpha-score vanishes at the
// root, the total derivative of l_i in psi is its partial derivative there
// (envelope theorem):
//
//   d l_P / d psi_j = sum_i sum_t X_i[t, j] s_it,
//
// s_it the per-observation alpha-score term at (psi, alpha_i(psi)): y - P
// for the logit link, the probit_term for the probit link.  The gradient is
// exact up to the accuracy of the root, so the caller's tol sets it.
//
// The solver leaves the probabilities (and densities) of its last
// evaluation, at the root; one pass over them gives the log-likelihood (the
// terms and order of logit_loglik / probit_loglik, so value is their sum to
// the last bit) and the gradient terms, with no distribution function
// evaluated again.  All p columns of X are used as they stand; a dynamic
// model passes its lag column as the last of them.

#include "link.h"

#include <cmath>

template <class Link>
static void binary_PL(const char *fn, const double *alpha_start,
                      const double *psi, const double *X, int p,
                      const double *y, int N, const int *T, int n, int Tmax,
                      double tol, int maxit, double *alpha_out, double *value,
                      double *gradient)
{
    check_panel(fn, n, T, Tmax, N, p, 0);
    check_maxit(fn, maxit);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(Tmax * p, sizeof(double));
    // the solver's last evaluation, at the root: probabilities, densities
    double *P = (double *)R_alloc(Tmax, sizeof(double));
    double *d = (double *)R_alloc(Tmax, sizeof(double));
    *value = 0.0;
    for (int j = 0; j < p; ++j)
        gradient[j] = 0.0;
    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        const int Ti = T[i];
        cut_slice(X, y, N, o, Ti, p, Xi, yi);
        double J;
        alpha_out[i] = Link::newton_keep(alpha_start[i], psi, p, Xi, Ti, yi,
                                         tol, maxit, &J, P, d);
        double l = 0.0;
        for (int t = 0; t < Ti; ++t) {
            double s = Link::term(yi[t], P[t], d[t]);
            l += bernoulli_loglik(P[t], yi[t]);
            for (int j = 0; j < p; ++j)
                gradient[j] += Xi[t + (std::ptrdiff_t)j * Ti] * s;
        }
        *value += l;
    }
}

BV_EXPORT void logit_PL(double *alpha_start, double *psi, double *X, int *p,
                        double *y, int *N, int *T, int *n, int *Tmax,
                        double *tol, int *maxit, double *alpha_out,
                        double *value, double *gradient)
{
    binary_PL<logit_link>("logit_PL", alpha_start, psi, X, *p, y, *N, T, *n,
                          *Tmax, *tol, *maxit, alpha_out, value, gradient);
}

BV_EXPORT void probit_PL(double *alpha_start, double *psi, double *X, int *p,
                         double *y, int *N, int *T, int *n, int *Tmax,
                         double *tol, int *maxit, double *alpha_out,
                         double *value, double *gradient)
{
    binary_PL<probit_link>("probit_PL", alpha_start, psi, X, *p, y, *N, T, *n,
                           *Tmax, *tol, *maxit, alpha_out, value, gradient);
}
