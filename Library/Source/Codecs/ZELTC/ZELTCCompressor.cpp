/*
 * Holds the state and the steps shared by the fast ZELTC-I compressors: a copy of the source, two
 * colours per block, and both colour sets upscaled to full size. A subclass supplies the
 * modulation and optimisation steps and the interpolation kernel. runPreprocess picks each block's
 * starting colours as its farthest pair of samples, upscales them, then has the modulations
 * calculated; runIterations repeats optimise, upscale and, at an interval, modulate. The upscaled
 * images are derived from the block colours, so they have to be rebuilt after each colour change
 * and before the modulations are calculated. Neighbour lookups wrap around the surface edges.
 */
#include "ZELTCCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ZELTCKernels.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace zeltexture
{
namespace
{
// Samples held as four planes of 16-bit values (up to 16 x 8 of them).
struct SamplePlanes
{
    // One plane per channel, so that the distance loops run over consecutive values of a channel.
    // 128 samples are the 16 x 8 window of an expanded 8 x 4 block; smaller counts fill only the
    // front.
    int16_t c[4][128];
};

using zeltc_detail::squaredDifference;

// Squared distances of sample i to the 16 samples of a chunk.
ZELTC_INLINE void chunkDistances(const SamplePlanes& s, unsigned i, unsigned chunk, int32_t* d)
{
    // Reads 16 samples from chunk onwards whatever the real count, so sample counts have to be
    // multiples of 16.
    const int16_t r = s.c[0][i], g = s.c[1][i], b = s.c[2][i], a = s.c[3][i];
    const int16_t *R = s.c[0] + chunk, *G = s.c[1] + chunk, *B = s.c[2] + chunk, *A = s.c[3] + chunk;
    for (unsigned j = 0; j < 16; ++j)
        d[j] = (int32_t)(squaredDifference(R[j], r) + squaredDifference(G[j], g) + squaredDifference(B[j], b) +
                         squaredDifference(A[j], a));
}

// Pair (i < j) with the largest squared distance among N samples, the
// earliest pair winning ties. A row i whose distances all lie below a pair
// distance already known cannot change the answer and is skipped; its
// distances are bounded by the bounding box of the samples and by
// (|s_i - mean| + max |s_j - mean|)^2.
template <unsigned N>
ZELTC_VECTOR_CLONES void farthestPair(const SamplePlanes& s, unsigned& first, unsigned& second)
{
    // First pass: the mean and the bounding box of the samples in each channel, from which both
    // row bounds are built.
    float mean[4];
    int16_t low[4], high[4];
    for (unsigned c = 0; c < 4; ++c)
    {
        int32_t sum = 0;
        int16_t lo = 255, hi = 0;
        for (unsigned k = 0; k < N; ++k)
        {
            sum += s.c[c][k];
            lo = std::min(lo, s.c[c][k]);
            hi = std::max(hi, s.c[c][k]);
        }
        mean[c] = (float)sum / (float)N;
        low[c] = lo;
        high[c] = hi;
    }
    float radius[N];
    int32_t boxBound[N];
    for (unsigned k = 0; k < N; ++k)
    {
        radius[k] = 0.0f;
        boxBound[k] = 0;
    }
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < N; ++k)
        {
            const float d = (float)s.c[c][k] - mean[c];
            radius[k] += d * d;
            // Farthest the box extends from this sample in one channel. With values from 10 to 50
            // and a sample of 20, reach is max(10, 30) = 30. The squared reaches summed over the
            // channels cannot be less than the squared distance to any sample.
            const int32_t reach = std::max(s.c[c][k] - low[c], high[c] - s.c[c][k]);
            boxBound[k] += reach * reach;
        }
    // Square roots four at a time (correctly rounded, as one at a time; the
    // sums are never negative).
#if defined(__SSE__)
    for (unsigned k = 0; k < N; k += 4)
        _mm_storeu_ps(radius + k, _mm_sqrt_ps(_mm_loadu_ps(radius + k)));
#else
    for (unsigned k = 0; k < N; ++k)
        radius[k] = std::sqrt(radius[k]);
#endif
    // Finds the sample farthest from the mean. Its largest distance to another sample is likely to
    // be near the answer, so it makes a strong threshold before the first row is scanned.
    unsigned outer = 0;
    for (unsigned k = 1; k < N; ++k)
        outer = radius[k] > radius[outer] ? k : outer;
    const float maxRadius = radius[outer];
    // A distance of a real pair, hence a lower bound on the answer. The pair itself is not
    // recorded; the row scan below has to find it again, which is what keeps the tie order right.
    int32_t known = 0;
    for (unsigned chunk = 0; chunk < N; chunk += 16)
    {
        int32_t d[16];
        chunkDistances(s, outer, chunk, d);
        for (unsigned j = 0; j < 16; ++j)
            known = std::max(known, d[j]);
    }

    int32_t best = 0;
    // Stays (0, 0) when all samples are equal, since no row maximum then exceeds 0; both colours
    // become the same pixel.
    first = second = 0;
    for (unsigned i = 0; i + 1 < N; ++i)
    {
        const int32_t threshold = std::max(known, best);
        // Strictly below: a row whose bound equals the threshold may hold the very pair that set
        // known, and dropping it could leave no pair recorded.
        if (boxBound[i] < threshold)
            continue;
        // The triangle inequality through the mean. The factor and the small addition absorb float
        // rounding, so that a row holding the answer is not skipped.
        const float bound = (radius[i] + maxRadius) * 1.001f + 0.01f;
        if (bound * bound < (float)threshold)
            continue;
        // Distances to the samples after i; the others count as 0.
        const unsigned start = (i + 1) & ~15u;
        // Filled from start, which is i + 1 rounded down to a multiple of 16. For i = 20 that is
        // 16, so entries 16 to 20 are computed although their pairs belong to earlier rows.
        int32_t distance[N];
        for (unsigned chunk = start; chunk < N; chunk += 16)
            chunkDistances(s, i, chunk, distance + chunk);
        // Clears the pairs already seen and the entries below start, which were not written. Since
        // start is at most i + 1, this leaves no entry of the row unset.
        for (unsigned j = 0; j <= i; ++j)
            distance[j] = 0;
        int32_t rowMax = 0;
        for (unsigned j = 0; j < N; ++j)
            rowMax = std::max(rowMax, distance[j]);
        // A later row has to be strictly better, and the search below stops at the first j that
        // reaches the maximum; together these make the earliest pair win.
        if (rowMax > best)
        {
            best = rowMax;
            first = i;
            for (unsigned j = i + 1; j < N; ++j)
                if (distance[j] == rowMax)
                {
                    second = j;
                    break;
                }
        }
    }
}

uint32_t packedValue(const Pixel<uint8_t>& p)
{
    // Shifts fix the byte order on every platform, with alpha the most significant. The number
    // serves only as a tie-break between colours of equal luminance.
    return (uint32_t)p.channels[0] | ((uint32_t)p.channels[1] << 8) | ((uint32_t)p.channels[2] << 16) |
           ((uint32_t)p.channels[3] << 24);
}

// Column of each channel value in a row of W pixels.
template <unsigned W>
struct ColumnTable
{
    // One entry per channel value, not per pixel: for W = 4 the contents are 0 0 0 0 1 1 1 1 and
    // so on up to 3.
    uint16_t column[4 * W];
};

template <unsigned W>
constexpr ColumnTable<W> makeColumnTable()
{
    ColumnTable<W> t{};
    for (unsigned k = 0; k < 4 * W; ++k)
        t.column[k] = (uint16_t)(k / 4);
    return t;
}

// Cell pixel (i, j) of a W x H kernel: the four corners weighted bilinearly,
// computed for all channels of a row at once (sums stay below 65536).
template <unsigned W, unsigned H, unsigned Shift>
ZELTC_VECTOR_CLONES void bilinearCell(const Pixel<uint8_t>& p00, const Pixel<uint8_t>& p10,
                                      const Pixel<uint8_t>& p01, const Pixel<uint8_t>& p11, Pixel<uint8_t>* output)
{
    static constexpr ColumnTable<W> table = makeColumnTable<W>();
    // Each corner is repeated W times, so that one flat loop over 4 W values handles all pixels
    // and channels of a row alike.
    uint8_t c00[4 * W], c10[4 * W], c01[4 * W], c11[4 * W];
    for (unsigned i = 0; i < W; ++i)
    {
        memcpy(c00 + 4 * i, p00.channels, 4);
        memcpy(c10 + 4 * i, p10.channels, 4);
        memcpy(c01 + 4 * i, p01.channels, 4);
        memcpy(c11 + 4 * i, p11.channels, 4);
    }
    // Horizontal blends of the upper and lower corner pairs, scaled by W and not yet divided;
    // keeping them whole means that only the final shift rounds.
    uint16_t top[4 * W], bottom[4 * W];
    for (unsigned k = 0; k < 4 * W; ++k)
    {
        const uint16_t i = table.column[k];
        top[k] = (uint16_t)(c00[k] * (W - i) + c10[k] * i);
        bottom[k] = (uint16_t)(c01[k] * (W - i) + c11[k] * i);
    }
    uint8_t* out = &output[0].channels[0];
    // The weights add up to W x H, so Shift has to be its base-2 logarithm: 4 for 4 x 4, 5 for 8 x
    // 4. With p00 = 0 and p10 = 255 in a 4 x 4 cell, pixel (2, 0) gives 510 x 4 >> 4 = 127,
    // rounded down.
    for (unsigned j = 0; j < H; ++j)
        for (unsigned k = 0; k < 4 * W; ++k)
            out[j * 4 * W + k] = (uint8_t)((uint16_t)(top[k] * (H - j) + bottom[k] * j) >> Shift);
}

// Copies rows [j0, j1) and columns [i0, i1) of a W x H cell into the image.
// (left, top) is where cell pixel (0, 0) would land, possibly outside.
template <unsigned W>
void copyCell(const Pixel<uint8_t>* cell, int i0, int i1, int j0, int j1, Pixel<uint8_t>* image, int64_t stride,
              int64_t left, int64_t top)
{
    for (int j = j0; j < j1; ++j)
    {
        // Signed 64-bit arithmetic, because left and top may be negative. For the leftmost cell of
        // 4-wide blocks left is -2 and i0 is 2, so the row starts at image column 0.
        Pixel<uint8_t>* row = image + ((top + j) * stride + left + i0);
        if (i0 == 0 && i1 == (int)W)
            memcpy(row, cell + j * W, W * sizeof(Pixel<uint8_t>));
        else
            memcpy(row, cell + j * W + i0, (size_t)(i1 - i0) * sizeof(Pixel<uint8_t>));
    }
}
} // namespace

