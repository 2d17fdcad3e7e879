// A connection's send queue (send_queue.h).
#include "send_queue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "transport.h"

namespace qubtrans {

namespace {

// Keeps what a connection could not send at once and sends it later in order, without blocking.
// Put sends straight only while nothing is queued and queues the rest; Flush gathers the front
// into vectors, sends them and lets Consume take off what went. The segment list holds order,
// class and descriptors, while the bytes of runs and descriptor messages lie in a separate byte
// queue, so both must advance together. m_eWait records what the front waits for, and Writable has
// to lift a full-kernel wait before Flush sends again. Descriptors sent but not yet read by the
// peer are tracked and limited.
const size_t kMaxVectors = IOV_MAX;

// The first multiple of iEvery after iNow.
int64_t NextOnGrid(int64_t iNow, int64_t iEvery)
{
    // Strictly later than iNow even when iNow lies on the grid: with iEvery 20, both 100 and 105
    // give 120. Waits with the same spacing therefore fall due at the same moments.
    return (iNow / iEvery + 1) * iEvery;
}

// The largest power of two at most iValue (1 at least).
int64_t PowerOfTwoBelow(int64_t iValue)
{
    int64_t iPower = 1;
    // Halving iValue instead of doubling iPower in the test keeps the product from overflowing.
    // For 100 the loop stops at 64, as 64 is more than 50; for 0 it never runs and 1 is returned.
    while (iPower <= iValue / 2)
        iPower *= 2;
    return iPower;
}

}  // namespace

// Looks come at the first spacing while the wait is young, then at about an eighth to a quarter of
// the time waited, up to kSlowestMs. Past the fast phase and below that cap, a wait of 1000 ms
// gives 250, rounded down to 128; at time 5000 the next look is at 5120.
int64_t RetryPace::Next(int64_t iSinceMs, int64_t iNowMs, int64_t iFirstEveryMs)
{
    int64_t iWaited = iNowMs - iSinceMs;
    int64_t iEvery = iWaited < kFastForMs ? iFirstEveryMs
                                          : std::min(kSlowestMs, PowerOfTwoBelow(iWaited / 4));
    // The lower bound of 1 keeps NextOnGrid from dividing by zero when the caller passes a first
    // spacing of 0.
    return NextOnGrid(iNowMs, std::max<int64_t>(iEvery, 1));
}

// ---- ByteQueue ----------------------------------------------------------------

void SendQueue::ByteQueue::Append(const KOR_UINT8 *pby, size_t uiLength)
{
    while (uiLength > 0) {
        // A new chunk starts only when the last one is full, so every chunk but the last holds
        // kChunkBytes. Consume and the gathering rely on this, since only the last chunk has a
        // fill count.
        if (m_psLast == nullptr || m_uiLastUsed == kChunkBytes) {
            Chunk *psChunk = new Chunk;
            if (m_psLast != nullptr)
                m_psLast->psNext = psChunk;
            else
                m_psFirst = psChunk;
            m_psLast = psChunk;
            m_uiLastUsed = 0;
        }
        size_t uiTake = std::min(uiLength, kChunkBytes - m_uiLastUsed);
        memcpy(m_psLast->aby + m_uiLastUsed, pby, uiTake);
        m_uiLastUsed += uiTake;
        pby += uiTake;
        uiLength -= uiTake;
    }
}

// The caller must not ask for more than is queued, because the loop follows m_psFirst without
// testing it. A chunk is freed once its last used byte has gone, even a partly filled last chunk,
// so a drained queue holds no memory.
void SendQueue::ByteQueue::Consume(size_t uiLength)
{
    while (uiLength > 0) {
        size_t uiEnd = m_psFirst == m_psLast ? m_uiLastUsed : kChunkBytes;
        size_t uiTake = std::min(uiLength, uiEnd - m_uiFirstSent);
        m_uiFirstSent += uiTake;
        uiLength -= uiTake;
        if (m_uiFirstSent == uiEnd)
            DropFirst();
    }
}

void SendQueue::ByteQueue::Clear()
{
    while (m_psFirst != nullptr)
        DropFirst();
}

// Only the cursor moves; the queue is unchanged until Consume. Calls for successive segments go on
// from the same cursor, and a result below uiLength means that the vectors ran out.
size_t SendQueue::ByteQueue::Gather(Cursor &sAt, size_t uiLength, struct iovec *psVectors,
                                    size_t *puiCount, size_t uiMax) const
{
    size_t uiCovered = 0;
    while (uiCovered < uiLength && *puiCount < uiMax) {
        size_t uiEnd = sAt.psChunk == m_psLast ? m_uiLastUsed : kChunkBytes;
        size_t uiTake = std::min(uiLength - uiCovered, uiEnd - sAt.uiAt);
        psVectors[*puiCount].iov_base = const_cast<KOR_UINT8 *>(sAt.psChunk->aby + sAt.uiAt);
        psVectors[*puiCount].iov_len = uiTake;
        (*puiCount)++;
        uiCovered += uiTake;
        sAt.uiAt += uiTake;
        if (sAt.uiAt == uiEnd) {
            sAt.psChunk = sAt.psChunk->psNext;
            sAt.uiAt = 0;
        }
    }
    return uiCovered;
}

void SendQueue::ByteQueue::DropFirst()
{
    Chunk *psNext = m_psFirst->psNext;
    delete m_psFirst;
    m_psFirst = psNext;
    m_uiFirstSent = 0;
    if (m_psFirst == nullptr) {
        m_psLast = nullptr;
        m_uiLastUsed = 0;
    }
}

// ---- counts and segments ------------------------------------------------------

void SendQueue::Count(bool bCaused, size_t uiBytes)
{
    m_uiCounted += uiBytes;
    if (bCaused)
        m_uiCausedCounted += uiBytes;
}

void SendQueue::Uncount(bool bCaused, size_t uiBytes)
{
    m_uiCounted -= uiBytes;
    if (bCaused)
        m_uiCausedCounted -= uiBytes;
}

bool SendQueue::JoinsLast(Kind eKind, bool bCaused) const
{
    // Neighbouring plain bytes of one class share a segment and so pay one charge. The classes
    // stay apart because each segment is uncounted under a single bCaused.
    return eKind == kRun && !m_asSegments.empty() && m_asSegments.back().eKind == kRun &&
           m_asSegments.back().bCaused == bCaused;
}

SendQueue::Kind SendQueue::KindOf(const Outgoing &sMessage) const
{
    if (sMessage.iFD >= 0)
        return kDescriptor;
    // A notice too long for the segment's own buffer is queued as an ordinary run and cannot be
    // replaced later.
    if (sMessage.psKey != nullptr && sMessage.bReplaceable && sMessage.uiLength <= kInlineBytes)
        return kInline;
    return kRun;
}

SendQueue::Segments_t::iterator SendQueue::Twin(const Outgoing &sMessage)
{
    if (sMessage.psKey == nullptr || !sMessage.bReplaceable || sMessage.iFD >= 0)
        return m_asSegments.end();
    auto it = m_aIndex.find(*sMessage.psKey);
    // Unequal lengths mean that part of the notice has gone out. Removing the rest would leave the
    // peer with a cut message and misread everything after it.
    if (it == m_aIndex.end() || it->second->uiLength != it->second->uiInlineLength)
        return m_asSegments.end();
    return it->second;
}

SendQueue::Segments_t::const_iterator SendQueue::Twin(const Outgoing &sMessage) const
{
    return const_cast<SendQueue *>(this)->Twin(sMessage);
}

void SendQueue::ShrinkIndex()
{
    // The bucket array goes back as the index shrinks, so that it stays in
    // proportion to the notices it indexes, which are counted.
    if (m_aIndex.empty()) {
        // Erasing entries keeps the bucket array, so an empty index is swapped with a fresh one to
        // release it. Otherwise the threshold leaves some slack: 10 entries are rehashed only
        // above 56 buckets.
        if (m_aIndex.bucket_count() > 1)
            Index().swap(m_aIndex);
    } else if (m_aIndex.bucket_count() > 4 * m_aIndex.size() + 16) {
        m_aIndex.rehash(0);
    }
}

// The notice itself stays queued and will still be sent; it only stops being one that a later
// notice can replace.
void SendQueue::Forget(NoticeKey sKey)
{
    if (m_aIndex.erase(sKey) > 0)
        ShrinkIndex();
}

// Takes a segment out of the queue and its counts (what is left of its
// bytes, its charge); a notice leaves the index. The segment after it.
SendQueue::Segments_t::iterator SendQueue::Erase(Segments_t::iterator itSegment)
{
    Uncount(itSegment->bCaused, itSegment->uiLength + ChargeOf(itSegment->eKind, itSegment->bCaused));
    if (itSegment->iFD >= 0) {
        m_sIO.Close(itSegment->iFD);
        m_uiHeld--;
    }
    if (itSegment->bKeyed) {
        auto it = m_aIndex.find(itSegment->sKey);
        // The entry may be gone after Forget, or may already point to a newer notice with the same
        // key, so it is removed only when it refers to this very segment.
        if (it != m_aIndex.end() && it->second == itSegment) {
            m_aIndex.erase(it);
            ShrinkIndex();
        }
    }
    return m_asSegments.erase(itSegment);
}

// A notice that has not begun to go out leaves the queue; the runs on
// either side, when of one class, become one.
void SendQueue::RemoveNotice(Segments_t::iterator itNotice)
{
    Segments_t::iterator itNext = Erase(itNotice);
    if (itNext == m_asSegments.begin() || itNext == m_asSegments.end())
        return;
    Segments_t::iterator itPrevious = std::prev(itNext);
    if (itPrevious->eKind != kRun || itNext->eKind != kRun || itPrevious->bCaused != itNext->bCaused)
        return;
    // The notice's bytes were never in the byte queue, so those of the two runs already lie side
    // by side there and adding the lengths is enough.
    itPrevious->uiLength += itNext->uiLength;
    // Only the second run's charge is given back, since its bytes remain queued. For the same
    // reason the segment is dropped directly and not through Erase, which would uncount those
    // bytes too.
    Uncount(itNext->bCaused, ChargeOf(kRun, itNext->bCaused));
    m_asSegments.erase(itNext);
}

size_t SendQueue::OwnCountedWith(const Outgoing &sMessage) const
{
    size_t uiOwn = OwnCounted();
    // A caused message does not count towards the own total, so the figure stays as it is.
    if (sMessage.bCaused)
        return uiOwn;
    Kind eKind = KindOf(sMessage);
    uiOwn += sMessage.uiLength + (JoinsLast(eKind, false) ? 0 : ChargeOf(eKind, false));
    Segments_t::const_iterator itTwin = Twin(sMessage);
    if (itTwin != m_asSegments.end() && !itTwin->bCaused)
        uiOwn -= itTwin->uiLength + ChargeOf(kInline, false);
    return uiOwn;
}

void SendQueue::Append(const Outgoing &sMessage, size_t uiSkip, int iHeldFD)
{
    const KOR_UINT8 *pby = sMessage.pby + uiSkip;
    size_t uiLength = sMessage.uiLength - uiSkip;
    // What went out in part goes on as plain bytes.
    Kind eKind = uiSkip > 0 ? kRun : KindOf(sMessage);
    bool bCaused = sMessage.bCaused;
    // Must come before the segment is added, because JoinsLast looks at the current last segment
    // to decide whether a new charge is due.
    Count(bCaused, uiLength + (JoinsLast(eKind, bCaused) ? 0 : ChargeOf(eKind, bCaused)));
    // Inline notices keep their bytes in the segment, so one can be removed from the middle
    // without cutting a hole in the byte queue.
    if (eKind != kInline)
        m_sBytes.Append(pby, uiLength);
    if (JoinsLast(eKind, bCaused)) {
        m_asSegments.back().uiLength += uiLength;
        return;
    }
    Segment sSegment;
    sSegment.eKind = eKind;
    sSegment.bCaused = bCaused;
    sSegment.uiLength = uiLength;
    if (eKind == kDescriptor) {
        sSegment.iFD = iHeldFD;
        sSegment.iAskedMs = sMessage.iAskedMs;
        sSegment.uiInlineLength =
            static_cast<KOR_UINT8>(std::min(sMessage.uiInsteadLength, kInlineBytes));
        if (sSegment.uiInlineLength > 0)
            memcpy(sSegment.aby, sMessage.pbyInstead, sSegment.uiInlineLength);
        m_uiHeld++;
    }
    if (eKind == kInline) {
        memcpy(sSegment.aby, pby, uiLength);
        sSegment.uiInlineLength = static_cast<KOR_UINT8>(uiLength);
        sSegment.sKey = *sMessage.psKey;
        sSegment.bKeyed = true;
    }
    m_asSegments.push_back(sSegment);
    // The index keeps iterators into m_asSegments across later insertions and removals, so that
    // container must leave iterators to other elements valid, as std::list does.
    if (eKind == kInline)
        m_aIndex[sSegment.sKey] = std::prev(m_asSegments.end());
}

// ---- sending ------------------------------------------------------------------

void SendQueue::NoteSent(size_t uiBytes, bool bPassed)
{
    if (bPassed && m_psPasses != nullptr)
        m_psPasses->Passed();
    if (m_uiInFlight == 0 && !bPassed)
        return;
    // With no descriptor unread the sum starts afresh, which also ends a period in which a cost
    // was unknown.
    if (m_uiInFlight == 0) {
        m_iAdded = 0;
        m_bAddedKnown = true;
    }
    long iCost = m_sIO.Cost(uiBytes);
    if (iCost < 0)
        m_bAddedKnown = false;
    else
        m_iAdded += iCost;
    if (!bPassed)
        return;
    // Records the sum up to and including this message. If a pass costs 100, plain bytes 300 and a
    // second pass 100, the marks are 100 and 500; once 400 or less is unread the first has been
    // read, and at 0 the second. The slot is free because MayPass was asked before the send.
    m_aiPassedAt[(m_uiOldest + m_uiInFlight) % kMaxInFlight] = m_iAdded;
    m_uiInFlight++;
}

void SendQueue::NoteRefused()
{
    if (m_psPasses != nullptr)
        m_psPasses->Refused(m_sIO.NowMs());
}

// Also before each plain send, so that what is sent after descriptors the
// peer has read is not followed.
void SendQueue::CountReads()
{
    if (m_uiInFlight == 0)
        return;
    // A negative answer means the amount is unknown, so the descriptors keep counting as unread.
    long iUnread = m_sIO.Unread();
    if (iUnread < 0)
        return;
    // The oldest has been read once no more is unread than what was sent
    // after it; when what was sent is not known, only once nothing is.
    while (m_uiInFlight > 0 &&
           (m_bAddedKnown ? iUnread <= m_iAdded - m_aiPassedAt[m_uiOldest] : iUnread == 0)) {
        m_uiOldest = (m_uiOldest + 1) % kMaxInFlight;
        m_uiInFlight--;
    }
}

bool SendQueue::MayPass()
{
    CountReads();
    return m_uiInFlight < kMaxInFlight;
}

void SendQueue::AwaitReader()
{
    int64_t iNow = m_sIO.NowMs();
    // Set only at the first wait of this front, so the spacing grows with the whole wait and not
    // from each look. It is reset when the descriptor leaves the queue.
    if (m_iFrontWaitSinceMs < 0)
        m_iFrontWaitSinceMs = iNow;
    m_eWait = kAwaitingRead;
    m_iNextLookMs = RetryPace::Next(m_iFrontWaitSinceMs, iNow, kAwaitFastMs);
}

// True means that the front has made way and sending can go on; false means that it stays and the
// queue waits. The deadline runs from when the message was asked for, not from the first refusal.
bool SendQueue::Refused()
{
    int64_t iNow = m_sIO.NowMs();
    int64_t iAsked = m_asSegments.front().iAskedMs;
    int64_t iDeadline = iAsked + QUB_TRANS_ANSWER_WAIT_MS;
    if (iNow >= iDeadline) {
        ReplaceFront();
        m_sIO.AnsweredInstead(iNow - iAsked);
        return true;
    }
    m_eWait = kRefused;
    m_iNextLookMs = iDeadline;
    return false;
}

// The front's descriptor message, which has not begun to go out, makes way
// for its stand-in; its descriptor is given back.
void SendQueue::ReplaceFront()
{
    Segment &sFront = m_asSegments.front();
    m_sBytes.Consume(sFront.uiLength);
    Uncount(sFront.bCaused, sFront.uiLength);
    m_sIO.Close(sFront.iFD);
    m_uiHeld--;
    m_iFrontWaitSinceMs = -1;
    sFront.iFD = -1;
    if (sFront.uiInlineLength == 0) {
        Erase(m_asSegments.begin());
        return;
    }
    sFront.eKind = kInline;
    sFront.uiLength = sFront.uiInlineLength;
    Count(sFront.bCaused, sFront.uiLength);
}

// kSent covers both sent and queued. kNoRoom means that the descriptor could not be copied and
// nothing of the message was taken; kLost means that the connection failed.
SendQueue::Result SendQueue::Put(const Outgoing &sMessage)
{
    bool bPass = sMessage.iFD >= 0;
    bool bStraight = m_asSegments.empty();
    size_t uiSent = 0;
    if (bStraight) {
        m_eWait = kNoWait;
        if (!bPass)
            CountReads();
        if (bPass && !MayPass()) {
            m_eWait = kAwaitingRead;
        } else {
            struct iovec sVector = {const_cast<KOR_UINT8 *>(sMessage.pby),
                                    std::min(sMessage.uiLength, kMaxSendBytes)};
            ssize_t iSent;
            do {
                iSent = m_sIO.Send(&sVector, 1, sMessage.iFD);
            } while (iSent < 0 && errno == EINTR);
            if (iSent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    m_eWait = kKernelFull;
                else if (bPass && errno == ETOOMANYREFS)
                    m_eWait = kRefused;
                else
                    return kLost;
                if (m_eWait == kRefused)
                    NoteRefused();
            } else {
                uiSent = static_cast<size_t>(iSent);
                if (uiSent > 0)
                    NoteSent(uiSent, bPass);
                if (uiSent == sMessage.uiLength)
                    return kSent;
                // A short send shows that the kernel is full. When the whole vector went but the
                // message is longer than kMaxSendBytes, no wait is set and the Flush below carries
                // on at once.
                if (uiSent < sVector.iov_len)
                    m_eWait = kKernelFull;
            }
        }
    }

    // It is queued: with a copy of its descriptor when that has not gone.
    int iHeldFD = -1;
    if (bPass && uiSent == 0) {
        // The copy lets the caller close its own descriptor after the call. It is made before the
        // index or the list is touched, so a failure leaves the queue as it was.
        iHeldFD = m_sIO.Duplicate(sMessage.iFD);
        if (iHeldFD < 0) {
            int iError = errno;
            if (bStraight)
                m_eWait = kNoWait;
            errno = iError;
            return kNoRoom;
        }
    }
    if (sMessage.psKey != nullptr) {
        // A replaceable notice takes its twin's place in the index; any
        // other leaves the key without a notice to replace.
        Segments_t::iterator itTwin = Twin(sMessage);
        // Take notice A, then a non-replaceable message B, then notice C, all with one key.
        // Without forgetting A here, C would remove it from in front of B.
        if (uiSent > 0 || KindOf(sMessage) != kInline)
            Forget(*sMessage.psKey);
        else if (itTwin != m_asSegments.end())
            RemoveNotice(itTwin);
    }
    // Has to precede the waits below, since Refused reads and may replace the front segment.
    Append(sMessage, uiSent, iHeldFD);
    // A front that could not go straight begins its wait.
    if (bStraight && m_eWait == kAwaitingRead)
        AwaitReader();
    else if (bStraight && m_eWait == kRefused && Refused())
        m_eWait = kNoWait;
    if (m_eWait == kNoWait && !Flush())
        return kLost;
    return kSent;
}

// Vectors for the front of the queue, for one sendmsg(): a message with a
// descriptor goes in one of its own (*piPassFD gets the descriptor).
size_t SendQueue::Gather(struct iovec *psVectors, int *piPassFD) const
{
    size_t uiCount = 0, uiBytes = 0;
    *piPassFD = -1;
    ByteQueue::Cursor sAt = m_sBytes.Begin();
    for (const Segment &sSegment : m_asSegments) {
        if (uiCount == kMaxVectors || uiBytes == kMaxSendBytes)
            break;
        if (sSegment.eKind == kInline) {
            size_t uiTake = std::min(sSegment.uiLength, kMaxSendBytes - uiBytes);
            // Skips what has gone out already: a notice of 24 bytes with 10 left starts at offset
            // 14.
            psVectors[uiCount].iov_base = const_cast<KOR_UINT8 *>(
                sSegment.aby + sSegment.uiInlineLength - sSegment.uiLength);
            psVectors[uiCount].iov_len = uiTake;
            uiCount++;
            uiBytes += uiTake;
            continue;
        }
        bool bPass = sSegment.iFD >= 0;
        // A descriptor goes with the whole sendmsg() call, so bytes ahead of it are sent first in
        // a call of their own. Once it has gone, iFD is -1 and the rest of its message may share a
        // call like plain bytes.
        if (bPass && uiCount > 0)
            break;
        size_t uiWant = std::min(sSegment.uiLength, kMaxSendBytes - uiBytes);
        size_t uiCovered = m_sBytes.Gather(sAt, uiWant, psVectors, &uiCount, kMaxVectors);
        uiBytes += uiCovered;
        if (bPass) {
            *piPassFD = sSegment.iFD;
            break;
        }
        // Going on after a segment that was covered only in part would send later bytes ahead of
        // its remainder.
        if (uiCovered < sSegment.uiLength)
            break;
    }
    return uiCount;
}

// Takes uiSent bytes that went out off the front; a descriptor that went
// with them is closed.
void SendQueue::Consume(size_t uiSent)
{
    // Must run before the loop, which closes the front's descriptor and resets iFD. Looking at the
    // front alone is enough, because a message with a descriptor is sent by itself.
    NoteSent(uiSent, m_asSegments.front().iFD >= 0);
    while (uiSent > 0) {
        Segment &sSegment = m_asSegments.front();
        size_t uiTake = std::min(uiSent, sSegment.uiLength);
        if (sSegment.eKind != kInline)
            m_sBytes.Consume(uiTake);
        if (sSegment.iFD >= 0) {
            m_sIO.Close(sSegment.iFD);
            sSegment.iFD = -1;
            m_uiHeld--;
            m_iFrontWaitSinceMs = -1;
        }
        sSegment.uiLength -= uiTake;
        // Bytes are uncounted as they go, so at length 0 Erase gives back only the segment's
        // charge.
        Uncount(sSegment.bCaused, uiTake);
        uiSent -= uiTake;
        if (sSegment.uiLength == 0)
            Erase(m_asSegments.begin());
    }
}

bool SendQueue::Flush()
{
    // Only a full kernel stops the call here, until Writable lifts it. Other waits are tried
    // afresh on each call.
    if (m_eWait == kKernelFull)
        return true;
    m_eWait = kNoWait;
    while (!m_asSegments.empty()) {
        bool bPass = m_asSegments.front().iFD >= 0;
        if (!bPass)
            CountReads();
        if (bPass && !MayPass()) {
            AwaitReader();
            return true;
        }
        struct iovec asVectors[kMaxVectors];
        int iPassFD = -1;
        size_t uiCount = Gather(asVectors, &iPassFD);
        ssize_t iSent = m_sIO.Send(asVectors, uiCount, iPassFD);
        if (iSent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_eWait = kKernelFull;
                return true;
            }
            if (iPassFD >= 0 && errno == ETOOMANYREFS) {
                NoteRefused();
                if (Refused()) {
                    m_eWait = kNoWait;
                    continue;
                }
                return true;
            }
            return false;
        }
        Consume(static_cast<size_t>(iSent));
    }
    m_sBytes.Clear();
    return true;
}

