// The texture object: construction, surface addressing, copies and the
// load/save dispatch by extension.
#include "TextureFileTestUtil.h"

#include <sys/stat.h>

using namespace texturefiletest;
using zeltexture::CZELTexture;
using zeltexture::CZELTextureHeader;

namespace
{
const uint64_t kRGBA8 = zeltexture::ZELStandard8PixelType.value;
}

TEST(TextureObject, EmptyTexture)
{
    // The default texture still carries a version 3 header, so callers can read header fields
    // before any data exists. Copying and assigning it must work without pixel data to copy.
    CZELTexture t;
    EXPECT_TRUE(IsEmptyTexture(t));
    EXPECT_EQ(t.getFileHeader().version, ZELTEX3_IDENT);
    CZELTexture copy(t);
    EXPECT_TRUE(IsEmptyTexture(copy));
    copy = t;
    EXPECT_TRUE(IsEmptyTexture(copy));
}

TEST(TextureObject, FromHeaderCopiesData)
{
    // Height comes before width in this constructor. A 2x2 image at 4 bytes a pixel needs the 16
    // bytes filled in below.
    CZELTextureHeader h(kRGBA8, 2, 2);
    h.setBorder(1, 2, 3);
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i + 1);
    CZELTexture t(h, data.data());
    EXPECT_EQ(t.getPixelDataSize(), 16u);
    EXPECT_EQ(memcmp(t.getDataPtr(0, 0, 0), data.data(), 16), 0);
    // The border set on the header arrives as the block with key 4 under the library's own
    // identifier, so metadata is taken over along with the size fields.
    EXPECT_TRUE(t.hasMetaData(ZELTEX3_IDENT, 4));
    // Changing the source buffer afterwards shows whether the texture kept its own copy: its first
    // byte must still be 1, not 99.
    data[0] = 99;
    EXPECT_EQ(t.getDataPtr(0, 0, 0)[0], 1);
}

TEST(TextureObject, DataPtrOutOfRange)
{
    // Three levels, two members and six faces make 2, 1 and 5 the highest valid indices. Each call
    // below goes out of range in one index only, so each check is tested by itself.
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 8, 8, 1, 3, 2, 6));
    // The largest unsigned value also catches a range test that adds one to the index, since the
    // sum would wrap to 0.
    EXPECT_EQ(t.getDataPtr(0xFFFFFFFFu, 0, 0), nullptr);
    EXPECT_EQ(t.getDataPtr(3, 0, 0), nullptr);
    EXPECT_EQ(t.getDataPtr(0, 2, 0), nullptr);
    EXPECT_EQ(t.getDataPtr(0, 0, 6), nullptr);
    // The last surface ends exactly at the end of the data.
    uint8_t* last = t.getDataPtr(2, 1, 5);
    ASSERT_NE(last, nullptr);
    // With both flags false the size is that of a single surface: level 2 is 2x2 pixels, so 16
    // bytes.
    EXPECT_EQ(last + t.getDataSize(2, false, false), t.getDataPtr(0, 0, 0) + t.getPixelDataSize());
}

TEST(TextureObject, CubeMapArraySurfaceOffset)
{
    // Surfaces are ordered by level, then member, then face. Level 1, member 1, face 5 therefore
    // starts after 3072 bytes of level 0, 384 bytes of member 0 and 320 bytes of earlier faces, at
    // 3776.
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 8, 8, 1, 3, 2, 6));
    // Level 0: 2 members x 6 faces x 256 bytes; level 1: 64 bytes a face.
    const size_t expected = 2 * 6 * 256 + 6 * 64 + 5 * 64;
    EXPECT_EQ(t.getDataPtr(1, 1, 5) - t.getDataPtr(0, 0, 0), (ptrdiff_t)expected);
    // Level 2 starts after the whole of levels 0 and 1: 3072 + 768 = 3840 bytes.
    EXPECT_EQ(t.getDataPtr(2, 0, 0) - t.getDataPtr(0, 0, 0), (ptrdiff_t)(2 * 6 * 256 + 2 * 6 * 64));
}

