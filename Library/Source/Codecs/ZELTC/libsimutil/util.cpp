/*
 * Independent helpers for bits, arrays, descriptor I/O and strings. The array allocators size
 * their blocks through checkedBytes and undo partial work on failure, so a caller gets a complete
 * array or null. The vector transfers share one template that loops until all bytes have moved,
 * rebuilding the list of remaining pieces after each partial transfer. Strings and arrays returned
 * from an allocation belong to the caller and are released with free or the matching util_free
 * function.
 */
#include "util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

uint32_t util_reverse_bit_order(uint32_t value)
{
    static const uint32_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint32_t result = 0;
    for (int nibble = 0; nibble < 8; ++nibble)
    {
        // The lowest nibble is taken first and pushed highest by the later shifts: for value 1 the
        // first step yields 8, and seven more shifts make it 0x80000000.
        result = (result << 4) | kReversed[value & 15u];
        value >>= 4;
    }
    return result;
}

int util_number_is_power_2(int n)
{
    const uint32_t u = static_cast<uint32_t>(n);
    // OR and XOR agree only when u and u - 1 share no bit, which means a single bit is set. For 8
    // both give 15; for 6 they give 7 and 3. Zero is excluded separately.
    return (u != 0 && (u | (u - 1)) == (u ^ (u - 1))) ? 1 : 0;
}

int util_system_is_little_endian()
{
    return 1;
}

uint32_t util_endian_swap_32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

