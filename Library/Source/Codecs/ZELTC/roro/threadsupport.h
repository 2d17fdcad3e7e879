// Worker threads of the search compressor and flushed formatted output.
#ifndef RORO_THREADSUPPORT_H
#define RORO_THREADSUPPORT_H

#include <cstdio>
#include <pthread.h>

#include "ZELTExport.h"

extern "C" {
// Optional diagnostic stream of the search compressor; null at load. A host
// program may point it at a stream of its own; the library only reads it.
ZELT_EXPORT extern FILE* GlobDebugOutput;

// Starts a thread running start(argument); aborts with a message on failure.
ZELT_EXPORT pthread_t LaunchThread(void* (*start)(void*), void* argument);
// Joins handles[0] .. handles[n - 1] in order; nothing for n <= 0. Aborts
// with a message at the first failing join.
ZELT_EXPORT void WaitForThreads(pthread_t* handles, int n);
// fprintf, then a flush when the stream is stdout or stderr.
ZELT_EXPORT int fprintf_flush(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf, then a flush of stdout.
ZELT_EXPORT int printf_flush(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

struct WorkerPool;

// Keeps workers alive for the phases of one compression. While a scope lives,
// LaunchThread and WaitForThreads called on the thread that made it hand each
// function to an idle worker (starting one when none is idle) and wait for
// those functions to end, instead of creating and joining a thread per call:
// the function still runs on another thread and the wait still covers every
// handle given. The scope ends every worker it started before it returns, and
// the functions launched and not yet waited for run to their end first.
class WorkerScope
{
public:
    WorkerScope();
    ~WorkerScope();
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    WorkerPool* m_Pool;
    WorkerPool* m_Outer;
};

#endif
