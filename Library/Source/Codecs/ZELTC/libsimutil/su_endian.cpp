/*
 * Converts integers between host order and a fixed byte order by swapping or passing them through,
 * depending on the shared flag big_endian. endian_init must run first, since the converters assert
 * endian_set. Swapping is its own inverse, so one function serves both directions.
 */
#include "su_endian.h"

#include <cassert>

int endian_set = 0;
int big_endian = 1;

void endian_init()
{
    if (!endian_set)
    {
        // With asserts compiled out, skipping this call would leave big_endian at 1 and reverse
        // which converters swap.
        endian_set = 1;
        big_endian = 0;
    }
}

namespace
{
uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

uint32_t swap24(uint32_t v)
{
    // The middle byte stays in place and bits above 23 are dropped: 0x123456 becomes 0x563412.
    return ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
}

uint32_t swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

uint64_t swap64(uint64_t v)
{
    // Swaps each half and exchanges them, so the low word ends up on top.
    return (static_cast<uint64_t>(swap32(static_cast<uint32_t>(v))) << 32) | swap32(static_cast<uint32_t>(v >> 32));
}
} // namespace

uint16_t endian_convert_u16_be(uint16_t value)
{
    assert(endian_set);
    return big_endian ? value : swap16(value);
}

uint32_t endian_convert_u24_be(uint32_t value)
{
    assert(endian_set);
    return big_endian ? value : swap24(value);
}

uint32_t endian_convert_u32_be(uint32_t value)
{
    assert(endian_set);
    return big_endian ? value : swap32(value);
}

uint64_t endian_convert_u64_be(uint64_t value)
{
    assert(endian_set);
    return big_endian ? value : swap64(value);
}

uint16_t endian_convert_u16_le(uint16_t value)
{
    assert(endian_set);
    return big_endian ? swap16(value) : value;
}

uint32_t endian_convert_u24_le(uint32_t value)
{
    assert(endian_set);
    return big_endian ? swap24(value) : value;
}

uint32_t endian_convert_u32_le(uint32_t value)
{
    assert(endian_set);
    return big_endian ? swap32(value) : value;
}

uint64_t endian_convert_u64_le(uint64_t value)
{
    assert(endian_set);
    return big_endian ? swap64(value) : value;
}
