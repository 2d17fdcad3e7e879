// CTextureLoader: texture files first, pictures by signature, tidying to
// RGBA 8.8.8.8 with flips undone, and single surfaces written as pictures.
#include "ConversionRun.h"
#include "TextureLoader.h"
#include "convrun_helpers.h"

#include "ZELTextureUtilities.h"

#include <cstring>

using namespace zeltexture;
using namespace convrun_test;

namespace
{
// Exercises CTextureLoader through real files in scratch directories, along with the helpers that
// build output names and round sizes. Inputs come from the pattern generators, so loaded, tidied
// or saved pixels can be compared byte for byte with known values. Loading tests check the picture
// and error flags as well as the data; tidying tests change a texture in place and compare it with
// a copy taken before. Saving tests look at file signatures, read pictures back and check that
// refused saves leave no file. The last tests call the naming and rounding functions directly.
std::vector<uint8_t> Bytes(const CZELTexture& texture)
{
    const uint8_t* data = texture.getDataPtr(0, 0, 0);
    return data ? std::vector<uint8_t>(data, data + texture.getPixelDataSize()) : std::vector<uint8_t>();
}

// Assumes four bytes per pixel, rows without padding and a texture that has data. At width 6,
// pixel (2, 1) starts at (1 * 6 + 2) * 4 = 32.
const uint8_t* PixelAt(const CZELTexture& texture, uint32_t x, uint32_t y)
{
    return texture.getDataPtr(0, 0, 0) + ((size_t)y * texture.getWidth(0) + x) * 4;
}
} // namespace

TEST(TextureLoader, PictureNamedLikeATextureLoadsThroughThePictureReaders)
{
    ScratchDir dir;
    // A PNG under a texture extension: loading it must depend on the content, not on the name.
    ASSERT_TRUE(WritePicture(dir / "picture.zel", 12, 7, 1, true));

    CTextureLoader loader;
    CZELTexture texture = loader.loadFileToTexture((dir / "picture.zel").c_str());
    ASSERT_NE(texture.getDataPtr(0, 0, 0), nullptr);
    EXPECT_TRUE(loader.isPicture());
    EXPECT_FALSE(loader.hasError());
    EXPECT_EQ(texture.getPixelType(), ZELStandard8PixelType);
    EXPECT_EQ(texture.getChannelType(), eZELTVarTypeUnsignedByteNorm);
    EXPECT_EQ(texture.getColourSpace(), eZELTCSpacelRGB);
    EXPECT_EQ(texture.getWidth(0), 12u);
    EXPECT_EQ(texture.getHeight(0), 7u);
    EXPECT_EQ(texture.getNumMIPLevels(), 1u);
    EXPECT_FALSE(texture.isPreMultiplied());
    // The exact bytes show that channel order, row order and alpha come through unchanged.
    EXPECT_EQ(Bytes(texture), PatternPixels(12, 7, 1, true));
}

TEST(TextureLoader, BitmapAndTextureFilesLoad)
{
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "p.bmp", 5, 3, 2, false, eZELImageBMP));
    CTextureLoader pictureLoader;
    CZELTexture picture = pictureLoader.loadFileToTexture((dir / "p.bmp").c_str());
    EXPECT_EQ(Bytes(picture), PatternPixels(5, 3, 2, false));

    // The counterpart to the bitmap: a real texture file must load without being marked as a
    // picture.
    CZELTexture original = PatternTexture(8, 4, 3, true);
    ASSERT_TRUE(original.saveFile(CZELTString((dir / "t.zel").c_str())));
    CTextureLoader textureLoader;
    CZELTexture texture = textureLoader.loadFileToTexture((dir / "t.zel").c_str());
    EXPECT_FALSE(textureLoader.isPicture());
    EXPECT_EQ(texture.getWidth(0), 8u);
    EXPECT_EQ(Bytes(texture), Bytes(original));
}

