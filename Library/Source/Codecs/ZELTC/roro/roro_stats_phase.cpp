// Search compressor: the statistics phase, window and delta statistics,
// palette entries and the initial guesses of one block.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "eigenvec.h"
#include "roro.h"
#include "roro_assert.h"
#include "roro_internal.h"
#include "threadsupport.h"

using roro::setCandidate;
using roro::sqDist4;

// Puts larger counts first. Both arguments are read as pointers to uint32_t, so Count must stay
// the first member of PaletteEntry. The unsigned difference cast to int has the right sign for
// small counts: a = 3 and b = 20 give 17, so a goes behind b.
int OrderPaletteEntries(const void* a, const void* b)
{
    return (int)(*static_cast<const uint32_t*>(b) - *static_cast<const uint32_t*>(a));
}

namespace
{
// 37 palette pixels of the 9 x 9 window.
bool isPalettePixel4bpp(int i, int j)
{
    // The rows hold 0, 3, 5, 7, 7, 7, 5, 3 and 0 pixels, 37 in all. generatePaletteEntries sizes
    // its pix array to that total, so the two must change together.
    if (i == 0 || i == 8)
        return false;
    if (i == 1 || i == 7)
        return j >= 3 && j <= 5;
    if (i == 2 || i == 6)
        return j >= 2 && j <= 6;
    return j >= 1 && j <= 7;
}

// Running sums over one set of weighted pixels. Mean and Covar hold plain weighted sums until
// scaleAccum divides them; Min and Max ignore the weights.
struct StatsAccum
{
    float Min[4], Max[4];
    double Mean[4];
    double Covar[10];
    double WeightSum;
};

void initAccum(StatsAccum* s)
{
    for (int c = 0; c < 4; ++c)
    {
        s->Min[c] = FLT_MAX;
        s->Max[c] = -FLT_MAX;
        s->Mean[c] = 0;
    }
    memset(s->Covar, 0, sizeof(s->Covar));
    s->WeightSum = 0;
}

void addToAccum(StatsAccum* s, const float col[4], float w)
{
    for (int c = 0; c < 4; ++c)
    {
        s->Min[c] = std::fmin(s->Min[c], col[c]);
        s->Max[c] = std::fmax(s->Max[c], col[c]);
        s->Mean[c] += (double)w * col[c];
    }
    COVAR_SUM cs;
    memcpy(cs.Sums, s->Covar, sizeof(cs.Sums));
    UpdateCovarSumF(&cs, col, w);
    memcpy(s->Covar, cs.Sums, sizeof(cs.Sums));
    s->WeightSum += w;
}

// Leaves Min, Max and WeightSum as they are. k must not be 0.
void scaleAccum(StatsAccum* s, double k)
{
    for (int c = 0; c < 4; ++c)
        s->Mean[c] /= k;
    for (double& v : s->Covar)
        v /= k;
}

void fillStats(const StatsAccum* s, int wantMean, COLOUR_STATS* out)
{
    const float mean[4] = {(float)s->Mean[0], (float)s->Mean[1], (float)s->Mean[2], (float)s->Mean[3]};
    GenerateOrientedAxesEtc(s->Covar, mean, s->Min, s->Max, wantMean, out);
}

void toFloat(const P_PIXEL& p, float out[4])
{
    for (int c = 0; c < 4; ++c)
        out[c] = p.rgba[c];
}

// Gathers three sets in one pass: ws over the whole window, nps with punch-through pixels left out
// or altered, and bs over the block's own pixels with weight 1. ws is not divided by its weight,
// so its mean is a true mean only if the pos2Pos weights add up to 1.
void getWindowStats(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const uint8_t* blockPixelMask,
                    const float* pos2Pos)
{
    const int n = f->WindowWidth * f->WindowHeight;
    const bool fourBpp = f->numBPP == 4;
    int nonPTAlpha = 0;
    if (!f->IsZELTCII && fourBpp)
    {
        double sa = 0, sw = 0;
        for (int i = 0; i < n; ++i)
            if (window[i].rgba[3] > 0)
            {
                sa += (double)pos2Pos[i] * window[i].rgba[3];
                sw += pos2Pos[i];
            }
        nonPTAlpha = sw > 0 ? (int)std::lround(sa / sw) : 0;
        RORO_ASSERT(0 <= nonPTAlpha && nonPTAlpha <= 255);
    }
    StatsAccum ws, nps, bs;
    initAccum(&ws);
    initAccum(&nps);
    initAccum(&bs);
    int windowPT = 0, blockPT = 0, blockCount = 0;
    for (int i = 0; i < n; ++i)
    {
        float col[4];
        toFloat(window[i], col);
        addToAccum(&ws, col, pos2Pos[i]);
        bool pt = false;
        if (fourBpp)
        {
            const uint8_t* p = window[i].rgba;
            // Punch-through means all four channels 0 in ZELTC-II but only alpha 0 in ZELTC-I. At
            // other rates than 4 bpp pt stays false, so NonPTStats ends up as a copy of
            // WindowStats.
            pt = f->IsZELTCII ? !(p[0] | p[1] | p[2] | p[3]) : p[3] == 0;
        }
        if (pt)
        {
            ++windowPT;
            if (!f->IsZELTCII)
            {
                // ZELTC-I keeps the pixel's colour and swaps in the mean alpha, so its RGB still
                // shapes the statistics; a ZELTC-II punch-through pixel is left out altogether.
                float c2[4] = {col[0], col[1], col[2], (float)nonPTAlpha};
                addToAccum(&nps, c2, pos2Pos[i]);
            }
        }
        else
            addToAccum(&nps, col, pos2Pos[i]);
        if (blockPixelMask[i])
        {
            addToAccum(&bs, col, 1.0f);
            ++blockCount;
            if (pt)
                ++blockPT;
        }
    }
    scaleAccum(&bs, blockCount);
    const double K = nps.WeightSum;
    if (windowPT > 0 && windowPT < n && K > 0)
    {
        bool single = true;
        for (int c = 0; c < 4; ++c)
            if (!(nps.Min[c] == nps.Max[c]))
                single = false;
        if (single)
        {
            // All nps samples are one colour here. When no punch-through pixel lies in the block
            // itself, the window's range shrinks to that colour, so transparent pixels outside the
            // block don't widen it.
            if (blockPT == 0)
            {
                memcpy(ws.Min, nps.Min, sizeof(ws.Min));
                memcpy(ws.Max, nps.Max, sizeof(ws.Max));
            }
            for (int c = 0; c < 4; ++c)
                nps.Mean[c] /= K;
        }
        else
            scaleAccum(&nps, K);
        fillStats(&ws, 1, &rd->WindowStats);
        fillStats(&nps, 1, &rd->NonPTStats);
    }
    else
    {
        fillStats(&ws, 1, &rd->WindowStats);
        rd->NonPTStats = rd->WindowStats;
    }
    fillStats(&bs, 1, &rd->BlockStats);
    // The boxes are grown along axes that fillStats has just set, hence a second pass over the
    // window.
    for (int i = 0; i < n; ++i)
    {
        AddIColourToOrientedBBox(&rd->WindowStats.OBB, window[i].rgba);
        if (window[i].rgba[3] > 0)
            AddIColourToOrientedBBox(&rd->NonPTStats.OBB, window[i].rgba);
        if (blockPixelMask[i])
            AddIColourToOrientedBBox(&rd->BlockStats.OBB, window[i].rgba);
    }
    rd->LastChangedPhase = rd->LastOptimisedPhase = 0;
    // Looks at the block's pixels only, not the window's; setUpStandardRepStarts uses it to pick
    // the starting mode for ZELTC-II.
    rd->HasPTPixels = blockPT > 0 ? 1 : 0;
}

// Measures how far each window pixel lies from a bilinear blend of the 3 x 3 block means in M,
// whose centre M[1][1] belongs to this block. U and L are the mean rows above and below the
// current pixel row, and r is the weight of L.
void getDeltaStats(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const float* pos2Pos,
                   const P_PIXEL M[3][3], WORKER_SCRATCH* scratch)
{
    const int ww = f->WindowWidth, wh = f->WindowHeight, bw = f->BlockWidth;
    float U[3][4], L[3][4];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 4; ++k)
        {
            U[c][k] = M[0][c].rgba[k];
            L[c][k] = M[1][c].rgba[k];
        }
    int nextRow = 2;
    float r = 0;
    StatsAccum ds, nds;
    initAccum(&ds);
    initAccum(&nds);
    int inner = 0, innerTransparent = 0;
    for (int i = 0; i < wh; ++i)
    {
        float col[3][4];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 4; ++k)
                col[c][k] = U[c][k] * (1 - r) + L[c][k] * r;
        float left[4], mid[4];
        memcpy(left, col[0], sizeof(left));
        memcpy(mid, col[1], sizeof(mid));
        float s = 0;
        for (int j = 0; j < ww; ++j)
        {
            const int idx = i * ww + j;
            float res[4];
            for (int k = 0; k < 4; ++k)
                res[k] = (float)window[idx].rgba[k] - (left[k] * (1 - s) + mid[k] * s);
            const bool transparent = window[idx].rgba[3] == 0;
            // Residuals are packed without the window's outer ring, so their index counts inner
            // pixels only, in row order. The ring still enters the sums below but not the boxes.
            if (i > 0 && i < wh - 1 && j > 0 && j < ww - 1)
            {
                memcpy(scratch->Residuals[inner], res, sizeof(res));
                scratch->Transparent[inner] = transparent ? 1 : 0;
                innerTransparent += transparent ? 1 : 0;
                ++inner;
            }
            addToAccum(&ds, res, pos2Pos[idx]);
            if (!transparent)
                addToAccum(&nds, res, pos2Pos[idx]);
            // With a block width of 4, s runs 0, 0.25, 0.5, 0.75, 1, and column 4 takes the middle
            // mean exactly. The pair then moves one block right and s restarts at 0.25, because
            // the next column is already one step on. The limit 0.999 absorbs rounding in the
            // repeated sum.
            if (s >= 0.999f)
            {
                memcpy(left, mid, sizeof(left));
                memcpy(mid, col[2], sizeof(mid));
                s = 1.0f / bw;
            }
            else
                s += 1.0f / bw;
        }
        if (r >= 0.999f)
        {
            memcpy(U, L, sizeof(U));
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 4; ++k)
                    L[c][k] = M[nextRow][c].rgba[k];
            if (nextRow < 2)
                ++nextRow;
            r = 0.25f;
        }
        else
            r += 0.25f;
    }
    double meanD[4], meanND[4];
    // No inner pixel is visible: both statistics are built from zero deltas, so the mean colour
    // below falls back to the centre block's mean.
    if (innerTransparent == inner)
    {
        for (int c = 0; c < 4; ++c)
            ds.Min[c] = ds.Max[c] = 0;
        for (int c = 0; c < 4; ++c)
            ds.Mean[c] = 0;
        memset(ds.Covar, 0, sizeof(ds.Covar));
        fillStats(&ds, 0, &rd->DeltaStats);
        rd->NonPTDeltaStats = rd->DeltaStats;
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, ds.Mean, sizeof(meanND));
    }
    else if (innerTransparent > 0 && nds.WeightSum > 0)
    {
        fillStats(&ds, 0, &rd->DeltaStats);
        // Only nds is divided, as it lacks the weight of the transparent pixels.
        scaleAccum(&nds, nds.WeightSum);
        fillStats(&nds, 0, &rd->NonPTDeltaStats);
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, nds.Mean, sizeof(meanND));
    }
    else
    {
        fillStats(&ds, 0, &rd->DeltaStats);
        rd->NonPTDeltaStats = rd->DeltaStats;
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, ds.Mean, sizeof(meanND));
    }
    for (int k = 0; k < inner; ++k)
    {
        AddFColourToOrientedBBox(&rd->DeltaStats.OBB, scratch->Residuals[k]);
        if (!scratch->Transparent[k])
            AddFColourToOrientedBBox(&rd->NonPTDeltaStats.OBB, scratch->Residuals[k]);
    }
    for (int c = 0; c < 4; ++c)
    {
        // Turns the mean deltas back into colours around the centre mean. Clamping comes before
        // rounding so that the result fits a byte: 250 + 9 is cut to 255, and floor(255.5) is
        // still 255.
        const double a = M[1][1].rgba[c] + meanD[c], b = M[1][1].rgba[c] + meanND[c];
        rd->DeltaStats.MeanCol.rgba[c] = (uint8_t)std::floor((a < 0 ? 0 : (a > 255 ? 255 : a)) + 0.5);
        rd->NonPTDeltaStats.MeanCol.rgba[c] = (uint8_t)std::floor((b < 0 ? 0 : (b > 255 ? 255 : b)) + 0.5);
    }
    // The boxes were grown in delta space, so this shift must come after the last residual has
    // been added.
    OffsetOrientedBBox(&rd->DeltaStats.OBB, M[1][1].rgba);
    OffsetOrientedBBox(&rd->NonPTDeltaStats.OBB, M[1][1].rgba);
}

