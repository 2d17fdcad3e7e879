// DirectDraw Surface files.
#include "ZELTexture.h"

namespace zeltexture
{
bool CZELTexture::privateLoadDDSFile(FILE*)
{
    return false;
}

bool CZELTexture::privateSaveDDSFile(FILE*) const
{
    return false;
}
} // namespace zeltexture
