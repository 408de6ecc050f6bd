// Average partial effects from each unit's effect sum averaged over the
// distribution of its effect given its responses (apes(effects =
// "posterior")), the units a fit dropped for a constant response included.
//
// Unit i's mean index mu_i = alpha_i + mean_t(x_it) psi (means weighted by
// the rows' weights) has a distribution across the units with weights W_gk
// on a grid mu_k, one distribution per group g (the start y_i0 of a
// dynamic chain; one group in a static panel).  At grid point k the row r
// of unit i has predictor e_rk = (x_r - xbar_i) psi + (o_r - obar_i) + mu_k
// (the lag column as it is, not centred), so unit i's likelihood there is
//   L_ik = exp(sum_r w_r log p(y_r | e_rk)),
// scaled by its largest value, which cancels in everything below.  W
// maximises sum_i log s_i, s_i = sum_k L_ik W_gk (grid_em.h), with P_ik =
// L_ik W_gk / s_i the units' posteriors.  Unit i's posterior mean of the
// effect sum of column j is EH_ij = sum_k P_ik H_ijk, H_ijk = sum_r w_r
// h_j(e_rk).
//
// The Jacobian is that of W at the maximum as a function of psi (the
// implicit function theorem, grid_em.h): along direction l, dL_ik / L_ik
// = sum_r w_r u_r(e_rk) d_rl, with u the score in eta and d_rl = de_rk /
// dpsi_l, and dP = P (dlogL + dW / W - the posterior means of both).
//
// The spread of the estimated distribution itself is taken from a
// delete-a-group jackknife of W: the units in ten folds by their index,
// each fold left out in turn and its W solved to its own maximum (from one
// Newton step towards it from the full estimate), every unit's posterior
// re-read under it.
//
// With a given number of EM steps instead (from equal weights; the
// estimator before, for comparisons), the Jacobian is that of W after as
// many steps, differentiated step by step in forward mode, and the
// jackknife's folds take 100 EM steps.
//
// Units run in fixed blocks; each block's sums are added in block order,
// so the results do not depend on the thread count.

#include "../internal.h"
#include "binary.h"
#include "frame.h"
#include "grid_em.h"
#include "panel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

struct post_in;

struct post_logit {
    // F, f and f' at e
    static inline void at(double e, double *P, double *f, double *f1)
    {
        double Pv, Qv;
        logit_pq(e, &Pv, &Qv);
        *P = Pv;
        *f = Pv * Qv;
        *f1 = *f * (Qv - Pv);
    }
    // log p(y | e) alone (the grid's likelihoods): one exponential
    static inline double logp(double e, bool one)
    {
        const double x = one ? -e : e;
        return x > 0.0 ? -x - std::log1p(std::exp(-x)) : -std::log1p(std::exp(x));
    }
    static inline double score(double e, bool one)
    {
        double Pv, Qv;
        logit_pq(e, &Pv, &Qv);
        return one ? Qv : -Pv;
    }
    // F, f, f' and the score of y at e = b + mu_k for the points ks of a
    // row (nk of them; every point if ks is null), into P, f, f1 and (if
    // u) u; exp(-|e|) from the row's exp(-b) and the grid's exponentials
    static inline void row(const post_in &in, double b, bool one, int nk, const int *ks,
                           double *P, double *f, double *f1, double *u);
};

struct post_probit {
    static inline void at(double e, double *P, double *f, double *f1)
    {
        nrm_terms r = nrm_all(e);
        *P = r.P;
        *f = r.d;
        *f1 = -e * r.d;
    }
    // Phi(z) as nrm_all() forms it, without the Mills ratios
    static inline double cdf(double z)
    {
        if (std::fabs(z) <= nrm_split)
            return 0.5 + nrm_centre(z);
        const double small = nrm_ratio(std::fabs(z)) * nrm_exp(z);
        return z > 0.0 ? (0.5 - small) + 0.5 : small;
    }
    static inline double score(double e, bool one)
    {
        nrm_terms r = nrm_all(one ? e : -e);
        return one ? r.L1 : -r.L1;
    }
    // as post_logit::row(), one nrm_all() per point
    static inline void row(const post_in &in, double b, bool one, int nk, const int *ks,
                           double *P, double *f, double *f1, double *u);
};

enum { POST_CONTINUOUS = 0, POST_DISCRETE = 1, POST_LAG = 2 };

const int post_block = 128;  // units per block
const int post_folds = 10;   // jackknife folds
const int post_jk_steps = 100;
const int post_em_maxit = 500;  // steps of the grid solver

struct post_in {
    const core_data *d;
    const double *psi, *grid;
    const int *kind, *group, *set, *g;
    int K, G, dynamic;
    double *base;  // per row: (x_r - xbar_i) psi + o_r - obar_i
    double *dv;    // per row and column: d e_r / d psi_l
    double *L;     // n x K, unit-major (K per unit)
    double *ge;    // exp(-mu_k), then exp(mu_k) (2 K)
    int *sup, *nsup;  // nullptr, or per group the grid points whose effects count
};

inline void post_logit::row(const post_in &in, double b, bool one, int nk, const int *ks,
                            double *P, double *f, double *f1, double *u)
{
    const int K = in.K;
    const bool fast = std::fabs(b) < 600.0;
    const double eb = fast ? std::exp(-b) : 0.0, ebi = fast ? 1.0 / eb : 0.0;
    for (int a = 0; a < nk; ++a) {
        const int k = ks ? ks[a] : a;
        const double e = b + in.grid[k];
        const double E = fast ? (e >= 0.0 ? eb * in.ge[k] : ebi * in.ge[K + k])
                              : std::exp(-std::fabs(e));
        const double r = 1.0 / (1.0 + E);
        const double Pv = e >= 0.0 ? r : E * r, Qv = e >= 0.0 ? E * r : r;
        P[a] = Pv;
        f[a] = Pv * Qv;
        f1[a] = f[a] * (Qv - Pv);
        if (u)
            u[a] = one ? Qv : -Pv;
    }
}

inline void post_probit::row(const post_in &in, double b, bool one, int nk, const int *ks,
                             double *P, double *f, double *f1, double *u)
{
    for (int a = 0; a < nk; ++a) {
        const int k = ks ? ks[a] : a;
        const double e = b + in.grid[k];
        nrm_terms r = nrm_all(e);
        P[a] = r.P;
        f[a] = r.d;
        f1[a] = -e * r.d;
        if (u)
            u[a] = one ? r.L1 : -r.L0;
    }
}

