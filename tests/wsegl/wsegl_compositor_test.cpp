// Compositor mode against a remote framebuffer peer written in the test:
// initialisation, the link's refusals, the window drawable, the hand-over to
// the display thread and pixmaps over server buffers.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bufmgr.h"
#include "wsegl_remote_peer.h"
#include "wsegl_test_env.h"
#include "zel2d.h"

namespace {

using wstest::Bytes;
using wstest::PeerScript;
using wstest::RemotePeer;
using wstest::Table;
using wstest::Words;

// Handing this value to InitialiseDisplay selects compositor mode, where the client tests pass 0.
// In that mode the module talks to a framebuffer peer, so a test starts its peer first, then
// initialises, and then creates drawables.
const NativeDisplayType kCompositorDisplay = 0xffff;

// One compositor display on a peer; closes what it opened.
struct CompositorSession {
    // Just builds the peer from the script. A test still has to call Start on it and then
    // Initialise and CreateWindow, in that order.
    explicit CompositorSession(const PeerScript &sScript) : sPeer(sScript) {}
    // The drawable goes before the display it belongs to. sPeer is a member and is destroyed after
    // this body, so it can still answer while the module shuts down. Tests that close things
    // themselves set the handles to null to keep this from doing it twice.
    ~CompositorSession()
    {
        if (hDrawable != nullptr)
            Table().pfnWSEGL_DeleteDrawable(hDrawable);
        if (hDisplay != nullptr)
            Table().pfnWSEGL_CloseDisplay(hDisplay);
    }

    WSEGLError Initialise()
    {
        return Table().pfnWSEGL_InitialiseDisplay(kCompositorDisplay, &hDisplay, &psCaps,
                                                  &psConfigs);
    }

    // The native window is null, which client mode refuses as a zero id; here it is the normal
    // case. The angle starts at 180 so that the check proves the module wrote WSEGL_ROTATE_0, and
    // it is looked at after success alone.
    WSEGLError CreateWindow()
    {
        WSEGLRotationAngle eAngle = WSEGL_ROTATE_180;
        WSEGLError eError = Table().pfnWSEGL_CreateWindowDrawable(hDisplay, psConfigs, &hDrawable,
                                                                  nullptr, &eAngle);
        if (eError == WSEGL_SUCCESS) {
            EXPECT_EQ(eAngle, WSEGL_ROTATE_0);
        }
        return eError;
    }

    // Returns void because ASSERT_EQ needs that. A failure leaves this method but not the calling
    // test, which then goes on with the structures as they are.
    void Params(WSEGLDrawableParams *psSource, WSEGLDrawableParams *psRender)
    {
        ASSERT_EQ(Table().pfnWSEGL_GetDrawableParameters(hDrawable, psSource, psRender, 0),
                  WSEGL_SUCCESS);
    }

