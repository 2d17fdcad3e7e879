// Worker threads of the image operations. Work is split into contiguous
// ranges that are computed exactly as one thread would compute them, so the
// results do not depend on the number of threads.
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

#endif
