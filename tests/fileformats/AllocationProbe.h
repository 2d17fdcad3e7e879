// Records the largest single allocation made through operator new while a
// probe is alive (plain builds only; the sanitizer build caps allocations
// through its own options instead).
#ifndef ALLOCATIONPROBE_H
#define ALLOCATIONPROBE_H

#include <cstddef>

class AllocationProbe
{
public:
    AllocationProbe();
    // Largest size requested since construction; 0 when not recorded.
    size_t Largest() const;
};

#endif
