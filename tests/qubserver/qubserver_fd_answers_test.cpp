// Answers that pass a descriptor: at most 32 of a connection's are in
// flight, the next ones wait in its queue in order until it has read (at
// most 32 of them), a client that is behind in reading them is dropped, one
// that reads them or whose answers wait for anything else is not, the
// copies queues hold leave others their windows and connections, and a
// descriptor that the kernel will not pass is answered with BAD_ALLOC once
// its request has waited its time.

#include <atomic>
#include <thread>

#include "qubserver_fd_answers.h"

namespace qubsrv {
namespace {

// A client that asks for 100 buffers in one go and reads nothing has 32
// passed to it, 32 more held for it, and is dropped when it asks for the
// 65th: it is behind in reading them, and the log says so before its
// disconnect. The copies are made in descriptors the server holds for them
// already, so its count never grows, and all are given back.
TEST_F(QubServerFDAnswers, PipelinerThatReadsNothingIsDroppedAndItsCopiesGo)
{
    LogWatch sLog(Srv(), {"dropped:", "Client disconnected"});
    size_t uiBaseline = Srv().FDCount();
    Reader sPiper = JoinWithWindow();
    ASSERT_NE(sPiper.uiWindow, 0u);
    size_t uiReady = Srv().FDCount();

    std::atomic<bool> bStop{false};
    std::atomic<size_t> uiPeak{uiReady};
    std::thread sSampler([&] {
        while (!bStop) {
            size_t uiNow = Srv().FDCount();
            if (uiNow > uiPeak)
                uiPeak = uiNow;
        }
    });
    bool bSent = sPiper.psWire->Send(Repeated(sPiper.ReadBuffer(), 100));
    bool bDropped = sLog.Wait(DisconnectLine(sPiper.uiClient), 1, kTimeoutMs);
    bStop = true;
    sSampler.join();
    ASSERT_TRUE(bSent);
    EXPECT_TRUE(bDropped) << "the pipeliner was not dropped";
    EXPECT_TRUE(DroppedFor(sLog.Kept(), sPiper.uiClient, kBehind));
    EXPECT_EQ(uiPeak, uiReady) << "descriptors the server held at most";

    // What was passed before the end: the first 32 answers, each with its
    // descriptor.
    std::vector<Message> asGot;
    EXPECT_TRUE(sPiper.psWire->ReadToEnd(kTimeoutMs, asGot)) << "the connection is still open";
    EXPECT_EQ(asGot.size(), kMaxInFlight);
    for (Message &s : asGot) {
        EXPECT_TRUE(IsBufferAnswer(s)) << Describe(s);
        Release(s);
    }
    EXPECT_FALSE(sPiper.psWire->StrayDescriptor());
    sPiper.psWire.reset();
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
}

// A queue holds exactly 32 answers that wait with their descriptors. A
// client that asks for 64 buffers and a NOOP in one write, and reads
// nothing until the server has served the NOOP, has 32 passed and 32 held:
// it is kept, and then gets every buffer and the NOOP's reply. One that
// asks for 65 is dropped at the 65th: it gets the 32 passed, then the end.
TEST_F(QubServerFDAnswers, QueueHoldsExactly32Waiting)
{
    struct Case {
        size_t uiReads;
        bool bKept;
    };
    const Case asCases[] = {
        {kMaxInFlight + kMaxWaiting, true},
        {kMaxInFlight + kMaxWaiting + 1, false},
    };
    LogWatch sLog(Srv(), {"] NOOP", "dropped:", "Client disconnected"});
    for (const Case &c : asCases) {
        SCOPED_TRACE(std::to_string(c.uiReads) + " reads");
        Reader sReader = JoinWithWindow();
        ASSERT_NE(sReader.uiWindow, 0u);
        Wire &sWire = *sReader.psWire;
        Bytes ab = Repeated(sReader.ReadBuffer(), c.uiReads);
        ab.push_back(kNoop);
        ASSERT_TRUE(sWire.Send(ab));
        if (c.bKept) {
            ASSERT_TRUE(Served(sLog, NoopLine(sReader.uiClient), 1, sReader.uiClient));
        } else {
            ASSERT_TRUE(sLog.Wait(DisconnectLine(sReader.uiClient), 1, kTimeoutMs))
                << "not dropped; log:\n"
                << sLog.Kept();
        }

        std::vector<Message> asGot;
        if (c.bKept) {
            for (size_t i = 0; i <= c.uiReads; i++)
                asGot.push_back(sWire.Next());
        } else {
            EXPECT_TRUE(sWire.ReadToEnd(kTimeoutMs, asGot)) << "the connection is still open";
        }
        size_t uiBuffers = c.bKept ? c.uiReads : kMaxInFlight;
        ASSERT_EQ(asGot.size(), uiBuffers + (c.bKept ? 1 : 0));
        for (size_t i = 0; i < uiBuffers; i++) {
            EXPECT_TRUE(IsBufferAnswer(asGot[i])) << "answer " << i << ": " << Describe(asGot[i]);
            Release(asGot[i]);
        }
        EXPECT_FALSE(sWire.StrayDescriptor());
        if (c.bKept) {
            EXPECT_EQ(asGot.back().ab, Bytes{kNoop}) << Describe(asGot.back());
            EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop);
            EXPECT_TRUE(Kept(sLog, sReader.uiClient));
        } else {
            EXPECT_TRUE(DroppedFor(sLog.Kept(), sReader.uiClient, kBehind));
        }
    }
}

// A client that has read every answer, and the reply that came after the
// last, has none in flight, however many it was passed before. After 0, 31
// or 32 rounds of a NOOP and a buffer read in one write, each read once
// both answers have come, it asks in one write for a NOOP, one buffer more
// than may be in flight and a NOOP, and reads nothing until the server has
// served them all: 32 go, one waits, and it gets every answer.
TEST_F(QubServerFDAnswers, ClientThatHasReadEverythingIsKept)
{
    const size_t kReads = kMaxInFlight + 1;
    LogWatch sLog(Srv(), {"] NOOP", "dropped:", "Client disconnected"});
    for (unsigned uiRounds : {0u, 31u, 32u}) {
        SCOPED_TRACE(std::to_string(uiRounds) + " rounds first");
        Reader sReader = JoinWithWindow();
        ASSERT_NE(sReader.uiWindow, 0u);
        Wire &sWire = *sReader.psWire;
        Bytes abRound = {kNoop};
        Bytes abRead = sReader.ReadBuffer();
        abRound.insert(abRound.end(), abRead.begin(), abRead.end());
        for (unsigned i = 0; i < uiRounds; i++) {
            ASSERT_TRUE(sWire.Send(abRound));
            // The NOOP's reply is still unread when the buffer goes.
            ASSERT_TRUE(sWire.AwaitArrived(1 + 4)) << "round " << i;
            ASSERT_EQ(sWire.Next().ab, Bytes{kNoop}) << "round " << i;
            Message s = sWire.Next();
            ASSERT_TRUE(IsBufferAnswer(s)) << "round " << i << ": " << Describe(s);
            Release(s);
        }

        Bytes ab = {kNoop};
        Bytes abReads = Repeated(abRead, kReads);
        ab.insert(ab.end(), abReads.begin(), abReads.end());
        ab.push_back(kNoop);
        ASSERT_TRUE(sWire.Send(ab));
        ASSERT_TRUE(Served(sLog, NoopLine(sReader.uiClient), uiRounds + 2, sReader.uiClient));
        EXPECT_EQ(sWire.Next().ab, Bytes{kNoop});
        for (size_t i = 0; i < kReads; i++) {
            Message s = sWire.Next();
            EXPECT_TRUE(IsBufferAnswer(s)) << "answer " << i << ": " << Describe(s);
            Release(s);
        }
        EXPECT_EQ(sWire.Next().ab, Bytes{kNoop});
        EXPECT_FALSE(sWire.StrayDescriptor());
        EXPECT_TRUE(Kept(sLog, sReader.uiClient));
    }
}

// A client that keeps D buffer reads outstanding, asks for one more for
// each answer it reads and reads the next once the server has taken that
// request, is never dropped, even with 32 in flight and 32 waiting (D =
// 64): each answer it reads makes room for the next.
TEST_F(QubServerFDAnswers, SteadyReaderIsKept)
{
    const size_t kAnswers = 200;
    LogWatch sLog(Srv(), {"] READ_PROPERTY(", "dropped:", "Client disconnected"});
    for (size_t uiOutstanding : {size_t(34), size_t(48), kMaxInFlight + kMaxWaiting}) {
        SCOPED_TRACE(std::to_string(uiOutstanding) + " outstanding");
        Reader sReader = JoinWithWindow();
        ASSERT_NE(sReader.uiWindow, 0u);
        Wire &sWire = *sReader.psWire;
        // Each request is logged when it is served (again when it is
        // served after waiting).
        std::string sRead = "[Client " + std::to_string(sReader.uiClient) + "] READ_PROPERTY(";
        ASSERT_TRUE(sWire.Send(Repeated(sReader.ReadBuffer(), uiOutstanding)));
        size_t uiAsked = uiOutstanding;
        for (size_t i = 0; i < kAnswers; i++) {
            ASSERT_TRUE(Served(sLog, sRead, uiAsked, sReader.uiClient));
            Message s = sWire.Next();
            ASSERT_TRUE(IsBufferAnswer(s)) << "answer " << i << ": " << Describe(s) << "; log:\n"
                                           << sLog.Kept();
            Release(s);
            if (uiAsked < kAnswers) {
                ASSERT_TRUE(sWire.Send(sReader.ReadBuffer()))
                    << "the connection ended after " << i + 1 << " answers; log:\n"
                    << sLog.Kept();
                uiAsked++;
            }
        }
        EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop);
        EXPECT_FALSE(sWire.StrayDescriptor());
        EXPECT_TRUE(Kept(sLog, sReader.uiClient));
    }
}

