/*
 * Decodes ZELTC-I and ETC1 data into RGBA bytes, returning the compressed size in bytes, or 0 when
 * the arguments are rejected or memory runs out. The ZELTC-I path walks the block grid and, for
 * each block, fetches it with its left, upper and upper-left neighbours, wrapping at the edges,
 * then blends their colours over the area between the four centres. The ETC1 path decodes each
 * block by itself and clips it to the picture. No state is kept between calls.
 */
#include "ZELTDecompress.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// Both masks apply to the first four block bytes read as a little-endian word, so they test bits 1
// and 0 of byte 3.
const uint32_t ETC_DIFF = 0x2000000;
const uint32_t ETC_FLIP = 0x1000000;

namespace
{
// ---- ZELTC-I ----------------------------------------------------------------

struct ZELTCWord
{
    uint32_t modulationData;
    uint32_t colourData;
};

// Holds working-precision colours as well as finished pixels. Finished ones are copied out as four
// raw bytes, so the member order is the output byte order.
struct Pixel32
{
    uint8_t red, green, blue, alpha;
};

struct Pixel128S
{
    int32_t red, green, blue, alpha;
};

// Weight of colour B (in eighths) of a stored 2-bit code.
const int32_t kModulationWeight[4] = {0, 3, 5, 8};

// Assembling from single bytes gives the same value on any host and needs no alignment of the
// input.
uint32_t readLE32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

ZELTCWord fetchWord(const uint8_t* data, uint64_t index)
{
    const uint8_t* p = data + index * 8;
    return {readLE32(p), readLE32(p + 4)};
}

uint8_t widen4(uint32_t v)
{
    // Repeating the top bit below the others stretches 0-15 over the full 0-31: 15 becomes 31 and
    // 8 becomes 17.
    return (uint8_t)((v << 1) | (v >> 3));
}

uint8_t widen3(uint32_t v)
{
    return (uint8_t)((v << 2) | (v >> 1));
}

// Colours at working precision (red, green, blue 0-31, alpha 0-15).
Pixel32 getColourA(uint32_t w)
{
    // Bit 15 marks an opaque colour. Bit 0 is left out of blue because it is the block's
    // modulation mode flag, so blue has one bit less here than in colour B.
    if (w & 0x8000u)
        return {(uint8_t)((w >> 10) & 31), (uint8_t)((w >> 5) & 31), widen4((w >> 1) & 15), 15};
    // Three alpha bits doubled reach at most 14, so 15 occurs only for opaque colours.
    return {widen4((w >> 8) & 15), widen4((w >> 4) & 15), widen3((w >> 1) & 7), (uint8_t)(((w >> 12) & 7) << 1)};
}

Pixel32 getColourB(uint32_t w)
{
    if (w & 0x80000000u)
        return {(uint8_t)((w >> 26) & 31), (uint8_t)((w >> 21) & 31), (uint8_t)((w >> 16) & 31), 15};
    return {widen4((w >> 24) & 15), widen4((w >> 20) & 15), widen4((w >> 16) & 15), (uint8_t)(((w >> 28) & 7) << 1)};
}

// Tables of the four blocks of an area, indexed [x][y].
typedef int32_t AreaTable[16][8];

// Writes one block's modulation values (4 bpp: weights, 14 meaning weight 4
// with alpha 0; 2 bpp: codes) and, at 2 bpp, its interpolation mode: 0 direct,
// 1 horizontal and vertical, 2 horizontal only, 3 vertical only.
void unpackModulations(const ZELTCWord& word, int offsetX, int offsetY, AreaTable& values, AreaTable& modes,
                       int bitsPerPixel)
{
    const uint32_t mod = word.modulationData;
    const bool modeBit = (word.colourData & 1) != 0;
    if (bitsPerPixel == 4)
    {
        static const int32_t standard[4] = {0, 3, 5, 8};
        // The 14 is weight 4 plus a marker of 10, which zeltcGetDecompressedPixels takes off
        // again. Real weights end at 8, so the two cannot be confused.
        static const int32_t punchThrough[4] = {0, 4, 14, 8};
        const int32_t* table = modeBit ? punchThrough : standard;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                values[offsetX + x][offsetY + y] = table[(mod >> (2 * (4 * y + x))) & 3];
                modes[offsetX + x][offsetY + y] = modeBit ? 1 : 0;
            }
        return;
    }
    if (!modeBit)
    {
        // One bit per pixel: codes 3 and 0 stand for weights 8 and 0, pure colour B or pure colour
        // A.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
            {
                values[offsetX + x][offsetY + y] = ((mod >> (8 * y + x)) & 1) ? 3 : 0;
                modes[offsetX + x][offsetY + y] = 0;
            }
        return;
    }
    // Bit 0 belongs to the code of pixel (0, 0) and bit 20 to that of pixel (4, 2); both double as
    // mode selectors.
    const int32_t mode = (mod & 1) ? (((mod >> 20) & 1) ? 3 : 2) : 1;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
        {
            int32_t code = 0;
            // Only pixels with even x + y have a stored code, four codes to a row: (3, 1) sits at
            // bits 10 and 11. The others hold a 0 that the decoder replaces with an average of
            // neighbours.
            if (((x + y) & 1) == 0)
                code = (int32_t)((mod >> (8 * y + 2 * (x >> 1))) & 3);
            values[offsetX + x][offsetY + y] = code;
            modes[offsetX + x][offsetY + y] = mode;
        }
    // These two pixels lost their low bit to the mode, so the high bit alone picks code 0 or 3. In
    // mode 1 bit 20 is not a selector of direction, and (4, 2) must keep its full code.
    values[offsetX][offsetY] = (mod & 2) ? 3 : 0;
    if (mode != 1)
        values[offsetX + 4][offsetY + 2] = ((mod >> 21) & 1) ? 3 : 0;
}

