#include "ZELTCCodec.h"

namespace zeltexture
{
// Not available in this build: every request is refused.
uint32_t ZELTCCompress(const void*, void*, const uint32_t&, const uint32_t&, bool, bool, uint32_t, uint32_t)
{
    return 0;
}

uint32_t ZELTCDecompress(const void*, void*, const uint32_t&, const uint32_t&, bool, const uint32_t&)
{
    return 0;
}
} // namespace zeltexture
