// ETCCompress and ETCDecompress: sizes, refusals, padding, signed EAC and
// the worker threads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ZELTThreads.h"
#include "ZELTexture.h"
#include "ZELTranscode.h"
#include "etc_test_util.h"

using namespace zeltexture;
using namespace etc_test;

namespace
{
// The generator starts from the given seed, so a test sees the same bytes on every run. Each byte
// is the low eight bits of one draw.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = (uint8_t)rng();
    return v;
}

// A smooth picture: neighbouring blocks differ, blocks compress well.
Image picture(int width, int height, int channels)
{
    // The cast on width comes first so that the whole product is computed in size_t and not in
    // int.
    Image image((size_t)width * height * channels);
    // Channels come from different slopes in x and y plus a shift of 17 per channel, all modulo
    // 256. Pixel (1, 0) in RGB is {3, 21, 39}: 1 * 3, 1 * 4 + 17 and 1 * 5 + 34.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                image[((size_t)y * width + x) * channels + c] = (uint8_t)((x * (c + 3) + y * (5 - c) + 17 * c) & 255);
    return image;
}

// Encodes an RGB image block by block on this thread, as the reference for
// the threaded image encoder.
std::vector<uint8_t> encodeBlocksETC1(const Image& padded, int width4, int height4, int quality)
{
    // Blocks are appended in raster order, eight bytes each, which is the layout the image
    // encoder's output is compared with.
    std::vector<uint8_t> out;
    // The block compressors take a second image of the same size as the padded one. Its content is
    // not looked at here; the result is the two words.
    Image scratch(padded.size());
    // Both sides must already be multiples of four. The caller does the padding, because each step
    // hands a full 4 x 4 block to the compressor.
    for (int y = 0; y < height4; y += 4)
        for (int x = 0; x < width4; x += 4)
        {
            unsigned int w1, w2;
            // The numbers follow the quality argument of ETCCompress for 0 to 3. A value other
            // than 0, 1 or 2 lands on the exhaustive perceptual search, so 3 has no case of its
            // own.
            switch (quality)
            {
            case 0: compressBlockDiffFlipFast(padded.data(), scratch.data(), width4, x, y, w1, w2); break;
            case 1: compressBlockDiffFlipFastPerceptual(padded.data(), scratch.data(), width4, x, y, w1, w2); break;
            case 2: compressBlockETC1Exhaustive(padded.data(), scratch.data(), width4, x, y, w1, w2); break;
            default: compressBlockETC1ExhaustivePerceptual(padded.data(), scratch.data(), width4, x, y, w1, w2);
            }
            uint8_t b[8];
            // The words are written high byte first with w1 in front, so the bytes come out the
            // same on a host of either byte order.
            store32BE(b, w1);
            store32BE(b + 4, w2);
            out.insert(out.end(), b, b + 8);
        }
    return out;
}
} // namespace

// With both pointers null the calls only report a size. A 6 x 6 surface is padded to 8 x 8, four
// blocks, giving 32 bytes for the formats with 8-byte blocks and 64 for those with 16-byte blocks.
TEST(EtcImageCodec, SizeQueries)
{
    const uint32_t six = 6, zero = 0;
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, eZELTPF_ETC1, false, false), 32u);
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, eZELTPF_ETC2_RGBA, false, false), 64u);
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, eZELTPF_EAC_R11, false, false), 32u);
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, eZELTPF_EAC_RG11, false, false), 64u);
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, eZELTPF_ETC2_RGB_A1, false, false), 32u);
    // A format outside the six answers 0, also to a size query.
    EXPECT_EQ(ETCCompress(nullptr, nullptr, six, six, 0, 7, false, false), 0u);
    EXPECT_EQ(ETCDecompress(nullptr, nullptr, six, six, 7, false, false), 0u);
    // Decoded sizes use the real sides and not the padded ones: 6 * 6 * 3 = 108 for RGB.
    EXPECT_EQ(ETCDecompress(nullptr, nullptr, six, six, eZELTPF_ETC1, false, false), 108u);
    // RG11 decodes to two 16-bit samples per pixel, so 6 * 6 * 4 = 144.
    EXPECT_EQ(ETCDecompress(nullptr, nullptr, six, six, eZELTPF_EAC_RG11, false, false), 144u);

    uint8_t dst[64] = {};
    // Big enough for a 6 x 6 RGB picture, so the 0 answers below come from the zero width and not
    // from absent buffers.
    const uint8_t src[3 * 36] = {};
    EXPECT_EQ(ETCCompress(src, dst, zero, six, 0, eZELTPF_ETC1, false, false), 0u);
    EXPECT_EQ(ETCDecompress(src, dst, zero, six, eZELTPF_ETC1, false, false), 0u);
}

