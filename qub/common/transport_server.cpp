// Transport: the server's listening socket, connection table and send queues.
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
// dropped are, and a PROPERTY_NOTIFY replaces one queued for the same window,
// atom and namespace.
const size_t kMarkBytes = kMaxQueuedBytes / 4;
// A receiver that has held clients up for this long on end is dropped as not
// keeping up.
const int64_t kHoldDeadlineMs = 5000;
const int kAcceptBackoffMs = 100;
// What one sendmsg() of a queue takes at most.
const size_t kMaxVectors = IOV_MAX;
const size_t kMaxSendBytes = 256 * 1024;

// ---- send queues ------------------------------------------------------------

// Queued bytes in order, in chunks of a fixed size: beyond its bytes it holds
// at most two chunks' worth, the used part of the first and the free part of
// the last.
class ByteQueue {
    struct Chunk;

public:
    ByteQueue() = default;
    ByteQueue(const ByteQueue &) = delete;
    ByteQueue &operator=(const ByteQueue &) = delete;
    ~ByteQueue() { Clear(); }

    void Append(const KOR_UINT8 *pby, size_t uiLength)
    {
        while (uiLength > 0) {
            if (m_psLast == nullptr || m_uiLastUsed == kChunkBytes) {
                Chunk *psChunk = new Chunk;
                if (m_psLast != nullptr)
                    m_psLast->psNext = psChunk;
                else
                    m_psFirst = psChunk;
                m_psLast = psChunk;
                m_uiLastUsed = 0;
            }
            size_t uiTake = std::min(uiLength, kChunkBytes - m_uiLastUsed);
            memcpy(m_psLast->aby + m_uiLastUsed, pby, uiTake);
            m_uiLastUsed += uiTake;
            pby += uiTake;
            uiLength -= uiTake;
        }
    }
    // Drops the first uiLength bytes.
    void Consume(size_t uiLength)
    {
        while (uiLength > 0) {
            size_t uiEnd = m_psFirst == m_psLast ? m_uiLastUsed : kChunkBytes;
            size_t uiTake = std::min(uiLength, uiEnd - m_uiFirstSent);
            m_uiFirstSent += uiTake;
            uiLength -= uiTake;
            if (m_uiFirstSent == uiEnd)
                DropFirst();
        }
    }
    void Clear()
    {
        while (m_psFirst != nullptr)
            DropFirst();
    }

    // A place in the queue, for gathering what follows it.
    struct Cursor {
        const Chunk *psChunk;
        size_t uiAt;
    };
    Cursor Begin() const { return {m_psFirst, m_uiFirstSent}; }
    // Adds vectors for the uiLength bytes at the cursor, as many as
    // *puiCount may grow to uiMax; moves the cursor past what they cover.
    // The bytes they cover.
    size_t Gather(Cursor &sAt, size_t uiLength, struct iovec *psVectors, size_t *puiCount,
                  size_t uiMax) const
    {
        size_t uiCovered = 0;
        while (uiCovered < uiLength && *puiCount < uiMax) {
            size_t uiEnd = sAt.psChunk == m_psLast ? m_uiLastUsed : kChunkBytes;
            size_t uiTake = std::min(uiLength - uiCovered, uiEnd - sAt.uiAt);
            psVectors[*puiCount].iov_base = const_cast<KOR_UINT8 *>(sAt.psChunk->aby + sAt.uiAt);
            psVectors[*puiCount].iov_len = uiTake;
            (*puiCount)++;
            uiCovered += uiTake;
            sAt.uiAt += uiTake;
            if (sAt.uiAt == uiEnd) {
                sAt.psChunk = sAt.psChunk->psNext;
                sAt.uiAt = 0;
            }
        }
        return uiCovered;
    }

private:
    static const size_t kChunkBytes = 4096 - sizeof(void *);
    struct Chunk {
        Chunk *psNext = nullptr;
        KOR_UINT8 aby[kChunkBytes];
    };
    void DropFirst()
    {
        Chunk *psNext = m_psFirst->psNext;
        delete m_psFirst;
        m_psFirst = psNext;
        m_uiFirstSent = 0;
        if (m_psFirst == nullptr) {
            m_psLast = nullptr;
            m_uiLastUsed = 0;
        }
    }
    Chunk *m_psFirst = nullptr;
    Chunk *m_psLast = nullptr;
    size_t m_uiFirstSent = 0; // of the first chunk
    size_t m_uiLastUsed = 0;  // of the last chunk
};

