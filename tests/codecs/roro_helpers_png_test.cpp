// PNG pictures: round trips, Pillow both ways, hostile files, odd paths and
// failing writes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

#include "Codecs/ZELTC/roro/pngrw.h"
#include "roro_helpers_common.h"

using namespace roro_helpers;

namespace
{
// Tests the PNG reader and writer by comparing pixel bytes, return codes and stderr text. Pictures
// come from a computed pattern, from PNG bytes assembled by hand or from Pillow scripts, go
// through a file in a temporary directory, and are flattened to top-down RGBA for comparison. The
// writers return 0 on success, while the reader returns 1 on success and 0 on failure. A refused
// read must leave both the target bitmap and the alpha flag as they were.
uint32_t pixelWord(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}

// Colours follow from the position, so swapped axes or shifted rows show up in a comparison. The
// casts wrap modulo 256: x = 30 gives red 273, stored as 17. The translucent variant differs in
// one pixel only, the bottom right one.
BitmapPtr pattern(int w, int h, int kind, bool translucent)
{
    BitmapPtr bm(new_bitmap(w, h, kind, nullptr));
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            bitmap_set_pixel(bm.get(), x, y,
                             pixelWord(static_cast<uint8_t>(x * 9 + 3), static_cast<uint8_t>(y * 11 + 5),
                                       static_cast<uint8_t>(x * y), 255));
    if (translucent)
        bitmap_set_pixel(bm.get(), w - 1, h - 1, pixelWord(1, 2, 3, 128));
    return bm;
}

// RGBA bytes of a bitmap, rows from the top.
std::vector<uint8_t> rgbaOf(BITMAP* bm)
{
    // Comparing whole vectors also catches a size mismatch, since the length is width * height *
    // 4.
    std::vector<uint8_t> out;
    for (int y = 0; y < bm->height; ++y)
        for (int x = 0; x < bm->width; ++x)
        {
            uint8_t r, g, b, a;
            bitmap_get_pixel_rgba(bm, x, y, &r, &g, &b, &a);
            out.insert(out.end(), {r, g, b, a});
        }
    return out;
}

// A directory that can't be opened gives an empty list. The order is whatever readdir yields, so
// callers should rely on the count or sort first.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(RoroHelpersPng, RoundTripsAndAlphaUse)
{
    TempDir dir;
    const std::string path = dir.path("p.png");
    // The opaque round goes first, so the file left after the loop is the translucent one, which
    // the byte checks below rely on.
    for (bool translucent : {false, true})
    {
        SCOPED_TRACE(translucent);
        BitmapPtr bm = pattern(7, 5, 1, translucent);
        ASSERT_EQ(0, png_write(bm.get(), path.c_str()));
        BitmapPtr back(new_empty_bitmap(1));
        // 7 is neither of the expected results, so a reader that forgets to set the flag fails the
        // check.
        int used = 7;
        ASSERT_EQ(1, png_read(back.get(), path.c_str(), &used));
        // The bitmap kind is the same in both rounds, so the flag must reflect the pixel values:
        // alpha of 255 throughout gives 0, and a single pixel of 128 gives 1.
        EXPECT_EQ(translucent ? 1 : 0, used);
        ASSERT_EQ(7, back->width);
        ASSERT_EQ(5, back->height);
        EXPECT_EQ(rgbaOf(bm.get()), rgbaOf(back.get()));
        EXPECT_EQ(0, back->error);

        // A bitmap without alpha keeps 255 but still learns that alpha is used.
        BitmapPtr opaque = pattern(2, 2, 0, false);
        used = 7;
        ASSERT_EQ(1, png_read(opaque.get(), path.c_str(), &used));
        EXPECT_EQ(translucent ? 1 : 0, used);
        // The target started as 2 x 2, so the read has to replace its size as well as its pixels.
        ASSERT_EQ(7, opaque->width);
        uint8_t a = 0;
        // (6, 4) is the one pixel written with alpha 128 in the translucent round. Null pointers
        // leave out the channels not wanted here.
        bitmap_get_pixel_rgba(opaque.get(), 6, 4, nullptr, nullptr, nullptr, &a);
        EXPECT_EQ(255, a);
    }

    // RGBA at compression 9: the zlib stream of the first IDAT says so.
    const std::vector<uint8_t> file = readFile(path);
    // Built from iterators rather than a C string, because the file holds zero bytes that would
    // end the search early.
    const std::string text(file.begin(), file.end());
    const size_t idat = text.find("IDAT");
    ASSERT_NE(std::string::npos, idat);
    // The chunk data starts four bytes after the start of its type name, so idat + 4 and idat + 5
    // are the two zlib header bytes. The low four bits of the first name the method, the top two
    // bits of the second the level class.
    EXPECT_EQ(8, file[idat + 4] & 0x0f); // deflate, of whatever window
    EXPECT_EQ(3, file[idat + 5] >> 6);   // the level-9 mark
    // The fixed PNG layout puts this at 25: 8 signature bytes, 4 of length, 4 of type, 4 of width,
    // 4 of height, then bit depth at 24 and colour type.
    EXPECT_EQ(6, file[25]); // colour type RGBA
    EXPECT_EQ(8, file[24]);

    // The compressor's IMAGE.
    std::unique_ptr<IMAGE> img(new IMAGE);
    img->xDim = 3;
    img->yDim = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c)
                img->Pixels[y][x].rgba[c] = static_cast<unsigned char>(60 * c + 10 * y + x);
    ASSERT_EQ(0, png_write_ImageStruct(img.get(), path.c_str()));
    BitmapPtr back(new_empty_bitmap(1));
    int used = 0;
    ASSERT_EQ(1, png_read(back.get(), path.c_str(), &used));
    // Alpha is 180 + 10 * y + x, at most 192, so no pixel is opaque.
    EXPECT_EQ(1, used);
    uint8_t r, g, b, a;
    bitmap_get_pixel_rgba(back.get(), 2, 1, &r, &g, &b, &a);
    // Pixel x = 2, y = 1 holds 60 * c + 10 + 2, which gives 12, 72, 132 and 192. Different values
    // per channel and axis expose a channel swap or a transposed picture.
    EXPECT_EQ(12, r);
    EXPECT_EQ(72, g);
    EXPECT_EQ(132, b);
    EXPECT_EQ(192, a);
}