// A client that pipelines the same change in batches, on a thread of its
// own, while fewer than kAhead of the notices they make are unread (Seen()
// counts those read).
class Changes {
public:
    Changes(Wire &sChanger, const Bytes &abChange) : m_sChanger(sChanger)
    {
        Bytes ab;
        for (size_t i = 0; i < kBatch; i++)
            ab.insert(ab.end(), abChange.begin(), abChange.end());
        m_sThread = std::thread([this, ab] {
            while (!m_bStop) {
                if (m_uiMade >= m_uiSeen + kAhead) {
                    usleep(100);
                    continue;
                }
                if (!m_sChanger.Send(ab)) {
                    m_bFailed = true;
                    return;
                }
                for (size_t i = 0; i < kBatch; i++) {
                    if (m_sChanger.Call({}).Op() != kSetProperty) {
                        m_bFailed = true;
                        return;
                    }
                }
                m_uiMade += kBatch;
            }
        });
    }
    ~Changes() { Stop(); }
    Changes(const Changes &) = delete;
    Changes &operator=(const Changes &) = delete;
    void Seen() { m_uiSeen++; }
    // Stops: true when every change was answered.
    bool Stop()
    {
        m_bStop = true;
        if (m_sThread.joinable())
            m_sThread.join();
        return !m_bFailed;
    }
    size_t Made() const { return m_uiMade; }

private:
    static constexpr size_t kBatch = 20, kAhead = 200;
    Wire &m_sChanger;
    std::atomic<bool> m_bStop{false}, m_bFailed{false};
    std::atomic<size_t> m_uiMade{0}, m_uiSeen{0};
    std::thread m_sThread;
};

