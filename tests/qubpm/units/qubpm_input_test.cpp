// Compositor input from scripted devices: named pipes carrying this host's
// input events, as QUB_INPUT_DEVICES names them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../common/private_dir.h"
#include "mouse.h"
#include "server.h"

namespace {

// Feeds hand-made input events to the compositor's input code in process and checks the pointer
// position, button state and key codes that come out. A table exercises the axis scaling directly;
// the other tests go through named pipes and InputPoll. The order there is fixed: a pipe must
// exist before Start opens the devices, and Start must run before a writer can open its end.
// Pressed keys collect in a static vector that the callback fills, so SetUp clears it to keep one
// test's keys out of the next.
struct ScaleCase {
    KOR_INT32 i32Value, i32Min, i32Max, i32Size;
    bool bUsed;
    KOR_INT32 i32Want;
};

TEST(QubPmInput, AbsoluteAxisScaling)
{
    // The result is (value - min) x size / (max - min): 150 in 100..200 on 1024 gives 50 x 1024 /
    // 100 = 512. Values outside the range land on 0 or on the size itself, not size - 1. The row
    // with billions has a span of 4000000000 and a product far beyond 32 bits; 3000000000 x 65535
    // / 4000000000 is 49151.25, cut to 49151.
    const ScaleCase asCases[] = {
        {0, 0, 1000, 800, true, 0},
        {500, 0, 1000, 800, true, 400},
        {1000, 0, 1000, 800, true, 800},
        {150, 100, 200, 1024, true, 512},  // min not 0
        {-50, -100, 100, 600, true, 150},
        {50, 100, 200, 1024, true, 0},      // below min
        {900, 100, 200, 1024, true, 1024},  // above max
        {1000000000, -2000000000, 2000000000, 65535, true, 49151},
        {5, 0, 0, 800, false, 0},           // max 0
        {5, 10, 3, 800, false, 0},          // max below min
    };
    for (const ScaleCase &c : asCases) {
        // No row expects -1, so a call that reports success without storing a result is caught.
        KOR_INT32 i32Got = -1;
        EXPECT_EQ(InputScaleAxis(c.i32Value, c.i32Min, c.i32Max, c.i32Size, &i32Got) != 0, c.bUsed)
            << c.i32Value << " in [" << c.i32Min << ", " << c.i32Max << "]";
        if (c.bUsed) {
            EXPECT_EQ(i32Got, c.i32Want) << c.i32Value << " in [" << c.i32Min << ", " << c.i32Max
                                         << "]";
        }
    }
}

// Pipes in a private directory; the compositor side is opened by
// InputInitialise, the writer side by the test.
class QubPmDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        bQuiet = KOR_TRUE;
        m_sDir = mftest::MakePrivateDir("qubpm-input");
        ASSERT_FALSE(m_sDir.empty());
        s_auiKeys.clear();
    }
    void TearDown() override
    {
        // Entries of -1 are failed opens or writers a test closed itself; closing such a number
        // again could hit an unrelated descriptor.
        for (auto &i : m_aiWriters)
            if (i >= 0)
                close(i);
        InputCloseDevices();
        unsetenv("QUB_INPUT_DEVICES");
        for (auto &s : m_asPipes)
            unlink(s.c_str());
        rmdir(m_sDir.c_str());
    }
    std::string Pipe(const std::string &sName)
    {
        std::string sPath = m_sDir + "/" + sName;
        // EXPECT, because googletest's fatal assertions need a function returning void; the same
        // holds for Writer.
        EXPECT_EQ(mkfifo(sPath.c_str(), 0600), 0);
        m_asPipes.push_back(sPath);
        return sPath;
    }
    bool Start(const std::string &sDevices)
    {
        setenv("QUB_INPUT_DEVICES", sDevices.c_str(), 1);
        return InputInitialise() != 0;
    }
    int Writer(const std::string &sPath)
    {
        // With O_NONBLOCK the open fails at once if no reader has the pipe, where a blocking open
        // would hang the test. A full pipe likewise gives a short or failed write, which Send
        // reports.
        int iFD = open(sPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(iFD, 0) << sPath;
        m_aiWriters.push_back(iFD);
        return iFD;
    }
    static void Send(int iFD, std::vector<struct input_event> asEvents)
    {
        // A failure here leaves Send only; the calling test goes on with the failure recorded.
        ASSERT_EQ(write(iFD, asEvents.data(), asEvents.size() * sizeof(struct input_event)),
                  static_cast<ssize_t>(asEvents.size() * sizeof(struct input_event)));
    }
    static struct input_event Ev(unsigned uiType, unsigned uiCode, int iValue)
    {
        struct input_event s = {};
        s.type = static_cast<__u16>(uiType);
        s.code = static_cast<__u16>(uiCode);
        s.value = iValue;
        return s;
    }
    // Polls until nothing is left to read.
    void Poll(int iPolls = 4)
    {
        // One poll may leave events behind, so several are made. The expected positions in the
        // tests are worked out for this 800 by 600 screen.
        for (int i = 0; i < iPolls; i++)
            InputPoll(&m_ui16X, &m_ui16Y, 800, 600, KeyPressed);
    }
    static void KeyPressed(KOR_UINT32 ui32Code) { s_auiKeys.push_back(ui32Code); }

    std::string m_sDir;
    std::vector<std::string> m_asPipes;
    std::vector<int> m_aiWriters;
    // These zeros are not the start position: polling replaces them with the input code's own, 300
    // and 200 at first.
    KOR_UINT16 m_ui16X = 0, m_ui16Y = 0;
    static std::vector<KOR_UINT32> s_auiKeys;
};
std::vector<KOR_UINT32> QubPmDevices::s_auiKeys;

