#include "ZELTC2bppCompressor.h"

#include <cstring>

#include "ZELTCColourFit.h"

namespace zeltexture
{
namespace
{
using zeltc_detail::gatherBlock;

// Weight of colour B, in eighths, of a code.
const int32_t kModVals[4] = {0, 3, 5, 8};

// Weights of the 32 pixels of a record in a mode.
void modulationWeights(const ZELTC2bppCompressor::ModulationRecord& record, int mode, int32_t (&weights)[32])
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
            if (((x + y) & 1) == 0)
            {
                weights[8 * y + x] = kModVals[record.checkerboard[8 * y + x] & 3];
                continue;
            }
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
            weights[8 * y + x] = (sum + count / 2) / count;
        }
}

// Squared error of the block decoded with the given weights.
uint32_t decodedError(const int32_t (&P)[4][32], const int32_t (&A)[4][32], const int32_t (&B)[4][32],
                      const int32_t (&w)[32])
{
    int32_t e[32];
    for (unsigned k = 0; k < 32; ++k)
        e[k] = 0;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k)
        {
            const int32_t d = ((A[c][k] * (8 - w[k]) + B[c][k] * w[k]) >> 3) - P[c][k];
            e[k] += d * d;
        }
    uint32_t sum = 0;
    for (unsigned k = 0; k < 32; ++k)
        sum += (uint32_t)e[k];
    return sum;
}

// Direct codes (a tie gives B) and checkerboard codes (ties give the lower code).
void chooseCodes(const int32_t (&P)[4][32], const int32_t (&A)[4][32], const int32_t (&B)[4][32], bool direct,
                 bool checkerboard, ZELTC2bppCompressor::ModulationRecord& record)
{
    int32_t eA[32], e3[32], e5[32], eB[32];
    for (unsigned k = 0; k < 32; ++k)
        eA[k] = e3[k] = e5[k] = eB[k] = 0;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k)
        {
            const int32_t a = A[c][k], b = B[c][k], p = P[c][k];
            const int32_t d0 = a - p, d1 = ((5 * a + 3 * b) >> 3) - p, d2 = ((3 * a + 5 * b) >> 3) - p,
                          d3 = b - p;
            eA[k] += d0 * d0;
            e3[k] += d1 * d1;
            e5[k] += d2 * d2;
            eB[k] += d3 * d3;
        }
    if (direct)
        for (unsigned k = 0; k < 32; ++k)
            record.direct[k] = eB[k] <= eA[k] ? 3 : 0;
    if (checkerboard)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = y & 1; x < 8; x += 2)
            {
                const unsigned k = 8 * y + x;
                int32_t best = eA[k], code = 0;
                if (e3[k] < best)
                    best = e3[k], code = 1;
                if (e5[k] < best)
                    best = e5[k], code = 2;
                if (eB[k] < best)
                    best = eB[k], code = 3;
                record.checkerboard[k] = (uint8_t)code;
            }
}
} // namespace

ZELTC2bppCompressor::ZELTC2bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height)
    : ZELTCCompressor(source, width, height, 8, 4)
{
    const size_t blocks = (size_t)m_uiBlocksAcross * m_uiBlocksDown;
    m_pModulations.reset(new ModulationRecord[blocks]);
    for (size_t i = 0; i < blocks; ++i)
    {
        ModulationRecord& record = m_pModulations[i];
        memset(record.direct, 0, sizeof(record.direct));
        memset(record.checkerboard, 0, sizeof(record.checkerboard));
        record.modeWeights[0] = 4;
        record.modeWeights[1] = 1;
        record.modeWeights[2] = 4;
        record.modeWeights[3] = 4;
        record.mode = eDirect;
    }
}

ZELTC2bppCompressor::~ZELTC2bppCompressor() = default;

bool ZELTC2bppCompressor::preprocess(bool)
{
    calculateColoursAB(false);
    interpolateColoursAB();
    calculateModulations();
    return true;
}

bool ZELTC2bppCompressor::compress()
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

void ZELTC2bppCompressor::interpolateColoursAB()
{
    interpolateColoursAB(interpolateColours8x4_uint8, m_pColourA.get(), m_pUpscaledA.get());
    interpolateColoursAB(interpolateColours8x4_uint8, m_pColourB.get(), m_pUpscaledB.get());
}

