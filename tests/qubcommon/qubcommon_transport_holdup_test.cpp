// The server side of the transport: its send queues keep what they hold in
// order; it holds a client up while the events its requests made pile up
// for a receiver that does not read, drops a receiver still behind at the
// deadline, lets a held-up or postponed peer that hangs up go at once, and
// hands a postponed request back first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/fd_socket.h"
#include "protocol.h"
#include "transport_internal.h"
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

// Fills the kernel's buffer of a table connection behind the transport's
// back, so that what the transport sends next stays in its queue; the bytes
// written, which the peer reads first.
size_t FillKernel(int iServer)
{
    std::vector<unsigned char> aby(4096, 0);
    size_t uiTotal = 0;
    for (;;) {
        ssize_t iPut = send(iServer, aby.data(), aby.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (iPut < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            return uiTotal;
        }
        uiTotal += static_cast<size_t>(iPut);
    }
}

// Sends uiCount NOOP replies (a byte each); how many went before one was
// refused.
size_t SendNoops(QUB_CONNECTION sConnection, size_t uiCount)
{
    QUB_MESSAGE sNoop = QUBProtoNoopResponse();
    size_t i = 0;
    while (i < uiCount && QUBTransSendMessage(sConnection, sNoop))
        i++;
    QUBProtoFreeMessage(sNoop);
    return i;
}

QUB_MESSAGE KeyPress(KOR_UINT32 uiData)
{
    return qubtest::KeyPress(kCause, uiData);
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
    // The cause sends these bytes; its first request, once the server side
    // has it.
    QUB_MESSAGE CauseSends(const std::vector<unsigned char> &aby)
    {
        EXPECT_EQ(write(m_sCause.Peer(), aby.data(), aby.size()),
                  static_cast<ssize_t>(aby.size()));
        std::vector<QUB_CONNECTION> asReady;
        while (std::find(asReady.begin(), asReady.end(), m_sCause.Server()) == asReady.end())
            asReady = qubtest::PendingReady();
        return QUBTransNextClientMessage(m_sCause.Server());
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
            EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, 0, &bHeldUp));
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
    // The cause's peer hangs up while it is paused: its loss is handed up
    // within a second.
    void CauseHangsUpAndIsLostAtOnce()
    {
        close(m_sCause.ai[1]);
        m_sCause.ai[1] = -1;
        Clock::time_point sStart = Clock::now();
        int iCause = -1;
        while (MsSince(sStart) < 4000 && iCause < 0) {
            iCause = From(Pass(), m_sCause.Server());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(iCause, QUB_OP_DISCONNECTED);
        EXPECT_LT(MsSince(sStart), 1000);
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
    EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, 0, &bHeldUp));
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
    // Exactly 4 bytes under the limit of its own replies queued, unread:
    // 17 replies of 60003 bytes and 28521 NOOP replies.
    FillKernel(m_sReceiver.Server());
    std::vector<unsigned char> abyData(60000, 0x44);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    for (int i = 0; i < 17; i++)
        ASSERT_TRUE(QUBTransSendMessage(m_sReceiver.Server(), sReply)) << i;
    QUBProtoFreeMessage(sReply);
    const size_t uiNoops = kLimit - 4 - 17 * 60003;
    ASSERT_EQ(SendNoops(m_sReceiver.Server(), uiNoops), uiNoops);
    for (KOR_UINT32 i = 0; i < 1000; i++) {
        QUB_MESSAGE sMessage = KeyPress(i);
        KOR_BOOL bHeldUp = KOR_TRUE;
        EXPECT_TRUE(QUBTransSendEvent(m_sReceiver.Server(), sMessage, kCause, 0, &bHeldUp));
        EXPECT_FALSE(bHeldUp);
        QUBProtoFreeMessage(sMessage);
    }
    CauseSendsNoop();
    EXPECT_EQ(From(Pass(), m_sCause.Server()), QUB_OP_NOOP);
    // Its own replies past the limit still cost it its connection; the
    // events others caused are not counted there.
    EXPECT_EQ(SendNoops(m_sReceiver.Server(), 5), 4u);
    EXPECT_EQ(From(Pass(), m_sReceiver.Server()), QUB_OP_DISCONNECTED);
}

