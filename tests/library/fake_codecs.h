// Recording stand-ins for the codec entry points, installed through
// CScopedCodecEntryPoints.
#ifndef FAKE_CODECS_H
#define FAKE_CODECS_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ZELTexture/ZELTCodecEntryPoints.h"
#include "ZELTranscode.h"

namespace fake_codecs
{
using namespace zeltexture;

struct Call
{
    std::string entry;
    uint32_t width, height;
    // Each fake assigns these itself: ZELTCCompress stores alpha and twoBpp, ZELTCDecompress puts
    // twoBpp in flagA and leaves flagB false, and the ETC pair stores isSigned and last.
    bool flagA = false, flagB = false; // alpha/twoBpp, or signed/last flag
    uint32_t number = 0;               // version or format
    // Stays at -1 for entry points that take no quality argument.
    int quality = -1;
    // Decoders leave this empty, since the fakes never read compressed input.
    std::vector<uint8_t> source; // bytes an encoder read
};

// A static inside an inline function gives one list for the whole program, even when several test
// files include this header.
inline std::vector<Call>& calls()
{
    static std::vector<Call> c;
    return c;
}

// When not ~0u, every entry point returns this instead of its byte count.
inline uint32_t& forcedResult()
{
    // Since ~0u means "not forced", that one value cannot itself be forced as a result.
    static uint32_t r = ~0u;
    return r;
}

// The fakes call this after writing their output, so a forced result changes the returned count
// but not the bytes in the buffer.
inline uint32_t finish(uint32_t count)
{
    return forcedResult() == ~0u ? count : forcedResult();
}

// Rounds v up to a multiple of m, which must not be zero: roundUp(5, 4) is 8 / 4 * 4 = 8, and 0
// stays 0.
inline uint32_t roundUp(uint32_t v, uint32_t m)
{
    return (v + m - 1) / m * m;
}

// Decoders write pixel i as bytes i*k + j; encoders fill their output with 0x5A.
inline void fillPattern(void* dst, uint64_t bytes)
{
    // Byte i becomes i * 7 + 3 modulo 256, so the output starts 3, 10, 17. As 7 is odd, the values
    // repeat only after 256 bytes, which makes shifted data easy to notice.
    uint8_t* p = static_cast<uint8_t*>(dst);
    for (uint64_t i = 0; i < bytes; ++i)
        p[i] = (uint8_t)(i * 7 + 3);
}

// Copies the source bytes, so a test can inspect them after the caller has released its buffer. It
// reads srcBytes bytes in full, so the source must really be that long.
inline Call record(const char* entry, const void* src, uint64_t srcBytes, uint32_t w, uint32_t h)
{
    Call c;
    c.entry = entry;
    c.width = w;
    c.height = h;
    if (src)
        c.source.assign(static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + srcBytes);
    return c;
}

inline uint32_t zeltcCompress(const void* src, void* dst, const uint32_t& w, const uint32_t& h, bool alpha,
                              bool twoBpp, uint32_t version, uint32_t quality)
{
    Call c = record("ZELTCCompress", src, (uint64_t)w * h * 4, w, h);
    c.flagA = alpha;
    c.flagB = twoBpp;
    c.number = version;
    c.quality = (int)quality;
    calls().push_back(c);
    // Sizes are padded to whole blocks, 4x4 at 4 bits per pixel and 8x4 at 2. A 5x3 surface takes
    // 4 * 8 * 4 / 8 = 16 bytes, or 2 * 8 * 4 / 8 = 8 with twoBpp.
    uint32_t bytes = (twoBpp ? 2 : 4) * roundUp(w, twoBpp ? 8 : 4) * roundUp(h, 4) / 8;
    memset(dst, 0x5A, bytes);
    return finish(bytes);
}

inline uint32_t zeltcDecompress(const void*, void* dst, const uint32_t& w, const uint32_t& h, bool twoBpp,
                                const uint32_t& version)
{
    Call c = record("ZELTCDecompress", nullptr, 0, w, h);
    c.flagA = twoBpp;
    c.number = version;
    calls().push_back(c);
    fillPattern(dst, (uint64_t)w * h * 4);
    return finish(w * h * 4);
}

// Bytes per uncompressed pixel, used to work out how much source an encoder reads and how much a
// decoder writes.
inline uint32_t etcPixelBytes(uint32_t format)
{
    switch (format)
    {
    case eZELTPF_ETC1: return 3;
    case eZELTPF_EAC_R11: return 2;
    default: return 4;
    }
}

inline uint32_t etcCompress(const void* src, void* dst, const uint32_t& w, const uint32_t& h, int quality,
                            uint32_t format, bool isSigned, bool last)
{
    Call c = record("ETCCompress", src, (uint64_t)w * h * etcPixelBytes(format), w, h);
    c.flagA = isSigned;
    c.flagB = last;
    c.number = format;
    c.quality = quality;
    calls().push_back(c);
    uint32_t blocks = roundUp(w, 4) * roundUp(h, 4);
    // blocks is the padded area in pixels. The two formats named here take one byte per pixel, 16
    // for a 4x4 block, and the others half of that.
    uint32_t bytes = (format == eZELTPF_ETC2_RGBA || format == eZELTPF_EAC_RG11) ? blocks : blocks / 2;
    memset(dst, 0x5A, bytes);
    return finish(bytes);
}

// Writes whole 4x4 blocks when the surface is smaller than one block, so a
// decoder handed the bare surface would overrun it.
inline uint32_t etcDecompress(const void*, void* dst, const uint32_t& w, const uint32_t& h, uint32_t format,
                              bool isSigned, bool last)
{
    Call c = record("ETCDecompress", nullptr, 0, w, h);
    c.flagA = isSigned;
    c.flagB = last;
    c.number = format;
    calls().push_back(c);
    const uint32_t k = format == eZELTPF_EAC_RG11 ? 4 : etcPixelBytes(format);
    // Only sides shorter than 4 are widened. A 1x1 surface with k = 4 writes 64 bytes although the
    // function reports 4, so the caller has to supply a buffer of at least a whole block.
    fillPattern(dst, (uint64_t)std::max(w, 4u) * std::max(h, 4u) * k);
    if (format == eZELTPF_EAC_R11 && isSigned)
    {
        // Two's-complement -1 and -32768 for the first two pixels.
        uint8_t* p = static_cast<uint8_t*>(dst);
        // Overwrites the start of the pattern with two little-endian 16-bit values. At least 4x4
        // pixels of 2 bytes were written above, so these four bytes are in bounds even for a 1x1
        // surface.
        p[0] = 0xFF;
        p[1] = 0xFF;
        p[2] = 0x00;
        p[3] = 0x80;
    }
    return finish(w * h * k);
}

// SRC_BPP is in bytes per pixel, and 0 for decoders, which makes the recorded source empty.
// OUT_BYTES is expanded inside the function body and can therefore use w and h.
#define FAKE_SIMPLE_CODEC(NAME, LABEL, SRC_BPP, OUT_BYTES)                                                      \
    inline uint32_t NAME(const void* src, void* dst, const uint32_t& w, const uint32_t& h)                  \
    {                                                                                                         \
        calls().push_back(record(LABEL, src, (uint64_t)w * h * (SRC_BPP), w, h));                             \
        uint64_t bytes = (OUT_BYTES);                                                                         \
        fillPattern(dst, bytes);                                                                              \
        return finish((uint32_t)bytes);                                                                       \
    }
// One bit per pixel with no padding: 8x8 gives 8 bytes, and fewer than 8 pixels give 0.
FAKE_SIMPLE_CODEC(oneBPPCompress, "OneBPPCompress", 4, (uint64_t)w * h / 8)
FAKE_SIMPLE_CODEC(oneBPPDecompress, "OneBPPDecompress", 0, (uint64_t)w * h * 4)
FAKE_SIMPLE_CODEC(rgb9e5Compress, "RGB9E5Compress", 12, (uint64_t)w * h * 4)
FAKE_SIMPLE_CODEC(rgb9e5Decompress, "RGB9E5Decompress", 0, (uint64_t)w * h * 12)
#undef FAKE_SIMPLE_CODEC

#define FAKE_FORMAT_CODEC(NAME, LABEL, SRC_BPP, OUT_BYTES)                                                      \
    inline uint32_t NAME(const void* src, void* dst, const uint32_t& w, const uint32_t& h,                  \
                         const EZELTPixelFormat& format)                                                     \
    {                                                                                                         \
        Call c = record(LABEL, src, (uint64_t)w * h * (SRC_BPP), w, h);                                       \
        c.number = format;                                                                                    \
        calls().push_back(c);                                                                                 \
        uint64_t bytes = (OUT_BYTES);                                                                         \
        fillPattern(dst, bytes);                                                                              \
        return finish((uint32_t)bytes);                                                                       \
    }
FAKE_FORMAT_CODEC(rgbgCompress, "RGBGCompress", 4, (uint64_t)w * h * 2)
FAKE_FORMAT_CODEC(rgbgDecompress, "RGBGDecompress", 0, (uint64_t)w * h * 4)
FAKE_FORMAT_CODEC(yuvCompress, "YUVCompress", 4, (uint64_t)w * h * 2)
FAKE_FORMAT_CODEC(yuvDecompress, "YUVDecompress", 0, (uint64_t)w * h * 4)
#undef FAKE_FORMAT_CODEC

inline SCodecEntryPoints table()
{
    // The order must match the members of SCodecEntryPoints. Several functions share a signature,
    // such as the OneBPP and RGB9E5 ones, so swapping them would still compile.
    return SCodecEntryPoints{zeltcCompress,  zeltcDecompress,  etcCompress,  etcDecompress,
                             oneBPPCompress, oneBPPDecompress, rgb9e5Compress, rgb9e5Decompress,
                             rgbgCompress,   rgbgDecompress,   yuvCompress,  yuvDecompress};
}

// Installs the fakes and clears the record for one test.
class Scope
{
public:
    // The fakes go in first, then the shared state is reset, so each test starts with an empty
    // record and real byte counts.
    Scope() : m_scope(table())
    {
        calls().clear();
        forcedResult() = ~0u;
    }
    // Stops a forced result from reaching the next test. The recorded calls stay readable until
    // another Scope is built.
    ~Scope() { forcedResult() = ~0u; }

private:
    // Keeps the table installed for as long as the Scope lives. The record and the forced result
    // are global, so a nested Scope would clear those of the outer one.
    CScopedCodecEntryPoints m_scope;
};
} // namespace fake_codecs

#endif
