// Picture buffer, BMP/PNG/JPEG readers and writers.
#include "BMPConverter.h"
#include "ConverterTestUtils.h"
#include "JPGConverter.h"
#include "PNGConverter.h"
#include "ZELBitmap.h"

#include <png.h>
#include <zlib.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

using namespace convtest;

namespace
{
// A deterministic RGBA test pattern with varying alpha.
Bytes Pattern(uint32_t w, uint32_t h, bool opaque)
{
    // Channels wrap modulo 256 at larger sizes. When not opaque, each pixel whose x + y divides by
    // 3 gets alpha 40 + 8x: 40 at (0,0), 64 at (3,0), and 0 at x = 27, where the sum reaches 256.
    // The others stay 255, so partial, zero and full alpha can all occur in one picture.
    Bytes b;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            b.push_back((uint8_t)(x * 11 + y * 3));
            b.push_back((uint8_t)(y * 19 + x));
            b.push_back((uint8_t)(x * y * 7));
            b.push_back(opaque ? 255 : (uint8_t)((x + y) % 3 ? 255 : 40 + x * 8));
        }
    return b;
}

// A smooth opaque pattern that JPEG keeps close.
Bytes Smooth(uint32_t w, uint32_t h)
{
    // Red grows only with x and green only with y, while blue is constant, so there are no sharp
    // edges for lossy compression to smear. Integer division keeps the ramps below 255: with w =
    // 40 the last column gets 39 * 255 / 40 = 248.
    Bytes b;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            b.push_back((uint8_t)(x * 255 / w));
            b.push_back((uint8_t)(y * 255 / h));
            b.push_back(128);
            b.push_back(255);
        }
    return b;
}

// Holds its own copy of a decoded picture, so tests can go on comparing it after the bitmap that
// produced it is gone. While empty is true, pixels holds nothing and must not be indexed.
struct Loaded
{
    Bytes pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty = true;
};

Loaded Load(const std::string& path)
{
    // The bitmap lives only for this call, hence the copy of its pixels. A file that can't be read
    // is reported through empty rather than by an assertion, since many tests expect exactly that.
    CZELBitmap bmp(path.c_str());
    Loaded l;
    l.width = bmp.getWidth();
    l.height = bmp.getHeight();
    l.empty = bmp.getDataPtr() == nullptr;
    if (!l.empty)
        l.pixels.assign(bmp.getDataPtr(), bmp.getDataPtr() + 4ull * l.width * l.height);
    return l;
}

int MaxDifference(const Bytes& a, const Bytes& b)
{
    // 1000 is more than two bytes can ever differ by (255), so a size mismatch fails every
    // tolerance used here instead of reading past the shorter buffer.
    if (a.size() != b.size())
        return 1000;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs((int)a[i] - (int)b[i]));
    return m;
}

double MeanDifference(const Bytes& a, const Bytes& b)
{
    // Averages over all four channels, alpha included. Indexing follows the size of a, so b must
    // be at least as long; an empty a gives 0 and avoids a division by zero.
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs((int)a[i] - (int)b[i]);
    return a.empty() ? 0 : sum / a.size();
}

