/*
 * Moves 24-bit BMP pixels between files and buffers owned by the caller. The reader takes the
 * dimensions from the 54-byte header, checks them against the buffer and the file size, and only
 * then reads the pixels as one block. The writer emits the header field by field and the window
 * row by row, carrying a success flag that su_outfile_finish uses to keep or discard the file. Bad
 * arguments and short input end the process.
 */
#include "bmp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "su_outfile.h"

namespace
{
const int kMaxSide = 32768;

uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before the shift, because a p[3] of 128 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void shortFile(const char* path)
{
    std::fprintf(stderr, "BMP_Load: The file %s is shorter than its image data\n", path);
    std::exit(1);
}

bool put(FILE* file, const void* data, size_t n)
{
    return std::fwrite(data, 1, n, file) == n;
}

bool put32(FILE* file, uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return put(file, b, 4);
}
} // namespace

int BMP_Read(const char* path, unsigned char* buffer, int* width, int* height, size_t bufferSize)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
    {
        std::fprintf(stderr, "BMP_Load: Could not open %s \n", path);
        std::abort();
    }
    unsigned char header[54];
    if (std::fread(header, 1, sizeof(header), file) != sizeof(header))
        shortFile(path);
    const int w = static_cast<int>(le32(header + 18));
    const int h = static_cast<int>(le32(header + 22));
    *width = w;
    *height = h;
    // A width divisible by 4 makes rows of 3 * w bytes that need no padding (w = 8 gives 24), so
    // the pixels can be read as one packed block. Zero passes here and is caught by the range
    // check below.
    if (w % 4 != 0)
    {
        std::fprintf(stderr, "BMP_Load: The X size has to be divisible by 4\n");
        std::exit(1);
    }
    if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide)
    {
        std::fprintf(stderr, "BMP_Load: Invalid image size %d x %d\n", w, h);
        std::exit(1);
    }
    // Computed in 64 bits: the largest accepted image, 32768 x 32768, takes 3221225472 bytes, more
    // than an int holds.
    const uint64_t bytes = 3ull * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (bytes > bufferSize)
    {
        std::fprintf(stderr, "BMP_Load: The image of %d x %d does not fit in the buffer\n", w, h);
        std::exit(1);
    }
    struct stat st;
    // Checking a regular file's size first leaves buffer untouched when the file is truncated.
    // Pipes have no such size, so for them the fread count decides.
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) < sizeof(header) + bytes)
        shortFile(path);
    if (std::fread(buffer, 1, bytes, file) != bytes)
        shortFile(path);
    return std::fclose(file);
}

int BMP_Write(const char* path, const unsigned char* buffer, int fullWidth, int fullHeight, int x0, int y0, int w,
              int h)
{
    // The sums are 64-bit so that a large x0 + w cannot overflow and slip past the test.
    if (h > fullHeight || w > fullWidth || x0 < 0 || y0 < 0 || w < 0 || h < 0 ||
        static_cast<int64_t>(x0) + w > fullWidth || static_cast<int64_t>(y0) + h > fullHeight)
    {
        std::fprintf(stderr, "Destination bitmap must be a sub-image of whole image\n");
        std::abort();
    }
    SU_OUTFILE out = su_outfile_open(path);
    if (!out.stream)
    {
        std::fprintf(stderr, "BMP_Write: couldn't create the image file %s\n", path);
        std::abort();
    }
    FILE* file = out.stream;
    const uint64_t rowBytes = 3ull * static_cast<uint64_t>(w);
    // BMP rows end on a 4-byte boundary: w = 5 gives 15 bytes and a pad of 1, w = 4 gives 12 bytes
    // and none.
    const size_t pad = rowBytes % 4 ? 4 - rowBytes % 4 : 0;
    // The whole file, row padding included: readers check it.
    const uint64_t fileSize = 54 + (rowBytes + pad) * static_cast<uint64_t>(h);
    bool ok = put(file, "BM", 2) && put32(file, static_cast<uint32_t>(fileSize)) &&
              put32(file, 0) && put32(file, 54) && put32(file, 40) && put32(file, static_cast<uint32_t>(w)) &&
              put32(file, static_cast<uint32_t>(h));
    const unsigned char planesAndBits[4] = {1, 0, 24, 0};
    ok = ok && put(file, planesAndBits, 4);
    // Six zero fields complete the 54 bytes: 26 up to the height, 4 for planes and depth, 24 here.
    for (int i = 0; i < 6 && ok; ++i)
        ok = put32(file, 0);
    const unsigned char zeros[4] = {0, 0, 0, 0};
    for (int row = y0 + h - 1; row >= y0 && ok; --row)
    {
        const unsigned char* p = buffer + 3ull * (static_cast<uint64_t>(fullWidth) * row + x0);
        ok = put(file, p, rowBytes) && put(file, zeros, pad);
    }
    // Report a failed write and remove the file this call created.
    return su_outfile_finish(out, ok) ? 0 : EOF;
}
