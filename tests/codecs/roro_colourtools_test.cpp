// Oriented colour boxes, the float blend and the colour distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Codecs/ZELTC/roro/colourtools.h"
#include "Codecs/ZELTC/roro/tools.h"

namespace
{
// Four axes of four floats, one axis after the other. With these, the projection of a colour on
// axis i is channel i itself.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// InitOrientedBBox has to run first, because it sets Min and Max to the empty state and would wipe
// out the given bounds.
ORIENTED_BBOX identityBox(const float (&mn)[4], const float (&mx)[4])
{
    ORIENTED_BBOX box;
    InitOrientedBBox(&box, kIdentity);
    for (int i = 0; i < 4; ++i)
    {
        box.Min[i] = mn[i];
        box.Max[i] = mx[i];
    }
    return box;
}

TEST(RoroColourBox, EmptyBoxHasSizeMinusInfinity)
{
    ORIENTED_BBOX box;
    InitOrientedBBox(&box, kIdentity);
    for (int i = 0; i < 4; ++i)
    {
        // The ends are reversed, so the first colour added replaces both of them whatever its
        // projections are.
        EXPECT_EQ(std::numeric_limits<float>::max(), box.Min[i]);
        EXPECT_EQ(-std::numeric_limits<float>::max(), box.Max[i]);
    }
    // Each side is -max - max, which overflows to minus infinity, and so does the sum. An empty
    // box therefore compares smaller than a box holding one colour, whose size is 0.
    const float size = SizeOfOrientedBBox(&box);
    EXPECT_TRUE(std::isinf(size) && size < 0);
}

TEST(RoroColourBox, FirstColourSetsBothEnds)
{
    // Rotated axes: projections are sums and differences.
    const float h = 0.70710677f;
    const float axes[16] = {h, h, 0, 0, h, -h, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ORIENTED_BBOX box;
    InitOrientedBBox(&box, axes);
    const uint8_t colour[4] = {10, 20, 30, 40};
    AddIColourToOrientedBBox(&box, colour);
    // The projections are about 21.21, -7.07, 30 and 40. They are written as the same float
    // operations so that the exact comparison can hold.
    const float expected[4] = {h * 10 + h * 20, h * 10 + (-h) * 20, 30, 40};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(expected[i], box.Min[i]);
        EXPECT_EQ(expected[i], box.Max[i]);
    }
    EXPECT_EQ(0.0f, SizeOfOrientedBBox(&box));

    // This colour projects to 0, 0, 100 and 0, so it lowers Min on axes 0 and 3 and raises Max on
    // axes 1 and 2.
    const float more[4] = {0, 0, 100, 0};
    AddFColourToOrientedBBox(&box, more);
    EXPECT_EQ(0.0f, box.Min[0]);
    EXPECT_EQ(expected[0], box.Max[0]);
    EXPECT_EQ(30.0f, box.Min[2]);
    EXPECT_EQ(100.0f, box.Max[2]);
    // The size is the sum of the four side lengths, here about 21.21 + 7.07 + 70 + 40 = 138.28.
    EXPECT_FLOAT_EQ((expected[0] - 0) + (0 - expected[1]) + 70 + 40, SizeOfOrientedBBox(&box));
}

TEST(RoroColourBox, SingleColourBoxClampsEverythingToIt)
{
    ORIENTED_BBOX box;
    const float single[4] = {12.5f, 0, 255, 77};
    InitOrientedBBoxToSingleColour(&box, single);
    EXPECT_EQ(0.0f, SizeOfOrientedBBox(&box));
    // The probes lie below, near and above the stored colour. With Min equal to Max on each axis,
    // the outcome has to be the stored colour each time.
    for (const float probe : {-1000.0f, 0.0f, 300.0f})
    {
        float colour[4] = {probe, probe + 1, probe - 1, probe};
        ClampToOrientedBBox(&box, colour);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(single[i], colour[i]);
    }
}

TEST(RoroColourBox, ClampWithIdentityAxes)
{
    const ORIENTED_BBOX box = identityBox({10, 20, 30, 40}, {50, 60, 70, 80});
    // Channel 0 is below its range and channel 1 above; channel 2 lies inside, and channel 3 sits
    // exactly on Min and stays.
    float outside[4] = {0, 100, 50, 40};
    ClampToOrientedBBox(&box, outside);
    const float expected[4] = {10, 60, 50, 40};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], outside[i]);

    float inside[4] = {20, 30, 40, 50};
    ClampToOrientedBBox(&box, inside);
    EXPECT_EQ(20, inside[0]);
    EXPECT_EQ(50, inside[3]);
}

