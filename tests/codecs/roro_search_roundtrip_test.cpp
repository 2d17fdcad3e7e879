// Search compressor round trips: every format and quality decodes through
// the search compressor's decoder (ZELTC-I also through the reference
// decoder, pixel for pixel), flat storable colours come back exactly, output
// is the same in every run, and the texture entry's levels, channel orders,
// strides, preprocess, marks and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"
#include "Codecs/ZELTC/roro/roro_texture.h"
#include "ZELTCCodec.h"
#include "Tools/ZELTDecompress.h"

namespace
{
// Frees the bitmap that Decode gets from new_bitmap by its matching release call, also when the
// function is left early.
struct BitmapDeleter
{
    void operator()(BITMAP* b) const { delete_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<BITMAP, BitmapDeleter>;

// Pairs with the malloc in PunchThroughPreprocess; memory from malloc must go back through free,
// so the default deleter of unique_ptr would not do.
struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};

// A smooth picture with some translucent pixels.
std::vector<uint8_t> Picture(int w, int h, bool alpha, int seed = 0)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = &px[((size_t)y * w + x) * 4];
            // Both angles make one full turn across the picture, so the colours of opposite edges
            // meet without a seam.
            const double u = 6.283185307 * x / w, v = 6.283185307 * y / h;
            // The amplitudes keep each channel inside a byte before the cast: red spans 28 to 228,
            // green 38 to 218, blue 68 to 188. The seed shifts the phase of red and green; blue is
            // the same for each seed.
            p[0] = (uint8_t)(128 + 100 * std::sin(u + seed));
            p[1] = (uint8_t)(128 + 90 * std::cos(v - seed));
            p[2] = (uint8_t)(128 + 60 * std::sin(u + v));
            // With alpha on, the left half stays opaque and the right half grows from 40 at the
            // top towards 240. For h = 8 the last row gets 40 + 200 * 7 / 8 = 215, so the right
            // half is translucent in each row.
            p[3] = alpha ? (uint8_t)(x < w / 2 ? 255 : 40 + 200 * y / h) : 255;
        }
    return px;
}

// Runs the texture entry on tightly packed RGBA (stride 0) for the top level alone and returns the
// blocks. The linear flag picks the block order and has to be given to Decode with the same value,
// or the blocks land in the wrong places.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& px, int w, int h, int bpp, int version, int quality,
                              int linear)
{
    // The size is bits per pixel over whole blocks: 8 x 8 at 4 bpp gives 32 bytes. The non-zero
    // fill keeps blocks that were not written from looking like zero output.
    std::vector<uint8_t> out((size_t)w * h * bpp / 8, 0xEE);
    // The compressor prints progress marks, which would clutter the test log. GoogleTest allows
    // one stdout capture at a time, so a caller must end its own capture before it calls Compress.
    testing::internal::CaptureStdout();
    const int rc = ZELTCCompressTexture(px.data(), 1, w, h, 0, reinterpret_cast<uint64_t*>(out.data()),
                                        (uint8_t)quality, 0, 0, 0, 4, bpp, version, 0, linear, 0, nullptr);
    testing::internal::GetCapturedStdout();
    // An ASSERT macro needs a function that returns void, so a failed call is recorded here and
    // the buffer is still returned.
    EXPECT_EQ(rc, 0);
    return out;
}

// Decodes into a one-level bitmap and copies it out pixel by pixel, so the result has the same
// row-major RGBA layout as Picture and the two can be compared byte for byte. Version 1 selects
// ZELTC-II, 0 selects ZELTC-I.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& data, int w, int h, int bpp, int version, int linear)
{
    BitmapPtr bm(new_bitmap(w, h, 1, nullptr));
    Decompress(data.data(), 0, version == 1, 4, bpp, w, h, 1, linear, bm.get(), 0);
    std::vector<uint8_t> out((size_t)w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = &out[((size_t)y * w + x) * 4];
            bitmap_get_pixel_rgba(bm.get(), x, y, &p[0], &p[1], &p[2], &p[3]);
        }
    return out;
}

