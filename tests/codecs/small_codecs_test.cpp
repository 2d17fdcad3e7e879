// Known answers, sizes and bounds of the 1BPP, RGB9E5, RGBG/GRGB and YUV 4:2:2 codecs.
#include "1bppCodec.h"
#include "RGB9E5Codec.h"
#include "RGBGCodec.h"
#include "YUVCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace zeltexture;

namespace
{
// Guarded fills its whole buffer with this value before a codec runs, so a byte that still holds
// it afterwards counts as not written.
const uint8_t kGuard = 0xCD;

// A buffer of the given size followed by guard bytes.
struct Guarded
{
    // Both initialisers read the parameter, which hides the member of the same name. That matters
    // because bytes is declared first and is therefore built before the member size has a value.
    explicit Guarded(size_t size) : bytes(size + 16, kGuard), size(size) {}
    uint8_t* data() { return bytes.data(); }
    bool guardIntact() const
    {
        // Starts at size, so just the 16 bytes behind the payload are compared; for Guarded(0)
        // that is the whole buffer.
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t size;
};

// Flattens the pixels into one run of bytes in list order. Nothing checks that a pixel has four
// entries, so a short one would shift all that follow it.
std::vector<uint8_t> rgbaPixels(std::initializer_list<std::initializer_list<uint8_t>> pixels)
{
    std::vector<uint8_t> out;
    for (const auto& p : pixels)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gathers the channels into an array because the packer takes its input through a pointer to three
// floats.
uint32_t word(const float r, const float g, const float b)
{
    const float rgb[3] = {r, g, b};
    return float3_to_rgb9e5(rgb);
}

// Sets alpha to 255 along with the colour, so the pixel is opaque and none of its four channels is
// left unset.
Pixel<unsigned char> pixel(uint8_t r, uint8_t g, uint8_t b)
{
    Pixel<unsigned char> p;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
    return p;
}
} // namespace

TEST(SmallCodecsOneBPP, ThresholdAndBitOrder)
{
    // r + g + b of 383 and 384 alternately, starting with 383.
    std::vector<uint8_t> pixels;
    for (int k = 0; k < 8; ++k)
    {
        // Even k gives 127 + 128 + 128 = 383 and odd k gives 384, the two sums on either side of
        // the threshold. Alpha varies from 0 to 210 at the same time, which shows that it does not
        // count towards the sum.
        const uint8_t third = k % 2 ? 128 : 127;
        pixels.insert(pixels.end(), {third, 128, 128, (uint8_t)(k * 30)});
    }
    uint8_t out = 0;
    EXPECT_EQ(OneBPPCompress(pixels.data(), &out, 8, 1), 1u);
    // The odd pixels are the bright ones. Pixel k sits in bit k, lowest bit first, so bits 1, 3, 5
    // and 7 give 0xAA; the opposite bit order would give 0x55.
    EXPECT_EQ(out, 0xAA);

    Guarded decoded(32);
    EXPECT_EQ(OneBPPDecompress(&out, decoded.data(), 8, 1), 32u);
    for (int k = 0; k < 8; ++k)
    {
        const uint8_t v = k % 2 ? 255 : 0;
        EXPECT_EQ(decoded.bytes[k * 4 + 0], v) << k;
        EXPECT_EQ(decoded.bytes[k * 4 + 1], v) << k;
        EXPECT_EQ(decoded.bytes[k * 4 + 2], v) << k;
        // The format has no room for alpha, so the decoder returns 255 whatever the source pixel
        // held.
        EXPECT_EQ(decoded.bytes[k * 4 + 3], 255) << k;
    }
    EXPECT_TRUE(decoded.guardIntact());
}

TEST(SmallCodecsOneBPP, SizesPartialByteAndQueries)
{
    // Eleven white pixels also cover the 2 x 2 and 9 x 1 calls below, which need fewer.
    std::vector<uint8_t> white(11 * 4, 255);
    // Fewer than 8 pixels: nothing.
    Guarded tiny(0);
    EXPECT_EQ(OneBPPCompress(white.data(), tiny.data(), 2, 2), 0u);
    EXPECT_TRUE(tiny.guardIntact());
    // 11 pixels: one whole byte and a partial one holding 3 pixels.
    Guarded out(2);
    EXPECT_EQ(OneBPPCompress(white.data(), out.data(), 11, 1), 2u);
    EXPECT_EQ(out.bytes[0], 0xFF);
    // Pixels 8 to 10 fill the three lowest bits, 0b111, and the five unused bits must come out as
    // zero.
    EXPECT_EQ(out.bytes[1], 0x07);
    EXPECT_TRUE(out.guardIntact());
    Guarded decoded(11 * 4);
    EXPECT_EQ(OneBPPDecompress(out.data(), decoded.data(), 11, 1), 44u);
    // Byte 40 is the red of pixel 10, the last one, which is read from bit 2 of the partial byte.
    EXPECT_EQ(decoded.bytes[40], 255);
    EXPECT_TRUE(decoded.guardIntact());

    // A null source or a null destination alone turns the call into a size query: 16 x 3 is 48
    // pixels or 6 bytes, and 9 pixels round up to 2 bytes.
    EXPECT_EQ(OneBPPCompress(nullptr, out.data(), 16, 3), 6u);
    EXPECT_EQ(OneBPPCompress(white.data(), nullptr, 9, 1), 2u);
    EXPECT_EQ(OneBPPDecompress(nullptr, decoded.data(), 16, 3), 16u * 3 * 4);
    EXPECT_EQ(OneBPPDecompress(out.data(), decoded.data(), 0, 5), 0u);
    // Counts that do not fit the 32-bit result are refused.
    EXPECT_EQ(OneBPPDecompress(nullptr, nullptr, 65536, 65536), 0u);
}

TEST(SmallCodecsRGB9E5, KnownWords)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected words have the exponent in the top 5 bits, then blue, green and red with 9 bits
    // each, red lowest. A channel is mantissa x 2^(exponent - 24): 0x84020100 has exponent 16 and
    // three mantissas of 256, and 256 / 256 is 1.0. Negative values and NaN pack as 0, and values
    // too large are held at 511 x 2^7 = 65408.
    struct Case
    {
        float r, g, b;
        uint32_t word;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 0x84020100u},
        {0.0f, 0.0f, 0.0f, 0u},
        {-5.0f, -0.0f, nan, 0u},
        {100000.0f, 0.0f, 0.0f, (31u << 27) | 511u},
        {65408.0f, 65408.0f, 65408.0f, (31u << 27) | (511u << 18) | (511u << 9) | 511u},
        // The largest channel rounds to mantissa 512: the exponent moves up.
        {511.75f, 0.0f, 0.0f, (25u << 27) | 256u},
        {0.5f, 0.25f, 0.0f, (15u << 27) | (128u << 9) | 256u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(word(c.r, c.g, c.b), c.word) << c.r << " " << c.g << " " << c.b;

    float rgb[3];
    rgb9e5_to_float3(0x84020100u, rgb);
    EXPECT_EQ(rgb[0], 1.0f);
    EXPECT_EQ(rgb[1], 1.0f);
    EXPECT_EQ(rgb[2], 1.0f);
    // Exponent 31 with mantissa 511 is the largest value the format can hold, so this checks the
    // upper end of the decoder, with red alone set.
    rgb9e5_to_float3((31u << 27) | 511u, rgb);
    EXPECT_EQ(rgb[0], 65408.0f);
    EXPECT_EQ(rgb[1], 0.0f);
}

TEST(SmallCodecsRGB9E5, Helpers)
{
    EXPECT_EQ(FloorLog2(1.0f), 0);
    // 511.75 lies between 2^8 and 2^9. It is the value that KnownWords uses for a mantissa
    // rounding up to 512.
    EXPECT_EQ(FloorLog2(511.75f), 8);
    // Zero has no logarithm; -127 is its exponent field of 0 less the float bias of 127, so the
    // result stays an ordinary integer.
    EXPECT_EQ(FloorLog2(0.0f), -127);
    EXPECT_EQ(MaxOf3(1.0f, 3.0f, 2.0f), 3.0f);
    // The larger of two negative numbers is the one nearer to zero. With -16 as the lower bound,
    // -16 + 1 + 15 gives a stored exponent of 0 for a black pixel.
    EXPECT_EQ(Max(-16, -127), -16);
    // Comparisons with NaN are false, so a clamp has to be written in such a way that NaN ends at
    // 0 and does not pass through.
    EXPECT_EQ(ClampRange_for_rgb9e5(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(ClampRange_for_rgb9e5(-1.0f), 0.0f);
    EXPECT_EQ(ClampRange_for_rgb9e5(1e30f), 65408.0f);
    EXPECT_EQ(ClampRange_for_rgb9e5(3.5f), 3.5f);
}

TEST(SmallCodecsRGB9E5, SurfaceRoundTripAndQueries)
{
    const uint32_t w = 3, h = 2;
    // Six pixels: among them are one with a large spread (300, 1, 0.5), one with a negative
    // channel and one at the format's maximum.
    std::vector<float> in = {1.0f, 2.0f, 3.0f, 0.125f, 0.0f, 7.0f, 300.0f, 1.0f, 0.5f,
                             -1.0f, 4.0f, 8.0f, 65408.0f, 0.0f, 0.0f, 0.75f, 0.75f, 0.75f};
    Guarded packed(w * h * 4);
    ASSERT_EQ(RGB9E5Compress(in.data(), packed.data(), w, h), w * h * 4);
    EXPECT_TRUE(packed.guardIntact());
    // Decoded pixels are three floats, 12 bytes, with no alpha.
    Guarded out(w * h * 12);
    ASSERT_EQ(RGB9E5Decompress(packed.data(), out.data(), w, h), w * h * 12);
    EXPECT_TRUE(out.guardIntact());
    // The decoded floats lie in a byte buffer, so they are copied into real floats before they are
    // read.
    std::vector<float> back(w * h * 3);
    memcpy(back.data(), out.data(), back.size() * sizeof(float));
    for (size_t i = 0; i < in.size(); ++i)
    {
        const float expected = in[i] < 0 ? 0.0f : in[i];
        // Each channel keeps 9 bits relative to its pixel's largest channel.
        const float pixelMax = std::max({in[i / 3 * 3], in[i / 3 * 3 + 1], in[i / 3 * 3 + 2]});
        // Rounding is off by at most half a step, and half a step is never more than the pixel's
        // maximum / 512. For (300, 1, 0.5) the step is 1, so 0.5 may come back as 1.0: an error of
        // 0.5 against a tolerance of 300 / 512, about 0.586.
        EXPECT_NEAR(back[i], expected, pixelMax / 512.0f) << i;
    }

    EXPECT_EQ(RGB9E5Compress(in.data(), nullptr, 7, 5), 7u * 5 * 4);
    EXPECT_EQ(RGB9E5Decompress(nullptr, out.data(), 7, 5), 7u * 5 * 12);
    EXPECT_EQ(RGB9E5Compress(in.data(), packed.data(), 0, 5), 0u);
    // 65536 x 65536 pixels at 12 bytes each do not fit the 32-bit result, so the query gives 0 and
    // not a wrapped size.
    EXPECT_EQ(RGB9E5Decompress(nullptr, nullptr, 65536, 65536), 0u);
}

TEST(SmallCodecsYUV, KnownAnswers)
{
    uint8_t y0, y1, u, v;
    // White maps to 235 and not 255, because luma uses the range 16 to 235; grey tones have both
    // chroma values at 128.
    ConvertRGBToYUV(pixel(255, 255, 255), pixel(255, 255, 255), y0, y1, u, v);
    EXPECT_EQ(y0, 235);
    EXPECT_EQ(y1, 235);
    EXPECT_EQ(u, 128);
    EXPECT_EQ(v, 128);
    // Two different pixels show where the chroma comes from. Red alone would give a u of about 90,
    // and averaging both pixels would give a v of about 184.
    ConvertRGBToYUV(pixel(0, 0, 0), pixel(255, 0, 0), y0, y1, u, v);
    EXPECT_EQ(y0, 16);
    EXPECT_EQ(y1, 82);  // 0.257 x 255 + 16.5
    EXPECT_EQ(u, 128);  // from pixel 0
    EXPECT_EQ(v, 240);  // from pixel 1: 0.439 x 255 + 128.5

    // The first three rows are white, black and red in nominal range. In the last two, red and
    // blue fall below 0 or rise above 255 and are clamped, while green lands between the limits at
    // 135 and 125.
    struct Case
    {
        int y, u, v;
        uint8_t r, g, b;
    } cases[] = {
        {235, 128, 128, 255, 255, 255},
        {16, 128, 128, 0, 0, 0},
        {81, 90, 240, 255, 0, 0},
        {0, 0, 0, 0, 135, 0},
        {255, 255, 255, 255, 125, 255},
    };
    for (const Case& c : cases)
    {
        uint8_t r, g, b;
        ConvertYUVToRGB(c.y, c.u, c.v, r, g, b);
        EXPECT_EQ(r, c.r) << c.y << " " << c.u << " " << c.v;
        EXPECT_EQ(g, c.g) << c.y << " " << c.u << " " << c.v;
        EXPECT_EQ(b, c.b) << c.y << " " << c.u << " " << c.v;
    }
}

TEST(SmallCodecsYUV, WordLayoutsAndFormats)
{
    const std::vector<uint8_t> white(2 * 4, 255);
    uint8_t out[4];
    // A pair of pixels becomes one 4-byte word. White tells luma bytes (235) from chroma bytes
    // (128) but not U from V or Y0 from Y1; the decoding cases below use four different values for
    // that.
    EXPECT_EQ(YUVCompress(white.data(), out, 2, 1, eZELTPF_UYVY), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{128, 235, 128, 235}));
    EXPECT_EQ(YUVCompress(white.data(), out, 2, 1, eZELTPF_YUY2), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{235, 128, 235, 128}));

    // Y0 81 (red), Y1 16 (black), U 90, V 240, in both layouts.
    const uint8_t uyvy[4] = {90, 81, 240, 16}, yuy2[4] = {81, 90, 16, 240};
    // make_pair turns the arrays into pointers, which gives both entries the same type, as the
    // list needs. The arrays outlive the loop, so the pointers stay valid.
    for (const auto& layout : {std::make_pair(eZELTPF_UYVY, uyvy), std::make_pair(eZELTPF_YUY2, yuy2)})
    {
        Guarded decoded(8);
        EXPECT_EQ(YUVDecompress(layout.second, decoded.data(), 2, 1, layout.first), 8u);
        EXPECT_EQ(std::vector<uint8_t>(decoded.bytes.begin(), decoded.bytes.begin() + 4),
                  (std::vector<uint8_t>{255, 0, 0, 255}));
        // Of the second pixel only alpha is checked: it has the luma of black but shares the
        // chroma of red, so its colour is not plain black.
        EXPECT_EQ(decoded.bytes[7], 255);
        EXPECT_TRUE(decoded.guardIntact());
    }

    // Refused are formats of other codecs, among them the pair formats RGBG8888, which belongs to
    // RGBGCompress, and the enumerator eZELTPF_NumCompressedPFs.
    for (EZELTPixelFormat wrong : {eZELTPF_1BPP, eZELTPF_RGBG8888, eZELTPF_ETC1, eZELTPF_NumCompressedPFs})
    {
        EXPECT_EQ(YUVCompress(white.data(), out, 2, 1, wrong), 0u);
        Guarded decoded(8);
        EXPECT_EQ(YUVDecompress(out, decoded.data(), 2, 1, wrong), 0u);
        // Covers the payload as well as the guard, as both start out as kGuard: a refused call
        // must not write a single byte.
        EXPECT_TRUE(std::all_of(decoded.bytes.begin(), decoded.bytes.end(), [](uint8_t b) { return b == kGuard; }));
    }
    EXPECT_EQ(YUVCompress(white.data(), out, 2, 0, eZELTPF_UYVY), 0u);
    // Six pixels across are 3 words, so 3 x 4 bytes x 3 rows = 36; decoded it is 6 x 3 x 4 = 72.
    EXPECT_EQ(YUVCompress(nullptr, nullptr, 6, 3, eZELTPF_UYVY), 36u);
    EXPECT_EQ(YUVDecompress(nullptr, nullptr, 6, 3, eZELTPF_YUY2), 72u);
}

TEST(SmallCodecsRGBG, WordLayoutsAndFormats)
{
    const std::vector<uint8_t> pair = rgbaPixels({{10, 20, 30, 40}, {50, 60, 70, 80}});
    // RGBG stores R0 G0 B0 G1, and GRGB stores G0 R0 G1 B0. Each pixel keeps its own green, while
    // the red (50) and blue (70) of the right pixel and both alphas are dropped.
    struct Case
    {
        EZELTPixelFormat format;
        std::vector<uint8_t> bytes;
    } cases[] = {{eZELTPF_RGBG8888, {10, 20, 30, 60}}, {eZELTPF_GRGB8888, {20, 10, 60, 30}}};
    for (const Case& c : cases)
    {
        uint8_t out[4];
        EXPECT_EQ(RGBGCompress(pair.data(), out, 2, 1, c.format), 4u);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.bytes);
        Guarded decoded(8);
        EXPECT_EQ(RGBGDecompress(out, decoded.data(), 2, 1, c.format), 8u);
        // The right pixel takes red 10 and blue 30 from its neighbour and keeps its own green of
        // 60.
        EXPECT_EQ(std::vector<uint8_t>(decoded.bytes.begin(), decoded.bytes.begin() + 8),
                  rgbaPixels({{10, 20, 30, 255}, {10, 60, 30, 255}}));
        EXPECT_TRUE(decoded.guardIntact());
    }
    uint8_t out[4];
    for (EZELTPixelFormat wrong : {eZELTPF_UYVY, eZELTPF_YUY2, eZELTPF_RGBE9995})
    {
        EXPECT_EQ(RGBGCompress(pair.data(), out, 2, 1, wrong), 0u);
        // out has 4 bytes, fewer than the 8 a decoded pair takes, so the refusal has to come
        // before any write.
        EXPECT_EQ(RGBGDecompress(out, out, 2, 1, wrong), 0u);
    }
    EXPECT_EQ(RGBGDecompress(out, out, 2, 0, eZELTPF_RGBG8888), 0u);
    EXPECT_EQ(RGBGCompress(nullptr, nullptr, 4, 4, eZELTPF_GRGB8888), 32u);
    EXPECT_EQ(RGBGDecompress(nullptr, nullptr, 4, 4, eZELTPF_GRGB8888), 64u);
}

// At an odd width a row holds (width + 1) / 2 words, the last pixel paired
// with itself; the decoder writes only the row's own pixels.
TEST(SmallCodecsPairs, OddWidthsStayInBounds)
{
    // Two words a row for three pixels, so the two rows pack into 2 x 2 x 4 = 16 bytes.
    const uint32_t w = 3, h = 2;
    const std::vector<uint8_t> pixels =
        rgbaPixels({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}});
    Guarded packed(16);
    EXPECT_EQ(RGBGCompress(pixels.data(), packed.data(), w, h, eZELTPF_RGBG8888), 16u);
    EXPECT_TRUE(packed.guardIntact());
    // The second word of row 0 is 9, 10, 11, 10: pixel 2 supplies both greens. Row 1 starts on a
    // fresh word at byte 8, so no pair spans two rows.
    EXPECT_EQ(std::vector<uint8_t>(packed.bytes.begin(), packed.bytes.begin() + 16),
              (std::vector<uint8_t>{1, 2, 3, 6, 9, 10, 11, 10, 13, 14, 15, 18, 21, 22, 23, 22}));
    Guarded decoded(w * h * 4);
    EXPECT_EQ(RGBGDecompress(packed.data(), decoded.data(), w, h, eZELTPF_RGBG8888), w * h * 4);
    EXPECT_TRUE(decoded.guardIntact());
    // The middle pixels show the shared red and blue: (5, 6, 7) returns as (1, 6, 3). The last
    // pixel of a row was its own partner and keeps its colour exactly.
    EXPECT_EQ(std::vector<uint8_t>(decoded.bytes.begin(), decoded.bytes.begin() + w * h * 4),
              rgbaPixels({{1, 2, 3, 255}, {1, 6, 3, 255}, {9, 10, 11, 255}, {13, 14, 15, 255}, {13, 18, 15, 255},
                          {21, 22, 23, 255}}));

    Guarded yuv(16);
    EXPECT_EQ(YUVCompress(pixels.data(), yuv.data(), w, h, eZELTPF_YUY2), 16u);
    EXPECT_TRUE(yuv.guardIntact());
    // Row 1 starts at byte 8 and its second word at byte 12; in YUY2 the lumas are bytes 0 and 2
    // of a word.
    EXPECT_EQ(yuv.bytes[12], yuv.bytes[14]); // last word of row 1: Y0 and Y1 of the same pixel
    Guarded yuvDecoded(w * h * 4);
    // Just the size and the bounds are checked here, as the colours do not survive the YUV
    // conversion exactly.
    EXPECT_EQ(YUVDecompress(yuv.data(), yuvDecoded.data(), w, h, eZELTPF_YUY2), w * h * 4);
    EXPECT_TRUE(yuvDecoded.guardIntact());

    // Width 1: one word a row.
    Guarded narrow(8);
    EXPECT_EQ(YUVCompress(pixels.data(), narrow.data(), 1, 2, eZELTPF_UYVY), 8u);
    EXPECT_TRUE(narrow.guardIntact());
}
