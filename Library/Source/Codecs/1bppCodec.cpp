#include "1bppCodec.h"

namespace zeltexture
{
// Not available in this build: every request is refused.
uint32_t OneBPPCompress(const void*, void*, const uint32_t&, const uint32_t&)
{
    return 0;
}

uint32_t OneBPPDecompress(const void*, void*, const uint32_t&, const uint32_t&)
{
    return 0;
}
} // namespace zeltexture
