// The send queue on its own, driven with a seeded mix of messages of every
// length and kind, sends that end anywhere, refusals, replacements, time
// passing and drops, against a model of what the peer must receive. After
// every step the queue's counts, segments, index, descriptors, clocks and
// memory are checked. Then, on a clock of the test's own and run as the
// transport's loop runs queues: the descriptors counted in flight against
// readers that read, the pace at which a waiting front is looked at, the
// time a refused answer has, and what retrying refused passes costs many
// clients.
//
// This file replaces the global operator new and delete of the test program
// to count what the queue allocates.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "send_queue.h"
#include "transport.h"

// ---- counting heap ---------------------------------------------------------------

namespace {

// Blocks allocated while counting is on carry what they took; the total
// goes down when they are freed, whenever that is.
std::atomic<long long> iCountedHeap{0};
thread_local bool bCountHeap = false;

const size_t kHeader = 16;

void *Allocate(size_t uiSize)
{
    void *pv = malloc(uiSize + kHeader);
    if (pv == nullptr)
        throw std::bad_alloc();
    long long iTaken = bCountHeap ? static_cast<long long>(malloc_usable_size(pv) - kHeader) : 0;
    memcpy(pv, &iTaken, sizeof(iTaken));
    iCountedHeap += iTaken;
    return static_cast<char *>(pv) + kHeader;
}

void *AllocateOrNull(size_t uiSize) noexcept
{
    try {
        return Allocate(uiSize);
    } catch (...) {
        return nullptr;
    }
}

void Free(void *pv)
{
    if (pv == nullptr)
        return;
    char *pc = static_cast<char *>(pv) - kHeader;
    long long iTaken;
    memcpy(&iTaken, pc, sizeof(iTaken));
    iCountedHeap -= iTaken;
    free(pc);
}

// Counts what the queue allocates while it lives.
class CountHeap {
public:
    CountHeap() : m_bWas(bCountHeap) { bCountHeap = true; }
    ~CountHeap() { bCountHeap = m_bWas; }

private:
    bool m_bWas;
};

// What the test itself does inside a queue call is not counted.
class DoNotCount {
public:
    DoNotCount() : m_bWas(bCountHeap) { bCountHeap = false; }
    ~DoNotCount() { bCountHeap = m_bWas; }

private:
    bool m_bWas;
};

}  // namespace

void *operator new(size_t uiSize) { return Allocate(uiSize); }
void *operator new[](size_t uiSize) { return Allocate(uiSize); }
void *operator new(size_t uiSize, const std::nothrow_t &) noexcept
{
    return AllocateOrNull(uiSize);
}
void *operator new[](size_t uiSize, const std::nothrow_t &) noexcept
{
    return AllocateOrNull(uiSize);
}
void operator delete(void *pv) noexcept { Free(pv); }
void operator delete[](void *pv) noexcept { Free(pv); }
void operator delete(void *pv, size_t) noexcept { Free(pv); }
void operator delete[](void *pv, size_t) noexcept { Free(pv); }
void operator delete(void *pv, const std::nothrow_t &) noexcept { Free(pv); }
void operator delete[](void *pv, const std::nothrow_t &) noexcept { Free(pv); }

namespace {

using qubtrans::NoticeKey;
using qubtrans::Outgoing;
using qubtrans::SendQueue;
using Bytes = std::vector<KOR_UINT8>;

const size_t kCharge = SendQueue::kSegmentCharge;
const Bytes kFallback = {16, 13};  // ERROR BAD_ALLOC
const int64_t kAnswerWaitMs = QUB_TRANS_ANSWER_WAIT_MS;

ino_t InodeOf(int iFD)
{
    struct stat sStat;
    return fstat(iFD, &sStat) == 0 ? sStat.st_ino : 0;
}

// The peer's side of the socket, the descriptors the queue holds and the
// clock: it takes what the test lets it, refuses when told, and checks every
// descriptor that comes and goes. Like the kernel, it keeps each sendmsg()
// apart until the peer has read all of it, and tells the memory of those
// it keeps, which is not their bytes.
class FakeIO : public qubtrans::QueueIO {
public:
    explicit FakeIO(unsigned uiSeed) : m_sRandom(uiSeed) {}

    // The memory a sendmsg() of uiBytes takes: a head of a few sizes and
    // whole pages beyond it.
    static long MemoryOf(size_t uiBytes)
    {
        if (uiBytes <= 100)
            return 768;
        if (uiBytes <= 3000)
            return 1280 + static_cast<long>(uiBytes / 700) * 1024;
        return 4864 + static_cast<long>((uiBytes - 3000 + 4095) / 4096) * 4096;
    }

    // One sendmsg() that took bytes, or the front's descriptor message
    // answered by its stand-in (bInstead).
    struct Taken {
        Bytes aby;
        int iFD = -1;      // passed, or -1
        ino_t uiIno = 0;  // of what was passed
        bool bInstead = false;
        int64_t iWaitedMs = 0;
        int64_t iAtMs = 0;  // when
    };

    ssize_t Send(const struct iovec *psVectors, size_t uiCount, int iPassFD) override
    {
        return Take(psVectors, uiCount, iPassFD);
    }
    ssize_t Take(const struct iovec *psVectors, size_t uiCount, int iPassFD)
    {
        DoNotCount sOff;
        m_uiSendCalls++;
        m_uiPassTries += iPassFD >= 0;
        size_t uiTotal = 0;
        for (size_t i = 0; i < uiCount; i++)
            uiTotal += psVectors[i].iov_len;
        if (uiTotal == 0 || uiTotal > SendQueue::kMaxSendBytes)
            Fail("a sendmsg() of " + std::to_string(uiTotal) + " bytes");
        if (iPassFD >= 0 && m_aiHeld.count(iPassFD) == 0 && iPassFD != m_iOffered)
            Fail("passes descriptor " + std::to_string(iPassFD) + ", which it does not hold");
        if (m_bFull) {
            errno = EAGAIN;
            return -1;
        }
        if (m_bLoseNext) {
            m_bLoseNext = false;
            m_bSaidLost = true;
            errno = EPIPE;
            return -1;
        }
        std::uniform_int_distribution<int> sPercent(0, 99);
        if (iPassFD >= 0 && m_bRefuse) {
            errno = ETOOMANYREFS;
            return -1;
        }
        if (!m_bTakeAll) {
            if (iPassFD >= 0 && sPercent(m_sRandom) < 15) {
                errno = ETOOMANYREFS;
                return -1;
            }
            if (sPercent(m_sRandom) < 15) {
                errno = EAGAIN;
                return -1;
            }
        }
        if (iPassFD >= 0 && UnreadDescriptors() >= SendQueue::kMaxInFlight)
            Fail("a descriptor passed while " + std::to_string(UnreadDescriptors()) +
                 " are unread");
        size_t uiTake = uiTotal;
        int iHow = sPercent(m_sRandom);
        if (!m_bTakeAll && iHow < 25)
            uiTake = 1;
        else if (!m_bTakeAll && iHow < 65)
            uiTake = std::uniform_int_distribution<size_t>(1, uiTotal)(m_sRandom);
        Taken sTaken;
        sTaken.iAtMs = NowMs();
        sTaken.iFD = iPassFD;
        sTaken.uiIno = iPassFD >= 0 ? InodeOf(iPassFD) : 0;
        for (size_t i = 0; i < uiCount && sTaken.aby.size() < uiTake; i++) {
            const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(psVectors[i].iov_base);
            size_t uiPart = std::min(psVectors[i].iov_len, uiTake - sTaken.aby.size());
            sTaken.aby.insert(sTaken.aby.end(), pby, pby + uiPart);
        }
        m_asTaken.push_back(sTaken);
        m_asKept.push_back({uiTake, iPassFD >= 0});
        m_uiUnread += uiTake;
        return static_cast<ssize_t>(uiTake);
    }
    long Unread() override
    {
        m_uiLooks++;
        long iMemory = 0;
        for (const Kept &s : m_asKept)
            iMemory += MemoryOf(s.uiBytes);
        return iMemory;
    }
    long Cost(size_t uiBytes) override { return m_bCostsUnknown ? -1 : MemoryOf(uiBytes); }
    int Duplicate(int iFD) override
    {
        DoNotCount sOff;
        if (m_iFailDuplicates != 0) {
            errno = m_iFailDuplicates;
            return -1;
        }
        int iCopy = m_bNumberCopies ? m_iNextNumber++ : fcntl(iFD, F_DUPFD_CLOEXEC, 0);
        if (iCopy >= 0 && !m_aiHeld.insert(iCopy).second)
            Fail("a new copy " + std::to_string(iCopy) + " is already held");
        return iCopy;
    }
    void Close(int iFD) override
    {
        DoNotCount sOff;
        if (m_aiHeld.erase(iFD) == 0)
            Fail("closes descriptor " + std::to_string(iFD) + ", which it does not hold");
        else if (!m_bNumberCopies && close(iFD) != 0)
            Fail("closes descriptor " + std::to_string(iFD) + ", which is not open");
    }
    int64_t NowMs() override { return m_piSharedNowMs != nullptr ? *m_piSharedNowMs : m_iNowMs; }
    void AnsweredInstead(int64_t iWaitedMs) override
    {
        DoNotCount sOff;
        Taken sTaken;
        sTaken.iAtMs = NowMs();
        sTaken.bInstead = true;
        sTaken.iWaitedMs = iWaitedMs;
        m_asTaken.push_back(sTaken);
    }

