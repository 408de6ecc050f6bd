// Per-observation quantities of the two binary links in forms that keep
// their precision in the tails: no probability is clamped, P and 1 - P are
// each computed from their own tail, and the probit Mills ratios never
// underflow (core/normal.h).
//
// For response y and predictor eta the log-likelihood term is l(y, eta),
// the alpha-score term s = dl/deta and the information term j = -ds/deta,
// with the eta-derivatives j' and j'' of j (the modified criteria's
// gradient and Hessian).
//   logit:   s = y - P,  j = P Q,  j' = P Q (Q - P),  j'' = P Q (1 - 6 P Q)
//            (the same for both responses, so the observed information is
//            the expected one)
//   probit:  with q = 2y - 1, z = q eta, L = phi(z) / Phi(z), M = z + L,
//            A = 1 - M (M + L):
//            s = q L,  j = L M,  j' = q L A,
//            j'' = L (-M A - 2 M - L + 3 L M^2 + L^2 M).
//
// The unit solve calls obs() at every pass; at the root, at() gives the
// terms there from those of the last pass, which lay dl below it (dl = 0,
// or a pending Newton step small enough that a first-order move is exact
// to rounding), and the log-likelihood term.

#ifndef BREVANTO_CORE_BINARY_H
#define BREVANTO_CORE_BINARY_H

#include "../internal.h"
#include "normal.h"

#include <cmath>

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
    // dP = P Q dl, dQ = -P Q dl: relative moves, exact in the tails
    static inline double at(double, double y, double dl, double *s, double *j,
                            double *k1, double *k2, double *)
    {
        if (dl != 0.0) {
            double P = *k1, Q = *k2;
            *k1 = P + (P * Q) * dl;
            *k2 = Q - (P * Q) * dl;
            *s = (y > 0.5) ? *k2 : -*k1;
            *j = *k1 * *k2;
        }
        return std::log((y > 0.5) ? *k1 : *k2);
    }
    static inline double dinfo(double, double, double k1, double k2)
    {
        return (k1 * k2) * (k2 - k1);
    }
    static inline double d2info(double, double, double k1, double k2)
    {
        double pq = k1 * k2;
        return pq * (1.0 - 6.0 * pq);
    }
    // Candidate terms at eta for the responses 0 and 1: score terms u[c],
    // their eta-derivatives du[c] and second derivatives ddu[c], and the
    // probabilities pr[c] of c.
    static inline void cand(double eta, double *u, double *du, double *ddu,
                            double *pr)
    {
        double P, Q;
        logit_pq(eta, &P, &Q);
        u[0] = -P;
        u[1] = Q;
        du[0] = du[1] = -(P * Q);
        ddu[0] = ddu[1] = -(P * Q) * (Q - P);
        pr[0] = Q;
        pr[1] = P;
    }
};

struct core_probit {
    static const int id = 1;
    static double quantile(double m) { return Rf_qnorm5(m, 0.0, 1.0, 1, 0); }
    // k2 keeps the Mills ratio L = phi(z) / Phi(z); at the root k1 keeps
    // that of the other side, phi(z) / Phi(-z), and e = exp(-eta^2 / 2)
    static inline void obs(double eta, double y, double *s, double *j,
                           double *, double *k2)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, z = q * eta;
        double L = nrm_mills(z);
        *s = q * L;
        *j = L * (z + L);
        *k2 = L;
    }
    // every term afresh at the root, from one exponential
    static inline double at(double eta, double y, double, double *s,
                            double *j, double *k1, double *k2, double *e)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, z = q * eta;
        nrm_terms r = nrm_all(z);
        *s = q * r.L1;
        *j = r.L1 * (z + r.L1);
        *k1 = r.L0;
        *k2 = r.L1;
        *e = r.d * nrm_sqrt2pi;
        return r.P > 1e-300 ? std::log(r.P) : nrm_logcdf(z);
    }
    static inline double dinfo(double eta, double y, double, double k2)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, L = k2, M = q * eta + L;
        return q * L * (1.0 - M * (M + L));
    }
    static inline double d2info(double eta, double y, double, double k2)
    {
        double q = (y > 0.5) ? 1.0 : -1.0, L = k2, M = q * eta + L;
        double A = 1.0 - M * (M + L);
        return L * ((-M * A - 2.0 * M - L) + (3.0 * L) * (M * M) +
                    (L * L) * M);
    }
    static inline void cand(double eta, double *u, double *du, double *ddu,
                            double *pr)
    {
        nrm_terms r = nrm_all(eta);
        double L1 = r.L1, L0 = r.L0, M1 = eta + L1, M0 = L0 - eta;
        pr[1] = r.P;
        pr[0] = r.Q;
        u[0] = -L0;
        u[1] = L1;
        du[0] = -L0 * M0;
        du[1] = -L1 * M1;
        ddu[0] = -L0 * ((M0 * M0 + L0 * M0) - 1.0);
        ddu[1] = L1 * ((M1 * M1 + L1 * M1) - 1.0);
    }
};

#endif
