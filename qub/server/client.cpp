#include "client.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "errhandling.h"
#include "server.h"
#include "window.h"

namespace {

// A registry entry; the serial gives its place in registration order.
struct ClientEntry {
    QUB_CLIENT_INFO sInfo;
    KOR_UINT64 ui64Serial;
};

// Entries by serial, that is in registration order.
using OrderedClients = std::map<KOR_UINT64, ClientEntry *>;

std::mutex sClientLock;  // what it guards and the lock order: server.h
// Every entry by id, so that a request finds its client at once however
// many there are.
std::unordered_map<QUB_CLIENT, ClientEntry *> aClientsById;
// The clients that take window-manager events, and those of them that are
// privileged: an event costs its receivers, not every client.
OrderedClients aWMClients;
OrderedClients aPrivilegedWMClients;
KOR_UINT64 ui64LastSerial = 0;
QUB_CLIENT sLastClientID = 0;

ClientEntry *FindLocked(QUB_CLIENT sClient)
{
    auto it = aClientsById.find(sClient);
    return it == aClientsById.end() ? nullptr : it->second;
}

// Calls fVisit with each client that the mask selects when sOwner owns the
// event's window, in registration order, each once. The owner is selected
// whatever its flags; mask bit 2 leaves only privileged window managers.
template <typename Visit>
void ForEachReceiverLocked(QUB_CLIENT sOwner, int iMask, Visit fVisit)
{
    const ClientEntry *psOwner = (iMask & QUB_DELIVER_OWNER) ? FindLocked(sOwner) : nullptr;
    if (iMask & QUB_DELIVER_WM) {
        const OrderedClients &aWM =
            (iMask & QUB_DELIVER_PRIVILEGED_WM_ONLY) ? aPrivilegedWMClients : aWMClients;
        for (const auto &sWM : aWM) {
            if (psOwner != nullptr && psOwner->ui64Serial <= sWM.first) {
                bool bAlsoWM = psOwner->ui64Serial == sWM.first;
                fVisit(psOwner->sInfo.sClient);
                psOwner = nullptr;
                if (bAlsoWM)
                    continue;
            }
            fVisit(sWM.second->sInfo.sClient);
        }
    }
    if (psOwner != nullptr)
        fVisit(psOwner->sInfo.sClient);
}

KOR_UINT8 FlagsOf(QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    ClientEntry *psEntry = FindLocked(sClient);
    return psEntry ? psEntry->sInfo.ui8Flags : 0;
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
        ForEachReceiverLocked(sOwner, iMask, [&](QUB_CLIENT sTo) {
            QUB_CONNECTION sConnection;
            if (!QUBTransGetClientConnection(sTo, &sConnection))
                QUBHandleError("couldn't find connection for client");
            // A lost peer is read later. What one client sends another may be
            // dropped, and what the server makes for one client's request
            // holds that client up, so that neither ever costs the receiver
            // its connection. A client's own events go like its replies.
            if (sTo == sEvent.sClient) {
                QUBTransSendMessage(sConnection, sMessage);
            } else if (bFromClient) {
                QUBTransSendDroppableMessage(sConnection, sMessage);
            } else {
                KOR_BOOL bHeldUp = KOR_FALSE;
                QUBTransSendEvent(sConnection, sMessage, sEvent.sClient, ui8Namespace, &bHeldUp);
                // Only requests hold a client up: this is the main thread.
                if (bHeldUp)
                    QUBDebugPrintf("[Client %u] held up: client %u does not read its events\n",
                                   sEvent.sClient, sTo);
            }
        });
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
    ClientEntry *psNew = static_cast<ClientEntry *>(ZELSRVAllocUserModeMem(sizeof(ClientEntry)));
    if (psNew == nullptr)
        QUBHandleError("out of memory");
    psNew->sInfo.sClient = sClient;
    psNew->sInfo.ui8Flags = ui8Flags;
    psNew->ui64Serial = ++ui64LastSerial;
    aClientsById[sClient] = psNew;
    if (ui8Flags & QUB_CLIENT_FLAG_WM_EVENTS) {
        aWMClients.emplace_hint(aWMClients.end(), psNew->ui64Serial, psNew);
        if (ui8Flags & QUB_CLIENT_FLAG_PRIVILEGED)
            aPrivilegedWMClients.emplace_hint(aPrivilegedWMClients.end(), psNew->ui64Serial,
                                              psNew);
    }
}

void QUBClientUnregister(QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    if (aClientsById.empty())
        QUBHandleError("no clients registered");
    auto it = aClientsById.find(sClient);
    if (it == aClientsById.end())
        QUBHandleError("couldn't find client");
    ClientEntry *psGone = it->second;
    aClientsById.erase(it);
    aWMClients.erase(psGone->ui64Serial);
    aPrivilegedWMClients.erase(psGone->ui64Serial);
    ZELSRVFreeUserModeMem(psGone);
}

KOR_BOOL QUBClientLookup(QUB_CLIENT sClient, QUB_CLIENT_INFO *psInfo)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    ClientEntry *psFound = FindLocked(sClient);
    if (psFound == nullptr)
        return KOR_FALSE;
    if (psInfo)
        *psInfo = psFound->sInfo;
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

unsigned int QUBClientEventReceivers(QUB_CLIENT sOwner, int iMask, QUB_CLIENT *psReceivers,
                                     unsigned int uiMax)
{
    std::lock_guard<std::mutex> sLock(sClientLock);
    unsigned int uiCount = 0;
    ForEachReceiverLocked(sOwner, iMask, [&](QUB_CLIENT sTo) {
        if (uiCount < uiMax)
            psReceivers[uiCount] = sTo;
        uiCount++;
    });
    return uiCount;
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
