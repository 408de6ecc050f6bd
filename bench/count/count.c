/* Counting shim for the distribution-function calls of the package.
 *
 * Preloaded (LD_PRELOAD) into an R process, this object defines Rf_plogis,
 * Rf_pnorm5, Rf_dnorm4 and Rf_rbinom ahead of libR.so, so the package's
 * calls through the dynamic linker land here; each counts the call and
 * forwards it to libR's own function, found with dlsym(RTLD_NEXT, ...), so
 * every result is unchanged.  The package sources are not touched.
 *
 * From R: dyn.load() this object again (the loader hands back the preloaded
 * copy) and call .C("bv_count_reset") and .C("bv_count_read", double(6)):
 * plogis, pnorm, pnorm on the log scale, dnorm, dnorm on the log scale,
 * rbinom.
 *
 * Built by bench/calls.R with the system C compiler:
 *   cc -O2 -fPIC -shared -o count.so count.c -ldl
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

enum { C_PLOGIS, C_PNORM, C_PNORM_LOG, C_DNORM, C_DNORM_LOG, C_RBINOM, C_N };
static unsigned long long counts[C_N];

static void *next_symbol(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "count.so: %s not found after the shim\n", name);
        abort();
    }
    return f;
}

typedef double (*p4_fn)(double, double, double, int, int);
typedef double (*d3_fn)(double, double, double, int);
typedef double (*r2_fn)(double, double);

double Rf_plogis(double x, double location, double scale, int lower_tail,
                 int log_p)
{
    static p4_fn real;
    if (!real) real = (p4_fn)next_symbol("Rf_plogis");
    ++counts[C_PLOGIS];
    return real(x, location, scale, lower_tail, log_p);
}

double Rf_pnorm5(double x, double mu, double sigma, int lower_tail,
                 int log_p)
{
    static p4_fn real;
    if (!real) real = (p4_fn)next_symbol("Rf_pnorm5");
    ++counts[log_p ? C_PNORM_LOG : C_PNORM];
    return real(x, mu, sigma, lower_tail, log_p);
}

double Rf_dnorm4(double x, double mu, double sigma, int give_log)
{
    static d3_fn real;
    if (!real) real = (d3_fn)next_symbol("Rf_dnorm4");
    ++counts[give_log ? C_DNORM_LOG : C_DNORM];
    return real(x, mu, sigma, give_log);
}

double Rf_rbinom(double size, double prob)
{
    static r2_fn real;
    if (!real) real = (r2_fn)next_symbol("Rf_rbinom");
    ++counts[C_RBINOM];
    return real(size, prob);
}

void bv_count_reset(void)
{
    for (int i = 0; i < C_N; ++i) counts[i] = 0;
}

void bv_count_read(double *out)
{
    for (int i = 0; i < C_N; ++i) out[i] = (double)counts[i];
}
