// The server's allocator: what serving frees stays a while for the requests
// that take it again, then goes back to the system a little at a time, from
// a thread of the allocator's own where it can; near a memory limit, at
// once.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

#include <cstdint>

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
// past kAllocatorQuietMs without the allocator's thread. Does nothing in the sanitizer builds,
// whose allocators are their own.
bool QUBAllocatorStart(void);

// On the serving thread, after it has served requests: has the allocator's
// thread give back what has lain unused long enough, or, where that thread
// does not run, gives it back itself, a slice at a time; within 128 MiB of
// a memory limit, has all of it given back at once, from a thread beside
// the allocator's where that runs. The ms until it is due again; -1 when
// nothing freed is left to go back.
int QUBAllocatorGiveBack(void);

// Whether a jemalloc option string (MALLOC_CONF's form: "name:value,...",
// or null) leaves the allocator's thread on: false when its last
// background_thread setting is false.
bool QUBAllocatorThreadWanted(const char *pszConf);

// What QUBAllocatorGiveBack takes for the bytes the server may still take
// before the kernel has to take memory back from it: by default the least
// of the machine's available memory and its memory cgroup's limit less its
// use. Null restores that.
void QUBAllocatorSetHeadroom(uint64_t (*pfnHeadroom)(void));

#endif
