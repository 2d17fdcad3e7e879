// The bounded byte reader and loading texture files from memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZELTexture/ZELTByteReader.h"
#include "ZELTexture.h"
#include "fileformats_util.h"

using namespace zeltexture;
using namespace fftest;

// Checks a bounds-checked byte reader, then the loading of whole textures from a memory buffer.
// The reader tests walk small arrays up to and past their end and check that a refused read is
// remembered, so later calls fail too. The loading tests save a generated texture to a temporary
// directory, read the raw bytes back and pass them to loadFromMemory with a file name. They
// compare the result with the file loader, or expect an empty texture when the bytes are refused.
TEST(ByteReader, ReadsInOrderAndFailsOnceForGood)
{
    const uint8_t bytes[10] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 8};
    CZELTByteReader reader(bytes, sizeof(bytes));
    uint32_t v = 0;
    ASSERT_TRUE(reader.readLE32(v));
    EXPECT_EQ(v, 1u);
    ASSERT_NE(reader.peek(4), nullptr);
    EXPECT_EQ(reader.offset(), 4u); // peek does not move
    ASSERT_TRUE(reader.readLE32(v));
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(reader.remaining(), 2u);
    EXPECT_EQ(reader.peek(3), nullptr);
    EXPECT_TRUE(reader.ok()); // a peek that does not fit is no failure

    uint8_t out[4] = {7, 7, 7, 7};
    EXPECT_FALSE(reader.read(out, 3));
    EXPECT_EQ(out[0], 7); // nothing copied
    EXPECT_FALSE(reader.ok());
    // Failed for good: even what is still there cannot be read now.
    EXPECT_FALSE(reader.read(out, 1));
    // A zero-byte request is refused as well once the reader has failed, and remaining() drops to
    // 0 although two bytes were never consumed.
    EXPECT_EQ(reader.take(0), nullptr);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, SizesThatWouldWrapAreRefused)
{
    // An end check written as offset + size <= 16 would accept some of these requests: 8 +
    // (UINT64_MAX - 7) wraps to exactly 0. The pairs 15 + 2, 0 + 17 and 16 + 1 each end at 17, one
    // byte past the array, without wrapping.
    const uint8_t bytes[16] = {};
    struct Case
    {
        uint64_t skipFirst;
        uint64_t request;
    } cases[] = {
        {0, UINT64_MAX}, {8, UINT64_MAX - 7}, {1, (uint64_t)SIZE_MAX}, {15, 2}, {0, 17}, {16, 1},
    };
    for (const Case& c : cases)
    {
        // Each case needs a fresh reader because a failure is permanent. The first skip must
        // succeed, even to offset 16, since standing at the end is valid.
        CZELTByteReader reader(bytes, sizeof(bytes));
        ASSERT_TRUE(reader.skip(c.skipFirst));
        EXPECT_FALSE(reader.skip(c.request)) << c.skipFirst << " + " << c.request;
        EXPECT_FALSE(reader.ok());
    }
    CZELTByteReader reader(bytes, sizeof(bytes));
    EXPECT_TRUE(reader.seek(16));
    EXPECT_FALSE(reader.seek(17));
    EXPECT_FALSE(reader.ok());

    CZELTByteReader padding(bytes, sizeof(bytes));
    ASSERT_TRUE(padding.skip(14));
    padding.skipAtMost(3); // padding cut off at the end is tolerated
    EXPECT_TRUE(padding.ok());
    EXPECT_EQ(padding.remaining(), 0u);

    // A null buffer with a nonzero size puts the reader in the failed state from the start.
    CZELTByteReader none(nullptr, 100);
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.take(0), nullptr);
}

namespace
{
std::vector<uint8_t> SavedBytes(const CZELTexture& t, const TempDir& dir, const std::string& name)
{
    const std::string path = dir.path(name);
    // A failed save is recorded but does not stop the caller, so the bytes returned still need
    // checking where emptiness matters.
    EXPECT_TRUE(t.saveFile(path.c_str())) << name;
    return readFile(path);
}
} // namespace

TEST(LoadFromMemory, AgreesWithTheFileReaderForEveryFormat)
{
    TempDir dir;
    const CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 7, 5, 1, 3, 2, 1);
    for (const char* name : {"t.zel", "t.ktx", "t.dds", "T.KTX"})
    {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = SavedBytes(t, dir, name);
        CZELTexture fromFile(dir.path(name).c_str());
        // The constructor returns no status, so a non-null data pointer is the sign that the file
        // was loaded.
        ASSERT_NE(fromFile.getDataPtr(), nullptr);
        CZELTexture fromMemory;
        ASSERT_TRUE(fromMemory.loadFromMemory(bytes.data(), bytes.size(), CZELTString(name)));
        EXPECT_EQ(pixelBytes(fromMemory), pixelBytes(fromFile));
        EXPECT_EQ(pixelBytes(fromMemory), pixelBytes(t));
        EXPECT_EQ(fromMemory.getNumMIPLevels(), 3u);
        EXPECT_EQ(fromMemory.getNumArrayMembers(), 2u);
    }
}

TEST(LoadFromMemory, TheNameChoosesTheReaderAndFailuresLeaveTheEmptyTexture)
{
    TempDir dir;
    const CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 4, 4);
    const std::vector<uint8_t> zel = SavedBytes(t, dir, "t.zel");
    // The target starts with pixels of its own, so the first refused load also shows that old
    // contents are dropped. Width 1 below is that of the empty texture, not the earlier 2.
    CZELTexture target = makeTexture(PF("r", 8), 2, 2);
    // A ZEL image under a KTX or DDS name goes to those readers, which refuse it.
    for (const char* name : {"t.ktx", "t.dds", "dir.ktx/t.dds"})
    {
        EXPECT_FALSE(target.loadFromMemory(zel.data(), zel.size(), CZELTString(name))) << name;
        EXPECT_EQ(target.getDataPtr(), nullptr);
        EXPECT_EQ(target.getPixelDataSize(), 0u);
        EXPECT_EQ(target.getWidth(), 1u);
    }
    // A name without an extension still loads the ZEL image. It also refills the target, giving
    // the null-buffer load that follows something to clear.
    EXPECT_TRUE(target.loadFromMemory(zel.data(), zel.size(), CZELTString("no_extension")));
    EXPECT_FALSE(target.loadFromMemory(nullptr, 100, CZELTString("t.zel")));
    EXPECT_EQ(target.getPixelDataSize(), 0u);
}

TEST(LoadFromMemory, EveryTruncationIsRefused)
{
    TempDir dir;
    const CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 4, 4, 1, 2, 1, 6);
    for (const char* name : {"t.zel", "t.ktx", "t.dds"})
    {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = SavedBytes(t, dir, name);
        ASSERT_FALSE(bytes.empty());
        // Lengths run from 0 to one byte short of the whole file, so a cut falls at every position
        // in the header, metadata and pixels.
        for (size_t length = 0; length < bytes.size(); ++length)
        {
            // An exact-size copy, so reading past it shows under the sanitizers.
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)length);
            CZELTexture r;
            EXPECT_FALSE(r.loadFromMemory(cut.data(), cut.size(), CZELTString(name))) << length;
            EXPECT_EQ(r.getDataPtr(), nullptr) << length;
        }
    }
}
