// Clients that misbehave: each is dropped or refused, and afterwards the
// server answers another client and holds no more descriptors than before.

#include <random>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// Sends a live server cut-off, unknown, unread and random requests and checks that the damage
// stays with the connection that sent them. SetUp notes how many descriptors the server holds
// before the test connects anyone, and ExpectRecovered compares against that number, so a test has
// to drop its own peers before calling it. In some tests a second, well-behaved client shows that
// service goes on while the first one misbehaves. The last test plays generated requests, one
// stream for each seed.
class QubServerHostile : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        m_uiBaseline = Srv().FDCount();
    }
    // The server serves a new client and is back at its descriptor baseline.
    void ExpectRecovered()
    {
        ASSERT_TRUE(Srv().Alive());
        {
            // The probe closes at the end of this scope, ahead of the count below. The server
            // notices a hang-up in its own time, hence a wait and not a single look.
            Peer sProbe(Srv());
            EXPECT_EQ(sProbe.Call({kNoop}).Op(), kNoop);
        }
        EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline), m_uiBaseline);
    }
    size_t m_uiBaseline = 0;
};

TEST_F(QubServerHostile, TruncatedAndStalledMessages)
{
    Bytes abCreate = CreateWindow(10, 10);
    {
        // The scope ends 7 bytes into the create request, so the server meets the end of the
        // stream inside a message.
        Peer sTruncated(Srv());
        ASSERT_TRUE(sTruncated.Send(Announce(0)));
        ASSERT_TRUE(sTruncated.Send(Bytes(abCreate.begin(), abCreate.begin() + 7)));
    }
    ExpectRecovered();

    // A stalled request holds up nobody, and completes later.
    auto psStalled = Client(0);
    Bytes abSet = SetProperty(0, 0, 1, Bytes(1000, 7));
    // The property request goes out in three pieces, cut at bytes 9 and 500. Between them psOther
    // gets full answers, which a server blocked on the rest of one message could not give.
    ASSERT_TRUE(psStalled->Send(Bytes(abSet.begin(), abSet.begin() + 9)));
    auto psOther = Client(0);
    EXPECT_EQ(Window(*psOther), 1u);
    ASSERT_TRUE(psStalled->Send(Bytes(abSet.begin() + 9, abSet.begin() + 500)));
    EXPECT_EQ(psOther->Call(InternAtom("x")).Op(), kInternAtom);
    ASSERT_TRUE(psStalled->Send(Bytes(abSet.begin() + 500, abSet.end())));
    EXPECT_EQ(psStalled->Next().Op(), kSetProperty);
    psStalled.reset();
    psOther.reset();
    ExpectRecovered();
}

TEST_F(QubServerHostile, UnknownOpcodesDropTheClient)
{
    // None of these values is among the opcodes RandomRequest draws. Each needs a fresh peer,
    // since the server hangs up on the one before.
    for (uint8_t ui8Op : {5, 7, 9, 10, 11, 14, 16, 18, 19, 22, 28, 29, 31, 127, 200, 255}) {
        Peer sPeer(Srv());
        ASSERT_TRUE(sPeer.Send({ui8Op, 0, 0, 0}));
        EXPECT_TRUE(sPeer.Next().bClosed) << int(ui8Op);
    }
    ExpectRecovered();
}

TEST_F(QubServerHostile, DescriptorsAttachedToRequestsAreClosed)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    {
        Peer sPeer(Srv());
        EXPECT_TRUE(sPeer.Send({kNoop}, aiPipe[0]));
        EXPECT_EQ(sPeer.Next().Op(), kNoop);
        ASSERT_TRUE(sPeer.Send(Announce(0), aiPipe[1]));
        EXPECT_EQ(sPeer.Next().Op(), kAnnounce);
        // With the two sends above, 52 descriptors reach the server, each a duplicate of a pipe
        // end. The count below is taken while the connection is open, so a server that closed them
        // only at disconnect would hold 52 too many.
        for (int i = 0; i < 50; i++)
            ASSERT_TRUE(sPeer.Send(InternAtom("passing"), aiPipe[i & 1]));
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(sPeer.Next().Op(), kInternAtom);
        // What the connection holds, and nothing of what came with it.
        EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline + kFDsPerConnection),
                  m_uiBaseline + kFDsPerConnection);
    }
    close(aiPipe[0]);
    close(aiPipe[1]);
    ExpectRecovered();
}

