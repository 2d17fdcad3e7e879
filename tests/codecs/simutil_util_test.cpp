// Byte order, bit helpers, arrays, strings and streams of the bitmap layer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Codecs/ZELTC/libsimutil/su_endian.h"
#include "Codecs/ZELTC/libsimutil/util.h"
#include "Codecs/ZELTC/libsimutil/zio.h"

namespace
{
TEST(SimutilEndian, Conversions)
{
    // Sets the endian_set and big_endian globals checked next. The expected values hold for a
    // little-endian host, where the _be conversions swap bytes and the _le ones return their
    // input.
    endian_init();
    EXPECT_EQ(1, endian_set);
    EXPECT_EQ(0, big_endian);
    EXPECT_EQ(0x44332211u, endian_convert_u32_be(0x11223344u));
    EXPECT_EQ(0x11223344u, endian_convert_u32_le(0x11223344u));
    // Only the low three bytes count: 22 33 44 becomes 44 33 22, and the top byte 11 is dropped.
    EXPECT_EQ(0x00443322u, endian_convert_u24_be(0x11223344u));
    EXPECT_EQ(0x3412u, endian_convert_u16_be(0x1234u));
    EXPECT_EQ(0x1234u, endian_convert_u16_le(0x1234u));
    EXPECT_EQ(0x0807060504030201ull, endian_convert_u64_be(0x0102030405060708ull));
    EXPECT_EQ(0x0102030405060708ull, endian_convert_u64_le(0x0102030405060708ull));
    // A repeated call must leave the detected order unchanged.
    endian_init();
    EXPECT_EQ(0, big_endian);
}

TEST(SimutilUtil, BitsAndNumbers)
{
    EXPECT_EQ(0x80000000u, util_reverse_bit_order(1));
    // Bit n moves to bit 31 - n, so bits 4 to 7 end up at 27 to 24. Reversing twice gives the
    // input back.
    EXPECT_EQ(0x0f000000u, util_reverse_bit_order(0xf0));
    EXPECT_EQ(0x12345678u, util_reverse_bit_order(util_reverse_bit_order(0x12345678u)));
    // Zero needs its own case, because the common test x & (x - 1) == 0 would accept it.
    EXPECT_EQ(0, util_number_is_power_2(0));
    EXPECT_EQ(1, util_number_is_power_2(1));
    EXPECT_EQ(0, util_number_is_power_2(6));
    EXPECT_EQ(1, util_number_is_power_2(64));
    EXPECT_EQ(1, util_system_is_little_endian());
    EXPECT_EQ(0x78563412u, util_endian_swap_32(0x12345678u));
    EXPECT_EQ(0x3412u, util_endian_swap_16(0x1234u));
    EXPECT_EQ(0, util_num_bits(0));
    EXPECT_EQ(1, util_num_bits(1));
    // The result is the position of the highest set bit plus one: 8 is binary 1000, hence 4, and
    // zero has no bits.
    EXPECT_EQ(4, util_num_bits(8));
    EXPECT_EQ(8, util_num_bits(255));
    // Gives the smallest power of two not below the argument, so 64 stays 64, 65 becomes 128 and 0
    // becomes 1.
    EXPECT_EQ(1, util_larger_power_2(0));
    EXPECT_EQ(64, util_larger_power_2(64));
    EXPECT_EQ(128, util_larger_power_2(65));
    EXPECT_EQ(4, util_larger_power_2(3));
    // Halves round away from zero in both directions. For -0.4 a negative zero would pass too,
    // since it compares equal to 0.0.
    EXPECT_EQ(3.0, su_round(2.5));
    EXPECT_EQ(-3.0, su_round(-2.5));
    EXPECT_EQ(2.0, su_round(2.49));
    EXPECT_EQ(0.0, su_round(-0.4));
}

TEST(SimutilUtil, TwoDimensionalArray)
{
    const uint32_t initial = 0xdeadbeefu;
    // Three rows of two 4-byte elements; the last argument points to one element whose value is
    // copied into each cell.
    void** array = util_alloc_2d(3, 2, 4, &initial);
    ASSERT_NE(nullptr, array);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_EQ(initial, static_cast<uint32_t*>(array[i])[j]);
    util_free_2d(3, 2, array);
    // Freeing null must be accepted.
    util_free_2d(3, 2, nullptr);
}

TEST(SimutilUtil, ThreeDimensionalArray)
{
    const uint16_t initial = 0x1234;
    // Two levels of pointers lead to rows of four 2-byte elements, so array[i][j] is a row that
    // still needs its cast.
    void*** array = util_alloc_3d(2, 3, 4, 2, &initial);
    ASSERT_NE(nullptr, array);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(initial, static_cast<uint16_t*>(array[i][j])[k]);
    util_free_3d(2, 3, 4, array);
}

TEST(SimutilUtil, AbsurdArraySizesGiveNull)
{
    // Counts below 1, blocks or pointer arrays above INT_MAX bytes: no short arrays.
    EXPECT_EQ(nullptr, util_alloc_2d(0, 5, 4, nullptr));
    EXPECT_EQ(nullptr, util_alloc_2d(5, 0, 4, nullptr));
    EXPECT_EQ(nullptr, util_alloc_2d(-1, 5, 4, nullptr));
    EXPECT_EQ(nullptr, util_alloc_2d(2, INT_MAX / 2, 4, nullptr));   // block of ~4 GiB
    // The data would be only 536870911 bytes and fit, but that many 8-byte pointers take about 4
    // GiB, so the pointer array needs its own limit.
    EXPECT_EQ(nullptr, util_alloc_2d(INT_MAX / 4, 1, 1, nullptr));  // pointer array above INT_MAX
    EXPECT_EQ(nullptr, util_alloc_2d(1, 2, static_cast<size_t>(INT_MAX), nullptr));
    EXPECT_EQ(nullptr, util_alloc_3d(1, 1, 0, 4, nullptr));
    // The data size is 536870911 * 4 = 2147483644, just under INT_MAX; here too the pointers are
    // what exceeds the limit.
    EXPECT_EQ(nullptr, util_alloc_3d(1, INT_MAX / 4, 1, 4, nullptr));
    EXPECT_EQ(nullptr, util_alloc_3d(1, 1, INT_MAX, 4, nullptr));
}

TEST(SimutilUtil, Strings)
{
    EXPECT_EQ(1, util_string_check_chars("abba", "ab"));
    // An empty string contains no disallowed character, so it passes.
    EXPECT_EQ(1, util_string_check_chars("", "ab"));
    EXPECT_EQ(0, util_string_check_chars("abc", "ab"));

    char* text = nullptr;
    // Returns the length without the terminator and stores a heap string that the caller releases
    // with free.
    EXPECT_EQ(4, alloc_printf(&text, "%d-%s", 12, "x"));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("12-x", text);
    std::free(text);

    EXPECT_EQ(0, strcmp_nocase("Abc", "aBC"));
    // A string that is a prefix of the other sorts first.
    EXPECT_LT(strcmp_nocase("ab", "abc"), 0);
    EXPECT_GT(strcmp_nocase("b", "A"), 0);

    char* dup = string_dup("hello");
    EXPECT_STREQ("hello", dup);
    std::free(dup);
    // Only the ends are stripped; the dash between "ab" and "xy" stays. A string made up of
    // nothing else gives an empty string, which is still freed.
    char* stripped = string_dup_strip("--ab-xy--", "-");
    EXPECT_STREQ("ab-xy", stripped);
    std::free(stripped);
    stripped = string_dup_strip("----", "-");
    EXPECT_STREQ("", stripped);
    std::free(stripped);

    // Must be a writable array: the result points into it at offset 2, and the trailing blanks are
    // cut off in place.
    char line[] = "  ab xy \t\n";
    char* start = string_strip_spaces(line);
    EXPECT_STREQ("ab xy", start);
    EXPECT_EQ(line + 2, start);
}

// The process id keeps test processes that run at the same time from sharing a file.
std::string tempPath(const char* tag)
{
    return std::string(testing::TempDir()) + "simutil_" + tag + "_" + std::to_string(getpid());
}

TEST(SimutilZio, ByteOrderedItems)
{
    const std::string path = tempPath("zio");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const unsigned char bytes[] = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6};
        std::fwrite(bytes, 1, sizeof(bytes), f);
        std::fclose(f);
    }
    // The third argument selects compression, the fourth the byte order of the file's items: 1 for
    // little-endian, 2 for big-endian, 0 for no conversion.
    ZIO_FILE little = zio_file_open(path.c_str(), "rb", 0, 1);
    ASSERT_EQ(1, little.is_open);
    EXPECT_EQ(0, little.compressed);
    uint32_t word = 0;
    EXPECT_EQ(4u, zio_file_read(little, &word, 4));
    EXPECT_EQ(0x04030201u, word);
    zio_file_close(little);

    ZIO_FILE big = zio_file_open(path.c_str(), "rb", 0, 2);
    ASSERT_EQ(1, big.is_open);
    // The same bytes 1 2 3 4 now have the most significant first, giving 0x01020304 instead of
    // 0x04030201.
    EXPECT_EQ(4u, zio_file_read(big, &word, 4));
    EXPECT_EQ(0x01020304u, word);
    EXPECT_EQ(4, zio_file_tell(big));
    uint16_t half = 0;
    // Skips the second word and lands on the final two bytes, 5 and 6.
    EXPECT_EQ(0, zio_file_seek(big, 8, SEEK_SET));
    EXPECT_EQ(2u, zio_file_read(big, &half, 2));
    EXPECT_EQ(0x0506u, half);
    // The end-of-file flag appears only after a read has run into the end, so this failing read
    // must come before the check.
    EXPECT_EQ(0u, zio_file_read(big, &half, 1));
    EXPECT_NE(0, zio_file_eof(big));
    zio_file_close(big);

    // Writing converts the same way; text and lines pass through.
    ZIO_FILE out = zio_file_open(path.c_str(), "wb", 0, 2);
    ASSERT_EQ(1, out.is_open);
    const uint32_t value = 0x0a0b0c0du;
    EXPECT_EQ(4u, zio_file_write(out, &value, 4));
    EXPECT_EQ(7, zio_printf(out, "%s-%d\n", "ab", 123));
    zio_file_close(out);
    // Opened without conversion to see the bytes as stored: 0x0a0b0c0d must start with 0a and end
    // with 0d.
    ZIO_FILE in = zio_file_open(path.c_str(), "rb", 0, 0);
    unsigned char raw[4];
    EXPECT_EQ(4u, zio_file_read(in, raw, 4));
    EXPECT_EQ(0x0a, raw[0]);
    EXPECT_EQ(0x0d, raw[3]);
    char line[32];
    // The line starts right after the four binary bytes and keeps its newline, which makes up the
    // seven characters counted by zio_printf.
    ASSERT_NE(nullptr, zio_file_gets(in, line, sizeof(line)));
    EXPECT_STREQ("ab-123\n", line);
    zio_file_close(in);
    std::remove(path.c_str());

    ZIO_FILE compressed = zio_file_open(path.c_str(), "rb", 1, 0);
    // A failed open is reported through is_open in the returned struct, so callers test that field
    // and not a pointer.
    EXPECT_EQ(0, compressed.is_open);
    EXPECT_EQ(nullptr, compressed.stream);
    EXPECT_EQ(0, zio_have_z_files());
    EXPECT_EQ(0, zio_file_open("/nonexistent/dir/file", "rb", 0, 0).is_open);
}
} // namespace
