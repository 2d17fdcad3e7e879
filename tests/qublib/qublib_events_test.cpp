// The event queue, the handlers and the event calls.
#include "qublib_fixture.h"

#include <atomic>
#include <thread>

namespace qubtest {
namespace {

std::vector<QUB_EVENT> &Seen()
{
    static std::vector<QUB_EVENT> asSeen;
    return asSeen;
}
void SeeEvent(QUB_EVENT sEvent)
{
    Seen().push_back(sEvent);
}
int iOtherCalls = 0;
void OtherHandler(QUB_EVENT)
{
    iOtherCalls++;
}

class QublibEvents : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        Seen().clear();
        iOtherCalls = 0;
    }
    void TearDown() override
    {
        while (QUBUnregisterEventHandler(SeeEvent)) {
        }
        while (QUBUnregisterEventHandler(OtherHandler)) {
        }
        LibTest::TearDown();
    }
    // A raw peer makes a window; this client, a window manager, hears of it.
    unsigned PeerCreatesWindow(Peer &sPeer)
    {
        Message s = sPeer.Call(qubsrv::CreateWindow(20, 10));
        EXPECT_EQ(s.Op(), qubsrv::kCreateWindow);
        return s.ab.size() == 3 ? qubsrv::Get16(s.ab, 1) : 0;
    }
};

TEST_F(QublibEvents, EventBeforeReplyIsQueuedAndAlreadyHandled)
{
    Open(2);
    QUBRegisterEventHandler(SeeEvent);
    auto psPeer = RawPeer();
    unsigned uiWindow = PeerCreatesWindow(*psPeer);
    EXPECT_EQ(QUBEventsQueued(), 0u);
    QUBNoOp();  // the event arrives before this reply
    ASSERT_EQ(QUBEventsQueued(), 1u);
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_EQ(Seen()[0].eType, QUB_EVENT_CREATE_NOTIFY);
    EXPECT_EQ(Seen()[0].sWindow, uiWindow);

    QUB_EVENT sFirst, sSecond;
    QUBPeekEvent(&sFirst);
    QUBPeekEvent(&sSecond);
    EXPECT_EQ(sFirst.sWindow, uiWindow);
    EXPECT_EQ(sSecond.sWindow, uiWindow);
    EXPECT_EQ(sSecond.eType, QUB_EVENT_CREATE_NOTIFY);
    EXPECT_EQ(QUBEventsQueued(), 1u);
    QUB_EVENT sTaken;
    EXPECT_TRUE(QUBNextQueuedEvent(&sTaken));
    EXPECT_EQ(sTaken.sWindow, uiWindow);
    EXPECT_FALSE(QUBNextQueuedEvent(&sTaken));
    EXPECT_EQ(Seen().size(), 1u);  // handlers saw it once, when it was read
}

TEST_F(QublibEvents, EventCallsReadTheConnectionWhenTheQueueIsEmpty)
{
    Open(2);
    QUBRegisterEventHandler(SeeEvent);
    auto psPeer = RawPeer();
    QUB_EVENT sEvent;

    // Idle: nothing within about a millisecond.
    int64_t iStart = NowMs();
    EXPECT_FALSE(QUBNextEventIfAvailable(&sEvent));
    EXPECT_FALSE(QUBPeekEventIfAvailable(&sEvent));
    EXPECT_LT(NowMs() - iStart, 1000);

    // Next: returned and handled, not queued.
    unsigned uiFirst = PeerCreatesWindow(*psPeer);
    QUBNextEvent(&sEvent);
    EXPECT_EQ(sEvent.sWindow, uiFirst);
    EXPECT_EQ(QUBEventsQueued(), 0u);
    EXPECT_EQ(Seen().size(), 1u);

    // Peek: returned, handled and queued.
    unsigned uiSecond = PeerCreatesWindow(*psPeer);
    QUBPeekEvent(&sEvent);
    EXPECT_EQ(sEvent.sWindow, uiSecond);
    EXPECT_EQ(QUBEventsQueued(), 1u);
    EXPECT_EQ(Seen().size(), 2u);
    EXPECT_TRUE(QUBNextEventIfAvailable(&sEvent));  // from the queue
    EXPECT_EQ(sEvent.sWindow, uiSecond);

    // The available forms read a waiting event too.
    unsigned uiThird = PeerCreatesWindow(*psPeer);
    int64_t iEnd = NowMs() + kTimeoutMs;
    bool bGot = false;
    while (!bGot && NowMs() < iEnd)
        bGot = QUBPeekEventIfAvailable(&sEvent);
    ASSERT_TRUE(bGot);
    EXPECT_EQ(sEvent.sWindow, uiThird);
    EXPECT_EQ(QUBEventsQueued(), 1u);
    QUBClearEventQueue();
    EXPECT_EQ(QUBEventsQueued(), 0u);
    EXPECT_EQ(Seen().size(), 3u);
}

