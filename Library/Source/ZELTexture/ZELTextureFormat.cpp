// Mapping between library formats and OpenGL, Direct3D 9 and DXGI numbers.
#include "ZELTextureHeader.h"

namespace zeltexture
{
bool CZELTextureHeader::setOGLFormat(const uint32_t&, const uint32_t&, const uint32_t&)
{
    return false;
}
bool CZELTextureHeader::setOGLESFormat(const uint32_t&, const uint32_t&, const uint32_t&)
{
    return false;
}
bool CZELTextureHeader::setD3DFormat(const uint32_t&)
{
    return false;
}
bool CZELTextureHeader::setDXGIFormat(const uint32_t&)
{
    return false;
}
bool CZELTextureHeader::getOGLFormat(uint32_t&, uint32_t&, uint32_t&) const
{
    return false;
}
bool CZELTextureHeader::getOGLESFormat(uint32_t&, uint32_t&, uint32_t&) const
{
    return false;
}
uint32_t CZELTextureHeader::getD3DFormat() const
{
    return 0;
}
uint32_t CZELTextureHeader::getDXGIFormat() const
{
    return 0;
}
} // namespace zeltexture
