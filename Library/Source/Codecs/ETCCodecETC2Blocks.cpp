// ETC2 block layouts: the T, H and planar modes hidden in differential blocks
// whose base plus difference overflows, their packing and every ETC2 decoder.
#include <cassert>

#include "ETCCodec.h"
#include "ETCCodecInternal.h"

namespace zeltexture
{
namespace
{
// baseShift is the lowest bit of a channel's 5-bit base, with the signed 3-bit difference right
// below it. Base 30 with difference 3 gives 33 and overflows, as does base 1 with difference -3.
// The decoders use this impossible sum to pick the T, H or planar mode.
bool overflows(unsigned int word1, int baseShift)
{
    const int sum = (int)((word1 >> baseShift) & 31) + etc::signExtend3((word1 >> (baseShift - 3)) & 7);
    return sum < 0 || sum > 31;
}

// Forced bits that make exactly the wanted channel overflow: the channel's
// base occupies bits baseTop..baseTop-4, its difference the three below.
unsigned int forceOverflow(unsigned int word1, int baseTop)
{
    // x and y are the payload bits inside the field: the low two bits of the base and of the
    // difference. They must survive, so only the other four bits may be set.
    const unsigned int x = (word1 >> (baseTop - 4)) & 3;
    const unsigned int y = (word1 >> (baseTop - 7)) & 3;
    const unsigned int highMask = 7u << (baseTop - 2);
    const unsigned int signBit = 1u << (baseTop - 5);
    word1 &= ~(highMask | signBit);
    // With x = 2 and y = 3 the high bits are set, giving 30 + 3 = 33. With x = 1 and y = 1 the
    // sign bit is set instead, giving 1 - 3 = -2. The limit of 4 is exact, since 28 + x + y
    // exceeds 31 only from there on.
    return x + y >= 4 ? (word1 | highMask) : (word1 | signBit);
}

// Keeps a channel in range: its base's top bit becomes the complement of the next.
unsigned int keepInRange(unsigned int word1, int baseTop)
{
    // The base then begins with 01 or 10 and lies between 8 and 23, so a difference of -4 to 3 can
    // never push it out of 0 to 31.
    const unsigned int next = (word1 >> (baseTop - 1)) & 1;
    return (word1 & ~(1u << baseTop)) | ((next ^ 1u) << baseTop);
}

// Spreads the 27 payload bits of a T block (two 4-bit-per-channel colours and a 3-bit distance)
// over the first word. Bits 31 to 29 and 26 stay free for the forced red overflow, and bit 1 for
// the flag the callers set.
unsigned int stuffT(unsigned int payload)
{
    // The first red value is split around the sign bit of the red difference: 13 puts 3 at bit 27
    // and 1 at bit 24.
    const unsigned int r0 = (payload >> 23) & 15;
    unsigned int w = ((r0 >> 2) << 27) | ((r0 & 3) << 24) | (((payload >> 19) & 15) << 20) |
                     (((payload >> 15) & 15) << 16) | (((payload >> 11) & 15) << 12) | (((payload >> 7) & 15) << 8) |
                     (((payload >> 3) & 15) << 4) | (((payload >> 1) & 3) << 2) | (payload & 1);
    return forceOverflow(w, 31);
}

// Spreads the 26 payload bits of an H block, which has only two distance bits, over the first
// word. Bits 31, 23 to 21 and 18 are left free for the mode selection, and bit 1 for the flag.
unsigned int stuffH(unsigned int payload)
{
    const unsigned int g0 = (payload >> 18) & 15;
    const unsigned int b0 = (payload >> 14) & 15;
    unsigned int w = (((payload >> 22) & 15) << 27) | ((g0 >> 1) << 24) | ((g0 & 1) << 20) | ((b0 >> 3) << 19) |
                     ((b0 & 7) << 15) | (((payload >> 10) & 15) << 11) | (((payload >> 6) & 15) << 7) |
                     (((payload >> 2) & 15) << 3) | (((payload >> 1) & 1) << 2) | (payload & 1);
    // Green has to overflow to select H, and red must not, because the decoders test red first.
    // Blue needs no care, since it is tested only after green.
    w = forceOverflow(w, 23);
    return keepInRange(w, 31);
}

// Writes the 16 pixels by looking up each 2-bit code in paint. A null alpha makes all four codes
// ordinary colours; otherwise code 2 means transparent.
void paintBlock(const uint8_t (*paint)[3], unsigned int indices, uint8_t* image, uint8_t* alpha, int width, int x,
                int y)
{
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
        {
            const int bit = 4 * px + py;
            // The high bit of each code comes from the upper half of the word and the low bit from
            // the lower half, counted column by column.
            const int code = (int)((((indices >> (16 + bit)) & 1) << 1) | ((indices >> bit) & 1));
            const int64_t at = (int64_t)(y + py) * width + x + px;
            uint8_t* p = image + 3 * at;
            if (alpha && code == 2)
            {
                // Transparent pixels are written as black, whatever paint[2] holds.
                p[0] = p[1] = p[2] = 0;
                alpha[at] = 0;
                continue;
            }
            p[0] = paint[code][0];
            p[1] = paint[code][1];
            p[2] = paint[code][2];
            if (alpha)
                alpha[at] = 255;
        }
}

// Takes the two 4-bit-per-channel colours out of a T payload and widens them to 8 bits.
void payloadColoursT(unsigned int payload, uint8_t (*colours)[3])
{
    const uint8_t packed[2][3] = {
        {(uint8_t)((payload >> 23) & 15), (uint8_t)((payload >> 19) & 15), (uint8_t)((payload >> 15) & 15)},
        {(uint8_t)((payload >> 11) & 15), (uint8_t)((payload >> 7) & 15), (uint8_t)((payload >> 3) & 15)}};
    decompressColor(4, 4, 4, packed, colours);
}

// H colours (expanded) and the full distance index.
uint8_t payloadColoursH(unsigned int payload, uint8_t (*colours)[3])
{
    const uint8_t packed[2][3] = {
        {(uint8_t)((payload >> 22) & 15), (uint8_t)((payload >> 18) & 15), (uint8_t)((payload >> 14) & 15)},
        {(uint8_t)((payload >> 10) & 15), (uint8_t)((payload >> 6) & 15), (uint8_t)((payload >> 2) & 15)}};
    decompressColor(4, 4, 4, packed, colours);
    // The lowest distance bit is not stored but follows from comparing the colours as 12-bit
    // numbers, with equality counting as 1. Stored bits 2 with a larger first colour give index 5,
    // a distance of 32. Exchanging two different colours therefore changes the distance as well.
    const unsigned int key0 = (payload >> 14) & 0xFFF;
    const unsigned int key1 = (payload >> 2) & 0xFFF;
    return (uint8_t)(((payload & 3) << 1) | (key0 >= key1 ? 1u : 0u));
}

// Shared by the opaque and the alpha T decoders; whether alpha is null decides how code 2 is
// treated.
void decodeT(unsigned int payload, unsigned int indices, uint8_t* image, uint8_t* alpha, int width, int x, int y)
{
    uint8_t colours[2][3], paint[4][3];
    payloadColoursT(payload, colours);
    calculatePaintColors59T((uint8_t)(payload & 7), 1, colours, paint);
    paintBlock(paint, indices, image, alpha, width, x, y);
}

// H counterpart of decodeT, with the distance index completed from the colour order.
void decodeH(unsigned int payload, unsigned int indices, uint8_t* image, uint8_t* alpha, int width, int x, int y)
{
    uint8_t colours[2][3], paint[4][3];
    const uint8_t distance = payloadColoursH(payload, colours);
    calculatePaintColors58H(distance, 0, colours, paint);
    paintBlock(paint, indices, image, alpha, width, x, y);
}

void setOpaque(uint8_t* alpha, int width, int x, int y)
{
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px)
            alpha[(int64_t)(y + py) * width + x + px] = 255;
}
} // namespace

