// Logit link: alpha-score, alpha-information and log-likelihood of one unit
// slice, and the Newton solver for the unit's incidental parameter.
//
// With Pc_t = clamp(F(eta_t)), F the logistic distribution function,
//   score  = sum_t (y_t - Pc_t)
//   info   = sum_t (1 - Pc_t) Pc_t            (free of the responses)
//   loglik = sum_t log(Pc_t) y_t + log(1 - Pc_t) (1 - y_t)
// The clamp keeps both logarithms finite (about -34 at the default eps)
// when F rounds to 0 or 1.  Sums run over t in increasing order from 0.

#include "../abi.h"
#include "../kernel/newton.h"

#include <cmath>

double logit_loglik(double alpha, const double *psi, int k, const double *X,
                    int T, const double *y)
{
    double s = 0.0;
    for (int t = 0; t < T; ++t) {
        double P = logit_prob(linear_predictor(alpha, psi, k, X, T, t));
        s += bernoulli_loglik(P, y[t]);
    }
    return s;
}

// score, and the information into *info, from one pass; with keep, the
// clamped probabilities of the observations go to keep[0 .. T-1].
double logit_score_info(double alpha, const double *psi, int k,
                        const double *X, int T, const double *y, double *info,
                        double *keep)
{
    double s = 0.0, i = 0.0;
    for (int t = 0; t < T; ++t) {
        double P = logit_prob(linear_predictor(alpha, psi, k, X, T, t));
        if (keep)
            keep[t] = P;
        s += y[t] - P;
        i += (1.0 - P) * P;
    }
    *info = i;
    return s;
}

double solve_alpha_logit(double start, const double *psi, int k,
                         const double *X, int T, const double *y, double tol,
                         int maxit)
{
    return newton_alpha(start, tol, maxit, [=](double a, double *j) {
        return logit_score_info(a, psi, k, X, T, y, j, nullptr);
    });
}

double solve_alpha_logit_keep(double start, const double *psi, int k,
                              const double *X, int T, const double *y,
                              double tol, int maxit, double *info, double *P)
{
    return newton_alpha(
        start, tol, maxit,
        [=](double a, double *j) {
            return logit_score_info(a, psi, k, X, T, y, j, P);
        },
        info);
}
