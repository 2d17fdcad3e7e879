// The server's allocator keeps freed runs of the serving thread for the next
// blocks that need them, however long the run and however short the blocks:
// hundreds of clients writing the longest requests free long runs, request
// after request, and each change of a large property value frees a block of
// up to 16 MiB and takes one as long again. What lies unused goes back
// within 20 s, from the allocator's thread, or, without it, from the
// serving thread in slices; under a memory limit, or while the machine
// runs short, it goes to the kernel lazily instead.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <climits>

#include <poll.h>
#include <sys/inotify.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "allocator.h"
#include "become_user.h"
#include "hang_net.h"
#include "memory_tree.h"
#include "scoped_env.h"

#ifdef QUB_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

const size_t kMiB = 1024 * 1024;

// The cases of a table go by their names.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &sInfo) const
    {
        return sInfo.param.pszName;
    }
};

#ifdef QUB_WITH_JEMALLOC

#define ALL_ARENAS(pszName) ("stats.arenas." MFTEST_TEXT(MALLCTL_ARENAS_ALL) "." pszName)
#define MFTEST_TEXT(x) MFTEST_TEXT_OF(x)
#define MFTEST_TEXT_OF(x) #x

// A page figure of every arena together (ALL_ARENAS(NAME)). It allocates
// nothing: the allocator's own steps, which allocations bring about, would
// stand in for what the server does.
template <typename Figure>
uint64_t Stat(const char *pszName)
{
    uint64_t uiEpoch = 1;
    size_t uiLength = sizeof(uiEpoch);
    mallctl("epoch", &uiEpoch, &uiLength, &uiEpoch, uiLength);
    Figure uiPages = 0;
    uiLength = sizeof(uiPages);
    EXPECT_EQ(mallctl(pszName, &uiPages, &uiLength, nullptr, 0), 0) << pszName;
    return uiPages;
}

// Pages freed and kept.
uint64_t Kept()
{
    return Stat<size_t>(ALL_ARENAS("pdirty"));
}

// Pages given back so far.
uint64_t GivenBack()
{
    return Stat<uint64_t>(ALL_ARENAS("dirty_purged")) + Stat<uint64_t>(ALL_ARENAS("muzzy_purged"));
}

// Where each block goes, so that the compiler keeps blocks freed unread.
void *volatile pvLastWritten = nullptr;

void *Written(size_t uiBytes)
{
    void *pv = malloc(uiBytes);
    memset(pv, 1, uiBytes);
    pvLastWritten = pv;
    return pv;
}

// ---- the memory around the server ---------------------------------------------------

const uint64_t kMachineBytes = uint64_t(16) << 30;
// The dirty decay under a limit, where the allocator's thread runs (ms).
const ssize_t kLazyDirtyMs = 50;
// The muzzy decay out of a limit, until what went lazily has gone back.
const ssize_t kLeavingMs = 1000;
const uint64_t kNoLimit = UINT64_MAX;

// The memory around the server as the test has it: a limit (UINT64_MAX:
// none) and what the machine has available.
QUBMemoryFigures sAround;

QUBMemoryFigures Around()
{
    return sAround;
}

QUBMemoryFigures Figures(uint64_t uiLimit, uint64_t uiAvailable)
{
    QUBMemoryFigures s;
    s.ui64Total = kMachineBytes;
    s.ui64Available = uiAvailable;
    s.ui64Limit = uiLimit;
    if (uiLimit != UINT64_MAX)
        s.sLimitAt = "/sys/fs/cgroup/memory/test";
    return s;
}

// Far from any limit, as the tests of keeping freed memory as it was have
// it wherever they run.
QUBMemoryFigures Ample()
{
    return Figures(kNoLimit, kMachineBytes / 2);
}

// The allocator sees the memory around it as the test sets it, until the
// end of the test.
class ScopedAround {
public:
    explicit ScopedAround(const QUBMemoryFigures &s)
    {
        Set(s);
        QUBAllocatorSetFigures(Around);
    }
    ~ScopedAround() { QUBAllocatorSetFigures(nullptr); }
    static void Set(const QUBMemoryFigures &s) { sAround = s; }
};

// A run freed whole, and blocks taken after it.
struct RunCase {
    const char *pszName;
    size_t uiRunBytes;
    size_t uiBlockBytes;
    size_t uiBlocks;
};

void PrintTo(const RunCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

// Leaves the allocator's thread as it found it, on or off.
class ScopedAllocatorThread {
public:
    ScopedAllocatorThread()
    {
        size_t uiLength = sizeof(m_bWas);
        EXPECT_EQ(mallctl("background_thread", &m_bWas, &uiLength, nullptr, 0), 0);
    }
    ~ScopedAllocatorThread() { Set(m_bWas); }
    static bool Set(bool bOn)
    {
        return mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn)) == 0;
    }

private:
    bool m_bWas = false;
};

int64_t MsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Leaves the decay times of every arena, and of arenas yet to come, as it
// found them (those of arenas yet to come).
class ScopedDecay {
public:
    ScopedDecay()
    {
        size_t uiLength = sizeof(m_iDirtyMs);
        EXPECT_EQ(mallctl("arenas.dirty_decay_ms", &m_iDirtyMs, &uiLength, nullptr, 0), 0);
        EXPECT_EQ(mallctl("arenas.muzzy_decay_ms", &m_iMuzzyMs, &uiLength, nullptr, 0), 0);
    }
    ~ScopedDecay() { Set(m_iDirtyMs, m_iMuzzyMs); }
    static void Set(ssize_t iDirtyMs, ssize_t iMuzzyMs)
    {
        EXPECT_EQ(mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &iDirtyMs, sizeof(iDirtyMs)),
                  0);
        EXPECT_EQ(mallctl("arenas.muzzy_decay_ms", nullptr, nullptr, &iMuzzyMs, sizeof(iMuzzyMs)),
                  0);
        unsigned uiArenas = 0;
        size_t uiLength = sizeof(uiArenas);
        ASSERT_EQ(mallctl("arenas.narenas", &uiArenas, &uiLength, nullptr, 0), 0);
        // Arenas not made yet refuse it.
        for (unsigned i = 0; i < uiArenas; i++) {
            std::string sArena = "arena." + std::to_string(i);
            mallctl((sArena + ".dirty_decay_ms").c_str(), nullptr, nullptr, &iDirtyMs,
                    sizeof(iDirtyMs));
            mallctl((sArena + ".muzzy_decay_ms").c_str(), nullptr, nullptr, &iMuzzyMs,
                    sizeof(iMuzzyMs));
        }
    }

