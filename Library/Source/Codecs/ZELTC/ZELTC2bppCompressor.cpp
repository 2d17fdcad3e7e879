/*
 * Picks modulation codes and a mode for 8 x 4 pixel blocks, refits each block's two colours to
 * them and packs the codes into a 32-bit word. Source and upscaled colours are loaded into flat
 * byte arrays; evaluateElements turns them into a ModulationRecord, which fitElements reads to
 * adjust colours A and B and encodeRecord packs. Two paths share these steps: the class methods,
 * which keep one record per block in m_pModulations, and the fused pass, which reaches them
 * through FusedOps. Evaluation reads the upscaled colours as they stand, so interpolation has to
 * come first.
 */
#include "ZELTC2bppCompressor.h"

#include <cstring>

#include "ZELTCFastSurface.h"
#include "ZELTCKernels.h"

namespace zeltexture
{
namespace
{
using zeltc_detail::loadBlock;
using zeltc_detail::squaredDifference;

// Weight of colour B, in eighths, of a code.
const int32_t kModVals[4] = {0, 3, 5, 8};

// Weights of the 32 pixels of a record in a mode.
ZELTC_INLINE void modulationWeights(const ZELTC2bppCompressor::ModulationRecord& record, int mode,
                                   int16_t (&weights)[32])
{
    if (mode == ZELTC2bppCompressor::eDirect)
    {
        for (unsigned k = 0; k < 32; ++k)
            weights[k] = kModVals[record.direct[k] & 3];
        return;
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
        {
            // Even positions carry their own code in the three interpolated modes. The direct
            // neighbours of an odd position are all even, so the averages below read only real
            // codes.
            if (((x + y) & 1) == 0)
            {
                weights[8 * y + x] = kModVals[record.checkerboard[8 * y + x] & 3];
                continue;
            }
            // Neighbours outside the block are left out, so count varies with position. It is at
            // least 1 in every mode, because x = 0 still has a right neighbour and y = 0 one
            // below, and the division cannot be by zero.
            int32_t sum = 0, count = 0;
            const bool horizontal = mode != ZELTC2bppCompressor::eVerticalOnly;
            const bool vertical = mode != ZELTC2bppCompressor::eHorizontalOnly;
            if (horizontal && x > 0)
                sum += kModVals[record.checkerboard[8 * y + x - 1] & 3], ++count;
            if (horizontal && x < 7)
                sum += kModVals[record.checkerboard[8 * y + x + 1] & 3], ++count;
            if (vertical && y > 0)
                sum += kModVals[record.checkerboard[8 * (y - 1) + x] & 3], ++count;
            if (vertical && y < 3)
                sum += kModVals[record.checkerboard[8 * (y + 1) + x] & 3], ++count;
            // Adding count / 2 rounds to nearest: weights 0, 3 and 5 give (8 + 1) / 3 = 3, and
            // weights 3 and 8 give (11 + 1) / 2 = 6.
            weights[8 * y + x] = (int16_t)((sum + count / 2) / count);
        }
}

// The weights of all four modes at once: the checkerboard values sit in a
// grid with a zero border, so that every neighbour sum is two additions.
ZELTC_INLINE void allModeWeights(const ZELTC2bppCompressor::ModulationRecord& record, int16_t (&weights)[4][32])
{
    // Pixel (x, y) sits at t[y + 1][x + 1], so index 0 and the last index of each dimension are
    // border and edge pixels need no bounds test.
    int16_t t[6][10] = {};
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
            t[y + 1][x + 1] = ((x + y) & 1) ? 0 : (int16_t)kModVals[record.checkerboard[8 * y + x] & 3];
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
        {
            const unsigned i = 8 * y + x;
            // The first index of weights is the eZELTCMode value; callers select by mode, so this
            // order must stay in step with the enum.
            weights[0][i] = (int16_t)kModVals[record.direct[i] & 3];
            if (((x + y) & 1) == 0)
            {
                weights[1][i] = weights[2][i] = weights[3][i] = t[y + 1][x + 1];
                continue;
            }
            const int h = t[y + 1][x] + t[y + 1][x + 2], v = t[y][x + 1] + t[y + 2][x + 1];
            // Border zeros add nothing to the sums but must not count in the mean, so the divisors
            // come from the position: at (0, 1) kh is 1 and kv is 2, and the mean over both
            // directions divides by 3. The results must match modulationWeights.
            const int kh = (x > 0) + (x < 7), kv = (y > 0) + (y < 3);
            weights[1][i] = (int16_t)((h + v + (kh + kv) / 2) / (kh + kv));
            weights[2][i] = (int16_t)((h + kh / 2) / kh);
            weights[3][i] = (int16_t)((v + kv / 2) / kv);
        }
}

// Squared error of the block decoded with the given weights.
ZELTC_INLINE uint32_t decodedError(const uint8_t (&P)[128], const uint8_t (&A)[128], const uint8_t (&B)[128],
                                   const int16_t (&weight)[32])
{
    int16_t w[128];
    for (unsigned k = 0; k < 32; ++k)
        for (unsigned c = 0; c < 4; ++c)
            w[4 * k + c] = weight[k];
    // The largest possible sum is 128 * 255 * 255 = 8323200, which leaves room in 32 bits for the
    // mode weight applied by the caller.
    uint32_t sum = 0;
    for (unsigned k = 0; k < 128; ++k)
    {
        // Rounds down like decompressZELTCBlock: A = 100, B = 200 and w = 3 give 1100 >> 3 = 137.
        const int16_t decoded = (int16_t)((A[k] * (8 - w[k]) + B[k] * w[k]) >> 3);
        sum += squaredDifference(decoded, P[k]);
    }
    return sum;
}

// Direct codes (a tie gives B) and checkerboard codes (ties give the lower
// code) of one block; with chooseMode also the block's mode.
ZELTC_INLINE void evaluateElements(const uint8_t (&P)[128], const uint8_t (&A)[128], const uint8_t (&B)[128],
                                   ZELTC2bppCompressor::ModulationRecord& record, bool direct, bool checkerboard,
                                   bool chooseMode)
{
    // Squared errors per channel value for weights 0, 3, 5 and 8. The largest, 255 * 255 = 65025,
    // just fits 16 bits.
    uint16_t sA[128], s3[128], s5[128], sB[128];
    for (unsigned k = 0; k < 128; ++k)
    {
        const int16_t a = A[k], b = B[k], p = P[k];
        sA[k] = (uint16_t)squaredDifference(a, p);
        // The factors 5 and 3 here, and 3 and 5 below, repeat kModVals[1] and kModVals[2]; a
        // change to that table has to be made here too.
        s3[k] = (uint16_t)squaredDifference((int16_t)((5 * a + 3 * b) >> 3), p);
        s5[k] = (uint16_t)squaredDifference((int16_t)((3 * a + 5 * b) >> 3), p);
        sB[k] = (uint16_t)squaredDifference(b, p);
    }
    int32_t eA[32], e3[32], e5[32], eB[32];
    for (unsigned i = 0; i < 32; ++i)
    {
        // The four channels of a pixel are added with equal weight, alpha included.
        eA[i] = (int32_t)sA[4 * i] + sA[4 * i + 1] + sA[4 * i + 2] + sA[4 * i + 3];
        e3[i] = (int32_t)s3[4 * i] + s3[4 * i + 1] + s3[4 * i + 2] + s3[4 * i + 3];
        e5[i] = (int32_t)s5[4 * i] + s5[4 * i + 1] + s5[4 * i + 2] + s5[4 * i + 3];
        eB[i] = (int32_t)sB[4 * i] + sB[4 * i + 1] + sB[4 * i + 2] + sB[4 * i + 3];
    }
    int32_t directCode[32], checkerCode[32];
    for (unsigned i = 0; i < 32; ++i)
    {
        // Direct mode offers only pure A or pure B, written as codes 0 and 3 so that kModVals
        // serves both code sets.
        directCode[i] = eB[i] <= eA[i] ? 3 : 0;
        int32_t best = eA[i], code = 0;
        // code is updated before best in each pair, because both tests need the old best; swapped,
        // the code would never change. Errors 40, 10, 10, 30 give code 1.
        code = e3[i] < best ? 1 : code;
        best = e3[i] < best ? e3[i] : best;
        code = e5[i] < best ? 2 : code;
        best = e5[i] < best ? e5[i] : best;
        code = eB[i] < best ? 3 : code;
        checkerCode[i] = code;
    }
    if (direct)
        for (unsigned i = 0; i < 32; ++i)
            record.direct[i] = (uint8_t)directCode[i];
    // Only the positions with x + y even hold checkerboard codes.
    if (checkerboard)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = y & 1; x < 8; x += 2)
                record.checkerboard[8 * y + x] = (uint8_t)checkerCode[8 * y + x];
    if (!chooseMode)
        return;
    // Later modes must be strictly better after weighting.
    int16_t weights[4][32];
    // Reads the codes back from the record, so they must be stored before this point. A set whose
    // flag is off takes part with its earlier codes.
    allModeWeights(record, weights);
    uint8_t mode = ZELTC2bppCompressor::eDirect;
    uint32_t best = 0;
    for (int m = ZELTC2bppCompressor::eDirect; m <= ZELTC2bppCompressor::eVerticalOnly; ++m)
    {
        // With the weights from resetRecord, eBothDirections is favoured by a factor of four: a
        // direct error of 30 counts as 120 and loses to a both-directions error of 100. The first
        // mode is taken unconditionally, since nothing is below the starting best of 0.
        const uint32_t error = decodedError(P, A, B, weights[m]) * record.modeWeights[m];
        if (m == ZELTC2bppCompressor::eDirect || error < best)
        {
            best = error;
            mode = (uint8_t)m;
        }
    }
    record.mode = mode;
}

// The colour step of one block.
ZELTC_INLINE void fitElements(const uint8_t (&P)[128], const uint8_t (&A)[128], const uint8_t (&B)[128],
                              const ZELTC2bppCompressor::ModulationRecord& record, Pixel<uint8_t>& colourA,
                              Pixel<uint8_t>& colourB)
{
    int16_t weights[4][32];
    allModeWeights(record, weights);
    // Fits against the weights of the stored mode only, so the record has to be evaluated before
    // the colour step.
    const zeltc_detail::ResidualSums sums = zeltc_detail::sumResiduals<32>(P, A, B, weights[record.mode & 3]);
    zeltc_detail::fitColours(sums, 0.03125f, 128.0f, colourA, colourB);
}

ZELTC_VECTOR_CLONES void evaluateBlock(const Pixel<uint8_t>* source, const Pixel<uint8_t>* upscaledA,
                                       const Pixel<uint8_t>* upscaledB, uint32_t width, uint32_t bx, uint32_t by,
                                       ZELTC2bppCompressor::ModulationRecord& record, bool direct,
                                       bool checkerboard, bool chooseMode)
{
    // 32 pixels of four channels. The upscaled images share the source's width, so one block
    // position addresses all three.
    uint8_t P[128], A[128], B[128];
    loadBlock<8>(source, width, bx, by, P);
    loadBlock<8>(upscaledA, width, bx, by, A);
    loadBlock<8>(upscaledB, width, bx, by, B);
    evaluateElements(P, A, B, record, direct, checkerboard, chooseMode);
}

ZELTC_VECTOR_CLONES void fitBlock(const Pixel<uint8_t>* source, const Pixel<uint8_t>* upscaledA,
                                  const Pixel<uint8_t>* upscaledB, uint32_t width, uint32_t bx, uint32_t by,
                                  const ZELTC2bppCompressor::ModulationRecord& record, Pixel<uint8_t>& colourA,
                                  Pixel<uint8_t>& colourB)
{
    uint8_t P[128], A[128], B[128];
    loadBlock<8>(source, width, bx, by, P);
    loadBlock<8>(upscaledA, width, bx, by, A);
    loadBlock<8>(upscaledB, width, bx, by, B);
    fitElements(P, A, B, record, colourA, colourB);
}

// A record as the constructor leaves it.
void resetRecord(ZELTC2bppCompressor::ModulationRecord& record)
{
    memset(record.direct, 0, sizeof(record.direct));
    memset(record.checkerboard, 0, sizeof(record.checkerboard));
    // evaluateElements reads these factors but does not set them, so a record must be reset before
    // its first evaluation.
    record.modeWeights[0] = 4;
    record.modeWeights[1] = 1;
    record.modeWeights[2] = 4;
    record.modeWeights[3] = 4;
    record.mode = ZELTC2bppCompressor::eDirect;
}

// Modulation word and mode bit of a record.
uint32_t encodeRecord(const ZELTC2bppCompressor::ModulationRecord& record, uint32_t& modeBit)
{
    // The bit only separates direct from interpolated; which interpolated mode it is goes into the
    // modulation word below.
    modeBit = record.mode == ZELTC2bppCompressor::eDirect ? 0u : 1u;
    uint32_t modulation = 0;
    if (record.mode == ZELTC2bppCompressor::eDirect)
    {
        uint32_t bit = 1;
        for (const uint8_t code : record.direct)
        {
            if (code == 3)
                modulation |= bit;
            bit <<= 1;
        }
    }
    else
    {
        // Packs the 16 even positions, two bits each, eight bits per row; y & 1 skips to the first
        // even position of odd rows. For y = 1, i = 2 this is pixel (5, 1), stored at bit 12.
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned i = 0; i < 4; ++i)
                modulation |= (uint32_t)(record.checkerboard[8 * y + (y & 1) + 2 * i] & 3) << (8 * y + 2 * i);
        // The interpolated mode takes over low code bits. Bit 0, from pixel (0, 0), is 0 for both
        // directions and 1 otherwise; bit 20, from pixel (4, 2), then tells horizontal (0) from
        // vertical (1). With both directions, bit 20 keeps its code bit.
        if (record.mode == ZELTC2bppCompressor::eBothDirections)
            modulation &= ~1u;
        else if (record.mode == ZELTC2bppCompressor::eHorizontalOnly)
            modulation = (modulation | 1u) & ~(1u << 20);
        else
            modulation |= 1u | (1u << 20);
    }
    return modulation;
}

// The block operations of the fused passes (ZELTCFastSurface.h).
struct FusedOps
{
    using Record = ZELTC2bppCompressor::ModulationRecord;
    static ZELTC_INLINE void reset(Record& record) { resetRecord(record); }
    static ZELTC_INLINE void evaluate(const uint8_t (&P)[128], const uint8_t (&A)[128], const uint8_t (&B)[128],
                                      Record& record)
    {
        // All three flags are on, so a single call leaves a record that fit and encode can use.
        evaluateElements(P, A, B, record, true, true, true);
    }
    static ZELTC_INLINE void fit(const uint8_t (&P)[128], const uint8_t (&A)[128], const uint8_t (&B)[128],
                                 const Record& record, Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB)
    {
        fitElements(P, A, B, record, colourA, colourB);
    }
    static ZELTC_INLINE uint32_t encode(const Record& record, uint32_t& modeBit) { return encodeRecord(record, modeBit); }
};

ZELTC_VECTOR_CLONES void fusedRow(const zeltc_detail::FusedPass<FusedOps::Record>& pass, uint32_t by,
                                  uint32_t firstColumn, uint32_t endColumn)
{
    zeltc_detail::fusedRowBody<8, FusedOps::Record, FusedOps>(pass, by, firstColumn, endColumn);
}
} // namespace

