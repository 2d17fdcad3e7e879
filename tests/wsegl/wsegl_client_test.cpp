// Client mode on a qub_server -nocomp started by the test: drawables over the
// windows' buffers, the stale marking, and property values written by a
// second, raw-protocol client.

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "qub.h"
#include "qubserver_peer.h"
#include "wsegl_remote_peer.h"
#include "wsegl_test_env.h"
#include "zelsrv.h"

namespace {

using wstest::Table;

// Shared between RecordError and the tests of the fixture: SetUp empties it before the display is
// opened, and several tests end by expecting it empty. An error the library reports through its
// handler, while the calls themselves look successful, then still fails the test.
std::vector<int> aiLibErrors;

// The code is stored and not judged here, so a test runs on to its end and decides there whether
// the recorded errors matter.
void RecordError(int iCode)
{
    aiLibErrors.push_back(iCode);
}

// A server, this process's connection to it and an initialised client display.
class WseglClient : public testing::Test {
  protected:
    // The order matters: the server must be up before its directory is used, and the environment
    // is written before QUBOpenDisplay, so that the connection goes to the server started for this
    // test. The WSEGL display comes last, on top of that connection. A failed ASSERT leaves SetUp
    // early, and googletest still runs TearDown after that.
    void SetUp() override
    {
        ASSERT_TRUE(m_sServer.Up()) << m_sServer.Log();
        setenv("HOME", m_sServer.Dir().c_str(), 1);
        setenv("QUB_TRANS_SOCKET", (m_sServer.Dir() + "/sock").c_str(), 1);
        // A buffer count inherited from the calling shell would change how windows are made.
        // RenderAndSourceBuffersCycle sets the variable itself, around the creation of one window.
        unsetenv("QUB_WINDOW_BUFFERS");
        aiLibErrors.clear();
        QUBSetErrorHandler(RecordError);
        ASSERT_EQ(QUBOpenDisplay(0, 0), 0u);
        // Set once the open has succeeded, so that TearDown closes the connection even when the
        // WSEGL initialisation right after it fails.
        m_bOpen = true;
        ASSERT_EQ(Table().pfnWSEGL_InitialiseDisplay(0, &m_hDisplay, &m_psCaps, &m_psConfigs),
                  WSEGL_SUCCESS);
    }

    // Undoes SetUp in reverse: the WSEGL display goes before the connection it was made on. The
    // two steps have separate guards because SetUp may have stopped between them, and because a
    // test may close the display itself and leave m_hDisplay null.
    void TearDown() override
    {
        if (m_hDisplay != nullptr)
            Table().pfnWSEGL_CloseDisplay(m_hDisplay);
        if (m_bOpen)
            QUBCloseDisplay(0);
    }

    // The defaults give an unrotated ARGB window at the origin. The result is 0 on failure, and
    // the tests check for that before using the window.
    QUB_WINDOW NewWindow(unsigned uiWidth, unsigned uiHeight,
                         QUB_PIXELFORMAT eFormat = QUB_PIXEL_FORMAT_ARGB_8888,
                         QUB_ROTATION eRotation = QUB_ROTATE_0)
    {
        QUB_COORD sPos = {0, 0};
        QUB_SIZE sSize = {uiWidth, uiHeight};
        return QUBCreateWindow(0, sPos, sSize, eFormat, eRotation);
    }

    // A null psConfig stands for the first configuration the display handed out, which carries
    // visual id 1 and so accepts ARGB windows. A null peAngle sends the angle to a local that is
    // dropped, because the module is given a place to write it either way. The window id is a
    // number while the native type is a pointer, hence the widening to uintptr_t before the cast.
    WSEGLError Create(QUB_WINDOW sWindow, WSEGLDrawableHandle *phDrawable,
                      WSEGLRotationAngle *peAngle = nullptr, WSEGLConfig *psConfig = nullptr)
    {
        WSEGLRotationAngle eAngle;
        return Table().pfnWSEGL_CreateWindowDrawable(
            m_hDisplay, psConfig ? psConfig : m_psConfigs, phDrawable,
            reinterpret_cast<NativeWindowType>(static_cast<uintptr_t>(sWindow)),
            peAngle ? peAngle : &eAngle);
    }

