// The distribution of the units' mean index on a fixed grid: weights W_gk
// on grid points k, one distribution per group g, estimated by maximum
// likelihood from the units' likelihoods L_ik on the grid (unit-major, K
// per unit, each scaled by a constant of its own that cancels).
//
// The log-likelihood sum_i log s_i, s_i = sum_k L_ik W_gk, is concave in W;
// EM (W_gk set to the mean of the posteriors P_ik = L_ik W_gk / s_i over
// the group) only crawls towards its maximum, at a rate near 1 where the
// grid's columns of L are nearly collinear: neither 300 steps nor their
// extrapolation (SQUAREM) settle the weights.  grid_em_solve() finds the
// maximum by sequential quadratic programming over W >= 0 instead.
//
// At the estimate, sum_i P_i / n_g = W in each group.  The derivative of
// W along a change of the units' log-likelihoods dl_ik (the implicit
// function theorem on the EM fixed point, with dW_k = W_k v_k): C v = B,
// C = sum_i P_i P_i' / n_g and B_k = sum_i P_ik (dl_ik - sum_m P_im dl_im)
// / n_g, over the grid points that carry weight (dW_k = 0 elsewhere, as a
// point of zero weight stays so).  C is solved by its eigenvectors, the
// directions it does not determine (those along which no unit's
// likelihood moves) left out.
//
// Units run in fixed blocks; the blocks' sums are added in block order, so
// results do not depend on the thread count.

#ifndef BREVANTO_GRID_EM_H
#define BREVANTO_GRID_EM_H

#include <R.h>
#include <R_ext/Utils.h>

#include "threads.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
// the element-wise loops in vector registers: each element's operations
// are those written, in their order, so the results do not change
#define GRID_SIMD _Pragma("omp simd")
#else
#define GRID_SIMD
#endif

struct grid_em_data {
    const double *L;  // n x K, unit-major
    const int *g;     // group of each unit, 0-based
    const int *fold;  // nullptr, or each unit's fold (units of fold `skip` left out)
    int n, K, G, nthreads;
};

const int grid_em_block = 256;  // units per block
const int grid_max_points = 512;  // points of a grid at most

// One solver of the weights (grid_em_solve() below), kept as a state
// between passes over the table, so that several solvers -- the
// jackknife's folds -- share each pass: the table is read once for all of
// them, and each solver's sums are what a pass of its own would give.
struct grid_sqp {
    int skip;         // the fold left out (-1: none)
    double *W;        // the weights (G x K): in the start, out the estimate
    double *cnt;      // units per group
    int *nz, *nnz;    // per group the points with weight, their count
    std::size_t *ho;  // per group where its Hessian starts in a block's sums
    std::size_t used; // the doubles of a block's sums of the pending pass
    int *idx, *m, *idx2, *m2;
    double *gr, *H, *gr2, *H2, *xt, *xtrial, *lg, *lg2, *A;
    // the pending pass: at x on the points (pidx, pm), into (pgr, pH, plg)
    const double *px;
    const int *pidx, *pm;
    double *pgr, *pH, *plg;
    int phase;  // 0: the start's pass pending, 1: a trial's, 2: finished
    int it, np, bt, maxit, stall;
    bool done;
    double viol, vbest, dw, l0, f0, slope, t;
};

// The blocks' sums shared by the solvers of one pass.
struct grid_em_work {
    double *bacc, *red;  // per block the sums (stride each); red: added
    std::size_t stride, cap, redcap;  // doubles per block; bacc's and red's capacity
    int nblocks;
};

inline int grid_em_threads(const grid_em_data &d, int nblocks)
{
    const int nt = core_threads(d.nthreads);
    return nt > nblocks ? (nblocks > 0 ? nblocks : 1) : nt;
}

