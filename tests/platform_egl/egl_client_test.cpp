// An application's path through the real window-system module: a window of
// a private qub_server -nocomp, rendered with GLES2 through the stand-in.
// The test maps the window's buffers itself to read what a swap wrote.
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "qub.h"
#include "qubserver_peer.h"
#include "zelsrv.h"

namespace {

// Drives one EGL and GLES2 client from window creation to pixels on a server of its own. The
// fixture starts the server, points the environment at it and connects; the test then renders,
// swaps and reads the window's buffers through CPU mappings. MapBuffers must run before Shown, and
// again after a size change. Error codes from the client library collect in this vector, which
// SetUp clears and TearDown expects to be empty.
std::vector<int> g_aiLibErrors;

// The module's first client initialisation connects to the GPU services for
// the life of the process and keeps no pointer to its memory context.
struct ProcessLifetimeAllocations {
#if defined(__SANITIZE_ADDRESS__)
  // Allocations made while this object lives are left out of the leak report, so its scope should
  // stay narrow.
  ProcessLifetimeAllocations() { __lsan_disable(); }
  ~ProcessLifetimeAllocations() { __lsan_enable(); }
#endif
};

// The handler receives only a code and no context pointer, hence the global vector.
void RecordError(int iCode) { g_aiLibErrors.push_back(iCode); }

class EglClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_sServer.Up()) << m_sServer.Log();
    // The environment has to be in place before QUBOpenDisplay below. The final 1 overwrites
    // values inherited from the shell.
    setenv("HOME", m_sServer.Dir().c_str(), 1);
    setenv("QUB_TRANS_SOCKET", (m_sServer.Dir() + "/sock").c_str(), 1);
    unsetenv("QUB_WINDOW_BUFFERS");
    unsetenv("WSEGL_MODULE");  // the module next to the stand-in
    g_aiLibErrors.clear();
    QUBSetErrorHandler(RecordError);
    ASSERT_EQ(QUBOpenDisplay(0, 0), 0u);
  }

  void TearDown() override {
    // Still unset if the test stopped before eglGetDisplay.
    if (m_hDisplay != EGL_NO_DISPLAY) {
      // EGL defers deleting a current context and its surfaces, so they are released before
      // eglTerminate.
      eglMakeCurrent(m_hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglTerminate(m_hDisplay);
    }
    ReleaseBuffers();
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(g_aiLibErrors.empty()) << "client library error " << g_aiLibErrors.front();
    // The connection ends with the server, which the fixture stops.
  }

  // The CPU addresses of the window's buffers as they are now.
  void MapBuffers(QUB_WINDOW sWindow) {
    // Drops the previous mapping, which lets a test call this again after a resize.
    ReleaseBuffers();
    QUB_SURFACE_INFO sInfo{};
    ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sInfo));
    m_apvBuffers.assign(sInfo.uiNumBuffers, nullptr);
    ASSERT_TRUE(QUBAcquireCPUAddresses(sWindow, &sInfo, m_apvBuffers.data()));
    // The caller owns the descriptors and their array. Both go once the addresses are obtained;
    // the mappings stay in use.
    for (unsigned i = 0; i < sInfo.uiNumBuffers; ++i) close(sInfo.phBufferHandles[i]);
    ZELSRVFreeUserModeMem(sInfo.phBufferHandles);
    // Set last, so a failed step above leaves 0 and ReleaseBuffers does not release what was never
    // acquired.
    m_sMapped = sWindow;
  }

  void ReleaseBuffers() {
    if (m_sMapped) QUBReleaseCPUAddresses(m_sMapped);
    m_sMapped = 0;
    m_apvBuffers.clear();
  }

  // Reads at most the first four bytes of a property; missing bytes stay zero. A failed read also
  // gives 0, which callers cannot tell from a stored 0.
  static uint32_t Word(QUB_WINDOW sWindow, const char *pszName, bool bRestricted) {
    unsigned long ulLength = 0;
    void *pv = nullptr;
    const QUB_ATOM sAtom = QUBInternAtom(pszName);
    const QUB_BOOL bOk = bRestricted ? QUBGetRestrictedProperty(sWindow, sAtom, &ulLength, &pv)
                                     : QUBGetProperty(sWindow, sAtom, &ulLength, &pv);
    uint32_t ui32 = 0;
    if (bOk && pv) memcpy(&ui32, pv, ulLength < 4 ? ulLength : 4);
    free(pv);
    return ui32;
  }

  // Bytes B,G,R,A at (x, y) of the buffer the window shows now.
  std::vector<uint8_t> Shown(QUB_WINDOW sWindow, uint32_t x, uint32_t y) {
    const uint32_t uiIndex = Word(sWindow, "current_buffer", true);
    const uint32_t uiStride = Word(sWindow, "bytestride", false);
    // An index beyond the mapped buffers yields an empty vector, so the colour comparison fails
    // without reading out of range.
    if (uiIndex >= m_apvBuffers.size()) return {};
    // Four bytes per pixel: (3, 0) starts at byte 12 of the first row.
    const uint8_t *p = static_cast<const uint8_t *>(m_apvBuffers[uiIndex]) + y * uiStride + x * 4;
    return std::vector<uint8_t>(p, p + 4);
  }

  // Fills the frame red, then a corner 3 wide and 2 high blue, so a flipped or shifted image
  // shows.
  static void Frame(GLsizei iWidth, GLsizei iHeight) {
    glViewport(0, 0, iWidth, iHeight);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // GL counts rows from the bottom: at height 30 the corner starts at row 28.
    glScissor(0, iHeight - 2, 3, 2);  // the top-left corner
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Left enabled, it would confine the next frame's red clear to the corner.
    glDisable(GL_SCISSOR_TEST);
  }

  EGLint Query(EGLSurface hSurface, EGLint iAttrib) {
    // Stays -1 if the query fails, which matches no expected size.
    EGLint i = -1;
    eglQuerySurface(m_hDisplay, hSurface, iAttrib, &i);
    return i;
  }

  // A member, so it outlives TearDown and the client calls made there.
  qubsrv::Server m_sServer;
  EGLDisplay m_hDisplay = EGL_NO_DISPLAY;
  QUB_WINDOW m_sMapped = 0;
  std::vector<void *> m_apvBuffers;
};

