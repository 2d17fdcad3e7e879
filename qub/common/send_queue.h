// A connection's send queue: what the server could not send at once, in
// order, what it counts and the descriptors it holds to pass.
//
// The queue keeps its bytes in chunks of a fixed size and its order in
// segments: a run of plain messages of one class (a client's own replies and
// events, or events that other clients' requests caused), a message with a
// descriptor to pass (its bytes are in the chunks too; it starts a sendmsg()
// of its own, so the descriptor goes with its first byte), and a message
// whose few bytes the segment holds itself (a notice that a later one may
// replace, or an answer given in place of a descriptor message).
// Neighbouring runs of one class are always one segment.
//
// What a queue counts against each class is its bytes plus a charge for each
// segment other than a run of own messages; the charge covers the segment's
// memory and its index entry. A run of own messages always has a counted
// segment or the queue's front beside it.
//
// At most kMaxInFlight of its descriptors are in flight at once: passed, and
// not read by the peer yet. The kernel tells how much memory the messages
// the peer has not read take (Unread()), and what each sendmsg() added to
// it is known (Cost()); the peer reads in order, so a descriptor's message
// has been read once what is unread is no more than what was sent after it.
// A descriptor message at the front waits until fewer are in flight; so
// does what comes after it. It is looked at again every millisecond at
// first, then less and less often.
//
// A descriptor message answers a request and carries a stand-in: when the
// kernel refuses to pass its descriptor, it waits until its request has
// waited QUB_TRANS_ANSWER_WAIT_MS, and then the stand-in goes in its place.
// Refusals are the user's, not the queue's: the queue tells a RefusedPasses
// of every pass that goes or is refused, and whoever owns the queues tries
// refused fronts again (Flush()) at its pace, for all (RefusedFronts). The clock
// of a front that waits for its reader belongs to the queue and starts
// again whenever the front changes.
//
// Not thread-safe: the transport calls it under its own lock.
#ifndef QUB_SEND_QUEUE_H
#define QUB_SEND_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <unordered_map>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "kor_types.h"

namespace qubtrans {

// What a queue does to its socket and to descriptors. The transport's are
// the system calls; tests give their own.
class QueueIO {
public:
    virtual ~QueueIO() = default;
    // One sendmsg() that does not block: the vectors' bytes, and iPassFD
    // (when not -1) passed along with the first. The bytes taken, or -1 and
    // errno.
    virtual ssize_t Send(const struct iovec *psVectors, size_t uiCount, int iPassFD) = 0;
    // The memory that what was sent and the peer has not read yet takes: 0
    // once it has read everything; -1 when that cannot be told.
    virtual long Unread() = 0;
    // What a sendmsg() that took uiBytes added to Unread(); -1 when that
    // cannot be told.
    virtual long Cost(size_t uiBytes) = 0;
    // A copy of a descriptor for the queue to hold, or -1 and errno
    // (ENOBUFS: the queue may hold no more).
    virtual int Duplicate(int iFD) = 0;
    // Gives back a copy that Duplicate() made.
    virtual void Close(int iFD) = 0;
    // Milliseconds of a monotonic clock.
    virtual int64_t NowMs() = 0;
    // A descriptor message went out as its stand-in, iWaitedMs after its
    // request was read.
    virtual void AnsweredInstead(int64_t iWaitedMs) = 0;
};

// A PROPERTY_NOTIFY by namespace, window and atom.
typedef KOR_UINT64 NoticeKey;

// One message to send.
struct Outgoing {
    const KOR_UINT8 *pby = nullptr;
    size_t uiLength = 0;
    int iFD = -1;          // passed along with the message; the caller keeps its own
    bool bCaused = false;  // an event that another client's request made
    // A PROPERTY_NOTIFY under this key, or null.
    const NoticeKey *psKey = nullptr;
    // Whether it takes the place of the last one queued under its key, when
    // that has not begun to go out, and may be replaced itself. Otherwise
    // it goes in with the bytes, and the one before it under its key is
    // not the last any more.
    bool bReplaceable = false;
    // A descriptor message: when the request it answers was read, and what
    // goes in its place if the descriptor cannot be passed in time (at most
    // kInlineBytes).
    int64_t iAskedMs = 0;
    const KOR_UINT8 *pbyInstead = nullptr;
    size_t uiInsteadLength = 0;
};

// How often something that waits is looked at: every iFirstEveryMs for
// kFastForMs, then about four times in what it has waited (a power of two
// of milliseconds), at most kSlowestMs apart. Looks fall on multiples of
// their interval, so that what waits alike is looked at in the same turn.
struct RetryPace {
    static constexpr int64_t kFastForMs = 100;
    static constexpr int64_t kSlowestMs = 256;
    // The look after iNowMs of something that has waited since iSinceMs.
    static int64_t Next(int64_t iSinceMs, int64_t iNowMs, int64_t iFirstEveryMs);
};

// The kernel refuses passes for a user, not for a connection, so the pace at
// which refused fronts are tried again is one for all. Queues tell it of
// every pass that went or was refused.
class RefusedPasses {
public:
    static constexpr int64_t kFirstEveryMs = 10;

