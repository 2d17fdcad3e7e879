// What the server side keeps across turns and across its first accepts: a
// waiter closed after its request was handed up again leaves nothing behind
// for the next turn, and its placeholder goes to the next in line; and when
// what the first sends cost could not be told, a descriptor answer held for
// room goes only once the peer has read everything before it.

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "../common/descriptor_limit.h"
#include "qubcommon_share_line.h"
#include "transport_internal.h"

namespace {

using namespace qubanswers;

// Turns made to see that nobody else is handed up.
const int kQuietTurns = 20;

// ---- a waiter closed between its hand-up and the next turn ----------------------------

// What the server did with the first waiter's request before it closed the
// connection.
enum Served { kUnanswered, kAnsweredWithoutIt, kAnsweredOnIt };

struct Closed {
    const char *pszName;
    Served eServed;
};

void PrintTo(const Closed &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubTransportShareLineClosed : public QubTransportShareLine,
                                    public ::testing::WithParamInterface<Closed> {};

// The first waiter gets the placeholder that comes back and its request is
// handed up again; the server closes its connection before the next turn.
// The next turn takes nothing of it: the second waiter is handed up and
// served on the placeholder, nobody else is, and once everyone has gone the
// whole share is free.
TEST_P(QubTransportShareLineClosed, WaiterClosedAfterItsHandUpPassesItsPlaceholderOn)
{
    const Served eServed = GetParam().eServed;
    Holder(QUB_TRANS_QUEUE_FD_SHARE - 1);
    Peer &sGiver = Holder(1);
    Peer &sFirst = Waiter();
    Peer &sSecond = Waiter();
    ASSERT_FALSE(HasFailure());

    Leave(sGiver);
    ASSERT_EQ(Turn(), Ready{sFirst.iServer});
    QUBProtoFreeMessage(QUBTransNextClientMessage(sFirst.iServer));
    if (eServed == kAnsweredWithoutIt) {
        QUB_MESSAGE sReply = QUBProtoNoopResponse();
        EXPECT_TRUE(QUBTransSendMessage(sFirst.iServer, sReply));
        QUBProtoFreeMessage(sReply);
    } else if (eServed == kAnsweredOnIt) {
        std::string sWhy;
        EXPECT_EQ(Answer(sFirst, 3000, m_sFile, &sWhy), QUB_TRANS_SENT) << sWhy;
    }
    Leave(sFirst);

    Ready asNext = Turn();
    EXPECT_EQ(asNext, Ready{sSecond.iServer}) << "the second waiter was not let go";
    if (Has(asNext, sSecond.iServer)) {
        KOR_BOOL bPostponed = KOR_FALSE;
        EXPECT_EQ(Serve(sSecond.iServer, &bPostponed), QUB_TRANS_SENT)
            << "the placeholder was not kept for it";
    }
    EXPECT_EQ(HandedUp(kQuietTurns), Ready{});
    EXPECT_EQ(FreeShareOnceAllHaveGone(), QUB_TRANS_QUEUE_FD_SHARE);
}

const Closed kClosed[] = {
    {"Unanswered", kUnanswered},
    {"AnsweredWithoutIt", kAnsweredWithoutIt},
    {"AnsweredOnIt", kAnsweredOnIt},
};

INSTANTIATE_TEST_SUITE_P(Served, QubTransportShareLineClosed, ::testing::ValuesIn(kClosed),
                         [](const ::testing::TestParamInfo<Closed> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// ---- sends whose cost could not be told ------------------------------------------------

// Descriptors free below the soft limit.
unsigned FreeBelowLimit()
{
    struct rlimit sLimit;
    if (getrlimit(RLIMIT_NOFILE, &sLimit) != 0)
        return 0;
    unsigned uiFree = 0;
    for (rlim_t iFD = 0; iFD < sLimit.rlim_cur && iFD < (1u << 20); iFD++)
        if (fcntl(static_cast<int>(iFD), F_GETFD) < 0 && errno == EBADF)
            uiFree++;
    return uiFree;
}

// The transport's first connections are accepted when no descriptor is
// left for the pair that measures what sends cost: the probe takes the
// placeholders' source, its own and the whole share, and the reader its
// own. The loop sleeps meanwhile, its wait set made before.
class QubTransportUnknownCost : public QubTransportAnswers {
protected:
    void SetUp() override
    {
        QUBTransShutdown();
        QUBTransInitialise();
        {
            std::lock_guard<std::mutex> sLock(sLogMutex);
            sLogText.clear();
        }
        QUBTransSetLog(CaptureLog);
        struct rlimit sSaved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &sSaved), 0);

        Ready asFirst;
        std::thread sLoop([&asFirst] { asFirst = qubtest::PendingReady(); });
        while (!qubtrans::LoopAsleep())
            std::this_thread::yield();
        // Each: its socket pair, then what its accept makes.
        bool bLimited = mftest::LeaveFree(2 + 2 + QUB_TRANS_QUEUE_FD_SHARE);
        if (bLimited)
            m_psProbe.reset(new Peer(kProbe));
        unsigned uiLeftByProbe = FreeBelowLimit();
        bLimited = bLimited && mftest::LeaveFree(2 + 1);
        if (bLimited)
            m_psReader.reset(new Peer(kReader));
        unsigned uiLeftByReader = FreeBelowLimit();
        setrlimit(RLIMIT_NOFILE, &sSaved);
        if (m_psProbe == nullptr || m_psProbe->iServer < 0)
            m_psProbe.reset(new Peer(kProbe));
        m_psProbe->Writes({QUB_OP_NOOP});
        sLoop.join();
        EXPECT_EQ(Others(asFirst), Ready{});

        ASSERT_TRUE(bLimited);
        ASSERT_EQ(uiLeftByProbe, 0u);
        ASSERT_EQ(uiLeftByReader, 0u);
        ASSERT_GE(m_psReader->iServer, 0);
        ASSERT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);
    }
    void TearDown() override
    {
        QubTransportAnswers::TearDown();
        m_psReader.reset();
    }

    static constexpr QUB_CLIENT kReader = 40;
    std::unique_ptr<Peer> m_psReader;
};

// The reader's first answer goes out while what it cost cannot be told; a
// later accept makes the measuring pair, and the next 31 cost what they
// cost. A 33rd answer waits for room. Once the reader has read the first,
// the 33rd still waits through the looks of a 300 ms postponement: the
// count of what is in flight ends only once the peer has read everything.
// Then it goes.
TEST_F(QubTransportUnknownCost, AnswerHeldForRoomWaitsUntilThePeerHasReadEverything)
{
    File sFile;
    Peer &sReader = *m_psReader;
    std::string sWhy;
    ASSERT_EQ(Answer(sReader, 0, sFile, &sWhy), QUB_TRANS_SENT) << sWhy;
    Peer sTimer(41);
    for (KOR_UINT32 i = 1; i < kMaxInFlight; i++)
        ASSERT_EQ(Answer(sReader, i, sFile, &sWhy), QUB_TRANS_SENT) << i << ": " << sWhy;
    ASSERT_EQ(sReader.Unread(), static_cast<int>(kMaxInFlight * kAnswerBytes));
    ASSERT_NO_FATAL_FAILURE(Hold(sReader, sFile, 1));

    Received sGot = ReadAnswer(sReader, sFile);
    ASSERT_TRUE(sGot.bThere);
    EXPECT_EQ(sGot.uiIndex, 0u);
    sTimer.Writes({QUB_OP_NOOP});
    ASSERT_TRUE(AwaitReady(sTimer.iServer));
    QUB_MESSAGE sRequest = QUBTransNextClientMessage(sTimer.iServer);
    EXPECT_TRUE(QUBTransPostpone(sTimer.iServer, sRequest, QUB_TRANS_WAIT_FRAME_END, 300));
    QUBProtoFreeMessage(sRequest);
    ASSERT_TRUE(AwaitReady(sTimer.iServer));
    EXPECT_EQ(NextBytes(sTimer.iServer), Bytes{QUB_OP_NOOP});
    EXPECT_EQ(sReader.Unread(), static_cast<int>((kMaxInFlight - 1) * kAnswerBytes))
        << "the held answer went before the peer had read everything";

    EXPECT_EQ(ReadAllAnswers(sReader, sFile), kMaxInFlight - 1);
    ASSERT_TRUE(TurnUntil([&] { return sReader.Unread() > 0; }));
    sGot = ReadAnswer(sReader, sFile);
    EXPECT_TRUE(sGot.bThere);
    EXPECT_EQ(sGot.uiIndex, 1000u);
    EXPECT_TRUE(sGot.bWithFile);
}

}  // namespace