// Distances added to and subtracted from 8-bit channel values, looked up with a 3-bit index.
const uint8_t table59T[8] = {3, 6, 11, 16, 23, 32, 41, 64};
const uint8_t table58H[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// Setting bit 1 makes decompressBlockETC2 look at the overflow tests at all, and makes the
// punch-through decoder treat the block as opaque.
void stuff59bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2)
{
    word1 = stuffT(payload) | 2u;
    word2 = indices;
}

// With bit 1 clear the punch-through decoder reads code 2 as transparent. Such a word must not go
// to decompressBlockETC2, which takes a clear bit for a block without T, H or planar modes.
void stuff59bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2)
{
    word1 = stuffT(payload) & ~2u;
    word2 = indices;
}

void stuff58bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2)
{
    word1 = stuffH(payload) | 2u;
    word2 = indices;
}

// As with the T block, a clear bit 1 marks an H block that may hold transparent pixels.
void stuff58bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2)
{
    word1 = stuffH(payload) & ~2u;
    word2 = indices;
}

// Packs a planar block: three colours with 6 bits for red and blue and 7 for green. The first
// colour and the second one's red share the first word with the mode bits; the rest fills the
// second word completely.
void stuff57bits(unsigned int payload1, unsigned int payload2, unsigned int& word1, unsigned int& word2)
{
    const unsigned int oR = (payload1 >> 26) & 63, oG = (payload1 >> 19) & 127, oB = (payload1 >> 13) & 63;
    const unsigned int hR = (payload1 >> 7) & 63, hG = payload1 & 127;
    const unsigned int hB = (payload2 >> 26) & 63, vR = (payload2 >> 20) & 63, vG = (payload2 >> 13) & 127,
                       vB = (payload2 >> 7) & 63;
    // The fields are split to leave bits 31, 23, 15 to 13, 10 and 1 free. Blue 45 (binary 101101),
    // for example, puts 1 at bit 16, 01 at bit 11 and 101 at bit 7.
    unsigned int w = (oR << 25) | ((oG >> 6) << 24) | ((oG & 63) << 17) | ((oB >> 5) << 16) | (((oB >> 3) & 3) << 11) |
                     ((oB & 7) << 7) | ((hR >> 1) << 2) | (hR & 1);
    // Planar is the last mode tested, so blue must overflow while green and red both stay in
    // range; otherwise the block would be decoded as H or T.
    w = forceOverflow(w, 15);
    w = keepInRange(w, 23);
    w = keepInRange(w, 31);
    word1 = w | 2u;
    word2 = (hG << 25) | (hB << 19) | (vR << 13) | (vG << 6) | vB;
}

