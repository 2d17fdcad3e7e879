// Our ETC, ETC2 and EAC decoders and encoders against Mesa's software decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "ETCCodec.h"
#include "ZELTexture.h"
#include "mesa_decoder.h"

using namespace zeltexture;
using namespace etc_crosscheck;

namespace
{
// Ties one of our formats to the GL enumerants that make Mesa decode the same blocks. The format
// and isSigned together are the key, as the EAC formats appear once unsigned and once signed.
struct FormatInfo
{
    uint32_t format;
    bool isSigned;
    GLenum internalFormat, readFormat, readType;
    // pixelBytes is the size of a pixel as our decoder writes it, which for ETC1 is 3 although
    // Mesa's read-back has 4. blockBytes is the size of one compressed 4x4 block.
    size_t pixelBytes, blockBytes;
};

// ETC1 is uploaded as ETC2 RGB, which decodes every valid ETC1 block the same way.
const FormatInfo kFormats[] = {
    // Read back as RGBA: Mesa's GL_RGB read-back of ETC textures fails.
    {eZELTPF_ETC1, false, GL_COMPRESSED_RGB8_ETC2, GL_RGBA, GL_UNSIGNED_BYTE, 3, 8},
    {eZELTPF_ETC2_RGB, false, GL_COMPRESSED_RGB8_ETC2, GL_RGBA, GL_UNSIGNED_BYTE, 4, 8},
    {eZELTPF_ETC2_RGBA, false, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_RGBA, GL_UNSIGNED_BYTE, 4, 16},
    {eZELTPF_ETC2_RGB_A1, false, GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, GL_RGBA, GL_UNSIGNED_BYTE, 4, 8},
    {eZELTPF_EAC_R11, false, GL_COMPRESSED_R11_EAC, GL_RED, GL_UNSIGNED_SHORT, 2, 8},
    {eZELTPF_EAC_R11, true, GL_COMPRESSED_SIGNED_R11_EAC, GL_RED, GL_SHORT, 2, 8},
    {eZELTPF_EAC_RG11, false, GL_COMPRESSED_RG11_EAC, GL_RG, GL_UNSIGNED_SHORT, 4, 16},
    {eZELTPF_EAC_RG11, true, GL_COMPRESSED_SIGNED_RG11_EAC, GL_RG, GL_SHORT, 4, 16},
};

// A pair that is not in the table yields the first entry, ETC1, instead of an error, so a caller
// with a format from outside has to compare the returned format with the one it asked for.
const FormatInfo& info(uint32_t format, bool isSigned)
{
    for (const FormatInfo& f : kFormats)
        if (f.format == format && f.isSigned == isSigned)
            return f;
    return kFormats[0];
}

std::vector<uint8_t> ours(const FormatInfo& f, int width, int height, const std::vector<uint8_t>& blocks)
{
    // The buffer is sized by our own pixel layout: a 64x32 image takes 6144 bytes as ETC1 and 4096
    // as R11.
    std::vector<uint8_t> out((size_t)width * height * f.pixelBytes);
    const uint32_t w = (uint32_t)width, h = (uint32_t)height;
    EXPECT_EQ(ETCDecompress(blocks.data(), out.data(), w, h, f.format, f.isSigned, false), out.size());
    return out;
}

std::vector<uint8_t> theirs(const FormatInfo& f, int width, int height, const std::vector<uint8_t>& blocks)
{
    // For every format but ETC1 the read-back has the same pixel layout as our decoder's output,
    // so it can be compared as it is.
    if (f.format != eZELTPF_ETC1)
        return mesa().decode(f.internalFormat, width, height, blocks, f.readFormat, f.readType, f.pixelBytes);
    const std::vector<uint8_t> rgba =
        mesa().decode(f.internalFormat, width, height, blocks, f.readFormat, f.readType, 4);
    std::vector<uint8_t> rgb;
    // Copies three bytes of each four and drops alpha, the end pointer being exclusive. An empty
    // read-back gives an empty result, so callers can still recognise a failed decode.
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
    return rgb;
}

// Writes w1 and then w2, each with its high byte first, the order in which ETC blocks are stored.
void putWords(std::vector<uint8_t>& out, uint32_t w1, uint32_t w2)
{
    for (uint32_t w : {w1, w2})
        for (int s = 24; s >= 0; s -= 8)
            out.push_back((uint8_t)(w >> s));
}

// Colour block words of one ETC mode: 0 individual, 1 differential (in
// range), 2 T, 3 H, 4 planar. `opaque` is bit 1 for punch-through blocks.
void colourBlock(std::mt19937& rng, int mode, bool opaque, uint32_t& w1, uint32_t& w2)
{
    switch (mode)
    {
    case 0:
        // Bit 1 is the differential flag; clearing it selects the individual mode, in which any
        // other bits form a valid block.
        w1 = rng() & ~2u;
        w2 = rng();
        return;
    case 1:
    {
        // The low byte holds the table indices and the two flag bits, which may all be random; the
        // colour fields above it are built one by one.
        w1 = rng() & 0xFFu;
        // Each channel has a 5-bit base at this shift and a signed 3-bit difference right below
        // it, at bits 24, 16 and 8.
        for (int shift : {27, 19, 11})
        {
            const int base = (int)(rng() % 32);
            int diff = (int)(rng() % 8) - 4;
            // A sum outside 0 to 31 is how ETC2 marks its T, H and planar modes. With base 30 and
            // difference 3 the sum is 33, so the difference becomes 0 and the block stays
            // differential.
            if (base + diff < 0 || base + diff > 31)
                diff = 0;
            // The mask keeps the difference in two's complement form: -1 is stored as 7, -4 as 4.
            w1 |= ((uint32_t)base << shift) | (((uint32_t)diff & 7u) << (shift - 3));
        }
        // The random low byte may have set bit 1 already, so it is cleared before the wanted value
        // goes in.
        w1 = (w1 & ~2u) | (opaque ? 2u : 0u);
        w2 = rng();
        return;
    }
    // A T payload has 59 bits: 27 in the first word, hence the mask, and 32 in the second.
    case 2:
        (opaque ? stuff59bits : stuff59bitsDiffFalse)(rng() & 0x07FFFFFFu, rng(), w1, w2);
        return;
    // An H payload has 58 bits, so the first word keeps 26.
    case 3:
        (opaque ? stuff58bits : stuff58bitsDiffFalse)(rng() & 0x03FFFFFFu, rng(), w1, w2);
        return;
    default:
        // A planar payload has 57 bits: a full first word and the top 25 bits of the second, so
        // its low 7 bits are masked off.
        stuff57bits(rng(), rng() & ~0x7Fu, w1, w2);
        // The other modes pick a second stuffing function for this; here the opaque bit is cleared
        // after the stuffing.
        if (!opaque)
            w1 &= ~2u;
        return;
    }
}

std::vector<uint8_t> randomBlocks(std::mt19937& rng, uint32_t format, int mode, int count)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i)
    {
        // The 8-byte alpha or red part comes before the rest of the block. Every pattern of bits
        // is a valid EAC block, so plain random bytes will do.
        if (format == eZELTPF_ETC2_RGBA || format == eZELTPF_EAC_R11 || format == eZELTPF_EAC_RG11)
            for (int k = 0; k < 8; ++k)
                out.push_back((uint8_t)rng());
        // RG11 needs a second EAC half for green, 16 bytes in all.
        if (format == eZELTPF_EAC_RG11)
            for (int k = 0; k < 8; ++k)
                out.push_back((uint8_t)rng());
        if (format == eZELTPF_EAC_R11 || format == eZELTPF_EAC_RG11)
            continue;
        uint32_t w1, w2;
        // Only punch-through blocks vary here, opaque about half the time. The test stops early
        // for the other formats, which then draw no number for it.
        const bool opaque = format != eZELTPF_ETC2_RGB_A1 || (rng() & 1);
        colourBlock(rng, mode, opaque, w1, w2);
        putWords(out, w1, w2);
    }
    return out;
}

