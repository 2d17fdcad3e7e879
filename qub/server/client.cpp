#include "client.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "errhandling.h"
#include "server.h"
#include "window.h"

namespace {

std::mutex sClientLock;  // what it guards and the lock order: server.h
QUB_CLIENT_INFO *psClientInfo = nullptr;
// The same entries by id, so that a request finds its client at once
// however many there are.
std::unordered_map<QUB_CLIENT, QUB_CLIENT_INFO *> aClientsById;
QUB_CLIENT sLastClientID = 0;

QUB_CLIENT_INFO *FindLocked(QUB_CLIENT sClient)
{
    auto it = aClientsById.find(sClient);
    return it == aClientsById.end() ? nullptr : it->second;
}

KOR_UINT8 FlagsOf(QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    QUB_CLIENT_INFO *psInfo = FindLocked(sClient);
    return psInfo ? psInfo->ui8Flags : 0;
}

QUB_EVENT WindowEvent(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_EVENT_TYPE eType,
                      KOR_UINT32 ui32Data)
{
    QUB_EVENT sEvent;
    memset(&sEvent, 0, sizeof(sEvent));
    sEvent.sClient = sSender;
    sEvent.sWindow = sWindow;
    sEvent.eType = eType;
    sEvent.uiEventData = ui32Data;
    return sEvent;
}

// The fan-out; bFromClient marks an event that a client sent. A
// PROPERTY_NOTIFY tells of a property in ui8Namespace.
void Deliver(QUB_EVENT sEvent, int iMask, bool bFromClient, KOR_UINT8 ui8Namespace = 0)
{
    QUB_MESSAGE sMessage = QUBProtoEvent(sEvent);
    QUB_CLIENT sOwner = 0;
    if (iMask & QUB_DELIVER_OWNER) {
        // The window can vanish while the compositor sends about it.
        if (!QUBWindowGetOwner(sEvent.sWindow, &sOwner)) {
            QUBProtoFreeMessage(sMessage);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> sLock(sClientLock);
        for (QUB_CLIENT_INFO *psInfo = psClientInfo; psInfo != nullptr; psInfo = psInfo->psNext) {
            bool bSelected = false;
            if ((iMask & QUB_DELIVER_OWNER) && psInfo->sClient == sOwner) {
                bSelected = true;
            } else {
                if ((iMask & QUB_DELIVER_PRIVILEGED_WM_ONLY) &&
                    !(psInfo->ui8Flags & QUB_CLIENT_FLAG_PRIVILEGED))
                    continue;
                if ((iMask & QUB_DELIVER_WM) && (psInfo->ui8Flags & QUB_CLIENT_FLAG_WM_EVENTS))
                    bSelected = true;
            }
            if (!bSelected)
                continue;
            QUB_CONNECTION sConnection;
            if (!QUBTransGetClientConnection(psInfo->sClient, &sConnection))
                QUBHandleError("couldn't find connection for client");
            // A lost peer is read later. What one client sends another may be
            // dropped, and what the server makes for one client's request
            // holds that client up, so that neither ever costs the receiver
            // its connection. A client's own events go like its replies.
            if (psInfo->sClient == sEvent.sClient) {
                QUBTransSendMessage(sConnection, sMessage);
            } else if (bFromClient) {
                QUBTransSendDroppableMessage(sConnection, sMessage);
            } else {
                KOR_BOOL bHeldUp = KOR_FALSE;
                QUBTransSendEvent(sConnection, sMessage, sEvent.sClient, ui8Namespace, &bHeldUp);
                // Only requests hold a client up: this is the main thread.
                if (bHeldUp)
                    QUBDebugPrintf("[Client %u] held up: client %u does not read its events\n",
                                   sEvent.sClient, psInfo->sClient);
            }
        }
    }
    QUBProtoFreeMessage(sMessage);
}

}  // namespace

extern "C" {

QUB_CLIENT QUBGenerateClientID(void)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    // Ids travel in 16 bits; 0 stands for the server.
    for (unsigned int uiTries = 0; uiTries < 0xffffu; uiTries++) {
        sLastClientID = (sLastClientID % 0xffffu) + 1u;
        if (!QUBTransGetClientConnection(sLastClientID, nullptr))
            return sLastClientID;
    }
    QUBHandleError("ran out of client ids");
}

void QUBClientRegister(QUB_CLIENT sClient, KOR_UINT8 ui8Flags)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    if (FindLocked(sClient) != nullptr)
        QUBHandleError("registering an already-registered client");
    QUB_CLIENT_INFO *psNew =
        static_cast<QUB_CLIENT_INFO *>(ZELSRVAllocUserModeMem(sizeof(QUB_CLIENT_INFO)));
    if (psNew == nullptr)
        QUBHandleError("out of memory");
    psNew->sClient = sClient;
    psNew->ui8Flags = ui8Flags;
    psNew->psNext = nullptr;
    QUB_CLIENT_INFO **ppsLink = &psClientInfo;
    while (*ppsLink != nullptr)
        ppsLink = &(*ppsLink)->psNext;
    *ppsLink = psNew;
    aClientsById[sClient] = psNew;
}