// A notice of the server's that replaces its queued twin does not grow the
// queue: a receiver at its limit keeps its connection. The limit is found
// on a first receiver; a second is brought to it and sent the notice.
TEST_F(QubTransportHoldUp, NoticeReplacingItsTwinAtTheLimitKeepsTheReceiver)
{
    Pair sSecond;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sSecond.ai), 0);
    QUBTransAccept(sSecond.Server(), kReceiver + 100);
    QUB_EVENT sEvent = {};
    sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
    sEvent.sWindow = 1;
    sEvent.uiEventData = 40;
    QUB_MESSAGE sNotice = QUBProtoEvent(sEvent);
    std::vector<unsigned char> abyData(60000, 0x44);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    // Past the mark, then a notice that may be replaced.
    auto Fill = [&](QUB_CONNECTION sConnection) {
        FillKernel(sConnection);
        for (int i = 0; i < 5; i++)
            EXPECT_TRUE(QUBTransSendMessage(sConnection, sReply)) << i;
        EXPECT_TRUE(QUBTransSendEvent(sConnection, sNotice, 0, 0, nullptr));
    };
    Fill(m_sReceiver.Server());
    size_t uiRoom = SendNoops(m_sReceiver.Server(), kLimit);
    ASSERT_LT(uiRoom, kLimit);
    Fill(sSecond.Server());
    ASSERT_EQ(SendNoops(sSecond.Server(), uiRoom), uiRoom);
    EXPECT_TRUE(QUBTransSendEvent(sSecond.Server(), sNotice, 0, 0, nullptr));
    auto asGot = Pass();
    EXPECT_EQ(From(asGot, m_sReceiver.Server()), QUB_OP_DISCONNECTED);
    EXPECT_EQ(From(asGot, sSecond.Server()), -1) << "dropped";
    // Still at the limit: one byte more is too many.
    EXPECT_EQ(SendNoops(sSecond.Server(), 1), 0u);
    QUBProtoFreeMessage(sNotice);
    QUBProtoFreeMessage(sReply);
}

// How a receiver reads once it holds the cause up: from iPauseMs on, every
// iStepMs, uiBytes (SIZE_MAX: all there is).
struct Reading {
    const char *pszName;
    int iPauseMs;
    int iStepMs;
    size_t uiBytes;
    bool bKept; // back at the mark within the deadline
};

class QubTransportHoldUpDeadline : public QubTransportHoldUp,
                                   public ::testing::WithParamInterface<Reading> {};

