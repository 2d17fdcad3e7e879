/* Hex dump of message bytes to stderr. */
#ifndef QUB_HEXDUMP_H
#define QUB_HEXDUMP_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sixteen bytes a line: prefix, offset, hex bytes, characters. */
void QUBHexdump(const void *pvBytes, KOR_UINT32 ui32Length, char cPrefix);

/* The same for a whole message, with the authentication data of a
 * CLIENT_ANNOUNCE request shown as "**". */
void QUBHexdumpMessage(const void *pvBytes, KOR_UINT32 ui32Length, char cPrefix);

#ifdef __cplusplus
}
#endif

#endif