TEST_F(QubPmDevices, RelativePointerMovesAndStopsAtTheScreenEdges)
{
    std::string sRel = Pipe("rel");
    ASSERT_TRUE(Start("rel:" + sRel));
    Poll();
    EXPECT_EQ(m_ui16X, 300);  // the start position
    EXPECT_EQ(m_ui16Y, 200);
    int iFD = Writer(sRel);
    Send(iFD, {Ev(EV_REL, REL_X, 10), Ev(EV_REL, REL_Y, 4), Ev(EV_SYN, 0, 0)});
    Poll();
    EXPECT_EQ(m_ui16X, 310);
    EXPECT_EQ(m_ui16Y, 204);
    // Both moves overshoot: X stops at 0 and Y at 600, the full height, not 599.
    Send(iFD, {Ev(EV_REL, REL_X, -5000), Ev(EV_REL, REL_Y, 100000)});
    Poll();
    EXPECT_EQ(m_ui16X, 0);
    EXPECT_EQ(m_ui16Y, 600);
    // Y must come back to 599 after a single step up. If the overshoot of 100000 had been
    // remembered, the pointer would still stick to the lower edge.
    Send(iFD, {Ev(EV_REL, REL_X, 5000), Ev(EV_REL, REL_Y, -1)});
    Poll();
    EXPECT_EQ(m_ui16X, 800);
    EXPECT_EQ(m_ui16Y, 599);
    EXPECT_FALSE(MouseButtonDown());
    Send(iFD, {Ev(EV_KEY, BTN_LEFT, 1)});
    Poll();
    EXPECT_TRUE(MouseButtonDown());
    Send(iFD, {Ev(EV_KEY, BTN_LEFT, 0)});
    Poll();
    EXPECT_FALSE(MouseButtonDown());
}

TEST_F(QubPmDevices, AbsolutePointerAndPressureScaleFromTheirMinimum)
{
    std::string sAbs = Pipe("abs");
    // The numbers are minimum and maximum for X, then Y, then pressure: 100..300, -50..150 and
    // 10..160.
    ASSERT_TRUE(Start("abs:" + sAbs + ":100:300:-50:150:10:160"));
    int iFD = Writer(sAbs);
    struct Step {
        int iX, iY, iPressure;
        KOR_UINT16 ui16X, ui16Y;
        bool bDown;
    };
    // In the first row X is (200 - 100) x 800 / 200 = 400 and Y is (50 + 50) x 600 / 200 = 300.
    // Positions are absolute, so no row depends on the one before it.
    const Step asSteps[] = {
        {200, 50, 10, 400, 300, false},   // (v - min) x size / (max - min)
        {100, -50, 29, 0, 0, false},      // 19 x 15 / 150 = 1: not above 1
        {300, 150, 30, 800, 600, true},   // 20 x 15 / 150 = 2
        {50, -500, 160, 0, 0, true},      // below the minimum: the edge
    };
    for (const Step &s : asSteps) {
        Send(iFD, {Ev(EV_ABS, ABS_X, s.iX), Ev(EV_ABS, ABS_Y, s.iY),
                   Ev(EV_ABS, ABS_PRESSURE, s.iPressure), Ev(EV_SYN, 0, 0)});
        Poll();
        EXPECT_EQ(m_ui16X, s.ui16X) << s.iX;
        EXPECT_EQ(m_ui16Y, s.ui16Y) << s.iY;
        EXPECT_EQ(MouseButtonDown() != 0, s.bDown) << s.iPressure;
    }
}