    // A pass was refused, or went.
    void Refused(int64_t iNowMs)
    {
        if (m_iSinceMs < 0) {
            m_iSinceMs = iNowMs;
            m_iNextTryMs = RetryPace::Next(iNowMs, iNowMs, kFirstEveryMs);
        }
    }
    void Passed() { m_iSinceMs = -1; }
    // True while no pass has gone since the last refusal.
    bool Refusing() const { return m_iSinceMs >= 0; }
    // When refused fronts are to be tried again: at once after a pass went.
    int64_t NextTryMs(int64_t iNowMs) const { return Refusing() ? m_iNextTryMs : iNowMs; }
    // A try for all was made at iNowMs.
    void Tried(int64_t iNowMs)
    {
        if (Refusing())
            m_iNextTryMs = RetryPace::Next(m_iSinceMs, iNowMs, kFirstEveryMs);
    }
    // Refusals begin afresh at iNowMs, at the first pace.
    void Restart(int64_t iNowMs)
    {
        m_iSinceMs = -1;
        Refused(iNowMs);
    }

private:
    int64_t m_iSinceMs = -1;  // since when passes have been refused; -1: one has gone since
    int64_t m_iNextTryMs = 0;
};

// The fronts that wait because the kernel refused their descriptor, tried
// again together at one RefusedPasses' pace: while passes are refused, the
// first of them for all; once a pass goes, every one of them. A bout of
// refusals begins when the first front starts to wait, whatever the bouts
// before it were. Items are ordered by Less; the first is tried for all.
template <typename Item, typename Less = std::less<Item>>
class RefusedFronts {
public:
    explicit RefusedFronts(RefusedPasses &sPasses) : m_sPasses(sPasses) {}
    RefusedFronts(const RefusedFronts &) = delete;
    RefusedFronts &operator=(const RefusedFronts &) = delete;

    // Whether the item's front waits refused now.
    void Note(Item sItem, bool bRefused, int64_t iNowMs)
    {
        if (!bRefused) {
            m_aItems.erase(sItem);
            return;
        }
        if (m_aItems.empty())
            m_sPasses.Restart(iNowMs);
        m_aItems.insert(sItem);
    }
    bool Empty() const { return m_aItems.empty(); }
    size_t Size() const { return m_aItems.size(); }
    // When a try is due; INT64_MAX when no front waits refused.
    int64_t NextTryMs(int64_t iNowMs) const
    {
        return m_aItems.empty() ? INT64_MAX : m_sPasses.NextTryMs(iNowMs);
    }
    // The tries due at iNowMs. fnTry(item) tries the item's front (Flush())
    // and notes what it waits for then.
    template <typename Try>
    void Retry(int64_t iNowMs, Try fnTry)
    {
        if (iNowMs < NextTryMs(iNowMs))
            return;
        if (m_sPasses.Refusing()) {
            fnTry(*m_aItems.begin());
            m_sPasses.Tried(iNowMs);
            if (m_sPasses.Refusing())
                return;
        }
        // A pass went: every front, until one is refused again.
        std::vector<Item> aItems(m_aItems.begin(), m_aItems.end());
        for (Item sItem : aItems) {
            if (m_sPasses.Refusing())
                break;
            if (m_aItems.count(sItem) != 0)
                fnTry(sItem);
        }
    }

private:
    RefusedPasses &m_sPasses;
    std::set<Item, Less> m_aItems;
};

class SendQueue {
public:
    static constexpr size_t kMaxInFlight = 32;
    static constexpr size_t kSegmentCharge = 128;
    // The longest message a segment holds itself.
    static constexpr size_t kInlineBytes = 16;
    // What one sendmsg() takes at most.
    static constexpr size_t kMaxSendBytes = 256 * 1024;
    // A front that waits for its reader is looked at every kAwaitFastMs at
    // first (RetryPace).
    static constexpr int64_t kAwaitFastMs = 1;

