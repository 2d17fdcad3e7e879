// Search compressor: construct information, how the decoder blends every
// window pixel from the blocks around it and how its error feeds back.
#include <cstring>

#include "palettetables.h"
#include "roro.h"
#include "roro_assert.h"

namespace
{
// Turns the modes of a 3 x 3 block neighbourhood into one CONSTRUCT_INFO per window pixel. The
// modes are first merged into a 5 x 5 grid of half-block regions, and a pixel's region then picks
// its blend weights, candidates and statistics slots. The constant tables supply weights in
// eighths and signed filter taps, indexed by position in the window. The evaluation code takes the
// finished table as read-only input, so a changed mode or neighbour choice needs a rebuilt table.
const uint8_t LinWeights4xU8[9] = {0, 2, 4, 6, 0, 2, 4, 6, 8};
// Hard weights snap to the nearer block instead of ramping: positions 0-1 take the first block,
// 2-3 the second. The last entry is 8 because the final window pixel still counts in the second
// pair of blocks.
const uint8_t HemWeights4xU8[9] = {0, 0, 8, 8, 0, 0, 8, 8, 8};
// Share of the centre block at each position, a ramp that peaks at window position 4. Row and
// column shares multiply, so a linear pixel at row 2, column 3 has 4 * 6 = 24 of 64.
const uint8_t LinCentralWeights4xU8[9] = {0, 2, 4, 6, 8, 6, 4, 2, 0};
const uint8_t HemCentralWeights4xU8[9] = {0, 0, 8, 8, 8, 8, 0, 0, 0};
const uint8_t LinWeights8xU8[17] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t HemWeights8xU8[17] = {0, 0, 0, 0, 8, 8, 8, 8, 0, 0, 0, 0, 8, 8, 8, 8, 8};
const uint8_t LinCentralWeights8xU8[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const uint8_t HemCentralWeights8xU8[17] = {0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0};

// The sign must be explicit: where plain char is unsigned, -32 would read as 224.
const signed char RepAdjust_Lin2Lin4xFIR[9] = {-32, 8, 28, 64, 127, 64, 28, 8, -32};
const signed char RepAdjust_Lin2Hem4xFIR[9] = {-32, 8, 32, 56, 96, 72, -4, 0, 0};
const signed char RepAdjust_Lin2Pal4xFIR[9] = {0, 8, 32, 56, 96, 40, 28, 32, 0};
const signed char RepAdjust_Hem2Lin4xFIR[9] = {0, 0, 60, 72, 96, 56, 32, 8, -32};
const signed char RepAdjust_Hem2Hem4xFIR[9] = {0, 0, 64, 64, 64, 64, 0, 0, 0};
const signed char RepAdjust_Hem2Pal4xFIR[9] = {0, 0, 64, 64, 64, 32, 32, 32, 0};
const signed char RepAdjust_Pal2Lin4xFIR[9] = {0, 32, 28, 40, 96, 56, 32, 8, 0};
const signed char RepAdjust_Pal2Hem4xFIR[9] = {0, 32, 32, 32, 64, 64, 0, 0, 0};
const signed char RepAdjust_Pal2Pal4xFIR[9] = {0, 32, 32, 32, 64, 32, 32, 32, 0};
const signed char RepAdjust_Lin2Lin8xFIR[17] = {-24, -6, 7, 9, 12, 23, 29, 48, 80, 48, 29, 23, 12, 9, 7, -6, -24};
const signed char RepAdjust_Lin2Hem8xFIR[17] = {-24, -6, 6, 10, 16, 22, 26, 38, 56, 42, 35, 33, -4, -1, 1, 0, 0};
const signed char RepAdjust_Hem2Lin8xFIR[17] = {0, 0, 1, -1, 28, 33, 35, 42, 56, 38, 26, 22, 16, 10, 6, -6, -24};
const signed char RepAdjust_Hem2Hem8xFIR[17] = {0, 0, 0, 0, 32, 32, 32, 32, 32, 32, 32, 32, 0, 0, 0, 0, 0};

// First index is the treatment of the region before the centre, second that of the region after
// it: 0 linear, 1 hard, 2 palette.
const signed char* const MapRegTreatTo4xFilter[3][3] = {
    {RepAdjust_Lin2Lin4xFIR, RepAdjust_Lin2Hem4xFIR, RepAdjust_Lin2Pal4xFIR},
    {RepAdjust_Hem2Lin4xFIR, RepAdjust_Hem2Hem4xFIR, RepAdjust_Hem2Pal4xFIR},
    {RepAdjust_Pal2Lin4xFIR, RepAdjust_Pal2Hem4xFIR, RepAdjust_Pal2Pal4xFIR}};
const signed char* const MapRegTreatTo8xFilter[2][2] = {{RepAdjust_Lin2Lin8xFIR, RepAdjust_Lin2Hem8xFIR},
                                                        {RepAdjust_Hem2Lin8xFIR, RepAdjust_Hem2Hem8xFIR}};

// At 4 bpp modes 0 and 1 both count as linear, 2 as hard and 3 as palette. At 2 bpp only bit 2
// matters, so the result stays within the 2 x 2 filter map.
int DecideRegionTreatment(int m, int numBPP)
{
    if (numBPP == 4)
    {
        if (!(m & 2))
            return 0;
        return (m & 3) == 3 ? 2 : 1;
    }
    return (m >> 2) & 1;
}
} // namespace

// Writes WindowWidth * WindowHeight entries, row by row. All nine neighbour pointers must be
// valid, the centre one included.
void CreateBlendingAndUpdateWeights(int mode, const NEARBY_REGIONS* regions, int variation,
                                    const FORMAT_DESC* format, CONSTRUCT_INFO* table)
{
    const int bpp = format->numBPP;
    RORO_ASSERT(bpp == 2 || bpp == 4);
    // D is the hard-edge bit and Bm the remaining mode bits, kept apart because a region takes
    // them from different blocks.
    const int D = bpp == 4 ? 2 : 4, Bm = bpp == 4 ? 5 : 3;
    const int e = bpp == 2 ? 8 : 0;
    RORO_ASSERT(format->numChannels == 4);
    int m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = (int)regions->pNeighs[r][c]->CurrentBestChoice;
    // The mode on trial replaces the centre block's current choice.
    m[1][1] = mode;
    // Each variation bit flips the hard-edge bit of one neighbour, above-left, above or left.
    // Beside the centre block, these are the blocks whose bit reaches the inner regions.
    if (variation & 1)
        m[0][0] ^= D;
    if (variation & 2)
        m[0][1] ^= D;
    if (variation & 4)
        m[1][0] ^= D;
    int Q[5][5];
    for (int R = 0; R < 5; ++R)
        for (int C = 0; C < 5; ++C)
            Q[R][C] = e + ((D & m[R / 2][C / 2]) | (Bm & m[(R + 1) / 2][(C + 1) / 2]));
    auto T = [bpp](int v) { return DecideRegionTreatment(v, bpp); };
    const signed char* H[3];
    const signed char* V[3];
    if (bpp == 2)
    {
        H[0] = MapRegTreatTo8xFilter[T(m[0][0])][T(m[0][1])];
        // The last window row divides to block row 2, so entry 2 repeats entry 1.
        H[1] = H[2] = MapRegTreatTo8xFilter[T(m[1][0])][T(m[1][1])];
    }
    else
    {
        H[0] = MapRegTreatTo4xFilter[T(m[0][0])][T(m[0][1])];
        H[1] = H[2] = MapRegTreatTo4xFilter[T(m[1][0])][T(m[1][1])];
    }
    // Block height is four rows in both formats, so the vertical filters come from the 4x map even
    // at 2 bpp.
    V[0] = MapRegTreatTo4xFilter[T(m[0][0])][T(m[1][0])];
    V[1] = V[2] = MapRegTreatTo4xFilter[T(m[0][1])][T(m[1][1])];
    const int ww = format->WindowWidth, wh = format->WindowHeight;
    const int bw = format->BlockWidth, bh = format->BlockHeight;
    const uint8_t* linH = bpp == 2 ? LinWeights8xU8 : LinWeights4xU8;
    const uint8_t* hemH = bpp == 2 ? HemWeights8xU8 : HemWeights4xU8;
    const uint8_t* linCH = bpp == 2 ? LinCentralWeights8xU8 : LinCentralWeights4xU8;
    const uint8_t* hemCH = bpp == 2 ? HemCentralWeights8xU8 : HemCentralWeights4xU8;
    // The block of each row and column and the half block of each column,
    // found once rather than divided out per pixel.
    int blockColumn[RORO_MAX_WINDOW_PIXELS], halfColumn[RORO_MAX_WINDOW_PIXELS], blockRow[RORO_MAX_WINDOW_PIXELS];
    for (int j = 0; j < ww; ++j)
    {
        blockColumn[j] = j / bw;
        halfColumn[j] = j / (bw / 2);
    }
    for (int i = 0; i < wh; ++i)
        blockRow[i] = i / bh;
    for (int i = 0; i < wh; ++i)
        for (int j = 0; j < ww; ++j)
        {
            CONSTRUCT_INFO* ci = &table[i * ww + j];
            // Fields that a branch below leaves alone, such as IsPunchThrough on palette pixels,
            // must read as zero.
            memset(ci, 0, sizeof(*ci));
            const int S = Q[i / 2][halfColumn[j]];
            if (bpp == 2)
            {
                // Pixels with an odd coordinate sum are the interpolated ones. Their direct
                // neighbours have even sums and carry a choice of their own, so the averaging
                // never needs another interpolated pixel.
                const bool even = ((i + j) & 1) == 0;
                const bool F = i == 2 || i == 6, G = i == 0 || i == 4 || i == 8;
                const bool flagCol = j == 4 || j == 12, sideCol = j == 0 || j == 8 || j == 16;
                switch (S)
                {
                case 8:
                case 12:
                    ci->PixelsMode = C2bpp_2col;
                    break;
                case 9:
                case 13:
                    ci->PixelsMode = !even ? C2bpp_interp_cross : ((F && flagCol) ? C2bpp_2col : C2bpp_4col);
                    break;
                case 10:
                case 14:
                case 11:
                case 15:
                    if (!even)
                        ci->PixelsMode = (S == 10 || S == 14) ? C2bpp_interp_horiz : C2bpp_interp_vert;
                    else if (F)
                        ci->PixelsMode = flagCol ? C2bpp_2col : C2bpp_4col;
                    else
                        ci->PixelsMode = (G && sideCol) ? C2bpp_2col : C2bpp_4col;
                    break;
                default:
                    RORO_ASSERT((S == BlkMod_2bpp_InterpVert) || (S == BlkMod_2bpp_HE_InterpVert));
                }
            }
            // The outer ring counts as outside the block: its error is kept apart and it adds
            // nothing to the update statistics.
            ci->IsEdgePixel = (i == 0 || i == 2 * bh || j == 0 || j == 2 * bw) ? 1 : 0;
            if (bpp == 4)
                RORO_ASSERT(S <= 3);
            // Pixels where row and column are both multiples of 4 lie on a block's colour point.
            // They take the linear path below, where weights of 0 or 8 select a single block.
            ci->UsePalette = (bpp == 4 && S == 3 && ((i % 4) || (j % 4))) ? 1 : 0;
            int central;
            if (ci->UsePalette)
            {
                memcpy(ci->ColourSel, PaletteModeSelection[i][j], 4);
                memcpy(ci->CandSlots, PaletteModeErrSlotSel[i][j], 4);
                // A palette pixel uses a colour unblended, hence the full weight of 64.
                central = 64;
            }
            else
            {
                const bool hem = bpp == 4 ? S == 2 : S >= 12;
                ci->ColourSel[0] = hem ? hemH[j] : linH[j];
                ci->ColourSel[1] = hem ? HemWeights4xU8[i] : LinWeights4xU8[i];
                central = (hem ? HemCentralWeights4xU8[i] : LinCentralWeights4xU8[i]) * (hem ? hemCH[j] : linCH[j]);
                ci->CandSlots[0] = 0;
                ci->CandSlots[3] = 8;
                if (bpp == 4 && S == 1)
                {
                    ci->ColourSel[2] = ci->ColourSel[3] = 4;
                    // Candidate 2 becomes all zero here; otherwise it is the midpoint with only
                    // its alpha byte cleared.
                    if (format->IsZELTCII)
                    {
                        ci->Cand2Weights[0] = ci->Cand2Weights[1] = 0;
                        ci->Cand2Mask = 0;
                    }
                    else
                    {
                        ci->Cand2Weights[0] = ci->Cand2Weights[1] = 4;
                        ci->Cand2Mask = 0x00FFFFFFu;
                    }
                    ci->CandSlots[1] = 4;
                    // Slot 9 is counted but gathers no differences, so punched-through pixels do
                    // not pull on the colours.
                    ci->CandSlots[2] = 9;
                    ci->IsPunchThrough = 1;
                }
                else
                {
                    // Candidate 1 is (5A + 3B) / 8, so 80 and 160 give 110. Slots 0, 3, 5 and 8
                    // equal the eighths of B in each candidate.
                    ci->ColourSel[2] = 5;
                    ci->ColourSel[3] = 3;
                    ci->Cand2Weights[0] = 3;
                    ci->Cand2Weights[1] = 5;
                    ci->Cand2Mask = 0xFFFFFFFFu;
                    ci->CandSlots[1] = 3;
                    ci->CandSlots[2] = 5;
                }
            }
            ci->UpdateWeight = (H[blockRow[i]][j] * V[blockColumn[j]][i]) / 16;
            // The largest product is at the centre of an all-linear 4 bpp window: 127 * 127 / 16 =
            // 1008, times 64 is 64512. preparePixels asserts a size below 65536, so larger taps
            // would break it.
            ci->WeightedUpdate = central * ci->UpdateWeight;
        }
}
