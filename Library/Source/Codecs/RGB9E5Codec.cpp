#include "RGB9E5Codec.h"

namespace zeltexture
{
// Not available in this build: every request is refused.
uint32_t RGB9E5Compress(const void*, void*, const uint32_t&, const uint32_t&)
{
    return 0;
}

uint32_t RGB9E5Decompress(const void*, void*, const uint32_t&, const uint32_t&)
{
    return 0;
}
} // namespace zeltexture