    enum Result {
        kSent,    // sent, or queued to go out in order
        kNoRoom,  // it would hold a descriptor it may not (or cannot): nothing was done
        kLost,    // the peer has gone
    };
    // Why the front does not go out.
    enum Wait {
        kNoWait,
        kKernelFull,    // the socket took no more: until Writable()
        kAwaitingRead,  // a descriptor waits until the peer has read: Flush() at NextLookMs()
        kRefused,       // the kernel refused to pass a descriptor: Flush() when passes
                        // may go again, at the latest at NextLookMs()
    };

    // psPasses, when given, is told of every pass that goes or is refused.
    explicit SendQueue(QueueIO &sIO, RefusedPasses *psPasses = nullptr)
        : m_sIO(sIO), m_psPasses(psPasses)
    {
    }
    SendQueue(const SendQueue &) = delete;
    SendQueue &operator=(const SendQueue &) = delete;
    ~SendQueue() { Clear(); }

    // Sends the message straight when nothing waits, and queues what does
    // not go out. A descriptor message that has to be kept needs a copy of
    // its descriptor: when Duplicate() gives none (errno tells why), nothing
    // is done.
    Result Put(const Outgoing &sMessage);
    // Sends what is queued until the socket takes no more or the front has
    // to wait. False when the peer has gone.
    bool Flush();
    // The socket has room again.
    void Writable();
    // Drops everything; every descriptor held is given back.
    void Clear();

    Wait Waiting() const { return m_eWait; }
    // When a front that waits for its reader is to be looked at again, or
    // a refused one's request has waited its time (Flush()).
    int64_t NextLookMs() const { return m_iNextLookMs; }
    // True when kMaxInFlight descriptors are in flight, as far as the kernel
    // tells now.
    bool InFlightFull() { return !MayPass(); }
    bool Empty() const { return m_asSegments.empty(); }
    // What the queue counts: bytes and charges.
    size_t Counted() const { return m_uiCounted; }
    size_t CausedCounted() const { return m_uiCausedCounted; }
    size_t OwnCounted() const { return m_uiCounted - m_uiCausedCounted; }
    // What the own messages would count with this one queued, any notice
    // it replaces taken out.
    size_t OwnCountedWith(const Outgoing &sMessage) const;
    // Descriptors held for queued messages.
    size_t HeldDescriptors() const { return m_uiHeld; }
    // Descriptors in flight when the queue last looked.
    size_t InFlight() const { return m_uiInFlight; }

    // A look at the segments, front first, for tests.
    enum Kind : KOR_UINT8 { kRun, kDescriptor, kInline };
    struct SegmentView {
        Kind eKind;
        bool bCaused;
        size_t uiLength;  // bytes left to send
        int iFD;          // held descriptor, or -1
        bool bIndexed;    // the last replaceable notice under its key
    };
    std::vector<SegmentView> Segments() const;
    // True when every index entry names a notice segment under its key that
    // has not begun to go out, and the last such segment under each key.
    bool IndexSound() const;

private:
    // Queued bytes in order, in chunks of a fixed size: beyond its bytes it
    // holds at most two chunks' worth, the used part of the first and the
    // free part of the last.
    class ByteQueue {
        struct Chunk;

    public:
        ByteQueue() = default;
        ByteQueue(const ByteQueue &) = delete;
        ByteQueue &operator=(const ByteQueue &) = delete;
        ~ByteQueue() { Clear(); }
        void Append(const KOR_UINT8 *pby, size_t uiLength);
        // Drops the first uiLength bytes.
        void Consume(size_t uiLength);
        void Clear();

        // A place in the queue, for gathering what follows it.
        struct Cursor {
            const Chunk *psChunk;
            size_t uiAt;
        };
        Cursor Begin() const { return {m_psFirst, m_uiFirstSent}; }
        // Adds vectors for up to uiLength bytes at the cursor, while
        // *puiCount stays below uiMax; moves the cursor past them. The bytes
        // they cover.
        size_t Gather(Cursor &sAt, size_t uiLength, struct iovec *psVectors, size_t *puiCount,
                      size_t uiMax) const;

