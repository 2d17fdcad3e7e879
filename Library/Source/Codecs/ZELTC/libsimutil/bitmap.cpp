/*
 * Creates, resizes and frees bitmaps and reads or writes single pixels. A bitmap owns its pixel
 * array and palette, and width and height must stay those the array was allocated with, because
 * util_free_2d is given them. The checked pixel accessors record their outcome in error, while
 * bitmap_get_pixel_fast checks nothing. Without the alpha flag, the pixel setters and the fill
 * force alpha to 255.
 */
#include "bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "su_endian.h"
#include "util.h"

namespace
{
const uint32_t kMagenta = 0xffff00ffu;

bool inRange(const BITMAP* bitmap, int x, int y)
{
    // The null test is part of the range check, so the accessors report a bitmap without pixels as
    // BITMAP_ERR_RANGE.
    return x >= 0 && y >= 0 && x < bitmap->width && y < bitmap->height && bitmap->pixels;
}

int alignOffset(unsigned bits, int difference)
{
    switch (bits & 3u)
    {
    case 0: return 0;
    case 1: return difference / 2;
    default: return difference;
    }
}
} // namespace

BITMAP* new_empty_bitmap(int kind)
{
    endian_init();
    // calloc leaves pixels and palette null and both sides 0, so an empty bitmap can go straight
    // to delete_bitmap.
    BITMAP* bitmap = static_cast<BITMAP*>(std::calloc(1, sizeof(BITMAP)));
    if (!bitmap)
        return nullptr;
    bitmap->has_alpha = kind == 1 ? 1 : 0;
    return bitmap;
}

BITMAP* new_bitmap(int width, int height, int kind, const uint32_t* fill)
{
    endian_init();
    if (width < 1 || height < 1)
        return nullptr;
    BITMAP* bitmap = new_empty_bitmap(kind);
    if (!bitmap)
        return nullptr;
    uint32_t word = kMagenta;
    if (fill)
        word = bitmap->has_alpha ? *fill : (*fill | 0xff000000u);
    bitmap->pixels = reinterpret_cast<uint32_t**>(util_alloc_2d(width, height, sizeof(uint32_t), &word));
    if (!bitmap->pixels)
    {
        std::free(bitmap);
        return nullptr;
    }
    bitmap->width = width;
    bitmap->height = height;
    return bitmap;
}

void delete_bitmap(BITMAP* bitmap)
{
    if (bitmap->pixels)
        util_free_2d(bitmap->width, bitmap->height, reinterpret_cast<void**>(bitmap->pixels));
    std::free(bitmap->palette);
    std::free(bitmap);
}

int bitmap_is_empty(const BITMAP* bitmap)
{
    return (!bitmap->pixels || bitmap->width == 0) ? 1 : 0;
}

int bitmap_get_size(BITMAP* bitmap, int* width, int* height)
{
    if (bitmap_is_empty(bitmap))
    {
        bitmap->error = bitmap->pixels ? BITMAP_ERR_RANGE : BITMAP_ERR_NO_PIXELS;
        return 0;
    }
    // Either pointer may be null. Success leaves error as it was, unlike in the checked pixel
    // accessors.
    if (width)
        *width = bitmap->width;
    if (height)
        *height = bitmap->height;
    return 1;
}

int bitmap_get_error(const BITMAP* bitmap)
{
    return bitmap->error;
}

int bitmap_get_pixel(BITMAP* bitmap, int x, int y, uint32_t* word)
{
    if (!inRange(bitmap, x, y))
    {
        bitmap->error = BITMAP_ERR_RANGE;
        return 0;
    }
    if (word)
        *word = bitmap->pixels[x][y];
    bitmap->error = BITMAP_OK;
    return 1;
}

void bitmap_get_pixel_fast(const BITMAP* bitmap, int x, int y, uint32_t* word)
{
    *word = bitmap->pixels[x][y];
}

int bitmap_get_pixel_rgba(BITMAP* bitmap, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a)
{
    if (!inRange(bitmap, x, y))
    {
        bitmap->error = BITMAP_ERR_RANGE;
        return 0;
    }
    // The bytes lie in memory as B, G, R, A, so red is at index 2. A null output pointer skips
    // that channel.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&bitmap->pixels[x][y]);
    if (r)
        *r = bytes[2];
    if (g)
        *g = bytes[1];
    if (b)
        *b = bytes[0];
    if (a)
        *a = bytes[3];
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_set_pixel(BITMAP* bitmap, int x, int y, uint32_t word)
{
    if (!inRange(bitmap, x, y))
    {
        bitmap->error = BITMAP_ERR_RANGE;
        return 0;
    }
    bitmap->pixels[x][y] = bitmap->has_alpha ? word : ((word & 0x00ffffffu) | 0xff000000u);
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_set_pixel_rgba(BITMAP* bitmap, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    if (!inRange(bitmap, x, y))
    {
        bitmap->error = BITMAP_ERR_RANGE;
        return 0;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&bitmap->pixels[x][y]);
    bytes[0] = b;
    bytes[1] = g;
    bytes[2] = r;
    bytes[3] = bitmap->has_alpha ? a : 255;
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_set_size(BITMAP* bitmap, int width, int height, const uint32_t* fill, unsigned align)
{
    if (bitmap_is_empty(bitmap))
    {
        bitmap->error = bitmap->pixels ? BITMAP_ERR_RANGE : BITMAP_ERR_NO_PIXELS;
        return 0;
    }
    // With the size unchanged the picture is kept as it is, and fill and align have no effect.
    if (width == bitmap->width && height == bitmap->height)
    {
        bitmap->error = BITMAP_OK;
        return 1;
    }
    BITMAP* fresh = new_bitmap(width, height, bitmap->has_alpha ? 1 : 0, fill);
    // new_bitmap also returns null for a side below 1, so that case is reported as
    // BITMAP_ERR_MEMORY too. The old picture is still untouched here.
    if (!fresh)
    {
        bitmap->error = BITMAP_ERR_MEMORY;
        return 0;
    }

    // Offsets in the old picture (shrinking) or in the new one (growing).
    int oldX = 0, newX = 0, oldY = 0, newY = 0;
    // Going from 10 to 4 columns centred gives dx = 3, so old columns 3-6 are kept; going from 4
    // to 10, the old columns land in new columns 3-6. At most one of oldX and newX is non-zero,
    // which keeps the copy inside both arrays.
    const int dx = alignOffset(align, std::abs(width - bitmap->width));
    const int dy = alignOffset(align >> 2, std::abs(height - bitmap->height));
    if (width < bitmap->width)
        oldX = dx;
    else
        newX = dx;
    if (height < bitmap->height)
        oldY = dy;
    else
        newY = dy;
    const int copyW = std::min(width, bitmap->width);
    const int copyH = std::min(height, bitmap->height);
    for (int x = 0; x < copyW; ++x)
        std::memcpy(&fresh->pixels[newX + x][newY], &bitmap->pixels[oldX + x][oldY],
                    static_cast<size_t>(copyH) * sizeof(uint32_t));

    // The sizes are swapped along with the pixels, so that delete_bitmap frees the old array with
    // its own width and height. The caller's record stays at its address and keeps its palette.
    std::swap(bitmap->width, fresh->width);
    std::swap(bitmap->height, fresh->height);
    std::swap(bitmap->pixels, fresh->pixels);
    delete_bitmap(fresh);
    bitmap->error = BITMAP_OK;
    return 1;
}
