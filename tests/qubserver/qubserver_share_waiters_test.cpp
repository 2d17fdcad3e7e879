// Answers that wait for a placeholder of the share of queued copies: one
// that comes back goes to the answer that began to wait first, not to a
// request that came later, and one that comes back while the server serves
// a request lets the waiter go at once.

#include <sys/socket.h>

#include "qubserver_fd_answers.h"

namespace qubsrv {
namespace {

const char *const kNoShare = "the descriptors kept for queued answers are in use";

class QubServerShareWaiters : public QubServerFDAnswers {
protected:
    LogWatch &Log()
    {
        if (!m_psLog)
            m_psLog.reset(new LogWatch(Srv(), {"] READ_PROPERTY(", "] NOOP", "answered BAD_ALLOC",
                                               "dropped:", "Client disconnected"}));
        return *m_psLog;
    }
    // A client that reads nothing with 32 answers in flight and the 33rd
    // held on its own placeholder, so that its next read needs the share.
    Reader OwnHeld()
    {
        Reader s = JoinWithWindow();
        EXPECT_NE(s.uiWindow, 0u);
        EXPECT_TRUE(Ask(Log(), s, kMaxInFlight + 1, kMaxInFlight + 1));
        return s;
    }
    // Where the line first occurs in the kept log; npos when it does not.
    size_t At(const std::string &sLine) { return Log().Kept().find(sLine); }
    // One refusal for the client, after its 5 s, because the share was in use.
    void ExpectRefusedForTheShare(unsigned uiClient)
    {
        std::vector<Refusal> as = RefusalsOf(Log().Kept(), uiClient);
        ASSERT_EQ(as.size(), 1u) << "client " << uiClient << "; log:\n" << Log().Kept();
        EXPECT_EQ(as[0].sWhy, kNoShare);
        EXPECT_GE(as[0].iWaitedMs, kAnswerWaitMs);
    }

private:
    std::unique_ptr<LogWatch> m_psLog;
};

struct Order {
    const char *pszName;
    bool bNewcomerFirst;  // the newcomer connected before the waiter
};

void PrintTo(const Order &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubServerShareWaitersOrder : public QubServerShareWaiters,
                                   public ::testing::WithParamInterface<Order> {};

// Two clients that read nothing hold the whole share. A waiter W, with 32
// answers in flight and one on its own placeholder, asks for one more and a
// NOOP: that read waits for the share. A newcomer J in the same state asks
// for one more too, and then the client that holds the last placeholder
// hangs up. W gets its buffer at once, and then the NOOP's reply; J gets
// BAD_ALLOC once its 5 s are over, for nothing else came back, and is
// served after W, whichever of them connected first.
TEST_P(QubServerShareWaitersOrder, PlaceholderGivenBackGoesToTheFirstWaiter)
{
    Reader sHolder = HoldShared(Log(), kQueueShare - 1);
    Reader sLast = HoldShared(Log(), 1);
    Reader sW, sJ;
    if (GetParam().bNewcomerFirst) {
        sJ = OwnHeld();
        sW = OwnHeld();
    } else {
        sW = OwnHeld();
        sJ = OwnHeld();
    }
    ASSERT_FALSE(HasFailure());
    const size_t kAll = kMaxInFlight + 2;
    ASSERT_TRUE(Ask(Log(), sW, 1, kAll, true));

    // J asks, and the placeholder comes back right after, whether the server
    // has taken J's read yet or not.
    ASSERT_TRUE(Ask(Log(), sJ, 1, 0, true));
    int64_t iAskedMs = NowMs();
    sLast.psWire->Close();
    ASSERT_TRUE(Served(Log(), NoopLine(sW.uiClient), 1, sW.uiClient, kAnswerWaitMs + 2000));
    EXPECT_LT(NowMs() - iAskedMs, kPromptMs) << "ms until the waiter was served";
    // J reads nothing until its read has been answered, so that its own
    // placeholder stays taken.
    ASSERT_TRUE(Served(Log(), NoopLine(sJ.uiClient), 1, sJ.uiClient, kAnswerWaitMs + 2000));
    EXPECT_LT(At(NoopLine(sW.uiClient)), At(NoopLine(sJ.uiClient))) << Log().Kept();
    ExpectRefusedForTheShare(sJ.uiClient);
    EXPECT_TRUE(RefusalsOf(Log().Kept(), sW.uiClient).empty()) << Log().Kept();

    ExpectAnswers(sW, false, kAll - 1, true);
    ExpectAnswers(sJ, false, kAll - 1, false);
    for (const Reader *ps : {&sHolder, &sW, &sJ})
        EXPECT_TRUE(Kept(Log(), ps->uiClient));
}

const Order kOrders[] = {
    {"NewcomerConnectedFirst", true},
    {"WaiterConnectedFirst", false},
};

INSTANTIATE_TEST_SUITE_P(Connections, QubServerShareWaitersOrder, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// Four waiters begin to wait for the share one after the other; then four
// clients that hold one placeholder of it each hang up, one at a time, and
// right before each a newcomer (connected before the waiters) asks for one
// too. The waiters are served in the order they began to wait, each as its
// placeholder comes back; the newcomers after all of them, with BAD_ALLOC
// once their 5 s are over.
TEST_F(QubServerShareWaiters, WaitersAreServedInTheOrderTheyBeganToWait)
{
    const size_t kWaiters = 4;
    Reader sHolder = HoldShared(Log(), kQueueShare - kWaiters);
    std::vector<Reader> asLast, asNew, asWaiters;
    for (size_t i = 0; i < kWaiters; i++)
        asLast.push_back(HoldShared(Log(), 1));
    for (size_t i = 0; i < kWaiters; i++)
        asNew.push_back(OwnHeld());
    for (size_t i = 0; i < kWaiters; i++)
        asWaiters.push_back(OwnHeld());
    ASSERT_FALSE(HasFailure());
    const size_t kAll = kMaxInFlight + 2;
    for (const Reader &s : asWaiters)
        ASSERT_TRUE(Ask(Log(), s, 1, kAll, true));

    for (size_t i = 0; i < kWaiters; i++) {
        SCOPED_TRACE("placeholder " + std::to_string(i));
        ASSERT_TRUE(Ask(Log(), asNew[i], 1, 0, true));
        int64_t iAskedMs = NowMs();
        asLast[i].psWire->Close();
        const Reader &sServed = asWaiters[i];
        ASSERT_TRUE(Served(Log(), NoopLine(sServed.uiClient), 1, sServed.uiClient,
                           kAnswerWaitMs + 2000));
        EXPECT_LT(NowMs() - iAskedMs, kPromptMs) << "ms until the waiter was served";
        // Nobody who asked later has been served yet.
        std::vector<unsigned> auiEarly;
        for (size_t j = 0; j < kWaiters; j++) {
            if (j > i && Log().Count(NoopLine(asWaiters[j].uiClient)) > 0)
                auiEarly.push_back(asWaiters[j].uiClient);
            if (Log().Count(NoopLine(asNew[j].uiClient)) > 0)
                auiEarly.push_back(asNew[j].uiClient);
        }
        ASSERT_EQ(auiEarly, std::vector<unsigned>()) << "clients served early; log:\n"
                                                      << Log().Kept();
    }
    for (const Reader &s : asNew) {
        ASSERT_TRUE(Served(Log(), NoopLine(s.uiClient), 1, s.uiClient, kAnswerWaitMs + 2000));
        EXPECT_LT(At(NoopLine(asWaiters.back().uiClient)), At(NoopLine(s.uiClient)));
        ExpectRefusedForTheShare(s.uiClient);
    }
    for (const Reader &s : asWaiters) {
        EXPECT_TRUE(RefusalsOf(Log().Kept(), s.uiClient).empty()) << Log().Kept();
        ExpectAnswers(s, false, kAll - 1, true);
    }
    for (const Reader &s : asNew)
        ExpectAnswers(s, false, kAll - 1, false);
    EXPECT_TRUE(Kept(Log(), sHolder.uiClient));
}

// How a holder gives its placeholders back while the server serves it, not
// while the server's loop looks at the sockets.
enum class GiveBack {
    // It sends CLOSE_DISPLAY: the server replies and closes. The reply,
    // queued behind what waits, wakes the loop too.
    kCloseDisplay,
    // It shuts its side down: the server closes once it reads the end, and
    // sends nothing more.
    kEndOfInput,
};

struct Way {
    const char *pszName;
    GiveBack eHow;
};

void PrintTo(const Way &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubServerShareWaitersWake : public QubServerShareWaiters,
                                  public ::testing::WithParamInterface<Way> {};

// Nothing in the server looks again on a timer: each queue that holds
// copies waits behind replies its socket cannot take, not for its reader.
// A holder's copies take its own placeholder and 31 of the share, W's its
// own and the last one, and W's next read, with a NOOP behind it, waits for
// the share. The holder gives its back while the server serves it: W's read
// is answered with its buffer at once, not at its 5 s.
TEST_P(QubServerShareWaitersWake, PlaceholderGivenBackWhileServingWakesTheLoop)
{
    Reader sHolder = JoinWithWindow(), sW = JoinWithWindow();
    ASSERT_NE(sHolder.uiWindow, 0u);
    ASSERT_NE(sW.uiWindow, 0u);
    ASSERT_TRUE(FillSocket(Log(), sHolder));
    ASSERT_TRUE(FillSocket(Log(), sW));
    ASSERT_TRUE(Ask(Log(), sHolder, kMaxWaiting, kFillReplies + kMaxWaiting));
    ASSERT_TRUE(Ask(Log(), sW, 2, kFillReplies + 2));
    ASSERT_TRUE(Ask(Log(), sW, 1, kFillReplies + 3, true));

    int64_t iGivenMs = NowMs();
    if (GetParam().eHow == GiveBack::kCloseDisplay) {
        ASSERT_TRUE(sHolder.psWire->Send({kCloseDisplay, 0, 0}));
    } else {
        ASSERT_EQ(shutdown(sHolder.psWire->FD(), SHUT_WR), 0);
    }
    ASSERT_TRUE(Served(Log(), NoopLine(sW.uiClient), 2, sW.uiClient, kAnswerWaitMs + 2000));
    EXPECT_LT(NowMs() - iGivenMs, kPromptMs) << "ms until the waiter was served";
    ExpectAnswers(sW, true, 2, true);
    EXPECT_TRUE(Kept(Log(), sW.uiClient));
}

const Way kWays[] = {
    {"CloseDisplay", GiveBack::kCloseDisplay},
    {"EndOfInput", GiveBack::kEndOfInput},
};

INSTANTIATE_TEST_SUITE_P(Holders, QubServerShareWaitersWake, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

}  // namespace
}  // namespace qubsrv
