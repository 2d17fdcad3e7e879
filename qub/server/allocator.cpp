// The server links jemalloc in its normal build. Freed pages stay with it
// while the serving thread keeps taking memory, and go back, a few at a time,
// once it has stopped: from a thread of the allocator's own, so that the
// serving thread neither waits for that nor walks the heap for it. Where that
// thread cannot start, the serving thread gives them back itself.
#include "allocator.h"

#include <algorithm>

#ifdef QUB_WITH_JEMALLOC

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
//                        Once it has stopped, it is shortened (QUBGiveBackPace).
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

// What the serving thread's looks keep: its pace, the decay time set, and
// what it had taken at the last look.
struct Tending {
    QUBGiveBackPace sPace{0};
    bool bTwoPaces = false;
    long lDecayMs = 0;
    const uint64_t *puiTaken = nullptr; // what the serving thread has allocated so far
    uint64_t uiTakenThen = 0;
    bool bFirst = true; // no look since the last that found nothing to do
};
Tending sTending;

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
    sTending.lDecayMs = iDecayMs;
}

} // namespace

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
    if (mallctl("arenas.dirty_decay_ms", &iDecayMs, &uiLength, nullptr, 0) == 0 && iDecayMs < 0) {
        fprintf(stderr, "qub_server: freed memory never goes back to the system "
                        "(the allocator's dirty_decay_ms is -1)\n");
        return false;
    }
    // Two paces when the busy one is the longer.
    uiLength = sizeof(sTending.puiTaken);
    if (iDecayMs > QUBGiveBackPace::kQuietDecayMs &&
        mallctl("thread.allocatedp", &sTending.puiTaken, &uiLength, nullptr, 0) == 0) {
        sTending.sPace = QUBGiveBackPace(iDecayMs);
        sTending.bTwoPaces = true;
        sTending.lDecayMs = iDecayMs;
        sTending.uiTakenThen = *sTending.puiTaken;
    }
    // Started here rather than in malloc_conf, which may deadlock while the
    // allocator is first set up.
    iError = StartAllocatorThread();
    if (iError == 0)
        return sTending.bTwoPaces;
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
    Tending &sT = sTending;
    if (sT.bTwoPaces) {
        uint64_t uiTaken = *sT.puiTaken;
        long lDecayMs = sT.sPace.Look(iNowMs, uiTaken - sT.uiTakenThen, uiFreed, sT.bFirst);
        sT.uiTakenThen = uiTaken;
        sT.bFirst = false;
        if (lDecayMs != sT.lDecayMs)
            SetDecay(lDecayMs);
    }
    // What has lain unused long enough goes (or, when the allocator has a
    // thread of its own, that thread is told of it).
    if (sT.bTwoPaces && uiFreed > 0 && sT.sPace.Sweep(iNowMs))
        mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
    else
        mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    if (uiFreed > 0 || sT.sPace.Busy(iNowMs))
        return kAllocatorGiveBackMs;
    sT.bFirst = true;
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

long QUBGiveBackPace::Look(int64_t iNowMs, uint64_t uiTakenBytes, uint64_t uiFreedBytes,
                           bool bFirst)
{
    int64_t iSpanMs = bFirst ? kAllocatorGiveBackMs : std::max<int64_t>(iNowMs - m_iLastMs, 1);
    m_iLastMs = iNowMs;
    uint64_t uiBusyBytes = std::max(uiFreedBytes, kBusyBytesPerSecond);
    if (uiTakenBytes * 1000 >= uiBusyBytes * static_cast<uint64_t>(iSpanMs))
        m_iBusyUntilMs = iNowMs + kQuietAfterMs;
    return Busy(iNowMs) ? m_lBusyDecayMs : kQuietDecayMs;
}
