// Moves of textures, headers and containers allocate nothing; copy-assignment
// leaves the target as it was when an allocation fails.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "AllocationProbe.h"
#include "ZELTexture.h"

using namespace zeltexture;

// Checks at compile time that moves cannot throw, and at run time what moves and failed copies
// leave behind. RichTexture builds a texture with pixels and several kinds of metadata, and Take
// condenses a texture into a Snapshot that can be compared before and after an operation.
// AllocationProbe counts allocations or makes a chosen one fail; the two tests that need it are
// skipped when it is not recording.
static_assert(std::is_nothrow_move_constructible<CZELTexture>::value, "texture move");
static_assert(std::is_nothrow_move_assignable<CZELTexture>::value, "texture move assignment");
static_assert(std::is_nothrow_move_constructible<CZELTextureHeader>::value, "header move");
static_assert(std::is_nothrow_move_assignable<CZELTextureHeader>::value, "header move assignment");
// Standard containers such as std::vector move their elements while growing only if the move
// cannot throw; otherwise copyable elements are copied.
static_assert(std::is_nothrow_move_constructible<MetaDataMap>::value, "map move");
static_assert(std::is_nothrow_move_assignable<CZELTArray<MetaDataBlock>>::value, "array move assignment");
static_assert(std::is_nothrow_move_constructible<MetaDataBlock>::value, "block move");

namespace
{
const uint64_t kRGBA8 = PixelType('r', 'g', 'b', 'a', 8, 8, 8, 8).value;

// The seed shifts the pixel bytes and also sets the foreign block's key and last data byte, so
// textures built from different seeds compare unequal.
CZELTexture RichTexture(uint8_t seed)
{
    CZELTexture t(CZELTextureHeader(kRGBA8, 6, 5, 1, 3, 2, 1));
    for (size_t i = 0; i < t.getPixelDataSize(); ++i)
        t.getDataPtr()[i] = (uint8_t)(i * 13 + seed);
    t.setOrientation(eZELTOrientUp);
    t.setBorder(1, 2, 0);
    t.setBumpMap(2.5f, CZELTString("xyz"));
    t.setCubeMapOrder(CZELTString("XxYyZz"));
    MetaDataBlock foreign;
    // This code differs from the one the setters above store under, so the metadata map holds two
    // entries, which the move test counts.
    foreign.fourCC = 0x11223344;
    foreign.key = seed;
    foreign.dataSize = 5;
    foreign.data = new uint8_t[5]{1, 2, 3, 4, seed};
    t.addMetaData(foreign);
    return t;
}

// Equality covers the raw header bytes, the pixels, the number of metadata blocks and the border.
// Block contents other than the border are not compared.
struct Snapshot
{
    ZELTextureHeaderV3 header;
    std::vector<uint8_t> pixels;
    uint32_t metaBlocks;
    uint32_t border;
    bool operator==(const Snapshot& o) const
    {
        return memcmp(&header, &o.header, sizeof(header)) == 0 && pixels == o.pixels && metaBlocks == o.metaBlocks &&
               border == o.border;
    }
};

Snapshot Take(const CZELTexture& t)
{
    Snapshot s;
    s.header = t.getFileHeader();
    if (t.getDataPtr())
        s.pixels.assign(t.getDataPtr(), t.getDataPtr() + t.getPixelDataSize());
    s.metaBlocks = 0;
    const MetaDataMap& map = *t.getMetaDataMap();
    // The map is grouped by fourCC, so the blocks of each group are added up.
    for (uint32_t i = 0; i < map.GetCount(); ++i)
        s.metaBlocks += map.GetDataAtIndex(i).GetCount();
    uint32_t bx = 0, by = 0, bz = 0;
    t.getBorder(bx, by, bz);
    // Packs the three borders into decimal digits: 1, 2, 0 becomes 120. This is unambiguous while
    // the second and third stay below 10.
    s.border = bx * 100 + by * 10 + bz;
    return s;
}

void ExpectEmptyTexture(const CZELTexture& t)
{
    EXPECT_EQ(t.getDataPtr(), nullptr);
    EXPECT_EQ(t.getPixelDataSize(), 0u);
    // A default-built header serves as the reference, so the check follows the library's own
    // defaults.
    const ZELTextureHeaderV3 empty = CZELTextureHeader().getFileHeader();
    const ZELTextureHeaderV3 now = t.getFileHeader();
    EXPECT_EQ(memcmp(&now, &empty, sizeof(now)), 0);
    EXPECT_EQ(t.getMetaDataMap()->GetCount(), 0u);
}
} // namespace

