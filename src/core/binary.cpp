// The fitting core of the binary panels: profile (PL) and modified profile
// (MPL) log-likelihood of a logit or probit panel at one psi, with exact
// derivatives, per-unit scores, effects and their derivatives.
//
// Unit i owns rows o_i .. o_i + T_i - 1 of the stacked X (N x p, read by
// rows, so that a unit's rows lie together), y, offset and weights; eta_t = alpha_i + offset_t +
// x_t' psi.  alpha_i(psi) is the root of the unit's alpha-score
// f(alpha) = sum_t w_t s_t (solve_unit; the start is below).  With
// j_t the information terms and J = sum_t w_t j_t,
//   d alpha / d psi = - sum_t w_t j_t x_t / J =: dal,
// so every predictor moves as d eta_t / d psi = x_t + dal, and a unit
// function G(eta_1, .., eta_T) has the total derivative
//   dG / dpsi = sum_t (dG / deta_t) (x_t + dal).
// The unit contribution c_i and its gradient:
//   PL:               l_i,                       gradient sum w s (x + dal)
//   MPL, adjust none: l_i + 0.5 log J_i [ - log K_i, probit ]
//   MPL, dynamic:     l_i + 0.5 log J_i - log S_i
// J_i is the information above (expected = observed for the logit, the
// observed information for the probit), K_i = sum_t phi(etahat_t) phi(eta_t)
// / (P_t (1 - P_t)), and S_i = E[U Uhat] under the estimate (theta_hat,
// alpha_hat_i) over the unit's response sequences, U and Uhat its
// alpha-scores at (psi, alpha_i(psi)) and at the estimate, formed from
// weights that depend on the estimate only (see the dynamic adjustment).
//
// A unit with a constant response has no finite root: status 2, alpha =
// +-Inf, and it adds 0 to value, gradient and scores.
//
// The Hessians are exact: for the PL -(sum w j x x' - J dal dal'), for the
// MPL through d2alpha / dpsi2 and the adjustment terms (binary_unit).  On
// request the MPL Hessian is instead the central difference of the exact
// gradient with the scale-free steps h_k = 1e-4 / sqrt(|H_PL[k, k]|),
// symmetrised (a check of the exact one).
//
// Each unit's solve starts from the data, or (warm) from its effect at an
// earlier psi moved by d alpha / d psi times the change of psi; the root is
// the same to rounding, so the start changes only the number of passes.

#include "../internal.h"
#include "binary.h"
#include "normal.h"
#include "frame.h"
#include "panel.h"
#include "rlist.h"
#include "solve.h"
#include "threads.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// The loops over the coordinates of a row, whose elements are independent
// (no sum changes its order), vectorised.
#ifdef _OPENMP
#define CORE_SIMD _Pragma("omp simd")
#else
#define CORE_SIMD
#endif

enum { CRIT_PL = 0, CRIT_MPL = 1 };
enum { ADJ_NONE = 0, ADJ_MARKOV = 1, ADJ_EXACT = 2, ADJ_SIMULATE = 3 };

struct core_opts {
    int crit, adjust, deriv, maxit;
    double tol;
    const double *psi_hat, *alpha_hat;
    const double *table; // the simulated weights, see core_binary_sims
    // the warm start: the effects and their derivatives at psi_prev, or null
    // (dalpha_prev n x p, or p x n where prev_by_unit)
    const double *psi_prev, *alpha_prev, *dalpha_prev;
    bool prev_by_unit;
    // psi - psi_prev of the pass (binary_pass)
    const double *dpsi;
};

// Per-unit outputs, any of them null when not wanted; dalpha n x p, or
// p x n where by_unit (a warm state's own, read unit by unit).
struct core_out {
    double *alpha, *dalpha, *scores;
    int *status;
    bool by_unit;
};

// x_t[k] of the unit whose rows start at o, the design held by rows (a
// fit's panel, core_panel(rows = TRUE)) or by columns
static inline double xat(const core_data &d, int o, int t, int k)
{
    return d.Xr ? d.Xr[(std::size_t)(o + t) * d.p + k]
                : d.X[(std::size_t)(o + t) + (std::size_t)k * d.N];
}

// The unit's rows, T x p by rows: the panel's own where it holds them so,
// else copied into xs.
static inline const double *unit_rows(const core_data &d, int o, int T,
                                      double *xs)
{
    if (d.Xr)
        return d.Xr + (std::size_t)o * d.p;
    for (int k = 0; k < d.p; ++k)
        for (int t = 0; t < T; ++t)
            xs[(std::size_t)t * d.p + k] = d.X[(std::size_t)(o + t) + (std::size_t)k * d.N];
    return xs;
}

// Scratch doubles one unit needs.
static std::size_t unit_scratch(const core_data &d)
{
    // 29 Tmax terms, 7 p vectors, and the Hessian's rows: up to 3 Tmax of
    // p each, with their coefficients' products
    return (std::size_t)d.Tmax * 32 + (std::size_t)d.p * (2 * d.p + 12) +
           (std::size_t)7 * d.Tmax * d.p + (std::size_t)3 * d.Tmax + 64;
}

// The accumulator: value, gradient (p), Hessian (p x p), solve passes.
static inline int acc_len(int p) { return 2 + p + p * p; }

// ---- the dynamic adjustment ------------------------------------------------
//
// S = E[U Uhat] over the unit's response sequences h under the estimate,
// U = sum_t u_t and Uhat = sum_t v_t the alpha-scores of h at (psi,
// alpha_i(psi)) and at the estimate.  u_t depends on h only through the
// pair (l, c) = (h_t-1, h_t) (at a restart row the lag is observed: l is
// then that one value), so
//   S = sum_t sum_(l, c) W_t(l, c) u(t, l, c),
//   W_t(l, c) = E[Uhat; h_t-1 = l, h_t = c],
// with weights W that depend on the estimate only: the three adjustments
// differ only in how W is found.  markov: a forward-backward pass over the
// chain; exact: the 2^T sequences enumerated; simulate: the average over
// drawn sequences (core_binary_sims).  Row t keeps W in tab[4 t + 2 l + c];
// at a restart row slot l = 0 holds the observed lag and l = 1 is 0.
//
// The predictor of candidate (t, l) is a + bnl_t + lag_l g with its
// design row zeta(t, l) = (x_t without the lag, lag_l) + dal, so
//   dS / dpsi = sum_(t,l) Wd(t, l) zeta(t, l),  Wd = sum_c W du(t, l, c),
//   d2S / dpsi2 = sum_(t,l) Wdd(t, l) zeta zeta' + (sum Wd) d2alpha,
// Wdd with the second derivatives ddu.

