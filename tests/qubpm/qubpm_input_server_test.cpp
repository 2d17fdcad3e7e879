// Raising, dragging and key presses from scripted devices, as a window
// manager client sees them.

#include "qubpm_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qubpm {
namespace {

// One pointer device of each kind and a keyboard, all pipes.
class QubPmPointerDevices : public ComposingServerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sPipes.Make({"rel", "abs", "key"}));
        ComposingServerTest::SetUp();
    }
    // The absolute device spans -1000..1000 on both axes, pressure 0..100.
    std::string InputDevices() const override
    {
        return "rel:" + m_sPipes.Path("rel") + ";abs:" + m_sPipes.Path("abs") +
               ":-1000:1000:-1000:1000:0:100;key:" + m_sPipes.Path("key");
    }
    void Write(const char *pszDevice, const std::vector<struct input_event> &as)
    {
        // The compositor reopens a device whose writer closed; until it has,
        // the pipe has no reader (ENXIO).
        int iFD = -1;
        for (int iTry = 0; iTry < 400; iTry++) {
            iFD = open(m_sPipes.Path(pszDevice).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (iFD >= 0 || errno != ENXIO)
                break;
            usleep(5000);
        }
        ASSERT_GE(iFD, 0) << pszDevice << ": " << strerror(errno);
        ssize_t iBytes = static_cast<ssize_t>(as.size() * sizeof(struct input_event));
        EXPECT_EQ(write(iFD, as.data(), static_cast<size_t>(iBytes)), iBytes);
        close(iFD);
    }
    // Device input is read after each frame.
    void Frame(Peer &sPeer) { ASSERT_TRUE(Blit(sPeer, 0)); }
    // Absolute value for a screen coordinate.
    static int Abs(int iPixel, int iSize) { return iPixel * 2000 / iSize - 1000 + 1; }
    Bytes Position(Peer &sPeer, unsigned uiWindow) { return Get(sPeer, uiWindow, 0, "position"); }
    static Bytes Coord(int iX, int iY)
    {
        Bytes ab;
        qubsrv::Put16(ab, static_cast<unsigned>(iX) & 0xffff);
        qubsrv::Put16(ab, static_cast<unsigned>(iY) & 0xffff);
        return ab;
    }
    PipeFolder m_sPipes;
};

TEST_F(QubPmPointerDevices, PressRaisesAndDragMovesFromEitherPointer)
{
    auto psWM = Client(3);
    auto psOwner = Client(0);
    unsigned uiLow = Window(*psOwner, 100, 80, 20, 20);
    unsigned uiHigh = Window(*psOwner, 100, 80, 60, 50);
    ASSERT_TRUE(Set(*psOwner, uiLow, 0, "zorder", {3, 0}));
    ASSERT_TRUE(Set(*psOwner, uiHigh, 0, "zorder", {5, 0}));
    uint32_t uiZ = Atom(*psWM, "zorder"), uiPosition = Atom(*psWM, "position");
    psWM->Drain();

    struct {
        const char *pszDevice;
        std::vector<struct input_event> asPressAt80x60, asMoveBy10x4, asRelease;
        Bytes abRaisedZ;
    } asCases[] = {
        {"rel",
         {Ev(EV_REL, REL_X, 80 - 300), Ev(EV_REL, REL_Y, 60 - 200), Ev(EV_KEY, BTN_LEFT, 1)},
         {Ev(EV_REL, REL_X, 10), Ev(EV_REL, REL_Y, 4)},
         {Ev(EV_KEY, BTN_LEFT, 0)},
         {6, 0}},
        {"abs",
         {Ev(EV_ABS, ABS_X, Abs(80, kScreenWidth)), Ev(EV_ABS, ABS_Y, Abs(60, kScreenHeight)),
          Ev(EV_ABS, ABS_PRESSURE, 50)},
         {Ev(EV_ABS, ABS_X, Abs(90, kScreenWidth)), Ev(EV_ABS, ABS_Y, Abs(64, kScreenHeight))},
         {Ev(EV_ABS, ABS_PRESSURE, 0)},
         {7, 0}},
    };
    int iX = 60, iY = 50;
    for (auto &c : asCases) {
        SCOPED_TRACE(c.pszDevice);
        Write(c.pszDevice, c.asPressAt80x60);
        Frame(*psWM);
        EXPECT_TRUE(WaitEvent(*psWM, qubsrv::kPropertyNotify, uiHigh, uiZ));
        EXPECT_EQ(Get(*psWM, uiHigh, 0, "zorder"), c.abRaisedZ);
        Write(c.pszDevice, c.asMoveBy10x4);
        Frame(*psWM);
        EXPECT_TRUE(WaitEvent(*psWM, qubsrv::kPropertyNotify, uiHigh, uiPosition));
        iX += 10;
        iY += 4;
        EXPECT_EQ(Position(*psWM, uiHigh), Coord(iX, iY));
        Write(c.pszDevice, c.asRelease);
        Frame(*psWM);
        Frame(*psWM);
        // Released: no more moves or raises.
        psWM->Drain();
        Frame(*psWM);
        EXPECT_TRUE(psWM->Drain().empty());
        // The drawn frame shows the window at its new place.
        EXPECT_EQ(Position(*psWM, uiLow), Coord(20, 20));
    }
}

TEST_F(QubPmPointerDevices, KeysGoToTheWindowUnderThePointer)
{
    auto psWM = Client(3);
    auto psOwner = Client(0);
    unsigned uiWindow = Window(*psOwner, 100, 100, 250, 150);  // under (300, 200)
    psWM->Drain();
    Write("key", {Ev(EV_KEY, KEY_A, 1), Ev(EV_KEY, KEY_A, 2), Ev(EV_KEY, KEY_A, 0)});
    Frame(*psWM);
    EXPECT_TRUE(WaitEvent(*psWM, qubsrv::kKeyPress, uiWindow, KEY_A));
    EXPECT_TRUE(WaitEvent(*psOwner, qubsrv::kKeyPress, uiWindow, KEY_A));
    Frame(*psWM);
    EXPECT_TRUE(psWM->Drain().empty());  // the repeat and the release send nothing
    // A hidden window gets none; nor does the screen without a window.
    ASSERT_TRUE(Set(*psOwner, uiWindow, 0, "visibility", {0}));
    psWM->Drain();
    Write("key", {Ev(EV_KEY, KEY_B, 1)});
    Frame(*psWM);
    Frame(*psWM);
    EXPECT_TRUE(psWM->Drain().empty());
}

TEST_F(QubPmPointerDevices, WindowClosingUnderAPressIsSkipped)
{
    auto psWM = Client(3);
    for (int i = 0; i < 20; i++) {
        auto psOwner = Client(0);
        unsigned uiWindow = Window(*psOwner, 320, 240, 0, 0);
        Write("rel", {Ev(EV_KEY, BTN_LEFT, 1), Ev(EV_REL, REL_X, (i % 2) ? 3 : -3)});
        psWM->Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow));
        psOwner.reset();  // its windows go while the press is handled
        Write("key", {Ev(EV_KEY, KEY_C, 1)});
        psWM->Call(qubsrv::WindowRequest(qubsrv::kBlit, 0));
        Write("rel", {Ev(EV_KEY, BTN_LEFT, 0)});
    }
    Frame(*psWM);
    Frame(*psWM);
    EXPECT_TRUE(Srv().Alive());
}

}  // namespace
}  // namespace qubpm
