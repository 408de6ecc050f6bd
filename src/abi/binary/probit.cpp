// Probit link: alpha-score, observed alpha-information and log-likelihood of
// one unit slice, and the Newton solver for the unit's incidental parameter.
//
// With Pc_t = clamp(Phi(eta_t)), d_t = phi(eta_t) (never clamped) and
// r_t = y_t - Pc_t, the score term is s_t = r_t d_t / (Pc_t (1 - Pc_t)).
// The information is minus the sum of u_t = ds_t/deta_t
// (probit_info_term), the observed information: unlike the logit link it
// depends on the responses.

#include "../abi.h"
#include "../kernel/newton.h"

#include <cmath>

double probit_loglik(double alpha, const double *psi, int k, const double *X,
                     int T, const double *y)
{
    double s = 0.0;
    for (int t = 0; t < T; ++t) {
        double P = probit_prob(linear_predictor(alpha, psi, k, X, T, t));
        s += bernoulli_loglik(P, y[t]);
    }
    return s;
}

// score, and the information into *info, from one pass; with keepP and
// keepd, the clamped probabilities and the densities of the observations go
// to keepP[0 .. T-1] and keepd[0 .. T-1].
double probit_score_info(double alpha, const double *psi, int k,
                         const double *X, int T, const double *y, double *info,
                         double *keepP, double *keepd)
{
    double s = 0.0, u = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double P = probit_prob(eta);
        double d = Rf_dnorm4(eta, 0.0, 1.0, 0);
        if (keepP) {
            keepP[t] = P;
            keepd[t] = d;
        }
        s += probit_term(y[t], P, d);
        u += probit_info_term(eta, P, d, y[t] - P);
    }
    *info = -u;
    return s;
}

double solve_alpha_probit(double start, const double *psi, int k,
                          const double *X, int T, const double *y, double tol,
                          int maxit)
{
    return newton_alpha(start, tol, maxit, [=](double a, double *j) {
        return probit_score_info(a, psi, k, X, T, y, j, nullptr, nullptr);
    });
}

double solve_alpha_probit_keep(double start, const double *psi, int k,
                               const double *X, int T, const double *y,
                               double tol, int maxit, double *info, double *P,
                               double *d)
{
    return newton_alpha(
        start, tol, maxit,
        [=](double a, double *j) {
            return probit_score_info(a, psi, k, X, T, y, j, P, d);
        },
        info);
}
