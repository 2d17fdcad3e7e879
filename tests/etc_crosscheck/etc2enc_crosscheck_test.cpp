// The ETC2 encoders against Mesa's decoder: every encoder's blocks decode in
// Mesa as in our decoder (linear and sRGB), and the errors the exhaustive and
// punch-through encoders return are the errors of Mesa's decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "Codecs/ETC2Encoders.h"
#include "ETCCodec.h"
#include "mesa_decoder.h"

using namespace zeltexture;
using namespace etc_crosscheck;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With this set, the exhaustive T/H test searches 2 blocks instead of 4, and the image codec test
// skips qualities 2 and 3 for the two formats with alpha.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A strip of 4x4 blocks side by side: width 4 * count, height 4.
struct Strip
{
    // The number of blocks; the encoders address block b by its left pixel column, 4 * b, in row
    // 0.
    int count;
    int width;
    // Two separate planes in row order across the whole strip: three bytes per pixel in rgb, one
    // in alpha. Encoders take them as separate pointers, while the decoders return interleaved
    // RGBA.
    std::vector<uint8_t> rgb, alpha;
    // A block has 16 pixels, hence 48 colour bytes and 16 alpha bytes: 24 blocks take 1152 and
    // 384. Alpha starts at 255, so a strip built without alpha can still be handed to an encoder
    // that wants an alpha plane.
    explicit Strip(int n) : count(n), width(4 * n), rgb(static_cast<size_t>(48) * n), alpha(static_cast<size_t>(16) * n, 255) {}
    // Points at the red byte, with green and blue after it. Rows span the strip, not a block: with
    // two blocks the width is 8, and at(5, 1) is byte (8 + 5) * 3 = 39. Needs x below width and y
    // below 4.
    uint8_t* at(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Block b gets one of four contents by b % 4: a colour gradient, two colours in a slanted pattern
// with slight noise, pure noise, or a left and a right half with a vertical slope. The seed fixes
// the sequence of draws, so adding or removing a draw changes the pixels that follow it.
Strip randomStrip(int count, uint32_t seed, bool withAlpha)
{
    Strip s(count);
    std::mt19937 rng(seed);
    for (int b = 0; b < count; ++b)
    {
        const int kind = b % 4;
        int base[3], other[3], dx[3], dy[3];
        for (int k = 0; k < 3; ++k)
        {
            base[k] = rng() % 256;
            other[k] = rng() % 256;
            // The cast comes before the subtraction so that the slope can be negative; the range
            // is -20 to 20.
            dx[k] = static_cast<int>(rng() % 41) - 20;
            dy[k] = static_cast<int>(rng() % 41) - 20;
        }
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                uint8_t* p = s.at(4 * b + x, y);
                for (int k = 0; k < 3; ++k)
                {
                    // The sum is kept in an int because it can leave the byte range: a gradient
                    // adds up to 3 * 20 + 3 * 20 = 120 to the base, so v runs from -120 to 375.
                    int v = kind == 0 ? base[k] + dx[k] * x + dy[k] * y
                            : kind == 1 ? ((x + 2 * y) % 3 ? base[k] : other[k]) + static_cast<int>(rng() % 9) - 4
                            : kind == 2 ? static_cast<int>(rng() % 256)
                                        : (x < 2 ? base[k] : other[k]) + dy[k] * y / 4;
                    // Clamping keeps a gradient flat at the ends of the range; a bare cast would
                    // turn 375 into 119 and put a hard edge there.
                    p[k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
                // Alpha is only ever 0 or 255, which one-bit alpha can hold exactly. By b % 5 a
                // block is fully transparent, fully opaque or mixed, with about one pixel in three
                // transparent. As 4 and 5 share no factor, 20 blocks in a row pair every content
                // with every alpha case.
                if (withAlpha)
                    s.alpha[static_cast<size_t>(y) * s.width + 4 * b + x] =
                        (b % 5 == 0) ? 0 : (b % 5 == 1 ? 255 : ((rng() % 3) ? 255 : 0));
            }
    }
    return s;
}

// ETC blocks are stored with the high byte first whatever the machine's byte order: w1 =
// 0x12345678 becomes 12 34 56 78, followed by w2. The cast drops the bits above the wanted byte.
void appendBlock(std::vector<uint8_t>& out, unsigned w1, unsigned w2)
{
    for (unsigned word : {w1, w2})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(word >> shift));
}

std::vector<uint8_t> ourDecode(uint32_t format, int width, int height, const std::vector<uint8_t>& blocks)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // The decoder's return value must match the RGBA buffer it was given. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(ETCDecompress(blocks.data(), out.data(), w, h, format, false, false), out.size());
    return out;
}

// These values are passed to Mesa as they are, so they must stay equal to the GL enumerants for
// the sRGB formats.
constexpr GLenum kSRGB8_ETC2 = 0x9275;
constexpr GLenum kSRGB8_PUNCHTHROUGH_ALPHA1_ETC2 = 0x9277;
constexpr GLenum kSRGB8_ALPHA8_ETC2_EAC = 0x9279;

// The sRGB and linear enumerants describe the same block bits. Every format other than the two
// with alpha falls to plain ETC2 RGB, so a new format needs its own case or Mesa would read its
// blocks as the wrong kind.
GLenum glFormat(uint32_t format, bool srgb)
{
    switch (format)
    {
    case eZELTPF_ETC2_RGBA: return srgb ? kSRGB8_ALPHA8_ETC2_EAC : GL_COMPRESSED_RGBA8_ETC2_EAC;
    case eZELTPF_ETC2_RGB_A1:
        return srgb ? kSRGB8_PUNCHTHROUGH_ALPHA1_ETC2 : GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2;
    default: return srgb ? kSRGB8_ETC2 : GL_COMPRESSED_RGB8_ETC2;
    }
}

// Mesa's decode through the linear and the sRGB enumerant; both must equal ours.
std::vector<uint8_t> checkedMesaDecode(uint32_t format, int width, int height, const std::vector<uint8_t>& blocks,
                                       const char* what)
{
    // One decode of ours serves both comparisons, since our decoder is not told about sRGB.
    const std::vector<uint8_t> ours = ourDecode(format, width, height, blocks);
    std::vector<uint8_t> linear;
    for (bool srgb : {false, true})
    {
        // Declared outside the inner scope so that the pixels outlive it, while the pause covers
        // nothing but Mesa's decode.
        std::vector<uint8_t> theirs;
        {
            // Mesa keeps a few bytes per sRGB upload for good; they are not ours.
            LeakCheckPause pause;
            theirs = mesa().decode(glFormat(format, srgb), width, height, blocks, GL_RGBA, GL_UNSIGNED_BYTE, 4);
        }
        // An empty result is reported apart from a mismatch. The function still returns it, so a
        // caller that indexes the pixels has to test for empty first.
        EXPECT_FALSE(theirs.empty()) << what;
        // Comparing to a bool makes a failure print the label and the colour space instead of two
        // whole images.
        EXPECT_TRUE(theirs == ours) << what << (srgb ? " (sRGB)" : " (linear)");
        if (!srgb)
            linear = theirs;
    }
    return linear;
}

// Squared RGB error of block b of a Mesa RGBA decode, over the pixels whose
// alpha in `alpha` is above 128 (all when alpha is null).
unsigned blockError(Strip& s, const std::vector<uint8_t>& rgba, int b, const std::vector<uint8_t>* alpha,
                    bool perceptual = false)
{
    // The total fits 32 bits in both forms. The plain maximum is 16 * 3 * 255 * 255 = 3121200; the
    // perceptual weights add up to 1000, which gives 16 * 1000 * 255 * 255 = 1040400000.
    unsigned e = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 4 * b; x < 4 * b + 4; ++x)
        {
            // One pixel number serves both layouts: times 3 in the source, times 4 in the decoded
            // RGBA.
            const size_t i = static_cast<size_t>(y) * s.width + x;
            if (alpha && (*alpha)[i] <= 128)
                continue;
            const int dr = s.rgb[3 * i] - rgba[4 * i], dg = s.rgb[3 * i + 1] - rgba[4 * i + 1],
                      db = s.rgb[3 * i + 2] - rgba[4 * i + 2];
            // A negative difference turns into a large unsigned number in the first product, and
            // the second product wraps it back: dr = -2 gives 299 * 4 = 1196.
            e += perceptual ? 299u * dr * dr + 587u * dg * dg + 114u * db * db : unsigned(dr * dr + dg * dg + db * db);
        }
    return e;
}

