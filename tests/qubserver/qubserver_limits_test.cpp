// Descriptor limits: a client's buffers stop short of a reserve that keeps
// the server able to accept and serve others, and idle connections past
// that reserve's margin are closed as soon as they are accepted. Each holds
// however many descriptors the server inherited.

#include <cerrno>
#include <fstream>
#include <sstream>

#include "qubserver_fixture.h"
#include "transport.h"

namespace qubsrv {
namespace {

const rlim_t kLimit = 128;
const size_t kReserve = 64;     // descriptors buffers never take
const size_t kServeMargin = 16;  // descriptors connections never take
// Of the reserve, what the server holds open for the copies queues share.
const size_t kQueueShare = QUB_TRANS_QUEUE_FD_SHARE;

// The parameter: descriptors the server inherits beyond the usual.
class QubServerFDLimit : public ServerTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override
    {
        m_psServer.reset(new Server(Args(), false, nullptr, kLimit, GetParam()));
        ASSERT_TRUE(m_psServer->Up());
        m_uiBaseline = Srv().FDCount();
        ASSERT_GT(m_uiBaseline, 0u);
    }
    // Free descriptor numbers below the limit.
    size_t Free() { return kLimit - CountFDs(Srv().Pid(), kLimit); }
    size_t m_uiBaseline = 0;
};

// True when the server closed the connection (not merely kept quiet). A
// close that finds a request unread resets the connection instead.
bool ClosedByServer(const Peer &sPeer)
{
    char c;
    ssize_t iGot = recv(sPeer.FD(), &c, 1, MSG_DONTWAIT);
    return iGot == 0 || (iGot < 0 && errno == ECONNRESET);
}

TEST_P(QubServerFDLimit, WindowsStopShortOfTheReserve)
{
    auto psHog = Client(0);
    unsigned uiLast = 0;
    size_t uiWindows = 0;
    Message sRefusal;
    for (rlim_t i = 0; i < kLimit; i++) {
        Message s = psHog->Call(CreateWindow(8, 8, 1, 2));
        if (s.Op() != kCreateWindow) {
            sRefusal = s;
            break;
        }
        uiLast = Get16(s.ab, 1);
        uiWindows++;
    }
    EXPECT_TRUE(sRefusal.IsError(kBadAlloc));
    ASSERT_GT(uiWindows, 0u);
    // Nothing of the refused window stays: two descriptors per buffer of
    // the windows made, and what the connection holds. The reserve is left,
    // less its share held for queues, and not a window's worth more.
    EXPECT_EQ(psHog->Call(ListWindows(0, 0)).ab.size(), 3 + 2 * uiWindows);
    EXPECT_EQ(Srv().FDCount(), m_uiBaseline + kFDsPerConnection + 4 * uiWindows);
    EXPECT_GE(Free() + kQueueShare, kReserve);
    EXPECT_LT(Free() + kQueueShare, kReserve + 4);

    // A new surface for a resize would cut into the reserve as well: refused,
    // the window keeps its size and buffers.
    uint32_t uiSize = Atom(*psHog, "size");
    EXPECT_TRUE(psHog->Call(SetProperty(uiLast, 0, uiSize, Size4(16, 16))).IsError(kBadAlloc));
    EXPECT_EQ(Value(*psHog, uiLast, 0, "size"), Size4(8, 8));
    EXPECT_EQ(Srv().FDCount(), m_uiBaseline + kFDsPerConnection + 4 * uiWindows);

    // Another client is still accepted and served.
    {
        auto psOther = Client(2);
        EXPECT_EQ(psOther->Call({kNoop}).ab, Bytes{kNoop});
        Message s = psOther->Call(ReadProperty(uiLast, 0, uiSize));
        EXPECT_EQ(s.ab, (Bytes{kReadProperty, 4, 0, 8, 0, 8, 0}));
    }

    // When the client goes, so do its descriptors, and they serve others.
    psHog.reset();
    EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline), m_uiBaseline);
    auto psNext = Client(0);
    EXPECT_NE(Window(*psNext, CreateWindow(8, 8, 1, 2)), 0u);
    psNext.reset();
    EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline), m_uiBaseline);
}

TEST_P(QubServerFDLimit, IdleConnectionsPastTheMarginAreRefusedAtOnce)
{
    std::vector<std::unique_ptr<Peer>> apsIdle;
    bool bRefused = false;
    for (rlim_t i = 0; i < kLimit && !bRefused; i++) {
        apsIdle.emplace_back(new Peer(Srv()));
        ASSERT_GE(apsIdle.back()->FD(), 0);
        // An accepted connection answers; a refused one is closed, not left
        // waiting in the backlog.
        Message s = apsIdle.back()->Call({kNoop});
        if (s.bClosed) {
            EXPECT_TRUE(ClosedByServer(*apsIdle.back()));
            bRefused = true;
        } else {
            EXPECT_EQ(s.Op(), kNoop);
        }
    }
    ASSERT_TRUE(bRefused);
    EXPECT_TRUE(Srv().WaitLog("Connection refused"));
    // Each connection accepted holds its own; the last one left the margin,
    // and the refused one would not have.
    EXPECT_EQ(Srv().FDCount(), m_uiBaseline + kFDsPerConnection * (apsIdle.size() - 1));
    EXPECT_GE(Free(), kServeMargin);
    EXPECT_LT(Free(), kServeMargin + kFDsPerConnection);
    // The ones accepted before are still served.
    EXPECT_EQ(apsIdle.front()->Call({kNoop}).ab, Bytes{kNoop});

    apsIdle.clear();
    EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline), m_uiBaseline);
    auto psPeer = Client(0);
    EXPECT_NE(Window(*psPeer, CreateWindow(8, 8, 1, 2)), 0u);
    psPeer.reset();
    EXPECT_EQ(Srv().WaitFDCount(m_uiBaseline), m_uiBaseline);
}

INSTANTIATE_TEST_SUITE_P(Inherited, QubServerFDLimit, ::testing::Values(0u, 1u, 2u, 3u));

// "Max open files" of a process: soft and hard.
std::pair<std::string, std::string> OpenFilesLimit(pid_t iPid)
{
    std::ifstream sFile("/proc/" + std::to_string(iPid) + "/limits");
    std::string sLine;
    while (std::getline(sFile, sLine)) {
        if (sLine.compare(0, 14, "Max open files") != 0)
            continue;
        std::istringstream sFields(sLine.substr(14));
        std::string sSoft, sHard;
        sFields >> sSoft >> sHard;
        return {sSoft, sHard};
    }
    return {};
}

TEST(QubServerFDLimitStart, SoftLimitIsRaisedToTheHardOne)
{
    struct rlimit sOwn;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &sOwn), 0);
    if (sOwn.rlim_max != RLIM_INFINITY && sOwn.rlim_max <= 256)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    // The server inherits a soft limit of 256; ours is put back at once.
    struct rlimit sLow = {256, sOwn.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sLow), 0);
    Server sServer;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sOwn), 0);
    ASSERT_TRUE(sServer.Up());
    auto sLimit = OpenFilesLimit(sServer.Pid());
    EXPECT_FALSE(sLimit.first.empty());
    EXPECT_EQ(sLimit.first, sLimit.second);
    EXPECT_NE(sLimit.first, "256");
}

}  // namespace
}  // namespace qubsrv