    RemotePeer sPeer;
    WSEGLDisplayHandle hDisplay = nullptr;
    WSEGLDrawableHandle hDrawable = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
};

// What a process holds that a failed initialisation must give back.
struct Holdings {
    // The descriptor and mapping counts cover the whole process, the peer's share included, so
    // they mean something as a difference between two moments at which the peer is in the same
    // state. The 2D counts belong to the module and are compared with zero.
    size_t uiFDs;
    size_t uiMaps;
    int iContexts;
    int iMem;
    static Holdings Now()
    {
        return {wstest::CountOpenFDs(), wstest::CountMappingsOf(RemotePeer::kMemName),
                ZEL2DGetLiveContextCount(), ZEL2DGetLiveMemCount(nullptr)};
    }
};

TEST(WseglCompositorThreads, CapsConfigsAndBackBuffers)
{
    // The capability depends on whether the variable is set, not on its text: "0" still gives 1. A
    // back buffer takes width x height x 4 bytes, for instance 800 x 600 x 4 = 1920000.
    struct Case {
        uint32_t uiWidth, uiHeight;
        const char *pszHwSync;  // null: unset
        uint32_t uiCapValue;
        uint32_t uiStridePixels;
        uint64_t ui64BackBufferBytes;
    } asCases[] = {
        {1024, 8, nullptr, 0, 1024, 32768},
        {1024, 8, "", 1, 1024, 32768},
        {800, 600, "0", 1, 800, 1920000},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(std::to_string(sCase.uiWidth) + "x" + std::to_string(sCase.uiHeight));
        if (sCase.pszHwSync)
            setenv("QUB_USE_HW_SYNC", sCase.pszHwSync, 1);
        else
            unsetenv("QUB_USE_HW_SYNC");
        PeerScript sScript;
        sScript.uiWidth = sCase.uiWidth;
        sScript.uiHeight = sCase.uiHeight;
        // Taken before the session exists and compared after the inner block has destroyed it, so
        // the peer's own descriptors and mapping are absent from both counts.
        Holdings sBefore = Holdings::Now();
        {
            CompositorSession sSession(sScript);
            ASSERT_TRUE(sSession.sPeer.Start());
            ASSERT_EQ(sSession.Initialise(), WSEGL_SUCCESS);
            EXPECT_EQ(sSession.psCaps[0].eCapsType, WSEGL_CAP_WINDOWS_USE_HW_SYNC);
            EXPECT_EQ(sSession.psCaps[0].ui32CapsValue, sCase.uiCapValue);
            EXPECT_EQ(sSession.psCaps[1].eCapsType, WSEGL_NO_CAPS);
            const WSEGLConfig sExpected = {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0};
            const WSEGLConfig sEnd = {};
            EXPECT_EQ(memcmp(&sSession.psConfigs[0], &sExpected, sizeof(sExpected)), 0);
            EXPECT_EQ(memcmp(&sSession.psConfigs[1], &sEnd, sizeof(sEnd)), 0);

            // CONNECT_DISPLAY of 8 bytes for display 0, then GET_MAPPING_INFO of 4.
            auto aLog = sSession.sPeer.Log();
            // Two requests and no more: the initialisation asks for the display and then for the
            // mapping, and starts no update before there is a window.
            ASSERT_EQ(aLog.size(), 2u);
            EXPECT_EQ(aLog[0], std::make_pair(uint32_t{wstest::kConnectDisplay}, size_t{8}));
            EXPECT_EQ(aLog[1], std::make_pair(uint32_t{wstest::kGetMappingInfo}, size_t{4}));
            EXPECT_EQ(ZEL2DGetLiveContextCount(), 1);

            ASSERT_EQ(sSession.CreateWindow(), WSEGL_SUCCESS);
            uint64_t ui64Bytes = 0;
            // Nothing but the two back buffers is allocated as 2D memory, so the total is twice
            // the size of one: 65536 bytes for 1024x8.
            EXPECT_EQ(ZEL2DGetLiveMemCount(&ui64Bytes), 2);
            EXPECT_EQ(ui64Bytes, 2 * sCase.ui64BackBufferBytes);
            // Reads back the blit target the module set while creating the window. The stride here
            // is in bytes, 800 x 4 = 3200, while the drawable's parameters below give it in
            // pixels.
            ZEL2DPRESENTBLTPROPS sProps;
            ASSERT_EQ(ZEL2DGetPresentBltProperties(nullptr, &sProps), ZEL2D_OK);
            EXPECT_EQ(sProps.ui32PropertyMask, 3u);
            EXPECT_EQ(sProps.lDstStride, static_cast<long>(sCase.uiWidth * 4));
            EXPECT_EQ(sProps.ui32DstWidth, sCase.uiWidth);
            EXPECT_EQ(sProps.ui32DstHeight, sCase.uiHeight);
            EXPECT_EQ(sProps.lDstXPos, 0);
            EXPECT_EQ(sProps.lDstYPos, 0);

            // Before any swap EGL renders into back buffer 0; buffer 1 is the source.
            WSEGLDrawableParams sSource, sRender;
            sSession.Params(&sSource, &sRender);
            // Both sides describe buffers of the same shape. hMemInfo is null for these back
            // buffers, unlike the client windows, where it must be set.
            for (const WSEGLDrawableParams *ps : {&sSource, &sRender}) {
                EXPECT_EQ(ps->ui32Width, sCase.uiWidth);
                EXPECT_EQ(ps->ui32Height, sCase.uiHeight);
                EXPECT_EQ(ps->ui32Stride, sCase.uiStridePixels);
                EXPECT_EQ(ps->ePixelFormat, WSEGL_PIXELFORMAT_ARGB8888);
                EXPECT_EQ(ps->hMemInfo, nullptr);
                EXPECT_EQ(ps->ulFlags, 0u);
                EXPECT_EQ(ps->eRotationAngle, WSEGL_ROTATE_0);
                EXPECT_NE(ps->pvLinearAddress, nullptr);
            }
            // The two back buffers must be separate memory for the processor and for the hardware
            // alike, or a frame would be drawn over the one being shown.
            EXPECT_NE(sSource.pvLinearAddress, sRender.pvLinearAddress);
            EXPECT_NE(sSource.ui32HWAddress, sRender.ui32HWAddress);
        }
        // Drawable deleted and display closed: nothing of either is left.
        unsetenv("QUB_USE_HW_SYNC");
        Holdings sAfter = Holdings::Now();
        EXPECT_EQ(sAfter.iContexts, 0);
        EXPECT_EQ(sAfter.iMem, 0);
        EXPECT_EQ(sAfter.uiMaps, sBefore.uiMaps);
        EXPECT_EQ(sAfter.uiFDs, sBefore.uiFDs);
    }
}

// Each failing reply of the link fails the initialisation with its message,
// and the module gives back every descriptor, mapping and 2D context.
TEST(WseglCompositorInit, FailingRepliesLeaveNothing)
{
    // Each row changes one thing in a fresh script whose display is 64x4 with 4 bytes per pixel,
    // 1024 bytes. mReplace swaps the reply to request 101 (connect) or 301 (mapping). A correct
    // display reply has six words, 24 bytes, so 20 and 40 are refused. On 64-bit Linux a control
    // header takes 16 bytes and a descriptor 4, so two descriptors report 24; three report 24 as
    // well, as many as fit.
    struct Case {
        const char *pszName;
        void (*pfnScript)(PeerScript &);
        const char *pszLinkMessage;  // on stderr from the link
        const char *pszInitMessage;  // from the initialisation
    } asCases[] = {
        {"error to connect", [](PeerScript &s) { s.mReplace[101] = Words({2, 102}); },
         "WSEGL_SendAndReceive: error message received: 102",
         "An error occured while setting up remote display."},
        {"short display reply", [](PeerScript &s) { s.mReplace[101] = Words({102, 0, 64, 4, 4}); },
         "WSEGL_SendAndReceive: received message has wrong length: 20 (type 102)",
         "An error occured while setting up remote display."},
        {"long display reply",
         [](PeerScript &s) { s.mReplace[101] = Words({102, 0, 64, 4, 4, 2, 0, 0, 0, 0}); },
         "WSEGL_SendAndReceive: received message has wrong length: 40 (type 102)",
         "An error occured while setting up remote display."},
        {"tiny reply", [](PeerScript &s) { s.mReplace[101] = Bytes{102, 0}; },
         "WSEGL_SendAndReceive: received message has wrong length: 2\n",
         "An error occured while setting up remote display."},
        {"wrong reply type", [](PeerScript &s) { s.mReplace[101] = Words({106, 0, 64, 4, 4, 2}); },
         "WSEGL_SendAndReceive: received message has wrong type: 106",
         "An error occured while setting up remote display."},
        {"hang-up", [](PeerScript &s) { s.uiHangUpOn = 101; },
         "WSEGL_SendAndReceive: received message has wrong length: 0",
         "An error occured while setting up remote display."},
        {"format 1", [](PeerScript &s) { s.uiFormat = 1; }, nullptr, "Pixel format not supported."},
        {"depth 2", [](PeerScript &s) { s.uiDepth = 2; }, nullptr, "Pixel format not supported."},
        {"width 1000", [](PeerScript &s) { s.uiWidth = 1000; }, nullptr,
         "Display stride is not a multiple of 32 pixels"},
        {"height 0", [](PeerScript &s) { s.uiHeight = 0; }, nullptr, "Display size 64x0 not supported."},
        {"absurd size", [](PeerScript &s) { s.mReplace[101] = Words({102, 0, 65536, 65536, 4, 2}); },
         nullptr, "Display size 65536x65536 not supported."},
        {"no descriptor", [](PeerScript &s) { s.iMappingFDs = 0; },
         "WSEGL_MapFramebuffer: ancillary message has wrong length: 0",
         "Unable to map remote framebuffer"},
        {"two descriptors", [](PeerScript &s) { s.iMappingFDs = 2; },
         "WSEGL_MapFramebuffer: ancillary message has wrong length: 24",
         "Unable to map remote framebuffer"},
        {"three descriptors", [](PeerScript &s) { s.iMappingFDs = 3; },
         "WSEGL_MapFramebuffer: ancillary message has wrong length: 24",
         "Unable to map remote framebuffer"},
        {"error to mapping", [](PeerScript &s) { s.mReplace[301] = Words({2, 4}); },
         "WSEGL_MapFramebuffer: error message received: 4", "Unable to map remote framebuffer"},
        {"short mapping reply", [](PeerScript &s) { s.mReplace[301] = Words({302, 64, 4}); },
         "WSEGL_MapFramebuffer: received message has wrong length: 12 (type 302)",
         "Unable to map remote framebuffer"},
        {"wrong mapping type", [](PeerScript &s) { s.mReplace[301] = Words({102, 64, 4, 4}); },
         "WSEGL_MapFramebuffer: received message has wrong type: 102",
         "Unable to map remote framebuffer"},
        {"mapping of another size", [](PeerScript &s) { s.mReplace[301] = Words({302, 64, 8, 4}); },
         "WSEGL_MapFramebuffer: mapping info 64x8x4 does not match the display 64x4x4",
         "Unable to map remote framebuffer"},
        {"mapping of another depth", [](PeerScript &s) { s.mReplace[301] = Words({302, 64, 4, 8}); },
         "does not match the display", "Unable to map remote framebuffer"},
        {"memory too small", [](PeerScript &s) { s.uiShortBy = 4; },
         "WSEGL_MapFramebuffer: framebuffer of 1024 bytes does not fit its descriptor",
         "Unable to map remote framebuffer"},
        {"hang-up on mapping", [](PeerScript &s) { s.uiHangUpOn = 301; },
         "WSEGL_MapFramebuffer: received message has wrong length: 0",
         "Unable to map remote framebuffer"},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        PeerScript sScript;
        // The script is complete before the session is built from it, because the peer receives it
        // in its constructor.
        sCase.pfnScript(sScript);
        CompositorSession sSession(sScript);
        ASSERT_TRUE(sSession.sPeer.Start());
        // Taken after Start, so what the running peer holds is part of the baseline and the
        // module's own share is what remains to compare.
        Holdings sBefore = Holdings::Now();
        testing::internal::CaptureStderr();
        WSEGLError eError = sSession.Initialise();
        std::string sErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(eError, WSEGL_CANNOT_INITIALISE);
        // A failed initialisation must leave the handle as it was, since a caller has no display
        // to close.
        EXPECT_EQ(sSession.hDisplay, nullptr);
        // The rows without a link message get well-formed replies whose contents the
        // initialisation itself rejects, such as width 1000, which is not a multiple of 32, or a
        // size of 65536x65536.
        if (sCase.pszLinkMessage) {
            EXPECT_NE(sErr.find(sCase.pszLinkMessage), std::string::npos) << sErr;
        }
        EXPECT_NE(sErr.find(std::string("InitialiseCompositorDisplay: ") + sCase.pszInitMessage),
                  std::string::npos)
            << sErr;
        // The peer sees the module hang up; then both sides are back where they were.
        ASSERT_TRUE(sSession.sPeer.WaitClientGone());
        // Valid now that the peer has seen the connection end; counted earlier, its end of the
        // connection could still be open and show as a leak.
        Holdings sAfter = Holdings::Now();
        EXPECT_EQ(sAfter.uiFDs, sBefore.uiFDs);
        EXPECT_EQ(sAfter.uiMaps, sBefore.uiMaps);
        EXPECT_EQ(sAfter.iContexts, 0);
        EXPECT_EQ(sAfter.iMem, 0);
        // Keeps the destructor from closing a display after a failed initialisation, even if the
        // null check above did not hold; that check lets the test go on.
        sSession.hDisplay = nullptr;
    }
}

// No peer is built here, so the connection itself is refused. This is the earliest failure of the
// link, and neither a descriptor nor a 2D context may remain after it.
TEST(WseglCompositorInit, NoServerListening)
{
    WSEGLDisplayHandle hDisplay = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
    size_t uiFDs = wstest::CountOpenFDs();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Table().pfnWSEGL_InitialiseDisplay(kCompositorDisplay, &hDisplay, &psCaps, &psConfigs),
              WSEGL_CANNOT_INITIALISE);
    std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("WSEGL_ConnectToServer: connect failed: Connection refused"),
              std::string::npos)
        << sErr;
    EXPECT_NE(sErr.find("InitialiseCompositorDisplay: Unable to connect remote server"),
              std::string::npos);
    EXPECT_EQ(wstest::CountOpenFDs(), uiFDs);
    EXPECT_EQ(ZEL2DGetLiveContextCount(), 0);
}

