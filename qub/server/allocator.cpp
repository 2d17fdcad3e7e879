// The server links jemalloc in its normal build. A freed page stays with it
// for the requests that take it again, and goes back once it has lain
// unused for a while, a few at a time: from a thread of the allocator's
// own, so that the serving thread neither waits for that nor walks the heap
// for it (it only wakes that thread). Where that thread does not run, the
// serving thread gives pages back itself, at the same pace, in slices.
#include "allocator.h"

#include <cstring>

#ifdef QUB_WITH_JEMALLOC

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jemalloc/jemalloc.h>
#include <pthread.h>
#include <unistd.h>

// Read by jemalloc before the first allocation; MALLOC_CONF, read after
// it, overrides each item.
//  dirty_decay_ms:20000  a freed page goes back within 20 s of its freeing,
//                        along jemalloc's decay curve: a few at first, most
//                        between 5 and 15 s. The pages in use swing with
//                        the requests in flight, and the pages of a swing
//                        given back would be faulted in again by the next:
//                        at 20 s, writers that pause for seconds between
//                        bursts find most of their pages still there (the
//                        decay counts pages, not their use: of those that a
//                        client frees and takes again, it gives back a
//                        tenth a second all the same).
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
// The decay time is set once: jemalloc starts an arena's decay afresh
// whenever it changes.
const char *malloc_conf = "dirty_decay_ms:20000,muzzy_decay_ms:0,lg_extent_max_active_fit:30,"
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

// Whether the allocator's thread runs.
bool ThreadRuns()
{
    bool bOn = false;
    size_t uiLength = sizeof(bOn);
    return mallctl("background_thread", &bOn, &uiLength, nullptr, 0) == 0 && bOn;
}

// Pages freed and not yet given back, in every arena.
size_t FreedPages()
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
    // Pages given back as they are freed need nobody to give them back.
    bool bTend = iDecayMs != 0;
    if (ThreadRuns())
        return bTend;
    if (!QUBAllocatorThreadWanted(getenv("MALLOC_CONF"))) {
        fprintf(stderr, "qub_server: the allocator's background thread is off (MALLOC_CONF)%s\n",
                bTend ? ": the serving thread gives freed memory back itself" : "");
        return bTend;
    }
    // Started here rather than in malloc_conf: there, a thread that cannot
    // start would fail the allocator's set-up, and every allocation with it.
    iError = StartAllocatorThread();
    if (iError == 0)
        return bTend;
    if (ThreadRuns()) {
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s), and freed "
                "memory never goes back to the system\n",
                strerror(iError));
        return false;
    }
    fprintf(stderr, "qub_server: the allocator's background thread did not start (%s)%s\n",
            strerror(iError), bTend ? ": the serving thread gives freed memory back itself" : "");
    return bTend;
}

int QUBAllocatorGiveBack(void)
{
    // The allocator's decay notes what has been freed since the last call,
    // and what has lain long enough goes back: from the allocator's thread
    // when it runs (woken for it; else it would notice pages freed while
    // the serving thread takes nothing only when it next wakes by itself,
    // up to the decay time later), else here, as far as the decay curve has
    // come since the last call and no further: called every
    // kAllocatorGiveBackMs, a hundredth of what lies freed at most (the
    // curve's steepest step).
    mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    return FreedPages() > 0 ? kAllocatorGiveBackMs : -1;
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

bool QUBAllocatorThreadWanted(const char *pszConf)
{
    static const char kName[] = "background_thread:";
    bool bWanted = true;
    for (const char *psz = pszConf; psz != nullptr && *psz != '\0';) {
        size_t uiItem = strcspn(psz, ",");
        if (uiItem >= sizeof(kName) - 1 && strncmp(psz, kName, sizeof(kName) - 1) == 0) {
            const char *pszValue = psz + sizeof(kName) - 1;
            size_t uiValue = uiItem - (sizeof(kName) - 1);
            if (uiValue == 5 && strncmp(pszValue, "false", 5) == 0)
                bWanted = false;
            else if (uiValue == 4 && strncmp(pszValue, "true", 4) == 0)
                bWanted = true;
        }
        psz += uiItem;
        if (*psz == ',')
            psz++;
    }
    return bWanted;
}
