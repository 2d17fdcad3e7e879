// Shared helpers of the file-format tests.
#ifndef FILEFORMATS_UTIL_H
#define FILEFORMATS_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "ZELTexture.h"

namespace fftest
{
// Channel letters (storage order) and widths.
inline uint64_t PF(const char* letters, unsigned b0, unsigned b1 = 0, unsigned b2 = 0, unsigned b3 = 0)
{
    // Unused channels stay zero in both letter and width: PF("rg", 8, 8) passes r, g, 0, 0 with
    // widths 8, 8, 0, 0.
    uint8_t c[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && letters[i]; ++i)
        c[i] = (uint8_t)letters[i];
    return zeltexture::PixelType(c[0], c[1], c[2], c[3], (uint8_t)b0, (uint8_t)b1, (uint8_t)b2, (uint8_t)b3).value;
}

// A private directory for one test, removed with everything in it.
class TempDir
{
public:
    std::string path(const std::string& name) const { return m_Temp.path(name); }

private:
    mftest::TempDir m_Temp{"fileformats"};
};

// A file that can't be opened yields an empty vector rather than an error, so a caller can't tell
// it from an empty file.
inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Opening for output empties an existing file, so one path can be reused for a series of
    // contents without leftovers from a longer one.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

inline bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A texture whose bytes follow a pattern that differs between surfaces.
inline zeltexture::CZELTexture makeTexture(uint64_t pixelFormat, uint32_t width, uint32_t height, uint32_t depth = 1,
                                           uint32_t mips = 1, uint32_t members = 1, uint32_t faces = 1,
                                           EZELTVariableType ct = eZELTVarTypeUnsignedByteNorm,
                                           EZELTColourSpace cs = eZELTCSpacelRGB, uint32_t seed = 1)
{
    // Height goes in before width and colour space before channel type, the reverse of this
    // function's own parameter order.
    zeltexture::CZELTextureHeader header(pixelFormat, height, width, depth, mips, members, faces, cs, ct);
    zeltexture::CZELTexture texture(header);
    uint8_t* data = texture.getDataPtr(0, 0, 0);
    // The loop below writes this many bytes from the first surface's pointer, so it relies on the
    // whole texture lying in one block.
    const size_t size = texture.getDataSize(-1, true, true);
    // Unsigned arithmetic wraps, so the same seed and size give the same bytes on every run.
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i)
    {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low byte of such a generator repeats after at most 256
        // steps.
        data[i] = (uint8_t)(state >> 16);
    }
    return texture;
}

inline std::vector<uint8_t> pixelBytes(const zeltexture::CZELTexture& t)
{
    const uint8_t* p = t.getDataPtr(0, 0, 0);
    if (!p)
        return {};
    return std::vector<uint8_t>(p, p + t.getDataSize(-1, true, true));
}

inline void putLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v)
{
    // Writing past the end grows the vector with zeros: offset 8 in a 10-byte vector makes it 12
    // bytes long. Inside the vector the four bytes are overwritten in place.
    if (bytes.size() < offset + 4)
        bytes.resize(offset + 4, 0);
    ZELTWriteLE32(bytes.data() + offset, v);
}

// Files the reader must turn down: each gives the empty texture.
struct Hostile
{
    const char* name;
    std::vector<uint8_t> bytes;
};

inline void expectAllRejected(const std::vector<Hostile>& cases, const std::string& path)
{
    for (const Hostile& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        zeltexture::CZELTexture t(path.c_str());
        EXPECT_EQ(t.getDataPtr(0, 0, 0), nullptr);
        EXPECT_EQ(t.getPixelDataSize(), 0u);
    }
}

// Saves the texture, then checks that every proper prefix of the file is refused.
inline void expectEveryTruncationRejected(const zeltexture::CZELTexture& t, const TempDir& dir, const std::string& ext)
{
    const std::string path = dir.path("full" + ext);
    // A failed save leaves only this helper; the calling test goes on.
    ASSERT_TRUE(t.saveFile(path.c_str()));
    const std::vector<uint8_t> full = readFile(path);
    const std::string cut = dir.path("cut" + ext);
    // Starts with the empty file and stops one byte short of the full length, since the complete
    // file is the valid one.
    for (size_t length = 0; length < full.size(); ++length)
    {
        writeFile(cut, std::vector<uint8_t>(full.begin(), full.begin() + (long)length));
        zeltexture::CZELTexture r(cut.c_str());
        EXPECT_EQ(r.getDataPtr(0, 0, 0), nullptr) << length;
    }
}

// Runs a shell command and returns its exit status.
inline int run(const std::string& command)
{
    return system(command.c_str());
}
} // namespace fftest

#endif
