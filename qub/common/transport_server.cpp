// Transport: the server's listening socket, connection table and send queues.
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "errhandling.h"
#include "hexdump.h"
#include "protocol_table.h"
#include "transport_internal.h"
#include "transport_lock.h"
#include "zelsrv.h"

namespace qubtrans {

namespace {

// ---- message lengths --------------------------------------------------------

using qubproto::LengthRule;
using qubproto::MessageLength;
using qubproto::RequestRule;

constexpr size_t kMaxRequestLength = qubproto::LongestRequest();
const size_t kReadChunk = 64 * 1024;
// What a client has not read yet of its replies, of its own events and of
// the server's: past this it is dropped. Events that other clients' requests
// made for it count apart: when they pass this, the client whose request made
// one is held up (not read) until they are back at the mark.
const size_t kMaxQueuedBytes = 1024 * 1024;
// Over the mark a queue is full for what others send: messages that may be
// dropped are, and a PROPERTY_NOTIFY replaces one queued for the same window
// and atom.
const size_t kMarkBytes = kMaxQueuedBytes / 4;
// A receiver that holds a client up and takes nothing for this long is
// dropped as not reading; how often that is checked.
const int64_t kHoldDeadlineMs = 5000;
const int64_t kHoldCheckMs = 500;
const int kAcceptBackoffMs = 100;

// ---- state ------------------------------------------------------------------

// A PROPERTY_NOTIFY by window and atom.
typedef KOR_UINT64 NoticeKey;

struct Outgoing {
    std::vector<KOR_UINT8> abyBytes;
    size_t uiSent = 0;
    int iFD = -1;         // our own copy of the descriptor to pass, until it goes out
    bool bCaused = false; // an event made for another client's request
    bool bNotice = false; // a PROPERTY_NOTIFY that may be replaced, under sKey
    NoticeKey sKey = 0;
};
typedef std::list<Outgoing> SendQueue;

struct Connection {
    int iFD = -1;
    QUB_CLIENT sClient = 0;
    std::vector<KOR_UINT8> abyInput;  // bytes received, not yet handed up
    bool bEnded = false;              // the peer closed or failed
    bool bLost = false;               // dropped: gone, bad opcode, not reading or too far behind
    SendQueue asQueue;
    size_t uiQueuedBytes = 0;
    size_t uiCausedBytes = 0;  // of those, events that others' requests made
    // The last PROPERTY_NOTIFY that may be replaced, for each window and atom.
    std::unordered_map<NoticeKey, SendQueue::iterator> aLatestNotices;
    // The receivers this connection's requests are held up for; it is not
    // read while any is left.
    std::vector<int> aiHeldUpBy;
    unsigned int uiHolding = 0;  // connections held up for this one
    // While holding: when it last took bytes (or the hold began), and what
    // the kernel held for it then.
    int64_t iProgressMs = 0;
    int iKernelQueued = -1;
    // A request handed back (QUBTransPostpone): not read until resumed or
    // until iPostponedUntilMs; the request is the next one handed up.
    bool bPostponed = false;
    int64_t iPostponedUntilMs = 0;
    int64_t iFirstPostponedMs = 0;
    bool bReplayNext = false;    // the next request handed up is the postponed one
    bool bHandedUpReplay = false;  // the last request handed up was
};

struct ServerState {
    std::mutex sMutex;  // in the server, taken last of all (qub/server/server.h)
    int iListeningSocket = -1;
    bool bBound = false;
    dev_t uiBoundDev = 0;
    ino_t uiBoundIno = 0;
    int iWakeFD = -1;
    bool bAcceptBackoff = false;
    std::vector<std::unique_ptr<Connection>> apsConnections;  // accept order
};

ServerState &State()
{
    static ServerState *psState = new ServerState;
    return *psState;
}

int64_t NowMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

Connection *FindLocked(ServerState &sState, int iFD)
{
    for (auto &psConnection : sState.apsConnections)
        if (psConnection->iFD == iFD)
            return psConnection.get();
    return nullptr;
}

void ClearQueue(Connection &sConnection)
{
    for (Outgoing &sOut : sConnection.asQueue)
        if (sOut.iFD >= 0)
            close(sOut.iFD);
    sConnection.asQueue.clear();
    sConnection.uiQueuedBytes = 0;
    sConnection.uiCausedBytes = 0;
    sConnection.aLatestNotices.clear();
}

// The key of a PROPERTY_NOTIFY event message; false for any other message.
bool NoticeKeyOf(const QUB_MESSAGE &sMessage, NoticeKey *psKey)
{
    QUB_EVENT sEvent;
    if (!QUBProtoMessageIsEvent(sMessage, &sEvent) || sEvent.eType != QUB_EVENT_PROPERTY_NOTIFY)
        return false;
    *psKey = static_cast<NoticeKey>(sEvent.sWindow) << 32 | sEvent.uiEventData;
    return true;
}

// Bytes the kernel still holds for the peer; -1 when it cannot tell. They
// fall as the peer reads.
int KernelQueued(const Connection &sConnection)
{
    int iQueued = 0;
    return ioctl(sConnection.iFD, SIOCOUTQ, &iQueued) == 0 ? iQueued : -1;
}

void WakeLocked(ServerState &sState)
{
    if (sState.iWakeFD >= 0) {
        uint64_t ui64One = 1;
        ssize_t iIgnored = write(sState.iWakeFD, &ui64One, sizeof(ui64One));
        (void)iIgnored;
    }
}

// Lets the connections held up for this one be read again.
void ReleaseHeldUpLocked(ServerState &sState, Connection &sReceiver)
{
    if (sReceiver.uiHolding == 0)
        return;
    sReceiver.uiHolding = 0;
    for (auto &psOther : sState.apsConnections) {
        std::vector<int> &ai = psOther->aiHeldUpBy;
        ai.erase(std::remove(ai.begin(), ai.end(), sReceiver.iFD), ai.end());
    }
    WakeLocked(sState);
}

// A held-up connection that goes stops counting for its receivers.
void ForgetHoldsLocked(ServerState &sState, Connection &sCause)
{
    for (int iReceiver : sCause.aiHeldUpBy) {
        Connection *psReceiver = FindLocked(sState, iReceiver);
        if (psReceiver != nullptr && psReceiver->uiHolding > 0)
            psReceiver->uiHolding--;
    }
    sCause.aiHeldUpBy.clear();
}

void MarkLostLocked(ServerState &sState, Connection &sConnection)
{
    sConnection.bLost = true;
    ClearQueue(sConnection);
    ReleaseHeldUpLocked(sState, sConnection);
    ForgetHoldsLocked(sState, sConnection);
    WakeLocked(sState);
}

// The cause's requests are held up until the receiver is back at the mark.
// True when this starts a hold-up of the cause for this receiver.
bool HoldUpLocked(QUB_CLIENT sCause, ServerState &sState, Connection &sReceiver)
{
    for (auto &psCause : sState.apsConnections) {
        if (psCause->sClient != sCause || psCause.get() == &sReceiver || psCause->bLost)
            continue;
        std::vector<int> &ai = psCause->aiHeldUpBy;
        if (std::find(ai.begin(), ai.end(), sReceiver.iFD) != ai.end())
            return false;
        ai.push_back(sReceiver.iFD);
        if (sReceiver.uiHolding++ == 0) {
            sReceiver.iProgressMs = NowMs();
            sReceiver.iKernelQueued = KernelQueued(sReceiver);
        }
        return true;
    }
    return false;
}

// ---- server connections ------------------------------------------------------

enum InputState { kInputIncomplete, kInputComplete, kInputBad };

InputState ExamineInput(const Connection &sConnection, size_t *puiLength)
{
    const std::vector<KOR_UINT8> &aby = sConnection.abyInput;
    if (aby.empty())
        return kInputIncomplete;
    LengthRule sRule = RequestRule(aby[0]);
    if (sRule.uiHeader == 0)
        return kInputBad;
    if (aby.size() < sRule.uiHeader)
        return kInputIncomplete;
    size_t uiLength = MessageLength(sRule, aby.data());
    if (aby.size() < uiLength)
        return kInputIncomplete;
    *puiLength = uiLength;
    return kInputComplete;
}

bool RequestBuffered(const Connection &sConnection)
{
    size_t uiLength;
    return ExamineInput(sConnection, &uiLength) != kInputIncomplete;
}

// Held up for a receiver, or postponed: its requests are not read.
bool Paused(const Connection &sConnection)
{
    return !sConnection.aiHeldUpBy.empty() || sConnection.bPostponed;
}

// True when a request, or the loss of the peer, waits to be handed up. A
// paused connection hands up nothing but its loss.
bool IsReady(const Connection &sConnection)
{
    if (sConnection.bLost)
        return true;
    if (Paused(sConnection))
        return false;
    return sConnection.bEnded || RequestBuffered(sConnection);
}

// Reads what is there without blocking; reads nothing while a whole request
// is already buffered or while the connection is paused. Descriptors sent by
// a client are never kept.
void FillInput(Connection &sConnection)
{
    if (sConnection.bLost || sConnection.bEnded || Paused(sConnection) ||
        RequestBuffered(sConnection))
        return;
    std::vector<int> aiFDs;
    bool bTruncated = false;
    size_t uiOld = sConnection.abyInput.size();
    size_t uiRoom = kMaxRequestLength + kReadChunk - uiOld;
    if (uiRoom > kReadChunk)
        uiRoom = kReadChunk;
    sConnection.abyInput.resize(uiOld + uiRoom);
    ssize_t iGot = ReceiveSome(sConnection.iFD, sConnection.abyInput.data() + uiOld, uiRoom,
                               MSG_DONTWAIT, aiFDs, bTruncated);
    int iError = errno;
    CloseAll(aiFDs);
    if (iGot > 0) {
        sConnection.abyInput.resize(uiOld + static_cast<size_t>(iGot));
        return;
    }
    sConnection.abyInput.resize(uiOld);
    if (iGot == 0)
        sConnection.bEnded = true;
    else if (iError != EAGAIN && iError != EWOULDBLOCK)
        sConnection.bEnded = true;  // any receive failure ends this peer only
}

// Takes a message off the queue's counts.
void UncountLocked(Connection &sConnection, const Outgoing &sOut, size_t uiBytes)
{
    sConnection.uiQueuedBytes -= uiBytes;
    if (sOut.bCaused)
        sConnection.uiCausedBytes -= uiBytes;
}

// Forgets a notice that leaves the queue, unless a later one took its place.
void ForgetNoticeLocked(Connection &sConnection, SendQueue::iterator itOut)
{
    if (!itOut->bNotice)
        return;
    auto it = sConnection.aLatestNotices.find(itOut->sKey);
    if (it != sConnection.aLatestNotices.end() && it->second == itOut)
        sConnection.aLatestNotices.erase(it);
}

// Sends queued bytes until the socket is full. False when the peer is lost.
bool FlushLocked(ServerState &sState, Connection &sConnection)
{
    bool bSent = false;
    while (!sConnection.asQueue.empty()) {
        Outgoing &sOut = sConnection.asQueue.front();
        ssize_t iSent = SendSome(sConnection.iFD, sOut.abyBytes.data() + sOut.uiSent,
                                 sOut.abyBytes.size() - sOut.uiSent, sOut.iFD,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            MarkLostLocked(sState, sConnection);
            return false;
        }
        bSent = true;
        if (sOut.iFD >= 0) {
            close(sOut.iFD);
            sOut.iFD = -1;
        }
        sOut.uiSent += static_cast<size_t>(iSent);
        UncountLocked(sConnection, sOut, static_cast<size_t>(iSent));
        if (sOut.uiSent == sOut.abyBytes.size()) {
            ForgetNoticeLocked(sConnection, sConnection.asQueue.begin());
            sConnection.asQueue.pop_front();
        }
    }
    if (sConnection.uiHolding > 0) {
        if (sConnection.uiCausedBytes <= kMarkBytes) {
            ReleaseHeldUpLocked(sState, sConnection);
        } else if (bSent) {
            sConnection.iProgressMs = NowMs();
            sConnection.iKernelQueued = KernelQueued(sConnection);
        }
    }
    return true;
}

// A receiver that holds others up is dropped once it has taken nothing for
// the deadline: neither from the queue nor from the kernel's buffer.
void CheckProgressLocked(ServerState &sState, Connection &sReceiver, int64_t iNow)
{
    if (sReceiver.uiHolding == 0 || sReceiver.bLost)
        return;
    int iQueued = KernelQueued(sReceiver);
    if (iQueued >= 0 && iQueued < sReceiver.iKernelQueued)
        sReceiver.iProgressMs = iNow;
    sReceiver.iKernelQueued = iQueued;
    if (iNow - sReceiver.iProgressMs >= kHoldDeadlineMs)
        MarkLostLocked(sState, sReceiver);
}

bool QueueFull(const Connection &sConnection)
{
    return sConnection.uiQueuedBytes > kMarkBytes;
}

// A server send never blocks: what cannot go out now waits in the
// connection's queue. bCaused marks an event that another client's request
// made: it never costs the receiver its connection. bReplace marks an event
// of the server's that may replace: in a full queue such a PROPERTY_NOTIFY
// takes the place of the last one queued for the same window and atom, when
// that has not begun to go out, so that the receiver learns of the latest
// change, from the latest writer, after whatever came between.
bool SendToTableConnection(ServerState &sState, Connection &sConnection,
                           const QUB_MESSAGE &sMessage, bool bCaused = false,
                           bool bReplace = false)
{
    if (sConnection.bLost)
        return false;
    if (!bCaused && sConnection.uiQueuedBytes - sConnection.uiCausedBytes + sMessage.ui32Length >
                        kMaxQueuedBytes) {
        MarkLostLocked(sState, sConnection);
        return false;
    }
    Outgoing sOut;
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    sOut.abyBytes.assign(pby, pby + sMessage.ui32Length);
    if (sMessage.iFD >= 0) {
        sOut.iFD = fcntl(sMessage.iFD, F_DUPFD_CLOEXEC, 0);
        if (sOut.iFD < 0) {
            MarkLostLocked(sState, sConnection);
            return false;
        }
    }
    sOut.bCaused = bCaused;
    sOut.bNotice = bReplace && NoticeKeyOf(sMessage, &sOut.sKey);
    if (sOut.bNotice) {
        auto it = sConnection.aLatestNotices.find(sOut.sKey);
        if (QueueFull(sConnection) && it != sConnection.aLatestNotices.end() &&
            it->second->uiSent == 0) {
            UncountLocked(sConnection, *it->second, it->second->abyBytes.size());
            sConnection.asQueue.erase(it->second);
        }
    }
    sConnection.asQueue.push_back(std::move(sOut));
    if (sConnection.asQueue.back().bNotice)
        sConnection.aLatestNotices[sConnection.asQueue.back().sKey] =
            std::prev(sConnection.asQueue.end());
    sConnection.uiQueuedBytes += sMessage.ui32Length;
    if (bCaused)
        sConnection.uiCausedBytes += sMessage.ui32Length;
    if (!FlushLocked(sState, sConnection))
        return false;
    if (!sConnection.asQueue.empty())
        WakeLocked(sState);
    return true;
}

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
    if (lstat(pszPath, &sStat) != 0) {
        if (errno == ENOENT)
            return;
        RefuseStart("cannot examine socket path %s", pszPath);
    }
    if (!S_ISSOCK(sStat.st_mode))
        RefuseStart("socket path %s exists and is not a socket", pszPath);