namespace zeltc_detail
{
namespace
{
uint32_t wrap(unsigned int n, int i)
{
    // The conversion to unsigned wraps, so n + i comes out right for negative i as long as i is at
    // least -n: n = 8, i = -2 gives 6.
    return (n + (unsigned int)i) % n;
}

int luminance(const Pixel<uint8_t>& pixel)
{
    // The weights add up to 100, so the result stays within 0 to 255. Alpha has no part in it.
    return (30 * pixel.channels[0] + 59 * pixel.channels[1] + 11 * pixel.channels[2]) / 100;
}

uint32_t squaredDistance(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b)
{
    // Alpha counts as much as a colour channel. The largest sum is 4 x 255 x 255 = 260100.
    uint32_t sum = 0;
    for (unsigned c = 0; c < 4; ++c)
    {
        const int32_t d = (int32_t)a.channels[c] - (int32_t)b.channels[c];
        sum += (uint32_t)(d * d);
    }
    return sum;
}
} // namespace

void initialColours(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, uint32_t W, uint32_t H,
                    uint32_t blockX, uint32_t blockY, bool expanded, Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB)
{
    // Blocks of the two rates need at most 16 x 8 samples; larger blocks of
    // other subclasses take a buffer of their own.
    const size_t needed = (size_t)(expanded ? 4 : 1) * W * H;
    Pixel<uint8_t> local[128] = {};
    std::vector<Pixel<uint8_t>> large;
    Pixel<uint8_t>* samples = local;
    if (needed > 128)
    {
        large.resize(needed);
        samples = large.data();
    }
    unsigned count = 0;
    if (!expanded)
    {
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                samples[count++] = source[(size_t)(blockY * H + y) * width + blockX * W + x];
    }
    else
    {
        // The expanded window is twice the block in both directions and centred on it. Block 1
        // with W = 4 covers columns 2 to 9; block 0 starts at -2, which wraps to the far edge of
        // the surface.
        const int top = (int)(blockY * H) - (int)(H / 2), left = (int)(blockX * W) - (int)(W / 2);
        // Room for 2 W entries, so W may not exceed 256; the class stores its block sides in 8
        // bits. The wrapped columns are worked out once and reused for each row.
        uint32_t columns[512];
        for (int x = 0; x < (int)(2 * W); ++x)
            columns[x] = wrap(width, left + x);
        for (int y = 0; y < (int)(2 * H); ++y)
        {
            const Pixel<uint8_t>* row = &source[(size_t)wrap(height, top + y) * width];
            for (int x = 0; x < (int)(2 * W); ++x)
                samples[count++] = row[columns[x]];
        }
    }
    farthestColours(samples, count, colourA, colourB);
}

void farthestColours(const Pixel<uint8_t>* pixels, unsigned int count, Pixel<uint8_t>& colourA,
                     Pixel<uint8_t>& colourB)
{
    unsigned first = 0, second = 0;
    // The sample counts of 4 x 4 and 8 x 4 blocks, plain (16, 32) and expanded (64, 128), take the
    // pruned search. Other counts go through the plain double loop.
    if (count == 16 || count == 32 || count == 64 || count == 128)
    {
        SamplePlanes planes;
        for (unsigned k = 0; k < count; ++k)
            for (unsigned c = 0; c < 4; ++c)
                planes.c[c][k] = pixels[k].channels[c];
        switch (count)
        {
        case 16: farthestPair<16>(planes, first, second); break;
        case 32: farthestPair<32>(planes, first, second); break;
        case 64: farthestPair<64>(planes, first, second); break;
        default: farthestPair<128>(planes, first, second); break;
        }
    }
    else
    {
        uint32_t best = 0;
        for (unsigned i = 0; i < count; ++i)
            for (unsigned j = i + 1; j < count; ++j)
            {
                const uint32_t d = squaredDistance(pixels[i], pixels[j]);
                // The strict test keeps the earliest of equal pairs, the same rule as
                // farthestPair, so both branches choose alike.
                if (d > best)
                {
                    best = d;
                    first = i;
                    second = j;
                }
            }
    }
    // With no samples there is nothing to index; the caller's colours are left as they were.
    if (count == 0)
        return;
    const Pixel<uint8_t>& p = pixels[first];
    const Pixel<uint8_t>& q = pixels[second];
    const int lp = luminance(p), lq = luminance(q);
    // Colour A is the darker of the two. Equal luminance is settled by the packed value, so the
    // order depends on the colours and not on their positions in the block.
    const bool pFirst = lp < lq || (lp == lq && packedValue(p) < packedValue(q));
    colourA = pFirst ? p : q;
    colourB = pFirst ? q : p;
}

uint32_t twiddleOffset(uint32_t blocksAcross, uint32_t blocksDown, uint32_t x, uint32_t y)
{
    uint32_t m = 0;
    // In a square grid, or inside the first square of an oblong one, plain interleaving is enough:
    // y takes the even bits and x the odd ones. x = 3, y = 1 gives 1 + 2 + 8 = 11.
    if (blocksAcross == blocksDown || (y < blocksAcross && x < blocksDown))
    {
        for (uint32_t k = 0; k < 16; ++k)
            m |= (((y >> k) & 1u) << (2 * k)) | (((x >> k) & 1u) << (2 * k + 1));
        return m;
    }
    const uint32_t smaller = std::min(blocksAcross, blocksDown);
    uint32_t n = 0;
    // n becomes the number of coordinate bits of the shorter side; the limit of 31 keeps the shift
    // defined.
    while (n < 31 && (1u << n) < smaller)
        ++n;
    for (uint32_t k = 0; k < n; ++k)
        m |= (((y >> k) & 1u) << (2 * k)) | (((x >> k) & 1u) << (2 * k + 1));
    // Beyond the interleaved bits, the rest of the longer coordinate numbers the squares laid end
    // to end. For 8 x 4 blocks, x = 5, y = 2: n = 2, the low bits give 6, and 5 >> 2 = 1 adds 16,
    // so the offset is 22.
    const uint32_t longer = blocksDown < blocksAcross ? x : y;
    return m | ((longer >> n) << (2 * n));
}

} // namespace zeltc_detail