// Peak signal-to-noise ratio in decibels over red, green and blue; alpha is skipped, so alpha
// errors have to be checked elsewhere. Both buffers must have the same length, as the loop is
// bounded by the first one alone.
double RgbPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3)
            sum += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    // The sum is divided by three samples per pixel. A mean squared error of 1 gives about 48.1
    // dB. Equal pictures have no error to divide by and report 99 instead.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / ((double)a.size() / 4 * 3)));
}

TEST(RoroSearchRoundTrip, EveryFormatAndQualityDecodes)
{
    // The version also serves as the linear flag in the calls below, so ZELTC-I runs in the
    // non-linear block order and ZELTC-II in the linear one.
    for (int version : {0, 1})
        for (int bpp : {4, 2})
            for (int quality = 0; quality <= 3; ++quality)
            {
                // Qualities 2 and 3 run for just two of the four pairs, ZELTC-I at 4 bpp and
                // ZELTC-II at 2 bpp. That makes 12 combinations instead of 16, while each version
                // and each bit rate still sees the long searches.
                if (quality >= 2 && version != (bpp == 4 ? 0 : 1))
                    continue;
                // A 2 x 2 block grid keeps the long searches short.
                const int w = bpp == 4 ? 8 : 16, h = 8;
                const std::vector<uint8_t> px = Picture(w, h, true);
                const std::vector<uint8_t> data = Compress(px, w, h, bpp, version, quality, version);
                const std::vector<uint8_t> decoded = Decode(data, w, h, bpp, version, version);
                // A low floor that catches broken blocks rather than small losses: 17 dB is a root
                // mean square error of about 36 levels.
                EXPECT_GT(RgbPSNR(px, decoded), 17.0)
                    << "version " << version << " bpp " << bpp << " q " << quality;
                // The reference decoder is used for ZELTC-I alone. The comparison covers all four
                // channels and allows no difference, so it also checks the alpha that RgbPSNR
                // leaves out.
                if (version == 0)
                {
                    std::vector<uint8_t> reference(decoded.size());
                    ASSERT_NE(ZELTDecompressZELTC(data.data(), bpp == 2 ? 1 : 0, w, h, reference.data()), 0u);
                    EXPECT_EQ(reference, decoded) << "bpp " << bpp << " q " << quality;
                }
            }
}

// Both results go through the same decoder with the same settings, so a gap between the two
// figures comes from the compressors. One decibel means a mean squared error about 1.26 times
// smaller.
TEST(RoroSearchRoundTrip, SearchBeatsTheFastCompressor)
{
    const int w = 32, h = 32;
    const std::vector<uint8_t> px = Picture(w, h, false, 3);
    std::vector<uint8_t> fast((size_t)w * h / 2);
    // Version 0 with quality 0 is the fast path of this entry. It returns the number of bytes
    // written, here 32 * 32 / 2 = 512, and a short result stops the test before it is decoded.
    ASSERT_EQ(zeltexture::ZELTCCompress(px.data(), fast.data(), w, h, false, false, 0, 0), fast.size());
    const double fastPSNR = RgbPSNR(px, Decode(fast, w, h, 4, 0, 0));
    const double searchPSNR = RgbPSNR(px, Decode(Compress(px, w, h, 4, 0, 0, 0), w, h, 4, 0, 0));
    EXPECT_GT(searchPSNR, fastPSNR + 1.0) << fastPSNR;
}

