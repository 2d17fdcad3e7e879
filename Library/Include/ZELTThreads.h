// Worker threads of the image operations. Work is split into contiguous
// ranges that are computed exactly as one thread would compute them, so the
// results do not depend on the number of threads.
#ifndef ZELTTHREADS_H
#define ZELTTHREADS_H

#include "ZELTExport.h"

// Threads the image operations may use; 0 (the default) uses every core.
ZELT_EXPORT void ZELTSetThreadCount(unsigned count);
// The number of threads the image operations use now (at least 1).
ZELT_EXPORT unsigned ZELTGetThreadCount();

#endif
