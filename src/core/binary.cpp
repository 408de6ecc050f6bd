// The fitting core of the binary panels: profile (PL) and modified profile
// (MPL) log-likelihood of a logit or probit panel at one psi, with exact
// derivatives, per-unit scores, effects and their derivatives.
//
// Unit i owns rows o_i .. o_i + T_i - 1 of the stacked X (N x p,
// column-major), y, offset and weights; eta_t = alpha_i + offset_t +
// x_t' psi.  alpha_i(psi) is the root of the unit's alpha-score
// f(alpha) = sum_t w_t s_t (solve_unit, started from the data).  With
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
// alpha-scores at (psi, alpha_i(psi)) and at the estimate.
//
// A unit with a constant response has no finite root: status 2, alpha =
// +-Inf, and it adds 0 to value, gradient and scores.
//
// The PL Hessian is exact: -(sum w j x x' - J dal dal').  The MPL Hessian
// is the central difference of the exact gradient with the scale-free steps
// h_k = 1e-4 / sqrt(|H_PL[k, k]|), symmetrised.

#include "../internal.h"
#include "binary.h"
#include "frame.h"
#include "panel.h"
#include "solve.h"

#include <cmath>
#include <cstddef>
#include <cstring>

enum { CRIT_PL = 0, CRIT_MPL = 1 };
enum { ADJ_NONE = 0, ADJ_MARKOV = 1, ADJ_EXACT = 2, ADJ_SIMULATE = 3 };

struct core_opts {
    int crit, adjust, deriv, maxit;
    double tol;
    const double *psi_hat, *alpha_hat;
    const unsigned char *draws; // simulated responses, see core_sims
    const double *uhat;         // their alpha-scores at the estimate
    int nsim;
};

// Per-unit outputs, any of them null when not wanted.
struct core_out {
    double *alpha, *dalpha, *scores;
    int *status;
};

static inline double xat(const core_data &d, int o, int t, int k)
{
    return d.X[(std::size_t)(o + t) + (std::size_t)k * d.N];
}

// Scratch doubles one unit needs.
static std::size_t unit_scratch(const core_data &d)
{
    return (std::size_t)d.Tmax * 9 + (std::size_t)d.p * (d.p + 12) + 64;
}

// E[U Uhat] over the response chain of one unit under the estimate, and
// with deriv its derivatives: dS[k] = E[Uhat dU/dpsi_k] where dU/dpsi_k =
// G_k + G_a dal_k, G_a = sum_t du_t and G_k = sum_t du_t z_tk, z_t the
// candidate's design row (its own previous response in the lag column,
// except at restart rows).  Forward recursion: for each state c of h_t,
//   m = P(h_t = c), B = E[Uhat; c], A_W = E[W; c], C_W = E[W Uhat; c]
// for the additive functionals W in (U, G_a, G_0 .. G_p-1); a transition
// l -> c of probability q with terms w (of W) and v (of Uhat) adds
//   m' += q m,  B' += q (B + v m),  A_W' += q (A_W + w m),
//   C_W' += q (C_W + v A_W + w B + w v m).
// At a restart row the lag is observed and the terms do not depend on the
// previous state, so the states are first summed into one (spells of a
// unit are independent given alpha).  sc holds 2 * (2 p + 6) doubles.
template <class Link>
static double markov_S(const core_data &d, int o, int T, double a,
                       const double *psi, double ahat, const double *psi_hat,
                       const double *bnl, const double *bhnl, int deriv,
                       const double *dal, double *dS, double *sc)
{
    const int p = d.p, nw = deriv ? p + 2 : 1; // U, G_a, G_k
    const double g = psi[p - 1], gh = psi_hat[p - 1];
    // per state c: m, B, then A_W, C_W for each functional
    const int ns = 2 + 2 * nw;
    double *cur = sc, *nxt = sc + 2 * ns;
    for (int k = 0; k < 2 * ns; ++k)
        cur[k] = 0.0;
    cur[0] = 1.0;
    double zl[2];
    for (int t = 0; t < T; ++t) {
        int nin;
        if (t == 0 || d.restart[o + t]) {
            for (int k = 0; k < ns; ++k)
                cur[k] += cur[ns + k];
            for (int k = 0; k < ns; ++k)
                cur[ns + k] = 0.0;
            zl[0] = xat(d, o, t, p - 1);
            nin = 1;
        } else {
            zl[0] = 0.0;
            zl[1] = 1.0;
            nin = 2;
        }
        for (int k = 0; k < 2 * ns; ++k)
            nxt[k] = 0.0;
        for (int l = 0; l < nin; ++l) {
            const double *S0 = cur + l * ns;
            double u[2], du[2], pr[2], v[2], dv[2], q[2];
            Link::cand(a + bnl[t] + zl[l] * g, u, du, pr);
            Link::cand(ahat + bhnl[t] + zl[l] * gh, v, dv, q);
            const double m = S0[0], B = S0[1];
            for (int c = 0; c < 2; ++c) {
                double *S1 = nxt + c * ns;
                const double qc = q[c], vc = v[c];
                S1[0] += qc * m;
                S1[1] += qc * (B + vc * m);
                for (int w = 0; w < nw; ++w) {
                    double term;
                    if (w == 0)
                        term = u[c];
                    else if (w == 1)
                        term = du[c];
                    else {
                        int k = w - 2;
                        term =
                            du[c] * ((k == p - 1) ? zl[l] : xat(d, o, t, k));
                    }
                    const double A = S0[2 + 2 * w], C = S0[3 + 2 * w];
                    S1[2 + 2 * w] += qc * (A + term * m);
                    S1[3 + 2 * w] +=
                        qc * (C + vc * A + term * B + (term * vc) * m);
                }
            }
        }
        double *tmp = cur;
        cur = nxt;
        nxt = tmp;
    }
    if (deriv) {
        const double Ga = cur[5] + cur[ns + 5];
        for (int k = 0; k < p; ++k)
            dS[k] = (cur[3 + 2 * (k + 2)] + cur[ns + 3 + 2 * (k + 2)]) +
                    Ga * dal[k];
    }
    return cur[3] + cur[ns + 3];
}