using Stuff = void (*)(unsigned, unsigned, unsigned&, unsigned&);

TEST(ETC2EncCrosscheck, EveryBlockEncoderDecodesInMesaAsInOurs)
{
    REQUIRE_MESA();
    const int count = 24;
    Strip s = randomStrip(count, 1234, false);
    // The choosing encoders want a buffer for decoded pixels; its contents are not checked,
    // because the comparison uses the packed blocks.
    std::vector<uint8_t> dec(s.rgb.size());
    struct Encoder
    {
        const char* name;
        // std::function gives the lambdas below, each of its own type, one common type to sit in
        // the table.
        std::function<void(int, unsigned&, unsigned&)> encode;
    };
    // Adapts encoders that return a bare mode payload: the encoder fills p1 and p2, then the
    // stuffing function spreads them over a full 64-bit block. The encoder and the stuffing
    // function are captured by value because they are parameters that end with this call; the
    // strip is captured by reference and outlives the table.
    auto payload = [&](auto encoder, Stuff stuff) {
        return [&s, encoder, stuff](int b, unsigned& w1, unsigned& w2) {
            unsigned p1 = 0, p2 = 0;
            encoder(s.rgb.data(), s.width, 4 * b, 0, p1, p2);
            stuff(p1, p2, w1, w2);
        };
    };
    // Each payload encoder must be paired with the stuffing function of its mode: 57 bits for
    // planar, 59 for T, 58 for H. A wrong pair would produce a block that decodes as something
    // else.
    const std::vector<Encoder> encoders = {
        {"fast choice",
         [&](int b, unsigned& w1, unsigned& w2) {
             compressBlockETC2Fast(s.rgb.data(), s.alpha.data(), dec.data(), s.width, 4, 4 * b, 0, w1, w2,
                                   eZELTPF_ETC2_RGB);
         }},
        {"fast perceptual choice",
         [&](int b, unsigned& w1, unsigned& w2) {
             compressBlockETC2FastPerceptual(s.rgb.data(), dec.data(), s.width, 4 * b, 0, w1, w2);
         }},
        {"planar", payload(compressBlockPlanar57, stuff57bits)},
        {"T fastest", payload(compressBlockTHUMB59TFastest, stuff59bits)},
        {"T fastest perceptual", payload(compressBlockTHUMB59TFastestPerceptual1000, stuff59bits)},
        {"T fast", payload(compressBlockTHUMB59TFast, stuff59bits)},
        {"H fastest", payload(compressBlockTHUMB58HFastest, stuff58bits)},
        {"H fastest perceptual", payload(compressBlockTHUMB58HFastestPerceptual1000, stuff58bits)},
        {"H fast", payload(compressBlockTHUMB58HFast, stuff58bits)},
    };
    for (const Encoder& e : encoders)
    {
        // Blocks are appended from left to right, so block b of the stream covers columns 4 * b to
        // 4 * b + 3 of the decoded strip.
        std::vector<uint8_t> blocks;
        for (int b = 0; b < count; ++b)
        {
            unsigned w1 = 0, w2 = 0;
            e.encode(b, w1, w2);
            appendBlock(blocks, w1, w2);
        }
        checkedMesaDecode(eZELTPF_ETC2_RGB, s.width, 4, blocks, e.name);
    }
}

