// Flip and quarter turns.
#include <algorithm>

#include "ImageOpsTestUtil.h"

using namespace imageopstest;
using V = std::vector<double>;

// Empty fixture; the type parameter is the channel type of the textures under test.
template <typename T>
class FlipRotate : public ::testing::Test
{
};
TYPED_TEST_SUITE(FlipRotate, ChannelTypes);

TYPED_TEST(FlipRotate, FlipXReversesEveryRowOfEverySlice)
{
    CZELTexture t = MakeTexture<TypeParam>(5, 3, 2);
    // Pixels are numbered from 0 along x, then y, then z. With 15 pixels in a slice, the ranges
    // below are the first row of each slice and the last row of the second.
    Number<TypeParam>(t);
    ASSERT_TRUE(Flip(t, eZELTAxisX));
    const V got = Channel<TypeParam>(t);
    EXPECT_EQ(V(got.begin(), got.begin() + 5), (V{4, 3, 2, 1, 0}));
    EXPECT_EQ(V(got.begin() + 15, got.begin() + 20), (V{19, 18, 17, 16, 15}));
    EXPECT_EQ(V(got.begin() + 25, got.begin() + 30), (V{29, 28, 27, 26, 25}));
    EXPECT_TRUE(ChannelsAgree<TypeParam>(t));

    // An odd width leaves a middle pixel, 6, that has no partner and must stay where it is.
    CZELTexture odd = MakeTexture<TypeParam>(13, 1);
    Number<TypeParam>(odd);
    ASSERT_TRUE(Flip(odd, eZELTAxisX));
    EXPECT_EQ(Channel<TypeParam>(odd), (V{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TYPED_TEST(FlipRotate, FlipYReversesRowsAndFlipZReversesSlices)
{
    CZELTexture t = MakeTexture<TypeParam>(2, 4);
    Number<TypeParam>(t);
    ASSERT_TRUE(Flip(t, eZELTAxisY));
    EXPECT_EQ(Channel<TypeParam>(t), (V{6, 7, 4, 5, 2, 3, 0, 1}));

    // Slices of four pixels change places as a whole, while the order inside each slice stays the
    // same.
    CZELTexture v = MakeTexture<TypeParam>(2, 2, 4);
    Number<TypeParam>(v);
    ASSERT_TRUE(Flip(v, eZELTAxisZ));
    EXPECT_EQ(Channel<TypeParam>(v), (V{12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}));
}

TYPED_TEST(FlipRotate, FlipAlongASingletonAxisOrUnknownAxisChangesNothing)
{
    // Width and depth are both 1, so flipping along x or z has nothing to move.
    CZELTexture t = MakeTexture<TypeParam>(1, 3);
    Number<TypeParam>(t);
    const CZELTexture before(t);
    EXPECT_TRUE(Flip(t, eZELTAxisZ));
    EXPECT_TRUE(Flip(t, eZELTAxisX));
    // An unknown axis counts as success for Flip, whereas Rotate90 refuses it.
    EXPECT_TRUE(Flip(t, (EZELTAxis)3));
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(Flip, FlipsEverySurfaceAndKeepsMetadata)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 2, 1, 2, 2, 6);
    // Without the second argument the numbering starts again at 0 on each surface, so the same
    // rows are expected for every member and face.
    Number<uint8_t>(t);
    t.setOrientation((EZELTOrientation)(eZELTOrientLeft | eZELTOrientUp));
    t.setBorder(1, 2, 3);
    // Read after the orientation and border are set, so that losing either would show in the size.
    const uint32_t metaSize = t.getMetaDataSize();
    ASSERT_TRUE(Flip(t, eZELTAxisX));
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 0; f < 6; ++f)
        {
            EXPECT_EQ(Channel<uint8_t>(t, 0, 0, m, f), (V{3, 2, 1, 0, 7, 6, 5, 4}));
            // Level 1 of a 4x2 texture is 2x1.
            EXPECT_EQ(Channel<uint8_t>(t, 0, 1, m, f), (V{1, 0}));
        }
    // The flip moves pixels but leaves the stored orientation as it was, even along the flipped
    // axis.
    EXPECT_EQ(t.getOrientation(eZELTAxisX), eZELTOrientLeft);
    EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientUp);
    uint32_t bx, by, bz;
    t.getBorder(bx, by, bz);
    EXPECT_EQ(bx * 100 + by * 10 + bz, 123u);
    EXPECT_EQ(t.getMetaDataSize(), metaSize);
}

TYPED_TEST(FlipRotate, RotateZClockwiseAndAnticlockwise)
{
    CZELTexture t = MakeTexture<TypeParam>(4, 3);
    Number<TypeParam>(t);
    // Rotate90 works in place, so the second sense needs a copy taken before the first turn.
    CZELTexture a(t);
    ASSERT_TRUE(Rotate90(t, eZELTAxisZ, true));
    EXPECT_EQ(t.getWidth(0), 3u);
    EXPECT_EQ(t.getHeight(0), 4u);
    // The bottom left pixel, 8, moves to the top left, and the left column 8, 4, 0 read upwards
    // becomes the first row.
    EXPECT_EQ(Channel<TypeParam>(t), (V{8, 4, 0, 9, 5, 1, 10, 6, 2, 11, 7, 3}));
    EXPECT_TRUE(ChannelsAgree<TypeParam>(t));

    ASSERT_TRUE(Rotate90(a, eZELTAxisZ, false));
    EXPECT_EQ(a.getWidth(0), 3u);
    EXPECT_EQ(a.getHeight(0), 4u);
    EXPECT_EQ(Channel<TypeParam>(a), (V{3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8}));
}

// The 4 x 3 picture turned clockwise, as the rows it must give.
static V TurnedClockwise(uint32_t w, uint32_t h, double base)
{
    // w and h are the size before the turn, so the result has w rows of h pixels. Output (x, y)
    // comes from column y of row h - 1 - x: for 4 x 3, output (0, 0) is 2 * 4 + 0 = 8.
    V out;
    for (uint32_t y = 0; y < w; ++y)
        for (uint32_t x = 0; x < h; ++x)
            out.push_back(base + (h - 1 - x) * w + y);
    return out;
}

TYPED_TEST(FlipRotate, RotateTurnsEachSliceLevelMemberAndFace)
{
    CZELTexture v = MakeTexture<TypeParam>(3, 2, 2);
    Number<TypeParam>(v);
    ASSERT_TRUE(Rotate90(v, eZELTAxisZ, true));
    // Each slice turns on its own, so the second half is the first half plus 6.
    EXPECT_EQ(Channel<TypeParam>(v), (V{3, 0, 4, 1, 5, 2, 9, 6, 10, 7, 11, 8}));

    CZELTexture t = MakeTexture<TypeParam>(8, 4, 1, 2, 2, 6);
    // With true, each surface starts 100 higher than the one before, in the order level, member,
    // face. A surface that ends up in the wrong place then shows in the values.
    Number<TypeParam>(t, true);
    ASSERT_TRUE(Rotate90(t, eZELTAxisZ, true));
    ASSERT_EQ(t.getNumMIPLevels(), 2u);
    EXPECT_EQ(t.getWidth(0), 4u);
    EXPECT_EQ(t.getHeight(0), 8u);
    EXPECT_EQ(t.getWidth(1), 2u);
    EXPECT_EQ(t.getHeight(1), 4u);
    uint32_t surface = 0;
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t f = 0; f < 6; ++f, ++surface)
            {
                // Surfaces 0 and 1 reach at most 100 + 31 = 131, which fits in 8 bits. The counter
                // is advanced in the loop header, so skipping keeps it in step.
                if (std::is_same<TypeParam, uint8_t>::value && surface > 1)
                    continue; // the numbering passes 255
                EXPECT_EQ(Channel<TypeParam>(t, 0, l, m, f), TurnedClockwise(l ? 4 : 8, l ? 2 : 4, 100.0 * surface))
                    << "level " << l << " member " << m << " face " << f;
            }
}

