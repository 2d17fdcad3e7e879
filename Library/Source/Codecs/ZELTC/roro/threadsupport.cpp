/*
 * Runs functions on threads: on a fresh pthread per call or, while a WorkerScope lives on the
 * calling thread, on reusable workers of that scope's pool. LaunchThread returns a pthread handle
 * in both cases; WaitForThreads offers the handle to the pool first and joins it only when the
 * pool does not know it. A worker goes from Idle through Given and Running to Done, and back to
 * Idle once waited for, with the pool's Lock guarding these states. The printing helpers at the
 * end are independent of the threads.
 */
#include "threadsupport.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

FILE* GlobDebugOutput = nullptr;

namespace
{
const char kSourceName[] = "Codecs/ZELTC/roro/threadsupport.cpp";
const int kCreateLine = 62;
const int kJoinLine = 117;

// The pthread calls return their error code instead of setting errno, so it is passed in for
// strerror.
[[noreturn]] void fatal(const char* what, int line, int code)
{
    std::fprintf(stderr, "%s at \"%s\":%d: %s\n", what, kSourceName, line, std::strerror(code));
    std::abort();
}
} // namespace

// One worker: idle, then given a function, running it, done until waited for.
struct PoolWorker
{
    enum State
    {
        Idle,
        Given,
        Running,
        Done
    };
    pthread_t Handle{};
    State Now = Idle;
    void* (*Start)(void*) = nullptr;
    void* Argument = nullptr;
    std::condition_variable Wake;
    struct WorkerPool* Pool = nullptr;
};

struct WorkerPool
{
    std::mutex Lock;
    std::condition_variable Finished;
    bool Stop = false;
    std::vector<std::unique_ptr<PoolWorker>> Workers;

    static void* loop(void* p)
    {
        PoolWorker* w = static_cast<PoolWorker*>(p);
        WorkerPool* pool = w->Pool;
        std::unique_lock<std::mutex> hold(pool->Lock);
        for (;;)
        {
            // The predicate covers work given before this thread first got the lock, when the
            // notification has already passed. Given is tested ahead of Stop below, so a function
            // handed over before the scope ends still runs.
            w->Wake.wait(hold, [&] { return w->Now == PoolWorker::Given || pool->Stop; });
            if (w->Now != PoolWorker::Given)
                return nullptr;
            w->Now = PoolWorker::Running;
            // The lock is dropped during the call so that other workers and the launching thread
            // can go on.
            hold.unlock();
            w->Start(w->Argument);
            hold.lock();
            w->Now = PoolWorker::Done;
            pool->Finished.notify_all();
        }
    }

    pthread_t launch(void* (*start)(void*), void* argument)
    {
        std::unique_lock<std::mutex> hold(Lock);
        PoolWorker* w = nullptr;
        // A Done worker is passed over: until it is waited for, its handle still stands for the
        // finished function.
        for (const auto& candidate : Workers)
            if (candidate->Now == PoolWorker::Idle)
            {
                w = candidate.get();
                break;
            }
        if (!w)
        {
            auto fresh = std::make_unique<PoolWorker>();
            fresh->Pool = this;
            const int rc = pthread_create(&fresh->Handle, nullptr, loop, fresh.get());
            if (rc != 0)
                fatal("Create thread", kCreateLine, rc);
            w = fresh.get();
            // The new thread blocks on Lock until launch returns, so it sees its work fully set.
            Workers.push_back(std::move(fresh));
        }
        w->Start = start;
        w->Argument = argument;
        w->Now = PoolWorker::Given;
        w->Wake.notify_one();
        return w->Handle;
    }

    // Waits for the function given to the worker with this handle; false
    // when no worker of this pool has it.
    bool wait(pthread_t handle)
    {
        std::unique_lock<std::mutex> hold(Lock);
        for (const auto& candidate : Workers)
        {
            PoolWorker* w = candidate.get();
            if (!pthread_equal(w->Handle, handle))
                continue;
            Finished.wait(hold, [&] { return w->Now == PoolWorker::Done || w->Now == PoolWorker::Idle; });
            // Only now may launch give the worker out again.
            w->Now = PoolWorker::Idle;
            return true;
        }
        return false;
    }

    ~WorkerPool()
    {
        {
            std::lock_guard<std::mutex> hold(Lock);
            Stop = true;
            for (const auto& w : Workers)
                w->Wake.notify_one();
        }
        // Joining happens without the lock, since the workers need it to finish and leave loop.
        for (const auto& w : Workers)
        {
            const int rc = pthread_join(w->Handle, nullptr);
            if (rc != 0)
                fatal("Join thread", kJoinLine, rc);
        }
    }
};

namespace
{
// Per thread, so a function running on a worker sees no pool unless it opens a scope itself, and
// its launches create plain threads.
thread_local WorkerPool* t_Pool = nullptr;
} // namespace

WorkerScope::WorkerScope() : m_Pool(new WorkerPool), m_Outer(t_Pool)
{
    t_Pool = m_Pool;
}

WorkerScope::~WorkerScope()
{
    t_Pool = m_Outer;
    delete m_Pool;
}

pthread_t LaunchThread(void* (*start)(void*), void* argument)
{
    if (t_Pool)
        return t_Pool->launch(start, argument);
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
        if (t_Pool && t_Pool->wait(handles[i]))
            continue;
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
