// The server side's main loop and its timers: a wait ends at the first time
// due, whichever connection set it and whenever it moved; a wake from another
// thread ends one wait, not every wait after it; an accept that failed for
// want of descriptors is tried again shortly; refused answers cost turns at
// their pace and none once they have gone; no wait ends before its time; and
// the server's chore runs after hand-ups at its own pace, never for idle
// connections. Times and turns are those of the loop's own clock and counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "../common/descriptor_limit.h"
#include "../common/fd_socket.h"
#include "../common/hang_net.h"
#include "protocol.h"
#include "qub_test_util.h"
#include "server_transport.h"
#include "transport.h"
#include "transport_internal.h"
#include "zelsrv.h"

namespace {

using Clock = std::chrono::steady_clock;

const QUB_CLIENT kFirst = 3, kSecond = 5, kThird = 8;

// The loop's clock, in nanoseconds.
int64_t MonotonicNs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000000000 + sNow.tv_nsec;
}

// A socket pair whose server end is in the transport's table.
struct Peer {
    explicit Peer(QUB_CLIENT sClient)
    {
        int ai[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai) == 0) {
            iServer = ai[0];
            iPeer = ai[1];
            int iBuffer = 64 * 1024;
            setsockopt(iServer, SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
            QUBTransAccept(iServer, sClient);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer()
    {
        if (iPeer >= 0)
            close(iPeer);
    }
    void SendsNoop() const
    {
        unsigned char byNoop = QUB_OP_NOOP;
        EXPECT_EQ(write(iPeer, &byNoop, 1), 1);
    }
    int Unread() const
    {
        int iUnread = -1;
        ioctl(iPeer, FIONREAD, &iUnread);
        return iUnread;
    }

    int iServer = -1;
    int iPeer = -1;
};

int FirstByteOf(QUB_CONNECTION sConnection)
{
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(sConnection);
    int iByte = sMessage.ui32Length > 0 ? static_cast<KOR_UINT8 *>(sMessage.pvMessage)[0] : -1;
    QUBProtoFreeMessage(sMessage);
    return iByte;
}

// The peer sends a NOOP; the request once the loop hands it up.
QUB_MESSAGE Request(const Peer &sPeer)
{
    sPeer.SendsNoop();
    for (;;) {
        std::vector<QUB_CONNECTION> asReady = qubtest::PendingReady();
        bool bThere = false;
        for (QUB_CONNECTION s : asReady) {
            if (s == sPeer.iServer)
                bThere = true;
            else
                FirstByteOf(s);
        }
        if (bThere)
            return QUBTransNextClientMessage(sPeer.iServer);
    }
}

void Postpone(const Peer &sPeer, QUB_MESSAGE sRequest, KOR_UINT32 ui32WaitFor, int iMs)
{
    EXPECT_TRUE(QUBTransPostpone(sPeer.iServer, sRequest, ui32WaitFor, iMs));
    QUBProtoFreeMessage(sRequest);
}

// When a connection was next handed up, and what came before it.
struct HandUp {
    int iByte = -1;          // the first byte it handed up; QUB_OP_DISCONNECTED for its loss
    uint64_t uiTurns = 0;     // the loop's turns until then
    int64_t iAtNs = 0;        // on the loop's clock
    bool bOtherFirst = false; // sOther was handed up before it, or with it
};

// Waits of the loop alone until sConnection is handed up.
HandUp AwaitHandUp(QUB_CONNECTION sConnection, QUB_CONNECTION sOther = -1)
{
    HandUp sHandUp;
    uint64_t uiTurnsBefore = qubtrans::LoopTurns();
    for (;;) {
        std::vector<QUB_CONNECTION> asReady = qubtest::PendingReady();
        int64_t iAtNs = MonotonicNs();
        bool bThere = false;
        for (QUB_CONNECTION s : asReady) {
            int iByte = FirstByteOf(s);
            if (s == sConnection) {
                bThere = true;
                sHandUp.iByte = iByte;
            } else if (s == sOther) {
                sHandUp.bOtherFirst = true;
            }
        }
        if (bThere) {
            sHandUp.uiTurns = qubtrans::LoopTurns() - uiTurnsBefore;
            sHandUp.iAtNs = iAtNs;
            return sHandUp;
        }
    }
}

class QubTransportTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUBTransShutdown();
        QUBTransInitialise();
    }
    void TearDown() override { QUBTransShutdown(); }
};

