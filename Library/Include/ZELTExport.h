// Marks the library's exported interface. The library is built with hidden
// visibility by default; only declarations carrying ZELT_EXPORT are exported.
#ifndef ZELTEXPORT_H
#define ZELTEXPORT_H

#if defined(_WIN32)
#define ZELT_EXPORT
#define ZELT_HIDDEN
#else
#define ZELT_EXPORT __attribute__((visibility("default")))
// Members of an exported class that stay inside the library.
#define ZELT_HIDDEN __attribute__((visibility("hidden")))
#endif

#endif
