// Bitmap drawing, rectangle copies and 24-bit BMP files, checked against the
// file layout, Pillow and ImageMagick; hostile files and failing writes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bmp.h"
#include "roro_helpers_common.h"

using namespace roro_helpers;

namespace
{
// Drives the drawing, copying and BMP code over bitmaps with known pixels and compares the outcome
// with values worked out separately. pattern builds pictures and bmpFile builds files by hand, so
// writer and reader are each held against the layout itself as well as against each other; later
// tests put Pillow and ImageMagick on the other side. In the file, rows run from bottom to top,
// pixels are blue, green, red, and each row is padded with zeros to a multiple of four bytes.
// Tests that replace standard input or limit file sizes do so in child processes, because such
// changes would outlast them.
uint32_t pixelWord(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened to unsigned before its shift; as an int, a byte of 128 or more would
    // be shifted into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Overwrites four bytes in place, lowest first; the vector must already reach at + 4.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bitmap of distinct pixels: red x, green y, blue a mix, alpha 255.
BitmapPtr pattern(int w, int h, int kind = 0)
{
    BitmapPtr bm(new_bitmap(w, h, kind, nullptr));
    // Red and green encode the position, so a shifted or swapped pixel shows up: (1, 0) holds red
    // 8 and green 2, (0, 1) holds red 1 and green 15.
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            bitmap_set_pixel(bm.get(), x, y, pixelWord(static_cast<uint8_t>(x * 7 + 1), static_cast<uint8_t>(y * 13 + 2),
                                                       static_cast<uint8_t>((x * 31 + y * 17) & 0xff)));
    return bm;
}

// A 24-bit BMP file of w x h pixels whose bytes are b = i, g = i + 1,
// r = i + 2 for the i-th pixel in file order.
std::vector<uint8_t> bmpFile(int32_t w, int32_t h, uint32_t dataOffset = 54)
{
    // Rounds the row up to a multiple of four: 3 pixels take 9 bytes and become 12, 5 pixels take
    // 15 and become 16.
    const size_t row = (3 * static_cast<size_t>(w) + 3) & ~size_t(3);
    std::vector<uint8_t> b(dataOffset + row * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    put32(b, 10, dataOffset);
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(w));
    put32(b, 22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    for (int i = 54; i < static_cast<int>(dataOffset); ++i)
        b[i] = 0xEE; // whatever lies between the header and the rows
    // n numbers the pixels across rows in file order, and pixel n gets 3n, 3n + 1 and 3n + 2 as
    // blue, green and red. Padding bytes keep their zero.
    int n = 0;
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                b[dataOffset + r * row + 3 * x + c] = static_cast<uint8_t>(3 * n + c);
    return b;
}

TEST(SimutilBmp, OnePixelFile)
{
    TempDir dir;
    BitmapPtr bm(new_bitmap(1, 1, 0, nullptr));
    bitmap_set_pixel_rgba(bm.get(), 0, 0, 10, 20, 30, 40);
    const std::string path = dir.path("one.bmp");
    ASSERT_EQ(1, bitmap_write(bm.get(), path.c_str(), 0));
    const std::vector<uint8_t> file = readFile(path);
    // 54 header bytes, three for the pixel and one of padding make 58.
    ASSERT_EQ(58u, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    EXPECT_EQ(58u, le32(file, 2)); // the whole file, padding included
    EXPECT_EQ(54u, le32(file, 10));
    EXPECT_EQ(40u, le32(file, 14));
    EXPECT_EQ(1u, le32(file, 18));
    EXPECT_EQ(1u, le32(file, 22));
    EXPECT_EQ(1, file[26]);
    EXPECT_EQ(24, file[28]);
    // From byte 30 on lie the compression field and the rest of the info header, all of which the
    // writer leaves at zero.
    for (size_t i = 30; i < 54; ++i)
        EXPECT_EQ(0, file[i]) << i;
    EXPECT_EQ(30, file[54]);
    EXPECT_EQ(20, file[55]);
    EXPECT_EQ(10, file[56]);
    EXPECT_EQ(0, file[57]);

    BitmapPtr back(new_empty_bitmap(1));
    ASSERT_EQ(1, bitmap_read(back.get(), path.c_str()));
    uint32_t word = 0;
    ASSERT_EQ(1, bitmap_get_pixel(back.get(), 0, 0, &word));
    // The alpha of 40 comes back as 255, since a 24-bit file has no room for it.
    EXPECT_EQ(pixelWord(10, 20, 30, 255), word);
    EXPECT_EQ(58, back->file_size);
    EXPECT_EQ(24, back->bits_per_pixel);
}

TEST(SimutilBmp, RowsAndWindows)
{
    TempDir dir;
    BitmapPtr bm = pattern(4, 4);
    // 4 x 2: no padding, bottom row first.
    BitmapPtr two(new_empty_bitmap(0));
    ASSERT_EQ(1, bitmap_copy_rect(bm.get(), 0, 0, 4, 2, two.get()));
    const std::string path = dir.path("w.bmp");
    ASSERT_EQ(1, bitmap_write(two.get(), path.c_str(), 0));
    std::vector<uint8_t> file = readFile(path);
    ASSERT_EQ(54u + 24u, file.size());
    // Four pixels fill 12 bytes exactly, so picture row 1 starts at byte 54 and row 0 at byte 66.
    EXPECT_EQ(bm->pixels[0][1] & 0xff, file[54]);
    EXPECT_EQ(bm->pixels[0][0] & 0xff, file[54 + 12]);

    // Window (1, 1, 2, 2): rows of 6 bytes and 2 zero bytes, row 2 first.
    ASSERT_EQ(1, bitmap_write_window(bm.get(), path.c_str(), 0, 1, 1, 2, 2));
    file = readFile(path);
    ASSERT_EQ(54u + 16u, file.size());
    EXPECT_EQ(54u + 16u, le32(file, 2));
    EXPECT_EQ(2u, le32(file, 18));
    // The window begins at column 1 and row 1, so its bottom row is row 2 of the source and its
    // pixels are columns 1 and 2.
    const uint32_t firstRow[2] = {bm->pixels[1][2], bm->pixels[2][2]};
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ((firstRow[i] >> (8 * c)) & 0xff, file[54 + 3 * i + c]);
    EXPECT_EQ(0, file[60]);
    EXPECT_EQ(0, file[61]);
    EXPECT_EQ(bm->pixels[1][1] & 0xff, file[62]);

    // A window one column too wide: error 4, and no file is made.
    const std::string bad = dir.path("bad.bmp");
    EXPECT_EQ(0, bitmap_write_window(bm.get(), bad.c_str(), 0, 1, 0, 4, 4));
    EXPECT_EQ(4, bm->error);
    EXPECT_EQ(0, bitmap_write_window(bm.get(), bad.c_str(), 0, 0, 0, -1, 4));
    // Neither refused window may leave a file behind, not even an empty one.
    EXPECT_FALSE(fileExists(bad));
    BitmapPtr empty(new_empty_bitmap(0));
    EXPECT_EQ(0, bitmap_write(empty.get(), bad.c_str(), 0));
    EXPECT_EQ(3, empty->error);
    EXPECT_FALSE(fileExists(bad));
    // A non-zero compression argument ends the process instead of setting an error code. The
    // backslashes make the star and the brackets literal in the pattern.
    EXPECT_DEATH(bitmap_write(bm.get(), bad.c_str(), 1), "No compression support in bitmap_write_\\*\\(\\)");
}

TEST(SimutilBmp, ReadsWhatItWritesEveryPadding)
{
    TempDir dir;
    // Widths 1 to 4 need 1, 2, 3 and 0 bytes of padding, and the wider ones repeat that cycle.
    for (int w = 1; w <= 9; ++w)
    {
        SCOPED_TRACE(w);
        BitmapPtr bm = pattern(w, 3, 1);
        bitmap_set_pixel(bm.get(), 0, 0, pixelWord(1, 2, 3, 7)); // alpha is not stored
        const std::string path = dir.path("p.bmp");
        ASSERT_EQ(1, bitmap_write(bm.get(), path.c_str(), 0));
        BitmapPtr back(new_empty_bitmap(1));
        ASSERT_EQ(1, bitmap_read(back.get(), path.c_str()));
        ASSERT_EQ(w, back->width);
        ASSERT_EQ(3, back->height);
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < 3; ++y)
                ASSERT_EQ(bm->pixels[x][y] | 0xff000000u, back->pixels[x][y]) << x << "," << y;
    }
}

TEST(SimutilBmp, DataOffsetAndReaderErrors)
{
    TempDir dir;
    const std::string path = dir.path("r.bmp");
    // Rows after a gap start at the data offset; an offset inside the header
    // means right after it.
    for (uint32_t offset : {54u, 60u, 0u, 20u})
    {
        SCOPED_TRACE(offset);
        // For offsets inside the header the rows are laid out at byte 54, and the raw field is
        // then overwritten, so the file claims a position that its rows do not have.
        std::vector<uint8_t> file = bmpFile(3, 2, offset < 54 ? 54 : offset);
        put32(file, 10, offset);
        ASSERT_TRUE(writeFile(path, file));
        BitmapPtr bm(new_empty_bitmap(0));
        ASSERT_EQ(1, bitmap_read(bm.get(), path.c_str()));
        // The first pixel in the file is the bottom-left one.
        EXPECT_EQ(pixelWord(2, 1, 0), bm->pixels[0][1]);
        // Pixel 3 in file order opens the second stored row and holds blue 9, green 10 and red 11;
        // that row is the top of the picture.
        EXPECT_EQ(pixelWord(11, 10, 9), bm->pixels[0][0]);
        // The record keeps the offset as the file states it, even where the reader started at byte
        // 54 instead.
        EXPECT_EQ(static_cast<int32_t>(offset), bm->data_offset);
    }

    // Takes the file by value and returns the changed copy, so good stays intact for the next
    // case. Pass 2 as bytes for 16-bit fields such as planes and bit count, or the neighbouring
    // field is overwritten too.
    auto withField = [](std::vector<uint8_t> f, size_t at, uint32_t v, int bytes = 4) {
        for (int i = 0; i < bytes; ++i)
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return f;
    };
    const std::vector<uint8_t> good = bmpFile(5, 4);
    std::vector<uint8_t> notBM = good;
    notBM[1] = 'A';
    // An 8-bit file carries a palette of 256 entries of four bytes, 1024 in all, between the
    // header and the pixels.
    std::vector<uint8_t> palette8 = withField(good, 28, 8, 2);
    palette8.resize(54 + 1024 + 20, 0);
    // The codes form groups: 5 for the signature, 6 for header fields, sizes or missing data, 7
    // for bit counts outside the format, 8 for an unknown compression, and 9 for valid kinds that
    // are not supported. Losing a single byte at the end is enough for error 6.
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int error;
    } cases[] = {
        {"not BM", notBM, 5},
        {"one byte", std::vector<uint8_t>(1, 'B'), 5},
        {"info header 108", withField(good, 14, 108), 6},
        {"two planes", withField(good, 26, 2, 2), 6},
        {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 40), 6},
        {"bit count 12", withField(good, 28, 12, 2), 7},
        {"bit count 64", withField(good, 28, 64, 2), 7},
        {"compression 4", withField(good, 30, 4), 8},
        {"RLE8", withField(palette8, 30, 1), 9},
        {"32 bits", withField(good, 28, 32, 2), 9},
        {"8 bits", palette8, 9},
        {"width 0", withField(good, 18, 0), 6},
        {"negative height", withField(good, 22, static_cast<uint32_t>(-4)), 6},
        {"width 40000", withField(good, 18, 40000), 6},
        {"huge both", withField(withField(good, 18, 32768), 22, 32768), 6},
        {"one row short", std::vector<uint8_t>(good.begin(), good.end() - 1), 6},
        {"rows past the end", withField(good, 10, static_cast<uint32_t>(good.size())), 6},
        {"offset 2 GiB", withField(good, 10, 0x7fffffffu), 6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(path, c.bytes));
        BitmapPtr bm = pattern(2, 2); // a picture to lose
        EXPECT_EQ(0, bitmap_read(bm.get(), path.c_str()));
        EXPECT_EQ(c.error, bm->error);
        // A failed read does not restore the old picture: the bitmap ends up empty.
        EXPECT_EQ(nullptr, bm->pixels);
        EXPECT_EQ(1, bitmap_is_empty(bm.get()));
        // Error 9 comes after the palette has been loaded, so the palette remains available. Its
        // fourth byte is 3 in the file but 255 once loaded.
        if (std::string(c.name) == "8 bits")
        {
            EXPECT_EQ(256, bm->palette_size);
            ASSERT_NE(nullptr, bm->palette);
            EXPECT_EQ(255, bm->palette[3]);
        }
    }
    BitmapPtr bm = pattern(2, 2);
    // A file that cannot be opened costs the old picture as well.
    EXPECT_EQ(0, bitmap_read(bm.get(), dir.path("missing.bmp").c_str()));
    EXPECT_EQ(1, bm->error);
    EXPECT_EQ(nullptr, bm->pixels);
}

TEST(SimutilBmp, CopiesAndTransforms)
{
    BitmapPtr src = pattern(3, 2, 1);
    bitmap_set_pixel(src.get(), 2, 1, pixelWord(9, 9, 9, 5));
    BitmapPtr dst(new_empty_bitmap(0));
    ASSERT_EQ(1, bitmap_copy(src.get(), dst.get()));
    // The destination was created without alpha and takes over the setting of the source, so the
    // pixel with alpha 5 survives the copy.
    EXPECT_EQ(1, dst->has_alpha);
    ASSERT_EQ(3, dst->width);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(src->pixels[x][y], dst->pixels[x][y]);

    // Every transform against the table of source pixels.
    const struct
    {
        // sx and sy map a destination pixel (j, k) back to its source column and row. Types 1 and
        // 3 are quarter turns, clockwise and counter-clockwise, and exchange width and height; 2
        // is the half turn, 4 mirrors left to right and 5 top to bottom.
        int type, w, h;
        int (*sx)(int j, int k);
        int (*sy)(int j, int k);
    } table[] = {
        {0, 3, 2, [](int j, int) { return j; }, [](int, int k) { return k; }},
        {1, 2, 3, [](int, int k) { return k; }, [](int j, int) { return 1 - j; }},
        {2, 3, 2, [](int j, int) { return 2 - j; }, [](int, int k) { return 1 - k; }},
        {3, 2, 3, [](int, int k) { return 2 - k; }, [](int j, int) { return j; }},
        {4, 3, 2, [](int j, int) { return 2 - j; }, [](int, int k) { return k; }},
        {5, 3, 2, [](int j, int) { return j; }, [](int, int k) { return 1 - k; }},
    };
    for (const auto& t : table)
    {
        SCOPED_TRACE(t.type);
        BitmapPtr out(new_empty_bitmap(0));
        ASSERT_EQ(1, bitmap_transform_rect(src.get(), 0, 0, 3, 2, out.get(), t.type));
        ASSERT_EQ(t.w, out->width);
        ASSERT_EQ(t.h, out->height);
        for (int j = 0; j < t.w; ++j)
            for (int k = 0; k < t.h; ++k)
                EXPECT_EQ(src->pixels[t.sx(j, k)][t.sy(j, k)], out->pixels[j][k]) << j << "," << k;
    }
    // Type 1: (1, 0) is the source's (0, 0) and (0, 0) its (0, 1).
    BitmapPtr turned(new_empty_bitmap(0));
    ASSERT_EQ(1, bitmap_transform_rect(src.get(), 0, 0, 3, 2, turned.get(), 1));
    EXPECT_EQ(src->pixels[0][0], turned->pixels[1][0]);
    EXPECT_EQ(src->pixels[0][1], turned->pixels[0][0]);
    // Type 6: error 10, the destination already resized.
    BitmapPtr six = pattern(5, 5);
    EXPECT_EQ(0, bitmap_transform_rect(src.get(), 0, 0, 3, 2, six.get(), 6));
    EXPECT_EQ(10, six->error);
    // The resize happens before the type is judged, so the 5 x 5 picture is already gone when the
    // call fails.
    EXPECT_EQ(3, six->width);
    EXPECT_EQ(2, six->height);
    // Out of the source: error 4.
    EXPECT_EQ(0, bitmap_copy_rect(src.get(), 1, 0, 3, 2, six.get()));
    EXPECT_EQ(4, six->error);

    // Into an existing bitmap without alpha: alpha bytes 0.
    BitmapPtr opaque = pattern(4, 4, 0);
    // Source columns 1 and 2 land on columns 2 and 3, rows 0 and 1 on rows 2 and 3. The stored top
    // byte is 0 here, unlike bitmap_set_pixel, which would store 255.
    ASSERT_EQ(1, bitmap_copy_rect_to_rect(src.get(), 1, 0, 2, 2, opaque.get(), 2, 2));
    EXPECT_EQ(src->pixels[1][0] & 0x00ffffffu, opaque->pixels[2][2]);
    EXPECT_EQ(src->pixels[2][1] & 0x00ffffffu, opaque->pixels[3][3]);
    // A 2 x 2 block placed at 3 would need column 4 of a picture that ends at column 3.
    EXPECT_EQ(0, bitmap_copy_rect_to_rect(src.get(), 0, 0, 2, 2, opaque.get(), 3, 3));
    EXPECT_EQ(4, opaque->error);
    BitmapPtr none(new_empty_bitmap(0));
    // This copy needs an existing picture to write into; unlike bitmap_copy_rect it does not
    // create one.
    EXPECT_EQ(0, bitmap_copy_rect_to_rect(src.get(), 0, 0, 1, 1, none.get(), 0, 0));
    EXPECT_EQ(3, none->error);

    // A bitmap turned into itself works from the old pixels.
    BitmapPtr self = pattern(3, 2, 1);
    BitmapPtr expect(new_empty_bitmap(0));
    // The same turn into a separate bitmap serves as the reference for the turn in place.
    bitmap_transform_rect(self.get(), 0, 0, 3, 2, expect.get(), 1);
    ASSERT_EQ(1, bitmap_transform_rect(self.get(), 0, 0, 3, 2, self.get(), 1));
    ASSERT_EQ(2, self->width);
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(expect->pixels[j][k], self->pixels[j][k]);
    BitmapPtr half = pattern(3, 2, 1);
    // A half turn keeps the dimensions, so source and destination cover the same pixels; opposite
    // corners would show a value that was overwritten before it was read.
    bitmap_transform_rect(half.get(), 0, 0, 3, 2, expect.get(), 2);
    ASSERT_EQ(1, bitmap_transform_rect(half.get(), 0, 0, 3, 2, half.get(), 2));
    EXPECT_EQ(expect->pixels[0][0], half->pixels[0][0]);
    EXPECT_EQ(expect->pixels[2][1], half->pixels[2][1]);
}

TEST(SimutilBmp, LinesAndRectangles)
{
    // The ink has an alpha of 4, which makes a changed top byte visible. The paper is zero
    // throughout.
    const uint32_t ink = pixelWord(1, 2, 3, 4), paper = pixelWord(0, 0, 0, 0);
    BitmapPtr bm(new_bitmap(5, 4, 1, &paper));
    // Captures by reference, so each call counts the ink in the current state of the bitmap.
    auto count = [&]() {
        int n = 0;
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 4; ++y)
                n += bm->pixels[x][y] == ink;
        return n;
    };
    ASSERT_EQ(1, bitmap_draw_line(0, 0, 3, 0, bm.get(), ink));
    // Both end points are drawn, so columns 0 to 3 make four pixels.
    EXPECT_EQ(4, count());
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(ink, bm->pixels[x][0]);
    // A line whose ends coincide still draws its one pixel.
    ASSERT_EQ(1, bitmap_draw_line(2, 2, 2, 2, bm.get(), ink));
    EXPECT_EQ(5, count());
    EXPECT_EQ(ink, bm->pixels[2][2]);
    // A diagonal leaving the picture; a line far too long to walk ends.
    ASSERT_EQ(1, bitmap_draw_line(-2, -2, 10, 10, bm.get(), ink));
    EXPECT_EQ(ink, bm->pixels[3][3]);
    // The ends are 4,000,000,000 columns apart, more than a 32-bit int can hold, and all but five
    // of those columns lie outside the picture.
    ASSERT_EQ(1, bitmap_draw_line(-2000000000, 1, 2000000000, 1, bm.get(), ink));

