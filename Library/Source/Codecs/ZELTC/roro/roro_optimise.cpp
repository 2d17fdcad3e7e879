// Search compressor: the optimisation of one block while its eight
// neighbours stay fixed, and the error of a block's current choice.
#include <algorithm>

#include "roro.h"
#include "roro_assert.h"
#include "roro_internal.h"

using roro::EvalContext;
using roro::evaluate;
using roro::preparePixels;
using roro::tryToImproveReps;

namespace
{
// Each row holds the two blend weights that turn the best pair into one alternative pair; weights
// below 0 or above 1 reach past its ends. OptimiseRegion sizes its alternative and start arrays
// for ten rows, so the table and those literals must change together.
const float AlternativeWeightSet[10][2] = {{-0.25f, 1.25f}, {-0.5f, 1.0f},  {0.0f, 1.5f},   {0.0f, 0.125f},
                                           {0.875f, 1.0f},  {0.0f, 0.625f}, {0.375f, 1.0f}, {1.0f, 0.0f},
                                           {0.375f, 0.625f}, {0.75f, 0.25f}};

// The results are row-major, so index 4 is the centre region. CurrentBestChoice is a mode number,
// not an index, hence the search: with modes 8 to 11 listed in order, mode 9 is found at index 1.
void grabBestNeighbouringColours(const NEARBY_REGIONS* nr, uint32_t a[9], uint32_t b[9])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            const REGION_DATA* rd = nr->pNeighs[r][c];
            int k = 0;
            while (k < MAX_BLOCK_MODES && rd->BestColourChoices[k].ModeUsed != rd->CurrentBestChoice)
                ++k;
            RORO_ASSERT(k != MAX_BLOCK_MODES);
            a[r * 3 + c] = rd->BestColourChoices[k].RunningCands[0].RepA;
            b[r * 3 + c] = rd->BestColourChoices[k].RunningCands[0].RepB;
        }
}

// Whether pair (a, b) is among the first n of the pairs listed in as and bs;
// a loop without early exit, which the compiler turns into vector compares.
bool hasPair(const uint32_t* as, const uint32_t* bs, int n, uint32_t a, uint32_t b)
{
    // With n at 0 the result is false, so the first variation needs no special case. Pairs are
    // ordered: (b, a) does not match (a, b).
    uint32_t found = 0;
    for (int i = 0; i < n; ++i)
        found |= ((as[i] ^ a) | (bs[i] ^ b)) == 0 ? ~0u : 0u;
    return found != 0;
}

// Neighbours wrap round the image edges. Adding ny or nx keeps the left operand of % from going
// negative: row 0 with r 0 and ny 16 gives 15. In an image one block high or wide, several entries
// point at the same region. Entry [1][1] is the region itself.
void buildNearby(const ORC_PARAMS* orc, int row, int column, REGION_DATA** regionRows, NEARBY_REGIONS* nr)
{
    const int ny = (int)orc->NumBlocksY, nx = (int)orc->NumBlocksX;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            nr->pNeighs[r][c] = &regionRows[(row - 1 + r + ny) % ny][(column - 1 + c + nx) % nx];
}
} // namespace

