// Data preparation of a fit: from the frame rows ordered by unit and time
// to the stacked panel, and the within-unit sums of its design.
//
// core_prep_rows walks the ordered rows in a few linear passes: unit
// runs, duplicated (unit, time) pairs, the rows modelled (a dynamic row
// needs the previous period's response, its lag), the spells, the rows
// dropped for missing values, and each unit's count and response range,
// which decide the units without information, their status and the
// counts reported (core_prep_sorted finds rows in order already, which
// need no sort).  core_prep_x copies the
// model matrix into the panel's design (no intercept, the lag added) with
// the unit means, and core_prep_cols builds the same design from the
// frame's columns where every term is a plain numeric variable (no model
// matrix of the frame rows at all); core_prep_design takes the largest
// absolute values (overall and within units), the within cross-products,
// the separation flags and the within design; core_prep_within takes the
// means out of given columns.  Sums run in row order, as rowsum() and the
// reference BLAS crossproduct form them, so the results are those of the
// R code they replace to the bit.  The row pass is serial (strings are
// read through the R API along the way); the design's columns, and the
// groups of cross-products, go over threads where a count is given, each
// with sums of its own, so the results do not depend on the count.

#include "../internal.h"
#include "rlist.h"
#include "threads.h"

#include <cmath>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

// Equality of two keys of the same vector at 0-based positions a and b
// (never NA: rows without a key are not ordered).
static inline bool key_equal(SEXP key, R_xlen_t a, R_xlen_t b)
{
    switch (TYPEOF(key)) {
    case INTSXP:
    case LGLSXP:
        return INTEGER(key)[a] == INTEGER(key)[b];
    case REALSXP:
        return REAL(key)[a] == REAL(key)[b];
    case STRSXP: {
        SEXP x = STRING_ELT(key, a), y = STRING_ELT(key, b);
        if (x == y)
            return true;
        // cached strings are unique per bytes and encoding: equal text in
        // two encodings compares equal, as R's == has it
        if (Rf_getCharCE(x) == Rf_getCharCE(y) && Rf_getCharCE(x) != CE_BYTES)
            return false;
        return std::strcmp(Rf_translateCharUTF8(x), Rf_translateCharUTF8(y)) == 0;
    }
    default:
        Rf_error("core_prep_rows: keys of type %s", Rf_type2char(TYPEOF(key)));
    }
    return false;
}

static inline double num_at(SEXP v, R_xlen_t k)
{
    if (TYPEOF(v) == REALSXP)
        return REAL(v)[k];
    const int x = INTEGER(v)[k];
    return x == NA_INTEGER ? NA_REAL : (double)x;
}

// The 1-based frame row at ordered position k: rows[k], or k + 1 where
// the frame's rows are in order already (rows NULL).
static inline R_xlen_t row_at(const int *rows, R_xlen_t k)
{
    return rows ? (R_xlen_t)rows[k] : k + 1;
}

// What the first pass reads of the frame rows.
struct rows_in {
    const int *rows;
    R_xlen_t m;
    const double *y;
    const int *complete;
    R_xlen_t cstep;         // 0: one TRUE for every row
    const double *w;
    bool dynamic;
};

// Equality and numeric value at 0-based frame rows, by storage type; an
// integer NA never reaches them (rows without a unit or time are not
// ordered).
template <class V> struct typed_eq {
    const V *v;
    explicit typed_eq(SEXP x)
        : v(Rf_isNull(x) ? nullptr : (const V *)DATAPTR(x)) {}
    bool operator()(R_xlen_t a, R_xlen_t b) const { return v[a] == v[b]; }
};
template <class V> struct typed_num {
    const V *v;
    explicit typed_num(SEXP x)
        : v(Rf_isNull(x) ? nullptr : (const V *)DATAPTR(x)) {}
    double operator()(R_xlen_t a) const { return (double)v[a]; }
};
struct any_eq {
    SEXP x;
    bool operator()(R_xlen_t a, R_xlen_t b) const { return key_equal(x, a, b); }
};
struct any_num {
    SEXP x;
    double operator()(R_xlen_t a) const { return num_at(x, a); }
};

// The flags of an ordered row: the first row of its unit, modelled, the
// first modelled row of a spell, and lost (a dynamic row whose lag is
// observed but whose covariates are not).  One byte a row holds them all,
// so that the pass keeps no vector of units per row.
enum { ROW_START = 1, ROW_MOD = 2, ROW_RST = 4, ROW_LOST = 8 };

// The flags of every ordered row but ROW_RST, the number of units and the
// first duplicated (unit, time) pair (1-based ordered position, 0 if none).
template <class KeyEq, class TimeEq, class TimeNum>
static void first_pass(const rows_in &in, KeyEq key_eq, TimeEq time_eq,
                       TimeNum time_num, bool timed, unsigned char *flag,
                       int &nunits, R_xlen_t &dup)
{
    const int *rows = in.rows;
    for (R_xlen_t k = 0; k < in.m; ++k) {
        const R_xlen_t r = row_at(rows, k) - 1;
        const R_xlen_t q = k > 0 ? row_at(rows, k - 1) - 1 : 0;
        const bool start = k == 0 || !key_eq(r, q);
        if (start)
            ++nunits;
        if (timed && !start && dup == 0 && time_eq(r, q))
            dup = k + 1;
        const bool obs = !std::isnan(in.y[r]);
        const bool comp = obs && in.complete[r * in.cstep];
        const bool full = comp && (!in.w || in.w[r] > 0);
        bool modelled = full, lst = false;
        if (in.dynamic) {
            const bool prev = !start && time_num(r) - time_num(q) == 1 &&
                              !std::isnan(in.y[q]);
            modelled = full && prev;
            lst = obs && !comp && prev;
        }
        flag[k] = (unsigned char)((start ? ROW_START : 0) | (modelled ? ROW_MOD : 0) |
                                  (lst ? ROW_LOST : 0));
    }
}

