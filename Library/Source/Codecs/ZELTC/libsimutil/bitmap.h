// Bitmap record of BGRA pixel words addressed by column and row, with its
// constructors, resizing and single-pixel accessors. Operations return 1 on
// success and 0 on failure, leaving the reason in `error`.
#ifndef SU_BITMAP_H
#define SU_BITMAP_H

#include <cstdint>

#include "ZELTExport.h"

// Error codes of the `error` field.
enum
{
    BITMAP_OK = 0,
    BITMAP_ERR_OPEN = 1,
    BITMAP_ERR_MEMORY = 2,
    BITMAP_ERR_NO_PIXELS = 3,
    BITMAP_ERR_RANGE = 4,
    BITMAP_ERR_NOT_BM = 5,
    BITMAP_ERR_INFO_HEADER = 6,
    BITMAP_ERR_BIT_COUNT = 7,
    BITMAP_ERR_COMPRESSION = 8,
    BITMAP_ERR_NOT_24BIT = 9,
    BITMAP_ERR_TRANSFORM = 10
};

struct BITMAP
{
    int32_t file_size;
    int32_t data_offset;
    int32_t width;
    int32_t height;
    uint16_t bits_per_pixel;
    int32_t compression;
    int32_t image_size;
    int32_t x_pixels_per_metre;
    int32_t y_pixels_per_metre;
    int32_t colours_used;
    int32_t colours_important;
    unsigned char* palette; // palette_size entries of red, green, blue, 255
    int32_t palette_size;
    // width column pointers, each to height pixel words (bytes B, G, R, A);
    // pixel (x, y) is pixels[x][y].
    uint32_t** pixels;
    int32_t has_alpha;
    int32_t error;
};

ZELT_EXPORT BITMAP* new_empty_bitmap(int kind);
ZELT_EXPORT BITMAP* new_bitmap(int width, int height, int kind, const uint32_t* fill);
ZELT_EXPORT void delete_bitmap(BITMAP* bitmap);
ZELT_EXPORT int bitmap_is_empty(const BITMAP* bitmap);
ZELT_EXPORT int bitmap_get_size(BITMAP* bitmap, int* width, int* height);
ZELT_EXPORT int bitmap_get_error(const BITMAP* bitmap);
ZELT_EXPORT int bitmap_get_pixel(BITMAP* bitmap, int x, int y, uint32_t* word);
ZELT_EXPORT void bitmap_get_pixel_fast(const BITMAP* bitmap, int x, int y, uint32_t* word);
ZELT_EXPORT int bitmap_get_pixel_rgba(BITMAP* bitmap, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a);
ZELT_EXPORT int bitmap_set_pixel(BITMAP* bitmap, int x, int y, uint32_t word);
ZELT_EXPORT int bitmap_set_pixel_rgba(BITMAP* bitmap, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// align bits 0-1: 0 left, 1 centre, 2 or 3 right; bits 2-3 likewise top,
// centre, bottom.
ZELT_EXPORT int bitmap_set_size(BITMAP* bitmap, int width, int height, const uint32_t* fill, unsigned align);

// ---- drawing, copying and BMP files ----------------------------------------
// Sets the rectangle, clipped to the bitmap, to word (alpha byte included).
ZELT_EXPORT int bitmap_fill_solid_rect(int x, int y, int w, int h, BITMAP* bitmap, uint32_t word);
// Sets the pixels of the line from (x0, y0) to (x1, y1) inside the bitmap.
ZELT_EXPORT int bitmap_draw_line(int x0, int y0, int x1, int y1, BITMAP* bitmap, uint32_t word);

// Rectangle copies. When the alpha flags of the two bitmaps differ, copied
// pixels into an existing destination get alpha 0.
ZELT_EXPORT int bitmap_copy_rect_to_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst, int dx, int dy);
ZELT_EXPORT int bitmap_copy_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst);
ZELT_EXPORT int bitmap_copy(BITMAP* src, BITMAP* dst);
// type 0 copy, 1 quarter turn (top row becomes the right column), 2 half
// turn, 3 quarter turn the other way, 4 mirror in x, 5 mirror in y.
ZELT_EXPORT int bitmap_transform_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst, int type);

// 24-bit BMP writers. A failed write gives error 1 and removes the file when
// the call created it. compressed must be 0 (compressed streams are not
// supported; asking for one ends the process).
ZELT_EXPORT int bitmap_write(BITMAP* bitmap, const char* path, int compressed);
ZELT_EXPORT int bitmap_write_window(BITMAP* bitmap, const char* path, int compressed, int x0, int y0, int w, int h);
ZELT_EXPORT int bitmap_write_stdout(BITMAP* bitmap, int compressed);
ZELT_EXPORT int bitmap_write_window_stdout(BITMAP* bitmap, int compressed, int x0, int y0, int w, int h);

// 24-bit uncompressed BMP readers; y = 0 is the picture's top row. Every
// failure leaves the bitmap without pixel array.
ZELT_EXPORT int bitmap_read(BITMAP* bitmap, const char* path);
ZELT_EXPORT int bitmap_read_stdin(BITMAP* bitmap);

#endif
