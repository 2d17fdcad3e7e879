// Conversions between rendered pixels and the window system's formats.
// Packed formats are little-endian words: ARGB8888 is stored B,G,R,A,
// ABGR8888 R,G,B,A, RGB565 as rrrrrggg gggbbbbb in a 16-bit word.
#include "egl_internal.h"

namespace pegl {
namespace {

// Converts rows of pixels between 8-bit channels and the drawable formats, and reports the size
// and channel depths of each format. To scales an 8-bit value down to a channel's maximum and From
// scales it back up, both rounding to nearest; Put16 and Get16 move the packed 16-bit words. The
// four format switches must agree: a format added to one needs its case in the others.
inline uint32_t To(uint32_t uiValue, uint32_t uiMax) { return (uiValue * uiMax + 127) / 255; }
// Adding half the divisor rounds to nearest, so 0 stays 0 and uiMax becomes 255. From(16, 31) is
// (4080 + 15) / 31 = 132.
inline uint8_t From(uint32_t uiValue, uint32_t uiMax) {
  return static_cast<uint8_t>((uiValue * 255 + uiMax / 2) / uiMax);
}
// Writing byte by byte fixes the little-endian order whatever the host, and needs no alignment of
// p.
inline void Put16(uint8_t *p, uint32_t uiWord) {
  p[0] = static_cast<uint8_t>(uiWord);
  p[1] = static_cast<uint8_t>(uiWord >> 8);
}
inline uint32_t Get16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

}  // namespace

// The X formats still take 4 bytes, although ColourSizes reports no alpha for them.
uint32_t BytesPerPixel(WSEGLPixelFormat eFormat) {
  switch (eFormat) {
    case WSEGL_PIXELFORMAT_RGB565:
    case WSEGL_PIXELFORMAT_ARGB4444:
    case WSEGL_PIXELFORMAT_ARGB1555:
      return 2;
    case WSEGL_PIXELFORMAT_ARGB8888:
    case WSEGL_PIXELFORMAT_ABGR8888:
    case WSEGL_PIXELFORMAT_XBGR8888:
    case WSEGL_PIXELFORMAT_XRGB8888:
      return 4;
    default:
      return 0;
  }
}

// An unsupported format yields four zeros. The sum can be less than the storage: XRGB8888 gives 24
// bits in a 32-bit pixel.
void ColourSizes(WSEGLPixelFormat eFormat, EGLint aSizes[4]) {
  static const EGLint k565[4] = {5, 6, 5, 0}, k4444[4] = {4, 4, 4, 4}, k1555[4] = {5, 5, 5, 1},
                      k8888[4] = {8, 8, 8, 8}, k888[4] = {8, 8, 8, 0}, kNone[4] = {0, 0, 0, 0};
  const EGLint *p = kNone;
  switch (eFormat) {
    case WSEGL_PIXELFORMAT_RGB565: p = k565; break;
    case WSEGL_PIXELFORMAT_ARGB4444: p = k4444; break;
    case WSEGL_PIXELFORMAT_ARGB1555: p = k1555; break;
    case WSEGL_PIXELFORMAT_ARGB8888:
    case WSEGL_PIXELFORMAT_ABGR8888: p = k8888; break;
    case WSEGL_PIXELFORMAT_XBGR8888:
    case WSEGL_PIXELFORMAT_XRGB8888: p = k888; break;
    default: break;
  }
  for (int i = 0; i < 4; ++i) aSizes[i] = p[i];
}

// The source must hold uiWidth * 4 bytes and the destination uiWidth * BytesPerPixel(eFormat). The
// loop header advances the source, while each case advances the destination by its own pixel size.
// An unsupported format returns at the first pixel and writes nothing.
void WriteRowFromBGRA(const uint8_t *pSrc, uint8_t *pDst, uint32_t uiWidth, WSEGLPixelFormat eFormat) {
  for (uint32_t x = 0; x < uiWidth; ++x, pSrc += 4) {
    const uint32_t b = pSrc[0], g = pSrc[1], r = pSrc[2], a = pSrc[3];
    switch (eFormat) {
      case WSEGL_PIXELFORMAT_ARGB8888:
      case WSEGL_PIXELFORMAT_XRGB8888:
        pDst[0] = static_cast<uint8_t>(b);
        pDst[1] = static_cast<uint8_t>(g);
        pDst[2] = static_cast<uint8_t>(r);
        // The unused byte of an X format is written as opaque instead of passing on the source
        // alpha.
        pDst[3] = eFormat == WSEGL_PIXELFORMAT_ARGB8888 ? static_cast<uint8_t>(a) : 0xff;
        pDst += 4;
        break;
      case WSEGL_PIXELFORMAT_ABGR8888:
      case WSEGL_PIXELFORMAT_XBGR8888:
        pDst[0] = static_cast<uint8_t>(r);
        pDst[1] = static_cast<uint8_t>(g);
        pDst[2] = static_cast<uint8_t>(b);
        pDst[3] = eFormat == WSEGL_PIXELFORMAT_ABGR8888 ? static_cast<uint8_t>(a) : 0xff;
        pDst += 4;
        break;
      case WSEGL_PIXELFORMAT_RGB565:
        // For r 255, g 128, b 0 the fields are 31, 32 and 0, giving the word 0xfc00, stored as 00
        // fc.
        Put16(pDst, (To(r, 31) << 11) | (To(g, 63) << 5) | To(b, 31));
        pDst += 2;
        break;
      case WSEGL_PIXELFORMAT_ARGB4444:
        Put16(pDst, (To(a, 15) << 12) | (To(r, 15) << 8) | (To(g, 15) << 4) | To(b, 15));
        pDst += 2;
        break;
      case WSEGL_PIXELFORMAT_ARGB1555:
        // One alpha bit is left, so alpha is cut at the middle: 127 becomes 0 and 128 becomes 1.
        Put16(pDst, ((a >= 128 ? 1u : 0u) << 15) | (To(r, 31) << 10) | (To(g, 31) << 5) | To(b, 31));
        pDst += 2;
        break;
      default:
        return;
    }
  }
}

// Output is R,G,B,A while WriteRowFromBGRA takes B,G,R,A, so feeding one into the other swaps red
// and blue. Here the destination advances by 4 and the source by the format's pixel size.
void ReadRowToRGBA(const uint8_t *pSrc, uint8_t *pDst, uint32_t uiWidth, WSEGLPixelFormat eFormat) {
  for (uint32_t x = 0; x < uiWidth; ++x, pDst += 4) {
    uint32_t uiWord = 0;
    switch (eFormat) {
      case WSEGL_PIXELFORMAT_ARGB8888:
      case WSEGL_PIXELFORMAT_XRGB8888:
        pDst[0] = pSrc[2];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[0];
        pDst[3] = eFormat == WSEGL_PIXELFORMAT_ARGB8888 ? pSrc[3] : 0xff;
        pSrc += 4;
        break;
      case WSEGL_PIXELFORMAT_ABGR8888:
      case WSEGL_PIXELFORMAT_XBGR8888:
        pDst[0] = pSrc[0];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[2];
        pDst[3] = eFormat == WSEGL_PIXELFORMAT_ABGR8888 ? pSrc[3] : 0xff;
        pSrc += 4;
        break;
      case WSEGL_PIXELFORMAT_RGB565:
        uiWord = Get16(pSrc);
        // 0xfc00 reads back as 255, 130, 0: a green of 128 does not survive the trip through six
        // bits.
        pDst[0] = From((uiWord >> 11) & 31, 31);
        pDst[1] = From((uiWord >> 5) & 63, 63);
        pDst[2] = From(uiWord & 31, 31);
        pDst[3] = 0xff;
        pSrc += 2;
        break;
      case WSEGL_PIXELFORMAT_ARGB4444:
        uiWord = Get16(pSrc);
        // With a maximum of 15, From amounts to multiplying by 17, so 8 becomes 136.
        pDst[0] = From((uiWord >> 8) & 15, 15);
        pDst[1] = From((uiWord >> 4) & 15, 15);
        pDst[2] = From(uiWord & 15, 15);
        pDst[3] = From((uiWord >> 12) & 15, 15);
        pSrc += 2;
        break;
      case WSEGL_PIXELFORMAT_ARGB1555:
        uiWord = Get16(pSrc);
        pDst[0] = From((uiWord >> 10) & 31, 31);
        pDst[1] = From((uiWord >> 5) & 31, 31);
        pDst[2] = From(uiWord & 31, 31);
        pDst[3] = (uiWord & 0x8000) ? 0xff : 0;
        pSrc += 2;
        break;
      default:
        return;
    }
  }
}

}  // namespace pegl