// Bilinear colours of the area between the centres of P (top left), Q, R and S.
void interpolateColours(Pixel32 P, Pixel32 Q, Pixel32 R, Pixel32 S, Pixel128S* out, int bitsPerPixel)
{
    const int32_t W = bitsPerPixel == 2 ? 8 : 4;
    for (int32_t ay = 0; ay < 4; ++ay)
        for (int32_t ax = 0; ax < W; ++ax)
        {
            // The four weights add up to 4 * W, 32 at 2 bpp and 16 at 4 bpp. At ax = ay = 0 only P
            // counts.
            const int32_t wp = (W - ax) * (4 - ay), wq = ax * (4 - ay), wr = (W - ax) * ay, ws = ax * ay;
            const int32_t s[4] = {wp * P.red + wq * Q.red + wr * R.red + ws * S.red,
                                  wp * P.green + wq * Q.green + wr * R.green + ws * S.green,
                                  wp * P.blue + wq * Q.blue + wr * R.blue + ws * S.blue,
                                  wp * P.alpha + wq * Q.alpha + wr * R.alpha + ws * S.alpha};
            Pixel128S& o = out[ay * W + ax];
            if (bitsPerPixel == 2)
            {
                // The shifts remove the weight sum and widen to 8 bits in one go. A full 31 gives
                // 31 * 32 = 992, then 248 + 7 = 255; a full alpha of 15 gives 480, then 240 + 15 =
                // 255.
                o.red = (s[0] >> 2) + (s[0] >> 7);
                o.green = (s[1] >> 2) + (s[1] >> 7);
                o.blue = (s[2] >> 2) + (s[2] >> 7);
                o.alpha = (s[3] >> 1) + (s[3] >> 5);
            }
            else
            {
                o.red = (s[0] >> 1) + (s[0] >> 6);
                o.green = (s[1] >> 1) + (s[1] >> 6);
                o.blue = (s[2] >> 1) + (s[2] >> 6);
                o.alpha = s[3] + (s[3] >> 4);
            }
        }
}

