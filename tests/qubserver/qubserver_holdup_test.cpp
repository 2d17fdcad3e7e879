// Clients held up for a receiver that does not read the events their
// requests make for it: only those events count, a receiver that holds
// clients up for 5 s is dropped and frees those it held, a held-up client
// that hangs up is done with at once, and a receiver far behind still learns
// the last change of every property, in each namespace.

#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

// What is left of a flood once the receiver has gone is answered with no
// pause this long, also under the sanitizers with many other servers busy.
const int kFloodEndMs = 60000;

class QubServerHoldUp : public ServerTest {
protected:
    // The peer makes uiWindows small windows and uiAtoms atoms; a
    // SET_PROPERTY of every (window, atom) pair.
    std::vector<Bytes> DistinctChanges(Peer &sPeer, unsigned uiWindows, unsigned uiAtoms,
                                       std::vector<unsigned> *pauiWindows = nullptr,
                                       std::vector<uint32_t> *pauiAtoms = nullptr)
    {
        std::vector<unsigned> auiWindows;
        for (unsigned i = 0; i < uiWindows; i++)
            auiWindows.push_back(Window(sPeer, CreateWindow(1, 1, 1, 1)));
        std::vector<uint32_t> auiAtoms = InternAtoms(sPeer, uiAtoms, "change");
        std::vector<Bytes> aabRequests;
        for (unsigned uiWindow : auiWindows)
            for (uint32_t uiAtom : auiAtoms)
                aabRequests.push_back(SetProperty(uiWindow, 0, uiAtom, {1}));
        if (pauiWindows)
            *pauiWindows = auiWindows;
        if (pauiAtoms)
            *pauiAtoms = auiAtoms;
        return aabRequests;
    }
};

// A window manager that never reads: past a megabyte of events its flooder
// is held up. 5 s later the window manager is dropped and the flooder is
// served again, and the window manager's window is gone; a newcomer that
// makes a window meanwhile gets its next reply well within 15 s, and a
// bystander is served all along.
TEST_F(QubServerHoldUp, ReceiverThatTakesNothingIsDroppedAndNobodyIsHeldUpLong)
{
    LogWatch sLog(Srv(), {"held up", "dropped:", "Client disconnected"});
    unsigned uiWM = 0, uiFlooder = 0;
    auto psWM = Client(2, &uiWM);
    unsigned uiWMWindow = Window(*psWM, CreateWindow(1, 1, 1, 1));
    Bystander sBystander(Client(0));
    auto psFlooder = Client(0, &uiFlooder);
    Flooding sFlood(*psFlooder, DistinctChanges(*psFlooder, 40, 3500));
    EXPECT_TRUE(HeldUpInTime(sLog, HeldUpLine(uiFlooder, uiWM), sFlood));
    // The bystander is answered while the flooder is held up, before the
    // window manager is dropped for it; how fast is left to the benchmark.
    size_t uiSentHeldUp = sBystander.Sent();
    int64_t iEnd = NowMs() + mftest::kHangNetMs;
    while (sBystander.Answered() <= uiSentHeldUp && NowMs() < iEnd)
        usleep(1000);
    EXPECT_EQ(sLog.Count(DisconnectLine(uiWM)), 0u)
        << "the bystander was not answered while the flooder was held up";

    auto psNewcomer = Client(0);
    ASSERT_EQ(psNewcomer->Call(CreateWindow(1, 1, 1, 1)).Op(), kCreateWindow);
    ASSERT_TRUE(psNewcomer->Send({kNoop}));
    ASSERT_EQ(psNewcomer->Next(15000).Op(), kNoop)
        << "the newcomer's NOOP was not answered within 15 s";

    // Dropped: what it had been sent, then the end.
    EventTally sWM(psWM->FD());
    EXPECT_TRUE(sWM.ReadToEnd(kTimeoutMs)) << "the window manager's connection is still open";
    EXPECT_TRUE(sLog.Wait(DisconnectLine(uiWM), 1, kTimeoutMs)) << sLog.Kept();
    EXPECT_TRUE(DroppedFor(sLog.Kept(), uiWM, "it held other clients up for 5 s on end"));
    Message sList = psNewcomer->Call(ListWindows(0, 0));
    ASSERT_EQ(sList.Op(), kListWindows);
    for (size_t i = 3; i + 2 <= sList.ab.size(); i += 2)
        EXPECT_NE(Get16(sList.ab, i), uiWMWindow) << "the window manager's window is still there";
    EXPECT_TRUE(sFlood.Finish(kFloodEndMs));
    EXPECT_EQ(sFlood.Replies(), sFlood.Requests());
    sBystander.Stop();
    EXPECT_EQ(sBystander.Answered(), sBystander.Sent()) << "a bystander's NOOP was not answered";
}

