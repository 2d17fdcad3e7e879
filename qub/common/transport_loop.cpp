// The server's main loop: one turn waits on the wait set until something is
// reported or due, then touches only the connections reported, those due,
// the refused fronts when their try is due, and those ready to hand up.
#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/socket.h>
#include <unistd.h>

#include "errhandling.h"
#include "server_transport.h"
#include "transport_internal.h"
#include "zelsrv.h"

namespace qubtrans {

namespace {

const int kAcceptBackoffMs = 100;

// When the loop has something to do next, at iNowMs or later; kNever when
// only a report can give it work.
int64_t NextWorkLocked(const ServerState &sState, int64_t iNowMs)
{
    if (!sState.apsReady.empty())
        return iNowMs;
    int64_t iNext = std::min(sState.sDue.Next(), sState.sRefused.NextTryMs(iNowMs));
    if (sState.bAcceptBackoff)
        iNext = std::min(iNext, iNowMs + kAcceptBackoffMs);
    return std::min(iNext, sState.iChoreMs);
}

// Runs the chore when it is due, without the lock; it says when it is due
// again.
void RunChoreIfDue(ServerState &sState)
{
    int (*pfnChore)(void);
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        if (NowMs() < sState.iChoreMs)
            return;
        sState.iChoreMs = kNever;
        pfnChore = sState.pfnChore;
    }
    int iAgainMs = pfnChore();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    int64_t iNowMs = NowMs();
    if (iAgainMs >= 0 && sState.pfnChore == pfnChore &&
        iNowMs - sState.iHandedUpMs < sState.iChoreQuietMs)
        sState.iChoreMs = iNowMs + iAgainMs;
}

template <typename Set>
void Keep(Set &aps, Connection *ps, bool bIn, bool *pbHave)
{
    if (bIn == *pbHave)
        return;
    if (bIn)
        aps.insert(ps);
    else
        aps.erase(ps);
    *pbHave = bIn;
}

// ---- the steps of a turn ----------------------------------------------------------------

// Before the wait: the listening socket is watched unless accepting has to
// wait; how long to wait.
int PrepareWaitLocked(ServerState &sState)
{
    sState.sWaitSet.Open();
    if (sState.iListeningSocket >= 0)
        sState.sWaitSet.Watch(sState.iListeningSocket,
                              sState.bAcceptBackoff ? -1 : static_cast<int>(EPOLLIN),
                              &sState.iListenWatched);
    if (sState.iChoreNotice >= 0)
        sState.sWaitSet.Watch(sState.iChoreNotice, sState.pfnChore ? static_cast<int>(EPOLLIN) : -1,
                              &sState.iChoreNoticeWatched);
    int64_t iNow = NowMs();
    int64_t iNext = NextWorkLocked(sState, iNow);
    sState.bWaiting = true;
    sState.iWaitUntilMs = iNext;
    if (iNext == kNever)
        return -1;
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(iNext - iNow, 0), INT_MAX));
}

// What the wait set reported of a connection. A paused peer that has gone
// is let go at once, before anything is sent to it: its requests could not
// be answered anyway.
void TakeReportLocked(ServerState &sState, Connection &sConnection, uint32_t uiEvents)
{
    bool bGone = (uiEvents & (EPOLLHUP | EPOLLERR)) != 0;
    if (bGone && Paused(sConnection) && !sConnection.bLost) {
        MarkLostLocked(sState, sConnection, kHungUpWhileWaiting);
        return;
    }
    if (uiEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
        sConnection.sQueue.Writable();
        FlushLocked(sState, sConnection);
    }
    if (uiEvents & (EPOLLIN | EPOLLHUP | EPOLLERR))
        FillInputLocked(sState, sConnection);
    UpdateLocked(sState, sConnection);
}

// The reports of a wait; true when a connection waits to be accepted.
bool TakeReportsLocked(ServerState &sState, int iReports)
{
    bool bAccept = false;
    for (int i = 0; i < iReports; i++) {
        const struct epoll_event &sReport = sState.sWaitSet.Report(i);
        int iFD = sReport.data.fd;
        if (sState.sWaitSet.TakeWake(iFD))
            continue;
        if (iFD == sState.iListeningSocket) {
            bAccept = (sReport.events & EPOLLIN) != 0;
            continue;
        }
        if (iFD == sState.iChoreNotice) {
            sState.iChoreMs = 0;
            continue;
        }
        // The table changes on this thread only: a descriptor in the set is
        // the connection of the table that has it.
        if (Connection *psConnection = FindLocked(sState, iFD))
            TakeReportLocked(sState, *psConnection, sReport.events);
    }
    return bAccept;
}

