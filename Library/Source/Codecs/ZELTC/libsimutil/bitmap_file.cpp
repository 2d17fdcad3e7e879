// Drawing, rectangle copies and 24-bit BMP files of the bitmap record.
#include "bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "su_endian.h"
#include "su_outfile.h"
#include "util.h"
#include "zio.h"

namespace
{
// 14 bytes of file header plus 40 bytes of info header. writeWindow writes exactly this many, and
// the reader has consumed as many when it reaches the pixels of a 24-bit file.
const int kHeaderBytes = 54;
// Largest width or height the reader accepts. Even at this limit the pixel data takes 98304 *
// 32768 = 3221225472 bytes, which is why the reader's sizes are 64-bit.
const int kMaxSide = 32768;

// Must run while width and height still describe the array, since both go to util_free_2d. The
// pointer is then cleared, so a second call does nothing; the sizes are left for the caller to
// update.
void releasePixels(BITMAP* bitmap)
{
    if (bitmap->pixels)
        util_free_2d(bitmap->width, bitmap->height, reinterpret_cast<void**>(bitmap->pixels));
    bitmap->pixels = nullptr;
}

// BMP rows are padded to a multiple of 4 bytes. A width of 5 gives 15 bytes and 1 of padding; the
// outer remainder turns the 4 that a width of 4 would give into 0.
inline int rowPadding(int w)
{
    return (4 - (3 * w) % 4) % 4;
}

// ---- copies ----------------------------------------------------------------

// Source pixel of destination (j, k) for the transform type.
inline uint32_t transformedPixel(const BITMAP* src, int x, int y, int w, int h, int type, int j, int k)
{
    // The mapping runs backwards, from destination to source, so each destination pixel is written
    // exactly once. For a 3 x 2 source and type 1 the destination is 2 x 3, and its top right
    // pixel (1, 0) reads (x, y), the source's top left. The default serves type 0; the caller
    // refuses other values beforehand.
    switch (type)
    {
    case 1: return src->pixels[x + k][y + h - 1 - j];
    case 2: return src->pixels[x + w - 1 - j][y + h - 1 - k];
    case 3: return src->pixels[x + w - 1 - k][y + j];
    case 4: return src->pixels[x + w - 1 - j][y + k];
    case 5: return src->pixels[x + j][y + h - 1 - k];
    default: return src->pixels[x + j][y + k];
    }
}

// Common body of the four public copy calls. With allocate set, dst is given the size of the
// result and the source's alpha flag; otherwise the result is pasted at (dx, dy) and must fit
// whole, as nothing is clipped. Errors are recorded in dst, not in src.
int bitmap_copy_internal(BITMAP* src, int x, int y, int w, int h, BITMAP* dst, int dx, int dy, int allocate,
                         int type)
{
    // The sums are taken in 64 bits so that a large x plus w cannot overflow. A rectangle with a
    // zero side passes, even when the source has no pixels, because nothing is read from it.
    if (x < 0 || y < 0 || w < 0 || h < 0 || static_cast<int64_t>(x) + w > src->width ||
        static_cast<int64_t>(y) + h > src->height || (w > 0 && h > 0 && !src->pixels))
    {
        dst->error = BITMAP_ERR_RANGE;
        return 0;
    }
    // A quarter turn swaps the sides: a 3 x 2 rectangle needs a 2 x 3 destination.
    const bool turned = type == 1 || type == 3;
    const int dw = turned ? h : w;
    const int dh = turned ? w : h;

    // Copying a bitmap onto itself works from a snapshot of the rectangle.
    BITMAP* snapshot = nullptr;
    // Without the snapshot, an overlapping paste would read pixels it had already overwritten, and
    // resizing dst below would free the very array being read.
    if (src == dst && w > 0 && h > 0)
    {
        snapshot = new_bitmap(w, h, src->has_alpha ? 1 : 0, nullptr);
        if (!snapshot)
        {
            dst->error = BITMAP_ERR_MEMORY;
            return 0;
        }
        for (int i = 0; i < w; ++i)
            std::memcpy(snapshot->pixels[i], &src->pixels[x + i][y], static_cast<size_t>(h) * 4);
        // From here on the source is the snapshot, which starts at the rectangle's own corner, so
        // x and y become 0.
        src = snapshot;
        x = 0;
        y = 0;
    }
    // Frees the snapshot on every return below, the error returns included.
    struct SnapshotGuard
    {
        BITMAP* b;
        ~SnapshotGuard()
        {
            if (b)
                delete_bitmap(b);
        }
    } guard{snapshot};

    bool clearAlpha = false;
    if (allocate)
    {
        // An array that already has the right size is reused, and its old contents are overwritten
        // by the loop at the end.
        if (!(dst->pixels && dst->width == dw && dst->height == dh))
        {
            // The release needs the old width and height, so it comes before they are cleared.
            // They stay 0 until the new array exists, so a failed allocation leaves a consistent
            // empty bitmap.
            releasePixels(dst);
            dst->width = 0;
            dst->height = 0;
            if (dw > 0 && dh > 0)
            {
                dst->pixels = reinterpret_cast<uint32_t**>(util_alloc_2d(dw, dh, sizeof(uint32_t), nullptr));
                if (!dst->pixels)
                {
                    dst->error = BITMAP_ERR_MEMORY;
                    return 0;
                }
            }
            dst->width = dw;
            dst->height = dh;
        }
        dst->has_alpha = src->has_alpha;
    }
    else
    {
        if (!dst->pixels)
        {
            dst->error = BITMAP_ERR_NO_PIXELS;
            return 0;
        }
        if (dx < 0 || dy < 0 || static_cast<int64_t>(dx) + dw > dst->width ||
            static_cast<int64_t>(dy) + dh > dst->height)
        {
            dst->error = BITMAP_ERR_RANGE;
            return 0;
        }
        clearAlpha = (src->has_alpha != 0) != (dst->has_alpha != 0);
    }
    if (type < 0 || type > 5)
    {
        dst->error = BITMAP_ERR_TRANSFORM;
        return 0;
    }
    // j is the destination column and k the row. Columns are contiguous in memory, so the inner
    // loop walks along one of them. With a zero side the body never runs, and a missing pixel
    // array is not touched.
    for (int j = 0; j < dw; ++j)
        for (int k = 0; k < dh; ++k)
        {
            uint32_t word = transformedPixel(src, x, y, w, h, type, j, k);
            if (clearAlpha)
                word &= 0x00ffffffu;
            dst->pixels[dx + j][dy + k] = word;
        }
    dst->error = BITMAP_OK;
    return 1;
}

// ---- writer ----------------------------------------------------------------

bool put16(ZIO_FILE f, uint16_t v)
{
    return zio_file_write(f, &v, 2) == 2;
}

bool put32(ZIO_FILE f, uint32_t v)
{
    return zio_file_write(f, &v, 4) == 4;
}

// Error 3 or 4 for a window the bitmap cannot give, else 0.
int windowError(const BITMAP* bitmap, int x0, int y0, int w, int h)
{
    if (!bitmap->pixels)
        return BITMAP_ERR_NO_PIXELS;
    // A window with a zero side passes and gives a file that holds only the header.
    if (x0 < 0 || y0 < 0 || w < 0 || h < 0 || static_cast<int64_t>(x0) + w > bitmap->width ||
        static_cast<int64_t>(y0) + h > bitmap->height)
        return BITMAP_ERR_RANGE;
    return BITMAP_OK;
}

// Writes the header and the rows; false when a write falls short.
bool writeWindow(const BITMAP* bitmap, int x0, int y0, int w, int h, ZIO_FILE f)
{
    // The whole file, row padding included: readers check it.
    const size_t rowBytes = 3 * static_cast<size_t>(w) + rowPadding(w);
    // For a 5 x 2 window, rowBytes is 15 + 1 = 16 and the file size is 54 + 32 = 86.
    const uint32_t fileSize = static_cast<uint32_t>(kHeaderBytes + static_cast<uint64_t>(rowBytes) * h);
    bool ok = zio_file_write(f, "BM", 2) == 2;
    // These are the file size, a reserved word, the offset of the pixel data and the info header's
    // length. bitmap_read_internal reads the fields in the same order, so the two must change
    // together.
    ok = ok && put32(f, fileSize) && put32(f, 0) && put32(f, kHeaderBytes) && put32(f, 40);
    ok = ok && put32(f, static_cast<uint32_t>(w)) && put32(f, static_cast<uint32_t>(h)) && put16(f, 1) &&
         put16(f, 24);
    // The six zero words are compression (none), image size, the two resolutions and the two
    // colour counts. They complete the 40 bytes of the info header.
    for (int i = 0; i < 6 && ok; ++i)
        ok = put32(f, 0);
    // The pixel loop never reaches the padding at the end of the buffer, so those bytes stay zero
    // in each row.
    std::vector<unsigned char> row(rowBytes, 0);
    // A positive height in the header means that the bottom row is stored first, so the window is
    // written from its last row upwards.
    for (int y = y0 + h - 1; y >= y0 && ok; --y)
    {
        for (int i = 0; i < w; ++i)
        {
            // The lowest byte is blue, which is also the file's order; the alpha byte is dropped.
            const uint32_t word = bitmap->pixels[x0 + i][y];
            row[3 * i] = static_cast<unsigned char>(word);
            row[3 * i + 1] = static_cast<unsigned char>(word >> 8);
            row[3 * i + 2] = static_cast<unsigned char>(word >> 16);
        }
        ok = std::fwrite(row.data(), 1, rowBytes, f.stream) == rowBytes;
    }
    return ok;
}

void checkCompression(int compressed)
{
    // Both window writers call this first, so the process ends before a file has been opened or
    // created.
    if (compressed && !zio_have_z_files())
    {
        std::fprintf(stderr, "No compression support in bitmap_write_*().\n");
        std::abort();
    }
}

// ---- reader ----------------------------------------------------------------

struct Reader
{
    ZIO_FILE f;
    // Once a read falls short this stays false, and later reads return 0 without touching the
    // stream. The caller can therefore read several fields in a row and test ok once, but must do
    // so before relying on them.
    bool ok = true;