static inline bool restart_row(const core_data &d, int o, int t)
{
    return t == 0 || d.restart[o + t];
}

// The candidates' probabilities q and scores v at the estimate: row t, lag
// slot l, response c at qv[8 t + 4 l + c] (q) and qv[8 t + 4 l + 2 + c] (v).
template <class Link>
static void cand_hat(const core_data &d, int o, int T, double ahat,
                     const double *bhnl, double gh, double *qv)
{
    for (int t = 0; t < T; ++t) {
        const bool rs = restart_row(d, o, t);
        for (int l = 0; l < (rs ? 1 : 2); ++l) {
            const double lag = rs ? xat(d, o, t, d.p - 1) : (double)l;
            double du[2], ddu[2];
            double *q = qv + 8 * t + 4 * l;
            Link::cand(ahat + bhnl[t] + lag * gh, q + 2, du, ddu, q);
        }
    }
}

// The candidates at the ML estimate (theta_hat = (psi, gamma), lag last) of
// unit i: its predictor without the lag in bh, then cand_hat.
static void unit_cand_hat(const core_data &d, int fam, int i, const double *ph,
                          const double *ah, double *bh, double *qv)
{
    const int T = d.T[i], o = d.start[i], p = d.p;
    for (int t = 0; t < T; ++t) {
        double b = d.off ? d.off[o + t] : 0.0;
        for (int k = 0; k < p - 1; ++k)
            b += xat(d, o, t, k) * ph[k];
        bh[t] = b;
    }
    if (fam == 0)
        cand_hat<core_logit>(d, o, T, ah[i], bh, ph[p - 1], qv);
    else
        cand_hat<core_probit>(d, o, T, ah[i], bh, ph[p - 1], qv);
}

// W by the forward-backward pass: with m(l) = P(h_t-1 = l), A(l) =
// E[Uhat_<t; h_t-1 = l] forward and R_t(c) = E[Uhat_>t | h_t = c] backward,
//   W_t(l, c) = q(c | l) (A(l) + m(l) (v(t, l, c) + R_t(c))).
// A restart row merges the states first (the lag is observed, the spells
// are independent given alpha).  sc holds 2 T doubles.
static void markov_table(const core_data &d, int o, int T, const double *qv,
                         double *tab, double *R)
{
    R[2 * (T - 1)] = R[2 * (T - 1) + 1] = 0.0;
    for (int t = T - 1; t > 0; --t) {
        const double *q = qv + 8 * t;
        if (restart_row(d, o, t)) {
            double r = q[0] * (q[2] + R[2 * t]) + q[1] * (q[3] + R[2 * t + 1]);
            R[2 * (t - 1)] = R[2 * (t - 1) + 1] = r;
        } else
            for (int l = 0; l < 2; ++l) {
                const double *ql = q + 4 * l;
                R[2 * (t - 1) + l] = ql[0] * (ql[2] + R[2 * t]) +
                                     ql[1] * (ql[3] + R[2 * t + 1]);
            }
    }
    double m[2] = {1.0, 0.0}, A[2] = {0.0, 0.0};
    for (int t = 0; t < T; ++t) {
        const double *q = qv + 8 * t;
        double *w = tab + 4 * t;
        double mn[2] = {0.0, 0.0}, An[2] = {0.0, 0.0};
        const bool rs = restart_row(d, o, t);
        if (rs) {
            m[0] += m[1];
            A[0] += A[1];
            m[1] = A[1] = 0.0;
            w[2] = w[3] = 0.0;
        }
        for (int l = 0; l < (rs ? 1 : 2); ++l) {
            const double *ql = q + 4 * l;
            for (int c = 0; c < 2; ++c) {
                const double qc = ql[c], vc = ql[2 + c];
                w[2 * l + c] = qc * (A[l] + m[l] * (vc + R[2 * t + c]));
                mn[c] += qc * m[l];
                An[c] += qc * (A[l] + vc * m[l]);
            }
        }
        m[0] = mn[0];
        m[1] = mn[1];
        A[0] = An[0];
        A[1] = An[1];
    }
}

// W by enumerating the 2^T sequences (T <= 16, checked by the caller).
static void exact_table(const core_data &d, int o, int T, const double *qv,
                        double *tab)
{
    for (int k = 0; k < 4 * T; ++k)
        tab[k] = 0.0;
    const unsigned long nseq = 1UL << T;
    for (unsigned long b = 0; b < nseq; ++b) {
        double wt = 1.0, Uh = 0.0;
        int prev = 0;
        for (int t = 0; t < T; ++t) {
            const int h = (int)((b >> t) & 1UL);
            const int l = restart_row(d, o, t) ? 0 : prev;
            const double *ql = qv + 8 * t + 4 * l;
            wt *= ql[h];
            Uh += ql[2 + h];
            prev = h;
        }
        const double wu = wt * Uh;
        prev = 0;
        for (int t = 0; t < T; ++t) {
            const int h = (int)((b >> t) & 1UL);
            const int l = restart_row(d, o, t) ? 0 : prev;
            tab[4 * t + 2 * l + h] += wu;
            prev = h;
        }
    }
}

// ---- one unit --------------------------------------------------------------

// Adds the unit's value, gradient, Hessian (deriv 2) and solve passes into
// acc (acc_len(p) doubles).  The Hessian is exact for every criterion:
// with z_t = x_t + dal, d2alpha = -sum_t j'_t z_t z_t' / J, and every term
// c(eta_1 .. eta_T) of the criterion,
//   d2c / dpsi2 = sum_t,u c_tu z_t z_u' + (sum_t c_t) d2alpha
// (the dynamic term through S as above).
// Rows r0..r1 - 1 of a unit's Hessian terms cz_r z_r' added to the lower
// triangle of H, row by row (each element in the order of the rows), the
// last diagonal entry from its own terms.
static inline void hessian_rows(double *H, const double *Zr, const double *CZ,
                                const double *corner, int r0, int r1, int p)
{
    for (int r = r0; r < r1; ++r) {
        const double *z = Zr + (std::size_t)r * p,
                     *cz = CZ + (std::size_t)r * p;
        for (int k2 = 0; k2 < p - 1; ++k2) {
            double *Hc = H + (std::size_t)k2 * p;
            const double z2 = z[k2];
            CORE_SIMD
            for (int k = k2; k < p; ++k)
                Hc[k] += cz[k] * z2;
        }
        H[(std::size_t)p * p - 1] += corner[r];
    }
}

