// The memory of a burst goes back once it is over: clients that each write
// the longest request to a window of their own, then leave, leave the
// server's resident memory near where it was before them.

#include <chrono>
#include <thread>

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
uint64_t ResidentKiB(pid_t iPid)
{
    std::string sStatus = ReadFile("/proc/" + std::to_string(iPid) + "/status");
    size_t uiAt = sStatus.find("VmRSS:");
    if (uiAt == std::string::npos)
        return 0;
    return strtoull(sStatus.c_str() + uiAt + 6, nullptr, 10);
}

class QubServerBurstMemory : public ServerTest {
protected:
    std::vector<std::string> Args() const override { return {"-nocomp", "-quiet"}; }
};

TEST_F(QubServerBurstMemory, GoesBackOnceTheClientsHaveGone)
{
    if (kAddressSanitized || kThreadSanitized)
        GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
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

    // The server sees them go, goes quiet and gives back what it freed.
    uint64_t uiNowKiB = uiPeakKiB;
    int64_t iEnd = NowMs() + mftest::kHangNetMs;
    while ((uiNowKiB = ResidentKiB(Srv().Pid())) > uiBeforeKiB + kLeftKiB && NowMs() < iEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(uiNowKiB, uiBeforeKiB + kLeftKiB)
        << "before " << uiBeforeKiB << " KiB, after the writes " << uiPeakKiB << " KiB";
}

} // namespace
} // namespace qubsrv
