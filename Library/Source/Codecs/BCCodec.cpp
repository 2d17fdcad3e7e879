/*
 * Encodes RGBA images into 4x4 blocks of 8 or 16 bytes, for versions 1 to 5, and decodes them
 * again. DXTCompress gathers 16 pixels, writes an alpha half for versions 2 to 5 and leaves the
 * colour half to encodeColourBlock, which stores one or two distinct colours directly and sends
 * richer blocks through fitLine. DXTDecompress rebuilds the palettes to which the indices refer.
 * In version 1 the order of the two stored colours selects the palette mode, so encoder and
 * decoder must agree on it. A null source or destination turns either call into a size query.
 */
#include "BCCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zeltexture
{
namespace
{
// The 16 pixels of one block, k = 4 x row + column.
struct SBlockPixels
{
    float red[16], green[16], blue[16];
    int32_t alpha[16];
};

// Truncates rather than rounds and does no clamping, so the inputs must be 0 to 255: (255, 128, 7)
// gives the codes 31, 32 and 0.
uint16_t pack565(int red, int green, int blue)
{
    return (uint16_t)(((red >> 3) << 11) | ((green >> 2) << 5) | (blue >> 3));
}

int quantiseChannel(float value, int shift, int largestCode)
{
    // The range is tested before the cast, since converting an out-of-range float to int is
    // undefined. The end points of fitLine can leave 0 to 255 because they lie on a fitted line,
    // not on pixels.
    if (value > 255.0f)
        return largestCode;
    // Negated so that NaN also ends here and becomes 0.
    if (!(value >= 0.0f))
        return 0;
    return (int)value >> shift;
}

uint16_t quantise565(const float colour[3])
{
    return (uint16_t)((quantiseChannel(colour[0], 3, 31) << 11) | (quantiseChannel(colour[1], 2, 63) << 5) |
                      quantiseChannel(colour[2], 3, 31));
}

// Stores byte by byte, so the result does not depend on the machine's byte order. The upper 16
// bits of v are dropped, which writeLE32 relies on.
void writeLE16(uint8_t* out, uint32_t v)
{
    out[0] = (uint8_t)v;
    out[1] = (uint8_t)(v >> 8);
}

void writeLE32(uint8_t* out, uint32_t v)
{
    writeLE16(out, v);
    writeLE16(out + 2, v >> 16);
}

uint32_t readLE16(const uint8_t* in)
{
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8);
}

uint32_t readLE32(const uint8_t* in)
{
    return readLE16(in) | (readLE16(in + 2) << 16);
}

// Principal axis of the covariance matrix by power iteration from start.
// False when a step has no direction (zero or not finite).
bool powerIteration(const float cov[3][3], const float start[3], float axis[3])
{
    // The matrix is symmetric, so six of its nine values are enough.
    const float c00 = cov[0][0], c01 = cov[0][1], c02 = cov[0][2], c11 = cov[1][1], c12 = cov[1][2],
                c22 = cov[2][2];
    float v0 = start[0], v1 = start[1], v2 = start[2];
    // Convergence is slow when two eigenvalues are close; after 100 steps the direction reached so
    // far is accepted.
    for (int step = 0; step < 100; ++step)
    {
        float w0 = c00 * v0 + c01 * v1 + c02 * v2;
        float w1 = c01 * v0 + c11 * v1 + c12 * v2;
        float w2 = c02 * v0 + c12 * v1 + c22 * v2;
        const float length = std::sqrt(w0 * w0 + w1 * w1 + w2 * w2);
        // The negated test catches NaN as well as zero, and the division below needs a positive
        // length. On failure axis is left untouched, so principalAxis can retry or set it to zero.
        if (!(length > 0.0f) || !std::isfinite(length))
            return false;
        const float scale = 1.0f / length;
        w0 *= scale;
        w1 *= scale;
        w2 *= scale;
        const float d0 = w0 - v0, d1 = w1 - v1, d2 = w2 - v2;
        v0 = w0;
        v1 = w1;
        v2 = w2;
        // Moved by less than 0.00001.
        if (d0 * d0 + d1 * d1 + d2 * d2 < 1e-10f)
            break;
    }
    axis[0] = v0;
    axis[1] = v1;
    axis[2] = v2;
    return true;
}

// Principal axis of the block's colours; the zero vector when they have none.
void principalAxis(const float cov[3][3], float axis[3])
{
    const float ones[3] = {1.0f, 1.0f, 1.0f};
    if (powerIteration(cov, ones, axis))
        return;
    // The colours are orthogonal to the grey axis: start from the channel of
    // largest variance instead.
    int largest = 0;
    for (int i = 1; i < 3; ++i)
        if (cov[i][i] > cov[largest][largest])
            largest = i;
    float start[3] = {0.0f, 0.0f, 0.0f};
    start[largest] = 1.0f;
    if (cov[largest][largest] > 0.0f && powerIteration(cov, start, axis))
        return;
    // With the zero axis all projections are zero, and both end points of fitLine fall on the
    // mean.
    axis[0] = axis[1] = axis[2] = 0.0f;
}

// Position of the pixel between a and b: 0 at a, 1 at b.
float positionOn(const SBlockPixels& px, int k, const float a[3], const float ab[3], float lengthSquared)
{
    // Projects the pixel on the line from a to b. The result is not limited to 0 to 1, which
    // roundedStep takes care of, and lengthSquared must not be zero.
    return ((px.red[k] - a[0]) * ab[0] + (px.green[k] - a[1]) * ab[1] + (px.blue[k] - a[2]) * ab[2]) /
           lengthSquared;
}

// Index from the rounded position k of a palette of (steps + 1) entries.
int roundedStep(float position, int steps)
{
    // Adding 0.5 before truncating rounds to the nearest step: position 0.4 with 3 steps gives
    // 1.7, hence step 1.
    const float f = position * (float)steps + 0.5f;
    if (!(f > 0.0f))
        return 0;
    // Clamped so that the result stays a valid subscript of kFourColour and kThreeColour.
    return f >= (float)steps ? steps : (int)f;
}

// Colour block of three or more distinct colours: end points at the extreme
// projections on the principal axis.
void fitLine(const SBlockPixels& px, bool transparent, uint16_t& colour0, uint16_t& colour1, uint32_t& indices)
{
    float mean[3] = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 16; ++k)
    {
        mean[0] += px.red[k];
        mean[1] += px.green[k];
        mean[2] += px.blue[k];
    }
    for (float& m : mean)
        m *= 0.0625f;

    float cr[16], cg[16], cb[16];
    float rr = 0.0f, gg = 0.0f, bb = 0.0f, rg = 0.0f, rb = 0.0f, gb = 0.0f;
    for (int k = 0; k < 16; ++k)
    {
        cr[k] = px.red[k] - mean[0];
        cg[k] = px.green[k] - mean[1];
        cb[k] = px.blue[k] - mean[2];
        // These sums are not divided by 16, as a common factor does not change the principal
        // direction.
        rr += cr[k] * cr[k];
        gg += cg[k] * cg[k];
        bb += cb[k] * cb[k];
        rg += cr[k] * cg[k];
        rb += cr[k] * cb[k];
        gb += cg[k] * cb[k];
    }
    const float cov[3][3] = {{rr, rg, rb}, {rg, gg, gb}, {rb, gb, bb}};

    float axis[3];
    principalAxis(cov, axis);

    // The projections are relative to the mean, so they spread to both sides of zero and zero is a
    // valid start for both extremes.
    float tmax = 0.0f, tmin = 0.0f;
    for (int k = 0; k < 16; ++k)
    {
        const float t = cr[k] * axis[0] + cg[k] * axis[1] + cb[k] * axis[2];
        if (t > tmax)
            tmax = t;
        if (t < tmin)
            tmin = t;
    }
    float endMax[3], endMin[3];
    for (int i = 0; i < 3; ++i)
    {
        endMax[i] = mean[i] + axis[i] * tmax;
        endMin[i] = mean[i] + axis[i] * tmin;
    }
    const uint16_t qMax = quantise565(endMax);
    const uint16_t qMin = quantise565(endMin);

    // Without transparency colour 0 is the larger value (four-colour mode),
    // with it the smaller (three-colour mode).
    const bool maxFirst = transparent ? qMax <= qMin : qMax >= qMin;
    colour0 = maxFirst ? qMax : qMin;
    colour1 = maxFirst ? qMin : qMax;
    // Pixels are placed between the unquantised end points, taken in the same order as the stored
    // colours so that step 0 belongs to colour0.
    const float* a = maxFirst ? endMax : endMin;
    const float* b = maxFirst ? endMin : endMax;

    indices = 0;
    // Equal codes leave one usable colour, so index 0 serves the block. In DXT1 equal colours
    // select three-colour mode, where index 3 is transparent. Returning here also keeps
    // lengthSquared above zero, because coinciding end points quantise alike.
    if (colour0 == colour1)
    {
        if (transparent)
            for (int k = 0; k < 16; ++k)
                if (px.alpha[k] == 0)
                    indices |= 3u << (2 * k);
        return;
    }
    const float ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float lengthSquared = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    // Maps steps from a to b to palette entries, which list the two end colours before the blends:
    // step 1 of 3 is entry 2, about two thirds of a and one third of b.
    static const uint32_t kFourColour[4] = {0, 2, 3, 1};
    static const uint32_t kThreeColour[3] = {0, 2, 1};
    for (int k = 0; k < 16; ++k)
    {
        uint32_t index;
        if (transparent && px.alpha[k] == 0)
            index = 3;
        else if (transparent)
            index = kThreeColour[roundedStep(positionOn(px, k, a, ab, lengthSquared), 2)];
        else
            index = kFourColour[roundedStep(positionOn(px, k, a, ab, lengthSquared), 3)];
        indices |= index << (2 * k);
    }
}

