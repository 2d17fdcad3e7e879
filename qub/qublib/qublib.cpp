// Client library: the connection, the request cycle, errors, events, window
// records, buffers, atoms and properties.
//
// Every request holds the connection mutex from sending until its reply has
// been read; EVENT messages read on the way are queued and handed to the
// event handlers. The event calls take the same mutex to read, so a message
// is read by exactly one thread, and a thread waiting for events waits
// outside it (poll on the socket and on a wake-up descriptor).

#include "qub.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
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
#include "timing.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

// ---- records ----------------------------------------------------------------

typedef struct QUB_EVENT_QUEUE_TAG {
    // Nodes are appended at the end and taken from the front, so events keep their order of
    // arrival.
    QUB_EVENT sEvent;
    struct QUB_EVENT_QUEUE_TAG *psNext;
} QUB_EVENT_QUEUE;

typedef struct QUB_EVENT_HANDLER_LIST_TAG {
    // New handlers are put in front, and the same function may be registered more than once.
    QUB_EVENT_HANDLER pfnEventHandler;
    struct QUB_EVENT_HANDLER_LIST_TAG *psNext;
} QUB_EVENT_HANDLER_LIST;

typedef struct QUB_CLIENT_WINDOW_DATA_TAG {
    QUB_WINDOW sWindow;
    // Counts frames since dResetTimeSec; QUBFrameComplete restarts the two together.
    KOR_UINT32 ui32FramesComplete;
    double dResetTimeSec;
    // One slot per buffer index, owned by the record. A null slot means that buffer is not mapped.
    ZELSRV_CLIENT_MEM_INFO **ppsMemInfo;
    // The number of buffers asked for at creation, and the bound for indexing ppsMemInfo.
    KOR_UINT32 ui32NumBuffers;
} QUB_CLIENT_WINDOW_DATA;

typedef struct QUB_CLIENT_WINDOW_DATA_LIST_TAG {
    QUB_CLIENT_WINDOW_DATA *psClientData;
    struct QUB_CLIENT_WINDOW_DATA_LIST_TAG *psNext;
} QUB_CLIENT_WINDOW_DATA_LIST;

const KOR_UINT8 kProtocolMajor = 7;
const KOR_UINT8 kProtocolMinor = 1;
// Most bytes of a property value that QUBSetPropertyEx and QUBGetPropertyEx move in one request;
// longer values take several.
const unsigned long kChunk = 1009;
const unsigned kDefaultBuffers = 2;
// How long the "IfAvailable" calls wait for the socket when the queue is empty.
const int kAvailablePollMs = 1;

// ---- state ------------------------------------------------------------------

// Guards the connection, the serial, the event queue and the handler list.
// Recursive so that an event handler may look at the queue.
std::recursive_mutex sConnectionMutex;
// Negative means no connection. It is set before bConnected, because the announcing request
// already needs it.
QUB_CONNECTION sConnection = -1;
bool bConnected = false;
int iWakeFD = -1;               // written when a request queues events for a waiter
// Threads currently in FetchEvent's wait. The wake-up descriptor is written only while this is
// above zero.
unsigned uiEventWaiters = 0;
// Number of requests sent so far; the default error handler prints it to identify the failing one.
std::atomic<KOR_UINT32> ui32Serial{0};
std::atomic<KOR_UINT8> ui8LastOpcode{0};
QUB_EVENT_QUEUE *psEventQueue = nullptr;
QUB_EVENT_QUEUE *psEventQueueEnd = nullptr;
QUB_EVENT_HANDLER_LIST *psEventHandlerList = nullptr;
std::atomic<QUB_ERROR_HANDLER> pfnErrorHandler{QUBDefaultErrorHandler};

// Guards the window records only and is not recursive, so functions that take it must not be
// called with it held.
std::mutex sClientDataMutex;
QUB_CLIENT_WINDOW_DATA_LIST *psClientWindowData = nullptr;

// Filled in by QUBOpenDisplay once requests are possible, so that QUBFrameComplete needs no extra
// request for the atom.
std::atomic<QUB_ATOM> ATOM_FPS{0};

ZELSRV_CONNECTION *psConnection = nullptr;
ZELSRV_DEV_DATA sDevData;
KOR_HANDLE hDevMemContext = nullptr;
KOR_HANDLE hHeap = nullptr;

void *AllocOrDie(size_t uiSize)
{
    // A size of 0 is raised to 1, so a null result can only mean failure. QUBGetSurfaceInfo may
    // ask for 0 bytes when a window reports no buffers.
    void *pv = ZELSRVAllocUserModeMem(uiSize ? uiSize : 1);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    return pv;
}

// ---- errors -----------------------------------------------------------------

void HandleError(KOR_UINT8 ui8Code)
{
    // The handler may return, so callers go on to report failure through their own result.
    QUB_ERROR_HANDLER pfn = pfnErrorHandler.load();
    pfn(ui8Code);
}

// The server is gone: the same end wherever it is noticed. Nothing more runs
// in this process (the connection mutex may be held), so no exit handlers.
[[noreturn]] void HandleIOError()
{
    fputs("QUBlib: IO error: transport disconnected\n", stderr);
    // _exit does not flush stdio, so pending output of the whole process is written here first.
    fflush(nullptr);
    _exit(4);
}

// ---- event queue and handlers (connection mutex held) -----------------------

void EventQueueAppend(const QUB_EVENT &sEvent)
{
    QUB_EVENT_QUEUE *psNode = static_cast<QUB_EVENT_QUEUE *>(AllocOrDie(sizeof(QUB_EVENT_QUEUE)));
    psNode->sEvent = sEvent;
    psNode->psNext = nullptr;
    // An empty queue is the one case where the front pointer changes too; otherwise only the end
    // moves.
    if (psEventQueue == nullptr) {
        psEventQueue = psEventQueueEnd = psNode;
        return;
    }
    // The two checks guard the invariant that a non-empty queue has an end pointer and that
    // nothing follows the end.
    if (psEventQueueEnd == nullptr)
        QUBHandleError("QUBlib: no pointer to end of event queue");
    if (psEventQueueEnd->psNext != nullptr)
        QUBHandleError("QUBlib: extra event queue entries after end");
    psEventQueueEnd->psNext = psNode;
    psEventQueueEnd = psNode;
}

bool EventQueueEmpty()
{
    return psEventQueue == nullptr;
}

QUB_EVENT EventQueueNext()
{
    if (psEventQueue == nullptr)
        QUBHandleError("QUBlib: event queue empty");
    QUB_EVENT_QUEUE *psNode = psEventQueue;
    QUB_EVENT sEvent = psNode->sEvent;
    psEventQueue = psNode->psNext;
    // Taking the last node also clears the end pointer, which would otherwise point at freed
    // memory.
    if (psEventQueue == nullptr)
        psEventQueueEnd = nullptr;
    ZELSRVFreeUserModeMem(psNode);
    return sEvent;
}