// rows: the frame rows (1-based) with a unit and a time, ordered by both
// (NULL: every frame row, in order already);
// key, time (NULL when not timed), y (double, NA where missing), complete
// (logical: the row's covariates and weight observed; NULL when every row
// is) and weights (NULL or double) over the frame rows.  dynamic,
// flat_rule (units with one response value carry no information) and
// keep_flat (keep every unit with a modelled row) as in panel_rows().
//
// Per unit of the frame it returns the first ordered row and a status
// code (0 used, 1 dropped as short, 2 a constant response of ones, 3 of
// zeros, 4 another constant response); the units kept and those dropped
// with a modelled row (1-based) with their modelled rows; the counts of
// what was dropped; for a dynamic panel the lag of each kept unit's first
// modelled row and the number of kept units of more than one spell.  The
// per-unit bookkeeping is done here so that no vector per unit or per row
// is formed in R for it.
extern "C" SEXP core_prep_rows(SEXP rows_, SEXP key, SEXP time, SEXP y_,
                               SEXP complete_, SEXP weights_, SEXP flags_)
{
    const bool all_complete = Rf_isNull(complete_);
    if ((!Rf_isNull(rows_) && TYPEOF(rows_) != INTSXP) || TYPEOF(y_) != REALSXP ||
        (!all_complete && TYPEOF(complete_) != LGLSXP) ||
        TYPEOF(flags_) != INTSXP || XLENGTH(flags_) != 3)
        Rf_error("core_prep_rows: arguments of the wrong type");
    const R_xlen_t nf = XLENGTH(y_);
    // rows NULL: every frame row, in order
    const R_xlen_t m = Rf_isNull(rows_) ? nf : XLENGTH(rows_);
    const int *rows = Rf_isNull(rows_) ? nullptr : INTEGER(rows_);
    const double *y = REAL(y_);
    // every row complete: a row of TRUE read at every position
    const int one = 1;
    const int *complete = all_complete ? &one : LOGICAL(complete_);
    const R_xlen_t cstep = all_complete ? 0 : 1;
    const bool timed = !Rf_isNull(time);
    const bool weighted = !Rf_isNull(weights_);
    const double *w = weighted ? REAL(weights_) : nullptr;
    const int dynamic = INTEGER(flags_)[0], flat_rule = INTEGER(flags_)[1],
              keep_flat = INTEGER(flags_)[2];
    if ((!all_complete && XLENGTH(complete_) != nf) || XLENGTH(key) != nf ||
        (timed && (XLENGTH(time) != nf ||
                   (TYPEOF(time) != REALSXP && TYPEOF(time) != INTSXP &&
                    TYPEOF(time) != LGLSXP && TYPEOF(time) != STRSXP))) ||
        (weighted && (TYPEOF(weights_) != REALSXP || XLENGTH(weights_) != nf)) ||
        (dynamic && !timed))
        Rf_error("core_prep_rows: arguments of the wrong length");

    // the first pass: units, duplicates, which rows are modelled and read
    unsigned char *flag = (unsigned char *)R_alloc(m + 1, 1);
    int nunits = 0;
    R_xlen_t dup = 0;
    const rows_in in = {rows, m, y, complete, cstep, w, dynamic != 0};
    const int kt = TYPEOF(key), tt = timed ? TYPEOF(time) : NILSXP;
    // the common kinds read through typed pointers, the others (strings)
    // through key_equal
    if (kt == INTSXP && (tt == INTSXP || tt == NILSXP))
        first_pass(in, typed_eq<int>(key), typed_eq<int>(time), typed_num<int>(time),
                   timed, flag, nunits, dup);
    else if (kt == INTSXP && tt == REALSXP)
        first_pass(in, typed_eq<int>(key), typed_eq<double>(time),
                   typed_num<double>(time), timed, flag, nunits, dup);
    else if (kt == REALSXP && (tt == INTSXP || tt == NILSXP))
        first_pass(in, typed_eq<double>(key), typed_eq<int>(time),
                   typed_num<int>(time), timed, flag, nunits, dup);
    else if (kt == REALSXP && tt == REALSXP)
        first_pass(in, typed_eq<double>(key), typed_eq<double>(time),
                   typed_num<double>(time), timed, flag, nunits, dup);
    else
        first_pass(in, any_eq{key}, any_eq{time}, any_num{time}, timed, flag,
                   nunits, dup);
    if (dup) {
        const char *names[] = {"dup"};
        SEXP d = PROTECT(Rf_ScalarReal((double)dup));
        SEXP out = named_list(1, names, &d);
        UNPROTECT(1);
        return out;
    }

    // per unit, as its rows go by: its first ordered row, whether it has a
    // complete row (and one with a positive weight), its modelled rows and
    // whether their responses vary; at its last row, what becomes of it.
    // A unit without information has fewer than two modelled rows, or (for
    // the binary and ordered models) one response value only.  A unit none
    // of whose rows is complete was dropped row by row, for its missing
    // values, and is not counted among the short ones; units_weightless
    // counts those short units with complete rows whose weights are all 0.
    SEXP first_ = PROTECT(Rf_allocVector(INTSXP, nunits));
    SEXP status_ = PROTECT(Rf_allocVector(INTSXP, nunits));
    int *first = INTEGER(first_), *status = INTEGER(status_);
    int *Tu = (int *)R_alloc((size_t)nunits + 1, sizeof(int));
    // per frame row: read by the model (modelled, or as a lag), incomplete
    enum { FRAME_USED = 1, FRAME_INCOMPLETE = 2 };
    unsigned char *fr = (unsigned char *)R_alloc(nf + 1, 1);
    std::memset(fr, FRAME_INCOMPLETE, nf + 1);
    R_xlen_t nkeep = 0, ngone = 0;
    int ukeep = 0, ugone = 0;
    double units_flat = 0, obs_flat = 0, units_short = 0, obs_short = 0,
           units_weightless = 0, units_dropped = 0;
    {
        int i = -1, Ti = 0;
        bool comp = false, pos = false;
        double lo = R_PosInf, hi = R_NegInf;
        auto close = [&]() {
            const bool short_ = Ti < 2;
            const bool flat = flat_rule && !short_ && lo == hi;
            const bool empty = !comp;
            const bool drop = keep_flat ? Ti < 1 : short_ || flat;
            Tu[i] = Ti;
            status[i] = flat ? (lo == 1 ? 2 : hi == 0 ? 3 : 4) : drop ? 1 : 0;
            if (flat) {
                ++units_flat;
                obs_flat += Ti;
            }
            if (short_ && !empty) {
                ++units_short;
                obs_short += Ti;
                if (weighted && !pos)
                    ++units_weightless;
            }
            if (drop && !empty)
                ++units_dropped;
            if (drop) {
                if (Ti >= 1) {
                    ngone += Ti;
                    ++ugone;
                }
                Tu[i] = -Ti - 1;        // dropped: -1 - its modelled rows
            } else {
                nkeep += Ti;
                ++ukeep;
            }
        };
        for (R_xlen_t k = 0; k < m; ++k) {
            const R_xlen_t r = row_at(rows, k) - 1;
            if (flag[k] & ROW_START) {
                if (i >= 0)
                    close();
                ++i;
                first[i] = (int)(k + 1);
                Ti = 0;
                comp = pos = false;
                lo = R_PosInf;
                hi = R_NegInf;
            }
            const bool c = !std::isnan(y[r]) && complete[r * cstep];
            if (c) {
                comp = true;
                if (weighted && w[r] > 0)
                    pos = true;
                fr[r] &= (unsigned char)~FRAME_INCOMPLETE;
            }
            if (flag[k] & ROW_MOD) {
                ++Ti;
                if (y[r] < lo) lo = y[r];
                if (y[r] > hi) hi = y[r];
                // the first modelled row of a spell
                if (k == 0 || !(flag[k - 1] & ROW_MOD))
                    flag[k] |= ROW_RST;
                fr[r] |= FRAME_USED;
                if (dynamic)
                    fr[row_at(rows, k - 1) - 1] |= FRAME_USED;   // read as the lag
            }
        }
        if (i >= 0)
            close();
    }
    SEXP kept_ = PROTECT(Rf_allocVector(INTSXP, ukeep));
    SEXP gone_ = PROTECT(Rf_allocVector(INTSXP, ugone));
    SEXP Tk_ = PROTECT(Rf_allocVector(INTSXP, ukeep));
    SEXP Tg_ = PROTECT(Rf_allocVector(INTSXP, ugone));
    {
        int *kept = INTEGER(kept_), *gone = INTEGER(gone_);
        int *Tk = INTEGER(Tk_), *Tg = INTEGER(Tg_);
        int a = 0, b = 0;
        for (int i = 0; i < nunits; ++i) {
            if (Tu[i] >= 0) {
                kept[a] = i + 1;
                Tk[a++] = Tu[i];
            } else if (Tu[i] < -1) {
                gone[b] = i + 1;
                Tg[b++] = -Tu[i] - 1;
            }
        }
    }

    // the modelled rows of the units kept, and of those dropped
    SEXP rk_ = PROTECT(Rf_allocVector(INTSXP, nkeep));
    SEXP yk_ = PROTECT(Rf_allocVector(REALSXP, nkeep));
    SEXP rg_ = PROTECT(Rf_allocVector(INTSXP, ngone));
    SEXP yg_ = PROTECT(Rf_allocVector(REALSXP, ngone));
    SEXP lk_ = PROTECT(dynamic ? Rf_allocVector(REALSXP, nkeep) : R_NilValue);
    SEXP sk_ = PROTECT(dynamic ? Rf_allocVector(INTSXP, nkeep) : R_NilValue);
    SEXP lg_ = PROTECT(dynamic ? Rf_allocVector(REALSXP, ngone) : R_NilValue);
    SEXP sg_ = PROTECT(dynamic ? Rf_allocVector(INTSXP, ngone) : R_NilValue);
    // a dynamic panel: the lag of each kept unit's first modelled row (its
    // initial condition) and the kept units of more than one spell
    SEXP y0_ = PROTECT(dynamic ? Rf_allocVector(REALSXP, ukeep) : R_NilValue);
    int *rk = INTEGER(rk_), *rg = INTEGER(rg_);
    double *yk = REAL(yk_), *yg = REAL(yg_);
    double *lk = dynamic ? REAL(lk_) : nullptr, *lg = dynamic ? REAL(lg_) : nullptr;
    int *sk = dynamic ? INTEGER(sk_) : nullptr, *sg = dynamic ? INTEGER(sg_) : nullptr;
    double *y0 = dynamic ? REAL(y0_) : nullptr;
    R_xlen_t a = 0, b = 0;
    int ua = -1, last = -1, spells = 0, multi = 0, i = -1;
    for (R_xlen_t k = 0; k < m; ++k) {
        i += flag[k] & ROW_START;
        if (!(flag[k] & ROW_MOD))
            continue;
        const R_xlen_t r = row_at(rows, k) - 1;
        const double lag = dynamic ? y[row_at(rows, k - 1) - 1] : 0;
        const int rst = (flag[k] & ROW_RST) != 0;
        if (Tu[i] >= 0) {
            rk[a] = (int)(r + 1);
            yk[a] = y[r];
            if (dynamic) {
                lk[a] = lag;
                sk[a] = rst;
                if (i != last) {
                    multi += spells > 1;
                    spells = 0;
                    y0[++ua] = lag;
                    last = i;
                }
                spells += rst;
            }
            ++a;
        } else {
            rg[b] = (int)(r + 1);
            yg[b] = y[r];
            if (dynamic) {
                lg[b] = lag;
                sg[b] = rst;
            }
            ++b;
        }
    }
    multi += spells > 1;

    // the rows dropped for missing values: those with no unit or time, or
    // with a missing value, that are not read at all, and a dynamic unit's
    // rows read as a lag only because a covariate is missing
    for (R_xlen_t k = 0; k < m; ++k)
        if (flag[k] & ROW_LOST)
            fr[row_at(rows, k) - 1] &= (unsigned char)~FRAME_USED;
    R_xlen_t nna = 0;
    for (R_xlen_t r = 0; r < nf; ++r)
        nna += fr[r] == FRAME_INCOMPLETE;
    SEXP na_ = PROTECT(Rf_allocVector(INTSXP, nna));
    nna = 0;
    int *na = INTEGER(na_);
    for (R_xlen_t r = 0; r < nf; ++r)
        if (fr[r] == FRAME_INCOMPLETE)
            na[nna++] = (int)(r + 1);

    SEXP counts_ = PROTECT(Rf_allocVector(REALSXP, 7));
    {
        double *c = REAL(counts_);
        c[0] = units_flat;
        c[1] = obs_flat;
        c[2] = units_short;
        c[3] = obs_short;
        c[4] = units_weightless;
        c[5] = units_dropped;
        c[6] = dynamic ? multi : 0;
    }
    const char *names[] = {"first", "status", "kept", "gone", "T", "T_gone",
                           "rows", "y", "lag", "restart",
                           "rows_gone", "y_gone", "lag_gone", "restart_gone",
                           "y0", "na_rows", "counts"};
    SEXP vals[] = {first_, status_, kept_, gone_, Tk_, Tg_, rk_, yk_, lk_, sk_,
                   rg_, yg_, lg_, sg_, y0_, na_, counts_};
    SEXP out = named_list(17, names, vals);
    UNPROTECT(17);
    return out;
}