void encodeColourBlock(const SBlockPixels& px, bool transparent, uint8_t* out)
{
    uint16_t distinct[2] = {0, 0};
    // One or two distinct 565 codes can be stored without a fit. The count is at least 1, since
    // the first pixel is taken unconditionally.
    const int count = countColours(px.red, px.green, px.blue, distinct);
    uint16_t colour0 = 0, colour1 = 0;
    uint32_t indices = 0;
    if (count == 3)
    {
        fitLine(px, transparent, colour0, colour1, indices);
    }
    else
    {
        const uint16_t larger = count == 1 ? distinct[0] : (distinct[0] > distinct[1] ? distinct[0] : distinct[1]);
        const uint16_t smaller = count == 1 ? 0 : (distinct[0] > distinct[1] ? distinct[1] : distinct[0]);
        if (count == 1)
        {
            // The spare colour is 0, so the order holds whatever the block's colour is: colour0 <=
            // colour1 with transparency, colour0 >= colour1 without. If the colour itself is 0
            // both are equal, and index 0 still reads an opaque colour.
            colour0 = transparent ? 0 : distinct[0];
            colour1 = transparent ? distinct[0] : 0;
        }
        else
        {
            colour0 = transparent ? smaller : larger;
            colour1 = transparent ? larger : smaller;
        }
        for (int k = 0; k < 16; ++k)
        {
            uint32_t index;
            if (transparent && px.alpha[k] == 0)
                index = 3;
            else if (count == 1)
                index = transparent ? 1 : 0;
            else
                index = pack565((int)px.red[k], (int)px.green[k], (int)px.blue[k]) == colour1 ? 1 : 0;
            indices |= index << (2 * k);
        }
    }
    // colour0 lands in bytes 0 and 1, colour1 in bytes 2 and 3, and the indices in bytes 4 to 7
    // with pixel k at bit 2k.
    writeLE32(out, (uint32_t)colour0 | ((uint32_t)colour1 << 16));
    writeLE32(out + 4, indices);
}