// Compresses a whole surface without a ZELTC2bppCompressor object, handing fusedRow to the shared
// driver as the routine for a range of columns in one block row.
void zeltc_detail::compressSurface2bpp(const Pixel<uint8_t>* source, uint32_t width, uint32_t height,
                                       uint32_t iterations, ZELTCBlockData* output)
{
    // The initial colours come from each block's own pixels.
    compressSurface<ZELTC2bppCompressor::ModulationRecord, 8>(source, width, height, false, iterations, output,
                                                              fusedRow);
}

ZELTC2bppCompressor::ZELTC2bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height)
    : ZELTCCompressor(source, width, height, 8, 4)
{
    // Widened before multiplying so that the block count is not limited to 32 bits.
    const size_t blocks = (size_t)m_uiBlocksAcross * m_uiBlocksDown;
    m_pModulations.reset(new ModulationRecord[blocks]);
    for (size_t i = 0; i < blocks; ++i)
        resetRecord(m_pModulations[i]);
}

ZELTC2bppCompressor::~ZELTC2bppCompressor() = default;

// The argument is ignored: this format always runs the preprocessing with false.
bool ZELTC2bppCompressor::preprocess(bool)
{
    return runPreprocess(false);
}

bool ZELTC2bppCompressor::compress()
{
    return runIterations();
}

