// The memory budget of window buffers: the buffers of every window of every
// client count; a window or a re-made surface that would pass it is refused
// with BAD_ALLOC and nothing changes; freed buffers give their bytes back.
// QUB_BUFFER_MEMORY_MIB sets it, and any value but a positive whole number
// of MiB stops the server at start.

#include <sys/mman.h>
#include <sys/stat.h>

#include "memory_cgroup.h"
#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

const char kVariable[] = "QUB_BUFFER_MEMORY_MIB";
const uint64_t kMiB = uint64_t{1} << 20;

// The server of a ServerTest, started with the budget variable set (or
// unset for a null value).
class BudgetServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        if (m_pszBudget != nullptr)
            setenv(kVariable, m_pszBudget, 1);
        else
            unsetenv(kVariable);
        ServerTest::SetUp();
        unsetenv(kVariable);
    }
    unsigned Windows(Peer &sPeer)
    {
        Message s = sPeer.Call(ListWindows(0, 0));
        return s.Op() == kListWindows && s.ab.size() >= 3 ? Get16(s.ab, 1) : 0xffffu;
    }
    // Waits until the server holds this many windows; the count reached.
    unsigned WaitWindows(Peer &sPeer, unsigned uiWant)
    {
        int64_t iEnd = NowMs() + kTimeoutMs;
        unsigned uiCount;
        while ((uiCount = Windows(sPeer)) != uiWant && NowMs() < iEnd)
            usleep(2000);
        return uiCount;
    }
    const char *m_pszBudget = "8";
};

class QubServerBudget : public BudgetServerTest {};

// Each step a CREATE_WINDOW and whether it is made; budget 8 MiB. Rows are
// ARGB (32 bits) unless said, the row bytes rounded up to 32 pixels.
TEST_F(QubServerBudget, WindowsCountTheBytesTheirBuffersTake)
{
    struct Step {
        Bytes abRequest;
        bool bMade;
    };
    struct Case {
        const char *pszName;
        std::vector<Step> asSteps;
    };
    const Case asCases[] = {
        {"two buffers of 4 MiB fill it exactly",
         {{CreateWindow(1024, 1024, 1, 2), true}, {CreateWindow(8, 8, 1, 1), false}}},
        {"three buffers of 4 MiB: none is made",
         {{CreateWindow(1024, 1024, 1, 3), false}, {CreateWindow(1024, 1024, 1, 2), true}}},
        {"1000 pixels take rows of 1024: 4292608 bytes each",
         {{CreateWindow(1000, 1048, 1, 1), true}, {CreateWindow(1000, 1048, 1, 1), false}}},
        {"turned by 90 degrees the rows are 1048 pixels high",
         {{CreateWindow(1048, 1000, 1, 1, 1), true}, {CreateWindow(1048, 1000, 1, 1, 3), false}}},
        {"NV12 takes a byte and a half a pixel",
         {{CreateWindow(2048, 2048, 9, 1), true},
          {CreateWindow(1024, 512, 1, 1), true},
          {CreateWindow(8, 8, 1, 1), false}}},
        {"a given stride counts whole",
         {{CreateWindow(8, 1024, 1, 1, 0, 8192), true}, {CreateWindow(8, 8, 1, 1), false}}},
    };
    auto psPeer = Client(0);
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<unsigned> auiMade;
        for (const Step &sStep : c.asSteps) {
            Message s = psPeer->Call(sStep.abRequest);
            if (sStep.bMade) {
                ASSERT_EQ(s.Op(), kCreateWindow) << (s.ab.size() > 1 ? int(s.ab[1]) : -1);
                auiMade.push_back(Get16(s.ab, 1));
            } else {
                EXPECT_TRUE(s.IsError(kBadAlloc));
            }
            EXPECT_EQ(Windows(*psPeer), auiMade.size());
        }
        // Destroyed windows give their bytes back.
        for (unsigned uiWindow : auiMade)
            EXPECT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiWindow)).Op(), kDestroyWindow);
        unsigned uiFull = Window(*psPeer, CreateWindow(1024, 1024, 1, 2));
        ASSERT_NE(uiFull, 0u);
        EXPECT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiFull)).Op(), kDestroyWindow);
    }
}

