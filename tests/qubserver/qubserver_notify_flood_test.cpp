// A client whose requests make the server send events to a window manager
// that does not read for a while: the window manager keeps its connection
// and learns of every change, the client is held up at most, and others
// are served all along.

#include <set>
#include <thread>
#include <tuple>

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

class QubServerNotifyFlood : public ServerTest {
protected:
    // Runs the flood on another thread. The window manager does not read
    // until the flood is done or the log shows the flooder held up by it;
    // after a hold-up it does not read for 3 s more (under the 5 s a
    // receiver may hold others up). Then it reads until the flood is done.
    // bHoldUp tells whether the flooder must be held up.
    // A bystander is answered during the hold-up, or while the flood runs
    // when there is none: a NOOP it sent after the stretch began is
    // answered before it ends. One held up too would wait out the 3 s.
    // How long its round trips take is left to the benchmark.
    void Flood(Peer &sFlooder, unsigned uiFlooder, const std::vector<Bytes> &aabRequests,
               unsigned uiWM, EventTally &sWM, bool bHoldUp)
    {
        Bystander sBystander(Client(0));
        LogWatch sLog(Srv());
        Flooding sFlood(sFlooder, aabRequests);
        // The flood has begun once its first reply is back.
        int64_t iBegun = NowMs() + mftest::kHangNetMs;
        while (sFlood.Replies() == 0 && !sFlood.Done() && NowMs() < iBegun)
            usleep(1000);
        size_t uiSentInFlood = sBystander.Sent(), uiAnsweredInFlood = 0;
        bool bHeldUp = WaitHeldUp(
            sLog, HeldUpLine(uiFlooder, uiWM), [&] { return sFlood.Replies(); },
            [&] {
                uiAnsweredInFlood = sBystander.Answered();
                return sFlood.Done();
            });
        EXPECT_EQ(bHeldUp, bHoldUp) << "flooder held up after " << sFlood.Replies() << " of "
                                    << aabRequests.size() << " replies; log:\n"
                                    << sLog.Kept();
        if (bHeldUp) {
            size_t uiSentHeldUp = sBystander.Sent();
            usleep(3000000);
            EXPECT_GT(sBystander.Answered(), uiSentHeldUp)
                << "the bystander was not answered while the flooder was held up";
        } else {
            EXPECT_GT(uiAnsweredInFlood, uiSentInFlood)
                << "the bystander was not answered while the flood ran";
        }
        int64_t iDeadline = NowMs() + 200000;
        while (!sFlood.Done() && NowMs() < iDeadline)
            ASSERT_TRUE(sWM.ReadFor(20)) << "the window manager lost its connection";
        EXPECT_TRUE(sFlood.Finish(kTimeoutMs));
        EXPECT_EQ(sFlood.Replies(), aabRequests.size());
        ASSERT_TRUE(sWM.ReadUpToNoop()) << "the window manager lost its connection";
        sBystander.Stop();
        EXPECT_EQ(sBystander.Answered(), sBystander.Sent())
            << "a bystander's NOOP was not answered";
        EXPECT_EQ(sLog.Count("Client disconnected"), 1u); // the start-up probe
    }
};

struct FloodShape {
    unsigned uiWindows;
    unsigned uiAtoms;
    unsigned uiRounds; // each (window, atom) changed this often
    bool bHoldUp;      // the flooder is held up
};

class QubServerNotifyFloodShapes : public QubServerNotifyFlood,
                                   public ::testing::WithParamInterface<FloodShape> {};

// Past the megabyte that a connection may have queued. Repeated changes of
// few properties are queued once each and never hold the flooder up; a
// megabyte of distinct ones does.
TEST_P(QubServerNotifyFloodShapes, WindowManagerKeepsItsConnectionAndLearnsEveryChange)
{
    const FloodShape &sShape = GetParam();
    unsigned uiWM = 0, uiFlooder = 0;
    auto psWM = Client(2, &uiWM);
    EventTally sWM(psWM->FD());
    auto psFlooder = Client(0, &uiFlooder);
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
    Flood(*psFlooder, uiFlooder, aabRequests, uiWM, sWM, sShape.bHoldUp);

    std::set<uint64_t> asNotified;
    for (const Event &sEvent : sWM.asEvents)
        if (sEvent.ui8Type == kPropertyNotify)
            asNotified.insert(static_cast<uint64_t>(sEvent.uiWindow) << 32 | sEvent.uiData);
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiAtom : auiAtoms)
            ASSERT_EQ(asNotified.count(static_cast<uint64_t>(uiWindow) << 32 | uiAtom), 1u)
                << "window " << uiWindow << " atom " << uiAtom;
    // The window manager is served as before.
    EXPECT_EQ(psWM->Call(ListWindows(0, 0)).Op(), kListWindows);
}

INSTANTIATE_TEST_SUITE_P(Shapes, QubServerNotifyFloodShapes,
                         ::testing::Values(FloodShape{1, 1, 150000, false},
                                           FloodShape{1, 2000, 75, false},
                                           FloodShape{40, 3000, 1, true}),
                         [](const ::testing::TestParamInfo<FloodShape> &sInfo) {
                             return std::to_string(sInfo.param.uiWindows) + "Windows" +
                                    std::to_string(sInfo.param.uiAtoms) + "Atoms" +
                                    std::to_string(sInfo.param.uiRounds) + "Rounds";
                         });

