// Client library core: the connection state, the request cycle and the GPU services.

#include "qublib_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "errhandling.h"
#include "protocol.h"
#include "transport.h"
#include "zelsrv.h"

namespace qublib {

// ---- state ------------------------------------------------------------------

// Guards the connection, the serial, the event queue and the handler list.
// Recursive so that an event handler may look at the queue.
std::recursive_mutex sConnectionMutex;
QUB_CONNECTION sConnection = -1;
bool bConnected = false;
int iWakeFD = -1;               // written when a request queues events for a waiter
unsigned uiEventWaiters = 0;
std::atomic<KOR_UINT32> ui32Serial{0};
std::atomic<KOR_UINT8> ui8LastOpcode{0};
QUB_EVENT_QUEUE *psEventQueue = nullptr;
QUB_EVENT_QUEUE *psEventQueueEnd = nullptr;
QUB_EVENT_HANDLER_LIST *psEventHandlerList = nullptr;
std::atomic<QUB_ERROR_HANDLER> pfnErrorHandler{QUBDefaultErrorHandler};

std::mutex sClientDataMutex;
QUB_CLIENT_WINDOW_DATA_LIST *psClientWindowData = nullptr;

std::atomic<QUB_ATOM> ATOM_FPS{0};

ZELSRV_CONNECTION *psConnection = nullptr;
ZELSRV_DEV_DATA sDevData;
KOR_HANDLE hDevMemContext = nullptr;
KOR_HANDLE hHeap = nullptr;

void *AllocOrDie(size_t uiSize)
{
    void *pv = ZELSRVAllocUserModeMem(uiSize ? uiSize : 1);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    return pv;
}

// ---- messages and the request cycle -----------------------------------------

void FreeReply(QUB_MESSAGE sMessage)
{
    if (sMessage.iFD >= 0)
        close(sMessage.iFD);
    QUBProtoFreeMessage(sMessage);
}

KOR_UINT8 Opcode(const QUB_MESSAGE &sMessage)
{
    return static_cast<const KOR_UINT8 *>(sMessage.pvMessage)[0];
}

namespace {

// Reads until a message that is not an EVENT arrives; events are queued and
// given to the handlers. Connection mutex held.
QUB_MESSAGE ConsumeEvents()
{
    for (;;) {
        QUB_MESSAGE sMessage = QUBTransNextServerMessage(sConnection);
        if (Opcode(sMessage) != QUB_OP_EVENT)
            return sMessage;
        QUB_EVENT sEvent;
        QUBProtoUnpackEvent(sMessage, &sEvent);
        FreeReply(sMessage);
        EventQueueAppend(sEvent);
        WakeEventWaiters();
        RunEventHandlers(sEvent);
    }
}

}  // namespace

// One request cycle: sends the request (and frees it), returns the reply. A
// lost server ends the process.
QUB_MESSAGE Request(QUB_MESSAGE sRequest)
{
    QUB_MESSAGE sReply;
    {
        std::lock_guard<std::recursive_mutex> sLock(sConnectionMutex);
        if (sConnection < 0) {
            QUBProtoFreeMessage(sRequest);
            QUBHandleError("QUBlib: request without a connection to the server");
        }
        ui8LastOpcode.store(Opcode(sRequest));
        QUBTransSendMessage(sConnection, sRequest);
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
    KOR_UINT8 ui8Opcode = Opcode(sRequest);
    QUB_MESSAGE sReply = Request(sRequest);
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return false;
    }
    bool bMatch = Opcode(sReply) == ui8Opcode;
    FreeReply(sReply);
    if (!bMatch)
        QUBHandleError("protocol: unpacking function/message opcode mismatch");
    return true;
}

void CheckNamespace(int iNamespace)
{
    if (iNamespace < 0 || iNamespace > 255)
        QUBHandleError("namespace value out of range");
}

// ---- GPU services -----------------------------------------------------------

bool ConnectToServices()
{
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
    KOR_UINT32 ui32Device = ZELSRV_MAX_DEVICES;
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
    if (hDevMemContext != nullptr)
        ZELSRVDestroyDeviceMemContext(&sDevData, hDevMemContext);
    hDevMemContext = nullptr;
    hHeap = nullptr;
    if (psConnection != nullptr)
        ZELSRVDisconnect(psConnection);
    psConnection = nullptr;
}

}  // namespace qublib
