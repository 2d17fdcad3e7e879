// Image scale transforms: one-level wavelets, multi-level low-band filters,
// masks and the argument checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Codecs/ZELTC/roro/tools.h"

namespace
{
struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
using FImagePtr = std::unique_ptr<FIMAGE, FreeDeleter>;

// An image whose every row is the given line, all four channels alike.
FImagePtr rowsOf(const std::vector<float>& values, int rows)
{
    const int w = static_cast<int>(values.size());
    FImagePtr f(NewFImage(w, rows));
    f->xDim = w;
    f->yDim = rows;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                f->Rows[y][x].v[c] = values[x];
    return f;
}

void expectRow(const FIMAGE* f, int y, const std::vector<float>& want, float tolerance = 1e-5f)
{
    for (size_t x = 0; x < want.size(); ++x)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(f->Rows[y][x].v[c], want[x], tolerance) << "row " << y << " x " << x << " channel " << c;
}

const unsigned kRowsOnly = IT_SKIP_COLUMNS;
const unsigned kColumnsOnly = IT_SKIP_ROWS;

TEST(RoroHelpersScale, HaarOnOneLine)
{
    FImagePtr f = rowsOf({4, 6, 10, 20}, 1);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_HAAR | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    expectRow(f.get(), 0, {5, 15, 2, 10});
    ApplyImageScaleTransform(f.get(), 2, 2, IT_HAAR | kRowsOnly, PT_CENTRE, 0, 0, nullptr);
    expectRow(f.get(), 0, {4, 6, 10, 20});
}

TEST(RoroHelpersScale, OneLevelTypesRoundTrip)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0.0f, 255.0f);
    // 8 x 4: four-line groups both ways; 6 x 8: rows grouped, columns one at
    // a time.
    const int sizes[][2] = {{8, 4}, {6, 8}, {16, 12}};
    for (const auto& size : sizes)
        for (unsigned type = IT_NONE; type <= IT_CUBIC_2X; ++type)
            for (int wrap = 0; wrap < 2; ++wrap)
            {
                SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " type " +
                             std::to_string(type) + " wrap " + std::to_string(wrap));
                FImagePtr f(NewFImage(size[0], size[1])), orig(NewFImage(size[0], size[1]));
                f->xDim = size[0];
                f->yDim = size[1];
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x)
                        for (int c = 0; c < 4; ++c)
                            f->Rows[y][x].v[c] = dist(rng);
                CopyFImageStruct(orig.get(), f.get());
                ApplyImageScaleTransform(f.get(), 2, 2, type, PT_CENTRE, 1, wrap, nullptr);
                if (type != IT_NONE)
                {
                    bool changed = false;
                    for (int c = 0; c < 4; ++c)
                        changed = changed || f->Rows[1][1].v[c] != orig->Rows[1][1].v[c];
                    EXPECT_TRUE(changed);
                }
                ApplyImageScaleTransform(f.get(), 2, 2, type, PT_CENTRE, 0, wrap, nullptr);
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_NEAR(orig->Rows[y][x].v[c], f->Rows[y][x].v[c], 1e-3f) << x << "," << y;
            }
}

TEST(RoroHelpersScale, PositiveLinearOnConstant)
{
    FImagePtr f = rowsOf({8, 8, 8, 8, 8, 8}, 1);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_POS_LINEAR | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    expectRow(f.get(), 0, {6, 8, 8, 8, 8, 8});
}