// What has come due: a look at a waiting front, a refused front's
// deadline, a hold-up's 5 s, a postponement's end.
void RunDueLocked(ServerState &sState, int64_t iNowMs)
{
    std::vector<Connection *> &apsDue = sState.apsDue;
    apsDue.clear();
    sState.sDue.TakeDue(iNowMs, &apsDue, [](Connection *ps) { return &ps->iDueMs; });
    for (Connection *psConnection : apsDue) {
        Connection &sConnection = *psConnection;
        if (TimedWait(sConnection) && iNowMs >= sConnection.sQueue.NextLookMs())
            FlushLocked(sState, sConnection);
        CheckDeadlineLocked(sState, sConnection, iNowMs);
        if (sConnection.bPostponed && iNowMs >= sConnection.iPostponedUntilMs)
            sConnection.bPostponed = false;
        UpdateLocked(sState, sConnection);
    }
}

// Refused fronts whose try is due; each also goes at its request's deadline,
// above.
void RetryRefusedLocked(ServerState &sState, int64_t iNowMs)
{
    sState.sRefused.Retry(iNowMs, [&sState](Connection *psConnection) {
        FlushLocked(sState, *psConnection);
        UpdateLocked(sState, *psConnection);
    });
}

void AcceptNewLocked(ServerState &sState, QUB_CONNECTION *psNewConnection,
                     KOR_BOOL *pbNewConnection)
{
    int iNew = accept4(sState.iListeningSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (iNew >= 0) {
        *psNewConnection = iNew;
        *pbNewConnection = KOR_TRUE;
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        sState.bAcceptBackoff = true;  // try again shortly
    }
}

// The ready connections, one request (or the loss) of each, in accept
// order; false when none is.
bool HandUpLocked(ServerState &sState, QUB_CONNECTION **ppsReadyConnections,
                  QUB_CLIENT **ppsReadyClients, KOR_UINT16 *pui16NumReady)
{
    if (sState.apsReady.empty())
        return false;
    size_t uiCount = std::min<size_t>(sState.apsReady.size(), 0xffff);
    QUB_CONNECTION *psConnections = static_cast<QUB_CONNECTION *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_CONNECTION) * uiCount));
    QUB_CLIENT *psClients =
        static_cast<QUB_CLIENT *>(ZELSRVAllocUserModeMem(sizeof(QUB_CLIENT) * uiCount));
    if (psConnections == nullptr || psClients == nullptr)
        QUBHandleError("out of memory");
    size_t i = 0;
    for (auto it = sState.apsReady.begin(); i < uiCount; ++it, ++i) {
        psConnections[i] = (*it)->iFD;
        psClients[i] = (*it)->sClient;
    }
    *ppsReadyConnections = psConnections;
    *ppsReadyClients = psClients;
    *pui16NumReady = static_cast<KOR_UINT16>(uiCount);
    return true;
}

}  // namespace

// What the loop knows of a connection follows what it is now: what the
// wait set watches it for, whether it is ready, when it is due, whether its
// front waits refused. A sleeping loop that has work sooner is woken.
void UpdateLocked(ServerState &sState, Connection &sConnection)
{
    if (sConnection.bClosed)
        return;
    // A paused connection is watched for its hang-up alone (the set always
    // tells that); a lost one is not watched. One with a request to hand up
    // stays watched for more, so that the set changes seldom.
    int iEvents = sConnection.bLost ? -1 : Paused(sConnection) ? 0 : static_cast<int>(EPOLLIN);
    if (iEvents >= 0 && sConnection.sQueue.Waiting() == SendQueue::kKernelFull)
        iEvents |= EPOLLOUT;
    sState.sWaitSet.Open();
    sState.sWaitSet.Watch(sConnection.iFD, iEvents, &sConnection.iWatched);

    Keep(sState.apsReady, &sConnection, IsReady(sConnection), &sConnection.bReady);
    Keep(sState.apsPostponed, &sConnection, sConnection.bPostponed && !sConnection.bLost,
         &sConnection.bInPostponed);
    bool bRefused = !sConnection.bLost && sConnection.sQueue.Waiting() == SendQueue::kRefused;
    if (bRefused != sConnection.bRefused) {
        sState.sRefused.Note(&sConnection, bRefused, NowMs());
        sConnection.bRefused = bRefused;
    }

    int64_t iDue = kNever;
    if (!sConnection.bLost) {
        if (TimedWait(sConnection))
            iDue = sConnection.sQueue.NextLookMs();
        if (!sConnection.apsHolding.empty())
            iDue = std::min(iDue, sConnection.iHoldingSinceMs + kHoldDeadlineMs);
        if (sConnection.bPostponed)
            iDue = std::min(iDue, sConnection.iPostponedUntilMs);
    }
    sState.sDue.Set(&sConnection, iDue, &sConnection.iDueMs);

    if (sState.bWaiting && NextWorkLocked(sState, NowMs()) < sState.iWaitUntilMs) {
        sState.sWaitSet.Wake();
        sState.iWaitUntilMs = INT64_MIN;  // woken once is enough
    }
}