    uint32_t u32()
    {
        uint32_t v = 0;
        if (ok && zio_file_read(f, &v, 4) != 4)
            ok = false;
        return v;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        if (ok && zio_file_read(f, &v, 2) != 2)
            ok = false;
        return v;
    }
};

// Bytes left in the stream when it is a regular file, else -1.
int64_t bytesLeft(FILE* stream)
{
    // Pipes and terminals have no size to compare with, so for them the caller has to find out by
    // reading.
    struct stat st;
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const long at = std::ftell(stream);
    if (at < 0)
        return -1;
    return static_cast<int64_t>(st.st_size) - at;
}

// Reads exactly n bytes into out, growing it only as data arrives.
bool readExactly(FILE* stream, uint64_t n, std::vector<unsigned char>& out)
{
    // Data is taken in steps of at most 1 MiB, so a header that promises far more than a pipe
    // delivers does not cause one huge allocation up front. 2.5 MiB arrive as 1, 1 and 0.5.
    const size_t chunk = 1 << 20;
    out.clear();
    while (out.size() < n)
    {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, n - out.size()));
        const size_t at = out.size();
        out.resize(at + want);
        const size_t got = std::fread(out.data() + at, 1, want, stream);
        // After a short read, out is longer than the data that arrived, so its contents must not
        // be used.
        if (got != want)
            return false;
    }
    return true;
}