    int iProbe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iProbe < 0)
        QUBHandleErrorErrno("calling socket()");
    int iResult;
    do {
        iResult = connect(iProbe, reinterpret_cast<const struct sockaddr *>(&sAddress), uiLength);
    } while (iResult != 0 && errno == EINTR);
    int iError = errno;
    close(iProbe);
    if (iResult == 0)
        RefuseStart("a server is already listening on %s", pszPath);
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
// lock (it may refuse or hold the message back, and dumps what it sends); a
// connection outside the table is written to until all is out.
template <typename TableSend>
KOR_BOOL SendThroughTable(QUB_CONNECTION sConnection, const QUB_MESSAGE &sMessage,
                          TableSend fnTable)
{
    if (sMessage.ui32Length == 0)
        QUBHandleError("trying to send an empty message");
    ServerState &sState = State();
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        Connection *psConnection = FindLocked(sState, sConnection);
        if (psConnection != nullptr)
            return fnTable(sState, *psConnection) ? KOR_TRUE : KOR_FALSE;
    }
    DumpSent(sMessage);
    return SendBlocking(sConnection, sMessage) ? KOR_TRUE : KOR_FALSE;
}

void CloseConnectionLocked(ServerState &sState, std::unique_ptr<Connection> &psConnection)
{
    ReleaseHeldUpLocked(sState, *psConnection);
    ForgetHoldsLocked(sState, *psConnection);
    ClearQueue(*psConnection);
    shutdown(psConnection->iFD, SHUT_RDWR);
    close(psConnection->iFD);
}

}  // namespace

}  // namespace qubtrans

