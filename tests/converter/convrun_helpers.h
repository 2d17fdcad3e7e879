// Shared fixtures of the converter tests: scratch directories, generated
// pictures and textures, running the converter, and an independent picture
// reader (Pillow).
#ifndef CONVRUN_HELPERS_H
#define CONVRUN_HELPERS_H

#include "TestSupport.h"
#include "ZELBitmap.h"
#include "ZELTexture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace convrun_test
{
// A fresh directory under the test temporary directory, removed at the end.
class ScratchDir
{
public:
    const std::string& path() const { return m_Path; }
    // Builds the path of an entry inside the directory, so a test can write dir / "a.png".
    std::string operator/(const std::string& name) const { return m_Temp.path(name); }

private:
    // Must stay declared before m_Path, which is initialised from it; members are constructed in
    // order of declaration.
    mftest::TempDir m_Temp{"convrun"};
    std::string m_Path = m_Temp.str();
};

// The fixture pattern: distinct, non-uniform channels; alpha varies when asked.
inline void PatternPixel(uint32_t x, uint32_t y, uint32_t seed, bool alpha, uint8_t* out)
{
    // The casts keep only the low eight bits, so larger pictures wrap round. With x = 1, y = 2 and
    // seed = 1 the pixel is 53, 39, 16, and its alpha is 255, or (3 % 4) * 85 = 255 when alpha
    // varies.
    out[0] = (uint8_t)(x * 7 + y * 3 + seed * 40);
    out[1] = (uint8_t)(y * 11 + seed * 17);
    out[2] = (uint8_t)((x ^ y) * 5 + seed);
    // Steps through 0, 85, 170 and 255 along the diagonals, which gives fully transparent, partial
    // and opaque pixels.
    out[3] = alpha ? (uint8_t)(((x + y) % 4) * 85) : 255;
}

// Rows from top to bottom, four bytes per pixel and no padding. The size_t casts keep the products
// from overflowing 32 bits.
inline std::vector<uint8_t> PatternPixels(uint32_t width, uint32_t height, uint32_t seed, bool alpha)
{
    std::vector<uint8_t> pixels((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            PatternPixel(x, y, seed, alpha, &pixels[((size_t)y * width + x) * 4]);
    return pixels;
}

inline bool WritePicture(const std::string& path, uint32_t width, uint32_t height, uint32_t seed, bool alpha,
                         EZELImageTypes type = eZELImagePNG)
{
    std::vector<uint8_t> pixels = PatternPixels(width, height, seed, alpha);
    CZELBitmap bitmap(width, height, pixels.data(), false);
    return bitmap.saveFile(path.c_str(), type);
}

// An RGBA 8.8.8.8 texture holding the pattern.
inline zeltexture::CZELTexture PatternTexture(uint32_t width, uint32_t height, uint32_t seed, bool alpha)
{
    // The header takes the height before the width, the reverse of this function's own parameters.
    // Swapping them would go unnoticed with square pictures.
    zeltexture::CZELTextureHeader header(zeltexture::ZELStandard8PixelType.value, height, width);
    std::vector<uint8_t> pixels = PatternPixels(width, height, seed, alpha);
    return zeltexture::CZELTexture(header, pixels.data());
}

inline std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file; use
    // FileExists to tell them apart.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a converter run starts.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in the directory that contain the text.
inline std::vector<std::string> FilesContaining(const std::string& dir, const std::string& text)
{
    // The names come in the order of readdir, which is not sorted. A directory that cannot be
    // opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
            if (std::string(entry->d_name).find(text) != std::string::npos)
                names.push_back(entry->d_name);
        closedir(d);
    }
    return names;
}

inline bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Inside single quotes the shell leaves everything alone except the quote itself. That one is
// written by closing, escaping and reopening, so it's becomes 'it'\''s'.
inline std::string Quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the converter in the directory with the arguments.
inline RunResult RunConverter(const std::string& dir, const std::vector<std::string>& args)
{
    // The && keeps the converter from running in the wrong directory if cd fails; the shell's
    // failure code is returned instead.
    std::string command = "cd " + Quote(dir) + " && " + Quote(MIPFORGECL_PATH);
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    command += " >.stdout 2>.stderr";
    RunResult result;
    int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(dir + "/.stdout");
    result.err = ReadFile(dir + "/.stderr");
    // The capture files are removed after reading, so that a later listing of the directory does
    // not include them.
    unlink((dir + "/.stdout").c_str());
    unlink((dir + "/.stderr").c_str());
    return result;
}

// A picture read by Pillow: its format name, size and RGBA bytes.
struct PillowPicture
{
    std::string format;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

inline bool PillowAvailable()
{
    return mftest::HavePillow();
}

// The script writes the pixels to a file beside the picture and prints only format and size.
// Returns false if the script fails or the byte count does not match the size; before those fields
// are read, the picture is left unchanged.
inline bool PillowRead(const std::string& path, PillowPicture& picture)
{
    const std::string raw = path + ".raw";
    const std::string script = "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                               "f = im.format; im = im.convert('RGBA'); "
                               "open(sys.argv[2], 'wb').write(im.tobytes()); "
                               "print(f, im.size[0], im.size[1])";
    const std::string command =
        "/usr/bin/python3 -c " + Quote(script) + " " + Quote(path) + " " + Quote(raw) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    // Room for the 31 characters that fscanf may store plus the closing zero.
    char format[32] = {0};
    unsigned width = 0, height = 0;
    const int fields = fscanf(pipe, "%31s %u %u", format, &width, &height);
    // pclose waits for the script to end, so the raw file is complete before it is read below. It
    // also runs when fscanf fails, which keeps the pipe from leaking.
    const int status = pclose(pipe);
    if (fields != 3 || status != 0)
        return false;
    picture.format = format;
    picture.width = width;
    picture.height = height;
    const std::string bytes = ReadFile(raw);
    unlink(raw.c_str());
    picture.rgba.assign(bytes.begin(), bytes.end());
    return picture.rgba.size() == (size_t)width * height * 4;
}
} // namespace convrun_test

#endif // CONVRUN_HELPERS_H