// Returns 0 so that a failed check can be left with a single return statement. The palette and the
// header fields read so far stay in the bitmap; delete_bitmap or the next read frees the palette.
int fail(BITMAP* bitmap, int error)
{
    releasePixels(bitmap);
    bitmap->error = error;
    return 0;
}

// Checks the header field by field, then loads all pixel data into a buffer, and only then
// allocates and fills the pixel array. The stream is left open for the caller.
int bitmap_read_internal(BITMAP* bitmap, ZIO_FILE f)
{
    // This has to come before the header is parsed, because parsing overwrites the width and
    // height that freeing the old array needs.
    releasePixels(bitmap);
    bitmap->error = BITMAP_OK;
    std::free(bitmap->palette);
    bitmap->palette = nullptr;
    bitmap->palette_size = 0;

    char magic[2];
    if (zio_file_read(f, magic, 2) != 2 || magic[0] != 'B' || magic[1] != 'M')
        return fail(bitmap, BITMAP_ERR_NOT_BM);
    // The reader holds a copy of f but shares its stream, so the direct reads further down
    // continue where the reader stopped.
    Reader r{f};
    // The stated file size is only stored. The length check below uses the real size of the file
    // instead.
    bitmap->file_size = static_cast<int32_t>(r.u32());
    r.u32(); // reserved
    bitmap->data_offset = static_cast<int32_t>(r.u32());
    // Only the 40-byte info header is accepted; longer variants end here.
    const uint32_t infoSize = r.u32();
    if (!r.ok || infoSize != 40)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    bitmap->width = static_cast<int32_t>(r.u32());
    bitmap->height = static_cast<int32_t>(r.u32());
    const uint16_t planes = r.u16();
    if (!r.ok || planes != 1)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    const uint16_t bits = r.u16();
    if (!r.ok)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    bitmap->bits_per_pixel = bits;
    // Depths outside this list are refused as invalid. Valid depths other than 24 pass for now and
    // end in BITMAP_ERR_NOT_24BIT further down, after the remaining header fields have been
    // stored.
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(bitmap, BITMAP_ERR_BIT_COUNT);
    const uint32_t compression = r.u32();
    if (!r.ok)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    if (compression > 3)
        return fail(bitmap, BITMAP_ERR_COMPRESSION);
    bitmap->compression = static_cast<int32_t>(compression);
    bitmap->image_size = static_cast<int32_t>(r.u32());
    bitmap->x_pixels_per_metre = static_cast<int32_t>(r.u32());
    bitmap->y_pixels_per_metre = static_cast<int32_t>(r.u32());
    bitmap->colours_used = static_cast<int32_t>(r.u32());
    bitmap->colours_important = static_cast<int32_t>(r.u32());
    if (!r.ok)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);

    // Depths 1, 4 and 8 are followed by a table of 2, 16 or 256 colours. It is loaded although
    // such a picture is refused afterwards, so the caller still finds the palette in the bitmap.
    if (bits <= 8)
    {
        const int entries = 1 << bits;
        unsigned char* palette = static_cast<unsigned char*>(std::malloc(4 * static_cast<size_t>(entries)));
        if (!palette)
            return fail(bitmap, BITMAP_ERR_MEMORY);
        // The bitmap takes ownership before the entries are read, so a short read does not leak
        // the table.
        bitmap->palette = palette;
        bitmap->palette_size = entries;
        for (int i = 0; i < entries; ++i)
        {
            unsigned char quad[4];
            if (zio_file_read(f, quad, 4) != 4)
                return fail(bitmap, BITMAP_ERR_INFO_HEADER);
            // The file stores blue, green, red and a spare byte; the palette keeps red first and
            // sets the fourth byte to 255.
            palette[4 * i] = quad[2];
            palette[4 * i + 1] = quad[1];
            palette[4 * i + 2] = quad[0];
            palette[4 * i + 3] = 255;
        }
    }
    if (bits != 24 || compression != 0)
        return fail(bitmap, BITMAP_ERR_NOT_24BIT);

    const int width = bitmap->width, height = bitmap->height;
    // This also turns away negative heights, which BMP uses for pictures stored from the top row
    // down. With both sides bounded, the products below fit easily in 64 bits.
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    // Pixel rows start at the data offset; offsets inside the header mean
    // right after it.
    const uint64_t skip = bitmap->data_offset > kHeaderBytes ? static_cast<uint64_t>(bitmap->data_offset) - kHeaderBytes : 0;
    // A width of 3 gives 9 + 3 = 12 bytes per row, and a height of 2 needs 24. With a data offset
    // of 60, skip is 6, so a regular file must have at least 30 bytes left.
    const uint64_t rowBytes = 3ull * static_cast<uint64_t>(width) + static_cast<uint64_t>(rowPadding(width));
    const uint64_t need = rowBytes * static_cast<uint64_t>(height);
    const int64_t left = bytesLeft(f.stream);
    // Comparing with the real length refuses a truncated file before any pixel memory is taken. A
    // negative value means the length is unknown, and then readExactly detects the shortage.
    if (left >= 0 && skip + need > static_cast<uint64_t>(left))
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);
    std::vector<unsigned char> data;
    if (skip > 0)
    {
        if (left >= 0)
        {
            if (std::fseek(f.stream, static_cast<long>(skip), SEEK_CUR) != 0)
                return fail(bitmap, BITMAP_ERR_INFO_HEADER);
        }
        else
            for (uint64_t done = 0; done < skip;)
            {
                // A stream that is not a regular file may not support seeking, so the gap is read
                // and thrown away in pieces of at most 1 MiB. data serves as scratch space, and
                // readExactly clears it before the next use.
                const uint64_t n = std::min<uint64_t>(skip - done, 1 << 20);
                if (!readExactly(f.stream, n, data))
                    return fail(bitmap, BITMAP_ERR_INFO_HEADER);
                done += n;
            }
    }
    if (!readExactly(f.stream, need, data))
        return fail(bitmap, BITMAP_ERR_INFO_HEADER);

    // All the data has arrived by now, so a short file never leads to a half-filled picture.
    bitmap->pixels = reinterpret_cast<uint32_t**>(util_alloc_2d(width, height, sizeof(uint32_t), nullptr));
    if (!bitmap->pixels)
        return fail(bitmap, BITMAP_ERR_MEMORY);
    for (int row = 0; row < height; ++row)
    {
        // The first stored row is the bottom one: with a height of 4, row 0 goes to y = 3 and row
        // 3 to y = 0.
        const unsigned char* p = data.data() + rowBytes * static_cast<uint64_t>(row);
        const int y = height - 1 - row;
        // Each pixel is stored as B, G, R and gets alpha 255, whatever has_alpha says. The flag
        // itself is not changed by reading.
        for (int x = 0; x < width; ++x, p += 3)
            bitmap->pixels[x][y] = 0xff000000u | (static_cast<uint32_t>(p[2]) << 16) |
                                   (static_cast<uint32_t>(p[1]) << 8) | p[0];
    }
    bitmap->error = BITMAP_OK;
    return 1;
}
} // namespace