private:
    ssize_t m_iDirtyMs = 0, m_iMuzzyMs = 0;
};

class QubAllocator : public ::testing::TestWithParam<RunCase> {
protected:
    void SetUp() override
    {
        QUBAllocatorStart();
        // Nothing is given back by time meanwhile: once the decay asks for
        // a few pages, it gives back the whole of a freed run, which a slow
        // run of the test would see taken anew.
        ASSERT_TRUE(ScopedAllocatorThread::Set(false));
        ScopedDecay::Set(-1, 0);
    }
    ScopedAround m_sAround{Ample()};
    ScopedAllocatorThread m_sThread;
    ScopedDecay m_sDecay;
};

// Freed, the run stays (nothing is given back at once), and the blocks come
// from its pages: those that left the kept ones were taken, not given back.
TEST_P(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    const RunCase &sCase = GetParam();
    const uint64_t uiPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t uiRunPages = sCase.uiRunBytes / uiPage;
    const uint64_t uiTakenPages = sCase.uiBlocks * sCase.uiBlockBytes / uiPage;
    void *pvRun = Written(sCase.uiRunBytes);
    uint64_t uiKept = Kept(), uiGivenBack = GivenBack();
    free(pvRun);
    uint64_t uiFreed = Kept() - uiKept;
    EXPECT_LT(GivenBack() - uiGivenBack, uiRunPages / 10) << "pages went back at once";
    EXPECT_GE(uiFreed, uiRunPages * 9 / 10);

    uiKept = Kept();
    uiGivenBack = GivenBack();
    std::vector<void *> apv;
    for (size_t i = 0; i < sCase.uiBlocks; i++)
        apv.push_back(Written(sCase.uiBlockBytes));
    uint64_t uiLeft = uiKept - std::min(uiKept, Kept());
    uint64_t uiWentBack = GivenBack() - uiGivenBack;
    EXPECT_GE(uiLeft - std::min(uiLeft, uiWentBack), uiTakenPages * 9 / 10)
        << uiLeft << " pages left the kept ones, " << uiWentBack
        << " of them went back: new pages were taken";
    for (void *pv : apv)
        free(pv);
}

INSTANTIATE_TEST_SUITE_P(Runs, QubAllocator,
                         ::testing::Values(
                             // Blocks of a request's size, past what thread caches keep, from a
                             // run hundreds of times as long.
                             RunCase{"ShortBlocksFromALongRun", 64 * kMiB, 80 * 1024, 640},
                             // A large property value changed: the new value takes the old one's
                             // pages.
                             RunCase{"LargeValueOf9MiB", 9 * kMiB, 9 * kMiB, 1},
                             RunCase{"LargeValueOf16MiB", 16 * kMiB, 16 * kMiB, 1}),
                         CaseName());

// An arena of the test's own, with the decay times of new arenas: its
// figures are what the test freed, whatever other tests in the process did.
// A thread of its own stays with it: an arena that the last thread leaves
// gives everything back at once.
class OwnArena {
public:
    OwnArena()
    {
        size_t uiLength = sizeof(m_uiArena);
        EXPECT_EQ(mallctl("arenas.create", &m_uiArena, &uiLength, nullptr, 0), 0);
        m_sKeeper = std::thread([this] {
            unsigned uiArena = m_uiArena;
            mallctl("thread.arena", nullptr, nullptr, &uiArena, sizeof(uiArena));
            std::unique_lock<std::mutex> sLock(m_sMutex);
            m_bWith = true;
            m_sChanged.notify_all();
            m_sChanged.wait(sLock, [this] { return m_bEnd; });
        });
        std::unique_lock<std::mutex> sLock(m_sMutex);
        m_sChanged.wait(sLock, [this] { return m_bWith; });
    }
    ~OwnArena()
    {
        {
            std::lock_guard<std::mutex> sLock(m_sMutex);
            m_bEnd = true;
        }
        m_sChanged.notify_all();
        m_sKeeper.join();
    }
    unsigned Index() const { return m_uiArena; }
    // A page figure of the arena.
    template <typename Figure = size_t>
    uint64_t Pages(const char *pszName) const
    {
        return Stat<Figure>(("stats.arenas." + std::to_string(m_uiArena) + "." + pszName).c_str());
    }
    // Pages freed and kept as they were.
    uint64_t Kept() const { return Pages("pdirty"); }
    // Pages given back so far.
    uint64_t GivenBack() const
    {
        return Pages<uint64_t>("dirty_purged") + Pages<uint64_t>("muzzy_purged");
    }
    // Pages freed that have yet to go back.
    uint64_t Freed() const { return Kept() + Pages("pmuzzy"); }

private:
    unsigned m_uiArena = 0;
    std::mutex m_sMutex;
    std::condition_variable m_sChanged;
    bool m_bWith = false, m_bEnd = false;
    std::thread m_sKeeper;
};

// The calling thread takes its blocks from an arena while it lives.
class ScopedThreadArena {
public:
    explicit ScopedThreadArena(unsigned uiArena)
    {
        // Blocks the thread's cache holds came from other arenas.
        mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
        size_t uiLength = sizeof(m_uiWas);
        EXPECT_EQ(mallctl("thread.arena", &m_uiWas, &uiLength, &uiArena, sizeof(uiArena)), 0);
    }
    ~ScopedThreadArena()
    {
        // What the thread's cache holds goes to the arenas it came from.
        mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
        mallctl("thread.arena", nullptr, nullptr, &m_uiWas, sizeof(m_uiWas));
    }

private:
    unsigned m_uiWas = 0;
};