TEST_F(QubPmDevices, AxesWithoutARangeAreNotUsed)
{
    std::string sAbs = Pipe("abs");
    // Each minimum equals its maximum, which would make the scaling divide by zero. The entry is
    // still well formed, so Start succeeds and just the axes are ignored.
    ASSERT_TRUE(Start("abs:" + sAbs + ":0:0:10:10:5:5"));
    int iFD = Writer(sAbs);
    Send(iFD, {Ev(EV_ABS, ABS_X, 7), Ev(EV_ABS, ABS_Y, 7), Ev(EV_ABS, ABS_PRESSURE, 100)});
    Poll();
    EXPECT_EQ(m_ui16X, 300);
    EXPECT_EQ(m_ui16Y, 200);
    EXPECT_FALSE(MouseButtonDown());
}

TEST_F(QubPmDevices, KeyPressesOnlyWithoutRepeatsOrReleases)
{
    std::string sKey = Pipe("key");
    ASSERT_TRUE(Start("key:" + sKey));
    int iFD = Writer(sKey);
    // For EV_KEY a value of 1 is a press, 2 a repeat and 0 a release, so KEY_A counts once. The
    // EV_MSC event must not reach the callback either.
    Send(iFD, {Ev(EV_KEY, KEY_A, 1), Ev(EV_KEY, KEY_A, 2), Ev(EV_KEY, KEY_A, 0),
               Ev(EV_KEY, KEY_ENTER, 1), Ev(EV_MSC, 4, 7)});
    Poll();
    EXPECT_EQ(s_auiKeys, (std::vector<KOR_UINT32>{KEY_A, KEY_ENTER}));
}

TEST_F(QubPmDevices, EventsSplitAcrossWritesAndWritersThatComeAndGo)
{
    std::string sRel = Pipe("rel");
    std::string sKey = Pipe("key");
    ASSERT_TRUE(Start("rel:" + sRel + ";key:" + sKey));
    int iRel = Writer(sRel);
    struct input_event sMove = Ev(EV_REL, REL_X, 7);
    const char *pc = reinterpret_cast<const char *>(&sMove);
    // Ten bytes are less than one event, so the pointer has to stay put until the rest arrives and
    // completes the move: 300 + 7 = 307.
    ASSERT_EQ(write(iRel, pc, 10), 10);
    Poll();
    EXPECT_EQ(m_ui16X, 300);
    ASSERT_EQ(write(iRel, pc + 10, sizeof(sMove) - 10), static_cast<ssize_t>(sizeof(sMove) - 10));
    Poll();
    EXPECT_EQ(m_ui16X, 307);
    // The first writer leaves; the pointer device must not shadow the
    // keyboard behind it, and a new writer is read.
    close(iRel);
    // Keeps TearDown from closing this descriptor a second time.
    m_aiWriters[0] = -1;
    int iKey = Writer(sKey);
    Send(iKey, {Ev(EV_KEY, KEY_B, 1)});
    Poll();
    EXPECT_EQ(s_auiKeys, (std::vector<KOR_UINT32>{KEY_B}));
    // This open works only while the compositor still holds its reading end. The position survives
    // the change of writer too: 307 + 3 = 310.
    iRel = Writer(sRel);
    Send(iRel, {Ev(EV_REL, REL_X, 3)});
    Poll();
    EXPECT_EQ(m_ui16X, 310);
}

