/*
 * Wraps a stdio stream in a handle passed by value and swaps 2- and 4-byte items on the way in and
 * out according to its byte_order. The open functions call endian_init, which the converters rely
 * on, and return a handle with a null stream on failure. Apart from closing, the operations use
 * the stream unchecked, so test is_open first.
 */
#include "zio.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "su_endian.h"

namespace
{
ZIO_FILE makeHandle(FILE* stream, int byte_order)
{
    ZIO_FILE file;
    file.compressed = 0;
    file.is_open = stream ? 1 : 0;
    file.byte_order = byte_order;
    file.stream = stream;
    return file;
}

// Converts one 2- or 4-byte item between host and file order in place.
void convertItem(int byte_order, unsigned char* item, size_t length)
{
    // Callers filter out 0, so any other unknown order stops the program at the first 2- or 4-byte
    // item, not at open.
    if (byte_order != 1 && byte_order != 2)
        std::abort();
    if (length == 2)
    {
        uint16_t v;
        std::memcpy(&v, item, 2);
        v = byte_order == 1 ? endian_convert_u16_le(v) : endian_convert_u16_be(v);
        std::memcpy(item, &v, 2);
    }
    else
    {
        uint32_t v;
        std::memcpy(&v, item, 4);
        v = byte_order == 1 ? endian_convert_u32_le(v) : endian_convert_u32_be(v);
        std::memcpy(item, &v, 4);
    }
}
} // namespace

int zio_have_z_files()
{
    return 0;
}

ZIO_FILE zio_file_open(const char* path, const char* mode, int compressed, int byte_order)
{
    endian_init();
    // A request for compression yields a closed handle without touching the path.
    return makeHandle(compressed ? nullptr : std::fopen(path, mode), byte_order);
}

ZIO_FILE zio_file_open_stdin(const char* /*mode*/, int compressed, int byte_order)
{
    endian_init();
    return makeHandle(compressed ? nullptr : stdin, byte_order);
}

ZIO_FILE zio_file_open_stdout(const char* /*mode*/, int compressed, int byte_order)
{
    endian_init();
    return makeHandle(compressed ? nullptr : stdout, byte_order);
}

// The handle is a copy, so the caller's is_open and stream keep their old values and must not be
// used afterwards.
void zio_file_close(ZIO_FILE file)
{
    if (file.stream)
        std::fclose(file.stream);
}

size_t zio_file_read(ZIO_FILE file, void* buffer, size_t length)
{
    // The length alone decides: two 16-bit values read as 4 bytes would be swapped as one 32-bit
    // item, and 8 bytes pass through unconverted.
    if (file.byte_order != 0 && (length == 2 || length == 4))
    {
        unsigned char item[4] = {0, 0, 0, 0};
        const size_t n = std::fread(item, 1, length, file.stream);
        convertItem(file.byte_order, item, length);
        // The full length is copied even after a short read, with zeros standing for the absent
        // bytes, so check the returned count.
        std::memcpy(buffer, item, length);
        return n;
    }
    return std::fread(buffer, 1, length, file.stream);
}

size_t zio_file_write(ZIO_FILE file, const void* data, size_t length)
{
    if (file.byte_order != 0 && (length == 2 || length == 4))
    {
        unsigned char item[4];
        // Converting a copy leaves the caller's data in host order.
        std::memcpy(item, data, length);
        convertItem(file.byte_order, item, length);
        return std::fwrite(item, 1, length, file.stream);
    }
    return std::fwrite(data, 1, length, file.stream);
}

char* zio_file_gets(ZIO_FILE file, char* buffer, int size)
{
    return std::fgets(buffer, size, file.stream);
}

int zio_file_eof(ZIO_FILE file)
{
    return std::feof(file.stream);
}

long zio_file_tell(ZIO_FILE file)
{
    return std::ftell(file.stream);
}

int zio_file_seek(ZIO_FILE file, long offset, int origin)
{
    return std::fseek(file.stream, offset, origin);
}

int zio_printf(ZIO_FILE file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = std::vfprintf(file.stream, format, args);
    va_end(args);
    return result;
}
