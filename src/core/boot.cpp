// Binary responses simulated for the parametric bootstrap: every row's
// response y_it = 1{u_it < F(eta_it)}, a dynamic model's lag read from the
// simulated response before it (the first row of each chain keeps its
// observed lag).  With them: whether each unit's simulated response is
// constant; per unit the sums over its rows of the derivative of each
// row's log-likelihood in eta at its simulated response, and of that
// derivative times the row's covariates (the lag as simulated), for the
// bootstrap's derivative; and the rows of the units whose response varies,
// as the fit of the simulated panel reads them.  And, for the units of a
// constant response, the log-probability of that response and its
// derivatives.
//
// Units are independent and each is simulated in time order by one
// thread, so the result does not depend on the thread count.

#include "../internal.h"
#include "binary.h"
#include "frame.h"
#include "grid_em.h"
#include "panel.h"
#include "rlist.h"

#include <cmath>
#include <cstddef>

namespace {

// A unit costs a few predictor evaluations: the blocks of 1,000,000 units
// run in one parallel region, so that a busy machine, where every region's
// threads wait for the last of them to be scheduled, does not pay for
// dozens of regions (an interrupt is seen after a tenth of a second)
const int boot_group = 1 << 15;

// Each unit's first row from the unit sizes, checked against the rows.
static int *unit_starts(const int *Ti, int n, std::size_t N)
{
    int *start = (int *)R_alloc(n > 0 ? n : 1, sizeof(int));
    std::size_t acc = 0;
    for (int i = 0; i < n; ++i) {
        if (Ti[i] < 1)
            Rf_error("core: bad unit sizes");
        start[i] = (int)acc;
        acc += Ti[i];
    }
    if (acc != N)
        Rf_error("core: the unit sizes do not sum to the rows");
    return start;
}

struct boot_in {
    const double *X, *off, *theta, *alpha, *u;
    const int *T, *start, *restart;
    std::size_t N;
    int p, n, dynamic;
};

struct boot_out {
    double *y, *wsum, *wx;
    int *constant;
};

// The lag row r of unit i reads: its observed one where the row starts a
// chain, else the simulated response before it.
inline double boot_lag(const boot_in &in, const double *y, int t, std::size_t r)
{
    return (t == 0 || (in.restart && in.restart[r]))
               ? in.X[r + (std::size_t)(in.p - 1) * in.N]
               : y[r - 1];
}

template <class Link>
inline void boot_unit(const boot_in &in, const boot_out &out, int i)
{
    const int T = in.T[i], o = in.start[i];
    const int pc = in.dynamic ? in.p - 1 : in.p;
    const double gamma = in.dynamic ? in.theta[in.p - 1] : 0.0;
    double *wx = out.wx + i;
    for (int k = 0; k < in.p; ++k)
        wx[(std::size_t)k * in.n] = 0.0;
    int ones = 0;
    double ws = 0.0;
    for (int t = 0; t < T; ++t) {
        const std::size_t r = (std::size_t)o + t;
        double e = in.alpha[i] + (in.off ? in.off[r] : 0.0);
        for (int k = 0; k < pc; ++k)
            e += in.X[r + (std::size_t)k * in.N] * in.theta[k];
        double lag = 0.0;
        if (in.dynamic) {
            lag = boot_lag(in, out.y, t, r);
            e += gamma * lag;
        }
        double u[2], du[2], ddu[2], pr[2];
        Link::cand(e, u, du, ddu, pr);
        const int y = in.u[r] < pr[1];
        out.y[r] = y;
        ones += y;
        // the row's score at its simulated response, in its unit's sums
        const double sc = u[y];
        ws += sc;
        for (int k = 0; k < pc; ++k)
            wx[(std::size_t)k * in.n] += sc * in.X[r + (std::size_t)k * in.N];
        if (in.dynamic)
            wx[(std::size_t)(in.p - 1) * in.n] += sc * lag;
    }
    out.constant[i] = ones == 0 || ones == T;
    out.wsum[i] = ws;
}

// log F(q eta) and its eta-derivative, q = 1 (side 1) or -1, from the
// tails on either side.
inline void boot_logp(int model, double e, int side, double *l, double *dl)
{
    if (model == 0) {
        double P, Q;
        logit_pq(e, &P, &Q);
        const double x = side ? -e : e;     // log F(q e) = -log(1 + exp(x))
        *l = x > 0.0 ? -x - std::log1p(std::exp(-x)) : -std::log1p(std::exp(x));
        *dl = side ? Q : -P;
    } else {
        const double z = side ? e : -e;
        *l = nrm_logcdf(z);
        *dl = side ? nrm_mills(z) : -nrm_mills(z);
    }
}

} // namespace

