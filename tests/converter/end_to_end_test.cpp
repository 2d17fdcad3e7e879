// The built converter run on small generated fixtures: one row per command
// line with its expected exit code, stderr text and output files; outputs are
// read back (lossless roads compare equal) and pictures read by Pillow.
#include "TextureLoader.h"
#include "convrun_helpers.h"

#include <cmath>
#include <cstring>
#include <functional>


using namespace zeltexture;
using namespace convrun_test;

namespace
{
// The two sides differ on purpose for the checks: a swapped width and height shows up at once.
// Both are powers of two, so a full MIP chain has five levels: 16x8, 8x4, 4x2, 2x1 and 1x1.
const uint32_t kW = 16, kH = 8; // a.png, b.png
// Rows append the output name and a newline to this and mostly compare it with the whole of
// stderr, so a changed or additional progress message fails nearly every successful row.
const std::string kSaved = "Compressing...\nSaved texture to ";

// Writes the inputs that the rows name. The pixels follow from size, seed and alpha flag alone, so
// a row rebuilds what it expects by passing the same values to Pattern; change a seed here and the
// matching Pattern calls must change with it.
void GenerateFixtures(const ScratchDir& dir)
{
    ASSERT_TRUE(WritePicture(dir / "a.png", kW, kH, 1, true));
    ASSERT_TRUE(WritePicture(dir / "b.png", kW, kH, 2, true));
    // Its size differs from a.png, so using it as an array member or as a channel source forces
    // the converter to resize it to 16x8.
    ASSERT_TRUE(WritePicture(dir / "c.png", 8, 8, 3, true));
    ASSERT_TRUE(WritePicture(dir / "tall.png", 8, 16, 4, false));
    // Neither side is a power of two. The rows rely on this: "-pot +" gives 512x256, "-square
    // -pot" goes through 300x300 to 512x512, and ZELTC1 refuses the picture.
    ASSERT_TRUE(WritePicture(dir / "big.png", 300, 200, 5, false));
    // The width of 3 is what makes the UYVY row fail with invalid dimensions.
    ASSERT_TRUE(WritePicture(dir / "odd.png", 3, 2, 6, false));
    ASSERT_TRUE(WritePicture(dir / "one.png", 1, 2, 6, false));
    // JPEG loses detail, so the row that reads this file checks only its size and not its pixels.
    ASSERT_TRUE(WritePicture(dir / "j.jpg", kW, kH, 1, false, eZELImageJPG));
    ASSERT_TRUE(WritePicture(dir / "m.bmp", kW, kH, 7, false, eZELImageBMP));
    // Face n gets seed 10 + n, so the cube rows can tell from the pixels which file landed on
    // which face.
    for (int f = 0; f < 6; ++f)
        ASSERT_TRUE(WritePicture(dir / ("f" + std::to_string(f) + ".png"), 8, 8, 10 + f, true));
    // The same pixels, seed 8 with alpha, go into all three containers, so the three texture input
    // rows share one expected pattern.
    const CZELTexture texture = PatternTexture(kW, kH, 8, true);
    for (const char* name : {"t.zel", "t.ktx", "t.dds"})
        ASSERT_TRUE(texture.saveFile(CZELTString((dir / name).c_str()))) << name;
    // Text under a picture extension: the file exists but cannot be decoded. This exercises the
    // "invalid file" and failed channel swap errors, and shows that surplus inputs are not
    // reported.
    std::ofstream(dir / "notes.png") << "not a picture\n";
}

// The fixtures are generated once and written into each row's directory.
void MakeFixtures(const ScratchDir& dir)
{
    // Name and full content of each fixture, kept in memory for the rest of the process. Each row
    // gets its own copy, so a row that overwrites an input, such as t.zel saved over itself,
    // cannot affect the rows after it.
    static std::vector<std::pair<std::string, std::string>> files;
    if (files.empty())
    {
        ScratchDir source;
        GenerateFixtures(source);
        // The pattern "." selects every name with a dot in it, which includes the directory
        // entries "." and ".."; those two are not files and have to be skipped. A fixture without
        // a dot in its name would not be picked up.
        for (const std::string& name : FilesContaining(source.path(), "."))
            if (name != "." && name != "..")
                files.emplace_back(name, ReadFile(source / name));
    }
    for (const auto& file : files)
        WriteFile(dir / file.first, file.second);
}

// A load that fails shows up as a null data pointer, which is why the helpers below test
// getDataPtr before they look at anything else.
CZELTexture Load(const std::string& path)
{
    return CZELTexture(path.c_str());
}

// Copies the bytes of one face of one array member at one MIP level; the two false arguments keep
// the other members and faces out of the size. Without data the result is empty, so a comparison
// with expected pixels fails instead of reading through a null pointer.
std::vector<uint8_t> Surface(const CZELTexture& texture, uint32_t mip = 0, uint32_t member = 0, uint32_t face = 0)
{
    const uint8_t* data = texture.getDataPtr(mip, member, face);
    if (!data)
        return {};
    return std::vector<uint8_t>(data, data + texture.getDataSize((int32_t)mip, false, false));
}

// Alpha defaults to true, as for most fixtures. Pixels expected from a picture written without
// alpha need false here, as m.bmp does.
std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t seed, bool alpha = true)
{
    return PatternPixels(w, h, seed, alpha);
}

// Checks a texture file holds RGBA 8.8.8.8 with these level-0 pixels.
void ExpectRGBA8(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t w = kW, uint32_t h = kH)
{
    CZELTexture texture = Load(path);
    // This is an ASSERT because the size and pixel checks below mean nothing for a texture that
    // did not load. It leaves only this helper; the calling check carries on.
    ASSERT_NE(texture.getDataPtr(0, 0, 0), nullptr) << path;
    EXPECT_EQ(texture.getPixelType(), ZELStandard8PixelType) << path;
    EXPECT_EQ(texture.getWidth(0), w) << path;
    EXPECT_EQ(texture.getHeight(0), h) << path;
    // Compares every byte, for the default size 16 * 8 * 4 = 512 of them. Use this only for
    // lossless conversions.
    EXPECT_EQ(Surface(texture), pixels) << path;
}