// A receiver still holding the cause up 5 s after the hold-up began is
// dropped, however it reads, and the cause is read again; one back at the
// mark before that is kept.
TEST_P(QubTransportHoldUpDeadline, ReceiverBehindAtTheDeadlineIsDropped)
{
    const Reading &sReading = GetParam();
    ASSERT_GT(FillUntilHeldUp(), 0u);
    Clock::time_point sHeld = Clock::now();
    CauseSendsNoop();
    int iReceiver = -1, iCause = -1;
    long long iDroppedMs = -1;
    long long iNextRead = sReading.iPauseMs;
    while (MsSince(sHeld) < 10000) {
        if (MsSince(sHeld) >= iNextRead) {
            ReceiverReads(sReading.uiBytes);
            iNextRead += sReading.iStepMs;
        }
        auto asGot = Pass();
        if (iReceiver < 0 && (iReceiver = From(asGot, m_sReceiver.Server())) >= 0)
            iDroppedMs = MsSince(sHeld);
        if (iCause < 0)
            iCause = From(asGot, m_sCause.Server());
        if (sReading.bKept ? MsSince(sHeld) > 7000 : iReceiver >= 0 && iCause >= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(iCause, QUB_OP_NOOP) << "the cause is still held up";
    if (sReading.bKept) {
        EXPECT_EQ(iReceiver, -1) << "dropped after " << iDroppedMs << " ms";
        return;
    }
    EXPECT_EQ(iReceiver, QUB_OP_DISCONNECTED) << "not dropped";
    EXPECT_GE(iDroppedMs, 4500);
    EXPECT_LT(iDroppedMs, 9000);
}

INSTANTIATE_TEST_SUITE_P(Readers, QubTransportHoldUpDeadline,
                         ::testing::Values(Reading{"AMessageASecond", 0, 1000, 10, false},
                                           Reading{"AByteEvery20Ms", 0, 20, 1, false},
                                           Reading{"AllAfter3500Ms", 3500, 20, SIZE_MAX, true}),
                         [](const ::testing::TestParamInfo<Reading> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

TEST_F(QubTransportHoldUp, HeldUpPeerThatHangsUpIsLostAtOnce)
{
    ASSERT_GT(FillUntilHeldUp(), 0u);
    CauseSendsNoop();  // never answered: the peer goes first
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);
    CauseHangsUpAndIsLostAtOnce();
}

// What the receiver's peer read: the bytes, and each descriptor with the
// range of the read that brought it.
struct Stream {
    struct Passed {
        size_t uiFrom, uiTo;
        int iFD;
    };
    std::vector<unsigned char> aby;
    std::vector<Passed> asFDs;
    ~Stream()
    {
        for (const Passed &s : asFDs)
            close(s.iFD);
    }
    // Reads at most uiAtMost bytes of what is there now.
    void Read(int iPeer, size_t uiAtMost)
    {
        unsigned char abyBuffer[65536];
        while (uiAtMost > 0) {
            std::vector<int> aiFDs;
            ssize_t iGot =
                mftest::ReceiveWithFDs(iPeer, abyBuffer, std::min(sizeof(abyBuffer), uiAtMost),
                                       aiFDs, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (iGot <= 0)
                return;
            for (int iFD : aiFDs)
                asFDs.push_back({aby.size(), aby.size() + static_cast<size_t>(iGot), iFD});
            aby.insert(aby.end(), abyBuffer, abyBuffer + iGot);
            uiAtMost -= static_cast<size_t>(iGot);
        }
    }
};

ino_t InodeOf(int iFD)
{
    struct stat sStat;
    return fstat(iFD, &sStat) == 0 ? sStat.st_ino : 0;
}

// A seeded mix of everything a queue holds, sent while the peer reads now
// and then a little: own replies of every size, events others caused,
// replies with descriptors and notices of the server's and others', some
// of one window and atom in both namespaces, over and under the mark. The
// peer reads every message in the order sent, each descriptor with the first
// byte of its message; only notices are left out, each for a later one with
// the same window, atom and namespace. Each round ends with the peer
// reading all.
TEST_F(QubTransportHoldUp, QueueKeepsOrderAndContentOfAnyMix)
{
    struct Sent {
        std::vector<unsigned char> aby;
        ino_t uiInode;    // of the descriptor passed, or 0
        KOR_UINT64 uiKey; // of a notice, or 0
        bool bMustArrive; // no later notice replaces it
    };
    std::vector<Sent> asSent;
    std::mt19937 sRandom(20261215);
    auto Pick = [&sRandom](size_t uiBelow) {
        return static_cast<size_t>(sRandom() % static_cast<unsigned>(uiBelow));
    };
    Stream sStream;
    const size_t kRoundBytes = 900 * 1024;
    KOR_UINT16 ui16Serial = 0;
    size_t uiReplaced = 0;
    for (int iRound = 0; iRound < 12; iRound++) {
        size_t uiRoundStart = asSent.size(), uiBudget = 0;
        while (uiBudget < kRoundBytes) {
            size_t uiKind = Pick(20);
            Sent sSent = {{}, 0, 0, true};
            QUB_MESSAGE sMessage;
            KOR_BOOL bSent;
            if (uiKind < 6) { // an own reply, a byte to 70 000
                size_t uiLength = uiKind < 3 ? 1 : 1 + Pick(uiKind == 5 ? 70000 : 300);
                sSent.aby.resize(uiLength);
                for (unsigned char &by : sSent.aby)
                    by = static_cast<unsigned char>(sRandom());
                sMessage = {sSent.aby.data(), static_cast<KOR_UINT32>(uiLength), -1};
                bSent = QUBTransSendMessage(m_sReceiver.Server(), sMessage);
            } else if (uiKind < 10) { // an event another client caused
                QUB_MESSAGE sEvent = KeyPress(ui16Serial++);
                sSent.aby = qubtest::Bytes(sEvent.pvMessage, sEvent.ui32Length);
                bSent = QUBTransSendEvent(m_sReceiver.Server(), sEvent, kCause, 0, nullptr);
                QUBProtoFreeMessage(sEvent);
            } else if (uiKind < 11) { // a reply with a descriptor
                int aiPipe[2];
                ASSERT_EQ(pipe2(aiPipe, O_CLOEXEC), 0);
                sSent.aby.assign(3 + Pick(5000), static_cast<unsigned char>(sRandom()));
                sSent.uiInode = InodeOf(aiPipe[0]);
                sMessage = {sSent.aby.data(), static_cast<KOR_UINT32>(sSent.aby.size()), aiPipe[0]};
                bSent = QUBTransSendMessage(m_sReceiver.Server(), sMessage);
                close(aiPipe[0]);
                close(aiPipe[1]);
            } else if (uiKind < 18) { // a notice: the server's, the receiver's or another's
                QUB_EVENT sEvent = {};
                sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
                sEvent.sClient = ui16Serial++;
                sEvent.sWindow = static_cast<QUB_WINDOW>(1 + Pick(2));
                sEvent.uiEventData = static_cast<KOR_UINT32>(40 + Pick(3));
                KOR_UINT8 ui8Namespace = static_cast<KOR_UINT8>(Pick(2));
                const QUB_CLIENT asCauses[] = {0, kReceiver, kCause};
                QUB_MESSAGE sNotice = QUBProtoEvent(sEvent);
                sSent.aby = qubtest::Bytes(sNotice.pvMessage, sNotice.ui32Length);
                sSent.uiKey = static_cast<KOR_UINT64>(ui8Namespace + 1) << 48 |
                              static_cast<KOR_UINT64>(sEvent.sWindow) << 32 | sEvent.uiEventData;
                bSent = QUBTransSendEvent(m_sReceiver.Server(), sNotice, asCauses[Pick(3)],
                                          ui8Namespace, nullptr);
                QUBProtoFreeMessage(sNotice);
            } else { // the peer reads a little
                sStream.Read(m_sReceiver.Peer(), 1 + Pick(uiKind == 18 ? 20 : 30000));
                Pass();
                continue;
            }
            ASSERT_TRUE(bSent) << asSent.size();
            uiBudget += sSent.aby.size() + 128;
            asSent.push_back(sSent);
        }
        for (size_t i = uiRoundStart; i < asSent.size(); i++)
            for (size_t j = i + 1; j < asSent.size() && asSent[i].uiKey != 0; j++)
                if (asSent[j].uiKey == asSent[i].uiKey)
                    asSent[i].bMustArrive = false;
        // The round's end: a reply of its own that the peer reads up to.
        Sent sEnd = {std::vector<unsigned char>(16, static_cast<unsigned char>(iRound)), 0, 0,
                     true};
        QUB_MESSAGE sMessage = {sEnd.aby.data(), 16, -1};
        ASSERT_TRUE(QUBTransSendMessage(m_sReceiver.Server(), sMessage));
        asSent.push_back(sEnd);
        size_t uiExpectAtLeast = 0;
        for (size_t i = uiRoundStart; i < asSent.size(); i++)
            uiExpectAtLeast += asSent[i].bMustArrive ? asSent[i].aby.size() : 0;
        size_t uiBefore = sStream.aby.size();
        for (int i = 0; i < 2000; i++) {
            sStream.Read(m_sReceiver.Peer(), SIZE_MAX);
            if (sStream.aby.size() - uiBefore >= uiExpectAtLeast &&
                std::equal(sEnd.aby.begin(), sEnd.aby.end(), sStream.aby.end() - 16))
                break;
            Pass();
        }
    }

    size_t uiAt = 0, uiPassed = 0;
    for (size_t i = 0; i < asSent.size(); i++) {
        const Sent &sSent = asSent[i];
        bool bThere = sStream.aby.size() - uiAt >= sSent.aby.size() &&
                      std::equal(sSent.aby.begin(), sSent.aby.end(), sStream.aby.begin() + uiAt);
        if (!bThere) {
            ASSERT_FALSE(sSent.bMustArrive)
                << "message " << i << " of " << asSent.size() << " is not at byte " << uiAt;
            uiReplaced++;
            continue;
        }
        if (sSent.uiInode != 0) {
            auto it = std::find_if(
                sStream.asFDs.begin(), sStream.asFDs.end(),
                [uiAt](const Stream::Passed &s) { return s.uiFrom <= uiAt && uiAt < s.uiTo; });
            ASSERT_NE(it, sStream.asFDs.end()) << "no descriptor with message " << i;
            EXPECT_EQ(InodeOf(it->iFD), sSent.uiInode) << i;
            uiPassed++;
        }
        uiAt += sSent.aby.size();
    }
    EXPECT_EQ(uiAt, sStream.aby.size());
    EXPECT_EQ(uiPassed, sStream.asFDs.size());
    EXPECT_GT(uiPassed, 0u);
    EXPECT_GT(uiReplaced, 0u) << "no notice was replaced";
}

// A paused connection whose peer sends more is not watched for it: the
// loop does not turn for those bytes while it waits, only for what ends the
// pause (the postponement's time, or the receiver's deadline, which drops
// the receiver).
struct Pause {
    const char *pszName;
    bool bHeldUp;  // else postponed for 300 ms
};

class QubTransportPausedInput : public QubTransportHoldUp,
                                public ::testing::WithParamInterface<Pause> {};

TEST_P(QubTransportPausedInput, BytesOfAPausedPeerCostTheLoopNoTurns)
{
    if (GetParam().bHeldUp) {
        ASSERT_GT(FillUntilHeldUp(), 0u);
        CauseSendsNoop();
        EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);
    } else {
        QUB_MESSAGE sRequest = CauseSends({QUB_OP_NOOP});
        ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sRequest, QUB_TRANS_WAIT_FRAME_END, 300));
        QUBProtoFreeMessage(sRequest);
    }
    uint64_t uiTurnsBefore = qubtrans::LoopTurns();
    std::vector<unsigned char> abyMore(100, QUB_OP_NOOP);
    ASSERT_EQ(write(m_sCause.Peer(), abyMore.data(), abyMore.size()),
              static_cast<ssize_t>(abyMore.size()));
    // Nothing else runs: the wait ends when the pause does.
    Clock::time_point sStart = Clock::now();
    std::vector<QUB_CONNECTION> asReady;
    while (std::find(asReady.begin(), asReady.end(), m_sCause.Server()) == asReady.end()) {
        asReady = qubtest::PendingReady();
        ASSERT_LT(MsSince(sStart), 15000) << "the pause never ended";
        for (QUB_CONNECTION s : asReady)
            if (s != m_sCause.Server())
                QUBProtoFreeMessage(QUBTransNextClientMessage(s));
    }
    EXPECT_LE(qubtrans::LoopTurns() - uiTurnsBefore, 10u)
        << "turns while paused for " << MsSince(sStart) << " ms";
    QUB_MESSAGE sBack = QUBTransNextClientMessage(m_sCause.Server());
    EXPECT_EQ(qubtest::Bytes(sBack.pvMessage, sBack.ui32Length),
              std::vector<unsigned char>{QUB_OP_NOOP});
    QUBProtoFreeMessage(sBack);
}

INSTANTIATE_TEST_SUITE_P(Pauses, QubTransportPausedInput,
                         ::testing::Values(Pause{"Postponed", false}, Pause{"HeldUp", true}),
                         [](const ::testing::TestParamInfo<Pause> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

TEST_F(QubTransportHoldUp, PostponedPeerThatHangsUpIsLostAtOnce)
{
    QUB_MESSAGE sRequest = CauseSends({QUB_OP_NOOP});
    ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sRequest, QUB_TRANS_WAIT_FRAME_END, 5000));
    QUBProtoFreeMessage(sRequest);
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);
    CauseHangsUpAndIsLostAtOnce();
}