// The largest of m and |v[0 .. len)|, in four running maxima.
static double max_abs(const double *v, R_xlen_t len, double m)
{
    double a[4] = {m, m, m, m};
    R_xlen_t r = 0;
    for (; r + 4 <= len; r += 4)
        for (int l = 0; l < 4; ++l) {
            const double x = std::fabs(v[r + l]);
            a[l] = x > a[l] ? x : a[l];
        }
    for (; r < len; ++r) {
        const double x = std::fabs(v[r]);
        a[0] = x > a[0] ? x : a[0];
    }
    for (int l = 1; l < 4; ++l)
        a[0] = a[l] > a[0] ? a[l] : a[0];
    return a[0];
}

// The thread count of a preparation pass (1 without OpenMP).
static int prep_threads(SEXP nthreads)
{
    return core_threads(TYPEOF(nthreads) == INTSXP && XLENGTH(nthreads) == 1
                        ? INTEGER(nthreads)[0] : 1);
}

// The list core_prep_design returns, from its five protected pieces (the
// within design named as X); releases them.
static SEXP design_stats(SEXP ma_, SEXP mw_, SEXP cp_, SEXP sp_, SEXP W_,
                         SEXP X_)
{
    if (!Rf_isNull(W_))
        Rf_setAttrib(W_, R_DimNamesSymbol, Rf_getAttrib(X_, R_DimNamesSymbol));
    const char *names[] = {"max_abs", "max_within", "crossprod", "separated",
                           "within"};
    SEXP vals[] = {ma_, mw_, cp_, sp_, W_};
    SEXP out = named_list(5, names, vals);
    UNPROTECT(5);
    return out;
}

