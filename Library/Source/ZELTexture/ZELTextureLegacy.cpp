// Legacy ZEL files (versions 1 and 2) and legacy pixel-type numbers.
#include "ZELTexture.h"

namespace zeltexture
{
bool CZELTexture::saveFileLegacyZEL(const CZELTString&, ELegacyApi) const
{
    return false;
}

bool CZELTexture::privateSaveLegacyZELFile(FILE*, ELegacyApi) const
{
    return false;
}
} // namespace zeltexture