// The same expectation by enumerating the 2^T sequences (T <= 16, checked
// by the caller); sc holds p doubles.
template <class Link>
static double exact_S(const core_data &d, int o, int T, double a,
                      const double *psi, double ahat, const double *psi_hat,
                      const double *bnl, const double *bhnl, int deriv,
                      const double *dal, double *dS, double *G)
{
    const int p = d.p;
    const double g = psi[p - 1], gh = psi_hat[p - 1];
    double S = 0.0;
    if (deriv)
        for (int k = 0; k < p; ++k)
            dS[k] = 0.0;
    const unsigned long nseq = 1UL << T;
    for (unsigned long b = 0; b < nseq; ++b) {
        double wt = 1.0, U = 0.0, Uh = 0.0, Ga = 0.0;
        for (int k = 0; k < p; ++k)
            G[k] = 0.0;
        int prev = 0;
        for (int t = 0; t < T; ++t) {
            const int h = (int)((b >> t) & 1UL);
            const double lag =
                (t == 0 || d.restart[o + t]) ? xat(d, o, t, p - 1) : prev;
            double u[2], du[2], pr[2], v[2], dv[2], q[2];
            Link::cand(a + bnl[t] + lag * g, u, du, pr);
            Link::cand(ahat + bhnl[t] + lag * gh, v, dv, q);
            wt *= q[h];
            U += u[h];
            Uh += v[h];
            if (deriv) {
                Ga += du[h];
                for (int k = 0; k < p - 1; ++k)
                    G[k] += du[h] * xat(d, o, t, k);
                G[p - 1] += du[h] * lag;
            }
            prev = h;
        }
        S += (wt * U) * Uh;
        if (deriv)
            for (int k = 0; k < p; ++k)
                dS[k] += (wt * Uh) * (G[k] + Ga * dal[k]);
    }
    return S;
}

