// A server connection: its input, what it sends, and its drop.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol_table.h"
#include "server_transport.h"
#include "transport_internal.h"

namespace qubtrans {

namespace {

using qubproto::LengthRule;
using qubproto::MessageLength;
using qubproto::RequestRule;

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

// The length of the request at the front of the input once uiGot more bytes
// at pby (none: as it is) are in; 0 while its header is not all there, or
// for a byte that starts none.
size_t FrontLength(const InputBuffer &sInput, const KOR_UINT8 *pby, size_t uiGot)
{
    KOR_UINT8 abyHeader[256];
    size_t uiHave = std::min(sInput.Size(), sizeof(abyHeader));
    size_t uiMore = std::min(uiGot, sizeof(abyHeader) - uiHave);
    // An empty buffer or read may have no memory at all.
    if (uiHave > 0)
        memcpy(abyHeader, sInput.Data(), uiHave);
    if (uiMore > 0)
        memcpy(abyHeader + uiHave, pby, uiMore);
    uiHave += uiMore;
    if (uiHave == 0)
        return 0;
    LengthRule sRule = RequestRule(abyHeader[0]);
    if (sRule.uiHeader == 0 || uiHave < sRule.uiHeader)
        return 0;
    return MessageLength(sRule, abyHeader);
}

bool RequestBuffered(const Connection &sConnection)
{
    size_t uiLength;
    return ExamineInput(sConnection, &uiLength) != kInputIncomplete;
}

// What follows a send or a flush: the loss of the peer (a peer that has
// gone by itself is not dropped, unless its requests waited), hold-ups, an
// answer that waited for room that is there now.
bool AfterSendLocked(ServerState &sState, Connection &sConnection, bool bSent)
{
    if (!bSent) {
        int iError = sConnection.iSendError;
        if (iError == EPIPE || iError == ECONNRESET)
            MarkLostLocked(sState, sConnection,
                           Paused(sConnection) ? kHungUpWhileWaiting : std::string());
        else
            MarkLostLocked(sState, sConnection,
                           std::string("sending to it failed (") + strerror(iError) + ")");
        return false;
    }
    CheckHoldingLocked(sState, sConnection);
    ResumeIfRoomLocked(sState, sConnection);
    return true;
}

}  // namespace

const char *const kHungUpWhileWaiting = "it hung up while its requests waited";

std::atomic<void (*)(const char *, ...)> pfnLogger{nullptr};

int64_t NowMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

int64_t StartMs()
{
    return NowMs() + 1;
}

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

// ---- the connection's side of its queue -------------------------------------------

Connection::Connection(ServerState &sState, int iSocket, QUB_CLIENT sId, uint64_t uiOrder)
    : uiSerial(uiOrder), iFD(iSocket), sClient(sId), sQueue(*this, &sState.sPasses),
      m_sState(sState)
{
}

ssize_t Connection::Send(const struct iovec *psVectors, size_t uiCount, int iPassFD)
{
    ssize_t iSent = SendVectors(iFD, psVectors, uiCount, iPassFD, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (iSent < 0)
        iSendError = errno;
    return iSent;
}

long Connection::Unread()
{
    int iUnread = 0;
    return ioctl(iFD, SIOCOUTQ, &iUnread) == 0 ? iUnread : -1;
}

long Connection::Cost(size_t uiBytes)
{
    return m_sState.sCosts.Of(uiBytes);
}

// Its own placeholder first, then the one kept for it in the line of
// waiters, then one of the share: while others wait in that line none is
// free (OfferShareLocked), so a newcomer waits behind them.
int Connection::Duplicate(int iPassFD)
{
    int iCopy = -1;
    if (iOwnSpare >= 0 && !bOwnInUse) {
        if (!Spares::CopyOnto(iPassFD, iOwnSpare))
            return -1;
        bOwnInUse = true;
        iCopy = iOwnSpare;
    } else if (iReserved >= 0) {
        if (!Spares::CopyOnto(iPassFD, iReserved))
            return -1;
        iCopy = iReserved;
        iReserved = -1;
    } else {
        int iSpare = m_sState.sSpares.TakeShared();
        if (iSpare < 0) {
            errno = ENOBUFS;
            return -1;
        }
        if (!Spares::CopyOnto(iPassFD, iSpare)) {
            int iError = errno;
            m_sState.sSpares.PutBackShared(iSpare);
            errno = iError;
            return -1;
        }
        iCopy = iSpare;
    }
    LeaveShareWaitersLocked(m_sState, *this);
    return iCopy;
}

void Connection::Close(int iHeldFD)
{
    if (iHeldFD != iOwnSpare) {
        m_sState.sSpares.GiveShared(iHeldFD);
        OfferShareLocked(m_sState);
        return;
    }
    bOwnInUse = false;
    if (!m_sState.sSpares.Empty(iHeldFD))
        iOwnSpare = -1;
}

void Connection::AnsweredInstead(int64_t iWaitedMs)
{
    Log("[Client %u] connection %d: answered BAD_ALLOC after %lld ms: a descriptor could not "
        "be passed (too many descriptors in flight for this user)\n",
        static_cast<unsigned>(sClient), iFD, static_cast<long long>(iWaitedMs));
}

void Connection::ClearQueue()
{
    sQueue.Clear();
    if (iOwnSpare >= 0)
        close(iOwnSpare);
    iOwnSpare = -1;
}

// ---- input ----------------------------------------------------------------------------

// Doubling, so that a request that comes in small reads is copied a few
// times its length in all; but while the buffer holds no more than the
// request at its front, no larger than that request, and to it at once when
// a doubling would come near it. Never past the most an input holds.
size_t InputBuffer::GrownCapacity(size_t uiSize, size_t uiCapacity, size_t uiWhole)
{
    size_t uiGrown = std::max(uiSize, 2 * uiCapacity);
    if (uiWhole >= uiSize && 2 * uiGrown >= uiWhole)
        return uiWhole;
    return std::min(uiGrown, std::max(uiSize, kLargestInput));
}

void InputBuffer::MakeRoom(size_t uiSize, size_t uiWhole)
{
    if (uiSize <= m_aby.capacity()) {
        m_aby.erase(m_aby.begin(), m_aby.begin() + static_cast<long>(m_uiAt));
        m_uiAt = 0;
        return;
    }
    std::vector<KOR_UINT8> abyNew;
    abyNew.reserve(GrownCapacity(uiSize, m_aby.capacity(), uiWhole));
    abyNew.assign(Data(), Data() + Size());
    m_aby.swap(abyNew);
    m_uiAt = 0;
}

void InputBuffer::Append(const KOR_UINT8 *pby, size_t uiLength, size_t uiWhole)
{
    MakeRoom(Size() + uiLength, uiWhole);
    m_aby.insert(m_aby.end(), pby, pby + uiLength);
}

void InputBuffer::Take(size_t uiLength)
{
    m_uiAt += uiLength;
    if (m_uiAt < m_aby.size())
        return;
    m_uiAt = 0;
    if (m_aby.capacity() <= kKeptEmpty)
        m_aby.clear();
    else
        std::vector<KOR_UINT8>().swap(m_aby);
}

void InputBuffer::PutBack(const KOR_UINT8 *pby, size_t uiLength)
{
    if (m_uiAt >= uiLength) {
        m_uiAt -= uiLength;
        memcpy(m_aby.data() + m_uiAt, pby, uiLength);
        return;
    }
    MakeRoom(Size() + uiLength, 0);
    m_aby.insert(m_aby.begin(), pby, pby + uiLength);
}

InputState ExamineInput(const Connection &sConnection, size_t *puiLength)
{
    const InputBuffer &sInput = sConnection.sInput;
    if (sInput.Size() == 0)
        return kInputIncomplete;
    LengthRule sRule = RequestRule(sInput.Data()[0]);
    if (sRule.uiHeader == 0)
        return kInputBad;
    if (sInput.Size() < sRule.uiHeader)
        return kInputIncomplete;
    size_t uiLength = MessageLength(sRule, sInput.Data());
    if (sInput.Size() < uiLength)
        return kInputIncomplete;
    *puiLength = uiLength;
    return kInputComplete;
}

bool Paused(const Connection &sConnection)
{
    return !sConnection.apsHeldUpBy.empty() || sConnection.bPostponed;
}

// A paused connection hands up nothing but its loss.
bool IsReady(const Connection &sConnection)
{
    if (sConnection.bLost)
        return true;
    if (Paused(sConnection))
        return false;
    return sConnection.bEnded || RequestBuffered(sConnection);
}

bool TimedWait(const Connection &sConnection)
{
    SendQueue::Wait eWait = sConnection.sQueue.Waiting();
    return !sConnection.bLost &&
           (eWait == SendQueue::kAwaitingRead || eWait == SendQueue::kRefused);
}

// Reads what is there without blocking, until a whole request is there;
// reads nothing while one already is or while the connection is paused.
// Descriptors sent by a client are never kept.
void FillInputLocked(ServerState &sState, Connection &sConnection)
{
    if (sConnection.bLost || sConnection.bEnded || Paused(sConnection) ||
        RequestBuffered(sConnection))
        return;
    std::vector<KOR_UINT8> &abyChunk = sState.abyReadChunk;
    abyChunk.resize(InputBuffer::kReadChunk);
    const InputBuffer &sInput = sConnection.sInput;
    for (;;) {
        size_t uiRoom =
            std::min(InputBuffer::kReadChunk, InputBuffer::kLargestInput - sInput.Size());
        // The rest of a long request that its buffer has room for is read
        // into that room: what follows waits for the next read, and the
        // buffer need not grow past the request and move what is left of it
        // after each.
        size_t uiWhole = FrontLength(sInput, nullptr, 0);
        if (uiWhole > InputBuffer::kKeptEmpty && sInput.Capacity() >= uiWhole)
            uiRoom = std::min(uiRoom, sInput.Capacity() - sInput.Size());
        std::vector<int> aiFDs;
        bool bTruncated = false;
        ssize_t iGot =
            ReceiveSome(sConnection.iFD, abyChunk.data(), uiRoom, MSG_DONTWAIT, aiFDs, bTruncated);
        int iError = errno;
        CloseAll(aiFDs);
        if (iGot > 0) {
            size_t uiGot = static_cast<size_t>(iGot);
            sConnection.sInput.Append(abyChunk.data(), uiGot,
                                      FrontLength(sInput, abyChunk.data(), uiGot));
            sConnection.iReadMs = StartMs();
            // A read that filled its room may have left more behind.
            if (uiGot < uiRoom || RequestBuffered(sConnection))
                return;
            continue;
        }
        if (iGot == 0)
            sConnection.bEnded = true;
        else if (iError != EAGAIN && iError != EWOULDBLOCK)
            sConnection.bEnded = true;  // any receive failure ends this peer only
        return;
    }
}

// ---- sends and drops -------------------------------------------------------------------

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
    UpdateLocked(sState, sConnection);
}

// Sends queued bytes until the socket is full or the front has to wait.
// False when the peer is lost.
bool FlushLocked(ServerState &sState, Connection &sConnection)
{
    return AfterSendLocked(sState, sConnection, sConnection.sQueue.Flush());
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
                                       const QUB_MESSAGE &sMessage, bool bCaused,
                                       const NoticeKey *psNoticeKey, const char **ppszWhy)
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
        sOut.iAskedMs = sConnection.iServedArrivedMs >= 0 ? sConnection.iServedArrivedMs : StartMs();
        sOut.pbyInstead = BadAllocAnswer().data();
        sOut.uiInsteadLength = BadAllocAnswer().size();
    }
    SendQueue::Result eResult = sConnection.sQueue.Put(sOut);
    if (eResult == SendQueue::kNoRoom) {
        bool bNoSpare = errno == ENOBUFS;
        if (ppszWhy != nullptr)
            *ppszWhy = bNoSpare ? "the descriptors kept for queued answers are in use"
                                : "a descriptor could not be copied";
        sConnection.ui32LaterWaitFor = bNoSpare ? kWaitShare : 0;
        return eResult;
    }
    bool bKept = AfterSendLocked(sState, sConnection, eResult == SendQueue::kSent);
    UpdateLocked(sState, sConnection);
    return bKept ? SendQueue::kSent : SendQueue::kLost;
}

