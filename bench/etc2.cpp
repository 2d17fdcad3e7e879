// ETCCompress throughput for ETC2 RGB, RGBA and RGB A1 at each quality, in
// Mpx/s: fast qualities on a 512x512 picture, exhaustive ones on a 128x128
// crop of it. The picture mixes smooth gradients, edges, texture and an
// alpha channel with soft and hard edges.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ETCCodec.h"
#include "ZELTextureDefines.h"

using namespace zeltexture;

namespace
{
// Registers one benchmark per format and quality pair during static initialisation; each later
// prepares its pixels and buffers before the loop, so that only the compress calls are timed. The
// source picture comes from fixed formulas and a fixed seed, so results from different runs
// compare the same pixels. It is built once and shared by all the benchmarks.
std::vector<uint8_t> makePicture(uint32_t side)
{
    std::vector<uint8_t> p(static_cast<size_t>(side) * side * 4);
    uint32_t seed = 2024;
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
        {
            seed = seed * 1103515245u + 12345u;
            // The high bits are used because the low bits of this generator repeat quickly; the
            // result lies in -8..8.
            const int noise = static_cast<int>((seed >> 16) % 17) - 8;
            const double fx = x / double(side), fy = y / double(side);
            int r = static_cast<int>(128 + 100 * std::sin(6.0 * fx + 2.0 * fy)) + noise;
            int g = static_cast<int>(90 + 150 * fy) + ((x / 37 + y / 23) % 2 ? 40 : 0) + noise / 2;
            // Unsigned differences may wrap, but their squares are still right modulo 2^32: for
            // side 512, x = 0 gives 256 squared, 65536. The disc's radius is side / 4.
            int b = static_cast<int>(200 * fx * fy) + ((x - side / 2) * (x - side / 2) + (y - side / 3) * (y - side / 3) <
                                                               side * side / 16
                                                           ? 50
                                                           : 0);
            // The product of cosine and sine stays within -1..1, so alpha stays within 0..255 and
            // needs no clamp.
            int a = static_cast<int>(255 * (0.5 + 0.5 * std::cos(9.0 * fx) * std::sin(7.0 * fy)));
            uint8_t* q = &p[(static_cast<size_t>(y) * side + x) * 4];
            q[0] = static_cast<uint8_t>(std::min(255, std::max(0, r)));
            q[1] = static_cast<uint8_t>(std::min(255, std::max(0, g)));
            q[2] = static_cast<uint8_t>(std::min(255, std::max(0, b)));
            q[3] = static_cast<uint8_t>(a);
        }
    return p;
}

void run(benchmark::State& state, uint32_t format, int quality)
{
    const uint32_t side = quality >= 2 ? 128 : 512;
    static const std::vector<uint8_t> big = makePicture(512);
    std::vector<uint8_t> source(static_cast<size_t>(side) * side * 4);
    for (uint32_t y = 0; y < side; ++y)
        std::copy_n(&big[(static_cast<size_t>(y + 64) * 512 + 64) * 4], side * 4, &source[static_cast<size_t>(y) * side * 4]);
    // One byte per pixel fits the largest format, RGBA, at 16 bytes per 4x4 block; the other two
    // need half.
    std::vector<uint8_t> out(static_cast<size_t>(side) * side);
    for (auto _ : state)
    {
        if (ETCCompress(source.data(), out.data(), side, side, quality, format, false, false) == 0)
            state.SkipWithError("ETCCompress refused");
        benchmark::DoNotOptimize(out.data());
    }
    const double pixels = static_cast<double>(side) * side;
    // The library multiplies this by the iterations and divides by the time: 0.262 Mpx in 10 ms
    // reads as 26.2.
    state.counters["Mpx/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void registerAll()
{
    struct Format
    {
        const char* name;
        uint32_t value;
    };
    const Format formats[] = {{"ETC2_RGB", eZELTPF_ETC2_RGB}, {"ETC2_RGBA", eZELTPF_ETC2_RGBA},
                              {"ETC2_RGB_A1", eZELTPF_ETC2_RGB_A1}};
    // The index is the quality number passed to ETCCompress, so the order matters.
    const char* qualities[] = {"etcfast", "etcfastperceptual", "etcslow", "etcslowperceptual"};
    for (const Format& f : formats)
        for (int q = 0; q < 4; ++q)
        {
            std::string name = std::string("BM_ETCCompress/") + f.name + "/" + qualities[q];
            // Captured by copy, since the array and the loop variables are gone when the benchmark
            // runs.
            auto* b = benchmark::RegisterBenchmark(name.c_str(), [f, q](benchmark::State& s) { run(s, f.value, q); });
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (q >= 2)
                b->Iterations(1);
        }
}

const int kRegistered = (registerAll(), 0);
} // namespace