TEST_F(QublibEvents, HandlerRegistration)
{
    EXPECT_FALSE(QUBUnregisterEventHandler(SeeEvent));  // empty list
    EXPECT_FALSE(QUBUnregisterEventHandler(nullptr));
    QUBRegisterEventHandler(nullptr);  // ignored
    QUBRegisterEventHandler(SeeEvent);
    QUBRegisterEventHandler(SeeEvent);
    QUBRegisterEventHandler(OtherHandler);
    EXPECT_FALSE(QUBUnregisterEventHandler(nullptr));

    Open(2);
    auto psPeer = RawPeer();
    PeerCreatesWindow(*psPeer);
    QUB_EVENT sEvent;
    QUBNextEvent(&sEvent);
    EXPECT_EQ(Seen().size(), 2u);  // registered twice, runs twice
    EXPECT_EQ(iOtherCalls, 1);

    EXPECT_TRUE(QUBUnregisterEventHandler(SeeEvent));  // one of the two
    PeerCreatesWindow(*psPeer);
    QUBNextEvent(&sEvent);
    EXPECT_EQ(Seen().size(), 3u);
    EXPECT_TRUE(QUBUnregisterEventHandler(SeeEvent));
    EXPECT_FALSE(QUBUnregisterEventHandler(SeeEvent));
}

TEST_F(QublibEvents, SendEventReachesWindowManagersWithTheSender)
{
    Open(2);
    auto psPeer = RawPeer();
    QUB_EVENT sSent;
    memset(&sSent, 0, sizeof(sSent));
    sSent.sClient = 77;  // not sent: the server fills in the sender
    sSent.sWindow = 5;
    sSent.eType = QUB_EVENT_CLIENT_MESSAGE;
    sSent.uiEventData = 0xdeadbeef;
    QUBSendEvent(0, sSent);
    QUB_EVENT sEvent;
    EXPECT_EQ(QUBEventsQueued(), 1u);  // our own event came before the reply
    ASSERT_TRUE(QUBNextQueuedEvent(&sEvent));
    EXPECT_EQ(sEvent.eType, QUB_EVENT_CLIENT_MESSAGE);
    EXPECT_EQ(sEvent.sWindow, 5u);
    EXPECT_EQ(sEvent.uiEventData, 0xdeadbeefu);
    EXPECT_NE(sEvent.sClient, 77u);
    EXPECT_NE(sEvent.sClient, 0u);
    EXPECT_TRUE(HandledErrors().empty());
}

// One thread waits in QUBNextEvent while another makes requests whose replies
// come after events: every event reaches the waiting thread, in order.
using QublibEventThreads = QublibEvents;

TEST_F(QublibEventThreads, WaiterAndRequester)
{
    Open(2);
    const int kWindows = 20;
    std::vector<QUB_EVENT> asGot;
    std::atomic<int> iGot{0};
    std::thread sWaiter([&] {
        while (iGot.load() < 2 * kWindows) {
            QUB_EVENT sEvent;
            QUBNextEvent(&sEvent);
            if (sEvent.eType == QUB_EVENT_CLIENT_MESSAGE)
                break;  // the requester gave up
            asGot.push_back(sEvent);
            iGot.fetch_add(1);
        }
    });
    std::vector<QUB_WINDOW> asWindows;
    for (int i = 0; i < kWindows; i++) {
        QUB_WINDOW sWindow = NewWindow(16, 16);
        asWindows.push_back(sWindow);
        QUBNoOp();
        QUBDestroyWindow(sWindow);
    }
    int64_t iEnd = NowMs() + kTimeoutMs;
    while (iGot.load() < 2 * kWindows && NowMs() < iEnd)
        usleep(1000);
    if (iGot.load() < 2 * kWindows) {
        QUB_EVENT sWake;
        memset(&sWake, 0, sizeof(sWake));
        sWake.eType = QUB_EVENT_CLIENT_MESSAGE;
        QUBSendEvent(0, sWake);
    }
    sWaiter.join();
    ASSERT_EQ(asGot.size(), static_cast<size_t>(2 * kWindows));
    for (int i = 0; i < kWindows; i++) {
        EXPECT_EQ(asGot[2 * i].eType, QUB_EVENT_CREATE_NOTIFY) << i;
        EXPECT_EQ(asGot[2 * i].sWindow, asWindows[i]);
        EXPECT_EQ(asGot[2 * i + 1].eType, QUB_EVENT_DESTROY_NOTIFY) << i;
        EXPECT_EQ(asGot[2 * i + 1].sWindow, asWindows[i]);
    }
    EXPECT_EQ(QUBEventsQueued(), 0u);
}

}  // namespace
}  // namespace qubtest
