/*
 * Tests DDS files in both directions through the texture object's saveFile and its constructor
 * from a path. Some tests write a texture and load it back or inspect the bytes at fixed header
 * offsets; others build headers by hand and expect them to be recognised or refused. A last group
 * compares pixels with ImageMagick and Pillow, and is guarded by checks for those tools. Files
 * live in a temporary directory made by each test, and pixel data starts at byte 128, or at 148
 * when the DX10 header is present.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "ZELTexture.h"
#include "fileformats_util.h"

using namespace zeltexture;
using namespace fftest;

namespace
{
// A field beyond the end of the file reads as all ones, so a file that is too short fails the
// comparison instead of causing a read past the buffer.
uint32_t le32(const std::vector<uint8_t>& b, size_t offset)
{
    return offset + 4 <= b.size() ? ZELTReadLE32(b.data() + offset) : 0xFFFFFFFFu;
}

// The first character lands in the lowest byte, so "DDS " becomes 0x20534444. Going through
// uint8_t keeps a negative char from spreading its sign into the upper bytes.
uint32_t fourCC(const char* s)
{
    return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) | ((uint32_t)(uint8_t)s[2] << 16) |
           ((uint32_t)(uint8_t)s[3] << 24);
}

// Field offsets inside the file (magic included).
enum : size_t
{
    // Offset 0 is the magic and offset 4 the header size, so the flags are the third word of the
    // file.
    kFlags = 8,
    kHeight = 12,
    kWidth = 16,
    kPitch = 20,
    kDepth = 24,
    kMips = 28,
    kPFFlags = 80,
    kFourCC = 84,
    kBits = 88,
    kRed = 92,
    kGreen = 96,
    kBlue = 100,
    kAlpha = 104,
    kCaps = 108,
    kCaps2 = 112,
    // These four exist only when the FourCC is DX10; that extra header takes bytes 128 to 147. In
    // other files the same offsets are already pixel data.
    kDXGI = 128,
    kDimension = 132,
    kMisc = 136,
    kArraySize = 140,
};

// A DDS header with a masked pixel format.
std::vector<uint8_t> ddsHeader(uint32_t width, uint32_t height, uint32_t pfFlags, uint32_t bits, uint32_t r,
                               uint32_t g, uint32_t b, uint32_t a)
{
    // Holds the magic and the 124-byte header but no pixels; callers append the data with resize.
    // Fields not set here stay zero.
    std::vector<uint8_t> f(128, 0);
    putLE32(f, 0, fourCC("DDS "));
    putLE32(f, 4, 124);
    // Declares caps, height, width, pitch and pixel format as present. The pitch value itself
    // stays 0, and since files built this way are expected to load, the reader must not depend on
    // it.
    putLE32(f, kFlags, 0x100F);
    putLE32(f, kHeight, height);
    putLE32(f, kWidth, width);
    // The size of the pixel format record, which begins here and runs through the alpha mask.
    putLE32(f, 76, 32);
    putLE32(f, kPFFlags, pfFlags);
    putLE32(f, kBits, bits);
    putLE32(f, kRed, r);
    putLE32(f, kGreen, g);
    putLE32(f, kBlue, b);
    putLE32(f, kAlpha, a);
    putLE32(f, kCaps, 0x1000);
    return f;
}

struct RoundTripCase
{
    const char* name;
    // Either a PF value made of channel letters and widths, or a plain small number for a format
    // that is not described by letters.
    uint64_t pf;
    uint32_t width, height, depth, mips, members, faces;
    // Has to be the type the reader reports, because the round trip compares it. Rows stored with
    // channel masks come back as integer-norm types, while those written with a DXGI number can
    // keep a byte or short type.
    EZELTVariableType ct;
};

// Formats that read back exactly as written.
const RoundTripCase kRoundTrips[] = {
    {"rgba8 dx10 mips", PF("rgba", 8, 8, 8, 8), 13, 7, 1, 4, 1, 1, eZELTVarTypeUnsignedByteNorm},
    {"rgba8 cube mips", PF("rgba", 8, 8, 8, 8), 8, 8, 1, 4, 1, 6, eZELTVarTypeUnsignedByteNorm},
    {"rgba8 array", PF("rgba", 8, 8, 8, 8), 4, 4, 1, 1, 4, 1, eZELTVarTypeUnsignedByteNorm},
    {"rgba8 cube array", PF("rgba", 8, 8, 8, 8), 4, 4, 1, 2, 2, 6, eZELTVarTypeUnsignedByteNorm},
    {"rgba8 volume", PF("rgba", 8, 8, 8, 8), 4, 4, 4, 3, 1, 1, eZELTVarTypeUnsignedByteNorm},
    {"a8 d3d volume", PF("a", 8), 5, 3, 3, 1, 1, 1, eZELTVarTypeUnsignedIntegerNorm},
    {"l8 d3d cube", PF("l", 8), 4, 4, 1, 3, 1, 6, eZELTVarTypeUnsignedIntegerNorm},
    {"argb1555", PF("argb", 1, 5, 5, 5), 7, 3, 1, 1, 1, 1, eZELTVarTypeUnsignedIntegerNorm},
    {"rgb565 mips", PF("rgb", 5, 6, 5), 9, 9, 1, 4, 1, 1, eZELTVarTypeUnsignedIntegerNorm},
    {"abgr 2.10.10.10", PF("abgr", 2, 10, 10, 10), 3, 2, 1, 1, 1, 1, eZELTVarTypeUnsignedIntegerNorm},
    {"v8u8", PF("gr", 8, 8), 3, 2, 1, 1, 1, 1, eZELTVarTypeSignedIntegerNorm},
    {"abgr32f", PF("abgr", 32, 32, 32, 32), 3, 2, 1, 2, 1, 1, eZELTVarTypeSignedFloat},
    {"r16f", PF("r", 16), 3, 2, 1, 1, 1, 1, eZELTVarTypeSignedFloat},
    {"rg16 dxgi", PF("rg", 16, 16), 3, 2, 1, 1, 1, 1, eZELTVarTypeUnsignedShortNorm},
    {"bc1 mips", 7, 16, 16, 1, 5, 1, 1, eZELTVarTypeUnsignedByteNorm},
    {"bc3 cube", 11, 8, 8, 1, 1, 1, 6, eZELTVarTypeUnsignedByteNorm},
    {"zeltc1 4bpp", 3, 8, 8, 1, 1, 1, 1, eZELTVarTypeUnsignedByteNorm},
    {"bc5 dxgi", 13, 8, 4, 1, 1, 1, 1, eZELTVarTypeSignedIntegerNorm},
    {"grgb", 21, 4, 2, 1, 1, 1, 1, eZELTVarTypeUnsignedByteNorm},
};
} // namespace

TEST(DDSFile, RoundTrips)
{
    TempDir dir;
    uint32_t seed = 7;
    for (const RoundTripCase& c : kRoundTrips)
    {
        SCOPED_TRACE(c.name);
        // The cases share one path, so each texture gets its own seed; a file left over from the
        // previous case would then not match.
        CZELTexture original = makeTexture(c.pf, c.width, c.height, c.depth, c.mips, c.members, c.faces, c.ct,
                                           eZELTCSpacelRGB, seed++);
        const std::string path = dir.path("t.dds");
        ASSERT_TRUE(original.saveFile(path.c_str()));
        CZELTexture loaded(path.c_str());
        EXPECT_EQ(loaded.getPixelType().value, original.getPixelType().value);
        EXPECT_EQ(loaded.getChannelType(), original.getChannelType());
        EXPECT_EQ(loaded.getWidth(), original.getWidth());
        EXPECT_EQ(loaded.getHeight(), original.getHeight());
        EXPECT_EQ(loaded.getDepth(), original.getDepth());
        EXPECT_EQ(loaded.getNumMIPLevels(), original.getNumMIPLevels());
        EXPECT_EQ(loaded.getNumArrayMembers(), original.getNumArrayMembers());
        EXPECT_EQ(loaded.getNumFaces(), original.getNumFaces());
        // Without this, two textures that both came out empty would pass the comparison below.
        EXPECT_FALSE(pixelBytes(loaded).empty());
        EXPECT_TRUE(pixelBytes(loaded) == pixelBytes(original));
    }
}

TEST(DDSFile, ByteLayoutsAreWrittenInTheRowsMemoryOrder)
{
    // 8-bit element layouts go out as the Direct3D 9 row stores them and read
    // back as the row's packed form with the same colours.
    struct Case
    {
        uint64_t pf;
        uint32_t d3dBits;
        uint64_t readPf;
    } cases[] = {
        {PF("argb", 8, 8, 8, 8), 32, PF("argb", 8, 8, 8, 8)},
        {PF("rgb", 8, 8, 8), 24, PF("rgb", 8, 8, 8)},
        {PF("al", 8, 8), 16, PF("al", 8, 8)},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        CZELTexture t = makeTexture(c.pf, 3, 2);
        const std::string path = dir.path("b.dds");
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        EXPECT_EQ(le32(f, kBits), c.d3dBits);
        const size_t bpp = c.d3dBits / 8;
        const std::vector<uint8_t> mem = pixelBytes(t);
        // The size leaves room for the plain 128-byte header only, so these layouts must not be
        // written with the DX10 header.
        ASSERT_EQ(f.size(), 128 + mem.size());
        // Each pixel is reversed in the file: argb bytes a, r, g, b go out as b, g, r, a, so file
        // byte k equals memory byte bpp - 1 - k. With 3 bytes per pixel, file byte 0 is memory
        // byte 2.
        for (size_t p = 0; p < mem.size(); p += bpp)
            for (size_t k = 0; k < bpp; ++k)
                ASSERT_EQ(f[128 + p + k], mem[p + bpp - 1 - k]) << p;
        CZELTexture back(path.c_str());
        EXPECT_EQ(back.getPixelType().value, c.readPf);
        EXPECT_EQ(back.getChannelType(), eZELTVarTypeUnsignedIntegerNorm);
        // Loading does not swap the bytes back. The result holds them in file order and describes
        // them as a packed word, so it is compared with the file and not with the texture that was
        // saved.
        EXPECT_TRUE(pixelBytes(back) == std::vector<uint8_t>(f.begin() + 128, f.end()));
    }
}

TEST(DDSFile, FloatRowsStoreRedFirst)
{
    TempDir dir;
    CZELTexture t = makeTexture(PF("abgr", 32, 32, 32, 32), 1, 1, 1, 1, 1, 1, eZELTVarTypeSignedFloat);
    const float abgr[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    memcpy(t.getDataPtr(0, 0, 0), abgr, 16);
    ASSERT_TRUE(t.saveFile(dir.path("f.dds").c_str()));
    std::vector<uint8_t> f = readFile(dir.path("f.dds"));
    // Direct3D 9 float formats are identified by a plain number in the FourCC field; 116 is the
    // one with four 32-bit channels.
    EXPECT_EQ(le32(f, kFourCC), 116u);
    float rgba[4];
    memcpy(rgba, f.data() + 128, 16);
    // The texture holds alpha, blue, green, red, so the file has to begin with the last of the
    // four values, 1.0.
    EXPECT_EQ(rgba[0], 1.0f);
    EXPECT_EQ(rgba[1], 0.75f);
    EXPECT_EQ(rgba[2], 0.5f);
    EXPECT_EQ(rgba[3], 0.25f);
}

TEST(DDSFile, HeaderForms)
{
    TempDir dir;
    const std::string path = dir.path("h.dds");
    {
        CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 16, 8);
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        EXPECT_EQ(le32(f, kFlags), 0x100Fu);
        // The pitch is the length of one row: 16 pixels of 4 bytes.
        EXPECT_EQ(le32(f, kPitch), 64u);
        // Flag 4 says that the FourCC field is valid, and DX10 in that field announces the extra
        // header with DXGI format 28, which is 8-bit RGBA.
        EXPECT_EQ(le32(f, kPFFlags), 4u);
        EXPECT_EQ(le32(f, kFourCC), fourCC("DX10"));
        EXPECT_EQ(le32(f, kDXGI), 28u);
        // Dimension 3 stands for a 2D texture and 2 for a 1D one; the next block expects 2 because
        // its height is 1.
        EXPECT_EQ(le32(f, kDimension), 3u);
        EXPECT_EQ(le32(f, kArraySize), 1u);
        EXPECT_EQ(f.size(), 148u + 16 * 8 * 4);
    }
    {
        CZELTexture t = makeTexture(PF("r", 8), 16, 1, 1, 1, 4);
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        // DXGI format 61 is a single 8-bit red channel.
        EXPECT_EQ(le32(f, kDXGI), 61u);
        EXPECT_EQ(le32(f, kDimension), 2u);
        EXPECT_EQ(le32(f, kArraySize), 4u);
    }
    {
        CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 512, 512, 1, 10, 1, 6);
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        // The usual 0x100F plus 0x20000, which marks the mip count as valid. A side of 512 halves
        // down to 1 in ten levels.
        EXPECT_EQ(le32(f, kFlags), 0x2100Fu);
        EXPECT_EQ(le32(f, kMips), 10u);
        // Texture (0x1000), mipmap (0x400000) and complex (8) combined. The second caps word below
        // is the cube flag 0x200 plus the six face bits 0xFC00.
        EXPECT_EQ(le32(f, kCaps), 0x401008u);
        EXPECT_EQ(le32(f, kCaps2), 0xFE00u);
        EXPECT_EQ(le32(f, kMisc), 4u);
        // Face 0's ten levels come first.
        const uint8_t* face1 = t.getDataPtr(0, 0, 1);
        // The ten levels hold 349525 pixels, or 1398100 bytes, so face 1 has to start at offset
        // 1398248. A file ordered by level first would have other data there.
        size_t face0Bytes = 0;
        for (int m = 0; m < 10; ++m)
            face0Bytes += t.getDataSize(m, false, false);
        EXPECT_EQ(memcmp(f.data() + 148 + face0Bytes, face1, 64), 0);
    }
    {
        CZELTexture t = makeTexture(3, 32, 16);
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        // Block-compressed data has no row pitch: flag 8 gives way to 0x80000, and the pitch field
        // then holds the size of the data.
        EXPECT_EQ(le32(f, kFlags), 0x81007u);
        EXPECT_EQ(le32(f, kPFFlags), 4u);
        EXPECT_EQ(le32(f, kFourCC), fourCC("ZLC4"));
        EXPECT_EQ(le32(f, kPitch), t.getDataSize(-1, true, true));
        EXPECT_EQ(f.size(), 128u + t.getDataSize(-1, true, true));
    }
    {
        CZELTexture t = makeTexture(PF("a", 8), 4, 4, 2);
        ASSERT_TRUE(t.saveFile(path.c_str()));
        std::vector<uint8_t> f = readFile(path);
        // 0x800000 marks the depth field as valid, and the volume bit appears again in the second
        // caps word. Pixel format flag 2 means alpha only, with a single mask of 0xFF.
        EXPECT_EQ(le32(f, kFlags), 0x80100Fu);
        EXPECT_EQ(le32(f, kCaps2), 0x200000u);
        EXPECT_EQ(le32(f, kPFFlags), 2u);
        EXPECT_EQ(le32(f, kAlpha), 0xFFu);
    }
}

TEST(DDSFile, MaskedRecordsAreRecognised)
{
    // Flag 0x40 means RGB masks, 1 adds alpha, 0x20000 is luminance and 0x80000 is signed data.
    // The first two rows have the same colour masks and differ only in alpha, which separates argb
    // from xrgb. In the last row the alpha mask matches no channel, yet the record must still be
    // recognised as gr 16.16.
    struct Case
    {
        uint32_t flags, bits, r, g, b, a;
        uint64_t pf;
        EZELTVariableType ct;
    } cases[] = {
        {0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, PF("argb", 1, 5, 5, 5), eZELTVarTypeUnsignedIntegerNorm},
        {0x40, 16, 0x7C00, 0x3E0, 0x1F, 0, PF("xrgb", 1, 5, 5, 5), eZELTVarTypeUnsignedIntegerNorm},
        {0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, PF("argb", 8, 8, 8, 8), eZELTVarTypeUnsignedIntegerNorm},
        {0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, PF("rgb", 8, 8, 8), eZELTVarTypeUnsignedIntegerNorm},
        {0x20000, 16, 0xFFFF, 0, 0, 0, PF("l", 16), eZELTVarTypeUnsignedIntegerNorm},
        {0x80001, 32, 0xFFFF, 0xFFFF0000, 0, 0x12345678, PF("gr", 16, 16), eZELTVarTypeSignedIntegerNorm},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        std::vector<uint8_t> f = ddsHeader(2, 2, c.flags, c.bits, c.r, c.g, c.b, c.a);
        // Data for the four pixels of a 2 x 2 image: 8 bytes at 16 bits, 12 at 24 bits.
        f.resize(128 + 4 * c.bits / 8, 0x5A);
        writeFile(dir.path("m.dds"), f);
        CZELTexture t(dir.path("m.dds").c_str());
        // A failed load is reported as a texture without data and not by an exception, so this
        // check has to come before the format is compared.
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr) << c.bits << " " << std::hex << c.r;
        EXPECT_EQ(t.getPixelType().value, c.pf);
        EXPECT_EQ(t.getChannelType(), c.ct);
    }
}

TEST(DDSFile, FormatWithoutNumberIsRefusedAndNoFileRemains)
{
    TempDir dir;
    for (uint64_t pf : {(uint64_t)15, (uint64_t)6, PF("ai", 4, 4), PF("rgb", 8, 8, 8)})
    {
        // rgb 8.8.8 has a Direct3D row, but not in an array (DX10 form only).
        CZELTexture t = makeTexture(pf, 8, 8, 1, 1, pf == PF("rgb", 8, 8, 8) ? 2 : 1);
        const std::string path = dir.path("x.dds");
        EXPECT_FALSE(t.saveFile(path.c_str()));
        // The path is the same for each format, so a file left behind by one refused save would be
        // noticed here.
        EXPECT_FALSE(fileExists(path));
    }
}

TEST(DDSFile, HostileHeadersAreRejected)
{
    TempDir dir;
    const std::string path = dir.path("h.dds");
    // A well-formed 4 x 4 header with 32-bit pixels that needs 64 bytes of data. Each case below
    // starts from a fresh copy and damages it in its own way.
    auto rgba = [] { return ddsHeader(4, 4, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000); };
    std::vector<Hostile> cases;
    {
        std::vector<uint8_t> f = rgba();
        f.resize(127);
        cases.push_back({"127 bytes", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        // Four bytes times both sides exceeds 64 bits, so a reader that multiplies without
        // checking would end up with a wrapped size.
        putLE32(f, kWidth, 0xFFFFFFFF);
        putLE32(f, kHeight, 0xFFFFFFFF);
        cases.push_back({"huge sides", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        // The flag makes the mip count valid; without it the count could be ignored and the case
        // would test nothing about it. The depth case sets 0x800000 for the same reason.
        putLE32(f, kFlags, 0x100F | 0x20000);
        putLE32(f, kMips, 0xFFFFFFFF);
        cases.push_back({"huge mips", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        putLE32(f, kFlags, 0x100F | 0x800000);
        putLE32(f, kDepth, 0x40000000);
        cases.push_back({"huge depth", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        // The image needs exactly 64 bytes, so this is the closest miss.
        f.resize(128 + 63, 0);
        cases.push_back({"data one byte short", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        // The cube flag with only one of the six face bits. Data for six faces is supplied, so a
        // lack of bytes cannot be the reason for the refusal.
        putLE32(f, kCaps2, 0x600);
        f.resize(128 + 64 * 6, 0);
        cases.push_back({"partial cube", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        putLE32(f, 4, 123);
        f.resize(128 + 64, 0);
        cases.push_back({"bad header size", f});
    }
    {
        std::vector<uint8_t> f = rgba();
        putLE32(f, kPFFlags, 4);
        putLE32(f, kFourCC, fourCC("DX10"));
        // The DX10 header would reach to byte 148, so this cuts it off after its first three
        // fields.
        f.resize(140, 0);
        cases.push_back({"dx10 header cut", f});
        std::vector<uint8_t> g = f;
        putLE32(g, kDXGI, 28);
        putLE32(g, kDimension, 3);
        putLE32(g, kArraySize, 0xFFFFFFFF);
        putLE32(g, 144, 0);
        g.resize(148 + 64, 0);
        cases.push_back({"huge array", g});
        // This copy and the next one put the array size back to 1 and then spoil a different
        // field, so each checks one value. They keep the 64 data bytes that a single surface
        // needs.
        std::vector<uint8_t> h = g;
        putLE32(h, kArraySize, 1);
        putLE32(h, kDimension, 7);
        cases.push_back({"bad dimension", h});
        std::vector<uint8_t> k = g;
        putLE32(k, kArraySize, 1);
        putLE32(k, kDXGI, 1000);
        cases.push_back({"unknown dxgi", k});
    }
    // Masked records without a row in the table: unknown masks, and the
    // common layouts 32-bit RGB without alpha, red in the low byte, X4R4G4B4.
    struct Masked
    {
        const char* name;
        uint32_t flags, bits, r, g, b, a;
    } masked[] = {
        {"unknown masks", 0x40, 24, 0x123, 0, 0, 0},
        {"x8r8g8b8 masks", 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0},
        {"a8b8g8r8 masks", 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000},
        {"x4r4g4b4 masks", 0x40, 16, 0xF00, 0xF0, 0xF, 0},
    };
    for (const Masked& m : masked)
    {
        std::vector<uint8_t> f = ddsHeader(4, 4, m.flags, m.bits, m.r, m.g, m.b, m.a);
        // Data for all 16 pixels is present, 48 bytes at 24 bits, so only the masks can lead to
        // the refusal.
        f.resize(128 + 16 * m.bits / 8, 0);
        cases.push_back({m.name, f});
    }
    expectAllRejected(cases, path);
}

TEST(DDSFile, EveryTruncationIsRejected)
{
    TempDir dir;
    // Two levels of 8 and 2 pixels on six faces give 240 data bytes behind a 148-byte header. Cuts
    // can therefore fall inside the main header, the DX10 header, a level or a face.
    CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 4, 2, 1, 2, 1, 6);
    expectEveryTruncationRejected(t, dir, ".dds");
}

// ---- agreement with ImageMagick --------------------------------------------

namespace
{
const char* kMagick = "/usr/bin/convert";

bool haveMagick()
{
    // The exit status of the pipeline is that of grep, so 0 means that this installation lists DDS
    // among its formats.
    return fileExists(kMagick) && run(std::string(kMagick) + " -list format 2>/dev/null | grep -q ' DDS'") == 0;
}

// ImageMagick's decode of a file as 8-bit RGBA.
std::vector<uint8_t> magickRGBA(const std::string& input, const std::string& rawPath)
{
    // The rgba: prefix selects raw output without a header, four bytes per pixel. A failed
    // conversion gives an empty vector, which the callers notice by its size.
    if (run(std::string(kMagick) + " '" + input + "' -depth 8 'rgba:" + rawPath + "' 2>/dev/null") != 0)
        return {};
    return readFile(rawPath);
}

const char* kPython = "/usr/bin/python3";

bool havePillow()
{
    return fileExists(kPython) && run(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0;
}

// Pillow's decode of a file as 8-bit RGBA.
std::vector<uint8_t> pillowRGBA(const std::string& input, const std::string& rawPath)
{
    // The script is placed between double quotes on the command line, so it uses single quotes for
    // its own strings.
    const std::string script = "import sys; from PIL import Image; "
                               "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())";
    if (run(std::string(kPython) + " -c \"" + script + "\" '" + input + "' '" + rawPath + "' 2>/dev/null") != 0)
        return {};
    return readFile(rawPath);
}
} // namespace

TEST(DDSFile, IndependentReadersReadWhatWeWrite)
{
    // ImageMagick 6 reads no DX10 header; Pillow checks that form.
    MFTEST_REQUIRE_TOOL(haveMagick(), "ImageMagick with DDS support");
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    TempDir dir;
    struct Case
    {
        const char* name;
        uint64_t pf;
        EZELTVariableType ct;
    } cases[] = {
        {"rgba8 dx10", PF("rgba", 8, 8, 8, 8), eZELTVarTypeUnsignedByteNorm},
        {"argb8 d3d row", PF("argb", 8, 8, 8, 8), eZELTVarTypeUnsignedByteNorm},
        {"rgb8", PF("rgb", 8, 8, 8), eZELTVarTypeUnsignedByteNorm},
        {"l8", PF("l", 8), eZELTVarTypeUnsignedByteNorm},
        {"argb1555", PF("argb", 1, 5, 5, 5), eZELTVarTypeUnsignedShortNorm},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Odd sides make row padding visible: at 3 bytes per pixel a row is 21 bytes, not a
        // multiple of 4.
        const uint32_t w = 7, h = 5;
        CZELTexture t = makeTexture(c.pf, w, h, 1, 1, 1, 1, c.ct);
        const std::string path = dir.path("im.dds");
        ASSERT_TRUE(t.saveFile(path.c_str()));
        const bool dx10 = c.pf == PF("rgba", 8, 8, 8, 8);
        std::vector<uint8_t> theirs =
            dx10 ? pillowRGBA(path, dir.path("im.rgba")) : magickRGBA(path, dir.path("im.rgba"));
        // Asserted before the pixel loop, which indexes this buffer without further checks.
        ASSERT_EQ(theirs.size(), (size_t)w * h * 4);
        if (!dx10)
        {
            // And Pillow agrees with ImageMagick wherever it reads the file.
            std::vector<uint8_t> pillow = pillowRGBA(path, dir.path("pil.rgba"));
            // Pillow does not have to support each of these forms; an empty result means that it
            // could not read the file, and the cross-check is skipped.
            if (!pillow.empty())
            {
                EXPECT_TRUE(pillow == theirs);
            }
        }
        const uint8_t* p = t.getDataPtr(0, 0, 0);
        for (uint32_t i = 0; i < w * h; ++i)
        {
            uint8_t expect[4];
            switch (c.pf == PF("rgba", 8, 8, 8, 8) ? 0 : c.pf == PF("argb", 8, 8, 8, 8) ? 1 : c.pf == PF("rgb", 8, 8, 8) ? 2
                                                                                   : c.pf == PF("l", 8)             ? 3
                                                                                                                    : 4)
            {
            case 0: memcpy(expect, p + 4 * i, 4); break;
            case 1: expect[0] = p[4 * i + 1], expect[1] = p[4 * i + 2], expect[2] = p[4 * i + 3], expect[3] = p[4 * i]; break;
            case 2: expect[0] = p[3 * i], expect[1] = p[3 * i + 1], expect[2] = p[3 * i + 2], expect[3] = 255; break;
            case 3: expect[0] = expect[1] = expect[2] = p[i], expect[3] = 255; break;
            default:
            {
                const uint32_t v = p[2 * i] | (p[2 * i + 1] << 8);
                // Scales 5 bits to 8 with rounding: 16 gives 4095 / 31 = 132, and 31 gives 255.
                auto five = [](uint32_t x) { return (uint8_t)((x * 255 + 15) / 31); };
                expect[0] = five((v >> 10) & 31), expect[1] = five((v >> 5) & 31), expect[2] = five(v & 31);
                expect[3] = (v & 0x8000) ? 255 : 0;
            }
            }
            // The tolerance of 1 allows for other ways of widening 5 bits: repeating the top bits
            // turns 3 into 24, while the rounding above gives 25.
            for (int k = 0; k < 4; ++k)
                ASSERT_NEAR(theirs[4 * i + k], expect[k], 1) << "pixel " << i << " channel " << k;
        }
    }
}

TEST(DDSFile, WeReadWhatImageMagickWrites)
{
    MFTEST_REQUIRE_TOOL(haveMagick(), "ImageMagick with DDS support");
    TempDir dir;
    const std::string src = dir.path("src.png");
    // The colour changes from row to row and the alpha from column to column, so swapped channels,
    // flipped rows or shifted columns would show up as differences.
    ASSERT_EQ(run(std::string(kMagick) + " -size 9x6 gradient:red-blue -alpha set -channel A -fx 'i/9' +channel '" +
                  src + "' 2>/dev/null"),
              0);
    for (const char* alpha : {"true", "false"})
    {
        SCOPED_TRACE(alpha);
        const std::string dds = dir.path("im.dds");
        // strcmp is non-zero for "false", so that pass drops the alpha channel. Compression and
        // mipmaps are switched off to get plain pixel rows.
        ASSERT_EQ(run(std::string(kMagick) + " '" + src + "' " + (strcmp(alpha, "true") ? "-alpha off " : "") +
                      "-define dds:compression=none -define dds:mipmaps=0 '" + dds + "' 2>/dev/null"),
                  0);
        // ImageMagick's own decode of the DDS file is the reference, not the PNG source, so any
        // change made while writing the file affects both sides equally.
        std::vector<uint8_t> theirs = magickRGBA(dds, dir.path("im.rgba"));
        ASSERT_EQ(theirs.size(), 9u * 6u * 4u);
        CZELTexture t(dds.c_str());
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        ASSERT_EQ(t.getWidth(), 9u);
        ASSERT_EQ(t.getHeight(), 6u);
        const bool withAlpha = t.getPixelType().value == PF("argb", 8, 8, 8, 8);
        // Either layout is accepted, as the choice belongs to ImageMagick; the pixel size and the
        // alpha check below follow from what was found.
        ASSERT_TRUE(withAlpha || t.getPixelType().value == PF("rgb", 8, 8, 8));
        const uint32_t bpp = t.getBitsPerPixel() / 8;
        const uint8_t* p = t.getDataPtr(0, 0, 0);
        for (uint32_t i = 0; i < 9 * 6; ++i)
        {
            // Packed words, least significant byte first: b, g, r (, a).
            EXPECT_EQ(p[bpp * i + 2], theirs[4 * i + 0]) << i;
            EXPECT_EQ(p[bpp * i + 1], theirs[4 * i + 1]) << i;
            EXPECT_EQ(p[bpp * i + 0], theirs[4 * i + 2]) << i;
            if (withAlpha)
            {
                EXPECT_EQ(p[bpp * i + 3], theirs[4 * i + 3]) << i;
            }
        }
    }
}