// In an empty box a plain clamp would move projections to the largest float values. The colour has
// to come back unchanged instead.
TEST(RoroColourBox, EmptyBoxLeavesColoursAsTheyAre)
{
    ORIENTED_BBOX box;
    const float axes[16] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f,
                            0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f};
    InitOrientedBBox(&box, axes);
    float colour[4] = {-3.0f, 17.25f, 300.0f, 0.0f};
    ClampToOrientedBBox(&box, colour);
    const float expected[4] = {-3.0f, 17.25f, 300.0f, 0.0f};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], colour[i]);
}

TEST(RoroColourBox, InsideColourKeepsItsBitsAndOneClampRebuildsAll)
{
    // Axes that do not rebuild exactly: an untouched colour must keep its bits.
    const float s = 0.6f, c = 0.8f;
    const float axes[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ORIENTED_BBOX box;
    InitOrientedBBox(&box, axes);
    for (int i = 0; i < 4; ++i)
    {
        box.Min[i] = -1000;
        box.Max[i] = 1000;
    }
    float colour[4] = {0.1f, 0.7f, 3.3f, 9.9f};
    const float before[4] = {0.1f, 0.7f, 3.3f, 9.9f};
    ClampToOrientedBBox(&box, colour);
    EXPECT_EQ(0, std::memcmp(before, colour, sizeof(colour)));

    // Only the fourth axis clamps: the others are rebuilt from projections.
    box.Max[3] = 5.0f;
    ClampToOrientedBBox(&box, colour);
    // The projections are both about 0.5. Rebuilding multiplies them by the axes again: 0.5 * 0.8
    // - 0.5 * 0.6 = 0.1 for channel 0, and 0.3 + 0.4 = 0.7 for channel 1.
    const float p0 = c * 0.1f + s * 0.7f, p1 = -s * 0.1f + c * 0.7f;
    EXPECT_EQ(p0 * c + p1 * -s, colour[0]);
    EXPECT_EQ(p0 * s + p1 * c, colour[1]);
    EXPECT_EQ(5.0f, colour[3]);
}

// With identity axes the offset projects to itself, so both ends move by its channels and the side
// lengths stay as they were.
TEST(RoroColourBox, Offset)
{
    ORIENTED_BBOX box = identityBox({1, 2, 3, 4}, {5, 6, 7, 8});
    const ORIENTED_BBOX before = box;
    const uint8_t zero[4] = {0, 0, 0, 0};
    OffsetOrientedBBox(&box, zero);
    EXPECT_EQ(0, std::memcmp(&before, &box, sizeof(box)));
    const uint8_t offset[4] = {1, 2, 3, 4};
    OffsetOrientedBBox(&box, offset);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(before.Min[i] + offset[i], box.Min[i]);
        EXPECT_EQ(before.Max[i] + offset[i], box.Max[i]);
    }
}

TEST(RoroColourBox, MixPixel)
{
    const uint8_t black[4] = {0, 0, 0, 0}, white[4] = {255, 255, 255, 255};
    float out[4];
    MixPixelF(out, black, white, 0.5f);
    for (float v : out)
        EXPECT_EQ(127.5f, v);
    // Factors outside 0 to 1 are held at the ends: 2 gives the second colour and -1 the first,
    // with no extrapolation.
    MixPixelF(out, black, white, 2.0f);
    for (float v : out)
        EXPECT_EQ(255.0f, v);
    MixPixelF(out, black, white, -1.0f);
    for (float v : out)
        EXPECT_EQ(0.0f, v);
    const uint8_t a[4] = {200, 0, 0, 0}, b[4] = {100, 0, 0, 0};
    // The factor is the share of the second colour: 200 + (100 - 200) * 0.25 = 175.
    MixPixelF(out, a, b, 0.25f);
    EXPECT_EQ(175.0f, out[0]);
}

TEST(RoroColourDistance, AllFourChannels)
{
    const uint8_t black[4] = {0, 0, 0, 0}, white[4] = {255, 255, 255, 255};
    EXPECT_EQ(4 * 255 * 255, SQColDist(black, white));
    EXPECT_EQ(0, SQColDist(white, white));
    const uint8_t a[4] = {10, 20, 30, 40}, b[4] = {13, 16, 30, 45};
    // The fourth channel counts like the others: differences of 3, 4, 0 and 5 give 50.
    EXPECT_EQ(9 + 16 + 0 + 25, SQColDist(a, b));
}
} // namespace