TEST_F(QubTransportHoldUp, PostponedRequestIsHandedUpAgainFirst)
{
    // A NOOP, then an INTERN_ATOM of "a".
    QUB_MESSAGE sFirst = CauseSends({QUB_OP_NOOP, QUB_OP_INTERN_ATOM, 1, 'a'});
    ASSERT_EQ(static_cast<KOR_UINT8 *>(sFirst.pvMessage)[0], QUB_OP_NOOP);
    Clock::time_point sStart = Clock::now();
    ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sFirst, QUB_TRANS_WAIT_FRAME_END, 1000));
    QUBProtoFreeMessage(sFirst);
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);

    // A resume for what it does not wait for leaves it waiting.
    QUBTransResumePostponed(QUB_TRANS_WAIT_BUFFERS_FREED);
    EXPECT_EQ(From(Pass(), m_sCause.Server()), -1);

    // Resumed: the same request first, then it may be postponed again
    // within the time it was first given.
    QUBTransResumePostponed(QUB_TRANS_WAIT_FRAME_END);
    std::vector<QUB_CONNECTION> asReady = qubtest::PendingReady();
    ASSERT_NE(std::find(asReady.begin(), asReady.end(), m_sCause.Server()), asReady.end());
    QUB_MESSAGE sAgain = QUBTransNextClientMessage(m_sCause.Server());
    EXPECT_EQ(qubtest::Bytes(sAgain.pvMessage, sAgain.ui32Length),
              std::vector<unsigned char>{QUB_OP_NOOP});
    ASSERT_TRUE(QUBTransPostpone(m_sCause.Server(), sAgain, QUB_TRANS_WAIT_FRAME_END, 1000));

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
    EXPECT_FALSE(QUBTransPostpone(m_sCause.Server(), sAgain, QUB_TRANS_WAIT_FRAME_END, 1000));
    QUBProtoFreeMessage(sAgain);
    // The next request is a new one: it may be postponed.
    EXPECT_EQ(From(Pass(), m_sCause.Server()), QUB_OP_INTERN_ATOM);
}