template <class Link>
static void binary_unit(const core_data &d, const core_opts &op,
                        const double *psi, int deriv, const core_out &out,
                        int i, double *acc, double *sc)
{
    const int T = d.T[i], o = d.start[i], p = d.p, Tm = d.Tmax;
    double *base = sc, *k1 = sc + Tm, *k2 = sc + 2 * Tm, *s = sc + 3 * Tm,
           *jj = sc + 4 * Tm, *gt = sc + 5 * Tm, *bnl = sc + 6 * Tm,
           *bhnl = sc + 7 * Tm, *ee = sc + 8 * Tm, *jp = sc + 9 * Tm,
           *hz = sc + 10 * Tm, *Wd = sc + 11 * Tm, *Wdd = sc + 13 * Tm,
           *tabs = sc + 15 * Tm, *qv = sc + 19 * Tm, *R = sc + 27 * Tm,
           *gi = sc + 29 * Tm, *dal = gi + p, *dS = dal + p, *gJ = dS + p,
           *gK = gJ + p, *zt = gK + p, *hx = zt + p, *Zr = hx + (std::size_t)p * p,
           *CZ = Zr + (std::size_t)3 * Tm * p, *corner = CZ + (std::size_t)3 * Tm * p,
           *xs = corner + 3 * Tm;
    double *pass = acc + acc_len(p) - 1;
    const double *xu = unit_rows(d, o, T, xs);
    const double *y = d.y + o;
    const double *w = d.w ? d.w + o : nullptr;
    const bool mpl = op.crit == CRIT_MPL, hess = deriv >= 2;

    // a dynamic adjustment reads the predictor without the lag's term,
    // bnl: the partial sum of the same additions, kept on the way
    const bool dyn_adj = mpl && op.adjust != ADJ_NONE;
    double ysum = 0.0, wsum = 0.0, bsum = 0.0;
    for (int t = 0; t < T; ++t) {
        double b = d.off ? d.off[o + t] : 0.0;
        if (dyn_adj) {
            for (int k = 0; k < p - 1; ++k)
                b += xu[(std::size_t)t * p + k] * psi[k];
            bnl[t] = b;
            b += xu[(std::size_t)t * p + p - 1] * psi[p - 1];
        } else
            for (int k = 0; k < p; ++k)
                b += xu[(std::size_t)t * p + k] * psi[k];
        base[t] = b;
        double wt = w ? w[t] : 1.0;
        ysum += wt * y[t];
        wsum += wt;
        bsum += wt * b;
    }
    double m = ysum / wsum;
    if (!(m > 0.0 && m < 1.0)) {
        // constant response: the score keeps one sign
        store_no_root(out, i, d.n, p, (m > 0.0) ? HUGE_VAL : -HUGE_VAL,
                      out.by_unit);
        return;
    }

    // the start: the effect at the previous psi moved by its first-order
    // change, else from the data
    double a0 = HUGE_VAL;
    if (op.alpha_prev && std::isfinite(op.alpha_prev[i])) {
        a0 = op.alpha_prev[i];
        if (op.prev_by_unit) {
            const double *dp = op.dalpha_prev + (std::size_t)i * p;
            for (int k = 0; k < p; ++k)
                a0 += dp[k] * op.dpsi[k];
        } else
            for (int k = 0; k < p; ++k)
                a0 += op.dalpha_prev[i + (std::size_t)k * d.n] * op.dpsi[k];
    }
    if (!std::isfinite(a0))
        a0 = Link::quantile(m) - bsum / wsum;
    double a, dl;
    int npass = 0;
    int status = solve_unit(
        a0, op.tol, op.maxit,
        [&](double al, double *jout) {
            double f = 0.0, J = 0.0;
            ++npass;
            for (int t = 0; t < T; ++t) {
                Link::obs(al + base[t], y[t], &s[t], &jj[t], &k1[t], &k2[t]);
                double wt = w ? w[t] : 1.0;
                f += wt * s[t];
                J += wt * jj[t];
            }
            *jout = J;
            return f;
        },
        &a, &dl);
    *pass += npass;
    // the last evaluation was at a - dl: s, jj, k1, k2 hold its terms

    double l = 0.0, J = 0.0;
    for (int t = 0; t < T; ++t) {
        double wt = w ? w[t] : 1.0;
        l += wt * Link::at(a + base[t], y[t], dl, &s[t], &jj[t], &k1[t],
                           &k2[t], &ee[t]);
        J += wt * jj[t];
        gt[t] = wt * s[t];
    }
    for (int k = 0; k < p; ++k)
        dal[k] = 0.0;
    for (int t = 0; t < T; ++t) {
        const double wj = (w ? w[t] : 1.0) * jj[t], *x = xu + (std::size_t)t * p;
        for (int k = 0; k < p; ++k)
            dal[k] += wj * x[k];
    }
    // J underflows to 0 where every observation is fitted with probability
    // 1 to double precision (a covariate that separates the unit's
    // responses): its score terms are 0 as well and alpha moves nothing that
    // is computed, so 0 keeps -0 / 0 out of the sums
    for (int k = 0; k < p; ++k)
        dal[k] = J > 0.0 ? -dal[k] / J : 0.0;

    double value = l;
    double Sv = 0.0, SWd = 0.0; // S and sum Wd of a dynamic adjustment
    bool dyn = false, kterm = false;
    const double *tab = nullptr;
    for (int k = 0; k < p; ++k)
        dS[k] = gK[k] = 0.0; // the gradients of S and log K
    if (mpl) {
        // unweighted (the caller refuses weights with the MPL)
        value += 0.5 * std::log(J);
        if (deriv)
            for (int t = 0; t < T; ++t) {
                jp[t] = Link::dinfo(a + base[t], y[t], k1[t], k2[t]);
                gt[t] += 0.5 * jp[t] / J;
                if (hess)
                    hz[t] = -jj[t] +
                            0.5 * Link::d2info(a + base[t], y[t], k1[t],
                                               k2[t]) / J;
            }
        const double ahat = op.alpha_hat ? op.alpha_hat[i] : 0.0;
        if (op.adjust == ADJ_NONE && Link::id == 1) {
            // - log K, K = sum_t phi(etahat) phi(eta) / (P (1 - P))
            //            = sum_t lambda(eta) lambda(-eta) ehat / e
            // with e = exp(-eta^2 / 2); in logarithms c_t where an
            // exponential underflows.  k1 k2 = lambda(eta) lambda(-eta),
            // c_t' = -eta - lambda(eta) + lambda(-eta),
            // c_t'' = -1 + lambda(eta) (eta + lambda(eta))
            //         + lambda(-eta) (lambda(-eta) - eta).
            kterm = true;
            bool logs = false;
            // etahat and ehat depend on the estimate only: from the
            // table where the caller computed them once (core_weights)
            const double *th = op.table ? op.table + (std::size_t)2 * o : nullptr;
            for (int t = 0; t < T; ++t) {
                if (th) {
                    bhnl[t] = th[2 * t];
                    bnl[t] = th[2 * t + 1];
                } else {
                    double etahat = ahat + (d.off ? d.off[o + t] : 0.0);
                    for (int k = 0; k < p; ++k)
                        etahat += xu[(std::size_t)t * p + k] * op.psi_hat[k];
                    bhnl[t] = etahat;
                    bnl[t] = nrm_exp(etahat);
                }
                if (!(bnl[t] > 1e-290 && ee[t] > 1e-290))
                    logs = true;
            }
            double sum = 0.0, cmax = 0.0;
            if (!logs) {
                for (int t = 0; t < T; ++t) {
                    bnl[t] = (k1[t] * k2[t]) * (bnl[t] / ee[t]);
                    sum += bnl[t];
                }
                value -= std::log(sum);
            } else {
                cmax = -HUGE_VAL;
                for (int t = 0; t < T; ++t) {
                    double eta = a + base[t];
                    bnl[t] = std::log(k1[t] * k2[t]) - nrm_halfsq(eta) +
                             nrm_halfsq(bhnl[t]);
                    if (bnl[t] > cmax)
                        cmax = bnl[t];
                }
                for (int t = 0; t < T; ++t) {
                    bnl[t] = std::exp(bnl[t] - cmax);
                    sum += bnl[t];
                }
                value -= cmax + std::log(sum);
            }
            if (deriv)
                for (int t = 0; t < T; ++t) {
                    const double eta = a + base[t], pi = bnl[t] / sum;
                    const double q = (y[t] > 0.5) ? 1.0 : -1.0;
                    const double l1 = q > 0 ? k2[t] : k1[t],
                                 l0 = q > 0 ? k1[t] : k2[t];
                    const double c1 = (-eta - l1) + l0;
                    gt[t] -= pi * c1;
                    bhnl[t] = pi * c1; // for g_K
                    if (hess) {
                        const double c2 =
                            (-1.0 + l1 * (eta + l1)) + l0 * (l0 - eta);
                        hz[t] -= pi * (c2 + c1 * c1);
                    }
                }
        }
        if (op.adjust != ADJ_NONE) {
            const double *ph = op.psi_hat, g = psi[p - 1], gh = ph[p - 1];
            if (op.table)
                tab = op.table + (std::size_t)4 * o;
            else {
                // the same without the weights computed once (core_weights)
                for (int t = 0; t < T; ++t) {
                    double bh = d.off ? d.off[o + t] : 0.0;
                    for (int k = 0; k < p - 1; ++k)
                        bh += xu[(std::size_t)t * p + k] * ph[k];
                    bhnl[t] = bh;
                }
                cand_hat<Link>(d, o, T, ahat, bhnl, gh, qv);
                if (op.adjust == ADJ_MARKOV)
                    markov_table(d, o, T, qv, tabs, R);
                else
                    exact_table(d, o, T, qv, tabs);
                tab = tabs;
            }
            double S = 0.0;
            for (int t = 0; t < T; ++t) {
                const bool rs = restart_row(d, o, t);
                for (int l2 = 0; l2 < 2; ++l2) {
                    Wd[2 * t + l2] = Wdd[2 * t + l2] = 0.0;
                    if (rs && l2 == 1)
                        continue;
                    const double lag = rs ? xu[(std::size_t)t * p + p - 1] : (double)l2;
                    const double *wc = tab + 4 * t + 2 * l2;
                    double u[2], du[2], ddu[2], pr[2];
                    Link::cand(a + bnl[t] + lag * g, u, du, ddu, pr);
                    S += wc[0] * u[0] + wc[1] * u[1];
                    Wd[2 * t + l2] = wc[0] * du[0] + wc[1] * du[1];
                    Wdd[2 * t + l2] = wc[0] * ddu[0] + wc[1] * ddu[1];
                }
            }
            // a simulated average of products can be <= 0: then the unit
            // keeps l + 0.5 log J
            if (op.adjust != ADJ_SIMULATE || S > 0.0) {
                dyn = true;
                Sv = S;
                value -= std::log(S);
                if (deriv) {
                    for (int k = 0; k < p; ++k)
                        dS[k] = 0.0;
                    for (int t = 0; t < T; ++t) {
                        const bool rs = restart_row(d, o, t);
                        for (int l2 = 0; l2 < (rs ? 1 : 2); ++l2) {
                            const double wd = Wd[2 * t + l2];
                            SWd += wd;
                            for (int k = 0; k < p - 1; ++k)
                                dS[k] += wd * xu[(std::size_t)t * p + k];
                            dS[p - 1] +=
                                wd * (rs ? xu[(std::size_t)t * p + p - 1] : (double)l2);
                        }
                    }
                    for (int k = 0; k < p; ++k)
                        dS[k] += SWd * dal[k];
                }
            }
        }
    }

    acc[0] += value;
    double gsum = 0.0;
    if (deriv) {
        for (int t = 0; t < T; ++t)
            gsum += gt[t];
        for (int k = 0; k < p; ++k)
            gi[k] = 0.0;
        for (int t = 0; t < T; ++t) {
            const double g = gt[t], *x = xu + (std::size_t)t * p;
            for (int k = 0; k < p; ++k)
                gi[k] += g * x[k];
        }
        for (int k = 0; k < p; ++k) {
            gi[k] = (gi[k] + gsum * dal[k]) - (dyn ? dS[k] / Sv : 0.0);
            acc[1 + k] += gi[k];
        }
        if (out.scores)
            for (int k = 0; k < p; ++k)
                out.scores[i + (std::size_t)k * d.n] = gi[k];
    }
    if (hess && !mpl) {
        // the lower triangle, column by column (binary_pass mirrors it);
        // every element sums its terms in the order of t
        double *H = acc + 1 + p;
        for (int t = 0; t < T; ++t) {
            const double wj = (w ? w[t] : 1.0) * jj[t];
            for (int k = 0; k < p; ++k)
                CZ[t * p + k] = wj * xu[(std::size_t)t * p + k];
        }
        for (int k2 = 0; k2 < p; ++k2)
            for (int k = k2; k < p; ++k)
                hx[k + k2 * p] = 0.0;
        for (int t = 0; t < T; ++t) {
            const double *cz = CZ + t * p, *x = xu + (std::size_t)t * p;
            for (int k2 = 0; k2 < p; ++k2) {
                const double x2 = x[k2];
                double *hc = hx + k2 * p;
                CORE_SIMD
                for (int k = k2; k < p; ++k)
                    hc[k] += cz[k] * x2;
            }
        }
        for (int k2 = 0; k2 < p; ++k2) {
            double *Hc = H + (std::size_t)k2 * p;
            const double *hc = hx + k2 * p, jd2 = dal[k2];
            CORE_SIMD
            for (int k = k2; k < p; ++k)
                Hc[k] += -(hc[k] - (J * dal[k]) * jd2);
        }
    }
    if (hess && mpl) {
        // sum_t hz_t z_t z_t' with the d2alpha term folded in, the rank-one
        // terms of 0.5 log J, - log K and - log S, and the candidates'
        // second derivatives through S.  The rows z (and the products with
        // their coefficients) are laid out first; then the lower triangle
        // is summed column by column, each element over the rows in turn
        const double cD = gsum - (dyn ? SWd / Sv : 0.0);
        double *H = acc + 1 + p;
        for (int k = 0; k < p; ++k)
            gJ[k] = 0.0;
        int m = 0;
        for (int t = 0; t < T; ++t, ++m) {
            double *z = Zr + (std::size_t)m * p, *cz = CZ + (std::size_t)m * p;
            for (int k = 0; k < p; ++k) {
                z[k] = xu[(std::size_t)t * p + k] + dal[k];
                gJ[k] += jp[t] * z[k];
            }
            if (kterm)
                for (int k = 0; k < p; ++k)
                    gK[k] += bhnl[t] * z[k];
            const double c = hz[t] - cD * jp[t] / J;
            for (int k = 0; k < p; ++k)
                cz[k] = c * z[k];
        }
        const int mz = m;
        // A dynamic adjustment's candidates (t, l) have the rows zeta(t, l)
        // of z_t with the lag's coordinate l + dal: the observed lag's is
        // z_t itself and the other differs in that coordinate alone, so
        // each row t takes their coefficients into its own (and its last
        // diagonal element into `corner`).  A lag column that is not 0 or 1
        // keeps rows of its own.
        for (int r = 0; r < mz; ++r)
            corner[r] = CZ[(std::size_t)r * p + p - 1] *
                        Zr[(std::size_t)r * p + p - 1];
        if (dyn)
            for (int t = 0; t < T; ++t) {
                const bool rs = restart_row(d, o, t);
                const double lag = xu[(std::size_t)t * p + p - 1];
                double *z = Zr + (std::size_t)t * p, *cz = CZ + (std::size_t)t * p;
                const double c = hz[t] - cD * jp[t] / J, zl = z[p - 1];
                if (rs || lag == 0.0 || lag == 1.0) {
                    const int lo = rs ? 0 : (lag == 1.0);
                    const double co = c - Wdd[2 * t + lo] / Sv;
                    const double cn = rs ? 0.0 : -Wdd[2 * t + 1 - lo] / Sv;
                    const double zn = (double)(1 - lo) + dal[p - 1];
                    const double C = co + cn;
                    for (int k = 0; k < p - 1; ++k)
                        cz[k] = C * z[k];
                    cz[p - 1] = co * zl + cn * zn;
                    corner[t] = (co * zl) * zl + (cn * zn) * zn;
                    continue;
                }
                for (int l2 = 0; l2 < 2; ++l2, ++m) {
                    double *zr = Zr + (std::size_t)m * p,
                           *czr = CZ + (std::size_t)m * p;
                    const double cl = -Wdd[2 * t + l2] / Sv;
                    for (int k = 0; k < p - 1; ++k)
                        zr[k] = z[k];
                    zr[p - 1] = (double)l2 + dal[p - 1];
                    for (int k = 0; k < p; ++k)
                        czr[k] = cl * zr[k];
                    corner[m] = czr[p - 1] * zr[p - 1];
                }
            }
        const double JJ = J * J;
        if (dyn)
            for (int k = 0; k < p; ++k)
                dS[k] /= Sv;
        // row by row, so that no element waits for its last sum
        hessian_rows(H, Zr, CZ, corner, 0, mz, p);
        // (the K and S terms never meet: K is the static probit's)
        for (int k2 = 0; k2 < p; ++k2) {
            double *Hc = H + (std::size_t)k2 * p;
            const double g2 = gJ[k2], K2 = gK[k2], S2 = dS[k2];
            if (dyn) {
                CORE_SIMD
                for (int k = k2; k < p; ++k)
                    Hc[k] += -0.5 * (gJ[k] * g2) / JJ + dS[k] * S2;
            } else if (kterm) {
                CORE_SIMD
                for (int k = k2; k < p; ++k)
                    Hc[k] += -0.5 * (gJ[k] * g2) / JJ + gK[k] * K2;
            } else {
                CORE_SIMD
                for (int k = k2; k < p; ++k)
                    Hc[k] += -0.5 * (gJ[k] * g2) / JJ;
            }
        }
        hessian_rows(H, Zr, CZ, corner, mz, m, p);
    }
    if (out.alpha)
        out.alpha[i] = a;
    if (out.status)
        out.status[i] = status;
    if (out.dalpha && out.by_unit)
        for (int k = 0; k < p; ++k)
            out.dalpha[k + (std::size_t)i * p] = dal[k];
    else if (out.dalpha)
        for (int k = 0; k < p; ++k)
            out.dalpha[i + (std::size_t)k * d.n] = dal[k];
}

