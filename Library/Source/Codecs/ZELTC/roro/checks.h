// Precondition checks of the search compressor's helpers: a failed check
// prints the expression, file, line and function as the C library's
// assertions do and aborts, in every build type.
#ifndef RORO_CHECKS_H
#define RORO_CHECKS_H

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void RoroCheckFailed(const char* expr, const char* file, int line, const char* function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

#define RORO_CHECK(file, expr) ((expr) ? static_cast<void>(0) : RoroCheckFailed(#expr, file, __LINE__, __func__))

#endif
