// Rendering into window buffers: read back, written top row first in the
// drawable's format at its stride, and stale drawables made again.
#include <GLES2/gl2.h>

#include <cstring>

#include "egl_test_support.h"

namespace egltest {
namespace {

// One parameter set. The expected pixels are raw bytes in memory order, so they can be compared
// directly with what PixelAt cuts out of a window buffer.
struct RenderCase {
  const char *pszName;
  EGLint iClientVersion;
  WSEGLPixelFormat eFormat;
  EGLint iVisual;
  uint32_t uiBytes;
  // The clear colour (1, 0, 0, 0.2), blue and green in the drawable's format.
  std::vector<uint8_t> aRed, aBlue, aGreen;
};

// The stride is wider than the window, leaving 8 padding pixels per row (32 bytes at 4 bytes a
// pixel, 16 at 2), so that a writer confusing width with stride shows up.
const uint32_t kWidth = 40, kHeight = 30, kStridePixels = 48;

class EglRenderTest : public EglTest, public ::testing::WithParamInterface<RenderCase> {
 protected:
  // A window surface on window 7 with a current context of the case's kind.
  void Open(const RenderCase &c) {
    m_hDisplay = OpenDisplay(kClientDisplay);
    // The window has to exist before the surface is made: the module looks it up by id when it
    // creates the drawable and refuses an id it doesn't know.
    FakeAddWindow(7, kWidth, kHeight, c.eFormat, kStridePixels * c.uiBytes, 2);
    // The visual has to lead to a configuration of the window's own pixel format, since the module
    // answers WSEGL_BAD_MATCH for any other.
    EGLConfig hConfig = ConfigWithVisual(m_hDisplay, c.iVisual, 16);
    ASSERT_NE(hConfig, nullptr);
    m_hSurface = eglCreateWindowSurface(m_hDisplay, hConfig, Window(7), nullptr);
    ASSERT_NE(m_hSurface, EGL_NO_SURFACE) << eglGetError();
    const EGLint aiContext[] = {EGL_CONTEXT_CLIENT_VERSION, c.iClientVersion, EGL_NONE};
    m_hContext = eglCreateContext(m_hDisplay, hConfig, EGL_NO_CONTEXT, aiContext);
    ASSERT_NE(m_hContext, EGL_NO_CONTEXT) << eglGetError();
    ASSERT_EQ(eglMakeCurrent(m_hDisplay, m_hSurface, m_hSurface, m_hContext), EGL_TRUE);
  }

  // Red everywhere, a blue 4x3 block at the top left and a green 10x5 block
  // at the bottom left (GL's rows count from the bottom).
  static void DrawFrame(GLsizei iHeight) {
    // glClear respects the scissor box, so the test must be off for red to reach the whole
    // surface.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(1.0f, 0.0f, 0.0f, 0.2f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // With a height of 30 the box covers GL rows 27 to 29, which are rows 0 to 2 of the window
    // buffer.
    glScissor(0, iHeight - 3, 4, 3);
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // GL rows 0 to 4 are the last five buffer rows, 25 to 29 at a height of 30.
    glScissor(0, 0, 10, 5);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }

  // A failed query is recorded but doesn't stop the test; the caller then sees -1, which no size
  // matches.
  EGLint Query(EGLint iAttrib) {
    EGLint iValue = -1;
    EXPECT_EQ(eglQuerySurface(m_hDisplay, m_hSurface, iAttrib, &iValue), EGL_TRUE);
    return iValue;
  }

