// The server side of the transport, shared by its files: the connections,
// the state they live in, and what each concern offers the others.
//
//  transport_server.cpp      the public calls
//  transport_connection.cpp  a connection: its input, its sends, its drop
//  transport_pause.cpp       hold-ups, postponed requests, waiters for the share
//  transport_loop.cpp        the main loop: what it watches, what is ready
//                            and what is due
//  transport_wait_set.cpp    the poll layer
//  transport_spares.cpp      placeholders for queued copies
//  transport_costs.cpp       what sends cost the kernel
//
// Everything named ...Locked runs under ServerState::sMutex. A function that
// changes what a connection is watched for, whether it is ready, or when it
// is due calls UpdateLocked() for it.
#ifndef QUB_SERVER_TRANSPORT_H
#define QUB_SERVER_TRANSPORT_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "protocol_table.h"
#include "send_queue.h"
#include "transport.h"
#include "transport_costs.h"
#include "transport_spares.h"
#include "transport_wait_set.h"

namespace qubtrans {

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
// An answer whose descriptor could not be copied is tried again at this
// pace at first.
const int64_t kCopyRetryMs = 20;
// What a postponed answer waits for, beside QUB_TRANS_WAIT_*: room in its
// own queue (it holds all it may), or a placeholder to hold its copy on.
const KOR_UINT32 kWaitRoom = 1u << 16;
const KOR_UINT32 kWaitShare = 1u << 17;

extern const char *const kHungUpWhileWaiting;

// Milliseconds of the monotonic clock.
int64_t NowMs();
// The start of a wait: the first whole millisecond wholly after now, so that
// a wait of W ms counted from it never ends before W ms have passed.
int64_t StartMs();

extern std::atomic<void (*)(const char *, ...)> pfnLogger;

template <typename... Args>
void Log(const char *pszFormat, Args... args)
{
    if (auto pfnLog = pfnLogger.load())
        pfnLog(pszFormat, args...);
}

struct ServerState;

// Bytes received and not handed up yet. The front is taken by moving a mark,
// and what is left moves down only when more is added, which happens while
// less than a whole request is there: a request costs what its own bytes
// cost. It grows by doubling, but never past the request at its front while
// only part of that is there, so a request that comes a byte at a time holds
// at most its own length and, freed on the way, as much again. An emptied
// buffer keeps a small block and gives a large one back to the allocator,
// which keeps it a while for the next buffer that grows: a pool of our own
// would only hold what the allocator already holds.
class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(const InputBuffer &) = delete;
    InputBuffer &operator=(const InputBuffer &) = delete;

    const KOR_UINT8 *Data() const { return m_aby.data() + m_uiAt; }
    size_t Size() const { return m_aby.size() - m_uiAt; }
    // The memory it holds.
    size_t Capacity() const { return m_aby.capacity(); }
    // uiWhole, when not 0, is the length of the request at the front once
    // the bytes are in: while the buffer holds no more than that request, it
    // grows to no more than that.
    void Append(const KOR_UINT8 *pby, size_t uiLength, size_t uiWhole = 0);
    // Drops the first uiLength bytes.
    void Take(size_t uiLength);
    // Puts bytes back in front.
    void PutBack(const KOR_UINT8 *pby, size_t uiLength);

    // What an emptied buffer keeps; a larger block goes back.
    static constexpr size_t kKeptEmpty = 4096;
    // The most it holds: a partial request and a read.
    static constexpr size_t kReadChunk = 64 * 1024;
    static constexpr size_t kLargestInput = qubproto::LongestRequest() + kReadChunk;

private:
    static size_t GrownCapacity(size_t uiSize, size_t uiCapacity, size_t uiWhole);
    // Room for uiSize bytes from the front; what is there moves to the start.
    void MakeRoom(size_t uiSize, size_t uiWhole);

    std::vector<KOR_UINT8> m_aby;
    size_t m_uiAt = 0;
};

struct Connection : QueueIO {
    Connection(ServerState &sState, int iSocket, QUB_CLIENT sId, uint64_t uiOrder);

    const uint64_t uiSerial;  // accept order
    int iFD;
    QUB_CLIENT sClient;

