/*
 * Checks how channels are copied between textures and set to constants, down to the exact stored
 * numbers. Tests build tiny textures with the pixelconv_util.h helpers, call CopyChannels,
 * SetChannels or SetChannelsFloat, and then read the raw storage back. Copies between channel
 * types rescale the value, whereas setting a channel stores the number unscaled. Refused calls are
 * checked for their return value, and for the size mismatch also for an untouched destination. The
 * last test covers the index assertion of Pixel itself.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ZELTChannelOps.h"
#include "pixelconv_util.h"

using namespace zeltexture;
using namespace pixelconv_test;

namespace
{
// T has to match the texture's channel type, because the cast checks nothing. The result points
// into the texture, so writing through it sets up test input directly.
template <typename T>
Pixel<T>* pixels(CZELTexture& t, uint32_t level = 0, uint32_t member = 0, uint32_t face = 0)
{
    return reinterpret_cast<Pixel<T>*>(t.getDataPtr(level, member, face));
}

// Short names keep the channel lists below readable. X is accepted both as a source and as a
// destination, and NamesXAndSkippedEntries shows that it then addresses the fourth channel.
const EChannelName R = eRed, G = eGreen, B = eBlue, A = eAlpha, L = eLuminance, I = eIntensity, X = eUnspecified;
} // namespace

TEST(CopyChannels, SwapsRedAndBlueInPlaceOnEverySurface)
{
    CZELTexture t = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 4, 2, {}, 2, 2, 6);
    std::vector<uint8_t> before = pattern(t.getPixelDataSize());
    memcpy(t.getDataPtr(0, 0, 0), before.data(), before.size());
    // Source and destination are the same texture, so both entries must read the pixel as it was
    // before the call. Writing red first and then reading it back for blue would leave both
    // channels with the old blue.
    const EChannelName dst[2] = {R, B}, src[2] = {B, R};
    ASSERT_TRUE(CopyChannels(t, t, 2, dst, src));
    const uint8_t* after = t.getDataPtr(0, 0, 0);
    // Stepping 4 bytes through the whole pixel data visits the pixels of each level, member and
    // face, so a surface left out of the swap would show up.
    for (size_t p = 0; p < before.size(); p += 4)
    {
        EXPECT_EQ(after[p], before[p + 2]);
        EXPECT_EQ(after[p + 1], before[p + 1]);
        EXPECT_EQ(after[p + 2], before[p]);
        EXPECT_EQ(after[p + 3], before[p + 3]);
    }
}

TEST(CopyChannels, LuminanceIntoRGBUsesUnchangedPixel)
{
    CZELTexture t = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 1, 1, {100, 200, 50, 9});
    // The three entries must use the luminance of the original pixel, which is 167. If green were
    // computed after red had been raised from 100 to 167, its luminance would come out higher.
    // Alpha 9 is not named and stays.
    const EChannelName dst[3] = {R, G, B}, src[3] = {L, L, L};
    ASSERT_TRUE(CopyChannels(t, t, 3, dst, src));
    EXPECT_EQ(bytesOf(t), (std::vector<uint8_t>{167, 167, 167, 9}));

    // Intensity is the plain mean of the three colours: (100 + 200 + 51) / 3 = 117.
    CZELTexture u = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 1, 1, {100, 200, 51, 9});
    const EChannelName one[1] = {R}, intensity[1] = {I};
    ASSERT_TRUE(CopyChannels(u, u, 1, one, intensity));
    EXPECT_EQ(bytesOf(u)[0], 117);
}

// Each source type into each destination type: the 16 kernels.
TEST(CopyChannels, ConversionKernels)
{
    // Each case copies red from one texture to another; in and out are the stored numbers, not
    // normalised values. Widening from 8 to 16 bits multiplies by 257, so 128 becomes 32896.
    // Narrowing truncates: 65534 / 257 is just under 255 and gives 254, and 256 gives 0.
    struct Case
    {
        // A copy between equal integer types is not always bit-exact: 16-bit 259 arrives as 258,
        // and 32-bit 16777217 arrives as 16777216, the nearest value a float can hold. The 8-bit
        // case keeps its 77.
        EZELTVariableType srcType, dstType;
        // Floats outside 0 to 1 wrap instead of being clamped. For bytes, 2.0 x 255 = 510, whose
        // low byte is 254, and -0.5 x 255 truncates to -127, stored as 129. For 16 bits, 2.0 gives
        // 131070, stored as 65534.
        double in, out;
    } cases[] = {
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeUnsignedShortNorm, 255, 65535},
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeUnsignedShortNorm, 128, 32896},
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeUnsignedShortNorm, 1, 257},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeUnsignedByteNorm, 65534, 254},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeUnsignedByteNorm, 257, 1},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeUnsignedByteNorm, 256, 0},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeUnsignedShortNorm, 259, 258},
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeUnsignedByteNorm, 77, 77},
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeUnsignedIntegerNorm, 255, 4294967295.0},
        {eZELTVarTypeSignedFloat, eZELTVarTypeUnsignedIntegerNorm, 1.0, 4294967295.0},
        {eZELTVarTypeSignedFloat, eZELTVarTypeUnsignedIntegerNorm, 0.5, 2147483648.0},
        {eZELTVarTypeSignedFloat, eZELTVarTypeUnsignedByteNorm, 2.0, 254},
        {eZELTVarTypeSignedFloat, eZELTVarTypeUnsignedByteNorm, -0.5, 129},
        {eZELTVarTypeSignedFloat, eZELTVarTypeUnsignedShortNorm, 2.0, 65534},
        {eZELTVarTypeSignedFloat, eZELTVarTypeSignedFloat, 0.3, 0.3},
        {eZELTVarTypeUnsignedByteNorm, eZELTVarTypeSignedFloat, 51, 0.2},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeSignedFloat, 65535, 1.0},
        {eZELTVarTypeUnsignedIntegerNorm, eZELTVarTypeUnsignedByteNorm, 4294967295.0, 255},
        {eZELTVarTypeUnsignedIntegerNorm, eZELTVarTypeSignedFloat, 2147483648.0, 0.5},
        {eZELTVarTypeUnsignedIntegerNorm, eZELTVarTypeUnsignedShortNorm, 4294967295.0, 65535},
        {eZELTVarTypeUnsignedShortNorm, eZELTVarTypeUnsignedIntegerNorm, 65535, 4294967295.0},
        {eZELTVarTypeUnsignedIntegerNorm, eZELTVarTypeUnsignedIntegerNorm, 16777217.0, 16777216.0},
    };
    // The 32-bit integer and float types both take the last branch, because they share one pixel
    // type and differ only in the channel type given to makeTexture.
    auto formatOf = [](EZELTVariableType t) {
        return t == eZELTVarTypeUnsignedByteNorm    ? ZELStandard8PixelType
               : t == eZELTVarTypeUnsignedShortNorm ? ZELStandard16PixelType
                                                    : ZELStandard32PixelType;
    };
    // Writes red of the first pixel in the texture's own storage type with a plain cast, so c.in
    // lands as the raw number and any scaling seen later comes from CopyChannels.
    auto put = [](CZELTexture& t, double v) {
        switch (t.getChannelType())
        {
        case eZELTVarTypeUnsignedByteNorm: t.getDataPtr(0, 0, 0)[0] = (uint8_t)v; break;
        case eZELTVarTypeUnsignedShortNorm: pixels<uint16_t>(t)[0][0] = (uint16_t)v; break;
        case eZELTVarTypeUnsignedIntegerNorm: pixels<uint32_t>(t)[0][0] = (uint32_t)v; break;
        default: pixels<float>(t)[0][0] = (float)v; break;
        }
    };
    auto get = [](CZELTexture& t) -> double {
        switch (t.getChannelType())
        {
        case eZELTVarTypeUnsignedByteNorm: return t.getDataPtr(0, 0, 0)[0];
        case eZELTVarTypeUnsignedShortNorm: return pixels<uint16_t>(t)[0][0];
        case eZELTVarTypeUnsignedIntegerNorm: return pixels<uint32_t>(t)[0][0];
        default: return pixels<float>(t)[0][0];
        }
    };
    for (const Case& c : cases)
    {
        CZELTexture src = makeTexture(formatOf(c.srcType), c.srcType, 1, 1);
        CZELTexture dst = makeTexture(formatOf(c.dstType), c.dstType, 1, 1);
        put(src, c.in);
        const EChannelName r[1] = {R};
        ASSERT_TRUE(CopyChannels(dst, src, 1, r, r));
        // Float results get a tolerance of a few units in the last place, since 51 / 255 = 0.2 has
        // no exact binary form. Integer results must match exactly, or the truncation cases would
        // prove nothing.
        if (c.dstType == eZELTVarTypeSignedFloat)
            EXPECT_FLOAT_EQ((float)get(dst), (float)c.out) << c.srcType << "->" << c.dstType << " " << c.in;
        else
            EXPECT_EQ(get(dst), c.out) << c.srcType << "->" << c.dstType << " " << c.in;
    }
}

TEST(CopyChannels, NamesXAndSkippedEntries)
{
    CZELTexture t = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 1, 1, {10, 20, 30, 40});
    CZELTexture d = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 1, 1, {1, 2, 3, 4});
    // X as a source reads alpha, so red becomes 40. X as a destination writes alpha, which becomes
    // 40 as well, while green and blue keep 2 and 3.
    const EChannelName dst1[2] = {R, X}, src1[2] = {X, A};
    ASSERT_TRUE(CopyChannels(d, t, 2, dst1, src1));
    EXPECT_EQ(bytesOf(d), (std::vector<uint8_t>{40, 2, 3, 40}));

    const EChannelName dst2[4] = {eNoChannel, (EChannelName)8, L, I}, src2[4] = {R, R, R, G};
    ASSERT_TRUE(CopyChannels(d, t, 4, dst2, src2));
    EXPECT_EQ(bytesOf(d), (std::vector<uint8_t>{20, 20, 20, 40}));

    std::vector<uint8_t> before = bytesOf(d);
    // A count of zero is a successful copy of nothing, even though the arrays passed with it hold
    // usable entries.
    ASSERT_TRUE(CopyChannels(d, t, 0, dst2, src2));
    EXPECT_EQ(bytesOf(d), before);
}

TEST(CopyChannels, RefusesMismatchedOrNonStandardTextures)
{
    // The two textures agree in format and in width and height, and differ in the last argument, 1
    // against 2. The refusal has to come before the first write, because b's bytes are compared
    // afterwards.
    CZELTexture a = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 4, 4, pattern(64), 1);
    CZELTexture b = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 4, 4, pattern(64, 7), 2);
    const EChannelName r[1] = {R};
    std::vector<uint8_t> before = bytesOf(b);
    EXPECT_FALSE(CopyChannels(b, a, 1, r, r));
    EXPECT_EQ(bytesOf(b), before);

    // A packed 5-6-5 format is refused even when the texture is copied onto itself.
    CZELTexture c = makeTexture(PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm, 4, 4);
    EXPECT_FALSE(CopyChannels(c, c, 1, r, r));
    // The pixel type is a standard one here, but the channel type is the plain byte, not the
    // normalised one, and that alone is enough for a refusal.
    CZELTexture d = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByte, 4, 4);
    EXPECT_FALSE(CopyChannels(d, a, 1, r, r));
}

TEST(CopyChannels, KernelNullAndEmptySurfaces)
{
    Pixel<uint8_t> p{{1, 2, 3, 4}};
    const EChannelName r[1] = {R};
    const uint32_t one = 1, zero = 0;
    // This is the pointer-level overload, where a null on either side is refused. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // parameters.
    EXPECT_FALSE((CopyChannels<uint8_t, uint8_t>(nullptr, &p, one, one, one, one, r, r)));
    EXPECT_FALSE((CopyChannels<uint8_t, uint8_t>(&p, nullptr, one, one, one, one, r, r)));
    // A zero extent means there is nothing to copy, which counts as success and not as an error.
    EXPECT_TRUE((CopyChannels<uint8_t, uint8_t>(&p, &p, zero, one, one, one, r, r)));
}

TEST(SetChannels, StoresValuesUnscaled)
{
    CZELTexture t = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 2, 2, pattern(16), 2, 1, 6);
    const EChannelName a[1] = {A};
    // 300 does not fit in a byte, so its low 8 bits are stored: 300 - 256 = 44. The loop below
    // starts at byte 3 and steps by 4 to read each alpha.
    const uint32_t v300[1] = {300};
    ASSERT_TRUE(SetChannels(t, 1, a, v300));
    for (size_t p = 3; p < t.getPixelDataSize(); p += 4)
        ASSERT_EQ(t.getDataPtr(0, 0, 0)[p], 44);

    // A float of 1.0 is stored as the number 1 in a byte channel. It is not treated as full scale,
    // which would be 255.
    const float one[1] = {1.0f};
    ASSERT_TRUE(SetChannelsFloat(t, 1, a, one));
    EXPECT_EQ(t.getDataPtr(0, 0, 0)[3], 1);

    CZELTexture f = makeTexture(ZELStandard32PixelType, eZELTVarTypeSignedFloat, 1, 1);
    // Alpha is preset to 0.5 so the test can tell that setting luminance writes the three colours
    // and leaves the fourth channel alone.
    pixels<float>(f)[0][3] = 0.5f;
    const EChannelName l[1] = {L};
    const float v75[1] = {0.75f};
    ASSERT_TRUE(SetChannelsFloat(f, 1, l, v75));
    EXPECT_EQ(pixels<float>(f)[0][0], 0.75f);
    EXPECT_EQ(pixels<float>(f)[0][1], 0.75f);
    EXPECT_EQ(pixels<float>(f)[0][2], 0.75f);
    EXPECT_EQ(pixels<float>(f)[0][3], 0.5f);

    // The integer is converted to float without normalising. 4294967295 has no exact float form
    // and rounds up to 4294967296.
    const uint32_t big[1] = {4294967295u};
    ASSERT_TRUE(SetChannels(f, 1, a, big));
    EXPECT_EQ(pixels<float>(f)[0][3], 4294967296.0f);

    CZELTexture u = makeTexture(ZELStandard32PixelType, eZELTVarTypeUnsignedIntegerNorm, 1, 1);
    // A negative value wraps modulo 2^32 in an unsigned channel, so -1 is expected as 0xFFFFFFFF
    // rather than 0.
    const float neg[1] = {-1.0f};
    ASSERT_TRUE(SetChannelsFloat(u, 1, a, neg));
    EXPECT_EQ(pixels<uint32_t>(u)[0][3], 0xFFFFFFFFu);

    // A three-channel 8-8-8 format is refused too, and so is the default-constructed texture
    // below.
    CZELTexture bad = makeTexture(PixelType('r', 'g', 'b', 0, 8, 8, 8, 0), eZELTVarTypeUnsignedByteNorm, 1, 1);
    EXPECT_FALSE(SetChannels(bad, 1, a, v300));
    CZELTexture empty;
    EXPECT_FALSE(SetChannels(empty, 1, a, v300));
}

TEST(Pixel, ChannelIndexIsChecked)
{
#ifdef NDEBUG
    // With NDEBUG defined, assert expands to nothing and the bad index would not end the process,
    // so the death test cannot run.
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    Pixel<uint8_t> p{{1, 2, 3, 4}};
    EXPECT_EQ(p[3], 4);
    // Volatile hides the constant 4 from the compiler, so the out-of-range index is evaluated at
    // run time and reaches the assertion.
    volatile unsigned int bad = 4;
    // The pattern includes the assertion's text and its place in ZELTPixel.h, so moving or
    // rewording that assert makes this test fail. EXPECT_DEATH runs the access in a child process,
    // and the test program itself survives.
    EXPECT_DEATH((void)p[bad], "ZELTPixel.h:43: .*Assertion `channel<4' failed");
#endif
}