// A window manager reads everything as it comes while another client's
// changes of its own window stream in, a notice of each, and asks for 64
// buffers in one write, round after round, each time with notices unread
// in its socket; in every other round it reads nothing more until the
// server has served the 64. It gets every buffer with its descriptor and
// every notice, and is never dropped.
TEST_F(QubServerFDAnswers, WindowManagerAmidChangesIsKept)
{
    const unsigned kRounds = 6;
    const size_t kReads = kMaxInFlight + kMaxWaiting;
    LogWatch sLog(Srv(), {"] READ_PROPERTY(", "dropped:", "Client disconnected"});
    Reader sWM = JoinWithWindow(2);
    ASSERT_NE(sWM.uiWindow, 0u);
    unsigned uiChanger = 0;
    auto psChanger = Join(0, &uiChanger);
    unsigned uiWindow = MakeWindow(*psChanger);
    uint32_t uiAtom = AtomOf(*psChanger, "note");
    ASSERT_NE(uiWindow, 0u);
    Wire &sWire = *sWM.psWire;
    // The window manager has been told of the window: nothing is unread.
    ASSERT_EQ(sWire.Call({kNoop}).Op(), kNoop);
    ASSERT_EQ(sWire.Arrived(), 0);
    Bytes abNotice = {kEvent, kPropertyNotify};
    Put16(abNotice, uiChanger);
    Put16(abNotice, uiWindow);
    Put32(abNotice, uiAtom);

    Changes sChanges(*psChanger, SetProperty(uiWindow, 0, uiAtom, {1}));

    size_t uiNotices = 0;
    auto Notice = [&](Message &s) {
        EXPECT_EQ(s.ab, abNotice) << "after " << uiNotices << " notices: " << Describe(s);
        Release(s);
        uiNotices++;
        sChanges.Seen();
    };
    std::string sRead = "[Client " + std::to_string(sWM.uiClient) + "] READ_PROPERTY(";
    for (unsigned uiRound = 0; uiRound < kRounds; uiRound++) {
        SCOPED_TRACE("round " + std::to_string(uiRound));
        ASSERT_TRUE(sWire.AwaitArrived(1)) << "no notice came";
        ASSERT_TRUE(sWire.Send(Repeated(sWM.ReadBuffer(), kReads)));
        if (uiRound % 2 == 1) {
            ASSERT_TRUE(Served(sLog, sRead, (uiRound + 1) * kReads, sWM.uiClient));
        }
        size_t uiAnswers = 0;
        while (uiAnswers < kReads) {
            Message s = sWire.Next();
            ASSERT_FALSE(s.bClosed)
                << "the connection ended after " << uiAnswers << " answers; log:\n"
                << sLog.Kept();
            if (s.Op() == kEvent) {
                Notice(s);
                continue;
            }
            EXPECT_TRUE(IsBufferAnswer(s)) << "answer " << uiAnswers << ": " << Describe(s);
            Release(s);
            uiAnswers++;
        }
    }
    EXPECT_TRUE(sChanges.Stop()) << "a change was not answered";
    std::vector<Message> asEvents;
    EXPECT_EQ(sWire.Call({kNoop}, &asEvents).Op(), kNoop);
    for (Message &s : asEvents)
        Notice(s);
    EXPECT_EQ(uiNotices, sChanges.Made());
    EXPECT_GT(uiNotices, 0u);
    EXPECT_FALSE(sWire.StrayDescriptor());
    EXPECT_TRUE(Kept(sLog, sWM.uiClient));
}

