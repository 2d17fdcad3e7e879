// Transport: the server's public calls. Its listening socket, its table of
// connections and what each sends and is sent; see server_transport.h for
// where each concern lives.
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "errhandling.h"
#include "hexdump.h"
#include "protocol.h"
#include "server_transport.h"
#include "transport_internal.h"
#include "transport_lock.h"
#include "zelsrv.h"

namespace qubtrans {

namespace {

// The key of a PROPERTY_NOTIFY event message in a namespace; false for any
// other message.
bool NoticeKeyOf(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Namespace, NoticeKey *psKey)
{
    // The key packs three fields side by side: the namespace from bit 48 up, the low 16 bits of
    // the window at bits 32 to 47, and uiEventData below. Namespace 1, window 0x20002 and data 5
    // give 0x0001000200000005.
    QUB_EVENT sEvent;
    if (sMessage.iFD >= 0 || !QUBProtoMessageIsEvent(sMessage, &sEvent) ||
        sEvent.eType != QUB_EVENT_PROPERTY_NOTIFY)
        return false;
    *psKey = static_cast<NoticeKey>(ui8Namespace) << 48 |
             static_cast<NoticeKey>(sEvent.sWindow & 0xffffu) << 32 | sEvent.uiEventData;
    return true;
}

// Callers carry on as if this cannot return, so QUBHandleError must not come back. pszFormat needs
// exactly one %s, for the path; text beyond 511 characters is cut.
[[noreturn]] void RefuseStart(const char *pszFormat, const char *pszPath)
{
    static char acText[512];
    snprintf(acText, sizeof(acText), pszFormat, pszPath);
    QUBHandleError(acText);
}

// Clears the way for a new listening socket: only a socket that no server
// answers is removed.
void ClaimSocketPath(const struct sockaddr_un &sAddress, socklen_t uiLength)
{
    const char *pszPath = sAddress.sun_path;
    struct stat sStat;
    // lstat does not follow a symbolic link, so a link at the path fails the S_ISSOCK test instead
    // of leading to a socket elsewhere.
    if (lstat(pszPath, &sStat) != 0) {
        if (errno == ENOENT)
            return;
        RefuseStart("cannot examine socket path %s", pszPath);
    }
    if (!S_ISSOCK(sStat.st_mode))
        RefuseStart("socket path %s exists and is not a socket", pszPath);

    // The file system does not show whether a socket file is still served, so the probe tries to
    // connect.
    int iProbe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iProbe < 0)
        QUBHandleErrorErrno("calling socket()");
    int iResult;
    do {
        iResult = connect(iProbe, reinterpret_cast<const struct sockaddr *>(&sAddress), uiLength);
    } while (iResult != 0 && errno == EINTR);
    // Saved at once, because close() may change errno.
    int iError = errno;
    close(iProbe);
    if (iResult == 0)
        RefuseStart("a server is already listening on %s", pszPath);
    // Only ECONNREFUSED shows that nobody listens. Another error, such as EACCES, leaves that
    // open, and removing the file could cut off a running server.
    if (iError != ECONNREFUSED)
        RefuseStart("cannot tell whether a server listens on %s", pszPath);
    if (unlink(pszPath) != 0 && errno != ENOENT)
        RefuseStart("cannot remove stale socket %s", pszPath);
}

void DumpSent(const QUB_MESSAGE &sMessage)
{
    if (bDumpMessages.load())
        QUBHexdump(sMessage.pvMessage, sMessage.ui32Length, '>');
}

// One send: for a connection of the table fnTable decides under the table's
// lock (it may refuse or hold the message back); a connection outside the
// table is written to until all is out. What was sent is dumped.
template <typename TableSend>
SendQueue::Result SendThroughTable(QUB_CONNECTION sConnection, const QUB_MESSAGE &sMessage,
                                   TableSend fnTable)
{
    if (sMessage.ui32Length == 0)
        QUBHandleError("trying to send an empty message");
    ServerState &sState = State();
    {
        // Held over both the lookup and fnTable, so that no other call can close the entry in
        // between. The scope ends before SendBlocking, which may wait on the peer and must not
        // keep other threads from the table.
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        Connection *psConnection = FindLocked(sState, sConnection);
        if (psConnection != nullptr) {
            SendQueue::Result eResult = fnTable(sState, *psConnection);
            if (eResult == SendQueue::kSent)
                DumpSent(sMessage);
            return eResult;
        }
    }
    DumpSent(sMessage);
    return SendBlocking(sConnection, sMessage) ? SendQueue::kSent : SendQueue::kLost;
}

KOR_BOOL Sent(SendQueue::Result eResult)
{
    return eResult == SendQueue::kSent ? KOR_TRUE : KOR_FALSE;
}

// Closes every connection of the table.
void CloseAllLocked(ServerState &sState)
{
    for (auto &psConnection : sState.apsConnections)
        CloseConnectionLocked(sState, psConnection);
    sState.apsConnections.clear();
}

// Closes the table's connection on iFD; false when none has it.
bool CloseTableConnectionLocked(ServerState &sState, int iFD)
{
    for (auto it = sState.apsConnections.begin(); it != sState.apsConnections.end(); ++it) {
        if ((*it)->iFD == iFD) {
            CloseConnectionLocked(sState, *it);
            sState.apsConnections.erase(it);
            return true;
        }
    }
    return false;
}

// The test that QUBTransPostpone and QUBTransPostponeAnswer share: null when the table has no such
// connection, when it is lost, or when the request has no bytes to put back. The pointer holds
// only while the caller keeps sMutex.
Connection *PostponableLocked(ServerState &sState, QUB_CONNECTION sConnection,
                              const QUB_MESSAGE &sRequest)
{
    Connection *psConnection = FindLocked(sState, sConnection);
    if (psConnection == nullptr || psConnection->bLost || sRequest.ui32Length == 0)
        return nullptr;
    return psConnection;
}

}  // namespace

}  // namespace qubtrans

