#include "ZELTC4bppCompressor.h"

#include <cstring>

#include "ZELTCColourFit.h"

namespace zeltexture
{
namespace
{
using zeltc_detail::gatherBlock;

// Weight of colour B, in eighths, of each code: standard and punch-through.
const int32_t kStandardWeight[4] = {0, 3, 5, 8};
const int32_t kPunchThroughWeight[4] = {0, 4, 4, 8};
// Weights of the colour step (the same table in both modes).
const int32_t kFitWeight[4] = {0, 3, 5, 8};

// Candidate errors of both code sets for the 16 pixels of a block, the codes
// of each set (lowest code wins ties) and the summed error of each set.
struct BlockCodes
{
    uint8_t standard[16];
    uint8_t punchThrough[16];
    uint32_t standardError;
    uint32_t punchThroughError;
};

BlockCodes chooseCodes(const int32_t (&P)[4][16], const int32_t (&A)[4][16], const int32_t (&B)[4][16])
{
    int32_t eA[16], e3[16], e5[16], eB[16], eMid[16], eMidClear[16];
    for (unsigned k = 0; k < 16; ++k)
        eA[k] = e3[k] = e5[k] = eB[k] = eMid[k] = eMidClear[k] = 0;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 16; ++k)
        {
            const int32_t a = A[c][k], b = B[c][k], p = P[c][k];
            const int32_t d0 = a - p, d1 = ((5 * a + 3 * b) >> 3) - p, d2 = ((3 * a + 5 * b) >> 3) - p,
                          d3 = b - p, dm = ((a + b) >> 1) - p;
            // Code 2 of the punch-through set has alpha 0.
            const int32_t dc = c == 3 ? p : dm;
            eA[k] += d0 * d0;
            e3[k] += d1 * d1;
            e5[k] += d2 * d2;
            eB[k] += d3 * d3;
            eMid[k] += dm * dm;
            eMidClear[k] += dc * dc;
        }
    BlockCodes out;
    uint32_t standardError = 0, punchThroughError = 0;
    for (unsigned k = 0; k < 16; ++k)
    {
        int32_t best = eA[k], code = 0;
        code = e3[k] < best ? 1 : code;
        best = e3[k] < best ? e3[k] : best;
        code = e5[k] < best ? 2 : code;
        best = e5[k] < best ? e5[k] : best;
        code = eB[k] < best ? 3 : code;
        best = eB[k] < best ? eB[k] : best;
        out.standard[k] = (uint8_t)code;
        standardError += (uint32_t)best;

        int32_t bestPT = eA[k], codePT = 0;
        codePT = eMid[k] < bestPT ? 1 : codePT;
        bestPT = eMid[k] < bestPT ? eMid[k] : bestPT;
        codePT = eMidClear[k] < bestPT ? 2 : codePT;
        bestPT = eMidClear[k] < bestPT ? eMidClear[k] : bestPT;
        codePT = eB[k] < bestPT ? 3 : codePT;
        bestPT = eB[k] < bestPT ? eB[k] : bestPT;
        out.punchThrough[k] = (uint8_t)codePT;
        punchThroughError += (uint32_t)bestPT;
    }
    out.standardError = standardError;
    out.punchThroughError = punchThroughError;
    return out;
}
} // namespace

ZELTC4bppCompressor::ZELTC4bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height)
    : ZELTCCompressor(source, width, height, 4, 4)
{
    const size_t blocks = (size_t)m_uiBlocksAcross * m_uiBlocksDown;
    m_pModulations.reset(new ModulationRecord[blocks]);
    for (size_t i = 0; i < blocks; ++i)
    {
        memset(m_pModulations[i].standard, 0, sizeof(m_pModulations[i].standard));
        memset(m_pModulations[i].punchThrough, 0, sizeof(m_pModulations[i].punchThrough));
        m_pModulations[i].mode = eStandard;
    }
}

ZELTC4bppCompressor::~ZELTC4bppCompressor() = default;

bool ZELTC4bppCompressor::preprocess(bool expanded)
{
    calculateColoursAB(expanded);
    interpolateColoursAB();
    calculateModulations();
    return true;
}

bool ZELTC4bppCompressor::compress()
{
    for (uint32_t i = 0; i < m_uiNumIterations; ++i)
    {
        optimizeColoursAB();
        interpolateColoursAB();
        if (m_uiModulationRecalculationInterval != 0 && i % m_uiModulationRecalculationInterval == 0)
            calculateModulations();
    }
    return true;
}

void ZELTC4bppCompressor::interpolateColoursAB()
{
    interpolateColoursAB(interpolateColours4x4_uint8, m_pColourA.get(), m_pUpscaledA.get());
    interpolateColoursAB(interpolateColours4x4_uint8, m_pColourB.get(), m_pUpscaledB.get());
}