// The window manager does not read and holds a flooder up; 3 s later it
// holds a second client up too. It is dropped 5 s after it began holding
// anyone up, not 5 s after the second hold-up, and the second client is
// served then.
TEST_F(QubServerHoldUp, ReceiverIsDroppedFiveSecondsAfterItsFirstHoldUp)
{
    LogWatch sLog(Srv());
    unsigned uiWM = 0, uiFlooder = 0, uiLate = 0;
    auto psWM = Client(2, &uiWM);
    auto psLate = Client(0, &uiLate);
    unsigned uiWindow = Window(*psLate, CreateWindow(1, 1, 1, 1));
    uint32_t uiAtom = Atom(*psLate, "late");
    auto psFlooder = Client(0, &uiFlooder);
    Flooding sFlood(*psFlooder, DistinctChanges(*psFlooder, 40, 2000));
    ASSERT_TRUE(HeldUpInTime(sLog, HeldUpLine(uiFlooder, uiWM), sFlood));
    const int64_t iFirst = NowMs();

    std::this_thread::sleep_for(std::chrono::seconds(3));  // the second hold-up 3 s later
    ASSERT_EQ(sLog.Count(DisconnectLine(uiWM)), 0u) << "dropped within 3 s";
    ASSERT_TRUE(psLate->Send(SetProperty(uiWindow, 0, uiAtom, {1})));
    ASSERT_TRUE(sLog.Wait(HeldUpLine(uiLate, uiWM), 1, kTimeoutMs)) << sLog.Kept();

    ASSERT_TRUE(sLog.Wait(DisconnectLine(uiWM), 1, 10000)) << sLog.Kept();
    EXPECT_LT(NowMs() - iFirst, 6500) << "ms from the first hold-up to the drop";
    Message sReply = psLate->Next();
    while (sReply.Op() == kEvent)
        sReply = psLate->Next();
    EXPECT_EQ(sReply.Op(), kSetProperty);
    EXPECT_TRUE(sFlood.Finish(kFloodEndMs));
}

