/*
 * Replaces the global operator new and delete in plain builds to record allocation sizes and
 * counts, and to make one chosen allocation throw. The numbers live in process-wide atomics, so a
 * probe object holds no state itself: constructing one clears them, and two live probes would
 * share them. Builds with the address or thread sanitizer leave the operators alone, and the
 * counters there stay at zero.
 */
#include "AllocationProbe.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<size_t> g_Largest(0);
std::atomic<size_t> g_Count(0);
std::atomic<size_t> g_FailAt(SIZE_MAX);
} // namespace

AllocationProbe::AllocationProbe()
{
    Reset();
}

AllocationProbe::~AllocationProbe()
{
    // Disarms a pending failure, which would otherwise hit an unrelated allocation after the probe
    // is gone.
    g_FailAt = SIZE_MAX;
}

size_t AllocationProbe::Largest() const
{
    return g_Largest;
}

size_t AllocationProbe::Count() const
{
    return g_Count;
}

void AllocationProbe::Reset()
{
    g_Largest = 0;
    g_Count = 0;
    g_FailAt = SIZE_MAX;
}

void AllocationProbe::FailAllocation(size_t n)
{
    // With 5 allocations counted so far, n = 0 stores 5 and n = 2 stores 7; operator new compares
    // this with the count before its own increment.
    g_FailAt = g_Count.load() + n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool AllocationProbe::Recording()
{
    return false;
}

#if defined(__SANITIZE_ADDRESS__)
// Any allocation above 256 MiB aborts the test run.
extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=256:allocator_may_return_null=0";
}
#endif
#else
bool AllocationProbe::Recording()
{
    return true;
}

void* operator new(size_t size)
{
    size_t seen = g_Largest.load();
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has recorded one at least as large.
    while (size > seen && !g_Largest.compare_exchange_weak(seen, size))
    {
    }
    // The count advances even when this throws, so the failure happens once and a retry goes
    // through.
    if (g_Count.fetch_add(1) == g_FailAt.load())
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like running out of memory, so an empty request
    // asks for one byte.
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}
#endif
