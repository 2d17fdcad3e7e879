// Fast ZELTC-I compressor for 8 x 4 blocks (2 bits per pixel).
#ifndef ZELTC2BPPCOMPRESSOR_H
#define ZELTC2BPPCOMPRESSOR_H

#include "ZELTCCompressor.h"

namespace zeltexture
{
class ZELT_EXPORT ZELTC2bppCompressor : public ZELTCCompressor
{
public:
    enum eZELTCMode
    {
        eDirect = 0,
        eBothDirections = 1,
        eHorizontalOnly = 2,
        eVerticalOnly = 3,
    };

    // Codes of one block, pixel (x, y) at 8y + x. Checkerboard codes exist only
    // where x + y is even.
    struct ModulationRecord
    {
        uint8_t direct[32];
        uint8_t checkerboard[32];
        uint8_t modeWeights[4];
        uint8_t mode;
    };

    ZELTC2bppCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height);
    ~ZELTC2bppCompressor() override;

    using ZELTCCompressor::calculateModulations;
    using ZELTCCompressor::interpolateColoursAB;
    using ZELTCCompressor::optimizeColoursAB;

    bool preprocess(bool expanded) override;
    bool compress() override;
    bool getCompressedData(ZELTCBlockData* output, bool twiddle) override;
    void calculateModulations(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow) override;
    void optimizeColoursAB(uint32_t firstColumn, uint32_t endColumn, uint32_t firstRow, uint32_t endRow) override;
    void interpolateColoursAB() override;

    void calculate1BPPModulation(uint32_t blockX, uint32_t blockY);
    void calculate2BPPInterpolatedModulation(uint32_t blockX, uint32_t blockY);
    // Weight of colour B (eighths) of the 32 pixels in a mode.
    void getModulationValues(uint32_t blockX, uint32_t blockY, eZELTCMode mode, uint8_t* weights) const;
    void decompressZELTCBlock(uint32_t blockX, uint32_t blockY, Pixel<uint8_t>* output, eZELTCMode mode);

protected:
    std::unique_ptr<ModulationRecord[]> m_pModulations;
};
} // namespace zeltexture

#endif
