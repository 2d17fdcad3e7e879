// Answers that pass descriptors, on the server side of the transport: the
// copies a queue holds sit on placeholders and are close-on-exec, and all of
// them go at shutdown; a connection's own placeholder serves it round after
// round; what is in flight is what the kernel says the client has not read;
// each drop is logged once, with its reason, when its loss is handed up;
// postponed answers wait for room, first come first served, or their time;
// and a request's time counts from the read that brought it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "qubcommon_transport_answers.h"
#include "server_transport.h"
#include "transport_internal.h"

namespace {

using namespace qubanswers;

// The transport's clock, in nanoseconds: NowMs() is its whole milliseconds.
int64_t MonotonicNs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000000000 + sNow.tv_nsec;
}

// Lets iNs pass on that clock, so that what follows falls at another part
// of a millisecond.
void Spin(int64_t iNs)
{
    int64_t iEnd = MonotonicNs() + iNs;
    while (MonotonicNs() < iEnd) {
    }
}

// Descriptors of this process that are not close-on-exec.
std::set<int> WithoutCloexec()
{
    std::set<int> aiFDs;
    for (int iFD : qubtest::OpenFDList()) {
        int iFlags = fcntl(iFD, F_GETFD);
        if (iFlags >= 0 && !(iFlags & FD_CLOEXEC))
            aiFDs.insert(iFD);
    }
    return aiFDs;
}

// Those of them that were not in aiBefore, each with what it is.
std::string NewWithoutCloexec(const std::set<int> &aiBefore)
{
    std::string sNew;
    for (int iFD : WithoutCloexec()) {
        if (aiBefore.count(iFD))
            continue;
        char acLink[256] = {};
        ssize_t iLength =
            readlink(("/proc/self/fd/" + std::to_string(iFD)).c_str(), acLink, sizeof(acLink) - 1);
        sNew += std::to_string(iFD) + " (" + (iLength > 0 ? acLink : "?") + ") ";
    }
    return sNew;
}

// While a queue holds copies of answers' descriptors, and after they have
// gone, the transport has opened no descriptor that a program it started
// would inherit.
TEST_F(QubTransportAnswers, HeldCopiesAndTheirPlaceholdersAreCloseOnExec)
{
    std::set<int> aiBefore = WithoutCloexec();
    File sFile;
    Peer sReader(21);
    ASSERT_NO_FATAL_FAILURE(FillInFlight(sReader, sFile));
    ASSERT_NO_FATAL_FAILURE(Hold(sReader, sFile, 8));
    ASSERT_EQ(sFile.Copies(), 1 + 8) << "the queue holds no copies";
    EXPECT_EQ(NewWithoutCloexec(aiBefore), "") << "while copies are held";

    // The peer reads: the copies go out, their descriptors are placeholders
    // again.
    EXPECT_EQ(ReadAllAnswers(sReader, sFile), kMaxInFlight);
    ASSERT_TRUE(TurnUntil([&] { return sFile.Copies() == 1; }));
    EXPECT_EQ(ReadAllAnswers(sReader, sFile), 8u);
    EXPECT_EQ(NewWithoutCloexec(aiBefore), "") << "after the copies went";
}

// After QUBTransShutdown the process has the descriptors it had before the
// transport first bound or accepted: the share's placeholders, their source,
// the pair that measures what sends cost, the wake descriptor and every
// connection's own placeholder are gone, also while copies were held. (Run
// alone, the test is the first to use the transport in its process.)
class QubTransportAnswersShutdown : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { QUBTransShutdown(); }
};

TEST_P(QubTransportAnswersShutdown, LeavesNoDescriptorOpen)
{
    const bool bBind = GetParam();
    QUBTransShutdown();
    EXPECT_EQ(QUBTransQueueShareHeld(), 0u);
    int iBefore = qubtest::CountOpenFDs();
    {
        qubtest::TempDir sDir;
        qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", sDir.File("sock").c_str());
        QUBTransInitialise();
        if (bBind) {
            QUBTransBind();
            EXPECT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);
        }
        File sFile;
        Peer sProbe(kProbe), sReader(21), sOther(22);
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sReader, sFile));
        ASSERT_NO_FATAL_FAILURE(Hold(sReader, sFile, 5));
        sProbe.Writes({QUB_OP_NOOP});
        EXPECT_EQ(qubtest::PendingReady(), Ready{sProbe.iServer});
        EXPECT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);
        EXPECT_EQ(sFile.Copies(), 1 + 5);
        QUBTransShutdown();
        EXPECT_EQ(sFile.Copies(), 1);
        EXPECT_EQ(QUBTransQueueShareHeld(), 0u);
    }
    EXPECT_EQ(qubtest::CountOpenFDs(), iBefore);
}

