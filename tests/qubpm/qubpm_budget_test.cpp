// The memory budget of window buffers with the compositor running: composed
// windows stop at the budget, and the buffers that a leaving client's
// composed windows leave to the compositor count until it frees them, yet a
// new client's window is made at once.

#include "qubpm_fixture.h"

namespace qubpm {
namespace {

const uint64_t kBudgetMiB = 128;
// 4096 x 2048 ARGB, one buffer: 32 MiB, so four fill the budget.
const unsigned kWidth = 4096, kHeight = 2048;
const uint32_t kRed = 0xff0000, kGreen = 0x00ff00;
// What the log says of a request that waits for the compositor; each such
// request asks for a frame.
const char kPostponed[] = "postponed until the compositor frees retired buffers";

using qubsrv::PeakResidentKiB;

class QubPmBudget : public ComposingServerTest {
protected:
    void SetUp() override
    {
        setenv("QUB_BUFFER_MEMORY_MIB", std::to_string(BudgetMiB()).c_str(), 1);
        {
            // Under the address sanitizer, freed texture copies stay
            // resident in its quarantine; keep that small beside the peak
            // measured here.
            qubsrv::SmallQuarantine sQuarantine;
            ComposingServerTest::SetUp();
        }
        unsetenv("QUB_BUFFER_MEMORY_MIB");
    }
    virtual uint64_t BudgetMiB() const { return kBudgetMiB; }
    unsigned Windows(Peer &sPeer)
    {
        Message s = sPeer.Call(qubsrv::ListWindows(0, 0));
        return s.Op() == qubsrv::kListWindows && s.ab.size() >= 3 ? qubsrv::Get16(s.ab, 1)
                                                                  : 0xffffu;
    }
};

TEST_F(QubPmBudget, ComposedWindowsStopAtItAndALeaverMakesRoomAtOnce)
{
    const uint64_t uiPeakBefore = PeakResidentKiB(Srv().Pid());
    ASSERT_GT(uiPeakBefore, 0u);

    // Each window painted and composed, so that the compositor holds an
    // image of its buffer; at most eight tries.
    auto psHog = Client();
    unsigned uiMade = 0;
    Message sRefusal;
    for (unsigned i = 0; i < 8; i++) {
        Message s = psHog->Call(qubsrv::CreateWindow(kWidth, kHeight, 1, 1, 0, 0, 0, 0));
        if (s.Op() != qubsrv::kCreateWindow) {
            sRefusal = s;
            break;
        }
        unsigned uiWindow = qubsrv::Get16(s.ab, 1);
        Paint(*psHog, uiWindow, 0, kRed);
        ASSERT_TRUE(Blit(*psHog, uiWindow));
        uiMade++;
    }
    EXPECT_EQ(uiMade, 4u);
    EXPECT_TRUE(sRefusal.IsError(qubsrv::kBadAlloc));
    // Nothing waits for the compositor there: the refusal asks for no frame.
    unsigned uiFrames = Screen().Frames();
    EXPECT_EQ(psHog->Call({qubsrv::kNoop}).ab, Bytes{qubsrv::kNoop});
    usleep(200000);
    EXPECT_EQ(Screen().Frames(), uiFrames);
    EXPECT_TRUE(Near(Screen().Pixel(10, 10), kRed)) << Hex(Screen().Pixel(10, 10));

    // The hog's windows go; their buffers stay with the compositor until it
    // composes again, which nobody asks for. The next client's window is
    // made all the same, and composed. When it waited for the compositor
    // to free them, it asked for a frame that may not have reached the
    // screen yet: the BLIT's frame is the one after that.
    psHog.reset();
    auto psNext = Client();
    int64_t iEnd = qubsrv::NowMs() + 5000;
    while (Windows(*psNext) != 0 && qubsrv::NowMs() < iEnd)
        usleep(2000);
    ASSERT_EQ(Windows(*psNext), 0u);
    const size_t uiPostponedBefore = qubsrv::CountOf(Srv().Log(), kPostponed);
    unsigned uiWindow = Window(*psNext, kWidth, kHeight, 0, 0, 0, 1);
    ASSERT_NE(uiWindow, 0u);
    uiFrames += static_cast<unsigned>(qubsrv::CountOf(Srv().Log(), kPostponed) - uiPostponedBefore);
    Paint(*psNext, uiWindow, 0, kGreen);
    ASSERT_EQ(psNext->Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow)).Op(), qubsrv::kBlit);
    ASSERT_TRUE(Screen().WaitFrames(uiFrames + 1));
    EXPECT_TRUE(Near(Screen().Pixel(10, 10), kGreen)) << Hex(Screen().Pixel(10, 10));

    // The buffers read and a texture copy of each: at most 2.5 times the
    // budget more at the peak. The thread sanitizer's shadow of them is
    // several times that.
    uint64_t uiPeakAfter = PeakResidentKiB(Srv().Pid());
    if (!qubsrv::kThreadSanitized) {
        EXPECT_LE(uiPeakAfter, uiPeakBefore + kBudgetMiB * 1024 * 5 / 2)
            << "peak resident memory " << uiPeakBefore << " KiB before, " << uiPeakAfter
            << " KiB after";
    }
}

