// Search compressor known answers: window tables, rounding to storable
// colours, graphics regions, mode lists, modulation fits, colour updates and
// matches, construct information and the pass schedule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Codecs/ZELTC/roro/roro.h"

namespace
{
// Builds the descriptor used by the tests, with the second argument of SetUpFormat fixed at 4. A
// refusal is recorded with EXPECT because the function returns a value.
FORMAT_DESC Format(int bpp, int isII)
{
    FORMAT_DESC f;
    EXPECT_TRUE(SetUpFormat(&f, 4, bpp, isII));
    return f;
}

TEST(RoroSearchTables, WindowWeightsSumToOneAndMaskTheBlock)
{
    for (int bpp : {2, 4})
    {
        const FORMAT_DESC f = Format(bpp, 0);
        const int n = f.WindowWidth * f.WindowHeight;
        // The arrays have the largest window size, so the same code serves the 9 x 9 window of 4
        // bpp and the 17 x 9 window of 2 bpp; entries past n are not read.
        uint8_t mask[RORO_MAX_WINDOW_PIXELS];
        float lin[RORO_MAX_WINDOW_PIXELS], pos[RORO_MAX_WINDOW_PIXELS];
        BuildWindowTables(&f, mask, lin, pos);
        double sumLin = 0, sumPos = 0;
        int inBlock = 0;
        for (int i = 0; i < n; ++i)
        {
            sumLin += lin[i];
            sumPos += pos[i];
            // The mask holds 1 for pixels of the block and 0 for the rest, so its sum is the
            // block's pixel count.
            inBlock += mask[i];
        }
        EXPECT_NEAR(sumLin, 1.0, 1e-5) << bpp;
        EXPECT_NEAR(sumPos, 1.0, 1e-5) << bpp;
        EXPECT_EQ(inBlock, f.BlockWidth * f.BlockHeight);
        // Block pixel (0, 0) sits at window (BlockHeight / 2, BlockWidth / 2).
        EXPECT_EQ(mask[(f.BlockHeight / 2) * f.WindowWidth + f.BlockWidth / 2], 1);
        // The left neighbour of the first block pixel lies outside. At 4 bpp index 2 * 9 + 2 = 20
        // is inside and 19 is not; at 2 bpp the pair is 38 and 37.
        EXPECT_EQ(mask[(f.BlockHeight / 2) * f.WindowWidth + f.BlockWidth / 2 - 1], 0);
    }
}

TEST(RoroSearchTables, RoundingToStorableLevels)
{
    // For each bit count the ends of the range are storable, and input beyond them is clamped: 300
    // gives 255 and -7 gives 0.
    for (uint8_t p : {3, 4, 5})
    {
        EXPECT_EQ(RoundFloatToNBitsRGB(p, 0, 255.0f), 255);
        EXPECT_EQ(RoundFloatToNBitsRGB(p, 1, 300.0f), 255);
        EXPECT_EQ(RoundFloatToNBitsRGB(p, 1, 0.0f), 0);
        EXPECT_EQ(RoundFloatToNBitsRGB(p, 0, -7.0f), 0);
    }
    // 4-bit level 8 widens to 140, 3-bit level 4 to 148: both are storable.
    EXPECT_EQ(RoundU8ToNBitsRGB(140, 4), 140);
    // Levels widen by repeating their top bits, first to 5 bits and then to 8. Level 4 of 3 bits
    // is 100, becomes 10010 = 18, and 18 * 8 + 18 / 4 is 148.
    EXPECT_EQ(RoundU8ToNBitsRGB(148, 3), 148);
    EXPECT_EQ(RoundFloatToNBitsRGB(4, 0, 140.0f), 140);
    EXPECT_EQ(RoundFloatToNBitsRGB(3, 0, 148.0f), 148);
    EXPECT_EQ(RoundFloatToNBitsRGB(5, 0, 254.9f), 255);
    // The 5-bit levels 30 and 31 widen to 247 and 255, so 251 is exactly halfway. The second
    // argument decides such ties: 1 goes up, 0 goes down.
    EXPECT_EQ(RoundFloatToNBitsRGB(5, 1, 251.0f), 255);
    EXPECT_EQ(RoundFloatToNBitsRGB(5, 0, 251.0f), 247);
    // Integer rounding: ties go up.
    EXPECT_EQ(RoundU8ToNBitsRGB(251, 5), 255);
}

TEST(RoroSearchTables, ThreeBitAlphaWithTheOneInserted)
{
    // With the one inserted, the 4-bit alpha is odd, so results are odd multiples of 17. Bits 101
    // become 1011 = 11, which is 187. No input from 1 upward may end at 0.
    for (int x = 1; x <= 255; ++x)
    {
        const int a = RoundTo3BitsAlpha(1, (float)x);
        EXPECT_NE(a, 0) << x;
        EXPECT_TRUE(a == 255 || (a % 17 == 0 && (a / 17) % 2 == 1)) << x << " -> " << a;
    }
    for (int x = 0; x <= 255; ++x)
    {
        const int a = RoundTo3BitsAlpha(0, (float)x);
        // With a zero as the low bit, the levels are multiples of 34, from 0 to 238. Full opacity
        // is not among them and is accepted as a separate value.
        EXPECT_TRUE(a == 255 || (a % 34 == 0)) << x << " -> " << a;
    }
    EXPECT_EQ(RoundTo3BitsAlpha(0, 0.0f), 0);
    EXPECT_EQ(RoundTo3BitsAlpha(1, 255.0f), 255);
}

TEST(RoroSearchTables, GraphicsRegionCounts)
{
    const FORMAT_DESC f = Format(4, 0);
    // One scratch serves all three calls, so what an earlier window left in it must not affect the
    // next count.
    std::unique_ptr<WORKER_SCRATCH> scratch(new WORKER_SCRATCH);
    P_PIXEL window[81];
    uint8_t labels[81], order[81];
    for (P_PIXEL& p : window)
        p = {{90, 100, 110, 255}};
    EXPECT_EQ(AnalyseGraphicsProperties(window, &f, labels, order, scratch.get()), 1u);
    // Pairwise far apart, no smooth ramps.
    for (int i = 0; i < 81; ++i)
        window[i] = {{(uint8_t)((i * 37) % 256), (uint8_t)((i * 91 + 40) % 256), (uint8_t)((i * i * 13) % 256), 255}};
    EXPECT_EQ(AnalyseGraphicsProperties(window, &f, labels, order, scratch.get()), 81u);
    // Two flat halves with a hard vertical edge.
    for (int i = 0; i < 81; ++i)
        window[i] = (i % 9) < 4 ? P_PIXEL{{10, 10, 10, 255}} : P_PIXEL{{200, 30, 90, 255}};
    EXPECT_EQ(AnalyseGraphicsProperties(window, &f, labels, order, scratch.get()), 2u);
    // Every pixel is labelled once, in order.
    bool seen[81] = {};
    // The order array comes from the last call. With 81 entries and no index repeated, it has to
    // be a permutation of the window.
    for (int i = 0; i < 81; ++i)
    {
        EXPECT_FALSE(seen[order[i]]);
        seen[order[i]] = true;
    }
}

TEST(RoroSearchTables, ModeLists)
{
    // Just the first count entries of modes are compared; the rest of the array is zero padding.
    struct Case
    {
        int bpp, isII, he, count;
        int modes[8];
    };
    // The he flag adds modes for ZELTC-II alone: 2 become 4 at 4 bpp, and 4 become 8 at 2 bpp. For
    // ZELTC-I at 4 bpp the list is the same with the flag on or off.
    const Case cases[] = {{4, 0, 0, 2, {0, 1}},          {4, 0, 1, 2, {0, 1}},
                          {4, 1, 0, 2, {0, 1}},          {4, 1, 1, 4, {0, 1, 2, 3}},
                          {2, 0, 1, 4, {8, 9, 10, 11}}, {2, 1, 0, 4, {8, 9, 10, 11}},
                          {2, 1, 1, 8, {8, 9, 10, 11, 12, 13, 14, 15}}};
    for (const Case& c : cases)
    {
        const FORMAT_DESC f = Format(c.bpp, c.isII);
        int modes[MAX_BLOCK_MODES];
        ASSERT_EQ(ConstructListOfNeededModes(&f, c.he, modes), c.count);
        // The order counts as well, not just the set of modes.
        for (int k = 0; k < c.count; ++k)
            EXPECT_EQ(modes[k], c.modes[k]);
    }
}

TEST(RoroSearchTables, ModulationValueFit)
{
    // Modulation index 0 stands for weight 0 and index 3 for the full weight 8, as the trace
    // checked below shows: the first two entries of each row come out as {0, 0} and {8, 8}.
    int32_t mods[2][8] = {{0, 0, 0, 0, 0, 0, 0, 0}, {3, 3, 0, 0, 0, 0, 0, 0}};
    // Starting at -1, which is no valid weight, shows that both results are written by the call.
    int out[4], first = -1, second = -1;
    testing::internal::CaptureStdout();
    computeModVals(mods, 0, 0, out, &first, &second);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 8);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(out[3], 8);
    int lines = 0;
    for (char c : trace)
        lines += c == '\n';
    EXPECT_EQ(lines, 24);
    // Searching backwards from position 0 can match at the start alone, so this tests that the
    // trace begins with this line.
    EXPECT_EQ(trace.rfind(">>> partitionModVals( {{0, 0, },{8, 8, },}, 0, 0, ...)\n", 0), 0u);
}

