// Version-3 texture files: byte layout, round trips, padding, and refusal of
// truncated or hostile images.
#include "AllocationProbe.h"
#include "MetaDataTestUtil.h"
#include "TextureFileTestUtil.h"
#include "ZELTexture/ZELTHeaderRecord.h"
#include "ZELTexture/ZELTextureAccess.h"
#include "ZELTextureLegacy.h"

using namespace texturefiletest;
using zeltexture::CZELTexture;
using zeltexture::CZELTextureHeader;

namespace
{
const uint64_t kRGBA8 = zeltexture::ZELStandard8PixelType.value;

// Fixture for tests that need real files in a temporary directory. Its round trip helper is the
// common check that writer and readers agree.
class ZELFile : public TempDirTest
{
protected:
    // Saves, checks the file size, reads back by path and from memory (both
    // constructors) and returns the file's bytes.
    std::vector<uint8_t> RoundTrip(const CZELTexture& t)
    {
        // Every call reuses this name, so a second round trip in one test replaces the first file.
        const std::string path = Path("rt.zel");
        EXPECT_TRUE(t.saveFile(CZELTString(path.c_str())));
        std::vector<uint8_t> image = ReadFile(path);
        // A file is the 52-byte header, the metadata and the pixels, with no gaps between them.
        EXPECT_EQ(image.size(), 52u + t.getMetaDataSize() + t.getPixelDataSize());
        ExpectSameTexture(t, CZELTexture(path.c_str()));
        ExpectSameTexture(t, CZELTexture(image.data(), image.size()));
        // This constructor gets no length and has to rely on the sizes in the image itself, so it
        // may only be given a complete image.
        ExpectSameTexture(t, CZELTexture(static_cast<const void*>(image.data())));
        return image;
    }
};
} // namespace

TEST_F(ZELFile, NoMetadataLayout)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 3));
    std::vector<uint8_t> image = RoundTrip(t);
    ASSERT_EQ(image.size(), 52u + 24u);
    Bytes expected = V3Header(kRGBA8, 2, 3);
    // Only the header bytes are compared here. The pixels are checked from offset 52 on the next
    // line.
    EXPECT_TRUE(std::equal(expected.v.begin(), expected.v.end(), image.begin()));
    EXPECT_EQ(memcmp(image.data() + 52, t.getDataPtr(0, 0, 0), 24), 0);
}

TEST_F(ZELFile, MetadataRoundTripKeepsBlocksAndOrder)
{
    const float atlas[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 4, 4, 1, 3, 1, 6));
    t.setOrientation((EZELTOrientation)(eZELTOrientUp | eZELTOrientLeft));
    // Five data bytes make this block 17 bytes long, so the blocks after it start at unaligned
    // offsets.
    t.addMetaData(MakeBlock(0x41424344, 9, {1, 2, 3, 4, 5}));
    t.setBorder(1, 2, 0);
    t.setBumpMap(3.0f, CZELTString("xyz"));
    // A block without data must survive too. It shares its identifier with the earlier foreign
    // block and differs only in the key.
    t.addMetaData(MakeBlock(0x41424344, 1, {}));
    t.setCubeMapOrder(CZELTString("XxYyZz"));
    t.setTextureAtlas(atlas, 4);
    // Padding goes last because its size is worked out from the metadata present at the time of
    // the call.
    t.addPaddingMetaData(32);
    std::vector<uint8_t> image = RoundTrip(t);
    EXPECT_EQ((52 + t.getMetaDataSize()) % 32, 0u);

    // Blocks lie in map order: own blocks 3, 4, 1, 2, 0, 5, then the foreign ones.
    size_t offset = 52;
    // Blocks are grouped by identifier, and keys within a group keep the order in which they were
    // added. That is why foreign key 9 stands before key 1, and why the foreign blocks added in
    // between come after all the own ones.
    const std::vector<std::pair<uint32_t, uint32_t>> order = {
        {ZELTEX3_IDENT, 3}, {ZELTEX3_IDENT, 4}, {ZELTEX3_IDENT, 1}, {ZELTEX3_IDENT, 2},
        {ZELTEX3_IDENT, 0}, {ZELTEX3_IDENT, 5}, {0x41424344, 9},    {0x41424344, 1}};
    for (const auto& entry : order)
    {
        // Stops the walk before a wrong size field can lead the reads below past the end of the
        // image.
        ASSERT_LE(offset + 12, image.size());
        EXPECT_EQ(ZELTReadLE32(&image[offset]), entry.first);
        EXPECT_EQ(ZELTReadLE32(&image[offset + 4]), entry.second);
        // A block is three 32-bit words (identifier, key, data size) followed by the data, so the
        // next one starts 12 bytes plus the data size further on.
        offset += 12 + ZELTReadLE32(&image[offset + 8]);
    }
    EXPECT_EQ(offset, 52u + t.getMetaDataSize());
}