TEST(EtcImageCodec, SizesThatDoNotFitAreRefused)
{
    // Rounding 2^32 - 1 up to a multiple of four in 32 bits would give 0, and a size built on that
    // would look small and valid.
    const uint32_t huge = 0xFFFFFFFFu, four = 4, big = 0x80000000u;
    // W4 of 2^32 - 1 must not wrap to 0.
    EXPECT_EQ(ETCCompress(nullptr, nullptr, huge, four, 0, eZELTPF_ETC1, false, false), 0u);
    // 2^31 x 4 pixels at half a byte each make exactly 2^32 bytes, one more than the 32-bit return
    // value can hold.
    EXPECT_EQ(ETCCompress(nullptr, nullptr, big, four, 0, eZELTPF_EAC_R11, false, false), 0u);
    EXPECT_EQ(ETCDecompress(nullptr, nullptr, huge, four, eZELTPF_ETC1, false, false), 0u);
    // Here real pointers are passed with sides far beyond these 16 bytes, so the refusal has to
    // come before pixels or blocks are touched.
    uint8_t buffer[16] = {};
    EXPECT_EQ(ETCCompress(buffer, buffer, huge, huge, 0, eZELTPF_ETC1, false, false), 0u);
    EXPECT_EQ(ETCDecompress(buffer, buffer, huge, huge, eZELTPF_EAC_RG11, false, false), 0u);
    // The counterpart to the refusals, a surface just under the limit. Width 131070 is padded to
    // 131072 and 65532 is already a multiple of four, so the size is 4294705152 bytes. Four more
    // rows would reach 2^32.
    const uint32_t largest = 0xFFFFu * 2; // 131070 x 65532 / 2 fits
    const uint32_t tall = 65532;
    EXPECT_EQ(ETCCompress(nullptr, nullptr, largest, tall, 0, eZELTPF_ETC1, false, false),
              (uint32_t)(131072ull * 65532 / 2));
}

TEST(EtcImageCodec, QualityAndSignedRefusals)
{
    const uint32_t w = 8, h = 4;
    const Image src = picture(8, 4, 3);
    // The 0xEE fill shows whether a refused call wrote to the destination.
    std::vector<uint8_t> dst(16, 0xEE), reference(16);
    // The same arguments with quality 0 are accepted, two blocks of 8 bytes, so the refusals that
    // follow are due to the changed quality or signed flag.
    ASSERT_EQ(ETCCompress(src.data(), reference.data(), w, h, 0, eZELTPF_ETC1, false, false), 16u);
    // The accepted range is 0 to 5; -1 and 6 are its direct neighbours.
    for (int q : {-1, 6, 100})
    {
        EXPECT_EQ(ETCCompress(src.data(), dst.data(), w, h, q, eZELTPF_ETC1, false, false), 0u) << q;
        EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xEE));
    }
    // ETC1 with quality 2 and the signed flag is refused and must leave the fill in place as well.
    EXPECT_EQ(ETCCompress(src.data(), dst.data(), w, h, 2, eZELTPF_ETC1, true, false), 0u);
    EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xEE));
    // Qualities 4 and 5 act as 2 and 3 and skip the signed test.
    std::vector<uint8_t> q2(16), q4(16), q3(16), q5(16);
    ASSERT_EQ(ETCCompress(src.data(), q2.data(), w, h, 2, eZELTPF_ETC1, false, false), 16u);
    // The signed flag is set on purpose: the call that fails with quality 2 passes with 4, and the
    // comparison below shows that the flag does not alter the blocks.
    ASSERT_EQ(ETCCompress(src.data(), q4.data(), w, h, 4, eZELTPF_ETC1, true, false), 16u);
    ASSERT_EQ(ETCCompress(src.data(), q3.data(), w, h, 3, eZELTPF_ETC1, false, false), 16u);
    ASSERT_EQ(ETCCompress(src.data(), q5.data(), w, h, 5, eZELTPF_ETC1, false, false), 16u);
    EXPECT_EQ(q2, q4);
    EXPECT_EQ(q3, q5);
}