// A PROPERTY_NOTIFY by namespace, window and atom.
typedef KOR_UINT64 NoticeKey;
constexpr size_t kNoticeBytes = qubproto::ReplyRule(QUB_OP_EVENT).uiBase;

// The send queue in order: runs of plain messages whose bytes are in the
// connection's ByteQueue, a message with a descriptor to pass (its bytes are
// there too) and a notice that may be replaced (its bytes are its own).
// Neighbouring runs of one class are one segment.
struct Segment {
    enum Kind : KOR_UINT8 { kRun, kDescriptor, kNotice };
    Kind eKind = kRun;
    bool bCaused = false; // events made for another client's request
    int iFD = -1;         // our own copy of the descriptor to pass, until it goes out
    size_t uiLength = 0;  // bytes left to send
    NoticeKey sKey = 0;
    KOR_UINT8 abyNotice[kNoticeBytes] = {};
};
typedef std::list<Segment> SendQueue;
// What a segment other than an own run counts against its class beside its
// bytes: its list node and, for a notice, its index entry. An own run always
// has a counted segment or the queue's front beside it, so it counts none.
const size_t kSegmentCharge = 128;
static_assert(sizeof(Segment) + 2 * sizeof(void *) + 64 <= kSegmentCharge,
              "a segment's charge covers its node and its index entry");

size_t ChargeOf(Segment::Kind eKind, bool bCaused)
{
    return eKind != Segment::kRun || bCaused ? kSegmentCharge : 0;
}

struct Connection {
    int iFD = -1;
    QUB_CLIENT sClient = 0;
    std::vector<KOR_UINT8> abyInput;  // bytes received, not yet handed up
    bool bEnded = false;              // the peer closed or failed
    bool bLost = false;               // dropped: gone, bad opcode, not reading or too far behind
    SendQueue asQueue;
    ByteQueue sBytes;          // the bytes of its runs and descriptor messages
    bool bKernelFull = false;  // the last send found no room; until the socket is writable
    // What the queue counts: its bytes and the charges of its segments.
    size_t uiQueuedBytes = 0;
    size_t uiCausedBytes = 0;  // of those, events that others' requests made
    // The last notice that may be replaced, for each key.
    std::unordered_map<NoticeKey, SendQueue::iterator> aLatestNotices;
    // The receivers this connection's requests are held up for; it is not
    // read while any is left.
    std::vector<int> aiHeldUpBy;
    unsigned int uiHolding = 0;  // connections held up for this one
    int64_t iHoldingSinceMs = 0;  // since when it has held any
    // A request handed back (QUBTransPostpone): not read until resumed or
    // until iPostponedUntilMs; the request is the next one handed up.
    bool bPostponed = false;
    int64_t iPostponedUntilMs = 0;
    int64_t iFirstPostponedMs = 0;
    bool bReplayNext = false;    // the next request handed up is the postponed one
    bool bHandedUpReplay = false;  // the last request handed up was
};

struct ServerState {
    std::mutex sMutex;  // in the server, taken last but for the atom lock (qub/server/server.h)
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

// Lets go of the index's storage once it is empty.
void ForgetNoticesIfNone(Connection &sConnection)
{
    if (sConnection.aLatestNotices.empty() && sConnection.aLatestNotices.bucket_count() > 1)
        std::unordered_map<NoticeKey, SendQueue::iterator>().swap(sConnection.aLatestNotices);
}

void ClearQueue(Connection &sConnection)
{
    for (Segment &sSegment : sConnection.asQueue)
        if (sSegment.iFD >= 0)
            close(sSegment.iFD);
    sConnection.asQueue.clear();
    sConnection.sBytes.Clear();
    sConnection.uiQueuedBytes = 0;
    sConnection.uiCausedBytes = 0;
    sConnection.aLatestNotices.clear();
    ForgetNoticesIfNone(sConnection);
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
        return;
    }
    sConnection.abyInput.resize(uiOld);
    if (iGot == 0)
        sConnection.bEnded = true;
    else if (iError != EAGAIN && iError != EWOULDBLOCK)
        sConnection.bEnded = true;  // any receive failure ends this peer only
}