// ---- the first time due ends the wait ---------------------------------------------------

// A 300 ms postponement beside a wait of 5 s: another connection's
// postponement, or a hold-up of another by the postponed connection itself
// (its deadline); either set first.
struct DueCase {
    const char *pszName;
    bool bLongIsOwnHoldUp;
    bool bShortFirst;
};

void PrintTo(const DueCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubTransportDueTimes : public QubTransportTimers,
                             public ::testing::WithParamInterface<DueCase> {};

TEST_P(QubTransportDueTimes, ShortPostponementEndsTheWaitAtItsTime)
{
    const DueCase &sCase = GetParam();
    const int kShortMs = 300, kLongMs = 5000;
    Peer sShort(kFirst), sLong(kSecond);
    QUB_MESSAGE sShortRequest = Request(sShort);
    QUB_MESSAGE sLongRequest = Request(sLong);
    int64_t iStartNs = 0;
    auto Short = [&] {
        iStartNs = MonotonicNs();
        Postpone(sShort, sShortRequest, QUB_TRANS_WAIT_FRAME_END, kShortMs);
    };
    auto Long = [&] {
        if (!sCase.bLongIsOwnHoldUp) {
            Postpone(sLong, sLongRequest, QUB_TRANS_WAIT_FRAME_END, kLongMs);
            return;
        }
        QUBProtoFreeMessage(sLongRequest);
        // Events that the long one's requests made for the short one, which
        // does not read, until the long one is held up.
        bool bHeldUp = false;
        for (KOR_UINT32 i = 0; i < 400000 && !bHeldUp; i++) {
            QUB_MESSAGE sEvent = qubtest::KeyPress(kSecond, i);
            KOR_BOOL bNow = KOR_FALSE;
            EXPECT_TRUE(QUBTransSendEvent(sShort.iServer, sEvent, kSecond, 0, &bNow));
            QUBProtoFreeMessage(sEvent);
            bHeldUp = bNow != KOR_FALSE;
        }
        EXPECT_TRUE(bHeldUp);
    };
    if (sCase.bShortFirst) {
        Short();
        Long();
    } else {
        Long();
        Short();
    }

    HandUp sBack = AwaitHandUp(sShort.iServer, sLong.iServer);
    double fWaitedMs = static_cast<double>(sBack.iAtNs - iStartNs) / 1e6;
    EXPECT_EQ(sBack.iByte, QUB_OP_NOOP)
        << "handed up at " << fWaitedMs << " ms as lost: dropped at its hold-up's deadline";
    EXPECT_FALSE(sBack.bOtherFirst)
        << "the 5 s postponement came first or with it, at " << fWaitedMs << " ms";
    EXPECT_GE(sBack.iAtNs - iStartNs, kShortMs * int64_t{1000000});
    EXPECT_LE(sBack.uiTurns, 3u) << fWaitedMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(Waits, QubTransportDueTimes,
                         ::testing::Values(DueCase{"AfterAnothersLonger", false, false},
                                           DueCase{"BeforeAnothersLonger", false, true},
                                           DueCase{"AfterItsOwnHoldUp", true, false},
                                           DueCase{"BeforeItsOwnHoldUp", true, true}),
                         [](const ::testing::TestParamInfo<DueCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// ---- no wait ends before its time -------------------------------------------------------

// A postponement made late in a millisecond of the loop's clock, with the
// loop's wait reckoned in the next one, still lasts its whole time from
// before the call: a wait stamped with the millisecond of the call would
// end most of a millisecond early.
class QubTransportWaitStart : public QubTransportTimers,
                              public ::testing::WithParamInterface<int> {};

TEST_P(QubTransportWaitStart, PostponementNeverEndsBeforeItsTime)
{
    const int iWaitMs = GetParam();
    Peer sPeer(kFirst);
    for (int iRound = 0; iRound < 4; iRound++) {
        QUB_MESSAGE sRequest = Request(sPeer);
        while (MonotonicNs() % 1000000 < 700000) {
        }
        int64_t iStartNs = MonotonicNs();
        Postpone(sPeer, sRequest, QUB_TRANS_WAIT_FRAME_END, iWaitMs);
        while (MonotonicNs() / 1000000 == iStartNs / 1000000) {
        }
        HandUp sBack = AwaitHandUp(sPeer.iServer);
        EXPECT_EQ(sBack.iByte, QUB_OP_NOOP);
        EXPECT_GE(sBack.iAtNs - iStartNs, iWaitMs * int64_t{1000000})
            << "round " << iRound << ": ended after "
            << static_cast<double>(sBack.iAtNs - iStartNs) / 1e6 << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Millisecond, QubTransportWaitStart, ::testing::Values(10, 50, 200));

// ---- wakes from another thread ----------------------------------------------------------

// A postponed request resumed from another thread while the loop sleeps
// wakes it at once; each later wait of the loop sleeps until its time, as if
// no wake had come.
TEST_F(QubTransportTimers, WakeFromAnotherThreadEndsOneWaitOnly)
{
    Peer sWoken(kFirst), sTimed(kSecond);
    for (int iRound = 0; iRound < 3; iRound++) {
        Postpone(sWoken, Request(sWoken), QUB_TRANS_WAIT_FRAME_END, 60000);
        std::thread sCompositor([] {
            while (!qubtrans::LoopAsleep())
                std::this_thread::yield();
            QUBTransResumePostponed(QUB_TRANS_WAIT_FRAME_END);
        });
        HandUp sBack = AwaitHandUp(sWoken.iServer);
        sCompositor.join();
        EXPECT_EQ(sBack.iByte, QUB_OP_NOOP);
        EXPECT_LE(sBack.uiTurns, 2u) << "round " << iRound;

        Postpone(sTimed, Request(sTimed), QUB_TRANS_WAIT_BUFFERS_FREED, 100);
        HandUp sTimedBack = AwaitHandUp(sTimed.iServer);
        EXPECT_EQ(sTimedBack.iByte, QUB_OP_NOOP);
        EXPECT_LE(sTimedBack.uiTurns, 3u) << "round " << iRound << ": the loop turned for nothing";
    }
}

// ---- accepting without descriptors ------------------------------------------------------

// How long the loop leaves its listening socket aside after an accept failed
// for want of descriptors.
const int64_t kAcceptBackoffMs = 100;

// The loop as its state tells it.
struct LoopState {
    uint64_t uiTurns = 0;
    bool bAsleep = false;
    bool bBackingOff = false;  // an accept failed
    bool bListenWatched = false;
    int64_t iWaitUntilMs = 0;
};

LoopState LoopNow()
{
    qubtrans::ServerState &sState = qubtrans::State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    LoopState sLoop;
    sLoop.uiTurns = sState.uiTurns;
    sLoop.bAsleep = sState.bWaiting;
    sLoop.bBackingOff = sState.bAcceptBackoff;
    sLoop.bListenWatched = sState.iListenWatched >= 0;
    sLoop.iWaitUntilMs = sState.iWaitUntilMs;
    return sLoop;
}

// Waits until fnDone is true of the loop's state; false when the hang net
// ran out first.
bool AwaitLoop(const std::function<bool(const LoopState &)> &fnDone)
{
    Clock::time_point sEnd = Clock::now() + std::chrono::milliseconds(mftest::kHangNetMs);
    while (!fnDone(LoopNow())) {
        if (Clock::now() > sEnd)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The server's loop on a thread of its own, until it accepts a connection
// or is stopped; a request of the waker's, written only to stop it, ends
// its last wait.
class LoopThread {
public:
    LoopThread(const Peer &sWaker, QUB_CONNECTION sOther)
        : m_sWaker(sWaker), m_sThread([this, sOther] {
              while (!m_bStop) {
                  bool bNew = false;
                  for (QUB_CONNECTION s : qubtest::PendingReady(&bNew)) {
                      if (s == sOther)
                          m_bOtherFirst = true;
                      FirstByteOf(s);
                  }
                  if (bNew) {
                      m_bAccepted = true;
                      return;
                  }
              }
          })
    {
    }
    ~LoopThread()
    {
        m_bStop = true;
        if (!m_bAccepted)
            m_sWaker.SendsNoop();
        m_sThread.join();
    }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;
    bool Accepted() const { return m_bAccepted; }
    // sOther was handed up before the connection was accepted, or with it.
    bool OtherFirst() const { return m_bOtherFirst; }

private:
    const Peer &m_sWaker;
    std::atomic<bool> m_bStop{false}, m_bAccepted{false}, m_bOtherFirst{false};
    std::thread m_sThread;
};

// A client's socket, made while there are descriptors, that connects later.
class Newcomer {
public:
    Newcomer() : m_iFD(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Newcomer()
    {
        if (m_iFD >= 0)
            close(m_iFD);
    }
    Newcomer(const Newcomer &) = delete;
    Newcomer &operator=(const Newcomer &) = delete;
    bool Made() const { return m_iFD >= 0; }
    bool Connect(const std::string &sPath) const
    {
        struct sockaddr_un sAddress = {};
        sAddress.sun_family = AF_UNIX;
        if (sPath.size() >= sizeof(sAddress.sun_path))
            return false;
        memcpy(sAddress.sun_path, sPath.c_str(), sPath.size() + 1);
        return connect(m_iFD, reinterpret_cast<const struct sockaddr *>(&sAddress),
                       sizeof(sAddress)) == 0;
    }

private:
    int m_iFD;
};

// The process's descriptor limit, put back when it goes.
class LimitKept {
public:
    LimitKept() { m_bKept = getrlimit(RLIMIT_NOFILE, &m_sSaved) == 0; }
    ~LimitKept() { PutBack(); }
    LimitKept(const LimitKept &) = delete;
    LimitKept &operator=(const LimitKept &) = delete;
    bool Kept() const { return m_bKept; }
    void PutBack()
    {
        if (m_bKept)
            setrlimit(RLIMIT_NOFILE, &m_sSaved);
    }

private:
    struct rlimit m_sSaved = {};
    bool m_bKept = false;
};

// An accept that fails for want of descriptors is tried again within the
// back-off, however long the loop would sleep otherwise: until woken, with
// nothing to do (Idle), or until a long postponement ends. The loop sleeps
// before the newcomer comes, nothing but the newcomer wakes it, and the
// descriptor limit is lowered until the loop has failed and tried again
// twice, at the back-off's pace rather than at once.
class QubTransportAcceptBackoff : public QubTransportTimers,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(QubTransportAcceptBackoff, AcceptThatFailedForWantOfDescriptorsIsTriedAgainShortly)
{
    const bool bPostponed = GetParam();
    qubtest::TempDir sDir;
    std::string sPath = sDir.File("sock");
    qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", sPath.c_str());
    QUBTransListen();
    Peer sWaker(kFirst), sPostponed(kSecond);
    if (bPostponed)
        Postpone(sPostponed, Request(sPostponed), QUB_TRANS_WAIT_FRAME_END, 60000);
    Newcomer sNewcomer;
    ASSERT_TRUE(sNewcomer.Made());
    LimitKept sLimit;
    ASSERT_TRUE(sLimit.Kept());

    int64_t iFailedMs = 0, iTriedMs = 0;
    LoopState sFailed, sTried;
    {
        LoopThread sLoop(sWaker, sPostponed.iServer);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) { return s.bAsleep; }));
        int64_t iSleepsUntil = LoopNow().iWaitUntilMs;
        if (bPostponed)
            EXPECT_GT(iSleepsUntil, qubtrans::NowMs() + kAcceptBackoffMs)
                << "something wakes the loop within the back-off";
        else
            EXPECT_EQ(iSleepsUntil, qubtrans::kNever) << "the loop is not idle";

        ASSERT_TRUE(mftest::LeaveFree(0));
        uint64_t uiTurns = LoopNow().uiTurns;
        ASSERT_TRUE(sNewcomer.Connect(sPath));
        ASSERT_TRUE(AwaitLoop([uiTurns](const LoopState &s) {
            return s.uiTurns > uiTurns && s.bAsleep && s.bBackingOff;
        })) << "the accept did not fail";
        sFailed = LoopNow();
        iFailedMs = qubtrans::NowMs();
        EXPECT_FALSE(sFailed.bListenWatched) << "the loop sleeps on the newcomer it failed";
        ASSERT_LE(sFailed.iWaitUntilMs, iFailedMs + kAcceptBackoffMs)
            << "the loop sleeps past its back-off ("
            << (sFailed.iWaitUntilMs == qubtrans::kNever
                    ? std::string("until woken")
                    : std::to_string(sFailed.iWaitUntilMs - iFailedMs) + " ms")
            << ")";

        // Tried again twice, and failed, with nothing else to wake the loop:
        // a try is a turn when the back-off ends and one when the listening
        // socket, watched again, tells of the newcomer.
        ASSERT_TRUE(AwaitLoop([&sFailed](const LoopState &s) {
            return s.uiTurns >= sFailed.uiTurns + 4 && s.bAsleep && s.bBackingOff;
        })) << "not tried again";
        sTried = LoopNow();
        iTriedMs = qubtrans::NowMs();

        // With descriptors again, the next try accepts.
        sLimit.PutBack();
        Clock::time_point sEnd = Clock::now() + std::chrono::milliseconds(mftest::kHangNetMs);
        while (!sLoop.Accepted() && Clock::now() < sEnd)
            std::this_thread::yield();
        EXPECT_TRUE(sLoop.Accepted()) << "the newcomer was not accepted";
        EXPECT_FALSE(sLoop.OtherFirst()) << "the newcomer waited for the postponement";
    }
    EXPECT_GE(iTriedMs - iFailedMs, kAcceptBackoffMs / 2)
        << (sTried.uiTurns - sFailed.uiTurns) << " turns: tried again at once";
    uint64_t uiTurns = LoopNow().uiTurns - sFailed.uiTurns;
    int64_t iSpentMs = qubtrans::NowMs() - iFailedMs;
    EXPECT_LE(uiTurns, static_cast<uint64_t>(4 + iSpentMs / (kAcceptBackoffMs / 4)))
        << "turns in " << iSpentMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(Sleeping, QubTransportAcceptBackoff, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &sInfo) {
                             return std::string(sInfo.param ? "BesideALongPostponement"
                                                            : "Idle");
                         });

// ---- refused answers --------------------------------------------------------------------

// While it lives, this thread's passes count against the process's
// descriptor limit as an ordinary user's do: root's effective capabilities
// that lift it are put aside.
class PassesLimited {
public:
    PassesLimited()
    {
        m_sHeader.version = _LINUX_CAPABILITY_VERSION_3;
        m_sHeader.pid = 0;
        if (syscall(SYS_capget, &m_sHeader, m_asSaved) != 0)
            return;
        m_bSaved = true;
        struct __user_cap_data_struct asLess[2];
        memcpy(asLess, m_asSaved, sizeof(asLess));
        asLess[0].effective &= ~((1u << CAP_SYS_ADMIN) | (1u << CAP_SYS_RESOURCE));
        syscall(SYS_capset, &m_sHeader, asLess);
    }
    ~PassesLimited()
    {
        if (m_bSaved)
            syscall(SYS_capset, &m_sHeader, m_asSaved);
    }
    PassesLimited(const PassesLimited &) = delete;
    PassesLimited &operator=(const PassesLimited &) = delete;

private:
    struct __user_cap_header_struct m_sHeader = {};
    struct __user_cap_data_struct m_asSaved[2] = {};
    bool m_bSaved = false;
};

// This user's descriptors held in flight while it lives: passed on a socket
// that nobody reads.
class InFlight {
public:
    explicit InFlight(unsigned uiCount)
    {
        m_iPassed = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_iPassed < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ai) != 0)
            return;
        if (!mftest::PassCopies(m_ai[0], m_iPassed, uiCount, MSG_NOSIGNAL | MSG_DONTWAIT))
            return;
        m_bHolding = true;
    }
    ~InFlight()
    {
        for (int iFD : {m_ai[0], m_ai[1], m_iPassed})
            if (iFD >= 0)
                close(iFD);
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    bool Holding() const { return m_bHolding; }

private:
    int m_ai[2] = {-1, -1};
    int m_iPassed = -1;
    bool m_bHolding = false;
};

// Passes refused or let go at will: the user's descriptors in flight are
// held past a limit, and the process's limit is set below that or back
// above it.
class QubTransportRefusedTurns : public QubTransportTimers,
                                 public ::testing::WithParamInterface<bool> {
protected:
    static constexpr rlim_t kLimit = 384;
    static constexpr unsigned kHeld = kLimit + 8;

    void SetUp() override
    {
        QubTransportTimers::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &m_sSaved), 0);
        ASSERT_GT(m_sSaved.rlim_cur, kHeld + 64);
        m_psLimited.reset(new PassesLimited);
        m_psHeld.reset(new InFlight(kHeld));
        ASSERT_TRUE(m_psHeld->Holding());
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_NOFILE, &m_sSaved);
        QubTransportTimers::TearDown();
        m_psHeld.reset();
        m_psLimited.reset();
    }
    void Refuse(bool bRefuse)
    {
        struct rlimit sLimit = m_sSaved;
        if (bRefuse)
            sLimit.rlim_cur = kLimit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sLimit), 0);
    }

    struct rlimit m_sSaved = {};
    std::unique_ptr<PassesLimited> m_psLimited;
    std::unique_ptr<InFlight> m_psHeld;
};