// Blocks of a request's size with freed ones between live ones, in an arena
// of their own: uiRuns runs of kRunBytes freed, each between two kept.
class FragmentedHeap {
public:
    static const size_t kRunBytes = 16 * 1024;
    explicit FragmentedHeap(size_t uiRuns = 4096)
    {
        ScopedThreadArena sIn(m_sArena.Index());
        for (size_t i = 0; i < 2 * uiRuns + 1; i++)
            m_apv.push_back(Written(kRunBytes));
    }
    ~FragmentedHeap()
    {
        for (size_t i = 0; i < m_apv.size(); i += 2)
            free(m_apv[i]);
    }
    const OwnArena &Arena() const { return m_sArena; }
    // Frees every other block; the pages freed (they leave the arena's
    // active pages at once, where a pass of the allocator's thread may
    // already have taken some out of the kept ones). Right before, the
    // allocator has taken a step of its decay (a 200th of the decay time
    // after the one before), as the serving thread's own allocations have
    // it do every so often: it notes what was freed at its next step, and
    // without what the server does after serving, that comes only when its
    // thread next wakes by itself, up to the decay time later.
    uint64_t FreeBetween()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mallctl("arena." MFTEST_TEXT(MALLCTL_ARENAS_ALL) ".decay", nullptr, nullptr, nullptr, 0);
        uint64_t uiActive = m_sArena.Pages("pactive");
        {
            ScopedThreadArena sIn(m_sArena.Index());
            for (size_t i = 1; i < m_apv.size(); i += 2)
                free(m_apv[i]);
        }
        return uiActive - m_sArena.Pages("pactive");
    }

private:
    OwnArena m_sArena;
    std::vector<void *> m_apv;
};

// madvise() calls of the test's own thread: the allocator calls it to give
// pages back. (This definition stands in for the C library's.)
thread_local uint64_t uiMyMadvises = 0;
std::atomic<uint64_t> uiAllMadvises{0};

} // namespace

extern "C" int madvise(void *pv, size_t uiLength, int iAdvice)
{
    uiMyMadvises++;
    uiAllMadvises++;
    return static_cast<int>(syscall(SYS_madvise, pv, uiLength, iAdvice));
}

