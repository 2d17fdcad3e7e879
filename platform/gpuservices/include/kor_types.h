/* Basic types of the board's platform interfaces. */
#ifndef KOR_TYPES_H
#define KOR_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Maps the KOR_ names onto standard C types; KOR_BOOL is a plain int and KOR_HANDLE an untyped
   pointer. */
typedef uint8_t KOR_UINT8;
typedef uint16_t KOR_UINT16;
typedef uint32_t KOR_UINT32;
typedef int32_t KOR_INT32;
typedef uint64_t KOR_UINT64;
typedef size_t KOR_SIZE_T;
typedef void *KOR_HANDLE;

typedef int KOR_BOOL;
#define KOR_FALSE 0
#define KOR_TRUE 1

#endif
