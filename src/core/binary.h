// Per-observation quantities of the two binary links in forms that keep
// their precision in the tails: no probability is clamped, P and 1 - P are
// each computed from their own tail, and the probit Mills ratio goes
// through logarithms where Phi itself would underflow.
//
// For response y and predictor eta the log-likelihood term is l(y, eta),
// the alpha-score term s = dl/deta and the information term j = -ds/deta.
//   logit:   s = y - P,  j = P (1 - P)  (the same for both responses, so
//            the observed information is the expected one)
//   probit:  with q = 2y - 1, z = q eta, L = phi(z) / Phi(z), M = z + L:
//            s = q L,  j = L M (observed information),
//            dj/deta = q L (1 - M (M + L)).

#ifndef BREVANTO_CORE_BINARY_H
#define BREVANTO_CORE_BINARY_H

#include "../internal.h"

#include <cmath>

// Mills ratio phi(z) / Phi(z), and Phi(z) into *P (0 where it underflows).
// Above -35 both factors are normal numbers; below, the ratio comes from
// the logarithms.
static inline double mills(double z, double *P)
{
    if (z > -35.0) {
        *P = Rf_pnorm5(z, 0.0, 1.0, 1, 0);
        return Rf_dnorm4(z, 0.0, 1.0, 0) / *P;
    }
    double lp = Rf_pnorm5(z, 0.0, 1.0, 1, 1);
    *P = std::exp(lp);
    return std::exp(Rf_dnorm4(z, 0.0, 1.0, 1) - lp);
}

// P = 1 / (1 + exp(-eta)) and Q = 1 - P from one exponential.
static inline void logit_pq(double eta, double *P, double *Q)
{
    double e = std::exp(-std::fabs(eta)), r = 1.0 / (1.0 + e);
    if (eta >= 0.0) {
        *P = r;
        *Q = e * r;
    } else {
        *P = e * r;
        *Q = r;
    }
}

struct core_logit {
    static const int id = 0;
    // start of the unit solve: log(m / (1 - m)) of the mean response m
    static double quantile(double m) { return std::log(m / (1.0 - m)); }
    // s and j at eta for response y; k1, k2 keep P and Q
    static inline void obs(double eta, double y, double *s, double *j,
                           double *k1, double *k2)
    {
        double P, Q;
        logit_pq(eta, &P, &Q);
        *s = (y > 0.5) ? Q : -P;
        *j = P * Q;
        *k1 = P;
        *k2 = Q;
    }
    static inline double loglik(double, double y, double k1, double k2)
    {
        return std::log((y > 0.5) ? k1 : k2);
    }
    static inline double dinfo(double, double, double k1, double k2)
    {
        return (k1 * k2) * (k2 - k1);
    }
    // Candidate terms at eta for the responses 0 and 1: score terms u[c],
    // their eta-derivatives du[c], and the probabilities pr[c] of c.
    static inline void cand(double eta, double *u, double *du, double *pr)
    {
        double P, Q;
        logit_pq(eta, &P, &Q);
        u[0] = -P;
        u[1] = Q;
        du[0] = du[1] = -(P * Q);
        pr[0] = Q;
        pr[1] = P;
    }
};

struct core_probit {
    static const int id = 1;
    static double quantile(double m) { return Rf_qnorm5(m, 0.0, 1.0, 1, 0); }
    // k1 keeps Phi(z), k2 the Mills ratio L
    static inline void obs(double eta, double y, double *s, double *j,
                           double *k1, double *k2)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, z = q * eta, P;
        double L = mills(z, &P);
        *s = q * L;
        *j = L * (z + L);
        *k1 = P;
        *k2 = L;
    }
    static inline double loglik(double eta, double y, double k1, double)
    {
        if (k1 > 1e-300)
            return std::log(k1);
        return Rf_pnorm5((y > 0.5) ? eta : -eta, 0.0, 1.0, 1, 1);
    }
    static inline double dinfo(double eta, double y, double, double k2)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, L = k2, M = q * eta + L;
        return q * L * (1.0 - M * (M + L));
    }
    static inline void cand(double eta, double *u, double *du, double *pr)
    {
        // both tails from one call, one density; the log forms only where
        // a tail is too small for the plain ratio
        double L1, L0;
        Rf_pnorm_both(eta, &pr[1], &pr[0], 2, 0);
        if (std::fabs(eta) < 35.0) {
            double phi = Rf_dnorm4(eta, 0.0, 1.0, 0);
            L1 = phi / pr[1];
            L0 = phi / pr[0];
        } else {
            L1 = mills(eta, &pr[1]);
            L0 = mills(-eta, &pr[0]);
        }
        u[0] = -L0;
        u[1] = L1;
        du[0] = -L0 * (L0 - eta);
        du[1] = -L1 * (L1 + eta);
    }
};

#endif
