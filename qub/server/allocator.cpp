// The server links jemalloc in its normal build. A freed page stays with it
// for the requests that take it again, and goes back once it has lain
// unused for a while, a few at a time: from a thread of the allocator's
// own, so that the serving thread neither waits for that nor walks the heap
// for it (it only wakes that thread). Where that thread does not run, the
// serving thread gives pages back itself, at the same pace, in slices. Near
// a memory limit, or when the machine runs short, nothing freed is kept: a
// kept page is as good as live data to the kernel, which would kill the
// server rather than take it.
#include "allocator.h"

#include <cstring>

#ifdef QUB_WITH_JEMALLOC

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <string>

#include <fcntl.h>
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
//                        (MADV_DONTNEED). Handed to the kernel lazily
//                        first (MADV_FREE), pages would be given back at
//                        once all the same, many of them, whenever the
//                        allocator's thread notes them in a pass that does
//                        not step that decay: those of a client that pauses
//                        a second, and a large value's old copy, would be
//                        faulted in again.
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

// ---- near a memory limit -------------------------------------------------------------

// Within this of a limit, nothing freed is kept: the requests of a tenth of
// a second, between two looks, would have to take more than that.
const uint64_t kTightBytes = uint64_t(128) << 20;

// A whole number from the start of a file (0 when there is none; UINT64_MAX
// for "max").
uint64_t NumberIn(const std::string &sPath)
{
    char ac[64] = {};
    int iFD = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFD < 0)
        return 0;
    ssize_t iRead = read(iFD, ac, sizeof(ac) - 1);
    close(iFD);
    if (iRead <= 0)
        return 0;
    if (strncmp(ac, "max", 3) == 0)
        return UINT64_MAX;
    return strtoull(ac, nullptr, 10);
}

// Where the memory cgroup hierarchies are mounted ("" where not).
struct CgroupMounts {
    std::string sV1, sV2;
    CgroupMounts()
    {
        FILE *psMounts = fopen("/proc/self/mounts", "re");
        char acDevice[256], acPath[4096], acType[64], acOptions[4096];
        while (psMounts != nullptr && fscanf(psMounts, "%255s %4095s %63s %4095s %*d %*d", acDevice,
                                             acPath, acType, acOptions) == 4) {
            if (strcmp(acType, "cgroup2") == 0 && sV2.empty())
                sV2 = acPath;
            else if (strcmp(acType, "cgroup") == 0 && sV1.empty() &&
                     (strstr(acOptions, ",memory") != nullptr ||
                      strncmp(acOptions, "memory", 6) == 0))
                sV1 = acPath;
        }
        if (psMounts != nullptr)
            fclose(psMounts);
    }
};

// The limit less the use of a memory cgroup and of each above it, the
// least of them; UINT64_MAX where none is limited.
uint64_t CgroupHeadroom(const std::string &sMount, std::string sPath, bool bV2)
{
    uint64_t uiLeast = UINT64_MAX;
    for (;;) {
        std::string sDir = sMount + sPath;
        uint64_t uiLimit, uiUse;
        if (bV2) {
            uiLimit = std::min(NumberIn(sDir + "/memory.max"), NumberIn(sDir + "/memory.high"));
            uiUse = NumberIn(sDir + "/memory.current");
        } else {
            uiLimit = NumberIn(sDir + "/memory.limit_in_bytes");
            uiUse = NumberIn(sDir + "/memory.usage_in_bytes");
        }
        // The root has no limit of its own (0: no file).
        if (uiLimit != 0)
            uiLeast = std::min(uiLeast, uiLimit > uiUse ? uiLimit - uiUse : 0);
        size_t uiAt = sPath.find_last_of('/');
        if (sPath.empty() || uiAt == std::string::npos || sPath == "/")
            return uiLeast;
        sPath.erase(uiAt == 0 ? 1 : uiAt);
    }
}