TEST(RoroSearchTables, ColourUpdates)
{
    // The index 0 to 8 is the weight of colour B in eighths, so group 0 consists of A alone and
    // group 8 of B alone.
    int populated[9] = {}, counts[9] = {};
    float errors[9][4] = {}, a[4], b[4];
    // With no group populated there is nothing to fit. The call then reports 5 and gives updates
    // that cancel out, moving A and B by opposite amounts.
    EXPECT_EQ(DetermineABUpdates(populated, counts, errors, a, b), 5);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(a[c] + b[c], 0.0f);
    // Only the weight-0 group: A moves, B stays.
    populated[0] = 1;
    counts[0] = 4;
    // With this scaling an error of 4096 * 10 must move A by 10 levels, and 4096 * 0.5 further
    // down is too small to act on.
    for (int c = 0; c < 4; ++c)
        errors[0][c] = 4096.0f * 10.0f;
    EXPECT_EQ(DetermineABUpdates(populated, counts, errors, a, b), 1);
    for (int c = 0; c < 4; ++c)
    {
        EXPECT_NEAR(a[c], 10.0f, 0.01f);
        EXPECT_EQ(b[c], 0.0f);
    }
    // Small errors: no action.
    for (int c = 0; c < 4; ++c)
        errors[0][c] = 4096.0f * 0.5f;
    EXPECT_EQ(DetermineABUpdates(populated, counts, errors, a, b), 0);
    // Two groups with opposite errors pull A and B apart.
    populated[8] = 1;
    counts[8] = 4;
    // Group 0 pulls A down by 6 and group 8 pulls B up by 6. The checks ask for the direction and
    // a step above 1.5, not the exact size.
    for (int c = 0; c < 4; ++c)
    {
        errors[0][c] = -4096.0f * 6.0f;
        errors[8][c] = 4096.0f * 6.0f;
    }
    EXPECT_EQ(DetermineABUpdates(populated, counts, errors, a, b), 1);
    EXPECT_LT(a[0], -1.5f);
    EXPECT_GT(b[0], 1.5f);
}