void ZELTC2bppCompressor::interpolateColoursAB()
{
    interpolateBothColours(interpolateColours8x4_uint8);
}

// Refreshes both code sets and the mode of the blocks in range. Colours changed by
// optimizeColoursAB have no effect here until they are interpolated again.
void ZELTC2bppCompressor::calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                               uint32_t endRow)
{
    forEachBlock(firstColumn, endColumn, firstRow, endRow, [this](uint32_t bx, uint32_t by, size_t index) {
        evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, bx, by,
                      m_pModulations[index], true, true, true);
    });
}

// Updates only the direct codes; the checkerboard codes and the stored mode stay as they were.
void ZELTC2bppCompressor::calculate1BPPModulation(uint32_t blockX, uint32_t blockY)
{
    evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, blockX, blockY,
                  m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], true, false, false);
}

// Updates only the checkerboard codes and leaves the mode alone, so encodeRecord may still pick
// the direct codes.
void ZELTC2bppCompressor::calculate2BPPInterpolatedModulation(uint32_t blockX, uint32_t blockY)
{
    evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, blockX, blockY,
                  m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], false, true, false);
}

// Uses the mode passed in, not the stored one, so modes can be compared on the same codes. weights
// must hold 32 bytes.
void ZELTC2bppCompressor::getModulationValues(uint32_t blockX, uint32_t blockY, eZELTCMode mode,
                                              uint8_t* weights) const
{
    int16_t w[32];
    modulationWeights(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], mode, w);
    for (unsigned k = 0; k < 32; ++k)
        weights[k] = (uint8_t)w[k];
}