TEST(TextureMoves, AllocateNothingAndLeaveTheEmptyTexture)
{
    if (!AllocationProbe::Recording())
        GTEST_SKIP() << "allocations are not watched in this build";
    CZELTexture a = RichTexture(1);
    const Snapshot original = Take(a);
    AllocationProbe probe;
    CZELTexture b(std::move(a));
    CZELTexture c;
    probe.Reset();
    c = std::move(b);
    CZELTextureHeader header(std::move(c));
    CZELTextureHeader header2;
    probe.Reset();
    header2 = std::move(header);
    EXPECT_EQ(probe.Count(), 0u);
    // Reading a moved-from texture is deliberate here: these moves promise the empty state, not
    // merely a valid one.
    ExpectEmptyTexture(a);
    ExpectEmptyTexture(b);
    EXPECT_EQ(header2.getMetaDataMap()->GetCount(), 2u);
    EXPECT_EQ(header2.getFileHeader().metaDataSize, original.header.metaDataSize);
}

TEST(TextureMoves, MovedFromObjectsStayUsable)
{
    CZELTexture a = RichTexture(2);
    CZELTexture b(std::move(a));
    // The moved-from texture takes metadata, copies and assignments again.
    a.setOrientation(eZELTOrientDown);
    a.setBorder(3, 0, 0);
    CZELTexture copy(a);
    EXPECT_EQ(Take(copy), Take(a));
    a = b;
    EXPECT_EQ(Take(a), Take(b));
    // Self-move must keep the contents; releasing the target's storage before taking the source's
    // would lose them.
    a = std::move(a);
    EXPECT_EQ(Take(a), Take(b));

    CZELTArray<MetaDataBlock> blocks;
    blocks.Append(MetaDataBlock());
    CZELTArray<MetaDataBlock> moved(std::move(blocks));
    EXPECT_EQ(blocks.GetSize(), 0u);
    // Capacity must fall to zero with the size, because the storage now belongs to the other
    // array. The next Append then has to allocate anew, and returns index 0.
    EXPECT_EQ(blocks.GetCapacity(), 0u);
    EXPECT_EQ(blocks.Append(MetaDataBlock()), 0u);
    EXPECT_EQ(moved.GetSize(), 1u);
    CZELTArray<MetaDataBlock> fromEmpty;
    fromEmpty = CZELTArray<MetaDataBlock>(std::move(moved));
    CZELTArray<MetaDataBlock> copyOfEmpty(moved);
    EXPECT_EQ(copyOfEmpty.GetSize(), 0u);
    EXPECT_EQ(copyOfEmpty.Append(MetaDataBlock()), 0u);
}

TEST(TextureMoves, FailedCopyAssignmentLeavesTheTargetAsItWas)
{
    if (!AllocationProbe::Recording())
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    const CZELTexture source = RichTexture(3);
    CZELTexture target = RichTexture(4);
    target.setOrientation(eZELTOrientDown);
    const Snapshot before = Take(target);
    size_t failures = 0;
    // Each round makes a later allocation fail, starting with the first at n = 0, until the
    // assignment succeeds and the loop breaks. Every possible failure point inside the assignment
    // is visited this way.
    for (size_t n = 0; n < 1000; ++n)
    {
        AllocationProbe probe;
        probe.FailAllocation(n);
        try
        {
            target = source;
        }
        catch (const std::bad_alloc&)
        {
            ++failures;
            // Take allocates too while the probe is still alive, so this relies on only the chosen
            // allocation failing.
            ASSERT_EQ(Take(target), before) << "allocation " << n;
            continue;
        }
        break;
    }
    // Guards against a pass in which hardly any allocation was made to fail.
    EXPECT_GT(failures, 3u);
    EXPECT_EQ(Take(target), Take(source));
}
