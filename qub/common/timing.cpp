/*
 * Turns gettimeofday into fractional seconds; clock adjustments can make it jump.
 */
#include "timing.h"

#include <sys/time.h>

extern "C" double GetTimeSeconds(void)
{
    struct timeval sTime;
    gettimeofday(&sTime, nullptr);
    return static_cast<double>(sTime.tv_sec) + static_cast<double>(sTime.tv_usec) * 1e-6;
}
