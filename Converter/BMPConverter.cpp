/*
 * Decodes BMP streams into tightly packed, top-down pixels of four bytes (red, green, blue, alpha)
 * and writes such buffers back as 32-bit BMP. LoadBMP reads the file header, uses the size field
 * of the next header to pick a layout, allocates the pixel buffer and hands it to
 * ReadColoursCorev1 or ReadColoursInfo. Those take palette or masks from the current stream
 * position, then seek to the pixel-data offset for the rows. The buffer belongs to LoadBMP until
 * everything has succeeded; only then does it pass to the caller.
 */
#include "BMPConverter.h"

#include "ZELBitmap.h"

#include <cstring>
#include <new>

namespace
{
const uint32_t kBMPFileHeaderSize = 14;
const uint32_t kBMPInfoHeaderSize = 40;

uint16_t GetLE16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t* p)
{
    // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would
    // not fit after shifting by 24.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

bool ReadBytes(FILE* file, void* dst, size_t n) { return fread(dst, 1, n, file) == n; }

// Size of the open file in bytes, or -1; the read position is kept.
int64_t FileSizeOf(FILE* file)
{
    long pos = ftell(file);
    if (pos < 0 || fseek(file, 0, SEEK_END) != 0)
        return -1;
    long end = ftell(file);
    if (fseek(file, pos, SEEK_SET) != 0)
        return -1;
    return end;
}

struct Palette
{
    // Kept as red, green, blue like the output pixels, not in file order.
    uint8_t rgb[256][3];
    uint32_t count;
};

// Reads `count` entries of `entrySize` bytes (blue, green, red[, unused]).
bool ReadPalette(FILE* file, uint32_t count, uint32_t entrySize, Palette& palette)
{
    palette.count = 0;
    // The table holds 256 entries, and count can come straight from the file's coloursUsed field.
    if (count > 256)
        return false;
    uint8_t entry[4];
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!ReadBytes(file, entry, entrySize))
            return false;
        palette.rgb[i][0] = entry[2];
        palette.rgb[i][1] = entry[1];
        palette.rgb[i][2] = entry[0];
    }
    palette.count = count;
    return true;
}

// Writes one opaque pixel. An index past the palette gives black instead of reading unset entries:
// with 10 colours loaded, index 12 becomes 0, 0, 0, 255.
void SetPalettePixel(uint8_t* px, const Palette& palette, uint32_t index)
{
    if (index < palette.count)
    {
        px[0] = palette.rgb[index][0];
        px[1] = palette.rgb[index][1];
        px[2] = palette.rgb[index][2];
    }
    else
    {
        px[0] = px[1] = px[2] = 0;
    }
    px[3] = 255;
}

// One channel of a bit-field pixel layout.
struct MaskChannel
{
    uint32_t mask;
    uint32_t shift;
    uint64_t maximum; // 2^width - 1 of the contiguous bits from the lowest set bit
};

// Measures the lowest run of set bits. For 0x03E0 the shift is 5, the width 5 and the maximum 31.
MaskChannel MakeChannel(uint32_t mask)
{
    MaskChannel c = {mask, 0, 1};
    // Without this exit the search below would find no set bit and shift past 31.
    if (mask == 0)
        return c;
    while (((mask >> c.shift) & 1u) == 0)
        ++c.shift;
    uint32_t width = 0;
    // The bound is tested first because shifting a 32-bit value by 32 is undefined; 0xFFFFFFFF
    // stops here with width 32.
    while (c.shift + width < 32 && ((mask >> (c.shift + width)) & 1u))
        ++width;
    c.maximum = (1ull << width) - 1;
    return c;
}

// Scales a field to 0..255, rounding down: in mask 0x7C00 a value of 16 gives 16 * 255 / 31 = 131.
// A channel without a mask gives absent.
uint8_t ExtractChannel(uint32_t pixel, const MaskChannel& c, uint8_t absent)
{
    if (c.mask == 0)
        return absent;
    uint64_t v = ((uint64_t)(pixel & c.mask) >> c.shift) * 255 / c.maximum;
    // A mask with gaps can exceed the maximum of its lowest run: mask 0x5 has maximum 1, so 5
    // gives 1275 and is cut to 255.
    return (uint8_t)(v > 255 ? 255 : v);
}

struct BitFields
{
    MaskChannel red, green, blue, alpha;
};

BitFields MakeBitFields(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    BitFields f = {MakeChannel(r), MakeChannel(g), MakeChannel(b), MakeChannel(a)};
    return f;
}