inline bool switched(const post_in &in, int j, int k)
{
    return k == j || (in.group[j] >= 0 && in.group[k] == in.group[j]);
}

// Blocks of units over threads, with per-block sums added in block order.
struct post_par {
    int n, nthreads, nblocks;
    std::size_t bstride, sstride;
    double *bacc, *scr;
};

template <class F>
void post_run(const post_par &pp, int nacc, double *acc, F f)
{
    for (int b = 0; b < pp.nblocks; ++b)
        std::memset(pp.bacc + (std::size_t)b * pp.bstride, 0,
                    (std::size_t)nacc * sizeof(double));
#ifdef _OPENMP
#pragma omp parallel for num_threads(pp.nthreads) schedule(dynamic, 1)
#endif
    for (int b = 0; b < pp.nblocks; ++b) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        double *ba = pp.bacc + (std::size_t)b * pp.bstride;
        double *sc = pp.scr + (std::size_t)tid * pp.sstride;
        const int i1 = (b + 1) * post_block < pp.n ? (b + 1) * post_block : pp.n;
        for (int i = b * post_block; i < i1; ++i)
            f(i, ba, sc);
    }
    if (acc) {
        for (int k = 0; k < nacc; ++k)
            acc[k] = 0.0;
        for (int b = 0; b < pp.nblocks; ++b)
            for (int k = 0; k < nacc; ++k)
                acc[k] += pp.bacc[(std::size_t)b * pp.bstride + k];
    }
    R_CheckUserInterrupt();
}

// Unit i's log-likelihood on the grid, scaled by its largest value (l, K).
// Logit: log F(z) = min(z, 0) - log(1 + u), u = exp(-|z|), z = +-e_rk;
// with e_rk = b_r + mu_k, u is exp(-b_r) exp(-mu_k) or exp(b_r) exp(mu_k)
// (the grid's exponentials in in.ge), and the rows' log(1 + u) of weight
// 1 are one log of their product (at most 2^T; formed in runs of 512
// rows).  Probit: the rows' Phi(z) of weight 1 above 1e-150 are one log of
// their product (kept above 1e-150 by taking its log in between); the
// others, log Phi or its tail directly.
inline void post_lik_scale(int K, double *l)
{
    double m = l[0];
    for (int k = 1; k < K; ++k)
        if (l[k] > m)
            m = l[k];
    for (int k = 0; k < K; ++k)
        l[k] = std::exp(l[k] - m);
}

inline void post_lik(const post_in &in, int i, double *l, const post_logit *)
{
    const core_data &d = *in.d;
    const int o = d.start[i], T = d.T[i], K = in.K;
    const double *ge = in.ge, *gi = in.ge + K;  // exp(-mu_k), exp(mu_k)
    double pr[grid_max_points];
    for (int k = 0; k < K; ++k) {
        l[k] = 0.0;
        pr[k] = 1.0;
    }
    int run = 0;
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        const double w = d.w ? d.w[r] : 1.0, b = in.base[r];
        const bool one = d.y[r] > 0.5;
        if (w == 1.0 && std::fabs(b) < 600.0) {
            const double eb = std::exp(-b), ebi = 1.0 / eb;
            for (int k = 0; k < K; ++k) {
                const double e = b + in.grid[k];
                const double u = e >= 0.0 ? eb * ge[k] : ebi * gi[k];
                const double z = one ? e : -e;
                l[k] += z < 0.0 ? z : 0.0;
                pr[k] *= 1.0 + u;
            }
            if (++run == 512) {
                for (int k = 0; k < K; ++k) {
                    l[k] -= std::log(pr[k]);
                    pr[k] = 1.0;
                }
                run = 0;
            }
            continue;
        }
        for (int k = 0; k < K; ++k)
            l[k] += w * post_logit::logp(b + in.grid[k], one);
    }
    for (int k = 0; k < K; ++k)
        l[k] -= std::log(pr[k]);
    post_lik_scale(K, l);
}

inline void post_lik(const post_in &in, int i, double *l, const post_probit *)
{
    const core_data &d = *in.d;
    const int o = d.start[i], T = d.T[i], K = in.K;
    double pr[grid_max_points];
    for (int k = 0; k < K; ++k) {
        l[k] = 0.0;
        pr[k] = 1.0;
    }
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        const double w = d.w ? d.w[r] : 1.0;
        const bool one = d.y[r] > 0.5;
        for (int k = 0; k < K; ++k) {
            const double e = in.base[r] + in.grid[k], z = one ? e : -e;
            const double P = post_probit::cdf(z);
            if (w == 1.0 && P > 1e-150) {
                pr[k] *= P;
                if (pr[k] < 1e-150) {
                    l[k] += std::log(pr[k]);
                    pr[k] = 1.0;
                }
            } else {
                l[k] += w * (P > 1e-300 ? std::log(P) : nrm_logcdf(z));
            }
        }
    }
    for (int k = 0; k < K; ++k)
        l[k] += std::log(pr[k]);
    post_lik_scale(K, l);
}

// d log L_ik / d psi_l of unit i (l, K).
template <class Link>
void post_dlik(const post_in &in, int i, int c, double *dl)
{
    const core_data &d = *in.d;
    const int o = d.start[i], T = d.T[i], K = in.K;
    for (int k = 0; k < K; ++k)
        dl[k] = 0.0;
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        const double wd = (d.w ? d.w[r] : 1.0) * in.dv[r + (std::size_t)c * d.N];
        if (wd == 0.0)
            continue;
        const bool one = d.y[r] > 0.5;
        for (int k = 0; k < K; ++k)
            dl[k] += wd * Link::score(in.base[r] + in.grid[k], one);
    }
}

