// Transport: the server's listening socket, its connections, hold-ups and
// postponed requests. What a connection has to send waits in its SendQueue.
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "errhandling.h"
#include "hexdump.h"
#include "protocol_table.h"
#include "send_queue.h"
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
// dropped are, and a PROPERTY_NOTIFY replaces one queued for the same window,
// atom and namespace.
const size_t kMarkBytes = kMaxQueuedBytes / 4;
// A receiver that has held clients up for this long on end is dropped as not
// keeping up.
const int64_t kHoldDeadlineMs = 5000;
const int kAcceptBackoffMs = 100;
// An answer whose descriptor could not be copied is tried again at this
// pace at first.
const int64_t kCopyRetryMs = 20;
// A postponed answer waits for room to hold its descriptor: its queue
// holding fewer than it may, and a descriptor to hold the copy in.
const KOR_UINT32 kWaitRoom = 1u << 16;

int64_t NowMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

std::atomic<void (*)(const char *, ...)> pfnLogger{nullptr};

template <typename... Args>
void Log(const char *pszFormat, Args... args)
{
    if (auto pfnLog = pfnLogger.load())
        pfnLog(pszFormat, args...);
}

// ---- descriptors kept for queued copies ----------------------------------------

// The descriptors that send queues may hold copies in, held open as
// placeholders (of "/", O_PATH) so that nothing else takes them: one for
// each connection, and a share of QUB_TRANS_QUEUE_FD_SHARE for all. A copy
// is made onto a placeholder, and turned back into one when it goes, so
// that neither ever leaves the descriptor table free for another to take.
class Spares {
public:
    Spares() = default;
    Spares(const Spares &) = delete;
    Spares &operator=(const Spares &) = delete;

    // A new placeholder, or -1.
    int Make()
    {
        if (m_iSource < 0)
            m_iSource = open("/", O_PATH | O_CLOEXEC);
        return m_iSource < 0 ? -1 : fcntl(m_iSource, F_DUPFD_CLOEXEC, 0);
    }
    // Fills the share, as far as the descriptor table lets it; nothing once
    // it is full.
    void MakeShare()
    {
        while (m_uiShareHeld < QUB_TRANS_QUEUE_FD_SHARE) {
            int iSpare = Make();
            if (iSpare < 0)
                break;
            m_aiShared.push_back(iSpare);
            m_uiShareHeld++;
        }
    }
    // A placeholder of the share, or -1 when all are in use.
    int TakeShared()
    {
        if (m_aiShared.empty())
            return -1;
        int iSpare = m_aiShared.back();
        m_aiShared.pop_back();
        return iSpare;
    }
    // A placeholder of the share back, untouched.
    void PutBackShared(int iSpare) { m_aiShared.push_back(iSpare); }
    // A copy made onto a placeholder of the share goes.
    void GiveShared(int iCopy)
    {
        if (Empty(iCopy))
            m_aiShared.push_back(iCopy);
        else
            m_uiShareHeld--;
    }
    // A copy of iFD onto the placeholder iSpare; false (errno) when none
    // can be made, and the placeholder stays.
    static bool CopyOnto(int iFD, int iSpare)
    {
        int iResult;
        do {
            iResult = dup3(iFD, iSpare, O_CLOEXEC);
        } while (iResult < 0 && (errno == EINTR || errno == EBUSY));
        return iResult >= 0;
    }
    // The copy (or placeholder) iFD is a placeholder again: false when it
    // could not be made one and was closed instead.
    bool Empty(int iFD)
    {
        if (CopyOnto(m_iSource, iFD))
            return true;
        close(iFD);
        return false;
    }
    unsigned int ShareHeld() const { return m_uiShareHeld; }
    // Placeholders of the share not in use.
    size_t SharedFree() const { return m_aiShared.size(); }
    // Once no connection is left.
    void CloseAll()
    {
        for (int iSpare : m_aiShared)
            close(iSpare);
        m_aiShared.clear();
        m_uiShareHeld = 0;
        if (m_iSource >= 0)
            close(m_iSource);
        m_iSource = -1;
    }

private:
    int m_iSource = -1;
    std::vector<int> m_aiShared;   // placeholders of the share not in use
    unsigned int m_uiShareHeld = 0;  // of the share: placeholders and copies
};

// ---- what sends cost the kernel -------------------------------------------------

// What a sendmsg() that took so many bytes adds to a socket's unread memory
// (SIOCOUTQ) until its peer has read them: the kernel's buffers with their
// overhead, which follow from the length. Measured once for each length on
// a socket pair of the server's own that nobody reads.
class SendCosts {
public:
    SendCosts() = default;
    SendCosts(const SendCosts &) = delete;
    SendCosts &operator=(const SendCosts &) = delete;