// Decodes the area between the centres of four blocks into block-size pixels.
void zeltcGetDecompressedPixels(const ZELTCWord& P, const ZELTCWord& Q, const ZELTCWord& R, const ZELTCWord& S,
                                Pixel32* out, int bitsPerPixel)
{
    const int W = bitsPerPixel == 2 ? 8 : 4;
    AreaTable values, modes;
    // The tables cover two by two blocks, and each block keeps its own mode, since neighbours may
    // differ.
    unpackModulations(P, 0, 0, values, modes, bitsPerPixel);
    unpackModulations(Q, W, 0, values, modes, bitsPerPixel);
    unpackModulations(R, 0, 4, values, modes, bitsPerPixel);
    unpackModulations(S, W, 4, values, modes, bitsPerPixel);

    Pixel128S colourA[32], colourB[32];
    interpolateColours(getColourA(P.colourData), getColourA(Q.colourData), getColourA(R.colourData),
                       getColourA(S.colourData), colourA, bitsPerPixel);
    interpolateColours(getColourB(P.colourData), getColourB(Q.colourData), getColourB(R.colourData),
                       getColourB(S.colourData), colourB, bitsPerPixel);

    for (int ay = 0; ay < 4; ++ay)
        for (int ax = 0; ax < W; ++ax)
        {
            // The area starts half a block into P. At 2 bpp px runs from 4 to 11 and py from 2 to
            // 5, so the neighbours read below stay inside the 16x8 table.
            const int px = ax + W / 2, py = ay + 2;
            int32_t mod;
            bool transparent = false;
            if (bitsPerPixel == 4)
            {
                mod = values[px][py];
                if (mod > 10)
                {
                    mod -= 10;
                    transparent = true;
                }
            }
            else
            {
                const int32_t mode = modes[px][py];
                // Block sides are even, so parity holds across block borders, and the direct
                // neighbours of an odd pixel carry real codes even when they lie in another block.
                // Weights 3, 5, 8 and 8 average to (24 + 2) / 4 = 6.
                if (mode == 0 || ((px + py) & 1) == 0)
                    mod = kModulationWeight[values[px][py]];
                else if (mode == 1)
                    mod = (kModulationWeight[values[px - 1][py]] + kModulationWeight[values[px + 1][py]] +
                           kModulationWeight[values[px][py - 1]] + kModulationWeight[values[px][py + 1]] + 2) /
                          4;
                else if (mode == 2)
                    mod = (kModulationWeight[values[px - 1][py]] + kModulationWeight[values[px + 1][py]] + 1) / 2;
                else
                    mod = (kModulationWeight[values[px][py - 1]] + kModulationWeight[values[px][py + 1]] + 1) / 2;
            }
            const Pixel128S& a = colourA[ay * W + ax];
            const Pixel128S& b = colourB[ay * W + ax];
            Pixel32& o = out[ay * W + ax];
            // Weight 0 gives colour A and 8 gives colour B. With A 255, B 0 and weight 3 the
            // result is 1275 / 8 = 159, rounded down.
            o.red = (uint8_t)((a.red * (8 - mod) + b.red * mod) / 8);
            o.green = (uint8_t)((a.green * (8 - mod) + b.green * mod) / 8);
            o.blue = (uint8_t)((a.blue * (8 - mod) + b.blue * mod) / 8);
            o.alpha = transparent ? 0 : (uint8_t)((a.alpha * (8 - mod) + b.alpha * mod) / 8);
        }
}