// Sends a READ_PROPERTY answer with a descriptor.
QUB_TRANS_RESULT Answer(const Peer &sTo, KOR_UINT32 uiIndex, int iFD)
{
    QUB_MESSAGE sAnswer = QUBProtoReadPropertyResponse(4, &uiIndex);
    sAnswer.iFD = iFD;
    QUB_TRANS_RESULT eResult = QUBTransSendAnswer(sTo.iServer, sAnswer, nullptr);
    QUBProtoFreeMessage(sAnswer);
    return eResult;
}

// An answer is refused. Then either the passes are let go, so that it goes
// at its next try; or one other pass goes and the passes are refused again,
// so that it is tried at once and refused again. Over a 300 ms
// postponement of a third connection the loop turns at the refused
// answer's pace at most, and not at all once it has gone.
TEST_P(QubTransportRefusedTurns, RefusedAnswerCostsTurnsAtItsPaceAlone)
{
    const bool bAnotherPassGoes = GetParam();
    Peer sRefused(kFirst), sOther(kSecond), sTimed(kThird);
    int iFile = memfd_create("qubanswer", MFD_CLOEXEC);
    ASSERT_GE(iFile, 0);
    Refuse(true);
    ASSERT_EQ(Answer(sRefused, 1, iFile), QUB_TRANS_SENT);
    ASSERT_EQ(sRefused.Unread(), 0) << "the pass was not refused";
    Refuse(false);
    if (bAnotherPassGoes) {
        ASSERT_EQ(Answer(sOther, 2, iFile), QUB_TRANS_SENT);
        ASSERT_GT(sOther.Unread(), 0) << "the other pass did not go";
        Refuse(true);
    }

    Postpone(sTimed, Request(sTimed), QUB_TRANS_WAIT_BUFFERS_FREED, 300);
    HandUp sBack = AwaitHandUp(sTimed.iServer);
    EXPECT_EQ(sBack.iByte, QUB_OP_NOOP);
    EXPECT_LE(sBack.uiTurns, 40u) << "turns in 300 ms";
    if (bAnotherPassGoes) {
        EXPECT_EQ(sRefused.Unread(), 0) << "a refused pass went";
    } else {
        unsigned char aby[16];
        std::vector<int> aiFDs;
        EXPECT_GT(mftest::ReceiveWithFDs(sRefused.iPeer, aby, sizeof(aby), aiFDs,
                                         MSG_DONTWAIT | MSG_CMSG_CLOEXEC),
                  0);
        EXPECT_EQ(aiFDs.size(), 1u) << "the answer went without its descriptor";
        for (int iFD : aiFDs)
            close(iFD);
    }
    close(iFile);
}