// Decodes from the current upscaled colours, not from packed output, and uses the caller's mode.
// output receives 32 pixels, packed eight to a row.
void ZELTC2bppCompressor::decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output,
                                               eZELTCMode mode)
{
    int16_t w[32];
    modulationWeights(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], mode, w);
    // Index of the block's top left pixel: for a width of 64, block (2, 1) starts at 4 * 64 + 16 =
    // 272.
    const size_t top = (size_t)blockY * 4 * m_uiWidth + (size_t)blockX * 8;
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
        {
            const size_t at = top + (size_t)y * m_uiWidth + x;
            const int32_t weight = w[8 * y + x];
            for (unsigned c = 0; c < 4; ++c)
                output[8 * y + x].channels[c] = (uint8_t)(
                    (m_pUpscaledA[at].channels[c] * (8 - weight) + m_pUpscaledB[at].channels[c] * weight) / 8);
        }
}

// Works from the codes and mode stored by calculateModulations, and passes the one A and one B
// colour held for each block to the fit.
void ZELTC2bppCompressor::optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                            uint32_t endRow)
{
    forEachBlock(firstColumn, endColumn, firstRow, endRow, [this](uint32_t bx, uint32_t by, size_t index) {
        fitBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, bx, by, m_pModulations[index],
                 m_pColourA[index], m_pColourB[index]);
    });
}

// Packs the records as they stand, without evaluating again; the callback supplies a block's word
// and mode bit.
bool ZELTC2bppCompressor::getCompressedData(ZELTCBlockData* output, bool twiddle)
{
    writeBlocks(output, twiddle,
                [this](size_t index, uint32_t& modeBit) { return encodeRecord(m_pModulations[index], modeBit); });
    return true;
}
} // namespace zeltexture