// Adds to or takes from the queue's counts.
void CountLocked(Connection &sConnection, bool bCaused, size_t uiBytes)
{
    sConnection.uiQueuedBytes += uiBytes;
    if (bCaused)
        sConnection.uiCausedBytes += uiBytes;
}
void UncountLocked(Connection &sConnection, bool bCaused, size_t uiBytes)
{
    sConnection.uiQueuedBytes -= uiBytes;
    if (bCaused)
        sConnection.uiCausedBytes -= uiBytes;
}

// Takes a segment out of the queue and its counts (what is left of its
// bytes, its charge); a notice leaves the index, unless a later one took its
// place there. The segment after it.
SendQueue::iterator EraseSegmentLocked(Connection &sConnection, SendQueue::iterator itSegment)
{
    UncountLocked(sConnection, itSegment->bCaused,
                  itSegment->uiLength + ChargeOf(itSegment->eKind, itSegment->bCaused));
    if (itSegment->iFD >= 0)
        close(itSegment->iFD);
    if (itSegment->eKind == Segment::kNotice) {
        auto it = sConnection.aLatestNotices.find(itSegment->sKey);
        if (it != sConnection.aLatestNotices.end() && it->second == itSegment)
            sConnection.aLatestNotices.erase(it);
        ForgetNoticesIfNone(sConnection);
    }
    return sConnection.asQueue.erase(itSegment);
}

// Whether a message of this class may join the segment as one more run.
bool JoinsRun(const Segment &sSegment, bool bCaused)
{
    return sSegment.eKind == Segment::kRun && sSegment.bCaused == bCaused;
}

// A notice that has not begun to go out leaves the queue; the runs on
// either side, when of one class, become one.
void RemoveNoticeLocked(Connection &sConnection, SendQueue::iterator itNotice)
{
    SendQueue::iterator itNext = EraseSegmentLocked(sConnection, itNotice);
    if (itNext == sConnection.asQueue.begin() || itNext == sConnection.asQueue.end())
        return;
    SendQueue::iterator itPrevious = std::prev(itNext);
    if (!JoinsRun(*itPrevious, itNext->bCaused) || itNext->eKind != Segment::kRun)
        return;
    itPrevious->uiLength += itNext->uiLength;
    UncountLocked(sConnection, itNext->bCaused, ChargeOf(Segment::kRun, itNext->bCaused));
    sConnection.asQueue.erase(itNext);
}

// Vectors for the front of the queue, for one sendmsg(): a message with a
// descriptor goes in one of its own (*piPassFD gets the descriptor).
size_t GatherLocked(const Connection &sConnection, struct iovec *psVectors, int *piPassFD)
{
    size_t uiCount = 0, uiBytes = 0;
    *piPassFD = -1;
    ByteQueue::Cursor sAt = sConnection.sBytes.Begin();
    for (const Segment &sSegment : sConnection.asQueue) {
        if (uiCount == kMaxVectors || uiBytes >= kMaxSendBytes)
            break;
        if (sSegment.eKind == Segment::kNotice) {
            psVectors[uiCount].iov_base =
                const_cast<KOR_UINT8 *>(sSegment.abyNotice + kNoticeBytes - sSegment.uiLength);
            psVectors[uiCount].iov_len = sSegment.uiLength;
            uiCount++;
            uiBytes += sSegment.uiLength;
            continue;
        }
        bool bPass = sSegment.iFD >= 0;
        if (bPass && uiCount > 0)
            break;
        size_t uiCovered =
            sConnection.sBytes.Gather(sAt, sSegment.uiLength, psVectors, &uiCount, kMaxVectors);
        uiBytes += uiCovered;
        if (bPass) {
            *piPassFD = sSegment.iFD;
            break;
        }
        if (uiCovered < sSegment.uiLength)
            break;
    }
    return uiCount;
}

// Takes uiSent bytes that went out off the front of the queue; a
// descriptor that went with them is closed.
void ConsumeLocked(Connection &sConnection, size_t uiSent)
{
    while (uiSent > 0) {
        Segment &sSegment = sConnection.asQueue.front();
        size_t uiTake = std::min(uiSent, sSegment.uiLength);
        if (sSegment.eKind != Segment::kNotice)
            sConnection.sBytes.Consume(uiTake);
        if (sSegment.iFD >= 0) {
            close(sSegment.iFD);
            sSegment.iFD = -1;
        }
        sSegment.uiLength -= uiTake;
        UncountLocked(sConnection, sSegment.bCaused, uiTake);
        uiSent -= uiTake;
        if (sSegment.uiLength == 0)
            EraseSegmentLocked(sConnection, sConnection.asQueue.begin());
    }
}

