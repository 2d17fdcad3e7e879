// The server links jemalloc in its normal build. Freed pages stay with it
// while the serving thread keeps taking memory, and go back, a few at a time,
// once it has stopped: from a thread of the allocator's own, so that the
// serving thread neither waits for that nor walks the heap for it. Where that
// thread cannot start, the serving thread gives them back itself.
#include "allocator.h"

#ifdef QUB_WITH_JEMALLOC

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <jemalloc/jemalloc.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

// Read by jemalloc before the first allocation; MALLOC_CONF, read after
// it, overrides each item.
//  dirty_decay_ms:20000  while the serving thread keeps taking memory, a
//                        freed page goes back only once it has lain unused
//                        for a while (by 20 s it has): the number of pages
//                        in use swings with the requests in flight, and
//                        with a shorter time the pages of each swing would
//                        go back and be faulted in again at the next (at
//                        10 s, hundreds of writers that send in bursts half
//                        a second apart still fault some in).
//                        Once it stops, QUBAllocatorGiveBack shortens it.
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
const char *malloc_conf = "dirty_decay_ms:20000,muzzy_decay_ms:0,lg_extent_max_active_fit:30,"
                          "oversize_threshold:0";

#define QUB_TEXT(x) #x
#define QUB_STRINGIFY(x) QUB_TEXT(x)

namespace {

// The serving thread is busy while it takes in a second as much memory as
// the freed pages hold (and 1 MiB at least), and quiet once it has taken
// less for kQuietAfterMs: longer than the pauses between the bursts of a
// busy client (a second). Quiet, what has lain unused goes back within
// kQuietDecayMs, before the next burst would keep it: at that pace, most of
// it would not have been taken again in a second anyway.
const uint64_t kBusyBytesPerSecond = 1u << 20;
const int64_t kQuietAfterMs = 1200;
const ssize_t kQuietDecayMs = 250;

int64_t NowMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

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

// Bytes freed and not yet given back, in every arena; 0 when unknown.
uint64_t FreedBytes()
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
    return static_cast<uint64_t>(uiDirty + uiMuzzy) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// How fast what has lain unused goes back, by how busy the serving thread
// is; all of it the serving thread's.
struct Pace {
    ssize_t iBusyDecayMs = 0;     // 0: one pace only
    ssize_t iDecayMs = 0;         // the arenas' now
    const uint64_t *puiTaken = nullptr;  // what the serving thread has allocated so far
    uint64_t uiTakenThen = 0;
    int64_t iThenMs = 0;          // when last looked at; 0: since the chore last ended
    int64_t iBusyUntilMs = 0;
};
Pace sPace;

// Every arena's decay time, and that of arenas yet to come.
void SetDecay(ssize_t iDecayMs)
{
    mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &iDecayMs, sizeof(iDecayMs));
    unsigned uiArenas = 0;
    size_t uiLength = sizeof(uiArenas), auiMib[3], uiMibLength = 3;
    if (mallctl("arenas.narenas", &uiArenas, &uiLength, nullptr, 0) != 0 ||
        mallctlnametomib("arena.0.dirty_decay_ms", auiMib, &uiMibLength) != 0)
        return;
    // Arenas not made yet refuse it.
    for (unsigned i = 0; i < uiArenas; i++) {
        auiMib[1] = i;
        mallctlbymib(auiMib, uiMibLength, nullptr, nullptr, &iDecayMs, sizeof(iDecayMs));
    }
    sPace.iDecayMs = iDecayMs;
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
    // Two paces when the busy one is the longer.
    uiLength = sizeof(sPace.puiTaken);
    if (iDecayMs > kQuietDecayMs &&
        mallctl("thread.allocatedp", &sPace.puiTaken, &uiLength, nullptr, 0) == 0) {
        sPace.iBusyDecayMs = iDecayMs;
        sPace.iDecayMs = iDecayMs;
        sPace.uiTakenThen = *sPace.puiTaken;
    }
    // Started here rather than in malloc_conf, which may deadlock while the
    // allocator is first set up.
    iError = StartAllocatorThread();
    if (iError == 0)
        return sPace.iBusyDecayMs > 0;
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
    int64_t iNowMs = NowMs();
    uint64_t uiFreed = FreedBytes();
    if (sPace.iBusyDecayMs > 0) {
        // Since it last ended, the thread has taken memory only for the
        // requests that started it again, a moment ago.
        int64_t iSpanMs = sPace.iThenMs == 0 ? kAllocatorGiveBackMs
                                             : std::max<int64_t>(iNowMs - sPace.iThenMs, 1);
        uint64_t uiTaken = *sPace.puiTaken - sPace.uiTakenThen;
        uint64_t uiBusy = std::max<uint64_t>(uiFreed, kBusyBytesPerSecond);
        if (uiTaken * 1000 >= uiBusy * static_cast<uint64_t>(iSpanMs))
            sPace.iBusyUntilMs = iNowMs + kQuietAfterMs;
        sPace.uiTakenThen = *sPace.puiTaken;
        sPace.iThenMs = iNowMs;
        ssize_t iDecayMs = iNowMs < sPace.iBusyUntilMs ? sPace.iBusyDecayMs : kQuietDecayMs;
        if (iDecayMs != sPace.iDecayMs)
            SetDecay(iDecayMs);
    }
    // What has lain unused long enough goes (or, when the allocator has a
    // thread of its own, that thread is told of it).
    mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    if (uiFreed > 0 || iNowMs < sPace.iBusyUntilMs)
        return kAllocatorGiveBackMs;
    sPace.iThenMs = 0;
    return -1;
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