// The source is copied, so the caller's pixels need not outlive the constructor. Block counts
// round down, and the sides are expected to be whole blocks. With zero iterations as the default,
// runIterations does nothing until a count is set.
ZELTCCompressor::ZELTCCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, uint8_t blockWidth,
                                 uint8_t blockHeight)
    : m_uiWidth(width), m_uiHeight(height), m_uiBlocksAcross(width / blockWidth),
      m_uiBlocksDown(height / blockHeight), m_uiBlockWidth(blockWidth), m_uiBlockHeight(blockHeight),
      m_uiNumIterations(0), m_uiModulationRecalculationInterval(1)
{
    const size_t pixels = (size_t)width * height;
    const size_t blocks = (size_t)m_uiBlocksAcross * m_uiBlocksDown;
    m_pSource.reset(new Pixel<uint8_t>[pixels]);
    m_pColourA.reset(new Pixel<uint8_t>[blocks]);
    m_pColourB.reset(new Pixel<uint8_t>[blocks]);
    m_pUpscaledA.reset(new Pixel<uint8_t>[pixels]);
    m_pUpscaledB.reset(new Pixel<uint8_t>[pixels]);
    // An empty surface does not touch source at all.
    if (pixels)
        memcpy(m_pSource.get(), source, pixels * sizeof(Pixel<uint8_t>));
}