INSTANTIATE_TEST_SUITE_P(FirstOpened, QubTransportAnswersShutdown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &sInfo) {
                             return std::string(sInfo.param ? "ByBind" : "ByAccept");
                         });

// With the share taken by others, a connection's answers wait on its own
// placeholder: round after round, 32 in flight and a 33rd held on it, which
// goes out once the peer has read, and the placeholder serves again.
TEST_F(QubTransportAnswers, OwnPlaceholderServesEveryRound)
{
    File sShareFile, sFile;
    Peer sFirst(21), sSecond(22), sReader(23);
    ASSERT_NO_FATAL_FAILURE(TakeTheShare(sFirst, sSecond, sShareFile));
    Turn(); // the transport's own descriptors all there
    for (KOR_UINT32 uiRound = 0; uiRound < 4; uiRound++) {
        SCOPED_TRACE("round " + std::to_string(uiRound));
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sReader, sFile));
        int iOpen = qubtest::CountOpenFDs();
        std::string sWhy;
        ASSERT_EQ(Answer(sReader, 100 + uiRound, sFile, &sWhy), QUB_TRANS_SENT)
            << "the 33rd answer was not held: " << sWhy;
        EXPECT_EQ(sReader.Unread(), static_cast<int>(kMaxInFlight * kAnswerBytes));
        EXPECT_EQ(sFile.Copies(), 2) << "no copy of its descriptor is held";
        EXPECT_EQ(qubtest::CountOpenFDs(), iOpen) << "the copy is not on a placeholder";
        // Its own placeholder is in use and the share is taken.
        EXPECT_EQ(Answer(sReader, 200, sFile, &sWhy), QUB_TRANS_LATER);
        EXPECT_EQ(sWhy, kWhyNoSpare);

        EXPECT_EQ(ReadAllAnswers(sReader, sFile), kMaxInFlight);
        Received sHeld;
        ASSERT_TRUE(TurnUntil([&] { return (sHeld = ReadAnswer(sReader, sFile)).bThere; }))
            << "the held answer never went out";
        EXPECT_EQ(sHeld.uiIndex, 100 + uiRound);
        EXPECT_TRUE(sHeld.bWithFile);
        EXPECT_EQ(sFile.Copies(), 1) << "the copy is still open";
        EXPECT_EQ(qubtest::CountOpenFDs(), iOpen) << "its placeholder is not there again";
    }
    EXPECT_EQ(sShareFile.Copies(), 1 + static_cast<int>(kMaxHeld) + 2);
}