template <class Link>
static void binary_pass(const core_data &d, const core_opts &op,
                        const double *psi, int deriv, const core_out &out,
                        int nthreads, double *acc)
{
    const int nacc = acc_len(d.p);
    // the enumeration costs 2^T per unit: a round of one block per thread
    // where T reaches 2^12 sequences (else the default rounds)
    int group = 0;
    if (op.crit == CRIT_MPL && op.adjust == ADJ_EXACT && d.Tmax > 11)
        group = nthreads;
    core_opts opp = op;
    if (op.alpha_prev) {
        double *dpsi = (double *)R_alloc(d.p + 1, sizeof(double));
        for (int k = 0; k < d.p; ++k)
            dpsi[k] = psi[k] - op.psi_prev[k];
        opp.dpsi = dpsi;
    }
    core_blocks(
        d.n, nthreads, nacc, acc, unit_scratch(d),
        [&](int i, double *ba, double *sc) {
            binary_unit<Link>(d, opp, psi, deriv, out, i, ba, sc);
        },
        group);
    // only the lower triangle of a Hessian is summed
    if (deriv >= 2) {
        double *H = acc + 1 + d.p;
        for (int k = 0; k < d.p; ++k)
            for (int k2 = 0; k2 < k; ++k2)
                H[k2 + k * d.p] = H[k + k2 * d.p];
    }
}

