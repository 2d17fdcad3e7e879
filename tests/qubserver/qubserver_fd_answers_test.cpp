// Answers that pass a descriptor: at most 32 of a connection's are in
// flight, the next ones wait in its queue in order until it has read, a
// client that leaves more waiting than its queue may hold is dropped, the
// copies queues hold leave others their windows and connections, and a
// descriptor that the kernel will not pass is answered with BAD_ALLOC.

#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

const size_t kMaxInFlight = 32;      // descriptors of a connection passed and not read
const size_t kQueueShare = 32;       // copies that queues share beyond one each
const int64_t kAnswerWaitMs = 5000;  // before an answer that cannot go is BAD_ALLOC

// A connection read one message at a time, so that a descriptor is known to
// come with the first byte of its message.
class Wire {
public:
    explicit Wire(const Server &sServer) : m_iFD(sServer.Dial()) {}
    ~Wire() { Close(); }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    void Close()
    {
        if (m_iFD >= 0)
            close(m_iFD);
        m_iFD = -1;
    }
    int FD() const { return m_iFD; }
    bool Send(const Bytes &ab)
    {
        size_t uiSent = 0;
        while (uiSent < ab.size()) {
            ssize_t iGot = send(m_iFD, ab.data() + uiSent, ab.size() - uiSent, MSG_NOSIGNAL);
            if (iGot <= 0)
                return false;
            uiSent += static_cast<size_t>(iGot);
        }
        return true;
    }
    // Bytes that have arrived and are not read yet.
    int Arrived() const
    {
        int iArrived = -1;
        return ioctl(m_iFD, FIONREAD, &iArrived) == 0 ? iArrived : -1;
    }
    // The next message and the descriptor that came with its first byte;
    // bClosed when the server closed (Ended()) or nothing came in time.
    Message Next(int iTimeoutMs = kTimeoutMs)
    {
        Message s;
        int64_t iEnd = NowMs() + iTimeoutMs;
        uint8_t ui8Byte;
        std::vector<int> aiFDs;
        bool bGot = Take(&ui8Byte, 1, iEnd, &aiFDs);
        if (!aiFDs.empty())
            s.iFD = aiFDs[0];
        for (size_t i = 1; i < aiFDs.size(); i++) {
            close(aiFDs[i]);
            m_bStray = true;
        }
        size_t uiLength = 0;
        if (bGot) {
            s.ab.push_back(ui8Byte);
            while (bGot && (uiLength = ServerMessageLength(s.ab)) == 0 &&
                   (bGot = Take(&ui8Byte, 1, iEnd, nullptr)))
                s.ab.push_back(ui8Byte);
        }
        if (bGot && uiLength != SIZE_MAX) {
            size_t uiHave = s.ab.size();
            s.ab.resize(uiLength);
            bGot = Take(s.ab.data() + uiHave, uiLength - uiHave, iEnd, nullptr);
        }
        if (!bGot || uiLength == SIZE_MAX) {
            if (s.iFD >= 0)
                close(s.iFD);
            s = Message();
            s.bClosed = true;
        }
        return s;
    }
    // Sends a request and returns its reply; events met on the way go to
    // pasEvents when given.
    Message Call(const Bytes &ab, std::vector<Message> *pasEvents = nullptr)
    {
        if (!Send(ab)) {
            Message s;
            s.bClosed = true;
            return s;
        }
        for (;;) {
            Message s = Next();
            if (s.Op() != kEvent)
                return s;
            if (pasEvents)
                pasEvents->push_back(s);
        }
    }
    // Reads until the server closes the connection: true when it did within
    // iMs; the messages before the end go to as.
    bool ReadToEnd(int iMs, std::vector<Message> &as)
    {
        int64_t iEnd = NowMs() + iMs;
        for (;;) {
            Message s = Next(static_cast<int>(std::max<int64_t>(0, iEnd - NowMs())));
            if (s.bClosed)
                return m_bEnded;
            as.push_back(s);
        }
    }
    // True once a descriptor came with a byte other than a message's first.
    bool StrayDescriptor() const { return m_bStray; }

private:
    // Reads exactly uiLength bytes by iEnd; descriptors go to paiFDs (null:
    // none may come). False on the end of the connection or a timeout.
    bool Take(uint8_t *pby, size_t uiLength, int64_t iEnd, std::vector<int> *paiFDs)
    {
        size_t uiGot = 0;
        while (uiGot < uiLength) {
            int iLeft = static_cast<int>(iEnd - NowMs());
            struct pollfd sPoll = {m_iFD, POLLIN, 0};
            if (iLeft <= 0 || poll(&sPoll, 1, iLeft) != 1)
                return false;
            std::vector<int> aiFDs;
            ssize_t iGot = mftest::ReceiveWithFDs(m_iFD, pby + uiGot, uiLength - uiGot, aiFDs);
            if (paiFDs && uiGot == 0) {
                paiFDs->insert(paiFDs->end(), aiFDs.begin(), aiFDs.end());
            } else {
                for (int iFD : aiFDs)
                    close(iFD);
                m_bStray = m_bStray || !aiFDs.empty();
            }
            if (iGot <= 0) {
                m_bEnded = true;  // closed, or reset with requests unread
                return false;
            }
            uiGot += static_cast<size_t>(iGot);
        }
        return true;
    }
    int m_iFD;
    bool m_bEnded = false;
    bool m_bStray = false;
};