namespace {

void *Nothing(void *)
{
    return nullptr;
}

// Whether the system lets the process start a thread now.
bool ThreadsStart()
{
    pthread_t sThread;
    if (pthread_create(&sThread, nullptr, Nothing, nullptr) != 0)
        return false;
    pthread_join(sThread, nullptr);
    return true;
}

// The allocator's threads that run.
size_t AllocatorThreads()
{
    return Stat<size_t>("stats.background_thread.num_threads");
}

// Starts the allocator as the server does; false where its thread does not
// start because the system refuses threads (a failure where it allows them).
bool StartWithThread(bool *pbTend)
{
    *pbTend = QUBAllocatorStart();
    size_t uiThreads = AllocatorThreads();
    EXPECT_TRUE(uiThreads > 0 || !ThreadsStart()) << "the allocator's thread did not start";
    return uiThreads > 0;
}

// madvise() calls of the serving thread in the allocator's chore.
uint64_t uiChoreMadvises = 0;

// The allocator's chore, as the server's loop runs it.
int Chore()
{
    uint64_t uiBefore = uiMyMadvises;
    int iAgainMs = QUBAllocatorGiveBack();
    uiChoreMadvises += uiMyMadvises - uiBefore;
    return iAgainMs;
}

// What the server's loop does once it has served requests: the allocator's
// chore at the pace it asks for, while it asks, until pfnDone says so or the
// hang net.
void TendUntil(bool bTend, const std::function<bool()> &pfnDone)
{
    int iAgainMs = bTend ? kAllocatorGiveBackMs : -1;
    int64_t iEndMs = MsNow() + mftest::kHangNetMs, iDueMs = MsNow() + iAgainMs;
    while (!pfnDone() && MsNow() < iEndMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (iAgainMs >= 0 && MsNow() >= iDueMs) {
            iAgainMs = Chore();
            iDueMs = MsNow() + iAgainMs;
        }
    }
}

// Tends the allocator, as the server does, until the arena's uiFreed pages
// are all handed over lazily, and nothing is kept (or the hang net). A pass
// takes pages out of the count of those kept, hands them over, and only
// then counts them as handed over: the counts have settled once the second
// holds them all.
void TendUntilHandedOver(const OwnArena &sArena, uint64_t uiFreed)
{
    TendUntil(true, [&] { return sArena.Kept() == 0 && sArena.Pages("pmuzzy") >= uiFreed; });
}

// While the allocator's thread runs, it alone gives back what the serving
// thread freed: the serving thread, freeing and taking memory and doing
// what the server does after it has served requests, gives back nothing.
TEST(QubAllocatorThread, AloneGivesBackWhatTheServingThreadFreed)
{
    ScopedAround sAround(Ample());
    ScopedAllocatorThread sThread;
    bool bTend = false;
    if (!StartWithThread(&bTend))
        GTEST_SKIP() << "the system starts no thread here";
    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    uint64_t uiFreed = sHeap.FreeBetween(), uiGivenBack = sArena.GivenBack();
    uint64_t uiMine = uiMyMadvises, uiAll = uiAllMadvises;
    ASSERT_GT(uiFreed, 0u);
    TendUntil(bTend, [&] {
        free(Written(64 * 1024));
        return sArena.GivenBack() - uiGivenBack >= uiFreed / 4;
    });
    EXPECT_GE(sArena.GivenBack() - uiGivenBack, uiFreed / 4) << "of " << uiFreed << " pages freed";
    EXPECT_EQ(uiMyMadvises - uiMine, 0u) << "calls of the serving thread";
    EXPECT_GT(uiAllMadvises - uiAll, 0u) << "calls of the allocator's thread";
}

// A page freed stays a good while (a client that pauses a few seconds finds
// its pages there), and goes back within 20 s: a quarter of a fragmented
// free has not gone back 6 s after it, and nine tenths of it has by 25 s.
TEST(QubAllocatorThread, FreedPagesGoBackBetweenSixAndTwentyFiveSecondsAfter)
{
    ScopedAround sAround(Ample());
    ScopedAllocatorThread sThread;
    bool bTend = false;
    if (!StartWithThread(&bTend))
        GTEST_SKIP() << "the system starts no thread here";
    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    int64_t iFreedMs = MsNow();
    uint64_t uiFreed = sHeap.FreeBetween(), uiGivenBack = sArena.GivenBack();
    int64_t iQuarterMs = -1, iMostMs = -1;
    TendUntil(bTend, [&] {
        uint64_t uiGone = sArena.GivenBack() - uiGivenBack;
        if (iQuarterMs < 0 && uiGone >= uiFreed / 4)
            iQuarterMs = MsNow() - iFreedMs;
        if (uiGone >= uiFreed * 9 / 10)
            iMostMs = MsNow() - iFreedMs;
        return iMostMs >= 0;
    });
    EXPECT_GE(iQuarterMs, 6000) << "ms until a quarter went back";
    EXPECT_GE(iMostMs, 0) << "nine tenths never went back";
    EXPECT_LE(iMostMs, 25000) << "ms until nine tenths went back";
}

// Who frees: the serving thread, or another thread that lives on (the
// compositor) in an arena of its own.
enum class Freer { kServingThread, kAnotherThread };

struct SliceCase {
    const char *pszName;
    Freer eWho;
};

void PrintTo(const SliceCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorServingThread : public ::testing::TestWithParam<SliceCase> {};

// The most pages of uiFreed that one slice may give back iSinceMs after the
// one before, along a decay of iDecayMs: twice the curve's steepest step for
// the time passed, and a step besides.
uint64_t SliceAllowed(uint64_t uiFreed, int64_t iSinceMs, int64_t iDecayMs)
{
    return uiFreed * 2 * 200 * static_cast<uint64_t>(iSinceMs + 1) /
               (100 * static_cast<uint64_t>(iDecayMs)) +
           uiFreed / 100;
}

// Without the allocator's thread, the serving thread gives a large
// fragmented free back in slices, each no more than the time since the one
// before lets go (the steepest part of the decay curve gives back 1/100 of
// what was freed in 1/200 of the decay time), whoever freed it, and all of
// it in the end; then it stops.
TEST_P(QubAllocatorServingThread, GivesBackAFragmentedFreeInSlices)
{
    const int64_t kDecayMs = 4000; // shortened for the test
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ASSERT_TRUE(ScopedAllocatorThread::Set(false));
    ScopedDecay::Set(kDecayMs, 0);
    std::unique_ptr<FragmentedHeap> psHeap;
    uint64_t uiFreed = 0;
    // The other thread lives on until the end, its memory freed.
    std::mutex sMutex;
    std::condition_variable sChanged;
    bool bFreed = false, bEnd = false;
    std::thread sOther;
    // (No thread of the allocator's takes pages out of the kept ones
    // meanwhile: they are all there.)
    if (GetParam().eWho == Freer::kServingThread) {
        psHeap.reset(new FragmentedHeap);
        psHeap->FreeBetween();
        uiFreed = psHeap->Arena().Freed();
    } else {
        sOther = std::thread([&] {
            psHeap.reset(new FragmentedHeap);
            psHeap->FreeBetween();
            uint64_t ui = psHeap->Arena().Freed();
            std::unique_lock<std::mutex> sLock(sMutex);
            uiFreed = ui;
            bFreed = true;
            sChanged.notify_all();
            sChanged.wait(sLock, [&] { return bEnd; });
        });
        std::unique_lock<std::mutex> sLock(sMutex);
        sChanged.wait(sLock, [&] { return bFreed; });
    }
    const OwnArena &sArena = psHeap->Arena();
    ASSERT_GT(uiFreed, 0u);
    uint64_t uiSlices = 0, uiCalls = 0, uiGivenBack = sArena.GivenBack();
    int iAgainMs = kAllocatorGiveBackMs;
    int64_t iThenMs = MsNow(), iEndMs = iThenMs + 3 * kDecayMs;
    while (iAgainMs >= 0 && MsNow() < iEndMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(iAgainMs));
        uint64_t uiBefore = sArena.GivenBack();
        int64_t iNowMs = MsNow();
        iAgainMs = QUBAllocatorGiveBack();
        uint64_t uiSlice = sArena.GivenBack() - uiBefore;
        // The call may have come later than iNowMs, on a busy machine: the
        // time after it is the most it may have counted.
        int64_t iSinceMs = MsNow() - iThenMs;
        EXPECT_LE(uiSlice, SliceAllowed(uiFreed, iSinceMs, kDecayMs))
            << "pages given back " << iSinceMs << " ms after the slice before, of " << uiFreed;
        uiSlices += uiSlice > 0;
        uiCalls += uiBefore - uiGivenBack < uiFreed;
        // A call that finds the decay busy elsewhere gives nothing back, and
        // the next gives back for both.
        if (uiSlice > 0)
            iThenMs = iNowMs;
    }
    EXPECT_EQ(iAgainMs, -1) << "still calling";
    EXPECT_EQ(sArena.Freed(), 0u) << "pages left of " << uiFreed;
    EXPECT_GE(sArena.GivenBack() - uiGivenBack, uiFreed);
    // Many of the calls made while pages were left (fewer on a busy
    // machine, where each may give back more) gave some back.
    EXPECT_GE(uiSlices, std::min<uint64_t>(8, uiCalls / 4)) << "of " << uiCalls << " calls";
    if (sOther.joinable()) {
        {
            std::lock_guard<std::mutex> sLock(sMutex);
            bEnd = true;
        }
        sChanged.notify_all();
        sOther.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Freers, QubAllocatorServingThread,
                         ::testing::Values(SliceCase{"ItsOwn", Freer::kServingThread},
                                           SliceCase{"AnotherLiveThreads", Freer::kAnotherThread}),
                         CaseName());

// A decay time of an arena ("dirty" or "muzzy"), or of arenas yet to come
// (uiArena UINT_MAX).
ssize_t DecayOf(unsigned uiArena, const char *pszWhich)
{
    std::string sName =
        uiArena == UINT_MAX ? std::string("arenas.") : "arena." + std::to_string(uiArena) + ".";
    sName += std::string(pszWhich) + "_decay_ms";
    ssize_t iMs = -2;
    size_t uiLength = sizeof(iMs);
    EXPECT_EQ(mallctl(sName.c_str(), &iMs, &uiLength, nullptr, 0), 0) << sName;
    return iMs;
}

// Under a memory limit below the machine's memory, or while the machine
// has less than a sixteenth of its memory available, freed memory goes to
// the kernel lazily and only so (its muzzy decay -1), every arena's and
// those to come: within a second where the allocator's thread runs, along
// the usual 20 s where the serving thread gives back. Elsewhere it is kept
// as before. The log says which, and why.
struct AroundCase {
    const char *pszName;
    bool bThread;
    QUBMemoryFigures sAround;
    bool bLazily;
    const char *pszLog; // what the log says, "" for nothing
};

void PrintTo(const AroundCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorAround : public ::testing::TestWithParam<AroundCase> {
protected:
    void SetUp() override
    {
        if (GetParam().bThread) {
            testing::internal::CaptureStderr();
            bool bTend = false;
            bool bThread = StartWithThread(&bTend);
            testing::internal::GetCapturedStderr(); // the test reads what its own start logs
            if (!bThread)
                GTEST_SKIP() << "the system starts no thread here";
        } else {
            ASSERT_TRUE(ScopedAllocatorThread::Set(false));
        }
    }
    ScopedAround m_sAround{Ample()};
    ScopedAllocatorThread m_sThread;
    ScopedDecay m_sDecay;
};

TEST_P(QubAllocatorAround, KeepsFreedMemoryToSuit)
{
    const AroundCase &sCase = GetParam();
    ScopedAround::Set(sCase.sAround);
    mftest::ScopedEnv sConf("MALLOC_CONF", sCase.bThread ? nullptr : "background_thread:false");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(QUBAllocatorStart());
    std::string sLog = testing::internal::GetCapturedStderr();
    if (*sCase.pszLog == '\0')
        EXPECT_EQ(sLog.find("qub_server: freed memory goes"), std::string::npos) << sLog;
    else
        EXPECT_NE(sLog.find(sCase.pszLog), std::string::npos) << sLog;
    ssize_t iDirtyMs = sCase.bLazily && sCase.bThread ? kLazyDirtyMs : 20000;
    ssize_t iMuzzyMs = sCase.bLazily ? -1 : 0;
    EXPECT_EQ(DecayOf(0, "dirty"), iDirtyMs);
    EXPECT_EQ(DecayOf(0, "muzzy"), iMuzzyMs);
    EXPECT_EQ(DecayOf(UINT_MAX, "dirty"), iDirtyMs);
    EXPECT_EQ(DecayOf(UINT_MAX, "muzzy"), iMuzzyMs);
    if (!sCase.bLazily)
        return;

    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    uint64_t uiPurged = sArena.Pages<uint64_t>("dirty_purged"), uiFreed = sHeap.FreeBetween();
    uint64_t uiMine = uiMyMadvises;
    ASSERT_GT(uiFreed, 0u);
    int64_t iFreedMs = MsNow(), iThenMs = iFreedMs;
    if (sCase.bThread) {
        // All of it, by the allocator's thread.
        TendUntilHandedOver(sArena, uiFreed);
        EXPECT_EQ(sArena.Kept(), 0u) << "pages kept of " << uiFreed;
        EXPECT_GE(sArena.Pages("pmuzzy"), uiFreed) << "pages handed over lazily";
        EXPECT_EQ(uiMyMadvises - uiMine, 0u) << "calls of the serving thread";
        // While they are kept, the chore goes on, to look once a second.
        int iAgainMs = QUBAllocatorGiveBack();
        EXPECT_GE(iAgainMs, 0) << "the chore ended with pages kept lazily";
        EXPECT_LE(iAgainMs, 1000);
    } else {
        // For 3 s, in slices, each no more than the time since the one
        // before lets go along a decay of 20 s.
        const int64_t kDecayMs = 20000;
        while (MsNow() < iFreedMs + 3000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kAllocatorGiveBackMs));
            uint64_t uiBefore = sArena.Pages<uint64_t>("dirty_purged");
            int64_t iNowMs = MsNow();
            EXPECT_EQ(QUBAllocatorGiveBack(), kAllocatorGiveBackMs);
            uint64_t uiSlice = sArena.Pages<uint64_t>("dirty_purged") - uiBefore;
            int64_t iSinceMs = MsNow() - iThenMs;
            EXPECT_LE(uiSlice, SliceAllowed(uiFreed, iSinceMs, kDecayMs))
                << "pages handed over " << iSinceMs << " ms after the slice before, of " << uiFreed;
            if (uiSlice > 0)
                iThenMs = iNowMs;
        }
        EXPECT_GT(sArena.Pages<uint64_t>("dirty_purged"), uiPurged) << "nothing went";
    }
    // Lazily, and only so: nothing left the resident set at once.
    EXPECT_EQ(sArena.Pages<uint64_t>("muzzy_purged"), 0u);
    EXPECT_GT(sArena.Pages("pmuzzy"), 0u);
}

const char kLazilyForALimit[] =
    "qub_server: freed memory goes to the kernel lazily, which takes it back when it runs "
    "short (a memory limit of 1024 MiB on /sys/fs/cgroup/memory/test)";
// The limit read without the machine's memory.
QUBMemoryFigures WithoutMemTotal(QUBMemoryFigures s)
{
    s.ui64Total = 0;
    return s;
}

const char kLazilyForShort[] =
    "qub_server: freed memory goes to the kernel lazily, which takes it back when it runs "
    "short (819 MiB of the machine's 16384 MiB available)";

INSTANTIATE_TEST_SUITE_P(
    Memories, QubAllocatorAround,
    ::testing::Values(
        AroundCase{"AmpleWithThread", true, Ample(), false, ""},
        AroundCase{"AmpleServing", false, Ample(), false, ""},
        AroundCase{"LimitWithThread", true, Figures(uint64_t(1) << 30, kMachineBytes / 2), true,
                   kLazilyForALimit},
        AroundCase{"LimitServing", false, Figures(uint64_t(1) << 30, kMachineBytes / 2), true,
                   kLazilyForALimit},
        AroundCase{"LimitAboveTheMachine", true, Figures(kMachineBytes * 2, kMachineBytes / 2),
                   false, ""},
        AroundCase{"LimitWithoutMemTotal", true,
                   WithoutMemTotal(Figures(uint64_t(1) << 30, kMachineBytes / 2)), true,
                   kLazilyForALimit},
        AroundCase{"ShortWithThread", true, Figures(kNoLimit, kMachineBytes / 20), true,
                   kLazilyForShort},
        AroundCase{"ShortServing", false, Figures(kNoLimit, kMachineBytes / 20), true,
                   kLazilyForShort},
        AroundCase{"LowButNotShort", true, Figures(kNoLimit, kMachineBytes / 12), false, ""}),
    CaseName());

// Decay times of MALLOC_CONF's own hold under a limit too, and the log says
// so: the server looks at no memory around it, and changes none of them.
struct OwnDecayCase {
    const char *pszName;
    ssize_t iDirtyMs, iMuzzyMs;
};

void PrintTo(const OwnDecayCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorOthersDecays : public ::testing::TestWithParam<OwnDecayCase> {};

TEST_P(QubAllocatorOthersDecays, HoldUnderALimit)
{
    const OwnDecayCase &sCase = GetParam();
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ScopedAround sAround(Figures(uint64_t(1) << 30, kMachineBytes / 2));
    ScopedDecay::Set(sCase.iDirtyMs, sCase.iMuzzyMs);
    testing::internal::CaptureStderr();
    bool bTend = false;
    bool bThread = StartWithThread(&bTend);
    std::string sLog = testing::internal::GetCapturedStderr();
    if (!bThread)
        GTEST_SKIP() << "the system starts no thread here";
    EXPECT_NE(sLog.find("qub_server: freed memory is kept as MALLOC_CONF's decay times say, under "
                        "a memory limit too"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find("lazily"), std::string::npos) << sLog;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a look is due
    Chore();
    for (unsigned uiArena : {0u, UINT_MAX}) {
        EXPECT_EQ(DecayOf(uiArena, "dirty"), sCase.iDirtyMs);
        EXPECT_EQ(DecayOf(uiArena, "muzzy"), sCase.iMuzzyMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Decays, QubAllocatorOthersDecays,
                         ::testing::Values(OwnDecayCase{"LongerDirty", 60000, 0},
                                           OwnDecayCase{"MuzzyOfItsOwn", 20000, 5000}),
                         CaseName());

// The memory around the server changes: it starts handing freed memory to
// the kernel lazily below a sixteenth of the machine's memory available,
// and stops above an eighth, not in between; short again while it stops,
// it starts again. Stopping, what went lazily goes back within a second,
// from the allocator's thread, as what it hands over from then on does.
// The serving thread gives nothing back itself throughout.
TEST(QubAllocatorAroundChanges, StartsAndStopsHandingOverLazily)
{
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ScopedAround sAround(Ample());
    bool bTend = false;
    if (!StartWithThread(&bTend))
        GTEST_SKIP() << "the system starts no thread here";
    ASSERT_TRUE(bTend);
    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    // (The test's own thread gives an arena back when it leaves it to free
    // the heap: only its chore counts.)
    uint64_t uiMine = uiChoreMadvises;
    std::string sLog;
    // Each step looks once: a second after the one before.
    auto fnMuzzyAfter = [&](uint64_t uiAvailable) {
        ScopedAround::Set(Figures(kNoLimit, uiAvailable));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        testing::internal::CaptureStderr();
        Chore();
        sLog = testing::internal::GetCapturedStderr();
        return DecayOf(sArena.Index(), "muzzy");
    };
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 12), 0) << "at a twelfth, first";
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 20), -1) << "at a twentieth";
    EXPECT_NE(sLog.find(kLazilyForShort), std::string::npos) << sLog;
    uint64_t uiFreed = sHeap.FreeBetween();
    TendUntilHandedOver(sArena, uiFreed);
    ASSERT_GE(sArena.Pages("pmuzzy"), uiFreed) << "pages handed over lazily";
    uint64_t uiGivenBack = sArena.Pages<uint64_t>("muzzy_purged");
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 12), -1) << "at a twelfth, after";

    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 6), kLeavingMs) << "at a sixth";
    EXPECT_NE(sLog.find("qub_server: freed memory goes back to the system as before (no memory "
                        "limit, and 2730 MiB of the machine's 16384 MiB available)"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(DecayOf(sArena.Index(), "dirty"), 20000);
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 20), -1) << "short again while stopping";
    EXPECT_EQ(DecayOf(sArena.Index(), "dirty"), kLazyDirtyMs);

    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 4), kLeavingMs) << "at a quarter";
    // A sweep takes pages out of those handed over, and counts them as
    // given back once it has given them all back.
    TendUntil(true, [&] {
        return sArena.Pages<uint64_t>("muzzy_purged") - uiGivenBack >= uiFreed &&
               sArena.Pages("pmuzzy") == 0;
    });
    EXPECT_EQ(sArena.Pages("pmuzzy"), 0u) << "pages left";
    EXPECT_GE(sArena.Pages<uint64_t>("muzzy_purged") - uiGivenBack, uiFreed) << "given back";
    EXPECT_EQ(DecayOf(sArena.Index(), "muzzy"), kLeavingMs);
    EXPECT_EQ(uiChoreMadvises - uiMine, 0u) << "calls of the serving thread";
}

