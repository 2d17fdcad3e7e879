// KTX 1.1 files.
#include "ZELTexture.h"

namespace zeltexture
{
bool CZELTexture::privateLoadKTXFile(FILE*)
{
    return false;
}

bool CZELTexture::privateSaveKTXFile(FILE*) const
{
    return false;
}
} // namespace zeltexture
