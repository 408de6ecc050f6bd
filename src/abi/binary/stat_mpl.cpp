// stat_logit_MPL, stat_probit_MPL: modified profile log-likelihood of a
// static binary panel at one trial psi, summed over the units.
//
//   stat_logit_MPL(psi, p, X, N, y, T, n, Tmax, value)
//   stat_probit_MPL(psi, p, X, N, y, T, n, Tmax, psi_hat, alpha_hat, value)
//
// psi, psi_hat  p coefficients, one per column of X (not read when p = 0)
// X, N          stacked covariates, column-major with leading dimension N
// y             stacked 0/1 responses; unit i owns rows o_i .. o_i + T[i] - 1
// T, n, Tmax    unit sizes, number of units, a bound on every T[i]
// alpha_hat     the maximum-likelihood unit effects (probit only)
// value         overwritten: set to 0, then each unit's contribution added
//
// Each unit's effect is profiled out, alpha_psi being the root of its
// alpha-score at psi (Newton from 0, tolerance 1e-6, at most 100
// iterations; the estimates are never used as a start).  With l_i the unit
// log-likelihood and J_i the alpha-information at (psi, alpha_psi) the unit
// adds
//   logit:   l_i + 0.5 log J_i
//   probit:  l_i + 0.5 log J_i - log K_i,
// K_i being the expected product, under the estimate, of the alpha-scores
// at (psi, alpha_psi) and at (psi_hat, alpha_hat_i).  The observations are
// independent given the effect, so the cross terms vanish and
// E[(y_t - P_t)(y_t - Phat_t)] = Phat_t (1 - Phat_t) cancels a factor of
// the second score:
//   K_i = sum_t phi(eta_hat_t) phi(eta_t) / ((1 - P_t) P_t),
// which reads no response and needs no distribution function at eta_hat_t.
// For the logit link the same product is sum_t Phat_t (1 - Phat_t), free of
// psi, so the logit criterion leaves it out.
//
// Logarithms are unguarded: a unit with T[i] = 0 has l_i = J_i = K_i = 0
// and adds -Inf (logit) or -Inf - -Inf = NaN (probit); a non-finite
// contribution stays in value for the units after it.

#include "link.h"

#include <cmath>

// Frame shared by both links: refuse unsafe scalars, take the slice buffers
// once, zero value, then add unit(Xi, T_i, yi, i) for each unit in order.
template <class Unit>
static void stat_mpl(const char *fn, const double *X, int p, int N,
                     const double *y, const int *T, int n, int Tmax,
                     double *value, Unit unit)
{
    check_panel(fn, n, T, Tmax, N, p, 0);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(Tmax * p, sizeof(double));
    // the solver's last evaluation, at the root: probabilities, densities
    double *P = (double *)R_alloc(Tmax, sizeof(double));
    double *d = (double *)R_alloc(Tmax, sizeof(double));
    value[0] = 0.0;
    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        cut_slice(X, y, N, o, T[i], p, Xi, yi);
        value[0] = unit(Xi, T[i], yi, i, P, d) + value[0];
    }
}

// K_i of a probit unit from the probabilities P and densities d at the
// root: per observation one more density, at eta_hat_t.
static double probit_K(double alpha_hat, const double *psi_hat, int k,
                       const double *X, int T, const double *P,
                       const double *d)
{
    double s = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta_hat = linear_predictor(alpha_hat, psi_hat, k, X, T, t);
        s += (Rf_dnorm4(eta_hat, 0.0, 1.0, 0) * d[t]) / ((1.0 - P[t]) * P[t]);
    }
    return s;
}

BV_EXPORT void stat_logit_MPL(double *psi, int *p, double *X, int *N,
                              double *y, int *T, int *n, int *Tmax,
                              double *value)
{
    const int k = *p;
    stat_mpl("stat_logit_MPL", X, k, *N, y, T, *n, *Tmax, value,
             [=](const double *Xi, int Ti, const double *yi, int, double *P,
                 double *d) {
                 double J;
                 solve_keep<logit_link>(psi, k, Xi, Ti, yi, &J, P, d);
                 double l = bernoulli_loglik_sum(P, yi, Ti);
                 return (0.5 * std::log(J)) + l;
             });
}

BV_EXPORT void stat_probit_MPL(double *psi, int *p, double *X, int *N,
                               double *y, int *T, int *n, int *Tmax,
                               double *psi_hat, double *alpha_hat,
                               double *value)
{
    const int k = *p;
    stat_mpl("stat_probit_MPL", X, k, *N, y, T, *n, *Tmax, value,
             [=](const double *Xi, int Ti, const double *yi, int i, double *P,
                 double *d) {
                 double J;
                 solve_keep<probit_link>(psi, k, Xi, Ti, yi, &J, P, d);
                 double l = bernoulli_loglik_sum(P, yi, Ti);
                 double K = probit_K(alpha_hat[i], psi_hat, k, Xi, Ti, P, d);
                 return ((0.5 * std::log(J)) - std::log(K)) + l;
             });
}