// Closes the descriptor that came with a message.
void Release(Message &s)
{
    if (s.iFD >= 0)
        close(s.iFD);
    s.iFD = -1;
}

// True for the answer to a read of "buffer0" of a window with one buffer:
// its index, and its descriptor.
bool IsBufferAnswer(const Message &s)
{
    return s.ab == Bytes{kReadProperty, 1, 0, 0} && s.iFD >= 0;
}

// The first of the lines that holds the text, without its end; "" for none.
std::string FirstLineWith(const std::string &sLines, const std::string &sText)
{
    size_t uiAt = sLines.find(sText);
    if (uiAt == std::string::npos)
        return "";
    size_t uiStart = sLines.rfind('\n', uiAt);
    uiStart = uiStart == std::string::npos ? 0 : uiStart + 1;
    return sLines.substr(uiStart, sLines.find('\n', uiAt) - uiStart);
}

std::string Describe(const Message &s)
{
    if (s.bClosed)
        return "nothing (closed or timed out)";
    std::string sText = "opcode " + std::to_string(s.Op()) + ", " + std::to_string(s.ab.size()) +
                        " bytes";
    if (s.Op() == kError && s.ab.size() == 2)
        sText += ", error " + std::to_string(s.ab[1]);
    return sText + (s.iFD >= 0 ? ", with a descriptor" : ", no descriptor");
}

class QubServerFDAnswers : public ServerTest {
protected:
    void TearDown() override
    {
        if (m_psServer)
            ServerTest::TearDown();
    }
    // An announced client; *puiClient gets its id.
    std::unique_ptr<Wire> Join(uint8_t ui8Flags, unsigned *puiClient = nullptr)
    {
        std::unique_ptr<Wire> psWire(new Wire(Srv()));
        Message s = psWire->Call(AnnounceFor(Srv(), ui8Flags));
        EXPECT_EQ(s.Op(), kAnnounce) << Describe(s);
        if (puiClient)
            *puiClient = s.ab.size() == 5 ? Get16(s.ab, 3) : 0;
        return psWire;
    }
    // A window with one buffer of one pixel; 0 when refused.
    unsigned MakeWindow(Wire &sWire)
    {
        Message s = sWire.Call(CreateWindow(1, 1, 1, 1));
        EXPECT_EQ(s.Op(), kCreateWindow) << Describe(s);
        return s.Op() == kCreateWindow ? Get16(s.ab, 1) : 0;
    }
    uint32_t AtomOf(Wire &sWire, const std::string &sName)
    {
        Message s = sWire.Call(InternAtom(sName));
        EXPECT_EQ(s.Op(), kInternAtom) << Describe(s);
        return ReplyAtom(s);
    }
    // A client with a window of its own and the atom of its buffer.
    struct Reader {
        std::unique_ptr<Wire> psWire;
        unsigned uiClient = 0;
        unsigned uiWindow = 0;
        uint32_t uiBuffer = 0;
        Bytes ReadBuffer() const { return ReadProperty(uiWindow, 1, uiBuffer); }
    };
    Reader JoinWithWindow(uint8_t ui8Flags = 0)
    {
        Reader s;
        s.psWire = Join(ui8Flags, &s.uiClient);
        s.uiWindow = MakeWindow(*s.psWire);
        s.uiBuffer = AtomOf(*s.psWire, "buffer0");
        return s;
    }
    // The same read uiCount times in one write.
    static Bytes Repeated(const Bytes &ab, size_t uiCount)
    {
        Bytes abAll;
        for (size_t i = 0; i < uiCount; i++)
            abAll.insert(abAll.end(), ab.begin(), ab.end());
        return abAll;
    }
};