// Cholesky solve of (A + ridge) z = b, A m x m (column-major, lower
// triangle overwritten by the factor); false where A is not positive.  The
// ridge is 1e-12 of the largest diagonal entry, or (relative) 1e-12 of
// each: the grid's Hessian can span orders of magnitude (a point where a
// few units' s_i is tiny has a diagonal of 1 / s_i^2), and a ridge of the
// largest entry's scale then swamps the others.
inline bool grid_chol_solve(int m, double *A, double *b, bool relative = false)
{
    double dmax = 0.0;
    for (int i = 0; i < m; ++i)
        dmax = std::fmax(dmax, A[i + (std::size_t)i * m]);
    const double ridge = 1e-12 * dmax;
    for (int j = 0; j < m; ++j) {
        double s = relative ? A[j + (std::size_t)j * m] * (1.0 + 1e-12)
                            : A[j + (std::size_t)j * m] + ridge;
        for (int k = 0; k < j; ++k)
            s -= A[j + (std::size_t)k * m] * A[j + (std::size_t)k * m];
        if (!(s > 0.0))
            return false;
        const double r = std::sqrt(s);
        A[j + (std::size_t)j * m] = r;
        for (int i = j + 1; i < m; ++i) {
            double t = A[i + (std::size_t)j * m];
            for (int k = 0; k < j; ++k)
                t -= A[i + (std::size_t)k * m] * A[j + (std::size_t)k * m];
            A[i + (std::size_t)j * m] = t / r;
        }
    }
    for (int i = 0; i < m; ++i) {
        double t = b[i];
        for (int k = 0; k < i; ++k)
            t -= A[i + (std::size_t)k * m] * b[k];
        b[i] = t / A[i + (std::size_t)i * m];
    }
    for (int i = m - 1; i >= 0; --i) {
        double t = b[i];
        for (int k = i + 1; k < m; ++k)
            t -= A[k + (std::size_t)i * m] * b[k];
        b[i] = t / A[i + (std::size_t)i * m];
    }
    return true;
}

// One pass for the ns solvers s, each at its pending weights x: per group
// the gradient of f(x) = sum_g [sum_k x_gk - sum_{i in g} log s_i / n_g]
// (into pgr, G K) and its Hessian sum_i L_i L_i' / (n_g s_i^2) over the
// points S_g (pidx, m_g of them, into pH at pH + g K K, m_g x m_g); each
// group's sum_i log s_i into plg (G).  A unit of a solver's left-out fold
// adds nothing to that solver's sums.
inline void grid_mix_pass(const grid_em_data &d, grid_em_work &w, grid_sqp *const *s, int ns)
{
    const int K = d.K, G = d.G;
    const std::size_t GK = (std::size_t)G * K, KK = (std::size_t)K * K;
    const int nt = grid_em_threads(d, w.nblocks);
    // per solver: s_i over the points with weight only, in the grid's
    // order (the terms left out are exact zeros); a block's sums packed as
    // the gradients (G K), each group's Hessian (m_g^2, from ho[g]), the
    // groups' log-likelihoods (G), the solvers one after the other
    int *bo = (int *)R_alloc((std::size_t)ns + 1, sizeof(int));
    std::size_t tot = 0;
    for (int j = 0; j < ns; ++j) {
        grid_sqp &q = *s[j];
        for (int g = 0; g < G; ++g) {
            q.nnz[g] = 0;
            for (int k = 0; k < K; ++k)
                if (q.px[(std::size_t)g * K + k] != 0.0)
                    q.nz[(std::size_t)g * K + q.nnz[g]++] = k;
        }
        q.ho[0] = GK;
        for (int g = 0; g < G; ++g)
            q.ho[g + 1] = q.ho[g] + (std::size_t)q.pm[g] * q.pm[g];
        q.used = q.ho[G] + G;
        bo[j] = (int)tot;
        tot += q.used;
    }
    w.stride = (tot + 7) / 8 * 8;
    if ((std::size_t)w.nblocks * w.stride > w.cap) {
        w.cap = 2 * (std::size_t)w.nblocks * w.stride;
        w.bacc = (double *)R_alloc(w.cap, sizeof(double));
    }
    if (w.stride > w.redcap) {
        w.redcap = 2 * w.stride;
        w.red = (double *)R_alloc(w.redcap, sizeof(double));
    }
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#else
    (void)nt;
#endif
    for (int b = 0; b < w.nblocks; ++b) {
        double *__restrict bb = w.bacc + (std::size_t)b * w.stride;
        std::memset(bb, 0, tot * sizeof(double));
        double u[grid_max_points];
        const int i1 = (b + 1) * grid_em_block < d.n ? (b + 1) * grid_em_block : d.n;
        for (int i = b * grid_em_block; i < i1; ++i) {
            const int g = d.g[i];
            const double *__restrict Li = d.L + (std::size_t)i * K;
            for (int j = 0; j < ns; ++j) {
                const grid_sqp &q = *s[j];
                if (d.fold && d.fold[i] == q.skip)
                    continue;
                double *__restrict ba = bb + bo[j];
                const int mg = q.pm[g];
                const double *__restrict xg = q.px + (std::size_t)g * K;
                const int *__restrict zg = q.nz + (std::size_t)g * K;
                const int nzg = q.nnz[g];
                double sv = 0.0;
                for (int a = 0; a < nzg; ++a)
                    sv += Li[zg[a]] * xg[zg[a]];
                const double r = 1.0 / sv;
                double *__restrict bg = ba + (std::size_t)g * K;
                GRID_SIMD
                for (int k = 0; k < K; ++k)
                    bg[k] += Li[k] * r;
                const int *ig = q.pidx + (std::size_t)g * K;
                for (int a = 0; a < mg; ++a)
                    u[a] = Li[ig[a]] * r;
                double *__restrict Hg = ba + q.ho[g];
                for (int a = 0; a < mg; ++a) {
                    const double ua = u[a];
                    double *__restrict Ha = Hg + (std::size_t)a * mg;
                    GRID_SIMD
                    for (int c = a; c < mg; ++c)
                        Ha[c] += ua * u[c];
                }
                ba[q.ho[G] + g] += std::log(sv);
            }
        }
    }
    // the blocks' sums in block order, a block at a time
    double *__restrict red = w.red;
    std::memset(red, 0, tot * sizeof(double));
    for (int b = 0; b < w.nblocks; ++b) {
        const double *__restrict bb = w.bacc + (std::size_t)b * w.stride;
        for (std::size_t q = 0; q < tot; ++q)
            red[q] += bb[q];
    }
    for (int j = 0; j < ns; ++j) {
        grid_sqp &q = *s[j];
        const double *rj = red + bo[j];
        for (int g = 0; g < G; ++g)
            q.plg[g] = rj[q.ho[G] + g];
        for (int g = 0; g < G; ++g) {
            const int mg = q.pm[g];
            for (int k = 0; k < K; ++k)
                q.pgr[(std::size_t)g * K + k] = 1.0 - rj[(std::size_t)g * K + k] / q.cnt[g];
            double *Hg = q.pH + (std::size_t)g * KK;
            const double *rg = rj + q.ho[g];
            for (int a = 0; a < mg; ++a)
                for (int c = a; c < mg; ++c)
                    Hg[a + (std::size_t)c * mg] = Hg[c + (std::size_t)a * mg] =
                        rg[(std::size_t)a * mg + c] / q.cnt[g];
        }
    }
    R_CheckUserInterrupt();
}