uint16_t util_endian_swap_16(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

double su_round(double x)
{
    // The cast truncates toward zero, so the fraction is tested on the side of x's sign: -2.5
    // gives t = -2, a difference of 0.5 and the result -3. x must lie within the range of int.
    const int t = static_cast<int>(x);
    if (x >= 0)
        return (x - t >= 0.5) ? t + 1 : t;
    return (t - x >= 0.5) ? t - 1 : t;
}

int util_num_bits(uint32_t x)
{
    if (x == 0)
        return 0;
    // The whole part of log2 is the index of the top bit: 5 gives 2.32, cut to 2, plus 1 is 3
    // bits. Zero has no logarithm, hence the early return.
    return static_cast<int>(std::log(static_cast<double>(x)) / 0.6931471805599453) + 1;
}

int util_larger_power_2(int a)
{
    if (a == 0)
        return 1;
    // Exact powers must leave here, as the shift below would double them: 8 has 4 bits and would
    // become 16, while 5 has 3 bits and correctly becomes 8.
    if (util_number_is_power_2(a))
        return a;
    return 1 << util_num_bits(static_cast<uint32_t>(a));
}

namespace
{
// Byte count of `count` items of `size` bytes, or 0 when it is not in 1..INT_MAX.
size_t checkedBytes(int count, size_t size)
{
    // With both factors below 2^31 the 64-bit product cannot wrap, so the comparison with INT_MAX
    // is reliable.
    if (count < 1 || size < 1 || size > static_cast<size_t>(INT_MAX))
        return 0;
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    return bytes > static_cast<uint64_t>(INT_MAX) ? 0 : static_cast<size_t>(bytes);
}

void fillBlock(void* block, int count, size_t size, const void* initial)
{
    // Without an initial value the block keeps the indeterminate contents malloc gave it.
    if (!initial)
        return;
    unsigned char* p = static_cast<unsigned char*>(block);
    for (int j = 0; j < count; ++j)
        std::memcpy(p + static_cast<size_t>(j) * size, initial, size);
}
} // namespace

void** util_alloc_2d(int d1, int d2, size_t size, const void* initial)
{
    const size_t pointerBytes = checkedBytes(d1, sizeof(void*));
    const size_t blockBytes = checkedBytes(d2, size);
    if (pointerBytes == 0 || blockBytes == 0)
        return nullptr;
    void** array = static_cast<void**>(std::malloc(pointerBytes));
    if (!array)
        return nullptr;
    for (int i = 0; i < d1; ++i)
    {
        array[i] = std::malloc(blockBytes);
        if (!array[i])
        {
            // Only blocks 0 to i - 1 exist at this point; later pointers are still uninitialized
            // and must not be freed.
            for (int k = 0; k < i; ++k)
                std::free(array[k]);
            std::free(array);
            return nullptr;
        }
        fillBlock(array[i], d2, size, initial);
    }
    return array;
}

// d1 must be the count given to util_alloc_2d, because the array does not record its own length.
void util_free_2d(int d1, int /*d2*/, void** array)
{
    if (!array)
        return;
    for (int i = 0; i < d1; ++i)
        std::free(array[i]);
    std::free(array);
}

void*** util_alloc_3d(int d1, int d2, int d3, size_t size, const void* initial)
{
    const size_t topBytes = checkedBytes(d1, sizeof(void**));
    const size_t midBytes = checkedBytes(d2, sizeof(void*));
    const size_t blockBytes = checkedBytes(d3, size);
    if (topBytes == 0 || midBytes == 0 || blockBytes == 0)
        return nullptr;
    void*** array = static_cast<void***>(std::malloc(topBytes));
    if (!array)
        return nullptr;
    for (int i = 0; i < d1; ++i)
        array[i] = nullptr;
    for (int i = 0; i < d1; ++i)
    {
        void** mid = static_cast<void**>(std::malloc(midBytes));
        bool ok = mid != nullptr;
        int made = 0;
        // The increment still runs after a failed malloc, so made then counts the null entry too.
        // Failing at index 2 leaves made = 3, and the cleanup frees two blocks and a harmless
        // null.
        for (; ok && made < d2; ++made)
        {
            mid[made] = std::malloc(blockBytes);
            if (!mid[made])
                ok = false;
            else
                fillBlock(mid[made], d3, size, initial);
        }
        if (!ok)
        {
            if (mid)
            {
                for (int j = 0; j < made; ++j)
                    std::free(mid[j]);
                std::free(mid);
            }
            // Plane i was released just above, so passing i as the first dimension frees the
            // finished planes 0 to i - 1 and the top array.
            util_free_3d(i, d2, d3, array);
            return nullptr;
        }
        array[i] = mid;
    }
    return array;
}

void util_free_3d(int d1, int d2, int /*d3*/, void*** array)
{
    if (!array)
        return;
    for (int i = 0; i < d1; ++i)
    {
        if (!array[i])
            continue;
        for (int j = 0; j < d2; ++j)
            std::free(array[i][j]);
        std::free(array[i]);
    }
    std::free(array);
}

ssize_t su_writen(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0)
    {
        const ssize_t n = write(fd, p, left);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            // An error or a zero result is returned as it is; the bytes already written are not
            // reported.
            return n;
        }
        left -= static_cast<size_t>(n);
        p += n;
    }
    return static_cast<ssize_t>(length);
}

ssize_t su_readn(int fd, void* buffer, size_t length)
{
    char* p = static_cast<char*>(buffer);
    size_t left = length;
    while (left > 0)
    {
        const ssize_t n = read(fd, p, left);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return n;
        }
        if (n == 0)
            break;
        left -= static_cast<size_t>(n);
        p += n;
    }
    // Reaching end of file gives a short count, possibly 0, whereas a read error returns the
    // negative result and loses the count.
    return static_cast<ssize_t>(length - left);
}