// Fills a back buffer with a pattern of its own per frame.
void Paint(const WSEGLDrawableParams &sRender, uint8_t ui8Seed)
{
    uint8_t *pui8 = static_cast<uint8_t *>(sRender.pvLinearAddress);
    // The stride is in pixels, hence the factor 4. The 64x4 display of the test below gives 64 x 4
    // x 4 = 1024 bytes.
    size_t uiBytes = static_cast<size_t>(sRender.ui32Stride) * 4 * sRender.ui32Height;
    // FrameHolds repeats this formula, so the two must change together. i * 7 alone repeats after
    // 256 bytes, which is one row of 64 pixels; i >> 8 adds one per such block and tells rows
    // apart. With seed 11, byte 0 is 11, byte 1 is 18 and byte 256 is 12.
    for (size_t i = 0; i < uiBytes; i++)
        pui8[i] = static_cast<uint8_t>(ui8Seed + i * 7 + (i >> 8));
}

// Checks a captured frame in two parts: the first uiFbBytes must carry Paint's pattern for the
// seed, and what follows must be untouched. abFrame has to be at least uiFbBytes long, because the
// first loop indexes it without asking.
bool FrameHolds(const Bytes &abFrame, uint64_t uiFbBytes, uint8_t ui8Seed)
{
    for (size_t i = 0; i < uiFbBytes; i++) {
        if (abFrame[i] != static_cast<uint8_t>(ui8Seed + i * 7 + (i >> 8)))
            return false;
    }
    // The bytes past the framebuffer still hold the peer's canary value unless a copy ran too far.
    for (size_t i = uiFbBytes; i < abFrame.size(); i++) {
        if (abFrame[i] != RemotePeer::kCanary)
            return false;
    }
    return true;
}

