/* Names of the protocol's error codes. */
#ifndef QUB_ERRSTRING_H
#define QUB_ERRSTRING_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "<invalid error>" for 0 and for codes above the last one. */
const char *QUBErrorString(KOR_UINT8 ui8Error);

#ifdef __cplusplus
}
#endif

#endif
