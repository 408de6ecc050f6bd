// Units in fixed blocks, blocks over threads.
//
//   void core_blocks(int n, int nthreads, int nacc, double *acc,
//                    size_t scratch_doubles, Unit unit,
//                    int group = 0)
//
// Calls unit(i, blockacc, scratch) once for every unit i in [0, n):
// blockacc points at nacc doubles of the block holding i (zeroed before
// its first unit; units of a block run in order on one thread), scratch at
// scratch_doubles doubles owned by the calling thread, for what the unit
// needs and overwrites.  acc (nacc doubles) receives the block sums added
// in block order.  The block size does not depend on the thread count, so
// every sum is formed in one order and the result is the same to the bit
// for any nthreads.
//
// unit runs inside the parallel region: no R API there except thread-safe
// nmath, no allocation, no C++ objects with destructors.  Everything is
// taken by R_alloc before the region, and R_CheckUserInterrupt runs between
// rounds of `group` blocks, outside it (group 0, the default: core_group
// blocks per thread; callers whose units are costly pass a smaller group,
// so an interrupt is seen within about a second).

#ifndef BREVANTO_CORE_FRAME_H
#define BREVANTO_CORE_FRAME_H

#include "../internal.h"
#include "threads.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

static const int core_block = 32;  // units per block
static const int core_group = 64; // blocks per thread between interrupt checks

// p moved up to the next multiple of 64 bytes (p has room for it).
static inline double *line_aligned(char *p)
{
    const std::uintptr_t a = (std::uintptr_t)p;
    return (double *)((a + 63) & ~(std::uintptr_t)63);
}

template <class Unit>
static void core_blocks(int n, int nthreads, int nacc, double *acc,
                        std::size_t scratch_doubles, Unit unit,
                        int group = 0)
{
    const int nblocks = (n + core_block - 1) / core_block;
    // the blocks, and so the results, are the same whatever the count
    nthreads = core_threads(nthreads);
    if (nthreads > nblocks)
        nthreads = nblocks > 0 ? nblocks : 1;
    // the default round is core_group blocks per thread: each round ends
    // in a barrier, where the threads wait for the slowest block, so the
    // rounds are as long as an interrupt check allows (milliseconds)
    if (group < 1)
        group = core_group * nthreads;
    // each block's sums and each thread's scratch on cache lines of their
    // own (64 bytes, 8 doubles), so that no two threads write one line
    // sums of one round's blocks at a time, added to acc in block order
    // after the round: the order of every sum is that of the blocks
    const std::size_t bstride = ((std::size_t)nacc + 7) / 8 * 8,
                      sstride = (scratch_doubles + 7) / 8 * 8;
    const int nround = group < nblocks ? group : nblocks;
    double *blockacc = line_aligned(
        R_alloc((std::size_t)nround * bstride + 16, sizeof(double)));
    double *scratch = line_aligned(
        R_alloc((std::size_t)nthreads * sstride + 16, sizeof(double)));
    for (int k = 0; k < nacc; ++k)
        acc[k] = 0.0;

    for (int g0 = 0; g0 < nblocks; g0 += group) {
        const int g1 = (g0 + group < nblocks) ? g0 + group : nblocks;
        std::memset(blockacc, 0,
                    ((std::size_t)(g1 - g0) * bstride) * sizeof(double));
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
#endif
        for (int b = g0; b < g1; ++b) {
            int tid = 0;
#ifdef _OPENMP
            tid = omp_get_thread_num();
#endif
            double *ba = blockacc + (std::size_t)(b - g0) * bstride;
            double *sc = scratch + (std::size_t)tid * sstride;
            const int i1 = (b + 1) * core_block < n ? (b + 1) * core_block : n;
            for (int i = b * core_block; i < i1; ++i)
                unit(i, ba, sc);
        }
        for (int b = g0; b < g1; ++b)
            for (int k = 0; k < nacc; ++k)
                acc[k] += blockacc[(std::size_t)(b - g0) * bstride + k];
        R_CheckUserInterrupt();
    }
}

#endif