namespace
{
// What remains of `vector` after `done` bytes: a new array (caller frees) in
// *outVector with *outCount elements; null and 0 when allocation fails.
void update_iovector(size_t done, const struct iovec* vector, int count, struct iovec** outVector, int* outCount)
{
    size_t before = 0;
    int first = 0;
    // Skips the elements that are fully done. With lengths 4, 10 and 6 and done = 9, it stops at
    // first = 1 and before = 4, so skip is 5 and the new first element has its last 5 bytes left.
    while (first < count && before + vector[first].iov_len <= done)
    {
        before += vector[first].iov_len;
        ++first;
    }
    const int remaining = count - first;
    struct iovec* fresh =
        remaining > 0 ? static_cast<struct iovec*>(std::malloc(sizeof(struct iovec) * static_cast<size_t>(remaining)))
                      : nullptr;
    if (!fresh)
    {
        *outVector = nullptr;
        *outCount = 0;
        return;
    }
    std::memcpy(fresh, vector + first, sizeof(struct iovec) * static_cast<size_t>(remaining));
    const size_t skip = done - before;
    fresh[0].iov_base = static_cast<char*>(fresh[0].iov_base) + skip;
    fresh[0].iov_len -= skip;
    *outVector = fresh;
    *outCount = remaining;
}

template <bool Write>
ssize_t transferVector(int fd, const struct iovec* vector, int count)
{
    if (count <= 0)
        return 0;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vector[i].iov_len;
    if (total == 0)
        return 0;

    // The caller's array is const and is used directly at first. After a partial transfer current
    // points to owned, a private copy with the finished part cut off.
    const struct iovec* current = vector;
    int currentCount = count;
    struct iovec* owned = nullptr;
    size_t left = total;
    for (;;)
    {
        const ssize_t n = Write ? writev(fd, current, currentCount) : readv(fd, current, currentCount);
        if (n < 0 || (Write && n == 0))
        {
            if (n < 0 && errno == EINTR)
                continue;
            std::free(owned);
            return n;
        }
        if (n == 0) // end of file
            break;
        // Completion must be detected before update_iovector runs: with nothing remaining it would
        // return null, which is treated below as a failed allocation.
        if (static_cast<size_t>(n) == left)
        {
            left = 0;
            break;
        }
        struct iovec* next = nullptr;
        int nextCount = 0;
        update_iovector(static_cast<size_t>(n), current, currentCount, &next, &nextCount);
        if (!next)
        {
            std::free(owned);
            return Write ? -1 : -2;
        }
        // The old list can go only now, since update_iovector has just copied from it through
        // current.
        std::free(owned);
        owned = next;
        current = next;
        currentCount = nextCount;
        left -= static_cast<size_t>(n);
    }
    std::free(owned);
    return static_cast<ssize_t>(total - left);
}
} // namespace

ssize_t su_writevn(int fd, const struct iovec* vector, int count)
{
    return transferVector<true>(fd, vector, count);
}

ssize_t su_readvn(int fd, const struct iovec* vector, int count)
{
    return transferVector<false>(fd, vector, count);
}

int util_string_check_chars(const char* text, const char* allowed)
{
    // An empty text passes. The loop ends before the terminator, which strchr would otherwise find
    // in any allowed set.
    for (; *text; ++text)
        if (!std::strchr(allowed, *text))
            return 0;
    return 1;
}

int alloc_printf(char** output, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it consumes its argument list, so it works on a copy and
    // leaves args fresh for the second pass.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
    {
        va_end(args);
        return -1;
    }
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!buffer)
    {
        va_end(args);
        return -1;
    }
    std::vsnprintf(buffer, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    *output = buffer;
    return length;
}

int strcmp_nocase(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        // tolower needs a value in the unsigned char range, while the comparison is signed, so
        // bytes from 128 up sort before ASCII.
        const signed char ca = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*a)));
        const signed char cb = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*b)));
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
}

char* string_dup(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

char* string_dup_strip(const char* text, const char* characters)
{
    const char* begin = text;
    // The test for the terminator is essential, as strchr also matches the one ending characters
    // and the scan would run past the text. Stripping "-" from "--a-b-" gives "a-b".
    while (*begin && std::strchr(characters, *begin))
        ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && std::strchr(characters, end[-1]))
        --end;
    const size_t length = static_cast<size_t>(end - begin);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, begin, length);
    copy[length] = '\0';
    return copy;
}

// Trims in place, so text must be writable. The result may point past the start of the buffer;
// free the original pointer, not this one.
char* string_strip_spaces(char* text)
{
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        text[--length] = '\0';
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}
