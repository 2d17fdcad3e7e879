/* Clients: ids, registration with their announce flags, and event fan-out.
 *
 * One lock (the client lock) covers the registry, every change of the
 * transport's connection table and every send, so that events from another
 * thread never interleave with a reply. */
#ifndef QUB_CLIENT_H
#define QUB_CLIENT_H

#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUB_CLIENT_FLAG_PRIVILEGED 0x01u
#define QUB_CLIENT_FLAG_WM_EVENTS 0x02u
#define QUB_CLIENT_FLAG_RESERVED 0x04u

/* Delivery mask bits. */
#define QUB_DELIVER_OWNER 0x01
#define QUB_DELIVER_WM 0x02
#define QUB_DELIVER_PRIVILEGED_WM_ONLY 0x04

typedef struct QUB_CLIENT_INFO_TAG {
    QUB_CLIENT sClient;
    KOR_UINT8 ui8Flags;
} QUB_CLIENT_INFO;

QUB_CLIENT QUBGenerateClientID(void);
void QUBClientRegister(QUB_CLIENT sClient, KOR_UINT8 ui8Flags);
void QUBClientUnregister(QUB_CLIENT sClient);
/* Fills *psInfo with a copy of the entry when asked. */
KOR_BOOL QUBClientLookup(QUB_CLIENT sClient, QUB_CLIENT_INFO *psInfo);
/* Both false for a client that has not announced itself. */
KOR_BOOL QUBClientHasPrivilegedAccess(QUB_CLIENT sClient);
KOR_BOOL QUBClientReceivesWMEvents(QUB_CLIENT sClient);
KOR_BOOL QUBClientFlagsValid(KOR_UINT8 ui8Flags);
/* No caller may hold the window-list lock when passing the owner bit. An
 * event for the owner of a window that no longer exists is dropped. */
void QUBClientSendEvent(QUB_EVENT sEvent, int iMask);
/* The registered clients that an event with the mask goes to when sOwner
 * owns its window, in the order it goes to them (registration order), each
 * once: at most uiMax of them into psReceivers. Returns how many there are. */
unsigned int QUBClientEventReceivers(QUB_CLIENT sOwner, int iMask, QUB_CLIENT *psReceivers,
                                     unsigned int uiMax);
/* QUBClientSendEvent of an event about a window. */
void QUBClientSendWindowEvent(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_EVENT_TYPE eType,
                              KOR_UINT32 ui32Data, int iMask);
/* The PROPERTY_NOTIFY of a change of a property in a namespace. In a full
 * send queue it takes the place of the last one queued for the same window,
 * atom and namespace; QUBClientSendEvent's are of namespace 0. */
void QUBClientSendPropertyNotify(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                 KOR_UINT8 ui8Namespace, int iMask);
/* An event that a client sends (SEND_EVENT), with the same masks. A
 * recipient other than the sender whose send queue is over a quarter full
 * does not get it. */
void QUBClientForwardEvent(QUB_CLIENT sSender, QUB_WINDOW sWindow, QUB_EVENT_TYPE eType,
                           KOR_UINT32 ui32Data, int iMask);
KOR_BOOL QUBClientCompositorPresent(void);

/* Connection-table changes and sends under the client lock. */
void QUBClientAcceptConnection(QUB_CONNECTION sConnection, QUB_CLIENT sClient);
void QUBClientCloseConnection(QUB_CONNECTION sConnection);
KOR_BOOL QUBClientSend(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage);
/* QUBTransSendAnswer under the client lock. */
QUB_TRANS_RESULT QUBClientSendAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage,
                                     const char **ppszWhyLater);

#ifdef __cplusplus
}
#endif

#endif
