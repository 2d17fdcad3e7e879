// ETC2 RGB, RGBA and RGB A1 through the image codec and Transcode.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ZELTexture.h"
#include "ZELTextureUtilities.h"
#include "ZELTranscode.h"
#include "etc2enc_util.h"

using namespace zeltexture;

namespace
{
using etc2test::kSanitized;

// Makes a repeatable RGBA picture: the same size and seed give the same bytes, which lets separate
// encodes be compared. Channels mix ramps, hard edges and noise, so blocks differ in character.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed)
{
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
            // The minimum matters for wide pictures, as x = 27 already gives at least 263. Without
            // it the ramp would wrap to dark values.
            q[0] = static_cast<uint8_t>(std::min<uint32_t>(255, 20 + 9 * x + (rng() % 9)));
            // The arithmetic is unsigned, so rows past 40 wrap instead of going negative: y = 41
            // gives 251 after the cast.
            q[1] = static_cast<uint8_t>((x / 3 + y / 2) % 2 ? 200 - 5 * y : 40 + 3 * x);
            q[2] = static_cast<uint8_t>((x * y * 5 + rng() % 24) % 256);
            q[3] = static_cast<uint8_t>((x * 37 + y * 91 + rng() % 60) % 256);
        }
    return p;
}

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
uint32_t pad4(uint32_t v) { return (v + 3) & ~3u; }

// Block-by-block reference: the padded colour image encoded on this thread.
std::vector<uint8_t> referenceColourBlocks(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t format,
                                           int quality)
{
    const uint32_t W = pad4(w), H = pad4(h);
    std::vector<uint8_t> colour(static_cast<size_t>(W) * H * 3), alpha(static_cast<size_t>(W) * H),
        dec(static_cast<size_t>(W) * H * 3);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
        {
            // Padding repeats the last columns and rows in order, not just the edge pixel. With w
            // = 13 and W = 16, columns 13, 14 and 15 read 10, 11 and 12. The picture must be at
            // least as wide and high as its padding, or the subtraction would wrap.
            uint32_t sx = x < w ? x : x - (W - w), sy = y < h ? y : y - (H - h);
            const uint8_t* p = &src[(static_cast<size_t>(sy) * w + sx) * 4];
            std::memcpy(&colour[(static_cast<size_t>(y) * W + x) * 3], p, 3);
            // Alpha is cut to 0 or 255 before encoding, with 128 on the opaque side. The colour
            // under a transparent pixel is kept as it is.
            alpha[static_cast<size_t>(y) * W + x] = p[3] >= 128 ? 255 : 0;
        }
    // Built once and passed to each exhaustive call, so the blocks share one set of tables.
    ETC2SearchTables tables;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < H; y += 4)
        for (uint32_t x = 0; x < W; x += 4)
        {
            unsigned w1 = 0, w2 = 0;
            // Punch-through has a single encoder, so the format is tested before the quality. The
            // other formats use quality to select one of the four choosers.
            if (format == eZELTPF_ETC2_RGB_A1 || quality == 0)
                compressBlockETC2Fast(colour.data(), alpha.data(), dec.data(), W, H, x, y, w1, w2,
                                      static_cast<EZELTPixelFormat>(format));
            else if (quality == 1)
                compressBlockETC2FastPerceptual(colour.data(), dec.data(), W, x, y, w1, w2);
            else if (quality == 2)
                compressBlockETC2Exhaustive(colour.data(), dec.data(), W, x, y, w1, w2, &tables);
            else
                compressBlockETC2ExhaustivePerceptual(colour.data(), dec.data(), W, x, y, w1, w2, &tables);
            // Words are stored with the highest byte first, w1 before w2: 0x11223344 becomes 11 22
            // 33 44. Reversing the shift order would make every comparison with the codec fail.
            for (unsigned word : {w1, w2})
                for (int s = 24; s >= 0; s -= 8)
                    out.push_back(static_cast<uint8_t>(word >> s));
        }
    return out;
}