TEST_F(EglClient, FramesLandInTheWindowAndFollowItsSize) {
  const QUB_WINDOW sWindow = QUBCreateWindow(0, QUB_COORD{0, 0}, QUB_SIZE{40, 30}, QUB_PIXEL_FORMAT_ARGB_8888,
                                             QUB_ROTATE_0);
  ASSERT_NE(sWindow, 0u);
  m_hDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  ASSERT_NE(m_hDisplay, EGL_NO_DISPLAY);
  {
    [[maybe_unused]] ProcessLifetimeAllocations sPause;
    ASSERT_EQ(eglInitialize(m_hDisplay, nullptr, nullptr), EGL_TRUE) << eglGetError();
  }
  const EGLint aiWanted[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                             EGL_DEPTH_SIZE, 8, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig ahConfigs[16];
  EGLint iCount = 0;
  ASSERT_EQ(eglChooseConfig(m_hDisplay, aiWanted, ahConfigs, 16, &iCount), EGL_TRUE);
  EGLConfig hConfig = nullptr;
  // eglChooseConfig does not filter by native visual, so the window's pixel format is matched by
  // hand.
  for (EGLint i = 0; i < iCount && !hConfig; ++i) {
    EGLint iVisual = -1;
    if (eglGetConfigAttrib(m_hDisplay, ahConfigs[i], EGL_NATIVE_VISUAL_ID, &iVisual) &&
        iVisual == QUB_PIXEL_FORMAT_ARGB_8888)
      hConfig = ahConfigs[i];
  }
  ASSERT_NE(hConfig, nullptr);
  EGLSurface hSurface = eglCreateWindowSurface(m_hDisplay, hConfig, sWindow, nullptr);
  ASSERT_NE(hSurface, EGL_NO_SURFACE) << eglGetError();
  const EGLint aiContext[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext hContext = eglCreateContext(m_hDisplay, hConfig, EGL_NO_CONTEXT, aiContext);
  ASSERT_NE(hContext, EGL_NO_CONTEXT);
  ASSERT_EQ(eglMakeCurrent(m_hDisplay, hSurface, hSurface, hContext), EGL_TRUE);
  EXPECT_EQ(Query(hSurface, EGL_WIDTH), 40);
  EXPECT_EQ(Query(hSurface, EGL_HEIGHT), 30);

  MapBuffers(sWindow);
  // Byte order is B, G, R, A.
  const std::vector<uint8_t> aBlue{255, 0, 0, 255}, aRed{0, 0, 255, 255};
  for (int i = 0; i < 3; ++i) {
    Frame(40, 30);
    ASSERT_EQ(eglSwapBuffers(m_hDisplay, hSurface), EGL_TRUE) << eglGetError();
    // Expects 0, 1, 0: the third swap must return to the first buffer.
    EXPECT_EQ(Word(sWindow, "current_buffer", true), static_cast<uint32_t>(i % 2));
    EXPECT_EQ(Shown(sWindow, 0, 0), aBlue);
    // (2, 1) is the last blue pixel and (3, 0) the first red one beside it, which fixes the
    // corner's edge.
    EXPECT_EQ(Shown(sWindow, 2, 1), aBlue);
    EXPECT_EQ(Shown(sWindow, 3, 0), aRed);
    EXPECT_EQ(Shown(sWindow, 39, 29), aRed);
  }

  // A new size makes the drawable stale; the swap makes it again.
  const uint8_t aui8Size[4] = {20, 0, 10, 0};
  ASSERT_TRUE(QUBSetProperty(sWindow, QUBInternAtom("size"), sizeof(aui8Size), aui8Size));
  // Drawn at the old size, so its pixels are not checked; the new size is expected only after this
  // swap.
  Frame(40, 30);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, hSurface), EGL_TRUE) << eglGetError();
  EXPECT_EQ(Query(hSurface, EGL_WIDTH), 20);
  EXPECT_EQ(Query(hSurface, EGL_HEIGHT), 10);
  // The earlier addresses belong to the buffers of the old size.
  MapBuffers(sWindow);
  Frame(20, 10);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, hSurface), EGL_TRUE) << eglGetError();
  EXPECT_EQ(Shown(sWindow, 0, 0), aBlue);
  EXPECT_EQ(Shown(sWindow, 19, 9), aRed);
}

}  // namespace