// Undoes stuffT by gathering the payload bits and dropping the forced ones, so the result is the
// same for either value of bit 1.
void unstuff59bits(unsigned int word1, unsigned int word2, unsigned int& payload, unsigned int& indices)
{
    const unsigned int r0 = (((word1 >> 27) & 3) << 2) | ((word1 >> 24) & 3);
    payload = (r0 << 23) | (((word1 >> 20) & 15) << 19) | (((word1 >> 16) & 15) << 15) |
              (((word1 >> 12) & 15) << 11) | (((word1 >> 8) & 15) << 7) | (((word1 >> 4) & 15) << 3) |
              (((word1 >> 2) & 3) << 1) | (word1 & 1);
    indices = word2;
}

// Undoes stuffH; the first green and blue values are put together from their two pieces.
void unstuff58bits(unsigned int word1, unsigned int word2, unsigned int& payload, unsigned int& indices)
{
    const unsigned int g0 = (((word1 >> 24) & 7) << 1) | ((word1 >> 20) & 1);
    const unsigned int b0 = (((word1 >> 19) & 1) << 3) | ((word1 >> 15) & 7);
    payload = (((word1 >> 27) & 15) << 22) | (g0 << 18) | (b0 << 14) | (((word1 >> 11) & 15) << 10) |
              (((word1 >> 7) & 15) << 6) | (((word1 >> 3) & 15) << 2) | (((word1 >> 2) & 1) << 1) | (word1 & 1);
    indices = word2;
}