// A peer that reads every answer but always leaves a later plain message
// unread has read every descriptor passed: the kernel's unread memory is no
// more than what was sent after them. Each of 120 answers goes straight out
// with its descriptor, none is held.
TEST_F(QubTransportAnswers, ReaderThatLeavesAnEventUnreadGetsEveryAnswerStraight)
{
    File sFile;
    Peer sReader(21), sCause(22);
    Bytes abyEvent;
    for (KOR_UINT32 i = 0; i < 120; i++) {
        std::string sWhy;
        ASSERT_EQ(Answer(sReader, i, sFile, &sWhy), QUB_TRANS_SENT) << i << ": " << sWhy;
        if (i > 0) {
            Bytes aby(abyEvent.size());
            ASSERT_EQ(recv(sReader.iPeer, aby.data(), aby.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(aby.size()));
            EXPECT_EQ(aby, abyEvent);
        }
        Received sGot = ReadAnswer(sReader, sFile);
        ASSERT_TRUE(sGot.bThere) << "answer " << i << " was held back";
        EXPECT_EQ(sGot.uiIndex, i);
        EXPECT_TRUE(sGot.bWithFile) << i;
        ASSERT_EQ(sFile.Copies(), 1) << i;
        QUB_MESSAGE sEvent = qubtest::KeyPress(sCause.sClient, i);
        abyEvent = qubtest::Bytes(sEvent.pvMessage, sEvent.ui32Length);
        ASSERT_TRUE(QUBTransSendEvent(sReader.iServer, sEvent, sCause.sClient, 0, nullptr));
        QUBProtoFreeMessage(sEvent);
    }
    EXPECT_EQ(sReader.Unread(), static_cast<int>(abyEvent.size()));
}

// A peer that reads nothing: exactly 32 answers go straight out, 32 are
// held, and asking for the 65th drops it. The drop is logged when its loss
// is handed up, once, and its loss comes before a request it had sent.
TEST_F(QubTransportAnswers, NonReaderIsDroppedAtThe65thAnswer)
{
    File sFile;
    Peer sReader(21);
    ASSERT_NO_FATAL_FAILURE(FillInFlight(sReader, sFile));
    for (KOR_UINT32 i = 0; i < kMaxHeld; i++) {
        std::string sWhy;
        ASSERT_EQ(Answer(sReader, 1000 + i, sFile, &sWhy), QUB_TRANS_SENT) << i << ": " << sWhy;
        ASSERT_EQ(sFile.Copies(), 2 + static_cast<int>(i)) << i;
    }
    EXPECT_EQ(sReader.Unread(), static_cast<int>(kMaxInFlight * kAnswerBytes));
    EXPECT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);
    sReader.Writes({QUB_OP_NOOP});

    std::string sWhy;
    ASSERT_EQ(Answer(sReader, 2000, sFile, &sWhy), QUB_TRANS_LOST)
        << "not dropped with 32 in flight and 32 held: " << sWhy;
    EXPECT_EQ(sFile.Copies(), 1) << "its copies were not given back";
    EXPECT_EQ(Answer(sReader, 2001, sFile), QUB_TRANS_LOST);
    EXPECT_EQ(DroppedLines(), std::vector<std::string>{}) << "logged before the loss was handed up";
    ASSERT_TRUE(AwaitReady(sReader.iServer));
    EXPECT_EQ(DroppedLines(), std::vector<std::string>{}) << "logged before the loss was handed up";
    EXPECT_EQ(NextBytes(sReader.iServer), Bytes{QUB_OP_DISCONNECTED});
    const std::vector<std::string> asLine = {
        DropLine(sReader.sClient, sReader.iServer,
                 "behind in reading its descriptors (32 passed and unread, 32 more waiting, and it "
                 "asked for another)")};
    EXPECT_EQ(DroppedLines(), asLine);
    EXPECT_EQ(NextBytes(sReader.iServer), Bytes{QUB_OP_DISCONNECTED});
    QUBTransCloseClientConnection(sReader.iServer);
    EXPECT_EQ(DroppedLines(), asLine);
}

// A queue that holds 32 while fewer than 32 are in flight waits for its
// reader: the next answer is not sent (its client is not dropped) until one
// held has gone out; then one more is held, and the next drops it.
TEST_F(QubTransportAnswers, FullQueueWithRoomInFlightMakesTheAnswerWait)
{
    File sFile;
    Peer sReader(21);
    ASSERT_NO_FATAL_FAILURE(FillInFlight(sReader, sFile));
    ASSERT_NO_FATAL_FAILURE(Hold(sReader, sFile, kMaxHeld));
    Received sFirst = ReadAnswer(sReader, sFile);
    ASSERT_TRUE(sFirst.bThere);
    EXPECT_TRUE(sFirst.bWithFile);
    for (int i = 0; i < 3; i++) {
        std::string sWhy;
        EXPECT_EQ(Answer(sReader, 2000, sFile, &sWhy), QUB_TRANS_LATER)
            << i << ": its queue holds 32 already";
        EXPECT_EQ(sWhy, kWhyBehind) << i;
    }
    EXPECT_TRUE(QUBTransGetConnectionClient(sReader.iServer, nullptr));
    EXPECT_EQ(sFile.Copies(), 1 + static_cast<int>(kMaxHeld));

    const int iInFlightBytes = static_cast<int>(kMaxInFlight * kAnswerBytes);
    ASSERT_TRUE(TurnUntil([&] { return sReader.Unread() == iInFlightBytes; }));
    EXPECT_EQ(sFile.Copies(), static_cast<int>(kMaxHeld));
    std::string sWhy;
    EXPECT_EQ(Answer(sReader, 2001, sFile, &sWhy), QUB_TRANS_SENT) << sWhy;
    EXPECT_EQ(sFile.Copies(), 1 + static_cast<int>(kMaxHeld));
    EXPECT_EQ(Answer(sReader, 2002, sFile, &sWhy), QUB_TRANS_LOST)
        << "not dropped with 32 in flight and 32 held: " << sWhy;
    EXPECT_TRUE(DroppedLines().empty());
    EXPECT_EQ(sReader.Unread(), iInFlightBytes);
}

