/*
 * Turns compressed blocks into file output, raw or as C byte literals, and fits picture sizes to
 * the block grid. Both block writers get the block count from the pixel count and walk the data as
 * 32-bit words, two per block. The text writer passes its words through WriteU32LEAsChar, whose
 * line position is one global shared by all streams, so text output to two streams must not be
 * interleaved.
 */
#include "wrapper.h"

#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "morton.h"
#include "nonendian.h"
#include "threadsupport.h"

#define WRAPPER_CHECK(expr) RORO_CHECK("Codecs/ZELTC/roro/wrapper.cpp", expr)

namespace
{
// Words already written on the current text line, over all calls.
uint32_t LineLen = 0;

// A block is 64 bits, so it covers 64, 32 or 16 pixels. The division drops a partial block: 100
// pixels at 4 bpp give 6.
int blockCount(int numBPP, int pixelCount)
{
    switch (numBPP)
    {
    case 1: return pixelCount / 64;
    case 2: return pixelCount / 32;
    case 4: return pixelCount / 16;
    default:
        WRAPPER_CHECK((numBPP == 1) || (numBPP == 2) || (numBPP == 4));
        return 0;
    }
}

uint32_t word(const uint64_t* blocks, int index)
{
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(blocks) + 4 * static_cast<size_t>(index), 4);
    return value;
}
} // namespace

void WriteCompressedData(const uint64_t* blocks, FILE* stream, int numBPP, int pixelCount)
{
    if (!blocks)
        return;
    const int count = blockCount(numBPP, pixelCount);
    if (!stream || count <= 0)
        return;
    for (int i = 0; i < 2 * count; ++i)
        WriteU32(stream, word(blocks, i));
}

void WriteCompressedDataAsText(const uint64_t* blocks, FILE* stream, int numBPP, int pixelCount)
{
    if (!blocks)
        return;
    const int count = blockCount(numBPP, pixelCount);
    if (!stream || count <= 0)
        return;
    // The negative length resets LineLen whatever earlier calls left there, so words 0 to 3 fill
    // the first line and word 4 starts the next.
    WriteU32LEAsChar(stream, word(blocks, 0), -1);
    for (int i = 1; i < 2 * count; ++i)
        WriteU32LEAsChar(stream, word(blocks, i), 4);
}

void WriteU32LEAsChar(FILE* stream, uint32_t value, int lineLength)
{
    if (lineLength < 0)
    {
        fprintf_flush(stream, "\n\n");
        LineLen = 0;
    }
    else if (LineLen >= static_cast<uint32_t>(lineLength))
    {
        fprintf_flush(stream, "\n");
        LineLen = 0;
    }
    // Lowest byte first on any host: 0x11223344 becomes 0x44,0x33,0x22,0x11,.
    for (int i = 0; i < 4; ++i)
        fprintf_flush(stream, "0x%.2x,", static_cast<unsigned>((value >> (8 * i)) & 0xffu));
    ++LineLen;
}

void MakeDimsCompatable(const char* name, int numBPP, int* width, int* height, int* twiddleDisabled, int verbose)
{
    WRAPPER_CHECK((numBPP == 1) || (numBPP == 2) || (numBPP == 4));
    // Clearing low bits rounds down to whole blocks of 8x8, 8x4 or 4x4 pixels at 1, 2 or 4 bpp;
    // width 13 at 2 bpp becomes 8.
    const int xMask = numBPP == 4 ? ~3 : ~7;
    const int yMask = numBPP == 1 ? ~7 : ~3;
    int w = *width & xMask;
    int h = *height & yMask;
    const bool truncated = w != *width || h != *height;

    if ((!ValIsPOW2(w) || !ValIsPOW2(h)) && *twiddleDisabled == 0)
    {
        if (GlobDebugOutput)
            fprintf_flush(GlobDebugOutput, "Warning :Image \"%s\" dimensions not powers of 2. Twiddling disabled\n",
                          name);
        *twiddleDisabled = 1;
    }
    // 4096 is itself a multiple of every block side, so clamping keeps whole blocks.
    if (w > 4096 || h > 4096)
    {
        if (verbose && GlobDebugOutput)
            fprintf_flush(GlobDebugOutput, "Warning:Src Image dim \"%s\" is too large- truncating\n", name);
        if (w > 4096)
            w = 4096;
        if (h > 4096)
            h = 4096;
    }
    else if (truncated && verbose && w > 0 && h > 0 && GlobDebugOutput)
        fprintf_flush(GlobDebugOutput, "Warning: Image \"%s\" has been truncated to a valid texture size\n", name);
    // Checked on every path: a large side does not excuse a zero one.
    if (w <= 0 || h <= 0)
    {
        if (GlobDebugOutput)
            fprintf_flush(GlobDebugOutput, "Error :Src Image \"%s\" is too small for compressor \n", name);
        std::exit(1);
    }
    *width = w;
    *height = h;
}
