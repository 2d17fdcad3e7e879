// Where ZELTCCompress reaches the search compressor's texture entry.
#ifndef ZELTCSEARCHSEAM_H
#define ZELTCSEARCHSEAM_H

namespace zeltexture
{
// The texture entry's arguments, in order: source, channel order (1: red
// first), width, height, row stride (0: packed), destination, effort level,
// MIP-chain flag, (not read), punch-through preprocess flag, channel count,
// bits per pixel, ZELTC-II flag, (not read), row-major flag, colour-coded MIP
// flag, progress record. Returns 0 on success, 1 on failure.
typedef int (*PFNZELTCCompressTexture)(const unsigned char* source, int channelOrder, int width, int height,
                                       int rowStride, unsigned char* destination, int effort, int mipChain,
                                       int unused1, int punchThrough, int channels, int bitsPerPixel, int version2,
                                       int unused2, int rowMajor, int colourMips, void* progress);

// The entry ZELTCCompress calls.
PFNZELTCCompressTexture GetZELTCCompressTextureEntry();

// Installs another entry (null restores the built-in one) and returns the
// previous one. A seam for the tests, which link the static library; the
// shared library does not export it.
PFNZELTCCompressTexture SetZELTCCompressTextureEntry(PFNZELTCCompressTexture entry);
} // namespace zeltexture

#endif