    static WSEGLError Query(WSEGLDrawableHandle hDrawable, WSEGLDrawableParams *psSource,
                            WSEGLDrawableParams *psRender)
    {
        return Table().pfnWSEGL_GetDrawableParameters(hDrawable, psSource, psRender, 0);
    }

    // A second client on the raw protocol; true when the server took the value.
    bool HostileSet(QUB_WINDOW sWindow, const char *pszName, const qubsrv::Bytes &abValue)
    {
        // The raw connection is made on the first call and kept for the rest of the test. It
        // announces itself before it sends other requests, and a different reply to that ends the
        // attempt with false.
        if (!m_upRaw) {
            m_upRaw.reset(new qubsrv::Peer(m_sServer));
            if (m_upRaw->Call(qubsrv::Announce(0)).Op() != qubsrv::kAnnounce)
                return false;
        }
        // The property is addressed by atom, so the name is interned on this same connection
        // first; the atom number is read from byte offset 1 of the reply.
        qubsrv::Message sAtom = m_upRaw->Call(qubsrv::InternAtom(pszName));
        if (sAtom.Op() != qubsrv::kInternAtom)
            return false;
        qubsrv::Message sReply = m_upRaw->Call(
            qubsrv::SetProperty(sWindow, 0, qubsrv::Get32(sAtom.ab, 1), abValue));
        // A refusal shows as a reply with another op, which gives false. Tests assert on this, so
        // that a value the server turned down is not mistaken for one the module coped with.
        return sReply.Op() == qubsrv::kSetProperty;
    }

    // Declared before m_upRaw on purpose: members are destroyed in reverse order, so the raw peer
    // goes while the server it was built on still exists.
    qubsrv::Server m_sServer;
    std::unique_ptr<qubsrv::Peer> m_upRaw;
    bool m_bOpen = false;
    // Null means there is nothing for TearDown to close.
    WSEGLDisplayHandle m_hDisplay = nullptr;
    // This and m_psConfigs are filled in by the module at initialisation; the tests read through
    // them and do not free them.
    const WSEGLCaps *m_psCaps = nullptr;
    WSEGLConfig *m_psConfigs = nullptr;
};

// Builds the four bytes of a 32-bit property value in the order Put32 writes them. Le32(256), for
// example, is the stride of a row of 64 pixels at 4 bytes.
qubsrv::Bytes Le32(uint32_t v)
{
    qubsrv::Bytes ab;
    qubsrv::Put32(ab, v);
    return ab;
}

// Both lists are walked to their end marks: the capabilities stop at WSEGL_NO_CAPS and the
// configurations at an entry of zeros. The second half counts event handler registrations through
// what closing a display prints.
TEST_F(WseglClient, CapsConfigsAndHandlerRegistrations)
{
    EXPECT_EQ(m_psCaps[0].eCapsType, WSEGL_CAP_WINDOWS_USE_HW_SYNC);
    EXPECT_EQ(m_psCaps[0].ui32CapsValue, 1u);
    EXPECT_EQ(m_psCaps[1].eCapsType, WSEGL_NO_CAPS);
    // The fifth field is the native visual id. It is 1 for a client display, while the compositor
    // test expects 0 in the same place.
    const WSEGLConfig sExpected = {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 1, 0, WSEGL_OPAQUE, 0, 0};
    const WSEGLConfig sEnd = {};
    EXPECT_EQ(memcmp(&m_psConfigs[0], &sExpected, sizeof(sExpected)), 0);
    EXPECT_EQ(memcmp(&m_psConfigs[1], &sEnd, sizeof(sEnd)), 0);

    // A second initialisation registers the handler again; after two closes
    // a third finds none.
    WSEGLDisplayHandle hSecond = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
    ASSERT_EQ(Table().pfnWSEGL_InitialiseDisplay(0, &hSecond, &psCaps, &psConfigs), WSEGL_SUCCESS);
    EXPECT_NE(hSecond, m_hDisplay);
    // One capture spans both closes: two initialisations have registered the handler twice, so
    // neither close may report it missing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Table().pfnWSEGL_CloseDisplay(hSecond), WSEGL_SUCCESS);
    EXPECT_EQ(Table().pfnWSEGL_CloseDisplay(m_hDisplay), WSEGL_SUCCESS);
    std::string sQuiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sQuiet.find("Event handler missing"), std::string::npos) << sQuiet;
    // The display is already closed, and the null keeps TearDown from closing it a second time.
    m_hDisplay = nullptr;
    testing::internal::CaptureStderr();
    // Closing a null handle still reaches the handler's removal. With both registrations used up
    // it finds nothing, which is reported on stderr while the return value stays WSEGL_SUCCESS.
    EXPECT_EQ(Table().pfnWSEGL_CloseDisplay(nullptr), WSEGL_SUCCESS);
    std::string sMissing = testing::internal::GetCapturedStderr();
    EXPECT_NE(sMissing.find("CloseClientDisplay: Event handler missing"), std::string::npos) << sMissing;
}

