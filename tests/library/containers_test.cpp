/*
 * Checks the growth, removal, copying and failure behaviour that callers of CZELTArray and
 * CZELTMap depend on. SetCapacity and the remove calls report 0 for success and 1 for failure,
 * while Append returns the index of the new element. Map lookups either report a position without
 * inserting or insert a missing key through operator[]. The last part uses an element type whose
 * allocation can be switched off, to show that both containers keep their contents when they
 * cannot grow.
 */
#include <gtest/gtest.h>

#include "ZELTContainers.h"
#include "ZELTextureHeader.h"

TEST(Array, GrowthDoublesOrJumps)
{
    CZELTArray<int> a;
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(a.GetCapacity(), 16u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(a.Append(i), (unsigned)i);
    // The 17th element exceeds the initial 16 slots, and the capacity doubles to 32.
    EXPECT_EQ(a.GetCapacity(), 32u);
    // Growth takes the larger of the request and twice the current capacity: 40 yields 64, then
    // 200 exceeds 128 and is used as given. A request below the current capacity succeeds and
    // changes nothing.
    EXPECT_EQ(a.SetCapacity(40), 0u);
    EXPECT_EQ(a.GetCapacity(), 64u);
    EXPECT_EQ(a.SetCapacity(200), 0u);
    EXPECT_EQ(a.GetCapacity(), 200u);
    EXPECT_EQ(a.SetCapacity(10), 0u);
    EXPECT_EQ(a.GetCapacity(), 200u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(a[i], i);
}

TEST(Array, RemoveLastKeepsSlotValue)
{
    CZELTArray<int> a;
    a.Append(5);
    a.Append(9);
    EXPECT_EQ(a.RemoveLast(), 0u);
    // RemoveLast lowers the count but leaves the slot as it was, so an Append without a value
    // hands out the old 9. Callers have to set such an element themselves.
    unsigned i = a.Append();
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(a[1], 9);
}

TEST(Array, RemoveCases)
{
    CZELTArray<char> empty;
    // Removing from an empty array reports 1 and must leave the size at 0, since an unsigned count
    // would otherwise wrap.
    EXPECT_EQ(empty.RemoveLast(), 1u);
    EXPECT_EQ(empty.Remove(0), 1u);
    EXPECT_EQ(empty.GetSize(), 0u);

    CZELTArray<char> one;
    one.Append('q');
    EXPECT_EQ(one.Remove(0), 0u);
    EXPECT_EQ(one.GetSize(), 0u);

    CZELTArray<char> three;
    three.Append('x');
    three.Append('y');
    three.Append('z');
    EXPECT_EQ(three.Remove(1), 0u);
    ASSERT_EQ(three.GetSize(), 2u);
    EXPECT_EQ(three[0], 'x');
    EXPECT_EQ(three[1], 'z');
    // An index past the end drops the last element.
    EXPECT_EQ(three.Remove(7), 0u);
    ASSERT_EQ(three.GetSize(), 1u);
    EXPECT_EQ(three[0], 'x');
}

TEST(Array, AssignmentTakesSourceCapacity)
{
    CZELTArray<int> small;
    small.Append(1);
    small.Append(2);
    small.Append(3);
    CZELTArray<int> big;
    big.SetCapacity(64);
    // Assignment also takes over the source's capacity, so big shrinks from 64 slots to 16.
    big = small;
    EXPECT_EQ(big.GetCapacity(), 16u);
    EXPECT_EQ(big.GetSize(), 3u);
    EXPECT_EQ(big[2], 3);
    // Self-assignment has to keep the elements, which would be lost if the old storage were
    // released before copying.
    big = big;
    EXPECT_EQ(big.GetSize(), 3u);
}

TEST(Map, LookupInsertsOnce)
{
    CZELTMap<unsigned, int> m;
    m[10] = 1;
    m[20] = 2;
    // A missing key yields the current count, here 2, and the lookup does not insert it. That
    // index is also where the key lands once operator[] adds it.
    EXPECT_EQ(m.GetIndexOf(30), 2u);
    int& v = m[30];
    EXPECT_EQ(v, 0);
    EXPECT_EQ(m.GetIndexOf(30), 2u);
    EXPECT_EQ(m.GetCount(), 3u);
    m[30] = 7;
    EXPECT_EQ(m.GetCount(), 3u);
    EXPECT_EQ(m.GetDataAtIndex(2), 7);
    m.Clear();
    EXPECT_EQ(m.GetCount(), 0u);
    EXPECT_EQ(m.GetIndexOf(10), 0u);
}

TEST(Map, NestedMetadataCopiesAreDeep)
{
    CZELTMap<unsigned, CZELTMap<unsigned, MetaDataBlock>> source;
    MetaDataBlock& b = source[1][2];
    b.fourCC = 1;
    b.key = 2;
    b.dataSize = 2;
    // The array is handed over to the block and the test never deletes it. Copies therefore need
    // their own buffer, or a write through one would show in the source.
    b.data = new uint8_t[2]{7, 8};
    CZELTMap<unsigned, CZELTMap<unsigned, MetaDataBlock>> copy(source);
    copy[1][2].data[0] = 99;
    EXPECT_EQ(source[1][2].data[0], 7);
    CZELTMap<unsigned, CZELTMap<unsigned, MetaDataBlock>> assigned;
    // Assignment is checked apart from the copy constructor above, since each has its own path for
    // duplicating the nested blocks.
    assigned = source;
    assigned[1][2].data[1] = 42;
    EXPECT_EQ(source[1][2].data[1], 8);
}

namespace
{
// An element type whose storage can be made unobtainable.
struct Scarce
{
    int value = 0;
    static bool s_Fail;
    static void* operator new[](size_t bytes) { return ::operator new[](bytes); }
    // Failure is simulated in the nothrow form only. Returning null makes the new expression yield
    // null without running constructors, which the container must check for.
    static void* operator new[](size_t bytes, const std::nothrow_t&) noexcept
    {
        return s_Fail ? nullptr : ::operator new[](bytes, std::nothrow);
    }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
    static void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete[](p); }
    bool operator==(const Scarce& o) const { return value == o.value; }
};
bool Scarce::s_Fail = false;

// The flag is static and would affect later tests, so the destructor resets it even when an
// assertion or exception leaves the scope early.
struct ScarceGuard
{
    ScarceGuard() { Scarce::s_Fail = true; }
    ~ScarceGuard() { Scarce::s_Fail = false; }
};
} // namespace

// When no storage can be had, growing fails cleanly instead of writing past
// the full storage.
TEST(Array, GrowthWithoutMemoryLeavesArrayIntact)
{
    CZELTArray<Scarce> a;
    for (int i = 0; i < 16; ++i)
        a.Append(Scarce{i});
    {
        ScarceGuard noMemory;
        // SetCapacity can report failure through its result. Append returns an index and has no
        // such value, so it throws std::bad_alloc instead.
        EXPECT_EQ(a.SetCapacity(17), 1u);
        EXPECT_THROW(a.Append(Scarce{99}), std::bad_alloc);
        EXPECT_THROW(a.Append(), std::bad_alloc);
    }
    EXPECT_EQ(a.GetSize(), 16u);
    EXPECT_EQ(a.GetCapacity(), 16u);
    EXPECT_EQ(a.Append(Scarce{16}), 16u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(a[i].value, i);

    CZELTMap<int, Scarce> m;
    for (int i = 0; i < 16; ++i)
        m[i].value = i;
    {
        ScarceGuard noMemory;
        // The key type int allocates normally, and only the Scarce values fail. A key added
        // without its value would put the two out of step, so the count must stay at 16 and key
        // 100 must still be missing.
        EXPECT_THROW(m[100], std::bad_alloc);
    }
    EXPECT_EQ(m.GetCount(), 16u);
    EXPECT_EQ(m.GetIndexOf(100), 16u);
    m[100].value = 7;
    EXPECT_EQ(m.GetCount(), 17u);
    // After the failed attempt, key 100 and its value must share index 16.
    EXPECT_EQ(m.GetDataAtIndex(16).value, 7);
    EXPECT_EQ(m.GetKeyAtIndex(16), 100);
}
