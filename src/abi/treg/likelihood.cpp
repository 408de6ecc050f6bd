// trunc_reg_PL, trunc_reg_MPL: negative profile and negative modified
// profile log-likelihood of the truncated regression at one psi and sigma.
//
//   trunc_reg_PL (alpha_start, sigma, psi, X, p, y, N, T, n, Tmax, tol,
//                 maxit, value)
//   trunc_reg_MPL(alpha_start, sigma, psi, X, p, y, N, T, n, Tmax, tol,
//                 maxit, value)
//
// value  read and written: each unit's contribution is subtracted from the
//        number the caller put there, which is never reset; pass 0 to get
//        minus the criterion.
//
// Each unit's effect is profiled out, a_i = alpha_i(psi) being the root of
// its alpha-score, solved from alpha_start[i] with the caller's tol and
// maxit.  With L_i = treg_loglik at a_i the units contribute
//   PL:   L_i                                 (units with T[i] = 0 skipped)
//   MPL:  (L_i + log sigma) + 0.5 log K_i,
//         K_i = sum_t (1 - lambda_t^2) - lambda_t z_t,
// lambda_t = phi(z_t) / Phi(z_t) at a_i.  K_i / sigma^2 is the
// alpha-information, so the MPL bracket is L_i + 0.5 log j_i + 2 log sigma.
// lambda_t is formed as exp(log phi - log Phi), free of the clamp, so it
// stays finite (about -z_t) where Phi(z_t) underflows.  The MPL does not
// skip empty units: L_i = K_i = 0 gives log sigma + 0.5 log 0 = -Inf, and
// value becomes +Inf.  K_i is unguarded: K_i <= 0 gives -Inf or NaN.

#include "../abi.h"

#include <cmath>

// L_i and K_i of trunc_reg_MPL from one pass at alpha = a: each log-scale
// distribution-function value serves both sums.
static double treg_loglik_mills(double a, double sigma, const double *psi,
                                int k, const double *X, int T, const double *y,
                                double *K)
{
    const double log_sigma = std::log(sigma);
    double l = 0.0, s = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(a, psi, k, X, T, t);
        double z = eta / sigma;
        double r = (y[t] - eta) / sigma;
        double logP = Rf_pnorm5(z, 0.0, 1.0, 1, 1);
        double lambda = std::exp(Rf_dnorm4(z, 0.0, 1.0, 1) - logP);
        s += (1.0 - R_pow_di(lambda, 2)) - lambda * z;
        l += (-log_sigma - R_pow_di(r, 2) / 2.0) - logP;
    }
    *K = s;
    return l;
}

BV_EXPORT void trunc_reg_PL(double *alpha_start, double *sigma, double *psi,
                            double *X, int *p, double *y, int *N, int *T,
                            int *n, int *Tmax, double *tol, int *maxit,
                            double *value)
{
    const char *fn = "trunc_reg_PL";
    check_panel(fn, *n, T, *Tmax, *N, *p, 0);
    check_maxit(fn, *maxit);
    double *yi = (double *)R_alloc(*Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(*Tmax * *p, sizeof(double));
    for (int i = 0, o = 0; i < *n; o += T[i], ++i) {
        if (T[i] < 1)
            continue;
        cut_slice(X, y, *N, o, T[i], *p, Xi, yi);
        double a = solve_alpha_treg(alpha_start[i], *sigma, psi, *p, Xi, T[i],
                                    yi, *tol, *maxit);
        value[0] = value[0] - treg_loglik(a, *sigma, psi, *p, Xi, T[i], yi);
    }
}

BV_EXPORT void trunc_reg_MPL(double *alpha_start, double *sigma, double *psi,
                             double *X, int *p, double *y, int *N, int *T,
                             int *n, int *Tmax, double *tol, int *maxit,
                             double *value)
{
    const char *fn = "trunc_reg_MPL";
    check_panel(fn, *n, T, *Tmax, *N, *p, 0);
    check_maxit(fn, *maxit);
    double *yi = (double *)R_alloc(*Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(*Tmax * *p, sizeof(double));
    for (int i = 0, o = 0; i < *n; o += T[i], ++i) {
        double L = 0.0, K = 0.0;
        if (T[i] >= 1) {
            cut_slice(X, y, *N, o, T[i], *p, Xi, yi);
            double a = solve_alpha_treg(alpha_start[i], *sigma, psi, *p, Xi,
                                        T[i], yi, *tol, *maxit);
            L = treg_loglik_mills(a, *sigma, psi, *p, Xi, T[i], yi, &K);
        }
        double c = (L + std::log(*sigma)) + 0.5 * std::log(K);
        value[0] = value[0] - c;
    }
}