// A smooth picture crossed by hard-edged bars: each search quality keeps at
// least the quality of the one below, with the hard-edge modes of ZELTC-II
// 4 bpp from quality 1 on.
std::vector<uint8_t> Bars(int w, int h)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = &px[((size_t)y * w + x) * 4];
            const double u = 6.283 * x / w, v = 6.283 * y / h;
            int r = (int)(128 + 100 * std::sin(u)), g = (int)(128 + 90 * std::cos(v));
            const int b = (int)(128 + 60 * std::sin(u + v));
            // Integer division cuts the picture into cells 5 wide and 3 high, and each third
            // diagonal of cells becomes a bar. At y = 0, x = 0 to 4 is a bar, 5 to 14 is not, and
            // 15 starts the next one. Neither 5 nor 3 is a multiple of the block side 4, so edges
            // fall at different places inside the blocks.
            if ((x / 5 + y / 3) % 3 == 0)
            {
                // Bars stay within a byte: red 28 to 228 shrinks to 9 to 76, and green 38 to 218
                // turns into 236 to 146. Blue runs on unchanged, so an edge shows in two channels.
                r /= 3;
                g = 255 - g / 2;
            }
            p[0] = (uint8_t)r;
            p[1] = (uint8_t)g;
            p[2] = (uint8_t)b;
            p[3] = 255;
        }
    return px;
}

// Holds for this picture of 4 x 2 blocks, not as a general promise. Each quality is compared with
// the one before it and equal results pass; the first comparison against 0 cannot fail, as PSNR
// over bytes is not negative.
TEST(RoroSearchRoundTrip, MoreSearchNeverLosesQuality)
{
    const int w = 16, h = 8;
    const std::vector<uint8_t> px = Bars(w, h);
    double previous = 0;
    for (int quality = 0; quality <= 2; ++quality)
    {
        const double psnr = RgbPSNR(px, Decode(Compress(px, w, h, 4, 1, quality, 1), w, h, 4, 1, 1));
        EXPECT_GE(psnr, previous) << "q " << quality;
        previous = psnr;
    }
}

TEST(RoroSearchRoundTrip, FlatStorableColoursComeBackExactly)
{
    // One colour with the version that compresses it; the test runs it at both bit rates.
    struct Case
    {
        uint8_t rgba[4];
        int version;
    };
    // 5-bit red and green, 4-bit blue: storable in both colours.
    const Case cases[] = {{{165, 74, 82, 255}, 0}, {{165, 74, 82, 255}, 1}, {{0, 0, 0, 255}, 1},
                          {{255, 255, 255, 255}, 0}};
    for (const Case& c : cases)
        for (int bpp : {4, 2})
        {
            const int w = bpp == 4 ? 8 : 16, h = 8;
            std::vector<uint8_t> px((size_t)w * h * 4);
            for (size_t i = 0; i < px.size(); i += 4)
                memcpy(&px[i], c.rgba, 4);
            const std::vector<uint8_t> decoded =
                Decode(Compress(px, w, h, bpp, c.version, 1, c.version), w, h, bpp, c.version, c.version);
            // Compares whole pictures including alpha, so one wrong pixel anywhere in the 2 x 2
            // block grid fails the case.
            EXPECT_EQ(decoded, px) << (int)c.rgba[0] << " version " << c.version << " bpp " << bpp;
        }
}

// The text is two dots and then a star with four dots for each pass: two passes at quality 0 and
// four at quality 1, the same counts that HardEdgeSchedule checks in NumPassesTable. The match is
// exact, so any other print during compression breaks it.
TEST(RoroSearchRoundTrip, MarksForOneBlock)
{
    std::vector<uint8_t> px = Picture(4, 4, false);
    // One 4 x 4 block at 4 bpp is a single 64-bit word.
    std::vector<uint8_t> out(8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 4, 4, 0, reinterpret_cast<uint64_t*>(out.data()), 0, 0, 0, 0, 4, 4,
                                   0, 0, 0, 0, nullptr),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "..*....*....\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 4, 4, 0, reinterpret_cast<uint64_t*>(out.data()), 1, 0, 0, 0, 4, 4,
                                   0, 0, 0, 0, nullptr),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "..*....*....*....*....\n");
}

// At 2 bpp a block is 8 x 4 pixels, so 8 x 12 is a grid of 1 x 3 blocks. The two calls differ in
// the linear flag alone, and for such a grid it must not change a byte.
TEST(RoroSearchRoundTrip, GridsThatAreNotPowersOfTwoAreRowMajor)
{
    const std::vector<uint8_t> px = Picture(8, 12, false);
    EXPECT_EQ(Compress(px, 8, 12, 2, 0, 0, 0), Compress(px, 8, 12, 2, 0, 0, 1));
}