TEST(RoroSearchTables, ColourMatchTies)
{
    const uint32_t p = 0xFF101010u;
    int diff[4];
    uint32_t dist;
    // Each candidate is off by 2 in a single channel, so all four have the squared distance 4 and
    // the tie rule alone decides: candidate 2 with the fifth argument at 0, candidate 3 with it at
    // 1.
    const uint32_t allEqual[4] = {0xFF121010u, 0xFF101210u, 0xFF101012u, 0xFF0E1010u};
    EXPECT_EQ(ChooseBestColourMatch(p, allEqual, diff, &dist, 0, 0), 2);
    EXPECT_EQ(dist, 4u);
    EXPECT_EQ(ChooseBestColourMatch(p, allEqual, diff, &dist, 1, 0), 3);
    // The black candidates are off by 16 in three channels, which leaves a tie between 0 and 1;
    // here the later one wins. In the next array 0 ties with 3, and the earlier one wins.
    const uint32_t zeroOne[4] = {0xFF121010u, 0xFF0E1010u, 0xFF000000u, 0xFF000000u};
    EXPECT_EQ(ChooseBestColourMatch(p, zeroOne, diff, &dist, 0, 0), 1);
    const uint32_t zeroThree[4] = {0xFF121010u, 0xFF000000u, 0xFF000000u, 0xFF0E1010u};
    EXPECT_EQ(ChooseBestColourMatch(p, zeroThree, diff, &dist, 0, 0), 0);
    // The differences belong to the chosen candidate and are pixel minus candidate. Index 2 is
    // bits 16 to 23, so 0x10 - 0x12 is -2.
    EXPECT_EQ(diff[2], -2);
}

