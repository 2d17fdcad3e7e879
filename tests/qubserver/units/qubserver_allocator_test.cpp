// The server's allocator keeps freed runs of the serving thread for the next
// blocks that need them, however long the run and however short the blocks:
// hundreds of clients writing the longest requests free long runs, request
// after request, and each change of a large property value frees a block of
// up to 16 MiB and takes one as long again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "allocator.h"
#include "hang_net.h"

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

// A page figure of every arena together (stats.arenas.<all>.NAME).
template <typename Figure>
uint64_t AllArenas(const char *pszName)
{
    uint64_t uiEpoch = 1;
    size_t uiLength = sizeof(uiEpoch);
    mallctl("epoch", &uiEpoch, &uiLength, &uiEpoch, uiLength);
    std::string sName = "stats.arenas." + std::to_string(MALLCTL_ARENAS_ALL) + "." + pszName;
    Figure uiPages = 0;
    uiLength = sizeof(uiPages);
    EXPECT_EQ(mallctl(sName.c_str(), &uiPages, &uiLength, nullptr, 0), 0) << sName;
    return uiPages;
}

// Pages freed and kept.
uint64_t Kept()
{
    return AllArenas<size_t>("pdirty");
}

// Pages given back so far.
uint64_t GivenBack()
{
    return AllArenas<uint64_t>("dirty_purged") + AllArenas<uint64_t>("muzzy_purged");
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

class QubAllocator : public ::testing::TestWithParam<RunCase> {
protected:
    void SetUp() override
    {
        QUBAllocatorStart();
        // Nothing is given back by time meanwhile but what a thread's own
        // allocations bring about: the server's tests give back by time.
        bool bOff = false;
        ASSERT_EQ(mallctl("background_thread", nullptr, nullptr, &bOff, sizeof(bOff)), 0);
    }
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
                         [](const ::testing::TestParamInfo<RunCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

int64_t MsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ssize_t DecayMs(const std::string &sName)
{
    ssize_t iMs = 0;
    size_t uiLength = sizeof(iMs);
    EXPECT_EQ(mallctl(sName.c_str(), &iMs, &uiLength, nullptr, 0), 0) << sName;
    return iMs;
}

// Busy, the serving thread's looks keep freed pages long; once it has been
// quiet for a while, every arena, and any made later, keeps them briefly.
TEST(QubAllocatorLooks, QuietServingThreadShortensTheDecayOfEveryArena)
{
    ASSERT_TRUE(QUBAllocatorStart());
    unsigned uiOther = 0;
    std::thread([&uiOther] {
        free(Written(1 << 20));
        size_t uiLength = sizeof(uiOther);
        mallctl("thread.arena", &uiOther, &uiLength, nullptr, 0);
    }).join();
    // Taken twice over: more than lies freed.
    free(Written(8 * kMiB));
    free(Written(8 * kMiB));
    ASSERT_EQ(QUBAllocatorGiveBack(), kAllocatorGiveBackMs);
    const std::string sOther = "arena." + std::to_string(uiOther) + ".dirty_decay_ms";
    const ssize_t kBusyMs = DecayMs("arena.0.dirty_decay_ms");
    EXPECT_GT(kBusyMs, QUBGiveBackPace::kQuietDecayMs);
    EXPECT_EQ(DecayMs(sOther), kBusyMs);

    int64_t iBusyMs = MsNow(), iQuietMs = 0, iEndMs = iBusyMs + mftest::kHangNetMs;
    while (iQuietMs == 0 && MsNow() < iEndMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(QUBAllocatorGiveBack()));
        if (DecayMs("arena.0.dirty_decay_ms") == QUBGiveBackPace::kQuietDecayMs)
            iQuietMs = MsNow();
    }
    ASSERT_NE(iQuietMs, 0) << "never quiet";
    EXPECT_GE(iQuietMs - iBusyMs, QUBGiveBackPace::kQuietAfterMs - 1);
    EXPECT_EQ(DecayMs(sOther), QUBGiveBackPace::kQuietDecayMs);
    EXPECT_EQ(DecayMs("arenas.dirty_decay_ms"), QUBGiveBackPace::kQuietDecayMs);

    // What is still freed then goes back within twice the quiet decay time,
    // however little it is, and the looks end.
    unsigned uiLooks = 0;
    for (int iAgainMs = 0; iAgainMs >= 0 && MsNow() < iEndMs; uiLooks++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(iAgainMs));
        iAgainMs = QUBAllocatorGiveBack();
    }
    EXPECT_LE(uiLooks, 2 * QUBGiveBackPace::kQuietDecayMs / kAllocatorGiveBackMs + 3);
    EXPECT_EQ(Kept(), 0u);
}

#else

TEST(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    GTEST_SKIP() << "the sanitizer's allocator";
}

#endif

// ---- how long freed pages are kept ----------------------------------------------

const long kBusyDecayMs = 20000, kQuietDecayMs = QUBGiveBackPace::kQuietDecayMs;
const int64_t kQuietAfterMs = QUBGiveBackPace::kQuietAfterMs;

// What the serving thread takes in the 100 ms before a look, beside what
// lies freed.
struct TakenCase {
    const char *pszName;
    uint64_t uiFreedBytes;
    uint64_t uiTakenBytes;
    bool bBusy;
};

void PrintTo(const TakenCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubAllocatorPace : public ::testing::TestWithParam<TakenCase> {};

// Busy while it takes in a second as much as the freed pages hold, 1 MiB at
// least.
TEST_P(QubAllocatorPace, BusyWhileItTakesAsMuchAsLiesFreedInASecond)
{
    const TakenCase &sCase = GetParam();
    QUBGiveBackPace sPace(kBusyDecayMs);
    ASSERT_EQ(sPace.Look(1000, 0, sCase.uiFreedBytes, true), kQuietDecayMs);
    EXPECT_EQ(sPace.Look(1100, sCase.uiTakenBytes, sCase.uiFreedBytes, false),
              sCase.bBusy ? kBusyDecayMs : kQuietDecayMs);
}

INSTANTIATE_TEST_SUITE_P(
    Taken, QubAllocatorPace,
    ::testing::Values(TakenCase{"AllItsFreedPages", 64 * kMiB, (64 * kMiB + 9) / 10, true},
                      TakenCase{"LessThanItsFreedPages", 64 * kMiB, 63 * kMiB / 10, false},
                      TakenCase{"AMiBASecond", 0, (kMiB + 9) / 10, true},
                      TakenCase{"LessThanAMiBASecond", 0, kMiB / 10 - 1, false},
                      TakenCase{"AMiBASecondBesideLessFreed", kMiB / 2, (kMiB + 9) / 10,
                                true}),
    [](const ::testing::TestParamInfo<TakenCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

// Busy until it has taken little for kQuietAfterMs, longer than a second's
// pause between bursts; then quiet, and what is left is swept a while after.
TEST(QubAllocatorPace, QuietOnceItHasTakenLittleForLongerThanASecond)
{
    QUBGiveBackPace sPace(kBusyDecayMs);
    ASSERT_EQ(sPace.Look(5000, kMiB, 0, true), kBusyDecayMs);
    EXPECT_GT(kQuietAfterMs, 1000);
    int64_t iQuietMs = 0;
    for (int64_t iAt = 5000 + 100; iAt <= 5000 + 2 * kQuietAfterMs && iQuietMs == 0; iAt += 100)
        if (sPace.Look(iAt, 0, 0, false) == kQuietDecayMs)
            iQuietMs = iAt - 5000;
    EXPECT_EQ(iQuietMs, (kQuietAfterMs + 99) / 100 * 100);
    // What lay unused then goes back within 2 s of the last burst.
    EXPECT_LE(kQuietAfterMs + 2 * kQuietDecayMs + kAllocatorGiveBackMs, 1800);
    EXPECT_FALSE(sPace.Busy(5000 + iQuietMs));
    // Quiet for twice the quiet decay time, what is still freed goes at once.
    EXPECT_FALSE(sPace.Sweep(5000 + kQuietAfterMs + 2 * kQuietDecayMs - 1));
    EXPECT_TRUE(sPace.Sweep(5000 + kQuietAfterMs + 2 * kQuietDecayMs));
    // Busy again at its next burst.
    EXPECT_EQ(sPace.Look(5000 + iQuietMs + 100, kMiB, 0, false), kBusyDecayMs);
}

// The first look after a rest weighs what was taken over a moment: it was
// all taken by the requests that started the looks again.
TEST(QubAllocatorPace, FirstLookAfterARestWeighsAMoment)
{
    QUBGiveBackPace sRested(kBusyDecayMs), sLooking(kBusyDecayMs);
    sRested.Look(1000, 0, 0, true);
    sLooking.Look(1000, 0, 0, true);
    EXPECT_EQ(sRested.Look(61000, kMiB, 0, true), kBusyDecayMs);
    EXPECT_EQ(sLooking.Look(61000, kMiB, 0, false), kQuietDecayMs);
}

}  // namespace