using namespace qubtrans;

extern "C" {

void QUBTransInitialise(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    for (auto &psConnection : sState.apsConnections)
        CloseConnectionLocked(sState, psConnection);
    sState.apsConnections.clear();
    if (sState.iListeningSocket >= 0)
        close(sState.iListeningSocket);
    sState.iListeningSocket = -1;
    sState.bBound = false;
    sState.bAcceptBackoff = false;
    bDumpMessages.store(getenv("QUB_TRANS_DEBUG") != nullptr);
}

void QUBTransBind(void)
{
    struct sockaddr_un sAddress;
    socklen_t uiLength;
    if (!FillAddress(&sAddress, &uiLength))
        RefuseStart("socket path %s is too long", QUBTransSocketPath());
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
    struct stat sStat;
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
    if (iSocket < 0) {
        QUBTransBind();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        iSocket = sState.iListeningSocket;
    }
    if (listen(iSocket, 5) != 0)
        QUBHandleErrorErrno("calling listen()");
}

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

KOR_BOOL QUBTransPendingEvents(QUB_CONNECTION **ppsReadyConnections, QUB_CLIENT **ppsReadyClients,
                               KOR_UINT16 *pui16NumReady, QUB_CONNECTION *psNewConnection,
                               KOR_BOOL *pbNewConnection)
{
    ServerState &sState = State();
    *pbNewConnection = KOR_FALSE;
    *pui16NumReady = 0;
    *ppsReadyConnections = nullptr;
    *ppsReadyClients = nullptr;

    for (;;) {
        std::vector<struct pollfd> asPoll;
        int iTimeout = -1;
        {
            std::lock_guard<std::mutex> sLock(sState.sMutex);
            if (sState.iWakeFD < 0)
                sState.iWakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            asPoll.push_back({sState.iWakeFD, POLLIN, 0});
            asPoll.push_back({sState.bAcceptBackoff ? -1 : sState.iListeningSocket, POLLIN, 0});
            if (sState.bAcceptBackoff)
                iTimeout = kAcceptBackoffMs;
            int64_t iNow = NowMs();
            auto Within = [&iTimeout](int64_t iMs) {
                int iWait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(iMs, INT32_MAX)));
                if (iTimeout < 0 || iWait < iTimeout)
                    iTimeout = iWait;
            };
            for (auto &psConnection : sState.apsConnections) {
                Connection &sConnection = *psConnection;
                short iEvents = 0;
                if (IsReady(sConnection))
                    iTimeout = 0;
                else if (!Paused(sConnection))
                    iEvents |= POLLIN;
                if (!sConnection.asQueue.empty())
                    iEvents |= POLLOUT;
                if (sConnection.uiHolding > 0)
                    Within(kHoldCheckMs);
                if (sConnection.bPostponed)
                    Within(sConnection.iPostponedUntilMs - iNow);
                // A paused connection is still watched for its hang-up; one
                // with a request to hand up and nothing to send is not.
                bool bWatch = iEvents != 0 || (Paused(sConnection) && !sConnection.bLost);
                asPoll.push_back({bWatch ? sConnection.iFD : -1, iEvents, 0});
            }
        }

        int iResult = poll(asPoll.data(), asPoll.size(), iTimeout);
        if (iResult < 0) {
            if (errno == EINTR)
                continue;
            QUBHandleErrorErrno("calling poll()");
        }

        std::lock_guard<std::mutex> sLock(sState.sMutex);
        if (asPoll[0].revents & POLLIN) {
            uint64_t ui64Count;
            ssize_t iIgnored = read(sState.iWakeFD, &ui64Count, sizeof(ui64Count));
            (void)iIgnored;
        }
        sState.bAcceptBackoff = false;

        // The table changes on this thread only, so it matches the poll set.
        int64_t iNow = NowMs();
        for (size_t i = 0; i < sState.apsConnections.size() && i + 2 < asPoll.size(); i++) {
            Connection &sConnection = *sState.apsConnections[i];
            if (asPoll[i + 2].fd != sConnection.iFD)
                continue;
            short iRevents = asPoll[i + 2].revents;
            if (iRevents & (POLLOUT | POLLHUP | POLLERR))
                FlushLocked(sState, sConnection);
            // A paused peer that has gone is let go at once: its requests
            // could not be answered anyway.
            if ((iRevents & (POLLHUP | POLLERR)) && Paused(sConnection) && !sConnection.bLost)
                MarkLostLocked(sState, sConnection);
            else if (iRevents & (POLLIN | POLLHUP | POLLERR))
                FillInput(sConnection);
        }
        for (auto &psConnection : sState.apsConnections) {
            CheckProgressLocked(sState, *psConnection, iNow);
            if (psConnection->bPostponed && iNow >= psConnection->iPostponedUntilMs)
                psConnection->bPostponed = false;
        }

        if (asPoll[1].fd >= 0 && (asPoll[1].revents & POLLIN)) {
            int iNew = accept4(sState.iListeningSocket, nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (iNew >= 0) {
                *psNewConnection = iNew;
                *pbNewConnection = KOR_TRUE;
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                sState.bAcceptBackoff = true;  // try again shortly
            }
        }

        std::vector<Connection *> apsReady;
        for (auto &psConnection : sState.apsConnections)
            if (IsReady(*psConnection))
                apsReady.push_back(psConnection.get());
        if (apsReady.size() > 0xffff)
            apsReady.resize(0xffff);

        if (apsReady.empty()) {
            if (*pbNewConnection)
                return KOR_TRUE;
            continue;
        }
        QUB_CONNECTION *psConnections = static_cast<QUB_CONNECTION *>(
            ZELSRVAllocUserModeMem(sizeof(QUB_CONNECTION) * apsReady.size()));
        QUB_CLIENT *psClients =
            static_cast<QUB_CLIENT *>(ZELSRVAllocUserModeMem(sizeof(QUB_CLIENT) * apsReady.size()));
        if (psConnections == nullptr || psClients == nullptr)
            QUBHandleError("out of memory");
        for (size_t i = 0; i < apsReady.size(); i++) {
            psConnections[i] = apsReady[i]->iFD;
            psClients[i] = apsReady[i]->sClient;
        }
        *ppsReadyConnections = psConnections;
        *ppsReadyClients = psClients;
        *pui16NumReady = static_cast<KOR_UINT16>(apsReady.size());
        return KOR_TRUE;
    }
}

