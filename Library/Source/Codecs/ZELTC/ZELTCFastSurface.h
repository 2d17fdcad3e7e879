// The fast ZELTC-I compressor's whole-surface run as the entry functions use
// it (internal): the same bytes as the tiling driver over a compressor
// object, in fewer passes and on the library's worker threads.
//
// The driver's loop recalculates the modulations before it upscales, so the
// modulations of iteration k come from the colours of iteration k - 2 (the
// first two iterations see the preprocessing's colours and recompute the same
// modulations), while the colour step of iteration k sees the upscaling of
// the colours of iteration k - 1. Both read the upscaling of one colour
// generation, so one pass per iteration serves them: for every block it
// upscales the previous generation from the 3 x 3 neighbouring colours,
// fits the block's colours with the modulations it holds (writing them to
// the other generation), and then recalculates the modulations that the next
// iteration's fit will use. The first pass also recalculates them before its
// fit (the preprocessing's), the last one writes the blocks instead.
//
// Within a pass a block reads only the previous generation and writes only
// its own record, colours and output block, so the blocks run on worker
// threads in any order with the bytes of one thread (the driver's 64 tiles
// are one such order).
#ifndef ZELTCFASTSURFACE_H
#define ZELTCFASTSURFACE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ZELTCBlockData.h"
#include "ZELTCKernels.h"
#include "ZELTPixel.h"
#include "Tools/ZELTParallel.h"

namespace zeltexture
{
namespace zeltc_detail
{
// The entry functions' runs: preprocessing, then the iterations of the
// 64-tile driver, the blocks written at their Morton positions.
void compressSurface4bpp(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, bool expanded,
                         uint32_t iterations, ZELTCBlockData* output);
void compressSurface2bpp(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, uint32_t iterations,
                         ZELTCBlockData* output);

// One pass over a surface, shared by all its blocks.
template <class Record>
struct FusedPass
{
    const Pixel<uint8_t>* source;
    uint32_t width, across, down;
    const Pixel<uint8_t>* colourInA;
    const Pixel<uint8_t>* colourInB;
    Pixel<uint8_t>* colourOutA;
    Pixel<uint8_t>* colourOutB;
    Record* records;
    // Per block: whether the input generation's colours differ from the
    // generation before (changedIn) and the output's from the input's
    // (changedOut); whether the last pass changed the record.
    const uint8_t* changedIn;
    uint8_t* changedOut;
    uint8_t* recordChanged;
    bool evaluateFirst; // recalculate the modulations before the fit (and set up the record)
    bool fit;           // else the colours are copied unchanged
    bool evaluateAfter; // recalculate the modulations after the fit
    ZELTCBlockData* output; // when set, write the blocks at their Morton positions
};

ZELTC_INLINE bool neighbourhoodChanged(const uint8_t* changed, const Neighbourhood& n)
{
    unsigned any = 0;
    for (unsigned r = 0; r < 3; ++r)
        any |= changed[n.rows[r] + n.columns[0]] | changed[n.rows[r] + n.columns[1]] |
               changed[n.rows[r] + n.columns[2]];
    return any != 0;
}

ZELTC_INLINE bool samePixel(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b)
{
    return memcmp(a.channels, b.channels, 4) == 0;
}

// One block row of a pass for blocks of W x 4 pixels. Ops has
// reset(record), evaluate(P, A, B, record) (codes and mode from the block's
// source and upscaled elements), fit(P, A, B, record, colourA, colourB) and
// encode(record, modeBit) (the modulation word).
//
// A block whose 3 x 3 neighbourhood kept its colours from the generation
// before and whose record the last pass left as it was sees exactly the
// inputs of its previous fit, which gave the colours it has: it keeps them
// without upscaling, and its modulations stay as they are.
template <unsigned W, class Record, class Ops>
ZELTC_INLINE void fusedRowBody(const FusedPass<Record>& pass, uint32_t by, uint32_t firstColumn, uint32_t endColumn)
{
    for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
    {
        const size_t index = (size_t)by * pass.across + bx;
        const Neighbourhood n = neighbourhood(pass.across, pass.down, bx, by);
        Record& record = pass.records[index];
        Pixel<uint8_t> colourA = pass.colourInA[index], colourB = pass.colourInB[index];
        const bool inputsChanged = pass.evaluateFirst || neighbourhoodChanged(pass.changedIn, n);
        bool coloursChanged = false, recordChanged = false;
        if (inputsChanged || pass.recordChanged[index])
        {
            uint8_t P[16 * W], A[16 * W], B[16 * W];
            loadBlock<W>(pass.source, pass.width, bx, by, P);
            upscaleBlock<W>(pass.colourInA, n, A);
            upscaleBlock<W>(pass.colourInB, n, B);
            if (pass.evaluateFirst)
            {
                Ops::reset(record);
                Ops::evaluate(P, A, B, record);
            }
            if (pass.fit)
            {
                Ops::fit(P, A, B, record, colourA, colourB);
                coloursChanged =
                    !samePixel(colourA, pass.colourInA[index]) || !samePixel(colourB, pass.colourInB[index]);
            }
            if (pass.evaluateAfter && inputsChanged)
            {
                const Record before = record;
                Ops::evaluate(P, A, B, record);
                recordChanged = memcmp(&before, &record, sizeof(Record)) != 0;
            }
        }
        pass.colourOutA[index] = colourA;
        pass.colourOutB[index] = colourB;
        pass.changedOut[index] = coloursChanged;
        pass.recordChanged[index] = recordChanged;
        if (pass.output)
        {
            uint32_t modeBit = 0;
            ZELTCBlockData& block = pass.output[twiddleOffset(pass.across, pass.down, bx, by)];
            block.modulationData = Ops::encode(record, modeBit);
            block.colourData = modeBit;
            block.setColourA(colourA);
            block.setColourB(colourB);
        }
    }
}

// Blocks [firstColumn, endColumn) of block row by.
template <class Record>
using FusedRow = void (*)(const FusedPass<Record>& pass, uint32_t by, uint32_t firstColumn, uint32_t endColumn);

// Work arrays of one surface: two generations of colours A and B and the
// modulation records. One set is kept for the next call (calls may run at
// once: each takes the kept set or allocates its own), so repeated calls
// touch no fresh memory; sets above kKeptBytes are not kept.
template <class Record>
struct FusedWorkspace
{
    static constexpr size_t kKeptBytes = (size_t)16 << 20;