// Repeats the top bits in the low ones so that the full range is reached: red 31 becomes 248 | 7 =
// 255, and red 16 becomes 128 | 4 = 132.
void widen565(uint32_t colour, int rgb[3])
{
    const int r = (colour >> 11) & 31, g = (colour >> 5) & 63, b = colour & 31;
    rgb[0] = (r << 3) | (r >> 2);
    rgb[1] = (g << 2) | (g >> 4);
    rgb[2] = (b << 3) | (b >> 2);
}

// Palette of a colour block as RGBA. DXT1 picks the mode by the order of the
// two colours; DXT2 to DXT5 always use four colours.
void colourPalette(const uint8_t* block, bool dxt1, uint8_t palette[4][4])
{
    const uint32_t c0 = readLE16(block), c1 = readLE16(block + 2);
    int a[3], b[3];
    widen565(c0, a);
    widen565(c1, b);
    const bool fourColour = !dxt1 || c0 > c1;
    for (int i = 0; i < 3; ++i)
    {
        palette[0][i] = (uint8_t)a[i];
        palette[1][i] = (uint8_t)b[i];
        if (fourColour)
        {
            // Weights of 42/64 and 22/64 approximate two thirds and one third without a division:
            // 255 and 0 give 167 and 87.
            palette[2][i] = (uint8_t)((42 * a[i] + 22 * b[i]) >> 6);
            palette[3][i] = (uint8_t)((22 * a[i] + 42 * b[i]) >> 6);
        }
        else
        {
            palette[2][i] = (uint8_t)((a[i] + b[i]) >> 1);
            palette[3][i] = 0;
        }
    }
    for (int e = 0; e < 4; ++e)
        palette[e][3] = 255;
    if (!fourColour)
        palette[3][3] = 0;
}

