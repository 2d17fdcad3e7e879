// ZELTC decoding throughput on a 2048x2048 surface; items are pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Codecs/ZELTC/ZELTCDecompressII.h"
#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"

namespace
{
// Measures two ways into the decoder on random block data: Decompress, writing to a bitmap
// allocated once outside the loop, and ZELTCDecompressVersion2, writing RGBA bytes to a plain
// buffer. The small BM_ functions only choose the path, version and bit rate. Both paths get
// identical blocks at a given bit rate, so their ZELTC-II figures can be set side by side.
const int kSide = 2048;

std::vector<uint8_t> randomBlocks(int bpp)
{
    // bpp / 8 bytes per pixel: 2048 x 2048 x 4 / 8 = 2097152 bytes at 4 bpp, 1048576 at 2 bpp.
    std::vector<uint8_t> data(static_cast<size_t>(kSide) * kSide * bpp / 8);
    // The fixed seed gives the same blocks in every run, so timings can be compared.
    std::mt19937 rng(7);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

// Decompress into a bitmap of the surface's size.
void decodeToBitmap(benchmark::State& state, int isII, int bpp, int linear)
{
    const std::vector<uint8_t> data = randomBlocks(bpp);
    BITMAP* bitmap = new_bitmap(kSide, kSide, 1, nullptr);
    for (auto _ : state)
    {
        Decompress(data.data(), 0, isII, 4, bpp, kSide, kSide, 1, linear, bitmap, 0);
        // Makes the compiler treat the decoded pixels as read, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    delete_bitmap(bitmap);
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_DecompressZeltc2_4bpp(benchmark::State& state)
{
    decodeToBitmap(state, 1, 4, 1);
}
void BM_DecompressZeltc2_2bpp(benchmark::State& state)
{
    decodeToBitmap(state, 1, 2, 1);
}
void BM_DecompressZeltc1_4bpp(benchmark::State& state)
{
    decodeToBitmap(state, 0, 4, 0);
}
void BM_DecompressZeltc1_2bpp(benchmark::State& state)
{
    decodeToBitmap(state, 0, 2, 0);
}

// The ZELTC-II entry: own column buffers, decode, RGBA copy-out.
void entryVersion2(benchmark::State& state, bool twoBpp)
{
    const std::vector<uint8_t> data = randomBlocks(twoBpp ? 2 : 4);
    std::vector<uint8_t> out(static_cast<size_t>(kSide) * kSide * 4);
    for (auto _ : state)
    {
        // A result of 0 is taken as a refusal and marks the benchmark as failed.
        if (ZELTCDecompressVersion2(data.data(), out.data(), kSide, kSide, twoBpp) == 0)
            state.SkipWithError("decode refused");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_EntryZeltc2_4bpp(benchmark::State& state)
{
    entryVersion2(state, false);
}
void BM_EntryZeltc2_2bpp(benchmark::State& state)
{
    entryVersion2(state, true);
}
} // namespace

BENCHMARK(BM_DecompressZeltc2_4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressZeltc2_2bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressZeltc1_4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressZeltc1_2bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryZeltc2_4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryZeltc2_2bpp)->Unit(benchmark::kMillisecond);
