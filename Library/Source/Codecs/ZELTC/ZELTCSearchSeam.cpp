/*
 * Holds the process-wide function pointer to the search compressor's entry, with an adapter around
 * ZELTCCompressTexture as its built-in value. The pointer is atomic, so threads can read and swap
 * it, and null is never stored, so a caller may call what it loads without a check.
 */
#include "ZELTCSearchSeam.h"

#include <atomic>

#include "Codecs/ZELTC/roro/roro_texture.h"

namespace zeltexture
{
namespace
{
// The search compressor's texture entry.
int searchCompressor(const unsigned char* source, int channelOrder, int width, int height, int rowStride,
                     unsigned char* destination, int effort, int mipChain, int unused1, int punchThrough, int channels,
                     int bitsPerPixel, int version2, int unused2, int rowMajor, int colourMips, void* progress)
{
    // The level is clamped to 0-255 before the cast to uint8_t; without this, 300 would wrap to
    // 44.
    if (effort < 0)
        effort = 0;
    return ZELTCCompressTexture(source, channelOrder, width, height, rowStride,
                                reinterpret_cast<uint64_t*>(destination), (uint8_t)(effort > 255 ? 255 : effort),
                                mipChain, unused1, punchThrough, channels, bitsPerPixel, version2, unused2, rowMajor,
                                colourMips, static_cast<PROGRESS_STRUCT**>(progress));
}

std::atomic<PFNZELTCCompressTexture> g_Entry{searchCompressor};
} // namespace

PFNZELTCCompressTexture GetZELTCCompressTextureEntry()
{
    return g_Entry.load();
}

PFNZELTCCompressTexture SetZELTCCompressTextureEntry(PFNZELTCCompressTexture entry)
{
    // Passing the returned entry back to this function later undoes the change.
    return g_Entry.exchange(entry ? entry : searchCompressor);
}
} // namespace zeltexture