void interpolatedAlphaPalette(uint32_t alpha0, uint32_t alpha1, uint8_t palette[8])
{
    palette[0] = (uint8_t)alpha0;
    palette[1] = (uint8_t)alpha1;
    // With alpha0 larger, six blends complete the palette: 255 and 0 give 218 for entry 2 and 36
    // for entry 7. Otherwise there are four blends, and entries 6 and 7 are fixed at 0 and 255.
    if (alpha0 > alpha1)
    {
        for (uint32_t i = 2; i < 8; ++i)
            palette[i] = (uint8_t)(((8 - i) * alpha0 + (i - 1) * alpha1) / 7);
    }
    else
    {
        for (uint32_t i = 2; i < 6; ++i)
            palette[i] = (uint8_t)(((6 - i) * alpha0 + (i - 1) * alpha1) / 5);
        palette[6] = 0;
        palette[7] = 255;
    }
}

bool validVersion(uint32_t version)
{
    return version >= 1 && version <= 5;
}
} // namespace

// Keeps the top four bits of each alpha, with pixel x at bit 4x. An alpha of 200 becomes 12, which
// DXTDecompress turns into 12 x 17 = 204. The stride counts pixels, not bytes.
void storeAlpha(const uint8_t* pixel, uint16_t alpha[4], uint32_t stride)
{
    for (uint32_t row = 0; row < 4; ++row)
    {
        const uint8_t* p = pixel + (uint64_t)row * stride * 4;
        uint32_t word = 0;
        for (uint32_t x = 0; x < 4; ++x)
            word |= (uint32_t)(p[x * 4 + 3] >> 4) << (4 * x);
        alpha[row] = (uint16_t)word;
    }
}