// The solver's points of the Hessian: those with weight, and of those with
// a negative gradient the grid's local minima of it, the eight lowest
// (each pass costs the square of the points).
inline void grid_sqp_points(const grid_em_data &d, const double *x, const double *g0, int *ix,
                            int *mm)
{
    const int K = d.K, G = d.G;
    for (int g = 0; g < G; ++g) {
        const double *gg = g0 ? g0 + (std::size_t)g * K : nullptr;
        const double *xg = x + (std::size_t)g * K;
        double cut = 0.0;
        if (gg) {
            double low[8];
            int nl = 0;
            for (int k = 0; k < K; ++k) {
                if (xg[k] > 0.0 || !(gg[k] < 0.0) || (k > 0 && gg[k - 1] < gg[k]) ||
                    (k < K - 1 && gg[k + 1] < gg[k]))
                    continue;
                // insert into the eight lowest, kept sorted
                int at = nl < 8 ? nl++ : 8;
                while (at > 0 && low[at - 1] > gg[k]) {
                    if (at < 8)
                        low[at] = low[at - 1];
                    --at;
                }
                if (at < 8)
                    low[at] = gg[k];
            }
            cut = nl > 0 ? low[nl - 1] : -INFINITY;
        }
        mm[g] = 0;
        for (int k = 0; k < K; ++k) {
            const bool cand = gg && xg[k] <= 0.0 && gg[k] < 0.0 && gg[k] <= cut &&
                              !(k > 0 && gg[k - 1] < gg[k]) &&
                              !(k < K - 1 && gg[k + 1] < gg[k]);
            if (xg[k] > 0.0 || cand)
                ix[(std::size_t)g * K + mm[g]++] = k;
        }
    }
}

// f = sum_g (sum_k x_gk - ll_g / n_g)
inline double grid_sqp_f(const grid_em_data &d, const grid_sqp &q, const double *x,
                         const double *l)
{
    double f = 0.0;
    for (int g = 0; g < d.G; ++g) {
        double sx = 0.0;
        for (int k = 0; k < d.K; ++k)
            sx += x[(std::size_t)g * d.K + k];
        f += sx - l[g] / q.cnt[g];
    }
    return f;
}