// Each needed mode refines its kept pairs and some alternatives under every variation, then keeps
// the best distinct results; the mode with the lowest error becomes the region's choice. Results
// are written to this region alone, while the neighbours are read. The scratch is overwritten
// throughout, so calls running at the same time need one each.
void OptimiseRegion(const IMAGE* image, const ORC_PARAMS* orc, int row, int column, uint32_t phase,
                    REGION_DATA** regionRows, WORKER_SCRATCH* scratch)
{
    const FORMAT_DESC* f = &orc->Format;
    // On 0/1 flags >= reads as "is required by": variations need the hard-edge modes, and those
    // need a ZELTCII format.
    RORO_ASSERT(f->IsZELTCII >= orc->EnableHEModes && orc->EnableHEModes >= orc->AllowHEVariations);
    NEARBY_REGIONS nr;
    buildNearby(orc, row, column, regionRows, &nr);
    REGION_DATA* rd = &regionRows[row][column];
    if (!orc->SettingsChanged)
    {
        // The region is skipped only if it was optimised strictly after the last change among the
        // nine, itself included. A change sets both of its phases alike, say to 5, so it runs
        // again in phase 6; if nothing changes there, 6 > 5 lets phase 7 skip it.
        uint32_t latest = 0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                latest = std::max(latest, nr.pNeighs[r][c]->LastChangedPhase);
        if (rd->LastOptimisedPhase > latest)
            return;
    }
    // The window is centred on the block's middle pixel: for width 4 and column 2 that is x = 10,
    // so it spans 6 to 14 and the block's pixels 8 to 11 lie at offsets 2 to 5.
    GrabLocalWindow(image, column * f->BlockWidth + f->BlockWidth / 2, row * f->BlockHeight + f->BlockHeight / 2,
                    f, scratch->Window);
    int modes[MAX_BLOCK_MODES];
    const int numModes = ConstructListOfNeededModes(f, (int)orc->EnableHEModes, modes);
    const bool graphics = rd->IsGraphicsLike && orc->UseGraphicsAnalysis;
    if (graphics)
        AnalyseGraphicsProperties(scratch->Window, f, scratch->RegionLabels, scratch->PixelOrder, scratch);
    RORO_ASSERT(orc->NumRunningCands >= 1 && orc->NumRunningCands <= MAX_RUNNING_NUM_CANDS);
    uint32_t neighA[9], neighB[9];
    grabBestNeighbouringColours(&nr, neighA, neighB);
    // The context only points into the scratch, so one instance serves every mode and variation as
    // the tables behind it are refilled. Labels and order are filled just for graphics-like
    // regions, and the Graphics flag also demands 4bpp.
    EvalContext ctx{&scratch->Cache, scratch->Prep, &scratch->Planes, scratch->ConstructInfo, f, graphics && f->numBPP == 4,
                    scratch->RegionLabels, scratch->PixelOrder};
    bool changed = false;
    for (int j = 0; j < numModes; ++j)
    {
        COLOUR_CHOICE* E = &rd->BestColourChoices[j];
        const int m = modes[j];
        RORO_ASSERT(E->pLocalOBB != nullptr);
        RORO_ASSERT(E->ModeUsed == m);
        int maxIts = (int)orc->NumIterations;
        if (E->SingleIteration && !(m == BlkMod_4bpp_HEPal && f->numBPP == 4))
            maxIts = 1;
        const int punchThrough = m == BlkMod_4bpp_3col ? 1 : 0;
        const int numVariations = orc->AllowHEVariations ? 8 : 1;
        int numTrials = 0;
        // The pairs of the trials so far, for the duplicate checks.
        uint32_t trialA[NUM_POSSIBLE_CANDS_2_TEST], trialB[NUM_POSSIBLE_CANDS_2_TEST];
        // Pairs between and beyond the best pair, the same for every
        // variation.
        uint32_t altA[10], altB[10];
        int numAlts = 0;
        // The alternatives come from the best pair as it stood before this mode's trials. With a
        // single iteration none are made and only the kept pairs are refined.
        if (orc->NumIterations != 1)
        {
            const uint32_t A = E->RunningCands[0].RepA, B = E->RunningCands[0].RepB;
            uint8_t a8[4], b8[4];
            UnpackPixel(A, a8);
            UnpackPixel(B, b8);
            for (int l = 0; l < 10; ++l)
            {
                float a1[4], b1[4];
                MixPixelF(a1, a8, b8, AlternativeWeightSet[l][0]);
                MixPixelF(b1, a8, b8, AlternativeWeightSet[l][1]);
                if (orc->ClampToBoxes)
                {
                    ClampToOrientedBBox(E->pLocalOBB, a1);
                    ClampToOrientedBBox(E->pLocalOBB, b1);
                }
                uint32_t ra, rb;
                MapToRepresentableColours((int)f->IsZELTCII, punchThrough, a1, b1, &ra, &rb);
                // Rounding to representable colours can collapse an alternative onto the best
                // pair, which is already a start.
                if (ra == A && rb == B)
                    continue;
                altA[numAlts] = ra;
                altB[numAlts++] = rb;
            }
        }
        for (int k = 0; k < numVariations; ++k)
        {
            // The order matters: the pixel preparation reads the construct table made here, and
            // the cache must be emptied because its errors belong to the previous table.
            CreateBlendingAndUpdateWeights(m, &nr, k, f, scratch->ConstructInfo);
            preparePixels(scratch->ConstructInfo, scratch->Window, f, orc, neighA, neighB, scratch->Prep, &scratch->Planes);
            scratch->Cache.Count = scratch->Cache.Next = 0;
            int numStarts = 0;
            uint32_t startA[MAX_RUNNING_NUM_CANDS + 10], startB[MAX_RUNNING_NUM_CANDS + 10];
            for (int c = 0; c < E->NumCands; ++c)
            {
                scratch->Starts[numStarts] = E->RunningCands[c];
                startA[numStarts] = E->RunningCands[c].RepA;
                startB[numStarts++] = E->RunningCands[c].RepB;
            }
            // Kept pairs restart under each variation, but an alternative is dropped if it equals
            // a start or an earlier variation's refined result.
            for (int l = 0; l < numAlts; ++l)
            {
                const uint32_t ra = altA[l], rb = altB[l];
                if (hasPair(startA, startB, numStarts, ra, rb) || hasPair(trialA, trialB, numTrials, ra, rb))
                    continue;
                CANDIDATE c{ra, rb, RORO_UNEVALUATED_ERROR, 0};
                scratch->Starts[numStarts] = c;
                startA[numStarts] = ra;
                startB[numStarts++] = rb;
            }
            tryToImproveReps(scratch->Starts, numStarts, E->pLocalOBB, ctx, orc, punchThrough, maxIts,
                             (int)orc->ClampToBoxes);
            for (int s = 0; s < numStarts; ++s)
            {
                CANDIDATE c = scratch->Starts[s];
                c.Variation = k;
                RORO_ASSERT(numTrials < NUM_POSSIBLE_CANDS_2_TEST);
                trialA[numTrials] = c.RepA;
                trialB[numTrials] = c.RepB;
                scratch->Trials[numTrials++] = c;
            }
        }
        RORO_ASSERT(numTrials >= 1);
        // Stable insertion sort: trials of equal error keep their order.
        CANDIDATE* t = scratch->Trials;
        for (int a = 1; a < numTrials; ++a)
        {
            const CANDIDATE v = t[a];
            int b = a;
            while (b > 0 && roro::errorOrder(t[b - 1], v) > 0)
            {
                t[b] = t[b - 1];
                --b;
            }
            t[b] = v;
        }
        // This must be compared before the old best is overwritten. Only a different pair counts
        // as a change, not a new error or variation.
        if (t[0].RepA != E->RunningCands[0].RepA || t[0].RepB != E->RunningCands[0].RepB)
            changed = true;
        E->RunningCands[0] = t[0];
        int kept = 1;
        // Each trial is compared with the last kept pair alone: sorted trials P, P, Q, P with room
        // for four are kept as P, Q, P.
        for (int s = 1; s < numTrials && kept < (int)orc->NumRunningCands; ++s)
        {
            const CANDIDATE& last = E->RunningCands[kept - 1];
            if (t[s].RepA != last.RepA || t[s].RepB != last.RepB)
                E->RunningCands[kept++] = t[s];
        }
        E->NumCands = (uint8_t)kept;
    }
    // The strict comparison leaves ties with the mode listed earlier.
    int bestMode = 0;
    for (int j = 1; j < numModes; ++j)
        if (rd->BestColourChoices[j].RunningCands[0].Error < rd->BestColourChoices[bestMode].RunningCands[0].Error)
            bestMode = j;
    const uint32_t newBest = (uint32_t)modes[bestMode];
    // A new mode, a new best pair or a single-iteration run counts as a change, which makes the
    // surrounding regions eligible again; otherwise only the optimised phase moves on.
    if (newBest != rd->CurrentBestChoice)
    {
        rd->CurrentBestChoice = newBest;
        rd->LastChangedPhase = rd->LastOptimisedPhase = phase;
    }
    else if (changed || orc->NumIterations <= 1)
        rd->LastChangedPhase = rd->LastOptimisedPhase = phase;
    else
        rd->LastOptimisedPhase = phase;
}

