// Small checked stream helpers shared by the file readers and writers.
#ifndef ZELTEXTUREFILEIO_H
#define ZELTEXTUREFILEIO_H

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

namespace zeltexture
{
// Size of the whole stream in bytes, or -1 when it cannot be determined.
// The position is left at the start of the stream.
inline int64_t ZELTStreamSize(FILE* file)
{
    if (!file || fseeko(file, 0, SEEK_END) != 0)
        return -1;
    off_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return (int64_t)size;
}

inline bool ZELTReadExact(FILE* file, void* data, size_t bytes)
{
    return bytes == 0 || fread(data, 1, bytes, file) == bytes;
}

inline bool ZELTWriteExact(FILE* file, const void* data, size_t bytes)
{
    return bytes == 0 || fwrite(data, 1, bytes, file) == bytes;
}

inline bool ZELTWriteZeros(FILE* file, size_t bytes)
{
    static const uint8_t zeros[16] = {};
    while (bytes > 0)
    {
        size_t n = bytes < sizeof(zeros) ? bytes : sizeof(zeros);
        if (fwrite(zeros, 1, n, file) != n)
            return false;
        bytes -= n;
    }
    return true;
}

inline bool ZELTSkip(FILE* file, uint64_t bytes)
{
    return bytes == 0 || fseeko(file, (off_t)bytes, SEEK_CUR) == 0;
}

// Bytes needed to bring size up to a multiple of 4.
inline uint64_t ZELTPad4(uint64_t size)
{
    return (4 - (size & 3)) & 3;
}
} // namespace zeltexture

#endif