    BitmapPtr r(new_bitmap(4, 3, 0, &paper));
    // Columns -2 to 0 are asked for and clipped to column 0. The fill writes the ink word
    // unchanged, alpha 4 included, although this bitmap has no alpha; the paper had its top byte
    // set to 255 at creation.
    ASSERT_EQ(1, bitmap_fill_solid_rect(-2, 0, 3, 2, r.get(), ink));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(x == 0 && y < 2 ? ink : (paper | 0xff000000u), r->pixels[x][y]) << x << "," << y;
    // Column 4 is the first one past the right edge, so nothing is left after clipping, which
    // counts as error 4.
    EXPECT_EQ(0, bitmap_fill_solid_rect(4, 0, 1, 1, r.get(), ink));
    EXPECT_EQ(4, r->error);
    EXPECT_EQ(0, bitmap_fill_solid_rect(0, 0, 0, 1, r.get(), ink));
    // From -5 the huge size still reaches past every edge, so the whole picture is filled.
    ASSERT_EQ(1, bitmap_fill_solid_rect(-5, -5, 2000000000, 2000000000, r.get(), ink));
    EXPECT_EQ(ink, r->pixels[3][2]);
    BitmapPtr empty(new_empty_bitmap(0));
    EXPECT_EQ(0, bitmap_fill_solid_rect(0, 0, 1, 1, empty.get(), ink));
    EXPECT_EQ(3, empty->error);
    EXPECT_EQ(0, bitmap_draw_line(0, 0, 1, 1, empty.get(), ink));
}

