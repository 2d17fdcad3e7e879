// The server links jemalloc in its normal build. A freed page stays with it
// for the requests that take it again, and goes back once it has lain
// unused for a while, a few at a time: from a thread of the allocator's
// own, so that the serving thread neither waits for that nor walks the heap
// for it (it only wakes that thread). Where that thread does not run, the
// serving thread gives pages back itself, at the same pace, in slices.
// Under a memory limit, or while the machine runs short, freed pages are
// handed to the kernel lazily instead, for it to take when it needs them.
#include "allocator.h"

#include <cstring>

#ifdef QUB_WITH_JEMALLOC

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <cinttypes>

#include <jemalloc/jemalloc.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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
// The decay times change only where the memory around the server does
// (see Look()): jemalloc starts an arena's decay afresh whenever they do.
#define QUB_DIRTY_DECAY_MS 20000
#define QUB_TEXT(x) #x
#define QUB_STRINGIFY(x) QUB_TEXT(x)
#define QUB_DECAYS "dirty_decay_ms:" QUB_STRINGIFY(QUB_DIRTY_DECAY_MS) ",muzzy_decay_ms:0"
const char *malloc_conf = QUB_DECAYS ",lg_extent_max_active_fit:30,oversize_threshold:0";
#define QUB_ALL_ARENAS(pszName) "stats.arenas." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) "." pszName

