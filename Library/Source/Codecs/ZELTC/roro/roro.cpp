// Search compressor: block packing and the per-level driver with its worker
// phases.
#include "roro.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <new>

#include "morton.h"
#include "roro_assert.h"
#include "threadsupport.h"

const uint8_t PalModRemapper4Col[64] = {0, 3, 2, 1, 2, 3, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1,
                                        2, 3, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,
                                        0, 1, 2, 3, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3};

namespace
{
const int kRegionRowsLine = 3855;

void panicOutOfMemory(int line)
{
    fprintf_flush(stderr, "PANIC. Out of memory!? (L:%d) Compression failed\n\n", line);
}

uint32_t packColourWord(uint32_t repA, uint32_t repB, int mode, bool isII)
{
    uint8_t a[4], b[4];
    UnpackPixel(repA, a);
    UnpackPixel(repB, b);
    const bool opaqueA = isII ? (a[3] == 255 && b[3] == 255) : a[3] == 255;
    const bool opaqueB = isII ? opaqueA : b[3] == 255;
    uint32_t word = 0;
    if (opaqueB)
        word |= (isII ? 0u : 1u << 31) | ((uint32_t)(b[0] >> 3) << 26) | ((uint32_t)(b[1] >> 3) << 21) |
                ((uint32_t)(b[2] >> 3) << 16);
    else
        word |= ((uint32_t)(b[3] >> 5) << 28) | ((uint32_t)(b[0] >> 4) << 24) | ((uint32_t)(b[1] >> 4) << 20) |
                ((uint32_t)(b[2] >> 4) << 16);
    if (opaqueA)
        word |= (isII ? 0u : 1u << 15) | ((uint32_t)(a[0] >> 3) << 10) | ((uint32_t)(a[1] >> 3) << 5) |
                ((uint32_t)(a[2] >> 4) << 1);
    else
        word |= ((uint32_t)(a[3] >> 5) << 12) | ((uint32_t)(a[0] >> 4) << 8) | ((uint32_t)(a[1] >> 4) << 4) |
                ((uint32_t)(a[2] >> 5) << 1);
    if (isII && opaqueA)
        word |= 1u << 31;
    RORO_ASSERT(mode >= 0 && mode <= 15);
    bool H = false, M = false;
    switch (mode)
    {
    case BlkMod_4bpp_4col:
    case BlkMod_2bpp_Ref:
        break;
    case BlkMod_4bpp_3col:
    case BlkMod_2bpp_InterpCross:
    case BlkMod_2bpp_InterpHoriz:
    case BlkMod_2bpp_InterpVert:
        M = true;
        break;
    case BlkMod_4bpp_HE:
    case BlkMod_2bpp_HE_Ref:
        H = true;
        break;
    case BlkMod_4bpp_HEPal:
    case BlkMod_2bpp_HE_InterpCross:
    case BlkMod_2bpp_HE_InterpHoriz:
    case BlkMod_2bpp_HE_InterpVert:
        H = M = true;
        break;
    default:
        RORO_ASSERT(0 && "unexpected block mode");
    }
    if (H)
        RORO_ASSERT(isII);
    if (isII)
        RORO_ASSERT((word & 0x8001u) == 0);
    else
        RORO_ASSERT((word & 1u) == 0);
    if (H)
        word |= 1u << 15;
    if (M)
        word |= 1u;
    return word;
}

const CANDIDATE& bestCandidate(const REGION_DATA* rd)
{
    int k = 0;
    while (k < MAX_BLOCK_MODES && rd->BestColourChoices[k].ModeUsed != rd->CurrentBestChoice)
        ++k;
    RORO_ASSERT(k < MAX_BLOCK_MODES);
    return rd->BestColourChoices[k].RunningCands[0];
}
} // namespace

