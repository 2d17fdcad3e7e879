// Centre crops of the Kodak pictures (read through ImageMagick) and the RGB
// PSNR the codec benchmarks report.
#ifndef BENCH_KODAK_CROPS_H
#define BENCH_KODAK_CROPS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchcrops
{
// RGBA 8.8.8.8 crops of side x side pixels of the numbered pictures that are present.
inline std::vector<std::vector<uint8_t>> loadKodakCrops(const std::vector<int>& pictures, uint32_t side)
{
    std::vector<std::vector<uint8_t>> crops;
    for (int n : pictures)
    {
        // MIPFORGE_KODAK_DIR, when set, names the folder of the pictures.
        const char* folder = getenv("MIPFORGE_KODAK_DIR");
        char path[512];
        if (folder && *folder)
            snprintf(path, sizeof(path), "%s/kodim%02d.png", folder, n);
        else
            snprintf(path, sizeof(path), "%s/kodak/kodim%02d.png", MIPFORGE_SHARED_DATA, n);
        if (FILE* f = fopen(path, "rb"))
            fclose(f);
        else
            continue;
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const std::string command = std::string("convert '") + path + "' -gravity center -crop " + size +
                                    "+0+0 +repage -depth 8 rgba:- 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            continue;
        std::vector<uint8_t> pixels((size_t)side * side * 4);
        const size_t got = fread(pixels.data(), 1, pixels.size(), pipe);
        if (pclose(pipe) == 0 && got == pixels.size())
            crops.push_back(std::move(pixels));
    }
    return crops;
}

inline double rgbPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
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
} // namespace benchcrops

#endif
