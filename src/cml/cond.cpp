// Conditional log-likelihood of binary panels given each unit's total.
//
// Unit i has responses z_1 .. z_T and the statistic
//     u(z) = sum_t z_t a_t + b sum_t z_(t-1) z_t,      z_0 = y0,
// with a_t the rows of A (D columns) and b the unit vector of column `pair`
// (absent for the static logit).  Given s = sum_t z_t, the density is
// exp(theta' u(z)) over the sequences with that total, so the conditional
// log-likelihood is theta' u(y) - log sum_{z: z+ = s} exp(theta' u(z)), its
// gradient u(y) - E[u | s] and its Hessian -Var(u | s).
//
// The normaliser, the conditional mean and the covariance come from one
// forward pass over t.  State (j, z) at step t collects the partial
// sequences z_1 .. z_t with j successes ending in z (one state per j when
// there is no pair term); it carries the weight g of its sequences and the
// mean m and covariance C of the partial statistic among them.  A new state
// is the mixture of the states it extends, so
//     m = m0 + p d,   C = (1 - p) C0 + p C1 + p (1 - p) d d',   d = m1 - m0,
// with p the weight share of the second: no second moments are formed and
// no difference of large numbers is taken.  Only j in
// [max(0, s - (T - t)), min(t, s)] can still reach s, so a unit costs
// O(T min(s, T - s)) states.  The weights are rescaled by powers of two,
// which is exact; the scale is kept as an exponent.
//
// Units run in the core's fixed blocks (core/frame.h): each block sums its
// units in order and the block sums are added in block order, so the
// result does not depend on the number of threads.

#include "../internal.h"
#include "../core/frame.h"
#include "../core/rlist.h"

#include <cfloat>
#include <climits>

