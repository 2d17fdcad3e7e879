// The server's memory follows its live data. What serving frees goes back to
// the system a while after, from a thread of the allocator's own: while
// clients are served and while none sends anything. Requests that come back
// to back take what the ones before them freed, without asking the system
// again, however large the block. Where the allocator's thread cannot start,
// the serving thread gives memory back itself, and the log says why. The
// sanitizer builds bring allocators of their own, which keep what is freed.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include "memory_cgroup.h"
#include "qubserver_flood.h"

namespace qubsrv {
namespace {

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
uint64_t ResidentKiB(pid_t iPid)
{
    return ProcFigure(iPid, "status", "VmRSS:");
}

// What a process has freed lazily (MADV_FREE), KiB: resident until the
// system runs short.
uint64_t LazyFreeKiB(pid_t iPid)
{
    return ProcFigure(iPid, "smaps_rollup", "LazyFree:");
}

// The threads of a process.
size_t Threads(pid_t iPid)
{
    return static_cast<size_t>(ProcFigure(iPid, "status", "Threads:"));
}

// How often the serving thread (the server's first) has woken so far: each
// wake-up ends as it waits again (a voluntary context switch). A busy
// machine adds involuntary ones, which the server does nothing for.
uint64_t ServingThreadWakeUps(pid_t iPid)
{
    std::string sFile = "task/" + std::to_string(iPid) + "/status";
    return ProcFigure(iPid, sFile.c_str(), "\nvoluntary_ctxt_switches:");
}

// Waits until the serving thread waits (its state is S); false on timeout.
bool ServingThreadWaits(pid_t iPid)
{
    std::string sStat = "/proc/" + std::to_string(iPid) + "/task/" + std::to_string(iPid) + "/stat";
    int64_t iEnd = NowMs() + mftest::kHangNetMs;
    for (;;) {
        std::string sText = ReadFile(sStat);
        size_t uiAt = sText.rfind(')');
        if (uiAt != std::string::npos && uiAt + 2 < sText.size() && sText[uiAt + 2] == 'S')
            return true;
        if (NowMs() > iEnd)
            return false;
        usleep(1000);
    }
}

// The minor page faults of a process so far: pages it took from the system.
uint64_t MinorFaults(pid_t iPid)
{
    std::string sStat = ReadFile("/proc/" + std::to_string(iPid) + "/stat");
    size_t uiAt = sStat.rfind(')');
    if (uiAt == std::string::npos)
        return 0;
    std::istringstream sFields(sStat.substr(uiAt + 2));
    std::string sField;
    // state ppid pgrp session tty_nr tpgid flags minflt
    for (int i = 0; i < 8; i++)
        sFields >> sField;
    return strtoull(sField.c_str(), nullptr, 10);
}

// What a server says where it runs under a memory limit, or the machine
// runs short: freed memory then stays resident until the kernel takes it.
const char kLazily[] = "qub_server: freed memory goes to the kernel lazily";

class QubServerMemory : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (kAddressSanitized || kThreadSanitized)
            GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
    }
    std::vector<std::string> Args() const override { return {"-nocomp", "-quiet"}; }
    // Waits until the server holds at most uiGoalKiB, calling pfnMeanwhile
    // between looks; the last look.
    uint64_t WaitResidentAtMost(uint64_t uiGoalKiB, const std::function<void()> &pfnMeanwhile)
    {
        uint64_t uiNowKiB;
        int64_t iEnd = NowMs() + mftest::kHangNetMs;
        while ((uiNowKiB = ResidentKiB(Srv().Pid())) > uiGoalKiB && NowMs() < iEnd)
            pfnMeanwhile();
        return uiNowKiB;
    }
};

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(QubServerMemory, BurstGoesBackOnceTheClientsHaveGone)
{
    if (Srv().Log().find(kLazily) != std::string::npos)
        GTEST_SKIP() << "the server runs under a memory limit here: " << Srv().Log();
    const unsigned kClients = 384;
    const uint64_t kLeftKiB = 4 * 1024; // of some 25 MiB at the peak
    const Bytes abValue(65535, 0x5a), abFirst(1, 1);
    uint64_t uiBeforeKiB = ResidentKiB(Srv().Pid());
    ASSERT_GT(uiBeforeKiB, 0u);

    std::vector<std::unique_ptr<Peer>> apsClients;
    std::vector<unsigned> auiWindows;
    uint32_t uiAtom = 0;
    for (unsigned i = 0; i < kClients; i++) {
        apsClients.push_back(Client(0));
        if (i == 0)
            uiAtom = InternAtoms(*apsClients[0], 1, "burst").at(0);
        auiWindows.push_back(Window(*apsClients.back()));
        Message s = apsClients.back()->Call(SetProperty(auiWindows.back(), 0, uiAtom, abFirst));
        ASSERT_EQ(s.Op(), kSetProperty);
    }
    // All written at once, then every answer read.
    for (unsigned i = 0; i < kClients; i++)
        ASSERT_TRUE(apsClients[i]->Send(WriteProperty(auiWindows[i], 0, uiAtom, 1, 0, abValue)));
    for (auto &psClient : apsClients) {
        Message s;
        do
            s = psClient->Next();
        while (s.Op() == kEvent); // the window's own notices
        ASSERT_EQ(s.Op(), kWriteProperty);
    }
    uint64_t uiPeakKiB = ResidentKiB(Srv().Pid());
    EXPECT_GE(uiPeakKiB, uiBeforeKiB + kClients * 64) << "the writes took no memory";
    apsClients.clear();

    uint64_t uiNowKiB = WaitResidentAtMost(uiBeforeKiB + kLeftKiB, Pause);
    EXPECT_LE(uiNowKiB, uiBeforeKiB + kLeftKiB)
        << "before " << uiBeforeKiB << " KiB, after the writes " << uiPeakKiB << " KiB";
}