using namespace qubtrans;

extern "C" {

// Can be called again: connections and the listening socket of an earlier run are closed before
// the state is reset. Unlike QUBTransShutdown it leaves the socket file in place.
void QUBTransInitialise(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    CloseAllLocked(sState);
    if (sState.iListeningSocket >= 0)
        close(sState.iListeningSocket);
    sState.iListeningSocket = -1;
    sState.sWaitSet.Close();
    sState.iListenWatched = -1;
    sState.bBound = false;
    sState.bAcceptBackoff = false;
    sState.pfnChore = nullptr;
    sState.iChoreMs = kNever;
    sState.iChoreNotice = -1;
    sState.iChoreNoticeWatched = -1;
    sState.sPasses = RefusedPasses();
    bDumpMessages.store(getenv("QUB_TRANS_DEBUG") != nullptr);
}

void QUBTransBind(void)
{
    struct sockaddr_un sAddress;
    socklen_t uiLength;
    if (!FillAddress(&sAddress, &uiLength))
        RefuseStart("socket path %s is too long", QUBTransSocketPath());
    // The lock comes before the path is examined. Otherwise two servers starting together could
    // both find a stale socket, and the slower one would unlink the file that the other had just
    // bound.
    if (!TakeSocketLock(sAddress.sun_path))
        RefuseStart("a server is already listening on %s", sAddress.sun_path);
    ClaimSocketPath(sAddress, uiLength);

    int iSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (iSocket < 0)
        QUBHandleErrorErrno("calling socket()");
    // The socket file is born 0600, whatever the caller's umask.
    mode_t uiOldMask = umask(0177);
    int iBound = bind(iSocket, reinterpret_cast<const struct sockaddr *>(&sAddress), uiLength);
    umask(uiOldMask);
    if (iBound != 0)
        QUBHandleErrorErrno("calling bind()");

    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    sState.iListeningSocket = iSocket;
    sState.sSpares.MakeShare();
    sState.sCosts.Open();
    struct stat sStat;
    // Device and inode identify the file itself, so that QUBTransShutdown can tell it from a
    // socket made later at the same path. When stat fails bBound is not set, and shutdown leaves
    // the path alone.
    if (stat(sAddress.sun_path, &sStat) == 0) {
        sState.bBound = true;
        sState.uiBoundDev = sStat.st_dev;
        sState.uiBoundIno = sStat.st_ino;
    }
}

void QUBTransListen(void)
{
    ServerState &sState = State();
    int iSocket;
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        iSocket = sState.iListeningSocket;
    }
    // QUBTransBind is called with the lock released, because it takes sMutex itself and a
    // std::mutex must not be locked twice by one thread. The socket it made is then read back from
    // the state.
    if (iSocket < 0) {
        QUBTransBind();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        iSocket = sState.iListeningSocket;
    }
    if (listen(iSocket, 5) != 0)
        QUBHandleErrorErrno("calling listen()");
}