namespace {

const int big_exp = 400;      // rescale when a weight leaves 2^(+-400)
// a unit whose observed sequence has conditional probability within this
// of 1 is fitted perfectly: the covariates separate it
const double sure_tol = 16 * DBL_EPSILON;

struct Dims {
    int D;    // statistic length
    int P;    // packed covariance length D (D + 1) / 2
    int S;    // doubles per state: g, m[D], C[P]
};

// Packed upper triangle, column by column: (r, c), r <= c, at c (c + 1) / 2 + r.

inline void state_zero(double *st, const Dims &dm)
{
    for (int e = 0; e < dm.S; ++e)
        st[e] = 0.0;
}

// out = mixture of (w0, st0) and (w1, st1 shifted by inc0 + inc1), where
// a null inc is zero.  out may be st0; d is scratch of length D.
inline void mix(double *out, double w0, const double *st0, double w1,
                const double *st1, const double *inc0, const double *inc1,
                const Dims &dm, double *d)
{
    const int D = dm.D;
    double W = w0 + w1;
    if (!(W > 0.0)) {
        // neither component exists (or a weight overflowed to NaN)
        for (int e = 0; e < dm.S; ++e)
            out[e] = (W == 0.0) ? 0.0 : W;
        return;
    }
    const double *m0 = st0 + 1, *m1 = st1 + 1;
    const double *C0 = st0 + 1 + D, *C1 = st1 + 1 + D;
    double *mo = out + 1, *Co = out + 1 + D;
    if (w1 == 0.0) {
        // the first alone
        if (out != st0)
            for (int e = 1; e < dm.S; ++e)
                out[e] = st0[e];
        out[0] = W;
        return;
    }
    if (w0 == 0.0) {
        // the second alone, shifted
        for (int r = 0; r < D; ++r)
            mo[r] = m1[r] + (inc0 ? inc0[r] : 0.0) + (inc1 ? inc1[r] : 0.0);
        for (int e = 0; e < dm.P; ++e)
            Co[e] = C1[e];
        out[0] = W;
        return;
    }
    double p = w1 / W, q = w0 / W, pq = p * q;
    for (int r = 0; r < D; ++r) {
        double inc = 0.0;
        if (inc0)
            inc += inc0[r];
        if (inc1)
            inc += inc1[r];
        d[r] = (m1[r] + inc) - m0[r];
    }
    for (int c = 0, e = 0; c < D; ++c) {
        const double pqd = pq * d[c];
        for (int r = 0; r <= c; ++r, ++e)
            Co[e] = q * C0[e] + p * C1[e] + pqd * d[r];
    }
    for (int r = 0; r < D; ++r)
        mo[r] = m0[r] + p * d[r];
    out[0] = W;
}

// One unit.  Rows o .. o + T - 1 of A (leading dimension N); y its
// responses; s their sum.  Writes the log-likelihood contribution, the
// score u(y) - E[u | s] (D) and Var(u | s) (packed, P).  work holds
// (s + 1) states per end value, two spare states, a_t (D) and d (D).
template <bool PAIR>
double unit_cond(const double *A, std::ptrdiff_t N, int o, int T,
                 const double *y, double y0, int s, const double *theta,
                 int pair, const Dims &dm, double *work, double *score,
                 double *cov)
{
    const int D = dm.D, S = dm.S;
    const int nz = PAIR ? 2 : 1;
    double *states = work;                          // [(j * nz + z) * S]
    double *tmp = work + (std::ptrdiff_t)(s + 1) * nz * S;
    double *fin = tmp + S;
    double *a = fin + S;
    double *d = a + D;
    double *pinc = d + D;                           // b: the pair increment
    for (int r = 0; r < D; ++r)
        pinc[r] = (PAIR && r == pair) ? 1.0 : 0.0;

    for (int e = 0; e < (s + 1) * nz; ++e)
        state_zero(states + (std::ptrdiff_t)e * S, dm);
    int z0 = (PAIR && y0 > 0.5) ? 1 : 0;
    states[(std::ptrdiff_t)z0 * S] = 1.0;           // j = 0, no statistic yet
    const double etp = PAIR ? std::exp(theta[pair]) : 1.0;
    double uy_pair = 0.0;
    int scale = 0;                                  // weights are g * 2^scale
    double prev_y = y0;

    for (int r = 0; r < D; ++r)
        score[r] = 0.0;
    for (int t = 1; t <= T; ++t) {
        const std::ptrdiff_t row = o + t - 1;
        double eta = 0.0;
        for (int r = 0; r < D; ++r) {
            a[r] = A[row + r * N];
            eta += theta[r] * a[r];
        }
        double yt = y[t - 1];
        if (yt > 0.5) {
            for (int r = 0; r < D; ++r)
                score[r] += a[r];
            if (PAIR && prev_y > 0.5)
                uy_pair += 1.0;
        }
        prev_y = yt;
        double w = std::exp(eta);
        int lo = s - (T - t) > 0 ? s - (T - t) : 0;
        int hi = t < s ? t : s;
        int lo_old = s - (T - t + 1) > 0 ? s - (T - t + 1) : 0;
        double gmax = 0.0;
        for (int j = hi; j >= lo; --j) {
            if (!PAIR) {
                double *st = states + (std::ptrdiff_t)j * S;
                const double *st1 = (j >= 1 && j - 1 >= lo_old)
                                        ? states + (std::ptrdiff_t)(j - 1) * S
                                        : nullptr;
                double w1 = st1 ? w * st1[0] : 0.0;
                mix(st, st[0], st, w1, st1 ? st1 : st, a, nullptr, dm, d);
                if (st[0] > gmax)
                    gmax = st[0];
            } else {
                double *s0 = states + (std::ptrdiff_t)(2 * j) * S;
                double *s1 = s0 + S;
                // new (j, 1) extends (j - 1, 0) by a_t, (j - 1, 1) by a_t + b
                if (j >= 1 && j - 1 >= lo_old) {
                    const double *p0 = states + (std::ptrdiff_t)(2 * (j - 1)) * S;
                    const double *p1 = p0 + S;
                    double w0 = w * p0[0], w1 = w * etp * p1[0];
                    // mix() shifts the second component (by b); both then
                    // move by a_t
                    mix(tmp, w0, p0, w1, p1, pinc, nullptr, dm, d);
                    if (tmp[0] > 0.0)
                        for (int r = 0; r < D; ++r)
                            tmp[1 + r] += a[r];
                } else {
                    state_zero(tmp, dm);
                }
                // new (j, 0) extends (j, 0) and (j, 1) by nothing
                mix(s0, s0[0], s0, s1[0], s1, nullptr, nullptr, dm, d);
                for (int e = 0; e < S; ++e)
                    s1[e] = tmp[e];
                if (s0[0] > gmax)
                    gmax = s0[0];
                if (s1[0] > gmax)
                    gmax = s1[0];
            }
        }
        // keep the weights in range by an exact power of two
        if (gmax > 0.0 && std::isfinite(gmax)) {
            int ex;
            std::frexp(gmax, &ex);
            if (ex > big_exp || ex < -big_exp) {
                for (int j = lo; j <= hi; ++j)
                    for (int z = 0; z < nz; ++z) {
                        double *g = states + (std::ptrdiff_t)(j * nz + z) * S;
                        g[0] = std::ldexp(g[0], -ex);
                    }
                scale += ex;
            }
        }
    }
    const double *end;
    if (PAIR) {
        const double *s0 = states + (std::ptrdiff_t)(2 * s) * S;
        mix(fin, s0[0], s0, s0[S], s0 + S, nullptr, nullptr, dm, d);
        end = fin;
        score[pair] += uy_pair;
    } else {
        end = states + (std::ptrdiff_t)s * S;
    }
    double thu = 0.0;
    for (int r = 0; r < D; ++r)
        thu += theta[r] * score[r];
    for (int r = 0; r < D; ++r)
        score[r] -= end[1 + r];
    for (int e = 0; e < dm.P; ++e)
        cov[e] = end[1 + D + e];
    return thu - (std::log(end[0]) + scale * M_LN2);
}

// Sums over the units of the contribution, the score and the packed
// Var(u | s) into acc (2 + D + P: loglik, score, covariance, separated
// count), the per-unit scores into scores when not null.  wlen doubles of
// scratch per thread; the score and covariance of a unit at its end.
template <bool PAIR>
void run_units(const double *A, std::ptrdiff_t N, const double *y,
               const double *y0, const int *T, const std::ptrdiff_t *off,
               const int *s, int n, const double *theta, int pair,
               const Dims &dm, int nthreads, std::ptrdiff_t wlen, double *acc,
               double *scores)
{
    const int bw = 2 + dm.D + dm.P;
    core_blocks(n, nthreads, bw, acc, (std::size_t)wlen,
                [&](int i, double *ba, double *wk) {
                    double *sc = wk + wlen - dm.D - dm.P;
                    double *cv = sc + dm.D;
                    double ll = unit_cond<PAIR>(
                        A, N, (int)off[i], T[i], y + off[i],
                        y0 ? y0[i] : 0.0, s[i], theta, pair, dm, wk, sc, cv);
                    ba[0] += ll;
                    // the observed sequence is certain to rounding: separated
                    if (ll > -sure_tol)
                        ba[bw - 1] += 1.0;
                    for (int r = 0; r < dm.D; ++r)
                        ba[1 + r] += sc[r];
                    for (int e = 0; e < dm.P; ++e)
                        ba[1 + dm.D + e] += cv[e];
                    if (scores)
                        for (int r = 0; r < dm.D; ++r)
                            scores[i + (std::ptrdiff_t)r * n] = sc[r];
                });
}

} // namespace