// The log says the budget and where it comes from, with the memory limit
// the server found.
TEST_F(QubServerBudget, LogSaysTheBudget)
{
    std::string sLog = Srv().Log();
    EXPECT_NE(sLog.find("; buffer budget 8 MiB (QUB_BUFFER_MEMORY_MIB)\n"), std::string::npos)
        << sLog;
    EXPECT_EQ(CountOf(sLog, "buffer budget"), 1u) << sLog;
}

// By default, under a memory limit, the budget is a quarter of it (of the
// machine's memory elsewhere): the compositor's copies of what it shows
// count against the limit too. A window past it is refused, and the server
// lives and serves.
class QubServerBudgetUnderALimit : public BudgetServerTest {
protected:
    QubServerBudgetUnderALimit() { m_pszBudget = nullptr; }
};

TEST_F(QubServerBudgetUnderALimit, IsAQuarterOfTheLimit)
{
    mftest::MemoryCgroup sGroup("qub-test-" + std::to_string(getpid()), 256 * kMiB);
    if (!sGroup.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    m_psServer.reset(new Server(Args(), sGroup.ProcsFile()));
    ASSERT_TRUE(Srv().Up());
    EXPECT_NE(Srv().Log().find("qub_server: memory limit 256 MiB (" + sGroup.Dir() +
                               "); buffer budget 64 MiB, a quarter of it\n"),
              std::string::npos)
        << Srv().Log();
    auto psPeer = Client(0);
    EXPECT_TRUE(psPeer->Call(CreateWindow(4096, 4096, 1, 2)).IsError(kBadAlloc));
    EXPECT_NE(Window(*psPeer, CreateWindow(4096, 2048, 1, 2)), 0u);
    EXPECT_TRUE(psPeer->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    EXPECT_EQ(psPeer->Call({kNoop}).ab, Bytes{kNoop});
    EXPECT_TRUE(Srv().Alive());
}

// QUB_BUFFER_MEMORY_MIB holds under a limit too, below a quarter of it.
TEST_F(QubServerBudgetUnderALimit, VariableHoldsUnderIt)
{
    mftest::MemoryCgroup sGroup("qub-test-" + std::to_string(getpid()), 256 * kMiB);
    if (!sGroup.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    setenv(kVariable, "8", 1);
    m_psServer.reset(new Server(Args(), sGroup.ProcsFile()));
    unsetenv(kVariable);
    ASSERT_TRUE(Srv().Up());
    EXPECT_NE(Srv().Log().find("qub_server: memory limit 256 MiB (" + sGroup.Dir() +
                               "); buffer budget 8 MiB (QUB_BUFFER_MEMORY_MIB)\n"),
              std::string::npos)
        << Srv().Log();
    auto psPeer = Client(0);
    EXPECT_NE(Window(*psPeer, CreateWindow(1024, 1024, 1, 2)), 0u);
    EXPECT_TRUE(psPeer->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    EXPECT_TRUE(Srv().Alive());
}

TEST_F(QubServerBudget, EveryClientCountsAndLeavingGivesBack)
{
    unsigned uiFirst = 0;
    auto psFirst = Client(0, &uiFirst);
    auto psSecond = Client(0);
    ASSERT_NE(Window(*psFirst, CreateWindow(1024, 1024, 1, 1)), 0u);
    unsigned uiSecond = Window(*psSecond, CreateWindow(1024, 1024, 1, 1));
    ASSERT_NE(uiSecond, 0u);

    // Full for both; each connection is still served.
    EXPECT_TRUE(psFirst->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    EXPECT_TRUE(psSecond->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    EXPECT_EQ(psFirst->Call({kNoop}).ab, Bytes{kNoop});
    EXPECT_EQ(Windows(*psSecond), 2u);

    // One client's destroyed window makes room for the other.
    EXPECT_EQ(psSecond->Call(WindowRequest(kDestroyWindow, uiSecond)).Op(), kDestroyWindow);
    EXPECT_NE(Window(*psFirst, CreateWindow(1024, 1024, 1, 1)), 0u);
    EXPECT_TRUE(psSecond->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));

    // A client that leaves gives back all it held.
    psFirst.reset();
    ASSERT_EQ(WaitWindows(*psSecond, 0), 0u);
    EXPECT_NE(Window(*psSecond, CreateWindow(1024, 1024, 1, 2)), 0u);
    EXPECT_TRUE(psSecond->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
}

class QubServerBudgetSurface : public BudgetServerTest {
protected:
    // Every ordinary value of the window, in list order.
    std::vector<Bytes> Values(Peer &sPeer, unsigned uiWindow)
    {
        std::vector<Bytes> aab;
        Message s = sPeer.Call(ListProperties(uiWindow, 0));
        EXPECT_EQ(s.Op(), kListProperties);
        for (size_t i = 3; i + 4 <= s.ab.size(); i += 4) {
            Message sValue = sPeer.Call(ReadProperty(uiWindow, 0, Get32(s.ab, i)));
            aab.push_back(sValue.ab);
        }
        return aab;
    }
    // The first word of buffer 0 through a new descriptor of it; with
    // bWrite it is set to ui32Word first. 0 when it cannot be mapped.
    uint32_t BufferWord(Peer &sPeer, unsigned uiWindow, bool bWrite = false, uint32_t ui32Word = 0)
    {
        Message s = sPeer.Call(ReadProperty(uiWindow, 1, Atom(sPeer, "buffer0")));
        if (s.iFD < 0)
            return 0;
        void *pv = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, s.iFD, 0);
        close(s.iFD);
        if (pv == MAP_FAILED)
            return 0;
        if (bWrite)
            *static_cast<uint32_t *>(pv) = ui32Word;
        uint32_t ui32Got = *static_cast<uint32_t *>(pv);
        munmap(pv, 4);
        return ui32Got;
    }
};

// A new surface is made before the old one goes: both count while both
// exist. Budget 8 MiB, with a 4 MiB and a 2 MiB window made.
TEST_F(QubServerBudgetSurface, ReMadeSurfacesPastItAreRefusedAndChangeNothing)
{
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer, CreateWindow(1024, 1024, 1, 1));
    ASSERT_NE(uiWindow, 0u);
    ASSERT_NE(Window(*psPeer, CreateWindow(1024, 512, 1, 1)), 0u);
    const uint32_t ui32Mark = 0x5a17c0deu;
    ASSERT_EQ(BufferWord(*psPeer, uiWindow, true, ui32Mark), ui32Mark);
    const std::vector<Bytes> aabBefore = Values(*psPeer, uiWindow);
    psPeer->Drain();

    struct Case {
        const char *pszName;
        const char *pszProperty;
        Bytes abValue;
        bool bWrite; // WRITE_PROPERTY (overwrite) instead of SET_PROPERTY
    };
    const Case asCases[] = {
        {"3 MiB of new size beside the old 4 MiB", "size", Size4(1024, 768), false},
        {"the same through WRITE_PROPERTY", "size", Size4(1024, 768), true},
        {"pixel format of the same size", "pixelformat", {6}, false},
        {"rotation", "rotation", {1}, false},
    };
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszName);
        uint32_t uiAtom = Atom(*psPeer, c.pszProperty);
        Bytes abRequest = c.bWrite ? WriteProperty(uiWindow, 0, uiAtom, 1, 0, c.abValue)
                                   : SetProperty(uiWindow, 0, uiAtom, c.abValue);
        EXPECT_TRUE(psPeer->Call(abRequest).IsError(kBadAlloc));
        EXPECT_EQ(Values(*psPeer, uiWindow), aabBefore);
        EXPECT_EQ(BufferWord(*psPeer, uiWindow), ui32Mark);
        EXPECT_TRUE(psPeer->Drain().empty()); // no PROPERTY_NOTIFY
    }

    // "nbuffers" is a value like any other; the next re-made surface has
    // that many buffers: two of 2 MiB beside the 6 MiB made is 10 MiB.
    uint32_t uiBuffers = Atom(*psPeer, "nbuffers");
    uint32_t uiSize = Atom(*psPeer, "size");
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiBuffers, {2})).Op(), kSetProperty);
    EXPECT_TRUE(
        psPeer->Call(SetProperty(uiWindow, 0, uiSize, Size4(1024, 512))).IsError(kBadAlloc));
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "size"), Size4(1024, 1024));
    EXPECT_EQ(BufferWord(*psPeer, uiWindow), ui32Mark);
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiBuffers, {1})).Op(), kSetProperty);

    // 1 MiB beside 6 fits; then the old 4 MiB are gone, and 5 MiB beside 3
    // fit. 7 MiB are left, so 1 MiB more fills the budget.
    EXPECT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiSize, Size4(1024, 256))).Op(), kSetProperty);
    EXPECT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiSize, Size4(1024, 1280))).Op(), kSetProperty);
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "size"), Size4(1024, 1280));
    EXPECT_NE(Window(*psPeer, CreateWindow(1024, 256, 1, 1)), 0u);
    EXPECT_TRUE(psPeer->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    EXPECT_EQ(psPeer->Call({kNoop}).ab, Bytes{kNoop});
}