TEST_F(QubServerHostile, ClientThatNeverReadsIsDropped)
{
    auto psWriter = Client(0);
    uint32_t uiAtom = Atom(*psWriter, "big");
    ASSERT_EQ(psWriter->Call(SetProperty(0, 0, uiAtom, Bytes(60000, 1))).Op(), kSetProperty);

    Peer sGreedy(Srv());
    int iSmall = 4096;
    // A small receive buffer fills soon, and replies then pile up in the server. Each is 60,003
    // bytes (opcode, two length bytes, value), so 17 fit in 1 MiB and the 18th does not.
    setsockopt(sGreedy.FD(), SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall));
    ASSERT_TRUE(sGreedy.Send(Announce(0)));
    Bytes abRead = ReadProperty(0, 0, uiAtom, 0, 60000);
    size_t uiSent = 0;
    int64_t iEnd = NowMs() + kTimeoutMs;
    // 60 replies pass the server's 1 MiB queue; stop when it hangs up.
    while (uiSent < 200 && NowMs() < iEnd) {
        // Does not block, so a server that stops reading cannot hang the test; a hang-up comes
        // back as an error, not as SIGPIPE.
        ssize_t iGot = send(sGreedy.FD(), abRead.data(), abRead.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (iGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            usleep(1000);
            continue;
        }
        if (iGot != static_cast<ssize_t>(abRead.size()))
            break;
        uiSent++;
    }
    ASSERT_TRUE(Srv().WaitLog("Client disconnected (now have 1 client)"));
    // Position 59999 of 60000 leaves one byte, so asking for 5 returns a length of 1.
    EXPECT_EQ(psWriter->Call(ReadProperty(0, 0, uiAtom, 59999, 5)).ab,
              (Bytes{kReadProperty, 1, 0, 1}));
    sGreedy.Close();
    psWriter.reset();
    ExpectRecovered();
}

class QubServerManyDescriptors : public QubServerHostile {
protected:
    bool RaiseFDLimit() const override { return true; }
};

TEST_F(QubServerManyDescriptors, ServesPastDescriptor1024)
{
    auto psPeer = Client(0);
    // Each buffer costs the server two descriptors, so three windows of 255 take 3 x 255 x 2 =
    // 1530, enough to pass 1024 if the limit allows.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(Window(*psPeer, CreateWindow(1, 1, 1, 255)), 0u);
    if (Srv().FDCount() <= 1024)
        GTEST_SKIP() << "the server cannot hold more than 1024 descriptors here";
    // New connections get descriptors above 1024 and are served.
    std::vector<std::unique_ptr<Peer>> apsPeers;
    for (int i = 0; i < 5; i++) {
        apsPeers.push_back(Client(2));
        EXPECT_EQ(apsPeers.back()->Call(ListWindows(0, 0)).ab,
                  (Bytes{kListWindows, 3, 0, 1, 0, 2, 0, 3, 0}));
    }
    int iFD = -1;
    // Buffers count from 0, so this is the last of window 3's 255. The reply brings a descriptor
    // that the test has to close.
    Message s = psPeer->Call(ReadProperty(3, 1, Atom(*psPeer, "buffer254")));
    iFD = s.iFD;
    EXPECT_EQ(s.ab, (Bytes{kReadProperty, 1, 0, 254}));
    EXPECT_GE(iFD, 0);
    close(iFD);
    psPeer.reset();
    apsPeers.clear();
    ExpectRecovered();
}

