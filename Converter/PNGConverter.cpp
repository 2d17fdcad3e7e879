#include "PNGConverter.h"

#include "ZELBitmap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <png.h>

namespace
{
// libpng reports through these: errors jump back to the setjmp of the
// current call, warnings are dropped; nothing is printed.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// 8u << 20 is 8388608 bytes, or 8 MiB.
const png_alloc_size_t kPngChunkMallocMax = 8u << 20;

// The state of one load or save, kept outside the frame that calls setjmp.
struct PngState
{
    // Locals changed between setjmp and longjmp are indeterminate after the jump. These fields
    // belong to the caller's object, so they keep their values for the cleanup.
    png_structp png;
    png_infop info;
    FILE* file;
    uint8_t* pixels;
    png_bytep* rows;
    const ZELPictureBlockProvider* provider; // owner of pixels when set
};

// Needs png, info and file set. The width and height are written only on success.
bool DecodePng(PngState& s, uint32_t& width, uint32_t& height)
{
    // Must precede every libpng call that can fail, as PngError jumps here.
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    png_init_io(s.png, s.file);
    // Set before png_read_info, so that an oversized header is already refused there.
    png_set_user_limits(s.png, kZELPictureMaxSide, kZELPictureMaxSide);
    // No chunk buffer beyond the limit, whatever length a chunk claims; the
    // ancillary chunks (text, profiles, ...) change nothing decoded here and
    // are skipped unread. IHDR, PLTE, tRNS, IDAT and IEND are still read.
    png_set_chunk_malloc_max(s.png, kPngChunkMallocMax);
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(s.png, s.info);
    png_uint_32 w = 0;
    png_uint_32 h = 0;
    int bitDepth = 0;
    int colourType = 0;
    png_get_IHDR(s.png, s.info, &w, &h, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    uint64_t bytes = ZELPictureBufferSize(w, h);
    if (bytes == 0)
        return false;

    // The transformations bring every colour type to four bytes per pixel. A 1-bit grey picture,
    // for example, is expanded to 8 bits, turned into RGB and given an alpha of 255. The filler is
    // added only where there is no alpha channel, so tRNS transparency survives.
    png_set_strip_16(s.png);
    if (colourType == PNG_COLOR_TYPE_PALETTE || (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) ||
        png_get_valid(s.png, s.info, PNG_INFO_tRNS))
        png_set_expand(s.png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(s.png);
    png_set_filler(s.png, 255, PNG_FILLER_AFTER);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    // Rows are laid out 4 * w bytes apart, 400 for a width of 100; a longer row would run into the
    // next one.
    if (png_get_rowbytes(s.png, s.info) != 4ull * w)
        return false;

    // Stored in the state at once, so the caller can release the block if a later read jumps out.
    s.pixels = s.provider ? (*s.provider)(w, h) : new (std::nothrow) uint8_t[bytes];
    s.rows = new (std::nothrow) png_bytep[h];
    if (!s.pixels || !s.rows)
        return false;
    for (png_uint_32 y = 0; y < h; ++y)
        s.rows[y] = s.pixels + 4ull * w * y;
    png_read_image(s.png, s.rows);
    // Reads on to the end of the file; an error here fails the load even though all rows are
    // decoded.
    png_read_end(s.png, nullptr);
    width = w;
    height = h;
    return true;
}

bool EncodePng(PngState& s, const uint8_t* data, uint32_t width, uint32_t height)
{
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    png_init_io(s.png, s.file);
    png_set_IHDR(s.png, s.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(s.png, s.info);
    s.rows = new (std::nothrow) png_bytep[height];
    if (!s.rows)
        return false;
    // The cast only satisfies libpng's row type; writing does not change the pixels.
    for (uint32_t y = 0; y < height; ++y)
        s.rows[y] = const_cast<uint8_t*>(data) + 4ull * width * y;
    png_write_image(s.png, s.rows);
    png_write_end(s.png, nullptr);
    return true;
}
} // namespace

bool CheckIsPNG(const char* path)
{
    png_byte sig[8];
    return ZELReadFileStart(path, sig, 8) && png_sig_cmp(sig, 0, 8) == 0;
}

bool LoadPNG(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height,
             const ZELPictureBlockProvider* provider)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    const bool ok = LoadPNG(file, data, width, height, provider);
    fclose(file);
    return ok;
}

bool LoadPNG(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height,
             const ZELPictureBlockProvider* provider)
{
    PngState s = {nullptr, nullptr, nullptr, nullptr, nullptr, provider};
    if (!file)
        return false;
    // The stream stays open on every path; closing it is the caller's task.
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!s.png)
        return false;
    s.info = png_create_info_struct(s.png);
    // A null file also stands for a failed info structure, so one test covers both.
    s.file = s.info ? file : nullptr;
    bool ok = s.file && DecodePng(s, width, height);
    png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
    // On failure data is left untouched. A block from new[] is freed here, but one from a provider
    // is left to its owner.
    if (ok)
        data = s.pixels;
    else if (!provider)
        delete[] s.pixels;
    delete[] s.rows;
    return ok;
}

bool SavePNG(const char* path, const uint8_t* data, uint32_t width, uint32_t height)
{
    if (!data || width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        return false;
    PngState s = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!s.png)
        return false;
    s.info = png_create_info_struct(s.png);
    // Opened only after the arguments and structures are in order, since "wb" empties an existing
    // file.
    s.file = s.info ? fopen(path, "wb") : nullptr;
    bool ok = s.file && EncodePng(s, data, width, height);
    png_destroy_write_struct(&s.png, s.info ? &s.info : nullptr);
    delete[] s.rows;
    if (!s.file)
        return false;
    // The file is handed on even when encoding failed, with ok telling which case it is.
    return ZELFinishPictureFile(s.file, path, ok);
}

const char* GetModuleNamePNG()
{
    // Filled on the first call and shared by later ones; callers must not free it.
    static char name[64];
    if (name[0] == '\0')
        snprintf(name, sizeof(name), "Libpng version %s", png_get_libpng_ver(nullptr));
    return name;
}