void SetBitFieldPixel(uint8_t* px, uint32_t pixel, const BitFields& f)
{
    px[0] = ExtractChannel(pixel, f.red, 0);
    px[1] = ExtractChannel(pixel, f.green, 0);
    px[2] = ExtractChannel(pixel, f.blue, 0);
    px[3] = ExtractChannel(pixel, f.alpha, 255);
}

// How the rows of an uncompressed picture are stored.
struct RowLayout
{
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    bool topDown;
    bool alphaByte;      // 32 bits: fourth byte is alpha, no masks
    // Not owned. Must be set for 16 bits, and for 32 bits unless alphaByte is true.
    const BitFields* fields; // 16 and 32 bits with masks
};

void DecodeRow(const uint8_t* src, uint8_t* dst, const RowLayout& layout, const Palette& palette)
{
    for (uint32_t x = 0; x < layout.width; ++x)
    {
        uint8_t* px = dst + 4ull * x;
        switch (layout.bitsPerPixel)
        {
        case 1:
            // The leftmost pixel is the highest bit: x = 10 takes bit 5 of byte 1.
            SetPalettePixel(px, palette, (src[x >> 3] >> (7 - (x & 7))) & 1u);
            break;
        case 4:
            SetPalettePixel(px, palette, (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4));
            break;
        case 8:
            SetPalettePixel(px, palette, src[x]);
            break;
        case 16:
            SetBitFieldPixel(px, GetLE16(src + 2ull * x), *layout.fields);
            break;
        case 24:
            px[0] = src[3ull * x + 2];
            px[1] = src[3ull * x + 1];
            px[2] = src[3ull * x];
            px[3] = 255;
            break;
        case 32:
            if (layout.alphaByte)
            {
                px[0] = src[4ull * x + 2];
                px[1] = src[4ull * x + 1];
                px[2] = src[4ull * x];
                px[3] = src[4ull * x + 3];
            }
            else
            {
                SetBitFieldPixel(px, GetLE32(src + 4ull * x), *layout.fields);
            }
            break;
        }
    }
}

// Reads the uncompressed rows at the pixel-data offset; every row must lie
// inside the file.
bool ReadUncompressedRows(FILE* file, uint8_t* data, const RowLayout& layout, const Palette& palette,
                          const BMPFileHeader& fileHeader)
{
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits need 9 bytes and occupy 12.
    uint64_t rowBytes = (((uint64_t)layout.width * layout.bitsPerPixel + 7) / 8 + 3) & ~3ull;
    int64_t fileSize = FileSizeOf(file);
    // The offset is tested before the subtraction, which would otherwise wrap. Passing also means
    // the offset fits the long used for seeking, and no row is allocated for dimensions the file
    // cannot fill.
    if (fileSize < 0 || fileHeader.dataOffset > (uint64_t)fileSize ||
        rowBytes * layout.height > (uint64_t)fileSize - fileHeader.dataOffset)
        return false;
    if (fseek(file, (long)fileHeader.dataOffset, SEEK_SET) != 0)
        return false;
    uint8_t* row = new (std::nothrow) uint8_t[rowBytes];
    if (!row)
        return false;
    bool ok = true;
    for (uint32_t r = 0; r < layout.height && ok; ++r)
    {
        ok = ReadBytes(file, row, (size_t)rowBytes);
        if (ok)
        {
            // In a bottom-up file the first stored row is the lowest: with height 4, r = 0 goes to
            // y = 3.
            uint32_t y = layout.topDown ? r : layout.height - 1 - r;
            DecodeRow(row, data + 4ull * layout.width * y, layout, palette);
        }
    }
    delete[] row;
    return ok;
}