// The first six calls each spoil one argument of an otherwise valid 16 x 16 call: source, output,
// width, height, the value 4 before the bit rate, and the bit rate itself. Each must return 1.
TEST(RoroSearchRoundTrip, Refusals)
{
    const std::vector<uint8_t> px = Picture(16, 16, false);
    std::vector<uint8_t> out(16 * 16);
    uint64_t* o = reinterpret_cast<uint64_t*>(out.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(nullptr, 1, 16, 16, 0, o, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 16, 16, 0, nullptr, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 0, 16, 0, o, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, nullptr), 1);
    // The refusal has to come before pixels are read, because the source holds 16 rows while the
    // call claims 4097.
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 16, 4097, 0, o, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 16, 16, 0, o, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 16, 16, 0, o, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, nullptr), 1);
    // Sides that are not whole blocks: the output is untouched.
    std::fill(out.begin(), out.end(), 0x5A);
    // A width of 12 is one and a half blocks at 2 bpp, though it would be three whole blocks at 4
    // bpp; the bit rate is what makes this size invalid.
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 12, 16, 0, o, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
    // One capture spans all the calls, so this shows that a refused call prints no marks at all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Fully transparent pictures leave every region's colour box empty; the
// search keeps its candidates then and decodes to transparent pixels of
// about the source's colours.
TEST(RoroSearchRoundTrip, FullyTransparentPictures)
{
    // Version and quality are passed straight to the codec entry, which takes both as its last
    // arguments.
    struct Case
    {
        uint32_t version, quality;
    };
    // ZELTC-II at every quality, ZELTC-I at the search qualities.
    const Case cases[] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 1}, {0, 2}, {0, 3}};
    const uint32_t side = 16;
    // Two sources are tried: zero alpha over a coloured picture, and all bytes zero.
    for (bool black : {false, true})
    {
        std::vector<uint8_t> px = Picture((int)side, (int)side, false, 1);
        // Each fourth byte is alpha and becomes 0 in both sources; the colour bytes survive unless
        // black is set.
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = (i % 4 == 3 || black) ? 0 : px[i];
        for (const Case& c : cases)
        {
            // Adds the case to each failure message from this loop body, since the checks below do
            // not print it themselves.
            SCOPED_TRACE(testing::Message() << "version " << c.version << " quality " << c.quality << " black "
                                            << black);
            std::vector<uint8_t> blocks(side * side / 2);
            testing::internal::CaptureStdout();
            const uint32_t written = zeltexture::ZELTCCompress(px.data(), blocks.data(), side, side, false, false,
                                                                c.version, c.quality);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(blocks.size(), written);
            // The fill 0x55 is 85, above the limit of 17 used below, so a pixel the decoder
            // skipped would count as visible.
            std::vector<uint8_t> decoded(px.size(), 0x55);
            ASSERT_EQ(decoded.size(),
                      zeltexture::ZELTCDecompress(blocks.data(), decoded.data(), side, side, false, c.version));
            // ZELTC-II's least translucent alpha of colour B is 17.
            int visible = 0;
            // Starts at the first alpha byte and steps by pixel. Counting gives one failure with
            // the number of bad pixels instead of up to 256 messages.
            for (size_t i = 3; i < decoded.size(); i += 4)
                visible += decoded[i] > 17;
            EXPECT_EQ(0, visible);
            // Colours under zero alpha are compared too: 25 dB allows a root mean square error of
            // about 14 levels. The black source passes with 99 if it comes back exactly.
            EXPECT_GT(RgbPSNR(px, decoded), 25.0);
        }
    }
}

// A quality of 9 has to be clamped to 4 rather than refused, so both calls succeed and give the
// same bytes.
TEST(RoroSearchTexture, QualityAboveFourIsFour)
{
    const std::vector<uint8_t> px = Picture(8, 8, false);
    EXPECT_EQ(Compress(px, 8, 8, 4, 0, 9, 0), Compress(px, 8, 8, 4, 0, 4, 0));
}

