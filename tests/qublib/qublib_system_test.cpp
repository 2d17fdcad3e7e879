// Several processes on one server: a window manager built on the library, an
// application that draws into its buffers, and a raw peer that checks what
// the server holds.
#include "qublib_fixture.h"

#include <sys/mman.h>

#include <sstream>

namespace qubtest {
namespace {

// Runs a window manager and an application as child processes against a fresh server, once for
// each set of manager flags, and compares what the parties see. The manager prints the events it
// receives; Events turns that text into records of the four printed numbers, and Has looks for an
// exact record among them. The manager has to be ready before the application starts, so that it
// is listening when the windows are created. A raw peer then reads properties and pixels from the
// server while the application still lives, and the kill comes last.
struct SeenEvent {
    unsigned uiType, uiClient, uiWindow, uiData;
};

// Parses the whole output from its start on each call, so a later call returns the earlier events
// again, in the order printed. A line that does not yield all four numbers, such as ready=1, is
// skipped.
std::vector<SeenEvent> Events(const std::string &sOut)
{
    std::vector<SeenEvent> as;
    std::istringstream sLines(sOut);
    std::string sLine;
    while (std::getline(sLines, sLine)) {
        SeenEvent s;
        if (sscanf(sLine.c_str(), "event type=%u client=%u window=%u data=%u", &s.uiType,
                   &s.uiClient, &s.uiWindow, &s.uiData) == 4)
            as.push_back(s);
    }
    return as;
}

bool Has(const std::vector<SeenEvent> &as, unsigned uiType, unsigned uiClient, unsigned uiWindow,
         unsigned uiData)
{
    for (const SeenEvent &s : as)
        if (s.uiType == uiType && s.uiClient == uiClient && s.uiWindow == uiWindow &&
            s.uiData == uiData)
            return true;
    return false;
}

using QublibSystem = LibTest;

TEST_F(QublibSystem, ManagerApplicationAndRawPeer)
{
    // The two flag values differ in their lowest bit, and the manager is expected to hear of
    // current_buffer with 3 but not with 2. With either value it must hear of fps.
    const struct {
        int iFlags;
        bool bSeesRestricted;
    } asManagers[] = {{3, true}, {2, false}};
    for (const auto &sCase : asManagers) {
        SCOPED_TRACE("manager flags " + std::to_string(sCase.iFlags));
        // The children are locals of the loop body, so those of the first case are gone before
        // reset replaces the server they used.
        m_psServer.reset(new Server({"-nocomp"}));
        ASSERT_TRUE(Srv().Up());
        Child sManager(Srv(), {"manager", std::to_string(sCase.iFlags)});
        ASSERT_TRUE(sManager.WaitOut("ready=1")) << sManager.Report();
        unsigned uiCurrentAtom = std::stoul(sManager.Value("current_buffer"));
        unsigned uiFPSAtom = std::stoul(sManager.Value("fps"));

        Child sApp(Srv(), {"app"});
        ASSERT_TRUE(sApp.WaitOut("ready=1", 1, 3 * kTimeoutMs)) << sApp.Report();
        unsigned uiWindow = std::stoul(sApp.Value("window"));
        unsigned uiSecond = std::stoul(sApp.Value("window2"));
        ASSERT_NE(uiSecond, 0u);
        EXPECT_EQ(sApp.Value("nbuffers"), "2");

        // The manager heard of the window from the app's client, then of its
        // properties with the same sender.
        ASSERT_TRUE(sManager.WaitOut("window=" + std::to_string(uiSecond) + " "))
            << sManager.Report();
        // A snapshot, taken once the manager has printed a line about the second window. The space
        // that ends the awaited text keeps window 1 from matching window 12.
        std::vector<SeenEvent> asEvents = Events(sManager.Out());
        unsigned uiAppClient = 0;
        for (const SeenEvent &s : asEvents)
            if (s.uiType == QUB_EVENT_CREATE_NOTIFY && s.uiWindow == uiWindow)
                uiAppClient = s.uiClient;
        ASSERT_NE(uiAppClient, 0u) << sManager.Report();
        EXPECT_TRUE(Has(asEvents, QUB_EVENT_CREATE_NOTIFY, uiAppClient, uiSecond, 0));
        EXPECT_TRUE(Has(asEvents, QUB_EVENT_PROPERTY_NOTIFY, uiAppClient, uiWindow, uiFPSAtom))
            << sManager.Report();
        // The peer reads current_buffer in namespace 1 below, but fps in namespace 0. Comparing
        // with the flag checks both directions: with flags 2 the test fails if the event does
        // arrive.
        EXPECT_EQ(Has(asEvents, QUB_EVENT_PROPERTY_NOTIFY, uiAppClient, uiWindow, uiCurrentAtom),
                  sCase.bSeesRestricted)
            << sManager.Report();

        // A privileged raw peer finds the pattern in each buffer, the chosen
        // buffer and the published rate.
        auto psPeer = RawPeer(1);
        Message s = psPeer->Call(qubsrv::ReadProperty(uiWindow, 0, PeerAtom(*psPeer, "nbuffers")));
        ASSERT_EQ(s.ab, (Bytes{qubsrv::kReadProperty, 1, 0, 2}));
        for (unsigned i = 0; i < 2; i++) {
            std::string sName = "buffer" + std::to_string(i);
            s = psPeer->Call(qubsrv::ReadProperty(uiWindow, 1, PeerAtom(*psPeer, sName)));
            ASSERT_EQ(s.Op(), qubsrv::kReadProperty);
            ASSERT_GE(s.iFD, 0) << sName;
            // 256 bytes are the first 64 pixels of 4 bytes. The mapping outlives the descriptor,
            // which can therefore be closed at once.
            void *pv = mmap(nullptr, 256, PROT_READ, MAP_SHARED, s.iFD, 0);
            close(s.iFD);
            ASSERT_NE(pv, MAP_FAILED);
            const uint32_t *pui32 = static_cast<const uint32_t *>(pv);
            // The buffer index sits in bits 16 and up and the pixel index below it: pixel 5 of
            // buffer 1 must be 0xa5010005. Swapped buffers would thus show.
            for (unsigned x = 0; x < 64; x++)
                ASSERT_EQ(pui32[x], 0xa5000000u | (i << 16) | x) << sName << " pixel " << x;
            munmap(pv, 256);
        }
        s = psPeer->Call(qubsrv::ReadProperty(uiWindow, 1, PeerAtom(*psPeer, "current_buffer")));
        EXPECT_EQ(s.ab, (Bytes{qubsrv::kReadProperty, 1, 0, 1}));
        s = psPeer->Call(qubsrv::ReadProperty(uiWindow, 0, uiFPSAtom));
        ASSERT_EQ(s.ab.size(), 11u);
        uint64_t ui64Bits = 0;
        // The value follows three header bytes, lowest byte first, so the loop shifts in byte 10
        // first and byte 3 last. The memcpy then keeps the bits as they are, where a cast would
        // convert the integer.
        for (int i = 7; i >= 0; i--)
            ui64Bits = ui64Bits << 8 | s.ab[3 + static_cast<size_t>(i)];
        double dFPS;
        memcpy(&dFPS, &ui64Bits, sizeof(dFPS));
        EXPECT_GT(dFPS, 1.0);
        EXPECT_LT(dFPS, 100.0);

        // The app dies: the manager hears of each of its windows going.
        sApp.Kill(SIGKILL);
        EXPECT_TRUE(KilledBy(sApp.Wait(), SIGKILL));
        EXPECT_TRUE(sManager.WaitOut("event type=2 ", 2)) << sManager.Report();
        asEvents = Events(sManager.Out());
        unsigned uiDestroyed = 0;
        // Counts matching events instead of using Has, so that a window reported twice fails the
        // test as well as one not reported.
        for (const SeenEvent &sEvent : asEvents)
            if (sEvent.uiType == QUB_EVENT_DESTROY_NOTIFY &&
                (sEvent.uiWindow == uiWindow || sEvent.uiWindow == uiSecond))
                uiDestroyed++;
        EXPECT_EQ(uiDestroyed, 2u) << sManager.Report();
        EXPECT_TRUE(sManager.Running());
        ExpectClean(sManager);
        ExpectClean(sApp);
    }
}

}  // namespace
}  // namespace qubtest