// Gives smooth ramps with a little noise that wrap at 256. Without noise, x = 10, y = 2, c = 1
// gives (10 * 4 + 2 * 4) * 3 = 144. For the EAC formats a channel is one byte of a 16-bit sample.
std::vector<uint8_t> picture(int width, int height, int channels, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> image((size_t)width * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                image[((size_t)y * width + x) * channels + c] =
                    (uint8_t)(((x * (c + 3) + y * (5 - c)) * 3 + (int)(rng() % 9)) & 255);
    return image;
}
} // namespace

TEST(EtcCrosscheck, RandomBlocksOfEveryModeDecodeAsMesaDecodes)
{
    REQUIRE_MESA();
    std::mt19937 rng(2026);
    // 16 by 8 blocks, so 128 random blocks for each format and mode.
    const int W = 64, H = 32, count = (W / 4) * (H / 4);
    for (const FormatInfo& f : kFormats)
    {
        // ETC1 blocks never overflow: individual and in-range differential only.
        const int modes = f.format == eZELTPF_ETC1 ? 2 : (f.format == eZELTPF_EAC_R11 || f.format == eZELTPF_EAC_RG11) ? 1 : 5;
        // The EAC formats take a single pass because randomBlocks ignores the mode for them.
        for (int mode = 0; mode < modes; ++mode)
        {
            if (f.format == eZELTPF_ETC2_RGB_A1 && mode == 0)
                continue; // punch-through has no individual mode
            const std::vector<uint8_t> blocks = randomBlocks(rng, f.format, mode, count);
            const std::vector<uint8_t> expected = theirs(f, W, H, blocks);
            // Checked first so that a failed Mesa decode is not reported as a difference between
            // the decoders.
            ASSERT_FALSE(expected.empty()) << f.format;
            EXPECT_EQ(ours(f, W, H, blocks), expected) << "format " << f.format << " signed " << f.isSigned
                                                       << " mode " << mode;
        }
    }
}