// A header changed after construction must not make surfaces point outside the data.
TEST(TextureObject, DataPtrNeverPointsPastData)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 4, 4));
    // The texture still holds the 64 bytes of one 4x4 face. Face 1 would start at byte 64, which
    // is already the end of the data.
    t.setNumFaces(6);
    EXPECT_NE(t.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(t.getDataPtr(0, 0, 1), nullptr);
    // Level 39 passes a check against the new level count, so only a check against the bytes
    // really held can refuse it.
    t.setNumMIPLevels(40);
    EXPECT_EQ(t.getDataPtr(39, 0, 0), nullptr);
}

TEST(TextureObject, CopyAndAssignAreDeep)
{
    CZELTexture a = PatternTexture(CZELTextureHeader(kRGBA8, 4, 4, 1, 2));
    a.setOrientation(eZELTOrientUp);
    CZELTexture b(a);
    ExpectSameTexture(a, b);
    // Flipping every bit guarantees a different byte whatever the pattern put there.
    b.getDataPtr(0, 0, 0)[0] ^= 0xFF;
    b.setBorder(1, 1, 1);
    EXPECT_NE(a.getDataPtr(0, 0, 0)[0], b.getDataPtr(0, 0, 0)[0]);
    // The border was added to b after the copy, so finding it in a would mean that the two share a
    // metadata map.
    EXPECT_FALSE(a.hasMetaData(ZELTEX3_IDENT, 4));
    CZELTexture c;
    c = a;
    ExpectSameTexture(a, c);
    // Assigning an object to itself would lose the pixels if the old data were released before the
    // copy is taken.
    CZELTexture& self = c;
    c = self;
    ExpectSameTexture(a, c);
}

class TextureDispatch : public TempDirTest
{
};

TEST_F(TextureDispatch, MissingFileGivesEmptyTexture)
{
    CZELTexture t(Path("nothing.zel").c_str());
    EXPECT_TRUE(IsEmptyTexture(t));
    // The cast picks the file name constructor. A bare nullptr would fit the memory image
    // constructor equally well and not compile.
    CZELTexture none(static_cast<const char*>(nullptr));
    EXPECT_TRUE(IsEmptyTexture(none));
}

TEST_F(TextureDispatch, SaveNamesByExtension)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
    // The three names cover no extension, the texture extension in capitals, and a foreign
    // extension. Only the first and last get .zel appended.
    ASSERT_TRUE(t.saveFile(CZELTString(Path("out").c_str())));
    ASSERT_TRUE(t.saveFile(CZELTString(Path("tex.ZEL").c_str())));
    ASSERT_TRUE(t.saveFile(CZELTString(Path("tex.png").c_str())));
    // The full listing also shows that no temporary file remains.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"out.zel", "tex.ZEL", "tex.png.zel"}));
    ExpectSameTexture(t, CZELTexture(Path("out.zel").c_str()));
    ExpectSameTexture(t, CZELTexture(Path("tex.ZEL").c_str()));
}

TEST_F(TextureDispatch, LoadPicksReaderByExtension)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
    ASSERT_TRUE(t.saveFile(CZELTString(Path("src.zel").c_str())));
    const std::vector<uint8_t> image = ReadFile(Path("src.zel"));
    // Anything but .ktx and .dds goes to the ZEL reader.
    for (const char* name : {"tex.ktx.gz", "tex", "tex.Zel", "tex.dds.bak"})
    {
        WriteFile(Path(name), image);
        ExpectSameTexture(t, CZELTexture(Path(name).c_str()));
    }
    // A ZEL image under a KTX or DDS name is handed to those readers, which refuse it.
    std::filesystem::create_directories(m_Dir / "dir");
    // The capital extension shows that the choice of reader ignores case.
    for (const char* name : {"dir/tex.KTX", "tex.dds"})
    {
        WriteFile(Path(name), image);
        EXPECT_TRUE(IsEmptyTexture(CZELTexture(Path(name).c_str()))) << name;
    }
}

