// What the tests of answers that pass descriptors share, on the server side
// of the transport: the transport's log, a file whose descriptor answers
// pass, peers in the transport's table, and the transport with a probe
// connection that ends a wait of the server side whenever a test needs a
// turn.
#ifndef QUBCOMMON_TRANSPORT_ANSWERS_H
#define QUBCOMMON_TRANSPORT_ANSWERS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/fd_socket.h"
#include "protocol.h"
#include "qub_test_util.h"
#include "transport.h"
#include "zelsrv.h"

namespace qubanswers {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using Ready = std::vector<QUB_CONNECTION>;

const QUB_CLIENT kProbe = 1;
// A READ_PROPERTY answer with a 4-byte index.
const size_t kAnswerBytes = 7;
const KOR_UINT32 kMaxInFlight = 32;
const KOR_UINT32 kMaxHeld = QUB_TRANS_MAX_QUEUED_FDS;
const std::string kWhyNoSpare = "the descriptors kept for queued answers are in use";
const std::string kWhyBehind = "the answers before it wait to go out";

inline long long MsSince(Clock::time_point sStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sStart).count();
}

// ---- the transport's log ------------------------------------------------------------

inline std::mutex sLogMutex;
inline std::string sLogText;

__attribute__((format(printf, 1, 2))) inline void CaptureLog(const char *pszFormat, ...)
{
    char acLine[1024];
    va_list sArgs;
    va_start(sArgs, pszFormat);
    vsnprintf(acLine, sizeof(acLine), pszFormat, sArgs);
    va_end(sArgs);
    std::lock_guard<std::mutex> sLock(sLogMutex);
    sLogText += acLine;
}

// The lines of the log that tell of a dropped connection.
inline std::vector<std::string> DroppedLines()
{
    std::lock_guard<std::mutex> sLock(sLogMutex);
    std::vector<std::string> asLines;
    size_t uiAt = 0;
    while (uiAt < sLogText.size()) {
        size_t uiEnd = sLogText.find('\n', uiAt);
        if (uiEnd == std::string::npos)
            uiEnd = sLogText.size();
        std::string sLine = sLogText.substr(uiAt, uiEnd - uiAt);
        if (sLine.find(": dropped: ") != std::string::npos)
            asLines.push_back(sLine);
        uiAt = uiEnd + 1;
    }
    return asLines;
}

inline std::string DropLine(QUB_CLIENT sClient, int iFD, const std::string &sWhy)
{
    return "[Client " + std::to_string(sClient) + "] connection " + std::to_string(iFD) +
           ": dropped: " + sWhy;
}

// ---- what answers pass, and the peers ------------------------------------------------