// One composed 4096 x 2048 window and a small one fill the budget. With
// the parameter, the request that waits is a bigger size instead of a new
// window. Each case on a server of its own, whose first frame is the only
// one before the test's own.
class QubPmBudgetWait : public QubPmBudget, public ::testing::WithParamInterface<bool> {
protected:
    uint64_t BudgetMiB() const override { return 33; }
    // Waits until the compositor is done with the frame that drew the
    // window's one buffer. It holds that buffer from choosing it until it
    // has freed the buffers retired meanwhile, all under the window-list
    // lock that LOCK_BUFFER takes too: LOCK_BUFFER hands it out only after
    // that. The lock is given back at once. False when it is not had
    // within 10 s.
    bool WaitCompositorDone(Peer &sPeer, unsigned uiWindow)
    {
        int64_t iEnd = qubsrv::NowMs() + 10000;
        for (;;) {
            Message s = sPeer.Call(qubsrv::WindowRequest(qubsrv::kLockBuffer, uiWindow));
            if (s.Op() == qubsrv::kLockBuffer && s.ab.size() == 2)
                return sPeer.Call(qubsrv::UnlockBuffer(uiWindow, s.ab[1])).Op() ==
                       qubsrv::kUnlockBuffer;
            if (!s.IsError(qubsrv::kLockUnavailable) || qubsrv::NowMs() >= iEnd)
                return false;
            usleep(2000);
        }
    }
};

// The compositor is kept in a frame's swap (the remote framebuffer holds the
// end of the frame before), a composed window goes, and a request needs its
// bytes: the request waits for the compositor to free them, other clients
// are served meanwhile, and once the compositor goes on the request is
// served.
TEST_P(QubPmBudgetWait, RequestThatFitsOnceTheCompositorFreesWaitsAloneAndIsServed)
{
    const bool bResize = GetParam();
    auto psOwner = Client();
    auto psBystander = Client(0);
    unsigned uiBig = Window(*psOwner, kWidth, kHeight, 0, 0, 0, 1);
    unsigned uiSmall = Window(*psOwner, 64, 64, 0, 0, 0, 1);
    ASSERT_NE(uiBig, 0u);
    ASSERT_NE(uiSmall, 0u);
    SetCurrent(*psOwner, uiBig, 0);
    SetCurrent(*psOwner, uiSmall, 0);
    Paint(*psOwner, uiBig, 0, kRed);
    unsigned uiFrame = Screen().Frames() + 1;
    Screen().HoldFrameEnd(uiFrame);
    ASSERT_EQ(psOwner->Call(qubsrv::WindowRequest(qubsrv::kBlit, uiBig)).Op(), qubsrv::kBlit);
    ASSERT_TRUE(Screen().WaitFrameEndAsked(uiFrame));
    // The frame's end is asked for by the EGL module's display thread: the
    // compositor may still be drawing it, and frees what went meanwhile
    // once it is done. Nothing is retired until it is.
    ASSERT_TRUE(WaitCompositorDone(*psOwner, uiBig)) << "the compositor kept the buffer";

    // The small window, composed, goes, and a window of 1 MiB fits only once
    // the compositor has freed it: that frees it as the next frame begins,
    // and serves the window once it has chosen that frame's windows. The
    // frame then waits in its swap.
    ASSERT_EQ(psOwner->Call(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiSmall)).Op(),
              qubsrv::kDestroyWindow);
    unsigned uiMiB = Window(*psOwner, 512, 512, 0, 0, 0, 1);
    ASSERT_NE(uiMiB, 0u);
    size_t uiPostponed = qubsrv::CountOf(Srv().Log(), kPostponed);
    ASSERT_GT(uiPostponed, 0u);

    // The composed big window goes while that frame draws it, and the
    // request needs its bytes: it waits, and the bystander is served
    // meanwhile.
    ASSERT_TRUE(psOwner->Send(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiBig)));
    ASSERT_TRUE(psOwner->Send(bResize ? qubsrv::SetProperty(uiMiB, 0, Atom(*psBystander, "size"),
                                                            qubsrv::Size4(kWidth, kHeight))
                                      : qubsrv::CreateWindow(kWidth, kHeight, 1, 1, 0, 0, 0, 0)));
    EXPECT_TRUE(Srv().WaitLog(kPostponed, uiPostponed + 1)) << "the request was not postponed";
    Message sNoop = psBystander->Call({qubsrv::kNoop});
    Screen().Release();
    EXPECT_EQ(sNoop.Op(), qubsrv::kNoop) << "the bystander waited for the compositor";

    Message sDestroyed = psOwner->Next();
    while (sDestroyed.Op() == qubsrv::kEvent)
        sDestroyed = psOwner->Next();
    EXPECT_EQ(sDestroyed.Op(), qubsrv::kDestroyWindow);
    Message sServed = psOwner->Next();
    while (sServed.Op() == qubsrv::kEvent)
        sServed = psOwner->Next();
    EXPECT_EQ(sServed.Op(), bResize ? qubsrv::kSetProperty : qubsrv::kCreateWindow)
        << (sServed.IsError(qubsrv::kBadAlloc) ? "refused with BAD_ALLOC" : "");
}

INSTANTIATE_TEST_SUITE_P(NewWindowOrBiggerSize, QubPmBudgetWait, ::testing::Bool());

} // namespace
} // namespace qubpm