// One cluster. Slot[0] is the colour pixels are matched against and ends up as the form for colour
// A; Slot[1] is the same colour rounded for B.
struct PaletteEntry
{
    uint32_t Count;
    float Sum[4];
    uint8_t Slot[2][4];
};

// Rounds to the precision of the slot: opaque colours get 5, 5, 4 bits as A and 5, 5, 5 as B,
// translucent ones 4, 4, 3 and 4, 4, 4. An alpha of 250 or more is left as it is and counts as
// opaque.
void roundPaletteColour(uint8_t c[4], bool asB)
{
    bool translucent = false;
    if (c[3] < 250)
    {
        const uint8_t a = RoundTo3BitsAlpha(0, c[3]);
        if (a != 255)
        {
            translucent = true;
            c[3] = a;
        }
        else
            c[3] = 255;
    }
    const int prec[3] = {translucent ? 4 : 5, translucent ? 4 : 5, asB ? (translucent ? 4 : 5) : (translucent ? 3 : 4)};
    for (int k = 0; k < 3; ++k)
        c[k] = RoundU8ToNBitsRGB(c[k], (uint8_t)prec[k]);
}

// Clusters the 37 pixels around two to five colours, then pairs these as A and B candidates. It
// starts from the two extremes along the main axis of WindowStats, so getWindowStats must have run
// for this block.
void generatePaletteEntries(const REGION_DATA* rd, const P_PIXEL* window, COLOUR_CHOICE* choice)
{
    const float* axis = rd->WindowStats.OBB.Axes[0];
    int pix[37];
    int np = 0;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            if (isPalettePixel4bpp(i, j))
                pix[np++] = i * 9 + j;
    PaletteEntry e[5];
    memset(e, 0, sizeof(e));
    int lo = 0, hi = 0;
    float dlo = FLT_MAX, dhi = -FLT_MAX;
    for (int k = 0; k < np; ++k)
    {
        const uint8_t* p = window[pix[k]].rgba;
        const float d = p[0] * axis[0] + p[1] * axis[1] + p[2] * axis[2] + p[3] * axis[3];
        if (d < dlo)
        {
            dlo = d;
            lo = pix[k];
        }
        if (d > dhi)
        {
            dhi = d;
            hi = pix[k];
        }
    }
    memcpy(e[0].Slot[0], window[lo].rgba, 4);
    memcpy(e[1].Slot[0], window[hi].rgba, 4);
    int n = 2, counter = 11;
    for (;;)
    {
        for (int i = 0; i < n; ++i)
        {
            e[i].Count = 0;
            for (float& v : e[i].Sum)
                v = 0;
        }
        int farDist = -1, farPixel = pix[0];
        for (int k = 0; k < np; ++k)
        {
            const uint8_t* p = window[pix[k]].rgba;
            // Lies above the largest squared distance, 4 * 255 * 255 = 260100, so some entry is
            // always chosen. Ties stay with the lower index; if both seeds are equal, entry 1 gets
            // no pixels and keeps its colour.
            int best = 262144, bi = 0;
            for (int i = 0; i < n; ++i)
            {
                const int d = sqDist4(p, e[i].Slot[0]);
                if (d < best)
                {
                    best = d;
                    bi = i;
                }
            }
            e[bi].Count++;
            for (int c = 0; c < 4; ++c)
                e[bi].Sum[c] += p[c];
            if (best >= farDist)
            {
                farDist = best;
                farPixel = pix[k];
            }
        }
        --counter;
        // Stops once every pixel is within squared distance 36 of its entry, that is 6 levels in a
        // single channel, or after 11 rounds.
        const bool more = farDist > 36 && counter != 0;
        if (!more)
        {
            // Stable descending order by pixel count.
            for (int i = 1; i < n; ++i)
            {
                PaletteEntry t = e[i];
                int k = i;
                while (k > 0 && OrderPaletteEntries(&e[k - 1], &t) > 0)
                {
                    e[k] = e[k - 1];
                    --k;
                }
                e[k] = t;
            }
        }
        for (int i = 0; i < n; ++i)
        {
            if (e[i].Count)
                for (int c = 0; c < 4; ++c)
                    e[i].Slot[0][c] = (uint8_t)(int)(e[i].Sum[c] / (float)e[i].Count + 0.5f);
            // Copied before rounding, since A's coarser blue would otherwise be passed on to B.
            memcpy(e[i].Slot[1], e[i].Slot[0], 4);
            roundPaletteColour(e[i].Slot[0], false);
            roundPaletteColour(e[i].Slot[1], true);
        }
        if (!more)
            break;
        // Entries can be added when counter is 10, 8 and 6, so each gets a further round to settle
        // before the next one. The farthest pixel becomes the seed, and n <= 4 keeps the index
        // inside e[5].
        if (counter % 2 == 0 && n <= 4)
        {
            memcpy(e[n].Slot[0], window[farPixel].rgba, 4);
            ++n;
        }
    }
    RORO_ASSERT(n <= 5);
    int nc = 0;
    // Pairs run by rising index sum, so the fullest clusters come first: five entries give (0,1),
    // (0,2), (0,3) and (1,2). The bound 2n - 3 is the sum of the last pair.
    for (int sum = 1; sum <= 2 * n - 3 && nc < 4; ++sum)
        for (int j = 0; j < n && nc < 4; ++j)
        {
            const int k = sum - j;
            if (k <= j || k >= n)
                continue;
            setCandidate(&choice->RunningCands[nc++], PackPixel(e[j].Slot[0]), PackPixel(e[k].Slot[1]));
        }
    const int made = nc;
    // Spare places get the same pairs with A and B swapped: two entries give one pair and its
    // mirror, three give three pairs and one mirror.
    for (int i = 0; i < made && nc < 4; ++i)
    {
        const CANDIDATE c = choice->RunningCands[i];
        setCandidate(&choice->RunningCands[nc++], c.RepB, c.RepA);
    }
    choice->NumCands = (uint8_t)nc;
    choice->SingleIteration = 0;
}

