// qub_server composing into the tests' remote framebuffer, and raw clients
// that paint their windows' buffers.
#ifndef QUBPM_FIXTURE_H
#define QUBPM_FIXTURE_H

#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qubpm_remotefb.h"
#include "qubserver_peer.h"

namespace qubpm {

using qubsrv::Bytes;
using qubsrv::Message;
using qubsrv::Peer;
using qubsrv::Server;

const uint32_t kScreenWidth = 320, kScreenHeight = 240;
const uint32_t kBackground = 0x808080;  // the clear colour

// True when each of red, green and blue is within 6 of the wanted colour.
inline bool Near(uint32_t uiGot, uint32_t uiWant)
{
    // Shifts 0, 8 and 16 pick blue, green and red. The top byte is skipped, so 0xff00ff00 read
    // back from a painted buffer matches 0x00ff00.
    for (int iShift = 0; iShift < 24; iShift += 8) {
        int iA = static_cast<int>((uiGot >> iShift) & 0xff);
        int iB = static_cast<int>((uiWant >> iShift) & 0xff);
        // Signed differences are tested both ways, because unsigned ones would wrap: 0x86 against
        // 0x80 passes, 0x87 fails.
        if (iA - iB > 6 || iB - iA > 6)
            return false;
    }
    return true;
}

inline std::string Hex(uint32_t ui)
{
    char ac[16];
    snprintf(ac, sizeof(ac), "%08x", ui);
    return ac;
}

// An input event as a scripted device writes it.
inline struct input_event Ev(unsigned uiType, unsigned uiCode, int iValue)
{
    // Zeroing first leaves the timestamp 0 instead of stack garbage in what is written to the
    // pipe.
    struct input_event s = {};
    s.type = static_cast<__u16>(uiType);
    s.code = static_cast<__u16>(uiCode);
    s.value = iValue;
    return s;
}

// Named pipes in a private temporary folder, gone with the object.
class PipeFolder {
public:
    PipeFolder() = default;
    PipeFolder(const PipeFolder &) = delete;
    PipeFolder &operator=(const PipeFolder &) = delete;
    // The pipes go before the folder, since rmdir refuses one that still has entries.
    ~PipeFolder()
    {
        for (const std::string &sName : m_asNames)
            unlink(Path(sName).c_str());
        if (!m_sDir.empty())
            rmdir(m_sDir.c_str());
    }
    // False when the folder or a pipe could not be made.
    bool Make(std::initializer_list<const char *> apszNames)
    {
        // Call Make once per object: a second call would overwrite the folder's path, and the
        // first folder would stay behind.
        m_sDir = mftest::MakePrivateDir("qubpm-pipes");
        if (m_sDir.empty())
            return false;
        for (const char *psz : apszNames) {
            if (mkfifo(Path(psz).c_str(), 0600) != 0)
                return false;
            // Recorded after mkfifo succeeded, so when a later pipe fails the destructor still
            // removes those already made.
            m_asNames.push_back(psz);
        }
        return true;
    }
    std::string Path(const std::string &sName) const { return m_sDir + "/" + sName; }

private:
    std::string m_sDir;
    std::vector<std::string> m_asNames;
};

// Each test gets its own framebuffer and its own server. SetUp starts them and returns after the
// first composed frame, so tests count frames from 1. The usual path is Client, Window, Paint,
// Blit, then a look at Screen().Pixel. The helpers are synchronous calls on the peer they are
// given, and a failed ASSERT inside one leaves that helper while the test body runs on.
class ComposingServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The framebuffer has to be listening before the server starts and composes into it.
        m_psScreen.reset(new RemoteFramebuffer(kScreenWidth, kScreenHeight));
        ASSERT_TRUE(m_psScreen->Listening());
        // A subclass whose devices are pipes must make them before it calls this SetUp, because
        // their paths are read here.
        std::string sDevices = InputDevices();
        if (sDevices.empty())
            setenv("QUB_INPUT_DEVICES", "", 1);  // no device scan on the test host
        else
            setenv("QUB_INPUT_DEVICES", sDevices.c_str(), 1);
        setenv("LP_NUM_THREADS", "0", 1);
        const int64_t iStarted = qubsrv::NowMs();
        m_psServer.reset(new Server(Args(), false, nullptr, FDLimit()));
        // Taken back once the server has started, so that another server started by the same test
        // does not inherit the device list.
        unsetenv("QUB_INPUT_DEVICES");
        ASSERT_TRUE(m_psServer->Up());
        const bool bFirstFrame = m_psScreen->WaitFrames(1);
        // How long the server took from its start to its first frame.
        RecordProperty("first_frame_ms", std::to_string(qubsrv::NowMs() - iStarted));
        ASSERT_TRUE(bFirstFrame) << m_psServer->Log();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there may be no server yet.
        if (m_psServer) {
            std::string sLog = m_psServer->Log();
            EXPECT_EQ(sLog.find("runtime error"), std::string::npos) << sLog;
            EXPECT_EQ(sLog.find("Sanitizer"), std::string::npos) << sLog;
            EXPECT_TRUE(m_psServer->Alive()) << sLog;
        }
        // The server goes first, while the framebuffer it composes into still exists.
        m_psServer.reset();
        m_psScreen.reset();
    }
    virtual std::vector<std::string> Args() const { return {}; }
    // The server's soft and hard descriptor limit; 0 leaves the test's.
    virtual rlim_t FDLimit() const { return 0; }
    // Entries are kind:path joined by semicolons, as in "rel:/a;key:/b"; an absolute device adds
    // its ranges after the path.
    virtual std::string InputDevices() const { return ""; }

    RemoteFramebuffer &Screen() { return *m_psScreen; }
    Server &Srv() { return *m_psServer; }

    // An announced client: privileged and receiving window-manager events
    // by default.
    std::unique_ptr<Peer> Client(uint8_t ui8Flags = 3)
    {
        std::unique_ptr<Peer> psPeer(new Peer(Srv()));
        EXPECT_EQ(psPeer->Call(qubsrv::AnnounceFor(Srv(), ui8Flags)).Op(), qubsrv::kAnnounce);
        return psPeer;
    }
    uint32_t Atom(Peer &sPeer, const std::string &sName)
    {
        Message s = sPeer.Call(qubsrv::InternAtom(sName));
        EXPECT_EQ(s.Op(), qubsrv::kInternAtom);
        return qubsrv::ReplyAtom(s);
    }
    unsigned Window(Peer &sPeer, unsigned uiWidth, unsigned uiHeight, int iX, int iY,
                    uint8_t ui8Rotation = 0, uint8_t ui8Buffers = 2)
    {
        Message s = sPeer.Call(
            qubsrv::CreateWindow(uiWidth, uiHeight, 1, ui8Buffers, ui8Rotation, 0, iX, iY));
        EXPECT_EQ(s.Op(), qubsrv::kCreateWindow);
        // The reply is the opcode byte and a 16-bit window id at offset 1. A reply of another size
        // gives 0.
        return s.ab.size() == 3 ? qubsrv::Get16(s.ab, 1) : 0;
    }
    bool Set(Peer &sPeer, unsigned uiWindow, uint8_t ui8Namespace, const std::string &sName,
             const Bytes &ab)
    {
        Message s = sPeer.Call(qubsrv::SetProperty(uiWindow, ui8Namespace, Atom(sPeer, sName), ab));
        return s.Op() == qubsrv::kSetProperty;
    }
    Bytes Get(Peer &sPeer, unsigned uiWindow, uint8_t ui8Namespace, const std::string &sName)
    {
        Message s = sPeer.Call(qubsrv::ReadProperty(uiWindow, ui8Namespace, Atom(sPeer, sName)));
        // A reply may carry a descriptor, which the test process would leak if it were not closed
        // here.
        if (s.iFD >= 0)
            close(s.iFD);
        // The value starts at byte 3. An empty value and a failed read both come back as empty
        // Bytes.
        return s.Op() == qubsrv::kReadProperty && s.ab.size() >= 3 ? Bytes(s.ab.begin() + 3, s.ab.end())
                                                                   : Bytes();
    }
    // Fills every pixel of one buffer with 0xffRRGGBB.
    void Paint(Peer &sPeer, unsigned uiWindow, unsigned uiBuffer, uint32_t uiColour)
    {
        // A buffer is reached through its property in namespace 1, whose reply brings a descriptor
        // to map.
        Message s = sPeer.Call(qubsrv::ReadProperty(uiWindow, 1,
                                                    Atom(sPeer, "buffer" + std::to_string(uiBuffer))));
        ASSERT_GE(s.iFD, 0) << "buffer" << uiBuffer;
        struct stat sStat;
        ASSERT_EQ(fstat(s.iFD, &sStat), 0);
        // The size comes from the descriptor, not from the caller, so painting still fits after a
        // resize has made new buffers.
        size_t uiBytes = static_cast<size_t>(sStat.st_size);
        void *pv = mmap(nullptr, uiBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.iFD, 0);
        // The mapping outlives the descriptor, and closing before the check covers a failed mmap
        // too.
        close(s.iFD);
        ASSERT_NE(pv, MAP_FAILED);
        uint32_t *pui32 = static_cast<uint32_t *>(pv);
        for (size_t i = 0; i < uiBytes / 4; i++)
            pui32[i] = 0xff000000u | uiColour;
        munmap(pv, uiBytes);
    }
    void SetCurrent(Peer &sPeer, unsigned uiWindow, uint8_t ui8Index)
    {
        EXPECT_TRUE(Set(sPeer, uiWindow, 1, "current_buffer", {ui8Index}));
    }
    // BLIT and the frame it asks for.
    bool Blit(Peer &sPeer, unsigned uiWindow)
    {
        // Counted before the request, as the frame may arrive before the reply is read. With 4
        // frames so far, this waits for the 5th.
        unsigned uiBefore = Screen().Frames();
        Message s = sPeer.Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow));
        EXPECT_EQ(s.Op(), qubsrv::kBlit);
        return Screen().WaitFrames(uiBefore + 1);
    }
    // Events the peer gets within the time, until one matches.
    bool WaitEvent(Peer &sPeer, uint8_t ui8Type, unsigned uiWindow, uint32_t ui32Data,
                   int iTimeoutMs = 5000)
    {
        int64_t iEnd = qubsrv::NowMs() + iTimeoutMs;
        while (qubsrv::NowMs() < iEnd) {
            // Drain takes events off the peer for good: those that do not match, and those behind
            // the match in the same batch, are lost to later calls. Wait for events in the order
            // they are expected.
            for (const Message &s : sPeer.Drain()) {
                // An event has 10 bytes: type at 1, window at 4, data at 6. The data is the atom
                // for a property change and the key code for a key press.
                if (s.ab.size() == 10 && s.ab[1] == ui8Type && qubsrv::Get16(s.ab, 4) == uiWindow &&
                    qubsrv::Get32(s.ab, 6) == ui32Data)
                    return true;
            }
            usleep(5000);
        }
        return false;
    }

    std::unique_ptr<RemoteFramebuffer> m_psScreen;
    std::unique_ptr<Server> m_psServer;
};

}  // namespace qubpm

#endif