// True for root and for the server's own effective user. SO_PEERCRED gives what the kernel noted
// when the connection was made, so nothing the peer sends enters into it. puiUid may be null; when
// the credentials cannot be had it gets the largest unsigned value.
KOR_BOOL QUBTransPeerTrusted(QUB_CONNECTION sConnection, unsigned int *puiUid)
{
    struct ucred sCred;
    socklen_t uiLength = sizeof(sCred);
    if (getsockopt(sConnection, SOL_SOCKET, SO_PEERCRED, &sCred, &uiLength) != 0 ||
        uiLength != sizeof(sCred)) {
        if (puiUid)
            *puiUid = static_cast<unsigned int>(-1);
        return KOR_FALSE;
    }
    if (puiUid)
        *puiUid = static_cast<unsigned int>(sCred.uid);
    return (sCred.uid == 0 || sCred.uid == geteuid()) ? KOR_TRUE : KOR_FALSE;
}

void QUBTransAccept(QUB_CONNECTION sConnection, QUB_CLIENT sClient)
{
    // Connections of the table are read and written under sMutex, so a descriptor that blocks
    // would hold up every other call that needs the lock.
    int iFlags = fcntl(sConnection, F_GETFL);
    if (iFlags >= 0 && !(iFlags & O_NONBLOCK))
        fcntl(sConnection, F_SETFL, iFlags | O_NONBLOCK);
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    AcceptLocked(sState, sConnection, sClient);
}

void QUBTransCloseClientConnection(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    std::unique_lock<std::mutex> sLock(sState.sMutex);
    if (sState.apsConnections.empty()) {
        sLock.unlock();
        QUBHandleError("closing a connection when no clients were connected");
    }
    if (CloseTableConnectionLocked(sState, sConnection))
        return;
    sLock.unlock();
    // Outside the table there is no entry to clean up. shutdown() ends the stream even while a
    // duplicate of the descriptor is still open somewhere, which close() alone would not do.
    shutdown(sConnection, SHUT_RDWR);
    close(sConnection);
}

// psConnection may be null, to ask only whether the client is connected; on false it is not
// written. The lock is gone on return, so the descriptor is good only until someone closes the
// connection.
KOR_BOOL QUBTransGetClientConnection(QUB_CLIENT sClient, QUB_CONNECTION *psConnection)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    auto it = sState.aByClient.find(sClient);
    if (it == sState.aByClient.end())
        return KOR_FALSE;
    if (psConnection)
        *psConnection = it->second->iFD;
    return KOR_TRUE;
}

KOR_BOOL QUBTransGetConnectionClient(QUB_CONNECTION sConnection, QUB_CLIENT *psClient)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psEntry = FindLocked(sState, sConnection);
    if (psEntry == nullptr)
        return KOR_FALSE;
    if (psClient)
        *psClient = psEntry->sClient;
    return KOR_TRUE;
}