    // The pair, held open from the first connection (or the bind) on.
    void Open()
    {
        if (m_aiPair[0] < 0 &&
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_aiPair) != 0)
            m_aiPair[0] = m_aiPair[1] = -1;
    }
    void Close()
    {
        for (int &iFD : m_aiPair) {
            if (iFD >= 0)
                close(iFD);
            iFD = -1;
        }
        m_aCosts.clear();
    }
    // -1 when it cannot be told.
    long Of(size_t uiBytes)
    {
        auto it = m_aCosts.find(uiBytes);
        if (it != m_aCosts.end())
            return it->second;
        long iCost = Measure(uiBytes);
        if (iCost < 0)
            return iCost;
        if (m_aCosts.size() >= kMaxKept)
            m_aCosts.clear();
        m_aCosts.emplace(uiBytes, iCost);
        return iCost;
    }

private:
    static constexpr size_t kMaxKept = 4096;
    static constexpr size_t kBlock = 64 * 1024;

    long Unread() const
    {
        int iUnread = 0;
        return ioctl(m_aiPair[0], SIOCOUTQ, &iUnread) == 0 ? iUnread : -1;
    }
    void Drain()
    {
        static KOR_UINT8 abySink[kBlock];
        while (recv(m_aiPair[1], abySink, sizeof(abySink), MSG_DONTWAIT) > 0) {
        }
    }
    long Measure(size_t uiBytes)
    {
        static const KOR_UINT8 abyZeros[kBlock] = {};
        if (m_aiPair[0] < 0)
            return -1;
        long iCost = 0;
        while (uiBytes > 0) {
            struct iovec asVectors[SendQueue::kMaxSendBytes / kBlock];
            size_t uiCount = 0, uiWant = 0;
            while (uiCount < sizeof(asVectors) / sizeof(asVectors[0]) && uiWant < uiBytes) {
                size_t uiTake = std::min(kBlock, uiBytes - uiWant);
                asVectors[uiCount++] = {const_cast<KOR_UINT8 *>(abyZeros), uiTake};
                uiWant += uiTake;
            }
            long iBefore = Unread();
            ssize_t iTook = SendVectors(m_aiPair[0], asVectors, uiCount, -1,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            long iAfter = Unread();
            Drain();
            if (iTook <= 0 || iBefore < 0 || iAfter < iBefore)
                return -1;
            iCost += iAfter - iBefore;
            uiBytes -= static_cast<size_t>(iTook);
        }
        return iCost;
    }

    int m_aiPair[2] = {-1, -1};
    std::unordered_map<size_t, long> m_aCosts;
};

// The answer that takes the place of a descriptor answer that cannot be
// passed in time.
const std::vector<KOR_UINT8> &BadAllocAnswer()
{
    static const std::vector<KOR_UINT8> aby = [] {
        QUB_MESSAGE sError = QUBProtoError(QUB_ERROR_BAD_ALLOC);
        const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sError.pvMessage);
        std::vector<KOR_UINT8> abyError(pby, pby + sError.ui32Length);
        QUBProtoFreeMessage(sError);
        return abyError;
    }();
    return aby;
}

// ---- connections ------------------------------------------------------------

struct ServerState;

struct Connection : QueueIO {
    explicit Connection(ServerState &sState) : m_sState(sState) {}

    int iFD = -1;
    QUB_CLIENT sClient = 0;
    std::vector<KOR_UINT8> abyInput;  // bytes received, not yet handed up
    // When the bytes of abyInput arrived: for each read, where its bytes
    // end in abyInput and when it was made.
    std::deque<std::pair<size_t, int64_t>> asArrived;
    int64_t iServedArrivedMs = -1;  // when the request last handed up arrived
    bool bEnded = false;              // the peer closed or failed
    bool bLost = false;               // dropped: gone, bad opcode, not reading or too far behind
    std::string sDropped;             // why the server dropped it, until that is logged
    SendQueue sQueue{*this};
    // The descriptor kept for this connection's first queued copy: a
    // placeholder, or that copy (bOwnInUse); -1 when none could be made.
    int iOwnSpare = -1;
    bool bOwnInUse = false;
    // The receivers this connection's requests are held up for; it is not
    // read while any is left.
    std::vector<int> aiHeldUpBy;
    unsigned int uiHolding = 0;  // connections held up for this one
    int64_t iHoldingSinceMs = 0;  // since when it has held any
    // A request handed back (QUBTransPostpone): not read until resumed or
    // until iPostponedUntilMs; the request is the next one handed up.
    bool bPostponed = false;
    KOR_UINT32 ui32WaitFor = 0;
    int64_t iPostponedUntilMs = 0;
    int64_t iFirstPostponedMs = 0;
    bool bReplayNext = false;    // the next request handed up is the postponed one
    bool bHandedUpReplay = false;  // the last request handed up was
    // What the last answer that could not be sent waits for (kWaitRoom, or
    // 0: only time).
    KOR_UINT32 ui32LaterWaitFor = 0;
    int iSendError = 0;  // errno of the last sendmsg() that failed
    int iWatched = -1;   // the events the wait set watches it for; -1: not in the set

