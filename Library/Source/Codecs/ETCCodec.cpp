#include "ETCCodec.h"

namespace zeltexture
{
// Not available in this build: every request is refused.
uint32_t ETCCompress(const void*, void*, const uint32_t&, const uint32_t&, int, uint32_t, bool, bool)
{
    return 0;
}

uint32_t ETCDecompress(const void*, void*, const uint32_t&, const uint32_t&, uint32_t, bool, bool)
{
    return 0;
}
} // namespace zeltexture