// Undoes stuff57bits. The lowest seven bits of payload2 carry nothing and come out as zero.
void unstuff57bits(unsigned int word1, unsigned int word2, unsigned int& payload1, unsigned int& payload2)
{
    const unsigned int oR = (word1 >> 25) & 63;
    const unsigned int oG = (((word1 >> 24) & 1) << 6) | ((word1 >> 17) & 63);
    const unsigned int oB = (((word1 >> 16) & 1) << 5) | (((word1 >> 11) & 3) << 3) | ((word1 >> 7) & 7);
    const unsigned int hR = (((word1 >> 2) & 31) << 1) | (word1 & 1);
    const unsigned int hG = (word2 >> 25) & 127, hB = (word2 >> 19) & 63, vR = (word2 >> 13) & 63,
                       vG = (word2 >> 6) & 127, vB = word2 & 63;
    payload1 = (oR << 26) | (oG << 19) | (oB << 13) | (hR << 7) | hG;
    payload2 = (hB << 26) | (vR << 20) | (vG << 13) | (vB << 7);
}

// Reduces two 8-bit colours to the given number of bits per channel, which may be 7 at most, as
// the rounding term shifts by 7 minus that number.
void compressColor(int redBits, int greenBits, int blueBits, const uint8_t (*source)[3], uint8_t (*destination)[3])
{
    const int bits[3] = {redBits, greenBits, blueBits};
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 3; ++c)
        {
            // The added half step rounds towards the nearest level: with 4 bits, 128 gives 15 *
            // 136 / 255 = 8.
            const int q = ((1 << bits[c]) - 1) * (source[i][c] + (1 << (7 - bits[c]))) / 255;
            destination[i][c] = (uint8_t)etc::clamp255(q);
        }
}

// Widens two colours to 8 bits by repeating their upper bits at the bottom, so 4-bit 9 becomes 153
// and the largest value becomes 255. It works for 4 to 8 bits; fewer would make the second shift
// count negative.
void decompressColor(int redBits, int greenBits, int blueBits, const uint8_t (*source)[3],
                     uint8_t (*destination)[3])
{
    const int bits[3] = {redBits, greenBits, blueBits};
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 3; ++c)
        {
            const int v = source[i][c];
            destination[i][c] = (uint8_t)((v << (8 - bits[c])) | (v >> (2 * bits[c] - 8)));
        }
}

void swapColors(uint8_t (*colours)[3])
{
    for (int c = 0; c < 3; ++c)
    {
        const uint8_t t = colours[0][c];
        colours[0][c] = colours[1][c];
        colours[1][c] = t;
    }
}

void copyColors(const uint8_t (*source)[3], uint8_t (*destination)[3])
{
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 3; ++c)
            destination[i][c] = source[i][c];
}

// Leaves the first colour strictly smaller than the second as a 12-bit number, which makes their
// order usable as a distance bit. Channels must already be 4-bit values. Equal colours cannot
// carry that bit, so one of them is changed slightly.
void sortColorsRGB444(uint8_t (*colours)[3])
{
    const unsigned int key0 = colours[0][0] * 256u + colours[0][1] * 16u + colours[0][2];
    const unsigned int key1 = colours[1][0] * 256u + colours[1][1] * 16u + colours[1][2];
    if (key0 < key1)
        return;
    if (key0 > key1)
    {
        swapColors(colours);
        return;
    }
    // Two black colours cannot be lowered, so the second one is raised to (0, 0, 1) instead.
    if (key0 == 0)
    {
        colours[0][0] = colours[0][1] = colours[0][2] = 0;
        colours[1][0] = colours[1][1] = 0;
        colours[1][2] = 1;
        return;
    }
    // Lowering by one works on the whole 12-bit number and can borrow across channels: (3, 5, 0)
    // becomes (3, 4, 15).
    const unsigned int lower = key0 - 1;
    colours[0][0] = (uint8_t)((lower >> 8) & 15);
    colours[0][1] = (uint8_t)((lower >> 4) & 15);
    colours[0][2] = (uint8_t)(lower & 15);
}