// A client leaves most of a megabyte of its own replies unread, and the
// window manager's changes of its windows' properties add 6000 notices,
// each kept apart past the mark (10 bytes and what keeping it apart costs):
// together far past the megabyte, the notices alone below it. The window
// manager is not held up, for only the notices count. The client then reads
// all of it.
TEST_F(QubServerHoldUp, OwnRepliesNeverHoldOthersUp)
{
    LogWatch sLog(Srv(), {"held up", "READ_PROPERTY"});
    unsigned uiClient = 0, uiWM = 0;
    auto psClient = Client(0, &uiClient);
    auto psWM = Client(2, &uiWM);
    const unsigned kWindows = 20, kAtoms = 300;
    std::vector<unsigned> auiWindows;
    for (unsigned i = 0; i < kWindows; i++)
        auiWindows.push_back(Window(*psClient, CreateWindow(1, 1, 1, 1)));
    std::vector<uint32_t> auiAtoms = InternAtoms(*psWM, kAtoms, "theirs");
    ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psClient));
    // Its replies are queued before the first notice.
    ASSERT_TRUE(sLog.Wait("[Client " + std::to_string(uiClient) + "] READ_PROPERTY", kOwnReplies,
                          kTimeoutMs));

    std::vector<Bytes> aabRequests;
    for (unsigned uiWindow : auiWindows)
        for (uint32_t uiAtom : auiAtoms)
            aabRequests.push_back(SetProperty(uiWindow, 0, uiAtom, {2}));
    std::atomic<size_t> uiReplies{0};
    EXPECT_TRUE(Pipeline(*psWM, aabRequests, uiReplies, kTimeoutMs))
        << "the window manager was held up after " << uiReplies << " of " << aabRequests.size()
        << " replies";
    EXPECT_EQ(psWM->Call({kNoop}).Op(), kNoop) << "the window manager's NOOP was not answered";
    EXPECT_EQ(sLog.Count("held up"), 0u) << sLog.Kept();

    EventTally sClient(psClient->FD());
    ASSERT_TRUE(sClient.ReadUpToNoop());
    EXPECT_EQ(sClient.uiOther, kOwnReplies);
    ASSERT_EQ(sClient.asEvents.size(), aabRequests.size());
    for (size_t i = 0; i < aabRequests.size(); i++) {
        const Event &sEvent = sClient.asEvents[i];
        ASSERT_EQ(std::make_tuple(sEvent.ui8Type, sEvent.uiSender, sEvent.uiWindow, sEvent.uiData),
                  std::make_tuple(uint8_t(kPropertyNotify), uiWM, auiWindows[i / kAtoms],
                                  auiAtoms[i % kAtoms]))
            << i;
    }
}

class QubServerHoldUpBudget : public QubServerHoldUp {
protected:
    void SetUp() override
    {
        setenv("QUB_BUFFER_MEMORY_MIB", "64", 1);
        QubServerHoldUp::SetUp();
        unsetenv("QUB_BUFFER_MEMORY_MIB");
    }
};

