// What the tests of answers that pass a descriptor share: a connection
// read one message at a time, the server per test with clients that read
// their windows' buffers, and a holder of descriptors in flight that makes
// the kernel refuse the server's passes.
#ifndef QUBSERVER_FD_ANSWERS_H
#define QUBSERVER_FD_ANSWERS_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include "../common/fd_socket.h"
#include "qubserver_flood.h"
#include "transport.h"

namespace qubsrv {

const size_t kMaxInFlight = 32;  // descriptors of a connection passed and not read
const size_t kMaxWaiting = QUB_TRANS_MAX_QUEUED_FDS;  // answers of one that wait with theirs
const size_t kQueueShare = QUB_TRANS_QUEUE_FD_SHARE;  // copies that queues share beyond one each
const int64_t kAnswerWaitMs = QUB_TRANS_ANSWER_WAIT_MS;  // before one that cannot go is BAD_ALLOC
// An answer that waited is sent this soon once what it waited for is
// there, well before its request's 5 s are over.
const int64_t kPromptMs = 2500;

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
    // Waits until at least iBytes have arrived unread; false when they have
    // not within iMs.
    bool AwaitArrived(int iBytes, int iMs = kTimeoutMs) const
    {
        int64_t iEnd = NowMs() + iMs;
        while (Arrived() < iBytes) {
            if (NowMs() > iEnd)
                return false;
            usleep(200);
        }
        return true;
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
inline void Release(Message &s)
{
    if (s.iFD >= 0)
        close(s.iFD);
    s.iFD = -1;
}

// True for the answer to a read of "buffer0" of a window with one buffer:
// its index, and its descriptor.
inline bool IsBufferAnswer(const Message &s)
{
    return s.ab == Bytes{kReadProperty, 1, 0, 0} && s.iFD >= 0;
}

// The lines that hold the text, without their ends.
inline std::vector<std::string> LinesWith(const std::string &sLines, const std::string &sText)
{
    std::vector<std::string> asFound;
    for (size_t uiAt = sLines.find(sText); uiAt != std::string::npos;
         uiAt = sLines.find(sText, uiAt + 1)) {
        size_t uiStart = sLines.rfind('\n', uiAt);
        uiStart = uiStart == std::string::npos ? 0 : uiStart + 1;
        size_t uiEnd = sLines.find('\n', uiAt);
        asFound.push_back(sLines.substr(uiStart, uiEnd - uiStart));
        if (uiEnd == std::string::npos)
            break;
        uiAt = uiEnd;
    }
    return asFound;
}

// A line "[Client N] connection F: answered BAD_ALLOC after MS ms: WHY":
// false for any other.
struct Refusal {
    unsigned uiClient = 0;
    long long iWaitedMs = -1;
    std::string sWhy;
};
inline bool ParseRefusal(const std::string &sLine, Refusal *psRefusal)
{
    int iConnection = 0, iWhyAt = 0;
    if (sscanf(sLine.c_str(), "[Client %u] connection %d: answered BAD_ALLOC after %lld ms: %n",
               &psRefusal->uiClient, &iConnection, &psRefusal->iWaitedMs, &iWhyAt) != 3 ||
        iWhyAt == 0)
        return false;
    psRefusal->sWhy = sLine.substr(static_cast<size_t>(iWhyAt));
    return true;
}

// The refusals the log tells of for one client.
inline std::vector<Refusal> RefusalsOf(const std::string &sLines, unsigned uiClient)
{
    std::vector<Refusal> as;
    for (const std::string &sLine : LinesWith(sLines, "answered BAD_ALLOC after ")) {
        Refusal s;
        EXPECT_TRUE(ParseRefusal(sLine, &s)) << sLine;
        if (s.uiClient == uiClient)
            as.push_back(s);
    }
    return as;
}

const char *const kInFlightFull =
    "a descriptor could not be passed (too many descriptors in flight for this user)";
const char *const kBehind = "behind in reading its descriptors (32 passed and unread, 32 more "
                            "waiting, and it asked for another)";

inline std::string Describe(const Message &s)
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
    static std::string NoopLine(unsigned uiClient)
    {
        return "[Client " + std::to_string(uiClient) + "] NOOP\n";
    }
    // Waits until the log holds sText uiCount times: false when it does not
    // within iMs, or as soon as the client has been disconnected.
    static ::testing::AssertionResult Served(LogWatch &sLog, const std::string &sText,
                                             size_t uiCount, unsigned uiClient,
                                             int64_t iMs = kTimeoutMs)
    {
        int64_t iEnd = NowMs() + iMs;
        while (!sLog.Wait(sText, uiCount, 20)) {
            if (sLog.Count(DisconnectLine(uiClient)) > 0 || NowMs() > iEnd)
                return ::testing::AssertionFailure()
                       << sLog.Count(sText) << " of " << uiCount << " \""
                       << sText.substr(0, sText.find('\n')) << "\" served; log:\n"
                       << sLog.Kept();
        }
        return ::testing::AssertionSuccess();
    }
    // Neither dropped nor disconnected, as far as the log tells (it keeps
    // the lines of both).
    static ::testing::AssertionResult Kept(LogWatch &sLog, unsigned uiClient)
    {
        const std::string &sKept = sLog.Kept();
        if (DropsOf(sKept, uiClient).empty() && CountOf(sKept, DisconnectLine(uiClient)) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "client " << uiClient << " was dropped; log:\n"
                                             << sKept;
    }

    // What follows needs a watch on the log that keeps "] READ_PROPERTY(",
    // "] NOOP" and "Client disconnected" lines.
    static std::string ReadLine(unsigned uiClient)
    {
        return "[Client " + std::to_string(uiClient) + "] READ_PROPERTY(";
    }
    // The reader asks for its buffer uiReads times in one write, a NOOP
    // after them when bNoop, and reads nothing: true once the server has
    // taken its uiTaken-th read (each is logged when taken, again when taken
    // after waiting), at once for 0.
    static ::testing::AssertionResult Ask(LogWatch &sLog, const Reader &sReader, size_t uiReads,
                                          size_t uiTaken, bool bNoop = false)
    {
        Bytes ab = Repeated(sReader.ReadBuffer(), uiReads);
        if (bNoop)
            ab.push_back(kNoop);
        if (!sReader.psWire->Send(ab))
            return ::testing::AssertionFailure() << "client " << sReader.uiClient << " hung up";
        return Served(sLog, ReadLine(sReader.uiClient), uiTaken, sReader.uiClient);
    }
    // A client that reads nothing and holds uiShared placeholders of the
    // share: 32 answers in flight, one held on its own placeholder and
    // uiShared more on the share's.
    Reader HoldShared(LogWatch &sLog, size_t uiShared)
    {
        Reader s = JoinWithWindow();
        EXPECT_NE(s.uiWindow, 0u);
        size_t uiReads = kMaxInFlight + 1 + uiShared;
        EXPECT_TRUE(Ask(sLog, s, uiReads, uiReads));
        return s;
    }
    // Replies of its own that a socket cannot hold: a reader that has sent
    // no NOOP yet asks for kFillReplies values of 61 000 bytes and a NOOP
    // (these count among its reads), and reads nothing. True once the server
    // has taken them all and fewer bytes have arrived than they take: the
    // rest waits in the server until the reader reads, and whatever it asks
    // for next waits behind.
    static constexpr size_t kFillReplies = 8;
    ::testing::AssertionResult FillSocket(LogWatch &sLog, const Reader &sReader)
    {
        const unsigned kValue = 61000;
        Wire &sWire = *sReader.psWire;
        uint32_t uiAtom = AtomOf(sWire, "filler");
        Message s = sWire.Call(SetProperty(0, 0, uiAtom, Bytes(kValue, 0x5a)));
        if (s.Op() != kSetProperty)
            return ::testing::AssertionFailure() << "the filler was not set: " << Describe(s);
        Bytes ab = Repeated(ReadProperty(0, 0, uiAtom, 0, kValue), kFillReplies);
        ab.push_back(kNoop);
        if (!sWire.Send(ab))
            return ::testing::AssertionFailure() << "client " << sReader.uiClient << " hung up";
        ::testing::AssertionResult sServed =
            Served(sLog, NoopLine(sReader.uiClient), 1, sReader.uiClient);
        if (!sServed)
            return sServed;
        // Each reply was queued before the NOOP was served; all would have
        // arrived by now if the socket could hold them.
        const int iFill = static_cast<int>(kFillReplies * (3 + kValue));
        if (sWire.Arrived() >= iFill)
            return ::testing::AssertionFailure() << "the socket holds all " << iFill << " bytes";
        return ::testing::AssertionSuccess();
    }
    // Reads what the reader asked for since FillSocket (when bFilled) or
    // since it joined: uiBuffers buffer answers, then the last answer, which
    // is the buffer when bLastBuffer and BAD_ALLOC otherwise, then a NOOP's
    // reply.
    static void ExpectAnswers(const Reader &sReader, bool bFilled, size_t uiBuffers,
                              bool bLastBuffer)
    {
        SCOPED_TRACE("client " + std::to_string(sReader.uiClient));
        Wire &sWire = *sReader.psWire;
        for (size_t i = 0; bFilled && i < kFillReplies; i++) {
            Message s = sWire.Next();
            ASSERT_EQ(s.Op(), kReadProperty) << "filler " << i << ": " << Describe(s);
        }
        if (bFilled) {
            ASSERT_EQ(sWire.Next().ab, Bytes{kNoop});
        }
        for (size_t i = 0; i < uiBuffers; i++) {
            Message s = sWire.Next();
            EXPECT_TRUE(IsBufferAnswer(s)) << "answer " << i << ": " << Describe(s);
            Release(s);
        }
        Message s = sWire.Next();
        if (bLastBuffer) {
            EXPECT_TRUE(IsBufferAnswer(s)) << "the last answer: " << Describe(s);
        } else {
            EXPECT_TRUE(s.IsError(kBadAlloc)) << "the last answer: " << Describe(s);
        }
        Release(s);
        EXPECT_EQ(sWire.Next().ab, Bytes{kNoop});
        EXPECT_FALSE(sWire.StrayDescriptor());
    }
};

// Holds descriptors in flight for a user: a child process of that user
// passes them over a socket pair of its own and never reads them, until it
// is let go. The kernel counts them against that user's processes: while
// they pass a process's descriptor limit, it may pass no more.
class InFlightHolder {
public:
    InFlightHolder(uid_t uiUid, gid_t uiGid, unsigned uiCount)
    {
        int aiReady[2], aiGo[2];
        if (pipe2(aiReady, O_CLOEXEC) != 0)
            return;
        if (pipe2(aiGo, O_CLOEXEC) != 0) {
            close(aiReady[0]);
            close(aiReady[1]);
            return;
        }
        m_iPid = fork();
        if (m_iPid == 0) {
            close(aiReady[0]);
            close(aiGo[1]);
            Hold(uiUid, uiGid, uiCount, aiReady[1], aiGo[0]);
        }
        close(aiReady[1]);
        close(aiGo[0]);
        m_iGo = aiGo[1];
        char c = 0;
        m_bHolding = m_iPid > 0 && read(aiReady[0], &c, 1) == 1 && c == 1;
        close(aiReady[0]);
    }
    ~InFlightHolder() { LetGo(); }
    InFlightHolder(const InFlightHolder &) = delete;
    InFlightHolder &operator=(const InFlightHolder &) = delete;
    bool Holding() const { return m_bHolding; }
    // The child goes, and what it held in flight with it.
    void LetGo()
    {
        if (m_iGo >= 0)
            close(m_iGo);
        m_iGo = -1;
        if (m_iPid > 0)
            waitpid(m_iPid, nullptr, 0);
        m_iPid = -1;
        m_bHolding = false;
    }

private:
    // In the child: system calls only.
    [[noreturn]] static void Hold(uid_t uiUid, gid_t uiGid, unsigned uiCount, int iReady, int iGo)
    {
        if (uiUid != geteuid() && !BecomeUser(uiUid, uiGid))
            _exit(1);
        // Its own passes count against its own limit: the highest it may have.
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_NOFILE, &sLimit) == 0) {
            sLimit.rlim_cur = sLimit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &sLimit);
        }
        int aiPair[2];
        int iPassed = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (iPassed < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair) != 0)
            _exit(1);
        if (!mftest::PassCopies(aiPair[0], iPassed, uiCount))
            _exit(1);
        char cReady = 1;
        if (write(iReady, &cReady, 1) != 1)
            _exit(1);
        char cGo;
        while (read(iGo, &cGo, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    pid_t m_iPid = -1;
    int m_iGo = -1;
    bool m_bHolding = false;
};

// A server at a descriptor limit of 384 whose user's descriptors in flight
// are held past that limit by a process of the same user, so that the
// kernel refuses its passes (as it does for any user but root). Under root
// the server and the holder run as a user of their own; otherwise both run
// as the test's user, and share the kernel's count with the other tests:
// the limit is well above what those put in flight, and what the holders
// hold well below the other servers' limits.
class QubServerFDAnswersRefused : public QubServerFDAnswers {
protected:
    static constexpr rlim_t kLimit = 384;
    static constexpr unsigned kHeld = kLimit + 8;
    void SetUp() override
    {
        if (geteuid() == 0) {
            // A uid that no other test shares: the kernel counts per user.
            m_uiUser = 100000 + static_cast<uid_t>(getpid());
            m_psServer.reset(new Server(Args(), kLimit, Server::User{m_uiUser, m_uiUser}));
        } else {
            m_uiUser = geteuid();
            m_psServer.reset(new Server(Args(), false, nullptr, kLimit));
        }
        ASSERT_TRUE(m_psServer->Up());
    }
    std::unique_ptr<InFlightHolder> Hold()
    {
        gid_t uiGid = geteuid() == 0 ? m_uiUser : getegid();
        std::unique_ptr<InFlightHolder> psHolder(new InFlightHolder(m_uiUser, uiGid, kHeld));
        EXPECT_TRUE(psHolder->Holding()) << "the holder could not hold " << kHeld;
        return psHolder;
    }
    // The next message within a margin past a request's time: BAD_ALLOC,
    // not sooner than that time after iAskedMs and less than iMarginMs later.
    void ExpectRefusedInTime(Wire &sWire, int64_t iAskedMs, const std::string &sWhat,
                             int64_t iMarginMs = 2000)
    {
        Message s = sWire.Next(static_cast<int>(kAnswerWaitMs + 3000));
        int64_t iWaitedMs = NowMs() - iAskedMs;
        EXPECT_TRUE(s.IsError(kBadAlloc)) << sWhat << ": " << Describe(s);
        Release(s);
        EXPECT_GE(iWaitedMs, kAnswerWaitMs) << sWhat;
        EXPECT_LT(iWaitedMs, kAnswerWaitMs + iMarginMs) << sWhat;
    }
    uid_t m_uiUser = 0;
};

}  // namespace qubsrv

#endif