void ForgetLocked(ServerState &sState, Connection &sConnection)
{
    sState.sWaitSet.Watch(sConnection.iFD, -1, &sConnection.iWatched);
    Keep(sState.apsReady, &sConnection, false, &sConnection.bReady);
    Keep(sState.apsPostponed, &sConnection, false, &sConnection.bInPostponed);
    if (sConnection.bRefused)
        sState.sRefused.Note(&sConnection, false, NowMs());
    sConnection.bRefused = false;
    sState.sDue.Set(&sConnection, kNever, &sConnection.iDueMs);
    std::vector<Connection *> &apsReplayed = sState.apsReplayed;
    apsReplayed.erase(std::remove(apsReplayed.begin(), apsReplayed.end(), &sConnection),
                      apsReplayed.end());
    sConnection.bClosed = true;
}

uint64_t LoopTurns()
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    return sState.uiTurns;
}

bool LoopAsleep()
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    return sState.bWaiting;
}

}  // namespace qubtrans

using namespace qubtrans;

extern "C" KOR_BOOL QUBTransPendingEvents(QUB_CONNECTION **ppsReadyConnections,
                                          QUB_CLIENT **ppsReadyClients,
                                          KOR_UINT16 *pui16NumReady,
                                          QUB_CONNECTION *psNewConnection,
                                          KOR_BOOL *pbNewConnection)
{
    ServerState &sState = State();
    *pbNewConnection = KOR_FALSE;
    *pui16NumReady = 0;
    *ppsReadyConnections = nullptr;
    *ppsReadyClients = nullptr;
    {
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        SettleServedLocked(sState);
    }
    for (;;) {
        RunChoreIfDue(sState);
        int iTimeoutMs;
        {
            std::lock_guard<std::mutex> sLock(sState.sMutex);
            iTimeoutMs = PrepareWaitLocked(sState);
        }
        int iReports = sState.sWaitSet.Wait(iTimeoutMs);

        std::lock_guard<std::mutex> sLock(sState.sMutex);
        sState.bWaiting = false;
        sState.uiTurns++;
        bool bAccept = TakeReportsLocked(sState, iReports);
        int64_t iNow = NowMs();
        RunDueLocked(sState, iNow);
        RetryRefusedLocked(sState, iNow);
        sState.bAcceptBackoff = false;
        if (bAccept)
            AcceptNewLocked(sState, psNewConnection, pbNewConnection);
        if (HandUpLocked(sState, ppsReadyConnections, ppsReadyClients, pui16NumReady) ||
            *pbNewConnection) {
            sState.iHandedUpMs = iNow;
            if (sState.pfnChore && sState.iChoreMs == kNever)
                sState.iChoreMs = iNow + sState.iChoreAfterMs;
            return KOR_TRUE;
        }
    }
}

extern "C" void QUBTransSetChore(int (*pfnChore)(void), int iAfterMs, int iQuietMs)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    sState.pfnChore = pfnChore;
    sState.iChoreAfterMs = iAfterMs;
    sState.iChoreQuietMs = iQuietMs;
    sState.iChoreMs = kNever;
}

extern "C" void QUBTransSetChoreNotice(int iFD)
{
    ServerState &sState = State();
    std::lock_guard<std::mutex> sLock(sState.sMutex);
    if (sState.iChoreNotice >= 0 && sState.iChoreNotice != iFD)
        sState.sWaitSet.Watch(sState.iChoreNotice, -1, &sState.iChoreNoticeWatched);
    sState.iChoreNotice = iFD;
    sState.iChoreNoticeWatched = -1;
}