// ---- .Call interface -----------------------------------------------------

// opts: integer (family, criterion, adjust, deriv, scores, dalpha: 0 none,
// 1 n x p, 2 p x n by unit (for a warm state alone), nthreads, maxit,
// hessian: 0 exact, 1 central differences of the exact gradient).  sims:
// NULL or list(table, nsim).  warm: NULL or list(theta, alpha, dalpha,
// by_unit) of an earlier evaluation on this panel, optionally with a spare
// matrix for the new dalpha (core_spare()).
extern "C" SEXP core_binary_eval(SEXP cp, SEXP theta, SEXP opts, SEXP tol,
                                 SEXP theta_hat, SEXP alpha_hat, SEXP sims,
                                 SEXP warm)
{
    core_data d = core_read_panel(cp, true);
    const int p = d.p, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != p)
        Rf_error("core: 'theta' must hold %d doubles", p);
    if (TYPEOF(opts) != INTSXP || XLENGTH(opts) != 9 ||
        TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1)
        Rf_error("core: bad options");
    const int *o = INTEGER(opts);
    const int family = o[0], deriv = o[3], nthreads = o[6];
    // the codes select templates and branches: anything else is refused
    // rather than read as the last case
    if (family < 0 || family > 1 || o[1] < CRIT_PL || o[1] > CRIT_MPL ||
        o[2] < ADJ_NONE || o[2] > ADJ_SIMULATE || deriv < 0 || deriv > 2 ||
        o[5] < 0 || o[5] > 2 || o[7] < 1 || o[8] < 0 || o[8] > 1)
        Rf_error("core: bad options");
    if (o[1] == CRIT_MPL && d.w)
        Rf_error("core: the modified profile likelihood takes no weights");
    core_opts op;
    op.crit = o[1];
    op.adjust = o[2];
    op.deriv = deriv;
    op.maxit = o[7];
    op.tol = REAL(tol)[0];
    op.psi_hat = nullptr;
    op.alpha_hat = nullptr;
    op.table = nullptr;
    op.psi_prev = op.alpha_prev = op.dalpha_prev = op.dpsi = nullptr;
    op.prev_by_unit = false;
    const bool needs_hat =
        op.crit == CRIT_MPL && (op.adjust != ADJ_NONE || family == 1);
    if (needs_hat) {
        if (TYPEOF(theta_hat) != REALSXP || XLENGTH(theta_hat) != p ||
            TYPEOF(alpha_hat) != REALSXP || XLENGTH(alpha_hat) != n)
            Rf_error("core: 'theta_hat' and 'alpha_hat' must hold %d and %d "
                     "doubles",
                     p, n);
        op.psi_hat = REAL(theta_hat);
        op.alpha_hat = REAL(alpha_hat);
    }
    if (op.crit == CRIT_MPL && op.adjust != ADJ_NONE) {
        if (!d.restart || p < 1)
            Rf_error("core: a dynamic adjustment needs 'restart' and the lag "
                     "column");
        for (int i = 0; i < n; ++i)
            if (op.adjust == ADJ_EXACT && d.T[i] > 16)
                Rf_error("core: adjust = \"exact\" enumerates 2^T sequences; "
                         "unit %d has T = %d > 16",
                         i + 1, d.T[i]);
    }
    // the weights W: drawn (simulate, required) or, for the exact
    // adjustments, optionally computed once per estimate (core_weights);
    // for the static probit likewise etahat and exp(-etahat^2 / 2)
    const bool kterm = op.crit == CRIT_MPL && op.adjust == ADJ_NONE && family == 1;
    if (op.crit == CRIT_MPL && (op.adjust != ADJ_NONE || kterm) &&
        (op.adjust == ADJ_SIMULATE || !Rf_isNull(sims))) {
        SEXP tb =
            TYPEOF(sims) == VECSXP ? core_elt(sims, "table") : R_NilValue;
        if (TYPEOF(tb) != REALSXP ||
            XLENGTH(tb) != (R_xlen_t)d.N * (kterm ? 2 : 4))
            Rf_error("core: 'sims' must come from core_sims() on this panel");
        op.table = REAL(tb);
    }
    if (!Rf_isNull(warm)) {
        SEXP wt = TYPEOF(warm) == VECSXP ? core_elt(warm, "theta") : R_NilValue,
             wa = TYPEOF(warm) == VECSXP ? core_elt(warm, "alpha") : R_NilValue,
             wd =
                 TYPEOF(warm) == VECSXP ? core_elt(warm, "dalpha") : R_NilValue;
        if (TYPEOF(wt) != REALSXP || XLENGTH(wt) != p ||
            TYPEOF(wa) != REALSXP || XLENGTH(wa) != n ||
            TYPEOF(wd) != REALSXP || XLENGTH(wd) != (R_xlen_t)n * p)
            Rf_error("core: 'warm' must come from an evaluation on this panel");
        op.psi_prev = REAL(wt);
        op.alpha_prev = REAL(wa);
        op.dalpha_prev = REAL(wd);
        SEXP bu = core_elt(warm, "by_unit");
        op.prev_by_unit = TYPEOF(bu) == LGLSXP && XLENGTH(bu) == 1 &&
                          LOGICAL(bu)[0] == TRUE;
    }

    // scores are written by the gradient pass only
    const bool want_scores = o[4] && deriv >= 1;
    core_outputs res_ =
        core_alloc(n, p, deriv, want_scores, o[5], core_spare(warm, n, p),
                   o[5] == 2);
    SEXP alpha = res_.alpha, status = res_.status, grad = res_.grad,
         hess = res_.hess, sc = res_.sc, da = res_.da;
    core_out out;
    out.alpha = REAL(alpha);
    out.status = INTEGER(status);
    out.scores = want_scores ? REAL(sc) : nullptr;
    out.dalpha = o[5] ? REAL(da) : nullptr;
    out.by_unit = o[5] == 2;
    double *acc = (double *)R_alloc(acc_len(p), sizeof(double));
    const double *psi = REAL(theta);
    const bool differenced = deriv >= 2 && op.crit == CRIT_MPL && o[8] == 1;
    const int pd = differenced ? 1 : deriv;
    if (family == 0)
        binary_pass<core_logit>(d, op, psi, pd, out, nthreads, acc);
    else
        binary_pass<core_probit>(d, op, psi, pd, out, nthreads, acc);
    const double value = acc[0], passes = acc[acc_len(p) - 1];
    for (int k = 0; k < (deriv >= 1 ? p : 0); ++k)
        REAL(grad)[k] = acc[1 + k];
    if (deriv >= 2) {
        double *H = REAL(hess);
        if (differenced) {
            // the PL Hessian scales the steps
            core_opts pl = op;
            pl.crit = CRIT_PL;
            core_out none = {nullptr, nullptr, nullptr, nullptr, false};
            if (family == 0)
                binary_pass<core_logit>(d, pl, psi, 2, none, nthreads, acc);
            else
                binary_pass<core_probit>(d, pl, psi, 2, none, nthreads, acc);
            for (int k = 0; k < p * p; ++k)
                H[k] = acc[1 + p + k];
            // acc takes the passes' full accumulators; g the first 1 + p
            mpl_hessian(p, psi, H, [&](const double *t, double *g) {
                if (family == 0)
                    binary_pass<core_logit>(d, op, t, 1, none, nthreads, acc);
                else
                    binary_pass<core_probit>(d, op, t, 1, none, nthreads, acc);
                for (int k = 0; k <= p; ++k)
                    g[k] = acc[k];
            });
        } else
            for (int k = 0; k < p * p; ++k)
                H[k] = acc[1 + p + k];
    }

    SEXP res = core_result(value, grad, hess, sc, alpha, da, status, passes);
    UNPROTECT(6);
    return res;
}

