// The server's allocator: what serving frees stays a while for the requests
// that take it again, handed to the kernel to take when it runs short, then
// goes back to the system a little at a time, from a thread of the
// allocator's own where it can.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

// While it has something to do, QUBAllocatorGiveBack runs this often, for
// at most kAllocatorQuietMs after the last request.
const int kAllocatorGiveBackMs = 100;
const int kAllocatorQuietMs = 30000;

// First thing in main, on the serving thread and before any other thread:
// starts the allocator's background thread, which gives back what has lain
// unused for a while, unless MALLOC_CONF turns it off, and logs why when it
// does not run (a thread that MALLOC_CONF asked for and the system refused
// included). Returns true when the serving thread has to call
// QUBAllocatorGiveBack after it has served requests: where that thread does
// not run. Logs when freed memory
// never goes back, goes back only when the system runs short, or may stay
// past kAllocatorQuietMs. Does nothing in the sanitizer builds, whose
// allocators are their own.
bool QUBAllocatorStart(void);

// On the serving thread, after it has served requests, where the
// allocator's thread does not run: gives back what has lain unused long
// enough, a slice at a time. The ms until it is due again; -1 when nothing
// freed is left to go back.
int QUBAllocatorGiveBack(void);

// Where the allocator's thread does not run, freed pages go back along
// this decay time (ms), at once rather than handed over first, unless
// MALLOC_CONF sets dirty_decay_ms or muzzy_decay_ms: the serving thread
// then gives back slices of at most about 2 % of what lies freed.
const long kServingThreadDecayMs = 20000;

// Whether a jemalloc option string (MALLOC_CONF's form: "name:value,...",
// or null) leaves the allocator's thread on: false when its last
// background_thread setting is false.
bool QUBAllocatorThreadWanted(const char *pszConf);

// Whether a jemalloc option string sets an item (pszName, without ':').
bool QUBAllocatorConfSets(const char *pszConf, const char *pszName);

#endif
