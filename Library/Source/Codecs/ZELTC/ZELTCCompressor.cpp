#include "ZELTCCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zeltexture
{
namespace
{
// Squared distance of two RGBA samples held as four planes.
struct SamplePlanes
{
    int32_t c[4][128];
};

// Pair (i < j) with the largest squared distance among the first count
// samples, the earliest pair winning ties. N is a multiple of the vector width
// at least count; the planes are filled up to N.
template <unsigned N>
void farthestPair(const SamplePlanes& s, unsigned count, unsigned& first, unsigned& second)
{
    int32_t best = 0;
    first = second = 0;
    for (unsigned i = 0; i + 1 < count; ++i)
    {
        const int32_t r = s.c[0][i], g = s.c[1][i], b = s.c[2][i], a = s.c[3][i];
        int32_t distance[N];
        int32_t rowMax = 0;
        for (unsigned j = 0; j < N; ++j)
        {
            const int32_t dr = s.c[0][j] - r, dg = s.c[1][j] - g, db = s.c[2][j] - b, da = s.c[3][j] - a;
            const int32_t d = dr * dr + dg * dg + db * db + da * da;
            distance[j] = (j > i && j < count) ? d : 0;
            rowMax = std::max(rowMax, distance[j]);
        }
        if (rowMax > best)
        {
            best = rowMax;
            first = i;
            for (unsigned j = i + 1; j < count; ++j)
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
    return (uint32_t)p.channels[0] | ((uint32_t)p.channels[1] << 8) | ((uint32_t)p.channels[2] << 16) |
           ((uint32_t)p.channels[3] << 24);
}

// Cell pixel (i, j) of a W x H kernel: the four corners weighted bilinearly.
template <unsigned W, unsigned H, unsigned Shift>
void bilinearCell(const Pixel<uint8_t>& p00, const Pixel<uint8_t>& p10, const Pixel<uint8_t>& p01,
                  const Pixel<uint8_t>& p11, Pixel<uint8_t>* output)
{
    uint8_t* out = &output[0].channels[0];
    for (unsigned j = 0; j < H; ++j)
        for (unsigned i = 0; i < W; ++i)
            for (unsigned c = 0; c < 4; ++c)
            {
                const uint32_t v = p00.channels[c] * (W - i) * (H - j) + p10.channels[c] * i * (H - j) +
                                   p01.channels[c] * (W - i) * j + p11.channels[c] * i * j;
                out[(j * W + i) * 4 + c] = (uint8_t)(v >> Shift);
            }
}
} // namespace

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
    if (pixels)
        memcpy(m_pSource.get(), source, pixels * sizeof(Pixel<uint8_t>));
}

ZELTCCompressor::~ZELTCCompressor() = default;

void ZELTCCompressor::calculateColoursAB(bool expanded)
{
    for (uint32_t by = 0; by < m_uiBlocksDown; ++by)
        for (uint32_t bx = 0; bx < m_uiBlocksAcross; ++bx)
        {
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            calculateColoursABForBlock(bx, by, m_pColourA[index], m_pColourB[index], expanded);
        }
}

void ZELTCCompressor::calculateColoursABForBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>& colourA,
                                                 Pixel<uint8_t>& colourB, bool expanded)
{
    Pixel<uint8_t> samples[128];
    const uint32_t W = m_uiBlockWidth, H = m_uiBlockHeight;
    unsigned count = 0;
    if (!expanded)
    {
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                samples[count++] = m_pSource[(size_t)(blockY * H + y) * m_uiWidth + blockX * W + x];
    }
    else
    {
        const int top = (int)(blockY * H) - (int)(H / 2), left = (int)(blockX * W) - (int)(W / 2);
        for (int y = 0; y < (int)(2 * H); ++y)
        {
            const uint32_t row = wrapIndex(m_uiHeight, top + y);
            for (int x = 0; x < (int)(2 * W); ++x)
                samples[count++] = m_pSource[(size_t)row * m_uiWidth + wrapIndex(m_uiWidth, left + x)];
        }
    }
    selectColoursAB_MaxDistance(samples, count, colourA, colourB);
}

void ZELTCCompressor::selectColoursAB_MaxDistance(const Pixel<uint8_t>* pixels, unsigned int count,
                                                  Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB) const
{
    unsigned first = 0, second = 0;
    if (count <= 128)
    {
        SamplePlanes planes;
        const unsigned padded = count <= 16 ? 16 : count <= 32 ? 32 : count <= 64 ? 64 : 128;
        for (unsigned k = 0; k < padded; ++k)
            for (unsigned c = 0; c < 4; ++c)
                planes.c[c][k] = k < count ? pixels[k].channels[c] : 0;
        switch (padded)
        {
        case 16: farthestPair<16>(planes, count, first, second); break;
        case 32: farthestPair<32>(planes, count, first, second); break;
        case 64: farthestPair<64>(planes, count, first, second); break;
        default: farthestPair<128>(planes, count, first, second); break;
        }
    }
    else
    {
        uint32_t best = 0;
        for (unsigned i = 0; i < count; ++i)
            for (unsigned j = i + 1; j < count; ++j)
            {
                const uint32_t d = squareColourDistance(pixels[i], pixels[j]);
                if (d > best)
                {
                    best = d;
                    first = i;
                    second = j;
                }
            }
    }
    if (count == 0)
        return;
    const Pixel<uint8_t>& p = pixels[first];
    const Pixel<uint8_t>& q = pixels[second];
    const int lp = colourLuminance(p), lq = colourLuminance(q);
    const bool pFirst = lp < lq || (lp == lq && packedValue(p) < packedValue(q));
    colourA = pFirst ? p : q;
    colourB = pFirst ? q : p;
}

int ZELTCCompressor::colourLuminance(const Pixel<uint8_t>& pixel) const
{
    return (30 * pixel.channels[0] + 59 * pixel.channels[1] + 11 * pixel.channels[2]) / 100;
}

void ZELTCCompressor::interpolateColoursAB(InterpolationKernel kernel, const Pixel<uint8_t>* colours,
                                           Pixel<uint8_t>* image)
{
    const int W = m_uiBlockWidth, H = m_uiBlockHeight;
    const int across = (int)m_uiBlocksAcross, down = (int)m_uiBlocksDown;
    Pixel<uint8_t> cell[256];
    for (int cy = -1; cy < down; ++cy)
    {
        const size_t row0 = (size_t)wrapIndex(down, cy) * across, row1 = (size_t)wrapIndex(down, cy + 1) * across;
        const int j0 = cy == -1 ? H / 2 : 0, j1 = cy == down - 1 ? H / 2 : H;
        for (int cx = -1; cx < across; ++cx)
        {
            const uint32_t x0 = wrapIndex(across, cx), x1 = wrapIndex(across, cx + 1);
            kernel(colours[row0 + x0], colours[row0 + x1], colours[row1 + x0], colours[row1 + x1], cell);
            const int i0 = cx == -1 ? W / 2 : 0, i1 = cx == across - 1 ? W / 2 : W;
            for (int j = j0; j < j1; ++j)
            {
                const size_t y = (size_t)(cy * H + H / 2 + j);
                memcpy(&image[y * m_uiWidth + (size_t)(cx * W + W / 2 + i0)], &cell[j * W + i0],
                       (size_t)(i1 - i0) * sizeof(Pixel<uint8_t>));
            }
        }
    }
}

void ZELTCCompressor::interpolateColours4x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                                  Pixel<uint8_t> p11, Pixel<uint8_t>* output)
{
    bilinearCell<4, 4, 4>(p00, p10, p01, p11, output);
}

