// Every codec reads and writes exactly its surface: buffers of the exact size
// (the sanitizer build catches any access past them), all small sizes.
#include "1bppCodec.h"
#include "BCCodec.h"
#include "RGB9E5Codec.h"
#include "RGBGCodec.h"
#include "YUVCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace zeltexture;

namespace
{
// A heap block of exactly n bytes filled from a seed.
std::unique_ptr<uint8_t[]> exactBlock(size_t n, uint32_t seed)
{
    // A zero size still yields one byte, so the pointer refers to real storage.
    std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
    for (size_t i = 0; i < n; ++i)
    {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat quickly, so a higher byte is used. Seed 1
        // steps to 0x41C67EA6 and gives 0xC6.
        block[i] = (uint8_t)(seed >> 16);
    }
    return block;
}

// Puts the codecs behind one signature so a single loop can drive them. Both functions return the
// number of bytes written.
struct Codec
{
    const char* name;
    std::function<uint64_t(uint32_t, uint32_t)> packedBytes;
    // Bytes of one unpacked pixel, on the encoder's input and the decoder's output.
    uint64_t pixelBytes;
    std::function<uint32_t(const void*, void*, uint32_t, uint32_t)> encode, decode;
};

uint64_t pairBytes(uint32_t w, uint32_t h)
{
    // Two pixels share four bytes and an odd width is rounded up per row: width 3 takes 8 bytes a
    // row. Widening before the addition avoids 32-bit wraparound.
    return ((uint64_t)w + 1) / 2 * 4 * h;
}
} // namespace

TEST(SmallCodecsBounds, ExactBuffersAtEverySmallSize)
{
    // One-bit pixels run on across rows without padding, so 3x3 needs (9 + 7) / 8 = 2 bytes.
    std::vector<Codec> codecs = {
        {"1BPP", [](uint32_t w, uint32_t h) { return ((uint64_t)w * h + 7) / 8; }, 4,
         [](const void* s, void* d, uint32_t w, uint32_t h) { return OneBPPCompress(s, d, w, h); },
         [](const void* s, void* d, uint32_t w, uint32_t h) { return OneBPPDecompress(s, d, w, h); }},
        {"RGB9E5", [](uint32_t w, uint32_t h) { return (uint64_t)w * h * 4; }, 12,
         [](const void* s, void* d, uint32_t w, uint32_t h) { return RGB9E5Compress(s, d, w, h); },
         [](const void* s, void* d, uint32_t w, uint32_t h) { return RGB9E5Decompress(s, d, w, h); }},
    };
    // The lambdas capture f by value because they are called after this loop has ended.
    for (EZELTPixelFormat f : {eZELTPF_RGBG8888, eZELTPF_GRGB8888})
        codecs.push_back({"RGBG", pairBytes, 4,
                          [f](const void* s, void* d, uint32_t w, uint32_t h) { return RGBGCompress(s, d, w, h, f); },
                          [f](const void* s, void* d, uint32_t w, uint32_t h) { return RGBGDecompress(s, d, w, h, f); }});
    for (EZELTPixelFormat f : {eZELTPF_UYVY, eZELTPF_YUY2})
        codecs.push_back({"YUV", pairBytes, 4,
                          [f](const void* s, void* d, uint32_t w, uint32_t h) { return YUVCompress(s, d, w, h, f); },
                          [f](const void* s, void* d, uint32_t w, uint32_t h) { return YUVDecompress(s, d, w, h, f); }});
    // Partial 4x4 blocks count as whole: 5x9 has 2 * 3 = 6 blocks, 48 bytes for version 1 and 96
    // for the others.
    for (uint32_t v = 1; v <= 5; ++v)
        codecs.push_back({"DXT",
                          [v](uint32_t w, uint32_t h) { return ((uint64_t)w + 3) / 4 * ((h + 3) / 4) * (v == 1 ? 8 : 16); },
                          4, [v](const void* s, void* d, uint32_t w, uint32_t h) { return DXTCompress(s, d, w, h, v); },
                          [v](const void* s, void* d, uint32_t w, uint32_t h) { return DXTDecompress(s, d, w, h, v); }});

    for (const Codec& c : codecs)
        for (uint32_t h = 1; h <= 9; ++h)
            for (uint32_t w = 1; w <= 9; ++w)
            {
                const uint64_t packed = c.packedBytes(w, h), pixels = (uint64_t)w * h * c.pixelBytes;
                // The one-bit encoder is expected to report 0 below eight pixels, although the
                // packed size is 1; the leading '1' of the name singles it out.
                const bool writesNothing = c.pixelBytes == 4 && c.name[0] == '1' && w * h < 8;
                auto in = exactBlock(pixels, w * 31 + h);
                // Filled in advance, so the decoder has defined input even where the encoder
                // writes nothing.
                auto out = exactBlock(packed, 7);
                EXPECT_EQ(c.encode(in.get(), out.get(), w, h), writesNothing ? 0u : packed) << c.name << " " << w << "x" << h;
                auto decoded = exactBlock(pixels, 9);
                // Checks the byte count only; decoded values are not compared with the input.
                EXPECT_EQ(c.decode(out.get(), decoded.get(), w, h), pixels) << c.name << " " << w << "x" << h;
            }
}