void setUpStandardRepStarts(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const float* lin2Lin,
                            WORKER_SCRATCH* scratch)
{
    int modes[MAX_BLOCK_MODES];
    const int n = ConstructListOfNeededModes(f, 1, modes);
    // Choice k belongs to modes[k]. pLocalOBB points into this rd, so a copied REGION_DATA would
    // still refer to the boxes of its source.
    for (int k = 0; k < n; ++k)
    {
        COLOUR_CHOICE* e = &rd->BestColourChoices[k];
        switch (modes[k])
        {
        case 0:
        case 4:
        case 8:
            if (SizeOfOrientedBBox(&rd->WindowStats.OBB) < SizeOfOrientedBBox(&rd->DeltaStats.OBB))
            {
                e->pLocalOBB = &rd->WindowStats.OBB;
                CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->WindowStats, &rd->WindowStats, e, scratch);
            }
            else
            {
                e->pLocalOBB = &rd->DeltaStats.OBB;
                CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->WindowStats, &rd->DeltaStats, e, scratch);
            }
            break;
        case 1:
        case 5:
            e->pLocalOBB = &rd->NonPTStats.OBB;
            CreateCandidatesFromStats(f, 1, window, lin2Lin, &rd->NonPTStats, &rd->NonPTDeltaStats, e, scratch);
            break;
        case 2:
        case 6:
        case 12:
            e->pLocalOBB = &rd->BlockStats.OBB;
            CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->BlockStats, &rd->BlockStats, e, scratch);
            break;
        case 9:
        case 10:
        case 11:
            // Reuses the start of an earlier mode, so the list must place that mode at index 0,
            // and at index 4 for modes 13 to 15. The copied ModeUsed is replaced after the switch.
            RORO_ASSERT(rd->BestColourChoices[0].ModeUsed == BlkMod_2bpp_Ref);
            *e = rd->BestColourChoices[0];
            break;
        case 13:
        case 14:
        case 15:
            RORO_ASSERT(rd->BestColourChoices[4].ModeUsed == BlkMod_2bpp_HE_Ref);
            *e = rd->BestColourChoices[4];
            break;
        case 3:
        case 7:
            e->pLocalOBB = &rd->WindowStats.OBB;
            generatePaletteEntries(rd, window, e);
            break;
        default:
            fprintf_flush(stderr, "Error: Unexpected mode in SetUpStandardRepStarts()!\n");
            RORO_ASSERT(0 && "mode");
        }
        e->ModeUsed = (uint8_t)modes[k];
    }
    if (f->numBPP == 4)
        rd->CurrentBestChoice = (uint32_t)((f->IsZELTCII && rd->HasPTPixels) ? modes[1] : modes[0]);
    else
    {
        RORO_ASSERT(modes[1] == BlkMod_2bpp_InterpCross);
        rd->CurrentBestChoice = BlkMod_2bpp_InterpCross;
    }
}
} // namespace

