// Composed frames as the remote framebuffer receives them: values at chosen
// points of windows painted by raw clients.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <set>

#include "qubpm_fixture.h"

namespace qubpm {
namespace {

const uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff;
const char kAnsweredEarly[] = "answered before frame";

// Waits until the server has read everything the peer sent; false on
// timeout.
bool WaitTaken(Peer &sPeer, int iTimeoutMs = 5000)
{
    int64_t iEnd = qubsrv::NowMs() + iTimeoutMs;
    for (;;) {
        int iUnread = 0;
        if (ioctl(sPeer.FD(), SIOCOUTQ, &iUnread) != 0)
            return false;
        if (iUnread == 0)
            return true;
        if (qubsrv::NowMs() >= iEnd)
            return false;
        usleep(1000);
    }
}

// The numbers of the process's socket descriptors.
std::set<int> SocketFDs(pid_t iPid)
{
    std::set<int> aiFDs;
    std::string sDir = "/proc/" + std::to_string(iPid) + "/fd";
    DIR *psDir = opendir(sDir.c_str());
    if (psDir == nullptr)
        return aiFDs;
    while (struct dirent *psEntry = readdir(psDir)) {
        char acLink[64];
        ssize_t iLength =
            readlink((sDir + "/" + psEntry->d_name).c_str(), acLink, sizeof(acLink) - 1);
        if (iLength > 0 && std::string(acLink, static_cast<size_t>(iLength)).rfind("socket:", 0) == 0)
            aiFDs.insert(atoi(psEntry->d_name));
    }
    closedir(psDir);
    return aiFDs;
}

// The one number in aiAfter that is not in aiBefore; -1 when there is not
// exactly one.
int NewFD(const std::set<int> &aiBefore, const std::set<int> &aiAfter)
{
    std::vector<int> aiNew;
    for (int iFD : aiAfter)
        if (aiBefore.count(iFD) == 0)
            aiNew.push_back(iFD);
    return aiNew.size() == 1 ? aiNew[0] : -1;
}

class QubPmFrames : public ComposingServerTest {
protected:
    // LOCK_BUFFER until it gives the wanted buffer. The compositor holds the
    // buffer it drew until its frame has ended, a moment after the frame
    // arrives here: meanwhile the server refuses it or hands out a later free
    // one, which is given back before asking again. The last index got, or -1.
    int Lock(Peer &sPeer, unsigned uiWindow, int iWant)
    {
        int64_t iEnd = qubsrv::NowMs() + 10000;
        for (;;) {
            Message s = sPeer.Call(qubsrv::WindowRequest(qubsrv::kLockBuffer, uiWindow));
            int iGot = -1;
            if (s.Op() == qubsrv::kLockBuffer && s.ab.size() == 2)
                iGot = s.ab[1];
            else if (!s.IsError(qubsrv::kLockUnavailable))
                return -1;
            if ((iGot >= 0 && iGot <= iWant) || qubsrv::NowMs() >= iEnd)
                return iGot;
            if (iGot > iWant &&
                sPeer.Call(qubsrv::UnlockBuffer(uiWindow, static_cast<uint8_t>(iGot))).Op() !=
                    qubsrv::kUnlockBuffer)
                return iGot;
            usleep(5000);
        }
    }
    // Keeps the compositor in a frame's swap until Screen().Release(): the
    // end of the next frame is held, a BLIT asks for that frame and, once
    // its end is asked for, another BLIT asks for the one after, which then
    // waits in its swap. Every frame asked for before must have ended. The
    // number of the frame in the swap; 0 on failure.
    unsigned HoldFrame(Peer &sPeer, unsigned uiWindow)
    {
        const Bytes abBlit = qubsrv::WindowRequest(qubsrv::kBlit, uiWindow);
        unsigned uiHeld = Screen().Frames() + 1;
        Screen().HoldFrameEnd(uiHeld);
        if (sPeer.Call(abBlit).Op() != qubsrv::kBlit || !Screen().WaitFrameEndAsked(uiHeld) ||
            sPeer.Call(abBlit).Op() != qubsrv::kBlit)
            return 0;
        return uiHeld + 1;
    }
    // Expects the colour at each point of the last frame.
    void Expect(const std::vector<std::pair<int, int>> &aPoints, uint32_t uiColour,
                const char *pszWhat)
    {
        for (auto &p : aPoints) {
            uint32_t uiGot = Screen().Pixel(static_cast<uint32_t>(p.first),
                                            static_cast<uint32_t>(p.second));
            EXPECT_TRUE(Near(uiGot, uiColour)) << pszWhat << " at (" << p.first << ", " << p.second
                                               << "): " << Hex(uiGot) << ", want " << Hex(uiColour);
        }
    }
};

TEST_F(QubPmFrames, OneFrameAtStartAndOnePerBlit)
{
    usleep(300000);
    EXPECT_EQ(Screen().Frames(), 1u);
    auto psPeer = Client();
    unsigned uiWindow = Window(*psPeer, 16, 16, 0, 0);
    for (unsigned i = 2; i <= 4; i++) {
        ASSERT_TRUE(Blit(*psPeer, uiWindow));
        usleep(100000);
        EXPECT_EQ(Screen().Frames(), i);
    }
    // The screen size is published for clients.
    EXPECT_EQ(Get(*psPeer, 0, 0, "fb_size"), qubsrv::Size4(kScreenWidth, kScreenHeight));
    // BLIT of a window id that does not exist still composes.
    ASSERT_TRUE(Blit(*psPeer, 999));
}

// Frames that end slowly: BLITs sent one after the other's reply come while
// a frame is being composed or asked for, and each waits for that one and
// asks for the next, so that none is merged into another's.
TEST_F(QubPmFrames, EachBlitAfterTheLastReplyGivesOneMoreFrame)
{
    const unsigned kBlits = 10;
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer, 16, 16, 0, 0);
    ASSERT_TRUE(Blit(*psPeer, uiWindow));
    Screen().SlowFrameEnds(20);
    unsigned uiBefore = Screen().Frames();
    for (unsigned i = 0; i < kBlits; i++)
        ASSERT_EQ(psPeer->Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow)).Op(), qubsrv::kBlit);
    EXPECT_TRUE(Screen().WaitFrames(uiBefore + kBlits))
        << Screen().Frames() - uiBefore << " frames";
    usleep(200000);
    EXPECT_EQ(Screen().Frames(), uiBefore + kBlits);
}

