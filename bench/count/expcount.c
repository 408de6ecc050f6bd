/* Counting shim for the exponentials and logarithms of whole fits.
 *
 * Preloaded (LD_PRELOAD) into an R process, this object defines exp and
 * log ahead of libm, so every call through the dynamic linker (the
 * package's core, R's own distribution functions, a peer's compiled code)
 * lands here; each counts the call and forwards it to libm's own, found
 * with dlsym(RTLD_NEXT, ...), so every result is unchanged.  The core
 * forms the distribution function, its complement and the density of an
 * observation from one exponential (core/binary.h, core/normal.h), so the
 * exponentials count its F/f evaluations; the logarithms its
 * log-likelihood terms.  Counts are not atomic: count at one thread.
 *
 * From R: dyn.load() this object again and call .C("bv_exp_reset") and
 * .C("bv_exp_read", double(2)): exp, log.
 *
 *   cc -O2 -fPIC -shared -o expcount.so expcount.c -ldl
 */

#define _GNU_SOURCE
#include <dlfcn.h>

static unsigned long long n_exp, n_log;
typedef double (*fn1)(double);

double exp(double x)
{
    static fn1 real;
    if (!real) real = (fn1)dlsym(RTLD_NEXT, "exp");
    ++n_exp;
    return real(x);
}

double log(double x)
{
    static fn1 real;
    if (!real) real = (fn1)dlsym(RTLD_NEXT, "log");
    ++n_log;
    return real(x);
}

void bv_exp_reset(void) { n_exp = n_log = 0; }

void bv_exp_read(double *out)
{
    out[0] = (double)n_exp;
    out[1] = (double)n_log;
}