QUB_EVENT EventQueuePeek()
{
    if (psEventQueue == nullptr)
        QUBHandleError("QUBlib: event queue empty");
    return psEventQueue->sEvent;
}

void RunEventHandlers(const QUB_EVENT &sEvent)
{
    // A handler may change the list; run the ones registered now.
    std::vector<QUB_EVENT_HANDLER> apfn;
    // Copies the functions first, so a handler that unregisters itself does not free the node
    // being walked. The order is newest registration first, and a handler removed by an earlier
    // one still gets this event.
    for (QUB_EVENT_HANDLER_LIST *ps = psEventHandlerList; ps != nullptr; ps = ps->psNext)
        apfn.push_back(ps->pfnEventHandler);
    for (QUB_EVENT_HANDLER pfn : apfn)
        pfn(sEvent);
}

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
    // Walks by the address of the link, so removing the first node needs no special case. Only one
    // match is removed, the newest; a function registered twice needs two calls.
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
        // A zero timeout makes this a test and not a wait.
        iResult = poll(&sPoll, 1, 0);
    } while (iResult < 0 && errno == EINTR);
    // A hang-up or an error counts as readable, so that the caller goes on to read and finds out
    // that the server has gone.
    return iResult > 0 && (sPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void WakeEventWaiters()
{
    // A waiter polls without the mutex, and a request on another thread may read its event from
    // the socket first. The socket is then quiet, so without this write the waiter would sleep
    // although the queue has an event.
    if (uiEventWaiters > 0 && iWakeFD >= 0) {
        uint64_t ui64One = 1;
        ssize_t iIgnored = write(iWakeFD, &ui64One, sizeof(ui64One));
        (void)iIgnored;
    }
}

// ---- messages and the request cycle -----------------------------------------

void FreeReply(QUB_MESSAGE sMessage)
{
    // Also closes a descriptor that came with the message. A caller that wants to keep it must
    // free the message with QUBProtoFreeMessage alone, as ReadSmallProperty does.
    if (sMessage.iFD >= 0)
        close(sMessage.iFD);
    QUBProtoFreeMessage(sMessage);
}

KOR_UINT8 Opcode(const QUB_MESSAGE &sMessage)
{
    // The first byte of a message is its opcode.
    return static_cast<const KOR_UINT8 *>(sMessage.pvMessage)[0];
}

// Reads until a message that is not an EVENT arrives; events are queued and
// given to the handlers. Connection mutex held.
QUB_MESSAGE ConsumeEvents()
{
    for (;;) {
        QUB_MESSAGE sMessage = QUBTransNextServerMessage(sConnection);
        // The notice of a lost connection is not an EVENT either, so it is returned as well and
        // the caller must check for it.
        if (Opcode(sMessage) != QUB_OP_EVENT)
            return sMessage;
        QUB_EVENT sEvent;
        QUBProtoUnpackEvent(sMessage, &sEvent);
        FreeReply(sMessage);
        // Queued before the handlers run, so a handler that looks at the queue finds the event
        // there.
        EventQueueAppend(sEvent);
        WakeEventWaiters();
        RunEventHandlers(sEvent);
    }
}

// One request cycle: sends the request (and frees it), returns the reply. A
// lost server ends the process.
QUB_MESSAGE Request(QUB_MESSAGE sRequest)
{
    QUB_MESSAGE sReply;
    {
        // Held from send to reply, so only one request is outstanding and the next message that is
        // not an EVENT must be its answer. This is what makes matching replies by number
        // unnecessary.
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        if (sConnection < 0) {
            QUBProtoFreeMessage(sRequest);
            QUBHandleError("QUBlib: request without a connection to the server");
        }
        // Recorded before sending, so the error handler can name the operation.
        ui8LastOpcode.store(Opcode(sRequest));
        QUBTransSendMessage(sConnection, sRequest);
        // The opcode is read again here, so this has to come after the send and before the message
        // is freed.
        if (Opcode(sRequest) == QUB_OP_CLIENT_ANNOUNCE)
            memset(sRequest.pvMessage, 0, sRequest.ui32Length);  // the cookie
        QUBProtoFreeMessage(sRequest);
        ui32Serial.fetch_add(1);
        sReply = ConsumeEvents();
    }
    if (Opcode(sReply) == QUB_OP_DISCONNECTED) {
        FreeReply(sReply);
        HandleIOError();
    }
    return sReply;
}

// True when the reply is an ERROR; its code goes to *pui8Code and the reply is
// freed.
bool TakeError(QUB_MESSAGE sReply, KOR_UINT8 *pui8Code)
{
    // When this returns false the reply is untouched and still belongs to the caller, who must
    // unpack and free it.
    if (!QUBProtoMessageIsError(sReply))
        return false;
    QUBProtoUnpackError(sReply, pui8Code);
    FreeReply(sReply);
    return true;
}

// For requests answered by their opcode alone: true when accepted; an ERROR
// goes to the handler.
bool SimpleRequest(QUB_MESSAGE sRequest)
{
    // Saved now because Request frees the message.
    KOR_UINT8 ui8Opcode = Opcode(sRequest);
    QUB_MESSAGE sReply = Request(sRequest);
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // Called after Request has released the mutex it took, so a handler is not run inside the
        // request cycle.
        HandleError(ui8Code);
        return false;
    }
    // An accepted request is answered with its own opcode; anything else means the two sides are
    // out of step.
    bool bMatch = Opcode(sReply) == ui8Opcode;
    FreeReply(sReply);
    if (!bMatch)
        QUBHandleError("protocol: unpacking function/message opcode mismatch");
    return true;
}

void CheckNamespace(int iNamespace)
{
    // The namespace travels as one byte, and callers cast to that width after this check.
    if (iNamespace < 0 || iNamespace > 255)
        QUBHandleError("namespace value out of range");
}

// ---- GPU services -----------------------------------------------------------