namespace {

const ssize_t kDirtyDecayMs = QUB_DIRTY_DECAY_MS;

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

// ---- under a memory limit ------------------------------------------------------------

// Under a memory limit, or while the machine runs short, a freed page kept
// as it was is as good as live data to the kernel, which would kill the
// server rather than take it; and whoever takes the memory (the server's
// clients drawing into their buffers, a program starting beside it) may
// take it faster than anyone could give it back. There, freed pages are
// handed to the kernel lazily (MADV_FREE) and never given back otherwise
// (muzzy_decay_ms -1): the kernel takes them by itself when it needs them,
// before it would kill anyone, and where nobody does they stay in place for
// the requests that take them again, at no page fault. Until a page is
// handed over, nobody can take it: the allocator's thread hands over at its
// next pass whatever was freed kLazyDirtyDecayMs before (its passes come at
// most every 100 ms, and each madvise() takes its time: 375 MiB freed in
// runs of 16 KiB take about half a second here). The serving thread, where
// it gives back itself, hands pages over along the usual decay, in the same
// slices as ever. Page cache charged to the cgroup is no matter: the kernel
// takes it back as freely. Where MALLOC_CONF sets a decay time, the server
// keeps what it says.
const ssize_t kLazyDirtyDecayMs = 50;
// The allocator's clock goes by the kernel's ticks (4 ms at 250 Hz).
const int kStepAfterAChangeMs = 10;
// How often, while the server serves or keeps pages handed over lazily, it
// looks at the memory around it; a write to a limit file makes it look at
// once.
const int64_t kLookMs = 1000;
// The machine runs short below a sixteenth of its memory available, and has
// room again above an eighth.
const uint64_t kShortPart = 16, kRoomPart = 8;
// Back out of a limit, pages handed over lazily go back within
// kLeavingDecayMs from the allocator's thread (at its next pass, many of
// them: jemalloc starts a decay afresh when its time changes), and so do
// those it hands over from then on, freed pages being given back as before
// all the same: at a muzzy decay of 0, whatever thread takes a step of the
// decay would give back any page handed over lazily, the serving thread
// too. Where the serving thread gives back itself, they go along the usual
// decay, in its slices, and the last of them, at most kLastLazyPages, at
// once.
const ssize_t kLeavingDecayMs = 1000;
const size_t kLastLazyPages = 2048;

enum class Keeping { kAsFreed, kLazily, kLeaving };

bool bOwnDecay = false; // the decay times are malloc_conf's
bool bThread = false;   // the allocator's thread runs
Keeping eKeeping = Keeping::kAsFreed;
int64_t iLookedMs = 0;

// Notices of writes to the limit files read last (inotify; -1 where none
// could be made), and the files watched.
int iNotices = -1;
std::vector<std::string> asWatched;
std::vector<int> aiWatches;

QUBMemoryFigures ReadFigures()
{
    static QUBMemoryReader sReader;
    return sReader.Read();
}

QUBMemoryFigures (*pfnFigures)(void) = ReadFigures;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sets a decay time ("dirty" or "muzzy") of every arena, and of those yet
// to come. Set on an arena, it starts that arena's decay afresh: set only
// when it changes.
void SetDecay(const char *pszWhich, ssize_t iMs)
{
    char acName[64];
    snprintf(acName, sizeof(acName), "arenas.%s_decay_ms", pszWhich);
    mallctl(acName, nullptr, nullptr, &iMs, sizeof(iMs));
    unsigned uiArenas = 0;
    size_t uiLength = sizeof(uiArenas);
    if (mallctl("arenas.narenas", &uiArenas, &uiLength, nullptr, 0) != 0)
        return;
    // Arenas not made yet refuse it.
    for (unsigned i = 0; i < uiArenas; i++) {
        snprintf(acName, sizeof(acName), "arena.%u.%s_decay_ms", i, pszWhich);
        mallctl(acName, nullptr, nullptr, &iMs, sizeof(iMs));
    }
}

uint64_t MiB(uint64_t ui64Bytes)
{
    return ui64Bytes >> 20;
}

// Pages handed to the kernel lazily, in every arena.
size_t LazyPages()
{
    NewEpoch();
    return AllArenas(QUB_ALL_ARENAS("pmuzzy"));
}

// Has writes to these files noticed, and to no other.
void WatchLimitFiles(const std::vector<std::string> &asFiles)
{
    if (iNotices < 0 || asFiles == asWatched)
        return;
    for (int iWatch : aiWatches)
        inotify_rm_watch(iNotices, iWatch);
    aiWatches.clear();
    for (const std::string &sFile : asFiles) {
        int iWatch = inotify_add_watch(iNotices, sFile.c_str(), IN_MODIFY);
        if (iWatch >= 0)
            aiWatches.push_back(iWatch);
    }
    asWatched = asFiles;
}

// Whether a limit file was written (or went) since the last call.
bool TakeNotices()
{
    if (iNotices < 0)
        return false;
    bool bAny = false;
    char acEvents[4096];
    for (;;) {
        ssize_t iRead = read(iNotices, acEvents, sizeof(acEvents));
        if (iRead > 0) {
            bAny = true;
            continue;
        }
        if (iRead < 0 && errno == EINTR)
            continue;
        return bAny;
    }
}

// Whether freed memory goes to the kernel lazily: under a memory limit
// below the machine's memory, or while the machine runs short.
bool Lazily(const QUBMemoryFigures &sNow, bool bWas)
{
    uint64_t ui64Total = sNow.ui64Total != 0 ? sNow.ui64Total : UINT64_MAX;
    if (sNow.ui64Limit < ui64Total)
        return true;
    if (sNow.ui64Total == 0 || sNow.ui64Available == UINT64_MAX)
        return false;
    return sNow.ui64Available < sNow.ui64Total / (bWas ? kRoomPart : kShortPart);
}

// Looks at the memory around the server and keeps freed memory to suit:
// true when freed memory has just begun to go to the kernel lazily.
bool Look()
{
    QUBMemoryFigures sNow = pfnFigures();
    WatchLimitFiles(sNow.asLimitFiles);
    bool bLazily = Lazily(sNow, eKeeping == Keeping::kLazily);
    if (bLazily && eKeeping != Keeping::kLazily) {
        SetDecay("muzzy", -1);
        if (bThread)
            SetDecay("dirty", kLazyDirtyDecayMs);
        eKeeping = Keeping::kLazily;
        if (sNow.ui64Limit != UINT64_MAX)
            fprintf(stderr,
                    "qub_server: freed memory goes to the kernel lazily, which takes it back "
                    "when it runs short (a memory limit of %" PRIu64 " MiB on %s)\n",
                    MiB(sNow.ui64Limit), sNow.sLimitAt.c_str());
        else
            fprintf(stderr,
                    "qub_server: freed memory goes to the kernel lazily, which takes it back "
                    "when it runs short (%" PRIu64 " MiB of the machine's %" PRIu64
                    " MiB available)\n",
                    MiB(sNow.ui64Available), MiB(sNow.ui64Total));
        return true;
    }
    if (!bLazily && eKeeping == Keeping::kLazily) {
        if (bThread)
            SetDecay("dirty", kDirtyDecayMs);
        SetDecay("muzzy", bThread ? kLeavingDecayMs : kDirtyDecayMs);
        eKeeping = bThread ? Keeping::kAsFreed : Keeping::kLeaving;
        fprintf(stderr,
                "qub_server: freed memory goes back to the system as before (no memory limit, "
                "and %" PRIu64 " MiB of the machine's %" PRIu64 " MiB available)\n",
                MiB(sNow.ui64Available), MiB(sNow.ui64Total));
    }
    return false;
}

// Out of a limit, where the serving thread gives back itself: once at most
// kLastLazyPages of the pages handed over lazily are left, gives them back
// (a muzzy decay of 0 gives back what is left on the thread that sets it),
// and keeps freed memory as before.
void Leave()
{
    if (LazyPages() > kLastLazyPages)
        return;
    SetDecay("muzzy", 0);
    eKeeping = Keeping::kAsFreed;
}

// Logs where freed memory does not go back as it should: false when
// nothing is left for the serving thread to do.
bool SayWhereFreedMemoryGoes(bool bWithThread)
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
    else if (!bWithThread && iDirtyMs + iMuzzyMs > kAllocatorQuietMs)
        fprintf(stderr,
                "qub_server: freed memory that has not gone back %d s after the last request "
                "stays until the next (the allocator's decay times add up to %zd ms)\n",
                kAllocatorQuietMs / 1000, iDirtyMs + iMuzzyMs);
    else if (!bOwnDecay)
        fprintf(stderr,
                "qub_server: freed memory is kept as MALLOC_CONF's decay times say, under a "
                "memory limit too (dirty_decay_ms %zd, muzzy_decay_ms %zd)\n",
                iDirtyMs, iMuzzyMs);
    // Pages given back as they are freed need nobody to give them back.
    return iDirtyMs > 0 || iMuzzyMs > 0;
}