// Bytes the server may still take before the kernel has to take memory
// back from it: the least of the machine's available memory and the
// headroom of its memory cgroup (either version), looked up afresh, as the
// server may be moved.
uint64_t Headroom()
{
    static const CgroupMounts sMounts;
    uint64_t uiLeast = UINT64_MAX;
    FILE *psInfo = fopen("/proc/meminfo", "re");
    char acLine[4096];
    while (psInfo != nullptr && fgets(acLine, sizeof(acLine), psInfo) != nullptr)
        if (strncmp(acLine, "MemAvailable:", 13) == 0)
            uiLeast = strtoull(acLine + 13, nullptr, 10) * 1024;
    if (psInfo != nullptr)
        fclose(psInfo);
    FILE *psGroups = fopen("/proc/self/cgroup", "re");
    while (psGroups != nullptr && fgets(acLine, sizeof(acLine), psGroups) != nullptr) {
        acLine[strcspn(acLine, "\n")] = '\0';
        // "ID:controllers:path"; cgroup2: "0::path".
        char *pszControllers = strchr(acLine, ':');
        char *pszPath = pszControllers ? strchr(pszControllers + 1, ':') : nullptr;
        if (pszPath == nullptr)
            continue;
        *pszPath++ = '\0';
        std::string sControllers = std::string(",") + (pszControllers + 1) + ",";
        if (sControllers == ",," && !sMounts.sV2.empty())
            uiLeast = std::min(uiLeast, CgroupHeadroom(sMounts.sV2, pszPath, true));
        else if (sControllers.find(",memory,") != std::string::npos && !sMounts.sV1.empty())
            uiLeast = std::min(uiLeast, CgroupHeadroom(sMounts.sV1, pszPath, false));
    }
    if (psGroups != nullptr)
        fclose(psGroups);
    return uiLeast;
}

uint64_t (*pfnHeadroom)(void) = Headroom;

// Gives back everything freed, in every arena, on a thread of its own
// where the allocator's thread runs.
class Purger {
public:
    // Starts the thread: false where it does not start.
    bool Start()
    {
        m_bThread = pthread_create(&m_sThread, nullptr, Run, this) == 0;
        if (m_bThread)
            pthread_detach(m_sThread);
        return m_bThread;
    }
    // Has it done, on its thread when it has one, else here.
    void Purge()
    {
        if (!m_bThread) {
            PurgeAll();
            return;
        }
        pthread_mutex_lock(&m_sMutex);
        m_bWanted = true;
        pthread_cond_signal(&m_sWanted);
        pthread_mutex_unlock(&m_sMutex);
    }

private:
    static void PurgeAll()
    {
        mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
    }
    static void *Run(void *pv)
    {
        Purger *ps = static_cast<Purger *>(pv);
        pthread_mutex_lock(&ps->m_sMutex);
        for (;;) {
            while (!ps->m_bWanted)
                pthread_cond_wait(&ps->m_sWanted, &ps->m_sMutex);
            ps->m_bWanted = false;
            pthread_mutex_unlock(&ps->m_sMutex);
            PurgeAll();
            pthread_mutex_lock(&ps->m_sMutex);
        }
        return nullptr;
    }

    pthread_t m_sThread{};
    bool m_bThread = false, m_bWanted = false;
    pthread_mutex_t m_sMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_sWanted = PTHREAD_COND_INITIALIZER;
};

Purger sPurger;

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
        bool bTend = SayWhereFreedMemoryGoes(false);
        fprintf(stderr, "qub_server: the allocator's background thread is off (MALLOC_CONF)%s\n",
                bTend ? pszServingThread : "");
        return bTend;
    }
    // Started here rather than in malloc_conf: there, a thread that cannot
    // start would fail the allocator's set-up, and every allocation with it.
    iError = ThreadRuns() ? 0 : StartAllocatorThread();
    if (iError == 0) {
        // Near a limit, everything freed goes back at once, from a thread
        // beside the allocator's; where that does not start, from the
        // serving thread.
        sPurger.Start();
        return SayWhereFreedMemoryGoes(true);
    }
    if (ThreadFlag()) {
        fprintf(stderr,
                "qub_server: the allocator's background thread did not start (%s), and freed "
                "memory never goes back to the system\n",
                strerror(iError));
        return false;
    }
    bool bTend = SayWhereFreedMemoryGoes(false);
    fprintf(stderr, "qub_server: the allocator's background thread did not start (%s)%s\n",
            strerror(iError), bTend ? pszServingThread : "");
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
    // curve's steepest step). Near a limit, all of it goes back. The
    // transport stops calling kAllocatorQuietMs after the last request.
    mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    if (PagesToGiveBack() == 0)
        return -1;
    if (pfnHeadroom() < kTightBytes)
        sPurger.Purge();
    return kAllocatorGiveBackMs;
}

void QUBAllocatorSetHeadroom(uint64_t (*pfn)(void))
{
    pfnHeadroom = pfn ? pfn : Headroom;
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

void QUBAllocatorSetHeadroom(uint64_t (*)(void)) {}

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