// Frames reach the framebuffer from alternating back buffers, each copy
// exactly stride x height bytes; a refused START_UPDATE skips its frame.
TEST(WseglCompositorThreads, BackBufferOrderAndExactCopies)
{
    // Stride and height are small enough to compare whole frames: 64 pixels x 4 bytes x 4 rows are
    // 1024 bytes.
    PeerScript sScript;
    sScript.uiWidth = 64;
    sScript.uiHeight = 4;
    // Counts START_UPDATE requests from 1, so the third one, for iFrame 2, is answered with an
    // error.
    sScript.setRefusedStarts = {3};
    CompositorSession sSession(sScript);
    ASSERT_TRUE(sSession.sPeer.Start());
    ASSERT_EQ(sSession.Initialise(), WSEGL_SUCCESS);
    ASSERT_EQ(sSession.CreateWindow(), WSEGL_SUCCESS);
    const uint64_t uiFb = sSession.sPeer.FramebufferBytes();

    WSEGLDrawableParams sSource, sRender;
    sSession.Params(&sSource, &sRender);
    // Before the first swap the render side is buffer 0 and the source side buffer 1, which fixes
    // the numbering for the loop.
    void *apvBuffer[2] = {sRender.pvLinearAddress, sSource.pvLinearAddress};

    // Frames 1 and 2 arrive; frame 3 is refused at START_UPDATE; frame 4 arrives.
    const uint8_t aui8Seeds[4] = {11, 22, 33, 44};
    testing::internal::CaptureStderr();
    // The buffers alternate for the refused frame too: iFrame 2 renders into buffer 0 and iFrame 3
    // into buffer 1, though frame 2 is not shown. The swap itself returns success, since the
    // refusal comes later, in the display thread, and shows on stderr.
    for (int iFrame = 0; iFrame < 4; iFrame++) {
        sSession.Params(&sSource, &sRender);
        EXPECT_EQ(sRender.pvLinearAddress, apvBuffer[iFrame % 2]) << iFrame;
        EXPECT_EQ(sSource.pvLinearAddress, apvBuffer[(iFrame + 1) % 2]) << iFrame;
        Paint(sRender, aui8Seeds[iFrame]);
        ASSERT_EQ(Table().pfnWSEGL_SwapDrawable(sSession.hDrawable, 0), WSEGL_SUCCESS);
        // Waits until the peer has this frame's START_UPDATE, so that the request number and the
        // seed stay in step, which the refusal of the third request relies on.
        ASSERT_TRUE(sSession.sPeer.WaitRequests(wstest::kStartUpdate, static_cast<size_t>(iFrame) + 1));
    }
    // Four swaps with one refused leave three finished frames.
    ASSERT_TRUE(sSession.sPeer.WaitFrames(3));
    // Closed by hand, ahead of the destructor, so that the display thread's last output and
    // requests are in before stderr and the log are read. The handles are cleared to prevent a
    // second close.
    Table().pfnWSEGL_DeleteDrawable(sSession.hDrawable);
    sSession.hDrawable = nullptr;
    Table().pfnWSEGL_CloseDisplay(sSession.hDisplay);
    sSession.hDisplay = nullptr;
    std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("WSEGL_SendAndReceive: error message received: 202"), std::string::npos) << sErr;

    auto aFrames = sSession.sPeer.Frames();
    ASSERT_EQ(aFrames.size(), 3u);
    EXPECT_TRUE(FrameHolds(aFrames[0], uiFb, aui8Seeds[0]));
    EXPECT_TRUE(FrameHolds(aFrames[1], uiFb, aui8Seeds[1]));
    // The third frame to arrive is the fourth one painted: seed 33 was refused, so 44 follows 22.
    EXPECT_TRUE(FrameHolds(aFrames[2], uiFb, aui8Seeds[3]));

    // START, END per frame; the refused frame sends no END_UPDATE.
    std::vector<uint32_t> aTypes;
    // Reduces the log to its request types and checks the message sizes on the way: 8 bytes for a
    // start and 4 for an end.
    for (const auto &sEntry : sSession.sPeer.Log()) {
        aTypes.push_back(sEntry.first);
        if (sEntry.first == wstest::kStartUpdate) {
            EXPECT_EQ(sEntry.second, 8u);
        }
        if (sEntry.first == wstest::kEndUpdate) {
            EXPECT_EQ(sEntry.second, 4u);
        }
    }
    // 101 and 301 come from the initialisation. Two complete pairs of 401 and 601 follow, then the
    // refused 401 without its 601, then the pair of the last frame.
    const std::vector<uint32_t> aExpected = {101, 301, 401, 601, 401, 601, 401, 401, 601};
    EXPECT_EQ(aTypes, aExpected);
    EXPECT_EQ(ZEL2DGetLiveMemCount(nullptr), 0);
    EXPECT_EQ(ZEL2DGetLiveContextCount(), 0);
}

