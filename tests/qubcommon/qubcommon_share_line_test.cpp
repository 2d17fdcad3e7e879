// The line of answers that wait for a placeholder of the share: each
// placeholder that comes back is kept for one waiter, the first without one;
// a waiter keeps its place and its placeholder until its request takes it
// or is served without it; one that leaves passes its placeholder on; and
// once everyone has gone the whole share is free again.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qubcommon_share_line.h"

namespace {

using namespace qubanswers;

// Turns made to see that nobody else is handed up.
const int kQuietTurns = 20;
// Time in which the deadline of one waiter comes while another's is still
// ahead.
const int kGapMs = 2000;

struct AtOnce {
    const char *pszName;
    KOR_UINT32 uiGivenBack;  // placeholders that come back at once
    size_t uiWaiters;
};

void PrintTo(const AtOnce &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubTransportShareLineAtOnce : public QubTransportShareLine,
                                    public ::testing::WithParamInterface<AtOnce> {};

// Two peers hold the whole share, and waiters stand in line. The holder of
// a few placeholders goes, and they all come back at once, before any turn:
// each of the first waiters gets one kept for it, one each, and all of them
// are handed up in the next turn and served; those behind them are not.
// Once everyone has gone, the whole share is free: none was lost.
TEST_P(QubTransportShareLineAtOnce, EachOfTheFirstWaitersGetsOne)
{
    const AtOnce &sCase = GetParam();
    Holder(QUB_TRANS_QUEUE_FD_SHARE - sCase.uiGivenBack);
    Peer &sGiver = Holder(sCase.uiGivenBack);
    std::vector<Peer *> apsWaiters;
    for (size_t i = 0; i < sCase.uiWaiters; i++)
        apsWaiters.push_back(&Waiter());
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(HandedUp(kQuietTurns), Ready{}) << "handed up while nothing was given back";

    Leave(sGiver);
    Ready asExpected, asServed;
    for (size_t i = 0; i < sCase.uiWaiters && i < sCase.uiGivenBack; i++)
        asExpected.push_back(apsWaiters[i]->iServer);
    const Ready asFirst = Turn();
    Ready asTurn = asFirst;
    for (int i = 0; i < kQuietTurns; i++, asTurn = Turn()) {
        for (QUB_CONNECTION sConnection : asTurn) {
            asServed.push_back(sConnection);
            KOR_BOOL bPostponed = KOR_FALSE;
            EXPECT_EQ(Serve(sConnection, &bPostponed), QUB_TRANS_SENT)
                << "connection " << sConnection << " was handed up without a placeholder";
        }
    }
    EXPECT_EQ(asFirst, asExpected) << "not all in the first turn";
    EXPECT_EQ(asServed, asExpected);
    EXPECT_EQ(FreeShareOnceAllHaveGone(), QUB_TRANS_QUEUE_FD_SHARE);
}

const AtOnce kAtOnce[] = {
    {"TwoForThreeWaiters", 2, 3},
    {"ThreeForThreeWaiters", 3, 3},
    {"FourForTwoWaiters", 4, 2},
};

INSTANTIATE_TEST_SUITE_P(GivenBack, QubTransportShareLineAtOnce, ::testing::ValuesIn(kAtOnce),
                         [](const ::testing::TestParamInfo<AtOnce> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// The first waiter gets the placeholder that comes back, but its request is
// served with a reply that passes nothing. The placeholder kept for it goes
// to the second waiter, which is handed up in the next turn and served; once
// everyone has gone, the whole share is free.
TEST_F(QubTransportShareLine, PlaceholderOfAWaiterServedWithoutItGoesToTheNext)
{
    Holder(QUB_TRANS_QUEUE_FD_SHARE - 1);
    Peer &sGiver = Holder(1);
    Peer &sFirst = Waiter();
    Peer &sSecond = Waiter();
    ASSERT_FALSE(HasFailure());

    Leave(sGiver);
    ASSERT_EQ(Turn(), Ready{sFirst.iServer});
    QUB_MESSAGE sRequest = QUBTransNextClientMessage(sFirst.iServer);
    QUBProtoFreeMessage(sRequest);
    QUB_MESSAGE sReply = QUBProtoNoopResponse();
    EXPECT_TRUE(QUBTransSendMessage(sFirst.iServer, sReply));
    QUBProtoFreeMessage(sReply);

    Ready asNext = Turn();
    EXPECT_EQ(asNext, Ready{sSecond.iServer}) << "the second waiter was not let go";
    KOR_BOOL bPostponed = KOR_FALSE;
    if (Has(asNext, sSecond.iServer)) {
        EXPECT_EQ(Serve(sSecond.iServer, &bPostponed), QUB_TRANS_SENT)
            << "the placeholder was not kept for it";
    }
    EXPECT_EQ(HandedUp(kQuietTurns), Ready{});
    EXPECT_EQ(FreeShareOnceAllHaveGone(), QUB_TRANS_QUEUE_FD_SHARE);
}

struct Reason {
    const char *pszName;
    KOR_UINT32 ui32WaitFor;
};

void PrintTo(const Reason &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubTransportShareLineAgain : public QubTransportShareLine,
                                   public ::testing::WithParamInterface<Reason> {};

// The first waiter gets the placeholder that comes back; its request, handed
// up again, is postponed for another reason. It keeps its place and the
// placeholder: the second waiter is not let go meanwhile, and once resumed
// the first is served on it.
TEST_P(QubTransportShareLineAgain, WaiterPostponedForAnotherReasonKeepsItsPlaceholder)
{
    const KOR_UINT32 ui32WaitFor = GetParam().ui32WaitFor;
    Holder(QUB_TRANS_QUEUE_FD_SHARE - 1);
    Peer &sGiver = Holder(1);
    Peer &sFirst = Waiter();
    Waiter();
    ASSERT_FALSE(HasFailure());

    Leave(sGiver);
    ASSERT_EQ(Turn(), Ready{sFirst.iServer});
    QUB_MESSAGE sRequest = QUBTransNextClientMessage(sFirst.iServer);
    EXPECT_TRUE(QUBTransPostpone(sFirst.iServer, sRequest, ui32WaitFor, 60000));
    QUBProtoFreeMessage(sRequest);
    EXPECT_EQ(HandedUp(kQuietTurns), Ready{}) << "handed up while the first was postponed";

    QUBTransResumePostponed(ui32WaitFor);
    ASSERT_EQ(Turn(), Ready{sFirst.iServer});
    KOR_BOOL bPostponed = KOR_FALSE;
    EXPECT_EQ(Serve(sFirst.iServer, &bPostponed), QUB_TRANS_SENT) << "its placeholder was taken";
    EXPECT_EQ(HandedUp(kQuietTurns), Ready{});
    EXPECT_EQ(FreeShareOnceAllHaveGone(), QUB_TRANS_QUEUE_FD_SHARE);
}

const Reason kReasons[] = {
    {"BuffersFreed", QUB_TRANS_WAIT_BUFFERS_FREED},
    {"FrameEnd", QUB_TRANS_WAIT_FRAME_END},
};

INSTANTIATE_TEST_SUITE_P(Reasons, QubTransportShareLineAgain, ::testing::ValuesIn(kReasons),
                         [](const ::testing::TestParamInfo<Reason> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// The first waiter's deadline comes while the second's is still ahead: it is
// answered BAD_ALLOC and leaves the line. The placeholder that comes back
// after goes to the second waiter, and when the first asks again, it waits.
TEST_F(QubTransportShareLine, WaiterAnsweredBadAllocAtItsDeadlineLeavesTheLine)
{
    Holder(QUB_TRANS_QUEUE_FD_SHARE - 1);
    Peer &sGiver = Holder(1);
    Peer &sFirst = Waiter();
    // Time passes on the transport's clock: a request postponed for kGapMs.
    Peer &sTimer = Holder(0);
    sTimer.Writes({QUB_OP_NOOP});
    ASSERT_TRUE(AwaitReady(sTimer.iServer));
    QUB_MESSAGE sRequest = QUBTransNextClientMessage(sTimer.iServer);
    EXPECT_TRUE(QUBTransPostpone(sTimer.iServer, sRequest, QUB_TRANS_WAIT_FRAME_END, kGapMs));
    QUBProtoFreeMessage(sRequest);
    ASSERT_TRUE(AwaitReady(sTimer.iServer, 3 * kGapMs));
    EXPECT_EQ(NextBytes(sTimer.iServer), Bytes{QUB_OP_NOOP});
    Peer &sSecond = Waiter();
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(AwaitReady(sFirst.iServer, 3 * QUB_TRANS_ANSWER_WAIT_MS));
    KOR_BOOL bPostponed = KOR_TRUE;
    EXPECT_EQ(Serve(sFirst.iServer, &bPostponed), QUB_TRANS_LATER);
    EXPECT_FALSE(bPostponed) << "postponed past its time";
    QUB_MESSAGE sError = QUBProtoError(QUB_ERROR_BAD_ALLOC);
    EXPECT_TRUE(QUBTransSendMessage(sFirst.iServer, sError));
    QUBProtoFreeMessage(sError);
    EXPECT_EQ(HandedUp(1), Ready{});

    Leave(sGiver);
    Ready asNext = Turn();
    EXPECT_EQ(asNext, Ready{sSecond.iServer}) << "the second waiter was not let go";
    if (Has(asNext, sSecond.iServer)) {
        EXPECT_LT(QUBTransRequestWaitedMs(sSecond.iServer), QUB_TRANS_ANSWER_WAIT_MS);
        EXPECT_EQ(Serve(sSecond.iServer, &bPostponed), QUB_TRANS_SENT)
            << "the placeholder was not kept for it";
    }

    sFirst.Writes({QUB_OP_NOOP});
    ASSERT_TRUE(TurnUntil([&](const Ready &asReady) { return Has(asReady, sFirst.iServer); }));
    EXPECT_EQ(Serve(sFirst.iServer, &bPostponed), QUB_TRANS_LATER)
        << "it took a placeholder ahead of the line";
    EXPECT_TRUE(bPostponed);
    EXPECT_EQ(FreeShareOnceAllHaveGone(), QUB_TRANS_QUEUE_FD_SHARE);
}

}  // namespace