INSTANTIATE_TEST_SUITE_P(Refusals, QubTransportRefusedTurns, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &sInfo) {
                             return std::string(sInfo.param ? "RefusedAgainAfterAnotherWent"
                                                            : "GoesAtItsNextTry");
                         });

// ---- the server's chore -----------------------------------------------------------------

// A chore that wants to run again after the delays of its script (-1 past
// its end) and notes when it ran. It takes the transport's lock, as the
// server's may.
std::mutex sChoreMutex;
std::vector<int> aiChoreAgainMs;
std::vector<int64_t> aiChoreRanNs;

int ScriptedChore()
{
    qubtrans::LoopTurns();
    std::lock_guard<std::mutex> sLock(sChoreMutex);
    aiChoreRanNs.push_back(MonotonicNs());
    size_t uiRun = aiChoreRanNs.size() - 1;
    return uiRun < aiChoreAgainMs.size() ? aiChoreAgainMs[uiRun] : -1;
}

std::vector<int64_t> ChoreRan()
{
    std::lock_guard<std::mutex> sLock(sChoreMutex);
    return aiChoreRanNs;
}

class QubTransportChore : public QubTransportTimers {
protected:
    void Script(std::vector<int> aiAgainMs)
    {
        std::lock_guard<std::mutex> sLock(sChoreMutex);
        aiChoreAgainMs = std::move(aiAgainMs);
        aiChoreRanNs.clear();
    }
    void TearDown() override
    {
        QUBTransSetChoreNotice(-1);
        QUBTransSetChore(nullptr, 0, 0);
        QubTransportTimers::TearDown();
    }
};

