// Windows and clients that come and go while the server composes: nothing
// of theirs stays behind, and the threads agree.

#include <fstream>
#include <thread>

#include "qubpm_fixture.h"

namespace qubpm {
namespace {

// What the server process holds: descriptors, mappings of GPU memory and
// resident memory in KiB.
struct Holdings {
    size_t uiFDs = 0, uiMappings = 0, uiRssKiB = 0;
};

Holdings Measure(pid_t iPid)
{
    Holdings s;
    s.uiFDs = qubsrv::CountFDs(iPid);
    std::ifstream sMaps("/proc/" + std::to_string(iPid) + "/maps");
    for (std::string sLine; std::getline(sMaps, sLine);)
        if (sLine.find("zelsrv") != std::string::npos)
            s.uiMappings++;
    std::ifstream sStatus("/proc/" + std::to_string(iPid) + "/status");
    for (std::string sLine; std::getline(sStatus, sLine);)
        if (sLine.compare(0, 6, "VmRSS:") == 0)
            s.uiRssKiB = std::stoul(sLine.substr(6));
    return s;
}

class QubPmLifecycle : public ComposingServerTest {
protected:
    // Creates, paints, shows, resizes and destroys one window.
    void Round(Peer &sPeer, int i)
    {
        unsigned uiWindow = Window(sPeer, 64 + 8 * (i % 3), 48, 10 * (i % 5), 20);
        ASSERT_NE(uiWindow, 0u);
        Paint(sPeer, uiWindow, 0, 0x102030u * static_cast<unsigned>(i % 7));
        ASSERT_TRUE(Blit(sPeer, uiWindow));
        ASSERT_TRUE(Set(sPeer, uiWindow, 0, "size", qubsrv::Size4(40 + (i % 4), 40)));
        SetCurrent(sPeer, uiWindow, 1);
        ASSERT_TRUE(Blit(sPeer, uiWindow));
        ASSERT_EQ(sPeer.Call(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiWindow)).Op(),
                  qubsrv::kDestroyWindow);
        ASSERT_TRUE(Blit(sPeer, 0));
    }
    // Waits for the buffers of the last frame to be given back.
    Holdings Settled(size_t uiFDs, size_t uiMappings)
    {
        Holdings s;
        int64_t iEnd = qubsrv::NowMs() + 3000;
        do {
            s = Measure(Srv().Pid());
            if (s.uiFDs <= uiFDs && s.uiMappings <= uiMappings)
                break;
            usleep(10000);
        } while (qubsrv::NowMs() < iEnd);
        return s;
    }
};

TEST_F(QubPmLifecycle, MemoryAndDescriptorsFlatWhileWindowsComeAndGo)
{
    auto psPeer = Client();
    for (int i = 0; i < 5; i++)
        ASSERT_NO_FATAL_FAILURE(Round(*psPeer, i));
    Holdings sBefore = Settled(0, 0);
    for (int i = 5; i < 65; i++)
        ASSERT_NO_FATAL_FAILURE(Round(*psPeer, i));
    Holdings sAfter = Settled(sBefore.uiFDs, sBefore.uiMappings);
    EXPECT_EQ(sAfter.uiFDs, sBefore.uiFDs);
    EXPECT_EQ(sAfter.uiMappings, sBefore.uiMappings);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sixty rounds of 2 x 12 KiB buffers that stayed would show; allocator
    // noise stays well under it. (A sanitizer's quarantine keeps freed
    // memory resident for a while.)
    EXPECT_LT(sAfter.uiRssKiB, sBefore.uiRssKiB + 1024)
        << sBefore.uiRssKiB << " KiB before, " << sAfter.uiRssKiB << " KiB after";
#endif
}

// Clients that paint, restack, lock, resize and leave at once, while the
// compositor composes continuously and a pointer presses and drags.
class QubPmServerThreads : public QubPmLifecycle {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sPipes.Make({"rel"}));
        QubPmLifecycle::SetUp();
    }
    std::vector<std::string> Args() const override { return {"-continuous", "-quiet"}; }
    std::string InputDevices() const override { return "rel:" + m_sPipes.Path("rel"); }
    PipeFolder m_sPipes;
};

TEST_F(QubPmServerThreads, ClientsComeAndGoWhileComposing)
{
    std::atomic<bool> bStop{false};
    // The pointer sweeps over the windows with the button down now and then.
    std::thread sPointer([&] {
        int iFD = open(m_sPipes.Path("rel").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        for (int i = 0; iFD >= 0 && !bStop; i++) {
            struct input_event as[3] = {};
            as[0].type = EV_REL;
            as[0].code = REL_X;
            as[0].value = (i / 20) % 2 ? -7 : 7;
            as[1].type = EV_REL;
            as[1].code = REL_Y;
            as[1].value = (i / 15) % 2 ? -5 : 5;
            as[2].type = EV_KEY;
            as[2].code = BTN_LEFT;
            as[2].value = (i / 10) % 2;
            if (write(iFD, as, sizeof(as)) < 0)
                usleep(1000);
            usleep(2000);
        }
        if (iFD >= 0)
            close(iFD);
    });
    auto psWM = Client(3);
    std::vector<std::thread> asClients;
    for (int t = 0; t < 4; t++) {
        asClients.emplace_back([&, t] {
            for (int i = 0; i < 12; i++) {
                Peer sPeer(Srv());
                Bytes abAuth = Srv().Cookie();
                if (sPeer.Call(qubsrv::Announce(1, abAuth)).Op() != qubsrv::kAnnounce)
                    return;
                Message s = sPeer.Call(qubsrv::CreateWindow(120, 90, 1, 2, static_cast<uint8_t>(i % 4),
                                                            0, 40 * t, 30 * (i % 5)));
                if (s.ab.size() != 3)
                    continue;
                unsigned uiWindow = qubsrv::Get16(s.ab, 1);
                sPeer.Call(qubsrv::SetProperty(uiWindow, 0, Atom(sPeer, "zorder"),
                                               {static_cast<uint8_t>(i), 0}));
                sPeer.Call(qubsrv::WindowRequest(qubsrv::kLockBuffer, uiWindow));
                sPeer.Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow));
                if (i % 3 == 0)
                    sPeer.Call(qubsrv::SetProperty(uiWindow, 0, Atom(sPeer, "size"),
                                                   qubsrv::Size4(60 + i, 50)));
                sPeer.Call(qubsrv::SetProperty(uiWindow, 1, Atom(sPeer, "current_buffer"),
                                               {static_cast<uint8_t>(i % 3)}));
                sPeer.Call(qubsrv::SetProperty(uiWindow, 0, Atom(sPeer, "visibility"),
                                               {static_cast<uint8_t>(i % 2)}));
                if (i % 2 == 0)
                    sPeer.Call(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiWindow));
                usleep(3000);
            }  // leaving closes the rest
        });
    }
    for (auto &s : asClients)
        s.join();
    bStop = true;
    sPointer.join();
    psWM->Drain();
    unsigned uiFrames = Screen().Frames();
    EXPECT_TRUE(Screen().WaitFrames(uiFrames + 2));
    EXPECT_TRUE(Srv().Alive());
}

}  // namespace
}  // namespace qubpm