// A client that asks for 200 buffers in one go and reads nothing has 32
// passed to it, 32 more held for it, and is dropped when it asks for the
// 65th; the server never holds more than those copies, and gives all back.
TEST_F(QubServerFDAnswers, PipelinerThatReadsNothingIsDroppedAndItsCopiesGo)
{
    LogWatch sLog(Srv(), {"Client disconnected"});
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
    bool bSent = sPiper.psWire->Send(Repeated(sPiper.ReadBuffer(), 200));
    bool bDropped = sLog.Wait(DisconnectLine(sPiper.uiClient), 1, kTimeoutMs);
    bStop = true;
    sSampler.join();
    ASSERT_TRUE(bSent);
    EXPECT_TRUE(bDropped) << "the pipeliner was not dropped";
    EXPECT_LE(uiPeak, uiReady + kMaxInFlight) << "descriptors the server held at most, beyond "
                                              << uiReady;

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

// A client that waits for each answer, with another client's changes left
// unread in its socket each time it asks: every answer is its buffer with
// the descriptor, between the events made before and after it. With 32
// passed and unread the next answer is held until the client has read
// everything, then sent; events made meanwhile come after it.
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

        size_t uiInFlight = 0;
        unsigned uiHeld = 0;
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
            // 32 passed and none read since: this answer waits.
            bool bHeld = uiInFlight == kMaxInFlight;
            if (bHeld) {
                uiInFlight = 0;
                uiHeld++;
                ASSERT_EQ(sWire.Arrived(), iEventBytes) << "the answer went out with "
                                                         << kMaxInFlight << " in flight";
            } else {
                ASSERT_GE(sWire.Arrived(), iEventBytes + 4) << "the answer was held back";
            }
            uiInFlight++;
            // Later events come after the answer and the NOOP's reply.
            ASSERT_TRUE(Change());
            ASSERT_TRUE(ReadEvents());
            Message s = sWire.Next();
            ASSERT_TRUE(IsBufferAnswer(s)) << Describe(s);
            Release(s);
            ASSERT_EQ(sWire.Next().ab, Bytes{kNoop});
            ASSERT_TRUE(ReadEvents());
        }
        EXPECT_EQ(uiHeld, (kReads - 1) / kMaxInFlight);
        EXPECT_FALSE(sWire.StrayDescriptor());
        EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop);
        EXPECT_EQ(sLog.Count(DisconnectLine(sReader.uiClient)), 0u);
    }
}

// Copies that queues hold come from one for each connection and a share
// for all, so that clients which ask for many buffers and read nothing
// cannot take the descriptors that others need.
class QubServerFDAnswersLowLimit : public QubServerFDAnswers {
protected:
    void SetUp() override
    {
        m_psServer.reset(new Server(Args(), false, nullptr, 256));
        ASSERT_TRUE(m_psServer->Up());
    }
};

// Eight clients each ask for 64 buffers and read nothing: they hold one
// copy each and the share, and wait. A bystander still makes a window and
// reads its buffer, and so does a newcomer. A client whose answer could not
// be held finds BAD_ALLOC in its place 5 s after it asked, and is served on.
TEST_F(QubServerFDAnswersLowLimit, QueuedCopiesLeaveOthersTheirDescriptors)
{
    const size_t kPipers = 8;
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
    size_t uiHolding = uiReady + kPipers + kQueueShare;
    EXPECT_EQ(Srv().WaitFDCount(uiHolding), uiHolding) << "copies held: one each and the share";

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

    // The first client that has waited 5 s for a copy reads.
    const std::string kAnswered = "answered BAD_ALLOC after 5000 ms: ";
    ASSERT_TRUE(sLog.Wait(kAnswered, 1, 2 * kAnswerWaitMs)) << sLog.Kept();
    int64_t iLoggedMs = NowMs();
    std::string sLine = FirstLineWith(sLog.Kept(), kAnswered);
    unsigned uiClient = 0;
    ASSERT_EQ(sscanf(sLine.c_str(), "[Client %u]", &uiClient), 1) << sLine;
    EXPECT_NE(sLine.find(kAnswered + "the descriptors kept for queued answers are in use"),
              std::string::npos)
        << sLine;
    size_t uiAt = 0;
    while (uiAt < kPipers && asPipers[uiAt].uiClient != uiClient)
        uiAt++;
    ASSERT_LT(uiAt, kPipers) << sLine;
    EXPECT_GE(iLoggedMs - aiAskedMs[uiAt], kAnswerWaitMs);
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

// A server that runs as a user of its own with a descriptor limit of 128,
// whose descriptors in flight pass that limit: the kernel refuses to pass
// more (as it does for any user but root).
class QubServerFDAnswersRefused : public QubServerFDAnswers {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can start the server as another user";
        // A uid that no other test shares: the kernel counts descriptors in
        // flight per user.
        uid_t uiUser = 100000 + static_cast<uid_t>(getpid());
        m_psServer.reset(new Server(Args(), 128, Server::User{uiUser, uiUser}));
        ASSERT_TRUE(m_psServer->Up());
    }
    // An answer to a buffer read while the kernel refuses: the buffer, or
    // BAD_ALLOC 5 s after the read with the log's word for it. Either way
    // the client is served on.
    void ExpectBufferOrRefusal(Wire &sWire, unsigned uiClient, int64_t iAskedMs, LogWatch &sLog)
    {
        Message s = sWire.Next(2 * kAnswerWaitMs);
        int64_t iAnsweredMs = NowMs();
        if (!IsBufferAnswer(s)) {
            EXPECT_TRUE(s.IsError(kBadAlloc)) << Describe(s);
            EXPECT_GE(iAnsweredMs - iAskedMs, kAnswerWaitMs);
            std::string sPrefix = "[Client " + std::to_string(uiClient) + "] connection ";
            std::string sLine = FirstLineWith(sLog.Kept(), sPrefix);
            int iConnection = -1, iLength = 0;
            std::string sFormat = sPrefix +
                                  "%d: a descriptor could not be passed for 5000 ms (too many "
                                  "descriptors in flight for this user); answered BAD_ALLOC "
                                  "instead%n";
            EXPECT_TRUE(sscanf(sLine.c_str(), sFormat.c_str(), &iConnection, &iLength) == 1 &&
                        static_cast<size_t>(iLength) == sLine.size())
                << sLog.Kept();
        }
        Release(s);
        EXPECT_EQ(sWire.Call({kNoop}).Op(), kNoop) << "the client was dropped";
    }
};