// Asleep with nothing due: only a report wakes the loop.
bool SleepsUntilWoken(const LoopState &sLoop)
{
    return sLoop.bAsleep && sLoop.iWaitUntilMs == qubtrans::kNever;
}

// A hand-up starts it after its delay; it runs again at the pace it asks
// for, until it says it is done; the next hand-up starts it again.
TEST_F(QubTransportChore, RunsAfterAHandUpAtItsOwnPaceUntilDone)
{
    const int kAfterMs = 100, kAgainMs = 50, kQuietMs = 60000;
    Script({kAgainMs, kAgainMs, -1, -1});
    QUBTransSetChore(ScriptedChore, kAfterMs, kQuietMs);
    Peer sWaker(kFirst), sClient(kSecond);
    int64_t iSentNs = MonotonicNs();
    QUBProtoFreeMessage(Request(sClient));
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) {
            return ChoreRan().size() == 3 && SleepsUntilWoken(s);
        })) << ChoreRan().size()
            << " runs";
    }
    // Stopping the loop handed the waker's request up, after the third run.
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) {
            return ChoreRan().size() == 4 && SleepsUntilWoken(s);
        })) << ChoreRan().size()
            << " runs";
    }
    std::vector<int64_t> aiRanNs = ChoreRan();
    ASSERT_EQ(aiRanNs.size(), 4u);
    // Times on the loop's millisecond clock: up to 1 ms short.
    const int64_t kMsNs = 1000000;
    EXPECT_GE(aiRanNs[0] - iSentNs, (kAfterMs - 1) * kMsNs);
    EXPECT_GE(aiRanNs[1] - aiRanNs[0], (kAgainMs - 1) * kMsNs);
    EXPECT_GE(aiRanNs[2] - aiRanNs[1], (kAgainMs - 1) * kMsNs);
    EXPECT_GE(aiRanNs[3] - aiRanNs[2], (kAfterMs - 1) * kMsNs);
}

