// C source writer: the version-3 file image as a byte array.
#include "ZELTexture.h"

namespace zeltexture
{
bool CZELTexture::privateSaveCHeaderFile(FILE*, CZELTString) const
{
    return false;
}
} // namespace zeltexture
