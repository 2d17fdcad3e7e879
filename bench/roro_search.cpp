// ZELTC-I and ZELTC-II at 4 and 2 bpp and qualities 0-3 through the ZELTC
// entry (ZELTC-I quality 0 is the fast compressor, everything else the
// search), on four 512 x 512 Kodak centre crops, beside BC1 from libsquish's
// cluster fit when that library is installed. Items are pixels; psnr_mean is
// the mean RGB PSNR (dB) of the decoded crops. Run under "taskset -c 0" for
// one core. The search's progress marks are sent to /dev/null.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#if __has_include(<squish.h>)
#include <squish.h>
#define RORO_BENCH_HAVE_SQUISH 1
#endif

#include "ZELTCCodec.h"

#include "kodak_crops.h"

using namespace zeltexture;

namespace
{
// Times the compression of each crop and decodes it with the timer paused, so that the rate covers
// compression alone while the PSNR comes from the blocks just produced. Both benchmarks share one
// set of crops and skip themselves when it is empty. Source and decoded pictures are indexed
// alike, and the mean is worked out after the loop from the last pass.
const uint32_t kSide = 512;
const int kPictures[4] = {1, 3, 5, 23};

const std::vector<std::vector<uint8_t>>& crops()
{
    // Loaded on the first call only, which both benchmarks make before their timed loop, so
    // reading the pictures does not count towards a result.
    static const std::vector<std::vector<uint8_t>> c = benchcrops::loadKodakCrops(std::vector<int>(std::begin(kPictures), std::end(kPictures)), kSide);
    return c;
}

using benchcrops::rgbPSNR;

// Stdout to /dev/null while it lives.
class QuietStdout
{
public:
    QuietStdout()
    {
        // Text already buffered must go out first, or it would be flushed into /dev/null after the
        // switch.
        fflush(stdout);
        m_Saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
        {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout()
    {
        // Flushed while descriptor 1 still points at /dev/null; marks left in the buffer would
        // otherwise appear on the restored stdout.
        fflush(stdout);
        if (m_Saved >= 0)
        {
            dup2(m_Saved, 1);
            close(m_Saved);
        }
    }

private:
    int m_Saved = -1;
};

void zeltc(benchmark::State& state)
{
    const uint32_t version = (uint32_t)state.range(0);
    const bool twoBpp = state.range(1) == 2;
    const uint32_t quality = (uint32_t)state.range(2);
    const auto& pictures = crops();
    if (pictures.empty())
    {
        state.SkipWithError("no Kodak pictures (or no ImageMagick convert)");
        return;
    }
    // Bytes per crop: 512 x 512 / 4 = 65536 at 2 bpp and 512 x 512 / 2 = 131072 at 4 bpp. The
    // compressor's return value is checked against exactly this size.
    std::vector<uint8_t> blocks((size_t)kSide * kSide / (twoBpp ? 4 : 2));
    std::vector<std::vector<uint8_t>> decoded(pictures.size(), std::vector<uint8_t>((size_t)kSide * kSide * 4));
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
        {
            {
                // The inner scope restores stdout before the timer is paused, so the cost of
                // redirecting and restoring is part of the measured time.
                QuietStdout quiet;
                if (ZELTCCompress(pictures[i].data(), blocks.data(), kSide, kSide, false, twoBpp, version, quality) !=
                    blocks.size())
                {
                    state.SkipWithError("compression failed");
                    return;
                }
            }
            state.PauseTiming();
            ZELTCDecompress(blocks.data(), decoded[i].data(), kSide, kSide, twoBpp, version);
            state.ResumeTiming();
        }
    double psnr = 0.0;
    for (size_t i = 0; i < pictures.size(); ++i)
        psnr += rgbPSNR(pictures[i], decoded[i]);
    state.counters["psnr_mean"] = psnr / (double)pictures.size();
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)pictures.size() * kSide * kSide);
}

void bc1Squish(benchmark::State& state)
{
#ifdef RORO_BENCH_HAVE_SQUISH
    void* lib = dlopen("libsquish.so.0", RTLD_NOW);
    typedef void (*CompressFn)(const uint8_t*, int, int, void*, int, float*);
    typedef void (*DecompressFn)(uint8_t*, int, int, const void*, int);
    // Looked up by mangled C++ name, so the pointer types above have to match the parameters
    // encoded in it. A missing library or symbol leaves a null pointer, and the benchmark is
    // skipped below.
    CompressFn compress =
        lib ? reinterpret_cast<CompressFn>(dlsym(lib, "_ZN6squish13CompressImageEPKhiiPviPf")) : nullptr;
    DecompressFn decompress =
        lib ? reinterpret_cast<DecompressFn>(dlsym(lib, "_ZN6squish15DecompressImageEPhiiPKvi")) : nullptr;
    const auto& pictures = crops();
    if (!compress || !decompress || pictures.empty())
    {
        state.SkipWithError("no libsquish or no Kodak pictures");
        return;
    }
    const int flags = squish::kDxt1 | squish::kColourClusterFit;
    std::vector<uint8_t> blocks((size_t)kSide * kSide / 2);
    std::vector<std::vector<uint8_t>> decoded(pictures.size(), std::vector<uint8_t>((size_t)kSide * kSide * 4));
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
        {
            compress(pictures[i].data(), (int)kSide, (int)kSide, blocks.data(), flags, nullptr);
            state.PauseTiming();
            decompress(decoded[i].data(), (int)kSide, (int)kSide, blocks.data(), flags);
            state.ResumeTiming();
        }
    double psnr = 0.0;
    for (size_t i = 0; i < pictures.size(); ++i)
        psnr += rgbPSNR(pictures[i], decoded[i]);
    state.counters["psnr_mean"] = psnr / (double)pictures.size();
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)pictures.size() * kSide * kSide);
#else
    state.SkipWithError("built without libsquish (Debian libsquish-dev)");
#endif
}

void zeltcArgs(benchmark::internal::Benchmark* b)
{
    // 2 versions x 2 bit rates x 4 qualities = 16 runs. The order of the values must match the
    // range(0) to range(2) reads in zeltc and the names given at registration.
    for (int version : {0, 1})
        for (int bpp : {4, 2})
            for (int quality = 0; quality <= 3; ++quality)
                b->Args({version, bpp, quality});
}
} // namespace

BENCHMARK(bc1Squish)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(zeltc)->Apply(zeltcArgs)->ArgNames({"version", "bpp", "q"})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