TEST_F(ZELFile, ShapesRoundTrip)
{
    struct Shape
    {
        uint64_t format;
        uint32_t height, width, depth, mips, members, faces;
    };
    // The list mixes full level chains down to 1x1, non-square images, arrays, cube maps and a
    // volume. The compressed 1x1 image is smaller than one block, and the 5-pixel rows at one bit
    // a pixel do not fill whole bytes.
    const Shape shapes[] = {
        {kRGBA8, 1, 1, 1, 1, 1, 1},         {kRGBA8, 16, 8, 1, 5, 1, 6},     {kRGBA8, 8, 8, 1, 4, 3, 1},
        {kRGBA8, 4, 4, 1, 3, 2, 6},         {kRGBA8, 4, 4, 4, 3, 1, 1},      {eZELTPF_ETC1, 1, 1, 1, 1, 1, 1},
        {eZELTPF_ETC1, 16, 16, 1, 5, 2, 6}, {eZELTPF_ZELTC1_2, 8, 32, 1, 6, 1, 1}, {eZELTPF_1BPP, 3, 5, 1, 2, 1, 1},
    };
    for (const Shape& s : shapes)
    {
        SCOPED_TRACE(testing::Message() << s.format << " " << s.width << "x" << s.height << " mips " << s.mips);
        RoundTrip(PatternTexture(
            CZELTextureHeader(s.format, s.height, s.width, s.depth, s.mips, s.members, s.faces, eZELTCSpacesRGB,
                              eZELTVarTypeUnsignedByteNorm, true)));
    }
}

TEST_F(ZELFile, PaddingKnownCases)
{
    CZELTexture plain = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
    // The block's own 12 bytes count: 52 + 12 = 64 is already a multiple of 16, so the padding
    // block needs no data.
    plain.addPaddingMetaData(16);
    EXPECT_TRUE(plain.hasMetaData(ZELTEX3_IDENT, 5));
    EXPECT_EQ(plain.getMetaData(ZELTEX3_IDENT, 5).dataSize, 0u);
    EXPECT_EQ(RoundTrip(plain).size(), 64u + 16u);

    CZELTexture oriented = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
    oriented.setOrientation(eZELTOrientUp);
    // Header and orientation take 52 + 15 = 67 bytes. The padding block's 12 bytes lead to 79, and
    // one data byte reaches 80.
    oriented.addPaddingMetaData(4);
    EXPECT_EQ(oriented.getMetaData(ZELTEX3_IDENT, 5).dataSize, 1u);
    std::vector<uint8_t> image = RoundTrip(oriented);
    EXPECT_EQ(image.size(), 80u + 16u);
    EXPECT_EQ(memcmp(image.data() + 80, oriented.getDataPtr(0, 0, 0), 16), 0);

    // Alignments 0 and 1 ask for nothing, so not even an empty block or map entry may appear. An
    // alignment of 0 must also never be used as a divisor.
    for (uint32_t alignment : {0u, 1u})
    {
        CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
        t.addPaddingMetaData(alignment);
        EXPECT_EQ(t.getMetaDataSize(), 0u);
        EXPECT_EQ(t.getMetaDataMap()->GetCount(), 0u);
    }
}