// Without the allocator's thread, stopping, the serving thread gives back
// what went lazily along the usual decay, and the last few MiB at once:
// here all of it, a few MiB, at the look that stops.
TEST(QubAllocatorAroundChanges, WithoutTheThreadTheLastFewGoAtOnce)
{
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ScopedAround sAround(Figures(kNoLimit, kMachineBytes / 20));
    ASSERT_TRUE(ScopedAllocatorThread::Set(false));
    mftest::ScopedEnv sConf("MALLOC_CONF", "background_thread:false");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(QUBAllocatorStart());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(DecayOf(UINT_MAX, "muzzy"), -1);
    FragmentedHeap sHeap(256);
    const OwnArena &sArena = sHeap.Arena();
    sHeap.FreeBetween();
    // Slices along the decay hand some over.
    TendUntil(true, [&] { return sArena.Pages("pmuzzy") > 0; });
    ASSERT_GT(sArena.Pages("pmuzzy"), 0u);
    ScopedAround::Set(Figures(kNoLimit, kMachineBytes / 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a look is due
    testing::internal::CaptureStderr();
    QUBAllocatorGiveBack();
    std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(sLog.find("qub_server: freed memory goes back to the system as before"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(DecayOf(sArena.Index(), "muzzy"), 0);
    EXPECT_EQ(sArena.Pages("pmuzzy"), 0u);
}

// Without the allocator's thread, stopping with more than a few MiB handed
// over lazily, the serving thread gives them back along the usual decay;
// short again meanwhile, it hands freed memory over lazily again.
TEST(QubAllocatorAroundChanges, WithoutTheThreadShortAgainWhileStoppingStartsAgain)
{
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ScopedAround sAround(Figures(kNoLimit, kMachineBytes / 20));
    ASSERT_TRUE(ScopedAllocatorThread::Set(false));
    mftest::ScopedEnv sConf("MALLOC_CONF", "background_thread:false");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(QUBAllocatorStart());
    testing::internal::GetCapturedStderr();
    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    sHeap.FreeBetween();
    // Slices along the decay hand more than a few MiB over.
    TendUntil(true, [&] { return sArena.Pages("pmuzzy") > 2048; });
    ASSERT_GT(sArena.Pages("pmuzzy"), 2048u);
    auto fnMuzzyAfter = [&](uint64_t uiAvailable) {
        ScopedAround::Set(Figures(kNoLimit, uiAvailable));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a look is due
        testing::internal::CaptureStderr();
        QUBAllocatorGiveBack();
        testing::internal::GetCapturedStderr();
        return DecayOf(sArena.Index(), "muzzy");
    };
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 4), 20000) << "stopping";
    EXPECT_EQ(fnMuzzyAfter(kMachineBytes / 20), -1) << "short again";
}

// The server looks at the memory around it at most once a second, however
// often its chore runs (ten times a second while anything lies freed).
std::atomic<int> iLooks{0};

QUBMemoryFigures CountedLook()
{
    iLooks++;
    return Ample();
}

TEST(QubAllocatorLooks, AtMostOnceASecond)
{
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    QUBAllocatorSetFigures(CountedLook);
    ssize_t iDirtyMs = DecayOf(UINT_MAX, "dirty"), iMuzzyMs = DecayOf(UINT_MAX, "muzzy");
    QUBAllocatorStart();
    iLooks = 0;
    int64_t iFromMs = MsNow();
    while (MsNow() - iFromMs < 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAllocatorGiveBackMs));
        QUBAllocatorGiveBack();
    }
    int64_t iSpentMs = MsNow() - iFromMs;
    QUBAllocatorSetFigures(nullptr);
    EXPECT_GE(iLooks, 2) << "in " << iSpentMs << " ms, decays " << iDirtyMs << " " << iMuzzyMs;
    EXPECT_LE(iLooks, iSpentMs / 1000 + 1) << "in " << iSpentMs << " ms";
}