void storeInterpolatedAlpha(const uint8_t* pixel, uint32_t alpha[2], uint32_t stride)
{
    uint32_t values[16];
    // Each starts at the far end of the range, so alpha0 ends as the maximum and alpha1 as the
    // minimum.
    uint32_t alpha0 = 0, alpha1 = 255;
    for (uint32_t k = 0; k < 16; ++k)
    {
        values[k] = pixel[((uint64_t)(k / 4) * stride + k % 4) * 4 + 3];
        if (values[k] > alpha0)
            alpha0 = values[k];
        if (values[k] < alpha1)
            alpha1 = values[k];
    }
    uint64_t bits = alpha0 | (alpha1 << 8);
    // Equal end points keep index 0, which reads alpha0 in either palette mode, and would make
    // range zero below. Unequal ones have alpha0 larger, which selects the mode with six blends.
    if (alpha0 != alpha1)
    {
        const float range = (float)(alpha0 - alpha1);
        for (uint32_t k = 0; k < 16; ++k)
        {
            // Height above alpha1 in sevenths. With end points 200 and 60, a value of 100 gives n
            // = 2 and index 6, and the decoder's entry 6 is (2 x 200 + 5 x 60) / 7 = 100.
            const float n = (float)(values[k] - alpha1) * 7.0f / range;
            // Index 1 is alpha1, 7 to 2 step toward alpha0, 0 is alpha0.
            uint64_t index = 0;
            static const float kBounds[7] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
            static const uint64_t kIndex[7] = {1, 7, 6, 5, 4, 3, 2};
            for (int i = 0; i < 7; ++i)
                if (n < kBounds[i])
                {
                    index = kIndex[i];
                    break;
                }
            // The end points take the first 16 bits, and 16 indices of 3 bits fill the other 48.
            bits |= index << (16 + 3 * k);
        }
    }
    alpha[0] = (uint32_t)bits;
    alpha[1] = (uint32_t)(bits >> 32);
}

// Compares colours after reduction to 565, so shades that differ in the dropped bits count as one.
// It stops with 3 at the third colour, when colours holds the first two; with a count of 1,
// colours[1] is not written.
int countColours(const float* red, const float* green, const float* blue, uint16_t colours[2])
{
    int count = 0;
    for (int k = 0; k < 16; ++k)
    {
        const uint16_t c = pack565((int)red[k], (int)green[k], (int)blue[k]);
        if (count == 0 || (count == 1 && c != colours[0]))
            colours[count++] = c;
        else if (count == 2 && c != colours[0] && c != colours[1])
            return 3;
    }
    return count;
}

// Exactly zero counts as transparent, so in version 1 a pixel with alpha 1 is encoded as opaque.
bool hasBlockAlpha(const int32_t* alpha)
{
    for (int k = 0; k < 16; ++k)
        if (alpha[k] == 0)
            return true;
    return false;
}