// The border keeps its x and y values although width and height change places.
TEST(Rotate, KeepsBorderAndOtherMetadata)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 3);
    t.setBorder(1, 2, 0);
    ASSERT_TRUE(Rotate90(t, eZELTAxisZ, true));
    uint32_t bx, by, bz;
    t.getBorder(bx, by, bz);
    EXPECT_EQ(bx, 1u);
    EXPECT_EQ(by, 2u);
    EXPECT_EQ(bz, 0u);
}

// Quarter turns about x and y: dimensions exchanged in the turning plane,
// every pixel kept once, opposite senses undo each other, four turns are none.
TYPED_TEST(FlipRotate, RotateAboutXAndYIsABijectionWithSwappedDimensions)
{
    for (EZELTAxis axis : {eZELTAxisX, eZELTAxisY})
        for (bool clockwise : {true, false})
        {
            // Three different sizes make an exchange of the wrong two dimensions visible. About x,
            // 2x3x4 becomes 2x4x3, and about y it becomes 4x3x2.
            CZELTexture t = MakeTexture<TypeParam>(2, 3, 4);
            Number<TypeParam>(t);
            const CZELTexture original(t);
            ASSERT_TRUE(Rotate90(t, axis, clockwise));
            EXPECT_EQ(t.getWidth(0), axis == eZELTAxisX ? 2u : 4u);
            EXPECT_EQ(t.getHeight(0), axis == eZELTAxisX ? 4u : 3u);
            EXPECT_EQ(t.getDepth(0), axis == eZELTAxisX ? 3u : 2u);
            V values = Channel<TypeParam>(t);
            // Once sorted, the values must be exactly 0 to 23, so no pixel is lost or duplicated.
            std::sort(values.begin(), values.end());
            for (size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(values[i], (double)i);
            EXPECT_TRUE(ChannelsAgree<TypeParam>(t));

            // Turns back a copy, because t still has to go through the remaining turns.
            CZELTexture back(t);
            ASSERT_TRUE(Rotate90(back, axis, !clockwise));
            EXPECT_TRUE(SameTexture(back, original));
            // Three more turns on top of the one already made bring the texture full circle.
            for (int k = 0; k < 3; ++k)
                ASSERT_TRUE(Rotate90(t, axis, clockwise));
            EXPECT_TRUE(SameTexture(t, original));
        }
}

// The chosen senses: about x, clockwise takes (y, z) to (depth - 1 - z, y);
// about y, clockwise takes (z, x) to (width - 1 - x, z).
TEST(Rotate, AboutXAndYKnownAnswers)
{
    CZELTexture x = MakeTexture<uint8_t>(1, 2, 2);
    Number<uint8_t>(x);
    ASSERT_TRUE(Rotate90(x, eZELTAxisX, true));
    // Pixel 0 at (y, z) = (0, 0) goes to (1, 0), which is index 1.
    EXPECT_EQ(Channel<uint8_t>(x), (V{2, 0, 3, 1}));

    CZELTexture y = MakeTexture<uint8_t>(2, 1, 2);
    Number<uint8_t>(y);
    ASSERT_TRUE(Rotate90(y, eZELTAxisY, true));
    // Pixel 0 at (z, x) = (0, 0) goes to (1, 0), which is index 1 * 2 + 0 = 2.
    EXPECT_EQ(Channel<uint8_t>(y), (V{1, 3, 0, 2}));

    CZELTexture ya = MakeTexture<uint8_t>(2, 1, 2);
    Number<uint8_t>(ya);
    ASSERT_TRUE(Rotate90(ya, eZELTAxisY, false));
    // The opposite sense differs by a half turn, so this is the clockwise result read backwards.
    EXPECT_EQ(Channel<uint8_t>(ya), (V{2, 0, 3, 1}));
}

TEST(Rotate, UnknownAxisIsRefusedAndLeavesTheTexture)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 3);
    Number<uint8_t>(t);
    const CZELTexture before(t);
    // The call must fail before it changes dimensions or pixels.
    EXPECT_FALSE(Rotate90(t, (EZELTAxis)3, true));
    EXPECT_TRUE(SameTexture(t, before));
}

// Calls the templates that work on raw surfaces directly. Rotate90 takes two surfaces and must
// refuse a null in either place; Flip works in place and takes only one.
TEST(Rotate, KernelRefusesNullSurfaces)
{
    Pixel<uint8_t> p[4] = {};
    EXPECT_FALSE(Rotate90<uint8_t>(nullptr, p, 2, 2, 1, eZELTAxisZ, true));
    EXPECT_FALSE(Rotate90<uint8_t>(p, nullptr, 2, 2, 1, eZELTAxisZ, true));
    EXPECT_FALSE(Flip<uint8_t>(nullptr, 2, 2, 1, eZELTAxisZ));
}