void PackLocalBlock(int x, int y, const IMAGE* image, const ORC_PARAMS* orc, REGION_DATA** regionRows, int linear,
                    uint32_t* output, WORKER_SCRATCH* scratch)
{
    const FORMAT_DESC* f = &orc->Format;
    const uint32_t index = TwiddleUV(orc->NumBlocksY, orc->NumBlocksX, (uint32_t)y, (uint32_t)x, linear);
    GrabLocalWindow(image, x * f->BlockWidth + f->BlockWidth / 2, y * f->BlockHeight + f->BlockHeight / 2, f,
                    scratch->Window);
    NEARBY_REGIONS nr;
    const int ny = (int)orc->NumBlocksY, nx = (int)orc->NumBlocksX;
    uint32_t pa[9], pb[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            nr.pNeighs[r][c] = &regionRows[(y - 1 + r + ny) % ny][(x - 1 + c + nx) % nx];
            const CANDIDATE& cand = bestCandidate(nr.pNeighs[r][c]);
            pa[r * 3 + c] = cand.RepA;
            pb[r * 3 + c] = cand.RepB;
        }
    const REGION_DATA* self = nr.pNeighs[1][1];
    const int mode = (int)self->CurrentBestChoice;
    CreateBlendingAndUpdateWeights(mode, &nr, 0, f, scratch->ConstructInfo);
    const int ww = f->WindowWidth, bw = f->BlockWidth, bh = f->BlockHeight;
    auto candidatesAt = [&](int i, int j, uint32_t out[8]) {
        const int base = (i < bh ? 0 : 3) + (j < bw ? 0 : 1);
        const uint32_t nc[8] = {pa[base], pa[base + 1], pa[base + 3], pa[base + 4],
                                pb[base], pb[base + 1], pb[base + 3], pb[base + 4]};
        return SynthesisePixelColourChoices(&scratch->ConstructInfo[i * ww + j], nc, out);
    };
    uint32_t modWord = 0;
    if (f->numBPP == 4)
    {
        for (int py = 0; py < 4; ++py)
            for (int px = 0; px < 4; ++px)
            {
                const int i = py + bh / 2, j = px + bw / 2;
                uint32_t cand[8], dist;
                int diff[4];
                const int sets = candidatesAt(i, j, cand);
                const P_PIXEL& p = scratch->Window[i * ww + j];
                int k = ChooseBestColourMatch(PackPixel(p.rgba), cand, diff, &dist, 0, sets);
                RORO_ASSERT(k < 4);
                // Palette pixels lie in mode-3 blocks and in mode-1 blocks
                // whose upper-left neighbour is hard: both store remapped.
                if (scratch->ConstructInfo[i * ww + j].UsePalette)
                    k = PalModRemapper4Col[4 * (4 * py + px) + k];
                modWord = ((uint32_t)k << 30) | (modWord >> 2);
            }
    }
    else if (mode == BlkMod_2bpp_Ref || mode == BlkMod_2bpp_HE_Ref)
    {
        for (int py = 0; py < 4; ++py)
            for (int px = 0; px < 8; ++px)
            {
                const int i = py + bh / 2, j = px + bw / 2;
                uint32_t cand[8], dist;
                int diff[4];
                candidatesAt(i, j, cand);
                const P_PIXEL& p = scratch->Window[i * ww + j];
                const int k = ChooseBestColourMatch(PackPixel(p.rgba), cand, diff, &dist, 1, 0);
                modWord = ((uint32_t)(k == 3 ? 1 : 0) << 31) | (modWord >> 1);
            }
    }
    else
    {
        const bool twoNeighbours = mode != BlkMod_2bpp_InterpCross && mode != BlkMod_2bpp_HE_InterpCross;
        const bool vertical = mode == BlkMod_2bpp_InterpVert || mode == BlkMod_2bpp_HE_InterpVert;
        for (int py = 0; py < 4; ++py)
            for (int px = py & 1; px < 8; px += 2)
            {
                const int i = py + bh / 2, j = px + bw / 2;
                uint32_t cand[8], dist;
                int diff[4];
                candidatesAt(i, j, cand);
                const P_PIXEL& p = scratch->Window[i * ww + j];
                const bool flag = (px == 0 && py == 0) || (twoNeighbours && px == 4 && py == 2);
                uint32_t field;
                if (flag)
                {
                    const int k = ChooseBestColourMatch(PackPixel(p.rgba), cand, diff, &dist, 1, 0);
                    const uint32_t low = (px == 0) ? (twoNeighbours ? 1u : 0u) : (vertical ? 1u : 0u);
                    field = ((k == 3 ? 1u : 0u) << 1) | low;
                }
                else
                {
                    const int twoColour = scratch->ConstructInfo[i * ww + j].PixelsMode == C2bpp_2col;
                    field = (uint32_t)ChooseBestColourMatch(PackPixel(p.rgba), cand, diff, &dist, twoColour, 0);
                }
                modWord = (field << 30) | (modWord >> 2);
            }
    }
    const CANDIDATE& best = bestCandidate(self);
    const uint32_t colourWord = packColourWord(best.RepA, best.RepB, mode, f->IsZELTCII != 0);
    uint8_t* out = reinterpret_cast<uint8_t*>(output) + (size_t)index * 8;
    for (int b = 0; b < 4; ++b)
    {
        out[b] = (uint8_t)(modWord >> (8 * b));
        out[4 + b] = (uint8_t)(colourWord >> (8 * b));
    }
}

