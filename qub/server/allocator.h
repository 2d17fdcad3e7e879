// The server's allocator: what serving frees goes back to the system
// gradually, once the serving thread no longer takes it again, and off that
// thread where it can.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

// While it has something to do, QUBAllocatorGiveBack runs this often.
const int kAllocatorGiveBackMs = 100;

// First thing in main, on the serving thread and before any other thread:
// starts the allocator's background thread, which gives back what has lain
// unused for a while, and logs why when it cannot. Returns true when the
// serving thread has to call QUBAllocatorGiveBack after it has served
// requests. Logs when freed memory can never go back. Does nothing in the
// sanitizer builds, whose allocators are their own.
bool QUBAllocatorStart(void);

// On the serving thread: fits how long freed pages are kept to how much
// memory the thread takes (long while it keeps taking it, short once it has
// stopped), and gives back what has lain unused long enough (or has the
// allocator's thread do so). The ms until it is due again; -1 when it has
// nothing left to do until more requests are served.
int QUBAllocatorGiveBack(void);

#endif