// Unit i's effect sums on the grid, H (K x p, column j at H + j K), with
// dH their derivatives along psi_c for the nc directions c = c0, .., c0 +
// nc - 1 (dH + ((c - c0) p + j) K), and with dl d log L_ik / d psi_c (dl
// + c K): each row's link values computed once for all three, on the grid
// points of the unit's group's support where there is one (its a-th point
// at H[j K + a]; every point without one).  wk: 2 p + 4 K doubles of
// scratch.
#ifdef _OPENMP
#define POST_SIMD _Pragma("omp simd")
#else
#define POST_SIMD
#endif
template <class Link>
void post_effects(const post_in &in, int i, double *H, double *dH, int c0, int nc,
                  double *dl, double *wk)
{
    const core_data &d = *in.d;
    const int o = d.start[i], T = d.T[i], K = in.K, p = d.p;
    const double *psi = in.psi;
    const int *ks = in.sup ? in.sup + (std::size_t)in.g[i] * K : nullptr;
    const int nk = in.sup ? in.nsup[in.g[i]] : K;
    if (!dH)
        nc = 0;
    for (int j = 0; j < p; ++j)
        for (int a = 0; a < nk; ++a)
            H[(std::size_t)j * K + a] = 0.0;
    for (int q = 0; q < nc * p; ++q)
        for (int a = 0; a < nk; ++a)
            dH[(std::size_t)q * K + a] = 0.0;
    if (dl)
        for (int c = 0; c < p; ++c)
            for (int a = 0; a < nk; ++a)
                dl[(std::size_t)c * K + a] = 0.0;
    bool any_cont = false;
    for (int j = 0; j < p; ++j)
        any_cont = any_cont || in.kind[j] == POST_CONTINUOUS;
    double *xr = wk, *dvr = wk + p;  // the row's x and d e / d psi
    double *Pa = wk + 2 * p, *fa = Pa + K, *f1a = fa + K, *ua = f1a + K;
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        const double w = d.w ? d.w[r] : 1.0;
        for (int c = 0; c < p; ++c) {
            dvr[c] = in.dv[r + (std::size_t)c * d.N];
            xr[c] = d.X[r + (std::size_t)c * d.N];
        }
        const bool sc = dl && w != 0.0;
        if (any_cont || sc)
            Link::row(in, in.base[r], d.y[r] > 0.5, nk, ks, Pa, fa, f1a, sc ? ua : nullptr);
        if (sc)
            for (int c = 0; c < p; ++c) {
                double *dlc = dl + (std::size_t)c * K;
                const double v = dvr[c];
                POST_SIMD
                for (int a = 0; a < nk; ++a)
                    dlc[a] += (w * ua[a]) * v;
            }
        for (int j = 0; j < p; ++j) {
            double *Hj = H + (std::size_t)j * K;
            if (in.kind[j] == POST_CONTINUOUS) {
                const double wp = w * psi[j];
                POST_SIMD
                for (int a = 0; a < nk; ++a)
                    Hj[a] += wp * fa[a];
                for (int c = c0; c < c0 + nc; ++c) {
                    double *dHq = dH + ((std::size_t)(c - c0) * p + j) * K;
                    const double v = dvr[c];
                    if (j == c) {
                        POST_SIMD
                        for (int a = 0; a < nk; ++a)
                            dHq[a] += w * fa[a] + (wp * f1a[a]) * v;
                    } else {
                        POST_SIMD
                        for (int a = 0; a < nk; ++a)
                            dHq[a] += (wp * f1a[a]) * v;
                    }
                }
                continue;
            }
            // the group switched off, then column j on
            double sh = 0.0;
            for (int k2 = 0; k2 < p; ++k2)
                if (switched(in, j, k2))
                    sh += xr[k2] * psi[k2];
            for (int a = 0; a < nk; ++a) {
                const int k = ks ? ks[a] : a;
                const double a0 = (in.base[r] + in.grid[k]) - sh;
                double P0, f0, g0, P1, f1b, g1;
                Link::at(a0, &P0, &f0, &g0);
                Link::at(a0 + psi[j], &P1, &f1b, &g1);
                Hj[a] += w * (P1 - P0);
                for (int c = c0; c < c0 + nc; ++c) {
                    double da0 = dvr[c];
                    if (switched(in, j, c))
                        da0 -= xr[c];
                    dH[((std::size_t)(c - c0) * p + j) * K + a] +=
                        w * (f1b * (da0 + (j == c ? 1.0 : 0.0)) - f0 * da0);
                }
            }
        }
    }
}

// sum_k a_k b_k in four running sums: the grid's sums are the inner loop
// of every pass, and one running sum would wait on each addition.
inline double post_dot(const double *__restrict a, const double *__restrict b, int K)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    for (; k + 4 <= K; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    for (; k < K; ++k)
        s0 += a[k] * b[k];
    return (s0 + s1) + (s2 + s3);
}

// One EM step's share of unit i under the weights W: acc_g += P_i; returns
// s_i.
inline double post_em(const post_in &in, int i, const double *W, double *__restrict acc)
{
    const int K = in.K;
    const std::size_t go = (std::size_t)in.g[i] * K;
    const double *__restrict L = in.L + (std::size_t)i * K;
    const double *__restrict Wg = W + go;
    double *__restrict bg = acc + go;
    const double s = post_dot(L, Wg, K), r = 1.0 / s;
    for (int k = 0; k < K; ++k)
        bg[k] += L[k] * Wg[k] * r;
    return s;
}

// P of unit i under the weights W (G x K, row g at W + g K): returns s.
inline double post_p(const post_in &in, int i, const double *W, double *__restrict P)
{
    const int K = in.K;
    const double *__restrict L = in.L + (std::size_t)i * K;
    const double *__restrict Wg = W + (std::size_t)in.g[i] * K;
    const double s = post_dot(L, Wg, K), r = 1.0 / s;
    for (int k = 0; k < K; ++k)
        P[k] = L[k] * Wg[k] * r;
    return s;
}

// The caller's progress function, called with the share of the work done
// (outside the threaded passes, at every hundredth).
struct post_progress {
    SEXP fn;
    double done, total, last;
};

inline void post_tick(post_progress &pg, double work)
{
    pg.done += work;
    if (pg.fn == R_NilValue || pg.done < pg.last + 0.01 * pg.total)
        return;
    pg.last = pg.done;
    SEXP x = PROTECT(Rf_ScalarReal(pg.done < pg.total ? pg.done / pg.total : 1.0));
    SEXP call = PROTECT(Rf_lang2(pg.fn, x));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
}