// Frame n's end is held, so frame n + 1 waits in its swap: a BLIT then waits
// for it alone. Another client is served meanwhile, one that hangs up while
// its BLIT waits is let go, and five seconds after it came the BLIT is
// answered all the same and asks for frame n + 2. A BLIT that comes then
// waits for that one: n + 1 ends and n + 2 begins, each serving it again,
// but n + 2 ends late, so it too is answered only five seconds after it
// came.
TEST_F(QubPmFrames, BlitWaitingForAFrameKeepsNobodyElseWaiting)
{
    auto psOwner = Client(0);
    auto psBystander = Client(0);
    unsigned uiWindow = Window(*psOwner, 16, 16, 0, 0);
    const qubsrv::Bytes abBlit = qubsrv::WindowRequest(qubsrv::kBlit, uiWindow);
    const unsigned uiSwap = HoldFrame(*psOwner, uiWindow);
    ASSERT_NE(uiSwap, 0u);
    int64_t iCame = qubsrv::NowMs();
    ASSERT_TRUE(psOwner->Send(abBlit));

    EXPECT_EQ(psBystander->Call({qubsrv::kNoop}).ab, Bytes{qubsrv::kNoop});
    char c;
    EXPECT_LT(recv(psOwner->FD(), &c, 1, MSG_DONTWAIT | MSG_PEEK), 0)
        << "the BLIT was answered before the bystander's NOOP";
    {
        auto psLeaver = Client(0);
        ASSERT_TRUE(psLeaver->Send(abBlit));
        EXPECT_EQ(psBystander->Call({qubsrv::kNoop}).ab, Bytes{qubsrv::kNoop});
    }
    EXPECT_TRUE(Srv().WaitLog("Client disconnected", 2));

    Message sAnswer = psOwner->Next(mftest::kHangNetMs);
    EXPECT_EQ(sAnswer.Op(), qubsrv::kBlit);
    EXPECT_GE(qubsrv::NowMs() - iCame, 4500) << "ms until the BLIT was answered";
    EXPECT_LT(Screen().Frames(), uiSwap - 1) << "the frame's end was let go";
    EXPECT_EQ(qubsrv::CountOf(Srv().Log(), kAnsweredEarly), 1u);

    // Frame n's end goes 3 s after the release and every later one 3 s
    // after it is asked for: n + 1 ends 3 s after the release, n + 2 not
    // before 6 s.
    iCame = qubsrv::NowMs();
    ASSERT_TRUE(psBystander->Send(abBlit));
    ASSERT_TRUE(WaitTaken(*psBystander));
    Screen().SlowFrameEnds(3000);
    Screen().Release();
    sAnswer = psBystander->Next(mftest::kHangNetMs);
    EXPECT_EQ(sAnswer.Op(), qubsrv::kBlit);
    EXPECT_GE(qubsrv::NowMs() - iCame, 4500)
        << "ms until the BLIT was answered; frame " << uiSwap + 1 << " had not ended";
    EXPECT_EQ(qubsrv::CountOf(Srv().Log(), kAnsweredEarly), 2u);
    Screen().SlowFrameEnds(0);
    EXPECT_TRUE(Screen().WaitFrames(uiSwap + 1));
}

