// A standard I/O stream in a small by-value handle that converts 2- and
// 4-byte items to a chosen byte order.
#ifndef SU_ZIO_H
#define SU_ZIO_H

#include <cstddef>
#include <cstdio>

#include "ZELTExport.h"

struct ZIO_FILE
{
    int compressed; // always 0: compressed streams are not supported
    int is_open;    // 1 when stream is not null
    int byte_order; // 0 none, 1 little-endian in the file, 2 big-endian
    FILE* stream;
};

ZELT_EXPORT int zio_have_z_files();
ZELT_EXPORT ZIO_FILE zio_file_open(const char* path, const char* mode, int compressed, int byte_order);
ZELT_EXPORT ZIO_FILE zio_file_open_stdin(const char* mode, int compressed, int byte_order);
ZELT_EXPORT ZIO_FILE zio_file_open_stdout(const char* mode, int compressed, int byte_order);
ZELT_EXPORT void zio_file_close(ZIO_FILE file);
ZELT_EXPORT size_t zio_file_read(ZIO_FILE file, void* buffer, size_t length);
ZELT_EXPORT size_t zio_file_write(ZIO_FILE file, const void* data, size_t length);
ZELT_EXPORT char* zio_file_gets(ZIO_FILE file, char* buffer, int size);
ZELT_EXPORT int zio_file_eof(ZIO_FILE file);
ZELT_EXPORT long zio_file_tell(ZIO_FILE file);
ZELT_EXPORT int zio_file_seek(ZIO_FILE file, long offset, int origin);
ZELT_EXPORT int zio_printf(ZIO_FILE file, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
