// Bit helpers, rounding, 2-D and 3-D arrays, retrying descriptor I/O and
// string helpers of the bitmap layer.
#ifndef SU_UTIL_H
#define SU_UTIL_H

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "ZELTExport.h"

ZELT_EXPORT uint32_t util_reverse_bit_order(uint32_t value);
ZELT_EXPORT int util_number_is_power_2(int n);
ZELT_EXPORT int util_system_is_little_endian();
ZELT_EXPORT uint32_t util_endian_swap_32(uint32_t value);
ZELT_EXPORT uint16_t util_endian_swap_16(uint16_t value);
// Rounds halves away from zero.
ZELT_EXPORT double su_round(double x);
// Number of significant bits; 0 for 0.
ZELT_EXPORT int util_num_bits(uint32_t x);
// The smallest power of two not below a (1 for 0).
ZELT_EXPORT int util_larger_power_2(int a);

// d1 pointers, each to its own block of d2 elements of `size` bytes; element
// (i, j) is at byte j * size of block i. Every element is a copy of *initial
// when it is given. Null on failure, for a count below 1, or when a block or
// the pointer array would exceed INT_MAX bytes.
ZELT_EXPORT void** util_alloc_2d(int d1, int d2, size_t size, const void* initial);
ZELT_EXPORT void util_free_2d(int d1, int d2, void** array);
// d1 pointers, each to d2 pointers, each to a block of d3 elements.
ZELT_EXPORT void*** util_alloc_3d(int d1, int d2, int d3, size_t size, const void* initial);
ZELT_EXPORT void util_free_3d(int d1, int d2, int d3, void*** array);

// Whole transfers on a descriptor, retried on EINTR and after partial
// transfers. The read forms stop early at end of file.
ZELT_EXPORT ssize_t su_writen(int fd, const void* data, size_t length);
ZELT_EXPORT ssize_t su_readn(int fd, void* buffer, size_t length);
// Total bytes, 0 for no elements or no bytes, -1 (write) or -2 (read) when
// the bookkeeping array cannot be allocated, or the failing call's result.
ZELT_EXPORT ssize_t su_writevn(int fd, const struct iovec* vector, int count);
ZELT_EXPORT ssize_t su_readvn(int fd, const struct iovec* vector, int count);

ZELT_EXPORT int util_string_check_chars(const char* text, const char* allowed);
// Formats into a new buffer (released by the caller with free); returns the
// length, or -1 with *output untouched when memory runs out.
ZELT_EXPORT int alloc_printf(char** output, const char* format, ...) __attribute__((format(printf, 2, 3)));
ZELT_EXPORT int strcmp_nocase(const char* a, const char* b);
ZELT_EXPORT char* string_dup(const char* text);
ZELT_EXPORT char* string_dup_strip(const char* text, const char* characters);
ZELT_EXPORT char* string_strip_spaces(char* text);

#endif