// The cross-products of the pairs (k, j) of the columns of W (len rows,
// column-major) added into cp (p x p, the upper triangle): each sum runs
// over the rows in order, as one dot product at a time would form it, but
// up to eight of them advance together, so that the additions of one
// pair do not wait on each other.
template <int G>
static void cross_group(const double *W, R_xlen_t len, int p, const int *pairs,
                        double *cp)
{
    const double *a[G], *b[G];
    double s[G];
    for (int g = 0; g < G; ++g) {
        const int k = pairs[2 * g], j = pairs[2 * g + 1];
        a[g] = W + (R_xlen_t)k * len;
        b[g] = W + (R_xlen_t)j * len;
        s[g] = cp[k + (R_xlen_t)j * p];
    }
    for (R_xlen_t r = 0; r < len; ++r)
        for (int g = 0; g < G; ++g)
            s[g] += a[g][r] * b[g][r];
    for (int g = 0; g < G; ++g)
        cp[pairs[2 * g] + (R_xlen_t)pairs[2 * g + 1] * p] = s[g];
}

static void cross_chunk(const double *W, R_xlen_t len, int p, const int *pairs,
                        int npairs, double *cp)
{
    for (int q = 0; q < npairs; q += 8) {
        const int *pq = pairs + 2 * q;
        switch (npairs - q < 8 ? npairs - q : 8) {
        case 8: cross_group<8>(W, len, p, pq, cp); break;
        case 7: cross_group<7>(W, len, p, pq, cp); break;
        case 6: cross_group<6>(W, len, p, pq, cp); break;
        case 5: cross_group<5>(W, len, p, pq, cp); break;
        case 4: cross_group<4>(W, len, p, pq, cp); break;
        case 3: cross_group<3>(W, len, p, pq, cp); break;
        case 2: cross_group<2>(W, len, p, pq, cp); break;
        default: cross_group<1>(W, len, p, pq, cp); break;
        }
    }
}

