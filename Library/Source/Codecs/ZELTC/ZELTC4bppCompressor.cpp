/*
 * Picks two-bit codes for 4 x 4 pixel blocks in a standard and a punch-through set, keeps the mode
 * with the smaller error, refits the block colours and packs 16 codes into a 32-bit word.
 * evaluateElements fills a ModulationRecord from the source and upscaled colours; fitElements and
 * encodeRecord then use the code set its mode selects. The class methods work on records held in
 * m_pModulations, while the fused pass calls the same steps through FusedOps. Upscaled colours
 * must be current before evaluation, and codes before the colour step.
 */
#include "ZELTC4bppCompressor.h"

#include <cstring>

#include "ZELTCFastSurface.h"
#include "ZELTCKernels.h"

namespace zeltexture
{
namespace
{
using zeltc_detail::loadBlock;
using zeltc_detail::squaredDifference;

// Weight of colour B, in eighths, of each code: standard and punch-through.
const int32_t kStandardWeight[4] = {0, 3, 5, 8};
// Codes 1 and 2 both give an even blend; they differ in alpha, which code 2 forces to 0.
const int32_t kPunchThroughWeight[4] = {0, 4, 4, 8};
// Weights of the colour step (the same table in both modes).
const int16_t kFitWeight[4] = {0, 3, 5, 8};

// 0 for the alpha elements of a block, 0xFF for the others.
struct ColourMask
{
    // One byte per channel value, in the same order as the 64-byte pixel blocks, so it can be
    // applied by plain index.
    uint8_t mask[64];
};

// Alpha is the fourth channel, so the elements with k & 3 equal to 3 (3, 7, 11 and so on) get 0.
// The table is built at compile time.
constexpr ColourMask makeColourMask()
{
    ColourMask m{};
    for (unsigned k = 0; k < 64; ++k)
        m.mask[k] = (k & 3) == 3 ? 0 : 0xFF;
    return m;
}

constexpr ColourMask kColourMask = makeColourMask();

// Lowest code of the smallest of four errors, and that error.
ZELTC_INLINE int32_t lowestBest(int32_t e0, int32_t e1, int32_t e2, int32_t e3, int32_t& best)
{
    // Each code line must come before its best line, since both compare with the old best. The
    // strict comparisons keep the lower code on a tie: errors 9, 4, 4, 7 give code 1 and best 4.
    int32_t code = 0;
    best = e0;
    code = e1 < best ? 1 : code;
    best = e1 < best ? e1 : best;
    code = e2 < best ? 2 : code;
    best = e2 < best ? e2 : best;
    code = e3 < best ? 3 : code;
    best = e3 < best ? e3 : best;
    return code;
}

// Both code sets of one block for its upscaled colours, and the mode with the
// smaller error (the error of a decoded block is the sum of its chosen
// candidates' errors). standard or punchThrough may be skipped.
ZELTC_INLINE void evaluateElements(const uint8_t (&P)[64], const uint8_t (&A)[64], const uint8_t (&B)[64],
                                   ZELTC4bppCompressor::ModulationRecord& record, bool standard, bool punchThrough,
                                   bool mode)
{
    // Squared error of each candidate per channel value.
    uint16_t sA[64], s3[64], s5[64], sB[64], sMid[64], sMidClear[64];
    // Computes the candidates of both sets in one pass; pure A and pure B are shared between them.
    // The largest squared error, 65025, fits the 16-bit arrays.
    for (unsigned k = 0; k < 64; ++k)
    {
        const int16_t a = A[k], b = B[k], p = P[k];
        // Equals the decoder's (4 * a + 4 * b) / 8, rounded down: 10 and 15 give 12 either way.
        const int16_t mid = (int16_t)((a + b) >> 1);
        sA[k] = (uint16_t)squaredDifference(a, p);
        s3[k] = (uint16_t)squaredDifference((int16_t)((5 * a + 3 * b) >> 3), p);
        s5[k] = (uint16_t)squaredDifference((int16_t)((3 * a + 5 * b) >> 3), p);
        sB[k] = (uint16_t)squaredDifference(b, p);
        sMid[k] = (uint16_t)squaredDifference(mid, p);
        // Code 2 of the punch-through set has alpha 0.
        sMidClear[k] = (uint16_t)squaredDifference((int16_t)(mid & kColourMask.mask[k]), p);
    }
    // Per-pixel errors over all four channels. With a source alpha of 0 and a blended alpha of
    // 200, eMid carries 40000 from alpha alone and eMidClear nothing, so code 2 wins over code 1.
    int32_t eA[16], e3[16], e5[16], eB[16], eMid[16], eMidClear[16];
    for (unsigned i = 0; i < 16; ++i)
    {
        eA[i] = (int32_t)sA[4 * i] + sA[4 * i + 1] + sA[4 * i + 2] + sA[4 * i + 3];
        e3[i] = (int32_t)s3[4 * i] + s3[4 * i + 1] + s3[4 * i + 2] + s3[4 * i + 3];
        e5[i] = (int32_t)s5[4 * i] + s5[4 * i + 1] + s5[4 * i + 2] + s5[4 * i + 3];
        eB[i] = (int32_t)sB[4 * i] + sB[4 * i + 1] + sB[4 * i + 2] + sB[4 * i + 3];
        eMid[i] = (int32_t)sMid[4 * i] + sMid[4 * i + 1] + sMid[4 * i + 2] + sMid[4 * i + 3];
        eMidClear[i] =
            (int32_t)sMidClear[4 * i] + sMidClear[4 * i + 1] + sMidClear[4 * i + 2] + sMidClear[4 * i + 3];
    }
    int32_t codeS[16], codeP[16], bestS[16], bestP[16];
    for (unsigned i = 0; i < 16; ++i)
    {
        // The argument order defines the codes, so it must follow kStandardWeight here and
        // kPunchThroughWeight in the next line. If the blended alpha is already 0, codes 1 and 2
        // tie and code 1 is kept.
        codeS[i] = lowestBest(eA[i], e3[i], e5[i], eB[i], bestS[i]);
        codeP[i] = lowestBest(eA[i], eMid[i], eMidClear[i], eB[i], bestP[i]);
    }
    // At most 16 * 4 * 65025 = 4161600, well inside 32 bits.
    int32_t standardError = 0, punchThroughError = 0;
    for (unsigned i = 0; i < 16; ++i)
    {
        standardError += bestS[i];
        punchThroughError += bestP[i];
    }
    // The flags decide only what is stored; both sets are computed regardless, and a set whose
    // flag is off keeps its earlier codes.
    if (standard)
        for (unsigned i = 0; i < 16; ++i)
            record.standard[i] = (uint8_t)codeS[i];
    if (punchThrough)
        for (unsigned i = 0; i < 16; ++i)
            record.punchThrough[i] = (uint8_t)codeP[i];
    // Compares the errors just computed, not the stored codes. Equal errors select the standard
    // mode.
    if (mode)
        record.mode = punchThroughError < standardError ? ZELTC4bppCompressor::ePunchThrough
                                                        : ZELTC4bppCompressor::eStandard;
}

// The colour step of one block.
ZELTC_INLINE void fitElements(const uint8_t (&P)[64], const uint8_t (&A)[64], const uint8_t (&B)[64],
                              const ZELTC4bppCompressor::ModulationRecord& record, Pixel<uint8_t>& colourA,
                              Pixel<uint8_t>& colourB)
{
    // Only the set chosen by the mode shapes the colours, so the mode must be settled before this
    // step.
    const uint8_t* codes = record.mode == ZELTC4bppCompressor::ePunchThrough ? record.punchThrough : record.standard;
    int16_t weight[16];
    for (unsigned k = 0; k < 16; ++k)
        weight[k] = kFitWeight[codes[k] & 3];
    const zeltc_detail::ResidualSums sums = zeltc_detail::sumResiduals<16>(P, A, B, weight);
    zeltc_detail::fitColours(sums, 0.0625f, 32.0f, colourA, colourB);
}

ZELTC_VECTOR_CLONES void evaluateBlock(const Pixel<uint8_t>* source, const Pixel<uint8_t>* upscaledA,
                                       const Pixel<uint8_t>* upscaledB, uint32_t width, uint32_t bx, uint32_t by,
                                       ZELTC4bppCompressor::ModulationRecord& record, bool standard,
                                       bool punchThrough, bool mode)
{
    // 16 pixels of four channels each, taken from the same block position in three images of equal
    // width.
    uint8_t P[64], A[64], B[64];
    loadBlock<4>(source, width, bx, by, P);
    loadBlock<4>(upscaledA, width, bx, by, A);
    loadBlock<4>(upscaledB, width, bx, by, B);
    evaluateElements(P, A, B, record, standard, punchThrough, mode);
}

ZELTC_VECTOR_CLONES void fitBlock(const Pixel<uint8_t>* source, const Pixel<uint8_t>* upscaledA,
                                  const Pixel<uint8_t>* upscaledB, uint32_t width, uint32_t bx, uint32_t by,
                                  const ZELTC4bppCompressor::ModulationRecord& record, Pixel<uint8_t>& colourA,
                                  Pixel<uint8_t>& colourB)
{
    uint8_t P[64], A[64], B[64];
    loadBlock<4>(source, width, bx, by, P);
    loadBlock<4>(upscaledA, width, bx, by, A);
    loadBlock<4>(upscaledB, width, bx, by, B);
    fitElements(P, A, B, record, colourA, colourB);
}

// Modulation word and mode bit of a record.
uint32_t encodeRecord(const ZELTC4bppCompressor::ModulationRecord& record, uint32_t& modeBit)
{
    // In this format the mode fits in one bit outside the modulation word, so the codes keep all
    // 32 bits.
    modeBit = record.mode & 1u;
    const uint8_t* codes = record.mode == ZELTC4bppCompressor::ePunchThrough ? record.punchThrough : record.standard;
    uint32_t modulation = 0;
    // Pixel k takes bits 2k and 2k + 1: pixel (1, 2) is k = 9 and starts at bit 18.
    for (unsigned k = 0; k < 16; ++k)
        modulation |= (uint32_t)(codes[k] & 3) << (2 * k);
    return modulation;
}

// The block operations of the fused passes (ZELTCFastSurface.h).
struct FusedOps
{
    using Record = ZELTC4bppCompressor::ModulationRecord;
    // Nothing to prepare, because evaluate below writes both code sets and the mode without
    // reading earlier values.
    static ZELTC_INLINE void reset(Record&) {}
    static ZELTC_INLINE void evaluate(const uint8_t (&P)[64], const uint8_t (&A)[64], const uint8_t (&B)[64],
                                      Record& record)
    {
        evaluateElements(P, A, B, record, true, true, true);
    }
    static ZELTC_INLINE void fit(const uint8_t (&P)[64], const uint8_t (&A)[64], const uint8_t (&B)[64],
                                 const Record& record, Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB)
    {
        fitElements(P, A, B, record, colourA, colourB);
    }
    static ZELTC_INLINE uint32_t encode(const Record& record, uint32_t& modeBit) { return encodeRecord(record, modeBit); }
};

ZELTC_VECTOR_CLONES void fusedRow(const zeltc_detail::FusedPass<FusedOps::Record>& pass, uint32_t by,
                                  uint32_t firstColumn, uint32_t endColumn)
{
    zeltc_detail::fusedRowBody<4, FusedOps::Record, FusedOps>(pass, by, firstColumn, endColumn);
}
} // namespace

// Compresses a whole surface without a ZELTC4bppCompressor object. The caller's expanded flag is
// passed on to the shared driver, which calls on fusedRow for the block work.
void zeltc_detail::compressSurface4bpp(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, bool expanded,
                                       uint32_t iterations, ZELTCBlockData* output)
{
    compressSurface<ZELTC4bppCompressor::ModulationRecord, 4>(source, width, height, expanded, iterations, output,
                                                              fusedRow);
}

ZELTC4bppCompressor::ZELTC4bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height)
    : ZELTCCompressor(source, width, height, 4, 4)
{
    // The cast makes the product size_t, so large block grids are not cut to 32 bits.
    const size_t blocks = (size_t)m_uiBlocksAcross * m_uiBlocksDown;
    m_pModulations.reset(new ModulationRecord[blocks]);
    for (size_t i = 0; i < blocks; ++i)
    {
        // Gives both sets a defined start, since the single-set methods below fill one and leave
        // the other. All-zero codes in standard mode mean pure colour A.
        memset(m_pModulations[i].standard, 0, sizeof(m_pModulations[i].standard));
        memset(m_pModulations[i].punchThrough, 0, sizeof(m_pModulations[i].punchThrough));
        m_pModulations[i].mode = eStandard;
    }
}

