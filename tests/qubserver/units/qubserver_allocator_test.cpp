// The server's allocator keeps freed runs of the serving thread for the next
// blocks that need them, however long the run and however short the blocks:
// hundreds of clients writing the longest requests free long runs, request
// after request, and each change of a large property value frees a block of
// up to 16 MiB and takes one as long again.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "allocator.h"

#ifdef QUB_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

#ifdef QUB_WITH_JEMALLOC

const size_t kMiB = 1024 * 1024;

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

void *Written(size_t uiBytes)
{
    void *pv = malloc(uiBytes);
    memset(pv, 1, uiBytes);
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

INSTANTIATE_TEST_SUITE_P(
    Runs, QubAllocator,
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

#else

TEST(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    GTEST_SKIP() << "the sanitizer's allocator";
}

#endif

}  // namespace