// Overwrites two bytes in place, low byte first as BMP stores its numbers. The buffer must already
// reach at + 1, because nothing here grows it.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    // Same low-byte-first order for four bytes: 0x0000002A is stored as 2A 00 00 00.
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// A BMP file: file header, info header of `headerSize` bytes (masks from
// `masks` where the header holds them), `afterHeader` (palette or masks),
// then the pixel data.
Bytes MakeBMP(uint32_t headerSize, int32_t w, int32_t h, uint16_t bpp, uint32_t compression, const Bytes& afterHeader,
              const Bytes& pixels, uint32_t coloursUsed = 0, const uint32_t* masks = nullptr)
{
    // Zero-filled at full header size, so fields not set below, such as the resolution, read as 0.
    Bytes b(14 + headerSize, 0);
    b[0] = 'B';
    b[1] = 'M';
    // The pixel data starts after both headers and whatever follows them: a 40-byte header with a
    // four-entry palette gives 14 + 40 + 16 = 70. Callers who want a wrong offset have to patch
    // byte 10 afterwards.
    uint32_t offset = 14 + headerSize + (uint32_t)afterHeader.size();
    Put32(b, 2, offset + (uint32_t)pixels.size());
    Put32(b, 10, offset);
    Put32(b, 14, headerSize);
    // The 12-byte header keeps width and height in 16 bits each, which moves the plane count and
    // bit depth forward. It has no room for compression, coloursUsed or masks, so those arguments
    // are dropped for it.
    if (headerSize == 12)
    {
        Put16(b, 18, (uint16_t)w);
        Put16(b, 20, (uint16_t)h);
        Put16(b, 22, 1);
        Put16(b, 24, bpp);
    }
    else
    {
        Put32(b, 18, (uint32_t)w);
        // A negative height is stored in two's complement, so -2 becomes 0xFFFFFFFE; that is how a
        // BMP says its rows run from top to bottom.
        Put32(b, 22, (uint32_t)h);
        Put16(b, 26, 1);
        Put16(b, 28, bpp);
        Put32(b, 30, compression);
        Put32(b, 34, (uint32_t)pixels.size());
        Put32(b, 46, coloursUsed);
        // Writes only masks that lie wholly inside the header. With 52 bytes the test admits i = 0
        // to 2 (40 + 8 + 4 = 52), leaving out alpha; 56 bytes admit all four. A 40-byte header
        // admits none, and its masks must come in afterHeader.
        for (uint32_t i = 0; masks && i < 4 && 40 + 4 * i + 4 <= headerSize; ++i)
            Put32(b, 54 + 4 * i, masks[i]);
    }
    b.insert(b.end(), afterHeader.begin(), afterHeader.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// Palette entries blue, green, red, 0 for the given RGB colours.
Bytes Palette4(const std::vector<uint32_t>& rgb)
{
    // Colours are given as 0xRRGGBB, so the low byte is blue and goes out first: 0xFF0000 becomes
    // 0, 0, 255, 0.
    Bytes p;
    for (uint32_t c : rgb)
    {
        p.push_back((uint8_t)c);
        p.push_back((uint8_t)(c >> 8));
        p.push_back((uint8_t)(c >> 16));
        p.push_back(0);
    }
    return p;
}

Bytes Pixel(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return Bytes{r, g, b, a}; }

// Row 0 is the top of the picture, whatever order the file stored its rows in. The picture must
// have loaded and x, y must lie inside it, as the iterators aren't checked.
Bytes PixelAt(const Loaded& l, uint32_t x, uint32_t y)
{
    size_t i = 4ull * (y * l.width + x);
    return Bytes(l.pixels.begin() + i, l.pixels.begin() + i + 4);
}
} // namespace

// Adds ImageMagick as an independent encoder and decoder to the scratch directory fixture. Both
// helpers run it through the shell, so a test has to check HaveTool before calling either of them.
class PictureTest : public ScratchTest
{
protected:
    // ImageMagick's own decode of a picture as RGBA bytes.
    Bytes Reference(const std::string& path)
    {
        // Each call overwrites the same raw file, which is harmless because the bytes are returned
        // by value. The check is an EXPECT because ASSERT can only be used in functions returning
        // void.
        std::string raw = Path("reference.rgba");
        EXPECT_EQ(0, RunShell(std::string(kImageMagick) + " '" + path + "' -depth 8 rgba:'" + raw + "'"));
        return ReadFile(raw);
    }
    // Converts the raw test pattern to a picture with ImageMagick.
    void MakeWithImageMagick(const Bytes& rgba, uint32_t w, uint32_t h, const std::string& args,
                             const std::string& out)
    {
        // The raw file carries no dimensions, so they are passed with -size and must match the
        // buffer. A failing ASSERT leaves only this helper; the calling test runs on.
        std::string raw = Path("source.rgba");
        WriteFile(raw, rgba);
        ASSERT_EQ(0, RunShell(std::string(kImageMagick) + " -size " + std::to_string(w) + "x" + std::to_string(h) +
                         " -depth 8 rgba:'" + raw + "' " + args + " '" + out + "'"));
    }
};

// ---- round trips ------------------------------------------------------------

TEST_F(PictureTest, RoundTripEachType)
{
    // maxDifference is the largest error allowed in any one byte: 0 for the lossless types, and 40
    // for JPEG.
    struct Case
    {
        EZELImageTypes type;
        const char* name;
        bool opaque;
        int maxDifference;
    } cases[] = {{eZELImageBMP, "rt.bmp", false, 0}, {eZELImagePNG, "rt.png", false, 0}, {eZELImageJPG, "rt.jpg", true, 40}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const uint32_t w = 37, h = 21;
        // Only JPEG gets the smooth opaque picture; BMP and PNG get the uneven one with varying
        // alpha, which has to come back byte for byte.
        Bytes src = c.type == eZELImageJPG ? Smooth(w, h) : Pattern(w, h, c.opaque);
        CZELBitmap out(w, h, src.data(), false);
        ASSERT_TRUE(out.saveFile(Path(c.name).c_str(), c.type));
        Loaded in = Load(Path(c.name));
        ASSERT_FALSE(in.empty);
        EXPECT_EQ(w, in.width);
        EXPECT_EQ(h, in.height);
        EXPECT_LE(MaxDifference(src, in.pixels), c.maxDifference);
        if (c.type == eZELImageJPG)
        {
            // The wide per-byte limit lets a few bytes stray, while the low mean still catches an
            // overall shift such as swapped channels.
            EXPECT_LT(MeanDifference(src, in.pixels), 3.0);
        }
    }
}

TEST_F(PictureTest, SavedFilesAgreeWithImageMagick)
{
    MFTEST_REQUIRE_TOOL(HaveTool(kImageMagick), "ImageMagick");
    const uint32_t w = 19, h = 7;
    Bytes src = Pattern(w, h, false);
    CZELBitmap bmp(w, h, src.data(), true);
    ASSERT_TRUE(bmp.saveFile(Path("a.bmp").c_str(), eZELImageBMP));
    ASSERT_TRUE(bmp.saveFile(Path("a.png").c_str(), eZELImagePNG));
    EXPECT_EQ(src, Reference(Path("a.png")));
    Bytes bmpRef = Reference(Path("a.bmp"));
    // For the BMP only the amount of decoded data is compared, 19 * 7 * 4 = 532 bytes; the PNG
    // above has to match in every byte, alpha included.
    EXPECT_EQ(src.size(), bmpRef.size());
}

TEST_F(PictureTest, SaveBMPOfTwoByOneIs62Bytes)
{
    Bytes px = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(SaveBMP(Path("t.bmp").c_str(), px.data(), 2, 1));
    Bytes f = ReadFile(Path("t.bmp"));
    // 14 bytes of file header, 40 of info header and two pixels of 4 bytes make 62, so pixel data
    // starts at 54. Red and blue change places in each pixel: 1, 2, 3, 4 is stored as 3, 2, 1, 4.
    ASSERT_EQ(62u, f.size());
    EXPECT_EQ(Bytes({3, 2, 1, 4, 7, 6, 5, 8}), Bytes(f.begin() + 54, f.end()));
}

TEST_F(PictureTest, WritersRefuseBadArguments)
{
    Bytes px = Pattern(4, 4, true);
    // JPEG quality 0 and 101 lie just outside the accepted range. The file checks below show that
    // the refusal happens without leaving an output file behind.
    EXPECT_FALSE(SaveJPG(Path("q0.jpg").c_str(), px.data(), 4, 4, 0));
    EXPECT_FALSE(SaveJPG(Path("q101.jpg").c_str(), px.data(), 4, 4, 101));
    EXPECT_FALSE(FileExists(Path("q0.jpg")));
    EXPECT_FALSE(FileExists(Path("q101.jpg")));
    EXPECT_FALSE(SaveBMP(Path("n.bmp").c_str(), nullptr, 4, 4));
    EXPECT_FALSE(SavePNG(Path("n.png").c_str(), px.data(), 0, 4));
    EXPECT_FALSE(SaveBMP(Path("missing/dir/x.bmp").c_str(), px.data(), 4, 4));
    CZELBitmap bmp(4, 4, px.data(), false);
    // The value 3 belongs to none of the three types the tests save, so saveFile must return false
    // for it.
    EXPECT_FALSE(bmp.saveFile(Path("x.bin").c_str(), (EZELImageTypes)3));
}

// A write that fails part way leaves no file behind.
TEST_F(PictureTest, FailedWriteRemovesOutput)
{
    struct Case
    {
        EZELImageTypes type;
        const char* name;
    } cases[] = {{eZELImageBMP, "big.bmp"}, {eZELImagePNG, "big.png"}, {eZELImageJPG, "big.jpg"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = Path(c.name);
        // Empties the stdio buffers before the fork, so the child holds no pending output that
        // could be written a second time.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // By default SIGXFSZ kills a process that writes beyond its file size limit. Ignored,
            // the write fails with an error instead, and saveFile gets the chance to clean up and
            // return false.
            signal(SIGXFSZ, SIG_IGN);
            // The limit applies to the child alone, which is why the save runs in a forked
            // process; the test runner can still write its own files. 256 bytes is far less than
            // the 65536 pixel bytes of the BMP.
            struct rlimit limit = {256, 256};
            setrlimit(RLIMIT_FSIZE, &limit);
            Bytes px = Pattern(128, 128, false);
            CZELBitmap bmp(128, 128, px.data(), false);
            bool ok = bmp.saveFile(path.c_str(), c.type);
            // The exit code is inverted: 0 means that the save reported its failure as expected.
            // _exit ends the child at once, without running the test framework's exit handlers.
            _exit(ok ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal, for instance by a crash during cleanup, fails here before its
        // exit code is looked at.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "write past the size limit reported success";
        EXPECT_FALSE(FileExists(path));
    }
}

TEST(PictureBuffer, WrapAndCopy)
{
    Bytes px = Pattern(3, 2, false);
    // With false the bitmap uses the caller's buffer directly, as the equal pointers show, so px
    // has to outlive it. With true it has memory of its own holding the same bytes.
    CZELBitmap wrapped(3, 2, px.data(), false);
    EXPECT_EQ(px.data(), wrapped.getDataPtr());
    CZELBitmap copied(3, 2, px.data(), true);
    ASSERT_NE(px.data(), copied.getDataPtr());
    EXPECT_EQ(0, memcmp(px.data(), copied.getDataPtr(), px.size()));
    // Null data together with the copy flag still yields a pixel buffer; its contents are not
    // checked.
    CZELBitmap blank(3, 2, nullptr, true);
    EXPECT_NE(nullptr, blank.getDataPtr());
    // The constructor reports a missing file only through a null data pointer and a size of 0 x 0.
    CZELBitmap missing("/nonexistent/file.png");
    EXPECT_EQ(nullptr, missing.getDataPtr());
    EXPECT_EQ(0u, missing.getWidth());
    EXPECT_EQ(0u, missing.getHeight());
}

TEST(PictureBuffer, DependencyStringsNameLinkedLibraries)
{
    EXPECT_STREQ("", CZELBitmap::getDependencyString(eZELImageBMP));
    // A value outside the used types must still give an empty string: EXPECT_STREQ would not
    // accept a null pointer in its place.
    EXPECT_STREQ("", CZELBitmap::getDependencyString((EZELImageTypes)7));
    std::string png = CZELBitmap::getDependencyString(eZELImagePNG);
    // The expected version is asked from libpng at run time, so the test needs no change when the
    // library is updated.
    EXPECT_EQ(std::string("Libpng version ") + png_get_libpng_ver(nullptr), png);
    std::string jpg = CZELBitmap::getDependencyString(eZELImageJPG);
    // A position of 0 means the text begins with this prefix; whatever follows is left open.
    EXPECT_EQ(0u, jpg.find("JpegLib version 6b"));
}

// ---- BMP variants written by ImageMagick --------------------------------------

TEST_F(PictureTest, BMPVariantsMatchImageMagickDecode)
{
    MFTEST_REQUIRE_TOOL(HaveTool(kImageMagick), "ImageMagick");
    // args and prefix tell ImageMagick what to write, and the next three fields are what the
    // header must then contain. Tolerance is the largest allowed byte difference between the two
    // decoders; 17 is one step of a 4-bit channel, 255 / 15.
    struct Case
    {
        const char* args;
        const char* prefix;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        int tolerance;
        int alphaBits; // 1 or 4: alpha checked against the source (ImageMagick scales it differently)
    } cases[] = {
        {"-alpha off -type TrueColor", "BMP3", 40, 24, 0, 0, 0},
        {"-alpha off -colors 100 -type Palette -compress None", "BMP3", 40, 8, 0, 0, 0},
        {"-alpha off -colors 100 -type Palette -compress RLE", "BMP3", 40, 8, 1, 0, 0},
        {"-alpha off -colors 12 -type Palette", "BMP3", 40, 4, 0, 0, 0},
        {"-alpha off -type Bilevel", "BMP3", 40, 1, 0, 0, 0},
        {"-alpha off -colors 100 -type Palette", "BMP2", 12, 8, 0, 0, 0},
        {"-alpha off -colors 12 -type Palette", "BMP2", 12, 4, 0, 0, 0},
        {"-alpha off -type TrueColor", "BMP2", 12, 24, 0, 0, 0},
        {"-alpha off -type Bilevel", "BMP2", 12, 1, 0, 0, 0},
        {"-alpha off -type TrueColor", "BMP", 124, 24, 0, 0, 0},
        {"-type TrueColorAlpha", "BMP", 124, 32, 3, 0, 0},
        {"-alpha off -type TrueColor -define bmp:subtype=RGB565", "BMP", 124, 16, 3, 1, 0},
        {"-alpha off -type TrueColor -define bmp:subtype=RGB555", "BMP", 124, 16, 3, 1, 0},
        {"-type TrueColorAlpha -define bmp:subtype=ARGB4444", "BMP", 124, 16, 3, 17, 4},
        {"-type TrueColorAlpha -define bmp:subtype=ARGB1555", "BMP", 124, 16, 3, 1, 1},
    };
    const uint32_t w = 23, h = 13;
    Bytes src = Pattern(w, h, false);
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.args);
        std::string path = Path("variant" + std::to_string(index++) + ".bmp");
        MakeWithImageMagick(src, w, h, c.args, std::string(c.prefix) + ":" + path);
        Bytes file = ReadFile(path);
        // The checks below read up to byte 30, so the file needs at least 31 bytes.
        ASSERT_GT(file.size(), 30u);
        // The variant really has the header, depth and compression it is meant to test.
        ASSERT_EQ(c.headerSize, file[14] | (file[15] << 8));
        // In the 12-byte header the bit depth sits at byte 24 and there is no compression field to
        // compare.
        if (c.headerSize == 12)
            ASSERT_EQ(c.bits, file[24] | (file[25] << 8));
        else
        {
            ASSERT_EQ(c.bits, file[28] | (file[29] << 8));
            ASSERT_EQ(c.compression, (uint32_t)file[30]);
        }
        Loaded l = Load(path);
        ASSERT_FALSE(l.empty);
        EXPECT_EQ(w, l.width);
        EXPECT_EQ(h, l.height);
        Bytes reference = Reference(path);
        if (c.alphaBits)
        {
            // Stops the test on a size mismatch, since the loop indexes both buffers by the
            // source's size.
            ASSERT_EQ(src.size(), l.pixels.size());
            for (size_t i = 3; i < src.size(); i += 4)
            {
                if (c.alphaBits == 4)
                {
                    // Four bits hold 0 to 15 and expand by 17, so 15 becomes 255. A right value is
                    // therefore a multiple of 17 and no more than one step from the source.
                    EXPECT_NEAR(src[i], l.pixels[i], 17) << i;
                    EXPECT_EQ(0, l.pixels[i] % 17) << i;
                }
                else
                {
                    EXPECT_TRUE(l.pixels[i] == 0 || l.pixels[i] == 255) << i;
                    // One bit can't hold the values in between, so only clear cases are decided:
                    // 255 must stay opaque and up to 64 must become 0. Alpha 88, as at (6,0), may
                    // go either way.
                    if (src[i] == 255 || src[i] <= 64)
                    {
                        EXPECT_EQ(src[i] == 255 ? 255 : 0, l.pixels[i]) << i;
                    }
                }
                // Alpha has been judged against the source by now. Copying it into the reference
                // makes the comparison below a test of the colours alone.
                reference[i] = l.pixels[i];
            }
        }
        EXPECT_LE(MaxDifference(reference, l.pixels), c.tolerance);
    }
}

// ---- handcrafted BMP files ----------------------------------------------------

TEST_F(PictureTest, TopDownAndBottomUpLoadAlike)
{
    // 3 x 2, 24 bits, rows padded to 12 bytes.
    Bytes rowTop = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
    // Three pixels take 9 bytes and rows are padded to a multiple of 4, hence three zeros at the
    // end. Bytes are in blue, green, red order, so 10, 20, 30 loads as red 30, green 20, blue 10.
    Bytes rowBottom = {10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
    Bytes bottomUp = rowBottom;
    bottomUp.insert(bottomUp.end(), rowTop.begin(), rowTop.end());
    Bytes topDown = rowTop;
    topDown.insert(topDown.end(), rowBottom.begin(), rowBottom.end());
    WriteFile(Path("up.bmp"), MakeBMP(40, 3, 2, 24, 0, {}, bottomUp));
    // The negative height goes with the rows in opposite order. Both files describe the same
    // picture, so a reader that ignores the sign would return this one upside down.
    WriteFile(Path("down.bmp"), MakeBMP(40, 3, -2, 24, 0, {}, topDown));
    Loaded up = Load(Path("up.bmp"));
    Loaded down = Load(Path("down.bmp"));
    ASSERT_FALSE(up.empty);
    EXPECT_EQ(up.pixels, down.pixels);
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(up, 0, 0));
    EXPECT_EQ(Pixel(0, 255, 0), PixelAt(up, 1, 0));
    EXPECT_EQ(Pixel(30, 20, 10), PixelAt(up, 0, 1));
}

TEST_F(PictureTest, OneBitTenWide)
{
    // One row: bits 1010 1010 then 11xx xxxx.
    Bytes row = {0xAA, 0xC0, 0, 0};
    // Ten pixels need two bytes, padded to four. The highest bit is the leftmost pixel: 0xAA
    // alternates starting with white, and the top two bits of 0xC0 make pixels 8 and 9 white. The
    // colour count is left at 0, which stands for the full two entries at this depth.
    WriteFile(Path("b1.bmp"), MakeBMP(40, 10, 1, 1, 0, Palette4({0x000000, 0xFFFFFF}), row));
    Loaded l = Load(Path("b1.bmp"));
    ASSERT_FALSE(l.empty);
    for (uint32_t x = 0; x < 8; ++x)
        EXPECT_EQ((x % 2 == 0) ? Pixel(255, 255, 255) : Pixel(0, 0, 0), PixelAt(l, x, 0)) << x;
    EXPECT_EQ(Pixel(255, 255, 255), PixelAt(l, 8, 0));
    EXPECT_EQ(Pixel(255, 255, 255), PixelAt(l, 9, 0));
}

TEST_F(PictureTest, FourBitNibblesAndOutOfPaletteIndex)
{
    Bytes row = {0x12, 0x50, 0, 0};
    // The high nibble comes first, so 0x12 gives indices 1 and 2 and 0x50 gives 5. The header
    // announces just three colours, so index 5 has to turn into opaque black rather than whatever
    // bytes follow the palette.
    WriteFile(Path("b4.bmp"), MakeBMP(40, 3, 1, 4, 0, Palette4({0x000000, 0xFF0000, 0x00FF00}), row, 3));
    Loaded l = Load(Path("b4.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(l, 0, 0));
    EXPECT_EQ(Pixel(0, 255, 0), PixelAt(l, 1, 0));
    EXPECT_EQ(Pixel(0, 0, 0), PixelAt(l, 2, 0)); // index 5 lies beyond the 3-entry palette
}

TEST_F(PictureTest, ThirtyTwoBitsUncompressedKeepsFourthByte)
{
    // The fourth byte is passed through as alpha even at 0: the second pixel has to stay fully
    // transparent and not be made opaque.
    Bytes px = {1, 2, 3, 77, 4, 5, 6, 0};
    WriteFile(Path("b32.bmp"), MakeBMP(40, 2, 1, 32, 0, {}, px));
    Loaded l = Load(Path("b32.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(3, 2, 1, 77), PixelAt(l, 0, 0));
    EXPECT_EQ(Pixel(6, 5, 4, 0), PixelAt(l, 1, 0));
}

TEST_F(PictureTest, BitFieldMasksByHeaderKind)
{
    // One pixel 0xF0E0D0C0 under masks red 0xFF000000, green 0x00FF0000,
    // blue 0x0000FF00, alpha 0x000000FF.
    Bytes px = {0xC0, 0xD0, 0xE0, 0xF0};
    const uint32_t masks[4] = {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    // With a 40-byte header the masks follow it as separate bytes, low byte first: three of them
    // (12 bytes) for compression 3, and a fourth for compression 6.
    Bytes after40;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k)
            after40.push_back((uint8_t)(masks[i] >> (8 * k)));
    Bytes after40Alpha = after40;
    for (int k = 0; k < 4; ++k)
        after40Alpha.push_back((uint8_t)(masks[3] >> (8 * k)));
    struct Case
    {
        const char* name;
        Bytes file;
        Bytes expected;
    } cases[] = {
        {"40 bit fields", MakeBMP(40, 1, 1, 32, 3, after40, px), Pixel(0xF0, 0xE0, 0xD0, 255)},
        {"40 bit fields with alpha", MakeBMP(40, 1, 1, 32, 6, after40Alpha, px), Pixel(0xF0, 0xE0, 0xD0, 0xC0)},
        {"52 header", MakeBMP(52, 1, 1, 32, 3, {}, px, 0, masks), Pixel(0xF0, 0xE0, 0xD0, 255)},
        {"56 header", MakeBMP(56, 1, 1, 32, 3, {}, px, 0, masks), Pixel(0xF0, 0xE0, 0xD0, 0xC0)},
        {"108 header", MakeBMP(108, 1, 1, 32, 3, {}, px, 0, masks), Pixel(0xF0, 0xE0, 0xD0, 0xC0)},
    };
    // The same pixel shows where each header kind takes its alpha from. Without an alpha mask, as
    // with compression 3 after 40 bytes or the 52-byte header, the result is 255; otherwise it is
    // the low byte, 0xC0.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("bf.bmp"), c.file);
        Loaded l = Load(Path("bf.bmp"));
        ASSERT_FALSE(l.empty);
        EXPECT_EQ(c.expected, PixelAt(l, 0, 0));
    }
}

TEST_F(PictureTest, FullWidthMaskAndNonContiguousMask)
{
    // A 32-bit-wide red mask scales the whole pixel; a mask with a gap is
    // clamped rather than wrapped.
    const uint32_t wide[4] = {0xFFFFFFFFu, 0, 0, 0};
    WriteFile(Path("wide.bmp"), MakeBMP(56, 2, 1, 32, 3, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}, 0, wide));
    // The second pixel is 0x80000000; scaled by 255 / 0xFFFFFFFF it comes to just over 127.5,
    // truncated to 127. The product with 255 doesn't fit in 32 bits. Green and blue have empty
    // masks and give 0, while an empty alpha mask gives 255.
    Loaded l = Load(Path("wide.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(255, 0, 0, 255), PixelAt(l, 0, 0));
    EXPECT_EQ(Pixel(127, 0, 0, 255), PixelAt(l, 1, 0));

    const uint32_t gap[4] = {0x0000000Bu, 0, 0, 0}; // bits 0, 1 and 3
    WriteFile(Path("gap.bmp"), MakeBMP(56, 1, 1, 32, 3, {}, {0x0B, 0, 0, 0}, 0, gap));
    // Three set bits suggest a maximum of 7, but the masked value is 11. Scaled plainly that is 11
    // * 255 / 7 = 400, which would wrap to 144 in a byte; the expected result is 255.
    l = Load(Path("gap.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(255, PixelAt(l, 0, 0)[0]);
}

TEST_F(PictureTest, RunLengthEncoding)
{
    const Bytes pal = Palette4({0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
    // RLE8, 4 x 2: bottom row run of 3 x index 1, end of line; top row
    // absolute run 2,3,1 (padded), end of picture.
    Bytes rle8 = {3, 1, 0, 0, 0, 3, 2, 3, 1, 0, 0, 1};
    // Rows are stored from the bottom up, so the first run lands in row 1 of the loaded picture.
    // The absolute run has three indices and a padding byte that brings it to an even length.
    WriteFile(Path("r8.bmp"), MakeBMP(40, 4, 2, 8, 1, pal, rle8, 4));
    Loaded l = Load(Path("r8.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(0, 255, 0), PixelAt(l, 0, 0));
    EXPECT_EQ(Pixel(0, 0, 255), PixelAt(l, 1, 0));
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(l, 2, 0));
    // Neither row's data reaches the fourth column, so those pixels keep index 0, which is black
    // here.
    EXPECT_EQ(Pixel(0, 0, 0), PixelAt(l, 3, 0));
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(l, 0, 1));
    EXPECT_EQ(Pixel(0, 0, 0), PixelAt(l, 3, 1));

    // RLE4, 5 x 1: run of 5 alternating 1 and 2, end of picture.
    WriteFile(Path("r4.bmp"), MakeBMP(40, 5, 1, 4, 2, pal, {5, 0x12, 0, 1}, 4));
    // The two nibbles of 0x12 take turns for five pixels, giving 1, 2, 1, 2, 1, so the last one is
    // red again.
    l = Load(Path("r4.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(l, 0, 0));
    EXPECT_EQ(Pixel(0, 255, 0), PixelAt(l, 1, 0));
    EXPECT_EQ(Pixel(255, 0, 0), PixelAt(l, 4, 0));

    // Delta: skip 2 columns and 1 row, then one pixel.
    WriteFile(Path("delta.bmp"), MakeBMP(40, 4, 2, 8, 1, pal, {0, 2, 2, 1, 1, 3, 0, 1}, 4));
    // The codes 0, 2, 2, 1 move from the bottom left two to the right and one row up, into the top
    // row at x = 2, where 1, 3 sets one blue pixel. Everything skipped stays at index 0.
    l = Load(Path("delta.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(0, 0, 255), PixelAt(l, 2, 0));
    EXPECT_EQ(Pixel(0, 0, 0), PixelAt(l, 0, 1));

    // A run past the end of the picture stops at the end.
    WriteFile(Path("over.bmp"), MakeBMP(40, 2, 2, 8, 1, pal, {255, 2, 255, 2, 0, 1}, 4));
    // There is no end-of-line code, yet the top right pixel must be green, so a run has to carry
    // on into the next row. The picture has 4 pixels and the runs claim 510, so the rest must be
    // dropped.
    l = Load(Path("over.bmp"));
    ASSERT_FALSE(l.empty);
    EXPECT_EQ(Pixel(0, 255, 0), PixelAt(l, 1, 0));

    // Negative height with RLE is refused; so is a run-length file without its end.
    WriteFile(Path("neg.bmp"), MakeBMP(40, 4, -2, 8, 1, pal, rle8, 4));
    // The run-length data is the same that loaded above, so the sign of the height is the only
    // reason for the refusal. The second file breaks off in the middle of an escape code.
    EXPECT_TRUE(Load(Path("neg.bmp")).empty);
    WriteFile(Path("short.bmp"), MakeBMP(40, 4, 2, 8, 1, pal, {3, 1, 0}, 4));
    EXPECT_TRUE(Load(Path("short.bmp")).empty);
}

TEST_F(PictureTest, HostileBMPHeadersRefused)
{
    const Bytes pal = Palette4({0, 0xFFFFFF});
    // One complete padded row for a 1 x 1 picture at 24 bits, so a case that differs from a good
    // file in its header alone isn't refused for lack of pixel data.
    Bytes row(4, 0);
    // Several cases aim at arithmetic: INT32_MIN has no positive 32-bit counterpart, and
    // 0xFFFFFFFF palette entries of 4 bytes exceed 32 bits. Others claim more than is there, such
    // as 1000 rows of 3000 bytes backed by 4 bytes.
    struct Case
    {
        const char* name;
        Bytes file;
    } cases[] = {
        {"OS/2 v2 header", MakeBMP(64, 1, 1, 24, 0, {}, row)},
        {"unknown header size", MakeBMP(44, 1, 1, 24, 0, {}, row)},
        {"zero width", MakeBMP(40, 0, 1, 24, 0, {}, row)},
        {"negative width", MakeBMP(40, -4, 1, 24, 0, {}, row)},
        {"zero height", MakeBMP(40, 1, 0, 24, 0, {}, row)},
        {"most negative height", MakeBMP(40, 1, INT32_MIN, 24, 0, {}, row)},
        {"huge size", MakeBMP(40, 0x7FFFFFFF, 0x7FFFFFFF, 24, 0, {}, row)},
        {"rows beyond file", MakeBMP(40, 1000, 1000, 24, 0, {}, row)},
        {"core rows beyond file", MakeBMP(12, 1000, 1000, 24, 0, {}, row)},
        {"core 16 bits", MakeBMP(12, 1, 1, 16, 0, {}, row)},
        {"palette of 4 billion", MakeBMP(40, 1, 1, 8, 0, pal, row, 0xFFFFFFFFu)},
        {"palette beyond file", MakeBMP(40, 1, 1, 8, 0, {}, {}, 200)},
        {"16 bits compression 6", MakeBMP(40, 1, 1, 16, 6, Bytes(16, 0), row)},
        {"32 bits compression 1", MakeBMP(40, 1, 1, 32, 1, {}, row)},
        {"RLE8 with 24 bits", MakeBMP(40, 1, 1, 24, 1, {}, {0, 1})},
        {"12 bits", MakeBMP(40, 1, 1, 12, 0, {}, row)},
        {"pixel offset beyond file", [&] {
             // MakeBMP computes a valid pixel offset itself, so the bad one has to be written over
             // it afterwards.
             Bytes b = MakeBMP(40, 1, 1, 24, 0, {}, row);
             Put32(b, 10, 0xFFFFFFF0u);
             return b;
         }()},
        {"only the signature", Bytes{'B', 'M'}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("bad.bmp"), c.file);
        Loaded l = Load(Path("bad.bmp"));
        EXPECT_TRUE(l.empty);
        // A refused file must not leave the size from its header in the bitmap: both dimensions
        // read 0 together with the null pointer.
        EXPECT_EQ(0u, l.width);
        EXPECT_EQ(0u, l.height);
    }
}

// ---- PNG and JPEG fixtures ------------------------------------------------------

TEST_F(PictureTest, PNGKindsMatchImageMagickDecode)
{
    MFTEST_REQUIRE_TOOL(HaveTool(kImageMagick), "ImageMagick");
    // The middle fields are what the PNG header must contain for the case to test what it claims.
    // A tolerance of 1 is allowed only at 16 bits, where the two decoders may round differently on
    // the way down to 8.
    struct Case
    {
        const char* args;
        const char* prefix;
        uint8_t colourType;
        uint8_t bitDepth;
        bool interlaced;
        int tolerance;
    } cases[] = {
        {"-colors 50", "PNG8", 3, 8, false, 0},                       // palette with tRNS
        {"-alpha off -colorspace Gray -type Grayscale", "PNG", 0, 8, false, 0},
        {"-alpha off -colorspace Gray -type Bilevel", "PNG", 0, 1, false, 0},
        {"-depth 16", "PNG64", 6, 16, false, 1},
        {"-alpha off -depth 16", "PNG48", 2, 16, false, 1},
        {"-interlace PNG", "PNG32", 6, 8, true, 0},
        {"-alpha off", "PNG24", 2, 8, false, 0},
    };
    const uint32_t w = 23, h = 13;
    Bytes src = Pattern(w, h, false);
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.args);
        std::string path = Path("kind" + std::to_string(index++) + ".png");
        MakeWithImageMagick(src, w, h, c.args, std::string(c.prefix) + ":" + path);
        Bytes file = ReadFile(path);
        // The signature takes 8 bytes and the whole IHDR chunk 25, together 33. Inside it, bit
        // depth is at byte 24, colour type at 25 and interlacing at 28.
        ASSERT_GT(file.size(), 33u);
        ASSERT_EQ(c.bitDepth, file[24]);
        ASSERT_EQ(c.colourType, file[25]);
        ASSERT_EQ(c.interlaced ? 1 : 0, file[28]);
        if (c.colourType == 3)
        {
            // The palette case is only of use if the file carries transparency, so the chunk name
            // is searched for in the raw bytes.
            std::string all(file.begin(), file.end());
            ASSERT_NE(std::string::npos, all.find("tRNS"));
        }
        Loaded l = Load(path);
        ASSERT_FALSE(l.empty);
        EXPECT_EQ(w, l.width);
        EXPECT_EQ(h, l.height);
        EXPECT_LE(MaxDifference(Reference(path), l.pixels), c.tolerance);
    }
}

TEST_F(PictureTest, JPEGColourAndGrey)
{
    MFTEST_REQUIRE_TOOL(HaveTool(kImageMagick), "ImageMagick");
    const uint32_t w = 40, h = 24;
    Bytes src = Smooth(w, h);
    MakeWithImageMagick(src, w, h, "-alpha off -quality 92", "JPG:" + Path("c.jpg"));
    MakeWithImageMagick(src, w, h, "-alpha off -colorspace Gray -quality 92", "JPG:" + Path("g.jpg"));
    Loaded colour = Load(Path("c.jpg"));
    ASSERT_FALSE(colour.empty);
    // Two decoders of the same JPEG may differ slightly by rounding, hence a tolerance of 2. The
    // mean against the source then shows that the picture itself is right.
    EXPECT_LE(MaxDifference(Reference(Path("c.jpg")), colour.pixels), 2);
    EXPECT_LT(MeanDifference(src, colour.pixels), 3.0);

    Loaded grey = Load(Path("g.jpg"));
    ASSERT_FALSE(grey.empty);
    EXPECT_EQ(w, grey.width);
    // A grey JPEG has a single channel, which the loader must spread equally over red, green and
    // blue, with alpha set to 255.
    for (size_t i = 0; i < grey.pixels.size(); i += 4)
    {
        ASSERT_EQ(grey.pixels[i], grey.pixels[i + 1]);
        ASSERT_EQ(grey.pixels[i], grey.pixels[i + 2]);
        ASSERT_EQ(255, grey.pixels[i + 3]);
    }
    EXPECT_LE(MaxDifference(Reference(Path("g.jpg")), grey.pixels), 2);
}

TEST_F(PictureTest, SignatureBeatsFileName)
{
    Bytes src = Pattern(5, 4, false);
    // Each file gets an extension that contradicts its contents. The first two have to return the
    // exact source pixels, which is possible only if the reader goes by the leading bytes.
    ASSERT_TRUE(SavePNG(Path("png.bmp").c_str(), src.data(), 5, 4));
    ASSERT_TRUE(SaveBMP(Path("bmp.png").c_str(), src.data(), 5, 4));
    ASSERT_TRUE(SaveJPG(Path("jpg.png").c_str(), Smooth(5, 4).data(), 5, 4, 90));
    EXPECT_EQ(src, Load(Path("png.bmp")).pixels);
    EXPECT_EQ(src, Load(Path("bmp.png")).pixels);
    EXPECT_TRUE(CheckIsJPG(Path("jpg.png").c_str()));
    EXPECT_FALSE(Load(Path("jpg.png")).empty);
    EXPECT_TRUE(CheckIsPNG(Path("png.bmp").c_str()));
    EXPECT_FALSE(CheckIsPNG(Path("bmp.png").c_str()));
    EXPECT_TRUE(CheckIsBMP(Path("bmp.png").c_str()));
}

TEST_F(PictureTest, JPEGWithoutJFIFOrExifIsNotRecognised)
{
    ASSERT_TRUE(SaveJPG(Path("a.jpg").c_str(), Smooth(8, 8).data(), 8, 8, 90));
    Bytes f = ReadFile(Path("a.jpg"));
    ASSERT_EQ(0xE0, f[3]);
    // The APP0 marker occupies bytes 2 and 3, and the big-endian length at 4 and 5 counts itself
    // but not the marker. The segment therefore ends at 4 + length: with a length of 16, the next
    // marker starts at byte 20.
    size_t app0 = 4 + ((f[4] << 8) | f[5]);
    Bytes bare = {0xFF, 0xD8};
    bare.insert(bare.end(), f.begin() + app0, f.end());
    // Confirms that the cut fell exactly on a marker, the quantisation table. The file is then
    // refused for its missing JFIF segment and not for being garbled.
    ASSERT_EQ(0xDB, bare[3]);
    WriteFile(Path("bare.jpg"), bare);
    EXPECT_FALSE(CheckIsJPG(Path("bare.jpg").c_str()));
    EXPECT_TRUE(Load(Path("bare.jpg")).empty);
}

// ---- damaged and hostile files ----------------------------------------------------

namespace
{
void FixChunkCRC(Bytes& png, size_t chunkStart)
{
    // The checksum covers the chunk's type and data but not its length field, and is stored
    // big-endian after the data. For IHDR at offset 8 with length 13 it runs over 17 bytes from
    // offset 12 and is written at 29.
    uint32_t length = (png[chunkStart] << 24) | (png[chunkStart + 1] << 16) | (png[chunkStart + 2] << 8) | png[chunkStart + 3];
    uLong crc = crc32(0, png.data() + chunkStart + 4, length + 4);
    size_t at = chunkStart + 8 + length;
    for (int i = 0; i < 4; ++i)
        png[at + i] = (uint8_t)(crc >> (24 - 8 * i));
}

// High byte first, as PNG stores its numbers; Put32 above writes the opposite order used by BMP.
void PutBE32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
} // namespace

// Every prefix and a range of single-byte corruptions of a valid file of
// each kind load or fail cleanly (the sanitizer build checks the memory side).
TEST_F(PictureTest, TruncatedAndCorruptedFilesNeverCrash)
{
    const uint32_t w = 16, h = 12;
    Bytes src = Pattern(w, h, false);
    ASSERT_TRUE(SavePNG(Path("v.png").c_str(), src.data(), w, h));
    ASSERT_TRUE(SaveJPG(Path("v.jpg").c_str(), Smooth(w, h).data(), w, h, 85));
    ASSERT_TRUE(SaveBMP(Path("v.bmp").c_str(), src.data(), w, h));
    const Bytes pal = Palette4({0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
    WriteFile(Path("v.rle"), MakeBMP(40, 4, 2, 8, 1, pal, {3, 1, 0, 0, 0, 3, 2, 3, 1, 0, 0, 1}, 4));
    for (const char* name : {"v.png", "v.jpg", "v.bmp", "v.rle"})
    {
        SCOPED_TRACE(name);
        Bytes good = ReadFile(Path(name));
        // Files over 400 bytes are sampled at every seventh position to limit the number of loads;
        // the 822-byte BMP is one. The run-length file has 82 bytes and is tested at each of them.
        size_t step = good.size() > 400 ? 7 : 1;
        for (size_t n = 0; n < good.size(); n += step)
        {
            WriteFile(Path("cut"), Bytes(good.begin(), good.begin() + n));
            Loaded l = Load(Path("cut"));
            EXPECT_TRUE(l.empty) << "prefix of " << n << " bytes loaded";
        }
        for (size_t i = 0; i < good.size(); i += step)
        {
            Bytes bad = good;
            // XOR with a non-zero value changes the byte for certain. Damage to plain pixel data
            // can still leave a valid file, so loading is accepted here, unlike for the prefixes
            // above.
            bad[i] ^= 0x5A;
            WriteFile(Path("flip"), bad);
            Loaded l = Load(Path("flip"));
            if (!l.empty)
            {
                EXPECT_EQ(l.pixels.size(), 4ull * l.width * l.height);
            }
        }
    }
}

TEST_F(PictureTest, AbsurdDimensionsRefused)
{
    Bytes src = Pattern(4, 4, false);
    ASSERT_TRUE(SavePNG(Path("s.png").c_str(), src.data(), 4, 4));
    Bytes png = ReadFile(Path("s.png"));
    // 100000 x 100000 needs 40,000,000,000 bytes at 4 per pixel, beyond 32 bits, while 20000 x
    // 20000 needs 1,600,000,000 and still fits. The last two are extreme in one direction only.
    struct Size
    {
        uint32_t w, h;
    } pngSizes[] = {{100000, 100000}, {0x7FFFFFFF, 1}, {20000, 20000}, {1, 40000}};
    for (const Size& s : pngSizes)
    {
        Bytes bad = png;
        PutBE32(bad, 16, s.w);
        PutBE32(bad, 20, s.h);
        // Without a new checksum the PNG would be refused for a damaged header, and its dimensions
        // would never be put to the test. IHDR starts at 8, right after the signature.
        FixChunkCRC(bad, 8);
        WriteFile(Path("big.png"), bad);
        EXPECT_TRUE(Load(Path("big.png")).empty) << s.w << "x" << s.h;
    }

    ASSERT_TRUE(SaveJPG(Path("s.jpg").c_str(), Smooth(8, 8).data(), 8, 8, 85));
    Bytes jpg = ReadFile(Path("s.jpg"));
    // Looks for the baseline frame header, FF C0, starting after the two opening bytes. The bound
    // i + 9 keeps sof + 8 inside the file, and since the search starts at 2, a result of 0 can
    // only mean not found.
    size_t sof = 0;
    for (size_t i = 2; i + 9 < jpg.size(); ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0)
        {
            sof = i;
            break;
        }
    ASSERT_NE(0u, sof);
    Bytes bad = jpg;
    // After the marker come two bytes of length and one of precision, so height is at sof + 5 and
    // width at sof + 7, each high byte first.
    bad[sof + 5] = 0xFF; // height 65280
    bad[sof + 6] = 0x00;
    bad[sof + 7] = 0xFF; // width 65280
    bad[sof + 8] = 0x00;
    WriteFile(Path("big.jpg"), bad);
    EXPECT_TRUE(Load(Path("big.jpg")).empty);
    // Within the limits but with the data missing: the truncation is an error.
    bad[sof + 5] = 0x08;
    bad[sof + 6] = 0x00;
    bad[sof + 7] = 0x08;
    bad[sof + 8] = 0x00;
    WriteFile(Path("short.jpg"), bad);
    // The header now claims 2048 x 2048, while the scan data covers 8 x 8. libjpeg by itself only
    // warns when data ends early and fills in the rest, so the reader has to turn that into a
    // failure.
    EXPECT_TRUE(Load(Path("short.jpg")).empty);
}