TEST(SimutilBmp, StandardStreams)
{
    BitmapPtr bm = pattern(3, 2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, bitmap_write_stdout(bm.get(), 0));
    const std::string out = testing::internal::GetCapturedStdout();
    // Three pixels take 9 bytes padded to 12, and there are two such rows after the header.
    ASSERT_EQ(54u + 2 * 12u, out.size());
    EXPECT_EQ("BM", out.substr(0, 2));

    // Reading from a pipe: no length is known, so a huge header is refused
    // for want of data and nothing large is allocated.
    auto readThroughPipe = [](const std::vector<uint8_t>& bytes, int expectResult, int expectError) {
        int fds[2];
        if (pipe(fds) != 0)
            std::_Exit(10);
        // All bytes go in before anything is read, so the data must fit the pipe's buffer; these
        // files are far below that.
        if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::_Exit(11);
        // With the write end closed the reader meets end of data instead of waiting for more.
        close(fds[1]);
        dup2(fds[0], 0);
        BITMAP* b = new_empty_bitmap(0);
        const int result = bitmap_read_stdin(b);
        // The child reports through its exit code: 0 for the expected result and error, 12 for a
        // mismatch, 10 and 11 for a failed set-up.
        std::_Exit(result == expectResult && b->error == expectError ? 0 : 12);
    };
    // Six filler bytes stand between header and rows. A pipe cannot seek, so the reader has to
    // consume them.
    std::vector<uint8_t> good = bmpFile(5, 3, 60);
    EXPECT_EXIT(readThroughPipe(good, 1, 0), testing::ExitedWithCode(0), "");
    std::vector<uint8_t> huge = bmpFile(1, 1);
    // 32768 x 32768 pixels at three bytes each claim 3 GiB, while the pipe delivers a single
    // pixel.
    put32(huge, 18, 32768);
    put32(huge, 22, 32768);
    EXPECT_EXIT(readThroughPipe(huge, 0, 6), testing::ExitedWithCode(0), "");
}