    ssize_t Send(const struct iovec *psVectors, size_t uiCount, int iPassFD) override;
    long Unread() override
    {
        int iUnread = 0;
        return ioctl(iFD, SIOCOUTQ, &iUnread) == 0 ? iUnread : -1;
    }
    long Cost(size_t uiBytes) override;
    int Duplicate(int iPassFD) override;
    void Close(int iHeldFD) override;
    int64_t NowMs() override { return qubtrans::NowMs(); }
    void AnsweredInstead(int64_t iWaitedMs) override
    {
        Log("[Client %u] connection %d: answered BAD_ALLOC after %lld ms: a descriptor could not "
            "be passed (too many descriptors in flight for this user)\n",
            static_cast<unsigned>(sClient), iFD, static_cast<long long>(iWaitedMs));
    }
    // Gives everything back: the queue's copies and this connection's spare.
    void ClearQueue()
    {
        sQueue.Clear();
        if (iOwnSpare >= 0)
            close(iOwnSpare);
        iOwnSpare = -1;
    }
    // A postponed answer that waits for room to hold its descriptor.
    bool AwaitsRoom() const { return bPostponed && (ui32WaitFor & kWaitRoom) != 0; }

private:
    ServerState &m_sState;
};

struct ServerState {
    std::mutex sMutex;  // in the server, taken last but for the atom lock (qub/server/server.h)
    int iListeningSocket = -1;
    bool bBound = false;
    dev_t uiBoundDev = 0;
    ino_t uiBoundIno = 0;
    int iWakeFD = -1;
    // The main loop's wait set: the wake descriptor, the listening socket
    // and each connection, changed only when what it is watched for does.
    int iWaitSetFD = -1;
    int iListenWatched = -1;
    std::vector<struct epoll_event> asEvents;  // the main loop's alone
    bool bAcceptBackoff = false;
    Spares sSpares;
    SendCosts sCosts;
    // Postponed answers that wait for a placeholder of the share, first come
    // first served.
    std::deque<Connection *> apsAwaitingRoom;
    RefusedPasses sRefusals;
    std::vector<std::unique_ptr<Connection>> apsConnections;  // accept order
    // The same by descriptor, and the first of each client id, so that a
    // request or a send finds its connection at once however many there are.
    std::unordered_map<int, Connection *> aByFD;
    std::unordered_map<QUB_CLIENT, Connection *> aByClient;
};

ServerState &State()
{
    static ServerState *psState = new ServerState;
    return *psState;
}

Connection *FindLocked(ServerState &sState, int iFD)
{
    auto it = sState.aByFD.find(iFD);
    return it == sState.aByFD.end() ? nullptr : it->second;
}

// The key of a PROPERTY_NOTIFY event message in a namespace; false for any
// other message.
bool NoticeKeyOf(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Namespace, NoticeKey *psKey)
{
    QUB_EVENT sEvent;
    if (sMessage.iFD >= 0 || !QUBProtoMessageIsEvent(sMessage, &sEvent) ||
        sEvent.eType != QUB_EVENT_PROPERTY_NOTIFY)
        return false;
    *psKey = static_cast<NoticeKey>(ui8Namespace) << 48 |
             static_cast<NoticeKey>(sEvent.sWindow & 0xffffu) << 32 | sEvent.uiEventData;
    return true;
}

// Watches iFD for iWant (epoll events; -1: not at all), as *piHave says it
// is now.
void WatchLocked(ServerState &sState, int iFD, int iWant, int *piHave)
{
    if (iWant == *piHave)
        return;
    struct epoll_event sEvent = {};
    sEvent.events = iWant < 0 ? 0 : static_cast<uint32_t>(iWant);
    sEvent.data.fd = iFD;
    int iOp = *piHave < 0 ? EPOLL_CTL_ADD : iWant < 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    // Taking out a descriptor already closed is no fault.
    if (epoll_ctl(sState.iWaitSetFD, iOp, iFD, &sEvent) != 0 && iOp != EPOLL_CTL_DEL)
        QUBHandleErrorErrno("calling epoll_ctl()");
    *piHave = iWant;
}

// The wait set and the wake descriptor in it, made once.
void OpenWaitSetLocked(ServerState &sState)
{
    if (sState.iWakeFD < 0)
        sState.iWakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sState.iWaitSetFD >= 0)
        return;
    sState.iWaitSetFD = epoll_create1(EPOLL_CLOEXEC);
    if (sState.iWaitSetFD < 0 || sState.iWakeFD < 0)
        QUBHandleErrorErrno("making the main loop's wait set");
    int iWakeWatched = -1;
    WatchLocked(sState, sState.iWakeFD, EPOLLIN, &iWakeWatched);
    sState.iListenWatched = -1;
}

