// Fast ZELTC-I compressor at quality 0 (4 and 2 bpp) and the reference decoder
// on the 512 x 512 centre crops of the Kodak pictures, one thread. Items are
// pixels; the counter psnr_mean is the mean RGB PSNR (dB) of the decoded
// pictures. The crops are read through ImageMagick's "convert".
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ZELTCCodec.h"
#include "ZELTDecompress.h"

using namespace zeltexture;

namespace
{
const uint32_t kSide = 512;

std::vector<std::vector<uint8_t>> loadCrops()
{
    std::vector<std::vector<uint8_t>> crops;
    for (int n = 1; n <= 24; ++n)
    {
        char path[512];
        snprintf(path, sizeof(path), "%s/kodak/kodim%02d.png", MIPFORGE_SHARED_DATA, n);
        if (FILE* f = fopen(path, "rb"))
            fclose(f);
        else
            continue;
        const std::string command = std::string("convert '") + path +
                                    "' -gravity center -crop 512x512+0+0 +repage -depth 8 rgba:- 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            continue;
        std::vector<uint8_t> pixels((size_t)kSide * kSide * 4);
        const size_t got = fread(pixels.data(), 1, pixels.size(), pipe);
        if (pclose(pipe) == 0 && got == pixels.size())
            crops.push_back(std::move(pixels));
    }
    return crops;
}

const std::vector<std::vector<uint8_t>>& crops()
{
    static const std::vector<std::vector<uint8_t>> c = loadCrops();
    return c;
}

double rgbPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
        {
            const double d = (double)a[i + c] - (double)b[i + c];
            sum += d * d;
        }
    const double mse = sum / ((double)a.size() / 4 * 3);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void compress(benchmark::State& state, bool twoBpp)
{
    const auto& pictures = crops();
    if (pictures.empty())
    {
        state.SkipWithError("no Kodak pictures (or no ImageMagick convert)");
        return;
    }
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

BENCHMARK(BM_ZELTCCompressFast4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTCCompressFast2bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTDecompressZELTC4bpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZELTDecompressZELTC2bpp)->Unit(benchmark::kMillisecond);
