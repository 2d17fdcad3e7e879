// Marks the library's exported interface. The library is built with hidden
// visibility by default; only declarations carrying ZELT_EXPORT are exported.
#ifndef ZELTEXPORT_H
#define ZELTEXPORT_H

#if defined(_WIN32)
#define ZELT_EXPORT
#else
#define ZELT_EXPORT __attribute__((visibility("default")))
#endif

#endif