void ZELTC4bppCompressor::calculateModulations()
{
    calculateModulations(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

void ZELTC4bppCompressor::optimizeColoursAB()
{
    optimizeColoursAB(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

void ZELTC4bppCompressor::calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                               uint32_t endRow)
{
    int32_t P[4][16], A[4][16], B[4][16];
    for (uint32_t by = firstRow; by < endRow; ++by)
        for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
        {
            gatherBlock<4>(m_pSource.get(), m_uiWidth, bx, by, P);
            gatherBlock<4>(m_pUpscaledA.get(), m_uiWidth, bx, by, A);
            gatherBlock<4>(m_pUpscaledB.get(), m_uiWidth, bx, by, B);
            const BlockCodes codes = chooseCodes(P, A, B);
            ModulationRecord& record = m_pModulations[(size_t)by * m_uiBlocksAcross + bx];
            memcpy(record.standard, codes.standard, 16);
            memcpy(record.punchThrough, codes.punchThrough, 16);
            // The error of a decoded block is the sum of its chosen candidates' errors.
            record.mode = codes.punchThroughError < codes.standardError ? ePunchThrough : eStandard;
        }
}

void ZELTC4bppCompressor::calculateModulations_Standard(uint32_t blockX, uint32_t blockY)
{
    int32_t P[4][16], A[4][16], B[4][16];
    gatherBlock<4>(m_pSource.get(), m_uiWidth, blockX, blockY, P);
    gatherBlock<4>(m_pUpscaledA.get(), m_uiWidth, blockX, blockY, A);
    gatherBlock<4>(m_pUpscaledB.get(), m_uiWidth, blockX, blockY, B);
    const BlockCodes codes = chooseCodes(P, A, B);
    memcpy(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX].standard, codes.standard, 16);
}

void ZELTC4bppCompressor::calculateModulations_Punchthrough(uint32_t blockX, uint32_t blockY)
{
    int32_t P[4][16], A[4][16], B[4][16];
    gatherBlock<4>(m_pSource.get(), m_uiWidth, blockX, blockY, P);
    gatherBlock<4>(m_pUpscaledA.get(), m_uiWidth, blockX, blockY, A);
    gatherBlock<4>(m_pUpscaledB.get(), m_uiWidth, blockX, blockY, B);
    const BlockCodes codes = chooseCodes(P, A, B);
    memcpy(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX].punchThrough, codes.punchThrough, 16);
}

void ZELTC4bppCompressor::decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output,
                                               eZELTCMode mode)
{
    const ModulationRecord& record = m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX];
    const uint8_t* codes = mode == ePunchThrough ? record.punchThrough : record.standard;
    const int32_t* weights = mode == ePunchThrough ? kPunchThroughWeight : kStandardWeight;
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
            if (mode == ePunchThrough && code == 2)
                out.channels[3] = 0;
        }
}

void ZELTC4bppCompressor::optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                            uint32_t endRow)
{
    int32_t P[4][16], A[4][16], B[4][16], weight[16];
    for (uint32_t by = firstRow; by < endRow; ++by)
        for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
        {
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            const ModulationRecord& record = m_pModulations[index];
            const uint8_t* codes = record.mode == ePunchThrough ? record.punchThrough : record.standard;
            for (unsigned k = 0; k < 16; ++k)
                weight[k] = kFitWeight[codes[k]];
            gatherBlock<4>(m_pSource.get(), m_uiWidth, bx, by, P);
            gatherBlock<4>(m_pUpscaledA.get(), m_uiWidth, bx, by, A);
            gatherBlock<4>(m_pUpscaledB.get(), m_uiWidth, bx, by, B);
            const zeltc_detail::ResidualSums sums = zeltc_detail::sumResiduals<16>(P, A, B, weight);
            zeltc_detail::fitColours(sums, 0.0625f, 32.0f, m_pColourA[index], m_pColourB[index]);
        }
}

bool ZELTC4bppCompressor::getCompressedData(ZELTCBlockData* output, bool twiddle)
{
    for (uint32_t by = 0; by < m_uiBlocksDown; ++by)
        for (uint32_t bx = 0; bx < m_uiBlocksAcross; ++bx)
        {
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            const size_t at = twiddle ? getTwiddleOffset(m_uiBlocksAcross, m_uiBlocksDown, bx, by) : index;
            const ModulationRecord& record = m_pModulations[index];
            const uint8_t* codes = record.mode == ePunchThrough ? record.punchThrough : record.standard;
            uint32_t modulation = 0;
            for (unsigned k = 0; k < 16; ++k)
                modulation |= (uint32_t)(codes[k] & 3) << (2 * k);
            ZELTCBlockData& block = output[at];
            block.modulationData = modulation;
            block.colourData = record.mode & 1u;
            block.setColourA(m_pColourA[index]);
            block.setColourB(m_pColourB[index]);
        }
    return true;
}

void ZELTC4bppCompressor::getInterpolatedColour(const Pixel<uint8_t>* colours, uint32_t x, uint32_t y,
                                                Pixel<uint8_t>* output) const
{
    const uint32_t bx = (x + 2) / 4, by = (y + 2) / 4, fx = (x + 2) % 4, fy = (y + 2) % 4;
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
        output->channels[c] = (uint8_t)(((4 - fy) * top + fy * bottom) / 16);
    }
}
} // namespace zeltexture