bool ConnectToServices()
{
    // Runs in steps, each using the result of the one before: connection, device, device data,
    // memory context, heap. On failure it leaves the finished steps in place, and QUBOpenDisplay
    // undoes them with DisconnectFromServices.
    if (ZELSRVConnect(&psConnection, ZELSRV_CONNECT_CLIENT) != ZELSRV_OK) {
        psConnection = nullptr;
        puts("Couldn't connect to services");
        return false;
    }
    KOR_UINT32 ui32NumDevices = 0;
    ZELSRV_DEVICE_IDENTIFIER asDevIDs[ZELSRV_MAX_DEVICES];
    if (ZELSRVEnumerateDevices(psConnection, &ui32NumDevices, asDevIDs) != ZELSRV_OK) {
        puts("Failed to enumerate devices");
        return false;
    }
    // The array size doubles as the "not found" mark for the search below.
    KOR_UINT32 ui32Device = ZELSRV_MAX_DEVICES;
    // Bounded by the array as well as by the reported count, so a larger count cannot read past
    // the end.
    for (KOR_UINT32 i = 0; i < ui32NumDevices && i < ZELSRV_MAX_DEVICES; i++) {
        if (asDevIDs[i].eDeviceType == ZELSRV_DEVICE_TYPE_QRN) {
            ui32Device = asDevIDs[i].ui32DeviceIndex;
            break;
        }
    }
    if (ui32Device == ZELSRV_MAX_DEVICES) {
        puts("Couldn't find QRN device");
        return false;
    }
    if (ZELSRVAcquireDeviceData(psConnection, ui32Device, &sDevData, ZELSRV_DEVICE_TYPE_QRN) !=
        ZELSRV_OK) {
        puts("Failed to acquire device data");
        return false;
    }
    KOR_UINT32 ui32HeapCount = 0;
    ZELSRV_HEAP_INFO asHeaps[ZELSRV_MAX_CLIENT_HEAPS];
    if (ZELSRVCreateDeviceMemContext(&sDevData, &hDevMemContext, &ui32HeapCount, asHeaps) !=
        ZELSRV_OK) {
        hDevMemContext = nullptr;
        puts("Unable to create device mem context");
        return false;
    }
    // Takes the first heap whose masked index is 0; QUBAcquireCPUAddresses maps window buffers
    // through it.
    hHeap = nullptr;
    for (KOR_UINT32 i = 0; i < ui32HeapCount && i < ZELSRV_MAX_CLIENT_HEAPS; i++) {
        if ((asHeaps[i].ui32HeapID & ZELSRV_HEAP_INDEX_MASK) == 0) {
            hHeap = asHeaps[i].hDevMemHeap;
            break;
        }
    }
    if (hHeap == nullptr) {
        puts("Couldn't find general heap");
        return false;
    }
    return true;
}

void DisconnectFromServices()
{
    // The context is destroyed before the connection it was made on. The null checks allow a call
    // after a half-finished set-up, and clearing the pointers makes a second call do nothing.
    if (hDevMemContext != nullptr)
        ZELSRVDestroyDeviceMemContext(&sDevData, hDevMemContext);
    hDevMemContext = nullptr;
    hHeap = nullptr;
    if (psConnection != nullptr)
        ZELSRVDisconnect(psConnection);
    psConnection = nullptr;
}

// ---- window records ---------------------------------------------------------

void UnmapRecordLocked(QUB_CLIENT_WINDOW_DATA *psData)
{
    for (KOR_UINT32 i = 0; i < psData->ui32NumBuffers; i++) {
        // Clearing each slot after unmapping lets this run twice on a record, and lets the buffer
        // be mapped again later.
        if (psData->ppsMemInfo[i] != nullptr) {
            ZELSRVUnmapDeviceMemory(&sDevData, psData->ppsMemInfo[i]);
            psData->ppsMemInfo[i] = nullptr;
        }
    }
}

void FreeRecordLocked(QUB_CLIENT_WINDOW_DATA *psData)
{
    // Unmapping reads the slot array, so it comes before the array is freed.
    UnmapRecordLocked(psData);
    ZELSRVFreeUserModeMem(psData->ppsMemInfo);
    ZELSRVFreeUserModeMem(psData);
}

void ClientWindowDataInsert(QUB_CLIENT_WINDOW_DATA *psData)
{
    QUB_CLIENT_WINDOW_DATA_LIST *psNode = static_cast<QUB_CLIENT_WINDOW_DATA_LIST *>(
        AllocOrDie(sizeof(QUB_CLIENT_WINDOW_DATA_LIST)));
    psNode->psClientData = psData;
    // Takes the mutex itself, so the caller must not hold it. The record belongs to the list from
    // here on.
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    psNode->psNext = psClientWindowData;
    psClientWindowData = psNode;
}

QUB_CLIENT_WINDOW_DATA *ClientWindowDataLookupLocked(QUB_WINDOW sWindow)
{
    // The caller must hold sClientDataMutex for as long as it uses the result, because removing
    // the window frees the record.
    for (QUB_CLIENT_WINDOW_DATA_LIST *ps = psClientWindowData; ps != nullptr; ps = ps->psNext)
        if (ps->psClientData->sWindow == sWindow)
            return ps->psClientData;
    return nullptr;
}

bool ClientWindowDataRemove(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    for (QUB_CLIENT_WINDOW_DATA_LIST **pps = &psClientWindowData; *pps != nullptr;
         pps = &(*pps)->psNext) {
        // Unlinks the node before freeing the record and the node, all under the mutex, so no
        // lookup can meet a freed record.
        if ((*pps)->psClientData->sWindow == sWindow) {
            QUB_CLIENT_WINDOW_DATA_LIST *psNode = *pps;
            *pps = psNode->psNext;
            FreeRecordLocked(psNode->psClientData);
            ZELSRVFreeUserModeMem(psNode);
            return true;
        }
    }
    return false;
}

void ClientWindowDataClear()
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    while (psClientWindowData != nullptr) {
        QUB_CLIENT_WINDOW_DATA_LIST *psNode = psClientWindowData;
        // The head moves on before the node is freed, since the link is stored in the node itself.
        psClientWindowData = psNode->psNext;
        FreeRecordLocked(psNode->psClientData);
        ZELSRVFreeUserModeMem(psNode);
    }
}

void AddWindowRecord(QUB_WINDOW sWindow, unsigned uiNumBuffers)
{
    QUB_CLIENT_WINDOW_DATA *psData =
        static_cast<QUB_CLIENT_WINDOW_DATA *>(AllocOrDie(sizeof(QUB_CLIENT_WINDOW_DATA)));
    psData->sWindow = sWindow;
    psData->ui32FramesComplete = 0;
    // The first frame rate is measured from the window's creation.
    psData->dResetTimeSec = GetTimeSeconds();
    psData->ui32NumBuffers = uiNumBuffers;
    size_t uiSlots = uiNumBuffers ? uiNumBuffers : 1;
    // The slots must start out null, because a non-null slot is taken for a live mapping when the
    // record is unmapped.
    psData->ppsMemInfo = static_cast<ZELSRV_CLIENT_MEM_INFO **>(
        ZELSRVCallocUserModeMem(sizeof(ZELSRV_CLIENT_MEM_INFO *) * uiSlots));
    if (psData->ppsMemInfo == nullptr)
        QUBHandleError("out of memory");
    ClientWindowDataInsert(psData);
}