// Eight clients whose windows fill the buffer budget are held up by a
// window manager that does not read, and all hang up within the 5 s it may
// hold them: at once their windows go, their descriptors are closed and
// their budget is given back, while the window manager is still far behind;
// it keeps its connection, for it holds nobody up any more.
TEST_F(QubServerHoldUpBudget, HeldUpClientsThatHangUpLeaveNothingBehindAtOnce)
{
    LogWatch sLog(Srv(), {"held up", "dropped:", "Client disconnected"});
    unsigned uiWM = 0;
    auto psWM = Client(2, &uiWM);
    EventTally sWM(psWM->FD());
    auto psFresh = Client(0);
    size_t uiBaseline = Srv().FDCount();

    // 8 MiB of buffers each; the first client's windows to change
    // properties of take 4096 bytes of its share.
    const unsigned kHeld = 8;
    std::vector<std::unique_ptr<Peer>> apsHeld;
    std::vector<unsigned> auiIds(kHeld), auiOwn, auiTheirs;
    for (unsigned i = 0; i < kHeld; i++)
        apsHeld.push_back(Client(0, &auiIds[i]));
    std::vector<uint32_t> auiAtoms;
    std::vector<Bytes> aabFlood = DistinctChanges(*apsHeld[0], 32, 4500, &auiTheirs, &auiAtoms);
    for (unsigned i = 0; i < kHeld; i++)
        auiOwn.push_back(Window(*apsHeld[i], CreateWindow(1024, i == 0 ? 2047 : 2048, 1, 1)));
    auiTheirs.insert(auiTheirs.end(), auiOwn.begin(), auiOwn.end());
    for (unsigned uiWindow : auiTheirs)
        ASSERT_NE(uiWindow, 0u);
    ASSERT_TRUE(psFresh->Call(CreateWindow(64, 64, 1, 1)).IsError(kBadAlloc))
        << "the budget is not full";

    Flooding sFlood(*apsHeld[0], aabFlood);
    EXPECT_TRUE(HeldUpInTime(sLog, HeldUpLine(auiIds[0], uiWM), sFlood));
    // The others change properties of their windows and are held up too.
    // Each takes what it gets: nothing is left to send to any of them.
    int64_t iEnd = NowMs() + kTimeoutMs;
    for (unsigned i = 1; i < kHeld; i++) {
        Bytes abChanges;
        for (unsigned j = 0; j < 50; j++) {
            Bytes ab = SetProperty(auiOwn[i], 0, auiAtoms[j], {1});
            abChanges.insert(abChanges.end(), ab.begin(), ab.end());
        }
        EXPECT_TRUE(apsHeld[i]->Send(abChanges));
        int iLeft = static_cast<int>(std::max<int64_t>(0, iEnd - NowMs()));
        EXPECT_TRUE(sLog.Wait(HeldUpLine(auiIds[i], uiWM), 1, iLeft))
            << "client " << auiIds[i] << " not held up; log:\n"
            << sLog.Kept();
        while (!apsHeld[i]->Next(100).bClosed) {
        }
    }

    sFlood.Finish(0);
    for (auto &psHeld : apsHeld)
        psHeld->Close();
    int64_t iHungUp = NowMs();
    std::vector<unsigned> auiStill;
    do {
        Message s = psFresh->Call(ListWindows(0, 0));
        ASSERT_EQ(s.Op(), kListWindows);
        auiStill.clear();
        for (size_t i = 3; i + 2 <= s.ab.size(); i += 2)
            if (std::find(auiTheirs.begin(), auiTheirs.end(), Get16(s.ab, i)) != auiTheirs.end())
                auiStill.push_back(Get16(s.ab, i));
        if (auiStill.empty())
            break;
        usleep(10000);
    } while (NowMs() - iHungUp < 3000);
    EXPECT_TRUE(auiStill.empty()) << auiStill.size() << " of their " << auiTheirs.size()
                                  << " windows are still there 3 s after they hung up";
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
    EXPECT_NE(Window(*psFresh, CreateWindow(64, 64, 1, 1)), 0u) << "the budget was not given back";
    for (unsigned uiId : auiIds) {
        EXPECT_TRUE(sLog.Wait(DisconnectLine(uiId), 1, kTimeoutMs)) << sLog.Kept();
        EXPECT_TRUE(DroppedFor(sLog.Kept(), uiId, "it hung up while its requests waited"));
    }

    EXPECT_EQ(sLog.Count(DisconnectLine(uiWM)), 0u);
    ASSERT_TRUE(sWM.ReadUpToNoop()) << "the window manager lost its connection";
    std::vector<unsigned> auiDestroyed;
    for (const Event &sEvent : sWM.asEvents)
        if (sEvent.ui8Type == kDestroyNotify)
            auiDestroyed.push_back(sEvent.uiWindow);
    std::sort(auiDestroyed.begin(), auiDestroyed.end());
    std::sort(auiTheirs.begin(), auiTheirs.end());
    EXPECT_EQ(auiDestroyed, auiTheirs);
}