// A swap made while the display thread still copies the previous frame (its
// END_UPDATE not yet answered) returns only after that exchange.
TEST(WseglCompositorThreads, SecondSwapWaitsForTheCopy)
{
    PeerScript sScript;
    // The peer holds back its answer to the first END_UPDATE until Release is called, which
    // freezes the display thread in the middle of the exchange.
    sScript.iHeldEnd = 1;
    CompositorSession sSession(sScript);
    ASSERT_TRUE(sSession.sPeer.Start());
    ASSERT_EQ(sSession.Initialise(), WSEGL_SUCCESS);
    ASSERT_EQ(sSession.CreateWindow(), WSEGL_SUCCESS);

    ASSERT_EQ(Table().pfnWSEGL_SwapDrawable(sSession.hDrawable, 0), WSEGL_SUCCESS);
    // The first swap has returned although its frame is unfinished. Once the peer has the
    // END_UPDATE, the display thread is known to be waiting for the answer, and the second swap
    // can be tried.
    ASSERT_TRUE(sSession.sPeer.WaitRequests(wstest::kEndUpdate, 1));
    // Atomic because the swapping thread writes it while this one reads it.
    std::atomic<bool> bReturned{false};
    std::thread sSwapper([&] {
        Table().pfnWSEGL_SwapDrawable(sSession.hDrawable, 0);
        bReturned = true;
    });
    // Gives the second swap time to return wrongly. A swap that waits as it should passes however
    // long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(bReturned.load());
    // The second frame must not have been started either: one START_UPDATE is still all the peer
    // has seen.
    EXPECT_EQ(sSession.sPeer.Count(wstest::kStartUpdate), 1u);
    // Has to come before the join, because the swapping thread is blocked until this answer
    // arrives.
    sSession.sPeer.Release();
    sSwapper.join();
    EXPECT_TRUE(bReturned.load());
    ASSERT_TRUE(sSession.sPeer.WaitFrames(2));
}

