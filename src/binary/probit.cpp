// Probit link: alpha-score, observed alpha-information and log-likelihood of
// one unit slice, and the Newton solver for the unit's incidental parameter.
//
// With Pc_t = clamp(Phi(eta_t)), d_t = phi(eta_t) (never clamped) and
// r_t = y_t - Pc_t, the score term is s_t = r_t d_t / (Pc_t (1 - Pc_t)).
// The information is minus the sum of u_t = ds_t/deta_t
// (probit_info_term), the observed information: unlike the logit link it
// depends on the responses.

#include "../internal.h"
#include "../kernel/newton.h"

#include <cmath>

double probit_score(double alpha, const double *psi, int k, const double *X,
                    int T, const double *y)
{
    double s = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double P = probit_prob(eta);
        s += probit_term(y[t], P, Rf_dnorm4(eta, 0.0, 1.0, 0));
    }
    return s;
}

double probit_info(double alpha, const double *psi, int k, const double *X,
                   int T, const double *y)
{
    double u = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double P = probit_prob(eta);
        u += probit_info_term(eta, P, Rf_dnorm4(eta, 0.0, 1.0, 0), y[t] - P);
    }
    return -u;
}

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

double probit_score_info(double alpha, const double *psi, int k,
                         const double *X, int T, const double *y, double *info)
{
    double s = 0.0, u = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double P = probit_prob(eta);
        double d = Rf_dnorm4(eta, 0.0, 1.0, 0);
        s += probit_term(y[t], P, d);
        u += probit_info_term(eta, P, d, y[t] - P);
    }
    *info = -u;
    return s;
}

// loglik, returning the information too: the sums of probit_loglik and
// probit_info from one pass.
double probit_loglik_info(double alpha, const double *psi, int k,
                          const double *X, int T, const double *y,
                          double *info)
{
    double l = 0.0, u = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double P = probit_prob(eta);
        l += bernoulli_loglik(P, y[t]);
        u += probit_info_term(eta, P, Rf_dnorm4(eta, 0.0, 1.0, 0), y[t] - P);
    }
    *info = -u;
    return l;
}

double solve_alpha_probit(double start, const double *psi, int k,
                          const double *X, int T, const double *y, double tol,
                          int maxit)
{
    return newton_alpha(start, tol, maxit, [=](double a, double *j) {
        return probit_score_info(a, psi, k, X, T, y, j);
    });
}
