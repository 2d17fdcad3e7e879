// Search compressor: the vector evaluation of a 4 bpp window against the
// pixel-by-pixel colour choice of the packer, for plain, punch-through and
// palette neighbourhoods.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Codecs/ZELTC/roro/roro.h"
#include "Codecs/ZELTC/roro/roro_internal.h"

namespace
{
// Checks the fast evaluation of a colour pair against a plain model that handles one window pixel
// at a time. For each case the block modes give the per-pixel construction table, and
// preparePixels() turns that table, the window and the neighbour colours into the prepared data.
// referenceEvaluation() and roro::evaluate() then score the same random pairs, and errors and
// update statistics must agree exactly. The random numbers come from a fixed start state, so a
// change in the order of draws changes all later inputs.
uint32_t nextRandom(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped. The result
    // has 24 bits and its top byte is zero.
    return *state >> 8;
}

uint32_t randomColour(uint32_t* state, bool opaque)
{
    // One draw fills only three channels, so a second one supplies alpha from its low 8 bits.
    const uint32_t v = (nextRandom(state) & 0xFFFFFFu) | (nextRandom(state) << 24);
    return opaque ? v | 0xFF000000u : v;
}

// The nine neighbour modes are listed row by row, with the block itself in the middle. Entry 4
// must therefore equal self, as it does in every case.
struct EvalCase
{
    const char* name;
    int self;
    int neighbours[9];
    int variation;
    bool opaque;
};

// Errors and update statistics of the pair (A, B), one window pixel at a
// time as the packer chooses its colours.
void referenceEvaluation(const FORMAT_DESC& f, const CONSTRUCT_INFO* table, const P_PIXEL* window,
                         const uint32_t neighA[9], const uint32_t neighB[9], uint32_t A, uint32_t B,
                         uint64_t* blockError, uint64_t* outsideError, UPDATE_STATS* st)
{
    // Works on copies in which entry 4, the middle block, is replaced by the pair under test.
    // Whatever neighA and neighB hold there has no effect on the reference.
    uint32_t pa[9], pb[9];
    memcpy(pa, neighA, sizeof(pa));
    memcpy(pb, neighB, sizeof(pb));
    pa[4] = A;
    pb[4] = B;
    memset(st, 0, sizeof(*st));
    *blockError = *outsideError = 0;
    for (int i = 0; i < f.WindowHeight; ++i)
        for (int j = 0; j < f.WindowWidth; ++j)
        {
            const int idx = i * f.WindowWidth + j;
            // Picks the top left block of the 2 x 2 group that surrounds the pixel. The window
            // quarters give 0, 1, 3 and 4, and each group contains block 4: base 1, for example,
            // uses blocks 1, 2, 4 and 5.
            const int base = (i < f.BlockHeight ? 0 : 3) + (j < f.BlockWidth ? 0 : 1);
            const uint32_t nc[8] = {pa[base], pa[base + 1], pa[base + 3], pa[base + 4],
                                    pb[base], pb[base + 1], pb[base + 3], pb[base + 4]};
            uint32_t cand[8], dist;
            int diff[4];
            const int extra = SynthesisePixelColourChoices(&table[idx], nc, cand);
            const int k = ChooseBestColourMatch(PackPixel(window[idx].rgba), cand, diff, &dist, 0, extra);
            // Pixels on the outer ring count towards the outside error only and leave the
            // statistics alone.
            if (table[idx].IsEdgePixel)
            {
                *outsideError += dist;
                continue;
            }
            *blockError += dist;
            const int slot = table[idx].CandSlots[k];
            // A candidate without one of the slots 0 to 8 is only counted, under 9. It adds no
            // weight and no difference, though its error is already in the block error.
            if (slot > 8)
            {
                st->Counts[9]++;
                continue;
            }
            st->Counts[slot]++;
            // Weight and differences are scaled by the same factor of the pixel.
            st->Weights[slot] += table[idx].WeightedUpdate;
            for (int c = 0; c < 4; ++c)
                st->DiffSums[slot][c] += (int64_t)table[idx].WeightedUpdate * diff[c];
        }
}

TEST(RoroSearchEvaluate, VectorLanesMatchThePixelByPixelChoice)
{
    const int P = BlkMod_4bpp_HEPal, H = BlkMod_4bpp_HE, T = BlkMod_4bpp_3col, L = BlkMod_4bpp_4col;
    static const EvalCase cases[] = {
        {"all linear", L, {L, L, L, L, L, L, L, L, L}, 0, true},
        {"palette block", P, {P, P, P, P, P, P, P, P, P}, 0, true},
        {"palette among others", P, {L, H, P, T, P, H, P, L, T}, 3, false},
        {"punch-through block", T, {T, L, T, P, T, H, L, T, P}, 5, false},
        {"hard edge, varied", H, {P, L, H, H, H, P, T, P, L}, 7, true},
        {"linear beside palette", L, {P, P, P, P, L, P, P, P, P}, 6, false},
    };
    FORMAT_DESC f;
    ASSERT_TRUE(SetUpFormat(&f, 4, 4, 1));
    ORC_PARAMS orc;
    memset(&orc, 0, sizeof(orc));
    orc.Format = f;
    orc.NumBlocksX = orc.NumBlocksY = 4;
    auto scratch = std::make_unique<WORKER_SCRATCH>();
    uint32_t state = 12345;
    int casesWithPalette = 0;
    for (const EvalCase& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        REGION_DATA regions[9];
        memset(regions, 0, sizeof(regions));
        NEARBY_REGIONS nearby;
        for (int k = 0; k < 9; ++k)
        {
            regions[k].CurrentBestChoice = (uint32_t)tc.neighbours[k];
            // Index k runs row by row, so k = 5 is row 1, column 2, and k = 4 is the block itself.
            nearby.pNeighs[k / 3][k % 3] = &regions[k];
        }
        const int n = f.WindowWidth * f.WindowHeight;
        for (int idx = 0; idx < n; ++idx)
            UnpackPixel(randomColour(&state, tc.opaque), scratch->Window[idx].rgba);
        uint32_t neighA[9], neighB[9];
        for (int k = 0; k < 9; ++k)
        {
            neighA[k] = randomColour(&state, tc.opaque);
            neighB[k] = randomColour(&state, tc.opaque);
        }
        // The table depends on the modes and the variation, not on the colours, so one call serves
        // all pairs of a case. It has to run before preparePixels() and the reference, as both
        // read it.
        CreateBlendingAndUpdateWeights(tc.self, &nearby, tc.variation, &f, scratch->ConstructInfo);
        int palettePixels = 0;
        for (int idx = 0; idx < n; ++idx)
            palettePixels += scratch->ConstructInfo[idx].UsePalette;
        casesWithPalette += palettePixels > 0;
        roro::preparePixels(scratch->ConstructInfo, scratch->Window, &f, &orc, neighA, neighB, scratch->Prep,
                            &scratch->Planes);
        // The scratch memory is shared by all cases, so the cache is emptied here. Results kept
        // from another window would not fit this one.
        scratch->Cache.Count = scratch->Cache.Next = 0;
        const roro::EvalContext ctx{&scratch->Cache, scratch->Prep, &scratch->Planes, scratch->ConstructInfo,
                                    &f, false, nullptr, nullptr};
        for (int t = 0; t < 24; ++t)
        {
            // Near pairs as well as far ones, so that every candidate wins
            // somewhere.
            const uint32_t A = randomColour(&state, tc.opaque);
            // Every third pair is a near one: at most the low five bits of a channel differ. Alpha
            // stays equal, because the top byte of a draw is zero, and so an opaque A gives an
            // opaque B.
            const uint32_t B = t % 3 == 0 ? A ^ (nextRandom(&state) & 0x1F1F1F1Fu) : randomColour(&state, tc.opaque);
            uint64_t blockError, outsideError;
            UPDATE_STATS want;
            referenceEvaluation(f, scratch->ConstructInfo, scratch->Window, neighA, neighB, A, B, &blockError,
                                &outsideError, &want);
            // Starts as null, so the check below notices an evaluation that delivers no
            // statistics.
            const UPDATE_STATS* got = nullptr;
            const roro::EvalResult r = roro::evaluate(ctx, A, B, &got, true);
            EXPECT_EQ(r.BlockError, blockError);
            EXPECT_EQ(r.OutsideError, outsideError);
            ASSERT_NE(got, nullptr);
            // Slot 9 is compared as well: its weights and differences must stay zero, since the
            // reference only counts there.
            for (int s = 0; s < 10; ++s)
            {
                EXPECT_EQ(got->Counts[s], want.Counts[s]) << "slot " << s;
                EXPECT_EQ(got->Weights[s], want.Weights[s]) << "slot " << s;
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(got->DiffSums[s][c], want.DiffSums[s][c]) << "slot " << s << " channel " << c;
            }
            // Without the outside ring and the statistics: the same block error.
            EXPECT_EQ(roro::evaluate(ctx, A, B, nullptr, false).BlockError, blockError);
        }
    }
    // Both kinds of window are covered.
    EXPECT_GT(casesWithPalette, 0);
    // At least one case must have no palette pixel at all, just as the check above demands one
    // that has some.
    EXPECT_LT(casesWithPalette, (int)(sizeof(cases) / sizeof(cases[0])));
}
} // namespace