// What a postponed BLIT waits for is kept by connection number. A client
// whose BLIT waits hangs up, and a newcomer gets its number; once the gone
// client's frame has ended the newcomer BLITs during a later frame, and
// waits for that one like anyone else.
TEST_F(QubPmFrames, NewcomerOnAGoneClientsNumberWaitsForTheFrame)
{
    auto psOwner = Client(0);
    unsigned uiWindow = Window(*psOwner, 16, 16, 0, 0);
    const qubsrv::Bytes abBlit = qubsrv::WindowRequest(qubsrv::kBlit, uiWindow);
    unsigned uiSwap = HoldFrame(*psOwner, uiWindow);
    ASSERT_NE(uiSwap, 0u);

    std::set<int> aiBefore = SocketFDs(Srv().Pid());
    auto psLeaver = Client(0);
    const int iNumber = NewFD(aiBefore, SocketFDs(Srv().Pid()));
    ASSERT_GE(iNumber, 0);
    ASSERT_TRUE(psLeaver->Send(abBlit));
    psLeaver.reset();
    // Its BLIT was taken and waits for frame uiSwap before the hang-up.
    ASSERT_TRUE(Srv().WaitLog("Client disconnected", 2));
    aiBefore = SocketFDs(Srv().Pid());
    auto psNewcomer = Client(0);
    ASSERT_EQ(NewFD(aiBefore, SocketFDs(Srv().Pid())), iNumber)
        << "the newcomer did not get the gone client's number";

    Screen().Release();
    ASSERT_TRUE(Screen().WaitFrames(uiSwap));
    uiSwap = HoldFrame(*psOwner, uiWindow);
    ASSERT_NE(uiSwap, 0u);
    ASSERT_TRUE(psNewcomer->Send(abBlit));
    EXPECT_TRUE(psNewcomer->Next(1000).bClosed)
        << "the BLIT was answered while frame " << uiSwap << " waited in its swap";
    Screen().Release();
    EXPECT_EQ(psNewcomer->Next(mftest::kHangNetMs).Op(), qubsrv::kBlit);
    EXPECT_EQ(Srv().Log().find(kAnsweredEarly), std::string::npos);
}

