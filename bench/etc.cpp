// ETC codec throughput on the Kodak pictures, next to libETC1's encoder.
// Items are pixels. libpng (to read the pictures) and libETC1 are loaded at
// run time, so the benchmark builds without them; what is missing is skipped.
// BM_KodakPSNR reports the mean RGB PSNR of the fast qualities (and of
// libETC1) over the pictures as counters.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ETCCodec.h"

using namespace zeltexture;

namespace
{
// Pixels are three bytes each in rows without padding; the crop, the encoders' strides and psnr
// all rely on this.
struct Picture
{
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// libpng's simplified reading interface, looked up at run time.
struct PngReader
{
    // dlsym checks no types, so these signatures have to agree with libpng's own declarations. A
    // null pointer means that the library or the symbol was not found, and read then returns
    // false.
    int (*begin)(png_imagep, const char*) = nullptr;
    int (*finish)(png_imagep, png_const_colorp, void*, png_int_32, void*) = nullptr;
    PngReader()
    {
        // The handle is never closed, because the two function pointers are valid only while the
        // library stays loaded.
        void* lib = dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return;
        begin = reinterpret_cast<decltype(begin)>(dlsym(lib, "png_image_begin_read_from_file"));
        finish = reinterpret_cast<decltype(finish)>(dlsym(lib, "png_image_finish_read"));
    }
    bool read(const std::string& path, Picture& picture) const
    {
        if (!begin || !finish)
            return false;
        png_image image;
        // The simplified interface requires a zeroed structure with its version filled in before
        // the first call.
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!begin(&image, path.c_str()))
            return false;
        // Set after begin, which stores the file's own format here, and before PNG_IMAGE_SIZE,
        // which computes the buffer size from it. This is what makes libpng convert to 8-bit RGB.
        image.format = PNG_FORMAT_RGB;
        picture.width = image.width;
        picture.height = image.height;
        picture.rgb.resize(PNG_IMAGE_SIZE(image));
        // No background colour is given, and a row stride of 0 means rows without gaps.
        return finish(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
    }
};

// Reads the pictures once, on first use. Unlike an all-or-nothing load, a picture that fails is
// simply left out, so the list may be short, and it is empty when libpng is absent. Callers test
// for empty before they use it.
const std::vector<Picture>& kodak()
{
    static const std::vector<Picture> pictures = [] {
        std::vector<Picture> all;
        const PngReader reader;
        for (int i = 1; i <= 24; ++i)
        {
            char name[64];
            snprintf(name, sizeof name, "/kodak/kodim%02d.png", i);
            Picture p;
            if (reader.read(std::string(MIPFORGE_SHARED_DATA) + name, p))
                all.push_back(std::move(p));
        }
        return all;
    }();
    return pictures;
}

// The centre 256 x 256 of the first picture, for the slow searches.
const std::vector<Picture>& kodakCrop()
{
    static const std::vector<Picture> crops = [] {
        std::vector<Picture> all;
        for (const Picture& p : kodak())
        {
            // Stops after one crop; with no pictures the loop does not run and the list stays
            // empty, which compress reports as a skip.
            if (!all.empty())
                break;
            Picture c;
            c.width = c.height = 256;
            c.rgb.resize(256 * 256 * 3);
            // Centres the crop: a 768 x 512 picture gives x0 = 256 and y0 = 128. Both sides must
            // be at least 256, as the subtraction is unsigned.
            const uint32_t x0 = (p.width - 256) / 2, y0 = (p.height - 256) / 2;
            for (uint32_t y = 0; y < 256; ++y)
                memcpy(&c.rgb[y * 256 * 3], &p.rgb[((y0 + y) * p.width + x0) * 3], 256 * 3);
            all.push_back(std::move(c));
        }
        return all;
    }();
    return crops;
}

using Etc1Encode = int (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*);

// Looks the encoder up once and remembers the answer, including a null one, so callers must check
// the pointer before calling.
Etc1Encode libETC1()
{
    static const Etc1Encode encode = [] {
        // Names are tried in order, and the first library that opens decides the result, even if
        // it lacks the symbol. The library stays open because the returned pointer refers into it.
        for (const char* name : {"libETC1.so.0", "libETC1.so", "/usr/lib/x86_64-linux-gnu/android/libETC1.so.0",
                                 "/usr/lib/x86_64-linux-gnu/android/libETC1.so", "/usr/lib/android/libETC1.so.0"})
            if (void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))
                return reinterpret_cast<Etc1Encode>(dlsym(lib, "etc1_encode_image"));
        return Etc1Encode(nullptr);
    }();
    return encode;
}

// One channel layout per format, filled from the picture's RGB.
std::vector<uint8_t> inputFor(const Picture& p, uint32_t format)
{
    const size_t n = (size_t)p.width * p.height;
    if (format == eZELTPF_ETC1)
        return p.rgb;
    std::vector<uint8_t> out;
    if (format == eZELTPF_EAC_R11 || format == eZELTPF_EAC_RG11)
    {
        const int channels = format == eZELTPF_EAC_R11 ? 1 : 2;
        out.resize(n * channels * 2);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
            {
                // Multiplying by 257 repeats the byte in both halves and stretches 0..255 over the
                // full 16 bits: 128 becomes 0x8080 and 255 becomes 65535. R11 takes the red
                // channel, RG11 red and green.
                const uint16_t v = (uint16_t)(p.rgb[3 * i + c] * 257);
                memcpy(&out[(i * channels + c) * 2], &v, 2);
            }
        return out;
    }
    out.resize(n * 4);
    for (size_t i = 0; i < n; ++i)
    {
        memcpy(&out[4 * i], &p.rgb[3 * i], 3);
        out[4 * i + 3] = p.rgb[3 * i + 1];
    }
    return out;
}

// Prepares all inputs and output buffers first, so the timed loop contains nothing but the encoder
// calls.
void compress(benchmark::State& state, const std::vector<Picture>& pictures, uint32_t format, int quality)
{
    if (pictures.empty())
    {
        state.SkipWithError("Kodak pictures absent");
        return;
    }
    std::vector<std::vector<uint8_t>> inputs, outputs;
    int64_t pixels = 0;
    for (const Picture& p : pictures)
    {
        inputs.push_back(inputFor(p, format));
        // Called with null pointers, ETCCompress yields the number of bytes needed, which becomes
        // the vector's size.
        outputs.emplace_back(ETCCompress(nullptr, nullptr, p.width, p.height, quality, format, false, false));
        pixels += (int64_t)p.width * p.height;
    }
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
            if (!ETCCompress(inputs[i].data(), outputs[i].data(), pictures[i].width, pictures[i].height, quality,
                             format, false, false))
                state.SkipWithError("ETCCompress refused");
    state.SetItemsProcessed(state.iterations() * pixels);
}

void decompress(benchmark::State& state, uint32_t format)
{
    const std::vector<Picture>& pictures = kodak();
    if (pictures.empty())
    {
        state.SkipWithError("Kodak pictures absent");
        return;
    }
    std::vector<std::vector<uint8_t>> blocks, outputs;
    int64_t pixels = 0;
    for (const Picture& p : pictures)
    {
        // Any bytes are valid blocks; the picture's bytes stand in for them.
        blocks.emplace_back(ETCCompress(nullptr, nullptr, p.width, p.height, 0, format, false, false));
        // The modulo repeats the picture's bytes if the blocks need more than it has, so the index
        // stays in range for every format.
        for (size_t i = 0; i < blocks.back().size(); ++i)
            blocks.back()[i] = p.rgb[i % p.rgb.size()];
        // The same kind of size query as for the blocks, here for the decoded picture.
        outputs.emplace_back(ETCDecompress(nullptr, nullptr, p.width, p.height, format, false, false));
        pixels += (int64_t)p.width * p.height;
    }
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
            ETCDecompress(blocks[i].data(), outputs[i].data(), pictures[i].width, pictures[i].height, format, false,
                          false);
    state.SetItemsProcessed(state.iterations() * pixels);
}

void BM_ETC1Fast(benchmark::State& s) { compress(s, kodak(), eZELTPF_ETC1, 0); }
void BM_ETC1FastPerceptual(benchmark::State& s) { compress(s, kodak(), eZELTPF_ETC1, 1); }
// Qualities 2 and 3 get only the single crop of 65,536 pixels, whereas 0 and 1 run over whole
// pictures. Throughput per pixel can still be compared, though the picture content differs.
void BM_ETC1Slow256(benchmark::State& s) { compress(s, kodakCrop(), eZELTPF_ETC1, 2); }
void BM_ETC1SlowPerceptual256(benchmark::State& s) { compress(s, kodakCrop(), eZELTPF_ETC1, 3); }
void BM_EACR11_256(benchmark::State& s) { compress(s, kodakCrop(), eZELTPF_EAC_R11, 0); }
void BM_EACRG11_256(benchmark::State& s) { compress(s, kodakCrop(), eZELTPF_EAC_RG11, 0); }

void BM_LibETC1Encode(benchmark::State& state)
{
    const Etc1Encode encode = libETC1();
    const std::vector<Picture>& pictures = kodak();
    if (!encode || pictures.empty())
    {
        // The encoder is tested first, so if both are missing the message names libETC1.
        state.SkipWithError(encode ? "Kodak pictures absent" : "libETC1 absent");
        return;
    }
    std::vector<std::vector<uint8_t>> outputs;
    int64_t pixels = 0;
    for (const Picture& p : pictures)
    {
        // Rounds each side up to whole 4x4 blocks of 8 bytes: 768 x 512 gives 192 * 128 * 8 =
        // 196,608 bytes, and a side of 5 pixels would count as 2 blocks.
        outputs.emplace_back((size_t)((p.width + 3) / 4) * ((p.height + 3) / 4) * 8);
        pixels += (int64_t)p.width * p.height;
    }
    // The 3 is the number of bytes per pixel, and the stride of width * 3 matches the unpadded
    // rows of Picture.
    for (auto _ : state)
        for (size_t i = 0; i < pictures.size(); ++i)
            encode(pictures[i].rgb.data(), pictures[i].width, pictures[i].height, 3, pictures[i].width * 3,
                   outputs[i].data());
    state.SetItemsProcessed(state.iterations() * pixels);
}

// There is no alpha here, so every byte counts. Both buffers must be equally long, as only the
// size of p.rgb bounds the loop.
double psnr(const Picture& p, const std::vector<uint8_t>& decoded)
{
    double sum = 0;
    for (size_t i = 0; i < p.rgb.size(); ++i)
    {
        const double d = (double)p.rgb[i] - decoded[i];
        sum += d * d;
    }
    const double mse = sum / (double)p.rgb.size();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

void BM_KodakPSNR(benchmark::State& state)
{
    const std::vector<Picture>& pictures = kodak();
    if (pictures.empty())
    {
        state.SkipWithError("Kodak pictures absent");
        return;
    }
    double fast = 0, perceptual = 0, lib = 0;
    for (auto _ : state)
    {
        // Cleared in each iteration so that the sums cover one pass over the pictures, whatever
        // the iteration count.
        fast = perceptual = lib = 0;
        for (const Picture& p : pictures)
        {
            // Sized once at quality 0 and reused for both qualities and for libETC1; every encoder
            // overwrites the blocks of the one before, so decoding has to follow each of them
            // directly.
            std::vector<uint8_t> blocks(ETCCompress(nullptr, nullptr, p.width, p.height, 0, eZELTPF_ETC1, false, false));
            std::vector<uint8_t> decoded(p.rgb.size());
            // q is the quality passed to the encoder: 0 adds to fast, 1 to perceptual.
            for (int q = 0; q < 2; ++q)
            {
                ETCCompress(p.rgb.data(), blocks.data(), p.width, p.height, q, eZELTPF_ETC1, false, false);
                ETCDecompress(blocks.data(), decoded.data(), p.width, p.height, eZELTPF_ETC1, false, false);
                (q ? perceptual : fast) += psnr(p, decoded);
            }
            if (const Etc1Encode encode = libETC1())
            {
                encode(p.rgb.data(), p.width, p.height, 3, p.width * 3, blocks.data());
                // Decoded with our decoder as well, so the difference between the figures comes
                // from the encoders alone.
                ETCDecompress(blocks.data(), decoded.data(), p.width, p.height, eZELTPF_ETC1, false, false);
                lib += psnr(p, decoded);
            }
        }
    }
    // Cannot be zero, as an empty list has returned above. Without libETC1 its sum stays 0 and the
    // counter shows 0 dB, which means absent and not bad quality.
    const double n = (double)pictures.size();
    state.counters["psnr_etcfast_dB"] = fast / n;
    state.counters["psnr_etcfastperceptual_dB"] = perceptual / n;
    state.counters["psnr_libETC1_dB"] = lib / n;
}

void BM_DecompressETC1(benchmark::State& s) { decompress(s, eZELTPF_ETC1); }
void BM_DecompressETC2RGB(benchmark::State& s) { decompress(s, eZELTPF_ETC2_RGB); }
void BM_DecompressETC2RGBA(benchmark::State& s) { decompress(s, eZELTPF_ETC2_RGBA); }
void BM_DecompressETC2RGBA1(benchmark::State& s) { decompress(s, eZELTPF_ETC2_RGB_A1); }
void BM_DecompressEACR11(benchmark::State& s) { decompress(s, eZELTPF_EAC_R11); }
void BM_DecompressEACRG11(benchmark::State& s) { decompress(s, eZELTPF_EAC_RG11); }
} // namespace

// UseRealTime bases the rates on wall-clock time, so any work a codec hands to other threads is
// still counted.
BENCHMARK(BM_ETC1Fast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibETC1Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ETC1FastPerceptual)->Unit(benchmark::kMillisecond)->UseRealTime();
// Fixed at a single iteration, so the library does not repeat the slow search to find a suitable
// count. The figure is therefore one sample and varies more from run to run.
BENCHMARK(BM_ETC1Slow256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ETC1SlowPerceptual256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EACR11_256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EACRG11_256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DecompressETC1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressETC2RGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressETC2RGBA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressETC2RGBA1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressEACR11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressEACRG11)->Unit(benchmark::kMillisecond)->UseRealTime();
// One pass is enough because the counters are the result; the time shown mixes encoding, decoding
// and the error sums and says nothing about codec speed.
BENCHMARK(BM_KodakPSNR)->Unit(benchmark::kMillisecond)->Iterations(1);
