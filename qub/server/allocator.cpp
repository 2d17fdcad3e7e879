// The server links jemalloc in its normal build. A freed page stays with it
// for the requests that take it again; after a second it is handed to the
// kernel to take back whenever it runs short (under a memory limit too),
// and it leaves the resident set within 10 s more, a few at a time: from a
// thread of the allocator's own, so that the serving thread neither waits
// for that nor walks the heap for it. Where that thread does not run, the
// serving thread gives pages back itself, in slices, within 20 s of their
// freeing, without handing them over first.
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
//  dirty_decay_ms:1000   a freed page is handed to the kernel within a
//                        second (MADV_FREE). It stays in the resident set,
//                        and a request that takes it again writes it
//                        without a page fault, until the kernel runs short
//                        of memory: then the kernel takes it rather than
//                        kill a process. Kept as it was freed, it would be
//                        as good as live data to the kernel, and the server
//                        would be killed under a memory limit that its live
//                        data fits.
//  muzzy_decay_ms:10000  a page handed over leaves the resident set within
//                        10 s more (MADV_DONTNEED), along jemalloc's decay
//                        curve: a few at first, most between 3 and 7 s.
//                        The pages in use swing with the requests in
//                        flight, and the pages of a swing that left would
//                        be faulted in again by the next: writers that
//                        pause for seconds between bursts find most of
//                        their pages still there. (With a longer time,
//                        the allocator's thread gives back at once much of
//                        what it has just handed over: it steps this decay
//                        less often than it hands pages over.)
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
// The decay times are set once: jemalloc starts an arena's decay afresh
// whenever one changes.
const char *malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:10000,lg_extent_max_active_fit:30,"
                          "oversize_threshold:0";

#define QUB_TEXT(x) #x
#define QUB_STRINGIFY(x) QUB_TEXT(x)
#define QUB_ALL_ARENAS(pszName) "stats.arenas." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) "." pszName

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

bool SetThreadFlag(bool bOn)
{
    return mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn)) == 0;
}

bool ThreadFlag()
{
    bool bOn = false;
    size_t uiLength = sizeof(bOn);
    return mallctl("background_thread", &bOn, &uiLength, nullptr, 0) == 0 && bOn;
}

// Refreshes the allocator's figures.
void NewEpoch()
{
    uint64_t uiEpoch = 1;
    size_t uiLength = sizeof(uiEpoch);
    mallctl("epoch", &uiEpoch, &uiLength, &uiEpoch, uiLength);
}

// Whether the allocator's thread runs. Its flag alone does not say: it
// stays on when MALLOC_CONF asked for the thread and the system refused it,
// and while it is on, no other thread gives anything back.
bool ThreadRuns()
{
    if (!ThreadFlag())
        return false;
    NewEpoch();
    size_t uiThreads = 0, uiLength = sizeof(uiThreads);
    return mallctl("stats.background_thread.num_threads", &uiThreads, &uiLength, nullptr, 0) == 0 &&
           uiThreads > 0;
}

// Starts the allocator's thread: 0, or why it did not start.
int StartAllocatorThread()
{
    // Set on from on does nothing: a thread refused at start is asked for
    // afresh.
    SetThreadFlag(false);
    if (SetThreadFlag(true) && ThreadRuns())
        return 0;
    // It stays marked on when its thread failed to start.
    SetThreadFlag(false);
    // jemalloc says only EFAULT, whatever stopped it: the system says why.
    int iWhy = ThreadsRefused();
    return iWhy != 0 ? iWhy : EFAULT;
}

// A decay time of new arenas (ms; -1: never).
ssize_t DecayMs(const char *pszName)
{
    ssize_t iMs = 0;
    size_t uiLength = sizeof(iMs);
    return mallctl(pszName, &iMs, &uiLength, nullptr, 0) == 0 ? iMs : 0;
}

size_t AllArenas(const char *pszName)
{
    size_t uiPages = 0, uiLength = sizeof(uiPages);
    return mallctl(pszName, &uiPages, &uiLength, nullptr, 0) == 0 ? uiPages : 0;
}

// Pages freed in every arena that have yet to leave the resident set and
// will: those kept as freed, unless they never go, and those handed to the
// kernel, unless they go only when it takes them.
size_t PagesToGiveBack()
{
    NewEpoch();
    size_t uiPages = 0;
    if (DecayMs("arenas.dirty_decay_ms") >= 0)
        uiPages += AllArenas(QUB_ALL_ARENAS("pdirty"));
    if (DecayMs("arenas.muzzy_decay_ms") >= 0)
        uiPages += AllArenas(QUB_ALL_ARENAS("pmuzzy"));
    return uiPages;
}

// Sets a decay time of every arena, and of arenas yet to come, unless
// MALLOC_CONF sets it (pszName: "dirty_decay_ms" or "muzzy_decay_ms").
void SetDecayUnlessConfSets(const char *pszName, ssize_t iMs)
{
    if (QUBAllocatorConfSets(getenv("MALLOC_CONF"), pszName))
        return;
    char acName[64];
    snprintf(acName, sizeof(acName), "arenas.%s", pszName);
    mallctl(acName, nullptr, nullptr, &iMs, sizeof(iMs));
    unsigned uiArenas = 0;
    size_t uiLength = sizeof(uiArenas);
    mallctl("arenas.narenas", &uiArenas, &uiLength, nullptr, 0);
    // Arenas not made yet refuse it; they take the default above.
    for (unsigned i = 0; i < uiArenas; i++) {
        snprintf(acName, sizeof(acName), "arena.%u.%s", i, pszName);
        mallctl(acName, nullptr, nullptr, &iMs, sizeof(iMs));
    }
}