// The average over the unit's nsim simulated sequences; sc holds p doubles.
template <class Link>
static double simulate_S(const core_data &d, const core_opts &op, int i, int o,
                         int T, double a, const double *psi, const double *bnl,
                         int deriv, const double *dal, double *dS, double *G)
{
    const int p = d.p, nsim = op.nsim;
    const double g = psi[p - 1];
    const unsigned char *h0 = op.draws + (std::size_t)o * nsim;
    const double *uh = op.uhat + (std::size_t)i * nsim;
    double S = 0.0;
    if (deriv)
        for (int k = 0; k < p; ++k)
            dS[k] = 0.0;
    for (int r = 0; r < nsim; ++r) {
        const unsigned char *h = h0 + (std::size_t)r * T;
        double U = 0.0, Ga = 0.0;
        for (int k = 0; k < p; ++k)
            G[k] = 0.0;
        for (int t = 0; t < T; ++t) {
            const double lag =
                (t == 0 || d.restart[o + t]) ? xat(d, o, t, p - 1) : h[t - 1];
            double u[2], du[2], pr[2];
            Link::cand(a + bnl[t] + lag * g, u, du, pr);
            U += u[h[t]];
            if (deriv) {
                Ga += du[h[t]];
                for (int k = 0; k < p - 1; ++k)
                    G[k] += du[h[t]] * xat(d, o, t, k);
                G[p - 1] += du[h[t]] * lag;
            }
        }
        S += (U * uh[r]) / nsim;
        if (deriv)
            for (int k = 0; k < p; ++k)
                dS[k] += (uh[r] * (G[k] + Ga * dal[k])) / nsim;
    }
    return S;
}