// nsim response sequences per unit drawn under the estimate with R's
// generator (the caller seeds and restores it): unit after unit, sequence
// after sequence, one unif_rand per row, h_t = 1 where it falls below
// P(h_t = 1); each spell starts from its observed lag.  The sequences are
// not kept: each adds its alpha-score Uhat at the estimate to the weight
// W_t(h_t-1, h_t) of each of its rows, which is all the simulated criterion
// reads (see binary_unit), so the memory is 4 doubles a row whatever nsim.
// The generator is checked for an interrupt about every 2^20 draws.
extern "C" SEXP core_binary_sims(SEXP cp, SEXP family, SEXP theta_hat,
                                 SEXP alpha_hat, SEXP nsim_)
{
    core_data d = core_read_panel(cp, true);
    const int p = d.p, n = d.n, nsim = Rf_asInteger(nsim_);
    const int fam = Rf_asInteger(family);
    if (!d.restart || p < 1)
        Rf_error("core: simulated sequences need 'restart' and the lag "
                 "column");
    if (TYPEOF(theta_hat) != REALSXP || XLENGTH(theta_hat) != p ||
        TYPEOF(alpha_hat) != REALSXP || XLENGTH(alpha_hat) != n || nsim < 1)
        Rf_error("core: bad arguments to core_sims");
    SEXP tb = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)d.N * 4));
    const double *ph = REAL(theta_hat), *ah = REAL(alpha_hat);
    double *table = REAL(tb);
    std::memset(table, 0, sizeof(double) * (std::size_t)d.N * 4);
    double *qv = (double *)R_alloc((std::size_t)8 * d.Tmax + 1, sizeof(double));
    double *bh = (double *)R_alloc((std::size_t)d.Tmax + 1, sizeof(double));
    int *lg = (int *)R_alloc((std::size_t)d.Tmax + 1, sizeof(int));
    double since = 0.0;
    GetRNGstate();
    for (int i = 0; i < n; ++i) {
        const int T = d.T[i], o = d.start[i];
        double *tab = table + (std::size_t)4 * o;
        unit_cand_hat(d, fam, i, ph, ah, bh, qv);
        int *slot = lg;
        for (int r = 0; r < nsim; ++r) {
            double U = 0.0;
            int prev = 0;
            for (int t = 0; t < T; ++t) {
                const int l = restart_row(d, o, t) ? 0 : prev;
                const double *ql = qv + 8 * t + 4 * l;
                const int c = unif_rand() < ql[1] ? 1 : 0;
                slot[t] = 2 * l + c;
                U += ql[2 + c];
                prev = c;
            }
            for (int t = 0; t < T; ++t)
                tab[4 * t + slot[t]] += U;
        }
        for (int k = 0; k < 4 * T; ++k)
            tab[k] /= nsim;
        since += (double)T * nsim;
        if (since > 1048576.0) {
            since = 0.0;
            PutRNGstate();
            R_CheckUserInterrupt();
            GetRNGstate();
        }
    }
    PutRNGstate();
    const char *names[] = {"table", "nsim"};
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, tb);
    SET_VECTOR_ELT(res, 1, Rf_ScalarInteger(nsim));
    list_names(res, names, 2);
    UNPROTECT(2);
    return res;
}