// ---- drawing ---------------------------------------------------------------

int bitmap_fill_solid_rect(int x, int y, int w, int h, BITMAP* bitmap, uint32_t word)
{
    int width, height;
    // bitmap_get_size has already recorded the error when it fails.
    if (!bitmap_get_size(bitmap, &width, &height))
        return 0;
    // x = -2 with w = 5 clips to columns 0-2. The 64-bit sums keep a large x plus w from
    // overflowing, and a rectangle that is empty or wholly outside is reported as a range error.
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + w, width);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) + h, height);
    if (x1 <= x0 || y1 <= y0)
    {
        bitmap->error = BITMAP_ERR_RANGE;
        return 0;
    }
    // The rows y0 to y1 - 1 of a column are contiguous, so each column is one fill.
    for (int64_t i = x0; i < x1; ++i)
        std::fill(bitmap->pixels[i] + y0, bitmap->pixels[i] + y1, word);
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_draw_line(int x0, int y0, int x1, int y1, BITMAP* bitmap, uint32_t word)
{
    int width, height;
    if (!bitmap_get_size(bitmap, &width, &height))
        return 0;
    // Converting before subtracting avoids integer overflow when the end points are very far
    // apart.
    const float dx = static_cast<float>(x1) - static_cast<float>(x0);
    const float dy = static_cast<float>(y1) - static_cast<float>(y0);
    const float length = std::sqrt(dx * dx + dy * dy);
    // t runs from 0 to 1, and neighbouring samples lie half a pixel apart: a length of 10 gives a
    // step of 0.05. The tiny term prevents a division by zero when both ends coincide; the step is
    // then huge and just one pixel is set.
    const float step = 0.5f * (1.0f / (length + 1e-11f));
    for (float t = 0.0f; t < 1.0f; t += step)
    {
        // floor rounds to the nearest pixel for negative positions too: -0.7 becomes -1 and is
        // skipped, where a plain cast would give 0 and draw on the edge. The bounds are tested on
        // the floats, since converting one that does not fit an int is undefined.
        const float px = std::floor(dx * t + static_cast<float>(x0) + 0.5f);
        const float py = std::floor(dy * t + static_cast<float>(y0) + 0.5f);
        if (px >= 0.0f && py >= 0.0f && px < static_cast<float>(width) && py < static_cast<float>(height))
            bitmap->pixels[static_cast<int>(px)][static_cast<int>(py)] = word;
        if (t + step == t) // too long a line for single precision to walk
            break;
    }
    // A line that lies wholly outside the bitmap also counts as success.
    bitmap->error = BITMAP_OK;
    return 1;
}