TEST(ETC2EncCrosscheck, ExhaustiveErrorsAreMesasErrors)
{
    REQUIRE_MESA();
    // Four blocks hold each kind of content once; two hold just the gradient and the two-colour
    // pattern.
    const int count = kSanitized ? 2 : 4;
    Strip s = randomStrip(count, 99, false);
    // Built once and lent by pointer to every search in this test, so it has to stay alive until
    // the last one.
    ETC2SearchTables tables;
    ASSERT_TRUE(tables.valid());
    std::vector<uint8_t> dec(s.rgb.size());
    // Variants 0 and 1 are T mode, 2 and 3 are H mode; the odd ones use the perceptual error.
    for (int variant = 0; variant < 4; ++variant)
    {
        const bool perceptual = variant % 2 == 1;
        const bool tMode = variant < 2;
        std::vector<uint8_t> blocks;
        std::vector<unsigned> returned;
        for (int b = 0; b < count; ++b)
        {
            // Kind 2 (noise) costs most; search it with a bound from the fast choice.
            unsigned p1 = 0, p2 = 0, w1 = 0, w2 = 0;
            // These equal the largest errors blockError can give for a block, with weights and
            // without, so neither bound is below an error that a block can reach.
            const unsigned bound = perceptual ? 1040400000u : 3121200u;
            unsigned e;
            if (tMode)
                e = perceptual ? compressBlockTHUMB59TExhaustivePerceptual(s.rgb.data(), s.width, 4 * b, 0, p1, p2, bound, &tables)
                               : compressBlockTHUMB59TExhaustive(s.rgb.data(), s.width, 4 * b, 0, p1, p2, bound, &tables);
            else
                e = perceptual ? compressBlockTHUMB58HExhaustivePerceptual(s.rgb.data(), s.width, 4 * b, 0, p1, p2, bound, &tables)
                               : compressBlockTHUMB58HExhaustive(s.rgb.data(), s.width, 4 * b, 0, p1, p2, bound, &tables);
            (tMode ? stuff59bits : stuff58bits)(p1, p2, w1, w2);
            appendBlock(blocks, w1, w2);
            returned.push_back(e);
        }
        const std::vector<uint8_t> theirs = checkedMesaDecode(eZELTPF_ETC2_RGB, s.width, 4, blocks, "exhaustive T/H");
        // The failure is already recorded; going on would index into an empty vector.
        if (theirs.empty())
            continue;
        // The test is for equality, not for a small error: the error an encoder returns must be
        // the one Mesa's pixels really have, with the same weights.
        for (int b = 0; b < count; ++b)
            EXPECT_EQ(blockError(s, theirs, b, nullptr, perceptual), returned[b]) << "variant " << variant << " block " << b;
    }

    // The exhaustive choices decode alike too.
    for (bool perceptual : {false, true})
    {
        // Here the encoder picks among modes and writes finished block words, so no stuffing
        // follows and only the decoded pixels are compared.
        std::vector<uint8_t> blocks;
        for (int b = 0; b < count; ++b)
        {
            unsigned w1 = 0, w2 = 0;
            if (perceptual)
                compressBlockETC2ExhaustivePerceptual(s.rgb.data(), dec.data(), s.width, 4 * b, 0, w1, w2, &tables);
            else
                compressBlockETC2Exhaustive(s.rgb.data(), dec.data(), s.width, 4 * b, 0, w1, w2, &tables);
            appendBlock(blocks, w1, w2);
        }
        checkedMesaDecode(eZELTPF_ETC2_RGB, s.width, 4, blocks, "exhaustive choice");
    }
}