// A solver for the weights W (its start), leaving out the units of fold
// skip (-1: none), with its first pass pending.
inline void grid_sqp_init(const grid_em_data &d, grid_sqp &q, int skip, double *W, int maxit)
{
    const int K = d.K, G = d.G;
    const std::size_t GK = (std::size_t)G * K, KK = (std::size_t)K * K;
    q.skip = skip;
    q.W = W;
    q.maxit = maxit;
    q.cnt = (double *)R_alloc(G, sizeof(double));
    for (int g = 0; g < G; ++g)
        q.cnt[g] = 0.0;
    for (int i = 0; i < d.n; ++i)
        if (!(d.fold && d.fold[i] == skip))
            q.cnt[d.g[i]] += 1.0;
    q.nz = (int *)R_alloc(GK, sizeof(int));
    q.nnz = (int *)R_alloc(G, sizeof(int));
    q.ho = (std::size_t *)R_alloc(G + 1, sizeof(std::size_t));
    q.idx = (int *)R_alloc(GK, sizeof(int));
    q.m = (int *)R_alloc(G, sizeof(int));
    q.idx2 = (int *)R_alloc(GK, sizeof(int));
    q.m2 = (int *)R_alloc(G, sizeof(int));
    q.gr = (double *)R_alloc(GK, sizeof(double));
    q.H = (double *)R_alloc(G * KK, sizeof(double));
    q.gr2 = (double *)R_alloc(GK, sizeof(double));
    q.H2 = (double *)R_alloc(G * KK, sizeof(double));
    q.xt = (double *)R_alloc(GK, sizeof(double));
    q.xtrial = (double *)R_alloc(GK, sizeof(double));
    q.lg = (double *)R_alloc(2 * G, sizeof(double));
    q.lg2 = q.lg + G;
    q.A = (double *)R_alloc(KK, sizeof(double));
    grid_sqp_points(d, W, nullptr, q.idx, q.m);
    q.px = W;
    q.pidx = q.idx;
    q.pm = q.m;
    q.pgr = q.gr;
    q.pH = q.H;
    q.plg = q.lg;
    q.phase = 0;
    q.it = 0;
    q.np = 1;
    q.done = false;
    q.viol = 0.0;
    q.vbest = INFINITY;  // the smallest violation so far
    q.stall = 0;         // the steps since it last fell by 0.1%
    q.dw = INFINITY;     // the last step's largest change of a weight
}

// The solver's trial at step t along its step, as the pending pass.
inline void grid_sqp_trial(const grid_em_data &d, grid_sqp &q)
{
    const std::size_t GK = (std::size_t)d.G * d.K;
    for (std::size_t k = 0; k < GK; ++k) {
        const double v = q.W[k] + q.t * (q.xt[k] - q.W[k]);
        q.xtrial[k] = v > 0.0 ? v : 0.0;
    }
    grid_sqp_points(d, q.xtrial, q.gr, q.idx2, q.m2);
    q.px = q.xtrial;
    q.pidx = q.idx2;
    q.pm = q.m2;
    q.pgr = q.gr2;
    q.pH = q.H2;
    q.plg = q.lg2;
    q.phase = 1;
}