// The weights W of the exact adjustments (adjust 1 markov, 2 exact) under
// the estimate, 4 doubles a row as binary_unit reads them, or for the
// static probit (adjust 0) etahat and exp(-etahat^2 / 2), 2 a row: they
// depend on the estimate only, so a search computes them once.  Each unit
// writes its own rows, so the units go over threads (core_blocks, which
// checks for an interrupt between rounds) with the same result.
extern "C" SEXP core_binary_weights(SEXP cp, SEXP family, SEXP adjust,
                                    SEXP theta_hat, SEXP alpha_hat,
                                    SEXP nthreads_)
{
    core_data d = core_read_panel(cp, true);
    const int p = d.p, n = d.n, fam = Rf_asInteger(family),
              adj = Rf_asInteger(adjust), nthreads = Rf_asInteger(nthreads_);
    if (TYPEOF(theta_hat) != REALSXP || XLENGTH(theta_hat) != p ||
        TYPEOF(alpha_hat) != REALSXP || XLENGTH(alpha_hat) != n ||
        nthreads == NA_INTEGER ||
        (adj != ADJ_MARKOV && adj != ADJ_EXACT && !(adj == ADJ_NONE && fam == 1)))
        Rf_error("core: bad arguments to core_weights");
    const double *ph = REAL(theta_hat), *ah = REAL(alpha_hat);
    if (adj == ADJ_NONE) {
        // the static probit: etahat and exp(-etahat^2 / 2) of every row
        SEXP tb = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)d.N * 2));
        double *tab = REAL(tb);
        core_blocks(n, nthreads, 0, nullptr, 0,
                    [&](int i, double *, double *) {
                        const int o = d.start[i];
                        for (int t = 0; t < d.T[i]; ++t) {
                            double e = ah[i] + (d.off ? d.off[o + t] : 0.0);
                            for (int k = 0; k < p; ++k)
                                e += xat(d, o, t, k) * ph[k];
                            tab[2 * (std::size_t)(o + t)] = e;
                            tab[2 * (std::size_t)(o + t) + 1] = nrm_exp(e);
                        }
                    });
        UNPROTECT(1);
        return tb;
    }
    if (!d.restart || p < 1)
        Rf_error("core: a dynamic adjustment needs 'restart' and the lag "
                 "column");
    for (int i = 0; i < n; ++i)
        if (adj == ADJ_EXACT && d.T[i] > 16)
            Rf_error("core: adjust = \"exact\" enumerates 2^T sequences; "
                     "unit %d has T = %d > 16",
                     i + 1, d.T[i]);
    SEXP tb = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)d.N * 4));
    double *table = REAL(tb);
    // per thread: qv (8 Tmax), bh (Tmax) and R (2 Tmax)
    const std::size_t Tm = (std::size_t)d.Tmax + 1;
    // the enumeration costs 2^T per unit: a round of blocks per thread
    // where T reaches 2^12 sequences, as in binary_pass
    const int group = (adj == ADJ_EXACT && d.Tmax > 11) ? nthreads : 0;
    core_blocks(
        n, nthreads, 0, nullptr, 11 * Tm,
        [&](int i, double *, double *sc) {
            double *qv = sc, *bh = sc + 8 * Tm, *R = sc + 9 * Tm;
            const int T = d.T[i], o = d.start[i];
            double *tab = table + (std::size_t)4 * o;
            unit_cand_hat(d, fam, i, ph, ah, bh, qv);
            if (adj == ADJ_MARKOV)
                markov_table(d, o, T, qv, tab, R);
            else
                exact_table(d, o, T, qv, tab);
        },
        group);
    UNPROTECT(1);
    return tb;
}