// For results whose pixels depend on a filter or a lossy codec. The level count defaults to 1, so
// these calls also prove that no MIP chain was added unasked.
void ExpectSize(const std::string& path, uint32_t w, uint32_t h, uint32_t levels = 1)
{
    CZELTexture texture = Load(path);
    ASSERT_NE(texture.getDataPtr(0, 0, 0), nullptr) << path;
    EXPECT_EQ(texture.getWidth(0), w) << path;
    EXPECT_EQ(texture.getHeight(0), h) << path;
    EXPECT_EQ(texture.getNumMIPLevels(), levels) << path;
}

// Checks how the pixels are stored, not their values; rows that care about the values read them
// separately.
void ExpectFormat(const std::string& path, PixelType type, EZELTVariableType channelType, EZELTColourSpace space)
{
    CZELTexture texture = Load(path);
    ASSERT_NE(texture.getDataPtr(0, 0, 0), nullptr) << path;
    EXPECT_EQ(texture.getPixelType().value, type.value) << path;
    EXPECT_EQ(texture.getChannelType(), channelType) << path;
    EXPECT_EQ(texture.getColourSpace(), space) << path;
    // The size assumes a single 16x8 surface, so this helper does not fit resized, MIP-mapped or
    // array outputs. For r5g6b5 it is 16 * 8 * 16 / 8 = 256 bytes.
    EXPECT_EQ(texture.getPixelDataSize(), (size_t)kW * kH * texture.getBitsPerPixel() / 8) << path;
}

// A decompressed picture read by Pillow; RGBA compared when given.
void ExpectPicture(const std::string& path, const char* format, uint32_t w, uint32_t h,
                   const std::vector<uint8_t>* rgba = nullptr)
{
    // Tested before Pillow is looked for, so a machine without Pillow still proves that the
    // picture was written and only skips its content.
    ASSERT_TRUE(FileExists(path)) << path;
    if (!PillowAvailable())
        return;
    PillowPicture picture;
    ASSERT_TRUE(PillowRead(path, picture)) << path;
    EXPECT_EQ(picture.format, format) << path;
    EXPECT_EQ(picture.width, w) << path;
    EXPECT_EQ(picture.height, h) << path;
    // Left null for JPEG and wherever only format and size matter. When given, the vector must
    // hold w * h * 4 bytes in RGBA order, since that is how it is compared.
    if (rgba)
    {
        EXPECT_EQ(picture.rgba, *rgba) << path;
    }
}

// Mirrors top to bottom, one whole row at a time: with h = 8, output row 0 is source row 7. Pixels
// must be tightly packed, four bytes each.
std::vector<uint8_t> FlipY(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out(pixels.size());
    for (uint32_t y = 0; y < h; ++y)
        memcpy(&out[(size_t)y * w * 4], &pixels[(size_t)(h - 1 - y) * w * 4], (size_t)w * 4);
    return out;
}

// Mirrors left to right. It copies pixel by pixel, because reversing the bytes of a row would also
// reverse the channels: with w = 16, output column 0 takes all four bytes of source column 15.
std::vector<uint8_t> FlipX(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out(pixels.size());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            memcpy(&out[((size_t)y * w + x) * 4], &pixels[((size_t)y * w + (w - 1 - x)) * 4], 4);
    return out;
}

// One row of the table. The rows in Cases() are brace lists that fill these fields by position, so
// a new field belongs at the end or every row has to be changed.
struct Case
{
    const char* name;
    std::vector<std::string> args;
    int exitCode;               // -1: not checked
    std::string err;            // expected stderr
    bool exact;                 // whole stderr, else contained
    // Names relative to the row's directory that must exist after the run.
    std::vector<std::string> files;
    // Names that must not exist after the run, used to show that a failed conversion leaves no
    // output, or that the output went under another name.
    std::vector<std::string> absent;
    // Further checks on the written files, run last with the row's directory; nullptr when exit
    // code, messages and file names say enough.
    std::function<void(const ScratchDir&)> check;
};

// Follows the message when the chosen options do not fit together, as in the row whose dimensions
// are not whole blocks.
const std::string kHint = "Please see -help for valid parameters.\n";