// One unit: adds its value, gradient and (deriv 2) exact PL Hessian into
// acc = [value, gradient (p), hessian (p x p)].
template <class Link>
static void binary_unit(const core_data &d, const core_opts &op,
                        const double *psi, int deriv, const core_out &out,
                        int i, double *acc, double *sc)
{
    const int T = d.T[i], o = d.start[i], p = d.p, Tm = d.Tmax;
    double *base = sc, *k1 = sc + Tm, *k2 = sc + 2 * Tm, *s = sc + 3 * Tm,
           *jj = sc + 4 * Tm, *gt = sc + 5 * Tm, *bnl = sc + 6 * Tm,
           *bhnl = sc + 7 * Tm, *gi = sc + 9 * Tm, *dal = gi + p,
           *dS = dal + p, *rest = dS + p;
    const double *y = d.y + o;
    const double *w = d.w ? d.w + o : nullptr;

    double ysum = 0.0, wsum = 0.0, bsum = 0.0;
    for (int t = 0; t < T; ++t) {
        double b = d.off ? d.off[o + t] : 0.0;
        for (int k = 0; k < p; ++k)
            b += xat(d, o, t, k) * psi[k];
        base[t] = b;
        double wt = w ? w[t] : 1.0;
        ysum += wt * y[t];
        wsum += wt;
        bsum += wt * b;
    }
    double m = ysum / wsum;
    if (!(m > 0.0 && m < 1.0)) {
        // constant response: the score keeps one sign
        if (out.alpha)
            out.alpha[i] = (m > 0.0) ? HUGE_VAL : -HUGE_VAL;
        if (out.status)
            out.status[i] = 2;
        for (int k = 0; k < p; ++k) {
            if (out.dalpha)
                out.dalpha[i + (std::size_t)k * d.n] = 0.0;
            if (out.scores)
                out.scores[i + (std::size_t)k * d.n] = 0.0;
        }
        return;
    }

    double a;
    int status = solve_unit(
        Link::quantile(m) - bsum / wsum, op.tol, op.maxit,
        [&](double al, double *jout) {
            double f = 0.0, J = 0.0;
            for (int t = 0; t < T; ++t) {
                Link::obs(al + base[t], y[t], &s[t], &jj[t], &k1[t], &k2[t]);
                double wt = w ? w[t] : 1.0;
                f += wt * s[t];
                J += wt * jj[t];
            }
            *jout = J;
            return f;
        },
        &a);
    // the last evaluation was at a: s, jj, k1, k2 hold its terms

    double l = 0.0, J = 0.0;
    for (int t = 0; t < T; ++t) {
        double wt = w ? w[t] : 1.0;
        l += wt * Link::loglik(a + base[t], y[t], k1[t], k2[t]);
        J += wt * jj[t];
        gt[t] = wt * s[t];
    }
    for (int k = 0; k < p; ++k) {
        double sx = 0.0;
        for (int t = 0; t < T; ++t)
            sx += (w ? w[t] : 1.0) * jj[t] * xat(d, o, t, k);
        // J underflows to 0 where every observation is fitted with
        // probability 1 to double precision (a covariate that separates the
        // unit's responses): its score terms are 0 as well and alpha moves
        // nothing that is computed, so 0 keeps -0 / 0 out of the sums
        dal[k] = J > 0.0 ? -sx / J : 0.0;
    }

    double value = l;
    for (int k = 0; k < p; ++k)
        dS[k] = 0.0; // the gradient of log S (dynamic MPL only)
    if (op.crit == CRIT_MPL) {
        // unweighted (the caller refuses weights with the MPL)
        value += 0.5 * std::log(J);
        if (deriv)
            for (int t = 0; t < T; ++t)
                gt[t] +=
                    0.5 * Link::dinfo(a + base[t], y[t], k1[t], k2[t]) / J;
        const double ahat = op.alpha_hat ? op.alpha_hat[i] : 0.0;
        if (op.adjust == ADJ_NONE && Link::id == 1) {
            // log K = log sum_t exp(c_t), c_t = log phi(etahat) + log
            // phi(eta) - log Phi(eta) - log Phi(-eta), by a shifted sum;
            // d c_t / d eta = -eta - lambda(eta) + lambda(-eta)
            // (bnl keeps c_t, bhnl the derivative, k1 the weights)
            double cmax = -HUGE_VAL;
            for (int t = 0; t < T; ++t) {
                double eta = a + base[t];
                double etahat = ahat + (d.off ? d.off[o + t] : 0.0);
                for (int k = 0; k < p; ++k)
                    etahat += xat(d, o, t, k) * op.psi_hat[k];
                double l1, l0, ld = Rf_dnorm4(eta, 0.0, 1.0, 1);
                Rf_pnorm_both(eta, &l1, &l0, 2, 1);
                bnl[t] = (Rf_dnorm4(etahat, 0.0, 1.0, 1) + ld) - (l1 + l0);
                bhnl[t] = (-eta - std::exp(ld - l1)) + std::exp(ld - l0);
                if (bnl[t] > cmax)
                    cmax = bnl[t];
            }
            double sum = 0.0;
            for (int t = 0; t < T; ++t) {
                k1[t] = std::exp(bnl[t] - cmax);
                sum += k1[t];
            }
            value -= cmax + std::log(sum);
            if (deriv)
                for (int t = 0; t < T; ++t)
                    gt[t] -= (k1[t] / sum) * bhnl[t];
        }
        if (op.adjust != ADJ_NONE) {
            const double *ph = op.psi_hat;
            for (int t = 0; t < T; ++t) {
                double b = d.off ? d.off[o + t] : 0.0, bh = b;
                for (int k = 0; k < p - 1; ++k) {
                    b += xat(d, o, t, k) * psi[k];
                    bh += xat(d, o, t, k) * ph[k];
                }
                bnl[t] = b;
                bhnl[t] = bh;
            }
            double S;
            if (op.adjust == ADJ_MARKOV)
                S = markov_S<Link>(d, o, T, a, psi, ahat, ph, bnl, bhnl, deriv,
                                   dal, dS, rest);
            else if (op.adjust == ADJ_EXACT)
                S = exact_S<Link>(d, o, T, a, psi, ahat, ph, bnl, bhnl, deriv,
                                  dal, dS, rest);
            else
                S = simulate_S<Link>(d, op, i, o, T, a, psi, bnl, deriv, dal,
                                     dS, rest);
            if (op.adjust != ADJ_SIMULATE || S > 0.0) {
                // a simulated average of products can be <= 0: then the
                // unit keeps l + 0.5 log J
                value -= std::log(S);
                for (int k = 0; k < p; ++k)
                    dS[k] /= S;
            } else
                for (int k = 0; k < p; ++k)
                    dS[k] = 0.0;
        }
    }

    acc[0] += value;
    if (deriv) {
        double gsum = 0.0;
        for (int t = 0; t < T; ++t)
            gsum += gt[t];
        for (int k = 0; k < p; ++k) {
            double gx = 0.0;
            for (int t = 0; t < T; ++t)
                gx += gt[t] * xat(d, o, t, k);
            gi[k] = (gx + gsum * dal[k]) - dS[k];
            acc[1 + k] += gi[k];
        }
        if (out.scores)
            for (int k = 0; k < p; ++k)
                out.scores[i + (std::size_t)k * d.n] = gi[k];
    }
    if (deriv >= 2) {
        double *H = acc + 1 + p;
        for (int k = 0; k < p; ++k)
            for (int k2 = 0; k2 <= k; ++k2) {
                double hx = 0.0;
                for (int t = 0; t < T; ++t)
                    hx += ((w ? w[t] : 1.0) * jj[t]) * xat(d, o, t, k) *
                          xat(d, o, t, k2);
                double h = -(hx - (J * dal[k]) * dal[k2]);
                H[k + k2 * p] += h;
                if (k2 != k)
                    H[k2 + k * p] += h;
            }
    }
    if (out.alpha)
        out.alpha[i] = a;
    if (out.status)
        out.status[i] = status;
    if (out.dalpha)
        for (int k = 0; k < p; ++k)
            out.dalpha[i + (std::size_t)k * d.n] = dal[k];
}