// A request whose answer had to wait for nothing but time comes back on its
// own, less and less often, until its time since it arrived is over.
TEST_F(QubTransportHoldUp, AnswerPostponedForARetryComesBackOnItsOwn)
{
    Clock::time_point sStart = Clock::now();
    QUB_MESSAGE sRequest = CauseSends({QUB_OP_NOOP});
    std::vector<QUB_CONNECTION> asReady;
    int iRetries = 0;
    long long iLongestMs = 0;
    while (QUBTransPostponeAnswer(m_sCause.Server(), sRequest)) {
        long long iPostponedAt = MsSince(sStart);
        QUBTransResumePostponed(QUB_TRANS_WAIT_FRAME_END | QUB_TRANS_WAIT_BUFFERS_FREED);
        QUBProtoFreeMessage(sRequest);
        asReady.clear();
        while (std::find(asReady.begin(), asReady.end(), m_sCause.Server()) == asReady.end()) {
            asReady = qubtest::PendingReady();
            ASSERT_LT(MsSince(sStart), 2 * QUB_TRANS_ANSWER_WAIT_MS);
        }
        iLongestMs = std::max(iLongestMs, MsSince(sStart) - iPostponedAt);
        sRequest = QUBTransNextClientMessage(m_sCause.Server());
        ASSERT_EQ(qubtest::Bytes(sRequest.pvMessage, sRequest.ui32Length),
                  std::vector<unsigned char>{QUB_OP_NOOP});
        iRetries++;
    }
    QUBProtoFreeMessage(sRequest);
    EXPECT_GE(MsSince(sStart), QUB_TRANS_ANSWER_WAIT_MS - 2);  // whole milliseconds on both clocks
    EXPECT_GE(iRetries, 5);
    EXPECT_LE(iRetries, 40) << "tried again too often";
    EXPECT_GE(iLongestMs, 100) << "the later retries are not slower than the first";
}

}  // namespace