// ---- driver -----------------------------------------------------------------

void SetPassSettings(ORC_PARAMS* orc, const ORC_PARAMS* previous, int pass, int passes, int quality)
{
    if (pass == 0)
    {
        orc->NumIterations = 1;
        orc->NumRunningCands = 4;
        orc->SettingsChanged = 1;
        orc->EnableHEModes = 0;
        orc->AllowHEVariations = 0;
        orc->ClampToBoxes = 1;
        orc->UseGraphicsAnalysis = 0;
        return;
    }
    orc->NumIterations = (uint32_t)NumIterationsTable[quality];
    orc->NumRunningCands = (uint32_t)NumCandidatesTable[quality];
    orc->EnableHEModes = (orc->Format.IsZELTCII && pass >= 3) ? 1 : 0;
    orc->AllowHEVariations =
        (orc->EnableHEModes && pass != passes - 1 && orc->NumBlocksX > 1 && orc->NumBlocksY > 1) ? 1 : 0;
    orc->ClampToBoxes = orc->UseGraphicsAnalysis = pass <= 3 ? 1 : 0;
    orc->SettingsChanged =
        (orc->EnableHEModes > previous->EnableHEModes || orc->AllowHEVariations > previous->AllowHEVariations ||
         orc->ClampToBoxes < previous->ClampToBoxes || orc->UseGraphicsAnalysis != previous->UseGraphicsAnalysis)
            ? 1
            : 0;
}

namespace
{
// What the workers of one phase share: the phase's tasks (independent, each
// worker takes the next one left, so the work spreads evenly however long
// the tasks take), the scratch slots and the out-of-memory flags.
struct PhaseShared
{
    WORKER_SCRATCH** Scratch;
    uint32_t Tasks;
    std::atomic<uint32_t> NextTask;
    volatile int OutOfMemory[32];
};

// Blocks of a row that one task of the statistics and packing phases takes:
// their blocks are independent of each other.
const uint32_t kRowChunk = 16;

uint32_t chunksPerRow(const ORC_PARAMS* orc)
{
    return (orc->NumBlocksX + kRowChunk - 1) / kRowChunk;
}

// Tasks of a phase over every block in row chunks.
uint32_t chunkTasks(const ORC_PARAMS* orc)
{
    return orc->NumBlocksY * chunksPerRow(orc);
}

// Row and columns [first, end) of chunk task t.
void chunkOf(const ORC_PARAMS* orc, uint32_t t, uint32_t* row, uint32_t* first, uint32_t* end)
{
    const uint32_t perRow = chunksPerRow(orc);
    *row = t / perRow;
    *first = t % perRow * kRowChunk;
    *end = std::min(orc->NumBlocksX, *first + kRowChunk);
}

struct StatsShared : PhaseShared
{
    const IMAGE* Image;
    const ORC_PARAMS* Orc;
    int InitialisationPassNum;
    const uint8_t* BlockPixelMask;
    const float* Lin2LinWeights;
    const float* Pos2PosWeights;
    REGION_DATA** RegionRows;

