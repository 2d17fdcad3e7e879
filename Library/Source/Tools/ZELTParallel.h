// Running the library's own work on its worker threads. Work is split into
// contiguous ranges that are computed exactly as one thread would compute
// them, so the results do not depend on the number of threads
// (ZELTSetThreadCount, ZELTThreads.h). The worker threads stay alive between
// calls; a call made while another one runs (from another thread, or from a
// body) starts threads of its own.
#ifndef ZELTPARALLEL_H
#define ZELTPARALLEL_H

#include "ZELTThreads.h"

#include <cstdint>
#include <functional>

// Calls body(begin, end) over contiguous ranges covering [0, count), on up to
// ZELTGetThreadCount() threads, each range at least minPerTask long (except
// when count is smaller); returns when every range is done.
void ZELTParallelFor(uint64_t count, uint64_t minPerTask, const std::function<void(uint64_t, uint64_t)>& body);

// The same with at most maxWorkers ranges, and body(begin, end, worker) told
// which worker runs the range: worker is below maxWorkers, and no two calls
// with the same worker run at once, so a caller may keep scratch memory per
// worker. Range k of n is [count k / n, count (k + 1) / n).
void ZELTParallelFor(uint64_t count, uint64_t minPerTask, unsigned maxWorkers,
                     const std::function<void(uint64_t, uint64_t, unsigned)>& body);

// Calls body(begin, end) over the ranges [k chunk, (k + 1) chunk) covering
// [0, count) (the last one shorter), on up to ZELTGetThreadCount() threads
// that each take the next range left when they are done with one, so uneven
// ranges spread over the threads; returns when every range is done.
void ZELTParallelForChunks(uint64_t count, uint64_t chunk, const std::function<void(uint64_t, uint64_t)>& body);

#endif