// Writes under a file-size limit so that writes fail part way.
void underSizeLimit(const std::function<bool()>& body)
{
    // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error, which is the case under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // Room for the header and a few pixels: the 40 x 40 picture needs 54 + 40 * 120 = 4854 bytes.
    // The hard limit drops too, so this must run in a child.
    struct rlimit limit = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::_Exit(20);
    // Never returns; the body's verdict becomes the exit code that EXPECT_EXIT compares.
    std::_Exit(body() ? 0 : 21);
}

TEST(SimutilBmp, FailedWritesLeaveNoFile)
{
    TempDir dir;
    BitmapPtr bm = pattern(40, 40);
    const std::string fresh = dir.path("fresh.bmp");
    const std::string old = dir.path("old.bmp");
    // Separates a failed overwrite from a failed creation: a path that existed before must remain,
    // one that the call created must be gone. Its contents are not compared.
    ASSERT_TRUE(writeFile(old, {1, 2, 3}));
    EXPECT_EXIT(underSizeLimit([&] {
                    return bitmap_write(bm.get(), fresh.c_str(), 0) == 0 && bm->error == 1 && !fileExists(fresh) &&
                           bitmap_write(bm.get(), old.c_str(), 0) == 0 && fileExists(old);
                }),
                testing::ExitedWithCode(0), "");
    static unsigned char packed[3 * 40 * 40];
    EXPECT_EXIT(underSizeLimit([&] {
                    return BMP_Write(fresh.c_str(), packed, 40, 40, 0, 0, 40, 40) != 0 && !fileExists(fresh);
                }),
                testing::ExitedWithCode(0), "");

    // A device that takes nothing: the write fails and the device stays.
    if (fileExists("/dev/full"))
    {
        // Writes to this device fail for lack of space. Removing the path after a failure
        // regardless of what it is would delete the device node.
        EXPECT_EQ(0, bitmap_write(bm.get(), "/dev/full", 0));
        EXPECT_EQ(1, bm->error);
        EXPECT_TRUE(fileExists("/dev/full"));
        EXPECT_NE(0, BMP_Write("/dev/full", packed, 40, 40, 0, 0, 40, 40));
        EXPECT_TRUE(fileExists("/dev/full"));
    }
    // The directory does not exist, so the file cannot be opened, and that too is reported as
    // error 1.
    EXPECT_EQ(0, bitmap_write(bm.get(), dir.path("no/dir.bmp").c_str(), 0));
    EXPECT_EQ(1, bm->error);
}