// X (rows stacked by unit, T rows per unit).  means NULL: the flags of the
// columns with an infinite value and the unit means.  means given: the
// largest absolute value of each column, overall and within units, the
// within cross-products and, with y given (a binary response), whether a
// column separates the response within every unit ("up": the responses
// are 0 up to some value of it and 1 beyond; "down": the reverse); with
// cols given, also X with the unit means of those columns (1-based) taken
// out, the others as they are.
extern "C" SEXP core_prep_design(SEXP X_, SEXP T_, SEXP means_, SEXP y_,
                                 SEXP cols_, SEXP nthreads_)
{
    const int nt = prep_threads(nthreads_);
    if (TYPEOF(X_) != REALSXP || !Rf_isMatrix(X_) || TYPEOF(T_) != INTSXP)
        Rf_error("core_prep_design: arguments of the wrong type");
    const R_xlen_t N = Rf_nrows(X_);
    const int p = Rf_ncols(X_);
    const int n = (int)XLENGTH(T_);
    const int *T = INTEGER(T_);
    const double *X = REAL(X_);
    R_xlen_t total = 0;
    for (int i = 0; i < n; ++i)
        total += T[i];
    if (total != N)
        Rf_error("core_prep_design: 'T' does not sum to the rows of 'X'");

    if (Rf_isNull(means_)) {
        SEXP inf_ = PROTECT(Rf_allocVector(LGLSXP, p));
        SEXP mu_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
        double *mu = REAL(mu_);
        for (int j = 0; j < p; ++j) {
            const double *x = X + (R_xlen_t)j * N;
            int inf = 0;
            R_xlen_t r = 0;
            for (int i = 0; i < n; ++i) {
                double s = 0;
                for (int t = 0; t < T[i]; ++t, ++r) {
                    s += x[r];
                    inf |= std::isinf(x[r]);
                }
                mu[i + (R_xlen_t)j * n] = s / T[i];
            }
            LOGICAL(inf_)[j] = inf;
        }
        const char *names[] = {"infinite", "means"};
        SEXP vals[] = {inf_, mu_};
        SEXP out = named_list(2, names, vals);
        UNPROTECT(2);
        return out;
    }

    if (TYPEOF(means_) != REALSXP || Rf_nrows(means_) != n ||
        Rf_ncols(means_) != p)
        Rf_error("core_prep_design: 'means' must be a unit-by-column matrix");
    const double *mu = REAL(means_);
    const bool sep = !Rf_isNull(y_);
    if (sep && (TYPEOF(y_) != REALSXP || XLENGTH(y_) != N))
        Rf_error("core_prep_design: 'y' must be double, one value per row");
    const double *y = sep ? REAL(y_) : nullptr;
    SEXP ma_ = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP mw_ = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP cp_ = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP sp_ = PROTECT(sep ? Rf_allocMatrix(LGLSXP, 2, p) : R_NilValue);
    const bool within = !Rf_isNull(cols_);
    if (within && TYPEOF(cols_) != INTSXP)
        Rf_error("core_prep_design: 'cols' must be integer");
    SEXP W_ = PROTECT(within ? Rf_allocMatrix(REALSXP, (int)N, p) : R_NilValue);
    char *centre = (char *)R_alloc(p + 1, 1);
    std::memset(centre, 0, p + 1);
    if (within)
        for (R_xlen_t c = 0; c < XLENGTH(cols_); ++c) {
            const int j = INTEGER(cols_)[c] - 1;
            if (j < 0 || j >= p)
                Rf_error("core_prep_design: a column out of range");
            centre[j] = 1;
        }
    double *cp = REAL(cp_);
    for (R_xlen_t k = 0; k < (R_xlen_t)p * p; ++k)
        cp[k] = 0;
    double *W0 = within ? REAL(W_) : nullptr, *mav = REAL(ma_), *mwv = REAL(mw_);
    int *spv = sep ? LOGICAL(sp_) : nullptr;
    bool all_centred = within;
    for (int j = 0; j < p; ++j)
        all_centred = all_centred && centre[j];
    // extremes and separation, a column at a time (the columns over
    // threads: each column's results are its own)
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
    for (int j = 0; j < p; ++j) {
        const double *x = X + (R_xlen_t)j * N;
        const double *mj = mu + (R_xlen_t)j * n;
        double ma = -HUGE_VAL, mw = -HUGE_VAL;
        bool up = true, down = true;
        double *wj = within ? W0 + (R_xlen_t)j * N : nullptr;
        if (within && !centre[j])
            std::memcpy(wj, x, sizeof(double) * (std::size_t)N);
        if (!centre[j])
            wj = nullptr;
        R_xlen_t r = 0;
        int i = 0;
        // while the column may still separate the responses (in most
        // data only over the first few units)
        for (; sep && (up || down) && i < n; ++i) {
            const double m = mj[i];
            // the largest and smallest x among the zeros and the ones
            double hi0 = -HUGE_VAL, hi1 = -HUGE_VAL, lo0 = HUGE_VAL,
                   lo1 = HUGE_VAL;
            for (int t = 0; t < T[i]; ++t, ++r) {
                const double v = x[r], av = std::fabs(v),
                             ad = std::fabs(v - m);
                if (av > ma) ma = av;
                if (ad > mw) mw = ad;
                if (wj)
                    wj[r] = v - m;
                // selects, not branches: the responses alternate
                const bool one = y[r] == 1;
                const double v1 = one ? v : -HUGE_VAL, u1 = one ? v : HUGE_VAL;
                const double v0 = one ? -HUGE_VAL : v, u0 = one ? HUGE_VAL : v;
                hi1 = v1 > hi1 ? v1 : hi1;
                lo1 = u1 < lo1 ? u1 : lo1;
                hi0 = v0 > hi0 ? v0 : hi0;
                lo0 = u0 < lo0 ? u0 : lo0;
            }
            up = up && hi0 <= lo1;
            down = down && hi1 <= lo0;
        }
        // the other units: the extremes alone (a maximum is the same in
        // any order, so the rows go in four running maxima)
        const R_xlen_t r0 = r;
        if (wj) {
            for (; i < n; ++i) {
                const double m = mj[i];
                for (int t = 0; t < T[i]; ++t, ++r)
                    wj[r] = x[r] - m;
            }
            ma = max_abs(x + r0, N - r0, ma);
            mw = max_abs(wj + r0, N - r0, mw);
        } else {
            for (; i < n; ++i) {
                const double m = mj[i];
                for (int t = 0; t < T[i]; ++t, ++r) {
                    const double ad = std::fabs(x[r] - m);
                    if (ad > mw) mw = ad;
                }
            }
            ma = max_abs(x + r0, N - r0, ma);
        }
        mav[j] = ma;
        mwv[j] = mw;
        if (sep) {
            spv[2 * j] = up;
            spv[2 * j + 1] = down;
        }
    }
    const int npairs = p * (p + 1) / 2;
    int *pairs = (int *)R_alloc(2 * (std::size_t)npairs + 1, sizeof(int));
    for (int j = 0, q = 0; j < p; ++j)
        for (int k = 0; k <= j; ++k, ++q) {
            pairs[2 * q] = k;
            pairs[2 * q + 1] = j;
        }
    if (all_centred) {
        // the within design is at hand: each group of pairs over all its
        // rows, the groups over threads (every sum in row order)
        const int ng = (npairs + 7) / 8;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
        for (int g = 0; g < ng; ++g) {
            const int q0 = 8 * g, q1 = q0 + 8 < npairs ? q0 + 8 : npairs;
            cross_chunk(W0, N, p, pairs + 2 * q0, q1 - q0, cp);
        }
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < j; ++k)
                cp[j + (R_xlen_t)k * p] = cp[k + (R_xlen_t)j * p];
        return design_stats(ma_, mw_, cp_, sp_, W_, X_);
    }
    // else the within cross-products over chunks of whole units: the
    // chunk's centred rows in a small buffer, each product's sum still in
    // row order
    const R_xlen_t chunk = 2048;
    double *W = (double *)R_alloc((std::size_t)(chunk + 64) * (p > 0 ? p : 1),
                                  sizeof(double));
    int i0 = 0;
    R_xlen_t r0 = 0;
    while (i0 < n) {
        int i1 = i0;
        R_xlen_t len = 0;
        while (i1 < n && (len == 0 || len + T[i1] <= chunk)) {
            len += T[i1];
            ++i1;
        }
        double *Wc = (len > chunk + 64)
                         ? (double *)R_alloc((std::size_t)len * p, sizeof(double))
                         : W;
        for (int j = 0; j < p; ++j) {
            const double *x = X + (R_xlen_t)j * N + r0;
            const double *mj = mu + (R_xlen_t)j * n;
            double *wj = Wc + (R_xlen_t)j * len;
            R_xlen_t r = 0;
            for (int i = i0; i < i1; ++i)
                for (int t = 0; t < T[i]; ++t, ++r)
                    wj[r] = x[r] - mj[i];
        }
        cross_chunk(Wc, len, p, pairs, npairs, cp);
        i0 = i1;
        r0 += len;
    }
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < j; ++k)
            cp[j + (R_xlen_t)k * p] = cp[k + (R_xlen_t)j * p];
    return design_stats(ma_, mw_, cp_, sp_, W_, X_);
}

