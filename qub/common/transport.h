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
 * QUBTransBind claims the socket path: first it takes the lock file
 * "<socket path>.lock" (created 0600, never removed) and keeps it until
 * QUBTransShutdown or the end of the process; it stops the process when
 * another process holds that lock or a server answers on the path, takes a
 * stale socket over, and binds without listening, so no client connects
 * yet. QUBTransListen listens, binding first when QUBTransBind has not
 * run. */
void QUBTransBind(void);
void QUBTransListen(void);
KOR_BOOL QUBTransPendingEvents(QUB_CONNECTION **ppsReadyConnections, QUB_CLIENT **ppsReadyClients,
                               KOR_UINT16 *pui16NumReady, QUB_CONNECTION *psNewConnection,
                               KOR_BOOL *pbNewConnection);
/* A connection's send queue holds what its client has not read yet. Its
 * replies, the events of its own requests and the server's own events may
 * fill it to a limit (1 MiB); past that the client is dropped. Events that
 * other clients' requests made count apart; over a quarter of the limit (the
 * mark) the queue is full for what others send. A queue counts its bytes
 * and what it spends to keep apart the messages that must stay apart. */
/* Sends like QUBTransSendMessage unless the connection's send queue is
 * full; then the message is dropped and the connection stays. False when
 * dropped or when the peer has gone. */
KOR_BOOL QUBTransSendDroppableMessage(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage);
/* Sends an event that the server made: sCause is the client whose request
 * made it, 0 for the server's own events; ui8Namespace is the namespace of
 * the property a PROPERTY_NOTIFY tells of (0 for other events). In a full
 * queue a PROPERTY_NOTIFY takes the place of the last one queued for the
 * same window, atom and namespace that has not begun to go out (it goes to
 * the end). An event that another client caused never costs the receiver
 * its connection: once such events pass the limit, the cause is held up (its
 * requests are not read; *pbHeldUp, may be null, tells when this send began
 * that) until they are back at the mark. A receiver that has held clients up
 * for 5 s on end is dropped as not keeping up, whether it reads or not, and
 * those it held are read again. False when the peer has gone. */
KOR_BOOL QUBTransSendEvent(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage, QUB_CLIENT sCause,
                           KOR_UINT8 ui8Namespace, KOR_BOOL *pbHeldUp);
/* Descriptors passed with messages. At most 32 of a connection's are in
 * flight: passed, and not read yet by the client (the kernel tells how much
 * of what was sent is unread, and the client reads in order); the next
 * message with a descriptor waits in its queue until the client has read,
 * and what comes after it waits behind it. A queue holds a copy of the
 * descriptor of each such message waiting, at most QUB_TRANS_MAX_QUEUED_FDS.
 * A client that asks for another while that many wait and 32 are in flight
 * is dropped as behind in reading them; while they wait for anything else,
 * the answer is not sent (QUB_TRANS_LATER). Each connection holds one
 * descriptor open for its first copy; beyond that, queues take from a share
 * of QUB_TRANS_QUEUE_FD_SHARE held open for all. A descriptor that the
 * kernel refuses to pass (too many in flight for this user) waits until its
 * request has waited QUB_TRANS_ANSWER_WAIT_MS since its bytes arrived; then
 * its message is answered with BAD_ALLOC instead, and the log tells. The
 * kernel refuses the user, not a connection: while it does, one refused
 * answer is tried again for all, less and less often, and once a pass goes
 * all are. */
#define QUB_TRANS_MAX_QUEUED_FDS 32u
#define QUB_TRANS_QUEUE_FD_SHARE 32u
/* How long a request may wait for an answer that needs a descriptor. */
#define QUB_TRANS_ANSWER_WAIT_MS 5000
typedef enum { QUB_TRANS_SENT, QUB_TRANS_LATER, QUB_TRANS_LOST } QUB_TRANS_RESULT;
/* Sends like QUBTransSendMessage, but a message with a descriptor that
 * would have to wait and that its queue may not, or cannot, hold a copy of
 * (the share is taken, or its queue holds all it may) is not sent:
 * QUB_TRANS_LATER, and *ppszWhyLater (may be null) tells why. */
QUB_TRANS_RESULT QUBTransSendAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage,
                                    const char **ppszWhyLater);
/* Descriptors the transport holds open for the share of queued copies: its
 * placeholders and the copies made onto them (QUB_TRANS_QUEUE_FD_SHARE once
 * the server has bound its socket). Each connection's own is held beside. */
unsigned int QUBTransQueueShareHeld(void);
/* How long the request being served on a connection has waited since its
 * bytes arrived (it may have been postponed since). */
int QUBTransRequestWaitedMs(QUB_CONNECTION sConnection);
/* Where the server transport reports what it did in a client's place: each
 * answer given BAD_ALLOC in place of its descriptor, and each connection it
 * drops, with the reason, when the loss is handed up:
 * "[Client N] connection F: dropped: WHY". */
void QUBTransSetLog(void (*pfnLog)(const char *pszFormat, ...));
/* A chore of the server's own that the loop runs on its thread between
 * turns, without the transport's lock: iAfterMs after a turn that hands
 * something up, then again after each delay (ms) it returns, until it
 * returns -1 or iQuietMs have passed since the last hand-up; then it waits
 * for the next hand-up. Idle connections never make it run. Null takes it
 * away, as QUBTransInitialise does. */
void QUBTransSetChore(int (*pfnChore)(void), int iAfterMs, int iQuietMs);
/* A descriptor that makes the chore run at once whenever it is readable,
 * however long ago the last hand-up was; the chore reads what it holds.
 * -1 takes it away, as QUBTransInitialise does. */
void QUBTransSetChoreNotice(int iFD);
/* What a postponed request waits for. */
#define QUB_TRANS_WAIT_FRAME_END 1u
#define QUB_TRANS_WAIT_BUFFERS_FREED 2u
/* Hands a request just received back to the connection: it is handed up
 * again, before anything else of that connection, once
 * QUBTransResumePostponed runs for what it waits for (ui32WaitFor, a mask of
 * the above) or iMaxMs after it was first handed back; until then the
 * connection is not read. False, and nothing done, when that time is over.
 * A paused connection (held up or postponed) whose peer hangs up is handed
 * up as lost at once. */
KOR_BOOL QUBTransPostpone(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest,
                          KOR_UINT32 ui32WaitFor, int iMaxMs);
/* QUBTransPostpone of the request being served, whose answer was not sent
 * (QUB_TRANS_LATER): it is handed up again once there is room for what that
 * answer waited for, or once QUB_TRANS_ANSWER_WAIT_MS have passed since the
 * request's bytes arrived. False, and nothing done, when they have. */
KOR_BOOL QUBTransPostponeAnswer(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest);
/* Lets every postponed request that waits for any of ui32WaitFor be handed
 * up again. Any thread. */
void QUBTransResumePostponed(KOR_UINT32 ui32WaitFor);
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