TEST(SimutilBmp, PackedBuffers)
{
    TempDir dir;
    // 8 x 2 window of a 10 x 3 buffer, read back whole.
    std::vector<unsigned char> buffer(3 * 10 * 3);
    // 90 bytes stay below 256, so every byte of the buffer is unique and names its own position.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(i);
    const std::string path = dir.path("packed.bmp");
    ASSERT_EQ(0, BMP_Write(path.c_str(), buffer.data(), 10, 3, 1, 1, 8, 2));
    // Eight pixels make 24 bytes, a multiple of four, so the rows need no padding. BMP_Read
    // delivers them in file order, bottom row first: back[0] is buffer byte 3 * (20 + 1) = 63.
    std::vector<unsigned char> back(3 * 8 * 2);
    int w = 0, h = 0;
    // The size of the buffer goes in with the call, while width and height come out of the file.
    ASSERT_EQ(0, BMP_Read(path.c_str(), back.data(), &w, &h, back.size()));
    EXPECT_EQ(8, w);
    EXPECT_EQ(2, h);
    // File row i is buffer row i: the window's bottom row (row 2) first.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 24; ++j)
            ASSERT_EQ(buffer[3 * (10 * (2 - i) + 1) + j], back[24 * i + j]) << i << "," << j;
    // And the bitmap reader sees the same picture.
    BitmapPtr bm(new_empty_bitmap(0));
    ASSERT_EQ(1, bitmap_read(bm.get(), path.c_str()));
    // The window's top-left pixel is buffer column 1, row 1, at byte 33. Packed buffers hold blue
    // first, which is the low byte of the pixel word.
    EXPECT_EQ(buffer[3 * (10 * 1 + 1)], bm->pixels[0][0] & 0xff);

    // A window whose rows need padding.
    ASSERT_EQ(0, BMP_Write(path.c_str(), buffer.data(), 10, 3, 0, 0, 3, 3));
    const std::vector<uint8_t> padded = readFile(path);
    ASSERT_EQ(54u + 3 * 12u, padded.size());
    // The size field counts the padding as well: three rows of 9 + 3 bytes after the header.
    EXPECT_EQ(54u + 3 * 12u, le32(padded, 2));
    // The same record is read into again, and the 8 x 2 picture gives way to the new one.
    ASSERT_EQ(1, bitmap_read(bm.get(), path.c_str()));
    EXPECT_EQ(3, bm->width);
}