KOR_UINT16 QUBTransGetNumClients(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    return static_cast<KOR_UINT16>(sState.apsConnections.size());
}

// Returns one whole request, or the disconnected message once none can come. Bytes gather in
// sInput and ExamineInput judges them; each turn of the loop ends in a request, an end, or a wait
// for more bytes. The request is copied into memory allocated here, which is not freed here.
QUB_MESSAGE QUBTransNextClientMessage(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    std::unique_lock<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = FindLocked(sState, sConnection);
    if (psConnection == nullptr) {
        sLock.unlock();
        return ReadMessageBlocking(sConnection, true);
    }
    Connection &sFrom = *psConnection;
    for (;;) {
        size_t uiLength = 0;
        InputState eInput = ExamineInput(sFrom, &uiLength);
        // Tested before bEnded, so requests that arrived before the client closed its end are
        // still served. A lost connection gives up whatever input it has left.
        if (!sFrom.bLost && eInput == kInputComplete) {
            KOR_UINT8 *pbyMessage = static_cast<KOR_UINT8 *>(ZELSRVAllocUserModeMem(uiLength));
            if (pbyMessage == nullptr)
                QUBHandleError("out of memory");
            memcpy(pbyMessage, sFrom.sInput.Data(), uiLength);
            // Only this request's bytes go, so one that was read along with it stays for the next
            // call: of 40 bytes with uiLength 24, 16 remain.
            sFrom.sInput.Take(uiLength);
            // One put back keeps the time it arrived; any other came with
            // the last read.
            if (!sFrom.bReplayNext)
                sFrom.iServedArrivedMs = sFrom.iReadMs >= 0 ? sFrom.iReadMs : StartMs();
            // The mark moves from the coming request to the one being served. The postponing calls
            // read it to keep the time of the first postponement; bReplayNext is cleared so that
            // the request after this one does not pass for a replay.
            sFrom.bHandedUpReplay = sFrom.bReplayNext;
            sFrom.bReplayNext = false;
            // A waiter for the share whose request comes again: once it has
            // been served, it leaves the line unless it waits again.
            if (sFrom.bHandedUpReplay && sFrom.bShareWaiter)
                sState.apsReplayed.push_back(&sFrom);
            UpdateLocked(sState, sFrom);
            sLock.unlock();
            return ReceivedMessage(pbyMessage, uiLength);
        }
        if (sFrom.bLost || sFrom.bEnded || eInput == kInputBad) {
            if (!sFrom.bLost && eInput == kInputBad)
                MarkLostLocked(sState, sFrom,
                               "it sent a byte that starts no request (" +
                                   std::to_string(sFrom.sInput.Data()[0]) + ")");
            sFrom.bLost = true;
            if (!sFrom.sDropped.empty())
                Log("[Client %u] connection %d: dropped: %s\n", static_cast<unsigned>(sFrom.sClient),
                    sFrom.iFD, sFrom.sDropped.c_str());
            // Cleared once logged, so another call for the same connection does not log the reason
            // again.
            sFrom.sDropped.clear();
            UpdateLocked(sState, sFrom);
            return DisconnectedMessage();
        }
        // Not ready yet: wait on this connection alone.
        int iFD = sFrom.iFD;
        // The poll has no time limit, so keeping sMutex would stop the other calls until this
        // client writes. Its result is not needed: after a signal the loop finds no whole request
        // and waits again.
        sLock.unlock();
        struct pollfd sPoll = {iFD, POLLIN, 0};
        poll(&sPoll, 1, -1);
        sLock.lock();
        FillInputLocked(sState, sFrom);
        UpdateLocked(sState, sFrom);
    }
}

// A full queue makes this fail at once with nothing added, so it suits only messages the client
// can do without.
KOR_BOOL QUBTransSendDroppableMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    return Sent(SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        if (sTo.bLost || QueueFull(sTo))
            return SendQueue::kLost;
        return SendToTableConnection(sState, sTo, sMessage);
    }));
}