// Closes the wait set; connections in it must be gone already.
void CloseWaitSetLocked(ServerState &sState)
{
    if (sState.iWaitSetFD >= 0)
        close(sState.iWaitSetFD);
    sState.iWaitSetFD = -1;
    sState.iListenWatched = -1;
}

void WakeLocked(ServerState &sState)
{
    if (sState.iWakeFD >= 0) {
        uint64_t ui64One = 1;
        ssize_t iIgnored = write(sState.iWakeFD, &ui64One, sizeof(ui64One));
        (void)iIgnored;
    }
}

ssize_t Connection::Send(const struct iovec *psVectors, size_t uiCount, int iPassFD)
{
    ssize_t iSent = SendVectors(iFD, psVectors, uiCount, iPassFD, MSG_DONTWAIT | MSG_NOSIGNAL);
    int iError = errno;
    if (iSent < 0)
        iSendError = iError;
    if (iPassFD >= 0) {
        if (iSent >= 0)
            m_sState.sRefusals.Passed();
        else if (iError == ETOOMANYREFS)
            m_sState.sRefusals.Refused(qubtrans::NowMs());
    }
    errno = iError;
    return iSent;
}

long Connection::Cost(size_t uiBytes)
{
    return m_sState.sCosts.Of(uiBytes);
}

int Connection::Duplicate(int iPassFD)
{
    if (iOwnSpare >= 0 && !bOwnInUse) {
        if (!Spares::CopyOnto(iPassFD, iOwnSpare))
            return -1;
        bOwnInUse = true;
        return iOwnSpare;
    }
    int iSpare = m_sState.sSpares.TakeShared();
    if (iSpare < 0) {
        errno = ENOBUFS;
        return -1;
    }
    if (!Spares::CopyOnto(iPassFD, iSpare)) {
        m_sState.sSpares.PutBackShared(iSpare);
        return -1;
    }
    return iSpare;
}

void Connection::Close(int iHeldFD)
{
    if (iHeldFD != iOwnSpare) {
        m_sState.sSpares.GiveShared(iHeldFD);
        // Answers that wait for it are let go in the main loop's turn.
        if (!m_sState.apsAwaitingRoom.empty())
            WakeLocked(m_sState);
        return;
    }
    bOwnInUse = false;
    if (!m_sState.sSpares.Empty(iHeldFD))
        iOwnSpare = -1;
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

// The server drops a connection: everything it holds goes, and why (none
// for a peer that has gone by itself) is told when its loss is handed up.
void MarkLostLocked(ServerState &sState, Connection &sConnection, const std::string &sWhy)
{
    if (!sConnection.bLost && sConnection.sDropped.empty())
        sConnection.sDropped = sWhy;
    sConnection.bLost = true;
    sConnection.ClearQueue();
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
        if (sReceiver.uiHolding++ == 0)
            sReceiver.iHoldingSinceMs = NowMs();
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
        sConnection.asArrived.emplace_back(sConnection.abyInput.size(), NowMs());
        return;
    }
    sConnection.abyInput.resize(uiOld);
    if (iGot == 0)
        sConnection.bEnded = true;
    else if (iError != EAGAIN && iError != EWOULDBLOCK)
        sConnection.bEnded = true;  // any receive failure ends this peer only
}

// When the request of the first uiLength bytes of the input arrived (the
// read that brought its last byte); they leave the record.
int64_t TakeArrival(Connection &sConnection, size_t uiLength)
{
    int64_t iArrived = -1;
    for (auto &sRead : sConnection.asArrived) {
        if (iArrived < 0 && sRead.first >= uiLength)
            iArrived = sRead.second;
        sRead.first = sRead.first > uiLength ? sRead.first - uiLength : 0;
    }
    while (!sConnection.asArrived.empty() && sConnection.asArrived.front().first == 0)
        sConnection.asArrived.pop_front();
    return iArrived >= 0 ? iArrived : NowMs();
}

// Room for one more answer's descriptor to wait in the queue: it holds fewer
// than it may, and its own placeholder or one of the share is free.
bool RoomForAnswerLocked(const ServerState &sState, const Connection &sConnection)
{
    return sConnection.sQueue.HeldDescriptors() < QUB_TRANS_MAX_QUEUED_FDS &&
           ((sConnection.iOwnSpare >= 0 && !sConnection.bOwnInUse) ||
            sState.sSpares.SharedFree() > 0);
}

void ResumeLocked(ServerState &sState, Connection &sConnection)
{
    sConnection.bPostponed = false;
    WakeLocked(sState);
}

