/*
 * Checks KTX 1.1 reading and writing through CZELTexture from three sides. Textures built in
 * memory are saved and loaded again, saved files are inspected byte by byte at fixed offsets, and
 * hand-built or reference files are loaded and compared with known values. Hand-built files start
 * from one 64-byte header helper, to which a test appends key/value data, then for each level an
 * imageSize and its pixels. Pixel comparisons use the tightly packed form held in memory, so the
 * row padding in a file has to be added on saving and dropped on loading. Tests share no state and
 * work in their own TempDir.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ZELTexture.h"
#include "fileformats_util.h"

using namespace zeltexture;
using namespace fftest;

namespace
{
// Both sides of the tests depend on these twelve bytes: saved files are compared with them, and
// built headers begin with them.
const uint8_t kIdentifier[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Reads past the end give 0xFFFFFFFF instead of touching memory outside the buffer, so a file that
// is too short shows up as a failed comparison. In a 64-byte buffer the last offset that yields
// real data is 60.
uint32_t le32(const std::vector<uint8_t>& b, size_t offset)
{
    return offset + 4 <= b.size() ? ZELTReadLE32(b.data() + offset) : 0xFFFFFFFFu;
}

// A minimal KTX header with no key/value data.
std::vector<uint8_t> ktxHeader(uint32_t internalFormat, uint32_t format, uint32_t type, uint32_t width,
                               uint32_t height, uint32_t depth, uint32_t elements, uint32_t faces, uint32_t mips,
                               uint32_t kvBytes = 0)
{
    // The size is 12 identifier bytes plus 13 fields of 4 bytes, 12 + 52 = 64, so key/value data
    // or the first imageSize starts right after it.
    std::vector<uint8_t> b(64, 0);
    memcpy(b.data(), kIdentifier, 12);
    // Written low byte first this becomes 01 02 03 04, which is how a reader recognises a
    // little-endian file.
    putLE32(b, 12, 0x04030201);
    putLE32(b, 16, type);
    // The type size is fixed at 1, which fits the byte type 0x1401 that the callers pass; a 16-bit
    // type would need another value here.
    putLE32(b, 20, 1);
    putLE32(b, 24, format);
    putLE32(b, 28, internalFormat);
    putLE32(b, 32, format);
    putLE32(b, 36, width);
    putLE32(b, 40, height);
    putLE32(b, 44, depth);
    putLE32(b, 48, elements);
    putLE32(b, 52, faces);
    putLE32(b, 56, mips);
    // Only the length is stated here. The caller has to append that many bytes itself, which lets
    // a test claim a block that is not there.
    putLE32(b, 60, kvBytes);
    return b;
}

// Orientation is not compared, so a test that cares about it must check the axes itself. EXPECT is
// used throughout so that one run reports each property that differs.
void expectSameTexture(const CZELTexture& a, const CZELTexture& b)
{
    EXPECT_EQ(a.getPixelType().value, b.getPixelType().value);
    EXPECT_EQ(a.getChannelType(), b.getChannelType());
    EXPECT_EQ(a.getColourSpace(), b.getColourSpace());
    EXPECT_EQ(a.getWidth(), b.getWidth());
    EXPECT_EQ(a.getHeight(), b.getHeight());
    EXPECT_EQ(a.getDepth(), b.getDepth());
    EXPECT_EQ(a.getNumMIPLevels(), b.getNumMIPLevels());
    EXPECT_EQ(a.getNumArrayMembers(), b.getNumArrayMembers());
    EXPECT_EQ(a.getNumFaces(), b.getNumFaces());
    EXPECT_TRUE(pixelBytes(a) == pixelBytes(b));
    // Two textures without pixels would pass the comparison above, so this makes sure that there
    // was something to compare.
    EXPECT_FALSE(pixelBytes(a).empty());
}

struct RoundTripCase
{
    const char* name;
    // Holds either a channel layout packed by PF or, for compressed formats, a plain format number
    // such as 6 in the etc1 row.
    uint64_t pf;
    // The rows below are filled by position, so these fields must keep this order. It is also the
    // order in which makeTexture takes them.
    uint32_t width, height, depth, mips, members, faces;
    EZELTVariableType ct;
    EZELTColourSpace cs;
};

// Several sizes are picked for their row padding: 270 rgb8 pixels take 810 bytes and are stored as
// 812, and 3 pixels of rgb565 take 6 and are stored as 8. The etc1 row goes from 16 x 8 down to 1
// x 1, so its last three levels are smaller than a 4 x 4 block.
const RoundTripCase kRoundTrips[] = {
    {"rgba8 srgb mips", PF("rgba", 8, 8, 8, 8), 37, 19, 1, 6, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB},
    {"rgb8 270 wide", PF("rgb", 8, 8, 8), 270, 7, 1, 3, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"r8 cube 1x1", PF("r", 8), 1, 1, 1, 1, 1, 6, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"rgb8 cube mips", PF("rgb", 8, 8, 8), 5, 5, 1, 3, 1, 6, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"rgba16f array", PF("rgba", 16, 16, 16, 16), 9, 3, 1, 2, 3, 1, eZELTVarTypeSignedFloat, eZELTCSpacelRGB},
    {"la8 volume", PF("la", 8, 8), 3, 5, 4, 2, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"l8 odd", PF("l", 8), 7, 3, 1, 1, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"rgb565 odd", PF("rgb", 5, 6, 5), 3, 3, 1, 2, 1, 1, eZELTVarTypeUnsignedShortNorm, eZELTCSpacelRGB},
    {"r32ui", PF("r", 32), 5, 2, 1, 1, 1, 1, eZELTVarTypeUnsignedInteger, eZELTCSpacelRGB},
    {"etc1 mips", 6, 16, 8, 1, 5, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"bc2 cube array", 9, 8, 8, 1, 2, 2, 6, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
    {"etc2 srgb", 22, 12, 4, 1, 1, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB},
    {"zeltc1 4bpp", 3, 8, 8, 1, 1, 1, 1, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB},
};
} // namespace

TEST(KTXFile, RoundTrips)
{
    TempDir dir;
    // Each row gets its own seed, 1 for the first and 13 for the last.
    uint32_t seed = 1;
    for (const RoundTripCase& c : kRoundTrips)
    {
        SCOPED_TRACE(c.name);
        CZELTexture original =
            makeTexture(c.pf, c.width, c.height, c.depth, c.mips, c.members, c.faces, c.ct, c.cs, seed++);
        // No vertical flag is set, so the Y axis must come back as down, while left and out must
        // survive as the two values that differ from the defaults.
        original.setOrientation((EZELTOrientation)(eZELTOrientLeft | eZELTOrientOut));
        const std::string path = dir.path("t.ktx");
        // A failed save ends the whole test, since loading would then see no file or the one left
        // by the previous row under the same name.
        ASSERT_TRUE(original.saveFile(path.c_str()));
        CZELTexture loaded(path.c_str());
        expectSameTexture(original, loaded);
        EXPECT_EQ(loaded.getOrientation(eZELTAxisX), eZELTOrientLeft);
        EXPECT_EQ(loaded.getOrientation(eZELTAxisY), eZELTOrientDown);
        EXPECT_EQ(loaded.getOrientation(eZELTAxisZ), eZELTOrientOut);
    }
}

TEST(KTXFile, WriterHeaderAndImageSizes)
{
    TempDir dir;
    // 256 halves to 1 in eight steps, hence 9 levels. With 4 bytes per pixel no row needs padding,
    // so the in-memory size of a level equals its imageSize.
    CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 256, 256, 1, 9);
    const std::string path = dir.path("a.ktx");
    ASSERT_TRUE(t.saveFile(path.c_str()));
    std::vector<uint8_t> f = readFile(path);
    // The header must be complete before memcmp reads from the buffer.
    ASSERT_GE(f.size(), 64u);
    EXPECT_EQ(memcmp(f.data(), kIdentifier, 12), 0);
    EXPECT_EQ(le32(f, 12), 0x04030201u);
    EXPECT_EQ(le32(f, 16), 0x1401u); // type
    EXPECT_EQ(le32(f, 20), 1u);      // type size
    EXPECT_EQ(le32(f, 24), 0x1908u); // format
    EXPECT_EQ(le32(f, 28), 0x8058u); // internal format
    EXPECT_EQ(le32(f, 32), 0x1908u); // base internal format
    EXPECT_EQ(le32(f, 36), 256u);
    EXPECT_EQ(le32(f, 40), 256u);
    // A plain 2D texture stores 0 for depth and for array elements, although the texture object
    // counts one of each. Faces and MIP levels are stored as their real counts.
    EXPECT_EQ(le32(f, 44), 0u);
    EXPECT_EQ(le32(f, 48), 0u);
    EXPECT_EQ(le32(f, 52), 1u);
    EXPECT_EQ(le32(f, 56), 9u);
    // No orientation metadata writes "S=r,T=d,R=i".
    const uint32_t kv = le32(f, 60);
    // The block is a 4-byte size, 27 bytes of pair and 1 byte of padding. The 27 are 14 + 1 for
    // the key with its terminator and 11 + 1 for the value, so the key starts at 64 + 4 = 68 and
    // the value at 68 + 15 = 83.
    EXPECT_EQ(kv, 32u);
    EXPECT_EQ(le32(f, 64), 27u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 68)), "KTXOrientation");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 83)), "S=r,T=d,R=i");
    // Walks the levels as a reader would: each imageSize tells where the next one lies.
    size_t pos = 64 + kv;
    for (uint32_t m = 0; m < 9; ++m)
    {
        EXPECT_EQ(le32(f, pos), t.getDataSize((int32_t)m, true, true)) << m;
        pos += 4 + t.getDataSize((int32_t)m, true, true);
    }
    // Ending exactly at the file size shows that nothing follows the last level and that no bytes
    // were slipped in between levels.
    EXPECT_EQ(pos, f.size());
}

TEST(KTXFile, OrientationKeyValue)
{
    TempDir dir;
    CZELTexture t = makeTexture(PF("r", 8), 4, 4);
    t.setOrientation((EZELTOrientation)(eZELTOrientLeft | eZELTOrientUp));
    const std::string path = dir.path("o.ktx");
    ASSERT_TRUE(t.saveFile(path.c_str()));
    std::vector<uint8_t> f = readFile(path);
    EXPECT_EQ(le32(f, 60), 32u);
    EXPECT_EQ(le32(f, 64), 27u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 83)), "S=l,T=u,R=i");
    // The pair occupies offsets 68 to 94, so offset 95 is the byte that brings the block to a
    // multiple of 4.
    EXPECT_EQ(f[95], 0); // one padding byte
    CZELTexture back(path.c_str());
    // The axes are read one by one and joined again. Left and up supply the bits of 3, while the
    // unset depth axis reads as in and adds nothing.
    EXPECT_EQ(back.getOrientation(eZELTAxisX) | back.getOrientation(eZELTAxisY) | back.getOrientation(eZELTAxisZ),
              3);
}

TEST(KTXFile, RowsArePaddedToFourBytes)
{
    TempDir dir;
    // A row is 270 * 3 = 810 bytes, two short of a multiple of 4, so it has to be stored as 812.
    CZELTexture t = makeTexture(PF("rgb", 8, 8, 8), 270, 3);
    const std::string path = dir.path("p.ktx");
    ASSERT_TRUE(t.saveFile(path.c_str()));
    std::vector<uint8_t> f = readFile(path);
    const size_t start = 64 + le32(f, 60);
    // The stated size includes the padding: 812 * 3 = 2436, not 810 * 3 = 2430.
    EXPECT_EQ(le32(f, start), 812u * 3u);
    // Has to stop the test on a mismatch, because the loop below indexes the buffer on the
    // strength of this size.
    ASSERT_EQ(f.size(), start + 4 + 812 * 3);
    const uint8_t* src = t.getDataPtr(0, 0, 0);
    for (size_t row = 0; row < 3; ++row)
    {
        // Source rows lie 810 bytes apart in memory but 812 apart in the file, hence the two
        // different strides. The two bytes left over in each file row must be zero.
        EXPECT_EQ(memcmp(f.data() + start + 4 + row * 812, src + row * 810, 810), 0) << row;
        EXPECT_EQ(f[start + 4 + row * 812 + 810], 0);
        EXPECT_EQ(f[start + 4 + row * 812 + 811], 0);
    }
}

TEST(KTXFile, CubeOfOneBytePixels)
{
    TempDir dir;
    CZELTexture t = makeTexture(PF("r", 8), 1, 1, 1, 1, 1, 6);
    const std::string path = dir.path("c.ktx");
    ASSERT_TRUE(t.saveFile(path.c_str()));
    std::vector<uint8_t> f = readFile(path);
    const size_t start = 64 + le32(f, 60);
    // One face: a 1-byte row padded to 4; nothing else is needed.
    EXPECT_EQ(le32(f, start), 4u);
    // For a cube map that is not an array, imageSize covers a single face, yet six faces follow
    // it: 6 * 4 = 24 bytes of data behind a stated size of 4.
    ASSERT_EQ(f.size(), start + 4 + 6 * 4);
    for (uint32_t face = 0; face < 6; ++face)
        EXPECT_EQ(f[start + 4 + face * 4], *t.getDataPtr(0, 0, face));
}

TEST(KTXFile, FormatWithoutNumberIsRefusedAndNoFileRemains)
{
    TempDir dir;
    // The save must fail before a file is left behind, so both the return value and the directory
    // are checked for each format.
    for (uint64_t pf : {(uint64_t)12, (uint64_t)16, PF("argb", 8, 8, 8, 8)})
    {
        CZELTexture t = makeTexture(pf, 8, 8);
        const std::string path = dir.path("x.ktx");
        EXPECT_FALSE(t.saveFile(path.c_str()));
        EXPECT_FALSE(fileExists(path));
    }
    // rgba 16.16.16.16 with unsigned short normalised channels has no OpenGL
    // number in the writing table (only the 16-bit integer and half-float forms).
    {
        // The same channel layout with float channels is saved in the round trips, so the refusal
        // here depends on the channel type and not on the pixel layout alone.
        CZELTexture t = makeTexture(PF("rgba", 16, 16, 16, 16), 4, 4, 1, 1, 1, 1, eZELTVarTypeUnsignedShortNorm);
        const std::string path = dir.path("usn.ktx");
        EXPECT_FALSE(t.saveFile(path.c_str()));
        EXPECT_FALSE(fileExists(path));
    }
    // A default-constructed texture has nothing to write and must be refused in the same way.
    CZELTexture empty;
    EXPECT_FALSE(empty.saveFile(dir.path("e.ktx").c_str()));
    EXPECT_FALSE(fileExists(dir.path("e.ktx")));
}

TEST(KTXFile, KeyValueHandling)
{
    TempDir dir;
    const std::string path = dir.path("k.ktx");
    // Four one-byte pixels in a 4 x 1 image fill a row exactly, so the imageSize is 4 and no
    // padding gets in the way of the key/value checks.
    std::vector<uint8_t> pixels = {1, 2, 3, 4};
    // Replaces the file at path on each call, in the order the format needs: header, key/value
    // block, imageSize, pixels. The header's block length is taken from the data, so the two
    // agree.
    auto build = [&](const std::vector<uint8_t>& kv, uint32_t mips) {
        std::vector<uint8_t> f = ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 1, mips, (uint32_t)kv.size());
        f.insert(f.end(), kv.begin(), kv.end());
        std::vector<uint8_t> size(4);
        ZELTWriteLE32(size.data(), 4);
        f.insert(f.end(), size.begin(), size.end());
        f.insert(f.end(), pixels.begin(), pixels.end());
        writeFile(path, f);
    };
    auto pair = [](const std::string& key, const std::string& value) {
        std::vector<uint8_t> p(4);
        // The terminators are added as characters. A "\0" string literal would count as empty and
        // add nothing.
        std::string kv = key + '\0' + value + '\0';
        ZELTWriteLE32(p.data(), (uint32_t)kv.size());
        p.insert(p.end(), kv.begin(), kv.end());
        // The size field leaves out the padding. "Other" with "abc" gives 5 + 1 + 3 + 1 = 10, and
        // with the size field 14 bytes, padded to 16.
        while (p.size() % 4)
            p.push_back(0);
        return p;
    };

    // No key/value data: no orientation block; 0 MIP levels reads as one.
    build({}, 0);
    {
        CZELTexture t(path.c_str());
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        EXPECT_EQ(t.getNumMIPLevels(), 1u);
        EXPECT_FALSE(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataTextureOrientation));
        EXPECT_TRUE(pixelBytes(t) == pixels);
    }
    // Another key only: an orientation of 0 is stored.
    build(pair("Other", "x"), 1);
    {
        CZELTexture t(path.c_str());
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        EXPECT_TRUE(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataTextureOrientation));
        EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientDown);
    }
    // The standard spelling of the key is read too.
    std::vector<uint8_t> kv = pair("Other", "abc");
    std::vector<uint8_t> orient = pair("KTXorientation", "S=r,T=u");
    // The orientation comes second, so the reader has to step over the first pair and its two
    // padding bytes to find it at offset 16 of the block.
    kv.insert(kv.end(), orient.begin(), orient.end());
    build(kv, 1);
    {
        CZELTexture t(path.c_str());
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientUp);
        EXPECT_EQ(t.getOrientation(eZELTAxisX), eZELTOrientRight);
    }
}

TEST(KTXFile, MipPaddingFollowsTheStatedImageSize)
{
    // Level 0 of a 4 x 1 r 8 file states an imageSize of 5, so 3 padding
    // bytes follow its 4 pixels before level 1.
    TempDir dir;
    const std::string path = dir.path("pad.ktx");
    // A height of 0 describes a 1D image and is read as one row, which makes level 0 four bytes
    // and level 1 two.
    std::vector<uint8_t> f = ktxHeader(0x8229, 0x1903, 0x1401, 4, 0, 0, 0, 1, 2);
    // The 3 is derived from the stated 5 but counted from the end of the real pixels, so level 1
    // begins 4 + 3 = 7 bytes after the size field. Skipping 5 rounded up to 8 would land one byte
    // too late.
    const uint8_t level0[] = {5, 0, 0, 0, 10, 11, 12, 13, 0xEE, 0xEE, 0xEE};
    const uint8_t level1[] = {4, 0, 0, 0, 20, 21, 0, 0};
    f.insert(f.end(), level0, level0 + sizeof(level0));
    f.insert(f.end(), level1, level1 + sizeof(level1));
    writeFile(path, f);
    CZELTexture t(path.c_str());
    ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
    ASSERT_EQ(t.getNumMIPLevels(), 2u);
    EXPECT_TRUE(pixelBytes(t) == std::vector<uint8_t>({10, 11, 12, 13, 20, 21}));
}

TEST(KTXFile, HostileHeadersAreRejected)
{
    TempDir dir;
    const std::string path = dir.path("h.ktx");
    // Each header passed to add is followed by these 64 bytes: an imageSize of 16 and 60 zero
    // bytes.
    std::vector<uint8_t> tail(64, 0);
    ZELTWriteLE32(tail.data(), 16);
    std::vector<Hostile> cases;
    auto add = [&](const char* name, std::vector<uint8_t> header) {
        header.insert(header.end(), tail.begin(), tail.end());
        cases.push_back({name, header});
    };
    // The byte count of this image, about 2 to the power of 66, does not even fit in 64 bits.
    add("huge width", ktxHeader(0x8058, 0x1908, 0x1401, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, 1));
    // One member takes 2 * 2 * 4 = 16 bytes, so the total is far above 32 bits and would wrap to
    // 0xFFFFFFF0 if computed there.
    add("huge array", ktxHeader(0x8058, 0x1908, 0x1401, 2, 2, 0, 0xFFFFFFFF, 1, 1));
    // 16 bytes per slice times 0x10000000 is exactly 2 to the power of 32, which would be 0 in
    // 32-bit arithmetic and pass a plain size check.
    add("huge depth", ktxHeader(0x8058, 0x1908, 0x1401, 2, 2, 0x10000000, 0, 1, 1));
    // A 1-pixel image can have just one level, so this count has to be refused before it drives a
    // loop or an allocation.
    add("huge mips", ktxHeader(0x8229, 0x1903, 0x1401, 1, 0, 0, 0, 1, 0xFFFFFFFF));
    // All fields are plausible here, but 64 * 64 * 4 = 16384 bytes are needed and 60 follow the
    // imageSize.
    add("data past end", ktxHeader(0x8058, 0x1908, 0x1401, 64, 64, 0, 0, 1, 1));
    add("zero width", ktxHeader(0x8229, 0x1903, 0x1401, 0, 1, 0, 0, 1, 1));
    add("three faces", ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 3, 1));
    add("unknown format", ktxHeader(0x1234, 0x1903, 0x1401, 4, 1, 0, 0, 1, 1));
    add("kv block past end", ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 1, 1, 0x7FFFFFF0));
    {
        // Key/value pair whose length runs past the block.
        std::vector<uint8_t> h = ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 1, 1, 8);
        // Only 4 bytes of the 8-byte block remain after this size. Adding it to the offset 68 in
        // 32 bits would wrap to 52 and seem to lie inside the file.
        putLE32(h, 64, 0xFFFFFFF0);
        putLE32(h, 68, 0x41414141);
        add("pair past block", h);
    }
    {
        // A pair size field cut short inside the block.
        std::vector<uint8_t> h = ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 1, 1, 6);
        // The empty pair uses 4 of the 6 bytes, leaving 2 where the next size field needs 4.
        // Reading it anyway would run into the imageSize.
        putLE32(h, 64, 0);
        h.push_back(7);
        h.push_back(0);
        add("short pair size", h);
    }
    {
        std::vector<uint8_t> h = ktxHeader(0x8229, 0x1903, 0x1401, 4, 1, 0, 0, 1, 1);
        // Stored as 04 03 02 01, the mark of a file with the opposite byte order; such files are
        // refused, not converted.
        putLE32(h, 12, 0x01020304);
        add("other endianness", h);
    }
    // Added directly and not through add, since the extra 64 bytes would make it longer than a
    // header.
    cases.push_back({"short file", std::vector<uint8_t>(kIdentifier, kIdentifier + 12)});
    expectAllRejected(cases, path);
}

TEST(KTXFile, EveryTruncationIsRejected)
{
    TempDir dir;
    // Faces, levels and row padding all occur in this texture: level 0 has 6 faces of 3 rows of 16
    // bytes, level 1 has 6 rows of 8. The final row ends in 2 padding bytes, so the shortest cuts
    // lose no pixel at all.
    CZELTexture t = makeTexture(PF("rgb", 8, 8, 8), 5, 3, 1, 2, 1, 6);
    expectEveryTruncationRejected(t, dir, ".ktx");
}

// ---- the Khronos reference files -------------------------------------------

namespace
{
std::string khronosDir()
{
    // The environment may point at the data when the build tree lies elsewhere.
    const char* env = getenv("MIPFORGE_SHARED_DATA");
    // The result ends in a slash, so callers append a bare file name.
    return std::string(env ? env : MIPFORGE_SHARED_DATA) + "/ktx11-khronos/";
}

struct KhronosCase
{
    const char* file;
    uint64_t pf;
    EZELTVariableType ct;
    EZELTColourSpace cs;
    uint32_t width, height, mips;
    // Tells whether the loaded texture carries an orientation block. The reader also stores one
    // for key/value data without an orientation key, so true does not mean that the file names an
    // orientation.
    bool hasOrientation;
    bool up;
};

const uint64_t RGB8 = PF("rgb", 8, 8, 8);
const EZELTVariableType B0 = eZELTVarTypeUnsignedByteNorm;
const EZELTColourSpace LIN = eZELTCSpacelRGB, SRGB = eZELTCSpacesRGB;

// Expectations follow the metadata and not the file names: orient-up.ktx carries none, so it is
// listed without orientation and reads as down.
const KhronosCase kKhronos[] = {
    {"conftestimage_R11_EAC.ktx", 25, B0, LIN, 64, 32, 1, false, false},
    {"conftestimage_RG11_EAC.ktx", 26, B0, LIN, 64, 32, 1, false, false},
    {"conftestimage_SIGNED_R11_EAC.ktx", 25, eZELTVarTypeSignedByteNorm, LIN, 64, 32, 1, false, false},
    {"conftestimage_SIGNED_RG11_EAC.ktx", 26, eZELTVarTypeSignedByteNorm, LIN, 64, 32, 1, false, false},
    {"etc1.ktx", 6, B0, LIN, 128, 128, 1, false, false},
    {"etc2-rgb.ktx", 22, B0, LIN, 128, 128, 1, false, false},
    {"etc2-rgba1.ktx", 24, B0, LIN, 128, 128, 1, false, false},
    {"etc2-rgba8.ktx", 23, B0, LIN, 128, 128, 1, false, false},
    {"etc2-sRGB.ktx", 22, B0, SRGB, 128, 128, 1, false, false},
    {"etc2-sRGBa1.ktx", 24, B0, SRGB, 128, 128, 1, false, false},
    {"etc2-sRGBa8.ktx", 23, B0, SRGB, 128, 128, 1, false, false},
    {"luminance-reference-metadata.ktx", PF("l", 8), B0, LIN, 200, 100, 1, true, false},
    {"no-npot.ktx", RGB8, B0, LIN, 256, 256, 1, true, true},
    {"not4_rgb888_srgb.ktx", RGB8, B0, SRGB, 270, 270, 9, true, false},
    {"orient-down-metadata.ktx", RGB8, B0, SRGB, 128, 128, 1, true, false},
    {"orient-up-metadata.ktx", RGB8, B0, SRGB, 128, 128, 1, true, true},
    {"orient-up.ktx", RGB8, B0, SRGB, 128, 128, 1, false, false},
    {"pattern_02_bc2.ktx", 9, B0, LIN, 1024, 1024, 11, true, false},
    {"rgb-amg-reference.ktx", RGB8, B0, LIN, 128, 128, 1, false, false},
    {"rgb-mipmap-reference.ktx", RGB8, B0, SRGB, 64, 64, 7, false, false},
    {"rgb-reference-metadata.ktx", RGB8, B0, SRGB, 128, 128, 1, true, true},
    {"rgb-reference.ktx", RGB8, B0, SRGB, 128, 128, 1, false, false},
    {"rgba-reference.ktx", PF("rgba", 8, 8, 8, 8), B0, SRGB, 128, 128, 1, false, false},
};

// Pixel bytes of every level taken straight from the file by the KTX layout:
// imageSize, then rows padded to 4 bytes (uncompressed) or one run of blocks.
std::vector<uint8_t> rawLevels(const std::vector<uint8_t>& f, uint32_t bytesPerPixel)
{
    // Handles one image per level, with no faces, array members or slices, which fits the files it
    // is used on. The copies trust the sizes in the file, so call it only for a file that has
    // already loaded.
    std::vector<uint8_t> out;
    uint32_t width = le32(f, 36), height = le32(f, 40) ? le32(f, 40) : 1;
    uint32_t mips = le32(f, 56) ? le32(f, 56) : 1;
    size_t pos = 64 + le32(f, 60);
    for (uint32_t m = 0; m < mips; ++m)
    {
        const uint32_t imageSize = le32(f, pos);
        pos += 4;
        // Halving rounds down and stops at 1, so a 270-wide image is 135 wide at level 1 and 1
        // wide at level 8.
        const uint32_t w = std::max(1u, width >> m), h = std::max(1u, height >> m);
        // A pixel size of 0 stands for compressed data, which has no rows to unpad and is copied
        // as one run.
        if (bytesPerPixel == 0)
        {
            out.insert(out.end(), f.begin() + (long)pos, f.begin() + (long)(pos + imageSize));
        }
        else
        {
            // For a 135-pixel rgb8 row this gives 405 bytes of pixels and a stride of 408; just
            // the 405 are kept, to match the packed form in memory.
            const size_t row = (size_t)w * bytesPerPixel, stride = (row + 3) / 4 * 4;
            for (uint32_t y = 0; y < h; ++y)
                out.insert(out.end(), f.begin() + (long)(pos + y * stride),
                           f.begin() + (long)(pos + y * stride + row));
        }
        pos += (imageSize + 3) / 4 * 4;
    }
    return out;
}
} // namespace

TEST(KTXFile, KhronosReferenceFiles)
{
    // Checked once up front, so a wrong data directory gives one clear message and not a failure
    // for each file.
    ASSERT_TRUE(fileExists(khronosDir() + "etc1.ktx")) << "reference KTX files missing from " << khronosDir();
    for (const KhronosCase& c : kKhronos)
    {
        SCOPED_TRACE(c.file);
        const std::string path = khronosDir() + c.file;
        CZELTexture t(path.c_str());
        // A null pointer to level 0 is how a failed load shows, and the checks below would mean
        // little after it.
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        EXPECT_EQ(t.getPixelType().value, c.pf);
        EXPECT_EQ(t.getChannelType(), c.ct);
        EXPECT_EQ(t.getColourSpace(), c.cs);
        EXPECT_EQ(t.getWidth(), c.width);
        EXPECT_EQ(t.getHeight(), c.height);
        EXPECT_EQ(t.getDepth(), 1u);
        EXPECT_EQ(t.getNumMIPLevels(), c.mips);
        EXPECT_EQ(t.getNumFaces(), 1u);
        EXPECT_EQ(t.getNumArrayMembers(), 1u);
        EXPECT_EQ(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataTextureOrientation), c.hasOrientation);
        EXPECT_EQ(t.getOrientation(eZELTAxisY), c.up ? eZELTOrientUp : eZELTOrientDown);
        EXPECT_EQ(t.getOrientation(eZELTAxisX), eZELTOrientRight);

        const uint32_t bpp = t.getPixelType().isCompressed() ? 0 : t.getBitsPerPixel() / 8;
        // The file is unpacked here without the loader, so a mistake in the loader's padding or
        // level offsets cannot cancel itself out as it might in a round trip.
        EXPECT_TRUE(rawLevels(readFile(path), bpp) == pixelBytes(t));
    }
}

TEST(KTXFile, KhronosPixelsAgreeWithKnownContent)
{
    ASSERT_TRUE(fileExists(khronosDir() + "rgb-mipmap-reference.ktx"))
        << "reference KTX files missing from " << khronosDir();
    // Each level of the MIP reference is one solid colour.
    CZELTexture mip((khronosDir() + "rgb-mipmap-reference.ktx").c_str());
    ASSERT_EQ(mip.getNumMIPLevels(), 7u);
    const uint8_t colours[7][3] = {{255, 0, 0},   {255, 116, 0}, {255, 255, 0}, {0, 255, 0},
                                   {0, 0, 255},   {0, 255, 255}, {255, 0, 255}};
    for (uint32_t m = 0; m < 7; ++m)
    {
        const uint8_t* p = mip.getDataPtr(m, 0, 0);
        ASSERT_NE(p, nullptr);
        // Pixels are packed without row padding in memory, so one index runs through the level.
        // Level 2, for example, is 16 x 16 = 256 pixels of 3 bytes.
        const uint32_t pixels = mip.getWidth(m) * mip.getHeight(m);
        for (uint32_t i = 0; i < pixels; ++i)
            ASSERT_TRUE(p[3 * i] == colours[m][0] && p[3 * i + 1] == colours[m][1] && p[3 * i + 2] == colours[m][2])
                << "level " << m << " pixel " << i;
    }
    // The "down" file is the "up" file upside down, and the orientations say so.
    CZELTexture up((khronosDir() + "orient-up-metadata.ktx").c_str());
    CZELTexture down((khronosDir() + "orient-down-metadata.ktx").c_str());
    ASSERT_NE(up.getDataPtr(0, 0, 0), nullptr);
    ASSERT_NE(down.getDataPtr(0, 0, 0), nullptr);
    // Row y of one file must equal row 127 - y of the other, which also shows that loading keeps
    // the stored row order and leaves the flip to the orientation value.
    const size_t row = 128 * 3;
    for (size_t y = 0; y < 128; ++y)
        ASSERT_EQ(memcmp(up.getDataPtr(0, 0, 0) + y * row, down.getDataPtr(0, 0, 0) + (127 - y) * row, row), 0) << y;
    // The 270-wide file: level 0 is 270*270*3 bytes, the last level one pixel.
    CZELTexture odd((khronosDir() + "not4_rgb888_srgb.ktx").c_str());
    // In memory the level takes 218700 bytes; in the file its 270 rows of 812 bytes take 219240.
    EXPECT_EQ(odd.getDataSize(0, false, false), 270u * 270u * 3u);
    EXPECT_EQ(odd.getWidth(8), 1u);
}

TEST(KTXFile, KhronosFilesSurviveOurRoundTrip)
{
    ASSERT_TRUE(fileExists(khronosDir() + "not4_rgb888_srgb.ktx"))
        << "reference KTX files missing from " << khronosDir();
    TempDir dir;
    // One uncompressed image with padded rows and 9 levels, one luminance image and one compressed
    // sRGB image.
    for (const char* name : {"not4_rgb888_srgb.ktx", "luminance-reference-metadata.ktx", "etc2-sRGBa8.ktx"})
    {
        SCOPED_TRACE(name);
        CZELTexture original((khronosDir() + name).c_str());
        ASSERT_TRUE(original.saveFile(dir.path("r.ktx").c_str()));
        CZELTexture again(dir.path("r.ktx").c_str());
        expectSameTexture(original, again);
    }
    // A file we write of a Khronos texture has the same pixel section.
    CZELTexture odd((khronosDir() + "not4_rgb888_srgb.ktx").c_str());
    ASSERT_TRUE(odd.saveFile(dir.path("odd.ktx").c_str()));
    std::vector<uint8_t> theirs = readFile(khronosDir() + "not4_rgb888_srgb.ktx");
    std::vector<uint8_t> ours = readFile(dir.path("odd.ktx"));
    // The two key/value blocks may differ in length, so each file's pixel section is located from
    // its own header.
    const size_t theirStart = 64 + le32(theirs, 60), ourStart = 64 + le32(ours, 60);
    // Equal lengths must be settled first, because memcmp uses one length for both buffers. The
    // comparison covers the imageSize fields and padding bytes as well as the pixels.
    ASSERT_EQ(theirs.size() - theirStart, ours.size() - ourStart);
    EXPECT_EQ(memcmp(theirs.data() + theirStart, ours.data() + ourStart, ours.size() - ourStart), 0);
}
