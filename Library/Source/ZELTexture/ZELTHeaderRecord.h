// The 52-byte record at the head of a version-3 texture file.
#ifndef ZELTHEADERRECORD_H
#define ZELTHEADERRECORD_H

#include "ZELTextureDefines.h"

// Serialise / parse the 52-byte record in little-endian byte order.
void ZELTWriteHeaderV3(const ZELTextureHeaderV3& header, uint8_t out[ZELTEX3_HEADERSIZE]);
ZELTextureHeaderV3 ZELTReadHeaderV3(const uint8_t in[ZELTEX3_HEADERSIZE]);

#endif