TEST(RoroHelpersScale, MultiLevelKnownLines)
{
    // Maximum of each even sample and its neighbours, factor 2.
    FImagePtr f = rowsOf({1, 5, 2, 0, 3, 9}, 4);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_MAX | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    for (int y = 0; y < 4; ++y)
        expectRow(f.get(), y, {5, 5, 9});
    f = rowsOf({1, 5, 2, 0, 3, 9}, 4);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_MIN_AND_MAX | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    EXPECT_EQ(0.0f, f->Rows[0][0].v[0]); // minimum in red, with the zero left neighbour
    EXPECT_EQ(5.0f, f->Rows[0][0].v[1]); // maximum in green
    EXPECT_EQ(0.0f, f->Rows[0][1].v[2]);
    EXPECT_EQ(9.0f, f->Rows[0][2].v[3]);

    // Cubic, factor 4: a constant keeps its value in the first quarter, and
    // the inverse fills the whole line from a constant quarter.
    f = rowsOf({3, 3, 3, 3, 3, 3, 3, 3}, 4);
    ApplyImageScaleTransform(f.get(), 4, 4, IT_CUBIC | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    expectRow(f.get(), 2, {3, 3});
    f = rowsOf({3, 3, -50, 70, 11, 0, 9, 1000}, 4);
    ApplyImageScaleTransform(f.get(), 4, 4, IT_CUBIC | kRowsOnly, PT_CENTRE, 0, 0, nullptr);
    expectRow(f.get(), 3, {3, 3, 3, 3, 3, 3, 3, 3});

    // The same along columns: the low band lands in the top rows. The
    // column pass covers xDim / row scale columns, where a row pass would
    // have left the low band.
    FImagePtr g(NewFImage(8, 6));
    g->xDim = 8;
    g->yDim = 6;
    const float column[6] = {1, 5, 2, 0, 3, 9};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                g->Rows[y][x].v[c] = column[y] + x;
    ApplyImageScaleTransform(g.get(), 2, 2, IT_MAX | kColumnsOnly, PT_CENTRE, 1, 0, nullptr);
    for (int x = 0; x < 4; ++x)
    {
        EXPECT_EQ(5.0f + x, g->Rows[0][x].v[0]);
        EXPECT_EQ(5.0f + x, g->Rows[1][x].v[0]);
        EXPECT_EQ(9.0f + x, g->Rows[2][x].v[0]);
        EXPECT_EQ(0.0f + x, g->Rows[3][x].v[0]); // beyond the low band: untouched
    }
    for (int x = 4; x < 8; ++x)
        EXPECT_EQ(1.0f + x, g->Rows[0][x].v[0]);
}

TEST(RoroHelpersScale, CornerPositionRoundTrip)
{
    // Linear low band at the corner: the inverse of a smooth ramp's low band
    // gives the ramp back away from the edges.
    std::vector<float> ramp;
    for (int i = 0; i < 16; ++i)
        ramp.push_back(static_cast<float>(2 * i));
    FImagePtr f = rowsOf(ramp, 4);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_POS_LINEAR_LF | kRowsOnly, PT_CORNER, 1, 1, nullptr);
    // Rotated left by one: the even samples are the odd ones of the ramp.
    EXPECT_NEAR(f->Rows[0][1].v[0], 6.0f, 1e-5f);
    EXPECT_NEAR(f->Rows[0][3].v[0], 14.0f, 1e-5f);
    ApplyImageScaleTransform(f.get(), 2, 2, IT_POS_LINEAR_LF | kRowsOnly, PT_CORNER, 0, 1, nullptr);
    for (int x = 2; x < 14; ++x)
        EXPECT_NEAR(f->Rows[0][x].v[0], ramp[x], 1e-4f) << x;
}

TEST(RoroHelpersScale, MinMaxCannotScaleUp)
{
    FImagePtr f = rowsOf({4, 9, 0, 0, 0, 0, 0, 0}, 4);
    testing::internal::CaptureStderr();
    ApplyImageScaleTransform(f.get(), 4, 4, IT_MIN | kRowsOnly, PT_CENTRE, 0, 0, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("!! You can't use LinearMinOrMax to scale up!!!\n"); at != std::string::npos;
         at = err.find("!! You can't use LinearMinOrMax to scale up!!!\n", at + 1))
        ++count;
    EXPECT_EQ(8u, count); // two levels, four lines
    // Only spread: the quarter's samples land on every fourth position.
    EXPECT_EQ(4.0f, f->Rows[0][0].v[0]);
    EXPECT_EQ(9.0f, f->Rows[0][4].v[0]);
}