    void Fail(const std::string &sWhat)
    {
        if (m_sFault.empty())
            m_sFault = sWhat;
    }

    // The peer reads some of what it got, in order.
    void Read(size_t uiBytes)
    {
        uiBytes = std::min(uiBytes, m_uiUnread);
        m_uiUnread -= uiBytes;
        while (uiBytes > 0) {
            Kept &sFront = m_asKept.front();
            size_t uiTake = std::min(uiBytes, sFront.uiBytes - sFront.uiRead);
            sFront.uiRead += uiTake;
            uiBytes -= uiTake;
            if (sFront.uiRead == sFront.uiBytes)
                m_asKept.pop_front();
        }
    }
    // Descriptors passed whose sendmsg() the peer has not read all of.
    size_t UnreadDescriptors() const
    {
        size_t uiCount = 0;
        for (const Kept &s : m_asKept)
            uiCount += s.bPassed;
        return uiCount;
    }

    // A sendmsg() the peer has not read all of.
    struct Kept {
        size_t uiBytes;
        bool bPassed;
        size_t uiRead = 0;
    };

    std::mt19937 m_sRandom;
    std::vector<Taken> m_asTaken;
    std::deque<Kept> m_asKept;
    std::set<int> m_aiHeld;
    std::string m_sFault;
    size_t m_uiUnread = 0;  // bytes
    size_t m_uiSendCalls = 0;
    size_t m_uiPassTries = 0;  // Send() calls with a descriptor
    size_t m_uiLooks = 0;      // Unread() calls
    bool m_bTakeAll = false;
    bool m_bRefuse = false;     // every descriptor is refused
    bool m_bFull = false;       // the socket takes nothing
    int m_iFailDuplicates = 0;  // errno of a Duplicate() that fails, or 0
    bool m_bLoseNext = false;
    bool m_bSaidLost = false;  // a send said the peer was lost
    int m_iOffered = -1;  // the caller's own descriptor, during a Put
    int64_t m_iNowMs = 1000;
    const int64_t *m_piSharedNowMs = nullptr;  // a clock for many, instead of m_iNowMs
    // Copies are numbers, not descriptors, so that many queues may hold one.
    bool m_bNumberCopies = false;
    bool m_bCostsUnknown = false;  // Cost() cannot tell
    int m_iNextNumber = 1 << 24;
};

// What the peer must get: the messages in order, less notices replaced.
struct Entry {
    Bytes aby;
    size_t uiSent = 0;
    bool bCaused = false;
    SendQueue::Kind eKind = SendQueue::kRun;  // how the queue keeps it
    ino_t uiIno = 0;                          // of its descriptor, when it has one
    bool bHasKey = false;
    NoticeKey sKey = 0;
    unsigned uiId = 0;
    int64_t iAskedMs = 0;  // a descriptor message's request
};

class Model {
public:
    std::deque<Entry> asEntries;
    std::map<NoticeKey, unsigned> aReplaceable;  // the notice a new one may replace, by key
    unsigned uiNextId = 1;

    Entry *Find(unsigned uiId)
    {
        for (Entry &s : asEntries)
            if (s.uiId == uiId)
                return &s;
        return nullptr;
    }
    void Remove(unsigned uiId)
    {
        for (auto it = asEntries.begin(); it != asEntries.end(); ++it) {
            if (it->uiId == uiId) {
                asEntries.erase(it);
                return;
            }
        }
    }
    // Takes what the peer got off the front; an empty string when it was
    // what was due. A descriptor message answered instead becomes its
    // stand-in, once its request has waited its time.
    std::string Take(const FakeIO::Taken &sTaken, int64_t iNowMs)
    {
        if (sTaken.bInstead) {
            if (asEntries.empty() || asEntries.front().eKind != SendQueue::kDescriptor ||
                asEntries.front().uiSent != 0)
                return "a stand-in for a front that is no descriptor message";
            Entry &sFront = asEntries.front();
            if (sTaken.iWaitedMs != iNowMs - sFront.iAskedMs)
                return "the stand-in's wait is " + std::to_string(sTaken.iWaitedMs) + " ms, not " +
                       std::to_string(iNowMs - sFront.iAskedMs);
            if (sTaken.iWaitedMs < kAnswerWaitMs)
                return "a stand-in after " + std::to_string(sTaken.iWaitedMs) + " ms";
            sFront.aby = kFallback;
            sFront.eKind = SendQueue::kInline;
            sFront.uiIno = 0;
            return std::string();
        }
        size_t uiAt = 0;
        bool bFirst = true;
        while (uiAt < sTaken.aby.size()) {
            if (asEntries.empty())
                return "the peer got bytes nobody sent";
            Entry &sFront = asEntries.front();
            if (bFirst && sTaken.iFD >= 0) {
                if (sFront.eKind != SendQueue::kDescriptor || sFront.uiSent != 0)
                    return "a descriptor came with a byte that is not its message's first";
                if (sTaken.uiIno != sFront.uiIno)
                    return "a descriptor came with another message";
            }
            bFirst = false;
            size_t uiPart = std::min(sFront.aby.size() - sFront.uiSent, sTaken.aby.size() - uiAt);
            if (!std::equal(sTaken.aby.begin() + static_cast<long>(uiAt),
                            sTaken.aby.begin() + static_cast<long>(uiAt + uiPart),
                            sFront.aby.begin() + static_cast<long>(sFront.uiSent)))
                return "the peer got other bytes than were due";
            sFront.uiSent += uiPart;
            uiAt += uiPart;
            if (sFront.uiSent == sFront.aby.size()) {
                if (sFront.bHasKey) {
                    auto it = aReplaceable.find(sFront.sKey);
                    if (it != aReplaceable.end() && it->second == sFront.uiId)
                        aReplaceable.erase(it);
                }
                asEntries.pop_front();
            }
        }
        return std::string();
    }

    // The segments the queue must have: runs of one class are one.
    std::vector<SendQueue::SegmentView> Segments() const
    {
        std::vector<SendQueue::SegmentView> asOut;
        for (const Entry &s : asEntries) {
            size_t uiLeft = s.aby.size() - s.uiSent;
            if (s.eKind == SendQueue::kRun && !asOut.empty() && asOut.back().eKind == SendQueue::kRun &&
                asOut.back().bCaused == s.bCaused) {
                asOut.back().uiLength += uiLeft;
                continue;
            }
            asOut.push_back({s.eKind, s.bCaused, uiLeft, -1, false});
        }
        return asOut;
    }
    void Counts(size_t *puiAll, size_t *puiCaused) const
    {
        *puiAll = *puiCaused = 0;
        for (const SendQueue::SegmentView &s : Segments()) {
            size_t uiCount = s.uiLength + (s.eKind != SendQueue::kRun || s.bCaused ? kCharge : 0);
            *puiAll += uiCount;
            if (s.bCaused)
                *puiCaused += uiCount;
        }
    }
    size_t Descriptors() const
    {
        size_t uiCount = 0;
        for (const Entry &s : asEntries)
            uiCount += s.eKind == SendQueue::kDescriptor && s.uiSent == 0;
        return uiCount;
    }
};

std::string KindName(SendQueue::Kind e)
{
    return e == SendQueue::kRun ? "run" : e == SendQueue::kDescriptor ? "descriptor" : "inline";
}

std::string Describe(const std::vector<SendQueue::SegmentView> &as)
{
    std::ostringstream s;
    for (const auto &sSegment : as)
        s << KindName(sSegment.eKind) << (sSegment.bCaused ? "/caused" : "/own") << ":"
          << sSegment.uiLength << " ";
    return s.str();
}

class SendQueueMix : public ::testing::TestWithParam<unsigned> {
protected:
    SendQueueMix() : m_sIO(GetParam()), m_sRandom(GetParam() * 7919u + 1) {}
    ~SendQueueMix() override
    {
        for (int iFD : m_sIO.m_aiHeld)
            close(iFD);
    }