    // A chunk task: the initial guesses of its blocks.
    void run(uint32_t t, WORKER_SCRATCH* scratch) const
    {
        uint32_t y, first, end;
        chunkOf(Orc, t, &y, &first, &end);
        for (uint32_t x = first; x < end; ++x)
            SetupInitialGuesses(InitialisationPassNum, Image, Orc, (int)y, (int)x, BlockPixelMask, Lin2LinWeights,
                                Pos2PosWeights, RegionRows, scratch);
    }
};

// Blocks of one parity that an optimisation task takes from a row.
const uint32_t kOptChunk = 8;

// The blocks of one row and column parity depend only on blocks of other
// parities, which the phase does not change, except where the picture wraps:
// with an odd column count, column 0 and the last column are neighbours of
// the same parity, and with an odd row count so are row 0 and the last row.
struct OptShared : PhaseShared
{
    const IMAGE* Image;
    const ORC_PARAMS* Orc;
    int RowParity;
    int ColumnParity;
    uint32_t Phase;
    REGION_DATA** RegionRows;
    // Tasks per row: chunks of kOptChunk blocks, or the whole row when the
    // columns wrap onto the same parity.
    uint32_t ChunksPerRow;

    void setTasks()
    {
        const uint32_t nx = Orc->NumBlocksX, ny = Orc->NumBlocksY;
        const uint32_t blocks = (nx + 1 - (uint32_t)ColumnParity) / 2;
        ChunksPerRow = (nx & 1u) ? 1 : (blocks + kOptChunk - 1) / kOptChunk;
        Tasks = (ny + 1 - (uint32_t)RowParity) / 2 * ChunksPerRow;
    }

    void optimiseChunk(uint32_t row, uint32_t chunk, WORKER_SCRATCH* scratch) const
    {
        const uint32_t step = ChunksPerRow == 1 ? Orc->NumBlocksX : 2 * kOptChunk;
        const uint32_t first = (uint32_t)ColumnParity + chunk * step;
        const uint32_t end = std::min(Orc->NumBlocksX, first + step);
        for (uint32_t column = first; column < end; column += 2)
            OptimiseRegion(Image, Orc, (int)row, (int)column, Phase, RegionRows, scratch);
    }

    // Task t: chunk t % ChunksPerRow of row RowParity + 2 (t / ChunksPerRow).
    // With an odd row count, a chunk of row 0 also does the same chunk of
    // the last row, after it.
    void run(uint32_t t, WORKER_SCRATCH* scratch) const
    {
        const uint32_t ny = Orc->NumBlocksY, lastRow = ny - 1;
        const uint32_t row = (uint32_t)RowParity + 2u * (t / ChunksPerRow), chunk = t % ChunksPerRow;
        const bool wrapPair = (ny & 1u) && ny > 1 && RowParity == 0;
        if (wrapPair && row == lastRow)
            return;
        optimiseChunk(row, chunk, scratch);
        if (wrapPair && row == 0)
            optimiseChunk(lastRow, chunk, scratch);
    }
};

struct PackShared : PhaseShared
{
    const IMAGE* Image;
    const ORC_PARAMS* Orc;
    REGION_DATA** RegionRows;
    int Linear;
    uint32_t* Output;

