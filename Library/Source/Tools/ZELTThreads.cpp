#include "ZELTParallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELT_SPIN_PAUSE() _mm_pause()
#else
#define ZELT_SPIN_PAUSE() ((void)0)
#endif

namespace
{
std::atomic<unsigned> g_ThreadCount(0);

// A job: ranges [0, ranges) of which range k is [begin(k), begin(k + 1)),
// run by the caller (worker 0) and helpers 1 .. workers - 1 as Pool says.
struct Job
{
    const std::function<void(uint64_t, uint64_t, unsigned)>* body;
    uint64_t count;
    uint64_t ranges;
    uint64_t chunk; // 0: range k is [count k / ranges, count (k + 1) / ranges)

    uint64_t begin(uint64_t k) const
    {
        if (chunk)
            return std::min(count, k * chunk);
        return count * k / ranges;
    }
};

// Helpers that stay alive between jobs. One job runs at a time; a caller
// that finds the pool busy (another caller, or a body calling back in)
// starts threads of its own instead. In a job of even ranges (chunk 0)
// worker k runs range k; in a job of chunks each worker claims the next
// range left.
//
// The state word holds the job's generation (bits 40 and up), the number of
// workers it admits (bits 32-39) and the next chunk to claim (bits 0-31), so
// a helper that wakes late cannot claim a range of another job: its
// compare-and-swap fails once the generation moved on. A helper counts
// itself active before it looks at the state; when every range is done the
// caller closes the job (admits no worker) and waits until no helper is
// active, so no helper reads the job once the caller may rewrite it.
class Pool
{
public:
    static constexpr unsigned kMaxWorkers = 255;

    // Set while a caller runs a job.
    std::atomic<bool> busy{false};