    // One step of the queue, counted.
    template <typename Step>
    auto Counted(Step fnStep) -> decltype(fnStep())
    {
        CountHeap sOn;
        return fnStep();
    }

    // What the peer got in the last step, through the model.
    void Deliver()
    {
        for (const FakeIO::Taken &sTaken : m_sIO.m_asTaken) {
            m_uiStandIns += sTaken.bInstead;
            std::string sWhy = m_sModel.Take(sTaken, m_sIO.m_iNowMs);
            if (!sWhy.empty())
                m_sIO.Fail(sWhy);
        }
        m_sIO.m_asTaken.clear();
    }

    void Check(const std::string &sStep)
    {
        SCOPED_TRACE(sStep);
        ASSERT_EQ(m_sIO.m_sFault, "");
        size_t uiAll, uiCaused;
        m_sModel.Counts(&uiAll, &uiCaused);
        ASSERT_EQ(m_psQueue->Counted(), uiAll);
        ASSERT_EQ(m_psQueue->CausedCounted(), uiCaused);

        std::vector<SendQueue::SegmentView> asHave = m_psQueue->Segments();
        std::vector<SendQueue::SegmentView> asWant = m_sModel.Segments();
        ASSERT_EQ(Describe(asHave), Describe(asWant));
        for (size_t i = 1; i < asHave.size(); i++)
            ASSERT_FALSE(asHave[i].eKind == SendQueue::kRun && asHave[i - 1].eKind == SendQueue::kRun &&
                         asHave[i].bCaused == asHave[i - 1].bCaused)
                << "neighbouring runs of one class at " << i;

        // Every index entry names its notice, and every notice that may be
        // replaced is in the index.
        ASSERT_TRUE(m_psQueue->IndexSound());
        size_t uiIndexed = 0;
        for (const auto &s : asHave)
            uiIndexed += s.bIndexed;
        size_t uiReplaceable = 0;
        for (const auto &sEntry : m_sModel.aReplaceable) {
            Entry *psEntry = m_sModel.Find(sEntry.second);
            uiReplaceable += psEntry != nullptr && psEntry->eKind == SendQueue::kInline;
        }
        ASSERT_EQ(uiIndexed, uiReplaceable);

        // Each descriptor held is open, held once, and one per message that
        // still has to pass it.
        std::multiset<int> aiInQueue;
        for (const auto &s : asHave)
            if (s.iFD >= 0)
                aiInQueue.insert(s.iFD);
        ASSERT_EQ(aiInQueue, std::multiset<int>(m_sIO.m_aiHeld.begin(), m_sIO.m_aiHeld.end()));
        ASSERT_EQ(m_psQueue->HeldDescriptors(), m_sModel.Descriptors());
        for (int iFD : aiInQueue)
            ASSERT_GE(fcntl(iFD, F_GETFD), 0) << "descriptor " << iFD << " is not open";

        long long iHeap = iCountedHeap.load() - m_iHeapBase;
        ASSERT_LE(iHeap, static_cast<long long>(2 * m_psQueue->Counted() + 8192))
            << "heap " << iHeap << " for " << m_psQueue->Counted() << " counted in "
            << asHave.size() << " segments";

        // A waiting front is looked at again soon; a refused one no later
        // than when its request has waited its time.
        int64_t iNow = m_sIO.m_iNowMs;
        SendQueue::Wait eWait = m_psQueue->Waiting();
        if (eWait == SendQueue::kAwaitingRead || eWait == SendQueue::kRefused) {
            ASSERT_FALSE(m_sModel.asEntries.empty());
            const Entry &sFront = m_sModel.asEntries.front();
            ASSERT_EQ(sFront.eKind, SendQueue::kDescriptor);
            ASSERT_GT(m_psQueue->NextLookMs(), iNow);
            if (eWait == SendQueue::kAwaitingRead) {
                ASSERT_LE(m_psQueue->NextLookMs(), iNow + qubtrans::RetryPace::kSlowestMs);
            }
            if (eWait == SendQueue::kRefused) {
                ASSERT_EQ(m_psQueue->NextLookMs(), sFront.iAskedMs + kAnswerWaitMs);
                ASSERT_LT(iNow, sFront.iAskedMs + kAnswerWaitMs) << "refused past its time";
            }
        }
    }

    Bytes RandomBytes(size_t uiLength)
    {
        Bytes aby(uiLength);
        for (auto &by : aby)
            by = static_cast<KOR_UINT8>(m_sRandom());
        return aby;
    }

    size_t RandomLength()
    {
        int iHow = Percent();
        if (iHow < 60)
            return 1 + m_sRandom() % 24;
        if (iHow < 90)
            return 1 + m_sRandom() % 9000;
        if (iHow < 99)
            return 4000 + m_sRandom() % 200;  // about a chunk
        return SendQueue::kMaxSendBytes + m_sRandom() % 70000;
    }

    int Percent() { return static_cast<int>(m_sRandom() % 100); }

    // A lost peer only where the fake said so.
    void Lost()
    {
        m_uiLost++;
        ASSERT_TRUE(m_sIO.m_bSaidLost) << "the peer taken as lost, though no send said so";
        m_sIO.m_bSaidLost = false;
        Drop();
    }

    // Puts a message and follows it in the model; a descriptor message's
    // request was read iWaitedMs ago.
    void Put(Bytes aby, bool bCaused, int iFD, const NoticeKey *psKey, bool bReplaceable,
             int64_t iWaitedMs = 0)
    {
        Outgoing sOut;
        sOut.pby = aby.data();
        sOut.uiLength = aby.size();
        sOut.iFD = iFD;
        sOut.bCaused = bCaused;
        sOut.psKey = psKey;
        sOut.bReplaceable = bReplaceable;
        sOut.iAskedMs = m_sIO.m_iNowMs - iWaitedMs;
        sOut.pbyInstead = kFallback.data();
        sOut.uiInsteadLength = kFallback.size();
        bool bWasEmpty = m_sModel.asEntries.empty();
        size_t uiHeldBefore = m_sIO.m_aiHeld.size();
        m_sIO.m_iOffered = iFD;
        SendQueue::Result eResult = Counted([&] { return m_psQueue->Put(sOut); });
        m_sIO.m_iOffered = -1;
        if (eResult == SendQueue::kLost) {
            Lost();
            return;
        }
        if (eResult == SendQueue::kNoRoom) {
            m_uiNoRoom++;
            ASSERT_NE(m_sIO.m_iFailDuplicates, 0) << "no room, though a copy could be had";
            ASSERT_EQ(errno, m_sIO.m_iFailDuplicates) << "no room, and errno does not tell why";
            ASSERT_GE(iFD, 0) << "only a descriptor message may find no room";
            ASSERT_TRUE(m_sIO.m_asTaken.empty()) << "a message that found no room went out";
            ASSERT_EQ(m_sIO.m_aiHeld.size(), uiHeldBefore);
            return;
        }
        Entry sEntry;
        sEntry.aby = aby;
        sEntry.bCaused = bCaused;
        sEntry.uiId = m_sModel.uiNextId++;
        sEntry.uiIno = iFD >= 0 ? InodeOf(iFD) : 0;
        sEntry.iAskedMs = sOut.iAskedMs;
        // What went straight out in part goes on as plain bytes.
        bool bStraightInPart = bWasEmpty && !m_sIO.m_asTaken.empty();
        if (iFD >= 0)
            sEntry.eKind = SendQueue::kDescriptor;
        else if (psKey != nullptr && bReplaceable && !bStraightInPart)
            sEntry.eKind = SendQueue::kInline;
        if (bStraightInPart && iFD < 0)
            sEntry.eKind = SendQueue::kRun;
        if (psKey != nullptr) {
            sEntry.bHasKey = true;
            sEntry.sKey = *psKey;
            auto it = m_sModel.aReplaceable.find(*psKey);
            if (sEntry.eKind == SendQueue::kInline && it != m_sModel.aReplaceable.end()) {
                Entry *psTwin = m_sModel.Find(it->second);
                if (psTwin != nullptr && psTwin->uiSent == 0 && psTwin->eKind == SendQueue::kInline)
                    m_sModel.Remove(it->second);
            }
            if (sEntry.eKind == SendQueue::kInline)
                m_sModel.aReplaceable[*psKey] = sEntry.uiId;
            else
                m_sModel.aReplaceable.erase(*psKey);
        }
        m_sModel.asEntries.push_back(sEntry);
        bool bDescriptorStraight =
            bWasEmpty && iFD >= 0 &&
            std::any_of(m_sIO.m_asTaken.begin(), m_sIO.m_asTaken.end(),
                        [](const FakeIO::Taken &sTaken) { return !sTaken.bInstead; });
        Deliver();
        CheckWaitForReader();
        // A descriptor message that went out in part goes on as plain bytes.
        if (bDescriptorStraight && !m_sModel.asEntries.empty() &&
            m_sModel.asEntries.back().uiId == sEntry.uiId)
            m_sModel.asEntries.back().eKind = SendQueue::kRun;
    }