// ---- agreement with Pillow and ImageMagick ----------------------------------

std::vector<uint8_t> rgbOf(BITMAP* bm)
{
    // Collects the pixels from the top row down as red, green, blue without padding, the raw order
    // that both tools read and write.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < bm->height; ++y)
        for (int x = 0; x < bm->width; ++x)
        {
            uint8_t r, g, b;
            bitmap_get_pixel_rgba(bm, x, y, &r, &g, &b, nullptr);
            rgb.insert(rgb.end(), {r, g, b});
        }
    return rgb;
}

TEST(SimutilBmp, PillowAndImageMagickReadOurFiles)
{
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    MFTEST_REQUIRE_TOOL(haveMagick(), "ImageMagick");
    TempDir dir;
    for (int w = 1; w <= 5; ++w)
    {
        SCOPED_TRACE(w);
        BitmapPtr bm = pattern(w, 3);
        const std::string path = dir.path("ours.bmp");
        ASSERT_EQ(1, bitmap_write(bm.get(), path.c_str(), 0));
        const std::vector<uint8_t> want = rgbOf(bm.get());
        const std::string pil = dir.path("pil.rgb");
        // The script checks the size, then converts to RGB, so the comparison does not depend on
        // the mode in which Pillow opens the file. Its arguments are the BMP to read and the raw
        // file to write.
        ASSERT_EQ(0, runPillow("im = Image.open(sys.argv[1]); assert im.size == (" + std::to_string(w) +
                                   ", 3)\nopen(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())\n",
                               {path, pil}));
        EXPECT_EQ(want, readFile(pil));
        const std::string magick = dir.path("magick.rgb");
        // The rgb: prefix with a depth of 8 asks for headerless bytes that can be compared
        // directly.
        ASSERT_EQ(0, runProgram({kConvert, path, "-depth", "8", "rgb:" + magick}, dir.path("log"))) << w;
        EXPECT_EQ(want, readFile(magick));
    }
}

