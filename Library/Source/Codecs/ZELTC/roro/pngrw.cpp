#include "pngrw.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include <png.h>

#include "Codecs/ZELTC/libsimutil/su_outfile.h"
#include "Codecs/ZELTC/libsimutil/util.h"
#include "threadsupport.h"

namespace
{
// The same limits as the converter's picture readers.
const uint32_t kMaxSide = 32768;
const uint64_t kMaxPixels = 1ull << 26;
// Bounds on what chunks may make libpng allocate. Ancillary chunks that do
// not change the pixels are skipped unread: libpng would otherwise buffer a
// text chunk of any declared length.
const png_alloc_size_t kMaxChunkBytes = 8u << 20;
const png_uint_32 kMaxCachedChunks = 1000;
const png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0hIST\0pCAL\0sCAL\0sBIT\0sRGB\0"
                                  "cHRM\0gAMA\0bKGD\0pHYs\0tIME\0oFFs";

void pngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// State of one read or write, outside the frame that calls setjmp.
struct PngJob
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* file = nullptr;
    std::vector<unsigned char> pixels; // RGBA rows of a read
    std::vector<png_bytep> rows;       // row pointers of a read
    std::vector<unsigned char> row;    // one RGBA row of a write
    uint32_t width = 0;
    uint32_t height = 0;
};

bool decode(PngJob& job)
{
    if (setjmp(png_jmpbuf(job.png)))
        return false;
    png_init_io(job.png, job.file);
    png_set_user_limits(job.png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(job.png, kMaxChunkBytes);
    png_set_chunk_cache_max(job.png, kMaxCachedChunks);
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                                static_cast<int>(sizeof(kSkippedChunks) / 5));
    png_read_info(job.png, job.info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(job.png, job.info, &w, &h, &depth, &colourType, nullptr, nullptr, nullptr);
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || static_cast<uint64_t>(w) * h > kMaxPixels)
        return false;
    // 8-bit RGBA whatever the file holds: 16-bit samples keep their top byte.
    png_set_strip_16(job.png);
    png_set_expand(job.png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(job.png);
    png_set_filler(job.png, 255, PNG_FILLER_AFTER);
    png_set_interlace_handling(job.png);
    png_read_update_info(job.png, job.info);
    if (png_get_rowbytes(job.png, job.info) != 4ull * w)
        return false;
    job.pixels.resize(4ull * w * h);
    job.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
        job.rows[y] = job.pixels.data() + 4ull * w * y;
    png_read_image(job.png, job.rows.data());
    png_read_end(job.png, nullptr);
    job.width = w;
    job.height = h;
    return true;
}

template <typename PixelAt>
bool encode(PngJob& job, PixelAt pixelAt)
{
    if (setjmp(png_jmpbuf(job.png)))
        return false;
    png_init_io(job.png, job.file);
    png_set_compression_level(job.png, 9);
    png_set_IHDR(job.png, job.info, job.width, job.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job.png, job.info);
    for (uint32_t y = 0; y < job.height; ++y)
    {
        for (uint32_t x = 0; x < job.width; ++x)
            pixelAt(static_cast<int>(x), static_cast<int>(y), &job.row[4 * x]);
        png_write_row(job.png, job.row.data());
    }
    png_write_end(job.png, nullptr);
    return true;
}

template <typename PixelAt>
int png_write_internal(uint32_t width, uint32_t height, const char* path, PixelAt pixelAt)
{
    PngJob job;
    job.width = width;
    job.height = height;
    try
    {
        job.row.resize(4ull * width);
    }
    catch (const std::bad_alloc&)
    {
        return 1;
    }
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!job.png)
        return 1;
    job.info = png_create_info_struct(job.png);
    SU_OUTFILE out = {nullptr, false, path};
    if (job.info)
        out = su_outfile_open(path);
    job.file = out.stream;
    const bool encoded = job.file && encode(job, pixelAt);
    png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
    if (!job.file)
        return 1;
    return su_outfile_finish(out, encoded) ? 0 : 1;
}
} // namespace

int png_write(BITMAP* bitmap, const char* path)
{
    int width = 0, height = 0;
    if (!bitmap_get_size(bitmap, &width, &height) || width < 1 || height < 1)
        return 1;
    return png_write_internal(static_cast<uint32_t>(width), static_cast<uint32_t>(height), path,
                              [bitmap](int x, int y, unsigned char* rgba) {
                                  bitmap_get_pixel_rgba(bitmap, x, y, &rgba[0], &rgba[1], &rgba[2], &rgba[3]);
                              });
}

int png_write_ImageStruct(const IMAGE* image, const char* path)
{
    if (image->xDim < 1 || image->yDim < 1 || image->xDim > IMAGE_MAX_DIM || image->yDim > IMAGE_MAX_DIM)
        return 1;
    return png_write_internal(static_cast<uint32_t>(image->xDim), static_cast<uint32_t>(image->yDim), path,
                              [image](int x, int y, unsigned char* rgba) {
                                  for (int c = 0; c < 4; ++c)
                                      rgba[c] = image->Pixels[y][x].rgba[c];
                              });
}

int png_read(BITMAP* bitmap, const char* path, int* alphaUsed)
{
    PngJob job;
    job.file = std::fopen(path, "rb");
    if (!job.file)
    {
        fprintf_flush(stderr, "Error failed to read the png file \"%s\"\n", path);
        return 0;
    }
    bool ok = false;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (job.png)
    {
        job.info = png_create_info_struct(job.png);
        if (job.info)
        {
            try
            {
                ok = decode(job);
            }
            catch (const std::bad_alloc&)
            {
                ok = false;
            }
        }
        png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    }
    std::fclose(job.file);

    uint32_t** pixels = nullptr;
    if (ok)
        pixels = reinterpret_cast<uint32_t**>(
            util_alloc_2d(static_cast<int>(job.width), static_cast<int>(job.height), sizeof(uint32_t), nullptr));
    if (!pixels)
    {
        fprintf_flush(stderr, "Error failed to read the png file \"%s\"\n", path);
        return 0;
    }

    const int w = static_cast<int>(job.width), h = static_cast<int>(job.height);
    int used = 0;
    for (int y = 0; y < h; ++y)
    {
        const unsigned char* p = job.pixels.data() + 4ull * job.width * y;
        for (int x = 0; x < w; ++x, p += 4)
        {
            if (p[3] != 255)
                used = 1;
            const uint32_t alpha = bitmap->has_alpha ? p[3] : 255u;
            pixels[x][y] = (alpha << 24) | (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) |
                           p[2];
        }
    }
    if (bitmap->pixels)
        util_free_2d(bitmap->width, bitmap->height, reinterpret_cast<void**>(bitmap->pixels));
    bitmap->pixels = pixels;
    bitmap->width = w;
    bitmap->height = h;
    bitmap->error = 0;
    if (alphaUsed)
        *alphaUsed = used;
    return 1;
}