// Goes through the reasons for refusing a drawable: a zero id, a pixmap given a configuration, a
// format that does not match, and an id the server does not know.
TEST_F(WseglClient, ZeroIdsAndConfigurations)
{
    WSEGLDrawableHandle hDrawable = nullptr;
    WSEGLRotationAngle eAngle;
    testing::internal::CaptureStderr();
    // A null native handle is id 0. Here both kinds of drawable answer with
    // WSEGL_BAD_NATIVE_WINDOW, even the pixmap; compositor mode answers a null pixmap with
    // WSEGL_BAD_NATIVE_PIXMAP instead.
    EXPECT_EQ(Table().pfnWSEGL_CreateWindowDrawable(m_hDisplay, m_psConfigs, &hDrawable, nullptr, &eAngle),
              WSEGL_BAD_NATIVE_WINDOW);
    EXPECT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(m_hDisplay, nullptr, &hDrawable, nullptr, &eAngle),
              WSEGL_BAD_NATIVE_WINDOW);
    std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("Failed to create egl window surface with a 0 qub window handle.\n"
                        "This is probably caused by running a VOQ application with qub_wsegl module in use.\n"),
              std::string::npos)
        << sErr;
    EXPECT_NE(sErr.find("Failed to create egl pixmap surface with a 0 qub pixmap handle.\n"),
              std::string::npos)
        << sErr;

    // The two windows have the same size and differ in format, so the results in the table below
    // can depend on nothing else about them.
    QUB_WINDOW sArgb = NewWindow(64, 32);
    QUB_WINDOW sRgb = NewWindow(64, 32, QUB_PIXEL_FORMAT_RGB_565);
    ASSERT_NE(sArgb, 0u);
    ASSERT_NE(sRgb, 0u);
    // A pixmap with a configuration is refused.
    EXPECT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(
                  m_hDisplay, m_psConfigs, &hDrawable,
                  reinterpret_cast<NativePixmapType>(static_cast<uintptr_t>(sArgb)), &eAngle),
              WSEGL_BAD_MATCH);

    // Visual id 1 matches only ARGB8888; with id 0 the configuration's format
    // decides, and NV12 matches nothing.
    struct Case {
        uint32_t uiVisual;
        WSEGLPixelFormat eFormat;
        QUB_WINDOW sWindow;
        WSEGLError eExpected;
    } asCases[] = {
        {1, WSEGL_PIXELFORMAT_RGB565, sArgb, WSEGL_SUCCESS},
        {1, WSEGL_PIXELFORMAT_ARGB8888, sRgb, WSEGL_BAD_MATCH},
        {0, WSEGL_PIXELFORMAT_RGB565, sRgb, WSEGL_SUCCESS},
        {0, WSEGL_PIXELFORMAT_RGB565, sArgb, WSEGL_BAD_MATCH},
        {0, WSEGL_PIXELFORMAT_ARGB8888, sArgb, WSEGL_SUCCESS},
        {0, WSEGL_PIXELFORMAT_NV12, sArgb, WSEGL_BAD_MATCH},
        {0, WSEGL_PIXELFORMAT_NV12, sRgb, WSEGL_BAD_MATCH},
    };
    // Compare the first and fourth rows: both ask for RGB565 on the ARGB window. With visual id 1
    // the id wins and the creation succeeds; with id 0 the configuration's format is compared and
    // gives WSEGL_BAD_MATCH.
    for (const Case &sCase : asCases) {
        WSEGLConfig sConfig = {1, sCase.eFormat, 0, 0, sCase.uiVisual, 0, WSEGL_OPAQUE, 0, 0};
        WSEGLDrawableHandle hCase = nullptr;
        EXPECT_EQ(Create(sCase.sWindow, &hCase, nullptr, &sConfig), sCase.eExpected)
            << sCase.uiVisual << " " << sCase.eFormat << " " << sCase.sWindow;
        // hCase starts null for each row, so a drawable made against expectation is deleted too
        // and does not live on into the next row.
        if (hCase != nullptr) {
            EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hCase), WSEGL_SUCCESS);
        }
    }
    // A window that does not exist has no properties.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Create(999, &hDrawable), WSEGL_BAD_NATIVE_WINDOW);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UpdateWindowParameters: Unable to get new size"),
              std::string::npos);
}

