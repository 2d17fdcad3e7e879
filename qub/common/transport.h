/* Transport: whole protocol messages over a local stream socket, with at most
 * one passed descriptor per message.
 *
 * The socket path is $QUB_TRANS_SOCKET, or "/tmp/QUBtrans" when that is not
 * set. With QUB_TRANS_DEBUG set every message sent or received is dumped to
 * stderr. */
#ifndef QUB_TRANSPORT_H
#define QUB_TRANSPORT_H

#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int QUB_CONNECTION;

#define QUB_TRANS_DEFAULT_SOCKET "/tmp/QUBtrans"

/* Both sides. */
void QUBTransInitialise(void);
KOR_BOOL QUBTransSendMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage);
void QUBTransClose(QUB_CONNECTION sConnection);

/* Server side. */
void QUBTransListen(void);
KOR_BOOL QUBTransPendingEvents(QUB_CONNECTION **ppsReadyConnections, QUB_CLIENT **ppsReadyClients,
                               KOR_UINT16 *pui16NumReady, QUB_CONNECTION *psNewConnection,
                               KOR_BOOL *pbNewConnection);
void QUBTransAccept(QUB_CONNECTION sConnection, QUB_CLIENT sClient);
void QUBTransCloseClientConnection(QUB_CONNECTION sConnection);
KOR_BOOL QUBTransGetClientConnection(QUB_CLIENT sClient, QUB_CONNECTION *psConnection);
KOR_BOOL QUBTransGetConnectionClient(QUB_CONNECTION sConnection, QUB_CLIENT *psClient);
KOR_UINT16 QUBTransGetNumClients(void);
QUB_MESSAGE QUBTransNextClientMessage(QUB_CONNECTION sConnection);
void QUBTransReject(QUB_CONNECTION sConnection);
void QUBTransShutdown(void);

/* Client side. */
QUB_CONNECTION QUBTransConnect(void);
KOR_BOOL QUBTransPendingMessageOnConnection(QUB_CONNECTION sConnection, KOR_BOOL bWait);
QUB_MESSAGE QUBTransNextServerMessage(QUB_CONNECTION sConnection);

/* The socket path in use: $QUB_TRANS_SOCKET or the default. */
const char *QUBTransSocketPath(void);

#ifdef __cplusplus
}
#endif

#endif
