/* Server-wide state, the request dispatcher and the request log. */
#ifndef QUB_SERVER_H
#define QUB_SERVER_H

#include <condition_variable>
#include <mutex>

#include "assoc.h"
#include "transport.h"

extern QUB_ASSOC sGlobalProperties;
extern QUB_ASSOC sGlobalRestrictedProperties;
extern KOR_BOOL bQuiet;
extern KOR_BOOL bOnDemandComposition;

/* The composition trigger. */
extern std::mutex sCompositionMutex;
extern std::condition_variable sCompositionCondition;
extern KOR_BOOL bCompositionTriggered;

extern "C" {

void QUBDebugPrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

void QUBServerHandleMessage(QUB_CONNECTION sConnection, QUB_CLIENT sClient, KOR_UINT8 ui8Opcode,
                            QUB_MESSAGE sMessage);
/* True when the message is a request the server serves, as long as its
 * opcode and length fields say; the dispatcher refuses anything else with
 * BAD_REQUEST. */
KOR_BOOL QUBServerRequestWellFormed(KOR_UINT8 ui8Opcode, QUB_MESSAGE sMessage);

/* Start-up steps 1-5 and 8: everything but the cookie file and the socket. */
void QUBServerInitialiseState(void);
/* One pass of the request loop. */
void QUBServerLoopOnce(void);
/* What the loop does for a lost peer. */
void QUBServerClientLost(QUB_CONNECTION sConnection, QUB_CLIENT sClient);

}

#endif