// The pixel data lands on the alignment whatever came before, including an
// earlier padding block and alignments that are not powers of two.
TEST_F(ZELFile, PaddingAlignsDataStart)
{
    for (uint32_t alignment : {2u, 3u, 4u, 8u, 12u, 16u, 64u, 100u, 4096u})
        for (uint32_t extra : {0u, 1u, 5u, 13u, 200u})
        {
            SCOPED_TRACE(testing::Message() << "alignment " << alignment << " extra " << extra);
            CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
            // An extra of 0 means no foreign block at all, which leaves the padding as the only
            // metadata.
            if (extra)
                t.addMetaData(MakeBlock(0x55555555, 1, std::vector<uint8_t>(extra, 7)));
            t.addPaddingMetaData(alignment);
            EXPECT_EQ((52 + t.getMetaDataSize()) % alignment, 0u);
            // Padding again after another block realigns.
            t.setBorder(1, 1, 1);
            // The second call replaces the earlier padding. For alignment 16 and no extra block,
            // 52 + 24 for the border + 12 gives 88, so the padding grows from 0 to 8 data bytes
            // and the pixels start at 96.
            t.addPaddingMetaData(alignment);
            EXPECT_EQ((52 + t.getMetaDataSize()) % alignment, 0u);
            // Padding never needs a full alignment step of data. A larger value would mean that
            // the old padding was kept and added to.
            EXPECT_LT(t.getMetaData(ZELTEX3_IDENT, 5).dataSize, alignment);
            std::vector<uint8_t> image = RoundTrip(t);
            EXPECT_EQ(memcmp(image.data() + 52 + t.getMetaDataSize(), t.getDataPtr(0, 0, 0), 16), 0);
        }
}

TEST(ZELImage, MetadataCrossingDeclaredSizeIsDropped)
{
    // Orientation (15 bytes) then border (24 bytes), but the header declares 20:
    // the border block is dropped and the pixel data is taken from just after
    // the orientation block.
    Bytes b = V3Header(kRGBA8, 1, 1, 20);
    b.u32(ZELTEX3_IDENT).u32(3).u32(3).raw({0, 2, 0});
    // These four bytes are read in two ways: as the identifier of a second block, and as the one
    // pixel of the image. Since 15 + 24 exceeds the declared 20, the pixel reading has to win.
    b.raw({0xA1, 0xA2, 0xA3, 0xA4}).u32(4).u32(12).u32(1).u32(2).u32(3);
    CZELTexture t(b.v.data(), b.v.size());
    ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(t.getMetaDataSize(), 15u);
    // This is the value the four pixel bytes would have as a little-endian identifier.
    EXPECT_FALSE(t.hasMetaData(0xA4A3A2A1, 4));
    EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientUp);
    EXPECT_EQ(t.getDataPtr(0, 0, 0)[0], 0xA1);
    EXPECT_EQ(t.getDataPtr(0, 0, 0)[3], 0xA4);
}

TEST(ZELImage, HeaderOnlyAndEmptyImagesFail)
{
    // The header promises 16 bytes of pixels, and none follow.
    Bytes header = V3Header(kRGBA8, 2, 2);
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(header.v.data(), header.v.size())));
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(static_cast<const void*>(nullptr))));
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(static_cast<const void*>(nullptr), 100)));
    // The pointer is valid but the length is 0, so not even the first word may be read.
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(header.v.data(), 0)));
    // A valid header whose format has no size (27) has nothing to read.
    Bytes noFormat = V3Header(eZELTPF_NumCompressedPFs, 1, 1).fill(16, 0);
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(noFormat.v.data(), noFormat.v.size())));
}

