// Worker threads of the image operations. Work is split into contiguous
// ranges that are computed exactly as one thread would compute them, so the
// results do not depend on the number of threads.
//
// ZELTSetThreadCount governs every operation that runs on these threads:
// resizing and MIP generation, ETC and EAC encoding, and the fast ZELTC-I
// compressor (quality zeltcfast). With a count of 1 they run entirely on the
// caller's thread. The search compressor (ZELTC qualities above zeltcfast)
// starts threads of its own and does not follow the count.
#ifndef ZELTTHREADS_H
#define ZELTTHREADS_H

#include "ZELTExport.h"

#include <cstdint>
#include <functional>

// Threads the image operations may use; 0 (the default) uses every core.
ZELT_EXPORT void ZELTSetThreadCount(unsigned count);
// The number of threads the image operations use now (at least 1).
ZELT_EXPORT unsigned ZELTGetThreadCount();

// Calls body(begin, end) over contiguous ranges covering [0, count), on up to
// ZELTGetThreadCount() threads, each range at least minPerTask long (except
// when count is smaller); returns when every range is done.
ZELT_EXPORT void ZELTParallelFor(uint64_t count, uint64_t minPerTask, const std::function<void(uint64_t, uint64_t)>& body);

// The same with at most maxWorkers ranges, and body(begin, end, worker) told
// which worker runs the range: worker is below maxWorkers, and no two calls
// with the same worker run at once, so a caller may keep scratch memory per
// worker. Range k of n is [count k / n, count (k + 1) / n).
ZELT_EXPORT void ZELTParallelFor(uint64_t count, uint64_t minPerTask, unsigned maxWorkers,
                                 const std::function<void(uint64_t, uint64_t, unsigned)>& body);

#endif