// The folds' weights Wb (post_folds x G K) from the maximum W, unit i in
// fold i % post_folds, by one Newton step on each fold's optimality
// conditions (1 / n_b) sum_{i not in b} P_ik / W_k = 1 on W's support:
// with dW_k = W_k v_k, C_b v = (n_f W - S_b) / n_b, C_b = sum_{i not in b}
// P_i P_i' / n_b and S_b = sum_{i in b} P_i (n_f, n_b the group's units in
// and out of the fold; nb holds n_b).  Negative weights are set to 0 and
// each group's weights to sum 1.  False, doing nothing, where the folds'
// sums would not fit in 32 MB.
bool post_fold_newton(const post_in &in, post_par &pp, const double *W, double *Wb,
                      const double *nb)
{
    const int K = in.K, G = in.G, F = post_folds;
    const std::size_t GK = (std::size_t)G * K;
    // per group: C (m^2), then per fold C_f (m^2) and S_f (m)
    std::size_t *oc = (std::size_t *)R_alloc(G + 1, sizeof(std::size_t));
    std::size_t tot = 0;
    for (int g = 0; g < G; ++g) {
        const std::size_t m = in.nsup[g];
        oc[g] = tot;
        tot += m * m + (std::size_t)F * (m * m + m);
    }
    if (tot * (std::size_t)pp.nblocks > ((std::size_t)1 << 22))
        return false;
    if (tot > pp.bstride) {
        pp.bstride = (tot + 7) / 8 * 8;
        pp.bacc = (double *)R_alloc((std::size_t)pp.nblocks * pp.bstride + 1, sizeof(double));
    }
    double *acc = (double *)R_alloc(tot + 1, sizeof(double));
    post_run(pp, (int)tot, acc, [&](int i, double *ba, double *sc) {
        double *P = sc;
        post_p(in, i, W, P);
        const int g = in.g[i], m = in.nsup[g], b = i % F;
        const int *ks = in.sup + (std::size_t)g * K;
        double *C = ba + oc[g];
        double *Cf = C + (std::size_t)m * m + (std::size_t)b * (m * m + m), *Sf = Cf + m * m;
        for (int a = 0; a < m; ++a) {
            const double pa = P[ks[a]];
            Sf[a] += pa;
            for (int c = 0; c < m; ++c) {
                const double v = pa * P[ks[c]];
                C[a * m + c] += v;
                Cf[a * m + c] += v;
            }
        }
    });
    for (int g = 0; g < G; ++g) {
        const int m = in.nsup[g];
        const int *ks = in.sup + (std::size_t)g * K;
        const double *C = acc + oc[g];
        double *Cb = (double *)R_alloc((std::size_t)m * m + 1, sizeof(double));
        double *r = (double *)R_alloc((std::size_t)m + 1, sizeof(double));
        for (int b = 0; b < F; ++b) {
            const double *Cf = C + (std::size_t)m * m + (std::size_t)b * (m * m + m),
                         *Sf = Cf + m * m;
            double nf = 0.0;  // the group's units in the fold
            for (int i = b; i < in.d->n; i += F)
                nf += in.g[i] == g;
            const double nout = nb[b * G + g];
            for (int q = 0; q < m * m; ++q)
                Cb[q] = (C[q] - Cf[q]) / nout;
            for (int a = 0; a < m; ++a)
                r[a] = (nf * W[(std::size_t)g * K + ks[a]] - Sf[a]) / nout;
            grid_sym_solve(m, Cb, 1, r);
            double *wb = Wb + (std::size_t)b * GK + (std::size_t)g * K;
            for (int k = 0; k < K; ++k)
                wb[k] = 0.0;
            double s = 0.0;
            for (int a = 0; a < m; ++a) {
                const double v = W[(std::size_t)g * K + ks[a]] * (1.0 + r[a]);
                wb[ks[a]] = v > 0.0 ? v : 0.0;
                s += wb[ks[a]];
            }
            for (int k = 0; k < K; ++k)
                wb[k] = s > 0.0 ? wb[k] / s : W[(std::size_t)g * K + k];
        }
    }
    return true;
}