// Every format and quality: the codec writes exactly the blocks the choosers
// give on one thread, with the padding rule of the codec.
TEST(ETC2EncCompressThreads, CodecMatchesBlockByBlockChoice)
{
    struct Case
    {
        uint32_t w, h;
        int quality;
    };
    // 13x9 and 6x5 are not multiples of four, so they exercise the padding. The slow qualities get
    // the small size, and 40x28 adds an unpadded picture of 70 blocks.
    std::vector<Case> cases = {{13, 9, 0}, {13, 9, 1}, {6, 5, 2}, {6, 5, 3}};
    if (!kSanitized)
        cases.push_back({40, 28, 0});
    for (uint32_t format : {eZELTPF_ETC2_RGB, eZELTPF_ETC2_RGBA, eZELTPF_ETC2_RGB_A1})
        for (const Case& c : cases)
        {
            if (kSanitized && c.quality >= 2 && format != eZELTPF_ETC2_RGB)
                continue;
            std::vector<uint8_t> src = picture(c.w, c.h, c.w * 7 + c.quality);
            // With a null destination the call only reports the size needed, and the real call
            // must return the same number.
            const uint32_t size = ETCCompress(src.data(), nullptr, c.w, c.h, c.quality, format, false, false);
            // The filler makes a block the codec skipped stand out as a mismatch instead of
            // passing as zeros.
            std::vector<uint8_t> out(size, 0xCD);
            ASSERT_EQ(ETCCompress(src.data(), out.data(), c.w, c.h, c.quality, format, false, false), size);
            std::vector<uint8_t> ref = referenceColourBlocks(src, c.w, c.h, format, c.quality);
            // RGBA blocks take 16 bytes with the colour half last, so the comparison starts at b *
            // 16 + 8. For the 8-byte formats the same expression starts at b * 8. The alpha half
            // is not compared here.
            const size_t stride = format == eZELTPF_ETC2_RGBA ? 16 : 8;
            ASSERT_EQ(ref.size() / 8 * stride, out.size());
            for (size_t b = 0; b < ref.size() / 8; ++b)
                ASSERT_EQ(std::memcmp(&out[b * stride + stride - 8], &ref[b * 8], 8), 0)
                    << "format " << format << " quality " << c.quality << " block " << b;
        }
}

TEST(ETC2EncCompressThreads, ConcurrentCallsGiveTheSameBytes)
{
    const uint32_t side = kSanitized ? 24 : 64;
    std::vector<uint8_t> src = picture(side, side, 3);
    for (uint32_t format : {eZELTPF_ETC2_RGB, eZELTPF_ETC2_RGB_A1})
    {
        const uint32_t size = ETCCompress(src.data(), nullptr, side, side, 0, format, false, false);
        std::vector<uint8_t> first(size);
        ASSERT_EQ(ETCCompress(src.data(), first.data(), side, side, 0, format, false, false), size);
        // Each thread gets its own output buffer and the source is shared. A difference from the
        // first result would therefore point to state shared between calls.
        std::vector<std::vector<uint8_t>> outs(4, std::vector<uint8_t>(size));
        std::vector<std::thread> pool;
        // The pointer is copied when the lambda is made, so the thread does not depend on the loop
        // variable, which has moved on by the time it runs.
        for (auto& o : outs)
            pool.emplace_back([&, ptr = o.data()] { ETCCompress(src.data(), ptr, side, side, 0, format, false, false); });
        for (auto& t : pool)
            t.join();
        for (auto& o : outs)
            EXPECT_EQ(o, first);
    }
}

// Alpha 255 exactly where the source alpha is 128 or more; transparent pixels
// are black. The encoders print nothing on this road.
TEST(ETC2EncCompress, PunchThroughAlphaIsThresholded)
{
    const uint32_t w = 23, h = 14;
    std::vector<uint8_t> src = picture(w, h, 9);
    // The first two pixels are set to either side of the threshold, because the random picture
    // might not contain 127 and 128.
    src[3] = 127;
    src[7] = 128;
    std::vector<uint8_t> out(ETCCompress(src.data(), nullptr, w, h, 3, eZELTPF_ETC2_RGB_A1, false, false));
    // Only the encode inside the capture is watched for output; the size query came before it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(ETCCompress(src.data(), out.data(), w, h, 3, eZELTPF_ETC2_RGB_A1, false, false), out.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> q0(out.size());
    ASSERT_EQ(ETCCompress(src.data(), q0.data(), w, h, 0, eZELTPF_ETC2_RGB_A1, false, false), out.size());
    EXPECT_EQ(q0, out);  // one encoder at every quality
    std::vector<uint8_t> back(static_cast<size_t>(w) * h * 4);
    ASSERT_EQ(ETCDecompress(out.data(), back.data(), w, h, eZELTPF_ETC2_RGB_A1, false, false), back.size());
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    {
        const uint8_t* s = &src[i * 4];
        const uint8_t* d = &back[i * 4];
        if (s[3] >= 128)
            EXPECT_EQ(d[3], 255) << i;
        else
        {
            EXPECT_EQ(d[3], 0) << i;
            // The bitwise or is 0 only if all three channels are 0, so one check covers the whole
            // colour.
            EXPECT_EQ(d[0] | d[1] | d[2], 0) << i;
        }
    }
}

// Sums squared colour differences over one block. The two images may have different channel counts
// but must share the width w. Alpha is ignored because k stops at 2.
double blockError(const std::vector<uint8_t>& src, const std::vector<uint8_t>& dec, uint32_t w, uint32_t bx,
                  uint32_t by, int srcChannels, int decChannels)
{
    double e = 0;
    for (uint32_t y = by; y < by + 4; ++y)
        for (uint32_t x = bx; x < bx + 4; ++x)
            for (int k = 0; k < 3; ++k)
            {
                double d = double(src[(y * w + x) * srcChannels + k]) - dec[(y * w + x) * decChannels + k];
                e += d * d;
            }
    return e;
}

