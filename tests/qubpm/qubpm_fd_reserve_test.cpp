// The descriptor reserve with the compositor running: the buffers of
// composed windows that went keep their descriptors until the compositor
// frees them, and a new window that fits once they are freed waits for that
// instead of being refused.

#include "qubpm_fixture.h"

namespace qubpm {
namespace {

const rlim_t kLimit = 120;
const size_t kReserve = 64;  // descriptors buffers never take
// Of the reserve, what the server holds open for the copies queues share.
const size_t kQueueShare = 32;

class QubPmFDReserve : public ComposingServerTest {
protected:
    rlim_t FDLimit() const override { return kLimit; }
    // Free descriptor numbers below the limit, and the reserve's share held
    // for queues.
    size_t Free() { return kLimit - qubsrv::CountFDs(Srv().Pid(), kLimit) + kQueueShare; }
    // Locks buffer 0 of the window and gives it back; a later one handed
    // out instead is given back and asked for again. False when buffer 0
    // is not had within 10 s.
    bool LockFirst(Peer &sPeer, unsigned uiWindow)
    {
        int64_t iEnd = qubsrv::NowMs() + 10000;
        for (;;) {
            Message s = sPeer.Call(qubsrv::WindowRequest(qubsrv::kLockBuffer, uiWindow));
            if (s.Op() == qubsrv::kLockBuffer && s.ab.size() == 2) {
                if (sPeer.Call(qubsrv::UnlockBuffer(uiWindow, s.ab[1])).Op() != qubsrv::kUnlockBuffer)
                    return false;
                if (s.ab[1] == 0)
                    return true;
            } else if (!s.IsError(qubsrv::kLockUnavailable)) {
                return false;
            }
            if (qubsrv::NowMs() >= iEnd)
                return false;
            usleep(2000);
        }
    }
};

TEST_F(QubPmFDReserve, WindowThatFitsOnceRetiredBuffersGoWaitsForThem)
{
    auto psPeer = Client(0);
    // Two windows of this many buffers (two descriptors each) fit beside the
    // reserve, with two descriptors to spare; a third one fits only once the
    // other two are freed.
    size_t uiFree = Free();
    ASSERT_GE(uiFree, kReserve + 20);
    const unsigned uiBuffers = static_cast<unsigned>((uiFree - kReserve - 2) / 4);
    ASSERT_GT(6 * uiBuffers, uiFree - kReserve);
    const qubsrv::Bytes abCreate = qubsrv::CreateWindow(8, 8, 1, static_cast<uint8_t>(uiBuffers));

    // Every buffer of both drawn, so that the compositor has an image of each.
    // Each BLIT comes once the frame the one before asked for has ended, so
    // it asks for exactly one frame, which draws the buffers made current for
    // it. Buffer 0 goes last.
    std::vector<unsigned> auiWindows;
    for (int i = 0; i < 2; i++) {
        Message s = psPeer->Call(abCreate);
        ASSERT_EQ(s.Op(), qubsrv::kCreateWindow) << "window " << i << ", " << Free() << " free";
        auiWindows.push_back(qubsrv::Get16(s.ab, 1));
    }
    const qubsrv::Bytes abBlit = qubsrv::WindowRequest(qubsrv::kBlit, auiWindows[0]);
    unsigned uiAsked = Screen().Frames();
    for (unsigned uiBuffer = uiBuffers; uiBuffer-- > 0;) {
        for (unsigned uiWindow : auiWindows)
            SetCurrent(*psPeer, uiWindow, static_cast<uint8_t>(uiBuffer));
        ASSERT_EQ(psPeer->Call(abBlit).Op(), qubsrv::kBlit);
        ASSERT_TRUE(Screen().WaitFrames(++uiAsked)) << "buffer " << uiBuffer;
    }
    // The last frame has reached the screen, but the compositor may not be
    // done with it: once it is, it frees retired buffers. It holds buffer 0
    // from choosing it until then, under the window-list lock that
    // LOCK_BUFFER takes too, so LOCK_BUFFER hands buffer 0 out only after
    // that. No frame follows until one is asked for.
    ASSERT_TRUE(LockFirst(*psPeer, auiWindows[0])) << "the compositor kept buffer 0";
    for (unsigned uiWindow : auiWindows)
        ASSERT_EQ(psPeer->Call(qubsrv::WindowRequest(qubsrv::kDestroyWindow, uiWindow)).Op(),
                  qubsrv::kDestroyWindow);
    ASSERT_LT(Free(), kReserve + 2 * uiBuffers) << "the buffers did not wait for the compositor";

    // Nobody else asks for a frame: the request does.
    unsigned uiFrames = Screen().Frames();
    Message s = psPeer->Call(abCreate);
    EXPECT_EQ(s.Op(), qubsrv::kCreateWindow) << (s.IsError(qubsrv::kBadAlloc) ? "BAD_ALLOC" : "");
    EXPECT_TRUE(Screen().WaitFrames(uiFrames + 1));
    EXPECT_NE(Srv().Log().find("postponed until the compositor frees retired buffers"),
              std::string::npos);
    EXPECT_GE(Free(), kReserve);
}

}  // namespace
}  // namespace qubpm
