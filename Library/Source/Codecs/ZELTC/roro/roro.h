// Search compressor: records, tables and the stages of the per-level search.
#ifndef RORO_RORO_H
#define RORO_RORO_H

#include <cstdint>

#include "ZELTExport.h"
#include "colourtools.h"

#include "image.h"

// The evaluation kernels are also built for AVX2 and for AVX-512 (F, BW, DQ,
// VL: the x86-64-v4 level) and picked at load time; not under the sanitizers,
// whose runtimes are not ready when the resolvers run. The kernels are integer
// work: no float code goes under RORO_VECTOR_CLONES, as the compiler fuses
// multiply-adds at the x86-64-v4 level, which would change their rounding.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define RORO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
// Float work side by side in lanes is built for AVX2 at most: that level has
// no fused multiply-add, so every lane rounds as the scalar code does.
#define RORO_FLOAT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RORO_VECTOR_CLONES
#define RORO_FLOAT_CLONES
#endif

#define RORO_MAX_SIDE 4096
#define MAX_RUNNING_NUM_CANDS 4
#define MAX_BLOCK_MODES 8
#define NUM_POSSIBLE_CANDS_2_TEST ((MAX_RUNNING_NUM_CANDS + 10) * 8)
#define RORO_MAX_WINDOW_PIXELS (17 * 9)
#define RORO_UNEVALUATED_ERROR 0x3FFFFFFFu
#define UnusedCode 255


struct PROGRESS_STRUCT;

enum BLOCK_MODE
{
    BlkMod_4bpp_4col = 0,
    BlkMod_4bpp_3col = 1,
    BlkMod_4bpp_HE = 2,
    BlkMod_4bpp_HEPal = 3,
    BlkMod_4bpp_8col = 4,
    BlkMod_4bpp_Extr = 5,
    BlkMod_4bpp_HE8 = 6,
    BlkMod_4bpp_Pal8 = 7,
    BlkMod_2bpp_Ref = 8,
    BlkMod_2bpp_InterpCross = 9,
    BlkMod_2bpp_InterpHoriz = 10,
    BlkMod_2bpp_InterpVert = 11,
    BlkMod_2bpp_HE_Ref = 12,
    BlkMod_2bpp_HE_InterpCross = 13,
    BlkMod_2bpp_HE_InterpHoriz = 14,
    BlkMod_2bpp_HE_InterpVert = 15
};

struct FORMAT_DESC
{
    uint8_t numChannels;
    uint8_t numBPP;
    uint8_t BlockWidth;
    uint8_t BlockHeight;
    uint8_t WindowWidth;
    uint8_t WindowHeight;
    uint32_t IsZELTCII;
};

struct ORC_PARAMS
{
    FORMAT_DESC Format;
    uint32_t NumBlocksY;
    uint32_t NumBlocksX;
    uint32_t NumIterations;
    uint32_t NumRunningCands;
    uint32_t SettingsChanged;
    uint32_t EnableHEModes;
    uint32_t AllowHEVariations;
    uint32_t ClampToBoxes;
    uint32_t UseGraphicsAnalysis;
};

struct CANDIDATE
{
    uint32_t RepA;
    uint32_t RepB;
    uint32_t Error;
    int32_t Variation;
};

struct COLOUR_CHOICE
{
    uint8_t ModeUsed;
    uint8_t NumCands;
    int32_t SingleIteration;
    const ORIENTED_BBOX* pLocalOBB;
    CANDIDATE RunningCands[MAX_RUNNING_NUM_CANDS];
};

struct COLOUR_STATS
{
    float MinCol[4];
    float MaxCol[4];
    P_PIXEL MeanCol;
    ORIENTED_BBOX OBB;
    uint32_t IsSingleColour;
};

struct REGION_DATA
{
    int32_t IsGraphicsLike;
    COLOUR_STATS WindowStats;
    COLOUR_STATS NonPTStats;
    COLOUR_STATS BlockStats;
    COLOUR_STATS DeltaStats;
    COLOUR_STATS NonPTDeltaStats;
    uint32_t HasPTPixels;
    uint32_t LastChangedPhase;
    uint32_t LastOptimisedPhase;
    COLOUR_CHOICE BestColourChoices[MAX_BLOCK_MODES];
    uint32_t CurrentBestChoice;
};

