// Input devices that never run dry: a pipe that a writer keeps full and
// /dev/zero. Composition goes on and the other devices are still read.

#include "qubpm_fixture.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qubpm {
namespace {

struct input_event Ev(unsigned uiType, unsigned uiCode, int iValue)
{
    struct input_event s = {};
    s.type = static_cast<__u16>(uiType);
    s.code = static_cast<__u16>(uiCode);
    s.value = iValue;
    return s;
}

// Keeps a pipe full of pointer moves (one right, one left, ...) from a
// thread of its own until stopped.
class PipeFlooder {
public:
    explicit PipeFlooder(const std::string &sPath) : m_sThread([this, sPath] { Run(sPath); }) {}
    ~PipeFlooder() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_sThread.joinable())
            m_sThread.join();
    }
    // Bytes written so far.
    size_t Written() const { return m_uiWritten; }

private:
    void Run(const std::string &sPath)
    {
        // A reader that goes away gives EPIPE here, not the end of the tests.
        sigset_t sPipe;
        sigemptyset(&sPipe);
        sigaddset(&sPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sPipe, nullptr);
        std::vector<struct input_event> asChunk;
        for (int i = 0; i < 256; i++)
            asChunk.push_back(Ev(EV_REL, REL_X, (i % 2) ? -1 : 1));
        const char *pc = reinterpret_cast<const char *>(asChunk.data());
        const size_t uiChunk = asChunk.size() * sizeof(struct input_event);
        int iFD = -1;
        while (!m_bStop && (iFD = open(sPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            usleep(5000);
        size_t uiOffset = 0;  // into the chunk, so that events stay whole
        while (!m_bStop && iFD >= 0) {
            struct pollfd sPoll = {iFD, POLLOUT, 0};
            if (poll(&sPoll, 1, 50) <= 0)
                continue;
            ssize_t iGot = write(iFD, pc + uiOffset, uiChunk - uiOffset);
            if (iGot < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (iGot > 0) {
                uiOffset = (uiOffset + static_cast<size_t>(iGot)) % uiChunk;
                m_uiWritten += static_cast<size_t>(iGot);
            }
        }
        if (iFD >= 0)
            close(iFD);
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_uiWritten{0};
    std::thread m_sThread;
};

class QubPmFloodedPipe : public ComposingServerTest {
protected:
    void SetUp() override
    {
        char acTemplate[] = "/tmp/qubpm-flood.XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        m_sDir = acTemplate;
        for (const char *psz : {"rel", "key"})
            ASSERT_EQ(mkfifo((m_sDir + "/" + psz).c_str(), 0600), 0);
        ComposingServerTest::SetUp();
    }
    void TearDown() override
    {
        ComposingServerTest::TearDown();
        for (const char *psz : {"rel", "key"})
            unlink((m_sDir + "/" + psz).c_str());
        rmdir(m_sDir.c_str());
    }
    // The flooded pointer comes first, ahead of the keyboard.
    std::string InputDevices() const override
    {
        return "rel:" + m_sDir + "/rel;key:" + m_sDir + "/key";
    }
    std::string m_sDir;
};

TEST_F(QubPmFloodedPipe, FramesAndKeyPressesGoOnWhileAWriterKeepsThePointerPipeFull)
{
    auto psOwner = Client(0);
    unsigned uiWindow = Window(*psOwner, 100, 100, 250, 150);  // under (300, 200)
    const size_t uiDescriptors = Srv().FDCount();

    PipeFlooder sFlooder(m_sDir + "/rel");
    for (int i = 0; i < 500 && sFlooder.Written() < 65536; i++)
        usleep(10000);
    ASSERT_GE(sFlooder.Written(), 65536u) << "the pipe never filled";
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(Blit(*psOwner, uiWindow)) << "frame " << i;

    int iKey = open((m_sDir + "/key").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(iKey, 0) << strerror(errno);
    struct input_event sPress = Ev(EV_KEY, KEY_K, 1);
    EXPECT_EQ(write(iKey, &sPress, sizeof(sPress)), static_cast<ssize_t>(sizeof(sPress)));
    close(iKey);
    ASSERT_TRUE(Blit(*psOwner, uiWindow));
    EXPECT_TRUE(WaitEvent(*psOwner, qubsrv::kKeyPress, uiWindow, KEY_K));

    sFlooder.Stop();
    // The backlog goes a share per frame; then the pipes wait for new writers.
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(Blit(*psOwner, uiWindow));
    EXPECT_EQ(Srv().WaitFDCount(uiDescriptors), uiDescriptors);
}

class QubPmEndlessDevice : public ComposingServerTest {
protected:
    std::vector<std::string> Args() const override { return {"-continuous"}; }
    std::string InputDevices() const override { return "rel:/dev/zero"; }
};

TEST_F(QubPmEndlessDevice, ContinuousFramesKeepComingFromDevZero)
{
    auto psPeer = Client();
    const size_t uiDescriptors = Srv().FDCount();
    unsigned uiWindow = Window(*psPeer, 64, 64, 10, 10);
    Paint(*psPeer, uiWindow, 0, 0x00ff00);
    Paint(*psPeer, uiWindow, 1, 0x00ff00);
    unsigned uiFrames = Screen().Frames();
    ASSERT_TRUE(Screen().WaitFrames(uiFrames + 30));
    EXPECT_TRUE(Near(Screen().Pixel(40, 40), 0x00ff00)) << Hex(Screen().Pixel(40, 40));
    psPeer->Call(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiWindow));
    EXPECT_EQ(Srv().WaitFDCount(uiDescriptors), uiDescriptors);
}

}  // namespace
}  // namespace qubpm
