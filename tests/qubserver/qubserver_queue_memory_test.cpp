// What the server spends on the send queues of clients that do not read
// stays near what the queues count: a client that pipelines NOOPs until it
// is dropped at its limit, and window managers that never read the events of
// a flood until they are dropped for holding the flooder up. A connection
// that waits keeps no buffer for what it may send next.

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

class QubServerQueueMemory : public ServerTest {
protected:
    void SetUp() override
    {
        SmallQuarantine sQuarantine;
        ServerTest::SetUp();
    }
    // What the server's peak resident memory grew by since the start, KiB.
    uint64_t GrowthKiB()
    {
        uint64_t uiPeak = PeakResidentKiB(Srv().Pid());
        EXPECT_GT(uiPeak, 0u);
        return uiPeak > m_uiStartKiB ? uiPeak - m_uiStartKiB : 0;
    }
    void Start() { m_uiStartKiB = PeakResidentKiB(Srv().Pid()); }
    // Each queue may count 1 MiB of its own messages and about as much of
    // those others caused; what it spends stays within twice that.
    void ExpectWithin(unsigned uiQueues)
    {
        uint64_t uiGrowth = GrowthKiB();
        if (kAddressSanitized || kThreadSanitized)
            return; // the sanitizer's own bookkeeping grows with the heap
        EXPECT_LE(uiGrowth, uiQueues * 4096u + 4096u)
            << "the server's peak resident memory grew by " << uiGrowth << " KiB for " << uiQueues
            << " queues";
    }
    uint64_t m_uiStartKiB = 0;
};

// A million requests are logged slowly; this server logs none.
class QubServerQueueMemoryQuiet : public QubServerQueueMemory {
protected:
    std::vector<std::string> Args() const override { return {"-nocomp", "-quiet"}; }
};

TEST_F(QubServerQueueMemoryQuiet, ClientPipeliningNoopsWithoutReading)
{
    auto psClient = Client(0);
    Start();
    // 1-byte requests and replies, until the server drops it at its limit
    // and its sends fail.
    const Bytes abNoops(64 * 1024, kNoop);
    size_t uiSent = 0;
    while (uiSent < 64u * 1024 * 1024 && psClient->Send(abNoops))
        uiSent += abNoops.size();
    EXPECT_LT(uiSent, 64u * 1024 * 1024) << "not dropped";
    ExpectWithin(1);
}

TEST_F(QubServerQueueMemory, WindowManagersThatNeverRead)
{
    LogWatch sLog(Srv());
    const unsigned kListeners = 4;
    std::vector<std::unique_ptr<Peer>> apsListeners;
    std::vector<unsigned> auiListeners(kListeners);
    for (unsigned i = 0; i < kListeners; i++)
        apsListeners.push_back(Client(2, &auiListeners[i]));
    unsigned uiFlooder = 0;
    auto psFlooder = Client(0, &uiFlooder);
    std::vector<unsigned> auiWindows;
    for (unsigned i = 0; i < 40; i++)
        auiWindows.push_back(Window(*psFlooder, CreateWindow(1, 1, 1, 1)));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, 3500, "memory");
    std::vector<Bytes> aabRequests;
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiAtom : auiAtoms)
            aabRequests.push_back(SetProperty(uiWindow, 0, uiAtom, {1}));
    Start();
    // Distinct changes, 10 bytes of notice each for every window manager:
    // the flooder is held up, and each window manager is dropped.
    Flooding sFlood(*psFlooder, aabRequests);
    for (unsigned uiListener : auiListeners)
        EXPECT_TRUE(sLog.Wait(DisconnectLine(uiListener), 1, 60000))
            << "window manager " << uiListener << " not dropped; log:\n"
            << sLog.Kept();
    sFlood.Finish(0);
    ExpectWithin(kListeners);
}

class QubServerIdleMemory : public QubServerQueueMemory {
protected:
    bool RaiseFDLimit() const override { return true; }
};

// Announced connections that then wait cost the server a few KiB each, not
// a buffer the size of the largest read.
TEST_F(QubServerIdleMemory, IdleConnectionsKeepNoReadBuffer)
{
    const unsigned kIdle = 300;
    const uint64_t kPerConnectionKiB = 8;
    Start();
    std::vector<std::unique_ptr<Peer>> apsIdle;
    for (unsigned i = 0; i < kIdle; i++)
        apsIdle.push_back(Client(0));
    ASSERT_EQ(apsIdle.back()->Call({kNoop}).Op(), kNoop);
    uint64_t uiGrowth = GrowthKiB();
    if (kAddressSanitized || kThreadSanitized)
        return;
    EXPECT_LE(uiGrowth, kIdle * kPerConnectionKiB)
        << "the server's peak resident memory grew by " << uiGrowth << " KiB for " << kIdle
        << " idle connections";
}

} // namespace
} // namespace qubsrv