void ZELTC2bppCompressor::calculateModulations()
{
    calculateModulations(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

void ZELTC2bppCompressor::optimizeColoursAB()
{
    optimizeColoursAB(0, m_uiBlocksAcross, 0, m_uiBlocksDown);
}

void ZELTC2bppCompressor::calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                               uint32_t endRow)
{
    int32_t P[4][32], A[4][32], B[4][32], weights[32];
    for (uint32_t by = firstRow; by < endRow; ++by)
        for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
        {
            gatherBlock<8>(m_pSource.get(), m_uiWidth, bx, by, P);
            gatherBlock<8>(m_pUpscaledA.get(), m_uiWidth, bx, by, A);
            gatherBlock<8>(m_pUpscaledB.get(), m_uiWidth, bx, by, B);
            ModulationRecord& record = m_pModulations[(size_t)by * m_uiBlocksAcross + bx];
            chooseCodes(P, A, B, true, true, record);
            uint8_t mode = eDirect;
            uint32_t best = 0;
            for (int m = eDirect; m <= eVerticalOnly; ++m)
            {
                modulationWeights(record, m, weights);
                const uint32_t error = decodedError(P, A, B, weights) * record.modeWeights[m];
                if (m == eDirect || error < best)
                {
                    best = error;
                    mode = (uint8_t)m;
                }
            }
            record.mode = mode;
        }
}

void ZELTC2bppCompressor::calculate1BPPModulation(uint32_t blockX, uint32_t blockY)
{
    int32_t P[4][32], A[4][32], B[4][32];
    gatherBlock<8>(m_pSource.get(), m_uiWidth, blockX, blockY, P);
    gatherBlock<8>(m_pUpscaledA.get(), m_uiWidth, blockX, blockY, A);
    gatherBlock<8>(m_pUpscaledB.get(), m_uiWidth, blockX, blockY, B);
    chooseCodes(P, A, B, true, false, m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX]);
}

void ZELTC2bppCompressor::calculate2BPPInterpolatedModulation(uint32_t blockX, uint32_t blockY)
{
    int32_t P[4][32], A[4][32], B[4][32];
    gatherBlock<8>(m_pSource.get(), m_uiWidth, blockX, blockY, P);
    gatherBlock<8>(m_pUpscaledA.get(), m_uiWidth, blockX, blockY, A);
    gatherBlock<8>(m_pUpscaledB.get(), m_uiWidth, blockX, blockY, B);
    chooseCodes(P, A, B, false, true, m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX]);
}

void ZELTC2bppCompressor::getModulationValues(uint32_t blockX, uint32_t blockY, eZELTCMode mode,
                                              uint8_t* weights) const
{
    int32_t w[32];
    modulationWeights(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], mode, w);
    for (unsigned k = 0; k < 32; ++k)
        weights[k] = (uint8_t)w[k];
}

void ZELTC2bppCompressor::decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output,
                                               eZELTCMode mode)
{
    int32_t w[32];
    modulationWeights(m_pModulations[(size_t)blockY * m_uiBlocksAcross + blockX], mode, w);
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

void ZELTC2bppCompressor::optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                            uint32_t endRow)
{
    int32_t P[4][32], A[4][32], B[4][32], weights[32];
    for (uint32_t by = firstRow; by < endRow; ++by)
        for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
        {
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            const ModulationRecord& record = m_pModulations[index];
            modulationWeights(record, record.mode, weights);
            gatherBlock<8>(m_pSource.get(), m_uiWidth, bx, by, P);
            gatherBlock<8>(m_pUpscaledA.get(), m_uiWidth, bx, by, A);
            gatherBlock<8>(m_pUpscaledB.get(), m_uiWidth, bx, by, B);
            const zeltc_detail::ResidualSums sums = zeltc_detail::sumResiduals<32>(P, A, B, weights);
            zeltc_detail::fitColours(sums, 0.03125f, 128.0f, m_pColourA[index], m_pColourB[index]);
        }
}

bool ZELTC2bppCompressor::getCompressedData(ZELTCBlockData* output, bool twiddle)
{
    for (uint32_t by = 0; by < m_uiBlocksDown; ++by)
        for (uint32_t bx = 0; bx < m_uiBlocksAcross; ++bx)
        {
            const size_t index = (size_t)by * m_uiBlocksAcross + bx;
            const size_t at = twiddle ? getTwiddleOffset(m_uiBlocksAcross, m_uiBlocksDown, bx, by) : index;
            const ModulationRecord& record = m_pModulations[index];
            uint32_t modulation = 0;
            if (record.mode == eDirect)
            {
                for (unsigned k = 0; k < 32; ++k)
                    modulation |= (record.direct[k] == 3 ? 1u : 0u) << k;
            }
            else
            {
                for (unsigned y = 0; y < 4; ++y)
                    for (unsigned i = 0; i < 4; ++i)
                        modulation |= (uint32_t)(record.checkerboard[8 * y + (y & 1) + 2 * i] & 3)
                                      << (8 * y + 2 * i);
                if (record.mode == eBothDirections)
                    modulation &= ~1u;
                else if (record.mode == eHorizontalOnly)
                    modulation = (modulation | 1u) & ~(1u << 20);
                else
                    modulation |= 1u | (1u << 20);
            }
            ZELTCBlockData& block = output[at];
            block.modulationData = modulation;
            block.colourData = record.mode == eDirect ? 0u : 1u;
            block.setColourA(m_pColourA[index]);
            block.setColourB(m_pColourB[index]);
        }
    return true;
}
} // namespace zeltexture