void ZELTCCompressor::interpolateColours8x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                                  Pixel<uint8_t> p11, Pixel<uint8_t>* output)
{
    bilinearCell<8, 4, 5>(p00, p10, p01, p11, output);
}

void ZELTCCompressor::calculateImageBlockErrorMeanSquared(const Pixel<uint8_t>* image, const Pixel<uint8_t>* block,
                                                          uint32_t& error) const
{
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
    uint32_t m = 0;
    if (blocksAcross == blocksDown || (y < blocksAcross && x < blocksDown))
    {
        for (uint32_t k = 0; k < 16; ++k)
            m |= (((y >> k) & 1u) << (2 * k)) | (((x >> k) & 1u) << (2 * k + 1));
        return m;
    }
    const uint32_t smaller = std::min(blocksAcross, blocksDown);
    uint32_t n = 0;
    while (n < 31 && (1u << n) < smaller)
        ++n;
    for (uint32_t k = 0; k < n; ++k)
        m |= (((y >> k) & 1u) << (2 * k)) | (((x >> k) & 1u) << (2 * k + 1));
    const uint32_t longer = blocksDown < blocksAcross ? x : y;
    return m | ((longer >> n) << (2 * n));
}

uint32_t ZELTCCompressor::wrapIndex(unsigned int n, int i) const
{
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
    if (count == 0)
        return;
    for (unsigned c = 0; c < 4; ++c)
    {
        uint64_t sum = 0;
        for (unsigned k = 0; k < count; ++k)
            sum += pixels[k].channels[c];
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
            if (y < 1 || x < 1 || y >= h - 1 || x >= w - 1)
            {
                if (copyBorder)
                    output[at] = input[at];
                continue;
            }
            for (unsigned c = 0; c < 4; ++c)
            {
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