// Creations and destructions are never dropped: their maker is held up
// instead. The window manager's own replies fill most of what it may have
// queued; the events do not count against that, nor do its own replies
// count toward holding the maker up. Distinct property changes bring the
// events near the megabyte; the creations and destructions pass it.
TEST_F(QubServerNotifyFlood, WindowEventsAreNeverDropped)
{
    unsigned uiWM = 0, uiFlooder = 0;
    auto psWM = Client(2, &uiWM);
    ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psWM));
    EventTally sWM(psWM->FD());

    auto psFlooder = Client(0, &uiFlooder);
    const unsigned kWindows = 33, kAtoms = 3000, kCycles = 20000;
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, kAtoms, "near");
    std::vector<Bytes> aabRequests;
    for (unsigned uiWindow = 1; uiWindow <= kWindows; uiWindow++)
        aabRequests.push_back(CreateWindow(1, 1, 1, 1));
    for (unsigned uiWindow = 1; uiWindow <= kWindows; uiWindow++)
        for (uint32_t uiAtom : auiAtoms)
            aabRequests.push_back(SetProperty(uiWindow, 0, uiAtom, {1}));
    ASSERT_LT(aabRequests.size() * 10, 1024u * 1024u);
    for (unsigned i = 0; i < kCycles; i++) {
        aabRequests.push_back(CreateWindow(1, 1, 1, 1));
        aabRequests.push_back(WindowRequest(kDestroyWindow, kWindows + 1));
    }
    Flood(*psFlooder, uiFlooder, aabRequests, uiWM, sWM, true);
    EXPECT_EQ(sWM.uiOther, kOwnReplies);
    std::vector<Event> asMade;
    for (const Event &sEvent : sWM.asEvents)
        if (sEvent.ui8Type != kPropertyNotify)
            asMade.push_back(sEvent);
    ASSERT_EQ(asMade.size(), kWindows + 2u * kCycles);
    for (unsigned i = 0; i < asMade.size(); i++) {
        bool bCycle = i >= kWindows;
        uint8_t ui8Type = bCycle && (i - kWindows) % 2 ? kDestroyNotify : kCreateNotify;
        unsigned uiWindow = bCycle ? kWindows + 1 : i + 1;
        ASSERT_EQ(std::make_tuple(asMade[i].ui8Type, asMade[i].uiWindow, asMade[i].uiData),
                  std::make_tuple(ui8Type, uiWindow, 0u))
            << i;
    }
}

// A client held up for a receiver that does not read, and gone meanwhile:
// its hang-up is handled at once, its windows are destroyed and announced,
// and nothing of it is left.
TEST_F(QubServerNotifyFlood, HeldUpClientThatLeavesLeavesNothingBehind)
{
    size_t uiBaseline = Srv().FDCount();
    LogWatch sLog(Srv());
    unsigned uiWM = 0, uiFlooder = 0;
    auto psWM = Client(2, &uiWM);
    ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psWM));
    EventTally sWM(psWM->FD());

    auto psFlooder = Client(0, &uiFlooder);
    std::vector<unsigned> auiWindows;
    for (unsigned i = 0; i < 40; i++)
        auiWindows.push_back(Window(*psFlooder, CreateWindow(1, 1, 1, 1)));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psFlooder, 3500, "gone");
    Bytes abFlood;
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiFloodAtom : auiAtoms) {
            Bytes ab = SetProperty(uiWindow, 0, uiFloodAtom, {1});
            abFlood.insert(abFlood.end(), ab.begin(), ab.end());
        }
    // The flooder sends everything and is held up; then it leaves.
    std::thread sThread([&] { psFlooder->Send(abFlood); });
    size_t uiReplies = 0;
    auto fnServed = [&] {
        for (int i = 0; i < 5000; i++) {
            Message s = psFlooder->Next(10);
            if (s.bClosed)
                break;
            uiReplies += s.Op() == kSetProperty;
        }
        return uiReplies;
    };
    EXPECT_TRUE(WaitHeldUp(sLog, HeldUpLine(uiFlooder, uiWM), fnServed,
                           [&] { return uiReplies == 140000; }))
        << "not held up; " << uiReplies << " replies";
    EXPECT_LT(uiReplies, 140000u) << "not held up";
    shutdown(psFlooder->FD(), SHUT_RDWR);
    sThread.join();
    psFlooder->Close();
    // Handled while the window manager still does not read, well within
    // the time it may take no byte while it holds someone up.
    EXPECT_TRUE(sLog.Wait(DisconnectLine(uiFlooder), 1, 3000))
        << "the hang-up was not handled within 3 s";
    ASSERT_TRUE(sWM.ReadUpToNoop()) << "the window manager lost its connection";
    EXPECT_EQ(sWM.uiOther, kOwnReplies);
    std::vector<unsigned> auiDestroyed;
    for (const Event &sEvent : sWM.asEvents)
        if (sEvent.ui8Type == kDestroyNotify)
            auiDestroyed.push_back(sEvent.uiWindow);
    EXPECT_EQ(auiDestroyed, auiWindows);
    EXPECT_EQ(sLog.Count(DisconnectLine(uiWM)), 0u);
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
    for (unsigned i = 0; i < kChanges; i++) {
        const Event &sEvent = sWM.asEvents[i];
        ASSERT_EQ(std::make_tuple(sEvent.ui8Type, sEvent.uiWindow, sEvent.uiData),
                  std::make_tuple(uint8_t(kPropertyNotify), uiWindow, auiAtoms[i % 100]))
            << i;
    }
}

} // namespace
} // namespace qubsrv
