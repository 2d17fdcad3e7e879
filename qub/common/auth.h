/* Authentication cookie: 16 random bytes in "$HOME/.QUBauth", readable by
 * the user who started the server only. */
#ifndef QUB_AUTH_H
#define QUB_AUTH_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Server side. */
void QUBAuthInitialise(void);
void QUBAuthDataDrop(void);
KOR_BOOL QUBAuthCheck(const KOR_UINT8 *pbyAuthData);
void QUBAuthFreeAuthData(KOR_UINT8 *pbyAuthData);
void QUBAuthShutdown(void);

/* Client side; the unit owns the returned bytes. */
const KOR_UINT8 *QUBAuthDataPickup(void);
const KOR_UINT8 *QUBAuthDataDummy(void);
/* Reads the whole cookie file into pbyCookie (QUB_AUTH_DATA_LENGTH bytes).
 * -1: the file cannot be opened or is no regular file (a FIFO, device,
 * directory or symbolic link), 0: it is shorter or unreadable, 1: read. */
int QUBAuthReadCookieFile(KOR_UINT8 *pbyCookie);

/* The cookie file's path, from the user-mode heap; the caller frees it. */
char *GenerateAuthFileName(void);

#ifdef __cplusplus
}
#endif

#endif