bool isPowerOfTwo(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// Morton index of block (x, y) in a grid whose sides are powers of two.
uint64_t mortonIndex(uint64_t blocksAcross, uint64_t blocksDown, uint64_t x, uint64_t y)
{
    // Only as many bits as the shorter side has are interleaved, y in the even places and x in the
    // odd ones; the rest of the longer coordinate goes on top. In an 8x2 grid block (5, 1) gives 3
    // from the interleaved bits plus 2 << 2, so 11.
    const uint64_t smaller = std::min(blocksAcross, blocksDown);
    uint32_t n = 0;
    while ((1ull << n) < smaller)
        ++n;
    uint64_t m = 0;
    for (uint32_t i = 0; i < n; ++i)
        m |= (((y >> i) & 1) << (2 * i)) | (((x >> i) & 1) << (2 * i + 1));
    const uint64_t longer = blocksDown < blocksAcross ? x : y;
    return m | ((longer >> n) << (2 * n));
}

// ---- ETC1 ---------------------------------------------------------------------

const int kETCModifiers[8][4] = {{2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
                                 {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183}};

// Needed because a base of 255 plus a modifier of 183 reaches 438, and a base of 0 can fall to
// -183.
uint8_t clampByte(int v)
{
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Decodes one block into 16 RGBA pixels, row-major.
void decodeETC1Block(const uint8_t* b, uint8_t out[16][4])
{
    const uint32_t word = readLE32(b);
    const bool diff = (word & ETC_DIFF) != 0;
    const bool flip = (word & ETC_FLIP) != 0;
    int base[2][3];
    for (int c = 0; c < 3; ++c)
    {
        if (diff)
        {
            const int v = b[c] >> 3;
            // Reads the low three bits as a signed number from -4 to 3: 7 becomes -1 and 4 becomes
            // -4.
            const int d = ((b[c] & 7) ^ 4) - 4;
            const int v2 = (v + d) & 31; // out-of-range sums are invalid ETC1; wrap
            base[0][c] = (v << 3) | (v >> 2);
            base[1][c] = (v2 << 3) | (v2 >> 2);
        }
        else
        {
            // Multiplying by 17 repeats the four bits in both halves of the byte, so 15 becomes
            // 255.
            base[0][c] = (b[c] >> 4) * 17;
            base[1][c] = (b[c] & 15) * 17;
        }
    }
    const int table[2] = {b[3] >> 5, (b[3] >> 2) & 7};
    // The selector bits are stored high byte first, unlike the little-endian read used for the
    // flags.
    const uint32_t msb = ((uint32_t)b[4] << 8) | b[5];
    const uint32_t lsb = ((uint32_t)b[6] << 8) | b[7];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // Selectors run down the columns while the output runs along the rows: pixel (2, 1)
            // uses bit 9 but lands in out[6].
            const int bit = 4 * x + y;
            const int index = (int)((((msb >> bit) & 1) << 1) | ((lsb >> bit) & 1));
            // With the flip bit the two halves lie one above the other, otherwise side by side.
            // The half picks both base colour and modifier row.
            const int sub = flip ? (y >= 2) : (x >= 2);
            const int modifier = kETCModifiers[table[sub]][index];
            uint8_t* o = out[4 * y + x];
            for (int c = 0; c < 3; ++c)
                o[c] = clampByte(base[sub][c] + modifier);
            o[3] = 255;
        }
}

// Decodes the blocks covering width x height pixels, writing only those pixels.
void ETCTextureDecompress(const uint8_t* src, uint32_t width, uint32_t height, uint8_t* dst)
{
    // Rounds up so that a partly covered block is still decoded; widening first keeps the + 3 from
    // wrapping.
    const uint64_t blocksAcross = ((uint64_t)width + 3) / 4, blocksDown = ((uint64_t)height + 3) / 4;
    uint8_t block[16][4];
    for (uint64_t by = 0; by < blocksDown; ++by)
        for (uint64_t bx = 0; bx < blocksAcross; ++bx)
        {
            decodeETC1Block(src + (by * blocksAcross + bx) * 8, block);
            for (uint32_t y = 0; y < 4; ++y)
            {
                const uint64_t py = by * 4 + y;
                if (py >= height)
                    break;
                // The last block of a row may stick out: at width 5 the second block supplies one
                // column.
                const uint64_t columns = std::min<uint64_t>(4, width - bx * 4);
                memcpy(dst + (py * width + bx * 4) * 4, block[4 * y], columns * 4);
            }
        }
}
} // namespace

uint32_t ZELTDecompressZELTC(const void* compressedData, int twoBppMode, int width, int height,
                             unsigned char* outputPixels)
{
    if (!compressedData || !outputPixels || width <= 0 || height <= 0)
        return 0;
    const int bitsPerPixel = twoBppMode == 1 ? 2 : 4;
    const uint64_t blockWidth = bitsPerPixel == 2 ? 8 : 4;
    // The decoder works on at least two by two blocks. Smaller pictures are decoded at that size
    // and cropped afterwards, so width 3 passes at 4 bpp while width 12 fails the power-of-two
    // test that the Morton index relies on.
    const uint64_t decodedWidth = std::max<uint64_t>((uint64_t)width, bitsPerPixel == 2 ? 16 : 8);
    const uint64_t decodedHeight = std::max<uint64_t>((uint64_t)height, 8);
    if (!isPowerOfTwo(decodedWidth) || !isPowerOfTwo(decodedHeight))
        return 0;
    const uint64_t bytesRead = decodedWidth * decodedHeight * bitsPerPixel / 8;
    if (bytesRead > UINT32_MAX)
        return 0;

    const bool enlarged = decodedWidth != (uint64_t)width || decodedHeight != (uint64_t)height;
    std::unique_ptr<uint8_t[]> temporary;
    // Without padding the caller's buffer is the decoding target and needs width * height * 4
    // bytes.
    uint8_t* surface = outputPixels;
    if (enlarged)
    {
        temporary.reset(new (std::nothrow) uint8_t[decodedWidth * decodedHeight * 4]);
        if (!temporary)
            return 0;
        surface = temporary.get();
    }

    const uint8_t* data = static_cast<const uint8_t*>(compressedData);
    const uint64_t blocksAcross = decodedWidth / blockWidth, blocksDown = decodedHeight / 4;
    Pixel32 area[32];
    for (uint64_t y = 0; y < blocksDown; ++y)
    {
        // Adding the count before subtracting keeps the unsigned value from wrapping at row 0,
        // which then takes the last row as its upper neighbour.
        const uint64_t yPrev = (y + blocksDown - 1) % blocksDown;
        for (uint64_t x = 0; x < blocksAcross; ++x)
        {
            const uint64_t xPrev = (x + blocksAcross - 1) % blocksAcross;
            const ZELTCWord P = fetchWord(data, mortonIndex(blocksAcross, blocksDown, xPrev, yPrev));
            const ZELTCWord Q = fetchWord(data, mortonIndex(blocksAcross, blocksDown, x, yPrev));
            const ZELTCWord R = fetchWord(data, mortonIndex(blocksAcross, blocksDown, xPrev, y));
            const ZELTCWord S = fetchWord(data, mortonIndex(blocksAcross, blocksDown, x, y));
            zeltcGetDecompressedPixels(P, Q, R, S, area, bitsPerPixel);
            // The area starts at the centre of block P; the surface wraps around.
            const uint64_t left = (x * blockWidth + decodedWidth - blockWidth / 2) % decodedWidth;
            // For y = 0 and a height of 8 this is 6, so the area fills rows 6, 7, 0 and 1. The
            // modulo on each row and pixel below splits it over the edges.
            const uint64_t top = (y * 4 + decodedHeight - 2) % decodedHeight;
            for (uint64_t ay = 0; ay < 4; ++ay)
            {
                uint8_t* row = surface + ((top + ay) % decodedHeight) * decodedWidth * 4;
                for (uint64_t ax = 0; ax < blockWidth; ++ax)
                    memcpy(row + ((left + ax) % decodedWidth) * 4, &area[ay * blockWidth + ax], 4);
            }
        }
    }

    if (enlarged)
        for (int y = 0; y < height; ++y)
            memcpy(outputPixels + (uint64_t)y * width * 4, surface + (uint64_t)y * decodedWidth * 4,
                   (uint64_t)width * 4);
    // Counts the blocks of the padded size: a 4x4 picture at 4 bpp returns 32, and the input must
    // hold that many bytes.
    return (uint32_t)bytesRead;
}

uint32_t ZELTDecompressETC(const void* srcData, const uint32_t& width, const uint32_t& height, void* dstData,
                           const int& /*mode*/)
{
    if (!srcData || !dstData || width == 0 || height == 0)
        return 0;
    // A 5x5 picture takes 2 * 2 blocks, 32 bytes. The size is checked before decoding because the
    // result must fit in 32 bits.
    const uint64_t bytes = (((uint64_t)width + 3) / 4) * (((uint64_t)height + 3) / 4) * 8;
    if (bytes > UINT32_MAX)
        return 0;
    ETCTextureDecompress(static_cast<const uint8_t*>(srcData), width, height, static_cast<uint8_t*>(dstData));
    return (uint32_t)bytes;
}
