// Input devices that never run dry: a pipe that a writer keeps full and
// /dev/zero. Composition goes on and the other devices are still read.

#include "qubpm_fixture.h"
#include "qubpm_pipe_flooder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qubpm {
namespace {

class QubPmFloodedPipe : public ComposingServerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sPipes.Make({"rel", "key"}));
        ComposingServerTest::SetUp();
    }
    // The flooded pointer comes first, ahead of the keyboard.
    std::string InputDevices() const override
    {
        return "rel:" + m_sPipes.Path("rel") + ";key:" + m_sPipes.Path("key");
    }
    PipeFolder m_sPipes;
};

TEST_F(QubPmFloodedPipe, FramesAndKeyPressesGoOnWhileAWriterKeepsThePointerPipeFull)
{
    auto psOwner = Client(0);
    unsigned uiWindow = Window(*psOwner, 100, 100, 250, 150);  // under (300, 200)
    const size_t uiDescriptors = Srv().FDCount();

    PipeFlooder sFlooder(m_sPipes.Path("rel"));
    for (int i = 0; i < 500 && sFlooder.Written() < 65536; i++)
        usleep(10000);
    ASSERT_GE(sFlooder.Written(), 65536u) << "the pipe never filled";
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(Blit(*psOwner, uiWindow)) << "frame " << i;

    int iKey = open(m_sPipes.Path("key").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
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