// X (N x p, the lag column last when dynamic, its rows that start a chain
// holding the observed lag), offset (NULL or N), restart (NULL or N), T
// (unit sizes), theta (p), alpha (one per unit), u (N uniforms); opts:
// integer (model 0 logit / 1 probit, dynamic, nthreads).
extern "C" SEXP core_boot_binary(SEXP X, SEXP offset, SEXP restart, SEXP T,
                                 SEXP theta, SEXP alpha, SEXP u, SEXP opts)
{
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X) || TYPEOF(T) != INTSXP ||
        TYPEOF(theta) != REALSXP || TYPEOF(alpha) != REALSXP ||
        TYPEOF(u) != REALSXP || TYPEOF(opts) != INTSXP || XLENGTH(opts) != 3)
        Rf_error("core: bad arguments to the simulated responses");
    const int *o = INTEGER(opts);
    boot_in in;
    in.N = (std::size_t)Rf_nrows(X);
    in.p = Rf_ncols(X);
    in.dynamic = o[1] != 0;
    const int n = (int)XLENGTH(T);
    in.n = n;
    if (o[0] < 0 || o[0] > 1 || XLENGTH(theta) < in.p ||
        XLENGTH(alpha) != n || (std::size_t)XLENGTH(u) != in.N ||
        (in.dynamic && in.p < 1))
        Rf_error("core: bad arguments to the simulated responses");
    if (offset != R_NilValue &&
        (TYPEOF(offset) != REALSXP || (std::size_t)XLENGTH(offset) != in.N))
        Rf_error("core: bad offset");
    if (restart != R_NilValue &&
        (TYPEOF(restart) != INTSXP || (std::size_t)XLENGTH(restart) != in.N))
        Rf_error("core: bad restart");
    in.X = REAL(X);
    in.off = offset == R_NilValue ? nullptr : REAL(offset);
    in.restart = restart == R_NilValue ? nullptr : INTEGER(restart);
    in.theta = REAL(theta);
    in.alpha = REAL(alpha);
    in.u = REAL(u);
    in.T = INTEGER(T);
    int *start = unit_starts(in.T, n, in.N);
    in.start = start;

    SEXP y = PROTECT(Rf_allocVector(REALSXP, in.N));
    SEXP constant = PROTECT(Rf_allocVector(LGLSXP, n));
    SEXP wsum = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP wx = PROTECT(Rf_allocMatrix(REALSXP, n, in.p));
    boot_out out;
    out.y = REAL(y);
    out.wsum = REAL(wsum);
    out.wx = REAL(wx);
    out.constant = LOGICAL(constant);
    double dummy = 0.0;
    if (o[0] == 0)
        core_blocks(n, o[2], 0, &dummy, 0,
                    [&](int i, double *, double *) { boot_unit<core_logit>(in, out, i); },
                    boot_group);
    else
        core_blocks(n, o[2], 0, &dummy, 0,
                    [&](int i, double *, double *) { boot_unit<core_probit>(in, out, i); },
                    boot_group);
    // the rows of the units whose response varies, as the fit of the
    // simulated panel reads them: the design with the simulated lag, and
    // the responses
    std::size_t Nk = 0;
    for (int i = 0; i < n; ++i)
        if (!out.constant[i])
            Nk += in.T[i];
    SEXP Xk = PROTECT(Rf_allocMatrix(REALSXP, (int)Nk, in.p));
    SEXP yk = PROTECT(Rf_allocVector(REALSXP, Nk));
    double *xk = REAL(Xk), *ykp = REAL(yk);
    for (int k = 0; k < in.p; ++k) {
        const bool lagcol = in.dynamic && k == in.p - 1;
        const double *xc = in.X + (std::size_t)k * in.N;
        double *dst = xk + (std::size_t)k * Nk;
        std::size_t w = 0;
        for (int i = 0; i < n; ++i) {
            if (out.constant[i])
                continue;
            const int o0 = in.start[i];
            for (int t = 0; t < in.T[i]; ++t) {
                const std::size_t r = (std::size_t)o0 + t;
                dst[w++] = lagcol ? boot_lag(in, out.y, t, r) : xc[r];
            }
        }
    }
    {
        std::size_t w = 0;
        for (int i = 0; i < n; ++i)
            if (!out.constant[i])
                for (int t = 0; t < in.T[i]; ++t)
                    ykp[w++] = out.y[(std::size_t)in.start[i] + t];
    }
    const char *names[] = {"y", "constant", "wsum", "wx", "X_kept", "y_kept"};
    SEXP parts[] = {y, constant, wsum, wx, Xk, yk};
    SEXP res = named_list(6, names, parts);
    UNPROTECT(6);
    return res;
}