// Turns row-by-row indices, two adjacent bits per pixel from the top down, into the block layout
// with column order and separate bit planes.
unsigned int indexConversion(int rasterIndices)
{
    const unsigned int in = (unsigned int)rasterIndices;
    unsigned int out = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const int r = 4 * y + x;
            const int p = 4 * x + y;
            // Pixel x = 1, y = 2 has r = 9 and p = 6, so its bits 13 and 12 move to bits 22 and 6.
            out |= ((in >> (31 - 2 * r)) & 1) << (16 + p);
            out |= ((in >> (30 - 2 * r)) & 1) << p;
        }
    return out;
}

// Builds the payload that stuffT expects, from colours already reduced to 4 bits per channel, and
// converts the indices. The mode bits are added later by one of the stuff59 functions.
void packBlock59T(const uint8_t (*colours)[3], uint8_t distance, unsigned int rasterIndices, unsigned int& payload,
                  unsigned int& indices)
{
    payload = ((colours[0][0] & 15u) << 23) | ((colours[0][1] & 15u) << 19) | ((colours[0][2] & 15u) << 15) |
              ((colours[1][0] & 15u) << 11) | ((colours[1][1] & 15u) << 7) | ((colours[1][2] & 15u) << 3) |
              (distance & 7u);
    indices = indexConversion((int)rasterIndices);
}

// Gives the four T paints: the first colour alone, and the second one plain, lighter and darker.
// Code 2 is the plain second colour, the one lost when the block has transparency.
void calculatePaintColors59T(uint8_t distance, uint8_t pattern, const uint8_t (*colours)[3], uint8_t (*paint)[3])
{
    assert(pattern == 1 && "T mode paints with pattern 1");
    (void)pattern;
    const int d = table59T[distance & 7];
    for (int c = 0; c < 3; ++c)
    {
        paint[0][c] = colours[0][c];
        paint[1][c] = (uint8_t)etc::clamp255(colours[1][c] + d);
        paint[2][c] = colours[1][c];
        paint[3][c] = (uint8_t)etc::clamp255(colours[1][c] - d);
    }
}

// Gives the four H paints, each colour lighter and darker. Exchanging the two colours therefore
// swaps paints 0 and 1 with 2 and 3.
void calculatePaintColors58H(uint8_t distance, uint8_t pattern, const uint8_t (*colours)[3], uint8_t (*paint)[3])
{
    assert(pattern == 0 && "H mode paints with pattern 0");
    (void)pattern;
    const int d = table58H[distance & 7];
    for (int c = 0; c < 3; ++c)
    {
        paint[0][c] = (uint8_t)etc::clamp255(colours[0][c] + d);
        paint[1][c] = (uint8_t)etc::clamp255(colours[0][c] - d);
        paint[2][c] = (uint8_t)etc::clamp255(colours[1][c] + d);
        paint[3][c] = (uint8_t)etc::clamp255(colours[1][c] - d);
    }
}

// Without an alpha plane all four codes are painted as colours, and the caller has to fill in
// alpha itself if it keeps one.
void decompressBlockTHUMB59T(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x, int y)
{
    decodeT(payload, indices, image, nullptr, width, x, y);
}

void decompressBlockTHUMB58H(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x, int y)
{
    decodeH(payload, indices, image, nullptr, width, x, y);
}

// Writes both RGB and alpha, turning code 2 into transparent black.
void decompressBlockTHUMB59TAlpha(unsigned int payload, unsigned int indices, uint8_t* image, uint8_t* alpha,
                                  int width, int x, int y)
{
    decodeT(payload, indices, image, alpha, width, x, y);
}