ZELTC4bppCompressor::~ZELTC4bppCompressor() = default;

bool ZELTC4bppCompressor::preprocess(bool expanded)
{
    return runPreprocess(expanded);
}

bool ZELTC4bppCompressor::compress()
{
    return runIterations();
}

// Supplies the 4 x 4 interpolation routine to the shared code. Run it after the block colours
// change, or evaluation keeps working with the old upscaled ones.
void ZELTC4bppCompressor::interpolateColoursAB()
{
    interpolateBothColours(interpolateColours4x4_uint8);
}

// Stores both code sets and the better mode for the blocks in range; index addresses the block's
// record.
void ZELTC4bppCompressor::calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                               uint32_t endRow)
{
    forEachBlock(firstColumn, endColumn, firstRow, endRow, [this](uint32_t bx, uint32_t by, size_t index) {
        evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, bx, by,
                      m_pModulations[index], true, true, true);
    });
}

// Refreshes the standard codes alone; the punch-through codes and the stored mode are untouched,
// so the mode may still select the other set.
void ZELTC4bppCompressor::calculateModulations_Standard(uint32_t blockX, uint32_t blockY)
{
    evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, blockX, blockY,
                  m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], true, false, false);
}

// Counterpart for the punch-through codes; it does not switch the block to that mode.
void ZELTC4bppCompressor::calculateModulations_Punchthrough(uint32_t blockX, uint32_t blockY)
{
    evaluateBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, blockX, blockY,
                  m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], false, true, false);
}

