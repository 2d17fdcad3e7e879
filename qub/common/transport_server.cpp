// Transport: the server's listening socket, connection table and send queues.
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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
// Replies and events that a slow client has not taken yet; past this it is
// dropped. Events that other clients' requests made do not count: a client
// whose request takes the queue past this with one is not read until the
// queue is back at the mark below.
const size_t kMaxQueuedBytes = 1024 * 1024;
// Over this mark a queue is full for what others send: messages that may be
// dropped are, and a PROPERTY_NOTIFY equal to one still waiting is not queued
// again.
const size_t kFullQueuedBytes = kMaxQueuedBytes / 4;
const int kAcceptBackoffMs = 100;

// ---- state ------------------------------------------------------------------

// A PROPERTY_NOTIFY by sender, window and atom.
typedef KOR_UINT64 NotifyKey;

struct Outgoing {
    std::vector<KOR_UINT8> abyBytes;
    size_t uiSent = 0;
    int iFD = -1;         // our own copy of the descriptor to pass, until it goes out
    bool bCaused = false; // an event made for another client's request
    bool bNotify = false; // a PROPERTY_NOTIFY, waiting under sKey
    NotifyKey sKey = 0;
};

struct Connection {
    int iFD = -1;
    QUB_CLIENT sClient = 0;
    std::vector<KOR_UINT8> abyInput;  // bytes received, not yet handed up
    bool bEnded = false;              // the peer closed or failed
    bool bLost = false;               // dropped: bad opcode or send queue overflow
    std::deque<Outgoing> asQueue;
    size_t uiQueuedBytes = 0;
    size_t uiCausedBytes = 0; // of those, events that others' requests made
    std::unordered_map<NotifyKey, unsigned int> aWaitingNotifies;
    // Connections past the limit that this one's requests made events for;
    // its requests wait until none is left.
    std::vector<int> aiWaitingFor;
    bool bHoldsOthers = false; // some connection waits for this one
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
    sConnection.aWaitingNotifies.clear();
}

// The key of a PROPERTY_NOTIFY event message; false for any other message.
bool NotifyKeyOf(const QUB_MESSAGE &sMessage, NotifyKey *psKey)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    if (sMessage.ui32Length != qubproto::ReplyRule(QUB_OP_EVENT).uiBase || pby[0] != QUB_OP_EVENT ||
        pby[1] != QUB_EVENT_PROPERTY_NOTIFY)
        return false;
    // Sender, window and atom: bytes 2 to 9.
    NotifyKey sKey = 0;
    for (int i = 9; i >= 2; i--)
        sKey = (sKey << 8) | pby[i];
    *psKey = sKey;
    return true;
}

void WakeLocked(ServerState &sState)
{
    if (sState.iWakeFD >= 0) {
        uint64_t ui64One = 1;
        ssize_t iIgnored = write(sState.iWakeFD, &ui64One, sizeof(ui64One));
        (void)iIgnored;
    }
}

// Lets the connections that wait for this one be read again.
void ReleaseWaitersLocked(ServerState &sState, Connection &sConnection)
{
    if (!sConnection.bHoldsOthers)
        return;
    sConnection.bHoldsOthers = false;
    for (auto &psOther : sState.apsConnections) {
        std::vector<int> &ai = psOther->aiWaitingFor;
        ai.erase(std::remove(ai.begin(), ai.end(), sConnection.iFD), ai.end());
    }
    WakeLocked(sState);
}

void MarkLostLocked(ServerState &sState, Connection &sConnection)
{
    sConnection.bLost = true;
    ClearQueue(sConnection);
    ReleaseWaitersLocked(sState, sConnection);
    WakeLocked(sState);
}