// Five clients ask for 40 buffers each and read none: more descriptors in
// flight than the server's user may have. A client that reads its buffer
// again, and a newcomer that makes a window and reads its buffer, get their
// buffer or BAD_ALLOC, and stay; once the five have gone the buffer comes.
TEST_F(QubServerFDAnswersRefused, RefusedDescriptorIsAnsweredWithBadAlloc)
{
    const size_t kPipers = 5;
    const size_t kReads = 40;
    LogWatch sLog(Srv(), {"could not be passed", "Client disconnected"});
    Reader sInnocent = JoinWithWindow();
    ASSERT_NE(sInnocent.uiWindow, 0u);
    Message s = sInnocent.psWire->Call(sInnocent.ReadBuffer());
    ASSERT_TRUE(IsBufferAnswer(s)) << Describe(s);
    Release(s);
    std::vector<Reader> asPipers;
    for (size_t i = 0; i < kPipers; i++) {
        asPipers.push_back(JoinWithWindow());
        ASSERT_NE(asPipers.back().uiWindow, 0u);
    }
    size_t uiReady = Srv().FDCount();
    for (Reader &sPiper : asPipers)
        ASSERT_TRUE(sPiper.psWire->Send(Repeated(sPiper.ReadBuffer(), kReads)));
    // Settled once the queues hold what they may.
    size_t uiHolding = uiReady + kPipers + kQueueShare;
    EXPECT_EQ(Srv().WaitFDCount(uiHolding), uiHolding);

    int64_t iAskedMs = NowMs();
    ASSERT_TRUE(sInnocent.psWire->Send(sInnocent.ReadBuffer()));
    Reader sNewcomer = JoinWithWindow();
    ASSERT_NE(sNewcomer.uiWindow, 0u);
    int64_t iNewcomerAskedMs = NowMs();
    ASSERT_TRUE(sNewcomer.psWire->Send(sNewcomer.ReadBuffer()));
    {
        SCOPED_TRACE("the client that had read its buffer before");
        ExpectBufferOrRefusal(*sInnocent.psWire, sInnocent.uiClient, iAskedMs, sLog);
    }
    {
        SCOPED_TRACE("the newcomer");
        ExpectBufferOrRefusal(*sNewcomer.psWire, sNewcomer.uiClient, iNewcomerAskedMs, sLog);
    }
    for (const Reader *psReader : {&sInnocent, &sNewcomer})
        EXPECT_EQ(sLog.Count(DisconnectLine(psReader->uiClient)), 0u) << sLog.Kept();
    for (const Reader &sPiper : asPipers)
        EXPECT_EQ(sLog.Count(DisconnectLine(sPiper.uiClient)), 0u) << sLog.Kept();

    asPipers.clear();
    for (Reader *psReader : {&sInnocent, &sNewcomer}) {
        s = psReader->psWire->Call(psReader->ReadBuffer());
        EXPECT_TRUE(IsBufferAnswer(s)) << Describe(s);
        Release(s);
        EXPECT_FALSE(psReader->psWire->StrayDescriptor());
    }
}

}  // namespace
}  // namespace qubsrv