// Run-length decoding (RLE8 or RLE4) of a bottom-up picture; rows are
// reversed afterwards so the result is top-down.
bool ReadRunLengthRows(FILE* file, uint8_t* data, uint32_t width, uint32_t height, bool rle4,
                       const Palette& palette, const BMPFileHeader& fileHeader)
{
    if (fseek(file, (long)fileHeader.dataOffset, SEEK_SET) != 0)
        return false;
    const uint64_t pixelCount = (uint64_t)width * height;
    // Delta moves and early ends of a line or picture leave pixels unwritten; those stay opaque
    // black.
    for (uint64_t i = 0; i < pixelCount; ++i)
    {
        uint8_t* px = data + 4 * i;
        px[0] = px[1] = px[2] = 0;
        px[3] = 255;
    }

    // Both count in file order, so the picture lies upside down in data until the swap at the end.
    uint64_t row = 0;
    uint64_t col = 0;
    auto put = [&](uint32_t index) {
        uint64_t pos = row * width + col;
        // Keeps a run that overshoots the picture from writing past data.
        if (pos < pixelCount)
            SetPalettePixel(data + 4 * pos, palette, index);
        ++col;
    };

    uint8_t pair[2];
    // A break inside the switch leaves only the switch, so its cases stop the loop through this
    // flag.
    bool ended = false;
    while (!ended)
    {
        if (!ReadBytes(file, pair, 2))
            return false;
        // Encoded run of pair[0] pixels. In RLE4 the halves of pair[1] alternate, high half first:
        // 5, 0x12 gives indexes 1, 2, 1, 2, 1.
        if (pair[0] > 0)
        {
            if (row >= height)
                break;
            for (uint32_t i = 0; i < pair[0]; ++i)
                put(rle4 ? ((i & 1) ? (pair[1] & 0x0Fu) : (uint32_t)(pair[1] >> 4)) : pair[1]);
            continue;
        }
        switch (pair[1])
        {
        case 0: // end of line
            ++row;
            col = 0;
            if (row >= height)
                ended = true;
            break;
        case 1: // end of picture
            ended = true;
            break;
        case 2: // delta
        {
            uint8_t delta[2];
            if (!ReadBytes(file, delta, 2))
                return false;
            // A move past the right edge carries into the row: with width 10 and col 8, a delta of
            // 5, 1 gives col 3 two rows on.
            col += delta[0];
            row += delta[1] + col / width;
            col %= width;
            break;
        }
        default: // absolute run
        {
            uint32_t count = pair[1];
            // RLE4 packs two pixels per byte, and the file pads runs to an even byte count: 5
            // pixels take 5 + 1 bytes in RLE8, 3 + 1 in RLE4. The largest case, 255 + 1, just
            // fills run.
            uint32_t bytes = rle4 ? (count + 1) / 2 : count;
            uint8_t run[256];
            if (!ReadBytes(file, run, bytes + (bytes & 1)))
                return false;
            if (row >= height)
            {
                ended = true;
                break;
            }
            for (uint32_t i = 0; i < count; ++i)
                put(rle4 ? ((i & 1) ? (run[i / 2] & 0x0Fu) : (uint32_t)(run[i / 2] >> 4)) : run[i]);
            break;
        }
        }
    }

    const uint64_t rowBytes = 4ull * width;
    uint8_t* tmp = new (std::nothrow) uint8_t[rowBytes];
    if (!tmp)
        return false;
    for (uint32_t i = 0; i < height / 2; ++i)
    {
        uint8_t* a = data + rowBytes * i;
        uint8_t* b = data + rowBytes * (height - 1 - i);
        memcpy(tmp, a, rowBytes);
        memcpy(a, b, rowBytes);
        memcpy(b, tmp, rowBytes);
    }
    delete[] tmp;
    return true;
}

// Fields are picked out by offset because the file packs them without gaps: fileSize sits at
// offset 2, where the struct's alignment would normally leave padding.
void ParseFileHeader(const uint8_t* raw, BMPFileHeader& h)
{
    h.signature[0] = raw[0];
    h.signature[1] = raw[1];
    h.fileSize = GetLE32(raw + 2);
    h.reserved1 = GetLE16(raw + 6);
    h.reserved2 = GetLE16(raw + 8);
    h.dataOffset = GetLE32(raw + 10);
}

void ParseInfoHeader(const uint8_t* raw, uint32_t size, BMPInfoHeaderv5& h)
{
    // Masks and extra bytes that a shorter header lacks stay zero.
    memset(&h, 0, sizeof(h));
    h.headerSize = GetLE32(raw);
    h.width = (int32_t)GetLE32(raw + 4);
    h.height = (int32_t)GetLE32(raw + 8);
    h.planes = GetLE16(raw + 12);
    h.bitsPerPixel = GetLE16(raw + 14);
    h.compression = GetLE32(raw + 16);
    h.imageSize = GetLE32(raw + 20);
    h.xPixelsPerMetre = (int32_t)GetLE32(raw + 24);
    h.yPixelsPerMetre = (int32_t)GetLE32(raw + 28);
    h.coloursUsed = GetLE32(raw + 32);
    h.importantColours = GetLE32(raw + 36);
    if (size >= 52)
    {
        h.redMask = GetLE32(raw + 40);
        h.greenMask = GetLE32(raw + 44);
        h.blueMask = GetLE32(raw + 48);
    }
    if (size >= 56)
        h.alphaMask = GetLE32(raw + 52);
    if (size > 56)
        memcpy(h.extra, raw + 56, size - 56);
}
} // namespace

