// Normal regression truncated from below at zero: alpha-score,
// alpha-information and log-likelihood of one unit slice, and the Newton
// solver for the unit's incidental parameter.
//
// With eta_t = alpha + x_t' psi, z_t = eta_t / sigma, r_t = (y_t - eta_t) /
// sigma, Pc_t = clamp(Phi(z_t)) and d_t = phi(z_t) (never clamped):
//   score  = sum_t (y_t - eta_t) / sigma^2 - (d_t / sigma) / Pc_t
//   info   = sum_t [1 - (d_t / Pc_t^2)(Pc_t z_t + d_t)] / sigma^2
//   loglik = sum_t (-log sigma - r_t^2 / 2) - log Phi(z_t)
// The information term is (1 - lambda z - lambda^2) / sigma^2 with lambda =
// d / Pc, the variance of the truncated normal over sigma^2, so it is
// positive and the log-likelihood concave in alpha.  The clamp keeps the
// ratio d / Pc finite where Phi underflows; the log-likelihood needs no
// clamp, since log Phi comes from the log-scale distribution function and
// stays exact far into the lower tail.  The constant -log(2 pi) / 2 of each
// observation is left out.  Sums run over t in increasing order from 0.

#include "../abi.h"
#include "../kernel/newton.h"

#include <cmath>

// Terms of the score and the information at z with density d and clamped
// probability P; sigma2 = sigma^2.
static inline double treg_score_term(double y, double eta, double d, double P,
                                     double sigma, double sigma2)
{
    return (y - eta) / sigma2 - (d / sigma) / P;
}

static inline double treg_info_term(double z, double d, double P,
                                    double sigma2)
{
    return (1.0 - (d / R_pow_di(P, 2)) * (P * z + d)) / sigma2;
}

double treg_loglik(double alpha, double sigma, const double *psi, int k,
                   const double *X, int T, const double *y)
{
    const double log_sigma = std::log(sigma);
    double l = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double r = (y[t] - eta) / sigma;
        l += (-log_sigma - R_pow_di(r, 2) / 2.0) -
             Rf_pnorm5(eta / sigma, 0.0, 1.0, 1, 1);
    }
    return l;
}

// The score and the information from one pass: one distribution-function
// and one density evaluation per observation serve both sums.
double treg_score_info(double alpha, double sigma, const double *psi, int k,
                       const double *X, int T, const double *y, double *info)
{
    const double sigma2 = R_pow_di(sigma, 2);
    double s = 0.0, j = 0.0;
    for (int t = 0; t < T; ++t) {
        double eta = linear_predictor(alpha, psi, k, X, T, t);
        double z = eta / sigma;
        double P = clamp_prob(Rf_pnorm5(z, 0.0, 1.0, 1, 0));
        double d = Rf_dnorm4(z, 0.0, 1.0, 0);
        s += treg_score_term(y[t], eta, d, P, sigma, sigma2);
        j += treg_info_term(z, d, P, sigma2);
    }
    *info = j;
    return s;
}

double solve_alpha_treg(double start, double sigma, const double *psi, int k,
                        const double *X, int T, const double *y, double tol,
                        int maxit)
{
    return newton_alpha(start, tol, maxit, [=](double a, double *j) {
        return treg_score_info(a, sigma, psi, k, X, T, y, j);
    });
}