// The units of panel (X, offset, restart, T) with the constant response
// `side` (0 or 1) on every row at effects alpha and coefficients psi: a
// dynamic model's rows read the constant response as their lag, but for
// those that start a chain, which read the observed one.  Per unit the
// log-probability of that response, logp = sum_t log F(q eta_t), its
// derivative in the unit's effect, dlogp = sum_t d log F / d eta, and with
// jac = 1 its derivatives in psi, sum_t (d log F / d eta) x_t (n x p).
// opts: integer (model 0 logit / 1 probit, dynamic, side, jac, nthreads).
extern "C" SEXP core_boot_constant(SEXP X, SEXP offset, SEXP restart, SEXP T,
                                   SEXP psi, SEXP alpha, SEXP opts)
{
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X) || TYPEOF(T) != INTSXP ||
        TYPEOF(psi) != REALSXP || TYPEOF(alpha) != REALSXP ||
        TYPEOF(opts) != INTSXP || XLENGTH(opts) != 5)
        Rf_error("core: bad arguments to the constant responses");
    const int *o = INTEGER(opts);
    const std::size_t N = (std::size_t)Rf_nrows(X);
    const int p = Rf_ncols(X), n = (int)XLENGTH(T), model = o[0],
              dynamic = o[1] != 0, side = o[2] != 0, jac = o[3] != 0;
    if (model < 0 || model > 1 || XLENGTH(psi) < p || XLENGTH(alpha) != n ||
        (dynamic && p < 1))
        Rf_error("core: bad arguments to the constant responses");
    if (offset != R_NilValue &&
        (TYPEOF(offset) != REALSXP || (std::size_t)XLENGTH(offset) != N))
        Rf_error("core: bad offset");
    if (restart != R_NilValue &&
        (TYPEOF(restart) != INTSXP || (std::size_t)XLENGTH(restart) != N))
        Rf_error("core: bad restart");
    const double *x = REAL(X), *off = offset == R_NilValue ? nullptr : REAL(offset),
                 *b = REAL(psi), *a = REAL(alpha);
    const int *rs = restart == R_NilValue ? nullptr : INTEGER(restart),
              *Ti = INTEGER(T);
    int *start = unit_starts(Ti, n, N);
    SEXP logp = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP dlogp = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP S = PROTECT(jac ? Rf_allocMatrix(REALSXP, n, p) : R_NilValue);
    double *lp = REAL(logp), *dlp = REAL(dlogp), *sp = jac ? REAL(S) : nullptr;
    double dummy = 0.0;
    core_blocks(n, o[4], 0, &dummy, 0, [&](int i, double *, double *) {
        double L = 0.0, D = 0.0;
        if (sp)
            for (int k = 0; k < p; ++k)
                sp[i + (std::size_t)k * n] = 0.0;
        for (int t = 0; t < Ti[i]; ++t) {
            const std::size_t r = (std::size_t)start[i] + t;
            double e = a[i] + (off ? off[r] : 0.0), lag = 0.0;
            for (int k = 0; k < p; ++k) {
                double v = x[r + (std::size_t)k * N];
                if (dynamic && k == p - 1) {
                    v = (t == 0 || (rs && rs[r])) ? v : (double)side;
                    lag = v;
                }
                e += v * b[k];
            }
            double l, dl;
            boot_logp(model, e, side, &l, &dl);
            L += l;
            D += dl;
            if (sp)
                for (int k = 0; k < p; ++k) {
                    const double v = (dynamic && k == p - 1) ? lag
                                                             : x[r + (std::size_t)k * N];
                    sp[i + (std::size_t)k * n] += dl * v;
                }
        }
        lp[i] = L;
        dlp[i] = D;
    }, boot_group);
    const char *names[] = {"logp", "dlogp", "S"};
    SEXP parts[] = {logp, dlogp, S};
    SEXP res = named_list(3, names, parts);
    UNPROTECT(3);
    return res;
}