// Compositor pixmaps wrap the server's buffer records and own nothing else.
TEST(WseglCompositorThreads, PixmapsOverServerBuffers)
{
    CompositorSession sSession{PeerScript()};
    ASSERT_TRUE(sSession.sPeer.Start());
    ASSERT_EQ(sSession.Initialise(), WSEGL_SUCCESS);
    // The test plays the server's part here and sets up the buffer manager in its own process
    // before allocating from it.
    QUBBufferInitialise();

    // The stride in pixels comes from the byte stride and the format, not from the width: 640
    // bytes of RGB565 are 320 pixels for a width of 300, and 256 bytes of XBGR are 64 for a width
    // of 32. For the planar formats one byte of stride is one pixel of the luma plane.
    struct Case {
        QUB_SIZE sSize;
        QUB_PIXELFORMAT eFormat;
        uint32_t ui32ByteStride;
        WSEGLPixelFormat eWseglFormat;
        uint32_t ui32StridePixels;
    } asCases[] = {
        {{300, 10}, QUB_PIXEL_FORMAT_RGB_565, 640, WSEGL_PIXELFORMAT_RGB565, 320},
        {{32, 8}, QUB_PIXEL_FORMAT_ARGB_8888, 128, WSEGL_PIXELFORMAT_ARGB8888, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_RGB_565, 64, WSEGL_PIXELFORMAT_RGB565, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_ABGR_8888, 128, WSEGL_PIXELFORMAT_ABGR8888, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_ARGB_1555, 64, WSEGL_PIXELFORMAT_ARGB1555, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_ARGB_4444, 64, WSEGL_PIXELFORMAT_ARGB4444, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_XRGB_8888, 128, WSEGL_PIXELFORMAT_XRGB8888, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_XBGR_8888, 256, WSEGL_PIXELFORMAT_XBGR8888, 64},
        {{32, 8}, QUB_PIXEL_FORMAT_YUYV, 64, WSEGL_PIXELFORMAT_YUYV, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_NV12, 32, WSEGL_PIXELFORMAT_NV12, 32},
        {{32, 8}, QUB_PIXEL_FORMAT_YV12, 32, WSEGL_PIXELFORMAT_YV12, 32},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(static_cast<int>(sCase.eFormat));
        QUB_BUFFER sBuffer = nullptr;
        ASSERT_TRUE(QUBBufferAlloc(sCase.sSize, sCase.eFormat, sCase.ui32ByteStride, QUB_ROTATE_0, 0,
                                   &sBuffer));
        // The buffer's own memory record, fetched to compare with: the drawable must report these
        // very addresses and this handle, which shows that nothing was copied or mapped anew.
        ZELSRV_CLIENT_MEM_INFO *psMemInfo = nullptr;
        QUBBufferGetParameters(sBuffer, nullptr, nullptr, nullptr, nullptr, &psMemInfo);
        // The compositor's per-buffer record starts with the handle.
        struct { QUB_BUFFER sBuffer; int iOther; } sRecord = {sBuffer, 5};
        WSEGLDrawableHandle hPixmap = nullptr;
        WSEGLRotationAngle eAngle = WSEGL_ROTATE_90;
        ASSERT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(sSession.hDisplay, nullptr, &hPixmap,
                                                        &sRecord, &eAngle),
                  WSEGL_SUCCESS);
        EXPECT_EQ(eAngle, WSEGL_ROTATE_0);
        WSEGLDrawableParams sSource, sRender;
        // Filled with a non-zero pattern so that the zero flags and null sync entries checked
        // below must have been written by the module.
        memset(&sSource, 0xee, sizeof(sSource));
        ASSERT_EQ(Table().pfnWSEGL_GetDrawableParameters(hPixmap, &sSource, &sRender, 0), WSEGL_SUCCESS);
        for (const WSEGLDrawableParams *ps : {&sSource, &sRender}) {
            EXPECT_EQ(ps->ui32Width, sCase.sSize.uiWidth);
            EXPECT_EQ(ps->ui32Height, sCase.sSize.uiHeight);
            EXPECT_EQ(ps->ePixelFormat, sCase.eWseglFormat);
            EXPECT_EQ(ps->ui32Stride, sCase.ui32StridePixels);
            EXPECT_EQ(ps->pvLinearAddress, psMemInfo->pvLinAddr);
            EXPECT_EQ(ps->ui32HWAddress, psMemInfo->sDevVAddr.uiAddr);
            EXPECT_EQ(ps->hMemInfo, psMemInfo);
            EXPECT_EQ(ps->bWaitForRender, 0u);
            for (void *pvSync : ps->ahSyncInfo)
                EXPECT_EQ(pvSync, nullptr);
        }
        // The flags are the one checked field in which the two sides differ.
        EXPECT_EQ(sRender.ulFlags, 4u);
        EXPECT_EQ(sSource.ulFlags, 0u);
        // A swap of a pixmap does nothing; deleting it leaves the server buffer.
        EXPECT_EQ(Table().pfnWSEGL_SwapDrawable(hPixmap, 0), WSEGL_SUCCESS);
        EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hPixmap), WSEGL_SUCCESS);
        // Asking the buffer for its index after the drawable is gone shows that it is still
        // usable; the test allocated it and frees it itself.
        EXPECT_EQ(QUBBufferGetIndex(sBuffer), 0u);
        QUBBufferFree(sBuffer);
    }

    // No record, a record without a handle, and any configuration are refused.
    WSEGLDrawableHandle hPixmap = nullptr;
    WSEGLRotationAngle eAngle = WSEGL_ROTATE_0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(sSession.hDisplay, nullptr, &hPixmap, nullptr,
                                                    &eAngle),
              WSEGL_BAD_NATIVE_PIXMAP);
    // The module reads the handle from the start of the record, so the address of a null handle is
    // a record without a buffer.
    QUB_BUFFER sNoBuffer = nullptr;
    EXPECT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(sSession.hDisplay, nullptr, &hPixmap,
                                                    &sNoBuffer, &eAngle),
              WSEGL_BAD_NATIVE_PIXMAP);
    testing::internal::GetCapturedStderr();
    // The same empty record now gives WSEGL_BAD_MATCH instead of WSEGL_BAD_NATIVE_PIXMAP: the
    // configuration is judged before the record.
    EXPECT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(sSession.hDisplay, sSession.psConfigs, &hPixmap,
                                                    &sNoBuffer, &eAngle),
              WSEGL_BAD_MATCH);
    EXPECT_EQ(hPixmap, nullptr);
}