// A client that waits for each answer, with another client's changes left
// unread in its socket each time it asks: every answer is its buffer with
// the descriptor, between the events made before and after it. It has read
// every descriptor passed before, however much else is unread, so no
// answer is ever held back.
TEST_F(QubServerFDAnswers, ReaderAmidEventsGetsEveryAnswerInOrder)
{
    struct Case {
        const char *pszName;
        uint8_t ui8ReaderFlags;
        uint8_t ui8ChangerFlags;
        bool bChangesReadersWindow;
    };
    const Case asCases[] = {
        {"a window manager; another client changes its own window", 2, 0, false},
        {"an owner; a window manager changes the owner's window", 0, 2, true},
    };
    const unsigned kReads = 100;
    const unsigned kChanges = 6;  // before each read, and again after it
    const unsigned kAtoms = 5;
    LogWatch sLog(Srv(), {"] NOOP", "Client disconnected"});
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszName);
        Reader sReader = JoinWithWindow(c.ui8ReaderFlags);
        unsigned uiChanger = 0;
        auto psChanger = Join(c.ui8ChangerFlags, &uiChanger);
        unsigned uiTarget = c.bChangesReadersWindow ? sReader.uiWindow : MakeWindow(*psChanger);
        std::vector<uint32_t> auiAtoms;
        for (unsigned i = 0; i < kAtoms; i++)
            auiAtoms.push_back(AtomOf(*psChanger, "note" + std::to_string(i)));
        ASSERT_NE(uiTarget, 0u);
        // The reader starts with nothing unread (a window manager has been
        // told of the changer's window).
        Wire &sWire = *sReader.psWire;
        ASSERT_EQ(sWire.Call({kNoop}).Op(), kNoop);
        ASSERT_EQ(sWire.Arrived(), 0);
        std::string sNoop = "[Client " + std::to_string(sReader.uiClient) + "] NOOP\n";
        size_t uiNoops = sLog.Count(sNoop);

        unsigned uiMade = 0, uiSeen = 0;
        // The changer makes kChanges changes, one atom after the other; the
        // reader is told of each before the changer's reply.
        auto Change = [&] {
            Bytes ab;
            for (unsigned i = 0; i < kChanges; i++) {
                Bytes abOne = SetProperty(uiTarget, 0, auiAtoms[uiMade++ % kAtoms], {1});
                ab.insert(ab.end(), abOne.begin(), abOne.end());
            }
            if (!psChanger->Send(ab))
                return false;
            for (unsigned i = 0; i < kChanges; i++)
                if (psChanger->Call({}).Op() != kSetProperty)
                    return false;
            return true;
        };
        // The reader reads kChanges events, the next ones in order.
        auto ReadEvents = [&] {
            for (unsigned i = 0; i < kChanges; i++) {
                Message s = sWire.Next();
                Bytes abWant = {kEvent, kPropertyNotify};
                Put16(abWant, uiChanger);
                Put16(abWant, uiTarget);
                Put32(abWant, auiAtoms[uiSeen++ % kAtoms]);
                if (s.ab != abWant) {
                    ADD_FAILURE() << "event " << uiSeen << ": " << Describe(s);
                    Release(s);
                    return false;
                }
            }
            return true;
        };

        for (unsigned uiRead = 1; uiRead <= kReads; uiRead++) {
            SCOPED_TRACE("read " + std::to_string(uiRead));
            ASSERT_TRUE(Change());
            const int iEventBytes = 10 * kChanges;
            ASSERT_EQ(sWire.Arrived(), iEventBytes);
            // The NOOP behind the read tells when the read has been served.
            Bytes ab = sReader.ReadBuffer();
            ab.push_back(kNoop);
            ASSERT_TRUE(sWire.Send(ab));
            ASSERT_TRUE(sLog.Wait(sNoop, ++uiNoops, kTimeoutMs));
            ASSERT_GE(sWire.Arrived(), iEventBytes + 4) << "the answer was held back";
            // Later events come after the answer and the NOOP's reply.
            ASSERT_TRUE(Change());
            ASSERT_TRUE(ReadEvents());
            Message s = sWire.Next();
            ASSERT_TRUE(IsBufferAnswer(s)) << Describe(s);
            Release(s);
            ASSERT_EQ(sWire.Next().ab, Bytes{kNoop});
            ASSERT_TRUE(ReadEvents());
        }
        EXPECT_FALSE(sWire.StrayDescriptor());
        EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop);
        EXPECT_EQ(sLog.Count(DisconnectLine(sReader.uiClient)), 0u);
    }
}

// A window manager whose socket is full of events that another client's
// changes made pipelines twice as many buffer reads as may be in flight.
// Its answers wait behind those events, not for it to read them: it is not
// dropped when it asks for more than its queue holds, and once it reads it
// gets every buffer, in order, with its descriptor.
TEST_F(QubServerFDAnswers, ReaderBehindOthersEventsIsNotDropped)
{
    const size_t kReads = 2 * kMaxInFlight;
    const unsigned kChanges = 3000;
    LogWatch sLog(Srv(), {"] READ_PROPERTY(", "Client disconnected"});
    Reader sWM = JoinWithWindow(2);
    ASSERT_NE(sWM.uiWindow, 0u);
    auto psChanger = Join(0);
    unsigned uiWindow = MakeWindow(*psChanger);
    uint32_t uiAtom = AtomOf(*psChanger, "note");
    ASSERT_NE(uiWindow, 0u);
    Bytes abChanges;
    for (unsigned i = 0; i < kChanges; i++) {
        Bytes abOne = SetProperty(uiWindow, 0, uiAtom, {static_cast<uint8_t>(i)});
        abChanges.insert(abChanges.end(), abOne.begin(), abOne.end());
    }
    ASSERT_TRUE(psChanger->Send(abChanges));
    for (unsigned i = 0; i < kChanges; i++)
        ASSERT_EQ(psChanger->Call({}).Op(), kSetProperty) << "change " << i;

    // Every read is served, up to one past what its queue may hold, before
    // the window manager reads anything.
    Wire &sWire = *sWM.psWire;
    ASSERT_TRUE(sWire.Send(Repeated(sWM.ReadBuffer(), kReads)));
    std::string sRead = "[Client " + std::to_string(sWM.uiClient) + "] READ_PROPERTY(";
    ASSERT_TRUE(sLog.Wait(sRead, kMaxWaiting + 1, kTimeoutMs)) << sLog.Kept();

    size_t uiEvents = 0, uiAnswers = 0;
    while (uiAnswers < kReads) {
        Message s = sWire.Next();
        if (s.bClosed) {
            ADD_FAILURE() << "the connection ended after " << uiAnswers << " answers and "
                          << uiEvents << " events";
            break;
        }
        if (s.Op() == kEvent) {
            uiEvents++;
            continue;
        }
        EXPECT_TRUE(IsBufferAnswer(s)) << "answer " << uiAnswers << ": " << Describe(s);
        Release(s);
        uiAnswers++;
    }
    EXPECT_GT(uiEvents, 0u);
    EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop) << "the window manager was dropped";
    EXPECT_FALSE(sWire.StrayDescriptor());
    EXPECT_EQ(sLog.Count(DisconnectLine(sWM.uiClient)), 0u) << sLog.Kept();
}