template <class Link>
SEXP post_main(core_data &d, post_in &in, const int *o, SEXP res_names, SEXP tick)
{
    const int p = d.p, n = d.n, K = in.K, G = in.G;
    const int steps_given = o[2], nthreads = o[3], jack = o[4], jac = o[5];
    const std::size_t GK = (std::size_t)G * K, Kp = (std::size_t)K * p;

    const int nt = core_threads(nthreads);
    post_par pp;
    pp.n = n;
    pp.nblocks = (n + post_block - 1) / post_block;
    pp.nthreads = nt > pp.nblocks ? (pp.nblocks > 0 ? pp.nblocks : 1) : nt;
    std::size_t nacc = (std::size_t)post_folds * (GK + 1);
    if ((std::size_t)p * p + p + 1 > nacc)
        nacc = (std::size_t)p * p + p + 1;
    if ((std::size_t)post_folds * p > nacc)
        nacc = (std::size_t)post_folds * p;
    pp.bstride = (nacc + 7) / 8 * 8;
    // scratch: P, dP, M (K each), H, dH, dl (K p each), and the
    // derivatives of H along every direction (K p p)
    pp.sstride = ((std::size_t)8 * K + 3 * Kp + Kp * p + 2 * p + 7) / 8 * 8;
    pp.bacc = (double *)R_alloc((std::size_t)pp.nblocks * pp.bstride + 1, sizeof(double));
    pp.scr = (double *)R_alloc((std::size_t)pp.nthreads * pp.sstride + 1, sizeof(double));

    // units per group
    double *ng = (double *)R_alloc(G, sizeof(double));
    for (int g = 0; g < G; ++g)
        ng[g] = 0.0;
    for (int i = 0; i < n; ++i)
        ng[in.g[i]] += 1.0;
    for (int g = 0; g < G; ++g)
        if (ng[g] < 1.0)
            ng[g] = 1.0;

    post_run(pp, 0, nullptr, [&](int i, double *, double *) {
        post_lik(in, i, in.L + (std::size_t)i * K, (const Link *)nullptr);
    });

    // converged: the accelerated EM to its fixed point, the Jacobian by
    // the implicit function theorem; else that many plain EM steps, the
    // Jacobian through them
    const bool conv = steps_given < 0;
    grid_em_data ged = {in.L, in.g, nullptr, n, K, G, nt};
    // EM, keeping every step's weights for the Jacobian
    const int maxsteps = conv ? 0 : steps_given;
    // the work in passes over the likelihoods: the EM, the jackknife's
    // folds, the Jacobian's directions (each about twice an EM step)
    post_progress pg = {tick, 0.0,
                        maxsteps + (jack ? (double)post_folds * post_jk_steps : 0.0) +
                            (jac ? 2.0 * p * maxsteps : 0.0),
                        0.0};
    double *Wt = (double *)R_alloc((std::size_t)(maxsteps + 1) * GK, sizeof(double));
    for (std::size_t k = 0; k < GK; ++k)
        Wt[k] = 1.0 / K;
    double *acc = (double *)R_alloc(nacc, sizeof(double));
    double lik = -INFINITY;
    int it = 0, converged = 1;
    if (conv) {
        // from equal weights on every fourth point (the solver adds the
        // others where the likelihood gains; fewer points, cheaper steps)
        int np0 = 0;
        for (int k = 0; k < K; ++k)
            np0 += k % 4 == 0 || k == K - 1;
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < K; ++k)
                Wt[(std::size_t)g * K + k] = (k % 4 == 0 || k == K - 1) ? 1.0 / np0 : 0.0;
        int passes = 0;
        converged = grid_em_solve(ged, -1, Wt, post_em_maxit, &lik, &it, &passes);
    }
    for (; !conv;) {
        const double *W = Wt + (std::size_t)it * GK;
        post_run(pp, (int)GK + 1, acc, [&](int i, double *ba, double *) {
            ba[GK] += std::log(post_em(in, i, W, ba));
        });
        const double now = acc[GK];
        if (it >= steps_given)
            break;
        post_tick(pg, 1.0);
        double *Wn = Wt + (std::size_t)(it + 1) * GK;
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < K; ++k)
                Wn[(std::size_t)g * K + k] = acc[(std::size_t)g * K + k] / ng[g];
        lik = now;
        ++it;
    }
    const double *W = conv ? Wt : Wt + (std::size_t)it * GK;
    // at the maximum most grid points carry no weight: the effect sums are
    // needed only where some weight of the estimate (or a fold's) is
    in.sup = nullptr;
    int *sup = (int *)R_alloc(GK, sizeof(int)), *nsup = (int *)R_alloc(G, sizeof(int));
    auto set_support = [&](const double *Wx, int nw) {
        for (int g = 0; g < G; ++g) {
            nsup[g] = 0;
            for (int k = 0; k < K; ++k) {
                bool on = false;
                for (int b = 0; b < nw; ++b)
                    on = on || Wx[b * GK + (std::size_t)g * K + k] > 0.0;
                if (on)
                    sup[(std::size_t)g * K + nsup[g]++] = k;
            }
        }
        in.sup = sup;
        in.nsup = nsup;
    };
    if (conv)
        set_support(W, 1);

    SEXP EH = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP mu = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP HH = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP Vw = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP Wout = PROTECT(Rf_allocMatrix(REALSXP, G, K));
    SEXP J = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP total = PROTECT(Rf_allocVector(REALSXP, p));
    double *eh = REAL(EH), *m = REAL(mu);
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < K; ++k)
            REAL(Wout)[g + (std::size_t)k * G] = W[(std::size_t)g * K + k];

    // the jackknife's folds: each fold's weights solved to their own maximum
    double *Wb = nullptr;
    if (jack) {
        const std::size_t FG = (std::size_t)post_folds * GK;
        Wb = (double *)R_alloc(FG, sizeof(double));
        double *nb = (double *)R_alloc((std::size_t)post_folds * G, sizeof(double));
        for (int b = 0; b < post_folds; ++b) {
            std::memcpy(Wb + b * GK, W, GK * sizeof(double));
            for (int g = 0; g < G; ++g)
                nb[b * G + g] = 0.0;
        }
        for (int i = 0; i < n; ++i)
            for (int b = 0; b < post_folds; ++b)
                if (i % post_folds != b)
                    nb[b * G + in.g[i]] += 1.0;
        for (int k = 0; k < post_folds * G; ++k)
            if (nb[k] < 1.0)
                nb[k] = 1.0;
        // at the maximum: each fold's weights solved to their own maximum,
        // from one Newton step towards it from the full estimate (where the
        // support is small enough for the folds' sums; else from the full
        // estimate).  The Newton step alone overstates the spread.
        if (conv) {
            post_fold_newton(in, pp, W, Wb, nb);
            int *fold = (int *)R_alloc(n, sizeof(int));
            for (int i = 0; i < n; ++i)
                fold[i] = i % post_folds;
            grid_em_data gf = ged;
            gf.fold = fold;
            converged = grid_em_solve_folds(gf, post_folds, Wb, post_em_maxit) && converged;
            post_tick(pg, (double)post_folds * post_jk_steps);
        }
        for (int step = 0; !conv && step < post_jk_steps; ++step) {
            post_run(pp, (int)FG, acc, [&](int i, double *ba, double *) {
                const int fi = i % post_folds;
                for (int b = 0; b < post_folds; ++b)
                    if (b != fi)
                        post_em(in, i, Wb + b * GK, ba + b * GK);
            });
            for (int b = 0; b < post_folds; ++b)
                for (int g = 0; g < G; ++g)
                    for (int k = 0; k < K; ++k) {
                        const std::size_t c = b * GK + (std::size_t)g * K + k;
                        Wb[c] = acc[c] / nb[b * G + g];
                    }
            post_tick(pg, post_folds);
        }
    }
    // the effect sums are needed only where some weight of the estimate or
    // of a fold is
    if (conv) {
        set_support(W, 1);
        if (jack)
            for (int g = 0; g < G; ++g) {
                int *sg = sup + (std::size_t)g * K;
                int ns = 0;
                for (int k = 0; k < K; ++k) {
                    bool on = W[(std::size_t)g * K + k] > 0.0;
                    for (int b = 0; b < post_folds; ++b)
                        on = on || Wb[b * GK + (std::size_t)g * K + k] > 0.0;
                    if (on)
                        sg[ns++] = k;
                }
                nsup[g] = ns;
            }
    }

    // One pass for the posterior means, the set's sum of E[H H'] and its
    // total, the folds' totals, and the Jacobian at the maximum (the
    // implicit function theorem): dW_gk = W_gk v_gk with C_g v_g = B_g over
    // the grid points of group g that carry weight (grid_em.h), C_g = sum_i
    // P_i P_i' / n_g and B_gc = sum_i P_i (dl_ic - a_ic) / n_g, a_ic the
    // posterior mean of dl_ic = d log L_i / d psi_c; then dP_ik = P_ik
    // (dl_ick + v_ck - a_ic - b_ic), b_ic that of v_c, and the total's
    // derivative sum_i sum_k dP_ik H_ijk + P_ik dH_ijck is J0 + sum_gk v_cgk
    // Q_gkj, J0 its part free of v and Q_gkj = sum_i P_ik (H_ijk - EH_ij),
    // so that v, solved after the pass, needs no second one.
    const bool ift = jac && conv;
    int *pos = (int *)R_alloc((std::size_t)G * K, sizeof(int));
    int *mp = (int *)R_alloc(G, sizeof(int));
    std::size_t *oc = (std::size_t *)R_alloc(G + 1, sizeof(std::size_t));
    // a block's sums: HH (p p), total (p), the folds' totals (F p), J0
    // (p p), then per group C (m^2), B (m p) and Q (m p)
    const std::size_t o_tot = (std::size_t)p * p, o_fold = o_tot + p,
                      o_j0 = o_fold + (jack ? (std::size_t)post_folds * p : 0),
                      o_grp = o_j0 + (ift ? (std::size_t)p * p : 0);
    std::size_t nsum = o_grp;
    for (int g = 0; g < G; ++g) {
        mp[g] = 0;
        if (!ift)
            continue;
        double wmax = 0.0;
        for (int k = 0; k < K; ++k)
            wmax = std::fmax(wmax, W[(std::size_t)g * K + k]);
        for (int k = 0; k < K; ++k)
            pos[(std::size_t)g * K + k] = W[(std::size_t)g * K + k] > 1e-14 * wmax ? mp[g]++ : -1;
        oc[g] = nsum;
        nsum += (std::size_t)mp[g] * mp[g] + 2 * (std::size_t)mp[g] * p;
    }
    if (nsum > pp.bstride) {
        pp.bstride = (nsum + 7) / 8 * 8;
        pp.bacc = (double *)R_alloc((std::size_t)pp.nblocks * pp.bstride + 1, sizeof(double));
    }
    double *sums = (double *)R_alloc(nsum + 1, sizeof(double));
    // each unit's posteriors, effect sums and scores on its group's
    // support only (at their a-th point), where the other points' P is 0
    post_run(pp, (int)nsum, sums, [&](int i, double *ba, double *sc) {
        double *P = sc, *Pb = sc + K, *tmp = sc + 2 * K, *H = sc + 4 * K, *dl = H + Kp,
               *dH = dl + Kp, *xr = dH + Kp * p;
        const int g = in.g[i], mg = mp[g];
        const int *ks = in.sup ? in.sup + (std::size_t)g * K : nullptr;
        const int nk = in.sup ? in.nsup[g] : K;
        const double *Li = in.L + (std::size_t)i * K;
        // P at the support's points; s_i over every point, as the solver
        auto post_at = [&](const double *Wx, double *Px) {
            const double *Wg = Wx + (std::size_t)g * K;
            const double r = 1.0 / post_dot(Li, Wg, K);
            for (int a = 0; a < nk; ++a) {
                const int k = ks ? ks[a] : a;
                Px[a] = Li[k] * Wg[k] * r;
            }
        };
        post_at(W, P);
        const bool dset = ift && in.set[i];
        post_effects<Link>(in, i, H, dset ? dH : nullptr, 0, dset ? p : 0, ift ? dl : nullptr,
                           xr);
        double mv = 0.0;
        for (int a = 0; a < nk; ++a)
            mv += P[a] * in.grid[ks ? ks[a] : a];
        m[i] = mv;
        for (int j = 0; j < p; ++j)
            eh[i + (std::size_t)j * n] = post_dot(P, H + (std::size_t)j * K, nk);
        // the support's points that carry weight in C's order
        int *pa = (int *)(tmp + K);
        if (ift)
            for (int a = 0; a < nk; ++a)
                pa[a] = pos[(std::size_t)g * K + (ks ? ks[a] : a)];
        if (ift) {
            double *C = ba + oc[g], *B = C + (std::size_t)mg * mg;
            for (int a = 0; a < nk; ++a) {
                if (pa[a] < 0)
                    continue;
                double *Ck = C + (std::size_t)pa[a] * mg;
                for (int b = 0; b < nk; ++b)
                    if (pa[b] >= 0)
                        Ck[pa[b]] += P[a] * P[b];
            }
            for (int c = 0; c < p; ++c) {
                const double *dlc = dl + (std::size_t)c * K;
                const double av = post_dot(P, dlc, nk);
                double *Bc = B + (std::size_t)c * mg;
                for (int a = 0; a < nk; ++a)
                    if (pa[a] >= 0)
                        Bc[pa[a]] += P[a] * (dlc[a] - av);
            }
        }
        if (!in.set[i])
            return;
        const double *ehi = eh + i;
        for (int j = 0; j < p; ++j) {
            ba[o_tot + j] += ehi[(std::size_t)j * n];
            const double *Hj = H + (std::size_t)j * K;
            for (int l = 0; l <= j; ++l) {
                const double *Hl = H + (std::size_t)l * K;
                double e = 0.0;
                for (int a = 0; a < nk; ++a)
                    e += P[a] * Hj[a] * Hl[a];
                ba[j + l * p] += e;
            }
        }
        if (jack)
            for (int b = 0; b < post_folds; ++b) {
                post_at(Wb + b * GK, Pb);
                for (int j = 0; j < p; ++j)
                    ba[o_fold + b * p + j] += post_dot(Pb, H + (std::size_t)j * K, nk);
            }
        if (!ift)
            return;
        for (int c = 0; c < p; ++c) {
            const double *dlc = dl + (std::size_t)c * K;
            const double av = post_dot(P, dlc, nk);
            for (int a = 0; a < nk; ++a)
                tmp[a] = P[a] * dlc[a];
            for (int j = 0; j < p; ++j)
                ba[o_j0 + c * p + j] += post_dot(tmp, H + (std::size_t)j * K, nk) -
                                        av * ehi[(std::size_t)j * n] +
                                        post_dot(P, dH + ((std::size_t)c * p + j) * K, nk);
        }
        double *Q = ba + oc[g] + (std::size_t)mg * mg + (std::size_t)mg * p;
        for (int a = 0; a < nk; ++a) {
            if (pa[a] < 0)
                continue;
            double *Qk = Q + (std::size_t)pa[a] * p;
            for (int j = 0; j < p; ++j)
                Qk[j] += P[a] * (H[(std::size_t)j * K + a] - ehi[(std::size_t)j * n]);
        }
    });
    for (int j = 0; j < p; ++j) {
        REAL(total)[j] = sums[o_tot + j];
        for (int l = 0; l <= j; ++l)
            REAL(HH)[j + l * p] = REAL(HH)[l + j * p] = sums[j + l * p];
    }

    // the jackknife's variance of the total
    for (int k = 0; k < p * p; ++k)
        REAL(Vw)[k] = 0.0;
    if (jack) {
        const double *fs = sums + o_fold;
        for (int j = 0; j < p; ++j) {
            double mj = 0.0;
            for (int b = 0; b < post_folds; ++b)
                mj += fs[b * p + j];
            mj /= post_folds;
            for (int l = 0; l <= j; ++l) {
                double ml = 0.0;
                for (int b = 0; b < post_folds; ++b)
                    ml += fs[b * p + l];
                ml /= post_folds;
                double v = 0.0;
                for (int b = 0; b < post_folds; ++b)
                    v += (fs[b * p + j] - mj) * (fs[b * p + l] - ml);
                v *= (post_folds - 1.0) / post_folds;
                REAL(Vw)[j + l * p] = REAL(Vw)[l + j * p] = v;
            }
        }
    }

    // the Jacobian at the maximum: v from C v = B group by group, then J0
    // + sum_gk v_cgk Q_gkj
    for (int k = 0; k < p * p; ++k)
        REAL(J)[k] = 0.0;
    if (ift) {
        double *Jr = REAL(J);
        for (int c = 0; c < p; ++c)
            for (int j = 0; j < p; ++j)
                Jr[c + (std::size_t)j * p] = sums[o_j0 + c * p + j];
        for (int g = 0; g < G; ++g) {
            const int mg = mp[g];
            double *C = sums + oc[g], *B = C + (std::size_t)mg * mg,
                   *Q = B + (std::size_t)mg * p;
            for (std::size_t q = 0; q < (std::size_t)mg * mg + (std::size_t)mg * p; ++q)
                C[q] /= ng[g];
            grid_sym_solve(mg, C, p, B);
            for (int c = 0; c < p; ++c)
                for (int j = 0; j < p; ++j) {
                    double e = 0.0;
                    for (int a = 0; a < mg; ++a)
                        e += B[(std::size_t)c * mg + a] * Q[(std::size_t)a * p + j];
                    Jr[c + (std::size_t)j * p] += e;
                }
        }
    }

    // the Jacobian through the EM steps, for as many directions of psi at
    // once as 256 MB of d log L hold.  With v_k = dW_k / W_k (0 where W_k =
    // 0, which stays so), dP_ik = P_ik (dlogL_ik + v_k - a_i - b_i), a_i and
    // b_i the posterior means of dlogL_i and v; summed over a group, the
    // v_k P_ik terms give v_k ng W_k of the next step.
    if (jac && !conv) {
        std::size_t fit_dirs = (std::size_t)33554432 / ((std::size_t)n * K);
        const int pc = fit_dirs < 1 ? 1 : (fit_dirs > (std::size_t)p ? p : (int)fit_dirs);
        double *dl = (double *)R_alloc((std::size_t)n * K * pc, sizeof(double));
        double *dW = (double *)R_alloc((std::size_t)pc * GK, sizeof(double));
        double *v = (double *)R_alloc((std::size_t)pc * GK, sizeof(double));
        double *jacc = (double *)R_alloc((std::size_t)pc * GK + (std::size_t)pc * p + 1,
                                         sizeof(double));
        if ((std::size_t)pc * GK > pp.bstride || (std::size_t)pc * p > pp.bstride) {
            // block sums of the widest pass
            const std::size_t need = (std::size_t)pc * (GK > (std::size_t)p ? GK : p);
            pp.bstride = (need + 7) / 8 * 8;
            pp.bacc = (double *)R_alloc((std::size_t)pp.nblocks * pp.bstride + 1,
                                        sizeof(double));
        }
        // the step's v from dW at the weights Wx
        auto ratios = [&](const double *Wx, int cn) {
            for (int c = 0; c < cn; ++c)
                for (std::size_t k = 0; k < GK; ++k)
                    v[c * GK + k] = Wx[k] > 0.0 ? dW[c * GK + k] / Wx[k] : 0.0;
        };
        for (int c0 = 0; c0 < p; c0 += pc) {
            const int cn = p - c0 < pc ? p - c0 : pc;
            post_run(pp, 0, nullptr, [&](int i, double *, double *) {
                for (int c = 0; c < cn; ++c)
                    post_dlik<Link>(in, i, c0 + c,
                                    dl + ((std::size_t)i * pc + c) * K);
            });
            for (std::size_t k = 0; k < (std::size_t)cn * GK; ++k)
                dW[k] = 0.0;
            for (int t = 0; t < it; ++t) {
                const double *Wx = Wt + (std::size_t)t * GK,
                             *Wn = Wt + (std::size_t)(t + 1) * GK;
                ratios(Wx, cn);
                post_run(pp, cn * (int)GK, jacc, [&](int i, double *ba, double *sc) {
                    double *P = sc;
                    post_p(in, i, Wx, P);
                    const std::size_t go = (std::size_t)in.g[i] * K;
                    for (int c = 0; c < cn; ++c) {
                        const double *dli = dl + ((std::size_t)i * pc + c) * K,
                                     *vg = v + c * GK + go;
                        const double ab = post_dot(P, dli, K) + post_dot(P, vg, K);
                        double *bg = ba + c * GK + go;
                        for (int k = 0; k < K; ++k)
                            bg[k] += P[k] * (dli[k] - ab);
                    }
                });
                for (int c = 0; c < cn; ++c)
                    for (int g = 0; g < G; ++g)
                        for (int k = 0; k < K; ++k) {
                            const std::size_t q = (std::size_t)g * K + k;
                            dW[c * GK + q] = jacc[c * GK + q] / ng[g] +
                                             v[c * GK + q] * Wn[q];
                        }
                post_tick(pg, 2.0 * cn);
            }
            ratios(W, cn);
            post_run(pp, cn * p, jacc, [&](int i, double *ba, double *sc) {
                if (!in.set[i])
                    return;
                double *P = sc, *dP = sc + K, *H = sc + 4 * K, *dH = H + Kp;
                post_p(in, i, W, P);
                const std::size_t go = (std::size_t)in.g[i] * K;
                for (int c = 0; c < cn; ++c) {
                    const double *dli = dl + ((std::size_t)i * pc + c) * K,
                                 *vg = v + c * GK + go;
                    const double ab = post_dot(P, dli, K) + post_dot(P, vg, K);
                    for (int k = 0; k < K; ++k)
                        dP[k] = P[k] * (dli[k] + vg[k] - ab);
                    post_effects<Link>(in, i, H, dH, c0 + c, 1, nullptr, dH + Kp);
                    for (int j = 0; j < p; ++j) {
                        const double *Hj = H + (std::size_t)j * K,
                                     *dHj = dH + (std::size_t)j * K;
                        double e = 0.0;
                        for (int k = 0; k < K; ++k)
                            e += dP[k] * Hj[k] + P[k] * dHj[k];
                        ba[c * p + j] += e;
                    }
                }
            });
            for (int c = 0; c < cn; ++c)
                for (int j = 0; j < p; ++j)
                    REAL(J)[c0 + c + (std::size_t)j * p] = jacc[c * p + j];
        }
    }

    pg.done = pg.total;
    pg.last = -pg.total;
    post_tick(pg, 0.0);
    SEXP steps = PROTECT(Rf_ScalarInteger(it));
    SEXP cv = PROTECT(Rf_ScalarLogical(converged));
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 9));
    SEXP parts[] = {EH, HH, Vw, Wout, steps, mu, J, total, cv};
    for (int k = 0; k < 9; ++k)
        SET_VECTOR_ELT(res, k, parts[k]);
    Rf_setAttrib(res, R_NamesSymbol, res_names);
    UNPROTECT(10);
    return res;
}

} // namespace