// ---- connection helpers -----------------------------------------------------

// The cookie goes only to a server run by this user or by root.
bool PeerIsTrusted(int iFD)
{
    struct ucred sCred;
    socklen_t uiLength = sizeof(sCred);
    // SO_PEERCRED makes the kernel report the user at the other end of the Unix socket. A failed
    // or short answer counts as no match.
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
    if (sConnection >= 0)
        QUBTransClose(sConnection);
    // Set to -1 so that later requests are refused and a second call closes nothing twice.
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
    // A unique_lock, because the mutex has to be released during poll so that other threads can
    // make requests meanwhile.
    std::unique_lock<std::recursive_mutex> sLock(sConnectionMutex);
    // Queued events are older than anything still in the socket, so they are handed out first.
    // Their handlers ran when they were queued and are not run again.
    if (!EventQueueEmpty()) {
        *psEvent = bPeek ? EventQueuePeek() : EventQueueNext();
        return true;
    }
    if (sConnection < 0) {
        if (iTimeoutMs >= 0)
            return false;
        QUBHandleError("QUBlib: waiting for events without a connection to the server");
    }
    // Counted before the mutex is released, so a request on another thread that queues an event
    // knows it has to wake someone.
    uiEventWaiters++;
    bool bFirst = true;
    for (;;) {
        // Built again on each turn, while the mutex is held, from the current descriptors. poll
        // ignores a negative one.
        struct pollfd asPoll[2] = {{sConnection, POLLIN, 0}, {iWakeFD, POLLIN, 0}};
        int iResult;
        // A timed call polls once and returns in this first turn; an endless one polls again on
        // each turn.
        if (bFirst || iTimeoutMs < 0) {
            sLock.unlock();
            do {
                iResult = poll(asPoll, 2, iTimeoutMs);
            } while (iResult < 0 && errno == EINTR);
            // Saved because taking the mutex may change errno before it is reported.
            int iError = errno;
            sLock.lock();
            if (iResult < 0) {
                errno = iError;
                QUBHandleErrorErrno("calling poll()");
            }
        }
        bFirst = false;
        if (iWakeFD >= 0) {
            // Reading sets the eventfd counter back to zero; left as it is, it would make the next
            // poll return at once. The descriptor is non-blocking, so the read does not stall when
            // nothing was written.
            uint64_t ui64Count;
            ssize_t iIgnored = read(iWakeFD, &ui64Count, sizeof(ui64Count));
            (void)iIgnored;
        }
        // Checked again because another thread's request may have queued events while the mutex
        // was free.
        if (!EventQueueEmpty()) {
            uiEventWaiters--;
            *psEvent = bPeek ? EventQueuePeek() : EventQueueNext();
            return true;
        }
        // Tested anew under the mutex: the message poll reported may have been read by another
        // thread, and a blocking read here would hold up every request.
        if (sConnection < 0 || !Readable(sConnection)) {
            // Another thread read what woke us, or nothing came in time.
            if (iTimeoutMs >= 0 || sConnection < 0) {
                uiEventWaiters--;
                // The display was closed by another thread. A timed call reports this as no event,
                // but an endless one has nothing left to wait for.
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
        // With the mutex held no request is waiting for a reply, so only events can arrive here.
        if (ui8Opcode != QUB_OP_EVENT) {
            FreeReply(sMessage);
            QUBHandleError("QUBlib: spontaneous non-event message");
        }
        QUBProtoUnpackEvent(sMessage, psEvent);
        FreeReply(sMessage);
        uiEventWaiters--;
        // A peeked event has been taken off the socket, so it is put in the queue for the next
        // call to find. This comes before the handlers, as in ConsumeEvents.
        if (bPeek)
            EventQueueAppend(*psEvent);
        RunEventHandlers(*psEvent);
        return true;
    }
}

// Buffers per window: QUB_WINDOW_BUFFERS when it reads as 1 to 255, else 2.
unsigned WindowBuffers()
{
    // strtol stops at the first character that is not a digit, so "3x" gives 3, while "0", "256"
    // and "abc" give the default of 2. The upper limit matches the one-byte count in the request.
    const char *pszValue = getenv("QUB_WINDOW_BUFFERS");
    if (pszValue == nullptr)
        return kDefaultBuffers;
    char *pszEnd = nullptr;
    errno = 0;
    long lValue = strtol(pszValue, &pszEnd, 10);
    if (pszEnd == pszValue || errno != 0 || lValue < 1 || lValue > 255)
        return kDefaultBuffers;
    return static_cast<unsigned>(lValue);
}

// CREATE_WINDOW and the new window's record; 0 after a reported error.
QUB_WINDOW CreateWithRecord(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                            QUB_PIXELFORMAT ePixelFormat, unsigned uiStride,
                            QUB_ROTATION eRotation, unsigned uiNumBuffers)
{
    // The stride field has 16 bits; without this check the cast below would silently cut 65536
    // down to 0.
    if (uiStride > 0xffffu)
        QUBHandleError("stride attribute too large for 16-bit field");
    QUB_MESSAGE sReply = Request(QUBProtoCreateWindowRequest(
        sDisplay, sPosition, sSize, ePixelFormat, static_cast<KOR_UINT16>(uiStride), eRotation,
        static_cast<KOR_UINT8>(uiNumBuffers)));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return 0;
    }
    QUB_WINDOW sWindow;
    QUBProtoUnpackCreateWindowResponse(sReply, &sWindow);
    FreeReply(sReply);
    // Recorded only once the server has accepted the window. The count must equal the one sent,
    // since it sets the number of mapping slots.
    AddWindowRecord(sWindow, uiNumBuffers);
    return sWindow;
}

// A property of 1 or 4 bytes (a little-endian word); false after a
// reported error.
bool SetWordProperty(QUB_WINDOW sWindow, const char *pszName, unsigned uiLength,
                     KOR_UINT32 ui32Value)
{
    QUB_ATOM sAtom = QUBInternAtom(pszName);
    if (sAtom == 0)
        return false;
    KOR_UINT8 aby[4];
    // All four bytes are filled in, lowest first, whatever the host's byte order. With a length of
    // 1 only the low byte is sent: 0x0102 goes out as 02 01 00 00 for length 4 and as 02 for
    // length 1.
    for (int i = 0; i < 4; i++)
        aby[i] = static_cast<KOR_UINT8>(ui32Value >> (8 * i));
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, uiLength, aby) == QUB_TRUE;
}