    void Drop()
    {
        m_sIO.m_asTaken.clear();
        Counted([&] {
            m_psQueue->Clear();
            return 0;
        });
        m_sModel = Model();
    }

    void Flush()
    {
        bool bSent = Counted([&] { return m_psQueue->Flush(); });
        if (!bSent) {
            Lost();
            return;
        }
        Deliver();
        CheckWaitForReader();
    }

    // A front that waits for its reader right after the queue looked: as
    // many descriptors as may be are unread.
    void CheckWaitForReader()
    {
        if (m_psQueue->Waiting() == SendQueue::kAwaitingRead &&
            m_sIO.UnreadDescriptors() < SendQueue::kMaxInFlight)
            m_sIO.Fail("waits for its reader while " + std::to_string(m_sIO.UnreadDescriptors()) +
                       " descriptors are unread");
    }

    void RandomStep(std::string *psStep)
    {
        int iOp = Percent();
        static const NoticeKey asKeys[] = {0x1'0001'0005ull, 0x0'0001'0005ull, 0x0'0002'0007ull};
        if (iOp < 22) {
            bool bCaused = Percent() < 40;
            *psStep = bCaused ? "caused message" : "own message";
            Put(RandomBytes(RandomLength()), bCaused, -1, nullptr, false);
        } else if (iOp < 50) {
            // Mostly a few keys again and again; now and then a burst of
            // distinct ones.
            if (Percent() < 3) {
                *psStep = "burst of distinct notices";
                for (int i = 0; i < 400 && !HasFailure(); i++) {
                    NoticeKey sKey = 0x2'0000'0000ull + m_sRandom() % 100000;
                    Put(RandomBytes(10), true, -1, &sKey, true);
                }
                return;
            }
            const NoticeKey &sKey = asKeys[m_sRandom() % 3];
            bool bReplaceable = Percent() < 75;
            bool bCaused = Percent() < 60;
            *psStep = std::string(bReplaceable ? "replaceable" : "plain") + " notice";
            Put(RandomBytes(10), bCaused, -1, &sKey, bReplaceable);
        } else if (iOp < 65) {
            *psStep = "descriptor message";
            int iFD = memfd_create("sendqueue", MFD_CLOEXEC);
            ASSERT_GE(iFD, 0);
            // Now and then no copy may be had, or can be; some requests
            // have waited, some longer than their time.
            int iFail = Percent();
            m_sIO.m_iFailDuplicates = iFail < 8 ? ENOBUFS : iFail < 12 ? EMFILE : 0;
            int64_t iWaited = Percent() < 70 ? 0 : m_sRandom() % (kAnswerWaitMs + 1000);
            Put(RandomBytes(3 + m_sRandom() % 12), false, iFD, nullptr, false, iWaited);
            m_sIO.m_iFailDuplicates = 0;
            close(iFD);  // the queue has its own copy
        } else if (iOp < 78) {
            *psStep = "writable";
            Counted([&] {
                m_psQueue->Writable();
                return 0;
            });
            Flush();
        } else if (iOp < 86) {
            *psStep = "flush";
            Flush();
        } else if (iOp < 95) {
            *psStep = "peer reads";
            m_sIO.Read(Percent() < 50 ? m_sIO.m_uiUnread : m_sRandom() % 5000);
        } else if (iOp < 99) {
            // Up to the next look or a little past it, or a long while.
            *psStep = "time passes";
            SendQueue::Wait eWait = m_psQueue->Waiting();
            bool bTimed = eWait == SendQueue::kAwaitingRead || eWait == SendQueue::kRefused;
            if (bTimed && Percent() < 80)
                m_sIO.m_iNowMs = std::max(m_sIO.m_iNowMs, m_psQueue->NextLookMs() - 1 +
                                                              static_cast<int64_t>(m_sRandom() % 3));
            else
                m_sIO.m_iNowMs += m_sRandom() % 3000;
            if (bTimed && m_sIO.m_iNowMs >= m_psQueue->NextLookMs())
                Flush();
        } else if (Percent() < 50) {
            // The next sendmsg() finds the peer gone, now or in a later
            // step when nothing can be sent now.
            *psStep = "peer lost";
            m_sIO.m_bLoseNext = true;
            Flush();
        } else {
            *psStep = "drop";
            Drop();
        }
    }