// Regions of a 3 x 3 neighbourhood, all in one mode.
struct Neighbourhood
{
    // The nearby pointers refer to this object's own array, so a copy would still point into the
    // original; the tests use each object in place.
    REGION_DATA regions[9];
    NEARBY_REGIONS nearby;
    explicit Neighbourhood(int mode)
    {
        // Clears the other fields of each region, so the mode is the one setting that is not zero.
        memset(regions, 0, sizeof(regions));
        for (int k = 0; k < 9; ++k)
        {
            regions[k].CurrentBestChoice = (uint32_t)mode;
            nearby.pNeighs[k / 3][k % 3] = &regions[k];
        }
    }
};

TEST(RoroSearchTables, ConstructInformationLinear4bpp)
{
    const FORMAT_DESC f = Format(4, 0);
    Neighbourhood n(BlkMod_4bpp_4col);
    CONSTRUCT_INFO table[81];
    CreateBlendingAndUpdateWeights(BlkMod_4bpp_4col, &n.nearby, 0, &f, table);
    const CONSTRUCT_INFO& centre = table[4 * 9 + 4];
    EXPECT_EQ(centre.UpdateWeight, 1008);
    EXPECT_EQ(centre.WeightedUpdate, 1008 * 64);
    EXPECT_EQ(centre.IsEdgePixel, 0);
    // Pixels on the rim of the window are flagged as edges, and the loops below therefore run from
    // 1 to 7.
    EXPECT_EQ(table[0].IsEdgePixel, 1);
    EXPECT_EQ(table[8 * 9 + 3].IsEdgePixel, 1);
    // The weight of the right or lower colour in eighths. It climbs 0, 2, 4, 6 and starts again at
    // index 4, where the next group of four block colours takes over. One table serves rows and
    // columns because 4 bpp blocks are square.
    static const int lin[9] = {0, 2, 4, 6, 0, 2, 4, 6, 8};
    for (int i = 1; i < 8; ++i)
        for (int j = 1; j < 8; ++j)
        {
            const CONSTRUCT_INFO& ci = table[i * 9 + j];
            EXPECT_EQ(ci.ColourSel[0], lin[j]);
            EXPECT_EQ(ci.ColourSel[1], lin[i]);
            // The two middle candidates mix the colours 5 to 3 and 3 to 5, which explains the
            // slots 0, 3, 5 and 8: a slot number is the weight of B in eighths.
            EXPECT_EQ(ci.ColourSel[2], 5);
            EXPECT_EQ(ci.ColourSel[3], 3);
            EXPECT_EQ(ci.Cand2Weights[0], 3);
            EXPECT_EQ(ci.Cand2Weights[1], 5);
            EXPECT_EQ(ci.CandSlots[0], 0);
            EXPECT_EQ(ci.CandSlots[1], 3);
            EXPECT_EQ(ci.CandSlots[2], 5);
            EXPECT_EQ(ci.CandSlots[3], 8);
            EXPECT_EQ(ci.AdditionalCandidateOptions, 0);
            EXPECT_EQ(ci.UsePalette, 0);
        }
    // Variation 1 makes the upper-left neighbour hard-edge: its quads take the
    // step weights and the first filters become Hem-to-Lin.
    CreateBlendingAndUpdateWeights(BlkMod_4bpp_4col, &n.nearby, 1, &f, table);
    // Linear weights would be 2 and 4 at these two columns. The hard edge jumps from 0 to 8
    // between them, so each pixel takes one colour whole.
    EXPECT_EQ(table[1 * 9 + 1].ColourSel[0], 0);
    EXPECT_EQ(table[1 * 9 + 2].ColourSel[0], 8);
    // The divisions give 225 at the upper left and 49 at the lower right, so the varied neighbour
    // changes the two corners differently.
    EXPECT_EQ(table[2 * 9 + 2].UpdateWeight, 60 * 60 / 16);
    EXPECT_EQ(table[6 * 9 + 6].UpdateWeight, 28 * 28 / 16);
    // Punch-through block in ZELTC-II: half colour and transparent black.
    const FORMAT_DESC f2 = Format(4, 1);
    CreateBlendingAndUpdateWeights(BlkMod_4bpp_3col, &n.nearby, 0, &f2, table);
    EXPECT_EQ(table[4 * 9 + 4].IsPunchThrough, 1);
    EXPECT_EQ(table[4 * 9 + 4].Cand2Mask, 0u);
    // Slot 4 is the even mix of A and B. Slot 9 lies past the weights 0 to 8 and holds the
    // transparent candidate, whose colour the zero mask blanks out.
    EXPECT_EQ(table[4 * 9 + 4].CandSlots[1], 4);
    EXPECT_EQ(table[4 * 9 + 4].CandSlots[2], 9);
}