// Why a connection was dropped: each reason is logged once, naming the
// client and the connection, when its loss is handed up; a peer that hangs
// up by itself gets no such line, also when the reply to its last request
// finds it gone.
enum class Loss {
    kOwnRepliesPastLimit,
    kByteThatStartsNoRequest,
    kBehindInDescriptors,
    kHeldOthersUp,
    kHungUpWhilePostponed,
    kHungUpByItself,
    kHungUpBeforeItsReply,
};

struct DropCase {
    const char *pszName;
    Loss eLoss;
    const char *pszWhy; // null: no line
};

void PrintTo(const DropCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubTransportAnswersDrop : public QubTransportAnswers,
                                public ::testing::WithParamInterface<DropCase> {};

TEST_P(QubTransportAnswersDrop, ReasonIsLoggedOnceWhenTheLossIsHandedUp)
{
    const DropCase &sCase = GetParam();
    File sFile;
    Peer sTarget(31), sBystander(32), sCause(33);
    switch (sCase.eLoss) {
    case Loss::kOwnRepliesPastLimit: {
        FillKernel(sTarget.iServer);
        Bytes abyData(60000, 0x44);
        QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
        int iSent = 0;
        while (iSent < 40 && QUBTransSendMessage(sTarget.iServer, sReply))
            iSent++;
        QUBProtoFreeMessage(sReply);
        ASSERT_LT(iSent, 40) << "never dropped";
        break;
    }
    case Loss::kByteThatStartsNoRequest:
        sTarget.Writes({QUB_OP_NOOP, 200});
        ASSERT_TRUE(AwaitReady(sTarget.iServer));
        EXPECT_EQ(NextBytes(sTarget.iServer), Bytes{QUB_OP_NOOP});
        break;
    case Loss::kBehindInDescriptors:
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sTarget, sFile));
        ASSERT_NO_FATAL_FAILURE(Hold(sTarget, sFile, kMaxHeld));
        ASSERT_EQ(Answer(sTarget, 2000, sFile), QUB_TRANS_LOST);
        break;
    case Loss::kHeldOthersUp: ASSERT_TRUE(FillUntilHeldUp(sTarget, sCause.sClient)); break;
    case Loss::kHungUpWhilePostponed: {
        sTarget.Writes({QUB_OP_NOOP});
        ASSERT_TRUE(AwaitReady(sTarget.iServer));
        QUB_MESSAGE sRequest = QUBTransNextClientMessage(sTarget.iServer);
        EXPECT_TRUE(QUBTransPostpone(sTarget.iServer, sRequest, QUB_TRANS_WAIT_FRAME_END, 20000));
        QUBProtoFreeMessage(sRequest);
        sTarget.HangUp();
        break;
    }
    case Loss::kHungUpByItself:
        sTarget.Writes({QUB_OP_NOOP});
        sTarget.HangUp();
        ASSERT_TRUE(AwaitReady(sTarget.iServer));
        EXPECT_EQ(NextBytes(sTarget.iServer), Bytes{QUB_OP_NOOP});
        break;
    case Loss::kHungUpBeforeItsReply: {
        sTarget.Writes({QUB_OP_NOOP});
        sTarget.HangUp();
        ASSERT_TRUE(AwaitReady(sTarget.iServer));
        EXPECT_EQ(NextBytes(sTarget.iServer), Bytes{QUB_OP_NOOP});
        QUB_MESSAGE sReply = QUBProtoNoopResponse();
        EXPECT_FALSE(QUBTransSendMessage(sTarget.iServer, sReply));
        QUBProtoFreeMessage(sReply);
        break;
    }
    }
    EXPECT_EQ(DroppedLines(), std::vector<std::string>{}) << "logged before the loss was handed up";
    ASSERT_TRUE(AwaitReady(sTarget.iServer, 10000)) << "its loss was not handed up";
    EXPECT_EQ(DroppedLines(), std::vector<std::string>{}) << "logged before the loss was handed up";
    EXPECT_EQ(NextBytes(sTarget.iServer), Bytes{QUB_OP_DISCONNECTED});
    std::vector<std::string> asExpected;
    if (sCase.pszWhy != nullptr)
        asExpected.push_back(DropLine(sTarget.sClient, sTarget.iServer, sCase.pszWhy));
    EXPECT_EQ(DroppedLines(), asExpected);
    EXPECT_EQ(NextBytes(sTarget.iServer), Bytes{QUB_OP_DISCONNECTED});
    QUBTransCloseClientConnection(sTarget.iServer);
    EXPECT_TRUE(Turn().empty()) << "the bystander or the cause was handed up";
    EXPECT_EQ(DroppedLines(), asExpected) << "logged again";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, QubTransportAnswersDrop,
    ::testing::Values(
        DropCase{"OwnRepliesPastTheLimit", Loss::kOwnRepliesPastLimit,
                 "more than 1 MiB of its own replies and events unread"},
        DropCase{"ByteThatStartsNoRequest", Loss::kByteThatStartsNoRequest,
                 "it sent a byte that starts no request (200)"},
        DropCase{"BehindInItsDescriptors", Loss::kBehindInDescriptors,
                 "behind in reading its descriptors (32 passed and unread, 32 more waiting, and "
                 "it asked for another)"},
        DropCase{"HeldOthersUpFor5s", Loss::kHeldOthersUp,
                 "it held other clients up for 5 s on end"},
        DropCase{"HungUpWhileItsRequestWaited", Loss::kHungUpWhilePostponed,
                 "it hung up while its requests waited"},
        DropCase{"HungUpByItself", Loss::kHungUpByItself, nullptr},
        DropCase{"HungUpBeforeItsReply", Loss::kHungUpBeforeItsReply, nullptr}),
    [](const ::testing::TestParamInfo<DropCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

// Fifty connections whose answers cannot be held: the share is taken by two
// that read nothing, and each of the fifty has 32 answers in flight and one
// held on its own placeholder. Each asks for one more answer, which is not
// sent, and postpones it. (The user has some 1700 descriptors in flight
// meanwhile: the test raises its own limit, and root is not counted.)
class QubTransportAnswersWaiters : public QubTransportAnswers {
protected:
    static constexpr size_t kWaiters = 50;

    void SetUp() override
    {
        QubTransportAnswers::SetUp();
        m_psFirst.reset(new Peer(21));
        m_psSecond.reset(new Peer(22));
        ASSERT_NO_FATAL_FAILURE(TakeTheShare(*m_psFirst, *m_psSecond, m_sShareFile));
        for (size_t i = 0; i < kWaiters; i++) {
            m_apsWaiters.emplace_back(new Peer(static_cast<QUB_CLIENT>(100 + i)));
            ASSERT_NO_FATAL_FAILURE(FillInFlight(*m_apsWaiters.back(), m_sFile));
            ASSERT_NO_FATAL_FAILURE(Hold(*m_apsWaiters.back(), m_sFile, 1));
        }
        for (auto &psWaiter : m_apsWaiters)
            psWaiter->Writes({QUB_OP_NOOP});
        ASSERT_TRUE(TurnUntil([&](const Ready &asReady) {
            for (QUB_CONNECTION sConnection : asReady) {
                KOR_BOOL bPostponed = KOR_FALSE;
                EXPECT_EQ(Serve(sConnection, &bPostponed), QUB_TRANS_LATER);
                EXPECT_TRUE(bPostponed);
                m_aiPostponed.push_back(Waiter(sConnection));
            }
            return m_aiPostponed.size() >= kWaiters;
        }));
        ASSERT_EQ(std::set<int>(m_aiPostponed.begin(), m_aiPostponed.end()).size(), kWaiters);
    }

    // Which of the waiters a connection is, or -1.
    int Waiter(QUB_CONNECTION sConnection) const
    {
        for (size_t i = 0; i < m_apsWaiters.size(); i++)
            if (m_apsWaiters[i]->iServer == sConnection)
                return static_cast<int>(i);
        return -1;
    }
    // Serves what the waiters hand up in a turn, which must find room; which
    // were handed up.
    void Count(const Ready &asReady, std::vector<int> *paiHandedUp)
    {
        for (QUB_CONNECTION sConnection : asReady) {
            paiHandedUp->push_back(Waiter(sConnection));
            KOR_BOOL bPostponed = KOR_FALSE;
            EXPECT_EQ(Serve(sConnection, &bPostponed), QUB_TRANS_SENT)
                << "waiter " << Waiter(sConnection) << " was handed up without room";
        }
    }
    // Turns until one is handed up, then iMore turns; which were handed up.
    std::vector<int> HandedUpOnceThere(int iMore)
    {
        std::vector<int> aiHandedUp;
        EXPECT_TRUE(TurnUntil([&](const Ready &asReady) {
            Count(asReady, &aiHandedUp);
            return !aiHandedUp.empty();
        })) << "none was handed up";
        for (int i = 0; i < iMore; i++)
            Count(Turn(), &aiHandedUp);
        return aiHandedUp;
    }
    Peer &Postponed(size_t uiOrder)
    {
        return *m_apsWaiters[static_cast<size_t>(m_aiPostponed[uiOrder])];
    }

    File m_sShareFile;
    std::unique_ptr<Peer> m_psFirst, m_psSecond;
    std::vector<std::unique_ptr<Peer>> m_apsWaiters;
    std::vector<int> m_aiPostponed; // the waiters in the order they postponed
};

// While there is no room nothing of theirs is handed up, however many turns
// other clients make. A placeholder of the share given back (a share
// holder's peer reads, its queue goes out) lets the first to postpone go,
// and no other; once its answer has gone out too, the second goes, alone.
TEST_F(QubTransportAnswersWaiters, ShareGivenBackLetsTheFirstWaiterAloneGo)
{
    std::vector<int> aiHandedUp;
    for (int i = 0; i < 200; i++)
        Count(Turn(), &aiHandedUp);
    EXPECT_EQ(aiHandedUp, std::vector<int>{});

    EXPECT_EQ(ReadAllAnswers(*m_psSecond, m_sShareFile), kMaxInFlight);
    EXPECT_EQ(HandedUpOnceThere(100), std::vector<int>{m_aiPostponed[0]});
    EXPECT_EQ(ReadAllAnswers(*m_psSecond, m_sShareFile), 2u);

    // The first's answer waits on the share's placeholder; its peer reads.
    EXPECT_EQ(ReadAllAnswers(Postponed(0), m_sFile), kMaxInFlight);
    EXPECT_EQ(HandedUpOnceThere(100), std::vector<int>{m_aiPostponed[1]});
    EXPECT_EQ(ReadAllAnswers(Postponed(0), m_sFile), 2u);
}

// A waiter's own placeholder coming free (its peer reads, its held answer
// goes out) lets its request go at once, ahead of those that waited longer.
// Those still waiting come back by themselves once their request's time is
// over, once each, and may not be postponed again.
TEST_F(QubTransportAnswersWaiters, OwnPlaceholderFreeLetsItGoAndTheRestComeBackAtTheirTime)
{
    Peer &sLast = Postponed(kWaiters - 1);
    EXPECT_EQ(ReadAllAnswers(sLast, m_sFile), kMaxInFlight);
    std::vector<int> aiHandedUp;
    ASSERT_TRUE(TurnUntil([&](const Ready &asReady) {
        Count(asReady, &aiHandedUp);
        return sLast.Unread() > 0;
    })) << "its held answer never went out";
    Count(Turn(), &aiHandedUp);
    EXPECT_EQ(aiHandedUp, std::vector<int>{m_aiPostponed.back()})
        << "not handed up when its own placeholder came free";
    for (int i = 0; i < 100; i++)
        Count(Turn(), &aiHandedUp);
    EXPECT_EQ(aiHandedUp, std::vector<int>{m_aiPostponed.back()});
    EXPECT_EQ(ReadAllAnswers(sLast, m_sFile), 2u);

    // All but three go, with what they have in flight.
    const std::set<int> aiKept = {m_aiPostponed[0], m_aiPostponed[1], m_aiPostponed[kWaiters - 2]};
    for (size_t i = 0; i < kWaiters; i++) {
        if (aiKept.count(static_cast<int>(i)))
            continue;
        QUBTransCloseClientConnection(m_apsWaiters[i]->iServer);
        m_apsWaiters[i]->iServer = -1;
        m_apsWaiters[i]->HangUp();
    }
    std::vector<int> aiBack(kWaiters, 0);
    size_t uiBack = 0;
    ASSERT_TRUE(AwaitTurns(
        [&](const Ready &asReady) {
            for (QUB_CONNECTION sConnection : asReady) {
                int iWaiter = Waiter(sConnection);
                EXPECT_GE(iWaiter, 0);
                if (iWaiter < 0)
                    continue;
                aiBack[static_cast<size_t>(iWaiter)]++;
                uiBack++;
                KOR_BOOL bPostponed = KOR_TRUE;
                EXPECT_EQ(Serve(sConnection, &bPostponed), QUB_TRANS_LATER);
                EXPECT_FALSE(bPostponed) << "postponed past its time";
                EXPECT_GE(QUBTransRequestWaitedMs(sConnection), QUB_TRANS_ANSWER_WAIT_MS)
                    << "back before its time";
            }
            return uiBack >= aiKept.size();
        },
        3 * QUB_TRANS_ANSWER_WAIT_MS))
        << uiBack << " came back";
    for (int i = 0; i < 100; i++) {
        for (QUB_CONNECTION sConnection : Turn()) {
            int iWaiter = Waiter(sConnection);
            EXPECT_GE(iWaiter, 0);
            if (iWaiter >= 0)
                aiBack[static_cast<size_t>(iWaiter)]++;
            QUBProtoFreeMessage(QUBTransNextClientMessage(sConnection));
        }
    }
    std::vector<int> aiExpected(kWaiters, 0);
    for (int iKept : aiKept)
        aiExpected[static_cast<size_t>(iKept)] = 1;
    EXPECT_EQ(aiBack, aiExpected);
}

// An answer postponed for the share has its 5 s from when its request's
// bytes arrived, not from when it was first handed up: a request that came
// with one postponed for a while comes back at its deadline 5 s after the
// read, and may not be postponed again.
TEST_F(QubTransportAnswers, AnswerPostponedForTheShareHasItsTimeFromItsArrival)
{
    ExpectTimeFromArrival(Late::kNowhere);
}

// The same with the loop kept from turning for a while, as on a busy
// machine: a read made late starts the 5 s late; a hand-up made late, or an
// answer postponed late, moves nothing.
class QubTransportAnswersLate : public QubTransportAnswers,
                                public ::testing::WithParamInterface<Late> {};

TEST_P(QubTransportAnswersLate, AnswerPostponedForTheShareHasItsTimeFromItsArrival)
{
    ExpectTimeFromArrival(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Late, QubTransportAnswersLate,
                         ::testing::Values(Late::kBeforeTheRead, Late::kPastThePostponement,
                                           Late::kBeforeTheAnswerWaits),
                         [](const ::testing::TestParamInfo<Late> &sInfo) {
                             switch (sInfo.param) {
                             case Late::kBeforeTheRead: return "BeforeTheRead";
                             case Late::kPastThePostponement: return "PastThePostponement";
                             case Late::kBeforeTheAnswerWaits: return "BeforeTheAnswerWaits";
                             default: return "Nowhere";
                             }
                         });

// The time a request has waited counts from the read that brought its
// bytes: a request read with one that was postponed has waited since that
// read, not since it was handed up; one read later counts from then.
TEST_F(QubTransportAnswers, RequestWaitCountsFromTheReadThatBroughtIt)
{
    Peer sClient(41);
    Clock::time_point sWritten = Clock::now();
    sClient.Writes({QUB_OP_NOOP, QUB_OP_INTERN_ATOM, 1, 'a'});
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    Clock::time_point sRead = Clock::now(); // the read was before this
    QUB_MESSAGE sFirst = QUBTransNextClientMessage(sClient.iServer);
    ASSERT_EQ(qubtest::Bytes(sFirst.pvMessage, sFirst.ui32Length), Bytes{QUB_OP_NOOP});
    ASSERT_TRUE(QUBTransPostpone(sClient.iServer, sFirst, QUB_TRANS_WAIT_FRAME_END, 300));
    QUBProtoFreeMessage(sFirst);
    // A third request, written while the connection is not read.
    sClient.Writes({QUB_OP_NOOP});

    // The postponed one comes back by itself.
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    long long iLeast = MsSince(sRead);
    ASSERT_GE(iLeast + 1, 300) << "back before its time"; // whole milliseconds on both clocks
    EXPECT_EQ(NextBytes(sClient.iServer), Bytes{QUB_OP_NOOP});
    int iWaited = QUBTransRequestWaitedMs(sClient.iServer);
    EXPECT_GE(iWaited + 1, iLeast);
    EXPECT_LE(iWaited, MsSince(sWritten) + 1);

    // The one read with it.
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    iLeast = MsSince(sRead);
    Clock::time_point sSecondHandedUp = Clock::now();
    EXPECT_EQ(NextBytes(sClient.iServer), (Bytes{QUB_OP_INTERN_ATOM, 1, 'a'}));
    iWaited = QUBTransRequestWaitedMs(sClient.iServer);
    EXPECT_GE(iWaited + 1, iLeast) << "counted from when it was handed up";
    EXPECT_LE(iWaited, MsSince(sWritten) + 1);

    // The third is read once the two before it have been handed up.
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    EXPECT_EQ(NextBytes(sClient.iServer), Bytes{QUB_OP_NOOP});
    EXPECT_LE(QUBTransRequestWaitedMs(sClient.iServer), MsSince(sSecondHandedUp) + 1);
}

// A request never has waited longer than has passed since its client wrote
// it: not in whole milliseconds of the transport's clock, whichever part of
// a millisecond each side looks at, nor in the clock's own time, since its
// arrival is the first millisecond wholly after the read. Round after round
// the client writes while the loop sleeps, or before it waits, at another
// part of a millisecond, and the request is served a while after its
// hand-up, so that an arrival taken a moment before the read, or at the
// read's own millisecond, shows.
TEST_F(QubTransportAnswers, RequestNeverWaitedLongerThanSinceItWasWritten)
{
    const int kRounds = 200;
    Peer sClient(43);
    int iOverMs = 0, iOverTime = 0;
    std::string sFirstOver;
    for (int iRound = 0; iRound < kRounds; iRound++) {
        const bool bWhileAsleep = iRound % 2 == 0;
        int64_t iBeforeNs = 0, iBeforeMs = 0;
        auto Write = [&] {
            Spin((iRound % 10) * 100000);
            iBeforeNs = MonotonicNs();
            iBeforeMs = qubtrans::NowMs();
            sClient.Writes({QUB_OP_NOOP});
        };
        std::thread sWriter;
        if (bWhileAsleep)
            sWriter = std::thread([&] {
                while (!qubtrans::LoopAsleep())
                    std::this_thread::yield();
                Write();
            });
        else
            Write();
        Ready asReady;
        while (!Has(asReady, sClient.iServer))
            asReady = Others(qubtest::PendingReady());
        if (sWriter.joinable())
            sWriter.join();
        ASSERT_EQ(NextBytes(sClient.iServer), Bytes{QUB_OP_NOOP});
        Spin((iRound % 7) * 150000);
        int iWaited = QUBTransRequestWaitedMs(sClient.iServer);
        int64_t iAfterMs = qubtrans::NowMs();
        int64_t iAfterNs = MonotonicNs();

        bool bOverMs = iWaited > iAfterMs - iBeforeMs;
        bool bOverTime = int64_t{iWaited} * 1000000 > iAfterNs - iBeforeNs;
        iOverMs += bOverMs ? 1 : 0;
        iOverTime += bOverTime ? 1 : 0;
        if ((bOverMs || bOverTime) && sFirstOver.empty())
            sFirstOver = "round " + std::to_string(iRound) + (bWhileAsleep ? " (asleep)" : "") +
                         ": waited " + std::to_string(iWaited) + " ms, written " +
                         std::to_string(iAfterMs - iBeforeMs) + " ms (" +
                         std::to_string(static_cast<double>(iAfterNs - iBeforeNs) / 1e6) +
                         ") before";
    }
    EXPECT_EQ(iOverMs, 0) << "rounds longer in whole milliseconds; the first: " << sFirstOver;
    EXPECT_EQ(iOverTime, 0) << "rounds longer than the time that passed; the first: "
                            << sFirstOver;
}

// A request handed up, then put back after a later read brought another,
// has waited since the read that brought it, not since the later one.
TEST_F(QubTransportAnswers, RequestPutBackKeepsTheTimeOfItsOwnRead)
{
    const int kApartMs = 300;
    Peer sClient(42);
    sClient.Writes({QUB_OP_NOOP});
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    Clock::time_point sFirstRead = Clock::now(); // the read was before this
    QUB_MESSAGE sFirst = QUBTransNextClientMessage(sClient.iServer);
    ASSERT_EQ(qubtest::Bytes(sFirst.pvMessage, sFirst.ui32Length), Bytes{QUB_OP_NOOP});
    // Another read, some time later, before the first is put back.
    std::this_thread::sleep_for(std::chrono::milliseconds(kApartMs));
    sClient.Writes({QUB_OP_INTERN_ATOM, 1, 'a'});
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    ASSERT_TRUE(QUBTransPostpone(sClient.iServer, sFirst, QUB_TRANS_WAIT_FRAME_END, 50));
    QUBProtoFreeMessage(sFirst);

    ASSERT_TRUE(AwaitReady(sClient.iServer));
    long long iLeast = MsSince(sFirstRead);
    EXPECT_EQ(NextBytes(sClient.iServer), Bytes{QUB_OP_NOOP});
    EXPECT_GE(QUBTransRequestWaitedMs(sClient.iServer) + 1, iLeast)
        << "counted from the later read";
    ASSERT_TRUE(AwaitReady(sClient.iServer));
    EXPECT_EQ(NextBytes(sClient.iServer), (Bytes{QUB_OP_INTERN_ATOM, 1, 'a'}));
    int iWaited = QUBTransRequestWaitedMs(sClient.iServer);
    EXPECT_LE(iWaited + kApartMs, MsSince(sFirstRead) + 1) << "counted from the first read";
}

} // namespace