ZELTCCompressor::~ZELTCCompressor() = default;

void ZELTCCompressor::calculateColoursAB(bool expanded)
{
    for (uint32_t by = 0; by < m_uiBlocksDown; ++by)
        for (uint32_t bx = 0; bx < m_uiBlocksAcross; ++bx)
        {
            // Colours are kept in plain row order here; the Morton order of getTwiddleOffset is a
            // separate mapping.
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            calculateColoursABForBlock(bx, by, m_pColourA[index], m_pColourB[index], expanded);
        }
}

void ZELTCCompressor::calculateColoursABForBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>& colourA,
                                                 Pixel<uint8_t>& colourB, bool expanded)
{
    // Reads only the source copy, so the blocks can be handled in any order.
    zeltc_detail::initialColours(m_pSource.get(), m_uiWidth, m_uiHeight, m_uiBlockWidth, m_uiBlockHeight, blockX,
                                 blockY, expanded, colourA, colourB);
}

void ZELTCCompressor::selectColoursAB_MaxDistance(const Pixel<uint8_t>* pixels, unsigned int count,
                                                  Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB) const
{
    zeltc_detail::farthestColours(pixels, count, colourA, colourB);
}

int ZELTCCompressor::colourLuminance(const Pixel<uint8_t>& pixel) const
{
    return (30 * pixel.channels[0] + 59 * pixel.channels[1] + 11 * pixel.channels[2]) / 100;
}