// A limit written to a limit file of the server's cgroups is noticed at
// once: the descriptor becomes readable, and the next chore looks, however
// soon after the last look; so is a limit taken away.
QUBMemoryReader *psTreeReader = nullptr;

QUBMemoryFigures TreeLook()
{
    return psTreeReader->Read();
}

TEST(QubAllocatorNotices, AWrittenLimitIsLookedAtOnce)
{
    mftest::FakeTree sTree;
    if (sTree.Root().empty())
        GTEST_SKIP() << "no private folder could be made under " << mftest::TempBase();
    const std::string kLimitFile = "/sys/fs/cgroup/memory/q/memory.limit_in_bytes";
    const char kNone[] = "9223372036854771712\n";
    ASSERT_NO_FATAL_FAILURE(sTree.Write(
        {{"/proc/self/cgroup", "4:memory:/q\n"},
         {"/proc/self/mountinfo", "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:13 - "
                                  "cgroup cgroup rw,memory\n"},
         {"/proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n"},
         {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone},
         {kLimitFile, kNone}}));
    QUBMemoryReader sReader(sTree.Root());
    psTreeReader = &sReader;
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    QUBAllocatorSetFigures(TreeLook);
    testing::internal::CaptureStderr();
    QUBAllocatorStart();
    testing::internal::GetCapturedStderr();
    int iNotices = QUBAllocatorNotices();
    if (iNotices < 0) {
        QUBAllocatorSetFigures(nullptr);
        int iMine = inotify_init1(IN_CLOEXEC);
        if (iMine < 0)
            GTEST_SKIP() << "no inotify instance can be made here";
        close(iMine);
        FAIL() << "no notices, where an inotify instance can be made";
    }
    auto fnNoticed = [iNotices](int iWithinMs) {
        struct pollfd sPoll = {iNotices, POLLIN, 0};
        return poll(&sPoll, 1, iWithinMs) == 1;
    };
    QUBAllocatorGiveBack();
    EXPECT_FALSE(fnNoticed(0)) << "a notice with nothing written";
    EXPECT_EQ(DecayOf(UINT_MAX, "muzzy"), 0);

    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(sTree.Write({{kLimitFile, "1073741824\n"}}));
    EXPECT_TRUE(fnNoticed(mftest::kHangNetMs)) << "no notice of the limit";
    int iAgainMs = QUBAllocatorGiveBack();
    EXPECT_FALSE(fnNoticed(0)) << "the notice was not read";
    EXPECT_EQ(DecayOf(UINT_MAX, "muzzy"), -1) << "not looked at once";
    // What lies freed counts as freed anew from the allocator's next step,
    // which the next call, a few ms on, takes.
    if (AllocatorThreads() > 0) {
        EXPECT_LE(iAgainMs, 10) << "ms to the next call";
    }

    ASSERT_NO_FATAL_FAILURE(sTree.Write({{kLimitFile, kNone}}));
    EXPECT_TRUE(fnNoticed(mftest::kHangNetMs)) << "no notice of the limit gone";
    QUBAllocatorGiveBack();
    std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(DecayOf(UINT_MAX, "muzzy"), -1) << "not looked at once";
    EXPECT_NE(sLog.find("qub_server: freed memory goes back to the system as before"),
              std::string::npos)
        << sLog;
    QUBAllocatorSetFigures(nullptr);
    psTreeReader = nullptr;
}

