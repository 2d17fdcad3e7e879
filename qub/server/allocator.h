// The server's allocator: what serving frees goes back to the system
// gradually, off the thread that serves clients where it can.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

// While some is left to give back, QUBAllocatorGiveBack runs this often.
const int kAllocatorGiveBackMs = 100;

// Starts the allocator's background thread, which gives back what has been
// free for a while; first thing in main, before any other thread. When it
// cannot start, logs why and returns true: the serving thread then has to
// call QUBAllocatorGiveBack. Logs when freed memory can never go back.
// Does nothing in the sanitizer builds, whose allocators are their own.
bool QUBAllocatorStart(void);

// Gives back what has been free long enough, at the pace the allocator's
// thread would: the ms until it is due again, -1 when nothing is left.
int QUBAllocatorGiveBack(void);

#endif
