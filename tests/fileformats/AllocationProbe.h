// Watches operator new while a probe is alive (plain builds only; the
// sanitizer builds cap allocations through their own options instead): the
// largest single request, the number of allocations, and one allocation that
// can be made to fail.
#ifndef ALLOCATIONPROBE_H
#define ALLOCATIONPROBE_H

#include <cstddef>

class AllocationProbe
{
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // False in builds where operator new is not ours to watch.
    static bool Recording();
    // Largest size requested since construction; 0 when not recorded.
    size_t Largest() const;
    // Allocations since construction (or the last Reset).
    size_t Count() const;
    void Reset();
    // Makes allocation number n from now (0 = the next one) throw std::bad_alloc.
    void FailAllocation(size_t n);
};

#endif
