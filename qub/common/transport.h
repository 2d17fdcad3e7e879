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

/* Server side. The socket file is created with mode 0600.
 * QUBTransBind claims the socket path: it stops the process when a server
 * answers there, takes a stale socket over, and binds without listening, so
 * no client connects yet. QUBTransListen listens, binding first when
 * QUBTransBind has not run. */
void QUBTransBind(void);
void QUBTransListen(void);
KOR_BOOL QUBTransPendingEvents(QUB_CONNECTION **ppsReadyConnections, QUB_CLIENT **ppsReadyClients,
                               KOR_UINT16 *pui16NumReady, QUB_CONNECTION *psNewConnection,
                               KOR_BOOL *pbNewConnection);
/* Sends like QUBTransSendMessage unless the connection's send queue holds
 * more than a quarter of its limit; then the message is dropped and the
 * connection stays. False when dropped or when the peer has gone. */
KOR_BOOL QUBTransSendDroppableMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage);
/* True when the peer of an accepted connection runs as this process's user
 * or as root; *puiUid (may be null) gets the peer's uid. */
KOR_BOOL QUBTransPeerTrusted(QUB_CONNECTION sConnection, unsigned int *puiUid);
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