// A file whose descriptor answers pass.
struct File {
    File()
    {
        iFD = memfd_create("qubanswer", MFD_CLOEXEC);
        struct stat sStat;
        if (iFD >= 0 && fstat(iFD, &sStat) == 0) {
            uiDev = sStat.st_dev;
            uiInode = sStat.st_ino;
        }
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File()
    {
        if (iFD >= 0)
            close(iFD);
    }
    bool Is(int iOther) const
    {
        struct stat sStat;
        return fstat(iOther, &sStat) == 0 && sStat.st_dev == uiDev && sStat.st_ino == uiInode;
    }
    // This process's descriptors of the file, its own included.
    int Copies() const
    {
        int iCount = 0;
        for (int iOther : qubtest::OpenFDList())
            iCount += Is(iOther) ? 1 : 0;
        return iCount;
    }

    int iFD = -1;
    dev_t uiDev = 0;
    ino_t uiInode = 0;
};

// A socket pair whose server end is in the transport's table.
struct Peer {
    explicit Peer(QUB_CLIENT sId) : sClient(sId)
    {
        int ai[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai) == 0) {
            iServer = ai[0];
            iPeer = ai[1];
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
    void HangUp()
    {
        close(iPeer);
        iPeer = -1;
    }
    // Bytes sent to it that it has not read.
    int Unread() const
    {
        int iUnread = -1;
        ioctl(iPeer, FIONREAD, &iUnread);
        return iUnread;
    }
    void Writes(const Bytes &aby) const
    {
        EXPECT_EQ(write(iPeer, aby.data(), aby.size()), static_cast<ssize_t>(aby.size()));
    }

    QUB_CLIENT sClient;
    int iServer = -1;
    int iPeer = -1;
};

// Sends answer uiIndex with the file's descriptor; *psWhy gets why it was
// not sent.
inline QUB_TRANS_RESULT Answer(QUB_CONNECTION sTo, KOR_UINT32 uiIndex, const File &sFile,
                        std::string *psWhy = nullptr)
{
    QUB_MESSAGE sAnswer = QUBProtoReadPropertyResponse(4, &uiIndex);
    sAnswer.iFD = sFile.iFD;
    const char *pszWhy = nullptr;
    QUB_TRANS_RESULT eResult = QUBTransSendAnswer(sTo, sAnswer, &pszWhy);
    QUBProtoFreeMessage(sAnswer);
    if (psWhy != nullptr)
        *psWhy = pszWhy != nullptr ? pszWhy : "";
    return eResult;
}

inline QUB_TRANS_RESULT Answer(const Peer &sTo, KOR_UINT32 uiIndex, const File &sFile,
                        std::string *psWhy = nullptr)
{
    return Answer(sTo.iServer, uiIndex, sFile, psWhy);
}

// An answer the peer read.
struct Received {
    bool bThere = false;
    KOR_UINT32 uiIndex = 0;
    bool bWithFile = false; // the file's descriptor came with it, and nothing else
};

// Reads one answer if it is there now.
inline Received ReadAnswer(const Peer &sPeer, const File &sFile)
{
    Received sGot;
    unsigned char aby[kAnswerBytes];
    std::vector<int> aiFDs;
    ssize_t iGot = mftest::ReceiveWithFDs(sPeer.iPeer, aby, sizeof(aby), aiFDs,
                                          MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (iGot < 0)
        return sGot;
    EXPECT_EQ(iGot, static_cast<ssize_t>(kAnswerBytes));
    EXPECT_EQ(aby[0], QUB_OP_READ_PROPERTY);
    sGot.bThere = true;
    memcpy(&sGot.uiIndex, aby + 3, sizeof(sGot.uiIndex));
    sGot.bWithFile = aiFDs.size() == 1 && sFile.Is(aiFDs[0]);
    for (int iFD : aiFDs)
        close(iFD);
    return sGot;
}

// Reads every answer there now, each of which must carry the file's
// descriptor; how many.
inline size_t ReadAllAnswers(const Peer &sPeer, const File &sFile)
{
    size_t uiCount = 0;
    for (Received sGot = ReadAnswer(sPeer, sFile); sGot.bThere; sGot = ReadAnswer(sPeer, sFile)) {
        EXPECT_TRUE(sGot.bWithFile) << "answer " << sGot.uiIndex << " came without its descriptor";
        uiCount++;
    }
    return uiCount;
}

inline Bytes NextBytes(QUB_CONNECTION sConnection)
{
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(sConnection);
    Bytes aby = qubtest::Bytes(sMessage.pvMessage, sMessage.ui32Length);
    QUBProtoFreeMessage(sMessage);
    return aby;
}

inline bool Has(const Ready &asReady, QUB_CONNECTION sConnection)
{
    return std::find(asReady.begin(), asReady.end(), sConnection) != asReady.end();
}


// Fills the kernel's buffer of a table connection behind the transport's
// back, so that what the transport sends next stays in its queue.
inline void FillKernel(int iServer)
{
    Bytes aby(4096, 0);
    while (send(iServer, aby.data(), aby.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// Answers that the peer does not read, until kMaxInFlight are in flight;
// each goes straight out.
inline void FillInFlight(const Peer &sPeer, const File &sFile)
{
    int iBefore = sPeer.Unread();
    for (KOR_UINT32 i = 0; i < kMaxInFlight; i++) {
        std::string sWhy;
        ASSERT_EQ(Answer(sPeer, i, sFile, &sWhy), QUB_TRANS_SENT) << i << ": " << sWhy;
        ASSERT_EQ(sPeer.Unread(), iBefore + static_cast<int>((i + 1) * kAnswerBytes))
            << "answer " << i << " did not go straight out";
    }
}

// Answers that have to wait, held in the queue: none goes out.
inline void Hold(const Peer &sPeer, const File &sFile, KOR_UINT32 uiCount)
{
    int iBefore = sPeer.Unread();
    for (KOR_UINT32 i = 0; i < uiCount; i++) {
        std::string sWhy;
        ASSERT_EQ(Answer(sPeer, 1000 + i, sFile, &sWhy), QUB_TRANS_SENT) << i << ": " << sWhy;
    }
    ASSERT_EQ(sPeer.Unread(), iBefore) << "answers went out past those in flight";
}

// Writes a request to the probe's peer after iMs unless it is stopped first,
// so that a wait of the server side that nothing else ends returns.
class Watchdog {
public:
    Watchdog(int iProbePeer, int iMs)
        : m_sThread([this, iProbePeer, iMs] {
              std::unique_lock<std::mutex> sLock(m_sMutex);
              if (m_sWake.wait_for(sLock, std::chrono::milliseconds(iMs),
                                   [this] { return m_bStop; }))
                  return;
              m_bFired = true;
              unsigned char byNoop = QUB_OP_NOOP;
              ssize_t iIgnored = write(iProbePeer, &byNoop, 1);
              (void)iIgnored;
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> sLock(m_sMutex);
            m_bStop = true;
        }
        m_sWake.notify_all();
        m_sThread.join();
    }
    bool Fired()
    {
        std::lock_guard<std::mutex> sLock(m_sMutex);
        return m_bFired;
    }

private:
    std::mutex m_sMutex;
    std::condition_variable m_sWake;
    bool m_bStop = false;
    bool m_bFired = false;
    std::thread m_sThread;
};

// The transport with a probe connection: a request of the probe's ends a
// wait of the server side whenever a test needs a turn.
// Where a test keeps the loop from turning for a while, as a busy machine
// may.
enum class Late { kNowhere, kBeforeTheRead, kPastThePostponement, kBeforeTheAnswerWaits };

class QubTransportAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUBTransShutdown(); // the share afresh, whatever ran before in this process
        QUBTransInitialise();
        {
            std::lock_guard<std::mutex> sLock(sLogMutex);
            sLogText.clear();
        }
        QUBTransSetLog(CaptureLog);
        m_psProbe.reset(new Peer(kProbe));
    }
    void TearDown() override
    {
        QUBTransShutdown();
        QUBTransSetLog(nullptr);
    }

    // A NOOP handed up, answered with the file's descriptor; when the
    // answer is not sent (LATER), *pbPostponed tells whether it could be
    // postponed.
    QUB_TRANS_RESULT Serve(QUB_CONNECTION sConnection, KOR_BOOL *pbPostponed)
    {
        QUB_MESSAGE sRequest = QUBTransNextClientMessage(sConnection);
        EXPECT_EQ(qubtest::Bytes(sRequest.pvMessage, sRequest.ui32Length), Bytes{QUB_OP_NOOP});
        std::string sWhy;
        QUB_TRANS_RESULT eResult = Answer(sConnection, 3000, m_sFile, &sWhy);
        *pbPostponed = KOR_FALSE;
        if (eResult == QUB_TRANS_LATER) {
            EXPECT_EQ(sWhy, kWhyNoSpare);
            *pbPostponed = QUBTransPostponeAnswer(sConnection, sRequest);
        }
        QUBProtoFreeMessage(sRequest);
        return eResult;
    }

    // The ready connections but the probe, whose request is taken.
    Ready Others(Ready asReady)
    {
        auto it = std::find(asReady.begin(), asReady.end(), m_psProbe->iServer);
        if (it != asReady.end()) {
            QUBProtoFreeMessage(QUBTransNextClientMessage(m_psProbe->iServer));
            asReady.erase(it);
        }
        return asReady;
    }
    // One turn of the server side, ended by a request of the probe's.
    Ready Turn()
    {
        m_psProbe->Writes({QUB_OP_NOOP});
        return Others(qubtest::PendingReady());
    }
    // Turns, each ended by the probe, until fnTurn is true; false when iMaxMs
    // passed first.
    bool TurnUntil(const std::function<bool(const Ready &)> &fnTurn, int iMaxMs = 5000)
    {
        Clock::time_point sStart = Clock::now();
        while (!fnTurn(Turn()))
            if (MsSince(sStart) > iMaxMs)
                return false;
        return true;
    }
    bool TurnUntil(const std::function<bool()> &fnDone, int iMaxMs = 5000)
    {
        return TurnUntil([&fnDone](const Ready &) { return fnDone(); }, iMaxMs);
    }
    // Turns that only the transport ends, until fnTurn is true; false when
    // iMaxMs passed first.
    bool AwaitTurns(const std::function<bool(const Ready &)> &fnTurn, int iMaxMs)
    {
        Watchdog sWatchdog(m_psProbe->iPeer, iMaxMs);
        for (;;) {
            if (fnTurn(Others(qubtest::PendingReady())))
                return true;
            if (sWatchdog.Fired())
                return false;
        }
    }
    bool AwaitReady(QUB_CONNECTION sConnection, int iMaxMs = 5000)
    {
        return AwaitTurns([sConnection](const Ready &asReady) { return Has(asReady, sConnection); },
                          iMaxMs);
    }

    // Two connections that read nothing take the whole share of
    // placeholders: the first holds its own and 31 of the share, the second
    // its own and the last one, and its next answer cannot be held.
    void TakeTheShare(const Peer &sFirst, const Peer &sSecond, const File &sFile)
    {
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sFirst, sFile));
        ASSERT_NO_FATAL_FAILURE(Hold(sFirst, sFile, kMaxHeld));
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sSecond, sFile));
        ASSERT_NO_FATAL_FAILURE(Hold(sSecond, sFile, 2));
        std::string sWhy;
        ASSERT_EQ(Answer(sSecond, 2000, sFile, &sWhy), QUB_TRANS_LATER);
        ASSERT_EQ(sWhy, kWhyNoSpare);
        ASSERT_EQ(sFile.Copies(), 1 + static_cast<int>(kMaxHeld) + 2);
        ASSERT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);
    }
    // Events that sCause's requests made for the receiver, until the cause is
    // held up.
    static bool FillUntilHeldUp(const Peer &sReceiver, QUB_CLIENT sCause)
    {
        for (KOR_UINT32 i = 0; i < 400000; i++) {
            QUB_MESSAGE sEvent = qubtest::KeyPress(sCause, i);
            KOR_BOOL bHeldUp = KOR_FALSE;
            EXPECT_TRUE(QUBTransSendEvent(sReceiver.iServer, sEvent, sCause, 0, &bHeldUp));
            QUBProtoFreeMessage(sEvent);
            if (bHeldUp)
                return true;
        }
        return false;
    }

    static void Stall(Late eLate, Late eHere, int iMs)
    {
        if (eLate == eHere)
            std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
    }
    // Two requests come in one read; the first is postponed for kPostponeMs,
    // then the second's answer waits for the share, which nobody gives back:
    // it comes back at its deadline, 5 s after the read, and may not be
    // postponed again. Counted from its hand-up instead, it would come back
    // no sooner than 5 s after that, at least kPostponeMs after the read: a
    // loop late by less than that tells the two apart.
    void ExpectTimeFromArrival(Late eLate)
    {
        const int kPostponeMs = 2500;
        const int kLateMs = 1200;
        File sShareFile, sFile;
        Peer sFirst(21), sSecond(22), sClient(23);
        ASSERT_NO_FATAL_FAILURE(TakeTheShare(sFirst, sSecond, sShareFile));
        ASSERT_NO_FATAL_FAILURE(FillInFlight(sClient, sFile));
        ASSERT_NO_FATAL_FAILURE(Hold(sClient, sFile, 1));
        Clock::time_point sWritten = Clock::now();
        sClient.Writes({QUB_OP_NOOP, QUB_OP_NOOP});
        Stall(eLate, Late::kBeforeTheRead, kLateMs);
        long long iReadAfterMs = MsSince(sWritten);
        ASSERT_TRUE(AwaitReady(sClient.iServer));
        QUB_MESSAGE sRequest = QUBTransNextClientMessage(sClient.iServer);
        ASSERT_TRUE(
            QUBTransPostpone(sClient.iServer, sRequest, QUB_TRANS_WAIT_FRAME_END, kPostponeMs));
        QUBProtoFreeMessage(sRequest);
        Stall(eLate, Late::kPastThePostponement, kPostponeMs + kLateMs);
        ASSERT_TRUE(AwaitReady(sClient.iServer, 3 * QUB_TRANS_ANSWER_WAIT_MS));
        EXPECT_EQ(NextBytes(sClient.iServer), Bytes{QUB_OP_NOOP});

        // The second, handed up once the first has been served.
        ASSERT_TRUE(AwaitReady(sClient.iServer));
        long long iHandedUpMs = MsSince(sWritten);
        ASSERT_GE(iHandedUpMs + 1, iReadAfterMs + kPostponeMs);
        sRequest = QUBTransNextClientMessage(sClient.iServer);
        Stall(eLate, Late::kBeforeTheAnswerWaits, kLateMs);
        std::string sWhy;
        ASSERT_EQ(Answer(sClient, 1, sFile, &sWhy), QUB_TRANS_LATER);
        ASSERT_EQ(sWhy, kWhyNoSpare);
        ASSERT_TRUE(QUBTransPostponeAnswer(sClient.iServer, sRequest));
        QUBProtoFreeMessage(sRequest);

        // Nothing is given back: it comes again at its deadline.
        ASSERT_TRUE(AwaitReady(sClient.iServer, 3 * QUB_TRANS_ANSWER_WAIT_MS));
        long long iBackMs = MsSince(sWritten);
        sRequest = QUBTransNextClientMessage(sClient.iServer);
        EXPECT_GE(QUBTransRequestWaitedMs(sClient.iServer), QUB_TRANS_ANSWER_WAIT_MS);
        EXPECT_EQ(Answer(sClient, 1, sFile, &sWhy), QUB_TRANS_LATER);
        EXPECT_FALSE(QUBTransPostponeAnswer(sClient.iServer, sRequest));
        QUBProtoFreeMessage(sRequest);
        EXPECT_GE(iBackMs + 1, iReadAfterMs + QUB_TRANS_ANSWER_WAIT_MS)
            << "back before 5 s from the read";
        EXPECT_LT(iBackMs, iHandedUpMs + QUB_TRANS_ANSWER_WAIT_MS)
            << "its time counted from its hand-up at " << iHandedUpMs << " ms";
    }

    std::unique_ptr<Peer> m_psProbe;
    File m_sFile;  // the file that Serve's answers pass
};

}  // namespace qubanswers

#endif