// ---- accept and close -----------------------------------------------------------------

void AcceptLocked(ServerState &sState, int iFD, QUB_CLIENT sClient)
{
    std::unique_ptr<Connection> psConnection(
        new Connection(sState, iFD, sClient, sState.uiNextSerial++));
    // Without a spare of its own, its first copy comes from the share.
    psConnection->iOwnSpare = sState.sSpares.Make();
    sState.sSpares.MakeShare();
    sState.sCosts.Open();
    sState.aByFD[iFD] = psConnection.get();
    sState.aByClient.emplace(sClient, psConnection.get());
    Connection &sConnection = *psConnection;
    sState.apsConnections.push_back(std::move(psConnection));
    UpdateLocked(sState, sConnection);
    // A share made whole again serves those who wait for it.
    OfferShareLocked(sState);
}

void CloseConnectionLocked(ServerState &sState, std::unique_ptr<Connection> &psConnection)
{
    Connection &sConnection = *psConnection;
    // Out of the wait set before it is closed: a copy of the descriptor
    // elsewhere would keep it there.
    ForgetLocked(sState, sConnection);
    LeaveShareWaitersLocked(sState, sConnection);
    sState.aByFD.erase(sConnection.iFD);
    auto itClient = sState.aByClient.find(sConnection.sClient);
    if (itClient != sState.aByClient.end() && itClient->second == &sConnection) {
        sState.aByClient.erase(itClient);
        for (auto &psOther : sState.apsConnections)
            if (psOther != psConnection && psOther->sClient == sConnection.sClient) {
                sState.aByClient.emplace(psOther->sClient, psOther.get());
                break;
            }
    }
    ReleaseHeldUpLocked(sState, sConnection);
    ForgetHoldsLocked(sState, sConnection);
    sConnection.ClearQueue();
    shutdown(sConnection.iFD, SHUT_RDWR);
    close(sConnection.iFD);
}

}  // namespace qubtrans
