/* The server's descriptor budget. At start the soft limit is raised to the
 * hard one. The last QUB_FD_RESERVE descriptors are kept for accepting and
 * serving connections: buffers never take them. Of those, the last
 * QUB_FD_SERVE_MARGIN are kept for serving: a connection that would take
 * one is closed as soon as it is accepted.
 * Send queues hold copies of the descriptors of answers that wait to go out
 * (transport.h) in descriptors the transport holds open for them: one for
 * each connection, beside the reserve, and a share of
 * QUB_TRANS_QUEUE_FD_SHARE for all, inside it. What queues may take is
 * never free for buffers or connections to take, so no queue can make a
 * window, a connection or another client's answer fail, and each check here
 * costs the same however many connections there are. */
#ifndef QUB_FDLIMIT_H
#define QUB_FDLIMIT_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUB_FD_RESERVE 64u
#define QUB_FD_SERVE_MARGIN 16u
/* Each buffer holds its memory's descriptor and the exported one. */
#define QUB_FDS_PER_BUFFER 2u

/* Raises the soft limit to the hard one; before anything else is opened. */
void QUBFDLimitInitialise(void);
/* True when this many more buffers leave the reserve untouched once
 * uiClosable descriptors (0: none) are closed. */
KOR_BOOL QUBFDRoomForBuffers(unsigned int uiNumBuffers, unsigned int uiClosable);
/* True when, with the newest connection already accepted, the serving
 * margin is still free. */
KOR_BOOL QUBFDRoomForConnection(void);

#ifdef __cplusplus
}
#endif

#endif