// The same picture is stored in three ways and must give the same blocks: packed RGBA, packed ARGB
// (order flag 0), and RGBA with padded rows.
TEST(RoroSearchTexture, ChannelOrderAndStride)
{
    const int w = 16, h = 8;
    const std::vector<uint8_t> px = Picture(w, h, true);
    const std::vector<uint8_t> expected = Compress(px, w, h, 4, 0, 0, 0);
    // Each padded row takes 16 * 4 + 12 = 76 bytes. The 0x77 filler is unlike the picture, so
    // reading padding as pixels would change the blocks.
    std::vector<uint8_t> argb(px.size()), strided((size_t)(w * 4 + 12) * h, 0x77);
    for (size_t i = 0; i < px.size(); i += 4)
    {
        // Alpha moves to the front and the three colours follow in their old order.
        argb[i] = px[i + 3];
        memcpy(&argb[i + 1], &px[i], 3);
    }
    for (int y = 0; y < h; ++y)
        memcpy(&strided[(size_t)y * (w * 4 + 12)], &px[(size_t)y * w * 4], (size_t)w * 4);
    std::vector<uint8_t> out(expected.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(argb.data(), 0, w, h, 0, reinterpret_cast<uint64_t*>(out.data()), 0, 0, 0, 0, 4,
                                   4, 0, 0, 0, 0, nullptr),
              0);
    EXPECT_EQ(out, expected);
    // The stride is given in bytes from one row start to the next; 0, as in the other calls,
    // stands for packed rows.
    EXPECT_EQ(ZELTCCompressTexture(strided.data(), 1, w, h, w * 4 + 12, reinterpret_cast<uint64_t*>(out.data()), 0, 0,
                                   0, 0, 4, 4, 0, 0, 0, 0, nullptr),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, expected);
}