TEST(SimutilBmp, WeReadPillowAndImageMagickFiles)
{
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    MFTEST_REQUIRE_TOOL(haveMagick(), "ImageMagick");
    TempDir dir;
    for (int w = 1; w <= 6; ++w)
    {
        SCOPED_TRACE(w);
        const int h = 4;
        // Raw input without padding; each tool has to add the row padding itself, and widths 1 to
        // 6 cover all four amounts.
        std::vector<uint8_t> raw(3 * w * h);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<uint8_t>(i * 37 + w);
        const std::string rawPath = dir.path("in.rgb");
        ASSERT_TRUE(writeFile(rawPath, raw));
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const std::string pilBmp = dir.path("pil.bmp"), magickBmp = dir.path("magick.bmp");
        ASSERT_EQ(0, runPillow("Image.frombytes('RGB', (" + std::to_string(w) + ", " + std::to_string(h) +
                                   "), open(sys.argv[1], 'rb').read()).save(sys.argv[2])\n",
                               {rawPath, pilBmp}));
        // BMP3 asks for the 40-byte info header, as the reader refuses larger ones with error 6.
        // TrueColor keeps ImageMagick from choosing a palette, which would end in error 9.
        ASSERT_EQ(0, runProgram({kConvert, "-size", size, "-depth", "8", "rgb:" + rawPath, "-type", "TrueColor",
                                 "BMP3:" + magickBmp}));
        for (const std::string& file : {pilBmp, magickBmp})
        {
            SCOPED_TRACE(file);
            BitmapPtr bm(new_empty_bitmap(0));
            ASSERT_EQ(1, bitmap_read(bm.get(), file.c_str())) << bm->error;
            ASSERT_EQ(w, bm->width);
            ASSERT_EQ(h, bm->height);
            // raw runs from the top row down, so this also shows that the reader turns the
            // bottom-up rows around.
            EXPECT_EQ(raw, rgbOf(bm.get()));
        }
    }
}
} // namespace
