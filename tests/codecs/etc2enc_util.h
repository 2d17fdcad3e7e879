// Helpers of the ETC2 encoder tests.
#ifndef ETC2ENC_UTIL_H
#define ETC2ENC_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include "Codecs/ETC2Encoders.h"
#include "ETCCodec.h"

namespace etc2test
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Tests read this flag to cut down their exhaustive work, because instrumented code runs many
// times slower.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A picture of w x h RGB pixels.
struct Rgb
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> px;
    // Pixels start as black. Widening w to size_t first makes the whole product be computed in
    // that type.
    Rgb(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h * 3, 0) {}
    uint8_t* data() { return px.data(); }
    // Returns the three bytes of a pixel in a row-ordered image without a range check: in a 4-wide
    // picture pixel (1, 2) starts at byte 27.
    uint8_t* at(int x, int y) { return px.data() + 3 * (y * width + x); }
    void set(int x, int y, int r, int g, int b)
    {
        uint8_t* p = at(x, y);
        // The cast keeps only the low 8 bits, so a caller has to clamp first; 256 would be stored
        // as 0.
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
    }
    void fill(int r, int g, int b)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                set(x, y, r, g, b);
    }
};

// Kinds of test block: smooth gradients, two-colour splits, noise, mixtures.
inline Rgb randomBlock(std::mt19937& rng, int kind)
{
    Rgb b(4, 4);
    std::uniform_int_distribution<int> any(0, 255);
    // The colours and slopes are drawn before kind is looked at, so each call starts with the same
    // twelve draws. The per-pixel draws after them differ by kind, and adding a draw anywhere
    // changes the later blocks of a seeded test.
    int base[3] = {any(rng), any(rng), any(rng)};
    int other[3] = {any(rng), any(rng), any(rng)};
    int dx[3], dy[3];
    for (int k = 0; k < 3; ++k)
    {
        dx[k] = std::uniform_int_distribution<int>(-20, 20)(rng);
        dy[k] = std::uniform_int_distribution<int>(-20, 20)(rng);
    }
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            int c[3];
            for (int k = 0; k < 3; ++k)
            {
                // The remainder lets callers pass a plain loop counter. In case 1 the pattern puts
                // the base colour at x = 0 and 1 in row 0 but at x = 2 and 3 in row 1, so the
                // split follows no straight edge.
                switch (kind % 4)
                {
                case 0: c[k] = base[k] + dx[k] * x + dy[k] * y; break;
                case 1: c[k] = ((x + y * 3) % 5 < 2 ? base[k] : other[k]) + noise(rng); break;
                case 2: c[k] = any(rng); break;
                default: c[k] = (x < 2 ? base[k] : other[k]) + dx[k] * y / 4 + noise(rng); break;
                }
                // Slopes and noise can leave the byte range: kind 0 may reach 255 + 60 + 60 = 375.
                c[k] = c[k] < 0 ? 0 : (c[k] > 255 ? 255 : c[k]);
            }
            b.set(x, y, c[0], c[1], c[2]);
        }
    return b;
}

// Plain and perceptual (x1000) error of an ETC2 RGB block against the source block at (0, 0) of a 4-wide image.
inline unsigned plainError(Rgb& src, unsigned w1, unsigned w2)
{
    // The decoded picture has the same width as the source because the error function takes a
    // single width for both.
    Rgb dec(src.width, src.height);
    zeltexture::decompressBlockETC2(w1, w2, dec.data(), src.width, 0, 0);
    return static_cast<unsigned>(zeltexture::calcBlockErrorRGB(src.data(), dec.data(), src.width, 0, 0));
}

// Sums in integers on the scale of 1000, so the result can be compared for equality with the
// unsigned errors of the perceptual encoders.
inline unsigned perceptualError(Rgb& src, unsigned w1, unsigned w2)
{
    Rgb dec(src.width, src.height);
    zeltexture::decompressBlockETC2(w1, w2, dec.data(), src.width, 0, 0);
    unsigned e = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            int dr = src.at(x, y)[0] - dec.at(x, y)[0];
            int dg = src.at(x, y)[1] - dec.at(x, y)[1];
            int db = src.at(x, y)[2] - dec.at(x, y)[2];
            e += 299u * dr * dr + 587u * dg * dg + 114u * db * db;
        }
    return e;
}

// Mode of an ETC2 RGB block: 0 individual, 1 differential, 2 T, 3 H, 4 planar.
inline int blockMode(unsigned w1)
{
    if (!(w1 & 2))
        return 0;
    auto overflow = [w1](int shift) {
        // The base has 5 bits and the offset is a signed 3-bit number, so 7 means -1. A sum
        // outside 0 to 31, such as 31 + 3, is not a valid differential colour and signals another
        // mode.
        int base = (w1 >> (shift + 3)) & 31;
        int d = static_cast<int>((w1 >> shift) & 7);
        d = d >= 4 ? d - 8 : d;
        return base + d < 0 || base + d > 31;
    };
    // The order matters: an overflow in red decides the mode whatever green and blue do, and green
    // comes before blue.
    if (overflow(24))
        return 2;
    if (overflow(16))
        return 3;
    if (overflow(8))
        return 4;
    return 1;
}
} // namespace etc2test

#endif