// Where the serving thread gives back, what it counts as still to go
// follows the decay times: pages handed to the kernel lazily count while
// a muzzy decay will give them back, and not where it never does (-1):
// there the serving thread stops once the rest has gone.
struct CountCase {
    const char *pszName;
    ssize_t iMuzzyMs;
};

void PrintTo(const CountCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorServingThreadCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(QubAllocatorServingThreadCounts, WhatIsLeftToGo)
{
    ScopedAllocatorThread sThread;
    ScopedDecay sDecay;
    ASSERT_TRUE(ScopedAllocatorThread::Set(false));
    ScopedDecay::Set(1000, GetParam().iMuzzyMs);
    FragmentedHeap sHeap;
    const OwnArena &sArena = sHeap.Arena();
    uint64_t uiFreed = sHeap.FreeBetween();
    ASSERT_GT(uiFreed, 0u);
    int iAgainMs = kAllocatorGiveBackMs;
    int64_t iEndMs = MsNow() + mftest::kHangNetMs;
    while (iAgainMs >= 0 && MsNow() < iEndMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(iAgainMs));
        iAgainMs = QUBAllocatorGiveBack();
        // The chore goes on while any page will still go back.
        if (iAgainMs < 0)
            break;
    }
    EXPECT_EQ(iAgainMs, -1) << "still calling";
    EXPECT_EQ(sArena.Kept(), 0u);
    if (GetParam().iMuzzyMs < 0)
        EXPECT_GT(sArena.Pages("pmuzzy"), uiFreed / 2) << "handed over lazily, of " << uiFreed;
    else
        EXPECT_EQ(sArena.Pages("pmuzzy"), 0u) << "left of " << uiFreed;
}

