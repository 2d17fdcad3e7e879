// Transcode throughput on a 2048x2048 RGBA 8.8.8.8 texture; items are pixels.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ZELTranscode.h"

using namespace zeltexture;

namespace
{
// Each benchmark fixes one target format and hands it to run, which times Transcode on a fresh
// copy of a shared source texture. The source is built once, on first use, and stays const, so all
// the runs convert the same pixels.
const uint32_t kSide = 2048;

const CZELTexture& sourceTexture()
{
    static const CZELTexture texture = [] {
        CZELTextureHeader header(ZELStandard8PixelType.value, kSide, kSide);
        CZELTexture t(header);
        uint8_t* p = t.getDataPtr(0, 0, 0);
        uint32_t seed = 12345;
        for (size_t i = 0; i < t.getPixelDataSize(); ++i)
        {
            // A linear congruential generator with a fixed seed gives the same noise in every run;
            // its low bits repeat with short periods, so bits 16 to 23 are taken.
            seed = seed * 1103515245u + 12345u;
            p[i] = (uint8_t)(seed >> 16);
        }
        return t;
    }();
    return texture;
}

void run(benchmark::State& state, PixelType target, EZELTVariableType type, EZELTColourSpace space)
{
    const CZELTexture& source = sourceTexture();
    for (auto _ : state)
    {
        state.PauseTiming();
        // Transcode works on the texture it is given, so each pass needs an unconverted copy, made
        // with the timer paused.
        CZELTexture work(source);
        state.ResumeTiming();
        if (!Transcode(work, target, type, space, eZELTCFast, false))
            state.SkipWithError("Transcode failed");
        benchmark::DoNotOptimize(work.getDataPtr(0, 0, 0));
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kSide * kSide);
}

void BM_TranscodeTo565(benchmark::State& state)
{
    run(state, PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB);
}
void BM_TranscodeToHalfFloatRGBA(benchmark::State& state)
{
    run(state, ZELStandard16PixelType, eZELTVarTypeSignedFloat, eZELTCSpacelRGB);
}
void BM_TranscodeToL8(benchmark::State& state)
{
    run(state, PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB);
}
void BM_TranscodeLinearToSRGB(benchmark::State& state)
{
    // Keeps the source's pixel type; the other three runs ask for lRGB.
    run(state, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacesRGB);
}
} // namespace

BENCHMARK(BM_TranscodeTo565)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeToHalfFloatRGBA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeToL8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeLinearToSRGB)->Unit(benchmark::kMillisecond);
