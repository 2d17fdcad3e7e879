// The server side of the transport holds a client up while the events its
// requests made pile up for a receiver that does not read, drops a receiver
// that takes nothing for the deadline, lets a held-up peer that hangs up go
// at once, and hands a postponed request back first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"
#include "qub_test_util.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

using Clock = std::chrono::steady_clock;

const QUB_CLIENT kReceiver = 7, kCause = 9, kProbe = 11;
const size_t kLimit = 1024 * 1024, kMark = kLimit / 4;

long long MsSince(Clock::time_point sStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sStart).count();
}

QUB_MESSAGE KeyPress(KOR_UINT32 uiData)
{
    QUB_EVENT sEvent = {};
    sEvent.eType = QUB_EVENT_KEYPRESS;
    sEvent.sClient = kCause;
    sEvent.sWindow = 1;
    sEvent.uiEventData = uiData;
    return QUBProtoEvent(sEvent);
}

// Three table connections: a receiver, a client whose requests make events
// for it, and a probe that always has a request waiting, so that a wait of
// the server side returns.
class QubTransportHoldUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUBTransInitialise();
        for (Pair *psPair : {&m_sReceiver, &m_sCause, &m_sProbe})
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, psPair->ai), 0);
        int iBuffer = 64 * 1024;
        setsockopt(m_sReceiver.Server(), SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
        QUBTransAccept(m_sReceiver.Server(), kReceiver);
        QUBTransAccept(m_sCause.Server(), kCause);
        QUBTransAccept(m_sProbe.Server(), kProbe);
    }
    void TearDown() override { QUBTransShutdown(); }

    struct Pair {
        int ai[2] = {-1, -1};
        int Server() const { return ai[0]; }
        int Peer() const { return ai[1]; }
        ~Pair()
        {
            if (ai[1] >= 0)
                close(ai[1]);
        }
    };

    // One wait of the server side with the probe's request waiting; every
    // message handed up is taken. What each ready connection handed up.
    std::vector<std::pair<QUB_CONNECTION, KOR_UINT8>> Pass()
    {
        unsigned char byNoop = QUB_OP_NOOP;
        EXPECT_EQ(write(m_sProbe.Peer(), &byNoop, 1), 1);
        std::vector<std::pair<QUB_CONNECTION, KOR_UINT8>> asGot;
        for (QUB_CONNECTION sReady : qubtest::PendingReady()) {
            QUB_MESSAGE sMessage = QUBTransNextClientMessage(sReady);
            asGot.push_back({sReady, static_cast<KOR_UINT8 *>(sMessage.pvMessage)[0]});
            QUBProtoFreeMessage(sMessage);
        }
        return asGot;
    }
    // The opcode the connection handed up in a pass, or -1.
    static int From(const std::vector<std::pair<QUB_CONNECTION, KOR_UINT8>> &asGot,
                    QUB_CONNECTION sConnection)
    {
        for (auto &s : asGot)
            if (s.first == sConnection)
                return s.second;
        return -1;
    }
    // Key presses that the cause's requests made for the receiver, until the
    // cause is held up; how many it took (0 when it never was).
    size_t FillUntilHeldUp()
    {
        for (size_t i = 0; i < 2 * kLimit / 10; i++) {
            QUB_MESSAGE sMessage = KeyPress(static_cast<KOR_UINT32>(i));
            KOR_BOOL bHeldUp = KOR_FALSE;
            EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, &bHeldUp));
            QUBProtoFreeMessage(sMessage);
            if (bHeldUp)
                return i + 1;
        }
        return 0;
    }
    // Everything the receiver's peer can read now; its byte count.
    size_t ReceiverReads(size_t uiAtMost = SIZE_MAX)
    {
        size_t uiTotal = 0;
        unsigned char aby[65536];
        struct pollfd sPoll = {m_sReceiver.Peer(), POLLIN, 0};
        while (uiTotal < uiAtMost && poll(&sPoll, 1, 0) == 1) {
            ssize_t iGot = read(m_sReceiver.Peer(), aby, std::min(sizeof(aby), uiAtMost - uiTotal));
            if (iGot <= 0)
                break;
            uiTotal += static_cast<size_t>(iGot);
        }
        return uiTotal;
    }
    void CauseSendsNoop()
    {
        unsigned char byNoop = QUB_OP_NOOP;
        ASSERT_EQ(write(m_sCause.Peer(), &byNoop, 1), 1);
    }

    Pair m_sReceiver, m_sCause, m_sProbe;
};