TEST_F(QubPmDevices, APollTakesABoundedShareAndLeavesTheRestInOrder)
{
    std::string sKey = Pipe("key");
    ASSERT_TRUE(Start("key:" + sKey));
    int iFD = Writer(sKey);
    std::vector<struct input_event> asPresses;
    std::vector<KOR_UINT32> auiWant;
    // The codes run through 100 different keys in turn, so a lost or reordered press shows up in
    // the final comparison.
    for (unsigned i = 0; i < 1000; i++) {
        asPresses.push_back(Ev(EV_KEY, KEY_1 + i % 100, 1));
        auiWant.push_back(KEY_1 + i % 100);
    }
    Send(iFD, asPresses);  // 16000 bytes: the pipe holds them all
    InputPoll(&m_ui16X, &m_ui16Y, 800, 600, KeyPressed);
    EXPECT_GT(s_auiKeys.size(), 0u);
    EXPECT_LT(s_auiKeys.size(), auiWant.size());
    // The limit of 100 polls turns a reader that stalls into a failed comparison instead of an
    // endless loop.
    for (int i = 0; i < 100 && s_auiKeys.size() < auiWant.size(); i++)
        InputPoll(&m_ui16X, &m_ui16Y, 800, 600, KeyPressed);
    EXPECT_EQ(s_auiKeys, auiWant);
}

TEST_F(QubPmDevices, ADeviceThatNeverRunsDryNeitherStopsThePollNorShadowsTheOthers)
{
    std::string sKey = Pipe("key");
    // /dev/zero never reports an end or an empty queue. It is listed first, so the poll has to
    // give up on it before it gets to the keyboard.
    ASSERT_TRUE(Start("rel:/dev/zero;key:" + sKey));
    int iFD = Writer(sKey);
    Send(iFD, {Ev(EV_KEY, KEY_Q, 1)});
    // A single poll on purpose: the key must arrive in the same round as the endless device.
    InputPoll(&m_ui16X, &m_ui16Y, 800, 600, KeyPressed);
    EXPECT_EQ(s_auiKeys, (std::vector<KOR_UINT32>{KEY_Q}));
    EXPECT_EQ(m_ui16X, 300);  // zero bytes are events that move nothing
    EXPECT_EQ(m_ui16Y, 200);
}

TEST_F(QubPmDevices, FoundLinesNameTheEntryKind)
{
    std::string sRel = Pipe("rel"), sAbs = Pipe("abs"), sTouch = Pipe("touch"), sKey = Pipe("key");
    // The lines are printed while the devices are opened, so output is switched on around Start
    // alone and off again before the checks.
    bQuiet = KOR_FALSE;
    ::testing::internal::CaptureStdout();
    bool bStarted = Start("rel:" + sRel + ";abs:" + sAbs + ":0:1:0:1;abs:" + sTouch +
                          ":0:4095:0:4095:0:255;key:" + sKey);
    std::string sOut = ::testing::internal::GetCapturedStdout();
    bQuiet = KOR_TRUE;
    EXPECT_TRUE(bStarted);
    EXPECT_EQ(sOut, "Found input device rel at " + sRel + " with relative X/Y\n"
                    "Found input device abs at " + sAbs + " with absolute X/Y\n"
                    "Found input device abs at " + sTouch +
                        " with absolute X/Y, pressure range [0, 255]\n"
                    "Found keyboard \"key\" at " + sKey + "\n");
}

TEST_F(QubPmDevices, MalformedEntriesAreSkipped)
{
    std::string sRel = Pipe("rel");
    // An abs entry takes four or six numbers, so three and five are both refused, as are a letter
    // among them, an unknown kind and a path that does not exist.
    const std::string asBad[] = {"", "rel", "mouse:" + sRel, "abs:" + sRel + ":1:2:3",
                                 "abs:" + sRel + ":a:2:3:4", "abs:" + sRel + ":1:2:3:4:5",
                                 "key:" + m_sDir + "/missing"};
    for (const std::string &s : asBad) {
        EXPECT_FALSE(Start(s)) << s;
        InputCloseDevices();
    }
    // One good entry is enough for success; the empty and unknown ones around it are passed over.
    EXPECT_TRUE(Start(";;rel:" + sRel + ";bogus"));
}

}  // namespace
