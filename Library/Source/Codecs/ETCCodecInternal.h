// Helpers shared by the ETC codec's units; not part of the library interface.
#ifndef ETCCODECINTERNAL_H
#define ETCCODECINTERNAL_H

#include <cstdint>
#include <memory>

namespace zeltexture
{
namespace etc
{
inline const uint8_t* pixelAt(const uint8_t* image, int width, int x, int y)
{
    return image + 3 * ((int64_t)y * width + x);
}

inline int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

inline uint8_t expand5(int v)
{
    return (uint8_t)((v << 3) | (v >> 2));
}

inline int signExtend3(unsigned int v)
{
    return (int)((v ^ 4u) & 7u) - 4;
}

inline unsigned int differentialWord(const int* c1, const int* c2, unsigned int table1, unsigned int table2,
                                     int flip)
{
    return ((unsigned int)c1[0] << 27) | (((unsigned int)(c2[0] - c1[0]) & 7u) << 24) |
           ((unsigned int)c1[1] << 19) | (((unsigned int)(c2[1] - c1[1]) & 7u) << 16) |
           ((unsigned int)c1[2] << 11) | (((unsigned int)(c2[2] - c1[2]) & 7u) << 8) | (table1 << 5) |
           (table2 << 2) | 2u | (unsigned int)flip;
}

inline unsigned int individualWord(const int* c1, const int* c2, unsigned int table1, unsigned int table2, int flip)
{
    return ((unsigned int)c1[0] << 28) | ((unsigned int)c2[0] << 24) | ((unsigned int)c1[1] << 20) |
           ((unsigned int)c2[1] << 16) | ((unsigned int)c1[2] << 12) | ((unsigned int)c2[2] << 8) | (table1 << 5) |
           (table2 << 2) | (unsigned int)flip;
}

// Second word from the index bits of the two sub-blocks.
inline unsigned int indexWord(unsigned int msb1, unsigned int lsb1, unsigned int msb2, unsigned int lsb2, int flip)
{
    if (flip)
        return ((msb1 | (msb2 << 2)) << 16) | (lsb1 | (lsb2 << 2));
    return (msb2 << 24) | (msb1 << 16) | (lsb2 << 8) | lsb1;
}

// Low/high choices of the joint quantisers, per red, green, blue.
constexpr int kCombinations[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                     {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

template <bool Perceptual> int chooseCombination(const float* low, const float* high)
{
    int choice = 0;
    float best = 0.0f;
    for (int i = 0; i < 8; ++i)
    {
        const float eR = kCombinations[i][0] ? high[0] : low[0];
        const float eG = kCombinations[i][1] ? high[1] : low[1];
        const float eB = kCombinations[i][2] ? high[2] : low[2];
        const float rg = (eR - eG) * (eR - eG);
        const float rb = (eR - eB) * (eR - eB);
        const float gb = (eG - eB) * (eG - eB);
        const float score = Perceptual ? 0.175513f * rg + 0.034086f * rb + 0.066918f * gb : (rg + rb) + gb;
        if (i == 0 || score < best)
        {
            best = score;
            choice = i;
        }
    }
    return choice;
}

// Work tables of the exhaustive differential search: top, bottom, left and
// right half-block errors of every 5-bit base colour.
struct DifferentialTables
{
    static constexpr int kEntries = 32768;
    std::unique_ptr<unsigned int[]> storage;
    unsigned int* top = nullptr;
    unsigned int* bottom = nullptr;
    unsigned int* left = nullptr;
    unsigned int* right = nullptr;
    // False when the memory cannot be had.
    bool allocate();
};

// The exhaustive differential searches over caller-owned work tables.
unsigned int differentialExhaustive(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                    unsigned int& word2, unsigned int bound, DifferentialTables& tables);
unsigned int differentialExhaustivePerceptual(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                              unsigned int& word2, unsigned int bound, DifferentialTables& tables);
// The whole exhaustive ETC1 encoders over caller-owned work tables.
unsigned int etc1Exhaustive(const uint8_t* image, uint8_t* decoded, int width, int x, int y, unsigned int& word1,
                            unsigned int& word2, DifferentialTables& tables);
unsigned int etc1ExhaustivePerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                      unsigned int& word1, unsigned int& word2, DifferentialTables& tables);
} // namespace etc
} // namespace zeltexture

#endif