struct NEARBY_REGIONS
{
    const REGION_DATA* pNeighs[3][3];
};

// 2 bpp pixel classes.
enum
{
    C2bpp_4col = 0,
    C2bpp_2col = 1,
    C2bpp_interp_cross = 2,
    C2bpp_interp_horiz = 3,
    C2bpp_interp_vert = 4
};

enum
{
    ACOTNone = 0,
    ACOTWeights = 1,
    ACOTNext4Palette = 2
};

struct CONSTRUCT_INFO
{
    uint8_t IsEdgePixel;
    uint8_t UsePalette;
    uint8_t AdditionalCandidateOptions;
    uint8_t IsPunchThrough;
    int32_t PixelsMode;
    uint8_t ColourSel[4];
    uint8_t Cand2Weights[2];
    uint32_t Cand2Mask;
    uint8_t ExtraSel[8];
    uint8_t ExtraAdd[2];
    uint8_t CandSlots[4];
    uint8_t ExtraSlots[4];
    int32_t UpdateWeight;
    int32_t WeightedUpdate;
};

struct PIXEL_INFO
{
    float DotProdVal;
    float Weight;
    uint32_t PixelIndex;
    double CumWeight;
    double CumWDP;
    double CumWDP2;
};

// Per-slot update statistics of one evaluation (slots 0-8 by weight of B, 9
// for the transparent candidate).
struct UPDATE_STATS
{
    int32_t Counts[10];
    int64_t Weights[10];
    int64_t DiffSums[10][4];
};

// An RGBA colour, one integer per channel.
struct COLOUR4
{
    int32_t v[4];
};

// A window pixel and, for palette pixels, where its four candidates come
// from.
struct PIXEL_PREP
{
    COLOUR4 Pixel;
    COLOUR4 PaletteColour[4]; // palette pixels: fixed colours
    int8_t PaletteSelf[4];    // -1 fixed, 0 own A, 1 own B
};

// Window pixels padded to whole vectors of sixteen.
#define RORO_PLANE_SIZE 160
// Planes of two channels side by side: plane h holds channel 2h of position
// p at 2p and channel 2h + 1 at 2p + 1.
#define RORO_PAIR_SIZE (2 * RORO_PLANE_SIZE)
static_assert(RORO_PLANE_SIZE * 2 % 64 == 0, "16-bit planes fill whole 64-byte lines");

// The window as 16-bit planes, one lane (or, in two-channel planes, two
// lanes) per pixel, for the evaluators: the pixels that the block's colours
// reach come first (plain ones, then palette ones), the outer ring after
// them. Per-pixel weights stand twice, once for each channel of a pair.
struct EVAL_PLANES
{
    alignas(16) int16_t Pixel[2][RORO_PAIR_SIZE];
    alignas(16) int16_t FixedA[2][RORO_PAIR_SIZE];
    alignas(16) int16_t FixedB[2][RORO_PAIR_SIZE];
    alignas(16) int16_t SelfWeight[RORO_PAIR_SIZE];
    // Weights of A' and B' in candidate 1, then in candidate 2.
    alignas(16) int16_t BlendWeights[4][RORO_PAIR_SIZE];
    alignas(16) int16_t Keep2[2][RORO_PAIR_SIZE];
    // -1 for a window pixel, 0 for padding.
    alignas(16) int32_t Real[RORO_PLANE_SIZE];
    // Update slot of each candidate.
    alignas(16) int32_t Slots[4][RORO_PLANE_SIZE];
    // The same in four bits each, candidate k at bit 4k, 9 for every slot
    // above 8; 15 (nothing booked) at the outer ring and the padding.
    alignas(16) int32_t SlotNibbles[RORO_PLANE_SIZE];
    // Results for the pair under test: candidate k in two-channel planes;
    // its error.
    alignas(16) int16_t Cand[4][2][RORO_PAIR_SIZE];
    alignas(16) int32_t Err[4][RORO_PLANE_SIZE];
    // The chosen candidate and its error (two-colour pixels choose between
    // candidates 0 and 3).
    alignas(16) int32_t Best[RORO_PLANE_SIZE];
    alignas(16) int32_t BestErr[RORO_PLANE_SIZE];
    alignas(16) int32_t TwoColour[RORO_PLANE_SIZE];
    // Palette pixels, zero elsewhere (set when NumPalette is not zero):
    // candidate k is the block's own A (SelfA -1), its own B (SelfB -1) or
    // the fixed colour.
    alignas(16) int16_t PaletteSelfA[4][RORO_PAIR_SIZE];
    alignas(16) int16_t PaletteSelfB[4][RORO_PAIR_SIZE];
    alignas(16) int16_t PaletteFixed[4][2][RORO_PAIR_SIZE];
    int32_t WeightedUpdate[RORO_PLANE_SIZE];
    // Per vector of sixteen positions: 1 if it holds plain pixels, 2 if
    // palette pixels, 3 if both.
    uint8_t GroupKind[RORO_PLANE_SIZE / 16];
    uint8_t WindowIndex[RORO_PLANE_SIZE];
    uint8_t Position[RORO_MAX_WINDOW_PIXELS];
    // Bit s (s up to 8; 9 for every slot above 8): some candidate of a pixel
    // reaching the block books to slot s.
    uint32_t SlotsUsed;
    int NumPalette;
    int NumInner;
    int NumAll;
};