// A receiver back at the mark lets those it held up be read again.
void CheckHoldingLocked(ServerState &sState, Connection &sConnection)
{
    if (sConnection.uiHolding > 0 && sConnection.uiCausedBytes <= kMarkBytes)
        ReleaseHeldUpLocked(sState, sConnection);
}

// Sends queued bytes until the socket is full. False when the peer is lost.
bool FlushLocked(ServerState &sState, Connection &sConnection)
{
    while (!sConnection.asQueue.empty() && !sConnection.bKernelFull) {
        struct iovec asVectors[kMaxVectors];
        int iPassFD = -1;
        size_t uiCount = GatherLocked(sConnection, asVectors, &iPassFD);
        ssize_t iSent =
            SendVectors(sConnection.iFD, asVectors, uiCount, iPassFD, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                sConnection.bKernelFull = true;
                break;
            }
            MarkLostLocked(sState, sConnection);
            return false;
        }
        ConsumeLocked(sConnection, static_cast<size_t>(iSent));
    }
    if (sConnection.asQueue.empty())
        sConnection.sBytes.Clear();
    CheckHoldingLocked(sState, sConnection);
    return true;
}

// A receiver that has held clients up for the deadline on end is dropped,
// whether it reads or not; those it held are read again.
void CheckDeadlineLocked(ServerState &sState, Connection &sReceiver, int64_t iNow)
{
    if (sReceiver.uiHolding > 0 && !sReceiver.bLost &&
        iNow - sReceiver.iHoldingSinceMs >= kHoldDeadlineMs)
        MarkLostLocked(sState, sReceiver);
}

bool QueueFull(const Connection &sConnection)
{
    return sConnection.uiQueuedBytes > kMarkBytes;
}

// How a message is queued: a notice or a descriptor message as a segment of
// its own, other bytes as a run.
Segment::Kind KindOf(bool bNotice, int iFD)
{
    return bNotice ? Segment::kNotice : (iFD >= 0 ? Segment::kDescriptor : Segment::kRun);
}

// Whether a message of this kind and class joins the last segment.
bool JoinsLast(const Connection &sConnection, Segment::Kind eKind, bool bCaused)
{
    return eKind == Segment::kRun && !sConnection.asQueue.empty() &&
           JoinsRun(sConnection.asQueue.back(), bCaused);
}

// What queueing a message adds to its class's count.
size_t QueueCost(const Connection &sConnection, size_t uiLength, Segment::Kind eKind, bool bCaused)
{
    return uiLength + (JoinsLast(sConnection, eKind, bCaused) ? 0 : ChargeOf(eKind, bCaused));
}

// Queues a message at the end: a descriptor message or a notice (psKey) as a
// segment of its own, other bytes joining the last run of their class when
// that is the last segment.
bool QueueLocked(Connection &sConnection, const KOR_UINT8 *pby, size_t uiLength, int iFD,
                 bool bCaused, const NoticeKey *psKey)
{
    Segment sSegment;
    sSegment.eKind = KindOf(psKey != nullptr, iFD);
    sSegment.bCaused = bCaused;
    sSegment.uiLength = uiLength;
    size_t uiCost = QueueCost(sConnection, uiLength, sSegment.eKind, bCaused);
    if (sSegment.eKind == Segment::kNotice) {
        sSegment.sKey = *psKey;
        memcpy(sSegment.abyNotice, pby, kNoticeBytes);
    } else {
        if (sSegment.eKind == Segment::kDescriptor) {
            sSegment.iFD = fcntl(iFD, F_DUPFD_CLOEXEC, 0);
            if (sSegment.iFD < 0)
                return false;
        }
        sConnection.sBytes.Append(pby, uiLength);
    }
    CountLocked(sConnection, bCaused, uiCost);
    if (JoinsLast(sConnection, sSegment.eKind, bCaused)) {
        sConnection.asQueue.back().uiLength += uiLength;
        return true;
    }
    sConnection.asQueue.push_back(sSegment);
    if (psKey != nullptr)
        sConnection.aLatestNotices[*psKey] = std::prev(sConnection.asQueue.end());
    return true;
}