// Shows how a block looks in the mode passed in, whatever mode is stored, using the current
// upscaled colours. output receives 16 pixels, four to a row.
void ZELTC4bppCompressor::decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output,
                                               eZELTCMode mode)
{
    const ModulationRecord& record = m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX];
    const uint8_t* codes = mode == ePunchThrough ? record.punchThrough : record.standard;
    const int32_t* weights = mode == ePunchThrough ? kPunchThroughWeight : kStandardWeight;
    // Four pixel rows per block row and four pixels per block: for a width of 64, block (3, 1)
    // starts at 256 + 12 = 268.
    const size_t top = (size_t)blockY * 4 * m_uiWidth + (size_t)blockX * 4;
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 4; ++x)
        {
            const size_t at = top + (size_t)y * m_uiWidth + x;
            const uint8_t code = codes[4 * y + x];
            const int32_t w = weights[code];
            Pixel<uint8_t>& out = output[4 * y + x];
            for (unsigned c = 0; c < 4; ++c)
                out.channels[c] =
                    (uint8_t)((m_pUpscaledA[at].channels[c] * (8 - w) + m_pUpscaledB[at].channels[c] * w) / 8);
            // Must come after the blend, which has just written alpha. It mirrors the masked
            // candidate in evaluateElements, so that the decoded error agrees with the one used to
            // choose codes.
            if (mode == ePunchThrough && code == 2)
                out.channels[3] = 0;
        }
}