uint32_t DXTCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                     const uint32_t& version)
{
    if (!validVersion(version) || height == 0)
        return 0;
    // Partial blocks count in full: 5 x 5 pixels need 2 x 2 blocks, 32 bytes in version 1 and 64
    // in the others.
    const uint64_t blocksX = ((uint64_t)width + 3) / 4, blocksY = ((uint64_t)height + 3) / 4;
    const uint64_t blockBytes = version == 1 ? 8 : 16;
    const uint64_t bytes = blocksX * blocksY * blockBytes;
    if (bytes > UINT32_MAX)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t by = 0; by < blocksY; ++by)
    {
        for (uint64_t bx = 0; bx < blocksX; ++bx, out += blockBytes)
        {
            // The block's pixels, the last column and row repeated at the edges.
            uint8_t rgba[64];
            if (bx * 4 + 4 <= width && by * 4 + 4 <= height)
            {
                for (uint64_t row = 0; row < 4; ++row)
                    memcpy(rgba + row * 16, in + ((by * 4 + row) * width + bx * 4) * 4, 16);
            }
            else
            {
                for (uint32_t k = 0; k < 16; ++k)
                {
                    // With width 6, column 3 of the second block gives min(7, 5) = 5, so the edge
                    // pixel repeats instead of the read running into the next row.
                    const uint64_t x = std::min<uint64_t>(bx * 4 + k % 4, width - 1);
                    const uint64_t y = std::min<uint64_t>(by * 4 + k / 4, height - 1);
                    memcpy(rgba + k * 4, in + (y * width + x) * 4, 4);
                }
            }
            SBlockPixels px;
            for (uint32_t k = 0; k < 16; ++k)
            {
                px.red[k] = rgba[k * 4];
                px.green[k] = rgba[k * 4 + 1];
                px.blue[k] = rgba[k * 4 + 2];
                px.alpha[k] = rgba[k * 4 + 3];
            }
            uint8_t* colourBlock = out;
            if (version == 2 || version == 3)
            {
                uint16_t alpha[4];
                // The stride is 4 because rgba is the gathered block, not the image.
                storeAlpha(rgba, alpha, 4);
                for (int row = 0; row < 4; ++row)
                    writeLE16(out + 2 * row, alpha[row]);
                colourBlock += 8;
            }
            else if (version == 4 || version == 5)
            {
                uint32_t alpha[2];
                storeInterpolatedAlpha(rgba, alpha, 4);
                writeLE32(out, alpha[0]);
                writeLE32(out + 4, alpha[1]);
                colourBlock += 8;
            }
            // Three-colour mode is kept for version 1 blocks with a transparent pixel. The other
            // versions carry alpha in their first 8 bytes, and their index 3 is an ordinary blend.
            encodeColourBlock(px, version == 1 && hasBlockAlpha(px.alpha), colourBlock);
        }
    }
    return (uint32_t)bytes;
}

uint32_t DXTDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       const uint32_t& version)
{
    if (!validVersion(version) || height == 0)
        return 0;
    const uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes > UINT32_MAX)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;

    const uint64_t blocksX = ((uint64_t)width + 3) / 4, blocksY = ((uint64_t)height + 3) / 4;
    const uint64_t blockBytes = version == 1 ? 8 : 16;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t by = 0; by < blocksY; ++by)
    {
        for (uint64_t bx = 0; bx < blocksX; ++bx, in += blockBytes)
        {
            uint8_t palette[4][4];
            colourPalette(version == 1 ? in : in + 8, version == 1, palette);
            uint8_t alphaPalette[8];
            uint64_t alphaBits = 0;
            if (version == 2 || version == 3)
                alphaBits = readLE32(in) | ((uint64_t)readLE32(in + 4) << 32);
            else if (version == 4 || version == 5)
            {
                interpolatedAlphaPalette(in[0], in[1], alphaPalette);
                // Shifts out the two end-point bytes, so that the index of pixel k starts at bit
                // 3k.
                alphaBits = (readLE32(in) | ((uint64_t)readLE32(in + 4) << 32)) >> 16;
            }
            const uint32_t indices = readLE32(version == 1 ? in + 4 : in + 12);
            for (uint32_t k = 0; k < 16; ++k)
            {
                const uint64_t x = bx * 4 + k % 4, y = by * 4 + k / 4;
                // Pixels beyond the image were added by the edge repetition in DXTCompress and
                // have no place in the output; in still advances by the whole block.
                if (x >= width || y >= height)
                    continue;
                uint8_t* p = out + (y * width + x) * 4;
                const uint8_t* entry = palette[(indices >> (2 * k)) & 3];
                p[0] = entry[0];
                p[1] = entry[1];
                p[2] = entry[2];
                // Version 1 takes alpha from the palette, where entry 3 may be transparent. The
                // 4-bit alphas of versions 2 and 3 are multiplied by 17, so that 15 becomes 255.
                if (version == 1)
                    p[3] = entry[3];
                else if (version <= 3)
                    p[3] = (uint8_t)(((alphaBits >> (4 * k)) & 15) * 17);
                else
                    p[3] = alphaPalette[(alphaBits >> (3 * k)) & 7];
            }
        }
    }
    return (uint32_t)bytes;
}
} // namespace zeltexture
