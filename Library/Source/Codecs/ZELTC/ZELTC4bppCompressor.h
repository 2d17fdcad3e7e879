// Fast ZELTC-I compressor for 4 x 4 blocks (4 bits per pixel).
#ifndef ZELTC4BPPCOMPRESSOR_H
#define ZELTC4BPPCOMPRESSOR_H

#include "ZELTCCompressor.h"

namespace zeltexture
{
class ZELT_EXPORT ZELTC4bppCompressor : public ZELTCCompressor
{
public:
    enum eZELTCMode
    {
        eStandard = 0,
        ePunchThrough = 1,
    };

    // Codes of both modes for one block, pixel (x, y) at 4y + x.
    struct ModulationRecord
    {
        uint8_t standard[16];
        uint8_t punchThrough[16];
        uint8_t mode;
    };

    ZELTC4bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height);
    ~ZELTC4bppCompressor() override;

    using ZELTCCompressor::calculateModulations;
    using ZELTCCompressor::interpolateColoursAB;
    using ZELTCCompressor::optimizeColoursAB;

    bool preprocess(bool expanded) override;
    bool compress() override;
    bool getCompressedData(ZELTCBlockData* output, bool twiddle) override;
    void calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow) override;
    void optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow) override;
    void interpolateColoursAB() override;

    void calculateModulations_Standard(uint32_t blockX, uint32_t blockY);
    void calculateModulations_Punchthrough(uint32_t blockX, uint32_t blockY);
    // Decodes a block from the upscaled colours and the codes of a mode.
    void decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output, eZELTCMode mode);
    // The upscaled value of a per-block colour array at surface pixel (x, y).
    void getInterpolatedColour(const Pixel<uint8_t>* colours, uint32_t x, uint32_t y, Pixel<uint8_t>* output) const;

protected:
    std::unique_ptr<ModulationRecord[]> m_pModulations;
};
} // namespace zeltexture

#endif