TEST(ZELImage, WrongFirstWordFails)
{
    // The list holds neighbours of 52, the first word of the legacy header built further down, and
    // of the version 3 identifier. The last value is the tag that belongs in the twelfth word of a
    // legacy header, not in the first.
    for (uint32_t word : {0u, 3u, 43u, 45u, 51u, 53u, 0x034C455Bu, 0x214C455Au})
    {
        Bytes b;
        // The filler makes the image longer than any header, so the refusal comes from the first
        // word and not from the length.
        b.u32(word).fill(200, 0x11);
        EXPECT_TRUE(IsEmptyTexture(CZELTexture(b.v.data(), b.v.size()))) << word;
    }
}

// A side field of 0 holds one pixel: it loads as 1 and is written as 1, so
// a load, write and load gives the same header.
TEST(ZELImage, ZeroSideFieldsLoadAndWriteAsOne)
{
    struct Case
    {
        uint32_t height, width, depth;
    };
    for (const Case& c : {Case{0, 4, 1}, Case{2, 0, 1}, Case{2, 4, 0}, Case{0, 0, 0}})
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.depth));
        // These are the sizes expected after loading, with every 0 replaced by 1.
        const uint32_t w = c.width ? c.width : 1, h = c.height ? c.height : 1, d = c.depth ? c.depth : 1;
        // This helper takes the depth last and the metadata size fourth, unlike the header
        // constructor, which takes the depth fourth.
        Bytes b = V3Header(kRGBA8, c.height, c.width, 0, 1, 1, 1, c.depth);
        b.fill((size_t)w * h * d * 4, 0x5A);
        CZELTexture t(b.v.data(), b.v.size());
        ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
        const ZELTextureHeaderV3 held = t.getFileHeader();
        EXPECT_EQ(held.width, w);
        EXPECT_EQ(held.height, h);
        EXPECT_EQ(held.depth, d);

        // A header built with a 0 side writes the side it holds too.
        CZELTexture built = PatternTexture(CZELTextureHeader(kRGBA8, c.height, c.width, c.depth));
        // The same checks run on a texture loaded from an image and on one built in memory, since
        // the 0 reaches the header by different routes.
        for (const CZELTexture* source : {&t, &built})
        {
            std::vector<uint8_t> image;
            ASSERT_TRUE(zeltexture::CZELTextureAccess::BuildZELFileImage(*source, image));
            ASSERT_GE(image.size(), 52u);
            const ZELTextureHeaderV3 written = ZELTReadHeaderV3(image.data());
            EXPECT_EQ(written.width, w);
            EXPECT_EQ(written.height, h);
            EXPECT_EQ(written.depth, d);
            // Loading the written image must give the same header field by field, so further
            // rounds of saving and loading change nothing.
            CZELTexture back(image.data(), image.size());
            const ZELTextureHeaderV3 again = back.getFileHeader();
            EXPECT_EQ(memcmp(&again, &written, sizeof(again)), 0);
        }
    }
}

