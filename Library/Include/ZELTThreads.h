// Worker threads of the image operations. Work is split into contiguous
// ranges that are computed exactly as one thread would compute them, so the
// results do not depend on the number of threads.
//
// ZELTSetThreadCount governs every operation that runs on these threads:
// resizing and MIP generation, ETC and EAC encoding, and the fast ZELTC-I
// compressor (quality zeltcfast). With a count of 1 they run entirely on the
// caller's thread. The threads start on first use and stay, idle, for later
// calls; a call made while another one is running starts threads of its own
// for that call. The search compressor (ZELTC qualities above zeltcfast)
// starts threads of its own and does not follow the count.
#ifndef ZELTTHREADS_H
#define ZELTTHREADS_H

#include "ZELTExport.h"

// Threads the image operations may use; 0 (the default) uses every core.
ZELT_EXPORT void ZELTSetThreadCount(unsigned count);
// The number of threads the image operations use now (at least 1).
ZELT_EXPORT unsigned ZELTGetThreadCount();

#endif