// Sizes, strides and rotations reach the parameters as the tables say.
TEST_F(WseglClient, ParametersOfWindows)
{
    // The angle is handed back the other way round and quarter turns swap the sides. A 640x480
    // window at QUB_ROTATE_90 yields WSEGL_ROTATE_270, a 480x640 drawing area and a stride of 480
    // pixels; at 180 degrees neither the angle nor the size changes.
    struct Case {
        unsigned uiWidth, uiHeight;
        QUB_PIXELFORMAT eFormat;
        QUB_ROTATION eRotation;
        WSEGLRotationAngle eAngle;
        uint32_t uiDrawWidth, uiDrawHeight, uiStridePixels;
        WSEGLPixelFormat eWsegl;
    } asCases[] = {
        {256, 16, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_0, WSEGL_ROTATE_0, 256, 16, 256, WSEGL_PIXELFORMAT_ARGB8888},
        {256, 16, QUB_PIXEL_FORMAT_RGB_565, QUB_ROTATE_0, WSEGL_ROTATE_0, 256, 16, 256, WSEGL_PIXELFORMAT_RGB565},
        {640, 480, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_90, WSEGL_ROTATE_270, 480, 640, 480, WSEGL_PIXELFORMAT_ARGB8888},
        {64, 32, QUB_PIXEL_FORMAT_XBGR_8888, QUB_ROTATE_180, WSEGL_ROTATE_180, 64, 32, 64, WSEGL_PIXELFORMAT_XBGR8888},
        {64, 32, QUB_PIXEL_FORMAT_ARGB_4444, QUB_ROTATE_270, WSEGL_ROTATE_90, 32, 64, 32, WSEGL_PIXELFORMAT_ARGB4444},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(std::to_string(sCase.uiWidth) + "x" + std::to_string(sCase.uiHeight) + " rot " +
                     std::to_string(sCase.eRotation));
        QUB_WINDOW sWindow = NewWindow(sCase.uiWidth, sCase.uiHeight, sCase.eFormat, sCase.eRotation);
        ASSERT_NE(sWindow, 0u);
        // Visual id 0 leaves the match to the format, so the RGB565, XBGR and 4444 rows can be
        // created as well. The display's own configuration, with id 1, would refuse them.
        WSEGLConfig sConfig = {1, sCase.eWsegl, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0};
        WSEGLDrawableHandle hDrawable = nullptr;
        WSEGLRotationAngle eAngle = WSEGL_ROTATE_0;
        ASSERT_EQ(Create(sWindow, &hDrawable, &eAngle, &sConfig), WSEGL_SUCCESS);
        EXPECT_EQ(eAngle, sCase.eAngle);
        WSEGLDrawableParams sSource, sRender;
        ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
        // Source and render side must agree in everything checked here. The rotation is reported
        // as zero even for turned windows: the width and height are already swapped, and the angle
        // was given out at creation.
        for (const WSEGLDrawableParams *ps : {&sSource, &sRender}) {
            EXPECT_EQ(ps->ui32Width, sCase.uiDrawWidth);
            EXPECT_EQ(ps->ui32Height, sCase.uiDrawHeight);
            EXPECT_EQ(ps->ui32Stride, sCase.uiStridePixels);
            EXPECT_EQ(ps->ePixelFormat, sCase.eWsegl);
            EXPECT_EQ(ps->eRotationAngle, WSEGL_ROTATE_0);
            EXPECT_EQ(ps->ulFlags, 0u);
            EXPECT_NE(ps->hMemInfo, nullptr);
        }
        EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
        QUBDestroyWindow(sWindow);
    }
    EXPECT_TRUE(aiLibErrors.empty());
}