// ---- copies ----------------------------------------------------------------

int bitmap_copy_rect_to_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst, int dx, int dy)
{
    // allocate is 0 here, so dst keeps its size and must already have pixels.
    return bitmap_copy_internal(src, x, y, w, h, dst, dx, dy, 0, 0);
}

int bitmap_copy_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst)
{
    return bitmap_copy_internal(src, x, y, w, h, dst, 0, 0, 1, 0);
}

int bitmap_copy(BITMAP* src, BITMAP* dst)
{
    // An empty source with both sides 0 is copied as well and leaves dst without pixels.
    return bitmap_copy_internal(src, 0, 0, src->width, src->height, dst, 0, 0, 1, 0);
}

int bitmap_transform_rect(BITMAP* src, int x, int y, int w, int h, BITMAP* dst, int type)
{
    return bitmap_copy_internal(src, x, y, w, h, dst, 0, 0, 1, type);
}

// ---- files -----------------------------------------------------------------

int bitmap_write_window(BITMAP* bitmap, const char* path, int compressed, int x0, int y0, int w, int h)
{
    checkCompression(compressed);
    // The window is checked before the file is opened, so a bad window neither creates nor changes
    // a file.
    const int error = windowError(bitmap, x0, y0, w, h);
    if (error != BITMAP_OK)
    {
        bitmap->error = error;
        return 0;
    }
    endian_init();
    SU_OUTFILE out = su_outfile_open(path);
    if (!out.stream)
    {
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    ZIO_FILE f = {0, 1, 1, out.stream};
    const bool written = writeWindow(bitmap, x0, y0, w, h, f);
    // su_outfile_finish is told whether the rows were written, and its own result decides the
    // outcome. A failure at this stage gives the same error code as a failed open.
    if (!su_outfile_finish(out, written))
    {
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_write(BITMAP* bitmap, const char* path, int compressed)
{
    return bitmap_write_window(bitmap, path, compressed, 0, 0, bitmap->width, bitmap->height);
}

int bitmap_write_window_stdout(BITMAP* bitmap, int compressed, int x0, int y0, int w, int h)
{
    checkCompression(compressed);
    const int error = windowError(bitmap, x0, y0, w, h);
    if (error != BITMAP_OK)
    {
        bitmap->error = error;
        return 0;
    }
    ZIO_FILE f = zio_file_open_stdout("wb", compressed, 1);
    if (!f.is_open)
    {
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    // Written bytes may still sit in the stream's buffer, so only a successful flush shows that
    // they were passed on. stdout stays open for the caller.
    if (!writeWindow(bitmap, x0, y0, w, h, f) || std::fflush(f.stream) != 0)
    {
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    bitmap->error = BITMAP_OK;
    return 1;
}

int bitmap_write_stdout(BITMAP* bitmap, int compressed)
{
    return bitmap_write_window_stdout(bitmap, compressed, 0, 0, bitmap->width, bitmap->height);
}

int bitmap_read(BITMAP* bitmap, const char* path)
{
    ZIO_FILE f = zio_file_open(path, "rb", zio_have_z_files(), 1);
    if (!f.is_open)
    {
        // A failed open drops the previous picture too, so the caller never mistakes it for the
        // new one.
        releasePixels(bitmap);
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    const int result = bitmap_read_internal(bitmap, f);
    // Closing comes after the parse whatever its result, because bitmap_read_internal returns from
    // many places without closing the stream.
    zio_file_close(f);
    return result;
}

int bitmap_read_stdin(BITMAP* bitmap)
{
    ZIO_FILE f = zio_file_open_stdin("rb", zio_have_z_files(), 1);
    if (!f.is_open)
    {
        releasePixels(bitmap);
        bitmap->error = BITMAP_ERR_OPEN;
        return 0;
    }
    // Unlike in bitmap_read, the stream is not closed, so stdin stays open after the picture.
    return bitmap_read_internal(bitmap, f);
}
