// The server's allocator: what serving frees goes back to the system
// gradually, once the serving thread no longer takes it again, and off that
// thread where it can.
#ifndef QUB_SERVER_ALLOCATOR_H
#define QUB_SERVER_ALLOCATOR_H

#include <cstdint>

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
// memory the thread takes (QUBGiveBackPace), and gives back what has lain
// unused long enough (or has the allocator's thread do so). The ms until it
// is due again; -1 when it has nothing left to do until more requests are
// served.
int QUBAllocatorGiveBack(void);

// How long freed pages are kept (the allocator's decay time), by how busy
// the serving thread is. It is busy while it takes in a second as much
// memory as the freed pages hold (and kBusyBytesPerSecond at least), and
// quiet once it has taken less for kQuietAfterMs: longer than the pauses
// between the bursts of a busy client (a second). Busy, pages are kept long
// (the pages in use swing with the requests in flight, and each swing would
// otherwise give pages back that the next takes again); quiet, what has lain
// unused goes back within kQuietDecayMs, before a next burst would keep it:
// at that pace, most of it would not have been taken again anyway. What the
// allocator's thread has not given back by twice that time (it sleeps on
// small amounts) is given back at once.
class QUBGiveBackPace {
public:
    static constexpr uint64_t kBusyBytesPerSecond = 1u << 20;
    static constexpr int64_t kQuietAfterMs = 1200;
    static constexpr long kQuietDecayMs = 250;

    explicit QUBGiveBackPace(long lBusyDecayMs) : m_lBusyDecayMs(lBusyDecayMs) {}
    // A look at iNowMs: the serving thread has taken uiTakenBytes since the
    // last look, or, bFirst, since looks began again a moment ago; the
    // freed pages hold uiFreedBytes. The decay time to keep.
    long Look(int64_t iNowMs, uint64_t uiTakenBytes, uint64_t uiFreedBytes, bool bFirst);
    bool Busy(int64_t iNowMs) const { return iNowMs < m_iBusyUntilMs; }
    // Quiet for twice kQuietDecayMs: what is still freed goes back at once.
    bool Sweep(int64_t iNowMs) const { return iNowMs >= m_iBusyUntilMs + 2 * kQuietDecayMs; }

private:
    long m_lBusyDecayMs;
    int64_t m_iLastMs = 0;
    int64_t m_iBusyUntilMs = 0;
};

#endif