TEST(TextureLoader, NeitherTextureNorPictureGivesAnEmptyTextureAndTheErrorText)
{
    ScratchDir dir;
    for (const char* name : {"notes.png", "notes.zel", "notes.ktx", "missing.jpg"})
    {
        // This name is left without a file, so the loop covers an unreadable path as well as
        // unreadable content.
        if (strcmp(name, "missing.jpg") != 0)
        {
            // The temporary stream is destroyed at the end of the statement, which writes and
            // closes the file before the loader opens it.
            std::ofstream(dir / name) << "just some text, not a picture\n";
        }
        // A new loader for each name, so that an error seen below belongs to this load.
        CTextureLoader loader;
        CZELTexture texture = loader.loadFileToTexture((dir / name).c_str());
        EXPECT_EQ(texture.getDataSize(-1, true, true), 0u) << name;
        EXPECT_EQ(texture.getDataPtr(0, 0, 0), nullptr) << name;
        EXPECT_TRUE(loader.hasError()) << name;
        EXPECT_FALSE(loader.isPicture()) << name;
        // Guards the string comparison, which needs a real string to give a useful message.
        ASSERT_NE(loader.getErrorText(), nullptr);
        EXPECT_STREQ(loader.getErrorText(),
                     "File is not a valid image or texture file. If the file is a simple bitmap or texture file, "
                     "you could try wrapping it as raw data.");
    }
}

TEST(TextureLoader, TidyUndoesRecordedFlipsAndClearsTheOrientation)
{
    CZELTexture texture = PatternTexture(6, 4, 4, true);
    // Taken before tidying, since TidyTexture changes its argument in place.
    const CZELTexture original = texture;
    texture.setOrientation((EZELTOrientation)(eZELTOrientLeft | eZELTOrientUp));

    CTextureLoader loader;
    ASSERT_TRUE(loader.TidyTexture(texture));
    // Right, down and in are the directions expected once nothing is left to undo. If the old
    // flags stayed, a second tidy would flip the pixels back.
    EXPECT_EQ(texture.getOrientation(eZELTAxisX), eZELTOrientRight);
    EXPECT_EQ(texture.getOrientation(eZELTAxisY), eZELTOrientDown);
    EXPECT_EQ(texture.getOrientation(eZELTAxisZ), eZELTOrientIn);
    // Both axes are mirrored: in this 6 by 4 texture, pixel (1, 0) must equal the original (4, 3).
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            EXPECT_EQ(memcmp(PixelAt(texture, x, y), PixelAt(original, 5 - x, 3 - y), 4), 0) << x << "," << y;
}

TEST(TextureLoader, TidyOnlyFlipsTheRecordedAxis)
{
    CZELTexture texture = PatternTexture(6, 4, 5, false);
    const CZELTexture original = texture;
    texture.setOrientation(eZELTOrientUp);
    CTextureLoader loader;
    ASSERT_TRUE(loader.TidyTexture(texture));
    // Rows swap, 0 with 3 and 1 with 2, while x stays the same; a flip of both axes would fail
    // here.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            EXPECT_EQ(memcmp(PixelAt(texture, x, y), PixelAt(original, x, 3 - y), 4), 0);
}

TEST(TextureLoader, TidyWithoutOrientationLeavesTheStandardTextureAlone)
{
    CZELTexture texture = PatternTexture(5, 5, 6, true);
    const std::vector<uint8_t> before = Bytes(texture);
    CTextureLoader loader;
    ASSERT_TRUE(loader.TidyTexture(texture));
    EXPECT_EQ(Bytes(texture), before);
    EXPECT_EQ(texture.getPixelType(), ZELStandard8PixelType);
}

TEST(TextureLoader, TidyConvertsOtherFormatsToLinearBytes)
{
    // 16-bit unsigned normalised RGBA: 0xFFFF is 1.0, 0 is 0.0.
    CZELTextureHeader header(ZELStandard16PixelType.value, 1, 2, 1, 1, 1, 1, eZELTCSpacelRGB,
                             eZELTVarTypeUnsignedShortNorm);
    // Two pixels of four channels, (1, 0, 1, 0) and (0, 1, 0, 1). The alternation would expose
    // swapped neighbouring channels or a slip of one value.
    const uint16_t pixels[8] = {0xFFFF, 0, 0xFFFF, 0, 0, 0xFFFF, 0, 0xFFFF};
    CZELTexture texture(header, pixels);
    CTextureLoader loader;
    ASSERT_TRUE(loader.TidyTexture(texture));
    EXPECT_EQ(texture.getPixelType(), ZELStandard8PixelType);
    EXPECT_EQ(texture.getChannelType(), eZELTVarTypeUnsignedByteNorm);
    // Full scale maps to full scale, 0xFFFF to 255, and the order of the values is kept.
    const std::vector<uint8_t> expected = {255, 0, 255, 0, 0, 255, 0, 255};
    EXPECT_EQ(Bytes(texture), expected);
}

