// ETC image codec: pads a surface to whole 4 x 4 blocks, encodes the block
// rows on worker threads and writes the blocks in raster order; decodes a
// block stream back into the format's uncompressed layout.
#include "ETCCodec.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ETC2Encoders.h"
#include "ETCCodecETC2Internal.h"
#include "ETCCodecInternal.h"
#include "Tools/ZELTParallel.h"

namespace zeltexture
{
namespace
{
// Upper bound on worker count and the fixed size of encodeRows' searchTables array, so a worker
// index must stay below it.
constexpr unsigned kMaxWorkers = 16;

// Returns null instead of throwing when memory runs out, so callers must test the result. The
// elements are left uninitialised.
template <class T> std::unique_ptr<T[]> allocate(uint64_t count)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// The range test depends on the enum keeping the ETC2 and EAC formats contiguous, from ETC2_RGB to
// EAC_RG11. ETC1 is tested on its own.
bool isETCFormat(uint32_t format)
{
    return format == eZELTPF_ETC1 || (format >= eZELTPF_ETC2_RGB && format <= eZELTPF_EAC_RG11);
}

// encodeRows builds search tables from this answer, and encodeETC2ColourBlock dereferences them
// for ETC2_RGBA at quality 2 and up, so that format has to stay inside this enum range.
bool isETC2Colour(uint32_t format)
{
    return format >= eZELTPF_ETC2_RGB && format <= eZELTPF_ETC2_RGB_A1;
}

bool isEAC(uint32_t format)
{
    return format == eZELTPF_EAC_R11 || format == eZELTPF_EAC_RG11;
}

uint64_t roundUp4(uint32_t side)
{
    // The side is widened before 3 is added, so one near the 32-bit limit does not wrap to 0. 5
    // gives 8, 8 stays 8 and 0 stays 0.
    return ((uint64_t)side + 3) & ~(uint64_t)3;
}

// Bytes of one block in the stream.
uint64_t blockBytes(uint32_t format)
{
    return (format == eZELTPF_ETC2_RGBA || format == eZELTPF_EAC_RG11) ? 16 : 8;
}

void storeWord(uint8_t* out, unsigned int word)
{
    // Block words are stored most significant byte first whatever the host order. memcpy lets the
    // output pointer have any alignment.
    const unsigned int stored = big_endian(word);
    memcpy(out, &stored, 4);
}

unsigned int loadWord(const uint8_t* in)
{
    unsigned int stored;
    memcpy(&stored, in, 4);
    return big_endian(stored);
}

// Everything the workers share for one image. The pointers are borrowed from ETCCompress, which
// keeps the buffers alive until encodeRows returns. Those a format does not need stay null.
struct EncodeJob
{
    uint32_t format = 0;
    int quality = 0;
    bool isSigned = false;
    // Padded sides, both multiples of 4. width4 is also the row stride of all the planes below,
    // not the caller's width.
    int width4 = 0, height4 = 0;
    uint8_t* colour = nullptr;
    uint8_t* scratch = nullptr;
    uint8_t* alpha = nullptr;
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    const int (*alphaTable)[8] = nullptr;
    const int* valueTable = nullptr;
    uint8_t* destination = nullptr;
    uint8_t* scratchAlpha = nullptr;  // RGB A1: written by the candidates' decoders, never read
};

// Takes quality 0 to 3. searchTables may be null except for quality 2 and 3 on formats other than
// RGB_A1, where it is dereferenced.
void encodeETC2ColourBlock(const EncodeJob& job, int x, int y, unsigned int& word1, unsigned int& word2,
                           etc::DifferentialTables& tables, const ETC2SearchTables* searchTables)
{
    // RGB_A1 takes this route at any quality, as it is the one encoder here that receives the
    // alpha plane. The test must therefore come before the quality choices.
    if (job.format == eZELTPF_ETC2_RGB_A1 || job.quality == 0)
        compressBlockETC2Fast(job.colour, job.alpha, job.scratch, job.width4, job.height4, x, y, word1, word2,
                              static_cast<EZELTPixelFormat>(job.format), job.scratchAlpha);
    else if (job.quality == 1)
        compressBlockETC2FastPerceptual(job.colour, job.scratch, job.width4, x, y, word1, word2);
    else
        etc2::encodeExhaustive(job.quality == 3, job.colour, job.scratch, job.width4, x, y, word1, word2,
                               *searchTables, tables);
}

void encodeETC1Block(const EncodeJob& job, int x, int y, unsigned int& word1, unsigned int& word2,
                     etc::DifferentialTables& tables)
{
    switch (job.quality)
    {
    case 0: compressBlockDiffFlipFast(job.colour, job.scratch, job.width4, x, y, word1, word2); break;
    case 1: compressBlockDiffFlipFastPerceptual(job.colour, job.scratch, job.width4, x, y, word1, word2); break;
    case 2: etc::etc1Exhaustive(job.colour, job.scratch, job.width4, x, y, word1, word2, tables); break;
    // Reached by quality 3 alone, since ETCCompress has already folded 4 and 5 down to 2 and 3.
    default: etc::etc1ExhaustivePerceptual(job.colour, job.scratch, job.width4, x, y, word1, word2, tables); break;
    }
}

// Writes exactly blockBytes(format) bytes at out. The two must agree, because encodeRows spaces
// the blocks by that size.
void encodeBlock(const EncodeJob& job, int x, int y, uint8_t* out, etc::DifferentialTables& tables,
                 const ETC2SearchTables* searchTables)
{
    unsigned int word1 = 0, word2 = 0;
    switch (job.format)
    {
    case eZELTPF_ETC1:
        encodeETC1Block(job, x, y, word1, word2, tables);
        storeWord(out, word1);
        storeWord(out + 4, word2);
        break;
    case eZELTPF_ETC2_RGBA:
        // Alpha has just two effort levels: qualities 0 and 1 share the fast search, 2 and 3 the
        // slow one.
        if (job.quality < 2)
            compressBlockAlphaFast(job.alpha, x, y, job.width4, job.height4, out, job.alphaTable);
        else
            compressBlockAlphaSlow(job.alpha, x, y, job.width4, job.height4, out, job.alphaTable);
        // The alpha half fills bytes 0 to 7. Moving out forward lets the shared colour case write
        // bytes 8 to 15.
        out += 8;
        // fall through
    case eZELTPF_ETC2_RGB:
    case eZELTPF_ETC2_RGB_A1:
        encodeETC2ColourBlock(job, x, y, word1, word2, tables, searchTables);
        storeWord(out, word1);
        storeWord(out + 4, word2);
        break;
    case eZELTPF_EAC_R11:
        compressBlockAlpha16(job.red, x, y, job.width4, job.height4, out, job.isSigned, job.valueTable);
        break;
    case eZELTPF_EAC_RG11:
        compressBlockAlpha16(job.red, x, y, job.width4, job.height4, out, job.isSigned, job.valueTable);
        // Green is an independent second block of 8 bytes after red, using the same value table.
        compressBlockAlpha16(job.green, x, y, job.width4, job.height4, out + 8, job.isSigned, job.valueTable);
        break;
    default: break;
    }
}

// Repeats the last columns and rows into the padding; a side below 4 repeats
// what it has.
template <class T>
void pad(T* image, int channels, uint64_t width, uint64_t height, uint64_t width4, uint64_t height4)
{
    // d and e are the padding sizes, 0 to 3. Width and height must be at least 1, or there is no
    // pixel to repeat.
    const uint64_t d = width4 - width, e = height4 - height;
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = width; x < width4; ++x)
        {
            // Copies from d columns back, which is always a real pixel because x is below width +
            // d. Width 5 pads to 8 with d = 3, so columns 5, 6 and 7 take 2, 3 and 4. Width 1 also
            // has d = 3, and columns 1 and 2 are clamped to 0.
            const uint64_t from = x >= d ? x - d : 0;
            memcpy(image + (y * width4 + x) * channels, image + (y * width4 + from) * channels, sizeof(T) * channels);
        }
    // Rows come after columns: each copied row spans the full padded width, so its right-hand
    // padding must already be filled for the bottom corner to be valid.
    for (uint64_t y = height; y < height4; ++y)
    {
        const uint64_t from = y >= e ? y - e : 0;
        memcpy(image + y * width4 * channels, image + from * width4 * channels, sizeof(T) * channels * width4);
    }
}

uint16_t load16(const uint8_t* p)
{
    // Reads in host byte order. memcpy avoids requiring the caller's buffer to be 2-byte aligned.
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void store16(uint8_t* p, uint16_t v)
{
    memcpy(p, &v, 2);
}

// Encodes every block row, the rows spread over the library's worker threads
// (ZELTParallelFor). Each worker owns its differential work tables; the
// blocks do not depend on the order.
bool encodeRows(const EncodeJob& job)
{
    const int64_t rows = job.height4 / 4, columns = job.width4 / 4;
    const uint64_t bytes = blockBytes(job.format);
    const bool exhaustive = job.quality >= 2 && !isEAC(job.format);
    // At least one worker runs even if the reported thread count is 0, and there are no more
    // workers than block rows. A height of 20 gives 5 rows, so 8 threads are cut to 5 workers.
    unsigned workers = std::max(1u, std::min(ZELTGetThreadCount(), kMaxWorkers));
    workers = (unsigned)std::min<int64_t>(workers, std::max<int64_t>(rows, 1));

    std::vector<etc::DifferentialTables> tables(workers);
    std::unique_ptr<ETC2SearchTables> searchTables[kMaxWorkers];
    const bool searches = exhaustive && isETC2Colour(job.format) && job.format != eZELTPF_ETC2_RGB_A1;
    // The faster qualities and the EAC formats skip this allocation, so for them encodeRows cannot
    // fail.
    if (exhaustive)
    {
        // Gives one worker its own tables. False means this worker cannot run, not that the whole
        // encode has failed.
        auto prepare = [&](unsigned worker) {
            if (!tables[worker].allocate())
                return false;
            if (!searches)
                return true;
            searchTables[worker].reset(new (std::nothrow) ETC2SearchTables);
            return searchTables[worker] && searchTables[worker]->valid();
        };
        // Short memory lowers the worker count instead of failing the call. If 8 are wanted and
        // worker 3 cannot be prepared, workers 0 to 2 do all the rows. Preparation stops at the
        // first failure, so the usable indices stay contiguous from 0.
        unsigned ready = 0;
        while (ready < workers && prepare(ready))
            ++ready;
        if (ready == 0)
            return false;
        workers = ready;
    }

    // Each block's address follows from its position alone, so rows may finish in any order. With
    // 10 columns of 8-byte blocks, row 2, column 3 lands at (2 * 10 + 3) * 8 = 184. The worker
    // index picks the private tables and must be below workers.
    ZELTParallelFor((uint64_t)rows, 1, workers, [&](uint64_t firstRow, uint64_t endRow, unsigned worker) {
        for (int64_t row = (int64_t)firstRow; row < (int64_t)endRow; ++row)
            for (int64_t column = 0; column < columns; ++column)
                encodeBlock(job, (int)(column * 4), (int)(row * 4),
                            job.destination + (uint64_t)(row * columns + column) * bytes, tables[worker],
                            searchTables[worker].get());
    });
    return true;
}
} // namespace

// Returns the compressed size in bytes, or 0 on failure. With a null source or destination it only
// reports the size, so a caller can size its buffer first. The failure returns all come before the
// first block is encoded and leave destination untouched.
uint32_t ETCCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                     int quality, uint32_t format, bool signedEAC, bool)
{
    if (!isETCFormat(format))
        return 0;
    const uint64_t W4 = roundUp4(width), H4 = roundUp4(height);
    // A 5 x 5 ETC2_RGBA image pads to 8 x 8, which is 4 blocks of 16 bytes, or 64 bytes.
    const uint64_t size = blockBytes(format) * (W4 / 4) * (H4 / 4);
    // The encoders take int coordinates, hence the side limits. These also reject sides so large
    // that the size product itself would wrap.
    if (size > UINT32_MAX || W4 > INT_MAX || H4 > INT_MAX)
        return 0;
    if (!source || !destination || width == 0 || height == 0)
        return (uint32_t)size;

    if (quality < 0 || quality > 5)
        return 0;
    if (quality <= 3 && signedEAC && !isEAC(format))
        return 0;
    // Has to follow the signedEAC test, which looks at the caller's own value: a colour format
    // with signedEAC set is refused at 2 but accepted at 4, and the colour path does not use the
    // flag.
    if (quality >= 4)
        quality -= 2;

    EncodeJob job;
    job.format = format;
    job.quality = quality;
    job.isSigned = signedEAC;
    job.width4 = (int)W4;
    job.height4 = (int)H4;
    job.destination = static_cast<uint8_t*>(destination);
    const uint64_t pixels = W4 * H4;
    const uint8_t* src = static_cast<const uint8_t*>(source);

    std::unique_ptr<uint8_t[]> colour, scratch, alpha, scratchAlpha;
    std::unique_ptr<uint16_t[]> red, green;
    std::unique_ptr<int[][8]> alphaTable;
    // The table comes from setupValtableAlpha and must be released by its matching function, so
    // the pointer carries that as its deleter.
    std::unique_ptr<int[], void (*)(int*)> valueTable(nullptr, clearUpValtableAlpha);

    if (!isEAC(format))
    {
        colour = allocate<uint8_t>(3 * pixels);
        scratch = allocate<uint8_t>(3 * pixels);
        if (!colour || !scratch)
            return 0;
        job.colour = colour.get();
        job.scratch = scratch.get();
        // Plain ETC2_RGB gets an alpha plane too, because the fast encoder is handed one for all
        // the ETC2 colour formats.
        if (format != eZELTPF_ETC1)
        {
            alpha = allocate<uint8_t>(pixels);
            if (!alpha)
                return 0;
            job.alpha = alpha.get();
        }
        if (format == eZELTPF_ETC2_RGBA)
        {
            alphaTable.reset(new (std::nothrow) int[256][8]);
            if (!alphaTable)
                return 0;
            setupAlphaTable(false, alphaTable.get());
            job.alphaTable = alphaTable.get();
        }
        if (format == eZELTPF_ETC2_RGB_A1)
        {
            scratchAlpha = allocate<uint8_t>(pixels);
            if (!scratchAlpha)
                return 0;
            job.scratchAlpha = scratchAlpha.get();
        }
        // Source pixels are tightly packed: 3 bytes for ETC1, 4 for the ETC2 colour formats. For
        // ETC2_RGB the fourth byte is skipped and alpha is set to 255.
        const int sourceChannels = format == eZELTPF_ETC1 ? 3 : 4;
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x)
            {
                const uint8_t* p = src + (y * width + x) * sourceChannels;
                // The source advances by width, the working plane by the padded W4. Mixing the two
                // strides would shear images whose width is not a multiple of 4.
                uint8_t* q = job.colour + 3 * (y * W4 + x);
                q[0] = p[0];
                q[1] = p[1];
                q[2] = p[2];
                if (format == eZELTPF_ETC2_RGBA)
                    job.alpha[y * W4 + x] = p[3];
                else if (format == eZELTPF_ETC2_RGB_A1)
                    job.alpha[y * W4 + x] = p[3] >= 128 ? 255 : 0;
                else if (format == eZELTPF_ETC2_RGB)
                    job.alpha[y * W4 + x] = 255;
            }
        pad(job.colour, 3, width, height, W4, H4);
        if (job.alpha)
            pad(job.alpha, 1, width, height, W4, H4);
    }
    else
    {
        const bool rg = format == eZELTPF_EAC_RG11;
        red = allocate<uint16_t>(pixels);
        if (rg)
            green = allocate<uint16_t>(pixels);
        if (!red || (rg && !green))
            return 0;
        job.red = red.get();
        job.green = green.get();
        // Flipping the top bit maps signed samples to unsigned ones in the same order: -32768
        // becomes 0, 0 becomes 32768 and 32767 becomes 65535.
        const uint16_t flip = signedEAC ? 0x8000 : 0;
        const int sourceBytes = rg ? 4 : 2;
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x)
            {
                const uint8_t* p = src + (y * width + x) * sourceBytes;
                job.red[y * W4 + x] = load16(p) ^ flip;
                if (rg)
                    job.green[y * W4 + x] = load16(p + 2) ^ flip;
            }
        pad(job.red, 1, width, height, W4, H4);
        if (rg)
            pad(job.green, 1, width, height, W4, H4);
        valueTable.reset(setupValtableAlpha(signedEAC));
        if (!valueTable)
            return 0;
        job.valueTable = valueTable.get();
    }

    if (!encodeRows(job))
        return 0;
    return (uint32_t)size;
}