// Uses the stored mode and codes, so they have to be evaluated first, and hands the block's own
// entries of m_pColourA and m_pColourB to the fit.
void ZELTC4bppCompressor::optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                            uint32_t endRow)
{
    forEachBlock(firstColumn, endColumn, firstRow, endRow, [this](uint32_t bx, uint32_t by, size_t index) {
        fitBlock(m_pSource.get(), m_pUpscaledA.get(), m_pUpscaledB.get(), m_uiWidth, bx, by, m_pModulations[index],
                 m_pColourA[index], m_pColourB[index]);
    });
}

// Writes the stored records without evaluating them again, so later colour changes do not alter
// the codes.
bool ZELTC4bppCompressor::getCompressedData(ZELTCBlockData* output, bool twiddle)
{
    writeBlocks(output, twiddle,
                [this](size_t index, uint32_t& modeBit) { return encodeRecord(m_pModulations[index], modeBit); });
    return true;
}

// Bilinear value at one pixel from an image holding one colour per block, where a block's colour
// applies in full at its pixel (2, 2).
void ZELTC4bppCompressor::getInterpolatedColour(const Pixel<uint8_t>* colours, uint32_t x, uint32_t y,
                                                Pixel<uint8_t>* output) const
{
    // Adding 2 moves those anchor points to multiples of 4. For x = 5, bx is 1 and fx is 3, so
    // blocks 0 and 1 weigh 1 and 3; for x = 6, fx is 0 and block 1 counts alone.
    const uint32_t bx = (x + 2) / 4, by = (y + 2) / 4, fx = (x + 2) % 4, fy = (y + 2) % 4;
    // bx - 1 is -1 for x below 2, and bx reaches the block count in the last two columns, so both
    // indices need wrapping.
    const uint32_t x0 = wrapIndex(m_uiBlocksAcross, (int)bx - 1), x1 = wrapIndex(m_uiBlocksAcross, (int)bx);
    const uint32_t y0 = wrapIndex(m_uiBlocksDown, (int)by - 1), y1 = wrapIndex(m_uiBlocksDown, (int)by);
    const Pixel<uint8_t>& c00 = colours[(size_t)y0 * m_uiBlocksAcross + x0];
    const Pixel<uint8_t>& c10 = colours[(size_t)y0 * m_uiBlocksAcross + x1];
    const Pixel<uint8_t>& c01 = colours[(size_t)y1 * m_uiBlocksAcross + x0];
    const Pixel<uint8_t>& c11 = colours[(size_t)y1 * m_uiBlocksAcross + x1];
    for (unsigned c = 0; c < 4; ++c)
    {
        const uint32_t top = (4 - fx) * c00.channels[c] + fx * c10.channels[c];
        const uint32_t bottom = (4 - fx) * c01.channels[c] + fx * c11.channels[c];
        // The weights of the four colours add up to 4 * 4 = 16, so the result stays within 255.
        // Left colours of 10 and right ones of 20 with fx = 3 give rows of 70, and 280 / 16 is cut
        // to 17.
        output->channels[c] = (uint8_t)(((4 - fy) * top + fy * bottom) / 16);
    }
}
} // namespace zeltexture