// The design of a fit's panel by rows (p x N: row r of X is column r),
// with the columns `cols` (1-based) taken within units: x - mu_i, mu
// (n x length(cols)) the units' means, as core_prep_within() forms them.
// The binary links' passes read each unit's rows together; made in one
// pass from X, so that the panel never holds the design twice; a copy, so
// any number of threads (over blocks of units) gives the same rows.
extern "C" SEXP core_binary_rows(SEXP X_, SEXP T_, SEXP means_, SEXP cols_,
                                 SEXP nthreads_)
{
    if (TYPEOF(X_) != REALSXP || !Rf_isMatrix(X_) || TYPEOF(T_) != INTSXP ||
        TYPEOF(means_) != REALSXP || TYPEOF(cols_) != INTSXP ||
        TYPEOF(nthreads_) != INTSXP || XLENGTH(nthreads_) != 1)
        Rf_error("core_binary_rows: arguments of the wrong type");
    const R_xlen_t N = Rf_nrows(X_);
    const int p = Rf_ncols(X_), n = (int)XLENGTH(T_), nc = (int)XLENGTH(cols_);
    const int *T = INTEGER(T_);
    if ((nc > 0 && (Rf_nrows(means_) != n || Rf_ncols(means_) != nc)))
        Rf_error("core_binary_rows: 'means' must be a unit-by-column matrix");
    // each unit's first row
    R_xlen_t *start = (R_xlen_t *)R_alloc((std::size_t)n + 1, sizeof(R_xlen_t));
    R_xlen_t rows = 0;
    for (int i = 0; i < n; ++i) {
        start[i] = rows;
        rows += T[i] > 0 ? T[i] : 0;
    }
    if (rows != N)
        Rf_error("core_binary_rows: 'T' does not sum to the rows of 'X'");
    // the column of means of each centred column, -1 for the others
    int *mc = (int *)R_alloc(p + 1, sizeof(int));
    for (int k = 0; k < p; ++k)
        mc[k] = -1;
    for (int c = 0; c < nc; ++c) {
        const int j = INTEGER(cols_)[c] - 1;
        if (j < 0 || j >= p)
            Rf_error("core_binary_rows: a column out of range");
        mc[j] = c;
    }
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, (int)N));
    const double *X = REAL(X_), *mu = REAL(means_);
    double *o = REAL(out);
    const int nt = core_threads(INTEGER(nthreads_)[0]);
    (void)nt;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(nt)
#endif
    for (int i = 0; i < n; ++i)
        for (int t = 0; t < T[i]; ++t) {
            const R_xlen_t r = start[i] + t;
            for (int k = 0; k < p; ++k) {
                const double v = X[r + (R_xlen_t)k * N];
                o[(std::size_t)r * p + k] =
                    mc[k] < 0 ? v : v - mu[i + (R_xlen_t)mc[k] * n];
            }
        }
    UNPROTECT(1);
    return out;
}

// The normal distribution functions of the core at x, for their tests: a
// length(x) x 7 matrix of Phi(x), 1 - Phi(x), phi(x), phi / Phi(x),
// phi / Phi(-x), log Phi(x), log Phi(-x).
extern "C" SEXP core_normal(SEXP x)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("core: 'x' must be double");
    const R_xlen_t m = XLENGTH(x);
    SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int)m, 7));
    double *r = REAL(res);
    for (R_xlen_t k = 0; k < m; ++k) {
        const double v = REAL(x)[k];
        nrm_terms a = nrm_all(v);
        r[k] = a.P;
        r[k + m] = a.Q;
        r[k + 2 * m] = a.d;
        r[k + 3 * m] = a.L1;
        r[k + 4 * m] = a.L0;
        r[k + 5 * m] = nrm_logcdf(v);
        r[k + 6 * m] = nrm_logcdf(-v);
    }
    UNPROTECT(1);
    return res;
}