TEST_F(QubTransportHoldUp, CauseIsHeldUpPastTheLimitUntilTheReceiverIsBackAtTheMark)
{
    // The first event past the limit (beside what the kernel took) holds
    // the cause up, once.
    size_t uiEvents = FillUntilHeldUp();
    EXPECT_GT(uiEvents, kLimit / 10);
    EXPECT_LT(uiEvents, kLimit / 10 + 20000);
    QUB_MESSAGE sMessage = KeyPress(0);
    KOR_BOOL bHeldUp = KOR_TRUE;
    EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, &bHeldUp));
    EXPECT_FALSE(bHeldUp);
    QUBProtoFreeMessage(sMessage);

    CauseSendsNoop();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(From(Pass(), m_sCause.Server()), -1) << "read while held up";

    // It is read again once the receiver has taken all but the mark.
    size_t uiRead = 0;
    int iGot = -1;
    for (int i = 0; i < 2000 && iGot < 0; i++) {
        uiRead += ReceiverReads();
        iGot = From(Pass(), m_sCause.Server());
    }
    EXPECT_EQ(iGot, QUB_OP_NOOP);
    EXPECT_GT(uiRead, (kLimit - kMark) * 9 / 10);
    EXPECT_GE(Pass().size(), 1u);
}

TEST_F(QubTransportHoldUp, ReceiversOwnRepliesHoldNobodyUp)
{
    // Just under the limit of its own replies, unread.
    std::vector<unsigned char> abyData(60000, 0x44);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    for (int i = 0; i < 17; i++)
        ASSERT_TRUE(QUBTransSendMessage(m_sReceiver.Server(), sReply)) << i;
    QUBProtoFreeMessage(sReply);
    for (KOR_UINT32 i = 0; i < 1000; i++) {
        QUB_MESSAGE sMessage = KeyPress(i);
        KOR_BOOL bHeldUp = KOR_TRUE;
        EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, &bHeldUp));
        EXPECT_FALSE(bHeldUp);
        QUBProtoFreeMessage(sMessage);
    }
    CauseSendsNoop();
    EXPECT_EQ(From(Pass(), m_sCause.Server()), QUB_OP_NOOP);
    // Its own replies past the limit still cost it its connection; the
    // events others caused are not counted there.
    sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    int iSent = 0;
    while (iSent < 10 && QUBTransSendMessage(m_sReceiver.Server(), sReply))
        iSent++;
    QUBProtoFreeMessage(sReply);
    EXPECT_LT(iSent, 10);
    EXPECT_EQ(From(Pass(), m_sReceiver.Server()), QUB_OP_DISCONNECTED);
}