TEST(EtcCrosscheck, MesaDecodesOurEncoderOutputAsWeDo)
{
    REQUIRE_MESA();
    struct Case
    {
        uint32_t format;
        bool isSigned;
        // Qualities 2 and 3 are given smaller pictures than 0 and 1. All sizes are multiples of 4,
        // so no block is partly filled.
        int quality, width, height;
    } cases[] = {
        {eZELTPF_ETC1, false, 0, 64, 48},      {eZELTPF_ETC1, false, 1, 64, 48},
        {eZELTPF_ETC1, false, 2, 16, 12},      {eZELTPF_ETC1, false, 3, 16, 12},
        {eZELTPF_EAC_R11, false, 0, 16, 16},   {eZELTPF_EAC_R11, true, 1, 16, 16},
        {eZELTPF_EAC_RG11, false, 2, 12, 8},   {eZELTPF_EAC_RG11, true, 3, 12, 8},
    };
    for (const Case& c : cases)
    {
        const FormatInfo& f = info(c.format, c.isSigned);
        const int channels = c.format == eZELTPF_ETC1 ? 3 : (int)f.pixelBytes;
        const std::vector<uint8_t> source = picture(c.width, c.height, channels, (uint32_t)c.quality);
        const uint32_t w = (uint32_t)c.width, h = (uint32_t)c.height;
        // Called without buffers, the encoder only reports the size needed: 64x48 in ETC1 is 16 *
        // 12 blocks of 8 bytes, 1536. The second call has to return the same number.
        std::vector<uint8_t> blocks(ETCCompress(nullptr, nullptr, w, h, c.quality, c.format, c.isSigned, false));
        ASSERT_EQ(ETCCompress(source.data(), blocks.data(), w, h, c.quality, c.format, c.isSigned, false),
                  blocks.size());
        const std::vector<uint8_t> expected = theirs(f, c.width, c.height, blocks);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ours(f, c.width, c.height, blocks), expected)
            << "format " << c.format << " quality " << c.quality << " signed " << c.isSigned;
    }
}

TEST(EtcCrosscheck, KhronosFilesDecodeAsMesaDecodes)
{
    REQUIRE_MESA();
    const std::string dir = std::string(MIPFORGE_SHARED_DATA) + "/ktx11-khronos/";
    const char* files[] = {"conftestimage_R11_EAC.ktx", "conftestimage_RG11_EAC.ktx",
                           "conftestimage_SIGNED_R11_EAC.ktx", "conftestimage_SIGNED_RG11_EAC.ktx",
                           "etc1.ktx", "etc2-rgb.ktx", "etc2-rgba1.ktx", "etc2-rgba8.ktx",
                           "etc2-sRGB.ktx", "etc2-sRGBa1.ktx", "etc2-sRGBa8.ktx"};
    for (const char* name : files)
    {
        SCOPED_TRACE(name);
        const std::string path = dir + name;
        // Opening the file first tells a missing file from one that the texture loader cannot
        // read.
        FILE* probe = fopen(path.c_str(), "rb");
        ASSERT_NE(probe, nullptr) << "Khronos test file missing: " << path;
        fclose(probe);
        CZELTexture texture(path.c_str());
        ASSERT_NE(texture.getDataPtr(0, 0, 0), nullptr);
        const uint32_t format = (uint32_t)texture.getPixelType().value;
        // Any other channel type selects the unsigned row of the table.
        const bool isSigned = texture.getChannelType() == eZELTVarTypeSignedByteNorm;
        const FormatInfo& f = info(format, isSigned);
        // Catches a file whose format is not in the table, for which info returned the ETC1 row.
        ASSERT_EQ(f.format, format);
        const uint32_t w = texture.getWidth(), h = texture.getHeight();
        // Sizes are rounded up to whole blocks: a width of 5 needs (5 + 3) / 4 = 2 blocks.
        const size_t bytes = ((w + 3) / 4) * ((h + 3) / 4) * f.blockBytes;
        // The texture may hold more than its top level, so its data can be longer; the check makes
        // sure that the copy below stays inside it.
        ASSERT_GE(texture.getPixelDataSize(), bytes);
        const std::vector<uint8_t> blocks(texture.getDataPtr(0, 0, 0), texture.getDataPtr(0, 0, 0) + bytes);
        // sRGB files are uploaded as their linear twins: both decode the same bits.
        const std::vector<uint8_t> expected = theirs(f, (int)w, (int)h, blocks);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ours(f, (int)w, (int)h, blocks), expected);
    }
}