KOR_BOOL QUBTransSendEvent(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage, QUB_CLIENT sCause,
                           KOR_UINT8 ui8Namespace, KOR_BOOL *pbHeldUp)
{
    if (pbHeldUp)
        *pbHeldUp = KOR_FALSE;
    NoticeKey sKey = 0;
    bool bPropertyNotice = NoticeKeyOf(sMessage, ui8Namespace, &sKey);
    return Sent(SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        // An event counts as caused only when another client brought it about; 0 stands for no
        // client. With sCause 7, one sent to client 7 is not caused and one sent to client 9 is.
        bool bCaused = sCause != 0 && sCause != sTo.sClient;
        SendQueue::Result eResult = SendToTableConnection(sState, sTo, sMessage, bCaused,
                                                          bPropertyNotice ? &sKey : nullptr);
        // The order of the tests matters. HoldUpLocked is reached only when a caused event was
        // sent and the count is above kMaxQueuedBytes, not just at it. pbHeldUp comes last, so
        // that a null pointer does not keep HoldUpLocked from being called.
        if (eResult == SendQueue::kSent && bCaused &&
            sTo.sQueue.CausedCounted() > kMaxQueuedBytes && HoldUpLocked(sCause, sState, sTo) &&
            pbHeldUp)
            *pbHeldUp = KOR_TRUE;
        return eResult;
    }));
}

KOR_BOOL QUBTransPostpone(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest,
                          KOR_UINT32 ui32WaitFor, int iMaxMs)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = PostponableLocked(sState, sConnection, sRequest);
    if (psConnection == nullptr)
        return KOR_FALSE;
    int64_t iNow = NowMs();
    // A replay counts from its first postponement, so that putting it back again cannot stretch
    // the wait. First postponed at 1000 with iMaxMs 500, a replay at 1300 again gets the deadline
    // 1500, and one at 1500 is refused.
    int64_t iFirst = psConnection->bHandedUpReplay ? psConnection->iFirstPostponedMs : StartMs();
    if (iNow - iFirst >= iMaxMs)
        return KOR_FALSE;
    PostponeLocked(sState, *psConnection, sRequest, ui32WaitFor, iFirst, iFirst + iMaxMs);
    return KOR_TRUE;
}

// For a request whose answer QUBTransSendAnswer met with QUB_TRANS_LATER. The limit runs from the
// request's arrival, not from its first postponement as in QUBTransPostpone. On false nothing was
// put back and the caller still has the request on its hands.
KOR_BOOL QUBTransPostponeAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = PostponableLocked(sState, sConnection, sRequest);
    if (psConnection == nullptr)
        return KOR_FALSE;
    Connection &sWaiter = *psConnection;
    int64_t iNow = NowMs();
    int64_t iArrived = sWaiter.iServedArrivedMs >= 0 ? sWaiter.iServedArrivedMs : StartMs();
    int64_t iDeadline = iArrived + QUB_TRANS_ANSWER_WAIT_MS;
    if (iNow >= iDeadline)
        return KOR_FALSE;
    KOR_UINT32 ui32WaitFor = sWaiter.ui32LaterWaitFor;
    int64_t iFirst = sWaiter.bHandedUpReplay ? sWaiter.iFirstPostponedMs : iNow;
    // Room lets it go as soon as it comes, at the latest at its deadline; a
    // copy that failed is tried again at a slowing pace.
    int64_t iUntil = iDeadline;
    // A retry is never set past the deadline: with the deadline at 5000 and the next try at 5200,
    // iUntil is 5000.
    if (ui32WaitFor == 0)
        iUntil = std::min(iDeadline, RetryPace::Next(iFirst, iNow, kCopyRetryMs));
    PostponeLocked(sState, sWaiter, sRequest, ui32WaitFor, iFirst, iUntil);
    if (ui32WaitFor & kWaitShare)
        JoinShareWaitersLocked(sState, sWaiter);
    // Room that came since the answer was refused lets it go in the next
    // turn.
    ResumeIfRoomLocked(sState, sWaiter);
    return KOR_TRUE;
}