TEST(RoroSearchTables, ConstructInformationPixelClasses2bpp)
{
    const FORMAT_DESC f = Format(2, 0);
    Neighbourhood n(BlkMod_2bpp_InterpCross);
    CONSTRUCT_INFO table[153];
    CreateBlendingAndUpdateWeights(BlkMod_2bpp_InterpCross, &n.nearby, 0, &f, table);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 17; ++j)
        {
            const int cls = table[i * 17 + j].PixelsMode;
            // Blocks are 8 x 4 and the first starts at row 2, column 4, so block origins in the
            // window are rows 2 and 6 with columns 4 and 12. All of them have an even i + j, hence
            // the test for odd sums can come first.
            const bool origin = (i == 2 || i == 6) && (j == 4 || j == 12);
            if ((i + j) % 2)
                EXPECT_EQ(cls, C2bpp_interp_cross) << i << "," << j;
            else if (origin)
                EXPECT_EQ(cls, C2bpp_2col) << i << "," << j;
            else
                EXPECT_EQ(cls, C2bpp_4col) << i << "," << j;
        }
    Neighbourhood v(BlkMod_2bpp_InterpVert);
    CreateBlendingAndUpdateWeights(BlkMod_2bpp_InterpVert, &v.nearby, 0, &f, table);
    EXPECT_EQ(table[4 * 17 + 8].PixelsMode, C2bpp_2col); // block pixel (4, 2)
    // Row 3 plus column 8 is odd, so this pixel is one of the interpolated ones, here from above
    // and below.
    EXPECT_EQ(table[3 * 17 + 8].PixelsMode, C2bpp_interp_vert);
    Neighbourhood r(BlkMod_2bpp_Ref);
    CreateBlendingAndUpdateWeights(BlkMod_2bpp_Ref, &r.nearby, 0, &f, table);
    for (int k = 0; k < 153; ++k)
        EXPECT_EQ(table[k].PixelsMode, C2bpp_2col);
}