bool CheckIsBMP(const char* path)
{
    uint8_t sig[2];
    return ZELReadFileStart(path, sig, 2) && sig[0] == 'B' && sig[1] == 'M';
}

// Expects the stream right behind the info header. data must hold 4 * width * |height| bytes and
// stays the caller's, even on failure. header can change: masks stored behind a 40-byte header are
// filled in.
bool ReadColoursInfo(FILE* file, uint8_t* data, BMPInfoHeaderv5& header, BMPFileHeader& fileHeader)
{
    const uint32_t bits = header.bitsPerPixel;
    const uint32_t width = (uint32_t)header.width;
    // Widening before the negation matters for -2147483648, whose positive value does not fit
    // int32_t.
    const uint32_t height = (uint32_t)(header.height < 0 ? -(int64_t)header.height : header.height);
    uint32_t paletteSize = header.coloursUsed;
    if (paletteSize == 0 && bits <= 8)
        paletteSize = 1u << bits;

    Palette palette;
    palette.count = 0;

    if (header.compression == 1 || header.compression == 2)
    {
        const bool rle4 = header.compression == 2;
        // The run-length decoder assumes bottom-up rows, so a negative height is refused, as is a
        // depth that does not match the scheme.
        if (header.height < 0 || bits != (rle4 ? 4u : 8u))
            return false;
        if (!ReadPalette(file, paletteSize, 4, palette))
            return false;
        return ReadRunLengthRows(file, data, width, height, rle4, palette, fileHeader);
    }

    RowLayout layout = {width, height, bits, header.height < 0, false, nullptr};
    BitFields fields;
    switch (bits)
    {
    case 1:
        if (!ReadPalette(file, 2, 4, palette))
            return false;
        break;
    case 4:
    case 8:
        if (!ReadPalette(file, paletteSize, 4, palette))
            return false;
        break;
    case 16:
    case 32:
        if (header.compression == 0)
        {
            // fields stays unset here; DecodeRow does not read it when alphaByte is true.
            if (bits == 32)
                layout.alphaByte = true;
            else
                fields = MakeBitFields(0x7C00, 0x03E0, 0x001F, 0);
        }
        else if (header.compression == 3 || (bits == 32 && header.compression == 6))
        {
            uint32_t alphaMask = header.headerSize >= 56 ? header.alphaMask : 0;
            // A 40-byte header has no room for masks, so they follow it in the stream: three for
            // type 3, four for type 6. Longer headers delivered theirs through ParseInfoHeader.
            if (header.headerSize == kBMPInfoHeaderSize)
            {
                uint8_t masks[16];
                const bool withAlpha = header.compression == 6;
                if (!ReadBytes(file, masks, withAlpha ? 16 : 12))
                    return false;
                header.redMask = GetLE32(masks);
                header.greenMask = GetLE32(masks + 4);
                header.blueMask = GetLE32(masks + 8);
                if (withAlpha)
                    alphaMask = header.alphaMask = GetLE32(masks + 12);
            }
            fields = MakeBitFields(header.redMask, header.greenMask, header.blueMask, alphaMask);
        }
        else
        {
            return false;
        }
        // Points at a local, which is still alive while ReadUncompressedRows runs below.
        layout.fields = &fields;
        break;
    case 24:
        break;
    default:
        return false;
    }
    return ReadUncompressedRows(file, data, layout, palette, fileHeader);
}

// Core palettes have three bytes per entry and the full 1 << bits entries. The dimensions are
// unsigned, so rows are taken as bottom-up.
bool ReadColoursCorev1(FILE* file, uint8_t* data, const BMPCoreHeader1& header, BMPFileHeader& fileHeader)
{
    const uint32_t bits = header.bitsPerPixel;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return false;
    Palette palette;
    palette.count = 0;
    if (bits <= 8 && !ReadPalette(file, 1u << bits, 3, palette))
        return false;
    RowLayout layout = {header.width, header.height, bits, false, false, nullptr};
    return ReadUncompressedRows(file, data, layout, palette, fileHeader);
}

bool LoadBMP(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    const bool ok = LoadBMP(file, data, width, height);
    fclose(file);
    return ok;
}