// Postponed answers that wait for a placeholder of the share are let go, in
// the order they began to wait, as many as are free.
void ResumeAwaitingRoomLocked(ServerState &sState)
{
    size_t uiFree = sState.sSpares.SharedFree();
    std::deque<Connection *> &apsWaiting = sState.apsAwaitingRoom;
    for (auto it = apsWaiting.begin(); it != apsWaiting.end() && uiFree > 0;) {
        Connection &sConnection = **it;
        if (!sConnection.AwaitsRoom() || sConnection.bLost) {
            it = apsWaiting.erase(it);
        } else if (RoomForAnswerLocked(sState, sConnection)) {
            ResumeLocked(sState, sConnection);
            it = apsWaiting.erase(it);
            uiFree--;
        } else {
            ++it;  // its own queue holds all it may: its sends let it go
        }
    }
}

// A receiver back at the mark lets those it held up be read again.
void CheckHoldingLocked(ServerState &sState, Connection &sConnection)
{
    if (sConnection.uiHolding > 0 && sConnection.sQueue.CausedCounted() <= kMarkBytes)
        ReleaseHeldUpLocked(sState, sConnection);
}

// What follows a send or a flush: the loss of the peer (a peer that has
// gone is not dropped), hold-ups, an answer that waited for its own
// placeholder (one that waits for the share waits its turn).
bool AfterSendLocked(ServerState &sState, Connection &sConnection, bool bSent)
{
    if (!bSent) {
        int iError = sConnection.iSendError;
        if (iError == EPIPE || iError == ECONNRESET)
            MarkLostLocked(sState, sConnection, std::string());
        else
            MarkLostLocked(sState, sConnection,
                           std::string("sending to it failed (") + strerror(iError) + ")");
        return false;
    }
    CheckHoldingLocked(sState, sConnection);
    if (sConnection.AwaitsRoom() &&
        sConnection.sQueue.HeldDescriptors() < QUB_TRANS_MAX_QUEUED_FDS &&
        sConnection.iOwnSpare >= 0 && !sConnection.bOwnInUse)
        ResumeLocked(sState, sConnection);
    return true;
}

// Sends queued bytes until the socket is full or the front has to wait.
// False when the peer is lost.
bool FlushLocked(ServerState &sState, Connection &sConnection)
{
    return AfterSendLocked(sState, sConnection, sConnection.sQueue.Flush());
}

// A front that waits for its reader or was refused, and when to look again.
bool TimedWait(const Connection &sConnection)
{
    SendQueue::Wait eWait = sConnection.sQueue.Waiting();
    return !sConnection.bLost &&
           (eWait == SendQueue::kAwaitingRead || eWait == SendQueue::kRefused);
}

bool Refused(const Connection &sConnection)
{
    return !sConnection.bLost && sConnection.sQueue.Waiting() == SendQueue::kRefused;
}

// A receiver that has held clients up for the deadline on end is dropped,
// whether it reads or not; those it held are read again.
void CheckDeadlineLocked(ServerState &sState, Connection &sReceiver, int64_t iNow)
{
    if (sReceiver.uiHolding > 0 && !sReceiver.bLost &&
        iNow - sReceiver.iHoldingSinceMs >= kHoldDeadlineMs)
        MarkLostLocked(sState, sReceiver, "it held other clients up for 5 s on end");
}

bool QueueFull(const Connection &sConnection)
{
    return sConnection.sQueue.Counted() > kMarkBytes;
}