// Recent evaluations of pairs against the current window and construct
// information: refinements from different starts often meet on one pair.
#define RORO_EVAL_CACHE_SIZE 16
struct EVAL_CACHE_ENTRY
{
    uint8_t HasOutside, HasStats;
    uint64_t BlockError, OutsideError;
    UPDATE_STATS Stats;
};
struct EVAL_CACHE
{
    int Count;
    int Next;
    // The pairs of the entries, A in the low half.
    uint64_t Keys[RORO_EVAL_CACHE_SIZE];
    EVAL_CACHE_ENTRY Entries[RORO_EVAL_CACHE_SIZE];
};

// Scratch of one worker, allocated once per worker and call. The planes
// come first: the compressor allocates the scratch on a cache line, so that
// each plane's vectors fall on whole lines.
struct WORKER_SCRATCH
{
    EVAL_PLANES Planes;
    EVAL_CACHE Cache;
    PIXEL_PREP Prep[RORO_MAX_WINDOW_PIXELS];
    P_PIXEL Window[RORO_MAX_WINDOW_PIXELS];
    uint8_t RegionLabels[RORO_MAX_WINDOW_PIXELS];
    uint8_t PixelOrder[RORO_MAX_WINDOW_PIXELS];
    uint8_t Stack[RORO_MAX_WINDOW_PIXELS * 2];
    uint32_t SmoothFlags[RORO_MAX_WINDOW_PIXELS * 2];
    PIXEL_INFO PixelInfo[RORO_MAX_WINDOW_PIXELS + 1];
    float Residuals[RORO_MAX_WINDOW_PIXELS][4];
    uint8_t Transparent[RORO_MAX_WINDOW_PIXELS];
    CONSTRUCT_INFO ConstructInfo[RORO_MAX_WINDOW_PIXELS];
    CANDIDATE Trials[NUM_POSSIBLE_CANDS_2_TEST];
    CANDIDATE Starts[MAX_RUNNING_NUM_CANDS + 10];
};

extern const float AllModValChoices[10];
extern const uint8_t StdWeightMapU8[8];
extern const uint8_t PalModRemapper4Col[64];
extern const int NumPassesTable[5];
extern const int NumIterationsTable[5];
extern const int NumCandidatesTable[5];

// Colour packing helpers: red in the low byte.
inline uint32_t PackPixel(const uint8_t c[4])
{
    return (uint32_t)c[0] | ((uint32_t)c[1] << 8) | ((uint32_t)c[2] << 16) | ((uint32_t)c[3] << 24);
}
inline void UnpackPixel(uint32_t v, uint8_t c[4])
{
    c[0] = (uint8_t)v;
    c[1] = (uint8_t)(v >> 8);
    c[2] = (uint8_t)(v >> 16);
    c[3] = (uint8_t)(v >> 24);
}

// Format, windows and statistics.
bool SetUpFormat(FORMAT_DESC* format, int numChannels, int numBPP, int isZELTCII);
void GrabLocalWindow(const IMAGE* image, int cx, int cy, const FORMAT_DESC* format, P_PIXEL* window);
void BuildWindowTables(const FORMAT_DESC* format, uint8_t* blockPixelMask, float* lin2LinWeights,
                       float* pos2PosWeights);