// Starts the allocator's thread where MALLOC_CONF leaves it on, and says
// who gives freed memory back: true when the serving thread has a part.
bool StartGivingBack()
{
    bThread = false;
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
    int iError = ThreadRuns() ? 0 : StartAllocatorThread();
    if (iError == 0) {
        bThread = true;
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

    bOwnDecay =
        DecayMs("arenas.dirty_decay_ms") == kDirtyDecayMs && DecayMs("arenas.muzzy_decay_ms") == 0;
    eKeeping = Keeping::kAsFreed;
    bool bTend = StartGivingBack();
    if (bOwnDecay && bTend) {
        // A limit set or changed while the server runs is noticed at once.
        static bool bNoticesTried = false;
        if (!bNoticesTried) {
            bNoticesTried = true;
            iNotices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (iNotices < 0)
                fprintf(stderr,
                        "qub_server: a memory limit set while the server runs is seen only at "
                        "its next look, within a second while it serves (inotify: %s)\n",
                        strerror(errno));
        }
        iLookedMs = NowMs();
        Look();
    }
    return bTend;
}

int QUBAllocatorGiveBack(void)
{
    // Every kLookMs at most, and at once when a limit file was written,
    // freed memory is kept to suit the memory around the server.
    bool bNoticed = TakeNotices(), bBegun = false;
    if (bOwnDecay) {
        int64_t iNowMs = NowMs();
        if (bNoticed || iNowMs - iLookedMs >= kLookMs) {
            iLookedMs = iNowMs;
            bBegun = Look();
        }
        if (eKeeping == Keeping::kLeaving)
            Leave();
    }
    // The allocator's decay notes what has been freed since the last call,
    // and what has lain long enough goes back: from the allocator's thread
    // when it runs (woken for it; else it would notice pages freed while
    // the serving thread takes nothing only when it next wakes by itself,
    // up to the decay time later), else here, as far as the decay curve has
    // come since the last call and no further: called every
    // kAllocatorGiveBackMs, a hundredth of what lies freed at most (the
    // curve's steepest step). The transport stops calling kAllocatorQuietMs
    // after the last request.
    mallctl("arena." QUB_STRINGIFY(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
    // Changed decay times count what lies freed as freed anew from the
    // allocator's next step (a step a few ms on, on its clock): the call
    // that takes it wakes the allocator's thread, which hands it over at
    // its pass after.
    if (bBegun && bThread)
        return kStepAfterAChangeMs;
    if (PagesToGiveBack() > 0)
        return kAllocatorGiveBackMs;
    // Pages handed over lazily stay until the kernel takes them: the server
    // looks on, for the limit or the shortage to end, while the transport
    // calls (kAllocatorQuietMs after the last request).
    if (eKeeping == Keeping::kLazily && LazyPages() > 0)
        return static_cast<int>(std::max<int64_t>(iLookedMs + kLookMs - NowMs(), 0));
    return -1;
}

int QUBAllocatorNotices(void)
{
    return iNotices;
}

void QUBAllocatorSetFigures(QUBMemoryFigures (*pfn)(void))
{
    pfnFigures = pfn ? pfn : ReadFigures;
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

void QUBAllocatorSetFigures(QUBMemoryFigures (*)(void)) {}

int QUBAllocatorNotices(void)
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