// The step's target xt: the quadratic model's minimum over x >= 0, group
// by group, on the points of H (relative: the ridge of grid_chol_solve()).
inline void grid_sqp_qp(const grid_em_data &d, grid_sqp &q, bool relative)
{
    const int K = d.K, G = d.G;
    const std::size_t KK = (std::size_t)K * K;
    double y[grid_max_points], ys[grid_max_points], c[grid_max_points];
    int fr[grid_max_points];
    double *A = q.A;
    for (int g = 0; g < G; ++g) {
        const int mg = q.m[g];
        const int *ig = q.idx + (std::size_t)g * K;
        const double *Hg = q.H + (std::size_t)g * KK, *xg = q.W + (std::size_t)g * K;
        // q(y) = y' H y / 2 + c' y, c = g - H x
        for (int a = 0; a < mg; ++a) {
            double s = q.gr[(std::size_t)g * K + ig[a]];
            for (int b = 0; b < mg; ++b)
                s -= Hg[a + (std::size_t)b * mg] * xg[ig[b]];
            c[a] = s;
            y[a] = xg[ig[a]];
            fr[a] = y[a] > 0.0;
        }
        for (int inner = 0; inner < 4 * K; ++inner) {
            // the minimum with the points off the free set at zero
            int nf = 0;
            int map[grid_max_points];
            for (int a = 0; a < mg; ++a)
                if (fr[a])
                    map[nf++] = a;
            for (int a = 0; a < nf; ++a) {
                ys[a] = -c[map[a]];
                for (int b = 0; b < nf; ++b)
                    A[a + (std::size_t)b * nf] = Hg[map[a] + (std::size_t)map[b] * mg];
            }
            if (nf > 0 && !grid_chol_solve(nf, A, ys, relative))
                break;
            bool inside = true;
            for (int a = 0; a < nf; ++a)
                inside = inside && ys[a] > 0.0;
            if (inside) {
                for (int a = 0; a < mg; ++a)
                    y[a] = 0.0;
                for (int a = 0; a < nf; ++a)
                    y[map[a]] = ys[a];
                // the most negative multiplier of the points held at zero
                int best = -1;
                double lm = -1e-14;
                for (int a = 0; a < mg; ++a) {
                    if (fr[a])
                        continue;
                    double s = c[a];
                    for (int b = 0; b < mg; ++b)
                        s += Hg[a + (std::size_t)b * mg] * y[b];
                    if (s < lm) {
                        lm = s;
                        best = a;
                    }
                }
                if (best < 0)
                    break;
                fr[best] = 1;
                continue;
            }
            // to the boundary, and the point that reaches it leaves
            double t = 1.0;
            int out = -1;
            for (int a = 0; a < nf; ++a)
                if (ys[a] <= 0.0) {
                    const double yv = y[map[a]];
                    const double ta = yv / (yv - ys[a]);
                    if (ta < t) {
                        t = ta;
                        out = map[a];
                    }
                }
            for (int a = 0; a < nf; ++a)
                y[map[a]] += t * (ys[a] - y[map[a]]);
            if (out >= 0) {
                y[out] = 0.0;
                fr[out] = 0;
            }
            for (int a = 0; a < mg; ++a)
                if (fr[a] && y[a] <= 0.0) {
                    y[a] = 0.0;
                    fr[a] = 0;
                }
        }
        double *xn = q.xt + (std::size_t)g * K;
        for (int k = 0; k < K; ++k)
            xn[k] = 0.0;
        for (int a = 0; a < mg; ++a)
            xn[ig[a]] = y[a];
    }
}

// At the weights W with their pass's sums: the optimality conditions, and
// else the step's target xt (the quadratic model's minimum over x >= 0,
// group by group, on the points of H) and its first trial.
inline void grid_sqp_begin(const grid_em_data &d, grid_sqp &q)
{
    const std::size_t GK = (std::size_t)d.G * d.K;
    if (q.it >= q.maxit) {
        q.phase = 2;
        return;
    }
    // optimality
    double viol = 0.0;
    for (std::size_t k = 0; k < GK; ++k)
        viol = std::fmax(viol, q.W[k] > 0.0 ? std::fabs(q.gr[k]) : -q.gr[k]);
    q.viol = viol;
    if (viol < (1.0 - 1e-3) * q.vbest) {
        q.vbest = viol;
        q.stall = 0;
    } else {
        ++q.stall;
    }
    // near it, a step that moves nothing or five that bring it no closer
    // (rounding: the steps then wander by the weights' last digits)
    if (viol <= 1e-10 || (viol <= 1e-8 && (q.dw <= 1e-13 || q.stall >= 5))) {
        q.done = true;
        q.phase = 2;
        return;
    }
    grid_sqp_qp(d, q, false);
    q.slope = 0.0;
    for (std::size_t k = 0; k < GK; ++k)
        q.slope += q.gr[k] * (q.xt[k] - q.W[k]);
    // a step uphill away from the maximum: the model's minimum was lost to
    // the ridge
    if (!(q.slope < 0.0) && viol > 1e-8) {
        grid_sqp_qp(d, q, true);
        q.slope = 0.0;
        for (std::size_t k = 0; k < GK; ++k)
            q.slope += q.gr[k] * (q.xt[k] - q.W[k]);
    }
    // backtrack along the step until f falls enough
    q.f0 = grid_sqp_f(d, q, q.W, q.lg);
    q.t = 1.0;
    q.bt = 0;
    grid_sqp_trial(d, q);
}