void decompressBlockTHUMB58HAlpha(unsigned int payload, unsigned int indices, uint8_t* image, uint8_t* alpha,
                                  int width, int x, int y)
{
    decodeH(payload, indices, image, alpha, width, x, y);
}

// Paints a smooth gradient from three colours: O at the block's first pixel, H four pixels to its
// right and V four pixels below it. H and V thus lie just outside the block.
void decompressBlockPlanar57(unsigned int payload1, unsigned int payload2, uint8_t* image, int width, int x, int y)
{
    // Red and blue have 6 bits and are listed in the order O, H, V, red before blue; the three
    // 7-bit green values are kept apart.
    const int six[] = {(int)((payload1 >> 26) & 63), (int)((payload1 >> 13) & 63), (int)((payload1 >> 7) & 63),
                       (int)((payload2 >> 26) & 63), (int)((payload2 >> 20) & 63), (int)((payload2 >> 7) & 63)};
    const int seven[] = {(int)((payload1 >> 19) & 127), (int)(payload1 & 127), (int)((payload2 >> 13) & 127)};
    auto e6 = [](int v) { return (v << 2) | (v >> 4); };
    auto e7 = [](int v) { return (v << 1) | (v >> 6); };
    const int O[3] = {e6(six[0]), e7(seven[0]), e6(six[1])};
    const int H[3] = {e6(six[2]), e7(seven[1]), e6(six[3])};
    const int V[3] = {e6(six[4]), e7(seven[2]), e6(six[5])};
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px)
        {
            uint8_t* p = image + 3 * ((int64_t)(y + py) * width + x + px);
            // Adding 2 before the shift rounds to nearest: from O = 0 to H = 255 the pixel at px =
            // 3 gets 767 >> 2 = 191. The plane can leave the 8-bit range, as O = 101 with H = V =
            // 0 gives -50 in the last corner, so clamping is needed.
            for (int c = 0; c < 3; ++c)
                p[c] = (uint8_t)etc::clamp255((4 * O[c] + px * (H[c] - O[c]) + py * (V[c] - O[c]) + 2) >> 2);
        }
}

// Decodes the planar block into image and then sums the squared error against source for each
// channel. The block in image is overwritten, so source must be a separate buffer; both use the
// same width and position.
void decompressBlockPlanar57errorPerComponent(unsigned int payload1, unsigned int payload2, uint8_t* image,
                                              int width, int x, int y, const uint8_t* source,
                                              unsigned int& errorRed, unsigned int& errorGreen,
                                              unsigned int& errorBlue)
{
    decompressBlockPlanar57(payload1, payload2, image, width, x, y);
    unsigned int e[3] = {0, 0, 0};
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px)
        {
            const int64_t at = 3 * ((int64_t)(y + py) * width + x + px);
            for (int c = 0; c < 3; ++c)
            {
                const int d = (int)source[at + c] - (int)image[at + c];
                e[c] += (unsigned int)(d * d);
            }
        }
    errorRed = e[0];
    errorGreen = e[1];
    errorBlue = e[2];
}