INSTANTIATE_TEST_SUITE_P(Decays, QubAllocatorServingThreadCounts,
                         ::testing::Values(CountCase{"LazyForEver", -1},
                                           CountCase{"LazyThenBack", 2000}),
                         CaseName());

// A thread that the allocator was asked for and the system refused is asked
// for afresh at start, and runs where the system now allows it: the flag
// alone would stay on with no thread, and nobody would give back. In a
// process of its own, this program started again (a child forked from the
// tests has the allocator's threads of the tests' process in its counts):
// it runs RefusedThenStarted before anything else, and ends with its
// result.
const char kRefusedChild[] = "MFTEST_ALLOCATOR_REFUSED_CHILD";

int RefusedThenStarted()
{
    struct rlimit sLimit;
    getrlimit(RLIMIT_NPROC, &sLimit);
    struct rlimit sOne = {1, sLimit.rlim_max};
    uid_t uiUser = 100000 + static_cast<uid_t>(getpid());
    if ((geteuid() == 0 && !mftest::BecomeUser(uiUser, uiUser)) ||
        setrlimit(RLIMIT_NPROC, &sOne) != 0)
        return 3;
    bool bOn = true;
    // Refused, it stays marked on.
    if (mallctl("background_thread", nullptr, nullptr, &bOn, sizeof(bOn)) == 0)
        return 4; // the system allows threads here all the same
    setrlimit(RLIMIT_NPROC, &sLimit);
    unsetenv("MALLOC_CONF");
    QUBAllocatorStart();
    return AllocatorThreads() > 0 ? 0 : 1;
}

const bool bRefusedChild = [] {
    if (getenv(kRefusedChild) != nullptr)
        _exit(RefusedThenStarted());
    return false;
}();

TEST(QubAllocatorThreadRefused, IsAskedForAgainAtStart)
{
    pid_t iPid = fork();
    if (iPid == 0) {
        setenv(kRefusedChild, "1", 1);
        execl("/proc/self/exe", "test_qubserver_units", static_cast<char *>(nullptr));
        _exit(5);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(iPid, &iStatus, 0), iPid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_NE(WEXITSTATUS(iStatus), 5) << "this program could not start again";
    if (WEXITSTATUS(iStatus) == 3 || WEXITSTATUS(iStatus) == 4)
        GTEST_SKIP() << "no limit on processes refuses a thread here";
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the allocator's thread did not start";
}

#else

TEST(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    GTEST_SKIP() << "the sanitizer's allocator";
}

#endif

// MALLOC_CONF turns the allocator's thread off with background_thread:false,
// its last setting of it counting.
struct ConfCase {
    const char *pszName;
    const char *pszConf;
    bool bWanted;
};

void PrintTo(const ConfCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorConf : public ::testing::TestWithParam<ConfCase> {};
TEST_P(QubAllocatorConf, ThreadWanted)
{
    EXPECT_EQ(QUBAllocatorThreadWanted(GetParam().pszConf), GetParam().bWanted);
}

INSTANTIATE_TEST_SUITE_P(
    Conf, QubAllocatorConf,
    ::testing::Values(
        ConfCase{"Unset", nullptr, true}, ConfCase{"Empty", "", true},
        ConfCase{"Off", "background_thread:false", false},
        ConfCase{"OffAmongOthers", "narenas:2,background_thread:false,abort:false", false},
        ConfCase{"On", "background_thread:true", true},
        ConfCase{"LastCounts", "background_thread:false,background_thread:true", true},
        ConfCase{"LastOffCounts", "background_thread:true,background_thread:false", false},
        ConfCase{"OtherNameEndingSo", "my_background_thread:false", true},
        ConfCase{"NotABoolean", "background_thread:0", true},
        ConfCase{"ValueGoesOn", "background_thread:falsehood", true}),
    CaseName());

} // namespace