void QUBTransResumePostponed(KOR_UINT32 ui32WaitFor)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    // A copy, because ResumeLocked may change apsPostponed while the loop runs.
    std::vector<Connection *> apsPostponed(sState.apsPostponed.begin(), sState.apsPostponed.end());
    for (Connection *psConnection : apsPostponed)
        if (psConnection->bPostponed && (psConnection->ui32WaitFor & ui32WaitFor) != 0)
            ResumeLocked(sState, *psConnection);
}

KOR_BOOL QUBTransSendMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    return QUBTransSendAnswer(sConnection, sMessage, nullptr) == QUB_TRANS_SENT ? KOR_TRUE
                                                                                : KOR_FALSE;
}

// Keeps apart what QUBTransSendMessage reports as one failure: QUB_TRANS_LATER means no room now,
// QUB_TRANS_LOST that the message will not get there. ppszWhyLater may be null, and is not written
// for a connection outside the table.
QUB_TRANS_RESULT QUBTransSendAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage,
                                    const char **ppszWhyLater)
{
    SendQueue::Result eResult =
        SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
            return SendToTableConnection(sState, sTo, sMessage, false, nullptr, ppszWhyLater);
        });
    if (eResult == SendQueue::kNoRoom)
        return QUB_TRANS_LATER;
    return eResult == SendQueue::kSent ? QUB_TRANS_SENT : QUB_TRANS_LOST;
}

unsigned int QUBTransQueueShareHeld(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    return sState.sSpares.ShareHeld();
}

int QUBTransRequestWaitedMs(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = FindLocked(sState, sConnection);
    if (psConnection == nullptr || psConnection->iServedArrivedMs < 0)
        return 0;
    int64_t iWaited = NowMs() - psConnection->iServedArrivedMs;
    // Limited before the cast, so that a long wait stays at INT_MAX instead of wrapping, and a
    // negative one becomes 0.
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(iWaited, INT_MAX)));
}

// Log is called with sMutex held, so the function given here must not call back into transport
// calls that take that lock.
void QUBTransSetLog(void (*pfnLog)(const char *pszFormat, ...))
{
    pfnLogger.store(pfnLog);
}

// Unlike QUBTransCloseClientConnection, this takes an empty table as no error, so it also serves
// for descriptors that never reached QUBTransAccept.
void QUBTransClose(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        if (CloseTableConnectionLocked(sState, sConnection))
            return;
    }
    shutdown(sConnection, SHUT_RDWR);
    close(sConnection);
}

void QUBTransReject(QUB_CONNECTION sConnection)
{
    QUBTransClose(sConnection);
}

void QUBTransShutdown(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    CloseAllLocked(sState);
    if (sState.iListeningSocket >= 0) {
        close(sState.iListeningSocket);
        sState.iListeningSocket = -1;
        // Remove the path only while it is still the socket this server bound.
        struct stat sStat;
        const char *pszPath = QUBTransSocketPath();
        if (sState.bBound && lstat(pszPath, &sStat) == 0 && S_ISSOCK(sStat.st_mode) &&
            sStat.st_dev == sState.uiBoundDev && sStat.st_ino == sState.uiBoundIno)
            unlink(pszPath);
    }
    sState.bBound = false;
    // The connections must be gone by now: CloseAll sets the share's count to 0, and a copy given
    // back later would be taken off a count that no longer includes it.
    sState.sSpares.CloseAll();
    sState.sCosts.Close();
    sState.sWaitSet.Close();
    sState.iListenWatched = -1;
    sState.iChoreNoticeWatched = -1;
    // Last, so that no other server can take the lock and bind while the path is still being
    // checked and removed here.
    ReleaseSocketLock();
}

}  // extern "C"
