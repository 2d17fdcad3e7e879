// Client library internals shared by its source files: records, the
// connection state, error reports, the event queue and the request cycle.
//
// Every request holds the connection mutex from sending until its reply has
// been read; EVENT messages read on the way are queued and handed to the
// event handlers. The event calls take the same mutex to read, so a message
// is read by exactly one thread, and a thread waiting for events waits
// outside it (poll on the socket and on a wake-up descriptor).
#ifndef QUBLIB_INTERNAL_H
#define QUBLIB_INTERNAL_H

#include "qub.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "protocol.h"
#include "transport.h"
#include "zelsrv.h"

namespace qublib {

// ---- records ----------------------------------------------------------------

typedef struct QUB_EVENT_QUEUE_TAG {
    QUB_EVENT sEvent;
    struct QUB_EVENT_QUEUE_TAG *psNext;
} QUB_EVENT_QUEUE;

typedef struct QUB_EVENT_HANDLER_LIST_TAG {
    QUB_EVENT_HANDLER pfnEventHandler;
    struct QUB_EVENT_HANDLER_LIST_TAG *psNext;
} QUB_EVENT_HANDLER_LIST;

typedef struct QUB_CLIENT_WINDOW_DATA_TAG {
    QUB_WINDOW sWindow;
    KOR_UINT32 ui32FramesComplete;
    double dResetTimeSec;
    ZELSRV_CLIENT_MEM_INFO **ppsMemInfo;
    KOR_UINT32 ui32NumBuffers;
} QUB_CLIENT_WINDOW_DATA;

typedef struct QUB_CLIENT_WINDOW_DATA_LIST_TAG {
    QUB_CLIENT_WINDOW_DATA *psClientData;
    struct QUB_CLIENT_WINDOW_DATA_LIST_TAG *psNext;
} QUB_CLIENT_WINDOW_DATA_LIST;

const KOR_UINT8 kProtocolMajor = 7;
const KOR_UINT8 kProtocolMinor = 1;
const unsigned long kChunk = 1009;
const unsigned kDefaultBuffers = 2;
const int kAvailablePollMs = 1;

// ---- state (qublib_core.cpp) ------------------------------------------------

extern std::recursive_mutex sConnectionMutex;
extern QUB_CONNECTION sConnection;
extern bool bConnected;
extern int iWakeFD;
extern unsigned uiEventWaiters;
extern std::atomic<KOR_UINT32> ui32Serial;
extern std::atomic<KOR_UINT8> ui8LastOpcode;
extern QUB_EVENT_QUEUE *psEventQueue;
extern QUB_EVENT_QUEUE *psEventQueueEnd;
extern QUB_EVENT_HANDLER_LIST *psEventHandlerList;
extern std::atomic<QUB_ERROR_HANDLER> pfnErrorHandler;

extern std::mutex sClientDataMutex;
extern QUB_CLIENT_WINDOW_DATA_LIST *psClientWindowData;

extern std::atomic<QUB_ATOM> ATOM_FPS;

extern ZELSRV_CONNECTION *psConnection;
extern ZELSRV_DEV_DATA sDevData;
extern KOR_HANDLE hDevMemContext;
extern KOR_HANDLE hHeap;

void *AllocOrDie(size_t uiSize);

// ---- messages and the request cycle (qublib_core.cpp) -----------------------

void FreeReply(QUB_MESSAGE sMessage);
KOR_UINT8 Opcode(const QUB_MESSAGE &sMessage);
QUB_MESSAGE Request(QUB_MESSAGE sRequest);
bool TakeError(QUB_MESSAGE sReply, KOR_UINT8 *pui8Code);
bool SimpleRequest(QUB_MESSAGE sRequest);
void CheckNamespace(int iNamespace);

// ---- GPU services (qublib_core.cpp) -----------------------------------------

bool ConnectToServices();
void DisconnectFromServices();

// ---- errors and the event queue (qublib_connection.cpp) ---------------------

void HandleError(KOR_UINT8 ui8Code);
[[noreturn]] void HandleIOError();
void EventQueueAppend(const QUB_EVENT &sEvent);
void RunEventHandlers(const QUB_EVENT &sEvent);
void WakeEventWaiters();

// ---- window records (qublib_windows.cpp) ------------------------------------

void ClientWindowDataClear();

}  // namespace qublib

#endif
