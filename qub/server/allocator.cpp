// The server links jemalloc in its normal build. Freed pages stay with it
// while requests reuse them and go back within a few seconds of their last
// use, a few at a time, from a thread of the allocator's own: the serving
// thread neither waits for that nor walks the heap for it. Where that thread
// cannot start, the serving thread gives them back at the same pace itself.
#include "allocator.h"

#ifdef QUB_WITH_JEMALLOC

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jemalloc/jemalloc.h>
#include <pthread.h>

// Read by jemalloc before the first allocation; MALLOC_CONF, read after
// it, overrides each item.
//  dirty_decay_ms:3000   a freed page is kept a while (by 3 s it has gone
//                        back) for the next request that needs it: bursts
//                        a second apart find their pages still there,
//                        and a burst's pages have left 5 s after it.
//  muzzy_decay_ms:0      what goes back leaves the resident set at once
//                        (MADV_DONTNEED), rather than only when the kernel
//                        runs short.
//  lg_extent_max_active_fit:30
//                        a request's block may come from a freed run of any
//                        length, rather than only from one at most 64 times
//                        its size: else those runs are passed over, and the
//                        block comes from pages that went back.
//  oversize_threshold:0  blocks of 8 MiB and more (a property value may
//                        take 16 MiB) come from the thread's own arena and
//                        are kept as the rest are, rather than from one
//                        that gives them back the moment they are freed:
//                        each change of such a value would fault all its
//                        pages in again.
const char *malloc_conf = "dirty_decay_ms:3000,muzzy_decay_ms:0,lg_extent_max_active_fit:30,"
                          "oversize_threshold:0";

#define QUB_TEXT(x) #x
#define QUB_STRINGIFY(x) QUB_TEXT(x)

namespace {

void *Nothing(void *)
{
    return nullptr;
}

// Why no thread can be started now (an errno value), or 0.
int ThreadsRefused()
{
    pthread_t sThread;
    int iError = pthread_create(&sThread, nullptr, Nothing, nullptr);
    if (iError == 0)
        pthread_join(sThread, nullptr);
    return iError;
}

// Starts the allocator's thread: 0, or why it did not start.
int StartAllocatorThread()
{
    bool bOn = true;
    int iError = mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn));
    if (iError == 0)
        return 0;
    // It stays marked on when its thread failed to start, and while it is,
    // no other thread gives anything back.
    bool bOff = false;
    mallctl("background_thread", nullptr, nullptr, &bOff, sizeof(bOff));
    // jemalloc says only EFAULT, whatever stopped it: the system says why.
    int iWhy = ThreadsRefused();
    return iWhy != 0 ? iWhy : iError;
}

// Pages freed and not yet given back, in every arena; 0 when unknown.
size_t PagesToGiveBack()
{
    uint64_t uiEpoch = 1;
    size_t uiLength = sizeof(uiEpoch);
    if (mallctl("epoch", &uiEpoch, &uiLength, &uiEpoch, uiLength) != 0)
        return 0;
    size_t uiDirty = 0, uiMuzzy = 0;
    uiLength = sizeof(size_t);
    mallctl("stats.arenas." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".pdirty", &uiDirty, &uiLength,
            nullptr, 0);
    uiLength = sizeof(size_t);
    mallctl("stats.arenas." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".pmuzzy", &uiMuzzy, &uiLength,
            nullptr, 0);
    return uiDirty + uiMuzzy;
}

}  // namespace

bool QUBAllocatorStart(void)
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

    ssize_t iDecayMs = 0;
    uiLength = sizeof(iDecayMs);
    if (mallctl("arenas.dirty_decay_ms", &iDecayMs, &uiLength, nullptr, 0) == 0 &&
        iDecayMs < 0) {
        fprintf(stderr, "qub_server: freed memory never goes back to the system "
                        "(the allocator's dirty_decay_ms is -1)\n");
        return false;
    }
    // Started here rather than in malloc_conf, which may deadlock while the
    // allocator is first set up.
    iError = StartAllocatorThread();
    if (iError == 0)
        return false;
    bool bOn = true;
    uiLength = sizeof(bOn);
    if (mallctl("background_thread", &bOn, &uiLength, nullptr, 0) != 0 || bOn) {
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s), and freed "
                "memory never goes back to the system\n",
                strerror(iError));
        return false;
    }
    fprintf(stderr,
            "qub_server: the allocator's background thread did not start (%s): the serving "
            "thread gives freed memory back itself\n",
            strerror(iError));
    return true;
}

int QUBAllocatorGiveBack(void)
{
    // What has been free long enough goes, at the pace the allocator's
    // thread would give it back.
    mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    return PagesToGiveBack() > 0 ? kAllocatorGiveBackMs : -1;
}

#else

bool QUBAllocatorStart(void)
{
    return false;
}

int QUBAllocatorGiveBack(void)
{
    return -1;
}

#endif
