// Resampling throughput: Resize with each filter from 2048x2048 to half and
// double size, and a full MIP chain of a 2048x2048 RGBA8 texture. The
// StretchImage figures time the resampling kernel alone into a buffer that
// is already allocated and mapped; Resize adds the new texture's allocation
// and the copy into the caller's texture.
#include <benchmark/benchmark.h>

#include <vector>

#include "ZELTKernels.h"
#include "ZELTextureUtilities.h"

using namespace zeltexture;

static CZELTexture MakeSource()
{
    CZELTextureHeader header(ZELStandard8PixelType.value, 2048, 2048);
    CZELTexture texture(header, nullptr);
    uint8_t* data = texture.getDataPtr(0, 0, 0);
    for (size_t i = 0; i < texture.getPixelDataSize(); ++i)
        data[i] = (uint8_t)((i * 2654435761u) >> 13);
    return texture;
}

static void BM_Resize(benchmark::State& state)
{
    const CZELTexture source = MakeSource();
    const EResizeMode mode = (EResizeMode)state.range(0);
    const uint32_t size = (uint32_t)state.range(1);
    for (auto _ : state)
    {
        state.PauseTiming();
        CZELTexture texture(source);
        state.ResumeTiming();
        if (!Resize(texture, size, size, 1, mode))
            state.SkipWithError("Resize failed");
        benchmark::DoNotOptimize(texture.getDataPtr(0, 0, 0));
    }
    // Destination pixels per second.
    state.counters["Mpixels/s"] =
        benchmark::Counter((double)size * size * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resize)
    ->ArgNames({"mode", "size"})
    ->ArgsProduct({{eResizeNearest, eResizeLinear, eResizeCubic}, {1024, 4096}})
    ->Unit(benchmark::kMillisecond);

static void BM_GenerateMIPMaps(benchmark::State& state)
{
    const CZELTexture source = MakeSource();
    const EResizeMode mode = (EResizeMode)state.range(0);
    uint64_t pixels = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CZELTexture texture(source);
        state.ResumeTiming();
        if (!GenerateMIPMaps(texture, mode, 0xFFFFFFFFu))
            state.SkipWithError("GenerateMIPMaps failed");
        pixels = texture.getTextureSize(-1, true, true) - 2048ull * 2048;
        benchmark::DoNotOptimize(texture.getDataPtr(0, 0, 0));
    }
    // Pixels written below level 0 per second.
    state.counters["Mpixels/s"] =
        benchmark::Counter((double)pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateMIPMaps)
    ->ArgName("mode")
    ->Arg(eResizeNearest)
    ->Arg(eResizeLinear)
    ->Arg(eResizeCubic)
    ->Unit(benchmark::kMillisecond);

static void BM_StretchImage(benchmark::State& state)
{
    const CZELTexture source = MakeSource();
    const EResizeMode mode = (EResizeMode)state.range(0);
    const uint32_t size = (uint32_t)state.range(1);
    std::vector<Pixel<uint8_t>> destination((size_t)size * size);
    const Pixel<uint8_t>* pixels = reinterpret_cast<const Pixel<uint8_t>*>(source.getDataPtr(0, 0, 0));
    for (auto _ : state)
    {
        StretchImage(pixels, destination.data(), 2048, 2048, 1, size, size, 1, mode);
        benchmark::DoNotOptimize(destination.data());
    }
    state.counters["Mpixels/s"] =
        benchmark::Counter((double)size * size * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StretchImage)
    ->ArgNames({"mode", "size"})
    ->ArgsProduct({{eResizeNearest, eResizeLinear, eResizeCubic}, {1024, 4096}})
    ->Unit(benchmark::kMillisecond);
