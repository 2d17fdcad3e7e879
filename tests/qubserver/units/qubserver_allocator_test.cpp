// The server's allocator keeps freed blocks of the serving thread for the
// next that need them, however long the run they join: hundreds of clients
// writing the longest requests free such runs, request after request.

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

// A figure of the calling thread's arena (stats.arenas.<i>.NAME), in pages.
uint64_t ArenaPages(const char *pszName)
{
    uint64_t uiEpoch = 1;
    size_t uiLength = sizeof(uiEpoch);
    mallctl("epoch", &uiEpoch, &uiLength, &uiEpoch, uiLength);
    unsigned uiArena = 0;
    uiLength = sizeof(uiArena);
    EXPECT_EQ(mallctl("thread.arena", &uiArena, &uiLength, nullptr, 0), 0);
    std::string sName = "stats.arenas." + std::to_string(uiArena) + "." + pszName;
    if (sName.compare(sName.size() - 6, 6, "pdirty") == 0) {
        size_t uiPages = 0;
        uiLength = sizeof(uiPages);
        EXPECT_EQ(mallctl(sName.c_str(), &uiPages, &uiLength, nullptr, 0), 0) << sName;
        return uiPages;
    }
    uint64_t uiPages = 0;
    uiLength = sizeof(uiPages);
    EXPECT_EQ(mallctl(sName.c_str(), &uiPages, &uiLength, nullptr, 0), 0) << sName;
    return uiPages;
}

// Blocks of a request's size (past what thread caches keep), written to.
std::vector<void *> Blocks(size_t uiCount)
{
    std::vector<void *> apv;
    for (size_t i = 0; i < uiCount; i++) {
        apv.push_back(malloc(80 * 1024));
        memset(apv.back(), 1, 80 * 1024);
    }
    return apv;
}

// 1,000 blocks: the arena's runs grow past 8 MiB. Freed, they stay a while
// (a few of the process's own may go meanwhile), and the next blocks come
// from them.
TEST(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    QUBAllocatorStart();
    // Nothing is given back by time meanwhile: that is the server's tests'.
    bool bOff = false;
    ASSERT_EQ(mallctl("background_thread", nullptr, nullptr, &bOff, sizeof(bOff)), 0);
    const size_t kBlocks = 1000, kPages = kBlocks * 20;
    std::vector<void *> apv = Blocks(kBlocks);
    uint64_t uiPurged = ArenaPages("dirty_purged");
    for (void *pv : apv)
        free(pv);
    uint64_t uiFreed = ArenaPages("pdirty");
    EXPECT_LT(ArenaPages("dirty_purged") - uiPurged, kPages / 10) << "pages went back at once";
    EXPECT_GE(uiFreed, kPages * 9 / 10);

    apv = Blocks(kBlocks);
    EXPECT_LE(ArenaPages("pdirty") + kPages * 9 / 10, uiFreed) << "new pages were taken";
    for (void *pv : apv)
        free(pv);
}

#else

TEST(QubAllocator, FreedRunsOfAnyLengthAreKeptAndTakenAgain)
{
    GTEST_SKIP() << "the sanitizer's allocator";
}

#endif

}  // namespace