TEST(ETC2EncCrosscheck, PunchThroughErrorsAreMesasErrors)
{
    REQUIRE_MESA();
    // More than the 20 blocks after which the pairing of content and alpha repeats, so every pair
    // occurs.
    const int count = 30;
    Strip s = randomStrip(count, 4321, true);
    std::vector<uint8_t> dec(s.rgb.size());
    for (int variant = 0; variant < 5; ++variant)
    {
        std::vector<uint8_t> blocks;
        std::vector<unsigned> returned;
        for (int b = 0; b < count; ++b)
        {
            unsigned w1 = 0, w2 = 0, p1 = 0, p2 = 0;
            double e = 0;
            switch (variant)
            {
            // The differential encoder writes finished block words, unlike the T and H encoders
            // below, whose payload still has to be stuffed.
            case 0: e = compressBlockDifferentialWithAlpha(true, s.rgb.data(), s.alpha.data(), s.width, 4 * b, 0, w1, w2); break;
            case 1:
            {
                // The opaque form is meant for blocks without transparent pixels.
                std::vector<uint8_t> opaque(s.alpha.size(), 255);
                e = compressBlockDifferentialWithAlpha(false, s.rgb.data(), opaque.data(), s.width, 4 * b, 0, w1, w2);
                break;
            }
            case 2:
                e = compressBlockTHUMB59TAlpha(s.rgb.data(), s.alpha.data(), s.width, 4 * b, 0, p1, p2);
                // In this format the bit that plain ETC2 uses as the differential flag marks a
                // block as opaque. This stuffing leaves it clear, so the block can hold
                // transparent pixels.
                stuff59bitsDiffFalse(p1, p2, w1, w2);
                break;
            case 3:
                e = compressBlockTHUMB58HAlpha(s.rgb.data(), s.alpha.data(), s.width, 4 * b, 0, p1, p2);
                stuff58bitsDiffFalse(p1, p2, w1, w2);
                break;
            default:
                compressBlockETC2Fast(s.rgb.data(), s.alpha.data(), dec.data(), s.width, 4, 4 * b, 0, w1, w2,
                                      eZELTPF_ETC2_RGB_A1);
                break;
            }
            appendBlock(blocks, w1, w2);
            // The default variant leaves e at 0. Its entry is not compared and just keeps the
            // index equal to the block number.
            returned.push_back(static_cast<unsigned>(e));
        }
        const std::vector<uint8_t> theirs = checkedMesaDecode(eZELTPF_ETC2_RGB_A1, s.width, 4, blocks, "punch-through");
        if (theirs.empty())
            continue;
        for (int b = 0; b < count; ++b)
        {
            if (variant < 4)
            {
                // Variant 1 was encoded as fully opaque, so all 16 pixels count; the others count
                // only pixels that are not transparent.
                EXPECT_EQ(blockError(s, theirs, b, variant == 1 ? nullptr : &s.alpha), returned[b])
                    << "variant " << variant << " block " << b;
            }
            // Alpha follows the source exactly; transparent pixels are black.
            for (int y = 0; y < 4; ++y)
                for (int x = 4 * b; x < 4 * b + 4; ++x)
                {
                    const size_t i = static_cast<size_t>(y) * s.width + x;
                    if (variant == 1)
                        EXPECT_EQ(theirs[4 * i + 3], 255);
                    else
                    {
                        // Exact equality is possible because the strip's alpha is only 0 or 255.
                        EXPECT_EQ(theirs[4 * i + 3], s.alpha[i]) << "variant " << variant << " pixel " << i;
                        if (s.alpha[i] == 0)
                        {
                            // The OR of the three colour bytes is zero only when each of them is
                            // zero.
                            EXPECT_EQ(theirs[4 * i] | theirs[4 * i + 1] | theirs[4 * i + 2], 0);
                        }
                    }
                }
        }
    }
}

