// Exported helpers of the fast ZELTC-I compressor that it does not call
// itself: filters, statistical colours, distances, edge analysis.
#include <gtest/gtest.h>

#include <vector>

#include "Codecs/ZELTC/zeltcMW.h"
#include "zeltc_test_util.h"

using namespace zeltexture;
using namespace zeltc_test;

namespace
{
// Checks single helpers of the compressor on inputs small enough to work out by hand. The filter
// test feeds in an image that is 0 except for one centre pixel, so the output spells out the
// kernel weights around it. The other tests use two samples, four corner colours or a block with
// one straight edge. An Open4 object is made only to call the member helpers, and its own picture
// plays no part in the expected values.
std::vector<Pixel<uint8_t>> Impulse(uint32_t side, uint8_t value)
{
    std::vector<Pixel<uint8_t>> image = Uniform(side, side, Px(0, 0, 0, 0));
    // An odd side puts the lit pixel exactly in the middle, with equal margins all round.
    image[(side / 2) * side + side / 2] = Px(value, value, value, value);
    return image;
}

TEST(ZeltcHelpers, GaussianFilters)
{
    std::vector<Pixel<uint8_t>> pixels(64);
    Open4 compressor(pixels.data(), 8, 8);
    for (bool copyBorder : {false, true})
    {
        const std::vector<Pixel<uint8_t>> in3 = Impulse(5, 160);
        std::vector<Pixel<uint8_t>> out3 = Uniform(5, 5, Px(7, 7, 7, 7));
        // The kernel is 1 2 1, 2 4 2, 1 2 1 over 16, so 160 gives 40 at the centre, 20 beside it
        // and 10 on the diagonal. The border pixel is copied from the input (0) or left at the 7
        // it held before.
        compressor.gaussianFilterImage3x3(in3.data(), out3.data(), 5, 5, copyBorder);
        EXPECT_EQ(out3[2 * 5 + 2].channels[0], 40);
        EXPECT_EQ(out3[1 * 5 + 2].channels[1], 20);
        EXPECT_EQ(out3[1 * 5 + 1].channels[3], 10);
        EXPECT_EQ(out3[0].channels[0], copyBorder ? 0 : 7);

        // The 5 x 5 weights sum to 159, so an impulse of 159 returns the weights themselves.
        const std::vector<Pixel<uint8_t>> in5 = Impulse(9, 159);
        std::vector<Pixel<uint8_t>> out5 = Uniform(9, 9, Px(7, 7, 7, 7));
        compressor.gaussianFilterImage5x5(in5.data(), out5.data(), 9, 9, copyBorder);
        const int expected[3][3] = {{15, 12, 5}, {12, 9, 4}, {5, 4, 2}}; // [dy][dx] from the centre
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx)
            {
                EXPECT_EQ(out5[(4 + dy) * 9 + 4 + dx].channels[2], expected[dy][dx]) << dx << "," << dy;
            }
        EXPECT_EQ(out5[1 * 9 + 1].channels[0], copyBorder ? 0 : 7);
        EXPECT_EQ(out5[1 * 9 + 4].channels[0], copyBorder ? 0 : 7); // two rows of border
        EXPECT_EQ(out5[2 * 9 + 2].channels[0], 2);
        EXPECT_EQ(out5[2 * 9 + 4].channels[0], 5);
    }
}

TEST(ZeltcHelpers, StatisticalColoursAndDistances)
{
    std::vector<Pixel<uint8_t>> pixels(64);
    Open4 compressor(pixels.data(), 8, 8);
    // Red has mean 20 and deviation 10, green 125 and 125; mean minus and plus deviation fall on
    // the two samples. Blue and alpha do not vary and must come out unchanged.
    const std::vector<Pixel<uint8_t>> samples = {Px(10, 0, 100, 255), Px(30, 250, 100, 255)};
    Pixel<uint8_t> a, b;
    compressor.selectColoursAB_Statistical(samples.data(), 2, a, b);
    EXPECT_TRUE(Same(a, Px(10, 0, 100, 255)));
    EXPECT_TRUE(Same(b, Px(30, 250, 100, 255)));
    EXPECT_EQ(compressor.squareColourDistance(Px(0, 0, 0, 0), Px(1, 2, 3, 4)), 30u);
    EXPECT_EQ(compressor.weightedColourDistance(Px(0, 0, 0, 0), Px(1, 2, 3, 4)), 85u);
    EXPECT_EQ(compressor.wrapIndex(8, -1), 7u);
    EXPECT_EQ(wrapBlockIndex(8, -1), 7u);
    EXPECT_EQ(wrapBlockIndex(8, 8), 0u);
    EXPECT_EQ(wrapBlockIndex(8, 3), 3u);
    EXPECT_EQ(compressor.clamp(-3.0f, 0.0f, 255.0f), 0.0f);
    EXPECT_EQ(compressor.clamp(300.0f, 0.0f, 255.0f), 255.0f);

    // The one-pixel rule equals the 4 x 4 kernel.
    Pixel<uint8_t> cell[16], one;
    const Pixel<uint8_t> p00 = Px(0, 1, 2, 3), p10 = Px(16, 50, 2, 3), p01 = Px(32, 99, 2, 3),
                         p11 = Px(48, 255, 2, 3);
    ZELTCCompressor::interpolateColours4x4_uint8(p00, p10, p01, p11, cell);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i)
        {
            compressor.interpolateColours(p00, p10, p01, p11, i, j, one);
            EXPECT_TRUE(Same(one, cell[j * 4 + i])) << i << "," << j;
        }
    // Column 1, row 2 moves a quarter of the way to p10 and half the way to p01: 16 / 4 + 32 / 2 =
    // 20.
    EXPECT_EQ(cell[2 * 4 + 1].channels[0], 20);
}

TEST(ZeltcHelpers, EdgeAnalysis)
{
    std::vector<uint8_t> block(8 * 4 * 4, 0);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 4; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                block[(y * 8 + x) * 4 + c] = 100;
    // The sums cannot be negative here, so -1 shows an output that was never written.
    float vertical = -1, horizontal = -1;
    // The vertical result comes first in the argument list. The step between columns 3 and 4 is
    // seen by those two columns in the inner rows 1 and 2, each with 100 * (1 + 2 + 1) = 400.
    analyzeEdgesInBlock(block.data(), &vertical, &horizontal);
    EXPECT_EQ(horizontal, 6400.0f); // 4 channels x 2 rows x 2 columns x 400
    EXPECT_EQ(vertical, 0.0f);

    std::fill(block.begin(), block.end(), 0);
    for (uint32_t y = 2; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            block[(y * 8 + x) * 4] = 100;
    // The step now lies between rows 1 and 2, so both inner rows see it across the six inner
    // columns.
    analyzeEdgesInBlock(block.data(), &vertical, &horizontal);
    EXPECT_EQ(vertical, 4800.0f); // red only: 2 rows x 6 columns x 400
    EXPECT_EQ(horizontal, 0.0f);
}
} // namespace