// Decodes a punch-through differential block and writes alpha for each pixel, so alpha must not be
// null. It reads the fields that encodeDifferentialPass writes, including bit 1 as the opaque
// flag.
void decompressBlockDifferentialWithAlpha(unsigned int word1, unsigned int word2, uint8_t* image, uint8_t* alpha,
                                          int width, int x, int y)
{
    const bool opaque = (word1 >> 1) & 1;
    const bool flip = word1 & 1;
    const int table[2] = {(int)((word1 >> 5) & 7), (int)((word1 >> 2) & 7)};
    static const int shift[3] = {27, 19, 11};
    int base[2][3];
    for (int c = 0; c < 3; ++c)
    {
        const int k1 = (int)((word1 >> shift[c]) & 31);
        // decompressBlockETC21BitAlpha comes here only after none of the channels overflowed, so
        // on that path the second base is within 0 to 31.
        const int k2 = (k1 + etc::signExtend3((word1 >> (shift[c] - 3)) & 7)) & 255;
        base[0][c] = ((k1 << 3) | (k1 >> 2)) & 255;
        base[1][c] = ((k2 << 3) | (k2 >> 2)) & 255;
    }
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
        {
            const int sub = (flip ? py >= 2 : px >= 2) ? 1 : 0;
            const int bit = 4 * px + py;
            const int code = (int)((((word2 >> (16 + bit)) & 1) << 1) | ((word2 >> bit) & 1));
            const int m = unscramble[code];
            int modifier = compressParams[2 * table[sub]][m];
            // In a block with transparency the two middle entries lose their modifier: 1 marks a
            // transparent pixel and 2 paints the bare base colour.
            if (!opaque && (m == 1 || m == 2))
                modifier = 0;
            const int64_t at = (int64_t)(y + py) * width + x + px;
            uint8_t* p = image + 3 * at;
            if (!opaque && m == 1)
            {
                p[0] = p[1] = p[2] = 0;
                alpha[at] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c)
                p[c] = (uint8_t)etc::clamp255(base[sub][c] + modifier);
            alpha[at] = 255;
        }
}

// Picks the decoder for an opaque ETC2 block. The tests must run in the order red, green, blue,
// because a T block may also overflow in green or blue and an H block in blue; only the first
// overflow names the mode.
void decompressBlockETC2(unsigned int word1, unsigned int word2, uint8_t* image, int width, int x, int y)
{
    unsigned int a, b;
    if ((word1 & 2) == 0)
        decompressBlockDiffFlip(word1, word2, image, width, x, y);
    else if (overflows(word1, 27))
    {
        unstuff59bits(word1, word2, a, b);
        decompressBlockTHUMB59T(a, b, image, width, x, y);
    }
    else if (overflows(word1, 19))
    {
        unstuff58bits(word1, word2, a, b);
        decompressBlockTHUMB58H(a, b, image, width, x, y);
    }
    else if (overflows(word1, 11))
    {
        unstuff57bits(word1, word2, a, b);
        decompressBlockPlanar57(a, b, image, width, x, y);
    }
    else
        decompressBlockDiffFlip(word1, word2, image, width, x, y);
}

// Picks the decoder for a punch-through block. Bit 1 says here whether the block is opaque, not
// whether it is differential, so the overflow tests run for both values of it.
void decompressBlockETC21BitAlpha(unsigned int word1, unsigned int word2, uint8_t* image, uint8_t* alpha, int width,
                                  int x, int y)
{
    const bool opaque = (word1 & 2) != 0;
    unsigned int a, b;
    if (overflows(word1, 27))
    {
        unstuff59bits(word1, word2, a, b);
        if (opaque)
            decompressBlockTHUMB59T(a, b, image, width, x, y);
        else
            decompressBlockTHUMB59TAlpha(a, b, image, alpha, width, x, y);
    }
    else if (overflows(word1, 19))
    {
        unstuff58bits(word1, word2, a, b);
        if (opaque)
            decompressBlockTHUMB58H(a, b, image, width, x, y);
        else
            decompressBlockTHUMB58HAlpha(a, b, image, alpha, width, x, y);
    }
    else if (overflows(word1, 11))
    {
        unstuff57bits(word1, word2, a, b);
        decompressBlockPlanar57(a, b, image, width, x, y);
        // Planar blocks have no transparent pixels, so alpha is filled even when the opaque bit is
        // clear.
        setOpaque(alpha, width, x, y);
    }
    else
        decompressBlockDifferentialWithAlpha(word1, word2, image, alpha, width, x, y);
    // The opaque T and H decoders never touch alpha, so it is filled in here.
    if (opaque)
        setOpaque(alpha, width, x, y);
}
} // namespace zeltexture
