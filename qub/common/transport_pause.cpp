// Connections whose requests are not read for a while: held up for a
// receiver that does not keep up, or postponed until what a request waits
// for is there, among them answers in line for a placeholder of the share.
#include <algorithm>

#include "server_transport.h"

namespace qubtrans {

namespace {

void Erase(std::vector<Connection *> &aps, Connection *ps)
{
    aps.erase(std::remove(aps.begin(), aps.end(), ps), aps.end());
}

}  // namespace

// ---- hold-ups -----------------------------------------------------------------------

// The cause's requests are held up until the receiver is back at the mark.
// True when this starts a hold-up of the cause for this receiver.
bool HoldUpLocked(QUB_CLIENT sCause, ServerState &sState, Connection &sReceiver)
{
    auto it = sState.aByClient.find(sCause);
    if (it == sState.aByClient.end())
        return false;
    Connection &sCauser = *it->second;
    if (&sCauser == &sReceiver || sCauser.bLost)
        return false;
    std::vector<Connection *> &aps = sCauser.apsHeldUpBy;
    if (std::find(aps.begin(), aps.end(), &sReceiver) != aps.end())
        return false;
    aps.push_back(&sReceiver);
    if (sReceiver.apsHolding.empty())
        sReceiver.iHoldingSinceMs = StartMs();
    sReceiver.apsHolding.push_back(&sCauser);
    UpdateLocked(sState, sCauser);
    UpdateLocked(sState, sReceiver);
    return true;
}

// Lets the connections held up for this one be read again.
void ReleaseHeldUpLocked(ServerState &sState, Connection &sReceiver)
{
    std::vector<Connection *> apsCauses;
    apsCauses.swap(sReceiver.apsHolding);
    for (Connection *psCause : apsCauses) {
        Erase(psCause->apsHeldUpBy, &sReceiver);
        UpdateLocked(sState, *psCause);
    }
    UpdateLocked(sState, sReceiver);
}

// A held-up connection that goes stops counting for its receivers.
void ForgetHoldsLocked(ServerState &sState, Connection &sCause)
{
    std::vector<Connection *> apsReceivers;
    apsReceivers.swap(sCause.apsHeldUpBy);
    for (Connection *psReceiver : apsReceivers) {
        Erase(psReceiver->apsHolding, &sCause);
        UpdateLocked(sState, *psReceiver);
    }
    UpdateLocked(sState, sCause);
}

// A receiver back at the mark lets those it held up be read again.
void CheckHoldingLocked(ServerState &sState, Connection &sConnection)
{
    if (!sConnection.apsHolding.empty() && sConnection.sQueue.CausedCounted() <= kMarkBytes)
        ReleaseHeldUpLocked(sState, sConnection);
}

// A receiver that has held clients up for the deadline on end is dropped,
// whether it reads or not; those it held are read again.
void CheckDeadlineLocked(ServerState &sState, Connection &sReceiver, int64_t iNowMs)
{
    if (!sReceiver.apsHolding.empty() && !sReceiver.bLost &&
        iNowMs - sReceiver.iHoldingSinceMs >= kHoldDeadlineMs)
        MarkLostLocked(sState, sReceiver, "it held other clients up for 5 s on end");
}

// ---- postponed requests ---------------------------------------------------------------

void ResumeLocked(ServerState &sState, Connection &sConnection)
{
    sConnection.bPostponed = false;
    UpdateLocked(sState, sConnection);
}

void ResumeIfRoomLocked(ServerState &sState, Connection &sConnection)
{
    if (!sConnection.bPostponed)
        return;
    bool bQueueRoom = sConnection.sQueue.HeldDescriptors() < QUB_TRANS_MAX_QUEUED_FDS;
    bool bOwnFree = sConnection.iOwnSpare >= 0 && !sConnection.bOwnInUse;
    if (((sConnection.ui32WaitFor & kWaitRoom) && bQueueRoom) ||
        ((sConnection.ui32WaitFor & kWaitShare) && bQueueRoom &&
         (bOwnFree || sConnection.iReserved >= 0)))
        ResumeLocked(sState, sConnection);
}

// Hands the request just handed up back to the connection, first in its
// input, until iUntilMs or a resume for what it waits for. It keeps the
// time it arrived (iServedArrivedMs) until it is handed up again.
void PostponeLocked(ServerState &sState, Connection &sConnection, const QUB_MESSAGE &sRequest,
                    KOR_UINT32 ui32WaitFor, int64_t iFirstMs, int64_t iUntilMs)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sRequest.pvMessage);
    sConnection.sInput.PutBack(pby, sRequest.ui32Length);
    sConnection.bHandedUpReplay = false;
    sConnection.bReplayNext = true;
    sConnection.bPostponed = true;
    sConnection.ui32WaitFor = ui32WaitFor;
    sConnection.iFirstPostponedMs = iFirstMs;
    sConnection.iPostponedUntilMs = iUntilMs;
    UpdateLocked(sState, sConnection);
}

// ---- the line for placeholders of the share ---------------------------------------------

// A waiter keeps its place until its request takes a placeholder or has
// been served without one.
void JoinShareWaitersLocked(ServerState &sState, Connection &sConnection)
{
    if (sConnection.bShareWaiter)
        return;
    sConnection.itShareWaiter =
        sState.apsShareWaiters.insert(sState.apsShareWaiters.end(), &sConnection);
    sConnection.bShareWaiter = true;
    OfferShareLocked(sState);
}

void LeaveShareWaitersLocked(ServerState &sState, Connection &sConnection)
{
    if (!sConnection.bShareWaiter)
        return;
    sState.apsShareWaiters.erase(sConnection.itShareWaiter);
    sConnection.bShareWaiter = false;
    if (sConnection.iReserved >= 0) {
        sState.sSpares.PutBackShared(sConnection.iReserved);
        sConnection.iReserved = -1;
        OfferShareLocked(sState);
    }
}

void OfferShareLocked(ServerState &sState)
{
    for (Connection *psWaiter : sState.apsShareWaiters) {
        if (sState.sSpares.SharedFree() == 0)
            return;
        if (psWaiter->iReserved >= 0 || psWaiter->bLost)
            continue;
        psWaiter->iReserved = sState.sSpares.TakeShared();
        ResumeIfRoomLocked(sState, *psWaiter);
    }
}

void SettleServedLocked(ServerState &sState)
{
    std::vector<Connection *> apsServed;
    apsServed.swap(sState.apsReplayed);
    for (Connection *psConnection : apsServed)
        if (!psConnection->bPostponed)
            LeaveShareWaitersLocked(sState, *psConnection);
}

}  // namespace qubtrans