// ---- the variable ------------------------------------------------------------

struct Start {
    bool bStopped = false;  // ended by itself in time
    bool bListened = false; // its socket appeared
    std::string sLog;
};

// Runs the server with the variable set to the value until it stops by
// itself (at most the timeout; then it is killed).
Start RunWithBudget(const std::string &sValue)
{
    Start sStart;
    std::string sDir = mftest::MakePrivateDir("qubbudget");
    if (sDir.empty())
        return sStart;
    std::string sSocket = sDir + "/sock", sLog = sDir + "/log";
    pid_t iPid = fork();
    if (iPid == 0) {
        int iLog = open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iLog, 2);
        close(iLog);
        struct rlimit sNoCore = {0, 0};
        setrlimit(RLIMIT_CORE, &sNoCore);
        setenv("HOME", sDir.c_str(), 1);
        setenv("QUB_TRANS_SOCKET", sSocket.c_str(), 1);
        setenv(kVariable, sValue.c_str(), 1);
        ExecProgram(QUB_SERVER_PATH, {"-nocomp"});
    }
    int64_t iEnd = NowMs() + kTimeoutMs;
    int iStatus = 0;
    while (iPid > 0 && waitpid(iPid, &iStatus, WNOHANG) == 0) {
        if (NowMs() > iEnd) {
            kill(iPid, SIGKILL);
            waitpid(iPid, &iStatus, 0);
            iPid = -1;
            break;
        }
        usleep(5000);
    }
    sStart.bStopped = iPid > 0;
    struct stat sStat;
    sStart.bListened = stat(sSocket.c_str(), &sStat) == 0;
    sStart.sLog = ReadFile(sLog);
    unlink(sSocket.c_str());
    unlink((sSocket + ".lock").c_str());
    unlink(sLog.c_str());
    unlink((sDir + "/.QUBauth").c_str());
    rmdir(sDir.c_str());
    return sStart;
}

