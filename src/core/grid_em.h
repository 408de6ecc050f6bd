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
#endif

struct grid_em_data {
    const double *L;  // n x K, unit-major
    const int *g;     // group of each unit, 0-based
    const int *fold;  // nullptr, or each unit's fold (units of fold `skip` left out)
    int n, K, G, nthreads;
};

const int grid_em_block = 256;  // units per block
const int grid_max_points = 512;  // points of a grid at most

// Block sums of (G K + 1) doubles for every block.
struct grid_em_work {
    double *bacc, *cnt, *red;  // red: the blocks' sums added
    int *nz, *nnz;  // per group the points with weight (G K), their count (G)
    std::size_t *ho;  // per group where its Hessian starts in a block's sums (G + 1)
    std::size_t stride;
    int nblocks;
};

inline int grid_em_threads(const grid_em_data &d, int nblocks)
{
    const int nt = core_threads(d.nthreads);
    return nt > nblocks ? (nblocks > 0 ? nblocks : 1) : nt;
}

// Cholesky solve of (A + ridge I) z = b, A m x m (column-major, lower
// triangle overwritten by the factor); false where A is not positive.
inline bool grid_chol_solve(int m, double *A, double *b)
{
    double dmax = 0.0;
    for (int i = 0; i < m; ++i)
        dmax = std::fmax(dmax, A[i + (std::size_t)i * m]);
    const double ridge = 1e-12 * dmax;
    for (int j = 0; j < m; ++j) {
        double s = A[j + (std::size_t)j * m] + ridge;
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

// One pass at the weights x (G x K): per group the gradient of
// f(x) = sum_g [sum_k x_gk - sum_{i in g} log s_i / n_g] (into gr, G K) and
// its Hessian sum_i L_i L_i' / (n_g s_i^2) over the points S_g (idx, m_g
// of them, into H at H + g K K, m_g x m_g); each group's sum_i log s_i
// into lg (G); returns their sum.
inline double grid_mix_pass(const grid_em_data &d, const grid_em_work &w, int skip,
                            const double *x, const int *idx, const int *m, double *gr,
                            double *H, double *lg)
{
    const int K = d.K, G = d.G;
    const std::size_t GK = (std::size_t)G * K, KK = (std::size_t)K * K;
    const int nt = grid_em_threads(d, w.nblocks);
    // s_i over the points with weight only, in the grid's order: the terms
    // left out are exact zeros
    for (int g = 0; g < G; ++g) {
        w.nnz[g] = 0;
        for (int k = 0; k < K; ++k)
            if (x[(std::size_t)g * K + k] != 0.0)
                w.nz[(std::size_t)g * K + w.nnz[g]++] = k;
    }
    // a block's sums, packed: the gradients (G K), each group's Hessian
    // (m_g^2, from ho[g]), the groups' log-likelihoods (G)
    std::size_t *ho = w.ho;
    ho[0] = GK;
    for (int g = 0; g < G; ++g)
        ho[g + 1] = ho[g] + (std::size_t)m[g] * m[g];
    const std::size_t used = ho[G] + G;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#else
    (void)nt;
#endif
    for (int b = 0; b < w.nblocks; ++b) {
        double *__restrict ba = w.bacc + (std::size_t)b * w.stride;
        std::memset(ba, 0, used * sizeof(double));
        double *__restrict bl = ba + ho[G];
        double u[grid_max_points];
        const int i1 = (b + 1) * grid_em_block < d.n ? (b + 1) * grid_em_block : d.n;
        for (int i = b * grid_em_block; i < i1; ++i) {
            if (d.fold && d.fold[i] == skip)
                continue;
            const int g = d.g[i], mg = m[g];
            const double *__restrict Li = d.L + (std::size_t)i * K;
            const double *__restrict xg = x + (std::size_t)g * K;
            const int *__restrict zg = w.nz + (std::size_t)g * K;
            const int nzg = w.nnz[g];
            double s = 0.0;
            for (int a = 0; a < nzg; ++a)
                s += Li[zg[a]] * xg[zg[a]];
            const double r = 1.0 / s;
            double *__restrict bg = ba + (std::size_t)g * K;
            for (int k = 0; k < K; ++k)
                bg[k] += Li[k] * r;
            const int *ig = idx + (std::size_t)g * K;
            for (int a = 0; a < mg; ++a)
                u[a] = Li[ig[a]] * r;
            double *__restrict Hg = ba + ho[g];
            for (int a = 0; a < mg; ++a) {
                const double ua = u[a];
                double *__restrict Ha = Hg + (std::size_t)a * mg;
                for (int c = a; c < mg; ++c)
                    Ha[c] += ua * u[c];
            }
            bl[g] += std::log(s);
        }
    }
    // the blocks' sums in block order, a block at a time
    double *__restrict red = w.red;
    std::memset(red, 0, used * sizeof(double));
    for (int b = 0; b < w.nblocks; ++b) {
        const double *__restrict ba = w.bacc + (std::size_t)b * w.stride;
        for (std::size_t q = 0; q < used; ++q)
            red[q] += ba[q];
    }
    double ll = 0.0;
    for (int g = 0; g < G; ++g) {
        lg[g] = red[ho[G] + g];
        ll += lg[g];
    }
    for (int g = 0; g < G; ++g) {
        const int mg = m[g];
        for (int k = 0; k < K; ++k)
            gr[(std::size_t)g * K + k] = 1.0 - red[(std::size_t)g * K + k] / w.cnt[g];
        double *Hg = H + (std::size_t)g * KK;
        const double *rg = red + ho[g];
        for (int a = 0; a < mg; ++a)
            for (int c = a; c < mg; ++c)
                Hg[a + (std::size_t)c * mg] = Hg[c + (std::size_t)a * mg] =
                    rg[(std::size_t)a * mg + c] / w.cnt[g];
    }
    R_CheckUserInterrupt();
    return ll;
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
// weights (rounding).  Returns whether it did within maxit steps;
// *ll the log-likelihood at W, *iters the steps.
inline bool grid_em_solve(const grid_em_data &d, int skip, double *W, int maxit,
                          double *ll, int *iters, int *passes)
{
    const int K = d.K, G = d.G;
    const std::size_t GK = (std::size_t)G * K, KK = (std::size_t)K * K;
    grid_em_work w;
    w.nblocks = (d.n + grid_em_block - 1) / grid_em_block;
    w.stride = (GK + (std::size_t)G * KK + G + 7) / 8 * 8;
    w.bacc = (double *)R_alloc((std::size_t)(w.nblocks > 0 ? w.nblocks : 1) * w.stride,
                               sizeof(double));
    w.cnt = (double *)R_alloc(G, sizeof(double));
    w.red = (double *)R_alloc(w.stride, sizeof(double));
    w.nz = (int *)R_alloc(GK, sizeof(int));
    w.ho = (std::size_t *)R_alloc(G + 1, sizeof(std::size_t));
    w.nnz = (int *)R_alloc(G, sizeof(int));
    for (int g = 0; g < G; ++g)
        w.cnt[g] = 0.0;
    for (int i = 0; i < d.n; ++i)
        if (!(d.fold && d.fold[i] == skip))
            w.cnt[d.g[i]] += 1.0;
    int *idx = (int *)R_alloc(GK, sizeof(int)), *m = (int *)R_alloc(G, sizeof(int));
    int *idx2 = (int *)R_alloc(GK, sizeof(int)), *m2 = (int *)R_alloc(G, sizeof(int));
    double *gr = (double *)R_alloc(GK, sizeof(double)), *H = (double *)R_alloc(G * KK, sizeof(double));
    double *gr2 = (double *)R_alloc(GK, sizeof(double)), *H2 = (double *)R_alloc(G * KK, sizeof(double));
    double *xt = (double *)R_alloc(GK, sizeof(double)), *y = (double *)R_alloc(K, sizeof(double));
    double *ys = (double *)R_alloc(K, sizeof(double)), *A = (double *)R_alloc(KK, sizeof(double));
    double *c = (double *)R_alloc(K, sizeof(double));
    double *xtrial = (double *)R_alloc(GK, sizeof(double));
    double *lg = (double *)R_alloc(2 * G, sizeof(double)), *lg2 = lg + G;
    int *fr = (int *)R_alloc(K, sizeof(int));
    // the points of the Hessian: those with weight, and of those with a
    // negative gradient the grid's local minima of it, the eight lowest
    // (each pass costs the square of the points)
    auto points = [&](const double *x, const double *g0, int *ix, int *mm) {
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
    };
    // f = sum_g (sum_k x_gk - ll_g / n_g)
    auto fval = [&](const double *x, const double *l) {
        double f = 0.0;
        for (int g = 0; g < G; ++g) {
            double sx = 0.0;
            for (int k = 0; k < K; ++k)
                sx += x[(std::size_t)g * K + k];
            f += sx - l[g] / w.cnt[g];
        }
        return f;
    };
    points(W, nullptr, idx, m);
    double l0 = grid_mix_pass(d, w, skip, W, idx, m, gr, H, lg);
    bool done = false;
    int it = 0, np = 1;
    double dw = INFINITY;  // the last step's largest change of a weight
    for (; it < maxit; ++it) {
        // optimality, or a step that moved nothing near it (rounding)
        double viol = 0.0;
        for (std::size_t q = 0; q < GK; ++q)
            viol = std::fmax(viol, W[q] > 0.0 ? std::fabs(gr[q]) : -gr[q]);
        if (viol <= 1e-10 || (viol <= 1e-8 && dw <= 1e-13)) {
            done = true;
            break;
        }
        // the quadratic model's minimum over x >= 0, group by group, on
        // the points of H
        for (int g = 0; g < G; ++g) {
            const int mg = m[g];
            const int *ig = idx + (std::size_t)g * K;
            const double *Hg = H + (std::size_t)g * KK, *xg = W + (std::size_t)g * K;
            // q(y) = y' H y / 2 + c' y, c = g - H x
            for (int a = 0; a < mg; ++a) {
                double s = gr[(std::size_t)g * K + ig[a]];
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
                if (nf > 0 && !grid_chol_solve(nf, A, ys))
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
            double *xn = xt + (std::size_t)g * K;
            for (int k = 0; k < K; ++k)
                xn[k] = 0.0;
            for (int a = 0; a < mg; ++a)
                xn[ig[a]] = y[a];
        }
        // backtrack along the step until f falls enough
        double slope = 0.0;
        for (std::size_t q = 0; q < GK; ++q)
            slope += gr[q] * (xt[q] - W[q]);
        const double f0 = fval(W, lg);
        double t = 1.0;
        bool moved = false;
        for (int bt = 0; bt < 40; ++bt) {
            for (std::size_t q = 0; q < GK; ++q) {
                const double v = W[q] + t * (xt[q] - W[q]);
                xtrial[q] = v > 0.0 ? v : 0.0;
            }
            points(xtrial, gr, idx2, m2);
            const double l1 = grid_mix_pass(d, w, skip, xtrial, idx2, m2, gr2, H2, lg2);
            ++np;
            const double f1 = fval(xtrial, lg2);
            if (std::isfinite(l1) && f1 <= f0 + 1e-4 * t * slope + 1e-15 * std::fabs(f0)) {
                dw = 0.0;
                for (std::size_t q = 0; q < GK; ++q)
                    dw = std::fmax(dw, std::fabs(xtrial[q] - W[q]));
                std::memcpy(W, xtrial, GK * sizeof(double));
                std::memcpy(gr, gr2, GK * sizeof(double));
                std::memcpy(H, H2, G * KK * sizeof(double));
                std::memcpy(idx, idx2, GK * sizeof(int));
                std::memcpy(m, m2, G * sizeof(int));
                std::memcpy(lg, lg2, G * sizeof(double));
                l0 = l1;
                moved = true;
                break;
            }
            t *= 0.5;
        }
        if (!moved) {
            done = viol <= 1e-8;
            break;
        }
    }
    // each group's weights to sum 1 exactly
    for (int g = 0; g < G; ++g) {
        double s = 0.0;
        for (int k = 0; k < K; ++k)
            s += W[(std::size_t)g * K + k];
        for (int k = 0; k < K; ++k)
            W[(std::size_t)g * K + k] /= s;
        l0 -= w.cnt[g] * std::log(s);  // each s_i of the group scales by 1 / s
    }
    *ll = l0;
    *iters = it;
    *passes = np;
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