template <class Link>
static void binary_pass(const core_data &d, const core_opts &op,
                        const double *psi, int deriv, const core_out &out,
                        int nthreads, double *acc)
{
    const int nacc = 1 + d.p + (deriv >= 2 ? d.p * d.p : 0);
    // the enumeration costs 2^T per unit: a round of blocks per group
    // where T reaches 2^12 sequences
    int group = core_group;
    if (op.crit == CRIT_MPL && op.adjust == ADJ_EXACT && d.Tmax > 11)
        group = nthreads;
    core_blocks(
        d.n, nthreads, nacc, acc, unit_scratch(d),
        [&](int i, double *ba, double *sc) {
            binary_unit<Link>(d, op, psi, deriv, out, i, ba, sc);
        },
        group);
}

// ---- .Call interface -----------------------------------------------------

static void set_names(SEXP list, const char **names, int len)
{
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, len));
    for (int k = 0; k < len; ++k)
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, nm);
    UNPROTECT(1);
}

// opts: integer (family, criterion, adjust, deriv, scores, dalpha,
// nthreads, maxit).  sims: NULL or list(draws, uhat, nsim).
extern "C" SEXP core_binary_eval(SEXP cp, SEXP theta, SEXP opts, SEXP tol,
                                 SEXP theta_hat, SEXP alpha_hat, SEXP sims)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != p)
        Rf_error("core: 'theta' must hold %d doubles", p);
    if (TYPEOF(opts) != INTSXP || XLENGTH(opts) != 8 ||
        TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1)
        Rf_error("core: bad options");
    const int *o = INTEGER(opts);
    const int family = o[0], deriv = o[3], nthreads = o[6];
    // the codes select templates and branches: anything else is refused
    // rather than read as the last case
    if (family < 0 || family > 1 || o[1] < CRIT_PL || o[1] > CRIT_MPL ||
        o[2] < ADJ_NONE || o[2] > ADJ_SIMULATE || deriv < 0 || deriv > 2 ||
        o[7] < 1)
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
    op.draws = nullptr;
    op.uhat = nullptr;
    op.nsim = 0;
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
    if (op.crit == CRIT_MPL && op.adjust == ADJ_SIMULATE) {
        SEXP dr =
                 TYPEOF(sims) == VECSXP ? core_elt(sims, "draws") : R_NilValue,
             uh = TYPEOF(sims) == VECSXP ? core_elt(sims, "uhat") : R_NilValue,
             ns = TYPEOF(sims) == VECSXP ? core_elt(sims, "nsim") : R_NilValue;
        if (TYPEOF(dr) != RAWSXP || TYPEOF(uh) != REALSXP ||
            TYPEOF(ns) != INTSXP || XLENGTH(ns) != 1 ||
            XLENGTH(dr) != (R_xlen_t)d.N * INTEGER(ns)[0] ||
            XLENGTH(uh) != (R_xlen_t)n * INTEGER(ns)[0])
            Rf_error("core: 'sims' must come from core_sims() on this panel");
        op.nsim = INTEGER(ns)[0];
        op.draws = RAW(dr);
        op.uhat = REAL(uh);
    }

    SEXP alpha = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP status = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP grad = PROTECT(Rf_allocVector(REALSXP, deriv >= 1 ? p : 0));
    SEXP hess = PROTECT(deriv >= 2 ? Rf_allocMatrix(REALSXP, p, p)
                                   : Rf_allocVector(REALSXP, 0));
    // scores are written by the gradient pass only
    const bool want_scores = o[4] && deriv >= 1;
    SEXP sc = PROTECT(want_scores ? Rf_allocMatrix(REALSXP, n, p)
                                  : Rf_allocVector(REALSXP, 0));
    SEXP da = PROTECT(o[5] ? Rf_allocMatrix(REALSXP, n, p)
                           : Rf_allocVector(REALSXP, 0));
    core_out out;
    out.alpha = REAL(alpha);
    out.status = INTEGER(status);
    out.scores = want_scores ? REAL(sc) : nullptr;
    out.dalpha = o[5] ? REAL(da) : nullptr;
    double *acc = (double *)R_alloc(1 + p + p * p, sizeof(double));
    const double *psi = REAL(theta);
    const int pd = deriv >= 2 ? 2 : (deriv >= 1 ? 1 : 0);
    if (family == 0)
        binary_pass<core_logit>(d, op, psi, pd, out, nthreads, acc);
    else
        binary_pass<core_probit>(d, op, psi, pd, out, nthreads, acc);
    const double value = acc[0];
    for (int k = 0; k < (deriv >= 1 ? p : 0); ++k)
        REAL(grad)[k] = acc[1 + k];
    if (deriv >= 2) {
        double *H = REAL(hess);
        for (int k = 0; k < p * p; ++k)
            H[k] = acc[1 + p + k];
        if (op.crit == CRIT_MPL) {
            core_out none = {nullptr, nullptr, nullptr, nullptr};
            mpl_hessian(p, psi, H, [&](const double *t, double *g) {
                if (family == 0)
                    binary_pass<core_logit>(d, op, t, 1, none, nthreads, g);
                else
                    binary_pass<core_probit>(d, op, t, 1, none, nthreads, g);
            });
        }
    }

    SEXP res = core_result(value, grad, hess, sc, alpha, da, status);
    UNPROTECT(6);
    return res;
}