// Returns the uncompressed size, or 0 on failure, and only reports it when a pointer is null. The
// source length is not passed in, so the caller must supply every block of the padded image.
uint32_t ETCDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       uint32_t format, bool signedEAC, bool)
{
    uint64_t channels = 0, channelBytes = 1;
    switch (format)
    {
    case eZELTPF_ETC1: channels = 3; break;
    case eZELTPF_ETC2_RGB:
    case eZELTPF_ETC2_RGBA:
    case eZELTPF_ETC2_RGB_A1: channels = 4; break;
    case eZELTPF_EAC_R11:
        channels = 1;
        channelBytes = 2;
        break;
    case eZELTPF_EAC_RG11:
        channels = 2;
        channelBytes = 2;
        break;
    default: return 0;
    }
    const uint64_t size = channels * channelBytes * width * height;
    const uint64_t W4 = roundUp4(width), H4 = roundUp4(height);
    // The block decoders take int coordinates. With both padded sides inside int, the size product
    // above cannot have wrapped 64 bits.
    if (size > UINT32_MAX || W4 > INT_MAX || H4 > INT_MAX)
        return 0;
    if (!source || !destination || size == 0)
        return (uint32_t)size;

    const uint64_t pixels = W4 * H4;
    const int w4 = (int)W4;
    std::unique_ptr<uint8_t[]> colour, alpha;
    std::unique_ptr<uint16_t[]> red, green;
    std::unique_ptr<int[][8]> alphaTable;
    if (!isEAC(format))
    {
        colour = allocate<uint8_t>(3 * pixels);
        if (format != eZELTPF_ETC1)
            alpha = allocate<uint8_t>(pixels);
        if (!colour || (format != eZELTPF_ETC1 && !alpha))
            return 0;
        if (format == eZELTPF_ETC2_RGBA)
        {
            alphaTable.reset(new (std::nothrow) int[256][8]);
            if (!alphaTable)
                return 0;
            setupAlphaTable(false, alphaTable.get());
        }
    }
    else
    {
        red = allocate<uint16_t>(pixels);
        if (format == eZELTPF_EAC_RG11)
            green = allocate<uint16_t>(pixels);
        if (!red || (format == eZELTPF_EAC_RG11 && !green))
            return 0;
    }

    const uint8_t* in = static_cast<const uint8_t*>(source);
    // Blocks are read in the raster order encodeRows lays them out in. Each case must advance in
    // by the format's full block size, or all later blocks are misread.
    for (int y = 0; y < (int)H4; y += 4)
        for (int x = 0; x < w4; x += 4)
        {
            switch (format)
            {
            case eZELTPF_ETC2_RGBA:
                // The alpha half comes first in the block. The colour half then decodes through
                // the shared case below.
                decompressBlockAlpha(in, alpha.get(), w4, (int)H4, x, y, alphaTable.get());
                in += 8;
                // fall through
            case eZELTPF_ETC1:
            // ETC1 goes through the ETC2 decoder, which works because ETC2 is a superset that
            // decodes valid ETC1 blocks unchanged.
            case eZELTPF_ETC2_RGB:
                decompressBlockETC2(loadWord(in), loadWord(in + 4), colour.get(), w4, x, y);
                in += 8;
                break;
            case eZELTPF_ETC2_RGB_A1:
                // Colour and the one-bit alpha come from the same 8 bytes, so both planes are
                // filled together.
                decompressBlockETC21BitAlpha(loadWord(in), loadWord(in + 4), colour.get(), alpha.get(), w4, x, y);
                in += 8;
                break;
            case eZELTPF_EAC_R11:
                decompressBlockAlpha16bit(in, red.get(), w4, (int)H4, x, y, signedEAC);
                in += 8;
                break;
            default:
                decompressBlockAlpha16bit(in, red.get(), w4, (int)H4, x, y, signedEAC);
                decompressBlockAlpha16bit(in + 8, green.get(), w4, (int)H4, x, y, signedEAC);
                in += 16;
                break;
            }
        }

    uint8_t* out = static_cast<uint8_t*>(destination);
    // The same XOR that ETCCompress applies undoes itself, turning the decoders' unsigned samples
    // back into signed ones.
    const uint16_t flip = signedEAC ? 0x8000 : 0;
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
        {
            // Indexes the padded planes while out advances through packed pixels, which drops the
            // padding columns and rows.
            const uint64_t at = y * W4 + x;
            switch (format)
            {
            case eZELTPF_ETC1:
                memcpy(out, colour.get() + 3 * at, 3);
                out += 3;
                break;
            case eZELTPF_ETC2_RGB:
            case eZELTPF_ETC2_RGBA:
            case eZELTPF_ETC2_RGB_A1:
                memcpy(out, colour.get() + 3 * at, 3);
                // ETC2_RGB must not read alpha here: its decode case never writes that plane, so
                // the contents are uninitialised.
                out[3] = format == eZELTPF_ETC2_RGB ? 255 : alpha[at];
                out += 4;
                break;
            case eZELTPF_EAC_R11:
                store16(out, red[at] ^ flip);
                out += 2;
                break;
            default:
                store16(out, red[at] ^ flip);
                store16(out + 2, green[at] ^ flip);
                out += 4;
                break;
            }
        }
    return (uint32_t)size;
}