void ZELTCCompressor::calculateModulations()
{
    // The whole surface as half-open block ranges: the end column and end row are one past the
    // last block.
    calculateModulations(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

void ZELTCCompressor::optimizeColoursAB()
{
    optimizeColoursAB(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

bool ZELTCCompressor::runPreprocess(bool expanded)
{
    // Each step reads what the one before wrote: block colours, then their upscaled images, then
    // the codes. Swapping them would compute codes against stale or unset colours.
    calculateColoursAB(expanded);
    interpolateColoursAB();
    calculateModulations();
    return true;
}

bool ZELTCCompressor::runIterations()
{
    for (uint32_t i = 0; i < m_uiNumIterations; ++i)
    {
        optimizeColoursAB();
        interpolateColoursAB();
        // Interval 0 turns recalculation off, and testing it first also avoids a modulo by zero.
        // Interval 2 over four passes recalculates in passes 0 and 2, while passes 1 and 3 change
        // the colours and keep the codes.
        if (m_uiModulationRecalculationInterval != 0 && i % m_uiModulationRecalculationInterval == 0)
            calculateModulations();
    }
    return true;
}

void ZELTCCompressor::interpolateBothColours(InterpolationKernel kernel)
{
    // Both colours have to go through the same kernel, and its cell size has to match the block
    // size, since the cell copy below relies on W and H.
    interpolateColoursAB(kernel, m_pColourA.get(), m_pUpscaledA.get());
    interpolateColoursAB(kernel, m_pColourB.get(), m_pUpscaledB.get());
}

void ZELTCCompressor::interpolateColoursAB(InterpolationKernel kernel, const Pixel<uint8_t>* colours,
                                           Pixel<uint8_t>* image)
{
    // Signed copies, because the cell loops start at -1.
    const int W = m_uiBlockWidth, H = m_uiBlockHeight;
    const int across = (int)m_uiBlocksAcross, down = (int)m_uiBlocksDown;
    Pixel<uint8_t> local[32];
    std::vector<Pixel<uint8_t>> large;
    Pixel<uint8_t>* cell = local;
    if (W * H > 32)
    {
        large.resize((size_t)W * H);
        cell = large.data();
    }
    // A cell spans the area between four block centres, so there is one more row and column of
    // cells than of blocks, and the outer ones are only half used. With two 4-wide blocks, cells
    // -1, 0 and 1 fill columns 0-1, 2-5 and 6-7.
    for (int cy = -1; cy < down; ++cy)
    {
        const size_t row0 = (size_t)wrapIndex(down, cy) * across, row1 = (size_t)wrapIndex(down, cy + 1) * across;
        const int j0 = cy == -1 ? H / 2 : 0, j1 = cy == down - 1 ? H / 2 : H;
        for (int cx = -1; cx < across; ++cx)
        {
            // Wrapping makes the surface tile: the cell at the left edge blends the last block of
            // the row with the first, as does the one at the right edge.
            const uint32_t x0 = wrapIndex(across, cx), x1 = wrapIndex(across, cx + 1);
            kernel(colours[row0 + x0], colours[row0 + x1], colours[row1 + x0], colours[row1 + x1], cell);
            const int i0 = cx == -1 ? W / 2 : 0, i1 = cx == across - 1 ? W / 2 : W;
            // Cell pixel (i, j) lands at (cx W + W/2 + i, cy H + H/2 + j).
            const int64_t left = cx * W + W / 2, top = cy * H + H / 2;
            if (W == 4)
                copyCell<4>(cell, i0, i1, j0, j1, image, m_uiWidth, left, top);
            else if (W == 8)
                copyCell<8>(cell, i0, i1, j0, j1, image, m_uiWidth, left, top);
            else
                for (int j = j0; j < j1; ++j)
                    memcpy(&image[(top + j) * (int64_t)m_uiWidth + left + i0], &cell[j * W + i0],
                           (size_t)(i1 - i0) * sizeof(Pixel<uint8_t>));
        }
    }
}

void ZELTCCompressor::interpolateColours4x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                                  Pixel<uint8_t> p11, Pixel<uint8_t>* output)
{
    // Output is 16 pixels in rows of four. Pixel (0, 0) has the full weight on p00 and so
    // reproduces that colour exactly.
    bilinearCell<4, 4, 4>(p00, p10, p01, p11, output);
}

void ZELTCCompressor::interpolateColours8x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                                  Pixel<uint8_t> p11, Pixel<uint8_t>* output)
{
    // Output is 32 pixels in rows of eight; the weights add up to 32, hence the shift of 5.
    bilinearCell<8, 4, 5>(p00, p10, p01, p11, output);
}

void ZELTCCompressor::calculateImageBlockErrorMeanSquared(const Pixel<uint8_t>* image, const Pixel<uint8_t>* block,
                                                          uint32_t& error) const
{
    // The result is the plain sum of squared channel differences, with no division by the pixel
    // count. image points at the block's first pixel within a surface-wide image, while block is
    // tightly packed, hence the two different row steps.
    uint32_t sum = 0;
    for (uint32_t y = 0; y < m_uiBlockHeight; ++y)
    {
        const uint8_t* a = &image[(size_t)y * m_uiWidth].channels[0];
        const uint8_t* b = &block[(size_t)y * m_uiBlockWidth].channels[0];
        for (uint32_t k = 0; k < 4u * m_uiBlockWidth; ++k)
        {
            const int32_t d = (int32_t)a[k] - (int32_t)b[k];
            sum += (uint32_t)(d * d);
        }
    }
    error = sum;
}

uint32_t ZELTCCompressor::getTwiddleOffset(uint32_t blocksAcross, uint32_t blocksDown, uint32_t x, uint32_t y) const
{
    return zeltc_detail::twiddleOffset(blocksAcross, blocksDown, x, y);
}

uint32_t ZELTCCompressor::wrapIndex(unsigned int n, int i) const
{
    // Same rule as wrap above: for n = 4, index -1 gives 3 and index 4 gives 0. i must not be
    // below -n.
    return (n + (unsigned int)i) % n;
}

float ZELTCCompressor::clamp(float value, float low, float high) const
{
    return value < low ? low : std::min(value, high);
}

Pixel<float> ZELTCCompressor::clamp(const Pixel<float>& value, float low, float high) const
{
    Pixel<float> out;
    for (unsigned c = 0; c < 4; ++c)
        out.channels[c] = clamp(value.channels[c], low, high);
    return out;
}

void ZELTCCompressor::selectColoursAB_Statistical(const Pixel<uint8_t>* pixels, unsigned int count,
                                                  Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB) const
{
    // An empty set would divide by zero below; the colours stay unchanged.
    if (count == 0)
        return;
    for (unsigned c = 0; c < 4; ++c)
    {
        uint64_t sum = 0;
        for (unsigned k = 0; k < count; ++k)
            sum += pixels[k].channels[c];
        // The mean is cut to a whole number and the deviation is taken around that value. Samples
        // 10 and 30 give mean 20, squares 200, deviation 10, so A = 10 and B = 30. Channels are
        // treated separately, so neither result need be a colour that occurs in the samples.
        const int32_t mean = (int32_t)(sum / count);
        float squares = 0.0f;
        for (unsigned k = 0; k < count; ++k)
        {
            const float d = (float)((int32_t)pixels[k].channels[c] - mean);
            squares += d * d;
        }
        const float deviation = std::sqrt(squares / (float)count);
        colourA.channels[c] = (uint8_t)clamp((float)mean - deviation, 0.0f, 255.0f);
        colourB.channels[c] = (uint8_t)clamp((float)mean + deviation, 0.0f, 255.0f);
    }
}

void ZELTCCompressor::gaussianFilterImage3x3(const Pixel<uint8_t>* input, Pixel<uint8_t>* output, uint32_t width,
                                             uint32_t height, bool copyBorder) const
{
    static const int kWeights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    const int64_t w = width, h = height;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
        {
            const size_t at = (size_t)(y * w + x);
            // Pixels without a full neighbourhood are not filtered; when copyBorder is false their
            // output is left untouched. A side below 3 makes the whole image border.
            if (y < 1 || x < 1 || y >= h - 1 || x >= w - 1)
            {
                if (copyBorder)
                    output[at] = input[at];
                continue;
            }
            for (unsigned c = 0; c < 4; ++c)
            {
                // Reads unfiltered neighbours from input, so output must be a separate buffer;
                // filtering in place would feed finished pixels into later sums.
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += kWeights[dy + 1][dx + 1] * input[(size_t)((y + dy) * w + x + dx)].channels[c];
                output[at].channels[c] = (uint8_t)(sum / 16);
            }
        }
}

void ZELTCCompressor::gaussianFilterImage5x5(const Pixel<uint8_t>* input, Pixel<uint8_t>* output, uint32_t width,
                                             uint32_t height, bool copyBorder) const
{
    static const int kWeights[5][5] = {
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2}};
    const int64_t w = width, h = height;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
        {
            const size_t at = (size_t)(y * w + x);
            // The border is two pixels wide here, so a side below 5 leaves nothing to filter.
            if (y < 2 || x < 2 || y >= h - 2 || x >= w - 2)
            {
                if (copyBorder)
                    output[at] = input[at];
                continue;
            }
            for (unsigned c = 0; c < 4; ++c)
            {
                int sum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        sum += kWeights[dy + 2][dx + 2] * input[(size_t)((y + dy) * w + x + dx)].channels[c];
                // 159 is the sum of the 25 weights (17 + 38 + 49 + 38 + 17), so a flat area keeps
                // its value. The division rounds down.
                output[at].channels[c] = (uint8_t)(sum / 159);
            }
        }
}

void ZELTCCompressor::interpolateColours(const Pixel<uint8_t>& p00, const Pixel<uint8_t>& p10,
                                         const Pixel<uint8_t>& p01, const Pixel<uint8_t>& p11, uint32_t i, uint32_t j,
                                         Pixel<uint8_t>& output) const
{
    const int32_t W = m_uiBlockWidth, H = m_uiBlockHeight, x = (int32_t)i, y = (int32_t)j;
    for (unsigned c = 0; c < 4; ++c)
        output.channels[c] = (uint8_t)((p00.channels[c] * (W - x) * (H - y) + p10.channels[c] * x * (H - y) +
                                        p01.channels[c] * (W - x) * y + p11.channels[c] * x * y) /
                                       16);
}

uint32_t ZELTCCompressor::squareColourDistance(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b) const
{
    uint32_t sum = 0;
    for (unsigned c = 0; c < 4; ++c)
    {
        const int32_t d = (int32_t)a.channels[c] - (int32_t)b.channels[c];
        sum += (uint32_t)(d * d);
    }
    return sum;
}

uint32_t ZELTCCompressor::weightedColourDistance(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b) const
{
    // Green counts most and blue least: a difference of 10 adds 400 in green but 200 in blue. The
    // largest total, 12 x 65025 = 780300, fits easily in 32 bits.
    static const uint32_t kWeights[4] = {3, 4, 2, 3};
    uint32_t sum = 0;
    for (unsigned c = 0; c < 4; ++c)
    {
        const int32_t d = (int32_t)a.channels[c] - (int32_t)b.channels[c];
        sum += kWeights[c] * (uint32_t)(d * d);
    }
    return sum;
}
} // namespace zeltexture
