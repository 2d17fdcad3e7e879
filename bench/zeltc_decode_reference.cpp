// ZELTC-I reference decoding throughput on a 2048x2048 surface; items are pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Tools/ZELTDecompress.h"

namespace
{
// Times ZELTDecompressZELTC on random block data at two bit rates, with input and output buffers
// allocated before the loop. Side, seed and fill match bench/zeltc_decode.cpp, so both decode
// identical bytes at a given bit rate.
const int kSide = 2048;

void reference(benchmark::State& state, int bpp)
{
    std::vector<uint8_t> data(static_cast<size_t>(kSide) * kSide * bpp / 8);
    std::mt19937 rng(7);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(static_cast<size_t>(kSide) * kSide * 4);
    for (auto _ : state)
    {
        // The second argument is a 2 bpp flag, not the bit rate: bpp 2 passes 1, bpp 4 passes 0.
        if (ZELTDecompressZELTC(data.data(), bpp == 2 ? 1 : 0, kSide, kSide, out.data()) == 0)
            state.SkipWithError("decode refused");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_ReferenceZeltc1_4bpp(benchmark::State& state)
{
    reference(state, 4);
}
void BM_ReferenceZeltc1_2bpp(benchmark::State& state)
{
    reference(state, 2);
}
} // namespace

BENCHMARK(BM_ReferenceZeltc1_4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceZeltc1_2bpp)->Unit(benchmark::kMillisecond);
