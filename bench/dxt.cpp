// DXT1 of the 24 Kodak pictures, our encoder and stb_dxt (normal mode) side
// by side on one thread: Mpx/s and the mean RGB PSNR of our decoder's
// pictures. Also the small pixel codecs on 2048x2048; items are pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "1bppCodec.h"
#include "BCCodec.h"
#include "RGB9E5Codec.h"
#include "RGBGCodec.h"
#include "YUVCodec.h"

#if __has_include(<stb/stb_dxt.h>) && __has_include(<stb/stb_image.h>)
#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
// Set only when both headers exist, because stb_image also reads the pictures: without it neither
// Kodak benchmark can run, ours included.
#define HAVE_STB 1
#endif

using namespace zeltexture;

namespace
{
struct Picture
{
    uint32_t width = 0, height = 0;
    // Four bytes per pixel in rows without padding, so the size is width * height * 4; the block
    // copy and psnr index it on that basis.
    std::vector<uint8_t> rgba;
};

#ifdef HAVE_STB
// Loads the pictures on the first call and keeps them for the whole run, so file reading happens
// once and outside the timed loops.
const std::vector<Picture>& kodak()
{
    static const std::vector<Picture> pictures = [] {
        std::vector<Picture> out;
        for (int i = 1; i <= 24; ++i)
        {
            char name[64];
            snprintf(name, sizeof(name), "/kodak/kodim%02d.png", i);
            int w = 0, h = 0, n = 0;
            // The final 4 requests RGBA whatever the file holds; n receives the file's own channel
            // count and is not used.
            unsigned char* data = stbi_load((std::string(MIPFORGE_SHARED_DATA) + name).c_str(), &w, &h, &n, 4);
            // All or nothing: one unreadable picture gives an empty list, so a reported mean
            // always covers the full 24.
            if (!data)
                return std::vector<Picture>();
            Picture p;
            p.width = (uint32_t)w;
            p.height = (uint32_t)h;
            p.rgba.assign(data, data + (size_t)w * h * 4);
            stbi_image_free(data);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return pictures;
}

// Walks the 4x4 blocks row by row and writes 8 bytes for each. Width and height must be multiples
// of four, as every block copies four full rows of four pixels.
void stbCompress(const Picture& p, uint8_t* out)
{
    for (uint32_t by = 0; by < p.height; by += 4)
        for (uint32_t bx = 0; bx < p.width; bx += 4, out += 8)
        {
            // 16 pixels of 4 bytes, gathered from separate picture rows. With a width of 768, row
            // 1 of the block at bx 8, by 4 starts at byte (5 * 768 + 8) * 4 = 15392.
            unsigned char block[64];
            for (uint32_t y = 0; y < 4; ++y)
                memcpy(block + y * 16, &p.rgba[((size_t)(by + y) * p.width + bx) * 4], 16);
            stb_compress_dxt_block(out, block, 0, STB_DXT_NORMAL);
        }
}
#endif

void ourCompress(const Picture& p, uint8_t* out)
{
    DXTCompress(p.rgba.data(), out, p.width, p.height, 1);
}

// RGB PSNR of the blocks as our decoder reads them.
double psnr(const Picture& p, const std::vector<uint8_t>& blocks)
{
    std::vector<uint8_t> decoded(p.rgba.size());
    DXTDecompress(blocks.data(), decoded.data(), p.width, p.height, 1);
    double sum = 0;
    // Every fourth byte is alpha and is left out, which is why the mean below divides by three
    // samples per pixel.
    for (size_t i = 0; i < decoded.size(); ++i)
        if (i % 4 != 3)
        {
            const double d = (double)decoded[i] - p.rgba[i];
            sum += d * d;
        }
    const double mse = sum / ((double)p.width * p.height * 3);
    // An exact match would divide by zero, so it is reported as 99 dB. As a normal case, a mean
    // squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

template <typename Compress>
void runKodak(benchmark::State& state, Compress compress)
{
#ifdef HAVE_STB
    const std::vector<Picture>& pictures = kodak();
    if (pictures.empty())
    {
        state.SkipWithError("Kodak pictures not found");
        return;
    }
    std::vector<std::vector<uint8_t>> blocks;
    int64_t pixels = 0;
    for (const Picture& p : pictures)
    {
        // 8 bytes for 16 pixels is half a byte per pixel; a 256 x 256 picture takes 32768 bytes.
        // Allocating here keeps it out of the timing.
        blocks.emplace_back((size_t)p.width * p.height / 2);
        pixels += (int64_t)p.width * p.height;
    }
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
        {
            compress(pictures[i], blocks[i].data());
            // Makes the compiler treat the written blocks as observed, so the compression cannot
            // be dropped.
            benchmark::ClobberMemory();
        }
    // Quality is computed after the timed loop from the blocks of the last iteration, so decoding
    // does not slow the measured rate. The result is the mean of the pictures' dB values, not the
    // PSNR of their pooled error.
    double total = 0;
    for (size_t i = 0; i < pictures.size(); ++i)
        total += psnr(pictures[i], blocks[i]);
    state.counters["PSNR_dB"] = total / pictures.size();
    state.counters["Mpx/s"] = benchmark::Counter((double)pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * pixels);
#else
    (void)compress;
    state.SkipWithError("stb headers (libstb-dev) not installed");
#endif
}

void BM_DXT1_Kodak_Mipforge(benchmark::State& state)
{
    runKodak(state, ourCompress);
}

void BM_DXT1_Kodak_stb_dxt(benchmark::State& state)
{
#ifdef HAVE_STB
    runKodak(state, stbCompress);
#else
    // Only serves to reach the skip message: without the stb headers runKodak ignores its
    // compressor.
    runKodak(state, ourCompress);
#endif
}

// ---- small codecs on 2048x2048 ---------------------------------------------
const uint32_t kSide = 2048;

// Returns a shared buffer that grows but never shrinks, so it may be longer than asked for.
// Growing moves the storage, which invalidates iterators from earlier calls. The fixed seed
// refills it with the same sequence, making runs comparable.
const std::vector<uint8_t>& noise(size_t bytes)
{
    static std::vector<uint8_t> data;
    if (data.size() < bytes)
    {
        data.resize(bytes);
        uint32_t seed = 12345;
        for (uint8_t& b : data)
        {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, since the low bits of such a generator repeat after short
            // periods.
            b = (uint8_t)(seed >> 16);
        }
    }
    return data;
}

template <typename Codec>
void runSmall(benchmark::State& state, size_t inBytesPerPixel, size_t outBytesPerPixel, Codec codec)
{
    const size_t pixels = (size_t)kSide * kSide;
    // Copies exactly the needed length. Both noise calls ask for the same size, so whichever runs
    // first does any growing and the two iterators belong to the same storage.
    std::vector<uint8_t> in(noise(pixels * inBytesPerPixel).begin(), noise(pixels * inBytesPerPixel).begin() +
                                                                          pixels * inBytesPerPixel);
    std::vector<uint8_t> out(pixels * outBytesPerPixel + 16);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(codec(in.data(), out.data()));
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter((double)pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * (int64_t)pixels);
}

void BM_OneBPPCompress(benchmark::State& state)
{
    runSmall(state, 4, 1, [](const void* s, void* d) { return OneBPPCompress(s, d, kSide, kSide); });
}
void BM_OneBPPDecompress(benchmark::State& state)
{
    runSmall(state, 1, 4, [](const void* s, void* d) { return OneBPPDecompress(s, d, kSide, kSide); });
}
void BM_RGB9E5Compress(benchmark::State& state)
{
    // HDR-like values from 0 to 64.
    const size_t pixels = (size_t)kSide * kSide;
    const std::vector<uint8_t>& bytes = noise(pixels * 3);
    std::vector<float> in(pixels * 3);
    // Multiplying two bytes favours small values with a few large ones; the greatest is 255 * 255
    // / 1024, about 63.5. The modulo keeps the second index inside the data.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = bytes[i] * bytes[(i * 7) % in.size()] / 1024.0f;
    std::vector<uint8_t> out(pixels * 4);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(RGB9E5Compress(in.data(), out.data(), kSide, kSide));
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter((double)pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * (int64_t)pixels);
}
void BM_RGB9E5Decompress(benchmark::State& state)
{
    runSmall(state, 4, 12, [](const void* s, void* d) { return RGB9E5Decompress(s, d, kSide, kSide); });
}
void BM_RGBGCompress(benchmark::State& state)
{
    runSmall(state, 4, 2, [](const void* s, void* d) { return RGBGCompress(s, d, kSide, kSide, eZELTPF_RGBG8888); });
}
void BM_RGBGDecompress(benchmark::State& state)
{
    runSmall(state, 2, 4, [](const void* s, void* d) { return RGBGDecompress(s, d, kSide, kSide, eZELTPF_GRGB8888); });
}
void BM_YUVCompress(benchmark::State& state)
{
    runSmall(state, 4, 2, [](const void* s, void* d) { return YUVCompress(s, d, kSide, kSide, eZELTPF_UYVY); });
}
// Decodes noise and not the output of BM_YUVCompress, so the two need not use the same layout.
void BM_YUVDecompress(benchmark::State& state)
{
    runSmall(state, 2, 4, [](const void* s, void* d) { return YUVDecompress(s, d, kSide, kSide, eZELTPF_YUY2); });
}
} // namespace

BENCHMARK(BM_DXT1_Kodak_Mipforge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DXT1_Kodak_stb_dxt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBPPCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBPPDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGB9E5Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGB9E5Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBGCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBGDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YUVCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YUVDecompress)->Unit(benchmark::kMillisecond);