TEST_F(QubTransportHoldUp, ReceiverThatTakesNothingIsDroppedAfterTheDeadline)
{
    ASSERT_GT(FillUntilHeldUp(), 0u);
    CauseSendsNoop();
    Clock::time_point sStart = Clock::now();
    // A message's worth now and then is reading, however slow.
    while (MsSince(sStart) < 7000) {
        ASSERT_EQ(ReceiverReads(10), 10u);
        auto asGot = Pass();
        ASSERT_EQ(From(asGot, m_sReceiver.Server()), -1) << "dropped while reading";
        ASSERT_EQ(From(asGot, m_sCause.Server()), -1) << "let go while the receiver is behind";
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    // Then it stops: it is dropped and the cause read again.
    sStart = Clock::now();
    int iReceiver = -1, iCause = -1;
    while (MsSince(sStart) < 20000 && (iReceiver < 0 || iCause < 0)) {
        auto asGot = Pass();
        if (iReceiver < 0)
            iReceiver = From(asGot, m_sReceiver.Server());
        if (iCause < 0)
            iCause = From(asGot, m_sCause.Server());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(iReceiver, QUB_OP_DISCONNECTED);
    EXPECT_EQ(iCause, QUB_OP_NOOP);
    EXPECT_GE(MsSince(sStart), 4000);
}

TEST_F(QubTransportHoldUp, HeldUpPeerThatHangsUpIsLostAtOnce)
{
    ASSERT_GT(FillUntilHeldUp(), 0u);
    CauseSendsNoop();  // never answered: the peer goes first
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);
    close(m_sCause.ai[1]);
    m_sCause.ai[1] = -1;
    Clock::time_point sStart = Clock::now();
    int iCause = -1;
    while (MsSince(sStart) < 5000 && iCause < 0) {
        iCause = From(Pass(), m_sCause.Server());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(iCause, QUB_OP_DISCONNECTED);
    EXPECT_LT(MsSince(sStart), 1000);
}

TEST_F(QubTransportHoldUp, PostponedRequestIsHandedUpAgainFirst)
{
    // A NOOP, then an INTERN_ATOM of "a".
    const unsigned char aby[] = {QUB_OP_NOOP, QUB_OP_INTERN_ATOM, 1, 'a'};
    ASSERT_EQ(write(m_sCause.Peer(), aby, sizeof(aby)), static_cast<ssize_t>(sizeof(aby)));
    std::vector<QUB_CONNECTION> asReady;
    while (std::find(asReady.begin(), asReady.end(), m_sCause.Server()) == asReady.end())
        asReady = qubtest::PendingReady();
    QUB_MESSAGE sFirst = QUBTransNextClientMessage(m_sCause.Server());
    ASSERT_EQ(static_cast<KOR_UINT8 *>(sFirst.pvMessage)[0], QUB_OP_NOOP);
    Clock::time_point sStart = Clock::now();
    ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sFirst, 1000));
    QUBProtoFreeMessage(sFirst);
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);

    // Resumed: the same request first, then it may be postponed again
    // within the time it was first given.
    QUBTransResumePostponed();
    asReady = qubtest::PendingReady();
    ASSERT_NE(std::find(asReady.begin(), asReady.end(), m_sCause.Server()), asReady.end());
    QUB_MESSAGE sAgain = QUBTransNextClientMessage(m_sCause.Server());
    EXPECT_EQ(qubtest::Bytes(sAgain.pvMessage, sAgain.ui32Length),
              std::vector<unsigned char>{QUB_OP_NOOP});
    ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sAgain, 1000));

    // Not resumed: it comes back when the time is over, and may not be
    // postponed any more.
    int iGot = -1;
    while (iGot < 0 && MsSince(sStart) < 5000) {
        asReady = qubtest::PendingReady();
        if (std::find(asReady.begin(), asReady.end(), m_sCause.Server()) != asReady.end()) {
            QUBProtoFreeMessage(sAgain);
            sAgain = QUBTransNextClientMessage(m_sCause.Server());
            iGot = static_cast<KOR_UINT8 *>(sAgain.pvMessage)[0];
        }
        for (QUB_CONNECTION s : asReady)
            if (s != m_sCause.Server())
                QUBProtoFreeMessage(QUBTransNextClientMessage(s));
        unsigned char byNoop = QUB_OP_NOOP;
        EXPECT_EQ(write(m_sProbe.Peer(), &byNoop, 1), 1);
    }
    EXPECT_EQ(iGot, QUB_OP_NOOP);
    EXPECT_GE(MsSince(sStart), 1000);
    EXPECT_FALSE(QUBTransPostpone(m_sCause.Server(), sAgain, 1000));
    QUBProtoFreeMessage(sAgain);
    // The next request is a new one: it may be postponed.
    EXPECT_EQ(From(Pass(), m_sCause.Server()), QUB_OP_INTERN_ATOM);
}

}  // namespace