// Leaves the stream open. On success data is a new[] buffer that the caller must release with
// delete[]; on failure the three outputs are untouched.
bool LoadBMP(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height)
{
    if (!file)
        return false;

    uint8_t raw[124];
    BMPFileHeader fileHeader;
    // Reads 4 bytes beyond the file header to learn the next header's size, then steps back so
    // that header is read whole.
    bool ok = ReadBytes(file, raw, kBMPFileHeaderSize + 4) && fseek(file, -4, SEEK_CUR) == 0;
    uint8_t* pixels = nullptr;
    if (ok)
    {
        ParseFileHeader(raw, fileHeader);
        const uint32_t headerSize = GetLE32(raw + kBMPFileHeaderSize);
        uint32_t w = 0;
        uint32_t h = 0;
        if (headerSize == 12)
        {
            BMPCoreHeader1 core;
            ok = ReadBytes(file, raw, 12);
            if (ok)
            {
                core.headerSize = GetLE32(raw);
                core.width = GetLE16(raw + 4);
                core.height = GetLE16(raw + 6);
                core.planes = GetLE16(raw + 8);
                core.bitsPerPixel = GetLE16(raw + 10);
                w = core.width;
                h = core.height;
                uint64_t bytes = ZELPictureBufferSize(w, h);
                pixels = bytes ? new (std::nothrow) uint8_t[bytes] : nullptr;
                ok = pixels && ReadColoursCorev1(file, pixels, core, fileHeader);
            }
        }
        else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124)
        {
            BMPInfoHeaderv5 info;
            ok = ReadBytes(file, raw, headerSize);
            if (ok)
            {
                ParseInfoHeader(raw, headerSize, info);
                int64_t signedHeight = info.height;
                // A negative width becomes 0, while a negative height is valid and marks top-down
                // rows.
                w = info.width > 0 ? (uint32_t)info.width : 0;
                h = (uint32_t)(signedHeight < 0 ? -signedHeight : signedHeight);
                uint64_t bytes = ZELPictureBufferSize(w, h);
                pixels = bytes ? new (std::nothrow) uint8_t[bytes] : nullptr;
                ok = pixels && ReadColoursInfo(file, pixels, info, fileHeader);
            }
        }
        else
        {
            ok = false; // OS/2 version 2 and unknown headers
        }
        if (ok)
        {
            data = pixels;
            width = w;
            height = h;
            // Hands the buffer over; otherwise the delete[] below would free what data now points
            // to.
            pixels = nullptr;
        }
    }
    delete[] pixels;
    return ok;
}

// Writes both headers, then bottom-up rows. LoadBMP restores the alpha as well, because it treats
// 32 bits without masks as having an alpha byte.
bool SaveBMP(const char* path, const uint8_t* data, uint32_t width, uint32_t height)
{
    if (!data || width == 0 || height == 0)
        return false;
    const uint64_t imageBytes = 4ull * width * height;
    const uint32_t headersSize = kBMPFileHeaderSize + kBMPInfoHeaderSize;
    // The format stores sizes in 32 bits and the sides as signed values. The side limits also
    // ensure that the 64-bit product did not wrap.
    if (imageBytes + headersSize > 0xFFFFFFFFull || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return false;
    FILE* file = fopen(path, "wb");
    if (!file)
        return false;

    uint8_t headers[kBMPFileHeaderSize + kBMPInfoHeaderSize] = {};
    headers[0] = 'B';
    headers[1] = 'M';
    PutLE32(headers + 2, (uint32_t)(headersSize + imageBytes));
    PutLE32(headers + 10, headersSize);
    uint8_t* info = headers + kBMPFileHeaderSize;
    PutLE32(info, kBMPInfoHeaderSize);
    PutLE32(info + 4, width);
    PutLE32(info + 8, height);
    PutLE16(info + 12, 1);
    PutLE16(info + 14, 32);
    PutLE32(info + 16, 0);
    PutLE32(info + 20, (uint32_t)imageBytes);
    PutLE32(info + 24, 2560);
    PutLE32(info + 28, 2560);

    bool ok = fwrite(headers, 1, sizeof(headers), file) == sizeof(headers);
    // Four bytes per pixel make a row a multiple of 4 already, so no padding is written.
    const size_t rowBytes = 4ull * width;
    uint8_t* row = ok ? new (std::nothrow) uint8_t[rowBytes] : nullptr;
    ok = ok && row;
    for (uint32_t r = 0; ok && r < height; ++r)
    {
        const uint8_t* src = data + rowBytes * (height - 1 - r);
        for (uint32_t x = 0; x < width; ++x)
        {
            row[4 * x] = src[4 * x + 2];
            row[4 * x + 1] = src[4 * x + 1];
            row[4 * x + 2] = src[4 * x];
            row[4 * x + 3] = src[4 * x + 3];
        }
        ok = fwrite(row, 1, rowBytes, file) == rowBytes;
    }
    delete[] row;
    return ZELFinishPictureFile(file, path, ok);
}
