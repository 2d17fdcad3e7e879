// Client library: opening and closing the connection, error reports and events.

#include "qublib_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "errhandling.h"
#include "errstring.h"
#include "opstring.h"
#include "protocol.h"
#include "transport.h"
#include "zelsrv.h"

namespace qublib {

// ---- errors -----------------------------------------------------------------

void HandleError(KOR_UINT8 ui8Code)
{
    // A replacement handler may return, unlike the default one, which aborts. Callers therefore
    // clean up before or after this call and still return a failure value.
    QUB_ERROR_HANDLER pfn = pfnErrorHandler.load();
    pfn(ui8Code);
}

// The server is gone: the same end wherever it is noticed. Nothing more runs
// in this process (the connection mutex may be held), so no exit handlers.
[[noreturn]] void HandleIOError()
{
    // _exit does not flush stdio, so fflush(nullptr) writes out the buffered output of all open
    // streams first. The process ends with status 4.
    fputs("QUBlib: IO error: transport disconnected\n", stderr);
    fflush(nullptr);
    _exit(4);
}

// ---- event queue and handlers (connection mutex held) -----------------------

void EventQueueAppend(const QUB_EVENT &sEvent)
{
    QUB_EVENT_QUEUE *psNode = static_cast<QUB_EVENT_QUEUE *>(AllocOrDie(sizeof(QUB_EVENT_QUEUE)));
    psNode->sEvent = sEvent;
    psNode->psNext = nullptr;
    // The head alone decides whether the queue is empty. The first node becomes both head and end.
    if (psEventQueue == nullptr) {
        psEventQueue = psEventQueueEnd = psNode;
        return;
    }
    // While the head is set, the end must point to the last node and that node's psNext must be
    // null. A break in either rule would lose events, so both are checked before linking.
    if (psEventQueueEnd == nullptr)
        QUBHandleError("QUBlib: no pointer to end of event queue");
    if (psEventQueueEnd->psNext != nullptr)
        QUBHandleError("QUBlib: extra event queue entries after end");
    psEventQueueEnd->psNext = psNode;
    psEventQueueEnd = psNode;
}

namespace {

bool EventQueueEmpty()
{
    return psEventQueue == nullptr;
}

// Copies the event out before its node is freed. When the last node goes, the end pointer is reset
// too, or the next append would leave a stale end behind.
QUB_EVENT EventQueueNext()
{
    if (psEventQueue == nullptr)
        QUBHandleError("QUBlib: event queue empty");
    QUB_EVENT_QUEUE *psNode = psEventQueue;
    QUB_EVENT sEvent = psNode->sEvent;
    psEventQueue = psNode->psNext;
    if (psEventQueue == nullptr)
        psEventQueueEnd = nullptr;
    ZELSRVFreeUserModeMem(psNode);
    return sEvent;
}

// Returns a copy and leaves the node in place, so the next EventQueueNext gives the same event.
QUB_EVENT EventQueuePeek()
{
    if (psEventQueue == nullptr)
        QUBHandleError("QUBlib: event queue empty");
    return psEventQueue->sEvent;
}

}  // namespace

void RunEventHandlers(const QUB_EVENT &sEvent)
{
    // A handler may change the list; run the ones registered now.
    std::vector<QUB_EVENT_HANDLER> apfn;
    for (QUB_EVENT_HANDLER_LIST *ps = psEventHandlerList; ps != nullptr; ps = ps->psNext)
        apfn.push_back(ps->pfnEventHandler);
    // Handlers run in list order, newest registration first: after registering A and then B, B
    // runs before A. One that is unregistered by an earlier handler during this run is still
    // called this once.
    for (QUB_EVENT_HANDLER pfn : apfn)
        pfn(sEvent);
}

namespace {

// Adds at the head without looking for duplicates. A handler registered twice runs twice per event
// and needs two unregister calls.
void RegisterEventHandler(QUB_EVENT_HANDLER pfn)
{
    QUB_EVENT_HANDLER_LIST *psNode =
        static_cast<QUB_EVENT_HANDLER_LIST *>(AllocOrDie(sizeof(QUB_EVENT_HANDLER_LIST)));
    psNode->pfnEventHandler = pfn;
    psNode->psNext = psEventHandlerList;
    psEventHandlerList = psNode;
}

bool UnregisterEventHandler(QUB_EVENT_HANDLER pfn)
{
    // Walks the links rather than the nodes, so removing the head needs no special case. Only the
    // first match goes, which is the latest registration of that handler.
    for (QUB_EVENT_HANDLER_LIST **pps = &psEventHandlerList; *pps != nullptr;
         pps = &(*pps)->psNext) {
        if ((*pps)->pfnEventHandler == pfn) {
            QUB_EVENT_HANDLER_LIST *psNode = *pps;
            *pps = psNode->psNext;
            ZELSRVFreeUserModeMem(psNode);
            return true;
        }
    }
    return false;
}

// True when the descriptor has something to read now.
bool Readable(int iFD)
{
    struct pollfd sPoll = {iFD, POLLIN, 0};
    int iResult;
    do {
        iResult = poll(&sPoll, 1, 0);
    } while (iResult < 0 && errno == EINTR);
    // A hang-up or socket error counts as readable, so FetchEvent goes on to read and can notice
    // the disconnect instead of waiting again. A failed poll counts as not readable.
    return iResult > 0 && (sPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void WakeEventWaiters()
{
    // The waiter count is guarded by the connection mutex, which the caller holds. With nobody
    // waiting, no write is made, since FetchEvent looks at the queue before it polls.
    if (uiEventWaiters > 0 && iWakeFD >= 0) {
        // An eventfd takes 8-byte writes and adds them to its counter. The result can be ignored:
        // the write would be refused only with the counter near its maximum, and then the
        // descriptor is already readable.
        uint64_t ui64One = 1;
        ssize_t iIgnored = write(iWakeFD, &ui64One, sizeof(ui64One));
        (void)iIgnored;
    }
}

namespace {

// ---- connection helpers -----------------------------------------------------

// The cookie goes only to a server run by this user or by root.
bool PeerIsTrusted(int iFD)
{
    struct ucred sCred;
    socklen_t uiLength = sizeof(sCred);
    // If the peer's identity cannot be obtained in full, the answer is false, so the cookie file
    // is not read.
    if (getsockopt(iFD, SOL_SOCKET, SO_PEERCRED, &sCred, &uiLength) != 0 ||
        uiLength != sizeof(sCred))
        return false;
    return sCred.uid == 0 || sCred.uid == geteuid();
}

// The cookie file's contents, read afresh on every open (the server makes a
// new cookie each time it starts); zeros when it cannot be read whole.
void ReadCookie(KOR_UINT8 *pbyCookie)
{
    if (QUBAuthReadCookieFile(pbyCookie) != 1)
        memset(pbyCookie, 0, QUB_AUTH_DATA_LENGTH);
}

// Closes the socket and the wake-up descriptor (connection mutex held).
void DropConnectionLocked()
{
    // Each descriptor is tested and then set to -1, so a second call does nothing. The value -1 is
    // also how Request and FetchEvent recognise a missing connection. The GPU services are left to
    // the caller.
    if (sConnection >= 0)
        QUBTransClose(sConnection);
    sConnection = -1;
    if (iWakeFD >= 0)
        close(iWakeFD);
    iWakeFD = -1;
    bConnected = false;
}

// ---- event calls ------------------------------------------------------------

// Takes (or peeks at) the next event: from the queue, else from the
// connection. iTimeoutMs < 0 waits without end. False when nothing came.
bool FetchEvent(QUB_EVENT *psEvent, bool bPeek, int iTimeoutMs)
{
    std::unique_lock<std::recursive_mutex> sLock(sConnectionMutex);
    // The queue comes before the connection check, so events queued earlier can still be taken
    // after the display is closed. Their handlers ran when they were read and are not run again
    // here.
    if (!EventQueueEmpty()) {
        *psEvent = bPeek ? EventQueuePeek() : EventQueueNext();
        return true;
    }
    if (sConnection < 0) {
        // Without a connection nothing could end an endless wait, so that case is an error, while
        // a timed call just reports that nothing came.
        if (iTimeoutMs >= 0)
            return false;
        QUBHandleError("QUBlib: waiting for events without a connection to the server");
    }
    // Counted while the mutex is still held. A request in another thread that queues an event
    // after the unlock below then sees a waiter and writes the wake-up descriptor.
    uiEventWaiters++;
    bool bFirst = true;
    for (;;) {
        struct pollfd asPoll[2] = {{sConnection, POLLIN, 0}, {iWakeFD, POLLIN, 0}};
        int iResult;
        if (bFirst || iTimeoutMs < 0) {
            // The mutex is released while polling so that other threads can make requests. The
            // descriptors were copied into asPoll beforehand, under the mutex.
            sLock.unlock();
            do {
                iResult = poll(asPoll, 2, iTimeoutMs);
            } while (iResult < 0 && errno == EINTR);
            // Taking the mutex again may change errno, so poll's value is kept for the error
            // report.
            int iError = errno;
            sLock.lock();
            if (iResult < 0) {
                errno = iError;
                QUBHandleErrorErrno("calling poll()");
            }
        }
        bFirst = false;
        // Reading resets the eventfd counter to zero; otherwise every later poll would return at
        // once. The descriptor is non-blocking, so the read also returns when no wake-up was sent.
        if (iWakeFD >= 0) {
            uint64_t ui64Count;
            ssize_t iIgnored = read(iWakeFD, &ui64Count, sizeof(ui64Count));
            (void)iIgnored;
        }
        if (!EventQueueEmpty()) {
            uiEventWaiters--;
            *psEvent = bPeek ? EventQueuePeek() : EventQueueNext();
            return true;
        }
        // Between poll returning and the mutex being retaken, another thread's request may have
        // read the data. Reading without this second test could block with the mutex held.
        if (sConnection < 0 || !Readable(sConnection)) {
            // Another thread read what woke us, or nothing came in time.
            if (iTimeoutMs >= 0 || sConnection < 0) {
                uiEventWaiters--;
                if (sConnection < 0 && iTimeoutMs < 0)
                    QUBHandleError("QUBlib: connection closed while waiting for events");
                return false;
            }
            continue;
        }
        QUB_MESSAGE sMessage = QUBTransNextServerMessage(sConnection);
        KOR_UINT8 ui8Opcode = Opcode(sMessage);
        if (ui8Opcode == QUB_OP_DISCONNECTED) {
            FreeReply(sMessage);
            HandleIOError();
        }
        // Request reads its own reply before giving up the mutex, so no reply should be pending
        // here and anything but an EVENT is a protocol error.
        if (ui8Opcode != QUB_OP_EVENT) {
            FreeReply(sMessage);
            QUBHandleError("QUBlib: spontaneous non-event message");
        }
        QUBProtoUnpackEvent(sMessage, psEvent);
        FreeReply(sMessage);
        uiEventWaiters--;
        // The queue is empty at this point, so the peeked event becomes its head and the next call
        // returns it. Its handlers run now, and not again when it is taken.
        if (bPeek)
            EventQueueAppend(*psEvent);
        RunEventHandlers(*psEvent);
        return true;
    }
}

}  // namespace

}  // namespace qublib

using namespace qublib;

extern "C" {

// ---- connection -------------------------------------------------------------

QUB_DISPLAY QUBOpenDisplay(int iDisplay, int iClientFlags)
{
    // The flags travel as one byte. Without the check, 256 would be sent as 0.
    if (iClientFlags < 0 || iClientFlags > 255)
        QUBHandleError("out-of-range bit set in flags");
    std::unique_lock<std::recursive_mutex> sLock(sConnectionMutex);
    // Only display 0 exists, and one connection at a time. sConnection is tested as well because
    // bConnected stays false until the server has accepted the announcement.
    if (iDisplay != 0 || bConnected || sConnection >= 0)
        return QUB_INVALID_DISPLAY;

    QUBTransInitialise();
    QUB_CONNECTION sNew = QUBTransConnect();
    if (sNew < 0)
        return QUB_INVALID_DISPLAY;
    // ConnectToServices can fail halfway and leaves what it has already opened.
    // DisconnectFromServices releases just the parts that are set.
    if (!ConnectToServices()) {
        DisconnectFromServices();
        QUBTransClose(sNew);
        return QUB_INVALID_DISPLAY;
    }
    int iNewWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iNewWake < 0) {
        DisconnectFromServices();
        QUBTransClose(sNew);
        return QUB_INVALID_DISPLAY;
    }

    KOR_UINT8 abyAuth[QUB_AUTH_DATA_LENGTH] = {};
    if ((iClientFlags & QUB_CLIENT_FLAG_PRIVILEGED) && PeerIsTrusted(sNew))
        ReadCookie(abyAuth);
    // Both descriptors must be in place before Request, which refuses to send without sConnection
    // and may wake waiters through iWakeFD. The mutex stays held, so no other thread can send a
    // request ahead of the announcement.
    sConnection = sNew;
    iWakeFD = iNewWake;
    QUB_MESSAGE sRequest = QUBProtoClientAnnounceRequest(
        kProtocolMajor, kProtocolMinor, static_cast<KOR_UINT8>(iClientFlags), abyAuth);
    memset(abyAuth, 0, sizeof(abyAuth));
    QUB_MESSAGE sReply = Request(sRequest);

    KOR_UINT8 ui8Code;
    // Everything is torn down and the mutex released before the handler runs, so a handler that
    // returns leaves the library ready for another open.
    if (TakeError(sReply, &ui8Code)) {
        DropConnectionLocked();
        DisconnectFromServices();
        sLock.unlock();
        HandleError(ui8Code);
        return QUB_INVALID_DISPLAY;
    }
    if (Opcode(sReply) != QUB_OP_CLIENT_ANNOUNCE) {
        FreeReply(sReply);
        QUBHandleError("server sent the wrong response to CLIENT_ANNOUNCE");
    }
    KOR_UINT8 ui8Major, ui8Minor;
    QUB_CLIENT sClient;
    QUBProtoUnpackClientAnnounceResponse(sReply, &ui8Major, &ui8Minor, &sClient);
    FreeReply(sReply);
    bConnected = true;
    sLock.unlock();
    // Needs the finished connection, as it is a request of its own. If it fails and the handler
    // returns, ATOM_FPS holds 0 and the display still counts as open.
    ATOM_FPS.store(QUBInternAtom("fps"));
    return 0;
}

QUB_BOOL QUBValidDisplay(QUB_DISPLAY sDisplay)
{
    return sDisplay == 0 ? QUB_TRUE : QUB_FALSE;
}

void QUBNoOp(void)
{
    // Waits for the server's answer, so events sent ahead of that answer have been queued and
    // handled on return.
    SimpleRequest(QUBProtoNoopRequest());
}

void QUBCloseDisplay(QUB_DISPLAY sDisplay)
{
    {
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        if (!bConnected)
            return;
    }
    QUB_MESSAGE sReply = Request(QUBProtoCloseDisplayRequest(sDisplay));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
    } else {
        // The opcode is read first because FreeReply releases the message it lies in.
        bool bMatch = Opcode(sReply) == QUB_OP_CLOSE_DISPLAY;
        FreeReply(sReply);
        if (!bMatch)
            QUBHandleError("protocol: unpacking function/message opcode mismatch");
    }
    {
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        DropConnectionLocked();
    }
    // The window records hold ZELSRV memory-info pointers, so they are cleared while the services
    // connection and memory context still exist.
    ClientWindowDataClear();
    DisconnectFromServices();
}

QUB_BOOL QUBServerRunning(void)
{
    struct stat sStat;
    if (stat(QUBTransSocketPath(), &sStat) != 0)
        return QUB_FALSE;
    // A socket file alone proves nothing, as it can outlive its server; a connection must succeed
    // too. The test connection is separate from sConnection and sends no request.
    QUB_CONNECTION sTest = QUBTransConnect();
    if (sTest < 0)
        return QUB_FALSE;
    close(sTest);
    return QUB_TRUE;
}

// ---- errors -----------------------------------------------------------------

void QUBSetErrorHandler(QUB_ERROR_HANDLER pfnHandler)
{
    // No handler means the default one.
    pfnErrorHandler.store(pfnHandler != nullptr ? pfnHandler : QUBDefaultErrorHandler);
}

void QUBDefaultErrorHandler(int iErrorCode)
{
    KOR_UINT8 ui8Opcode = ui8LastOpcode.load();
    // A code outside 0 to 255 is printed as it is, but with the text for code 0, since the lookup
    // takes one byte.
    const char *pszName = (iErrorCode >= 0 && iErrorCode <= 255)
                              ? QUBErrorString(static_cast<KOR_UINT8>(iErrorCode))
                              : QUBErrorString(0);
    // Request raises the serial after sending, so one is subtracted to number requests from 0:
    // after the third request the serial is 3 and #2 is printed.
    fprintf(stderr, "QUBlib: Error %d (%s)\n        #%u operation %hhu (%s)\n", iErrorCode, pszName,
            ui32Serial.load() - 1u, ui8Opcode, QUBOpcodeString(ui8Opcode));
    fflush(stderr);
    abort();
}

// ---- events -----------------------------------------------------------------

void QUBNextEvent(QUB_EVENT *psEvent)
{
    FetchEvent(psEvent, false, -1);
}

QUB_BOOL QUBNextEventIfAvailable(QUB_EVENT *psEvent)
{
    // May wait up to kAvailablePollMs, 1 ms, for the socket when the queue is empty.
    return FetchEvent(psEvent, false, kAvailablePollMs) ? QUB_TRUE : QUB_FALSE;
}

QUB_BOOL QUBNextQueuedEvent(QUB_EVENT *psEvent)
{
    // Looks only at events already read by other calls. It neither reads the socket nor runs
    // handlers.
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    if (EventQueueEmpty())
        return QUB_FALSE;
    *psEvent = EventQueueNext();
    return QUB_TRUE;
}

void QUBPeekEvent(QUB_EVENT *psEvent)
{
    FetchEvent(psEvent, true, -1);
}

QUB_BOOL QUBPeekEventIfAvailable(QUB_EVENT *psEvent)
{
    return FetchEvent(psEvent, true, kAvailablePollMs) ? QUB_TRUE : QUB_FALSE;
}

unsigned long QUBEventsQueued(void)
{
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    unsigned long ulCount = 0;
    // Events still unread in the socket are not counted.
    for (QUB_EVENT_QUEUE *ps = psEventQueue; ps != nullptr; ps = ps->psNext)
        ulCount++;
    return ulCount;
}

void QUBClearEventQueue(void)
{
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    while (psEventQueue != nullptr) {
        QUB_EVENT_QUEUE *psNode = psEventQueue;
        psEventQueue = psNode->psNext;
        ZELSRVFreeUserModeMem(psNode);
    }
    // EventQueueAppend relies on head and end being null together.
    psEventQueueEnd = nullptr;
}

void QUBSendEvent(QUB_WINDOW sTarget, QUB_EVENT sEvent)
{
    // Returns once the server has answered. An ERROR reply reaches only the error handler; the
    // caller gets no result.
    SimpleRequest(
        QUBProtoSendEventRequest(sTarget, sEvent.eType, sEvent.sWindow, sEvent.uiEventData));
}

void QUBRegisterEventHandler(QUB_EVENT_HANDLER pfnHandler)
{
    if (pfnHandler == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    RegisterEventHandler(pfnHandler);
}

QUB_BOOL QUBUnregisterEventHandler(QUB_EVENT_HANDLER pfnHandler)
{
    if (pfnHandler == nullptr)
        return QUB_FALSE;
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    return UnregisterEventHandler(pfnHandler) ? QUB_TRUE : QUB_FALSE;
}

}  // extern "C"