TEST(RoroSearchTables, HardEdgeSchedule)
{
    struct Case
    {
        int quality;
        int passes;
        // One character per pass, so quality 1 with "0001" turns the hard-edge modes on in its
        // last pass alone. Variations need those modes and are off again in the last pass of
        // qualities 2 and 3.
        const char* he;   // per pass: hard-edge modes enabled
        const char* vary; // per pass: variations allowed
    };
    const Case cases[] = {{0, 2, "00", "00"},
                          {1, 4, "0001", "0000"},
                          {2, 8, "00011111", "00011110"},
                          {3, 16, "0001111111111111", "0001111111111110"}};
    for (const Case& c : cases)
    {
        ASSERT_EQ(NumPassesTable[c.quality], c.passes);
        ORC_PARAMS orc, previous;
        memset(&orc, 0, sizeof(orc));
        ASSERT_TRUE(SetUpFormat(&orc.Format, 4, 4, 1));
        // Four block rows, because a single row rules variations out, as the end of this test
        // checks.
        orc.NumBlocksX = orc.NumBlocksY = 4;
        previous = orc;
        for (int j = 0; j < c.passes; ++j)
        {
            SetPassSettings(&orc, &previous, j, c.passes, c.quality);
            EXPECT_EQ((int)orc.EnableHEModes, c.he[j] - '0') << c.quality << " pass " << j;
            EXPECT_EQ((int)orc.AllowHEVariations, c.vary[j] - '0') << c.quality << " pass " << j;
            // The first pass runs one iteration at each quality; later passes take the count from
            // the table.
            EXPECT_EQ(orc.NumIterations, j == 0 ? 1u : (uint32_t)NumIterationsTable[c.quality]);
            if (j == 1)
            {
                // Pass 1 differs from pass 0 and must report it, while pass 2 repeats the settings
                // of pass 1.
                EXPECT_EQ(orc.SettingsChanged, 1u);
            }
            if (j == 2)
            {
                EXPECT_EQ(orc.SettingsChanged, 0u);
            }
            // Has to follow the checks, since the next call compares its settings with those of
            // the pass just done.
            previous = orc;
        }
    }
    // One block row: never varied. ZELTC-I: never hard-edge.
    ORC_PARAMS orc, previous;
    memset(&orc, 0, sizeof(orc));
    ASSERT_TRUE(SetUpFormat(&orc.Format, 4, 4, 1));
    orc.NumBlocksX = 4;
    orc.NumBlocksY = 1;
    previous = orc;
    // Pass 3 of quality 2 allows variations in the table above; the single block row alone turns
    // them off here.
    SetPassSettings(&orc, &previous, 3, 8, 2);
    EXPECT_EQ(orc.EnableHEModes, 1u);
    EXPECT_EQ(orc.AllowHEVariations, 0u);
    ASSERT_TRUE(SetUpFormat(&orc.Format, 4, 4, 0));
    // Pass 5 of quality 2 has hard-edge modes on for ZELTC-II, so the 0 comes from the format
    // change.
    SetPassSettings(&orc, &previous, 5, 8, 2);
    EXPECT_EQ(orc.EnableHEModes, 0u);
}
} // namespace