TEST(RoroHelpersPng, NothingToWrite)
{
    TempDir dir;
    const std::string path = dir.path("none.png");
    BitmapPtr empty(new_empty_bitmap(1));
    EXPECT_NE(0, png_write(empty.get(), path.c_str()));
    std::unique_ptr<IMAGE> img(new IMAGE);
    img->xDim = 0;
    img->yDim = 4;
    EXPECT_NE(0, png_write_ImageStruct(img.get(), path.c_str()));
    // The height is still 4, so the width alone must cause the refusal. The pixels were never
    // filled in.
    img->xDim = 5000;
    EXPECT_NE(0, png_write_ImageStruct(img.get(), path.c_str()));
    // Checked once at the end because the three refused writes share this path.
    EXPECT_FALSE(fileExists(path));
}

TEST(RoroHelpersPng, PathsAreTakenAsGiven)
{
    TempDir dir;
    BitmapPtr bm = pattern(3, 3, 1, true);
    // These names hold characters that a shell or an option parser would interpret. They must
    // reach the file system unchanged.
    const std::string names[] = {"with space.png", "it's \"quoted\".png", "a;touch pwned;.png", "$HOME.png",
                                 "-leading.png", "back`tick`.png"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        const std::string path = dir.path(name);
        ASSERT_EQ(0, png_write(bm.get(), path.c_str()));
        BitmapPtr back(new_empty_bitmap(1));
        ASSERT_EQ(1, png_read(back.get(), path.c_str(), nullptr));
        EXPECT_EQ(rgbaOf(bm.get()), rgbaOf(back.get()));
    }
    // The count catches both a name that was altered into another one and extra files left beside
    // the pictures.
    EXPECT_EQ(sizeof(names) / sizeof(names[0]), filesIn(dir.root()).size());
    // A shell running the third name would have created this file in the working directory.
    EXPECT_FALSE(fileExists("pwned"));

    // A relative name that starts with a hyphen, in the working directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.root().c_str()));
    // EXPECT rather than ASSERT from here on, so a failure still reaches the chdir back. The
    // working directory belongs to the whole process and later tests would inherit the change.
    EXPECT_EQ(0, png_write(bm.get(), "-o.png"));
    BitmapPtr back(new_empty_bitmap(1));
    EXPECT_EQ(1, png_read(back.get(), "-o.png", nullptr));
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_TRUE(fileExists(dir.path("-o.png")));
}

// PNG chunk with its CRC.
void appendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    // The length field counts the data only, not the type or the CRC. PNG integers are big-endian,
    // hence the loops from the top byte down.
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // The CRC covers type and data but not the length, so these two are joined first.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

