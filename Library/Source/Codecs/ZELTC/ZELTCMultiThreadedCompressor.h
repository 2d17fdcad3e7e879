// Drives a fast ZELTC-I compressor over up to 8 x 8 tiles of blocks, on the
// caller's thread.
#ifndef ZELTCMULTITHREADEDCOMPRESSOR_H
#define ZELTCMULTITHREADEDCOMPRESSOR_H

#include <cstdint>
#include <vector>

#include "ZELTCCompressor.h"
#include "ZELTExport.h"

namespace zeltexture
{
class ZELT_EXPORT ZELTCMultiThreadedCompressor
{
public:
    // A rectangle of blocks, ends exclusive. Tiles are numbered row by row,
    // left to right.
    struct ZELTCCompressorBlock
    {
        uint32_t firstColumn, endColumn, firstRow, endRow;
    };

    // The tiles of a grid of blocks split into up to numTiles tiles (a square
    // number of them, fewer in a direction with fewer blocks), in tile order.
    static std::vector<ZELTCCompressorBlock> splitIntoTiles(uint32_t across, uint32_t down, uint32_t numTiles);

    // The compressor is not owned.
    ZELTCMultiThreadedCompressor(ZELTCCompressor* compressor, uint32_t numTiles);
    ~ZELTCMultiThreadedCompressor();

    bool preprocess(bool expanded);
    // Runs the iterations: modulations per tile, upscaling, colours per tile.
    bool compress();
    uint32_t getNumberOfIterations() const;
    uint32_t getModulationRecalculationInterval() const;
    void calculateModulations(const ZELTCCompressorBlock& block);
    void optimizeColours(const ZELTCCompressorBlock& block);
    void interpolateColoursAB();

private:
    struct TileRecord
    {
        ZELTCMultiThreadedCompressor* driver;
        ZELTCCompressorBlock block;
    };

    ZELTCCompressor* m_pCompressor;
    [[maybe_unused]] uint32_t m_uiNumTiles; // as requested; the split may use fewer
    std::vector<TileRecord> m_TileRecords;
};
} // namespace zeltexture

#endif