// X with the unit means of the columns cols (1-based) taken out; the
// other columns as they are.
extern "C" SEXP core_prep_within(SEXP X_, SEXP T_, SEXP means_, SEXP cols_)
{
    if (TYPEOF(X_) != REALSXP || !Rf_isMatrix(X_) || TYPEOF(T_) != INTSXP ||
        TYPEOF(means_) != REALSXP || TYPEOF(cols_) != INTSXP)
        Rf_error("core_prep_within: arguments of the wrong type");
    const R_xlen_t N = Rf_nrows(X_);
    const int p = Rf_ncols(X_);
    const int n = (int)XLENGTH(T_);
    const int *T = INTEGER(T_);
    const int nc = (int)XLENGTH(cols_);
    if (Rf_nrows(means_) != n || Rf_ncols(means_) != nc)
        Rf_error("core_prep_within: 'means' must be a unit-by-column matrix");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)N, p));
    std::memcpy(REAL(out), REAL(X_), sizeof(double) * (std::size_t)N * p);
    for (int c = 0; c < nc; ++c) {
        const int j = INTEGER(cols_)[c] - 1;
        if (j < 0 || j >= p)
            Rf_error("core_prep_within: a column out of range");
        double *x = REAL(out) + (R_xlen_t)j * N;
        const double *mu = REAL(means_) + (R_xlen_t)c * n;
        R_xlen_t r = 0;
        for (int i = 0; i < n; ++i)
            for (int t = 0; t < T[i]; ++t, ++r)
                x[r] = x[r] - mu[i];
    }
    Rf_setAttrib(out, R_DimNamesSymbol, Rf_getAttrib(X_, R_DimNamesSymbol));
    UNPROTECT(1);
    return out;
}