// A pixmap is a one-buffer window: its render and source buffer are one.
// A YUV pixmap with a colour space can be drawn into.
TEST_F(WseglClient, Pixmaps)
{
    // The stride is counted in pixels of the first plane: 32 pixels are 128 bytes in ARGB but 32
    // bytes in the luma plane of NV12, so both rows expect 32.
    struct Case {
        QUB_PIXELFORMAT eFormat;
        const unsigned *puiAttribs;
        WSEGLPixelFormat eWsegl;
        uint32_t uiStridePixels;
    };
    // Name and value pairs, ended by QUB_PIXMAP_ATTRIB_NONE. Without a colour space a YUV drawable
    // is refused, as the last row of HostilePropertyValues shows.
    const unsigned auiYuv[] = {QUB_PIXMAP_ATTRIB_YUV_COLORSPACE, QUB_COLORSPACE_BT601_FULL_RANGE,
                               QUB_PIXMAP_ATTRIB_NONE};
    const Case asCases[] = {
        {QUB_PIXEL_FORMAT_ARGB_8888, nullptr, WSEGL_PIXELFORMAT_ARGB8888, 32},
        {QUB_PIXEL_FORMAT_NV12, auiYuv, WSEGL_PIXELFORMAT_NV12, 32},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(static_cast<int>(sCase.eFormat));
        QUB_SIZE sSize = {32, 16};
        QUB_PIXMAP sPixmap = QUBCreatePixmap(0, sSize, sCase.eFormat, sCase.puiAttribs);
        ASSERT_NE(sPixmap, 0u);
        WSEGLDrawableHandle hDrawable = nullptr;
        // Starts at a value the module must not return, so the check for WSEGL_ROTATE_0 below
        // proves that it was written.
        WSEGLRotationAngle eAngle = WSEGL_ROTATE_90;
        ASSERT_EQ(Table().pfnWSEGL_CreatePixmapDrawable(
                      m_hDisplay, nullptr, &hDrawable,
                      reinterpret_cast<NativePixmapType>(static_cast<uintptr_t>(sPixmap)), &eAngle),
                  WSEGL_SUCCESS);
        EXPECT_EQ(eAngle, WSEGL_ROTATE_0);
        WSEGLDrawableParams sSource, sRender;
        ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
        EXPECT_EQ(sRender.pvLinearAddress, sSource.pvLinearAddress);
        EXPECT_EQ(sRender.ePixelFormat, sCase.eWsegl);
        EXPECT_EQ(sRender.ui32Stride, sCase.uiStridePixels);
        EXPECT_EQ(sRender.ui32Width, 32u);
        EXPECT_EQ(sRender.ui32Height, 16u);
        // With a single buffer there is nothing to move on to: the swap succeeds and the two
        // addresses must still be equal afterwards.
        EXPECT_EQ(Table().pfnWSEGL_SwapDrawable(hDrawable, 0), WSEGL_SUCCESS);
        ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
        EXPECT_EQ(sRender.pvLinearAddress, sSource.pvLinearAddress);
        EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
        QUBDestroyPixmap(sPixmap);
    }
    EXPECT_TRUE(aiLibErrors.empty());
}

