// The server's allocator: what serving frees goes back to the system
// gradually, off the thread that serves clients.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

// Starts the allocator's background thread, which gives back what has been
// free for a while; first thing in main, before any other thread. Logs why
// when it cannot (memory then goes back only while requests are served).
// Does nothing in the sanitizer builds, whose allocators are their own.
void QUBAllocatorStart(void);

#endif
