// A client whose requests make the server send events to a window manager
// that does not read for a while: the window manager keeps its connection
// and learns of every change, the client is slowed at most, and others are
// served all along.

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// The events a raw connection received, read as they come.
class EventTally {
public:
    explicit EventTally(int iFD) : m_iFD(iFD) {}
    // Reads what arrives within iMs; false once the server closed.
    bool ReadFor(int iMs)
    {
        int64_t iEnd = NowMs() + iMs;
        for (;;) {
            int iLeft = static_cast<int>(iEnd - NowMs());
            struct pollfd sPoll = {m_iFD, POLLIN, 0};
            if (iLeft <= 0 || poll(&sPoll, 1, iLeft) != 1)
                return true;
            uint8_t abBuffer[65536];
            ssize_t iGot = recv(m_iFD, abBuffer, sizeof(abBuffer), 0);
            if (iGot <= 0)
                return false;
            m_abIn.insert(m_abIn.end(), abBuffer, abBuffer + iGot);
            Parse();
        }
    }
    // Sends a NOOP and reads up to its reply: everything sent before it.
    bool ReadUpToNoop()
    {
        uint8_t ui8Noop = kNoop;
        if (send(m_iFD, &ui8Noop, 1, MSG_NOSIGNAL) != 1)
            return false;
        int64_t iEnd = NowMs() + kTimeoutMs;
        while (!m_bNoop) {
            if (NowMs() > iEnd || !ReadFor(50))
                return false;
        }
        m_bNoop = false;
        return true;
    }
    std::vector<std::pair<uint8_t, uint64_t>> asEvents; // type, window << 32 | data
    size_t uiOther = 0;                                 // replies other than a NOOP's

private:
    void Parse()
    {
        size_t uiAt = 0;
        for (;;) {
            Bytes abHead(m_abIn.begin() + static_cast<long>(uiAt),
                         m_abIn.begin() + static_cast<long>(std::min(m_abIn.size(), uiAt + 3)));
            size_t uiLength = ServerMessageLength(abHead);
            if (uiLength == 0 || uiLength == SIZE_MAX || uiAt + uiLength > m_abIn.size())
                break;
            const uint8_t *pb = m_abIn.data() + uiAt;
            if (pb[0] == kEvent) {
                Bytes ab(pb, pb + 10);
                asEvents.push_back(
                    {ab[1], static_cast<uint64_t>(Get16(ab, 4)) << 32 | Get32(ab, 6)});
            } else if (pb[0] == kNoop) {
                m_bNoop = true;
            } else {
                uiOther++;
            }
            uiAt += uiLength;
        }
        m_abIn.erase(m_abIn.begin(), m_abIn.begin() + static_cast<long>(uiAt));
    }
    int m_iFD;
    Bytes m_abIn;
    bool m_bNoop = false;
};

// Sends the requests in batches and takes every reply (events passed over);
// counts the replies in uiReplies. False when one is missing or an error.
bool Pipeline(Peer &sPeer, const std::vector<Bytes> &aabRequests, std::atomic<size_t> &uiReplies)
{
    const size_t kBatch = 500;
    for (size_t uiAt = 0; uiAt < aabRequests.size(); uiAt += kBatch) {
        size_t uiEnd = std::min(aabRequests.size(), uiAt + kBatch);
        Bytes abBatch;
        for (size_t i = uiAt; i < uiEnd; i++)
            abBatch.insert(abBatch.end(), aabRequests[i].begin(), aabRequests[i].end());
        if (!sPeer.Send(abBatch))
            return false;
        for (size_t i = uiAt; i < uiEnd; i++) {
            Message s;
            do {
                // A slowed client waits as long as the receiver does not read.
                s = sPeer.Next(60000);
            } while (s.Op() == kEvent);
            if (s.bClosed || s.Op() != aabRequests[i][0])
                return false;
            uiReplies++;
        }
    }
    return true;
}

std::vector<uint32_t> InternAtoms(Peer &sPeer, size_t uiCount, const std::string &sPrefix)
{
    std::vector<Bytes> aab;
    for (size_t i = 0; i < uiCount; i++)
        aab.push_back(InternAtom(sPrefix + std::to_string(i)));
    std::vector<uint32_t> auiAtoms;
    for (size_t uiAt = 0; uiAt < aab.size(); uiAt += 500) {
        Bytes abBatch;
        size_t uiEnd = std::min(aab.size(), uiAt + 500);
        for (size_t i = uiAt; i < uiEnd; i++)
            abBatch.insert(abBatch.end(), aab[i].begin(), aab[i].end());
        EXPECT_TRUE(sPeer.Send(abBatch));
        for (size_t i = uiAt; i < uiEnd; i++)
            auiAtoms.push_back(ReplyAtom(sPeer.Call({})));
    }
    return auiAtoms;
}