// Copies that queues hold come from one for each connection and a share
// for all, so that clients which ask for many buffers and read nothing
// cannot take the descriptors that others need. Four clients each ask for
// 64 buffers and read nothing: 32 of each are in flight, and the rest wait
// in queues that hold one copy each and the share, without a descriptor
// more in the server. A bystander still makes a window and reads its
// buffer, and so does a newcomer. A client whose answer could not be held
// finds BAD_ALLOC in its place 5 s after it asked, and is served on.
TEST_F(QubServerFDAnswers, QueuedCopiesLeaveOthersTheirDescriptors)
{
    const size_t kPipers = 4;
    const size_t kReads = 2 * kMaxInFlight;  // as many waiting as in flight
    LogWatch sLog(Srv(), {"answered BAD_ALLOC", "Client disconnected"});
    size_t uiBaseline = Srv().FDCount();
    auto psBystander = Join(0);
    std::vector<Reader> asPipers;
    for (size_t i = 0; i < kPipers; i++) {
        asPipers.push_back(JoinWithWindow());
        ASSERT_NE(asPipers.back().uiWindow, 0u);
    }
    size_t uiReady = Srv().FDCount();
    std::vector<int64_t> aiAskedMs;
    for (Reader &s : asPipers) {
        aiAskedMs.push_back(NowMs());
        ASSERT_TRUE(s.psWire->Send(Repeated(s.ReadBuffer(), kReads)));
    }

    // The first client that has waited 5 s for a copy: the share is in use.
    const std::string kAnswered = "answered BAD_ALLOC after ";
    ASSERT_TRUE(sLog.Wait(kAnswered, 1, 2 * kAnswerWaitMs)) << sLog.Kept();
    int64_t iLoggedMs = NowMs();
    EXPECT_EQ(Srv().FDCount(), uiReady) << "the copies took descriptors of their own";
    Refusal sRefusal;
    std::vector<std::string> asLines = LinesWith(sLog.Kept(), kAnswered);
    ASSERT_TRUE(ParseRefusal(asLines.at(0), &sRefusal)) << asLines.at(0);
    EXPECT_EQ(sRefusal.sWhy, "the descriptors kept for queued answers are in use");
    EXPECT_GE(sRefusal.iWaitedMs, kAnswerWaitMs);
    size_t uiAt = 0;
    while (uiAt < kPipers && asPipers[uiAt].uiClient != sRefusal.uiClient)
        uiAt++;
    ASSERT_LT(uiAt, kPipers) << asLines.at(0);
    EXPECT_GE(iLoggedMs - aiAskedMs[uiAt], kAnswerWaitMs);

    unsigned uiWindow = MakeWindow(*psBystander);
    ASSERT_NE(uiWindow, 0u) << "the bystander's window was refused";
    Message s = psBystander->Call(ReadProperty(uiWindow, 1, AtomOf(*psBystander, "buffer0")));
    EXPECT_TRUE(IsBufferAnswer(s)) << "bystander: " << Describe(s);
    Release(s);
    Reader sNewcomer = JoinWithWindow();
    ASSERT_NE(sNewcomer.uiWindow, 0u) << "the newcomer was refused or its window was";
    s = sNewcomer.psWire->Call(sNewcomer.ReadBuffer());
    EXPECT_TRUE(IsBufferAnswer(s)) << "newcomer: " << Describe(s);
    Release(s);

    // The client that was refused reads all: buffers, and BAD_ALLOC in
    // place of what could not be held.
    Wire &sWire = *asPipers[uiAt].psWire;
    size_t uiBuffers = 0, uiRefused = 0;
    for (size_t i = 0; i < kReads; i++) {
        Message sAnswer = sWire.Next();
        if (sAnswer.bClosed) {
            ADD_FAILURE() << "answer " << i << " did not come";
            break;
        }
        if (i < kMaxInFlight || !sAnswer.IsError(kBadAlloc)) {
            EXPECT_TRUE(IsBufferAnswer(sAnswer)) << "answer " << i << ": " << Describe(sAnswer);
        }
        uiBuffers += IsBufferAnswer(sAnswer);
        uiRefused += sAnswer.IsError(kBadAlloc);
        Release(sAnswer);
    }
    EXPECT_GE(uiRefused, 1u);
    EXPECT_EQ(uiBuffers + uiRefused, kReads);
    EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop) << "the client was dropped";
    EXPECT_FALSE(sWire.StrayDescriptor());
    for (const Reader &sPiper : asPipers)
        EXPECT_EQ(sLog.Count(DisconnectLine(sPiper.uiClient)), 0u) << sLog.Kept();

    asPipers.clear();
    psBystander.reset();
    sNewcomer.psWire.reset();
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
}