  // Open fills these handles. The tests needn't destroy them, because EglTest::TearDown terminates
  // the display and then checks that no drawable is left.
  EGLDisplay m_hDisplay = EGL_NO_DISPLAY;
  EGLSurface m_hSurface = EGL_NO_SURFACE;
  EGLContext m_hContext = EGL_NO_CONTEXT;
};

TEST_P(EglRenderTest, SwapWritesTheFrameTopRowFirst) {
  const RenderCase &c = GetParam();
  Open(c);
  const std::string sVersion = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  // Both sides are booleans: an ES 1 context must report this string and an ES 2 context must not.
  EXPECT_EQ(sVersion.find("OpenGL ES-CM 1.1") != std::string::npos, c.iClientVersion == 1) << sVersion;
  EXPECT_EQ(Query(EGL_WIDTH), static_cast<EGLint>(kWidth));
  EXPECT_EQ(Query(EGL_HEIGHT), static_cast<EGLint>(kHeight));

  DrawFrame(kHeight);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE) << eglGetError();
  // A new drawable starts at buffer 0, so the first swap records index 0.
  ASSERT_EQ(FakeWindowLastSwapped(7), 0);
  const uint8_t *pBuffer = FakeWindowBuffer(7, 0);
  const uint32_t uiStride = kStridePixels * c.uiBytes;
  // The reference avoids copying the vectors and stays valid because the test parameter outlives
  // the loop.
  struct Point {
    uint32_t x, y;
    const std::vector<uint8_t> &aExpected;
  } const asPoints[] = {
      {0, 0, c.aBlue},  {3, 2, c.aBlue},   {4, 0, c.aRed},   {0, 3, c.aRed},  {39, 0, c.aRed},
      {0, 29, c.aGreen}, {9, 25, c.aGreen}, {9, 24, c.aRed}, {10, 29, c.aRed}, {39, 29, c.aRed},
  };
  // The points sit on both sides of the block edges: (3,2) is the last blue pixel while (4,0) and
  // (0,3) are just outside, and (9,25) is green while (9,24) is red. A flipped or shifted image
  // fails.
  for (const Point &s : asPoints)
    EXPECT_EQ(PixelAt(pBuffer, uiStride, s.x, s.y, c.uiBytes), s.aExpected) << s.x << "," << s.y;
  // The bytes between a row's end and the stride are not written.
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t uiByte = kWidth * c.uiBytes; uiByte < uiStride; ++uiByte)
      ASSERT_EQ(pBuffer[y * uiStride + uiByte], FAKE_FILL) << y << "," << uiByte;
  // The second buffer is the next one rendered into.
  const uint8_t *pSecond = FakeWindowBuffer(7, 1);
  // Still holding the fill value shows that the first swap touched only buffer 0.
  EXPECT_EQ(pSecond[0], FAKE_FILL);
  // DrawFrame left the scissor test off, so this clear reaches pixel (39,29), the far corner
  // checked below.
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
  EXPECT_EQ(FakeWindowLastSwapped(7), 1);
  EXPECT_EQ(PixelAt(pSecond, uiStride, 39, 29, c.uiBytes), c.aBlue);
}

// An alpha of 0.2 becomes 0.2 * 255 = 51 = 0x33. ARGB8888 lies in memory as blue, green, red,
// alpha; RGB565 red is 0xf800, stored low byte first as 00 f8, and green 0x07e0 as e0 07.
INSTANTIATE_TEST_SUITE_P(
    Formats, EglRenderTest,
    ::testing::Values(
        RenderCase{"gles2_argb8888", 2, WSEGL_PIXELFORMAT_ARGB8888, 1, 4,
                   {0x00, 0x00, 0xff, 0x33}, {0xff, 0x00, 0x00, 0xff}, {0x00, 0xff, 0x00, 0xff}},
        RenderCase{"gles2_rgb565", 2, WSEGL_PIXELFORMAT_RGB565, 2, 2, {0x00, 0xf8}, {0x1f, 0x00}, {0xe0, 0x07}},
        RenderCase{"gles11_argb8888", 1, WSEGL_PIXELFORMAT_ARGB8888, 1, 4,
                   {0x00, 0x00, 0xff, 0x33}, {0xff, 0x00, 0x00, 0xff}, {0x00, 0xff, 0x00, 0xff}}),
    [](const ::testing::TestParamInfo<RenderCase> &s) { return std::string(s.param.pszName); });

// Opens one fixed ES 2 surface for plain TEST_F tests, which must not call GetParam. The colours
// stay empty because Open doesn't read them.
class EglRecreateTest : public EglRenderTest {
 protected:
  void SetUp() override {
    // The base has to run first: it resets the module, which would otherwise drop the window that
    // Open adds.
    EglRenderTest::SetUp();
    Open(RenderCase{"", 2, WSEGL_PIXELFORMAT_ARGB8888, 1, 4, {}, {}, {}});
  }
};