TEST(EtcImageCodec, PaddingRepeatsLastColumnsAndRows)
{
    // 6 x 5 RG11: columns 6, 7 repeat 4, 5; rows 5, 6, 7 repeat 2, 3, 4.
    const uint32_t w = 6, h = 5;
    // Four bytes per pixel: a 16-bit red sample followed by a 16-bit green one.
    const std::vector<uint8_t> src = randomBytes(w * h * 4, 1);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(ETCCompress(src.data(), out.data(), w, h, 0, eZELTPF_EAC_RG11, false, false), 64u);

    // The reference is built by hand as two separate 8 x 8 planes, already padded, because the
    // block compressor works on one channel at a time.
    std::vector<uint16_t> red(64), green(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
        {
            // A padded index goes back by the number of added columns or rows: 8 - 6 = 2 for x and
            // 8 - 5 = 3 for y. Column 7 reads 5 and row 5 reads 2, so it is not the last column
            // that is smeared.
            const int sx = x < 6 ? x : x - 2, sy = y < 5 ? y : y - 3;
            uint16_t r, g;
            // memcpy reads the 16-bit sample out of a byte buffer without relying on alignment or
            // breaking the aliasing rules.
            memcpy(&r, &src[(sy * w + sx) * 4], 2);
            memcpy(&g, &src[(sy * w + sx) * 4 + 2], 2);
            red[y * 8 + x] = r;
            green[y * 8 + x] = g;
        }
    // The smart pointer hands the table to clearUpValtableAlpha at the end of the test. The table
    // is set up for unsigned data and must agree with the false passed to the compressor.
    std::unique_ptr<int[], void (*)(int*)> table(setupValtableAlpha(false), clearUpValtableAlpha);
    std::vector<uint8_t> expected;
    for (int y = 0; y < 8; y += 4)
        for (int x = 0; x < 8; x += 4)
        {
            uint8_t b[16];
            // One RG11 block is 16 bytes: the red half comes first and the green half follows at
            // offset 8.
            compressBlockAlpha16(red.data(), x, y, 8, 8, b, false, table.get());
            compressBlockAlpha16(green.data(), x, y, 8, 8, b + 8, false, table.get());
            expected.insert(expected.end(), b, b + 16);
        }
    EXPECT_EQ(out, expected);
}

TEST(EtcImageCodec, SidesBelowFourRepeatWhatTheyHave)
{
    // A 1 x 1 surface repeats its pixel; a 2 x 3 one its first column and row.
    const uint32_t one = 1;
    // Three bytes are the whole source. Reading a second pixel to fill the block would run past
    // the array.
    const uint8_t pixel[3] = {40, 90, 200};
    uint8_t a[8], b[8];
    ASSERT_EQ(ETCCompress(pixel, a, one, one, 0, eZELTPF_ETC1, false, false), 8u);
    // A 4 x 4 picture of the same colour needs no padding, so its block is what the repeated
    // single pixel must give.
    const Image uniform = uniformImage(4, 4, 40, 90, 200);
    ASSERT_EQ(ETCCompress(uniform.data(), b, 4u, 4u, 0, eZELTPF_ETC1, false, false), 8u);
    EXPECT_EQ(memcmp(a, b, 8), 0);

    const Image small = picture(2, 3, 3);
    Image padded(48);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // The rule is again index minus padding, held at 0. With width 2, columns 2 and 3 read
            // 0 and 1; with height 3, row 3 reads row 2.
            const int sx = x < 2 ? x : std::max(x - 2, 0), sy = y < 3 ? y : std::max(y - 1, 0);
            memcpy(&padded[3 * (4 * y + x)], &small[3 * (2 * sy + sx)], 3);
        }
    // The padded copy is encoded directly with the matching quality 1, so a difference in the
    // bytes points to the padding.
    ASSERT_EQ(ETCCompress(small.data(), a, 2u, 3u, 1, eZELTPF_ETC1, false, false), 8u);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 8), encodeBlocksETC1(padded, 4, 4, 1));
}