// A server send never blocks: what cannot go out now waits in the
// connection's queue. bCaused marks an event that another client's request
// made: it never costs the receiver its connection. psNoticeKey marks a
// PROPERTY_NOTIFY of the server's: in a full queue it takes the place of the
// last one queued under the same key, when that has not begun to go out, so
// that the receiver learns of the latest change, from the latest writer,
// after whatever came between. A message with a descriptor that has to wait
// and may not be held is not sent (kNoRoom; *ppszWhy tells why, and the
// connection what it waits for); one that is held goes out as BAD_ALLOC if
// the kernel will not pass its descriptor before the request being served
// has waited QUB_TRANS_ANSWER_WAIT_MS since it arrived.
SendQueue::Result SendToTableConnection(ServerState &sState, Connection &sConnection,
                                       const QUB_MESSAGE &sMessage, bool bCaused = false,
                                       const NoticeKey *psNoticeKey = nullptr,
                                       const char **ppszWhy = nullptr)
{
    if (sConnection.bLost)
        return SendQueue::kLost;
    Outgoing sOut;
    sOut.pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    sOut.uiLength = sMessage.ui32Length;
    sOut.iFD = sMessage.iFD;
    sOut.bCaused = bCaused;
    sOut.psKey = psNoticeKey;
    sOut.bReplaceable = psNoticeKey != nullptr && QueueFull(sConnection);
    // Past its own limit of bytes the client is dropped.
    if (!bCaused && sConnection.sQueue.OwnCountedWith(sOut) > kMaxQueuedBytes) {
        MarkLostLocked(sState, sConnection,
                       "more than 1 MiB of its own replies and events unread");
        return SendQueue::kLost;
    }
    if (sOut.iFD >= 0) {
        if (sConnection.sQueue.HeldDescriptors() >= QUB_TRANS_MAX_QUEUED_FDS) {
            // Behind in reading its descriptors, the client is dropped;
            // answers that wait for anything else hold this one back.
            if (sConnection.sQueue.InFlightFull()) {
                MarkLostLocked(sState, sConnection,
                               "behind in reading its descriptors (32 passed and unread, "
                               "32 more waiting, and it asked for another)");
                return SendQueue::kLost;
            }
            if (ppszWhy != nullptr)
                *ppszWhy = "the answers before it wait to go out";
            sConnection.ui32LaterWaitFor = kWaitRoom;
            return SendQueue::kNoRoom;
        }
        sOut.iAskedMs = sConnection.iServedArrivedMs >= 0 ? sConnection.iServedArrivedMs : NowMs();
        sOut.pbyInstead = BadAllocAnswer().data();
        sOut.uiInsteadLength = BadAllocAnswer().size();
    }
    SendQueue::Result eResult = sConnection.sQueue.Put(sOut);
    if (eResult == SendQueue::kNoRoom) {
        bool bNoSpare = errno == ENOBUFS;
        if (ppszWhy != nullptr)
            *ppszWhy = bNoSpare ? "the descriptors kept for queued answers are in use"
                                : "a descriptor could not be copied";
        sConnection.ui32LaterWaitFor = bNoSpare ? kWaitRoom : 0;
        return eResult;
    }
    if (!AfterSendLocked(sState, sConnection, eResult == SendQueue::kSent))
        return SendQueue::kLost;
    if (!sConnection.sQueue.Empty())
        WakeLocked(sState);
    return SendQueue::kSent;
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

void CloseConnectionLocked(ServerState &sState, std::unique_ptr<Connection> &psConnection)
{
    // Out of the wait set before it is closed: a copy of the descriptor
    // elsewhere would keep it there.
    if (sState.iWaitSetFD >= 0)
        WatchLocked(sState, psConnection->iFD, -1, &psConnection->iWatched);
    sState.aByFD.erase(psConnection->iFD);
    auto itClient = sState.aByClient.find(psConnection->sClient);
    if (itClient != sState.aByClient.end() && itClient->second == psConnection.get()) {
        sState.aByClient.erase(itClient);
        for (auto &psOther : sState.apsConnections)
            if (psOther != psConnection && psOther->sClient == psConnection->sClient) {
                sState.aByClient.emplace(psOther->sClient, psOther.get());
                break;
            }
    }
    std::deque<Connection *> &apsWaiting = sState.apsAwaitingRoom;
    apsWaiting.erase(std::remove(apsWaiting.begin(), apsWaiting.end(), psConnection.get()),
                     apsWaiting.end());
    ReleaseHeldUpLocked(sState, *psConnection);
    ForgetHoldsLocked(sState, *psConnection);
    psConnection->ClearQueue();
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
    CloseWaitSetLocked(sState);
    sState.bBound = false;
    sState.bAcceptBackoff = false;
    sState.sRefusals = RefusedPasses();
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
    sState.sSpares.MakeShare();
    sState.sCosts.Open();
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
        int iTimeout = -1;
        {
            std::lock_guard<std::mutex> sLock(sState.sMutex);
            OpenWaitSetLocked(sState);
            int iListenFor = sState.bAcceptBackoff ? -1 : static_cast<int>(EPOLLIN);
            if (sState.iListeningSocket >= 0)
                WatchLocked(sState, sState.iListeningSocket, iListenFor, &sState.iListenWatched);
            if (sState.bAcceptBackoff)
                iTimeout = kAcceptBackoffMs;
            int64_t iNow = NowMs();
            auto Within = [&iTimeout](int64_t iMs) {
                int iWait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(iMs, INT32_MAX)));
                if (iTimeout < 0 || iWait < iTimeout)
                    iTimeout = iWait;
            };
            bool bAnyRefused = false;
            for (auto &psConnection : sState.apsConnections) {
                Connection &sConnection = *psConnection;
                bAnyRefused = bAnyRefused || Refused(sConnection);
                if (IsReady(sConnection))
                    iTimeout = 0;
                // A paused connection is watched for its hang-up alone (the
                // set always tells that); a lost one is not watched. What a
                // connection is watched for changes seldom: one with a
                // request to hand up stays watched for more.
                int iEvents = sConnection.bLost       ? -1
                              : Paused(sConnection) ? 0
                                                    : static_cast<int>(EPOLLIN);
                if (iEvents >= 0 && sConnection.sQueue.Waiting() == SendQueue::kKernelFull)
                    iEvents |= EPOLLOUT;
                if (TimedWait(sConnection))
                    Within(sConnection.sQueue.NextLookMs() - iNow);
                if (sConnection.uiHolding > 0)
                    Within(sConnection.iHoldingSinceMs + kHoldDeadlineMs - iNow);
                if (sConnection.bPostponed)
                    Within(sConnection.iPostponedUntilMs - iNow);
                WatchLocked(sState, sConnection.iFD, iEvents, &sConnection.iWatched);
            }
            if (bAnyRefused)
                Within(sState.sRefusals.NextTryMs(iNow) - iNow);
            sState.asEvents.resize(sState.apsConnections.size() + 2);
        }

        int iResult = epoll_wait(sState.iWaitSetFD, sState.asEvents.data(),
                                 static_cast<int>(sState.asEvents.size()), iTimeout);
        if (iResult < 0) {
            if (errno == EINTR)
                continue;
            QUBHandleErrorErrno("calling epoll_wait()");
        }

        std::lock_guard<std::mutex> sLock(sState.sMutex);
        sState.bAcceptBackoff = false;
        bool bAccept = false;
        // The table changes on this thread only: a descriptor in the set is
        // the connection of the table that has it.
        int64_t iNow = NowMs();
        for (int i = 0; i < iResult; i++) {
            int iFD = sState.asEvents[i].data.fd;
            uint32_t uiRevents = sState.asEvents[i].events;
            if (iFD == sState.iWakeFD) {
                uint64_t ui64Count;
                ssize_t iIgnored = read(sState.iWakeFD, &ui64Count, sizeof(ui64Count));
                (void)iIgnored;
                continue;
            }
            if (iFD == sState.iListeningSocket) {
                bAccept = (uiRevents & EPOLLIN) != 0;
                continue;
            }
            Connection *psConnection = FindLocked(sState, iFD);
            if (psConnection == nullptr)
                continue;
            Connection &sConnection = *psConnection;
            if (uiRevents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
                sConnection.sQueue.Writable();
                FlushLocked(sState, sConnection);
            }
            // A paused peer that has gone is let go at once: its requests
            // could not be answered anyway.
            if ((uiRevents & (EPOLLHUP | EPOLLERR)) && Paused(sConnection) && !sConnection.bLost)
                MarkLostLocked(sState, sConnection, "it hung up while its requests waited");
            else if (uiRevents & (EPOLLIN | EPOLLHUP | EPOLLERR))
                FillInput(sConnection);
        }
        for (auto &psConnection : sState.apsConnections) {
            Connection &sConnection = *psConnection;
            if (TimedWait(sConnection) && iNow >= sConnection.sQueue.NextLookMs())
                FlushLocked(sState, sConnection);
            CheckDeadlineLocked(sState, *psConnection, iNow);
            if (psConnection->bPostponed && iNow >= psConnection->iPostponedUntilMs)
                psConnection->bPostponed = false;
        }
        // Each refused front also goes at its request's deadline, above.
        sState.sRefusals.Retry(
            sState.apsConnections.begin(), sState.apsConnections.end(), iNow,
            [](const std::unique_ptr<Connection> &ps) { return Refused(*ps); },
            [&sState](const std::unique_ptr<Connection> &ps) { FlushLocked(sState, *ps); });
        ResumeAwaitingRoomLocked(sState);

        if (bAccept) {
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
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    std::unique_ptr<Connection> psConnection(new Connection(sState));
    psConnection->iFD = sConnection;
    psConnection->sClient = sClient;
    // Without a spare of its own, its first copy comes from the share.
    psConnection->iOwnSpare = sState.sSpares.Make();
    sState.sSpares.MakeShare();
    sState.sCosts.Open();
    sState.aByFD[sConnection] = psConnection.get();
    sState.aByClient.emplace(sClient, psConnection.get());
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
            psConnection->iServedArrivedMs = TakeArrival(*psConnection, uiLength);
            psConnection->bHandedUpReplay = psConnection->bReplayNext;
            psConnection->bReplayNext = false;
            sLock.unlock();
            return ReceivedMessage(pbyMessage, uiLength);
        }
        if (psConnection->bLost || psConnection->bEnded || eInput == kInputBad) {
            if (!psConnection->bLost && eInput == kInputBad)
                MarkLostLocked(sState, *psConnection,
                               "it sent a byte that starts no request (" +
                                   std::to_string(psConnection->abyInput[0]) + ")");
            psConnection->bLost = true;
            if (!psConnection->sDropped.empty())
                Log("[Client %u] connection %d: dropped: %s\n",
                    static_cast<unsigned>(psConnection->sClient), psConnection->iFD,
                    psConnection->sDropped.c_str());
            psConnection->sDropped.clear();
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
        bool bCaused = sCause != 0 && sCause != sTo.sClient;
        SendQueue::Result eResult = SendToTableConnection(sState, sTo, sMessage, bCaused,
                                                          bPropertyNotice ? &sKey : nullptr);
        if (eResult == SendQueue::kSent && bCaused &&
            sTo.sQueue.CausedCounted() > kMaxQueuedBytes && HoldUpLocked(sCause, sState, sTo) &&
            pbHeldUp)
            *pbHeldUp = KOR_TRUE;
        return eResult;
    }));
}