    size_t capacity = 0;
    std::unique_ptr<Pixel<uint8_t>[]> colours[2][2]; // [generation][A, B]
    std::unique_ptr<Record[]> records;
    std::unique_ptr<uint8_t[]> changed[2]; // [generation]
    std::unique_ptr<uint8_t[]> recordChanged;

    static size_t bytesFor(size_t blocks) { return blocks * (4 * sizeof(Pixel<uint8_t>) + sizeof(Record) + 3); }

    static std::mutex& keptLock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::unique_ptr<FusedWorkspace>& kept()
    {
        static std::unique_ptr<FusedWorkspace> workspace;
        return workspace;
    }

    // A set for at least blocks blocks; throws std::bad_alloc when there is
    // no memory.
    static std::unique_ptr<FusedWorkspace> take(size_t blocks)
    {
        {
            std::lock_guard<std::mutex> guard(keptLock());
            std::unique_ptr<FusedWorkspace>& slot = kept();
            if (slot && slot->capacity >= blocks)
                return std::move(slot);
        }
        std::unique_ptr<FusedWorkspace> workspace(new FusedWorkspace);
        for (auto& generation : workspace->colours)
            for (auto& colours : generation)
                colours.reset(new Pixel<uint8_t>[blocks]);
        workspace->records.reset(new Record[blocks]);
        for (auto& changed : workspace->changed)
            changed.reset(new uint8_t[blocks]);
        workspace->recordChanged.reset(new uint8_t[blocks]);
        workspace->capacity = blocks;
        return workspace;
    }

    static void give(std::unique_ptr<FusedWorkspace> workspace)
    {
        if (bytesFor(workspace->capacity) > kKeptBytes)
            return;
        std::lock_guard<std::mutex> guard(keptLock());
        std::unique_ptr<FusedWorkspace>& slot = kept();
        if (!slot || slot->capacity <= workspace->capacity)
            slot = std::move(workspace);
    }
};

// Compresses a surface of whole W x 4 blocks (at least one) with the given
// iterations: initial colours (expanded or not), then the fused passes.
template <class Record, unsigned W>
void compressSurface(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, bool expanded,
                     uint32_t iterations, ZELTCBlockData* output, FusedRow<Record> row)
{
    const uint32_t across = width / W, down = height / 4;
    const size_t blocks = (size_t)across * down;
    if (blocks == 0)
        return;
    std::unique_ptr<FusedWorkspace<Record>> workspace = FusedWorkspace<Record>::take(blocks);
    // Block rows in chunks, several per thread, taken by whichever thread is
    // free: later passes skip the blocks whose inputs kept still, so the work
    // per row is uneven.
    const uint64_t rowsPerChunk = std::max<uint64_t>(1, down / (8 * (uint64_t)ZELTGetThreadCount()));
    auto forEachRow = [&](auto&& visit) {
        ZELTParallelForChunks(down, rowsPerChunk, [&](uint64_t first, uint64_t end) {
            for (uint64_t by = first; by < end; ++by)
                visit((uint32_t)by, 0, across);
        });
    };

    Pixel<uint8_t>* colours[2][2] = {{workspace->colours[0][0].get(), workspace->colours[0][1].get()},
                                     {workspace->colours[1][0].get(), workspace->colours[1][1].get()}};
    forEachRow([&](uint32_t by, uint32_t firstColumn, uint32_t endColumn) {
        for (uint32_t bx = firstColumn; bx < endColumn; ++bx)
        {
            const size_t index = (size_t)by * across + bx;
            initialColours(source, width, height, W, 4, bx, by, expanded, colours[0][0][index],
                           colours[0][1][index]);
        }
    });

    const uint32_t passes = iterations ? iterations : 1;
    for (uint32_t k = 1; k <= passes; ++k)
    {
        FusedPass<Record> pass;
        pass.source = source;
        pass.width = width;
        pass.across = across;
        pass.down = down;
        pass.colourInA = colours[(k - 1) & 1][0];
        pass.colourInB = colours[(k - 1) & 1][1];
        pass.colourOutA = colours[k & 1][0];
        pass.colourOutB = colours[k & 1][1];
        pass.records = workspace->records.get();
        pass.changedIn = workspace->changed[(k - 1) & 1].get();
        pass.changedOut = workspace->changed[k & 1].get();
        pass.recordChanged = workspace->recordChanged.get();
        pass.evaluateFirst = k == 1;
        pass.fit = iterations > 0;
        pass.evaluateAfter = k >= 2 && k < iterations;
        pass.output = k == passes ? output : nullptr;
        forEachRow([&](uint32_t by, uint32_t firstColumn, uint32_t endColumn) {
            row(pass, by, firstColumn, endColumn);
        });
    }
    FusedWorkspace<Record>::give(std::move(workspace));
}
} // namespace zeltc_detail
} // namespace zeltexture

#endif