// Sends nothing itself, so Flush has to follow. The other waits do not depend on room in the
// socket and are left alone.
void SendQueue::Writable()
{
    if (m_eWait == kKernelFull)
        m_eWait = kNoWait;
}

void SendQueue::Clear()
{
    for (Segment &sSegment : m_asSegments)
        if (sSegment.iFD >= 0)
            m_sIO.Close(sSegment.iFD);
    m_asSegments.clear();
    m_sBytes.Clear();
    m_aIndex.clear();
    // Clearing the map keeps its buckets; this call releases them.
    ShrinkIndex();
    m_uiCounted = 0;
    m_uiCausedCounted = 0;
    m_uiHeld = 0;
    m_uiInFlight = 0;
    m_eWait = kNoWait;
    m_iFrontWaitSinceMs = -1;
}

// ---- views for tests ----------------------------------------------------------

std::vector<SendQueue::SegmentView> SendQueue::Segments() const
{
    std::vector<SegmentView> asView;
    for (auto it = m_asSegments.begin(); it != m_asSegments.end(); ++it) {
        auto itEntry = it->bKeyed ? m_aIndex.find(it->sKey) : m_aIndex.end();
        bool bIndexed = itEntry != m_aIndex.end() && itEntry->second == it;
        asView.push_back({it->eKind, it->bCaused, it->uiLength, it->iFD, bIndexed});
    }
    return asView;
}

bool SendQueue::IndexSound() const
{
    for (const auto &sEntry : m_aIndex) {
        Segments_t::const_iterator itNotice = sEntry.second;
        if (itNotice->eKind != kInline || !itNotice->bKeyed || itNotice->sKey != sEntry.first)
            return false;
        // A later segment with the same key would mean that the index names an outdated notice,
        // and replacing that one would disturb the order for the key.
        for (auto it = std::next(itNotice); it != m_asSegments.end(); ++it)
            if (it->bKeyed && it->sKey == sEntry.first)
                return false;
    }
    return true;
}

}  // namespace qubtrans