// Per block, ETC2 is never worse than ETC1 at the same quality (plain qualities).
TEST(ETC2EncCompress, NeverWorseThanETC1PerBlock)
{
    // Both dimensions are multiples of four, so there is no padding, and each 16-pixel block takes
    // 8 bytes, hence w * h / 2 for the buffers.
    const uint32_t w = kSanitized ? 8 : 16, h = kSanitized ? 4 : 8;
    std::vector<uint8_t> src = picture(w, h, 17);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // The ETC1 call takes three channels, so alpha is dropped. Both codecs then encode exactly the
    // same colours.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
        std::memcpy(&rgb[i * 3], &src[i * 4], 3);
    // The perceptual qualities 1 and 3 are left out, since the error measured here is the plain
    // one and they do not minimise it.
    for (int quality : {0, 2})
    {
        std::vector<uint8_t> e1(w * h / 2), e2(w * h / 2);
        ASSERT_EQ(ETCCompress(rgb.data(), e1.data(), w, h, quality, eZELTPF_ETC1, false, false), e1.size());
        ASSERT_EQ(ETCCompress(src.data(), e2.data(), w, h, quality, eZELTPF_ETC2_RGB, false, false), e2.size());
        std::vector<uint8_t> d1(static_cast<size_t>(w) * h * 3), d2(static_cast<size_t>(w) * h * 4);
        ETCDecompress(e1.data(), d1.data(), w, h, eZELTPF_ETC1, false, false);
        ETCDecompress(e2.data(), d2.data(), w, h, eZELTPF_ETC2_RGB, false, false);
        for (uint32_t by = 0; by < h; by += 4)
            for (uint32_t bx = 0; bx < w; bx += 4)
                EXPECT_LE(blockError(src, d2, w, bx, by, 4, 4), blockError(src, d1, w, bx, by, 4, 3))
                    << "quality " << quality << " block " << bx << "," << by;
    }
}

// Odd sizes and MIP chains down to 1x1 through Transcode, linear and sRGB.
TEST(ETC2EncCompress, TranscodeMipChainsAndOddSizes)
{
    const int qualities[] = {eETCFast, eETCFastPerceptual, eETCSlow, eETCSlowPerceptual};
    for (uint32_t format : {eZELTPF_ETC2_RGB, eZELTPF_ETC2_RGBA, eZELTPF_ETC2_RGB_A1})
        for (int quality : qualities)
            for (EZELTColourSpace space : {eZELTCSpacelRGB, eZELTCSpacesRGB})
            {
                if (kSanitized && quality >= 2 && (space == eZELTCSpacesRGB || format != eZELTPF_ETC2_RGB))
                    continue;
                // Slow qualities get a smaller picture to limit the run time. All sizes are odd,
                // so both padding and uneven halving of the MIP levels take part.
                const uint32_t w = quality >= 2 ? 7 : 21, h = quality >= 2 ? 5 : 11;
                // The header takes height before width, the reverse of picture(w, h).
                CZELTextureHeader header(ZELStandard8PixelType.value, h, w, 1, 1, 1, 1, space);
                CZELTexture t(header);
                std::vector<uint8_t> src = picture(w, h, quality);
                std::memcpy(t.getDataPtr(0), src.data(), src.size());
                ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear));
                // Even 7x5 has three levels when halved down to 1x1 (7x5, 3x2, 1x1), so more than
                // two are expected in each case.
                ASSERT_GT(t.getNumMIPLevels(), 2u);
                ASSERT_TRUE(Transcode(t, PixelType(format), eZELTVarTypeUnsignedByteNorm, space,
                                      static_cast<ECompressorQuality>(quality), false))
                    << format << " " << quality;
                EXPECT_EQ(t.getPixelType().value, static_cast<uint64_t>(format));
                // Decoding back to 8-bit RGBA lets level 0 be compared byte by byte with the
                // source.
                ASSERT_TRUE(Transcode(t, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, space, eETCFast, false));
                // The decoded level 0 is close to the source.
                double e = 0;
                for (size_t i = 0; i < src.size(); i += 4)
                    for (int k = 0; k < 3 && (format != eZELTPF_ETC2_RGB_A1 || src[i + 3] >= 128); ++k)
                    {
                        double d = double(src[i + k]) - t.getDataPtr(0)[i + k];
                        e += d * d;
                    }
                // A mean squared error of 900 is a root mean square of 30 levels per channel. That
                // is loose enough for noisy input but catches swapped channels or misplaced
                // blocks.
                EXPECT_LT(e / (w * h * 3), 900.0) << format << " " << quality << " " << space;
            }
}
} // namespace
