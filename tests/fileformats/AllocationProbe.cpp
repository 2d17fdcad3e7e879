#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<size_t> g_Largest(0);
}

AllocationProbe::AllocationProbe()
{
    g_Largest = 0;
}

size_t AllocationProbe::Largest() const
{
    return g_Largest;
}

#if defined(__SANITIZE_ADDRESS__)
// Any allocation above 256 MiB aborts the test run.
extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=256:allocator_may_return_null=0";
}
#else
void* operator new(size_t size)
{
    size_t seen = g_Largest.load();
    while (size > seen && !g_Largest.compare_exchange_weak(seen, size))
    {
    }
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
#endif