TEST(EtcImageCodec, SignedEACEntersInOffsetForm)
{
    const uint32_t w = 4, h = 4;
    std::vector<int16_t> samples(16);
    std::mt19937 rng(4);
    for (auto& s : samples)
        s = (int16_t)(rng() % 20000 - 10000);
    // Two fixed edge values: in offset form 0 becomes 0x8000 and -32768 becomes 0.
    samples[0] = 0;
    samples[1] = -32768;
    uint8_t out[8];
    ASSERT_EQ(ETCCompress(samples.data(), out, w, h, 0, eZELTPF_EAC_R11, true, false), 8u);
    std::vector<uint16_t> plane(16);
    // Flipping the top bit equals adding 32768, which maps the signed range onto 0 to 65535 in the
    // same order.
    for (int i = 0; i < 16; ++i)
        plane[i] = (uint16_t)samples[i] ^ 0x8000;
    // This table is for signed data and goes with the true passed to the compressor below.
    std::unique_ptr<int[], void (*)(int*)> table(setupValtableAlpha(true), clearUpValtableAlpha);
    uint8_t expected[8];
    compressBlockAlpha16(plane.data(), 0, 0, 4, 4, expected, true, table.get());
    EXPECT_EQ(memcmp(out, expected, 8), 0);

    std::vector<int16_t> decoded(16);
    // 16 samples of two bytes make 32.
    ASSERT_EQ(ETCDecompress(out, decoded.data(), w, h, eZELTPF_EAC_R11, true, false), 32u);
    uint16_t offset[16];
    // The block decoder answers in offset form, while the surface decoder flips the top bit back,
    // so the two differ by exactly that bit.
    decompressBlockAlpha16bit(out, offset, 4, 4, 0, 0, true);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ((uint16_t)decoded[i], offset[i] ^ 0x8000) << i;
}

TEST(EtcImageCodec, DecompressLayouts)
{
    // ETC2 RGB gives alpha 255; a 6 x 6 ETC1 surface reads 4 blocks and writes 108 bytes.
    const std::vector<uint8_t> blocks = randomBytes(64, 2);
    // The eight extra bytes lie behind the largest output and keep 0xCD unless a decoder writes
    // too far.
    std::vector<uint8_t> out(6 * 6 * 4 + 8, 0xCD);
    const uint32_t six = 6;
    ASSERT_EQ(ETCDecompress(blocks.data(), out.data(), six, six, eZELTPF_ETC2_RGB, false, false), 144u);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(out[4 * i + 3], 255);
    EXPECT_EQ(out[144], 0xCD);
    // The fill is renewed because the RGBA output before it covered byte 108, which is the first
    // byte after the RGB output and the next one checked.
    std::fill(out.begin(), out.end(), 0xCD);
    ASSERT_EQ(ETCDecompress(blocks.data(), out.data(), six, six, eZELTPF_ETC1, false, false), 108u);
    EXPECT_EQ(out[108], 0xCD);
    // The visible pixels are the blocks' pixels.
    Image block(48);
    // Bytes 8 to 15 are the second block in raster order, covering columns 4 to 7 of the first
    // four rows.
    decompressBlockDiffFlip(load32BE(&blocks[8]), load32BE(&blocks[12]), block.data(), 4, 0, 0);
    // Six bytes are two RGB pixels. Columns 6 and 7 of the block fall outside the surface and must
    // be dropped.
    EXPECT_EQ(memcmp(&out[3 * 4], &block[0], 6), 0); // pixels (4, 0), (5, 0)
    // RGB A1 alpha is 0 or 255; RGBA alpha decoded from its block.
    ASSERT_EQ(ETCDecompress(blocks.data(), out.data(), six, six, eZELTPF_ETC2_RGB_A1, false, false), 144u);
    for (int i = 0; i < 36; ++i)
        EXPECT_TRUE(out[4 * i + 3] == 0 || out[4 * i + 3] == 255);
}

