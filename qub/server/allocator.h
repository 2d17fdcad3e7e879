// The server's allocator: what serving frees stays a while for the requests
// that take it again, then goes back to the system a little at a time, from
// a thread of the allocator's own where it can.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

// While it has something to do, QUBAllocatorGiveBack runs this often.
const int kAllocatorGiveBackMs = 100;

// First thing in main, on the serving thread and before any other thread:
// starts the allocator's background thread, which gives back what has lain
// unused for a while, unless MALLOC_CONF turns it off, and logs why when it
// does not run. Returns true when the serving thread has to call
// QUBAllocatorGiveBack after it has served requests. Logs when freed memory
// can never go back. Does nothing in the sanitizer builds, whose allocators
// are their own.
bool QUBAllocatorStart(void);

// On the serving thread, after it has served requests: has the allocator's
// thread give back what has lain unused long enough, or, where that thread
// does not run, gives it back itself, a slice at a time. The ms until it is
// due again; -1 when nothing lies freed.
int QUBAllocatorGiveBack(void);

// Whether a jemalloc option string (MALLOC_CONF's form: "name:value,...",
// or null) leaves the allocator's thread on: false when its last
// background_thread setting is false.
bool QUBAllocatorThreadWanted(const char *pszConf);

#endif
