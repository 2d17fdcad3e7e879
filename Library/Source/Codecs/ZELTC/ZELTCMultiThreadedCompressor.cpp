/*
 * Splits a compressor's grid of blocks into rectangular tiles and runs the compressor's passes
 * over them in plain loops. The constructor reads the grid size once and stores one record per
 * tile; compress() then walks the records twice per iteration, with one undivided interpolation
 * call between the walks. The other methods forward to the borrowed compressor, which must outlive
 * this object. compress() does not call preprocess(), so that step is left to the caller.
 */
#include "ZELTCMultiThreadedCompressor.h"

#include <cmath>

namespace zeltexture
{
std::vector<ZELTCMultiThreadedCompressor::ZELTCCompressorBlock>
ZELTCMultiThreadedCompressor::splitIntoTiles(uint32_t across, uint32_t down, uint32_t numTiles)
{
    std::vector<ZELTCCompressorBlock> tiles;
    // The root is cut to a whole number and gives the tiles per row; the division below gives the
    // rows. So 64 makes 8 by 8, while 12 makes 3 across and 4 down.
    const uint32_t side = numTiles ? (uint32_t)std::sqrt((double)(float)numTiles) : 0;
    if (side == 0 || across == 0 || down == 0)
        return tiles;
    const uint32_t rows = numTiles / side;
    // With fewer columns than tiles wanted, the split falls back to one tile across, not to one
    // per column. This keeps tileWidth at 1 or more.
    const uint32_t tilesAcross = side <= across ? side : 1;
    uint32_t tilesDown, tileHeight;
    if (rows > down)
    {
        tilesDown = 1;
        tileHeight = down;
    }
    else
    {
        tilesDown = rows;
        tileHeight = down / rows;
    }
    const uint32_t tileWidth = across / tilesAcross;
    tiles.reserve((size_t)tilesAcross * tilesDown);
    for (uint32_t t = 0; t < tilesDown; ++t)
        for (uint32_t u = 0; u < tilesAcross; ++u)
        {
            // The last tile of a row or column takes what the even split leaves.
            ZELTCCompressorBlock block;
            block.firstColumn = u * tileWidth;
            // For 10 columns in 3 tiles, tileWidth is 3 and the tiles cover 0-3, 3-6 and 6-10,
            // ends exclusive.
            block.endColumn = u + 1 == tilesAcross ? across : (u + 1) * tileWidth;
            block.firstRow = t * tileHeight;
            block.endRow = t + 1 == tilesDown ? down : (t + 1) * tileHeight;
            tiles.push_back(block);
        }
    return tiles;
}

ZELTCMultiThreadedCompressor::ZELTCMultiThreadedCompressor(ZELTCCompressor* compressor, uint32_t numTiles)
    : m_pCompressor(compressor), m_uiNumTiles(numTiles)
{
    // The split is fixed by the compressor's grid; work it out once here so
    // that compress() allocates nothing.
    for (const ZELTCCompressorBlock& block :
         splitIntoTiles(compressor->getBlocksAcross(), compressor->getBlocksDown(), numTiles))
        m_TileRecords.push_back({this, block});
}

ZELTCMultiThreadedCompressor::~ZELTCMultiThreadedCompressor() = default;

bool ZELTCMultiThreadedCompressor::preprocess(bool expanded)
{
    return m_pCompressor->preprocess(expanded);
}

bool ZELTCMultiThreadedCompressor::compress()
{
    const uint32_t iterations = getNumberOfIterations();
    for (uint32_t i = 0; i < iterations; ++i)
    {
        // Every tile's modulations are done before the interpolation, and that is done before the
        // first tile's colours are optimised. Merging the two tile loops would break this order.
        for (const TileRecord& tile : m_TileRecords)
            tile.driver->calculateModulations(tile.block);
        interpolateColoursAB();
        for (const TileRecord& tile : m_TileRecords)
            tile.driver->optimizeColours(tile.block);
    }
    return true;
}

uint32_t ZELTCMultiThreadedCompressor::getNumberOfIterations() const
{
    return m_pCompressor->getNumberOfIterations();
}

uint32_t ZELTCMultiThreadedCompressor::getModulationRecalculationInterval() const
{
    return m_pCompressor->getModulationRecalculationInterval();
}

void ZELTCMultiThreadedCompressor::calculateModulations(const ZELTCCompressorBlock& block)
{
    m_pCompressor->calculateModulations(block.firstColumn, block.endColumn, block.firstRow, block.endRow);
}

void ZELTCMultiThreadedCompressor::optimizeColours(const ZELTCCompressorBlock& block)
{
    m_pCompressor->optimizeColoursAB(block.firstColumn, block.endColumn, block.firstRow, block.endRow);
}

void ZELTCMultiThreadedCompressor::interpolateColoursAB()
{
    m_pCompressor->interpolateColoursAB();
}
} // namespace zeltexture