// READ_PROPERTY of a whole small value (the server's default chunk); false
// after a reported error.
bool ReadSmallProperty(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                       unsigned int *puiLength, KOR_UINT8 **ppbyData, int *piFD)
{
    QUB_MESSAGE sReply = Request(QUBProtoReadPropertyRequest(sWindow, ui8Namespace, sAtom, 0, 0));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return false;
    }
    QUBProtoUnpackReadPropertyResponse(sReply, puiLength, ppbyData);
    *piFD = sReply.iFD;
    // Frees the message but leaves its descriptor open, as it now belongs to the caller together
    // with the data. Negative means none came.
    QUBProtoFreeMessage(sReply);
    return true;
}

}  // namespace

extern "C" {

// ---- connection -------------------------------------------------------------

QUB_DISPLAY QUBOpenDisplay(int iDisplay, int iClientFlags)
{
    // The flags travel as one byte, so larger values are refused before the cast.
    if (iClientFlags < 0 || iClientFlags > 255)
        QUBHandleError("out-of-range bit set in flags");
    std::unique_lock<std::recursive_mutex> sLock(sConnectionMutex);
    // Only display 0 exists and only one connection per process. sConnection is tested too,
    // because it is set while the announcement is still under way.
    if (iDisplay != 0 || bConnected || sConnection >= 0)
        return QUB_INVALID_DISPLAY;

    QUBTransInitialise();
    QUB_CONNECTION sNew = QUBTransConnect();
    if (sNew < 0)
        return QUB_INVALID_DISPLAY;
    if (!ConnectToServices()) {
        // Clears up whatever part of the set-up succeeded before it failed.
        DisconnectFromServices();
        QUBTransClose(sNew);
        return QUB_INVALID_DISPLAY;
    }
    // Non-blocking, because FetchEvent reads it on each turn, also when nobody has written to it.
    int iNewWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iNewWake < 0) {
        DisconnectFromServices();
        QUBTransClose(sNew);
        return QUB_INVALID_DISPLAY;
    }

    KOR_UINT8 abyAuth[QUB_AUTH_DATA_LENGTH] = {};
    if ((iClientFlags & QUB_CLIENT_FLAG_PRIVILEGED) && PeerIsTrusted(sNew))
        ReadCookie(abyAuth);
    // Has to be in place before the announcement, since Request sends on sConnection.
    sConnection = sNew;
    iWakeFD = iNewWake;
    QUB_MESSAGE sRequest = QUBProtoClientAnnounceRequest(
        kProtocolMajor, kProtocolMinor, static_cast<KOR_UINT8>(iClientFlags), abyAuth);
    // The local bytes are cleared as soon as the request is built; Request clears those in the
    // message after sending.
    memset(abyAuth, 0, sizeof(abyAuth));
    QUB_MESSAGE sReply = Request(sRequest);

    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // Undoes the whole set-up so that a later open can start anew, and releases the mutex
        // before the handler runs.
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
    // Interning is a request of its own, so it has to wait until the announcement was accepted.
    ATOM_FPS.store(QUBInternAtom("fps"));
    return 0;
}

QUB_BOOL QUBValidDisplay(QUB_DISPLAY sDisplay)
{
    // 0 is the one display number QUBOpenDisplay gives out on success.
    return sDisplay == 0 ? QUB_TRUE : QUB_FALSE;
}

void QUBNoOp(void)
{
    SimpleRequest(QUBProtoNoopRequest());
}

void QUBCloseDisplay(QUB_DISPLAY sDisplay)
{
    {
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        // Closing a display that is not open does nothing, so a second close is harmless.
        if (!bConnected)
            return;
    }
    QUB_MESSAGE sReply = Request(QUBProtoCloseDisplayRequest(sDisplay));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // If the handler returns, the connection is still torn down below; a refusal by the server
        // does not keep it open.
        HandleError(ui8Code);
    } else {
        bool bMatch = Opcode(sReply) == QUB_OP_CLOSE_DISPLAY;
        FreeReply(sReply);
        if (!bMatch)
            QUBHandleError("protocol: unpacking function/message opcode mismatch");
    }
    {
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        DropConnectionLocked();
    }
    // Goes before the services are disconnected, because unmapping the buffers still needs the
    // device data.
    ClientWindowDataClear();
    DisconnectFromServices();
}

QUB_BOOL QUBServerRunning(void)
{
    struct stat sStat;
    // Without a socket file the answer is no, and no connection is tried.
    if (stat(QUBTransSocketPath(), &sStat) != 0)
        return QUB_FALSE;
    QUB_CONNECTION sTest = QUBTransConnect();
    if (sTest < 0)
        return QUB_FALSE;
    // A trial connection only: nothing is announced on it and the process's own connection is not
    // touched.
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
    // The last request sent by any thread, which with several threads need not be the one that
    // failed.
    KOR_UINT8 ui8Opcode = ui8LastOpcode.load();
    const char *pszName = (iErrorCode >= 0 && iErrorCode <= 255)
                              ? QUBErrorString(static_cast<KOR_UINT8>(iErrorCode))
                              : QUBErrorString(0);
    // The serial is raised after each send, so 1 is taken off to number requests from 0: the first
    // request is reported as #0.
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
    // False means that nothing was queued and nothing arrived within the short wait.
    return FetchEvent(psEvent, false, kAvailablePollMs) ? QUB_TRUE : QUB_FALSE;
}

QUB_BOOL QUBNextQueuedEvent(QUB_EVENT *psEvent)
{
    // Looks only at the queue and never reads the socket, so it finds just what earlier calls left
    // there.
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
    // Counts by walking the list, so the cost grows with the queue. Events still in the socket are
    // not included.
    std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
    unsigned long ulCount = 0;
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
    // The loop has emptied the front pointer; the end has to follow, as it points at a freed node.
    psEventQueueEnd = nullptr;
}