// Where the serving thread gives back, freed pages go back at once along
// one slow curve: handed over first, after a second, a slice would hand
// over a third of a large free at once, and each slice would both hand
// over and give back.
void GiveBackAtTheServingThreadsPace()
{
    SetDecayUnlessConfSets("dirty_decay_ms", kServingThreadDecayMs);
    SetDecayUnlessConfSets("muzzy_decay_ms", 0);
}

// Logs where freed memory does not go back as it should: false when
// nothing is left for the serving thread to do.
bool SayWhereFreedMemoryGoes(bool bThread)
{
    ssize_t iDirtyMs = DecayMs("arenas.dirty_decay_ms");
    ssize_t iMuzzyMs = DecayMs("arenas.muzzy_decay_ms");
    if (iDirtyMs < 0) {
        fprintf(stderr, "qub_server: freed memory never goes back to the system "
                        "(the allocator's dirty_decay_ms is -1)\n");
        return false;
    }
    if (iMuzzyMs < 0)
        fprintf(stderr, "qub_server: freed memory goes back to the system only when it runs "
                        "short (the allocator's muzzy_decay_ms is -1)\n");
    else if (!bThread && iDirtyMs + iMuzzyMs > kAllocatorQuietMs)
        fprintf(stderr,
                "qub_server: freed memory that has not gone back %d s after the last request "
                "stays until the next (the allocator's decay times add up to %zd ms)\n",
                kAllocatorQuietMs / 1000, iDirtyMs + iMuzzyMs);
    // Pages given back as they are freed need nobody to give them back.
    return iDirtyMs > 0 || iMuzzyMs > 0;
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

    if (DecayMs("arenas.dirty_decay_ms") < 0)
        return SayWhereFreedMemoryGoes(false);
    const char *pszServingThread = ": the serving thread gives freed memory back itself";
    if (!QUBAllocatorThreadWanted(getenv("MALLOC_CONF"))) {
        GiveBackAtTheServingThreadsPace();
        bool bTend = SayWhereFreedMemoryGoes(false);
        fprintf(stderr, "qub_server: the allocator's background thread is off (MALLOC_CONF)%s\n",
                bTend ? pszServingThread : "");
        return bTend;
    }
    // Started here rather than in malloc_conf: there, a thread that cannot
    // start would fail the allocator's set-up, and every allocation with it.
    // Once it runs, it wakes by itself for what the serving thread frees;
    // woken by the serving thread too, it would step its decay out of turn
    // and give back at once what it has just handed over.
    iError = ThreadRuns() ? 0 : StartAllocatorThread();
    if (iError == 0) {
        SayWhereFreedMemoryGoes(true);
        return false;
    }
    if (ThreadFlag()) {
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s), and freed "
                "memory never goes back to the system\n",
                strerror(iError));
        return false;
    }
    GiveBackAtTheServingThreadsPace();
    bool bTend = SayWhereFreedMemoryGoes(false);
    fprintf(stderr, "qub_server: the allocator's background thread did not start (%s)%s\n",
            strerror(iError), bTend ? pszServingThread : "");
    return bTend;
}

int QUBAllocatorGiveBack(void)
{
    // The allocator's decay notes what has been freed since the last call,
    // and what has lain long enough is handed over or goes back, as far as
    // the decay curves have come since the last call and no further. The
    // transport stops calling kAllocatorQuietMs after the last request.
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

namespace {

// Calls pfnValue(value, length) for each item of a jemalloc option string
// that sets pszName, in turn.
template <typename Fn>
void ForEachSetting(const char *pszConf, const char *pszName, Fn pfnValue)
{
    const size_t uiName = strlen(pszName);
    for (const char *psz = pszConf; psz != nullptr && *psz != '\0';) {
        size_t uiItem = strcspn(psz, ",");
        if (uiItem > uiName && strncmp(psz, pszName, uiName) == 0 && psz[uiName] == ':')
            pfnValue(psz + uiName + 1, uiItem - uiName - 1);
        psz += uiItem;
        if (*psz == ',')
            psz++;
    }
}

} // namespace

bool QUBAllocatorThreadWanted(const char *pszConf)
{
    bool bWanted = true;
    ForEachSetting(pszConf, "background_thread", [&bWanted](const char *pszValue, size_t uiValue) {
        if (uiValue == 5 && strncmp(pszValue, "false", 5) == 0)
            bWanted = false;
        else if (uiValue == 4 && strncmp(pszValue, "true", 4) == 0)
            bWanted = true;
    });
    return bWanted;
}

bool QUBAllocatorConfSets(const char *pszConf, const char *pszName)
{
    bool bSets = false;
    ForEachSetting(pszConf, pszName, [&bSets](const char *, size_t) { bSets = true; });
    return bSets;
}