void QUBClientUnregister(QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    if (psClientInfo == nullptr)
        QUBHandleError("no clients registered");
    for (QUB_CLIENT_INFO **ppsLink = &psClientInfo; *ppsLink != nullptr;
         ppsLink = &(*ppsLink)->psNext) {
        if ((*ppsLink)->sClient == sClient) {
            QUB_CLIENT_INFO *psGone = *ppsLink;
            *ppsLink = psGone->psNext;
            aClientsById.erase(sClient);
            ZELSRVFreeUserModeMem(psGone);
            return;
        }
    }
    QUBHandleError("couldn't find client");
}

KOR_BOOL QUBClientLookup(QUB_CLIENT sClient, QUB_CLIENT_INFO *psInfo)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    QUB_CLIENT_INFO *psFound = FindLocked(sClient);
    if (psFound == nullptr)
        return KOR_FALSE;
    if (psInfo)
        *psInfo = *psFound;
    return KOR_TRUE;
}

KOR_BOOL QUBClientHasPrivilegedAccess(QUB_CLIENT sClient)
{
    return (FlagsOf(sClient) & QUB_CLIENT_FLAG_PRIVILEGED) ? KOR_TRUE : KOR_FALSE;
}

KOR_BOOL QUBClientReceivesWMEvents(QUB_CLIENT sClient)
{
    return (FlagsOf(sClient) & QUB_CLIENT_FLAG_WM_EVENTS) ? KOR_TRUE : KOR_FALSE;
}

KOR_BOOL QUBClientFlagsValid(KOR_UINT8 ui8Flags)
{
    return ui8Flags < 8 ? KOR_TRUE : KOR_FALSE;
}

void QUBClientSendEvent(QUB_EVENT sEvent, int iMask)
{
    Deliver(sEvent, iMask, false);
}

void QUBClientSendWindowEvent(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_EVENT_TYPE eType,
                              KOR_UINT32 ui32Data, int iMask)
{
    Deliver(WindowEvent(sSender, sWindow, eType, ui32Data), iMask, false);
}

void QUBClientSendPropertyNotify(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                 KOR_UINT8 ui8Namespace, int iMask)
{
    Deliver(WindowEvent(sSender, sWindow, QUB_EVENT_PROPERTY_NOTIFY, sAtom), iMask, false,
            ui8Namespace);
}

void QUBClientForwardEvent(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_EVENT_TYPE eType,
                           KOR_UINT32 ui32Data, int iMask)
{
    Deliver(WindowEvent(sSender, sWindow, eType, ui32Data), iMask, true);
}

KOR_BOOL QUBClientCompositorPresent(void)
{
    return KOR_TRUE;
}

void QUBClientAcceptConnection(QUB_CONNECTION sConnection, QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    QUBTransAccept(sConnection, sClient);
}

void QUBClientCloseConnection(QUB_CONNECTION sConnection)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    QUBTransCloseClientConnection(sConnection);
}

KOR_BOOL QUBClientSend(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    return QUBTransSendMessage(sConnection, sMessage);
}

QUB_TRANS_RESULT QUBClientSendAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage,
                                     const char **ppszWhyLater)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    return QUBTransSendAnswer(sConnection, sMessage, ppszWhyLater);
}

}  // extern "C"