void QUBSendEvent(QUB_WINDOW sTarget, QUB_EVENT sEvent)
{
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

// ---- windows and pixmaps ----------------------------------------------------

QUB_WINDOW QUBCreateWindow(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                           QUB_PIXELFORMAT ePixelFormat, QUB_ROTATION eRotation)
{
    return CreateWithRecord(sDisplay, sPosition, sSize, ePixelFormat, 0, eRotation,
                            WindowBuffers());
}

QUB_PIXMAP QUBCreatePixmap(QUB_DISPLAY sDisplay, QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                           const unsigned int *puiAttribs)
{
    unsigned uiStride = 0, uiColorspace = 0, uiChromaU = 0, uiChromaV = 0;
    // Steps by two through (attribute, value) pairs: {1, 256, 0} sets the stride to 256 and stops
    // at the 0. A null list means no attributes, and when one is repeated the last value counts.
    for (const unsigned int *pui = puiAttribs; pui != nullptr && pui[0] != QUB_PIXMAP_ATTRIB_NONE;
         pui += 2) {
        unsigned uiValue = pui[1];
        switch (pui[0]) {
        case QUB_PIXMAP_ATTRIB_STRIDE:
            uiStride = uiValue;
            break;
        case QUB_PIXMAP_ATTRIB_YUV_COLORSPACE:
        case QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP:
        case QUB_PIXMAP_ATTRIB_YUV_CHROMA_V_INTERP:
            // The three attributes share the range 1 to 4, which leaves 0 free to mean "not given"
            // in the checks below.
            if (uiValue < 1 || uiValue > 4)
                QUBHandleError("invalid colorspace attribute");
            if (pui[0] == QUB_PIXMAP_ATTRIB_YUV_COLORSPACE)
                uiColorspace = uiValue;
            else if (pui[0] == QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP)
                uiChromaU = uiValue;
            else
                uiChromaV = uiValue;
            break;
        default:
            QUBHandleError("invalid attribute");
        }
    }
    bool bYUV = ePixelFormat == QUB_PIXEL_FORMAT_YUYV || ePixelFormat == QUB_PIXEL_FORMAT_NV12 ||
                ePixelFormat == QUB_PIXEL_FORMAT_YV12;
    // The attributes are checked after the whole list has been read, so their order does not
    // matter. A YUV format needs a colorspace, while the chroma settings may be left out and stay
    // 0.
    if (!bYUV) {
        if (uiColorspace != 0)
            QUBHandleError("colorspace attribute is only valid on YUV pixelformats");
        if (uiChromaU != 0)
            QUBHandleError("chroma U interpolation attribute is only valid on YUV pixelformats");
        if (uiChromaV != 0)
            QUBHandleError("chroma V interpolation attribute is only valid on YUV pixelformats");
    } else if (uiColorspace == 0) {
        QUBHandleError("colorspace attribute must be set for YUV pixelformats");
    }

    QUB_COORD sOrigin = {0, 0};
    // A pixmap is a window with a single buffer at the origin, unrotated; QUB_WINDOW_BUFFERS has
    // no effect on it.
    QUB_PIXMAP sPixmap =
        CreateWithRecord(sDisplay, sOrigin, sSize, ePixelFormat, uiStride, QUB_ROTATE_0, 1);
    if (sPixmap == 0)
        return 0;
    // For formats that are not YUV the last three properties are set as well, with the value 0.
    if (!SetWordProperty(sPixmap, "visibility", 1, 0) ||
        !SetWordProperty(sPixmap, "colorspace", 4, uiColorspace) ||
        !SetWordProperty(sPixmap, "chromaUinterp", 4, uiChromaU) ||
        !SetWordProperty(sPixmap, "chromaVinterp", 4, uiChromaV))
        return 0;
    return sPixmap;
}

void QUBDestroyWindow(QUB_WINDOW sWindow)
{
    // The record is kept when the server refuses, since the window and its mappings may still be
    // in use.
    if (SimpleRequest(QUBProtoDestroyWindowRequest(sWindow)))
        ClientWindowDataRemove(sWindow);
}

void QUBDestroyPixmap(QUB_PIXMAP sPixmap)
{
    // Works because a pixmap has the same kind of identifier and record as a window.
    QUBDestroyWindow(sPixmap);
}

void QUBListWindows(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner, unsigned int *puiCount,
                    QUB_WINDOW **ppsWindows)
{
    QUB_MESSAGE sReply = Request(QUBProtoListWindowsRequest(sDisplay, sOwner));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return;
    }
    QUBProtoUnpackListWindowsResponse(sReply, puiCount, ppsWindows);
    FreeReply(sReply);
}

void QUBBlitWindow(QUB_WINDOW sWindow)
{
    SimpleRequest(QUBProtoBlitRequest(sWindow));
}

void QUBFrameComplete(QUB_WINDOW sWindow)
{
    double dFPS = 0.0;
    bool bPublish = false;
    {
        // The mutex covers only the counting. It is released before the property request below,
        // which waits for the server and may run event handlers that look up a record themselves.
        std::lock_guard<std::mutex> sLock(sClientDataMutex);
        QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
        if (psData == nullptr)
            QUBHandleError("client data for window was missing");
        double dNow = GetTimeSeconds();
        psData->ui32FramesComplete++;
        double dElapsed = dNow - psData->dResetTimeSec;
        // Publishes at most about once a second: 61 frames in 1.02 s give 59.8, after which both
        // counters start again. Shorter spans just go on counting, so most calls make no request.
        if (dElapsed > 1.0) {
            dFPS = static_cast<double>(psData->ui32FramesComplete) / dElapsed;
            psData->ui32FramesComplete = 0;
            psData->dResetTimeSec = dNow;
            bPublish = true;
        }
    }
    if (!bPublish)
        return;
    KOR_UINT64 ui64Bits;
    // Takes the double's bits as an integer, so that the shifts below write them lowest byte first
    // on any host.
    memcpy(&ui64Bits, &dFPS, sizeof(ui64Bits));
    KOR_UINT8 aby[8];
    for (int i = 0; i < 8; i++)
        aby[i] = static_cast<KOR_UINT8>(ui64Bits >> (8 * i));
    QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, ATOM_FPS.load(), sizeof(aby), aby);
}

// ---- buffers ----------------------------------------------------------------

QUB_BOOL QUBGetSurfaceInfo(QUB_WINDOW sWindow, QUB_SURFACE_INFO *psInfo)
{
    unsigned int uiLength;
    KOR_UINT8 *pbyData;
    int iFD;
    if (!ReadSmallProperty(sWindow, QUB_NAMESPACE_NORMAL, QUBInternAtom("nbuffers"), &uiLength,
                           &pbyData, &iFD))
        return QUB_FALSE;
    // Only the byte value is wanted here; a descriptor that came along would otherwise leak.
    if (iFD >= 0)
        close(iFD);
    if (uiLength != 1) {
        ZELSRVFreeUserModeMem(pbyData);
        QUBHandleError("nbuffers property was wrongly sized");
    }
    // One byte, so at most 255 buffers, which also bounds the names built below.
    unsigned uiCount = pbyData[0];
    ZELSRVFreeUserModeMem(pbyData);
    int *piHandles = static_cast<int *>(AllocOrDie(sizeof(int) * uiCount));

    for (unsigned i = 0; i < uiCount; i++) {
        // Just large enough: the longest name, "buffer255", is 9 characters plus the terminator.
        char acName[10];
        snprintf(acName, sizeof(acName), "buffer%u", i);
        if (!ReadSmallProperty(sWindow, QUB_NAMESPACE_RESTRICTED, QUBInternAtom(acName),
                               &uiLength, &pbyData, &iFD)) {
            // Descriptors already received would have no owner once the call fails, so they are
            // closed before the array is freed.
            for (unsigned j = 0; j < i; j++)
                close(piHandles[j]);
            ZELSRVFreeUserModeMem(piHandles);
            return QUB_FALSE;
        }
        // For these properties the descriptor is what matters; the bytes that came with it are
        // dropped.
        ZELSRVFreeUserModeMem(pbyData);
        if (iFD < 0)
            QUBHandleError("got a negative file descriptor");
        piHandles[i] = iFD;
    }
    // Written only when all descriptors have arrived, so a failed call leaves the caller's
    // structure as it was.
    psInfo->uiNumBuffers = uiCount;
    psInfo->phBufferHandles = piHandles;
    return QUB_TRUE;
}