// Finds which of the window's buffers (mapped here from our own descriptors)
// shows a marker written through an address the module handed out.
int BufferShowing(const std::vector<uint8_t *> &apui8Buffers, void *pvModuleAddress, uint32_t uiMarker)
{
    // Addresses cannot be compared, since the module and the test map the same memory at different
    // places; a value written through one mapping is looked up through the others. The marker must
    // not have been used before, or a buffer that still holds it from an earlier call would match.
    // The result is -1 when no buffer shows it.
    memcpy(pvModuleAddress, &uiMarker, 4);
    int iFound = -1;
    for (size_t i = 0; i < apui8Buffers.size(); i++) {
        uint32_t uiSeen;
        memcpy(&uiSeen, apui8Buffers[i], 4);
        if (uiSeen == uiMarker)
            iFound = static_cast<int>(i);
    }
    return iFound;
}

// With three buffers EGL renders into 0 while 2 is the source; each swap
// names the finished buffer in "current_buffer" and moves on.
TEST_F(WseglClient, RenderAndSourceBuffersCycle)
{
    // The variable is set around this one creation and removed at once; the buffer count checked
    // below confirms that it took effect.
    setenv("QUB_WINDOW_BUFFERS", "3", 1);
    QUB_WINDOW sWindow = NewWindow(32, 8);
    unsetenv("QUB_WINDOW_BUFFERS");
    ASSERT_NE(sWindow, 0u);
    QUB_SURFACE_INFO sInfo;
    ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sInfo));
    ASSERT_EQ(sInfo.uiNumBuffers, 3u);
    std::vector<uint8_t *> apui8Buffers;
    for (unsigned i = 0; i < 3; i++) {
        // One buffer is 32 x 8 pixels of 4 bytes, 1024 bytes. MAP_SHARED is what lets a marker
        // written by the module's mapping appear in this one. The mapping outlives its descriptor,
        // which is closed right after.
        void *pv = mmap(nullptr, 32 * 8 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, sInfo.phBufferHandles[i], 0);
        ASSERT_NE(pv, MAP_FAILED);
        apui8Buffers.push_back(static_cast<uint8_t *>(pv));
        close(sInfo.phBufferHandles[i]);
    }
    // The array that held the descriptors is a separate allocation from the library and is
    // released on its own.
    ZELSRVFreeUserModeMem(sInfo.phBufferHandles);

    // Counted after the test has closed its own descriptors and before the drawable exists, so a
    // difference at the end comes from the module.
    size_t uiFDs = wstest::CountOpenFDs();
    WSEGLDrawableHandle hDrawable = nullptr;
    ASSERT_EQ(Create(sWindow, &hDrawable), WSEGL_SUCCESS);
    QUB_ATOM sCurrent = QUBInternAtom("current_buffer");
    // The source is the buffer before the render buffer, counted modulo 3: frame 0 renders into 0
    // with source (0 + 2) % 3 = 2, frame 1 into 1 with source 0, and frame 3 is back at 0.
    const int aiRender[] = {0, 1, 2, 0, 1};
    for (int iFrame = 0; iFrame < 5; iFrame++) {
        SCOPED_TRACE(iFrame);
        WSEGLDrawableParams sSource, sRender;
        ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
        // The bases 0x1000 and 0x2000 plus the frame number keep the ten markers of this loop
        // distinct, as BufferShowing needs.
        EXPECT_EQ(BufferShowing(apui8Buffers, sRender.pvLinearAddress, 0x1000u + iFrame), aiRender[iFrame]);
        EXPECT_EQ(BufferShowing(apui8Buffers, sSource.pvLinearAddress, 0x2000u + iFrame),
                  (aiRender[iFrame] + 2) % 3);
        ASSERT_EQ(Table().pfnWSEGL_SwapDrawable(hDrawable, 0), WSEGL_SUCCESS);
        unsigned long ulLength = 0;
        void *pvValue = nullptr;
        // Read after the swap, so the one-byte value names the buffer just finished and not the
        // next one: after frame 3 it is 0. The caller frees the returned memory.
        ASSERT_TRUE(QUBGetRestrictedProperty(sWindow, sCurrent, &ulLength, &pvValue));
        ASSERT_EQ(ulLength, 1u);
        EXPECT_EQ(static_cast<uint8_t *>(pvValue)[0], aiRender[iFrame]);
        free(pvValue);
    }
    EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
    // Descriptors are closed once mapped; the mappings go with the drawable.
    EXPECT_EQ(wstest::CountOpenFDs(), uiFDs);
    for (uint8_t *pui8 : apui8Buffers)
        munmap(pui8, 32 * 8 * 4);
    EXPECT_TRUE(aiLibErrors.empty());
}