// A valid-looking PNG of the given declared size: whole when small, else
// holding only the start of its data.
std::vector<uint8_t> declaredPng(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i)
            ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
    // After the depth come colour type 0, compression, filter and interlace, all zero.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0}); // 8-bit grey
    appendChunk(out, "IHDR", ihdr);
    // A row is one filter byte plus w grey bytes. The 1ull makes the product 64-bit, so large
    // declared sizes don't wrap.
    const uint64_t whole = (1ull + w) * h;
    // 32768 x 1 needs 32769 bytes and is stored whole. 1024 x 1024 needs 1049600, just above 2^20
    // = 1048576, so it gets 4097 bytes: three full rows of 1025 and part of a fourth. Zero bytes
    // mean filter type none and black pixels.
    std::vector<uint8_t> raw(whole <= (1u << 20) ? whole : 4097, 0);
    // compressBound gives the worst-case size, so compress2 has room. The buffer is then trimmed,
    // as the chunk length must match the real stream.
    std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);
    appendChunk(out, "IDAT", packed);
    appendChunk(out, "IEND", {});
    return out;
}

TEST(RoroHelpersPng, DamagedAndOversizedFiles)
{
    TempDir dir;
    const std::string good = dir.path("good.png");
    BitmapPtr bm = pattern(20, 9, 1, true);
    ASSERT_EQ(0, png_write(bm.get(), good.c_str()));
    const std::vector<uint8_t> bytes = readFile(good);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    // The cuts fall at an empty file, one byte short of the signature, right after it, inside
    // IHDR, and right after IHDR (8 + 25 = 33). At 50 the cut lies beyond the header. The last one
    // drops the 12-byte IEND and one byte before it.
    for (size_t n : {size_t(0), size_t(7), size_t(8), size_t(20), size_t(33), size_t(50), bytes.size() - 13})
        cases.push_back({"cut at " + std::to_string(n), std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)});
    std::vector<uint8_t> badCrc = bytes;
    badCrc[30] ^= 0xff; // inside the IHDR CRC
    cases.push_back({"IHDR CRC", badCrc});
    std::vector<uint8_t> badData = bytes;
    // With IDAT directly after IHDR its data starts at 41, so the flips spare the zlib header and
    // hit the compressed stream.
    for (size_t i = 45; i < 60 && i < badData.size(); ++i)
        badData[i] ^= 0x5a;
    cases.push_back({"damaged IDAT", badData});
    cases.push_back({"not a PNG", std::vector<uint8_t>(100, 'x')});
    // This file's data is complete, so only the declared width can make the read fail.
    cases.push_back({"40000 wide", declaredPng(40000, 1)});
    cases.push_back({"8192 x 8193", declaredPng(8192, 8193)});
    cases.push_back({"2^31 - 1 tall", declaredPng(1, 0x7fffffffu)});
    cases.push_back({"zero wide", declaredPng(0, 4)});
    cases.push_back({"short data", declaredPng(1024, 1024)});
    // A text chunk that claims 2 GiB and ends with the file.
    std::vector<uint8_t> text = declaredPng(4, 4);
    const uint8_t textHeader[] = {0x7f, 0xff, 0xff, 0xf0, 't', 'E', 'X', 't', 'a', '=', 'b'};
    // Offset 33 is the first chunk boundary after IHDR. The resize then drops everything behind
    // the inserted bytes, so the claimed length has only three data bytes behind it.
    text.insert(text.begin() + 33, textHeader, textHeader + sizeof(textHeader));
    text.resize(33 + sizeof(textHeader));
    cases.push_back({"2 GiB text chunk", text});

    const std::string path = dir.path("bad.png");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(writeFile(path, c.second));
        // The target already holds a picture, so a reader that clears or resizes it before failing
        // is noticed.
        BitmapPtr target = pattern(2, 3, 1, false);
        const std::vector<uint8_t> before = rgbaOf(target.get());
        int used = 7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, png_read(target.get(), path.c_str(), &used));
        // An exact match also rules out extra messages, for instance from the PNG library.
        EXPECT_EQ("Error failed to read the png file \"" + path + "\"\n", testing::internal::GetCapturedStderr());
        EXPECT_EQ(7, used);
        ASSERT_EQ(2, target->width);
        EXPECT_EQ(before, rgbaOf(target.get()));
    }
    // A small text chunk is skipped and the picture reads.
    std::vector<uint8_t> withText = declaredPng(4, 4);
    std::vector<uint8_t> textChunk;
    // The zero byte separates the keyword from its text, as the tEXt format requires.
    appendChunk(textChunk, "tEXt", {'a', 0, 'b'});
    withText.insert(withText.begin() + 33, textChunk.begin(), textChunk.end());
    ASSERT_TRUE(writeFile(path, withText));
    BitmapPtr four(new_empty_bitmap(0));
    EXPECT_EQ(1, png_read(four.get(), path.c_str(), nullptr));
    EXPECT_EQ(4, four->width);

    // The largest accepted picture of one row reads.
    ASSERT_TRUE(writeFile(path, declaredPng(32768, 1)));
    BitmapPtr wide(new_empty_bitmap(0));
    EXPECT_EQ(1, png_read(wide.get(), path.c_str(), nullptr));
    EXPECT_EQ(32768, wide->width);

    testing::internal::CaptureStderr();
    BitmapPtr target(new_empty_bitmap(0));
    EXPECT_EQ(0, png_read(target.get(), dir.path("missing.png").c_str(), nullptr));
    EXPECT_EQ("Error failed to read the png file \"" + dir.path("missing.png") + "\"\n",
              testing::internal::GetCapturedStderr());
}

