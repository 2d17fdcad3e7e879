// Shared by the ETC2 encoder units only: small colour helpers and the
// block functions of the ETC core that the encoders call.
#ifndef ETCCODECETC2INTERNAL_H
#define ETCCODECETC2INTERNAL_H

#include <algorithm>
#include <cstdint>

#include "ETC2Encoders.h"
#include "ETCCodec.h"
#include "ETCCodecInternal.h"

namespace zeltexture
{
namespace etc2
{
constexpr unsigned int kMaxPerceptualBlockError = 1040400000u;  // 16 * 255^2 * 1000
constexpr int kDistanceTable[8] = {3, 6, 11, 16, 23, 32, 41, 64};
constexpr int kModifierTable[8][4] = {{-8, -2, 2, 8},      {-17, -5, 5, 17},   {-29, -9, 9, 29},
                                      {-42, -13, 13, 42},  {-60, -18, 18, 60}, {-80, -24, 24, 80},
                                      {-106, -33, 33, 106}, {-183, -47, 47, 183}};
constexpr int kScramble[4] = {3, 2, 0, 1};
constexpr unsigned kWeightR = 299, kWeightG = 587, kWeightB = 114;

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int square(int v) { return v * v; }

inline const unsigned char* pixelAt(const unsigned char* img, int width, int x, int y)
{
    return img + 3 * (static_cast<long>(y) * width + x);
}

// 4-bit per channel colour to 8 bits (v * 17).
inline void expand444(const unsigned char (*in)[3], unsigned char (*out)[3])
{
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k)
            out[c][k] = static_cast<unsigned char>(in[c][k] * 17);
}

// Both colours to 4 bits per channel: (15 * (v + 8)) / 255.
inline void quantize444(const unsigned char (*in)[3], unsigned char (*out)[3])
{
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k)
            out[c][k] = static_cast<unsigned char>(std::min(255, (15 * (in[c][k] + 8)) / 255));
}

inline int packed444(const unsigned char* c) { return (c[0] << 8) | (c[1] << 4) | c[2]; }

inline void unpack444(int packed, unsigned char* c)
{
    c[0] = static_cast<unsigned char>((packed >> 8) & 15);
    c[1] = static_cast<unsigned char>((packed >> 4) & 15);
    c[2] = static_cast<unsigned char>(packed & 15);
}

inline void swapPair(unsigned char (*pair)[3])
{
    for (int k = 0; k < 3; ++k)
        std::swap(pair[0][k], pair[1][k]);
}

// Orders a 4-bit pair so that colour 0 is strictly below colour 1.
inline void sortPair444(unsigned char (*pair)[3])
{
    int k0 = packed444(pair[0]);
    int k1 = packed444(pair[1]);
    if (k0 < k1)
        return;
    if (k0 > k1)
    {
        swapPair(pair);
        return;
    }
    if (k0 == 0)
    {
        unpack444(0, pair[0]);
        unpack444(1, pair[1]);
        return;
    }
    unpack444(k0 - 1, pair[0]);
}

// Row-major 2-bit indices (pixel (0,0) in bits 31-30) to the block's index planes.
inline unsigned int rasterToIndexPlanes(unsigned int raster)
{
    unsigned int out = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            int r = 4 * y + x;
            int p = 4 * x + y;
            out |= ((raster >> (31 - 2 * r)) & 1u) << (16 + p);
            out |= ((raster >> (30 - 2 * r)) & 1u) << p;
        }
    return out;
}

inline void packT(const unsigned char (*c)[3], unsigned char distance, unsigned int raster, unsigned int& word1,
                  unsigned int& word2)
{
    word1 = ((c[0][0] & 15u) << 23) | ((c[0][1] & 15u) << 19) | ((c[0][2] & 15u) << 15) | ((c[1][0] & 15u) << 11) |
            ((c[1][1] & 15u) << 7) | ((c[1][2] & 15u) << 3) | (distance & 7u);
    word2 = rasterToIndexPlanes(raster);
}