// "size" from another client marks the drawable stale; "bytestride" alone
// does not. A re-created drawable sees the new size.
TEST_F(WseglClient, StaleOnSizeNotStride)
{
    QUB_WINDOW sWindow = NewWindow(64, 16);
    ASSERT_NE(sWindow, 0u);
    WSEGLDrawableHandle hDrawable = nullptr;
    ASSERT_EQ(Create(sWindow, &hDrawable), WSEGL_SUCCESS);
    WSEGLDrawableParams sSource, sRender;
    ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);

    // 256 bytes is exactly a row of 64 ARGB pixels, a value that fits the window, so the query can
    // go on succeeding.
    ASSERT_TRUE(HostileSet(sWindow, "bytestride", Le32(256)));
    QUBNoOp();  // events arrive while a request waits
    EXPECT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);

    // Taken after a successful query, when the buffers are mapped; the same number is expected
    // while the drawable is stale, and a smaller one once it is deleted.
    size_t uiMapsBefore = wstest::CountMappingsOf("memfd:");
    ASSERT_TRUE(HostileSet(sWindow, "size", qubsrv::Size4(96, 24)));
    QUBNoOp();
    // Asked twice because the stale mark must stay: reporting it once does not clear it, and the
    // way out is to delete the drawable and create another.
    EXPECT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_BAD_DRAWABLE);
    EXPECT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_BAD_DRAWABLE);
    // The old buffers stay mapped until the drawable goes.
    EXPECT_EQ(wstest::CountMappingsOf("memfd:"), uiMapsBefore);
    EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
    EXPECT_LT(wstest::CountMappingsOf("memfd:"), uiMapsBefore);

    ASSERT_EQ(Create(sWindow, &hDrawable), WSEGL_SUCCESS);
    ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
    EXPECT_EQ(sRender.ui32Width, 96u);
    EXPECT_EQ(sRender.ui32Height, 24u);
    EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
}

// Values another client may write never make the module crash, divide by
// zero or write outside a buffer; they fail the creation or the query.
TEST_F(WseglClient, HostilePropertyValues)
{
    // A row of 64 ARGB pixels needs 256 bytes. Strides of 4 and 0 fall short and already fail the
    // creation. A stride of 260 covers a row and passes it, but 260 x 16 = 4160 bytes exceeds the
    // 4096 of a 64x16 window, so the query fails.
    struct Case {
        const char *pszName;
        const char *pszProperty;
        qubsrv::Bytes abValue;
        WSEGLError eCreate;
        WSEGLError eQuery;  // when the creation succeeds
    } asCases[] = {
        {"stride shorter than a row", "bytestride", Le32(4), WSEGL_BAD_NATIVE_WINDOW, WSEGL_SUCCESS},
        {"stride of zero", "bytestride", Le32(0), WSEGL_BAD_NATIVE_WINDOW, WSEGL_SUCCESS},
        {"stride beyond the buffers", "bytestride", Le32(0x10000000u), WSEGL_SUCCESS, WSEGL_BAD_DRAWABLE},
        {"stride a little beyond", "bytestride", Le32(64 * 4 + 4), WSEGL_SUCCESS, WSEGL_BAD_DRAWABLE},
        {"more buffers than there are", "nbuffers", {7}, WSEGL_SUCCESS, WSEGL_BAD_DRAWABLE},
        {"YUV without colorspace", "pixelformat", {9}, WSEGL_BAD_NATIVE_WINDOW, WSEGL_SUCCESS},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        QUB_WINDOW sWindow = NewWindow(64, 16);
        ASSERT_NE(sWindow, 0u);
        ASSERT_TRUE(HostileSet(sWindow, sCase.pszProperty, sCase.abValue));
        // A round trip on the test's own connection lets the change events come in before the
        // drawable is made.
        QUBNoOp();
        // Both counts are taken before the creation, so a failed creation and a failed query must
        // each give back what they opened or mapped on the way.
        size_t uiFDs = wstest::CountOpenFDs();
        size_t uiMaps = wstest::CountMappingsOf("memfd:");
        WSEGLDrawableHandle hDrawable = nullptr;
        WSEGLConfig sAny = {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0};
        sAny.ulNativeVisualID = 0;
        // Picks the one row about "pixelformat": its value has one byte and its name starts with
        // p. "nbuffers" also has a one-byte value but starts with n and keeps ARGB. With visual id
        // 0 the format has to match, or that row would fail for the wrong reason.
        sAny.ePixelFormat = static_cast<WSEGLPixelFormat>(sCase.abValue.size() == 1 && sCase.pszProperty[0] == 'p'
                                                              ? WSEGL_PIXELFORMAT_NV12
                                                              : WSEGL_PIXELFORMAT_ARGB8888);
        testing::internal::CaptureStderr();
        WSEGLError eCreate = Create(sWindow, &hDrawable, nullptr, &sAny);
        EXPECT_EQ(eCreate, sCase.eCreate);
        if (eCreate == WSEGL_SUCCESS) {
            WSEGLDrawableParams sSource, sRender;
            EXPECT_EQ(Query(hDrawable, &sSource, &sRender), sCase.eQuery);
            // The repeat checks that a failed mapping fails the same way again and does not pass
            // with half-filled state.
            EXPECT_EQ(Query(hDrawable, &sSource, &sRender), sCase.eQuery);
            // A swap of a drawable that was never mapped sends nothing.
            if (sCase.eQuery != WSEGL_SUCCESS && sCase.pszProperty[0] == 'n') {
                EXPECT_EQ(Table().pfnWSEGL_SwapDrawable(hDrawable, 0), WSEGL_BAD_DRAWABLE);
            }
            EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
        }
        // The text is dropped, but the capture has to end here: googletest allows one stderr
        // capture at a time, and the next row starts another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(wstest::CountOpenFDs(), uiFDs);
        EXPECT_EQ(wstest::CountMappingsOf("memfd:"), uiMaps);
        QUBDestroyWindow(sWindow);
    }
}