void QUBTransAccept(QUB_CONNECTION sConnection, QUB_CLIENT sClient)
{
    int iFlags = fcntl(sConnection, F_GETFL);
    if (iFlags >= 0 && !(iFlags & O_NONBLOCK))
        fcntl(sConnection, F_SETFL, iFlags | O_NONBLOCK);
    std::unique_ptr<Connection> psConnection(new Connection);
    psConnection->iFD = sConnection;
    psConnection->sClient = sClient;
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    sState.apsConnections.push_back(std::move(psConnection));
}

void QUBTransCloseClientConnection(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    std::unique_lock<std::mutex> sLock(sState.sMutex);
    if (sState.apsConnections.empty()) {
        sLock.unlock();
        QUBHandleError("closing a connection when no clients were connected");
    }
    for (auto it = sState.apsConnections.begin(); it != sState.apsConnections.end(); ++it) {
        if ((*it)->iFD == sConnection) {
            CloseConnectionLocked(sState, *it);
            sState.apsConnections.erase(it);
            return;
        }
    }
    sLock.unlock();
    shutdown(sConnection, SHUT_RDWR);
    close(sConnection);
}

KOR_BOOL QUBTransGetClientConnection(QUB_CLIENT sClient, QUB_CONNECTION *psConnection)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    for (auto &psEntry : sState.apsConnections) {
        if (psEntry->sClient == sClient) {
            if (psConnection)
                *psConnection = psEntry->iFD;
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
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

QUB_MESSAGE QUBTransNextClientMessage(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    std::unique_lock<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = FindLocked(sState, sConnection);
    if (psConnection == nullptr) {
        sLock.unlock();
        return ReadMessageBlocking(sConnection, true);
    }
    for (;;) {
        size_t uiLength = 0;
        InputState eInput = ExamineInput(*psConnection, &uiLength);
        if (!psConnection->bLost && eInput == kInputComplete) {
            KOR_UINT8 *pbyMessage = static_cast<KOR_UINT8 *>(ZELSRVAllocUserModeMem(uiLength));
            if (pbyMessage == nullptr)
                QUBHandleError("out of memory");
            std::vector<KOR_UINT8> &abyInput = psConnection->abyInput;
            memcpy(pbyMessage, abyInput.data(), uiLength);
            abyInput.erase(abyInput.begin(), abyInput.begin() + static_cast<long>(uiLength));
            psConnection->bHandedUpReplay = psConnection->bReplayNext;
            psConnection->bReplayNext = false;
            sLock.unlock();
            return ReceivedMessage(pbyMessage, uiLength);
        }
        if (psConnection->bLost || psConnection->bEnded || eInput == kInputBad) {
            psConnection->bLost = true;
            return DisconnectedMessage();
        }
        // Not ready yet: wait on this connection alone.
        int iFD = psConnection->iFD;
        sLock.unlock();
        struct pollfd sPoll = {iFD, POLLIN, 0};
        poll(&sPoll, 1, -1);
        sLock.lock();
        FillInput(*psConnection);
    }
}

KOR_BOOL QUBTransSendDroppableMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    return SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        if (sTo.bLost || QueueFull(sTo))
            return false;
        DumpSent(sMessage);
        return SendToTableConnection(sState, sTo, sMessage);
    });
}

