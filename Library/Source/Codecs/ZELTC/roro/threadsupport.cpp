#include "threadsupport.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

FILE* GlobDebugOutput = nullptr;

namespace
{
const char kSourceName[] = "Codecs/ZELTC/roro/threadsupport.cpp";
const int kCreateLine = 62;
const int kJoinLine = 117;

[[noreturn]] void fatal(const char* what, int line, int code)
{
    std::fprintf(stderr, "%s at \"%s\":%d: %s\n", what, kSourceName, line, std::strerror(code));
    std::abort();
}
} // namespace

pthread_t LaunchThread(void* (*start)(void*), void* argument)
{
    pthread_t handle;
    const int rc = pthread_create(&handle, nullptr, start, argument);
    if (rc != 0)
        fatal("Create thread", kCreateLine, rc);
    return handle;
}

void WaitForThreads(pthread_t* handles, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const int rc = pthread_join(handles[i], nullptr);
        if (rc != 0)
            fatal("Join thread", kJoinLine, rc);
    }
}

int fprintf_flush(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = std::vfprintf(stream, format, args);
    va_end(args);
    if (stream == stdout || stream == stderr)
        std::fflush(stream);
    return result;
}

int printf_flush(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    return result;
}
