// Version-3 texture files (and recognition of the legacy versions).
#include "ZELTexture.h"

namespace zeltexture
{
bool CZELTexture::loadFromMemory(const uint8_t*, size_t)
{
    return false;
}

bool CZELTexture::buildZELFileImage(std::vector<uint8_t>&) const
{
    return false;
}

bool CZELTexture::privateLoadZELFile(FILE*)
{
    return false;
}

bool CZELTexture::privateSaveZELFile(FILE*) const
{
    return false;
}

void CZELTexture::addPaddingMetaData(uint32_t)
{
}
} // namespace zeltexture