// The likelihood of each unit's responses at every point mu_k of a grid of
// its mean index, eta_it = mu_k + e_it: L[i, k] = exp(l_ik - max_k l_ik)
// (n x K), and the maxima.  opts: integer (model 0 logit / 1 probit,
// nthreads).
extern "C" SEXP core_boot_grid(SEXP e, SEXP y, SEXP T, SEXP grid, SEXP opts)
{
    if (TYPEOF(e) != REALSXP || TYPEOF(y) != REALSXP || TYPEOF(T) != INTSXP ||
        TYPEOF(grid) != REALSXP || TYPEOF(opts) != INTSXP ||
        XLENGTH(opts) != 2 || XLENGTH(e) != XLENGTH(y))
        Rf_error("core: bad arguments to the grid likelihood");
    const int n = (int)XLENGTH(T), K = (int)XLENGTH(grid), model = INTEGER(opts)[0];
    const int *Ti = INTEGER(T);
    int *start = unit_starts(Ti, n, (std::size_t)XLENGTH(e));
    SEXP L = PROTECT(Rf_allocMatrix(REALSXP, n, K));
    SEXP mx = PROTECT(Rf_allocVector(REALSXP, n));
    double *Lp = REAL(L), *mp = REAL(mx);
    const double *ep = REAL(e), *yp = REAL(y), *gp = REAL(grid);
    double dummy = 0.0;
    core_blocks(n, INTEGER(opts)[1], 0, &dummy, 0, [&](int i, double *, double *) {
        double m = -INFINITY;
        for (int k = 0; k < K; ++k) {
            double s = 0.0;
            for (int t = 0; t < Ti[i]; ++t) {
                const std::size_t r = (std::size_t)start[i] + t;
                double l, dl;
                boot_logp(model, gp[k] + ep[r], yp[r] > 0.5, &l, &dl);
                s += l;
            }
            Lp[i + (std::size_t)k * n] = s;
            if (s > m)
                m = s;
        }
        for (int k = 0; k < K; ++k)
            Lp[i + (std::size_t)k * n] = std::exp(Lp[i + (std::size_t)k * n] - m);
        mp[i] = m;
    });
    const char *names[] = {"L", "max"};
    SEXP parts[] = {L, mx};
    SEXP res = named_list(2, names, parts);
    UNPROTECT(2);
    return res;
}

