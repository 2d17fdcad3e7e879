// The server links jemalloc in its normal build. Freed pages stay with it
// while requests reuse them and go back within half a second of their last
// use, a few at a time, from a thread of the allocator's own: the serving
// thread neither waits for that nor walks the heap for it.
#include "allocator.h"

#ifdef QUB_WITH_JEMALLOC

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jemalloc/jemalloc.h>

// Read by jemalloc before the first allocation.
//  dirty_decay_ms:400    a freed page is kept a while (by 0.4 s it has gone
//                        back) for the next request that needs it: 0 would
//                        give it back at once and take it again, request
//                        after request; a second would leave a burst's
//                        buffers resident half a second after it.
//  muzzy_decay_ms:0      what goes back leaves the resident set at once
//                        (MADV_DONTNEED), rather than only when the kernel
//                        runs short.
//  lg_extent_max_active_fit:30
//                        a request's block may come from a freed run of any
//                        length, rather than only from one at most 64 times
//                        its size: else those runs are passed over, and the
//                        block comes from pages that went back.
const char *malloc_conf =
    "dirty_decay_ms:400,muzzy_decay_ms:0,lg_extent_max_active_fit:30";

void QUBAllocatorStart(void)
{
    // The serving thread, which calls this, takes its blocks from the first
    // arena: that one gives a freed run back at once when it joins others
    // past 8 MiB, whatever the options say. The buffers of hundreds of
    // clients writing the longest requests do, request after request: they
    // wait as the rest do.
    unsigned uiArena = 0;
    size_t uiLength = sizeof(uiArena), uiNever = SIZE_MAX;
    char acName[64];
    int iError = mallctl("thread.arena", &uiArena, &uiLength, nullptr, 0);
    if (iError == 0) {
        snprintf(acName, sizeof(acName), "arena.%u.oversize_threshold", uiArena);
        iError = mallctl(acName, nullptr, nullptr, &uiNever, sizeof(uiNever));
    }
    if (iError != 0)
        fprintf(stderr, "qub_server: the allocator's oversize threshold was not set (%s)\n",
                strerror(iError));
    // Started here rather than in malloc_conf, which may deadlock while the
    // allocator is first set up.
    bool bOn = true;
    iError = mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn));
    if (iError != 0)
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s): freed "
                "memory goes back only while requests are served\n",
                strerror(iError));
}

#else

void QUBAllocatorStart(void) {}

#endif