// Returns true only when image has been replaced by a wider copy. The old buffer is then freed, so
// it must have come from malloc, and the caller owns the new one. On false the caller still owns
// the unchanged image. The expanded sizes are set even on failure, so the result has to be checked
// before using them.
bool expandToWidthDivByFour(uint8_t*& image, int width, int height, int& expandedWidth, int& expandedHeight,
                            int bitrate)
{
    if (width % 4 == 0)
    {
        printf("Image already of even width\n");
        expandedWidth = width;
        expandedHeight = height;
        return false;
    }
    // Multiples of 4 have already returned, so this is a true round-up: 5 and 7 both give 8.
    expandedWidth = (width / 4) * 4 + 4;
    expandedHeight = height;
    if (width < 0 || height < 0 || bitrate <= 0 || bitrate % 8 != 0)
        return false;
    // bitrate counts bits per channel for three channels: 8 gives 3 bytes a pixel, 16 gives 6.
    const uint64_t pixelBytes = 3 * (uint64_t)bitrate / 8;
    const uint64_t rowBytes = pixelBytes * (uint64_t)expandedWidth;
    uint8_t* expanded = static_cast<uint8_t*>(malloc(rowBytes * (uint64_t)height));
    if (!expanded)
    {
        printf("Could not allocate memory to expand width\n");
        return false;
    }
    for (uint64_t y = 0; y < (uint64_t)height; ++y)
    {
        uint8_t* row = expanded + y * rowBytes;
        memcpy(row, image + y * pixelBytes * (uint64_t)width, pixelBytes * (uint64_t)width);
        // Repeats the single last column, unlike pad, which repeats the last few. Width is at
        // least 1 here because 0 left at the first test.
        for (uint64_t x = (uint64_t)width; x < (uint64_t)expandedWidth; ++x)
            memcpy(row + x * pixelBytes, row + ((uint64_t)width - 1) * pixelBytes, pixelBytes);
    }
    // The old image is released only after all its rows are copied, since the loop above still
    // reads from it.
    free(image);
    image = expanded;
    return true;
}
} // namespace zeltexture