// Every step of both initialisations failed through the stand-ins' switches,
// in a process of its own; nothing is left behind.
TEST(WseglInitSwitches, EveryStepFailsCleanly)
{
    // pszEnv names the call to fail, and a number after the colon picks which call of that name:
    // MemAlloc:2 lets back buffer 0 succeed and fails back buffer 1. pszResult is the probe's line
    // for the step reached, with the error code after the sign. Rows ending in 0 are meant to
    // succeed: three devices are accepted, and client mode does not need the 2D revision.
    struct Case {
        const char *pszEnv;
        const char *pszMode;
        const char *pszResult;
        const char *pszMessage;
    } asCases[] = {
        {"ZEL2D_FAIL=GetAPIRev", "init", "init=1", "Unable to get ZEL2D API revision"},
        {"ZEL2D_REVISION=3.5", "init", "init=1", "ZEL2D API revision mismatch"},
        {"ZEL2D_REVISION=4.6", "init", "init=1", "ZEL2D API revision mismatch"},
        {"ZEL2D_DEVICES=0", "init", "init=1", "Unable to enumerate ZEL2D devices or none found"},
        {"ZEL2D_FAIL=EnumerateDevices", "init", "init=1",
         "Unable to enumerate ZEL2D devices or none found"},
        {"ZEL2D_FAIL=EnumerateDevices:2", "init", "init=1", "Unable to retrieve ZEL2D device info"},
        {"ZEL2D_FAIL=CreateDeviceContext", "init", "init=1",
         "Failed to create ZEL2D context for device with ID 11520"},
        {"ZELSRV_FAIL=AllocUserModeMem", "init", "init=8", nullptr},
        {"ZELSRV_FAIL=AllocUserModeMem:2", "init", "init=8", nullptr},
        {"ZEL2D_DEVICES=3", "init", "init=0", nullptr},
        {"ZELSRV_FAIL=AllocUserModeMem:3", "window", "window=8", nullptr},
        {"ZELSRV_FAIL=AllocUserModeMem:4", "window", "window=8", nullptr},
        {"ZEL2D_FAIL=MemAlloc", "window", "window=8", "Failed to allocate back buffer 0"},
        {"ZEL2D_FAIL=MemAlloc:2", "window", "window=8", "Failed to allocate back buffer 1"},
        {"ZEL2D_FAIL=SetPresentBltProperties", "window", "window=7",
         "Failed to set present blit properties"},
        {"ZELSRV_FAIL=Connect", "client", "init=1", "Unable to connect to services"},
        {"ZELSRV_FAIL=EnumerateDevices", "client", "init=1", "Unable to enumerate devices"},
        {"ZELSRV_FAIL=AcquireDeviceData", "client", "init=1", "Unable to acquire device data"},
        {"ZELSRV_FAIL=CreateDeviceMemContext", "client", "init=1",
         "Unable to create device memory context"},
        {"ZELSRV_FAIL=AllocUserModeMem", "client", "init=8", nullptr},
        {"ZEL2D_FAIL=GetAPIRev", "client", "init=0", nullptr},
    };
    // One peer serves the whole table; the children in the "init" and "window" modes connect to it
    // one after another.
    RemotePeer sPeer{PeerScript()};
    ASSERT_TRUE(sPeer.Start());
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszEnv);
        // The switch is passed in the child's environment, so it cannot affect this process or the
        // following row.
        wstest::ChildResult sResult =
            wstest::RunChild({WSEGL_PROBE_PATH, sCase.pszMode}, {sCase.pszEnv});
        // The probe must end normally even where the initialisation fails; a crash on an error
        // path would show here.
        EXPECT_EQ(sResult.iStatus, 0) << sResult.sOutput;
        // The newline is part of the search, so that "init=1" cannot match a longer number
        // starting with 1.
        EXPECT_NE(sResult.sOutput.find(std::string(sCase.pszResult) + "\n"), std::string::npos)
            << sResult.sOutput;
        if (sCase.pszMessage) {
            EXPECT_NE(sResult.sOutput.find(sCase.pszMessage), std::string::npos) << sResult.sOutput;
        }
        // The probe counts its own leftovers and prints them, because the parent cannot see into
        // the child. Zeros are expected for failing and succeeding rows alike.
        EXPECT_NE(sResult.sOutput.find("left: fds=0 maps=0 contexts=0 mem=0\n"), std::string::npos)
            << sResult.sOutput;
    }
}

}  // namespace
