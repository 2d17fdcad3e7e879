// Helpers shared by the texture-file tests: byte builders, temp directories,
// texture comparison.
#ifndef TEXTUREFILETESTUTIL_H
#define TEXTUREFILETESTUTIL_H

#include "TestSupport.h"
#include "ZELTexture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace texturefiletest
{
// Little-endian byte builder for hand-made file images.
struct Bytes
{
    std::vector<uint8_t> v;
    // Least significant byte first: 0x01020304 is appended as 04 03 02 01. Returning the builder
    // lets fields be chained in file order.
    Bytes& u32(uint32_t x)
    {
        for (int i = 0; i < 4; ++i)
            v.push_back((uint8_t)(x >> (8 * i)));
        return *this;
    }
    // The low word goes first, which keeps all eight bytes in little-endian order.
    Bytes& u64(uint64_t x)
    {
        u32((uint32_t)x);
        return u32((uint32_t)(x >> 32));
    }
    // The argument must not be this builder's own vector, because the insertion could invalidate
    // the range it is reading.
    Bytes& raw(const std::vector<uint8_t>& b)
    {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    Bytes& fill(size_t n, uint8_t value)
    {
        v.insert(v.end(), n, value);
        return *this;
    }
};

// Version-3 header bytes.
inline Bytes V3Header(uint64_t format, uint32_t height, uint32_t width, uint32_t metaDataSize = 0,
                      uint32_t members = 1, uint32_t faces = 1, uint32_t mips = 1, uint32_t depth = 1)
{
    Bytes b;
    // The fields add up to 52 bytes. Height is written before width, and metaDataSize comes last
    // in the record although it precedes members in the parameter list.
    b.u32(ZELTEX3_IDENT).u32(0).u64(format).u32(0).u32(0).u32(height).u32(width).u32(depth);
    b.u32(members).u32(faces).u32(mips).u32(metaDataSize);
    return b;
}

// Uncompressed pixel type from up to four channel letters and their widths.
inline zeltexture::PixelType PT(const char* letters, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0)
{
    // Letters beyond the end of the string stay 0, as do widths not given: PT("rgb", 5, 6, 5)
    // yields r, g, b, 0 with 5, 6, 5, 0. The caller has to pass as many widths as letters.
    uint8_t c[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && letters[i]; ++i)
        c[i] = (uint8_t)letters[i];
    return zeltexture::PixelType(c[0], c[1], c[2], c[3], b0, b1, b2, b3);
}

// A texture whose every byte is distinct-ish (index pattern).
inline zeltexture::CZELTexture PatternTexture(const zeltexture::CZELTextureHeader& header, uint8_t seed = 1)
{
    zeltexture::CZELTexture t(header, nullptr);
    uint8_t* p = t.getDataPtr(0, 0, 0);
    // Since 7 is odd, i * 7 takes every byte value once per 256 bytes; adding i >> 8 shifts each
    // further run, so neighbouring 256-byte runs differ. With seed 1, byte 0 is 1, byte 1 is 8 and
    // byte 256 is 2.
    for (size_t i = 0; i < t.getPixelDataSize(); ++i)
        p[i] = (uint8_t)(i * 7 + seed + (i >> 8));
    return t;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// The state to expect from a texture that failed to load: no pixels, no metadata, and the pixel
// type set to the end marker of the compressed formats, which is no real format.
inline bool IsEmptyTexture(const zeltexture::CZELTexture& t)
{
    return t.getDataPtr(0, 0, 0) == nullptr && t.getPixelDataSize() == 0 &&
           t.getPixelType().value == eZELTPF_NumCompressedPFs && t.getMetaDataSize() == 0 &&
           t.getMetaDataMap()->GetCount() == 0;
}

// Header record, metadata (owners, keys, order, bytes) and pixel data equal.
inline void ExpectSameTexture(const zeltexture::CZELTexture& a, const zeltexture::CZELTexture& b)
{
    ZELTextureHeaderV3 ha = a.getFileHeader(), hb = b.getFileHeader();
    EXPECT_EQ(memcmp(&ha, &hb, sizeof(ha)), 0);
    const zeltexture::MetaDataMap* ma = a.getMetaDataMap();
    const zeltexture::MetaDataMap* mb = b.getMetaDataMap();
    // The counts are asserted before the loops, so that indexing the second map stays in range. A
    // failed assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(ma->GetCount(), mb->GetCount());
    for (uint32_t i = 0; i < ma->GetCount(); ++i)
    {
        EXPECT_EQ(ma->GetKeyAtIndex(i), mb->GetKeyAtIndex(i));
        const zeltexture::MetaDataKeyMap& ia = ma->GetDataAtIndex(i);
        const zeltexture::MetaDataKeyMap& ib = mb->GetDataAtIndex(i);
        ASSERT_EQ(ia.GetCount(), ib.GetCount());
        for (uint32_t k = 0; k < ia.GetCount(); ++k)
        {
            const MetaDataBlock& ba = ia.GetDataAtIndex(k);
            const MetaDataBlock& bb = ib.GetDataAtIndex(k);
            EXPECT_EQ(ia.GetKeyAtIndex(k), ib.GetKeyAtIndex(k));
            EXPECT_EQ(ba.fourCC, bb.fourCC);
            ASSERT_EQ(ba.dataSize, bb.dataSize);
            // An empty block may have no data pointer, so the comparison is left out for size 0.
            if (ba.dataSize)
            {
                EXPECT_EQ(memcmp(ba.data, bb.data, ba.dataSize), 0);
            }
        }
    }
    ASSERT_EQ(a.getPixelDataSize(), b.getPixelDataSize());
    if (a.getPixelDataSize())
    {
        EXPECT_EQ(memcmp(a.getDataPtr(0, 0, 0), b.getDataPtr(0, 0, 0), a.getPixelDataSize()), 0);
    }
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test
{
protected:
    // The directory is created with the fixture object, before SetUp runs; a failed creation stops
    // the test here, before its body can touch any path.
    void SetUp() override { ASSERT_TRUE(m_Temp.valid()); }
    std::string Path(const std::string& name) const { return m_Temp.path(name); }
    std::vector<std::string> Listing() const { return m_Temp.listing(); }

    mftest::TempDir m_Temp{"texfile"};
    // Refers into m_Temp and therefore has to be declared after it, as members are initialized in
    // declaration order.
    const std::filesystem::path& m_Dir = m_Temp.root();
};
} // namespace texturefiletest

#endif
