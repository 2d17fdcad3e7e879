// Fast ZELTC-I compressor at quality 0 (4 and 2 bpp) and the reference decoder
// on the 512 x 512 centre crops of the Kodak pictures. The compressor runs
// with the library's thread count set to the argument "threads" (1 and 8);
// the decoder runs on one thread. Items are pixels; the counter psnr_mean is
// the mean RGB PSNR (dB) of the decoded pictures. The crops are read through
// ImageMagick's "convert". bench/zeltc_fast_compare.sh runs an older build's
// benchmark beside this one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ZELTCCodec.h"
#include "Tools/ZELTDecompress.h"
#include "ZELTThreads.h"

#include "kodak_crops.h"

using namespace zeltexture;

namespace
{
const uint32_t kSide = 512;

const std::vector<std::vector<uint8_t>>& crops()
{
    static const std::vector<std::vector<uint8_t>> c = benchcrops::loadKodakCrops([] { std::vector<int> all; for (int n = 1; n <= 24; ++n) all.push_back(n); return all; }(), kSide);
    return c;
}

using benchcrops::rgbPSNR;

void compress(benchmark::State& state, bool twoBpp)
{
    const auto& pictures = crops();
    if (pictures.empty())
    {
        state.SkipWithError("no Kodak pictures (or no ImageMagick convert)");
        return;
    }
    const unsigned savedThreads = ZELTGetThreadCount();
    ZELTSetThreadCount((unsigned)state.range(0));
    std::vector<uint8_t> blocks((size_t)kSide * kSide);
    for (auto _ : state)
        for (const auto& p : pictures)
        {
            if (!ZELTCCompress(p.data(), blocks.data(), kSide, kSide, true, twoBpp, 0, 0))
                state.SkipWithError("ZELTCCompress refused");
            benchmark::DoNotOptimize(blocks.data());
        }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)pictures.size() * kSide * kSide);

    double total = 0.0;
    std::vector<uint8_t> decoded((size_t)kSide * kSide * 4);
    for (const auto& p : pictures)
    {
        ZELTCCompress(p.data(), blocks.data(), kSide, kSide, true, twoBpp, 0, 0);
        ZELTDecompressZELTC(blocks.data(), twoBpp ? 1 : 0, kSide, kSide, decoded.data());
        total += rgbPSNR(p, decoded);
    }
    state.counters["psnr_mean"] = total / (double)pictures.size();
    ZELTSetThreadCount(savedThreads);
}

void decompress(benchmark::State& state, bool twoBpp)
{
    const auto& pictures = crops();
    if (pictures.empty())
    {
        state.SkipWithError("no Kodak pictures (or no ImageMagick convert)");
        return;
    }
    std::vector<uint8_t> blocks((size_t)kSide * kSide);
    ZELTCCompress(pictures[0].data(), blocks.data(), kSide, kSide, true, twoBpp, 0, 0);
    std::vector<uint8_t> decoded((size_t)kSide * kSide * 4);
    for (auto _ : state)
    {
        ZELTDecompressZELTC(blocks.data(), twoBpp ? 1 : 0, kSide, kSide, decoded.data());
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kSide * kSide);
}

void BM_ZELTCCompressFast4bpp(benchmark::State& state) { compress(state, false); }
void BM_ZELTCCompressFast2bpp(benchmark::State& state) { compress(state, true); }
void BM_ZELTDecompressZELTC4bpp(benchmark::State& state) { decompress(state, false); }
void BM_ZELTDecompressZELTC2bpp(benchmark::State& state) { decompress(state, true); }
} // namespace

BENCHMARK(BM_ZELTCCompressFast4bpp)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTCCompressFast2bpp)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTDecompressZELTC4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTDecompressZELTC2bpp)->Unit(benchmark::kMillisecond);
