/*
 * Exercises texture conversion from end to end: plain channel repacking, dithering, the choice of
 * intermediate layout, and the hand-over to block codecs. Texture tests build an input, convert it
 * in place, then compare bytes, format and size; refusal tests also compare a snapshot taken
 * before the call with one taken after it. Codec tests install fakes through fake_codecs::Scope,
 * which log their arguments and source bytes in calls() and can be made to return a chosen count
 * through forcedResult(). Both are shared state, so a test that makes several conversions under
 * one scope must clear the log or reset the count between steps.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ZELTranscode.h"
#include "fake_codecs.h"
#include "pixelconv_util.h"

using namespace zeltexture;
using namespace pixelconv_test;
using fake_codecs::calls;

namespace
{
const PixelType kRGBA8 = ZELStandard8PixelType;
const PixelType kL8('l', 0, 0, 0, 8, 0, 0, 0);
const PixelType kRGB565('r', 'g', 'b', 0, 5, 6, 5, 0);
// Four bits per channel make dither results easy to check by hand: code n expands to n * 17, so 6
// stands for 102 and 7 for 119.
const PixelType kRGBA4444('r', 'g', 'b', 'a', 4, 4, 4, 4);

// Without data, the generated pattern covers one surface of the top level: w * h * depth pixels of
// 4 bytes. It does not grow with mips, members or faces, so a test that looks at the lower levels
// has to fill them itself. An explicitly empty vector counts as no data. The cast to size_t makes
// the product 64 bits wide on 64-bit platforms.
CZELTexture rgba8(uint32_t w, uint32_t h, const std::vector<uint8_t>& data = {}, uint32_t mips = 1,
                  uint32_t members = 1, uint32_t faces = 1, uint32_t depth = 1)
{
    return makeTexture(kRGBA8, eZELTVarTypeUnsignedByteNorm, w, h,
                       data.empty() ? pattern((size_t)w * h * depth * 4) : data, mips, members, faces, depth);
}

// Supplies defaults for the common case. Mind the order: dither comes before quality here, but
// Transcode takes quality first.
bool transcode(CZELTexture& t, PixelType target, EZELTVariableType type = eZELTVarTypeUnsignedByteNorm,
               EZELTColourSpace space = eZELTCSpacelRGB, bool dither = false,
               ECompressorQuality quality = eZELTCNormal)
{
    return Transcode(t, target, type, space, quality, dither);
}
} // namespace

// ---- uncompressed conversions ------------------------------------------------

TEST(Transcode, RefusesEmptyTextureAndNoFormat)
{
    CZELTexture empty;
    EXPECT_FALSE(transcode(empty, kRGB565));
    CZELTexture t = rgba8(2, 2);
    Snapshot before = snapshot(t);
    // The enumerator that counts the compressed formats serves as "no format". The snapshot shows
    // that a refused target leaves the texture as it was.
    EXPECT_FALSE(transcode(t, PixelType(eZELTPF_NumCompressedPFs)));
    EXPECT_EQ(snapshot(t), before);
}

TEST(Transcode, SameFormatChangesNothing)
{
    CZELTexture t = rgba8(3, 5);
    Snapshot before = snapshot(t);
    EXPECT_TRUE(transcode(t, kRGBA8));
    EXPECT_EQ(snapshot(t), before);
}

TEST(Transcode, ToLuminanceWithAndWithoutDither)
{
    // Alpha differs from pixel to pixel to show that it has no weight. First pixel: 21.26 + 143.04
    // + 3.61 = 167.91, rounded to 168. Last pixel: 2.13 + 14.30 + 2.17 = 18.60, rounded to 19.
    const std::vector<uint8_t> px = {100, 200, 50, 255, 255, 255, 255, 0, 0, 0, 0, 9, 10, 20, 30, 40};
    const std::vector<uint8_t> expected = {168, 255, 0, 19}; // 0.2126 r + 0.7152 g + 0.0722 b, rounded
    CZELTexture t = rgba8(2, 2, px);
    ASSERT_TRUE(transcode(t, kL8));
    EXPECT_EQ(t.getPixelType(), kL8);
    EXPECT_EQ(bytesOf(t), expected);
    // With dither the luminance is first truncated into r, g and b, which
    // 8 bits then keep unchanged.
    CZELTexture d = rgba8(2, 2, px);
    ASSERT_TRUE(transcode(d, kL8, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, true));
    ASSERT_EQ(bytesOf(d).size(), 4u);
    // Truncating before the final encode can lose up to one step against rounding, hence the
    // tolerance of 1.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(bytesOf(d)[i], expected[i], 1);
    // Pins the truncation itself: 167.91 becomes 167 on the dither path, where the plain path
    // gives 168.
    EXPECT_EQ(bytesOf(d)[0], 167);
}

TEST(Transcode, To565RoundsEachChannel)
{
    CZELTexture t = rgba8(2, 1, {255, 0, 0, 255, 132, 130, 8, 0});
    ASSERT_TRUE(transcode(t, kRGB565));
    // 132 -> 16.05 -> 16; 130 -> 32.1 -> 32; 8 -> 0.97 -> 1
    const uint16_t second = (16 << 11) | (32 << 5) | 1;
    // Each 16-bit value is stored low byte first. Pure red is 31 << 11 = 0xF800, giving 00 F8; the
    // second pixel is 0x8401, giving 01 84.
    EXPECT_EQ(bytesOf(t), (std::vector<uint8_t>{0x00, 0xF8, (uint8_t)second, (uint8_t)(second >> 8)}));
    EXPECT_EQ(t.getDataSize(-1, true, true), 4u);
}

TEST(Transcode, DitherRunsForNarrowTargets)
{
    // Red 111 quantises to 102 (code 6) and pushes +4 to the right.
    const std::vector<uint8_t> px = {111, 0, 0, 255, 40, 0, 0, 255};
    CZELTexture plain = rgba8(2, 1, px), dithered = rgba8(2, 1, px);
    ASSERT_TRUE(transcode(plain, kRGBA4444));
    ASSERT_TRUE(transcode(dithered, kRGBA4444, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, true));
    // Position 0 (red) is the top nibble of the 16-bit value.
    auto red = [](const CZELTexture& t, int i) { return bytesOf(t)[2 * i + 1] >> 4; };
    // The plain path rounds to the nearest code: 111 / 17 = 6.53, so 7.
    EXPECT_EQ(red(plain, 0), 7);
    // Dither has already replaced 111 by 102, which is exactly 6 * 17, so the rounding in the
    // encoder cannot move it to another code.
    EXPECT_EQ(red(dithered, 0), 6);
    EXPECT_EQ(red(plain, 1), 2);
    // The pushed error makes 40 into 44, which dither turns into 34, code 2. Plain rounding of 40
    // / 17 = 2.35 gives 2 as well.
    EXPECT_EQ(red(dithered, 1), 2);

    // 32-bit targets are never dithered, even with a colour-space change.
    CZELTexture a = rgba8(4, 4), b = rgba8(4, 4);
    ASSERT_TRUE(transcode(a, kRGBA8, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, false));
    ASSERT_TRUE(transcode(b, kRGBA8, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, true));
    EXPECT_EQ(bytesOf(a), bytesOf(b));
    EXPECT_EQ(a.getColourSpace(), eZELTCSpacesRGB);
}

TEST(Transcode, ToHalfFloatAndBack)
{
    CZELTexture t = rgba8(2, 1, {255, 0, 128, 255, 0, 255, 0, 0});
    ASSERT_TRUE(transcode(t, ZELStandard16PixelType, eZELTVarTypeSignedFloat));
    const std::vector<uint8_t> half = bytesOf(t);
    // Two pixels of four channels at 2 bytes each.
    ASSERT_EQ(half.size(), 16u);
    EXPECT_EQ(half[0] | (half[1] << 8), 0x3C00); // 1.0
    EXPECT_EQ(half[2] | (half[3] << 8), 0x0000);
    // The way back is exact because half floats between 0.5 and 1 are 1/2048 apart, far finer than
    // the 1/255 steps of 8-bit data. So 128 / 255 = 0.502 still rounds to 128.
    ASSERT_TRUE(transcode(t, kRGBA8));
    EXPECT_EQ(bytesOf(t), (std::vector<uint8_t>{255, 0, 128, 255, 0, 255, 0, 0}));
}

TEST(Transcode, RefusesUnusableLayouts)
{
    CZELTexture t = rgba8(2, 2);
    Snapshot before = snapshot(t);
    EXPECT_FALSE(transcode(t, PixelType('r', 'g', 0, 0, 8, 0, 0, 0)));        // width 0
    EXPECT_FALSE(transcode(t, PixelType('r', 'g', 'b', 'a', 64, 64, 64, 64))); // wider than 128 bits
    // The widths add up to 72, which is within the 128-bit limit, so this case needs its own
    // check: the third field would cover bits 48 to 71.
    EXPECT_FALSE(transcode(t, PixelType('r', 'g', 'b', 0, 24, 24, 24, 0)));   // field past bit 63
    EXPECT_FALSE(transcode(t, kRGBA8, (EZELTVariableType)14));
    EXPECT_FALSE(transcode(t, ZELStandard8PixelType, eZELTVarTypeSignedFloat)); // no 8-bit float
    EXPECT_EQ(snapshot(t), before);

    // Here the source is at fault, not the target: it names channel r twice. The target is a
    // layout that other tests convert to without trouble, so the refusal must come from checking
    // the source.
    CZELTexture broken = makeTexture(PixelType('r', 'r', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm, 2, 2,
                                     pattern(8));
    Snapshot brokenBefore = snapshot(broken);
    EXPECT_FALSE(transcode(broken, kRGBA8));
    EXPECT_EQ(snapshot(broken), brokenBefore);
}

TEST(Transcode, RefusesChannelTypesAboveThirteen)
{
    // Both values turn negative when read as a signed 32-bit integer, so a signed test for
    // "greater than 13" would let them through. Each is tried as the source's type and then as the
    // requested type.
    for (uint32_t raw : {0x80000000u, 0xFFFFFFFFu})
    {
        CZELTexture t = makeTexture(kRGBA8, (EZELTVariableType)raw, 2, 2, pattern(16));
        const Snapshot before = snapshot(t);
        EXPECT_FALSE(transcode(t, kRGB565)) << raw;
        EXPECT_EQ(snapshot(t), before);
        CZELTexture u = rgba8(2, 2);
        const Snapshot uBefore = snapshot(u);
        EXPECT_FALSE(transcode(u, kRGBA8, (EZELTVariableType)raw)) << raw;
        EXPECT_EQ(snapshot(u), uBefore);
    }
}

TEST(Transcode, TranscodeTrivialWritesNothingWithBrokenEncoders)
{
    CZELTexture src = rgba8(2, 2);
    CZELTexture dst = makeTexture(kRGBA8, eZELTVarTypeUnsignedByteNorm, 2, 2);
    // The second encoder is a copy of the first, so the working call below gets separate objects
    // for reading and writing.
    CPixelEncoder good(kRGBA8, eZELTVarTypeUnsignedByteNorm), out(good);
    CPixelEncoder bad(PixelType('r', 'r', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm);
    // The return value is the number of bytes written, so 0 reports a refusal. The unusable
    // encoder is tried on the source side first, then on the target side.
    EXPECT_EQ(TranscodeTrivial(src, dst, bad, good, eZELTCSpacelRGB, eZELTCSpacelRGB), 0u);
    EXPECT_EQ(TranscodeTrivial(src, dst, good, bad, eZELTCSpacelRGB, eZELTCSpacelRGB), 0u);
    // Four pixels of 4 bytes. Layout and colour space are the same on both sides, so the result
    // must equal the source byte for byte.
    EXPECT_EQ(TranscodeTrivial(src, dst, good, out, eZELTCSpacelRGB, eZELTCSpacelRGB), 16u);
    EXPECT_EQ(bytesOf(dst), bytesOf(src));
    // A destination too small for the source's pixels is skipped, not overrun.
    CZELTexture small = makeTexture(kRGBA8, eZELTVarTypeUnsignedByteNorm, 1, 1);
    EXPECT_EQ(TranscodeTrivial(src, small, good, out, eZELTCSpacelRGB, eZELTCSpacelRGB), 0u);
}

// ---- dither ------------------------------------------------------------------

TEST(Dither, ErrorGoesRightAndDown)
{
    // One column: only the pixel below receives error (8 / 4 = 2).
    std::vector<uint8_t> column = {127, 0, 0, 0, 47, 0, 0, 0};
    // 127 keeps its top four bits as code 7, which expands to 119 and leaves an error of 8. The
    // last three arguments are width, height and depth.
    Dither(column.data(), kRGBA4444, 1, 2, 1);
    EXPECT_EQ(column[0], 119);
    // Without the error 47 would fall to code 2 and give 34, so 51 shows that the 2 arrived.
    EXPECT_EQ(column[4], 51); // 47 + 2 = 49 -> 48 + 3
    // One row: only the pixel to the right (8 / 2 = 4).
    std::vector<uint8_t> row = {127, 0, 0, 0, 40, 0, 0, 0};
    Dither(row.data(), kRGBA4444, 2, 1, 1);
    EXPECT_EQ(row[0], 119);
    EXPECT_EQ(row[4], 34); // 44 -> 32 + 2
    // Slices do not share error.
    std::vector<uint8_t> slices = {127, 0, 0, 0, 40, 0, 0, 0};
    Dither(slices.data(), kRGBA4444, 1, 1, 2);
    EXPECT_EQ(slices[4], 34); // 40 -> 32 + 2, no error added
    // Negative error, and sums clamped at 0.
    std::vector<uint8_t> neg = {250, 0, 0, 0, 1, 0, 0, 0};
    Dither(neg.data(), kRGBA4444, 2, 1, 1); // 250 -> 255, e = -5 -> -2
    EXPECT_EQ(neg[0], 255);
    // 1 - 2 = -1 must be clamped before it is stored, since -1 wraps to 255 in an unsigned byte.
    EXPECT_EQ(neg[4], 0);
}

TEST(Dither, SlotsFollowTheTarget)
{
    const std::vector<uint8_t> px = {100, 100, 100, 100};
    // Dither works in place, so each target starts from a fresh copy. A single pixel has no
    // neighbours to pass error to, which leaves just the quantisation to compare.
    auto dithered = [&](PixelType target) {
        std::vector<uint8_t> p = px;
        Dither(p.data(), target, 1, 1, 1);
        return p;
    };
    // 5.6.5: red and blue 5 bits (100 -> 96 + 3), green 6 (100 -> 100 + 1), alpha untouched.
    EXPECT_EQ(dithered(kRGB565), (std::vector<uint8_t>{99, 101, 99, 100}));
    // Luminance sets the three colour slots; 8 bits leaves them alone.
    EXPECT_EQ(dithered(PixelType('l', 0, 0, 0, 4, 0, 0, 0)), (std::vector<uint8_t>{102, 102, 102, 100}));
    EXPECT_EQ(dithered(kL8), px);
    // x sets the alpha slot.
    EXPECT_EQ(dithered(PixelType('r', 'g', 'b', 'x', 8, 8, 8, 4)), (std::vector<uint8_t>{100, 100, 100, 102}));
    // Compressed targets use their table: ETC1 4.4.4.4, BC5 8.8.0.0, 1BPP 1.1.1.0.
    EXPECT_EQ(dithered(PixelType(eZELTPF_ETC1)), (std::vector<uint8_t>{102, 102, 102, 102}));
    EXPECT_EQ(dithered(PixelType(eZELTPF_BC5)), px);
    // With one bit the kept part of 100 is 0 and the added part is 100 >> 1 = 50, so the result is
    // not simply black. Alpha has 0 bits and stays as it is.
    EXPECT_EQ(dithered(PixelType(eZELTPF_1BPP)), (std::vector<uint8_t>{50, 50, 50, 100}));
    EXPECT_EQ(dithered(PixelType(eZELTPF_NumCompressedPFs)), px);
}

// ---- intermediate formats ------------------------------------------------------

TEST(IntermediateFormat, Table)
{
    // Pairs a target format and requested type with the layout that pixels must have before
    // encoding. In the EAC rows the requested type decides signed or unsigned, but the channels
    // stay 16-bit normalised even when float or integer is asked for. The other rows ignore the
    // requested type: ETC1 with a signed type still gets unsigned bytes. The last row is an
    // uncompressed target, which gets the same layout as ZELTC1_4.
    struct Case
    {
        uint64_t format;
        EZELTVariableType type;
        uint64_t intermediate;
        EZELTVariableType intermediateType;
    } cases[] = {
        {eZELTPF_ETC1, eZELTVarTypeSignedByteNorm, 0x0008080800626772ULL, eZELTVarTypeUnsignedByteNorm},
        {eZELTPF_RGBE9995, eZELTVarTypeUnsignedByteNorm, 0x0020202000626772ULL, eZELTVarTypeSignedFloat},
        {eZELTPF_EAC_R11, eZELTVarTypeSignedByteNorm, 0x0000001000000072ULL, eZELTVarTypeSignedShortNorm},
        {eZELTPF_EAC_R11, eZELTVarTypeSignedFloat, 0x0000001000000072ULL, eZELTVarTypeSignedShortNorm},
        {eZELTPF_EAC_R11, eZELTVarTypeUnsignedByteNorm, 0x0000001000000072ULL, eZELTVarTypeUnsignedShortNorm},
        {eZELTPF_EAC_R11, eZELTVarTypeUnsignedFloat, 0x0000001000000072ULL, eZELTVarTypeUnsignedShortNorm},
        {eZELTPF_EAC_RG11, eZELTVarTypeSignedInteger, 0x0000101000006772ULL, eZELTVarTypeSignedShortNorm},
        {eZELTPF_EAC_RG11, eZELTVarTypeUnsignedShort, 0x0000101000006772ULL, eZELTVarTypeUnsignedShortNorm},
        {eZELTPF_ZELTC1_4, eZELTVarTypeSignedFloat, 0x0808080861626772ULL, eZELTVarTypeUnsignedByteNorm},
        {eZELTPF_1BPP, eZELTVarTypeUnsignedByteNorm, 0x0808080861626772ULL, eZELTVarTypeUnsignedByteNorm},
        {0x0505060072676CULL, eZELTVarTypeSignedFloat, 0x0808080861626772ULL, eZELTVarTypeUnsignedByteNorm},
    };
    for (const Case& c : cases)
    {
        PixelType out;
        EZELTVariableType outType;
        IntermediateTranscodeFormat(PixelType(c.format), c.type, out, outType);
        // Both results come back through reference arguments. They are not set beforehand, so the
        // call has to fill in both for each row.
        EXPECT_EQ(out.value, c.intermediate) << c.format;
        EXPECT_EQ(outType, c.intermediateType) << c.format << " " << c.type;
    }
}

// ---- codec dispatch through fakes ------------------------------------------------

TEST(CodecDispatch, EncoderArgumentsForEveryFormat)
{
    // One row per dispatch case, giving the arguments the fake must see. The two flags and the
    // number change meaning with the entry point. For ETCCompress, flagA goes with signed types on
    // formats 25 and 26, and flagB with sRGB on 22 and 24; format 6 gets neither, although its row
    // asks for sRGB. A quality of -1 stands in the rows of codecs that get no quality argument.
    struct Case
    {
        uint32_t format;
        EZELTVariableType type;
        EZELTColourSpace space;
        const char* entry;
        bool flagA, flagB;
        uint32_t number;
        int quality;
    } cases[] = {
        {0, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", false, true, 0, 2},
        {1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", true, true, 0, 2},
        {2, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", false, false, 0, 2},
        {3, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", true, false, 0, 2},
        {4, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", false, true, 1, 2},
        {5, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCCompress", false, false, 1, 2},
        {6, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, "ETCCompress", false, false, 6, 2},
        {16, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "YUVCompress", false, false, 16, -1},
        {17, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "YUVCompress", false, false, 17, -1},
        {18, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "OneBPPCompress", false, false, 0, -1},
        {19, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGB9E5Compress", false, false, 0, -1},
        {20, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGBGCompress", false, false, 20, -1},
        {21, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGBGCompress", false, false, 21, -1},
        {22, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, "ETCCompress", false, true, 22, 2},
        {23, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ETCCompress", false, false, 23, 2},
        {24, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, "ETCCompress", false, true, 24, 2},
        {25, eZELTVarTypeSignedByteNorm, eZELTCSpacelRGB, "ETCCompress", true, false, 25, 2},
        {25, eZELTVarTypeUnsignedFloat, eZELTCSpacesRGB, "ETCCompress", false, false, 25, 2},
        {26, eZELTVarTypeSignedFloat, eZELTCSpacelRGB, "ETCCompress", true, false, 26, 2},
    };
    for (const Case& c : cases)
    {
        // Made anew for each row, so that the log holds one call per conversion and a row cannot
        // see the previous one.
        fake_codecs::Scope scope;
        // Large enough that the surface reaches the encoder without being tiled up, and not
        // square, so swapped width and height would show.
        CZELTexture t = rgba8(16, 8);
        ASSERT_TRUE(Transcode(t, PixelType(c.format), c.type, c.space, eZELTCHigh, false)) << c.format;
        ASSERT_EQ(calls().size(), 1u) << c.format;
        const fake_codecs::Call& call = calls()[0];
        EXPECT_EQ(call.entry, c.entry) << c.format;
        EXPECT_EQ(call.width, 16u);
        EXPECT_EQ(call.height, 8u);
        EXPECT_EQ(call.flagA, c.flagA) << c.format;
        EXPECT_EQ(call.flagB, c.flagB) << c.format;
        EXPECT_EQ(call.number, c.number) << c.format;
        EXPECT_EQ(call.quality, c.quality) << c.format;
        EXPECT_EQ(t.getPixelType().value, c.format);
        EXPECT_EQ(t.getColourSpace(), c.space);
        // The buffer must have been resized to exactly what the new format needs for its whole
        // chain.
        EXPECT_EQ(t.getPixelDataSize(), t.getDataSize(-1, true, true));
    }
}

TEST(CodecDispatch, DecoderArgumentsForEveryFormat)
{
    // Here type and colour space belong to the compressed source. Flag positions differ from the
    // encoder table: what ZELTCCompress receives as flagB for formats 0, 1 and 4 goes to
    // ZELTCDecompress as flagA. A signed type sets flagA for format 25 but not for 6 or 24.
    struct Case
    {
        uint32_t format;
        EZELTVariableType type;
        EZELTColourSpace space;
        const char* entry;
        bool flagA, flagB;
        uint32_t number;
    } cases[] = {
        {0, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", true, false, 0},
        {1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", true, false, 0},
        {2, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", false, false, 0},
        {3, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", false, false, 0},
        {4, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", true, false, 1},
        {5, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ZELTCDecompress", false, false, 1},
        {6, eZELTVarTypeSignedByteNorm, eZELTCSpacesRGB, "ETCDecompress", false, false, 6},
        {16, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "YUVDecompress", false, false, 16},
        {17, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "YUVDecompress", false, false, 17},
        {18, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "OneBPPDecompress", false, false, 0},
        {19, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGB9E5Decompress", false, false, 0},
        {20, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGBGDecompress", false, false, 20},
        {21, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "RGBGDecompress", false, false, 21},
        {22, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB, "ETCDecompress", false, true, 22},
        {23, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ETCDecompress", false, false, 23},
        {24, eZELTVarTypeSignedByteNorm, eZELTCSpacesRGB, "ETCDecompress", false, true, 24},
        {25, eZELTVarTypeSignedByteNorm, eZELTCSpacesRGB, "ETCDecompress", true, false, 25},
        {26, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, "ETCDecompress", false, false, 26},
    };
    for (const Case& c : cases)
    {
        fake_codecs::Scope scope;
        CZELTexture t = makeTexture(PixelType(c.format), c.type, 16, 8, pattern(64), 1, 1, 1, 1, c.space);
        // Called directly instead of through Transcode, so the texture stops in the intermediate
        // layout and can be examined there.
        uint32_t total = DecompressNonTrivial(t);
        ASSERT_EQ(calls().size(), 1u) << c.format;
        const fake_codecs::Call& call = calls()[0];
        EXPECT_EQ(call.entry, c.entry) << c.format;
        EXPECT_EQ(call.width, 16u);
        EXPECT_EQ(call.height, 8u);
        EXPECT_EQ(call.flagA, c.flagA) << c.format;
        EXPECT_EQ(call.flagB, c.flagB) << c.format;
        EXPECT_EQ(call.number, c.number) << c.format;
        PixelType intermediate;
        EZELTVariableType intermediateType;
        // Uses the type from the row, not from the texture, because decoding has already replaced
        // the texture's own channel type.
        IntermediateTranscodeFormat(PixelType(c.format), c.type, intermediate, intermediateType);
        EXPECT_EQ(t.getPixelType(), intermediate) << c.format;
        EXPECT_EQ(t.getChannelType(), intermediateType) << c.format;
        EXPECT_EQ(total, t.getDataSize(-1, true, true)) << c.format;
    }
}

TEST(CodecDispatch, SmallSurfaceIsTiledBeforeEncoding)
{
    fake_codecs::Scope scope;
    CZELTexture t = rgba8(4, 4);
    // Must be copied before the call, which replaces the texture's data.
    const std::vector<uint8_t> src = bytesOf(t);
    ASSERT_TRUE(transcode(t, PixelType(eZELTPF_ZELTC1_4)));
    ASSERT_EQ(calls().size(), 1u);
    const fake_codecs::Call& call = calls()[0];
    EXPECT_EQ(call.width, 8u);
    EXPECT_EQ(call.height, 8u);
    ASSERT_EQ(call.source.size(), 8u * 8u * 4u);
    // Source coordinates wrap at 4 in both directions, so pixel (5, 6) of the encoder's input must
    // equal pixel (1, 2) of the texture.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(call.source[(y * 8 + x) * 4 + c], src[((y % 4) * 4 + (x % 4)) * 4 + c]);
    // The stored size follows the enlarged 8x8 surface at 4 bits per pixel, although the texture
    // itself is 4x4.
    EXPECT_EQ(t.getDataSize(-1, true, true), 32u);
    EXPECT_EQ(bytesOf(t), std::vector<uint8_t>(32, 0x5A));
}

TEST(CodecDispatch, SmallSurfaceIsDecodedIntoScratch)
{
    fake_codecs::Scope scope;
    CZELTexture t = makeTexture(PixelType(eZELTPF_ETC1), eZELTVarTypeUnsignedByteNorm, 2, 2, pattern(8));
    ASSERT_TRUE(transcode(t, kRGBA8));
    ASSERT_EQ(calls().size(), 1u);
    // Unlike the encoder, the decoder is told the true size. Its output is still a whole 4x4 block
    // of 48 bytes, while the 2x2 surface holds 12 in the rgb layout, so decoding straight into the
    // texture would overrun it.
    EXPECT_EQ(calls()[0].width, 2u);
    EXPECT_EQ(calls()[0].height, 2u);
    // The first four rgb pixels of the decoded block, made opaque RGBA.
    std::vector<uint8_t> block(48);
    // Rebuilds what the fake decoder writes, so the expected pixels can be taken from it. Alpha
    // becomes 255 because the ETC1 intermediate has no alpha channel.
    fake_codecs::fillPattern(block.data(), block.size());
    std::vector<uint8_t> expected;
    for (int p = 0; p < 4; ++p)
        expected.insert(expected.end(), {block[p * 3], block[p * 3 + 1], block[p * 3 + 2], 255});
    EXPECT_EQ(bytesOf(t), expected);
}

TEST(CodecDispatch, EverySurfaceIsEncodedAndTotalsMatch)
{
    fake_codecs::Scope scope;
    // 2 members, 6 faces, 3 levels: 8x4, 4x2, 2x1.
    CZELTexture t = rgba8(8, 4, {}, 3, 2, 6);
    // Replaces the helper's top-level pattern with one that covers all 36 surfaces, so that a
    // mix-up between levels shows in the bytes. The copy below keeps the source for comparison
    // after the conversion.
    std::vector<uint8_t> data = pattern(t.getPixelDataSize());
    memcpy(t.getDataPtr(0, 0, 0), data.data(), data.size());
    CZELTexture copy(t);
    ASSERT_TRUE(transcode(t, PixelType(eZELTPF_RGBG8888)));
    ASSERT_EQ(calls().size(), 36u);
    // Member outermost, then face, then level.
    EXPECT_EQ(calls()[0].width, 8u);
    EXPECT_EQ(calls()[1].width, 4u);
    EXPECT_EQ(calls()[2].width, 2u);
    EXPECT_EQ(calls()[3].width, 8u);
    // The arguments are level, member and face. Level 2 is 2x1 pixels, hence 8 bytes.
    EXPECT_EQ(calls()[2].source, std::vector<uint8_t>(copy.getDataPtr(2, 0, 0), copy.getDataPtr(2, 0, 0) + 8));
    // The target takes 2 bytes per pixel: 32, 8 and 2 pixels make 64, 16 and 4 bytes, or 1008 in
    // total over 12 faces.
    EXPECT_EQ(t.getPixelDataSize(), 2u * 6u * (64u + 16u + 4u));

    // The log keeps growing under one scope; without clearing it the next count would be 72.
    calls().clear();
    uint32_t decoded = DecompressNonTrivial(t);
    EXPECT_EQ(decoded, 2u * 6u * (128u + 32u + 8u));
    EXPECT_EQ(calls().size(), 36u);
    EXPECT_EQ(t.getPixelType(), kRGBA8);

    calls().clear();
    // Can be called directly because the decode above left the texture in RGBA8, the layout this
    // target wants as input.
    EXPECT_EQ(CompressNonTrivial(t, PixelType(eZELTPF_UYVY), eZELTCFast), 2u * 6u * (64u + 16u + 4u));
    EXPECT_EQ(calls().size(), 36u);
}

TEST(CodecDispatch, OneBitTargetDithersIntensity)
{
    fake_codecs::Scope scope;
    CZELTexture t = rgba8(8, 2);
    ASSERT_TRUE(transcode(t, PixelType(eZELTPF_1BPP), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, true));
    ASSERT_EQ(calls().size(), 1u);
    const std::vector<uint8_t>& src = calls()[0].source;
    // All three colour slots must carry the same value, since one intensity is copied into them
    // before dithering and each then receives the same error. Alpha is not compared.
    for (size_t p = 0; p < src.size(); p += 4)
    {
        EXPECT_EQ(src[p], src[p + 1]);
        EXPECT_EQ(src[p], src[p + 2]);
    }
}

TEST(CodecDispatch, SignedEACValuesReachThePixelEncoderAsSignAndMagnitude)
{
    fake_codecs::Scope scope;
    CZELTexture t = makeTexture(PixelType(eZELTPF_EAC_R11), eZELTVarTypeSignedByteNorm, 4, 4, pattern(8));
    ASSERT_TRUE(transcode(t, PixelType('r', 0, 0, 0, 16, 0, 0, 0), eZELTVarTypeSignedShortNorm));
    const std::vector<uint8_t> out = bytesOf(t);
    // The fake decoder delivers two's complement, where -1 is 0xFFFF. The pixel encoder wants a
    // sign bit plus a 15-bit magnitude, so -1 becomes 0x8001. That form has no room for 32768,
    // which is why the next value saturates.
    EXPECT_EQ(out[0] | (out[1] << 8), 0x8001); // -1
    EXPECT_EQ(out[2] | (out[3] << 8), 0xFFFF); // -32768 saturates to -32767

    // And back: sign and magnitude become two's complement for the encoder.
    calls().clear();
    ASSERT_TRUE(transcode(t, PixelType(eZELTPF_EAC_R11), eZELTVarTypeSignedByteNorm));
    ASSERT_EQ(calls().size(), 1u);
    const std::vector<uint8_t>& src = calls()[0].source;
    EXPECT_EQ(src[0] | (src[1] << 8), 0xFFFF);
    // The saturation is not undone: -32768 came in as 0x8000 and goes back as -32767, which is
    // 0x8001.
    EXPECT_EQ(src[2] | (src[3] << 8), 0x8001);
}

// ---- refusals: the texture is left as it was ------------------------------------------------

TEST(CodecDispatch, RefusalsLeaveTheTextureUnchanged)
{
    fake_codecs::Scope scope;
    CZELTexture t = rgba8(8, 8);
    const Snapshot before = snapshot(t);

    // Encoders and decoders that return an unexpected count.
    for (uint32_t forced : {0u, 1u, 31u, 33u})
    {
        // An 8x8 surface at 4 bits per pixel must yield 32 bytes. 31 and 33 sit on either side of
        // that, so the count has to match exactly; a minimum would not do.
        fake_codecs::forcedResult() = forced;
        EXPECT_FALSE(transcode(t, PixelType(eZELTPF_ZELTC2_4))) << forced;
        EXPECT_EQ(snapshot(t), before);
    }
    // Otherwise the last forced count, 33, would still apply, and the refusals below could come
    // from it instead of from their own causes.
    fake_codecs::forcedResult() = ~0u;

    // Targets without an encoder, including the 0-bit BC6 and BC7.
    for (uint32_t target : {7u, 11u, 14u, 15u, 28u, 0xFFFFFFFFu})
    {
        EXPECT_FALSE(transcode(t, PixelType(target))) << target;
        EXPECT_EQ(snapshot(t), before);
    }

    // Surfaces of depth above 1: codecs see only the first slice.
    CZELTexture volume = rgba8(4, 4, {}, 1, 1, 1, 2);
    const Snapshot volumeBefore = snapshot(volume);
    EXPECT_FALSE(transcode(volume, PixelType(eZELTPF_ETC2_RGBA)));
    EXPECT_EQ(snapshot(volume), volumeBefore);

    CZELTexture etc = makeTexture(PixelType(eZELTPF_ETC1), eZELTVarTypeUnsignedByteNorm, 8, 8, pattern(32));
    const Snapshot etcBefore = snapshot(etc);
    // One byte short of the 192 that an 8x8 surface takes as rgb. The decoder has run by then, so
    // its output must not have reached the texture.
    fake_codecs::forcedResult() = 8 * 8 * 3 - 1;
    EXPECT_FALSE(transcode(etc, kRGBA8));
    EXPECT_EQ(snapshot(etc), etcBefore);
    // The helper reports the same refusal as a count of 0 where Transcode returns false.
    EXPECT_EQ(DecompressNonTrivial(etc), 0u);
    EXPECT_EQ(snapshot(etc), etcBefore);
    fake_codecs::forcedResult() = ~0u;

    // The encoder helper refuses data that is not in the target's intermediate layout.
    CZELTexture packed = makeTexture(kRGB565, eZELTVarTypeUnsignedByteNorm, 4, 4, pattern(32));
    // Transcode would first bring the pixels into the intermediate layout. This helper does not
    // convert, so its caller must have done that, and 5.6.5 data is turned down with the format
    // left alone.
    EXPECT_EQ(CompressNonTrivial(packed, PixelType(eZELTPF_ETC1), eZELTCFast), 0u);
    EXPECT_EQ(packed.getPixelType(), kRGB565);
}

TEST(CodecDispatch, SourcesWithoutDecoderAreRefused)
{
    fake_codecs::Scope scope;
    // Steps through the BC formats by number, relying on their enumerators being consecutive.
    for (uint32_t source = eZELTPF_BC1; source <= eZELTPF_BC7; ++source)
    {
        CZELTexture t = makeTexture(PixelType(source), eZELTVarTypeUnsignedByteNorm, 8, 8, pattern(128));
        if (t.getDataSize(-1, true, true) == 0)
            continue; // BC6 and BC7 have no bits: nothing to convert
        const Snapshot before = snapshot(t);
        EXPECT_FALSE(transcode(t, kRGBA8)) << source;
        EXPECT_EQ(snapshot(t), before);
    }
    // The refusal has to come before any codec is entered, not from a codec's result.
    EXPECT_TRUE(calls().empty());
}

TEST(CodecDispatch, BuiltInEntryPointsComeBackAfterAFake)
{
    // Compares addresses, so it checks which table is active, not whether two tables have equal
    // contents.
    EXPECT_EQ(&GetCodecEntryPoints(), &GetBuiltInCodecEntryPoints());
    {
        // The fakes are in force until the closing brace, where the destructor puts the built-in
        // table back. The other codec tests depend on this to leave nothing behind for the tests
        // that follow.
        fake_codecs::Scope scope;
        EXPECT_NE(&GetCodecEntryPoints(), &GetBuiltInCodecEntryPoints());
    }
    EXPECT_EQ(&GetCodecEntryPoints(), &GetBuiltInCodecEntryPoints());
}