TEST(TextureLoader, TidyRefusesWhatCannotBeConverted)
{
    // An empty texture and a texture of a format nothing decodes both come
    // back empty instead of being processed as garbage.
    CTextureLoader loader;
    CZELTexture empty;
    EXPECT_FALSE(loader.TidyTexture(empty));
    EXPECT_EQ(empty.getDataSize(-1, true, true), 0u);

    CZELTextureHeader header((uint64_t)eZELTPF_BC7, 8, 8);
    CZELTexture block(header, nullptr);
    // Shows that the texture has data before the call, so the refusal below is due to its format
    // and not to emptiness.
    ASSERT_NE(block.getDataPtr(0, 0, 0), nullptr);
    EXPECT_FALSE(loader.TidyTexture(block));
    // The refused texture has also lost its data, so a caller that ignores the result cannot read
    // undecoded blocks as pixels.
    EXPECT_EQ(block.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(block.getDataSize(-1, true, true), 0u);
}

TEST(TextureLoader, PictureTypeFollowsTheCaseSensitiveExtension)
{
    ScratchDir dir;
    const CZELTexture texture = PatternTexture(9, 5, 7, true);
    // Each name is paired with the first bytes its file must have. "BM" is the bitmap signature,
    // which is expected for .bmp, for a name without an extension and for the upper-case .JPG.
    struct
    {
        const char* name;
        const char* signature;
        size_t length;
    } cases[] = {
        {"out.png", "\x89PNG", 4}, {"out.jpg", "\xFF\xD8", 2}, {"out.jpeg", "\xFF\xD8", 2},
        {"out.JPG", "BM", 2},      {"out.bmp", "BM", 2},       {"out", "BM", 2},
    };
    for (const auto& c : cases)
    {
        CTextureLoader loader;
        ASSERT_TRUE(loader.saveImageToFile(texture, (dir / c.name).c_str(), 0, 0, 0)) << c.name;
        const std::string bytes = ReadFile(dir / c.name);
        // Ensures that the file has enough bytes for the signature, so a short file is reported as
        // such.
        ASSERT_GE(bytes.size(), c.length) << c.name;
        EXPECT_EQ(bytes.compare(0, c.length, c.signature, c.length), 0) << c.name;
    }
}

TEST(TextureLoader, SavedPngReadsBackEqualWithAnIndependentReader)
{
    // Reading back with the project's own loader could hide an error made the same way in both
    // directions; Pillow shares none of that code.
    MFTEST_REQUIRE_TOOL(PillowAvailable(), "Pillow");
    ScratchDir dir;
    const CZELTexture texture = PatternTexture(13, 6, 8, true);
    CTextureLoader loader;
    ASSERT_TRUE(loader.saveImageToFile(texture, (dir / "p.png").c_str(), 0, 0, 0));
    PillowPicture picture;
    ASSERT_TRUE(PillowRead(dir / "p.png", picture));
    EXPECT_EQ(picture.format, "PNG");
    EXPECT_EQ(picture.width, 13u);
    EXPECT_EQ(picture.height, 6u);
    EXPECT_EQ(picture.rgba, Bytes(texture));
}

TEST(TextureLoader, SavingWritesTheChosenSurface)
{
    ScratchDir dir;
    CZELTextureHeader header(ZELStandard8PixelType.value, 4, 4, 1, 1, 2, 6);
    CZELTexture texture(header, nullptr);
    // Each of the 12 surfaces gets its own grey value, (a * 6 + f) * 10, from 0 to 110, which fits
    // in a byte. A surface is 4 * 4 * 4 = 64 bytes.
    for (uint32_t a = 0; a < 2; ++a)
        for (uint32_t f = 0; f < 6; ++f)
            memset(texture.getDataPtr(0, a, f), (int)(a * 6 + f) * 10, 64);
    CTextureLoader loader;
    ASSERT_TRUE(loader.saveImageToFile(texture, (dir / "s.png").c_str(), 0, 1, 4));
    CTextureLoader reader;
    CZELTexture back = reader.loadFileToTexture((dir / "s.png").c_str());
    ASSERT_NE(back.getDataPtr(0, 0, 0), nullptr);
    // Array member 1, face 4 was filled with (1 * 6 + 4) * 10 = 100, so another value would name
    // the surface written by mistake.
    EXPECT_EQ(back.getDataPtr(0, 0, 0)[0], 100);
    // Out of range surfaces and other formats are refused without a file.
    EXPECT_FALSE(loader.saveImageToFile(texture, (dir / "bad.png").c_str(), 0, 2, 0));
    // Indices start at 0: with two array members 2 is already too large, and with a single MIP
    // level so is 1.
    EXPECT_FALSE(loader.saveImageToFile(texture, (dir / "bad.png").c_str(), 1, 0, 0));
    CZELTextureHeader wide(ZELStandard16PixelType.value, 4, 4, 1, 1, 1, 1, eZELTCSpacelRGB,
                           eZELTVarTypeUnsignedShortNorm);
    EXPECT_FALSE(loader.saveImageToFile(CZELTexture(wide, nullptr), (dir / "bad.png").c_str(), 0, 0, 0));
    EXPECT_FALSE(FileExists(dir / "bad.png"));
}

TEST(TextureLoader, FailedSaveLeavesNoFileAndKeepsAnExistingOne)
{
    ScratchDir dir;
    const CZELTexture texture = PatternTexture(4, 4, 9, true);
    CTextureLoader loader;
    // The parent directories do not exist, so no file can be created at this path.
    EXPECT_FALSE(loader.saveImageToFile(texture, (dir / "no/such/dir.png").c_str(), 0, 0, 0));

    // Replacing a picture goes through a temporary file: afterwards only the
    // new picture is there.
    std::ofstream(dir / "old.png") << "previous contents";
    ASSERT_TRUE(loader.saveImageToFile(texture, (dir / "old.png").c_str(), 0, 0, 0));
    EXPECT_EQ(ReadFile(dir / "old.png").compare(0, 4, "\x89PNG"), 0);
    // ls -A also lists names that begin with a dot, so a hidden temporary would raise the count
    // above 1.
    EXPECT_EQ(std::system(("test $(ls -A " + Quote(dir.path()) + " | wc -l) -eq 1").c_str()), 0);
}

TEST(ConversionNames, PictureNamesAndPathStems)
{
    EXPECT_EQ(DecompressedPictureName("tex.png", 0, 0, 1, 1), CZELTString("tex.Out.png"));
    // The face number appears because there are six faces; with a single array member no array
    // part is added.
    EXPECT_EQ(DecompressedPictureName("dec.png", 5, 0, 6, 1), CZELTString("dec.Out.Face_5.png"));
    EXPECT_EQ(DecompressedPictureName("dec.png", 5, 2, 6, 3), CZELTString("dec.Out.Face_5.Array_2.png"));
    // The reverse case: one face and three array members give just the array part, numbered from
    // 0.
    EXPECT_EQ(DecompressedPictureName("dec.bmp", 0, 1, 1, 3), CZELTString("dec.Out.Array_1.bmp"));
    EXPECT_EQ(DecompressedPictureName("png", 0, 0, 1, 1), CZELTString("png.Outpng"));
    EXPECT_EQ(DecompressedPictureName("a.b/c.jpg", 0, 0, 1, 1), CZELTString("a.b/c.Out.jpg"));
    EXPECT_EQ(PathWithoutExtension("photo.jpg"), CZELTString("photo"));
    EXPECT_EQ(PathWithoutExtension("dir/photo"), CZELTString("dir/photo"));
    // A '.' in a directory is no extension.
    EXPECT_EQ(PathWithoutExtension("sub.dir/photo"), CZELTString("sub.dir/photo"));
    // The ending belongs after the file name; a search for the last '.' in the whole path would
    // have split the directory name.
    EXPECT_EQ(DecompressedPictureName("sub.dir/pic", 0, 0, 1, 1), CZELTString("sub.dir/pic.Out"));
}

TEST(ConversionNames, PowerOfTwoRounding)
{
    // true rounds up and false rounds down: 300 lies between 256 and 512, 200 between 128 and 256.
    EXPECT_EQ(PowerOfTwoFor(300, true), 512u);
    EXPECT_EQ(PowerOfTwoFor(200, true), 256u);
    EXPECT_EQ(PowerOfTwoFor(300, false), 256u);
    EXPECT_EQ(PowerOfTwoFor(200, false), 128u);
    // An exact power of two stays as it is in both directions.
    EXPECT_EQ(PowerOfTwoFor(256, true), 256u);
    EXPECT_EQ(PowerOfTwoFor(256, false), 256u);
    // Zero has no power of two below it, so both directions give 1, the smallest size.
    EXPECT_EQ(PowerOfTwoFor(0, true), 1u);
    EXPECT_EQ(PowerOfTwoFor(0, false), 1u);
    EXPECT_EQ(PowerOfTwoFor(1, true), 1u);
    EXPECT_EQ(PowerOfTwoFor(0x80000001u, false), 0x80000000u);
    // Rounding up would need 2 to the power 32, which does not fit in 32 bits; the result is 0,
    // and a caller must not use it as a size.
    EXPECT_EQ(PowerOfTwoFor(0x80000001u, true), 0u);
}