    private:
        // A chunk with its allocator's overhead stays within 4 KiB, and two
        // chunks with a segment within 8 KiB.
        static constexpr size_t kChunkBytes = 4096 - 64 - sizeof(void *);
        struct Chunk {
            Chunk *psNext = nullptr;
            KOR_UINT8 aby[kChunkBytes];
        };
        void DropFirst();
        Chunk *m_psFirst = nullptr;
        Chunk *m_psLast = nullptr;
        size_t m_uiFirstSent = 0;  // of the first chunk
        size_t m_uiLastUsed = 0;   // of the last chunk
    };

    struct Segment {
        Kind eKind = kRun;
        bool bCaused = false;
        bool bKeyed = false;  // a replaceable notice under sKey
        KOR_UINT8 uiInlineLength = 0;
        int iFD = -1;         // our copy of the descriptor to pass, until it goes out
        size_t uiLength = 0;  // bytes left to send
        NoticeKey sKey = 0;
        int64_t iAskedMs = 0;  // a kDescriptor segment's Outgoing::iAskedMs
        // A kInline segment's bytes; a kDescriptor segment's stand-in.
        KOR_UINT8 aby[kInlineBytes] = {};
    };
    static_assert(sizeof(Segment) + 2 * sizeof(void *) + 64 <= kSegmentCharge,
                  "a segment's charge covers its list node and its index entry");
    typedef std::list<Segment> Segments_t;
    typedef std::unordered_map<NoticeKey, Segments_t::iterator> Index;

    static size_t ChargeOf(Kind eKind, bool bCaused)
    {
        return eKind != kRun || bCaused ? kSegmentCharge : 0;
    }
    bool JoinsLast(Kind eKind, bool bCaused) const;
    Kind KindOf(const Outgoing &sMessage) const;
    void Count(bool bCaused, size_t uiBytes);
    void Uncount(bool bCaused, size_t uiBytes);
    // The replaceable notice under the key that has not begun to go out.
    Segments_t::iterator Twin(const Outgoing &sMessage);
    Segments_t::const_iterator Twin(const Outgoing &sMessage) const;
    Segments_t::iterator Erase(Segments_t::iterator itSegment);
    void RemoveNotice(Segments_t::iterator itNotice);
    void Forget(NoticeKey sKey);
    void ShrinkIndex();
    // Queues the message at the end; iHeldFD is the queue's own copy.
    void Append(const Outgoing &sMessage, size_t uiSkip, int iHeldFD);
    // A sendmsg() took uiBytes, with a descriptor when bPassed.
    void NoteSent(size_t uiBytes, bool bPassed);
    // The kernel refused to pass a descriptor.
    void NoteRefused();
    // Takes the descriptors the peer has read off the count.
    void CountReads();
    // Whether a descriptor may be passed now.
    bool MayPass();
    // The front waits for its reader: when to look again.
    void AwaitReader();
    // The kernel refused the front's descriptor: it waits, or once its
    // request has waited its time its stand-in takes its place (true).
    bool Refused();
    void ReplaceFront();
    size_t Gather(struct iovec *psVectors, int *piPassFD) const;
    void Consume(size_t uiSent);

    QueueIO &m_sIO;
    RefusedPasses *m_psPasses;
    ByteQueue m_sBytes;  // the bytes of runs and descriptor messages
    Segments_t m_asSegments;
    Index m_aIndex;  // the last replaceable notice under each key
    size_t m_uiCounted = 0;
    size_t m_uiCausedCounted = 0;
    size_t m_uiHeld = 0;
    // The descriptors in flight, oldest first, in a ring: for each, what the
    // sends up to and with its own had added to Unread(), counted in
    // m_iAdded since the first of them was passed.
    int64_t m_aiPassedAt[kMaxInFlight] = {};
    size_t m_uiOldest = 0;
    size_t m_uiInFlight = 0;
    int64_t m_iAdded = 0;
    bool m_bAddedKnown = true;  // false once a cost could not be told
    Wait m_eWait = kNoWait;
    // Since when the front has waited for its reader (-1: it does not), and
    // when to look at a waiting front again.
    int64_t m_iFrontWaitSinceMs = -1;
    int64_t m_iNextLookMs = 0;
};

}  // namespace qubtrans

#endif
