#include "ZELTParallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace
{
std::atomic<unsigned> g_ThreadCount(0);
}

void ZELTSetThreadCount(unsigned count)
{
    g_ThreadCount.store(count);
}

unsigned ZELTGetThreadCount()
{
    const unsigned count = g_ThreadCount.load();
    if (count)
        return count;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

void ZELTParallelFor(uint64_t count, uint64_t minPerTask, const std::function<void(uint64_t, uint64_t)>& body)
{
    ZELTParallelFor(count, minPerTask, UINT_MAX, [&body](uint64_t begin, uint64_t end, unsigned) { body(begin, end); });
}

void ZELTParallelFor(uint64_t count, uint64_t minPerTask, unsigned maxWorkers,
                     const std::function<void(uint64_t, uint64_t, unsigned)>& body)
{
    if (count == 0)
        return;
    if (minPerTask == 0)
        minPerTask = 1;
    uint64_t tasks = count / minPerTask;
    tasks = std::min<uint64_t>(tasks, ZELTGetThreadCount());
    tasks = std::min<uint64_t>(tasks, maxWorkers);
    if (tasks <= 1)
    {
        body(0, count, 0);
        return;
    }
    // Range k is [count * k / tasks, count * (k + 1) / tasks) on worker k; the
    // caller is worker 0.
    std::vector<std::thread> workers;
    workers.reserve((size_t)tasks - 1);
    uint64_t started = 1;
    try
    {
        for (; started < tasks; ++started)
        {
            const uint64_t begin = count * started / tasks, end = count * (started + 1) / tasks;
            const unsigned worker = (unsigned)started;
            workers.emplace_back([&body, begin, end, worker] { body(begin, end, worker); });
        }
    }
    catch (...)
    {
        // No more threads to be had: the caller computes what is left itself.
    }
    body(0, count / tasks, 0);
    if (started < tasks)
        body(count * started / tasks, count, 0);
    for (std::thread& worker : workers)
        worker.join();
}