TEST(RoroHelpersScale, MaskedSamplesAndPatch)
{
    // Type 8 on the last level: a masked even sample averages with its left
    // neighbour instead of the smoothing.
    FImagePtr f = rowsOf({0, 10, 20, 30, 40, 50, 60, 70}, 4);
    std::vector<std::vector<unsigned char>> rows(4, std::vector<unsigned char>(8, 1));
    for (auto& r : rows)
        r[2] = 0;
    std::vector<unsigned char*> mask;
    for (auto& r : rows)
        mask.push_back(r.data());
    ApplyImageScaleTransform(f.get(), 2, 2, IT_POS_LINEAR_LF | kRowsOnly, PT_CENTRE, 1, 0, mask.data());
    expectRow(f.get(), 0, {2.5f, 15, 40, 60});

    // Both passes with a mask of exact-length rows: the column pass reads
    // only bytes inside them (checked by the sanitizer build).
    FImagePtr g(NewFImage(8, 8));
    g->xDim = 8;
    g->yDim = 8;
    std::vector<std::unique_ptr<unsigned char[]>> exact;
    std::vector<unsigned char*> exactRows;
    for (int y = 0; y < 8; ++y)
    {
        exact.emplace_back(new unsigned char[8]);
        for (int x = 0; x < 8; ++x)
        {
            exact.back()[x] = (x + y) % 3 ? 1 : 0;
            for (int c = 0; c < 4; ++c)
                g->Rows[y][x].v[c] = static_cast<float>(8 * y + x);
        }
        exactRows.push_back(exact.back().get());
    }
    ApplyImageScaleTransform(g.get(), 2, 2, IT_LINEAR_LF, PT_CENTRE, 1, 0, exactRows.data());
    ApplyImageScaleTransform(g.get(), 2, 2, IT_POS_LINEAR_LF, PT_CORNER, 1, 1, exactRows.data());
    // Columns taller than the rows are wide: each column takes its own byte.
    FImagePtr tall(NewFImage(4, 8));
    tall->xDim = 4;
    tall->yDim = 8;
    std::vector<std::unique_ptr<unsigned char[]>> narrow;
    std::vector<unsigned char*> narrowRows;
    for (int y = 0; y < 8; ++y)
    {
        narrow.emplace_back(new unsigned char[4]);
        for (int x = 0; x < 4; ++x)
        {
            narrow.back()[x] = x == 1 && y == 2 ? 0 : 1;
            for (int c = 0; c < 4; ++c)
                tall->Rows[y][x].v[c] = static_cast<float>(10 * y);
        }
        narrowRows.push_back(narrow.back().get());
    }
    ApplyImageScaleTransform(tall.get(), 2, 1, IT_POS_LINEAR_LF | kColumnsOnly, PT_CENTRE, 1, 0, narrowRows.data());
    EXPECT_EQ(20.0f, tall->Rows[1][0].v[0]); // 0.5 * 20 + 0.25 * (10 + 30)
    EXPECT_EQ(15.0f, tall->Rows[1][1].v[0]); // masked: 0.5 * 20 + 0.5 * 10

    // The inverse patch: masked pixels take their 4 x 4 block's
    // representative, kept inside the picture.
    FImagePtr h(NewFImage(6, 6));
    h->xDim = 6;
    h->yDim = 6;
    std::vector<std::vector<unsigned char>> m(6, std::vector<unsigned char>(6, 1));
    m[0][0] = 0;
    m[1][5] = 0;
    std::vector<unsigned char*> mRows;
    for (auto& r : m)
        mRows.push_back(r.data());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 4; ++c)
                h->Rows[y][x].v[c] = static_cast<float>(10 * y + x);
    ApplyImageScaleTransform(h.get(), 2, 2, IT_NONE | kRowsOnly, PT_CENTRE, 1, 0, nullptr);
    ApplyImageScaleTransform(h.get(), 2, 2, IT_NONE | kRowsOnly, PT_CENTRE, 0, 0, mRows.data());
    EXPECT_EQ(22.0f, h->Rows[0][0].v[0]);
    EXPECT_EQ(25.0f, h->Rows[1][5].v[0]);
    EXPECT_EQ(11.0f, h->Rows[1][1].v[0]);
}

TEST(RoroHelpersScaleDeathTest, BadArguments)
{
    FImagePtr odd = rowsOf({1, 2, 3, 4, 5}, 1);
    EXPECT_DEATH(ApplyImageScaleTransform(odd.get(), 2, 2, IT_HAAR | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `\\(Length & 1\\)==0' failed");
    FImagePtr two = rowsOf({1, 2}, 1);
    EXPECT_DEATH(ApplyImageScaleTransform(two.get(), 2, 2, IT_LINEAR | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "LinearWav: Assertion `Length >= 4' failed");
    FImagePtr f = rowsOf({1, 2, 3, 4, 5, 6, 7, 8}, 4);
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 2, 2, IT_HAAR | kRowsOnly | kColumnsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `DoY \\|\\| DoX' failed");
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 3, 3, IT_CUBIC | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `(\\(Length & \\(ScaleFactor-1\\)\\)==0|ScaleFactor==2)' failed");
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 4, 4, IT_HAAR | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `ScaleFact == 2' failed");
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 2, 2, 7 | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `FiltFunction == IT_CUBIC' failed");
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 2, 2, IT_CUBIC | kRowsOnly, 3, 1, 0, nullptr),
                 "Assertion `LowFreqZeroPos == PT_CENTRE \\|\\| LowFreqZeroPos == PT_CORNER' failed");
    EXPECT_DEATH(ApplyImageScaleTransform(f.get(), 2, 2, 13 | kRowsOnly, PT_CENTRE, 1, 0, nullptr),
                 "Assertion `0' failed");
}
} // namespace
