// Building metadata blocks in tests.
#ifndef METADATATESTUTIL_H
#define METADATATESTUTIL_H

#include "ZELTextureHeader.h"

#include <cstring>
#include <vector>

// Copies bytes into a new[] array, so the block does not depend on the vector afterwards; an empty
// vector gives dataSize 0 and no allocation.
inline MetaDataBlock MakeBlock(uint32_t fourCC, uint32_t key, const std::vector<uint8_t>& bytes)
{
    MetaDataBlock b;
    b.fourCC = fourCC;
    b.key = key;
    b.dataSize = (uint32_t)bytes.size();
    if (!bytes.empty())
    {
        b.data = new uint8_t[bytes.size()];
        memcpy(b.data, bytes.data(), bytes.size());
    }
    return b;
}

#endif