// Builds the table. The check functions run after this function has returned, so they capture the
// expected pixels by value; a reference to a or b would dangle by then.
std::vector<Case> Cases()
{
    const std::vector<uint8_t> a = Pattern(kW, kH, 1);
    const std::vector<uint8_t> b = Pattern(kW, kH, 2);
    std::vector<Case> cases = {
        // Containers.
        {"zel", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "out.zel"}, 0, kSaved + "out.zel\n", true, {"out.zel"}, {},
         [a](const ScratchDir& d) { ExpectRGBA8(d / "out.zel", a); }},
        {"ktx", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "out.ktx"}, 0, kSaved + "out.ktx\n", true, {"out.ktx"}, {},
         [a](const ScratchDir& d) { ExpectRGBA8(d / "out.ktx", a); }},
        {"dds", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "out.dds"}, 0, kSaved + "out.dds\n", true, {"out.dds"}, {},
         [a](const ScratchDir& d) { ExpectRGBA8(d / "out.dds", a); }},
        {"csource", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "out.h"}, 0, kSaved + "out.h\n", true, {"out.h"}, {},
         [](const ScratchDir& d) { EXPECT_NE(ReadFile(d / "out.h").find("A8BIT out[] = {"), std::string::npos); }},
        {"legacy zel", {"-i", "a.png", "-f", "r8g8b8a8", "-legacyzel", "-o", "out.ktx"}, 0, "Compressing...\n", true,
         {"out.zel"}, {"out.ktx"},
         [a](const ScratchDir& d) {
             // With -legacyzel the requested out.ktx becomes out.zel, and no "Saved texture" line
             // is printed, which is why this row expects only "Compressing...".
             ExpectRGBA8(d / "out.zel", a);
             const std::string bytes = ReadFile(d / "out.zel");
             // Guards the comparison below: std::string::compare throws when its start position
             // lies beyond the end of the string.
             ASSERT_GE(bytes.size(), 52u);
             EXPECT_EQ(bytes.compare(44, 4, "ZEL!"), 0); // legacy magic
         }},
        {"default output name", {"-i", "a.png", "-f", "r8g8b8a8"}, 0, kSaved + "a.zel\n", true, {"a.zel"}, {},
         [a](const ScratchDir& d) { ExpectRGBA8(d / "a.zel", a); }},
        {"JPEG and BMP inputs", {"-i", "m.bmp", "-f", "r8g8b8a8"}, 0, kSaved + "m.zel\n", true, {"m.zel"}, {},
         [](const ScratchDir& d) { ExpectRGBA8(d / "m.zel", Pattern(kW, kH, 7, false)); }},
        {"JPEG input", {"-i", "j.jpg", "-f", "r8g8b8a8"}, 0, kSaved + "j.zel\n", true, {"j.zel"}, {},
         [](const ScratchDir& d) { ExpectSize(d / "j.zel", kW, kH); }},
        // Texture inputs, also saved over themselves.
        {"zel input over itself", {"-i", "t.zel", "-f", "r8g8b8a8"}, 0, kSaved + "t.zel\n", true, {"t.zel"}, {},
         [](const ScratchDir& d) { ExpectRGBA8(d / "t.zel", Pattern(kW, kH, 8)); }},
        {"ktx input", {"-i", "t.ktx", "-f", "r8g8b8a8", "-o", "k.zel"}, 0, kSaved + "k.zel\n", true, {"k.zel"}, {},
         [](const ScratchDir& d) { ExpectRGBA8(d / "k.zel", Pattern(kW, kH, 8)); }},
        {"dds input", {"-i", "t.dds", "-f", "r8g8b8a8", "-o", "d.ktx"}, 0, kSaved + "d.ktx\n", true, {"d.ktx"}, {},
         [](const ScratchDir& d) { ExpectRGBA8(d / "d.ktx", Pattern(kW, kH, 8)); }},
        // Formats, channel types, colour spaces.
        {"sRGB bytes", {"-i", "a.png", "-f", "r8g8b8a8,UBN,sRGB", "-o", "s.zel"}, 0, kSaved + "s.zel\n", true,
         {"s.zel"}, {},
         [](const ScratchDir& d) {
             ExpectFormat(d / "s.zel", ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB);
         }},
        {"16-bit", {"-i", "a.png", "-f", "r16g16b16a16,USN", "-o", "s.zel"}, 0, kSaved + "s.zel\n", true, {"s.zel"},
         {},
         [a](const ScratchDir& d) {
             // The row names no colour space, so this also fixes the default, which is linear RGB.
             ExpectFormat(d / "s.zel", ZELStandard16PixelType, eZELTVarTypeUnsignedShortNorm, eZELTCSpacelRGB);
             // The texture stays in a named variable because v points into its data; taking the
             // pointer from a temporary would leave it dangling.
             CZELTexture t = Load(d / "s.zel");
             const uint16_t* v = reinterpret_cast<const uint16_t*>(t.getDataPtr(0, 0, 0));
             ASSERT_NE(v, nullptr);
             // Widening from 8 to 16 bits repeats the byte in both halves, which is a
             // multiplication by 257: 128 becomes 32896 and 255 becomes 65535, so full intensity
             // stays full.
             for (size_t i = 0; i < a.size(); ++i)
                 ASSERT_EQ(v[i], a[i] * 257) << i;
         }},
        {"float", {"-i", "a.png", "-f", "r32g32b32a32,SF", "-o", "s.dds"}, 0, kSaved + "s.dds\n", true, {"s.dds"},
         {},
         [a](const ScratchDir& d) {
             ExpectFormat(d / "s.dds", ZELStandard32PixelType, eZELTVarTypeSignedFloat, eZELTCSpacelRGB);
             CZELTexture t = Load(d / "s.dds");
             const float* v = reinterpret_cast<const float*>(t.getDataPtr(0, 0, 0));
             ASSERT_NE(v, nullptr);
             // Bytes map to the range 0 to 1, so 51 becomes 0.2. The small tolerance only absorbs
             // float rounding.
             for (size_t i = 0; i < a.size(); ++i)
                 ASSERT_NEAR(v[i], a[i] / 255.0f, 1e-6) << i;
         }},
        {"565", {"-i", "a.png", "-f", "r5g6b5", "-o", "s.zel"}, 0, kSaved + "s.zel\n", true, {"s.zel"}, {},
         [](const ScratchDir& d) {
             // Four channel names followed by their four bit counts; an absent channel is 0 in
             // both halves. The row gives no channel type, so unsigned normalised bytes are the
             // default even though no channel here is 8 bits wide.
             ExpectFormat(d / "s.zel", PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm,
                          eZELTCSpacelRGB);
         }},
        {"luminance sRGB", {"-i", "a.png", "-f", "l8,UBN,sRGB", "-o", "s.zel"}, 0, kSaved + "s.zel\n", true,
         {"s.zel"}, {},
         [](const ScratchDir& d) {
             ExpectFormat(d / "s.zel", PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm,
                          eZELTCSpacesRGB);
         }},
        // Cube maps and arrays.
        {"cube with pictures per face",
         {"-i", "f0.png,f1.png,f2.png,f3.png,f4.png,f5.png", "-cube", "-f", "r8g8b8a8", "-o", "cube.ktx", "-d",
          "dec.png"},
         0, kSaved + "cube.ktx\nSaved decompressed image(s) to dec.png\n", true,
         {"cube.ktx", "dec.Out.Face_0.png", "dec.Out.Face_5.png"}, {"dec.Out.png"},
         [](const ScratchDir& d) {
             CZELTexture t = Load(d / "cube.ktx");
             ASSERT_EQ(t.getNumFaces(), 6u);
             for (uint32_t f = 0; f < 6; ++f)
             {
                 // Faces follow the order of the input list, so face f must hold the pixels of
                 // seed 10 + f.
                 EXPECT_EQ(Surface(t, 0, 0, f), Pattern(8, 8, 10 + f)) << f;
                 const std::vector<uint8_t> face = Pattern(8, 8, 10 + f);
                 // The message names dec.png, but each face is a file of its own, with ".Out" and
                 // the face number put before the extension. The plain dec.Out.png must therefore
                 // not appear.
                 ExpectPicture(d / ("dec.Out.Face_" + std::to_string(f) + ".png"), "PNG", 8, 8, &face);
             }
         }},
        {"cube takes the first six of seven",
         {"-i", "f0.png,f1.png,f2.png,f3.png,f4.png,f5.png,a.png", "-cube", "-f", "r8g8b8a8", "-o", "cube.zel"}, 0,
         kSaved + "cube.zel\n", true, {"cube.zel"}, {},
         [](const ScratchDir& d) { EXPECT_EQ(Load(d / "cube.zel").getNumFaces(), 6u); }},
        {"array resizes members to the first",
         {"-i", "a.png,b.png,c.png", "-array", "-f", "r8g8b8a8", "-o", "arr.zel", "-d", "arr.bmp"}, 0,
         kSaved + "arr.zel\nSaved decompressed image(s) to arr.bmp\n", true,
         {"arr.Out.Array_0.bmp", "arr.Out.Array_1.bmp", "arr.Out.Array_2.bmp"}, {},
         [a, b](const ScratchDir& d) {
             CZELTexture t = Load(d / "arr.zel");
             ASSERT_EQ(t.getNumArrayMembers(), 3u);
             EXPECT_EQ(t.getWidth(0), kW);
             // Members whose size already matches the first one pass through unchanged, so a and b
             // can be compared byte for byte.
             EXPECT_EQ(Surface(t, 0, 0, 0), a);
             EXPECT_EQ(Surface(t, 0, 1, 0), b);
             // Member 2 is c.png enlarged from 8x8 to 16x8. Its pixels depend on the resize
             // filter, so only format and size are checked.
             ExpectPicture(d / "arr.Out.Array_2.bmp", "BMP", kW, kH);
         }},
        {"array of one warns", {"-i", "a.png", "-array", "-f", "r8g8b8a8", "-o", "one.zel"}, 0,
         "Warning: Texture Array specified, but only one input file (or set of input files for a Cube Map) has been "
         "specified." + kSaved + "one.zel\n",
         true, {"one.zel"}, {}, nullptr},
        {"cube array",
         {"-i", "f0.png,f1.png,f2.png,f3.png,f4.png,f5.png,f5.png,f4.png,f3.png,f2.png,f1.png,f0.png", "-cube",
          "-array", "-f", "r8g8b8a8", "-o", "ca.zel", "-d", "ca.png"},
         0, kSaved + "ca.zel\nSaved decompressed image(s) to ca.png\n", true,
         {"ca.Out.Face_0.Array_0.png", "ca.Out.Face_5.Array_1.png"}, {},
         [](const ScratchDir& d) {
             CZELTexture t = Load(d / "ca.zel");
             ASSERT_EQ(t.getNumArrayMembers(), 2u);
             ASSERT_EQ(t.getNumFaces(), 6u);
             // Inputs are consumed six at a time: the first six files fill member 0 and the next
             // six member 1. The second group is listed in reverse, so face 0 of member 1 and face
             // 5 of member 0 are both f5.png, seed 15. Mixing up member and face order would break
             // this.
             EXPECT_EQ(Surface(t, 0, 1, 0), Pattern(8, 8, 15));
             EXPECT_EQ(Surface(t, 0, 0, 5), Pattern(8, 8, 15));
         }},
        {"extra inputs are ignored", {"-i", "a.png,b.png,notes.png", "-f", "r8g8b8a8"}, 0, kSaved + "a.zel\n", true,
         {"a.zel"}, {"b.zel"}, [a](const ScratchDir& d) { ExpectRGBA8(d / "a.zel", a); }},
        // Channel swaps.
        {"red from green", {"-i", "a.png", "-red", "b.png,g", "-f", "r8g8b8a8", "-o", "s.zel"}, 0,
         kSaved + "s.zel\n", true, {"s.zel"}, {},
         [a, b](const ScratchDir& d) {
             std::vector<uint8_t> expected = a;
             // Pixels are RGBA, so p is the red byte and p + 1 the green one. Only red changes;
             // the other three channels must still be those of a.png.
             for (size_t p = 0; p < expected.size(); p += 4)
                 expected[p] = b[p + 1];
             ExpectRGBA8(d / "s.zel", expected);
         }},
        {"blue and alpha from their own channels",
         {"-i", "a.png", "-blue", "b.png", "-alpha", "b.png", "-f", "r8g8b8a8", "-o", "s.zel"}, 0,
         kSaved + "s.zel\n", true, {"s.zel"}, {},
         [a, b](const ScratchDir& d) {
             std::vector<uint8_t> expected = a;
             for (size_t p = 0; p < expected.size(); p += 4)
             {
                 // Without a channel letter after the file name, the option reads the channel it
                 // writes: blue from blue at offset 2, alpha from alpha at offset 3.
                 expected[p + 2] = b[p + 2];
                 expected[p + 3] = b[p + 3];
             }
             ExpectRGBA8(d / "s.zel", expected);
         }},
        {"green from a source of another size", {"-i", "a.png", "-green", "c.png", "-f", "r8g8b8a8", "-o", "s.zel"},
         0, kSaved + "s.zel\n", true, {"s.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "s.zel", kW, kH); }},
        {"unreadable swap source", {"-i", "a.png", "-alpha", "notes.png", "-f", "r8g8b8a8", "-o", "s.zel"}, 1,
         "Error: Failed to swap Alpha Channel.", false, {}, {"s.zel"}, nullptr},
        // Resizing.
        {"resize nearest", {"-i", "a.png", "-r", "32,16", "-rfilter", "nearest", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {},
         [a](const ScratchDir& d) {
             CZELTexture t = Load(d / "r.zel");
             ASSERT_EQ(t.getWidth(0), 32u);
             ASSERT_EQ(t.getHeight(0), 16u);
             const uint8_t* p = t.getDataPtr(0, 0, 0);
             // Each source pixel becomes a 2x2 block, so output pixel (5,3) must equal source
             // pixel (2,1). Nearest filtering creates no new colours, which is what makes an exact
             // comparison possible.
             for (uint32_t y = 0; y < 16; ++y)
                 for (uint32_t x = 0; x < 32; ++x)
                     ASSERT_EQ(memcmp(p + (y * 32 + x) * 4, &a[((y / 2) * kW + x / 2) * 4], 4), 0) << x << "," << y;
         }},
        {"resize linear", {"-i", "a.png", "-r", "8,4", "-rfilter", "linear", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 8, 4); }},
        {"resize cubic", {"-i", "a.png", "-r", "24,24", "-rfilter", "cubic", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 24, 24); }},
        {"resize width only", {"-i", "a.png", "-r", "32", "-f", "r8g8b8a8", "-o", "r.zel"}, 0, kSaved + "r.zel\n",
         true, {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 32, kH); }},
        {"square", {"-i", "tall.png", "-square", "-f", "r8g8b8a8", "-o", "r.zel"}, 0, kSaved + "r.zel\n", true,
         {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 16, 16); }},
        {"pot", {"-i", "big.png", "-pot", "+", "-f", "r8g8b8a8", "-o", "r.zel"}, 0, kSaved + "r.zel\n", true,
         {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 512, 256); }},
        {"square then pot", {"-i", "big.png", "-square", "-pot", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "r.zel", 512, 512); }},
        {"resize to nothing", {"-i", "a.png", "-r", "0,64", "-f", "r8g8b8a8", "-o", "r.zel"}, 1,
         "Error: Failed to Resize. Please check your inputs.", false, {}, {"r.zel"}, nullptr},
        // Rotation and flips.
        {"rotate clockwise", {"-i", "a.png", "-rotate", "z,+", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {},
         [a](const ScratchDir& d) {
             CZELTexture t = Load(d / "r.zel");
             // A quarter turn swaps the sides: 16x8 becomes 8x16.
             ASSERT_EQ(t.getWidth(0), kH);
             ASSERT_EQ(t.getHeight(0), kW);
             // Clockwise on screen: the top-left pixel ends at the top right.
             const uint8_t* p = t.getDataPtr(0, 0, 0);
             // Output pixel (x, y) comes from source column y and row 7 - x. Source (0,0)
             // therefore lands at x = 7, y = 0, and source (0,7), the bottom left, lands at the
             // top left.
             for (uint32_t y = 0; y < kW; ++y)
                 for (uint32_t x = 0; x < kH; ++x)
                     ASSERT_EQ(memcmp(p + (y * kH + x) * 4, &a[((kH - 1 - x) * kW + y) * 4], 4), 0) << x << "," << y;
         }},
        {"flip y", {"-i", "a.png", "-flip", "y", "-f", "r8g8b8a8", "-o", "r.zel"}, 0, kSaved + "r.zel\n", true,
         {"r.zel"}, {},
         [a](const ScratchDir& d) {
             ExpectRGBA8(d / "r.zel", FlipY(a, kW, kH));
             // Without "flag" the pixels are mirrored but the recorded orientation stays down, so
             // the file describes a picture that really is upside down compared with the input.
             EXPECT_EQ(Load(d / "r.zel").getOrientation(eZELTAxisY), eZELTOrientDown);
         }},
        {"flip y with flag, picture unflipped",
         {"-i", "a.png", "-flip", "y,flag", "-f", "r8g8b8a8", "-o", "r.ktx", "-d", "r.png"}, 0,
         kSaved + "r.ktx\nSaved decompressed image(s) to r.png\n", true, {"r.ktx", "r.Out.png"}, {},
         [a](const ScratchDir& d) {
             ExpectRGBA8(d / "r.ktx", FlipY(a, kW, kH));
             // With "flag" the pixels are mirrored in the same way, and the file also records that
             // its rows run upwards.
             EXPECT_EQ(Load(d / "r.ktx").getOrientation(eZELTAxisY), eZELTOrientUp);
             // The decompressed picture honours the recorded orientation, so the flip is undone
             // and the PNG equals the input again.
             ExpectPicture(d / "r.Out.png", "PNG", kW, kH, &a);
         }},
        {"flip x with flag", {"-i", "a.png", "-flip", "x,flag", "-f", "r8g8b8a8", "-o", "r.zel"}, 0,
         kSaved + "r.zel\n", true, {"r.zel"}, {},
         [a](const ScratchDir& d) {
             ExpectRGBA8(d / "r.zel", FlipX(a, kW, kH));
             EXPECT_EQ(Load(d / "r.zel").getOrientation(eZELTAxisX), eZELTOrientLeft);
             // The flag touches only the flipped axis; the vertical orientation keeps its default.
             EXPECT_EQ(Load(d / "r.zel").getOrientation(eZELTAxisY), eZELTOrientDown);
         }},
        // Alpha, normal maps, borders, MIP maps.
        {"pre-multiply", {"-i", "a.png", "-p", "-f", "r8g8b8a8", "-o", "p.zel"}, 0, kSaved + "p.zel\n", true,
         {"p.zel"}, {},
         [a](const ScratchDir& d) {
             CZELTexture t = Load(d / "p.zel");
             EXPECT_TRUE(t.isPreMultiplied());
             const uint8_t* p = t.getDataPtr(0, 0, 0);
             ASSERT_NE(p, nullptr);
             // The step of 4 visits only the red bytes. One unit of tolerance allows either
             // rounding: red 200 with alpha 128 gives 100.39, so both 100 and 101 pass.
             for (size_t i = 0; i < a.size(); i += 4)
                 ASSERT_NEAR(p[i], a[i] * a[i + 3] / 255.0, 1.0) << i;
         }},
        {"bleed", {"-i", "a.png", "-l", "-f", "r8g8b8a8", "-o", "l.zel"}, 0, kSaved + "l.zel\n", true, {"l.zel"}, {},
         [](const ScratchDir& d) { ExpectSize(d / "l.zel", kW, kH); }},
        {"normal map", {"-i", "a.png", "-n", "-f", "r8g8b8a8", "-o", "n.zel"}, 0, kSaved + "n.zel\n", true,
         {"n.zel"}, {}, [](const ScratchDir& d) { EXPECT_TRUE(Load(d / "n.zel").isBumpMap()); }},
        {"normal map with scale and order", {"-i", "a.png", "-n", "2,xyzh", "-f", "r8g8b8a8", "-o", "n.zel"}, 0,
         kSaved + "n.zel\n", true, {"n.zel"}, {},
         [](const ScratchDir& d) {
             CZELTexture t = Load(d / "n.zel");
             EXPECT_TRUE(t.isBumpMap());
             // Scale and channel order are read back from the saved file, so they must survive the
             // save and not just steer the conversion.
             EXPECT_FLOAT_EQ(t.getBumpMapScale(), 2.0f);
             EXPECT_EQ(t.getBumpMapOrder(), CZELTString("xyzh"));
         }},
        {"border explicit", {"-i", "a.png", "-b", "2,3", "-f", "r8g8b8a8", "-o", "b.zel"}, 0, kSaved + "b.zel\n",
         true, {"b.zel"}, {},
         [](const ScratchDir& d) {
             // The border goes on both sides of each axis, so 2,3 adds 4 to the width and 6 to the
             // height: 16x8 becomes 20x14.
             ExpectSize(d / "b.zel", kW + 4, kH + 6);
             // Zero is no expected value for width or height, so a getBorder that wrote nothing
             // would be noticed.
             uint32_t bw = 0, bh = 0, bd = 0;
             Load(d / "b.zel").getBorder(bw, bh, bd);
             EXPECT_EQ(bw, 2u);
             EXPECT_EQ(bh, 3u);
         }},
        {"border width only", {"-i", "a.png", "-b", "6", "-f", "r8g8b8a8", "-o", "b.zel"}, 0, kSaved + "b.zel\n",
         true, {"b.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "b.zel", kW + 12, kH); }},
        {"border automatic", {"-i", "a.png", "-b", "-f", "r8g8b8a8", "-o", "b.zel"}, 0, kSaved + "b.zel\n", true,
         {"b.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "b.zel", kW + 2, kH + 2); }},
        {"full MIP chain", {"-i", "a.png", "-m", "-f", "r8g8b8a8", "-o", "m.ktx"}, 0, kSaved + "m.ktx\n", true,
         {"m.ktx"}, {},
         [a](const ScratchDir& d) {
             ExpectSize(d / "m.ktx", kW, kH, 5);
             // Level 0 must stay the untouched input; only the smaller levels are filtered.
             EXPECT_EQ(Surface(Load(d / "m.ktx")), a);
         }},
        {"two MIP levels, cubic", {"-i", "a.png", "-m", "2", "-mfilter", "cubic", "-f", "r8g8b8a8", "-o", "m.zel"}, 0,
         kSaved + "m.zel\n", true, {"m.zel"}, {}, [](const ScratchDir& d) { ExpectSize(d / "m.zel", kW, kH, 2); }},
        {"coloured MIP levels", {"-i", "a.png", "-m", "-mfilter", "nearest", "-c", "-f", "r8g8b8a8", "-o", "c.zel"},
         0, kSaved + "c.zel\n", true, {"c.zel"}, {},
         [](const ScratchDir& d) {
             ExpectSize(d / "c.zel", kW, kH, 5);
             CZELTexture plain = Load(d / "c.zel");
             // Colouring the levels leaves level 0 as it was. The colours of the smaller levels
             // are not checked.
             EXPECT_EQ(Surface(plain), Pattern(kW, kH, 1));
         }},
        // Decompressed pictures.
        {"picture PNG", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "p.png"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to p.png\n", true, {"p.Out.png"}, {"p.png"},
         [a](const ScratchDir& d) { ExpectPicture(d / "p.Out.png", "PNG", kW, kH, &a); }},
        {"picture JPEG", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "p.jpg"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to p.jpg\n", true, {"p.Out.jpg"}, {},
         [](const ScratchDir& d) { ExpectPicture(d / "p.Out.jpg", "JPEG", kW, kH); }},
        {"picture BMP", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "p.bmp"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to p.bmp\n", true, {"p.Out.bmp"}, {},
         [](const ScratchDir& d) { ExpectPicture(d / "p.Out.bmp", "BMP", kW, kH); }},
        {"picture of a 16-bit texture", {"-i", "a.png", "-f", "r16g16b16a16,USN", "-o", "o.zel", "-d", "p.png"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to p.png\n", true, {"p.Out.png"}, {},
         [a](const ScratchDir& d) { ExpectPicture(d / "p.Out.png", "PNG", kW, kH, &a); }},
        {"picture default name", {"-i", "t.dds", "-f", "r8g8b8a8", "-o", "o.zel", "-d"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to t.png\n", true, {"t.Out.png"}, {}, nullptr},
        {"picture without a dot", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "png"}, 0,
         kSaved + "o.zel\nSaved decompressed image(s) to png\n", true, {"png.Outpng"}, {},
         [](const ScratchDir& d) { EXPECT_EQ(ReadFile(d / "png.Outpng").compare(0, 2, "BM"), 0); }},
        // Messages.
        {"silence", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "q.zel", "-d", "q.png", "-shh"}, 0, "", true,
         {"q.zel", "q.Out.png"}, {}, nullptr},
        // Errors.
        {"nothing to do", {"-r", "5"}, 1,
         "Error: An input file must be specified.Error: An output format must be specified.", false, {}, {}, nullptr},
        {"unreadable input", {"-i", "notes.png", "-f", "r8g8b8a8"}, 1,
         "Error: Unable to load file notes.png - invalid file.\n", false, {}, {"notes.zel"}, nullptr},
        {"two unreadable array members", {"-i", "notes.png,missing.png", "-array", "-f", "r8g8b8a8"}, 1,
         "Error: Unable to load file notes.png - invalid file.\nError: Unable to load file missing.png - invalid "
         "file.\n",
         false, {}, {"notes.zel"}, nullptr},
        {"cube with five inputs", {"-i", "f0.png,f1.png,f2.png,f3.png,f4.png", "-cube", "-f", "r8g8b8a8"}, 1,
         "Error: Mipforge needs all file names to be explicitly specified for a cube map.\n", false, {}, {"f0.zel"},
         nullptr},
        {"cube array with thirteen inputs",
         {"-i", "f0.png,f1.png,f2.png,f3.png,f4.png,f5.png,f0.png,f1.png,f2.png,f3.png,f4.png,f5.png,a.png", "-cube",
          "-array", "-f", "r8g8b8a8"},
         1,
         "Error: Cube Map and Texture Array have been specified, but the number of filenames specified is not a "
         "multiple of the number of faces required.\n",
         false, {}, {"f0.zel"}, nullptr},
        {"ZELTC1 not a power of two", {"-i", "big.png", "-f", "ZELTC1_4", "-o", "z.zel"}, 1,
         "Error: Non-Power of Two ZELTC1 textures are not supported.", false, {}, {"z.zel"}, nullptr},
        {"ZELTC1 rectangular", {"-i", "a.png", "-f", "ZELTC1_4", "-o", "z.zel"}, -1,
         "Error: Rectangular ZELTC1 textures may not be supported on some platforms.", false, {}, {}, nullptr},
        {"dimensions not whole blocks", {"-i", "odd.png", "-f", "UYVY", "-o", "y.zel"}, 1,
         "Error: Invalid dimensions selected for your chosen format." + kHint, false, {}, {"y.zel"}, nullptr},
        {"ETC2 RGB", {"-i", "a.png", "-f", "ETC2_RGB", "-o", "e.zel"}, 0, "Compressing...\nSaved texture to e.zel\n", true,
         {"e.zel"}, {}, nullptr},
        {"save into a missing directory", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "nodir/out.zel"}, 1,
         "Error: Failed to save texture to nodir/out.zel: No such file or directory.\n", false, {}, {"nodir"}, nullptr},
        {"legacy save into a missing directory", {"-i", "a.png", "-f", "r8g8b8a8", "-legacyzel", "-o", "nodir/o.zel"},
         1, "Error: Failed to save texture to nodir/o.zel: No such file or directory.\n", false, {}, {"nodir"}, nullptr},
        {"picture into a missing directory", {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "nodir/p.png"}, 1,
         "Error: Failed to save decompressed image to nodir/p.Out.png: No such file or directory.\n", false, {"o.zel"}, {"nodir"}, nullptr},
    };
    return cases;
}

} // namespace

// Runs the table. Each row has its own directory, so outputs of one row cannot satisfy the file
// checks of another, and default output names may repeat between rows.
TEST(ConverterEndToEnd, CommandLineTable)
{
    for (const Case& c : Cases())
    {
        // Adds the row's name to each failure message inside this iteration; without it a failure
        // in a shared helper would not say which row it came from.
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        MakeFixtures(dir);
        const RunResult result = RunConverter(dir.path(), c.args);
        // A negative code marks a row whose exit code is left open, as for rectangular ZELTC1; its
        // stderr text is still required.
        if (c.exitCode >= 0)
        {
            EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        }
        // Successful rows mostly compare the whole text, so an unexpected warning fails them. Rows
        // that expect an error look for their message anywhere in stderr, which leaves room for
        // other output around it.
        if (c.exact)
        {
            EXPECT_EQ(result.err, c.err);
        }
        else
        {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << "stderr: " << result.err;
        }
        for (const std::string& file : c.files)
            EXPECT_TRUE(FileExists(dir / file)) << file;
        for (const std::string& file : c.absent)
            EXPECT_FALSE(FileExists(dir / file)) << file;
        // No temporary file is left behind.
        EXPECT_TRUE(FilesContaining(dir.path(), ".mf").empty());
        // The check opens the output files, so it comes after the existence tests. HasFatalFailure
        // covers the running test as a whole, not just this row.
        if (c.check && !::testing::Test::HasFatalFailure())
            c.check(dir);
    }
}

// A texture input that records upward rows must come out upright, with the pixels turned round and
// the record set back to down.
TEST(ConverterEndToEnd, UnflipsRecordedOrientationOfTextureInputs)
{
    ScratchDir dir;
    CZELTexture flipped = PatternTexture(kW, kH, 1, true);
    // The stored pixels are the upside-down pattern. Together with the upward orientation they
    // describe the upright picture of seed 1, which is what the output has to hold.
    std::vector<uint8_t> flippedPixels = FlipY(Pattern(kW, kH, 1), kW, kH);
    // Both sides are 16x8 RGBA with one byte per channel, 512 bytes, so the copy fills the surface
    // exactly.
    memcpy(flipped.getDataPtr(0, 0, 0), flippedPixels.data(), flippedPixels.size());
    // This has to come before the save; otherwise the file would describe an ordinary upside-down
    // picture and nothing would be unflipped.
    flipped.setOrientation(eZELTOrientUp);
    ASSERT_TRUE(flipped.saveFile(CZELTString((dir / "r.zel").c_str())));
    const RunResult result = RunConverter(dir.path(), {"-i", "r.zel", "-f", "r8g8b8a8", "-o", "u.ktx"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ExpectRGBA8(dir / "u.ktx", Pattern(kW, kH, 1));
    EXPECT_EQ(Load(dir / "u.ktx").getOrientation(eZELTAxisY), eZELTOrientDown);
}

// A ZEL input whose width, height or depth field is 0 holds a side of 1; every
// output carries the sides the texture holds, and a ZEL output reads back.
TEST(ConverterEndToEnd, ZeroSideFieldsOfZELInputsWriteTheSidesHeld)
{
    struct Case
    {
        uint32_t width, height, depth; // fields of the input file
        // The sides the loaded texture is expected to have: equal to the field above, or 1 where
        // that field is 0.
        uint32_t heldW, heldH, heldD;
    };
    // Each of the three fields is zero on its own once, and then all of them together, which
    // leaves a single pixel.
    const Case cases[] = {{4, 0, 1, 4, 1, 1}, {0, 3, 1, 1, 3, 1}, {4, 2, 0, 4, 2, 1}, {0, 0, 0, 1, 1, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.depth));
        ScratchDir dir;
        // Depth slices follow one another in the file, so they are generated as additional rows of
        // one tall picture.
        const std::vector<uint8_t> pixels = Pattern(c.heldW, c.heldH * c.heldD, 3);
        // The 52-byte file header, built by hand so that it can carry zero sides. Fields not
        // written below stay 0, among them the metadata size at byte 48.
        std::string file(52, '\0');
        uint8_t* record = reinterpret_cast<uint8_t*>(&file[0]);
        ZELTWriteLE32(record, ZELTEX3_IDENT);
        // The 64-bit pixel type is stored as two little-endian words, the low half at byte 8 and
        // the high half at byte 12.
        ZELTWriteLE32(record + 8, (uint32_t)ZELStandard8PixelType.value);
        ZELTWriteLE32(record + 12, (uint32_t)(ZELStandard8PixelType.value >> 32));
        ZELTWriteLE32(record + 20, eZELTVarTypeUnsignedByteNorm);
        // The file stores height before width. The reads from the written file further down depend
        // on the same order.
        ZELTWriteLE32(record + 24, c.height);
        ZELTWriteLE32(record + 28, c.width);
        ZELTWriteLE32(record + 32, c.depth);
        for (size_t offset : {36, 40, 44}) // array members, faces, MIP levels
            ZELTWriteLE32(record + offset, 1);
        // With a metadata size of 0 the pixels start right behind the header, at byte 52.
        file.append(pixels.begin(), pixels.end());
        WriteFile(dir / "z.zel", file);

        // All three containers are written from the same input, since each has its own header in
        // which a zero side could reappear.
        for (const char* output : {"o.zel", "o.ktx", "o.dds"})
        {
            const RunResult result = RunConverter(dir.path(), {"-i", "z.zel", "-f", "r8g8b8a8", "-o", output});
            ASSERT_EQ(result.exitCode, 0) << output << ": " << result.err;
            CZELTexture back = Load(dir / output);
            ASSERT_NE(back.getDataPtr(0, 0, 0), nullptr) << output;
            EXPECT_EQ(back.getWidth(0), c.heldW) << output;
            EXPECT_EQ(back.getHeight(0), c.heldH) << output;
            EXPECT_EQ(back.getDepth(0), c.heldD) << output;
            EXPECT_EQ(Surface(back), pixels) << output;
        }
        // Reads the raw fields, because loading alone cannot tell a stored 0 from a stored 1: as
        // the input shows, a zero field also loads as a side of 1.
        const std::string written = ReadFile(dir / "o.zel");
        ASSERT_GE(written.size(), 52u);
        const uint8_t* out = reinterpret_cast<const uint8_t*>(written.data());
        EXPECT_EQ(ZELTReadLE32(out + 24), c.heldH);
        EXPECT_EQ(ZELTReadLE32(out + 28), c.heldW);
        EXPECT_EQ(ZELTReadLE32(out + 32), c.heldD);
    }
}

TEST(ConverterEndToEnd, PadAlignsThePixelDataInTheFile)
{
    for (int pad : {2, 4, 8})
    {
        ScratchDir dir;
        ASSERT_TRUE(WritePicture(dir / "p.png", kW, kH, 1, true));
        // Without metadata the data would start at byte 52, which is not 8-aligned.
        const RunResult result =
            RunConverter(dir.path(), {"-i", "p.png", "-f", "r8g8b8a8", "-pad", std::to_string(pad), "-o", "p.zel"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string bytes = ReadFile(dir / "p.zel");
        ASSERT_GE(bytes.size(), 52u);
        uint32_t metaDataSize = 0;
        // Copied rather than read through a cast pointer, since the characters of a string need
        // not be aligned for a 32-bit read. The value is taken in the byte order of the machine,
        // so this expects a little-endian one.
        memcpy(&metaDataSize, bytes.data() + 48, 4);
        // Pixel data starts after the header and the metadata. For a pad of 8 the metadata size
        // must leave a remainder of 4, for example 12, which puts the data at byte 64.
        EXPECT_EQ((52 + metaDataSize) % pad, 0u) << pad;
        CZELTexture loaded = Load(dir / "p.zel");
        // Byte 52 is already a multiple of 2 and 4, so for those pads the alignment check would
        // pass without any padding; this one proves that the option wrote its metadata entry.
        EXPECT_TRUE(loaded.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataPadding)) << pad;
        // Padding counts as metadata, so the pixel data size stays 16 * 8 * 4 = 512.
        EXPECT_EQ(loaded.getPixelDataSize(), (size_t)kW * kH * 4);
    }
}

// Help is a successful run: exit code 0, text on standard output and nothing on stderr, although
// no input file is given.
TEST(ConverterEndToEnd, HelpGoesToStandardOutput)
{
    ScratchDir dir;
    RunResult result = RunConverter(dir.path(), {"-help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Input File"), std::string::npos);
    EXPECT_EQ(result.err, "");
    // Asking for one topic prints that topic's text, and -shh, which silences progress messages,
    // must not suppress it.
    result = RunConverter(dir.path(), {"-help", "flip", "-shh"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Flip"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST(ConverterEndToEnd, FailedSaveKeepsTheInputItWouldReplace)
{
    // The default output name is the input itself; a failing save must not
    // touch it. A directory in the input's place makes the final rename fail.
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "a.png", kW, kH, 1, true));
    ASSERT_EQ(mkdir((dir / "a.zel").c_str(), 0755), 0);
    // A file inside the directory makes it possible to see afterwards that the directory was
    // neither removed nor replaced.
    ASSERT_TRUE(WritePicture(dir / "a.zel/keep.png", 2, 2, 1, true));
    const RunResult result = RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Error: Failed to save texture to a.zel: not a regular file.\n"), std::string::npos) << result.err;
    EXPECT_TRUE(FileExists(dir / "a.zel/keep.png"));
    // The failed save must also clean up after itself, so no temporary file remains next to the
    // target.
    EXPECT_TRUE(FilesContaining(dir.path(), ".mf").empty());
}

