// The server's allocator: what serving frees stays a while for the requests
// that take it again, then goes back to the system a little at a time, from
// a thread of the allocator's own where it can; under a memory limit, or
// while the machine runs short, it goes to the kernel lazily, for the
// kernel to take when it needs it.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

#include "memlimit.h"

// While it has something to do, QUBAllocatorGiveBack runs this often, for
// at most kAllocatorQuietMs after the last request.
const int kAllocatorGiveBackMs = 100;
const int kAllocatorQuietMs = 30000;

// First thing in main, on the serving thread and before any other thread:
// starts the allocator's background thread, which gives back what has lain
// unused for a while, unless MALLOC_CONF turns it off, and logs why when it
// does not run (a thread that MALLOC_CONF asked for and the system refused
// included). Returns true when the serving thread has to call
// QUBAllocatorGiveBack after it has served requests. Logs when freed memory
// never goes back, goes back only when the system runs short, or may stay
// past kAllocatorQuietMs without the allocator's thread, and, where
// MALLOC_CONF sets the decay times, that they hold under a memory limit
// too. Does nothing in the sanitizer builds, whose allocators are their
// own.
bool QUBAllocatorStart(void);

// On the serving thread, after it has served requests: has the allocator's
// thread give back what has lain unused long enough, or, where that thread
// does not run, gives it back itself, a slice at a time. Once a second at
// most, and at once after a write to a limit file (QUBAllocatorNotices), it
// looks at the memory around the server (a memory limit, the machine's
// available memory) and, where the decay times are the server's own, has
// freed memory handed to the kernel lazily there, and kept as before
// elsewhere, logging each change. The ms until it is due again: a few ms
// once freed memory has begun to go to the kernel lazily (the call after
// has the allocator's thread hand over what lies freed),
// kAllocatorGiveBackMs while anything freed is to go back, the time to the
// next look while pages handed over lazily are kept; -1 when none of them.
int QUBAllocatorGiveBack(void);

// A descriptor that is readable once a limit file of the server's cgroups
// has been written since the last QUBAllocatorGiveBack, which reads it; -1
// where there is none.
int QUBAllocatorNotices(void);

// Whether a jemalloc option string (MALLOC_CONF's form: "name:value,...",
// or null) leaves the allocator's thread on: false when its last
// background_thread setting is false.
bool QUBAllocatorThreadWanted(const char *pszConf);

// Where QUBAllocatorStart and QUBAllocatorGiveBack take the memory around
// the server from: a QUBMemoryReader of the real files by default. Null
// restores that.
void QUBAllocatorSetFigures(QUBMemoryFigures (*pfnFigures)(void));

#endif