// Whole surfaces through the image codec, every format and quality.
TEST(ETC2EncCrosscheck, ImageCodecOutputDecodesInMesaAsInOurs)
{
    REQUIRE_MESA();
    for (uint32_t format : {eZELTPF_ETC2_RGB, eZELTPF_ETC2_RGBA, eZELTPF_ETC2_RGB_A1})
        for (int quality = 0; quality < 4; ++quality)
        {
            if (kSanitized && quality >= 2 && format != eZELTPF_ETC2_RGB)
                continue;
            // The two higher qualities get 8x4 pixels, 2 blocks, where the lower ones get 32x12,
            // 24 blocks.
            const int w = quality >= 2 ? 8 : 32, h = quality >= 2 ? 4 : 12;
            std::vector<uint8_t> src(static_cast<size_t>(w) * h * 4);
            // Each pair of format and quality has its own seed, so its picture does not depend on
            // the cases run before it.
            std::mt19937 rng(format * 10 + quality);
            for (size_t i = 0; i < src.size(); ++i)
            {
                // Byte i belongs to pixel i / 4 and channel i % 4. With w = 32, byte 133 is
                // channel 1 of pixel 33, at x = 1, y = 1, and its value lies between 9 + 13 + 50 =
                // 72 and 79.
                const size_t x = i / 4 % w, y = i / 4 / w, k = i % 4;
                src[i] = static_cast<uint8_t>(k == 3 ? ((rng() % 2) ? 255 : rng() % 256)
                                                     : (x * 9 + y * 13 + k * 50 + rng() % 8) % 256);
            }
            const uint32_t uw = w, uh = h;
            // The call without an output buffer supplies the size for the vector, and the second
            // call must report the same size: 32x12 in an 8-byte format is 24 blocks, 192 bytes.
            std::vector<uint8_t> blocks(ETCCompress(src.data(), nullptr, uw, uh, quality, format, false, false));
            ASSERT_EQ(ETCCompress(src.data(), blocks.data(), uw, uh, quality, format, false, false), blocks.size());
            checkedMesaDecode(format, w, h, blocks, "image codec");
        }
}
} // namespace