// The solver after its pending pass: the next pass pending, or finished.
inline void grid_sqp_next(const grid_em_data &d, grid_sqp &q)
{
    const int G = d.G;
    const std::size_t GK = (std::size_t)G * d.K, KK = (std::size_t)d.K * d.K;
    if (q.phase == 0) {
        q.l0 = 0.0;
        for (int g = 0; g < G; ++g)
            q.l0 += q.lg[g];
        grid_sqp_begin(d, q);
        return;
    }
    // a trial's pass
    double l1 = 0.0;
    for (int g = 0; g < G; ++g)
        l1 += q.lg2[g];
    ++q.np;
    const double f1 = grid_sqp_f(d, q, q.xtrial, q.lg2);
    if (std::isfinite(l1) &&
        f1 <= q.f0 + 1e-4 * q.t * q.slope + 1e-15 * std::fabs(q.f0)) {
        q.dw = 0.0;
        for (std::size_t k = 0; k < GK; ++k)
            q.dw = std::fmax(q.dw, std::fabs(q.xtrial[k] - q.W[k]));
        std::memcpy(q.W, q.xtrial, GK * sizeof(double));
        std::memcpy(q.gr, q.gr2, GK * sizeof(double));
        std::memcpy(q.H, q.H2, G * KK * sizeof(double));
        std::memcpy(q.idx, q.idx2, GK * sizeof(int));
        std::memcpy(q.m, q.m2, G * sizeof(int));
        std::memcpy(q.lg, q.lg2, G * sizeof(double));
        q.l0 = l1;
        ++q.it;
        grid_sqp_begin(d, q);
        return;
    }
    q.t *= 0.5;
    if (++q.bt < 40) {
        grid_sqp_trial(d, q);
        return;
    }
    // no step lowers f
    q.done = q.viol <= 1e-8;
    q.phase = 2;
}

// The solvers s (ns of them) run to their ends, each pass shared by those
// not finished; then each group's weights scaled to sum 1 exactly.
inline void grid_sqp_run(const grid_em_data &d, grid_sqp *const *s, int ns)
{
    grid_em_work w;
    w.nblocks = (d.n + grid_em_block - 1) / grid_em_block;
    if (w.nblocks < 1)
        w.nblocks = 1;
    w.cap = w.redcap = 0;
    w.bacc = w.red = nullptr;
    grid_sqp **act = (grid_sqp **)R_alloc((std::size_t)ns + 1, sizeof(grid_sqp *));
    for (;;) {
        int na = 0;
        for (int j = 0; j < ns; ++j)
            if (s[j]->phase != 2)
                act[na++] = s[j];
        if (na == 0)
            break;
        grid_mix_pass(d, w, act, na);
        for (int j = 0; j < na; ++j)
            grid_sqp_next(d, *act[j]);
    }
    for (int j = 0; j < ns; ++j) {
        grid_sqp &q = *s[j];
        for (int g = 0; g < d.G; ++g) {
            double sw = 0.0;
            for (int k = 0; k < d.K; ++k)
                sw += q.W[(std::size_t)g * d.K + k];
            for (int k = 0; k < d.K; ++k)
                q.W[(std::size_t)g * d.K + k] /= sw;
            q.l0 -= q.cnt[g] * std::log(sw);  // each s_i of the group scales by 1 / sw
        }
    }
}

// The weights that maximise the likelihood, W in: the start (each group's
// weights summing to 1); out: the estimate.  The log-likelihood is concave
// in W, and an EM step only crawls towards its maximum (its rate nears 1
// as the grid's columns of L are nearly collinear), so the maximum is
// found by sequential quadratic programming on the nonnegative weights
// (Kim, Carbonetto, Stephens and Anitescu 2020): f(x) = sum_k x_k -
// sum_i log s_i / n_g is minimised over x >= 0 (at its minimum the
// weights sum to 1); each step minimises f's quadratic model over x >= 0
// by an active set, on the points that carry weight and those whose
// gradient is negative, then backtracks until f falls enough.  Stops once
// the optimality conditions hold to 1e-10 (a gradient of zero where x > 0,
// nonnegative where x = 0), or to 1e-8 once a step no longer moves the
// weights or five steps no longer bring them closer (rounding).  Returns whether it did within maxit steps;
// *ll the log-likelihood at W, *iters the steps.
inline bool grid_em_solve(const grid_em_data &d, int skip, double *W, int maxit,
                          double *ll, int *iters, int *passes)
{
    grid_sqp q;
    grid_sqp_init(d, q, skip, W, maxit);
    grid_sqp *s = &q;
    grid_sqp_run(d, &s, 1);
    *ll = q.l0;
    *iters = q.it;
    *passes = q.np;
    return q.done;
}