// BLITs that wait for a frame are answered as soon as it has ended, long
// before the five seconds any of them waits at most.
TEST_F(QubPmFrames, FrameEndAnswersTheBlitsWaitingForIt)
{
    auto psOwner = Client(0);
    std::unique_ptr<Peer> apsWaiting[] = {Client(0), Client(0)};
    unsigned uiWindow = Window(*psOwner, 16, 16, 0, 0);
    const qubsrv::Bytes abBlit = qubsrv::WindowRequest(qubsrv::kBlit, uiWindow);
    const unsigned uiSwap = HoldFrame(*psOwner, uiWindow);
    ASSERT_NE(uiSwap, 0u);
    for (auto &psPeer : apsWaiting) {
        ASSERT_TRUE(psPeer->Send(abBlit));
        ASSERT_TRUE(WaitTaken(*psPeer));
    }
    Screen().Release();
    int64_t iReleased = qubsrv::NowMs();
    for (auto &psPeer : apsWaiting) {
        EXPECT_EQ(psPeer->Next(mftest::kHangNetMs).Op(), qubsrv::kBlit);
        EXPECT_LT(qubsrv::NowMs() - iReleased, 2000) << "ms from the release to the answer";
    }
    EXPECT_TRUE(Screen().WaitFrames(uiSwap + 1));
    EXPECT_EQ(Srv().Log().find(kAnsweredEarly), std::string::npos);
}

TEST_F(QubPmFrames, WindowsCoverTheirRectangleAtTheirPosition)
{
    auto psPeer = Client();
    unsigned uiPlain = Window(*psPeer, 100, 50, 40, 30);
    unsigned uiTurned = Window(*psPeer, 200, 100, 180, 20, 1);  // rotation 90
    Paint(*psPeer, uiPlain, 0, kRed);
    Paint(*psPeer, uiTurned, 0, kGreen);
    ASSERT_TRUE(Blit(*psPeer, uiPlain));
    Expect({{41, 36}, {139, 79}, {90, 60}}, kRed, "inside the window");
    Expect({{38, 60}, {141, 60}, {90, 28}, {90, 81}}, kBackground, "beside the window");
    // 200 x 100 turned by 90 degrees covers 100 x 200.
    Expect({{181, 26}, {279, 219}, {230, 120}}, kGreen, "inside the turned window");
    Expect({{178, 120}, {282, 120}, {230, 222}}, kBackground, "beside the turned window");
}

TEST_F(QubPmFrames, HiddenWindowsAreNotDrawn)
{
    auto psPeer = Client();
    unsigned uiWindow = Window(*psPeer, 60, 60, 20, 40);
    Paint(*psPeer, uiWindow, 0, kBlue);
    ASSERT_TRUE(Set(*psPeer, uiWindow, 0, "visibility", {0}));
    ASSERT_TRUE(Blit(*psPeer, uiWindow));
    Expect({{25, 45}, {75, 95}}, kBackground, "hidden window");
    ASSERT_TRUE(Set(*psPeer, uiWindow, 0, "visibility", {1}));
    ASSERT_TRUE(Blit(*psPeer, uiWindow));
    Expect({{25, 45}, {75, 95}}, kBlue, "shown window");
}

TEST_F(QubPmFrames, HigherZOrderIsDrawnOnTop)
{
    auto psPeer = Client();
    unsigned uiA = Window(*psPeer, 80, 80, 20, 40);
    unsigned uiB = Window(*psPeer, 80, 80, 60, 80);
    Paint(*psPeer, uiA, 0, kRed);
    Paint(*psPeer, uiB, 0, kGreen);
    Bytes abZ(2);
    struct {
        unsigned uiZA, uiZB;
        uint32_t uiOverlap;
    } asCases[] = {{1, 2, kGreen}, {3, 2, kRed}, {3, 4, kGreen}};
    for (auto &c : asCases) {
        ASSERT_TRUE(Set(*psPeer, uiA, 0, "zorder", {static_cast<uint8_t>(c.uiZA), 0}));
        ASSERT_TRUE(Set(*psPeer, uiB, 0, "zorder", {static_cast<uint8_t>(c.uiZB), 0}));
        ASSERT_TRUE(Blit(*psPeer, uiA));
        Expect({{70, 90}, {95, 115}}, c.uiOverlap, "overlap");
        Expect({{25, 45}}, kRed, "A alone");
        Expect({{135, 155}}, kGreen, "B alone");
    }
}