void GenerateOrientedAxesEtc(const double sums[10], const float mean[4], const float minCol[4],
                             const float maxCol[4], int wantMean, COLOUR_STATS* out);
uint32_t AnalyseGraphicsProperties(const P_PIXEL* window, const FORMAT_DESC* format, uint8_t* regionLabels,
                                   uint8_t* pixelOrder, WORKER_SCRATCH* scratch);
int ConstructListOfNeededModes(const FORMAT_DESC* format, int hardEdge, int modes[MAX_BLOCK_MODES]);
uint8_t RoundFloatToNBitsRGB(uint8_t precision, int roundUpOnTie, float value);
uint8_t RoundU8ToNBitsRGB(uint8_t value, uint8_t precision);
uint8_t RoundTo3BitsAlpha(int insertAOne, float value);
void DualWSumPackedRGBA(const uint8_t weights[4], uint32_t a, uint32_t b, uint32_t out[2]);
int partitionModVals(const int32_t modVals[][8], int x, int y, int c0, int c1, int out[4]);
void computeModVals(const int32_t modVals[][8], int x, int y, int out[4], int* first, int* second);
int OrderPixelInfo(const void* a, const void* b);
int OrderPaletteEntries(const void* a, const void* b);
int CompareCandidates(const void* a, const void* b);

// Candidates and colour mapping.
void CreateCandidatesFromStats(const FORMAT_DESC* format, int punchThrough, const P_PIXEL* window,
                               const float* weights, const COLOUR_STATS* s, const COLOUR_STATS* x,
                               COLOUR_CHOICE* choice, WORKER_SCRATCH* scratch);
float ImprovePartition(const PIXEL_INFO* records, int n, float* dpRep0, float* dpRep3, double recipWeight,
                       float minDP, float maxDP, float slopeMax);
void MapToRepresentableColours(int isZELTCII, int punchThrough, const float a[4], const float b[4], uint32_t* repA,
                               uint32_t* repB);
// Hidden by name: the load-time dispatcher of a cloned function is exported
// otherwise, whatever the default visibility.
ZELT_HIDDEN int DetermineABUpdates(const int populated[9], const int counts[9], const float errors[9][4],
                                   float updateA[4], float updateB[4]);
int ChooseBestColourMatch(uint32_t pixel, const uint32_t* candidates, int diff[4], uint32_t* bestDist,
                          int twoColour, int numAdditionalSets);

// Statistics phase.
void SetupInitialGuesses(int passNum, const IMAGE* image, const ORC_PARAMS* orc, int y, int x,
                         const uint8_t* blockPixelMask, const float* lin2LinWeights, const float* pos2PosWeights,
                         REGION_DATA** regionRows, WORKER_SCRATCH* scratch);

// Construct information, evaluation and optimisation.
void CreateBlendingAndUpdateWeights(int mode, const NEARBY_REGIONS* regions, int variation,
                                    const FORMAT_DESC* format, CONSTRUCT_INFO* table);
int SynthesisePixelColourChoices(const CONSTRUCT_INFO* info, const uint32_t neighbourColours[8],
                                 uint32_t out[8]);
void OptimiseRegion(const IMAGE* image, const ORC_PARAMS* orc, int row, int column, uint32_t phase,
                    REGION_DATA** regionRows, WORKER_SCRATCH* scratch);
// Error over the window pixels that the block's colours reach, for its
// current mode and pair with the neighbours' current choices.
uint64_t EvaluateCurrentChoice(const IMAGE* image, const ORC_PARAMS* orc, int row, int column,
                               REGION_DATA** regionRows, WORKER_SCRATCH* scratch);
void PackLocalBlock(int x, int y, const IMAGE* image, const ORC_PARAMS* orc, REGION_DATA** regionRows,
                    int linear, uint32_t* output, WORKER_SCRATCH* scratch);

// Settings of optimisation pass `pass` of `passes` at search quality 0-4.
void SetPassSettings(ORC_PARAMS* orc, const ORC_PARAMS* previous, int pass, int passes, int quality);

// Per-level entry: 0 on success, 1 on failure.
ZELT_EXPORT int RORONewMethod(const IMAGE* image, int numChannels, int numBPP, int version, int linear, int quality,
                              int unused, void* output, PROGRESS_STRUCT* progress);

#endif