// Random but well-framed requests, some announced, some not, from fixed seeds.
Bytes RandomRequest(std::mt19937 &sRandom)
{
    static const uint8_t aui8Ops[] = {0, 2, 3, 4, 6, 8, 12, 13, 15, 17, 20, 21, 23, 26, 27, 30, 1};
    auto Byte = [&]() { return static_cast<uint8_t>(sRandom()); };
    // Both ends count: Small(3) gives 0 to 3, so as a condition it is false about one time in
    // four, and Small(1) is an even choice.
    auto Small = [&](unsigned uiMax) { return static_cast<unsigned>(sRandom() % (uiMax + 1)); };
    uint8_t ui8Op = aui8Ops[sRandom() % sizeof(aui8Ops)];
    Bytes ab = {ui8Op};
    switch (ui8Op) {
    case 1: return Announce(Small(7), Bytes(16, Byte()), Small(1) ? 7 : Byte());
    case 2:
        return CreateWindow(Small(3) ? Small(300) : Byte() * 40u, Small(300), Small(14), Small(4),
                            Small(4), Small(1) ? 0 : Small(2000), Small(1) ? 0 : -32768);
    case 3: return InternAtom(Small(1) ? "size" : std::string(Small(20), static_cast<char>(Byte())));
    case 4: {
        Bytes abValue(Small(12));
        for (auto &b : abValue)
            b = Byte();
        return SetProperty(Small(3), Small(2), Small(14), abValue);
    }
    case 6: {
        Bytes abValue(Small(12));
        for (auto &b : abValue)
            b = Byte();
        return WriteProperty(Small(3), Small(2), Small(14), Small(4), Small(16), abValue);
    }
    case 8: return ReadProperty(Small(3), Small(2), Small(14), Small(16), Small(30));
    case 15: return ListWindows(Small(1), Small(4));
    case 17: return PropertyLength(Small(3), Small(2), Small(14));
    case 21: return ListProperties(Small(3), Small(2));
    case 23: return AtomName(Small(16));
    case 27: return UnlockBuffer(Small(3), Small(3));
    case 30: return SendEvent(Small(3), Small(8), Small(3), sRandom());
    case 0: return {0};
    case 13: return WindowRequest(ui8Op, Small(9) == 0 ? 0 : 1);  // mostly refused
    default: return WindowRequest(ui8Op, Small(3));
    }
}

TEST_F(QubServerHostile, SeededRandomStreams)
{
    unsigned uiServed = 0;
    for (unsigned uiSeed = 1; uiSeed <= 12; uiSeed++) {
        SCOPED_TRACE(uiSeed);
        std::mt19937 sRandom(uiSeed);
        {
            Peer sPeer(Srv());
            Peer sWatcher(Srv());
            sWatcher.Call(Announce(3, Srv().Cookie()));
            if (uiSeed % 3 != 0)
                sPeer.Call(Announce(static_cast<uint8_t>(uiSeed % 4), Srv().Cookie()));
            for (int i = 0; i < 300; i++) {
                Bytes ab = RandomRequest(sRandom);
                if (uiSeed % 4 == 0 && i == 299)
                    ab[0] = static_cast<uint8_t>(sRandom());  // maybe an unknown opcode
                // The no-op marks the end of whatever the request causes, be it a reply, an error,
                // events or nothing, so the loop below can read up to its answer without knowing
                // which.
                if (!sPeer.Send(ab) || !sPeer.Send({kNoop}))
                    break;
                Message s;
                do {
                    s = sPeer.Next();
                    if (s.iFD >= 0)
                        close(s.iFD);
                } while (!s.bClosed && s.Op() != kNoop);
                if (s.bClosed)
                    break;
                uiServed++;
            }
            // Raw garbage last.
            Bytes abJunk(64);
            for (auto &b : abJunk)
                b = static_cast<uint8_t>(sRandom());
            sPeer.Send(abJunk);
        }
        ExpectRecovered();
    }
    // At most 12 x 300 = 3600 can be served. A stream the server drops early is no failure in
    // itself, but it adds less to the sum.
    EXPECT_GT(uiServed, 1000u);  // the streams mostly ran their length
}

}  // namespace
}  // namespace qubsrv