class QubServerNotifyFlood : public ServerTest {
protected:
    // Runs the flood on another thread. The window manager does not read
    // until the flood is done or the flooder has been held up for a while;
    // then it reads until the flood is done. A bystander is served all along.
    void Flood(Peer &sFlooder, const std::vector<Bytes> &aabRequests, EventTally &sWM)
    {
        auto psBystander = Client(0);
        std::atomic<size_t> uiReplies{0};
        std::atomic<bool> bDone{false};
        bool bFlooded = false;
        std::thread sThread([&] {
            bFlooded = Pipeline(sFlooder, aabRequests, uiReplies);
            bDone = true;
        });
        int64_t iDeadline = NowMs() + 120000;
        size_t uiLast = 0;
        int64_t iLastProgress = NowMs();
        while (!bDone && NowMs() < iDeadline) {
            ASSERT_EQ(psBystander->Call({kNoop}).Op(), kNoop);
            usleep(20000);
            if (uiReplies != uiLast) {
                uiLast = uiReplies;
                iLastProgress = NowMs();
            } else if (NowMs() - iLastProgress > 700) {
                break; // held up
            }
        }
        while (!bDone && NowMs() < iDeadline) {
            ASSERT_TRUE(sWM.ReadFor(20)) << "the window manager lost its connection";
            ASSERT_EQ(psBystander->Call({kNoop}).Op(), kNoop);
        }
        sThread.join();
        EXPECT_TRUE(bFlooded);
        EXPECT_EQ(uiReplies, aabRequests.size());
        ASSERT_TRUE(sWM.ReadUpToNoop()) << "the window manager lost its connection";
        EXPECT_EQ(CountOf(Srv().Log(), "Client disconnected"), 1u); // the start-up probe
    }
    // The window manager asks for replies that fill most of what it may
    // have waiting (1 037 051 bytes) and does not read them.
    static constexpr unsigned kOwnReplies = 17;
    void AskForOwnReplies(Peer &sWM)
    {
        const unsigned kValue = 61000;
        uint32_t uiAtom = Atom(sWM, "big");
        ASSERT_EQ(sWM.Call(SetProperty(0, 0, uiAtom, Bytes(kValue, 0x5a))).Op(), kSetProperty);
        for (unsigned i = 0; i < kOwnReplies; i++)
            ASSERT_TRUE(sWM.Send(ReadProperty(0, 0, uiAtom, 0, kValue)));
    }
};

struct FloodShape {
    unsigned uiWindows;
    unsigned uiAtoms;
    unsigned uiRounds; // each (window, atom) changed this often
};

class QubServerNotifyFloodShapes : public QubServerNotifyFlood,
                                   public ::testing::WithParamInterface<FloodShape> {};

// Past the megabyte that a connection may have waiting.
TEST_P(QubServerNotifyFloodShapes, WindowManagerKeepsItsConnectionAndLearnsEveryChange)
{
    const FloodShape &sShape = GetParam();
    unsigned uiWMClient = 0;
    auto psWM = Client(2, &uiWMClient);
    EventTally sWM(psWM->FD());
    auto psFlooder = Client(0);
    std::vector<unsigned> auiWindows;
    for (unsigned i = 0; i < sShape.uiWindows; i++)
        auiWindows.push_back(Window(*psFlooder, CreateWindow(1, 1, 1, 1)));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, sShape.uiAtoms, "flood");

    std::vector<Bytes> aabRequests;
    for (unsigned uiRound = 0; uiRound < sShape.uiRounds; uiRound++)
        for (unsigned uiWindow : auiWindows)
            for (uint32_t uiAtom : auiAtoms)
                aabRequests.push_back(SetProperty(uiWindow, 0, uiAtom, {uint8_t(uiRound)}));
    ASSERT_GT(aabRequests.size() * 10, 1024u * 1024u);
    Flood(*psFlooder, aabRequests, sWM);

    std::set<uint64_t> asNotified;
    for (auto &sEvent : sWM.asEvents)
        if (sEvent.first == kPropertyNotify)
            asNotified.insert(sEvent.second);
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiAtom : auiAtoms)
            ASSERT_EQ(asNotified.count(static_cast<uint64_t>(uiWindow) << 32 | uiAtom), 1u)
                << "window " << uiWindow << " atom " << uiAtom;
    // The window manager is served as before.
    EXPECT_EQ(psWM->Call(ListWindows(0, 0)).Op(), kListWindows);
}

INSTANTIATE_TEST_SUITE_P(Shapes, QubServerNotifyFloodShapes,
                         ::testing::Values(FloodShape{1, 1, 150000}, FloodShape{1, 2000, 75},
                                           FloodShape{40, 3000, 1}),
                         [](const ::testing::TestParamInfo<FloodShape> &sInfo) {
                             return std::to_string(sInfo.param.uiWindows) + "Windows" +
                                    std::to_string(sInfo.param.uiAtoms) + "Atoms" +
                                    std::to_string(sInfo.param.uiRounds) + "Rounds";
                         });