    // Input. A read is made only while no whole request is there, so every
    // whole request in sInput came with the last read, but one put back in
    // front (bReplayNext), which keeps the time of its own.
    InputBuffer sInput;
    int64_t iReadMs = -1;           // when the last read was made
    int64_t iServedArrivedMs = -1;  // when the request last handed up arrived
    bool bEnded = false;            // the peer closed or failed
    bool bLost = false;             // dropped: gone, bad opcode, not reading or too far behind
    std::string sDropped;           // why the server dropped it, until that is logged

    // Output.
    SendQueue sQueue;
    int iSendError = 0;  // errno of the last sendmsg() that failed
    // The descriptor kept for this connection's first queued copy: a
    // placeholder, or that copy (bOwnInUse); -1 when none could be made.
    int iOwnSpare = -1;
    bool bOwnInUse = false;

    // Hold-ups: the receivers this connection's requests are held up for
    // (it is not read while any is left), and the connections held up for
    // this one, since iHoldingSinceMs.
    std::vector<Connection *> apsHeldUpBy;
    std::vector<Connection *> apsHolding;
    int64_t iHoldingSinceMs = 0;

    // A request handed back (QUBTransPostpone): not read until resumed or
    // until iPostponedUntilMs; the request is the next one handed up.
    bool bPostponed = false;
    KOR_UINT32 ui32WaitFor = 0;
    int64_t iPostponedUntilMs = 0;
    int64_t iFirstPostponedMs = 0;
    bool bReplayNext = false;      // the next request handed up is the postponed one
    bool bHandedUpReplay = false;  // the last request handed up was
    // What the last answer that could not be sent waits for (kWaitRoom,
    // kWaitShare, or 0: only time).
    KOR_UINT32 ui32LaterWaitFor = 0;
    // In the line of answers that wait for a placeholder of the share, and
    // the placeholder kept for it once its turn has come (-1: none yet).
    bool bShareWaiter = false;
    std::list<Connection *>::iterator itShareWaiter;
    int iReserved = -1;

    // What the main loop knows of it.
    int iWatched = -1;       // the events the wait set watches it for; -1: not in the set
    int64_t iDueMs = kNever;  // when it is due
    bool bReady = false;      // in the ready set
    bool bRefused = false;    // among the refused fronts
    bool bInPostponed = false;
    bool bClosed = false;  // out of the loop for good

    ssize_t Send(const struct iovec *psVectors, size_t uiCount, int iPassFD) override;
    long Unread() override;
    long Cost(size_t uiBytes) override;
    int Duplicate(int iPassFD) override;
    void Close(int iHeldFD) override;
    int64_t NowMs() override { return qubtrans::NowMs(); }
    void AnsweredInstead(int64_t iWaitedMs) override;
    // Gives everything back: the queue's copies and this connection's spare.
    void ClearQueue();

private:
    ServerState &m_sState;
};

struct BySerial {
    bool operator()(const Connection *psA, const Connection *psB) const
    {
        return psA->uiSerial < psB->uiSerial;
    }
};

struct ServerState {
    std::mutex sMutex;  // in the server, taken last but for the atom lock (qub/server/server.h)
    int iListeningSocket = -1;
    bool bBound = false;
    dev_t uiBoundDev = 0;
    ino_t uiBoundIno = 0;
    Spares sSpares;
    SendCosts sCosts;
    RefusedPasses sPasses;

    std::vector<std::unique_ptr<Connection>> apsConnections;  // accept order
    // The same by descriptor, and the first of each client id, so that a
    // request or a send finds its connection at once however many there are.
    std::unordered_map<int, Connection *> aByFD;
    std::unordered_map<QUB_CLIENT, Connection *> aByClient;
    uint64_t uiNextSerial = 0;