// H packing: the order of the pair carries the lowest distance bit.
inline void packH(const unsigned char (*pair)[3], unsigned char distance, unsigned int raster, unsigned int& word1,
                  unsigned int& word2)
{
    unsigned char c[2][3];
    std::copy(&pair[0][0], &pair[0][0] + 6, &c[0][0]);
    bool greater = packed444(c[0]) >= packed444(c[1]);
    if (greater != ((distance & 1) != 0))
    {
        swapPair(c);
        raster = (~raster & 0xAAAAAAAAu) | (raster & 0x55555555u);
    }
    word1 = (static_cast<unsigned>(packed444(c[0])) << 14) | (static_cast<unsigned>(packed444(c[1])) << 2) |
            ((distance >> 1) & 3u);
    word2 = rasterToIndexPlanes(raster);
}

// T paint colours from an 8-bit pair.
inline void paintT(const unsigned char (*c)[3], int d, int (*paint)[3])
{
    int t = kDistanceTable[d];
    for (int k = 0; k < 3; ++k)
    {
        paint[0][k] = c[0][k];
        paint[1][k] = std::min(c[1][k] + t, 255);
        paint[2][k] = c[1][k];
        paint[3][k] = std::max(c[1][k] - t, 0);
    }
}

// H paint colours from an 8-bit pair.
inline void paintH(const unsigned char (*c)[3], int d, int (*paint)[3])
{
    int t = kDistanceTable[d];
    for (int k = 0; k < 3; ++k)
    {
        paint[0][k] = std::min(c[0][k] + t, 255);
        paint[1][k] = std::max(c[0][k] - t, 0);
        paint[2][k] = std::min(c[1][k] + t, 255);
        paint[3][k] = std::max(c[1][k] - t, 0);
    }
}

inline unsigned int plainDistance(const unsigned char* p, const int* c)
{
    return static_cast<unsigned>(square(p[0] - c[0]) + square(p[1] - c[1]) + square(p[2] - c[2]));
}

inline unsigned int perceptualDistance(const unsigned char* p, const int* c)
{
    return kWeightR * static_cast<unsigned>(square(p[0] - c[0])) +
           kWeightG * static_cast<unsigned>(square(p[1] - c[1])) +
           kWeightB * static_cast<unsigned>(square(p[2] - c[2]));
}

// Copies the block's pixels to 16 entries of R, G, B, 0, entry 4x + y.
inline void copyBlockColumnMajor(const unsigned char* img, int width, int startx, int starty, unsigned char* block)
{
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
        {
            const unsigned char* p = pixelAt(img, width, startx + x, starty + y);
            unsigned char* e = block + 4 * (4 * x + y);
            e[0] = p[0];
            e[1] = p[1];
            e[2] = p[2];
            e[3] = 0;
        }
}
// Squared channel differences of the 16 pixels of a block buffer (R, G, B, 0,
// entry 4x + y) against every 4-bit value expanded to 8 bits, as is, and
// lowered and raised by each distance of the T and H tables (clamped to
// 0..255); weighted per channel for the perceptual metric.
struct ChannelTerms
{
    unsigned int mid[3][16][16];
    unsigned int low[3][16][8][16];
    unsigned int high[3][16][8][16];
    void fill(const unsigned char* block, bool perceptual)
    {
        const unsigned weight[3] = {perceptual ? kWeightR : 1u, perceptual ? kWeightG : 1u,
                                    perceptual ? kWeightB : 1u};
        for (int k = 0; k < 3; ++k)
            for (int v = 0; v < 16; ++v)
            {
                const int value = v * 17;
                for (int p = 0; p < 16; ++p)
                    mid[k][v][p] = weight[k] * static_cast<unsigned>(square(block[4 * p + k] - value));
                for (int d = 0; d < 8; ++d)
                {
                    const int lo = std::max(value - kDistanceTable[d], 0);
                    const int hi = std::min(value + kDistanceTable[d], 255);
                    for (int p = 0; p < 16; ++p)
                    {
                        low[k][v][d][p] = weight[k] * static_cast<unsigned>(square(block[4 * p + k] - lo));
                        high[k][v][d][p] = weight[k] * static_cast<unsigned>(square(block[4 * p + k] - hi));
                    }
                }
            }
    }
};

// Exhaustive choice over caller-owned work memory (the image codec's workers).
void encodeExhaustive(bool perceptual, unsigned char* img, unsigned char* imgdec, int width, int startx, int starty,
                      unsigned int& compressed1, unsigned int& compressed2, const ETC2SearchTables& tables,
                      etc::DifferentialTables& differentialTables);
} // namespace etc2
} // namespace zeltexture

#endif