TEST_F(QubPmFrames, BuffersHeldByClientsAreNotDrawn)
{
    auto psOwner = Client();
    unsigned uiWindow = Window(*psOwner, 60, 60, 30, 30, 0, 3);
    const uint32_t auiColour[] = {kRed, kGreen, kBlue};
    for (unsigned i = 0; i < 3; i++)
        Paint(*psOwner, uiWindow, i, auiColour[i]);
    SetCurrent(*psOwner, uiWindow, 1);
    ASSERT_TRUE(Blit(*psOwner, uiWindow));
    Expect({{40, 40}}, kGreen, "current buffer");
    // Another client locks buffers 0 and 1: the next free one is drawn.
    auto psHolder = Client();
    EXPECT_EQ(Lock(*psHolder, uiWindow, 0), 0);
    EXPECT_EQ(Lock(*psHolder, uiWindow, 1), 1);
    ASSERT_TRUE(Blit(*psOwner, uiWindow));
    Expect({{40, 40}}, kBlue, "next free buffer");
    // All held: buffer 0.
    EXPECT_EQ(Lock(*psHolder, uiWindow, 2), 2);
    ASSERT_TRUE(Blit(*psOwner, uiWindow));
    Expect({{40, 40}}, kRed, "every buffer held");
    // Given back when the holder leaves.
    psHolder.reset();
    ASSERT_TRUE(Srv().WaitLog("Client disconnected", 2));
    ASSERT_TRUE(Blit(*psOwner, uiWindow));
    Expect({{40, 40}}, kGreen, "current buffer again");
}

TEST_F(QubPmFrames, FrameShowsWhatTheBufferHeldAtTheBlit)
{
    auto psPeer = Client();
    unsigned uiWindow = Window(*psPeer, 50, 50, 100, 100);
    const uint32_t auiColour[] = {kRed, kGreen, 0x336699, kBlue};
    for (uint32_t uiColour : auiColour) {
        Paint(*psPeer, uiWindow, 0, uiColour);
        ASSERT_TRUE(Blit(*psPeer, uiWindow));
        Expect({{110, 110}, {140, 140}}, uiColour, "window");
    }
    // A resize makes new buffers; they are drawn, not the old ones.
    ASSERT_TRUE(Set(*psPeer, uiWindow, 0, "size", qubsrv::Size4(30, 30)));
    Paint(*psPeer, uiWindow, 0, kGreen);
    ASSERT_TRUE(Blit(*psPeer, uiWindow));
    Expect({{110, 110}}, kGreen, "resized window");
    Expect({{140, 140}}, kBackground, "outside the resized window");
}

TEST(QubPmNoComposition, NoScreenSizeAndBlitStillAnswers)
{
    RemoteFramebuffer sScreen(kScreenWidth, kScreenHeight);
    Server sServer({"-nocomp"});
    ASSERT_TRUE(sServer.Up());
    Peer sPeer(sServer);
    ASSERT_EQ(sPeer.Call(qubsrv::Announce(0)).Op(), qubsrv::kAnnounce);
    Message s = sPeer.Call(qubsrv::InternAtom("fb_size"));
    ASSERT_EQ(s.ab.size(), 5u);
    EXPECT_EQ(sPeer.Call(qubsrv::PropertyLength(0, 0, qubsrv::Get32(s.ab, 1))).Op(), qubsrv::kError);
    EXPECT_EQ(sPeer.Call(qubsrv::WindowRequest(qubsrv::kBlit, 0)).ab, (Bytes{qubsrv::kBlit}));
    usleep(200000);
    EXPECT_FALSE(sScreen.Connected());
    EXPECT_EQ(sScreen.Frames(), 0u);
}