    // The main loop: the wait set (the listening socket and each connection,
    // changed only when what one is watched for does), the connections with
    // a request or a loss to hand up, those due at a time, the refused
    // fronts, and the postponed requests. A turn touches these alone.
    WaitSet sWaitSet;
    int iListenWatched = -1;
    bool bAcceptBackoff = false;
    std::set<Connection *, BySerial> apsReady;
    DueTimes<Connection *, BySerial> sDue;
    RefusedFronts<Connection *, BySerial> sRefused{sPasses};
    std::set<Connection *, BySerial> apsPostponed;
    std::vector<Connection *> apsDue;  // the loop's, reused
    // While the loop sleeps, until when (kNever: until woken); a change
    // that needs it sooner wakes it.
    bool bWaiting = false;
    int64_t iWaitUntilMs = kNever;
    uint64_t uiTurns = 0;
    // The server's chore (QUBTransSetChore) and when it runs next (kNever:
    // after the next hand-up); the last hand-up.
    int (*pfnChore)(void) = nullptr;
    int iChoreAfterMs = 0;
    int iChoreQuietMs = 0;
    int64_t iChoreMs = kNever;
    int64_t iHandedUpMs = 0;
    // A descriptor whose readiness makes the chore due at once (-1: none),
    // and the events the wait set watches it for.
    int iChoreNotice = -1;
    int iChoreNoticeWatched = -1;

    // Answers that wait for a placeholder of the share, first come first
    // served; those whose request was handed up again in the last batch.
    std::list<Connection *> apsShareWaiters;
    std::vector<Connection *> apsReplayed;

    // Every read from a connection goes through this chunk first.
    std::vector<KOR_UINT8> abyReadChunk;
};

ServerState &State();
Connection *FindLocked(ServerState &sState, int iFD);

// transport_connection.cpp
enum InputState { kInputIncomplete, kInputComplete, kInputBad };
InputState ExamineInput(const Connection &sConnection, size_t *puiLength);
// Held up for a receiver, or postponed: its requests are not read.
bool Paused(const Connection &sConnection);
// True when a request, or the loss of the peer, waits to be handed up.
bool IsReady(const Connection &sConnection);
// A front that waits for its reader or was refused looks again at a time.
bool TimedWait(const Connection &sConnection);
void FillInputLocked(ServerState &sState, Connection &sConnection);
void MarkLostLocked(ServerState &sState, Connection &sConnection, const std::string &sWhy);
bool FlushLocked(ServerState &sState, Connection &sConnection);
bool QueueFull(const Connection &sConnection);
SendQueue::Result SendToTableConnection(ServerState &sState, Connection &sConnection,
                                       const QUB_MESSAGE &sMessage, bool bCaused = false,
                                       const NoticeKey *psNoticeKey = nullptr,
                                       const char **ppszWhy = nullptr);
void AcceptLocked(ServerState &sState, int iFD, QUB_CLIENT sClient);
void CloseConnectionLocked(ServerState &sState, std::unique_ptr<Connection> &psConnection);

// transport_pause.cpp
bool HoldUpLocked(QUB_CLIENT sCause, ServerState &sState, Connection &sReceiver);
void ReleaseHeldUpLocked(ServerState &sState, Connection &sReceiver);
void ForgetHoldsLocked(ServerState &sState, Connection &sCause);
void CheckHoldingLocked(ServerState &sState, Connection &sConnection);
void CheckDeadlineLocked(ServerState &sState, Connection &sReceiver, int64_t iNowMs);
void ResumeLocked(ServerState &sState, Connection &sConnection);
// Lets a postponed answer go when what it waits for is there now.
void ResumeIfRoomLocked(ServerState &sState, Connection &sConnection);
void PostponeLocked(ServerState &sState, Connection &sConnection, const QUB_MESSAGE &sRequest,
                    KOR_UINT32 ui32WaitFor, int64_t iFirstMs, int64_t iUntilMs);
void JoinShareWaitersLocked(ServerState &sState, Connection &sConnection);
void LeaveShareWaitersLocked(ServerState &sState, Connection &sConnection);
// Free placeholders of the share go to the first waiters that have none.
void OfferShareLocked(ServerState &sState);
// Waiters whose request was served and not postponed again leave the line.
void SettleServedLocked(ServerState &sState);

// transport_loop.cpp
void UpdateLocked(ServerState &sState, Connection &sConnection);
// The connection leaves the loop's sets and the wait set.
void ForgetLocked(ServerState &sState, Connection &sConnection);

}  // namespace qubtrans

#endif