QUB_BOOL QUBLockBuffer(QUB_WINDOW sWindow, int *piBufferIndex)
{
    QUB_MESSAGE sReply = Request(QUBProtoLockBufferRequest(sWindow));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // A buffer that cannot be locked just now is a normal result, reported by false alone.
        // Other errors go to the handler first.
        if (ui8Code != QUB_ERROR_LOCK_UNAVAILABLE)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    KOR_UINT8 ui8Index;
    QUBProtoUnpackLockBufferResponse(sReply, &ui8Index);
    FreeReply(sReply);
    *piBufferIndex = ui8Index;
    return QUB_TRUE;
}

void QUBUnlockBuffer(QUB_WINDOW sWindow, int iBufferIndex)
{
    // The index is one byte on the wire, so a value such as 256 would otherwise reach the server
    // as 0.
    if (iBufferIndex < 0 || iBufferIndex > 255)
        QUBHandleError("buffer index out of range");
    SimpleRequest(QUBProtoUnlockBufferRequest(sWindow, static_cast<KOR_UINT8>(iBufferIndex)));
}

QUB_BOOL QUBAcquireCPUAddresses(QUB_WINDOW sWindow, const QUB_SURFACE_INFO *psInfo,
                                void **ppvCPUAddresses)
{
    // Held while mapping, so the record cannot be removed by another thread halfway through.
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
    if (psData == nullptr)
        return QUB_FALSE;
    KOR_UINT32 ui32Count = psData->ui32NumBuffers;
    // Uses the smaller count: with 3 slots in the record and 2 descriptors in psInfo only the
    // first 2 are handled, so neither array is overrun.
    if (psInfo->uiNumBuffers < ui32Count)
        ui32Count = psInfo->uiNumBuffers;
    for (KOR_UINT32 i = 0; i < ui32Count; i++) {
        if (psData->ppsMemInfo[i] != nullptr)
            continue;
        ZELSRV_CLIENT_MEM_INFO *psMemInfo = nullptr;
        if (ZELSRVMapDeviceMemory2(&sDevData, psInfo->phBufferHandles[i], hHeap, &psMemInfo) !=
                ZELSRV_OK ||
            psMemInfo == nullptr)
            QUBHandleError("QUBlib: CPU Mapping failed");
        psData->ppsMemInfo[i] = psMemInfo;
        ppvCPUAddresses[i] = psMemInfo->pvLinAddr;
    }
    return QUB_TRUE;
}

void QUBReleaseCPUAddresses(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
    // A window without a record is passed over silently. Addresses handed out earlier are invalid
    // after this call.
    if (psData != nullptr)
        UnmapRecordLocked(psData);
}

// ---- atoms ------------------------------------------------------------------

QUB_ATOM QUBInternAtom(const char *pszName)
{
    if (pszName == nullptr)
        QUBHandleError("atom name missing");
    // Checked before the request is built; 255 characters is the longest name accepted.
    if (strlen(pszName) > 255)
        QUBHandleError("atom name too long");
    QUB_MESSAGE sReply = Request(QUBProtoInternAtomRequest(pszName));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        // 0 stands for "no atom", which SetWordProperty tests for.
        return 0;
    }
    QUB_ATOM sAtom;
    QUBProtoUnpackInternAtomResponse(sReply, &sAtom);
    FreeReply(sReply);
    return sAtom;
}

QUB_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName)
{
    QUB_MESSAGE sReply = Request(QUBProtoAtomNameRequest(sAtom));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // An unknown atom is an expected answer and gives false without calling the handler.
        if (ui8Code != QUB_ERROR_BAD_ATOM)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    QUBProtoUnpackAtomNameResponse(sReply, ppszName);
    FreeReply(sReply);
    return QUB_TRUE;
}

// ---- properties -------------------------------------------------------------

QUB_BOOL QUBSetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                          unsigned long ulLength, const void *pvData)
{
    CheckNamespace(iNamespace);
    const KOR_UINT8 *pbyData = static_cast<const KOR_UINT8 *>(pvData);
    KOR_UINT8 ui8Namespace = static_cast<KOR_UINT8>(iNamespace);
    unsigned long ulOffset = 0;
    // The first chunk replaces the value and the later ones append to it: 2500 bytes go out as a
    // set of 1009 and appends of 1009 and 482. Each is a separate request, so other clients may
    // see the value partly written.
    while (ulOffset < ulLength) {
        unsigned long ulRemaining = ulLength - ulOffset;
        KOR_UINT16 ui16Chunk = static_cast<KOR_UINT16>(ulRemaining < kChunk ? ulRemaining : kChunk);
        QUB_MESSAGE sRequest =
            ulOffset == 0
                ? QUBProtoSetPropertyRequest(sWindow, ui8Namespace, sAtom, ui16Chunk, pbyData)
                : QUBProtoWritePropertyRequest(sWindow, ui8Namespace, sAtom,
                                               QUB_WRITE_FLAG_APPEND, 0, ui16Chunk,
                                               pbyData + ulOffset);
        // Stops at the first refusal; chunks already accepted stay in the property.
        if (!SimpleRequest(sRequest))
            return QUB_FALSE;
        ulOffset += ui16Chunk;
    }
    return QUB_TRUE;
}

QUB_BOOL QUBSetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength,
                        const void *pvData)
{
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, ulLength, pvData);
}

QUB_BOOL QUBSetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength,
                                  const void *pvData)
{
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, ulLength, pvData);
}