    FakeIO m_sIO;
    std::mt19937 m_sRandom;
    Model m_sModel;
    SendQueue *m_psQueue = nullptr;
    long long m_iHeapBase = 0;
    // What the mix came upon, so that a run that missed a path shows.
    size_t m_uiStandIns = 0, m_uiNoRoom = 0, m_uiLost = 0;
};

TEST_P(SendQueueMix, KeepsOrderCountsDescriptorsAndMemory)
{
    m_iHeapBase = iCountedHeap.load();
    {
        CountHeap sOn;
        m_psQueue = new SendQueue(m_sIO);
    }
    m_iHeapBase = iCountedHeap.load();
    const int kSteps = 3000;
    for (int i = 0; i < kSteps; i++) {
        std::string sStep;
        RandomStep(&sStep);
        ASSERT_NO_FATAL_FAILURE(Check("step " + std::to_string(i) + ": " + sStep));
    }

    // The peer reads everything: the queue empties and gives all back.
    m_sIO.m_bTakeAll = true;
    m_sIO.m_bLoseNext = false;
    for (int i = 0; i < 1000 && !m_psQueue->Empty(); i++) {
        m_sIO.Read(m_sIO.m_uiUnread);
        m_sIO.m_iNowMs += qubtrans::RetryPace::kSlowestMs;
        Counted([&] {
            m_psQueue->Writable();
            return 0;
        });
        Flush();
        ASSERT_NO_FATAL_FAILURE(Check("drain " + std::to_string(i)));
    }
    EXPECT_GT(m_uiStandIns, 0u);
    EXPECT_GT(m_uiNoRoom, 0u);
    EXPECT_GT(m_uiLost, 0u);
    EXPECT_TRUE(m_psQueue->Empty());
    EXPECT_TRUE(m_sModel.asEntries.empty());
    EXPECT_EQ(m_psQueue->Counted(), 0u);
    EXPECT_EQ(m_psQueue->CausedCounted(), 0u);
    EXPECT_EQ(m_psQueue->HeldDescriptors(), 0u);
    EXPECT_TRUE(m_sIO.m_aiHeld.empty());
    EXPECT_EQ(iCountedHeap.load(), m_iHeapBase);
    {
        CountHeap sOn;
        delete m_psQueue;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SendQueueMix, ::testing::Range(1u, 9u));

// Queues run as the transport's loop runs them, on the test's clock: each
// is flushed when its front's look is due (NextLookMs()), and refused fronts
// are tried again together at the pace of one RefusedPasses, which the
// queues tell of every pass.
class Loop {
public:
    Loop(int64_t *piNowMs, qubtrans::RefusedPasses *psRefusals)
        : m_piNowMs(piNowMs), m_psRefusals(psRefusals), m_sFronts(*psRefusals)
    {
    }
    void Add(SendQueue *psQueue)
    {
        m_apsQueues.push_back(psQueue);
        m_aaiLooks.emplace_back();
    }

    static bool Timed(const SendQueue &sQueue)
    {
        return sQueue.Waiting() == SendQueue::kAwaitingRead ||
               sQueue.Waiting() == SendQueue::kRefused;
    }
    static bool Refused(const SendQueue *psQueue)
    {
        return psQueue->Waiting() == SendQueue::kRefused;
    }

    // Whether each queue's front waits refused, as the transport notes it
    // after every change.
    void Note()
    {
        for (SendQueue *ps : m_apsQueues)
            m_sFronts.Note(ps, Refused(ps), *m_piNowMs);
    }
    // When the loop has something to do next; INT64_MAX: nothing waits on
    // the clock.
    int64_t NextDueMs()
    {
        Note();
        int64_t iDue = m_sFronts.NextTryMs(*m_piNowMs);
        for (const SendQueue *ps : m_apsQueues)
            if (Timed(*ps))
                iDue = std::min(iDue, ps->NextLookMs());
        return iDue;
    }
    // One turn at the clock's time: the queues whose look is due, then the
    // refused fronts that are to be tried.
    void Turn()
    {
        int64_t iNow = *m_piNowMs;
        m_uiTurns++;
        for (size_t i = 0; i < m_apsQueues.size(); i++) {
            SendQueue &sQueue = *m_apsQueues[i];
            if (Timed(sQueue) && iNow >= sQueue.NextLookMs()) {
                m_aaiLooks[i].push_back(iNow);
                EXPECT_TRUE(sQueue.Flush());
                m_sFronts.Note(&sQueue, Refused(&sQueue), iNow);
            }
        }
        m_sFronts.Retry(iNow, [this, iNow](SendQueue *ps) {
            m_uiRetries++;
            EXPECT_TRUE(ps->Flush());
            m_sFronts.Note(ps, Refused(ps), iNow);
        });
        if (m_fnAfterTurn)
            m_fnAfterTurn();
    }
    // Turns whenever something is due, up to and at iUntilMs.
    void RunUntil(int64_t iUntilMs)
    {
        for (size_t uiTurns = 0;; uiTurns++) {
            ASSERT_LT(uiTurns, 1000000u) << "the loop turns at " << *m_piNowMs << " ms for ever";
            int64_t iDue = NextDueMs();
            if (iDue > iUntilMs)
                break;
            *m_piNowMs = std::max(*m_piNowMs, iDue);
            Turn();
        }
        *m_piNowMs = std::max(*m_piNowMs, iUntilMs);
    }

    int64_t *m_piNowMs;
    qubtrans::RefusedPasses *m_psRefusals;
    qubtrans::RefusedFronts<SendQueue *> m_sFronts;
    std::vector<SendQueue *> m_apsQueues;
    // When each queue was flushed as its look was due.
    std::vector<std::vector<int64_t>> m_aaiLooks;
    size_t m_uiTurns = 0;
    size_t m_uiRetries = 0;  // refused fronts tried at the pace
    std::function<void()> m_fnAfterTurn;
};

// Puts a descriptor answer to a request read at iAskedMs; its bytes end in
// byTag.
SendQueue::Result PutAnswer(SendQueue &sQueue, FakeIO &sIO, int iFD, int64_t iAskedMs,
                            KOR_UINT8 byTag)
{
    Bytes aby = {6, 1, 0, byTag};
    Outgoing sOut;
    sOut.pby = aby.data();
    sOut.uiLength = aby.size();
    sOut.iFD = iFD;
    sOut.iAskedMs = iAskedMs;
    sOut.pbyInstead = kFallback.data();
    sOut.uiInsteadLength = kFallback.size();
    sIO.m_iOffered = iFD;
    SendQueue::Result eResult = sQueue.Put(sOut);
    sIO.m_iOffered = -1;
    return eResult;
}

// A queue whose peer takes every byte it is sent, on the test's clock.
class SendQueueClock : public ::testing::Test {
protected:
    SendQueueClock() : m_sIO(1)
    {
        m_sIO.m_bTakeAll = true;
        m_sLoop.Add(&m_sQueue);
    }
    ~SendQueueClock() override
    {
        m_sQueue.Clear();
        for (int iFD : m_aiAnswers)
            close(iFD);
    }
    // A fresh queue and peer, for the next case of a table.
    void Reset()
    {
        m_sQueue.Clear();
        m_sRefusals = qubtrans::RefusedPasses();
        m_sIO.m_uiUnread = 0;
        m_sIO.m_asKept.clear();
        m_sIO.m_asTaken.clear();
        m_sIO.m_bRefuse = false;
        m_aiArrivedMs.clear();
        m_abInstead.clear();
        m_aiWaitedMs.clear();
        m_uiFirst = m_aiAnswers.size();
    }
    // A descriptor answer to a request read iWaitedMs ago; its number since
    // the last Reset().
    size_t Answer(int64_t iWaitedMs = 0)
    {
        int iFD = memfd_create("answer", MFD_CLOEXEC);
        EXPECT_GE(iFD, 0);
        m_aiAnswers.push_back(iFD);
        EXPECT_EQ(PutAnswer(m_sQueue, m_sIO, iFD, m_sIO.m_iNowMs - iWaitedMs,
                            static_cast<KOR_UINT8>(m_aiAnswers.size())),
                  SendQueue::kSent);
        return m_aiAnswers.size() - 1 - m_uiFirst;
    }
    // An own message of uiLength bytes that is no answer.
    void Plain(size_t uiLength)
    {
        Bytes aby(uiLength, 7);
        Outgoing sOut;
        sOut.pby = aby.data();
        sOut.uiLength = aby.size();
        EXPECT_EQ(m_sQueue.Put(sOut), SendQueue::kSent);
    }
    void RunUntil(int64_t iUntilMs) { m_sLoop.RunUntil(iUntilMs); }
    // When answer uiAnswer went out (-1: not yet); *pbInstead: as its
    // stand-in. Follows what the peer got so far.
    int64_t Arrived(size_t uiAnswer, bool *pbInstead = nullptr)
    {
        for (const FakeIO::Taken &sTaken : m_sIO.m_asTaken) {
            if (sTaken.bInstead || sTaken.iFD >= 0) {
                m_aiArrivedMs.push_back(sTaken.iAtMs);
                m_abInstead.push_back(sTaken.bInstead);
                m_aiWaitedMs.push_back(sTaken.iWaitedMs);
            }
        }
        m_sIO.m_asTaken.clear();
        if (uiAnswer >= m_aiArrivedMs.size())
            return -1;
        if (pbInstead)
            *pbInstead = m_abInstead[uiAnswer];
        return m_aiArrivedMs[uiAnswer];
    }
    // Answers that went out so far.
    size_t ArrivedCount()
    {
        Arrived(0);
        return m_aiArrivedMs.size();
    }
    // Runs the clock a millisecond at a time until answer uiAnswer has gone
    // out, at most to iUntilMs; when it did, or -1.
    int64_t RunUntilArrived(size_t uiAnswer, int64_t iUntilMs, bool *pbInstead = nullptr)
    {
        for (;;) {
            int64_t iAt = Arrived(uiAnswer, pbInstead);
            if (iAt >= 0 || m_sIO.m_iNowMs >= iUntilMs)
                return iAt;
            RunUntil(m_sIO.m_iNowMs + 1);
        }
    }

    FakeIO m_sIO;
    qubtrans::RefusedPasses m_sRefusals;
    SendQueue m_sQueue{m_sIO, &m_sRefusals};
    Loop m_sLoop{&m_sIO.m_iNowMs, &m_sRefusals};
    std::vector<int> m_aiAnswers;
    size_t m_uiFirst = 0;  // of m_aiAnswers, at the last Reset()
    std::vector<int64_t> m_aiArrivedMs;
    std::vector<bool> m_abInstead;
    std::vector<int64_t> m_aiWaitedMs;
};

// 32 answers in flight and unread, and one more that waits for its reader:
// the queue looks every millisecond at first, then less and less often, so
// that a reader that never reads costs few looks, one that reads soon is
// answered within about a millisecond, and one that comes back after
// seconds within a quarter of a second.
TEST_F(SendQueueClock, FrontWaitingForItsReaderIsLookedAtLessAndLessOften)
{
    struct Case {
        int64_t iReadAfterMs;
        int64_t iMaxLateMs;
    };
    const Case asCases[] = {{0, 1}, {40, 1}, {99, 1}, {400, 64}, {3000, 256}, {20000, 256}};
    for (const Case &c : asCases) {
        SCOPED_TRACE("the reader reads " + std::to_string(c.iReadAfterMs) + " ms later");
        Reset();
        for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
            Answer();
        size_t uiWaiting = Answer();
        ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
        int64_t iStartMs = m_sIO.m_iNowMs;
        size_t uiLooksBefore = m_sIO.m_uiLooks;
        RunUntil(iStartMs + c.iReadAfterMs);
        size_t uiLooks = m_sIO.m_uiLooks - uiLooksBefore;
        // The first 100 ms at every millisecond, then a few in each span
        // twice as long as the one before, then four a second.
        int64_t iWaited = c.iReadAfterMs;
        size_t uiMaxLooks = static_cast<size_t>(
            std::min<int64_t>(iWaited, 100) + 40 + std::max<int64_t>(0, iWaited - 1000) / 250);
        EXPECT_LE(uiLooks, uiMaxLooks) << "looks in " << iWaited << " ms";
        m_sIO.Read(m_sIO.m_uiUnread);
        int64_t iAt = RunUntilArrived(uiWaiting, iStartMs + c.iReadAfterMs + 1000);
        ASSERT_GE(iAt, 0) << "the answer did not go out";
        EXPECT_LE(iAt - (iStartMs + c.iReadAfterMs), c.iMaxLateMs);
    }
}

// The kernel refuses every pass from 0 s to 7 s. An answer asked for at
// 0 s is answered BAD_ALLOC at 5 s, not sooner; one asked for at 4 s waits
// its own 5 s and goes out with its descriptor at the first try after 7 s.
TEST_F(SendQueueClock, EachRefusedAnswerHasItsOwnTime)
{
    const int64_t iStartMs = m_sIO.m_iNowMs;
    m_sIO.m_bRefuse = true;
    size_t uiFirst = Answer();
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kRefused);
    RunUntil(iStartMs + 4000);
    size_t uiSecond = Answer();
    bool bInstead = false;
    int64_t iAt = RunUntilArrived(uiFirst, iStartMs + 6000, &bInstead);
    EXPECT_EQ(iAt, iStartMs + kAnswerWaitMs) << "the first answer's time";
    EXPECT_TRUE(bInstead);
    EXPECT_EQ(m_sQueue.Waiting(), SendQueue::kRefused);
    RunUntil(iStartMs + 7000);
    EXPECT_EQ(Arrived(uiSecond), -1) << "the second answer went out while refused";
    m_sIO.m_bRefuse = false;
    iAt = RunUntilArrived(uiSecond, iStartMs + 8000, &bInstead);
    EXPECT_GE(iAt, iStartMs + 7000);
    EXPECT_LE(iAt, iStartMs + 7000 + qubtrans::RetryPace::kSlowestMs);
    EXPECT_FALSE(bInstead) << "the second answer was refused before its time";
    EXPECT_TRUE(m_sQueue.Empty());
}

// A peer that reads every answer it gets, but always has a later message
// of another kind still to read, so that some memory is unread whenever the
// queue looks: its answers go out straight for ever, however many.
TEST_F(SendQueueClock, ReaderThatLeavesALaterMessageUnreadGetsEveryAnswerStraight)
{
    const size_t asLengths[] = {8, 700, 5000};
    Plain(20);
    for (size_t i = 0; i < 10 * SendQueue::kMaxInFlight; i++) {
        SCOPED_TRACE("answer " + std::to_string(i));
        ASSERT_GT(m_sIO.Unread(), 0);
        size_t uiAnswer = Answer();
        ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kNoWait)
            << m_sIO.UnreadDescriptors() << " descriptors unread";
        ASSERT_TRUE(m_sQueue.Empty());
        ASSERT_EQ(Arrived(uiAnswer), m_sIO.m_iNowMs);
        // A reply or event after it; the peer reads up to it.
        size_t uiLeft = asLengths[i % 3];
        Plain(uiLeft);
        m_sIO.Read(m_sIO.m_uiUnread - uiLeft);
        ASSERT_EQ(m_sIO.UnreadDescriptors(), 0u);
        RunUntil(m_sIO.m_iNowMs + 1);
    }
    EXPECT_FALSE(m_sQueue.InFlightFull());
    EXPECT_EQ(m_sQueue.InFlight(), 0u);
}