// However often it asks to run again, it stops once the loop has handed
// nothing up for its quiet time; the next hand-up starts it again.
TEST_F(QubTransportChore, StopsOnceNothingHasBeenHandedUpForItsQuietTime)
{
    const int kAgainMs = 20, kQuietMs = 400;
    Script(std::vector<int>(1000, kAgainMs));
    QUBTransSetChore(ScriptedChore, 1, kQuietMs);
    Peer sWaker(kFirst), sClient(kSecond);
    QUBProtoFreeMessage(Request(sClient));
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) {
            return !ChoreRan().empty() && SleepsUntilWoken(s);
        })) << ChoreRan().size()
            << " runs";
    }
    std::vector<int64_t> aiRanNs = ChoreRan();
    ASSERT_GE(aiRanNs.size(), 2u);
    const int64_t kMsNs = 1000000;
    // Every run but the last began within the quiet time of the hand-up,
    // which came a millisecond before the first (on the loop's millisecond
    // clock: up to 1 ms more).
    EXPECT_LT(aiRanNs[aiRanNs.size() - 2] - aiRanNs[0], (kQuietMs + 1) * kMsNs);
    EXPECT_LE(aiRanNs.size(), static_cast<size_t>(kQuietMs / (kAgainMs - 1) + 2));
    // Stopping the loop handed the waker's request up: it runs again.
    size_t uiRuns = aiRanNs.size();
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([uiRuns](const LoopState &s) {
            return ChoreRan().size() > uiRuns + 1 && SleepsUntilWoken(s);
        })) << ChoreRan().size()
            << " runs";
    }
}