// While the kernel refuses the server's passes: a client that pipelines 100
// reads and a NOOP in one write, far more than its queue may hold, one that
// had read its buffer before, and a newcomer each get BAD_ALLOC for every
// read, 5 s after asking, and stay. Each of the 100 keeps the time its
// bytes arrived while those before it wait, so all are answered within
// 6 s of the write, the NOOP too; the log says so for each, with how long
// it waited. Once the holder has gone the buffers come.
TEST_F(QubServerFDAnswersRefused, RefusedAnswersAreBadAllocInTimeAndNobodyIsDropped)
{
    const int64_t kMarginMs = 1000;
    LogWatch sLog(Srv(), {"answered BAD_ALLOC", "dropped:", "Client disconnected"});
    Reader sInnocent = JoinWithWindow();
    ASSERT_NE(sInnocent.uiWindow, 0u);
    ASSERT_TRUE(sInnocent.psWire->Send(sInnocent.ReadBuffer()));
    Message s = sInnocent.psWire->Next(static_cast<int>(kAnswerWaitMs + 3000));
    ASSERT_TRUE(IsBufferAnswer(s)) << Describe(s) << " before anything was held; log:\n"
                                   << sLog.Kept();
    Release(s);
    Reader sPiper = JoinWithWindow();
    ASSERT_NE(sPiper.uiWindow, 0u);
    auto psHolder = Hold();

    const size_t kReads = 100;
    int64_t iAskedMs = NowMs();
    Bytes ab = Repeated(sPiper.ReadBuffer(), kReads);
    ab.push_back(kNoop);
    ASSERT_TRUE(sPiper.psWire->Send(ab));
    ASSERT_TRUE(sInnocent.psWire->Send(sInnocent.ReadBuffer()));
    Reader sNewcomer = JoinWithWindow();
    ASSERT_NE(sNewcomer.uiWindow, 0u);
    int64_t iNewcomerAskedMs = NowMs();
    ASSERT_TRUE(sNewcomer.psWire->Send(sNewcomer.ReadBuffer()));

    for (size_t i = 0; i < kReads; i++)
        ExpectRefusedInTime(*sPiper.psWire, iAskedMs, "read " + std::to_string(i), kMarginMs);
    EXPECT_EQ(sPiper.psWire->Next().Op(), kNoop) << "the pipelining client was dropped";
    EXPECT_LT(NowMs() - iAskedMs, kAnswerWaitMs + kMarginMs) << "the NOOP's reply came late";
    ExpectRefusedInTime(*sInnocent.psWire, iAskedMs, "the client that had read before");
    ExpectRefusedInTime(*sNewcomer.psWire, iNewcomerAskedMs, "the newcomer");

    // Each refusal in the log, with its wait: the kernel's refusal, or for
    // the read past what the queue holds, perhaps the answers before it.
    ASSERT_TRUE(sLog.Wait("answered BAD_ALLOC after ", kReads + 2, kTimeoutMs)) << sLog.Kept();
    std::vector<Refusal> asRefusals = RefusalsOf(sLog.Kept(), sPiper.uiClient);
    EXPECT_EQ(asRefusals.size(), kReads) << sLog.Kept();
    size_t uiKernel = 0;
    for (const Refusal &sRefusal : asRefusals) {
        uiKernel += sRefusal.sWhy == kInFlightFull;
        EXPECT_TRUE(sRefusal.sWhy == kInFlightFull ||
                    sRefusal.sWhy == "the answers before it wait to go out")
            << sRefusal.sWhy;
        EXPECT_GE(sRefusal.iWaitedMs, kAnswerWaitMs);
        EXPECT_LT(sRefusal.iWaitedMs, kAnswerWaitMs + kMarginMs);
    }
    EXPECT_GE(uiKernel, kMaxWaiting);
    for (const Reader *psReader : {&sInnocent, &sNewcomer}) {
        std::vector<Refusal> as = RefusalsOf(sLog.Kept(), psReader->uiClient);
        ASSERT_EQ(as.size(), 1u) << sLog.Kept();
        EXPECT_EQ(as[0].sWhy, kInFlightFull);
        EXPECT_GE(as[0].iWaitedMs, kAnswerWaitMs);
    }

    psHolder->LetGo();
    for (const Reader *psReader : {&sPiper, &sInnocent, &sNewcomer}) {
        s = psReader->psWire->Call(psReader->ReadBuffer());
        EXPECT_TRUE(IsBufferAnswer(s)) << Describe(s);
        Release(s);
        EXPECT_FALSE(psReader->psWire->StrayDescriptor());
        EXPECT_TRUE(Kept(sLog, psReader->uiClient));
    }
}

// Refused from the start: a read asked for first is answered BAD_ALLOC
// once it has waited its 5 s, not sooner. A second one, asked for 4 s
// later, has 5 s of its own: once the holder has gone, within those, its
// buffer comes.
TEST_F(QubServerFDAnswersRefused, EachRequestHasItsOwnTime)
{
    LogWatch sLog(Srv(), {"answered BAD_ALLOC"});
    Reader sReader = JoinWithWindow();
    ASSERT_NE(sReader.uiWindow, 0u);
    Wire &sWire = *sReader.psWire;
    auto psHolder = Hold();
    int64_t iFirstMs = NowMs();
    ASSERT_TRUE(sWire.Send(sReader.ReadBuffer()));
    // Nothing comes within 4 s; then the second read.
    struct pollfd sPoll = {sWire.FD(), POLLIN, 0};
    ASSERT_EQ(poll(&sPoll, 1, 4000), 0) << "an answer came before its time";
    int64_t iSecondMs = NowMs();
    ASSERT_TRUE(sWire.Send(sReader.ReadBuffer()));
    ExpectRefusedInTime(sWire, iFirstMs, "the first read");
    psHolder->LetGo();
    Message s = sWire.Next();
    int64_t iWaitedMs = NowMs() - iSecondMs;
    EXPECT_TRUE(IsBufferAnswer(s)) << "the second read: " << Describe(s);
    Release(s);
    EXPECT_LT(iWaitedMs, kAnswerWaitMs) << "the second read's answer came after its time";
    std::vector<Refusal> as = RefusalsOf(sLog.Kept(), sReader.uiClient);
    ASSERT_EQ(as.size(), 1u) << sLog.Kept();
    EXPECT_EQ(as[0].sWhy, kInFlightFull);
    EXPECT_GE(as[0].iWaitedMs, kAnswerWaitMs);
    EXPECT_LT(as[0].iWaitedMs, iSecondMs - iFirstMs + kAnswerWaitMs);
}