// cp: the panel of every unit; theta: psi; kind and group per column as for
// core_apes(); set: 1 for the units averaged over; grid: the grid of mu;
// opts: integer (model 0 logit / 1 probit, dynamic, EM steps (-1: the
// maximum of the likelihood), nthreads, jackknife, jacobian); tick: NULL
// or a function of the share of the work done.  Returns EH (n x p), HH,
// Vw, W (groups x grid), steps, mu (each unit's posterior mean of mu),
// jacobian (row l: d / d psi_l of the set's total), total (the set's sum
// of EH) and converged (the maximum and every fold's reached).
extern "C" SEXP core_apes_posterior(SEXP cp, SEXP theta, SEXP kind, SEXP group,
                                    SEXP set, SEXP grid, SEXP opts, SEXP tick)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) < p ||
        TYPEOF(kind) != INTSXP || XLENGTH(kind) != p ||
        TYPEOF(group) != INTSXP || XLENGTH(group) != p ||
        TYPEOF(set) != INTSXP || XLENGTH(set) != n ||
        TYPEOF(grid) != REALSXP || XLENGTH(grid) < 2 || XLENGTH(grid) > grid_max_points ||
        TYPEOF(opts) != INTSXP || XLENGTH(opts) != 6 || p < 1 || n < 1 ||
        (tick != R_NilValue && !Rf_isFunction(tick)))
        Rf_error("core: bad arguments to the posterior partial effects");
    const int *o = INTEGER(opts);
    if (o[0] < 0 || o[0] > 1 || o[2] > 100000)
        Rf_error("core: bad options");
    post_in in;
    in.d = &d;
    in.psi = REAL(theta);
    in.grid = REAL(grid);
    in.K = (int)XLENGTH(grid);
    in.kind = INTEGER(kind);
    in.group = INTEGER(group);
    in.set = INTEGER(set);
    in.dynamic = o[1] != 0;
    for (int j = 0; j < p; ++j)
        if (in.kind[j] < POST_CONTINUOUS || in.kind[j] > POST_LAG ||
            (in.kind[j] == POST_LAG && (!in.dynamic || j != p - 1)))
            Rf_error("core: bad effect kinds");
    if (in.dynamic)
        for (int r = 0; r < d.N; ++r) {
            const double l = d.X[r + (std::size_t)(p - 1) * d.N];
            if (l != 0.0 && l != 1.0)
                Rf_error("core: the lag column must be 0 or 1");
        }
    // the group of each unit (the start of its chain) and the centred rows
    int *g = (int *)R_alloc(n, sizeof(int));
    in.G = 1;
    for (int i = 0; i < n; ++i) {
        g[i] = in.dynamic ? (int)d.X[d.start[i] + (std::size_t)(p - 1) * d.N] : 0;
        if (g[i] + 1 > in.G)
            in.G = g[i] + 1;
    }
    in.g = g;
    double *base = (double *)R_alloc(d.N, sizeof(double));
    double *dv = (double *)R_alloc((std::size_t)d.N * p, sizeof(double));
    for (int i = 0; i < n; ++i) {
        const int s = d.start[i], T = d.T[i];
        double sw = 0.0;
        for (int t = 0; t < T; ++t)
            sw += d.w ? d.w[s + t] : 1.0;
        for (int c = 0; c < p; ++c) {
            const double *x = d.X + (std::size_t)c * d.N + s;
            double *v = dv + (std::size_t)c * d.N + s;
            double mx = 0.0;
            if (!(in.dynamic && c == p - 1)) {
                for (int t = 0; t < T; ++t)
                    mx += (d.w ? d.w[s + t] : 1.0) * x[t];
                mx /= sw;
            }
            for (int t = 0; t < T; ++t)
                v[t] = x[t] - mx;
        }
        double mo = 0.0;
        if (d.off) {
            for (int t = 0; t < T; ++t)
                mo += (d.w ? d.w[s + t] : 1.0) * d.off[s + t];
            mo /= sw;
        }
        for (int t = 0; t < T; ++t) {
            double e = d.off ? d.off[s + t] - mo : 0.0;
            for (int c = 0; c < p; ++c)
                e += dv[(std::size_t)c * d.N + s + t] * in.psi[c];
            base[s + t] = e;
        }
    }
    in.base = base;
    in.dv = dv;
    in.L = (double *)R_alloc((std::size_t)n * in.K, sizeof(double));
    in.ge = (double *)R_alloc(2 * (std::size_t)in.K, sizeof(double));
    for (int k = 0; k < in.K; ++k) {
        in.ge[k] = std::exp(-in.grid[k]);
        in.ge[in.K + k] = std::exp(in.grid[k]);
    }

    const char *names[] = {"EH", "HH", "Vw", "W", "steps", "mu", "jacobian", "total",
                           "converged"};
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 9));
    for (int k = 0; k < 9; ++k)
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    SEXP res = o[0] == 0 ? post_main<post_logit>(d, in, o, nm, tick)
                         : post_main<post_probit>(d, in, o, nm, tick);
    UNPROTECT(1);
    return res;
}
