/* Names of the protocol's opcodes. */
#ifndef QUB_OPSTRING_H
#define QUB_OPSTRING_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "<invalid opcode>" above the last opcode; gaps read "<unused>". */
const char *QUBOpcodeString(KOR_UINT8 ui8Opcode);

#ifdef __cplusplus
}
#endif

#endif