TEST(EtcImageCodec, EncodesEveryQualityWithinReason)
{
    const uint32_t w = 12, h = 8;
    const Image src = picture(12, 8, 3);
    for (int q = 0; q < 4; ++q)
    {
        // 12 x 8 pixels are six blocks of 8 bytes, and 12 * 8 * 3 = 288 bytes decoded.
        std::vector<uint8_t> blocks(48);
        ASSERT_EQ(ETCCompress(src.data(), blocks.data(), w, h, q, eZELTPF_ETC1, false, false), 48u);
        Image decoded(src.size());
        ASSERT_EQ(ETCDecompress(blocks.data(), decoded.data(), w, h, eZELTPF_ETC1, false, false), 288u);
        // The summed error over the sample count is the mean squared error. A bound of 40 allows
        // about 6.3 levels of root mean square error.
        EXPECT_LT(blockError(src, decoded) / src.size(), 40.0) << q;
    }
}

TEST(ETCCompressThreads, ManyRowsEqualTheOneThreadEncoding)
{
    // 64 block rows of 16 blocks give the workers many rows to share. Both sides are multiples of
    // four, so the source serves as its own padded image.
    const int W = 64, H = 256;
    const Image src = picture(W, H, 3);
    for (int q : {0, 1})
    {
        // Half a byte per pixel: eight bytes for each 16 pixels.
        std::vector<uint8_t> blocks(W * H / 2);
        ASSERT_EQ(ETCCompress(src.data(), blocks.data(), (uint32_t)W, (uint32_t)H, q, eZELTPF_ETC1, false, false),
                  blocks.size());
        EXPECT_EQ(blocks, encodeBlocksETC1(src, W, H, q)) << q;
    }
}

TEST(ETCCompressThreads, ExhaustiveRowsEqualTheOneThreadEncoding)
{
    // Eight block rows of two blocks, which keeps the exhaustive searches to 16 blocks per
    // quality.
    const int W = 8, H = 32;
    const Image src = picture(W, H, 3);
    for (int q : {2, 3})
    {
        std::vector<uint8_t> blocks(W * H / 2);
        ASSERT_EQ(ETCCompress(src.data(), blocks.data(), (uint32_t)W, (uint32_t)H, q, eZELTPF_ETC1, false, false),
                  blocks.size());
        EXPECT_EQ(blocks, encodeBlocksETC1(src, W, H, q)) << q;
    }
}

TEST(ETCCompressThreads, EACRowsEqualTheOneThreadEncoding)
{
    const uint32_t W = 8, H = 32;
    // One 16-bit sample per pixel, so the bytes can be copied straight into the plane below
    // without padding or splitting.
    const std::vector<uint8_t> src = randomBytes(W * H * 2, 6);
    std::vector<uint8_t> blocks(W * H / 2);
    ASSERT_EQ(ETCCompress(src.data(), blocks.data(), W, H, 0, eZELTPF_EAC_R11, false, false), blocks.size());
    std::vector<uint16_t> plane(W * H);
    memcpy(plane.data(), src.data(), src.size());
    std::unique_ptr<int[], void (*)(int*)> table(setupValtableAlpha(false), clearUpValtableAlpha);
    for (uint32_t y = 0; y < H; y += 4)
        for (uint32_t x = 0; x < W; x += 4)
        {
            uint8_t b[8];
            compressBlockAlpha16(plane.data(), (int)x, (int)y, (int)W, (int)H, b, false, table.get());
            // Block (x / 4, y / 4) starts at its raster number times eight: for x = 4, y = 8 with
            // two blocks per row that is (2 * 2 + 1) * 8 = 40.
            ASSERT_EQ(memcmp(b, &blocks[((y / 4) * (W / 4) + x / 4) * 8], 8), 0) << x << "," << y;
        }
}

