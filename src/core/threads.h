// The number of threads a pass may use.
#ifndef BREVANTO_CORE_THREADS_H
#define BREVANTO_CORE_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

// At least one and at most the processors: more threads than processors
// only add scheduling cost, and the passes' results do not depend on the
// count.  One without OpenMP.
static inline int core_threads(int nthreads)
{
    if (nthreads < 1)
        nthreads = 1;
#ifdef _OPENMP
    if (nthreads > omp_get_num_procs())
        nthreads = omp_get_num_procs();
#else
    nthreads = 1;
#endif
    return nthreads;
}

#endif