// Every proper prefix of a valid image is refused and leaves the empty
// texture; the sanitizer build checks that no read leaves the prefix.
TEST(ZELImage, EveryTruncationIsRefused)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 4, 2, 1, 2, 1, 6));
    t.setBorder(3, 4, 5);
    t.setCubeMapOrder(CZELTString("ZzYyXx"));
    t.addMetaData(MakeBlock(0x99999999, 2, {5, 6, 7}));
    // Metadata is put together by hand instead of being saved by the library, so the reader is
    // checked against the layout and not against the writer.
    std::vector<uint8_t> image(52 + t.getMetaDataSize());
    ZELTextureHeaderV3 record = t.getFileHeader();
    ZELTWriteHeaderV3(record, image.data());
    Bytes meta;
    meta.u32(ZELTEX3_IDENT).u32(4).u32(12).u32(3).u32(4).u32(5);
    meta.u32(ZELTEX3_IDENT).u32(2).u32(6).raw({'Z', 'z', 'Y', 'y', 'X', 'x'});
    meta.u32(0x99999999).u32(2).u32(3).raw({5, 6, 7});
    // The three blocks take 24 + 18 + 15 = 57 bytes. A mismatch here would put the pixels at the
    // wrong offset and spoil the rest of the test.
    ASSERT_EQ(meta.v.size(), t.getMetaDataSize());
    std::copy(meta.v.begin(), meta.v.end(), image.begin() + 52);
    image.insert(image.end(), t.getDataPtr(0, 0, 0), t.getDataPtr(0, 0, 0) + t.getPixelDataSize());

    // The complete image has to load first, or the refusals below would prove nothing.
    ExpectSameTexture(t, CZELTexture(image.data(), image.size()));
    // The image is 52 + 57 + 240 = 349 bytes, so the loop cuts it at every length from 0 to 348,
    // inside the header, each block and the pixels.
    for (size_t length = 0; length < image.size(); ++length)
    {
        // A copy of exactly that many bytes, so any over-read is caught.
        std::vector<uint8_t> prefix(image.begin(), image.begin() + (ptrdiff_t)length);
        CZELTexture cut(prefix.data(), prefix.size());
        EXPECT_TRUE(IsEmptyTexture(cut)) << length;
    }
}

TEST_F(ZELFile, TruncatedFilesAreRefused)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 4, 4, 1, 3));
    t.setOrientation(eZELTOrientUp);
    ASSERT_TRUE(t.saveFile(CZELTString(Path("full.zel").c_str())));
    const std::vector<uint8_t> image = ReadFile(Path("full.zel"));
    // The lengths fall at the edges of the layout: inside the first word, one byte short of the
    // header, the bare header, inside the orientation block, at its end (52 + 15 = 67), one pixel
    // byte later, and one byte short of the whole.
    for (size_t length : {size_t(0), size_t(3), size_t(51), size_t(52), size_t(60), size_t(67), size_t(68),
                          image.size() - 1})
    {
        WriteFile(Path("cut.zel"), std::vector<uint8_t>(image.begin(), image.begin() + (ptrdiff_t)length));
        EXPECT_TRUE(IsEmptyTexture(CZELTexture(Path("cut.zel").c_str()))) << length;
    }
    // A directory of that name is no texture either.
    std::filesystem::create_directories(m_Dir / "dir.zel");
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(Path("dir.zel").c_str())));
}