// nsim response sequences per unit drawn under the estimate with R's
// generator (the caller seeds and restores it): unit after unit, sequence
// after sequence, one unif_rand per row, h_t = 1 where it falls below
// P(h_t = 1); each spell starts from its observed lag.  Also the
// alpha-score Uhat of every sequence at the estimate, which the simulated
// criterion reads for every psi.
extern "C" SEXP core_binary_sims(SEXP cp, SEXP family, SEXP theta_hat,
                                 SEXP alpha_hat, SEXP nsim_)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, n = d.n, nsim = Rf_asInteger(nsim_);
    const int fam = Rf_asInteger(family);
    if (!d.restart || p < 1)
        Rf_error("core: simulated sequences need 'restart' and the lag "
                 "column");
    if (TYPEOF(theta_hat) != REALSXP || XLENGTH(theta_hat) != p ||
        TYPEOF(alpha_hat) != REALSXP || XLENGTH(alpha_hat) != n || nsim < 1)
        Rf_error("core: bad arguments to core_sims");
    SEXP dr = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)d.N * nsim));
    SEXP uh = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n * nsim));
    const double *ph = REAL(theta_hat), *ah = REAL(alpha_hat);
    unsigned char *draws = RAW(dr);
    double *uhat = REAL(uh);
    GetRNGstate();
    for (int i = 0; i < n; ++i) {
        const int T = d.T[i], o = d.start[i];
        unsigned char *h0 = draws + (std::size_t)o * nsim;
        for (int r = 0; r < nsim; ++r) {
            unsigned char *h = h0 + (std::size_t)r * T;
            double U = 0.0;
            for (int t = 0; t < T; ++t) {
                double lag = (t == 0 || d.restart[o + t]) ? xat(d, o, t, p - 1)
                                                          : h[t - 1];
                double eta = ah[i] + (d.off ? d.off[o + t] : 0.0);
                for (int k = 0; k < p - 1; ++k)
                    eta += xat(d, o, t, k) * ph[k];
                eta += lag * ph[p - 1];
                double v[2], dv[2], q[2];
                if (fam == 0)
                    core_logit::cand(eta, v, dv, q);
                else
                    core_probit::cand(eta, v, dv, q);
                int c = unif_rand() < q[1] ? 1 : 0;
                h[t] = (unsigned char)c;
                U += v[c];
            }
            uhat[(std::size_t)i * nsim + r] = U;
        }
    }
    PutRNGstate();
    const char *names[] = {"draws", "uhat", "nsim"};
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, dr);
    SET_VECTOR_ELT(res, 1, uh);
    SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(nsim));
    set_names(res, names, 3);
    UNPROTECT(3);
    return res;
}