// Windows of 512 MiB (two 8192 x 8192 ARGB buffers) that fit the default
// budget: a quarter of the physical memory, or of the memory limit the
// server's log says (where the tests themselves run under one). Their memory
// is never touched, so it takes next to nothing here.
const uint64_t kLargeWindowBytes = 512 * kMiB;

uint64_t LargeWindowsInDefault(const std::string &sLog = "")
{
    uint64_t uiMemory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string sLimit = "qub_server: memory limit ";
    size_t uiAt = sLog.find(sLimit);
    if (uiAt != std::string::npos)
        uiMemory = std::min<uint64_t>(
            uiMemory, strtoull(sLog.c_str() + uiAt + sLimit.size(), nullptr, 10) * kMiB);
    return uiMemory / 4 / kLargeWindowBytes;
}

// Large windows one client makes, stopping at the first refusal or after
// uiMost; *psRefusal gets the refusal.
uint64_t MakeLargeWindows(Peer &sPeer, uint64_t uiMost, Message *psRefusal)
{
    uint64_t uiMade = 0;
    while (uiMade < uiMost) {
        Message s = sPeer.Call(CreateWindow(8192, 8192, 1, 2));
        if (s.Op() != kCreateWindow) {
            *psRefusal = s;
            break;
        }
        uiMade++;
    }
    return uiMade;
}