namespace qubtrans {
namespace {

// Hands the request just handed up back to the connection, first in its
// input, until iUntilMs or a resume for what it waits for.
void PostponeLocked(Connection &sConnection, const QUB_MESSAGE &sRequest, KOR_UINT32 ui32WaitFor,
                    int64_t iFirstMs, int64_t iUntilMs)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sRequest.pvMessage);
    std::vector<KOR_UINT8> &abyInput = sConnection.abyInput;
    abyInput.insert(abyInput.begin(), pby, pby + sRequest.ui32Length);
    for (auto &sRead : sConnection.asArrived)
        sRead.first += sRequest.ui32Length;
    sConnection.asArrived.emplace_front(sRequest.ui32Length, sConnection.iServedArrivedMs);
    sConnection.bHandedUpReplay = false;
    sConnection.bReplayNext = true;
    sConnection.bPostponed = true;
    sConnection.ui32WaitFor = ui32WaitFor;
    sConnection.iFirstPostponedMs = iFirstMs;
    sConnection.iPostponedUntilMs = iUntilMs;
}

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

KOR_BOOL QUBTransPostpone(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest,
                          KOR_UINT32 ui32WaitFor, int iMaxMs)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = PostponableLocked(sState, sConnection, sRequest);
    if (psConnection == nullptr)
        return KOR_FALSE;
    int64_t iNow = NowMs();
    int64_t iFirst = psConnection->bHandedUpReplay ? psConnection->iFirstPostponedMs : iNow;
    if (iNow - iFirst >= iMaxMs)
        return KOR_FALSE;
    PostponeLocked(*psConnection, sRequest, ui32WaitFor, iFirst, iFirst + iMaxMs);
    return KOR_TRUE;
}