// Pass 0 must be finished for all blocks before pass 1 starts, because pass 1 reads the
// neighbours' WindowStats.MeanCol. Each pass grabs the window anew, as scratch holds just one.
void SetupInitialGuesses(int passNum, const IMAGE* image, const ORC_PARAMS* orc, int y, int x,
                         const uint8_t* blockPixelMask, const float* lin2LinWeights, const float* pos2PosWeights,
                         REGION_DATA** regionRows, WORKER_SCRATCH* scratch)
{
    const FORMAT_DESC* f = &orc->Format;
    P_PIXEL* window = scratch->Window;
    GrabLocalWindow(image, x * f->BlockWidth + f->BlockWidth / 2, y * f->BlockHeight + f->BlockHeight / 2, f,
                    window);
    REGION_DATA* rd = &regionRows[y][x];
    if (passNum == 0)
    {
        getWindowStats(rd, f, window, blockPixelMask, pos2PosWeights);
        return;
    }
    RORO_ASSERT(passNum == 1);
    P_PIXEL M[3][3];
    const int ny = (int)orc->NumBlocksY, nx = (int)orc->NumBlocksX;
    // Neighbours wrap round the picture. Adding ny before the % keeps the index from going
    // negative: y = 0, r = 0 and ny = 8 give 7.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M[r][c] = regionRows[(y + r - 1 + ny) % ny][(x + c - 1 + nx) % nx].WindowStats.MeanCol;
    getDeltaStats(rd, f, window, pos2PosWeights, M, scratch);
    const uint32_t regions =
        AnalyseGraphicsProperties(window, f, scratch->RegionLabels, scratch->PixelOrder, scratch);
    // For a 9 x 9 window the limit is 81 / 4 = 20, so 19 regions or fewer count as graphics-like.
    rd->IsGraphicsLike = regions < (uint32_t)(f->WindowWidth * f->WindowHeight) / 4 ? 1 : 0;
    setUpStandardRepStarts(rd, f, window, lin2LinWeights, scratch);
}