// The fixture's server has the budget "1": a window of exactly 1 MiB fills
// it. Then other values, each on a server of its own.
class QubServerBudgetVariable : public BudgetServerTest {
protected:
    QubServerBudgetVariable() { m_pszBudget = "1"; }
};

TEST_F(QubServerBudgetVariable, OnlyAPositiveWholeNumberOfMiBIsTaken)
{
    {
        auto psPeer = Client(0);
        EXPECT_TRUE(psPeer->Call(CreateWindow(1024, 512, 1, 1)).IsError(kBadAlloc));
        EXPECT_NE(Window(*psPeer, CreateWindow(512, 512, 1, 1)), 0u);
        EXPECT_TRUE(psPeer->Call(CreateWindow(8, 8, 1, 1)).IsError(kBadAlloc));
    }

    const char *const apszBad[] = {
        "",
        "0",
        "000",
        "-8",
        "abc",
        "8x",
        "8 ",
        " 8",
        "8.5",
        "0x10",
        "1e3",
        "17592186044416",       // 2^44 MiB: the byte count needs 65 bits
        "18446744073709551616", // 2^64 MiB
        "99999999999999999999999999",
    };
    for (const char *pszValue : apszBad) {
        SCOPED_TRACE(std::string("\"") + pszValue + "\"");
        Start s = RunWithBudget(pszValue);
        EXPECT_TRUE(s.bStopped);
        EXPECT_FALSE(s.bListened);
        EXPECT_NE(s.sLog.find(std::string("QUB: Fatal error: ") + kVariable), std::string::npos)
            << s.sLog;
    }

    // The largest value whose byte count fits 64 bits is taken: more than
    // the default budget is made.
    setenv(kVariable, "17592186044415", 1);
    Server sLargest;
    unsetenv(kVariable);
    ASSERT_TRUE(sLargest.Up());
    Peer sPeer(sLargest);
    EXPECT_EQ(sPeer.Call(AnnounceFor(sLargest, 0)).Op(), kAnnounce);
    Message sRefusal;
    uint64_t uiMore = LargeWindowsInDefault() + 1;
    EXPECT_EQ(MakeLargeWindows(sPeer, uiMore, &sRefusal), uiMore);
    EXPECT_TRUE(sLargest.Alive());
}

// Unset, the budget is a quarter of the physical memory (or of the limit).
class QubServerBudgetDefault : public BudgetServerTest {
protected:
    QubServerBudgetDefault() { m_pszBudget = nullptr; }
};

TEST_F(QubServerBudgetDefault, IsAQuarterOfThePhysicalMemory)
{
    uint64_t uiFit = LargeWindowsInDefault(Srv().Log());
    ASSERT_LT(uiFit, 200u);
    auto psPeer = Client(0);
    Message sRefusal;
    EXPECT_EQ(MakeLargeWindows(*psPeer, uiFit + 1, &sRefusal), uiFit);
    EXPECT_TRUE(sRefusal.IsError(kBadAlloc));
}

} // namespace
} // namespace qubsrv