// The rows follow the library's thread count: any count, one included,
// writes the bytes of one thread.
TEST(ETCCompressThreads, ThreadCountChangesNoByte)
{
    // The thread count is state of the library shared with the other tests, so it is kept here and
    // put back at the end.
    const unsigned saved = ZELTGetThreadCount();
    const uint32_t W = 8, H = 24;
    // Four channels suit the RGBA case. The ETC1 cases read the front 576 of these 768 bytes as
    // RGB.
    const Image src = picture((int)W, (int)H, 4);
    // Quality 2 of ETC1 keeps work tables per worker.
    const struct
    {
        uint32_t format;
        int quality;
    } cases[] = {{eZELTPF_ETC1, 1}, {eZELTPF_ETC1, 2}, {eZELTPF_ETC2_RGBA, 1}};
    for (const auto& c : cases)
    {
        std::vector<uint8_t> first;
        // 24 pixel rows are six block rows: one worker, fewer workers than rows, and more workers
        // than rows.
        for (unsigned threads : {1u, 3u, 10u})
        {
            ZELTSetThreadCount(threads);
            // A size query with a source but no destination, so one loop can serve formats with
            // different block sizes.
            const uint32_t size = ETCCompress(src.data(), nullptr, W, H, c.quality, c.format, false, false);
            std::vector<uint8_t> blocks(size);
            ASSERT_EQ(ETCCompress(src.data(), blocks.data(), W, H, c.quality, c.format, false, false), size);
            // The first pass runs with one thread and becomes the reference for the other counts.
            if (first.empty())
                first = blocks;
            EXPECT_EQ(blocks, first) << c.format << " quality " << c.quality << " threads " << threads;
        }
    }
    ZELTSetThreadCount(saved);
}

TEST(EtcImageCodec, ExpandToWidthDivByFour)
{
    // The test ends with free(image), so the pointer the function leaves here has to be a malloc
    // block.
    uint8_t* image = static_cast<uint8_t*>(malloc(3 * 5 * 2));
    // Each byte holds its own offset, so a value names its source: pixel (x, y) starts at 3 * (5 *
    // y + x).
    for (int i = 0; i < 30; ++i)
        image[i] = (uint8_t)i;
    int ew = 0, eh = 0;
    ASSERT_TRUE(expandToWidthDivByFour(image, 5, 2, ew, eh, 8));
    EXPECT_EQ(ew, 8);
    EXPECT_EQ(eh, 2);
    EXPECT_EQ(image[3 * 8 + 0], 15); // row 1 starts with source pixel (0, 1)
    EXPECT_EQ(image[3 * 7 + 2], 14); // added column repeats pixel (4, 0)
    // A width that is already a multiple of four needs no expansion, and the function reports that
    // with false.
    EXPECT_FALSE(expandToWidthDivByFour(image, 8, 2, ew, eh, 8));
    free(image);
}

TEST(EtcTranscode, SignedEACRoundTrip)
{
    // 'r' 16, signed short norm, through EAC R11 and back.
    const uint32_t w = 8, h = 8;
    // The header takes the height before the width.
    CZELTextureHeader header(PixelType('r', 0, 0, 0, 16, 0, 0, 0).value, h, w, 1, 1, 1, 1, eZELTCSpacelRGB,
                             eZELTVarTypeSignedShortNorm);
    CZELTexture texture(header);
    int16_t* p = reinterpret_cast<int16_t*>(texture.getDataPtr(0, 0, 0));
    std::vector<int16_t> original(w * h);
    // Each 4 x 4 block is flat, with the values -333, 12012, -20333 and -7988. The error then
    // comes from how finely EAC can place one value and not from contrast inside a block.
    for (uint32_t i = 0; i < w * h; ++i)
        p[i] = original[i] = (int16_t)(((i % w) / 4) * 12345 - ((i / w) / 4) * 20000 - 333);
    // Transcode works on the texture in place; the pixel type read afterwards shows that the first
    // conversion took effect before the way back starts.
    ASSERT_TRUE(Transcode(texture, PixelType(eZELTPF_EAC_R11), eZELTVarTypeSignedShortNorm, eZELTCSpacelRGB,
                          eETCFast, false));
    ASSERT_EQ(texture.getPixelType().value, (uint64_t)eZELTPF_EAC_R11);
    ASSERT_TRUE(Transcode(texture, PixelType('r', 0, 0, 0, 16, 0, 0, 0), eZELTVarTypeSignedShortNorm,
                          eZELTCSpacelRGB, eETCFast, false));
    // The pointer is fetched anew, since the texture's data has been converted twice after p was
    // taken.
    const int16_t* q = reinterpret_cast<const int16_t*>(texture.getDataPtr(0, 0, 0));
    // The format is lossy, so 64 steps out of 65536 are allowed per sample.
    for (uint32_t i = 0; i < w * h; ++i)
        EXPECT_NEAR(q[i], original[i], 64) << i;
}
