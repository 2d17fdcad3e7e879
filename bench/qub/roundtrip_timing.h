/* Timing helpers of the round-trip programs. */
#ifndef ROUNDTRIP_TIMING_H
#define ROUNDTRIP_TIMING_H

#include <stdlib.h>
#include <time.h>

/* Reads the monotonic clock in microseconds for timing intervals, and supplies a qsort comparator
   that puts doubles in ascending order. */
static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int cmp(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

#endif
