// ETC and EAC texture files: truncated, oversized and corrupt files are
// refused or decode safely (run under the sanitizers).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

#include "ZELTexture.h"
#include "ZELTranscode.h"

using namespace zeltexture;

namespace
{
// Saves small ETC and EAC textures filled with random block bytes as KTX and ZEL files, alters the
// files and checks how loading reacts. Intact files must load and decode; files cut short or with
// an inflated width must be refused. Randomly corrupted files may do either, so that test relies
// on a crash or a sanitizer report to fail. Cases with damage read the saved file back, change a
// copy of its bytes, write it to the same path and load it again.
struct Sample
{
    uint32_t format;
    EZELTVariableType channelType;
    uint32_t width, height;
};

// Sizes that are not multiples of four exercise padded blocks: 6x5 still needs 2x2 blocks. The EAC
// formats appear with signed and unsigned channels.
const Sample kSamples[] = {
    {eZELTPF_ETC1, eZELTVarTypeUnsignedByteNorm, 8, 8},
    {eZELTPF_ETC2_RGB, eZELTVarTypeUnsignedByteNorm, 6, 5},
    {eZELTPF_ETC2_RGBA, eZELTVarTypeUnsignedByteNorm, 4, 8},
    {eZELTPF_ETC2_RGB_A1, eZELTVarTypeUnsignedByteNorm, 9, 4},
    {eZELTPF_EAC_R11, eZELTVarTypeUnsignedByteNorm, 4, 4},
    {eZELTPF_EAC_R11, eZELTVarTypeSignedByteNorm, 5, 7},
    {eZELTPF_EAC_RG11, eZELTVarTypeUnsignedByteNorm, 8, 4},
    {eZELTPF_EAC_RG11, eZELTVarTypeSignedByteNorm, 4, 4},
};

// The process id keeps test processes running side by side apart. Within one process an extension
// gives the same path again, so a case must finish with its file before the next one starts.
std::string tempPath(const char* extension)
{
    return ::testing::TempDir() + "etc_files_" + std::to_string(getpid()) + extension;
}

std::vector<uint8_t> readAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

// Returns void because the ASSERT macros expand to a plain return.
void writeAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

CZELTexture sampleTexture(const Sample& s, std::mt19937& rng)
{
    // The header takes height before width.
    CZELTextureHeader header(s.format, s.height, s.width, 1, 1, 1, 1, eZELTCSpacelRGB, s.channelType);
    CZELTexture t(header);
    uint8_t* p = t.getDataPtr(0, 0, 0);
    for (size_t i = 0; i < t.getPixelDataSize(); ++i)
        p[i] = (uint8_t)rng();
    return t;
}

// Loads and, when the file was accepted, decodes every pixel.
bool loadAndDecode(const std::string& path)
{
    CZELTexture t(path.c_str());
    // A refused file shows up as a texture without data, so this check must come before the
    // transcode.
    if (!t.getDataPtr(0, 0, 0))
        return false;
    return Transcode(t, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eETCFast, false);
}
} // namespace

TEST(EtcFiles, WholeFilesLoadAndDecode)
{
    std::mt19937 rng(31);
    for (const char* ext : {".ktx", ".zel"})
        for (const Sample& s : kSamples)
        {
            const std::string path = tempPath(ext);
            ASSERT_TRUE(sampleTexture(s, rng).saveFile(path.c_str()));
            EXPECT_TRUE(loadAndDecode(path)) << ext << " " << s.format;
            unlink(path.c_str());
        }
}

TEST(EtcFiles, TruncatedFilesAreRefused)
{
    std::mt19937 rng(32);
    for (const char* ext : {".ktx", ".zel"})
        for (const Sample& s : kSamples)
        {
            const std::string path = tempPath(ext);
            ASSERT_TRUE(sampleTexture(s, rng).saveFile(path.c_str()));
            const std::vector<uint8_t> whole = readAll(path);
            // The first two cuts end inside the 12-byte KTX identifier. The last two lose 8 bytes,
            // which is one ETC1 block, and a single byte, so even a nearly complete file must be
            // refused.
            for (size_t cut : {(size_t)1, (size_t)8, whole.size() / 2, whole.size() - 8, whole.size() - 1})
            {
                writeAll(path, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)cut));
                EXPECT_FALSE(loadAndDecode(path)) << ext << " " << s.format << " cut " << cut;
            }
            unlink(path.c_str());
        }
}

TEST(EtcFiles, OversizedKTXDimensionsAreRefused)
{
    std::mt19937 rng(33);
    for (const Sample& s : kSamples)
    {
        const std::string path = tempPath(".ktx");
        ASSERT_TRUE(sampleTexture(s, rng).saveFile(path.c_str()));
        const std::vector<uint8_t> whole = readAll(path);
        // Four more pixels ask for one more column of blocks than the file holds. The largest
        // values strain the size arithmetic: rounding 0xFFFFFFFF up to whole blocks wraps in 32
        // bits.
        for (uint32_t width : {s.width + 4, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        {
            std::vector<uint8_t> bytes = whole;
            // In KTX the width follows the 12-byte identifier and six 4-byte fields: 12 + 24 = 36.
            for (int i = 0; i < 4; ++i)
                bytes[36 + i] = (uint8_t)(width >> (8 * i)); // pixelWidth, little-endian file
            writeAll(path, bytes);
            EXPECT_FALSE(loadAndDecode(path)) << s.format << " width " << width;
        }
        unlink(path.c_str());
    }
}

TEST(EtcFiles, CorruptFilesAreRefusedOrDecode)
{
    // Any block bytes are a valid block; a corrupt header is refused. Either
    // way nothing is read or written out of bounds.
    std::mt19937 rng(34);
    for (const char* ext : {".ktx", ".zel"})
        for (const Sample& s : kSamples)
        {
            const std::string path = tempPath(ext);
            ASSERT_TRUE(sampleTexture(s, rng).saveFile(path.c_str()));
            const std::vector<uint8_t> whole = readAll(path);
            for (int round = 0; round < 10; ++round)
            {
                // Each round starts from the intact bytes, so damage does not pile up between
                // rounds.
                std::vector<uint8_t> bytes = whole;
                for (int k = 0; k < 3; ++k)
                    bytes[rng() % bytes.size()] = (uint8_t)rng();
                writeAll(path, bytes);
                // The result is ignored because both outcomes are acceptable.
                loadAndDecode(path);
            }
            unlink(path.c_str());
        }
}