// The design's column j copied into x (rows stacked by unit, T rows per
// unit), with the unit means mu and whether a value is infinite; src(r)
// is the column's value at panel row r.
template <class Src>
static int copy_column(Src src, const int *T, int n, double *x, double *mu)
{
    int inf = 0;
    R_xlen_t r = 0;
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int t = 0; t < T[i]; ++t, ++r) {
            const double v = src(r);
            x[r] = v;
            s += v;
            inf |= std::isinf(v);
        }
        mu[i] = s / T[i];
    }
    return inf;
}

// X, its unit means and the infinite flags, named `names`, as a list.
static SEXP design_result(SEXP X_, SEXP mu_, SEXP inf_, SEXP names_)
{
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 1, names_);
    Rf_setAttrib(X_, R_DimNamesSymbol, dn);
    Rf_setAttrib(mu_, R_DimNamesSymbol, dn);
    const char *names[] = {"X", "means", "infinite"};
    SEXP vals[] = {X_, mu_, inf_};
    UNPROTECT(1);
    return named_list(3, names, vals);
}

static R_xlen_t units_total(const int *T, int n)
{
    R_xlen_t total = 0;
    for (int i = 0; i < n; ++i)
        total += T[i];
    return total;
}

// The panel's design from the model matrix M: its columns cols (1-based;
// the intercept left out) and the lag column when given (a dynamic
// model), named `names`, in one copy; with the unit means of every
// column and the flags of the columns with an infinite value.
extern "C" SEXP core_prep_x(SEXP M_, SEXP cols_, SEXP lag_, SEXP T_,
                            SEXP names_)
{
    if (TYPEOF(M_) != REALSXP || !Rf_isMatrix(M_) || TYPEOF(cols_) != INTSXP ||
        TYPEOF(T_) != INTSXP || TYPEOF(names_) != STRSXP)
        Rf_error("core_prep_x: arguments of the wrong type");
    const R_xlen_t N = Rf_nrows(M_);
    const int pm = Rf_ncols(M_);
    const int nc = (int)XLENGTH(cols_);
    const bool dyn = !Rf_isNull(lag_);
    const int p = nc + dyn;
    const int n = (int)XLENGTH(T_);
    const int *T = INTEGER(T_);
    if ((dyn && (TYPEOF(lag_) != REALSXP || XLENGTH(lag_) != N)) ||
        XLENGTH(names_) != p)
        Rf_error("core_prep_x: arguments of the wrong length");
    if (units_total(T, n) != N)
        Rf_error("core_prep_x: 'T' does not sum to the rows of the design");
    for (int j = 0; j < nc; ++j)
        if (INTEGER(cols_)[j] < 1 || INTEGER(cols_)[j] > pm)
            Rf_error("core_prep_x: a column out of range");
    SEXP X_ = PROTECT(Rf_allocMatrix(REALSXP, (int)N, p));
    SEXP mu_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP inf_ = PROTECT(Rf_allocVector(LGLSXP, p));
    for (int j = 0; j < p; ++j) {
        const double *src = j < nc
                                ? REAL(M_) + (R_xlen_t)(INTEGER(cols_)[j] - 1) * N
                                : REAL(lag_);
        LOGICAL(inf_)[j] = copy_column([src](R_xlen_t r) { return src[r]; },
                                       T, n, REAL(X_) + (R_xlen_t)j * N,
                                       REAL(mu_) + (R_xlen_t)j * n);
    }
    SEXP out = design_result(X_, mu_, inf_, names_);
    UNPROTECT(3);
    return out;
}