// Writers of the longest request, each to a global property of its own.
class LongWriters {
public:
    // pfnClient makes an announced client.
    LongWriters(const std::function<std::unique_ptr<Peer>()> &pfnClient, unsigned uiWriters)
    {
        const Bytes abValue(65535, 0x3c);
        for (unsigned i = 0; i < uiWriters; i++) {
            m_apsWriters.push_back(pfnClient());
            uint32_t uiAtom = InternAtoms(*m_apsWriters[i], 1, "writer" + std::to_string(i)).at(0);
            EXPECT_EQ(m_apsWriters[i]->Call(SetProperty(0, 0, uiAtom, {1})).Op(), kSetProperty);
            m_aabWrites.push_back(WriteProperty(0, 0, uiAtom, 1, 0, abValue));
        }
    }
    size_t Count() const { return m_apsWriters.size(); }
    // uiCount writes each, each writer keeping up to two outstanding.
    bool WriteAll(unsigned uiCount)
    {
        const size_t kWriters = m_apsWriters.size();
        std::vector<unsigned> auiSent(kWriters, 0), auiRead(kWriters, 0);
        std::vector<struct pollfd> asPoll;
        for (size_t i = 0; i < kWriters; i++) {
            asPoll.push_back({m_apsWriters[i]->FD(), POLLIN, 0});
            for (; auiSent[i] < std::min(2u, uiCount); auiSent[i]++)
                if (!m_apsWriters[i]->Send(m_aabWrites[i]))
                    return false;
        }
        size_t uiLeft = kWriters * uiCount;
        while (uiLeft > 0) {
            if (poll(asPoll.data(), asPoll.size(), mftest::kHangNetMs) <= 0)
                return false;
            for (size_t i = 0; i < kWriters; i++) {
                if (asPoll[i].revents == 0)
                    continue;
                // Both replies: a read may take the second with the first.
                while (auiRead[i] < auiSent[i]) {
                    Message s;
                    do
                        s = m_apsWriters[i]->Next();
                    while (s.Op() == kEvent);
                    if (s.Op() != kWriteProperty)
                        return false;
                    auiRead[i]++;
                    uiLeft--;
                }
                for (; auiSent[i] < std::min(auiRead[i] + 2, uiCount); auiSent[i]++)
                    if (!m_apsWriters[i]->Send(m_aabWrites[i]))
                        return false;
            }
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<Peer>> m_apsWriters;
    std::vector<Bytes> m_aabWrites;
};

// Writers of the longest request, two outstanding each: the blocks each
// request takes are those the requests before it freed. Given back at once,
// every request would fault its 16 pages in again. (That runs of any length
// are taken again is the allocator's own test; with hundreds of writers the
// pages faulted in here follow the machine's load.)
TEST_F(QubServerMemory, BackToBackRequestsTakeWhatTheOnesBeforeFreed)
{
    const unsigned kWrites = 400;
    LongWriters sWriters([this] { return Client(0); }, 4);
    ASSERT_TRUE(sWriters.WriteAll(10)); // the server's memory for them, once
    uint64_t uiFaults = MinorFaults(Srv().Pid());
    ASSERT_TRUE(sWriters.WriteAll(kWrites));
    uint64_t uiWrites = uint64_t(sWriters.Count()) * kWrites;
    double fPerWrite = double(MinorFaults(Srv().Pid()) - uiFaults) / double(uiWrites);
    EXPECT_LT(fPerWrite, 2.0) << "pages faulted in for each write of 16";
}

// Bursts of writes with pauses of a second between them: the pages of one
// burst are still there for the next. (Each burst is short: given back in
// the pauses, its pages would be faulted in again by its first writes.)
TEST_F(QubServerMemory, BurstsASecondApartTakeThePagesOfTheOneBefore)
{
    const unsigned kWrites = 10, kBursts = 3;
    LongWriters sWriters([this] { return Client(0); }, 4);
    ASSERT_TRUE(sWriters.WriteAll(kWrites));
    uint64_t uiFaults = MinorFaults(Srv().Pid());
    for (unsigned i = 0; i < kBursts; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the pause is the case
        ASSERT_TRUE(sWriters.WriteAll(kWrites));
    }
    uint64_t uiWrites = uint64_t(sWriters.Count()) * kWrites * kBursts;
    double fPerWrite = double(MinorFaults(Srv().Pid()) - uiFaults) / double(uiWrites);
    EXPECT_LT(fPerWrite, 2.0) << "pages faulted in for each write of 16";
}

// A large value changed a little at a time: each change makes the value
// anew and frees the old one. The new one takes the old one's pages, rather
// than faulting every page of it in again.
class QubServerLargeValue : public QubServerMemory, public ::testing::WithParamInterface<size_t> {};

TEST_P(QubServerLargeValue, ChangesTakeTheOldValuesPages)
{
    const size_t kBytes = GetParam(), kPages = kBytes / 4096;
    const unsigned kChanges = 20;
    const Bytes abChunk(65535, 0x6b);
    auto psClient = Client(0);
    uint32_t uiAtom = InternAtoms(*psClient, 1, "large").at(0);
    ASSERT_EQ(psClient->Call(SetProperty(0, 0, uiAtom, {})).Op(), kSetProperty);
    std::vector<Bytes> aabGrow;
    for (size_t uiHave = 0; uiHave < kBytes; uiHave += abChunk.size()) {
        size_t uiPart = std::min(abChunk.size(), kBytes - uiHave);
        aabGrow.push_back(WriteProperty(0, 0, uiAtom, 2, 0, Bytes(uiPart, 0x6b)));
    }
    std::atomic<size_t> uiReplies{0};
    ASSERT_TRUE(Pipeline(*psClient, aabGrow, uiReplies));

    uint64_t uiFaults = MinorFaults(Srv().Pid());
    for (unsigned i = 0; i < kChanges; i++) {
        uint32_t uiAt = static_cast<uint32_t>((i * 7919 * 4096) % (kBytes - abChunk.size()));
        ASSERT_EQ(psClient->Call(WriteProperty(0, 0, uiAtom, 1, uiAt, abChunk)).Op(),
                  kWriteProperty);
    }
    double fPerChange = double(MinorFaults(Srv().Pid()) - uiFaults) / kChanges;
    EXPECT_LT(fPerChange, kPages / 8.0) << "pages faulted in for each change of " << kPages;
}

INSTANTIATE_TEST_SUITE_P(Values, QubServerLargeValue,
                         ::testing::Values(size_t(9) << 20, size_t(16) << 20),
                         [](const ::testing::TestParamInfo<size_t> &sInfo) {
                             return "Of" + std::to_string(sInfo.param >> 20) + "MiB";
                         });

// ---- a heap of freed values between live ones ---------------------------------

// What one client binds: windows of kPerWindow properties of kValueBytes,
// then 0 bytes again to all but every kKeepEvery-th of each.
const unsigned kPerWindow = 300;
const unsigned kKeepEvery = 8;
const size_t kValueBytes = 9000;

Bytes Pattern(unsigned uiWindow, unsigned uiAtom)
{
    Bytes ab(kValueBytes);
    for (size_t i = 0; i < ab.size(); i++)
        ab[i] = static_cast<uint8_t>(uiWindow * 31 + uiAtom * 7 + i);
    return ab;
}

enum class Meanwhile { kNothing, kRoundTrips };

// The user a server runs as under a limit of one process: as root another
// one that no other test shares (the kernel counts processes per user).
uid_t LimitedUser()
{
    return geteuid() == 0 ? 100000 + static_cast<uid_t>(getpid()) : geteuid();
}

void *Nothing(void *)
{
    return nullptr;
}

// Why a thread does not start as LimitedUser() under a limit of one
// process (an errno value); 0 when it starts, -1 when that was not tried.
int ThreadRefusedWhenLimited()
{
    pid_t iPid = fork();
    if (iPid == 0) {
        uid_t uiUser = LimitedUser();
        struct rlimit sOne = {1, 1};
        if ((geteuid() == 0 && !BecomeUser(uiUser, uiUser)) || setrlimit(RLIMIT_NPROC, &sOne) != 0)
            _exit(255);
        pthread_t sThread;
        int iError = pthread_create(&sThread, nullptr, Nothing, nullptr);
        _exit(iError < 255 ? iError : 254);
    }
    int iStatus = 0;
    if (iPid < 0 || waitpid(iPid, &iStatus, 0) != iPid || !WIFEXITED(iStatus) ||
        WEXITSTATUS(iStatus) == 255)
        return -1;
    return WEXITSTATUS(iStatus);
}

// Who gives freed memory back: the allocator's thread, or the serving thread
// where the server may not start a thread,
// where MALLOC_CONF turns the allocator's thread off, or where MALLOC_CONF asks
// for it and the system refuses it.
enum class GivesBack { kAllocatorsThread, kNoThreadsAllowed, kThreadTurnedOff, kThreadRefused };

struct GoesBackCase {
    const char *pszName;
    Meanwhile eMeanwhile;
    GivesBack eWho;
};

void PrintTo(const GoesBackCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubServerFreedBetweenLive : public QubServerMemory,
                                  public ::testing::WithParamInterface<GoesBackCase> {
protected:
    // Without threads, the server runs as LimitedUser() under a limit of
    // one process, and the test skips where that leaves threads free.
    void SetUp() override
    {
        if (GetParam().eWho == GivesBack::kThreadTurnedOff) {
            ScopedEnv sOff("MALLOC_CONF", "background_thread:false");
            QubServerMemory::SetUp();
            return;
        }
        if (GetParam().eWho == GivesBack::kAllocatorsThread || kAddressSanitized ||
            kThreadSanitized) {
            QubServerMemory::SetUp();
            return;
        }
        if (GetParam().eWho == GivesBack::kThreadRefused)
            m_psConf.reset(new ScopedEnv("MALLOC_CONF", "background_thread:true"));
        m_iRefused = ThreadRefusedWhenLimited();
        uid_t uiUser = LimitedUser();
        if (geteuid() == 0)
            m_psServer.reset(new Server(Args(), 0, Server::User{uiUser, uiUser}, 1));
        else
            m_psServer.reset(new Server(Args(), false, nullptr, 0, 0, 1));
        ASSERT_TRUE(m_psServer->Up());
        if (m_iRefused <= 0)
            GTEST_SKIP() << "threads start here under a limit of one process"
                         << (m_iRefused < 0 ? " (the limit could not be set)" : "");
    }
    int m_iRefused = 0;
    std::unique_ptr<ScopedEnv> m_psConf;
    // Binds the values, then frees all but the kept ones.
    void Fragment(Peer &sPeer, unsigned uiWindows)
    {
        m_auiAtoms = InternAtoms(sPeer, kPerWindow, "fragment");
        for (unsigned i = 0; i < uiWindows; i++)
            m_auiWindows.push_back(Window(sPeer, CreateWindow(1, 1, 1, 1)));
        std::vector<Bytes> aabBind, aabFree;
        for (unsigned uiWindow : m_auiWindows)
            for (unsigned i = 0; i < kPerWindow; i++) {
                aabBind.push_back(SetProperty(uiWindow, 0, m_auiAtoms[i], Pattern(uiWindow, i)));
                if (i % kKeepEvery != 0)
                    aabFree.push_back(SetProperty(uiWindow, 0, m_auiAtoms[i], {}));
            }
        std::atomic<size_t> uiReplies{0};
        ASSERT_TRUE(Pipeline(sPeer, aabBind, uiReplies));
        m_uiPeakKiB = ResidentKiB(Srv().Pid());
        ASSERT_TRUE(Pipeline(sPeer, aabFree, uiReplies));
    }
    // Every kept value reads back as it was bound.
    void CheckKept(Peer &sPeer)
    {
        for (unsigned uiWindow : m_auiWindows)
            for (unsigned i = 0; i < kPerWindow; i += kKeepEvery) {
                Message s = sPeer.Call(ReadProperty(uiWindow, 0, m_auiAtoms[i], 0, kValueBytes));
                ASSERT_EQ(s.Op(), kReadProperty);
                ASSERT_EQ(Bytes(s.ab.begin() + 3, s.ab.end()), Pattern(uiWindow, i))
                    << "window " << uiWindow << " property " << i;
            }
    }
    std::vector<uint32_t> m_auiAtoms;
    std::vector<unsigned> m_auiWindows;
    uint64_t m_uiPeakKiB = 0;
};

// The freed values go back, while a bystander's round trips come back to
// back and while nothing comes at all. What goes back leaves the server's
// resident set then and there, not once the system runs short (it is never
// freed lazily). Served all along, the bystander is answered while the
// memory goes back, not before and after it: without the allocator's
// thread too, the serving thread gives it back a slice at a time. A server
// whose allocator has no thread says why, starts none, and gives back all
// the same.
TEST_P(QubServerFreedBetweenLive, GoesBack)
{
    const unsigned kWindows = 20; // 54 MB bound, 6.75 MB of them kept
    if (Srv().Log().find(kLazily) != std::string::npos)
        GTEST_SKIP() << "the server runs under a memory limit here: " << Srv().Log();
    if (GetParam().eWho != GivesBack::kAllocatorsThread) {
        std::string sWhy =
            GetParam().eWho == GivesBack::kThreadTurnedOff
                ? std::string("the allocator's background thread is off (MALLOC_CONF)")
                : std::string("the allocator's background thread did not start (") +
                      strerror(m_iRefused) + ")";
        EXPECT_NE(Srv().Log().find(sWhy + ": the serving thread gives freed memory back itself"),
                  std::string::npos)
            << Srv().Log();
        EXPECT_EQ(Threads(Srv().Pid()), 1u);
    }
    auto psClient = Client(0);
    auto psBystander = Client(0);
    uint64_t uiBeforeKiB = ResidentKiB(Srv().Pid());
    ASSERT_NO_FATAL_FAILURE(Fragment(*psClient, kWindows));
    uint64_t uiGoalKiB = uiBeforeKiB + (m_uiPeakKiB - uiBeforeKiB) * 4 / 10;

    uint64_t uiAnswers = 0, uiLazyKiB = 0;
    uint64_t uiFirstBelowPeak = UINT64_MAX; // answers when it was first seen going
    uint64_t uiLastAbove = 0;               // answers when it was last seen above the goal
    bool bAnswered = true;
    uint64_t uiNowKiB = WaitResidentAtMost(uiGoalKiB, [&] {
        uint64_t uiKiB = ResidentKiB(Srv().Pid());
        if (uiKiB < m_uiPeakKiB - (m_uiPeakKiB - uiGoalKiB) / 10 && uiFirstBelowPeak == UINT64_MAX)
            uiFirstBelowPeak = uiAnswers;
        if (uiKiB > uiGoalKiB)
            uiLastAbove = uiAnswers;
        uiLazyKiB = std::max(uiLazyKiB, LazyFreeKiB(Srv().Pid()));
        if (GetParam().eMeanwhile == Meanwhile::kNothing) {
            Pause();
            return;
        }
        for (int i = 0; i < 10 && bAnswered; i++, uiAnswers++)
            bAnswered = psBystander->Call({kNoop}).Op() == kNoop;
    });
    EXPECT_LE(uiNowKiB, uiGoalKiB)
        << "before " << uiBeforeKiB << " KiB, bound " << m_uiPeakKiB << " KiB";
    EXPECT_LT(uiLazyKiB, 1024u) << "KiB freed lazily";
    if (GetParam().eMeanwhile == Meanwhile::kRoundTrips) {
        EXPECT_TRUE(bAnswered);
        EXPECT_GT(uiLastAbove, uiFirstBelowPeak) << "no answer while the memory went back";
    }
    ASSERT_NO_FATAL_FAILURE(CheckKept(*psClient));
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, QubServerFreedBetweenLive,
    ::testing::Values(
        GoesBackCase{"NothingSent", Meanwhile::kNothing, GivesBack::kAllocatorsThread},
        GoesBackCase{"RoundTrips", Meanwhile::kRoundTrips, GivesBack::kAllocatorsThread},
        GoesBackCase{"NothingSentWithoutThreads", Meanwhile::kNothing,
                     GivesBack::kNoThreadsAllowed},
        GoesBackCase{"RoundTripsWithoutThreads", Meanwhile::kRoundTrips,
                     GivesBack::kNoThreadsAllowed},
        GoesBackCase{"NothingSentWithTheThreadOff", Meanwhile::kNothing,
                     GivesBack::kThreadTurnedOff},
        GoesBackCase{"RoundTripsWithTheThreadOff", Meanwhile::kRoundTrips,
                     GivesBack::kThreadTurnedOff},
        GoesBackCase{"NothingSentWithTheThreadRefused", Meanwhile::kNothing,
                     GivesBack::kThreadRefused}),
    [](const ::testing::TestParamInfo<GoesBackCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

// Frees memory and counts the serving thread's wake-ups.
class QubServerServingThread : public QubServerMemory {
protected:
    // Values of 9,000 bytes bound on windows of the peer's own, then bound
    // empty: some 25 MB freed between live ones; returns at the last reply.
    void BindAndFree(Peer &sPeer, unsigned uiWindows = 10)
    {
        std::vector<uint32_t> auiAtoms = InternAtoms(sPeer, kPerWindow, "freed");
        std::vector<Bytes> aabBind, aabFree;
        for (unsigned w = 0; w < uiWindows; w++) {
            unsigned uiWindow = Window(sPeer, CreateWindow(1, 1, 1, 1));
            for (unsigned i = 0; i < kPerWindow; i++) {
                aabBind.push_back(SetProperty(uiWindow, 0, auiAtoms[i], Pattern(uiWindow, i)));
                if (i % kKeepEvery != 0)
                    aabFree.push_back(SetProperty(uiWindow, 0, auiAtoms[i], {}));
            }
        }
        std::atomic<size_t> uiReplies{0};
        ASSERT_TRUE(Pipeline(sPeer, aabBind, uiReplies));
        ASSERT_TRUE(Pipeline(sPeer, aabFree, uiReplies));
    }
    // A server under a MALLOC_CONF of the test's.
    void Restart(const char *pszConf)
    {
        ScopedEnv sConf("MALLOC_CONF", pszConf);
        m_psServer.reset(new Server(Args()));
    }
};

// The serving thread's wake-ups from iFromMs to iToMs after iSinceMs.
uint64_t WakeUpsBetween(pid_t iPid, int64_t iSinceMs, int64_t iFromMs, int64_t iToMs)
{
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::milliseconds(iSinceMs + iFromMs)));
    uint64_t uiBefore = ServingThreadWakeUps(iPid);
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::milliseconds(iSinceMs + iToMs)));
    return ServingThreadWakeUps(iPid) - uiBefore;
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where freed memory does not go back by itself, the log says so, and the
// serving thread does not wake for it after serving.
struct NeverCase {
    const char *pszName;
    const char *pszConf;
    const char *pszLog;
};

void PrintTo(const NeverCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubServerFreedMemoryStays : public QubServerServingThread,
                                  public ::testing::WithParamInterface<NeverCase> {};

// Three bursts, each counted from the moment the serving thread waits after
// it: a chore tended for nothing would wake it once after each.
TEST_P(QubServerFreedMemoryStays, LogSaysSoAndTheServingThreadRests)
{
    Restart(GetParam().pszConf);
    ASSERT_TRUE(Srv().Up());
    EXPECT_NE(Srv().Log().find(GetParam().pszLog), std::string::npos) << Srv().Log();
    auto psClient = Client(0);
    uint64_t uiWakeUps = 0;
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_NO_FATAL_FAILURE(BindAndFree(*psClient, 2));
        ASSERT_TRUE(ServingThreadWaits(Srv().Pid()));
        uiWakeUps += WakeUpsBetween(Srv().Pid(), SteadyMs(), 0, 1000);
    }
    EXPECT_LE(uiWakeUps, 1u) << "in the 3 s after three bursts";
}

INSTANTIATE_TEST_SUITE_P(
    Confs, QubServerFreedMemoryStays,
    ::testing::Values(
        NeverCase{"NeverGoesBack", "background_thread:false,dirty_decay_ms:-1",
                  "qub_server: freed memory never goes back to the system (the allocator's "
                  "dirty_decay_ms is -1)"},
        NeverCase{"GoesBackWhenTheSystemRunsShort",
                  "background_thread:false,dirty_decay_ms:0,muzzy_decay_ms:-1",
                  "qub_server: freed memory goes back to the system only when it runs short "
                  "(the allocator's muzzy_decay_ms is -1)"}),
    [](const ::testing::TestParamInfo<NeverCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

// What the log says of the decay times: freed memory that may stay past the
// serving thread's last look, without the allocator's thread (both decay
// times count), and decay times of MALLOC_CONF's own, which hold under a
// memory limit too; nothing of either for the server's own.
struct DecayLogCase {
    const char *pszName;
    const char *pszConf;
    const char *pszSays; // "" for neither
};

void PrintTo(const DecayLogCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubServerDecayLog : public QubServerServingThread,
                          public ::testing::WithParamInterface<DecayLogCase> {};

TEST_P(QubServerDecayLog, SaysWhatTheDecayTimesDo)
{
    const char kPast[] = "qub_server: freed memory that has not gone back 30 s after the last "
                         "request stays until the next";
    const char kOwn[] = "qub_server: freed memory is kept as MALLOC_CONF's decay times say";
    Restart(GetParam().pszConf);
    ASSERT_TRUE(Srv().Up());
    std::string sLog = Srv().Log();
    if (sLog.find("background thread did not start") != std::string::npos)
        GTEST_SKIP() << "the allocator's thread does not start here";
    const std::string sSays = GetParam().pszSays;
    if (sSays.empty()) {
        EXPECT_EQ(sLog.find(kPast), std::string::npos) << sLog;
        EXPECT_EQ(sLog.find(kOwn), std::string::npos) << sLog;
    } else {
        EXPECT_NE(sLog.find(sSays), std::string::npos) << sLog;
        EXPECT_EQ(CountOf(sLog, "qub_server: freed memory"), 1u) << sLog;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Confs, QubServerDecayLog,
    ::testing::Values(
        DecayLogCase{"Own", nullptr, ""},
        DecayLogCase{"OwnWithoutTheThread", "background_thread:false", ""},
        DecayLogCase{"BothAddUpPastTheLastLook",
                     "background_thread:false,dirty_decay_ms:20000,muzzy_decay_ms:15000",
                     "qub_server: freed memory that has not gone back 30 s after the last "
                     "request stays until the next (the allocator's decay times add up to "
                     "35000 ms)"},
        DecayLogCase{"LongWithTheThread", "dirty_decay_ms:60000",
                     "qub_server: freed memory is kept as MALLOC_CONF's decay times say, under "
                     "a memory limit too (dirty_decay_ms 60000, muzzy_decay_ms 0)"}),
    [](const ::testing::TestParamInfo<DecayLogCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

// Without the allocator's thread, the serving thread wakes ten times a
// second to give back while anything lies freed, and rests 30 s after the
// last request whatever is left: here everything, under a decay of ten
// minutes.
TEST_F(QubServerServingThread, GivesBackAtItsPaceUntilThirtySecondsAfterTheLastRequest)
{
    Restart("background_thread:false,dirty_decay_ms:600000");
    ASSERT_TRUE(Srv().Up());
    EXPECT_NE(Srv().Log().find("qub_server: freed memory that has not gone back 30 s after the "
                               "last request stays until the next (the allocator's decay times "
                               "add up to 600000 ms)"),
              std::string::npos)
        << Srv().Log();
    auto psClient = Client(0);
    ASSERT_NO_FATAL_FAILURE(BindAndFree(*psClient));
    int64_t iLastMs = SteadyMs();
    uint64_t uiServing = WakeUpsBetween(Srv().Pid(), iLastMs, 500, 2500);
    EXPECT_GE(uiServing, 10u) << "in 2 s";
    EXPECT_LE(uiServing, 40u) << "in 2 s";
    EXPECT_LE(WakeUpsBetween(Srv().Pid(), iLastMs, 31000, 33000), 2u) << "in 2 s";
}

// Under a memory limit that the live data fits, memory freed between live
// values never costs the server its life: a client that binds large values
// 2 s after another's values were freed gets its memory, and every client
// keeps its own. (Kept as it was freed, that memory is as good as live to
// the kernel, and the server is killed.)
TEST_F(QubServerMemory, FreedMemoryMakesRoomUnderAMemoryLimit)
{
    const uint64_t kLimit = uint64_t(384) << 20;
    const unsigned kBetween = 4096, kLarge = 3584; // 2 x 80 MiB, then 238 MiB
    const size_t kSmallBytes = 16384, kLargeBytes = 65535;
    mftest::MemoryCgroup sGroup("qub-test-" + std::to_string(getpid()), kLimit);
    if (!sGroup.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    ASSERT_TRUE(sGroup.Add(Srv().Pid()));

    auto psKeeper = Client(0), psFreer = Client(0), psLarge = Client(0);
    unsigned uiKept = Window(*psKeeper), uiFreed = Window(*psFreer), uiLarge = Window(*psLarge);
    std::vector<uint32_t> auiAtoms = InternAtoms(*psKeeper, kBetween, "limit");
    auto fnValue = [kSmallBytes](unsigned i) {
        Bytes ab(kSmallBytes);
        for (size_t j = 0; j < ab.size(); j++)
            ab[j] = static_cast<uint8_t>(i * 13 + j);
        return ab;
    };
    // Each of the freer's values between two of the keeper's in the heap.
    for (unsigned i = 0; i < kBetween; i++) {
        ASSERT_EQ(psKeeper->Call(SetProperty(uiKept, 0, auiAtoms[i], fnValue(i))).Op(),
                  kSetProperty);
        ASSERT_EQ(psFreer->Call(SetProperty(uiFreed, 0, auiAtoms[i], fnValue(i))).Op(),
                  kSetProperty);
    }
    std::vector<Bytes> aabFree, aabLarge;
    for (unsigned i = 0; i < kBetween; i++)
        aabFree.push_back(SetProperty(uiFreed, 0, auiAtoms[i], {}));
    std::vector<uint32_t> auiLarge = InternAtoms(*psLarge, kLarge, "large");
    for (unsigned i = 0; i < kLarge; i++)
        aabLarge.push_back(SetProperty(uiLarge, 0, auiLarge[i], Bytes(kLargeBytes, 0x4c)));
    std::atomic<size_t> uiReplies{0};
    ASSERT_TRUE(Pipeline(*psFreer, aabFree, uiReplies));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the pause is the case
    EXPECT_TRUE(Pipeline(*psLarge, aabLarge, uiReplies)) << "the large values' client lost";

    EXPECT_EQ(sGroup.OomKills(), 0u) << "killed for want of memory";
    ASSERT_EQ(psKeeper->Call({kNoop}).Op(), kNoop) << "the server has gone";
    for (unsigned i = 0; i < kBetween; i++) {
        Message s = psKeeper->Call(ReadProperty(uiKept, 0, auiAtoms[i], 0, kSmallBytes));
        ASSERT_EQ(s.Op(), kReadProperty);
        ASSERT_EQ(Bytes(s.ab.begin() + 3, s.ab.end()), fnValue(i)) << "value " << i;
    }
}

// ---- under a memory limit ------------------------------------------------------

// A process beside the server, in a cgroup, that takes memory as fast as it
// can (in huge pages where bHuge, else a page fault at a time) and holds it
// until the test lets it go.
class Neighbour {
public:
    Neighbour(const mftest::MemoryCgroup &sGroup, uint64_t uiBytes, bool bHuge = true)
    {
        int aiPipe[2], aiHold[2];
        if (pipe(aiPipe) != 0)
            return;
        if (pipe(aiHold) != 0) {
            close(aiPipe[0]);
            close(aiPipe[1]);
            return;
        }
        std::string sProcs = sGroup.ProcsFile();
        m_iPid = fork();
        if (m_iPid == 0) {
            close(aiPipe[0]);
            close(aiHold[1]);
            int iProcs = open(sProcs.c_str(), O_WRONLY);
            if (iProcs < 0 || write(iProcs, "0\n", 2) != 2)
                _exit(2);
            close(iProcs);
            void *pv =
                mmap(nullptr, uiBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pv == MAP_FAILED)
                _exit(3);
            madvise(pv, uiBytes, bHuge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            memset(pv, 0x4e, uiBytes);
            char c = 1;
            if (write(aiPipe[1], &c, 1) != 1)
                _exit(4);
            // Held until the test closes its end.
            if (read(aiHold[0], &c, 1) < 0)
                _exit(5);
            _exit(0);
        }
        close(aiPipe[1]);
        close(aiHold[0]);
        m_iReport = aiPipe[0];
        m_iHold = aiHold[1];
    }
    ~Neighbour()
    {
        if (m_iHold >= 0)
            close(m_iHold);
        if (m_iReport >= 0)
            close(m_iReport);
        if (m_iPid > 0)
            waitpid(m_iPid, nullptr, 0);
    }
    // Whether it has all its memory (false: it was killed, or failed).
    bool Took()
    {
        char c = 0;
        struct pollfd sPoll = {m_iReport, POLLIN, 0};
        return m_iReport >= 0 && poll(&sPoll, 1, mftest::kHangNetMs) == 1 &&
               read(m_iReport, &c, 1) == 1;
    }

private:
    pid_t m_iPid = -1;
    int m_iReport = -1, m_iHold = -1;
};

// Values of kSmallBytes, of a keeper's and a freer's in turn, so that each
// of the freer's lies between two of the keeper's in the heap.
class QubServerUnderALimit : public QubServerMemory {
protected:
    static const unsigned kBetween = 4096; // 64 MiB each
    static const size_t kSmallBytes = 16384;
    static Bytes Value(unsigned i)
    {
        Bytes ab(kSmallBytes);
        for (size_t j = 0; j < ab.size(); j++)
            ab[j] = static_cast<uint8_t>(i * 13 + j);
        return ab;
    }
    // The server, started in the cgroup; says what its log says of freed
    // memory there.
    void StartIn(const mftest::MemoryCgroup &sGroup)
    {
        m_psServer.reset(new Server(Args(), sGroup.ProcsFile()));
        ASSERT_TRUE(Srv().Up());
        EXPECT_NE(Srv().Log().find(kLazily), std::string::npos) << Srv().Log();
    }
    void BindBetween()
    {
        m_psKeeper = Client(0);
        m_psFreer = Client(0);
        m_uiKept = Window(*m_psKeeper);
        m_uiFreed = Window(*m_psFreer);
        m_auiAtoms = InternAtoms(*m_psKeeper, kBetween, "between");
        for (unsigned i = 0; i < kBetween; i++) {
            ASSERT_EQ(m_psKeeper->Call(SetProperty(m_uiKept, 0, m_auiAtoms[i], Value(i))).Op(),
                      kSetProperty);
            ASSERT_EQ(m_psFreer->Call(SetProperty(m_uiFreed, 0, m_auiAtoms[i], Value(i))).Op(),
                      kSetProperty);
        }
    }
    void FreeBetween()
    {
        std::vector<Bytes> aabFree;
        for (unsigned i = 0; i < kBetween; i++)
            aabFree.push_back(SetProperty(m_uiFreed, 0, m_auiAtoms[i], {}));
        std::atomic<size_t> uiReplies{0};
        ASSERT_TRUE(Pipeline(*m_psFreer, aabFree, uiReplies));
    }
    void CheckKept()
    {
        for (unsigned i = 0; i < kBetween; i++) {
            Message s = m_psKeeper->Call(ReadProperty(m_uiKept, 0, m_auiAtoms[i], 0, kSmallBytes));
            ASSERT_EQ(s.Op(), kReadProperty) << "the server has gone";
            ASSERT_EQ(Bytes(s.ab.begin() + 3, s.ab.end()), Value(i)) << "value " << i;
        }
    }
    std::unique_ptr<Peer> m_psKeeper, m_psFreer;
    unsigned m_uiKept = 0, m_uiFreed = 0;
    std::vector<uint32_t> m_auiAtoms;
};

// Where the limit is: on the server's own cgroup, or only on one above it
// that the neighbour shares (the server's and the neighbour's cgroups side
// by side inside it).
enum class LimitOn { kOwnCgroup, kParent };

// When the neighbour comes: once the server says it has handed what it
// freed to the kernel, or right after the free, taking its memory a page
// fault at a time (it needs what was freed about half a second later here,
// and the server hands it over within a few tenths of a second: along a
// decay of a second it would not).
enum class Comes { kAfterTheHandOver, kRightAfterTheFree };

struct NeighbourCase {
    const char *pszName;
    LimitOn eWhere;
    Comes eWhen;
};

void PrintTo(const NeighbourCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubServerNeighbour : public QubServerUnderALimit,
                           public ::testing::WithParamInterface<NeighbourCase> {};

// A neighbour that takes, all at once, what the live data leaves under the
// limit, right after memory was freed between live values: the kernel takes
// the freed pages back, and kills nobody. (Kept as it was freed, that
// memory is as good as live to the kernel, which kills the largest process
// of the cgroup: the server.)
TEST_P(QubServerNeighbour, TakesWhatWasFreedWithoutAKill)
{
    const uint64_t kLimit = uint64_t(384) << 20, kMargin = uint64_t(48) << 20;
    const std::string sName = "qub-test-" + std::to_string(getpid());
    mftest::MemoryCgroup sTop(sName, kLimit);
    if (!sTop.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    std::unique_ptr<mftest::MemoryCgroup> psServers, psOthers;
    if (GetParam().eWhere == LimitOn::kParent) {
        psServers.reset(new mftest::MemoryCgroup("server", 0, &sTop));
        psOthers.reset(new mftest::MemoryCgroup("other", 0, &sTop));
        ASSERT_TRUE(psServers->Made() && psOthers->Made());
    }
    ASSERT_NO_FATAL_FAILURE(StartIn(psServers ? *psServers : sTop));
    ASSERT_NO_FATAL_FAILURE(BindBetween());
    uint64_t uiPeak = ResidentKiB(Srv().Pid()) << 10;
    ASSERT_NO_FATAL_FAILURE(FreeBetween());
    uint64_t uiFreed = uint64_t(kBetween) * kSmallBytes;
    bool bRightAfter = GetParam().eWhen == Comes::kRightAfterTheFree;
    if (!bRightAfter) {
        // Handed to the kernel, most of it (it says which pages it may take).
        int64_t iEnd = NowMs() + mftest::kHangNetMs;
        while ((LazyFreeKiB(Srv().Pid()) << 10) < uiFreed * 9 / 10 && NowMs() < iEnd)
            Pause();
        ASSERT_GE(LazyFreeKiB(Srv().Pid()) << 10, uiFreed * 9 / 10) << "bytes freed lazily";
    }

    uint64_t uiLive = uiPeak - uiFreed;
    ASSERT_GT(kLimit, uiLive + kMargin);
    Neighbour sNeighbour(psOthers ? *psOthers : sTop, kLimit - uiLive - kMargin, !bRightAfter);
    EXPECT_TRUE(sNeighbour.Took()) << "the neighbour did not get its memory";
    EXPECT_EQ(sTop.OomKills(), 0u) << "killed for want of memory";
    ASSERT_EQ(m_psKeeper->Call({kNoop}).Op(), kNoop) << "the server has gone";
    ASSERT_NO_FATAL_FAILURE(CheckKept());
}

INSTANTIATE_TEST_SUITE_P(Limits, QubServerNeighbour,
                         ::testing::Values(NeighbourCase{"OnItsOwnCgroup", LimitOn::kOwnCgroup,
                                                         Comes::kAfterTheHandOver},
                                           NeighbourCase{"OnAParentOnly", LimitOn::kParent,
                                                         Comes::kAfterTheHandOver},
                                           NeighbourCase{"RightAfterTheFree", LimitOn::kOwnCgroup,
                                                         Comes::kRightAfterTheFree}),
                         [](const ::testing::TestParamInfo<NeighbourCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// How a limit arrives or goes: written to the server's own cgroup (the
// server is told at once), or the server moved into or out of a limited
// cgroup (seen at its next look, once a second while it keeps freed
// memory).
enum class Change { kWritten, kMoved };

struct ChangeCase {
    const char *pszName;
    Change eHow;
};

void PrintTo(const ChangeCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubServerLimitChanges : public QubServerUnderALimit,
                              public ::testing::WithParamInterface<ChangeCase> {
protected:
    static const uint64_t kLimit = uint64_t(384) << 20;
    static const uint64_t kFreed = uint64_t(kBetween) * kSmallBytes;
    // Waits until the log says sText and the pages handed over lazily are
    // at least (bAtLeast), or at most, uiBytes.
    void WaitFor(const char *pszText, bool bAtLeast, uint64_t uiBytes)
    {
        auto fnThere = [&] {
            uint64_t uiLazy = LazyFreeKiB(Srv().Pid()) << 10;
            return Srv().Log().find(pszText) != std::string::npos &&
                   (bAtLeast ? uiLazy >= uiBytes : uiLazy <= uiBytes);
        };
        int64_t iEnd = NowMs() + mftest::kHangNetMs;
        while (!fnThere() && NowMs() < iEnd)
            Pause();
        EXPECT_NE(Srv().Log().find(pszText), std::string::npos) << Srv().Log();
        uint64_t uiLazy = LazyFreeKiB(Srv().Pid()) << 10;
        if (bAtLeast)
            EXPECT_GE(uiLazy, uiBytes) << "bytes handed over lazily";
        else
            EXPECT_LE(uiLazy, uiBytes) << "bytes handed over lazily";
    }
};

// A limit that arrives while the server keeps memory freed between live
// values, and no request comes: the server hands that memory to the
// kernel lazily.
TEST_P(QubServerLimitChanges, ArrivingWhileIdle)
{
    mftest::MemoryCgroup sTop("qub-test-" + std::to_string(getpid()), 0);
    if (!sTop.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    mftest::MemoryCgroup sOwn("server", 0, &sTop), sLimited("limited", kLimit, &sTop);
    ASSERT_TRUE(sOwn.Made() && sLimited.Made());
    m_psServer.reset(new Server(Args(), sOwn.ProcsFile()));
    ASSERT_TRUE(Srv().Up());
    ASSERT_NO_FATAL_FAILURE(BindBetween());
    ASSERT_NO_FATAL_FAILURE(FreeBetween());
    EXPECT_EQ(Srv().Log().find(kLazily), std::string::npos) << Srv().Log();
    EXPECT_LT(LazyFreeKiB(Srv().Pid()) << 10, kFreed / 10) << "handed over with no limit";
    if (GetParam().eHow == Change::kWritten)
        ASSERT_TRUE(sOwn.SetLimit(kLimit));
    else
        ASSERT_TRUE(sLimited.Add(Srv().Pid()));
    WaitFor(kLazily, true, kFreed * 9 / 10);
    ASSERT_NO_FATAL_FAILURE(CheckKept());
}

// A limit that goes while the server keeps pages handed over lazily, and
// no request comes: they go back to the system as outside a limit.
TEST_P(QubServerLimitChanges, GoingWhileIdle)
{
    mftest::MemoryCgroup sTop("qub-test-" + std::to_string(getpid()), 0);
    if (!sTop.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    mftest::MemoryCgroup sOwn("server", kLimit, &sTop), sFree("free", 0, &sTop);
    ASSERT_TRUE(sOwn.Made() && sFree.Made());
    ASSERT_NO_FATAL_FAILURE(StartIn(sOwn));
    ASSERT_NO_FATAL_FAILURE(BindBetween());
    ASSERT_NO_FATAL_FAILURE(FreeBetween());
    WaitFor(kLazily, true, kFreed * 9 / 10);
    if (GetParam().eHow == Change::kWritten)
        ASSERT_TRUE(sOwn.SetLimit(0));
    else
        ASSERT_TRUE(sFree.Add(Srv().Pid()));
    WaitFor("qub_server: freed memory goes back to the system as before", false, kFreed / 10);
    ASSERT_NO_FATAL_FAILURE(CheckKept());
}

INSTANTIATE_TEST_SUITE_P(Ways, QubServerLimitChanges,
                         ::testing::Values(ChangeCase{"Written", Change::kWritten},
                                           ChangeCase{"Moved", Change::kMoved}),
                         [](const ::testing::TestParamInfo<ChangeCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// A cgroup that page cache fills to its limit is no nearer its limit for
// the server, which the kernel can take that cache back from: writers of
// the longest requests, back to back and in bursts a second apart, take the
// pages the writes before them freed, as anywhere.
TEST_F(QubServerUnderALimit, PageCacheChangesNothing)
{
    const uint64_t kLimit = uint64_t(256) << 20, kFile = uint64_t(320) << 20;
    mftest::MemoryCgroup sGroup("qub-test-" + std::to_string(getpid()), kLimit);
    if (!sGroup.Made())
        GTEST_SKIP() << "no memory cgroup can be made here (root and a memory controller)";
    std::string sDir = mftest::MakePrivateDir("qubcache");
    ASSERT_FALSE(sDir.empty());
    std::string sFile = sDir + "/cache";
    // The cache stays while its file does.
    std::unique_ptr<void, std::function<void(void *)>> psRemove(&sFile, [&](void *) {
        unlink(sFile.c_str());
        rmdir(sDir.c_str());
    });
    struct statfs sFS;
    ASSERT_EQ(statfs(sDir.c_str(), &sFS), 0);
    if (sFS.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << sDir << " is in memory: its files are no page cache";
    {
        int iFD = open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(iFD, 0);
        std::vector<char> ac(1 << 20, 'c');
        for (uint64_t ui = 0; ui < kFile; ui += ac.size())
            ASSERT_EQ(write(iFD, ac.data(), ac.size()), ssize_t(ac.size()));
        fsync(iFD);
        posix_fadvise(iFD, 0, 0, POSIX_FADV_DONTNEED);
        close(iFD);
    }
    // Read into the cgroup's cache by a process in it.
    pid_t iReader = fork();
    if (iReader == 0) {
        int iProcs = open(sGroup.ProcsFile().c_str(), O_WRONLY);
        if (iProcs < 0 || write(iProcs, "0\n", 2) != 2)
            _exit(2);
        int iFD = open(sFile.c_str(), O_RDONLY);
        std::vector<char> ac(1 << 20);
        while (iFD >= 0 && read(iFD, ac.data(), ac.size()) > 0) {
        }
        _exit(iFD >= 0 ? 0 : 3);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(iReader, &iStatus, 0), iReader);
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    if (sGroup.Cache() < kLimit / 2)
        GTEST_SKIP() << "the page cache did not fill the cgroup (" << sGroup.Cache() << " bytes)";

    ASSERT_NO_FATAL_FAILURE(StartIn(sGroup));
    LongWriters sWriters([this] { return Client(0); }, 4);
    ASSERT_TRUE(sWriters.WriteAll(10));
    uint64_t uiFaults = MinorFaults(Srv().Pid());
    ASSERT_TRUE(sWriters.WriteAll(400));
    for (unsigned i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the pause is the case
        ASSERT_TRUE(sWriters.WriteAll(10));
    }
    uint64_t uiWrites = uint64_t(sWriters.Count()) * (400 + 3 * 10);
    double fPerWrite = double(MinorFaults(Srv().Pid()) - uiFaults) / double(uiWrites);
    EXPECT_LT(fPerWrite, 2.0) << "pages faulted in for each write of 16";
}

} // namespace
} // namespace qubsrv