// The weights W (G x K) of a mixture on a grid that maximise the
// likelihood of the units' grid likelihoods L (n x K), unit i in group
// g[i] (1-based), from the start W (grid_em.h: the same routine as the
// posterior partial effects'): the weights, the units' posteriors P (n x
// K), the log-likelihood (up to the units' scales), the steps and whether
// it converged.  nthreads: integer.
extern "C" SEXP core_grid_em(SEXP L, SEXP g, SEXP W, SEXP nthreads)
{
    if (TYPEOF(L) != REALSXP || !Rf_isMatrix(L) || TYPEOF(g) != INTSXP ||
        TYPEOF(W) != REALSXP || !Rf_isMatrix(W) || Rf_ncols(W) != Rf_ncols(L) ||
        XLENGTH(g) != Rf_nrows(L) || TYPEOF(nthreads) != INTSXP ||
        XLENGTH(nthreads) != 1 || Rf_ncols(L) < 1 || Rf_ncols(L) > grid_max_points)
        Rf_error("core: bad arguments to the grid distribution");
    const int n = Rf_nrows(L), K = Rf_ncols(L), G = Rf_nrows(W);
    const int *gi = INTEGER(g);
    const double *Lp = REAL(L), *Wp = REAL(W);
    int *g0 = (int *)R_alloc(n > 0 ? n : 1, sizeof(int));
    for (int i = 0; i < n; ++i) {
        if (gi[i] < 1 || gi[i] > G)
            Rf_error("core: bad groups");
        g0[i] = gi[i] - 1;
    }
    // unit-major likelihoods and row-major weights
    double *Lu = (double *)R_alloc((std::size_t)n * K + 1, sizeof(double));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < K; ++k)
            Lu[(std::size_t)i * K + k] = Lp[i + (std::size_t)k * n];
    double *Wr = (double *)R_alloc((std::size_t)G * K, sizeof(double));
    for (int j = 0; j < G; ++j) {
        double s = 0.0;
        for (int k = 0; k < K; ++k)
            s += Wp[j + (std::size_t)k * G];
        if (!(s > 0.0))
            Rf_error("core: bad start of the grid distribution");
        for (int k = 0; k < K; ++k)
            Wr[(std::size_t)j * K + k] = Wp[j + (std::size_t)k * G] / s;
    }
    grid_em_data d = {Lu, g0, nullptr, n, K, G, INTEGER(nthreads)[0]};
    double ll;
    int it, np;
    const bool conv = grid_em_solve(d, -1, Wr, 500, &ll, &it, &np);
    SEXP Wn = PROTECT(Rf_allocMatrix(REALSXP, G, K));
    SEXP P = PROTECT(Rf_allocMatrix(REALSXP, n, K));
    double *wn = REAL(Wn), *pp = REAL(P);
    for (int j = 0; j < G; ++j)
        for (int k = 0; k < K; ++k)
            wn[j + (std::size_t)k * G] = Wr[(std::size_t)j * K + k];
    for (int i = 0; i < n; ++i) {
        const double *Li = Lu + (std::size_t)i * K, *Wg = Wr + (std::size_t)g0[i] * K;
        double s = 0.0;
        for (int k = 0; k < K; ++k)
            s += Li[k] * Wg[k];
        for (int k = 0; k < K; ++k)
            pp[i + (std::size_t)k * n] = Li[k] * Wg[k] / s;
    }
    SEXP ls = PROTECT(Rf_ScalarReal(ll));
    SEXP st = PROTECT(Rf_ScalarInteger(it));
    SEXP cv = PROTECT(Rf_ScalarLogical(conv));
    const char *names[] = {"W", "P", "loglik", "steps", "converged"};
    SEXP parts[] = {Wn, P, ls, st, cv};
    SEXP res = named_list(5, names, parts);
    UNPROTECT(5);
    return res;
}

// Draws from the units' posteriors on a grid: copy j of the stacked panel
// is unit j mod n (P: n x K, the posteriors), its mean index the inverse at
// v[j] of the unit's distribution function that spreads each point's
// probability uniformly over its cell of width h (grid equally spaced):
// the first point k whose cumulative probability reaches v[j], and the
// fraction of its cell that v[j] passes into.
extern "C" SEXP core_boot_draws(SEXP P, SEXP v, SEXP grid)
{
    if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P) || TYPEOF(v) != REALSXP ||
        TYPEOF(grid) != REALSXP || XLENGTH(grid) != Rf_ncols(P) || XLENGTH(grid) < 2 ||
        Rf_nrows(P) < 1 || XLENGTH(v) % Rf_nrows(P) != 0)
        Rf_error("core: bad arguments to the posterior draws");
    const int n = Rf_nrows(P), K = Rf_ncols(P);
    const R_xlen_t m = XLENGTH(v);
    const double *pp = REAL(P), *vp = REAL(v), *gp = REAL(grid);
    const double h = gp[1] - gp[0];
    SEXP mu = PROTECT(Rf_allocVector(REALSXP, m));
    double *out = REAL(mu);
    for (R_xlen_t j = 0; j < m; ++j) {
        const int i = (int)(j % n);
        long double c = 0.0L;
        double lower = 0.0, cum = 0.0;
        int k = 0;
        for (; k < K; ++k) {
            c += pp[i + (std::size_t)k * n];
            cum = (double)c;
            if (cum >= vp[j])
                break;
            lower = cum;
        }
        if (k == K) {
            k = K - 1;
            lower = (double)(c - pp[i + (std::size_t)k * n]);
        }
        const double pk = pp[i + (std::size_t)k * n];
        double frac = (vp[j] - lower) / (pk > 1e-300 ? pk : 1e-300);
        frac = frac < 0.0 ? 0.0 : (frac > 1.0 ? 1.0 : frac);
        out[j] = gp[k] - h / 2.0 + h * frac;
    }
    UNPROTECT(1);
    return mu;
}