// The weights of nf solves at once, solve b leaving out fold b (d.fold)
// from its start Wb + b G K (out: its estimate); the passes over the
// table shared.  Returns whether all converged within maxit steps.
inline bool grid_em_solve_folds(const grid_em_data &d, int nf, double *Wb, int maxit)
{
    const std::size_t GK = (std::size_t)d.G * d.K;
    grid_sqp *q = (grid_sqp *)R_alloc((std::size_t)nf, sizeof(grid_sqp));
    grid_sqp **s = (grid_sqp **)R_alloc((std::size_t)nf, sizeof(grid_sqp *));
    for (int b = 0; b < nf; ++b) {
        grid_sqp_init(d, q[b], b, Wb + b * GK, maxit);
        s[b] = q + b;
    }
    grid_sqp_run(d, s, nf);
    bool done = true;
    for (int b = 0; b < nf; ++b)
        done = done && q[b].done;
    return done;
}

// Eigen-decomposition of the symmetric m x m matrix A (column-major,
// overwritten) by cyclic Jacobi rotations: eigenvalues in ev, vectors in
// the columns of V.
inline void grid_sym_eigen(int m, double *A, double *ev, double *V)
{
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            V[i + (std::size_t)j * m] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, tot = 0.0;
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) {
                const double a = A[i + (std::size_t)j * m];
                tot += a * a;
                if (i != j)
                    off += a * a;
            }
        if (off <= 1e-30 * tot)
            break;
        for (int p = 0; p < m - 1; ++p)
            for (int q = p + 1; q < m; ++q) {
                const double apq = A[p + (std::size_t)q * m];
                if (apq == 0.0)
                    continue;
                const double app = A[p + (std::size_t)p * m], aqq = A[q + (std::size_t)q * m];
                const double th = (aqq - app) / (2.0 * apq);
                const double t = (th >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(th) + std::sqrt(th * th + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < m; ++k) {
                    const double akp = A[k + (std::size_t)p * m], akq = A[k + (std::size_t)q * m];
                    A[k + (std::size_t)p * m] = c * akp - s * akq;
                    A[k + (std::size_t)q * m] = s * akp + c * akq;
                }
                for (int k = 0; k < m; ++k) {
                    const double apk = A[p + (std::size_t)k * m], aqk = A[q + (std::size_t)k * m];
                    A[p + (std::size_t)k * m] = c * apk - s * aqk;
                    A[q + (std::size_t)k * m] = s * apk + c * aqk;
                }
                for (int k = 0; k < m; ++k) {
                    const double vkp = V[k + (std::size_t)p * m], vkq = V[k + (std::size_t)q * m];
                    V[k + (std::size_t)p * m] = c * vkp - s * vkq;
                    V[k + (std::size_t)q * m] = s * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < m; ++i)
        ev[i] = A[i + (std::size_t)i * m];
}

// Solve C v = B (m x m symmetric, nrhs right-hand sides in the columns of
// B, overwritten by v) on the eigen-directions whose eigenvalue exceeds
// 1e-10 of the largest.  C is overwritten.
inline void grid_sym_solve(int m, double *C, int nrhs, double *B)
{
    if (m < 1)
        return;
    double *ev = (double *)R_alloc((std::size_t)m, sizeof(double));
    double *V = (double *)R_alloc((std::size_t)m * m, sizeof(double));
    double *z = (double *)R_alloc((std::size_t)m, sizeof(double));
    grid_sym_eigen(m, C, ev, V);
    double emax = 0.0;
    for (int i = 0; i < m; ++i)
        emax = std::fmax(emax, ev[i]);
    for (int c = 0; c < nrhs; ++c) {
        double *b = B + (std::size_t)c * m;
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (int i = 0; i < m; ++i)
                s += V[i + (std::size_t)j * m] * b[i];
            z[j] = ev[j] > 1e-10 * emax ? s / ev[j] : 0.0;
        }
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int j = 0; j < m; ++j)
                s += V[i + (std::size_t)j * m] * z[j];
            b[i] = s;
        }
    }
}

#endif
