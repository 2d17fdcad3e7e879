/* Hex dump of message bytes to stderr. */
#ifndef QUB_HEXDUMP_H
#define QUB_HEXDUMP_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sixteen bytes a line: prefix, offset, hex bytes, characters. The
 * authentication data of a CLIENT_ANNOUNCE request is shown as "**". */
void QUBHexdump(const void *pvBytes, KOR_UINT32 ui32Length, char cPrefix);

#ifdef __cplusplus
}
#endif

#endif