KOR_BOOL QUBTransSendEvent(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage, QUB_CLIENT sCause,
                           KOR_BOOL *pbHeldUp)
{
    if (pbHeldUp)
        *pbHeldUp = KOR_FALSE;
    return SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        if (sTo.bLost)
            return false;
        DumpSent(sMessage);
        bool bCaused = sCause != 0 && sCause != sTo.sClient;
        if (!SendToTableConnection(sState, sTo, sMessage, bCaused, true))
            return false;
        if (bCaused && sTo.uiCausedBytes > kMaxQueuedBytes && HoldUpLocked(sCause, sState, sTo) &&
            pbHeldUp)
            *pbHeldUp = KOR_TRUE;
        return true;
    });
}

KOR_BOOL QUBTransPostpone(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest, int iMaxMs)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = FindLocked(sState, sConnection);
    if (psConnection == nullptr || psConnection->bLost || sRequest.ui32Length == 0)
        return KOR_FALSE;
    int64_t iNow = NowMs();
    int64_t iFirst = psConnection->bHandedUpReplay ? psConnection->iFirstPostponedMs : iNow;
    if (iNow - iFirst >= iMaxMs)
        return KOR_FALSE;
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sRequest.pvMessage);
    std::vector<KOR_UINT8> &abyInput = psConnection->abyInput;
    abyInput.insert(abyInput.begin(), pby, pby + sRequest.ui32Length);
    psConnection->bHandedUpReplay = false;
    psConnection->bReplayNext = true;
    psConnection->bPostponed = true;
    psConnection->iFirstPostponedMs = iFirst;
    psConnection->iPostponedUntilMs = iFirst + iMaxMs;
    return KOR_TRUE;
}

void QUBTransResumePostponed(void)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    bool bAny = false;
    for (auto &psConnection : sState.apsConnections) {
        bAny = bAny || psConnection->bPostponed;
        psConnection->bPostponed = false;
    }
    if (bAny)
        WakeLocked(sState);
}

KOR_BOOL QUBTransSendMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    return SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        DumpSent(sMessage);
        return SendToTableConnection(sState, sTo, sMessage);
    });
}

void QUBTransClose(QUB_CONNECTION sConnection)
{
    ServerState &sState = State();
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        for (auto it = sState.apsConnections.begin(); it != sState.apsConnections.end(); ++it) {
            if ((*it)->iFD == sConnection) {
                CloseConnectionLocked(sState, *it);
                sState.apsConnections.erase(it);
                return;
            }
        }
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
    for (auto &psConnection : sState.apsConnections)
        CloseConnectionLocked(sState, psConnection);
    sState.apsConnections.clear();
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
    if (sState.iWakeFD >= 0) {
        close(sState.iWakeFD);
        sState.iWakeFD = -1;
    }
    ReleaseSocketLock();
}

}  // extern "C"