// Twenty drawables of ten frames each run on one window, and the descriptor and mapping counts
// must stay level.
TEST_F(WseglClient, DescriptorsFlatOverFrames)
{
    QUB_WINDOW sWindow = NewWindow(128, 32);
    ASSERT_NE(sWindow, 0u);
    size_t uiFDs = 0;
    size_t uiMaps = 0;
    for (int iRound = 0; iRound < 20; iRound++) {
        WSEGLDrawableHandle hDrawable = nullptr;
        ASSERT_EQ(Create(sWindow, &hDrawable), WSEGL_SUCCESS);
        for (int iFrame = 0; iFrame < 10; iFrame++) {
            WSEGLDrawableParams sSource, sRender;
            ASSERT_EQ(Query(hDrawable, &sSource, &sRender), WSEGL_SUCCESS);
            // Writes the buffer in full, 128 x 4 x 32 = 16384 bytes, so a mapping shorter than the
            // reported size would show as a crash.
            memset(sRender.pvLinearAddress, iFrame, 128 * 4 * 32);
            ASSERT_EQ(Table().pfnWSEGL_SwapDrawable(hDrawable, 0), WSEGL_SUCCESS);
        }
        ASSERT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
        // The baseline comes after the second round, when one-time allocations are done. The 18
        // rounds that follow, 180 frames, may add nothing.
        if (iRound == 1) {
            uiFDs = wstest::CountOpenFDs();
            uiMaps = wstest::CountMappingsOf("memfd:");
        }
    }
    EXPECT_EQ(wstest::CountOpenFDs(), uiFDs);
    EXPECT_EQ(wstest::CountMappingsOf("memfd:"), uiMaps);
    // A drawable that was never queried unmaps nothing and goes quietly.
    WSEGLDrawableHandle hDrawable = nullptr;
    ASSERT_EQ(Create(sWindow, &hDrawable), WSEGL_SUCCESS);
    EXPECT_EQ(Table().pfnWSEGL_DeleteDrawable(hDrawable), WSEGL_SUCCESS);
    EXPECT_TRUE(aiLibErrors.empty());
}

}  // namespace
