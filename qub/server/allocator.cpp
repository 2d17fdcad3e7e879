// The server links jemalloc in its normal build. Freed pages stay with it
// while requests reuse them and go back about a second after they were
// last used, a few at a time, from a thread of the allocator's own: the
// serving thread neither waits for that nor walks the heap for it.
#include "allocator.h"

#ifdef QUB_WITH_JEMALLOC

#include <cstdio>
#include <cstring>

#include <jemalloc/jemalloc.h>

// Read by jemalloc before the first allocation.
//  dirty_decay_ms:1000  a freed page is kept a second for the next request
//                       that needs it; then it goes back (0 would give it
//                       back at once and take it again, request after
//                       request).
//  muzzy_decay_ms:0     what goes back leaves the resident set at once
//                       (MADV_DONTNEED), rather than only when the kernel
//                       runs short.
const char *malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";

void QUBAllocatorStart(void)
{
    // Started here rather than in malloc_conf, which may deadlock while the
    // allocator is first set up.
    bool bOn = true;
    int iError = mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn));
    if (iError != 0)
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s): freed "
                "memory goes back only while requests are served\n",
                strerror(iError));
}

#else

void QUBAllocatorStart(void) {}

#endif