// The cause's requests wait until the receiver is back at the mark.
void WaitForLocked(ServerState &sState, QUB_CLIENT sCause, Connection &sReceiver)
{
    for (auto &psCause : sState.apsConnections) {
        if (psCause->sClient != sCause || psCause.get() == &sReceiver)
            continue;
        std::vector<int> &ai = psCause->aiWaitingFor;
        if (std::find(ai.begin(), ai.end(), sReceiver.iFD) == ai.end())
            ai.push_back(sReceiver.iFD);
        sReceiver.bHoldsOthers = true;
        return;
    }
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

bool Waiting(const Connection &sConnection)
{
    return !sConnection.aiWaitingFor.empty();
}

// True when a request, or the loss of the peer, waits to be handed up. A
// connection that waits for another hands up nothing but its loss by a
// fault of its own.
bool IsReady(const Connection &sConnection)
{
    if (sConnection.bLost)
        return true;
    if (Waiting(sConnection))
        return false;
    return sConnection.bEnded || RequestBuffered(sConnection);
}

// Reads what is there without blocking; reads nothing while a whole request
// is already buffered or while the connection waits for another. Descriptors
// sent by a client are never kept.
void FillInput(Connection &sConnection)
{
    if (sConnection.bLost || sConnection.bEnded || Waiting(sConnection) ||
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

// Sends queued bytes until the socket is full. False when the peer is lost.
bool FlushLocked(ServerState &sState, Connection &sConnection)
{
    while (!sConnection.asQueue.empty()) {
        Outgoing &sOut = sConnection.asQueue.front();
        ssize_t iSent = SendSome(sConnection.iFD, sOut.abyBytes.data() + sOut.uiSent,
                                 sOut.abyBytes.size() - sOut.uiSent, sOut.iFD,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            MarkLostLocked(sState, sConnection);
            return false;
        }
        if (sOut.iFD >= 0) {
            close(sOut.iFD);
            sOut.iFD = -1;
        }
        sOut.uiSent += static_cast<size_t>(iSent);
        sConnection.uiQueuedBytes -= static_cast<size_t>(iSent);
        if (sOut.bCaused)
            sConnection.uiCausedBytes -= static_cast<size_t>(iSent);
        if (sOut.uiSent == sOut.abyBytes.size()) {
            if (sOut.bNotify) {
                auto it = sConnection.aWaitingNotifies.find(sOut.sKey);
                if (it != sConnection.aWaitingNotifies.end() && --it->second == 0)
                    sConnection.aWaitingNotifies.erase(it);
            }
            sConnection.asQueue.pop_front();
        }
    }
    if (sConnection.uiQueuedBytes <= kFullQueuedBytes)
        ReleaseWaitersLocked(sState, sConnection);
    return true;
}

bool QueueFull(const Connection &sConnection)
{
    return sConnection.uiQueuedBytes > kFullQueuedBytes;
}

// A server send never blocks: what cannot go out now waits in the
// connection's queue. bCaused marks an event that another client's request
// made: it never costs the receiver its connection.
bool SendToTableConnection(ServerState &sState, Connection &sConnection,
                           const QUB_MESSAGE &sMessage, bool bCaused = false)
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
    sOut.bNotify = NotifyKeyOf(sMessage, &sOut.sKey);
    if (sOut.bNotify)
        sConnection.aWaitingNotifies[sOut.sKey]++;
    sConnection.asQueue.push_back(std::move(sOut));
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
    ReleaseWaitersLocked(sState, *psConnection);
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
            for (auto &psConnection : sState.apsConnections) {
                short iEvents = 0;
                if (IsReady(*psConnection))
                    iTimeout = 0;
                else if (!Waiting(*psConnection))
                    iEvents |= POLLIN;
                if (!psConnection->asQueue.empty())
                    iEvents |= POLLOUT;
                // Nothing to read or send: not even a hang-up wakes the wait.
                asPoll.push_back({iEvents != 0 ? psConnection->iFD : -1, iEvents, 0});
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
        for (size_t i = 0; i < sState.apsConnections.size() && i + 2 < asPoll.size(); i++) {
            Connection &sConnection = *sState.apsConnections[i];
            if (asPoll[i + 2].fd != sConnection.iFD)
                continue;
            short iRevents = asPoll[i + 2].revents;
            // A hang-up of a peer that is not read shows when its queue goes.
            if (iRevents & (POLLOUT | POLLHUP | POLLERR))
                FlushLocked(sState, sConnection);
            if (iRevents & (POLLIN | POLLHUP | POLLERR))
                FillInput(sConnection);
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

KOR_BOOL QUBTransSendEvent(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage, QUB_CLIENT sCause)
{
    return SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        if (sTo.bLost)
            return false;
        NotifyKey sKey;
        // The receiver reads the property anew when it gets the one that waits.
        if (QueueFull(sTo) && NotifyKeyOf(sMessage, &sKey) && sTo.aWaitingNotifies.count(sKey) != 0)
            return true;
        DumpSent(sMessage);
        bool bCaused = sCause != 0 && sCause != sTo.sClient;
        if (!SendToTableConnection(sState, sTo, sMessage, bCaused))
            return false;
        if (bCaused && sTo.uiQueuedBytes > kMaxQueuedBytes)
            WaitForLocked(sState, sCause, sTo);
        return true;
    });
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