// Sizes taken from a file are checked against the bytes present before any
// allocation: a 64-byte image claiming a gigabyte allocates nothing big.
TEST(ZELImage, HostileSizesAllocateNothingBig)
{
    struct Case
    {
        const char* name;
        Bytes image;
    };
    std::vector<Case> cases;
    // 16384 x 16384 x 4 is exactly 2^30 bytes.
    cases.push_back({"1 GiB of pixels", V3Header(kRGBA8, 16384, 16384).fill(12, 0)});
    // This size is 2^32 bytes, which becomes 0 in 32-bit arithmetic and would then seem to fit
    // into the 12 bytes present.
    cases.push_back({"4 GiB of pixels", V3Header(kRGBA8, 32768, 32768).fill(12, 0)});
    // The product of these fields exceeds even 64 bits, so a plain multiplication cannot be relied
    // on to show that it is too large.
    cases.push_back({"huge dims", V3Header(kRGBA8, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                           0xFFFFFFFFu).fill(12, 0)});
    // A single pixel at one bit keeps every level tiny, so the level count alone is what has to be
    // refused.
    cases.push_back({"many levels", V3Header(eZELTPF_1BPP, 1, 1, 0, 1, 1, 0xFFFFFFFFu).fill(12, 0)});
    // 0x3FFFFFFF members of 4 bytes come to 4 bytes less than 2^32, so this size does not wrap.
    cases.push_back({"many members", V3Header(kRGBA8, 1, 1, 0, 0x3FFFFFFFu).fill(12, 0)});
    Bytes bigBlock = V3Header(kRGBA8, 1, 1, 0xFFFFFFFFu);
    // The block claims 0xF0000000 bytes of data, and the image ends right after that claim.
    bigBlock.u32(ZELTEX3_IDENT).u32(1).u32(0xF0000000u);
    cases.push_back({"metadata past end", bigBlock});
    // The four empty blocks are valid in themselves. What exceeds the image is the metadata size
    // declared in the header.
    Bytes manyBlocks = V3Header(kRGBA8, 1, 1, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i)
        manyBlocks.u32(7).u32((uint32_t)i).u32(0);
    cases.push_back({"declared metadata past end", manyBlocks});
    Bytes legacy;
    // A legacy header is thirteen 32-bit words, 52 bytes, and states that size in its first word.
    // Height and width follow, and the tag and the surface count come last.
    legacy.u32(52).u32(16384).u32(16384).u32(0).u32(18).u32(0).u32(32).u32(0).u32(0).u32(0).u32(0);
    legacy.u32(0x214C455Au).u32(1).fill(12, 0);
    cases.push_back({"legacy 1 GiB", legacy});
    Bytes legacySurfaces;
    legacySurfaces.u32(52).u32(1).u32(1).u32(0).u32(18 | 0x1000).u32(0).u32(32).u32(0).u32(0).u32(0).u32(0);
    legacySurfaces.u32(0x214C455Au).u32(0xFFFFFFFFu).fill(12, 0);
    cases.push_back({"legacy surfaces", legacySurfaces});

    {
        // The probe sees the library's allocations (plain builds).
        AllocationProbe probe;
        // This shows that the probe works: 1024 x 512 x 4 is 2 MiB and must be seen. Without it, a
        // probe that records nothing would pass every check below.
        CZELTexture big(CZELTextureHeader(kRGBA8, 1024, 512), nullptr);
        if (AllocationProbe::Recording())
        {
            EXPECT_GE(probe.Largest(), size_t(2) << 20);
        }
    }
    for (Case& c : cases)
    {
        // Keeps the cases honest: the images must stay tiny for the claimed sizes to be absurd.
        ASSERT_LE(c.image.v.size(), 128u) << c.name;
        // A fresh probe for each case, created just before loading, keeps allocations of other
        // cases out of the result.
        AllocationProbe probe;
        CZELTexture t(c.image.v.data(), c.image.v.size());
        EXPECT_TRUE(IsEmptyTexture(t)) << c.name;
        EXPECT_LT(probe.Largest(), size_t(1) << 20) << c.name;
    }
}

// Field values a file may hold outside the named enumerators are kept as
// they are and pass through the getters without undefined behaviour.
TEST(ZELImage, OutOfRangeFieldValuesAreKept)
{
    Bytes b;
    // The first line sets the version, all flag bits, the format, and a colour space and channel
    // type outside the enumerators. The last word of the next line declares the 15 bytes of the
    // orientation block.
    b.u32(ZELTEX3_IDENT).u32(0xFFFFFFFFu).u64(kRGBA8).u32(0x10000000u).u32(0xFFFFu);
    b.u32(1).u32(1).u32(1).u32(1).u32(1).u32(1).u32(15);
    b.u32(ZELTEX3_IDENT).u32(3).u32(3).raw({0xFF, 0xFF, 0xFF}).fill(4, 9);
    CZELTexture t(b.v.data(), b.v.size());
    ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ((uint32_t)t.getColourSpace(), 0x10000000u);
    EXPECT_EQ((uint32_t)t.getChannelType(), 0xFFFFu);
    EXPECT_EQ((int)t.getOrientation(eZELTAxisY), 0xFF);
    EXPECT_TRUE(t.isPreMultiplied());
    // With such a colour space and channel type no legacy number matches, and the conversion says
    // so in the flags instead of picking a near one.
    EXPECT_EQ(zeltexture::ConvertTextureHeader3To2(t, zeltexture::eLegacyApiOGL).flags, ZELTLEGACY_NO_NUMBER);
}
