// Block addressing: known answers and a brute-force interleaving.
#include <gtest/gtest.h>

#include <set>

#include "Codecs/ZELTC/roro/morton.h"

namespace
{
// Checks how block coordinates become a storage index, first with fixed answers and then against a
// slow model. TwiddleUV() takes the grid height and width, then y and x; its last argument selects
// interleaved (0) or row by row (1) order. bruteInterleave() builds the interleaved index one bit
// at a time, and the last test compares both over power-of-two grids up to 64 by 64.
TEST(RoroMorton, KnownAnswers)
{
    EXPECT_EQ(9u, TwiddleUV(4, 4, 1, 2, 0));
    EXPECT_EQ(11u, TwiddleUV(2, 8, 1, 5, 0));
    EXPECT_EQ(13u, TwiddleUV(2, 8, 1, 5, 1));

    // 4 blocks across, 2 down: (bx, by) -> index.
    const unsigned wide[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
    for (unsigned bx = 0; bx < 4; ++bx)
        for (unsigned by = 0; by < 2; ++by)
            EXPECT_EQ(wide[bx][by], TwiddleUV(2, 4, by, bx, 0)) << bx << "," << by;
    // 2 across, 4 down.
    EXPECT_EQ(4u, TwiddleUV(4, 2, 2, 0, 0));
    EXPECT_EQ(7u, TwiddleUV(4, 2, 3, 1, 0));
}

TEST(RoroMorton, PowerOfTwo)
{
    // Zero has to be refused separately, since it passes the usual v & (v - 1) check.
    EXPECT_EQ(0, ValIsPOW2(0));
    EXPECT_EQ(1, ValIsPOW2(1));
    EXPECT_EQ(0, ValIsPOW2(6));
    EXPECT_EQ(1, ValIsPOW2(64));
    EXPECT_EQ(0, ValIsPOW2(-8));
}

// Interleaves bit by bit, Y first, while both coordinates still have grid
// bits; the longer side's leftover bits follow.
unsigned bruteInterleave(unsigned ySize, unsigned xSize, unsigned y, unsigned x)
{
    unsigned result = 0, out = 0;
    unsigned yBits = 0, xBits = 0;
    // Counts the bits of a coordinate: size 8 gives 3 and size 1 gives 0, so a side of one block
    // adds nothing to the index.
    while ((1u << yBits) < ySize)
        ++yBits;
    while ((1u << xBits) < xSize)
        ++xBits;
    for (unsigned i = 0; i < 16; ++i)
    {
        if (i < yBits && i < xBits)
        {
            // The output position moves on even for a zero bit, because the layout depends on the
            // grid and not on the coordinate. For y = 1, x = 5 on a grid 2 high and 8 wide the
            // bits add up to 1 + 2 + 8 = 11.
            result |= ((y >> i) & 1u) << out++;
            result |= ((x >> i) & 1u) << out++;
        }
        else if (i < yBits)
            result |= ((y >> i) & 1u) << out++;
        else if (i < xBits)
            result |= ((x >> i) & 1u) << out++;
    }
    return result;
}

TEST(RoroMorton, EveryPowerOfTwoGridUpTo64)
{
    for (unsigned ys = 1; ys <= 64; ys *= 2)
        for (unsigned xs = 1; xs <= 64; xs *= 2)
        {
            std::set<unsigned> seen;
            for (unsigned y = 0; y < ys; ++y)
                for (unsigned x = 0; x < xs; ++x)
                {
                    const unsigned m = TwiddleUV(ys, xs, y, x, 0);
                    ASSERT_EQ(bruteInterleave(ys, xs, y, x), m) << xs << "x" << ys << " at " << x << "," << y;
                    ASSERT_LT(m, xs * ys);
                    seen.insert(m);
                    ASSERT_EQ(x + xs * y, TwiddleUV(ys, xs, y, x, 1));
                }
            // Distinct indices below xs * ys, as many as there are blocks, mean that no slot is
            // shared or left empty.
            EXPECT_EQ(xs * ys, seen.size());
        }
}
} // namespace