// Measures the stored pair of the current mode over the block's own pixels, leaving out the ring.
// It uses variation 0 with graphics off, so the result can differ from the candidate's stored
// Error. The region is not modified, but the scratch window, tables and cache are.
uint64_t EvaluateCurrentChoice(const IMAGE* image, const ORC_PARAMS* orc, int row, int column,
                               REGION_DATA** regionRows, WORKER_SCRATCH* scratch)
{
    const FORMAT_DESC* f = &orc->Format;
    NEARBY_REGIONS nr;
    buildNearby(orc, row, column, regionRows, &nr);
    GrabLocalWindow(image, column * f->BlockWidth + f->BlockWidth / 2, row * f->BlockHeight + f->BlockHeight / 2,
                    f, scratch->Window);
    uint32_t neighA[9], neighB[9];
    grabBestNeighbouringColours(&nr, neighA, neighB);
    const int mode = (int)nr.pNeighs[1][1]->CurrentBestChoice;
    CreateBlendingAndUpdateWeights(mode, &nr, 0, f, scratch->ConstructInfo);
    preparePixels(scratch->ConstructInfo, scratch->Window, f, orc, neighA, neighB, scratch->Prep, &scratch->Planes);
    scratch->Cache.Count = scratch->Cache.Next = 0;
    const EvalContext ctx{&scratch->Cache, scratch->Prep, &scratch->Planes, scratch->ConstructInfo, f, false, nullptr, nullptr};
    return evaluate(ctx, neighA[4], neighB[4], nullptr, false).BlockError;
}