// The same design read from the frame's columns themselves where every
// term is a plain numeric variable: cols, a list of double or integer
// vectors over the frame rows (none NA at the rows read), taken at the
// frame rows `rows` (1-based, in panel order), and the lag column when
// given; no model matrix of the frame rows is formed.
extern "C" SEXP core_prep_cols(SEXP cols_, SEXP rows_, SEXP lag_, SEXP T_,
                               SEXP names_, SEXP nthreads_)
{
    const int nt = prep_threads(nthreads_);
    if (TYPEOF(cols_) != VECSXP || TYPEOF(rows_) != INTSXP ||
        TYPEOF(T_) != INTSXP || TYPEOF(names_) != STRSXP)
        Rf_error("core_prep_cols: arguments of the wrong type");
    const R_xlen_t N = XLENGTH(rows_);
    const int nc = (int)XLENGTH(cols_);
    const bool dyn = !Rf_isNull(lag_);
    const int p = nc + dyn;
    const int n = (int)XLENGTH(T_);
    const int *T = INTEGER(T_);
    const int *rows = INTEGER(rows_);
    if ((dyn && (TYPEOF(lag_) != REALSXP || XLENGTH(lag_) != N)) ||
        XLENGTH(names_) != p)
        Rf_error("core_prep_cols: arguments of the wrong length");
    if (units_total(T, n) != N)
        Rf_error("core_prep_cols: 'T' does not sum to the rows of the design");
    R_xlen_t nf = -1;
    for (int j = 0; j < nc; ++j) {
        SEXP c = VECTOR_ELT(cols_, j);
        if (TYPEOF(c) != REALSXP && TYPEOF(c) != INTSXP)
            Rf_error("core_prep_cols: a column that is not numeric");
        if (nf < 0)
            nf = XLENGTH(c);
        else if (XLENGTH(c) != nf)
            Rf_error("core_prep_cols: columns of different lengths");
    }
    for (R_xlen_t r = 0; r < N; ++r)
        if (rows[r] < 1 || rows[r] > nf)
            Rf_error("core_prep_cols: a row out of range");
    SEXP X_ = PROTECT(Rf_allocMatrix(REALSXP, (int)N, p));
    SEXP mu_ = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP inf_ = PROTECT(Rf_allocVector(LGLSXP, p));
    // the sources read before the columns go over threads
    const void **src = (const void **)R_alloc(p + 1, sizeof(void *));
    char *dbl = (char *)R_alloc(p + 1, 1);
    for (int j = 0; j < p; ++j) {
        SEXP c = j < nc ? VECTOR_ELT(cols_, j) : lag_;
        dbl[j] = TYPEOF(c) == REALSXP;
        src[j] = dbl[j] ? (const void *)REAL(c) : (const void *)INTEGER(c);
    }
    double *X0 = REAL(X_), *mu0 = REAL(mu_);
    int *inf0 = LOGICAL(inf_);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
    for (int j = 0; j < p; ++j) {
        double *x = X0 + (R_xlen_t)j * N, *mu = mu0 + (R_xlen_t)j * n;
        int inf;
        if (j == nc) {
            const double *v = (const double *)src[j];
            inf = copy_column([v](R_xlen_t r) { return v[r]; }, T, n, x, mu);
        } else if (dbl[j]) {
            const double *v = (const double *)src[j];
            inf = copy_column([v, rows](R_xlen_t r) { return v[rows[r] - 1]; },
                              T, n, x, mu);
        } else {
            const int *v = (const int *)src[j];
            inf = copy_column(
                [v, rows](R_xlen_t r) { return (double)v[rows[r] - 1]; }, T, n,
                x, mu);
        }
        inf0[j] = inf;
    }
    SEXP out = design_result(X_, mu_, inf_, names_);
    UNPROTECT(3);
    return out;
}

// Whether every value of a double vector or matrix is finite (a scan, no
// logical copy of it).
extern "C" SEXP core_prep_finite(SEXP x)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("core_prep_finite: 'x' must be double");
    const double *v = REAL(x);
    const R_xlen_t n = XLENGTH(x);
    int ok = 1;
    for (R_xlen_t k = 0; k < n; ++k)
        ok &= std::isfinite(v[k]);
    return Rf_ScalarLogical(ok);
}

// Whether the rows are in order already: the keys non-decreasing and,
// among equal keys, the times (NULL: none) non-decreasing, so that a
// stable sort by both leaves every row where it is.  Integer or double
// keys and times without missing values; -0 and 0 are equal, as they are
// to R's radix sort.
template <class K, class V>
static bool rows_sorted(const K *k, const V *t, R_xlen_t n)
{
    for (R_xlen_t i = 1; i < n; ++i) {
        if (k[i] < k[i - 1])
            return false;
        if (t && k[i] == k[i - 1] && t[i] < t[i - 1])
            return false;
    }
    return true;
}

extern "C" SEXP core_prep_sorted(SEXP key, SEXP time)
{
    const bool timed = !Rf_isNull(time);
    const int kt = TYPEOF(key), tt = timed ? TYPEOF(time) : INTSXP;
    if ((kt != INTSXP && kt != REALSXP) || (tt != INTSXP && tt != REALSXP) ||
        (timed && XLENGTH(time) != XLENGTH(key)))
        Rf_error("core_prep_sorted: keys and times must be numeric and of one length");
    const R_xlen_t n = XLENGTH(key);
    bool ok;
    if (kt == INTSXP && tt == INTSXP)
        ok = rows_sorted(INTEGER(key), timed ? INTEGER(time) : nullptr, n);
    else if (kt == INTSXP)
        ok = rows_sorted(INTEGER(key), REAL(time), n);
    else if (tt == INTSXP)
        ok = rows_sorted(REAL(key), timed ? INTEGER(time) : nullptr, n);
    else
        ok = rows_sorted(REAL(key), REAL(time), n);
    return Rf_ScalarLogical(ok);
}

// Whether every value of a double vector is 0 or 1 (a binary response),
// or NA where na_ok.
extern "C" SEXP core_prep_binary(SEXP x, SEXP na_ok)
{
    if (TYPEOF(x) != REALSXP || TYPEOF(na_ok) != LGLSXP || XLENGTH(na_ok) != 1)
        Rf_error("core_prep_binary: 'x' must be double");
    const double *v = REAL(x);
    const R_xlen_t n = XLENGTH(x);
    const bool na = LOGICAL(na_ok)[0] == 1;
    // without branches: a 0/1 response at random would mispredict half
    // of the short-circuit tests
    int ok = 1;
    for (R_xlen_t k = 0; k < n; ++k) {
        const double x = v[k];
        ok &= (int)(x == 0.0) | (int)(x == 1.0) | ((int)na & (int)(x != x));
    }
    return Rf_ScalarLogical(ok);
}