// .Call entry: A (N x D), y (N), T (n), y0 (n, or NULL without the pair
// term), theta (D), pair (1-based column of the pair statistic; 0 none),
// nthreads, scores (TRUE for the per-unit scores).  Returns
// list(loglik, gradient, hessian, scores, separated), separated the count of
// units whose observed sequence is certain to rounding.
extern "C" SEXP cml_cond(SEXP A_, SEXP y_, SEXP T_, SEXP y0_, SEXP theta_,
                         SEXP pair_, SEXP nthreads_, SEXP scores_)
{
    if (!Rf_isReal(A_) || !Rf_isMatrix(A_))
        Rf_error("cml_cond: 'A' must be a double matrix");
    if (!Rf_isReal(y_) || !Rf_isInteger(T_) || !Rf_isReal(theta_))
        Rf_error("cml_cond: 'y' and 'theta' must be double, 'T' integer");
    const int N = Rf_nrows(A_), D = Rf_ncols(A_);
    const int n = LENGTH(T_);
    if (LENGTH(y_) != N)
        Rf_error("cml_cond: 'y' has %d values, 'A' %d rows", LENGTH(y_), N);
    if (LENGTH(theta_) != D)
        Rf_error("cml_cond: 'theta' has %d values, 'A' %d columns",
                 LENGTH(theta_), D);
    if (D < 1 || D > 1000)
        Rf_error("cml_cond: 'A' must have 1 to 1000 columns, not %d", D);
    // checked before the shift: NA is INT_MIN, and a negative count is no
    // column either
    const int pair1 = Rf_asInteger(pair_);
    if (pair1 == NA_INTEGER || pair1 < 0 || pair1 > D)
        Rf_error("cml_cond: 'pair' must be 0 or a column of 'A'");
    const int pair = pair1 - 1;
    const bool paired = pair >= 0;
    if (paired && (!Rf_isReal(y0_) || LENGTH(y0_) != n))
        Rf_error("cml_cond: 'y0' must be a double vector with one value per unit");
    int nthreads = Rf_asInteger(nthreads_);
    if (nthreads == NA_INTEGER || nthreads < 1)
        Rf_error("cml_cond: 'nthreads' must be >= 1");
    const int want_scores = Rf_asLogical(scores_) == TRUE;
    const int *T = INTEGER(T_);
    const double *y = REAL(y_);

    // unit offsets and totals; refuse what would index outside the arrays
    std::ptrdiff_t *off = (std::ptrdiff_t *)R_alloc(n > 0 ? n : 1, sizeof(std::ptrdiff_t));
    int *s = (int *)R_alloc(n > 0 ? n : 1, sizeof(int));
    std::ptrdiff_t rows = 0;
    int smax = 0;
    for (int i = 0; i < n; ++i) {
        if (T[i] < 1 || T[i] == NA_INTEGER)
            Rf_error("cml_cond: 'T[%d]' must be >= 1", i + 1);
        if (rows + T[i] > N)
            Rf_error("cml_cond: 'T' sums to more than the %d rows of 'A'", N);
        off[i] = rows;
        int si = 0;
        for (int t = 0; t < T[i]; ++t) {
            double v = y[rows + t];
            if (!(v == 0.0 || v == 1.0))
                Rf_error("cml_cond: 'y' must be 0 or 1");
            si += (v == 1.0);
        }
        s[i] = si;
        if (si > smax)
            smax = si;
        rows += T[i];
    }
    if (rows != N)
        Rf_error("cml_cond: 'T' sums to %lld rows, 'A' has %d", (long long)rows, N);

    Dims dm;
    dm.D = D;
    dm.P = D * (D + 1) / 2;
    dm.S = 1 + D + dm.P;
    // per thread: the states, two spares, a_t, d, b, then score and cov
    std::ptrdiff_t wlen = (std::ptrdiff_t)(smax + 1) * (paired ? 2 : 1) * dm.S +
                          2 * dm.S + 3 * D + D + dm.P;
    const int bw = 2 + D + dm.P;
    double *acc = (double *)R_alloc((size_t)bw, sizeof(double));

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP sc = R_NilValue;
    if (want_scores) {
        sc = Rf_allocMatrix(REALSXP, n, D);
        SET_VECTOR_ELT(out, 3, sc);
    }
    const double *y0 = paired ? REAL(y0_) : nullptr;
    if (paired)
        run_units<true>(REAL(A_), N, y, y0, T, off, s, n, REAL(theta_), pair,
                        dm, nthreads, wlen, acc,
                        want_scores ? REAL(sc) : nullptr);
    else
        run_units<false>(REAL(A_), N, y, y0, T, off, s, n, REAL(theta_), pair,
                         dm, nthreads, wlen, acc,
                         want_scores ? REAL(sc) : nullptr);

    SEXP ll = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 0, ll);
    SEXP gr = Rf_allocVector(REALSXP, D);
    SET_VECTOR_ELT(out, 1, gr);
    SEXP H = Rf_allocMatrix(REALSXP, D, D);
    SET_VECTOR_ELT(out, 2, H);
    double *pH = REAL(H);
    SEXP ns = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 4, ns);
    REAL(ns)[0] = acc[bw - 1];
    REAL(ll)[0] = acc[0];
    for (int r = 0; r < D; ++r)
        REAL(gr)[r] = acc[1 + r];
    for (int c = 0, e = 0; c < D; ++c)
        for (int r = 0; r <= c; ++r, ++e) {
            // 0 - v, not -v: an empty sum gives +0
            pH[r + (std::ptrdiff_t)c * D] = 0.0 - acc[1 + D + e];
            pH[c + (std::ptrdiff_t)r * D] = pH[r + (std::ptrdiff_t)c * D];
        }

    const char *names[] = {"loglik", "gradient", "hessian", "scores",
                           "separated"};
    list_names(out, names, 5);
    UNPROTECT(1);
    return out;
}