// A reader that keeps D answers outstanding and reads one for each new one:
// 32 are unread and the rest wait in the queue, which waits only while 32
// are really unread, and sends the next as soon as one has been read.
class SendQueueSteadyReader : public SendQueueClock,
                              public ::testing::WithParamInterface<size_t> {
};

TEST_P(SendQueueSteadyReader, FindsTheQueueWaitingOnlyWhile32AreUnread)
{
    const size_t uiOutstanding = GetParam();
    for (size_t i = 0; i < uiOutstanding; i++)
        Answer();
    ASSERT_EQ(m_sIO.UnreadDescriptors(), SendQueue::kMaxInFlight);
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
    ASSERT_EQ(m_sQueue.HeldDescriptors(), uiOutstanding - SendQueue::kMaxInFlight);
    size_t uiRead = 0;
    for (size_t i = 0; i < 300; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        // The peer reads the oldest answer, before or after it asks for the
        // next.
        if (i % 2 == 0)
            Answer();
        m_sIO.Read(4);
        uiRead++;
        if (i % 2 == 1)
            Answer();
        RunUntil(m_sIO.m_iNowMs + 1);
        ASSERT_EQ(ArrivedCount(), SendQueue::kMaxInFlight + uiRead)
            << "the answer did not go within a millisecond of the read";
        ASSERT_EQ(m_sIO.UnreadDescriptors(), SendQueue::kMaxInFlight);
        ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
        ASSERT_EQ(m_sQueue.InFlight(), SendQueue::kMaxInFlight);
        ASSERT_EQ(m_sQueue.HeldDescriptors(), uiOutstanding - SendQueue::kMaxInFlight);
    }
    EXPECT_EQ(m_sIO.m_sFault, "");
}

INSTANTIATE_TEST_SUITE_P(Outstanding, SendQueueSteadyReader, ::testing::Values(33u, 48u, 64u));

// InFlightFull() asks the kernel again: once the peer has read, it is no
// longer full, though nothing has been sent or flushed since.
TEST_F(SendQueueClock, InFlightFullLooksAgain)
{
    for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
        Answer();
    EXPECT_TRUE(m_sQueue.InFlightFull());
    m_sIO.Read(4);
    EXPECT_FALSE(m_sQueue.InFlightFull()) << "one of 32 read";
    Answer();
    EXPECT_TRUE(m_sQueue.InFlightFull());
    m_sIO.Read(m_sIO.m_uiUnread);
    EXPECT_FALSE(m_sQueue.InFlightFull()) << "all read";
    EXPECT_EQ(m_sQueue.InFlight(), 0u);
}

// The socket filling and then taking bytes again tells nothing of what the
// peer read: with 32 answers unread, the one queued behind bytes the socket
// did not take waits for its reader once they have gone, and goes once the
// peer reads.
TEST_F(SendQueueClock, RoomToWriteAgainLeavesTheAnswersInFlightCounted)
{
    for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
        Answer();
    m_sIO.m_bFull = true;
    Plain(100);
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kKernelFull);
    size_t uiHeld = Answer();
    m_sIO.m_bFull = false;
    m_sQueue.Writable();
    EXPECT_TRUE(m_sQueue.Flush());
    EXPECT_EQ(m_sIO.m_sFault, "");
    EXPECT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
    EXPECT_EQ(m_sIO.UnreadDescriptors(), SendQueue::kMaxInFlight);
    EXPECT_EQ(Arrived(uiHeld), -1) << "passed while 32 were unread";
    m_sIO.Read(4);
    int64_t iReadMs = m_sIO.m_iNowMs;
    EXPECT_GE(RunUntilArrived(uiHeld, iReadMs + 1000), iReadMs);
    EXPECT_EQ(m_sIO.m_sFault, "");
}