// Saving goes through a temporary file: a failed save leaves an existing file
// of that name untouched and nothing else behind.
TEST_F(TextureDispatch, FailedSaveLeavesTargetUntouched)
{
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteFile(Path("keep.zel"), old);
    WriteFile(Path("keep.bin"), old);
    CZELTexture empty;
    EXPECT_FALSE(empty.saveFile(CZELTString(Path("keep.zel").c_str())));
    // The third size is the depth, so this is a volume of two slices, which the legacy writer
    // refuses.
    CZELTexture deep = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2, 2));
    EXPECT_FALSE(deep.saveFileLegacyZEL(CZELTString(Path("keep.bin").c_str()), zeltexture::eLegacyApiOGL));
    // This format has no number in the legacy list, which makes the legacy save fail for a
    // different reason than the volume above.
    CZELTexture noNumber = PatternTexture(CZELTextureHeader(eZELTPF_ETC2_RGB, 4, 4));
    EXPECT_FALSE(noNumber.saveFileLegacyZEL(CZELTString(Path("keep.bin").c_str()), zeltexture::eLegacyApiOGL));
    // Here no target exists yet, so a failed save must not create one. The listing below would
    // show new.bin.
    EXPECT_FALSE(noNumber.saveFileLegacyZEL(CZELTString(Path("new.bin").c_str()), zeltexture::eLegacyApiOGL));
    EXPECT_EQ(ReadFile(Path("keep.zel")), old);
    EXPECT_EQ(ReadFile(Path("keep.bin")), old);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"keep.bin", "keep.zel"}));
}

TEST_F(TextureDispatch, SuccessfulSaveReplacesTargetAndLeavesNoTemp)
{
    WriteFile(Path("t.zel"), {'o', 'l', 'd'});
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 4, 2));
    ASSERT_TRUE(t.saveFile(CZELTString(Path("t.zel").c_str())));
    // The result is a 52-byte header and 4x2 pixels of 4 bytes, with nothing left of the old three
    // bytes.
    EXPECT_EQ(ReadFile(Path("t.zel")).size(), 52u + 32u);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"t.zel"}));
    // The new file gets the usual mode of a created file.
    struct stat info;
    ASSERT_EQ(stat(Path("t.zel").c_str(), &info), 0);
    // The process mask can only be read by setting it, so a dummy value goes in and the real one
    // is put back at once.
    mode_t mask = umask(022);
    umask(mask);
    // With a mask of 022 this gives 0644. A temporary file made by mkstemp starts as 0600, so
    // renaming it alone would not pass.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(TextureDispatch, UnwritableDirectoryFails)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "directory permissions do not bind root";
    std::filesystem::create_directories(m_Dir / "ro");
    // Without the write bit no entry can be created in the directory, while execute still lets
    // paths through it be resolved.
    std::filesystem::permissions(m_Dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    CZELTexture t = PatternTexture(CZELTextureHeader(kRGBA8, 2, 2));
    EXPECT_FALSE(t.saveFile(CZELTString(Path("ro/t.zel").c_str())));
    EXPECT_FALSE(t.saveFileLegacyZEL(CZELTString(Path("ro/t.zel").c_str()), zeltexture::eLegacyApiOGL));
    // Write permission is restored first, because a file left behind could not be deleted without
    // it.
    std::filesystem::permissions(m_Dir / "ro", std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(m_Dir / "ro"));
}

TEST(TextureSavePath, AppendsZelUnlessAWriterIsChosen)
{
    // Only the last extension of the file name counts, in any case: a.b.h is kept as a header
    // name, while the dot in dir.v2/tex belongs to the directory and does not stop .zel from being
    // added.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"tex.zel", "tex.zel"}, {"tex.ZEL", "tex.ZEL"}, {"a.Ktx", "a.Ktx"}, {"a.dds", "a.dds"}, {"a.b.h", "a.b.h"},
        {"tex.png", "tex.png.zel"}, {"out", "out.zel"}, {"dir.v2/tex", "dir.v2/tex.zel"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(zeltexture::CZELTexture::getSaveFilePath(CZELTString(c.in)).c_str(), c.out) << c.in;
}