QUB_BOOL QUBGetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                          unsigned long *pulLength, void **ppvData)
{
    CheckNamespace(iNamespace);
    unsigned long ulLength;
    // Asks for the length first. A missing window or property already ends here with false and no
    // call to the handler.
    if (!QUBPropertyLengthEx(sWindow, iNamespace, sAtom, &ulLength))
        return QUB_FALSE;

    // The buffer grows with what arrives, never with what was announced. The
    // value may change between chunks: a short chunk or BAD_RANGE ends it, and
    // nothing past the announced length is asked for.
    KOR_UINT8 *pbyValue = nullptr;
    unsigned long ulReceived = 0;
    while (ulReceived < ulLength) {
        unsigned long ulRemaining = ulLength - ulReceived;
        // For an announced length of 2500 the requests ask for 1009, 1009 and 482 bytes at offsets
        // 0, 1009 and 2018.
        unsigned uiAsk = static_cast<unsigned>(ulRemaining < kChunk ? ulRemaining : kChunk);
        QUB_MESSAGE sReply = Request(QUBProtoReadPropertyRequest(
            sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom,
            static_cast<KOR_UINT32>(ulReceived), static_cast<KOR_UINT16>(uiAsk)));
        KOR_UINT8 ui8Code;
        if (TakeError(sReply, &ui8Code)) {
            // The value has become shorter than the offset asked for. What has arrived so far is
            // returned as a success.
            if (ui8Code == QUB_ERROR_BAD_RANGE)
                break;
            free(pbyValue);
            // The window or property may vanish between two chunks; that is reported quietly, just
            // as if it had been missing from the start.
            if (ui8Code != QUB_ERROR_BAD_WINDOW && ui8Code != QUB_ERROR_BAD_PROPERTY)
                HandleError(ui8Code);
            return QUB_FALSE;
        }
        unsigned int uiGot;
        KOR_UINT8 *pbyChunk;
        QUBProtoUnpackReadPropertyResponse(sReply, &uiGot, &pbyChunk);
        FreeReply(sReply);  // a buffer property's descriptor goes nowhere
        // Never takes more than was asked for, even if the reply holds more, so the total stays
        // within the announced length.
        unsigned uiTake = uiGot < uiAsk ? uiGot : uiAsk;
        if (uiTake > 0) {
            // With a null pointer realloc acts as malloc, so the first chunk needs no special
            // case. The old block stays valid on failure and is freed there.
            KOR_UINT8 *pbyGrown = static_cast<KOR_UINT8 *>(realloc(pbyValue, ulReceived + uiTake));
            if (pbyGrown == nullptr) {
                free(pbyValue);
                ZELSRVFreeUserModeMem(pbyChunk);
                QUBHandleError("out of memory");
            }
            pbyValue = pbyGrown;
            memcpy(pbyValue + ulReceived, pbyChunk, uiTake);
            ulReceived += uiTake;
        }
        ZELSRVFreeUserModeMem(pbyChunk);
        // A short chunk means the end of the value was reached early, so no further request is
        // made.
        if (uiGot < uiAsk)
            break;
    }
    // An empty value still gives the caller a pointer that is not null and can be passed to free;
    // the length is 0.
    if (pbyValue == nullptr) {
        pbyValue = static_cast<KOR_UINT8 *>(malloc(1));
        if (pbyValue == nullptr)
            QUBHandleError("out of memory");
    }
    *pulLength = ulReceived;
    *ppvData = pbyValue;
    return QUB_TRUE;
}

QUB_BOOL QUBGetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength,
                        void **ppvData)
{
    return QUBGetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, pulLength, ppvData);
}

QUB_BOOL QUBGetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength,
                                  void **ppvData)
{
    return QUBGetPropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, pulLength, ppvData);
}

QUB_BOOL QUBWritePropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, int iWriteFlags,
                            unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    CheckNamespace(iNamespace);
    // The flags, length and position are checked against their 8, 16 and 32-bit fields, because
    // the casts below would cut larger values without notice. Unlike QUBSetPropertyEx, this call
    // does not split long data.
    if (iWriteFlags < 0 || iWriteFlags > 255)
        QUBHandleError("out-of-range bit set in flags");
    if (uiLength > 0xffffu)
        QUBHandleError("uiLength too large for 16-bit field");
    // Matters where unsigned long has 64 bits; with 32 bits the test can never be true.
    if (ulPosition > 0xffffffffUL)
        QUBHandleError("ulPosition too large for 32-bit field");
    return SimpleRequest(QUBProtoWritePropertyRequest(
               sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom,
               static_cast<KOR_UINT8>(iWriteFlags), static_cast<KOR_UINT32>(ulPosition),
               static_cast<KOR_UINT16>(uiLength), pvData))
               ? QUB_TRUE
               : QUB_FALSE;
}

QUB_BOOL QUBWriteProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags,
                          unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    return QUBWritePropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, iWriteFlags, ulPosition,
                              uiLength, pvData);
}

QUB_BOOL QUBWriteRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags,
                                    unsigned long ulPosition, unsigned int uiLength,
                                    const void *pvData)
{
    return QUBWritePropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, iWriteFlags, ulPosition,
                              uiLength, pvData);
}

QUB_BOOL QUBPropertyLengthEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                             unsigned long *pulLength)
{
    CheckNamespace(iNamespace);
    QUB_MESSAGE sReply = Request(
        QUBProtoPropertyLengthRequest(sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // A missing window or property is a normal answer, so callers can use this to test for
        // existence. Other errors go to the handler before false is returned.
        if (ui8Code != QUB_ERROR_BAD_WINDOW && ui8Code != QUB_ERROR_BAD_PROPERTY)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    KOR_UINT32 ui32Length;
    QUBProtoUnpackPropertyLengthResponse(sReply, &ui32Length);
    FreeReply(sReply);
    *pulLength = ui32Length;
    return QUB_TRUE;
}

QUB_BOOL QUBPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    return QUBPropertyLengthEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, pulLength);
}

QUB_BOOL QUBRestrictedPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    return QUBPropertyLengthEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, pulLength);
}

void QUBListPropertiesEx(QUB_WINDOW sWindow, int iNamespace, unsigned int *puiCount,
                         QUB_ATOM **ppsAtoms)
{
    CheckNamespace(iNamespace);
    QUB_MESSAGE sReply =
        Request(QUBProtoListPropertiesRequest(sWindow, static_cast<KOR_UINT8>(iNamespace)));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return;
    }
    // The array is passed on to the caller, who frees it; only the reply message is freed here.
    QUBProtoUnpackListPropertiesResponse(sReply, puiCount, ppsAtoms);
    FreeReply(sReply);
}

void QUBListProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    QUBListPropertiesEx(sWindow, QUB_NAMESPACE_NORMAL, puiCount, ppsAtoms);
}

void QUBListRestrictedProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    QUBListPropertiesEx(sWindow, QUB_NAMESPACE_RESTRICTED, puiCount, ppsAtoms);
}

}  // extern "C"