// The last change of each (window, atom) since the window was last made;
// a receiver that has read everything must have learnt each: its last
// PROPERTY_NOTIFY for the pair comes after the window's last CREATE_NOTIFY
// and names the client that made the change.
class LastChanges {
public:
    void Made(unsigned uiWindow)
    {
        for (auto it = m_aLast.begin(); it != m_aLast.end();)
            it = it->first.first == uiWindow ? m_aLast.erase(it) : std::next(it);
    }
    void Changed(unsigned uiWindow, uint32_t uiAtom, unsigned uiClient)
    {
        m_aLast[{uiWindow, uiAtom}] = uiClient;
    }
    ::testing::AssertionResult LearntBy(const std::vector<Event> &asEvents) const
    {
        std::map<unsigned, size_t> aMade; // window: its last CREATE_NOTIFY, from 1
        std::map<std::pair<unsigned, uint32_t>, std::pair<size_t, unsigned>> aNotice;
        for (size_t i = 0; i < asEvents.size(); i++) {
            const Event &sEvent = asEvents[i];
            if (sEvent.ui8Type == kCreateNotify)
                aMade[sEvent.uiWindow] = i + 1;
            else if (sEvent.ui8Type == kPropertyNotify)
                aNotice[{sEvent.uiWindow, sEvent.uiData}] = {i + 1, sEvent.uiSender};
        }
        ::testing::AssertionResult sResult = ::testing::AssertionSuccess();
        for (auto &sLast : m_aLast) {
            unsigned uiWindow = sLast.first.first;
            uint32_t uiAtom = sLast.first.second;
            auto it = aNotice.find(sLast.first);
            size_t uiMade = aMade.count(uiWindow) ? aMade.at(uiWindow) : 0;
            std::string sWrong;
            if (it == aNotice.end() || it->second.first < uiMade)
                sWrong = "no notice since the window was made";
            else if (it->second.second != sLast.second)
                sWrong = "the last notice names client " + std::to_string(it->second.second) +
                         ", the last change was client " + std::to_string(sLast.second) + "'s";
            if (sWrong.empty())
                continue;
            if (sResult)
                sResult = ::testing::AssertionFailure();
            sResult << "window " << uiWindow << " atom " << uiAtom << ": " << sWrong << "\n";
        }
        return sResult;
    }

private:
    std::map<std::pair<unsigned, uint32_t>, unsigned> m_aLast;
};

// Steps of two clients while the window manager has most of a megabyte of
// its own replies queued, past the mark where property notices are
// coalesced.
TEST_F(QubServerHoldUp, CoalescedNoticesTellTheLastChange)
{
    enum Op { kMake, kDestroy, kSet };
    struct Step {
        int iClient; // 0 or 1
        Op eOp;
        int iSlot; // the window: the n-th made in the row
        const char *pszAtom;
    };
    struct Row {
        const char *pszName;
        std::vector<Step> asSteps;
        bool bIdMadeAgain; // slot 1 gets the id of slot 0
    };
    const Row asRows[] = {
        {"one client changes a property over and over, the other another one",
         {{0, kMake, 0, nullptr},
          {0, kSet, 0, "Y"},
          {0, kSet, 0, "Y"},
          {0, kSet, 0, "Y"},
          {1, kSet, 0, "Z"}},
         false},
        {"the writers of a property alternate",
         {{0, kMake, 0, nullptr}, {0, kSet, 0, "Y"}, {1, kSet, 0, "Y"}, {0, kSet, 0, "Y"}},
         false},
        {"a property of a window whose id is made again",
         {{0, kMake, 0, nullptr},
          {0, kSet, 0, "Y"},
          {0, kDestroy, 0, nullptr},
          {0, kMake, 1, nullptr},
          {0, kSet, 1, "Y"}},
         true},
        {"the id made again by the other client",
         {{0, kMake, 0, nullptr},
          {0, kSet, 0, "Y"},
          {0, kDestroy, 0, nullptr},
          {1, kMake, 1, nullptr},
          {1, kSet, 1, "Y"}},
         true},
    };
    LogWatch sLog(Srv(), {"Client disconnected", "READ_PROPERTY"});
    unsigned uiWM = 0;
    auto psWM = Client(2, &uiWM);
    EventTally sWM(psWM->FD());
    const std::string sAsked = "[Client " + std::to_string(uiWM) + "] READ_PROPERTY";
    size_t uiRow = 0;
    for (const Row &sRow : asRows) {
        SCOPED_TRACE(sRow.pszName);
        uiRow++;
        ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*psWM));
        ASSERT_TRUE(sLog.Wait(sAsked, kOwnReplies * uiRow, kTimeoutMs));
        unsigned auiIds[2] = {0, 0};
        std::unique_ptr<Peer> apsClients[2] = {Client(0, &auiIds[0]), Client(0, &auiIds[1])};
        std::map<int, unsigned> aWindows;
        LastChanges sChanges;
        uint8_t ui8Value = 0;
        for (const Step &sStep : sRow.asSteps) {
            Peer &sPeer = *apsClients[sStep.iClient];
            unsigned &uiWindow = aWindows[sStep.iSlot];
            if (sStep.eOp == kMake) {
                uiWindow = Window(sPeer, CreateWindow(1, 1, 1, 1));
                ASSERT_NE(uiWindow, 0u);
                sChanges.Made(uiWindow);
            } else if (sStep.eOp == kDestroy) {
                ASSERT_EQ(sPeer.Call(WindowRequest(kDestroyWindow, uiWindow)).Op(), kDestroyWindow);
            } else {
                uint32_t uiAtom = Atom(sPeer, sStep.pszAtom);
                ASSERT_EQ(sPeer.Call(SetProperty(uiWindow, 0, uiAtom, {++ui8Value})).Op(),
                          kSetProperty);
                sChanges.Changed(uiWindow, uiAtom, auiIds[sStep.iClient]);
            }
        }
        if (sRow.bIdMadeAgain) {
            ASSERT_EQ(aWindows[1], aWindows[0]);
        }
        ASSERT_TRUE(sWM.ReadUpToNoop());
        EXPECT_EQ(sWM.uiOther, kOwnReplies);
        EXPECT_TRUE(sChanges.LearntBy(sWM.asEvents));
        sWM.asEvents.clear();
        sWM.uiOther = 0;
        // Their windows are gone before the next row makes any.
        for (auto &psClient : apsClients)
            psClient.reset();
        for (unsigned uiId : auiIds)
            ASSERT_TRUE(sLog.Wait(DisconnectLine(uiId), 1, kTimeoutMs));
    }
}