// While the kernel refuses the server's passes, 24 clients each ask for
// their buffer; a second later the holder lets go. The first pass that goes
// again lets every refused answer go: each client gets its buffer at once,
// well before its 5 s are over, and none BAD_ALLOC. Refused answers tried
// one at a time, a quarter of a second apart, would leave most of them
// waiting until their 5 s.
TEST_F(QubServerFDAnswersRefused, PassThatGoesAgainLetsEveryRefusedAnswerGo)
{
    const size_t kReaders = 24;
    const int64_t kRefusedMs = 1000;
    LogWatch sLog(Srv(), {"] READ_PROPERTY(", "answered BAD_ALLOC", "dropped:",
                          "Client disconnected"});
    std::vector<Reader> asReaders;
    for (size_t i = 0; i < kReaders; i++) {
        asReaders.push_back(JoinWithWindow());
        ASSERT_NE(asReaders.back().uiWindow, 0u);
    }
    auto psHolder = Hold();
    int64_t iAskedMs = NowMs();
    for (const Reader &s : asReaders)
        ASSERT_TRUE(s.psWire->Send(s.ReadBuffer()));
    for (const Reader &s : asReaders)
        ASSERT_TRUE(Served(sLog, ReadLine(s.uiClient), 1, s.uiClient));
    // Nothing comes while the passes are refused.
    struct pollfd sPoll = {asReaders.back().psWire->FD(), POLLIN, 0};
    int iLeftMs = static_cast<int>(std::max<int64_t>(0, iAskedMs + kRefusedMs - NowMs()));
    ASSERT_EQ(poll(&sPoll, 1, iLeftMs), 0) << "an answer came while refused";

    psHolder->LetGo();
    int64_t iLetGoMs = NowMs();
    for (const Reader &s : asReaders) {
        Message sAnswer = s.psWire->Next(static_cast<int>(kAnswerWaitMs + 3000));
        EXPECT_LT(NowMs() - iLetGoMs, kPromptMs) << "client " << s.uiClient << " was answered late";
        EXPECT_TRUE(IsBufferAnswer(sAnswer)) << "client " << s.uiClient << ": "
                                             << Describe(sAnswer);
        Release(sAnswer);
    }
    EXPECT_EQ(sLog.Count("answered BAD_ALLOC"), 0u) << sLog.Kept();
    for (const Reader &s : asReaders) {
        EXPECT_FALSE(s.psWire->StrayDescriptor());
        EXPECT_TRUE(Kept(sLog, s.uiClient));
    }
}

// What a client that hangs up leaves waiting in the server.
enum class Pending {
    kNothing,    // nothing: it has read every reply
    kReplies,    // replies it has not read, and no request
    kPostponed,  // a buffer read that waits for room to hold its answer's descriptor
    kHeldUp,     // requests that wait while another client does not read their events
};

struct HangUp {
    const char *pszName;
    Pending ePending;
    bool bSocketFull;  // its own replies filled its socket first
    bool bDropLine;    // the log tells that it hung up while its requests waited
};