KOR_BOOL QUBTransPostponeAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    Connection *psConnection = PostponableLocked(sState, sConnection, sRequest);
    if (psConnection == nullptr)
        return KOR_FALSE;
    int64_t iNow = NowMs();
    int64_t iArrived = psConnection->iServedArrivedMs >= 0 ? psConnection->iServedArrivedMs : iNow;
    int64_t iDeadline = iArrived + QUB_TRANS_ANSWER_WAIT_MS;
    if (iNow >= iDeadline)
        return KOR_FALSE;
    KOR_UINT32 ui32WaitFor = psConnection->ui32LaterWaitFor;
    int64_t iFirst = psConnection->bHandedUpReplay ? psConnection->iFirstPostponedMs : iNow;
    // Room that came since the answer was refused lets it go in the next
    // turn; a copy that failed is tried again at a slowing pace.
    int64_t iUntil = iDeadline;
    if (ui32WaitFor == 0)
        iUntil = std::min(iDeadline, RetryPace::Next(iFirst, iNow, kCopyRetryMs));
    else if (RoomForAnswerLocked(sState, *psConnection))
        iUntil = iNow;
    PostponeLocked(*psConnection, sRequest, ui32WaitFor, iFirst, iUntil);
    std::deque<Connection *> &apsWaiting = sState.apsAwaitingRoom;
    if (ui32WaitFor != 0 &&
        std::find(apsWaiting.begin(), apsWaiting.end(), psConnection) == apsWaiting.end())
        apsWaiting.push_back(psConnection);
    return KOR_TRUE;
}

void QUBTransResumePostponed(KOR_UINT32 ui32WaitFor)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    bool bAny = false;
    for (auto &psConnection : sState.apsConnections) {
        if (psConnection->bPostponed && (psConnection->ui32WaitFor & ui32WaitFor) != 0) {
            psConnection->bPostponed = false;
            bAny = true;
        }
    }
    if (bAny)
        WakeLocked(sState);
}

KOR_BOOL QUBTransSendMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    return QUBTransSendAnswer(sConnection, sMessage, nullptr) == QUB_TRANS_SENT ? KOR_TRUE
                                                                                : KOR_FALSE;
}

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
    return static_cast<int>(std::min<int64_t>(NowMs() - psConnection->iServedArrivedMs, INT_MAX));
}

void QUBTransSetLog(void (*pfnLog)(const char *pszFormat, ...))
{
    pfnLogger.store(pfnLog);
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
    sState.apsAwaitingRoom.clear();
    sState.sSpares.CloseAll();
    sState.sCosts.Close();
    CloseWaitSetLocked(sState);
    if (sState.iWakeFD >= 0) {
        close(sState.iWakeFD);
        sState.iWakeFD = -1;
    }
    ReleaseSocketLock();
}

}  // extern "C"