// A notice replaces a queued one only of the same namespace. Both window
// managers, one privileged, have most of a megabyte of their own replies
// queued, past the mark. A sets restricted x on its window, B sets ordinary
// x on it, A writes restricted x: each window manager learns of B's change
// and, last, of A's.
TEST_F(QubServerHoldUp, CoalescedNoticesKeepTheirNamespace)
{
    LogWatch sLog(Srv(), {"READ_PROPERTY"});
    unsigned auiWMs[2] = {0, 0}, uiA = 0, uiB = 0;
    std::unique_ptr<Peer> apsWMs[2] = {Client(2, &auiWMs[0]), Client(3, &auiWMs[1])};
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_NO_FATAL_FAILURE(AskForOwnReplies(*apsWMs[i]));
        ASSERT_TRUE(sLog.Wait("[Client " + std::to_string(auiWMs[i]) + "] READ_PROPERTY",
                              kOwnReplies, kTimeoutMs));
    }
    auto psA = Client(0, &uiA);
    auto psB = Client(0, &uiB);
    unsigned uiWindow = Window(*psA, CreateWindow(1, 1, 1, 1));
    uint32_t uiX = Atom(*psA, "x");
    ASSERT_EQ(psA->Call(SetProperty(uiWindow, 1, uiX, {1})).Op(), kSetProperty);
    ASSERT_EQ(psB->Call(SetProperty(uiWindow, 0, uiX, {2})).Op(), kSetProperty);
    ASSERT_EQ(psA->Call(WriteProperty(uiWindow, 1, uiX, 0, 0, {3})).Op(), kWriteProperty);
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "plain window manager" : "privileged window manager");
        EventTally sWM(apsWMs[i]->FD());
        ASSERT_TRUE(sWM.ReadUpToNoop());
        EXPECT_EQ(sWM.uiOther, kOwnReplies);
        std::vector<unsigned> auiSenders;
        for (const Event &sEvent : sWM.asEvents)
            if (sEvent.ui8Type == kPropertyNotify && sEvent.uiWindow == uiWindow &&
                sEvent.uiData == uiX)
                auiSenders.push_back(sEvent.uiSender);
        EXPECT_EQ(auiSenders, (std::vector<unsigned>{uiB, uiA}));
    }
}

} // namespace
} // namespace qubsrv