void PrintTo(const HangUp &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

class QubServerFDAnswersHangUp : public QubServerFDAnswers,
                                 public ::testing::WithParamInterface<HangUp> {
protected:
    // SET_PROPERTYs of every pair of the receiver's windows and atoms that
    // the client interns: each makes a notice for the receiver, its owner,
    // and none for the client.
    Bytes ChangesOfWindowsOf(Wire &sReceiver, Wire &sClient)
    {
        const unsigned kWindows = 16, kAtoms = 3000, kBatch = 500;
        std::vector<unsigned> auiWindows;
        for (unsigned i = 0; i < kWindows; i++)
            auiWindows.push_back(MakeWindow(sReceiver));
        std::vector<uint32_t> auiAtoms;
        for (unsigned uiAt = 0; uiAt < kAtoms; uiAt += kBatch) {
            Bytes ab;
            for (unsigned i = uiAt; i < uiAt + kBatch; i++) {
                Bytes abOne = InternAtom("change" + std::to_string(i));
                ab.insert(ab.end(), abOne.begin(), abOne.end());
            }
            EXPECT_TRUE(sClient.Send(ab));
            for (unsigned i = 0; i < kBatch; i++)
                auiAtoms.push_back(ReplyAtom(sClient.Next()));
        }
        Bytes abChanges;
        for (unsigned uiWindow : auiWindows) {
            for (uint32_t uiAtom : auiAtoms) {
                EXPECT_NE(uiWindow, 0u);
                EXPECT_NE(uiAtom, 0u);
                Bytes ab = SetProperty(uiWindow, 0, uiAtom, {1});
                abChanges.insert(abChanges.end(), ab.begin(), ab.end());
            }
        }
        return abChanges;
    }
    // Sends the changes, as far as the server reads them, until the log
    // tells that the client is held up for the receiver; reads what comes
    // meanwhile when bRead, and then until nothing more comes.
    static ::testing::AssertionResult SendUntilHeldUp(LogWatch &sLog, const Reader &sClient,
                                                      unsigned uiReceiver, const Bytes &ab,
                                                      bool bRead)
    {
        const int64_t kMaxMs = 20000;
        const std::string sHeldUp = HeldUpLine(sClient.uiClient, uiReceiver);
        int iFD = sClient.psWire->FD();
        size_t uiSent = 0;
        int64_t iEnd = NowMs() + kMaxMs;
        auto Drain = [iFD] {
            uint8_t abSink[65536];
            while (recv(iFD, abSink, sizeof(abSink), MSG_DONTWAIT) > 0) {
            }
        };
        while (sLog.Count(sHeldUp) == 0) {
            if (NowMs() > iEnd)
                return ::testing::AssertionFailure()
                       << "not held up after " << uiSent << " of " << ab.size()
                       << " bytes of changes; log:\n" << sLog.Kept();
            if (uiSent < ab.size()) {
                size_t uiNow = std::min<size_t>(ab.size() - uiSent, 65536);
                ssize_t iGot = send(iFD, ab.data() + uiSent, uiNow, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (iGot > 0)
                    uiSent += static_cast<size_t>(iGot);
                else if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return ::testing::AssertionFailure() << "the connection ended";
            }
            if (bRead)
                Drain();
            struct pollfd sPoll = {iFD, static_cast<short>((uiSent < ab.size() ? POLLOUT : 0) |
                                                           (bRead ? POLLIN : 0)), 0};
            poll(&sPoll, 1, 5);
        }
        // The replies of the changes served so far come right after.
        while (bRead) {
            struct pollfd sPoll = {iFD, POLLIN, 0};
            if (poll(&sPoll, 1, 200) != 1)
                break;
            Drain();
        }
        return ::testing::AssertionSuccess();
    }
};

// A client that hangs up while its requests wait, postponed or held up, is
// let go at once, and the log tells so once, on the line "[Client N]
// connection F: dropped: it hung up while its requests waited" before its
// "Client disconnected", whether or not its own replies fill its socket. A
// client that hangs up while nothing of its waits, or only replies it has
// not read, gets no "dropped:" line.
TEST_P(QubServerFDAnswersHangUp, HangUpIsLoggedByOneRule)
{
    const HangUp &c = GetParam();
    LogWatch sLog(Srv(), {"] READ_PROPERTY(", "] NOOP", "held up", "dropped:",
                          "Client disconnected"});
    Reader sClient = JoinWithWindow();
    ASSERT_NE(sClient.uiWindow, 0u);
    const unsigned uiClient = sClient.uiClient;
    std::vector<unsigned> auiOthers;
    std::vector<Reader> asHolders;
    std::unique_ptr<Wire> psReceiver;
    Bytes abChanges;
    if (c.ePending == Pending::kHeldUp) {
        auiOthers.push_back(0);
        psReceiver = Join(0, &auiOthers.back());
        abChanges = ChangesOfWindowsOf(*psReceiver, *sClient.psWire);
        ASSERT_FALSE(HasFailure());
    }
    size_t uiTaken = 0;
    if (c.bSocketFull) {
        ASSERT_TRUE(FillSocket(sLog, sClient));
        uiTaken = kFillReplies;
    }
    switch (c.ePending) {
    case Pending::kNothing: break;
    case Pending::kReplies:
        if (!c.bSocketFull) {
            ASSERT_TRUE(sClient.psWire->Send({kNoop, kNoop, kNoop}));
            ASSERT_TRUE(Served(sLog, NoopLine(uiClient), 3, uiClient));
            ASSERT_TRUE(sClient.psWire->AwaitArrived(3));
        }
        break;
    case Pending::kPostponed:
        if (c.bSocketFull) {
            // Its copies wait behind the filler, as many as a queue holds:
            // the next read waits for room in its queue.
            ASSERT_TRUE(Ask(sLog, sClient, kMaxWaiting + 1, uiTaken + kMaxWaiting + 1));
        } else {
            // Two others hold the share: its 34th read waits for it.
            asHolders.push_back(HoldShared(sLog, kQueueShare - 1));
            asHolders.push_back(HoldShared(sLog, 1));
            ASSERT_TRUE(Ask(sLog, sClient, kMaxInFlight + 2, kMaxInFlight + 2));
        }
        break;
    case Pending::kHeldUp:
        ASSERT_TRUE(SendUntilHeldUp(sLog, sClient, auiOthers[0], abChanges, !c.bSocketFull));
        break;
    }
    for (const Reader &s : asHolders)
        auiOthers.push_back(s.uiClient);

    sClient.psWire->Close();
    ASSERT_TRUE(sLog.Wait(DisconnectLine(uiClient), 1, kTimeoutMs)) << sLog.Kept();
    if (c.bDropLine) {
        EXPECT_TRUE(DroppedFor(sLog.Kept(), uiClient, "it hung up while its requests waited"));
    } else {
        EXPECT_TRUE(DropsOf(sLog.Kept(), uiClient).empty()) << sLog.Kept();
    }
    for (unsigned uiOther : auiOthers)
        EXPECT_TRUE(Kept(sLog, uiOther));
}

const HangUp kHangUps[] = {
    {"Idle", Pending::kNothing, false, false},
    {"RepliesUnread", Pending::kReplies, false, false},
    {"RepliesFillItsSocket", Pending::kReplies, true, false},
    {"Postponed", Pending::kPostponed, false, true},
    {"PostponedSocketFull", Pending::kPostponed, true, true},
    {"HeldUp", Pending::kHeldUp, false, true},
    {"HeldUpSocketFull", Pending::kHeldUp, true, true},
};

INSTANTIATE_TEST_SUITE_P(Clients, QubServerFDAnswersHangUp, ::testing::ValuesIn(kHangUps),
                         [](const ::testing::TestParamInfo<HangUp> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

}  // namespace
}  // namespace qubsrv