// Near-white pixels in [x0, x1) x [y0, y1) of the last frame.
int CountWhite(RemoteFramebuffer &sScreen, int iX0, int iY0, int iX1, int iY1)
{
    int iCount = 0;
    for (int y = iY0; y < iY1; y++)
        for (int x = iX0; x < iX1; x++)
            iCount += Near(sScreen.Pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                           0xffffff);
    return iCount;
}

TEST_F(QubPmFrames, FrameRateTextDrawsDigitsOnly)
{
    auto psPeer = Client();
    unsigned uiWindow = Window(*psPeer, 120, 60, 40, 100);
    Paint(*psPeer, uiWindow, 0, 0x000000);
    // The text starts one 8 x 9 cell right of the corner, centred on its row.
    struct {
        const char *pszWhat;
        bool bSet;
        double dFps;
        int iMin, iMax;
    } asCases[] = {
        {"no fps", false, 0, 0, 0},
        {"59.6 drawn as 60", true, 59.6, 28, 40},  // 15 + 19 glyph pixels
        {"-1: the sign takes no room", true, -1.0, 7, 13},  // 10 glyph pixels
    };
    for (auto &c : asCases) {
        if (c.bSet) {
            Bytes ab(8);
            memcpy(ab.data(), &c.dFps, 8);
            ASSERT_TRUE(Set(*psPeer, uiWindow, 0, "fps", ab));
        }
        ASSERT_TRUE(Blit(*psPeer, uiWindow));
        int iWhite = CountWhite(Screen(), 40, 94, 80, 106);
        EXPECT_GE(iWhite, c.iMin) << c.pszWhat;
        EXPECT_LE(iWhite, c.iMax) << c.pszWhat;
        // Nothing beyond the text's cells.
        EXPECT_EQ(CountWhite(Screen(), 40 + 8 + 2 * 8 + 1, 94, 150, 160), 0) << c.pszWhat;
    }
}

class QubPmContinuous : public QubPmFrames {
protected:
    std::vector<std::string> Args() const override { return {"-continuous"}; }
};

TEST_F(QubPmContinuous, FramesFollowWithoutBlit)
{
    EXPECT_TRUE(Screen().WaitFrames(20));
    auto psPeer = Client();
    unsigned uiWindow = Window(*psPeer, 40, 40, 10, 10);
    Paint(*psPeer, uiWindow, 0, kGreen);
    // No BLIT: a later frame shows the window anyway.
    ASSERT_TRUE(Screen().WaitFrames(Screen().Frames() + 3));
    Expect({{20, 20}}, kGreen, "window without BLIT");
}

// The pointer as a scripted relative device moves it.
class QubPmCursor : public QubPmFrames {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sPipes.Make({"rel"}));
        QubPmFrames::SetUp();
    }
    std::string InputDevices() const override { return "rel:" + m_sPipes.Path("rel"); }
    PipeFolder m_sPipes;
};

TEST_F(QubPmCursor, DrawnAtThePointer)
{
    // Start position (300, 200); a white pixel of the arrow lies 3 left of
    // and 1 below the pointer with this screen's offset of the picture.
    Expect({{297, 201}}, 0xffffff, "arrow at the start");
    int iFD = open(m_sPipes.Path("rel").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(iFD, 0);
    struct input_event asMove[2] = {};
    asMove[0].type = EV_REL;
    asMove[0].code = REL_X;
    asMove[0].value = -200;
    asMove[1].type = EV_REL;
    asMove[1].code = REL_Y;
    asMove[1].value = -100;
    ASSERT_EQ(write(iFD, asMove, sizeof(asMove)), static_cast<ssize_t>(sizeof(asMove)));
    close(iFD);
    auto psPeer = Client();
    // Input is read once per frame: the first frame reads the move, the
    // second shows it.
    ASSERT_TRUE(Blit(*psPeer, 0));
    ASSERT_TRUE(Blit(*psPeer, 0));
    Expect({{97, 101}, {98, 103}}, 0xffffff, "arrow at the moved pointer");
    Expect({{297, 201}, {110, 90}}, kBackground, "away from the arrow");
}

}  // namespace
}  // namespace qubpm