TEST(RoroSearchTexture, MipLevels)
{
    // 4 bpp 8 x 8 with box-filtered levels: three more 8 x 8 levels; level 1
    // is the filtered picture repeated two by two.
    const std::vector<uint8_t> px = Picture(8, 8, false);
    // Levels of 8, 4, 2 and 1 pixels a side are each stored as 8 x 8, which is 32 bytes, so level
    // n starts at byte 32 * n.
    std::vector<uint8_t> out(32 * 4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ZELTCCompressTexture(px.data(), 1, 8, 8, 0, reinterpret_cast<uint64_t*>(out.data()), 0, 1, 0, 0, 4, 4,
                                   0, 0, 0, 0, nullptr),
              0);
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> level1(8 * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
            {
                // Level 1 is a 4 x 4 picture tiled to 8 x 8. For x = 5, x % 4 is 1 and sx is 2, so
                // the pixel averages source columns 2 and 3, as x = 1 does.
                const int sx = 2 * (x % 4), sy = 2 * (y % 4);
                auto at = [&](int xx, int yy) { return px[((size_t)yy * 8 + xx) * 4 + c]; };
                // Adding 2 before the shift rounds to nearest with halves upward: samples 1, 1, 2,
                // 2 sum to 6 and (6 + 2) >> 2 is 2. The expected blocks match exactly only with
                // the same rounding.
                level1[((size_t)y * 8 + x) * 4 + c] =
                    (uint8_t)((at(sx, sy) + at(sx + 1, sy) + at(sx, sy + 1) + at(sx + 1, sy + 1) + 2) >> 2);
            }
    const std::vector<uint8_t> expected = Compress(level1, 8, 8, 4, 0, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.begin() + 64), expected);

    // Colour-coded levels: red, green, yellow after the untouched top level.
    const std::vector<uint8_t> big = Picture(32, 32, false);
    // The chain for 32 x 32 has six levels. The sides 4, 2 and 1 take 32 bytes each, like the 8 x
    // 8 level, which makes 768 bytes in all.
    std::vector<uint8_t> chain(512 + 128 + 32 + 32 + 32 + 32);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ZELTCCompressTexture(big.data(), 1, 32, 32, 0, reinterpret_cast<uint64_t*>(chain.data()), 0, 1, 0, 0,
                                   4, 4, 1, 0, 1, 1, nullptr),
              0);
    testing::internal::GetCapturedStdout();
    const uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 0, 255}};
    size_t offset = 512;
    // The third entry is 8 although that level is 4 x 4, because it is stored and decoded as 8 x
    // 8.
    const int sides[3] = {16, 8, 8};
    for (int level = 0; level < 3; ++level)
    {
        const int s = sides[level];
        const std::vector<uint8_t> data(chain.begin() + (long)offset, chain.begin() + (long)offset + s * s / 2);
        const std::vector<uint8_t> decoded = Decode(data, s, s, 4, 1, 1);
        // The level colours use just 0 and 255, which are storable, so they can be compared
        // without tolerance.
        for (size_t i = 0; i < decoded.size(); i += 4)
            ASSERT_EQ(0, memcmp(&decoded[i], colours[level], 4)) << "level " << level + 1;
        offset += (size_t)s * s / 2;
    }

    // Levels read from the source follow the top level's channel order; an
    // 8 x 8 picture's further levels are 8 x 8 each.
    std::vector<uint8_t> argbSource(4 * 8 * 8 * 4, 0);
    // Another seed and real alpha make this level unlike anything filtered from the top level, so
    // the check tells reading from generating.
    const std::vector<uint8_t> levelRGBA = Picture(8, 8, true, 5);
    for (size_t i = 0; i < 8 * 8 * 4; i += 4)
    {
        argbSource[i] = px[i + 3];
        memcpy(&argbSource[i + 1], &px[i], 3);
        argbSource[8 * 8 * 4 + i] = levelRGBA[i + 3];
        memcpy(&argbSource[8 * 8 * 4 + i + 1], &levelRGBA[i], 3);
    }
    std::vector<uint8_t> fromSource(32 * 4);
    testing::internal::CaptureStdout();
    // The value 2 takes the further levels from the source, where 1 had them computed from the top
    // level.
    ASSERT_EQ(ZELTCCompressTexture(argbSource.data(), 0, 8, 8, 0, reinterpret_cast<uint64_t*>(fromSource.data()), 0,
                                   2, 0, 0, 4, 4, 0, 0, 0, 0, nullptr),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<uint8_t>(fromSource.begin() + 32, fromSource.begin() + 64),
              Compress(levelRGBA, 8, 8, 4, 0, 0, 0));
}

TEST(RoroSearchTexture, PunchThroughPreprocess)
{
    // Memory from malloc is not set, so each case below writes the sizes and all pixels inside
    // them before it calls PTPreprocess.
    std::unique_ptr<IMAGE, FreeDeleter> image(static_cast<IMAGE*>(std::malloc(sizeof(IMAGE))));
    ASSERT_TRUE(image);
    // ZELTC-II: alpha 6 or less becomes transparent black, 7 stays.
    image->xDim = 2;
    image->yDim = 1;
    image->Pixels[0][0] = {{10, 20, 30, 6}};
    image->Pixels[0][1] = {{10, 20, 30, 7}};
    PTPreprocess(image.get(), 1);
    EXPECT_EQ(0, memcmp(image->Pixels[0][0].rgba, "\0\0\0\0", 4));
    EXPECT_EQ(image->Pixels[0][1].rgba[3], 7);
    // ZELTC-I on a 1 x 1 picture: every neighbour is the pixel itself, now
    // transparent black; nothing outside the picture is read.
    image->xDim = image->yDim = 1;
    image->Pixels[0][0] = {{200, 100, 50, 2}};
    PTPreprocess(image.get(), 0);
    EXPECT_EQ(0, memcmp(image->Pixels[0][0].rgba, "\0\0\0\0", 4));
    // ZELTC-I on a 2 x 2 picture: the alpha-weighted colour of the wrapped
    // neighbourhood.
    image->xDim = image->yDim = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            image->Pixels[y][x] = {{100, 150, 200, 255}};
    // The colour 9 must not survive: the pixel is transparent, so its colour is rebuilt from its
    // neighbours.
    image->Pixels[0][0] = {{9, 9, 9, 0}};
    PTPreprocess(image.get(), 0);
    // Tent weights for the offsets -3 to 3; the product of two entries weighs one neighbour in the
    // 7 x 7 window.
    static const uint32_t win[7] = {1, 2, 3, 4, 3, 2, 1};
    uint32_t total = 0, red = 0;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
        {
            if (!dx && !dy)
                continue;
            // In a wrapped 2 x 2 picture, offsets even in both directions lead back to the
            // transparent pixel. It weighs alpha + 1 = 1, the opaque ones 255 + 1 = 256. Offset
            // (1, 0) gives 3 * 4 * 256 = 3072, offset (2, 0) just 2 * 4 * 1 = 8.
            const bool self = (dx % 2 == 0) && (dy % 2 == 0);
            const uint32_t w = win[dx + 3] * win[dy + 3] * (self ? 1u : 256u);
            total += w;
            // The pixel itself adds weight but no red, as it has already been turned to
            // transparent black.
            red += self ? 0 : w * 100;
        }
    // The totals are 4915200 / 49200, about 99.9, which rounds to 100. The float reciprocal and
    // the added 0.5 repeat the expected arithmetic step by step.
    EXPECT_EQ(image->Pixels[0][0].rgba[0], (uint8_t)(int)((float)red * (1.0f / (float)total) + 0.5f));
    EXPECT_EQ(image->Pixels[0][0].rgba[3], 0);
    EXPECT_EQ(image->Pixels[1][1].rgba[0], 100);
}