    // Runs job on up to workers threads (the caller included); busy is held.
    void run(const Job& job, unsigned workers)
    {
        workers = std::min<unsigned>(workers, kMaxWorkers);
        grow(workers - 1);
        workers = std::min<unsigned>(workers, (unsigned)m_Helpers.size() + 1);
        m_Job = job;
        m_Pending.store(job.ranges);
        const uint64_t generation = ++m_Generation;
        {
            std::lock_guard<std::mutex> guard(m_WakeLock);
            m_State.store((generation << 40) | ((uint64_t)workers << 32));
        }
        m_Wake.notify_all();

        std::exception_ptr failure;
        auto runOwn = [&](uint64_t k) {
            if (!failure)
            {
                try
                {
                    (*m_Job.body)(m_Job.begin(k), m_Job.begin(k + 1), 0);
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
            }
            finish();
        };
        if (m_Job.chunk)
        {
            uint64_t k;
            while (claim(generation, 0, k))
                runOwn(k);
        }
        else
        {
            // Range k is worker k's; the caller also takes those of the
            // workers it has no helper for.
            runOwn(0);
            for (uint64_t k = workers; k < m_Job.ranges; ++k)
                runOwn(k);
        }
        for (unsigned spin = 0; spin < kSpins && m_Pending.load(); ++spin)
            ZELT_SPIN_PAUSE();
        if (m_Pending.load())
        {
            std::unique_lock<std::mutex> lock(m_DoneLock);
            m_Done.wait(lock, [this] { return m_Pending.load() == 0; });
        }
        m_State.store(generation << 40);
        while (m_Active.load())
            std::this_thread::yield();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    // Tens of microseconds of pause instructions before sleeping.
    static constexpr unsigned kSpins = 2000;

    Job m_Job{};
    uint64_t m_Generation = 0; // the caller's, under busy
    std::atomic<uint64_t> m_State{0};
    std::atomic<uint64_t> m_Pending{0};
    std::atomic<unsigned> m_Active{0};
    std::vector<std::thread> m_Helpers;

    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
    std::mutex m_DoneLock;
    std::condition_variable m_Done;

    void grow(unsigned helpers)
    {
        while (m_Helpers.size() < helpers)
        {
            const unsigned index = (unsigned)m_Helpers.size() + 1;
            try
            {
                m_Helpers.emplace_back([this, index] { serve(index); });
            }
            catch (...)
            {
                return; // no more threads to be had: fewer helpers
            }
        }
    }

    // Claims the next range of the job of generation for worker; false when
    // the job has moved on, does not admit the worker or has no range left.
    bool claim(uint64_t generation, unsigned worker, uint64_t& k)
    {
        uint64_t state = m_State.load();
        for (;;)
        {
            if ((state >> 40) != generation || worker >= ((state >> 32) & 0xff))
                return false;
            const uint64_t next = state & 0xffffffffu;
            if (next >= m_Job.ranges)
                return false;
            if (m_State.compare_exchange_weak(state, state + 1))
            {
                k = next;
                return true;
            }
        }
    }

    void finish()
    {
        if (m_Pending.fetch_sub(1) == 1)
        {
            std::lock_guard<std::mutex> guard(m_DoneLock);
            m_Done.notify_one();
        }
    }

    [[noreturn]] void serve(unsigned index)
    {
        uint64_t handled = 0;
        for (;;)
        {
            for (unsigned spin = 0; spin < kSpins && (m_State.load() >> 40) == handled; ++spin)
                ZELT_SPIN_PAUSE();
            if ((m_State.load() >> 40) == handled)
            {
                std::unique_lock<std::mutex> lock(m_WakeLock);
                m_Wake.wait(lock, [&] { return (m_State.load() >> 40) != handled; });
            }
            m_Active.fetch_add(1);
            const uint64_t state = m_State.load();
            const uint64_t generation = state >> 40;
            handled = generation;
            // A helper's exception ends the process, as a thread's would.
            if (index < ((state >> 32) & 0xff))
            {
                if (m_Job.chunk)
                {
                    uint64_t k;
                    while (claim(generation, index, k))
                    {
                        (*m_Job.body)(m_Job.begin(k), m_Job.begin(k + 1), index);
                        finish();
                    }
                }
                else
                {
                    (*m_Job.body)(m_Job.begin(index), m_Job.begin(index + 1), index);
                    finish();
                }
            }
            m_Active.fetch_sub(1);
        }
    }
};

// The process's pool, made on first use. A forked child starts without the
// parent's helpers: it makes a pool of its own (the parent's is left as it
// was copied, unused).
std::mutex g_PoolLock;
Pool* g_Pool = nullptr;
Pool* g_ParentsPool = nullptr; // kept reachable in a child

void lockPool() { g_PoolLock.lock(); }
void unlockPool() { g_PoolLock.unlock(); }
void forgetPool()
{
    if (g_Pool)
        g_ParentsPool = g_Pool;
    g_Pool = nullptr;
    g_PoolLock.unlock();
}

Pool* pool()
{
    static const bool registered = pthread_atfork(lockPool, unlockPool, forgetPool) == 0;
    std::lock_guard<std::mutex> guard(g_PoolLock);
    if (!g_Pool && registered)
        g_Pool = new (std::nothrow) Pool;
    return g_Pool;
}

// Runs job on up to workers threads: on the pool's helpers when it is free,
// else on threads started for this call.
void runJob(const Job& job, unsigned workers)
{
    if (Pool* p = pool())
    {
        bool idle = false;
        if (p->busy.compare_exchange_strong(idle, true))
        {
            struct Release
            {
                std::atomic<bool>& busy;
                ~Release() { busy.store(false); }
            } release{p->busy};
            p->run(job, workers);
            return;
        }
    }
    // Worker w runs ranges w, w + workers, ...; the caller is worker 0.
    auto serve = [&job, workers](unsigned worker) {
        for (uint64_t k = worker; k < job.ranges; k += workers)
            (*job.body)(job.begin(k), job.begin(k + 1), worker);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    unsigned started = 1;
    try
    {
        for (; started < workers; ++started)
            threads.emplace_back(serve, started);
    }
    catch (...)
    {
        // No more threads to be had: the caller computes what is left itself.
    }
    serve(0);
    for (unsigned w = started; w < workers; ++w)
        for (uint64_t k = w; k < job.ranges; k += workers)
            (*job.body)(job.begin(k), job.begin(k + 1), 0);
    for (std::thread& thread : threads)
        thread.join();
}
} // namespace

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
    tasks = std::min<uint64_t>(tasks, Pool::kMaxWorkers);
    if (tasks <= 1)
    {
        body(0, count, 0);
        return;
    }
    runJob(Job{&body, count, tasks, 0}, (unsigned)tasks);
}

void ZELTParallelForChunks(uint64_t count, uint64_t chunk, const std::function<void(uint64_t, uint64_t)>& body)
{
    if (count == 0)
        return;
    // Keep the range count within what a claim can number.
    chunk = std::max<uint64_t>({chunk, 1, count >> 30});
    const uint64_t ranges = (count - 1) / chunk + 1;
    const uint64_t workers =
        std::min<uint64_t>({ranges, ZELTGetThreadCount(), Pool::kMaxWorkers});
    const std::function<void(uint64_t, uint64_t, unsigned)> withWorker =
        [&body](uint64_t begin, uint64_t end, unsigned) { body(begin, end); };
    if (workers <= 1)
    {
        body(0, count);
        return;
    }
    runJob(Job{&withWorker, count, ranges, chunk}, (unsigned)workers);
}
