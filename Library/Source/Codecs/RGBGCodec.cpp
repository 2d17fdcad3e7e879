#include "RGBGCodec.h"

namespace zeltexture
{
// Not available in this build: every request is refused.
uint32_t RGBGCompress(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&)
{
    return 0;
}

uint32_t RGBGDecompress(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&)
{
    return 0;
}
} // namespace zeltexture