void underSizeLimit(const std::function<bool()>& body)
{
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the PNG writer must handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    // 20 means the limit could not be set and 21 that the body returned false, so the exit code
    // tells the two apart.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::_Exit(20);
    std::_Exit(body() ? 0 : 21);
}

TEST(RoroHelpersPng, FailedWritesLeaveNoFile)
{
    TempDir dir;
    BitmapPtr bm = pattern(64, 64, 1, true);
    std::unique_ptr<IMAGE> img(new IMAGE);
    img->xDim = 64;
    img->yDim = 64;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 4; ++c)
                img->Pixels[y][x].rgba[c] = static_cast<unsigned char>((x * 37 + y * 101 + c * 53) ^ (x * y));
    const std::string fresh = dir.path("fresh.png"), old = dir.path("old.png");
    ASSERT_TRUE(writeFile(old, {9, 9, 9}));
    // The statement runs in a child process, so the file size limit and the ignored signal don't
    // affect the rest of the test run.
    EXPECT_EXIT(underSizeLimit([&] {
                    // A file the failed write created must be gone afterwards, while one that
                    // existed before must still be there. Only its existence is checked, not its
                    // content.
                    return png_write(bm.get(), fresh.c_str()) != 0 && !fileExists(fresh) &&
                           png_write_ImageStruct(img.get(), fresh.c_str()) != 0 && !fileExists(fresh) &&
                           png_write(bm.get(), old.c_str()) != 0 && fileExists(old);
                }),
                testing::ExitedWithCode(0), "");
    // On Linux this device opens normally but fails writes with a full-disk error. The cleanup
    // after a failure must not remove it, as it is not a regular file.
    if (fileExists("/dev/full"))
    {
        EXPECT_NE(0, png_write(bm.get(), "/dev/full"));
        EXPECT_NE(0, png_write_ImageStruct(img.get(), "/dev/full"));
        EXPECT_TRUE(fileExists("/dev/full"));
    }
    // The directory "no" doesn't exist, so this fails at opening rather than at writing.
    EXPECT_NE(0, png_write(bm.get(), dir.path("no/dir.png").c_str()));

    // A link to a file yet to be made is written through.
    ASSERT_EQ(0, symlink(dir.path("target.png").c_str(), dir.path("link.png").c_str()));
    EXPECT_EQ(0, png_write(bm.get(), dir.path("link.png").c_str()));
    // A writer that replaced the link with a new file would return success but leave the target
    // missing.
    EXPECT_TRUE(fileExists(dir.path("target.png")));
}

// ---- Pillow ------------------------------------------------------------------

TEST(RoroHelpersPng, PillowReadsOurFiles)
{
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    TempDir dir;
    BitmapPtr bm = pattern(13, 6, 1, true);
    // Full transparency over a non-black colour shows that the writer keeps colour values instead
    // of clearing or premultiplying them.
    bitmap_set_pixel(bm.get(), 0, 0, pixelWord(250, 0, 7, 0));
    const std::string path = dir.path("ours.png"), raw = dir.path("pil.rgba");
    ASSERT_EQ(0, png_write(bm.get(), path.c_str()));
    ASSERT_EQ(0, runPillow("im = Image.open(sys.argv[1]); assert im.mode == 'RGBA', im.mode\n"
                           "open(sys.argv[2], 'wb').write(im.tobytes())\n",
                           {path, raw}));
    // Pillow's tobytes also yields RGBA rows from the top, so the two buffers compare directly.
    EXPECT_EQ(rgbaOf(bm.get()), readFile(raw));
}