    // A chunk task: its blocks, each packed from the finished regions.
    void run(uint32_t t, WORKER_SCRATCH* scratch) const
    {
        uint32_t y, first, end;
        chunkOf(Orc, t, &y, &first, &end);
        for (uint32_t x = first; x < end; ++x)
            PackLocalBlock((int)x, (int)y, Image, Orc, RegionRows, Linear, Output, scratch);
    }
};

template <class Shared> struct WorkerArg
{
    Shared* Shared_;
    int Index;
};

// Worker t of every phase uses slot t, allocated on first use and kept until
// the end of the call. The thread that launches the phase allocates the
// slots: memory taken on the workers would give each of them a malloc arena
// of its own, which costs more than the phase.
WORKER_SCRATCH* workerScratch(WORKER_SCRATCH** slots, int index)
{
    if (!slots[index])
        slots[index] =
            static_cast<WORKER_SCRATCH*>(std::aligned_alloc(64, (sizeof(WORKER_SCRATCH) + 63) & ~size_t(63)));
    return slots[index];
}

template <class Shared> void* RunAPhaseThread(void* p)
{
    auto* arg = static_cast<WorkerArg<Shared>*>(p);
    Shared* s = arg->Shared_;
    WORKER_SCRATCH* scratch = workerScratch(s->Scratch, arg->Index);
    if (!scratch)
    {
        s->OutOfMemory[arg->Index] = 1;
        return nullptr;
    }
    for (uint32_t t = s->NextTask++; t < s->Tasks; t = s->NextTask++)
        s->run(t, scratch);
    return nullptr;
}

// Runs a phase's tasks on workers threads; false when a worker had no
// scratch memory.
template <class Shared> bool runPhase(Shared& shared, int workers)
{
    pthread_t handles[32];
    WorkerArg<Shared> args[32];
    for (int t = 0; t < workers; ++t)
        workerScratch(shared.Scratch, t);
    for (int t = 0; t < workers; ++t)
    {
        args[t] = {&shared, t};
        handles[t] = LaunchThread(RunAPhaseThread<Shared>, &args[t]);
    }
    WaitForThreads(handles, workers);
    bool ok = true;
    for (int t = 0; t < workers; ++t)
        ok = ok && !shared.OutOfMemory[t];
    return ok;
}

int SearchForImageRepresentatives(const IMAGE* image, int numChannels, int numBPP, int isZELTCII, void* output,
                                  int linear, int quality, PROGRESS_STRUCT* progress)
{
    (void)progress;
    ORC_PARAMS orc;
    memset(&orc, 0, sizeof(orc));
    if (!SetUpFormat(&orc.Format, numChannels, numBPP, isZELTCII))
        return 0;
    const FORMAT_DESC* f = &orc.Format;
    orc.NumBlocksX = image->xDim / f->BlockWidth;
    orc.NumBlocksY = image->yDim / f->BlockHeight;
    int T = 32;
    if (orc.NumBlocksY <= 65)
        T = std::max<int>(1, (int)orc.NumBlocksY / 2);

    const int maxRows = RORO_MAX_SIDE / f->BlockHeight;
    REGION_DATA** rows = static_cast<REGION_DATA**>(std::calloc((size_t)maxRows, sizeof(REGION_DATA*)));
    if (!rows)
    {
        panicOutOfMemory(kRegionRowsLine);
        return 0;
    }
    // One zeroed block for every region: the system hands it out untouched,
    // and the workers that fill the rows make its pages.
    REGION_DATA* regions =
        static_cast<REGION_DATA*>(std::calloc((size_t)orc.NumBlocksX * orc.NumBlocksY, sizeof(REGION_DATA)));
    if (!regions)
    {
        panicOutOfMemory(kRegionRowsLine);
        std::free(rows);
        return 0;
    }
    for (uint32_t y = 0; y < orc.NumBlocksY; ++y)
        rows[y] = regions + (size_t)y * orc.NumBlocksX;
    const int windowPixels = f->WindowWidth * f->WindowHeight;
    uint8_t* blockPixelMask = static_cast<uint8_t*>(std::malloc((size_t)windowPixels));
    float* lin2Lin = static_cast<float*>(std::malloc(sizeof(float) * (size_t)windowPixels));
    float* pos2Pos = static_cast<float*>(std::malloc(sizeof(float) * (size_t)windowPixels));
    WORKER_SCRATCH* scratch[32] = {};
    auto cleanUp = [&]() {
        for (WORKER_SCRATCH* w : scratch)
            std::free(w);
        std::free(blockPixelMask);
        std::free(lin2Lin);
        std::free(pos2Pos);
        std::free(regions);
        std::free(rows);
    };
    if (!blockPixelMask || !lin2Lin || !pos2Pos)
    {
        panicOutOfMemory(__LINE__);
        cleanUp();
        return 0;
    }
    BuildWindowTables(f, blockPixelMask, lin2Lin, pos2Pos);

    const int passes = NumPassesTable[quality < 4 ? quality : 4];
    const int q = quality < 4 ? quality : 4;
    WorkerScope workers;
    ORC_PARAMS previous = orc;
    bool failed = false;
    for (int j = 0; j < passes && !failed; ++j)
    {
        SetPassSettings(&orc, &previous, j, passes, q);
        if (j == 0)
        {
            for (int run = 0; run < 2 && !failed; ++run)
            {
                StatsShared shared{};
                shared.Image = image;
                shared.Orc = &orc;
                shared.InitialisationPassNum = run;
                shared.BlockPixelMask = blockPixelMask;
                shared.Lin2LinWeights = lin2Lin;
                shared.Pos2PosWeights = pos2Pos;
                shared.RegionRows = rows;
                shared.Scratch = scratch;
                shared.Tasks = chunkTasks(&orc);
                failed = !runPhase(shared, std::min<int>(T, (int)orc.NumBlocksY));
                printf_flush(".");
            }
            if (failed)
                break;
        }
        printf_flush("*");
        static const int parity[4][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
        for (int k = 0; k < 4 && !failed; ++k)
        {
            OptShared shared{};
            shared.Image = image;
            shared.Orc = &orc;
            shared.RowParity = parity[k][0];
            shared.ColumnParity = parity[k][1];
            shared.Phase = (uint32_t)(4 * j + k + 1);
            shared.RegionRows = rows;
            shared.Scratch = scratch;
            shared.setTasks();
            failed = !runPhase(shared, std::min<int>(T, (int)orc.NumBlocksY / 2));
            printf_flush(".");
        }
        previous = orc;
    }
    if (!failed)
    {
        printf_flush("\n");
        PackShared shared{};
        shared.Image = image;
        shared.Orc = &orc;
        shared.RegionRows = rows;
        shared.Linear = linear;
        shared.Output = static_cast<uint32_t*>(output);
        shared.Scratch = scratch;
        shared.Tasks = chunkTasks(&orc);
        failed = !runPhase(shared, std::min<int>(T, (int)orc.NumBlocksY));
    }
    if (failed)
    {
        panicOutOfMemory(__LINE__);
        cleanUp();
        return 0;
    }
    cleanUp();
    return 1;
}
} // namespace

int RORONewMethod(const IMAGE* image, int numChannels, int numBPP, int version, int linear, int quality, int unused,
                  void* output, PROGRESS_STRUCT* progress)
{
    (void)unused;
    if (!output || !image)
        return 1;
    if (numChannels != 4 || (numBPP != 2 && numBPP != 4))
        return 1;
    const uint32_t bw = numBPP == 2 ? 8 : 4, bh = 4;
    if (image->xDim == 0 || image->yDim == 0 || image->xDim > RORO_MAX_SIDE || image->yDim > RORO_MAX_SIDE ||
        image->xDim % bw || image->yDim % bh)
        return 1;
    const uint32_t nx = image->xDim / bw, ny = image->yDim / bh;
    if (!linear && (!ValIsPOW2((int)nx) || !ValIsPOW2((int)ny)))
        linear = 1;
    memset(output, 0, (size_t)nx * ny * 8);
    if (quality < 0)
        quality = 0;
    return SearchForImageRepresentatives(image, numChannels, numBPP, version == 1, output, linear, quality,
                                         progress)
               ? 0
               : 1;
}