// A notice descriptor runs it at once whenever it is readable, though
// nothing has been handed up; the chore reads what it holds.
int iChoreNotice = -1;

int NoticedChore()
{
    uint64_t ui64Count = 0;
    EXPECT_EQ(read(iChoreNotice, &ui64Count, sizeof(ui64Count)),
              static_cast<ssize_t>(sizeof(ui64Count)));
    return ScriptedChore();
}

TEST_F(QubTransportChore, ANoticeRunsItAtOnce)
{
    Script({-1, -1});
    iChoreNotice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(iChoreNotice, 0);
    QUBTransSetChore(NoticedChore, 1, 60000);
    QUBTransSetChoreNotice(iChoreNotice);
    Peer sWaker(kFirst);
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) { return SleepsUntilWoken(s); }));
        EXPECT_TRUE(ChoreRan().empty());
        for (size_t uiRuns = 1; uiRuns <= 2; uiRuns++) {
            uint64_t ui64One = 1;
            ASSERT_EQ(write(iChoreNotice, &ui64One, sizeof(ui64One)),
                      static_cast<ssize_t>(sizeof(ui64One)));
            EXPECT_TRUE(AwaitLoop([uiRuns](const LoopState &s) {
                return ChoreRan().size() == uiRuns && SleepsUntilWoken(s);
            })) << ChoreRan().size()
                << " runs";
        }
    }
    QUBTransSetChoreNotice(-1);
    close(iChoreNotice);
}

// Connections that hand nothing up never start it, though their bytes turn
// the loop: here the start of a request that does not come whole.
TEST_F(QubTransportChore, IdleConnectionsNeverStartIt)
{
    Script({});
    QUBTransSetChore(ScriptedChore, 1, 60000);
    Peer sWaker(kFirst), sIdle(kSecond), sPartial(kThird);
    {
        LoopThread sLoop(sWaker, -1);
        ASSERT_TRUE(AwaitLoop([](const LoopState &s) { return s.bAsleep; }));
        uint64_t uiTurns = LoopNow().uiTurns;
        unsigned char abyStart[3] = {QUB_OP_SET_PROPERTY, 0, 0};
        ASSERT_EQ(write(sPartial.iPeer, abyStart, sizeof(abyStart)), 3);
        EXPECT_TRUE(AwaitLoop([uiTurns](const LoopState &s) {
            return s.uiTurns > uiTurns && SleepsUntilWoken(s);
        })) << "the loop sleeps until "
            << LoopNow().iWaitUntilMs;
    }
    EXPECT_TRUE(ChoreRan().empty());
}

}  // namespace