TEST(RoroHelpersPng, WeReadPillowFiles)
{
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    TempDir dir;
    // Each case writes the PNG and the RGBA bytes a reader must give: 16-bit
    // samples by their top byte, the palette's tRNS as alpha.
    const std::string common = "w, h = 11, 7\n"
                               "def val(x, y, c): return (x * 23 + y * 41 + c * 67 + x * y) % 256\n"
                               "out, want = sys.argv[1], sys.argv[2]\n";
    // The scripts work out the wanted bytes without reading the PNG back. For 16-bit grey at x =
    // 1, y = 0 the sample is 23 * 257 + 13 = 5924, whose top byte is 23. For grey with tRNS,
    // data[5] is 115, so pixels of that value get alpha 0.
    const struct
    {
        const char* name;
        const char* script;
        // Expected alpha flag. It is 1 for the palette and grey tRNS cases too, though those files
        // have no alpha channel.
        int alphaUsed;
    } cases[] = {
        {"RGBA",
         "data = bytes(val(x, y, c) for y in range(h) for x in range(w) for c in range(4))\n"
         "Image.frombytes('RGBA', (w, h), data).save(out)\n"
         "open(want, 'wb').write(data)\n",
         1},
        {"RGB",
         "data = bytes(val(x, y, c) for y in range(h) for x in range(w) for c in range(3))\n"
         "Image.frombytes('RGB', (w, h), data).save(out)\n"
         "open(want, 'wb').write(Image.frombytes('RGB', (w, h), data).convert('RGBA').tobytes())\n",
         0},
        {"grey",
         "data = bytes(val(x, y, 0) for y in range(h) for x in range(w))\n"
         "Image.frombytes('L', (w, h), data).save(out)\n"
         "open(want, 'wb').write(bytes(v for g in data for v in (g, g, g, 255)))\n",
         0},
        {"grey and alpha",
         "data = bytes(val(x, y, c) for y in range(h) for x in range(w) for c in range(2))\n"
         "Image.frombytes('LA', (w, h), data).save(out)\n"
         "open(want, 'wb').write(bytes(v for i in range(w * h) for v in (data[2*i], data[2*i], data[2*i], "
         "data[2*i+1])))\n",
         1},
        {"palette with tRNS",
         "im = Image.new('P', (w, h))\n"
         "pal = [val(i, 0, c) for i in range(16) for c in range(3)]\n"
         "im.putpalette(pal)\n"
         "im.putdata([(x + y) % 16 for y in range(h) for x in range(w)])\n"
         "alpha = bytes(val(i, 5, 3) for i in range(16))\n"
         "im.save(out, transparency=alpha)\n"
         "open(want, 'wb').write(bytes(v for y in range(h) for x in range(w) for v in "
         "(pal[3*((x+y)%16)], pal[3*((x+y)%16)+1], pal[3*((x+y)%16)+2], alpha[(x+y)%16])))\n",
         1},
        {"16-bit grey",
         "vals = [(val(x, y, 0) * 257 + x * 13) % 65536 for y in range(h) for x in range(w)]\n"
         "import struct\n"
         "Image.frombytes('I;16', (w, h), struct.pack('<%dH' % len(vals), *vals)).save(out)\n"
         "open(want, 'wb').write(bytes(v for s in vals for v in (s >> 8, s >> 8, s >> 8, 255)))\n",
         0},
        {"grey with tRNS",
         "data = bytes(val(x, y, 0) for y in range(h) for x in range(w))\n"
         "Image.frombytes('L', (w, h), data).save(out, transparency=data[5])\n"
         "open(want, 'wb').write(bytes(v for g in data for v in (g, g, g, 0 if g == data[5] else 255)))\n",
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string png = dir.path("theirs.png"), want = dir.path("want.rgba");
        // The shared prefix must come first, as it defines w, h, val, out and want for the script.
        // Both files are overwritten by the next case.
        ASSERT_EQ(0, runPillow(common + c.script, {png, want}));
        BitmapPtr bm(new_empty_bitmap(1));
        int used = 7;
        ASSERT_EQ(1, png_read(bm.get(), png.c_str(), &used));
        EXPECT_EQ(c.alphaUsed, used);
        ASSERT_EQ(11, bm->width);
        ASSERT_EQ(7, bm->height);
        EXPECT_EQ(readFile(want), rgbaOf(bm.get()));
    }
}
} // namespace