// A bout of refusals: while passes are refused, each try is of one front,
// the first, for all, less and less often. Once stand-ins have taken every
// refused front's place, no pass having gone, a later bout starts again at
// the first pace from its own beginning; and once a pass goes, every front
// is tried.
TEST(RefusedFronts, EachBoutBeginsAtTheFirstPaceAndTriesOneForAll)
{
    qubtrans::RefusedPasses sPasses;
    qubtrans::RefusedFronts<int> sFronts(sPasses);
    std::vector<int> aiTried;
    bool bPass = false;
    auto Try = [&](int iFront) {
        aiTried.push_back(iFront);
        if (bPass) {
            sPasses.Passed();
            sFronts.Note(iFront, false, 0);
        }
    };
    EXPECT_EQ(sFronts.NextTryMs(0), INT64_MAX);
    sPasses.Refused(0);
    for (int iFront : {3, 1, 2})
        sFronts.Note(iFront, true, 0);
    EXPECT_EQ(sFronts.NextTryMs(0), qubtrans::RefusedPasses::kFirstEveryMs);
    int64_t iNow = 0, iLastMs = 0;
    size_t uiTries = 0;
    while ((iNow = sFronts.NextTryMs(iNow)) < kAnswerWaitMs) {
        sFronts.Retry(iNow, Try);
        sPasses.Refused(iNow);
        uiTries++;
        iLastMs = iNow;
    }
    EXPECT_EQ(aiTried, std::vector<int>(uiTries, 1)) << "not one front, the first, a try";
    EXPECT_LE(uiTries, 10 + 2 * kAnswerWaitMs / qubtrans::RetryPace::kSlowestMs);
    EXPECT_EQ(sFronts.NextTryMs(iLastMs) - iLastMs, qubtrans::RetryPace::kSlowestMs);

    // Their stand-ins go; nothing passed.
    for (int iFront : {1, 2, 3})
        sFronts.Note(iFront, false, kAnswerWaitMs);
    EXPECT_EQ(sFronts.NextTryMs(kAnswerWaitMs), INT64_MAX);

    const int64_t iLaterMs = 3 * kAnswerWaitMs;
    sPasses.Refused(iLaterMs);
    sFronts.Note(7, true, iLaterMs);
    sFronts.Note(5, true, iLaterMs);
    EXPECT_EQ(sFronts.NextTryMs(iLaterMs), iLaterMs + qubtrans::RefusedPasses::kFirstEveryMs)
        << "the new bout is not at the first pace";
    aiTried.clear();
    bPass = true;
    sFronts.Retry(iLaterMs + qubtrans::RefusedPasses::kFirstEveryMs, Try);
    EXPECT_EQ(aiTried, (std::vector<int>{5, 7})) << "a pass went: every front is tried";
    EXPECT_TRUE(sFronts.Empty());
}

// When what a send costs cannot be told, no descriptor is guessed read: one
// of 32 read still leaves them counted, and all read leaves none.
TEST_F(SendQueueClock, WithCostsUnknownOnlyAllReadEndsTheCount)
{
    m_sIO.m_bCostsUnknown = true;
    for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
        Answer();
    Plain(8);
    m_sIO.Read(4);
    EXPECT_TRUE(m_sQueue.InFlightFull()) << "one of 32 read";
    m_sIO.Read(m_sIO.m_uiUnread);
    EXPECT_FALSE(m_sQueue.InFlightFull()) << "all read";
    EXPECT_EQ(m_sQueue.InFlight(), 0u);
    m_sIO.m_bCostsUnknown = false;
}

// A refused answer waits until exactly its request's time is over, however
// its request's time lies on the clock, and says so: NextLookMs() is its
// deadline all along, and then its stand-in goes.
TEST_F(SendQueueClock, RefusedAnswerGoesAsItsStandInExactlyAtItsDeadline)
{
    struct Case {
        int64_t iAskedMs;
        int64_t iPutMs;  // when its answer is put
    };
    const Case asCases[] = {{1003, 1003}, {1009, 3217}, {2001, 2001}, {2999, 7998}};
    for (const Case &c : asCases) {
        SCOPED_TRACE("asked at " + std::to_string(c.iAskedMs) + " ms, put at " +
                     std::to_string(c.iPutMs) + " ms");
        Reset();
        m_sIO.m_iNowMs = c.iPutMs;
        m_sIO.m_bRefuse = true;
        size_t uiAnswer = Answer(c.iPutMs - c.iAskedMs);
        const int64_t iDeadlineMs = c.iAskedMs + kAnswerWaitMs;
        while (m_sIO.m_iNowMs < iDeadlineMs) {
            ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kRefused) << "at " << m_sIO.m_iNowMs;
            ASSERT_EQ(m_sQueue.NextLookMs(), iDeadlineMs) << "at " << m_sIO.m_iNowMs;
            ASSERT_EQ(Arrived(uiAnswer), -1) << "at " << m_sIO.m_iNowMs;
            RunUntil(m_sIO.m_iNowMs + 1);
        }
        bool bInstead = false;
        EXPECT_EQ(Arrived(uiAnswer, &bInstead), iDeadlineMs);
        EXPECT_TRUE(bInstead);
        EXPECT_EQ(m_aiWaitedMs[uiAnswer], kAnswerWaitMs);
        EXPECT_TRUE(m_sQueue.Empty());
    }
}

// The looks at a front that waits for its reader fall on multiples of their
// interval: every millisecond for 100 ms, then the largest power of two in
// a quarter of the time waited, at most 256 ms.
TEST_F(SendQueueClock, LooksAtAFrontWaitingForItsReaderFallOnMultiplesOfTheirInterval)
{
    m_sIO.m_iNowMs = 1003;
    for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
        Answer();
    Answer();
    const int64_t iSinceMs = m_sIO.m_iNowMs;
    size_t uiLooks = 0;
    while (m_sIO.m_iNowMs < iSinceMs + 20000) {
        ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
        int64_t iNow = m_sIO.m_iNowMs, iWaited = iNow - iSinceMs;
        int64_t iEvery = 1;
        while (iWaited >= qubtrans::RetryPace::kFastForMs && iEvery * 2 <= iWaited / 4 &&
               iEvery < qubtrans::RetryPace::kSlowestMs)
            iEvery *= 2;
        int64_t iLook = m_sQueue.NextLookMs();
        ASSERT_EQ(iLook % iEvery, 0) << "waited " << iWaited << " ms, next look at " << iLook;
        ASSERT_GT(iLook, iNow);
        ASSERT_LE(iLook, iNow + iEvery) << "waited " << iWaited << " ms";
        RunUntil(iLook);
        uiLooks++;
        ASSERT_EQ(m_sLoop.m_aaiLooks[0].size(), uiLooks);
        ASSERT_EQ(m_sLoop.m_aaiLooks[0].back(), iLook);
    }
}

// A client among others: its peer takes every byte, on a clock they share,
// and its queue tells one RefusedPasses of its passes; its copies are
// numbers.
struct Client {
    explicit Client(unsigned uiSeed, int64_t *piNowMs, qubtrans::RefusedPasses *psRefusals)
        : sIO(uiSeed), sQueue(sIO, psRefusals)
    {
        sIO.m_bTakeAll = true;
        sIO.m_bNumberCopies = true;
        sIO.m_piSharedNowMs = piNowMs;
    }
    ~Client() { sQueue.Clear(); }
    FakeIO sIO;
    SendQueue sQueue;
};

// Two clients, each with 32 answers unread and one more waiting for its
// reader, began to wait at different times: once they have waited alike,
// they are looked at in the same turn.
TEST(SendQueuePace, FrontsThatWaitedAlikeAreLookedAtTogether)
{
    int64_t iNowMs = 1000;
    qubtrans::RefusedPasses sRefusals;
    Loop sLoop(&iNowMs, &sRefusals);
    int iFD = memfd_create("answer", MFD_CLOEXEC);
    ASSERT_GE(iFD, 0);
    std::vector<std::unique_ptr<Client>> apsClients;
    const int64_t aiBeginMs[] = {1003, 1041};
    for (int64_t iBeginMs : aiBeginMs) {
        iNowMs = iBeginMs;
        apsClients.push_back(std::make_unique<Client>(1, &iNowMs, &sRefusals));
        Client &sClient = *apsClients.back();
        sLoop.Add(&sClient.sQueue);
        for (size_t i = 0; i <= SendQueue::kMaxInFlight; i++)
            ASSERT_EQ(PutAnswer(sClient.sQueue, sClient.sIO, iFD, iNowMs, 0), SendQueue::kSent);
        ASSERT_EQ(sClient.sQueue.Waiting(), SendQueue::kAwaitingRead);
    }
    sLoop.RunUntil(10000);
    // Both have waited over a second by 3 s: four looks a second, together.
    std::vector<int64_t> aaiLate[2];
    for (size_t i = 0; i < 2; i++) {
        for (int64_t iAt : sLoop.m_aaiLooks[i])
            if (iAt >= 3000)
                aaiLate[i].push_back(iAt);
        ASSERT_EQ(apsClients[i]->sQueue.Waiting(), SendQueue::kAwaitingRead);
    }
    EXPECT_EQ(aaiLate[0], aaiLate[1]);
    EXPECT_GE(aaiLate[0].size(), 7000u / qubtrans::RetryPace::kSlowestMs);
    apsClients.clear();
    close(iFD);
}