// A server send never blocks: what cannot go out now waits in the
// connection's queue; into an empty queue a message goes straight to the
// socket. bCaused marks an event that another client's request made: it
// never costs the receiver its connection. psNoticeKey marks a
// PROPERTY_NOTIFY of the server's that may replace: in a full queue it takes
// the place of the last one queued under the same key, when that has not
// begun to go out, so that the receiver learns of the latest change, from
// the latest writer, after whatever came between.
bool SendToTableConnection(ServerState &sState, Connection &sConnection,
                           const QUB_MESSAGE &sMessage, bool bCaused = false,
                           const NoticeKey *psNoticeKey = nullptr)
{
    if (sConnection.bLost)
        return false;
    bool bNotice = psNoticeKey != nullptr && QueueFull(sConnection);
    SendQueue::iterator itTwin = sConnection.asQueue.end();
    if (bNotice) {
        auto it = sConnection.aLatestNotices.find(*psNoticeKey);
        if (it != sConnection.aLatestNotices.end() && it->second->uiLength == kNoticeBytes)
            itTwin = it->second;
    }
    if (!bCaused) {
        // What its own messages would count, the twin replaced.
        size_t uiOwn = sConnection.uiQueuedBytes - sConnection.uiCausedBytes +
                       QueueCost(sConnection, sMessage.ui32Length, KindOf(bNotice, sMessage.iFD),
                                 bCaused);
        if (itTwin != sConnection.asQueue.end() && !itTwin->bCaused)
            uiOwn -= kNoticeBytes + ChargeOf(Segment::kNotice, false);
        if (uiOwn > kMaxQueuedBytes) {
            MarkLostLocked(sState, sConnection);
            return false;
        }
    }

    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    size_t uiLength = sMessage.ui32Length;
    int iFD = sMessage.iFD;
    if (sConnection.asQueue.empty()) {
        ssize_t iSent;
        do {
            iSent = SendSome(sConnection.iFD, pby, uiLength, iFD, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (iSent < 0 && errno == EINTR);
        if (iSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            MarkLostLocked(sState, sConnection);
            return false;
        }
        if (iSent > 0) {
            pby += iSent;
            uiLength -= static_cast<size_t>(iSent);
            iFD = -1;
        }
        if (uiLength == 0)
            return true;
        sConnection.bKernelFull = true;
    }
    if (itTwin != sConnection.asQueue.end()) {
        RemoveNoticeLocked(sConnection, itTwin);
    } else if (psNoticeKey != nullptr && !bNotice) {
        // Queued with the bytes: an earlier one under its key is not the
        // last any more.
        sConnection.aLatestNotices.erase(*psNoticeKey);
        ForgetNoticesIfNone(sConnection);
    }
    if (!QueueLocked(sConnection, pby, uiLength, iFD, bCaused,
                     bNotice && uiLength == kNoticeBytes ? psNoticeKey : nullptr)) {
        MarkLostLocked(sState, sConnection);
        return false;
    }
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
                    Within(sConnection.iHoldingSinceMs + kHoldDeadlineMs - iNow);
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
            if (iRevents & (POLLOUT | POLLHUP | POLLERR)) {
                sConnection.bKernelFull = false;
                FlushLocked(sState, sConnection);
            }
            // A paused peer that has gone is let go at once: its requests
            // could not be answered anyway.
            if ((iRevents & (POLLHUP | POLLERR)) && Paused(sConnection) && !sConnection.bLost)
                MarkLostLocked(sState, sConnection);
            else if (iRevents & (POLLIN | POLLHUP | POLLERR))
                FillInput(sConnection);
        }
        for (auto &psConnection : sState.apsConnections) {
            CheckDeadlineLocked(sState, *psConnection, iNow);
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
                           KOR_UINT8 ui8Namespace, KOR_BOOL *pbHeldUp)
{
    if (pbHeldUp)
        *pbHeldUp = KOR_FALSE;
    NoticeKey sKey = 0;
    bool bNotice = NoticeKeyOf(sMessage, ui8Namespace, &sKey);
    return SendThroughTable(sConnection, sMessage, [&](ServerState &sState, Connection &sTo) {
        if (sTo.bLost)
            return false;
        DumpSent(sMessage);
        bool bCaused = sCause != 0 && sCause != sTo.sClient;
        if (!SendToTableConnection(sState, sTo, sMessage, bCaused, bNotice ? &sKey : nullptr))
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