// Follows a record through its life: no record reads as 0, init creates it, a compression uses it,
// and finalise clears the caller's pointer.
TEST(RoroSearchTexture, ProgressRecord)
{
    PROGRESS_STRUCT* record = nullptr;
    EXPECT_EQ(ZELTCGetProgress(&record), 0.0f);
    ZELTCInitProgressStruct(&record);
    ASSERT_NE(record, nullptr);
    const std::vector<uint8_t> px = Picture(8, 8, false);
    std::vector<uint8_t> out(128);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 8, 8, 0, reinterpret_cast<uint64_t*>(out.data()), 0, 1, 0, 0, 4, 4,
                                   0, 0, 0, 0, &record),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ZELTCGetProgress(&record), 0.0f);
    // A full mip chain has 1 + 1/4 + 1/16 + ... times the pixels of its top level, and that sum
    // tends to 4/3.
    EXPECT_EQ(record->Scale, 4.0f / 3.0f);
    ZELTCFinaliseProgressStruct(&record);
    EXPECT_EQ(record, nullptr);
    // A pointer to a null record must be accepted as well, and compression still succeeds.
    PROGRESS_STRUCT* none = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZELTCCompressTexture(px.data(), 1, 8, 8, 0, reinterpret_cast<uint64_t*>(out.data()), 0, 0, 0, 0, 4, 4,
                                   0, 0, 0, 0, &none),
              0);
    testing::internal::GetCapturedStdout();
}

// Output depends on the picture alone, also with an odd number of block rows
// above the worker limit.
TEST(RoroSearchThreads, SameBytesInEveryRun)
{
    struct Case
    {
        int w, h, bpp, version, quality;
    };
    // Two blocks across keep it short; the hard-edge modes run at 4 bpp.
    const Case cases[] = {{8, 268, 4, 1, 1}, {16, 268, 2, 1, 0}};
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> px = Picture(c.w, c.h, true, 2);
        const std::vector<uint8_t> first = Compress(px, c.w, c.h, c.bpp, c.version, c.quality, 1);
        const std::vector<uint8_t> second = Compress(px, c.w, c.h, c.bpp, c.version, c.quality, 1);
        EXPECT_EQ(first, second) << c.w << "x" << c.h;
        // Equal bytes alone would also pass for equal rubbish, so the result must resemble the
        // picture too.
        EXPECT_GT(RgbPSNR(px, Decode(first, c.w, c.h, c.bpp, c.version, 1)), 20.0);
    }
}
} // namespace