// A front waits for its reader for seconds; the reader reads, but the pass
// is refused until the answer's time is over, and its stand-in goes. The
// next answer that waits for its reader begins at the fast pace: once the
// reader reads, it goes within a millisecond.
TEST_F(SendQueueClock, AnswerWaitingForItsReaderAfterAStandInIsLookedAtFastAgain)
{
    for (size_t i = 0; i < SendQueue::kMaxInFlight; i++)
        Answer();
    const int64_t iAskedMs = m_sIO.m_iNowMs;
    size_t uiFirst = Answer();
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
    RunUntil(iAskedMs + 3000);
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
    ASSERT_GT(m_sQueue.NextLookMs(), m_sIO.m_iNowMs + 1) << "not at the slow pace";

    m_sIO.m_bRefuse = true;
    m_sIO.Read(4);
    RunUntil(iAskedMs + kAnswerWaitMs - 1);
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kRefused);
    bool bInstead = false;
    EXPECT_EQ(RunUntilArrived(uiFirst, iAskedMs + kAnswerWaitMs + 1000, &bInstead),
              iAskedMs + kAnswerWaitMs);
    EXPECT_TRUE(bInstead);
    ASSERT_TRUE(m_sQueue.Empty());

    // The next answer goes straight, and brings 32 back in flight; the one
    // after it waits for its reader.
    m_sIO.m_bRefuse = false;
    Answer();
    ASSERT_TRUE(m_sQueue.Empty());
    ASSERT_EQ(m_sIO.UnreadDescriptors(), SendQueue::kMaxInFlight);
    size_t uiWaiting = Answer();
    ASSERT_EQ(m_sQueue.Waiting(), SendQueue::kAwaitingRead);
    EXPECT_EQ(m_sQueue.NextLookMs(), m_sIO.m_iNowMs + 1);
    RunUntil(m_sIO.m_iNowMs + 37);
    m_sIO.Read(4);
    int64_t iReadMs = m_sIO.m_iNowMs;
    int64_t iAt = RunUntilArrived(uiWaiting, iReadMs + 1000, &bInstead);
    EXPECT_GE(iAt, iReadMs);
    EXPECT_LE(iAt, iReadMs + 1) << "the reader read at " << iReadMs << " ms";
    EXPECT_FALSE(bInstead);
}

// Many clients, each with one answer whose pass the kernel refuses (asked
// at 0 ms), run as the transport runs them: refused fronts are tried again
// together, one for all while passes are refused.
class SendQueueFleet : public ::testing::Test {
protected:
    static constexpr size_t kClients = 1000;

    SendQueueFleet()
    {
        m_iFD = memfd_create("answer", MFD_CLOEXEC);
        EXPECT_GE(m_iFD, 0);
        for (size_t i = 0; i < kClients; i++) {
            m_apsClients.push_back(std::make_unique<Client>(1, &m_iNowMs, &m_sRefusals));
            Client &sClient = *m_apsClients.back();
            sClient.sIO.m_bRefuse = true;
            m_sLoop.Add(&sClient.sQueue);
            EXPECT_EQ(PutAnswer(sClient.sQueue, sClient.sIO, m_iFD, 0, 0), SendQueue::kSent);
            EXPECT_EQ(sClient.sQueue.Waiting(), SendQueue::kRefused);
        }
        m_sLoop.m_fnAfterTurn = [this] { NoteArrivals(); };
    }
    ~SendQueueFleet() override
    {
        m_apsClients.clear();
        close(m_iFD);
    }
    // What each client got, and when and in which turn of the loop.
    struct Arrival {
        bool bInstead = false;
        int64_t iAtMs = -1;
        int64_t iWaitedMs = 0;
        size_t uiTurn = 0;
        size_t uiCount = 0;  // answers and stand-ins
    };
    void NoteArrivals()
    {
        for (size_t i = 0; i < m_apsClients.size(); i++) {
            for (const FakeIO::Taken &sTaken : m_apsClients[i]->sIO.m_asTaken) {
                if (!sTaken.bInstead && sTaken.iFD < 0)
                    continue;
                Arrival &s = m_asArrivals[i];
                s.uiCount++;
                s.bInstead = sTaken.bInstead;
                s.iAtMs = sTaken.iAtMs;
                s.iWaitedMs = sTaken.iWaitedMs;
                s.uiTurn = m_sLoop.m_uiTurns;
            }
            m_apsClients[i]->sIO.m_asTaken.clear();
        }
    }
    size_t PassTries() const
    {
        size_t uiTries = 0;
        for (const auto &ps : m_apsClients)
            uiTries += ps->sIO.m_uiPassTries;
        return uiTries;
    }
    size_t Sends() const
    {
        size_t uiSends = 0;
        for (const auto &ps : m_apsClients)
            uiSends += ps->sIO.m_uiSendCalls;
        return uiSends;
    }

    int64_t m_iNowMs = 0;
    qubtrans::RefusedPasses m_sRefusals;
    Loop m_sLoop{&m_iNowMs, &m_sRefusals};
    int m_iFD = -1;
    std::vector<std::unique_ptr<Client>> m_apsClients;
    std::vector<Arrival> m_asArrivals{kClients};
};

// Passes refused throughout: each client costs a try when its answer is put
// and one at its deadline, when its stand-in goes exactly; the tries in
// between are few, for all of them.
TEST_F(SendQueueFleet, RefusedPassesAreTriedForAllAndStandInsGoAtTheirDeadlines)
{
    m_sLoop.RunUntil(kAnswerWaitMs + 1000);
    // A first try and one at the deadline each, and a few for all.
    EXPECT_LE(PassTries(), 2 * kClients + 100);
    // And each stand-in's own send.
    EXPECT_LE(Sends(), 3 * kClients + 100);
    for (size_t i = 0; i < kClients; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Arrival &s = m_asArrivals[i];
        ASSERT_EQ(s.uiCount, 1u);
        ASSERT_TRUE(s.bInstead);
        ASSERT_EQ(s.iAtMs, kAnswerWaitMs);
        ASSERT_EQ(s.iWaitedMs, kAnswerWaitMs);
        ASSERT_TRUE(m_apsClients[i]->sQueue.Empty());
    }
}

// Refusals end at 2 s, which nothing tells the clients' queues: the next
// try for all finds passes going again, within the pace's interval, and
// every refused front goes with its descriptor in that same turn.
TEST_F(SendQueueFleet, WhenRefusalsEndEveryRefusedFrontGoesInOneTurn)
{
    const int64_t iEndMs = 2000;
    m_sLoop.RunUntil(iEndMs - 1);
    for (const auto &ps : m_apsClients) {
        ASSERT_EQ(ps->sQueue.Waiting(), SendQueue::kRefused);
        ps->sIO.m_bRefuse = false;
    }
    m_sLoop.RunUntil(kAnswerWaitMs + 1000);
    EXPECT_LE(PassTries(), 2 * kClients + 100);
    const Arrival &sFirst = m_asArrivals[0];
    EXPECT_GE(sFirst.iAtMs, iEndMs);
    EXPECT_LE(sFirst.iAtMs, iEndMs + qubtrans::RetryPace::kSlowestMs);
    for (size_t i = 0; i < kClients; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Arrival &s = m_asArrivals[i];
        ASSERT_EQ(s.uiCount, 1u);
        ASSERT_FALSE(s.bInstead) << "refused to the end";
        ASSERT_EQ(s.iAtMs, sFirst.iAtMs);
        ASSERT_EQ(s.uiTurn, sFirst.uiTurn) << "not in the turn in which the first pass went";
        ASSERT_TRUE(m_apsClients[i]->sQueue.Empty());
    }
}

}  // namespace