TEST_F(EglRecreateTest, StaleDrawableIsMadeAgainOnceWithTheNewSize) {
  DrawFrame(kHeight);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
  const FakeStats sBefore = FakeGetStats();
  // The resize raises the window's generation, so the surface's drawable gets WSEGL_BAD_DRAWABLE
  // at its next parameter query. The new stride is 24 pixels, or 96 bytes, for a width of 20.
  FakeResizeWindow(7, 20, 10, 24 * 4);
  DrawFrame(kHeight);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE) << eglGetError();
  const FakeStats sAfter = FakeGetStats();
  EXPECT_EQ(sAfter.iCreateWindow, sBefore.iCreateWindow + 1);
  // One creation and one deletion belong together: the stale drawable is given back, which keeps
  // the live count at 1.
  EXPECT_EQ(sAfter.iDelete, sBefore.iDelete + 1);
  EXPECT_EQ(sAfter.iLiveWindows, 1);
  EXPECT_EQ(Query(EGL_WIDTH), 20);
  EXPECT_EQ(Query(EGL_HEIGHT), 10);
  // The next frame lands in the new buffers at the new size.
  glViewport(0, 0, 20, 10);
  // At height 10 blue covers buffer rows 0 to 2 and green rows 5 to 9.
  DrawFrame(10);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
  // Index 0 means this is the new drawable's first swap. Had the re-creating swap already gone
  // through it, the index would be 1 here.
  ASSERT_EQ(FakeWindowLastSwapped(7), 0);
  const uint8_t *pBuffer = FakeWindowBuffer(7, 0);
  const std::vector<uint8_t> aBlue{0xff, 0x00, 0x00, 0xff}, aGreen{0x00, 0xff, 0x00, 0xff},
      aRed{0x00, 0x00, 0xff, 0x33};
  EXPECT_EQ(PixelAt(pBuffer, 96, 0, 0, 4), aBlue);
  EXPECT_EQ(PixelAt(pBuffer, 96, 0, 9, 4), aGreen);
  EXPECT_EQ(PixelAt(pBuffer, 96, 19, 0, 4), aRed);
  // Byte 80 is the first one past the 20 pixels of row 0, inside the padding.
  EXPECT_EQ(pBuffer[20 * 4], FAKE_FILL);
}

// The window itself never changes here; only the injected answers make the drawable look stale.
// With two stale answers the second one meets the freshly made drawable, and the swap must give up
// instead of trying again.
TEST_F(EglRecreateTest, FailedRecreationFailsTheSwap) {
  struct Case {
    int iStaleQueries;       // parameter queries that answer WSEGL_BAD_DRAWABLE
    WSEGLError eCreate;      // what the re-creation answers
    EGLint iError;
    int iCreations;
  } const asCases[] = {
      {1, WSEGL_BAD_NATIVE_WINDOW, EGL_BAD_NATIVE_WINDOW, 1},
      {2, WSEGL_SUCCESS, EGL_BAD_SURFACE, 1},  // re-created only once
  };
  for (const Case &c : asCases) {
    const FakeStats sBefore = FakeGetStats();
    FakeFailParams(WSEGL_BAD_DRAWABLE, c.iStaleQueries);
    // A count of 1 uses the failure up within this swap, so the recovery swap below can create its
    // drawable.
    if (c.eCreate != WSEGL_SUCCESS) FakeFailCreateWindow(c.eCreate, 1);
    DrawFrame(kHeight);
    EXPECT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_FALSE);
    EXPECT_EQ(eglGetError(), c.iError);
    // The module counts a creation before it decides to fail it, so the refused attempt counts
    // too.
    EXPECT_EQ(FakeGetStats().iCreateWindow, sBefore.iCreateWindow + c.iCreations);
    // The surface recovers on the next swap.
    DrawFrame(kHeight);
    EXPECT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE) << eglGetError();
    EXPECT_EQ(FakeGetStats().iLiveWindows, 1);
  }
}

TEST_F(EglRecreateTest, SwapNeedsTheCurrentSurface) {
  ASSERT_EQ(eglMakeCurrent(m_hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
  EXPECT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_FALSE);
  EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
  // The refusal must come before the module's swap function is reached; SetUp reset the counter to
  // zero.
  EXPECT_EQ(FakeGetStats().iSwap, 0);
}

TEST_F(EglRecreateTest, DestroyedWhileCurrentIsFreedOnRelease) {
  // The order the GLES2 test client tears down in.
  EXPECT_EQ(eglDestroyContext(m_hDisplay, m_hContext), EGL_TRUE);
  EXPECT_EQ(eglDestroySurface(m_hDisplay, m_hSurface), EGL_TRUE);
  // The module's drawable must be gone right after the destroy call, although the surface has not
  // yet been released by eglMakeCurrent.
  EXPECT_EQ(FakeGetStats().iLiveWindows, 0);
  EXPECT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_FALSE);
  EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
  // Releasing must still succeed when both the context and the surface were destroyed beforehand.
  EXPECT_EQ(eglMakeCurrent(m_hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
  EXPECT_EQ(eglTerminate(m_hDisplay), EGL_TRUE);
}

}  // namespace
}  // namespace egltest
