// What serving frees stays with the allocator while requests come, so that
// the next request takes it again without asking the system; the loop gives
// it back once it has handed nothing up for a while, and at the latest a
// while after it began to hand up, however busy it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hang_net.h"
#include "qub_test_util.h"
#include "server_transport.h"
#include "transport.h"
#include "transport_internal.h"

namespace {

using qubtrans::kBusiestMs;
using qubtrans::kQuietMs;
using qubtrans::NowMs;

#if defined(__has_feature)
#define QUBTEST_FEATURE(x) __has_feature(x)
#else
#define QUBTEST_FEATURE(x) 0
#endif
// The sanitizers bring allocators of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) ||                               \
    QUBTEST_FEATURE(address_sanitizer) || QUBTEST_FEATURE(thread_sanitizer)
const bool kOwnAllocator = true;
#else
const bool kOwnAllocator = false;
#endif

// This process's resident memory, KiB.
size_t ResidentKiB()
{
    FILE *psFile = fopen("/proc/self/statm", "r");
    if (psFile == nullptr)
        return 0;
    unsigned long uiSize = 0, uiResident = 0;
    int iRead = fscanf(psFile, "%lu %lu", &uiSize, &uiResident);
    fclose(psFile);
    return iRead == 2 ? uiResident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

// Blocks of 64 KiB, written to, then freed last first: the heap's top. What
// the heap had from the system with them all there.
size_t AllocateAndFree(size_t uiBytes)
{
    std::vector<void *> apv;
    for (size_t uiAt = 0; uiAt < uiBytes; uiAt += 65536) {
        apv.push_back(malloc(65536));
        if (apv.back() == nullptr)
            abort();
        memset(apv.back(), 1, 65536);
    }
    size_t uiHeap = mallinfo2().arena;
    for (auto it = apv.rbegin(); it != apv.rend(); ++it)
        free(*it);
    return uiHeap;
}

// Where a block goes that the compiler must not take away.
void *volatile pvKept;

uint64_t GivenBack(int64_t *piLastMs = nullptr)
{
    qubtrans::ServerState &sState = qubtrans::State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    if (piLastMs != nullptr)
        *piLastMs = sState.iGivenBackMs;
    return sState.uiGivenBack;
}

class QubTransportMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUBTransInitialise();
        int aiPair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
        m_iServer = aiPair[0];
        m_iClient = aiPair[1];
        QUBTransAccept(m_iServer, 7);
    }
    void TearDown() override
    {
        QUBTransCloseClientConnection(m_iServer);
        close(m_iClient);
    }
    void SendNoop() { ASSERT_EQ(send(m_iClient, "\0", 1, MSG_NOSIGNAL), 1); }
    // The loop's next hand-up, served; it must be the client's.
    void HandUpAndServe()
    {
        std::vector<QUB_CONNECTION> asReady = qubtest::PendingReady();
        ASSERT_EQ(asReady, std::vector<QUB_CONNECTION>{m_iServer});
        QUBProtoFreeMessage(QUBTransNextClientMessage(m_iServer));
    }

    int m_iServer = -1, m_iClient = -1;
};

// Blocks of every size a request or a connection takes come from the heap,
// as do much larger ones, and freeing the heap's top does not give it back.
TEST_F(QubTransportMemory, FreedMemoryStaysWithTheAllocator)
{
    if (kOwnAllocator)
        GTEST_SKIP() << "the sanitizer's allocator";
    for (size_t uiSize : {qubtrans::InputBuffer::kLargestInput, size_t(1) << 20,
                          size_t(qubtrans::kHeapBlocksBelow) / 2}) {
        SCOPED_TRACE(uiSize);
        size_t uiMapped = mallinfo2().hblks;
        pvKept = malloc(uiSize);
        EXPECT_EQ(mallinfo2().hblks, uiMapped) << "a mapping of its own";
        free(pvKept);
    }
    size_t uiHeap = AllocateAndFree(32u << 20);
    EXPECT_EQ(mallinfo2().arena, uiHeap) << "the heap's top went back at free()";
}

// Once the loop has handed nothing up for kQuietMs, it gives back what the
// allocator keeps, once: idle, it sleeps until woken.
TEST_F(QubTransportMemory, GivenBackOnceTheLoopIsQuiet)
{
    malloc_trim(0); // what tests before this kept
    size_t uiBefore = ResidentKiB();
    AllocateAndFree(64u << 20);
    size_t uiKept = ResidentKiB();
    int64_t iBeforeMs = NowMs();
    SendNoop();
    ASSERT_NO_FATAL_FAILURE(HandUpAndServe());
    uint64_t uiGiven = GivenBack();

    std::atomic<uint64_t> uiTurns{0};
    std::thread sWaker([&] {
        int64_t iEnd = NowMs() + mftest::kHangNetMs;
        while (GivenBack() == uiGiven && NowMs() < iEnd)
            std::this_thread::yield();
        while (!qubtrans::LoopAsleep() && NowMs() < iEnd)
            std::this_thread::yield();
        uiTurns = qubtrans::LoopTurns();
        SendNoop();
    });
    ASSERT_NO_FATAL_FAILURE(HandUpAndServe());
    sWaker.join();
    int64_t iGivenMs = 0;
    EXPECT_EQ(GivenBack(&iGivenMs), uiGiven + 1);
    EXPECT_GE(iGivenMs, iBeforeMs + kQuietMs) << "given back before the loop was quiet";
    EXPECT_LE(qubtrans::LoopTurns() - uiTurns, 2u) << "the loop turned while idle";
    if (!kOwnAllocator) {
        EXPECT_GE(uiKept, uiBefore + 60 * 1024) << "freed memory did not stay";
        EXPECT_LE(ResidentKiB(), uiBefore + 8 * 1024) << "kept " << uiKept << " KiB";
    }
}

// Hand-ups less than kQuietMs apart postpone it, but no further than
// kBusiestMs after the first of them.
TEST_F(QubTransportMemory, HandUpsPostponeItNoFurtherThanTheBusiestBound)
{
    const int64_t kPaceMs = 10;
    int64_t iStartMs = NowMs();
    int64_t iFirstMs = -1; // the first hand-up since it was last given back
    int64_t iLastMs = -1;  // the last hand-up
    bool bSeen = false;
    while (!bSeen && NowMs() - iStartMs < 3 * kBusiestMs) {
        // Hand-ups at a pace, as a client's requests come.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
        uint64_t uiGiven = GivenBack();
        int64_t iCallMs = NowMs();
        SendNoop();
        ASSERT_NO_FATAL_FAILURE(HandUpAndServe());
        int64_t iGivenMs = 0;
        if (GivenBack(&iGivenMs) != uiGiven) {
            ASSERT_GE(iFirstMs, 0);
            EXPECT_GE(iGivenMs, std::min(iLastMs + kQuietMs, iFirstMs + kBusiestMs))
                << "given back while busy, " << iGivenMs - iLastMs << " ms after a hand-up and "
                << iGivenMs - iFirstMs << " ms after the first";
            // Quiet for long (a busy machine) gives back too; go on.
            bSeen = iCallMs - iLastMs < kQuietMs;
            if (bSeen) {
                EXPECT_LE(iGivenMs, iFirstMs + kBusiestMs + kQuietMs);
            }
            iFirstMs = -1;
        }
        if (iFirstMs < 0)
            iFirstMs = iCallMs;
        iLastMs = iCallMs;
    }
    EXPECT_TRUE(bSeen) << "not given back while hand-ups came every " << kPaceMs << " ms";
}

} // namespace