// Creations and destructions are never dropped: their maker waits instead.
// The window manager's own replies fill most of what it may have waiting;
// the events do not count against that.
TEST_F(QubServerNotifyFlood, WindowEventsAreNeverDropped)
{
    auto psWM = Client(2);
    ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psWM));
    EventTally sWM(psWM->FD());

    auto psFlooder = Client(0);
    const unsigned kCycles = 20000;
    std::vector<Bytes> aabRequests;
    for (unsigned i = 0; i < kCycles; i++) {
        aabRequests.push_back(CreateWindow(1, 1, 1, 1));
        aabRequests.push_back(WindowRequest(kDestroyWindow, 1));
    }
    Flood(*psFlooder, aabRequests, sWM);
    EXPECT_EQ(sWM.uiOther, kOwnReplies);
    ASSERT_EQ(sWM.asEvents.size(), 2u * kCycles);
    for (unsigned i = 0; i < 2 * kCycles; i++)
        ASSERT_EQ(sWM.asEvents[i], std::make_pair(uint8_t(i % 2 ? kDestroyNotify : kCreateNotify),
                                                  uint64_t(1) << 32))
            << i;
}

// A client held up for a receiver that does not read, and gone meanwhile:
// its windows are destroyed and announced, and nothing of it is left.
TEST_F(QubServerNotifyFlood, HeldUpClientThatLeavesLeavesNothingBehind)
{
    size_t uiBaseline = Srv().FDCount();
    auto psWM = Client(2);
    ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psWM));
    EventTally sWM(psWM->FD());

    auto psFlooder = Client(0);
    std::vector<unsigned> auiWindows;
    for (unsigned i = 0; i < 40; i++)
        auiWindows.push_back(Window(*psFlooder, CreateWindow(1, 1, 1, 1)));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, 1000, "gone");
    Bytes abFlood;
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiFloodAtom : auiAtoms) {
            Bytes ab = SetProperty(uiWindow, 0, uiFloodAtom, {1});
            abFlood.insert(abFlood.end(), ab.begin(), ab.end());
        }
    // The flooder sends everything and is held up; then it leaves.
    std::thread sThread([&] { psFlooder->Send(abFlood); });
    size_t uiReplies = 0;
    for (;;) {
        Message s = psFlooder->Next(500);
        if (s.bClosed)
            break;
        uiReplies += s.Op() == kSetProperty;
    }
    EXPECT_LT(uiReplies, 40000u) << "not held up";
    shutdown(psFlooder->FD(), SHUT_RDWR);
    sThread.join();
    psFlooder->Close();
    int64_t iEnd = NowMs() + 60000;
    while (CountOf(Srv().Log(), "Client disconnected") < 2 && NowMs() < iEnd)
        ASSERT_TRUE(sWM.ReadFor(20)) << "the window manager lost its connection";
    ASSERT_TRUE(sWM.ReadUpToNoop());
    EXPECT_EQ(sWM.uiOther, kOwnReplies);
    std::vector<unsigned> auiDestroyed;
    for (auto &sEvent : sWM.asEvents)
        if (sEvent.first == kDestroyNotify)
            auiDestroyed.push_back(static_cast<unsigned>(sEvent.second >> 32));
    EXPECT_EQ(auiDestroyed, auiWindows);
    psWM.reset();
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
}

// Under a quarter of the limit every change is announced once, in order,
// whether the window manager reads along or not.
TEST_F(QubServerNotifyFlood, BelowTheMarkEveryChangeIsAnnouncedInOrder)
{
    auto psWM = Client(2);
    EventTally sWM(psWM->FD());
    auto psFlooder = Client(0);
    unsigned uiWindow = Window(*psFlooder, CreateWindow(1, 1, 1, 1));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, 100, "steady");
    ASSERT_TRUE(sWM.ReadUpToNoop());
    sWM.asEvents.clear();
    const unsigned kChanges = 20000; // 200 000 bytes of events
    std::vector<Bytes> aabRequests;
    for (unsigned i = 0; i < kChanges; i++)
        aabRequests.push_back(SetProperty(uiWindow, 0, auiAtoms[i % 100], {uint8_t(i)}));
    std::atomic<size_t> uiReplies{0};
    ASSERT_TRUE(Pipeline(*psFlooder, aabRequests, uiReplies));
    ASSERT_TRUE(sWM.ReadUpToNoop());
    ASSERT_EQ(sWM.asEvents.size(), kChanges);
    for (unsigned i = 0; i < kChanges; i++)
        ASSERT_EQ(sWM.asEvents[i],
                  std::make_pair(uint8_t(kPropertyNotify),
                                 static_cast<uint64_t>(uiWindow) << 32 | auiAtoms[i % 100]))
            << i;
}

} // namespace
} // namespace qubsrv
