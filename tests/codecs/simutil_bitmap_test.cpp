// Bitmap record: constructors, accessors, errors and resizing.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/libsimutil/su_endian.h"

namespace
{
// Tests the life of a BITMAP: creation, pixel access, error codes and resizing, with BitmapPtr
// freeing each record when its test ends. Operations return 1 or 0 and leave a code in the
// record's error field, while a failed constructor returns null. A pixel is one word with alpha in
// the top byte, followed by red, green and blue, and the array is indexed column first, as
// pixels[x][y].
struct BitmapDeleter
{
    void operator()(BITMAP* b) const { delete_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<BITMAP, BitmapDeleter>;

// An argument of 1 gives a bitmap with alpha, 2 one without. An empty bitmap has no size to
// report, and bitmap_set_size cannot give it one; both attempts end in error 3.
TEST(SimutilBitmap, EmptyBitmaps)
{
    BitmapPtr withAlpha(new_empty_bitmap(1));
    BitmapPtr without(new_empty_bitmap(2));
    ASSERT_TRUE(withAlpha && without);
    EXPECT_EQ(1, endian_set);
    EXPECT_EQ(1, withAlpha->has_alpha);
    EXPECT_EQ(0, without->has_alpha);
    EXPECT_EQ(1, bitmap_is_empty(withAlpha.get()));
    // The -7 is a marker: a failed query must leave the caller's variable as it was.
    int w = -7, h = -7;
    EXPECT_EQ(0, bitmap_get_size(withAlpha.get(), &w, &h));
    EXPECT_EQ(3, bitmap_get_error(withAlpha.get()));
    EXPECT_EQ(-7, w);
    EXPECT_EQ(0, bitmap_get_size(without.get(), nullptr, nullptr));
    EXPECT_EQ(3, without->error);
    EXPECT_EQ(0, bitmap_set_size(without.get(), 4, 4, nullptr, 0));
    EXPECT_EQ(3, without->error);
}

// A failed constructor has no record to keep an error code in, so null is the whole report.
TEST(SimutilBitmap, BadSizesGiveNull)
{
    EXPECT_EQ(nullptr, new_bitmap(0, 5, 1, nullptr));
    EXPECT_EQ(nullptr, new_bitmap(5, 0, 1, nullptr));
    EXPECT_EQ(nullptr, new_bitmap(-3, 5, 1, nullptr));
    // Columns of INT_MAX / 2 words would wrap in 32-bit arithmetic.
    EXPECT_EQ(nullptr, new_bitmap(2, INT_MAX / 2, 1, nullptr));
    EXPECT_EQ(nullptr, new_bitmap(INT_MAX, INT_MAX, 1, nullptr));
}

// Without a fill word a new picture is opaque magenta.
TEST(SimutilBitmap, FillWords)
{
    BitmapPtr magenta(new_bitmap(2, 2, 0, nullptr));
    ASSERT_TRUE(magenta);
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
        {
            uint8_t r, g, b, a;
            ASSERT_EQ(1, bitmap_get_pixel_rgba(magenta.get(), x, y, &r, &g, &b, &a));
            EXPECT_EQ(255, r);
            EXPECT_EQ(0, g);
            EXPECT_EQ(255, b);
            EXPECT_EQ(255, a);
        }
    // The bytes are alpha 0x12, red 0x34, green 0x56 and blue 0x78. The bitmap without alpha takes
    // the colour but gets 255 as its top byte.
    const uint32_t fill = (18u << 24) | (52u << 16) | (86u << 8) | 120u;
    BitmapPtr alpha(new_bitmap(2, 2, 1, &fill));
    BitmapPtr opaque(new_bitmap(2, 2, 0, &fill));
    uint32_t word = 0;
    ASSERT_EQ(1, bitmap_get_pixel(alpha.get(), 1, 1, &word));
    EXPECT_EQ(fill, word);
    ASSERT_EQ(1, bitmap_get_pixel(opaque.get(), 1, 1, &word));
    EXPECT_EQ(fill | 0xff000000u, word);
}

TEST(SimutilBitmap, AccessorsAndErrors)
{
    BitmapPtr bm(new_bitmap(3, 2, 1, nullptr));
    ASSERT_TRUE(bm);
    // A marker that the failed reads below must not overwrite.
    uint32_t word = 12345;
    EXPECT_EQ(0, bitmap_get_pixel(bm.get(), 3, 0, &word));
    EXPECT_EQ(4, bm->error);
    EXPECT_EQ(0, bitmap_get_pixel(bm.get(), 0, -1, &word));
    EXPECT_EQ(12345u, word);
    EXPECT_EQ(0, bitmap_set_pixel_rgba(bm.get(), 0, 2, 1, 2, 3, 4));
    EXPECT_EQ(0, bitmap_get_size(bm.get(), nullptr, nullptr) - 1); // succeeds
    EXPECT_EQ(4, bm->error);                                        // and leaves the error
    EXPECT_EQ(1, bitmap_set_pixel(bm.get(), 2, 1, 0x12abcdefu));
    // A successful pixel write clears the earlier error 4, which the size query above left
    // standing.
    EXPECT_EQ(0, bm->error);
    bitmap_get_pixel_fast(bm.get(), 2, 1, &word);
    EXPECT_EQ(0x12abcdefu, word);
    EXPECT_EQ(0x12abcdefu, bm->pixels[2][1]);

    EXPECT_EQ(1, bitmap_set_pixel_rgba(bm.get(), 1, 0, 10, 20, 30, 7));
    uint8_t r, g, b, a;
    EXPECT_EQ(1, bitmap_get_pixel_rgba(bm.get(), 1, 0, &r, &g, &b, &a));
    EXPECT_EQ(10, r);
    EXPECT_EQ(20, g);
    EXPECT_EQ(30, b);
    EXPECT_EQ(7, a);
    // Blue is the lowest byte of the word, so on a little-endian machine it comes first in memory,
    // then green, red and alpha.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&bm->pixels[1][0]);
    EXPECT_EQ(30, bytes[0]);
    EXPECT_EQ(20, bytes[1]);
    EXPECT_EQ(10, bytes[2]);
    EXPECT_EQ(7, bytes[3]);

    // Without alpha both setters store 255 in the top byte, dropping the 7 here and the 0x12
    // further down. The getter accepts null for channels that are not wanted.
    BitmapPtr opaque(new_bitmap(1, 1, 0, nullptr));
    EXPECT_EQ(1, bitmap_set_pixel_rgba(opaque.get(), 0, 0, 1, 2, 3, 7));
    EXPECT_EQ(1, bitmap_get_pixel_rgba(opaque.get(), 0, 0, nullptr, nullptr, nullptr, &a));
    EXPECT_EQ(255, a);
    EXPECT_EQ(1, bitmap_set_pixel(opaque.get(), 0, 0, 0x12000000u));
    bitmap_get_pixel_fast(opaque.get(), 0, 0, &word);
    EXPECT_EQ(0xff000000u, word);
}

// 4 x 4 bitmap whose pixel (x, y) holds the word 10 * x + y.
BitmapPtr numbered(int w, int h)
{
    BitmapPtr bm(new_bitmap(w, h, 1, nullptr));
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            bitmap_set_pixel(bm.get(), x, y, static_cast<uint32_t>(10 * x + y));
    return bm;
}

TEST(SimutilBitmap, ShrinkKeepsTheAlignedPart)
{
    // The alignment is a set of bits: 1 centres across, 2 moves to the far column, 4 centres down,
    // 8 moves to the far row. Going from 4 to 2 leaves two spare, so centring starts at 1 and the
    // far end at 2; in 15 the far-end bits win.
    const struct
    {
        unsigned align;
        int x0, y0;
    } cases[] = {{5, 1, 1}, {0, 0, 0}, {10, 2, 2}, {15, 2, 2}, {1, 1, 0}, {8, 0, 2}};
    for (const auto& c : cases)
    {
        BitmapPtr bm = numbered(4, 4);
        ASSERT_EQ(1, bitmap_set_size(bm.get(), 2, 2, nullptr, c.align));
        EXPECT_EQ(2, bm->width);
        EXPECT_EQ(2, bm->height);
        for (int x = 0; x < 2; ++x)
            for (int y = 0; y < 2; ++y)
                EXPECT_EQ(static_cast<uint32_t>(10 * (c.x0 + x) + c.y0 + y), bm->pixels[x][y]) << c.align;
    }
}

TEST(SimutilBitmap, GrowPlacesTheOldPicture)
{
    const uint32_t fill = 0x55555555u;
    // Each pair holds an alignment and the offset it gives in both directions: a 2 x 2 picture in
    // a 4 x 4 one starts at 2, 1 or 0, and the fill word covers the rest.
    for (const auto& c : {std::make_pair(10u, 2), std::make_pair(5u, 1), std::make_pair(0u, 0)})
    {
        BitmapPtr bm = numbered(2, 2);
        ASSERT_EQ(1, bitmap_set_size(bm.get(), 4, 4, &fill, c.first));
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
            {
                const bool old = x >= c.second && x < c.second + 2 && y >= c.second && y < c.second + 2;
                const uint32_t expected = old ? static_cast<uint32_t>(10 * (x - c.second) + (y - c.second)) : fill;
                EXPECT_EQ(expected, bm->pixels[x][y]) << c.first << " " << x << "," << y;
            }
    }
}

TEST(SimutilBitmap, SameSizeKeepsThePixelArray)
{
    BitmapPtr bm = numbered(3, 3);
    uint32_t** before = bm->pixels;
    // The planted error shows that a resize which changes nothing still resets the code.
    bm->error = 4;
    EXPECT_EQ(1, bitmap_set_size(bm.get(), 3, 3, nullptr, 0));
    EXPECT_EQ(before, bm->pixels);
    EXPECT_EQ(0, bm->error);
    // A refused size sets error 2 but keeps the picture and its dimensions.
    EXPECT_EQ(0, bitmap_set_size(bm.get(), 0, 3, nullptr, 0));
    EXPECT_EQ(2, bm->error);
    EXPECT_EQ(3, bm->width);
    EXPECT_EQ(before, bm->pixels);
}
} // namespace
