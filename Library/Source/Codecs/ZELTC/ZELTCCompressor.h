// Fast ZELTC-I compressor: the data and algorithms both rates share.
#ifndef ZELTCCOMPRESSOR_H
#define ZELTCCOMPRESSOR_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZELTCBlockData.h"
#include "ZELTExport.h"
#include "ZELTPixel.h"

namespace zeltexture
{
// Holds a copy of one surface, the blocks' colours A and B at 8 bits per
// channel and their bilinear upscaling to full size. The concrete classes add
// the per-block modulation data. Block bounds are (first column, end column,
// first row, end row), ends exclusive.
class ZELT_EXPORT ZELTCCompressor
{
public:
    // Fills a block-size cell from the colours of four neighbouring block
    // centres: top left, top right, bottom left, bottom right.
    typedef void (*InterpolationKernel)(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                        Pixel<uint8_t> p11, Pixel<uint8_t>* output);

    ZELTCCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, uint8_t blockWidth,
                    uint8_t blockHeight);
    virtual ~ZELTCCompressor();

    ZELTCCompressor(const ZELTCCompressor&) = delete;
    ZELTCCompressor& operator=(const ZELTCCompressor&) = delete;

    virtual bool preprocess(bool expanded) = 0;
    virtual bool compress() = 0;
    virtual bool getCompressedData(ZELTCBlockData* output, bool twiddle) = 0;
    virtual void calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow,
                                      uint32_t endRow) = 0;
    virtual void optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow) = 0;
    virtual void interpolateColoursAB() = 0;

    uint32_t getWidth() const { return m_uiWidth; }
    uint32_t getHeight() const { return m_uiHeight; }
    uint32_t getBlocksAcross() const { return m_uiBlocksAcross; }
    uint32_t getBlocksDown() const { return m_uiBlocksDown; }
    uint32_t getNumberOfIterations() const { return m_uiNumIterations; }
    void setNumberOfIterations(uint32_t iterations) { m_uiNumIterations = iterations; }
    uint32_t getModulationRecalculationInterval() const { return m_uiModulationRecalculationInterval; }

    // The four-bound forms over the whole grid.
    void calculateModulations();
    void optimizeColoursAB();

    // Initial colours of every block, from its own pixels or (expanded) from
    // the wrapped window of twice the block size centred on it.
    void calculateColoursAB(bool expanded);
    void calculateColoursABForBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>& colourA,
                                    Pixel<uint8_t>& colourB, bool expanded);
    // The two samples furthest apart; A is the darker one.
    void selectColoursAB_MaxDistance(const Pixel<uint8_t>* pixels, unsigned int count, Pixel<uint8_t>& colourA,
                                     Pixel<uint8_t>& colourB) const;
    int colourLuminance(const Pixel<uint8_t>& pixel) const;
    // Spreads one colour per block over a full-size image (wrapping at the edges).
    void interpolateColoursAB(InterpolationKernel kernel, const Pixel<uint8_t>* colours, Pixel<uint8_t>* image);
    // Sum of squared channel differences between the block at image (rows of
    // the surface width) and a compact block.
    void calculateImageBlockErrorMeanSquared(const Pixel<uint8_t>* image, const Pixel<uint8_t>* block,
                                             uint32_t& error) const;
    // Morton position of block (x, y).
    uint32_t getTwiddleOffset(uint32_t blocksAcross, uint32_t blocksDown, uint32_t x, uint32_t y) const;
    uint32_t wrapIndex(unsigned int n, int i) const;
    float clamp(float value, float low, float high) const;
    Pixel<float> clamp(const Pixel<float>& value, float low, float high) const;

    // Not used by the compressor itself.
    void selectColoursAB_Statistical(const Pixel<uint8_t>* pixels, unsigned int count, Pixel<uint8_t>& colourA,
                                     Pixel<uint8_t>& colourB) const;
    void gaussianFilterImage3x3(const Pixel<uint8_t>* input, Pixel<uint8_t>* output, uint32_t width, uint32_t height,
                                bool copyBorder) const;
    void gaussianFilterImage5x5(const Pixel<uint8_t>* input, Pixel<uint8_t>* output, uint32_t width, uint32_t height,
                                bool copyBorder) const;
    void interpolateColours(const Pixel<uint8_t>& p00, const Pixel<uint8_t>& p10, const Pixel<uint8_t>& p01,
                            const Pixel<uint8_t>& p11, uint32_t i, uint32_t j, Pixel<uint8_t>& output) const;
    uint32_t squareColourDistance(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b) const;
    uint32_t weightedColourDistance(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b) const;

    // The upscaling kernels of 4 x 4 and 8 x 4 blocks.
    static void interpolateColours4x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                            Pixel<uint8_t> p11, Pixel<uint8_t>* output);
    static void interpolateColours8x4_uint8(Pixel<uint8_t> p00, Pixel<uint8_t> p10, Pixel<uint8_t> p01,
                                            Pixel<uint8_t> p11, Pixel<uint8_t>* output);

protected:
    // Initial colours (expanded or not), their upscaling and the modulations
    // over the whole grid.
    bool runPreprocess(bool expanded);
    // The single-threaded loop both rates share: optimise, upscale and, at
    // the recalculation interval, recalculate the modulations.
    bool runIterations();
    // Upscales colour A and colour B with a kernel.
    void interpolateBothColours(InterpolationKernel kernel);
    // Writes every block, at its Morton position when twiddle is set: the
    // modulation word that encode(block index, mode bit) returns, the mode
    // bit it sets, then colours A and B.
    template <typename Encode>
    void writeBlocks(ZELTCBlockData* output, bool twiddle, Encode encode) const
    {
        forEachBlock(0, m_uiBlocksAcross, 0, m_uiBlocksDown, [&](uint32_t bx, uint32_t by, size_t index) {
            const size_t at = twiddle ? getTwiddleOffset(m_uiBlocksAcross, m_uiBlocksDown, bx, by) : index;
            uint32_t modeBit = 0;
            const uint32_t modulation = encode(index, modeBit);
            ZELTCBlockData& block = output[at];
            block.modulationData = modulation;
            block.colourData = modeBit;
            block.setColourA(m_pColourA[index]);
            block.setColourB(m_pColourB[index]);
        });
    }
    // Calls visit(block column, block row, block index) for every block of
    // a rectangle, row by row and left to right within a row.
    template <typename Visit>
    void forEachBlock(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow,
                      Visit visit) const
    {
        for (uint32_t by = firstRow; by < endRow; ++by)
            for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
                visit(bx, by, (size_t)by * m_uiBlocksAcross + bx);
    }

    uint32_t m_uiWidth, m_uiHeight;
    uint32_t m_uiBlocksAcross, m_uiBlocksDown;
    uint8_t m_uiBlockWidth, m_uiBlockHeight;
    std::unique_ptr<Pixel<uint8_t>[]> m_pSource;
    std::unique_ptr<Pixel<uint8_t>[]> m_pColourA, m_pColourB;
    std::unique_ptr<Pixel<uint8_t>[]> m_pUpscaledA, m_pUpscaledB;
    uint32_t m_uiNumIterations;
    uint32_t m_uiModulationRecalculationInterval;
};
} // namespace zeltexture

#endif
